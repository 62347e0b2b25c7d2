// CreateProcessW of a program registered with the machine: its entry runs on a platform
// thread in a new process with the command line it was given; the process and thread handles
// in the caller's table are waitable and give the exit code; every call is recorded, and an
// unknown program starts nothing. What a program leaves open is reported when it ends.
#include "platform/km/kernel.h"
#include "platform/win32/modules.h"
#include "platform/win32/programs.h"
#include "sim/machine.h"

#include <windows.h>

#include <wdm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace
{

namespace km = platform::km;
using platform::win32::CreateProcessCall;
using platform::win32::CreateProcessCalls;
using platform::win32::RegisterProgram;

// Starts programs that are really callbacks registered under a path, and checks what the caller
// and the program each see. RegisterProgram ties a path to a function, CreateProcessW runs that
// function on a thread of a new simulated process, and its return value becomes the exit code. The
// caller follows the run through the handles in PROCESS_INFORMATION and must close both. Most
// tests wait on the process handle before they read what the program recorded, since that wait is
// what orders the two threads. The last test builds a machine for each case to inspect what its
// teardown reports.
constexpr std::u16string_view kPanel = u"C:\\Program Files\\Zolva\\ZOLVA_MV_K72RT_CPL.exe";

// What a program's entry saw, written by its thread before the process ends.
struct Seen
{
    std::u16string commandLine;
    // Compared by address only; the tests never look inside the process after it has ended.
    km::Process* process = nullptr;
    // Stays empty when the program cannot get its own file name.
    std::u16string moduleFileName;
    LONGLONG startedAt = 0; // machine time, ticks
};

// A machine and the caller's process; each test leaves no handle open in it.
class Processes : public testing::Test
{
protected:
    void TearDown() override
    {
        EXPECT_EQ(caller.OpenHandleCount(), 0u) << testing::PrintToString(caller.DescribeHandles());
    }

    // Registers a program that records what it saw into `seen`, waits `runTicks` of machine
    // time and returns `exitCode`.
    void RegisterRecorder(std::u16string_view path, Seen* seen, int exitCode, LONGLONG runTicks = 0)
    {
        // The callback keeps the raw pointer, so the Seen object has to outlive the program. The
        // tests declare it before the start and wait for the process to end before they leave.
        RegisterProgram(path, [this, seen, exitCode, runTicks](const std::u16string& commandLine) {
            seen->commandLine = commandLine;
            seen->process = &km::CurrentProcess();
            seen->startedAt = machine.Clock().Now();
            WCHAR name[MAX_PATH] = {};
            // A null module stands for the program of the current process, so this shows which
            // path the new process was given.
            if (GetModuleFileNameW(nullptr, name, MAX_PATH) != 0)
                seen->moduleFileName = name;
            if (runTicks != 0)
            {
                LARGE_INTEGER interval;
                // A negative value asks for an interval relative to now; a positive one would be
                // taken as an absolute time.
                interval.QuadPart = -runTicks;
                KeDelayExecutionThread(UserMode, FALSE, &interval);
            }
            return exitCode;
        });
    }

    sim::Machine machine;
    km::Process& caller = machine.Kernel().CreateProcess("asio host");
    km::ProcessScope scope{caller};
};

TEST_F(Processes, ARegisteredProgramRunsInANewProcessAndItsHandlesSignalItsEnd)
{
    Seen seen;
    // The unit is 100 ns, so 10'000 ticks are one millisecond and this makes 500'000 ticks.
    constexpr LONGLONG kRun = 50 * 10'000; // 50 ms
    RegisterRecorder(kPanel, &seen, 7, kRun);

    // Spelled unlike the registered path, to tell two things apart below: the command line keeps
    // the caller's spelling, while the module file name is the registered one.
    std::u16string path = u"c:\\program files\\zolva\\zolva_mv_k72rt_cpl.EXE";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // Read before the start, so the difference taken after the wait covers the whole run of the
    // program.
    const LONGLONG before = machine.Clock().Now();
    ASSERT_TRUE(CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE,
                               CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &info));
    ASSERT_NE(info.hProcess, nullptr);
    ASSERT_NE(info.hThread, nullptr);
    EXPECT_NE(info.dwProcessId, 0u);
    EXPECT_NE(info.dwThreadId, 0u);
    EXPECT_EQ(info.dwProcessId % 4, 0u);

    // Waiting lets the clock jump to the program's only deadline: it ran exactly 50 ms.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(machine.Clock().Now() - before, kRun);
    // A timeout of 0 only polls: the thread must already be signalled once its process is.
    EXPECT_EQ(WaitForSingleObject(info.hThread, 0), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &exitCode));
    EXPECT_EQ(exitCode, 7u);
    // The thread ended before its process: it has its exit code once the process is signalled.
    exitCode = 0;
    EXPECT_TRUE(GetExitCodeThread(info.hThread, &exitCode));
    EXPECT_EQ(exitCode, 7u);

    EXPECT_EQ(seen.commandLine, path); // no command line: the application name
    EXPECT_NE(seen.process, &caller);
    EXPECT_NE(seen.process, &machine.Kernel().SystemProcess());
    EXPECT_EQ(seen.moduleFileName, kPanel);

    // The list holds only this test's call, as the count of one requires; a failed start would be
    // listed too, with started false.
    const std::vector<CreateProcessCall> calls = CreateProcessCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].applicationName, path);
    EXPECT_FALSE(calls[0].commandLine.has_value());
    EXPECT_EQ(calls[0].inheritHandles, FALSE);
    EXPECT_EQ(calls[0].creationFlags, static_cast<DWORD>(CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS));
    EXPECT_FALSE(calls[0].environment);
    EXPECT_FALSE(calls[0].currentDirectory.has_value());
    EXPECT_EQ(calls[0].startupInfoSize, static_cast<DWORD>(sizeof(STARTUPINFOW)));
    EXPECT_TRUE(calls[0].started);

    EXPECT_TRUE(CloseHandle(info.hThread));
    EXPECT_TRUE(CloseHandle(info.hProcess));
}

