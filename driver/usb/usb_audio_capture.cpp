// Capture and feedback transfers of CUSBAudioCL: the capture isochronous read, the read of the
// render interface's explicit feedback endpoint with the decoding and averaging of its values,
// the check that turns a device value into one the render path may use, and the aborts and
// resets of the streaming pipes.
//
// Feedback values are 16.16 sample frames per (micro)frame. On the wire a full-speed endpoint
// sends 3 bytes of 10.14, a high-speed one 4 bytes of 16.16, little-endian; every packet is
// device input, and one of another length gives no value.
//
// StreamIn, RecvFeedback and the feedback completion run at IRQL <= DISPATCH_LEVEL on any
// processor; the aborts and resets wait and run at PASSIVE_LEVEL, from the stream threads.
#include "usb_audio.h"

#include "driver_trace.h"
#include "pool_tags.h"

namespace
{

constexpr ULONG kFeedbackBytesFullSpeed = 3; // 10.14
constexpr ULONG kFeedbackBytesHighSpeed = 4; // 16.16
constexpr ULONG kOne = 0x10000;              // 1.0 in 16.16

// The completion of one abort request of RenderPipeAbort: wakes the waiting thread; the
// request stays its creator's.
NTSTATUS AbortCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_SOUND_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Capture transfers

NTSTATUS CUSBAudioCL::StreamIn(PVOID Buffer, ULONG Bytes, ULONG Milliseconds, UsbCompletionCallback Callback,
                               PVOID Context, ULONG StartFrame)
{
    UNREFERENCED_PARAMETER(Milliseconds);
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    AudioStreamingInterface* record = m_Capture;

    if (record == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (record->DataPipe == NULL)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // The transport refuses a buffer that does not hold every (rounded) packet, and leaves out
    // the packets that split a sample frame or exceed the packet size.
    status = IsochRead(record->DataPipe, Buffer, Bytes, Callback, Context, StartFrame, record->BytesPerFrame,
                       &m_Statistics.CapturePacketsDropped);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

ULONG CUSBAudioCL::GetCaptureTransferSize(ULONG Milliseconds)
{
    const AudioStreamingInterface* record = m_Capture;
    if (record == NULL || record->DataPipe == NULL || Milliseconds > CUSBCL::MaxIsochPackets)
        return 0;
    const PUSBD_PIPE_INFORMATION pipe = record->DataPipe;
    // One packet per (micro)frame interval: on high speed 8 / 2^(Interval - 1) per 1 ms frame.
    ULONG perFrame = 1;
    if (m_HighSpeed && pipe->Interval >= 1 && pipe->Interval <= 4)
        perFrame = 8u >> (pipe->Interval - 1);
    return IsochInputBytes(pipe, Milliseconds * perFrame);
}

// ---------------------------------------------------------------------------------------
// Feedback reads

ULONG CUSBAudioCL::GetFeedbackTransferSize()
{
    const AudioStreamingInterface* record = m_Render;
    if (record == NULL || record->FeedbackPipe == NULL)
        return 0;
    const PUSBD_PIPE_INFORMATION pipe = record->FeedbackPipe;
    ULONG bytes = pipe->MaximumPacketSize;
    // One 1 ms frame of packets; an Interval the bus cannot pace reads one packet.
    if (m_HighSpeed && pipe->Interval >= 1 && pipe->Interval <= 4)
        bytes <<= 4 - pipe->Interval;
    return bytes;
}

NTSTATUS CUSBAudioCL::RecvFeedback(PVOID Buffer, ULONG Bytes, UsbCompletionCallback Callback, PVOID Context)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    AudioStreamingInterface* record = m_Render;
    PUSBD_PIPE_INFORMATION pipe = NULL;
    UsbRequestContext* request = NULL;
    PURB urb = NULL;
    PIRP irp = NULL;
    ULONG packetBytes = 0;
    ULONGLONG packets = 1;

    if (record == NULL || record->FeedbackPipe == NULL || record->FeedbackPipe->PipeType != UsbdPipeTypeIsochronous ||
        Buffer == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    pipe = record->FeedbackPipe;
    packetBytes = pipe->MaximumPacketSize;
    if (packetBytes == 0)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (Bytes > packetBytes)
        packets = (ULONGLONG(Bytes) + packetBytes - 1) / packetBytes;
    if (packets > CUSBCL::MaxIsochPackets)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // The host may write a whole packet at every packet's offset.
    if (packets * packetBytes > Bytes)
    {
        status = STATUS_BUFFER_TOO_SMALL;
        TRACE_FAILURE_GOTO(status, Exit);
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
    request->Pipe = *pipe;
    request->SubmittedLength = Bytes;

    urb = AllocateIsochUrb();
    if (urb == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    {
        const ULONG urbBytes = ULONG(GET_ISO_URB_SIZE(packets));
        RtlZeroMemory(urb, urbBytes);
        struct _URB_ISOCH_TRANSFER* isoch = &urb->UrbIsochronousTransfer;
        isoch->Hdr.Length = USHORT(urbBytes);
        isoch->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        isoch->PipeHandle = pipe->PipeHandle;
        isoch->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
        isoch->TransferBuffer = Buffer;
        isoch->TransferBufferLength = Bytes;
        isoch->NumberOfPackets = ULONG(packets);
        for (ULONG i = 0; i < ULONG(packets); ++i)
            isoch->IsoPacket[i].Offset = i * packetBytes;
    }
    request->Urb = urb;

    irp = GetIrp();
    if (irp == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
        IoSetCompletionRoutine(irp, _FeedbackCompletionRoutine, request, TRUE, TRUE, TRUE);
    }
    // From here the completion owns the block, the context and the request, whatever the bus
    // does; it may already have run when this returns.
    CallLowerDriver(irp);

Exit:
    if (!NT_SUCCESS(status))
    {
        if (urb != NULL)
            FreeIsochUrb(urb);
        if (request != NULL)
            FreeRequestContext(request);
    }
    TRACE_EXIT(status);
    return status;
}

ULONG CUSBAudioCL::DecodeFeedback(NTSTATUS IoStatus, const struct _URB_ISOCH_TRANSFER* Isoch, ULONG SubmittedLength,
                                  ULONG MaximumPacket)
{
    AudioStreamingInterface* record = m_Render;
    if (!NT_SUCCESS(IoStatus))
    {
        InterlockedIncrement(&m_Statistics.FeedbackReadsFailed);
        return 0;
    }
    if (record == NULL)
        return 0;
    if (Isoch->TransferBufferLength == 0)
        return record->LastValidFeedback;
    const UCHAR* data = static_cast<const UCHAR*>(Isoch->TransferBuffer);
    if (data == NULL || MaximumPacket == 0)
        return 0;

    const ULONG valueBytes = m_HighSpeed ? kFeedbackBytesHighSpeed : kFeedbackBytesFullSpeed;
    // Only the packets that were sent: the bus's NumberOfPackets is not trusted further.
    ULONG packets = SubmittedLength / MaximumPacket;
    if (packets > Isoch->NumberOfPackets)
        packets = Isoch->NumberOfPackets;
    if (packets > CUSBCL::MaxIsochPackets)
        packets = CUSBCL::MaxIsochPackets;
    // In 64 bits: eight values near 2^32 must not wrap into one that passes the value check.
    ULONGLONG sum = 0;
    ULONG count = 0;
    ULONG last = 0;
    for (ULONG i = 0; i < packets; ++i)
    {
        const USBD_ISO_PACKET_DESCRIPTOR& packet = Isoch->IsoPacket[i];
        if (USBD_ERROR(packet.Status) || packet.Length == 0)
            continue;
        if (packet.Length != valueBytes || packet.Offset > SubmittedLength ||
            SubmittedLength - packet.Offset < packet.Length)
        {
            InterlockedIncrement(&m_Statistics.FeedbackPacketsDropped);
            continue;
        }
        const UCHAR* b = data + packet.Offset;
        ULONG value = 0;
        if (valueBytes == kFeedbackBytesFullSpeed)
            value = ((ULONG(b[2]) << 16) | (ULONG(b[1]) << 8) | ULONG(b[0])) << 2;
        else
            value = (ULONG(b[3]) << 24) | (ULONG(b[2]) << 16) | (ULONG(b[1]) << 8) | ULONG(b[0]);
        sum += value;
        ++count;
        last = value;
    }
    if (count == 0)
        return 0;
    // Several reads may complete at once on different processors: the last store wins whole.
    if (last != 0)
        InterlockedExchange(reinterpret_cast<LONG volatile*>(&record->LastValidFeedback), LONG(last));
    return ULONG(sum / count);
}

NTSTATUS CUSBAudioCL::_FeedbackCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    TRACE_ENTRY();
    auto* request = static_cast<UsbRequestContext*>(Context);
    if (request == NULL || request->Urb == NULL || request->Transport == NULL)
    {
        TRACE_FAILURE(STATUS_INVALID_PARAMETER);
        TRACE_EXIT(STATUS_MORE_PROCESSING_REQUIRED);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    auto* model = static_cast<CUSBAudioCL*>(request->Transport);
    PURB urb = request->Urb;
    const NTSTATUS ioStatus = Irp->IoStatus.Status;
    const ULONG value = model->DecodeFeedback(ioStatus, &urb->UrbIsochronousTransfer, request->SubmittedLength,
                                              request->Pipe.MaximumPacketSize);

    if (request->Callback != NULL)
        request->Callback(ioStatus, value, request->CallerContext, 0);

    model->FreeIsochUrb(urb);
    request->Urb = NULL;
    model->FreeRequestContext(request);
    model->PutIrp(Irp);

    if (!NT_SUCCESS(ioStatus))
        TRACE_FAILURE(ioStatus);
    TRACE_EXIT(ioStatus);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

ULONG CUSBAudioCL::CheckFeedbackValue(ULONG Value)
{
    const ULONG nominal = GetNominalFeedback(0);
    // Unsigned 32-bit bounds: for a nominal value below 1.0 the lower bound wraps and every
    // device value is replaced, which keeps the render path at the nominal rate.
    if (Value != 0 && Value >= kOne && Value >= nominal - kOne && Value <= nominal + kOne)
        return Value;
    return nominal;
}

// ---------------------------------------------------------------------------------------
// Pipe aborts and resets

NTSTATUS CUSBAudioCL::RenderPipeAbort()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    AudioStreamingInterface* record = m_Render;
    PUSBD_PIPE_INFORMATION pipes[2] = {};
    URB urbs[2];
    KEVENT events[2];
    PIRP irps[2] = {};
    PVOID waits[2] = {};
    ULONG sent = 0;
    BOOLEAN skipped = FALSE;

    if (record == NULL || record->DataPipe == NULL)
        goto Exit;
    if (record->FeedbackPipe == NULL)
    {
        status = AbortPipe(record->DataPipe);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE(status);
        goto Exit;
    }
    if (record->DataPipe->PipeHandle == NULL)
    {
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
    {
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    pipes[0] = record->DataPipe;
    if (record->FeedbackPipe->PipeHandle != NULL)
        pipes[1] = record->FeedbackPipe;

    // Both are sent before either is waited for: the pipes drain at once.
    for (ULONG i = 0; i < 2; ++i)
    {
        if (pipes[i] == NULL)
            continue;
        RtlZeroMemory(&urbs[i], sizeof(struct _URB_PIPE_REQUEST));
        urbs[i].UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
        urbs[i].UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
        urbs[i].UrbPipeRequest.PipeHandle = pipes[i]->PipeHandle;
        irps[i] = IoAllocateIrp(GetTargetDevice()->StackSize, FALSE);
        if (irps[i] == NULL)
        {
            // That pipe is not aborted: the caller must not take it for drained.
            skipped = TRUE;
            continue;
        }
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irps[i]);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &urbs[i];
        IoSetCompletionRoutine(irps[i], AbortCompletionRoutine, &events[i], TRUE, TRUE, TRUE);
        IoCallDriver(GetTargetDevice(), irps[i]);
        waits[sent++] = &events[i];
    }
    if (sent != 0)
        KeWaitForMultipleObjects(sent, waits, WaitAll, Executive, KernelMode, FALSE, NULL, NULL);
    for (ULONG i = 0; i < 2; ++i)
    {
        if (irps[i] == NULL)
            continue;
        if (NT_SUCCESS(status) && !NT_SUCCESS(irps[i]->IoStatus.Status))
            status = irps[i]->IoStatus.Status;
        IoFreeIrp(irps[i]);
    }
    if (NT_SUCCESS(status) && skipped)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBAudioCL::ResetRenderDataPipe()
{
    return ResetPipe(m_Render != NULL ? m_Render->DataPipe : NULL);
}

NTSTATUS CUSBAudioCL::ResetCaptureDataPipe()
{
    return ResetPipe(m_Capture != NULL ? m_Capture->DataPipe : NULL);
}

NTSTATUS CUSBAudioCL::ResetFeedbackPipe()
{
    return ResetPipe(m_Render != NULL ? m_Render->FeedbackPipe : NULL);
}

NTSTATUS CUSBAudioCL::AbortCaptureDataPipe()
{
    return AbortPipe(m_Capture != NULL ? m_Capture->DataPipe : NULL);
}

StreamStatistics CUSBAudioCL::GetStreamStatistics()
{
    StreamStatistics snapshot;
    snapshot.FeedbackPacketsDropped = InterlockedCompareExchange(&m_Statistics.FeedbackPacketsDropped, 0, 0);
    snapshot.CapturePacketsDropped = InterlockedCompareExchange(&m_Statistics.CapturePacketsDropped, 0, 0);
    snapshot.FeedbackReadsFailed = InterlockedCompareExchange(&m_Statistics.FeedbackReadsFailed, 0, 0);
    return snapshot;
}
