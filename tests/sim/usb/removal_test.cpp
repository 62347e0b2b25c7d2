// Abort, reset and removal: every pending transfer completes exactly once (cancelled before
// the abort or reset completes, device-gone on removal), data of frames that passed before
// still moved, a reset clears the halt and the schedule, a removed device fails every later
// request inside IoCallDriver, and a request left in flight at teardown is a violation.
#include "tests/sim/usb/bus_test_support.h"

#include <usbspec.h>

namespace bustest
{
namespace
{

using namespace sim::devices;

constexpr ULONG kInAsap = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;

class RemovalTest : public BusTest
{
protected:
    void Open(Speed speed)
    {
        Plug(MakeTestDevice(speed));
        Configure();
        ASSERT_EQ(SelectAlternate(0, 1), STATUS_SUCCESS);
    }

    NTSTATUS PipeRequest(USHORT function, UCHAR endpoint)
    {
        Block block(function, sizeof(_URB_PIPE_REQUEST));
        block.Urb()->UrbPipeRequest.PipeHandle = Pipe(endpoint);
        return SendSync(pdo, block.Urb());
    }

    Sent& SubmitIn(ULONG packets) { return SubmitIso(NewIso(kIn, packets, packets * kInPacket, kInPacket, kInAsap)); }
    Sent& SubmitOut(ULONG packets)
    {
        return SubmitIso(NewIso(kOut, packets, packets * kOutPacket, kOutPacket, USBD_START_ISO_TRANSFER_ASAP));
    }
};

TEST_F(RemovalTest, AbortCancelsEveryPendingTransferBeforeItCompletes)
{
    Open(Speed::High);
    const ULONG start = Frame();
    Sent& first = SubmitIn(16); // frames start + 1, + 2
    Sent& second = SubmitIn(16);
    Sent& third = SubmitIn(16); // ... up to start + 6
    Sent& other = SubmitOut(32);
    RunFor(2 * kFrame + kFrame / 2); // inside frame start + 2

    ASSERT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, kIn), STATUS_SUCCESS);
    // Already done when the abort returns, each once.
    for (Sent* request : {&first, &second, &third})
    {
        EXPECT_EQ(request->completions.load(), 1);
        EXPECT_EQ(request->status, STATUS_CANCELLED);
        EXPECT_EQ(request->usbdStatus, USBD_STATUS_CANCELED);
    }
    EXPECT_LT(first.order, second.order);
    EXPECT_LT(second.order, third.order);
    // Frame start + 1 had passed: its packets moved; the rest were cancelled.
    IsoBlock& firstBlock = *blocks[0];
    EXPECT_EQ(firstBlock.Packet(7).Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(firstBlock.Packet(8).Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(firstBlock.Transfer().ErrorCount, 8u);
    EXPECT_EQ(blocks[2]->Transfer().ErrorCount, 16u);

    // The other pipe goes on; the aborted one keeps its schedule (only a reset clears it).
    EXPECT_FALSE(other.Done());
    IsoBlock& next = NewIso(kIn, 8, 8 * kInPacket, kInPacket, kInAsap);
    Sent& after = SubmitIso(next);
    EXPECT_EQ(next.Transfer().StartFrame, start + 7);
    ASSERT_TRUE(RunUntil([&] { return other.Done() && after.Done(); }));
    EXPECT_EQ(other.status, STATUS_SUCCESS);
    EXPECT_EQ(after.status, STATUS_SUCCESS);
    EXPECT_EQ(other.completions.load(), 1);
}

TEST_F(RemovalTest, ResetClearsTheHaltAndTheSchedule)
{
    Open(Speed::Full);
    device->SetEndpointHalted(kIn, true);
    IsoBlock& stalledBlock = NewIso(kIn, 2, 2 * kInPacket, kInPacket, kInAsap);
    Sent& stalled = SubmitIso(stalledBlock);
    ASSERT_TRUE(RunUntil([&] { return stalled.Done(); }));
    EXPECT_EQ(stalled.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled.usbdStatus, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(stalledBlock.Packet(0).Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(stalledBlock.Packet(1).Length, 0u);

    Sent& pending = SubmitIn(4);
    RunFor(kFrame / 2);
    device->ClearSetupLog();
    ASSERT_EQ(PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, kIn), STATUS_SUCCESS);
    EXPECT_EQ(pending.completions.load(), 1);
    EXPECT_EQ(pending.status, STATUS_CANCELLED);
    std::vector<SetupRecord> setupLog = device->SetupLog();
    ASSERT_EQ(setupLog.size(), 1u);
    EXPECT_EQ(setupLog[0].setup,
              (SetupPacket{0x02, standard_request::kClearFeature, standard_request::kFeatureEndpointHalt, kIn, 0}));
    EXPECT_FALSE(device->IsEndpointHalted(kIn));

    const ULONG now = Frame();
    IsoBlock& freshBlock = NewIso(kIn, 2, 2 * kInPacket, kInPacket, kInAsap);
    Sent& fresh = SubmitIso(freshBlock);
    EXPECT_EQ(freshBlock.Transfer().StartFrame, now + 1);
    ASSERT_TRUE(RunUntil([&] { return fresh.Done(); }));
    EXPECT_EQ(fresh.status, STATUS_SUCCESS);

    // A device that stalls the clear fails the reset with the bus's status.
    device->Script(SetupMatch::Standard(0x02, standard_request::kClearFeature), ScriptedAnswer::Stall());
    EXPECT_EQ(PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, kIn), STATUS_UNSUCCESSFUL);
}

// A machine that serves one device after another forgets each port once nothing of it is held.
TEST_F(RemovalTest, OnlyAnUnpluggedPortIsForgottenAndAfterwardsAnotherDeviceIsServed)
{
    Open(Speed::High);
    Sent& in = SubmitIn(16);
    EXPECT_FALSE(Bus().Remove(pdo)) << "a plugged port is kept";
    EXPECT_FALSE(Bus().Remove(nullptr));

    Bus().Unplug(pdo);
    EXPECT_EQ(in.completions.load(), 1);
    EXPECT_TRUE(Bus().Remove(pdo));
    EXPECT_FALSE(Bus().Remove(pdo)) << "a forgotten port is not forgotten twice";

    Open(Speed::Full);
    Sent& again = SubmitIn(8);
    ASSERT_TRUE(RunUntil([&] { return again.Done(); }));
    EXPECT_EQ(again.status, STATUS_SUCCESS);
}

TEST_F(RemovalTest, RemovalCompletesEachPendingRequestOnceAndFailsEveryLaterOne)
{
    Open(Speed::High);
    Sent& in1 = SubmitIn(16);
    Sent& in2 = SubmitIn(16);
    Sent& out = SubmitOut(24);
    RunFor(2 * kFrame + kFrame / 4); // inside frame 2

    Bus().Unplug(pdo);
    for (Sent* request : {&in1, &in2, &out})
    {
        EXPECT_EQ(request->completions.load(), 1);
        EXPECT_EQ(request->status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(request->usbdStatus, USBD_STATUS_DEVICE_GONE);
        EXPECT_FALSE(request->insideCall);
    }
    EXPECT_EQ(Bus().PendingRequests(pdo), 0u);
    // Frame 1 ended before the removal: its packets moved.
    EXPECT_EQ(blocks[0]->Packet(0).Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(blocks[0]->Packet(8).Status, USBD_STATUS_DEVICE_GONE);
    Bus().Unplug(pdo); // a second removal changes nothing

    IsoBlock& laterBlock = NewIso(kIn, 8, 8 * kInPacket, kInPacket, kInAsap);
    Sent& later = NewSent(laterBlock.Urb());
    EXPECT_EQ(later.Send(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(later.insideCall);
    EXPECT_EQ(later.usbdStatus, USBD_STATUS_DEVICE_GONE);
    EXPECT_TRUE(laterBlock.BufferUntouched());

    std::vector<uint8_t> descriptor(18);
    Block get(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(get.Urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 descriptor.data(), nullptr, 18, nullptr);
    EXPECT_EQ(SendSync(pdo, get.Urb()), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, kIn), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(SelectAlternate(0, 0), STATUS_DEVICE_NOT_CONNECTED);

    // The bus interface still answers: the driver reads the bus time while it stops.
    USB_BUS_INTERFACE_USBDI_V1 bus{};
    ASSERT_EQ(QueryInterface(pdo, USB_BUS_INTERFACE_USBDI_GUID, sizeof(bus), USB_BUSIF_USBDI_VERSION_1,
                             reinterpret_cast<PINTERFACE>(&bus)),
              STATUS_SUCCESS);
    ULONG frame = 0;
    EXPECT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, Frame());
    EXPECT_TRUE(Bus().Violations().empty());
}

TEST_F(RemovalTest, ARequestLeftInFlightAtTeardownIsAViolation)
{
    Open(Speed::Full);
    Sent& left = SubmitIn(5);
    Sent& alsoLeft = SubmitOut(5);
    Bus().Teardown();
    EXPECT_EQ(left.completions.load(), 1);
    EXPECT_EQ(left.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(alsoLeft.completions.load(), 1);
    std::vector<std::string> violations = Bus().TakeViolations();
    ASSERT_EQ(violations.size(), 2u);
    for (const std::string& violation : violations)
        EXPECT_NE(violation.find("left in flight at teardown"), std::string::npos) << violation;
    EXPECT_EQ(Bus().Plug(MakeTestDevice(Speed::Full)), nullptr) << "no plugging into a bus that was torn down";
}

// ---- Completions racing aborts and removal ------------------------------------------------

// Chains of transfers on both pipes, each resubmitted from its own completion while it
// succeeds, with an abort and then the removal landing at instants where completions are due
// (a frame boundary) or not.
class Racing : public RemovalTest, public testing::WithParamInterface<Ticks>
{
};

TEST_P(Racing, EveryTransferCompletesExactlyOnce)
{
    const Ticks offset = GetParam();
    Open(Speed::High);
    std::vector<Sent*> chains;
    for (int i = 0; i < 3; ++i)
    {
        chains.push_back(&SubmitIn(8));
        chains.push_back(&SubmitOut(8));
    }
    std::atomic<bool> stop{false};
    for (size_t i = 0; i < chains.size(); ++i)
    {
        IsoBlock* block = blocks[i].get();
        chains[i]->onComplete = [&stop, block](Sent& self) {
            if (!NT_SUCCESS(self.status) || stop.load())
                return;
            // The bus wrote the bytes it moved into the block; the client sets its length again.
            block->Transfer().TransferBufferLength = static_cast<ULONG>(block->buffer.size());
            self.Send(); // from the completion, at DISPATCH_LEVEL
        };
    }

    RunFor(20 * kFrame + offset);
    ASSERT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, kIn), STATUS_SUCCESS);
    RunFor(7 * kFrame);
    Bus().Unplug(pdo);
    stop = true;
    RunFor(3 * kFrame);

    for (Sent* request : chains)
    {
        EXPECT_EQ(request->completions.load(), request->sends.load());
        EXPECT_NE(request->status, STATUS_SUCCESS) << "every chain ended with a failure";
    }
    EXPECT_EQ(Bus().PendingRequests(pdo), 0u);
    // An IN chain ends at the abort, unless its resubmission came in behind the abort (a
    // completion queued before it resubmits as the abort completes); the OUT chains went on
    // until the removal.
    for (size_t i = 0; i < chains.size(); i += 2)
        EXPECT_TRUE(chains[i]->status == STATUS_CANCELLED || chains[i]->status == STATUS_DEVICE_NOT_CONNECTED)
            << std::hex << chains[i]->status;
    for (size_t i = 1; i < chains.size(); i += 2)
    {
        EXPECT_EQ(chains[i]->status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_GE(chains[i]->sends.load(), 5);
    }
    EXPECT_TRUE(Bus().Violations().empty());
}

// The instant inside a frame at which the removal comes.
INSTANTIATE_TEST_SUITE_P(Instants, Racing, testing::Values(0, 1, kFrame / 2, kFrame - 1),
                         [](const testing::TestParamInfo<Ticks>& info) {
                             switch (info.param)
                             {
                             case 0:
                                 return std::string("AtTheFrameBoundary");
                             case 1:
                                 return std::string("OneTickIntoTheFrame");
                             case kFrame / 2:
                                 return std::string("HalfwayThroughTheFrame");
                             case kFrame - 1:
                                 return std::string("OneTickBeforeTheNextFrame");
                             default:
                                 return "Tick" + std::to_string(info.param);
                             }
                         });

} // namespace
} // namespace bustest
