// The simulated audio engine: it opens wave-cyclic pins through the port-class driver as the
// Windows audio engine does and services their streams on every IPortWaveCyclic::Notify.
//
// A stream (OpenStream): the filter is opened by its symbolic link, a pin is created with a
// KSPIN_CONNECT (standard streaming interface, any-instance medium, normal priority) and a
// KSDATAFORMAT_WAVEFORMATEXTENSIBLE, the filter handle is closed (the pin holds the filter),
// the notification interval is set (10 ms) and the state moves one step at a time through
// KSPROPSETID_Connection STATE on the pin handle: STOP, ACQUIRE, PAUSE, RUN and back. Render
// writes its first fill in PAUSE, before RUN. The stream is serviced in PAUSE and RUN
// (stream_servicer.h has what a service does and what it counts).
//
// Notify: the port's hook only appends (port, group) to the engine's queue, under a spin lock
// of its own that nothing else is taken under, and queues the engine's DPC; it never calls
// into a stream, so it is safe under any lock the notifier holds. The DPC (DISPATCH_LEVEL)
// services, once per batch, each queued group that belongs to a stream the engine opened,
// under the streams lock; a group the engine did not open is only counted. The references the
// hook was given are released afterwards by a work item at PASSIVE_LEVEL (a release may be
// the last one, and a group's or port's destruction may not run at DISPATCH_LEVEL).
//
// Which streams it copies for: only those it opened or was handed (OpenStream, Attach),
// found by the service group their pin's stream gave, and only through those streams' own
// buffers; a Notify for any other group, or a NULL one, is only counted. That a stream in
// ASIO mode is never copied for rests on the ASIO host opening its pins itself, never
// through this engine; the engine does not tell such a stream apart.
//
// Threads: Start, Stop, OpenStream, Drain and every Stream method run at PASSIVE_LEVEL on a
// thread the platform knows (the test's or zolva-sim's). A pin handle lives in the process of
// the thread that opened the stream; the stream keeps that process and steps and closes its
// pin inside it, whichever thread calls (Stop at the machine's teardown runs in System), so
// the process must not be ended while a stream it opened is open. Stats and Violations may
// be read from any such thread at any time. Lock order: streams lock -> the driver's own locks
// (through the stream's routines); the queue lock is a leaf.
#pragma once

#include "sim/audio/stream_servicer.h"

#include "platform/km/object_manager.h"
#include "platform/km/work_queue.h"
#include "platform/portcls/port_class.h"

