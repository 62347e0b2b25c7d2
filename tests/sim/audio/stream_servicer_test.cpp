// The engine's servicing of one stream, over a fake stream whose position the test moves as
// machine time passes.
#include "sim/audio/stream_servicer.h"
#include "sim/machine.h"
#include "tests/sim/audio/fake_stream.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace
{

using sim::audio::Direction;
using sim::audio::ServicerOptions;
using sim::audio::StreamFormat;
using sim::audio::StreamServicer;
using test::FakeStream;

// 48 kHz, 2 channels, 16 bits: 192 bytes a millisecond, 1920 bytes an interval, a buffer of
// 100 ms (19200 bytes); the engine keeps 2 intervals (3840 bytes, 960 frames) ahead.
const StreamFormat kFormat{2, 16, 0, 48000};
constexpr ULONG kBytesPerMs = 192;
constexpr ULONG kBuffer = 100 * kBytesPerMs;
constexpr ULONG kAhead = 20 * kBytesPerMs;

class ServicerTest : public ::testing::Test
{
protected:
    // Moves machine time by `ms`; the device's side moves the position meanwhile.
    void Tick(ULONG ms) { machine.RunFor(ms * platform::kTicksPerMillisecond); }
    uint64_t Now() { return machine.Clock().Now(); }

    sim::Machine machine;
};

// One step of the device: `ms` of machine time in which the position moves `bytes` (render)
// or `bytes` are recorded (capture), then a notification.
struct Step
{
    ULONG ms;
    ULONG bytes;
};

struct SteadyCase
{
    const char* name;
    std::vector<Step> cycle; // repeated for 3 s of machine time
};

const SteadyCase kSteadyCases[] = {
    {"one interval per notification", {{10, 10 * kBytesPerMs}}},
    // Interpolated positions need not fall on a frame.
    {"positions off the frames", {{10, 10 * kBytesPerMs - 2}, {10, 10 * kBytesPerMs + 2}}},
    {"uneven notifications", {{5, 5 * kBytesPerMs}, {15, 15 * kBytesPerMs}}},
};

TEST_F(ServicerTest, RenderKeepsTheFillAheadOfThePlayPositionAcrossWraps)
{
    for (const SteadyCase& c : kSteadyCases)
    {
        SCOPED_TRACE(c.name);
        FakeStream fake(kFormat, kBuffer);
        StreamServicer servicer(Direction::Render, kFormat, &fake, &fake);
        servicer.SetInterval();
        servicer.Prime(Now());
        ASSERT_EQ(fake.BytesCopiedIn(), kAhead);

        ULONG elapsedMs = 0;
        while (elapsedMs < 3000)
        {
            for (const Step& step : c.cycle)
            {
                Tick(step.ms);
                fake.Play(step.bytes);
                servicer.Service(Now());
                elapsedMs += step.ms;
            }
        }
        const auto stats = servicer.Stats();
        EXPECT_EQ(stats.underruns, 0u);
        EXPECT_EQ(stats.silenceFrames, 0u);
        EXPECT_EQ(fake.PlayedBreaks(), 0u); // the device heard the count unbroken, 30 wraps
        EXPECT_EQ(fake.FramesPlayed(), 3000u * 48);
        // What was written is what was played and what is still ahead of the position.
        EXPECT_EQ(stats.framesWritten * kFormat.BlockAlign(), fake.BytesCopiedIn());
        EXPECT_GE(stats.framesWritten, fake.FramesPlayed() + (kAhead - 4) / 4);
        EXPECT_LE(stats.framesWritten, fake.FramesPlayed() + kAhead / 4 + 1);
        EXPECT_TRUE(fake.Faults().empty()) << fake.Faults().front();
        EXPECT_TRUE(servicer.Violations().empty());
    }
}

TEST_F(ServicerTest, CaptureReadsEverythingBehindTheRecordPositionAcrossWraps)
{
    for (const SteadyCase& c : kSteadyCases)
    {
        SCOPED_TRACE(c.name);
        FakeStream fake(kFormat, kBuffer);
        StreamServicer servicer(Direction::Capture, kFormat, &fake, &fake);
        servicer.SetInterval();
        servicer.Prime(Now());
        uint64_t recorded = 0;
        ULONG pendingBytes = 0; // the device records whole frames
        ULONG elapsedMs = 0;
        while (elapsedMs < 3000)
        {
            for (const Step& step : c.cycle)
            {
                Tick(step.ms);
                pendingBytes += step.bytes;
                fake.Record(pendingBytes / 4);
                recorded += pendingBytes / 4;
                pendingBytes %= 4;
                servicer.Service(Now());
                elapsedMs += step.ms;
            }
        }
        const auto stats = servicer.Stats();
        EXPECT_EQ(stats.framesRead, recorded);
        EXPECT_EQ(stats.sequenceBreaks, 0u);
        EXPECT_EQ(stats.overruns, 0u);
        // Every byte read went back to the driver as free space.
        EXPECT_EQ(fake.BytesCopiedOut(), recorded * 4);
        EXPECT_TRUE(fake.Faults().empty()) << fake.Faults().front();
    }
}

struct LateCase
{
    const char* name;
    ULONG lateMs;     // machine time until the late notification
    ULONG movedBytes; // how far the device went meanwhile
    uint64_t expected;
};

TEST_F(ServicerTest, RenderCountsAnUnderrunWhenThePositionPassedTheWrittenData)
{
    const LateCase cases[] = {
        {"late by three intervals", 30, 30 * kBytesPerMs, 1},
        {"just inside the fill", 19, 19 * kBytesPerMs, 0},
        // The distance modulo the buffer is 5 ms: only machine time shows the lap.
        {"late by a buffer and 5 ms", 105, 105 * kBytesPerMs, 1},
        {"stalled device", 300, 0, 0},
    };
    for (const LateCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeStream fake(kFormat, kBuffer);
        StreamServicer servicer(Direction::Render, kFormat, &fake, &fake);
        servicer.SetInterval();
        servicer.Prime(Now());
        Tick(c.lateMs);
        fake.Play(c.movedBytes);
        servicer.Service(Now());
        EXPECT_EQ(servicer.Stats().underruns, c.expected);
        // After it the engine writes on from the position and keeps up again.
        const uint64_t breaks = fake.PlayedBreaks();
        for (int i = 0; i < 50; ++i)
        {
            Tick(10);
            fake.Play(10 * kBytesPerMs);
            servicer.Service(Now());
        }
        EXPECT_EQ(servicer.Stats().underruns, c.expected);
        EXPECT_LE(fake.PlayedBreaks(), breaks + 1);
        EXPECT_TRUE(fake.Faults().empty()) << fake.Faults().front();
    }
}

TEST_F(ServicerTest, RenderWritesTheStreamsSilenceOnceTheSourceRunsOut)
{
    FakeStream fake(kFormat, kBuffer);
    ServicerOptions options;
    options.sourceFrames = 1000;
    StreamServicer servicer(Direction::Render, kFormat, &fake, &fake, options);
    servicer.SetInterval();
    servicer.Prime(Now()); // frames 0 .. 959
    Tick(10);
    fake.Play(10 * kBytesPerMs);
    servicer.Service(Now()); // 480 frames wanted: 40 of signal, 440 of silence

    const auto stats = servicer.Stats();
    EXPECT_EQ(stats.framesWritten, 1000u);
    EXPECT_EQ(stats.silenceFrames, 440u);
    EXPECT_EQ(stats.starved, 1u);
    EXPECT_EQ(stats.underruns, 0u);
    EXPECT_EQ(fake.SilenceBytes(), 440u * 4);
    const auto& buffer = fake.Buffer();
    EXPECT_EQ(sim::audio::SequenceSignal(kFormat).Sample(999, 1),
              uint32_t(buffer[999 * 4 + 2] | buffer[999 * 4 + 3] << 8));
    for (ULONG offset = 1000 * 4; offset < 1440 * 4; ++offset)
        ASSERT_EQ(buffer[offset], FakeStream::kSilence) << offset;
}

TEST_F(ServicerTest, CaptureCountsSequenceBreaksAndOverrunsApart)
{
    struct Case
    {
        const char* name;
        ULONG lateMs;
        ULONG skip; // frames of the count the device leaves out
        uint64_t overruns;
        uint64_t breaks;
    };
    const Case cases[] = {
        {"a gap in the device's data", 10, 3, 0, 1},
        // The unread data is gone: counted as the overrun, not as a break as well.
        {"late by a buffer and 5 ms", 105, 0, 1, 0},
        {"late but inside the buffer", 90, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeStream fake(kFormat, kBuffer);
        StreamServicer servicer(Direction::Capture, kFormat, &fake, &fake);
        servicer.SetInterval();
        servicer.Prime(Now());
        for (int i = 0; i < 5; ++i)
        {
            Tick(10);
            fake.Record(480);
            servicer.Service(Now());
        }
        Tick(c.lateMs);
        fake.Record(c.lateMs * 48, c.skip);
        servicer.Service(Now());
        for (int i = 0; i < 20; ++i)
        {
            Tick(10);
            fake.Record(480);
            servicer.Service(Now());
        }
        EXPECT_EQ(servicer.Stats().overruns, c.overruns);
        EXPECT_EQ(servicer.Stats().sequenceBreaks, c.breaks);
        EXPECT_TRUE(fake.Faults().empty()) << fake.Faults().front();
    }
}

TEST_F(ServicerTest, APositionTheEngineCannotUseIsCountedAndNothingIsCopied)
{
    struct Case
    {
        const char* name;
        Direction direction;
        ULONG position;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"render at the buffer size", Direction::Render, kBuffer, STATUS_SUCCESS},
        {"render past the buffer", Direction::Render, kBuffer + 4000, STATUS_SUCCESS},
        {"capture at the buffer size", Direction::Capture, kBuffer, STATUS_SUCCESS},
        {"capture far past the buffer", Direction::Capture, 0xFFFFFFF0u, STATUS_SUCCESS},
        {"GetPosition fails", Direction::Render, 100, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeStream fake(kFormat, kBuffer);
        StreamServicer servicer(c.direction, kFormat, &fake, &fake);
        servicer.SetInterval();
        servicer.Prime(Now());
        Tick(10);
        if (c.direction == Direction::Capture)
            fake.Record(480);
        const ULONG good = c.direction == Direction::Capture ? fake.Position() : 10 * kBytesPerMs;
        fake.SetPosition(c.position);
        fake.SetPositionStatus(c.status);
        const ULONG copies = fake.CopyCalls();
        servicer.Service(Now());
        EXPECT_EQ(fake.CopyCalls(), copies);
        EXPECT_EQ(servicer.Stats().positionErrors, 1u);
        ASSERT_EQ(servicer.Violations().size(), 1u);
        EXPECT_NE(servicer.Violations()[0].find("GetPosition"), std::string::npos) << servicer.Violations()[0];

        // A good position again: the engine carries on as if the bad one had not been.
        fake.SetPosition(good);
        fake.SetPositionStatus(STATUS_SUCCESS);
        servicer.Service(Now());
        EXPECT_EQ(fake.CopyCalls(), copies + 1);
        EXPECT_EQ(servicer.Stats().underruns + servicer.Stats().overruns + servicer.Stats().sequenceBreaks, 0u);
        EXPECT_TRUE(fake.Faults().empty()) << fake.Faults().front();
    }
}

TEST_F(ServicerTest, AFrameSizeThatIsNoWholeFramesFallsBackToTheFormatsInterval)
{
    for (ULONG frameSize : {0u, 1922u})
    {
        SCOPED_TRACE(frameSize);
        FakeStream fake(kFormat, kBuffer);
        fake.SetFrameSize(frameSize);
        StreamServicer servicer(Direction::Render, kFormat, &fake, &fake);
        servicer.SetInterval();
        servicer.Prime(Now());
        EXPECT_EQ(servicer.Stats().intervalBytes, 10 * kBytesPerMs);
        EXPECT_EQ(fake.BytesCopiedIn(), kAhead);
        EXPECT_EQ(servicer.Violations().size(), 1u);
    }
}

TEST_F(ServicerTest, TheFillAheadStaysAnIntervalShortOfASmallBuffer)
{
    // 25 ms of buffer: 2 intervals would reach into the one the device is about to play.
    FakeStream fake(kFormat, 25 * kBytesPerMs);
    StreamServicer servicer(Direction::Render, kFormat, &fake, &fake);
    servicer.SetInterval();
    servicer.Prime(Now());
    EXPECT_EQ(servicer.Stats().fillAheadBytes, 15 * kBytesPerMs);
    for (int i = 0; i < 100; ++i)
    {
        Tick(10);
        fake.Play(10 * kBytesPerMs);
        servicer.Service(Now());
    }
    EXPECT_EQ(servicer.Stats().underruns, 0u);
    EXPECT_EQ(fake.PlayedBreaks(), 0u);
}

} // namespace
