#include "audio_descriptors.h"

namespace
{

// Fixed sizes, from the class definitions.
constexpr ULONG kHeader10 = 8; // plus bInCollection bytes
constexpr ULONG kHeader20 = 9;
constexpr ULONG kInputTerminal10 = 12;
constexpr ULONG kInputTerminal20 = 17;
constexpr ULONG kOutputTerminal10 = 9;
constexpr ULONG kOutputTerminal20 = 12;
constexpr ULONG kFeatureUnit10 = 7;     // plus (channels + 1) x bControlSize
constexpr ULONG kFeatureUnit20 = 6;     // plus (channels + 1) x 4
constexpr ULONG kProcessingUnit10 = 13; // plus bNrInPins and bControlSize bytes
constexpr ULONG kClockSource20 = 8;
constexpr ULONG kClockSelector20 = 7; // plus bNrInPins
constexpr ULONG kGeneral10 = 7;
constexpr ULONG kGeneral20 = 16;
constexpr ULONG kFormatType10 = 8;
constexpr ULONG kFormatType20 = 6;
constexpr ULONG kEndpoint10 = 7;
constexpr ULONG kEndpoint20 = 8;

} // namespace

BOOLEAN IsControlHeaderValid(const UCHAR* Descriptor)
{
    ULONG length = Descriptor[0];
    if (length < 5)
        return FALSE;
    if (GetControlHeaderVersion(Descriptor) == 0x0200)
        return length >= kHeader20;
    return length >= kHeader10 && length >= kHeader10 + Descriptor[7];
}

BOOLEAN IsControlEntityValid(const UCHAR* Descriptor, BOOLEAN IsUac20)
{
    ULONG length = Descriptor[0];
    // Subtype and the entity ID.
    if (length < 4)
        return FALSE;
    switch (Descriptor[2])
    {
    case AUDIO_AC_INPUT_TERMINAL:
        return length >= (IsUac20 ? kInputTerminal20 : kInputTerminal10);
    case AUDIO_AC_OUTPUT_TERMINAL:
        return length >= (IsUac20 ? kOutputTerminal20 : kOutputTerminal10);
    case AUDIO_AC_FEATURE_UNIT:
        if (IsUac20)
            return length >= kFeatureUnit20 + 4;
        // bControlSize 0 would make the channel count a division by zero.
        if (length < kFeatureUnit10 || Descriptor[5] == 0)
            return FALSE;
        return length >= kFeatureUnit10 + ULONG(Descriptor[5]);
    case AUDIO10_AC_PROCESSING_UNIT: // an effect unit in 2.0, which the model refuses unread
        if (IsUac20)
            return TRUE;
        if (length < 7)
            return FALSE;
        {
            ULONG pins = Descriptor[6];
            if (length < 12 + pins)
                return FALSE;
            return length >= kProcessingUnit10 + pins + Descriptor[11 + pins];
        }
    case AUDIO20_AC_CLOCK_SOURCE:
        return !IsUac20 || length >= kClockSource20;
    case AUDIO20_AC_CLOCK_SELECTOR:
        return !IsUac20 || (length >= 5 && length >= kClockSelector20 + Descriptor[4]);
    default:
        return TRUE;
    }
}

BOOLEAN IsStreamingGeneralValid(const UCHAR* Descriptor, BOOLEAN IsUac20)
{
    return Descriptor[0] >= (IsUac20 ? kGeneral20 : kGeneral10);
}

BOOLEAN IsFormatTypeValid(const UCHAR* Descriptor, BOOLEAN IsUac20)
{
    return Descriptor[0] >= (IsUac20 ? kFormatType20 : kFormatType10);
}

BOOLEAN IsStreamingEndpointValid(const UCHAR* Descriptor, BOOLEAN IsUac20)
{
    return Descriptor[0] >= (IsUac20 ? kEndpoint20 : kEndpoint10);
}

ULONG GetDiscreteRateCount10(const UCHAR* FormatType)
{
    ULONG length = FormatType[0];
    if (length < kFormatType10 || FormatType[7] == 0)
        return 0;
    ULONG fit = (length - kFormatType10) / 3;
    return FormatType[7] < fit ? FormatType[7] : fit;
}

BOOLEAN HasContinuousRates10(const UCHAR* FormatType)
{
    return FormatType[0] >= kFormatType10 + 6 && FormatType[7] == 0;
}

ULONG GetDiscreteRate10(const UCHAR* FormatType, ULONG Index)
{
    if (Index >= GetDiscreteRateCount10(FormatType))
        return 0;
    return ReadLe24(FormatType + kFormatType10 + 3 * Index);
}

BOOLEAN GetContinuousRates10(const UCHAR* FormatType, PULONG Lower, PULONG Upper)
{
    *Lower = 0;
    *Upper = 0;
    if (!HasContinuousRates10(FormatType))
        return FALSE;
    *Lower = ReadLe24(FormatType + kFormatType10);
    *Upper = ReadLe24(FormatType + kFormatType10 + 3);
    return TRUE;
}
