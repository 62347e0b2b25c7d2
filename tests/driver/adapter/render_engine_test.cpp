// The adapter's render engine on started simulated devices, through the real render data pipe
// and the device model's output sink: the token accounting of both loops, partial and skipped
// steps, the duplex schedule, the first completion's frame report and its parking for
// OutputReady, recovery after each kind of failure, hold and stop with a parked request, and
// device removal.
#include "driver/adapter/adapter.h"
#include "driver/miniport/miniport_interfaces.h"
#include "platform/km/kernel.h"
#include "platform/km/pool.h"
#include "sim/devices/device_models.h"
#include "sim/devices/render_sink.h"
#include "sim/machine.h"
#include "tests/driver/support/adapter_test_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

// The tests drive the adapter's render engine on a simulated machine and compare its private
// counters with what the device model received. The usual path is SetStreamFormat, StartStream,
// then RunStream; the engine then asks the fake miniport for data, which queues bytes back into
// the adapter, and transfers go out to the sink. Time moves through RunFor and RunUntil, so a test
// can stop at a chosen state and read it through the peer struct. The fake miniport must be
// swapped out again before it is destroyed, after the stream has been stopped and its format
// cleared.
struct RenderEngineTestPeer
{
    static StreamDirectionState& Render(CAdapterUsbAudio& adapter) { return adapter.m_Render; }
    static ULONG InFlight(CAdapterUsbAudio& adapter)
    {
        KIRQL irql;
        KeAcquireSpinLock(&adapter.m_Render.InFlightLock, &irql);
        const ULONG count = adapter.m_Render.InFlight;
        KeReleaseSpinLock(&adapter.m_Render.InFlightLock, irql);
        return count;
    }
    // Exchanging 0 for 0 changes nothing whatever the counter holds, so this is an atomic read of
    // a value that other threads modify.
    static LONG Tokens(CAdapterUsbAudio& adapter) { return InterlockedCompareExchange(&adapter.m_RenderTokens, 0, 0); }
    static LONG Slots(CAdapterUsbAudio& adapter) { return KeReadStateSemaphore(&adapter.m_Render.SlotSemaphore); }
    static LONG Submitted(CAdapterUsbAudio& adapter)
    {
        return InterlockedCompareExchange(&adapter.m_SubmittedTransfers, 0, 0);
    }
    static bool Parked(CAdapterUsbAudio& adapter) { return adapter.m_ParkedRequest != NULL; }
    // Allocations minus frees gives the entries still out of the pool. The two totals are read one
    // after the other without a lock, so the difference is exact only once the stream has stopped.
    static ULONG RequestsOut(CAdapterUsbAudio& adapter)
    {
        return adapter.m_RequestPool.TotalAllocates - adapter.m_RequestPool.TotalFrees;
    }
    static ULONG NodesOut(CAdapterUsbAudio& adapter)
    {
        return adapter.m_QueueNodePool.TotalAllocates - adapter.m_QueueNodePool.TotalFrees;
    }
    static ULONG StartFrame(CAdapterUsbAudio& adapter) { return adapter.m_Render.StartFrame; }
    static bool FreshStart(CAdapterUsbAudio& adapter) { return adapter.m_Render.FreshStart != 0; }
    static ULONG OutputDelayValue(CAdapterUsbAudio& adapter) { return adapter.m_Tuning.OutputDelay; }
    static void SetDuplex(CAdapterUsbAudio& adapter, BOOLEAN duplex) { adapter.m_Duplex = duplex; }
    // Puts another data pipe pointer in the interface and returns the old one, which the caller
    // has to keep to restore it. With NULL the engine's next submission fails although the device
    // itself is healthy.
    static PUSBD_PIPE_INFORMATION SwapDataPipe(CAdapterUsbAudio& adapter, PUSBD_PIPE_INFORMATION pipe)
    {
        KLOCK_QUEUE_HANDLE handle;
        // The swap is made under the adapter's render lock, so code holding that lock sees either
        // the old pipe or the new one throughout.
        KeAcquireInStackQueuedSpinLock(&adapter.m_RenderLock, &handle);
        PUSBD_PIPE_INFORMATION old = adapter.m_Model.GetRenderInterface()->DataPipe;
        adapter.m_Model.GetRenderInterface()->DataPipe = pipe;
        KeReleaseInStackQueuedSpinLock(&handle);
        return old;
    }
};

namespace
{

using sim::devices::UsbDevice;
namespace models = sim::devices::models;
using Peer = RenderEngineTestPeer;

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
constexpr std::u16string_view kTuningKey = u"\\Registry\\Machine\\SOFTWARE\\QRN\\Sample Device Performance";
constexpr USHORT kPcm = 1;
constexpr platform::Ticks kMs = platform::kTicksPerMillisecond;

// Statuses are compared as text so that a failed expectation prints 0xC000000D rather than a
// negative decimal number. Ten characters and the terminator fit in the 16-byte buffer.
std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

// Pool allocations since the machine started, every tag together (a pipe reset allocates a request and a block).
uint64_t PoolAllocations()
{
    uint64_t total = 0;
    for (const platform::km::PoolTagStats& tag : platform::km::Pool::Get().Stats())
        total += tag.Allocations;
    return total;
}

// Stands for the wave-cyclic miniport: ConsumedBytes queues the bytes asked for from a ring of
// client data (while feeding), and the calls the engine makes are recorded.
class RenderMiniport : public IMiniportWaveCyclicUsbAudio
{
public:
    struct Bounds
    {
        ULONG most, least, delay;
        bool operator==(const Bounds&) const = default;
    };

