// The kernel ASIO path end to end: a client in its own process drives the real driver's pins as
// the ASIO driver does (tests/support/asio_pin_client.h) on the default device started by Plug
// and Play, in machine time. Duplex with the device clock drifting either way: every half switch
// is seen exactly once, the device's capture counter reaches the input halves unbroken, the
// client loops it back and the device receives it unbroken with a constant round trip. Render
// only: the event on the render pin paces the client's own counter to the device. Surprise
// removal while streaming: the header carries the device-gone status, the switch thread ends,
// and closing leaves no mapping, no handle and no reference behind.
#include "platform/km/mdl.h"
#include "platform/portcls/port_class.h"
#include "sim/devices/capture_source.h"
#include "sim/devices/device_models.h"
#include "sim/devices/render_sink.h"
#include "sim/machine.h"
#include "sim/pnp/endpoint_format.h"
#include "tests/support/asio_pin_client.h"

#include "driver/adapter/adapter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using sim::audio::StreamFormat;
using test::AsioPinClient;
using test::AsioPinClientOptions;
using test::AsioSwitchInfo;

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
constexpr platform::Ticks kMs = platform::kTicksPerMillisecond;
constexpr ULONG kHalfFrames = 256;

// The counter of one sample: its top `validBits` bits.
uint32_t CounterOf(uint32_t sample, unsigned slotBits, unsigned validBits)
{
    return (sample << (32 - slotBits)) >> (32 - validBits);
}

// Follows the counter through a stream of frames after its leading silence: the counter of
// channel 0 must be the previous frame's plus one, each channel a fixed step from channel 0,
// and the distance between a frame's index in the stream and its counter (the round trip for
// a looped-back capture counter) stays what it was at the first frame.
class CounterFollower
{
public:
    CounterFollower(unsigned channels, unsigned validBits) : m_channels(channels), m_validBits(validBits) {}

    // Frame `index` of the stream with its channels' counters.
    void Frame(uint64_t index, const uint32_t* counters)
    {
        const uint32_t mask = m_validBits == 32 ? 0xFFFFFFFFu : (uint32_t{1} << m_validBits) - 1;
        const uint32_t step = m_validBits > 4 ? uint32_t{1} << (m_validBits - 4) : 1;
        if (!m_started)
        {
            bool silent = true;
            for (unsigned c = 0; c < m_channels; ++c)
                silent = silent && counters[c] == 0;
            if (silent)
                return;
            m_started = true;
            m_firstCounter = counters[0];
            m_offset = int64_t(index) - int64_t(counters[0]);
        }
        bool broken = int64_t(index) - int64_t(counters[0]) != m_offset;
        for (unsigned c = 1; c < m_channels; ++c)
            broken = broken || counters[c] != ((counters[0] + c * step) & mask);
        if (broken && m_firstBreak < 0)
            m_firstBreak = int64_t(index);
        m_breaks += broken ? 1 : 0;
        ++m_frames;
    }

    bool Started() const { return m_started; }
    uint64_t Frames() const { return m_frames; } // frames followed after the leading silence
    uint64_t Breaks() const { return m_breaks; }
    int64_t FirstBreak() const { return m_firstBreak; }
    uint32_t FirstCounter() const { return m_firstCounter; }
    int64_t Offset() const { return m_offset; } // stream index minus counter

private:
    const unsigned m_channels;
    const unsigned m_validBits;
    bool m_started = false;
    uint32_t m_firstCounter = 0;
    int64_t m_offset = 0;
    uint64_t m_frames = 0;
    uint64_t m_breaks = 0;
    int64_t m_firstBreak = -1;
};

// The frames the render sink decoded, followed from where the last look ended.
class SinkFollower
{
public:
    SinkFollower(unsigned channels, unsigned validBits) : m_counters(channels, validBits), m_validBits(validBits) {}

    void Follow(const sim::devices::RenderSink& sink)
    {
        const sim::devices::DecodedFrames decoded = sink.DecodedFrom(m_next);
        const unsigned slotBits = 8u * sink.Format().slotBytes;
        if (decoded.Frames() == 0 || slotBits == 0)
            return;
        m_lost += decoded.first - std::min(decoded.first, m_next);
        uint32_t counters[8] = {};
        const unsigned channels = std::min<unsigned>(decoded.channels, 8);
        for (uint64_t f = 0; f < decoded.Frames(); ++f)
        {
            for (unsigned c = 0; c < channels; ++c)
                counters[c] = CounterOf(uint32_t(decoded.samples[f * decoded.channels + c]), slotBits, m_validBits);
            m_counters.Frame(decoded.first + f, counters);
        }
        m_next = decoded.first + decoded.Frames();
    }

