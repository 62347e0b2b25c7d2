// The driver's USB client layer, CUSBCL: the device's standard descriptors, configuration and
// alternate selection, the pipe information of every interface, synchronous control requests,
// asynchronous isochronous transfers, and the pools (requests, request blocks, request
// contexts) the streaming code builds its transfers from. It knows nothing of audio; the
// audio-class device model derives from it, and every request goes to the one target device
// (the physical device object) given to Initialize.
//
// What the device and the bus answer is outside input: a short or malformed descriptor, or a
// select answer whose interface records do not fit, gives STATUS_NOT_SUPPORTED and is never
// read or copied past the bytes that were actually returned.
//
// Teardown order: every asynchronous request must have completed (the streams abort their
// pipes and wait) before the object is destroyed; the destructor then frees the idle
// requests, the interface table, the descriptor copies, drops the bus interface and deletes
// both lookaside lists.
#pragma once

#include <wdm.h>

#include <usb.h>
#include <usbbusif.h>
#include <usbdi.h>
#include <usbdlib.h>

class CUSBCL;

// Called once per asynchronous request inside the completion routine: at DISPATCH_LEVEL for
// a request the bus accepted, at the submitter's IRQL for one it refused inside IoCallDriver:
// the request's I/O status, the bytes transferred (0 when the request failed; for an
// isochronous input, the received bytes, contiguous at the start of the buffer), the
// caller's context and the 1 ms bus frames the transfer's packets span (0 for a request that
// is not isochronous). It may submit further transfers; it must not wait.
typedef VOID (*UsbCompletionCallback)(NTSTATUS IoStatus, ULONG Bytes, PVOID Context, ULONG Frames);

// One asynchronous request, from the transport's context pool. The pipe is kept by value: the
// interface table entry it was copied from may be replaced by a later alternate selection
// while the request is in flight.
struct UsbRequestContext
{
    PURB Urb;
    USBD_PIPE_INFORMATION Pipe;
    UsbCompletionCallback Callback;
    PVOID CallerContext;
    CUSBCL* Transport;
    // Freed with ExFreePool after the callback (the length-prefixed render packets).
    PVOID ExtraBuffer;
    ULONG ExtraBufferSize;
    // The block's TransferBufferLength when it was sent (the bus rewrites the block's copy):
    // the bound of every packet an isochronous input may move in the compaction.
    ULONG SubmittedLength;
    // Isochronous input only: a received packet whose Length is not a whole multiple of
    // PacketGranule (0: any length) or exceeds the pipe's MaximumPacketSize is dropped from the
    // compaction and, when DroppedPackets is given, counted there (interlocked; the counter
    // belongs to the submitter and outlives the request).
    ULONG PacketGranule;
    LONG volatile* DroppedPackets;
};

class CUSBCL
{
public:
    // Room of every block in the isochronous pool: the tuning values cap a transfer at 5 ms,
    // 40 high-speed packets.
    static constexpr ULONG MaxIsochPackets = 40;
    static constexpr ULONG IsochUrbBytes = ULONG(GET_ISO_URB_SIZE(MaxIsochPackets));
    // Requests put into the pool when Initialize is given 0.
    static constexpr ULONG DefaultIrpCount = 10;

    // Cannot fail: every field empty, the spin lock, mutex, lookaside lists and the empty IRP
    // list made ready. PASSIVE_LEVEL.
    CUSBCL();
    // No request may be in flight. PASSIVE_LEVEL.
    virtual ~CUSBCL();
    CUSBCL(const CUSBCL&) = delete;
    CUSBCL& operator=(const CUSBCL&) = delete;

    // The hook called in every completion, before the caller's callback, at the callback's
    // IRQL (see UsbCompletionCallback).
    virtual VOID OnUrbComplete(NTSTATUS IoStatus, PURB Urb) = 0;

