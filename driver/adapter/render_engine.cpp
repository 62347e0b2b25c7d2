// The render engine of the adapter: one system thread per render stream keeps up to param2
// render transfers in flight on the render data pipe. A render token is one permission to
// keep a transfer in flight; the thread takes one per transfer chain it starts, the chain
// carries it from submission to completion to resubmission, and a step that cannot send
// ends the chain. Each step copies client data from the render queue into a request of the
// thread's pool, converting it to the USB format; with explicit feedback a second set of
// chains reads the device's feedback value and hands out tokens.
//
// Token accounting: m_RenderTokens = the render slot semaphore's count + the chains carrying
// a token (a step in progress, a submitted transfer, a request waiting for a work item or
// parked for OutputReady); it never exceeds param2, so the semaphore's limit is never passed.
//
// Locks: the render lock (in-stack queued) around each step, the queue walk, OutputDelay and
// the recovery's flag changes; inside it the frame-surplus lock, the render queue's lock, the
// feedback cell's lock and the free list's lock. The free list's lock is also taken alone.
// The adapter mutex is never taken here.
#include "adapter.h"

#include "driver_trace.h"
#include "engine_common.h"
#include "miniport/miniport_interfaces.h"
#include "pool_tags.h"

using engine::IsDeviceGone;
using engine::IsSet;
using engine::RestartBackoff;
using engine::RunEventIncrement;

namespace
{

// Failed feedback reads in a row that end the render stream's run and start a recovery. An
// isolated failure only costs one value (the cell keeps the last one); a run this long means
// a halted or dead feedback endpoint, which only the pipe resets of the recovery clear.
constexpr LONG FeedbackFailuresBeforeRecovery = 8;
constexpr ULONG OutputDelayMaximum = 768;
constexpr ULONG DuplexFramesPerTransferLimit = 4;
constexpr ULONG NotifyTokensLimit = 3;

} // namespace

// ---------------------------------------------------------------------------------------
// The thread

// PASSIVE_LEVEL, in its own system thread; Context is the adapter, which outlives the thread
// (its stop waits for the thread to end).
VOID CAdapterUsbAudio::RenderThreadEntry(PVOID Context)
{
    TRACE_ENTRY();
    static_cast<CAdapterUsbAudio*>(Context)->StreamOutThreadMain();
    TRACE_EXIT(STATUS_SUCCESS);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID CAdapterUsbAudio::StreamOutThreadMain()
{
    TRACE_ENTRY();
    BuildRenderRequestPool();
    if (m_Model.HasExplicitFeedback(0))
        StreamOutWithExplicitFeedbackEndpointThread();
    else
        StreamOutThread();
    FreeRenderRequestPool();
    CloseStreamInterface(FALSE);
    FlushQueue(FALSE, TRUE);
    TRACE_EXIT(STATUS_SUCCESS);
}

VOID CAdapterUsbAudio::BuildRenderRequestPool()
{
    TRACE_ENTRY();
    const ULONG bytes = m_Render.BufferBytes;
    m_RenderRequestBytes = bytes;
    for (ULONG i = 0; i < m_Tuning.param2 && bytes != 0; ++i)
    {
        auto* request = static_cast<StreamTransferRequest*>(ExAllocateFromNPagedLookasideList(&m_RequestPool));
        if (request == NULL)
        {
            TRACE_FAILURE(STATUS_INSUFFICIENT_RESOURCES);
            continue;
        }
        RtlZeroMemory(request, sizeof(*request));
        request->Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, POOL_TAG_USBA));
        if (request->Buffer != NULL)
            request->Mdl = IoAllocateMdl(request->Buffer, bytes, FALSE, FALSE, NULL);
        if (request->Mdl == NULL)
        {
            TRACE_FAILURE(STATUS_INSUFFICIENT_RESOURCES);
            if (request->Buffer != NULL)
                ExFreePoolWithTag(request->Buffer, POOL_TAG_USBA);
            ExFreeToNPagedLookasideList(&m_RequestPool, request);
            continue;
        }
        MmBuildMdlForNonPagedPool(request->Mdl);
        request->Adapter = this;
        PutFreeRenderRequest(request, FALSE);
    }
    TRACE_EXIT(STATUS_SUCCESS);
}

VOID CAdapterUsbAudio::FreeRenderRequestPool()
{
    StreamTransferRequest* request = NULL;
    while ((request = TakeFreeRenderRequest()) != NULL)
    {
        IoFreeMdl(request->Mdl);
        ExFreePoolWithTag(request->Buffer, POOL_TAG_USBA);
        ExFreeToNPagedLookasideList(&m_RequestPool, request);
    }
}

VOID CAdapterUsbAudio::PutFreeRenderRequest(StreamTransferRequest* Request, BOOLEAN AtHead)
{
    KIRQL irql;
    Request->UsbBytes = 0;
    KeAcquireSpinLock(&m_RenderFreeLock, &irql);
    if (AtHead)
        InsertHeadList(&m_RenderFreeList, &Request->Link);
    else
        InsertTailList(&m_RenderFreeList, &Request->Link);
    KeReleaseSpinLock(&m_RenderFreeLock, irql);
}