    NTSTATUS QueryInterface(REFIID, PVOID* Interface) override
    {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The reference count is fixed because the object belongs to a fixture or a stack frame: a
    // Release must not destroy it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void NotifyStream(BOOLEAN) override {}
    void ClearBuffer(BOOLEAN) override {}
    BOOLEAN IsAsioActive(BOOLEAN) override { return FALSE; }
    void SignalRenderStart() override {}
    void OutputReady() override {}
    void Silence(BOOLEAN, PVOID Buffer, ULONG Bytes) override { std::memset(Buffer, 0, Bytes); }
    VOID OutputDelay(ULONG) override {}
    void UpdatePosition(BOOLEAN, ULONG, ULONG) override {}
    void ResetRenderClock(BOOLEAN) override {}
    void DeviceError(BOOLEAN Capture, NTSTATUS Status) override
    {
        // The list is filled from whatever thread the engine reports on and read from the test's
        // thread, so both sides take the lock.
        std::lock_guard lock(m_lock);
        errors.push_back({Capture, Status});
    }
    void ConsumedBytes(BOOLEAN, ULONG Bytes) override
    {
        // The lock stays held across QueueRenderBuffer below. That call must not come back into a
        // method here that takes m_lock, because a std::mutex cannot be taken twice by the same
        // thread.
        std::lock_guard lock(m_lock);
        ULONG give = feeding ? Bytes : 0;
        // The test for a larger request keeps the unsigned subtraction from wrapping: with shortBy
        // 5, a request for 192 bytes yields 187 and a request for 3 yields 0.
        if (shortBy != 0)
            give = give > shortBy ? give - shortBy : 0;
        // A request that crosses the end of the ring is queued in pieces. With 384000 bytes in the
        // ring and offset 383900, a request for 192 queues 100 bytes, wraps the offset to 0 and
        // queues the other 92.
        while (give != 0 && adapter != nullptr)
        {
            const ULONG n = std::min<ULONG>(give, ULONG(ring.size()) - offset);
            adapter->QueueRenderBuffer(ring.data() + offset, n);
            offset = (offset + n) % ULONG(ring.size());
            give -= n;
        }
    }
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    void SetRenderFrameBounds(BOOLEAN, ULONG Most, ULONG Least, ULONG Delay) override
    {
        std::lock_guard lock(m_lock);
        bounds.push_back({Most, Least, Delay});
    }

    // Returns a copy, so the caller can compare it while the engine goes on adding reports.
    std::vector<Bounds> Reported()
    {
        std::lock_guard lock(m_lock);
        return bounds;
    }
    std::vector<std::pair<BOOLEAN, NTSTATUS>> Errors()
    {
        std::lock_guard lock(m_lock);
        return errors;
    }

    CAdapterUsbAudio* adapter = nullptr;
    // The bytes are all the same, so an offset that shortBy has moved off a frame boundary makes
    // no difference to the data sent.
    std::vector<UCHAR> ring = std::vector<UCHAR>(48000 * 8, 0x11);
    // Atomic because the test changes these two while the engine may be inside ConsumedBytes on
    // its own thread.
    std::atomic<bool> feeding{true};
    std::atomic<ULONG> shortBy{0}; // bytes each ConsumedBytes leaves out

private:
    std::mutex m_lock;
    ULONG offset = 0;
    std::vector<Bounds> bounds;
    std::vector<std::pair<BOOLEAN, NTSTATUS>> errors;
};

class RenderEngineTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS); }

    void TearDown() override
    {
        // The adapter is still null when Start was not reached or failed early; there is nothing
        // to stop then.
        if (adapter == nullptr)
            return;
        // FALSE is the render direction and TRUE the capture direction. Many tests have already
        // stopped the stream, so stopping and clearing have to be harmless when repeated.
        adapter->StopStream(FALSE);
        adapter->StopStream(TRUE);
        adapter->ClearStreamFormat(FALSE);
        adapter->ClearStreamFormat(TRUE);
        // The fixture's members are destroyed in reverse order, the miniport before the machine.
        // The adapter lives on until the machine goes, so it gets its own miniport back here and
        // is not left with a pointer to a dead object.
        if (originalMiniport != nullptr)
            adapter->SetMiniport(originalMiniport);
    }

    // Brings one device up to the point where its adapter exists and talks to the fake miniport.
    // No format is set and no stream is started yet; StartRender does that.
    void Start(std::unique_ptr<UsbDevice> model, const std::map<std::u16string, ULONG>& tuning = {})
    {
        // The tuning values are in the registry before the device is plugged in, so they are
        // already there when its adapter starts.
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
        // The fake learns its adapter before the adapter learns the fake, so the first
        // ConsumedBytes already has somewhere to queue its data.
        miniport.adapter = adapter;
        adapter->SetMiniport(&miniport);
        auto side = sim::devices::RenderSide::Of(*device);
        ASSERT_TRUE(side.has_value());
        render = *side;
    }

    // Sets the format first and then starts the stream, but does not play: each test calls
    // RunStream itself, so that it can take readings or call RecordStartTime before the first
    // transfer.
    void StartRender(ULONG channels = 2, ULONG bits = 24, ULONG rate = 48000)
    {
        ASSERT_EQ(Hex(adapter->SetStreamFormat(FALSE, kPcm, channels, bits, rate)), Hex(STATUS_SUCCESS));
        ASSERT_EQ(Hex(adapter->StartStream(FALSE)), Hex(STATUS_SUCCESS));
    }

    ULONG Param2() { return adapter->GetTuning().param2; }
    RenderEngineStatistics Stats() { return adapter->GetRenderEngineStatistics(); }
    // Runs the machine until as many transfers are submitted as param2 allows, for at most 100 ms
    // of its clock. Tests use it as the sign that the stream is in its steady state.
    bool TransfersFull()
    {
        return machine.RunUntil([&] { return Peer::Submitted(*adapter) == LONG(Param2()); }, 100 * kMs);
    }
    // Tokens never above param2; outside a step every token waits in the semaphore or rides
    // a transfer in flight (sampled between steps, with nothing parked).
    void ExpectTokensAccounted(const char* where)
    {
        SCOPED_TRACE(where);
        const LONG tokens = Peer::Tokens(*adapter);
        EXPECT_LE(tokens, LONG(Param2()));
        EXPECT_GE(tokens, 0);
        // Not an equality, because a token taken by a step in progress is in neither place. With
        // param2 3 and all transfers out this reads 0 + 3 <= 3; a sum of 4 would mean that a token
        // had been counted twice.
        EXPECT_LE(Peer::Slots(*adapter) + Peer::Submitted(*adapter), tokens);
    }
    // Called after StopStream. It waits for the render thread to end before it reads the counters,
    // since a thread still running could hold a request or a node for a moment.
    void ExpectEverythingBack()
    {
        EXPECT_TRUE(machine.RunUntil([&] { return machine.Kernel().RunningSystemThreads() == 0; }, 100 * kMs))
            << "the render thread did not end";
        EXPECT_EQ(Peer::InFlight(*adapter), 0u);
        EXPECT_EQ(Peer::Submitted(*adapter), 0);
        EXPECT_FALSE(Peer::Parked(*adapter));
        EXPECT_EQ(Peer::RequestsOut(*adapter), 0u);
        EXPECT_EQ(Peer::NodesOut(*adapter), 0u);
        // Bus requests get a short grace period, unlike the adapter's own counts, which have to be
        // zero at once. They cover everything pending on the device, feedback reads included.
        EXPECT_TRUE(machine.RunUntil([&] { return machine.Bus().PendingRequests(pdo) == 0; }, 10 * kMs));
    }

    // Declared first and so destroyed last: the adapter and the device objects stay valid while
    // the other members go.
    sim::Machine machine;
    std::shared_ptr<UsbDevice> device;
    PDEVICE_OBJECT pdo = nullptr;
    CAdapterUsbAudio* adapter = nullptr;
    PMINIPORTWAVECYCLICUSBAUDIO originalMiniport = nullptr;
    RenderMiniport miniport;
    sim::devices::RenderSide render;
};

