// The audio engine records from the real driver's capture engine: the default device started
// by Plug and Play, the "Wave" filter's capture pin opened through the port-class driver, the
// device's capture source read over the capture data pipe, in machine time.
#include "driver/adapter/adapter.h"
#include "platform/portcls/port_class.h"
#include "sim/devices/capture_source.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"
#include "sim/pnp/endpoint_format.h"
#include "tests/driver/support/adapter_test_peer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using sim::audio::Direction;
using sim::audio::StreamFormat;
using sim::audio::StreamStats;

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
constexpr platform::Ticks kMs = platform::kTicksPerMillisecond;

// Streams through the adapter's own capture threads, with no engine double installed, so a gap
// anywhere between the device's source and the client's reads shows up in the counters checked at
// the end.
TEST(CaptureEngineEndToEnd, RecordsTenSecondsFromTheDefaultDeviceUnbroken)
{
    sim::Machine machine;
    ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
    // Held for the whole test because the capture source is looked up on this same device after
    // the run.
    std::shared_ptr<sim::devices::UsbDevice> device = sim::devices::models::DefaultUac20Duplex();
    // Starts as a failure, so a start that never reports a status cannot pass the assertion below.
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
    // Render pins are skipped and a later capture pin would replace an earlier one; with no
    // capture pin, `pin` stays empty and the assertion after the loop stops the test before it is
    // dereferenced.
    for (const sim::pnp::EndpointPin& candidate : sim::pnp::EndpointPinsOf(*subdevices[0].description))
    {
        if (!candidate.capture)
            continue;
        const sim::pnp::EndpointFormat chosen = sim::pnp::ChooseEndpointFormat(candidate);
        format = StreamFormat{chosen.channels, chosen.containerBits, chosen.validBits, chosen.rate};
        pin = candidate.pinId;
    }
    ASSERT_TRUE(pin.has_value());
    SCOPED_TRACE(format.Describe());
    ASSERT_EQ(machine.Audio().Start(), STATUS_SUCCESS);

    std::unique_ptr<sim::audio::Stream> stream;
    ASSERT_EQ(machine.Audio().OpenStream(subdevices[0].symbolicLink, *pin, format, Direction::Capture, &stream),
              STATUS_SUCCESS);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
    machine.RunFor(10000 * kMs);

    const StreamStats stats = stream->Stats();
    // Allows 100 ms for start-up and data still in flight: at 48000 Hz, 9900 * 48000 / 1000 =
    // 475200 of 480000 frames. Multiplying first keeps rates such as 44100 exact.
    EXPECT_GE(stats.framesRead, 9900u * format.sampleRate / 1000);
    EXPECT_EQ(stats.sequenceBreaks, 0u);
    EXPECT_EQ(stats.overruns, 0u);
    EXPECT_EQ(stats.positionErrors, 0u);
    // The message is evaluated only on failure, when the list has a front element.
    EXPECT_TRUE(stream->Violations().empty()) << stream->Violations().front();

    // The engine read every frame the device produced, and needed no recovery.
    auto side = sim::devices::CaptureSide::Of(*device);
    ASSERT_TRUE(side.has_value());
    EXPECT_EQ(side->source->Stats().framesDropped, 0u);
    const CaptureEngineStatistics engine = adapter->GetCaptureEngineStatistics();
    EXPECT_EQ(engine.Recoveries, 0);
    EXPECT_EQ(engine.ChainsStarved, 0);
    EXPECT_EQ(adapter->GetModel().GetStreamStatistics().CapturePacketsDropped, 0);

    // Closed explicitly while the audio engine still runs, after the counters have been read.
    stream->Close();
    machine.Audio().Stop();
}

} // namespace
