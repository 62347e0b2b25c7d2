// Stream control of the adapter on started simulated devices: client formats and the rules
// between the directions (shared clock, fixed distribution, native DSD), starts and stops of
// the stream threads through the engine double and through the adapter's own routines, the
// run and hold operations, render tokens, in-flight counters, queues, byte conversion and
// ConvertSamples.
#include "driver/adapter/adapter.h"
#include "driver/miniport/miniport_interfaces.h"
#include "platform/km/kernel.h"
#include "sim/devices/audio_function.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"
#include "tests/driver/support/adapter_test_peer.h"
#include "tests/driver/support/engine_double.h"
#include "tests/support/kernel_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{

using sim::devices::UsbDevice;
namespace models = sim::devices::models;
using Peer = CAdapterUsbAudioTestPeer;

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
constexpr USHORT kPcm = 1;
// 10000 units of 100 ns make 1 ms, so the bound of 100 * kMs used in many waits here is 100 ms of
// the simulated machine's clock.
constexpr platform::Ticks kMs = 10000; // 100 ns units

// Statuses are compared as text so that a failed check prints them in the usual form:
// STATUS_UNSUCCESSFUL shows as 0xC0000001 and not as -1073741823. The longest result is 10
// characters and a terminator, which fits the 16 bytes.
std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

// The miniport the adapter calls while a test runs: records positions and notifications,
// answers IsAsioActive as told. Called from the stream threads as well.
class RecordingMiniport : public IMiniportWaveCyclicUsbAudio
{
public:
    // Both directions append to one list, so each entry carries its direction and Positions can
    // pick them apart again.
    struct Position
    {
        BOOLEAN capture;
        ULONG bytes;
        ULONG ms;
    };

    // Refuses every interface, and clears the out pointer first so that a caller ignoring the
    // status finds null rather than a stale pointer.
    NTSTATUS QueryInterface(REFIID, PVOID* Interface) override
    {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The object is a member of the fixture and lives exactly as long as it does, so the counts
    // are constants and a Release never deletes anything.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void NotifyStream(BOOLEAN Capture) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_notifies[Capture ? 1 : 0];
    }
    void ClearBuffer(BOOLEAN) override {}
    // The gate is one-shot: exchange(false) lets exactly one caller see it armed, and that one
    // stops here while a later caller passes straight on to the answer. m_lock is not held during
    // the wait, so position and notify calls from the stream threads are not held up by it.
    BOOLEAN IsAsioActive(BOOLEAN Capture) override
    {
        if (gateArmed.exchange(false))
        {
            // Signalled before the wait, so a test that waits for gateEntered knows the caller is
            // inside the check and stays there until gateOpen is set.
            KeSetEvent(&gateEntered, 0, FALSE);
            KeWaitForSingleObject(&gateOpen, Executive, KernelMode, FALSE, NULL);
        }
        return asio[Capture ? 1 : 0] ? TRUE : FALSE;
    }
    void SignalRenderStart() override {}
    void OutputReady() override {}
    // Zero is silence for the 16, 24 and 32-bit signed PCM that the stream tests use; unsigned
    // 8-bit silence would be 0x80. The render test looks for these zeros in the regions it has
    // played.
    void Silence(BOOLEAN, PVOID Buffer, ULONG Bytes) override { std::memset(Buffer, 0, Bytes); }
    VOID OutputDelay(ULONG) override {}
    void UpdatePosition(BOOLEAN Capture, ULONG Bytes, ULONG Milliseconds) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_positions.push_back({Capture, Bytes, Milliseconds});
    }
    void ResetRenderClock(BOOLEAN) override {}
    void DeviceError(BOOLEAN, NTSTATUS) override {}
    void ConsumedBytes(BOOLEAN, ULONG) override {}
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    void SetRenderFrameBounds(BOOLEAN, ULONG, ULONG, ULONG) override {}

    // Returns a copy in the order of the calls, so a test can walk through it without the lock
    // while the stream thread goes on appending.
    std::vector<Position> Positions(BOOLEAN capture)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Position> out;
        for (const Position& p : m_positions)
        {
            if (p.capture == capture)
                out.push_back(p);
        }
        return out;
    }
    ULONG Notifies(BOOLEAN capture)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_notifies[capture ? 1 : 0];
    }

    // Index 0 is render, 1 is capture. These are plain flags without a lock, so a test sets them
    // before the StartStream that makes the adapter ask for them.
    bool asio[2] = {false, false};
    // Armed, the next IsAsioActive signals gateEntered and waits for gateOpen (both
    // notification events, initialised by the test that arms the gate).
    std::atomic<bool> gateArmed{false};
    KEVENT gateEntered;
    KEVENT gateOpen;

private:
    std::mutex m_lock;
    std::vector<Position> m_positions;
    ULONG m_notifies[2] = {0, 0};
};

class StreamControlTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS); }

    // The order matters: first the stream threads end, then the formats go and the interfaces
    // close, then the engine double is dropped, and last the adapter gets its own miniport back.
    // Without an adapter, when SetUp or Start failed early, there is nothing to undo.
    void TearDown() override
    {
        if (adapter == nullptr)
            return;
        // Render goes first because on a fixed-distribution device the capture keeps running for
        // as long as the render does: a capture stop made before it would leave the capture thread
        // alive.
        adapter->StopStream(FALSE);
        adapter->StopStream(TRUE);
        adapter->ClearStreamFormat(FALSE);
        adapter->ClearStreamFormat(TRUE);
        // The stream threads run the double's routines, so it may be destroyed only after both
        // stops have returned.
        engine.reset();
        // The recording miniport is destroyed before the machine that holds the adapter, because
        // members go in reverse order of declaration. The adapter must not be left pointing at it.
        if (originalMiniport != nullptr)
            adapter->SetMiniport(originalMiniport);
    }

    // Plugs and starts the device; its adapter calls the recording miniport and, unless
    // asked otherwise, runs its threads on the engine double.
    void Start(std::shared_ptr<UsbDevice> model, bool withDouble = true)
    {
        device = std::move(model);
        PDEVICE_OBJECT pdo = machine.Pnp().Plug(device);
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(Hex(machine.Pnp().Start(pdo)), Hex(STATUS_SUCCESS));
        adapter = AdapterOf(pdo);
        ASSERT_NE(adapter, nullptr);
        // Kept for TearDown, and read before the recording miniport takes its place.
        originalMiniport = adapter->GetMiniport();
        adapter->SetMiniport(&miniport);
        // With withDouble false, engine stays null, so such a test may not use the thread counters
        // or ExpectRenderStartUndone.
        if (withDouble)
            engine = engine_double::InstallEngineDouble(adapter);
    }

    // The device's own view of which alternate setting is selected; 0 means the streaming
    // interface is closed. A device that reports none gives 0xFF, so that a check for 0 fails
    // instead of passing by accident.
    uint8_t Alternate(BOOLEAN capture)
    {
        return device->CurrentAlternate(capture ? models::kCaptureInterface : models::kRenderInterface).value_or(0xFF);
    }
    // A kernel mutex reads 1 when nobody owns it and 0 or less while it is held, so this catches a
    // path that returned without releasing it.
    bool MutexFree() { return KeReadStateMutex(Peer::Mutex(*adapter)) == 1; }
    // No stream thread of the adapter left: ended, dereferenced, its handle closed.
    void ExpectNoThreads()
    {
        EXPECT_EQ(Peer::Thread(*adapter, FALSE), nullptr);
        EXPECT_EQ(Peer::Thread(*adapter, TRUE), nullptr);
        EXPECT_FALSE(Peer::ThreadRuns(*adapter, FALSE));
        EXPECT_FALSE(Peer::ThreadRuns(*adapter, TRUE));
        // The kernel forgets an ended thread just after signalling its object.
        EXPECT_TRUE(machine.RunUntil([&] { return machine.Kernel().RunningSystemThreads() == 0; }, 100 * kMs))
            << machine.Kernel().RunningSystemThreads() << " system threads left";
    }

    // A render start that failed left nothing behind: both interfaces closed, no render
    // thread ever run, any capture thread started for it ended, the mutex free.
    void ExpectRenderStartUndone()
    {
        EXPECT_EQ(Alternate(FALSE), 0);
        EXPECT_EQ(Alternate(TRUE), 0) << "a capture started for the render was left open";
        ExpectNoThreads();
        // Reads the engine double, so this helper can be used only after a Start that installed
        // it.
        EXPECT_EQ(engine->ThreadsStarted(FALSE), 0u);
        // Equal counts rather than zero: on a fixed-distribution device the capture may already
        // have been running when the render's start failed, giving 1 and 1, while on the other
        // devices both stay at 0.
        EXPECT_EQ(engine->ThreadsStarted(TRUE), engine->ThreadsEnded(TRUE));
        EXPECT_TRUE(MutexFree());
    }

    // Declared first and so destroyed last: the device, the miniport and the engine double all go
    // before the machine in which the adapter lives.
    sim::Machine machine;
    std::shared_ptr<UsbDevice> device;
    CAdapterUsbAudio* adapter = nullptr;
    PMINIPORTWAVECYCLICUSBAUDIO originalMiniport = nullptr;
    RecordingMiniport miniport;
    std::unique_ptr<engine_double::EngineDouble> engine;
};

