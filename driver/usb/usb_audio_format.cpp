// Format selection and sample rates of the audio-class model: what each streaming interface
// offers (channels, container sizes, rates), which alternate setting carries a requested format,
// selecting it (the rate to the clock or the endpoint, the alternate, the pipes) and the
// per-packet sizing the streaming engines pace by, the device's rate questions and the data-range
// intersection.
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

// Wave-format tags the callers use.
constexpr USHORT kTagPcm = 1;
constexpr USHORT kTagIeeeFloat = 3;
constexpr USHORT kTagALaw = 6;
constexpr USHORT kTagMuLaw = 7;

// Class 2.0 general descriptor: bFormatType, bmFormats, bNrChannels; format type: bSubslotSize,
// bBitResolution.
constexpr ULONG kGeneral20FormatType = 5;
constexpr ULONG kGeneral20Formats = 6;
constexpr ULONG kGeneral20Channels = 10;
constexpr ULONG kFormat20SubslotSize = 4;
constexpr ULONG kFormat20BitResolution = 5;
constexpr ULONG kFormats20Pcm = 0x01;
constexpr ULONG kFormats20Pcm8 = 0x02;
constexpr ULONG kFormats20IeeeFloat = 0x04;
constexpr ULONG kFormats20ALaw = 0x08;
constexpr ULONG kFormats20MuLaw = 0x10;

// Class 1.0 general descriptor: wFormatTag; format type: bFormatType, bNrChannels,
// bSubframeSize, bBitResolution, bSamFreqType.
constexpr ULONG kGeneral10FormatTag = 5;
constexpr ULONG kFormat10FormatType = 3;
constexpr ULONG kFormat10Channels = 4;
constexpr ULONG kFormat10SubframeSize = 5;
constexpr ULONG kFormat10BitResolution = 6;
constexpr ULONG kFormat10SamFreqType = 7;
constexpr USHORT kFormatTag10Pcm = 1;
constexpr USHORT kFormatTag10Pcm8 = 2;
constexpr USHORT kFormatTag10IeeeFloat = 3;
constexpr USHORT kFormatTag10ALaw = 4;
constexpr USHORT kFormatTag10MuLaw = 5;

constexpr UCHAR kFormatTypeI = 1;
// Class-specific endpoint bmAttributes (byte 3) bit 0: the sampling-frequency control.
constexpr ULONG kEndpointGeneralAttributes = 3;
constexpr UCHAR kEndpointFrequencyControl = 0x01;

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
constexpr ULONGLONG kMaxUlong = 0xFFFFFFFFull;

// What one alternate offers, read from its descriptors.
struct AlternateFormat
{
    ULONG Channels;
    ULONG ContainerBits; // slot bytes x 8
    ULONG Resolution;    // bBitResolution: valid bits
};

AlternateFormat ReadFormat(const AudioStreamingAlternate& Entry, BOOLEAN IsUac20)
{
    AlternateFormat format;
    if (IsUac20)
    {
        format.Channels = Entry.General[kGeneral20Channels];
        format.ContainerBits = ULONG(Entry.FormatType[kFormat20SubslotSize]) * 8;
        format.Resolution = Entry.FormatType[kFormat20BitResolution];
    }
    else
    {
        format.Channels = Entry.FormatType[kFormat10Channels];
        format.ContainerBits = ULONG(Entry.FormatType[kFormat10SubframeSize]) * 8;
        format.Resolution = Entry.FormatType[kFormat10BitResolution];
    }
    return format;
}

// Class 2.0: every format bit the alternate sets must be the tag's, and the resolution must
// have its bit (8 bits: PCM8, anything else: PCM).
BOOLEAN AcceptsFormat20(const AudioStreamingAlternate& Entry, USHORT FormatTag)
{
    if (Entry.General[kGeneral20FormatType] != kFormatTypeI)
        return FALSE;
    ULONG formats = ReadLe32(Entry.General + kGeneral20Formats);
    struct
    {
        ULONG Bit;
        USHORT Tag;
    } const bits[] = {{kFormats20Pcm, kTagPcm},
                      {kFormats20Pcm8, kTagPcm},
                      {kFormats20IeeeFloat, kTagIeeeFloat},
                      {kFormats20ALaw, kTagALaw},
                      {kFormats20MuLaw, kTagMuLaw}};
    for (const auto& bit : bits)
        if ((formats & bit.Bit) != 0 && FormatTag != bit.Tag)
            return FALSE;
    ULONG needed = Entry.FormatType[kFormat20BitResolution] == 8 ? kFormats20Pcm8 : kFormats20Pcm;
    return (formats & needed) != 0;
}