StreamTransferRequest* CAdapterUsbAudio::TakeFreeRenderRequest()
{
    KIRQL irql;
    StreamTransferRequest* request = NULL;
    KeAcquireSpinLock(&m_RenderFreeLock, &irql);
    if (!IsListEmpty(&m_RenderFreeList))
        request = CONTAINING_RECORD(RemoveHeadList(&m_RenderFreeList), StreamTransferRequest, Link);
    KeReleaseSpinLock(&m_RenderFreeLock, irql);
    return request;
}

VOID CAdapterUsbAudio::TopUpRenderTokens()
{
    for (ULONG i = 0; i < m_Tuning.param2; ++i)
        ReleaseRenderToken();
}

VOID CAdapterUsbAudio::TakeBackParkedRequest()
{
    auto* request = static_cast<StreamTransferRequest*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_ParkedRequest), NULL));
    if (request == NULL)
        return;
    InterlockedIncrement(&m_RenderStatistics.ParkedTakenBack);
    // Its token waits in the semaphore again; the count does not change.
    KeReleaseSemaphore(&m_Render.SlotSemaphore, 0, 1, FALSE);
    PutFreeRenderRequest(request, TRUE);
    DecrementInFlight(FALSE);
}

VOID CAdapterUsbAudio::StreamOutThread()
{
    TRACE_ENTRY();
    StreamDirectionState& d = m_Render;
    PVOID objects[3] = {&d.StopEvent, &d.ErrorEvent, &d.RunEvent};
    LARGE_INTEGER backoff;
    KLOCK_QUEUE_HANDLE handle;
    NTSTATUS wait = STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    PMINIPORTWAVECYCLICUSBAUDIO miniport = NULL;

    backoff.QuadPart = RestartBackoff;
    KeClearEvent(&d.ErrorEvent);
    TopUpRenderTokens();
    for (;;)
    {
        KeWaitForSingleObject(&d.SlotSemaphore, Executive, KernelMode, FALSE, NULL);
        wait = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (wait == STATUS_WAIT_0)
            break;
        if (wait == STATUS_WAIT_0 + 1)
        {
            InterlockedIncrement(&m_RenderStatistics.Recoveries);
            KeReleaseSemaphore(&d.SlotSemaphore, 0, 1, FALSE);
            status = m_Model.RenderPipeAbort();
            if (!NT_SUCCESS(status))
                TRACE_FAILURE(status);
            TakeBackParkedRequest();
            KeWaitForSingleObject(&d.IdleEvent, Executive, KernelMode, FALSE, NULL);
            status = m_Model.ResetRenderDataPipe();
            if (!NT_SUCCESS(status))
                TRACE_FAILURE(status);
            // Not straight back into what just failed: a pipe that errs at once would spin.
            // A stop cuts the pause short.
            InterlockedIncrement(&m_RenderStatistics.RestartBackoffs);
            KeWaitForSingleObject(&d.StopEvent, Executive, KernelMode, FALSE, &backoff);
            KeClearEvent(&d.ErrorEvent);
            KeAcquireInStackQueuedSpinLock(&m_RenderLock, &handle);
            InterlockedExchange(&d.FreshStart, TRUE);
            InterlockedExchange(&m_FirstRenderCompletion, TRUE);
            miniport = GetMiniport();
            if (IsAsioActive(FALSE))
            {
                if (miniport != NULL)
                    miniport->ClearBuffer(FALSE);
                FlushQueue(FALSE);
            }
            KeReleaseInStackQueuedSpinLock(&handle);
            if (miniport != NULL)
                miniport->ResetRenderClock(FALSE);
            // A held stream stays held: only a run that was asked for is restored.
            if (InterlockedCompareExchange(&m_RenderRunRequested, 0, 0) != 0)
                RunStream(FALSE);
            // Failed steps and submissions dropped their tokens.
            TopUpRenderTokens();
            continue;
        }
        IncrementInFlight(FALSE);
        StreamOut(NULL);
    }
    KeReleaseSemaphore(&d.SlotSemaphore, 0, 1, FALSE);
    TakeBackParkedRequest();
    KeWaitForSingleObject(&d.IdleEvent, Executive, KernelMode, FALSE, NULL);
    TRACE_EXIT(STATUS_SUCCESS);
}

