// The capture engine of the adapter: one system thread per capture stream keeps up to param4
// transfer chains in flight on the capture data pipe. Each completion converts the received
// samples into the client's capture regions, measures the frame surplus that paces a
// fixed-distribution render, and resubmits the chain's request at once.
//
// Locks: the capture queue lock guards the capture regions (QueueCaptureBuffer and the
// completion); the frame-surplus lock guards the surplus (the completion and the render
// engine); the in-flight count has its own lock. The adapter mutex is never taken here.
#include "adapter.h"

#include "driver_trace.h"
#include "engine_common.h"
#include "miniport/miniport_interfaces.h"
#include "pool_tags.h"

using engine::IsDeviceGone;
using engine::IsSet;
using engine::RestartBackoff;

// ---------------------------------------------------------------------------------------
// The thread

// PASSIVE_LEVEL, in its own system thread; Context is the adapter, which outlives the thread
// (its stop waits for the thread to end).
VOID CAdapterUsbAudio::CaptureThreadEntry(PVOID Context)
{
    TRACE_ENTRY();
    static_cast<CAdapterUsbAudio*>(Context)->StreamInThread();
    TRACE_EXIT(STATUS_SUCCESS);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID CAdapterUsbAudio::StreamInThread()
{
    TRACE_ENTRY();
    StreamDirectionState& d = m_Capture;
    PVOID objects[3] = {&d.StopEvent, &d.ErrorEvent, &d.RunEvent};
    LARGE_INTEGER backoff;
    LARGE_INTEGER now;
    NTSTATUS wait = STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;

    backoff.QuadPart = RestartBackoff;
    now.QuadPart = 0;
    KeClearEvent(&d.ErrorEvent);
    for (;;)
    {
        // One count per chain: a chain's end gives it back.
        KeWaitForSingleObject(&d.SlotSemaphore, Executive, KernelMode, FALSE, NULL);
        // Not straight back into what just failed: a chain without a buffer, or a pipe that
        // errs at once, would otherwise restart without end. A stop cuts the pause short.
        if (InterlockedExchange(&m_CaptureBackoff, 0) != 0)
        {
            InterlockedIncrement(&m_CaptureStatistics.RestartBackoffs);
            KeWaitForSingleObject(&d.StopEvent, Executive, KernelMode, FALSE, &backoff);
        }
        // Fixed distribution: the capture paces the render whether or not it runs itself.
        if (m_Model.IsFixedDistribution())
        {
            wait = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &now, NULL);
            if (wait == STATUS_TIMEOUT)
                wait = STATUS_WAIT_0 + 2;
        }
        else
            wait = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);

        if (wait == STATUS_WAIT_0)
            break;
        if (wait == STATUS_WAIT_0 + 1)
        {
            KeReleaseSemaphore(&d.SlotSemaphore, 0, 1, FALSE);
            status = m_Model.AbortCaptureDataPipe();
            if (!NT_SUCCESS(status))
                TRACE_FAILURE(status);
            KeWaitForSingleObject(&d.IdleEvent, Executive, KernelMode, FALSE, NULL);
            status = m_Model.ResetCaptureDataPipe();
            if (!NT_SUCCESS(status))
                TRACE_FAILURE(status);
            InterlockedExchange(&d.FreshStart, TRUE);
            KeClearEvent(&d.ErrorEvent);
            InterlockedIncrement(&m_CaptureStatistics.Recoveries);
            InterlockedExchange(&m_CaptureBackoff, 1);
            continue;
        }
        InterlockedIncrement(&m_CaptureStatistics.ChainsStarted);
        IncrementInFlight(TRUE);
        StreamIn(NULL, NULL);
    }

    KeReleaseSemaphore(&d.SlotSemaphore, 0, 1, FALSE);
    KeWaitForSingleObject(&d.IdleEvent, Executive, KernelMode, FALSE, NULL);
    status = m_Model.ResetCaptureDataPipe();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    CloseStreamInterface(TRUE);
    TRACE_EXIT(STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// Transfers

ULONG CAdapterUsbAudio::NextCaptureStartFrame(LONG volatile* FreshStart, ULONG volatile* Next, ULONG BusFrame,
                                              ULONG Step, ULONG Lead)
{
    auto* next = reinterpret_cast<LONG volatile*>(Next);
    if (InterlockedExchange(FreshStart, FALSE) != FALSE)
    {
        const ULONG start = BusFrame + Lead;
        InterlockedExchange(next, LONG(start));
        return start;
    }
    // Chains complete on several processors: each takes its own frame of the schedule.
    for (;;)
    {
        const ULONG previous = ULONG(InterlockedCompareExchange(next, 0, 0));
        ULONG start = previous + Step;
        // Behind the bus: the schedule stalled, and starts again ahead of the bus.
        if (LONG(start - BusFrame) < 0)
            start = BusFrame + Lead;
        if (ULONG(InterlockedCompareExchange(next, LONG(start), LONG(previous))) == previous)
            return start;
    }
}

VOID CAdapterUsbAudio::StreamIn(PUCHAR Buffer, StreamTransferRequest* Request)
{
    StreamDirectionState& d = m_Capture;
    ULONG busFrame = 0;
    ULONG bytes = 0;
    ULONG startFrame = 0;
    NTSTATUS status = STATUS_SUCCESS;

    if (IsSet(&d.StopEvent) || (!m_Model.IsFixedDistribution() && !IsSet(&d.RunEvent)) || IsSet(&d.ErrorEvent))
    {
        EndCaptureChain(Buffer, Request, FALSE);
        return;
    }
    if (Buffer == NULL || Request == NULL)
    {
        // A chain's buffer holds every packet the transport rounds the read up to, so the
        // host never writes past it.
        if (d.BufferBytes != 0)
            bytes = m_Model.GetCaptureTransferSize(m_Tuning.param3);
        if (bytes == 0)
        {
            EndCaptureChain(Buffer, Request, TRUE);
            return;
        }
        if (Buffer == NULL)
            Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, POOL_TAG_USBA));
        if (Buffer == NULL)
        {
            TRACE_FAILURE(STATUS_INSUFFICIENT_RESOURCES);
            EndCaptureChain(Buffer, Request, TRUE);
            return;
        }
        if (Request == NULL)
            Request = static_cast<StreamTransferRequest*>(ExAllocateFromNPagedLookasideList(&m_RequestPool));
        if (Request == NULL)
        {
            TRACE_FAILURE(STATUS_INSUFFICIENT_RESOURCES);
            EndCaptureChain(Buffer, Request, TRUE);
            return;
        }
        RtlZeroMemory(Request, sizeof(*Request));
        Request->Buffer = Buffer;
        // Each read asks for the capture buffer bytes, never more than its buffer holds.
        Request->UsbBytes = d.BufferBytes < bytes ? d.BufferBytes : bytes;
        Request->Adapter = this;
    }

    status = m_Model.GetCurrentFrameNumber(&busFrame);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    startFrame =
        NextCaptureStartFrame(&d.FreshStart, &d.StartFrame, busFrame, m_Tuning.param3, m_Tuning.CaptureStartFrameLead);
    Request->StartFrame = startFrame;
    status =
        m_Model.StreamIn(Request->Buffer, Request->UsbBytes, m_Tuning.param3, StreamInCompletion, Request, startFrame);
    if (NT_SUCCESS(status))
        return;
    TRACE_FAILURE(status);
    KeSetEvent(&d.ErrorEvent, 0, FALSE);
    EndCaptureChain(Request->Buffer, Request, FALSE);
}