// Class 1.0: the tag the alternate's wFormatTag needs (other values impose none), and the
// resolution's tag (8 bits: PCM8, anything else: PCM).
BOOLEAN AcceptsFormat10(const AudioStreamingAlternate& Entry, USHORT FormatTag)
{
    if (Entry.FormatType[kFormat10FormatType] != kFormatTypeI)
        return FALSE;
    USHORT tag = ReadLe16(Entry.General + kGeneral10FormatTag);
    switch (tag)
    {
    case kFormatTag10Pcm:
    case kFormatTag10Pcm8:
        if (FormatTag != kTagPcm)
            return FALSE;
        break;
    case kFormatTag10IeeeFloat:
        if (FormatTag != kTagIeeeFloat)
            return FALSE;
        break;
    case kFormatTag10ALaw:
        if (FormatTag != kTagALaw)
            return FALSE;
        break;
    case kFormatTag10MuLaw:
        if (FormatTag != kTagMuLaw)
            return FALSE;
        break;
    default:
        break;
    }
    USHORT needed = Entry.FormatType[kFormat10BitResolution] == 8 ? kFormatTag10Pcm8 : kFormatTag10Pcm;
    return tag == needed;
}

// Whether a class 1.0 format-type descriptor lists Rate, or has a whole continuous range holding
// it.
BOOLEAN OffersRate10(const UCHAR* FormatType, ULONG Rate)
{
    ULONG lower = 0;
    ULONG upper = 0;
    if (GetContinuousRates10(FormatType, &lower, &upper))
        return lower <= Rate && Rate <= upper;
    ULONG count = GetDiscreteRateCount10(FormatType);
    for (ULONG i = 0; i < count; ++i)
        if (GetDiscreteRate10(FormatType, i) == Rate)
            return TRUE;
    return FALSE;
}

BOOLEAN HasFrequencyControl10(const AudioStreamingAlternate& Entry)
{
    return Entry.EndpointGeneral != NULL &&
           (Entry.EndpointGeneral[kEndpointGeneralAttributes] & kEndpointFrequencyControl) != 0;
}