    const CounterFollower& Counters() const { return m_counters; }
    uint64_t Lost() const { return m_lost; }

private:
    CounterFollower m_counters;
    const unsigned m_validBits;
    uint64_t m_next = 0;
    uint64_t m_lost = 0;
};

// The machine with the driver loaded and the default device started, its "Wave" filter's
// render and capture pins and their formats, and the client's process.
class AsioClientTest : public ::testing::Test
{
protected:
    void Boot(double ppm)
    {
        ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
        device = sim::devices::models::DefaultUac20Duplex();
        render = sim::devices::RenderSide::Of(*device);
        capture = sim::devices::CaptureSide::Of(*device);
        ASSERT_TRUE(render && capture);
        render->clock->SetPpm(ppm);
        capture->clock->SetPpm(ppm);
        NTSTATUS started = STATUS_UNSUCCESSFUL;
        pdo = machine.Pnp().PlugAndStart(device, {}, &started);
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(started, STATUS_SUCCESS);
        std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
        ASSERT_EQ(subdevices.size(), 1u);
        link = subdevices[0].symbolicLink;
        for (const sim::pnp::EndpointPin& pin : sim::pnp::EndpointPinsOf(*subdevices[0].description))
        {
            const sim::pnp::EndpointFormat chosen = sim::pnp::ChooseEndpointFormat(pin);
            const StreamFormat format{chosen.channels, chosen.containerBits, chosen.validBits, chosen.rate};
            // Buffers for channels 0 and 1 only, whatever the device has.
            ASSERT_GE(chosen.channels, 2u);
            (pin.capture ? capturePin : renderPin) = test::AsioPinSetup{pin.pinId, format, {0, 1}};
        }
        ASSERT_TRUE(capturePin && renderPin);
    }

    AsioPinClientOptions Options(bool inputs, bool outputs) const
    {
        AsioPinClientOptions options;
        options.symbolicLink = link;
        if (inputs)
            options.capture = capturePin;
        if (outputs)
            options.render = renderPin;
        options.halfFrames = kHalfFrames;
        options.sampleType = AsioShared::ASIOSTInt32LSB;
        return options;
    }

    // Everything the test holds goes before the teardown, which then finds nothing left over.
    void TearDown() override
    {
        client.reset();
        render.reset();
        capture.reset();
        device.reset();
        const std::vector<std::string> problems = machine.Teardown();
        EXPECT_TRUE(problems.empty()) << problems.front();
    }

    sim::Machine machine;
    std::shared_ptr<sim::devices::UsbDevice> device;
    std::optional<sim::devices::RenderSide> render;
    std::optional<sim::devices::CaptureSide> capture;
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string link;
    std::optional<test::AsioPinSetup> capturePin;
    std::optional<test::AsioPinSetup> renderPin;
    platform::km::Process& host = machine.Kernel().CreateProcess("asio host");
    std::unique_ptr<AsioPinClient> client = std::make_unique<AsioPinClient>(host);
};

// ---------------------------------------------------------------------------------------
// Duplex with a drifting device clock

struct DriftCase
{
    const char* name;
    double ppm;
};

void PrintTo(const DriftCase& c, std::ostream* os)
{
    *os << c.name;
}

class AsioClientDuplex : public AsioClientTest, public ::testing::WithParamInterface<DriftCase>
{
};