#include <ks.h>
#include <wdm.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim::audio
{

class AudioEngine;

struct EngineStats
{
    uint64_t notifications = 0;        // Notify calls the hook received
    uint64_t foreignNotifications = 0; // for a group of no stream the engine opened
    uint64_t dpcRuns = 0;
};

// One stream the engine opened. Owned by the caller; must not outlive the engine (the
// engine's Stop closes every stream still open, after which the object only answers its
// statistics).
class Stream
{
public:
    ~Stream(); // closes the stream
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Steps up to RUN (render: the first fill in PAUSE). The first refused step's status;
    // the state is the last step that succeeded.
    NTSTATUS Run();
    // Steps to PAUSE (up from STOP or down from RUN).
    NTSTATUS Pause();
    // Steps down to STOP.
    NTSTATUS Stop();
    // Stops, then closes the pin; the driver's stream goes when the port lets go of it.
    void Close();

    KSSTATE State() const { return m_state; }
    bool Closed() const { return m_closed.load(std::memory_order_acquire); }
    Direction GetDirection() const { return m_direction; }
    ULONG PinId() const { return m_view.pinId; }
    StreamStats Stats() const;
    std::vector<std::string> Violations() const;

private:
    friend class AudioEngine;
    Stream(AudioEngine& engine, HANDLE pin, const platform::portcls::PinStream& view, Direction direction,
           const StreamFormat& format, const ServicerOptions& options);

    // One state step; on success the state is `to`.
    NTSTATUS Step(KSSTATE to);
    NTSTATUS StepTo(KSSTATE target);

    AudioEngine* m_engine;
    HANDLE m_pin;                     // NULL for a stream the engine was handed (Attach)
    platform::km::Process* m_process; // where m_pin lives: the opener's process
    platform::portcls::PinStream m_view;
    const Direction m_direction;
    KSSTATE m_state = KSSTATE_STOP;
    // Written by Close (after the stream left the engine's list), read by Stats and
    // Violations from other threads.
    std::atomic<bool> m_closed = false;
    StreamServicer m_servicer; // guarded by the engine's streams lock
};

class AudioEngine
{
public:
    AudioEngine();
    ~AudioEngine(); // stops when running
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Installs the Notify hook. STATUS_INVALID_DEVICE_STATE when running already.
    NTSTATUS Start();
    // Removes the hook, closes every stream still open, then waits until every queued
    // notification is serviced and its references released. Nothing when not running.
    void Stop();
    bool Running() const { return m_running; }

    // Opens a pin of the filter at `symbolicLink` (kernel or user form) for `format` and
    // makes it a stream in STOP with its notification interval set. STATUS_INVALID_DEVICE_STATE
    // when the engine is not running, STATUS_INVALID_PARAMETER for a format that is not
    // whole-byte PCM of 1 to 4 bytes per sample, or a pin whose data flow is not `direction`
    // (the pin is closed again); else the first failure of OpenFilter, CreatePin and
    // GetPinStream, with nothing left open.
    NTSTATUS OpenStream(std::u16string_view symbolicLink, ULONG pinId, const StreamFormat& format, Direction direction,
                        std::unique_ptr<Stream>* stream, const ServicerOptions& options = {});
    // Services a stream whose pin was created elsewhere: the view's stream and DMA channel,
    // keyed by its service group; the states are stepped on the stream itself. The engine
    // holds the view (and its `hold`) until the stream is closed. Nothing when not running.
    std::unique_ptr<Stream> Attach(const platform::portcls::PinStream& view, const StreamFormat& format,
                                   const ServicerOptions& options = {});

    // Waits until every notification queued before the call is serviced and its references released.
    void Drain();

    EngineStats Stats();

    // The connect block CreatePin takes for `format`: a KSPIN_CONNECT followed by a
    // KSDATAFORMAT_WAVEFORMATEXTENSIBLE.
    static std::vector<uint8_t> PinConnect(ULONG pinId, const StreamFormat& format);

private:
    friend class Stream;
    struct Queued
    {
        PPORTWAVECYCLIC port;
        PSERVICEGROUP group;
    };

    static void NotifyHook(void* context, PPORTWAVECYCLIC port, PSERVICEGROUP group);
    static KDEFERRED_ROUTINE ServiceDpc;
    static void ReleaseWork(PDEVICE_OBJECT device, PVOID context);

    void Queue(PPORTWAVECYCLIC port, PSERVICEGROUP group);
    void ServiceQueued();
    void ReleaseQueued();
    void Register(Stream* stream);
    void Unregister(Stream* stream);

    KSPIN_LOCK m_queueLock;         // guards m_queued, m_releases, m_releaseQueued, m_outstanding
    std::vector<Queued> m_queued;   // waiting for the DPC
    std::vector<Queued> m_releases; // serviced, waiting for the work item
    bool m_releaseQueued = false;
    uint64_t m_outstanding = 0; // queued and not yet released
    KEVENT m_idle;              // notification: signalled while m_outstanding is 0
    KDPC m_dpc;
    _IO_WORKITEM m_releaseItem{};

    mutable KSPIN_LOCK m_streamsLock; // guards m_streams, every stream's servicer, m_stats
    std::vector<Stream*> m_streams;
    EngineStats m_stats;

    bool m_running = false; // changed by Start and Stop only
};

} // namespace sim::audio
