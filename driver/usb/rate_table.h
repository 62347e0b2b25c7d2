// The sampling rates the render stream knows, with their packet patterns: for each rate, the
// sample frames each successive 1 ms frame (full speed) or 125 us microframe (high speed)
// carries, repeating. With r = rate / 1000 (or / 8000) in lowest terms, a pattern is r's
// denominator long and entry i is ceil((i + 1) r) - ceil(i r): the larger counts come first and
// one repetition carries exactly the nominal rate. The table is built at compile time by that
// rule and checked against the lengths the render engine was designed for. Read-only; any IRQL.
#pragma once

#include <wdm.h>

struct RateTableEntry
{
    ULONG Rate; // Hz
    ULONG FullSpeedLength;
    const ULONG* FullSpeedPattern; // sample frames per 1 ms frame
    ULONG HighSpeedLength;
    const ULONG* HighSpeedPattern; // sample frames per 125 us microframe
};

constexpr ULONG RateTableRows = 13;
// Highest rate first: 384000, 352800, 192000, 176400, 96000, 88200, 48000, 44100, 32000, 22050,
// 16000, 11025, 8000 Hz.
extern const RateTableEntry RateTable[RateTableRows];

// The row of that exact rate, or NULL.
const RateTableEntry* FindRateTableEntry(ULONG Rate);