// Puts all five fields into one string, so one comparison covers them and a mismatch is readable:
// stereo 24-bit PCM at 48000 Hz gives "1 2x24 48000 /6". The number after the slash is BlockAlign,
// the bytes of one frame.
std::string FormatText(const StreamFormat& f)
{
    return std::to_string(f.FormatTag) + " " + std::to_string(f.Channels) + "x" + std::to_string(f.Bits) + " " +
           std::to_string(f.Rate) + " /" + std::to_string(f.BlockAlign);
}

// ---------------------------------------------------------------------------------------
// SetStreamFormat

struct Format
{
    // TRUE for capture and FALSE for render, as in the adapter's own calls. The format tag is left
    // out because every request in these cases is PCM.
    BOOLEAN capture;
    ULONG channels;
    ULONG bits;
    ULONG rate;
};

// One row makes two requests in a row: the first must succeed and sets the scene, the second is
// judged by its status and by the format its direction holds afterwards. The two may be for the
// same direction or for different ones.
struct SetFormatCase
{
    const char* name;
    // A factory and not a device: the table is constant and shared, while each test needs a fresh
    // model it can own and plug in.
    std::unique_ptr<UsbDevice> (*model)();
    Format first;       // set before
    bool firstRunning;  // its direction's thread counts as running
    Format second;      // the request under test
    // As an NTSTATUS, 1 is a success value because it is not negative, so it cannot be confused
    // with a failure that a row asks for by name.
    NTSTATUS expected;  // NTSTATUS, or 1: any failure
    bool secondApplies; // the direction then holds the second format
};

// gtest finds this by its name and uses it to print the parameter; otherwise it would dump the raw
// bytes of the struct.
void PrintTo(const SetFormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class SetStreamFormatTest : public StreamControlTest, public ::testing::WithParamInterface<SetFormatCase>
{
};

TEST_P(SetStreamFormatTest, Rules)
{
    const SetFormatCase& c = GetParam();
    Start(c.model());
    ASSERT_EQ(Hex(adapter->SetStreamFormat(c.first.capture, kPcm, c.first.channels, c.first.bits, c.first.rate)),
              Hex(STATUS_SUCCESS));
    // Taken for the second request's direction, after the first request: on a refusal the format
    // must be exactly this again, whether it is the first format or still an empty one.
    const StreamFormat before = Peer::ClientFormat(*adapter, c.second.capture);
    // Sets the running mark without starting a thread, which is enough to test the rule. The mark
    // is taken away again at the end of the test, before TearDown calls StopStream for a thread
    // that does not exist.
    if (c.firstRunning)
        Peer::SetThreadRunning(*adapter, c.first.capture, true);

    const NTSTATUS status =
        adapter->SetStreamFormat(c.second.capture, kPcm, c.second.channels, c.second.bits, c.second.rate);
    if (c.expected == 1)
        EXPECT_FALSE(NT_SUCCESS(status)) << Hex(status);
    else
        EXPECT_EQ(Hex(status), Hex(c.expected));
    const StreamFormat after = Peer::ClientFormat(*adapter, c.second.capture);
    if (c.secondApplies)
    {
        // BlockAlign is worked out from the request, as the adapter is expected to do: 2 channels
        // of 24 bits give 2 * 3 = 6 bytes, 2 channels of 16 bits give 4.
        const StreamFormat expected = {kPcm, c.second.channels, c.second.bits, c.second.rate,
                                       c.second.channels * (c.second.bits / 8)};
        EXPECT_EQ(FormatText(after), FormatText(expected));
        EXPECT_TRUE(Peer::FormatSet(*adapter, c.second.capture));
    }
    else
        EXPECT_EQ(FormatText(after), FormatText(before));
    EXPECT_TRUE(MutexFree()) << "the adapter mutex was left taken";
    if (c.firstRunning)
        Peer::SetThreadRunning(*adapter, c.first.capture, false);
}

// The rows come largely in pairs that differ in one condition. A running direction accepts its
// current format again but no other; a thread running in the other direction does not matter. With
// a shared clock, a capture at 48000 Hz refuses a render at 44100 Hz, while the same request
// passes on separate clocks.
const SetFormatCase kSetFormatCases[] = {
    {"CurrentFormatWhileRunning",
     models::DefaultUac20Duplex,
     {FALSE, 2, 24, 48000},
     true,
     {FALSE, 2, 24, 48000},
     STATUS_SUCCESS,
     true},
    {"OtherFormatWhileRunning",
     models::DefaultUac20Duplex,
     {FALSE, 2, 24, 48000},
     true,
     {FALSE, 2, 16, 48000},
     STATUS_UNSUCCESSFUL,
     false},
    {"OtherDirectionRunning",
     models::DefaultUac20Duplex,
     {TRUE, 2, 24, 48000},
     true,
     {FALSE, 2, 16, 48000},
     STATUS_SUCCESS,
     true},
    {"SharedClockRefusesOtherRate",
     models::DefaultUac20Duplex,
     {TRUE, 2, 24, 48000},
     false,
     {FALSE, 2, 24, 44100},
     STATUS_UNSUCCESSFUL,
     false},
    {"SharedClockSameRate",
     models::DefaultUac20Duplex,
     {TRUE, 2, 24, 48000},
     false,
     {FALSE, 2, 16, 48000},
     STATUS_SUCCESS,
     true},
    {"SeparateClocksTakeOtherRates",
     models::SeparateClocksDuplex,
     {TRUE, 2, 24, 48000},
     false,
     {FALSE, 2, 24, 44100},
     STATUS_SUCCESS,
     true},
    {"UnmatchedRate", models::DefaultUac20Duplex, {FALSE, 2, 24, 48000}, false, {FALSE, 2, 24, 12345}, 1, false},
};

// The generator puts the row's name into the test's name in place of an index. gtest wants such
// names unique and made of letters, digits and underscores, which a new row has to respect.
INSTANTIATE_TEST_SUITE_P(Cases, SetStreamFormatTest, ::testing::ValuesIn(kSetFormatCases),
                         [](const ::testing::TestParamInfo<SetFormatCase>& info) { return info.param.name; });

TEST_F(StreamControlTest, ClearStopsTheThreadForgetsTheFormatAndClosesTheInterface)
{
    Start(models::DefaultUac20Duplex());
    ASSERT_EQ(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 48000), STATUS_SUCCESS);
    ASSERT_EQ(Hex(adapter->StartStream(FALSE)), Hex(STATUS_SUCCESS));
    ASSERT_NE(Alternate(FALSE), 0);
    // Buffer bytes are nonzero only while the interface is open, so this is the counterpart of the
    // zero expected after the clear.
    EXPECT_GT(adapter->GetBufferBytes(FALSE), 0u);

    adapter->ClearStreamFormat(FALSE);
    // The clear zeroes the tag, channels, bits and rate but leaves BlockAlign at the 6 bytes of
    // the former 2x24 frame. Code that wants to know whether a format is present must not go by
    // BlockAlign.
    EXPECT_EQ(FormatText(Peer::ClientFormat(*adapter, FALSE)), "0 0x0 0 /6");
    EXPECT_FALSE(Peer::FormatSet(*adapter, FALSE));
    EXPECT_EQ(Alternate(FALSE), 0);
    EXPECT_EQ(adapter->GetBufferBytes(FALSE), 0u);
    // Read without waiting: ClearStreamFormat returns only once the thread has ended.
    EXPECT_EQ(engine->ThreadsEnded(FALSE), 1u);
    ExpectNoThreads();
    EXPECT_TRUE(MutexFree());
}

