// The trace sink: what an event records, how it reads back, what happens when the ring
// overruns or many threads write at once, and that tracing changes nothing it traces.
#include "traced.h"

#include "sim/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

// The TRACE_ macros in this file emit to zolvatracetest, the provider TestEvents filters by.
// Events of the second provider share the ring but do not show up in TestEvents, so tests that use
// it look at its Id or at the provider list instead.
TRACE_DEFINE_PROVIDER(zolvatracetest);
TRACE_DEFINE_PROVIDER(zolvatracesecond);

namespace
{

using platform::trace::Event;
using platform::trace::EventKind;
using platform::trace::kSinkCapacity;

// The sink is shared by the whole process. Clearing it before each test is what lets the tests
// expect exact event counts and a drop count of zero.
class TraceSink : public testing::Test
{
protected:
    void SetUp() override { platform::trace::Clear(); }
};

// Emits entry, failure and exit, returning the lines they were emitted at.
struct Lines
{
    uint32_t entry, failure, exit;
};
Lines OpenPipe()
{
    Lines lines{};
    TRACE_ENTRY();
    // __LINE__ - 1 is right only while this statement stands directly below its macro. A line
    // inserted between the two would make the line checks fail; the same holds for the two pairs
    // that follow.
    lines.entry = __LINE__ - 1;
    TRACE_FAILURE(STATUS_INSUFFICIENT_RESOURCES);
    lines.failure = __LINE__ - 1;
    TRACE_EXIT(STATUS_INSUFFICIENT_RESOURCES);
    lines.exit = __LINE__ - 1;
    return lines;
}

TEST_F(TraceSink, RecordsEachEventsFields)
{
    const Lines lines = OpenPipe();
    std::vector<Event> events = TestEvents();
    ASSERT_EQ(events.size(), 3u);
    const EventKind kinds[] = {EventKind::Entry, EventKind::Failure, EventKind::Exit};
    const uint32_t at[] = {lines.entry, lines.failure, lines.exit};
    // An entry event has no status of its own and is recorded with 0. The failure and the exit
    // both carry the status handed to their macros.
    const int32_t statuses[] = {0, STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES};
    for (size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_STREQ(events[i].provider->Name, "zolvatracetest");
        EXPECT_STREQ(events[i].group, "sink_test.cpp");
        EXPECT_STREQ(events[i].function, "OpenPipe");
        EXPECT_EQ(events[i].kind, kinds[i]);
        EXPECT_EQ(events[i].status, statuses[i]);
        EXPECT_EQ(events[i].line, at[i]);
        EXPECT_EQ(events[i].time, 0u) << "no machine runs";
        EXPECT_EQ(events[i].thread, events[0].thread);
        EXPECT_GT(events[i].thread, 0u);
        if (i > 0)
        {
            // Sequence numbers are consecutive here because this is the only thread emitting while
            // the test runs.
            EXPECT_EQ(events[i].sequence, events[i - 1].sequence + 1);
        }
    }
    EXPECT_EQ(platform::trace::Dropped(), 0u);
}

TEST_F(TraceSink, FormatsEventsAsLines)
{
    const Lines lines = OpenPipe();
    std::vector<Event> events = TestEvents();
    ASSERT_EQ(events.size(), 3u);
    // The short form holds provider, group, function and kind. A status follows for failure and
    // exit, written as eight hexadecimal digits, so the negative NTSTATUS appears as 0xC000009A;
    // an entry ends after its kind.
    EXPECT_EQ(platform::trace::Format(events[0]), "zolvatracetest sink_test.cpp OpenPipe entry");
    EXPECT_EQ(platform::trace::Format(events[1]), "zolvatracetest sink_test.cpp OpenPipe failure 0xC000009A");
    EXPECT_EQ(platform::trace::Format(events[2]), "zolvatracetest sink_test.cpp OpenPipe exit 0xC000009A");
    // The detailed form puts the time in seconds and the thread number in front and adds the line
    // to the group. Thread number and line are taken from the run itself, since neither is fixed.
    EXPECT_EQ(platform::trace::FormatDetailed(events[2]),
              "0.0000000 t" + std::to_string(events[2].thread) +
                  " zolvatracetest sink_test.cpp:" + std::to_string(lines.exit) + " OpenPipe exit 0xC000009A");
    Event success = events[2];
    success.status = STATUS_SUCCESS;
    // 12,345,678 ticks of 100 ns are 1.2345678 seconds, printed with seven decimals so that no
    // tick is lost. The ten characters compared below include the space after the number.
    success.time = 12'345'678; // 100 ns ticks
    EXPECT_EQ(platform::trace::Format(success), "zolvatracetest sink_test.cpp OpenPipe exit 0x00000000");
    EXPECT_EQ(platform::trace::FormatDetailed(success).substr(0, 10), "1.2345678 ");
}

// Fails at the check `stage` names (0 succeeds), leaving through one exit label, and says at
// which lines the failing checks and the exit trace sit.
struct GotoLines
{
    // Zero means that the statement recording this line was not reached, since real line numbers
    // start at 1. The test relies on this to tell a recorded line from a missing one.
    uint32_t firstCheck = 0;
    uint32_t secondCheck = 0;
    uint32_t exit = 0;
};
GotoLines g_gotoLines;

NTSTATUS OpenStream(int stage)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    if (stage == 1)
    {
        status = STATUS_INVALID_PARAMETER;
        // Recorded before the macro because the macro jumps away and nothing after it in this
        // block runs. The offset is 1 here, for the macro on the next line, and 2 at the second
        // check, where the if stands between.
        g_gotoLines.firstCheck = __LINE__ + 1;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = stage == 2 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    g_gotoLines.secondCheck = __LINE__ + 2;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    goto Exit; // success leaves by a plain goto

Exit:
    g_gotoLines.exit = __LINE__ + 1;
    TRACE_EXIT(status);
    return status;
}

TEST_F(TraceSink, AFailureLeavingThroughTheExitLabelCarriesTheLineOfItsCheck)
{
    struct Case
    {
        int stage;
        NTSTATUS status;
        // A pointer to member, because the line is not known when the table is built: it is read
        // from g_gotoLines after OpenStream has filled it in.
        uint32_t GotoLines::*failureLine; // null: no failure is traced
    };
    const Case cases[] = {
        {0, STATUS_SUCCESS, nullptr},
        {1, STATUS_INVALID_PARAMETER, &GotoLines::firstCheck},
        {2, STATUS_INSUFFICIENT_RESOURCES, &GotoLines::secondCheck},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "stage " << c.stage);
        // The fixture clears the sink once per test, but this test counts events per case, so each
        // pass starts from an empty ring. Resetting the recorded lines as well keeps a value from
        // an earlier case from satisfying a later one.
        platform::trace::Clear();
        g_gotoLines = {};
        EXPECT_EQ(OpenStream(c.stage), c.status);
        std::vector<Event> events = TestEvents();
        // A failing case gives entry, failure and exit; the successful one gives only entry and
        // exit.
        ASSERT_EQ(events.size(), c.failureLine != nullptr ? 3u : 2u);
        EXPECT_EQ(events.front().kind, EventKind::Entry);
        const Event& exit = events.back();
        EXPECT_EQ(exit.kind, EventKind::Exit);
        EXPECT_EQ(exit.status, c.status);
        EXPECT_EQ(exit.line, g_gotoLines.exit);
        if (c.failureLine != nullptr)
        {
            const Event& failure = events[1];
            EXPECT_EQ(failure.kind, EventKind::Failure);
            EXPECT_EQ(failure.status, c.status);
            EXPECT_STREQ(failure.function, "OpenStream");
            // Without this check, a line that was never recorded would be compared as 0 below, and
            // the message would point at the wrong cause.
            EXPECT_NE(g_gotoLines.*c.failureLine, 0u);
            EXPECT_EQ(failure.line, g_gotoLines.*c.failureLine) << "the failing check's line, not the label's";
        }
    }
}

