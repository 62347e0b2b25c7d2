// Win32 threads over the kernel's threads: each runs on a thread of the platform (so the clock
// knows when it blocks), attached to the process that created it, and its thread object is
// the dispatcher object its handle waits on (signalled when the routine returns).
#include "platform/km/kthread.h"
#include "platform/km/object_manager.h"
#include "platform/win32/handle_hooks.h"
#include "platform/win32/machine_state.h"
#include "platform/win32/status_map.h"

#include <errhandlingapi.h>
#include <processthreadsapi.h>
#include <winerror.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace
{

// One thread CreateThread started, until its routine has returned.
struct ThreadStart
{
    // Set by CreateThread before the thread exists and not changed afterwards, as are the
    // parameter, the process and the id, so ThreadMain reads them without the lock.
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    platform::km::Process* process = nullptr;
    DWORD id = 0;
    // Filled in by CreateThread under Threads::lock once the kernel thread is made; ThreadMain
    // uses it only after taking that lock itself.
    PETHREAD thread = nullptr;
    KEVENT resumed;         // notification: set when the suspend count reaches 0 or the thread is let go
    ULONG suspendCount = 0; // guarded by Threads::lock
    bool started = false;   // the routine was entered or skipped; guarded by Threads::lock
    bool abandoned = false; // suspended and its handle closed: it never runs; guarded by Threads::lock
};

// Finds the start record from a thread object, for ResumeThread and ThreadHandleClosed. A thread
// missing here has ended its routine or was not made by CreateThread.
struct Threads
{
    std::mutex lock;
    std::map<PKTHREAD, std::shared_ptr<ThreadStart>> started; // threads whose routine has not returned
};

platform::win32::PerMachine<Threads> g_threads;

std::atomic<DWORD> g_lastThreadId{0};
// 0 means that this thread has no id yet; NewThreadId starts at 4, so the two cannot be confused.
thread_local DWORD t_threadId = 0;

DWORD NewThreadId()
{
    // fetch_add answers the value before the addition, hence the second 4: the first id is 4, the
    // next 8.
    return g_lastThreadId.fetch_add(4) + 4;
}

// Body of each thread CreateThread makes: it waits until the thread may run, calls the routine
// unless the thread was abandoned, then records the exit code and drops the record.
void ThreadMain(PVOID context)
{
    // The context is a heap-allocated shared_ptr this thread owns. Moving it out before the delete
    // keeps the record alive to the end of this function, even after it is erased from the map.
    std::shared_ptr<ThreadStart> start(std::move(*static_cast<std::shared_ptr<ThreadStart>*>(context)));
    delete static_cast<std::shared_ptr<ThreadStart>*>(context);
    platform::km::AttachCurrentThread(start->process);
    t_threadId = start->id;
    // Passes at once for a thread not created suspended, because its event starts out set.
    KeWaitForSingleObject(&start->resumed, UserRequest, UserMode, FALSE, nullptr);
    Threads& threads = g_threads.Get();
    bool run = false;
    {
        // CreateThread holds this lock until the record is complete and listed. Setting started
        // and reading abandoned in one hold also means a closing handle either stops the routine
        // or comes too late to matter.
        std::lock_guard lock(threads.lock);
        start->started = true;
        run = !start->abandoned;
    }
    const DWORD exitCode = run ? start->start(start->parameter) : 0;
    // Stored before this function returns and the thread object is signalled, so GetExitCodeThread
    // finds the code in place once it sees the thread ended.
    start->thread->ExitStatus = static_cast<NTSTATUS>(exitCode);
    {
        std::lock_guard lock(threads.lock);
        threads.started.erase(start->thread);
    }
    t_threadId = 0;
}

// The kernel thread a handle names (the pseudo-handle: the calling thread), referenced.
NTSTATUS ReferenceThread(HANDLE handle, ACCESS_MASK access, PETHREAD* thread)
{
    // The pseudo-handle is in no handle table, so it is resolved here without an access check. The
    // added reference lets callers dereference the result the same way in both cases.
    if (handle == GetCurrentThread())
    {
        *thread = PsGetCurrentThread();
        ObfReferenceObject(*thread);
        return STATUS_SUCCESS;
    }
    PVOID object = nullptr;
    const NTSTATUS status = ObReferenceObjectByHandle(handle, access, *PsThreadType, UserMode, &object, nullptr);
    *thread = static_cast<PETHREAD>(object);
    return status;
}

// The dispatcher header's signal state is read under the clock's lock; it turns non-zero when the
// thread has ended.
bool ThreadEnded(PETHREAD thread)
{
    std::lock_guard lock(platform::Clock::Get().Lock());
    return thread->Header.SignalState != 0;
}

} // namespace

namespace platform::win32
{

// Lets go of a thread that is still suspended when its handle closes. ThreadMain then wakes, skips
// the routine and ends with exit code 0 instead of blocking forever.
void ThreadHandleClosed(PVOID body)
{
    Threads& threads = g_threads.Get();
    std::lock_guard lock(threads.lock);
    // The object may be unlisted, for instance when the routine has already returned; then there
    // is nothing to release.
    const auto it = threads.started.find(static_cast<PKTHREAD>(body));
    if (it == threads.started.end())
        return;
    ThreadStart& start = *it->second;
    // CreateThread made the one handle of the thread: once it is closed nothing can resume it.
    if (!start.started && start.suspendCount > 0)
    {
        start.abandoned = true;
        KeSetEvent(&start.resumed, EVENT_INCREMENT, FALSE);
    }
}

} // namespace platform::win32

