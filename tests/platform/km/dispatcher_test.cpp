// What the driver relies on from events, semaphores, mutexes, timers and waits.
#include "sim/machine.h"
#include "tests/support/kernel_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace
{

using test::Join;
using test::RelativeMs;
using test::StartSystemThread;

// A zero time-out makes a wait test the objects and return at once. That differs from a null
// time-out, which waits without limit, so the value must stay zero.
LARGE_INTEGER kPoll = {};

// --- WaitAny priority and consumption ---------------------------------------------------

struct WaitAnyCase
{
    const char* name;
    std::vector<bool> signalled;   // which of three objects start signalled
    EVENT_TYPE type;               // all three are events of this type
    NTSTATUS expected;             // STATUS_WAIT_0 + index or STATUS_TIMEOUT
    std::vector<LONG> statesAfter; // each event's state after the wait
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const WaitAnyCase& c, std::ostream* os)
{
    *os << c.name;
}

class WaitAnyTest : public testing::TestWithParam<WaitAnyCase>
{
};

TEST_P(WaitAnyTest, LowestSignalledIndexWinsAndOnlyItIsConsumed)
{
    const WaitAnyCase& c = GetParam();
    sim::Machine machine;
    KEVENT events[3];
    PVOID objects[3];
    for (int i = 0; i < 3; ++i)
    {
        KeInitializeEvent(&events[i], c.type, c.signalled[i]);
        objects[i] = &events[i];
    }
    // With the zero time-out the call can't block, so even the case with nothing signalled
    // returns. Three objects fit the thread's built-in wait blocks, so the last argument may be
    // null.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &kPoll, nullptr), c.expected);
    // Reading an event's state doesn't consume it, so this sees exactly what the wait left behind.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(KeReadStateEvent(&events[i]), c.statesAfter[i]) << "event " << i;
}

// In SyncTwoSignalled, events 1 and 2 are set; the wait returns index 1 and clears that event,
// leaving {0, 0, 1}. NotificationStaysSet starts the same way and returns the same index, but
// leaves {0, 1, 1}, because a wait doesn't clear a notification event.
INSTANTIATE_TEST_SUITE_P(
    Events, WaitAnyTest,
    testing::Values(
        WaitAnyCase{"SyncLastOnly", {false, false, true}, SynchronizationEvent, STATUS_WAIT_2, {0, 0, 0}},
        WaitAnyCase{"SyncTwoSignalled", {false, true, true}, SynchronizationEvent, STATUS_WAIT_1, {0, 0, 1}},
        WaitAnyCase{"SyncAll", {true, true, true}, SynchronizationEvent, STATUS_WAIT_0, {0, 1, 1}},
        WaitAnyCase{"NotificationStaysSet", {false, true, true}, NotificationEvent, STATUS_WAIT_1, {0, 1, 1}},
        WaitAnyCase{"NoneSignalledTimesOut", {false, false, false}, SynchronizationEvent, STATUS_TIMEOUT, {0, 0, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(WaitAny, SemaphoreBeforeEventTakesOneCount)
{
    sim::Machine machine;
    KSEMAPHORE semaphore;
    KEVENT event;
    KeInitializeSemaphore(&semaphore, 2, 5);
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    PVOID objects[2] = {&semaphore, &event};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &kPoll, nullptr),
              STATUS_WAIT_0);
    // The count goes from 2 to 1: a satisfied wait takes one unit, not all of them. The event is
    // also signalled but stays set, since the semaphore at index 0 satisfied the wait first.
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

TEST(WaitAny, BlockedWaiterIsReleasedByTheObjectSignalledLater)
{
    sim::Machine machine;
    KEVENT stop, run;
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    KeInitializeEvent(&run, SynchronizationEvent, FALSE);
    // The initial -1 is none of the statuses the wait is expected to return, so reading it later
    // proves the waiter is still blocked.
    std::atomic<NTSTATUS> result{-1};
    PETHREAD waiter = StartSystemThread([&] {
        PVOID objects[2] = {&stop, &run};
        result = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    // Running the machine lets the waiter reach its wait first. Otherwise the event could be set
    // beforehand, and the wait would end without ever blocking.
    machine.RunFor(10 * platform::kTicksPerMillisecond);
    EXPECT_EQ(result.load(), -1);
    KeSetEvent(&run, IO_NO_INCREMENT, FALSE);
    Join(waiter);
    EXPECT_EQ(result.load(), STATUS_WAIT_1);
    EXPECT_EQ(KeReadStateEvent(&run), 0) << "the waiter consumed the synchronization event";
}

TEST(WaitAll, NeedsEveryObjectAndConsumesAll)
{
    sim::Machine machine;
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, TRUE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    PVOID objects[2] = {&a, &b};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &kPoll, nullptr),
              STATUS_TIMEOUT);
    // The first event was already signalled when the wait timed out. Taking it then would lose a
    // signal that the second attempt needs.
    EXPECT_EQ(KeReadStateEvent(&a), 1) << "a failed WaitAll consumes nothing";
    KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &kPoll, nullptr),
              STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&a), 0);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
}

TEST(WaitMultiple, MoreThanThreeObjectsUseTheCallersWaitBlocks)
{
    sim::Machine machine;
    KEVENT events[5];
    PVOID objects[5];
    for (int i = 0; i < 5; ++i)
    {
        // Only the last event starts signalled, so the wait has to look past the built-in limit of
        // three objects to find it.
        KeInitializeEvent(&events[i], NotificationEvent, i == 4);
        objects[i] = &events[i];
    }
    // Above THREAD_WAIT_OBJECTS, which is three, the caller must supply one wait block per object,
    // and the array must last until the wait ends.
    KWAIT_BLOCK blocks[5];
    EXPECT_EQ(KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks),
              STATUS_WAIT_0 + 4);
}

