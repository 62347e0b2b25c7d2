// Win32 threads: they run in the process that created them, start suspended when asked, are
// waitable and give their exit code, record their priority, and a suspended thread whose
// handle is closed never runs.
#include "tests/platform/win32/core_fixture.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace
{

using win32test::UserProcess;

constexpr platform::Ticks kMs = platform::kTicksPerMillisecond;

// What a thread's routine saw.
struct RoutineRun
{
    std::atomic<int> runs{0};
    platform::km::Process* process = nullptr;
    DWORD id = 0;
    HANDLE signal = nullptr; // set by the routine when not null
    DWORD exitCode = 0;
    int priorityToSet = THREAD_PRIORITY_NORMAL;
};

DWORD WINAPI Routine(LPVOID parameter)
{
    auto* run = static_cast<RoutineRun*>(parameter);
    run->process = &platform::km::CurrentProcess();
    run->id = GetCurrentThreadId();
    SetThreadPriority(GetCurrentThread(), run->priorityToSet);
    Sleep(10);
    if (run->signal != nullptr)
        SetEvent(run->signal);
    ++run->runs;
    return run->exitCode;
}

using Threads = UserProcess;

TEST_F(Threads, AThreadRunsInItsCreatorsProcessAndItsHandleTellsItsEnd)
{
    RoutineRun run;
    run.exitCode = 42;
    run.signal = CreateEventW(nullptr, TRUE, FALSE, nullptr); // a handle of the process, used by the thread
    ASSERT_NE(run.signal, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, Routine, &run, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(run.signal, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(run.runs.load(), 1);
    EXPECT_EQ(run.process, &process);
    EXPECT_EQ(run.id, id);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(id % 4, 0u);
    DWORD exitCode = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
    EXPECT_EQ(exitCode, 42u);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0); // stays signalled
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_TRUE(CloseHandle(run.signal));
}

TEST_F(Threads, ASuspendedThreadWaitsForResumeThread)
{
    RoutineRun run;
    run.exitCode = 7;
    HANDLE thread = CreateThread(nullptr, 0, Routine, &run, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    Sleep(100);
    EXPECT_EQ(run.runs.load(), 0);
    DWORD exitCode = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
    EXPECT_EQ(exitCode, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(thread, 5), static_cast<DWORD>(WAIT_TIMEOUT));

    EXPECT_EQ(ResumeThread(thread), 1u);
    const platform::Ticks resumed = machine.Clock().Now();
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(machine.Clock().Now() - resumed, 10 * kMs); // the routine's own sleep, from the resume on
    EXPECT_EQ(run.runs.load(), 1);
    EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
    EXPECT_EQ(exitCode, 7u);
    EXPECT_EQ(ResumeThread(thread), 0u); // not suspended (any more)
    EXPECT_TRUE(CloseHandle(thread));

    EXPECT_EQ(ResumeThread(thread), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Threads, ASuspendedThreadWhoseHandleIsClosedNeverRuns)
{
    RoutineRun runs[3];
    for (RoutineRun& run : runs)
    {
        HANDLE thread = CreateThread(nullptr, 0, Routine, &run, CREATE_SUSPENDED, nullptr);
        ASSERT_NE(thread, nullptr);
        EXPECT_TRUE(CloseHandle(thread));
    }
    // The platform's threads of those routines end without running them, so the machine's
    // teardown finds nothing running.
    EXPECT_TRUE(machine.RunUntil([&] { return machine.Kernel().RunningSystemThreads() == 0; }, 1000 * kMs));
    for (const RoutineRun& run : runs)
        EXPECT_EQ(run.runs.load(), 0);
}

TEST_F(Threads, PriorityIsRecordedPerThread)
{
    RoutineRun run;
    run.priorityToSet = THREAD_PRIORITY_TIME_CRITICAL; // set by the thread on its pseudo-handle
    HANDLE thread = CreateThread(nullptr, 0, Routine, &run, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
    struct
    {
        int priority;
        BOOL accepted;
    } cases[] = {
        {THREAD_PRIORITY_HIGHEST, TRUE},
        {THREAD_PRIORITY_IDLE, TRUE},
        {THREAD_PRIORITY_BELOW_NORMAL, TRUE},
        {3, FALSE},
        {-7, FALSE},
        {THREAD_PRIORITY_ABOVE_NORMAL, TRUE},
    };
    int expected = THREAD_PRIORITY_NORMAL;
    for (const auto& c : cases)
    {
        EXPECT_EQ(SetThreadPriority(thread, c.priority), c.accepted) << c.priority;
        if (c.accepted)
            expected = c.priority;
        else
        {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.priority;
        }
        EXPECT_EQ(GetThreadPriority(thread), expected) << c.priority;
    }
    // The caller's own level is its own.
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);

    ASSERT_EQ(ResumeThread(thread), 1u);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Threads, WaitingOnSeveralThreadsGivesTheFirstToEnd)
{
    // Each sleeps 10 ms; the one resumed first ends first in machine time.
    RoutineRun first, second;
    HANDLE threads[2] = {CreateThread(nullptr, 0, Routine, &second, CREATE_SUSPENDED, nullptr),
                         CreateThread(nullptr, 0, Routine, &first, CREATE_SUSPENDED, nullptr)};
    ASSERT_NE(threads[0], nullptr);
    ASSERT_NE(threads[1], nullptr);
    ASSERT_EQ(ResumeThread(threads[1]), 1u);
    Sleep(5);
    ASSERT_EQ(ResumeThread(threads[0]), 1u);
    EXPECT_EQ(WaitForMultipleObjects(2, threads, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    std::set<DWORD> ids = {first.id, second.id, GetCurrentThreadId()};
    EXPECT_EQ(ids.size(), 3u);
    for (HANDLE thread : threads)
        EXPECT_TRUE(CloseHandle(thread));
}

} // namespace
