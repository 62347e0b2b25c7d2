/*
 * Plays the host's part of an ASIO stream on a device filter: it opens a capture pin, a render pin
 * or both, and obtains the user addresses of their double buffers. An event registered on one pin
 * wakes a thread, which picks the free half, fills the outputs and answers with an output-ready
 * request. Calls run Open, Start, Stop, Close; a failed Open closes what it had opened, and a
 * failed Start stops again. The thread works on memory that belongs to the pins, so it is joined
 * before they are stepped down or closed.
 */
#include "tests/support/asio_pin_client.h"

#include "platform/portcls/port_class.h"
#include "sim/audio/audio_engine.h"
#include "sim/devices/sequence_pattern.h"
#include "tests/support/kernel_threads.h"

#include <device_private.h>

#include <algorithm>
#include <cstring>

namespace test
{

namespace
{

using platform::km::ProcessScope;

// Bytes of one host sample of the little-endian integer types the client fills; 0 for others.
ULONG SampleBytesOf(ULONG sampleType)
{
    switch (sampleType)
    {
    case AsioShared::ASIOSTInt16LSB:
        return 2;
    case AsioShared::ASIOSTInt24LSB:
        return 3;
    case AsioShared::ASIOSTInt32LSB:
        return 4;
    // Open treats 0 as an unsupported type and refuses it before it opens anything.
    default:
        return 0;
    }
}

platform::Ticks Now()
{
    return platform::Clock::Get().Now();
}

// The largest instance sent without a heap buffer: every request of a switch fits.
constexpr ULONG kInlineInstanceBytes = 64;

} // namespace

AsioPinClient::AsioPinClient(platform::km::Process& process) : m_process(process) {}

AsioPinClient::~AsioPinClient()
{
    // The thread captures this object, so it has to be joined before the members go away.
    Close();
}

// The result is the base-2 logarithm, rounded down, of the number of 64-frame blocks in a half,
// and at least 1. 64 and 128 frames give 1, 256 frames (4 blocks) give 2, and 448 frames (7, then
// 3, then 1) also give 2.
ULONG AsioPinClient::OutputDelayFor(ULONG halfFrames)
{
    ULONG blocks = halfFrames / 64;
    if (blocks < 2)
        return 1;
    ULONG k = 0;
    while (blocks > 1)
    {
        blocks >>= 1;
        ++k;
    }
    return k;
}

// The instance bytes follow the KSPROPERTY header directly in one buffer, while the value travels
// separately. The byte count is handed back through returned even when the request fails.
NTSTATUS AsioPinClient::SendPrivate(HANDLE pin, ULONG id, ULONG verb, const void* instance, ULONG instanceBytes,
                                    void* value, ULONG valueBytes, ULONG* returned)
{
    uint8_t inlineBytes[sizeof(KSPROPERTY) + kInlineInstanceBytes];
    std::vector<uint8_t> heapBytes;
    uint8_t* property = inlineBytes;
    // OpenPin sends 16 bytes per channel, so up to 4 channels stay on the stack and 5 (80 bytes)
    // go to the heap.
    if (instanceBytes > kInlineInstanceBytes)
    {
        heapBytes.resize(sizeof(KSPROPERTY) + instanceBytes);
        property = heapBytes.data();
    }
    KSPROPERTY header{};
    header.Set = KSPROPSETID_DevicePrivate;
    header.Id = id;
    header.Flags = verb;
    std::memcpy(property, &header, sizeof(header));
    // Requests without an instance pass a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (instanceBytes != 0)
        std::memcpy(property + sizeof(header), instance, instanceBytes);
    ULONG answered = 0;
    const NTSTATUS status = platform::portcls::SendProperty(pin, property, ULONG(sizeof(header)) + instanceBytes, value,
                                                            valueBytes, &answered);
    if (returned != nullptr)
        *returned = answered;
    return status;
}

NTSTATUS AsioPinClient::SetState(HANDLE pin, KSSTATE state)
{
    KSPROPERTY property{};
    property.Set = KSPROPSETID_Connection;
    property.Id = KSPROPERTY_CONNECTION_STATE;
    property.Flags = KSPROPERTY_TYPE_SET;
    ULONG returned = 0;
    return platform::portcls::SendProperty(pin, &property, sizeof(property), &state, sizeof(state), &returned);
}

// Moves one state per request, so STOP to PAUSE goes through ACQUIRE. The tracked state changes
// only after a step succeeds; after a failure it names the last state the pin accepted, and a
// later call continues from there. A null pin counts as success, so callers need not ask which
// directions are open.
NTSTATUS AsioPinClient::StepTo(HANDLE pin, KSSTATE* current, KSSTATE target)
{
    if (pin == nullptr)
        return STATUS_SUCCESS;
    while (*current != target)
    {
        const KSSTATE next = static_cast<KSSTATE>(*current + (target > *current ? 1 : -1));
        const NTSTATUS status = SetState(pin, next);
        if (!NT_SUCCESS(status))
            return status;
        *current = next;
    }
    return STATUS_SUCCESS;
}

// Creates the pin, sets its buffer layout, then reads back one address record per channel. When a
// step after the creation fails, the pin stays in *pin and buffers may be partly filled; Open's
// failure path cleans up both.
NTSTATUS AsioPinClient::OpenPin(const AsioPinSetup& setup, PHANDLE pin, std::vector<Buffers>* buffers,
                                volatile AsioBufferHeader** header)
{
    const std::vector<uint8_t> connect = sim::audio::AudioEngine::PinConnect(setup.pinId, setup.format);
    NTSTATUS status = platform::portcls::CreatePin(m_filter, connect.data(), ULONG(connect.size()),
                                                   GENERIC_READ | GENERIC_WRITE, pin);
    if (!NT_SUCCESS(status))
    {
        *pin = nullptr;
        return status;
    }
    // 16 bytes per channel buffer, as the ASIO driver sends it; the first 8 + 8 x n carry the request.
    const ULONG n = ULONG(setup.channels.size());
    std::vector<uint8_t> request(16 * size_t(n), 0);
    // The size asked for covers both halves: 256 frames per half are requested as 512.
    const uint32_t head[2] = {n, 2 * m_options.halfFrames};
    std::memcpy(request.data(), head, sizeof(head));
    for (ULONG i = 0; i < n; ++i)
    {
        const AsioChannelRequest channel{m_options.sampleType, setup.channels[i]};
        std::memcpy(request.data() + offsetof(AsioBufferRequest, Channels) + sizeof(channel) * i, &channel,
                    sizeof(channel));
    }
    status = SendPrivate(*pin, KSPROPERTY_DEVICEPRIVATE_ASIO_BUFFERS, KSPROPERTY_TYPE_SET, request.data(),
                         ULONG(request.size()), nullptr, 0);
    if (!NT_SUCCESS(status))
        return status;
    // Open calls this only with at least one channel, so records[0] exists. The block header lies
    // BlockHeaderBytes before that channel's first half, which is how its address is found below.
    std::vector<AsioChannelBufferInfo> records(n);
    status = SendPrivate(*pin, KSPROPERTY_DEVICEPRIVATE_ASIO_BUFFERS, KSPROPERTY_TYPE_GET, nullptr, 0, records.data(),
                         ULONG(sizeof(AsioChannelBufferInfo) * n));
    if (!NT_SUCCESS(status))
        return status;
    for (const AsioChannelBufferInfo& record : records)
    {
        // User addresses lie below 2 GB: the 32-bit fields hold them whole.
        buffers->push_back(Buffers{{reinterpret_cast<uint8_t*>(uintptr_t(record.UserHalf0)),
                                    reinterpret_cast<uint8_t*>(uintptr_t(record.UserHalf1))}});
        if (record.UserHalf0 == 0 || record.UserHalf1 == 0)
            return STATUS_UNSUCCESSFUL;
    }
    *header =
        reinterpret_cast<volatile AsioBufferHeader*>(uintptr_t(records[0].UserHalf0) - AsioShared::BlockHeaderBytes);
    return STATUS_SUCCESS;
}

// Needs a client that is not already open. Arguments are checked before the filter is opened; from
// then on every failure goes through Fail, where Close undoes whatever exists so far.
NTSTATUS AsioPinClient::Open(const AsioPinClientOptions& options)
{
    if (m_filter != nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    m_options = options;
    m_sampleBytes = SampleBytesOf(options.sampleType);
    const bool inputs = options.capture && !options.capture->channels.empty();
    const bool outputs = options.render && !options.render->channels.empty();
    if (m_sampleBytes == 0 || options.halfFrames == 0 || (!inputs && !outputs))
        return STATUS_INVALID_PARAMETER;
    // 256 frames of a 3-byte type make 768 bytes per channel and half.
    m_halfBytes = options.halfFrames * m_sampleBytes;

    ProcessScope scope(m_process);
    NTSTATUS status = platform::portcls::OpenFilter(options.symbolicLink, GENERIC_READ | GENERIC_WRITE, &m_filter);
    if (!NT_SUCCESS(status))
    {
        m_filter = nullptr;
        return status;
    }
    // Declared ahead of the first goto, because a jump to Fail may not cross an initialization.
    AsioBufferEvent event = 0;
    if (inputs)
    {
        status = OpenPin(*options.capture, &m_capturePin, &m_inputs, &m_captureHeader);
        if (!NT_SUCCESS(status))
            goto Fail;
    }
    if (outputs)
    {
        status = OpenPin(*options.render, &m_renderPin, &m_outputs, &m_renderHeader);
        if (!NT_SUCCESS(status))
            goto Fail;
    }
    // A synchronization event resets itself when a wait takes it, so one signal gives one wake.
    // The stop event below is a notification event and stays set until Start resets it.
    status = platform::km::CreateEventObject(m_process, SynchronizationEvent, FALSE, EVENT_ALL_ACCESS, &m_bufferEvent);
    if (!NT_SUCCESS(status))
        goto Fail;
    // With inputs active the capture pin switches the halves of both blocks.
    m_eventPin = inputs ? m_capturePin : m_renderPin;
    event = AsioBufferEvent(reinterpret_cast<ULONG_PTR>(m_bufferEvent));
    status = SendPrivate(m_eventPin, KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT, KSPROPERTY_TYPE_SET, &event, sizeof(event),
                         nullptr, 0);
    if (!NT_SUCCESS(status))
    {
        // Close releases the event only if m_eventPin is set, and this registration did not
        // succeed.
        m_eventPin = nullptr;
        goto Fail;
    }
    if (outputs)
    {
        const AsioOutputDelay delay = options.outputDelay.value_or(OutputDelayFor(options.halfFrames));
        status = SendPrivate(m_renderPin, KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_DELAY, KSPROPERTY_TYPE_SET, &delay,
                             sizeof(delay), nullptr, 0);
        if (!NT_SUCCESS(status))
            goto Fail;
    }
    status = platform::km::CreateEventObject(m_process, NotificationEvent, FALSE, EVENT_ALL_ACCESS, &m_stopEvent);
    if (!NT_SUCCESS(status))
        goto Fail;
    return STATUS_SUCCESS;

Fail:
    // The status of the failed step is returned; the result of Close is dropped.
    Close();
    return status;
}

// Needs an open client without a thread. Both pins are brought to PAUSE, then the thread is
// created, and only then do the pins run, render first, so the thread exists before the first of
// them runs.
NTSTATUS AsioPinClient::Start()
{
    if (m_filter == nullptr || m_thread != nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    ProcessScope scope(m_process);
    // The last Stop left this event set; without the reset the new thread would leave at its first
    // wait.
    platform::km::ResetEventObject(m_stopEvent);
    platform::km::ResetEventObject(m_bufferEvent);
    m_sequenceFrame = 0;
    // No half has this index, so the first switch is not counted as repeated.
    m_lastIndex = UINT32_MAX;
    m_wakes = 0;
    m_threadEnded = false;

    NTSTATUS status = StepTo(m_renderPin, &m_renderState, KSSTATE_PAUSE);
    if (NT_SUCCESS(status))
        status = StepTo(m_capturePin, &m_captureState, KSSTATE_PAUSE);
    if (NT_SUCCESS(status))
    {
        // Set before the thread exists, because its loop tests the flag first.
        m_run = true;
        m_thread = StartSystemThread([this] {
            // The thread outlives the scope held by Start, so it enters the client process itself.
            ProcessScope inClient(m_process);
            ThreadLoop();
            m_threadEnded = true;
        });
        if (m_thread == nullptr)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status))
        status = StepTo(m_renderPin, &m_renderState, KSSTATE_RUN);
    if (NT_SUCCESS(status))
        status = StepTo(m_capturePin, &m_captureState, KSSTATE_RUN);
    if (!NT_SUCCESS(status))
        Stop();
    return status;
}

// May be called without a running thread or twice: the join and the steps then find nothing to do.
// It must not be called from the process or onSwitch callback, where the thread would wait for its
// own end.
NTSTATUS AsioPinClient::Stop()
{
    if (m_filter == nullptr)
        return STATUS_SUCCESS;
    ProcessScope scope(m_process);
    m_run = false;
    // The event is still null when Open failed before creating it and came here through Close.
    if (m_stopEvent != nullptr)
        platform::km::SetEventObject(m_stopEvent);
    JoinThread();
    // Render before capture, as the ASIO driver stops them; a pin that refuses a step stays
    // where it is (its close steps the stream down).
    const NTSTATUS render = StepTo(m_renderPin, &m_renderState, KSSTATE_STOP);
    const NTSTATUS capture = StepTo(m_capturePin, &m_captureState, KSSTATE_STOP);
    // Both pins are stepped down in any case; a render failure takes precedence in the result.
    return !NT_SUCCESS(render) ? render : capture;
}

// Also cleans up after a partial Open, so every handle is tested before use. The result is that of
// the event release alone.
NTSTATUS AsioPinClient::Close()
{
    if (m_filter == nullptr)
        return STATUS_SUCCESS;
    Stop();
    ProcessScope scope(m_process);
    NTSTATUS status = STATUS_SUCCESS;
    if (m_eventPin != nullptr && m_bufferEvent != nullptr)
    {
        const AsioBufferEvent event = AsioBufferEvent(reinterpret_cast<ULONG_PTR>(m_bufferEvent));
        status = SendPrivate(m_eventPin, KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT_RELEASE, KSPROPERTY_TYPE_SET, &event,
                             sizeof(event), nullptr, 0);
    }
    m_eventPin = nullptr;
    // Closing a pin frees its block and drops an event it still holds.
    for (HANDLE* handle : {&m_capturePin, &m_renderPin, &m_filter})
    {
        if (*handle != nullptr)
            platform::portcls::CloseFilter(*handle);
        *handle = nullptr;
    }
    // The event handles go after the pins, since a pin may hold the buffer event until it closes.
    for (HANDLE* handle : {&m_bufferEvent, &m_stopEvent})
    {
        if (*handle != nullptr)
            m_process.CloseHandle(*handle);
        *handle = nullptr;
    }
    // These addresses point into the pins' blocks; once they are cleared, InputHalf and OutputHalf
    // return null.
    m_inputs.clear();
    m_outputs.clear();
    m_captureHeader = nullptr;
    m_renderHeader = nullptr;
    m_captureState = KSSTATE_STOP;
    m_renderState = KSSTATE_STOP;
    return status;
}

void AsioPinClient::JoinThread()
{
    if (m_thread == nullptr)
        return;
    Join(m_thread);
    m_thread = nullptr;
}

// Each counter is loaded separately, so a snapshot taken while the thread runs can mix values from
// before and after a switch.
AsioPinClientStats AsioPinClient::Stats() const
{
    AsioPinClientStats stats;
    stats.wakes = m_wakes.load();
    stats.missedSwitches = m_missed.load();
    stats.emptyWakes = m_empty.load();
    stats.repeatedIndexes = m_repeated.load();
    stats.timeouts = m_timeouts.load();
    stats.outputReadyFailures = m_outputReadyFailures.load();
    stats.errorStatus = m_errorStatus.load();
    stats.threadEnded = m_threadEnded.load();
    return stats;
}

// Returns null for an unknown channel or half; a pointer obtained here must not be used after
// Close.
void* AsioPinClient::InputHalf(unsigned index, unsigned half) const
{
    return index < m_inputs.size() && half < 2 ? m_inputs[index].half[half] : nullptr;
}

void* AsioPinClient::OutputHalf(unsigned index, unsigned half) const
{
    return index < m_outputs.size() && half < 2 ? m_outputs[index].half[half] : nullptr;
}

void AsioPinClient::ThreadLoop()
{
    // The order fixes the wait results: STATUS_WAIT_0 is the stop event, STATUS_WAIT_0 + 1 a
    // buffer switch.
    const HANDLE handles[2] = {m_stopEvent, m_bufferEvent};
    // A negative time-out is relative in the NT convention, so each wait gets the full span.
    const LONGLONG timeout = -LONGLONG(m_options.waitTimeout);
    while (m_run.load())
    {
        const NTSTATUS waited = platform::km::WaitForObjects(2, handles, FALSE, &timeout);
        if (waited == STATUS_WAIT_0 + 1)
            OneSwitch(Now());
        else if (waited == STATUS_TIMEOUT)
            ++m_timeouts;
        // The device is gone: the render header says so (and the capture header, when inputs
        // are active); a host asked to reset stops streaming.
        uint32_t error = m_renderHeader != nullptr ? m_renderHeader->ErrorStatus : 0;
        if (error == 0 && m_captureHeader != nullptr)
            error = m_captureHeader->ErrorStatus;
        if (error != 0)
        {
            // Only the first error is kept: the exchange succeeds only while m_errorStatus is 0.
            uint32_t none = 0;
            m_errorStatus.compare_exchange_strong(none, error);
            break;
        }
        if (waited != STATUS_WAIT_0 + 1)
            break; // the stop event, a time-out (a reset request) or a failed wait
    }
}

void AsioPinClient::OneSwitch(platform::Ticks woke)
{
    volatile AsioBufferHeader* header = m_captureHeader != nullptr ? m_captureHeader : m_renderHeader;
    AsioSwitchInfo info;
    info.wake = m_wakes.load(std::memory_order_relaxed);
    info.woke = woke;
    // The client works on the half that is not current: 0 gives 1, any other value gives 0.
    info.bufferIndex = header->CurrentHalf == 0 ? 1 : 0;
    info.switchCount = header->SwitchCount;
    // Zeroed so that the next wake counts anew. A count of 1 is the regular case, 3 adds two to
    // m_missed, and 0 is an empty wake.
    header->SwitchCount = 0;
    info.errorStatus = header->ErrorStatus;
    if (info.errorStatus == 0 && m_renderHeader != nullptr)
        info.errorStatus = m_renderHeader->ErrorStatus;
    if (info.switchCount > 1)
        m_missed += info.switchCount - 1;
    if (info.switchCount == 0)
        ++m_empty;
    if (info.bufferIndex == m_lastIndex)
        ++m_repeated;
    m_lastIndex = info.bufferIndex;

    // A process callback replaces the built-in fill entirely. The outputReady and answered fields
    // are not set yet; onSwitch sees them.
    if (m_options.process)
        m_options.process(info);
    else
        FillOutputs(info);
    if (m_renderPin != nullptr)
    {
        info.outputReady = SendPrivate(m_renderPin, KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_READY, KSPROPERTY_TYPE_SET,
                                       nullptr, 0, nullptr, 0);
        if (!NT_SUCCESS(info.outputReady))
            ++m_outputReadyFailures;
    }
    info.answered = Now();
    // Counted before onSwitch, so a callback that reads the wake count finds this switch included,
    // while info.wake is its zero-based number.
    ++m_wakes;
    if (m_options.onSwitch)
        m_options.onSwitch(info);
}

void AsioPinClient::FillOutputs(const AsioSwitchInfo& info)
{
    const unsigned half = info.bufferIndex;
    switch (m_options.mode)
    {
    case AsioOutputMode::Silence:
        for (Buffers& out : m_outputs)
            std::memset(out.half[half], 0, m_halfBytes);
        break;
    case AsioOutputMode::Loopback:
        for (size_t i = 0; i < m_outputs.size(); ++i)
        {
            // Outputs beyond the number of inputs start over: with 2 inputs, outputs 0 to 3 copy
            // inputs 0, 1, 0, 1.
            if (m_inputs.empty())
                std::memset(m_outputs[i].half[half], 0, m_halfBytes);
            else
                std::memcpy(m_outputs[i].half[half], m_inputs[i % m_inputs.size()].half[half], m_halfBytes);
        }
        break;
    case AsioOutputMode::Sequence: {
        const unsigned slotBits = 8 * m_sampleBytes;
        // Keeps the valid bits within the slot: 24 asked of a 2-byte type becomes 16, and 0
        // becomes 1.
        const unsigned validBits = std::clamp(m_options.sequenceValidBits, 1u, slotBits);
        for (size_t i = 0; i < m_outputs.size(); ++i)
        {
            // The pattern uses the channel number from the setup, not the position in m_outputs.
            const unsigned channel = unsigned(m_options.render->channels[i]);
            uint8_t* out = m_outputs[i].half[half];
            for (ULONG f = 0; f < m_options.halfFrames; ++f)
            {
                const uint32_t sample = sim::devices::SequenceSample(m_sequenceFrame + f, channel, slotBits, validBits);
                std::memcpy(out + size_t(f) * m_sampleBytes, &sample, m_sampleBytes); // little-endian
            }
        }
        // Advanced once, after all channels, so they share the same frame numbers. With 256 frames
        // the next fill starts at 256, even if switches were missed in between.
        m_sequenceFrame += m_options.halfFrames;
        break;
    }
    }
}

} // namespace test
