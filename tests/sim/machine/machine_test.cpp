// The simulated machine's life: what it owns, how it runs, and what its teardown checks.
#include "sim/machine.h"
#include "tests/support/kernel_threads.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{

// The delay ends at 42 ms of machine time and RunUntil stops on the check made there, so the clock
// reads exactly 42 ms and not the one-second limit. The second call's condition never holds, so it
// gives up after its 5 ms and returns false.
TEST(Machine, RunUntilChecksAtEveryMillisecondOfMachineTime)
{
    sim::Machine machine;
    std::atomic<bool> flag{false};
    PETHREAD setter = test::StartSystemThread([&] {
        LARGE_INTEGER delay = test::RelativeMs(42);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        flag = true;
    });
    EXPECT_TRUE(machine.RunUntil([&] { return flag.load(); }, platform::kTicksPerSecond));
    EXPECT_EQ(machine.Clock().Now(), 42 * platform::kTicksPerMillisecond);
    EXPECT_FALSE(machine.RunUntil([] { return false; }, 5 * platform::kTicksPerMillisecond));
    test::Join(setter);
}

TEST(Machine, MachinesFollowOneAnotherWithFreshState)
{
    for (int round = 0; round < 3; ++round)
    {
        sim::Machine machine;
        EXPECT_EQ(KeQueryInterruptTime(), 0u) << "round " << round;
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 64, 'tseT');
        ASSERT_NE(block, nullptr);
        ExFreePoolWithTag(block, 'tseT');
        // Moves this machine's clock on by a second, so a clock shared between machines would fail
        // the zero check at the top of the next round.
        machine.RunFor(platform::kTicksPerSecond);
    }
}

TEST(MachineDeathTest, ASystemThreadThatNeverEndsStopsTheTeardown)
{
    EXPECT_DEATH(
        {
            sim::Machine machine;
            static KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            PETHREAD thread =
                test::StartSystemThread([] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); });
            ObDereferenceObject(thread);
        },
        "still running at machine teardown");
}

TEST(MachineDeathTest, DefaultReporterStopsOnALeak)
{
    EXPECT_DEATH(
        {
            sim::Machine::SetViolationReporter({});
            sim::Machine machine;
            ExAllocatePoolWithTag(NonPagedPool, 32, 'kaeL');
        },
        "pool leak: tag 'Leak'");
}

} // namespace
