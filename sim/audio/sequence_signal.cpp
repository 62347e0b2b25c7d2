/*
 * Generates the counter pattern as interleaved PCM and checks recorded PCM against it. Writing is
 * stateless: the caller passes the first frame number, so consecutive blocks join when it advances
 * by the frames written. Checking keeps each channel's last slot value between Feed calls, so a
 * break across two blocks is found too.
 */
#include "sim/audio/sequence_signal.h"

#include "sim/devices/sequence_pattern.h"

#include <algorithm>
#include <cstdio>

namespace sim::audio
{

namespace
{

// Little-endian whatever the slot width: the bytes 34 12 give 0x1234.
uint32_t ReadSlot(const uint8_t* at, uint32_t bytes)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i)
        value |= uint32_t{at[i]} << (8 * i);
    return value;
}

void WriteSlot(uint8_t* at, uint32_t bytes, uint32_t value)
{
    for (uint32_t i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

bool StreamFormat::Valid() const
{
    return channels != 0 && sampleRate != 0 && bitsPerSample % 8 == 0 && bitsPerSample >= 8 && bitsPerSample <= 32 &&
           ValidBits() >= 1 && ValidBits() <= bitsPerSample;
}

std::string StreamFormat::Describe() const
{
    char text[64];
    std::snprintf(text, sizeof(text), "%u ch %u/%u bit %u Hz", unsigned{channels}, ValidBits(), unsigned{bitsPerSample},
                  sampleRate);
    return text;
}

SequenceSignal::SequenceSignal(const StreamFormat& format) : m_format(format) {}

uint32_t SequenceSignal::Sample(uint64_t frame, unsigned channel) const
{
    return devices::SequenceSample(frame, channel, m_format.bitsPerSample, m_format.ValidBits());
}

void SequenceSignal::Write(uint64_t first, uint32_t frames, uint8_t* out) const
{
    const uint32_t slot = m_format.SlotBytes();
    for (uint32_t f = 0; f < frames; ++f)
    {
        for (unsigned c = 0; c < m_format.channels; ++c)
        {
            WriteSlot(out, slot, Sample(first + f, c));
            out += slot;
        }
    }
}

// With 24 valid bits in a 32-bit slot the step is 1 << 8 = 256; with 16 in 16 it is 1. The mask
// has its own case for 32 bits because shifting a 32-bit value by 32 is undefined.
SequenceChecker::SequenceChecker(const StreamFormat& format)
    : m_format(format), m_step(uint32_t{1} << (format.bitsPerSample - format.ValidBits())),
      m_slotMask(format.bitsPerSample >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << format.bitsPerSample) - 1)
{
}

uint64_t SequenceChecker::Feed(const uint8_t* bytes, uint32_t frames)
{
    const uint32_t slot = m_format.SlotBytes();
    const unsigned checked = std::min<unsigned>(m_format.channels, 32);
    uint64_t breaks = 0;
    for (uint32_t f = 0; f < frames; ++f)
    {
        const uint8_t* frame = bytes + size_t{f} * m_format.BlockAlign();
        bool broken = false;
        for (unsigned c = 0; c < checked; ++c)
        {
            // The mask makes the wrap continuous: in a 16-bit slot 0xFFFF is followed by 0.
            const uint32_t sample = ReadSlot(frame + size_t{c} * slot, slot);
            if (m_haveLast && sample != ((m_last[c] + m_step) & m_slotMask))
                broken = true;
            // Stored even after a mismatch, so one jump counts as one break and not one per later
            // frame.
            m_last[c] = sample;
        }
        if (broken)
            ++breaks;
        m_haveLast = true;
    }
    m_frames += frames;
    m_breaks += breaks;
    return breaks;
}

} // namespace sim::audio