VOID CAdapterUsbAudio::StreamOutWithExplicitFeedbackEndpointThread()
{
    TRACE_ENTRY();
    StreamDirectionState& d = m_Render;
    PVOID slots[2] = {&d.SlotSemaphore, &m_FeedbackSemaphore};
    PVOID objects[3] = {&d.StopEvent, &d.ErrorEvent, &d.RunEvent};
    LARGE_INTEGER backoff;
    LARGE_INTEGER now;
    KLOCK_QUEUE_HANDLE handle;
    NTSTATUS taken = STATUS_WAIT_0;
    NTSTATUS wait = STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    PMINIPORTWAVECYCLICUSBAUDIO miniport = NULL;

    backoff.QuadPart = RestartBackoff;
    now.QuadPart = 0;
    InterlockedExchange(&m_FeedbackFailureRun, 0);
    KeClearEvent(&d.ErrorEvent);
    TopUpRenderTokens();
    for (;;)
    {
        taken = KeWaitForMultipleObjects(2, slots, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        wait = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (wait == STATUS_WAIT_0)
            break;
        if (wait == STATUS_WAIT_0 + 1)
        {
            InterlockedIncrement(&m_RenderStatistics.Recoveries);
            // The count taken goes back where it came from (the token stays counted).
            KeReleaseSemaphore(taken == STATUS_WAIT_0 ? &d.SlotSemaphore : &m_FeedbackSemaphore, 0, 1, FALSE);
            status = m_Model.RenderPipeAbort();
            if (!NT_SUCCESS(status))
                TRACE_FAILURE(status);
            TakeBackParkedRequest();
            KeWaitForSingleObject(&d.IdleEvent, Executive, KernelMode, FALSE, NULL);
            status = m_Model.ResetRenderDataPipe();
            if (!NT_SUCCESS(status))
                TRACE_FAILURE(status);
            status = m_Model.ResetFeedbackPipe();
            if (!NT_SUCCESS(status))
                TRACE_FAILURE(status);
            // No token is carried any more: every one waiting is taken out, one at a time, so
            // a stopper releasing tokens meanwhile keeps the count and the semaphore agreed.
            while (KeWaitForSingleObject(&d.SlotSemaphore, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS)
                InterlockedDecrement(&m_RenderTokens);
            InterlockedExchange(&m_FeedbackSeen, 0);
            InterlockedExchange(&m_FeedbackFailureRun, 0);
            KeClearEvent(&d.ErrorEvent);
            miniport = GetMiniport();
            if (miniport != NULL)
            {
                miniport->ResetRenderClock(FALSE);
                miniport->NotifyStream(FALSE);
            }
            InterlockedIncrement(&m_RenderStatistics.RestartBackoffs);
            KeWaitForSingleObject(&d.StopEvent, Executive, KernelMode, FALSE, &backoff);
            KeAcquireInStackQueuedSpinLock(&m_RenderLock, &handle);
            InterlockedExchange(&d.FreshStart, TRUE);
            InterlockedExchange(&m_FirstRenderCompletion, TRUE);
            if (IsAsioActive(FALSE))
            {
                miniport = GetMiniport();
                if (miniport != NULL)
                    miniport->ClearBuffer(FALSE);
                FlushQueue(FALSE);
                KeClearEvent(&d.RunEvent);
                if (!IsSet(&m_Capture.RunEvent) && miniport != NULL)
                    miniport->SignalRenderStart();
            }
            KeReleaseInStackQueuedSpinLock(&handle);
            continue;
        }
        IncrementInFlight(FALSE);
        if (taken == STATUS_WAIT_0)
            StreamOut(NULL);
        else
            ExplicitFeedbackStart(NULL, NULL);
    }
    KeReleaseSemaphore(taken == STATUS_WAIT_0 ? &d.SlotSemaphore : &m_FeedbackSemaphore, 0, 1, FALSE);
    TakeBackParkedRequest();
    KeWaitForSingleObject(&d.IdleEvent, Executive, KernelMode, FALSE, NULL);
    TRACE_EXIT(STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// The transfer step

ULONG CAdapterUsbAudio::FixedDistributionClientBytes()
{
    const StreamDirectionState& d = m_Render;
    KIRQL irql;
    ULONG bytes = UsbToClientBytes(FALSE, d.NominalBytesPerTransfer);
    LONG extra = 0;
    if (bytes == 0)
        return 0;
    KeAcquireSpinLock(&m_FrameSurplusLock, &irql);
    extra = m_FrameSurplus;
    if (extra < d.FewestExtraFrames)
        extra = d.FewestExtraFrames;
    if (extra > d.MostExtraFrames)
        extra = d.MostExtraFrames;
    m_FrameSurplus -= extra;
    KeReleaseSpinLock(&m_FrameSurplusLock, irql);
    const LONGLONG total = LONGLONG(bytes) + LONGLONG(extra) * LONGLONG(d.ClientFormat.BlockAlign);
    return total > 0 && total <= LONGLONG(MAXULONG) ? ULONG(total) : 0;
}

ULONG CAdapterUsbAudio::CountQueuedRenderBytes(ULONG Wanted)
{
    StreamDirectionState& d = m_Render;
    const BOOLEAN sameFormat =
        d.ClientFormat.Channels == d.UsbFormat.Channels && d.ClientFormat.Bits == d.UsbFormat.Bits;
    const ULONG frame = d.ClientFormat.BlockAlign;
    KLOCK_QUEUE_HANDLE handle;
    ULONG queued = 0;
    KeAcquireInStackQueuedSpinLock(&d.QueueLock, &handle);
    for (PLIST_ENTRY link = d.Queue.Flink; link != &d.Queue && queued < Wanted; link = link->Flink)
    {
        const StreamQueueNode* node = CONTAINING_RECORD(link, StreamQueueNode, Link);
        ULONG usable = node->BytesLeft;
        if (!sameFormat && frame != 0)
            usable -= usable % frame;
        queued += usable < Wanted - queued ? usable : Wanted - queued;
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    return queued;
}

ULONG CAdapterUsbAudio::CopyRenderQueue(StreamTransferRequest* Request, ULONG Bytes, PULONG UsbBytes)
{
    StreamDirectionState& d = m_Render;
    const BOOLEAN sameFormat =
        d.ClientFormat.Channels == d.UsbFormat.Channels && d.ClientFormat.Bits == d.UsbFormat.Bits;
    const ULONG frame = d.ClientFormat.BlockAlign;
    PMINIPORTWAVECYCLICUSBAUDIO miniport = GetMiniport();
    KLOCK_QUEUE_HANDLE handle;
    ULONG taken = 0;
    ULONG written = 0;

    while (taken < Bytes)
    {
        StreamQueueNode* node = NULL;
        KeAcquireInStackQueuedSpinLock(&d.QueueLock, &handle);
        if (!IsListEmpty(&d.Queue))
            node = CONTAINING_RECORD(d.Queue.Flink, StreamQueueNode, Link);
        KeReleaseInStackQueuedSpinLock(&handle);
        if (node == NULL)
            break;
        // Only this step (under the render lock) moves a node's fields; appends touch the
        // links alone.
        ULONG n = node->BytesLeft < Bytes - taken ? node->BytesLeft : Bytes - taken;
        if (!sameFormat && frame != 0)
            n -= n % frame;
        if (n != 0)
        {
            const ULONG out =
                ConvertSamples(Request->Buffer + written, m_RenderRequestBytes - written, node->Current, n,
                               d.UsbFormat.Channels, d.UsbFormat.Bits, d.ClientFormat.Channels, d.ClientFormat.Bits);
            if (out == 0)
                break;
            if (miniport != NULL)
                miniport->Silence(FALSE, node->Current, n);
            node->Current += n;
            node->BytesLeft -= n;
            taken += n;
            written += out;
        }
        // Used up, or too short for one more frame to convert.
        if (node->BytesLeft == 0 || n == 0)
        {
            KeAcquireInStackQueuedSpinLock(&d.QueueLock, &handle);
            RemoveEntryList(&node->Link);
            KeReleaseInStackQueuedSpinLock(&handle);
            ExFreeToNPagedLookasideList(&m_QueueNodePool, node);
        }
    }
    *UsbBytes = written;
    return taken;
}

VOID CAdapterUsbAudio::CountSubmitted()
{
    const LONG submitted = InterlockedIncrement(&m_SubmittedTransfers);
    LONG most = InterlockedCompareExchange(&m_RenderStatistics.TransfersInFlightMax, 0, 0);
    while (submitted > most)
    {
        const LONG previous = InterlockedCompareExchange(&m_RenderStatistics.TransfersInFlightMax, submitted, most);
        if (previous == most)
            break;
        most = previous;
    }
}

VOID CAdapterUsbAudio::StreamOut(StreamTransferRequest* Request)
{
    StreamDirectionState& d = m_Render;
    KLOCK_QUEUE_HANDLE handle;
    PMINIPORTWAVECYCLICUSBAUDIO miniport = GetMiniport();
    StreamTransferRequest* r = NULL;
    BOOLEAN giveBack = FALSE;
    ULONG clientBytes = 0;
    ULONG usbBytes = 0;
    ULONG queued = 0;
    ULONG written = 0;
    ULONG busFrame = 0;
    ULONG startFrame = 0;
    ULONG limit = 0;
    NTSTATUS status = STATUS_SUCCESS;

    KeAcquireInStackQueuedSpinLock(&m_RenderLock, &handle);
    if (Request != NULL)
        PutFreeRenderRequest(Request, FALSE);

    if (!IsSet(&d.RunEvent) || (IsSet(&d.StopEvent) && CountQueuedRenderBytes(1) == 0) || IsSet(&d.ErrorEvent))
    {
        giveBack = TRUE;
        goto End;
    }
    r = TakeFreeRenderRequest();
    if (r == NULL)
        goto End;

    if (m_Model.IsFixedDistribution())
    {
        clientBytes = FixedDistributionClientBytes();
        if (clientBytes == 0)
        {
            TRACE_FAILURE(STATUS_INVALID_BUFFER_SIZE);
            KeSetEvent(&d.ErrorEvent, 0, FALSE);
            goto End;
        }
    }
    else
    {
        m_Model.CommitFeedback();
        r->FeedbackValue = m_Model.GetFeedback();
        clientBytes = UsbToClientBytes(FALSE, m_Model.FramesToBytes(m_Tuning.param1, r->FeedbackValue));
    }
    usbBytes = ClientToUsbBytes(FALSE, clientBytes);
    limit = m_RenderRequestBytes < d.BufferBytes ? m_RenderRequestBytes : d.BufferBytes;
    if (usbBytes == 0 || usbBytes > limit)
        goto End;
    if (miniport != NULL)
        miniport->ConsumedBytes(FALSE, clientBytes);

    // Partial or nothing is decided before anything is copied: what stays queued is played by
    // a later step rather than silenced and lost.
    queued = CountQueuedRenderBytes(clientBytes);
    if (queued < clientBytes)
    {
        // Whole client frames only: the packet plans take whole frames.
        if (d.ClientFormat.BlockAlign != 0)
            queued -= queued % d.ClientFormat.BlockAlign;
        if (queued == 0 || InterlockedCompareExchange(&m_SubmittedTransfers, 0, 0) > 1)
        {
            InterlockedIncrement(&m_RenderStatistics.EmptySteps);
            if (IsAsioActive(FALSE))
            {
                KeClearEvent(&d.RunEvent);
                if (!IsSet(&m_Capture.RunEvent) && miniport != NULL)
                    miniport->SignalRenderStart();
            }
            else if (miniport != NULL)
                miniport->NotifyStream(FALSE);
            goto End;
        }
        InterlockedIncrement(&m_RenderStatistics.PartialTransfers);
        clientBytes = queued;
    }
    clientBytes = CopyRenderQueue(r, clientBytes, &written);
    if (written == 0)
        goto End;
    r->UsbBytes = written;

    if (m_Duplex)
    {
        status = m_Model.GetCurrentFrameNumber(&busFrame);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE(status);
        if (InterlockedExchange(&d.FreshStart, FALSE) != FALSE)
            startFrame = busFrame + m_Tuning.OutputDelay;
        else
            startFrame = d.StartFrame + m_Tuning.param1;
        InterlockedExchange(reinterpret_cast<LONG volatile*>(&d.StartFrame), LONG(startFrame));
        r->StartFrame = startFrame;
        CountSubmitted();
        status = m_Model.StreamOutAt(NULL, r->Mdl, r->UsbBytes, m_Tuning.param1, StreamOutCompletion, r, startFrame);
    }
    else
    {
        CountSubmitted();
        status = m_Model.StreamOut(NULL, r->Mdl, r->UsbBytes, m_Tuning.param1, StreamOutCompletion, r);
    }
    if (!NT_SUCCESS(status))
    {
        TRACE_FAILURE(status);
        InterlockedDecrement(&m_SubmittedTransfers);
        InterlockedIncrement(&m_RenderStatistics.TransfersFailed);
        KeSetEvent(&d.ErrorEvent, 0, FALSE);
        goto End;
    }
    InterlockedIncrement(&m_RenderStatistics.TransfersSubmitted);
    if (miniport != NULL)
        miniport->UpdatePosition(FALSE, clientBytes, m_Model.PacketsToMicroframes(0, m_Tuning.param1));
    // The token and the in-flight count travel with the transfer.
    KeReleaseInStackQueuedSpinLock(&handle);
    return;

End:
    if (giveBack)
        KeReleaseSemaphore(&d.SlotSemaphore, 0, 1, FALSE);
    else
        InterlockedDecrement(&m_RenderTokens);
    if (r != NULL)
        PutFreeRenderRequest(r, TRUE);
    KeReleaseInStackQueuedSpinLock(&handle);
    DecrementInFlight(FALSE);
}

// ---------------------------------------------------------------------------------------
// Completions

VOID CAdapterUsbAudio::ReportRenderFrameBounds()
{
    const ULONG h = m_Model.IsHighSpeed() ? 8000 : 1000;
    const ULONG l = h / 1000;
    const ULONG m = m_Render.UsbFormat.Rate / h;
    const ULONG o = l * (m + 1);
    const ULONG low = m_Render.UsbFormat.Rate % h != 0 ? l * m : (m != 0 ? l * (m - 1) : 0);
    PMINIPORTWAVECYCLICUSBAUDIO miniport = GetMiniport();
    if (miniport != NULL)
        miniport->SetRenderFrameBounds(FALSE, m_Tuning.param1 * o, m_Tuning.param1 * low,
                                       (m_Tuning.OutputDelay + 1) * o);
}

VOID CAdapterUsbAudio::StreamOutCompletion(NTSTATUS Status, ULONG Bytes, PVOID Context, ULONG Frames)
{
    UNREFERENCED_PARAMETER(Frames);
    auto* request = static_cast<StreamTransferRequest*>(Context);
    CAdapterUsbAudio* adapter = request->Adapter;
    StreamDirectionState& d = adapter->m_Render;
    PMINIPORTWAVECYCLICUSBAUDIO miniport = NULL;
    StreamTransferRequest* parked = NULL;
    const BOOLEAN failed = !NT_SUCCESS(Status);

    InterlockedDecrement(&adapter->m_SubmittedTransfers);
    if (failed || Bytes == 0)
    {
        TRACE_FAILURE(failed ? Status : STATUS_UNSUCCESSFUL);
        InterlockedIncrement(&adapter->m_RenderStatistics.TransfersFailed);
        if (IsDeviceGone(Status))
        {
            adapter->StopStreamThread(FALSE);
            miniport = adapter->GetMiniport();
            if (miniport != NULL)
                miniport->DeviceError(FALSE, Status);
        }
        InterlockedExchange(&d.FreshStart, TRUE);
        KeSetEvent(&d.ErrorEvent, 0, FALSE);
    }

    if (failed)
    {
        // A failure may complete inline under the render lock: nothing here takes it. The
        // parked request, if any, stays for the recovery to take back.
        request->WorkItem = IoAllocateWorkItem(adapter->m_FunctionalDeviceObject);
        if (request->WorkItem != NULL)
        {
            IoQueueWorkItem(request->WorkItem, RenderResubmitWorkItemRoutine, DelayedWorkQueue, request);
            return;
        }
        TRACE_FAILURE(STATUS_INSUFFICIENT_RESOURCES);
        InterlockedIncrement(&adapter->m_RenderStatistics.WorkItemsFailed);
        KeSetEvent(&d.ErrorEvent, 0, FALSE);
        InterlockedDecrement(&adapter->m_RenderTokens);
        adapter->PutFreeRenderRequest(request, TRUE);
        adapter->DecrementInFlight(FALSE);
        return;
    }

    // An empty transfer: the step ends the chain while the error event is set; the frame
    // report waits for the first completion after the recovery.
    if (Bytes == 0)
    {
        adapter->RenderResubmitWorkItem(request);
        return;
    }

    // Another completion came first: the parked request goes on without its frame report.
    parked = static_cast<StreamTransferRequest*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&adapter->m_ParkedRequest), NULL));
    if (parked != NULL)
        adapter->RenderResubmitWorkItem(parked);

    if (InterlockedExchange(&adapter->m_FirstRenderCompletion, FALSE) != FALSE)
    {
        if (InterlockedCompareExchange(&adapter->m_OutputReadyWait, 0, 0) != 0 &&
            InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&adapter->m_ParkedRequest), request,
                                              NULL) == NULL)
        {
            // Parked. OutputReady, a stop or a hold may have looked before it was: whoever
            // then takes it back by the exchange owns it.
            if (InterlockedCompareExchange(&adapter->m_OutputReadyWait, 0, 0) == 0 || IsSet(&d.StopEvent) ||
                !IsSet(&d.RunEvent) || IsSet(&d.ErrorEvent))
            {
                parked = static_cast<StreamTransferRequest*>(
                    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&adapter->m_ParkedRequest), NULL));
                if (parked != NULL)
                {
                    if (InterlockedCompareExchange(&adapter->m_OutputReadyWait, 0, 0) == 0)
                        adapter->ResumeFirstRender(parked);
                    else
                        adapter->RenderResubmitWorkItem(parked);
                }
            }
            return;
        }
        adapter->ReportRenderFrameBounds();
    }
    adapter->RenderResubmitWorkItem(request);
}

