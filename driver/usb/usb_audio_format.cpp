// Format selection and sample rates of the audio-class model: what each streaming interface
// offers (channels, container sizes, rates), which alternate setting carries a requested format,
// selecting it (the rate to the clock or the endpoint, the alternate, the pipes) and the
// per-packet sizing the streaming engines pace by, the device's rate questions and the data-range
// intersection.
//
// What an alternate carries is read by one reader (alternate_format.h) and whether a stream can
// run on it, at which rates, by one rule (GetSelectableAlternate); the data ranges use both, so
// the filter offers only what a selection then picks, and no selected rate makes a packet larger
// than its data endpoint carries.
//
// Every field read here lies inside its descriptor: the general and format-type descriptors were
// checked for their version's length when the record kept them, class 1.0 rate lists are read
// only through the length-checking helpers of audio_descriptors.h, and the data and class
// endpoint descriptors were checked by the chain validation and ParseAlternateClassDescriptors.
//
// All at PASSIVE_LEVEL. Selection, matching and intersection run under the adapter mutex; the
// capability and rate-range queries take no lock and only read descriptors (and ask the clock).
#include "usb_audio.h"

#include "driver_trace.h"

namespace
{

constexpr UCHAR kEndpointFrequencyControl = 0x01; // EP_GENERAL bmAttributes bit 0 (class 1.0)
// Class 1.0 bSamFreqType of a single discrete rate: the endpoint runs at it, nothing to set.
constexpr UCHAR kSingleRate = 1;

// Class 1.0 endpoint sampling-frequency requests: 3-byte rate in Hz, wIndex the endpoint.
constexpr UCHAR kTypeClassEndpointOut = 0x22;
constexpr UCHAR kTypeClassEndpointIn = 0xA2;
constexpr UCHAR kRequestSetCur = 0x01;
constexpr UCHAR kRequestGetCur = 0x81;
constexpr USHORT kEndpointFrequencyValue = 0x0100;
constexpr USHORT kFrequencyBytes = 3;

// bInterval limits of an isochronous data endpoint the streams can pace: high speed 2^(b - 1)
// microframes up to 8 (one packet per 1 ms frame), full speed 2^(b - 1) frames.
constexpr UCHAR kMaxIntervalHighSpeed = 4;
constexpr UCHAR kMaxIntervalFullSpeed = 16;

constexpr ULONG kMicroframesPerFrame = 8;
constexpr ULONG kMicroframesPerSecond = 8000;
constexpr ULONG kFramesPerSecond = 1000;
constexpr ULONGLONG kMaxUlong = 0xFFFFFFFFull;
// The little-endian byte count in front of every render packet of the length-prefixed device.
constexpr ULONG kPrefixBytes = 4;
// wMaxPacketSize on high speed: bits 0-10 the bytes of one transaction, bits 11-12 the
// additional transactions per microframe.
constexpr USHORT kMaxPacketBytesMask = 0x07FF;
constexpr ULONG kAdditionalTransactionsShift = 11;
constexpr USHORT kAdditionalTransactionsMask = 0x3;
// bmAttributes bits 3-2 of an endpoint: 11b synchronous.
constexpr UCHAR kSyncTypeSynchronous = 3;

BOOLEAN HasFrequencyControl10(const AudioStreamingAlternate& Entry)
{
    return Entry.EndpointGeneral != NULL &&
           (Entry.EndpointGeneral[EP_GENERAL10_BM_ATTRIBUTES] & kEndpointFrequencyControl) != 0;
}

// 2^(bInterval - 1), 0 counting as 1. Callers pass intervals GetSelectableAlternate accepted
// (at most 16), so the shift is defined.
ULONG IntervalFactor(const USB_ENDPOINT_DESCRIPTOR* Endpoint)
{
    UCHAR interval = Endpoint->bInterval;
    if (interval <= 1)
        return 1;
    if (interval > kMaxIntervalFullSpeed)
        interval = kMaxIntervalFullSpeed;
    return 1u << (interval - 1);
}

// The bytes one packet (one service interval) of the endpoint carries.
ULONG EndpointPacketBytes(const USB_ENDPOINT_DESCRIPTOR* Endpoint, BOOLEAN HighSpeed)
{
    USHORT maxPacket = Endpoint->wMaxPacketSize;
    if (!HighSpeed)
        return maxPacket;
    return ULONG(maxPacket & kMaxPacketBytesMask) *
           (((maxPacket >> kAdditionalTransactionsShift) & kAdditionalTransactionsMask) + 1);
}

ULONG HoldInside(ULONG Value, ULONG Low, ULONG High)
{
    return Value < Low ? Low : Value > High ? High : Value;
}

VOID Write(PULONG Out, ULONG Value)
{
    if (Out != NULL)
        *Out = Value;
}

// The sizing of one selection, for both forms of SelectStreamingFormat.
struct StreamSizing
{
    ULONG Channels;
    ULONG ContainerBits;
    const RateTableEntry* RenderRate; // first form, render, full format
    ULONG IntervalFactor;             // E: (micro)frames per packet, 1 without a format
    ULONG BytesPerFrame;
    ULONG NominalBytesPerPacket;
    BOOLEAN EvenRate;
    ULONGLONG FramesPerSecondE; // E x rate
    ULONGLONG MaxBytesPerMillisecond;
};

NTSTATUS ReadEndpointRate10(CUSBAudioCL& Model, UCHAR EndpointAddress, PULONG Rate)
{
    UCHAR value[kFrequencyBytes] = {0, 0, 0};
    ULONG returned = 0;
    *Rate = 0;
    NTSTATUS status = Model.VendorOrClassRequest(kTypeClassEndpointIn, kRequestGetCur, kEndpointFrequencyValue,
                                                 EndpointAddress, kFrequencyBytes, value, &returned);
    // A short answer carries no rate.
    if (NT_SUCCESS(status) && returned < kFrequencyBytes)
        status = STATUS_DEVICE_PROTOCOL_ERROR;
    if (NT_SUCCESS(status))
        *Rate = CUSBAudioCL::ReadFrequency3(value);
    return status;
}

NTSTATUS WriteEndpointRate10(CUSBAudioCL& Model, UCHAR EndpointAddress, ULONG Rate)
{
    UCHAR value[kFrequencyBytes] = {UCHAR(Rate), UCHAR(Rate >> 8), UCHAR(Rate >> 16)};
    return Model.VendorOrClassRequest(kTypeClassEndpointOut, kRequestSetCur, kEndpointFrequencyValue, EndpointAddress,
                                      kFrequencyBytes, value);
}

NTSTATUS ProbeCaptureRate10(CUSBAudioCL& Model, AudioStreamingInterface* Record, ULONG Alternate, ULONG Rate)
{
    TRACE_ENTRY();
    ULONG previous = Record->CurrentAlternate;
    ULONG read = 0;
    NTSTATUS status = Model.SetAlternateSetting(Record, Alternate);
    if (NT_SUCCESS(status))
        status = ReadEndpointRate10(Model, Record->Alternates[Alternate].DataEndpoint->bEndpointAddress, &read);
    if (Record->CurrentAlternate != previous)
    {
        // The selections replaced the interface's pipe records: bind the pipes to the new ones.
        Model.SetAlternateSetting(Record, previous);
        Model.BindPipes(Record);
    }
    if (NT_SUCCESS(status) && read != Rate)
        status = STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS ApplyStreamingFormat(CUSBAudioCL& Model, UCHAR Direction, USHORT FormatTag, ULONG Channels, ULONG Bits,
                              ULONG Rate, BOOLEAN KeepRate, StreamSizing* Sizing)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    AudioStreamingInterface* record = Direction != 0 ? Model.GetCaptureInterface() : Model.GetRenderInterface();
    BOOLEAN full = Channels != 0 && Bits != 0 && Rate != 0;
    ULONG alternate = 0;
    ULONG maxBytesPerPacket = 0;
    const AudioStreamingAlternate* entry = NULL;

    *Sizing = StreamSizing();
    Sizing->IntervalFactor = 1;
    if (record == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (Direction == 0 && record->FeedbackPipe != NULL)
    {
        // A new format starts from no feedback: the old rate's values mean nothing now.
        record->Feedback.Clear();
        record->LastValidFeedback = 0;
    }
    if (Direction == 0 && KeepRate && full)
    {
        // The rate patterns pace the render stream: a rate without one cannot be played.
        Sizing->RenderRate = FindRateTableEntry(Rate);
        if (Sizing->RenderRate == NULL)
        {
            status = STATUS_NOT_SUPPORTED;
            TRACE_FAILURE_GOTO(status, Exit);
        }
    }
    status = Model.FindAlternateSetting(record, FormatTag, Channels, Bits, Rate, &Sizing->Channels,
                                        &Sizing->ContainerBits, &alternate);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    if (Model.IsUAC20() && full)
    {
        CUSBAudioClock* clock = record->Terminal != NULL ? record->Terminal->GetClock() : NULL;
        status = clock != NULL ? clock->SetSampleRate(Rate) : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }
    status = Model.SetAlternateSetting(record, alternate);
    if (NT_SUCCESS(status))
        status = Model.BindPipes(record);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    entry = &record->Alternates[alternate];
    if (!Model.IsUAC20() && full && entry->FormatType[FORMAT_TYPE10_B_SAM_FREQ_TYPE] != kSingleRate &&
        HasFrequencyControl10(*entry))
    {
        status = WriteEndpointRate10(Model, entry->DataEndpoint->bEndpointAddress, Rate);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }

    if (full)
    {
        SelectableAlternate selectable;
        // FindAlternateSetting picked it by this rule.
        if (Model.GetSelectableAlternate(record, alternate, &selectable))
            maxBytesPerPacket = selectable.MaxBytesPerPacket;
        // Frames per packet = E x rate / W, W the (micro)frames per second; E x rate needs 64 bits
        // (E up to 2^15 on full speed).
        ULONGLONG factor = IntervalFactor(entry->DataEndpoint);
        ULONGLONG perSecond = Model.IsHighSpeed() ? kMicroframesPerSecond : kFramesPerSecond;
        ULONGLONG framesPerSecondE = factor * Rate;
        ULONGLONG bytesPerFrame = ULONGLONG(Sizing->ContainerBits / 8) * Sizing->Channels;
        ULONGLONG nominal = framesPerSecondE / perSecond * bytesPerFrame;
        ULONGLONG perMillisecond = EndpointPacketBytes(entry->DataEndpoint, Model.IsHighSpeed());
        if (Model.IsHighSpeed() && factor < kMicroframesPerFrame)
            perMillisecond *= kMicroframesPerFrame / factor;
        // Beyond 32 bits only for rates no device runs at.
        if (nominal > kMaxUlong)
        {
            status = STATUS_NOT_SUPPORTED;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        Sizing->IntervalFactor = ULONG(factor);
        Sizing->BytesPerFrame = ULONG(bytesPerFrame);
        Sizing->NominalBytesPerPacket = ULONG(nominal);
        Sizing->EvenRate = framesPerSecondE % perSecond == 0;
        Sizing->FramesPerSecondE = framesPerSecondE;
        Sizing->MaxBytesPerMillisecond = perMillisecond;
    }

    record->BytesPerFrame = Sizing->BytesPerFrame;
    record->NominalBytesPerPacket = Sizing->NominalBytesPerPacket;
    record->EvenRate = Sizing->EvenRate;
    record->MaxBytesPerPacket = maxBytesPerPacket;
    if (KeepRate)
        record->SampleRate = full ? Rate : 0;

Exit:
    TRACE_EXIT(status);
    return status;
}

// Candidate K of the probe (see GetAlternateRateRange): *Rate := its rate when the clock
// supports it, it lies inside the clock's range and it is at most MaxFit; else *Rate stays 0.
// Each candidate is asked at most once per probe. STATUS_INSUFFICIENT_RESOURCES when there was no
// memory to ask with, else success.
NTSTATUS ProbeClockCandidate(CUSBAudioClock* Clock, ClockRateProbe* Probe, ULONG K, ULONG MaxFit, PULONG Rate)
{
    const ULONG rate = K == 0 ? Probe->Max : K <= RateTableRows ? RateTable[K - 1].Rate : Probe->Min;
    const ULONG bit = 1u << K;
    if (rate > MaxFit || rate < Probe->Min || rate > Probe->Max)
        return STATUS_SUCCESS;
    if ((Probe->Probed & bit) == 0)
    {
        NTSTATUS supported = Clock->IsSampleRateSupported(rate);
        // No memory to ask with is no answer of the device's.
        if (supported == STATUS_INSUFFICIENT_RESOURCES)
            return supported;
        Probe->Probed |= bit;
        if (NT_SUCCESS(supported))
            Probe->Supported |= bit;
    }
    if ((Probe->Supported & bit) != 0)
        *Rate = rate;
    return STATUS_SUCCESS;
}

// Class 1.0: the lowest and the highest rate the alternate offers up to Limit, with TableOnly
// only the rate table's; FALSE (both 0) when there is none.
BOOLEAN GetOfferedRates10(const AlternateFormat& Format, ULONG Limit, BOOLEAN TableOnly, PULONG MinRate, PULONG MaxRate)
{
    if (!TableOnly)
        return GetAlternateRates10(Format, Limit, MinRate, MaxRate);
    *MinRate = 0;
    *MaxRate = 0;
    for (const RateTableEntry& row : RateTable)
    {
        if (row.Rate > Limit || !AlternateOffersRate10(Format, row.Rate))
            continue;
        if (*MinRate == 0 || row.Rate < *MinRate)
            *MinRate = row.Rate;
        if (row.Rate > *MaxRate)
            *MaxRate = row.Rate;
    }
    return *MaxRate != 0;
}

} // namespace

// ---------------------------------------------------------------------------------------
// The one rule of what a stream can run on

BOOLEAN CUSBAudioCL::SelectsOnlyTableRates(AudioStreamingInterface* Record)
{
    return Record != NULL && Record == m_Render && !IsFixedDistribution();
}

BOOLEAN CUSBAudioCL::GetSelectableAlternate(AudioStreamingInterface* Record, ULONG Alternate,
                                            SelectableAlternate* Selectable)
{
    RtlZeroMemory(Selectable, sizeof(*Selectable));
    if (Record == NULL || Record->Alternates == NULL || Alternate == 0 || Alternate >= Record->AlternateCount)
        return FALSE;
    const AudioStreamingAlternate& entry = Record->Alternates[Alternate];
    const USB_ENDPOINT_DESCRIPTOR* endpoint = entry.DataEndpoint;
    AlternateFormat& format = Selectable->Format;
    if (endpoint == NULL || !ReadAlternateFormat(entry.General, entry.FormatType, m_IsUac20, &format))
        return FALSE;
    // A format that moves no bytes, or none the driver streams: a stream on it would report
    // running while carrying nothing, or carry what the client did not ask for.
    if (format.FormatTag == 0 || format.Channels == 0 || format.SlotBytes == 0)
        return FALSE;
    // A class 1.0 alternate whose descriptor holds no rate cannot be asked for one.
    if (!m_IsUac20 && format.MaxRate == 0)
        return FALSE;
    // The streams send and read isochronous packets, one per 2^(bInterval - 1) (micro)frames.
    if ((endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS ||
        endpoint->bInterval > (m_HighSpeed ? kMaxIntervalHighSpeed : kMaxIntervalFullSpeed))
        return FALSE;

    ULONG capacity = EndpointPacketBytes(endpoint, m_HighSpeed);
    if (Record == m_Render && m_LengthPrefixedPackets)
        capacity = capacity > kPrefixBytes ? capacity - kPrefixBytes : 0;
    const ULONG bytesPerFrame = format.Channels * format.SlotBytes;
    // M sample frames fit one packet. The largest packet of a rate is ceil(E x rate / W) frames
    // when the rate pattern alone paces the stream (a render stream without feedback or
    // fixed distribution, a capture endpoint that is synchronous), else one frame more than
    // nominal, floor(E x rate / W) + 1: so rate <= M x W / E, or rate < M x W / E.
    const ULONGLONG frames = capacity / bytesPerFrame;
    if (frames == 0)
        return FALSE;
    const ULONGLONG perSecond = m_HighSpeed ? kMicroframesPerSecond : kFramesPerSecond;
    const BOOLEAN patternOnly = Record == m_Render
                                    ? entry.FeedbackEndpoint == NULL && !IsFixedDistribution()
                                    : USB_ENDPOINT_SYNC_TYPE(endpoint->bmAttributes) == kSyncTypeSynchronous;
    ULONGLONG maxRate = (frames * perSecond - (patternOnly ? 0 : 1)) / IntervalFactor(endpoint);
    if (maxRate == 0)
        return FALSE;
    Selectable->Number = Alternate;
    Selectable->BytesPerFrame = bytesPerFrame;
    Selectable->MaxBytesPerPacket = capacity;
    Selectable->MaxRate = maxRate > kMaxUlong ? ULONG(kMaxUlong) : ULONG(maxRate);
    return TRUE;
}

NTSTATUS CUSBAudioCL::GetAlternateRateRange(AudioStreamingInterface* Record, const SelectableAlternate& Selectable,
                                            ClockRateProbe* Probe, PULONG MinRate, PULONG MaxRate)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    CUSBAudioClock* clock = NULL;
    const BOOLEAN tableOnly = SelectsOnlyTableRates(Record);
    // Candidates of the probe: every one, or only the rate table's rows.
    const ULONG first = tableOnly ? 1 : 0;
    const ULONG end = tableOnly ? 1 + RateTableRows : ClockRateProbe::Candidates;
    *MinRate = 0;
    *MaxRate = 0;

    if (!m_IsUac20)
    {
        if (!GetOfferedRates10(Selectable.Format, Selectable.MaxRate, tableOnly, MinRate, MaxRate))
        {
            status = STATUS_NOT_SUPPORTED;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        goto Exit;
    }

    clock = Record->Terminal != NULL ? Record->Terminal->GetClock() : NULL;
    if (!Probe->Asked)
    {
        Probe->Asked = TRUE;
        Probe->Status =
            clock != NULL ? clock->GetSampleRateRange(&Probe->Min, &Probe->Max, 0, MAXULONG) : STATUS_NOT_SUPPORTED;
        // A clock that names no rate offers none.
        if (NT_SUCCESS(Probe->Status) && (Probe->Max == 0 || Probe->Min > Probe->Max))
            Probe->Status = STATUS_NOT_SUPPORTED;
    }
    status = Probe->Status;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // Both ends are rates a selection sets: the highest and the lowest candidate that the clock
    // supports and whose packets fit. Candidates, highest first: the clock's highest rate, the
    // rate-table rates inside the clock's range (whatever form its subranges take: discrete,
    // stepped or continuous), the clock's lowest rate; for a stream selected only at table rates,
    // the table's alone.
    for (ULONG k = first; k < end && *MaxRate == 0; ++k)
    {
        status = ProbeClockCandidate(clock, Probe, k, Selectable.MaxRate, MaxRate);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }
    for (ULONG k = end; k-- > first && *MinRate == 0;)
    {
        status = ProbeClockCandidate(clock, Probe, k, Selectable.MaxRate, MinRate);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }
    if (*MaxRate == 0)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }

Exit:
    if (!NT_SUCCESS(status))
    {
        *MinRate = 0;
        *MaxRate = 0;
    }
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// Capabilities and rate ranges

NTSTATUS CUSBAudioCL::GetStreamCapabilities(AudioStreamingInterface* Record, PULONG MaxChannels, PULONG MinBits,
                                            PULONG MaxBits, PULONG MinRate, PULONG MaxRate)
{
    if (Record == NULL || MaxChannels == NULL || MinBits == NULL || MaxBits == NULL || MinRate == NULL ||
        MaxRate == NULL)
        return STATUS_INVALID_PARAMETER;
    *MaxChannels = 0;
    *MinBits = 0;
    *MaxBits = 0;
    *MinRate = 0;
    *MaxRate = 0;

    // What a selection can pick: alternates that carry a stream at some rate. A clock that
    // cannot say its rates leaves everything at 0; the status is not the capability's.
    ClockRateProbe probe;
    probe.Reset();
    BOOLEAN any = FALSE;
    for (ULONG i = 1; i < Record->AlternateCount; ++i)
    {
        SelectableAlternate selectable;
        ULONG lower = 0;
        ULONG upper = 0;
        if (!GetSelectableAlternate(Record, i, &selectable) ||
            !NT_SUCCESS(GetAlternateRateRange(Record, selectable, &probe, &lower, &upper)))
            continue;
        const AlternateFormat& format = selectable.Format;
        if (format.Channels > *MaxChannels)
            *MaxChannels = format.Channels;
        if (!any || format.ContainerBits < *MinBits)
            *MinBits = format.ContainerBits;
        if (format.ContainerBits > *MaxBits)
            *MaxBits = format.ContainerBits;
        if (!any || lower < *MinRate)
            *MinRate = lower;
        if (upper > *MaxRate)
            *MaxRate = upper;
        any = TRUE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::GetStreamFormatRange(UCHAR Direction, PULONG MaxChannels, PULONG MinBits, PULONG MaxBits,
                                           PULONG MinRate, PULONG MaxRate)
{
    AudioStreamingInterface* record = Direction != 0 ? m_Capture : m_Render;
    if (record == NULL)
        return STATUS_INVALID_PARAMETER;
    return GetStreamCapabilities(record, MaxChannels, MinBits, MaxBits, MinRate, MaxRate);
}

NTSTATUS CUSBAudioCL::GetDeviceRateRange(PULONG MinRate, PULONG MaxRate)
{
    if (MinRate == NULL || MaxRate == NULL)
        return STATUS_INVALID_PARAMETER;
    AudioStreamingInterface* record = m_Render != NULL ? m_Render : m_Capture;
    if (record == NULL)
        return STATUS_INVALID_DEVICE_REQUEST;
    ULONG channels = 0;
    ULONG minBits = 0;
    ULONG maxBits = 0;
    return GetStreamCapabilities(record, &channels, &minBits, &maxBits, MinRate, MaxRate);
}

// ---------------------------------------------------------------------------------------
// Format matching

NTSTATUS CUSBAudioCL::FindAlternateSetting(AudioStreamingInterface* Record, USHORT FormatTag, ULONG Channels,
                                           ULONG Bits, ULONG Rate, PULONG ChannelsOut, PULONG ContainerBitsOut,
                                           PULONG AlternateOut)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG bestAlternate = 0;
    ULONG bestChannels = 0;
    ULONG bestContainer = 0;
    BOOLEAN haveBest = FALSE;
    BOOLEAN exact = FALSE;

    if (Record == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // No format: the closed stream's alternate 0.
    if (Channels == 0 || Bits == 0 || Rate == 0)
    {
        Write(ChannelsOut, Channels);
        Write(ContainerBitsOut, 0);
        Write(AlternateOut, 0);
        goto Exit;
    }
    if (m_IsUac20)
    {
        CUSBAudioClock* clock = Record->Terminal != NULL ? Record->Terminal->GetClock() : NULL;
        status = clock != NULL ? clock->IsSampleRateSupported(Rate) : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }

    for (ULONG i = 1; i < Record->AlternateCount && !exact; ++i)
    {
        SelectableAlternate selectable;
        if (!GetSelectableAlternate(Record, i, &selectable))
            continue;
        const AlternateFormat& format = selectable.Format;
        // Packets of a higher rate would not fit the endpoint.
        if (format.FormatTag != FormatTag || Rate > selectable.MaxRate)
            continue;
        if (!m_IsUac20)
        {
            if (!AlternateOffersRate10(format, Rate))
                continue;
            // A capture endpoint whose rate cannot be set runs at whatever it runs at with its
            // alternate selected: ask it.
            if (format.FormatType[FORMAT_TYPE10_B_SAM_FREQ_TYPE] > kSingleRate && Record->Direction != 0 &&
                !HasFrequencyControl10(Record->Alternates[i]) &&
                !NT_SUCCESS(ProbeCaptureRate10(*this, Record, i, Rate)))
                continue;
        }

        if (format.Channels == Channels && format.Resolution == Bits)
        {
            exact = TRUE;
            bestAlternate = i;
            bestChannels = Channels;
            bestContainer = format.ContainerBits;
            haveBest = TRUE;
        }
        else if (format.Channels >= bestChannels && format.ContainerBits >= bestContainer)
        {
            // Among equal candidates the later one wins; more channels in a smaller container
            // does not.
            bestAlternate = i;
            bestChannels = format.Channels;
            bestContainer = format.ContainerBits;
            haveBest = TRUE;
        }
    }
    if (!haveBest)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    Write(ChannelsOut, bestChannels);
    Write(ContainerBitsOut, bestContainer);
    Write(AlternateOut, bestAlternate);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBAudioCL::MatchFormat(UCHAR Direction, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate,
                                  PULONG ChannelsOut, PULONG ContainerBitsOut)
{
    AudioStreamingInterface* record = Direction != 0 ? m_Capture : m_Render;
    if (record == NULL)
        return STATUS_INVALID_PARAMETER;
    return FindAlternateSetting(record, FormatTag, Channels, Bits, Rate, ChannelsOut, ContainerBitsOut, NULL);
}

NTSTATUS CUSBAudioCL::MatchFormat(UCHAR Direction, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate)
{
    return MatchFormat(Direction, FormatTag, Channels, Bits, Rate, NULL, NULL);
}

// ---------------------------------------------------------------------------------------
// Selection

NTSTATUS CUSBAudioCL::SelectStreamingFormat(UCHAR Direction, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate,
                                            ULONG Milliseconds, PULONG ChannelsOut, PULONG ContainerBitsOut,
                                            PULONG MaxBytesPerTransfer)
{
    TRACE_ENTRY();
    StreamSizing sizing;
    ULONGLONG maxBytes = 0;
    NTSTATUS status = ApplyStreamingFormat(*this, Direction, FormatTag, Channels, Bits, Rate, TRUE, &sizing);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    if (Direction == 0)
    {
        AudioStreamingInterface* record = m_Render;
        // Closing keeps the last row: nothing is paced by it until the next selection.
        if (sizing.RenderRate != NULL)
            m_RenderRate = sizing.RenderRate;
        m_RenderPatternPosition = 0;
        m_RenderIntervalFactor = sizing.IntervalFactor;
        // The rate and interval are in place, so the nominal value is the new format's.
        if (record->FeedbackPipe != NULL)
            record->Feedback.SetPending(GetNominalFeedback(0));
    }

    maxBytes = sizing.MaxBytesPerMillisecond * Milliseconds;
    if (maxBytes > kMaxUlong)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    Write(ChannelsOut, sizing.Channels);
    Write(ContainerBitsOut, sizing.ContainerBits);
    Write(MaxBytesPerTransfer, ULONG(maxBytes));

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBAudioCL::SelectStreamingFormat(UCHAR Direction, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate,
                                            ULONG Milliseconds, PULONG ChannelsOut, PULONG ContainerBitsOut,
                                            PULONG NominalBytesPerTransfer, PLONG FewestExtraFrames,
                                            PLONG MostExtraFrames, PULONG MaxBytesPerTransfer)
{
    TRACE_ENTRY();
    StreamSizing sizing;
    LONGLONG f = 0;
    LONGLONG n = 0;
    LONGLONG packets = 0;
    LONGLONG smallest = 0;
    LONGLONG nominal = 0;
    LONGLONG fewest = 0;
    LONGLONG most = 0;
    ULONGLONG frames = 0;
    ULONGLONG maxBytes = 0;
    ULONG interval = 1;
    NTSTATUS status = ApplyStreamingFormat(*this, Direction, FormatTag, Channels, Bits, Rate, FALSE, &sizing);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    // In 64 bits: E x rate x milliseconds passes 32 bits at once. A transfer too long for its
    // byte counts to fit their outs is refused.
    // A packet spans E (micro)frames, and the render plan sends 8 / E packets per millisecond on
    // high speed; the nominal bytes are those of the transfer's time at the rate. With E = 1 these
    // are the figures P = 8 x ms and N = f x (E x rate x ms / 1000) the pacing is defined by;
    // with a larger E those would disagree with the packets the plan sends and every transfer
    // would be refused or take E times its time on the bus. The plan reads E from the model.
    f = sizing.BytesPerFrame;
    n = sizing.NominalBytesPerPacket;
    interval = sizing.IntervalFactor != 0 ? sizing.IntervalFactor : 1;
    packets = m_HighSpeed ? LONGLONG(Milliseconds) * (kMicroframesPerFrame / interval) : LONGLONG(Milliseconds);
    smallest = sizing.EvenRate ? n - f : n;
    maxBytes = sizing.MaxBytesPerMillisecond * Milliseconds;
    if (Direction == 0)
        m_RenderIntervalFactor = interval;
    if (__builtin_mul_overflow(sizing.FramesPerSecondE / interval, ULONGLONG(Milliseconds), &frames) ||
        __builtin_mul_overflow(f, LONGLONG(frames / 1000), &nominal) || ULONGLONG(nominal) > kMaxUlong ||
        maxBytes > kMaxUlong)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    Write(ChannelsOut, sizing.Channels);
    Write(ContainerBitsOut, sizing.ContainerBits);
    Write(NominalBytesPerTransfer, ULONG(nominal));
    Write(MaxBytesPerTransfer, ULONG(maxBytes));
    if (FewestExtraFrames == NULL && MostExtraFrames == NULL)
        goto Exit;
    // An empty format has no frames to count in.
    if (f == 0)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Both bounded by the transfer's packets: n x P <= N + f x P, and N < 2^32.
    fewest = -((nominal - smallest * packets) / f);
    most = ((n + f) * packets - nominal) / f;
    if (fewest < LONGLONG(INT32_MIN) || most > LONGLONG(INT32_MAX))
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (FewestExtraFrames != NULL)
        *FewestExtraFrames = LONG(fewest);
    if (MostExtraFrames != NULL)
        *MostExtraFrames = LONG(most);

Exit:
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// The device's rates

BOOLEAN CUSBAudioCL::HasSharedClock()
{
    if (m_Render == NULL || m_Capture == NULL)
        return FALSE;
    if (!m_IsUac20)
        return TRUE;
    if (m_Render->Terminal == NULL || m_Capture->Terminal == NULL)
        return FALSE;
    return m_Render->Terminal->GetClockSourceID() == m_Capture->Terminal->GetClockSourceID();
}

NTSTATUS CUSBAudioCL::IsSampleRateSupported(ULONG Rate)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    BOOLEAN clockSupports = TRUE;
    // One clock for both directions, or a rate change would leave one of them behind.
    if (!HasSharedClock())
    {
        status = STATUS_INVALID_DEVICE_REQUEST;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (m_IsUac20)
    {
        CUSBAudioClock* clock = m_Capture->Terminal->GetClock();
        clockSupports = clock != NULL && NT_SUCCESS(clock->IsSampleRateSupported(Rate));
    }
    // The rate must also be one a capture stream can be selected at.
    for (ULONG i = 1; clockSupports && i < m_Capture->AlternateCount; ++i)
    {
        SelectableAlternate selectable;
        if (GetSelectableAlternate(m_Capture, i, &selectable) && Rate <= selectable.MaxRate &&
            (m_IsUac20 || AlternateOffersRate10(selectable.Format, Rate)))
        {
            status = STATUS_SUCCESS;
            break;
        }
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

BOOLEAN CUSBAudioCL::IsClockStable(UCHAR Direction)
{
    if (!m_IsUac20)
        return TRUE;
    AudioStreamingInterface* record = Direction != 0 ? m_Capture : m_Render;
    if (record == NULL || record->Terminal == NULL || record->Terminal->GetClock() == NULL)
        return FALSE;
    return record->Terminal->GetClock()->IsValid();
}

// ---------------------------------------------------------------------------------------
// Data-range intersection

NTSTATUS CUSBAudioCL::IntersectDataRange(UCHAR Direction, PULONG Channels, PULONG BitsA, PULONG BitsB, PULONG RateLow,
                                         PULONG RateHigh)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_NO_MATCH;
    AudioStreamingInterface* record = Direction != 0 ? m_Capture : m_Render;
    if (Channels == NULL || BitsA == NULL || BitsB == NULL || RateLow == NULL || RateHigh == NULL || record == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (record->DataRanges != NULL)
    {
        // Only the real ranges: the entry after the last one may be its attribute list.
        for (ULONG i = 0; i < record->DataRangeCount; ++i)
        {
            const KSDATARANGE_AUDIO& range = *reinterpret_cast<const KSDATARANGE_AUDIO*>(record->DataRanges[i]);
            // A multichannel range also serves stereo.
            BOOLEAN channels = range.MaximumChannels == *Channels || (range.MaximumChannels > 2 && *Channels == 2);
            if (!channels || *BitsA < range.MinimumBitsPerSample || *BitsB > range.MaximumBitsPerSample ||
                *RateHigh > range.MaximumSampleFrequency || *RateLow < range.MinimumSampleFrequency)
                continue;
            // The narrowing's own status (an alternate of another format type) does not undo the
            // match.
            if (m_IsUac20)
                ClampRateRange20(record, RateLow, RateHigh);
            else
                ClampRateRange10(record, RateLow, RateHigh);
            // The narrowing answers from the clock's or every alternate's rates, which may lie
            // beyond this range (a clock's first subrange always counts): the pair stays inside
            // the range it matched, whose ends a selection takes.
            *RateLow = HoldInside(*RateLow, range.MinimumSampleFrequency, range.MaximumSampleFrequency);
            *RateHigh = HoldInside(*RateHigh, range.MinimumSampleFrequency, range.MaximumSampleFrequency);
            status = STATUS_SUCCESS;
            break;
        }
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBAudioCL::ClampRateRange10(AudioStreamingInterface* Record, PULONG RateLow, PULONG RateHigh)
{
    if (Record == NULL || RateLow == NULL || RateHigh == NULL)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG low = *RateLow;
    ULONG high = *RateHigh;
    // lo climbs to the largest offered rate inside the pair, hi falls to the smallest.
    ULONG lo = low;
    ULONG hi = high;
    auto tryLo = [&](ULONG v) {
        if (lo <= v && v <= high)
            lo = v;
    };
    auto tryHi = [&](ULONG v) {
        if (low <= v && v <= hi)
            hi = v;
    };
    const BOOLEAN tableOnly = SelectsOnlyTableRates(Record);
    for (ULONG i = 1; i < Record->AlternateCount; ++i)
    {
        const UCHAR* formatType = Record->Alternates[i].FormatType;
        if (formatType == NULL)
            continue;
        if (formatType[FORMAT_TYPE10_B_FORMAT_TYPE] != AUDIO_FORMAT_TYPE_I)
        {
            status = STATUS_INVALID_PARAMETER;
            continue;
        }
        // Only rates a selection picks: of alternates a stream runs on, as far as they fit, and
        // for a stream selected only at table rates, the table's.
        SelectableAlternate selectable;
        ULONG lower = 0;
        ULONG upper = 0;
        if (!GetSelectableAlternate(Record, i, &selectable) ||
            !GetOfferedRates10(selectable.Format, selectable.MaxRate, tableOnly, &lower, &upper))
            continue;
        if (selectable.Format.ContinuousRates)
        {
            tryLo(upper);
            tryHi(lower);
            continue;
        }
        ULONG count = GetDiscreteRateCount10(formatType);
        for (ULONG r = 0; r < count; ++r)
        {
            ULONG v = GetDiscreteRate10(formatType, r);
            if (v > selectable.MaxRate || (tableOnly && FindRateTableEntry(v) == NULL))
                continue;
            tryLo(v);
            tryHi(v);
        }
    }
    // Swapped when no offered rate lies inside the pair.
    *RateLow = hi;
    *RateHigh = lo;
    return status;
}

NTSTATUS CUSBAudioCL::ClampRateRange20(AudioStreamingInterface* Record, PULONG RateLow, PULONG RateHigh)
{
    if (Record == NULL || RateLow == NULL || RateHigh == NULL)
        return STATUS_INVALID_PARAMETER;
    CUSBAudioClock* clock = Record->Terminal != NULL ? Record->Terminal->GetClock() : NULL;
    if (clock == NULL)
        return STATUS_NOT_SUPPORTED;
    ULONG low = *RateLow;
    ULONG high = *RateHigh;
    return clock->GetSampleRateRange(RateLow, RateHigh, low, high);
}
