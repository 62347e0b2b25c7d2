// CUSBCL: the USB transport (descriptors, selection, control requests, isochronous transfers
// and their pools).
#include "usb_transport.h"

#include "driver_trace.h"
#include "pool_tags.h"

namespace
{

// Bytes of an interface record before its pipes (GET_USBD_INTERFACE_SIZE(0)).
constexpr SIZE_T InterfaceHeaderBytes = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
// Ties the computed header size to the WDK macro, so the bounds in InterfaceRecordFits match the
// sizes the bus driver's records are built with. sizeof(USBD_INTERFACE_INFORMATION) would not do
// here, because it already includes one pipe.
static_assert(InterfaceHeaderBytes == GET_USBD_INTERFACE_SIZE(0));

// TRUE when Record's Length holds its header and NumberOfPipes pipes, and lies within the
// Room bytes from the record's start. The bus writes NumberOfPipes: a record that claims
// more pipes than it holds would send every later pipe search past the copy.
BOOLEAN InterfaceRecordFits(const USBD_INTERFACE_INFORMATION* Record, SIZE_T Room)
{
    // Must come before the read of Record->Length: with less room than a header, that read could
    // itself leave the block.
    if (Room < InterfaceHeaderBytes)
        return FALSE;
    SIZE_T length = Record->Length;
    if (length < InterfaceHeaderBytes || length > Room)
        return FALSE;
    // Dividing rounds a partial trailing pipe down and keeps a huge NumberOfPipes from overflowing
    // a product. With room for three pipes behind the header, a claim of 3 passes and a claim of 4
    // is refused.
    return Record->NumberOfPipes <= (length - InterfaceHeaderBytes) / sizeof(USBD_PIPE_INFORMATION);
}

// The URB function of a class (type 1) or vendor (type 2) request, by recipient 0 to 3.
constexpr USHORT ClassFunctions[] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                     URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
// Both tables are indexed directly by the recipient bits, so their order must stay device,
// interface, endpoint, other. VendorOrClassRequest refuses a recipient above 3 before it indexes
// them.
constexpr USHORT VendorFunctions[] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                      URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};

// TransferBufferLength of a transfer block, by function; 0 for a block without one.
ULONG TransferLengthOf(const URB* Urb)
{
    // SubmitUrbAsync calls this before sending to record the submitted length, and the completion
    // routine calls it again for the length the bus wrote back. A function without a case here
    // would complete with 0 bytes reported.
    switch (Urb->UrbHeader.Function)
    {
    case URB_FUNCTION_ISOCH_TRANSFER:
        return Urb->UrbIsochronousTransfer.TransferBufferLength;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
        return Urb->UrbControlVendorClassRequest.TransferBufferLength;
    default:
        return 0;
    }
}

// The bytes of one received packet that the compaction may take: its Length when the packet
// lies inside the submitted buffer and fits behind the Placed bytes already compacted, else 0.
ULONG UsablePacketBytes(const USBD_ISO_PACKET_DESCRIPTOR* Packet, ULONG Placed, ULONG SubmittedLength)
{
    ULONG offset = Packet->Offset;
    ULONG length = Packet->Length;
    // The offset is tested first so that SubmittedLength - offset cannot wrap. The last
    // subtraction relies on Placed never exceeding SubmittedLength, which holds because Placed
    // grows by accepted lengths alone. With 1000 bytes submitted, a packet of 150 at offset 900
    // exceeds the 100 left and yields 0.
    if (offset > SubmittedLength || length > SubmittedLength - offset || length > SubmittedLength - Placed)
        return 0;
    return length;
}

} // namespace

// Prepares locks, lists and lookaside pools, none of which needs a device or can report failure.
// Everything that talks to the bus waits for Initialize.
CUSBCL::CUSBCL()
    : m_HighSpeed(FALSE), m_DeviceDescriptor{}, m_ConfigurationDescriptor(NULL), m_TargetDevice(NULL),
      m_ConfigurationHandle(NULL), m_InterfaceCount(0), m_InterfaceTable(NULL), m_InterfaceMutex{},
      m_LanguageIds(NULL), m_BusInterface{}, m_ContextPool{}, m_IsochUrbPool{}, m_IrpLock(0), m_FreeIrps{},
      m_FreeIrpCount(0)
{
    // A kernel mutex can be taken again by the thread that owns it. SelectAlternate depends on
    // this when it calls SetInterfaceInformation with the mutex already held.
    KeInitializeMutex(&m_InterfaceMutex, 0);
    // Depth 0, as the real routine requires: the system tunes the depth itself.
    ExInitializeNPagedLookasideList(&m_ContextPool, NULL, NULL, 0, sizeof(UsbRequestContext), POOL_TAG_USBA, 0);
    // Each block has one fixed size, whatever the packet count of the transfer that borrows it.
    // That is why Transfer refuses more than MaxIsochPackets packets.
    ExInitializeNPagedLookasideList(&m_IsochUrbPool, NULL, NULL, 0, IsochUrbBytes, POOL_TAG_USBA, 0);
    KeInitializeSpinLock(&m_IrpLock);
    InitializeListHead(&m_FreeIrps);
}

// Transfers must have completed before this runs: a completion still uses the context pool, the
// URB pool and the IRP list torn down here. FreeIrpPool releases idle IRPs and cannot see one that
// is still with the bus.
CUSBCL::~CUSBCL()
{
    FreeIrpPool();

    KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    FreeInterfaceTable();
    KeReleaseMutex(&m_InterfaceMutex, FALSE);

    if (m_ConfigurationDescriptor != NULL)
        ExFreePoolWithTag(m_ConfigurationDescriptor, POOL_TAG_USBA);
    m_ConfigurationDescriptor = NULL;
    if (m_LanguageIds != NULL)
        ExFreePoolWithTag(m_LanguageIds, POOL_TAG_USBA);
    m_LanguageIds = NULL;

    // The query took a reference on the bus's interface; it is ours to drop.
    if (m_BusInterface.InterfaceDereference != NULL)
        m_BusInterface.InterfaceDereference(m_BusInterface.BusContext);
    RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));

    ExDeleteNPagedLookasideList(&m_IsochUrbPool);
    ExDeleteNPagedLookasideList(&m_ContextPool);
    m_TargetDevice = NULL;
}

// ---------------------------------------------------------------------------------------
// Initialisation and descriptors

