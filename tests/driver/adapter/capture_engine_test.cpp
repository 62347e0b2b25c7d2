// The adapter's capture engine on started simulated devices, through the real capture data
// pipe and the device model's capture source: the start-frame schedule, the device's counter
// pattern converted into the client's regions, the chains kept in flight, recovery after
// failed packets, the back-off of chains that cannot start, device removal, and the frame
// surplus of fixed distribution.
#include "driver/adapter/adapter.h"
#include "driver/miniport/miniport_interfaces.h"
#include "driver/pool_tags.h"
#include "platform/km/kernel.h"
#include "platform/km/pool.h"
#include "sim/devices/capture_source.h"
#include "sim/devices/device_models.h"
#include "sim/devices/sequence_pattern.h"
#include "sim/machine.h"
#include "tests/driver/support/adapter_test_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct CaptureEngineTestPeer
{
    static StreamDirectionState& Capture(CAdapterUsbAudio& adapter) { return adapter.m_Capture; }
    static PRKEVENT RenderRunEvent(CAdapterUsbAudio& adapter) { return &adapter.m_Render.RunEvent; }
    static ULONG InFlight(CAdapterUsbAudio& adapter)
    {
        KIRQL irql;
        KeAcquireSpinLock(&adapter.m_Capture.InFlightLock, &irql);
        const ULONG count = adapter.m_Capture.InFlight;
        KeReleaseSpinLock(&adapter.m_Capture.InFlightLock, irql);
        return count;
    }
    static LONG Slots(CAdapterUsbAudio& adapter) { return KeReadStateSemaphore(&adapter.m_Capture.SlotSemaphore); }
    static LONG FrameSurplus(CAdapterUsbAudio& adapter)
    {
        KIRQL irql;
        KeAcquireSpinLock(&adapter.m_FrameSurplusLock, &irql);
        const LONG surplus = adapter.m_FrameSurplus;
        KeReleaseSpinLock(&adapter.m_FrameSurplusLock, irql);
        return surplus;
    }
    // Records of each lookaside list taken and not given back.
    static ULONG RequestsOut(CAdapterUsbAudio& adapter)
    {
        return adapter.m_RequestPool.TotalAllocates - adapter.m_RequestPool.TotalFrees;
    }
    static ULONG NodesOut(CAdapterUsbAudio& adapter)
    {
        return adapter.m_QueueNodePool.TotalAllocates - adapter.m_QueueNodePool.TotalFrees;
    }
    static bool QueueEmpty(CAdapterUsbAudio& adapter)
    {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&adapter.m_Capture.QueueLock, &handle);
        const bool empty = IsListEmpty(&adapter.m_Capture.Queue);
        KeReleaseInStackQueuedSpinLock(&handle);
        return empty;
    }
};