// ---------------------------------------------------------------------------------------
// Fixed distribution: the capture paces the render

TEST_F(StreamControlTest, FixedDistributionRenderStartDragsTheCaptureAndItsStopTakesItDown)
{
    Start(models::FixedDistribution51AF());
    ASSERT_EQ(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 48000), STATUS_SUCCESS);
    // The capture got the matching format (container bits), without a client of its own.
    EXPECT_EQ(FormatText(Peer::ClientFormat(*adapter, TRUE)), "1 2x32 48000 /8");
    // The flag records a request made by the direction's own client. It stays clear for a format
    // derived from the render's, and that is what later lets the render's stop take the capture
    // down too.
    EXPECT_FALSE(Peer::FormatSet(*adapter, TRUE));

    ASSERT_EQ(Hex(adapter->StartStream(FALSE)), Hex(STATUS_SUCCESS));
    EXPECT_TRUE(Peer::ThreadRuns(*adapter, TRUE));
    EXPECT_TRUE(Peer::ThreadRuns(*adapter, FALSE));
    // No RunStream has been called yet, so it was the render's start that set the capture's run
    // event.
    EXPECT_EQ(KeReadStateEvent(Peer::RunEvent(*adapter, TRUE)), 1) << "the capture was not run first";
    EXPECT_NE(Alternate(TRUE), 0);
    EXPECT_NE(Alternate(FALSE), 0);
    EXPECT_EQ(Peer::FeedbackSlots(*adapter), 0) << "no explicit feedback: no feedback reads";
    // StartStream can return before the new thread has been scheduled, so the count of started
    // threads has to be waited for, while the counts of ended threads can be read right after a
    // stop.
    EXPECT_TRUE(machine.RunUntil([&] { return engine->ThreadsStarted(TRUE) == 1; }, 100 * kMs));
    EXPECT_TRUE(MutexFree());

    // A hold of the capture leaves it pacing the running render.
    adapter->HoldStream(TRUE);
    EXPECT_EQ(KeReadStateEvent(Peer::RunEvent(*adapter, TRUE)), 1);

    adapter->StopStream(FALSE);
    // Both threads are gone when StopStream returns, although it was called for the render alone.
    EXPECT_EQ(engine->ThreadsEnded(FALSE), 1u);
    EXPECT_EQ(engine->ThreadsEnded(TRUE), 1u);
    EXPECT_EQ(Alternate(TRUE), 0);
    EXPECT_EQ(Alternate(FALSE), 0);
    ExpectNoThreads();

    // Now the hold clears the capture's run event.
    adapter->HoldStream(TRUE);
    EXPECT_EQ(KeReadStateEvent(Peer::RunEvent(*adapter, TRUE)), 0);
}

