/*
 * Adds up the per-thread CPU time of two kinds of work: threads that announce themselves with
 * SystemThreadBegins and SystemThreadEnds, and callbacks wrapped in a CallbackScope. Live threads
 * keep their clock in a list that readers sample, and a thread that ends folds its final time into
 * one sum. A CallbackScope measures the calling thread's clock from Begin to End, takes off what
 * ForeignScope recorded in between, and adds the rest to process-wide atomics and a per-routine
 * table. Thread-local flags decide which scopes count, so scopes must close in reverse order on
 * the thread that opened them.
 */
#include "platform/km/cpu_accounting.h"

#include "platform/km/kthread.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform::km::cpu
{

std::atomic<bool> g_callbackTiming{false};

namespace
{

uint64_t Nanoseconds(clockid_t clock)
{
    timespec now{};
    if (clock_gettime(clock, &now) != 0)
        return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

struct LiveThread
{
    PKTHREAD thread;
    clockid_t clock;
};

// Guards g_live and g_endedNs. A thread leaves g_live under it before it ends, so a clock
// read under it is of a thread that still exists.
std::mutex g_threadsLock;
std::vector<LiveThread> g_live;
uint64_t g_endedNs = 0;

std::atomic<uint64_t> g_callbackNs{0};
std::atomic<uint64_t> g_callbackCount{0};

constexpr unsigned kMaxExcluded = 32;
std::atomic<const void*> g_excluded[kMaxExcluded] = {};
std::atomic<unsigned> g_excludedCount{0};
std::mutex g_excludeLock; // serialises ExcludeRoutine

bool IsExcluded(const void* routine)
{
    // The acquire pairs with the release in ExcludeRoutine: with a count of 3, slots 0 to 2 are
    // sure to be filled, so the slots themselves can be read relaxed.
    const unsigned count = g_excludedCount.load(std::memory_order_acquire);
    for (unsigned i = 0; i < count; ++i)
    {
        if (g_excluded[i].load(std::memory_order_relaxed) == routine)
            return true;
    }
    return false;
}

// Per-routine totals: a slot is claimed once (compare-exchange from null) and kept.
constexpr unsigned kMaxRoutines = 64;
std::atomic<const void*> g_routines[kMaxRoutines] = {};
std::atomic<uint64_t> g_routineNs[kMaxRoutines] = {};
std::atomic<uint64_t> g_routineCalls[kMaxRoutines] = {};

// Finds or claims the routine's slot without a lock; once all 64 slots belong to other routines
// the loop runs out and nothing is added.
void AddToRoutine(const void* routine, uint64_t nanoseconds)
{
    for (unsigned i = 0; i < kMaxRoutines; ++i)
    {
        const void* held = g_routines[i].load(std::memory_order_acquire);
        if (held == nullptr)
        {
            const void* expected = nullptr;
            // A failed exchange leaves the winner in expected. If another thread just claimed the
            // slot for this same routine the slot is shared; otherwise the search moves on.
            if (!g_routines[i].compare_exchange_strong(expected, routine, std::memory_order_acq_rel) &&
                expected != routine)
                continue;
            held = routine;
        }
        if (held == routine)
        {
            g_routineNs[i].fetch_add(nanoseconds, std::memory_order_relaxed);
            g_routineCalls[i].fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

thread_local bool t_systemThread = false; // a system thread of the system's
thread_local unsigned t_depth = 0;        // timed callbacks open on this thread
thread_local bool t_inForeign = false;    // a ForeignScope is open on this thread
thread_local uint64_t t_foreignNs = 0;    // foreign time inside the open timed callback

std::atomic<uint64_t> g_foreignThreadNs{0};
std::atomic<uint64_t> g_foreignCallbackNs{0};

} // namespace

uint64_t SystemThreadNanoseconds()
{
    // The ended sum and the list are read under one lock, so a thread that is just ending is
    // counted either as live or as ended, not as both or neither.
    std::lock_guard lock(g_threadsLock);
    uint64_t total = g_endedNs;
    for (const LiveThread& live : g_live)
        total += Nanoseconds(live.clock);
    return total;
}

bool ThreadNanoseconds(PKTHREAD thread, uint64_t* nanoseconds)
{
    std::lock_guard lock(g_threadsLock);
    for (const LiveThread& live : g_live)
    {
        if (live.thread == thread)
        {
            *nanoseconds = Nanoseconds(live.clock);
            return true;
        }
    }
    return false;
}

std::vector<ThreadTime> SystemThreadTimes()
{
    std::lock_guard lock(g_threadsLock);
    std::vector<ThreadTime> times;
    for (const LiveThread& live : g_live)
        times.push_back({live.thread->Name, Nanoseconds(live.clock)});
    return times;
}

std::vector<RoutineTime> CallbackRoutineTimes()
{
    std::vector<RoutineTime> times;
    for (unsigned i = 0; i < kMaxRoutines; ++i)
    {
        const void* routine = g_routines[i].load(std::memory_order_acquire);
        // Slots are claimed from the front and kept, so the first empty one ends the table.
        if (routine == nullptr)
            break;
        times.push_back({routine, g_routineNs[i].load(std::memory_order_relaxed),
                         g_routineCalls[i].load(std::memory_order_relaxed)});
    }
    return times;
}

void SystemThreadBegins(PKTHREAD thread)
{
    clockid_t clock{};
    // The clock id obtained here names this thread from anywhere, unlike CLOCK_THREAD_CPUTIME_ID,
    // which means whichever thread asks. Without it the thread stays unregistered, and
    // SystemThreadEnds then does nothing.
    if (pthread_getcpuclockid(pthread_self(), &clock) != 0)
        return;
    t_systemThread = true;
    std::lock_guard lock(g_threadsLock);
    g_live.push_back({thread, clock});
}

void SystemThreadEnds(PKTHREAD thread)
{
    if (!t_systemThread)
        return;
    t_systemThread = false;
    const uint64_t spent = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    std::lock_guard lock(g_threadsLock);
    auto it = std::find_if(g_live.begin(), g_live.end(), [thread](const LiveThread& l) { return l.thread == thread; });
    if (it != g_live.end())
        g_live.erase(it);
    g_endedNs += spent;
}

void SetCallbackTiming(bool on)
{
    g_callbackTiming.store(on, std::memory_order_relaxed);
}

uint64_t CallbackNanoseconds()
{
    return g_callbackNs.load(std::memory_order_relaxed);
}

uint64_t CallbackCount()
{
    return g_callbackCount.load(std::memory_order_relaxed);
}

void ExcludeRoutine(const void* routine)
{
    std::lock_guard lock(g_excludeLock);
    if (IsExcluded(routine))
        return;
    const unsigned count = g_excludedCount.load(std::memory_order_relaxed);
    if (count == kMaxExcluded)
        return;
    g_excluded[count].store(routine, std::memory_order_relaxed);
    g_excludedCount.store(count + 1, std::memory_order_release);
}

void CallbackScope::Begin(const void* routine) noexcept
{
    // An excluded routine leaves t_depth alone, so a routine it calls can still be timed as the
    // outermost one.
    if (t_systemThread || t_depth > 0 || IsExcluded(routine))
        return;
    ++t_depth;
    t_foreignNs = 0;
    m_active = true;
    m_routine = routine;
    m_start = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
}

void CallbackScope::End() noexcept
{
    const uint64_t end = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    const uint64_t spent = end - m_start;
    // Nested foreign time is taken off: 900 ns spent with 300 ns foreign leaves 600. The
    // comparison keeps the unsigned difference from wrapping.
    const uint64_t own = spent > t_foreignNs ? spent - t_foreignNs : 0;
    g_callbackNs.fetch_add(own, std::memory_order_relaxed);
    g_callbackCount.fetch_add(1, std::memory_order_relaxed);
    AddToRoutine(m_routine, own);
    t_foreignNs = 0;
    --t_depth;
}

uint64_t ForeignNanosecondsOnSystemThreads()
{
    return g_foreignThreadNs.load(std::memory_order_relaxed);
}

uint64_t ForeignNanosecondsInCallbacks()
{
    return g_foreignCallbackNs.load(std::memory_order_relaxed);
}

void ForeignScope::Begin() noexcept
{
    if (t_inForeign || (!t_systemThread && t_depth == 0))
        return;
    t_inForeign = true;
    m_active = true;
    m_start = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
}

void ForeignScope::End() noexcept
{
    const uint64_t spent = Nanoseconds(CLOCK_THREAD_CPUTIME_ID) - m_start;
    t_inForeign = false;
    if (t_systemThread)
    {
        g_foreignThreadNs.fetch_add(spent, std::memory_order_relaxed);
    }
    else
    {
        // Kept for the enclosing CallbackScope::End, which subtracts it; the global total below is
        // for reporting.
        t_foreignNs += spent;
        g_foreignCallbackNs.fetch_add(spent, std::memory_order_relaxed);
    }
}

} // namespace platform::km::cpu
