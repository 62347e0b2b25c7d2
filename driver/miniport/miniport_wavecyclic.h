// The wave-cyclic miniport of the one subdevice "Wave". The port asks it for the filter
// description, for data-range intersections and for streams; it answers the filter's own
// properties (sample rate, DSD mode, component identifier, proposed data format) and hands the
// node properties to the adapter. Towards the adapter it is the relay to the render and the
// capture stream (IMiniportWaveCyclicUsbAudio).
//
// The stream slots hold no reference. A relay takes a use of each slot it reads under the slot
// lock and gives it back after its call; a stream's destructor empties its slot and waits at
// PASSIVE_LEVEL until the uses taken before have been given back, so no relay reaches a stream
// whose memory is gone, while the other direction keeps streaming.
//
// Life: made by CreateMiniportWaveCyclicUsbAudio, initialised by the port's Init, alive while
// the port holds it. It holds one reference to the adapter and one to the port (from Init
// until UnregisterSubdevice succeeds or the miniport goes).
#pragma once

#include <portcls.h>

#include "../adapter/adapter_interfaces.h"
#include "miniport_interfaces.h"
#include "../pool_object.h"

class CMiniportWaveCyclicStreamUsbAudio;

class CMiniportWaveCyclicUsbAudio : public IMiniportWaveCyclicUsbAudio,
                                    public IMiniportWaveCyclic,
                                    public IPowerNotify,
                                    public IMiniportAudioSignalProcessing,
                                    public CUnknown,
                                    public CPoolObject
{
public:
    DECLARE_STD_UNKNOWN();

    explicit CMiniportWaveCyclicUsbAudio(PUNKNOWN OuterUnknown);
    ~CMiniportWaveCyclicUsbAudio() override;

    // The miniport behind the MajorTarget of a property request (the port passes the
    // IMiniportWaveCyclic view).
    static CMiniportWaveCyclicUsbAudio* FromPropertyRequest(PPCPROPERTY_REQUEST PropertyRequest);

    // ---- IMiniport / IMiniportWaveCyclic (PASSIVE_LEVEL) ----
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    // ResultantFormat receives a KSDATAFORMAT_WAVEFORMATEXTENSIBLE (104 bytes).
    NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                   ULONG OutputBufferLength, PVOID ResultantFormat,
                                   PULONG ResultantFormatLength) override;
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) override;
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                       BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                       PSERVICEGROUP* ServiceGroup) override;

    // ---- IPowerNotify ----
    void PowerChangeNotify(POWER_STATE PowerState) override;

    // ---- IMiniportAudioSignalProcessing ----
    NTSTATUS GetModes(ULONG Pin, GUID* SignalProcessingModes, ULONG* NumSignalProcessingModes) override;

    // ---- IMiniportWaveCyclicUsbAudio ----
    void NotifyStream(BOOLEAN Capture) override;
    void ClearBuffer(BOOLEAN Capture) override;
    BOOLEAN IsAsioActive(BOOLEAN Capture) override;
    void SignalRenderStart() override;
    void OutputReady() override;
    void Silence(BOOLEAN Capture, PVOID Buffer, ULONG Bytes) override;
    VOID OutputDelay(ULONG Delay) override;
    void UpdatePosition(BOOLEAN Capture, ULONG Bytes, ULONG Milliseconds) override;
    void ResetRenderClock(BOOLEAN Capture) override;
    void DeviceError(BOOLEAN Capture, NTSTATUS Status) override;
    void ConsumedBytes(BOOLEAN Capture, ULONG Bytes) override;
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject) override;
    void SetRenderFrameBounds(BOOLEAN Capture, ULONG MostFrames, ULONG LeastFrames, ULONG DelayFrames) override;

    // ---- Filter properties (PASSIVE_LEVEL, in the requester's thread) ----

    // KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE: GET a DeviceSampleRateInfo, SET the default rate
    // from the instance's first ULONG.
    NTSTATUS PropertyHandler_SampleRate(PPCPROPERTY_REQUEST PropertyRequest);
    // KSPROPERTY_DEVICEPRIVATE_DSD_MODE: SET a 2-byte DSD_MODE; basic support only on a device
    // that streams native DSD.
    NTSTATUS PropertyHandler_DsdMode(PPCPROPERTY_REQUEST PropertyRequest);
    // KSPROPERTY_GENERAL_COMPONENTID: GET the 72-byte KSCOMPONENTID.
    NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST PropertyRequest);
    // KSPROPERTY_PIN_PROPOSEDATAFORMAT: SET checks a PCM format against the pin, GET gives the
    // pin's preferred format (82-byte or 104-byte form).
    NTSTATUS PropertyHandler_ProposeDataFormat(PPCPROPERTY_REQUEST PropertyRequest);
    // A private property of a pin instance: served by the request's stream (the minor target);
    // without one STATUS_INVALID_DEVICE_REQUEST.
    NTSTATUS PropertyHandler_DevicePrivatePin(PPCPROPERTY_REQUEST PropertyRequest);
    // A node property: the adapter's node handler.
    NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST PropertyRequest);

    // ---- For the streams ----

    // The adapter and the port (NULL once the subdevice is withdrawn); no reference is added.
    PADAPTERUSBAUDIO GetAdapter() const { return m_adapter; }
    // The filter description the adapter gave at Init (NULL before); the adapter owns it.
    const PCFILTER_DESCRIPTOR* GetFilterDescriptor() const { return m_filterDescriptor; }
    PPORTWAVECYCLIC GetPort() const { return m_port; }
    // Empties the slot of Capture when it holds Stream, then waits until every relay that took
    // a use of it has given it back. PASSIVE_LEVEL; the caller holds no use.
    VOID DetachStream(CMiniportWaveCyclicStreamUsbAudio* Stream, BOOLEAN Capture);
    // A render stream enters PAUSE: the gate opens and the next notification is a first one.
    VOID PrepareRenderSignals();
    // A stream holding an ASIO event enters PAUSE: no signal is pending.
    VOID ResetPendingSignals() { InterlockedExchange(&m_pendingSignals, 0); }
    // An ASIO event was signalled.
    VOID AddPendingSignal() { InterlockedIncrement(&m_pendingSignals); }
    LONG GetPendingSignals() const { return m_pendingSignals; }
    // Answers one pending signal: the count drops by 1 when it is above 0 and the new count is
    // returned; -1 (nothing taken) when none is pending. Any IRQL up to DISPATCH_LEVEL.
    LONG TakePendingSignal();
    // With a capture stream in ASIO mode, Render's half := the capture's other half (the half
    // its converters read is the capture's current one) and TRUE; else FALSE, nothing changed.
    // The caller holds a use of Render's slot. Any IRQL up to DISPATCH_LEVEL.
    BOOLEAN AlignRenderHalf(CMiniportWaveCyclicStreamUsbAudio* Render);
    // 0 open, 1 closed.
    LONG GetRenderSignalGate() const { return m_renderSignalGate; }
    // TRUE while the render stream's next notification is its first.
    BOOLEAN IsFirstNotificationPending() const { return m_firstNotification != 0 ? TRUE : FALSE; }

