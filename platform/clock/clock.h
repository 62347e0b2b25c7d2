// The one clock of a simulated machine, and the bookkeeping that lets virtual time move.
//
// Every wait, sleep, timer, time-out and time read of the platform goes through it. In
// real mode time is the host's monotonic time. In virtual mode (the default in tests) time
// moves only when a thread drives it (Advance) or, with auto-advance on, when every thread
// the clock knows of is blocked: it then jumps to the earliest deadline, and the threads
// whose deadlines it reaches are marked running in the same step.
//
// Honesty rule: whoever releases a blocked thread marks it running (Wake) under the
// clock's lock before it returns, so the running count never touches zero between a
// wake-up and the woken thread's first step. When every thread is blocked and no deadline
// is left, the clock reports a deadlock at once; a real-time watchdog stops a run whose
// threads never reach quiescence while time is wanted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform
{

// Time in 100 ns units since the machine booted (the interrupt time).
using Ticks = uint64_t;
constexpr Ticks kNoDeadline = UINT64_MAX;
constexpr Ticks kTicksPerMicrosecond = 10;
constexpr Ticks kTicksPerMillisecond = 10'000;
constexpr Ticks kTicksPerSecond = 10'000'000;

class Clock;

// One thread the clock knows of. Owned by the clock; fields are guarded by its lock.
struct ClockThread
{
    std::string name;
    enum class State
    {
        Running,
        Blocked
    } state = State::Running;
    Ticks deadline = kNoDeadline; // while blocked
    bool driving = false;         // blocked in Advance: wants time to move
    bool woken = false;           // set by Wake or by the deadline
    bool expired = false;         // the deadline, not Wake, ended the last block
    std::condition_variable wake;
    std::function<std::string()> describeWait; // for deadlock reports
    void* user = nullptr;                      // the kernel's per-thread state
};

class Clock
{
public:
    enum class Mode
    {
        Real,
        Virtual
    };

    explicit Clock(Mode mode);
    ~Clock();
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    // The installed clock (the running machine's); nullptr when none.
    static Clock* Current();
    static Clock& Get(); // fatal when none
    void Install();
    void Uninstall();

    Mode GetMode() const { return m_mode; }
    uint64_t Generation() const { return m_generation; }
    // Lock-free: callable from any thread, under any lock.
    Ticks Now();

    // Virtual mode: with auto-advance, time jumps whenever every known thread is blocked.
    void SetAutoAdvance(bool on);
    bool AutoAdvance() const;
    // Real seconds without quiescence, while time is wanted, before the watchdog stops the
    // run. 0 turns the watchdog off.
    void SetWatchdogSeconds(unsigned seconds);
    // Called instead of the default (print and abort) when a deadlock or a watchdog expiry
    // is found. Runs under the clock's lock.
    void SetStallHandler(std::function<void(const std::string&)> handler);

    // Moves time forward by `ticks` from the calling thread: in virtual mode it steps
    // through every deadline on the way, letting the woken threads run at each instant,
    // and returns with time exactly `ticks` later once every other thread is blocked again
    // (Advance(0) just waits for that); in real mode it sleeps.
    void Advance(Ticks ticks);

    // --- Thread participation ---------------------------------------------------------
    // The calling thread's record, registering it (as running) when it is unknown. Known
    // threads stay known until Unregister or the end of the thread.
    ClockThread* Self(const char* name = nullptr);
    static ClockThread* SelfIfKnown();
    // Registers a thread that is about to be started by the calling thread: it counts as
    // running from now on, so the count never drops to zero before it starts. The new
    // thread adopts the record with Adopt.
    ClockThread* Prepare(const std::string& name);
    void Adopt(ClockThread* record);
    // The calling thread leaves (it ends, or stops taking part).
    void Unregister();

    // --- Blocking protocol (under Lock) -------------------------------------------------
    std::mutex& Lock() { return m_lock; }
    // Blocks the calling thread until Wake or its deadline. Returns true when woken, false
    // when the deadline passed.
    bool Block(std::unique_lock<std::mutex>& lock, ClockThread* self, Ticks deadline, bool driving = false);
    // Marks a blocked thread running and wakes it. Idempotent.
    void Wake(ClockThread* thread);
    // A blocked thread's deadline changed (a timer it waits on was re-armed).
    void UpdateDeadline(ClockThread* thread, Ticks deadline);
    // Ticks under the lock.
    Ticks NowLocked();
    // Hook run under the lock after time moved, so the kernel can expire its timers.
    void SetTimeMovedHook(std::function<void(Ticks now)> hook) { m_timeMoved = std::move(hook); }

    // Counts, for tests and reports.
    unsigned RunningThreads();
    unsigned KnownThreads();

private:
    void OnRunningDropped();     // under lock
    void MoveTimeTo(Ticks when); // under lock, virtual mode
    void ReportStall(const std::string& what);
    std::string DescribeThreads(); // under lock
    void Watchdog();

    const Mode m_mode;
    const uint64_t m_generation;
    std::mutex m_lock;
    std::vector<ClockThread*> m_threads; // every known thread
    unsigned m_running = 0;
    unsigned m_drivers = 0;
    bool m_autoAdvance = true;
    std::atomic<Ticks> m_virtualNow{0}; // written under m_lock, read without it
    uint64_t m_realStartNs = 0;
    std::function<void(Ticks)> m_timeMoved;
    std::function<void(const std::string&)> m_stallHandler;
    unsigned m_watchdogSeconds = 60;
    uint64_t m_lastProgressNs = 0; // real time of the last time move or quiescence
    uint64_t m_progress = 0;       // counts quiescences and time moves, for the watchdog
    bool m_stopWatchdog = false;
    std::condition_variable m_watchdogWake;
    std::thread m_watchdog;
};

} // namespace platform
