/*
 * Counts the running threads and, when that count reaches zero, either moves virtual time to the
 * earliest deadline or reports a deadlock. A thread gets its record through Self, or through
 * Prepare in its parent and then Adopt in itself; Block takes it out of the count and Wake puts it
 * back, both under m_lock. In virtual mode the last thread to block does the work for all:
 * OnRunningDropped picks the instant and MoveTimeTo wakes whoever is due. In real mode each
 * blocked thread times its own wait. A watchdog thread covers runs where the count never reaches
 * zero.
 */
#include "platform/clock/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace platform
{

namespace
{

std::atomic<Clock*> g_current{nullptr};

// The calling thread's record and the clock it belongs to.
thread_local ClockThread* t_self = nullptr;
thread_local Clock* t_selfClock = nullptr;
// Clocks come and go at the same addresses; a generation tells a live one from its
// predecessor, whose records are gone.
thread_local uint64_t t_selfGeneration = 0;
std::atomic<uint64_t> g_generations{0};

// Adopted threads (a test's own thread, a host's thread) leave the clock when they end.
struct AdoptedThreadGuard
{
    bool armed = false;
    // Runs at thread end, when the clock may be gone or another may sit at its address, hence the
    // comparison of both pointer and generation. Only Self arms the guard.
    ~AdoptedThreadGuard()
    {
        Clock* clock = Clock::Current();
        if (armed && t_self != nullptr && clock != nullptr && clock == t_selfClock &&
            clock->Generation() == t_selfGeneration)
            clock->Unregister();
    }
};
thread_local AdoptedThreadGuard t_guard;

// Steady time, so changes to the host's wall clock do not matter; Block rebuilds a time_point of
// the same clock from these nanoseconds.
uint64_t RealNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

// Generations start at 1, so a thread whose t_selfGeneration is 0 matches no clock.
Clock::Clock(Mode mode) : m_mode(mode), m_generation(++g_generations), m_realStartNs(RealNs())
{
    m_lastProgressNs = m_realStartNs;
    m_watchdog = std::thread([this] { Watchdog(); });
}

Clock::~Clock()
{
    {
        // Set under the lock, so the notify cannot fall between the watchdog's test of the flag
        // and its wait, which would delay the join by up to a second.
        std::lock_guard lock(m_lock);
        m_stopWatchdog = true;
    }
    m_watchdogWake.notify_all();
    m_watchdog.join();
    Uninstall();
    for (ClockThread* t : m_threads)
        delete t;
    // Only the calling thread's variables can be cleared here. Other threads keep stale pointers,
    // which the generation test in Self and Unregister rejects.
    if (t_selfGeneration == m_generation)
    {
        t_self = nullptr;
        t_selfClock = nullptr;
        t_selfGeneration = 0;
    }
}

Clock* Clock::Current()
{
    return g_current.load(std::memory_order_acquire);
}

Clock& Clock::Get()
{
    Clock* clock = Current();
    if (clock == nullptr)
    {
        std::fprintf(stderr, "*** STOP: no simulated machine is running (the platform's clock is not installed)\n");
        std::abort();
    }
    return *clock;
}

void Clock::Install()
{
    g_current.store(this, std::memory_order_release);
}

void Clock::Uninstall()
{
    Clock* expected = this;
    // Clears the pointer only if this clock is still the installed one; a clock installed later
    // stays.
    g_current.compare_exchange_strong(expected, nullptr);
}

Ticks Clock::Now()
{
    if (m_mode == Mode::Real)
        return (RealNs() - m_realStartNs) / 100;
    return m_virtualNow.load(std::memory_order_acquire);
}

Ticks Clock::NowLocked()
{
    if (m_mode == Mode::Real)
        return (RealNs() - m_realStartNs) / 100;
    return m_virtualNow;
}

void Clock::SetAutoAdvance(bool on)
{
    std::lock_guard lock(m_lock);
    m_autoAdvance = on;
    // All threads may already be blocked, and then no later drop of the count would start time
    // moving.
    if (on)
        OnRunningDropped();
}

bool Clock::AutoAdvance() const
{
    return m_autoAdvance;
}

void Clock::SetWatchdogSeconds(unsigned seconds)
{
    std::lock_guard lock(m_lock);
    m_watchdogSeconds = seconds;
}

void Clock::SetStallHandler(std::function<void(const std::string&)> handler)
{
    std::lock_guard lock(m_lock);
    m_stallHandler = std::move(handler);
}

ClockThread* Clock::SelfIfKnown()
{
    Clock* clock = Current();
    return clock != nullptr && t_selfGeneration == clock->m_generation ? t_self : nullptr;
}

ClockThread* Clock::Self(const char* name)
{
    if (t_self != nullptr && t_selfGeneration == m_generation)
        return t_self;
    auto* record = new ClockThread;
    {
        std::lock_guard lock(m_lock);
        // The number is the count of known threads plus one, so a name can recur after a thread
        // has left.
        record->name = name != nullptr ? name : "thread-" + std::to_string(m_threads.size() + 1);
        m_threads.push_back(record);
        ++m_running;
    }
    t_self = record;
    t_selfClock = this;
    t_selfGeneration = m_generation;
    t_guard.armed = true;
    return record;
}

ClockThread* Clock::Prepare(const std::string& name)
{
    auto* record = new ClockThread;
    record->name = name;
    std::lock_guard lock(m_lock);
    m_threads.push_back(record);
    ++m_running;
    return record;
}

// Does not touch the count, since Prepare already added this thread. The guard is not armed
// either: a thread that ends without Unregister stays counted as running and holds virtual time
// still.
void Clock::Adopt(ClockThread* record)
{
    t_self = record;
    t_selfClock = this;
    t_selfGeneration = m_generation;
}

void Clock::Unregister()
{
    ClockThread* self = t_self;
    if (self == nullptr || t_selfGeneration != m_generation)
        return;
    t_self = nullptr;
    t_selfClock = nullptr;
    t_selfGeneration = 0;
    std::lock_guard lock(m_lock);
    m_threads.erase(std::remove(m_threads.begin(), m_threads.end(), self), m_threads.end());
    bool wasRunning = self->state == ClockThread::State::Running;
    delete self;
    if (wasRunning)
    {
        --m_running;
        OnRunningDropped();
    }
}

bool Clock::Block(std::unique_lock<std::mutex>& lock, ClockThread* self, Ticks deadline, bool driving)
{
    // A deadline already reached ends the wait at once; a driving wait for "now" instead
    // settles: it returns once every other thread is blocked.
    if (!driving && deadline != kNoDeadline && deadline <= NowLocked())
        return false;

    // Everything is reset before OnRunningDropped, because that call may wake this very thread. A
    // lone thread at time 0 with deadline 50 drops the count to 0, time moves to 50, Wake raises
    // the count to 1, and the loop below is skipped: the result is false.
    self->state = ClockThread::State::Blocked;
    self->deadline = deadline;
    self->woken = false;
    self->expired = false;
    self->driving = driving;
    if (driving)
        ++m_drivers;
    --m_running;
    OnRunningDropped();

    while (!self->woken)
    {
        if (m_mode == Mode::Real && self->deadline != kNoDeadline)
        {
            auto due =
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_realStartNs + self->deadline * 100));
            // The deadline is tested again because UpdateDeadline may have moved it later during
            // the wait; the loop then waits for the new one.
            if (self->wake.wait_until(lock, due) == std::cv_status::timeout && !self->woken &&
                NowLocked() >= self->deadline)
            {
                // The hook may Wake this thread through a timer due now; the wait then counts as
                // satisfied, not timed out.
                if (m_timeMoved)
                    m_timeMoved(NowLocked());
                if (!self->woken)
                {
                    self->expired = true;
                    Wake(self);
                }
            }
        }
        else
        {
            self->wake.wait(lock);
        }
    }
    if (driving)
        --m_drivers;
    self->driving = false;
    self->deadline = kNoDeadline;
    return !self->expired;
}

