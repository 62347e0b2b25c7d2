// CreateProcessW over the machine's programs: each start makes a simulated process and runs
// the program's entry on a platform thread attached to it (the clock knows it; the kernel's
// teardown waits for it). The process object, in the creator's table, is a dispatcher object
// (a notification object signalled when the program has ended), so the Win32 waits take it.
// When the entry returns, the thread closes what the process left open, reporting each leak,
// and ends the process; then its thread object and last its process object are signalled.
#include "platform/win32/programs.h"

#include "platform/km/kernel.h"
#include "platform/km/kthread.h"
#include "platform/win32/modules.h"
#include "platform/win32/waitable.h"

#include <errhandlingapi.h>
#include <processthreadsapi.h>
#include <winerror.h>

#include <atomic>
#include <mutex>

namespace platform::win32
{

namespace
{

// The body of a process object. Its fields after the header are written before the object is
// signalled and read after (or under the dispatcher lock), so the signal orders them.
struct ProcessBody
{
    DISPATCHER_HEADER Header;
    DWORD processId = 0;
    std::atomic<DWORD> exitCode{STILL_ACTIVE};
};

_OBJECT_TYPE g_processType = {"Process",
                              {STANDARD_RIGHTS_READ | PROCESS_QUERY_INFORMATION | 0x10, STANDARD_RIGHTS_WRITE | 0xBEA,
                               STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | 0x1,
                               PROCESS_ALL_ACCESS},
                              PROCESS_ALL_ACCESS,
                              nullptr};

struct Program
{
    std::u16string path;
    std::u16string key;
    ProgramEntry entry;
};

struct Running
{
    const km::Process* process;
    std::u16string programPath;
};

struct State
{
    uint64_t generation = 0;
    std::vector<Program> programs;
    std::vector<CreateProcessCall> calls;
    std::vector<Running> running; // started processes that have not ended
    DWORD nextId = 0;             // process and thread ids, multiples of 4
};

std::mutex g_lock;
State g_state; // guarded by g_lock

// The machine's state, empty for a new machine. Caller holds g_lock.
State& Current()
{
    const uint64_t generation = km::Kernel::Get().Generation();
    if (g_state.generation != generation)
    {
        g_state = State{};
        g_state.generation = generation;
        RegisterWaitableType(&g_processType);
    }
    return g_state;
}

// What the new process's thread is given; it owns it.
struct Start
{
    km::Process* process;
    ProcessBody* object; // referenced for the thread
    ProgramEntry entry;
    std::u16string commandLine;
};

void Signal(DISPATCHER_HEADER* header)
{
    std::lock_guard lock(platform::Clock::Get().Lock());
    header->SignalState = 1;
    km::WaitTest(header);
}

void ProcessMain(PVOID context)
{
    auto* start = static_cast<Start*>(context);
    PKTHREAD self = km::CurrentThread();
    km::Process& process = *start->process;
    km::AttachCurrentThread(&process);
    const int exitCode = start->entry(start->commandLine);

    km::Kernel& kernel = km::Kernel::Get();
    for (std::string& leak : ReleaseModules(process))
        kernel.RecordViolation(std::move(leak));
    for (const std::string& handle : process.DescribeHandles())
        kernel.RecordViolation("handle leak: " + handle + " left open in process " + process.Name());
    {
        std::lock_guard lock(g_lock);
        std::erase_if(Current().running, [&](const Running& r) { return r.process == &process; });
    }
    kernel.EndProcess(process); // closes the handles in the process, detaches this thread

    // The thread has ended before its process does: its object is signalled (with its exit
    // code) before the process object, as a waiter on the process may look at the thread.
    self->ExitStatus = static_cast<NTSTATUS>(exitCode);
    Signal(&self->Header);
    start->object->exitCode.store(static_cast<DWORD>(exitCode));
    Signal(&start->object->Header);
    ObfDereferenceObject(start->object);
    delete start;
}

std::optional<std::u16string> Copy(LPCWSTR text)
{
    if (text == nullptr)
        return std::nullopt;
    return std::u16string(text);
}

// The program a command line names: its first token, quoted or up to the first blank.
std::u16string FirstToken(std::u16string_view line)
{
    if (!line.empty() && line[0] == u'"')
    {
        const size_t end = line.find(u'"', 1);
        return std::u16string(line.substr(1, end == std::u16string_view::npos ? line.size() - 1 : end - 1));
    }
    const size_t end = line.find_first_of(u" \t");
    return std::u16string(line.substr(0, end));
}

std::u16string WithExeExtension(std::u16string folded)
{
    const size_t slash = folded.find_last_of(u'\\');
    const std::u16string_view name =
        slash == std::u16string::npos ? std::u16string_view(folded) : std::u16string_view(folded).substr(slash + 1);
    if (name.find(u'.') == std::u16string_view::npos)
        folded += u".EXE";
    return folded;
}

} // namespace

void RegisterProgram(std::u16string_view windowsPath, ProgramEntry entry)
{
    std::lock_guard lock(g_lock);
    State& state = Current();
    const std::u16string key = FoldPath(windowsPath);
    std::erase_if(state.programs, [&](const Program& p) { return p.key == key; });
    state.programs.push_back({std::u16string(windowsPath), key, std::move(entry)});
}

bool RemoveProgram(std::u16string_view windowsPath)
{
    std::lock_guard lock(g_lock);
    const std::u16string key = FoldPath(windowsPath);
    return std::erase_if(Current().programs, [&](const Program& p) { return p.key == key; }) != 0;
}

std::vector<CreateProcessCall> CreateProcessCalls()
{
    std::lock_guard lock(g_lock);
    return Current().calls;
}

std::optional<std::u16string> ProgramPathOf(const km::Process& process)
{
    std::lock_guard lock(g_lock);
    for (const Running& running : Current().running)
    {
        if (running.process == &process)
            return running.programPath;
    }
    return std::nullopt;
}

} // namespace platform::win32

