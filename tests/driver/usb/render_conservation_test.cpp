// Rate conservation of the render stream, one scenario per pacing mode: a small loop keeps
// transfers in flight as the render engine will (three of 1 ms, each completion building the
// next under a render lock, at DISPATCH_LEVEL), for 60 s of machine time while the device clock
// drifts. What the device received equals what was sent, its FIFO stays bounded without under-
// or overruns once playing, every packet's size fits the device's actual rate, and the bus saw
// no violation.
#include "driver/usb/usb_audio.h"
#include "tests/driver/usb/audio_rig.h"
#include "sim/devices/audio_function.h"
#include "sim/devices/device_models.h"
#include "sim/devices/render_sink.h"
#include "sim/machine.h"
#include "sim/usb/host_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace
{

using namespace sim::devices;
namespace m = sim::devices::models;
using platform::kTicksPerMillisecond;
using platform::kTicksPerSecond;

constexpr ULONG kInFlight = 3;
constexpr ULONG kMilliseconds = 1;

enum class Pacing
{
    ExplicitFeedback,
    RatePattern,
    FixedDistribution,
};

// The render engine's loop, reduced to what pacing needs.
class RenderLoop
{
public:
    RenderLoop(CUSBAudioCL& model, Pacing pacing, std::shared_ptr<DeviceClock> clock,
               std::shared_ptr<FeedbackSource> feedback, bool highSpeed)
        : m_model(model), m_pacing(pacing), m_clock(std::move(clock)), m_feedback(std::move(feedback)),
          m_highSpeed(highSpeed)
    {
        KeInitializeSpinLock(&m_lock);
        m_frameBytes = model.GetRenderInterface()->BytesPerFrame;
        for (Slot& slot : m_slots)
        {
            slot.loop = this;
            slot.buffer.resize(64 * 1024);
        }
    }

    void SetFixedDistribution(ULONG nominalBytes, LONG fewest, LONG most)
    {
        m_nominalBytes = nominalBytes;
        m_fewest = fewest;
        m_most = most;
    }

    void Start()
    {
        for (Slot& slot : m_slots)
        {
            ++m_inFlight;
            KLOCK_QUEUE_HANDLE handle;
            KeAcquireInStackQueuedSpinLock(&m_lock, &handle);
            Submit(slot);
            KeReleaseInStackQueuedSpinLock(&handle);
        }
    }
    void Stop() { m_stopping = true; }
    bool Idle() const { return m_inFlight.load() == 0; }
    uint64_t FramesSent() const { return m_bytesSent / m_frameBytes; }
    uint64_t Transfers() const { return m_transfers; }
    ULONG Failures() const { return m_failures.load(); }

    // What the capture completions will add: the device's frames of each 1 ms above nominal.
    void AddSurplus(LONG frames)
    {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&m_lock, &handle);
        m_surplus += frames;
        KeReleaseInStackQueuedSpinLock(&handle);
    }

private:
    struct Slot
    {
        RenderLoop* loop = nullptr;
        std::vector<UCHAR> buffer;
    };

    // Caller holds m_lock.
    void Submit(Slot& slot)
    {
        ULONG bytes = 0;
        if (m_pacing == Pacing::FixedDistribution)
        {
            LONG extra = std::clamp(m_surplus, m_fewest, m_most);
            m_surplus -= extra;
            bytes = ULONG(LONG(m_nominalBytes) + extra * LONG(m_frameBytes));
        }
        else
        {
            if (m_feedback)
            {
                // A read of the feedback endpoint at the current bus frame, stored as the
                // feedback reader will store it: 16.16 frames per microframe, or 10.14 per frame
                // widened to 16.16.
                ULONG frame = 0;
                UCHAR wire[4] = {};
                if (NT_SUCCESS(m_model.GetCurrentFrameNumber(&frame)) &&
                    m_feedback->OnInPacket(frame, 0, std::span<uint8_t>(wire, m_highSpeed ? 4 : 3)) != 0)
                {
                    ULONG value = ULONG(wire[0]) | ULONG(wire[1]) << 8 | ULONG(wire[2]) << 16 |
                                  (m_highSpeed ? ULONG(wire[3]) << 24 : 0);
                    m_model.SetPendingFeedback(m_highSpeed ? value : value << 2);
                }
            }
            ULONG value = m_model.CommitFeedback();
            bytes = m_model.FramesToBytes(kMilliseconds, value);
        }
        if (bytes > slot.buffer.size())
            bytes = ULONG(slot.buffer.size());
        // A counting pattern the device can check arrives in order.
        for (ULONG i = 0; i < bytes; ++i)
            slot.buffer[i] = UCHAR(m_pattern++);
        NTSTATUS status = m_model.StreamOut(slot.buffer.data(), NULL, bytes, kMilliseconds, Completed, &slot);
        if (NT_SUCCESS(status))
        {
            m_bytesSent += bytes;
            ++m_transfers;
        }
        else
        {
            ++m_failures;
            --m_inFlight;
        }
    }

    static VOID Completed(NTSTATUS IoStatus, ULONG, PVOID Context, ULONG)
    {
        auto* slot = static_cast<Slot*>(Context);
        RenderLoop* loop = slot->loop;
        if (!NT_SUCCESS(IoStatus))
            ++loop->m_failures;
        if (loop->m_stopping || !NT_SUCCESS(IoStatus))
        {
            --loop->m_inFlight;
            return;
        }
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&loop->m_lock, &handle);
        loop->Submit(*slot);
        KeReleaseInStackQueuedSpinLock(&handle);
    }

    CUSBAudioCL& m_model;
    const Pacing m_pacing;
    std::shared_ptr<DeviceClock> m_clock;
    std::shared_ptr<FeedbackSource> m_feedback;
    const bool m_highSpeed;
    KSPIN_LOCK m_lock; // the render lock: pattern position, accumulator, surplus, pattern byte
    ULONG m_frameBytes = 1;
    ULONG m_nominalBytes = 0;
    LONG m_fewest = 0;
    LONG m_most = 0;
    LONG m_surplus = 0;
    UCHAR m_pattern = 0;
    uint64_t m_bytesSent = 0;
    uint64_t m_transfers = 0;
    Slot m_slots[kInFlight];
    std::atomic<ULONG> m_inFlight{0};
    std::atomic<bool> m_stopping{false};
    std::atomic<ULONG> m_failures{0};
};

