// Stream control of the adapter: the client formats of both directions, the streaming
// interface they select, the start and stop of the engines' threads, the rules that tie the
// directions together (one shared clock, a capture that paces a fixed-distribution render,
// the native DSD mode), and the routines both engines share: byte conversion between client
// and USB formats, the sample-converting copy, bounded copies, the in-flight counters and the
// client queues.
//
// Locks: SetStreamFormat, ClearStreamFormat and StartStream take the adapter mutex; the
// engines never do, so a thread is stopped under it without deadlock. Each queue has its own
// spin lock; the render queue may also be emptied inside the render lock.
#include "adapter.h"

#include "driver_trace.h"
#include "engine_common.h"
#include "miniport/miniport_interfaces.h"

namespace
{

constexpr USHORT StreamingModeDsd = 1;
constexpr LONG FeedbackSlots = 5;
// WaitForClockStable's due time: 100 ms, relative, in 100 ns units.
constexpr LONGLONG ClockStableDueTime = -100LL * 10000;
// HoldStream's wait for the render transfers to end: 1 s.
constexpr LONGLONG RenderIdleTimeout = -1000LL * 10000;
// The stopper prods a render thread that has not ended every 10 s.
constexpr LONGLONG RenderStopProdInterval = -10000LL * 10000;

// Bytes of To for Bytes of From, whole sample frames of From only (32-bit unsigned, truncating).
ULONG ConvertStreamBytes(ULONG Bytes, const StreamFormat& From, const StreamFormat& To)
{
    const ULONG fromBits = From.Channels * From.Bits;
    if (fromBits <= 7)
        return 0;
    return Bytes / (fromBits / 8) * (To.Channels * To.Bits / 8);
}

VOID ZeroClientFormat(StreamFormat& Format)
{
    Format.FormatTag = 0;
    Format.Channels = 0;
    Format.Bits = 0;
    Format.Rate = 0;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Formats

NTSTATUS CAdapterUsbAudio::SetStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate)
{
    TRACE_ENTRY();
    StreamDirectionState& d = Direction(Capture);
    const StreamDirectionState& other = Direction(!Capture);
    ULONG captureChannels = 0;
    ULONG captureBits = 0;
    NTSTATUS status = STATUS_SUCCESS;

    // The render transfer step walks the render queue inside the render lock, also while
    // the shortcut below lets a running render keep its format.
    FlushQueue(Capture, TRUE);
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    // The format the direction holds: also while it runs, nothing changes.
    if (Channels == d.ClientFormat.Channels && Bits == d.ClientFormat.Bits && Rate == d.ClientFormat.Rate)
    {
        d.FormatSet = TRUE;
        goto Release;
    }
    if (StreamThreadRuns(Capture))
    {
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Release);
    }
    // One clock runs both directions at one rate. A running direction keeps its rate even
    // when a pause cleared its format-set flag.
    if (m_Model.HasSharedClock() && (other.FormatSet || StreamThreadRuns(!Capture)) && other.ClientFormat.Rate != Rate)
    {
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Release);
    }
    status = m_Model.MatchFormat(Capture ? 1 : 0, FormatTag, Channels, Bits, Rate);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Release);
    // A fixed-distribution render is paced by a capture stream: it gets the matching format
    // when no capture client gave it one. A running capture keeps the format it streams with,
    // and paces only a render that matches it.
    if (!Capture && m_Model.IsFixedDistribution() && !m_Capture.FormatSet)
    {
        status = m_Model.MatchFormat(1, FormatTag, Channels, Bits, Rate, &captureChannels, &captureBits);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Release);
        if (!StreamThreadRuns(TRUE))
        {
            m_Capture.ClientFormat.FormatTag = FormatTag;
            m_Capture.ClientFormat.Channels = captureChannels;
            m_Capture.ClientFormat.Bits = captureBits;
            m_Capture.ClientFormat.Rate = Rate;
            m_Capture.ClientFormat.BlockAlign = captureChannels * (captureBits / 8);
        }
        else if (m_Capture.ClientFormat.FormatTag != FormatTag || m_Capture.ClientFormat.Channels != captureChannels ||
                 m_Capture.ClientFormat.Bits != captureBits || m_Capture.ClientFormat.Rate != Rate)
        {
            status = STATUS_UNSUCCESSFUL;
            TRACE_FAILURE_GOTO(status, Release);
        }
    }
    d.ClientFormat.FormatTag = FormatTag;
    d.ClientFormat.Channels = Channels;
    d.ClientFormat.Bits = Bits;
    d.ClientFormat.Rate = Rate;
    d.ClientFormat.BlockAlign = Channels * (Bits / 8);
    d.FormatSet = TRUE;

