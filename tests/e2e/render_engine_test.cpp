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
#include "tests/e2e/render_sequence.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using e2e::RenderSequence;
using sim::audio::Direction;
using sim::audio::StreamFormat;

// Each case loads the driver into a fresh simulated machine, starts one device, opens the first
// render pin the device offers and streams to it for ten seconds of machine time. After every 10
// ms step a RenderSequence reads what the device's sink has decoded since the last look, so a
// lost, repeated or altered frame shows as a break in the counters. The counts of the sink, the
// stream and the driver's engine are then read while the stream is still open. Closing comes last,
// and the render thread has to end before the engine stops.
constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
constexpr platform::Ticks kMs = platform::kTicksPerMillisecond;

// Sums over all tags, so the difference of two calls counts allocations under whatever tag they
// were made. One value alone also holds what loading and starting the driver took.
uint64_t PoolAllocations()
{
    uint64_t total = 0;
    for (const platform::km::PoolTagStats& tag : platform::km::Pool::Get().Stats())
        total += tag.Allocations;
    return total;
}

struct PlayCase
{
    const char* name;
    std::function<std::unique_ptr<sim::devices::UsbDevice>()> make;
    // Offset of the device's render clock: 200 ppm at 48000 Hz is 9.6 frames a second, 96 over the
    // ten seconds.
    double ppm;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the case.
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
    // Starts as a failure, so a start that leaves it unwritten cannot pass the check below.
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
        // The first render pin wins, and format and pin are set together, so both describe the
        // same candidate.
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

    RenderSequence received(format.ValidBits());
    std::optional<uint64_t> allocationsAfterWarmUp;
    // A thousand looks of 10 ms make the ten seconds. Looking this often lets the follower fetch
    // frames before the sink overwrites them; those it misses count as lost.
    for (int look = 0; look < 1000; ++look)
    {
        machine.RunFor(10 * kMs);
        received.Follow(*render->sink);
        // Look 49 ends the first 500 ms, so start-up allocations stay out of the count and the
        // remaining 9.5 seconds are measured.
        if (look == 49)
            allocationsAfterWarmUp = PoolAllocations();
    }
    const uint64_t allocations = PoolAllocations() - *allocationsAfterWarmUp;

    const sim::devices::RenderSinkStats sink = render->sink->Stats();
    const sim::audio::StreamStats played = stream->Stats();
    const RenderEngineStatistics engine = adapter->GetRenderEngineStatistics();
    EXPECT_EQ(received.Breaks(), 0u) << "first break at frame " << received.FirstBreak();
    EXPECT_EQ(received.Lost(), 0u);
    // Leaves 100 ms for the start and for frames still under way: at 48000 Hz at least 475200 of
    // 480000 frames.
    EXPECT_GE(received.Frames(), 9900u * format.sampleRate / 1000);
    EXPECT_EQ(played.underruns, 0u);
    EXPECT_EQ(sink.underruns, 0u);
    EXPECT_EQ(sink.overrunFrames, 0u);
    EXPECT_EQ(sink.violations, 0u) << (render->sink->Violations().empty()
                                           ? std::string()
                                           : render->sink->Violations().front().Describe());
    EXPECT_EQ(played.positionErrors, 0u);
    // GoogleTest evaluates the message only on failure, so front() is not reached with an empty
    // list.
    EXPECT_TRUE(stream->Violations().empty()) << stream->Violations().front();
    EXPECT_EQ(engine.Recoveries, 0);
    EXPECT_EQ(engine.TransfersFailed, 0);
    EXPECT_EQ(engine.FeedbackReadsFailed, 0);
    // An exact match: the peak has to reach the tuned number and must not pass it.
    EXPECT_EQ(engine.TransfersInFlightMax, LONG(adapter->GetTuning().param2));
    // An allocation per transfer would show thousands; the transport's lookaside lists may
    // take a block when the requests in flight reach a new peak.
    EXPECT_LT(allocations, 10u) << "allocated while streaming";

    stream->Close();
    EXPECT_TRUE(machine.RunUntil([&] { return machine.Kernel().RunningSystemThreads() == 0; }, 100 * kMs))
        << "the render thread did not end";
    machine.Audio().Stop();
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Devices, RenderEngineEndToEnd,
    ::testing::Values(PlayCase{"DefaultUac20ExplicitFeedback", sim::devices::models::DefaultUac20Duplex, 0},
                      PlayCase{"DefaultUac20Minus200Ppm", sim::devices::models::DefaultUac20Duplex, -200},
                      PlayCase{"Uac10FullSpeedFeedback", sim::devices::models::Uac10FullSpeedDuplex, 100},
                      PlayCase{"Uac10RenderOnlyRatePattern", sim::devices::models::Uac10RenderOnlySync, 0},
                      PlayCase{"FixedDistribution51AF", sim::devices::models::FixedDistribution51AF, 0}),
    [](const ::testing::TestParamInfo<PlayCase>& info) { return info.param.name; });

} // namespace