namespace
{

using sim::devices::CaptureSide;
using sim::devices::UsbDevice;
namespace models = sim::devices::models;
using Peer = CaptureEngineTestPeer;

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
constexpr std::u16string_view kTuningKey = u"\\Registry\\Machine\\SOFTWARE\\QRN\\Sample Device Performance";
constexpr USHORT kPcm = 1;
constexpr platform::Ticks kMs = platform::kTicksPerMillisecond;
constexpr UCHAR kUntouched = 0xEE;

std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

// Records what the capture engine reports to the stream. Called from completions.
class CaptureMiniport : public IMiniportWaveCyclicUsbAudio
{
public:
    NTSTATUS QueryInterface(REFIID, PVOID* Interface) override
    {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void NotifyStream(BOOLEAN Capture) override
    {
        std::lock_guard lock(m_lock);
        if (Capture)
            ++m_notifies;
    }
    void ClearBuffer(BOOLEAN) override {}
    BOOLEAN IsAsioActive(BOOLEAN) override { return FALSE; }
    void SignalRenderStart() override {}
    void OutputReady() override {}
    void Silence(BOOLEAN, PVOID Buffer, ULONG Bytes) override { std::memset(Buffer, 0, Bytes); }
    VOID OutputDelay(ULONG) override {}
    void UpdatePosition(BOOLEAN Capture, ULONG Bytes, ULONG) override
    {
        std::lock_guard lock(m_lock);
        if (Capture)
            m_positionBytes += Bytes;
        else
            m_renderPositions.push_back(Bytes);
    }
    void ResetRenderClock(BOOLEAN) override {}
    void DeviceError(BOOLEAN Capture, NTSTATUS Status) override
    {
        std::lock_guard lock(m_lock);
        m_errors.push_back({Capture, Status});
    }
    void ConsumedBytes(BOOLEAN, ULONG) override {}
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    void SetRenderFrameBounds(BOOLEAN, ULONG, ULONG, ULONG) override {}

    uint64_t PositionBytes()
    {
        std::lock_guard lock(m_lock);
        return m_positionBytes;
    }
    uint64_t Notifies()
    {
        std::lock_guard lock(m_lock);
        return m_notifies;
    }
    std::vector<ULONG> RenderPositions()
    {
        std::lock_guard lock(m_lock);
        return m_renderPositions;
    }
    std::vector<std::pair<BOOLEAN, NTSTATUS>> Errors()
    {
        std::lock_guard lock(m_lock);
        return m_errors;
    }

private:
    std::mutex m_lock;
    uint64_t m_positionBytes = 0;
    uint64_t m_notifies = 0;
    std::vector<std::pair<BOOLEAN, NTSTATUS>> m_errors;
    std::vector<ULONG> m_renderPositions;
};

class CaptureEngineTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS); }

    void TearDown() override
    {
        if (adapter == nullptr)
            return;
        adapter->StopStream(FALSE);
        adapter->StopStream(TRUE);
        adapter->ClearStreamFormat(FALSE);
        adapter->ClearStreamFormat(TRUE);
        if (originalMiniport != nullptr)
            adapter->SetMiniport(originalMiniport);
    }

    // Plugs and starts the device with the tuning values given; the adapter runs its own
    // stream routines and calls the recording miniport.
    void Start(std::unique_ptr<UsbDevice> model, const std::map<std::u16string, ULONG>& tuning = {})
    {
        for (const auto& [name, value] : tuning)
        {
            ASSERT_EQ(machine.Registry().CreateKeyPath(kTuningKey), STATUS_SUCCESS);
            ASSERT_EQ(machine.Registry().SetDword(kTuningKey, name, value), STATUS_SUCCESS);
        }
        device = std::move(model);
        pdo = machine.Pnp().Plug(device);
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(Hex(machine.Pnp().Start(pdo)), Hex(STATUS_SUCCESS));
        adapter = AdapterOf(pdo);
        ASSERT_NE(adapter, nullptr);
        originalMiniport = adapter->GetMiniport();
        adapter->SetMiniport(&miniport);
        auto side = CaptureSide::Of(*device);
        ASSERT_TRUE(side.has_value());
        source = side->source;
        clock = side->clock;
    }

    void StartCapture(ULONG channels, ULONG bits, ULONG rate = 48000)
    {
        ASSERT_EQ(Hex(adapter->SetStreamFormat(TRUE, kPcm, channels, bits, rate)), Hex(STATUS_SUCCESS));
        ASSERT_EQ(Hex(adapter->StartStream(TRUE)), Hex(STATUS_SUCCESS));
    }

    ULONG Param4() { return adapter->GetTuning().param4; }
    ULONG BusFrame() { return machine.Bus().CurrentFrame(); }
    CaptureEngineStatistics Stats() { return adapter->GetCaptureEngineStatistics(); }
    bool ChainsFull()
    {
        return machine.RunUntil([&] { return Peer::InFlight(*adapter) == Param4(); }, 100 * kMs);
    }

    // After the capture stopped: no chain, count, request, node, buffer or transfer left.
    void ExpectEverythingBack()
    {
        EXPECT_EQ(Peer::InFlight(*adapter), 0u);
        EXPECT_NE(KeReadStateEvent(&Peer::Capture(*adapter).IdleEvent), 0);
        EXPECT_EQ(Peer::Slots(*adapter), LONG(Param4()));
        EXPECT_EQ(Peer::RequestsOut(*adapter), 0u);
        EXPECT_EQ(Peer::NodesOut(*adapter), 0u);
        // The bus counts a request until its completion routine has returned.
        EXPECT_TRUE(machine.RunUntil([&] { return machine.Bus().PendingRequests(pdo) == 0; }, 10 * kMs));
        // The chains' buffers went back to pool (the request records to their list, counted above).
        size_t buffers = 0;
        for (const platform::km::PoolBlockInfo& block : platform::km::Pool::Get().LiveBlocks())
        {
            if (block.Tag == POOL_TAG_USBA && block.Allocator.find("StreamIn") != std::string::npos &&
                block.Bytes != sizeof(StreamTransferRequest))
                ++buffers;
        }
        EXPECT_EQ(buffers, 0u) << "capture buffers left";
        EXPECT_TRUE(machine.RunUntil([&] { return machine.Kernel().RunningSystemThreads() == 0; }, 100 * kMs));
    }

    sim::Machine machine;
    std::shared_ptr<UsbDevice> device;
    PDEVICE_OBJECT pdo = nullptr;
    CAdapterUsbAudio* adapter = nullptr;
    PMINIPORTWAVECYCLICUSBAUDIO originalMiniport = nullptr;
    CaptureMiniport miniport;
    std::shared_ptr<sim::devices::CaptureSource> source;
    std::shared_ptr<sim::devices::DeviceClock> clock;
};

