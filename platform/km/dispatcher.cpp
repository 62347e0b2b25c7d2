// Dispatcher objects and waits. One lock, the clock's, guards every object's signal state
// and wait list and every thread's wait state, so that a thread released by a signal is
// marked running before the signalling routine returns (the clock's honesty rule). The
// signaller satisfies a waiter's wait itself (consuming what the wait consumes), as the
// real dispatcher does, so a woken thread never finds its object taken by another.
#include "platform/km/fatal.h"
#include "platform/km/kthread.h"
#include "platform/km/object_manager.h"

#include <wdm.h>

#include <algorithm>
#include <atomic>

using platform::Clock;
using platform::kNoDeadline;
using platform::Ticks;

namespace
{

// Inserted timers, guarded by the dispatcher lock.
LIST_ENTRY g_timers = {&g_timers, &g_timers};

// The event whose KeSetEvent calls g_setHook(g_setHookContext): read without a lock on every
// KeSetEvent; the hook and its context are published before the event (release).
std::atomic<PRKEVENT> g_hookedEvent{nullptr};
std::atomic<platform::km::EventSetHook> g_setHook{nullptr};
std::atomic<void*> g_setHookContext{nullptr};

// An empty list head points at itself, which is how the walks over WaitListHead recognise the end.
// A SignalState above zero means signalled for every type used here.
void InitializeHeader(DISPATCHER_HEADER* header, UCHAR type, LONG state)
{
    header->Type = type;
    header->Absolute = 0;
    header->Size = 0;
    header->Inserted = 0;
    header->SignalState = state;
    header->WaitListHead.Flink = header->WaitListHead.Blink = &header->WaitListHead;
}

void InsertTail(LIST_ENTRY* head, LIST_ENTRY* entry)
{
    entry->Flink = head;
    entry->Blink = head->Blink;
    head->Blink->Flink = entry;
    head->Blink = entry;
}

// Leaves the entry pointing at itself, so unlinking it a second time is harmless. A walk must not
// continue from an unlinked entry, as its Flink leads back to itself.
void Unlink(LIST_ENTRY* entry)
{
    entry->Blink->Flink = entry->Flink;
    entry->Flink->Blink = entry->Blink;
    entry->Flink = entry->Blink = entry;
}

// A mutex also counts as signalled for the thread that owns it, which lets the owner take it again
// instead of waiting for itself.
bool IsSignalledFor(DISPATCHER_HEADER* header, PKTHREAD thread)
{
    if (header->Type == MutantObject)
        return header->SignalState > 0 || reinterpret_cast<PKMUTEX>(header)->OwnerThread == thread;
    return header->SignalState > 0;
}

void Consume(DISPATCHER_HEADER* header, PKTHREAD thread)
{
    switch (header->Type)
    {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        header->SignalState = 0;
        break;
    case SemaphoreObject:
        --header->SignalState;
        break;
    case MutantObject:
        // A free mutex is at 1, held once at 0, held twice by its owner at -1; KeReleaseMutex
        // counts back up to 1.
        --header->SignalState;
        reinterpret_cast<PKMUTEX>(header)->OwnerThread = thread;
        break;
    default:
        break; // notification objects stay signalled
    }
}

DISPATCHER_HEADER* ObjectOf(const KWAIT_BLOCK& block)
{
    return static_cast<DISPATCHER_HEADER*>(block.Object);
}

// Satisfies the thread's whole wait when it can: WaitAny takes the lowest signalled index
// and consumes only that object; WaitAll needs and consumes all of them.
bool TrySatisfy(PKTHREAD thread, PKWAIT_BLOCK blocks, ULONG count, WAIT_TYPE type, NTSTATUS* status)
{
    if (type == WaitAny)
    {
        // The order of the caller's array decides: with objects 1 and 2 both signalled, object 1
        // is consumed, the status is STATUS_WAIT_0 + 1, and object 2 stays signalled.
        for (ULONG i = 0; i < count; ++i)
        {
            if (IsSignalledFor(ObjectOf(blocks[i]), thread))
            {
                Consume(ObjectOf(blocks[i]), thread);
                *status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                return true;
            }
        }
        return false;
    }
    // Everything is tested before anything is consumed. Otherwise a wait for a semaphore and an
    // unsignalled event would take a count from the semaphore and then go on waiting.
    for (ULONG i = 0; i < count; ++i)
        if (!IsSignalledFor(ObjectOf(blocks[i]), thread))
            return false;
    for (ULONG i = 0; i < count; ++i)
        Consume(ObjectOf(blocks[i]), thread);
    *status = STATUS_WAIT_0;
    return true;
}

// Takes the thread off the list of every object it waits on, so that no later signal can satisfy a
// wait that is over. The zero count also makes a repeated call do nothing.
void UnlinkWait(PKTHREAD thread)
{
    for (ULONG i = 0; i < thread->WaitCount; ++i)
        Unlink(&thread->WaitBlocks[i].WaitListEntry);
    thread->WaitCount = 0;
}

// The earliest instant the thread must re-examine its wait: its own time-out, or the due
// time of a timer it waits on.
Ticks EffectiveDeadline(PKTHREAD thread)
{
    // With a time-out at 500 and an inserted timer due at 300 the result is 300. A timer that is
    // not inserted has no due time to wake for. kNoDeadline has to compare above real times for
    // the minimum to work.
    Ticks deadline = thread->WaitTimeout;
    for (ULONG i = 0; i < thread->WaitCount; ++i)
    {
        DISPATCHER_HEADER* header = ObjectOf(thread->WaitBlocks[i]);
        if ((header->Type == TimerNotificationObject || header->Type == TimerSynchronizationObject) && header->Inserted)
            deadline = std::min<Ticks>(deadline, reinterpret_cast<PKTIMER>(header)->DueTime.QuadPart);
    }
    return deadline;
}

const char* TypeName(UCHAR type)
{
    switch (type)
    {
    case EventNotificationObject:
        return "notification event";
    case EventSynchronizationObject:
        return "synchronization event";
    case MutantObject:
        return "mutex";
    case SemaphoreObject:
        return "semaphore";
    case ThreadObject:
        return "thread";
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return "timer";
    default:
        return "object";
    }
}

std::string DescribeWait(PKTHREAD thread)
{
    // KeDelayExecutionThread waits on no object and sets WaitCount to zero.
    if (thread->WaitCount == 0)
        return "a delay";
    std::string text = thread->WaitType == WaitAll ? "all of {" : "any of {";
    for (ULONG i = 0; i < thread->WaitCount; ++i)
    {
        DISPATCHER_HEADER* header = ObjectOf(thread->WaitBlocks[i]);
        char item[96];
        std::snprintf(item, sizeof(item), "%s%s %p", i ? ", " : "", TypeName(header->Type), static_cast<void*>(header));
        text += item;
        if (header->Type == ThreadObject)
            text += " (" + reinterpret_cast<PKTHREAD>(header)->Name + ")";
    }
    return text + "}";
}

// Dispatcher lock of the running machine.
Clock& TheClock()
{
    return Clock::Get();
}

} // namespace

