// The wave-cyclic miniport of the one subdevice "Wave". The port asks it for the filter
// description, for data-range intersections and for streams; it answers the filter's own
// properties (sample rate, DSD mode, component identifier, proposed data format) and hands the
// node properties to the adapter. Towards the adapter it is the relay to the render and the
// capture stream (IMiniportWaveCyclicUsbAudio).
//
// NewStream offers no stream, so every relay answers as for a direction without a stream.
//
// Life: made by CreateMiniportWaveCyclicUsbAudio, initialised by the port's Init, alive while
// the port holds it. It holds one reference to the adapter and one to the port (from Init
// until UnregisterSubdevice succeeds or the miniport goes).
#pragma once

#include <portcls.h>

#include "../adapter/adapter_interfaces.h"
#include "miniport_interfaces.h"
#include "../pool_object.h"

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
    // A private property of a pin instance: served by the request's stream.
    NTSTATUS PropertyHandler_DevicePrivatePin(PPCPROPERTY_REQUEST PropertyRequest);
    // A node property: the adapter's node handler.
    NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST PropertyRequest);

private:
    PADAPTERUSBAUDIO m_adapter = NULL;              // one reference, from Init
    PPCFILTER_DESCRIPTOR m_filterDescriptor = NULL; // owned by the adapter
    PPORTWAVECYCLIC m_port = NULL;                  // one reference, from Init to UnregisterSubdevice
    ULONG m_devicePowerState = PowerDeviceD0;       // 1 = D0 ... 4 = D3
};
