// The audio engine plays through the real driver's render engine: a device started by Plug
// and Play, the "Wave" filter's render pin opened through the simulated audio engine, the
// device's output sink decoding every packet, in machine time.
#include "driver/adapter/adapter.h"
#include "platform/km/pool.h"
#include "platform/portcls/port_class.h"
#include "sim/devices/device_models.h"
#include "sim/devices/render_sink.h"
#include "sim/machine.h"
#include "sim/pnp/endpoint_format.h"
#include "tests/driver/support/adapter_test_peer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using sim::audio::Direction;
using sim::audio::StreamFormat;

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
constexpr platform::Ticks kMs = platform::kTicksPerMillisecond;

uint64_t PoolAllocations()
{
    uint64_t total = 0;
    for (const platform::km::PoolTagStats& tag : platform::km::Pool::Get().Stats())
        total += tag.Allocations;
    return total;
}

// Counts the frames of the sink's decoded stream whose per-channel counter (the client's
// valid bits at the top of the slot) does not follow the previous frame's.
class SequenceFollower
{
public:
    explicit SequenceFollower(unsigned validBits) : m_validBits(validBits) {}

    void Follow(const sim::devices::RenderSink& sink)
    {
        const sim::devices::DecodedFrames decoded = sink.Decoded();
        const unsigned slotBits = 8u * sink.Format().slotBytes;
        if (decoded.channels == 0 || slotBits == 0)
            return;
        const unsigned bits = std::min(m_validBits, slotBits);
        const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (uint32_t{1} << bits) - 1;
        const uint64_t end = decoded.first + decoded.Frames();
        if (m_next < decoded.first)
        {
            m_lost += decoded.first - m_next;
            m_next = decoded.first;
        }
        m_last.resize(decoded.channels);
        for (; m_next < end; ++m_next)
        {
            bool broken = false;
            bool silent = true;
            for (unsigned c = 0; c < decoded.channels; ++c)
            {
                const int32_t sample = *decoded.At(m_next, c);
                silent = silent && sample == 0;
                const uint32_t counter = (static_cast<uint32_t>(sample) << (32 - slotBits)) >> (32 - bits);
                broken = broken || (m_started && counter != ((m_last[c] + 1) & mask));
                m_last[c] = counter;
            }
            // The stream starts with the engine's pre-roll silence.
            if (!m_started && silent)
                continue;
            if (broken && m_firstBreak < 0)
                m_firstBreak = static_cast<int64_t>(m_next);
            m_breaks += broken ? 1 : 0;
            m_started = true;
            ++m_frames;
        }
    }

    uint64_t Frames() const { return m_frames; }
    uint64_t Breaks() const { return m_breaks; }
    uint64_t Lost() const { return m_lost; }
    int64_t FirstBreak() const { return m_firstBreak; }

private:
    const unsigned m_validBits;
    uint64_t m_next = 0;
    bool m_started = false;
    std::vector<uint32_t> m_last;
    uint64_t m_frames = 0;
    uint64_t m_breaks = 0;
    uint64_t m_lost = 0;
    int64_t m_firstBreak = -1;
};

struct PlayCase
{
    const char* name;
    std::function<std::unique_ptr<sim::devices::UsbDevice>()> make;
    double ppm;
};

void PrintTo(const PlayCase& c, std::ostream* os)
{
    *os << c.name;
}

class RenderEngineEndToEnd : public ::testing::TestWithParam<PlayCase>
{
};