// ---------------------------------------------------------------------------------------
// The start-frame schedule

TEST(CaptureStartFrame, ScheduleStartsAheadStepsAndReBasesWhenLate)
{
    struct Case
    {
        const char* name;
        LONG fresh;
        ULONG next;
        ULONG bus;
        ULONG step;
        ULONG expected;
    };
    const Case cases[] = {
        {"fresh start: bus + lead", TRUE, 500, 1000, 1, 1007},
        {"fresh start ignores the old schedule", TRUE, 5000, 1000, 3, 1007},
        {"on schedule: + param3", FALSE, 1010, 1000, 1, 1011},
        {"on schedule, param3 3", FALSE, 1010, 1000, 3, 1013},
        {"at the bus frame: not late", FALSE, 999, 1000, 1, 1000},
        {"behind the bus: re-based", FALSE, 900, 1000, 2, 1007},
        {"fresh start across the wrap", TRUE, 0, 0xFFFFFFFC, 1, 3},
        {"schedule crossing the wrap ahead of the bus", FALSE, 0xFFFFFFFF, 0xFFFFFFFA, 1, 0},
        {"bus past the wrap, schedule behind it", FALSE, 0xFFFFFFF0, 3, 1, 10},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LONG volatile fresh = c.fresh;
        ULONG volatile next = c.next;
        EXPECT_EQ(CAdapterUsbAudio::NextCaptureStartFrame(&fresh, &next, c.bus, c.step, 7), c.expected);
        EXPECT_EQ(next, c.expected);
        EXPECT_EQ(fresh, FALSE);
    }
}

TEST_F(CaptureEngineTest, FirstTransfersFollowTheBusByTheLeadThenKeepTheirSpacing)
{
    Start(models::DefaultUac20Duplex(), {{u"param3", 2}});
    ASSERT_EQ(adapter->GetTuning().param3, 2u);
    StartCapture(2, 24);
    const ULONG bus = BusFrame();
    adapter->RunStream(TRUE);
    ASSERT_TRUE(ChainsFull());
    // Chain 1 at the bus frame it started in + 7, each further one param3 frames on (the
    // chains start within a transfer's time, long before the first one is due).
    const ULONG last = Peer::Capture(*adapter).StartFrame - (Param4() - 1) * 2;
    ASSERT_LE(BusFrame() - bus, 2u);
    EXPECT_GE(LONG(last - (bus + 7)), 0);
    EXPECT_LE(LONG(last - (BusFrame() + 7)), 0);

    // Running on, the schedule stays ahead of the bus by at most the chains' span.
    for (int i = 0; i < 5; ++i)
    {
        machine.RunFor(37 * kMs);
        const LONG ahead = LONG(Peer::Capture(*adapter).StartFrame - BusFrame());
        EXPECT_GT(ahead, 0);
        EXPECT_LE(ahead, LONG(7 + Param4() * 2));
        EXPECT_EQ(Peer::InFlight(*adapter), Param4()) << "chains kept at param4";
    }
    EXPECT_EQ(source->Stats().framesDropped, 0u) << "every frame read: no gap in the schedule";
    EXPECT_EQ(adapter->GetModel().GetStreamStatistics().CapturePacketsDropped, 0);
}

// ---------------------------------------------------------------------------------------
// Conversion into the client's regions

