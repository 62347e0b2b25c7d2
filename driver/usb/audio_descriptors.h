// The audio class's descriptor codes and the one place where a class-specific descriptor's
// length is checked before any of its fields is read. Descriptors come from the device: the
// model calls these checks on every class-specific descriptor it keeps, and refuses the device
// (STATUS_NOT_SUPPORTED) when one is shorter than its kind needs, rather than half-parse it.
// Every check reads only bLength and the fields that size the descriptor, and only after bLength
// says they are there. Callers have already made sure bLength bytes lie inside the
// configuration copy (CUSBAudioCL::ValidateDescriptorChain). Any IRQL.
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

// Endpoint bmAttributes: usage bits 5-4, synchronisation bits 3-2.
#define USB_ENDPOINT_USAGE(attributes)       (((attributes) >> 4) & 0x3)
#define USB_ENDPOINT_USAGE_DATA              0
#define USB_ENDPOINT_USAGE_FEEDBACK          1
#define USB_ENDPOINT_USAGE_IMPLICIT_FEEDBACK 2
#define USB_ENDPOINT_SYNC_TYPE(attributes)   (((attributes) >> 2) & 0x3)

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

// The Audio Control header right after the Audio Control interface: long enough for bcdADC
// (bytes 3-4) and then for its version's fields (class 1.0: 8 bytes plus bInCollection interface
// numbers; class 2.0: 9 bytes).
BOOLEAN IsControlHeaderValid(const UCHAR* Descriptor);
// bcdADC of a header that IsControlHeaderValid accepted.
inline USHORT GetControlHeaderVersion(const UCHAR* Descriptor)
{
    return ReadLe16(Descriptor + 3);
}

// An Audio Control entity the model creates an object for (terminals, feature units,
// processing units of class 1.0, clock sources and selectors of class 2.0), by its subtype and
// the class version: at least its fixed part plus the arrays its own count fields size. A class
// 1.0 feature unit also needs a non-zero bControlSize and room for the master channel.
BOOLEAN IsControlEntityValid(const UCHAR* Descriptor, BOOLEAN IsUac20);

// Audio Streaming descriptors the model keeps: the general descriptor (class 1.0: 7 bytes,
// 2.0: 16), the format-type descriptor (8 and 6) and the class-specific endpoint descriptor
// (7 and 8).
BOOLEAN IsStreamingGeneralValid(const UCHAR* Descriptor, BOOLEAN IsUac20);
BOOLEAN IsFormatTypeValid(const UCHAR* Descriptor, BOOLEAN IsUac20);
BOOLEAN IsStreamingEndpointValid(const UCHAR* Descriptor, BOOLEAN IsUac20);

// The sampling rates of a class 1.0 format-type descriptor of type I or III (bSamFreqType at
// byte 7), as far as the descriptor holds them: the discrete tSamFreq entries that lie inside
// bLength, and whether it carries a whole continuous range (tLowerSamFreq, tUpperSamFreq).
ULONG GetDiscreteRateCount10(const UCHAR* FormatType);
BOOLEAN HasContinuousRates10(const UCHAR* FormatType);
// tSamFreq entry Index (from 0), in Hz; 0 for an Index not below GetDiscreteRateCount10.
ULONG GetDiscreteRate10(const UCHAR* FormatType, ULONG Index);
// tLowerSamFreq and tUpperSamFreq, in Hz; FALSE (both 0) unless HasContinuousRates10.
BOOLEAN GetContinuousRates10(const UCHAR* FormatType, PULONG Lower, PULONG Upper);
