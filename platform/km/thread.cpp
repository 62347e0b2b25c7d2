// System threads and the kernel thread of every thread that uses the kernel. A system
// thread is a host thread started here; it runs its routine at PASSIVE_LEVEL in the System
// process and, when the routine returns or calls PsTerminateSystemThread, its thread
// object is signalled before the clock forgets it, so a waiter is running before the
// count of running threads can drop.
#include "platform/km/cpu_accounting.h"
#include "platform/km/fatal.h"
#include "platform/km/kernel.h"
#include "platform/km/kthread.h"

#include <wdm.h>

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <thread>

namespace
{

// Gives each host thread that enters the kernel a thread object, held in thread-local storage and
// found through CurrentThread. A host thread not started here is adopted at its first lookup and
// released when it exits. CreateSystemThread instead builds the object first, and HostThreadMain
// installs it on the new host thread. The clock record's links back to the object are set under
// the clock's lock. PsTerminateSystemThread ends a thread by an exception that HostThreadMain
// catches, so both ways of ending share one cleanup path.
_OBJECT_TYPE g_threadType = {"Thread",
                             {STANDARD_RIGHTS_READ | 0x48, STANDARD_RIGHTS_WRITE | 0x37,
                              STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, THREAD_ALL_ACCESS},
                             THREAD_ALL_ACCESS,
                             nullptr};
POBJECT_TYPE g_threadTypePointer = &g_threadType;

// Unwinds a system thread that calls PsTerminateSystemThread back to its start.
struct TerminateThread
{
};

thread_local PKTHREAD t_thread = nullptr;
// When this differs from the running kernel's generation, t_thread is stale and CurrentThread
// makes a new object instead of returning it.
thread_local uint64_t t_threadKernel = 0; // generation of the kernel t_thread belongs to

// Adopted threads drop their kernel thread when they end.
struct AdoptedThreadRelease
{
    // Set on adoption only; a system thread's references are dropped by HostThreadMain.
    bool armed = false;
    ~AdoptedThreadRelease()
    {
        if (armed)
            platform::km::ReleaseCurrentThread();
    }
};
thread_local AdoptedThreadRelease t_release;

// Falls back to the printed address when no symbol covers it. The parameter list is cut at the
// first parenthesis, so "Foo::Run(void*)" gives "Foo::Run".
std::string SymbolName(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_sname == nullptr)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%p", address);
        return text;
    }
    int status = 0;
    // The result is allocated with malloc, hence the free below, which accepts null. A name that
    // does not demangle is used as it stands.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    std::free(demangled);
    if (auto paren = name.find('('); paren != std::string::npos)
        name.resize(paren);
    return name;
}

PETHREAD NewThreadObject(const std::string& name)
{
    PETHREAD thread = platform::km::CreateObject<_ETHREAD>(&g_threadType);
    thread->Header.Type = ThreadObject;
    thread->Header.SignalState = 0;
    // An empty wait list is a head that points to itself both ways.
    thread->Header.WaitListHead.Flink = thread->Header.WaitListHead.Blink = &thread->Header.WaitListHead;
    thread->Name = name;
    return thread;
}

void HostThreadMain(PETHREAD thread, PKSTART_ROUTINE routine, PVOID context, platform::ClockThread* record,
                    platform::km::Kernel* kernel)
{
    platform::Clock& clock = platform::Clock::Get();
    // Binds this host thread to the record its creator prepared; the thread-local pair must be set
    // before the routine runs, or CurrentThread would adopt this thread a second time.
    clock.Adopt(record);
    t_thread = thread;
    t_threadKernel = kernel->Generation();
    if (thread->IsSystemCode)
        platform::km::cpu::SystemThreadBegins(thread);
    // Only TerminateThread is caught; any other exception leaving the routine ends the whole
    // process through std::terminate.
    try
    {
        routine(context);
    }
    catch (const TerminateThread&)
    {
    }
    if (thread->IsSystemCode)
        platform::km::cpu::SystemThreadEnds(thread);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        platform::km::Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION", "system thread %s ended at IRQL %u",
                            thread->Name.c_str(), KeGetCurrentIrql());
    {
        // The signal state and the wake-up of waiters change together under the clock's lock,
        // which is released before the kernel is told.
        std::lock_guard lock(clock.Lock());
        thread->Header.SignalState = 1;
        platform::km::WaitTest(&thread->Header);
    }
    t_thread = nullptr;
    t_threadKernel = 0;
    kernel->ThreadEnded(thread);
    clock.Unregister();
    ObDereferenceObject(thread); // the thread's own reference
    kernel->HostThreadExited();  // the last touch of the machine
}

} // namespace

