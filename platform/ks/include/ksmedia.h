// Kernel Streaming media types: the audio data range. Only what the system uses; plain data,
// any IRQL.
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