TEST_F(TraceSink, AssignsEachProviderOneIdAtFirstUse)
{
    TRACE_ENTRY();
    // Calls Emit directly because the macros would use the test provider. Two events go out so
    // that a second use could expose an Id being handed out again.
    platform::trace::Emit(TraceProvider_zolvatracesecond, "g.cpp", "Second", EventKind::Entry, 0, 1);
    platform::trace::Emit(TraceProvider_zolvatracesecond, "g.cpp", "Second", EventKind::Exit, 0, 2);
    const uint32_t first = TraceProvider_zolvatracetest.Id;
    const uint32_t second = TraceProvider_zolvatracesecond.Id;
    EXPECT_GT(first, 0u);
    EXPECT_GT(second, 0u);
    EXPECT_NE(first, second);
    TRACE_ENTRY();
    EXPECT_EQ(TraceProvider_zolvatracetest.Id, first) << "an Id is assigned once";

    // Ids are positions in the provider list, from 1.
    std::vector<const platform::trace::Provider*> providers = platform::trace::Providers();
    // Ids start at 1, so the entry for an Id is at index Id - 1. The list must hold at least as
    // many entries as the larger Id before it may be indexed that way.
    ASSERT_GE(providers.size(), std::max(first, second));
    EXPECT_EQ(providers[first - 1], &TraceProvider_zolvatracetest);
    EXPECT_EQ(providers[second - 1], &TraceProvider_zolvatracesecond);
    // A set drops duplicates, so equal sizes mean that no provider is listed twice.
    EXPECT_EQ(std::set(providers.begin(), providers.end()).size(), providers.size());
}