    // Keeps the target, fills the IRP pool (IrpCount, 0 meaning DefaultIrpCount; a request
    // that cannot be had is skipped), takes the bus interface and the high-speed flag, then
    // reads the device descriptor, the whole configuration and string descriptor 0; the first
    // failure ends it and is returned. STATUS_NOT_SUPPORTED for a descriptor shorter than
    // asked for, of the wrong type, a configuration whose wTotalLength is below 9 or changes
    // between the two reads, a string descriptor 0 whose bLength is below 2 or changes between
    // the two reads. STATUS_INVALID_PARAMETER without a target, STATUS_INVALID_DEVICE_STATE
    // when Initialize ran before, even if it failed (the adapter gives up a device whose
    // start failed). PASSIVE_LEVEL.
    NTSTATUS Initialize(PDEVICE_OBJECT TargetDevice, ULONG IrpCount);

    // Sends the block (IOCTL_INTERNAL_USB_SUBMIT_URB) and waits without time-out; returns the
    // request's final status (not the block's Hdr.Status). STATUS_INSUFFICIENT_RESOURCES when
    // no request can be built. PASSIVE_LEVEL.
    NTSTATUS SubmitUrbSync(PURB Urb);
    // Sends the block with a request from the IRP pool and _UrbCompletionRoutine, and returns
    // STATUS_SUCCESS at once: the outcome, even a failure inside the bus's dispatch, arrives
    // through the context's callback. STATUS_INSUFFICIENT_RESOURCES when no request can be
    // had; the block and context are then still the caller's. IRQL <= DISPATCH_LEVEL.
    NTSTATUS SubmitUrbAsync(PURB Urb, UsbRequestContext* Context);