// 2^(bInterval - 1), 0 counting as 1. Callers pass intervals FindAlternateSetting accepted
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
        Model.BindPipes();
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
    const AudioStreamingAlternate* entry = NULL;

    *Sizing = StreamSizing();
    Sizing->IntervalFactor = 1;
    if (record == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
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
            goto Exit;
        }
    }
    status = Model.FindAlternateSetting(record, FormatTag, Channels, Bits, Rate, &Sizing->Channels,
                                        &Sizing->ContainerBits, &alternate);
    if (!NT_SUCCESS(status))
        goto Exit;
    if (Model.IsUAC20() && full)
    {
        CUSBAudioClock* clock = record->Terminal != NULL ? record->Terminal->GetClock() : NULL;
        status = clock != NULL ? clock->SetSampleRate(Rate) : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status))
            goto Exit;
    }
    status = Model.SetAlternateSetting(record, alternate);
    if (NT_SUCCESS(status))
        status = Model.BindPipes();
    if (!NT_SUCCESS(status))
        goto Exit;

    entry = &record->Alternates[alternate];
    if (!Model.IsUAC20() && full && entry->FormatType[kFormat10SamFreqType] != 1 && HasFrequencyControl10(*entry))
    {
        status = WriteEndpointRate10(Model, entry->DataEndpoint->bEndpointAddress, Rate);
        if (!NT_SUCCESS(status))
            goto Exit;
    }

    if (full)
    {
        // Frames per packet = E x rate / W, W the (micro)frames per second; E x rate needs 64 bits
        // (E up to 2^15 on full speed).
        ULONGLONG factor = IntervalFactor(entry->DataEndpoint);
        ULONGLONG perSecond = Model.IsHighSpeed() ? 8000 : 1000;
        ULONGLONG framesPerSecondE = factor * Rate;
        ULONGLONG bytesPerFrame = ULONGLONG(Sizing->ContainerBits / 8) * Sizing->Channels;
        ULONGLONG nominal = framesPerSecondE / perSecond * bytesPerFrame;
        USHORT maxPacket = entry->DataEndpoint->wMaxPacketSize;
        ULONGLONG perMillisecond = maxPacket;
        if (Model.IsHighSpeed())
        {
            perMillisecond = ULONGLONG(maxPacket & 0x7FF) * (((maxPacket >> 11) & 0x3) + 1);
            if (factor < kMicroframesPerFrame)
                perMillisecond *= kMicroframesPerFrame / factor;
        }
        // Beyond 32 bits only for rates no device runs at.
        if (nominal > kMaxUlong)
        {
            status = STATUS_NOT_SUPPORTED;
            goto Exit;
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
    if (KeepRate)
        record->SampleRate = full ? Rate : 0;

Exit:
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

} // namespace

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

    if (m_IsUac20 && Record->Terminal != NULL && Record->Terminal->GetClock() != NULL)
    {
        // A clock that cannot say leaves the range at 0: the status is not the capability's.
        ULONG min = 0;
        ULONG max = 0;
        if (NT_SUCCESS(Record->Terminal->GetClock()->GetSampleRateRange(&min, &max, 0, 0xFFFFFFFF)))
        {
            *MinRate = min;
            *MaxRate = max;
        }
    }

    BOOLEAN anyBits = FALSE;
    BOOLEAN anyRate = FALSE;
    for (ULONG i = 0; i < Record->AlternateCount; ++i)
    {
        const AudioStreamingAlternate& entry = Record->Alternates[i];
        if (entry.General == NULL || entry.FormatType == NULL)
            continue;
        if (m_IsUac20 ? entry.General[kGeneral20FormatType] != kFormatTypeI
                      : entry.FormatType[kFormat10FormatType] != kFormatTypeI)
            continue;
        AlternateFormat format = ReadFormat(entry, m_IsUac20);
        if (format.Channels > *MaxChannels)
            *MaxChannels = format.Channels;
        if (!anyBits || format.ContainerBits < *MinBits)
            *MinBits = format.ContainerBits;
        if (format.ContainerBits > *MaxBits)
            *MaxBits = format.ContainerBits;
        anyBits = TRUE;
        if (m_IsUac20)
            continue;

        ULONG lower = 0;
        ULONG upper = 0;
        ULONG count = GetDiscreteRateCount10(entry.FormatType);
        if (entry.FormatType[kFormat10SamFreqType] == 0)
        {
            if (!GetContinuousRates10(entry.FormatType, &lower, &upper))
                continue;
        }
        else
        {
            if (count == 0)
                continue;
            lower = 0xFFFFFFFF;
            for (ULONG r = 0; r < count; ++r)
            {
                ULONG rate = GetDiscreteRate10(entry.FormatType, r);
                lower = rate < lower ? rate : lower;
                upper = rate > upper ? rate : upper;
            }
        }
        if (!anyRate || lower < *MinRate)
            *MinRate = lower;
        if (upper > *MaxRate)
            *MaxRate = upper;
        anyRate = TRUE;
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
    AlternateFormat best = {0, 0, 0};
    BOOLEAN haveBest = FALSE;
    BOOLEAN exact = FALSE;

    if (Record == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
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
            goto Exit;
    }

    for (ULONG i = 1; i < Record->AlternateCount && !exact; ++i)
    {
        const AudioStreamingAlternate& entry = Record->Alternates[i];
        if (entry.DataEndpoint == NULL || entry.General == NULL || entry.FormatType == NULL)
            continue;
        // An interval the bus cannot pace, or a format that moves no bytes, is never offered:
        // a stream on it would report running while carrying nothing.
        if (entry.DataEndpoint->bInterval > (m_HighSpeed ? kMaxIntervalHighSpeed : kMaxIntervalFullSpeed))
            continue;
        AlternateFormat format = ReadFormat(entry, m_IsUac20);
        if (format.Channels == 0 || format.ContainerBits == 0)
            continue;

        if (m_IsUac20)
        {
            if (!AcceptsFormat20(entry, FormatTag))
                continue;
        }
        else
        {
            if (!AcceptsFormat10(entry, FormatTag))
                continue;
            UCHAR rateType = entry.FormatType[kFormat10SamFreqType];
            if (rateType == 1)
            {
                if (GetDiscreteRateCount10(entry.FormatType) != 1 || GetDiscreteRate10(entry.FormatType, 0) != Rate)
                    continue;
            }
            else if (!OffersRate10(entry.FormatType, Rate))
                continue;
            // A capture endpoint whose rate cannot be set runs at whatever it runs at with its
            // alternate selected: ask it.
            if (rateType > 1 && Record->Direction != 0 && !HasFrequencyControl10(entry) &&
                !NT_SUCCESS(ProbeCaptureRate10(*this, Record, i, Rate)))
                continue;
        }

        if (format.Channels == Channels && format.Resolution == Bits)
        {
            exact = TRUE;
            bestAlternate = i;
            best = format;
            best.Channels = Channels;
            haveBest = TRUE;
        }
        else if (format.Channels >= best.Channels && format.ContainerBits >= best.ContainerBits)
        {
            // Among equal candidates the later one wins; more channels in a smaller container
            // does not.
            bestAlternate = i;
            best = format;
            haveBest = TRUE;
        }
    }
    if (!haveBest)
    {
        status = STATUS_NOT_SUPPORTED;
        goto Exit;
    }
    Write(ChannelsOut, best.Channels);
    Write(ContainerBitsOut, best.ContainerBits);
    Write(AlternateOut, bestAlternate);

Exit:
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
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
        goto Exit;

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
        goto Exit;
    }
    Write(ChannelsOut, sizing.Channels);
    Write(ContainerBitsOut, sizing.ContainerBits);
    Write(MaxBytesPerTransfer, ULONG(maxBytes));

Exit:
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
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
        goto Exit;

    // In 64 bits: E x rate x milliseconds passes 32 bits at once. A transfer too long for its
    // byte counts to fit their outs is refused.
    // A packet spans E (micro)frames, and the render plan sends 8 / E packets per millisecond on
    // high speed; the nominal bytes are those of the transfer's time at the rate. With E = 1 these
    // are the figures P = 8 x ms and N = f x (E x rate x ms / 1000) the pacing was designed with;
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
        goto Exit;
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
        goto Exit;
    }
    // Both bounded by the transfer's packets: n x P <= N + f x P, and N < 2^32.
    fewest = -((nominal - smallest * packets) / f);
    most = ((n + f) * packets - nominal) / f;
    if (fewest < LONGLONG(INT32_MIN) || most > LONGLONG(INT32_MAX))
    {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    if (FewestExtraFrames != NULL)
        *FewestExtraFrames = LONG(fewest);
    if (MostExtraFrames != NULL)
        *MostExtraFrames = LONG(most);

Exit:
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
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
    // One clock for both directions, or a rate change would leave one of them behind.
    if (!HasSharedClock())
        status = STATUS_INVALID_DEVICE_REQUEST;
    else if (m_IsUac20)
    {
        CUSBAudioClock* clock = m_Capture->Terminal->GetClock();
        if (clock != NULL && NT_SUCCESS(clock->IsSampleRateSupported(Rate)))
            status = STATUS_SUCCESS;
    }
    else if (m_Capture->AlternateCount >= 2)
    {
        for (ULONG i = 1; i < m_Capture->AlternateCount; ++i)
        {
            const UCHAR* formatType = m_Capture->Alternates[i].FormatType;
            if (formatType != NULL && formatType[kFormat10FormatType] == kFormatTypeI && OffersRate10(formatType, Rate))
            {
                status = STATUS_SUCCESS;
                break;
            }
        }
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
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
        status = STATUS_INVALID_PARAMETER;
    else if (record->DataRanges != NULL)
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
            status = STATUS_SUCCESS;
            break;
        }
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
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
    for (ULONG i = 1; i < Record->AlternateCount; ++i)
    {
        const UCHAR* formatType = Record->Alternates[i].FormatType;
        if (formatType == NULL)
            continue;
        if (formatType[kFormat10FormatType] != kFormatTypeI)
        {
            status = STATUS_INVALID_PARAMETER;
            continue;
        }
        ULONG lower = 0;
        ULONG upper = 0;
        if (GetContinuousRates10(formatType, &lower, &upper))
        {
            tryLo(upper);
            tryHi(lower);
            continue;
        }
        ULONG count = GetDiscreteRateCount10(formatType);
        for (ULONG r = 0; r < count; ++r)
        {
            ULONG v = GetDiscreteRate10(formatType, r);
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
