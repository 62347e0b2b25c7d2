// The kernel's per-thread state and the dispatcher's internals, shared by the kernel
// core's sources. Every field of the wait state is guarded by the clock's lock, which is
// the dispatcher lock of the simulated kernel.
#pragma once

#include "platform/clock/clock.h"
#include "platform/km/object_manager.h"

#include <wdm.h>

#include <atomic>
#include <mutex>
#include <string>

// Dispatcher object types (DISPATCHER_HEADER::Type).
enum : UCHAR
{
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
};

struct _KTHREAD
{
    DISPATCHER_HEADER Header; // signalled when the thread ends
    platform::ClockThread* Clock = nullptr;
    std::string Name;
    bool IsSystemThread = false;
    bool IsWorker = false;
    bool IsSystemCode = false; // started by the system (PsCreateSystemThread): its CPU time is the system's

    // Wait state, guarded by the dispatcher lock.
    ULONG WaitCount = 0;
    WAIT_TYPE WaitType = WaitAny;
    PKWAIT_BLOCK WaitBlocks = nullptr; // WaitCount blocks, linked into their objects' lists
    KWAIT_BLOCK OwnWaitBlocks[THREAD_WAIT_OBJECTS + 1] = {};
    platform::Ticks WaitTimeout = platform::kNoDeadline; // the caller's time-out, interrupt time
    bool WaitSatisfied = false;
    NTSTATUS WaitStatus = STATUS_SUCCESS;
    NTSTATUS ExitStatus = STATUS_SUCCESS;
    LONG UserPriority = 0; // SetThreadPriority's level (user mode records it; nothing schedules by it)
};

struct _ETHREAD : _KTHREAD
{
};

namespace platform::km
{

// The calling thread's kernel thread, made on first use for a thread the platform did not
// start (a test's thread, a host's thread).
PKTHREAD CurrentThread();
// Forgets the calling thread's kernel thread (the machine is going away).
void ReleaseCurrentThread();

// Under the dispatcher lock: after `header` may have become signalled, satisfies the waits
// it can, marking each released thread running before returning.
void WaitTest(DISPATCHER_HEADER* header);
// Under the dispatcher lock: signals every timer due at `now`.
void ExpireTimers(platform::Ticks now);
// Installs the dispatcher's time hook on the machine's clock.
void AttachDispatcher(platform::Clock& clock);

// System time of the machine's boot: 2026-01-01 00:00 UTC, in 100 ns units since 1601.
constexpr LONGLONG kBootSystemTime = 134116992000000000LL;
// Interrupt time of a wait's time-out: negative is relative, positive absolute system time.
platform::Ticks DeadlineFromTimeout(LONGLONG timeout, platform::Ticks now);

// IRQL checks: stop the machine with a clear message naming the routine.
void RequireIrqlAtMost(KIRQL maximum, const char* routine);

// Starts a system thread of the platform's own (workers). Same as PsCreateSystemThread but
// returns the referenced thread object and no handle. `isSystemCode`: the thread runs the
// system's routine (PsCreateSystemThread), so its CPU time counts as the system's.
PETHREAD CreateSystemThread(PKSTART_ROUTINE routine, PVOID context, const std::string& name, bool isWorker,
                            bool isSystemCode = false);

} // namespace platform::km
