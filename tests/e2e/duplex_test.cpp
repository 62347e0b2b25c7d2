// A minute of duplex streaming through the real driver's render and capture engines: the
// device started by Plug and Play, the "Wave" filter's render and capture pins opened through
// the simulated audio engine at once, the device clock off its nominal rate and 1% of the
// explicit feedback packets failing, in machine time.
#include "platform/km/pool.h"
#include "platform/portcls/port_class.h"
#include "sim/devices/capture_source.h"
#include "sim/devices/device_models.h"
#include "sim/devices/render_sink.h"
#include "sim/machine.h"
#include "sim/pnp/endpoint_format.h"

#include "driver/adapter/adapter.h"
#include "tests/driver/support/adapter_test_peer.h"
#include "tests/e2e/render_sequence.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using e2e::RenderSequence;
using sim::audio::Direction;
using sim::audio::StreamFormat;

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
constexpr platform::Ticks kMs = platform::kTicksPerMillisecond;

std::map<ULONG, uint64_t> PoolAllocationsByTag()
{
    std::map<ULONG, uint64_t> tags;
    for (const platform::km::PoolTagStats& tag : platform::km::Pool::Get().Stats())
        tags[tag.Tag] = tag.Allocations;
    return tags;
}

// The tags that allocated since `before`, with their counts ("USBA 3, Irp  1").
std::string AllocationsSince(const std::map<ULONG, uint64_t>& before, uint64_t* total)
{
    std::string text;
    *total = 0;
    for (const auto& [tag, count] : PoolAllocationsByTag())
    {
        const auto it = before.find(tag);
        const uint64_t grown = count - (it == before.end() ? 0 : it->second);
        if (grown == 0)
            continue;
        *total += grown;
        const char name[5] = {char(tag & 0xFF), char((tag >> 8) & 0xFF), char((tag >> 16) & 0xFF), char(tag >> 24), 0};
        text += (text.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(grown);
    }
    return text;
}

struct DuplexCase
{
    const char* name;
    std::function<std::unique_ptr<sim::devices::UsbDevice>()> make;
    double ppm;
};

void PrintTo(const DuplexCase& c, std::ostream* os)
{
    *os << c.name;
}

class DuplexEndToEnd : public ::testing::TestWithParam<DuplexCase>
{
};

TEST_P(DuplexEndToEnd, AMinuteWithDriftAndFeedbackLossStaysUnbrokenBothWays)
{
    const DuplexCase& param = GetParam();
    sim::Machine machine;
    ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
    std::shared_ptr<sim::devices::UsbDevice> device = param.make();
    std::optional<sim::devices::RenderSide> render = sim::devices::RenderSide::Of(*device);
    std::optional<sim::devices::CaptureSide> capture = sim::devices::CaptureSide::Of(*device);
    ASSERT_TRUE(render && render->feedback && capture);
    render->clock->SetPpm(param.ppm);
    capture->clock->SetPpm(param.ppm);
    render->feedback->SetLossPercent(1);

    NTSTATUS started = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo = machine.Pnp().PlugAndStart(device, {}, &started);
    ASSERT_NE(pdo, nullptr);
    ASSERT_EQ(started, STATUS_SUCCESS);
    CAdapterUsbAudio* adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);
    std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
    ASSERT_EQ(subdevices.size(), 1u);
    ASSERT_EQ(machine.Audio().Start(), STATUS_SUCCESS);

    std::unique_ptr<sim::audio::Stream> streams[2];
    StreamFormat formats[2];
    for (const sim::pnp::EndpointPin& pin : sim::pnp::EndpointPinsOf(*subdevices[0].description))
    {
        const sim::pnp::EndpointFormat chosen = sim::pnp::ChooseEndpointFormat(pin);
        StreamFormat& format = formats[pin.capture ? 1 : 0];
        format = StreamFormat{static_cast<uint16_t>(chosen.channels), static_cast<uint16_t>(chosen.containerBits),
                              static_cast<uint16_t>(chosen.validBits), chosen.rate};
        ASSERT_EQ(machine.Audio().OpenStream(subdevices[0].symbolicLink, pin.pinId, format,
                                             pin.capture ? Direction::Capture : Direction::Render,
                                             &streams[pin.capture ? 1 : 0]),
                  STATUS_SUCCESS);
    }
    ASSERT_TRUE(streams[0] && streams[1]);
    sim::audio::Stream& renderStream = *streams[0];
    sim::audio::Stream& captureStream = *streams[1];
    ASSERT_EQ(captureStream.Run(), STATUS_SUCCESS);
    ASSERT_EQ(renderStream.Run(), STATUS_SUCCESS);

    // 10 ms looks keep every decoded frame in view (the sink keeps 65536).
    RenderSequence received(formats[0].ValidBits());
    std::map<ULONG, uint64_t> allocationsAfterWarmUp;
    for (int look = 0; look < 6000; ++look)
    {
        machine.RunFor(10 * kMs);
        received.Follow(*render->sink);
        if (look == 99)
            allocationsAfterWarmUp = PoolAllocationsByTag();
    }
    uint64_t allocations = 0;
    const std::string allocatedTags = AllocationsSince(allocationsAfterWarmUp, &allocations);

    // The fault was there: feedback packets failed, and the device clock was off nominal.
    EXPECT_GT(render->feedback->LostPackets(), 0u);
    const sim::devices::RenderSinkStats sink = render->sink->Stats();
    const sim::audio::StreamStats played = renderStream.Stats();
    const sim::audio::StreamStats recorded = captureStream.Stats();

    // The device received the client's sequence unbroken, a minute of it, without running dry.
    EXPECT_EQ(received.Breaks(), 0u) << "first break at frame " << received.FirstBreak();
    EXPECT_EQ(received.Lost(), 0u);
    EXPECT_GE(received.Frames(), 59u * formats[0].sampleRate);
    EXPECT_EQ(played.underruns, 0u);
    EXPECT_EQ(sink.underruns, 0u);
    EXPECT_EQ(sink.overrunFrames, 0u);
    // The capture sequence arrived unbroken, every frame the device produced.
    EXPECT_EQ(recorded.sequenceBreaks, 0u);
    EXPECT_EQ(recorded.overruns, 0u);
    EXPECT_GE(recorded.framesRead, 59u * formats[1].sampleRate);
    EXPECT_EQ(capture->source->Stats().framesDropped, 0u);
    EXPECT_EQ(played.positionErrors + recorded.positionErrors, 0u);
    // Failed feedback reads cost a value each, never the render stream: no recovery ran.
    const RenderEngineStatistics engine = adapter->GetRenderEngineStatistics();
    EXPECT_EQ(engine.Recoveries, 0);
    EXPECT_EQ(engine.TransfersFailed, 0);
    // Nothing was allocated once the streams ran.
    EXPECT_EQ(allocations, 0u) << allocatedTags;

    // Everything the test holds goes before the teardown, which then finds nothing left over.
    renderStream.Close();
    captureStream.Close();
    for (std::unique_ptr<sim::audio::Stream>& stream : streams)
        stream.reset();
    subdevices.clear(); // the description keeps the port, its miniport and the adapter
    render.reset();
    capture.reset();
    device.reset();
    const std::vector<std::string> problems = machine.Teardown();
    EXPECT_TRUE(problems.empty()) << problems.front();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DuplexEndToEnd,
    ::testing::Values(DuplexCase{"DefaultUac20Plus100Ppm", sim::devices::models::DefaultUac20Duplex, 100},
                      DuplexCase{"DefaultUac20Minus100Ppm", sim::devices::models::DefaultUac20Duplex, -100},
                      DuplexCase{"Uac10FullSpeedPlus100Ppm", sim::devices::models::Uac10FullSpeedDuplex, 100},
                      DuplexCase{"Uac10FullSpeedMinus100Ppm", sim::devices::models::Uac10FullSpeedDuplex, -100}),
    [](const ::testing::TestParamInfo<DuplexCase>& info) { return std::string(info.param.name); });

} // namespace
