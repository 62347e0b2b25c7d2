/*
 * Decides whether a class-specific audio descriptor is long enough for what it claims to hold, and
 * reads the sample rates of class 1.0 format-type descriptors within their bLength. One constant
 * table gives the length rule by area, subtype and class version; a lookup finds the row, and the
 * validator applies it in an order that reads sizing fields after the fixed part is known to be
 * there. Lengths are measured against bLength alone, so the caller must already have that many
 * bytes in its buffer. The rate readers check the length again themselves.
 */
#include "audio_descriptors.h"

namespace
{

constexpr UCHAR V10 = AUDIO_VERSION_10;
constexpr UCHAR V20 = AUDIO_VERSION_20;
constexpr UCHAR ALL = AUDIO_VERSION_10 | AUDIO_VERSION_20;
// These two stand in a row's count column in place of a descriptor offset, and must be told apart
// from one before it is used as an index.
constexpr UCHAR NONE = AUDIO_ARRAY_NONE;
constexpr UCHAR ONE = AUDIO_ARRAY_ONE;
constexpr AUDIO_DESCRIPTOR_AREA AC = AudioAreaControl;
constexpr AUDIO_DESCRIPTOR_AREA AS = AudioAreaStreaming;
constexpr AUDIO_DESCRIPTOR_AREA EP = AudioAreaEndpoint;
constexpr AUDIO_DESCRIPTOR_KIND Header = AudioKindHeader;
constexpr AUDIO_DESCRIPTOR_KIND Refused = AudioKindRefused;
constexpr AUDIO_DESCRIPTOR_KIND InputTerminal = AudioKindInputTerminal;
constexpr AUDIO_DESCRIPTOR_KIND OutputTerminal = AudioKindOutputTerminal;
constexpr AUDIO_DESCRIPTOR_KIND FeatureUnit = AudioKindFeatureUnit;
constexpr AUDIO_DESCRIPTOR_KIND ProcessingUnit = AudioKindProcessingUnit;
constexpr AUDIO_DESCRIPTOR_KIND ClockSource = AudioKindClockSource;
constexpr AUDIO_DESCRIPTOR_KIND ClockSelector = AudioKindClockSelector;
constexpr AUDIO_DESCRIPTOR_KIND General = AudioKindStreamingGeneral;
constexpr AUDIO_DESCRIPTOR_KIND FormatType = AudioKindFormatType;
constexpr AUDIO_DESCRIPTOR_KIND EndpointGeneral = AudioKindEndpointGeneral;

// bNrInPins source IDs, then bControlSize bytes of bmControls: the pins must be there before
// bControlSize can be read.
BOOLEAN IsProcessingUnit10Valid(const UCHAR* Descriptor)
{
    // Runs as the row's Check, after IsDescriptorValid has found the fixed length present, so the
    // pin count can be read here.
    ULONG length = Descriptor[CS_B_LENGTH];
    ULONG pins = Descriptor[PROCESSING_UNIT10_B_NR_IN_PINS];
    ULONG controlSizeAt = PROCESSING_UNIT10_B_CONTROL_SIZE_PAST_PINS + pins;
    if (length <= controlSizeAt)
        return FALSE;
    // With 2 pins and a control size of 1, bLength must be at least PROCESSING_UNIT10_LENGTH + 3.
    return length >= PROCESSING_UNIT10_LENGTH + pins + Descriptor[controlSizeAt];
}

// Every class-specific descriptor the model reads, by area, subtype and class version: the
// fixed length, the field counting a trailing array (ONE: the master channel only) and the
// bytes of one element, or the field giving them (a class 2.0 feature unit has 4 per channel).
// Refused units are listed so that the walk tells them from its end; their length is never read.
// A subtype without a row ends the Audio Control walk.
// clang-format off
constexpr AUDIO_DESCRIPTOR_RULE kRules[] = {
//   area subtype                           ver  kind             fixed length              count at                       bytes bytes at                       check
    {AC,  AUDIO_AC_HEADER,                  V10, Header,          AC_HEADER10_LENGTH,       AC_HEADER10_B_IN_COLLECTION,   1,    0,                             NULL},
    {AC,  AUDIO_AC_HEADER,                  V20, Header,          AC_HEADER20_LENGTH,       NONE,                          0,    0,                             NULL},
    {AC,  AUDIO_AC_INPUT_TERMINAL,          V10, InputTerminal,   INPUT_TERMINAL10_LENGTH,  NONE,                          0,    0,                             NULL},
    {AC,  AUDIO_AC_INPUT_TERMINAL,          V20, InputTerminal,   INPUT_TERMINAL20_LENGTH,  NONE,                          0,    0,                             NULL},
    {AC,  AUDIO_AC_OUTPUT_TERMINAL,         V10, OutputTerminal,  OUTPUT_TERMINAL10_LENGTH, NONE,                          0,    0,                             NULL},
    {AC,  AUDIO_AC_OUTPUT_TERMINAL,         V20, OutputTerminal,  OUTPUT_TERMINAL20_LENGTH, NONE,                          0,    0,                             NULL},
    {AC,  AUDIO_AC_MIXER_UNIT,              ALL, Refused,         0,                        NONE,                          0,    0,                             NULL},
    {AC,  AUDIO_AC_SELECTOR_UNIT,           ALL, Refused,         0,                        NONE,                          0,    0,                             NULL},
    {AC,  AUDIO_AC_FEATURE_UNIT,            V10, FeatureUnit,     FEATURE_UNIT10_LENGTH,    ONE,                           0,    FEATURE_UNIT10_B_CONTROL_SIZE, NULL},
    {AC,  AUDIO_AC_FEATURE_UNIT,            V20, FeatureUnit,     FEATURE_UNIT20_LENGTH,    ONE,                           4,    0,                             NULL},
    {AC,  AUDIO10_AC_PROCESSING_UNIT,       V10, ProcessingUnit,  PROCESSING_UNIT10_LENGTH, NONE,                          0,    0,                             IsProcessingUnit10Valid},
    {AC,  AUDIO10_AC_EXTENSION_UNIT,        V10, Refused,         0,                        NONE,                          0,    0,                             NULL},
    {AC,  AUDIO20_AC_EFFECT_UNIT,           V20, Refused,         0,                        NONE,                          0,    0,                             NULL},
    {AC,  AUDIO20_AC_PROCESSING_UNIT,       V20, Refused,         0,                        NONE,                          0,    0,                             NULL},
    {AC,  AUDIO20_AC_EXTENSION_UNIT,        V20, Refused,         0,                        NONE,                          0,    0,                             NULL},
    {AC,  AUDIO20_AC_CLOCK_SOURCE,          V20, ClockSource,     CLOCK_SOURCE20_LENGTH,    NONE,                          0,    0,                             NULL},
    {AC,  AUDIO20_AC_CLOCK_SELECTOR,        V20, ClockSelector,   CLOCK_SELECTOR20_LENGTH,  CLOCK_SELECTOR20_B_NR_IN_PINS, 1,    0,                             NULL},
    {AC,  AUDIO20_AC_CLOCK_MULTIPLIER,      V20, Refused,         0,                        NONE,                          0,    0,                             NULL},
    {AC,  AUDIO20_AC_SAMPLE_RATE_CONVERTER, V20, Refused,         0,                        NONE,                          0,    0,                             NULL},
    {AS,  AUDIO_AS_GENERAL,                 V10, General,         AS_GENERAL10_LENGTH,      NONE,                          0,    0,                             NULL},
    {AS,  AUDIO_AS_GENERAL,                 V20, General,         AS_GENERAL20_LENGTH,      NONE,                          0,    0,                             NULL},
    {AS,  AUDIO_AS_FORMAT_TYPE,             V10, FormatType,      FORMAT_TYPE10_LENGTH,     NONE,                          0,    0,                             NULL},
    {AS,  AUDIO_AS_FORMAT_TYPE,             V20, FormatType,      FORMAT_TYPE20_LENGTH,     NONE,                          0,    0,                             NULL},
    {EP,  AUDIO_EP_GENERAL,                 V10, EndpointGeneral, EP_GENERAL10_LENGTH,      NONE,                          0,    0,                             NULL},
    {EP,  AUDIO_EP_GENERAL,                 V20, EndpointGeneral, EP_GENERAL20_LENGTH,      NONE,                          0,    0,                             NULL},
};
// clang-format on

// IsDescriptorValid reads the sizing fields once the fixed part is there: they must lie in it.
constexpr bool AreSizingFieldsInsideTheFixedPart()
{
    for (const AUDIO_DESCRIPTOR_RULE& rule : kRules)
    {
        bool counted = rule.CountField != NONE && rule.CountField != ONE;
        // An offset equal to the fixed length is already the first byte past it, so it fails too.
        if (counted && rule.CountField >= rule.FixedLength)
            return false;
        if (rule.ElementBytesField != 0 && rule.ElementBytesField >= rule.FixedLength)
            return false;
    }
    return true;
}
// A new row whose count or element-size field lies outside its fixed length stops the build here.
// What a Check function reads is not covered.
static_assert(AreSizingFieldsInsideTheFixedPart());

BOOLEAN IsRuleMet(AUDIO_DESCRIPTOR_AREA Area, UCHAR Subtype, const UCHAR* Descriptor, BOOLEAN IsUac20)
{
    return IsDescriptorValid(FindDescriptorRule(Area, Subtype, IsUac20), Descriptor);
}

} // namespace