// --- Notification against synchronization events -----------------------------------------

struct WakeCase
{
    const char* name;
    EVENT_TYPE type;
    int waiters;
    int expectedWoken; // after one KeSetEvent
    LONG stateAfter;
};

void PrintTo(const WakeCase& c, std::ostream* os)
{
    *os << c.name;
}

class EventWakeTest : public testing::TestWithParam<WakeCase>
{
};

TEST_P(EventWakeTest, OneSetWakes)
{
    const WakeCase& c = GetParam();
    sim::Machine machine;
    KEVENT event, stop;
    KeInitializeEvent(&event, c.type, FALSE);
    // The second event is a way out for waiters that the tested event doesn't wake; without it
    // they would stay blocked and the joins would never finish.
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    std::atomic<int> woken{0};
    std::vector<PETHREAD> threads;
    for (int i = 0; i < c.waiters; ++i)
        threads.push_back(StartSystemThread([&] {
            PVOID objects[2] = {&event, &stop};
            // Only index 0 is counted. A thread released by stop gets STATUS_WAIT_1 and leaves
            // woken unchanged.
            if (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) ==
                STATUS_WAIT_0)
                ++woken;
        }));
    machine.RunFor(platform::kTicksPerMillisecond); // every waiter is blocked now
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // Gives the released threads time to run and count themselves before woken is read.
    machine.RunFor(platform::kTicksPerMillisecond);
    EXPECT_EQ(woken.load(), c.expectedWoken);
    EXPECT_EQ(KeReadStateEvent(&event), c.stateAfter);
    // In SynchronizationWakesOne two of the three threads are still blocked here. As a
    // notification event, stop releases them both with one set.
    KeSetEvent(&stop, IO_NO_INCREMENT, FALSE);
    // The threads use event, stop and woken by reference, so all of them must end before this
    // frame does.
    for (PETHREAD t : threads)
        Join(t);
}

// With three waiters, a notification event wakes all three and stays at 1, while a synchronization
// event wakes one and falls back to 0. With no waiter to take it, the synchronization event keeps
// its signal and stays at 1.
INSTANTIATE_TEST_SUITE_P(Events, EventWakeTest,
                         testing::Values(WakeCase{"NotificationWakesAll", NotificationEvent, 3, 3, 1},
                                         WakeCase{"SynchronizationWakesOne", SynchronizationEvent, 3, 1, 0},
                                         WakeCase{"SynchronizationWithoutWaiterStaysSet", SynchronizationEvent, 0, 0,
                                                  1}),
                         [](const auto& info) { return info.param.name; });

TEST(Event, SetAndResetReturnThePreviousState)
{
    sim::Machine machine;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 0);
}

// --- Semaphores ---------------------------------------------------------------------

TEST(Semaphore, CountsUpToItsLimit)
{
    sim::Machine machine;
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 3);
    // The return value is the count before the release: 0 here, then 2, which leaves the count at
    // its limit of 3.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 1, FALSE), 2);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &kPoll), STATUS_SUCCESS);
    // Three waits have taken all three units, so a fourth finds a count of zero and times out.
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &kPoll), STATUS_TIMEOUT);
}

