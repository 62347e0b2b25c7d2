// IOCTL_INTERNAL_USB_SUBMIT_URB: control transfers (descriptors, class and vendor requests),
// configuration and interface selection, pipe abort and reset. A block is checked before
// anything is sent; a request the bus accepts completes on a DPC thread, a stall included.
// The device is called outside the controller's lock, at the caller's IRQL, so its
// handlers may take their time.
#include "platform/km/kernel.h"
#include "platform/km/kthread.h"
#include "sim/usb/bus_objects.h"
#include "sim/usb/host_controller.h"

#include <usb.h>
#include <usbspec.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim::usb
{

using detail::Pipe;
using detail::Port;
using detail::Request;
using devices::SetupPacket;

namespace
{

namespace sr = devices::standard_request;

// FindPipeLocked uses this to name a handle in a violation. The width of %p text depends on the
// runtime, and snprintf cuts at the end of the array instead of running past it.
std::string Hex(const void* pointer)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

// The client's data stage: the MDL's system address when there is an MDL, else the
// buffer. Returns false when an MDL describes fewer bytes than the block says.
bool TransferAddress(PVOID buffer, PMDL mdl, ULONG length, UCHAR*& address)
{
    // When a block carries both an MDL and a buffer, the MDL wins and the buffer is not looked at.
    // Mapping can fail and give a null address while the length still matches, so a true result
    // does not promise an address: ControlTransfer tests for null separately.
    if (mdl != nullptr)
    {
        address = static_cast<UCHAR*>(
            MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority));
        // A longer MDL is accepted. For a length of 18, an MDL of 64 bytes passes and one of 8
        // bytes does not.
        return MmGetMdlByteCount(mdl) >= length;
    }
    address = static_cast<UCHAR*>(buffer);
    return true;
}

// One row of the table that turns a URB function into the type and recipient parts of
// bmRequestType. The direction bit is not here, because it comes from the transfer flags of the
// single request.
struct ControlKind
{
    USHORT function;
    UCHAR type; // bmRequestType bits 6-5
    UCHAR recipient;
};

// Being listed here also makes a function a control transfer: SubmitUrb sends whatever it finds in
// this table to ControlTransfer and refuses other functions it has no case for. A new row
// therefore both admits the function and defines its encoding.
constexpr ControlKind kControlKinds[] = {
    {URB_FUNCTION_CLASS_DEVICE, BMREQUEST_CLASS, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_CLASS_INTERFACE, BMREQUEST_CLASS, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_CLASS_ENDPOINT, BMREQUEST_CLASS, BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_CLASS_OTHER, BMREQUEST_CLASS, BMREQUEST_TO_OTHER},
    {URB_FUNCTION_VENDOR_DEVICE, BMREQUEST_VENDOR, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_VENDOR_INTERFACE, BMREQUEST_VENDOR, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_VENDOR_ENDPOINT, BMREQUEST_VENDOR, BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_VENDOR_OTHER, BMREQUEST_VENDOR, BMREQUEST_TO_OTHER},
};

// Returns null for a function outside the table. SubmitUrb tests for that before it calls
// ControlTransfer, which then uses the row without a second test.
const ControlKind* FindControlKind(USHORT function)
{
    for (const ControlKind& kind : kControlKinds)
    {
        if (kind.function == function)
            return &kind;
    }
    return nullptr;
}

// Holds a spin lock for one scope and gives back the IRQL found on entry. The lock is not
// recursive and raises to DISPATCH_LEVEL, so the methods below close the scope before they call
// Refuse or the device.
class SpinLockGuard
{
public:
    // m_irql is filled by the acquire and must stay with this guard until the release, which
    // returns the processor to that level.
    explicit SpinLockGuard(KSPIN_LOCK& lock) : m_lock(lock) { KeAcquireSpinLock(&m_lock, &m_irql); }
    ~SpinLockGuard() { KeReleaseSpinLock(&m_lock, m_irql); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    KSPIN_LOCK& m_lock;
    KIRQL m_irql;
};

// Size of an interface record without pipes. The structure declares one pipe entry in its array,
// so sizeof would demand room for a pipe even from an alternate setting that has none.
constexpr SIZE_T kInterfaceHead = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

// Writes what the bus reports of a selected interface into the client's record.
void FillInterfaceRecord(PUSBD_INTERFACE_INFORMATION record, const devices::InterfaceInfo& info, PVOID handle,
                         const std::vector<Pipe*>& pipes)
{
    // Nothing is checked against the record's Length here. Both callers first put the record
    // through RecordHoldsPipes with the pipe count of the same interface, otherwise the loop below
    // could write past the block.
    record->Class = info.interfaceClass;
    record->SubClass = info.interfaceSubClass;
    record->Protocol = info.interfaceProtocol;
    record->InterfaceHandle = handle;
    record->NumberOfPipes = static_cast<ULONG>(pipes.size());
    for (size_t i = 0; i < pipes.size(); ++i)
    {
        const devices::PipeInfo& pipe = pipes[i]->info;
        PUSBD_PIPE_INFORMATION out = &record->Pipes[i];
        out->MaximumPacketSize = static_cast<USHORT>(pipe.maximumPacketSize);
        out->EndpointAddress = pipe.endpointAddress;
        out->Interval = pipe.interval;
        out->PipeType = static_cast<USBD_PIPE_TYPE>(pipe.type);
        // The handle is the address of the Pipe object, the same value that OpenPipeLocked uses as
        // its key in m_pipeHandles. That is how FindPipeLocked recognises it when the client sends
        // it back.
        out->PipeHandle = pipes[i];
    }
}

// With 64-bit pointers the head and a pipe entry take 24 bytes each, so an alternate with two
// pipes needs a Length of at least 72. A larger Length is fine.
bool RecordHoldsPipes(PUSBD_INTERFACE_INFORMATION record, size_t pipes)
{
    return record->Length >= kInterfaceHead + pipes * sizeof(USBD_PIPE_INFORMATION);
}

} // namespace

// Sorts a block by its function. The handlers in this source either refuse at once through Refuse
// or create a Request, queue its completion and return STATUS_PENDING. Once a Request exists, the
// outcome travels in its status and Refuse is no longer used.
NTSTATUS HostController::SubmitUrb(Port& port, PIRP irp, PURB urb)
{
    // Function may be read only after the header is known to fit. This proves nothing about the
    // rest of the block, so the handlers compare Length with their own structure before reading
    // further.
    if (urb == nullptr || urb->UrbHeader.Length < sizeof(struct _URB_HEADER))
        return Refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    USHORT function = urb->UrbHeader.Function;
    switch (function)
    {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return SelectConfiguration(port, irp, urb);
    case URB_FUNCTION_SELECT_INTERFACE:
        return SelectInterface(port, irp, urb);
    // These three share a handler because each names its target by pipe handle, which has to be
    // looked up under the lock.
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return PipeRequest(port, irp, urb);
    case URB_FUNCTION_ISOCH_TRANSFER:
        return IsochTransfer(port, irp, urb);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return ControlTransfer(port, irp, urb);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        if (urb->UrbHeader.Length < sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER))
            return Refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        // The frame number query alone leaves the switch this way; the other cases return from
        // inside it.
        break;
    default:
        if (FindControlKind(function) != nullptr)
            return ControlTransfer(port, irp, urb);
        return Refuse(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }

    // URB_FUNCTION_GET_CURRENT_FRAME_NUMBER
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    // Tested under the same lock hold that creates the request, so the port cannot go away between
    // the test and the creation. The lock is released before Refuse runs.
    if (port.gone || m_tornDown)
    {
        KeReleaseSpinLock(&m_lock, irql);
        return Refuse(irp, urb, USBD_STATUS_DEVICE_GONE);
    }
    // The answer goes into the block before the completion is queued, because a completed URB
    // belongs to the client again and may no longer exist.
    urb->UrbGetCurrentFrameNumber.FrameNumber = BusFrame(AbsoluteFrame(platform::Clock::Get().Now()));
    QueueCompletionLocked(NewRequestLocked(port, port.defaultPipe, irp, urb));
    KeReleaseSpinLock(&m_lock, irql);
    return STATUS_PENDING;
}

// ---- Control transfers on the default pipe -------------------------------------------

NTSTATUS HostController::ControlTransfer(Port& port, PIRP irp, PURB urb)
{
    // Both block layouts are reduced to one setup packet, a data address and a pointer to the
    // length field. After that the request is registered under the lock, the device is called
    // without it, and the lock is taken again to queue the completion.
    SetupPacket setup;
    ULONG* lengthField = nullptr;
    PVOID buffer = nullptr;
    PMDL mdl = nullptr;
    if (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)
    {
        if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST))
            return Refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        auto& request = urb->UrbControlDescriptorRequest;
        // Device to host, standard type, device as recipient.
        setup.bmRequestType = 0x80;
        setup.bRequest = sr::kGetDescriptor;
        // The descriptor type goes into the high byte and the index into the low one: type 3 with
        // index 2 becomes 0x0302.
        setup.wValue = USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(request.DescriptorType, request.Index);
        setup.wIndex = request.LanguageId;
        lengthField = &request.TransferBufferLength;
        buffer = request.TransferBuffer;
        mdl = request.TransferBufferMDL;
    }
    else
    {
        if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST))
            return Refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        // Not null here, since SubmitUrb sends this branch only functions it found in the table.
        const ControlKind* kind = FindControlKind(urb->UrbHeader.Function);
        auto& request = urb->UrbControlVendorClassRequest;
        // A vendor request to an interface becomes 0x80 | 2 << 5 | 1 = 0xC1 when it reads and 0x41
        // when it writes, before the reserved bits are added.
        bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        // The reserved bits go into bmRequestType as the client set them.
        setup.bmRequestType = static_cast<uint8_t>((in ? 0x80 : 0x00) | kind->type << 5 | kind->recipient |
                                                   request.RequestTypeReservedBits);
        setup.bRequest = request.Request;
        setup.wValue = request.Value;
        setup.wIndex = request.Index;
        lengthField = &request.TransferBufferLength;
        buffer = request.TransferBuffer;
        mdl = request.TransferBufferMDL;
    }
    ULONG length = *lengthField;
    // wLength has 16 bits. Without this test a length of 0x10000 would be cut to 0 and the device
    // would see a request without a data stage.
    if (length > 0xFFFF)
        return Refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    setup.wLength = static_cast<uint16_t>(length);
    UCHAR* data = nullptr;
    // A request without data needs no buffer, so a null one is refused only when the length is
    // above zero.
    if (length > 0)
    {
        if (!TransferAddress(buffer, mdl, length, data))
        {
            // TransferAddress fails only for a short MDL, so mdl is not null when its byte count
            // is read here.
            RecordViolation("control request with an MDL of " + std::to_string(MmGetMdlByteCount(mdl)) +
                            " bytes for a TransferBufferLength of " + std::to_string(length));
            return Refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        // Catches a block with neither buffer nor MDL as well as an MDL that could not be mapped.
        if (data == nullptr)
            return Refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }

    // The last point at which the request can be refused. From NewRequestLocked on, the IRP is
    // answered through the Request, even when the device stalls.
    Request* request = nullptr;
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        if (port.gone || m_tornDown)
        {
            KeReleaseSpinLock(&m_lock, irql);
            return Refuse(irp, urb, USBD_STATUS_DEVICE_GONE);
        }
        request = NewRequestLocked(port, port.defaultPipe, irp, urb);
        KeReleaseSpinLock(&m_lock, irql);
    }

    std::span<const uint8_t> hostData;
    // The device gets host data only for a write with a length; for a read it sees an empty span.
    if (!setup.DeviceToHost() && length > 0)
        hostData = std::span<const uint8_t>(data, length);
    devices::ControlReply reply = port.device->Control(setup, hostData);
    ULONG transferred = 0;
    // On a stall the transferred count stays 0 and the client's buffer is left alone.
    if (reply.stall)
    {
        request->status = USBD_STATUS_STALL_PID;
    }
    else if (setup.DeviceToHost())
    {
        // The device may offer more or less than was asked for. An 18-byte descriptor read with a
        // length of 9 moves 9 bytes, and with a length of 64 it moves 18.
        transferred = static_cast<ULONG>(std::min<size_t>(reply.data.size(), length));
        if (transferred > 0)
            std::memcpy(data, reply.data.data(), transferred);
    }
    else
    {
        transferred = length;
    }
    // The count is not written into the block here. The Request carries both the field's address
    // and the value until it completes.
    request->lengthField = lengthField;
    request->length = transferred;

    // Status and lengths are set before the request is queued, since the completion may run on
    // another thread once the lock is dropped.
    SpinLockGuard guard(m_lock);
    QueueCompletionLocked(request);
    return STATUS_PENDING;
}

