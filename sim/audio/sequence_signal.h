// The sample-counter pattern the audio engine plays and expects to record, so that either end
// of a stream can check continuity frame by frame (the pattern itself is
// sim/devices/sequence_pattern.h, which the simulated devices record with).
//
// Frame n (counted from the stream's first frame), channel c, holds the counter
//   (n + c x 2^(valid bits - 4)) mod 2^(valid bits)
// in the valid (most significant) bits of its little-endian slot, the bits below them 0. Each
// channel therefore counts up by one step (1 << (slot bits - valid bits)) per frame, and the
// channels are apart by a sixteenth of the range, so a swapped or shifted channel shows.
//
// Plain data and arithmetic: any thread, any IRQL.
#pragma once

#include <ntdef.h>

#include <cstdint>
#include <string>

namespace sim::audio
{

enum class Direction : uint8_t
{
    Render,
    Capture,
};

// A stream's interleaved PCM layout, as a WAVEFORMATEXTENSIBLE describes it.
struct StreamFormat
{
    uint16_t channels = 2;
    uint16_t bitsPerSample = 16;     // the container: 8, 16, 24 or 32
    uint16_t validBitsPerSample = 0; // 0: all of the container
    uint32_t sampleRate = 48000;     // Hz
    GUID subFormat{};                // GUID_NULL: KSDATAFORMAT_SUBTYPE_PCM

    uint32_t SlotBytes() const { return bitsPerSample / 8u; }
    uint32_t BlockAlign() const { return uint32_t{channels} * SlotBytes(); }
    uint32_t ValidBits() const { return validBitsPerSample == 0 ? bitsPerSample : validBitsPerSample; }
    uint64_t BytesPerSecond() const { return uint64_t{BlockAlign()} * sampleRate; }
    // Whole bytes per sample, 1 to 4 of them, 1 to 8 * 4 valid bits, channels and rate not 0.
    bool Valid() const;
    std::string Describe() const; // "2 ch 16/16 bit 48000 Hz"
};

class SequenceSignal
{
public:
    explicit SequenceSignal(const StreamFormat& format);

    // The slot's bits of frame `frame`, channel `channel`.
    uint32_t Sample(uint64_t frame, unsigned channel) const;
    // Frames [first, first + frames) interleaved into `out` (frames x block align bytes).
    void Write(uint64_t first, uint32_t frames, uint8_t* out) const;

private:
    StreamFormat m_format;
};

// Checks recorded frames for the pattern's continuity: every channel's sample must be its
// previous sample plus one step (modulo the slot). The first frame after construction or
// Resync only sets where each channel is; a frame with any channel off the count is one
// break, after which each channel counts on from what it holds.
class SequenceChecker
{
public:
    explicit SequenceChecker(const StreamFormat& format);

    // `frames` interleaved frames (frames x block align bytes at `bytes`). Returns the breaks
    // found in them.
    uint64_t Feed(const uint8_t* bytes, uint32_t frames);
    // Known loss: the next frame sets the channels' counts again.
    void Resync() { m_haveLast = false; }

    uint64_t Breaks() const { return m_breaks; }
    uint64_t Frames() const { return m_frames; }

private:
    StreamFormat m_format;
    uint32_t m_step;
    uint32_t m_slotMask;
    bool m_haveLast = false;
    uint32_t m_last[32] = {}; // per channel; channels past 32 are not checked
    uint64_t m_breaks = 0;
    uint64_t m_frames = 0;
};

} // namespace sim::audio
