// The free functions of the client library: the range union over a filter's sink pins, the
// wave format's length, debugger output and a sine tone.
#include "ks_functions.h"

#include "ks_filter.h"

#include <debugapi.h>

#include <cfenv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace
{

// The five fields of the union; TRUE when one of them changed.
BOOL Merge(KSDATARANGE_AUDIO& accumulator, const KSDATARANGE_AUDIO& range)
{
    // Each comparison is strict, so a range that lies wholly within the accumulator changes
    // nothing and gives FALSE. Merging 2 channels, 16 to 24 bits, 44100 to 96000 Hz with 8
    // channels, 16 bits, 48000 to 192000 Hz gives 8 channels, 16 to 24 bits, 44100 to 192000 Hz.
    BOOL changed = FALSE;
    if (range.MaximumChannels > accumulator.MaximumChannels)
    {
        accumulator.MaximumChannels = range.MaximumChannels;
        changed = TRUE;
    }
    if (range.MinimumBitsPerSample < accumulator.MinimumBitsPerSample)
    {
        accumulator.MinimumBitsPerSample = range.MinimumBitsPerSample;
        changed = TRUE;
    }
    if (range.MaximumBitsPerSample > accumulator.MaximumBitsPerSample)
    {
        accumulator.MaximumBitsPerSample = range.MaximumBitsPerSample;
        changed = TRUE;
    }
    if (range.MinimumSampleFrequency < accumulator.MinimumSampleFrequency)
    {
        accumulator.MinimumSampleFrequency = range.MinimumSampleFrequency;
        changed = TRUE;
    }
    if (range.MaximumSampleFrequency > accumulator.MaximumSampleFrequency)
    {
        accumulator.MaximumSampleFrequency = range.MaximumSampleFrequency;
        changed = TRUE;
    }
    return changed;
}

} // namespace

BOOL AccumulatePinDataRanges(CKsFilter* filter, BOOL capture, KSDATARANGE_AUDIO* range)
{
    if (range == nullptr)
        return FALSE;
    std::memset(range, 0, sizeof(*range));
    if (filter == nullptr)
        return FALSE;
    KSDATARANGE_AUDIO accumulator = {};
    // The minimums start at the largest ULONG so that the first range can lower them; the maximums
    // start at 0.
    accumulator.MinimumBitsPerSample = 0xFFFFFFFF;
    accumulator.MinimumSampleFrequency = 0xFFFFFFFF;
    BOOL changed = FALSE;
    // Only sink lists are walked; a pin with communication BOTH stands in one too and so takes
    // part.
    CKsList<CKsPin>& pins = capture ? filter->GetCaptureSinkPins() : filter->GetRenderSinkPins();
    for (CKsList<CKsPin>::Position position = pins.GetHeadPosition(); position != nullptr;)
    {
        CKsPin* pin = nullptr;
        pins.GetNext(position, &pin);
        // Sink pins of the audio filters are audio pins; a plain filter's pin has no ranges.
        const CKsAudPin* audio = dynamic_cast<const CKsAudPin*>(pin);
        if (audio == nullptr)
            continue;
        const CKsList<KSDATARANGE_AUDIO>& ranges = audio->GetAudioDataRanges();
        for (CKsList<KSDATARANGE_AUDIO>::Position at = ranges.GetHeadPosition(); at != nullptr;)
        {
            KSDATARANGE_AUDIO* entry = nullptr;
            ranges.GetNext(at, &entry);
            if (entry != nullptr && Merge(accumulator, *entry))
                changed = TRUE;
        }
    }
    // Copied only after a change, so a direction without ranges returns zeros and not the
    // 0xFFFFFFFF start values.
    if (changed)
        *range = accumulator;
    return changed;
}

BOOL MergeDataRange(KSDATARANGE_AUDIO* accumulator, const KSDATARANGE_AUDIO* range)
{
    // The caller prepares the accumulator: one that is all zero keeps its minimums at 0, since no
    // range can go below them.
    if (accumulator == nullptr || range == nullptr)
        return FALSE;
    return Merge(*accumulator, *range);
}