private:
    enum
    {
        RenderSlot = 0,
        CaptureSlot = 1
    };
    static ULONG SlotOf(BOOLEAN Capture) { return Capture ? CaptureSlot : RenderSlot; }
    // The stream of the slot with one use taken, or NULL (no use taken). Any IRQL up to
    // DISPATCH_LEVEL.
    CMiniportWaveCyclicStreamUsbAudio* AcquireStream(BOOLEAN Capture);
    // Gives back a use AcquireStream took; a NULL stream gives back nothing.
    VOID ReleaseStream(CMiniportWaveCyclicStreamUsbAudio* Stream, BOOLEAN Capture);

    PADAPTERUSBAUDIO m_adapter = NULL;              // one reference, from Init
    PPCFILTER_DESCRIPTOR m_filterDescriptor = NULL; // owned by the adapter
    PPORTWAVECYCLIC m_port = NULL;                  // one reference, from Init to UnregisterSubdevice
    ULONG m_devicePowerState = PowerDeviceD0;       // 1 = D0 ... 4 = D3

    // Guards the slots, their use counts, the creating and draining flags.
    KSPIN_LOCK m_streamLock = 0;
    CMiniportWaveCyclicStreamUsbAudio* m_streams[2] = {}; // by slot; no reference
    LONG m_streamUses[2] = {};                            // relays inside a call on the slot's stream
    BOOLEAN m_creating[2] = {};                           // NewStream runs for the slot
    BOOLEAN m_draining[2] = {};                           // a destructor waits for m_drained
    KEVENT m_drained[2];                                  // set by the last use given back while draining

    volatile LONG m_firstNotification = 0; // 1: the render stream's next notification is its first; interlocked
    volatile LONG m_renderSignalGate = 0;  // 0 open, 1 closed; interlocked
    volatile LONG m_pendingSignals = 0;    // ASIO events signalled and not yet answered; interlocked
};
