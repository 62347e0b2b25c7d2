// Free functions of the client library: the union of a filter's sink-pin ranges (the device
// finder's description of a device), and helpers no deliverable calls.
#pragma once

#include <windows.h>

#include <ks.h>
#include <ksmedia.h>

class CKsFilter;

// The union of every accepted range of every render-sink (capture FALSE) or capture-sink
// (capture TRUE) pin of the filter: the largest channel count and maximum bits and rate, the
// smallest minimum bits and rate; every other field of *range 0. FALSE with *range all zero
// when the direction has no range.
BOOL AccumulatePinDataRanges(CKsFilter* filter, BOOL capture, KSDATARANGE_AUDIO* range);
// Merges `range` into `accumulator` as AccumulatePinDataRanges does; TRUE when a field changed,
// FALSE also for a null pointer.
BOOL MergeDataRange(KSDATARANGE_AUDIO* accumulator, const KSDATARANGE_AUDIO* range);
// 18 for WAVE_FORMAT_PCM, else 18 + cbSize.
ULONG GetWaveFormatSize(const WAVEFORMATEX* format);
// Writes the formatted text (cut to 259 characters) to the debugger when level <= 1. The format
// is narrow (printf conventions), the text written wide.
void DebugPrintf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A sine tone of `frequency` Hz into `buffer`, each frame's sample once per channel: 8-bit
// offset, 16-bit, 20- or 24-bit left-justified in 32, or 32-bit float. FALSE (buffer untouched)
// for any other bit count. Rounds to nearest for the call, the caller's mode restored.
BOOL GenerateSineWave(ULONG sampleRate, ULONG channels, PVOID buffer, ULONG bufferBytes, ULONG bitsPerSample,
                      double frequency, double amplitude);