TEST_F(Processes, WhileTheProgramRunsItsExitCodeIsStillActive)
{
    // Event and flag live on the test's stack and the program uses them by reference, so the
    // program must have ended before this function returns. The wait for both handles further down
    // sees to that.
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    // Atomic because the program's thread sets it while the test's thread polls it.
    std::atomic<bool> running{false};
    RegisterProgram(kPanel, [&](const std::u16string&) {
        running = true;
        KeWaitForSingleObject(&release, UserRequest, UserMode, FALSE, nullptr);
        return 3;
    });
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(kPanel.data(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    // Makes sure that the program has entered its callback, so the checks below look at a running
    // program and not at one still to be started. The second argument bounds the wait.
    ASSERT_TRUE(machine.RunUntil([&] { return running.load(); }, 10'000'000));

    DWORD exitCode = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &exitCode));
    EXPECT_EQ(exitCode, static_cast<DWORD>(STILL_ACTIVE));
    // With no time to wait, an unsignalled handle answers WAIT_TIMEOUT at once; a longer wait
    // would only hold up the test, as nothing sets the event before the checks are done.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(info.hThread, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    KeSetEvent(&release, 0, FALSE);
    HANDLE both[] = {info.hProcess, info.hThread};
    // TRUE asks for all handles and not just one, so both the thread and the process have ended
    // when this returns.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &exitCode));
    EXPECT_EQ(exitCode, 3u);
    EXPECT_TRUE(CloseHandle(info.hThread));
    EXPECT_TRUE(CloseHandle(info.hProcess));
}