VOID CAdapterUsbAudio::EndCaptureChain(PUCHAR Buffer, StreamTransferRequest* Request, BOOLEAN Starved)
{
    if (Starved)
    {
        InterlockedIncrement(&m_CaptureStatistics.ChainsStarved);
        InterlockedExchange(&m_CaptureBackoff, 1);
    }
    if (Request != NULL)
        ExFreeToNPagedLookasideList(&m_RequestPool, Request);
    if (Buffer != NULL)
        ExFreePoolWithTag(Buffer, POOL_TAG_USBA);
    // The count goes back before the in-flight count drops: a thread that sees the idle event
    // finds every count home.
    KeReleaseSemaphore(&m_Capture.SlotSemaphore, 0, 1, FALSE);
    DecrementInFlight(TRUE);
}

VOID CAdapterUsbAudio::StreamInCompletion(NTSTATUS Status, ULONG Bytes, PVOID Context, ULONG Frames)
{
    auto* request = static_cast<StreamTransferRequest*>(Context);
    CAdapterUsbAudio* adapter = request->Adapter;
    StreamDirectionState& d = adapter->m_Capture;
    PMINIPORTWAVECYCLICUSBAUDIO miniport = NULL;
    KIRQL irql;

    if (!NT_SUCCESS(Status))
    {
        TRACE_FAILURE(Status);
        if (IsDeviceGone(Status))
        {
            adapter->StopStreamThread(TRUE);
            miniport = adapter->GetMiniport();
            if (miniport != NULL)
                miniport->DeviceError(TRUE, Status);
        }
        KeSetEvent(&d.ErrorEvent, 0, FALSE);
        goto Resubmit;
    }
    // The transport reports at most what the buffer holds; the copies stay inside it anyway.
    if (Bytes > request->UsbBytes)
        Bytes = request->UsbBytes;
    if (Bytes == 0)
        KeSetEvent(&d.ErrorEvent, 0, FALSE);

    if (adapter->m_Model.IsFixedDistribution() && IsSet(&adapter->m_Render.RunEvent) && d.UsbFormat.BlockAlign != 0)
    {
        // Signed, truncated toward zero: a short transfer gives a value far outside the bounds.
        const LONG extra = (LONG(Bytes) - LONG(d.NominalBytesPerTransfer)) / LONG(d.UsbFormat.BlockAlign);
        if (extra >= d.FewestExtraFrames && extra <= d.MostExtraFrames)
        {
            KeAcquireSpinLock(&adapter->m_FrameSurplusLock, &irql);
            adapter->m_FrameSurplus += extra;
            KeReleaseSpinLock(&adapter->m_FrameSurplusLock, irql);
        }
    }

    if (IsSet(&d.RunEvent))
    {
        adapter->PlaceCaptureBytes(request->Buffer, Bytes, Frames);
        miniport = adapter->GetMiniport();
        if (miniport != NULL)
            miniport->NotifyStream(TRUE);
    }

Resubmit:
    // Whatever happened above: the step itself ends the chain when the stream stopped or failed.
    adapter->StreamIn(request->Buffer, request);
}