TEST_F(TraceSink, ThreadsRacingToAProvidersFirstUseShareOneId)
{
    // Static, because the provider list hands out pointers to the providers themselves: the object
    // has to outlive this test's stack frame.
    static platform::trace::Provider fresh{"zolvatracefresh", 0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // The threads spin until all eight have been started, so that their first calls to
            // Emit come as close together as possible. Without the gate an early thread could
            // finish registering the provider before the next one exists.
            while (!go.load())
            {
            }
            platform::trace::Emit(fresh, "fresh.cpp", "Fresh", EventKind::Entry, 0, 1);
        });
    go = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_GT(fresh.Id, 0u);
    std::vector<const platform::trace::Provider*> providers = platform::trace::Providers();
    EXPECT_EQ(std::count(providers.begin(), providers.end(), &fresh), 1);
    ASSERT_GE(providers.size(), fresh.Id);
    EXPECT_EQ(providers[fresh.Id - 1], &fresh);
    size_t events = 0;
    // Reads Snapshot directly, since TestEvents would filter this provider out. The comparison
    // adds 1 for a match and 0 otherwise.
    for (const Event& e : platform::trace::Snapshot())
        events += e.provider == &fresh;
    EXPECT_EQ(events, 8u) << "no emitter loses its event to the race";
}

TEST_F(TraceSink, ClearForgetsEarlierEventsAndDrops)
{
    // Ten events more than the ring holds, so that there is a drop count for Clear to reset as
    // well as events for it to forget.
    for (size_t i = 0; i < kSinkCapacity + 10; ++i)
        TRACE_ENTRY();
    EXPECT_EQ(platform::trace::Dropped(), 10u);
    platform::trace::Clear();
    EXPECT_TRUE(TestEvents().empty());
    EXPECT_EQ(platform::trace::Dropped(), 0u);
    TRACE_EXIT(1);
    TRACE_EXIT(2);
    std::vector<Event> events = TestEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].status, 1);
    EXPECT_EQ(events[1].status, 2);
}

