// CPU time spent by the system's own code, for the benchmarks: the system threads it starts
// (PsCreateSystemThread) and its completion, DPC and work-item routines when the machine's
// threads call them. Thread accounting is always on (it costs a clock read when a system
// thread starts and ends). Callback timing is off unless a benchmark turns it on; off, each
// hook costs one relaxed atomic load.
//
// Times are nanoseconds of the host's per-thread CPU clocks, summed over every machine of
// the process: a caller takes the difference of two readings.
#pragma once

#include <wdm.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::km::cpu
{

// CPU time of every system thread the system started, those that ended included (with
// their time at exit). Any thread, any time.
uint64_t SystemThreadNanoseconds();
// CPU time of one running system thread the system started; false for any other thread or
// one that has ended.
bool ThreadNanoseconds(PKTHREAD thread, uint64_t* nanoseconds);

struct ThreadTime
{
    std::string name;
    uint64_t nanoseconds;
};
// Each running system thread the system started, with the CPU time it has used.
std::vector<ThreadTime> SystemThreadTimes();

// Called by the thread code on the system thread itself, at its start and at its end.
void SystemThreadBegins(PKTHREAD thread);
void SystemThreadEnds(PKTHREAD thread);

// Turns callback timing on or off for the whole process.
void SetCallbackTiming(bool on);
// CPU time inside timed callbacks, and their number, since the process started.
uint64_t CallbackNanoseconds();
uint64_t CallbackCount();
struct RoutineTime
{
    const void* routine;
    uint64_t nanoseconds;
    uint64_t calls;
};
// Each routine timed since the process started (the first 64 routines seen; later ones count
// in the totals only).
std::vector<RoutineTime> CallbackRoutineTimes();
// Marks a routine of the platform or of the simulated machine: its calls are not timed (the
// system's routines it calls in turn are). At most 32 routines; more are ignored.
void ExcludeRoutine(const void* routine);

// CPU time that the system's threads and timed callbacks spent inside the simulated machine's
// own code (ForeignScope): left out of CallbackNanoseconds, counted here, and on the system's
// threads counted in SystemThreadNanoseconds too (a caller subtracts it).
uint64_t ForeignNanosecondsOnSystemThreads();
uint64_t ForeignNanosecondsInCallbacks();

extern std::atomic<bool> g_callbackTiming;

// Times one call of a completion, DPC or work-item routine on the calling thread: the
// outermost timed call only (a completion inside a timed DPC is not counted twice), and
// nothing on a system thread of the system's, whose whole time is counted already.
class CallbackScope
{
public:
    explicit CallbackScope(const void* routine) noexcept
    {
        if (g_callbackTiming.load(std::memory_order_relaxed))
            Begin(routine);
    }
    ~CallbackScope()
    {
        if (m_active)
            End();
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    void Begin(const void* routine) noexcept;
    void End() noexcept;

    bool m_active = false;
    const void* m_routine = nullptr;
    uint64_t m_start = 0; // the thread's CPU clock at Begin, ns
};

// Wraps code of the simulated machine that the system calls into (the bus driver's dispatch
// routine): its time is not the system's. Outermost scope only; nothing unless callback
// timing is on and the caller is a system thread of the system's or inside a timed callback.
class ForeignScope
{
public:
    ForeignScope() noexcept
    {
        if (g_callbackTiming.load(std::memory_order_relaxed))
            Begin();
    }
    ~ForeignScope()
    {
        if (m_active)
            End();
    }
    ForeignScope(const ForeignScope&) = delete;
    ForeignScope& operator=(const ForeignScope&) = delete;

private:
    void Begin() noexcept;
    void End() noexcept;

    bool m_active = false;
    uint64_t m_start = 0;
};

} // namespace platform::km::cpu