struct FormatCase
{
    const char* name;
    bool fullSpeed; // the class 1.0 full-speed model, else the default device
    ULONG channels;
    ULONG bits; // client container bits
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class CaptureFormats : public CaptureEngineTest, public ::testing::WithParamInterface<FormatCase>
{
};

// The client sample the engine must place for the device's frame n, channel c.
uint32_t ExpectedSample(uint64_t n, unsigned c, const sim::devices::CaptureFormat& usb, ULONG clientBits)
{
    const unsigned usbBits = 8u * usb.slotBytes;
    const uint32_t sample = sim::devices::SequenceSample(n, c, usbBits, usb.validBits);
    const uint64_t mask = (uint64_t{1} << clientBits) - 1;
    if (clientBits <= usbBits)
        return uint32_t((sample >> (usbBits - clientBits)) & mask);
    return uint32_t((uint64_t{sample} << (clientBits - usbBits)) & mask);
}

uint32_t ReadSample(const UCHAR* at, ULONG bytes)
{
    uint32_t value = 0;
    for (ULONG i = 0; i < bytes; ++i)
        value |= uint32_t{at[i]} << (8 * i);
    return value;
}

TEST_P(CaptureFormats, RegionsHoldTheDevicesCountInTheClientFormat)
{
    const FormatCase& c = GetParam();
    Start(c.fullSpeed ? models::Uac10FullSpeedDuplex() : models::DefaultUac20Duplex());
    StartCapture(c.channels, c.bits);
    const StreamFormat usb = Peer::Capture(*adapter).UsbFormat;
    const sim::devices::CaptureFormat deviceFormat = source->Format();
    ASSERT_EQ(deviceFormat.channels, usb.Channels);
    ASSERT_EQ(8u * deviceFormat.slotBytes, usb.Bits);
    SCOPED_TRACE("USB " + std::to_string(usb.Channels) + "x" + std::to_string(usb.Bits));
    const ULONG frame = c.channels * c.bits / 8;

    // Regions of whole frames, one with a partial frame at its end (which must stay
    // untouched, and not shift the next region's channels), then a guard.
    const std::vector<ULONG> sizes = {700 * frame, 333 * frame + 1, 1 * frame, 2000 * frame + frame - 1, 900 * frame};
    ULONG total = 0;
    for (ULONG s : sizes)
        total += s;
    std::vector<UCHAR> memory(total + 64, kUntouched);
    ULONG offset = 0;
    for (ULONG s : sizes)
    {
        adapter->QueueCaptureBuffer(memory.data() + offset, s);
        offset += s;
    }
    adapter->RunStream(TRUE);
    ASSERT_TRUE(machine.RunUntil([&] { return Peer::QueueEmpty(*adapter); }, 1000 * kMs));
    machine.RunFor(20 * kMs); // transfers beyond the regions are discarded

    // Whole frames of each region, in order: the device's frames n0, n0 + 1, ...
    std::vector<const UCHAR*> frames;
    offset = 0;
    for (ULONG s : sizes)
    {
        for (ULONG f = 0; f < s / frame; ++f)
            frames.push_back(memory.data() + offset + f * frame);
        for (ULONG b = s / frame * frame; b < s; ++b)
            EXPECT_EQ(memory[offset + b], kUntouched) << "partial frame written at " << offset + b;
        offset += s;
    }
    for (size_t b = total; b < memory.size(); ++b)
        ASSERT_EQ(memory[b], kUntouched) << "written past the last region";

    // The first frame's device index, among those the client sample can stand for.
    const ULONG slot = c.bits / 8;
    const unsigned lost = deviceFormat.validBits > c.bits ? deviceFormat.validBits - c.bits : 0;
    std::optional<uint64_t> first;
    for (uint64_t n = 0; n < 200000 && !first; ++n)
    {
        bool all = true;
        for (size_t k = 0; k < frames.size() && all; k += (k < 4096 ? 1 : 997))
        {
            for (unsigned ch = 0; ch < c.channels && all; ++ch)
                all = ReadSample(frames[k] + ch * slot, slot) == ExpectedSample(n + k, ch, deviceFormat, c.bits);
        }
        if (all)
            first = n;
        if (lost == 0 && n > 64)
            break;
    }
    ASSERT_TRUE(first.has_value()) << "the regions do not hold the device's count";
    size_t mismatches = 0;
    for (size_t k = 0; k < frames.size(); ++k)
    {
        for (unsigned ch = 0; ch < c.channels; ++ch)
        {
            if (ReadSample(frames[k] + ch * slot, slot) != ExpectedSample(*first + k, ch, deviceFormat, c.bits) &&
                mismatches++ < 5)
                ADD_FAILURE() << "frame " << k << " channel " << ch;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(miniport.PositionBytes(), uint64_t(frames.size()) * frame) << "the position counts what was placed";
    EXPECT_GT(miniport.Notifies(), 0u);
    EXPECT_EQ(source->Stats().framesDropped, 0u);
    EXPECT_EQ(Peer::InFlight(*adapter), Param4());
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureFormats,
                         ::testing::Values(FormatCase{"Default24In4To32", false, 2, 32},
                                           FormatCase{"Default24In4To24", false, 2, 24},
                                           FormatCase{"Default16", false, 2, 16},
                                           FormatCase{"FullSpeed24In3To24", true, 2, 24},
                                           FormatCase{"FullSpeed16", true, 2, 16}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Errors and recovery

// Transfers that fail, or that arrive empty, set the error event: the thread aborts the pipe,
// waits for the chains, resets the pipe, backs off and starts afresh.
struct FaultCase
{
    const char* name;
    void (*script)(sim::devices::CaptureSource& source, uint32_t packets);
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class CaptureFaults : public CaptureEngineTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(CaptureFaults, RecoveryRestartsTheStreamOnce)
{
    Start(models::DefaultUac20Duplex());
    StartCapture(2, 24);
    adapter->RunStream(TRUE);
    ASSERT_TRUE(ChainsFull());
    machine.RunFor(50 * kMs);
    const CaptureEngineStatistics before = Stats();

    // Three whole 1 ms transfers of high-speed packets.
    GetParam().script(*source, 24);
    ASSERT_TRUE(machine.RunUntil([&] { return Stats().Recoveries > before.Recoveries; }, 200 * kMs));
    machine.RunFor(200 * kMs);
    const CaptureEngineStatistics after = Stats();
    EXPECT_GE(after.RestartBackoffs - before.RestartBackoffs, after.Recoveries - before.Recoveries)
        << "every recovery backs off";
    EXPECT_LE(after.Recoveries - before.Recoveries, 4) << "one fault, one recovery each: not a loop";
    EXPECT_EQ(KeReadStateEvent(&Peer::Capture(*adapter).ErrorEvent), 0);
    EXPECT_TRUE(miniport.Errors().empty()) << "a failed transfer is no device error";

    // The chains are back, and data flows into a region again.
    EXPECT_EQ(Peer::InFlight(*adapter), Param4());
    const uint64_t packets = source->Stats().packets;
    std::vector<UCHAR> region(4800 * 6, kUntouched);
    adapter->QueueCaptureBuffer(region.data(), ULONG(region.size()));
    EXPECT_TRUE(machine.RunUntil([&] { return Peer::QueueEmpty(*adapter); }, 200 * kMs));
    EXPECT_GT(source->Stats().packets, packets);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CaptureFaults,
                         ::testing::Values(FaultCase{"FailedPackets", [](sim::devices::CaptureSource& s,
                                                                         uint32_t n) { s.ScriptFailedPackets(n); }},
                                           FaultCase{"EmptyPackets", [](sim::devices::CaptureSource& s,
                                                                        uint32_t n) { s.ScriptEmptyPackets(n); }}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_F(CaptureEngineTest, ChainsWithoutABufferBackOffInsteadOfSpinning)
{
    Start(models::DefaultUac20Duplex());
    StartCapture(2, 24);
    const ULONG bufferBytes = Peer::Capture(*adapter).BufferBytes;
    ASSERT_NE(bufferBytes, 0u);
    Peer::Capture(*adapter).BufferBytes = 0; // the thread waits for run: it has not read it yet
    const CaptureEngineStatistics before = Stats();
    adapter->RunStream(TRUE);
    machine.RunFor(1000 * kMs);
    const CaptureEngineStatistics after = Stats();
    const LONG starts = after.ChainsStarted - before.ChainsStarted;
    // One start per 25 ms of back-off, the first of them without one.
    EXPECT_GE(starts, 20);
    EXPECT_LE(starts, 1000 / 25 + LONG(Param4()) + 1);
    EXPECT_EQ(after.ChainsStarved - before.ChainsStarved, starts);
    EXPECT_GE(after.RestartBackoffs - before.RestartBackoffs, starts - LONG(Param4()) - 1);
    EXPECT_EQ(source->Stats().packets, 0u) << "no transfer without a buffer";
    EXPECT_EQ(Peer::RequestsOut(*adapter), 0u);

    // With buffer bytes again the stream starts within a back-off.
    Peer::Capture(*adapter).BufferBytes = bufferBytes;
    EXPECT_TRUE(machine.RunUntil([&] { return Peer::InFlight(*adapter) == Param4(); }, 60 * kMs));
    machine.RunFor(20 * kMs);
    EXPECT_GT(source->Stats().packets, 0u);
}

TEST_F(CaptureEngineTest, DeviceRemovalEndsTheThreadAndStopAndCloseReturn)
{
    Start(models::DefaultUac20Duplex());
    StartCapture(2, 24);
    std::vector<UCHAR> region(48000 * 8, kUntouched);
    adapter->QueueCaptureBuffer(region.data(), ULONG(region.size()));
    adapter->RunStream(TRUE);
    ASSERT_TRUE(ChainsFull());
    machine.RunFor(30 * kMs);

    machine.Bus().Unplug(pdo);
    // The completions' device-gone status stops the thread on its own.
    EXPECT_TRUE(machine.RunUntil([&] { return KeReadStateEvent(&Peer::Capture(*adapter).StopEvent) != 0; }, 100 * kMs));
    EXPECT_TRUE(machine.RunUntil([&] { return machine.Kernel().RunningSystemThreads() == 0; }, 100 * kMs))
        << "the capture thread did not end";
    const auto errors = miniport.Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().first, TRUE);
    EXPECT_EQ(Hex(errors.front().second), Hex(STATUS_DEVICE_NOT_CONNECTED));

    adapter->StopStream(TRUE);
    adapter->ClearStreamFormat(TRUE);
    ExpectEverythingBack();
}

TEST_F(CaptureEngineTest, StopWithChainsInFlightGivesEverythingBack)
{
    Start(models::DefaultUac20Duplex());
    StartCapture(2, 24);
    std::vector<UCHAR> region(48000 * 8, kUntouched);
    adapter->QueueCaptureBuffer(region.data(), ULONG(region.size()));
    adapter->RunStream(TRUE);
    ASSERT_TRUE(ChainsFull());
    machine.RunFor(30 * kMs);
    adapter->StopStream(TRUE);
    EXPECT_EQ(device->CurrentAlternate(models::kCaptureInterface).value_or(0xFF), 0) << "the thread closes it";
    adapter->ClearStreamFormat(TRUE);
    ExpectEverythingBack();
}

// The client hands back its buffer in many small reads: a region that continues a queued one
// of whole frames extends it instead of taking a node, so the queue needs no node while
// streaming; a gap, or a queued region ending in part of a frame, starts a new node.
TEST_F(CaptureEngineTest, ContiguousFreeSpaceExtendsTheQueuedRegion)
{
    Start(models::DefaultUac20Duplex());
    StartCapture(2, 24);
    const ULONG frame = 6;
    std::vector<UCHAR> memory(4000 * frame, kUntouched);
    const ULONG before = Peer::NodesOut(*adapter);
    for (ULONG i = 0; i < 100; ++i)
        adapter->QueueCaptureBuffer(memory.data() + i * 10 * frame, 10 * frame);
    EXPECT_EQ(Peer::NodesOut(*adapter) - before, 1u) << "one region of 1000 frames";
    adapter->QueueCaptureBuffer(memory.data() + 1001 * frame, 10 * frame + 1); // after a gap
    adapter->QueueCaptureBuffer(memory.data() + 1011 * frame + 1, 10 * frame); // after a partial frame
    EXPECT_EQ(Peer::NodesOut(*adapter) - before, 3u);
    adapter->RunStream(TRUE);
    ASSERT_TRUE(machine.RunUntil([&] { return Peer::QueueEmpty(*adapter); }, 1000 * kMs));
    for (ULONG b = 1000 * frame; b < 1001 * frame; ++b)
        ASSERT_EQ(memory[b], kUntouched) << "the gap is not the client's";
    ASSERT_EQ(memory[1011 * frame], kUntouched) << "a partial frame stays untouched";
    adapter->StopStream(TRUE);
    adapter->ClearStreamFormat(TRUE);
    ExpectEverythingBack();
}

// The render's pre-roll starts the position clock on a frame boundary: a position between
// frames would shift the channels of every capture region after it.
TEST_F(CaptureEngineTest, RenderPreRollIsWholeFrames)
{
    struct Case
    {
        ULONG channels;
        ULONG bits;
        ULONG rate;
        ULONG bytes; // 30 ms, rounded up, then down to whole frames
    };
    const Case cases[] = {
        {2, 16, 48000, 5760}, // 1440 frames: exact
        {2, 24, 44100, 7938}, // 1323 frames: exact
        {2, 16, 22050, 2644}, // 661.5 frames: 2646 bytes down to 661
        {2, 24, 11025, 1980}, // 330.75 frames: 1985 bytes down to 330
        {1, 24, 7350, 660},   // 220.5 frames
    };
    Start(models::DefaultUac20Duplex());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.channels) + "x" + std::to_string(c.bits) + " " + std::to_string(c.rate));
        CAdapterUsbAudioTestPeer::SetClientFormat(*adapter, FALSE,
                                                  {kPcm, c.channels, c.bits, c.rate, c.channels * (c.bits / 8)});
        adapter->RunStream(FALSE);
        adapter->HoldStream(FALSE);
        ASSERT_FALSE(miniport.RenderPositions().empty());
        EXPECT_EQ(miniport.RenderPositions().back(), c.bytes);
    }
    CAdapterUsbAudioTestPeer::SetClientFormat(*adapter, FALSE, {});
}

// ---------------------------------------------------------------------------------------
// Fixed distribution: the frame surplus

TEST_F(CaptureEngineTest, FrameSurplusCountsTheDevicesExtraFramesWhileTheRenderRuns)
{
    struct Case
    {
        double ppm;
        LONG perSecond; // frames the device clock gains on the nominal rate
    };
    Start(models::FixedDistribution51AF());
    ASSERT_TRUE(adapter->GetModel().IsFixedDistribution());
    ASSERT_EQ(Hex(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 48000)), Hex(STATUS_SUCCESS));
    ASSERT_EQ(Hex(adapter->StartStream(FALSE)), Hex(STATUS_SUCCESS)); // starts and runs the capture
    ASSERT_TRUE(ChainsFull());
    const StreamDirectionState& d = Peer::Capture(*adapter);
    EXPECT_EQ(d.NominalBytesPerTransfer, 384u);
    EXPECT_EQ(d.UsbFormat.BlockAlign, 8u);

    // Without a running render nothing is measured.
    machine.RunFor(100 * kMs);
    EXPECT_EQ(Peer::FrameSurplus(*adapter), 0);

    const Case cases[] = {{0, 0}, {+500, 24}, {-500, -24}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.ppm) + " ppm");
        clock->SetPpm(c.ppm);
        adapter->RunStream(FALSE); // zeroes the surplus
        ASSERT_EQ(Peer::FrameSurplus(*adapter), 0);
        machine.RunFor(1000 * kMs);
        // The transfers in flight when the run began were sized before it.
        EXPECT_NEAR(Peer::FrameSurplus(*adapter), c.perSecond, 2);
        adapter->HoldStream(FALSE);
        const LONG held = Peer::FrameSurplus(*adapter);
        machine.RunFor(200 * kMs);
        EXPECT_EQ(Peer::FrameSurplus(*adapter), held) << "measured only while the render runs";
    }

    // Empty packets: short or empty transfers are outside the bounds and add nothing.
    clock->SetPpm(0);
    adapter->RunStream(FALSE);
    machine.RunFor(50 * kMs);
    const LONG steady = Peer::FrameSurplus(*adapter);
    source->ScriptEmptyPackets(8 * 3);
    machine.RunFor(100 * kMs);
    EXPECT_NEAR(Peer::FrameSurplus(*adapter), steady, 1);
    EXPECT_EQ(Peer::InFlight(*adapter), Param4()) << "the capture goes on with no client region queued";
}

} // namespace
