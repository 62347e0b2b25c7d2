// A stand-in for the adapter's render and capture engines, for tests that run streams without
// USB transfers. Installed in an adapter, its thread routines take the place of the engines'
// (through the adapter's routine table) and, while the direction's run event is set and its
// stop event is not, advance the stream every transfer length of machine time (param1 ms for
// render, param3 ms for capture) as the engines' transfers would:
//   render:  n = whole client frames of that time (the fraction carried to the next step, so
//            long runs are exact), in client bytes; the miniport's ConsumedBytes (render, n);
//            n bytes taken from the render queue (each piece handed to the render sink, then
//            silenced through the miniport's Silence); UpdatePosition (render, n, ms), whether
//            the queue held them or not (the device plays what it gets); NotifyStream (render).
//   capture: n as above; up to n bytes of the capture queue's regions filled with the capture
//            pattern (below); UpdatePosition (capture, bytes placed, ms) when any were placed;
//            NotifyStream (capture). The pattern goes on over bytes that found no region, so a
//            sink sees the gap.
// When told to stop, each thread closes its direction's streaming interface and ends, as an
// engine's thread does (the render thread, when asked, only after some rounds of tokens).
// The clock-stability wait answers at once with SetClockStable's answer.
//
// Waits go through the platform with machine-clock time-outs, so virtual time drives them.
#pragma once

#include "driver/adapter/adapter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace engine_double
{

// The capture pattern: in a client stream of Channels samples of Bits (container bits, a
// multiple of 8) per frame, sample `channel` of frame `frame` is the counter
// frame + channel x 2^(Bits - 4), modulo 2^Bits, little-endian. Each channel counts its own
// frames; the channels start apart by a sixteenth of the sample range.
uint32_t CaptureSample(uint64_t frame, ULONG channel, ULONG bits);
// The byte at Offset of that stream.
UCHAR CapturePatternByte(uint64_t offset, ULONG channels, ULONG bits);
// Writes Bytes of that stream, starting at Offset, to Destination.
void FillCapturePattern(PUCHAR destination, ULONG bytes, uint64_t offset, ULONG channels, ULONG bits);

class EngineDouble
{
public:
    // Receives each piece of client data the render double takes from the render queue, in
    // order, in the render thread (PASSIVE_LEVEL, outside the adapter's locks).
    using RenderSink = std::function<void(const UCHAR* data, ULONG bytes)>;

    // Installs the double's routines in the adapter (no stream thread may run).
    explicit EngineDouble(CAdapterUsbAudio* adapter);
    // Puts the adapter's previous routines back; the adapter's stream threads must have ended.
    ~EngineDouble();
    EngineDouble(const EngineDouble&) = delete;
    EngineDouble& operator=(const EngineDouble&) = delete;

    CAdapterUsbAudio* Adapter() const { return m_adapter; }

    // What the clock-stability wait answers (TRUE at first), and how often it was asked.
    void SetClockStable(bool stable) { m_clockStable = stable; }
    ULONG ClockWaits() const { return m_clockWaits; }
    // The due time of the last clock-stability wait (100 ns units, negative relative).
    LONGLONG LastClockDueTime() const { return m_lastDueTime; }

    // Set before the render stream starts.
    void SetRenderSink(RenderSink sink);

    // A render thread that does not end when told to: once its stop event is signalled it
    // takes render tokens (as a thread blocked on its slot semaphore does) and ends only after
    // Rounds x param2 of them, so a stopper must release them Rounds times. 0 or 1: it ends
    // at once. Set before the render stream starts.
    void SetRenderStopRounds(ULONG rounds) { m_renderStopRounds = rounds; }
    // Tokens the render thread took after it was told to stop.
    ULONG RenderTokensTakenAtStop() const { return m_renderStopTokens; }

    // Per direction (TRUE capture): steps made (one per transfer length while running), client
    // bytes moved (render: taken for the device; capture: placed in regions), threads that
    // started and ended.
    ULONG Transfers(BOOLEAN capture) const { return m_side[capture ? 1 : 0].transfers; }
    uint64_t Bytes(BOOLEAN capture) const { return m_side[capture ? 1 : 0].bytes; }
    ULONG ThreadsStarted(BOOLEAN capture) const { return m_side[capture ? 1 : 0].started; }
    ULONG ThreadsEnded(BOOLEAN capture) const { return m_side[capture ? 1 : 0].ended; }
    // Capture: the pattern offset the next step starts at (client bytes the device produced).
    uint64_t CaptureOffset() const { return m_captureOffset; }

private:
    struct Side
    {
        std::atomic<ULONG> transfers{0};
        std::atomic<uint64_t> bytes{0};
        std::atomic<ULONG> started{0};
        std::atomic<ULONG> ended{0};
    };

    static VOID RenderThread(PVOID context);
    static VOID CaptureThread(PVOID context);
    static BOOLEAN WaitForClockStable(CAdapterUsbAudio* adapter, LONGLONG dueTime);
    static EngineDouble* Find(CAdapterUsbAudio* adapter);
    void Run(BOOLEAN capture);

    CAdapterUsbAudio* m_adapter;
    StreamThreadRoutines m_previous;
    std::atomic<bool> m_clockStable{true};
    std::atomic<ULONG> m_clockWaits{0};
    std::atomic<LONGLONG> m_lastDueTime{0};
    std::mutex m_sinkLock;
    RenderSink m_sink;
    std::atomic<uint64_t> m_captureOffset{0};
    std::atomic<ULONG> m_renderStopRounds{0};
    std::atomic<ULONG> m_renderStopTokens{0};
    Side m_side[2];
};

// The double for one adapter; destroying it puts the adapter's own routines back.
std::unique_ptr<EngineDouble> InstallEngineDouble(CAdapterUsbAudio* adapter);

} // namespace engine_double
