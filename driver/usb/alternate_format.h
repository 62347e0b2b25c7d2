// What one alternate setting of a streaming interface carries, read from its class-specific
// general and format-type descriptors by one rule that the data ranges, the capabilities, the
// format matching and the rate questions all share, so that what the filter offers is what a
// selection picks.
//
// The format rule: the alternate streams exactly one wave-format tag, or none (tag 0).
// - Class 2.0: the general descriptor's bFormatType must be 1 (type I). Of bmFormats' five
//   defined bits, PCM (bit 0) and PCM8 (bit 1) stand for tag 1, IEEE float (bit 2) for 3, A-law
//   (bit 3) for 6, mu-law (bit 4) for 7. Bits of two different tags name no one format the
//   stream would carry: none. PCM needs the bit of its resolution (8 bits: PCM8, any other:
//   PCM). The other 27 bits impose nothing.
// - Class 1.0: the format-type descriptor's bFormatType must be 1. wFormatTag 1 (PCM) needs a
//   resolution other than 8 bits in a slot of more than one byte, 2 (PCM8) an 8-bit resolution,
//   3 IEEE float, 4 A-law and 5 mu-law map to tags 3, 6 and 7; any other tag: none.
//
// IEEE float, A-law and mu-law are formats of their own, in both class versions: an alternate
// that carries one cleanly gets its tag, the filter offers it as a range of that SubFormat, and
// a selection with that tag picks it. A range the filter offers is one a selection must take, so
// these alternates are not left to PCM alone.
//
// The descriptors were checked for their kind's length when the record kept them; class 1.0
// rate lists are read only through the bounded readers of audio_descriptors.h. Any IRQL.
#pragma once

#include <wdm.h>

#include "audio_descriptors.h"

// Wave-format tags.
constexpr USHORT WaveFormatTagPcm = 1;
constexpr USHORT WaveFormatTagIeeeFloat = 3;
constexpr USHORT WaveFormatTagALaw = 6;
constexpr USHORT WaveFormatTagMuLaw = 7;

struct AlternateFormat
{
    USHORT FormatTag;    // the wave-format tag streamed, 0 for none
    ULONG Channels;      // bNrChannels
    ULONG SlotBytes;     // bSubslotSize (2.0) or bSubframeSize (1.0)
    ULONG ContainerBits; // SlotBytes x 8
    ULONG Resolution;    // bBitResolution: valid bits
    // Class 1.0: the rates the format-type descriptor holds inside its bLength; both 0 when it
    // holds none. A continuous form offers every rate from MinRate to MaxRate, a discrete one
    // only its entries.
    BOOLEAN ContinuousRates;
    ULONG MinRate;
    ULONG MaxRate;
    const UCHAR* FormatType; // the format-type descriptor, for the discrete entries
};

// Reads both descriptors of one alternate (either may be NULL). FALSE, with *Format zeroed,
// when one is missing or the alternate is not type I; otherwise TRUE with the fields read, the
// tag 0 when the alternate streams no format the driver knows.
BOOLEAN ReadAlternateFormat(const UCHAR* General, const UCHAR* FormatType, BOOLEAN IsUac20, AlternateFormat* Format);

// Class 1.0: whether the alternate offers Rate (Hz).
BOOLEAN AlternateOffersRate10(const AlternateFormat& Format, ULONG Rate);

// Class 1.0: the lowest offered rate and the highest offered rate not above Limit; FALSE (both
// 0) when none is at most Limit.
BOOLEAN GetAlternateRates10(const AlternateFormat& Format, ULONG Limit, PULONG MinRate, PULONG MaxRate);

// The data-range SubFormat of a tag (KSDATAFORMAT_SUBTYPE_PCM, _IEEE_FLOAT, _ALAW, _MULAW); NULL
// for tag 0.
const GUID* SubFormatOfTag(USHORT FormatTag);
