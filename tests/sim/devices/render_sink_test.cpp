// The simulated device's render side: the device clock's exact count and its fixed-point
// rates, the output sink's packet checks, FIFO and decoding, the feedback endpoint's value
// and its nudge, and where the render sides of the catalog models sit. Packets are handed
// to the behaviours at bus times the test chooses; no platform time passes.
#include "sim/devices/audio_function.h"
#include "sim/devices/device_models.h"
#include "sim/devices/render_sink.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace
{

using namespace sim::devices;
namespace m = sim::devices::models;

// Brings an interface to an alternate setting, configuring the device first if needed.
// Configuration 1 is not set again when already current, because SET_CONFIGURATION puts interfaces
// back to alternate 0 and would undo earlier selections. A stall of either request gives false.
bool Select(UsbDevice& device, uint8_t interfaceNumber, uint8_t alternate)
{
    if (device.CurrentConfiguration() != 1 &&
        device.Control({0x00, standard_request::kSetConfiguration, 1, 0, 0}).stall)
    {
        return false;
    }
    return !device.Control({0x01, standard_request::kSetInterface, alternate, interfaceNumber, 0}).stall;
}

// Walks bus (micro)frames as the host controller does: 8 microframes a frame on high
// speed, one slot a frame on full speed.
struct BusCursor
{
    Speed speed = Speed::High;
    uint32_t frame = 0;
    uint8_t microframe = 0;

    void Next()
    {
        // On full speed the short circuit leaves microframe at 0 and each step is a frame. On high
        // speed the increment runs first, so frame 5, microframe 7 is followed by frame 6,
        // microframe 0.
        if (speed == Speed::Full || ++microframe == 8)
        {
            microframe = 0;
            ++frame;
        }
    }
    uint32_t SlotsPerSecond() const { return speed == Speed::High ? 8000 : 1000; }
};

Bytes Silence(uint32_t frames, uint32_t frameBytes)
{
    // Widened to size_t before the multiplication so that the product is not limited to 32 bits.
    // Six frames of 8 bytes give 48; zero frames give an empty packet.
    return Bytes(size_t{frames} * frameBytes, 0);
}

// Puts a 4-byte little-endian number before the payload: 48 becomes 30 00 00 00. The caller
// supplies the number instead of having it computed from the payload, so a test can make the two
// disagree.
Bytes Prefixed(uint32_t prefix, const Bytes& payload)
{
    Bytes packet = {static_cast<uint8_t>(prefix), static_cast<uint8_t>(prefix >> 8), static_cast<uint8_t>(prefix >> 16),
                    static_cast<uint8_t>(prefix >> 24)};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// ---- DeviceClock ----

TEST(DeviceClock, CountsExactlyOverLongRunsAndAcrossTheFrameWrap)
{
    struct Case
    {
        const char* name;
        uint32_t rate;
        double ppm;
        uint32_t startFrame;
        uint64_t frames; // 1 ms bus frames walked
        uint64_t consumed;
    };
    // The products are exact before truncation: 48000 x 60 x 1.0002 is 2,880,576, and 44100 x 1000
    // x 1.0000005 is 44,100,022.05, of which 22 whole frames beyond the nominal count remain.
    // Rounding the rate to whole hertz would lose such rows.
    const Case cases[] = {
        {"44.1 kHz, ten frames", 44100, 0, 0, 10, 441},
        {"44.1 kHz, a day", 44100, 0, 0, 86'400'000, 44100ull * 86'400},
        {"48 kHz +200 ppm, 60 s", 48000, 200, 0, 60'000, 2'880'576},
        {"48 kHz -200 ppm, 60 s", 48000, -200, 0, 60'000, 2'879'424},
        {"44.1 kHz +0.5 ppm, 1000 s", 44100, 0.5, 0, 1'000'000, 44'100'022},
        {"96 kHz across the 32-bit wrap", 96000, 0, 0xFFFFFFF0, 32, 3072},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DeviceClock clock(c.rate, c.ppm);
        // This query must come before the other: it fixes the origin, and the second one is
        // counted from there.
        const uint64_t start = clock.FramesAt(c.startFrame, 0);
        EXPECT_EQ(start, 0u) << "the first time asked is the origin";
        // The cast wraps the sum as the bus counter does: 0xFFFFFFF0 plus 32 is 0x10. The clock
        // must still see 32 ms, at 96 frames each 3072, and not a jump backwards.
        EXPECT_EQ(clock.FramesAt(static_cast<uint32_t>(c.startFrame + c.frames), 0), c.consumed);
    }

    // Asked every microframe, the count adds up to the same whole: nothing is lost to
    // rounding between queries.
    DeviceClock clock(44100, 137.25);
    // Sums the differences over 80,000 microframes, 10 s. The exact total is 441,060.5; a clock
    // that dropped the fraction at each query would count 5 frames every time and end near
    // 400,000.
    uint64_t sum = 0, last = clock.FramesAt(0, 0);
    BusCursor bus{Speed::High, 0, 0};
    for (int i = 0; i < 80'000; ++i)
    {
        bus.Next();
        uint64_t now = clock.FramesAt(bus.frame, bus.microframe);
        ASSERT_GE(now, last);
        EXPECT_LE(now - last, 6u) << "44.1 kHz gives 5 or 6 frames a microframe";
        sum += now - last;
        last = now;
    }
    EXPECT_EQ(sum, 441'060u) << "10 s at 44100 x 1.00013725, truncated";
}

TEST(DeviceClock, ChangesApplyFromTheLatestTimeAsked)
{
    DeviceClock clock(48000);
    clock.FramesAt(0, 0);
    EXPECT_EQ(clock.FramesAt(1000, 0), 48000u);
    clock.SetPpm(1000);
    // The first second keeps its 48000 frames; the new rate, 48000 x 1.001 = 48048, applies only
    // from frame 1000, the latest time asked before the change.
    EXPECT_EQ(clock.FramesAt(2000, 0), 48000u + 48048u) << "the second second runs 1000 ppm fast";
    clock.SetNominalRate(96000);
    // The ppm setting survives the new nominal rate: 96000 x 1.001 gives 96.096 frames in 1 ms, of
    // which 96 are whole.
    EXPECT_EQ(clock.FramesAt(2001, 0), 96048u + 96u);
    // Frame 1500 lies 500 ms before the change at 2000. Half a second at 96096 Hz is 48048, so the
    // answer is 48000, although the slower rate was in force at that time. Past times are
    // extrapolated, not remembered.
    EXPECT_EQ(clock.FramesAt(1500, 0), 96048u - 48048u) << "before the change: counted back at the current rate";
    EXPECT_EQ(clock.FramesAt(2001, 0), 96144u) << "an earlier query moves nothing";

    clock.SetFollowsHost(true);
    EXPECT_DOUBLE_EQ(clock.ActualRate(), 96000.0) << "a clock locked to the host ignores ppm";
    EXPECT_EQ(clock.FramesAt(3001, 0), 96144u + 96000u);
    clock.SetFollowsHost(false);
    // The deviation was only ignored while following the host, not cleared, so it returns without
    // being set again.
    EXPECT_DOUBLE_EQ(clock.ActualRate(), 96096.0);
    EXPECT_DOUBLE_EQ(clock.Ppm(), 1000.0);
}

TEST(DeviceClock, FixedPointRatesAreTruncated)
{
    struct Case
    {
        uint32_t rate;
        double ppm;
        uint64_t perMicroframe1616; // high speed
        uint64_t perFrame1014;      // full speed
    };
    const Case cases[] = {
        {48000, 0, 0x60000, 0xC0000},    {48000, 200, 0x6004E, 0xC009D}, {48000, -200, 0x5FFB1, 0xBFF62},
        {44100, 0, 0x58333, 0xB0666},    {44100, 200, 0x5837B, 0xB06F6}, {44100, -200, 0x582EA, 0xB05D5},
        {384000, 0, 0x300000, 0x600000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.ppm) + " ppm");
        DeviceClock clock(c.rate, c.ppm);
        EXPECT_EQ(clock.FixedFramesPer(1, 16), c.perMicroframe1616);
        EXPECT_EQ(clock.FixedFramesPer(8, 14), c.perFrame1014);
    }
}

// ---- RenderSink: format and rate from the device ----

struct SelectionCase
{
    const char* name;
    std::unique_ptr<UsbDevice> (*make)();
    uint8_t alternate;
    // Runs after the interface is selected, so a sink that read the rate only at selection would
    // keep the old one and fail.
    void (*setUp)(UsbDevice&); // the host's or front panel's rate setting, after selection
    RenderFormat format;
    uint32_t rate;
    bool followsHost;
};

void PrintTo(const SelectionCase& c, std::ostream* os)
{
    *os << c.name;
}

void SetClock48k(UsbDevice& device)
{
    // Sets the rate on the device's audio function directly, with no control request, as a change
    // from the device's own side would be.
    AudioFunction::Of(device)->SetClockRate(m::kClockSourceId, 48000);
}

void SelectSecondClock(UsbDevice& device)
{
    // CUR of the selector's pin: 2, the 48 kHz family clock.
    const uint8_t pin[] = {2};
    // A class request to an interface: the entity's ID goes in the high byte of wIndex, with
    // interface 0 in the low byte. In a helper the fatal assertion returns only from the helper;
    // the test calling it carries on.
    ASSERT_FALSE(device.Control({0x21, audio_request::kCur, 0x0100, m::kClockSelectorId << 8, 1}, pin).stall);
}

void SetEndpoint48k(UsbDevice& device)
{
    // 48000 is 0xBB80, sent as three little-endian bytes. Here the request goes to the endpoint,
    // because audio class 1.0 keeps the sampling rate there and not in a clock entity.
    const uint8_t rate[] = {0x80, 0xBB, 0x00};
    ASSERT_FALSE(device.Control({0x22, audio_request::kCur, 0x0100, m::kRenderEndpoint, 3}, rate).stall);
}

void Nothing(UsbDevice&) {}

class RenderSinkSelection : public testing::TestWithParam<SelectionCase>
{
};

TEST_P(RenderSinkSelection, LearnsTheAlternatesFormatAndTheDevicesRate)
{
    const SelectionCase& c = GetParam();
    auto device = c.make();
    auto side = RenderSide::Of(*device);
    ASSERT_TRUE(side);
    ASSERT_TRUE(Select(*device, side->interfaceNumber, c.alternate));
    c.setUp(*device);
    EXPECT_EQ(side->sink->Format(), c.format);
    EXPECT_EQ(side->clock->FollowsHost(), c.followsHost);

    // The rate is read as packets arrive: a rate set after the selection counts.
    const Speed speed = device->GetSpeed();
    const uint32_t slots = speed == Speed::High ? 8000 : 1000;
    // Whole frames in one slot of the bus. At 44100 Hz on high speed the division gives 5 out of
    // 5.5125, still less than one frame off, so the packet causes no violation.
    const uint32_t frames = c.rate / slots;
    // Sent through the device to the endpoint number and not to the sink directly, so the
    // attachment to that endpoint is tested as well.
    device->OutPacket(side->dataEndpoint, 10, 0, Silence(frames, c.format.FrameBytes()));
    EXPECT_EQ(side->sink->Rate(), c.rate);
    EXPECT_EQ(side->clock->NominalRate(), c.rate);
    EXPECT_TRUE(side->sink->Violations().empty());
    EXPECT_EQ(side->sink->Stats().framesReceived, frames);
}

INSTANTIATE_TEST_SUITE_P(
    Models, RenderSinkSelection,
    testing::Values(SelectionCase{"Uac20Subslot4", m::DefaultUac20Duplex, 1, SetClock48k, {2, 4}, 48000, false},
                    SelectionCase{"Uac20Subslot2", m::DefaultUac20Duplex, 2, Nothing, {2, 2}, 44100, false},
                    SelectionCase{"FourChannels", m::FixedDistribution51B8, 1, SetClock48k, {4, 4}, 48000, false},
                    SelectionCase{
                        "ThroughClockSelector", m::SelectorClockedDuplex, 1, SelectSecondClock, {2, 4}, 48000, false},
                    SelectionCase{"Uac10Subframe3", m::Uac10FullSpeedDuplex, 2, SetEndpoint48k, {2, 3}, 48000, false},
                    SelectionCase{"Uac10Synchronous", m::Uac10RenderOnlySync, 1, Nothing, {2, 2}, 32000, true}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

// ---- RenderSink: packet checks ----

// The default device at 48 kHz on alternate 1 (2 channels in 4-byte subslots: 8 bytes a
// frame, 6 frames a microframe), its render side attached afresh with `options`.
struct DefaultDevice
{
    std::unique_ptr<UsbDevice> device = m::DefaultUac20Duplex();
    RenderSide side;

    // Attaches a new render side in place of the model's own, then sets the rate, then selects.
    // The selection has to follow the attachment so that the new sink is the one that learns the
    // format. An interface number in the caller's options is overwritten.
    explicit DefaultDevice(RenderSideOptions options = {}, uint32_t rate = 48000, uint8_t alternate = 1)
    {
        options.interfaceNumber = m::kRenderInterface;
        side = *RenderSide::Attach(*device, options);
        AudioFunction::Of(*device)->SetClockRate(m::kClockSourceId, rate);
        // Not a fatal assertion: those return from the function, which gtest does not support in a
        // constructor.
        EXPECT_TRUE(Select(*device, m::kRenderInterface, alternate));
    }
    RenderSink& Sink() { return *side.sink; }
};

TEST(RenderSinkPackets, EachPacketIsCheckedAgainstTheClock)
{
    struct Case
    {
        const char* name;
        size_t bytes;
        std::optional<RenderViolation::Kind> violation;
    };
    // Six frames are due, and one more or less is allowed. A length that is no multiple of 8 bytes
    // is reported as a partial frame only: the single byte is also six frames short, yet it yields
    // one violation, not two. An empty packet passes.
    const Case cases[] = {
        {"nominal", 48, std::nullopt},
        {"one frame more", 56, std::nullopt},
        {"one frame fewer", 40, std::nullopt},
        {"two frames more", 64, RenderViolation::Kind::OffNominal},
        {"two frames fewer", 32, RenderViolation::Kind::OffNominal},
        {"a partial frame", 52, RenderViolation::Kind::PartialFrame},
        {"one byte", 1, RenderViolation::Kind::PartialFrame},
        {"zero-length: nothing at all", 0, std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new device for each row, so the counters start at zero and the violation found belongs
        // to this packet.
        DefaultDevice d;
        d.Sink().OnOutPacket(77, 3, Bytes(c.bytes, 0));
        const RenderSinkStats stats = d.Sink().Stats();
        std::vector<RenderViolation> violations = d.Sink().Violations();
        EXPECT_EQ(stats.packets, 1u);
        EXPECT_EQ(stats.zeroLengthPackets, c.bytes == 0 ? 1u : 0u);
        EXPECT_EQ(stats.bytesReceived, c.bytes);
        // The whole frames of a faulty packet still count: 52 bytes give 6 frames, with 4 bytes
        // left over.
        EXPECT_EQ(stats.framesReceived, c.bytes / 8);
        ASSERT_EQ(violations.size(), c.violation ? 1u : 0u);
        if (c.violation)
        {
            const RenderViolation& v = violations.front();
            EXPECT_EQ(v.kind, *c.violation);
            EXPECT_EQ(v.frame, 77u);
            EXPECT_EQ(v.microframe, 3);
            EXPECT_EQ(v.bytes, c.bytes);
            EXPECT_DOUBLE_EQ(v.expectedFrames, 6.0);
            EXPECT_FALSE(v.Describe().empty());
            EXPECT_EQ(stats.violations, 1u);
        }
    }
}

TEST(RenderSinkPackets, TheToleranceFollowsTheActualRateAndTheInterval)
{
    // 44.1 kHz on full speed: 44.1 frames a frame, so 44 and 45 both pass; 43 is 1.1 off.
    auto device = m::Uac10FullSpeedDuplex();
    RenderSide side = *RenderSide::Of(*device);
    ASSERT_TRUE(Select(*device, m::kRenderInterface, 1));
    side.sink->SetRate(44100);
    side.sink->OnOutPacket(1, 0, Silence(45, 4));
    side.sink->OnOutPacket(2, 0, Silence(44, 4));
    EXPECT_TRUE(side.sink->Violations().empty());
    side.sink->OnOutPacket(3, 0, Silence(43, 4));
    EXPECT_EQ(side.sink->Stats().violations, 1u);

    // The same device running 5000 ppm fast consumes 44.3205 a frame: 43 is now 1.32 off,
    // 45 is fine.
    side.clock->SetPpm(5000);
    // 45 is 0.68 above 44.3205, within the one frame allowed, so the count stays at the one
    // violation from before.
    side.sink->OnOutPacket(4, 0, Silence(45, 4));
    EXPECT_EQ(side.sink->Stats().violations, 1u);

    // An interval of 2 frames doubles what a packet must carry.
    side.sink->SetIntervalMicroframes(16);
    side.sink->OnOutPacket(5, 0, Silence(89, 4));
    EXPECT_EQ(side.sink->Stats().violations, 1u);
    side.sink->OnOutPacket(7, 0, Silence(45, 4));
    EXPECT_EQ(side.sink->Stats().violations, 2u);
}

TEST(RenderSinkPackets, LengthPrefixedPacketsCarryTheirPayloadLength)
{
    auto device = m::VendorClassLengthPrefixed();
    RenderSide side = *RenderSide::Of(*device);
    EXPECT_TRUE(side.sink->Options().lengthPrefixed) << "1686:00DD is flagged by its IDs";
    ASSERT_TRUE(Select(*device, m::kRenderInterface, 1));
    AudioFunction::Of(*device)->SetClockRate(m::kClockSourceId, 48000);
    RenderSink& sink = *side.sink;

    // The prefix states the payload's bytes and does not count itself: 6 frames of 8 bytes are 48,
    // and the packet on the wire is 52.
    sink.OnOutPacket(0, 0, Prefixed(48, Silence(6, 8)));
    EXPECT_TRUE(sink.Violations().empty());
    sink.OnOutPacket(0, 1, Prefixed(0, {})); // a transfer's trailing packet: only a zero prefix
    // States 40 where 48 bytes follow. The payload is counted by what arrived, so this packet
    // still adds six frames to the total below.
    sink.OnOutPacket(0, 2, Prefixed(40, Silence(6, 8)));
    // Three bytes cannot hold the four-byte prefix. They appear in wireBytes but not as payload or
    // frames.
    sink.OnOutPacket(0, 3, Bytes{48, 0, 0});
    sink.OnOutPacket(0, 4, Prefixed(64, Silence(8, 8))); // a true prefix on too long a packet

    std::vector<RenderViolation> violations = sink.Violations();
    // Fatal because the entries are indexed next. The first two packets add none, so the list
    // starts with the third packet, sent in microframe 2.
    ASSERT_EQ(violations.size(), 3u);
    EXPECT_EQ(violations[0].kind, RenderViolation::Kind::BadPrefix);
    EXPECT_EQ(violations[0].prefix, 40u);
    EXPECT_EQ(violations[0].microframe, 2);
    EXPECT_EQ(violations[1].kind, RenderViolation::Kind::MissingPrefix);
    EXPECT_EQ(violations[2].kind, RenderViolation::Kind::OffNominal);
    const RenderSinkStats stats = sink.Stats();
    EXPECT_EQ(stats.zeroLengthPackets, 1u);
    EXPECT_EQ(stats.framesReceived, 6u + 6u + 8u);
    EXPECT_EQ(stats.bytesReceived, 8u * 20u) << "prefixes are not payload";
    // The payload's 160 bytes, four complete prefixes and the three stray bytes make 179.
    EXPECT_EQ(stats.wireBytes, 8u * 20u + 4 * 4u + 3u);

    // Another device's packets are plain samples: a 4-byte prefix would be a partial frame.
    DefaultDevice plain;
    EXPECT_FALSE(plain.Sink().Options().lengthPrefixed);
    plain.Sink().OnOutPacket(0, 0, Prefixed(48, Silence(6, 8)));
    ASSERT_EQ(plain.Sink().Violations().size(), 1u);
    EXPECT_EQ(plain.Sink().Violations()[0].kind, RenderViolation::Kind::PartialFrame);
}

TEST(RenderSinkPackets, PacketsWithoutAKnownFormatAreViolations)
{
    auto device = m::DefaultUac20Duplex();
    RenderSide side = *RenderSide::Of(*device);
    side.sink->OnOutPacket(0, 0, Silence(6, 8)); // never selected
    ASSERT_EQ(side.sink->Violations().size(), 1u);
    EXPECT_EQ(side.sink->Violations()[0].kind, RenderViolation::Kind::NoFormat);
    // Without a format the size of a frame is unknown, so the 48 bytes cannot be counted as
    // frames.
    EXPECT_EQ(side.sink->Stats().framesReceived, 0u);
}

// ---- RenderSink: the FIFO ----

TEST(RenderSinkFifo, ExactRatePacketsKeepItFlat)
{
    struct Case
    {
        const char* name;
        std::unique_ptr<UsbDevice> (*make)();
        uint32_t rate;
        uint32_t frameBytes;
        // Widest swing allowed between draining and filling. It is the nominal packet rounded up,
        // with one extra frame for 44.1 kHz: 5.5125 gives 7 on high speed, 44.1 gives 46 on full
        // speed.
        uint32_t spread; // largest packet: how far the level swings between drain and push
    };
    const Case cases[] = {
        {"48 kHz high speed", m::DefaultUac20Duplex, 48000, 8, 6},
        {"44.1 kHz high speed", m::DefaultUac20Duplex, 44100, 8, 7},
        {"44.1 kHz full speed", m::Uac10FullSpeedDuplex, 44100, 4, 46},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto device = c.make();
        RenderSide side = *RenderSide::Of(*device);
        ASSERT_TRUE(Select(*device, m::kRenderInterface, 1));
        side.sink->SetRate(c.rate);
        RenderSink& sink = *side.sink;
        // Playing starts at half the capacity, so the level is measured against that. At 44.1 kHz
        // the 16 ms are 705.6 frames, cut to 705, and half of that is 352.
        const uint32_t start = sink.CapacityFrames() / 2;
        EXPECT_EQ(sink.CapacityFrames(), c.rate * 16 / 1000) << "16 ms of frames";

        // The host's share of each (micro)frame: the whole frames of the exact rate so far.
        BusCursor bus{device->GetSpeed(), 5000, 0};
        uint64_t sent = 0;
        const uint64_t slots = uint64_t{bus.SlotsPerSecond()} * 10;
        for (uint64_t i = 1; i <= slots; ++i)
        {
            // Each packet is the difference of two running totals, so the fraction carries over:
            // at 44.1 kHz on high speed the totals are 5, 11, 16 and the packets 5, 6, 5. Starting
            // at 1 makes the first packet carry the first slot's share.
            const uint64_t due = uint64_t{c.rate} * i / bus.SlotsPerSecond();
            sink.OnOutPacket(bus.frame, bus.microframe, Silence(static_cast<uint32_t>(due - sent), c.frameBytes));
            sent = due;
            bus.Next();
        }
        const RenderSinkStats stats = sink.Stats();
        EXPECT_TRUE(sink.Violations().empty());
        EXPECT_TRUE(stats.playing);
        EXPECT_EQ(stats.framesReceived, uint64_t{c.rate} * 10);
        EXPECT_EQ(stats.underrunFrames, 0u);
        EXPECT_EQ(stats.overrunFrames, 0u);
        // Written as a sum because the levels are unsigned; a subtraction below zero would wrap to
        // a huge number and pass.
        EXPECT_GE(stats.minFill + c.spread, start) << "the level never sinks below where it started";
        EXPECT_LE(stats.maxFill, start + c.spread);
        EXPECT_LE(stats.maxFill - stats.minFill, c.spread + 1);
        // Frames are conserved: with nothing dropped, what arrived has either been played or is
        // still waiting.
        EXPECT_EQ(stats.framesConsumed + stats.fill, stats.framesReceived);
    }
}

TEST(RenderSinkFifo, UnderrunsAndOverrunsAreCountedInFrames)
{
    RenderSideOptions options;
    // Small levels chosen around packets of six frames: the second packet reaches the start level
    // exactly, and 20 is soon overfilled.
    options.sink.startFrames = 12;
    options.sink.capacityFrames = 20;
    DefaultDevice d(options);
    RenderSink& sink = d.Sink();

    sink.OnOutPacket(100, 0, Silence(6, 8));
    EXPECT_FALSE(sink.Playing()) << "6 frames are below the start level";
    sink.OnOutPacket(100, 1, Silence(6, 8));
    EXPECT_TRUE(sink.Playing());
    EXPECT_EQ(sink.FillFrames(), 12u);

    // Nothing arrives for four microframes: the device wants 24 frames and has 12.
    sink.AdvanceTo(100, 5);
    RenderSinkStats stats = sink.Stats();
    EXPECT_EQ(stats.fill, 0u);
    EXPECT_EQ(stats.underrunFrames, 12u);
    EXPECT_EQ(stats.underruns, 1u);
    EXPECT_EQ(stats.framesConsumed, 12u);
    EXPECT_EQ(stats.minFill, 0u);

    // A burst above the capacity, all in that microframe (no drain between): what does
    // not fit is dropped.
    for (int i = 0; i < 3; ++i)
    {
        // Seven frames are within tolerance, so only the FIFO is put to the test: 3 x 7 = 21
        // against a capacity of 20 loses one frame.
        sink.OnOutPacket(100, 5, Silence(7, 8));
    }
    stats = sink.Stats();
    EXPECT_EQ(stats.fill, 20u);
    EXPECT_EQ(stats.maxFill, 20u);
    EXPECT_EQ(stats.overrunFrames, 1u);

    // A new selection starts a new stream: empty, waiting for the start level again, with
    // the counters carried on.
    ASSERT_TRUE(Select(*d.device, m::kRenderInterface, 1));
    EXPECT_FALSE(sink.Playing());
    EXPECT_EQ(sink.FillFrames(), 0u);
    EXPECT_EQ(sink.Stats().underrunFrames, 12u);
    sink.ResetStats();
    EXPECT_EQ(sink.Stats().underrunFrames, 0u);
    EXPECT_EQ(sink.Stats().packets, 0u);
}

TEST(RenderSinkFifo, DriftDrainsFasterOrSlowerAndTheFeedbackFollows)
{
    struct Case
    {
        double ppm;
        // A fast device drains more than arrives, so the level falls as the feedback value rises:
        // 200 ppm of 48000 is 9.6 frames a second, 576 in a minute.
        int64_t fillChange; // over 60 s of exactly nominal packets
        uint32_t feedback;  // 16.16 frames per microframe
    };
    const Case cases[] = {{200, -576, 0x6004E}, {-200, 576, 0x5FFB1}, {0, 0, 0x60000}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.ppm) + " ppm");
        RenderSideOptions options;
        // Starting at 2048 of 4096 leaves room for 576 frames either way, so the whole drift shows
        // in the level and neither end cuts it short.
        options.sink.capacityFrames = 4096;
        options.sink.startFrames = 2048;
        // With the nudge on, the value would also depend on the level; off, it is the bare clock
        // rate and can be compared exactly.
        options.feedback.nudge = false;
        DefaultDevice d(options);
        d.side.clock->SetPpm(c.ppm);
        ASSERT_TRUE(d.side.feedback);

        BusCursor bus{Speed::High, 0, 0};
        for (int i = 0; i < 8000 * 60; ++i)
        {
            d.Sink().OnOutPacket(bus.frame, bus.microframe, Silence(6, 8));
            bus.Next();
        }
        const RenderSinkStats stats = d.Sink().Stats();
        EXPECT_TRUE(d.Sink().Violations().empty()) << "200 ppm is 0.0012 frames a packet";
        EXPECT_EQ(stats.underrunFrames, 0u);
        EXPECT_EQ(stats.overrunFrames, 0u);
        // The margin of 10 covers the swing of a single six-frame packet, since the reading may
        // fall just before or after a drain.
        EXPECT_NEAR(static_cast<double>(stats.fill), 2048.0 + c.fillChange, 10.0);
        EXPECT_EQ(d.side.feedback->Value(), c.feedback);

        Bytes packet(4);
        EXPECT_EQ(d.device->InPacket(m::kFeedbackEndpoint, bus.frame, 0, packet), 4u);
        EXPECT_EQ(packet, (Bytes{static_cast<uint8_t>(c.feedback), static_cast<uint8_t>(c.feedback >> 8),
                                 static_cast<uint8_t>(c.feedback >> 16), 0}));
    }
}

// A host that follows the feedback value as the driver's explicit-feedback plan does (one
// accumulator addition per microframe, whole frames out, the fraction carried) and reads
// the feedback endpoint once per millisecond: the nudge keeps the FIFO near half full
// through drift and a change of drift, and every packet stays within tolerance.
TEST(RenderSinkFifo, AHostFollowingTheFeedbackStaysBounded)
{
    for (double ppm : {200.0, -200.0})
    {
        SCOPED_TRACE(std::to_string(ppm) + " ppm");
        DefaultDevice d;
        d.side.clock->SetPpm(ppm);
        RenderSink& sink = d.Sink();

        BusCursor bus{Speed::High, 0, 0};
        uint32_t value = 0x60000; // nominal until the first value is read
        uint32_t accumulator = 0;
        Bytes feedback(4);
        for (int i = 0; i < 8000 * 60; ++i)
        {
            if (i == 8000 * 30)
            {
                d.side.clock->SetPpm(-ppm); // the drift turns round half way
            }
            // The microframe test comes first, so the endpoint is read once a millisecond and not
            // in all eight microframes. If an answer is not four bytes long, the host stays with
            // its last value.
            if (bus.microframe == 0 && d.device->InPacket(m::kFeedbackEndpoint, bus.frame, 0, feedback) == 4)
            {
                value = ReadU32(feedback, 0);
            }
            // Adds a 16.16 value, sends the whole part and keeps the fraction. With 0x6004E, 78
            // parts in 65536 are left over each time, so about every 840 microframes a packet has
            // 7 frames instead of 6. Dropping the remainder would send a constant 6 and ignore the
            // feedback.
            accumulator += value;
            const uint32_t frames = accumulator >> 16;
            accumulator &= 0xFFFF;
            d.device->OutPacket(m::kRenderEndpoint, bus.frame, bus.microframe, Silence(frames, 8));
            bus.Next();
        }
        const RenderSinkStats stats = sink.Stats();
        const uint32_t half = sink.CapacityFrames() / 2;
        EXPECT_EQ(half, 384u);
        // front() runs only if the check fails, when there is at least one violation.
        EXPECT_TRUE(sink.Violations().empty()) << sink.Violations().front().Describe();
        EXPECT_EQ(stats.underrunFrames, 0u);
        EXPECT_EQ(stats.overrunFrames, 0u);
        // Both bounds stay within 16 frames of half full. The 288 is 9.6 frames a second over the
        // 30 s before the drift turns; the sum on the left avoids an unsigned subtraction.
        EXPECT_GT(stats.minFill + 16, half) << "unfollowed, the drift would take 288 frames";
        EXPECT_LT(stats.maxFill, half + 16);
        // One read a millisecond makes 60,000 in a minute; the limit leaves a little slack but
        // shows that the host really was being answered.
        EXPECT_GT(d.side.feedback->PacketsAnswered(), 59'000u);
    }
}

// ---- RenderSink: decoding ----

TEST(RenderSinkDecoding, SamplesAreLittleEndianSignedIntegersOfTheSlotSize)
{
    struct Case
    {
        uint8_t slotBytes;
        Bytes frame; // 2 channels
        int32_t left, right;
        uint64_t checksum; // FNV-1a 64 of the packet: the frame six times
    };
    // Extremes and small negatives for each size show the sign extension: 00 00 80 in three bytes
    // is -8388608, and FE FF FF is -2, not 16777214.
    const Case cases[] = {
        {2, {0x00, 0x80, 0xFF, 0x7F}, -32768, 32767, 0xC58EF7E0CF54CD69},
        {2, {0xFF, 0xFF, 0x34, 0x12}, -1, 0x1234, 0x8F6D7344C7043D25},
        {3, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}, -8388608, 8388607, 0x2C8D006EB0D24ABD},
        {3, {0xFE, 0xFF, 0xFF, 0x56, 0x34, 0x12}, -2, 0x123456, 0x5C11E1E63E3CDBE5},
        {4, {0x00, 0x00, 0x00, 0x80, 0x00, 0x01, 0x00, 0x00}, INT32_MIN, 0x100, 0xCF3CFC67C2C494C5},
        {4, {0x00, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12}, -256, 0x12345678, 0xE01F330DB6CBADF5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.slotBytes) + "-byte slots");
        DefaultDevice d;
        RenderSink& sink = d.Sink();
        // Replaces the format learned from the selection, so one device serves all three sizes
        // without needing a matching alternate.
        sink.SetFormat(RenderFormat{2, c.slotBytes});
        Bytes packet;
        // Six frames are what 48 kHz needs in a microframe. A single frame would decode as well
        // but would be reported as off nominal.
        for (int i = 0; i < 6; ++i)
        {
            packet.insert(packet.end(), c.frame.begin(), c.frame.end());
        }
        sink.OnOutPacket(0, 0, packet);
        EXPECT_TRUE(sink.Violations().empty());
        DecodedFrames decoded = sink.Decoded();
        EXPECT_EQ(decoded.first, 0u);
        EXPECT_EQ(decoded.channels, 2);
        ASSERT_EQ(decoded.Frames(), 6u);
        // Read from the last frame, so a wrong step from frame to frame would show; indices past
        // the end give an empty result instead of a value.
        EXPECT_EQ(decoded.At(5, 0), c.left);
        EXPECT_EQ(decoded.At(5, 1), c.right);
        EXPECT_FALSE(decoded.At(5, 2)) << "no third channel";
        EXPECT_FALSE(decoded.At(6, 0)) << "no seventh frame";
        EXPECT_EQ(sink.Checksum(), c.checksum);
    }
}

TEST(RenderSinkDecoding, KeepsTheLatestFramesWithTheirStreamIndex)
{
    RenderSideOptions options;
    options.sink.keepFrames = 10;
    DefaultDevice d(options, 48000, 2); // 2 channels of 2 bytes
    RenderSink& sink = d.Sink();
    BusCursor bus{Speed::High, 0, 0};
    int16_t next = 0;
    for (int p = 0; p < 4; ++p)
    {
        Bytes packet;
        // The left sample is the frame's own index and the right one its negative, so a lost
        // frame, a shifted index or swapped channels would each change a compared value.
        for (int f = 0; f < 6; ++f, ++next)
        {
            for (int16_t sample : {next, static_cast<int16_t>(-next)})
            {
                packet.push_back(static_cast<uint8_t>(sample));
                packet.push_back(static_cast<uint8_t>(sample >> 8));
            }
        }
        sink.OnOutPacket(bus.frame, bus.microframe, packet);
        bus.Next();
    }
    DecodedFrames decoded = sink.Decoded();
    EXPECT_EQ(decoded.first, 14u) << "24 frames received, the latest 10 kept";
    ASSERT_EQ(decoded.Frames(), 10u);
    // Frames are addressed by their place in the whole stream, not in the buffer: with 24 received
    // and 10 kept, 14 to 23 remain and 13 is gone.
    for (uint64_t f = 14; f < 24; ++f)
    {
        EXPECT_EQ(decoded.At(f, 0), static_cast<int32_t>(f));
        EXPECT_EQ(decoded.At(f, 1), -static_cast<int32_t>(f));
    }
    EXPECT_FALSE(decoded.At(13, 0));
    // Covers the bytes of all four packets, including the frames that are no longer kept for
    // decoding.
    EXPECT_EQ(sink.Checksum(), 0xEA4254F264DE5720u) << "FNV-1a 64 runs on across packets";
    sink.ResetStats();
    EXPECT_EQ(sink.Checksum(), 0xCBF29CE484222325u) << "the offset basis: no bytes";
}

// The checksum is 64-bit FNV-1a; these are its published test vectors.
TEST(RenderSinkChecksum, IsFnv1a64)
{
    struct Case
    {
        std::string_view text;
        uint64_t hash;
    };
    const Case cases[] = {
        {"", 0xCBF29CE484222325},
        {"a", 0xAF63DC4C8601EC8C},
        {"foobar", 0x85944171F73967E8},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.text));
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
        EXPECT_EQ(RenderSink::ChecksumBytes(RenderSink::kChecksumSeed, bytes), c.hash);
        // Fed in two pieces, it is the same: the state runs on.
        const size_t half = bytes.size() / 2;
        // The result of the first piece is the starting state of the second. "foobar" splits into
        // 3 and 3 bytes; "a" into 0 and 1, so an empty piece must leave the state unchanged.
        EXPECT_EQ(RenderSink::ChecksumBytes(RenderSink::ChecksumBytes(RenderSink::kChecksumSeed, bytes.first(half)),
                                            bytes.subspan(half)),
                  c.hash);
    }
}

// ---- FeedbackSource ----

TEST(FeedbackSource, AnswersTheRateInTheBusFormat)
{
    struct Case
    {
        const char* name;
        Speed speed;
        uint32_t rate;
        Bytes wire;
    };
    // High speed sends four bytes and full speed three, lowest byte first. 44.1 kHz is 5.5125
    // frames a microframe, 0x58333, sent as 33 83 05 00; on full speed it is 44.1 frames a
    // millisecond, 0xB0666, sent as 66 06 0B.
    const Case cases[] = {
        {"48 kHz, 16.16", Speed::High, 48000, {0x00, 0x00, 0x06, 0x00}},
        {"44.1 kHz, 16.16", Speed::High, 44100, {0x33, 0x83, 0x05, 0x00}},
        {"48 kHz, 10.14", Speed::Full, 48000, {0x00, 0x00, 0x0C}},
        {"44.1 kHz, 10.14", Speed::Full, 44100, {0x66, 0x06, 0x0B}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FeedbackSource source(c.speed, std::make_shared<DeviceClock>(c.rate));
        // The buffer is longer than either format and filled with a marker, so a byte written past
        // the value would be seen.
        Bytes packet(8, 0xEE);
        ASSERT_EQ(source.OnInPacket(0, 0, packet), c.wire.size());
        EXPECT_EQ(Bytes(packet.begin(), packet.begin() + c.wire.size()), c.wire);
        EXPECT_EQ(packet[c.wire.size()], 0xEE) << "nothing written past the value";
        Bytes tooSmall(c.wire.size() - 1);
        EXPECT_EQ(source.OnInPacket(0, 0, tooSmall), 0u) << "no room: no half value";
    }

    // The class 1.0 device's feedback endpoint, through the device.
    auto device = m::Uac10FullSpeedDuplex();
    RenderSide side = *RenderSide::Of(*device);
    ASSERT_EQ(side.feedbackEndpoint, m::kFeedbackEndpoint);
    ASSERT_TRUE(Select(*device, m::kRenderInterface, 1));
    // Sets the rate after the selection, and no packets are sent. The device is therefore not
    // playing, no nudge is added, and the bytes compared are the rate alone.
    SetEndpoint48k(*device);
    side.clock->SetPpm(-200);
    Bytes packet(3);
    ASSERT_EQ(device->InPacket(m::kFeedbackEndpoint, 3, 0, packet), 3u);
    EXPECT_EQ(packet, (Bytes{0x62, 0xFF, 0x0B})) << "0xBFF62: 48 kHz -200 ppm in 10.14";
}

TEST(FeedbackSource, TheNudgeLeansTowardHalfFullWithinItsLimit)
{
    RenderSideOptions options;
    // A capacity of 1000 makes the target 500. The low start level lets the device play after two
    // packets, while it is still far below that target.
    options.sink.capacityFrames = 1000;
    options.sink.startFrames = 12;
    DefaultDevice d(options);
    FeedbackSource& feedback = *d.side.feedback;
    EXPECT_EQ(feedback.Value(), 0x60000u) << "no nudge before the device plays";

    d.Sink().OnOutPacket(0, 0, Silence(6, 8));
    d.Sink().OnOutPacket(0, 1, Silence(6, 8));
    ASSERT_TRUE(d.Sink().Playing());
    // 12 frames against a target of 500: 488 / (500 ms x 8) = 0.122 frames a microframe,
    // limited to 1/32.
    EXPECT_EQ(feedback.Value(), 0x60000u + 2048u);

    // Above half: asks for less, proportionally (-76 / 4000 frames a microframe).
    for (int i = 0; i < 94; ++i)
    {
        d.Sink().OnOutPacket(0, 1, Silence(6, 8)); // the same microframe: no drain between
    }
    // 12 + 94 x 6 = 576, which is 76 above the target. In 16.16 that is 76 / 4000 x 65536 =
    // 1245.2, cut to 1245 in the next check and well inside the limit.
    ASSERT_EQ(d.Sink().FillFrames(), 576u);
    EXPECT_EQ(feedback.Value(), 0x60000u - 1245u);
    // The rate without the nudge stays at 6 frames although the value sent has moved.
    EXPECT_EQ(feedback.RateValue(), 0x60000u);

    feedback.Freeze(true);
    // Changing the clock while frozen is what proves the freeze: a value computed now would be
    // higher.
    d.side.clock->SetPpm(1000);
    EXPECT_EQ(feedback.Value(), 0x60000u - 1245u) << "frozen";
    // The override is set while still frozen and takes precedence; it reaches the bus as well as
    // Value().
    feedback.Override(0x12345);
    EXPECT_EQ(feedback.Value(), 0x12345u);
    Bytes packet(4);
    ASSERT_EQ(d.device->InPacket(m::kFeedbackEndpoint, 0, 2, packet), 4u);
    EXPECT_EQ(packet, (Bytes{0x45, 0x23, 0x01, 0x00}));
    EXPECT_EQ(feedback.LastAnswered(), 0x12345u);
    feedback.Override(std::nullopt);
    feedback.Freeze(false);
    // The clock's 1000 ppm were set during the freeze and show only now that both holds are
    // lifted.
    EXPECT_GT(feedback.RateValue(), 0x60000u) << "computed again, at the new drift";
}

// ---- RenderSide ----

TEST(RenderSide, EveryCatalogModelWithARenderInterfaceHasOne)
{
    struct Expected
    {
        const char* model;
        // A zero in the third place means no feedback endpoint, and the list is empty for a model
        // with no render interface.
        std::vector<std::array<uint8_t, 3>> sides; // interface, data, feedback
        bool lengthPrefixed;
    };
    const Expected expected[] = {
        {"uac2-duplex", {{1, 0x01, 0x81}}, false},
        {"uac1-duplex", {{1, 0x01, 0x81}}, false},
        {"uac1-render-sync", {{1, 0x01, 0}}, false},
        {"quirk-7a1f-51af", {{1, 0x01, 0}}, false},
        {"quirk-7a1f-51b8", {{1, 0x01, 0}}, false},
        {"quirk-1686-00dd", {{1, 0x01, 0x81}}, true},
        {"quirk-0499-1504", {{1, 0x01, 0x81}}, false},
        {"quirk-20b1-0002", {{1, 0x01, 0x81}}, false},
        {"uac2-8ch-384k", {{1, 0x01, 0x81}}, false},
        {"uac2-clock-selector", {{1, 0x01, 0x81}}, false},
        {"uac2-separate-clocks", {{1, 0x01, 0x81}}, false},
        {"uac2-implicit-feedback", {{1, 0x01, 0}}, false},
        {"uac2-second-render", {{1, 0x01, 0x81}, {3, 0x03, 0x83}}, false},
        {"uac2-control-only", {}, false},
    };
    // A model added to the catalog fails here until it gets a row, so the loop cannot pass it by
    // silently.
    ASSERT_EQ(std::size(expected), m::Catalog().size());
    for (const Expected& e : expected)
    {
        SCOPED_TRACE(e.model);
        const m::ModelEntry* entry = m::FindModel(e.model);
        ASSERT_NE(entry, nullptr);
        auto device = entry->make();
        std::vector<RenderSide> sides = RenderSide::AllOf(*device);
        // Fatal, because the loop below indexes both lists with the same number.
        ASSERT_EQ(sides.size(), e.sides.size());
        for (size_t i = 0; i < sides.size(); ++i)
        {
            EXPECT_EQ(sides[i].interfaceNumber, e.sides[i][0]);
            EXPECT_EQ(sides[i].dataEndpoint, e.sides[i][1]);
            EXPECT_EQ(sides[i].feedbackEndpoint, e.sides[i][2]);
            EXPECT_EQ(sides[i].feedback != nullptr, e.sides[i][2] != 0);
            // What the device calls for this endpoint must be the same sink object that the side
            // hands to the test, or its counters would belong to something else.
            EXPECT_EQ(device->GetEndpointBehaviour(e.sides[i][1]), sides[i].sink);
            EXPECT_EQ(sides[i].sink->Options().lengthPrefixed, e.lengthPrefixed);
            EXPECT_EQ(sides[i].clock, sides.front().clock) << "one device clock for every render interface";
        }
        EXPECT_EQ(RenderSide::Of(*device).has_value(), !e.sides.empty());
        EXPECT_FALSE(RenderSide::Of(*device, 2)) << "the capture interface is no render interface";
    }
}

TEST(RenderSide, AttachingAgainReplacesTheInterfacesBehaviours)
{
    auto device = m::SecondRenderInterface();
    // Taken before attaching, so that the sink in use until then can be compared with the new one.
    RenderSide first = *RenderSide::Of(*device, 3);
    auto clock = std::make_shared<DeviceClock>(96000, 50);
    RenderSideOptions options;
    options.interfaceNumber = 3;
    // Passes in the clock to use; the side must keep this very object, where otherwise the render
    // interfaces of a model share one.
    options.clock = clock;
    RenderSide again = *RenderSide::Attach(*device, options);
    EXPECT_NE(again.sink, first.sink);
    EXPECT_EQ(again.clock, clock);
    EXPECT_EQ(device->GetEndpointBehaviour(m::kSecondRenderEndpoint), again.sink);
    EXPECT_EQ(device->GetEndpointBehaviour(m::kSecondFeedbackEndpoint), again.feedback);
    // Still two sides: the new one took the place of the old for interface 3 and was not added as
    // a third.
    ASSERT_EQ(RenderSide::AllOf(*device).size(), 2u);
    EXPECT_EQ(RenderSide::Of(*device, 3)->sink, again.sink);

    // The same options with only the interface changed, so the missing OUT endpoint is the reason
    // for the empty result.
    options.interfaceNumber = 2;
    EXPECT_FALSE(RenderSide::Attach(*device, options)) << "interface 2 has no OUT data endpoint";
}

} // namespace
