/*
 * Plays the driver's stream and its DMA channel in one object, so a test can run the engine
 * against a position it moves itself. Copies from the engine land at the address it passes, while
 * Play and Record work at m_position; both sides wrap at m_size and share m_buffer. The other
 * calls mostly record what the engine did or return what the test has set.
 */
#include "tests/sim/audio/fake_stream.h"

#include "platform/km/kthread.h"

#include <cstring>

namespace test
{

FakeStream::FakeStream(const sim::audio::StreamFormat& format, ULONG bufferBytes)
    : m_format(format), m_buffer(bufferBytes), m_size(bufferBytes), m_played(format)
{
}

NTSTATUS FakeStream::QueryInterface(REFIID, PVOID* Interface)
{
    if (Interface != nullptr)
        *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG FakeStream::SetNotificationFreq(ULONG Interval, PULONG FrameSize)
{
    *FrameSize = m_frameSize.value_or(Interval * m_format.sampleRate / 1000 * m_format.BlockAlign());
    return Interval;
}

NTSTATUS FakeStream::SetState(KSSTATE State)
{
    // A refused state is neither recorded nor entered.
    if (m_refused && *m_refused == State)
        return STATUS_UNSUCCESSFUL;
    m_states.push_back(State);
    // Latches the first fill on entering RUN; zero also means not latched yet.
    if (State == KSSTATE_RUN && m_state != KSSTATE_RUN && m_bytesBeforeRun == 0)
        m_bytesBeforeRun = ULONG(m_copiedIn);
    m_state = State;
    return STATUS_SUCCESS;
}

NTSTATUS FakeStream::GetPosition(PULONG Position)
{
    // Logged before the status is returned, so failing calls count too.
    m_positionCalls.push_back({KeGetCurrentIrql(), platform::km::CurrentThread()});
    *Position = m_position;
    return m_positionStatus;
}

void FakeStream::Silence(PVOID Buffer, ULONG ByteCount)
{
    std::memset(Buffer, kSilence, ByteCount);
    m_silenceBytes += ByteCount;
}

bool FakeStream::InBuffer(const void* at, ULONG bytes, const char* what)
{
    const auto* p = static_cast<const uint8_t*>(at);
    // Only the start must lie inside; a copy may run past the end because it wraps there.
    if (p < m_buffer.data() || p >= m_buffer.data() + m_size || bytes > m_size)
    {
        m_faults.push_back(std::string(what) + ": " + std::to_string(p - m_buffer.data()) + " +" +
                           std::to_string(bytes) + " in a buffer of " + std::to_string(m_size));
        return false;
    }
    return true;
}

void FakeStream::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    ++m_copyCalls;
    if (!InBuffer(Destination, ByteCount, "CopyTo"))
        return;
    const ULONG offset = ULONG(static_cast<uint8_t*>(Destination) - m_buffer.data());
    // In 19200 bytes, 1920 bytes at offset 18000 split into 1200 up to the end and 720 from the
    // start.
    const ULONG first = std::min(ByteCount, m_size - offset);
    std::memcpy(m_buffer.data() + offset, Source, first);
    std::memcpy(m_buffer.data(), static_cast<uint8_t*>(Source) + first, ByteCount - first);
    m_copiedIn += ByteCount;
}

void FakeStream::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    ++m_copyCalls;
    if (!InBuffer(Source, ByteCount, "CopyFrom"))
        return;
    const ULONG offset = ULONG(static_cast<uint8_t*>(Source) - m_buffer.data());
    const ULONG first = std::min(ByteCount, m_size - offset);
    std::memcpy(Destination, m_buffer.data() + offset, first);
    std::memcpy(static_cast<uint8_t*>(Destination) + first, m_buffer.data(), ByteCount - first);
    m_copiedOut += ByteCount;
}

void FakeStream::Play(ULONG bytes)
{
    const ULONG frameBytes = m_format.BlockAlign();
    for (ULONG i = 0; i < bytes; ++i)
    {
        // Bytes of an unfinished frame wait here for the next call, so 1918 bytes feed 479 frames
        // and keep 2.
        m_partial.push_back(m_buffer[m_position]);
        m_position = (m_position + 1) % m_size;
        if (m_partial.size() == frameBytes)
        {
            m_played.Feed(m_partial.data(), 1);
            m_partial.clear();
        }
    }
}

void FakeStream::Record(ULONG frames, ULONG skip)
{
    const sim::audio::SequenceSignal signal(m_format);
    const ULONG frameBytes = m_format.BlockAlign();
    std::vector<uint8_t> frame(frameBytes);
    // Skipping advances the count but not the position, which leaves a gap in the sequence.
    m_recordFrame += skip;
    for (ULONG i = 0; i < frames; ++i)
    {
        signal.Write(m_recordFrame++, 1, frame.data());
        for (ULONG b = 0; b < frameBytes; ++b)
        {
            m_buffer[m_position] = frame[b];
            m_position = (m_position + 1) % m_size;
        }
    }
}

} // namespace test