namespace platform::km
{

// Called with the dispatcher lock held after an object became signalled. Releases waiters in the
// order they joined the list, for as long as the object satisfies them: a synchronization event
// releases one, a semaphore with count 2 up to two, a notification event every waiter that needs
// nothing else.
void WaitTest(DISPATCHER_HEADER* header)
{
    Clock& clock = TheClock();
    bool released = true;
    while (released)
    {
        released = false;
        for (LIST_ENTRY* entry = header->WaitListHead.Flink; entry != &header->WaitListHead; entry = entry->Flink)
        {
            PKTHREAD thread = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry)->Thread;
            NTSTATUS status;
            // A WaitAll thread whose other objects are not ready is passed over and keeps its
            // place; waiters behind it still get their chance.
            if (!TrySatisfy(thread, thread->WaitBlocks, thread->WaitCount, thread->WaitType, &status))
                continue;
            // The wait is finished completely, with its result stored, before the clock is told to
            // wake the thread: once awake, KeWaitForMultipleObjects just returns WaitStatus.
            UnlinkWait(thread);
            thread->WaitStatus = status;
            thread->WaitSatisfied = true;
            clock.Wake(thread->Clock);
            released = true;
            break; // the list changed; start over
        }
    }
}

// Needs the dispatcher lock. Fires every inserted timer due at or before now, one per pass, and
// starts over each time because WaitTest and the re-insertion change the list.
void ExpireTimers(Ticks now)
{
    bool expired = true;
    while (expired)
    {
        expired = false;
        for (LIST_ENTRY* entry = g_timers.Flink; entry != &g_timers; entry = entry->Flink)
        {
            PKTIMER timer = CONTAINING_RECORD(entry, KTIMER, TimerListEntry);
            if (timer->DueTime.QuadPart > now)
                continue;
            Unlink(&timer->TimerListEntry);
            timer->Header.Inserted = 0;
            timer->Header.SignalState = 1;
            if (timer->Period > 0)
            {
                // The next due time is counted from the last due time, not from now, so a late
                // call causes no drift and missed periods fire one by one: with a period of 10 ms,
                // due at 50 and now 75, the timer fires for 50, 60 and 70 and is left due at 80.
                timer->DueTime.QuadPart += static_cast<ULONGLONG>(timer->Period) * platform::kTicksPerMillisecond;
                timer->Header.Inserted = 1;
                InsertTail(&g_timers, &timer->TimerListEntry);
            }
            WaitTest(&timer->Header);
            expired = true;
            break;
        }
    }
}

