/*
 * Keeps a render stream's cyclic buffer filled ahead of the play position, or empties a capture
 * stream's buffer behind the record position. SetInterval sizes the notification interval, Prime
 * sets the offsets and activates the servicer, and each Service turns the position's movement into
 * a Fill or a Drain. Both directions share m_offset and m_pending, which together say where the
 * next copy starts and how many bytes lie between it and the position.
 */
#include "sim/audio/stream_servicer.h"

#include <algorithm>
#include <cstdio>

namespace sim::audio
{

namespace
{

constexpr uint64_t kTicksPerSecond = 10'000'000; // 100 ns units

// Longer text is cut to 159 characters. The values go through C varargs, so callers cast each one
// to the type its format specifier expects.
std::string Text(const char* format, auto... values)
{
    char text[160];
    std::snprintf(text, sizeof(text), format, values...);
    return text;
}

} // namespace

// The block align is at least 1 because the alignment helpers and frame counts divide by it.
StreamServicer::StreamServicer(Direction direction, const StreamFormat& format, PMINIPORTWAVECYCLICSTREAM stream,
                               PDMACHANNEL dma, const ServicerOptions& options)
    : m_direction(direction), m_format(format), m_blockAlign(std::max<ULONG>(format.BlockAlign(), 1)), m_stream(stream),
      m_dma(dma), m_options(options), m_signal(format), m_checker(format)
{
}

void StreamServicer::SetInterval()
{
    // Divided down to whole frames before scaling to bytes, so the result is block aligned: 10 ms
    // at 48000 Hz is 480 frames, or 1920 bytes at 4 bytes per frame.
    const ULONG ownBytes =
        static_cast<ULONG>(uint64_t{m_options.notificationMs} * m_format.sampleRate / 1000) * m_blockAlign;
    ULONG frameSize = 0;
    const ULONG interval = m_stream->SetNotificationFreq(m_options.notificationMs, &frameSize);
    if (interval != m_options.notificationMs)
        Violation(Text("SetNotificationFreq(%lu) returned %lu ms", static_cast<unsigned long>(m_options.notificationMs),
                       static_cast<unsigned long>(interval)));
    if (frameSize == 0 || frameSize % m_blockAlign != 0)
    {
        Violation(Text("SetNotificationFreq gave a frame size of %lu bytes (block align %lu)",
                       static_cast<unsigned long>(frameSize), static_cast<unsigned long>(m_blockAlign)));
        frameSize = ownBytes;
    }
    m_interval = std::max<ULONG>(frameSize, m_blockAlign);
    m_stats.intervalBytes = m_interval;
}

// The servicer stays inactive until the buffer has passed its checks, so after a rejected one
// Service does nothing. m_sourceFrame is not reset: the render signal carries on where it was.
void StreamServicer::Prime(uint64_t now)
{
    if (m_interval == 0)
        m_interval = std::max<ULONG>(
            static_cast<ULONG>(uint64_t{m_options.notificationMs} * m_format.sampleRate / 1000) * m_blockAlign,
            m_blockAlign);
    m_active = false;
    const ULONG buffer = m_dma->BufferSize();
    if (buffer < m_blockAlign || buffer % m_blockAlign != 0 || m_dma->SystemAddress() == nullptr)
    {
        Violation(Text("cyclic buffer of %lu bytes at %p for block align %lu", static_cast<unsigned long>(buffer),
                       m_dma->SystemAddress(), static_cast<unsigned long>(m_blockAlign)));
        return;
    }
    m_buffer = buffer;
    m_stats.bufferBytes = buffer;
    // Fill and Drain stage their data here; neither handles more than one buffer at a time.
    m_scratch.resize(buffer);
    ULONG position = 0;
    if (!TakePosition(buffer, &position))
        position = 0;
    m_position = position;
    m_time = now;
    m_positionBytes = 0;
    m_active = true;
    if (m_direction == Direction::Render)
    {
        // The fill stays one interval and a margin ahead of the position, never as far as
        // the interval the device is about to play.
        uint64_t target = uint64_t{m_options.fillAheadIntervals} * m_interval;
        if (buffer > m_interval)
            target = std::min<uint64_t>(target, buffer - m_interval);
        else
            target = buffer / 2;
        // With 4-byte frames, an interval of 1920 and two intervals asked, a buffer of 7680 gives
        // 3840 bytes; a buffer of 3840 limits it to 1920.
        m_stats.fillAheadBytes = std::max<ULONG>(AlignDown(target), m_blockAlign);
        // Writing starts on a frame boundary at or after the position, and the gap counts as
        // pending. Position 7678 in a buffer of 7680 with 4-byte frames gives offset 0 and 2
        // pending bytes.
        m_offset = AlignUp(position) % buffer;
        m_pending = (m_offset + buffer - position) % buffer;
        if (m_pending < m_stats.fillAheadBytes)
            Fill(AlignDown(m_stats.fillAheadBytes - m_pending));
    }
    else
    {
        // Reading starts at the frame the position is inside; its bytes so far count as unread.
        m_offset = AlignDown(position);
        m_pending = position - m_offset;
        m_checker.Resync();
    }
}

void StreamServicer::Resume(uint64_t now)
{
    // Without this the length of the pause would count as elapsed time, and Moved could add laps
    // the position never made.
    m_time = now;
}

bool StreamServicer::TakePosition(ULONG bufferBytes, ULONG* position)
{
    ULONG value = 0;
    const NTSTATUS status = m_stream->GetPosition(&value);
    if (!NT_SUCCESS(status))
    {
        ++m_stats.positionErrors;
        Violation(Text("GetPosition failed: 0x%08X", static_cast<unsigned>(status)));
        return false;
    }
    if (value >= bufferBytes)
    {
        ++m_stats.positionErrors;
        Violation(Text("GetPosition gave %lu, at or beyond the buffer size %lu", static_cast<unsigned long>(value),
                       static_cast<unsigned long>(bufferBytes)));
        return false;
    }
    *position = value;
    m_stats.lastPosition = value;
    return true;
}

uint64_t StreamServicer::Moved(ULONG position, uint64_t now) const
{
    // Adding the buffer first keeps the difference positive across the wrap: from 7600 to 100 in a
    // buffer of 7680 is 180 bytes.
    const uint64_t distance = (uint64_t{position} + m_buffer - m_position) % m_buffer;
    if (distance == 0 || now <= m_time)
        return distance;
    // The 128-bit product keeps a long gap from overflowing before the division.
    const uint64_t elapsed = static_cast<uint64_t>(static_cast<unsigned __int128>(now - m_time) *
                                                   m_format.BytesPerSecond() / kTicksPerSecond);
    if (elapsed <= distance)
        return distance;
    // Rounds to the nearest lap, so timing jitter below half a buffer adds none. With a buffer of
    // 7680, a distance of 3840 and 19200 bytes of elapsed time this gives 2 laps, 19200 bytes
    // moved.
    const uint64_t laps = (elapsed - distance + m_buffer / 2) / m_buffer;
    return distance + laps * m_buffer;
}

void StreamServicer::Service(uint64_t now)
{
    if (!m_active)
        return;
    ++m_stats.notificationsServiced;
    const ULONG buffer = m_dma->BufferSize();
    if (buffer != m_buffer)
    {
        // The driver changed the buffer under a running stream: nothing of the old offsets
        // holds; the engine starts over at the position.
        Violation(Text("BufferSize changed from %lu to %lu while streaming", static_cast<unsigned long>(m_buffer),
                       static_cast<unsigned long>(buffer)));
        Prime(now);
        return;
    }
    ULONG position = 0;
    // m_position and m_time keep their old values here, so the next usable position accounts for
    // the whole move since the last good one.
    if (!TakePosition(buffer, &position))
        return;
    // Must come before the two assignments below, since Moved measures from the previous position
    // and time.
    const uint64_t moved = Moved(position, now);
    m_position = position;
    m_time = now;
    m_positionBytes += moved;
    if (m_options.onPosition)
        m_options.onPosition(m_positionBytes / m_blockAlign);

    if (m_direction == Direction::Render)
    {
        // Moving exactly m_pending bytes just empties the buffer and is no underrun. After a real
        // one the signal continues from m_sourceFrame; no frames are skipped to catch up.
        if (moved > m_pending)
        {
            ++m_stats.underruns;
            m_offset = AlignUp(position) % buffer;
            m_pending = (m_offset + buffer - position) % buffer;
        }
        else
        {
            m_pending -= moved;
        }
        // Tops the buffer up to the target: with 3840 pending and a move of 1920, another 1920
        // bytes are written.
        if (m_pending < m_stats.fillAheadBytes)
            Fill(AlignDown(m_stats.fillAheadBytes - m_pending));
        return;
    }

    m_pending += moved;
    // Exactly one full buffer is still intact; one byte more means unread data was overwritten.
    // The checker is resynced so that the known gap is not also counted as a sequence break.
    if (m_pending > buffer)
    {
        ++m_stats.overruns;
        m_offset = AlignDown(position);
        m_pending = position - m_offset;
        m_checker.Resync();
    }
    // An incomplete last frame stays pending until a later service finds the rest of it.
    const ULONG bytes = AlignDown(m_pending);
    if (bytes != 0)
        Drain(bytes);
}

void StreamServicer::Fill(ULONG bytes)
{
    if (bytes == 0)
        return;
    const uint32_t frames = bytes / m_blockAlign;
    // The inner min keeps the remaining source from going below zero. With a limit of 1000, 900
    // already written and 480 wanted, 100 frames are signal and 380 silence.
    uint64_t signal = frames;
    if (m_options.sourceFrames)
        signal = std::min<uint64_t>(frames, *m_options.sourceFrames - std::min(*m_options.sourceFrames, m_sourceFrame));
    const ULONG signalBytes = static_cast<ULONG>(signal) * m_blockAlign;
    m_signal.Write(m_sourceFrame, static_cast<uint32_t>(signal), m_scratch.data());
    if (signalBytes < bytes)
    {
        m_stream->Silence(m_scratch.data() + signalBytes, bytes - signalBytes);
        m_stats.silenceFrames += frames - signal;
        ++m_stats.starved;
    }
    auto* base = static_cast<uint8_t*>(m_dma->SystemAddress());
    m_dma->CopyTo(base + m_offset, m_scratch.data(), bytes);
    // Advances by signal frames alone, so silence uses up none of the source.
    m_sourceFrame += signal;
    m_stats.framesWritten += signal;
    m_offset = static_cast<ULONG>((uint64_t{m_offset} + bytes) % m_buffer);
    m_pending += bytes;
}

void StreamServicer::Drain(ULONG bytes)
{
    auto* base = static_cast<uint8_t*>(m_dma->SystemAddress());
    m_dma->CopyFrom(m_scratch.data(), base + m_offset, bytes);
    const uint32_t frames = bytes / m_blockAlign;
    m_checker.Feed(m_scratch.data(), frames);
    if (m_options.onCaptured)
        m_options.onCaptured(m_scratch.data(), frames);
    m_stats.framesRead += frames;
    // The checker's count is a running total, so it is assigned and not added.
    m_stats.sequenceBreaks = m_checker.Breaks();
    m_offset = static_cast<ULONG>((uint64_t{m_offset} + bytes) % m_buffer);
    m_pending -= bytes;
}

void StreamServicer::Violation(std::string text)
{
    // Once the list is full, later texts are dropped and the earliest stay.
    if (m_violations.size() < kMaxViolations)
        m_violations.push_back(std::move(text));
}

} // namespace sim::audio
