// The audio class's descriptor codes, the offsets of the fields the driver reads, and the one
// table (audio_descriptors.cpp) by which a class-specific descriptor's length is checked before
// any of its fields is read. Descriptors come from the device: the model calls these checks on
// every class-specific descriptor it keeps, and refuses the device (STATUS_NOT_SUPPORTED) when
// one is shorter than its kind needs, rather than half-parse it. Every check reads only bLength
// and the fields that size the descriptor, and only after bLength says they are there. Callers have already made sure
// bLength bytes lie inside the configuration copy (CUSBAudioCL::ValidateDescriptorChain). Any IRQL.
#pragma once

#include <wdm.h>

#include <usb.h>

// Interface classes and subclasses of an audio function.
#define USB_DEVICE_CLASS_AUDIO_           0x01
#define USB_DEVICE_CLASS_VENDOR_SPECIFIC_ 0xFF
#define AUDIO_SUBCLASS_CONTROL            0x01
#define AUDIO_SUBCLASS_STREAMING          0x02

// Class-specific descriptor types.
#define AUDIO_CS_INTERFACE 0x24
#define AUDIO_CS_ENDPOINT  0x25

// Audio Control subtypes. 1 to 6 are shared by both class versions; 7 and up differ.
#define AUDIO_AC_HEADER                  0x01
#define AUDIO_AC_INPUT_TERMINAL          0x02
#define AUDIO_AC_OUTPUT_TERMINAL         0x03
#define AUDIO_AC_MIXER_UNIT              0x04
#define AUDIO_AC_SELECTOR_UNIT           0x05
#define AUDIO_AC_FEATURE_UNIT            0x06
#define AUDIO10_AC_PROCESSING_UNIT       0x07
#define AUDIO10_AC_EXTENSION_UNIT        0x08
#define AUDIO20_AC_EFFECT_UNIT           0x07
#define AUDIO20_AC_PROCESSING_UNIT       0x08
#define AUDIO20_AC_EXTENSION_UNIT        0x09
#define AUDIO20_AC_CLOCK_SOURCE          0x0A
#define AUDIO20_AC_CLOCK_SELECTOR        0x0B
#define AUDIO20_AC_CLOCK_MULTIPLIER      0x0C
#define AUDIO20_AC_SAMPLE_RATE_CONVERTER 0x0D

// Audio Streaming subtypes (interface) and the endpoint's general subtype.
#define AUDIO_AS_GENERAL     0x01
#define AUDIO_AS_FORMAT_TYPE 0x02
#define AUDIO_EP_GENERAL     0x01

// bFormatType of a type I format, the only one the driver streams.
#define AUDIO_FORMAT_TYPE_I 0x01

// Endpoint bmAttributes: usage bits 5-4, synchronisation bits 3-2.
#define USB_ENDPOINT_USAGE(attributes)       (((attributes) >> 4) & 0x3)
#define USB_ENDPOINT_USAGE_DATA              0
#define USB_ENDPOINT_USAGE_FEEDBACK          1
#define USB_ENDPOINT_USAGE_IMPLICIT_FEEDBACK 2
#define USB_ENDPOINT_SYNC_TYPE(attributes)   (((attributes) >> 2) & 0x3)

// Byte offsets of the fields the driver reads, per descriptor and class version, named after
// the fields of the class definitions (bNrChannels -> B_NR_CHANNELS). *_LENGTH is the fixed
// part; arrays the descriptor counts follow it. Fields behind a counted array are given as an
// offset past the array (add the count).
constexpr ULONG CS_B_LENGTH = 0;
constexpr ULONG CS_B_DESCRIPTOR_TYPE = 1;
constexpr ULONG CS_B_DESCRIPTOR_SUBTYPE = 2;

// Audio Control header (subtype 1).
constexpr ULONG AC_HEADER_BCD_ADC = 3; // both versions; 0x0200 is class 2.0
constexpr ULONG AC_HEADER10_W_TOTAL_LENGTH = 5;
constexpr ULONG AC_HEADER10_B_IN_COLLECTION = 7;
constexpr ULONG AC_HEADER10_BA_INTERFACE_NR = 8; // bInCollection bytes
constexpr ULONG AC_HEADER10_LENGTH = 8;
constexpr ULONG AC_HEADER20_B_CATEGORY = 5;
constexpr ULONG AC_HEADER20_W_TOTAL_LENGTH = 6;
constexpr ULONG AC_HEADER20_BM_CONTROLS = 8;
constexpr ULONG AC_HEADER20_LENGTH = 9;