ULONG GetWaveFormatSize(const WAVEFORMATEX* format)
{
    // For PCM cbSize is ignored, as it carries no meaning there. A WAVEFORMATEXTENSIBLE with a
    // cbSize of 22 gives 18 + 22 = 40. `format` must not be null.
    if (format->wFormatTag == WAVE_FORMAT_PCM)
        return sizeof(WAVEFORMATEX);
    return sizeof(WAVEFORMATEX) + format->cbSize;
}

void DebugPrintf(int level, const char* format, ...)
{
    if (level > 1)
        return;
    char text[MAX_PATH] = {};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    WCHAR wide[MAX_PATH] = {};
    // The step through unsigned char avoids sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    // Bytes are widened one by one, with no code page applied.
    for (ULONG i = 0; i < MAX_PATH - 1 && text[i] != 0; ++i)
        wide[i] = static_cast<unsigned char>(text[i]);
    OutputDebugStringW(wide);
}

BOOL GenerateSineWave(ULONG sampleRate, ULONG channels, PVOID buffer, ULONG bufferBytes, ULONG bitsPerSample,
                      double frequency, double amplitude)
{
    // Bytes one sample takes in the buffer, not its precision: 20- and 24-bit samples each fill a
    // 32-bit container.
    ULONG sampleBytes = 0;
    switch (bitsPerSample)
    {
    case 8:
        sampleBytes = 1;
        break;
    case 16:
        sampleBytes = 2;
        break;
    case 20:
    case 24:
    case 32:
        sampleBytes = 4;
        break;
    default:
        return FALSE;
    }
    if (buffer == nullptr || sampleRate == 0 || channels == 0)
        return FALSE;
    // Saved after the last early return, so every path that changes the mode also restores it. The
    // casts to integers below truncate toward zero in any mode.
    const int mode = std::fegetround();
    std::fesetround(FE_TONEAREST);
    BYTE* out = static_cast<BYTE*>(buffer);
    // Silence for the bytes the loop leaves over: with 4-byte samples and a 10-byte buffer the
    // last 2 bytes keep this value. Unsigned 8-bit audio has its middle at 0x80.
    std::memset(out, bitsPerSample == 8 ? 0x80 : 0, bufferBytes);
    // Phase advance per frame in radians: 1000 Hz at 48000 frames per second gives 2 * pi / 48,
    // one period in 48 frames.
    const double step = 2.0 * std::numbers::pi * frequency / sampleRate;
    ULONG offset = 0;
    for (ULONG frame = 0; offset + sampleBytes <= bufferBytes; ++frame)
    {
        const double s = std::sin(frame * step);
        // The room is tested for each sample, so a buffer that is no multiple of the frame size
        // ends in the middle of a frame.
        for (ULONG channel = 0; channel < channels && offset + sampleBytes <= bufferBytes; ++channel)
        {
            switch (bitsPerSample)
            {
            case 8:
                out[offset] = static_cast<BYTE>(static_cast<int>((s * 127 + 128) * amplitude));
                break;
            case 16: {
                const SHORT value = static_cast<SHORT>(s * 32767 * amplitude);
                std::memcpy(out + offset, &value, sizeof(value));
                break;
            }
            case 20:
            case 24: {
                // The scales are the largest signed 20- and 24-bit values. The shift moves the
                // sample to the top of the container: 524287 << 12 is 0x7FFFF000. It is done on a
                // ULONG so that no negative number is shifted.
                const double scale = bitsPerSample == 20 ? 524287.0 : 8388607.0;
                const ULONG shift = bitsPerSample == 20 ? 12 : 8;
                const LONG value =
                    static_cast<LONG>(static_cast<ULONG>(static_cast<LONG>(s * scale * amplitude)) << shift);
                std::memcpy(out + offset, &value, sizeof(value));
                break;
            }
            default: {
                // Half scale: an amplitude of 1 peaks at 0.5 and -0.5.
                const float value = static_cast<float>(s * 0.5 * amplitude);
                std::memcpy(out + offset, &value, sizeof(value));
                break;
            }
            }
            offset += sampleBytes;
        }
    }
    std::fesetround(mode);
    return TRUE;
}