// ---- Configuration and interfaces ----------------------------------------------------

Pipe* HostController::OpenPipeLocked(Port& port, UCHAR interfaceNumber, const devices::PipeInfo& info)
{
    // Call with m_lock held. The caller gets a plain pointer to keep in its interface's list,
    // while m_pipes owns the object.
    auto pipe = std::make_unique<Pipe>();
    pipe->port = &port;
    pipe->info = info;
    pipe->interfaceNumber = interfaceNumber;
    // The thread is chosen by the pipe's address and stored, so the pipe keeps the same one from
    // its opening on.
    pipe->dpcThread = platform::km::Kernel::Get().Dpcs().ThreadForKey(reinterpret_cast<ULONG_PTR>(pipe.get()));
    Pipe* raw = pipe.get();
    // Closing a pipe removes neither this entry nor the object. That keeps an old handle
    // recognisable as stale and the pointers in the map valid.
    m_pipeHandles[raw] = raw;
    m_pipes.push_back(std::move(pipe));
    return raw;
}

// Call with m_lock held. Pending transfers are reported as violations and completed as cancelled,
// the pipes are marked dead, and the list is left empty so that the caller can fill it with new
// pipes.
void HostController::ClosePipesLocked(Port& port, std::vector<Pipe*>& pipes, const char* why)
{
    bool busy = false;
    for (Pipe* pipe : pipes)
        busy = busy || !pipe->pending.empty();
    // Transfers whose frames have already passed must be finished first, or the loop below would
    // report them as still pending. Idle pipes do not need this step.
    if (busy)
        AdvanceLocked(platform::Clock::Get().Now());
    for (Pipe* pipe : pipes)
    {
        for (Request* request : pipe->pending)
            RecordViolation("transfer still pending when " + std::string(why) +
                            " closed its pipe: " + request->Describe() + " of " + port.Name());
        FinishPendingLocked(*pipe, USBD_STATUS_CANCELED);
        // The flag is all that tells a closed pipe from an open one, and FindPipeLocked relies on
        // it.
        pipe->live = false;
    }
    pipes.clear();
}