VOID CAdapterUsbAudio::PlaceCaptureBytes(const UCHAR* Source, ULONG Bytes, ULONG Frames)
{
    StreamDirectionState& d = m_Capture;
    const ULONG clientFrame = d.ClientFormat.BlockAlign;
    const ULONG usbFrame = d.UsbFormat.BlockAlign;
    KLOCK_QUEUE_HANDLE handle;
    PMINIPORTWAVECYCLICUSBAUDIO miniport = NULL;
    ULONG want = 0;
    ULONG placed = 0;

    if (Bytes == 0 || clientFrame == 0 || usbFrame == 0)
        return;
    KeAcquireInStackQueuedSpinLock(&d.QueueLock, &handle);
    if (IsListEmpty(&d.Queue))
    {
        KeReleaseInStackQueuedSpinLock(&handle);
        return;
    }
    // Whole frames only, on both sides: a region never receives part of a frame, so the
    // channels stay where they belong in every region after it.
    want = UsbToClientBytes(TRUE, Bytes);
    want -= want % clientFrame;
    while (want != 0 && !IsListEmpty(&d.Queue))
    {
        StreamQueueNode* node = CONTAINING_RECORD(d.Queue.Flink, StreamQueueNode, Link);
        ULONG take = node->BytesLeft < want ? node->BytesLeft : want;
        take -= take % clientFrame;
        ULONG written = 0;
        if (take != 0)
        {
            const ULONG sourceBytes = take / clientFrame * usbFrame;
            written = ConvertSamples(node->Current, node->BytesLeft, Source, sourceBytes, d.ClientFormat.Channels,
                                     d.ClientFormat.Bits, d.UsbFormat.Channels, d.UsbFormat.Bits);
            Source += sourceBytes;
            node->Current += written;
            node->BytesLeft -= written;
            want -= take;
            placed += written;
        }
        // Used up, or too short for one more frame.
        if (node->BytesLeft < clientFrame || written == 0)
        {
            RemoveEntryList(&node->Link);
            ExFreeToNPagedLookasideList(&m_QueueNodePool, node);
        }
    }
    miniport = GetMiniport();
    if (miniport != NULL)
        miniport->UpdatePosition(TRUE, placed, Frames);
    KeReleaseInStackQueuedSpinLock(&handle);
}

CaptureEngineStatistics CAdapterUsbAudio::GetCaptureEngineStatistics()
{
    CaptureEngineStatistics snapshot;
    snapshot.ChainsStarted = InterlockedCompareExchange(&m_CaptureStatistics.ChainsStarted, 0, 0);
    snapshot.ChainsStarved = InterlockedCompareExchange(&m_CaptureStatistics.ChainsStarved, 0, 0);
    snapshot.Recoveries = InterlockedCompareExchange(&m_CaptureStatistics.Recoveries, 0, 0);
    snapshot.RestartBackoffs = InterlockedCompareExchange(&m_CaptureStatistics.RestartBackoffs, 0, 0);
    return snapshot;
}