void Clock::Wake(ClockThread* thread)
{
    // Without this test a second Wake would count the thread twice, and the count could no longer
    // reach zero.
    if (thread->state != ClockThread::State::Blocked)
        return;
    thread->state = ClockThread::State::Running;
    thread->woken = true;
    ++m_running;
    thread->wake.notify_one();
}

void Clock::UpdateDeadline(ClockThread* thread, Ticks deadline)
{
    if (thread->state != ClockThread::State::Blocked)
        return;
    thread->deadline = deadline;
    thread->wake.notify_one();
}

void Clock::OnRunningDropped()
{
    if (m_running > 0)
        return;
    bool anyBlocked = false;
    Ticks earliest = kNoDeadline;
    for (ClockThread* t : m_threads)
    {
        if (t->state != ClockThread::State::Blocked)
            continue;
        anyBlocked = true;
        // kNoDeadline is the largest value, so it survives only if no blocked thread has a
        // deadline.
        earliest = std::min(earliest, t->deadline);
    }
    if (!anyBlocked)
        return;
    m_lastProgressNs = RealNs();
    ++m_progress;

    if (m_mode == Mode::Real)
    {
        if (earliest == kNoDeadline)
            ReportStall("deadlock: every thread is blocked and none has a time-out");
        return;
    }
    if (earliest == kNoDeadline)
    {
        ReportStall("deadlock: every thread is blocked and none has a time-out");
        return;
    }
    // Without auto-advance only a driving thread moves time; a thread the clock does not
    // know of may still do so, so standing still is not a deadlock.
    if (!m_autoAdvance && m_drivers == 0)
        return;
    MoveTimeTo(earliest);
}