extern "C" HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                                      LPVOID parameter, DWORD creationFlags, LPDWORD threadId)
{
    (void)attributes;
    (void)stackSize;
    if (start == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    platform::km::Process& process = platform::km::CurrentProcess();
    auto record = std::make_shared<ThreadStart>();
    record->start = start;
    record->parameter = parameter;
    record->process = &process;
    record->id = NewThreadId();
    record->suspendCount = (creationFlags & CREATE_SUSPENDED) != 0 ? 1 : 0;
    // A notification event stays set, so it does not matter whether ResumeThread sets it before or
    // after ThreadMain begins to wait.
    KeInitializeEvent(&record->resumed, NotificationEvent, record->suspendCount == 0 ? TRUE : FALSE);

    Threads& threads = g_threads.Get();
    HANDLE handle = nullptr;
    {
        // Held until the record is listed, so the new thread cannot end before it is.
        std::lock_guard lock(threads.lock);
        // ThreadMain deletes this copy; the map and this function hold the record through their
        // own shared pointers.
        auto* context = new std::shared_ptr<ThreadStart>(record);
        const std::string name = "user thread " + std::to_string(record->id) + " of " + process.Name();
        PETHREAD thread = platform::km::CreateSystemThread(ThreadMain, context, name, false, true);
        record->thread = thread;
        threads.started[thread] = record;
        const NTSTATUS status = process.InsertHandle(thread, THREAD_ALL_ACCESS, &handle);
        // The creator's own reference goes whether or not the handle was made.
        ObfDereferenceObject(thread);
        if (!NT_SUCCESS(status))
        {
            platform::win32::FailWithStatus(status);
            return nullptr;
        }
    }
    if (threadId != nullptr)
        *threadId = record->id;
    return handle;
}

// Answers the suspend count before the call: 1 for the first resume of a thread created suspended,
// 0 for a thread that was running or has ended, and -1 on failure.
extern "C" DWORD WINAPI ResumeThread(HANDLE handle)
{
    PETHREAD thread = nullptr;
    const NTSTATUS status = ReferenceThread(handle, THREAD_SUSPEND_RESUME, &thread);
    if (!NT_SUCCESS(status))
    {
        platform::win32::FailWithStatus(status);
        return static_cast<DWORD>(-1);
    }
    DWORD previous = 0;
    {
        Threads& threads = g_threads.Get();
        std::lock_guard lock(threads.lock);
        const auto it = threads.started.find(thread);
        if (it != threads.started.end() && it->second->suspendCount > 0)
        {
            previous = it->second->suspendCount--;
            // Only the step to 0 releases ThreadMain; a count still above 0 leaves it waiting.
            if (it->second->suspendCount == 0)
                KeSetEvent(&it->second->resumed, EVENT_INCREMENT, FALSE);
        }
    }
    ObfDereferenceObject(thread);
    return previous;
}

// STILL_ACTIVE is answered until the thread object is signalled, even if the routine has already
// returned and its code is stored.
extern "C" BOOL WINAPI GetExitCodeThread(HANDLE handle, LPDWORD exitCode)
{
    PETHREAD thread = nullptr;
    const NTSTATUS status = ReferenceThread(handle, THREAD_QUERY_INFORMATION, &thread);
    if (!NT_SUCCESS(status))
        return platform::win32::FailWithStatus(status);
    *exitCode = ThreadEnded(thread) ? static_cast<DWORD>(thread->ExitStatus) : static_cast<DWORD>(STILL_ACTIVE);
    ObfDereferenceObject(thread);
    return TRUE;
}

extern "C" BOOL WINAPI SetThreadPriority(HANDLE handle, int priority)
{
    // The priority is checked before the handle, so a call with both wrong reports
    // ERROR_INVALID_PARAMETER.
    switch (priority)
    {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    PETHREAD thread = nullptr;
    const NTSTATUS status = ReferenceThread(handle, THREAD_SET_LIMITED_INFORMATION, &thread);
    if (!NT_SUCCESS(status))
        return platform::win32::FailWithStatus(status);
    // GetThreadPriority may read this from another thread at the same time. The atomic access
    // keeps the value whole; it orders nothing else.
    __atomic_store_n(&thread->UserPriority, priority, __ATOMIC_RELAXED);
    ObfDereferenceObject(thread);
    return TRUE;
}

extern "C" int WINAPI GetThreadPriority(HANDLE handle)
{
    PETHREAD thread = nullptr;
    const NTSTATUS status = ReferenceThread(handle, THREAD_QUERY_LIMITED_INFORMATION, &thread);
    if (!NT_SUCCESS(status))
    {
        platform::win32::FailWithStatus(status);
        // This value lies outside the priorities SetThreadPriority accepts, so callers can tell it
        // from a real one.
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    const int priority = __atomic_load_n(&thread->UserPriority, __ATOMIC_RELAXED);
    ObfDereferenceObject(thread);
    return priority;
}

extern "C" DWORD WINAPI GetCurrentThreadId()
{
    // A thread CreateThread did not make draws its id on the first call and keeps it; the others
    // got theirs in ThreadMain.
    if (t_threadId == 0)
        t_threadId = NewThreadId();
    return t_threadId;
}

extern "C" HANDLE WINAPI GetCurrentThread()
{
    // A constant that means the caller wherever it is used: ReferenceThread resolves it to the
    // thread making the call, not to the one that obtained it.
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}

extern "C" HANDLE WINAPI GetCurrentProcess()
{
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}