    // One synchronous class or vendor control request. STATUS_INVALID_PARAMETER, before
    // anything is sent, when the type bits (6-5) are neither class nor vendor, the recipient
    // (bits 4-0) is above 3, or wLength is not 0 and Buffer is NULL. *Returned (when given) :=
    // the bytes the data stage moved, 0 on failure. PASSIVE_LEVEL.
    NTSTATUS VendorOrClassRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex, USHORT wLength,
                                  PVOID Buffer, PULONG Returned = NULL);

    // URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL / URB_FUNCTION_ABORT_PIPE, synchronous.
    // STATUS_INVALID_PARAMETER for a NULL pipe or a zero handle, STATUS_UNSUCCESSFUL above
    // PASSIVE_LEVEL. An abort returns after every transfer pending on the pipe completed.
    NTSTATUS ResetPipe(const USBD_PIPE_INFORMATION* Pipe);
    NTSTATUS AbortPipe(const USBD_PIPE_INFORMATION* Pipe);

    // A new array (non-paged, "USBA") of one entry per interface number 0 to bNumInterfaces - 1
    // that has an alternate setting 0, then a null entry; *Count := the entries before it.
    // NULL (and *Count 0) without a configuration or memory, NULL for a NULL Count. The caller
    // frees it. PASSIVE_LEVEL.
    PUSBD_INTERFACE_LIST_ENTRY CreateInterfaceList(PULONG Count);

    // Selects the configuration with List's first Count entries and replaces the interface
    // table with copies of their answered records. On any failure once the request was sent
    // the table is left empty. STATUS_INSUFFICIENT_RESOURCES for a missing block, table or
    // copy; STATUS_INVALID_PARAMETER when List holds fewer than Count entries;
    // STATUS_NOT_SUPPORTED when an answered record does not fit its place in the block.
    // PASSIVE_LEVEL.
    NTSTATUS ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY List, ULONG Count);

    // Selects alternate AlternateSetting of interface InterfaceNumber and replaces its table
    // entry with the answer, all under the interface mutex. STATUS_UNSUCCESSFUL when an empty
    // entry is met before the interface; STATUS_INVALID_PARAMETER when the table or the
    // configuration lacks the interface or alternate; STATUS_NOT_SUPPORTED when the answered
    // record does not fit the block. PASSIVE_LEVEL.
    NTSTATUS SelectAlternate(UCHAR InterfaceNumber, UCHAR AlternateSetting);

    // Under the interface mutex: frees entry Index and replaces it with a copy of Length bytes
    // of Interface. Without memory the entry stays empty and STATUS_INSUFFICIENT_RESOURCES is
    // returned. STATUS_INVALID_PARAMETER (entry untouched) for an Index outside the table or a
    // record whose Length does not hold its header and NumberOfPipes pipes. PASSIVE_LEVEL.
    NTSTATUS SetInterfaceInformation(ULONG Index, const USBD_INTERFACE_INFORMATION* Interface);

    // The pipe with that EndpointAddress over every stored interface (a later interface's
    // match wins), or NULL. The pointer lives in the interface table: it is valid until that
    // entry is replaced by the next selection. PASSIVE_LEVEL.
    PUSBD_PIPE_INFORMATION FindPipe(UCHAR EndpointAddress);

    // IOCTL_INTERNAL_USB_CYCLE_PORT, waited for. PASSIVE_LEVEL.
    NTSTATUS CyclePort();

    // The two bus-interface queries of Initialize (IRP_MN_QUERY_INTERFACE, version 1, preset
    // to STATUS_NOT_SUPPORTED). GetBusInterface keeps the record and its reference until the
    // destructor; QueryIsHighSpeed reads IsDeviceHighSpeed from a second record and drops its
    // reference at once (STATUS_NOT_SUPPORTED when the record has no such routine).
    // PASSIVE_LEVEL.
    NTSTATUS GetBusInterface();
    NTSTATUS QueryIsHighSpeed();

    // The current bus frame number through the bus interface's QueryBusTime; its status, or
    // STATUS_UNSUCCESSFUL without a bus context or routine. IRQL <= DISPATCH_LEVEL.
    NTSTATUS GetCurrentFrameNumber(PULONG Frame);

    // The pipe's packet interval in (micro)frames: bInterval for a device below USB 2.0
    // (bcdUSB < 0x0200), else 2^(bInterval - 1); 0 for a NULL or non-isochronous pipe, and
    // for a bInterval of 0 or above 16 in the exponent form. Any IRQL.
    ULONG GetPipeInterval(const USBD_PIPE_INFORMATION* Pipe) const;
    // 1 ms frames that Packets packets span: high speed (Packets x interval + 7) / 8, else
    // Packets x interval; 0 without a pipe. Any IRQL.
    ULONG PacketsToFrames(ULONG Packets, const USBD_PIPE_INFORMATION* Pipe) const;
    // TRUE for a non-isochronous endpoint and for an isochronous one whose bInterval is below 5
    // (high speed) or 16 (full speed). FALSE for NULL, for a descriptor shorter than 7 bytes,
    // and for one that starts inside the configuration copy but runs past its end.
    BOOLEAN IsEndpointUsable(const USB_ENDPOINT_DESCRIPTOR* Endpoint) const;

    // Transfer with USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP. PacketGranule and
    // DroppedPackets: see UsbRequestContext.
    NTSTATUS IsochRead(const USBD_PIPE_INFORMATION* Pipe, PVOID Buffer, ULONG Length, UsbCompletionCallback Callback,
                       PVOID Context, ULONG StartFrame, ULONG PacketGranule = 0, LONG volatile* DroppedPackets = NULL);
    // One asynchronous transfer on Pipe (copied into the request context). Isochronous:
    // ceil(Length / MaximumPacketSize) packets, on a high-speed bus with bInterval 1 to 4
    // rounded up to whole 1 ms frames, packet i at i x MaximumPacketSize; other pipes: a bulk
    // or interrupt transfer with USBD_SHORT_TRANSFER_OK. STATUS_INVALID_PARAMETER, before
    // anything is taken, for a NULL pipe, a NULL buffer with a non-zero length, an isochronous
    // MaximumPacketSize of 0 or more than MaxIsochPackets packets. STATUS_BUFFER_TOO_SMALL for
    // an isochronous input whose Length is below packets x MaximumPacketSize after the
    // rounding: the host writes every packet's full size at its offset, so a read must be
    // whole packets of whole frames. STATUS_INSUFFICIENT_RESOURCES when a pool is empty
    // (everything taken goes back). The callback runs only when STATUS_SUCCESS is returned.
    // IRQL <= DISPATCH_LEVEL.
    NTSTATUS Transfer(const USBD_PIPE_INFORMATION* Pipe, PVOID Buffer, ULONG Length, ULONG Flags,
                      UsbCompletionCallback Callback, PVOID Context, ULONG StartFrame, ULONG PacketGranule = 0,
                      LONG volatile* DroppedPackets = NULL);
    // The bytes an isochronous input of Packets packets on Pipe needs (the high-speed rounding
    // to whole frames applied); 0 for a NULL or non-isochronous pipe, a MaximumPacketSize of 0
    // or more than MaxIsochPackets packets. Any IRQL.
    ULONG IsochInputBytes(const USBD_PIPE_INFORMATION* Pipe, ULONG Packets) const;

    // Pools, for the streaming code that builds its own transfers. IRQL <= DISPATCH_LEVEL.
    // A context comes zeroed (no caller context, no extra buffer) with Transport set.
    UsbRequestContext* AllocateRequestContext();
    VOID FreeRequestContext(UsbRequestContext* Context);
    // An isochronous block of IsochUrbBytes (uninitialised), NULL when none can be had.
    PURB AllocateIsochUrb();
    VOID FreeIsochUrb(PURB Urb);
    // The oldest idle request, made ready with IoReuseIrp, or a new one (the target's stack
    // size) when none is idle; NULL without a target or memory.
    PIRP GetIrp();
    // Appends a request that came back to its owner (so one allocated on demand joins the pool).
    VOID PutIrp(PIRP Irp);
    // Adds Count new requests; one that cannot be had is skipped. STATUS_INVALID_DEVICE_STATE
    // without a target.
    NTSTATUS AllocateIrpPool(ULONG Count);
    // Frees every idle request.
    VOID FreeIrpPool();
    // Passes a prepared request (next stack location filled) to the target device.
    NTSTATUS CallLowerDriver(PIRP Irp);

    BOOLEAN IsHighSpeed() const { return m_HighSpeed; }
    const USB_DEVICE_DESCRIPTOR* GetDeviceDescriptor() const { return &m_DeviceDescriptor; }
    // The whole configuration (wTotalLength bytes), NULL before Initialize read it.
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() const { return m_ConfigurationDescriptor; }
    // String descriptor 0 (bLength bytes), NULL before Initialize read it.
    PUSB_STRING_DESCRIPTOR GetLanguageIds() const { return m_LanguageIds; }
    PDEVICE_OBJECT GetTargetDevice() const { return m_TargetDevice; }
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() const { return m_ConfigurationHandle; }
    ULONG GetInterfaceCount() const { return m_InterfaceCount; }
    // Table entry Index (NULL when empty or outside the table); valid until it is replaced.
    PUSBD_INTERFACE_INFORMATION GetInterfaceInformation(ULONG Index);
    // Idle requests in the IRP pool.
    ULONG GetFreeIrpCount();