// Call with m_lock held. A handle is rejected for one of three reasons, each with its own
// violation text: unknown to the bus, belonging to another port, or closed by a later selection.
// The handle is not dereferenced; it serves as a lookup key, so garbage from the client does no
// harm here.
Pipe* HostController::FindPipeLocked(Port& port, PVOID handle, const char* function)
{
    auto it = m_pipeHandles.find(handle);
    if (it == m_pipeHandles.end())
    {
        RecordViolation(std::string(function) + " with pipe handle " + Hex(handle) +
                        ", which the bus never handed out (" + port.Name() + ")");
        return nullptr;
    }
    Pipe* pipe = it->second;
    if (pipe->port != &port)
    {
        RecordViolation(std::string(function) + " sent to " + port.Name() + " with pipe handle " + Hex(handle) +
                        " of " + pipe->port->Name());
        return nullptr;
    }
    // Reachable because closed pipes stay in the map with live set to false.
    if (!pipe->live)
    {
        RecordViolation(std::string(function) + " with the stale pipe handle " + Hex(handle) + " of " +
                        pipe->Describe() + " (" + port.Name() + "): a later selection closed that pipe");
        return nullptr;
    }
    return pipe;
}

// Works in three stages: check the block and collect its records, close the old configuration
// under the lock, then talk to the device without the lock and publish the new pipes under it. A
// failure in the last stage leaves the port unconfigured, because the old pipes are already gone.
NTSTATUS HostController::SelectConfiguration(Port& port, PIRP irp, PURB urb)
{
    constexpr SIZE_T head = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    const SIZE_T total = urb->UrbHeader.Length;
    if (total < head)
        return Refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    auto& select = urb->UrbSelectConfiguration;
    // The interface records follow one another, each Length bytes, filling the block.
    std::vector<PUSBD_INTERFACE_INFORMATION> records;
    // A null descriptor asks for the unconfigured state. No records are read and the configuration
    // value becomes 0.
    if (select.ConfigurationDescriptor != nullptr)
    {
        for (SIZE_T offset = head; offset < total;)
        {
            auto* record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(urb) + offset);
            // The order of the tests matters: the first one makes sure that Length itself lies
            // inside the block. The minimum Length also makes the walk move forward, and since no
            // record may pass the end, the loop stops exactly at total.
            if (total - offset < kInterfaceHead || record->Length < kInterfaceHead || record->Length > total - offset)
                return Refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
            records.push_back(record);
            offset += record->Length;
        }
    }

    Request* request = nullptr;
    {
        SpinLockGuard guard(m_lock);
        if (!(port.gone || m_tornDown))
        {
            // Registered before the pipes are closed, so a port that is gone is refused with its
            // state untouched.
            request = NewRequestLocked(port, port.defaultPipe, irp, urb);
            // Whatever the outcome, the pipes of the old configuration are closed.
            for (auto& [number, selected] : port.interfaces)
                ClosePipesLocked(port, selected.pipes, "a new configuration");
            port.interfaces.clear();
            port.configurationHandle = nullptr;
        }
    }
    // Refuse is called here and not in the block above, where the lock would still be held.
    if (request == nullptr)
        return Refuse(irp, urb, USBD_STATUS_DEVICE_GONE);

    devices::UsbDevice& device = *port.device;
    UCHAR value = select.ConfigurationDescriptor != nullptr ? select.ConfigurationDescriptor->bConfigurationValue : 0;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    if (device.Control({0x00, sr::kSetConfiguration, value, 0, 0}).stall)
        status = USBD_STATUS_SET_CONFIG_FAILED;
    std::vector<devices::InterfaceInfo> infos;
    // Stops at the first failure. While the status is good, infos holds one entry per record in
    // the same order, and the loop that fills the records indexes both lists together on that
    // ground.
    for (size_t i = 0; i < records.size() && USBD_SUCCESS(status); ++i)
    {
        PUSBD_INTERFACE_INFORMATION record = records[i];
        std::optional<devices::InterfaceInfo> info =
            device.Interface(record->InterfaceNumber, record->AlternateSetting);
        // The size of the record is tested before SET_INTERFACE, so the device is not switched to
        // an alternate whose pipes could not be reported. The request is sent only when the
        // device's current alternate differs from the wanted one.
        if (!info)
            status = USBD_STATUS_INTERFACE_NOT_FOUND;
        else if (!RecordHoldsPipes(record, info->pipes.size()))
            status = USBD_STATUS_BUFFER_TOO_SMALL;
        else if (device.CurrentAlternate(record->InterfaceNumber) != record->AlternateSetting &&
                 device.Control({0x01, sr::kSetInterface, record->AlternateSetting, record->InterfaceNumber, 0}).stall)
            status = USBD_STATUS_STALL_PID;
        else
            infos.push_back(*info);
    }

    SpinLockGuard guard(m_lock);
    // A value of 0 can succeed too, but it produces no handles: the port stays without a
    // configuration and SelectInterface will refuse it.
    if (USBD_SUCCESS(status) && value != 0)
    {
        port.configurationHandle = NewHandleLocked();
        select.ConfigurationHandle = port.configurationHandle;
        for (size_t i = 0; i < records.size(); ++i)
        {
            // The lookup creates the entry on first use, and closing its empty list does nothing.
            // If two records name the same interface, the second closes the pipes that the first
            // one opened.
            detail::SelectedInterface& selected = port.interfaces[records[i]->InterfaceNumber];
            ClosePipesLocked(port, selected.pipes, "a new configuration");
            selected.alternate = records[i]->AlternateSetting;
            selected.handle = NewHandleLocked();
            for (const devices::PipeInfo& info : infos[i].pipes)
                selected.pipes.push_back(OpenPipeLocked(port, records[i]->InterfaceNumber, info));
            FillInterfaceRecord(records[i], infos[i], selected.handle, selected.pipes);
        }
    }
    request->status = status;
    QueueCompletionLocked(request);
    return STATUS_PENDING;
}