TEST_F(TraceSink, AnOverrunKeepsTheNewestEventsAndCountsTheRest)
{
    // Each event's status is its index. With 1000 events too many, those with status 0 to 999 are
    // overwritten, the oldest one left has status 1000 and the newest total - 1.
    const uint32_t overrun = 1000;
    const uint32_t total = static_cast<uint32_t>(kSinkCapacity) + overrun;
    for (uint32_t i = 0; i < total; ++i)
        TRACE_EXIT(static_cast<int32_t>(i));
    std::vector<Event> events = TestEvents();
    ASSERT_EQ(events.size(), kSinkCapacity);
    EXPECT_EQ(platform::trace::Dropped(), overrun);
    EXPECT_EQ(events.front().status, static_cast<int32_t>(overrun)) << "the oldest are the ones lost";
    EXPECT_EQ(events.back().status, static_cast<int32_t>(total - 1));
    // Uses ASSERT so that a gap stops the test at once; an EXPECT could report a failure for each
    // of the remaining events.
    for (size_t i = 1; i < events.size(); ++i)
        ASSERT_EQ(events[i].sequence, events[i - 1].sequence + 1);
}

TEST_F(TraceSink, ThreadsWritingAtOnceLoseNothingWithinCapacity)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 4000;
    // 8 threads with 4000 events each make 32,000. That has to stay below the ring's capacity, or
    // overwritten events would look like lost ones.
    static_assert(kThreads * kEach < kSinkCapacity);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The counter works as a starting gate: each thread announces itself and then spins
            // until all are there, so the writing overlaps.
            ready.fetch_add(1);
            while (ready.load() < kThreads)
            {
            }
            for (int n = 0; n < kEach; ++n)
                platform::trace::Emit(TraceProvider_zolvatracetest, "threads.cpp", "Writer", EventKind::Exit,
                                      t * 1'000'000 + n, static_cast<uint32_t>(t));
        });
    for (std::thread& t : threads)
        t.join();

    std::vector<Event> events = TestEvents();
    ASSERT_EQ(events.size(), size_t{kThreads} * kEach);
    EXPECT_EQ(platform::trace::Dropped(), 0u);
    std::map<uint32_t, int> next;          // writer -> next counter expected
    std::map<uint32_t, uint32_t> threadOf; // writer -> thread number
    std::set<uint32_t> threadNumbers;
    for (size_t i = 0; i < events.size(); ++i)
    {
        const Event& e = events[i];
        if (i > 0)
        {
            ASSERT_EQ(e.sequence, events[i - 1].sequence + 1);
        }
        const uint32_t writer = e.line;
        ASSERT_LT(writer, uint32_t{kThreads});
        // The status encodes writer and counter: event 17 of writer 3 has status 3,000,017. next
        // starts at 0 for a writer not seen before, so a missing, repeated or reordered event of
        // one thread fails here, while events of different threads may interleave freely.
        ASSERT_EQ(e.status, static_cast<int32_t>(writer * 1'000'000 + next[writer])) << "in order per thread";
        ++next[writer];
        // emplace succeeds only for a writer's first event, so threadNumbers receives one number
        // per writer. Two threads sharing a number would leave the set smaller than kThreads.
        if (threadOf.emplace(writer, e.thread).second)
            threadNumbers.insert(e.thread);
        ASSERT_EQ(threadOf[writer], e.thread) << "one thread number per thread";
    }
    EXPECT_EQ(threadNumbers.size(), size_t{kThreads}) << "each thread its own number";
}