protected:
    // Frees every table entry and the table; count 0. Caller holds the interface mutex.
    VOID FreeInterfaceTable();
    // Reads Length bytes of descriptor (Type, Index) in LanguageId into Buffer;
    // *Returned := the bytes the device returned.
    NTSTATUS GetDescriptor(UCHAR Type, UCHAR Index, USHORT LanguageId, PVOID Buffer, ULONG Length, PULONG Returned);
    NTSTATUS ReadWholeDescriptor(UCHAR Type, ULONG Length, PVOID* Copy);
    NTSTATUS ReadConfigurationDescriptor();
    NTSTATUS ReadLanguageIds();
    // IRP_MN_QUERY_INTERFACE for the USB bus interface, version 1, into Record (zeroed on
    // failure).
    NTSTATUS QueryBusInterface(PUSB_BUS_INTERFACE_USBDI_V1 Record);
    // An internal device-control request with Argument1, sent and waited for.
    NTSTATUS SendInternalIoctlSync(ULONG IoControlCode, PVOID Argument1);
    NTSTATUS SendPipeRequest(USHORT Function, const USBD_PIPE_INFORMATION* Pipe);

    static NTSTATUS _UrbCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
    // The compaction of an isochronous input: moves the packets' bytes down so they lie back
    // to back from the buffer's start and returns their total. A packet whose bytes do not lie
    // inside the submitted length, or would land past it, a packet longer than MaximumPacket,
    // and one that is not whole multiples of Granule (0: any) count as empty; *Dropped := the
    // packets with bytes that were left out so.
    static ULONG CompactIsochInput(struct _URB_ISOCH_TRANSFER* Isoch, ULONG SubmittedLength, ULONG MaximumPacket,
                                   ULONG Granule, PULONG Dropped);

    BOOLEAN m_HighSpeed;                                     // from the bus interface
    USB_DEVICE_DESCRIPTOR m_DeviceDescriptor;                // copied, 18 bytes
    PUSB_CONFIGURATION_DESCRIPTOR m_ConfigurationDescriptor; // wTotalLength bytes ("USBA")
    PDEVICE_OBJECT m_TargetDevice;                           // every request goes here
    USBD_CONFIGURATION_HANDLE m_ConfigurationHandle;         // from the last configuration request
    ULONG m_InterfaceCount;                                  // guarded by m_InterfaceMutex
    PUSBD_INTERFACE_INFORMATION* m_InterfaceTable;           // m_InterfaceCount entries ("USBA"), guarded likewise
    KMUTEX m_InterfaceMutex;                                 // never taken by completions
    PUSB_STRING_DESCRIPTOR m_LanguageIds;                    // string descriptor 0, bLength bytes ("USBA")
    USB_BUS_INTERFACE_USBDI_V1 m_BusInterface;               // referenced until the destructor
    NPAGED_LOOKASIDE_LIST m_ContextPool;                     // UsbRequestContext, "USBA"
    NPAGED_LOOKASIDE_LIST m_IsochUrbPool;                    // IsochUrbBytes blocks, "USBA"
    KSPIN_LOCK m_IrpLock;                                    // guards m_FreeIrps and m_FreeIrpCount
    LIST_ENTRY m_FreeIrps;                                   // idle requests, through Tail.Overlay.ListEntry
    ULONG m_FreeIrpCount;
};