TEST_P(AsioClientDuplex, TenSecondsLoopBackEverySwitchOnceAndAConstantRoundTrip)
{
    ASSERT_NO_FATAL_FAILURE(Boot(GetParam().ppm));
    const StreamFormat& format = capturePin->format;
    const unsigned validBits = format.ValidBits();

    // The switch thread checks the input halves and keeps what each wake saw; the storage is
    // made before the run.
    std::vector<AsioSwitchInfo> wakes;
    wakes.reserve(4096);
    CounterFollower inputs(2, validBits);
    AsioPinClientOptions options = Options(true, true);
    options.mode = test::AsioOutputMode::Loopback;
    options.onSwitch = [&](const AsioSwitchInfo& info) {
        if (wakes.size() < wakes.capacity())
            wakes.push_back(info);
        for (ULONG f = 0; f < kHalfFrames; ++f)
        {
            uint32_t counters[2];
            for (unsigned c = 0; c < 2; ++c)
            {
                uint32_t sample;
                std::memcpy(&sample, static_cast<uint8_t*>(client->InputHalf(c, info.bufferIndex)) + 4 * f, 4);
                counters[c] = CounterOf(sample, 32, validBits);
            }
            inputs.Frame(info.wake * kHalfFrames + f, counters);
        }
    };
    ASSERT_EQ(client->Open(options), STATUS_SUCCESS);
    ASSERT_EQ(platform::km::UserMappingsOf(host).size(), 2u);
    ASSERT_EQ(client->Start(), STATUS_SUCCESS);

    SinkFollower received(2, validBits);
    const uint64_t producedBefore = capture->source->Stats().framesProduced;
    for (int look = 0; look < 100; ++look)
    {
        machine.RunFor(100 * kMs);
        received.Follow(*render->sink);
    }
    const uint64_t produced = capture->source->Stats().framesProduced - producedBefore;
    const test::AsioPinClientStats stats = client->Stats();
    ASSERT_EQ(client->Stop(), STATUS_SUCCESS);
    EXPECT_FALSE(client->ThreadRunning());

    // The event goes back by its release; closing frees both blocks and every handle.
    EXPECT_EQ(client->Close(), STATUS_SUCCESS);
    EXPECT_TRUE(platform::km::UserMappingsOf(host).empty());
    EXPECT_EQ(host.OpenHandleCount(), 0u);

    // Every switch once: SwitchCount 1 at each wake after the first, the halves alternating,
    // and one wake per 256 frames the device produced.
    ASSERT_GE(wakes.size(), 2u);
    EXPECT_GE(wakes[0].switchCount, 1u);
    uint64_t countsOtherThanOne = 0;
    for (size_t i = 1; i < wakes.size(); ++i)
        countsOtherThanOne += wakes[i].switchCount != 1 ? 1 : 0;
    EXPECT_EQ(countsOtherThanOne, 0u);
    EXPECT_EQ(stats.repeatedIndexes, 0u);
    EXPECT_EQ(stats.timeouts, 0u);
    EXPECT_EQ(stats.outputReadyFailures, 0u);
    EXPECT_EQ(stats.errorStatus, 0u);
    EXPECT_NEAR(double(stats.wakes), double(produced) / kHalfFrames, 1.0) << produced << " frames produced";

    // The device's capture counter reached the input halves unbroken, from the first half on.
    EXPECT_TRUE(inputs.Started());
    EXPECT_EQ(inputs.Breaks(), 0u) << "first break at input frame " << inputs.FirstBreak();
    EXPECT_EQ(inputs.FirstCounter(), 0u);

    // The looped-back counter reached the device unbroken: the distance from capture frame to
    // render frame did not change over the run.
    const sim::devices::RenderSinkStats sink = render->sink->Stats();
    EXPECT_TRUE(received.Counters().Started());
    EXPECT_EQ(received.Counters().Breaks(), 0u) << "first break at sink frame " << received.Counters().FirstBreak();
    EXPECT_EQ(received.Lost(), 0u);
    EXPECT_GE(received.Counters().Frames(), 9u * format.sampleRate);
    EXPECT_EQ(sink.underruns, 0u);
    EXPECT_EQ(sink.overrunFrames, 0u);
    EXPECT_EQ(capture->source->Stats().framesDropped, 0u);
    // A frame waits for its half to fill and for the half the client wrote to be played: the
    // round trip is at least one half, and the driver adds no more than a few halves to it.
    EXPECT_GE(received.Counters().Offset(), int64_t(kHalfFrames));
    EXPECT_LE(received.Counters().Offset(), int64_t(8 * kHalfFrames));
}