TEST_F(Processes, ACommandLineNamesTheProgramWhenNoApplicationNameIsGiven)
{
    Seen seen;
    // One recorder serves all three lines and overwrites the same object on each run. That works
    // because every round waits for its process before it reads the result.
    RegisterRecorder(u"C:\\Tools\\tool.exe", &seen, 0);
    const std::u16string lines[] = {
        u"\"C:\\Tools\\tool.exe\" -x \"a b\"",
        u"C:\\Tools\\tool -x", // ".exe" appended
        u"c:\\tools\\TOOL.EXE",
    };
    for (const std::u16string& line : lines)
    {
        SCOPED_TRACE(platform::win32::Narrow(line));
        // CreateProcessW takes a writable command line and may change it, so it gets a copy and
        // the original stays intact for the comparisons.
        std::u16string writable = line;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE, 0, nullptr, u"C:\\Tools", &startup,
                                   &info));
        EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
        // The program sees the line just as it was given, with its quotes and arguments and
        // without the ".exe" that the lookup added for the second line.
        EXPECT_EQ(seen.commandLine, line);
        EXPECT_TRUE(CloseHandle(info.hThread));
        EXPECT_TRUE(CloseHandle(info.hProcess));
        // Copies the newest record. The list grows with each round, so the last entry is the one
        // that belongs to this line.
        const CreateProcessCall call = CreateProcessCalls().back();
        EXPECT_FALSE(call.applicationName.has_value());
        EXPECT_EQ(call.commandLine, line);
        EXPECT_EQ(call.inheritHandles, TRUE);
        EXPECT_EQ(call.currentDirectory, std::u16string(u"C:\\Tools"));
    }
}