using namespace platform::win32;
namespace km = platform::km;

extern "C" BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                      LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                      LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                                      DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                      LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation)
{
    (void)lpProcessAttributes;
    (void)lpThreadAttributes;
    CreateProcessCall call;
    call.applicationName = Copy(lpApplicationName);
    call.commandLine = Copy(lpCommandLine);
    call.inheritHandles = bInheritHandles;
    call.creationFlags = dwCreationFlags;
    call.environment = lpEnvironment != nullptr;
    call.currentDirectory = Copy(lpCurrentDirectory);
    if (lpStartupInfo != nullptr)
        call.startupInfoSize = lpStartupInfo->cb;

    km::Process& caller = km::CurrentProcess();
    std::unique_lock lock(g_lock);
    State& state = Current();
    auto fail = [&](DWORD error) {
        call.error = error;
        state.calls.push_back(std::move(call));
        SetLastError(error);
        return FALSE;
    };
    if (lpStartupInfo == nullptr || lpProcessInformation == nullptr || (!call.applicationName && !call.commandLine))
        return fail(ERROR_INVALID_PARAMETER);
    const std::u16string name = call.applicationName ? *call.applicationName : FirstToken(*call.commandLine);
    const std::u16string key = WithExeExtension(FoldPath(name));
    const Program* program = nullptr;
    for (const Program& p : state.programs)
    {
        if (p.key == key)
            program = &p;
    }
    if (program == nullptr)
        return fail(ERROR_FILE_NOT_FOUND);

    km::Process& process = km::Kernel::Get().CreateProcess(Narrow(program->path));
    auto* object = km::CreateObject<ProcessBody>(&g_processType);
    object->Header.Type = ProcessObject;
    object->Header.SignalState = 0;
    object->Header.WaitListHead.Flink = object->Header.WaitListHead.Blink = &object->Header.WaitListHead;
    object->processId = state.nextId += 4;
    const DWORD threadId = state.nextId += 4;
    state.running.push_back({&process, program->path});

    auto* start = new Start;
    start->process = &process;
    start->object = object;
    ObfReferenceObject(object); // the thread's
    start->entry = program->entry;
    start->commandLine = call.commandLine ? *call.commandLine : *call.applicationName;
    call.started = true;
    state.calls.push_back(std::move(call));
    lock.unlock();

    PETHREAD thread = km::CreateSystemThread(ProcessMain, start, "process " + process.Name(), false);

    caller.InsertHandle(object, PROCESS_ALL_ACCESS, &lpProcessInformation->hProcess);
    caller.InsertHandle(thread, THREAD_ALL_ACCESS, &lpProcessInformation->hThread);
    lpProcessInformation->dwProcessId = object->processId;
    lpProcessInformation->dwThreadId = threadId;
    ObfDereferenceObject(object); // the handle holds it now
    ObDereferenceObject(thread);  // CreateSystemThread's reference: the handle holds its own
    return TRUE;
}

extern "C" BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    if (reinterpret_cast<LONG_PTR>(hProcess) == -1) // the current process: it runs
    {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    PVOID body = nullptr;
    ACCESS_MASK granted = 0;
    POBJECT_TYPE type = nullptr;
    if (!NT_SUCCESS(km::CurrentProcess().ReferenceByHandle(hProcess, &body, &granted, &type)))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    BOOL result = FALSE;
    if (type != &g_processType)
        SetLastError(ERROR_INVALID_HANDLE);
    else if ((granted & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0)
        SetLastError(ERROR_ACCESS_DENIED);
    else
    {
        *lpExitCode = static_cast<ProcessBody*>(body)->exitCode.load();
        result = TRUE;
    }
    ObfDereferenceObject(body);
    return result;
}
