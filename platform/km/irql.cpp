// IRQL per thread and spin locks. IRQL is tracked for every thread, known to the machine
// or not, so these work without a running machine.
#include "platform/km/fatal.h"
#include "platform/km/kthread.h"

#include <wdm.h>

#include <atomic>

#include <sched.h>

namespace
{

// The level belongs to the thread, and raising it only changes this variable. Other threads keep
// running, so mutual exclusion comes from the lock word alone.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// The address of this thread-local is the owner mark stored in a held spin lock.
thread_local char t_lockOwner;

// The set low bit keeps the mark different from 0, the value of a free lock.
KSPIN_LOCK OwnerMark()
{
    return reinterpret_cast<KSPIN_LOCK>(&t_lockOwner) | 1;
}

// The lock is a plain integer in the caller's memory, so atomic access is layered on here.
// KeInitializeSpinLock writes it without atomics and must run before the lock is shared.
std::atomic_ref<KSPIN_LOCK> LockWord(PKSPIN_LOCK lock)
{
    return std::atomic_ref<KSPIN_LOCK>(*lock);
}

// Failed attempts 1 to 63 pause; the 64th yields the processor.
constexpr unsigned kSpinsBeforeYield = 64;

void Spin(PKSPIN_LOCK lock, const char* routine)
{
    KSPIN_LOCK mine = OwnerMark();
    auto word = LockWord(lock);
    unsigned spins = 0;
    for (;;)
    {
        // A failed exchange overwrites this with the value found, so it must be 0 again on each
        // pass.
        KSPIN_LOCK expected = 0;
        if (word.compare_exchange_weak(expected, mine, std::memory_order_acquire))
            return;
        // Only this thread could release the lock, so waiting on would never end.
        if (expected == mine)
            platform::km::Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION",
                                "%s: spin lock %p is already held by this thread (recursive acquisition)", routine,
                                static_cast<void*>(lock));
        // The holder may be a thread this one preempted on its processor (a DPC thread woken
        // while its waker still holds the lock): after a short spin, let it run.
        if (++spins < kSpinsBeforeYield)
            __builtin_ia32_pause();
        else
            sched_yield();
    }
}

void Unspin(PKSPIN_LOCK lock, const char* routine)
{
    KSPIN_LOCK expected = OwnerMark();
    // The strong form is needed because a spurious failure would be fatal here. A free lock fails
    // too, as it holds 0 and not this thread's mark.
    if (!LockWord(lock).compare_exchange_strong(expected, 0, std::memory_order_release))
        platform::km::Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION", "%s: spin lock %p is not held by this thread",
                            routine, static_cast<void*>(lock));
}

} // namespace

namespace platform::km
{

void RequireIrqlAtMost(KIRQL maximum, const char* routine)
{
    if (t_irql > maximum)
        Fatal("IRQL_NOT_LESS_OR_EQUAL", "%s called at IRQL %u (at most %u allowed)", routine, t_irql, maximum);
}

} // namespace platform::km

KIRQL KeGetCurrentIrql()
{
    return t_irql;
}

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    // An equal level passes, so a second lock can be taken at DISPATCH_LEVEL; its saved level is
    // then DISPATCH_LEVEL.
    if (NewIrql < t_irql)
        platform::km::Fatal("IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql to %u from %u", NewIrql, t_irql);
    *OldIrql = t_irql;
    t_irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    if (NewIrql > t_irql)
        platform::km::Fatal("IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql to %u from %u", NewIrql, t_irql);
    t_irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    *SpinLock = 0;
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    // OldIrql is written before the lock is held, so it must not be storage that other threads
    // share under this lock.
    KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
    Spin(SpinLock, "KeAcquireSpinLock");
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    // Unlocking comes first so that the lock is not held below DISPATCH_LEVEL. Release nested
    // locks in reverse order: the outer one's saved level may be PASSIVE_LEVEL.
    Unspin(SpinLock, "KeReleaseSpinLock");
    KeLowerIrql(NewIrql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (t_irql < DISPATCH_LEVEL)
        platform::km::Fatal("IRQL_NOT_GREATER_OR_EQUAL", "KeAcquireSpinLockAtDpcLevel called at IRQL %u", t_irql);
    Spin(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    Unspin(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

// Waiters compete for the same word as in Spin, with no arrival order. The handle just carries the
// lock and old level to the release.
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireInStackQueuedSpinLock");
    KeRaiseIrql(DISPATCH_LEVEL, &LockHandle->OldIrql);
    Spin(SpinLock, "KeAcquireInStackQueuedSpinLock");
    LockHandle->Lock = SpinLock;
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    Unspin(LockHandle->Lock, "KeReleaseInStackQueuedSpinLock");
    KeLowerIrql(LockHandle->OldIrql);
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    if (t_irql < DISPATCH_LEVEL)
        platform::km::Fatal("IRQL_NOT_GREATER_OR_EQUAL", "KeAcquireInStackQueuedSpinLockAtDpcLevel called at IRQL %u",
                            t_irql);
    Spin(SpinLock, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
    LockHandle->Lock = SpinLock;
    // The level is unchanged here, and the matching FromDpcLevel release does not read this field.
    LockHandle->OldIrql = t_irql;
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
    Unspin(LockHandle->Lock, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
}