TEST(SemaphoreDeathTest, ReleasePastTheLimitIsFatal)
{
    // The statement runs in the death test's child process, so the machine is built inside it and
    // the fatal stop ends only that child. Releasing 2 onto a count of 2 would give 4, past the
    // limit of 3.
    EXPECT_DEATH(
        {
            sim::Machine machine;
            KSEMAPHORE semaphore;
            KeInitializeSemaphore(&semaphore, 2, 3);
            KeReleaseSemaphore(&semaphore, 0, 2, FALSE);
        },
        "SEMAPHORE_LIMIT_EXCEEDED");
}

// --- Mutexes ------------------------------------------------------------------------

TEST(Mutex, IsRecursiveForItsOwnerAndFreeAfterTheLastRelease)
{
    sim::Machine machine;
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The second wait by the same thread doesn't block. It raises the ownership depth to two, so
    // two releases are needed below.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    std::atomic<bool> acquired{false};
    PETHREAD other = StartSystemThread([&] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        acquired = true;
        KeReleaseMutex(&mutex, FALSE);
    });
    // Lets the other thread run up to its wait, so the first release happens while someone is
    // waiting for the mutex.
    machine.RunFor(5 * platform::kTicksPerMillisecond);
    KeReleaseMutex(&mutex, FALSE);
    machine.RunFor(5 * platform::kTicksPerMillisecond);
    EXPECT_FALSE(acquired) << "one release of two leaves the mutex owned";
    KeReleaseMutex(&mutex, FALSE);
    Join(other);
    EXPECT_TRUE(acquired);
    // A mutex state of 1 means free, so the other thread has also given up its ownership.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST(MutexDeathTest, ReleaseByANonOwnerIsFatal)
{
    // The mutex is free and the calling thread never acquired it, so even a single release breaks
    // the ownership rule.
    EXPECT_DEATH(
        {
            sim::Machine machine;
            KMUTEX mutex;
            KeInitializeMutex(&mutex, 0);
            KeReleaseMutex(&mutex, FALSE);
        },
        "THREAD_NOT_MUTEX_OWNER");
}

// --- Time-outs in virtual time --------------------------------------------------------

TEST(Timeout, TenSecondsOfMachineTimeCostNoRealTime)
{
    sim::Machine machine;
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = RelativeMs(10'000);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    auto real = std::chrono::steady_clock::now() - started;
    // The time is exact, not a lower bound: the clock starts at zero and stops right on the wait's
    // deadline.
    EXPECT_EQ(KeQueryInterruptTime(), 10 * platform::kTicksPerSecond);
    EXPECT_LT(real, std::chrono::seconds(10)) << "a wait in real time would take the whole ten seconds";
}

TEST(Timeout, AbsoluteTimeOutEndsAtThatSystemTime)
{
    sim::Machine machine;
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER deadline;
    // A positive time-out is an absolute system time in 100 ns units. Platform ticks are added
    // without scaling, so the two units must stay equal: three seconds are 30,000,000.
    deadline.QuadPart = now.QuadPart + 3 * static_cast<LONGLONG>(platform::kTicksPerSecond);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &deadline), STATUS_TIMEOUT);
    LARGE_INTEGER after;
    KeQuerySystemTime(&after);
    EXPECT_EQ(after.QuadPart, deadline.QuadPart);
}