Release:
    KeReleaseMutex(&m_Mutex, FALSE);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::ResetStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate)
{
    TRACE_ENTRY();
    FlushQueue(FALSE, TRUE);
    NTSTATUS status = SetStreamFormat(Capture, FormatTag, Channels, Bits, Rate);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

VOID CAdapterUsbAudio::ClearStreamFormat(BOOLEAN Capture)
{
    TRACE_ENTRY();
    StreamDirectionState& d = Direction(Capture);
    BOOLEAN stopped = FALSE;

    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    d.FormatSet = FALSE;
    if (m_Model.IsFixedDistribution())
    {
        // A capture that paces a running render keeps running. The formats stay while a
        // client holds one or a thread streams with them (a pause clears the format-set flag
        // of a direction that a start then runs again).
        stopped = !(Capture && StreamThreadRuns(FALSE));
        if (stopped)
            WaitForStopStreamThread(Capture);
        if (!m_Render.FormatSet && !m_Capture.FormatSet && !StreamThreadRuns(FALSE) && !StreamThreadRuns(TRUE))
        {
            ZeroClientFormat(m_Render.ClientFormat);
            ZeroClientFormat(m_Capture.ClientFormat);
        }
        if (stopped)
            CloseStreamInterface(Capture);
    }
    else
    {
        WaitForStopStreamThread(Capture);
        ZeroClientFormat(d.ClientFormat);
        CloseStreamInterface(Capture);
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    TRACE_EXIT(STATUS_SUCCESS);
}

ULONG CAdapterUsbAudio::GetBufferBytes(BOOLEAN Capture)
{
    if (m_Model.GetCurrentAlternateSetting(Capture ? 1 : 0) == 0)
        return 0;
    return UsbToClientBytes(Capture, Direction(Capture).BufferBytes);
}

// ---------------------------------------------------------------------------------------
// Start and stop

NTSTATUS CAdapterUsbAudio::StartStream(BOOLEAN Capture)
{
    TRACE_ENTRY();
    StreamDirectionState& d = Direction(Capture);
    const BOOLEAN fixedDistribution = m_Model.IsFixedDistribution();
    BOOLEAN captureForRender = FALSE;
    NTSTATUS status = STATUS_SUCCESS;

    // Held from the checks to the new thread, so that two starts (a render start that starts
    // the capture, and the capture's own) cannot both find no capture thread. The mutex is
    // recursive for its owner: the render's start takes it again for the capture's.
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    if (!Capture)
    {
        WaitForStopStreamThread(FALSE);
        // The render is paced by the capture: it runs first.
        if (fixedDistribution && !StreamThreadRuns(TRUE))
        {
            status = StartStream(TRUE);
            if (!NT_SUCCESS(status))
            {
                CloseStreamInterface(FALSE);
                TRACE_FAILURE_GOTO(status, Release);
            }
            RunStream(TRUE);
            captureForRender = TRUE;
        }
    }
    else
    {
        // Already started for the render: it goes on as it is.
        if (fixedDistribution && StreamThreadRuns(TRUE))
            goto Release;
        WaitForStopStreamThread(TRUE);
    }

    // Native DSD streams only through ASIO buffers.
    if (m_Model.GetStreamingMode() == StreamingModeDsd && !IsAsioActive(Capture))
    {
        status = STATUS_INVALID_DEVICE_REQUEST;
        TRACE_FAILURE_GOTO(status, Undo);
    }

    // Capture completions of a chain still ending may read them on another processor.
    InterlockedExchange(&d.FreshStart, TRUE);
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&d.StartFrame), 0);
    if (m_Model.GetCurrentAlternateSetting(Capture ? 1 : 0) == 0)
    {
        status = OpenStreamInterface(Capture);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Undo);
    }
    if (!Capture)
    {
        if (m_Model.HasExplicitFeedback(0))
        {
            InterlockedExchange(&m_FeedbackSeen, 0);
            KeInitializeSemaphore(&m_FeedbackSemaphore, FeedbackSlots, FeedbackSlots);
            // No render thread runs, so no feedback chain waits in a restart.
            KeInitializeEvent(&m_FeedbackRestartLock, SynchronizationEvent, TRUE);
        }
        else
            KeInitializeSemaphore(&m_FeedbackSemaphore, 0, FeedbackSlots);
        InterlockedExchange(&m_RenderTokens, 0);
        KeInitializeSemaphore(&m_Render.SlotSemaphore, 0, LONG(m_Tuning.param2));
    }
    status = StartStreamThread(Capture);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Undo);
    goto Release;