void SetEventSetHook(PRKEVENT event, EventSetHook hook, void* context)
{
    // Unhooks first, so that a KeSetEvent starting now finds no event while the hook and its
    // context are being replaced. A null event or hook leaves it at that.
    g_hookedEvent.store(nullptr, std::memory_order_release);
    if (event == nullptr || hook == nullptr)
        return;
    g_setHook.store(hook, std::memory_order_relaxed);
    g_setHookContext.store(context, std::memory_order_relaxed);
    g_hookedEvent.store(event, std::memory_order_release);
}

void AttachDispatcher(Clock& clock)
{
    clock.SetTimeMovedHook([](Ticks now) { ExpireTimers(now); });
}

// Turns a Windows time-out into an instant on the clock. Negative means relative: -500 at now 1000
// gives 1500. Otherwise it is a system time, brought to the clock's scale by taking off
// kBootSystemTime, the reverse of KeQuerySystemTime. Zero gives now, which makes a wait a mere
// poll.
Ticks DeadlineFromTimeout(LONGLONG timeout, Ticks now)
{
    if (timeout < 0)
        return now + static_cast<Ticks>(-timeout);
    if (timeout <= kBootSystemTime)
        return now; // an absolute time before boot has passed
    return static_cast<Ticks>(timeout - kBootSystemTime);
}

} // namespace platform::km