// The capture client here comes and goes while the capture thread works for the render. Its start
// must find that thread and use it, and neither its stop nor its clear may end it, since the
// render would lose its pace.
TEST_F(StreamControlTest, FixedDistributionCaptureClientJoinsAndLeavesARunningRender)
{
    Start(models::FixedDistribution51AF());
    ASSERT_EQ(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    // Kept to show that the client's start below leaves the same thread object in place rather
    // than replacing it.
    PKTHREAD captureThread = Peer::Thread(*adapter, TRUE);
    ASSERT_NE(captureThread, nullptr);
    ASSERT_TRUE(machine.RunUntil([&] { return engine->ThreadsStarted(TRUE) == 1; }, 100 * kMs));

    // The capture client asks for the format the capture runs with, and starts: at once.
    ASSERT_EQ(Hex(adapter->SetStreamFormat(TRUE, kPcm, 2, 32, 48000)), Hex(STATUS_SUCCESS));
    UCHAR region[64] = {};
    adapter->QueueCaptureBuffer(region, sizeof(region));
    EXPECT_EQ(Hex(adapter->StartStream(TRUE)), Hex(STATUS_SUCCESS));
    EXPECT_EQ(Peer::Thread(*adapter, TRUE), captureThread);
    EXPECT_EQ(engine->ThreadsStarted(TRUE), 1u);

    // Its stop and its clear leave the capture running for the render; the stop empties
    // the capture queue.
    adapter->StopStream(TRUE);
    EXPECT_TRUE(Peer::ThreadRuns(*adapter, TRUE));
    EXPECT_TRUE(Peer::Queue(*adapter, TRUE).empty());
    adapter->ClearStreamFormat(TRUE);
    EXPECT_TRUE(Peer::ThreadRuns(*adapter, TRUE));
    EXPECT_NE(Alternate(TRUE), 0);
    EXPECT_EQ(engine->ThreadsEnded(TRUE), 0u);

    // The render's stop takes the capture down with it.
    adapter->StopStream(FALSE);
    EXPECT_EQ(engine->ThreadsEnded(TRUE), 1u);
    ExpectNoThreads();
}

// ---------------------------------------------------------------------------------------
// Pause cycles: PAUSE -> ACQUIRE -> PAUSE stops and starts the thread; the pause clears the
// format-set flag and the next start does not set it again.

struct CycleCase
{
    const char* name;
    // A factory, so that each case plugs in a device of its own.
    std::unique_ptr<UsbDevice> (*model)();
    BOOLEAN capture;
    bool dragsCapture; // a fixed-distribution render start that starts the capture with it
};

void PrintTo(const CycleCase& c, std::ostream* os)
{
    *os << c.name;
}

class PauseCycleTest : public StreamControlTest, public ::testing::WithParamInterface<CycleCase>
{
};

TEST_P(PauseCycleTest, EachStartRunsOneFreshThreadWithTheFormat)
{
    const CycleCase& c = GetParam();
    Start(c.model());
    ASSERT_EQ(adapter->SetStreamFormat(c.capture, kPcm, 2, 24, 48000), STATUS_SUCCESS);
    const std::string format = FormatText(Peer::ClientFormat(*adapter, c.capture));
    // The first start follows a SetStreamFormat, while the second and third find the format-set
    // flag cleared by the pause. A start that relied on the flag would pass the first cycle and
    // fail in the second.
    for (ULONG cycle = 1; cycle <= 3; ++cycle)
    {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(Hex(adapter->StartStream(c.capture)), Hex(STATUS_SUCCESS));
        EXPECT_TRUE(Peer::ThreadRuns(*adapter, c.capture));
        EXPECT_NE(Alternate(c.capture), 0);
        EXPECT_EQ(FormatText(Peer::ClientFormat(*adapter, c.capture)), format);
        // One 2x24 client frame of 6 bytes becomes one 2x32 USB frame of 8. The result would be 0
        // if the start had lost the format, so this shows that the conversion is still set up.
        EXPECT_EQ(Peer::ClientToUsbBytes(*adapter, c.capture, 6), 8u);
        // The double's counters run on across the cycles, so the third start must bring the count
        // to exactly 3: one new thread for each start.
        EXPECT_TRUE(machine.RunUntil([&] { return engine->ThreadsStarted(c.capture) == cycle; }, 100 * kMs));
        if (c.dragsCapture)
        {
            EXPECT_TRUE(Peer::ThreadRuns(*adapter, TRUE));
            EXPECT_TRUE(machine.RunUntil([&] { return engine->ThreadsStarted(TRUE) == cycle; }, 100 * kMs));
        }
        EXPECT_TRUE(MutexFree());

        adapter->PauseStream(c.capture);
        EXPECT_EQ(engine->ThreadsEnded(c.capture), cycle);
        // Read as (capture or dragsCapture) ? cycle : 0. A plain render never touches a capture
        // thread; in the other rows one capture thread ends with each pause.
        EXPECT_EQ(engine->ThreadsEnded(TRUE), c.capture || c.dragsCapture ? cycle : 0u);
        ExpectNoThreads();
    }
}

// The drag works one way: a render on the fixed-distribution device brings the capture along, but
// a capture started there runs alone, hence false in the last row.
const CycleCase kCycleCases[] = {
    {"Render", models::DefaultUac20Duplex, FALSE, false},
    {"Capture", models::DefaultUac20Duplex, TRUE, false},
    {"FixedDistributionRender", models::FixedDistribution51AF, FALSE, true},
    {"FixedDistributionCapture", models::FixedDistribution51AF, TRUE, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PauseCycleTest, ::testing::ValuesIn(kCycleCases),
                         [](const ::testing::TestParamInfo<CycleCase>& info) { return info.param.name; });

class AfterPauseCycleTest : public StreamControlTest
{
protected:
    // Starts the direction with the format, pauses it and starts it again, as the stream does.
    void RunPausedOnce(BOOLEAN capture, ULONG channels, ULONG bits, ULONG rate)
    {
        // Leaves the direction streaming with its format-set flag clear. In this state only the
        // running thread shows that the format is in use, and the tests built on it check that the
        // adapter's rules look at the thread and not just at the flag.
        ASSERT_EQ(adapter->SetStreamFormat(capture, kPcm, channels, bits, rate), STATUS_SUCCESS);
        ASSERT_EQ(adapter->StartStream(capture), STATUS_SUCCESS);
        adapter->PauseStream(capture);
        ASSERT_EQ(adapter->StartStream(capture), STATUS_SUCCESS);
        ASSERT_TRUE(Peer::ThreadRuns(*adapter, capture));
        ASSERT_FALSE(Peer::FormatSet(*adapter, capture));
    }
};

// Both the refused request and the clear reach a capture that has no client but paces the render.
// If the clear went by the format-set flag alone, it would wipe formats that two running threads
// are using.
TEST_F(AfterPauseCycleTest, FixedDistributionCaptureClearKeepsTheRunningRendersFormats)
{
    Start(models::FixedDistribution51AF());
    RunPausedOnce(FALSE, 2, 24, 48000);
    // The restart after the pause has to bring the capture back as well, or the rest of the test
    // would have nothing to protect.
    ASSERT_TRUE(Peer::ThreadRuns(*adapter, TRUE));

    // A capture pin whose format is refused, then closed: the capture stream's destructor
    // clears its format.
    EXPECT_EQ(Hex(adapter->SetStreamFormat(TRUE, kPcm, 2, 16, 48000)), Hex(STATUS_UNSUCCESSFUL));
    adapter->ClearStreamFormat(TRUE);

    EXPECT_EQ(FormatText(Peer::ClientFormat(*adapter, FALSE)), "1 2x24 48000 /6");
    EXPECT_EQ(FormatText(Peer::ClientFormat(*adapter, TRUE)), "1 2x32 48000 /8");
    // 600 bytes are 100 client frames of 6 bytes, which make 100 USB frames of 8 bytes. The
    // render's conversion is still intact.
    EXPECT_EQ(Peer::ClientToUsbBytes(*adapter, FALSE, 600), 800u);
    EXPECT_TRUE(Peer::ThreadRuns(*adapter, FALSE));
    EXPECT_TRUE(Peer::ThreadRuns(*adapter, TRUE));
    EXPECT_NE(Alternate(TRUE), 0);
    EXPECT_TRUE(MutexFree());
}

TEST_F(AfterPauseCycleTest, SharedClockHoldsTheRateOfARunningDirection)
{
    Start(models::DefaultUac20Duplex());
    RunPausedOnce(TRUE, 2, 24, 48000);
    EXPECT_EQ(Hex(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 44100)), Hex(STATUS_UNSUCCESSFUL));
    // The refused request left nothing behind: the render has had no format so far, and its rate
    // is still 0.
    EXPECT_EQ(Peer::ClientFormat(*adapter, FALSE).Rate, 0u);
    EXPECT_EQ(Hex(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 48000)), Hex(STATUS_SUCCESS));
    EXPECT_TRUE(MutexFree());
}

