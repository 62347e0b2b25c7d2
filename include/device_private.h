// The driver's private Kernel Streaming property set, which the kernel-mode driver serves and
// the user-mode deliverables send: its GUID and property ids. The payloads of the ASIO ids are
// in asio_shared.h. Needs the platform's GUID (<ks.h> in both modes).
#pragma once

#include <ks.h>

// {DF63878C-CBB4-47E1-94E6-9BF55F7BD0F7}
inline constexpr GUID KSPROPSETID_DevicePrivate =
    DEFINE_GUID_VALUE(0xDF63878C, 0xCBB4, 0x47E1, 0x94, 0xE6, 0x9B, 0xF5, 0x5F, 0x7B, 0xD0, 0xF7);

// Property ids of KSPROPSETID_DevicePrivate, and where each is served.
typedef enum
{
    KSPROPERTY_DEVICEPRIVATE_ASIO_BUFFERS = 0,       // render and capture pins: GET, SET, BASICSUPPORT
    KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT = 1,         // render and capture pins: SET, BASICSUPPORT
    KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT_RELEASE = 2, // render and capture pins: SET, BASICSUPPORT
    KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_READY = 3,  // render pin: SET, BASICSUPPORT
    KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_DELAY = 4,  // render pin: SET, BASICSUPPORT
    KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE = 5,        // filter: GET, SET
    KSPROPERTY_DEVICEPRIVATE_DSD_MODE = 0x100,       // filter: SET, BASICSUPPORT
} KSPROPERTY_DEVICEPRIVATE;

// The value of KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE GET, rates in Hz. The SET carries one ULONG
// rate in the instance instead.
typedef struct
{
    ULONG DefaultRate; // 0: the device has no default rate
    ULONG MinRate;
    ULONG MaxRate;
    ULONG DsdSupported; // 1 when the device streams native DSD, else 0
} DeviceSampleRateInfo;
static_assert(sizeof(DeviceSampleRateInfo) == 16);

// The whole value of KSPROPERTY_DEVICEPRIVATE_DSD_MODE SET: how the device streams.
typedef USHORT DSD_MODE;
inline constexpr DSD_MODE DSD_MODE_PCM = 0;
inline constexpr DSD_MODE DSD_MODE_NATIVE = 1;
static_assert(sizeof(DSD_MODE) == 2);