struct Scenario
{
    const char* name;
    const char* model;
    Pacing pacing;
    ULONG channels;
    ULONG bits;
    ULONG rate;
};

const Scenario kScenarios[] = {
    {"ExplicitFeedbackHighSpeed", "uac2-duplex", Pacing::ExplicitFeedback, 2, 24, 48000},
    {"ExplicitFeedbackHighSpeed44k1", "uac2-duplex", Pacing::ExplicitFeedback, 2, 16, 44100},
    {"ExplicitFeedbackFullSpeed", "uac1-duplex", Pacing::ExplicitFeedback, 2, 16, 44100},
    {"RatePatternFullSpeed", "uac1-render-sync", Pacing::RatePattern, 2, 16, 44100},
    {"FixedDistributionQuirk", "quirk-7a1f-51af", Pacing::FixedDistribution, 2, 24, 48000},
    {"FixedDistributionImplicitFeedback44k1", "uac2-implicit-feedback", Pacing::FixedDistribution, 2, 24, 44100},
};

void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.name;
}

class RenderConservation : public testing::TestWithParam<Scenario>
{
};

TEST_P(RenderConservation, SixtySecondsDeliverTheDevicesRateWithABoundedFifo)
{
    const Scenario& s = GetParam();
    sim::Machine machine;
    const m::ModelEntry* entry = m::FindModel(s.model);
    ASSERT_NE(entry, nullptr);
    std::shared_ptr<UsbDevice> device(entry->make().release());
    std::optional<RenderSide> side = RenderSide::Of(*device);
    ASSERT_TRUE(side.has_value());
    side->clock->SetPpm(200.0);
    bool highSpeed = device->GetSpeed() == Speed::High;

    PDEVICE_OBJECT pdo = machine.Bus().Plug(device);
    CUSBAudioCL model;
    ASSERT_EQ(model.Init(pdo, 0), STATUS_SUCCESS);
    ASSERT_EQ(model.SelectConfiguration(), STATUS_SUCCESS);
    ULONG channels = 0, container = 0, maxBytes = 0, nominal = 0;
    LONG fewest = 0, most = 0;
    if (s.pacing == Pacing::FixedDistribution)
    {
        ASSERT_TRUE(model.IsFixedDistribution());
        ASSERT_EQ(model.SelectStreamingFormat(0, 1, s.channels, s.bits, s.rate, kMilliseconds, &channels, &container,
                                              &nominal, &fewest, &most, &maxBytes),
                  STATUS_SUCCESS);
    }
    else
    {
        ASSERT_FALSE(model.IsFixedDistribution());
        ASSERT_EQ(model.SelectStreamingFormat(0, 1, s.channels, s.bits, s.rate, kMilliseconds, &channels, &container,
                                              &maxBytes),
                  STATUS_SUCCESS);
        ASSERT_EQ(bool(model.HasExplicitFeedback(0)), s.pacing == Pacing::ExplicitFeedback);
    }
    RenderLoop loop(model, s.pacing, side->clock, s.pacing == Pacing::ExplicitFeedback ? side->feedback : nullptr,
                    highSpeed);
    loop.SetFixedDistribution(nominal, fewest, most);
    ULONG frameBytes = model.GetRenderInterface()->BytesPerFrame;

    loop.Start();
    // 30 s fast, then 30 s slow: the device clock swings by 400 ppm while running.
    for (double ppm : {200.0, -200.0})
    {
        side->clock->SetPpm(ppm);
        if (s.pacing != Pacing::FixedDistribution)
        {
            machine.RunFor(30 * kTicksPerSecond);
            continue;
        }
        // The capture completions' part: each 1 ms the device's frames above nominal.
        double owed = 0;
        for (int ms = 0; ms < 30000; ++ms)
        {
            machine.RunFor(kTicksPerMillisecond);
            owed += side->clock->ActualRate() / 1000.0 - double(nominal / frameBytes);
            LONG whole = LONG(owed);
            owed -= whole;
            loop.AddSurplus(whole);
        }
    }
    loop.Stop();
    ASSERT_TRUE(machine.RunUntil([&] { return loop.Idle(); }, kTicksPerSecond));

    RenderSinkStats stats = side->sink->Stats();
    std::vector<RenderViolation> violations = side->sink->Violations();
    EXPECT_EQ(loop.Failures(), 0u);
    EXPECT_TRUE(violations.empty()) << violations.size() << " violation(s), the first: "
                                    << (violations.empty() ? "" : violations.front().Describe());
    // Everything sent arrived, and what arrived was played or is still in the FIFO.
    EXPECT_EQ(stats.framesReceived, loop.FramesSent());
    EXPECT_EQ(stats.framesConsumed + stats.fill, stats.framesReceived);
    EXPECT_TRUE(stats.playing);
    EXPECT_EQ(stats.underrunFrames, 0u);
    EXPECT_EQ(stats.overrunFrames, 0u);
    EXPECT_LE(stats.maxFill, side->sink->CapacityFrames());
    // 60 s at the device's rate: what it consumed is its clock's 60 s (less the start-up
    // while the FIFO filled), so what was delivered follows the device within the FIFO.
    double expected = 60.0 * s.rate;
    EXPECT_NEAR(double(stats.framesReceived), expected, double(side->sink->CapacityFrames()));
    if (s.pacing == Pacing::RatePattern)
    {
        // The pattern carries the nominal rate exactly: within one frame of rate x time.
        EXPECT_NEAR(double(loop.FramesSent()), double(loop.Transfers()) * s.rate / 1000.0, 1.0);
    }
    EXPECT_TRUE(machine.Bus().Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, RenderConservation, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

} // namespace

namespace
{

// A device paced by fixed distribution whose high-speed render endpoint serves every second
// microframe (bInterval 2): the figures the format selection gives and the packets the plan
// sends must agree on four packets per millisecond.
TEST(FixedDistributionInterval, TheFiguresAndThePacketsAgreeOnTheEndpointsInterval)
{
    using namespace audio_rig;
    sim::Machine machine;
    std::shared_ptr<UsbDevice> device(
        MakeDevice(Function20(audio_rig::Entities20(),
                              {{.number = 1, .terminalLink = kUsbIn, .address = kRenderEp, .interval = 2},
                               {.number = 2, .terminalLink = kUsbOut, .address = kCaptureEp}}),
                   Speed::High, 0x7A1F, 0x51AF)
            .release());
    AudioFunction::Attach(*device);
    std::optional<RenderSide> side = RenderSide::Attach(*device);
    ASSERT_TRUE(side.has_value());
    PDEVICE_OBJECT pdo = machine.Bus().Plug(device);
    CUSBAudioCL model;
    ASSERT_EQ(model.Init(pdo, 0), STATUS_SUCCESS);
    ASSERT_EQ(model.SelectConfiguration(), STATUS_SUCCESS);
    ASSERT_TRUE(model.IsFixedDistribution());
    ULONG channels = 0, container = 0, nominal = 0, maxBytes = 0;
    LONG fewest = 0, most = 0;
    ASSERT_EQ(
        model.SelectStreamingFormat(0, 1, 2, 24, 48000, 1, &channels, &container, &nominal, &fewest, &most, &maxBytes),
        STATUS_SUCCESS);
    EXPECT_EQ(model.GetPacketInterval(0), 2u);
    EXPECT_EQ(model.GetRenderInterface()->NominalBytesPerPacket, 96u); // 12 frames of 8 bytes
    EXPECT_EQ(nominal, 384u);                                          // 48 frames: 1 ms at 48 kHz
    EXPECT_EQ(fewest, -4);
    EXPECT_EQ(most, 4);

    struct Done
    {
        std::atomic<int> count{0};
        std::atomic<NTSTATUS> status{STATUS_SUCCESS};
    } done;
    auto callback = [](NTSTATUS IoStatus, ULONG, PVOID Context, ULONG) {
        auto* d = static_cast<Done*>(Context);
        if (!NT_SUCCESS(IoStatus))
            d->status = IoStatus;
        ++d->count;
    };
    std::vector<UCHAR> buffer(1024, 0x11);
    // Nominal, then three frames over and four under: four packets each time.
    const ULONG sizes[] = {384, 384 + 3 * 8, 384 - 4 * 8, 384};
    for (ULONG bytes : sizes)
        ASSERT_EQ(model.StreamOut(buffer.data(), NULL, bytes, 1, callback, &done), STATUS_SUCCESS) << bytes;
    ASSERT_TRUE(machine.RunUntil([&] { return done.count.load() == 4; }, kTicksPerSecond));
    EXPECT_EQ(done.status.load(), STATUS_SUCCESS);
    RenderSinkStats stats = side->sink->Stats();
    EXPECT_EQ(stats.packets, 16u);
    EXPECT_EQ(stats.framesReceived, (384u * 4 - 8) / 8);
    std::vector<RenderViolation> violations = side->sink->Violations();
    EXPECT_TRUE(violations.empty()) << (violations.empty() ? "" : violations.front().Describe());
}

} // namespace
