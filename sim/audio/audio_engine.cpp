/*
 * Drives audio streams as a client of the port driver: it opens a pin or attaches to an existing
 * stream, steps it through the KS states and services its DMA buffer on each notification.
 * Notifications travel from the port's hook into a queue, from there to a DPC that services the
 * matching streams, and on to a work item that releases the port and service group. m_queueLock
 * guards the queues and the outstanding count; m_streamsLock guards the stream list, the
 * statistics and the servicers of registered streams. Streams can be made only between Start and
 * Stop, and Stop closes those still registered.
 */
#include "sim/audio/audio_engine.h"

#include "platform/km/cpu_accounting.h"
#include "platform/km/kernel.h"

#include <ksmedia.h>

#include <algorithm>
#include <cstring>

namespace sim::audio
{

namespace
{

// The performance counter in 100 ns units.
uint64_t Now()
{
    LARGE_INTEGER frequency{};
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    // Without a usable frequency the raw count is answered, which also avoids dividing by zero.
    if (frequency.QuadPart <= 0)
        return static_cast<uint64_t>(counter.QuadPart);
    // The product needs 128 bits: at 10 MHz a 64-bit one would overflow after about 51 hours of
    // counting.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(counter.QuadPart) * 10'000'000 /
                                 static_cast<uint64_t>(frequency.QuadPart));
}

// Holds a spin lock for a scope. The thread runs at DISPATCH_LEVEL meanwhile, so the scope must
// not block, and the lock must not be taken again inside it.
class SpinGuard
{
public:
    explicit SpinGuard(KSPIN_LOCK& lock) : m_lock(lock) { KeAcquireSpinLock(&m_lock, &m_irql); }
    ~SpinGuard() { KeReleaseSpinLock(&m_lock, m_irql); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    KSPIN_LOCK& m_lock;
    KIRQL m_irql = PASSIVE_LEVEL;
};

bool IsNullGuid(const GUID& guid)
{
    return guid == GUID{};
}

} // namespace

// ---------------------------------------------------------------------------------------
// Stream

Stream::Stream(AudioEngine& engine, HANDLE pin, const platform::portcls::PinStream& view, Direction direction,
               const StreamFormat& format, const ServicerOptions& options)
    : m_engine(&engine), m_pin(pin), m_process(&platform::km::CurrentProcess()), m_view(view), m_direction(direction),
      m_servicer(direction, format, view.stream, view.dmaChannel, options)
{
}

// Closing here also takes the stream off the engine's list, which holds bare pointers. If the
// engine's Stop closed it before, Close returns at once and the engine is not touched.
Stream::~Stream()
{
    Close();
}

// Makes one state change, through the pin's connection-state property or, for an attached stream
// without a pin, directly on the miniport stream. m_state moves only if the driver accepts.
NTSTATUS Stream::Step(KSSTATE to)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (m_pin != nullptr)
    {
        // The pin handle is the opening process's, whichever thread steps the stream.
        platform::km::ProcessScope scope(*m_process);
        KSPROPERTY property{};
        property.Set = KSPROPSETID_Connection;
        property.Id = KSPROPERTY_CONNECTION_STATE;
        property.Flags = KSPROPERTY_TYPE_SET;
        KSSTATE state = to;
        ULONG returned = 0;
        status = platform::portcls::SendProperty(m_pin, &property, sizeof(property), &state, sizeof(state), &returned);
    }
    else
    {
        status = m_view.stream->SetState(to);
    }
    if (NT_SUCCESS(status))
        m_state = to;
    return status;
}

