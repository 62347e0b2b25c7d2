// A wave-cyclic stream and its cyclic buffer for the audio engine's tests, with the device's
// side played by the test: the position moves only when the test plays (render) or records
// (capture), and every copy the engine makes is checked against the buffer's bounds.
#pragma once

#include "sim/audio/sequence_signal.h"

#include <portcls.h>

#include <optional>
#include <string>
#include <vector>

namespace test
{

class FakeStream : public IMiniportWaveCyclicStream, public IDmaChannel
{
public:
    static constexpr uint8_t kSilence = 0x5A; // what Silence writes, to tell it from the signal

    FakeStream(const sim::audio::StreamFormat& format, ULONG bufferBytes);

    // Not reference-counted: the test owns it.
    NTSTATUS QueryInterface(REFIID, PVOID* Interface) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG SetNotificationFreq(ULONG Interval, PULONG FrameSize) override;
    NTSTATUS SetState(KSSTATE State) override;
    NTSTATUS GetPosition(PULONG Position) override;
    NTSTATUS NormalizePhysicalPosition(PLONGLONG) override { return STATUS_NOT_IMPLEMENTED; }
    void Silence(PVOID Buffer, ULONG ByteCount) override;

    NTSTATUS AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override { return STATUS_NOT_IMPLEMENTED; }
    void FreeBuffer() override {}
    ULONG TransferCount() override { return m_size; }
    ULONG MaximumBufferSize() override { return ULONG(m_buffer.size()); }
    ULONG AllocatedBufferSize() override { return ULONG(m_buffer.size()); }
    ULONG BufferSize() override { return m_size; }
    void SetBufferSize(ULONG BufferSize) override { m_size = BufferSize; }
    PVOID SystemAddress() override { return m_buffer.data(); }
    PHYSICAL_ADDRESS PhysicalAddress() override { return {}; }
    PADAPTER_OBJECT GetAdapterObject() override { return nullptr; }
    void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
    void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

    // ---- The device's side ----

    // Render: the device plays `bytes` from the position on (checking the whole frames for
    // the sequence) and the position moves past them.
    void Play(ULONG bytes);
    // Capture: the device writes `frames` frames of the sequence at the position, after
    // skipping `skip` frames of the count, and the position moves past them.
    void Record(ULONG frames, ULONG skip = 0);

    void SetPosition(ULONG position) { m_position = position; }
    void SetPositionStatus(NTSTATUS status) { m_positionStatus = status; }
    void SetFrameSize(std::optional<ULONG> bytes) { m_frameSize = bytes; }
    void RefuseState(std::optional<KSSTATE> state) { m_refused = state; }

    ULONG Position() const { return m_position; }
    const std::vector<uint8_t>& Buffer() const { return m_buffer; }
    const std::vector<KSSTATE>& States() const { return m_states; }
    // Bytes written by CopyTo before the stream went to RUN (the first fill).
    ULONG BytesBeforeRun() const { return m_bytesBeforeRun; }
    ULONG CopyCalls() const { return m_copyCalls; }
    uint64_t BytesCopiedIn() const { return m_copiedIn; }
    uint64_t BytesCopiedOut() const { return m_copiedOut; } // handed back as free space
    uint64_t SilenceBytes() const { return m_silenceBytes; }
    uint64_t FramesPlayed() const { return m_played.Frames(); }
    uint64_t PlayedBreaks() const { return m_played.Breaks(); }
    // Where each GetPosition ran: its IRQL and thread, in call order.
    struct PositionCall
    {
        KIRQL irql;
        PKTHREAD thread;
    };
    const std::vector<PositionCall>& PositionCalls() const { return m_positionCalls; }
    void ClearPositionCalls() { m_positionCalls.clear(); }
    // Copies outside the buffer or longer than it: faults of the engine.
    const std::vector<std::string>& Faults() const { return m_faults; }

private:
    bool InBuffer(const void* at, ULONG bytes, const char* what);

    sim::audio::StreamFormat m_format;
    std::vector<uint8_t> m_buffer;
    ULONG m_size;
    ULONG m_position = 0;
    NTSTATUS m_positionStatus = STATUS_SUCCESS;
    std::optional<ULONG> m_frameSize;
    std::optional<KSSTATE> m_refused;
    KSSTATE m_state = KSSTATE_STOP;
    std::vector<KSSTATE> m_states;
    ULONG m_bytesBeforeRun = 0;
    ULONG m_copyCalls = 0;
    uint64_t m_copiedIn = 0;
    uint64_t m_copiedOut = 0;
    uint64_t m_silenceBytes = 0;
    sim::audio::SequenceChecker m_played;
    std::vector<uint8_t> m_partial; // render: bytes of a frame played only in part
    uint64_t m_recordFrame = 0;     // capture: the next frame of the count
    std::vector<std::string> m_faults;
    std::vector<PositionCall> m_positionCalls;
};

} // namespace test