INSTANTIATE_TEST_SUITE_P(Drift, AsioClientDuplex,
                         ::testing::Values(DriftCase{"Plus100Ppm", 100}, DriftCase{"Minus100Ppm", -100}),
                         [](const ::testing::TestParamInfo<DriftCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Render only: the event on the render pin

TEST_F(AsioClientTest, RenderOnlyPacesTheClientsSequenceToTheDevice)
{
    ASSERT_NO_FATAL_FAILURE(Boot(100));
    const unsigned validBits = renderPin->format.ValidBits();
    AsioPinClientOptions options = Options(false, true);
    options.mode = test::AsioOutputMode::Sequence;
    options.sequenceValidBits = validBits;
    std::vector<AsioSwitchInfo> wakes;
    wakes.reserve(1024);
    options.onSwitch = [&](const AsioSwitchInfo& info) {
        if (wakes.size() < wakes.capacity())
            wakes.push_back(info);
    };
    ASSERT_EQ(client->Open(options), STATUS_SUCCESS);
    EXPECT_EQ(client->CaptureHeader(), nullptr);
    ASSERT_EQ(client->Start(), STATUS_SUCCESS);

    // Wakes minus the halves the device has played: what the client is ahead by, which must
    // not grow or shrink while the device clock runs off nominal.
    SinkFollower received(2, validBits);
    double leastLead = 1e9;
    double mostLead = -1e9;
    for (int look = 0; look < 300; ++look)
    {
        machine.RunFor(10 * kMs);
        received.Follow(*render->sink);
        const double lead = double(client->Stats().wakes) - double(render->sink->Stats().framesConsumed) / kHalfFrames;
        if (look >= 20)
        {
            leastLead = std::min(leastLead, lead);
            mostLead = std::max(mostLead, lead);
        }
    }
    const sim::devices::RenderSinkStats sink = render->sink->Stats();
    const test::AsioPinClientStats stats = client->Stats();
    ASSERT_EQ(client->Stop(), STATUS_SUCCESS);

    ASSERT_GE(wakes.size(), 2u);
    uint64_t countsOtherThanOne = 0;
    for (const AsioSwitchInfo& wake : wakes)
        countsOtherThanOne += wake.switchCount != 1 ? 1 : 0;
    EXPECT_EQ(countsOtherThanOne, 0u);
    EXPECT_EQ(stats.repeatedIndexes, 0u);
    EXPECT_EQ(stats.timeouts, 0u);
    EXPECT_EQ(stats.outputReadyFailures, 0u);
    // One wake per half the device played: the lead moves by a wake and a transfer, no more.
    EXPECT_LE(mostLead - leastLead, 1.5) << leastLead << " to " << mostLead << " halves";

    // The device received the client's counter unbroken. The first render completion places
    // the read offset a half and the output delay behind the last converted half, so the start
    // of the client's first halves may be skipped, never more than the cyclic buffer holds.
    EXPECT_TRUE(received.Counters().Started());
    EXPECT_LT(received.Counters().FirstCounter(), 3 * kHalfFrames);
    EXPECT_EQ(received.Counters().Breaks(), 0u) << "first break at sink frame " << received.Counters().FirstBreak();
    EXPECT_EQ(received.Lost(), 0u);
    EXPECT_GE(received.Counters().Frames(), 2u * renderPin->format.sampleRate);
    EXPECT_EQ(sink.underruns, 0u);
    EXPECT_EQ(sink.overrunFrames, 0u);
}

// ---------------------------------------------------------------------------------------
// Surprise removal while streaming

bool IsDeviceGone(uint32_t status)
{
    return NTSTATUS(status) == STATUS_NO_SUCH_DEVICE || NTSTATUS(status) == STATUS_DEVICE_NOT_CONNECTED ||
           NTSTATUS(status) == STATUS_DELETE_PENDING;
}

TEST_F(AsioClientTest, SurpriseRemovalEndsTheSwitchThreadAndClosingLeavesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Boot(0));
    ASSERT_EQ(client->Open(Options(true, true)), STATUS_SUCCESS);
    ASSERT_EQ(client->Start(), STATUS_SUCCESS);
    machine.RunFor(500 * kMs);
    const uint64_t wakesBefore = client->Stats().wakes;
    ASSERT_GT(wakesBefore, 0u);

    // The kernel holds the event by its own reference; take one more to watch it go.
    PVOID event = nullptr;
    {
        platform::km::ProcessScope scope(host);
        ASSERT_EQ(ObReferenceObjectByHandle(client->EventHandle(), SYNCHRONIZE, *ExEventObjectType, KernelMode, &event,
                                            nullptr),
                  STATUS_SUCCESS);
    }

    EXPECT_EQ(machine.Pnp().Remove(pdo), STATUS_PENDING); // REMOVE_DEVICE waits for the client's handles
    client->JoinThread();
    const test::AsioPinClientStats stats = client->Stats();
    EXPECT_TRUE(stats.threadEnded);
    EXPECT_TRUE(IsDeviceGone(stats.errorStatus)) << std::hex << stats.errorStatus;
    EXPECT_TRUE(IsDeviceGone(client->RenderHeader()->ErrorStatus)) << std::hex << client->RenderHeader()->ErrorStatus;
    EXPECT_TRUE(IsDeviceGone(client->CaptureHeader()->ErrorStatus)) << std::hex << client->CaptureHeader()->ErrorStatus;

    // Neither Stop's steps nor the release reach the driver any more (the port refuses them);
    // closing the pins frees the blocks and drops the event.
    EXPECT_EQ(client->Stop(), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(client->Close(), STATUS_DEVICE_REMOVED);
    EXPECT_TRUE(platform::km::UserMappingsOf(host).empty());
    EXPECT_EQ(host.OpenHandleCount(), 0u);
    EXPECT_EQ(platform::km::HeaderOf(event)->ReferenceCount, 1) << "only the test's reference is left";
    ObDereferenceObject(event);
    EXPECT_TRUE(machine.RunUntil([&] { return !machine.Pnp().IsRemovePending(pdo); }, 1000 * kMs));
}

} // namespace