// Walks one state at a time, since KS states are adjacent numbers: from STOP (0) to RUN (3) it
// passes ACQUIRE and PAUSE. A refused step ends the walk, and m_state keeps the last state
// reached.
NTSTATUS Stream::StepTo(KSSTATE target)
{
    if (m_closed.load(std::memory_order_acquire))
        return STATUS_INVALID_DEVICE_STATE;
    while (m_state != target)
    {
        const bool up = target > m_state;
        const KSSTATE next = static_cast<KSSTATE>(m_state + (up ? 1 : -1));
        // The servicer is made ready before the driver is told to run, because a notification can
        // arrive as soon as it does. The guard ends before Step, which must not be called with a
        // spin lock held.
        if (next == KSSTATE_RUN)
        {
            // The first fill goes in before the stream runs; after a pause the engine carries on
            // where it was.
            SpinGuard guard(m_engine->m_streamsLock);
            if (m_servicer.Active())
                m_servicer.Resume(Now());
            else
                m_servicer.Prime(Now());
        }
        // Done under the streams lock, so a DPC that is servicing this stream finishes first and
        // later ones find it inactive.
        if (m_state == KSSTATE_PAUSE && next == KSSTATE_ACQUIRE)
        {
            // Leaving PAUSE the driver may give up the buffer: no more service from here.
            SpinGuard guard(m_engine->m_streamsLock);
            m_servicer.Deactivate();
        }
        const NTSTATUS status = Step(next);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Stream::Run()
{
    return StepTo(KSSTATE_RUN);
}

NTSTATUS Stream::Pause()
{
    return StepTo(KSSTATE_PAUSE);
}

NTSTATUS Stream::Stop()
{
    return StepTo(KSSTATE_STOP);
}

// Ends the stream for good: state down to STOP, off the engine's list, pin closed, hold on the
// driver's stream dropped. A second call does nothing.
void Stream::Close()
{
    if (m_closed.load(std::memory_order_acquire))
        return;
    // Down to STOP whatever a step answers: a refused step counts as taken (the driver moves
    // down even when its adapter fails), so every step is tried once and the pin closes.
    while (m_state != KSSTATE_STOP)
    {
        const KSSTATE from = m_state;
        // Same rule as in StepTo: service ends before the step from PAUSE to ACQUIRE.
        if (from == KSSTATE_PAUSE)
        {
            SpinGuard guard(m_engine->m_streamsLock);
            m_servicer.Deactivate();
        }
        // Recording the refused step as taken also makes the loop end: from RUN it makes at most
        // three passes.
        if (!NT_SUCCESS(Step(static_cast<KSSTATE>(from - 1))))
            m_state = static_cast<KSSTATE>(from - 1);
    }
    // Comes before the pin closes and the hold goes, so no DPC can reach a stream whose driver
    // side is being torn down.
    m_engine->Unregister(this);
    if (m_pin != nullptr)
    {
        // The handle is valid only in the process that opened the pin, while Close may be called
        // from another one, through the engine's Stop for example.
        platform::km::ProcessScope scope(*m_process);
        ZwClose(m_pin);
    }
    m_pin = nullptr;
    m_view.hold.reset();
    // Stored last, with release order: a reader that sees true also sees the servicer's final
    // figures and may read them without the lock.
    m_closed.store(true, std::memory_order_release);
}

StreamStats Stream::Stats() const
{
    // Once closed (the store comes after Unregister) no DPC touches the servicer again.
    if (m_closed.load(std::memory_order_acquire))
        return m_servicer.Stats();
    // While the stream is open the DPC may be changing these figures, so they are copied under the
    // lock.
    SpinGuard guard(m_engine->m_streamsLock);
    return m_servicer.Stats();
}

std::vector<std::string> Stream::Violations() const
{
    if (m_closed.load(std::memory_order_acquire))
        return m_servicer.Violations();
    SpinGuard guard(m_engine->m_streamsLock);
    return m_servicer.Violations();
}

// ---------------------------------------------------------------------------------------
// AudioEngine

AudioEngine::AudioEngine()
{
    KeInitializeSpinLock(&m_queueLock);
    KeInitializeSpinLock(&m_streamsLock);
    // Starts signalled because nothing is outstanding yet; Drain on an unused engine returns at
    // once.
    KeInitializeEvent(&m_idle, NotificationEvent, TRUE);
    KeInitializeDpc(&m_dpc, ServiceDpc, this);
    m_releaseItem.Link.Flink = m_releaseItem.Link.Blink = &m_releaseItem.Link;
    // The engine's own routines are not the system's CPU time.
    platform::km::cpu::ExcludeRoutine(reinterpret_cast<const void*>(&ServiceDpc));
    platform::km::cpu::ExcludeRoutine(reinterpret_cast<const void*>(&ReleaseWork));
}

AudioEngine::~AudioEngine()
{
    Stop();
}

NTSTATUS AudioEngine::Start()
{
    if (m_running)
        return STATUS_INVALID_DEVICE_STATE;
    m_running = true;
    platform::portcls::SetNotifyHook(NotifyHook, this);
    return STATUS_SUCCESS;
}

// The order matters: first no new notifications, then the streams closed, then the queued entries
// released, and last the DPC and work item routines finished.
void AudioEngine::Stop()
{
    if (!m_running)
        return;
    // Once the hook is replaced no call of it is in flight, and none comes.
    platform::portcls::SetNotifyHook(nullptr, nullptr);
    std::vector<Stream*> open;
    {
        SpinGuard guard(m_streamsLock);
        // Close takes m_streamsLock itself and erases from m_streams, so the loop works on a copy
        // with the lock free.
        open = m_streams;
    }
    for (Stream* stream : open)
        stream->Close();
    Drain();
    // The DPC and the work item signal the engine's idle event as their last step; the
    // kernel's own drains wait until they have also returned, before the engine may go.
    platform::km::Kernel::Get().Dpcs().Drain();
    platform::km::Kernel::Get().Workers().Drain();
    m_running = false;
}

// Waits until every queued notification has been serviced and its references released. It blocks,
// so it must not be called from the DPC or with a spin lock held.
void AudioEngine::Drain()
{
    KeWaitForSingleObject(&m_idle, Executive, KernelMode, FALSE, nullptr);
}

EngineStats AudioEngine::Stats()
{
    SpinGuard guard(m_streamsLock);
    return m_stats;
}

// Builds the connect request as one block of bytes: a KSPIN_CONNECT with the data format directly
// behind it, the layout pin creation expects.
std::vector<uint8_t> AudioEngine::PinConnect(ULONG pinId, const StreamFormat& format)
{
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = pinId;
    connect.PinToHandle = nullptr;
    connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    connect.Priority.PrioritySubClass = 1;

    KSDATAFORMAT_WAVEFORMATEXTENSIBLE wave{};
    // A format without a subformat is taken as PCM. The same GUID goes into both the KS header and
    // the wave format, so the two cannot disagree.
    const GUID subFormat = IsNullGuid(format.subFormat) ? KSDATAFORMAT_SUBTYPE_PCM : format.subFormat;
    wave.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    wave.DataFormat.SampleSize = format.BlockAlign();
    wave.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    wave.DataFormat.SubFormat = subFormat;
    wave.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    wave.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.WaveFormatExt.Format.nChannels = format.channels;
    wave.WaveFormatExt.Format.nSamplesPerSec = format.sampleRate;
    wave.WaveFormatExt.Format.nAvgBytesPerSec = static_cast<ULONG>(format.BytesPerSecond());
    wave.WaveFormatExt.Format.nBlockAlign = static_cast<USHORT>(format.BlockAlign());
    wave.WaveFormatExt.Format.wBitsPerSample = format.bitsPerSample;
    // Counts only the bytes after the WAVEFORMATEX part: 40 - 18 = 22.
    wave.WaveFormatExt.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave.WaveFormatExt.Samples.wValidBitsPerSample = static_cast<USHORT>(format.ValidBits());
    // Only stereo gets speaker positions; for any other channel count, mono included, the mask is
    // 0 and assigns none.
    wave.WaveFormatExt.dwChannelMask = format.channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT) : 0;
    wave.WaveFormatExt.SubFormat = subFormat;

    std::vector<uint8_t> bytes(sizeof(connect) + sizeof(wave));
    std::memcpy(bytes.data(), &connect, sizeof(connect));
    std::memcpy(bytes.data() + sizeof(connect), &wave, sizeof(wave));
    return bytes;
}

NTSTATUS AudioEngine::OpenStream(std::u16string_view symbolicLink, ULONG pinId, const StreamFormat& format,
                                 Direction direction, std::unique_ptr<Stream>* stream, const ServicerOptions& options)
{
    if (stream == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Destroys, and so closes, a stream the caller still held there, even if this call then fails.
    stream->reset();
    if (!m_running)
        return STATUS_INVALID_DEVICE_STATE;
    // The wave format stores the block size in 16 bits, so a larger one would be cut short in
    // PinConnect.
    if (!format.Valid() || format.BlockAlign() > 0xFFFF)
        return STATUS_INVALID_PARAMETER;

    HANDLE filter = nullptr;
    NTSTATUS status = platform::portcls::OpenFilter(symbolicLink, GENERIC_READ | GENERIC_WRITE, &filter);
    if (!NT_SUCCESS(status))
        return status;
    const std::vector<uint8_t> connect = PinConnect(pinId, format);
    HANDLE pin = nullptr;
    status = platform::portcls::CreatePin(filter, connect.data(), static_cast<ULONG>(connect.size()),
                                          GENERIC_READ | GENERIC_WRITE, &pin);
    // The pin holds its filter: the filter handle is not needed past the pin's creation.
    platform::portcls::CloseFilter(filter);
    if (!NT_SUCCESS(status))
        return status;
    platform::portcls::PinStream view;
    status = platform::portcls::GetPinStream(pin, &view);
    // The pin must lead to a stream with a DMA channel that runs in the requested direction;
    // otherwise it is closed again below.
    if (NT_SUCCESS(status) &&
        (view.stream == nullptr || view.dmaChannel == nullptr || view.capture != (direction == Direction::Capture)))
        status = STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status))
    {
        view.hold.reset();
        ZwClose(pin);
        return status;
    }
    std::unique_ptr<Stream> made(new Stream(*this, pin, view, direction, format, options));
    // Comes before Register: the DPC finds streams only through the list, so it cannot touch the
    // servicer yet.
    made->m_servicer.SetInterval();
    Register(made.get());
    *stream = std::move(made);
    return STATUS_SUCCESS;
}