// Filters by version as well as subtype, because the two classes give some subtype numbers to
// different units. The result points into the constant table, so there is nothing to free; NULL
// means no row.
const AUDIO_DESCRIPTOR_RULE* FindDescriptorRule(AUDIO_DESCRIPTOR_AREA Area, UCHAR Subtype, BOOLEAN IsUac20)
{
    UCHAR version = IsUac20 ? AUDIO_VERSION_20 : AUDIO_VERSION_10;
    for (const AUDIO_DESCRIPTOR_RULE& rule : kRules)
        if (rule.Area == Area && rule.Subtype == Subtype && (rule.Versions & version) != 0)
            return &rule;
    return NULL;
}

BOOLEAN IsDescriptorValid(const AUDIO_DESCRIPTOR_RULE* Rule, const UCHAR* Descriptor)
{
    if (Rule == NULL)
        return FALSE;
    // TRUE here means recognised, not usable: nothing of the descriptor has been read, so a caller
    // must look at Kind before it relies on any field.
    if (Rule->Kind == AudioKindRefused)
        return TRUE;
    ULONG length = Descriptor[CS_B_LENGTH];
    // The fixed part holds every sizing field, so they are read only once it is there.
    if (length < Rule->FixedLength)
        return FALSE;
    ULONG count = 0;
    // A feature unit has no channel count to read, so one element is required; more are accepted,
    // since the length test below is a minimum.
    if (Rule->CountField == AUDIO_ARRAY_ONE)
        count = 1;
    else if (Rule->CountField != AUDIO_ARRAY_NONE)
        count = Descriptor[Rule->CountField];
    // A fixed element size takes precedence; the descriptor's own field is read when the row gives
    // 0. Rows with neither keep 0, and the product below adds nothing.
    ULONG element = Rule->ElementBytes;
    if (element == 0 && Rule->ElementBytesField != 0)
    {
        // A zero element size would make the element count a division by zero.
        element = Descriptor[Rule->ElementBytesField];
        if (element == 0)
            return FALSE;
    }
    // A class 1.0 header that counts 3 interfaces needs AC_HEADER10_LENGTH + 3 bytes. Both factors
    // are at most 255, so the product, at most 65025, cannot wrap. A longer descriptor passes.
    if (length < Rule->FixedLength + count * element)
        return FALSE;
    return Rule->Check == NULL || Rule->Check(Descriptor);
}