VOID CAdapterUsbAudio::RenderResubmitWorkItemRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* request = static_cast<StreamTransferRequest*>(Context);
    request->Adapter->RenderResubmitWorkItem(request);
}

VOID CAdapterUsbAudio::RenderResubmitWorkItem(StreamTransferRequest* Request)
{
    KLOCK_QUEUE_HANDLE handle;
    PIO_WORKITEM item = Request->WorkItem;
    Request->WorkItem = NULL;
    if (item != NULL)
        IoFreeWorkItem(item);
    if (!m_Model.HasExplicitFeedback(0))
    {
        PMINIPORTWAVECYCLICUSBAUDIO miniport = GetMiniport();
        KeAcquireInStackQueuedSpinLock(&m_RenderLock, &handle);
        if (miniport != NULL)
            miniport->NotifyStream(FALSE);
        KeReleaseInStackQueuedSpinLock(&handle);
    }
    StreamOut(Request);
}

VOID CAdapterUsbAudio::ResumeFirstRender(StreamTransferRequest* Request)
{
    InterlockedExchange(&m_FirstRenderCompletion, FALSE);
    InterlockedIncrement(&m_RenderStatistics.ParkedResumed);
    ReportRenderFrameBounds();
    RenderResubmitWorkItem(Request);
}