TEST_P(RenderEngineEndToEnd, PlaysTenSecondsUnbrokenWithoutAllocating)
{
    const PlayCase& param = GetParam();
    sim::Machine machine;
    ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
    std::shared_ptr<sim::devices::UsbDevice> device = param.make();
    std::optional<sim::devices::RenderSide> render = sim::devices::RenderSide::Of(*device);
    ASSERT_TRUE(render.has_value());
    render->clock->SetPpm(param.ppm);
    NTSTATUS started = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo = machine.Pnp().PlugAndStart(device, {}, &started);
    ASSERT_NE(pdo, nullptr);
    ASSERT_EQ(started, STATUS_SUCCESS);
    CAdapterUsbAudio* adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);

    std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
    ASSERT_EQ(subdevices.size(), 1u);
    std::optional<ULONG> pin;
    StreamFormat format;
    for (const sim::pnp::EndpointPin& candidate : sim::pnp::EndpointPinsOf(*subdevices[0].description))
    {
        if (candidate.capture || pin.has_value())
            continue;
        const sim::pnp::EndpointFormat chosen = sim::pnp::ChooseEndpointFormat(candidate);
        format = StreamFormat{static_cast<uint16_t>(chosen.channels), static_cast<uint16_t>(chosen.containerBits),
                              static_cast<uint16_t>(chosen.validBits), chosen.rate};
        pin = candidate.pinId;
    }
    ASSERT_TRUE(pin.has_value());
    SCOPED_TRACE(format.Describe());
    ASSERT_EQ(machine.Audio().Start(), STATUS_SUCCESS);
    std::unique_ptr<sim::audio::Stream> stream;
    ASSERT_EQ(machine.Audio().OpenStream(subdevices[0].symbolicLink, *pin, format, Direction::Render, &stream),
              STATUS_SUCCESS);
    ASSERT_EQ(stream->Run(), STATUS_SUCCESS);

    SequenceFollower received(format.ValidBits());
    std::optional<uint64_t> allocationsAfterWarmUp;
    for (int look = 0; look < 1000; ++look)
    {
        machine.RunFor(10 * kMs);
        received.Follow(*render->sink);
        if (look == 49)
            allocationsAfterWarmUp = PoolAllocations();
    }
    const uint64_t allocations = PoolAllocations() - *allocationsAfterWarmUp;

    const sim::devices::RenderSinkStats sink = render->sink->Stats();
    const sim::audio::StreamStats played = stream->Stats();
    const RenderEngineStatistics engine = adapter->GetRenderEngineStatistics();
    EXPECT_EQ(received.Breaks(), 0u) << "first break at frame " << received.FirstBreak();
    EXPECT_EQ(received.Lost(), 0u);
    EXPECT_GE(received.Frames(), 9900u * format.sampleRate / 1000);
    EXPECT_EQ(played.underruns, 0u);
    EXPECT_EQ(sink.underruns, 0u);
    EXPECT_EQ(sink.overrunFrames, 0u);
    EXPECT_EQ(sink.violations, 0u) << (render->sink->Violations().empty()
                                           ? std::string()
                                           : render->sink->Violations().front().Describe());
    EXPECT_EQ(played.positionErrors, 0u);
    EXPECT_TRUE(stream->Violations().empty()) << stream->Violations().front();
    EXPECT_EQ(engine.Recoveries, 0);
    EXPECT_EQ(engine.TransfersFailed, 0);
    EXPECT_EQ(engine.FeedbackReadsFailed, 0);
    EXPECT_EQ(engine.TransfersInFlightMax, LONG(adapter->GetTuning().param2));
    // An allocation per transfer would show thousands; the transport's lookaside lists may
    // take a block when the requests in flight reach a new peak.
    EXPECT_LT(allocations, 10u) << "allocated while streaming";

    stream->Close();
    EXPECT_TRUE(machine.RunUntil([&] { return machine.Kernel().RunningSystemThreads() == 0; }, 100 * kMs))
        << "the render thread did not end";
    machine.Audio().Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RenderEngineEndToEnd,
    ::testing::Values(PlayCase{"DefaultUac20ExplicitFeedback", sim::devices::models::DefaultUac20Duplex, 0},
                      PlayCase{"DefaultUac20Minus200Ppm", sim::devices::models::DefaultUac20Duplex, -200},
                      PlayCase{"Uac10FullSpeedFeedback", sim::devices::models::Uac10FullSpeedDuplex, 100},
                      PlayCase{"Uac10RenderOnlyRatePattern", sim::devices::models::Uac10RenderOnlySync, 0},
                      PlayCase{"FixedDistribution51AF", sim::devices::models::FixedDistribution51AF, 0}),
    [](const ::testing::TestParamInfo<PlayCase>& info) { return info.param.name; });

} // namespace