BOOLEAN IsControlHeaderValid(const UCHAR* Descriptor)
{
    // bcdADC decides which rule holds.
    if (Descriptor[CS_B_LENGTH] < AC_HEADER_BCD_ADC + 2)
        return FALSE;
    // Exactly 0x0200 selects the class 2.0 row; any other version, 0x0100 or not, is measured by
    // the class 1.0 row.
    return IsRuleMet(AudioAreaControl, AUDIO_AC_HEADER, Descriptor, GetControlHeaderVersion(Descriptor) == 0x0200);
}

BOOLEAN IsStreamingGeneralValid(const UCHAR* Descriptor, BOOLEAN IsUac20)
{
    return IsRuleMet(AudioAreaStreaming, AUDIO_AS_GENERAL, Descriptor, IsUac20);
}

// The class 1.0 row counts no array, so a rate list cut short by bLength still passes; the rate
// readers below limit themselves to the entries that fit.
BOOLEAN IsFormatTypeValid(const UCHAR* Descriptor, BOOLEAN IsUac20)
{
    return IsRuleMet(AudioAreaStreaming, AUDIO_AS_FORMAT_TYPE, Descriptor, IsUac20);
}

BOOLEAN IsStreamingEndpointValid(const UCHAR* Descriptor, BOOLEAN IsUac20)
{
    return IsRuleMet(AudioAreaEndpoint, AUDIO_EP_GENERAL, Descriptor, IsUac20);
}