Undo:
    CloseStreamInterface(Capture);
    if (captureForRender)
        StopStream(TRUE);
Release:
    KeReleaseMutex(&m_Mutex, FALSE);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::PauseStream(BOOLEAN Capture)
{
    return StopStream(Capture);
}

NTSTATUS CAdapterUsbAudio::StopStream(BOOLEAN Capture)
{
    TRACE_ENTRY();
    const BOOLEAN fixedDistribution = m_Model.IsFixedDistribution();
    Direction(Capture).FormatSet = FALSE;
    // The capture keeps pacing a running fixed-distribution render.
    if (fixedDistribution && Capture && StreamThreadRuns(FALSE))
    {
        FlushQueue(TRUE);
        goto Exit;
    }
    WaitForStopStreamThread(Capture);
    FlushQueue(Capture);
    // A capture without a client of its own ran only for the render.
    if (fixedDistribution && !Capture && !m_Capture.FormatSet)
    {
        WaitForStopStreamThread(TRUE);
        FlushQueue(TRUE);
    }

Exit:
    TRACE_EXIT(STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

BOOLEAN CAdapterUsbAudio::StreamThreadRuns(BOOLEAN Capture)
{
    return KeReadStateEvent(&Direction(Capture).StopEvent) == 0;
}

VOID CAdapterUsbAudio::StopStreamThread(BOOLEAN Capture)
{
    KeSetEvent(&Direction(Capture).StopEvent, 0, FALSE);
}

NTSTATUS CAdapterUsbAudio::StartStreamThread(BOOLEAN Capture)
{
    TRACE_ENTRY();
    StreamDirectionState& d = Direction(Capture);
    OBJECT_ATTRIBUTES attributes;
    HANDLE handle = NULL;
    PVOID thread = NULL;
    NTSTATUS status = STATUS_SUCCESS;

    // One thread per direction: a second would take the place of the first, whose reference
    // would be lost and which no stop would wait for.
    if (d.Thread != NULL)
    {
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    KeClearEvent(&d.StopEvent);
    if (!Capture)
    {
        InterlockedExchange(&m_FirstRenderCompletion, TRUE);
        InterlockedExchange(&m_SubmittedTransfers, 0);
        if (!m_ThreadRoutines.WaitForClockStable(this, ClockStableDueTime))
        {
            StopStreamThread(FALSE);
            status = STATUS_UNSUCCESSFUL;
            TRACE_FAILURE_GOTO(status, Exit);
        }
    }
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL,
                                  Capture ? m_ThreadRoutines.Capture : m_ThreadRoutines.Render, this);
    if (!NT_SUCCESS(status))
    {
        StopStreamThread(Capture);
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, NULL);
    ZwClose(handle);
    if (!NT_SUCCESS(status))
    {
        // The thread ends on its own once told to.
        StopStreamThread(Capture);
        TRACE_FAILURE_GOTO(status, Exit);
    }
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&d.Thread), thread);

Exit:
    TRACE_EXIT(status);
    return status;
}