TEST(Timeout, SignalBeforeTheTimeOutWins)
{
    sim::Machine machine;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PETHREAD setter = StartSystemThread([&] {
        LARGE_INTEGER delay = RelativeMs(30);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    LARGE_INTEGER timeout = RelativeMs(1000);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    // Time moved to the setter's 30 ms deadline and not to the waiter's 1000 ms one, so the
    // nearest deadline is taken first.
    EXPECT_EQ(KeQueryInterruptTime(), 30 * platform::kTicksPerMillisecond);
    Join(setter);
}

// --- Auto-advance with several threads ------------------------------------------------

TEST(AutoAdvance, SleepersWakeInOrderAtTheirExactInstants)
{
    sim::Machine machine;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::vector<std::pair<int, ULONGLONG>> wakes;
    std::vector<PETHREAD> threads;
    // The longest sleeper starts first, so the order of starting can't pass for the order of
    // waking. The lambda copies ms because the loop variable changes with each turn.
    for (int ms : {70, 10, 40, 25})
        threads.push_back(StartSystemThread([&, ms] {
            for (int round = 0; round < 3; ++round)
            {
                LARGE_INTEGER delay = RelativeMs(ms);
                KeDelayExecutionThread(KernelMode, FALSE, &delay);
            }
            KIRQL irql;
            // Several threads append to the vector, and the clock is read under the same lock, so
            // the entries go in together with their wake times.
            KeAcquireSpinLock(&lock, &irql);
            wakes.emplace_back(ms, KeQueryInterruptTime());
            KeReleaseSpinLock(&lock, irql);
        }));
    for (PETHREAD t : threads)
        Join(t);
    ASSERT_EQ(wakes.size(), 4u);
    // Each thread sleeps three times in a row, so it records three times its delay: 25 ms gives 75
    // ms. Any lateness in one round would add up and show here.
    std::vector<std::pair<int, ULONGLONG>> expected = {{10, 30 * platform::kTicksPerMillisecond},
                                                       {25, 75 * platform::kTicksPerMillisecond},
                                                       {40, 120 * platform::kTicksPerMillisecond},
                                                       {70, 210 * platform::kTicksPerMillisecond}};
    EXPECT_EQ(wakes, expected);
}

TEST(AutoAdvance, OffLetsOnlyTheTestMoveTime)
{
    sim::Machine::Options options;
    options.autoAdvance = false;
    sim::Machine machine(options);
    std::atomic<bool> woke{false};
    PETHREAD sleeper = StartSystemThread([&] {
        LARGE_INTEGER delay = RelativeMs(50);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        woke = true;
    });
    // With automatic advance off, the sleeper can't move the clock itself. At 49 ms it is still
    // one millisecond short, and the next step reaches its deadline exactly.
    machine.RunFor(49 * platform::kTicksPerMillisecond);
    EXPECT_FALSE(woke);
    machine.RunFor(1 * platform::kTicksPerMillisecond);
    EXPECT_TRUE(woke);
    EXPECT_EQ(machine.Clock().Now(), 50 * platform::kTicksPerMillisecond);
    Join(sleeper);
}

// --- Timers ---------------------------------------------------------------------------

TEST(Timer, SignalsAtItsDueTimeAndReArmingMovesIt)
{
    sim::Machine machine;
    KTIMER timer;
    KeInitializeTimer(&timer);
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(100), nullptr));
    EXPECT_FALSE(KeReadStateTimer(&timer));
    machine.RunFor(60 * platform::kTicksPerMillisecond);
    EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(100), nullptr)) << "re-arming a set timer reports it was set";
    // Re-armed at 60 ms, the timer is now due at 160 ms. This step ends at 159 ms, well past the
    // first due time of 100 ms, so a timer still holding its old deadline would be caught here.
    machine.RunFor(99 * platform::kTicksPerMillisecond);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    machine.RunFor(1 * platform::kTicksPerMillisecond);
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST(Timer, WaitOnATimerEndsAtItsDueTime)
{
    sim::Machine machine;
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(25), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // Nothing else moves time here, so the wait alone has to carry the clock to the timer's due
    // time.
    EXPECT_EQ(KeQueryInterruptTime(), 25 * platform::kTicksPerMillisecond);
}

TEST(Timer, CancelledTimerStaysUnsignalled)
{
    sim::Machine machine;
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(10), nullptr);
    EXPECT_TRUE(KeCancelTimer(&timer));
    // The return value tells whether the timer was still set, so the second cancel reports false.
    EXPECT_FALSE(KeCancelTimer(&timer));
    // Runs past the original due time of 10 ms, so an expiry that was left pending would have
    // shown itself.
    machine.RunFor(20 * platform::kTicksPerMillisecond);
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

// --- IRQL rules of waits, and deadlocks -------------------------------------------------

TEST(WaitDeathTest, NonZeroTimeOutAtDispatchLevelIsFatal)
{
    EXPECT_DEATH(
        {
            sim::Machine machine;
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            LARGE_INTEGER timeout = RelativeMs(1);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
}

TEST(Wait, ZeroTimeOutIsAllowedAtDispatchLevel)
{
    sim::Machine machine;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    // The zero time-out only tests the event and can't block, which is what makes this call legal
    // at the raised level.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &kPoll), STATUS_SUCCESS);
    // The old level is restored before the machine goes out of scope at the end of the test.
    KeLowerIrql(irql);
}

TEST(DeadlockDeathTest, EveryThreadBlockedWithoutDeadlineIsReportedAtOnce)
{
    // The main thread waits without a time-out and no other thread or timer exists that could set
    // the event, so the machine has no later instant to advance to. The pattern also checks that
    // the report names the blocked thread and the kind of object.
    EXPECT_DEATH(
        {
            sim::Machine machine;
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        },
        "deadlock.*main: blocked on any of .notification event");
}

} // namespace
