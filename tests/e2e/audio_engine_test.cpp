// The audio engine on the real driver: the default device started by Plug and Play, the
// "Wave" filter's render and capture pins opened through the port-class driver, their streams
// serviced on every Notify in machine time, with the adapter's stream threads replaced by the
// engine double (which consumes render data and records the capture pattern every transfer).
#include "driver/adapter/adapter.h"
#include "platform/km/object_manager.h"
#include "platform/portcls/port_class.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"
#include "sim/pnp/endpoint_format.h"
#include "tests/driver/support/adapter_test_peer.h"
#include "tests/driver/support/engine_double.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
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

// What the device side received from the render queue, checked for the engine's count.
class RenderCheck
{
public:
    void Format(const StreamFormat& format)
    {
        std::lock_guard lock(m_lock);
        m_checker.emplace(format);
        m_frameBytes = format.BlockAlign();
    }
    void Take(const UCHAR* data, ULONG bytes)
    {
        std::lock_guard lock(m_lock);
        m_partial.insert(m_partial.end(), data, data + bytes);
        const size_t frames = m_partial.size() / m_frameBytes;
        m_checker->Feed(m_partial.data(), static_cast<uint32_t>(frames));
        m_partial.erase(m_partial.begin(), m_partial.begin() + frames * m_frameBytes);
    }
    uint64_t Breaks()
    {
        std::lock_guard lock(m_lock);
        return m_checker->Breaks();
    }
    uint64_t Frames()
    {
        std::lock_guard lock(m_lock);
        return m_checker->Frames();
    }

private:
    std::mutex m_lock; // the double's render thread feeds, the test reads
    std::optional<sim::audio::SequenceChecker> m_checker;
    std::vector<uint8_t> m_partial;
    size_t m_frameBytes = 1;
};

class AudioEngineEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
        NTSTATUS started = STATUS_UNSUCCESSFUL;
        pdo = machine.Pnp().PlugAndStart(sim::devices::models::DefaultUac20Duplex(), {}, &started);
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(started, STATUS_SUCCESS);

        CAdapterUsbAudio* adapter = AdapterOf(pdo);
        ASSERT_NE(adapter, nullptr);
        engine = engine_double::InstallEngineDouble(adapter);
        engine->SetRenderSink([this](const UCHAR* data, ULONG bytes) { render.Take(data, bytes); });

        std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
        ASSERT_EQ(subdevices.size(), 1u);
        link = subdevices[0].symbolicLink;
        for (const sim::pnp::EndpointPin& pin : sim::pnp::EndpointPinsOf(*subdevices[0].description))
        {
            const sim::pnp::EndpointFormat chosen = sim::pnp::ChooseEndpointFormat(pin);
            StreamFormat format{chosen.channels, chosen.containerBits, chosen.validBits, chosen.rate};
            (pin.capture ? capturePin : renderPin) = pin.pinId;
            (pin.capture ? captureFormat : renderFormat) = format;
        }
        ASSERT_TRUE(renderPin && capturePin);
        ASSERT_EQ(machine.Audio().Start(), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // The streams go before the double: it must outlive the adapter's stream threads.
        machine.Audio().Stop();
        engine.reset();
    }

    std::unique_ptr<sim::audio::Stream> Open(Direction direction)
    {
        std::unique_ptr<sim::audio::Stream> stream;
        const bool capture = direction == Direction::Capture;
        if (!capture)
            render.Format(renderFormat);
        EXPECT_EQ(machine.Audio().OpenStream(link, capture ? *capturePin : *renderPin,
                                             capture ? captureFormat : renderFormat, direction, &stream),
                  STATUS_SUCCESS);
        return stream;
    }
    // Opens a stream of the direction and runs it.
    void OpenRunning(Direction direction, std::unique_ptr<sim::audio::Stream>& stream)
    {
        stream = Open(direction);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->Run(), STATUS_SUCCESS);
    }

    // Frames of one 10 ms notification interval.
    static uint64_t IntervalFrames(const StreamFormat& format) { return format.sampleRate / 100; }

    sim::Machine machine;
    PDEVICE_OBJECT pdo = nullptr;
    std::unique_ptr<engine_double::EngineDouble> engine;
    RenderCheck render;
    std::u16string link;
    std::optional<ULONG> renderPin;
    std::optional<ULONG> capturePin;
    StreamFormat renderFormat;
    StreamFormat captureFormat;
};

// Client formats the render pin takes; a rate of 0 stands for the endpoint's own format.
class RenderFormats : public AudioEngineEndToEnd, public ::testing::WithParamInterface<StreamFormat>
{
};