// ---------------------------------------------------------------------------------------
// Tokens

struct TokenCase
{
    const char* name;
    std::unique_ptr<UsbDevice> (*make)();
    bool explicitFeedback;
};

void PrintTo(const TokenCase& c, std::ostream* os)
{
    *os << c.name;
}

class RenderTokens : public RenderEngineTest, public ::testing::WithParamInterface<TokenCase>
{
};

// Rows: data flows; no data (each step drops its token); run again or position notify tops
// up (plain loop) or feedback restores param2 (explicit loop); data flows again.
TEST_P(RenderTokens, NoDataDropsTokensAndTheyComeBackToParam2NeverAbove)
{
    const TokenCase& c = GetParam();
    Start(c.make(), {{u"param2", 3}});
    ASSERT_EQ(Param2(), 3u);
    StartRender();
    // The row's flag decides which refill the test expects below, so it is checked against what
    // the driver made of the device.
    ASSERT_EQ(adapter->GetModel().HasExplicitFeedback(0), c.explicitFeedback);
    adapter->RunStream(FALSE);
    ASSERT_TRUE(TransfersFull());
    for (int i = 0; i < 20; ++i)
    {
        machine.RunFor(3 * kMs);
        ExpectTokensAccounted("flowing");
    }

    // No client data: the steps send nothing and drop their tokens; the thread then waits.
    miniport.feeding = false;
    if (!c.explicitFeedback)
    {
        ASSERT_TRUE(machine.RunUntil([&] { return Peer::Tokens(*adapter) == 0; }, 100 * kMs));
        // Three tokens are gone and each was dropped by a step without data, so at least 3 empty
        // steps must have been counted. The count then has to stand still, because the thread
        // cannot step without a token.
        const LONG empty = Stats().EmptySteps;
        EXPECT_GE(empty, 3);
        machine.RunFor(50 * kMs);
        EXPECT_EQ(Stats().EmptySteps, empty) << "the thread waits for tokens";
        EXPECT_EQ(Peer::Submitted(*adapter), 0);
        EXPECT_EQ(Peer::InFlight(*adapter), 0u);
        // Position notify tops the tokens up to param2, and no further. The render thread may
        // take tokens between the two notifies, so they give 3 to 6 steps, never more.
        adapter->RenderPositionNotify();
        adapter->RenderPositionNotify();
        EXPECT_LE(Peer::Tokens(*adapter), 3);
        // The first notify takes the tokens from 0 to 3, which gives 3 more steps. If the thread
        // uses all three before the second notify, that one adds 3 again, hence the limit of 6
        // further down.
        ASSERT_TRUE(
            machine.RunUntil([&] { return Peer::Tokens(*adapter) == 0 && Stats().EmptySteps >= empty + 3; }, 50 * kMs));
        machine.RunFor(50 * kMs);
        EXPECT_LE(Stats().EmptySteps, empty + 6);
    }
    else
    {
        // Feedback reads keep restoring the tokens to param2.
        for (int i = 0; i < 20; ++i)
        {
            machine.RunFor(1 * kMs);
            EXPECT_LE(Peer::Tokens(*adapter), 3);
        }
        // Three tokens that were never restored could pay for only 3 empty steps, so a higher
        // count proves that the feedback reads gave tokens back.
        EXPECT_GT(Stats().EmptySteps, 3);
    }
    miniport.feeding = true;
    // In the plain loop the tokens are at 0 by now, and data alone would not wake the thread: it
    // is this second RunStream that tops them up.
    adapter->RunStream(FALSE);
    ASSERT_TRUE(TransfersFull()) << "the stream runs at param2 again";
    for (int i = 0; i < 20; ++i)
    {
        machine.RunFor(3 * kMs);
        ExpectTokensAccounted("flowing again");
    }
    // The maximum covers the whole test, both refills included, so a refill past param2 at any
    // point would show here as 4 or more.
    EXPECT_EQ(Stats().TransfersInFlightMax, 3);
    adapter->StopStream(FALSE);
    ExpectEverythingBack();
}