// Every Audio Control entity: bTerminalID, bUnitID or bClockID.
constexpr ULONG AC_ENTITY_B_ID = 3;

// Input and output terminals (subtypes 2, 3); bTerminalID and wTerminalType in both versions.
constexpr ULONG TERMINAL_B_TERMINAL_ID = 3;
constexpr ULONG TERMINAL_W_TERMINAL_TYPE = 4;
constexpr ULONG TERMINAL_B_ASSOC_TERMINAL = 6;
constexpr ULONG INPUT_TERMINAL10_B_NR_CHANNELS = 7;
constexpr ULONG INPUT_TERMINAL10_LENGTH = 12;
constexpr ULONG INPUT_TERMINAL20_B_C_SOURCE_ID = 7;
constexpr ULONG INPUT_TERMINAL20_B_NR_CHANNELS = 8;
constexpr ULONG INPUT_TERMINAL20_BM_CONTROLS = 14; // 16 bits
constexpr ULONG INPUT_TERMINAL20_LENGTH = 17;
constexpr ULONG OUTPUT_TERMINAL_B_SOURCE_ID = 7; // both versions
constexpr ULONG OUTPUT_TERMINAL10_LENGTH = 9;
constexpr ULONG OUTPUT_TERMINAL20_B_C_SOURCE_ID = 8;
constexpr ULONG OUTPUT_TERMINAL20_BM_CONTROLS = 9; // 16 bits
constexpr ULONG OUTPUT_TERMINAL20_LENGTH = 12;

// Feature unit (subtype 6): bmaControls holds one entry per channel, master channel 0 first.
constexpr ULONG FEATURE_UNIT_B_SOURCE_ID = 4; // both versions
constexpr ULONG FEATURE_UNIT10_B_CONTROL_SIZE = 5;
constexpr ULONG FEATURE_UNIT10_BMA_CONTROLS = 6; // bControlSize bytes per channel
constexpr ULONG FEATURE_UNIT10_LENGTH = 7;       // plus (channels + 1) x bControlSize
constexpr ULONG FEATURE_UNIT20_BMA_CONTROLS = 5; // 4 bytes per channel
constexpr ULONG FEATURE_UNIT20_CONTROL_BYTES = 4;
constexpr ULONG FEATURE_UNIT20_LENGTH = 6; // plus (channels + 1) x 4

// Processing unit (class 1.0, subtype 7): bNrInPins source IDs, then bNrChannels ... bControlSize
// and bmControls, so the fields after the pins sit at the offset given plus bNrInPins.
constexpr ULONG PROCESSING_UNIT10_W_PROCESS_TYPE = 4;
constexpr ULONG PROCESSING_UNIT10_B_NR_IN_PINS = 6;
constexpr ULONG PROCESSING_UNIT10_BA_SOURCE_ID = 7;
constexpr ULONG PROCESSING_UNIT10_B_CONTROL_SIZE_PAST_PINS = 11;
constexpr ULONG PROCESSING_UNIT10_LENGTH = 13; // plus bNrInPins and bControlSize bytes

// Clock source and clock selector (class 2.0, subtypes 10, 11).
constexpr ULONG CLOCK_SOURCE20_BM_ATTRIBUTES = 4;
constexpr ULONG CLOCK_SOURCE20_BM_CONTROLS = 5;
constexpr ULONG CLOCK_SOURCE20_B_ASSOC_TERMINAL = 6;
constexpr ULONG CLOCK_SOURCE20_LENGTH = 8;
constexpr ULONG CLOCK_SELECTOR20_B_NR_IN_PINS = 4;
constexpr ULONG CLOCK_SELECTOR20_BA_C_SOURCE_ID = 5;
constexpr ULONG CLOCK_SELECTOR20_BM_CONTROLS_PAST_PINS = 5;
constexpr ULONG CLOCK_SELECTOR20_LENGTH = 7; // plus bNrInPins