ULONG GetDiscreteRateCount10(const UCHAR* FormatType)
{
    ULONG length = FormatType[CS_B_LENGTH];
    // Without this test the unsigned subtraction below would wrap for a short descriptor and give
    // a huge count.
    if (length < FORMAT_TYPE10_LENGTH)
        return 0;
    ULONG declared = FormatType[FORMAT_TYPE10_B_SAM_FREQ_TYPE];
    if (declared == 0)
        return 0;
    // Whole entries that fit after the fixed part: with 7 bytes left and 3 bytes an entry, 2 fit,
    // so a declared count of 4 is cut to 2.
    ULONG fit = (length - FORMAT_TYPE10_LENGTH) / FORMAT_TYPE10_SAM_FREQ_BYTES;
    return declared < fit ? declared : fit;
}

BOOLEAN HasContinuousRates10(const UCHAR* FormatType)
{
    // The length is tested first, so the type byte is read only when it is there. A form declared
    // continuous but too short for both bounds counts as not continuous, and
    // GetDiscreteRateCount10 gives 0 for it too.
    return FormatType[CS_B_LENGTH] >= FORMAT_TYPE10_LENGTH + 2 * FORMAT_TYPE10_SAM_FREQ_BYTES &&
           FormatType[FORMAT_TYPE10_B_SAM_FREQ_TYPE] == 0;
}

ULONG GetDiscreteRate10(const UCHAR* FormatType, ULONG Index)
{
    // The bound is the clamped count, so an Index the descriptor declares but does not hold yields
    // 0 instead of a read past bLength.
    if (Index >= GetDiscreteRateCount10(FormatType))
        return 0;
    // Three bytes, little-endian: 44 AC 00 (hex) reads as 0x00AC44, 44100 Hz.
    return ReadLe24(FormatType + FORMAT_TYPE10_T_SAM_FREQ + FORMAT_TYPE10_SAM_FREQ_BYTES * Index);
}

BOOLEAN GetContinuousRates10(const UCHAR* FormatType, PULONG Lower, PULONG Upper)
{
    *Lower = 0;
    *Upper = 0;
    if (!HasContinuousRates10(FormatType))
        return FALSE;
    *Lower = ReadLe24(FormatType + FORMAT_TYPE10_T_SAM_FREQ);
    *Upper = ReadLe24(FormatType + FORMAT_TYPE10_T_SAM_FREQ + FORMAT_TYPE10_SAM_FREQ_BYTES);
    // The bounds are handed over as they stand in the descriptor: Lower may exceed Upper, and
    // ReadAlternateFormat makes that comparison.
    return TRUE;
}