TEST_P(RenderFormats, RenderPlaysTheCountUnbrokenForTwoSeconds)
{
    if (GetParam().sampleRate != 0)
        renderFormat = GetParam();
    SCOPED_TRACE(renderFormat.Describe());
    std::unique_ptr<sim::audio::Stream> stream;
    ASSERT_NO_FATAL_FAILURE(OpenRunning(Direction::Render, stream));
    machine.RunFor(2000 * kMs);

    const StreamStats stats = stream->Stats();
    const uint64_t consumed = engine->Bytes(FALSE) / renderFormat.BlockAlign();
    EXPECT_GE(consumed, 1990u * renderFormat.sampleRate / 1000);
    EXPECT_EQ(stats.underruns, 0u);
    EXPECT_EQ(stats.silenceFrames, 0u);
    EXPECT_EQ(stats.positionErrors, 0u);
    // Written is consumed plus what the engine keeps ahead of the position (the position lags
    // the device's reads by a transfer).
    const uint64_t ahead = stats.fillAheadBytes / renderFormat.BlockAlign();
    EXPECT_GE(stats.framesWritten + IntervalFrames(renderFormat), consumed);
    EXPECT_LE(stats.framesWritten, consumed + ahead + IntervalFrames(renderFormat));
    EXPECT_EQ(render.Breaks(), 0u) << "of " << render.Frames() << " frames";
    EXPECT_EQ(render.Frames(), consumed);
    EXPECT_GE(stats.notificationsServiced, 200u); // at least one a notification interval
    EXPECT_TRUE(stream->Violations().empty()) << stream->Violations().front();
    stream->Close();
}

INSTANTIATE_TEST_SUITE_P(Formats, RenderFormats,
                         ::testing::Values(StreamFormat{2, 24, 0, 0}, StreamFormat{2, 16, 0, 44100},
                                           StreamFormat{2, 32, 24, 96000}, StreamFormat{2, 16, 0, 192000}),
                         [](const ::testing::TestParamInfo<StreamFormat>& info) {
                             return info.param.sampleRate == 0 ? std::string("EndpointFormat")
                                                               : "Bits" + std::to_string(info.param.ValidBits()) +
                                                                     "In" + std::to_string(info.param.bitsPerSample) +
                                                                     "At" + std::to_string(info.param.sampleRate);
                         });

TEST_F(AudioEngineEndToEnd, CaptureRecordsTheCountWithoutABreakForTwoSeconds)
{
    std::unique_ptr<sim::audio::Stream> stream;
    ASSERT_NO_FATAL_FAILURE(OpenRunning(Direction::Capture, stream));
    machine.RunFor(2000 * kMs);

    const StreamStats stats = stream->Stats();
    const uint64_t recorded = engine->Bytes(TRUE) / captureFormat.BlockAlign();
    EXPECT_GE(recorded, 1990u * captureFormat.sampleRate / 1000);
    EXPECT_EQ(stats.sequenceBreaks, 0u);
    EXPECT_EQ(stats.overruns, 0u);
    EXPECT_EQ(stats.positionErrors, 0u);
    EXPECT_LE(stats.framesRead, recorded);
    EXPECT_GE(stats.framesRead + IntervalFrames(captureFormat), recorded);
    EXPECT_TRUE(stream->Violations().empty()) << stream->Violations().front();
    stream->Close();
}

TEST_F(AudioEngineEndToEnd, ClosingOneDirectionLeavesTheOtherRunning)
{
    auto renderStream = Open(Direction::Render);
    auto captureStream = Open(Direction::Capture);
    ASSERT_NE(renderStream, nullptr);
    ASSERT_NE(captureStream, nullptr);
    ASSERT_EQ(renderStream->Run(), STATUS_SUCCESS);
    ASSERT_EQ(captureStream->Run(), STATUS_SUCCESS);
    machine.RunFor(500 * kMs);

    renderStream->Close();
    const uint64_t readAtClose = captureStream->Stats().framesRead;
    machine.RunFor(500 * kMs);
    const StreamStats capture = captureStream->Stats();
    EXPECT_GE(capture.framesRead - readAtClose, 490u * captureFormat.sampleRate / 1000);
    EXPECT_EQ(capture.sequenceBreaks, 0u);
    EXPECT_EQ(capture.overruns, 0u);
    EXPECT_EQ(renderStream->Stats().underruns, 0u);
    EXPECT_EQ(render.Breaks(), 0u);

    // A render stream again, while capture runs on.
    ASSERT_NO_FATAL_FAILURE(OpenRunning(Direction::Render, renderStream));
    machine.RunFor(300 * kMs);
    captureStream->Close();
    machine.RunFor(300 * kMs);
    EXPECT_EQ(renderStream->Stats().underruns, 0u);
    EXPECT_EQ(captureStream->Stats().sequenceBreaks, 0u);
    EXPECT_TRUE(renderStream->Violations().empty()) << renderStream->Violations().front();
    EXPECT_TRUE(captureStream->Violations().empty()) << captureStream->Violations().front();
}

// The engine's Stop (the machine's teardown, in System) closes a stream left open in the
// pin's own process: the handle is that process's, not System's.
TEST_F(AudioEngineEndToEnd, StopClosesAStreamInTheProcessThatOpenedIt)
{
    platform::km::Process& client = machine.Kernel().CreateProcess("client");
    std::unique_ptr<sim::audio::Stream> stream;
    {
        platform::km::ProcessScope scope(client);
        ASSERT_NO_FATAL_FAILURE(OpenRunning(Direction::Render, stream));
        EXPECT_EQ(client.OpenHandleCount(), 1u);
    }
    machine.RunFor(100 * kMs);
    machine.Audio().Stop();
    EXPECT_TRUE(stream->Closed());
    EXPECT_EQ(client.OpenHandleCount(), 0u) << "the pin was closed in its process";
    EXPECT_EQ(platform::portcls::OpenFilterCount(pdo), 0u) << "the pin let its filter go";
    EXPECT_EQ(stream->State(), KSSTATE_STOP);
    EXPECT_TRUE(stream->Violations().empty()) << stream->Violations().front();
}

} // namespace