VOID CAdapterUsbAudio::WaitForStopStreamThread(BOOLEAN Capture)
{
    TRACE_ENTRY();
    StreamDirectionState& d = Direction(Capture);
    LARGE_INTEGER prod;
    // Taken out once: of two stoppers only one waits and dereferences.
    PVOID thread = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&d.Thread), NULL);
    if (thread == NULL)
        goto Exit;
    StopStreamThread(Capture);
    HoldStream(Capture);
    if (Capture)
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    else
    {
        // A render thread blocked on its slot semaphore wakes on a token.
        for (ULONG i = 0; i < m_Tuning.param2; ++i)
            ReleaseRenderToken();
        prod.QuadPart = RenderStopProdInterval;
        while (KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &prod) == STATUS_TIMEOUT)
        {
            HoldStream(FALSE);
            for (ULONG i = 0; i < m_Tuning.param2; ++i)
                ReleaseRenderToken();
        }
    }
    ObDereferenceObject(thread);

Exit:
    TRACE_EXIT(STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// Run and hold

NTSTATUS CAdapterUsbAudio::RunStream(BOOLEAN Capture)
{
    TRACE_ENTRY();
    KIRQL irql;
    ULONGLONG preRollBytes = 0;
    PMINIPORTWAVECYCLICUSBAUDIO miniport = NULL;

    if (Capture)
    {
        InterlockedExchange(&m_Capture.FreshStart, TRUE);
        KeSetEvent(&m_Capture.RunEvent, 0, FALSE);
        goto Exit;
    }
    KeAcquireSpinLock(&m_FrameSurplusLock, &irql);
    m_FrameSurplus = 0;
    KeReleaseSpinLock(&m_FrameSurplusLock, irql);
    InterlockedExchange(&m_FirstRenderCompletion, TRUE);
    // Capture completions pacing a fixed-distribution render read it on any processor.
    InterlockedExchange(&m_Capture.FreshStart, TRUE);
    // The position clock starts the pre-roll ahead: what the first transfers carry before the
    // device plays it. Bytes rounded up, then down to whole frames: a position between frames
    // would shift the channels of every region after it.
    preRollBytes =
        (ULONGLONG(m_Render.ClientFormat.BlockAlign) * m_Render.ClientFormat.Rate * m_Tuning.RenderPreRoll + 999) /
        1000;
    if (m_Render.ClientFormat.BlockAlign != 0)
        preRollBytes -= preRollBytes % m_Render.ClientFormat.BlockAlign;
    miniport = GetMiniport();
    if (miniport != NULL)
        miniport->UpdatePosition(FALSE, ULONG(preRollBytes), m_Tuning.RenderPreRoll);
    // Only now may the render thread send: the first advance of the position clock sets the
    // span it spreads every later advance over, and a transfer's advance ahead of the pre-roll
    // made that one transfer's length, running the position far ahead of the device.
    InterlockedExchange(&m_RenderRunRequested, TRUE);
    KeSetEvent(&m_Render.RunEvent, engine::RunEventIncrement, FALSE);
    // Steps that found nothing to send dropped their tokens; without explicit feedback nothing
    // else gives them back while the stream runs.
    if (!m_Model.HasExplicitFeedback(0) && StreamThreadRuns(FALSE))
        TopUpRenderTokens();

Exit:
    TRACE_EXIT(STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::HoldStream(BOOLEAN Capture)
{
    TRACE_ENTRY();
    LARGE_INTEGER timeout;
    if (Capture)
    {
        // The capture keeps pacing a running fixed-distribution render.
        if (!(m_Model.IsFixedDistribution() && StreamThreadRuns(FALSE)))
            KeClearEvent(&m_Capture.RunEvent);
        goto Exit;
    }
    InterlockedExchange(&m_RenderRunRequested, FALSE);
    KeClearEvent(&m_Render.RunEvent);
    // A parked first request counts as in flight: nothing would ever complete it.
    TakeBackParkedRequest();
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
    {
        timeout.QuadPart = RenderIdleTimeout;
        KeWaitForSingleObject(&m_Render.IdleEvent, Executive, KernelMode, FALSE, &timeout);
    }

Exit:
    TRACE_EXIT(STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Queues, tokens and counters

VOID CAdapterUsbAudio::QueueRenderBuffer(PVOID Address, ULONG Bytes)
{
    QueueBuffer(FALSE, Address, Bytes);
}

VOID CAdapterUsbAudio::QueueCaptureBuffer(PVOID Address, ULONG Bytes)
{
    QueueBuffer(TRUE, Address, Bytes);
}

VOID CAdapterUsbAudio::QueueBuffer(BOOLEAN Capture, PVOID Address, ULONG Bytes)
{
    StreamDirectionState& d = Direction(Capture);
    KLOCK_QUEUE_HANDLE handle;
    // Capture: the client hands back free space in many small reads, each right behind the
    // one before until the buffer wraps; a region that continues the last one, when that one
    // holds whole frames, extends it (the frames go on as if in two nodes), so the queue holds
    // a node or two instead of hundreds and needs no node while streaming. Every capture node
    // field is read and written under the queue lock; render nodes are advanced outside it by
    // the transfer step and are never extended.
    if (Capture && d.ClientFormat.BlockAlign != 0)
    {
        BOOLEAN extended = FALSE;
        KeAcquireInStackQueuedSpinLock(&d.QueueLock, &handle);
        if (!IsListEmpty(&d.Queue))
        {
            StreamQueueNode* tail = CONTAINING_RECORD(d.Queue.Blink, StreamQueueNode, Link);
            if (tail->Current + tail->BytesLeft == static_cast<PUCHAR>(Address) &&
                tail->BytesLeft % d.ClientFormat.BlockAlign == 0 && Bytes <= MAXULONG - tail->BytesLeft)
            {
                tail->BytesLeft += Bytes;
                extended = TRUE;
            }
        }
        KeReleaseInStackQueuedSpinLock(&handle);
        if (extended)
            return;
    }
    auto* node = static_cast<StreamQueueNode*>(ExAllocateFromNPagedLookasideList(&m_QueueNodePool));
    if (node == NULL)
    {
        TRACE_FAILURE(STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    node->Start = static_cast<PUCHAR>(Address);
    node->Current = static_cast<PUCHAR>(Address);
    node->BytesLeft = Bytes;
    KeAcquireInStackQueuedSpinLock(&d.QueueLock, &handle);
    InsertTailList(&d.Queue, &node->Link);
    KeReleaseInStackQueuedSpinLock(&handle);
}

VOID CAdapterUsbAudio::FlushQueue(BOOLEAN Capture, BOOLEAN UnderRenderLock)
{
    StreamDirectionState& d = Direction(Capture);
    KLOCK_QUEUE_HANDLE renderHandle;
    KLOCK_QUEUE_HANDLE handle;
    const BOOLEAN renderLock = !Capture && UnderRenderLock;
    if (d.Queue.Flink == NULL)
        return;
    if (renderLock)
        KeAcquireInStackQueuedSpinLock(&m_RenderLock, &renderHandle);
    KeAcquireInStackQueuedSpinLock(&d.QueueLock, &handle);
    while (!IsListEmpty(&d.Queue))
    {
        PLIST_ENTRY link = RemoveHeadList(&d.Queue);
        ExFreeToNPagedLookasideList(&m_QueueNodePool, CONTAINING_RECORD(link, StreamQueueNode, Link));
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    if (renderLock)
        KeReleaseInStackQueuedSpinLock(&renderHandle);
}

VOID CAdapterUsbAudio::ReleaseRenderToken()
{
    // Never more than param2 tokens: the semaphore's limit is never passed.
    if (InterlockedIncrement(&m_RenderTokens) > LONG(m_Tuning.param2))
    {
        InterlockedDecrement(&m_RenderTokens);
        return;
    }
    KeReleaseSemaphore(&m_Render.SlotSemaphore, 0, 1, FALSE);
}

VOID CAdapterUsbAudio::IncrementInFlight(BOOLEAN Capture)
{
    StreamDirectionState& d = Direction(Capture);
    KIRQL irql;
    KeAcquireSpinLock(&d.InFlightLock, &irql);
    if (d.InFlight++ == 0)
        KeClearEvent(&d.IdleEvent);
    KeReleaseSpinLock(&d.InFlightLock, irql);
}

VOID CAdapterUsbAudio::DecrementInFlight(BOOLEAN Capture)
{
    StreamDirectionState& d = Direction(Capture);
    KIRQL irql;
    KeAcquireSpinLock(&d.InFlightLock, &irql);
    if (d.InFlight != 0 && --d.InFlight == 0)
        KeSetEvent(&d.IdleEvent, 0, FALSE);
    KeReleaseSpinLock(&d.InFlightLock, irql);
}

BOOLEAN CAdapterUsbAudio::IsAsioActive(BOOLEAN Capture)
{
    PMINIPORTWAVECYCLICUSBAUDIO miniport = GetMiniport();
    return miniport != NULL && miniport->IsAsioActive(Capture);
}

// ---------------------------------------------------------------------------------------
// Conversions and copies

ULONG CAdapterUsbAudio::ClientToUsbBytes(BOOLEAN Capture, ULONG Bytes) const
{
    const StreamDirectionState& d = Capture ? m_Capture : m_Render;
    return ConvertStreamBytes(Bytes, d.ClientFormat, d.UsbFormat);
}

ULONG CAdapterUsbAudio::UsbToClientBytes(BOOLEAN Capture, ULONG Bytes) const
{
    const StreamDirectionState& d = Capture ? m_Capture : m_Render;
    return ConvertStreamBytes(Bytes, d.UsbFormat, d.ClientFormat);
}

BOOLEAN CAdapterUsbAudio::CopyBounded(PVOID Destination, ULONG DestinationSize, const VOID* Source, ULONG Bytes)
{
    if (DestinationSize < Bytes)
        return FALSE;
    RtlCopyMemory(Destination, Source, Bytes);
    return TRUE;
}

BOOLEAN CAdapterUsbAudio::MoveBounded(PVOID Destination, ULONG DestinationSize, const VOID* Source, ULONG Bytes)
{
    if (DestinationSize < Bytes)
        return FALSE;
    RtlMoveMemory(Destination, Source, Bytes);
    return TRUE;
}

ULONG CAdapterUsbAudio::ConvertSamples(PVOID Destination, ULONG DestinationSize, const VOID* Source, ULONG SourceBytes,
                                       ULONG DestinationChannels, ULONG DestinationBits, ULONG SourceChannels,
                                       ULONG SourceBits)
{
    if (DestinationChannels == SourceChannels && DestinationBits == SourceBits)
        return CopyBounded(Destination, DestinationSize, Source, SourceBytes) ? SourceBytes : 0;

    const ULONG db = DestinationBits / 8;
    const ULONG sb = SourceBits / 8;
    const ULONGLONG destinationFrame = ULONGLONG(DestinationChannels) * db;
    const ULONGLONG sourceFrame = ULONGLONG(SourceChannels) * sb;
    if (destinationFrame == 0 || sourceFrame == 0)
        return 0;
    // Whole frames that both sides hold: a frame cut short is neither read nor written.
    ULONGLONG frames = SourceBytes / sourceFrame;
    if (frames > DestinationSize / destinationFrame)
        frames = DestinationSize / destinationFrame;
    // Wider samples lose low bytes, narrower ones gain zero low bytes; between 8 bits
    // (unsigned) and more (signed) the top bit flips.
    const ULONG skip = sb > db ? sb - db : 0;
    const ULONG fill = db > sb ? db - sb : 0;
    const UCHAR flip = ((db == 1) != (sb == 1)) ? 0x80 : 0x00;
    const UCHAR silence = db == 1 ? 0x80 : 0x00;
    PUCHAR out = static_cast<PUCHAR>(Destination);
    const UCHAR* in = static_cast<const UCHAR*>(Source);

    for (ULONGLONG f = 0; f < frames; ++f, in += sourceFrame)
    {
        for (ULONG channel = 0; channel < DestinationChannels; ++channel)
        {
            if (channel >= SourceChannels)
            {
                for (ULONG k = 0; k < db; ++k)
                    *out++ = silence;
                continue;
            }
            const UCHAR* sample = in + SIZE_T(channel) * sb + skip;
            for (ULONG k = 0; k < fill; ++k)
                *out++ = 0;
            for (ULONG k = fill; k < db; ++k)
                *out++ = UCHAR(sample[k - fill] ^ flip);
        }
    }
    return ULONG(frames * destinationFrame);
}

// ---------------------------------------------------------------------------------------
// The streaming interface

NTSTATUS CAdapterUsbAudio::OpenStreamInterface(BOOLEAN Capture)
{
    TRACE_ENTRY();
    StreamDirectionState& d = Direction(Capture);
    const StreamFormat& client = d.ClientFormat;
    const ULONG milliseconds = Capture ? m_Tuning.param3 : m_Tuning.param1;
    ULONG channels = 0;
    ULONG bits = 0;
    ULONG bufferBytes = 0;
    NTSTATUS status = STATUS_SUCCESS;

    if (m_Model.IsFixedDistribution())
    {
        ULONG nominal = 0;
        LONG fewest = 0;
        LONG most = 0;
        status =
            m_Model.SelectStreamingFormat(Capture ? 1 : 0, client.FormatTag, client.Channels, client.Bits, client.Rate,
                                          milliseconds, &channels, &bits, &nominal, &fewest, &most, &bufferBytes);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
        d.NominalBytesPerTransfer = nominal;
        d.FewestExtraFrames = fewest;
        d.MostExtraFrames = most;
    }
    else
    {
        status = m_Model.SelectStreamingFormat(Capture ? 1 : 0, client.FormatTag, client.Channels, client.Bits,
                                               client.Rate, milliseconds, &channels, &bits, &bufferBytes);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }
    d.BufferBytes = bufferBytes;
    d.UsbFormat.FormatTag = client.FormatTag;
    d.UsbFormat.Channels = channels;
    d.UsbFormat.Bits = bits;
    d.UsbFormat.Rate = client.Rate;
    d.UsbFormat.BlockAlign = channels * (bits / 8);

Exit:
    TRACE_EXIT(status);
    return status;
}

VOID CAdapterUsbAudio::CloseStreamInterface(BOOLEAN Capture)
{
    TRACE_ENTRY();
    const ULONG milliseconds = Capture ? m_Tuning.param3 : m_Tuning.param1;
    ULONG channels = 0;
    ULONG bits = 0;
    ULONG bufferBytes = 0;
    ULONG nominal = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (Capture ? m_Model.GetCaptureInterface() == NULL : m_Model.GetRenderInterface() == NULL)
        goto Exit;
    if (m_Model.IsFixedDistribution())
        status = m_Model.SelectStreamingFormat(Capture ? 1 : 0, 0, 0, 0, 0, milliseconds, &channels, &bits, &nominal,
                                               NULL, NULL, &bufferBytes);
    else
        status =
            m_Model.SelectStreamingFormat(Capture ? 1 : 0, 0, 0, 0, 0, milliseconds, &channels, &bits, &bufferBytes);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    TRACE_EXIT(status);
}