TEST_F(TraceSink, ReadersNeverSeeTornRecordsWhileWritersLap)
{
    // Every field of an event follows from its writer and counter, so a record mixed from
    // two writes shows. Each writer laps the ring at least kEach times over and keeps writing
    // until the reader has checked kSnapshots copies with events in them, so the reader reads
    // while writers write under every interleaving.
    constexpr int kWriters = 8;
    // The least number of events each writer emits, however quickly the reader finishes. The lower
    // bound on the total at the end of the test rests on it.
    constexpr int kEach = 300'000;
    // Keeps writer and counter apart within one int: the largest status is 7 * 1,000,000 + 999,999
    // = 7,999,999, well inside 32 bits.
    constexpr int kCounter = 1'000'000; // status = writer * kCounter + counter
    constexpr size_t kSnapshots = 4;
    // Events hand back these same pointers, and the reader compares them by address rather than by
    // text. The arrays are static so that the pointers stay the same and valid for as long as an
    // event refers to them.
    static const char* const kFunctions[kWriters] = {"W0", "W1", "W2", "W3", "W4", "W5", "W6", "W7"};
    static const char* const kGroups[kWriters] = {"g0.cpp", "g1.cpp", "g2.cpp", "g3.cpp",
                                                  "g4.cpp", "g5.cpp", "g6.cpp", "g7.cpp"};
    std::atomic<bool> readerDone{false};
    std::atomic<uint64_t> emitted{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            uint64_t count = 0;
            // n wraps at kCounter so that the status stays decodable, which is why a separate
            // count keeps the true number of events. Since n restarts at 0 after a wrap, a writer
            // told to stop at that moment still runs on until n reaches kEach again.
            for (int n = 0; n < kEach || !readerDone.load(); n = (n + 1) % kCounter, ++count)
                platform::trace::Emit(TraceProvider_zolvatracetest, kGroups[w], kFunctions[w],
                                      n % 2 == 0 ? EventKind::Entry : EventKind::Exit, w * kCounter + n,
                                      static_cast<uint32_t>(n));
            emitted.fetch_add(count);
        });
    // A failed assertion leaves the test early: the writers still stop and are joined.
    struct StopWriters
    {
        std::atomic<bool>& done;
        std::vector<std::thread>& threads;
        // Raises the flag first, because joining a writer that has not been told to stop would
        // never return. The joinable test skips threads the normal path has already joined. Being
        // declared after the vector, this object is destroyed before it; a std::thread destroyed
        // while still joinable ends the process.
        ~StopWriters()
        {
            done = true;
            for (std::thread& t : threads)
                if (t.joinable())
                    t.join();
        }
    } stopWriters{readerDone, writers};

    size_t snapshots = 0;
    std::map<std::string, uint32_t> threadOf;
    while (snapshots < kSnapshots)
    {
        std::vector<Event> events = TestEvents();
        // Only a copy that contains events counts towards kSnapshots. An empty one, taken before
        // the writers got going, would check nothing.
        snapshots += events.empty() ? 0 : 1;
        for (size_t i = 0; i < events.size(); ++i)
        {
            const Event& e = events[i];
            if (i > 0)
            {
                // Sequence numbers only have to grow here. They need not be consecutive as in the
                // tests above, because records can be overwritten while the copy is being taken.
                ASSERT_GT(e.sequence, events[i - 1].sequence);
            }
            ASSERT_GE(e.status, 0);
            const int w = e.status / kCounter;
            const int n = e.status % kCounter;
            ASSERT_LT(w, kWriters);
            ASSERT_EQ(e.function, kFunctions[w]);
            ASSERT_EQ(e.group, kGroups[w]);
            ASSERT_EQ(e.line, static_cast<uint32_t>(n));
            ASSERT_EQ(e.kind, n % 2 == 0 ? EventKind::Entry : EventKind::Exit);
            // emplace leaves an existing entry alone, so the number from the writer's first event
            // is what later events are compared with, across snapshots too.
            auto [it, first] = threadOf.emplace(kFunctions[w], e.thread);
            ASSERT_EQ(it->second, e.thread);
        }
    }
    // Has to come before the joins: the writers keep running until they see it.
    readerDone = true;
    for (std::thread& t : writers)
        t.join();

    // Every event is either still readable or counted as dropped.
    const size_t readable = TestEvents().size();
    EXPECT_GE(emitted.load(), uint64_t{kWriters} * kEach);
    EXPECT_LE(readable, kSinkCapacity);
    // An inequality, so the drop count may be higher than the number of overwritten events, but no
    // emitted event may go unaccounted for.
    EXPECT_GE(readable + platform::trace::Dropped(), emitted.load());
}

