// The one reader of an alternate setting's format (see alternate_format.h for the rule).
#include "alternate_format.h"

#include <ksmedia.h>

namespace
{

// Class 2.0 bmFormats bits of type I.
constexpr ULONG kFormats20Pcm = 0x01;
constexpr ULONG kFormats20Pcm8 = 0x02;
constexpr ULONG kFormats20IeeeFloat = 0x04;
constexpr ULONG kFormats20ALaw = 0x08;
constexpr ULONG kFormats20MuLaw = 0x10;

// Class 1.0 wFormatTag values of type I.
constexpr USHORT kFormatTag10Pcm = 1;
constexpr USHORT kFormatTag10Pcm8 = 2;
constexpr USHORT kFormatTag10IeeeFloat = 3;
constexpr USHORT kFormatTag10ALaw = 4;
constexpr USHORT kFormatTag10MuLaw = 5;

constexpr ULONG kEightBits = 8;

// Keeps the tag of the one family with a bit set and gives up once a second one turns up: 0x05
// (PCM and IEEE float) yields 0, 0x04 yields 3. Bits outside the five constants are masked away.
USHORT TagOf20(ULONG Formats, ULONG Resolution)
{
    // The two PCM bits merge into one family, so Formats 0x03 names one tag and is not taken for a
    // mix of two.
    const ULONG pcmFamily = Formats & (kFormats20Pcm | kFormats20Pcm8);
    struct
    {
        ULONG Bits;
        USHORT Tag;
    } const families[] = {{pcmFamily, WaveFormatTagPcm},
                          {Formats & kFormats20IeeeFloat, WaveFormatTagIeeeFloat},
                          {Formats & kFormats20ALaw, WaveFormatTagALaw},
                          {Formats & kFormats20MuLaw, WaveFormatTagMuLaw}};
    USHORT tag = 0;
    for (const auto& family : families)
    {
        if (family.Bits == 0)
            continue;
        // A second family: the alternate names no one format.
        if (tag != 0)
            return 0;
        tag = family.Tag;
    }
    // The resolution picks the PCM bit that must be present. Formats 0x01 at 8 bits tests 0x02 and
    // gives 0; at 24 bits it tests 0x01 and gives tag 1.
    if (tag == WaveFormatTagPcm && (pcmFamily & (Resolution == kEightBits ? kFormats20Pcm8 : kFormats20Pcm)) == 0)
        return 0;
    return tag;
}

// wFormatTag holds a single value, so two families cannot clash here as they can in TagOf20.
// SlotBytes matters for PCM alone.
USHORT TagOf10(USHORT FormatTag, ULONG SlotBytes, ULONG Resolution)
{
    switch (FormatTag)
    {
    case kFormatTag10Pcm:
        // 8-bit samples tagged as signed PCM are no format the class defines.
        return Resolution != kEightBits && SlotBytes != 1 ? WaveFormatTagPcm : 0;
    case kFormatTag10Pcm8:
        return Resolution == kEightBits ? WaveFormatTagPcm : 0;
    case kFormatTag10IeeeFloat:
        return WaveFormatTagIeeeFloat;
    case kFormatTag10ALaw:
        return WaveFormatTagALaw;
    case kFormatTag10MuLaw:
        return WaveFormatTagMuLaw;
    default:
        return 0;
    }
}

} // namespace