NTSTATUS CUSBCL::Initialize(PDEVICE_OBJECT TargetDevice, ULONG IrpCount)
{
    // Brings the object up in dependency order: target device, IRP pool, bus interface, speed,
    // then descriptors. A failure after the target is stored leaves it stored, so another call on
    // the same object is refused. The copies and references gathered so far are released by the
    // destructor.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG returned = 0;

    if (TargetDevice == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (m_TargetDevice != NULL)
    {
        // A second run would orphan the first one's copies and bus reference.
        status = STATUS_INVALID_DEVICE_STATE;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Stored before anything else because the IRP pool needs its StackSize and the synchronous
    // requests below are sent to it.
    m_TargetDevice = TargetDevice;
    // A count of 0 selects DefaultIrpCount. The result is not checked because GetIrp allocates an
    // IRP when the pool is empty.
    AllocateIrpPool(IrpCount != 0 ? IrpCount : DefaultIrpCount);

    status = GetBusInterface();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    status = QueryIsHighSpeed();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    status =
        GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &m_DeviceDescriptor, sizeof(m_DeviceDescriptor), &returned);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // A successful request may still have moved fewer bytes than asked. Later code reads bcdUSB
    // from this copy to choose the interval encoding, so a partial or foreign descriptor is
    // refused.
    if (returned < sizeof(m_DeviceDescriptor) || m_DeviceDescriptor.bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }

    status = ReadConfigurationDescriptor();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    status = ReadLanguageIds();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBCL::GetDescriptor(UCHAR Type, UCHAR Index, USHORT LanguageId, PVOID Buffer, ULONG Length, PULONG Returned)
{
    // Sends one control request and waits for it, which is why the URB can live on the stack.
    // Returned must not be NULL: it receives the byte count the bus wrote into the URB, or 0 on
    // failure. A short answer still counts as success, so callers compare Returned with what they
    // need.
    TRACE_ENTRY();
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Type, Index, LanguageId, Buffer,
                                 NULL, Length, NULL);
    NTSTATUS status = SubmitUrbSync(&urb);
    *Returned = NT_SUCCESS(status) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// The second read of a descriptor whose size the first read announced: a pool copy of
// exactly Length bytes of the given type, or STATUS_NOT_SUPPORTED (nothing kept) when the
// device answers fewer bytes or another type.
NTSTATUS CUSBCL::ReadWholeDescriptor(UCHAR Type, ULONG Length, PVOID* Copy)
{
    // Length must be at least 2, since the type is read from the second byte; both callers check
    // this against the head they read first. On success the caller owns the copy and frees it with
    // POOL_TAG_USBA.
    ULONG returned = 0;
    auto copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, Length, POOL_TAG_USBA));
    if (copy == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = GetDescriptor(Type, 0, 0, copy, Length, &returned);
    // The comparison with Length comes first, so copy[1] is looked at only after the device has
    // filled the whole buffer.
    if (NT_SUCCESS(status) && (returned != Length || copy[1] != Type))
        status = STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status))
    {
        ExFreePoolWithTag(copy, POOL_TAG_USBA);
        return status;
    }
    *Copy = copy;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::ReadConfigurationDescriptor()
{
    // Reads twice because the total size is known only from the descriptor's own head. For one
    // interface with two plain endpoints, the 9-byte head announces 9 + 9 + 7 + 7 = 32, and the
    // second read fetches all 32 bytes.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    USB_CONFIGURATION_DESCRIPTOR head = {};
    PUSB_CONFIGURATION_DESCRIPTOR copy = NULL;
    ULONG returned = 0;
    ULONG total = 0;

    status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &head, sizeof(head), &returned);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // wTotalLength counts the configuration descriptor itself: below 9 the copy would not
    // even hold the head that every later walk starts from.
    if (returned < sizeof(head) || head.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        head.wTotalLength < sizeof(head))
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    total = head.wTotalLength;

    status = ReadWholeDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, total, reinterpret_cast<PVOID*>(&copy));
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // Every walk over the copy is bounded by its own wTotalLength: it must be the size we
    // allocated and read, whatever the device answered the second time.
    if (copy->wTotalLength != total)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    m_ConfigurationDescriptor = copy;
    // Ownership has moved to the member; clearing the local keeps the exit path from freeing the
    // installed copy.
    copy = NULL;

Exit:
    if (copy != NULL)
        ExFreePoolWithTag(copy, POOL_TAG_USBA);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBCL::ReadLanguageIds()
{
    // String index 0 holds the list of language IDs rather than text. The first read takes 4
    // bytes, the two-byte header and one ID, to learn bLength; the second fetches the whole list.
    // A bLength of 6 means (6 - 2) / 2 = 2 languages.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    UCHAR head[4] = {};
    PUSB_STRING_DESCRIPTOR copy = NULL;
    ULONG returned = 0;
    ULONG length = 0;

    status = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, head, sizeof(head), &returned);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    length = head[0];
    // The lower bound on length also satisfies ReadWholeDescriptor, which reads the type byte of
    // its copy. No upper bound is needed, because bLength is one byte and cannot exceed 255.
    if (returned != sizeof(head) || head[1] != USB_STRING_DESCRIPTOR_TYPE || length < sizeof(USB_COMMON_DESCRIPTOR))
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }

    status = ReadWholeDescriptor(USB_STRING_DESCRIPTOR_TYPE, length, reinterpret_cast<PVOID*>(&copy));
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // Still saying the length it was read with: readers trust bLength.
    if (copy->bLength != length)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    m_LanguageIds = copy;
    copy = NULL;

Exit:
    if (copy != NULL)
        ExFreePoolWithTag(copy, POOL_TAG_USBA);
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// The bus interface