// ---------------------------------------------------------------------------------------
// The feedback chains

VOID CAdapterUsbAudio::ExplicitFeedbackStart(PUCHAR Buffer, StreamTransferRequest* Request)
{
    StreamDirectionState& d = m_Render;
    const ULONG bytes = m_Model.GetFeedbackTransferSize();
    NTSTATUS status = STATUS_SUCCESS;

    if (IsSet(&d.ErrorEvent) || IsSet(&d.StopEvent) || !IsSet(&d.RunEvent) || bytes == 0)
        goto End;
    if (Buffer == NULL)
        Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, POOL_TAG_USBA));
    if (Buffer == NULL)
    {
        TRACE_FAILURE(STATUS_INSUFFICIENT_RESOURCES);
        goto End;
    }
    if (Request == NULL)
    {
        Request = static_cast<StreamTransferRequest*>(ExAllocateFromNPagedLookasideList(&m_RequestPool));
        if (Request == NULL)
        {
            TRACE_FAILURE(STATUS_INSUFFICIENT_RESOURCES);
            goto End;
        }
        RtlZeroMemory(Request, sizeof(*Request));
        Request->Adapter = this;
        // The chain's restart item, made with it so that a failed read allocates nothing.
        Request->WorkItem = IoAllocateWorkItem(m_FunctionalDeviceObject);
        if (Request->WorkItem == NULL)
        {
            TRACE_FAILURE(STATUS_INSUFFICIENT_RESOURCES);
            InterlockedIncrement(&m_RenderStatistics.WorkItemsFailed);
            goto End;
        }
    }
    Request->Buffer = Buffer;
    Request->UsbBytes = bytes;
    InterlockedIncrement(&m_FeedbackReadsPending);
    status = m_Model.RecvFeedback(Buffer, bytes, RecvFeedbackCompletion, Request);
    if (NT_SUCCESS(status))
        return;
    InterlockedDecrement(&m_FeedbackReadsPending);
    TRACE_FAILURE(status);