BOOLEAN ReadAlternateFormat(const UCHAR* General, const UCHAR* FormatType, BOOLEAN IsUac20, AlternateFormat* Format)
{
    *Format = AlternateFormat();
    if (General == NULL || FormatType == NULL)
        return FALSE;
    if (IsUac20)
    {
        if (General[AS_GENERAL20_B_FORMAT_TYPE] != AUDIO_FORMAT_TYPE_I)
            return FALSE;
        Format->Channels = General[AS_GENERAL20_B_NR_CHANNELS];
        Format->SlotBytes = FormatType[FORMAT_TYPE20_B_SUBSLOT_SIZE];
        Format->Resolution = FormatType[FORMAT_TYPE20_B_BIT_RESOLUTION];
        // The resolution must be read before this call, which weighs it against the PCM bits.
        // FormatType and the rate fields stay zero on this path, so both rate functions below
        // answer FALSE for a class 2.0 alternate.
        Format->FormatTag = TagOf20(ReadLe32(General + AS_GENERAL20_BM_FORMATS), Format->Resolution);
    }
    else
    {
        if (FormatType[FORMAT_TYPE10_B_FORMAT_TYPE] != AUDIO_FORMAT_TYPE_I)
            return FALSE;
        Format->Channels = FormatType[FORMAT_TYPE10_B_NR_CHANNELS];
        Format->SlotBytes = FormatType[FORMAT_TYPE10_B_SUBFRAME_SIZE];
        Format->Resolution = FormatType[FORMAT_TYPE10_B_BIT_RESOLUTION];
        Format->FormatTag =
            TagOf10(ReadLe16(General + AS_GENERAL10_W_FORMAT_TAG), Format->SlotBytes, Format->Resolution);
        // The pointer is kept, not the bytes: the descriptor must stay in memory as long as this
        // AlternateFormat is asked about discrete rates.
        Format->FormatType = FormatType;
        ULONG lower = 0;
        ULONG upper = 0;
        if (GetContinuousRates10(FormatType, &lower, &upper))
        {
            // A range upside down offers nothing.
            Format->ContinuousRates = lower <= upper;
            Format->MinRate = Format->ContinuousRates ? lower : 0;
            Format->MaxRate = Format->ContinuousRates ? upper : 0;
        }
        else
        {
            // Also reached when a continuous form is too short for its two bounds; the count is
            // then 0 and both rates stay 0.
            ULONG count = GetDiscreteRateCount10(FormatType);
            for (ULONG i = 0; i < count; ++i)
            {
                ULONG rate = GetDiscreteRate10(FormatType, i);
                // The first entry seeds the minimum, because MinRate starts at 0 and no unsigned
                // rate is below that. Entries may come in any order: 48000, 44100, 96000 end as
                // 44100 and 96000.
                if (i == 0 || rate < Format->MinRate)
                    Format->MinRate = rate;
                if (rate > Format->MaxRate)
                    Format->MaxRate = rate;
            }
        }
    }
    Format->ContainerBits = Format->SlotBytes * 8;
    return TRUE;
}

BOOLEAN AlternateOffersRate10(const AlternateFormat& Format, ULONG Rate)
{
    if (Format.FormatType == NULL || Format.MaxRate == 0)
        return FALSE;
    if (Format.ContinuousRates)
        return Format.MinRate <= Rate && Rate <= Format.MaxRate;
    // A discrete list is matched exactly: with entries 44100 and 96000, a Rate of 48000 is refused
    // although it lies between MinRate and MaxRate.
    ULONG count = GetDiscreteRateCount10(Format.FormatType);
    for (ULONG i = 0; i < count; ++i)
        if (GetDiscreteRate10(Format.FormatType, i) == Rate)
            return TRUE;
    return FALSE;
}

BOOLEAN GetAlternateRates10(const AlternateFormat& Format, ULONG Limit, PULONG MinRate, PULONG MaxRate)
{
    *MinRate = 0;
    *MaxRate = 0;
    if (Format.FormatType == NULL || Format.MaxRate == 0 || Format.MinRate > Limit)
        return FALSE;
    *MinRate = Format.MinRate;
    // MinRate is known to be at most Limit here, so a continuous range can be cut at Limit itself:
    // 8000 to 192000 with Limit 96000 gives 96000.
    if (Format.ContinuousRates)
    {
        *MaxRate = Format.MaxRate < Limit ? Format.MaxRate : Limit;
        return TRUE;
    }
    // Limit need not be an entry of a discrete list, so the entries are searched: 44100, 96000 and
    // 192000 with Limit 100000 give 96000.
    ULONG count = GetDiscreteRateCount10(Format.FormatType);
    for (ULONG i = 0; i < count; ++i)
    {
        ULONG rate = GetDiscreteRate10(Format.FormatType, i);
        if (rate <= Limit && rate > *MaxRate)
            *MaxRate = rate;
    }
    return TRUE;
}

const GUID* SubFormatOfTag(USHORT FormatTag)
{
    switch (FormatTag)
    {
    case WaveFormatTagPcm:
        return &KSDATAFORMAT_SUBTYPE_PCM;
    case WaveFormatTagIeeeFloat:
        return &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    case WaveFormatTagALaw:
        return &KSDATAFORMAT_SUBTYPE_ALAW;
    case WaveFormatTagMuLaw:
        return &KSDATAFORMAT_SUBTYPE_MULAW;
    default:
        return NULL;
    }
}