INSTANTIATE_TEST_SUITE_P(Loops, RenderTokens,
                         ::testing::Values(TokenCase{"PlainRatePattern", models::Uac10RenderOnlySync, false},
                                           TokenCase{"ExplicitFeedback", models::DefaultUac20Duplex, true}),
                         [](const ::testing::TestParamInfo<TokenCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Partial and skipped steps

TEST_F(RenderEngineTest, ShortQueueSendsWholeFramesOnlyWhenAtMostOneTransferIsSubmitted)
{
    // The registry asks for 1 transfer, but this device has no capture side and the adapter runs 3
    // all the same. The test needs several, as a step may find others submitted.
    Start(models::Uac10RenderOnlySync(), {{u"param2", 1}});
    ASSERT_EQ(Param2(), 3u) << "a render-only device runs 3 transfers";
    // Two channels of 16 bits make 4-byte frames. A request for 192 bytes would then leave 187 in
    // the queue, which is 46 whole frames and 3 bytes over.
    StartRender(2, 16, 48000);
    // Each step gets 5 bytes less than it asks for: not whole 4-byte frames.
    miniport.shortBy = 5;
    adapter->RunStream(FALSE);
    machine.RunFor(200 * kMs);
    const RenderEngineStatistics stats = Stats();
    EXPECT_GT(stats.PartialTransfers, 0) << "a partial transfer is sent";
    // Both counters have to move: the short data goes out when the pipe is about to run dry and is
    // held back while enough transfers are still submitted.
    EXPECT_GT(stats.EmptySteps, 0) << "and a step with others submitted sends nothing";
    EXPECT_EQ(stats.TransfersFailed, 0) << "whole frames only: no refused submission";
    EXPECT_EQ(stats.Recoveries, 0);
    EXPECT_LE(stats.TransfersInFlightMax, 3);
    EXPECT_EQ(render.sink->Stats().bytesReceived % 4, 0u);
    for (const sim::devices::RenderViolation& v : render.sink->Violations())
        EXPECT_NE(v.kind, sim::devices::RenderViolation::Kind::PartialFrame) << v.Describe();
}

// ---------------------------------------------------------------------------------------
// Timing: OutputDelay, the duplex schedule and the frame report

TEST_F(RenderEngineTest, OutputDelayClampsAndSetsParam1InDuplex)
{
    Start(models::DefaultUac20Duplex());
    // Each row is the argument, the resulting delay and the resulting param1. The delay is held
    // within 1 to 768, and param1 follows it but stops at 4: an argument of 5 gives 5 and 4, and
    // 1000 gives 768 and 4.
    const std::tuple<ULONG, ULONG, ULONG> cases[] = {{0, 1, 1}, {1, 1, 1},      {3, 3, 3},    {4, 4, 4},
                                                     {5, 5, 4}, {1000, 768, 4}, {768, 768, 4}};
    for (const auto& [k, delay, param1] : cases)
    {
        SCOPED_TRACE("k " + std::to_string(k));
        adapter->OutputDelay(k);
        EXPECT_EQ(Peer::OutputDelayValue(*adapter), delay);
        EXPECT_EQ(adapter->GetTuning().param1, param1);
        EXPECT_TRUE(Peer::FreshStart(*adapter));
    }
}

TEST_F(RenderEngineTest, DuplexFirstTransferAtBusPlusDelayThenParam1Apart)
{
    Start(models::DefaultUac20Duplex());
    adapter->OutputDelay(3); // param1 3
    StartRender();
    // Read directly before RunStream, with no machine time in between, so the engine's first step
    // bases its schedule on this same frame.
    const ULONG bus = machine.Bus().CurrentFrame();
    adapter->RunStream(FALSE);
    ASSERT_TRUE(TransfersFull());
    // Three transfers at once: bus + 3, then + 3 each.
    EXPECT_EQ(Peer::StartFrame(*adapter), bus + 3 + 2 * 3);
    machine.RunFor(30 * kMs);
    // The limit is the delay of 3 plus three transfers of 3 frames, 12 in all. The difference is
    // unsigned, so a schedule that had fallen behind the bus would wrap to a huge number and fail
    // the check too.
    const ULONG ahead = Peer::StartFrame(*adapter) - machine.Bus().CurrentFrame();
    EXPECT_LE(ahead, 3u + 3u * 3u) << "the schedule runs with the bus";
    EXPECT_EQ(Stats().Recoveries, 0);
}

struct BoundsCase
{
    const char* name;
    std::unique_ptr<UsbDevice> (*make)();
    RenderMiniport::Bounds expected;
};

TEST(RenderEngineBounds, FirstCompletionReportsTheFrameBounds)
{
    // At 48 frames per millisecond the full-speed row allows one frame either way and the
    // high-speed row eight. Both delays are five times the largest size: 5 * 49 = 245 and 5 * 56 =
    // 280.
    const BoundsCase cases[] = {{"full speed", models::Uac10FullSpeedDuplex, {49, 47, 245}},
                                {"high speed", models::DefaultUac20Duplex, {56, 40, 280}}};
    for (const BoundsCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case has a machine of its own, so the second device meets a fresh driver. The
        // fixture is not used, and the clean-up at the end of the loop has to be done by hand.
        sim::Machine local;
        ASSERT_EQ(local.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
        std::shared_ptr<UsbDevice> dev = c.make();
        PDEVICE_OBJECT p = local.Pnp().Plug(dev);
        ASSERT_EQ(Hex(local.Pnp().Start(p)), Hex(STATUS_SUCCESS));
        CAdapterUsbAudio* a = AdapterOf(p);
        RenderMiniport m;
        m.adapter = a;
        PMINIPORTWAVECYCLICUSBAUDIO original = a->GetMiniport();
        a->SetMiniport(&m);
        // The expected delays hold for these two settings; if a default changes, the test stops
        // here rather than at a puzzling bounds mismatch.
        ASSERT_EQ(a->GetTuning().param1, 1u);
        ASSERT_EQ(Peer::OutputDelayValue(*a), 4u);
        ASSERT_EQ(Hex(a->SetStreamFormat(FALSE, kPcm, 2, 16, 48000)), Hex(STATUS_SUCCESS));
        ASSERT_EQ(Hex(a->StartStream(FALSE)), Hex(STATUS_SUCCESS));
        a->RunStream(FALSE);
        local.RunFor(20 * kMs);
        // Comparing the whole list also proves that later completions within the 20 ms added no
        // second report.
        EXPECT_EQ(m.Reported(), std::vector<RenderMiniport::Bounds>{c.expected}) << "once, at the first completion";
        a->StopStream(FALSE);
        a->ClearStreamFormat(FALSE);
        a->SetMiniport(original);
    }
}

// ---------------------------------------------------------------------------------------
// The parked first request

// Default device, param1 4 and 3 transfers: the first completes at least a transfer before the
// second, so the test calls OutputReady between them or after the second, at a chosen instant.
TEST_F(RenderEngineTest, ParkedFirstRequestIsResubmittedOnceEitherWay)
{
    struct Case
    {
        const char* name;
        bool outputReadyFirst;
    };
    for (const Case c :
         {Case{"OutputReady before the second completion", true}, Case{"second completion before OutputReady", false}})
    {
        SCOPED_TRACE(c.name);
        // The second pass keeps the device and adapter of the first, which has only stopped its
        // stream. For that reason the report and statistics counts below are compared with
        // readings taken in the same pass.
        if (adapter == nullptr)
            Start(models::DefaultUac20Duplex(), {{u"param1", 4}});
        StartRender();
        // This call is what makes the first completion wait: tests that go to RunStream without it
        // get the frame report straight from that completion.
        ASSERT_EQ(Hex(adapter->RecordStartTime()), Hex(STATUS_SUCCESS));
        const size_t reports = miniport.Reported().size();
        const RenderEngineStatistics before = Stats();
        adapter->RunStream(FALSE);
        ASSERT_TRUE(machine.RunUntil([&] { return Peer::Parked(*adapter); }, 100 * kMs));
        EXPECT_EQ(miniport.Reported().size(), reports) << "no report while parked";
        if (c.outputReadyFirst)
        {
            // OutputReady resumes the request in the calling thread, so the results are checked
            // without running the machine in between.
            adapter->OutputReady();
            EXPECT_FALSE(Peer::Parked(*adapter));
            EXPECT_EQ(miniport.Reported().size(), reports + 1) << "resumed with its report";
            EXPECT_EQ(Stats().ParkedResumed, before.ParkedResumed + 1);
        }
        else
        {
            ASSERT_TRUE(machine.RunUntil([&] { return !Peer::Parked(*adapter); }, 100 * kMs));
            // The second completion has already resumed the request, so this late call must find
            // nothing: another submission of the same request would double its chain.
            adapter->OutputReady();
            EXPECT_EQ(miniport.Reported().size(), reports) << "resumed by the completion, no report";
            EXPECT_EQ(Stats().ParkedResumed, before.ParkedResumed);
        }
        machine.RunFor(40 * kMs);
        // The count catches both mistakes. With 3 transfers, a parked request that was never
        // resumed leaves 2 submitted, and one resumed twice would make 4.
        EXPECT_EQ(Peer::Submitted(*adapter), LONG(Param2())) << "every transfer goes on, none twice";
        ExpectTokensAccounted("after the hand-over");
        adapter->StopStream(FALSE);
        ExpectEverythingBack();
    }
}

TEST(RenderEngineRace, ParkedRequestRaceResolvesOnceInRealTime)
{
    // Real time: completions and OutputReady race on other processors.
    sim::Machine::Options options;
    options.mode = platform::Clock::Mode::Real;
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        sim::Machine real(options);
        ASSERT_EQ(real.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
        std::shared_ptr<UsbDevice> dev = models::DefaultUac20Duplex();
        PDEVICE_OBJECT p = real.Pnp().Plug(dev);
        ASSERT_EQ(Hex(real.Pnp().Start(p)), Hex(STATUS_SUCCESS));
        CAdapterUsbAudio* a = AdapterOf(p);
        RenderMiniport m;
        m.adapter = a;
        PMINIPORTWAVECYCLICUSBAUDIO original = a->GetMiniport();
        a->SetMiniport(&m);
        ASSERT_EQ(Hex(a->SetStreamFormat(FALSE, kPcm, 2, 24, 48000)), Hex(STATUS_SUCCESS));
        ASSERT_EQ(Hex(a->StartStream(FALSE)), Hex(STATUS_SUCCESS));
        a->RecordStartTime();
        a->RunStream(FALSE);
        // The wait goes through 0 to 4 ms, four rounds each, so OutputReady falls before, near and
        // after the first completions.
        real.RunFor(platform::Ticks(round % 5) * kMs);
        a->OutputReady();
        // A late schedule under load may cost a recovery; the transfers come back either way.
        EXPECT_TRUE(real.RunUntil([&] { return Peer::Submitted(*a) == LONG(a->GetTuning().param2); }, 1000 * kMs))
            << "a chain was lost";
        EXPECT_FALSE(Peer::Parked(*a));
        EXPECT_LE(Peer::Submitted(*a), LONG(a->GetTuning().param2)) << "a chain was doubled";
        EXPECT_LE(Peer::Tokens(*a), LONG(a->GetTuning().param2));
        a->StopStream(FALSE);
        // Checked without waiting, because StopStream must not return while a transfer is still in
        // flight. The format is cleared and the miniport restored only after that.
        EXPECT_EQ(Peer::InFlight(*a), 0u);
        a->ClearStreamFormat(FALSE);
        a->SetMiniport(original);
    }
}

TEST_F(RenderEngineTest, HoldAndStopTakeAParkedRequestBack)
{
    // One transfer in flight, parked: nothing would ever complete it.
    Start(models::DefaultUac20Duplex(), {{u"param2", 1}});
    ASSERT_EQ(Param2(), 1u);
    StartRender();
    adapter->RecordStartTime();
    adapter->RunStream(FALSE);
    ASSERT_TRUE(machine.RunUntil([&] { return Peer::Parked(*adapter); }, 100 * kMs));
    const platform::Ticks before = machine.Clock().Now();
    // The parked request still counts as in flight but is not on the bus, so the hold has to take
    // it back itself or it would wait for a completion that cannot come.
    adapter->HoldStream(FALSE);
    EXPECT_LT(machine.Clock().Now() - before, 100 * kMs) << "the hold did not wait out its time-out";
    EXPECT_FALSE(Peer::Parked(*adapter));
    EXPECT_EQ(Peer::InFlight(*adapter), 0u);
    EXPECT_EQ(Stats().ParkedTakenBack, 1);

    // A held stream needs no new format or start, only RunStream. The second round parks again and
    // ends through StopStream, the other path that must take the request back; the counter goes on
    // from 1 to 2.
    adapter->RecordStartTime();
    adapter->RunStream(FALSE);
    ASSERT_TRUE(machine.RunUntil([&] { return Peer::Parked(*adapter); }, 100 * kMs));
    adapter->StopStream(FALSE);
    ExpectEverythingBack();
    EXPECT_EQ(Stats().ParkedTakenBack, 2);
}

// ---------------------------------------------------------------------------------------
// Recovery

struct FaultCase
{
    const char* name;
    // Makes the fault; returns how to undo it.
    std::function<std::function<void()>(RenderEngineTest&)> inject;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// The fixture's members are protected and the fault lambdas are not members, so these accessors
// open the three objects they need.
class RenderFaults : public RenderEngineTest, public ::testing::WithParamInterface<FaultCase>
{
public:
    CAdapterUsbAudio* Adapter() { return adapter; }
    sim::Machine& Machine() { return machine; }
    UsbDevice& Device() { return *device; }
};

TEST_P(RenderFaults, RecoveryBacksOffRebasesAndReportsTheBoundsAgain)
{
    Start(models::DefaultUac20Duplex());
    StartRender();
    adapter->RunStream(FALSE);
    ASSERT_TRUE(TransfersFull());
    machine.RunFor(30 * kMs);
    ASSERT_EQ(miniport.Reported().size(), 1u);
    const RenderEngineStatistics before = Stats();

    std::function<void()> undo = GetParam().inject(*this);
    // The fault stays in place until a recovery has been counted and is undone only then. Undone
    // sooner, it might never be noticed; left longer, it could fail the restarted stream again.
    ASSERT_TRUE(machine.RunUntil([&] { return Stats().Recoveries > before.Recoveries; }, 200 * kMs));
    undo();
    ASSERT_TRUE(machine.RunUntil([&] { return Peer::Submitted(*adapter) == LONG(Param2()); }, 300 * kMs));
    const ULONG bus = machine.Bus().CurrentFrame();
    machine.RunFor(100 * kMs);
    const RenderEngineStatistics after = Stats();
    EXPECT_LE(after.Recoveries - before.Recoveries, 5) << "not a loop";
    // Every recovery has to be paid for with at least one back-off, so that a lasting fault cannot
    // make the engine restart without a pause.
    EXPECT_GE(after.RestartBackoffs - before.RestartBackoffs, after.Recoveries - before.Recoveries);
    EXPECT_EQ(KeReadStateEvent(&Peer::Render(*adapter).ErrorEvent), 0);
    EXPECT_GE(miniport.Reported().size(), 2u) << "the first completion after the recovery reports again";
    EXPECT_TRUE(miniport.Errors().empty()) << "no device error";
    EXPECT_EQ(Peer::Submitted(*adapter), LONG(Param2())) << "back at param2";
    // Taking the difference as a signed number keeps the check right when the frame counter wraps.
    // The bus frame was read 100 ms earlier, so a schedule that had stopped there would give zero
    // or less.
    EXPECT_GT(LONG(Peer::StartFrame(*adapter) - bus), 0) << "the schedule was re-based on the bus";
    ExpectTokensAccounted("after the recovery");
    adapter->StopStream(FALSE);
    ExpectEverythingBack();
}

INSTANTIATE_TEST_SUITE_P(Kinds, RenderFaults,
                         ::testing::Values(FaultCase{"FailedTransfer",
                                                     [](RenderEngineTest& t) -> std::function<void()> {
                                                         // The cast holds because the only caller is the
                                                         // RenderFaults test, which passes itself.
                                                         auto& self = static_cast<RenderFaults&>(t);
                                                         self.Device().SetEndpointHalted(0x01, true);
                                                         // Nothing to undo: the halt has to be cleared by the
                                                         // recovery's own pipe reset, and the stream would
                                                         // not come back otherwise.
                                                         return [] {};
                                                     }},
                                           FaultCase{"FailedSubmission",
                                                     [](RenderEngineTest& t) -> std::function<void()> {
                                                         auto& self = static_cast<RenderFaults&>(t);
                                                         CAdapterUsbAudio* a = self.Adapter();
                                                         auto* pipe = Peer::SwapDataPipe(*a, nullptr);
                                                         return [a, pipe] { Peer::SwapDataPipe(*a, pipe); };
                                                     }},
                                           FaultCase{"FailedTransferWithoutWorkItem",
                                                     [](RenderEngineTest& t) -> std::function<void()> {
                                                         auto& self = static_cast<RenderFaults&>(t);
                                                         // Fails every allocation with this tag, so the
                                                         // recovery has to start without a work item. The
                                                         // undo turns the failures off with 0, since the pool
                                                         // is reached through Pool::Get() and not through
                                                         // this test's machine.
                                                         platform::km::Pool::Get().Injector().FailEvery(1, 'kWoI');
                                                         self.Device().SetEndpointHalted(0x01, true);
                                                         return [] {
                                                             platform::km::Pool::Get().Injector().FailEvery(0, 'kWoI');
                                                         };
                                                     }}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_F(RenderEngineTest, RecoveryOfAHeldStreamKeepsItHeld)
{
    Start(models::Uac10RenderOnlySync());
    StartRender(2, 16, 48000);
    adapter->RunStream(FALSE);
    ASSERT_TRUE(TransfersFull());
    // The halt comes just before the hold, so the failure is dealt with while the stream is being
    // paused. The recovery must then rebuild the pipe without setting RunEvent or submitting
    // anything.
    device->SetEndpointHalted(0x01, true);
    adapter->HoldStream(FALSE);
    ASSERT_TRUE(machine.RunUntil([&] { return Stats().Recoveries > 0; }, 200 * kMs));
    machine.RunFor(100 * kMs);
    EXPECT_EQ(KeReadStateEvent(&Peer::Render(*adapter).RunEvent), 0) << "the paused pin does not play";
    EXPECT_EQ(Peer::Submitted(*adapter), 0);
    adapter->StopStream(FALSE);
    ExpectEverythingBack();
}

// ---------------------------------------------------------------------------------------
// Failed feedback reads

// Full speed: each feedback read is one 3-byte packet, so each scripted packet failure is one
// read that completes with a failed status.
struct FeedbackFailureCase
{
    const char* name;
    uint32_t failedPackets; // in a row
    LONG recoveries;
};

void PrintTo(const FeedbackFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class FeedbackFailures : public RenderEngineTest, public ::testing::WithParamInterface<FeedbackFailureCase>
{
};

// Rows: isolated failures keep the stream and the value it plays by; a run as long as the
// engine tolerates starts one recovery (a halted or dead endpoint needs the pipe resets).
TEST_P(FeedbackFailures, IsolatedFailuresKeepTheStreamARunRecoversOnce)
{
    const FeedbackFailureCase& c = GetParam();
    Start(models::Uac10FullSpeedDuplex());
    ASSERT_TRUE(render.feedback);
    // 48.5 frames per frame in 10.14: inside the value check and not the nominal 48, so a
    // failed read that wrote the nominal (or 0) into the cell shows.
    render.feedback->Override(0xC2000);
    StartRender(2, 16, 48000);
    adapter->RunStream(FALSE);
    ASSERT_TRUE(TransfersFull());
    machine.RunFor(50 * kMs);
    // The engine keeps the value in 16.16: 48.5 * 65536 is 0x308000, the same as the device's
    // 10.14 value 0xC2000 shifted left by two bits.
    ASSERT_EQ(adapter->GetModel().GetFeedback(), 0x308000u);
    const RenderEngineStatistics before = Stats();
    ASSERT_EQ(before.Recoveries, 0);
    // Taken after 50 ms of steady play, when the stream's own allocations are done, so that a
    // later difference comes from handling the failures.
    const uint64_t allocations = PoolAllocations();

    render.feedback->ScriptFailedPackets(c.failedPackets);
    // Waits until the device has used up the whole script; without this the checks could run
    // before the last failure had happened.
    ASSERT_TRUE(machine.RunUntil([&] { return render.feedback->FailedPackets() == c.failedPackets; }, 500 * kMs));
    if (c.recoveries == 0)
    {
        EXPECT_EQ(adapter->GetModel().GetFeedback(), 0x308000u) << "the cell keeps the last good value";
    }
    machine.RunFor(200 * kMs);

    const RenderEngineStatistics after = Stats();
    EXPECT_EQ(after.Recoveries - before.Recoveries, c.recoveries);
    if (c.recoveries == 0)
    {
        // Every failed chain read again and its read joined the other chains' schedule: no
        // read failed late for want of a lead, no pipe was reset (nothing allocated) and the
        // render pipe was never aborted.
        EXPECT_EQ(after.FeedbackReadsFailed - before.FeedbackReadsFailed, LONG(c.failedPackets));
        EXPECT_EQ(after.FeedbackRestarts - before.FeedbackRestarts, LONG(c.failedPackets));
        EXPECT_EQ(PoolAllocations() - allocations, 0u);
        EXPECT_EQ(after.TransfersFailed, 0);
        EXPECT_EQ(render.sink->Stats().underruns, 0u);
    }
    EXPECT_EQ(KeReadStateEvent(&Peer::Render(*adapter).ErrorEvent), 0);
    EXPECT_TRUE(miniport.Errors().empty()) << "no device error";
    EXPECT_EQ(Peer::Submitted(*adapter), LONG(Param2()));
    // Holds for the row with a recovery as well: the override is still in place, so the reads
    // started again bring back the same value.
    EXPECT_EQ(adapter->GetModel().GetFeedback(), 0x308000u);
    ExpectTokensAccounted("after the failures");
    adapter->StopStream(FALSE);
    ExpectEverythingBack();
}

INSTANTIATE_TEST_SUITE_P(Runs, FeedbackFailures,
                         ::testing::Values(FeedbackFailureCase{"One", 1, 0}, FeedbackFailureCase{"SevenInARow", 7, 0},
                                           FeedbackFailureCase{"EightInARow", 8, 1}),
                         [](const ::testing::TestParamInfo<FeedbackFailureCase>& info) { return info.param.name; });

// Five chains of one-packet reads keep the feedback pipe's schedule a few frames ahead; a
// failed chain that sat out a pause would shorten that lead for every other failure meanwhile,
// down to a lone chain whose every read is late.
TEST_F(RenderEngineTest, FailedFeedbackChainReadsAgainWithinTheFrame)
{
    Start(models::Uac10FullSpeedDuplex());
    StartRender(2, 16, 48000);
    adapter->RunStream(FALSE);
    ASSERT_TRUE(TransfersFull());
    machine.RunFor(50 * kMs);
    const RenderEngineStatistics before = Stats();
    render.feedback->ScriptFailedPackets(1);
    ASSERT_TRUE(machine.RunUntil([&] { return Stats().FeedbackReadsFailed > before.FeedbackReadsFailed; }, 100 * kMs));
    const platform::Ticks failed = machine.Clock().Now();
    ASSERT_TRUE(machine.RunUntil([&] { return Stats().FeedbackRestarts > before.FeedbackRestarts; }, 100 * kMs));
    // One millisecond is one full-speed frame, so the chain must be reading again before the next
    // frame is over.
    EXPECT_LT(machine.Clock().Now() - failed, 1 * kMs);
    machine.RunFor(100 * kMs);
    // Still the one scripted failure after another 100 ms: the restarted read joined the schedule
    // early enough not to fail for being late.
    EXPECT_EQ(Stats().FeedbackReadsFailed - before.FeedbackReadsFailed, 1);
    adapter->StopStream(FALSE);
    ExpectEverythingBack();
}

TEST_F(RenderEngineTest, StopRightAfterFeedbackFailuresEndsTheChains)
{
    Start(models::Uac10FullSpeedDuplex());
    StartRender(2, 16, 48000);
    adapter->RunStream(FALSE);
    ASSERT_TRUE(TransfersFull());
    // Three failures are below the run of 8 that starts a recovery, so the chains are being
    // restarted when the stop arrives. A restart that slipped past the stop would leave a request
    // pending on the bus.
    render.feedback->ScriptFailedPackets(3);
    ASSERT_TRUE(machine.RunUntil([&] { return Stats().FeedbackReadsFailed == 3; }, 100 * kMs));
    adapter->StopStream(FALSE);
    ExpectEverythingBack();
    EXPECT_EQ(Stats().Recoveries, 0);
}

// ---------------------------------------------------------------------------------------
// Device removal and allocation

TEST_F(RenderEngineTest, DeviceRemovalEndsTheThreadAndGivesEverythingBack)
{
    Start(models::DefaultUac20Duplex());
    StartRender();
    adapter->RunStream(FALSE);
    ASSERT_TRUE(TransfersFull());
    machine.RunFor(30 * kMs);
    machine.Bus().Unplug(pdo);
    // Nobody has called StopStream yet: the engine has to notice the lost device, set its own stop
    // event and let the thread end.
    EXPECT_TRUE(machine.RunUntil([&] { return KeReadStateEvent(&Peer::Render(*adapter).StopEvent) != 0; }, 100 * kMs));
    EXPECT_TRUE(machine.RunUntil([&] { return machine.Kernel().RunningSystemThreads() == 0; }, 100 * kMs));
    const auto errors = miniport.Errors();
    ASSERT_FALSE(errors.empty());
    // FALSE names the render side. Only the first error is checked, as more than one report is
    // allowed.
    EXPECT_EQ(errors.front().first, FALSE);
    EXPECT_EQ(Hex(errors.front().second), Hex(STATUS_DEVICE_NOT_CONNECTED));
    // Stopping and clearing must also work with the device gone and the thread already ended, and
    // they still have to give back the requests and nodes.
    adapter->StopStream(FALSE);
    adapter->ClearStreamFormat(FALSE);
    ExpectEverythingBack();
}

TEST_F(RenderEngineTest, NothingIsAllocatedPerTransferOnceThePoolIsBuilt)
{
    Start(models::DefaultUac20Duplex());
    StartRender();
    adapter->RunStream(FALSE);
    ASSERT_TRUE(TransfersFull());
    machine.RunFor(100 * kMs);
    // The characters stand in reverse because a pool tag is stored with its lowest byte first; in
    // memory this one reads USBA.
    const auto usba = [] { return platform::km::Pool::Get().StatsFor('ABSU').Allocations; };
    const ULONG allocations = usba();
    const LONG transfers = Stats().TransfersSubmitted;
    machine.RunFor(1000 * kMs);
    // More than 200 transfers in the second make the next check meaningful: one allocation per
    // transfer would pass the limit of 5 many times over, while a few unrelated ones are let
    // through.
    EXPECT_GT(Stats().TransfersSubmitted - transfers, 200);
    EXPECT_LT(usba() - allocations, 5u) << "allocations grow with the transfers";
}

} // namespace