void Clock::MoveTimeTo(Ticks when)
{
    // Time never goes back. A deadline equal to now, as in a settling wait, leaves it unchanged
    // but still wakes its thread below.
    if (when > m_virtualNow)
        m_virtualNow.store(when, std::memory_order_release);
    m_lastProgressNs = RealNs();
    ++m_progress;
    // The kernel first signals what expired (timers), so a wait satisfied by a timer wins
    // over a time-out that falls on the same instant.
    if (m_timeMoved)
        m_timeMoved(m_virtualNow);
    for (ClockThread* t : m_threads)
    {
        if (t->state == ClockThread::State::Blocked && t->deadline <= m_virtualNow)
        {
            t->expired = true;
            Wake(t);
        }
    }
}

void Clock::Advance(Ticks ticks)
{
    if (m_mode == Mode::Real)
    {
        std::this_thread::sleep_for(std::chrono::nanoseconds(ticks * 100));
        return;
    }
    ClockThread* self = Self();
    std::unique_lock lock(m_lock);
    // From 0, Advance(100) with another thread due at 30 first moves time to 30; that thread runs
    // and blocks again, and only then does time reach 100.
    Ticks target = m_virtualNow + ticks;
    while (m_virtualNow < target)
        Block(lock, self, target, true);
    // Settle: let the threads woken at the target instant run until all are blocked again.
    Block(lock, self, m_virtualNow, true);
}

unsigned Clock::RunningThreads()
{
    std::lock_guard lock(m_lock);
    return m_running;
}

unsigned Clock::KnownThreads()
{
    std::lock_guard lock(m_lock);
    return static_cast<unsigned>(m_threads.size());
}

// The caller holds the lock, so a describeWait callback must not take it again. Times are cut to
// whole microseconds: 25 ticks print as 2.
std::string Clock::DescribeThreads()
{
    std::string text;
    for (ClockThread* t : m_threads)
    {
        text += "  " + t->name + ": ";
        if (t->state == ClockThread::State::Running)
            text += "running";
        else
        {
            text += t->driving ? "advancing time" : "blocked";
            if (t->deadline != kNoDeadline)
                text += " until " + std::to_string(t->deadline / kTicksPerMicrosecond) + " us";
            if (t->describeWait)
                text += " on " + t->describeWait();
        }
        text += "\n";
    }
    return text;
}

void Clock::ReportStall(const std::string& what)
{
    std::string message = what + " (virtual time " + std::to_string(m_virtualNow.load() / kTicksPerMicrosecond) +
                          " us)\nthreads:\n" + DescribeThreads();
    // A handler that returns lets the run continue, with the blocked threads still blocked unless
    // it woke them.
    if (m_stallHandler)
    {
        m_stallHandler(message);
        return;
    }
    std::fprintf(stderr, "*** STOP: %s", message.c_str());
    std::fflush(stderr);
    std::abort();
}

void Clock::Watchdog()
{
    std::unique_lock lock(m_lock);
    uint64_t seenProgress = m_progress;
    unsigned stuckSeconds = 0;
    while (!m_stopWatchdog)
    {
        m_watchdogWake.wait_for(lock, std::chrono::seconds(1));
        if (m_stopWatchdog)
            break;
        bool wantsTime = false;
        for (ClockThread* t : m_threads)
            if (t->state == ClockThread::State::Blocked && t->deadline != kNoDeadline)
                wantsTime = true;
        // Any progress since the last look restarts the count, so only consecutive looks without
        // progress add up to the limit.
        if (m_mode != Mode::Virtual || m_watchdogSeconds == 0 || m_running == 0 || !wantsTime ||
            m_progress != seenProgress)
        {
            seenProgress = m_progress;
            stuckSeconds = 0;
            continue;
        }
        if (++stuckSeconds >= m_watchdogSeconds)
        {
            ReportStall("watchdog: threads never became idle for " + std::to_string(m_watchdogSeconds) +
                        " s of real time while time was wanted");
            stuckSeconds = 0;
        }
    }
}

} // namespace platform
