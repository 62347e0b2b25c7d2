// Kernel Streaming media types: audio formats and ranges, audio categories, node types and the
// audio property set. Only what the system uses; plain data, any IRQL. WAVEFORMATEX and its
// extensible form are byte-packed, as the target's headers pack them.
#pragma once

#include <ks.h>

// An audio data range: a KSDATARANGE (FormatSize = sizeof(KSDATARANGE_AUDIO)) followed by the
// channels, valid bits per sample and sampling rates (Hz) a pin accepts, bounds included.
typedef struct _KSDATARANGE_AUDIO
{
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;

// 84 bytes of fields, padded to the header's 8-byte alignment on both bitnesses.
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);
static_assert(FIELD_OFFSET(KSDATARANGE_AUDIO, MaximumChannels) == 64 &&
              FIELD_OFFSET(KSDATARANGE_AUDIO, MaximumSampleFrequency) == 80);

// ---------------------------------------------------------------------------------------
// Wave formats.
#define WAVE_FORMAT_PCM        0x0001
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_ALAW       0x0006
#define WAVE_FORMAT_MULAW      0x0007
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#pragma pack(push, 1)
typedef struct tWAVEFORMATEX
{
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    ULONG nAvgBytesPerSec;
    USHORT nBlockAlign; // bytes of one sample frame
    USHORT wBitsPerSample;
    USHORT cbSize; // bytes that follow this structure
} WAVEFORMATEX, *PWAVEFORMATEX;