// Wraps a stream that someone else opened: with no pin handle, Step talks to the miniport stream
// directly and Close has no pin to close. The direction comes from the view.
std::unique_ptr<Stream> AudioEngine::Attach(const platform::portcls::PinStream& view, const StreamFormat& format,
                                            const ServicerOptions& options)
{
    if (!m_running)
        return nullptr;
    const Direction direction = view.capture ? Direction::Capture : Direction::Render;
    std::unique_ptr<Stream> made(new Stream(*this, nullptr, view, direction, format, options));
    made->m_servicer.SetInterval();
    Register(made.get());
    return made;
}

void AudioEngine::Register(Stream* stream)
{
    SpinGuard guard(m_streamsLock);
    m_streams.push_back(stream);
}

void AudioEngine::Unregister(Stream* stream)
{
    // Once this returns no DPC is servicing the stream, and none will.
    SpinGuard guard(m_streamsLock);
    m_streams.erase(std::remove(m_streams.begin(), m_streams.end(), stream), m_streams.end());
}

// ---------------------------------------------------------------------------------------
// Notify: hook -> DPC -> work item

void AudioEngine::NotifyHook(void* context, PPORTWAVECYCLIC port, PSERVICEGROUP group)
{
    static_cast<AudioEngine*>(context)->Queue(port, group);
}