TEST_F(TraceSink, StampsEventsWithTheMachinesVirtualTime)
{
    sim::Machine machine;
    // Virtual time moves only as far as the machine is run, so the stamps can be compared exactly:
    // 5 ms for the first event, then 5 + 7 = 12 ms. In seconds with seven decimals the latter is
    // 0.0120000.
    machine.RunFor(5 * platform::kTicksPerMillisecond);
    TRACE_ENTRY();
    machine.RunFor(7 * platform::kTicksPerMillisecond);
    TRACE_EXIT(0);
    {
        // A tracer on a thread that holds the clock's lock neither deadlocks nor waits: it
        // takes the last time read.
        std::lock_guard lock(machine.Clock().Lock());
        TRACE_EXIT(1);
    }
    std::vector<Event> events = TestEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].time, 5 * platform::kTicksPerMillisecond);
    EXPECT_EQ(events[1].time, 12 * platform::kTicksPerMillisecond);
    EXPECT_EQ(events[2].time, 12 * platform::kTicksPerMillisecond);
    EXPECT_EQ(platform::trace::FormatDetailed(events[1]).substr(0, 10), "0.0120000 ");
}

TEST_F(TraceSink, StampsEventsWithRealTimeInRealMode)
{
    sim::Machine::Options options;
    options.mode = platform::Clock::Mode::Real;
    sim::Machine machine(options);
    TRACE_ENTRY();
    machine.RunFor(2 * platform::kTicksPerMillisecond);
    TRACE_EXIT(0);
    std::vector<Event> events = TestEvents();
    ASSERT_EQ(events.size(), 2u);
    // Only a lower bound is checked. On a real clock the wait may last longer than the 2 ms asked
    // for, depending on how the host schedules the thread.
    EXPECT_GE(events[1].time, events[0].time + 2 * platform::kTicksPerMillisecond);
}

// One body, traced or not: tracing must not change what it computes or returns.
int g_statusEvaluations = 0;
// Passed as the argument of a trace macro, it shows how often the macro evaluates that argument: a
// macro that used it twice would raise the count by 2.
NTSTATUS Counted(NTSTATUS status)
{
    ++g_statusEvaluations;
    return status;
}

// Both variants share one body, and the flag is resolved at compile time. The untraced branches
// call Counted themselves, so the expected number of evaluations is the same, one per call, with
// tracing and without.
template <bool Traced> NTSTATUS ScaleRate(ULONG hz, ULONG* out)
{
    if constexpr (Traced)
        TRACE_ENTRY();
    if (hz == 0 || hz > 384000)
    {
        // Unbraced: the macros are single statements.
        if constexpr (Traced)
            TRACE_FAILURE(Counted(STATUS_INVALID_PARAMETER));
        else
            (void)Counted(STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    *out = hz / 1000;
    if constexpr (Traced)
        TRACE_EXIT(Counted(STATUS_SUCCESS));
    else
        (void)Counted(STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

TEST_F(TraceSink, TracingChangesNothingItTraces)
{
    // The rates lie on both sides of the limits: 0 and 384001 are just outside, 1 and 384000 just
    // inside. For 44100 the result is 44, and for 1 it is 0, since the division drops the
    // remainder.
    for (ULONG hz : {0u, 1u, 44100u, 48000u, 384000u, 384001u, 0xFFFFFFFFu})
    {
        SCOPED_TRACE(hz);
        // Both outputs start at the same value because ScaleRate does not write to out when it
        // refuses a rate: they then compare equal at 7, and a stray write by one variant would
        // show.
        ULONG plain = 7, traced = 7;
        g_statusEvaluations = 0;
        const NTSTATUS plainStatus = ScaleRate<false>(hz, &plain);
        const int plainEvaluations = g_statusEvaluations;
        g_statusEvaluations = 0;
        const NTSTATUS tracedStatus = ScaleRate<true>(hz, &traced);
        EXPECT_EQ(tracedStatus, plainStatus);
        EXPECT_EQ(traced, plain);
        EXPECT_EQ(g_statusEvaluations, plainEvaluations) << "a traced status is evaluated once";
    }
    std::vector<Event> events = TestEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_STREQ(events.back().function, "ScaleRate");
}

} // namespace
