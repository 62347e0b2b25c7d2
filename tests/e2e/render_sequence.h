// What the end-to-end render tests share: a follower of the sequence the render sink
// decoded, frame by frame, as the audio engine's test signal numbers it.
#pragma once

#include "sim/devices/render_sink.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace e2e
{

// Follows what the render sink decoded and counts the frames in which a channel's counter (the
// client's valid bits at the top of the device's slot) is not the previous frame's plus one.
class RenderSequence
{
public:
    explicit RenderSequence(unsigned validBits) : m_validBits(validBits) {}

    void Follow(const sim::devices::RenderSink& sink)
    {
        const sim::devices::DecodedFrames decoded = sink.DecodedFrom(m_next);
        const unsigned slotBits = 8u * sink.Format().slotBytes;
        if (decoded.Frames() == 0 || slotBits == 0)
            return;
        m_lost += decoded.first - std::min(decoded.first, m_next);
        const unsigned bits = std::min(m_validBits, slotBits);
        const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (uint32_t{1} << bits) - 1;
        m_last.resize(decoded.channels);
        for (uint64_t frame = 0; frame < decoded.Frames(); ++frame)
        {
            bool broken = false;
            for (unsigned c = 0; c < decoded.channels; ++c)
            {
                const uint32_t counter =
                    (static_cast<uint32_t>(decoded.samples[frame * decoded.channels + c]) << (32 - slotBits)) >>
                    (32 - bits);
                broken = broken || (m_started && counter != ((m_last[c] + 1) & mask));
                m_last[c] = counter;
            }
            if (broken && m_firstBreak < 0)
                m_firstBreak = static_cast<int64_t>(decoded.first + frame);
            m_breaks += broken ? 1 : 0;
            m_started = true;
        }
        m_frames += decoded.Frames();
        m_next = decoded.first + decoded.Frames();
    }

    uint64_t Frames() const { return m_frames; }
    uint64_t Breaks() const { return m_breaks; }
    uint64_t Lost() const { return m_lost; } // decoded frames overwritten before they were seen
    int64_t FirstBreak() const { return m_firstBreak; }

private:
    const unsigned m_validBits;
    uint64_t m_next = 0;
    bool m_started = false;
    std::vector<uint32_t> m_last;
    uint64_t m_frames = 0;
    uint64_t m_breaks = 0;
    uint64_t m_lost = 0;
    int64_t m_firstBreak = -1;
};

} // namespace e2e