// The request blocks the transport builds, by the layer's own sizes. The target's numbers are
// checked in the 32-bit build; the pointer-free parts hold on both.
namespace UsbTransportLayout
{
constexpr bool IsochBlocksGrowByPacket()
{
    for (SIZE_T n = 1; n <= CUSBCL::MaxIsochPackets; ++n)
        if (GET_ISO_URB_SIZE(n) - GET_ISO_URB_SIZE(n - 1) != sizeof(USBD_ISO_PACKET_DESCRIPTOR))
            return false;
    return true;
}
static_assert(IsochBlocksGrowByPacket());
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18 && sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);

#if defined(__i386__)
constexpr bool IsochBlocksAre96Plus12n()
{
    for (SIZE_T n = 0; n <= CUSBCL::MaxIsochPackets; ++n)
        if (GET_ISO_URB_SIZE(n) != 96 + 12 * n)
            return false;
    return true;
}
constexpr bool SelectInterfaceBlocksAre36Plus20n()
{
    for (SIZE_T n = 0; n <= 32; ++n)
        if (GET_SELECT_INTERFACE_REQUEST_SIZE(n) != 36 + 20 * n)
            return false;
    return true;
}
static_assert(CUSBCL::IsochUrbBytes == 576);
static_assert(IsochBlocksAre96Plus12n());
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 80);
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 80);
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 72);
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 24);
static_assert(SelectInterfaceBlocksAre36Plus20n());
// The interface record's Length is the select-interface block's size less 20.
static_assert(offsetof(struct _URB_SELECT_INTERFACE, Interface) == 20);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20);
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 36);
#endif
} // namespace UsbTransportLayout