// --- Events ---------------------------------------------------------------------------

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    InitializeHeader(&Event->Header, Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
                     State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, LONG Increment, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    // The acquire pairs with the release store in SetEventSetHook, so a matching event comes with
    // its hook and context. The hook runs before the lock is taken and before the event is
    // signalled.
    const PRKEVENT hooked = g_hookedEvent.load(std::memory_order_acquire);
    if (hooked != nullptr && Event == hooked)
    {
        if (const platform::km::EventSetHook hook = g_setHook.load(std::memory_order_relaxed))
            hook(g_setHookContext.load(std::memory_order_relaxed));
    }
    std::lock_guard lock(TheClock().Lock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    // If the event was already signalled, the waiters it could release have been released, so the
    // list needs no second look.
    if (previous == 0)
        platform::km::WaitTest(&Event->Header);
    return previous;
}

LONG KeResetEvent(PRKEVENT Event)
{
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    std::lock_guard lock(TheClock().Lock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event)
{
    KeResetEvent(Event);
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    std::lock_guard lock(TheClock().Lock());
    return Event->Header.SignalState;
}

// --- Semaphores -----------------------------------------------------------------------

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    InitializeHeader(&Semaphore->Header, SemaphoreObject, Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, LONG Increment, LONG Adjustment, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    std::lock_guard lock(TheClock().Lock());
    LONG previous = Semaphore->Header.SignalState;
    // Written as a subtraction so that no sum can overflow; the sign test comes first for the same
    // reason. With limit 5 and count 3, an adjustment of 2 passes (3 > 3 is false) and one of 3 is
    // fatal.
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment)
        platform::km::Fatal("STATUS_SEMAPHORE_LIMIT_EXCEEDED", "KeReleaseSemaphore(%p) by %d: count %d, limit %d",
                            static_cast<void*>(Semaphore), Adjustment, previous, Semaphore->Limit);
    Semaphore->Header.SignalState = previous + Adjustment;
    platform::km::WaitTest(&Semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    std::lock_guard lock(TheClock().Lock());
    return Semaphore->Header.SignalState;
}

// --- Mutexes --------------------------------------------------------------------------

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    UNREFERENCED_PARAMETER(Level);
    InitializeHeader(&Mutex->Header, MutantObject, 1);
    Mutex->MutantListEntry.Flink = Mutex->MutantListEntry.Blink = &Mutex->MutantListEntry;
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Wait);
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    PKTHREAD self = platform::km::CurrentThread();
    std::lock_guard lock(TheClock().Lock());
    if (Mutex->OwnerThread != self || Mutex->Header.SignalState > 0)
        platform::km::Fatal("THREAD_NOT_MUTEX_OWNER", "KeReleaseMutex(%p) by a thread that does not own it",
                            static_cast<void*>(Mutex));
    LONG previous = Mutex->Header.SignalState;
    // Each release undoes one acquisition. A mutex taken twice goes from -1 to 0 and stays owned;
    // the next release reaches 1, and the owner is cleared before WaitTest may assign a new one.
    if (++Mutex->Header.SignalState == 1)
    {
        Mutex->OwnerThread = nullptr;
        platform::km::WaitTest(&Mutex->Header);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    std::lock_guard lock(TheClock().Lock());
    return Mutex->Header.SignalState;
}

// --- Timers ---------------------------------------------------------------------------

VOID KeInitializeTimer(PKTIMER Timer)
{
    KeInitializeTimerEx(Timer, NotificationTimer);
}

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    InitializeHeader(&Timer->Header, Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject,
                     0);
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = &Timer->TimerListEntry;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    if (Dpc != nullptr)
        platform::km::Fatal("UNSUPPORTED", "KeSetTimerEx: timer DPCs are not provided by this platform");
    Clock& clock = TheClock();
    std::lock_guard lock(clock.Lock());
    Ticks now = clock.NowLocked();
    // Fires the timer's old due time first if it has passed, so waiters are released for it before
    // it is replaced, and wasSet tells whether the timer was still pending.
    platform::km::ExpireTimers(now);
    BOOLEAN wasSet = Timer->Header.Inserted;
    if (wasSet)
        Unlink(&Timer->TimerListEntry);
    Timer->Header.SignalState = 0;
    Timer->DueTime.QuadPart = platform::km::DeadlineFromTimeout(DueTime.QuadPart, now);
    Timer->Period = Period;
    Timer->Header.Inserted = 1;
    InsertTail(&g_timers, &Timer->TimerListEntry);
    // Waiters must now wake at the new due time.
    for (LIST_ENTRY* entry = Timer->Header.WaitListHead.Flink; entry != &Timer->Header.WaitListHead;
         entry = entry->Flink)
    {
        // The waiter is asleep with a deadline computed from the old due time, or from none.
        // EffectiveDeadline reads Inserted and DueTime, so both are set before this loop.
        PKTHREAD thread = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry)->Thread;
        clock.UpdateDeadline(thread->Clock, EffectiveDeadline(thread));
    }
    // A due time of zero or in the past fires here and now instead of waiting for the clock to
    // move.
    platform::km::ExpireTimers(now);
    return wasSet;
}

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    std::lock_guard lock(TheClock().Lock());
    BOOLEAN wasSet = Timer->Header.Inserted;
    if (wasSet)
    {
        Unlink(&Timer->TimerListEntry);
        // The signal state is left as it was. Waiters keep their old deadline; when it passes they
        // find the timer not inserted and wait on with a new one.
        Timer->Header.Inserted = 0;
    }
    return wasSet;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    Clock& clock = TheClock();
    std::lock_guard lock(clock.Lock());
    // Brings the timers up to date first, so a timer whose time has come reads as signalled.
    platform::km::ExpireTimers(clock.NowLocked());
    return Timer->Header.SignalState > 0;
}

