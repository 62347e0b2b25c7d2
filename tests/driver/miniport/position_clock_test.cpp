// The position clock on the machine's virtual performance counter (10,000,000 ticks per
// second): the base before any advance, the straight line between the last position returned
// and the advanced count, never beyond it; the wrap below the buffer size; the first advance's
// duration for the later ones; Reset; the advanced position; spans and counts whose products
// need more than 64 bits; a buffer size of 0; and the timing sink, its milliseconds, its
// references and its release after it answers FALSE.
#include "driver/miniport/position_clock.h"
#include "platform/clock/clock.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using platform::kTicksPerMillisecond;
using platform::Ticks;

namespace
{

constexpr Ticks kTenthOfAMillisecond = kTicksPerMillisecond / 10; // ticks

class PositionClockTest : public testing::Test
{
protected:
    sim::Machine machine;
    CPositionClock clock;

    void Run(Ticks ticks) { machine.RunFor(ticks); }
};

TEST_F(PositionClockTest, BeforeAnyAdvanceTheBaseIsReturned)
{
    clock.Init(92160);
    EXPECT_EQ(clock.GetPosition(), 0u);
    Run(50 * kTicksPerMillisecond);
    EXPECT_EQ(clock.GetPosition(), 0u);
    EXPECT_EQ(clock.GetAdvancedPosition(), 0u);
}

// One advance of 4800 bytes lasting 10 ms, then one read Elapsed later.
struct LinearCase
{
    const char* name;
    Ticks elapsed;
    ULONG expected;
};

void PrintTo(const LinearCase& c, std::ostream* os)
{
    *os << c.name << " (elapsed " << c.elapsed << " ticks, expected " << c.expected << " bytes)";
}

class LinearTest : public PositionClockTest, public testing::WithParamInterface<LinearCase>
{
};

TEST_P(LinearTest, MovesOnTheLineToTheCountAndStops)
{
    clock.Init(92160);
    clock.Advance(4800, 10);
    Run(GetParam().elapsed);
    EXPECT_EQ(clock.GetPosition(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(OneAdvance, LinearTest,
                         testing::Values(LinearCase{"AtTheAdvance", 0, 0},
                                         LinearCase{"TenthOfAMillisecond", kTenthOfAMillisecond, 48},
                                         LinearCase{"Quarter", 25 * kTenthOfAMillisecond, 1200},
                                         LinearCase{"Half", 5 * kTicksPerMillisecond, 2400},
                                         LinearCase{"JustBeforeTheEnd", 10 * kTicksPerMillisecond - 1, 4799},
                                         LinearCase{"AtTheEnd", 10 * kTicksPerMillisecond, 4800},
                                         LinearCase{"LongAfter", 1000 * kTicksPerMillisecond, 4800}),
                         [](const testing::TestParamInfo<LinearCase>& info) { return std::string(info.param.name); });

TEST_F(PositionClockTest, SuccessiveReadsStayOnTheLineAndNeverPassTheCount)
{
    clock.Init(92160);
    clock.Advance(4800, 10);
    ULONG previous = 0;
    for (int step = 1; step <= 15; ++step)
    {
        Run(kTicksPerMillisecond);
        ULONG position = clock.GetPosition();
        EXPECT_EQ(position, ULONG(step <= 10 ? step * 480 : 4800)) << "after " << step << " ms";
        EXPECT_GE(position, previous);
        previous = position;
    }
}

// Reads and advances in order on a 1000-byte buffer; each advance is 600 bytes over 10 ms.
TEST_F(PositionClockTest, PositionsWrapBelowTheBufferSize)
{
    struct Step
    {
        Ticks before; // ticks run before the step
        bool advance; // an advance of 600 bytes, else a read
        ULONG position;
        ULONG advanced;
    };
    const std::vector<Step> steps = {
        {0, true, 0, 0},
        {10 * kTicksPerMillisecond, false, 600, 600},
        {0, true, 0, 0},
        // From (0 ms, 0) to (20 ms, 1200): 900 at 15 ms.
        {5 * kTicksPerMillisecond, false, 900, 200},
        {5 * kTicksPerMillisecond, false, 200, 200},
        {0, true, 0, 0},
        // From (15 ms, 900) to (30 ms, 1800): 1500 at 25 ms, 500 in the buffer; base and count
        // then drop to 500 and 800.
        {5 * kTicksPerMillisecond, false, 500, 800},
        {5 * kTicksPerMillisecond, false, 800, 800},
    };
    clock.Init(1000);
    for (size_t i = 0; i < steps.size(); ++i)
    {
        Run(steps[i].before);
        if (steps[i].advance)
        {
            clock.Advance(600, 10);
            continue;
        }
        // GetAdvancedPosition reads the position first; at an unchanged instant that read
        // changes nothing.
        EXPECT_EQ(clock.GetPosition(), steps[i].position) << "step " << i;
        EXPECT_EQ(clock.GetAdvancedPosition(), steps[i].advanced) << "step " << i;
        EXPECT_EQ(clock.GetPosition(), steps[i].position) << "step " << i << ", read again";
    }
}

TEST_F(PositionClockTest, LaterAdvancesUseTheFirstAdvancesDuration)
{
    clock.Init(92160);
    clock.Advance(480, 10);
    Run(10 * kTicksPerMillisecond);
    clock.Advance(480, 1000);
    Run(5 * kTicksPerMillisecond);
    // From (0 ms, 0) to (20 ms, 960); with 1000 ms the end would be at 1010 ms.
    EXPECT_EQ(clock.GetPosition(), 720u);
    Run(5 * kTicksPerMillisecond);
    EXPECT_EQ(clock.GetPosition(), 960u);
}

TEST_F(PositionClockTest, ResetStartsTheLineAgainAtTheNextAdvance)
{
    clock.Init(92160);
    clock.Advance(1000, 10);
    Run(20 * kTicksPerMillisecond);
    EXPECT_EQ(clock.GetPosition(), 1000u);
    clock.Reset();
    Run(5 * kTicksPerMillisecond);
    EXPECT_EQ(clock.GetPosition(), 1000u);
    clock.Advance(2000, 20);
    // The line starts at the count (1000) now and lasts the new duration (20 ms); without the
    // reset it would have ended 10 ms after this advance.
    EXPECT_EQ(clock.GetPosition(), 1000u);
    Run(10 * kTicksPerMillisecond);
    EXPECT_EQ(clock.GetPosition(), 2000u);
    Run(10 * kTicksPerMillisecond);
    EXPECT_EQ(clock.GetPosition(), 3000u);
}

TEST_F(PositionClockTest, InitForgetsEverything)
{
    clock.Init(92160);
    clock.Advance(1000, 10);
    Run(20 * kTicksPerMillisecond);
    clock.Init(92160);
    Run(20 * kTicksPerMillisecond);
    EXPECT_EQ(clock.GetPosition(), 0u);
    EXPECT_EQ(clock.GetAdvancedPosition(), 0u);
}

TEST_F(PositionClockTest, AdvancedPositionIsTheCountNotTheInterpolation)
{
    clock.Init(92160);
    clock.Advance(4800, 10);
    Run(5 * kTicksPerMillisecond);
    EXPECT_EQ(clock.GetAdvancedPosition(), 4800u);
    // It read the position on the way: the line now starts there, at 2400.
    Run(25 * kTenthOfAMillisecond);
    EXPECT_EQ(clock.GetPosition(), 3600u);
}

// A transfer lasting an hour of almost 2^32 bytes: elapsed ticks x count is far beyond 2^64.
TEST_F(PositionClockTest, LongSpansOfLargeCountsDoNotOverflow)
{
    constexpr ULONG kBytes = 0xF0000000u;
    constexpr ULONG kHourMs = 3'600'000;
    constexpr Ticks kQuarterHour = Ticks(kHourMs / 4) * kTicksPerMillisecond;
    clock.Init(0xFFFFFFF0u);
    clock.Advance(kBytes, kHourMs);
    const ULONG expected[] = {kBytes / 4, kBytes / 2, kBytes / 4 * 3, kBytes, kBytes};
    for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i)
    {
        Run(kQuarterHour);
        EXPECT_EQ(clock.GetPosition(), expected[i]) << "after " << (i + 1) << " quarter hours";
    }
}

TEST_F(PositionClockTest, ZeroBufferSizeDoesNotWrap)
{
    clock.Init(0);
    clock.Advance(500, 10);
    Run(5 * kTicksPerMillisecond);
    EXPECT_EQ(clock.GetPosition(), 250u);
    EXPECT_EQ(clock.GetAdvancedPosition(), 500u);
    Run(5 * kTicksPerMillisecond);
    EXPECT_EQ(clock.GetPosition(), 500u);
}

// ---- The stream clock's timing sink ----

class CountingSink final : public ITimingSink
{
public:
    struct Call
    {
        ULONGLONG milliseconds;
        ULONG position;
        bool operator==(const Call&) const = default;
    };
    NTSTATUS QueryInterface(REFIID, PVOID* out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override { return ULONG(--refs); }
    BOOLEAN OnPosition(ULONGLONG milliseconds, ULONG position) override
    {
        calls.push_back({milliseconds, position});
        return keep ? TRUE : FALSE;
    }

    int refs = 0;
    bool keep = true;
    std::vector<Call> calls;
};

std::ostream& operator<<(std::ostream& os, const CountingSink::Call& call)
{
    return os << "{" << call.milliseconds << " ms, " << call.position << "}";
}

class StreamClockTest : public testing::Test
{
protected:
    sim::Machine machine;
    CountingSink sink;
};

TEST_F(StreamClockTest, ReportsMillisecondsSinceTheFirstAdvanceUntilTheSinkAnswersFalse)
{
    {
        CStreamPositionClock clock;
        clock.Init(FALSE, 92160, 4);
        EXPECT_FALSE(clock.IsCapture());
        EXPECT_EQ(clock.GetBlockAlign(), 4u);
        clock.SetTimingSink(&sink);
        EXPECT_EQ(sink.refs, 1);
        machine.RunFor(7 * kTicksPerMillisecond); // not counted: before the first advance
        clock.Advance(4800, 10);
        machine.RunFor(5 * kTicksPerMillisecond);
        EXPECT_EQ(clock.GetPosition(), 2400u);
        machine.RunFor(25 * kTenthOfAMillisecond); // 7.5 ms: whole milliseconds
        EXPECT_EQ(clock.GetPosition(), 3600u);
        EXPECT_EQ(sink.refs, 1);
        sink.keep = false;
        machine.RunFor(25 * kTenthOfAMillisecond);
        EXPECT_EQ(clock.GetPosition(), 4800u);
        EXPECT_EQ(sink.refs, 0);
        machine.RunFor(kTicksPerMillisecond);
        EXPECT_EQ(clock.GetPosition(), 4800u);
    }
    EXPECT_EQ(sink.refs, 0);
    const std::vector<CountingSink::Call> expected = {{5, 2400}, {7, 3600}, {10, 4800}};
    EXPECT_EQ(sink.calls, expected);
}

TEST_F(StreamClockTest, ReplacingTheSinkMovesTheReference)
{
    CountingSink other;
    {
        CStreamPositionClock clock;
        clock.Init(TRUE, 92160, 8);
        EXPECT_TRUE(clock.IsCapture());
        clock.SetTimingSink(&sink);
        clock.SetTimingSink(&other);
        EXPECT_EQ(sink.refs, 0);
        EXPECT_EQ(other.refs, 1);
        clock.GetPosition();
        EXPECT_TRUE(sink.calls.empty());
        EXPECT_EQ(other.calls.size(), 1u);
        clock.SetTimingSink(nullptr);
        EXPECT_EQ(other.refs, 0);
        clock.GetPosition();
        EXPECT_EQ(other.calls.size(), 1u);
        clock.SetTimingSink(&sink);
        EXPECT_EQ(sink.refs, 1);
    }
    // The destructor released the one held.
    EXPECT_EQ(sink.refs, 0);
}

// Interpolated positions are whole frames: a capture region placed at one never splits a
// frame and shifts the channels.
TEST_F(StreamClockTest, InterpolatedPositionsAreWholeFrames)
{
    struct
    {
        ULONG blockAlign;
        Ticks elapsed;
        ULONG expected;
    } cases[] = {
        {4, 1234, 56}, // 4800 x 1234 / 100000 = 59.2 bytes
        {6, 1234, 54}, // 59 bytes, 9 frames of 6
        {1, 1234, 59},
        {4, 99999, 4796}, // just before the count
    };
    for (const auto& c : cases)
    {
        CStreamPositionClock clock;
        clock.Init(FALSE, 92160, c.blockAlign);
        clock.Advance(4800, 10);
        machine.RunFor(c.elapsed);
        EXPECT_EQ(clock.GetPosition(), c.expected) << "block align " << c.blockAlign;
        machine.RunFor(100000);
        EXPECT_EQ(clock.GetPosition(), 4800u);
    }
}

// Every position is a whole frame, the count included, and none falls behind the one before
// it in a run: neither after a Reset at an unaligned count nor when an advance comes after
// the count was reached.
TEST_F(StreamClockTest, PositionsAreWholeFramesAndNeverMoveBack)
{
    enum Op
    {
        Advance,
        Reset,
        Read
    };
    struct Step
    {
        Ticks before; // ticks run first
        Op op;
        ULONG bytes;        // Advance
        ULONG milliseconds; // Advance
        ULONG expected;     // Read
    };
    struct
    {
        const char* name;
        ULONG blockAlign;
        std::vector<Step> steps;
    } cases[] = {
        {"CountIsRounded", 4, {{0, Advance, 6, 1, 0}, {kTicksPerMillisecond, Read, 0, 0, 4}}},
        {"ResetAtAnUnalignedCount",
         4,
         {{0, Advance, 6, 1, 0},
          {kTicksPerMillisecond, Read, 0, 0, 4},
          {0, Reset, 0, 0, 0},
          {0, Advance, 4800, 10, 0},
          {0, Read, 0, 0, 4},  // at the advance: the base, rounded
          {10, Read, 0, 0, 4}, // 6.48 bytes on the line
          {5 * kTicksPerMillisecond, Read, 0, 0, 2404},
          {5 * kTicksPerMillisecond, Read, 0, 0, 4804}}},
        // The count (400) is reached at 10 ms and returned; the next advance ends at 20 ms.
        // The line goes on from 400 at 10 ms, not from 0 at 0 ms (which gives 242 at 11 ms).
        {"AdvanceAfterTheCountWasReached",
         1,
         {{0, Advance, 400, 10, 0},
          {10 * kTicksPerMillisecond, Read, 0, 0, 400},
          {0, Advance, 40, 10, 0},
          {kTicksPerMillisecond, Read, 0, 0, 404},
          {9 * kTicksPerMillisecond, Read, 0, 0, 440}}},
        {"AdvanceAfterTheCountWasReachedInFrames",
         8,
         {{0, Advance, 400, 10, 0},
          {10 * kTicksPerMillisecond, Read, 0, 0, 400},
          {0, Advance, 40, 10, 0},
          {kTicksPerMillisecond, Read, 0, 0, 400},
          {4 * kTicksPerMillisecond, Read, 0, 0, 416}, // 400 + 4 x 40 / 9 = 417.8
          {5 * kTicksPerMillisecond, Read, 0, 0, 440}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CStreamPositionClock clock;
        clock.Init(FALSE, 92160, c.blockAlign);
        ULONG previous = 0;
        for (size_t i = 0; i < c.steps.size(); ++i)
        {
            const Step& step = c.steps[i];
            machine.RunFor(step.before);
            if (step.op == Advance)
                clock.Advance(step.bytes, step.milliseconds);
            else if (step.op == Reset)
                clock.Reset();
            else
            {
                const ULONG position = clock.GetPosition();
                EXPECT_EQ(position, step.expected) << "step " << i;
                EXPECT_EQ(position % c.blockAlign, 0u) << "step " << i;
                EXPECT_GE(position, previous) << "step " << i;
                previous = position;
            }
        }
    }
}

// A sink that declines inside a report while another report declines too is released once.
class ReenteringSink final : public ITimingSink
{
public:
    CStreamPositionClock* clock = nullptr;
    int refs = 0;
    int calls = 0;
    NTSTATUS QueryInterface(REFIID, PVOID* out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override
    {
        EXPECT_GT(refs, 0) << "released more often than referenced";
        return ULONG(--refs);
    }
    BOOLEAN OnPosition(ULONGLONG, ULONG) override
    {
        // The second report runs while the first is outside the lock, as a second processor's
        // GetPosition would.
        if (++calls == 1)
            clock->GetPosition();
        return FALSE;
    }
};

TEST_F(StreamClockTest, TwoDecliningReportsReleaseTheSinkOnce)
{
    ReenteringSink declining;
    {
        CStreamPositionClock clock;
        declining.clock = &clock;
        clock.Init(FALSE, 92160, 4);
        clock.SetTimingSink(&declining);
        clock.GetPosition();
        EXPECT_EQ(declining.calls, 2);
        EXPECT_EQ(declining.refs, 0);
        clock.GetPosition();
        EXPECT_EQ(declining.calls, 2);
    }
    EXPECT_EQ(declining.refs, 0);
}

} // namespace