// Runs for each notification and only records it. The port and group must stay valid until
// ReleaseQueued calls Release on them.
void AudioEngine::Queue(PPORTWAVECYCLIC port, PSERVICEGROUP group)
{
    {
        SpinGuard guard(m_queueLock);
        m_queued.push_back({port, group});
        // The count and the event change under the same lock, so the event is clear exactly while
        // entries are outstanding.
        if (m_outstanding++ == 0)
            KeClearEvent(&m_idle);
    }
    // FALSE when it is queued already: that run takes this entry too.
    KeInsertQueueDpc(&m_dpc, nullptr, nullptr);
}

VOID AudioEngine::ServiceDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    (void)dpc;
    (void)argument1;
    (void)argument2;
    static_cast<AudioEngine*>(context)->ServiceQueued();
}

// Handles all entries queued so far in one run, then hands them on for release, including the
// foreign and repeated ones.
void AudioEngine::ServiceQueued()
{
    std::vector<Queued> batch;
    {
        SpinGuard guard(m_queueLock);
        batch.swap(m_queued);
    }
    // An earlier run may have taken the entry this run was queued for; such empty runs are not
    // counted in dpcRuns.
    if (batch.empty())
        return;
    // One time for the whole batch, so all streams serviced in this run share the same moment.
    const uint64_t now = Now();
    {
        SpinGuard guard(m_streamsLock);
        ++m_stats.dpcRuns;
        std::vector<Stream*> serviced;
        for (const Queued& entry : batch)
        {
            ++m_stats.notifications;
            // Streams are matched by service group. An entry without a group matches none and
            // counts as foreign.
            auto found = std::find_if(m_streams.begin(), m_streams.end(), [&](Stream* stream) {
                return entry.group != nullptr && stream->m_view.serviceGroup == entry.group;
            });
            if (found == m_streams.end())
            {
                ++m_stats.foreignNotifications;
                continue;
            }
            // Several entries for one stream need a single service: three from the same group add
            // 3 to notifications but call Service once.
            if (std::find(serviced.begin(), serviced.end(), *found) != serviced.end())
                continue;
            serviced.push_back(*found);
            (*found)->m_servicer.Service(now);
        }
    }
    bool queueItem = false;
    {
        SpinGuard guard(m_queueLock);
        m_releases.insert(m_releases.end(), batch.begin(), batch.end());
        // One work item serves all batches, so it is queued only when none is pending; a pending
        // one will pick up these entries as well.
        queueItem = !m_releaseQueued;
        m_releaseQueued = true;
        if (queueItem)
        {
            m_releaseItem.DeviceObject = nullptr;
            m_releaseItem.Routine = ReleaseWork;
            m_releaseItem.Context = this;
            m_releaseItem.Queued = 1;
        }
    }
    // The entries keep m_outstanding above 0 until the work item released them, so the
    // engine cannot go before the item ran.
    if (queueItem)
        platform::km::Kernel::Get().Workers().Queue(&m_releaseItem);
}

void AudioEngine::ReleaseWork(PDEVICE_OBJECT device, PVOID context)
{
    (void)device;
    static_cast<AudioEngine*>(context)->ReleaseQueued();
}

// Releases the references outside the DPC, in a worker thread, where the last Release of an object
// may run its cleanup at PASSIVE_LEVEL.
void AudioEngine::ReleaseQueued()
{
    std::vector<Queued> batch;
    {
        SpinGuard guard(m_queueLock);
        batch.swap(m_releases);
        // Cleared together with the swap: a batch added after this point queues the item again
        // instead of being left behind.
        m_releaseQueued = false;
    }
    for (const Queued& entry : batch)
    {
        if (entry.group != nullptr)
            entry.group->Release();
        entry.port->Release();
    }
    SpinGuard guard(m_queueLock);
    // Subtracted only after the releases are done. If 3 were outstanding and this batch held 2, 1
    // remains and Drain keeps waiting for the next run.
    m_outstanding -= batch.size();
    if (m_outstanding == 0)
        KeSetEvent(&m_idle, IO_NO_INCREMENT, FALSE);
}

} // namespace sim::audio
