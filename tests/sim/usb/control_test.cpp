// Control transfers, selection and port requests: descriptors read through the bus are the
// device's bytes cut to the length asked; class and vendor requests reach the device as the
// setup packets their functions name; a stall fails the request after it was accepted;
// selecting fills the interface records as the device reports its pipes and makes the old
// handles stale; blocks the bus cannot take fail inside IoCallDriver.
#include "tests/sim/usb/bus_test_support.h"

#include "platform/km/dpc_queue.h"
#include "sim/devices/device_models.h"

#include <cstring>

namespace bustest
{
namespace
{

using namespace sim::devices;

// Adds to the bus fixture one helper, GetDescriptor, which builds a block, sends it and runs the
// simulation until it completes. The tests then read the outcome from two places: the returned
// request for status, IRQL and thread, and ownBlocks.back() for the length the bus wrote into the
// block.
class ControlTest : public BusTest
{
protected:
    // GET_DESCRIPTOR_FROM_DEVICE into `out`, sent asynchronously; the request after completion.
    Sent& GetDescriptor(UCHAR type, UCHAR index, USHORT language, std::vector<uint8_t>& out)
    {
        // The block is stored in the fixture before it is sent, because Send returns while the
        // request is still pending and the tests read the block after this helper has returned. A
        // local block would be gone by then.
        auto& block = ownBlocks.emplace_back(
            std::make_unique<Block>(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
        // The size of `out` is the length asked for, and the bus writes straight into its storage,
        // so the caller must not resize or destroy the vector before completion.
        UsbBuildGetDescriptorRequest(block->Urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language,
                                     out.data(), nullptr, static_cast<ULONG>(out.size()), nullptr);
        Sent& request = NewSent(block->Urb());
        EXPECT_EQ(request.Send(), STATUS_PENDING) << "an accepted control request completes later";
        // Expectations, not assertions, are used here because a fatal googletest assertion needs a
        // function returning void, and this one returns the request.
        EXPECT_TRUE(RunUntil([&] { return request.Done(); }, 10 * kFrame));
        return request;
    }

    // Blocks are held by pointer, so growing the vector moves the pointers and not the blocks that
    // earlier requests were sent with.
    std::vector<std::unique_ptr<Block>> ownBlocks;
};

// Each row asks for a length and expects the smaller of that length and the descriptor's size: 8
// of the device descriptor gives 8 bytes, while 1000 of the configuration gives just the
// configuration.
TEST_F(ControlTest, DescriptorsAreTheDevicesBytesCutToTheLengthAsked)
{
    Plug(MakeTestDevice(Speed::High));
    const DescriptorSet& set = device->Descriptors();
    struct Case
    {
        const char* name;
        UCHAR type;
        UCHAR index;
        // Used three ways: as the size of the output buffer, as the length in the block, and as
        // the length field expected in the setup packet.
        size_t asked;
        // The whole descriptor, even in rows that ask for less; the loop compares only the first
        // expectedLength bytes of it.
        const Bytes* expected;
    };
    const Case cases[] = {
        {"device", USB_DEVICE_DESCRIPTOR_TYPE, 0, 18, &set.device},
        {"device, first 8 bytes", USB_DEVICE_DESCRIPTOR_TYPE, 0, 8, &set.device},
        {"configuration head", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9, &set.configurations[0]},
        {"whole configuration", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, set.configurations[0].size(),
         &set.configurations[0]},
        {"more than the configuration", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 1000, &set.configurations[0]},
        {"string 0", USB_STRING_DESCRIPTOR_TYPE, 0, 255, &set.strings.at(0)},
        {"string 1, 4 bytes", USB_STRING_DESCRIPTOR_TYPE, 1, 4, &set.strings.at(1)},
    };
    for (const Case& c : cases)
    {
        // The 0xEE fill marks bytes nobody wrote, which is what the check of the tail further down
        // looks for.
        std::vector<uint8_t> out(c.asked, 0xEE);
        // Emptied per row, so the later count of exactly one setup packet covers this row's
        // request and nothing before it.
        device->ClearSetupLog();
        Sent& request = GetDescriptor(c.type, c.index, c.type == USB_STRING_DESCRIPTOR_TYPE ? 0x0409 : 0, out);
        size_t expectedLength = std::min(c.asked, c.expected->size());
        EXPECT_EQ(request.status, STATUS_SUCCESS) << c.name;
        // An accepted request completes from a DPC, hence DISPATCH_LEVEL and a DPC thread number
        // that is not negative.
        EXPECT_EQ(request.irql, DISPATCH_LEVEL) << c.name;
        EXPECT_GE(request.dpcThread, 0) << c.name;
        // The field goes in holding the length asked and comes back holding the bytes moved, so
        // for the row that asks 1000 it must shrink to the configuration's size.
        EXPECT_EQ(ownBlocks.back()->Urb()->UrbControlDescriptorRequest.TransferBufferLength, expectedLength) << c.name;
        EXPECT_TRUE(std::equal(c.expected->begin(), c.expected->begin() + expectedLength, out.begin())) << c.name;
        EXPECT_TRUE(std::all_of(out.begin() + expectedLength, out.end(), [](uint8_t b) { return b == 0xEE; }))
            << c.name << ": nothing written past the answer";
        std::vector<SetupRecord> setupLog = device->SetupLog();
        ASSERT_EQ(setupLog.size(), 1u) << c.name;
        // 0x80 is a standard device-to-host request to the device and 0x06 is GET_DESCRIPTOR. The
        // value field has the type in its high byte and the index in its low byte, so string 1
        // gives 0x0301. The last field stays the length asked, 1000 for example, even where the
        // answer is shorter.
        EXPECT_EQ(setupLog[0].setup,
                  (SetupPacket{0x80, 0x06, static_cast<uint16_t>(c.type << 8 | c.index),
                               static_cast<uint16_t>(c.type == USB_STRING_DESCRIPTOR_TYPE ? 0x0409 : 0),
                               static_cast<uint16_t>(c.asked)}))
            << c.name;
    }
}

// Send has already returned STATUS_PENDING inside GetDescriptor, so the failure can only show in
// the completed request, with insideCall false.
TEST_F(ControlTest, AStallFailsTheAcceptedRequest)
{
    Plug(MakeTestDevice(Speed::High));
    std::vector<uint8_t> out(255);
    // The device has no string 7; and a short answer for string 0 is taken as it is.
    Sent& missing = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 7, 0x0409, out);
    EXPECT_EQ(missing.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(missing.usbdStatus, USBD_STATUS_STALL_PID);
    EXPECT_FALSE(missing.insideCall);
    // No data stage took place, so the length goes from the 255 asked to 0.
    EXPECT_EQ(ownBlocks.back()->Urb()->UrbControlDescriptorRequest.TransferBufferLength, 0u);

    // The scripted answer is two bytes long although 255 are asked. A short control answer is no
    // error: the status stays success and only the length tells the driver how much arrived.
    device->Script(SetupMatch::GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0), ScriptedAnswer::Short(2));
    Sent& shortAnswer = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, out);
    EXPECT_EQ(shortAnswer.status, STATUS_SUCCESS);
    EXPECT_EQ(ownBlocks.back()->Urb()->UrbControlDescriptorRequest.TransferBufferLength, 2u);
}

// Runs every function in both directions with a handler on the device, compares the setup packet
// the device logged, then removes the handler and expects a stall.
TEST_F(ControlTest, ClassAndVendorRequestsReachTheDeviceAsTheirFunctionsName)
{
    Plug(MakeTestDevice(Speed::Full));
    struct Case
    {
        USHORT function;
        RequestType type;
        Recipient recipient;
        // Bits 5 and 6 carry the type (class 0x20, vendor 0x40) and the low bits the recipient
        // (device 0, interface 1, endpoint 2, other 3). A vendor request to an endpoint is 0x40 +
        // 2 = 0x42, and 0xC2 when it reads.
        uint8_t bmRequestTypeOut; // host to device; device to host adds 0x80
    };
    const Case cases[] = {
        {URB_FUNCTION_CLASS_DEVICE, RequestType::Class, Recipient::Device, 0x20},
        {URB_FUNCTION_CLASS_INTERFACE, RequestType::Class, Recipient::Interface, 0x21},
        {URB_FUNCTION_CLASS_ENDPOINT, RequestType::Class, Recipient::Endpoint, 0x22},
        {URB_FUNCTION_CLASS_OTHER, RequestType::Class, Recipient::Other, 0x23},
        {URB_FUNCTION_VENDOR_DEVICE, RequestType::Vendor, Recipient::Device, 0x40},
        {URB_FUNCTION_VENDOR_INTERFACE, RequestType::Vendor, Recipient::Interface, 0x41},
        {URB_FUNCTION_VENDOR_ENDPOINT, RequestType::Vendor, Recipient::Endpoint, 0x42},
        {URB_FUNCTION_VENDOR_OTHER, RequestType::Vendor, Recipient::Other, 0x43},
    };
    for (const Case& c : cases)
    {
        std::vector<uint8_t> seen;
        // The handler captures `seen` by reference, so it must be taken off the device before
        // `seen` goes out of scope at the end of this row.
        device->SetRequestHandler({c.type, c.recipient}, [&](const SetupPacket& setup, std::span<const uint8_t> data) {
            if (setup.DeviceToHost())
                return ControlReply::Data({1, 2, 3, 4, 5, 6});
            seen.assign(data.begin(), data.end());
            return ControlReply::Ack();
        });
        for (bool in : {false, true})
        {
            device->ClearSetupLog();
            // The two directions use different lengths, 4 in and 3 out, so a length field or
            // returned count taken from the wrong pass would show.
            std::vector<uint8_t> data = in ? std::vector<uint8_t>(4, 0xEE) : std::vector<uint8_t>{9, 8, 7};
            // A block on the stack is enough here, because SendSync returns the final status and
            // nothing uses the block after the iteration.
            Block block(c.function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
            // The direction travels in the transfer flags and not in the function code. The
            // reserved bits are 0, and request 0x81, value 0x0200 and index 0x0A01 are distinct,
            // so swapped fields would fail the comparison below.
            UsbBuildVendorRequest(block.Urb(), c.function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                                  in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0, 0x81, 0x0200,
                                  0x0A01, data.data(), nullptr, static_cast<ULONG>(data.size()), nullptr);
            ASSERT_EQ(SendSync(pdo, block.Urb()), STATUS_SUCCESS) << c.function << (in ? " in" : " out");
            std::vector<SetupRecord> setupLog = device->SetupLog();
            ASSERT_EQ(setupLog.size(), 1u);
            // The function supplies the low bits of the request type and the direction flag adds
            // 0x80, so a class read from an interface is expected as 0xA1.
            EXPECT_EQ(setupLog[0].setup, (SetupPacket{static_cast<uint8_t>(c.bmRequestTypeOut | (in ? 0x80 : 0)), 0x81,
                                                      0x0200, 0x0A01, static_cast<uint16_t>(data.size())}))
                << c.function;
            if (in)
            {
                // The device answers 6 bytes; the block asked for 4.
                EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 4}));
                EXPECT_EQ(block.Urb()->UrbControlVendorClassRequest.TransferBufferLength, 4u);
            }
            else
            {
                EXPECT_EQ(seen, (std::vector<uint8_t>{9, 8, 7}));
                EXPECT_EQ(block.Urb()->UrbControlVendorClassRequest.TransferBufferLength, 3u);
            }
        }
        // Setting an empty handler does two jobs: it drops the lambda that refers to `seen`, and
        // it leaves the device with no answer for this type and recipient, which the next request
        // needs.
        device->SetRequestHandler({c.type, c.recipient}, {});
        // Without a handler the device stalls: the status of a failed request, not an exception.
        Block block(c.function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
        // Flags of 0 mean host to device, and a null buffer with length 0 means there is no data
        // stage, so the stall is the device's answer to the setup packet alone.
        UsbBuildVendorRequest(block.Urb(), c.function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 0x01, 0, 0,
                              nullptr, nullptr, 0, nullptr);
        EXPECT_EQ(SendSync(pdo, block.Urb()), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(block.Urb()->UrbHeader.Status, USBD_STATUS_STALL_PID);
    }
}

// Sends the same descriptor request with an MDL in place of a buffer pointer, then reuses the
// block with a length the MDL cannot cover.
TEST_F(ControlTest, AnMdlCarriesTheDataStage)
{
    Plug(MakeTestDevice(Speed::High));
    // The buffer has to come from nonpaged pool, because MmBuildMdlForNonPagedPool takes the pages
    // as resident and locks nothing.
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 18, 'tsuB'));
    PMDL mdl = IoAllocateMdl(buffer, 18, FALSE, FALSE, nullptr);
    // IoAllocateMdl only records the address and length; this call fills in the pages. Without it
    // the MDL would describe no usable memory.
    MmBuildMdlForNonPagedPool(mdl);
    Block block(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    // The buffer pointer is null, so the bus can find the memory through the MDL only.
    UsbBuildGetDescriptorRequest(block.Urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 nullptr, mdl, 18, nullptr);
    EXPECT_EQ(SendSync(pdo, block.Urb()), STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(device->Descriptors().device.begin(), device->Descriptors().device.end(), buffer));

    // An MDL shorter than the block's length is refused before the device sees anything.
    block.Urb()->UrbControlDescriptorRequest.TransferBufferLength = 64;
    // The successful request above left its setup packet in the log; without clearing it the check
    // for an empty log would fail.
    device->ClearSetupLog();
    EXPECT_EQ(SendSync(pdo, block.Urb()), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(device->SetupLog().empty());
    // Claiming 64 bytes over an 18-byte MDL is recorded as a violation by the driver, on top of
    // the failed status.
    EXPECT_EQ(Bus().TakeViolations().size(), 1u);
    // The MDL goes first because it describes the pool buffer released after it.
    IoFreeMdl(mdl);
    ExFreePool(buffer);
}

// ---- Selection ---------------------------------------------------------------------------

TEST_F(ControlTest, SelectConfigurationFillsEveryRecordAsTheDeviceReportsIt)
{
    // This model has a render interface with data and feedback endpoints and a capture interface.
    // Their pipes exist only at alternate 1, so the test configures first and then selects both.
    Plug(models::DefaultUac20Duplex());
    Configure();
    EXPECT_NE(configuration, nullptr);
    EXPECT_EQ(device->CurrentConfiguration(), 1);
    // Every interface at alternate 0: the streaming ones have no pipes yet.
    EXPECT_TRUE(pipes.empty());

    ASSERT_EQ(SelectAlternate(models::kRenderInterface, 1), STATUS_SUCCESS);
    ASSERT_EQ(SelectAlternate(models::kCaptureInterface, 1), STATUS_SUCCESS);
    EXPECT_EQ(device->CurrentAlternate(models::kRenderInterface), 1);
    for (UCHAR number : {models::kRenderInterface, models::kCaptureInterface})
    {
        // The device's own description of alternate 1 is the reference; the records filled by the
        // bus must match it pipe by pipe.
        std::optional<InterfaceInfo> info = device->Interface(number, 1);
        ASSERT_TRUE(info.has_value());
        for (const PipeInfo& expected : info->pipes)
        {
            // Checked before the lookup below, since indexing the map with a missing address would
            // quietly insert an empty record.
            ASSERT_TRUE(pipes.contains(expected.endpointAddress));
            const USBD_PIPE_INFORMATION& pipe = pipes[expected.endpointAddress];
            EXPECT_EQ(pipe.MaximumPacketSize, expected.maximumPacketSize);
            EXPECT_EQ(pipe.Interval, expected.interval);
            EXPECT_EQ(pipe.PipeType, UsbdPipeTypeIsochronous);
            EXPECT_NE(pipe.PipeHandle, nullptr);
        }
    }
    // Both endpoints belong to the render interface, yet each needs a handle of its own, or a
    // request on one could reach the other.
    EXPECT_NE(pipes[models::kRenderEndpoint].PipeHandle, pipes[models::kFeedbackEndpoint].PipeHandle);
    EXPECT_TRUE(Bus().Violations().empty());
}

// At high speed the pipe's size counts all transactions of a microframe, 3 x 1024 = 3072. The same
// alternate on a full-speed device reports a single packet, 1024.
TEST_F(ControlTest, HighBandwidthPipesReportEveryTransaction)
{
    for (Speed speed : {Speed::High, Speed::Full})
    {
        Plug(MakeTestDevice(speed));
        Configure();
        ASSERT_EQ(SelectAlternate(0, 3), STATUS_SUCCESS);
        EXPECT_EQ(pipes[kIn].MaximumPacketSize, speed == Speed::High ? 3072 : 1024);
        // Dropped so the second pass cannot read the record left by the high-speed device.
        pipes.clear();
    }
}

// Tries selections that fail at once and one that the device stalls later, then proves with a real
// transfer that the first pipe still works under its old handle.
TEST_F(ControlTest, ARefusedSelectionLeavesThePipesAsTheyWere)
{
    Plug(MakeTestDevice(Speed::High));
    Configure();
    ASSERT_EQ(SelectAlternate(0, 1), STATUS_SUCCESS);
    USBD_PIPE_HANDLE handle = Pipe(kIn);

    struct Case
    {
        const char* name;
        // Changes one field of an otherwise valid block, so the row fails for that reason alone.
        std::function<void(PURB)> spoil;
        // Number of pipe records the block has space for. Alternate 2 needs two, so 1 is the
        // smallest shortage.
        size_t pipesRoom;
        NTSTATUS status;
        USBD_STATUS usbd;
    };
    // A missing interface or alternate is an unsuccessful request, a wrong configuration handle an
    // invalid parameter, and missing room a buffer that is too small. The driver can tell the
    // three apart by the status.
    const Case cases[] = {
        {"no such alternate", [](PURB urb) { urb->UrbSelectInterface.Interface.AlternateSetting = 9; }, 2,
         STATUS_UNSUCCESSFUL, USBD_STATUS_INTERFACE_NOT_FOUND},
        {"no such interface", [](PURB urb) { urb->UrbSelectInterface.Interface.InterfaceNumber = 4; }, 2,
         STATUS_UNSUCCESSFUL, USBD_STATUS_INTERFACE_NOT_FOUND},
        {"another configuration handle", [](PURB urb) { urb->UrbSelectInterface.ConfigurationHandle = urb; }, 2,
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"room for one pipe of two", [](PURB) {}, 1, STATUS_BUFFER_TOO_SMALL, USBD_STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases)
    {
        // The size macro turns the room for pipes into the block length, and that length is how
        // the bus learns how many records it may fill.
        size_t bytes = GET_SELECT_INTERFACE_REQUEST_SIZE(c.pipesRoom);
        Block block(URB_FUNCTION_SELECT_INTERFACE, bytes);
        UsbBuildSelectInterfaceRequest(block.Urb(), bytes, configuration, 0, 2);
        // Runs after the builder, which writes the configuration handle, interface number and
        // alternate itself and would undo the change.
        c.spoil(block.Urb());
        device->ClearSetupLog();
        Sent& request = NewSent(block.Urb());
        // Send returns the final status, not STATUS_PENDING, and the completion has run inside the
        // call. The device must not see a SET_INTERFACE for any of these rows.
        EXPECT_EQ(request.Send(), c.status) << c.name;
        EXPECT_TRUE(request.insideCall) << c.name;
        EXPECT_EQ(request.usbdStatus, c.usbd) << c.name;
        EXPECT_TRUE(device->SetupLog().empty()) << c.name;
    }

    // The device stalls SET_INTERFACE: the request was accepted and fails later.
    device->Script(SetupMatch::Standard(0x01, standard_request::kSetInterface), ScriptedAnswer::Stall());
    EXPECT_EQ(SelectAlternate(0, 2), STATUS_UNSUCCESSFUL);

    // Through all of it the old pipe stays usable.
    Sent& transfer = SubmitIso(NewIso(kIn, 8, 8 * kInPacket, kInPacket, USBD_START_ISO_TRANSFER_ASAP));
    ASSERT_TRUE(RunUntil([&] { return transfer.Done(); }));
    EXPECT_EQ(transfer.status, STATUS_SUCCESS);
    EXPECT_EQ(Pipe(kIn), handle);
    // A refused selection is an ordinary failure; unlike a stale handle it is not recorded as a
    // violation.
    EXPECT_TRUE(Bus().Violations().empty());
}

// Handles are tied to one selection, not to an endpoint: selecting the alternate already in use
// still yields a new handle, and the old one is refused from then on.
TEST_F(ControlTest, ReselectionMakesTheOldHandlesStale)
{
    Plug(MakeTestDevice(Speed::High));
    Configure();
    ASSERT_EQ(SelectAlternate(0, 1), STATUS_SUCCESS);
    USBD_PIPE_HANDLE old = Pipe(kIn);
    // Reselecting the same alternate opens the pipes anew, too.
    ASSERT_EQ(SelectAlternate(0, 1), STATUS_SUCCESS);
    EXPECT_NE(Pipe(kIn), old);

    // Built directly on the saved handle, because NewIso takes an endpoint address and would not
    // use the old handle.
    IsoBlock block(old, 8, 8 * kInPacket, kInPacket, USBD_START_ISO_TRANSFER_ASAP);
    Sent& request = NewSent(block.Urb());
    EXPECT_EQ(request.Send(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(request.usbdStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
    // Taking the list also empties it, so the count after the abort below starts from zero.
    std::vector<std::string> violations = Bus().TakeViolations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("stale pipe handle"), std::string::npos) << violations[0];

    // A new configuration closes every pipe.
    Configure();
    // Handle checks are not limited to transfers: an abort on a closed pipe is refused and
    // recorded as well.
    Block abort(URB_FUNCTION_ABORT_PIPE, sizeof(_URB_PIPE_REQUEST));
    abort.Urb()->UrbPipeRequest.PipeHandle = pipes[kIn].PipeHandle;
    EXPECT_EQ(SendSync(pdo, abort.Urb()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Bus().TakeViolations().size(), 1u);
}

// Selecting alternate 0 removes the pipe under a transfer. The selection itself succeeds, the
// transfer ends as cancelled, and the bus records a violation because the driver left it pending.
TEST_F(ControlTest, ATransferPendingOnAPipeThatASelectionClosesIsCancelled)
{
    Plug(MakeTestDevice(Speed::High));
    Configure();
    ASSERT_EQ(SelectAlternate(0, 1), STATUS_SUCCESS);
    // Sixteen packets span two frames, so the transfer is still unfinished when the selection
    // closes its pipe.
    Sent& transfer = SubmitIso(NewIso(kIn, 16, 16 * kInPacket, kInPacket, USBD_START_ISO_TRANSFER_ASAP));
    ASSERT_EQ(SelectAlternate(0, 0), STATUS_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return transfer.Done(); }));
    EXPECT_EQ(transfer.status, STATUS_CANCELLED);
    std::vector<std::string> violations = Bus().TakeViolations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("still pending"), std::string::npos) << violations[0];
}

// ---- Requests the bus does not take ----------------------------------------------------

TEST_F(ControlTest, BlocksTheBusCannotTakeFailInsideIoCallDriverAtTheCallersIrql)
{
    Plug(MakeTestDevice(Speed::High));
    Configure();
    ASSERT_EQ(SelectAlternate(0, 1), STATUS_SUCCESS);
    struct Case
    {
        const char* name;
        USHORT function;
        // The length written into the header, which may be less than the memory behind the block.
        size_t bytes;
        NTSTATUS status;
        USBD_STATUS usbd;
    };
    const Case cases[] = {
        {"unknown function", 0x0077, sizeof(_URB_HEADER), STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION},
        {"short header", URB_FUNCTION_ABORT_PIPE, 4, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"short control block", URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_HEADER) + 8, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PARAMETER},
        {"short isochronous block", URB_FUNCTION_ISOCH_TRANSFER, sizeof(_URB_HEADER), STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PARAMETER},
        {"bulk transfer", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
         STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED},
    };
    // Runs the table at both levels, since a completion inside the call must keep the caller's
    // IRQL and not raise it to DISPATCH_LEVEL as a DPC would.
    for (KIRQL level : {KIRQL(PASSIVE_LEVEL), KIRQL(DISPATCH_LEVEL)})
    {
        for (const Case& c : cases)
        {
            // At least a full URB is allocated and only the stated length is made short, so the
            // bus is tested on what the header claims without reading beyond the allocation.
            Block block(c.function, std::max(c.bytes, sizeof(URB)));
            block.Urb()->UrbHeader.Length = static_cast<USHORT>(c.bytes);
            // A valid handle rules out the pipe as the cause, leaving the unsupported function as
            // the reason for the refusal.
            if (c.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
                block.Urb()->UrbBulkOrInterruptTransfer.PipeHandle = Pipe(kIn);
            Sent& request = NewSent(block.Urb());
            KIRQL old;
            KeRaiseIrql(level, &old);
            NTSTATUS status = request.Send();
            // The IRQL is restored before the checks; the completion has already stored what they
            // compare.
            KeLowerIrql(old);
            EXPECT_EQ(status, c.status) << c.name;
            EXPECT_EQ(request.completions.load(), 1) << c.name;
            EXPECT_TRUE(request.insideCall) << c.name;
            EXPECT_EQ(request.irql, level) << c.name;
            EXPECT_EQ(request.usbdStatus, c.usbd) << c.name;
        }
    }
    // A control code the bus does not know carries no URB to write a USBD status into, so the IRP
    // status is the only answer.
    EXPECT_EQ(SendIoctlSync(pdo, CTL_CODE(FILE_DEVICE_USB, 0x99, METHOD_NEITHER, FILE_ANY_ACCESS)),
              STATUS_INVALID_DEVICE_REQUEST);
}

// The bus notes the frame of each cycle request: 3 after three frames, 3 + 2 = 5 after two more. A
// request after the unplug fails and leaves the count at 2.
TEST_F(ControlTest, PortCyclesAreCountedAndFailOnceTheDeviceIsGone)
{
    Plug(MakeTestDevice(Speed::High));
    RunFor(3 * kFrame);
    EXPECT_EQ(SendIoctlSync(pdo, IOCTL_INTERNAL_USB_CYCLE_PORT), STATUS_SUCCESS);
    RunFor(2 * kFrame);
    EXPECT_EQ(SendIoctlSync(pdo, IOCTL_INTERNAL_USB_CYCLE_PORT), STATUS_SUCCESS);
    EXPECT_EQ(Bus().CyclePortCount(pdo), 2u);
    EXPECT_EQ(Bus().CyclePortFrames(pdo), (std::vector<ULONG>{3, 5}));
    Bus().Unplug(pdo);
    EXPECT_EQ(SendIoctlSync(pdo, IOCTL_INTERNAL_USB_CYCLE_PORT), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Bus().CyclePortCount(pdo), 2u);
}

} // namespace
} // namespace bustest