// Validates against the port under the lock, asks the device about the alternate without it, then
// registers the request under it again. The old pipes are closed only after the device has
// accepted the new alternate.
NTSTATUS HostController::SelectInterface(Port& port, PIRP irp, PURB urb)
{
    constexpr SIZE_T head = offsetof(struct _URB_SELECT_INTERFACE, Interface);
    const SIZE_T total = urb->UrbHeader.Length;
    if (total < head + kInterfaceHead)
        return Refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    auto& select = urb->UrbSelectInterface;
    PUSBD_INTERFACE_INFORMATION record = &select.Interface;
    // The subtraction cannot wrap, because total was just found to be at least head plus a record
    // without pipes.
    if (record->Length < kInterfaceHead || record->Length > total - head)
        return Refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    const UCHAR number = record->InterfaceNumber;
    const UCHAR alternate = record->AlternateSetting;

    USBD_STATUS refusal = USBD_STATUS_SUCCESS;
    {
        SpinLockGuard guard(m_lock);
        if (port.gone || m_tornDown)
            refusal = USBD_STATUS_DEVICE_GONE;
        else if (select.ConfigurationHandle == nullptr || select.ConfigurationHandle != port.configurationHandle)
            refusal = USBD_STATUS_INVALID_PARAMETER;
        else if (!port.interfaces.contains(number))
            refusal = USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    if (refusal != USBD_STATUS_SUCCESS)
        return Refuse(irp, urb, refusal);
    std::optional<devices::InterfaceInfo> info = port.device->Interface(number, alternate);
    if (!info)
        return Refuse(irp, urb, USBD_STATUS_INTERFACE_NOT_FOUND);
    // Refused before the device hears of the change, so its alternate and the open pipes stay as
    // they were.
    if (!RecordHoldsPipes(record, info->pipes.size()))
        return Refuse(irp, urb, USBD_STATUS_BUFFER_TOO_SMALL);

    Request* request = nullptr;
    {
        SpinLockGuard guard(m_lock);
        // Tested a second time because the lock was free while the device was asked, and the port
        // may have gone meanwhile.
        if (!(port.gone || m_tornDown))
            request = NewRequestLocked(port, port.defaultPipe, irp, urb);
    }
    if (request == nullptr)
        return Refuse(irp, urb, USBD_STATUS_DEVICE_GONE);

    bool stalled = port.device->Control({0x01, sr::kSetInterface, alternate, number, 0}).stall;

    SpinLockGuard guard(m_lock);
    if (stalled)
    {
        // The device kept its alternate, and the old pipes stay open.
        request->status = USBD_STATUS_STALL_PID;
    }
    else
    {
        detail::SelectedInterface& selected = port.interfaces[number];
        ClosePipesLocked(port, selected.pipes, "a new interface selection");
        // The new handle and pipes replace the old ones within one hold of the lock, so another
        // request sees either the old set or the new one.
        selected.alternate = alternate;
        selected.handle = NewHandleLocked();
        for (const devices::PipeInfo& pipe : info->pipes)
            selected.pipes.push_back(OpenPipeLocked(port, number, pipe));
        FillInterfaceRecord(record, *info, selected.handle, selected.pipes);
    }
    QueueCompletionLocked(request);
    return STATUS_PENDING;
}

// ---- Pipe requests -------------------------------------------------------------------

NTSTATUS HostController::PipeRequest(Port& port, PIRP irp, PURB urb)
{
    // Picks the handle out of whichever layout the function uses, validates it, cancels what is
    // pending on the pipe, and for a reset also clears the halt in the device.
    const USHORT function = urb->UrbHeader.Function;
    PVOID handle = nullptr;
    if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
    {
        if (urb->UrbHeader.Length < sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER))
            return Refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        handle = urb->UrbBulkOrInterruptTransfer.PipeHandle;
    }
    else
    {
        if (urb->UrbHeader.Length < sizeof(struct _URB_PIPE_REQUEST))
            return Refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        handle = urb->UrbPipeRequest.PipeHandle;
    }
    // Used only in the text of a violation.
    const char* name = function == URB_FUNCTION_ABORT_PIPE                        ? "abort pipe"
                       : function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL ? "reset pipe"
                                                                                  : "bulk or interrupt transfer";

    Request* request = nullptr;
    Pipe* pipe = nullptr;
    USBD_STATUS refusal = USBD_STATUS_SUCCESS;
    {
        SpinLockGuard guard(m_lock);
        // The refusal is noted and acted on after the scope ends. The pipe lookup stands in the
        // middle of the chain, so a bad handle is recorded as a violation even for a bulk or
        // interrupt transfer.
        if (port.gone || m_tornDown)
            refusal = USBD_STATUS_DEVICE_GONE;
        else if ((pipe = FindPipeLocked(port, handle, name)) == nullptr)
            refusal = USBD_STATUS_INVALID_PIPE_HANDLE;
        else if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
            // Only isochronous streaming is modelled; the driver moves nothing else.
            refusal = USBD_STATUS_NOT_SUPPORTED;
        else
        {
            // Data of frames that passed before the request still moved.
            AdvanceLocked(platform::Clock::Get().Now());
            // The request is given the named pipe and not the port's default pipe, which the
            // configuration and control requests use.
            request = NewRequestLocked(port, pipe, irp, urb);
            // The pipe's pending transfers complete cancelled, on the pipe's DPC thread, ahead
            // of this request's own completion.
            FinishPendingLocked(*pipe, USBD_STATUS_CANCELED);
            // An abort ends here without a word to the device. A reset goes on to the request
            // below.
            if (function == URB_FUNCTION_ABORT_PIPE)
            {
                QueueCompletionLocked(request);
                return STATUS_PENDING;
            }
            pipe->scheduled = false;
        }
    }
    if (refusal != USBD_STATUS_SUCCESS)
        return Refuse(irp, urb, refusal);

    // The reset clears the endpoint's halt in the device too.
    SetupPacket clear{0x02, sr::kClearFeature, sr::kFeatureEndpointHalt, pipe->info.endpointAddress, 0};
    // The device is called after the locked scope has closed, and the status is set before the
    // completion is queued. A stall fails the reset, though the pending transfers have been
    // cancelled by then.
    request->status = port.device->Control(clear).stall ? USBD_STATUS_STALL_PID : USBD_STATUS_SUCCESS;
    SpinLockGuard guard(m_lock);
    QueueCompletionLocked(request);
    return STATUS_PENDING;
}

} // namespace sim::usb