NTSTATUS CUSBCL::QueryBusInterface(PUSB_BUS_INTERFACE_USBDI_V1 Record)
{
    // Asks the bus driver for its function table through a PnP query and waits for the answer. On
    // success Record carries a reference that the caller must drop through InterfaceDereference;
    // on failure it is all zero, so a NULL test of that pointer tells whether there is anything to
    // drop.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    KEVENT event;
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = NULL;
    PIO_STACK_LOCATION next = NULL;

    RtlZeroMemory(Record, sizeof(*Record));
    if (m_TargetDevice == NULL)
    {
        status = STATUS_INVALID_DEVICE_STATE;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The I/O manager frees an IRP built this way when it completes, so no path here frees it and
    // it must not be touched after IoCallDriver.
    irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, m_TargetDevice, NULL, 0, NULL, &event, &ioStatus);
    if (irp == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // A PnP request starts as "not supported"; a bus that does not know the interface leaves it so.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(Record);
    next->Parameters.QueryInterface.InterfaceSpecificData = NULL;

    status = IoCallDriver(m_TargetDevice, irp);
    if (status == STATUS_PENDING)
    {
        // The event and status block are on this stack, so returning before completion would let
        // the I/O manager write into a dead frame. Waiting in KernelMode also keeps the stack
        // resident. When the call does not pend, its return value is already the final status.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    // A refused query took no reference; nothing of the record may be used or dropped.
    if (!NT_SUCCESS(status))
    {
        RtlZeroMemory(Record, sizeof(*Record));
        TRACE_FAILURE(status);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBCL::GetBusInterface()
{
    // Refreshes the table held for the object's lifetime. The old reference has to go first,
    // because QueryBusInterface zeroes the record and the pointer needed to release it would be
    // lost.
    TRACE_ENTRY();
    if (m_BusInterface.InterfaceDereference != NULL)
        m_BusInterface.InterfaceDereference(m_BusInterface.BusContext);
    NTSTATUS status = QueryBusInterface(&m_BusInterface);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBCL::QueryIsHighSpeed()
{
    // Sets m_HighSpeed, which decides whether packets are counted in microframes or frames in
    // PacketsToFrames, IsochInputBytes, Transfer and IsEndpointUsable. It uses its own short-lived
    // record, leaving m_BusInterface and its reference alone. On failure the previous value stays.
    TRACE_ENTRY();
    USB_BUS_INTERFACE_USBDI_V1 local;
    NTSTATUS status = QueryBusInterface(&local);
    if (NT_SUCCESS(status))
    {
        if (local.IsDeviceHighSpeed == NULL)
            status = STATUS_NOT_SUPPORTED;
        else
            m_HighSpeed = local.IsDeviceHighSpeed(local.BusContext) ? TRUE : FALSE;
        // Only the answer was wanted: the reference this query took goes at once.
        if (local.InterfaceDereference != NULL)
            local.InterfaceDereference(local.BusContext);
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBCL::GetCurrentFrameNumber(PULONG Frame)
{
    // Calls straight into the bus driver's table without building a request. Until GetBusInterface
    // has succeeded the table is zero and the answer is STATUS_UNSUCCESSFUL.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (Frame == NULL)
        status = STATUS_INVALID_PARAMETER;
    else if (m_BusInterface.BusContext != NULL && m_BusInterface.QueryBusTime != NULL)
        status = m_BusInterface.QueryBusTime(m_BusInterface.BusContext, Frame);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// Synchronous requests

NTSTATUS CUSBCL::SendInternalIoctlSync(ULONG IoControlCode, PVOID Argument1)
{
    // The common path of the synchronous requests: build an internal IOCTL, put Argument1 into the
    // bus driver's stack location, send and wait. Because it blocks, it belongs at PASSIVE_LEVEL.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    KEVENT event;
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = NULL;

    if (m_TargetDevice == NULL)
    {
        status = STATUS_INVALID_DEVICE_STATE;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The TRUE makes this IRP_MJ_INTERNAL_DEVICE_CONTROL, the major function on which USB bus
    // drivers accept URBs. As with the query above, the I/O manager frees the IRP.
    irp = IoBuildDeviceIoControlRequest(IoControlCode, m_TargetDevice, NULL, 0, NULL, 0, TRUE, &event, &ioStatus);
    if (irp == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Argument1 shares its place in the union with the output buffer length, not with
    // IoControlCode, so writing it leaves the control code intact.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Argument1;
    status = IoCallDriver(m_TargetDevice, irp);
    if (status == STATUS_PENDING)
    {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBCL::SubmitUrbSync(PURB Urb)
{
    // The URB stays the caller's throughout, and the fields the bus rewrites can be read from it
    // on return. That holds only because the call does not return before the request has finished.
    TRACE_ENTRY();
    NTSTATUS status =
        Urb != NULL ? SendInternalIoctlSync(IOCTL_INTERNAL_USB_SUBMIT_URB, Urb) : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBCL::CyclePort()
{
    // Asks the hub to act as if the device had been unplugged and plugged in again. The device is
    // then enumerated afresh, so handles from the current configuration should not be relied on
    // after a successful call.
    TRACE_ENTRY();
    NTSTATUS status = SendInternalIoctlSync(IOCTL_INTERNAL_USB_CYCLE_PORT, NULL);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBCL::VendorOrClassRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex, USHORT wLength,
                                      PVOID Buffer, PULONG Returned)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    // Bits 5 and 6 give the type, bits 0 to 4 the recipient and bit 7 the direction. For 0xA1,
    // (0xA1 >> 5) & 3 = 1 is class, 0xA1 & 0x1F = 1 is interface and the top bit means IN, so
    // ClassFunctions[1] is used. 0x40 is a vendor request to the device, OUT.
    UCHAR type = (bmRequestType >> 5) & 0x3;
    // Cleared before the checks, so every failure path reports 0 bytes. The pointer is optional.
    if (Returned != NULL)
        *Returned = 0;
    UCHAR recipient = bmRequestType & 0x1F;
    URB urb;

    // Standard requests (type 0) have no entry in the function tables and are refused here. The
    // recipient limit also keeps the table index within 0 to 3.
    if ((type != BMREQUEST_CLASS && type != BMREQUEST_VENDOR) || recipient > BMREQUEST_TO_OTHER ||
        (wLength != 0 && Buffer == NULL))
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildVendorRequest(&urb, type == BMREQUEST_CLASS ? ClassFunctions[recipient] : VendorFunctions[recipient],
                          sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          (bmRequestType & 0x80) != 0 ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0,
                          bRequest, wValue, wIndex, Buffer, NULL, wLength, NULL);
    status = SubmitUrbSync(&urb);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // The bus rewrites the length with what moved; never more than was asked.
    if (Returned != NULL)
        *Returned = urb.UrbControlVendorClassRequest.TransferBufferLength <= wLength
                        ? urb.UrbControlVendorClassRequest.TransferBufferLength
                        : wLength;

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBCL::SendPipeRequest(USHORT Function, const USBD_PIPE_INFORMATION* Pipe)
{
    // Shared body of ResetPipe and AbortPipe, whose URBs differ only in the function code. The
    // header is filled by hand, and Hdr.Length must be the size of the pipe request structure.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    URB urb;

    if (Pipe == NULL || Pipe->PipeHandle == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // The request waits for the bus.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
    {
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    RtlZeroMemory(&urb, sizeof(urb));
    urb.UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbPipeRequest.Hdr.Function = Function;
    urb.UrbPipeRequest.PipeHandle = Pipe->PipeHandle;
    status = SubmitUrbSync(&urb);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBCL::ResetPipe(const USBD_PIPE_INFORMATION* Pipe)
{
    // Resets the host's state for the pipe and clears the halt condition on the device's endpoint
    // in one request, which is what a stalled pipe needs before it can carry data again.
    TRACE_ENTRY();
    NTSTATUS status = SendPipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Pipe);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBCL::AbortPipe(const USBD_PIPE_INFORMATION* Pipe)
{
    // Transfers pending on the pipe are cancelled, but each still finishes through
    // _UrbCompletionRoutine with its own status. Their URBs and contexts are released there, so a
    // caller must not free them after an abort.
    TRACE_ENTRY();
    NTSTATUS status = SendPipeRequest(URB_FUNCTION_ABORT_PIPE, Pipe);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// Configuration, alternates and the interface table

VOID CUSBCL::FreeInterfaceTable()
{
    // The caller holds m_InterfaceMutex. NULL entries are allowed, which lets ConfigurationRequest
    // use this to undo a table that was only partly filled. Pointers handed out by FindPipe and
    // GetInterfaceInformation are dead afterwards.
    if (m_InterfaceTable != NULL)
    {
        for (ULONG i = 0; i < m_InterfaceCount; ++i)
        {
            if (m_InterfaceTable[i] != NULL)
                ExFreePoolWithTag(m_InterfaceTable[i], POOL_TAG_USBA);
        }
        ExFreePoolWithTag(m_InterfaceTable, POOL_TAG_USBA);
    }
    m_InterfaceTable = NULL;
    m_InterfaceCount = 0;
}

PUSBD_INTERFACE_LIST_ENTRY CUSBCL::CreateInterfaceList(PULONG Count)
{
    // Builds the list that ConfigurationRequest takes, with alternate setting 0 of each interface.
    // The caller owns the list and frees it with POOL_TAG_USBA; its entries point into
    // m_ConfigurationDescriptor, so they must not outlive that copy.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PUSBD_INTERFACE_LIST_ENTRY list = NULL;
    PUSB_CONFIGURATION_DESCRIPTOR configuration = m_ConfigurationDescriptor;
    ULONG numbers = 0;
    ULONG entries = 0;

    if (Count == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    *Count = 0;
    if (configuration == NULL)
    {
        status = STATUS_INVALID_DEVICE_STATE;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    numbers = configuration->bNumInterfaces;
    // One entry more than the interface count: the zeroed last one has a NULL descriptor, which is
    // how USBD_CreateConfigurationRequestEx finds the end. bNumInterfaces is one byte, so the size
    // cannot overflow.
    list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        ExAllocatePoolWithTag(NonPagedPool, (numbers + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), POOL_TAG_USBA));
    if (list == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    RtlZeroMemory(list, (numbers + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY));
    for (ULONG number = 0; number < numbers; ++number)
    {
        PUSB_INTERFACE_DESCRIPTOR descriptor =
            USBD_ParseConfigurationDescriptorEx(configuration, configuration, LONG(number), 0, -1, -1, -1);
        // A missing interface number is skipped without leaving a hole, since a NULL entry would
        // end the list early. If 3 interfaces are announced and number 1 is absent, the list holds
        // 0 and 2 and Count is 2.
        if (descriptor != NULL)
            list[entries++].InterfaceDescriptor = descriptor;
    }
    *Count = entries;

Exit:
    TRACE_EXIT(status);
    return list;
}

NTSTATUS CUSBCL::ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY List, ULONG Count)
{
    // Selects the configuration and replaces the interface table with private copies of the
    // records the bus filled in. The list must hold at least Count entries and end with a NULL
    // descriptor. The copies are needed because the records live inside the URB, which is freed on
    // exit.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PURB urb = NULL;
    SIZE_T blockBytes = 0;
    PUSBD_INTERFACE_INFORMATION* table = NULL;
    BOOLEAN locked = FALSE;

    if (List == NULL || m_ConfigurationDescriptor == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Every one of the Count records is read back from the answer.
    for (ULONG i = 0; i < Count; ++i)
    {
        if (List[i].InterfaceDescriptor == NULL)
        {
            status = STATUS_INVALID_PARAMETER;
            TRACE_FAILURE_GOTO(status, Exit);
        }
    }
    // Besides allocating the URB, this points each List[i].Interface at its record inside the
    // block; the copy loop below follows those pointers.
    urb = USBD_CreateConfigurationRequestEx(m_ConfigurationDescriptor, List);
    if (urb == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Taken before sending: the block's size as we made it bounds every record we copy.
    blockBytes = urb->UrbHeader.Length;
    status = SubmitUrbSync(urb);

    // Taken only after the request has finished, so readers of the table are not held up while the
    // bus works. The flag tells the exit path whether there is a mutex to release.
    KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    locked = TRUE;
    // Once the request went out the old pipes are gone whatever the outcome.
    FreeInterfaceTable();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    m_ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    // A configuration without interfaces to record is still a success: the handle is kept and the
    // table stays empty.
    if (Count == 0)
        goto Exit;

    table = static_cast<PUSBD_INTERFACE_INFORMATION*>(
        ExAllocatePoolWithTag(NonPagedPool, Count * sizeof(PUSBD_INTERFACE_INFORMATION), POOL_TAG_USBA));
    if (table == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    RtlZeroMemory(table, Count * sizeof(PUSBD_INTERFACE_INFORMATION));
    for (ULONG i = 0; i < Count; ++i)
    {
        PUSBD_INTERFACE_INFORMATION record = List[i].Interface;
        // The subtraction is unsigned, so a record below the URB wraps to a huge offset and fails
        // the same test as one past its end. What remains, blockBytes - offset, is the room
        // InterfaceRecordFits may assume.
        ULONG_PTR offset = reinterpret_cast<ULONG_PTR>(record) - reinterpret_cast<ULONG_PTR>(urb);
        if (record == NULL || offset < offsetof(struct _URB_SELECT_CONFIGURATION, Interface) || offset >= blockBytes ||
            !InterfaceRecordFits(record, blockBytes - offset))
        {
            status = STATUS_NOT_SUPPORTED;
            TRACE_FAILURE(status);
            break;
        }
        table[i] = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, record->Length, POOL_TAG_USBA));
        if (table[i] == NULL)
        {
            status = STATUS_INSUFFICIENT_RESOURCES;
            TRACE_FAILURE(status);
            break;
        }
        RtlCopyMemory(table[i], record, record->Length);
    }
    // Installed even when a copy failed, so one routine frees whatever was copied.
    m_InterfaceTable = table;
    m_InterfaceCount = Count;
    table = NULL;
    if (!NT_SUCCESS(status))
        FreeInterfaceTable();

Exit:
    if (locked)
        KeReleaseMutex(&m_InterfaceMutex, FALSE);
    // The URB was allocated inside the USBD library rather than with this driver's tag, hence the
    // untagged free.
    if (urb != NULL)
        ExFreePool(urb);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBCL::SelectAlternate(UCHAR InterfaceNumber, UCHAR AlternateSetting)
{
    // Finds the interface in the table, asks the bus to switch it and stores the new pipes in the
    // same slot. It needs an earlier successful ConfigurationRequest, which supplies the table and
    // the configuration handle; without one the table is empty and the call returns
    // STATUS_INVALID_PARAMETER.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    ULONG index = 0;
    PUSB_INTERFACE_DESCRIPTOR descriptor = NULL;
    PURB urb = NULL;
    SIZE_T blockBytes = 0;

    // Held to the end, so the entry found is still the one replaced.
    KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    // On a match the loop leaves index at the slot to replace. Running off the end keeps the
    // initial STATUS_INVALID_PARAMETER.
    for (index = 0; index < m_InterfaceCount; ++index)
    {
        if (m_InterfaceTable[index] == NULL)
        {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if (m_InterfaceTable[index]->InterfaceNumber == InterfaceNumber)
        {
            status = STATUS_SUCCESS;
            break;
        }
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    descriptor = USBD_ParseConfigurationDescriptorEx(m_ConfigurationDescriptor, m_ConfigurationDescriptor,
                                                     InterfaceNumber, AlternateSetting, -1, -1, -1);
    if (descriptor == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // The block is sized for the endpoints of the requested alternate, because the bus writes one
    // pipe record for each of them into the URB.
    blockBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(descriptor->bNumEndpoints);
    urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, blockBytes, POOL_TAG_USBA));
    if (urb == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    RtlZeroMemory(urb, blockBytes);
    UsbBuildSelectInterfaceRequest(urb, blockBytes, m_ConfigurationHandle, InterfaceNumber, AlternateSetting);

    status = SubmitUrbSync(urb);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // The room is what follows the start of the embedded record within our own allocation, so the
    // lengths the bus wrote cannot lead the copy past the block.
    if (!InterfaceRecordFits(&urb->UrbSelectInterface.Interface,
                             blockBytes - offsetof(struct _URB_SELECT_INTERFACE, Interface)))
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = SetInterfaceInformation(index, &urb->UrbSelectInterface.Interface);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    KeReleaseMutex(&m_InterfaceMutex, FALSE);
    if (urb != NULL)
        ExFreePoolWithTag(urb, POOL_TAG_USBA);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBCL::SetInterfaceInformation(ULONG Index, const USBD_INTERFACE_INFORMATION* Interface)
{
    // Replaces one table entry with a private copy. Interface must not point at the entry being
    // replaced, for instance one obtained from GetInterfaceInformation, because that entry is
    // freed before the copy is made.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PUSBD_INTERFACE_INFORMATION copy = NULL;

    if (Interface == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE(status);
        TRACE_EXIT(status);
        return status;
    }
    KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    // Passing the record's own Length as the room checks only that the record is consistent with
    // itself. The caller must guarantee that this many bytes are really readable, as
    // SelectAlternate does beforehand.
    if (Index >= m_InterfaceCount || !InterfaceRecordFits(Interface, Interface->Length))
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (m_InterfaceTable[Index] != NULL)
        ExFreePoolWithTag(m_InterfaceTable[Index], POOL_TAG_USBA);
    // Cleared before the allocation so that a failure leaves an empty slot rather than a freed
    // pointer. When SelectAlternate calls this the bus has already switched, so the old pipes
    // would be of no use anyway.
    m_InterfaceTable[Index] = NULL;
    copy =
        static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, Interface->Length, POOL_TAG_USBA));
    if (copy == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    RtlCopyMemory(copy, Interface, Interface->Length);
    m_InterfaceTable[Index] = copy;

Exit:
    KeReleaseMutex(&m_InterfaceMutex, FALSE);
    TRACE_EXIT(status);
    return status;
}

PUSBD_PIPE_INFORMATION CUSBCL::FindPipe(UCHAR EndpointAddress)
{
    // Searches the copied records by full endpoint address, direction bit included, so 0x81 and
    // 0x01 are different pipes. The result points into the table and the mutex is released on
    // return: it stays valid only until the configuration or that interface's alternate changes.
    TRACE_ENTRY();
    PUSBD_PIPE_INFORMATION found = NULL;
    KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    for (ULONG i = 0; i < m_InterfaceCount; ++i)
    {
        PUSBD_INTERFACE_INFORMATION entry = m_InterfaceTable[i];
        if (entry == NULL)
            continue;
        // NumberOfPipes can be used as the bound because InterfaceRecordFits checked it against
        // the record's length before the copy was stored.
        for (ULONG p = 0; p < entry->NumberOfPipes; ++p)
        {
            if (entry->Pipes[p].EndpointAddress == EndpointAddress)
                found = &entry->Pipes[p];
        }
    }
    KeReleaseMutex(&m_InterfaceMutex, FALSE);
    TRACE_EXIT(found != NULL ? STATUS_SUCCESS : STATUS_NOT_FOUND);
    return found;
}

PUSBD_INTERFACE_INFORMATION CUSBCL::GetInterfaceInformation(ULONG Index)
{
    // Returns the table's own entry, not a copy, with the same lifetime as a pipe from FindPipe.
    // NULL means an index out of range or an empty slot.
    PUSBD_INTERFACE_INFORMATION entry = NULL;
    KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    if (Index < m_InterfaceCount)
        entry = m_InterfaceTable[Index];
    KeReleaseMutex(&m_InterfaceMutex, FALSE);
    return entry;
}

// ---------------------------------------------------------------------------------------
// Pipe timing

ULONG CUSBCL::GetPipeInterval(const USBD_PIPE_INFORMATION* Pipe) const
{
    // Untraced, as the two below: pure arithmetic, called per transfer.
    if (Pipe == NULL || Pipe->PipeType != UsbdPipeTypeIsochronous)
        return 0;
    // Devices before USB 2.0 state the period directly in frames; from 2.0 on, bInterval is an
    // exponent.
    if (m_DeviceDescriptor.bcdUSB < 0x0200)
        return Pipe->Interval;
    // The exponent form allows 1 to 16; anything else has no interval to give.
    if (Pipe->Interval == 0 || Pipe->Interval > 16)
        return 0;
    // Interval 1 gives 1 and interval 4 gives 8, which at high speed is 8 microframes, or 1 ms.
    // The range check above keeps the shift between 0 and 15.
    return 1u << (Pipe->Interval - 1);
}

ULONG CUSBCL::PacketsToFrames(ULONG Packets, const USBD_PIPE_INFORMATION* Pipe) const
{
    if (Pipe == NULL)
        return 0;
    // Computed in 64 bits so a large packet count cannot wrap; the return clamps to MAXULONG
    // instead. At high speed, 10 packets at interval 1 span 10 microframes, and (10 + 7) / 8 = 2
    // frames. A pipe that is not isochronous has interval 0 and so yields 0 frames.
    ULONGLONG span = ULONGLONG(Packets) * GetPipeInterval(Pipe);
    if (m_HighSpeed)
        span = (span + 7) / 8; // microframes to whole 1 ms frames
    return span > MAXULONG ? MAXULONG : ULONG(span);
}

BOOLEAN CUSBCL::IsEndpointUsable(const USB_ENDPOINT_DESCRIPTOR* Endpoint) const
{
    if (Endpoint == NULL)
        return FALSE;
    // A descriptor inside our configuration copy must end inside it too.
    if (m_ConfigurationDescriptor != NULL)
    {
        ULONG_PTR start = reinterpret_cast<ULONG_PTR>(m_ConfigurationDescriptor);
        ULONG_PTR at = reinterpret_cast<ULONG_PTR>(Endpoint);
        ULONG total = m_ConfigurationDescriptor->wTotalLength;
        // Runs before any field of the endpoint is read. With wTotalLength 100, an endpoint
        // starting at offset 95 has 5 bytes left of the 7 it needs and is refused. A descriptor
        // outside the copy skips this test.
        if (at >= start && at - start < total && total - (at - start) < sizeof(USB_ENDPOINT_DESCRIPTOR))
            return FALSE;
    }
    if (Endpoint->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR))
        return FALSE;
    if ((Endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS)
        return TRUE;
    // At high speed 4 is the largest value accepted, which is also the largest exponent the packet
    // rounding in Transfer handles: 8 >> 3 = 1 packet per frame.
    return Endpoint->bInterval < (m_HighSpeed ? 5 : 16);
}

// ---------------------------------------------------------------------------------------
// Asynchronous transfers

NTSTATUS CUSBCL::IsochRead(const USBD_PIPE_INFORMATION* Pipe, PVOID Buffer, ULONG Length,
                           UsbCompletionCallback Callback, PVOID Context, ULONG StartFrame, ULONG PacketGranule,
                           LONG volatile* DroppedPackets)
{
    // The ASAP flag lets the bus driver choose the starting frame, so StartFrame does not fix the
    // schedule of these reads. Success means the request was sent; the result of the transfer
    // arrives through Callback.
    TRACE_ENTRY();
    NTSTATUS status = Transfer(Pipe, Buffer, Length, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP,
                               Callback, Context, StartFrame, PacketGranule, DroppedPackets);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

ULONG CUSBCL::IsochInputBytes(const USBD_PIPE_INFORMATION* Pipe, ULONG Packets) const
{
    // Gives the buffer size a read of Packets packets needs to pass the size check in Transfer, so
    // both must round the same way. At high speed with interval 2, perFrame is 8 >> 1 = 4 and 10
    // packets become 12; at 192 bytes each that is 2304. A result of 0 means no valid size exists.
    if (Pipe == NULL || Pipe->PipeType != UsbdPipeTypeIsochronous || Pipe->MaximumPacketSize == 0)
        return 0;
    ULONGLONG count = Packets;
    if (m_HighSpeed && Pipe->Interval >= 1 && Pipe->Interval <= 4)
    {
        ULONG perFrame = 8u >> (Pipe->Interval - 1);
        count = (count + perFrame - 1) / perFrame * perFrame;
    }
    if (count > MaxIsochPackets)
        return 0;
    return ULONG(count) * Pipe->MaximumPacketSize;
}

NTSTATUS CUSBCL::Transfer(const USBD_PIPE_INFORMATION* Pipe, PVOID Buffer, ULONG Length, ULONG Flags,
                          UsbCompletionCallback Callback, PVOID Context, ULONG StartFrame, ULONG PacketGranule,
                          LONG volatile* DroppedPackets)
{
    // Validates, then takes a context and a URB, fills them and hands both to SubmitUrbAsync. A
    // failure status means nothing was sent and the callback will not run; success means the
    // callback reports the outcome, possibly before this returns. Buffer must stay valid until
    // then.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    UsbRequestContext* request = NULL;
    PURB urb = NULL;
    BOOLEAN isoch = FALSE;
    ULONG packetBytes = 0;
    ULONG packets = 0;

    if (Pipe == NULL || (Buffer == NULL && Length != 0))
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    isoch = Pipe->PipeType == UsbdPipeTypeIsochronous;
    if (isoch)
    {
        // Checked before anything is taken: the block has room for MaxIsochPackets packets and
        // the packet count divides by the packet size.
        packetBytes = Pipe->MaximumPacketSize;
        if (packetBytes == 0)
        {
            status = STATUS_INVALID_PARAMETER;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        // Rounds up to whole packets. With 1000 bytes and 192-byte packets, 1191 / 192 = 6
        // packets; at high speed with interval 1 these are rounded to 8. Adding in 64 bits keeps a
        // Length near the maximum from wrapping.
        ULONGLONG count = (ULONGLONG(Length) + packetBytes - 1) / packetBytes;
        // A high-speed bus schedules whole 1 ms frames: 8 / 2^(bInterval - 1) packets each.
        if (m_HighSpeed && Pipe->Interval >= 1 && Pipe->Interval <= 4)
        {
            ULONG perFrame = 8u >> (Pipe->Interval - 1);
            count = (count + perFrame - 1) / perFrame * perFrame;
        }
        if (count > MaxIsochPackets)
        {
            status = STATUS_INVALID_PARAMETER;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        packets = ULONG(count);
        // The host writes up to MaximumPacketSize at every packet's offset, the packets added
        // by the rounding included: the buffer must hold them all.
        if ((Flags & USBD_TRANSFER_DIRECTION_IN) != 0 && ULONGLONG(packets) * packetBytes > Length)
        {
            status = STATUS_BUFFER_TOO_SMALL;
            TRACE_FAILURE_GOTO(status, Exit);
        }
    }

    request = AllocateRequestContext();
    if (request == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    request->Callback = Callback;
    request->CallerContext = Context;
    request->Transport = this;
    // Copied by value: the caller's pipe usually lies in the interface table, which can be
    // replaced while the transfer is still running, and the completion needs the packet size and
    // interval.
    request->Pipe = *Pipe;
    request->PacketGranule = PacketGranule;
    request->DroppedPackets = DroppedPackets;

    if (isoch)
    {
        urb = AllocateIsochUrb();
        if (urb == NULL)
        {
            status = STATUS_INSUFFICIENT_RESOURCES;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        ULONG urbBytes = ULONG(GET_ISO_URB_SIZE(packets));
        // The pool hands out blocks with old contents. Clearing just the part this packet count
        // uses is enough, since Hdr.Length tells the bus where the block ends.
        RtlZeroMemory(urb, urbBytes);
        struct _URB_ISOCH_TRANSFER* isochUrb = &urb->UrbIsochronousTransfer;
        isochUrb->Hdr.Length = USHORT(urbBytes);
        isochUrb->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        isochUrb->PipeHandle = Pipe->PipeHandle;
        isochUrb->TransferFlags = Flags;
        isochUrb->TransferBufferLength = Length;
        isochUrb->TransferBuffer = Buffer;
        isochUrb->StartFrame = StartFrame;
        isochUrb->NumberOfPackets = packets;
        for (ULONG i = 0; i < packets; ++i)
        {
            ULONGLONG offset = ULONGLONG(i) * packetBytes;
            isochUrb->IsoPacket[i].Offset = ULONG(offset);
            // Output without flags states each packet's size; on input the bus fills it.
            if (Flags == 0 && offset < Length)
                isochUrb->IsoPacket[i].Length =
                    Length - ULONG(offset) < packetBytes ? Length - ULONG(offset) : packetBytes;
        }
    }
    else
    {
        urb = static_cast<PURB>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), POOL_TAG_USBA));
        if (urb == NULL)
        {
            status = STATUS_INSUFFICIENT_RESOURCES;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
        // The short-transfer flag lets an IN transfer that ends early complete successfully; the
        // completion then reports the bytes that really moved.
        UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), Pipe->PipeHandle,
                                               Buffer, NULL, Length, Flags | USBD_SHORT_TRANSFER_OK, NULL);
    }
    request->Urb = urb;
    // From here on the completion owns the block and the context, whatever the bus does.
    status = SubmitUrbAsync(urb, request);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    // Reached with a failure only while the URB and context are still ours, because SubmitUrbAsync
    // fails only before the IRP is sent. Each URB goes back to where it came from: isochronous
    // ones to the lookaside list, others to pool.
    if (!NT_SUCCESS(status))
    {
        if (urb != NULL)
        {
            if (isoch)
                FreeIsochUrb(urb);
            else
                ExFreePoolWithTag(urb, POOL_TAG_USBA);
        }
        if (request != NULL)
            FreeRequestContext(request);
    }
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBCL::SubmitUrbAsync(PURB Urb, UsbRequestContext* Context)
{
    // Sends a URB without waiting. Context must come from AllocateRequestContext, an isochronous
    // URB from AllocateIsochUrb and any other from pool, because the completion routine releases
    // them that way. On a failure status both still belong to the caller.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PIRP irp = NULL;
    PIO_STACK_LOCATION next = NULL;

    if (Urb == NULL || Context == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (m_TargetDevice == NULL)
    {
        status = STATUS_INVALID_DEVICE_STATE;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    irp = GetIrp();
    if (irp == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    Context->Urb = Urb;
    Context->Transport = this;
    // Recorded now because the bus overwrites the URB's length with what it moved. The completion
    // uses this value as the upper limit for everything it reports or copies. All context fields
    // must be set before IoCallDriver, since the completion may run inside that call.
    Context->SubmittedLength = TransferLengthOf(Urb);

    next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    // The three TRUE values call the routine on success, error and cancellation alike. Without any
    // one of them, that outcome would leak the URB, the context and the IRP.
    IoSetCompletionRoutine(irp, _UrbCompletionRoutine, Context, TRUE, TRUE, TRUE);
    // The outcome, even a refusal inside the bus's dispatch, comes through the completion
    // routine, which may already have run (and released Context) when this returns.
    IoCallDriver(m_TargetDevice, irp);

Exit:
    TRACE_EXIT(status);
    return status;
}

ULONG CUSBCL::CompactIsochInput(struct _URB_ISOCH_TRANSFER* Isoch, ULONG SubmittedLength, ULONG MaximumPacket,
                                ULONG Granule, PULONG Dropped)
{
    *Dropped = 0;
    // Packets arrive at fixed offsets but may be short, which leaves gaps between them. This
    // closes the gaps in place and returns the total. With 192-byte slots and lengths 192, 188 and
    // 192, the third packet moves from offset 384 to 380 and the result is 572. Dropped counts
    // refused packets; empty ones are not counted.
    PUCHAR buffer = static_cast<PUCHAR>(Isoch->TransferBuffer);
    if (buffer == NULL)
        return 0;
    // The pool's blocks hold at most MaxIsochPackets descriptors.
    ULONG packets = Isoch->NumberOfPackets < MaxIsochPackets ? Isoch->NumberOfPackets : MaxIsochPackets;
    // What the device sent is input: a packet longer than the endpoint takes, or one that
    // splits a sample frame, is left out whole rather than shifting what follows.
    auto usable = [&](const USBD_ISO_PACKET_DESCRIPTOR* Packet, ULONG Placed) -> ULONG {
        ULONG length = Packet->Length;
        if (length == 0)
            return 0;
        // A Granule of 0 turns the sample-frame test off. With a granule of 4, a packet of 190
        // bytes leaves a remainder of 2 and is dropped whole.
        if (length > MaximumPacket || (Granule != 0 && length % Granule != 0) ||
            UsablePacketBytes(Packet, Placed, SubmittedLength) != length)
        {
            ++*Dropped;
            return 0;
        }
        return length;
    };
    ULONG placed = 0;
    ULONG i = 0;
    // Packets already back to back stay where they are ...
    for (; i < packets; ++i)
    {
        // A short, empty or refused packet leaves placed behind the next packet's offset, so the
        // loop stops at the first packet that really has to move.
        if (Isoch->IsoPacket[i].Offset != placed)
            break;
        placed += usable(&Isoch->IsoPacket[i], placed);
    }
    // ... from the first gap on, each moves down behind the bytes before it (a move may
    // overlap its source).
    for (; i < packets; ++i)
    {
        ULONG length = usable(&Isoch->IsoPacket[i], placed);
        if (length != 0)
            RtlMoveMemory(buffer + placed, buffer + Isoch->IsoPacket[i].Offset, length);
        placed += length;
    }
    return placed;
}

NTSTATUS CUSBCL::_UrbCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    // The IRP was allocated without a stack location for this driver, so the I/O manager has no
    // device object of ours to pass here.
    UNREFERENCED_PARAMETER(DeviceObject);
    TRACE_ENTRY();
    auto* request = static_cast<UsbRequestContext*>(Context);
    if (request == NULL || request->Urb == NULL || request->Transport == NULL)
    {
        TRACE_FAILURE(STATUS_INVALID_PARAMETER);
        TRACE_EXIT(STATUS_MORE_PROCESSING_REQUIRED);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Kept in locals because the request context is released before the last uses of the
    // transport, and the IRP goes back to the pool before the status is traced.
    CUSBCL* transport = request->Transport;
    PURB urb = request->Urb;
    NTSTATUS ioStatus = Irp->IoStatus.Status;
    BOOLEAN isoch = urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
    ULONG bytes = 0;
    ULONG frames = 0;

    if (NT_SUCCESS(ioStatus))
    {
        // Input needs its gaps closed before the byte count means anything; other transfers report
        // the length the bus wrote back. After a failure bytes stays 0, but the callback still
        // runs.
        if (isoch && (urb->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0)
        {
            ULONG dropped = 0;
            bytes = CompactIsochInput(&urb->UrbIsochronousTransfer, request->SubmittedLength,
                                      request->Pipe.MaximumPacketSize, request->PacketGranule, &dropped);
            // An interlocked add because several completions may update the caller's counter at
            // the same time on different processors.
            if (dropped != 0 && request->DroppedPackets != NULL)
                InterlockedExchangeAdd(request->DroppedPackets, LONG(dropped));
        }
        else
        {
            // Never more than was sent, whatever the bus wrote back.
            bytes = TransferLengthOf(urb);
            if (bytes > request->SubmittedLength)
                bytes = request->SubmittedLength;
        }
    }

    // Called for failures as well as successes, and before the URB is released, so it may still
    // look into the block.
    transport->OnUrbComplete(ioStatus, urb);
    if (isoch)
    {
        ULONG packets = urb->UrbIsochronousTransfer.NumberOfPackets;
        // Worked out before the URB is freed, since the packet count is read from it. Transfers
        // that are not isochronous report 0 frames.
        frames = transport->PacketsToFrames(packets < MaxIsochPackets ? packets : MaxIsochPackets, &request->Pipe);
    }

    // The block goes back first, so the callback can build the next transfer from it.
    if (isoch)
        transport->FreeIsochUrb(urb);
    else
        ExFreePool(urb);
    request->Urb = NULL;

    // May run at DISPATCH_LEVEL, so it must not wait. It can start the next transfer, but this
    // request's context and IRP are still in use here, so the new transfer takes another of each.
    if (request->Callback != NULL)
        request->Callback(ioStatus, bytes, request->CallerContext, frames);

    if (request->ExtraBuffer != NULL)
        ExFreePool(request->ExtraBuffer);
    request->ExtraBuffer = NULL;
    transport->FreeRequestContext(request);
    // The IRP can be picked up by another thread as soon as it is in the list, so nothing may
    // touch it after this line.
    transport->PutIrp(Irp);

    if (!NT_SUCCESS(ioStatus))
        TRACE_FAILURE(ioStatus);
    TRACE_EXIT(ioStatus);
    // The request is ours: it is never completed further up.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------------------
// Pools. Untraced: each runs several times per transfer, at DISPATCH_LEVEL.

UsbRequestContext* CUSBCL::AllocateRequestContext()
{
    // Returns a zeroed context, so optional fields such as ExtraBuffer and Callback start as NULL,
    // which the completion routine tests for.
    auto* request = static_cast<UsbRequestContext*>(ExAllocateFromNPagedLookasideList(&m_ContextPool));
    if (request != NULL)
    {
        RtlZeroMemory(request, sizeof(*request));
        request->Transport = this;
    }
    return request;
}

VOID CUSBCL::FreeRequestContext(UsbRequestContext* Context)
{
    if (Context != NULL)
        ExFreeToNPagedLookasideList(&m_ContextPool, Context);
}

PURB CUSBCL::AllocateIsochUrb()
{
    // The block comes back uncleared and sized for the maximum packet count. Whoever fills it must
    // clear the part it uses.
    return static_cast<PURB>(ExAllocateFromNPagedLookasideList(&m_IsochUrbPool));
}

VOID CUSBCL::FreeIsochUrb(PURB Urb)
{
    if (Urb != NULL)
        ExFreeToNPagedLookasideList(&m_IsochUrbPool, Urb);
}

PIRP CUSBCL::GetIrp()
{
    // Prefers an idle IRP and allocates a new one when the list is empty, so the pool size is no
    // limit on the transfers in flight. The result has no completion routine or parameters set;
    // NULL means that allocation failed or no target is set.
    PIRP irp = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_IrpLock, &irql);
    if (!IsListEmpty(&m_FreeIrps))
    {
        irp = CONTAINING_RECORD(RemoveHeadList(&m_FreeIrps), IRP, Tail.Overlay.ListEntry);
        --m_FreeIrpCount;
    }
    KeReleaseSpinLock(&m_IrpLock, irql);

    if (irp != NULL)
        IoReuseIrp(irp, STATUS_SUCCESS);
    else if (m_TargetDevice != NULL)
        irp = IoAllocateIrp(m_TargetDevice->StackSize, FALSE);
    return irp;
}

VOID CUSBCL::PutIrp(PIRP Irp)
{
    if (Irp == NULL)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&m_IrpLock, &irql);
    // Uses the link inside the IRP itself, so returning one cannot fail for lack of memory. IRPs
    // that GetIrp allocated on demand are kept as well, so the pool grows to the peak number in
    // flight.
    InsertTailList(&m_FreeIrps, &Irp->Tail.Overlay.ListEntry);
    ++m_FreeIrpCount;
    KeReleaseSpinLock(&m_IrpLock, irql);
}

NTSTATUS CUSBCL::AllocateIrpPool(ULONG Count)
{
    // Fails only without a target device. A shortage of memory merely leaves fewer IRPs in the
    // pool and still returns success.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    if (m_TargetDevice == NULL)
    {
        status = STATUS_INVALID_DEVICE_STATE;
    }
    else
    {
        for (ULONG i = 0; i < Count; ++i)
        {
            // One that cannot be had now is allocated on demand later.
            PIRP irp = IoAllocateIrp(m_TargetDevice->StackSize, FALSE);
            if (irp != NULL)
                PutIrp(irp);
        }
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

VOID CUSBCL::FreeIrpPool()
{
    // Removes one IRP at a time so that the spin lock is not held across IoFreeIrp. The loop ends
    // when the list is found empty.
    TRACE_ENTRY();
    for (;;)
    {
        PIRP irp = NULL;
        KIRQL irql;
        KeAcquireSpinLock(&m_IrpLock, &irql);
        if (!IsListEmpty(&m_FreeIrps))
        {
            irp = CONTAINING_RECORD(RemoveHeadList(&m_FreeIrps), IRP, Tail.Overlay.ListEntry);
            --m_FreeIrpCount;
        }
        KeReleaseSpinLock(&m_IrpLock, irql);
        if (irp == NULL)
            break;
        IoFreeIrp(irp);
    }
    TRACE_EXIT(STATUS_SUCCESS);
}

ULONG CUSBCL::GetFreeIrpCount()
{
    // The count is a snapshot: other processors may take or return IRPs as soon as the lock is
    // released.
    KIRQL irql;
    KeAcquireSpinLock(&m_IrpLock, &irql);
    ULONG count = m_FreeIrpCount;
    KeReleaseSpinLock(&m_IrpLock, irql);
    return count;
}

NTSTATUS CUSBCL::CallLowerDriver(PIRP Irp)
{
    // Forwards an IRP whose next stack location the caller has already set up. STATUS_PENDING
    // passes NT_SUCCESS and is returned as it is, so completion is the caller's to track, and the
    // IRP is not touched after the call.
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (Irp != NULL && m_TargetDevice != NULL)
        status = IoCallDriver(m_TargetDevice, Irp);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}