End:
    EndFeedbackChain(Buffer, Request);
}

VOID CAdapterUsbAudio::EndFeedbackChain(PUCHAR Buffer, StreamTransferRequest* Request)
{
    if (Request != NULL)
    {
        if (Request->WorkItem != NULL)
            IoFreeWorkItem(Request->WorkItem);
        ExFreeToNPagedLookasideList(&m_RequestPool, Request);
    }
    if (Buffer != NULL)
        ExFreePoolWithTag(Buffer, POOL_TAG_USBA);
    KeReleaseSemaphore(&m_FeedbackSemaphore, 0, 1, FALSE);
    DecrementInFlight(FALSE);
}

VOID CAdapterUsbAudio::RecvFeedbackCompletion(NTSTATUS Status, ULONG Value, PVOID Context, ULONG Frames)
{
    UNREFERENCED_PARAMETER(Frames);
    auto* request = static_cast<StreamTransferRequest*>(Context);
    CAdapterUsbAudio* adapter = request->Adapter;
    StreamDirectionState& d = adapter->m_Render;
    PMINIPORTWAVECYCLICUSBAUDIO miniport = adapter->GetMiniport();
    KLOCK_QUEUE_HANDLE handle;

    if (!NT_SUCCESS(Status))
    {
        TRACE_FAILURE(Status);
        InterlockedIncrement(&adapter->m_RenderStatistics.FeedbackReadsFailed);
        const LONG run = InterlockedIncrement(&adapter->m_FeedbackFailureRun);
        if (IsDeviceGone(Status))
        {
            if (miniport != NULL)
                miniport->DeviceError(FALSE, Status);
            KeSetEvent(&d.ErrorEvent, 0, FALSE);
        }
        else if (run >= FeedbackFailuresBeforeRecovery)
        {
            KeSetEvent(&d.ErrorEvent, 0, FALSE);
        }
        // Otherwise the render stream goes on with the value the feedback cell holds.
        InterlockedDecrement(&adapter->m_FeedbackReadsPending);
        IoQueueWorkItem(request->WorkItem, FeedbackRestartWorkItemRoutine, DelayedWorkQueue, request);
        return;
    }
    InterlockedExchange(&adapter->m_FeedbackFailureRun, 0);
    InterlockedExchange(&adapter->m_FeedbackSeen, 1);
    adapter->m_Model.SetPendingFeedback(adapter->m_Model.CheckFeedbackValue(Value));
    // The chain goes on (or ends) with the same buffer and request; neither is touched after.
    // The count of reads pending drops only after the next read went out, so a restart never
    // takes the schedule for lapsed while this chain carries it on.
    adapter->ExplicitFeedbackStart(request->Buffer, request);
    InterlockedDecrement(&adapter->m_FeedbackReadsPending);
    adapter->TopUpRenderTokens();
    KeAcquireInStackQueuedSpinLock(&adapter->m_RenderLock, &handle);
    if (miniport != NULL)
        miniport->NotifyStream(FALSE);
    KeReleaseInStackQueuedSpinLock(&handle);
}