typedef struct
{
    WAVEFORMATEX Format; // wFormatTag WAVE_FORMAT_EXTENSIBLE, cbSize 22
    union {
        USHORT wValidBitsPerSample;
        USHORT wSamplesPerBlock;
        USHORT wReserved;
    } Samples;
    ULONG dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

// A data format whose specifier is KSDATAFORMAT_SPECIFIER_WAVEFORMATEX: the header, then the
// wave format (82 bytes as a WAVEFORMATEX, 104 as a WAVEFORMATEXTENSIBLE).
#pragma pack(push, 1)
typedef struct
{
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;
typedef struct
{
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;
#pragma pack(pop)
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 82);
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);

#define SPEAKER_FRONT_LEFT  0x1
#define SPEAKER_FRONT_RIGHT 0x2

// The value of KSPROPERTY_GENERAL_COMPONENTID.
typedef struct
{
    GUID Manufacturer;
    GUID Product;
    GUID Component;
    GUID Name;
    ULONG Version;
    ULONG Revision;
} KSCOMPONENTID, *PKSCOMPONENTID;
static_assert(sizeof(KSCOMPONENTID) == 72);

// ---------------------------------------------------------------------------------------
// Major formats, subformats and specifiers.
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO =
    DEFINE_GUID_VALUE(0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM =
    DEFINE_GUID_VALUE(0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT =
    DEFINE_GUID_VALUE(0x00000003, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ALAW =
    DEFINE_GUID_VALUE(0x00000006, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MULAW =
    DEFINE_GUID_VALUE(0x00000007, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG =
    DEFINE_GUID_VALUE(0x6DBA3190, 0x67BD, 0x11CF, 0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4);
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX =
    DEFINE_GUID_VALUE(0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND =
    DEFINE_GUID_VALUE(0x518590A2, 0xA184, 0x11D0, 0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3);

// ---------------------------------------------------------------------------------------
// Categories and node types.
inline constexpr GUID KSCATEGORY_AUDIO =
    DEFINE_GUID_VALUE(0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
inline constexpr GUID KSCATEGORY_RENDER =
    DEFINE_GUID_VALUE(0x65E8773E, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
inline constexpr GUID KSCATEGORY_CAPTURE =
    DEFINE_GUID_VALUE(0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

inline constexpr GUID KSNODETYPE_DAC =
    DEFINE_GUID_VALUE(0x507AE360, 0xC554, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
inline constexpr GUID KSNODETYPE_ADC =
    DEFINE_GUID_VALUE(0x4D837FE0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
inline constexpr GUID KSNODETYPE_VOLUME =
    DEFINE_GUID_VALUE(0x3A5ACC00, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
inline constexpr GUID KSNODETYPE_MUTE =
    DEFINE_GUID_VALUE(0x02B223C0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
inline constexpr GUID KSNODETYPE_TONE =
    DEFINE_GUID_VALUE(0x7607E580, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
inline constexpr GUID KSNODETYPE_EQUALIZER =
    DEFINE_GUID_VALUE(0x9D41B4A0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
inline constexpr GUID KSNODETYPE_AGC =
    DEFINE_GUID_VALUE(0xE88C9BA0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
inline constexpr GUID KSNODETYPE_DELAY =
    DEFINE_GUID_VALUE(0x144981E0, 0xC558, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
inline constexpr GUID KSNODETYPE_LOUDNESS =
    DEFINE_GUID_VALUE(0x41887440, 0xC558, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
inline constexpr GUID KSNODETYPE_DEV_SPECIFIC =
    DEFINE_GUID_VALUE(0x941C7AC0, 0xC559, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);

// The USB terminal node types: {DFF219E0 + terminal type, F70F, 11D0, B917-00A0C9223196}.
#define STATIC_KSNODETYPE_USB_TERMINAL(type)                                                                           \
    DEFINE_GUID_VALUE(0xDFF219E0 + (type), 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96)
inline constexpr GUID KSNODETYPE_SPEAKER = STATIC_KSNODETYPE_USB_TERMINAL(0x0301);
inline constexpr GUID KSNODETYPE_MICROPHONE = STATIC_KSNODETYPE_USB_TERMINAL(0x0201);
inline constexpr GUID KSNODETYPE_HEADPHONES = STATIC_KSNODETYPE_USB_TERMINAL(0x0302);
inline constexpr GUID KSNODETYPE_LINE_CONNECTOR = STATIC_KSNODETYPE_USB_TERMINAL(0x0603);
inline constexpr GUID KSNODETYPE_SPDIF_INTERFACE = STATIC_KSNODETYPE_USB_TERMINAL(0x0605);

// ---------------------------------------------------------------------------------------
// The audio property set.
inline constexpr GUID KSPROPSETID_Audio =
    DEFINE_GUID_VALUE(0x45FFAAA0, 0x6E1B, 0x11D0, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);
#define KSPROPERTY_AUDIO_VOLUMELEVEL 4
#define KSPROPERTY_AUDIO_MUTE        13

// A channel property of a node: the node property followed by the channel (-1: master).
typedef struct
{
    KSP_NODE NodeProperty;
    LONG Channel;
    ULONG Reserved;
} KSNODEPROPERTY_AUDIO_CHANNEL, *PKSNODEPROPERTY_AUDIO_CHANNEL;
static_assert(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40);

// ---------------------------------------------------------------------------------------
// Jack descriptions: a KSMULTIPLE_ITEM followed by one description per jack of a bridge pin.
typedef enum
{
    eConnTypeUnknown = 0,
} EPcxConnectionType;
typedef enum
{
    eGeoLocFront = 2,
} EPcxGeoLocation;
typedef enum
{
    eGenLocPrimaryBox = 0,
} EPcxGenLocation;
typedef enum
{
    ePortConnJack = 0,
} EPxcPortConnection;

typedef struct
{
    ULONG ChannelMapping; // speaker positions (SPEAKER_*)
    ULONG Color;          // 0x00BBGGRR
    EPcxConnectionType ConnectionType;
    EPcxGeoLocation GeoLocation;
    EPcxGenLocation GenLocation;
    EPxcPortConnection PortConnection;
    LONG IsConnected; // a 32-bit boolean
} KSJACK_DESCRIPTION, *PKSJACK_DESCRIPTION;
static_assert(sizeof(KSJACK_DESCRIPTION) == 28);

// KSJACK_DESCRIPTION2::JackCapabilities: the jack reports whether something is plugged in.
#define JACKDESC2_PRESENCE_DETECT_CAPABILITY 0x00000001

typedef struct
{
    ULONG DeviceStateInfo;
    ULONG JackCapabilities;
} KSJACK_DESCRIPTION2, *PKSJACK_DESCRIPTION2;
static_assert(sizeof(KSJACK_DESCRIPTION2) == 8);

// Signal processing modes (Windows 8.1 and later): the attribute a pin's range carries, and the
// raw mode every streaming pin of this driver offers.
inline constexpr GUID KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE =
    DEFINE_GUID_VALUE(0xE1F89EB5, 0x5F46, 0x419B, 0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01);
inline constexpr GUID AUDIO_SIGNALPROCESSING_MODE_RAW =
    DEFINE_GUID_VALUE(0x9E90EA20, 0xB493, 0x4FD1, 0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF);