// --- Waits ----------------------------------------------------------------------------

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    if (KeGetCurrentIrql() > APC_LEVEL && (Timeout == nullptr || Timeout->QuadPart != 0))
        platform::km::Fatal("IRQL_NOT_LESS_OR_EQUAL",
                            "wait with a non-zero time-out at IRQL %u (only a zero time-out is allowed above "
                            "APC_LEVEL)",
                            KeGetCurrentIrql());
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS)
        platform::km::Fatal("MAXIMUM_WAIT_OBJECTS_EXCEEDED", "KeWaitForMultipleObjects with %u objects", Count);
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)
        platform::km::Fatal("MAXIMUM_WAIT_OBJECTS_EXCEEDED",
                            "KeWaitForMultipleObjects: %u objects need a wait block array", Count);

    PKTHREAD self = platform::km::CurrentThread();
    // Up to THREAD_WAIT_OBJECTS the thread's own blocks do, and WaitBlockArray is ignored even
    // when given. The caller's array has to stay valid until the wait returns, as the objects'
    // lists link into it.
    PKWAIT_BLOCK blocks = Count > THREAD_WAIT_OBJECTS ? WaitBlockArray : self->OwnWaitBlocks;
    for (ULONG i = 0; i < Count; ++i)
    {
        blocks[i].Thread = self;
        blocks[i].Object = Object[i];
        blocks[i].WaitKey = static_cast<USHORT>(i);
        blocks[i].WaitType = static_cast<UCHAR>(WaitType);
        blocks[i].NextWaitBlock = i + 1 < Count ? &blocks[i + 1] : &blocks[0];
        blocks[i].WaitListEntry.Flink = blocks[i].WaitListEntry.Blink = &blocks[i].WaitListEntry;
    }

    Clock& clock = TheClock();
    std::unique_lock lock(clock.Lock());
    Ticks now = clock.NowLocked();
    // Made absolute once, before the loop, so that looking again after an early wake does not
    // lengthen the wait.
    Ticks timeout = Timeout == nullptr ? kNoDeadline : platform::km::DeadlineFromTimeout(Timeout->QuadPart, now);
    for (;;)
    {
        now = clock.NowLocked();
        platform::km::ExpireTimers(now);
        NTSTATUS status;
        // Tried before the time-out, so an object that is signalled wins even with a zero time-out
        // or a deadline that has just passed.
        if (TrySatisfy(self, blocks, Count, WaitType, &status))
            return status;
        if (timeout != kNoDeadline && now >= timeout)
            return STATUS_TIMEOUT;

        // Signallers read these fields under the same lock to satisfy the wait on this thread's
        // behalf, so they are complete before the thread blocks.
        self->WaitBlocks = blocks;
        self->WaitCount = Count;
        self->WaitType = WaitType;
        self->WaitTimeout = timeout;
        self->WaitSatisfied = false;
        for (ULONG i = 0; i < Count; ++i)
            InsertTail(&ObjectOf(blocks[i])->WaitListHead, &blocks[i].WaitListEntry);
        clock.Block(lock, self->Clock, EffectiveDeadline(self));
        // Set by WaitTest, which has already consumed the objects and unlinked the blocks. Testing
        // the objects again here would consume them twice.
        if (self->WaitSatisfied)
            return self->WaitStatus;
        UnlinkWait(self); // a deadline passed: look again
    }
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    PVOID objects[1] = {Object};
    return KeWaitForMultipleObjects(1, objects, WaitAny, WaitReason, WaitMode, Alertable, Timeout, nullptr);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    platform::km::RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    PKTHREAD self = platform::km::CurrentThread();
    Clock& clock = TheClock();
    std::unique_lock lock(clock.Lock());
    Ticks deadline = platform::km::DeadlineFromTimeout(Interval->QuadPart, clock.NowLocked());
    self->WaitCount = 0;
    // Tests the time again after each wake; a zero interval gives a deadline of now and does not
    // block.
    while (clock.NowLocked() < deadline)
        clock.Block(lock, self->Clock, deadline);
    return STATUS_SUCCESS;
}

// --- Time -----------------------------------------------------------------------------

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = platform::km::kBootSystemTime + static_cast<LONGLONG>(TheClock().Now());
}

ULONGLONG KeQueryInterruptTime()
{
    return TheClock().Now();
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    // The counter runs in clock ticks, so dividing a difference by this frequency gives seconds of
    // the machine's time. A null pointer skips the frequency.
    if (PerformanceFrequency != nullptr)
        PerformanceFrequency->QuadPart = static_cast<LONGLONG>(platform::kTicksPerSecond);
    LARGE_INTEGER counter;
    counter.QuadPart = static_cast<LONGLONG>(TheClock().Now());
    return counter;
}

namespace platform::km
{
std::string DescribeThreadWait(PKTHREAD thread)
{
    return DescribeWait(thread);
}
} // namespace platform::km