VOID CAdapterUsbAudio::FeedbackRestartWorkItemRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* request = static_cast<StreamTransferRequest*>(Context);
    request->Adapter->FeedbackRestartWorkItem(request);
}

VOID CAdapterUsbAudio::FeedbackRestartWorkItem(StreamTransferRequest* Request)
{
    // Reads at once, without a pause: the other chains' reads keep the pipe's schedule ahead
    // of the bus, and the read joins it after their last frame. Each chain out of the
    // schedule shortens that lead by a frame; a lone chain's next read is due in the frame
    // its completion starts, so it fails late. A run of failures long enough to matter sets
    // the error event, and the start below then ends the chain.
    KeWaitForSingleObject(&m_FeedbackRestartLock, Executive, KernelMode, FALSE, NULL);
    // With no read pending the pipe's schedule has lapsed: a read with the ASAP flag would be
    // scheduled right after the last scheduled frame, long past, and fail late. The reset
    // starts the schedule at the next frame. With a read pending the schedule is current, and
    // a reset would cancel that read.
    if (InterlockedCompareExchange(&m_FeedbackReadsPending, 0, 0) == 0 && !IsSet(&m_Render.ErrorEvent) &&
        !IsSet(&m_Render.StopEvent))
    {
        const NTSTATUS status = m_Model.ResetFeedbackPipe();
        if (!NT_SUCCESS(status))
            TRACE_FAILURE(status);
    }
    // Counted as pending from here, so a restart that follows leaves the pipe alone.
    InterlockedIncrement(&m_FeedbackReadsPending);
    KeSetEvent(&m_FeedbackRestartLock, 0, FALSE);
    InterlockedIncrement(&m_RenderStatistics.FeedbackRestarts);
    ExplicitFeedbackStart(Request->Buffer, Request);
    InterlockedDecrement(&m_FeedbackReadsPending);
}

