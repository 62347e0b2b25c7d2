/*
 * Stands in for the USB bus driver: it answers the bus interface query and carries out URBs
 * against a simulated device, recording what was submitted. Dispatch sorts the IRPs, SubmitUrb
 * takes a snapshot and picks a handler, and the handler completes the IRP at once or parks it as a
 * Pending entry that a DPC or AbortPipe finishes later. m_stateLock guards the pipe table, the
 * recorded lists and the input source, while the spin lock m_lock guards the pending entries and
 * the isochronous outcome. Isochronous transfers need a configuration or interface selection
 * first, since that is what creates the pipe handles they are checked against.
 */
#include "tests/driver/usb/fake_usb_bus.h"

#include "platform/km/kernel.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace test
{

namespace
{

using sim::devices::SetupPacket;

// The size of a record with no pipes. sizeof would be too large, as the structure already includes
// one element of Pipes.
constexpr SIZE_T kInterfaceHeaderBytes = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

// Returns the caller's own copy of the status, because the IRP may be gone once IoCompleteRequest
// has run.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace

FakeUsbBus::FakeUsbBus(std::unique_ptr<sim::devices::UsbDevice> device) : m_device(std::move(device))
{
    highSpeed = m_device->GetSpeed() == sim::devices::Speed::High;
    // Ready before AddDevice makes the dispatch lambda reachable. The lambda and the pending
    // entries hold this pointer, so the object must stay at one address.
    KeInitializeSpinLock(&m_lock);
    m_pdo = m_driver.AddDevice([this](PDEVICE_OBJECT, PIRP irp) { return Dispatch(irp); });
    // Default input: every packet full, each byte its packet's index.
    m_source = [](ULONG index, PUCHAR packet, ULONG room, USBD_STATUS*) {
        // The index counts packets within one URB and wraps at a byte, so packet 256 is filled
        // with 0 again.
        std::memset(packet, static_cast<int>(index & 0xFF), room);
        return room;
    };
}

FakeUsbBus::~FakeUsbBus()
{
    // Queued completion DPCs point at this object and at entries in m_pending, so they have to run
    // before the members are destroyed. A held transfer has no DPC queued and is not completed by
    // this.
    platform::km::Kernel::Get().Dpcs().Drain();
}

// ---- Test-side controls --------------------------------------------------------------

void FakeUsbBus::SetInputSource(InputSource source)
{
    // CompleteTransfer copies the source under this lock, so a new one applies to transfers that
    // complete later, even those already submitted.
    std::lock_guard guard(m_stateLock);
    m_source = std::move(source);
}

// The outcome is read when a transfer completes, not when it is submitted. Setting it before
// ReleaseHeld therefore changes the result of the held transfers. Cancelled transfers and
// non-isochronous requests do not use it.
void FakeUsbBus::SetIsochOutcome(NTSTATUS status, USBD_STATUS urbStatus)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_outcome = status;
    m_urbOutcome = urbStatus;
    KeReleaseSpinLock(&m_lock, irql);
}

void FakeUsbBus::ReleaseHeld()
{
    // Entries are marked under the lock and their DPCs inserted after it is dropped, as
    // CompleteDpc takes the same lock. The raw pointers stay good while m_pending grows because
    // each entry is its own allocation. Setting queued keeps a second call from inserting the same
    // entry again.
    std::vector<Pending*> release;
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    for (auto& pending : m_pending)
    {
        if (!pending->queued && !pending->claimed)
        {
            pending->queued = true;
            release.push_back(pending.get());
        }
    }
    KeReleaseSpinLock(&m_lock, irql);
    for (Pending* pending : release)
        KeInsertQueueDpc(&pending->dpc, nullptr, nullptr);
}

size_t FakeUsbBus::PendingTransfers()
{
    size_t count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    // Finished entries stay in m_pending and are told apart by claimed alone. An entry leaves the
    // count when it is claimed, which is shortly before its IRP completes. Pended control and bulk
    // requests are counted as well.
    for (auto& pending : m_pending)
        count += pending->claimed ? 0 : 1;
    KeReleaseSpinLock(&m_lock, irql);
    return count;
}

std::vector<FakeUsbBus::Submission> FakeUsbBus::Submissions()
{
    std::lock_guard guard(m_stateLock);
    return m_submissions;
}

FakeUsbBus::Submission FakeUsbBus::LastSubmission()
{
    std::lock_guard guard(m_stateLock);
    return m_submissions.empty() ? Submission{} : m_submissions.back();
}

std::vector<USBD_PIPE_HANDLE> FakeUsbBus::Resets()
{
    std::lock_guard guard(m_stateLock);
    return m_resets;
}

std::vector<USBD_PIPE_HANDLE> FakeUsbBus::Aborts()
{
    std::lock_guard guard(m_stateLock);
    return m_aborts;
}

// Gives the handle from the current selection, since reselecting an interface drops its old
// handles. The result is null when the address is on no selected interface, so ask again after
// each selection.
USBD_PIPE_HANDLE FakeUsbBus::HandleOf(UCHAR address)
{
    std::lock_guard guard(m_stateLock);
    for (const auto& [handle, pipe] : m_pipes)
        if (pipe.info.endpointAddress == address)
            return handle;
    return nullptr;
}

// ---- Dispatch ------------------------------------------------------------------------

NTSTATUS FakeUsbBus::Dispatch(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction)
    {
    case IRP_MJ_PNP:
        return Pnp(irp);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        // Counts rejected control codes and port cycles too, not just URBs.
        ++m_requests;
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_CYCLE_PORT)
        {
            ++m_cyclePorts;
            return CompleteWith(irp, STATUS_SUCCESS);
        }
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB)
            return SubmitUrb(irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    default:
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS FakeUsbBus::Pnp(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Answers the USBDI interface query when the caller's buffer holds at least the V1 record and
    // its version is no lower than 1. A bigger buffer is accepted, but just the V1 part is
    // written, and Size and Version tell the caller so.
    if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE && !refuseBusInterface &&
        *stack->Parameters.QueryInterface.InterfaceType == USB_BUS_INTERFACE_USBDI_GUID &&
        stack->Parameters.QueryInterface.Size >= sizeof(USB_BUS_INTERFACE_USBDI_V1) &&
        stack->Parameters.QueryInterface.Version >= USB_BUSIF_USBDI_VERSION_1)
    {
        auto* record = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(stack->Parameters.QueryInterface.Interface);
        std::memset(record, 0, sizeof(*record));
        record->Size = sizeof(*record);
        record->Version = USB_BUSIF_USBDI_VERSION_1;
        // The reference is taken on the caller's behalf, as a query-interface reply requires, and
        // the caller gives it back through InterfaceDereference. With noBusContext set, the
        // context and both routines stay null from the memset and no reference is counted.
        if (!noBusContext)
        {
            record->BusContext = this;
            record->InterfaceReference = Reference;
            record->InterfaceDereference = Dereference;
            Reference(this);
        }
        record->QueryBusTime = noQueryBusTime ? nullptr : QueryBusTime;
        record->IsDeviceHighSpeed = noIsDeviceHighSpeed ? nullptr : IsDeviceHighSpeed;
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    // Anything else keeps the status it came with.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID FakeUsbBus::Reference(PVOID context)
{
    ++static_cast<FakeUsbBus*>(context)->m_references;
}

VOID FakeUsbBus::Dereference(PVOID context)
{
    --static_cast<FakeUsbBus*>(context)->m_references;
}

NTSTATUS FakeUsbBus::QueryBusTime(PVOID context, PULONG frame)
{
    *frame = static_cast<FakeUsbBus*>(context)->frameNumber.load();
    return STATUS_SUCCESS;
}

BOOLEAN FakeUsbBus::IsDeviceHighSpeed(PVOID context)
{
    // Without a bus context there is no device to ask.
    return context != nullptr && static_cast<FakeUsbBus*>(context)->highSpeed ? TRUE : FALSE;
}

NTSTATUS FakeUsbBus::SubmitUrb(PIRP irp, PURB urb)
{
    // The snapshot is taken before a handler runs because handlers overwrite request fields, such
    // as TransferBufferLength and StartFrame, and may complete the IRP, after which the block can
    // be freed. Rejected URBs are recorded too.
    Submission seen;
    seen.function = urb->UrbHeader.Function;
    seen.blockLength = urb->UrbHeader.Length;
    seen.urb = urb;
    // IoSetCompletionRoutine stores its context in the next lower stack location, which is the
    // current one here, so this is the submitter's completion context.
    seen.completionContext = IoGetCurrentIrpStackLocation(irp)->Context;
    seen.irql = KeGetCurrentIrql();
    if (seen.function == URB_FUNCTION_ISOCH_TRANSFER)
    {
        const auto& isoch = urb->UrbIsochronousTransfer;
        seen.transferFlags = isoch.TransferFlags;
        seen.transferBufferLength = isoch.TransferBufferLength;
        seen.transferBuffer = isoch.TransferBuffer;
        seen.startFrame = isoch.StartFrame;
        seen.numberOfPackets = isoch.NumberOfPackets;
        seen.pipeHandle = isoch.PipeHandle;
        // Descriptors are copied only as far as the block's length reaches. A block sized for 8
        // that claims 16 packets yields 8 here, and Isoch then rejects it.
        ULONG room =
            (isoch.Hdr.Length - offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket)) / sizeof(USBD_ISO_PACKET_DESCRIPTOR);
        seen.packets.assign(isoch.IsoPacket, isoch.IsoPacket + std::min(room, isoch.NumberOfPackets));
    }
    else if (seen.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
    {
        seen.transferFlags = urb->UrbBulkOrInterruptTransfer.TransferFlags;
        seen.transferBufferLength = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        seen.transferBuffer = urb->UrbBulkOrInterruptTransfer.TransferBuffer;
        seen.pipeHandle = urb->UrbBulkOrInterruptTransfer.PipeHandle;
    }
    else if (seen.function == URB_FUNCTION_SELECT_INTERFACE)
    {
        seen.interfaceRecordLength = urb->UrbSelectInterface.Interface.Length;
    }
    else if (seen.function == URB_FUNCTION_ABORT_PIPE || seen.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL)
    {
        seen.pipeHandle = urb->UrbPipeRequest.PipeHandle;
    }
    else if (seen.function != URB_FUNCTION_SELECT_CONFIGURATION && seen.function != URB_FUNCTION_SELECT_INTERFACE)
    {
        // Descriptor requests are read through this view as well; the buffer length and buffer
        // pointer sit at the same place in both structures.
        seen.transferFlags = urb->UrbControlVendorClassRequest.TransferFlags;
        seen.transferBufferLength = urb->UrbControlVendorClassRequest.TransferBufferLength;
        seen.transferBuffer = urb->UrbControlVendorClassRequest.TransferBuffer;
    }
    {
        // The inner scope drops the lock before the switch, since several handlers take
        // m_stateLock themselves.
        std::lock_guard guard(m_stateLock);
        m_submissions.push_back(seen);
    }

    switch (seen.function)
    {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return GetDescriptor(irp, urb);
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return SelectConfiguration(irp, urb);
    case URB_FUNCTION_SELECT_INTERFACE:
        return SelectInterface(irp, urb);
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
        return VendorOrClass(irp, urb);
    case URB_FUNCTION_ISOCH_TRANSFER:
        return Isoch(irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
        return AbortPipe(irp, urb);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: {
        // Released before Finish, which may run answerHook; the hook is then free to call the
        // accessors that take this lock.
        std::lock_guard guard(m_stateLock);
        m_resets.push_back(urb->UrbPipeRequest.PipeHandle);
    }
        return Finish(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return Bulk(irp, urb);
    default:
        return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// Completes at once even when pendControlRequests is set, and does not run answerHook.
NTSTATUS FakeUsbBus::Fail(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS urbStatus)
{
    urb->UrbHeader.Status = urbStatus;
    return CompleteWith(irp, status);
}

// Ends a request that has its answer in the block. The hook runs before completion, so it can
// still alter what the submitter will see.
NTSTATUS FakeUsbBus::Finish(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS urbStatus)
{
    urb->UrbHeader.Status = urbStatus;
    if (NT_SUCCESS(status) && answerHook)
        answerHook(urb);
    if (!pendControlRequests)
        return CompleteWith(irp, status);
    // CompleteTransfer leaves the status of a non-isochronous IRP alone, so it must be stored now.
    // Marking the IRP pending has to come before Queue, because the DPC may complete it before
    // this method returns.
    irp->IoStatus.Status = status;
    IoMarkIrpPending(irp);
    Pending* pending = NewPending(irp, urb, nullptr);
    Queue(pending);
    return STATUS_PENDING;
}

// ---- Control requests ----------------------------------------------------------------

NTSTATUS FakeUsbBus::GetDescriptor(PIRP irp, PURB urb)
{
    auto& request = urb->UrbControlDescriptorRequest;
    SetupPacket setup;
    setup.bmRequestType = 0x80;
    setup.bRequest = sim::devices::standard_request::kGetDescriptor;
    // Type in the high byte, index in the low one: configuration descriptor (type 2), index 0,
    // gives 0x0200.
    setup.wValue = static_cast<uint16_t>(request.DescriptorType << 8 | request.Index);
    setup.wIndex = request.LanguageId;
    setup.wLength = static_cast<uint16_t>(std::min<ULONG>(request.TransferBufferLength, 0xFFFF));
    sim::devices::ControlReply reply = m_device->Control(setup);
    if (reply.stall)
        return Fail(irp, urb, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    // Copies the smaller of the reply and the buffer, then reports that as the length. A 255-byte
    // request answered with 18 bytes comes back with TransferBufferLength 18.
    ULONG bytes = static_cast<ULONG>(std::min<size_t>(reply.data.size(), request.TransferBufferLength));
    std::memcpy(request.TransferBuffer, reply.data.data(), bytes);
    request.TransferBufferLength = bytes;
    return Finish(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

// Writes one interface's answer into the caller's record and registers its pipes. Both the
// record's declared length and the space left in the block must hold the header plus one entry per
// pipe; otherwise it returns false with nothing written. Callers forget the old pipes first, as
// doing it afterwards would erase the new ones.
bool FakeUsbBus::FillRecord(PUSBD_INTERFACE_INFORMATION record, SIZE_T room, const sim::devices::InterfaceInfo& info)
{
    SIZE_T needed = kInterfaceHeaderBytes + info.pipes.size() * sizeof(USBD_PIPE_INFORMATION);
    if (record->Length < needed || room < needed)
        return false;
    record->InterfaceNumber = info.number;
    record->AlternateSetting = info.alternate;
    record->Class = info.interfaceClass;
    record->SubClass = info.interfaceSubClass;
    record->Protocol = info.interfaceProtocol;
    record->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(uintptr_t(0x1000 + info.number));
    record->NumberOfPipes = static_cast<ULONG>(info.pipes.size());
    std::lock_guard guard(m_stateLock);
    // Goes up once per filled record. With generation 5, endpoint 0x81 gets handle 0x581, and the
    // next selection gives the same endpoint 0x681.
    ++m_generation;
    for (size_t i = 0; i < info.pipes.size(); ++i)
    {
        const auto& pipe = info.pipes[i];
        USBD_PIPE_INFORMATION& out = record->Pipes[i];
        out.MaximumPacketSize = static_cast<USHORT>(pipe.maximumPacketSize);
        out.EndpointAddress = pipe.endpointAddress;
        out.Interval = pipe.interval;
        out.PipeType = static_cast<USBD_PIPE_TYPE>(pipe.type);
        // A new handle per selection, so a stale one is told from the current one.
        auto handle = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(m_generation) << 8 | pipe.endpointAddress);
        out.PipeHandle = handle;
        m_pipes[handle] = Pipe{info.number, pipe};
    }
    return true;
}

// A negative number drops the pipes of every interface.
void FakeUsbBus::ForgetPipesOf(int interfaceNumber)
{
    std::lock_guard guard(m_stateLock);
    for (auto it = m_pipes.begin(); it != m_pipes.end();)
    {
        if (interfaceNumber < 0 || it->second.interfaceNumber == interfaceNumber)
            it = m_pipes.erase(it);
        else
            ++it;
    }
}

NTSTATUS FakeUsbBus::SelectConfiguration(PIRP irp, PURB urb)
{
    auto& request = urb->UrbSelectConfiguration;
    SetupPacket setup;
    setup.bRequest = sim::devices::standard_request::kSetConfiguration;
    // A null descriptor selects configuration 0, which unconfigures the device. The request then
    // ends below without interface records to fill.
    setup.wValue =
        request.ConfigurationDescriptor != nullptr ? request.ConfigurationDescriptor->bConfigurationValue : 0;
    if (m_device->Control(setup).stall)
        return Fail(irp, urb, STATUS_UNSUCCESSFUL, USBD_STATUS_SET_CONFIG_FAILED);
    // Done after the device has accepted the request, so a stall leaves the existing handles
    // usable.
    ForgetPipesOf(-1);
    if (request.ConfigurationDescriptor == nullptr)
        return Finish(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);

    auto* block = reinterpret_cast<PUCHAR>(urb);
    SIZE_T end = urb->UrbHeader.Length;
    SIZE_T offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    // The records lie back to back and vary in size with their pipe count, so each one's Length
    // leads to the next. The loop stops when less than a record header is left.
    while (offset + kInterfaceHeaderBytes <= end)
    {
        auto* record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(block + offset);
        // Checked before the record's other fields are used; an accepted record therefore moves
        // offset on by at least a header.
        if (record->Length < kInterfaceHeaderBytes)
            return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        // Setting a configuration puts interfaces at alternate 0, so just the other settings need
        // a request of their own.
        if (record->AlternateSetting != 0)
        {
            SetupPacket select;
            select.bmRequestType = 0x01;
            select.bRequest = sim::devices::standard_request::kSetInterface;
            select.wValue = record->AlternateSetting;
            select.wIndex = record->InterfaceNumber;
            if (m_device->Control(select).stall)
                return Fail(irp, urb, STATUS_UNSUCCESSFUL, USBD_STATUS_INTERFACE_NOT_FOUND);
        }
        auto info = m_device->CurrentInterface(record->InterfaceNumber);
        if (!info)
            return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND);
        if (!FillRecord(record, end - offset, *info))
            return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_BUFFER_TOO_SMALL);
        offset += record->Length;
    }
    request.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(uintptr_t(0xC0F1));
    return Finish(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

NTSTATUS FakeUsbBus::SelectInterface(PIRP irp, PURB urb)
{
    auto& request = urb->UrbSelectInterface;
    SetupPacket setup;
    setup.bmRequestType = 0x01;
    setup.bRequest = sim::devices::standard_request::kSetInterface;
    setup.wValue = request.Interface.AlternateSetting;
    setup.wIndex = request.Interface.InterfaceNumber;
    if (m_device->Control(setup).stall)
        return Fail(irp, urb, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    // Comes after the device's consent and before FillRecord adds the new pipes. From here on an
    // isochronous URB with an old handle fails as an invalid pipe. If the record turns out too
    // small, the interface is left without registered pipes.
    ForgetPipesOf(request.Interface.InterfaceNumber);
    auto info = m_device->CurrentInterface(request.Interface.InterfaceNumber);
    if (!info || !FillRecord(&request.Interface,
                             urb->UrbHeader.Length - offsetof(struct _URB_SELECT_INTERFACE, Interface), *info))
        return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_BUFFER_TOO_SMALL);
    return Finish(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

// Rebuilds the setup packet that the URB function implies. The function code gives type and
// recipient, the transfer flags give the direction. Only the eight class and vendor functions are
// routed here, so the default case is URB_FUNCTION_VENDOR_OTHER.
NTSTATUS FakeUsbBus::VendorOrClass(PIRP irp, PURB urb)
{
    auto& request = urb->UrbControlVendorClassRequest;
    uint8_t type = 0;
    uint8_t recipient = 0;
    switch (request.Hdr.Function)
    {
    case URB_FUNCTION_CLASS_DEVICE:
        type = 1, recipient = 0;
        break;
    case URB_FUNCTION_CLASS_INTERFACE:
        type = 1, recipient = 1;
        break;
    case URB_FUNCTION_CLASS_ENDPOINT:
        type = 1, recipient = 2;
        break;
    case URB_FUNCTION_CLASS_OTHER:
        type = 1, recipient = 3;
        break;
    case URB_FUNCTION_VENDOR_DEVICE:
        type = 2, recipient = 0;
        break;
    case URB_FUNCTION_VENDOR_INTERFACE:
        type = 2, recipient = 1;
        break;
    case URB_FUNCTION_VENDOR_ENDPOINT:
        type = 2, recipient = 2;
        break;
    default:
        type = 2, recipient = 3;
        break;
    }
    bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    SetupPacket setup;
    // Bit 7 is the direction, bits 5 and 6 the type, the low bits the recipient. A class request
    // read from an interface is 0x80 | 0x20 | 1 = 0xA1; a vendor write to the device is 0x40.
    setup.bmRequestType = static_cast<uint8_t>((in ? 0x80 : 0) | type << 5 | recipient);
    setup.bRequest = request.Request;
    setup.wValue = request.Value;
    setup.wIndex = request.Index;
    setup.wLength = static_cast<uint16_t>(std::min<ULONG>(request.TransferBufferLength, 0xFFFF));
    std::span<const uint8_t> hostData;
    if (!in && request.TransferBuffer != nullptr)
        hostData = {static_cast<const uint8_t*>(request.TransferBuffer), setup.wLength};
    sim::devices::ControlReply reply = m_device->Control(setup, hostData);
    if (reply.stall)
        return Fail(irp, urb, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    // Only a read copies data back and corrects the length; a write keeps the length it was sent
    // with.
    if (in)
    {
        ULONG bytes = static_cast<ULONG>(std::min<size_t>(reply.data.size(), request.TransferBufferLength));
        std::memcpy(request.TransferBuffer, reply.data.data(), bytes);
        request.TransferBufferLength = bytes;
    }
    return Finish(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

// ---- Isochronous transfers -----------------------------------------------------------

FakeUsbBus::Pending* FakeUsbBus::NewPending(PIRP irp, PURB urb, USBD_PIPE_HANDLE pipe)
{
    auto pending = std::make_unique<Pending>();
    Pending* raw = pending.get();
    raw->bus = this;
    raw->irp = irp;
    raw->urb = urb;
    raw->pipe = pipe;
    KeInitializeDpc(&raw->dpc, CompleteDpc, raw);
    // The pipe handle is the key that picks the target processor, instead of the submitting thread
    // deciding it. Control requests pass a null pipe and so share one key.
    KeSetTargetProcessorDpc(&raw->dpc,
                            platform::km::Kernel::Get().Dpcs().ThreadForKey(reinterpret_cast<ULONG_PTR>(pipe)));
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_pending.push_back(std::move(pending));
    KeReleaseSpinLock(&m_lock, irql);
    return raw;
}

void FakeUsbBus::Queue(Pending* pending)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    // Set before the insert, so that a ReleaseHeld running afterwards passes this entry over.
    pending->queued = true;
    KeReleaseSpinLock(&m_lock, irql);
    KeInsertQueueDpc(&pending->dpc, nullptr, nullptr);
}

NTSTATUS FakeUsbBus::Isoch(PIRP irp, PURB urb)
{
    auto& isoch = urb->UrbIsochronousTransfer;
    sim::devices::PipeInfo pipe;
    {
        std::lock_guard guard(m_stateLock);
        auto it = m_pipes.find(isoch.PipeHandle);
        if (it == m_pipes.end())
            return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
        pipe = it->second.info;
    }
    ULONG packets = isoch.NumberOfPackets;
    if (packets == 0 || isoch.Hdr.Length < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) +
                                               packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR))
        return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    // Offsets may repeat but not go back, and the last lies inside the buffer. CompleteTransfer
    // relies on this when it subtracts one offset from the next without wrapping below zero.
    for (ULONG i = 0; i < packets; ++i)
    {
        // Every packet must have its place inside the buffer: nothing is written otherwise.
        if (isoch.IsoPacket[i].Offset >= isoch.TransferBufferLength ||
            (i > 0 && isoch.IsoPacket[i].Offset < isoch.IsoPacket[i - 1].Offset))
            return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    // At high speed a URB must fill whole frames of 8 microframes, and a packet is due every
    // 2^(interval-1) microframes. Interval 1 needs a multiple of 8 packets, interval 2 of 4,
    // interval 3 of 2, and interval 4 takes any count. So 12 packets fail at interval 1 but pass
    // at interval 2.
    if (highSpeed && pipe.interval >= 1 && pipe.interval <= 4 && packets % (8u >> (pipe.interval - 1)) != 0)
        return Fail(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);

    IoMarkIrpPending(irp);
    Pending* pending = NewPending(irp, urb, isoch.PipeHandle);
    // A held transfer stays parked until ReleaseHeld or an abort of its pipe.
    if (!holdIsoch)
        Queue(pending);
    return STATUS_PENDING;
}

NTSTATUS FakeUsbBus::AbortPipe(PIRP irp, PURB urb)
{
    USBD_PIPE_HANDLE handle = urb->UrbPipeRequest.PipeHandle;
    {
        std::lock_guard guard(m_stateLock);
        m_aborts.push_back(handle);
    }
    // Every transfer pending on the pipe completes, cancelled, before the abort does.
    std::vector<Pending*> claimed;
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    for (auto& pending : m_pending)
    {
        // Claiming under the lock decides who completes the IRP: a DPC that finds claimed already
        // set backs off. Held transfers are caught as well, while bulk transfers on the same
        // handle are left to their own DPC.
        if (!pending->claimed && pending->pipe == handle &&
            pending->urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER)
        {
            pending->claimed = true;
            claimed.push_back(pending.get());
        }
    }
    KeReleaseSpinLock(&m_lock, irql);
    for (Pending* pending : claimed)
    {
        KeRemoveQueueDpc(&pending->dpc);
        // Completion routines then run at DISPATCH_LEVEL, as they do when the DPC completes the
        // transfer.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        CompleteTransfer(pending, true);
        KeLowerIrql(irql);
    }
    return Finish(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

NTSTATUS FakeUsbBus::Bulk(PIRP irp, PURB urb)
{
    // Accepted as sent (the whole buffer moves), completed later like any transfer.
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    // Both statuses are stored now because CompleteTransfer completes a bulk IRP as it stands.
    // Neither holdIsoch nor the isochronous outcome applies here.
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoMarkIrpPending(irp);
    Queue(NewPending(irp, urb, urb->UrbBulkOrInterruptTransfer.PipeHandle));
    return STATUS_PENDING;
}

VOID FakeUsbBus::CompleteDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* pending = static_cast<Pending*>(context);
    FakeUsbBus* bus = pending->bus;
    KeAcquireSpinLockAtDpcLevel(&bus->m_lock);
    // Test and set under one hold of the lock, so either this DPC or AbortPipe completes the
    // transfer, not both.
    bool mine = !pending->claimed;
    pending->claimed = true;
    KeReleaseSpinLockFromDpcLevel(&bus->m_lock);
    if (mine)
        bus->CompleteTransfer(pending, false);
}

// Expects the entry to be claimed by the caller and the IRQL to be DISPATCH_LEVEL. For an
// isochronous URB it moves the packets, writes the results into the block and completes the IRP.
void FakeUsbBus::CompleteTransfer(Pending* pending, bool cancelled)
{
    PURB urb = pending->urb;
    PIRP irp = pending->irp;
    if (urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER)
    {
        // A pended control or bulk request: its answer is in the block already.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return;
    }

    auto& isoch = urb->UrbIsochronousTransfer;
    NTSTATUS status = STATUS_CANCELLED;
    USBD_STATUS urbStatus = USBD_STATUS_CANCELED;
    if (!cancelled)
    {
        KeAcquireSpinLockAtDpcLevel(&m_lock);
        status = m_outcome;
        urbStatus = m_urbOutcome;
        KeReleaseSpinLockFromDpcLevel(&m_lock);
    }
    InputSource source;
    ULONG maximumPacket = 0;
    {
        std::lock_guard guard(m_stateLock);
        // Copied so that the callback runs without m_stateLock held.
        source = m_source;
        auto it = m_pipes.find(isoch.PipeHandle);
        // If the interface was reselected while the transfer was parked, the handle is gone and
        // the limit becomes 0, so no bytes move.
        maximumPacket = it != m_pipes.end() ? it->second.info.maximumPacketSize : 0;
    }
    bool input = (isoch.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    ULONG total = 0;
    ULONG errors = 0;
    auto* buffer = static_cast<PUCHAR>(isoch.TransferBuffer);
    for (ULONG i = 0; i < isoch.NumberOfPackets; ++i)
    {
        USBD_ISO_PACKET_DESCRIPTOR& packet = isoch.IsoPacket[i];
        ULONG end = i + 1 < isoch.NumberOfPackets ? isoch.IsoPacket[i + 1].Offset : isoch.TransferBufferLength;
        // A packet reaches to the next offset, or to the buffer's end for the last, capped by the
        // pipe's packet size. With offsets 0, 192 and 384 in a 576-byte buffer and a limit of 200,
        // each gets 192; a limit of 100 cuts each to 100.
        ULONG room = std::min(end - packet.Offset, maximumPacket);
        packet.Status = USBD_STATUS_SUCCESS;
        if (!NT_SUCCESS(status))
        {
            // A failed or cancelled transfer fails packet by packet: ErrorCount equals the number
            // of packets and the total stays 0.
            packet.Length = 0;
            packet.Status = urbStatus;
            ++errors;
            continue;
        }
        if (input)
        {
            // The source may set an error for its packet alone; the bytes it wrote still count
            // towards the total. Without a source the packet is empty, and a return value above
            // room is cut to it.
            ULONG written = source ? source(i, buffer + packet.Offset, room, &packet.Status) : 0;
            packet.Length = std::min(written, room);
            if (USBD_ERROR(packet.Status))
                ++errors;
        }
        total += input ? packet.Length : room;
    }
    isoch.ErrorCount = errors;
    isoch.StartFrame = frameNumber.load();
    // The bus reports the bytes moved, not what was asked for.
    isoch.TransferBufferLength = total;
    isoch.Hdr.Status = urbStatus;
    // The block is final here but the IRP is not yet completed, so the hook can inspect or change
    // the results. After IoCompleteRequest the submitter may reuse or free both, so nothing
    // touches them afterwards.
    if (isochHook)
        isochHook(urb);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

} // namespace test
