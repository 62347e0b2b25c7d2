// The clock on its own: virtual time moves only through quiescence or a driver, stalls are
// reported, and real mode follows the host's time.
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

using platform::Clock;
using platform::kTicksPerMillisecond;

// A participant thread that blocks until `deadline` through the clock's protocol.
void SleepUntil(Clock& clock, platform::Ticks deadline)
{
    platform::ClockThread* self = clock.Self();
    std::unique_lock lock(clock.Lock());
    while (clock.NowLocked() < deadline)
        clock.Block(lock, self, deadline);
}

TEST(VirtualClock, AdvanceMovesExactlyAndReturnsOnceOthersAreIdle)
{
    Clock clock(Clock::Mode::Virtual);
    clock.Install();
    clock.SetAutoAdvance(false);
    std::atomic<platform::Ticks> wokeAt{0};
    std::thread sleeper([&] {
        SleepUntil(clock, 30 * kTicksPerMillisecond);
        wokeAt = clock.Now();
        clock.Unregister();
    });
    // Wait until the sleeper is known and blocked, so time cannot be stepped past it.
    while (clock.KnownThreads() < 1 || clock.RunningThreads() > 0)
        std::this_thread::yield();
    clock.Advance(29 * kTicksPerMillisecond);
    EXPECT_EQ(wokeAt.load(), 0u);
    clock.Advance(5 * kTicksPerMillisecond);
    EXPECT_EQ(wokeAt.load(), 30 * kTicksPerMillisecond) << "stepped through the sleeper's deadline";
    EXPECT_EQ(clock.Now(), 34 * kTicksPerMillisecond);
    sleeper.join();
    clock.Unregister();
    clock.Uninstall();
}

TEST(VirtualClock, PreparedThreadCountsAsRunningBeforeItStarts)
{
    Clock clock(Clock::Mode::Virtual);
    clock.Install();
    clock.Self("main");
    platform::ClockThread* record = clock.Prepare("late starter");
    EXPECT_EQ(clock.RunningThreads(), 2u);
    std::atomic<bool> started{false};
    std::thread late([&] {
        clock.Adopt(record);
        started = true;
        SleepUntil(clock, 5 * kTicksPerMillisecond);
        clock.Unregister();
    });
    // Time cannot move past the late thread's deadline before it started and blocked.
    clock.Advance(10 * kTicksPerMillisecond);
    EXPECT_TRUE(started);
    late.join();
    clock.Unregister();
    clock.Uninstall();
}

TEST(VirtualClock, DeadlockIsReportedWhenEveryThreadBlocksWithoutDeadline)
{
    Clock clock(Clock::Mode::Virtual);
    clock.Install();
    std::string report;
    clock.SetStallHandler([&](const std::string& what) {
        report = what;
        // Release the stuck thread so the test can end.
        if (platform::ClockThread* t = clock.SelfIfKnown())
            clock.Wake(t);
    });
    platform::ClockThread* self = clock.Self("stuck");
    {
        std::unique_lock lock(clock.Lock());
        clock.Block(lock, self, platform::kNoDeadline);
    }
    EXPECT_NE(report.find("deadlock"), std::string::npos) << report;
    EXPECT_NE(report.find("stuck: blocked"), std::string::npos) << report;
    clock.Unregister();
    clock.Uninstall();
}

TEST(VirtualClock, WatchdogStopsARunThatNeverBecomesIdle)
{
    Clock clock(Clock::Mode::Virtual);
    clock.Install();
    clock.SetWatchdogSeconds(1);
    std::atomic<bool> reported{false};
    clock.SetStallHandler([&](const std::string& what) {
        if (what.find("watchdog") != std::string::npos)
            reported = true;
    });
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        clock.Self("busy");
        while (!stop)
            std::this_thread::yield(); // runs forever: time can never move
        clock.Unregister();
    });
    // The busy thread must be known before the waiter blocks, else time simply moves.
    while (clock.KnownThreads() < 1)
        std::this_thread::yield();
    std::thread waiter([&] {
        SleepUntil(clock, 10 * kTicksPerMillisecond);
        clock.Unregister();
    });
    // The watchdog's second is real time; a loaded host may take a while to get there, so
    // the wait is far longer than the watchdog and ends as soon as it reports.
    for (int i = 0; i < 1200 && !reported; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(reported);
    stop = true;
    busy.join();
    waiter.join();
    clock.Uninstall();
}

TEST(RealClock, FollowsTheHostsTime)
{
    Clock clock(Clock::Mode::Real);
    platform::Ticks before = clock.Now();
    clock.Advance(20 * kTicksPerMillisecond);
    EXPECT_GE(clock.Now() - before, 20 * kTicksPerMillisecond);
}

} // namespace