POBJECT_TYPE* PsThreadType = &g_threadTypePointer;

namespace platform::km
{

std::string DescribeThreadWait(PKTHREAD thread); // dispatcher.cpp

PKTHREAD CurrentThread()
{
    Kernel& kernel = Kernel::Get();
    if (t_thread != nullptr && t_threadKernel == kernel.Generation())
        return t_thread;
    platform::Clock& clock = platform::Clock::Get();
    platform::ClockThread* record = clock.Self();
    PETHREAD thread = NewThreadObject(record->name);
    thread->Clock = record;
    {
        std::lock_guard lock(clock.Lock());
        record->user = thread;
        // The lambda holds a bare pointer without a reference, so ReleaseCurrentThread must clear
        // it before dropping the object.
        record->describeWait = [thread] { return DescribeThreadWait(thread); };
    }
    t_thread = thread;
    t_threadKernel = kernel.Generation();
    t_release.armed = true;
    return thread;
}

void ReleaseCurrentThread()
{
    PKTHREAD thread = t_thread;
    if (thread == nullptr)
        return;
    // Must be worked out before t_threadKernel is cleared below. If that kernel is gone, the clock
    // record is left untouched.
    bool live = Kernel::TryGet() != nullptr && Kernel::TryGet()->Generation() == t_threadKernel;
    t_thread = nullptr;
    t_threadKernel = 0;
    if (thread->IsSystemThread)
        return;
    if (live)
    {
        if (platform::Clock* clock = platform::Clock::Current())
        {
            std::lock_guard lock(clock->Lock());
            thread->Clock->describeWait = nullptr;
            thread->Clock->user = nullptr;
        }
    }
    ObDereferenceObject(thread);
}

PETHREAD CreateSystemThread(PKSTART_ROUTINE routine, PVOID context, const std::string& name, bool isWorker,
                            bool isSystemCode)
{
    Kernel& kernel = Kernel::Get();
    platform::Clock& clock = platform::Clock::Get();
    PETHREAD thread = NewThreadObject(name);
    thread->IsSystemThread = true;
    thread->IsWorker = isWorker;
    thread->IsSystemCode = isSystemCode;
    // Counts as running from now on, so time cannot jump before the thread starts.
    platform::ClockThread* record = clock.Prepare(name);
    thread->Clock = record;
    {
        std::lock_guard lock(clock.Lock());
        record->user = thread;
        record->describeWait = [thread] { return DescribeThreadWait(thread); };
    }
    // Taken before the host thread starts: a short routine could otherwise finish and drop the
    // only reference before this function returns.
    ObReferenceObject(thread); // the caller's reference
    // Comes before the start so that ThreadEnded cannot run ahead of it.
    kernel.ThreadStarted(thread);
    // Nothing can join a detached thread; HostThreadExited is how the kernel learns that it is
    // done.
    std::thread(HostThreadMain, thread, routine, context, record, &kernel).detach();
    return thread;
}

} // namespace platform::km

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext)
{
    UNREFERENCED_PARAMETER(ObjectAttributes);
    UNREFERENCED_PARAMETER(ProcessHandle);
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    if (ThreadHandle == nullptr || StartRoutine == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::string name = "system thread " + SymbolName(reinterpret_cast<const void*>(StartRoutine));
    PETHREAD thread = platform::km::CreateSystemThread(StartRoutine, StartContext, name, false, true);
    ACCESS_MASK granted = platform::km::MapGenericAccess(&g_threadType, DesiredAccess);
    NTSTATUS status = platform::km::Kernel::Get().SystemProcess().InsertHandle(thread, granted, ThreadHandle);
    if (ClientId != nullptr)
    {
        ClientId->UniqueProcess = nullptr;
        // The object's address serves as the thread id. It is read while the creator's reference
        // is still held.
        ClientId->UniqueThread = thread;
    }
    ObDereferenceObject(thread); // the handle holds its own reference now
    return status;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    PKTHREAD self = platform::km::CurrentThread();
    if (!self->IsSystemThread)
        platform::km::Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION",
                            "PsTerminateSystemThread called by a thread that is not a system thread");
    self->ExitStatus = ExitStatus;
    // Never returns to the caller. Destructors on the routine's stack run before the thread is
    // signalled, and code in between must not swallow the exception.
    throw TerminateThread{};
}

PKTHREAD KeGetCurrentThread()
{
    return platform::km::CurrentThread();
}

PETHREAD PsGetCurrentThread()
{
    // The downcast is valid because t_thread is only ever set to objects created as _ETHREAD.
    return static_cast<PETHREAD>(platform::km::CurrentThread());
}
