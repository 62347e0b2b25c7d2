/*
 * Moves an adapter's streams forward by elapsed machine time, with no device behind them.
 * Construction swaps the adapter's thread routines for static ones and enters the double in a
 * global registry; those routines receive just the adapter pointer, look the double up there and
 * pass control to Run. Run turns each timed interval into a byte count, takes that much from the
 * direction's queue and reports to the miniport. Counters are atomic because tests read them while
 * the stream threads write.
 */
#include "tests/driver/support/engine_double.h"

#include "driver/miniport/miniport_interfaces.h"
#include "tests/driver/support/adapter_test_peer.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace engine_double
{

namespace
{

using Peer = CAdapterUsbAudioTestPeer;

// The adapters with a double installed. The thread routines find theirs here.
std::mutex g_registryLock;
// Holds plain pointers and owns neither side; g_registryLock guards each access.
std::vector<std::pair<CAdapterUsbAudio*, EngineDouble*>> g_registry;

constexpr LONGLONG kTicksPerMillisecond = 10000; // 100 ns units

} // namespace

// With 16 bits the step is 2^12 = 4096, so frame 5 of channel 2 gives 5 + 8192 = 8197.
uint32_t CaptureSample(uint64_t frame, ULONG channel, ULONG bits)
{
    const uint64_t step = bits >= 4 ? (uint64_t(1) << (bits - 4)) : 1;
    const uint64_t value = frame + uint64_t(channel) * step;
    return bits >= 32 ? uint32_t(value) : uint32_t(value & ((uint64_t(1) << bits) - 1));
}

UCHAR CapturePatternByte(uint64_t offset, ULONG channels, ULONG bits)
{
    const ULONG sampleBytes = bits / 8;
    const uint64_t frameBytes = uint64_t(channels) * sampleBytes;
    // Zero channels, or fewer than 8 bits, would otherwise divide by zero below.
    if (frameBytes == 0)
        return 0;
    // For 2 channels of 16 bits, offset 7 lies in frame 1, channel 1, byte 1: the sample is 0x1001
    // and the result 0x10.
    const uint64_t frame = offset / frameBytes;
    const ULONG inFrame = ULONG(offset % frameBytes);
    const ULONG channel = inFrame / sampleBytes;
    const ULONG byte = inFrame % sampleBytes;
    return UCHAR(CaptureSample(frame, channel, bits) >> (8 * byte));
}

// Each byte depends on its stream offset alone, so a piece may start or end in mid-frame and still
// join its neighbours exactly.
void FillCapturePattern(PUCHAR destination, ULONG bytes, uint64_t offset, ULONG channels, ULONG bits)
{
    for (ULONG i = 0; i < bytes; ++i)
        destination[i] = CapturePatternByte(offset + i, channels, bits);
}

EngineDouble::EngineDouble(CAdapterUsbAudio* adapter) : m_adapter(adapter)
{
    m_previous = Peer::ThreadRoutines(*adapter);
    Peer::SetThreadRoutines(*adapter, {RenderThread, CaptureThread, WaitForClockStable});
    std::lock_guard<std::mutex> lock(g_registryLock);
    g_registry.emplace_back(adapter, this);
}

EngineDouble::~EngineDouble()
{
    Peer::SetThreadRoutines(*m_adapter, m_previous);
    std::lock_guard<std::mutex> lock(g_registryLock);
    // Matches on the double, not the adapter, so an entry made by another double stays.
    std::erase_if(g_registry, [this](const auto& entry) { return entry.second == this; });
}

void EngineDouble::SetRenderSink(RenderSink sink)
{
    std::lock_guard<std::mutex> lock(m_sinkLock);
    m_sink = std::move(sink);
}

// The lock is dropped on return, so the double must outlive the thread that uses the result.
EngineDouble* EngineDouble::Find(CAdapterUsbAudio* adapter)
{
    std::lock_guard<std::mutex> lock(g_registryLock);
    for (const auto& entry : g_registry)
    {
        if (entry.first == adapter)
            return entry.second;
    }
    return nullptr;
}

VOID EngineDouble::RenderThread(PVOID context)
{
    auto* adapter = static_cast<CAdapterUsbAudio*>(context);
    EngineDouble* self = Find(adapter);
    if (self != nullptr)
        self->Run(FALSE);
}

VOID EngineDouble::CaptureThread(PVOID context)
{
    auto* adapter = static_cast<CAdapterUsbAudio*>(context);
    EngineDouble* self = Find(adapter);
    if (self != nullptr)
        self->Run(TRUE);
}

BOOLEAN EngineDouble::WaitForClockStable(CAdapterUsbAudio* adapter, LONGLONG dueTime)
{
    EngineDouble* self = Find(adapter);
    if (self == nullptr)
        return FALSE;
    ++self->m_clockWaits;
    self->m_lastDueTime = dueTime;
    return self->m_clockStable ? TRUE : FALSE;
}

void EngineDouble::Run(BOOLEAN capture)
{
    Side& side = m_side[capture ? 1 : 0];
    ++side.started;
    PRKEVENT stop = Peer::StopEvent(*m_adapter, capture);
    PRKEVENT run = Peer::RunEvent(*m_adapter, capture);
    uint64_t frameRemainder = 0; // rate x ms, below 1000: the fraction of a frame carried on

    for (;;)
    {
        // Stop comes first because a wait for any object reports the lowest signalled index, so
        // stop wins when both are set.
        PVOID objects[2] = {stop, run};
        if (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL) == STATUS_WAIT_0)
            break;
        const StreamTuningTable& tuning = m_adapter->GetTuning();
        // At least 1 ms, since a zero interval would make the loop spin.
        const ULONG ms = std::max<ULONG>(1, capture ? tuning.param3 : tuning.param1);
        LARGE_INTEGER interval;
        interval.QuadPart = -LONGLONG(ms) * kTicksPerMillisecond;
        // Sleeping on the stop event lets a stop cut the interval short.
        if (KeWaitForSingleObject(stop, Executive, KernelMode, FALSE, &interval) != STATUS_TIMEOUT)
            break;
        // The run event may have been cleared during the interval; that time then moves no data.
        if (KeReadStateEvent(run) == 0)
            continue;

        const StreamFormat format = Peer::ClientFormat(*m_adapter, capture);
        // At 44100 Hz and 1 ms, a step yields 44 frames and carries 100; the tenth step yields 45,
        // making 441 in 10 ms.
        frameRemainder += uint64_t(format.Rate) * ms;
        const uint64_t frames = frameRemainder / 1000;
        frameRemainder %= 1000;
        const ULONG bytes = ULONG(frames * format.BlockAlign);
        PMINIPORTWAVECYCLICUSBAUDIO miniport = m_adapter->GetMiniport();

        if (!capture)
        {
            if (miniport != NULL)
                miniport->ConsumedBytes(FALSE, bytes);
            // The sink is copied so that it runs without m_sinkLock held.
            RenderSink sink;
            {
                std::lock_guard<std::mutex> lock(m_sinkLock);
                sink = m_sink;
            }
            for (const auto& [address, n] : Peer::TakeFromQueue(*m_adapter, FALSE, bytes))
            {
                // The sink must see the data before Silence overwrites it.
                if (sink)
                    sink(address, n);
                if (miniport != NULL)
                    miniport->Silence(FALSE, address, n);
            }
            side.bytes += bytes;
            if (miniport != NULL)
            {
                miniport->UpdatePosition(FALSE, bytes, ms);
                miniport->NotifyStream(FALSE);
            }
        }
        else
        {
            ULONG placed = 0;
            const uint64_t offset = m_captureOffset;
            for (const auto& [address, n] : Peer::TakeFromQueue(*m_adapter, TRUE, bytes))
            {
                FillCapturePattern(address, n, offset + placed, format.Channels, format.Bits);
                placed += n;
            }
            // Advances by the full step: if 100 of 176 bytes found room, the next step starts 176
            // further on, skipping 76.
            m_captureOffset = offset + bytes;
            side.bytes += placed;
            if (miniport != NULL)
            {
                if (placed > 0)
                    miniport->UpdatePosition(TRUE, placed, ms);
                miniport->NotifyStream(TRUE);
            }
        }
        ++side.transfers;
    }

    if (!capture && m_renderStopRounds > 1)
    {
        // A minute of machine time per token at most: a stopper that stops prodding leaves
        // the thread to end on its own, and the test sees too few tokens taken.
        const ULONG wanted = m_renderStopRounds * m_adapter->GetTuning().param2;
        while (m_renderStopTokens < wanted && Peer::TakeRenderToken(*m_adapter, -60000 * kTicksPerMillisecond))
            ++m_renderStopTokens;
    }
    Peer::CloseStreamInterface(*m_adapter, capture);
    // Counted last, so a test that sees the thread as ended knows the close call has returned.
    ++side.ended;
}

std::unique_ptr<EngineDouble> InstallEngineDouble(CAdapterUsbAudio* adapter)
{
    return std::make_unique<EngineDouble>(adapter);
}

} // namespace engine_double