TEST_F(AfterPauseCycleTest, FixedDistributionRenderFormatLeavesARunningCaptureAlone)
{
    Start(models::FixedDistribution51AF());
    RunPausedOnce(TRUE, 2, 32, 48000);
    // Kept as text and compared after each render request: neither the refused one nor the
    // accepted one may alter the format of the running capture.
    const std::string running = FormatText(Peer::ClientFormat(*adapter, TRUE));
    ASSERT_EQ(running, "1 2x32 48000 /8");

    // The render's match for the capture is 2x16: not what the capture streams with.
    EXPECT_EQ(Hex(adapter->SetStreamFormat(FALSE, kPcm, 2, 16, 48000)), Hex(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(FormatText(Peer::ClientFormat(*adapter, TRUE)), running);
    // A refusal must leave the render without a client format, or a later start could run with one
    // that the capture does not match.
    EXPECT_FALSE(Peer::FormatSet(*adapter, FALSE));
    // 2x24 matches 2x32: accepted, the capture as it was.
    EXPECT_EQ(Hex(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 48000)), Hex(STATUS_SUCCESS));
    EXPECT_EQ(FormatText(Peer::ClientFormat(*adapter, TRUE)), running);
    EXPECT_EQ(FormatText(Peer::ClientFormat(*adapter, FALSE)), "1 2x24 48000 /6");
    EXPECT_TRUE(MutexFree());
}

// The opposite of the case where the render takes the capture down. Here the capture's format was
// set by its own client before the render started, and that alone keeps the capture alive: no
// StartStream is ever called for it.
TEST_F(StreamControlTest, FixedDistributionRenderStopLeavesACaptureClientRunning)
{
    Start(models::FixedDistribution51AF());
    ASSERT_EQ(adapter->SetStreamFormat(TRUE, kPcm, 2, 32, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    ASSERT_TRUE(Peer::ThreadRuns(*adapter, TRUE));

    adapter->StopStream(FALSE);
    EXPECT_FALSE(Peer::ThreadRuns(*adapter, FALSE));
    EXPECT_TRUE(Peer::ThreadRuns(*adapter, TRUE));
    EXPECT_NE(Alternate(TRUE), 0);
    EXPECT_EQ(engine->ThreadsEnded(TRUE), 0u);
    // With the render gone nothing else needs the capture, so its own stop now does end the
    // thread.
    adapter->StopStream(TRUE);
    ExpectNoThreads();
}

// ---------------------------------------------------------------------------------------
// Starts that fail after the checks: the interface and thread creation

struct LateFailureCase
{
    const char* name;
    std::unique_ptr<UsbDevice> (*model)();
    bool badRate; // else: the render thread cannot be created
};

void PrintTo(const LateFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class LateStartFailureTest : public StreamControlTest, public ::testing::WithParamInterface<LateFailureCase>
{
};

// Both failures happen after the checks, when part of the start is already done. The caller must
// get the status of the step that failed, not a general one, and whatever was opened or started
// before it must be taken back.
TEST_P(LateStartFailureTest, ReturnsTheStatusAndUndoesTheStart)
{
    const LateFailureCase& c = GetParam();
    Start(c.model());
    ASSERT_EQ(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 48000), STATUS_SUCCESS);
    NTSTATUS expected = STATUS_INVALID_PARAMETER; // PsCreateSystemThread without a routine
    if (c.badRate)
    {
        // The interface selection's own answer for a rate no alternate carries.
        expected = Peer::Open(*adapter, FALSE, 2, 24, 12345);
        // StartStream takes no rate as an argument, so the start below meets 12345 only through
        // what this failed Open left in the adapter.
        ASSERT_FALSE(NT_SUCCESS(expected));
        ASSERT_EQ(Alternate(FALSE), 0);
    }
    else
    {
        // Only the Render routine is removed from the copy. On the fixed-distribution device the
        // capture thread can therefore still be created, and the failing render start has to end
        // it again.
        StreamThreadRoutines routines = Peer::ThreadRoutines(*adapter);
        routines.Render = nullptr;
        Peer::SetThreadRoutines(*adapter, routines);
    }

    EXPECT_EQ(Hex(adapter->StartStream(FALSE)), Hex(expected));
    ExpectRenderStartUndone();
}

// Each failure is run on both devices, because on the fixed-distribution one there is also a
// capture to take back.
const LateFailureCase kLateFailureCases[] = {
    {"InterfaceNotSelected", models::DefaultUac20Duplex, true},
    {"FixedDistributionInterfaceNotSelected", models::FixedDistribution51AF, true},
    {"ThreadNotCreated", models::DefaultUac20Duplex, false},
    {"FixedDistributionThreadNotCreated", models::FixedDistribution51AF, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, LateStartFailureTest, ::testing::ValuesIn(kLateFailureCases),
                         [](const ::testing::TestParamInfo<LateFailureCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Two starts at once

TEST_F(StreamControlTest, ConcurrentRenderAndCaptureStartsMakeOneCaptureThread)
{
    Start(models::FixedDistribution51AF());
    // Native DSD mode is what makes a start ask IsAsioActive, where the gate stands. Both answers
    // are TRUE so that neither start is refused for lack of ASIO buffers.
    ASSERT_TRUE(adapter->IsDsdNativeModeSupported());
    ASSERT_EQ(adapter->SetDsdMode(1), STATUS_SUCCESS);
    miniport.asio[0] = miniport.asio[1] = true;
    ASSERT_EQ(adapter->SetStreamFormat(TRUE, kPcm, 2, 32, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 48000), STATUS_SUCCESS);
    // Both are notification events and stay signalled once set, so it does not matter whether the
    // wait or the signal comes first.
    KeInitializeEvent(&miniport.gateEntered, NotificationEvent, FALSE);
    KeInitializeEvent(&miniport.gateOpen, NotificationEvent, FALSE);
    // Armed last, after the events are initialised and the formats are set, so that the next
    // IsAsioActive call is the one made by the capture's start.
    miniport.gateArmed = true;

    // The capture pin's start stops inside its ASIO check; the render's start (which would
    // start the capture too) runs meanwhile on another thread.
    std::atomic<NTSTATUS> captureStatus{STATUS_PENDING};
    // STATUS_PENDING stands for a start that has not returned yet; the wait below watches for it
    // to change.
    std::atomic<NTSTATUS> renderStatus{STATUS_PENDING};
    PETHREAD capturePin = test::StartSystemThread([&] { captureStatus = adapter->StartStream(TRUE); });
    ASSERT_NE(capturePin, nullptr);
    // The render's thread is created only once the capture's start is known to be inside its
    // check. Otherwise the scheduler would decide which start comes first and the overlap might
    // not happen.
    KeWaitForSingleObject(&miniport.gateEntered, Executive, KernelMode, FALSE, NULL);
    PETHREAD renderPin = test::StartSystemThread([&] { renderStatus = adapter->StartStream(FALSE); });
    ASSERT_NE(renderPin, nullptr);
    // The render's start waits for the capture's to end, or (were the checks outside the
    // mutex) ends first.
    machine.RunUntil([&] { return renderStatus != STATUS_PENDING; }, 50 * kMs);
    KeSetEvent(&miniport.gateOpen, 0, FALSE);
    test::Join(capturePin);
    test::Join(renderPin);

    EXPECT_EQ(Hex(captureStatus), Hex(STATUS_SUCCESS));
    EXPECT_EQ(Hex(renderStatus), Hex(STATUS_SUCCESS));
    EXPECT_TRUE(machine.RunUntil([&] { return engine->ThreadsStarted(FALSE) == 1; }, 100 * kMs));
    // Waiting for a count of 1 would be satisfied before a second capture thread had a chance to
    // run. These 10 ms give such a thread time to show up in the count.
    machine.RunFor(10 * kMs);
    EXPECT_EQ(engine->ThreadsStarted(TRUE), 1u);
    EXPECT_TRUE(MutexFree());
    // Two stops are needed: the capture has a client format of its own, so the render's stop
    // leaves it running.
    adapter->StopStream(FALSE);
    adapter->StopStream(TRUE);
    ExpectNoThreads();
}

// ---------------------------------------------------------------------------------------
// The render stopper's prods

class RenderStopProdTest : public StreamControlTest, public ::testing::WithParamInterface<ULONG>
{
};

// The parameter says how many rounds of param2 tokens the double's render thread takes before it
// ends. A stopper that released tokens just once would wait for that thread forever.
TEST_P(RenderStopProdTest, ReleasesTokensAgainEveryTenSecondsUntilTheThreadEnds)
{
    const ULONG rounds = GetParam();
    Start(models::DefaultUac20Duplex());
    engine->SetRenderStopRounds(rounds);
    ASSERT_EQ(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    // The thread must be running before the stop, since the tokens counted below are those it
    // takes while it is being stopped.
    ASSERT_TRUE(machine.RunUntil([&] { return engine->ThreadsStarted(FALSE) == 1; }, 100 * kMs));
    const ULONG param2 = adapter->GetTuning().param2;

    const platform::Ticks before = machine.Clock().Now();
    adapter->StopStream(FALSE);
    const platform::Ticks waited = machine.Clock().Now() - before;
    EXPECT_EQ(engine->RenderTokensTakenAtStop(), rounds * param2);
    EXPECT_EQ(engine->ThreadsEnded(FALSE), 1u);
    // The first release comes at once and each further one after 10 s (10000 * kMs), so 2 rounds
    // take 10 s and 3 rounds take 20 s. The next line allows less than 100 ms on top, which rules
    // out one prod too many. The time is that of the simulated clock.
    EXPECT_GE(waited, platform::Ticks(rounds - 1) * 10000 * kMs);
    EXPECT_LT(waited, platform::Ticks(rounds - 1) * 10000 * kMs + 100 * kMs);
    ExpectNoThreads();
}

// Starts at 2 because a single round would be served by the first release and would not show the
// repeat.
INSTANTIATE_TEST_SUITE_P(Rounds, RenderStopProdTest, ::testing::Values(2u, 3u));

// ---------------------------------------------------------------------------------------
// Failed starts

struct FailedStartCase
{
    const char* name;
    std::unique_ptr<UsbDevice> (*model)();
    bool clockStable;
    bool nativeDsd; // the device is switched to native DSD first (no ASIO buffers)
    NTSTATUS expected;
};

void PrintTo(const FailedStartCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailedStartTest : public StreamControlTest, public ::testing::WithParamInterface<FailedStartCase>
{
};

TEST_P(FailedStartTest, ClosesTheInterfaceAndLeavesNoThread)
{
    const FailedStartCase& c = GetParam();
    Start(c.model());
    // Tells the double how to answer the start's wait for the clock, so no real polling takes
    // place in this test.
    engine->SetClockStable(c.clockStable);
    if (c.nativeDsd)
    {
        ASSERT_TRUE(adapter->IsDsdNativeModeSupported());
        ASSERT_EQ(adapter->SetDsdMode(1), STATUS_SUCCESS);
    }
    ASSERT_EQ(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 48000), STATUS_SUCCESS);

    EXPECT_EQ(Hex(adapter->StartStream(FALSE)), Hex(c.expected));
    ExpectRenderStartUndone();
    if (!c.clockStable)
    {
        EXPECT_EQ(engine->ClockWaits(), 1u);
        // A negative due time is relative to now in the kernel's convention: -100 * 10000 units of
        // 100 ns are a wait of up to 100 ms. The count of 1 above shows that the start gave up
        // after a single wait.
        EXPECT_EQ(engine->LastClockDueTime(), -100 * kMs);
    }
}

// The DSD row keeps the clock stable so that its failure can come only from the missing ASIO
// buffers; the miniport's flags are FALSE unless a test sets them.
const FailedStartCase kFailedStartCases[] = {
    {"ClockNotStable", models::DefaultUac20Duplex, false, false, STATUS_UNSUCCESSFUL},
    {"FixedDistributionClockNotStable", models::FixedDistribution51AF, false, false, STATUS_UNSUCCESSFUL},
    {"NativeDsdWithoutAsioBuffers", models::DefaultUac20Duplex, true, true, STATUS_INVALID_DEVICE_REQUEST},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailedStartTest, ::testing::ValuesIn(kFailedStartCases),
                         [](const ::testing::TestParamInfo<FailedStartCase>& info) { return info.param.name; });

// The same device and format as in the refused native DSD case; the miniport's answer for the
// render is the one difference, and it turns the refusal into a start.
TEST_F(StreamControlTest, NativeDsdStartsWithAsioBuffers)
{
    Start(models::DefaultUac20Duplex());
    ASSERT_EQ(adapter->SetDsdMode(1), STATUS_SUCCESS);
    ASSERT_EQ(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 48000), STATUS_SUCCESS);
    miniport.asio[0] = true;
    EXPECT_EQ(Hex(adapter->StartStream(FALSE)), Hex(STATUS_SUCCESS));
    EXPECT_TRUE(Peer::ThreadRuns(*adapter, FALSE));
    adapter->StopStream(FALSE);
    ExpectNoThreads();
}

// ---------------------------------------------------------------------------------------
// The adapter's own routines on the device

TEST_F(StreamControlTest, OwnRoutinesWaitForTheClockAndCloseTheInterfaceWhenStopped)
{
    // No engine double: the adapter's real routines run against the simulated device, so the
    // results are read from the device and the adapter instead of from thread counters.
    Start(models::DefaultUac20Duplex(), false);
    auto function = sim::devices::AudioFunction::Of(*device);
    ASSERT_NE(function, nullptr);
    ASSERT_EQ(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 48000), STATUS_SUCCESS);

    // A clock that never locks: refused after 100 ms of polling.
    function->ForceClockInvalid(models::kClockSourceId, true);
    // A baseline, because the clock may have been queried already while the device was started and
    // the format set.
    const uint32_t readsBefore = function->ValidityReads(models::kClockSourceId);
    const platform::Ticks before = machine.Clock().Now();
    EXPECT_EQ(Hex(adapter->StartStream(FALSE)), Hex(STATUS_UNSUCCESSFUL));
    const platform::Ticks waited = machine.Clock().Now() - before;
    EXPECT_GE(waited, 100 * kMs);
    EXPECT_LT(waited, 150 * kMs);
    // Polling every 1 ms for 100 ms makes about 100 reads. Asking for more than 50 leaves room for
    // the time a request takes and still catches a much coarser poll.
    EXPECT_GT(function->ValidityReads(models::kClockSourceId) - readsBefore, 50u) << "not polled every 1 ms";
    EXPECT_EQ(Alternate(FALSE), 0);
    ExpectNoThreads();

    // The same format is started again without being set anew, so the failed start must have kept
    // it.
    function->ForceClockInvalid(models::kClockSourceId, false);
    ASSERT_EQ(Hex(adapter->StartStream(FALSE)), Hex(STATUS_SUCCESS));
    EXPECT_NE(Alternate(FALSE), 0);
    EXPECT_EQ(Peer::FeedbackSlots(*adapter), 5) << "explicit feedback: five feedback reads";
    // The rate has to be the render's 48000 Hz, since both directions of this device share one
    // clock.
    ASSERT_EQ(adapter->SetStreamFormat(TRUE, kPcm, 2, 24, 48000), STATUS_SUCCESS);
    ASSERT_EQ(Hex(adapter->StartStream(TRUE)), Hex(STATUS_SUCCESS));
    EXPECT_NE(Alternate(TRUE), 0);

    // Each thread closes its own interface as it ends.
    adapter->StopStream(FALSE);
    adapter->StopStream(TRUE);
    EXPECT_EQ(Alternate(FALSE), 0);
    EXPECT_EQ(Alternate(TRUE), 0);
    ExpectNoThreads();
    EXPECT_TRUE(MutexFree());
}

// ---------------------------------------------------------------------------------------
// Run, hold and the engine double's steps

TEST_F(StreamControlTest, RenderRunsWithPreRollThenOneStepPerTransfer)
{
    Start(models::DefaultUac20Duplex());
    // Chosen because 44100 Hz does not divide evenly into milliseconds: each holds 44.1 frames, so
    // the transfer sizes have to vary.
    ASSERT_EQ(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 44100), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(miniport.Positions(FALSE).empty()) << "positions before the run";

    // 300 bytes are 50 frames of 2x24. The factor 7 is odd, so no value repeats within 256 bytes
    // and a shifted or swapped piece would be noticed.
    std::vector<UCHAR> client(300);
    for (size_t i = 0; i < client.size(); ++i)
        client[i] = UCHAR(i * 7 + 1);
    std::vector<UCHAR> played;
    std::mutex playedLock;
    // The sink is called on the render thread while the test's thread also uses the vector, hence
    // the lock on both sides.
    engine->SetRenderSink([&](const UCHAR* data, ULONG bytes) {
        std::lock_guard<std::mutex> lock(playedLock);
        played.insert(played.end(), data, data + bytes);
    });
    adapter->QueueRenderBuffer(client.data(), ULONG(client.size()));
    // The copy is needed because played regions are silenced in place: by the end of the test,
    // client itself holds zeros.
    const std::vector<UCHAR> sent = client;

    // A surplus left over from an imagined earlier run; RunStream must drop it, or the new run
    // would start out of step.
    Peer::SetFrameSurplus(*adapter, 12);
    adapter->RunStream(FALSE);
    EXPECT_EQ(Peer::FrameSurplus(*adapter), 0);
    EXPECT_TRUE(Peer::FirstRenderCompletion(*adapter));
    EXPECT_TRUE(Peer::FreshStart(*adapter, TRUE)) << "the capture schedule is re-based on the render's start";
    ASSERT_TRUE(machine.RunUntil([&] { return engine->Transfers(FALSE) >= 10; }, 1000 * kMs));

    const std::vector<RecordingMiniport::Position> positions = miniport.Positions(FALSE);
    // The pre-roll makes one entry and the ten transfers make one each, so at least 11 are needed.
    // There may be more, as the thread keeps running.
    ASSERT_GE(positions.size(), 11u);
    // Pre-roll: 30 ms of 6-byte frames at 44100 Hz.
    EXPECT_EQ(positions[0].bytes, 7938u);
    EXPECT_EQ(positions[0].ms, 30u);
    // Then 1 ms transfers of 44 or 45 frames, 441 frames in 10 ms.
    ULONG total = 0;
    for (size_t i = 1; i <= 10; ++i)
    {
        EXPECT_EQ(positions[i].ms, 1u);
        // With 44.1 frames due each millisecond, ten transfers come to 441 frames, for example
        // nine of 44 and one of 45. The sum is checked below because single sizes would not reveal
        // a slow drift.
        EXPECT_TRUE(positions[i].bytes == 44 * 6 || positions[i].bytes == 45 * 6) << positions[i].bytes;
        total += positions[i].bytes;
    }
    EXPECT_EQ(total, 441u * 6);
    EXPECT_GE(miniport.Notifies(FALSE), 10u);
    {
        // The block keeps the lock short: the render thread is still running and takes the same
        // lock whenever it calls the sink.
        std::lock_guard<std::mutex> lock(playedLock);
        EXPECT_EQ(played, sent);
    }
    EXPECT_TRUE(Peer::Queue(*adapter, FALSE).empty());
    EXPECT_TRUE(std::all_of(client.begin(), client.end(), [](UCHAR b) { return b == 0; }))
        << "played data not silenced";

    // A hold stops the steps; the stop ends the thread.
    adapter->HoldStream(FALSE);
    EXPECT_EQ(KeReadStateEvent(Peer::RunEvent(*adapter, FALSE)), 0);
    adapter->StopStream(FALSE);
    ExpectNoThreads();
}

// Two regions of different sizes are queued so that one transfer has to be split between them. At
// 192 bytes a step, five steps place 960 bytes; the sixth puts 40 into the first region and the
// remaining 100 into the second.
TEST_F(StreamControlTest, CaptureFillsQueuedRegionsWithThePattern)
{
    Start(models::DefaultUac20Duplex());
    ASSERT_EQ(adapter->SetStreamFormat(TRUE, kPcm, 2, 16, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(TRUE), STATUS_SUCCESS);
    // The 0xEE filling would show any byte the capture skipped, since the regions are compared in
    // full.
    std::vector<UCHAR> first(1000, 0xEE);
    std::vector<UCHAR> second(100, 0xEE);
    adapter->QueueCaptureBuffer(first.data(), ULONG(first.size()));
    adapter->QueueCaptureBuffer(second.data(), ULONG(second.size()));
    // Run only after both regions are queued, so the pattern starts at frame 0 in the first byte
    // of the first region.
    adapter->RunStream(TRUE);
    EXPECT_TRUE(Peer::FreshStart(*adapter, TRUE));
    ASSERT_TRUE(machine.RunUntil([&] { return Peer::Queue(*adapter, TRUE).empty(); }, 1000 * kMs));
    adapter->HoldStream(TRUE);
    EXPECT_EQ(KeReadStateEvent(Peer::RunEvent(*adapter, TRUE)), 0);

    // Frame 0: channel 0 counts from 0, channel 1 from 0x1000; frame 1 follows.
    const UCHAR start[] = {0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x01, 0x10};
    EXPECT_EQ(std::vector<UCHAR>(first.begin(), first.begin() + 8), std::vector<UCHAR>(start, start + 8));
    std::vector<UCHAR> expected(1100);
    // One unbroken pattern of 1100 bytes, cut at 1000 for the comparison: a frame lost or repeated
    // where the regions meet would shift everything in the second.
    engine_double::FillCapturePattern(expected.data(), 1100, 0, 2, 16);
    EXPECT_EQ(first, std::vector<UCHAR>(expected.begin(), expected.begin() + 1000));
    EXPECT_EQ(second, std::vector<UCHAR>(expected.begin() + 1000, expected.end()));

    // 192 bytes a millisecond; the last step placed what the regions had left.
    ULONG total = 0;
    for (const RecordingMiniport::Position& p : miniport.Positions(TRUE))
    {
        EXPECT_EQ(p.ms, 1u);
        EXPECT_LE(p.bytes, 192u);
        total += p.bytes;
    }
    EXPECT_EQ(total, 1100u);
    adapter->StopStream(TRUE);
    ExpectNoThreads();
}

// ---------------------------------------------------------------------------------------
// Tokens, in-flight counters, queues

TEST_F(StreamControlTest, RenderTokensNeverPassParam2)
{
    Start(models::DefaultUac20Duplex());
    ASSERT_EQ(adapter->SetStreamFormat(FALSE, kPcm, 2, 24, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    const LONG param2 = LONG(adapter->GetTuning().param2);
    EXPECT_EQ(Peer::RenderTokens(*adapter), 0);
    EXPECT_EQ(Peer::RenderSlots(*adapter), 0);
    // Three releases more than param2. The surplus ones must be dropped, or the render thread
    // could have more transfers under way than it has slots.
    for (LONG i = 0; i < param2 + 3; ++i)
        Peer::ReleaseRenderToken(*adapter);
    EXPECT_EQ(Peer::RenderTokens(*adapter), param2);
    EXPECT_EQ(Peer::RenderSlots(*adapter), param2);
    // The stop releases param2 more: still within the semaphore's limit.
    adapter->StopStream(FALSE);
    // There were param2 tokens, the stop added param2 and param2 remain: the thread took the
    // difference as it ended. These leftovers are what the next start has to discard.
    EXPECT_EQ(Peer::RenderTokens(*adapter), param2);
    ExpectNoThreads();

    // A new start begins without tokens.
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Peer::RenderTokens(*adapter), 0);
    EXPECT_EQ(Peer::RenderSlots(*adapter), 0);
}

TEST_F(StreamControlTest, IdleEventFollowsTheInFlightCountAndBoundsTheRenderHold)
{
    Start(models::DefaultUac20Duplex());
    for (BOOLEAN capture : {FALSE, TRUE})
    {
        PRKEVENT idle = Peer::IdleEvent(*adapter, capture);
        EXPECT_EQ(KeReadStateEvent(idle), 1);
        // Two increments, so that the count goes 1, 2, 1, 0: the event must stay clear at 1 on the
        // way down and be set again only at 0.
        Peer::IncrementInFlight(*adapter, capture);
        Peer::IncrementInFlight(*adapter, capture);
        EXPECT_EQ(KeReadStateEvent(idle), 0);
        Peer::DecrementInFlight(*adapter, capture);
        EXPECT_EQ(KeReadStateEvent(idle), 0);
        Peer::DecrementInFlight(*adapter, capture);
        EXPECT_EQ(KeReadStateEvent(idle), 1);
    }

    // A transfer that never ends holds the render hold up for 1 s, no longer.
    Peer::IncrementInFlight(*adapter, FALSE);
    const platform::Ticks before = machine.Clock().Now();
    // No stream has been started here, so the in-flight count alone is what the hold waits for.
    adapter->HoldStream(FALSE);
    const platform::Ticks waited = machine.Clock().Now() - before;
    EXPECT_GE(waited, 1000 * kMs);
    EXPECT_LT(waited, 1100 * kMs);
    // Balances the increment, so that TearDown's stops find the render idle.
    Peer::DecrementInFlight(*adapter, FALSE);
}

TEST_F(StreamControlTest, FormatRequestsEmptyTheQueues)
{
    Start(models::DefaultUac20Duplex());
    // The contents do not matter and are not set: the queues are compared by address and size, in
    // the order of queueing.
    UCHAR a[16];
    UCHAR b[32];
    adapter->QueueRenderBuffer(a, sizeof(a));
    adapter->QueueRenderBuffer(b, sizeof(b));
    const std::vector<std::pair<PUCHAR, ULONG>> expected = {{a, 16}, {b, 32}};
    EXPECT_EQ(Peer::Queue(*adapter, FALSE), expected);

    // A reset empties the render queue whichever direction it is for.
    ASSERT_EQ(adapter->ResetStreamFormat(TRUE, kPcm, 2, 24, 48000), STATUS_SUCCESS);
    EXPECT_TRUE(Peer::Queue(*adapter, FALSE).empty());

    adapter->QueueCaptureBuffer(a, sizeof(a));
    adapter->QueueRenderBuffer(b, sizeof(b));
    ASSERT_EQ(adapter->SetStreamFormat(TRUE, kPcm, 2, 24, 48000), STATUS_SUCCESS);
    EXPECT_TRUE(Peer::Queue(*adapter, TRUE).empty());
    // Unlike the reset above, setting the capture's format empties the capture queue alone; the
    // render's region is still waiting.
    EXPECT_EQ(Peer::Queue(*adapter, FALSE).size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Byte conversion, buffer bytes

TEST_F(StreamControlTest, BufferBytesAndByteConversionFollowTheOpenFormat)
{
    Start(models::DefaultUac20Duplex());
    EXPECT_EQ(adapter->GetBufferBytes(FALSE), 0u);
    EXPECT_EQ(adapter->GetBufferBytes(TRUE), 0u);
    // No format: no sample frame, no bytes.
    EXPECT_EQ(Peer::ClientToUsbBytes(*adapter, FALSE, 600), 0u);

    // Opens the interface directly, without a client request or a thread, because the byte
    // conversion depends only on the open formats.
    ASSERT_EQ(Peer::Open(*adapter, FALSE, 2, 24, 48000), STATUS_SUCCESS);
    // The device carries 24-bit samples in 32-bit containers, so client frames and USB frames
    // differ in size and a mix-up of the two would show.
    ASSERT_EQ(FormatText(Peer::UsbFormat(*adapter, FALSE)), "1 2x32 48000 /8");
    // Client frames of 6 bytes, USB frames of 8; a partial frame counts for nothing.
    EXPECT_EQ(Peer::ClientToUsbBytes(*adapter, FALSE, 6 * 10 + 5), 80u);
    // 87 bytes hold 10 whole USB frames and 7 bytes over; 10 client frames are 60 bytes.
    EXPECT_EQ(Peer::UsbToClientBytes(*adapter, FALSE, 8 * 10 + 7), 60u);
    const ULONG bytes = adapter->GetBufferBytes(FALSE);
    EXPECT_GT(bytes, 0u);
    // The size is given in client bytes and must be a whole number of 6-byte frames, or a buffer
    // would end in the middle of one.
    EXPECT_EQ(bytes % 6, 0u);
    EXPECT_EQ(adapter->GetBufferBytes(TRUE), 0u);
    Peer::CloseStreamInterface(*adapter, FALSE);
    EXPECT_EQ(adapter->GetBufferBytes(FALSE), 0u);
}

// ---------------------------------------------------------------------------------------
// ConvertSamples and the bounded copies

struct ConvertCase
{
    const char* name;
    std::vector<UCHAR> source;
    ULONG sourceChannels, sourceBits;
    ULONG destinationChannels, destinationBits;
    std::vector<UCHAR> expected;
};

void PrintTo(const ConvertCase& c, std::ostream* os)
{
    *os << c.name;
}

// ConvertSamples is static and needs no adapter, so these tests run without the simulated machine.
class ConvertSamplesTest : public ::testing::TestWithParam<ConvertCase>
{
};

TEST_P(ConvertSamplesTest, Converts)
{
    const ConvertCase& c = GetParam();
    // Guard bytes after the destination show any write past what the conversion makes.
    std::vector<UCHAR> destination(c.expected.size() + 8, 0xA5);
    // The size passed is exactly that of the expected bytes, leaving out the 8 guard bytes, so it
    // also sets how much the conversion is allowed to write.
    const ULONG written = CAdapterUsbAudio::ConvertSamples(
        destination.data(), ULONG(c.expected.size()), c.source.data(), ULONG(c.source.size()), c.destinationChannels,
        c.destinationBits, c.sourceChannels, c.sourceBits);
    EXPECT_EQ(written, c.expected.size());
    std::vector<UCHAR> expected = c.expected;
    expected.resize(expected.size() + 8, 0xA5);
    EXPECT_EQ(destination, expected);
}

// Samples are little-endian and line up at their high end: widening adds zero bytes below, so 11
// 22 becomes 00 00 11 22, and narrowing drops the low bytes. 8-bit samples are unsigned around
// 0x80, so 0x80, 0xFF and 0x00 become 0x0000, 0x7F00 and 0x8000. Added channels get silence,
// surplus ones are skipped, and a source frame cut short is not converted.
const ConvertCase kConvertCases[] = {
    {"Stereo16ToStereo32", {0x11, 0x22, 0x33, 0x44}, 2, 16, 2, 32, {0, 0, 0x11, 0x22, 0, 0, 0x33, 0x44}},
    {"Stereo24ToStereo16DropsTheLowByte",
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C},
     2,
     24,
     2,
     16,
     {0x02, 0x03, 0x05, 0x06, 0x08, 0x09, 0x0B, 0x0C}},
    {"MonoToStereoSecondChannelZero", {0x11, 0x22, 0x33, 0x44}, 1, 16, 2, 16, {0x11, 0x22, 0, 0, 0x33, 0x44, 0, 0}},
    {"StereoToMonoSkipsTheSecond",
     {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
     2,
     16,
     1,
     16,
     {0x11, 0x22, 0x55, 0x66}},
    {"Unsigned8ToSigned16", {0x80, 0xFF, 0x00}, 1, 8, 1, 16, {0, 0x00, 0, 0x7F, 0, 0x80}},
    {"Signed16ToUnsigned8", {0x34, 0x00, 0x34, 0x7F, 0x34, 0x80}, 1, 16, 1, 8, {0x80, 0xFF, 0x00}},
    {"Mono8ToStereo8SilenceIs0x80", {0x10, 0x20}, 1, 8, 2, 8, {0x10, 0x80, 0x20, 0x80}},
    {"Stereo32ToStereo24",
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
     2,
     32,
     2,
     24,
     {0x02, 0x03, 0x04, 0x06, 0x07, 0x08}},
    {"PartialSourceFrameIsLeft", {0x11, 0x22, 0x33, 0x44, 0x55}, 2, 16, 2, 32, {0, 0, 0x11, 0x22, 0, 0, 0x33, 0x44}},
    {"SameFormatCopies", {1, 2, 3, 4, 5}, 1, 8, 1, 8, {1, 2, 3, 4, 5}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConvertSamplesTest, ::testing::ValuesIn(kConvertCases),
                         [](const ::testing::TestParamInfo<ConvertCase>& info) { return info.param.name; });

TEST(ConvertSamplesBounds, NothingPastTheDestination)
{
    const UCHAR source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    UCHAR destination[12];
    std::memset(destination, 0xA5, sizeof(destination));
    // Same format: a copy that does not fit is not made at all.
    EXPECT_EQ(CAdapterUsbAudio::ConvertSamples(destination, 7, source, 8, 2, 16, 2, 16), 0u);
    EXPECT_EQ(destination[0], 0xA5);
    // Converting: only the frames that fit (one 8-byte frame of two in 12 bytes).
    EXPECT_EQ(CAdapterUsbAudio::ConvertSamples(destination, 12, source, 8, 2, 32, 2, 16), 8u);
    // The two source frames would need 16 bytes. The first fills bytes 0 to 7, and the last four
    // must keep their 0xA5, as half a frame may not be written.
    const UCHAR expected[12] = {0, 0, 1, 2, 0, 0, 3, 4, 0xA5, 0xA5, 0xA5, 0xA5};
    EXPECT_EQ(std::memcmp(destination, expected, sizeof(expected)), 0);

    UCHAR buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(CAdapterUsbAudio::CopyBounded(buffer, 3, source, 4));
    // Four bytes into room for three: the move is refused as a whole, and the check below finds
    // the byte at the target unchanged.
    EXPECT_FALSE(CAdapterUsbAudio::MoveBounded(buffer + 1, 3, buffer, 4));
    EXPECT_EQ(buffer[1], 2);
    // Source and destination overlap by three bytes. A plain forward copy would overwrite bytes
    // before reading them and give 1, 1, 1, 1, 1; the expected 1, 1, 2, 3, 4 needs a move that
    // allows for overlap. Four bytes fit the 7 available, so the last three stay as they were.
    EXPECT_TRUE(CAdapterUsbAudio::MoveBounded(buffer + 1, 7, buffer, 4));
    const UCHAR moved[8] = {1, 1, 2, 3, 4, 6, 7, 8};
    EXPECT_EQ(std::memcmp(buffer, moved, sizeof(moved)), 0);
}

} // namespace