// ---------------------------------------------------------------------------------------
// Adapter operations

NTSTATUS CAdapterUsbAudio::RecordStartTime()
{
    TRACE_ENTRY();
    ULONG frame = 0;
    InterlockedExchange(&m_OutputReadyWait, TRUE);
    NTSTATUS status = m_Model.GetCurrentFrameNumber(&frame);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

VOID CAdapterUsbAudio::OutputReady()
{
    KLOCK_QUEUE_HANDLE handle;
    PMINIPORTWAVECYCLICUSBAUDIO miniport = GetMiniport();
    KeAcquireInStackQueuedSpinLock(&m_RenderLock, &handle);
    if (miniport != NULL)
        miniport->OutputReady();
    KeReleaseInStackQueuedSpinLock(&handle);
    InterlockedExchange(&m_OutputReadyWait, FALSE);
    auto* parked = static_cast<StreamTransferRequest*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_ParkedRequest), NULL));
    if (parked != NULL)
        ResumeFirstRender(parked);
}

VOID CAdapterUsbAudio::RenderPositionNotify()
{
    InterlockedExchange(&m_RenderRunRequested, TRUE);
    KeSetEvent(&m_Render.RunEvent, RunEventIncrement, FALSE);
    RenderNotify();
    // Without explicit feedback nothing else returns the tokens that empty steps dropped.
    if (!m_Model.HasExplicitFeedback(0) && StreamThreadRuns(FALSE))
        TopUpRenderTokens();
}

VOID CAdapterUsbAudio::RenderNotifyLocked()
{
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&m_RenderLock, &handle);
    RenderNotify();
    KeReleaseInStackQueuedSpinLock(&handle);
}

VOID CAdapterUsbAudio::RenderNotify()
{
    PMINIPORTWAVECYCLICUSBAUDIO miniport = GetMiniport();
    if (miniport != NULL)
        miniport->NotifyStream(FALSE);
    if (m_Model.HasExplicitFeedback(0) && InterlockedCompareExchange(&m_FeedbackSeen, 0, 0) != 0)
    {
        const ULONG tokens = m_Tuning.param2 < NotifyTokensLimit ? m_Tuning.param2 : NotifyTokensLimit;
        for (ULONG i = 0; i < tokens; ++i)
            ReleaseRenderToken();
    }
}

VOID CAdapterUsbAudio::OutputDelay(ULONG Frames)
{
    KLOCK_QUEUE_HANDLE handle;
    const ULONG delay = Frames < 1 ? 1 : (Frames > OutputDelayMaximum ? OutputDelayMaximum : Frames);
    KeAcquireInStackQueuedSpinLock(&m_RenderLock, &handle);
    m_Tuning.OutputDelay = delay;
    // Render completions read it on any processor.
    InterlockedExchange(&m_Render.FreshStart, TRUE);
    if (m_Duplex)
        m_Tuning.param1 = delay < DuplexFramesPerTransferLimit ? delay : DuplexFramesPerTransferLimit;
    KeReleaseInStackQueuedSpinLock(&handle);
}

VOID CAdapterUsbAudio::ResetTiming(BOOLEAN Capture)
{
    if (!Capture)
        InterlockedExchange(&m_FirstRenderCompletion, TRUE);
}

RenderEngineStatistics CAdapterUsbAudio::GetRenderEngineStatistics()
{
    RenderEngineStatistics snapshot;
    auto read = [](LONG volatile& field) { return InterlockedCompareExchange(&field, 0, 0); };
    snapshot.TransfersSubmitted = read(m_RenderStatistics.TransfersSubmitted);
    snapshot.PartialTransfers = read(m_RenderStatistics.PartialTransfers);
    snapshot.EmptySteps = read(m_RenderStatistics.EmptySteps);
    snapshot.TransfersFailed = read(m_RenderStatistics.TransfersFailed);
    snapshot.Recoveries = read(m_RenderStatistics.Recoveries);
    snapshot.RestartBackoffs = read(m_RenderStatistics.RestartBackoffs);
    snapshot.FeedbackReadsFailed = read(m_RenderStatistics.FeedbackReadsFailed);
    snapshot.FeedbackRestarts = read(m_RenderStatistics.FeedbackRestarts);
    snapshot.ParkedResumed = read(m_RenderStatistics.ParkedResumed);
    snapshot.ParkedTakenBack = read(m_RenderStatistics.ParkedTakenBack);
    snapshot.WorkItemsFailed = read(m_RenderStatistics.WorkItemsFailed);
    snapshot.TransfersInFlightMax = read(m_RenderStatistics.TransfersInFlightMax);
    return snapshot;
}
