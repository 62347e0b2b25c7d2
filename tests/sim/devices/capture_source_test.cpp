// The simulated device's capture side: packet sizes paced by the device clock, the
// sample-counter pattern the audio engine's checker expects, the scripted faults, the
// restart at a selection, and the feedback endpoint's scripted failures and seeded loss.
// Packets are asked for at bus times the test chooses; no platform time passes.
#include "sim/audio/sequence_signal.h"
#include "sim/devices/audio_function.h"
#include "sim/devices/capture_source.h"
#include "sim/devices/device_models.h"
#include "sim/devices/render_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace
{

using namespace sim::devices;
namespace m = sim::devices::models;

// Brings the device to configuration 1 if it is not there yet, then issues SET_INTERFACE with the
// alternate in wValue and the interface in wIndex. It reports false if either request stalls. The
// configuration request is skipped once configured because USB's SET_CONFIGURATION returns
// interfaces to alternate 0, which would undo an earlier selection on the same device.
bool Select(UsbDevice& device, uint8_t interfaceNumber, uint8_t alternate)
{
    if (device.CurrentConfiguration() != 1 &&
        device.Control({0x00, standard_request::kSetConfiguration, 1, 0, 0}).stall)
    {
        return false;
    }
    return !device.Control({0x01, standard_request::kSetInterface, alternate, interfaceNumber, 0}).stall;
}

// The rate travels as three little-endian bytes, 0x00BB80 = 48000. The request names the endpoint
// rather than a clock, so it belongs after the alternate carrying that endpoint is selected. A
// failed ASSERT here returns from this helper only; the caller carries on with the test marked
// failed.
void SetCaptureEndpoint48k(UsbDevice& device)
{
    const uint8_t rate[] = {0x80, 0xBB, 0x00};
    ASSERT_FALSE(device.Control({0x22, audio_request::kCur, 0x0100, m::kCaptureEndpoint, 3}, rate).stall);
}

// Walks bus (micro)frames as the host controller does.
struct BusCursor
{
    Speed speed = Speed::High;
    uint32_t frame = 0;
    uint8_t microframe = 0;

    // At full speed the short circuit leaves `microframe` untouched and each call is a whole
    // frame; at high speed eight calls make one frame. The frame number is an unsigned 32-bit
    // count, so it wraps to 0 after 0xFFFFFFFF.
    void Next()
    {
        if (speed == Speed::Full || ++microframe == 8)
        {
            microframe = 0;
            ++frame;
        }
    }
    uint32_t SlotsPerSecond() const { return speed == Speed::High ? 8000 : 1000; }
};

// The checker wants the container width in bits beside the valid width, so a 4-byte slot with 24
// valid bits becomes 32/24.
sim::audio::StreamFormat StreamFormatOf(const CaptureFormat& f)
{
    sim::audio::StreamFormat s;
    s.channels = f.channels;
    s.bitsPerSample = static_cast<uint16_t>(8 * f.slotBytes);
    s.validBitsPerSample = f.validBits;
    return s;
}

// Assembles one channel's slot from little-endian bytes as a raw unsigned value. Padding is kept,
// so counter 18 in a 24-in-32 slot reads as 18 << 8 while in a 16-bit slot it reads as 18. There
// is no bounds check: callers establish the packet's size first.
uint32_t Slot(const Bytes& packet, size_t frame, unsigned channel, const CaptureFormat& f)
{
    uint32_t value = 0;
    const size_t at = frame * f.FrameBytes() + size_t{channel} * f.slotBytes;
    for (unsigned i = 0; i < f.slotBytes; ++i)
    {
        value |= uint32_t{packet[at + i]} << (8 * i);
    }
    return value;
}

// A device with its capture interface selected at 48 kHz, read through the device as the
// host controller reads it, each packet into a buffer of the pipe's largest packet.
struct Recorder
{
    std::unique_ptr<UsbDevice> device;
    CaptureSide side;
    BusCursor bus;

    // The order matters: find the capture side, place the cursor one slot past zero, set the clock
    // rate, select the alternate, and at full speed set the endpoint rate last. The model passed
    // in must have a capture interface, since the optional from `CaptureSide::Of` is dereferenced
    // unchecked.
    explicit Recorder(std::unique_ptr<UsbDevice> made, uint8_t alternate = 1) : device(std::move(made))
    {
        side = *CaptureSide::Of(*device);
        // The first packet covers the interval before it: from bus time 0, where the clock's
        // count starts.
        bus.speed = device->GetSpeed();
        // High speed therefore begins at frame 0, microframe 1, and full speed at frame 1.
        bus.Next();
        if (auto function = AudioFunction::Of(*device); function && function->ClockRate(m::kClockSourceId))
        {
            function->SetClockRate(m::kClockSourceId, 48000);
        }
        // EXPECT, because gtest's ASSERT macros return from the enclosing function in a way a
        // constructor does not allow.
        EXPECT_TRUE(Select(*device, m::kCaptureInterface, alternate));
        if (bus.speed == Speed::Full)
        {
            SetCaptureEndpoint48k(*device);
        }
    }
    CaptureSource& Source() { return *side.source; }

    // One packet at the cursor, then the cursor moves on; a failed packet reads empty, with
    // `failed` set.
    Bytes Next(bool* failed = nullptr)
    {
        // The 0xEE fill differs from the zeros that open the pattern, so bytes the source reports
        // but never writes do not pass for samples.
        Bytes packet(side.source->MaxPacketBytes(), 0xEE);
        const size_t answered = device->InPacket(m::kCaptureEndpoint, bus.frame, bus.microframe, packet);
        // The cursor moves even after a failed packet, because bus time passes whatever the device
        // answers.
        bus.Next();
        if (failed)
        {
            *failed = answered == EndpointBehaviour::kPacketError;
        }
        // The error value is a marker, not a length, so it must not reach `resize`. A failed
        // packet and a successful empty one both come back empty; only `failed` tells them apart.
        packet.resize(answered == EndpointBehaviour::kPacketError ? 0 : answered);
        return packet;
    }
};

// ---- Packet sizes and the pattern ----

TEST(CaptureSource, PacketsFollowTheDriftingClockAndSumToItsFramesExactly)
{
    struct Case
    {
        const char* name;
        std::unique_ptr<UsbDevice> (*make)();
        double ppm;
        // At +100 ppm, 48004.8 gives 48004; at -100 ppm, 47995.2 gives 47995.
        uint64_t framesInOneSecond; // floor(48000 x (1 + ppm / 10^6))
    };
    const Case cases[] = {
        {"high speed, +100 ppm", m::DefaultUac20Duplex, 100, 48004},
        {"high speed, -100 ppm", m::DefaultUac20Duplex, -100, 47995},
        {"full speed, +100 ppm", m::Uac10FullSpeedDuplex, 100, 48004},
        {"full speed, -100 ppm", m::Uac10FullSpeedDuplex, -100, 47995},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Recorder r(c.make());
        // Set before the first packet, so the whole second runs at one drift.
        r.side.clock->SetPpm(c.ppm);
        const CaptureFormat format = r.Source().Format();
        ASSERT_TRUE(format.Valid());
        sim::audio::SequenceChecker checker(StreamFormatOf(format));
        // The exact, fractional share of a packet: 6.0006 frames a microframe at high speed with
        // +100 ppm, 48.0048 a frame at full speed.
        const double perPacket = 48000.0 * (1 + c.ppm * 1e-6) / r.bus.SlotsPerSecond();

        uint64_t total = 0;
        for (uint32_t i = 0; i < r.bus.SlotsPerSecond(); ++i)
        {
            const Bytes packet = r.Next();
            ASSERT_EQ(packet.size() % format.FrameBytes(), 0u);
            const uint64_t frames = packet.size() / format.FrameBytes();
            // A packet holds whole frames, so it may only be one of the two integers around the
            // exact share, such as 6 or 7 for 6.0006. The total below then shows that the
            // fractions were carried over and not rounded away.
            ASSERT_LT(std::abs(static_cast<double>(frames) - perPacket), 1.0) << "packet " << i;
            checker.Feed(packet.data(), static_cast<uint32_t>(frames));
            total += frames;
        }
        EXPECT_EQ(total, c.framesInOneSecond);
        EXPECT_EQ(checker.Breaks(), 0u) << "the audio engine's checker reads the device's counter";
        const CaptureSourceStats stats = r.Source().Stats();
        EXPECT_EQ(stats.framesSent, total);
        EXPECT_EQ(stats.framesDropped, 0u);
        EXPECT_EQ(stats.clamps, 0u);
        EXPECT_EQ(r.Source().NextFrame(), total);
    }
}

// A render side on the same clock may ask about the bus time of the capture's first packet
// before the capture does; the clock takes its origin there, yet it ran before it, so the first
// packet still carries the interval before it instead of an empty packet the driver takes for
// a failed stream.
TEST(CaptureSource, TheFirstPacketCarriesItsIntervalWhenTheSharedClockStartedThere)
{
    struct Case
    {
        const char* name;
        std::unique_ptr<UsbDevice> (*make)();
        // One interval at 48 kHz: 48000 / 8000 = 6 frames a microframe, 48000 / 1000 = 48 a
        // full-speed frame.
        uint64_t firstFrames;
    };
    const Case cases[] = {
        {"high speed", m::DefaultUac20Duplex, 6},
        {"full speed", m::Uac10FullSpeedDuplex, 48},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Recorder r(c.make());
        // A clock nobody has asked about yet, as at a device's first stream.
        auto clock = std::make_shared<DeviceClock>(48000);
        // Replaces the side the recorder found with one on the new clock; the alternate is then
        // selected again so the stream starts on it. The clock already runs at 48000, so no rate
        // request follows.
        r.side = *CaptureSide::Attach(*r.device, {.clock = clock});
        ASSERT_TRUE(Select(*r.device, m::kCaptureInterface, 1));
        r.bus.frame = 5;
        r.bus.microframe = 0;
        EXPECT_EQ(clock->FramesAt(r.bus.frame, r.bus.microframe), 0u) << "the render side asks first";
        // Asking about an earlier time does not move the origin: the unsigned count stops at 0,
        // while the signed one gives one millisecond back, 48 frames. The first packet needs that
        // signed value to find its interval.
        EXPECT_EQ(clock->FramesAt(4, 0), 0u);
        EXPECT_EQ(clock->SignedFramesAt(4, 0), -48) << "a frame before the origin";
        const CaptureFormat format = r.Source().Format();
        ASSERT_TRUE(format.Valid());
        EXPECT_EQ(r.Next().size(), c.firstFrames * format.FrameBytes());
        // The second packet has the same size, so the interval before the origin was counted once
        // and not carried into the next packet.
        EXPECT_EQ(r.Next().size(), c.firstFrames * format.FrameBytes());
        EXPECT_EQ(r.Source().Stats().framesDropped, 0u);
        // The stream's own counter starts at 0 although the clock stood below zero when the
        // interval began: 12 after two high-speed packets, 96 at full speed.
        EXPECT_EQ(r.Source().NextFrame(), 2 * c.firstFrames) << "the count starts at frame 0";
    }
}

TEST(CaptureSource, SamplesAreLeftJustifiedLittleEndianCountersChannelsASixteenthApart)
{
    // Frames 0 and 1 of the default device's alternate 1 (24 bits in 4 bytes) and alternate
    // 2 (16 bits in 2 bytes): channel 1 starts 2^(valid bits - 4) counts up.
    struct Case
    {
        uint8_t alternate;
        Bytes firstFrames;
    };
    // For 24 bits in 4 bytes, channel 1 starts at 2^20, shifted left by the 8 padding bits to
    // 0x10000000, and frame 1 of channel 0 is 1 << 8 = 0x100. For 16 bits there is no padding:
    // channel 1 starts at 2^12 = 0x1000 and frame 1 reads 0x0001 and 0x1001.
    const Case cases[] = {
        {1, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10}},
        {2, {0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x01, 0x10}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("alternate " + std::to_string(c.alternate));
        Recorder r(m::DefaultUac20Duplex(), c.alternate);
        const Bytes packet = r.Next();
        // Must be an ASSERT: the iterator range below would run past a shorter packet.
        ASSERT_GE(packet.size(), c.firstFrames.size());
        EXPECT_EQ(Bytes(packet.begin(), packet.begin() + static_cast<long>(c.firstFrames.size())), c.firstFrames);
    }
}

TEST(CaptureSource, ThePatternRunsOnAcrossPacketsInEveryContainerAndChannelCount)
{
    // Each entry is channels, bytes a slot, valid bits.
    const CaptureFormat formats[] = {
        {1, 2, 16}, {2, 2, 16}, {8, 2, 16}, {2, 3, 24}, {8, 3, 24}, {2, 4, 24}, {1, 4, 32}, {8, 4, 32}, {2, 4, 20},
    };
    for (const CaptureFormat& format : formats)
    {
        SCOPED_TRACE(std::to_string(format.channels) + " ch " + std::to_string(format.validBits) + "/" +
                     std::to_string(8 * format.slotBytes));
        auto device = m::DefaultUac20Duplex();
        CaptureSide side = *CaptureSide::Of(*device);
        // Format and rate are set by hand before the selection and must survive it, since the
        // checker is built from this format and the total expects 44100.
        side.source->SetFormat(format);
        side.source->SetRate(44100);
        ASSERT_TRUE(Select(*device, m::kCaptureInterface, 1));

        sim::audio::SequenceChecker checker(StreamFormatOf(format));
        // Frame 0xFFFFFF00 is 256 frames short of the wrap, so it falls after 2048 of the 8000
        // packets.
        BusCursor bus{Speed::High, 0xFFFFFF00u, 0}; // crosses the bus frame wrap
        uint64_t frames = 0;
        // Room for 8 frames is enough: 44100 / 8000 = 5.5125, so a packet carries 5 or 6.
        Bytes packet(size_t{8} * format.FrameBytes());
        for (int i = 0; i < 8000; ++i)
        {
            const size_t bytes = side.source->OnInPacket(bus.frame, bus.microframe, packet);
            ASSERT_EQ(bytes % format.FrameBytes(), 0u);
            // The buffer keeps its full size between packets, so the frame count must come from
            // the returned bytes; what lies beyond them is left over from earlier packets.
            checker.Feed(packet.data(), static_cast<uint32_t>(bytes / format.FrameBytes()));
            if (i == 0)
            {
                EXPECT_EQ(Slot(packet, 0, 0, format), 0u) << "the stream starts at frame 0";
            }
            frames += bytes / format.FrameBytes();
            bus.Next();
        }
        // 8000 microframes are exactly one second, and without drift no fraction is left over.
        EXPECT_EQ(frames, 44100u);
        EXPECT_EQ(checker.Breaks(), 0u);
    }
}

TEST(CaptureSource, SelectingAnAlternateRestartsTheStreamAtFrameZero)
{
    Recorder r(m::DefaultUac20Duplex(), 1);
    for (int i = 0; i < 100; ++i)
    {
        r.Next();
    }
    // 100 packets of 6 frames.
    EXPECT_EQ(r.Source().NextFrame(), 600u);

    // Alternate 0 (no endpoint), then 2: a new format and a new stream.
    ASSERT_TRUE(Select(*r.device, m::kCaptureInterface, 0));
    ASSERT_TRUE(Select(*r.device, m::kCaptureInterface, 2));
    EXPECT_EQ(r.Source().NextFrame(), 0u);
    const CaptureFormat format = r.Source().Format();
    EXPECT_EQ(format, (CaptureFormat{2, 2, 16}));
    // The packet limit has to follow the newly selected alternate's pipe, or the buffers sized
    // from it would be wrong.
    EXPECT_EQ(r.Source().MaxPacketBytes(),
              r.device->CurrentInterface(m::kCaptureInterface)->pipes.at(0).maximumPacketSize);

    const Bytes packet = r.Next();
    ASSERT_EQ(packet.size(), 6u * format.FrameBytes()) << "one interval's frames, not those since the last packet";
    EXPECT_EQ(Slot(packet, 0, 0, format), 0u);
    // Alternate 2 has 16-bit slots without padding, so the slot value is the frame number itself.
    EXPECT_EQ(Slot(packet, 5, 0, format), 5u);
    // 100 packets before the restart and one after. Selection resets the frame position but not
    // the statistics.
    EXPECT_EQ(r.Source().Stats().packets, 101u) << "the counters carry on";
}

// ---- Faults ----

TEST(CaptureSource, EmptyAndFailedPacketsLoseTheirFramesAndTheCountRunsOn)
{
    // Alternate 2 again, so slot values can be compared with frame numbers directly.
    Recorder r(m::DefaultUac20Duplex(), 2);
    const CaptureFormat format = r.Source().Format();
    sim::audio::SequenceChecker checker(StreamFormatOf(format));
    auto feed = [&](const Bytes& packet) {
        return checker.Feed(packet.data(), static_cast<uint32_t>(packet.size() / format.FrameBytes()));
    };
    for (int i = 0; i < 10; ++i)
    {
        feed(r.Next());
    }

    // The empty packets are queued before the failures, yet the failures are served first, so the
    // order of these calls does not decide the order on the bus.
    r.Source().ScriptEmptyPackets(3);
    r.Source().ScriptFailedPackets(2); // failures first
    // These five packets are not fed to the checker, as a driver would get no samples from them.
    // Each still uses up 6 frames.
    for (bool expectFailed : {true, true, false, false, false})
    {
        bool failed = false;
        const Bytes packet = r.Next(&failed);
        EXPECT_EQ(failed, expectFailed);
        EXPECT_TRUE(packet.empty());
    }
    const Bytes resumed = r.Next();
    ASSERT_EQ(resumed.size(), 6u * format.FrameBytes());
    // Ten packets sent frames 0 to 59 and five lost 5 x 6 = 30, so the stream resumes at 90.
    EXPECT_EQ(Slot(resumed, 0, 0, format), 90u) << "frames 60 to 89 were lost, not held";
    EXPECT_EQ(feed(resumed), 1u) << "one break where the frames went missing";

    const CaptureSourceStats stats = r.Source().Stats();
    // 10 good, 5 faulty and 1 resumed. Sent 66 plus dropped 30 makes the 96 produced.
    EXPECT_EQ(stats.packets, 16u);
    EXPECT_EQ(stats.failedPackets, 2u);
    EXPECT_EQ(stats.emptyPackets, 3u);
    EXPECT_EQ(stats.framesDropped, 30u);
    EXPECT_EQ(stats.framesSent + stats.framesDropped, stats.framesProduced);
}

TEST(CaptureSource, MalformedPacketsAreWhatTheDriverMustRefuse)
{
    Recorder r(m::DefaultUac20Duplex(), 1); // 8-byte frames, 6 a microframe
    const CaptureFormat format = r.Source().Format();
    r.Next();

    r.Source().ScriptMalformedPackets(1, CaptureSource::Malformed::PartialFrame);
    // The 48 bytes of a normal packet and one more, so the length is no multiple of the 8-byte
    // frame.
    EXPECT_EQ(r.Next().size(), 6u * 8 + 1);

    r.Source().ScriptMalformedPackets(1, CaptureSource::Malformed::Oversize);
    const Bytes oversize = r.Next();
    EXPECT_EQ(oversize.size(), r.Source().MaxPacketBytes()) << "as much as the host takes, not 6 frames";
    // 200 bytes against 56: more than this rate could yield in any one microframe, yet still
    // within the host's buffer.
    EXPECT_GT(oversize.size(), 7u * format.FrameBytes());

    const Bytes normal = r.Next();
    EXPECT_EQ(normal.size(), 6u * 8);
    // One good and two malformed packets took 3 x 6 = 18 frames; the shift by 8 is the padding of
    // 24 bits in 4 bytes.
    EXPECT_EQ(Slot(normal, 0, 0, format), 18u << 8) << "the malformed packets' frames are lost";
    const CaptureSourceStats stats = r.Source().Stats();
    EXPECT_EQ(stats.malformedPackets, 2u);
    // A malformed packet's whole interval counts as dropped, 2 x 6, even though bytes went out.
    // The 12 sent are the first and the last packet.
    EXPECT_EQ(stats.framesDropped, 12u);
    EXPECT_EQ(stats.framesSent, 12u);
}

TEST(CaptureSource, FramesBeyondThePacketAreClampedAndCounted)
{
    struct Case
    {
        const char* name;
        uint32_t rate;
        size_t room;        // bytes the host offers (0: the pipe's largest packet)
        uint64_t perPacket; // frames sent
    };
    // Alternate 1 of the default device: 8-byte frames, a packet for 192 kHz + 1 frame.
    const Case cases[] = {
        {"rate beyond the endpoint", 384000, 0, 25},
        {"host buffer of 4 frames", 48000, 4 * 8, 4},
        {"host buffer inside a frame", 48000, 7, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto device = m::DefaultUac20Duplex();
        CaptureSide side = *CaptureSide::Of(*device);
        // Set on the source directly, which allows a rate above what the endpoint's packet can
        // carry.
        side.source->SetRate(c.rate);
        ASSERT_TRUE(Select(*device, m::kCaptureInterface, 1));
        ASSERT_EQ(side.source->MaxPacketBytes(), 25u * 8);
        Bytes packet(c.room == 0 ? side.source->MaxPacketBytes() : c.room);
        for (uint8_t microframe = 0; microframe < 8; ++microframe)
        {
            // Each of the eight packets must be full, including the first: frames that did not fit
            // are discarded, not added to the next packet.
            EXPECT_EQ(side.source->OnInPacket(7, microframe, packet), c.perPacket * 8);
        }
        const CaptureSourceStats stats = side.source->Stats();
        // The division comes first on purpose: frames in one microframe times eight, 384 at 384
        // kHz and 48 at 48 kHz.
        const uint64_t produced = c.rate / 8000 * 8;
        EXPECT_EQ(stats.framesProduced, produced);
        EXPECT_EQ(stats.framesSent, c.perPacket * 8);
        EXPECT_EQ(stats.framesDropped, produced - c.perPacket * 8);
        // Every packet counts as one clamp however many frames it lost, also when nothing at all
        // fitted.
        EXPECT_EQ(stats.clamps, 8u);
    }
}

TEST(CaptureSource, WithoutAUsableFormatItSendsNothing)
{
    auto device = m::DefaultUac20Duplex();
    CaptureSide side = *CaptureSide::Of(*device);
    Bytes packet(64, 0xEE);
    side.source->SetRate(48000);
    EXPECT_EQ(side.source->OnInPacket(0, 1, packet), 0u) << "never selected: no format";
    side.source->SetFormat(CaptureFormat{2, 2, 17}); // more valid bits than the slot
    EXPECT_EQ(side.source->OnInPacket(0, 2, packet), 0u);
    // The fill byte is still there, so a refused format leaves the host's buffer unwritten.
    EXPECT_EQ(packet[0], 0xEE);
    EXPECT_EQ(side.source->Stats().framesSent, 0u);
    // Compares the two counters rather than a number: whatever the clock produced meanwhile must
    // appear as dropped.
    EXPECT_EQ(side.source->Stats().framesDropped, side.source->Stats().framesProduced);
}

// ---- CaptureSide ----

TEST(CaptureSide, EveryCatalogModelWithACaptureInterfaceHasOneOnTheSharedClock)
{
    struct Expected
    {
        std::unique_ptr<UsbDevice> (*make)();
        bool capture;
        // Not looked at where `capture` is false, since the loop moves on before it gets there.
        bool sharesRenderClock;
    };
    const Expected cases[] = {
        {m::DefaultUac20Duplex, true, true},    {m::Uac10FullSpeedDuplex, true, true},
        {m::Uac10RenderOnlySync, false, false}, {m::SelectorClockedDuplex, true, true},
        {m::SeparateClocksDuplex, true, false}, {m::ImplicitFeedbackDuplex, true, true},
        {m::SecondRenderInterface, true, true}, {m::ControlInterfaceOnly, false, false},
    };
    for (const Expected& c : cases)
    {
        auto device = c.make();
        SCOPED_TRACE(device->Name());
        std::optional<CaptureSide> side = CaptureSide::Of(*device);
        ASSERT_EQ(side.has_value(), c.capture);
        if (!side)
        {
            continue;
        }
        EXPECT_EQ(side->interfaceNumber, m::kCaptureInterface);
        EXPECT_EQ(side->dataEndpoint, m::kCaptureEndpoint) << "never the class 1.0 feedback endpoint 0x81";
        EXPECT_EQ(device->GetEndpointBehaviour(m::kCaptureEndpoint), side->source);
        std::optional<RenderSide> render = RenderSide::Of(*device);
        ASSERT_TRUE(render);
        // Compares the clock objects, not their rates: two separate clocks both at 48 kHz would
        // still drift apart.
        EXPECT_EQ(side->clock == render->clock, c.sharesRenderClock);
    }
}

TEST(CaptureSide, CaptureRunsAtTheRenderSidesDrift)
{
    auto device = m::DefaultUac20Duplex();
    CaptureSide capture = *CaptureSide::Of(*device);
    // The drift is set through the render side only; the capture total below shows it only if both
    // sides hold the same clock.
    RenderSide::Of(*device)->clock->SetPpm(-100);
    AudioFunction::Of(*device)->SetClockRate(m::kClockSourceId, 48000);
    ASSERT_TRUE(Select(*device, m::kCaptureInterface, 1));
    Bytes packet(capture.source->MaxPacketBytes());
    // Begins at microframe 1 for the same reason as the recorder: the first packet covers the
    // interval from bus time 0.
    BusCursor bus{Speed::High, 0, 1};
    for (int i = 0; i < 80000; ++i)
    {
        device->InPacket(m::kCaptureEndpoint, bus.frame, bus.microframe, packet);
        bus.Next();
    }
    // Ten seconds make the expected value a whole number, where one second would give 47995.2.
    EXPECT_EQ(capture.source->Stats().framesSent, 479952u) << "floor(480000 x (1 - 10^-4)) over 10 s";
}

// ---- FeedbackSource faults ----

TEST(FeedbackSourceFaults, ScriptedFailuresComeFirstThenTheValueAgain)
{
    auto device = m::DefaultUac20Duplex();
    RenderSide side = *RenderSide::Of(*device);
    ASSERT_TRUE(Select(*device, m::kRenderInterface, 1));
    side.feedback->ScriptFailedPackets(2);
    // High-speed feedback values take 4 bytes; the full-speed source further down uses 3.
    Bytes packet(4);
    EXPECT_EQ(device->InPacket(m::kFeedbackEndpoint, 0, 0, packet), EndpointBehaviour::kPacketError);
    EXPECT_EQ(device->InPacket(m::kFeedbackEndpoint, 1, 0, packet), EndpointBehaviour::kPacketError);
    ASSERT_EQ(device->InPacket(m::kFeedbackEndpoint, 2, 0, packet), 4u);
    EXPECT_EQ(ReadU32(packet, 0), side.feedback->RateValue()) << "still the device's actual rate";
    EXPECT_EQ(side.feedback->FailedPackets(), 2u);
    // Failed packets are counted apart and do not count as answered.
    EXPECT_EQ(side.feedback->PacketsAnswered(), 1u);
}

TEST(FeedbackSourceFaults, LossIsSeededAndRepeatsPacketForPacket)
{
    // Builds a new source and clock for each run, so no random state carries over and only the
    // percentage and seed can make two runs differ.
    auto losses = [](double percent, uint64_t seed) {
        FeedbackSource source(Speed::Full, std::make_shared<DeviceClock>(48000));
        source.SetLossPercent(percent, seed);
        std::vector<bool> lost;
        Bytes packet(3);
        for (uint32_t i = 0; i < 100'000; ++i)
        {
            lost.push_back(source.OnInPacket(i, 0, packet) == EndpointBehaviour::kPacketError);
        }
        // Checks the source's own count against what the host saw, and then that every packet was
        // either lost or answered.
        EXPECT_EQ(source.LostPackets(), static_cast<uint64_t>(std::count(lost.begin(), lost.end(), true)));
        EXPECT_EQ(source.LostPackets() + source.PacketsAnswered(), 100'000u);
        return lost;
    };
    const std::vector<bool> a = losses(1, 42);
    EXPECT_EQ(a, losses(1, 42)) << "the same seed, the same packets";
    EXPECT_NE(a, losses(1, 43));
    const auto count = std::count(a.begin(), a.end(), true);
    // The standard deviation is sqrt(100000 x 0.01 x 0.99), about 31.5, and five of them are about
    // 157, rounded up to 160. With a fixed seed the count is the same on each run, so this bound
    // cannot fail now and then.
    EXPECT_NEAR(static_cast<double>(count), 1000.0, 160.0) << "1% within five standard deviations";

    struct Bound
    {
        double percent;
        long expected;
    };
    // Percentages outside 0 to 100 act as the nearer end: -5 loses nothing and 250 loses
    // everything. At these ends the seed makes no difference, so the counts are exact.
    for (const Bound b : {Bound{0, 0}, Bound{100, 100'000}, Bound{-5, 0}, Bound{250, 100'000}})
    {
        const std::vector<bool> lost = losses(b.percent, 7);
        EXPECT_EQ(std::count(lost.begin(), lost.end(), true), b.expected) << b.percent << " %";
    }
}

} // namespace
