// Render packetisation of CUSBAudioCL: the bytes one render transfer carries, how they are split
// into isochronous packets in each pacing mode, and the request block that carries them.
//
// Pacing modes: fixed distribution (the device is paced by its capture stream: packets of the
// nominal size, one sample frame more or less to spend the frame surplus), explicit feedback
// (the render interface's feedback endpoint states the device's rate, 16.16 sample frames per
// (micro)frame) and the rate pattern (the per-rate pattern of the rate table).
//
// Units: a (micro)frame is 1 ms on full speed, 125 us on high speed; E (the render interval
// factor) is the (micro)frames one packet spans. One unit of render time is one pattern entry
// or one addition of the feedback value; a transfer of n ms has E x (8n / E) units on high speed
// and E x n on full speed, E per packet.
//
// Every routine here runs under the adapter's render lock, which serialises the pattern
// position and the feedback accumulator, at IRQL <= DISPATCH_LEVEL; nothing waits. A plan walks
// at most the transfer's units and at most CUSBCL::MaxIsochPackets packets, whatever the byte
// count or the feedback value, and a transfer that would need more is refused before anything
// is taken.
#include "usb_audio.h"

#include "driver_trace.h"
#include "pool_tags.h"

namespace
{

constexpr ULONG kMicroframesPerFrame = 8;
// The little-endian byte count in front of every packet of the length-prefixed device.
constexpr ULONG kPrefixBytes = 4;
// bmAttributes bits 5-4 of an endpoint: 10b is an implicit-feedback data endpoint.
constexpr UCHAR kUsageMask = 0x30;
constexpr UCHAR kUsageImplicitFeedback = 0x20;
constexpr ULONG kFractionBits = 16;
constexpr ULONG kFractionMask = 0xFFFF;

// What one transfer's packets carry, worked out before anything is taken.
struct RenderPlan
{
    ULONG Packets;
    ULONG Sizes[CUSBCL::MaxIsochPackets]; // sample bytes of each packet, in order
    // The rounded explicit-feedback transfer states only offsets; every Length stays 0.
    BOOLEAN OffsetsOnly;
    // The render stream state once the transfer is sent.
    ULONG PatternPosition;
    ULONG FeedbackAccumulator;
};

// Units of render time in Milliseconds (see the head of the file); 0 for an interval factor the
// bus cannot schedule (0, or above 8 on high speed). 64-bit: a plan's bound must not wrap.
ULONGLONG TransferUnits(BOOLEAN HighSpeed, ULONG Interval, ULONG Milliseconds)
{
    if (Interval == 0)
        return 0;
    if (HighSpeed)
        return ULONGLONG(Interval) * (ULONGLONG(Milliseconds) * (kMicroframesPerFrame / Interval));
    return ULONGLONG(Interval) * Milliseconds;
}

// The packets a plan may start: one per E units, never more than a request block holds.
ULONG PacketBound(ULONGLONG Units, ULONG Interval)
{
    ULONGLONG packets = Interval != 0 ? Units / Interval : 0;
    return packets < CUSBCL::MaxIsochPackets ? ULONG(packets) : CUSBCL::MaxIsochPackets;
}

// The feedback value held to what the data endpoint carries: a device asking for more sample
// frames per packet than one packet holds gets the most that fit (Value is per (micro)frame, E
// of them per packet), so no plan makes a packet larger than the endpoint takes.
ULONG HeldFeedback(const AudioStreamingInterface* Record, ULONG Interval, ULONG Value)
{
    if (Record->BytesPerFrame == 0 || Record->MaxBytesPerPacket == 0 || Interval == 0)
        return Value;
    const ULONGLONG most = (ULONGLONG(Record->MaxBytesPerPacket / Record->BytesPerFrame) << kFractionBits) / Interval;
    return Value > most ? ULONG(most) : Value;
}

// High speed schedules whole 1 ms frames: the packet count rounded up to a multiple of 8 / E.
ULONG WholeFrames(BOOLEAN HighSpeed, ULONG Interval, ULONG Packets)
{
    if (!HighSpeed)
        return Packets;
    ULONG perFrame = kMicroframesPerFrame / Interval;
    return (Packets + perFrame - 1) / perFrame * perFrame;
}

// Fixed distribution: N packets of the nominal size d, the surplus (a - N d) / f spent as packets
// of d + f (placed first) or, with the even-rate flag, d - f (placed last); otherwise ceil(a / d)
// packets of d. Each packet's size is capped at the bytes still unplaced.
NTSTATUS PlanFixedDistribution(ULONG Bytes, ULONG Milliseconds, BOOLEAN HighSpeed, ULONG Interval,
                               const AudioStreamingInterface* Record, RenderPlan* Plan)
{
    const ULONG d = Record->NominalBytesPerPacket;
    const ULONG f = Record->BytesPerFrame;
    const BOOLEAN even = Record->EvenRate && d >= f;
    // A packet spans E (micro)frames, so a transfer of n ms has n packets on full speed and
    // 8n / E on high speed (n x 8 for E = 1).
    const ULONGLONG units = TransferUnits(HighSpeed, Interval, Milliseconds);
    const ULONGLONG n = Interval != 0 ? units / Interval : 0;
    // A nominal packet of 0 bytes (less than one sample frame per packet) cannot carry the
    // stream: refused rather than sent as packets of a size the device never expects.
    if (d == 0 || n == 0 || n > CUSBCL::MaxIsochPackets)
        return STATUS_INVALID_PARAMETER;
    const ULONG N = ULONG(n);
    const ULONG plus = d + f;
    const ULONG minus = even ? d - f : d;

    ULONG plusCount = 0;
    ULONG nominalCount = 0;
    ULONG minusCount = 0;
    // Signed, truncated toward zero; 64-bit so that no byte count wraps it.
    const LONGLONG k = (LONGLONG(Bytes) - LONGLONG(N) * LONGLONG(d)) / LONGLONG(f);
    if (k < 0 && k >= -LONGLONG(N) && even)
    {
        minusCount = ULONG(-k);
        nominalCount = N - minusCount;
    }
    else if (k > 0 && k <= LONGLONG(N))
    {
        plusCount = ULONG(k);
        nominalCount = N - plusCount;
    }
    else
    {
        ULONGLONG needed = (ULONGLONG(Bytes) + d - 1) / d;
        if (needed > N)
            return STATUS_INVALID_PARAMETER;
        nominalCount = ULONG(needed);
    }
    ULONG total = plusCount + nominalCount + minusCount;
    // Padding with minus packets keeps within N: N is a whole number of frames.
    minusCount += WholeFrames(HighSpeed, Interval, total) - total;
    total = plusCount + nominalCount + minusCount;

    ULONG left = Bytes;
    for (ULONG i = 0; i < total; ++i)
    {
        ULONG size = i < plusCount ? plus : i < plusCount + nominalCount ? d : minus;
        Plan->Sizes[i] = size < left ? size : left;
        left -= Plan->Sizes[i];
    }
    if (left != 0)
        return STATUS_INVALID_PARAMETER;
    Plan->Packets = total;
    return STATUS_SUCCESS;
}

// Explicit feedback: every unit adds the feedback value to the accumulator, whose whole sample
// frames the packet carries, capped at the bytes still unplaced (no addition once nothing is
// left). The fraction carries into the next transfer. A high-speed transfer that ends inside a
// frame is rounded to whole frames with its sample frames spread evenly and the accumulator left
// alone.
NTSTATUS PlanExplicitFeedback(ULONG Bytes, ULONG Milliseconds, BOOLEAN HighSpeed, ULONG Interval, ULONG Value,
                              const AudioStreamingInterface* Record, RenderPlan* Plan)
{
    const ULONG f = Record->BytesPerFrame;
    const ULONG bound = PacketBound(TransferUnits(HighSpeed, Interval, Milliseconds), Interval);
    ULONGLONG accumulator = Record->FeedbackAccumulator & kFractionMask;
    ULONG left = Bytes;
    ULONG packets = 0;
    while (left != 0 && packets < bound)
    {
        ULONG size = 0;
        for (ULONG unit = 0; unit < Interval && left != 0; ++unit)
        {
            accumulator += Value;
            ULONGLONG bytes = (accumulator >> kFractionBits) * f;
            accumulator &= kFractionMask;
            ULONG take = bytes < left ? ULONG(bytes) : left;
            size += take;
            left -= take;
        }
        Plan->Sizes[packets++] = size;
    }
    // A value too small for the byte count (0, say) ends here rather than walking on.
    if (left != 0)
        return STATUS_INVALID_PARAMETER;

    ULONG rounded = WholeFrames(HighSpeed, Interval, packets);
    if (rounded != packets)
    {
        const ULONG frames = Bytes / f;
        for (ULONG i = 0; i < rounded; ++i)
            Plan->Sizes[i] = (frames / rounded + (i < frames % rounded ? 1 : 0)) * f;
        Plan->OffsetsOnly = TRUE;
        packets = rounded;
    }
    else
    {
        Plan->FeedbackAccumulator = ULONG(accumulator);
    }
    Plan->Packets = packets;
    return STATUS_SUCCESS;
}

// Rate pattern: every unit takes the next pattern entry (sample frames), capped at the bytes
// still unplaced; none once nothing is left. The position carries into the next transfer.
NTSTATUS PlanRatePattern(ULONG Bytes, ULONG Milliseconds, BOOLEAN HighSpeed, ULONG Interval, const RateTableEntry* Row,
                         ULONG Position, const AudioStreamingInterface* Record, RenderPlan* Plan)
{
    if (Row == NULL)
        return STATUS_INVALID_DEVICE_STATE;
    const ULONG* pattern = HighSpeed ? Row->HighSpeedPattern : Row->FullSpeedPattern;
    const ULONG length = HighSpeed ? Row->HighSpeedLength : Row->FullSpeedLength;
    if (pattern == NULL || length == 0)
        return STATUS_INVALID_DEVICE_STATE;
    const ULONG f = Record->BytesPerFrame;
    const ULONG bound = PacketBound(TransferUnits(HighSpeed, Interval, Milliseconds), Interval);
    ULONG position = Position % length;
    ULONG left = Bytes;
    ULONG packets = 0;
    while (left != 0 && packets < bound)
    {
        ULONG size = 0;
        for (ULONG unit = 0; unit < Interval && left != 0; ++unit)
        {
            ULONGLONG bytes = ULONGLONG(pattern[position]) * f;
            ULONG take = bytes < left ? ULONG(bytes) : left;
            size += take;
            left -= take;
            position = (position + 1) % length;
        }
        Plan->Sizes[packets++] = size;
    }
    if (left != 0)
        return STATUS_INVALID_PARAMETER;
    // The packets after the data carry 0 bytes.
    ULONG rounded = WholeFrames(HighSpeed, Interval, packets);
    for (ULONG i = packets; i < rounded; ++i)
        Plan->Sizes[i] = 0;
    Plan->Packets = rounded;
    Plan->PatternPosition = position;
    return STATUS_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Mode predicates and figures

BOOLEAN CUSBAudioCL::IsFixedDistribution()
{
    if (m_FixedDistribution)
        return TRUE;
    // A capture endpoint marked as implicit feedback data paces the render stream.
    const AudioStreamingInterface* capture = m_Capture;
    if (capture == NULL || capture->AlternateCount < 2 || capture->Alternates == NULL)
        return FALSE;
    const USB_ENDPOINT_DESCRIPTOR* endpoint = capture->Alternates[1].DataEndpoint;
    return endpoint != NULL && (endpoint->bmAttributes & kUsageMask) == kUsageImplicitFeedback;
}

BOOLEAN CUSBAudioCL::HasExplicitFeedback(UCHAR Direction)
{
    if (m_FixedDistribution)
        return FALSE;
    const AudioStreamingInterface* record = Direction != 0 ? m_Capture : m_Render;
    return record != NULL && record->FeedbackPipe != NULL;
}

ULONG CUSBAudioCL::GetPacketInterval(UCHAR Direction)
{
    return Direction != 0 ? 1 : m_RenderIntervalFactor;
}

ULONG CUSBAudioCL::GetNominalFeedback(UCHAR Direction)
{
    const AudioStreamingInterface* record = Direction != 0 ? m_Capture : m_Render;
    if (record == NULL)
        return 0;
    // Sample frames per 1 ms frame, 16.16; on high speed per 125 us microframe, whatever the
    // packet interval: the device reports per (micro)frame, the render plan adds the value once
    // per (micro)frame, and the value check holds device values to this one.
    ULONGLONG value = ULONGLONG(record->SampleRate) * 65536 / 1000;
    if (m_HighSpeed)
    {
        ULONG interval = GetPacketInterval(Direction);
        // An interval the bus cannot schedule has no nominal value (nor any transfer).
        if (interval == 0 || interval > kMicroframesPerFrame || kMicroframesPerFrame % interval != 0)
            return 0;
        value /= kMicroframesPerFrame;
    }
    return ULONG(value);
}

ULONG CUSBAudioCL::PacketsToMicroframes(UCHAR Direction, ULONG Count)
{
    const AudioStreamingInterface* record = Direction != 0 ? m_Capture : m_Render;
    if (record == NULL || record->Alternates == NULL || record->CurrentAlternate >= record->AlternateCount)
        return 0;
    const USB_ENDPOINT_DESCRIPTOR* endpoint = record->Alternates[record->CurrentAlternate].DataEndpoint;
    if (endpoint == NULL || endpoint->bInterval == 0 || endpoint->bInterval > 16)
        return 0;
    return Count << (endpoint->bInterval - 1);
}

ULONG CUSBAudioCL::FramesToBytes(ULONG Count, ULONG FeedbackValue)
{
    const AudioStreamingInterface* record = m_Render;
    if (record == NULL)
        return 0;
    // In 64 bits: on full speed E can be 2^15 and E x Count x value passes 32 bits. A count that
    // does not fit 32 bits answers MAXULONG, which no transfer can carry (StreamOut refuses it).
    const ULONGLONG interval = m_RenderIntervalFactor;
    ULONGLONG units = 0;
    if (interval != 0)
        units = m_HighSpeed ? interval * (ULONGLONG(Count) * (kMicroframesPerFrame / interval)) : interval * Count;
    auto saturate = [](ULONGLONG value) { return value > MAXULONG ? ULONG(MAXULONG) : ULONG(value); };

    if (record->FeedbackPipe != NULL)
        return saturate(((record->FeedbackAccumulator + units * HeldFeedback(record, ULONG(interval), FeedbackValue)) >>
                         kFractionBits) *
                        record->BytesPerFrame);

    const RateTableEntry* row = m_RenderRate;
    if (row == NULL)
        return 0;
    const ULONG* pattern = m_HighSpeed ? row->HighSpeedPattern : row->FullSpeedPattern;
    const ULONG length = m_HighSpeed ? row->HighSpeedLength : row->FullSpeedLength;
    if (pattern == NULL || length == 0)
        return 0;
    // Whole repetitions, then the entries from the pattern position on: no walk of Count.
    ULONGLONG cycle = 0;
    for (ULONG i = 0; i < length; ++i)
        cycle += pattern[i];
    ULONGLONG frames = (units / length) * cycle;
    ULONG position = m_RenderPatternPosition % length;
    for (ULONGLONG i = 0; i < units % length; ++i)
    {
        frames += pattern[position];
        position = (position + 1) % length;
    }
    return saturate(frames * record->BytesPerFrame);
}

// ---------------------------------------------------------------------------------------
// The feedback cell (the feedback completion stores, the render transfer commits)

VOID CUSBAudioCL::SetPendingFeedback(ULONG Value)
{
    if (m_Render != NULL && m_Render->FeedbackPipe != NULL)
        m_Render->Feedback.SetPending(Value);
}

ULONG CUSBAudioCL::CommitFeedback()
{
    if (m_Render == NULL || m_Render->FeedbackPipe == NULL)
        return 0;
    return m_Render->Feedback.Commit();
}

ULONG CUSBAudioCL::GetFeedback()
{
    if (m_Render == NULL || m_Render->FeedbackPipe == NULL)
        return 0;
    return m_Render->Feedback.Get();
}

// ---------------------------------------------------------------------------------------
// Render transfers

NTSTATUS CUSBAudioCL::StreamOut(PVOID Buffer, PMDL Mdl, ULONG Bytes, ULONG Milliseconds, UsbCompletionCallback Callback,
                                PVOID Context)
{
    return SubmitRenderTransfer(Buffer, Mdl, Bytes, Milliseconds, Callback, Context, 0, USBD_START_ISO_TRANSFER_ASAP);
}

NTSTATUS CUSBAudioCL::StreamOutAt(PVOID Buffer, PMDL Mdl, ULONG Bytes, ULONG Milliseconds,
                                  UsbCompletionCallback Callback, PVOID Context, ULONG StartFrame)
{
    return SubmitRenderTransfer(Buffer, Mdl, Bytes, Milliseconds, Callback, Context, StartFrame, 0);
}

NTSTATUS CUSBAudioCL::SubmitRenderTransfer(PVOID Buffer, PMDL Mdl, ULONG Bytes, ULONG Milliseconds,
                                           UsbCompletionCallback Callback, PVOID Context, ULONG StartFrame, ULONG Flags)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    AudioStreamingInterface* record = m_Render;
    UsbRequestContext* request = NULL;
    PUCHAR prefixed = NULL;
    ULONG prefixedBytes = 0;
    PURB urb = NULL;
    const UCHAR* source = NULL;
    ULONG savedPosition = m_RenderPatternPosition;
    ULONG savedAccumulator = 0;
    const ULONG interval = m_RenderIntervalFactor;
    RenderPlan plan;

    if (record == NULL || record->DataPipe == NULL)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    savedAccumulator = record->FeedbackAccumulator;

    // The plan first, so that a transfer refused for its figures takes nothing. A transfer
    // carries whole sample frames; the bus schedules packets of 1, 2, 4 or 8 microframes.
    RtlZeroMemory(&plan, sizeof(plan));
    plan.PatternPosition = m_RenderPatternPosition;
    plan.FeedbackAccumulator = record->FeedbackAccumulator;
    if (Bytes == 0 || record->BytesPerFrame == 0 || Bytes % record->BytesPerFrame != 0 || interval == 0 ||
        (m_HighSpeed && kMicroframesPerFrame % interval != 0) || (Buffer == NULL && Mdl == NULL) ||
        (Buffer == NULL && MmGetMdlByteCount(Mdl) < Bytes))
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (IsFixedDistribution())
        status = PlanFixedDistribution(Bytes, Milliseconds, m_HighSpeed, interval, record, &plan);
    else if (record->FeedbackPipe != NULL)
        status = PlanExplicitFeedback(Bytes, Milliseconds, m_HighSpeed, interval,
                                      HeldFeedback(record, interval, GetFeedback()), record, &plan);
    else
        status = PlanRatePattern(Bytes, Milliseconds, m_HighSpeed, interval, m_RenderRate, m_RenderPatternPosition,
                                 record, &plan);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    if (m_LengthPrefixedPackets && Bytes > MAXULONG - kPrefixBytes * CUSBCL::MaxIsochPackets)
    {
        status = STATUS_INVALID_PARAMETER;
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

    if (m_LengthPrefixedPackets)
    {
        // The samples are copied behind each packet's prefix: the caller's buffer, or the
        // MDL's system address.
        if (Buffer != NULL)
            source = static_cast<const UCHAR*>(Buffer);
        else if ((Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0)
            source = static_cast<const UCHAR*>(Mdl->MappedSystemVa);
        else
            source = static_cast<const UCHAR*>(
                MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE, NormalPagePriority));
        if (source == NULL)
        {
            status = STATUS_INSUFFICIENT_RESOURCES;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        prefixedBytes = Bytes + kPrefixBytes * plan.Packets;
        prefixed = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, prefixedBytes, POOL_TAG_BPMT));
        if (prefixed == NULL)
        {
            status = STATUS_INSUFFICIENT_RESOURCES;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        // Every byte goes to the device: none may be left as it came from pool.
        RtlZeroMemory(prefixed, prefixedBytes);
    }

    urb = AllocateIsochUrb();
    if (urb == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    {
        const ULONG urbBytes = ULONG(GET_ISO_URB_SIZE(plan.Packets));
        RtlZeroMemory(urb, urbBytes);
        struct _URB_ISOCH_TRANSFER* isoch = &urb->UrbIsochronousTransfer;
        isoch->Hdr.Length = USHORT(urbBytes);
        isoch->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        isoch->PipeHandle = record->DataPipe->PipeHandle;
        isoch->TransferFlags = Flags;
        isoch->StartFrame = StartFrame;
        isoch->NumberOfPackets = plan.Packets;
        ULONG offset = 0;
        if (prefixed != NULL)
        {
            // Each packet: its byte count, little-endian, then the samples; the packets lie back
            // to back, every one with its prefix (a packet after the data carries 0).
            isoch->TransferBuffer = prefixed;
            isoch->TransferBufferLength = prefixedBytes;
            ULONG copied = 0;
            for (ULONG i = 0; i < plan.Packets && prefixedBytes - offset >= kPrefixBytes; ++i)
            {
                const ULONG m = plan.Sizes[i];
                isoch->IsoPacket[i].Offset = offset;
                isoch->IsoPacket[i].Length = m + kPrefixBytes;
                prefixed[offset] = UCHAR(m);
                prefixed[offset + 1] = UCHAR(m >> 8);
                prefixed[offset + 2] = UCHAR(m >> 16);
                prefixed[offset + 3] = UCHAR(m >> 24);
                RtlCopyMemory(prefixed + offset + kPrefixBytes, source + copied, m);
                copied += m;
                offset += m + kPrefixBytes;
            }
        }
        else
        {
            isoch->TransferBuffer = Buffer;
            isoch->TransferBufferMDL = Mdl;
            isoch->TransferBufferLength = Bytes;
            for (ULONG i = 0; i < plan.Packets; ++i)
            {
                isoch->IsoPacket[i].Offset = offset;
                isoch->IsoPacket[i].Length = plan.OffsetsOnly ? 0 : plan.Sizes[i];
                offset += plan.Sizes[i];
            }
        }
    }

    request->Urb = urb;
    request->Pipe = *record->DataPipe;
    request->ExtraBuffer = prefixed;
    request->ExtraBufferSize = prefixedBytes;
    // The stream moves on before the block is sent: its completion may already build the next
    // transfer. A refused submission puts it back.
    m_RenderPatternPosition = plan.PatternPosition;
    record->FeedbackAccumulator = plan.FeedbackAccumulator;
    status = SubmitUrbAsync(urb, request);
    if (!NT_SUCCESS(status))
    {
        m_RenderPatternPosition = savedPosition;
        record->FeedbackAccumulator = savedAccumulator;
        request->ExtraBuffer = NULL;
        TRACE_FAILURE_GOTO(status, Exit);
    }

Exit:
    if (!NT_SUCCESS(status))
    {
        if (urb != NULL)
            FreeIsochUrb(urb);
        if (prefixed != NULL)
            ExFreePoolWithTag(prefixed, POOL_TAG_BPMT);
        if (request != NULL)
            FreeRequestContext(request);
    }
    TRACE_EXIT(status);
    return status;
}