// Audio Streaming general descriptor (AS_GENERAL, subtype 1).
constexpr ULONG AS_GENERAL10_B_TERMINAL_LINK = 3;
constexpr ULONG AS_GENERAL10_B_DELAY = 4;
constexpr ULONG AS_GENERAL10_W_FORMAT_TAG = 5;
constexpr ULONG AS_GENERAL10_LENGTH = 7;
constexpr ULONG AS_GENERAL20_B_TERMINAL_LINK = 3;
constexpr ULONG AS_GENERAL20_BM_CONTROLS = 4;
constexpr ULONG AS_GENERAL20_B_FORMAT_TYPE = 5;
constexpr ULONG AS_GENERAL20_BM_FORMATS = 6; // 32 bits
constexpr ULONG AS_GENERAL20_B_NR_CHANNELS = 10;
constexpr ULONG AS_GENERAL20_BM_CHANNEL_CONFIG = 11; // 32 bits
constexpr ULONG AS_GENERAL20_LENGTH = 16;

// Format-type descriptor (FORMAT_TYPE, subtype 2). Class 1.0 type I and III carry their rates:
// bSamFreqType discrete 3-byte tSamFreq entries, or 0 and the pair tLowerSamFreq, tUpperSamFreq.
constexpr ULONG FORMAT_TYPE10_B_FORMAT_TYPE = 3;
constexpr ULONG FORMAT_TYPE10_B_NR_CHANNELS = 4;
constexpr ULONG FORMAT_TYPE10_B_SUBFRAME_SIZE = 5;
constexpr ULONG FORMAT_TYPE10_B_BIT_RESOLUTION = 6;
constexpr ULONG FORMAT_TYPE10_B_SAM_FREQ_TYPE = 7;
constexpr ULONG FORMAT_TYPE10_T_SAM_FREQ = 8;
constexpr ULONG FORMAT_TYPE10_SAM_FREQ_BYTES = 3;
constexpr ULONG FORMAT_TYPE10_LENGTH = 8;
constexpr ULONG FORMAT_TYPE20_B_FORMAT_TYPE = 3;
constexpr ULONG FORMAT_TYPE20_B_SUBSLOT_SIZE = 4;
constexpr ULONG FORMAT_TYPE20_B_BIT_RESOLUTION = 5;
constexpr ULONG FORMAT_TYPE20_LENGTH = 6;

// Class-specific endpoint descriptor (EP_GENERAL, type 0x25 subtype 1).
constexpr ULONG EP_GENERAL10_BM_ATTRIBUTES = 3; // bit 0: sampling-frequency control
constexpr ULONG EP_GENERAL10_LENGTH = 7;
constexpr ULONG EP_GENERAL20_BM_ATTRIBUTES = 3;
constexpr ULONG EP_GENERAL20_BM_CONTROLS = 4;
constexpr ULONG EP_GENERAL20_LENGTH = 8;

// The standard endpoint descriptor of class 1.0 has two more bytes: bRefresh, bSynchAddress.
constexpr ULONG ENDPOINT10_B_REFRESH = 7;
constexpr ULONG ENDPOINT10_B_SYNCH_ADDRESS = 8;
constexpr ULONG ENDPOINT10_LENGTH = 9;

// The fixed parts every descriptor of the class starts with.
typedef struct _AUDIO_CS_DESCRIPTOR_HEADER
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
} AUDIO_CS_DESCRIPTOR_HEADER, *PAUDIO_CS_DESCRIPTOR_HEADER;

// Little-endian fields of a descriptor, read bytewise (descriptors are not aligned).
inline USHORT ReadLe16(const UCHAR* Bytes)
{
    return USHORT(Bytes[0] | (Bytes[1] << 8));
}
inline ULONG ReadLe24(const UCHAR* Bytes)
{
    return ULONG(Bytes[0]) | (ULONG(Bytes[1]) << 8) | (ULONG(Bytes[2]) << 16);
}
inline ULONG ReadLe32(const UCHAR* Bytes)
{
    return ULONG(Bytes[0]) | (ULONG(Bytes[1]) << 8) | (ULONG(Bytes[2]) << 16) | (ULONG(Bytes[3]) << 24);
}

// Where a class-specific descriptor sits: the Audio Control interface, an Audio Streaming
// interface, or after a streaming data endpoint (type 0x25). Subtypes are numbered per area.
enum AUDIO_DESCRIPTOR_AREA : UCHAR
{
    AudioAreaControl,
    AudioAreaStreaming,
    AudioAreaEndpoint,
};