TEST_F(Processes, EachStartIsAProcessOfItsOwn)
{
    Seen first;
    Seen second;
    RegisterRecorder(u"C:\\a.exe", &first, 1);
    RegisterRecorder(u"C:\\b.exe", &second, 2);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION a{};
    PROCESS_INFORMATION b{};
    ASSERT_TRUE(CreateProcessW(u"C:\\a.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &a));
    ASSERT_TRUE(CreateProcessW(u"C:\\b.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &b));
    // Both programs are started before either is waited for, so the two processes exist side by
    // side and each must keep its own id and exit code.
    HANDLE both[] = {a.hProcess, b.hProcess};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_NE(first.process, second.process);
    EXPECT_NE(a.dwProcessId, b.dwProcessId);
    DWORD codes[2] = {};
    EXPECT_TRUE(GetExitCodeProcess(a.hProcess, &codes[0]));
    EXPECT_TRUE(GetExitCodeProcess(b.hProcess, &codes[1]));
    EXPECT_EQ(codes[0], 1u);
    EXPECT_EQ(codes[1], 2u);
    for (HANDLE handle : {a.hThread, a.hProcess, b.hThread, b.hProcess})
        EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(Processes, AnUnknownProgramStartsNothing)
{
    // Registered so that the second case has a real program to be confused with: the file name
    // matches and only the directory differs.
    RegisterProgram(kPanel, [](const std::u16string&) { return 0; });
    struct Case
    {
        const char* name;
        std::u16string_view application;
    };
    const Case cases[] = {
        {"missing file", u"C:\\Program Files\\Zolva\\missing.exe"},
        {"the right name elsewhere", u"C:\\ZOLVA_MV_K72RT_CPL.exe"},
        {"a module is no program", u"C:\\Windows\\system32\\ksuser.dll"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        SetLastError(0);
        EXPECT_FALSE(CreateProcessW(c.application.data(), nullptr, nullptr, nullptr, FALSE,
                                    CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &info));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        // The structure was zeroed before the call, so null handles here mean that the failed
        // start stored none.
        EXPECT_EQ(info.hProcess, nullptr);
        EXPECT_EQ(info.hThread, nullptr);
        const CreateProcessCall call = CreateProcessCalls().back();
        EXPECT_EQ(call.applicationName, std::u16string(c.application));
        EXPECT_FALSE(call.started);
        EXPECT_EQ(call.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    // Each failed attempt leaves one record, and the program's registration leaves none: three
    // cases, three records.
    EXPECT_EQ(CreateProcessCalls().size(), std::size(cases));
    EXPECT_EQ(caller.OpenHandleCount(), 0u);
}

TEST_F(Processes, GetExitCodeProcessTakesOnlyProcessHandles)
{
    RegisterProgram(kPanel, [](const std::u16string&) { return 0; });
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(kPanel.data(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    // A handle of the wrong kind, no handle and a value that was never opened. The thread handle
    // is the telling one, as it is valid and its thread has ended.
    const HANDLE handles[] = {info.hThread, nullptr, reinterpret_cast<HANDLE>(0x1234)};
    for (HANDLE handle : handles)
    {
        // A marker that no program here returns, so the check after the call shows that a refusal
        // leaves the output alone.
        DWORD exitCode = 0xABCD;
        SetLastError(0);
        EXPECT_FALSE(GetExitCodeProcess(handle, &exitCode));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(exitCode, 0xABCDu);
    }
    DWORD own = 0;
    // The value -1 is the pseudo handle for the current process. It takes no slot in the handle
    // table, so it is not closed, and the caller is still running, hence STILL_ACTIVE.
    EXPECT_TRUE(GetExitCodeProcess(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)), &own));
    EXPECT_EQ(own, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_TRUE(CloseHandle(info.hThread));
    EXPECT_TRUE(CloseHandle(info.hProcess));
}

// A program that ends with a module loaded or a handle open has both closed at its end, and
// each is reported at the machine's teardown, naming the process.
TEST(ProcessLeaks, WhatAProgramLeavesOpenIsReported)
{
    struct Case
    {
        const char* name;
        bool loadModule;
        bool openEvent;
        std::vector<std::string> expected;
    };
    // The reports name a process by the path of its program, so this text ties each leak to the
    // program and not to the caller.
    const std::string process = "process C:\\Tools\\leaky.exe";
    const Case cases[] = {
        {"nothing left", false, false, {}},
        {"a module",
         true,
         false,
         {"module leak: C:\\Windows\\system32\\ksuser.dll left loaded (1 reference(s)) in " + process}},
        {"an event", false, true, {"handle leak: 0x00000004 Event left open in " + process}},
        {"both",
         true,
         true,
         {"module leak: C:\\Windows\\system32\\ksuser.dll left loaded (1 reference(s)) in " + process,
          "handle leak: 0x00000004 Event left open in " + process}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> violations;
        {
            // Each case gets its own machine, so its teardown reports only that case's leaks.
            sim::Machine machine;
            km::ProcessScope scope(machine.Kernel().CreateProcess("caller"));
            RegisterProgram(u"C:\\Tools\\leaky.exe", [&c](const std::u16string&) {
                HANDLE event = nullptr;
                // The event is opened before the module is loaded, yet the "both" case expects the
                // module first: the order of the reports does not follow the order of opening.
                if (c.openEvent)
                    km::CreateEventObject(km::CurrentProcess(), NotificationEvent, FALSE, EVENT_ALL_ACCESS, &event);
                if (c.loadModule)
                    LoadLibraryW(u"ksuser.dll");
                return 0;
            });
            STARTUPINFOW startup{};
            startup.cb = sizeof(startup);
            PROCESS_INFORMATION info{};
            ASSERT_TRUE(CreateProcessW(u"C:\\Tools\\leaky.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                       &startup, &info));
            EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
            // The caller gives up its own two handles first, so that whatever the teardown finds
            // was left by the program.
            EXPECT_TRUE(CloseHandle(info.hThread));
            EXPECT_TRUE(CloseHandle(info.hProcess));
            // The leaks are wanted here, so the reporter is silenced and the returned list is
            // checked instead.
            sim::Machine::SetViolationReporter([](const std::string&) {});
            violations = machine.Teardown();
        }
        // The reporter is set on the class and outlives the machine, so one that fails the test on
        // any violation is put in place again before the next case or test runs.
        sim::Machine::SetViolationReporter([](const std::string& v) { ADD_FAILURE() << v; });
        EXPECT_EQ(violations, c.expected);
    }
}

} // namespace
