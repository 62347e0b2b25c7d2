// The audio engine's work for one wave-cyclic stream, over the stream's two interfaces only
// (IMiniportWaveCyclicStream for the position and silence, IDmaChannel for the cyclic
// buffer): on each service it reads the position and fills the buffer ahead of it (render)
// or drains it behind it (capture).
//
// Offsets are the engine's own, in bytes modulo the buffer's current size (BufferSize); a
// position at or beyond that size is a driver fault: it is counted, listed among the
// violations, and that service does nothing. How far the position moved since the previous
// service is its distance modulo the buffer, plus the whole buffers that machine time says
// it went round (the time since that service at the format's byte rate, rounded to buffers;
// only when the position moved at all, so a stalled stream is not taken for one that went
// round). A move by exactly whole buffers cannot be told from none.
//
// Render: the buffer is kept `fillAheadIntervals` notification intervals ahead of the play
// position (never more than the buffer less one interval), written with one CopyTo per
// service from the sequence signal (sequence_signal.h), counted in frames from the stream's
// start. When the source has run out (a frame limit), the rest is the stream's Silence. When
// the position went past what was written, that is an underrun: the engine counts it and
// writes on from the position.
//
// Capture: everything behind the record position is read with one CopyFrom per service
// (which hands the region back to the driver as free space) and checked against the
// sequence. When the position moved more than the buffer holds past the unread data, that is
// an overrun: the unread data is lost, the engine counts it and reads on from the position.
//
// Not thread-safe: the engine calls it under its streams lock, at PASSIVE_LEVEL or
// DISPATCH_LEVEL (every call it makes into the stream is allowed there).
#pragma once

#include "sim/audio/sequence_signal.h"

#include <portcls.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim::audio
{

struct ServicerOptions
{
    ULONG notificationMs = 10; // asked through SetNotificationFreq
    ULONG fillAheadIntervals = 2;
    // Render: frames of signal the source has; past them the engine writes silence.
    std::optional<uint64_t> sourceFrames{};
    // Capture: every drained region's frames, in the client's format (frames x block align
    // bytes), in the order recorded, once the checker has seen them.
    std::function<void(const uint8_t* bytes, uint32_t frames)> onCaptured{};
    // Every service that took a usable position: the frames the position moved since Prime,
    // whole buffers counted as Moved counts them.
    std::function<void(uint64_t positionFrames)> onPosition{};
    // Both are called where the servicer runs (under the engine's streams lock, at up to
    // DISPATCH_LEVEL): they must not wait on the platform or call into the stream.
};

struct StreamStats
{
    uint64_t framesWritten = 0;  // render: signal frames copied into the buffer
    uint64_t silenceFrames = 0;  // render: frames of the stream's Silence copied in
    uint64_t starved = 0;        // render: services that wrote silence for want of signal
    uint64_t underruns = 0;      // render: the play position passed what was written
    uint64_t framesRead = 0;     // capture: frames copied out of the buffer
    uint64_t overruns = 0;       // capture: unread data lost to the record position
    uint64_t sequenceBreaks = 0; // capture: frames off the count (after an overrun: not)
    uint64_t notificationsServiced = 0;
    uint64_t positionErrors = 0; // GetPosition failed or gave a position >= BufferSize
    ULONG lastPosition = 0;      // the latest position taken
    ULONG bufferBytes = 0;       // BufferSize when the stream was primed
    ULONG intervalBytes = 0;     // bytes of one notification interval
    ULONG fillAheadBytes = 0;    // render: the target distance ahead of the position
};

class StreamServicer
{
public:
    // The pointers must stay valid while the servicer is used (the engine holds the pin).
    StreamServicer(Direction direction, const StreamFormat& format, PMINIPORTWAVECYCLICSTREAM stream, PDMACHANNEL dma,
                   const ServicerOptions& options = {});

    // PASSIVE_LEVEL, once, before Prime: SetNotificationFreq(notificationMs). A frame size
    // that is 0 or not whole frames is a violation; the interval is then the format's own.
    void SetInterval();

    // In PAUSE, before the stream runs: the offsets restart at the position (0 after the
    // stream's preparation); render writes its first fill. `now` in 100 ns units.
    void Prime(uint64_t now);
    // Back to RUN after a pause: the offsets carry on, the time base restarts at `now`.
    void Resume(uint64_t now);
    // Leaving PAUSE for ACQUIRE or STOP: Service does nothing until the next Prime.
    void Deactivate() { m_active = false; }
    bool Active() const { return m_active; }

    // One notification: position, then fill or drain. `now` in 100 ns units.
    void Service(uint64_t now);

    const StreamStats& Stats() const { return m_stats; }
    const std::vector<std::string>& Violations() const { return m_violations; }
    Direction GetDirection() const { return m_direction; }
    const StreamFormat& Format() const { return m_format; }

private:
    // Reads the position; false (counted, listed) when it cannot be used.
    bool TakePosition(ULONG bufferBytes, ULONG* position);
    uint64_t Moved(ULONG position, uint64_t now) const;
    void Fill(ULONG bytes);
    void Drain(ULONG bytes);
    void Violation(std::string text);
    ULONG AlignDown(uint64_t bytes) const { return static_cast<ULONG>(bytes - bytes % m_blockAlign); }
    ULONG AlignUp(uint64_t bytes) const { return AlignDown(bytes + m_blockAlign - 1); }

    static constexpr size_t kMaxViolations = 64; // kept; every one is counted where it belongs

    const Direction m_direction;
    const StreamFormat m_format;
    const ULONG m_blockAlign;
    PMINIPORTWAVECYCLICSTREAM const m_stream;
    PDMACHANNEL const m_dma;
    const ServicerOptions m_options;
    SequenceSignal m_signal;
    SequenceChecker m_checker;

    bool m_active = false;
    ULONG m_interval = 0;         // bytes
    ULONG m_buffer = 0;           // BufferSize at Prime
    ULONG m_offset = 0;           // render: the write offset; capture: the read offset
    uint64_t m_pending = 0;       // render: written bytes ahead of the position; capture: unread bytes
    ULONG m_position = 0;         // the position at the previous service
    uint64_t m_time = 0;          // when it was taken, 100 ns units
    uint64_t m_sourceFrame = 0;   // render: the next signal frame
    uint64_t m_positionBytes = 0; // every move of the position since Prime
    std::vector<uint8_t> m_scratch;
    StreamStats m_stats;
    std::vector<std::string> m_violations;
};

} // namespace sim::audio