// What the model makes of an accepted descriptor. A subtype without a rule ends the Audio
// Control walk.
enum AUDIO_DESCRIPTOR_KIND : UCHAR
{
    AudioKindHeader,
    AudioKindRefused, // a unit the driver does not model: STATUS_NOT_IMPLEMENTED
    AudioKindInputTerminal,
    AudioKindOutputTerminal,
    AudioKindFeatureUnit,
    AudioKindProcessingUnit,
    AudioKindClockSource,
    AudioKindClockSelector,
    AudioKindStreamingGeneral,
    AudioKindFormatType,
    AudioKindEndpointGeneral,
};

// Class versions a rule holds for.
constexpr UCHAR AUDIO_VERSION_10 = 0x01;
constexpr UCHAR AUDIO_VERSION_20 = 0x02;

// CountField values that are not offsets: no trailing array, or exactly one element (a feature
// unit's master channel; the others are counted by bLength).
constexpr UCHAR AUDIO_ARRAY_NONE = 0;
constexpr UCHAR AUDIO_ARRAY_ONE = 0xFF;

// One accepted descriptor: at least FixedLength bytes, then the trailing array of
// count x element bytes, where the count is the byte at CountField and the element size is
// ElementBytes, or, when that is 0, the byte at ElementBytesField, which must not be 0. Check is
// the length rule of a descriptor with two counted parts, applied after the fixed length.
struct AUDIO_DESCRIPTOR_RULE
{
    AUDIO_DESCRIPTOR_AREA Area;
    UCHAR Subtype;
    UCHAR Versions;
    AUDIO_DESCRIPTOR_KIND Kind;
    UCHAR FixedLength;
    UCHAR CountField;
    UCHAR ElementBytes;
    UCHAR ElementBytesField;
    BOOLEAN (*Check)(const UCHAR* Descriptor);
};

// The rule for a subtype in that area and class version, or NULL.
const AUDIO_DESCRIPTOR_RULE* FindDescriptorRule(AUDIO_DESCRIPTOR_AREA Area, UCHAR Subtype, BOOLEAN IsUac20);
// Whether Descriptor is long enough for its rule. Reads bLength first and the sizing fields only
// inside it. A refused kind has no length to meet.
BOOLEAN IsDescriptorValid(const AUDIO_DESCRIPTOR_RULE* Rule, const UCHAR* Descriptor);

// The Audio Control header right after the Audio Control interface: long enough for bcdADC
// and then for its version's rule (class 1.0: 8 bytes plus bInCollection interface numbers;
// class 2.0: 9 bytes).
BOOLEAN IsControlHeaderValid(const UCHAR* Descriptor);
// bcdADC of a header that IsControlHeaderValid accepted.
inline USHORT GetControlHeaderVersion(const UCHAR* Descriptor)
{
    return ReadLe16(Descriptor + AC_HEADER_BCD_ADC);
}

// Audio Streaming descriptors the model keeps, by their rules: the general descriptor (class
// 1.0: 7 bytes, 2.0: 16), the format-type descriptor (8 and 6) and the class-specific endpoint
// descriptor (7 and 8).
BOOLEAN IsStreamingGeneralValid(const UCHAR* Descriptor, BOOLEAN IsUac20);
BOOLEAN IsFormatTypeValid(const UCHAR* Descriptor, BOOLEAN IsUac20);
BOOLEAN IsStreamingEndpointValid(const UCHAR* Descriptor, BOOLEAN IsUac20);

// The sampling rates of a class 1.0 format-type descriptor of type I or III (bSamFreqType), as far as the descriptor
// holds them: the discrete tSamFreq entries that lie inside bLength, and whether it carries a whole continuous range
// (tLowerSamFreq, tUpperSamFreq).
ULONG GetDiscreteRateCount10(const UCHAR* FormatType);
BOOLEAN HasContinuousRates10(const UCHAR* FormatType);
// tSamFreq entry Index (from 0), in Hz; 0 for an Index not below GetDiscreteRateCount10.
ULONG GetDiscreteRate10(const UCHAR* FormatType, ULONG Index);
// tLowerSamFreq and tUpperSamFreq, in Hz; FALSE (both 0) unless HasContinuousRates10.
BOOLEAN GetContinuousRates10(const UCHAR* FormatType, PULONG Lower, PULONG Upper);
