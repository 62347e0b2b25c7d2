/*
 * Sits between the port, the adapter and at most one published stream per direction. Init takes
 * the port and adapter references; NewStream publishes a stream in its slot, and the relays called
 * by the USB engines reach it through AcquireStream and ReleaseStream, whose use counts let
 * DetachStream wait until the relays have left. One spin lock guards slots, counts and creation
 * claims, while interlocked flags decide when the ASIO event and the first timing notification go
 * out. Property requests are answered here or passed on to the adapter or the stream.
 */
#include "miniport_wavecyclic.h"

#include <device_private.h>

#include "../adapter/property_helpers.h"
#include "../create_unknown.h"
#include "../driver_trace.h"
#include "miniport_wavecyclic_stream.h"

namespace
{

// KSPROPERTY_DESCRIPTION's "no value type".
constexpr ULONG kNoValueType = 0xFFFF;
constexpr ULONG kAccessGetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
// The DSD mode is announced as set-only, which matches its handler: a GET there returns no mode.
constexpr ULONG kAccessSetBasic = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

constexpr ULONG kFormatBytes = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE); // 104
// The least a proposed format must measure before its WAVEFORMATEX is read. When a format is
// returned, a buffer from this size up to 103 bytes gets the short form and one of 104 or more the
// extensible form.
constexpr ULONG kShortFormatBytes = sizeof(KSDATAFORMAT_WAVEFORMATEX);    // 82
// WAVEFORMATEXTENSIBLE's bytes after the WAVEFORMATEX.
constexpr USHORT kExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX); // 22

// The component identifier of the "Wave" filter.
constexpr GUID kComponentManufacturer =
    DEFINE_GUID_VALUE(0xD5A47FA8, 0x6D98, 0x11D1, 0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
constexpr GUID kComponentProduct =
    DEFINE_GUID_VALUE(0x6722246C, 0x4B1F, 0x417E, 0x9C, 0xAA, 0x59, 0xF6, 0x42, 0x6E, 0x9A, 0xAA);
constexpr GUID kComponentName =
    DEFINE_GUID_VALUE(0x7DD8A87A, 0x8D52, 0x481E, 0x8E, 0x3F, 0xE4, 0xC5, 0x78, 0x0D, 0x8C, 0x5D);

ULONG Smaller(ULONG a, ULONG b)
{
    return a < b ? a : b;
}

ULONG Larger(ULONG a, ULONG b)
{
    return a > b ? a : b;
}

bool IsBasicSupport(PPCPROPERTY_REQUEST PropertyRequest)
{
    return IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_BASICSUPPORT);
}

bool IsGet(PPCPROPERTY_REQUEST PropertyRequest)
{
    return IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_GET);
}

bool IsSet(PPCPROPERTY_REQUEST PropertyRequest)
{
    return IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_SET);
}

// A value of exactly Bytes, no instance: anything else, the size query included, is
// STATUS_INVALID_PARAMETER with no byte count going back.
NTSTATUS CheckExactValueSize(PPCPROPERTY_REQUEST PropertyRequest, ULONG Bytes)
{
    if (NT_SUCCESS(PropertyHandler_CheckValueSize(PropertyRequest, Bytes, 0)))
        return STATUS_SUCCESS;
    PropertyRequest->ValueSize = 0;
    return STATUS_INVALID_PARAMETER;
}

} // namespace

NTSTATUS CreateMiniportWaveCyclicUsbAudio(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                          POOL_TYPE PoolType)
{
    TRACE_ENTRY();
    (void)ClassId;
    NTSTATUS status =
        CreateUnknownObject<CMiniportWaveCyclicUsbAudio, IMiniportWaveCyclic>(Unknown, OuterUnknown, PoolType);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

CMiniportWaveCyclicUsbAudio::CMiniportWaveCyclicUsbAudio(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown)
{
    KeInitializeSpinLock(&m_streamLock);
    // Notification events stay signalled once set, so DetachStream has to clear the slot's event
    // before each wait.
    KeInitializeEvent(&m_drained[RenderSlot], NotificationEvent, FALSE);
    KeInitializeEvent(&m_drained[CaptureSlot], NotificationEvent, FALSE);
}

CMiniportWaveCyclicUsbAudio::~CMiniportWaveCyclicUsbAudio()
{
    TRACE_ENTRY();
    // NULL when Init failed or never ran, since Init stores the adapter only after its interface
    // query succeeded.
    if (m_adapter != NULL)
    {
        m_adapter->Release();
        m_adapter = NULL;
    }
    // NULL after a failed Init, and also after UnregisterSubdevice, which has then already dropped
    // this reference.
    if (m_port != NULL)
    {
        m_port->Release();
        m_port = NULL;
    }
    TRACE_EXIT(STATUS_SUCCESS);
}

// MajorTarget is a plain IUnknown pointer, and this class reaches IUnknown through several
// interfaces that lie at different offsets. The cast first names the IMiniportWaveCyclic view the
// port was given, so that the second step subtracts the right offset; a single reinterpreting cast
// could yield a wrong object address.
CMiniportWaveCyclicUsbAudio* CMiniportWaveCyclicUsbAudio::FromPropertyRequest(PPCPROPERTY_REQUEST PropertyRequest)
{
    return static_cast<CMiniportWaveCyclicUsbAudio*>(static_cast<PMINIPORTWAVECYCLIC>(PropertyRequest->MajorTarget));
}

NTSTATUS CMiniportWaveCyclicUsbAudio::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (Interface == NULL)
        return STATUS_INVALID_PARAMETER;

    // IUnknown is answered with one fixed view, because COM compares IUnknown pointers to tell
    // whether two interfaces belong to the same object.
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniportWaveCyclicUsbAudio))
        *Interface = static_cast<PUNKNOWN>(static_cast<IMiniportWaveCyclicUsbAudio*>(this));
    else if (IsEqualGUID(InterfaceId, IID_IMiniport) || IsEqualGUID(InterfaceId, IID_IMiniportWaveCyclic))
        *Interface = static_cast<IMiniportWaveCyclic*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IPowerNotify))
        *Interface = static_cast<IPowerNotify*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IMiniportAudioSignalProcessing))
        *Interface = static_cast<IMiniportAudioSignalProcessing*>(this);
    else
    {
        // IPinCount among them: the port's default instance counts stand.
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // Each successful query gives the caller a reference of its own, which the caller must
    // release.
    static_cast<PUNKNOWN>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// IMiniportWaveCyclic

NTSTATUS CMiniportWaveCyclicUsbAudio::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port)
{
    TRACE_ENTRY();
    (void)ResourceList; // a USB device has no resources
    NTSTATUS status = STATUS_SUCCESS;
    PVOID adapter = NULL;

    // The port reference is taken before the adapter is asked for its interface, so the failure
    // path below has to give it back and clear m_port. Otherwise a failed Init would leave a port
    // held by a miniport that never started.
    if (Port != NULL)
    {
        Port->AddRef();
        m_port = Port;
    }
    status = UnknownAdapter != NULL ? UnknownAdapter->QueryInterface(IID_IAdapterUsbAudio, &adapter)
                                    : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status))
    {
        if (adapter != NULL)
            static_cast<PUNKNOWN>(adapter)->Release();
        if (m_port != NULL)
        {
            m_port->Release();
            m_port = NULL;
        }
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // The reference from QueryInterface moves into m_adapter and is given back by the destructor.
    m_adapter = static_cast<PADAPTERUSBAUDIO>(adapter);
    m_filterDescriptor = m_adapter->GetFilterDescriptor();
    m_devicePowerState = PowerDeviceD0;
    // Announced only now that m_adapter is set: relays such as SignalRenderStart use it without a
    // check. A relay that arrives before NewStream has filled a slot finds no stream.
    m_adapter->SetMiniport(static_cast<IMiniportWaveCyclicUsbAudio*>(this));
    InterlockedExchange(&m_renderSignalGate, 0);
    InterlockedExchange(&m_firstNotification, 1);

Exit:
    TRACE_EXIT(status);
    return status;
}

// Returns the descriptor pointer that Init cached from the adapter, not a copy, so it has a value
// only after a successful Init.
NTSTATUS CMiniportWaveCyclicUsbAudio::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    TRACE_ENTRY();
    *Description = m_filterDescriptor;
    TRACE_EXIT(STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// Takes the smaller of the two maxima and the larger of the two minima, lets the adapter adjust
// the result for the pin, then proposes the top of what is left. A client range of 44100 to 96000
// against an own range of 48000 to 192000 leaves 48000 to 96000, so 96000 is offered if the
// adapter leaves it alone.
NTSTATUS CMiniportWaveCyclicUsbAudio::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                            PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                            PVOID ResultantFormat, PULONG ResultantFormatLength)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    const KSDATARANGE_AUDIO* client = NULL;
    const KSDATARANGE_AUDIO* own = reinterpret_cast<const KSDATARANGE_AUDIO*>(MatchingDataRange);
    PKSDATAFORMAT_WAVEFORMATEXTENSIBLE format = static_cast<PKSDATAFORMAT_WAVEFORMATEXTENSIBLE>(ResultantFormat);
    ULONG channels = 0;
    ULONG minBits = 0;
    ULONG maxBits = 0;
    ULONG minRate = 0;
    ULONG maxRate = 0;
    USHORT blockAlign = 0;

    // The result is always laid out as a WAVEFORMATEXTENSIBLE, so a caller asking for the
    // DirectSound format layout is turned away first.
    if (IsEqualGUID(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Answered before the client's range is examined, so the length comes back even for a range
    // that would not match. STATUS_BUFFER_OVERFLOW is a warning status that fails NT_SUCCESS
    // although the length is valid, which is why no failure is traced.
    if (OutputBufferLength == 0 || ResultantFormat == NULL)
    {
        // The size query.
        *ResultantFormatLength = kFormatBytes;
        status = STATUS_BUFFER_OVERFLOW;
        goto Exit;
    }
    if (OutputBufferLength < kFormatBytes)
    {
        status = STATUS_BUFFER_TOO_SMALL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // The client's range comes from user mode: only a whole audio range has channels, bits and
    // rates to read.
    if (DataRange->FormatSize < sizeof(KSDATARANGE_AUDIO))
    {
        status = STATUS_NO_MATCH;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    client = reinterpret_cast<const KSDATARANGE_AUDIO*>(DataRange);
    // A client that accepts mono at most gets no match, whatever its rates and bits.
    if (client->MaximumChannels < 2)
    {
        status = STATUS_NO_MATCH;
        TRACE_FAILURE_GOTO(status, Exit);
    }

    channels = Smaller(client->MaximumChannels, own->MaximumChannels);
    maxRate = Smaller(client->MaximumSampleFrequency, own->MaximumSampleFrequency);
    minRate = Larger(client->MinimumSampleFrequency, own->MinimumSampleFrequency);
    maxBits = Smaller(client->MaximumBitsPerSample, own->MaximumBitsPerSample);
    minBits = Larger(client->MinimumBitsPerSample, own->MinimumBitsPerSample);
    // The limits go in by address so that the adapter can change them for this pin. The ordering
    // test below has to follow this call, because it judges the values the adapter left.
    if (!NT_SUCCESS(m_adapter->CheckDataRange(PinId, &channels, &minBits, &maxBits, &minRate, &maxRate)))
    {
        status = STATUS_NO_MATCH;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Ranges that do not overlap show up here as a minimum above its maximum: a client ending at
    // 44100 against an own range starting at 48000 gives minRate 48000 and maxRate 44100.
    if (maxRate < minRate || maxBits < minBits)
    {
        status = STATUS_NO_MATCH;
        TRACE_FAILURE_GOTO(status, Exit);
    }

    // The driver's own range header, then the format at the highest rate and bits left.
    RtlCopyMemory(&format->DataFormat, MatchingDataRange, sizeof(KSDATAFORMAT));
    // The copied header still carries the size of the data range, so it must be replaced by the
    // size of the format built here.
    format->DataFormat.FormatSize = kFormatBytes;
    // Two channels of 24 bits give 2 * 24 / 8 = 6 bytes per frame, and at 96000 Hz an average of
    // 576000 bytes per second.
    blockAlign = USHORT(channels * maxBits / 8);
    format->DataFormat.SampleSize = blockAlign;
    format->WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format->WaveFormatExt.Format.nChannels = USHORT(channels);
    format->WaveFormatExt.Format.nSamplesPerSec = maxRate;
    format->WaveFormatExt.Format.nBlockAlign = blockAlign;
    format->WaveFormatExt.Format.nAvgBytesPerSec = ULONG(blockAlign) * maxRate;
    format->WaveFormatExt.Format.wBitsPerSample = USHORT(maxBits);
    format->WaveFormatExt.Format.cbSize = kExtensibleExtraBytes;
    format->WaveFormatExt.Samples.wValidBitsPerSample = USHORT(maxBits);
    // Stereo names its two speakers; for any other channel count a mask of 0 leaves the channels
    // without speaker positions.
    format->WaveFormatExt.dwChannelMask = channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT) : 0;
    format->WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    *ResultantFormatLength = kFormatBytes;

Exit:
    TRACE_EXIT(status);
    return status;
}

// Claims the slot under the lock, builds and initialises the stream with the lock released, then
// publishes it. On success the caller owns two references to the same object, one through Stream
// and one through DmaChannel; on failure the out pointers stay NULL. The slot keeps a bare pointer
// without a reference, so the stream must be taken out with DetachStream before it goes away.
NTSTATUS CMiniportWaveCyclicUsbAudio::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown,
                                                POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
                                                PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                                                PSERVICEGROUP* ServiceGroup)
{
    TRACE_ENTRY();
    (void)PoolType; // streams live in non-paged pool: completions reach them at DISPATCH_LEVEL
    NTSTATUS status = STATUS_SUCCESS;
    CMiniportWaveCyclicStreamUsbAudio* stream = NULL;
    const ULONG slot = SlotOf(Capture);
    KIRQL irql;

    *Stream = NULL;
    *DmaChannel = NULL;
    *ServiceGroup = NULL;
    // One stream per direction; the slot is claimed until this call ends, so two pin
    // creations at once cannot both pass.
    KeAcquireSpinLock(&m_streamLock, &irql);
    // A published stream and one still being built both block the direction; the second test
    // covers the time in which the slot is still empty.
    if (m_streams[slot] != NULL || m_creating[slot])
        status = STATUS_INSUFFICIENT_RESOURCES;
    else
        m_creating[slot] = TRUE;
    KeReleaseSpinLock(&m_streamLock, irql);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    // Opens the gate again, so an unanswered signal from an earlier stream cannot hold back the
    // first one of this stream.
    InterlockedExchange(&m_renderSignalGate, 0);
    stream = new (NonPagedPool, POOL_TAG_USBA) CMiniportWaveCyclicStreamUsbAudio(OuterUnknown);
    if (stream == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Unclaim);
    }
    // A CUnknown object starts with a count of 0. This reference keeps it alive through Init and
    // is dropped at the end of the call, where it destroys a stream that nobody else holds.
    stream->AddRef();
    status = stream->Init(this, Pin, Capture, DataFormat, ServiceGroup);
    if (NT_SUCCESS(status))
    {
        *Stream = static_cast<IMiniportWaveCyclicStream*>(stream);
        (*Stream)->AddRef();
        *DmaChannel = static_cast<IDmaChannel*>(stream);
        (*DmaChannel)->AddRef();
    }
    else
        TRACE_FAILURE(status);

Unclaim:
    // The pointer is stored only after Init succeeded, so the relays never get a stream that is
    // half set up. Store and unclaim share one hold of the lock; in between, another creation
    // could otherwise find the slot neither filled nor claimed.
    KeAcquireSpinLock(&m_streamLock, &irql);
    if (NT_SUCCESS(status))
        m_streams[slot] = stream;
    m_creating[slot] = FALSE;
    KeReleaseSpinLock(&m_streamLock, irql);
    // A stream whose Init failed goes here; its destructor finds the slot not its own.
    if (stream != NULL)
        stream->Release();

Exit:
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// The stream slots

CMiniportWaveCyclicStreamUsbAudio* CMiniportWaveCyclicUsbAudio::AcquireStream(BOOLEAN Capture)
{
    const ULONG slot = SlotOf(Capture);
    KIRQL irql;
    KeAcquireSpinLock(&m_streamLock, &irql);
    // Reading the slot and counting the use happen under the lock with which DetachStream empties
    // the slot. A stream returned here is therefore waited for until the matching ReleaseStream.
    // An empty slot gives NULL and counts nothing.
    CMiniportWaveCyclicStreamUsbAudio* stream = m_streams[slot];
    if (stream != NULL)
        ++m_streamUses[slot];
    KeReleaseSpinLock(&m_streamLock, irql);
    return stream;
}

VOID CMiniportWaveCyclicUsbAudio::ReleaseStream(CMiniportWaveCyclicStreamUsbAudio* Stream, BOOLEAN Capture)
{
    // NULL is accepted so that callers can pair each AcquireStream with a release without testing
    // the result again.
    if (Stream == NULL)
        return;
    const ULONG slot = SlotOf(Capture);
    KIRQL irql;
    KeAcquireSpinLock(&m_streamLock, &irql);
    // The last use wakes the waiter only if one has announced itself through m_draining; in normal
    // running the count often falls to 0 with nobody waiting. Capture must be the same as in the
    // matching AcquireStream, or the wrong slot's count drops.
    if (--m_streamUses[slot] == 0 && m_draining[slot])
    {
        m_draining[slot] = FALSE;
        KeSetEvent(&m_drained[slot], IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&m_streamLock, irql);
}

// Empties the slot if it still holds this stream, then waits for the uses already taken. A stream
// that was never published, such as one whose Init failed, changes nothing. The wait has no
// timeout, so the caller must run below DISPATCH_LEVEL and must not hold a use of this stream
// itself, which would block it forever.
VOID CMiniportWaveCyclicUsbAudio::DetachStream(CMiniportWaveCyclicStreamUsbAudio* Stream, BOOLEAN Capture)
{
    TRACE_ENTRY();
    const ULONG slot = SlotOf(Capture);
    BOOLEAN wait = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&m_streamLock, &irql);
    if (m_streams[slot] == Stream)
    {
        m_streams[slot] = NULL;
        // Uses are taken only while the slot holds the stream: from now on they only drain.
        if (m_streamUses[slot] != 0)
        {
            // Clearing the event and marking the drain happen before the lock is released. If the
            // event were cleared later, the last ReleaseStream could signal it first and that
            // wake-up would be lost.
            KeClearEvent(&m_drained[slot]);
            m_draining[slot] = TRUE;
            wait = TRUE;
        }
    }
    KeReleaseSpinLock(&m_streamLock, irql);
    if (wait)
        KeWaitForSingleObject(&m_drained[slot], Executive, KernelMode, FALSE, NULL);
    TRACE_EXIT(STATUS_SUCCESS);
}

// Puts both flags back to their starting state: gate 0 lets the next SignalRenderStart through,
// and m_firstNotification 1 lets one render completion run the first timing notification.
VOID CMiniportWaveCyclicUsbAudio::PrepareRenderSignals()
{
    InterlockedExchange(&m_renderSignalGate, 0);
    InterlockedExchange(&m_firstNotification, 1);
}

// ---------------------------------------------------------------------------------------
// IPowerNotify, IMiniportAudioSignalProcessing

void CMiniportWaveCyclicUsbAudio::PowerChangeNotify(POWER_STATE PowerState)
{
    TRACE_ENTRY();
    const ULONG state = ULONG(PowerState.DeviceState);
    // Only a change to one of D0 to D3 (values 1 to 4) is passed on; a repeated state or
    // PowerDeviceUnspecified (0) is ignored. The new state is stored after both directions have
    // been told.
    if (state != m_devicePowerState && state >= ULONG(PowerDeviceD0) && state <= ULONG(PowerDeviceD3))
    {
        for (ULONG slot = RenderSlot; slot <= CaptureSlot; ++slot)
        {
            const BOOLEAN capture = slot == CaptureSlot ? TRUE : FALSE;
            CMiniportWaveCyclicStreamUsbAudio* stream = AcquireStream(capture);
            if (stream != NULL)
                stream->PowerChangeNotify(PowerState);
            ReleaseStream(stream, capture);
        }
        m_devicePowerState = state;
    }
    TRACE_EXIT(STATUS_SUCCESS);
}

NTSTATUS CMiniportWaveCyclicUsbAudio::GetModes(ULONG Pin, GUID* SignalProcessingModes, ULONG* NumSignalProcessingModes)
{
    TRACE_ENTRY();
    NTSTATUS status = m_adapter->GetSignalProcessingModes(Pin, SignalProcessingModes, NumSignalProcessingModes);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// IMiniportWaveCyclicUsbAudio: each relay holds a use of every slot it reads for the length of
// its call into the streams.

void CMiniportWaveCyclicUsbAudio::NotifyStream(BOOLEAN Capture)
{
    // A capture completion pumps the capture stream alone. The render half is brought into line on
    // the next render completion.
    if (Capture)
    {
        CMiniportWaveCyclicStreamUsbAudio* capture = AcquireStream(TRUE);
        if (capture != NULL)
            capture->GuardedPumpAsio(FALSE);
        ReleaseStream(capture, TRUE);
        return;
    }
    CMiniportWaveCyclicStreamUsbAudio* render = AcquireStream(FALSE);
    if (render == NULL)
        return;
    CMiniportWaveCyclicStreamUsbAudio* capture = AcquireStream(TRUE);
    // With ASIO on both sides, capture sets the half. If capture is filling half 0, render's
    // CurrentHalf becomes 1, and since render reads half 1 - CurrentHalf it reads half 0. Setting
    // the half it already has does nothing, so render's Position survives several completions
    // within one half. The alignment must come before the pump, which would otherwise work on the
    // old half.
    if (capture != NULL && capture->IsAsioActive())
    {
        // The render converters read the half the host filled while the capture half filled.
        render->GetAsioBuffer().SetCurrentHalf(1 - capture->GetAsioBuffer().GetCurrentHalf());
        render->GuardedPumpAsio(FALSE);
    }
    else
    {
        // Test-and-clear: of two completions racing here only one runs the first notification.
        if (capture == NULL && InterlockedExchange(&m_firstNotification, 0) != 0)
            render->FirstTimingNotification();
        // No active ASIO capture leads here, which is what the TRUE marks. A capture stream
        // without ASIO buffers also ends up in this branch, but its mere presence leaves the first
        // timing notification unsent.
        render->GuardedPumpAsio(TRUE);
    }
    ReleaseStream(capture, TRUE);
    ReleaseStream(render, FALSE);
}

void CMiniportWaveCyclicUsbAudio::ClearBuffer(BOOLEAN Capture)
{
    CMiniportWaveCyclicStreamUsbAudio* stream = AcquireStream(Capture);
    if (stream != NULL)
        stream->ClearBuffer();
    ReleaseStream(stream, Capture);
}

BOOLEAN CMiniportWaveCyclicUsbAudio::IsAsioActive(BOOLEAN Capture)
{
    CMiniportWaveCyclicStreamUsbAudio* stream = AcquireStream(Capture);
    // A snapshot: the use ends before the answer is returned, so the stream may have gone by the
    // time the caller acts on it.
    const BOOLEAN active = stream != NULL ? stream->IsAsioActive() : FALSE;
    ReleaseStream(stream, Capture);
    return active;
}

void CMiniportWaveCyclicUsbAudio::SignalRenderStart()
{
    CMiniportWaveCyclicStreamUsbAudio* render = AcquireStream(FALSE);
    NTSTATUS status = STATUS_SUCCESS;
    // With an ASIO event the gate lets one signal out per output-ready answer.
    if (render == NULL || !render->HoldsAsioEvent() || InterlockedExchange(&m_renderSignalGate, 1) == 0)
    {
        // A failure to record the time is only traced; the ASIO event still goes out below.
        status = m_adapter->RecordStartTime();
        if (!NT_SUCCESS(status))
            TRACE_FAILURE(status);
        if (render != NULL)
            render->SignalAsioEvent();
    }
    ReleaseStream(render, FALSE);
}

void CMiniportWaveCyclicUsbAudio::OutputReady()
{
    CMiniportWaveCyclicStreamUsbAudio* render = AcquireStream(FALSE);
    if (render == NULL)
        return;
    // The host has answered, so the gate reopens for one more signal. A stream without an event
    // does not use the gate; its half is matched to the capture half here instead.
    if (render->HoldsAsioEvent())
        InterlockedExchange(&m_renderSignalGate, 0);
    else
    {
        CMiniportWaveCyclicStreamUsbAudio* capture = AcquireStream(TRUE);
        if (capture != NULL && capture->IsAsioActive())
            render->GetAsioBuffer().SetCurrentHalf(1 - capture->GetAsioBuffer().GetCurrentHalf());
        ReleaseStream(capture, TRUE);
    }
    // Reached with or without an ASIO event, but not when there is no render stream.
    m_adapter->RenderPositionNotify();
    ReleaseStream(render, FALSE);
}

void CMiniportWaveCyclicUsbAudio::Silence(BOOLEAN Capture, PVOID Buffer, ULONG Bytes)
{
    // Without a stream in this direction Buffer is left exactly as it was.
    CMiniportWaveCyclicStreamUsbAudio* stream = AcquireStream(Capture);
    if (stream != NULL)
        stream->Silence(Buffer, Bytes);
    ReleaseStream(stream, Capture);
}

VOID CMiniportWaveCyclicUsbAudio::OutputDelay(ULONG Delay)
{
    m_adapter->OutputDelay(Delay);
}

void CMiniportWaveCyclicUsbAudio::UpdatePosition(BOOLEAN Capture, ULONG Bytes, ULONG Milliseconds)
{
    CMiniportWaveCyclicStreamUsbAudio* stream = AcquireStream(Capture);
    if (stream != NULL)
        stream->AdvancePosition(Bytes, Milliseconds);
    ReleaseStream(stream, Capture);
}

void CMiniportWaveCyclicUsbAudio::ResetRenderClock(BOOLEAN Capture)
{
    if (Capture)
        return;
    CMiniportWaveCyclicStreamUsbAudio* render = AcquireStream(FALSE);
    if (render != NULL)
        render->ResetClock();
    ReleaseStream(render, FALSE);
}

void CMiniportWaveCyclicUsbAudio::DeviceError(BOOLEAN Capture, NTSTATUS Status)
{
    CMiniportWaveCyclicStreamUsbAudio* stream = AcquireStream(Capture);
    if (stream != NULL)
        stream->ReportDeviceError(Status);
    else
        TRACE_FAILURE(Status); // no stream to tell: the error shows only in the trace
    ReleaseStream(stream, Capture);
}

void CMiniportWaveCyclicUsbAudio::ConsumedBytes(BOOLEAN Capture, ULONG Bytes)
{
    CMiniportWaveCyclicStreamUsbAudio* stream = AcquireStream(Capture);
    if (stream != NULL)
        stream->ConsumeBytes(Bytes);
    ReleaseStream(stream, Capture);
}

NTSTATUS CMiniportWaveCyclicUsbAudio::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PVOID unregister = NULL;
    PPORTWAVECYCLIC port = NULL;

    // The port may let go of this miniport inside the call (no filter handle or request in
    // flight holds it): the miniport keeps itself until it is done with its own members.
    AddRef();
    // m_port is cleared only after a successful withdrawal, so a failed attempt can be repeated
    // while a second call after success ends here.
    if (m_port == NULL)
    {
        // Unregistered already.
        status = STATUS_INVALID_DEVICE_REQUEST;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = m_port->QueryInterface(IID_IUnregisterSubdevice, &unregister);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    status = static_cast<PUNREGISTERSUBDEVICE>(unregister)->UnregisterSubdevice(DeviceObject, m_port);
    // Released before the status is tested, so that both outcomes give the interface back.
    static_cast<PUNREGISTERSUBDEVICE>(unregister)->Release();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // The member is cleared before the reference goes, so nothing that runs during the Release can
    // find the old pointer in it.
    port = m_port;
    m_port = NULL;
    port->Release();

Exit:
    TRACE_EXIT(status);
    // Balances the AddRef at the top and may destroy the object. No member may be touched after
    // it; the returned status is a local.
    Release();
    return status;
}

void CMiniportWaveCyclicUsbAudio::SetRenderFrameBounds(BOOLEAN Capture, ULONG MostFrames, ULONG LeastFrames,
                                                       ULONG DelayFrames)
{
    (void)MostFrames;
    (void)LeastFrames;
    if (Capture)
        return;
    CMiniportWaveCyclicStreamUsbAudio* render = AcquireStream(FALSE);
    if (render == NULL)
        return;
    // The capture position counts only when both directions run ASIO; in every other case the read
    // offset is set up with 0.
    ULONG capturePosition = 0;
    CMiniportWaveCyclicStreamUsbAudio* capture = AcquireStream(TRUE);
    if (render->IsAsioActive() && capture != NULL && capture->IsAsioActive())
        capturePosition = capture->GetAsioPosition();
    // The position has been copied by now, so the capture use can end before the render stream is
    // called.
    ReleaseStream(capture, TRUE);
    render->SetStartReadOffset(DelayFrames, capturePosition);
    ReleaseStream(render, FALSE);
}

// ---------------------------------------------------------------------------------------
// Filter properties. Each starts from STATUS_INVALID_DEVICE_REQUEST, the answer to every verb
// it does not serve; the instance and value come from user mode and are read and written only
// within the sizes the request gives.

NTSTATUS CMiniportWaveCyclicUsbAudio::PropertyHandler_SampleRate(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    // Starts as zeros, so DsdSupported stays 0 when the adapter offers no native DSD interface.
    // That lookup failing is not an error for the request.
    DeviceSampleRateInfo info = {};
    PVOID dsd = NULL;

    if (IsBasicSupport(PropertyRequest))
        TRACE_FAILURE_GOTO(status, Exit);
    if (IsGet(PropertyRequest))
    {
        // A larger value is accepted: only sizeof(DeviceSampleRateInfo) bytes are written, at its
        // start.
        if (PropertyRequest->ValueSize < sizeof(DeviceSampleRateInfo) || PropertyRequest->Value == NULL)
        {
            status = STATUS_INVALID_PARAMETER;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        status = m_adapter->GetDefaultSampleRate(&info.DefaultRate);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
        status = m_adapter->GetSampleRateRange(&info.MinRate, &info.MaxRate);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
        if (NT_SUCCESS(m_adapter->QueryInterface(IID_IDsdNativeMode, &dsd)) && dsd != NULL)
        {
            info.DsdSupported = static_cast<PDSDNATIVEMODE>(dsd)->IsSupported() ? 1 : 0;
            static_cast<PDSDNATIVEMODE>(dsd)->Release();
        }
        // The value size stays as the caller gave it.
        RtlCopyMemory(PropertyRequest->Value, &info, sizeof(info));
        status = STATUS_SUCCESS;
    }
    else if (IsSet(PropertyRequest))
    {
        // A SET takes the new rate from the instance data, not from the value. A missing or short
        // instance keeps the starting STATUS_INVALID_DEVICE_REQUEST.
        if (PropertyRequest->InstanceSize < sizeof(ULONG) || PropertyRequest->Instance == NULL)
            TRACE_FAILURE_GOTO(status, Exit);
        status = m_adapter->SetDefaultSampleRate(*static_cast<const ULONG*>(PropertyRequest->Instance));
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }
    else
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CMiniportWaveCyclicUsbAudio::PropertyHandler_DsdMode(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    PVOID dsd = NULL;
    DSD_MODE mode = DSD_MODE_PCM;

    if (IsBasicSupport(PropertyRequest))
    {
        // Only a device that streams native DSD offers the property: this is how user mode
        // learns of it.
        if (!NT_SUCCESS(m_adapter->QueryInterface(IID_IDsdNativeMode, &dsd)) || dsd == NULL)
        {
            status = STATUS_NOT_IMPLEMENTED;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        // The interface was fetched only to learn that it exists, so its reference goes back at
        // once.
        static_cast<PDSDNATIVEMODE>(dsd)->Release();
        status = PropertyHandler_BasicSupport(PropertyRequest, kAccessSetBasic, kNoValueType);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
        goto Exit;
    }
    status = CheckExactValueSize(PropertyRequest, sizeof(DSD_MODE));
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // A GET reads nothing: the mode is only set.
    status = STATUS_SUCCESS;
    if (!IsSet(PropertyRequest))
        goto Exit;
    RtlCopyMemory(&mode, PropertyRequest->Value, sizeof(mode));
    // Modes beyond native DSD are accepted and change nothing.
    if (mode > DSD_MODE_NATIVE)
        goto Exit;
    // Without the DSD interface a SET fails with the status of this query, whereas basic support
    // above turns the same case into STATUS_NOT_IMPLEMENTED.
    status = m_adapter->QueryInterface(IID_IDsdNativeMode, &dsd);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    status = static_cast<PDSDNATIVEMODE>(dsd)->SetMode(mode);
    static_cast<PDSDNATIVEMODE>(dsd)->Release();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CMiniportWaveCyclicUsbAudio::PropertyHandler_ComponentId(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    // Built in a zeroed local and copied out in one piece, so the caller's value is written only
    // once the identifier is complete.
    KSCOMPONENTID id = {};

    if (PropertyRequest->PropertyItem->Id != KSPROPERTY_GENERAL_COMPONENTID)
        TRACE_FAILURE_GOTO(status, Exit);
    if (IsBasicSupport(PropertyRequest))
    {
        status = PropertyHandler_BasicSupport(PropertyRequest, kAccessGetBasic, kNoValueType);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
        goto Exit;
    }
    status = CheckExactValueSize(PropertyRequest, sizeof(KSCOMPONENTID));
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    status = STATUS_SUCCESS;
    if (IsGet(PropertyRequest))
    {
        id.Manufacturer = kComponentManufacturer;
        id.Product = kComponentProduct;
        id.Name = kComponentName;
        id.Version = 1;
        id.Revision = 0;
        RtlCopyMemory(PropertyRequest->Value, &id, sizeof(id));
        PropertyRequest->ValueSize = sizeof(id);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

// A SET asks whether the pin would take the format in the value; a GET asks for a format the pin
// does take. The instance holds the pin id in both cases.
NTSTATUS CMiniportWaveCyclicUsbAudio::PropertyHandler_ProposeDataFormat(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    ULONG pinId = 0;
    ULONG channels = 0;
    ULONG minBits = 0;
    ULONG maxBits = 0;
    ULONG minRate = 0;
    ULONG maxRate = 0;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = {};
    WAVEFORMATEX* wave = &format.WaveFormatExt.Format;

    if (PropertyRequest->PropertyItem->Id != KSPROPERTY_PIN_PROPOSEDATAFORMAT)
        TRACE_FAILURE_GOTO(status, Exit);
    if (IsBasicSupport(PropertyRequest))
    {
        status = PropertyHandler_BasicSupport(PropertyRequest, kAccessGetBasic, kNoValueType);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
        goto Exit;
    }
    // Both verbs read the pin id, and each needs room for at least the short format, so these
    // checks come before either branch touches the caller's buffers.
    if (PropertyRequest->InstanceSize < sizeof(ULONG) || PropertyRequest->Instance == NULL ||
        PropertyRequest->ValueSize < kShortFormatBytes || PropertyRequest->Value == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    pinId = *static_cast<const ULONG*>(PropertyRequest->Instance);

    if (IsSet(PropertyRequest))
    {
        const KSDATAFORMAT_WAVEFORMATEX* proposed =
            static_cast<const KSDATAFORMAT_WAVEFORMATEX*>(PropertyRequest->Value);
        // Only a format that says it is a whole WAVEFORMATEX, within the value it came in, has
        // one to read.
        if (!IsEqualGUID(proposed->DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
            proposed->DataFormat.FormatSize < kShortFormatBytes ||
            proposed->DataFormat.FormatSize > PropertyRequest->ValueSize)
        {
            status = STATUS_INVALID_PARAMETER;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        // Only the plain PCM tag passes; a proposal tagged WAVE_FORMAT_EXTENSIBLE is refused here.
        if (proposed->WaveFormatEx.wFormatTag != WAVE_FORMAT_PCM)
        {
            status = STATUS_INVALID_PARAMETER;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        channels = proposed->WaveFormatEx.nChannels;
        // The proposal becomes a range of one point, so the adapter's range check can judge a
        // single format: 48000 Hz goes in as minRate 48000 and maxRate 48000. Its status is the
        // whole answer, and nothing is written back to the value.
        minBits = maxBits = proposed->WaveFormatEx.wBitsPerSample;
        minRate = maxRate = proposed->WaveFormatEx.nSamplesPerSec;
        status = m_adapter->CheckDataRange(pinId, &channels, &minBits, &maxBits, &minRate, &maxRate);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
        goto Exit;
    }
    if (!IsGet(PropertyRequest))
        TRACE_FAILURE_GOTO(status, Exit);

    // The pin id comes from user mode: a pin the filter does not have gets no format.
    status = m_adapter->GetPinFormat(pinId, &channels, &minBits, &maxBits, &minRate, &maxRate);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    format.DataFormat.Flags = 0;
    format.DataFormat.SampleSize = 0;
    format.DataFormat.Reserved = 0;
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    wave->nChannels = USHORT(channels);
    // Offers the lowest rate and width of the pin, while DataRangeIntersection picks the highest.
    // With 2 channels, 16 bits and 44100 Hz, nBlockAlign is 4 and nAvgBytesPerSec 176400.
    wave->nSamplesPerSec = minRate;
    wave->nBlockAlign = USHORT((minBits / 8) * channels);
    wave->nAvgBytesPerSec = ULONG(wave->nBlockAlign) * minRate;
    wave->wBitsPerSample = USHORT(minBits);
    if (PropertyRequest->ValueSize < kFormatBytes)
    {
        format.DataFormat.FormatSize = kShortFormatBytes;
        wave->wFormatTag = WAVE_FORMAT_PCM;
        wave->cbSize = 0;
    }
    else
    {
        format.DataFormat.FormatSize = kFormatBytes;
        wave->wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        wave->cbSize = kExtensibleExtraBytes;
        format.WaveFormatExt.Samples.wValidBitsPerSample = USHORT(minBits);
        format.WaveFormatExt.dwChannelMask = 0;
        format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    // FormatSize serves as copy length and reported size. It cannot exceed the caller's buffer:
    // the long form is chosen only from kFormatBytes up, and the short form was checked to fit at
    // the start.
    RtlCopyMemory(PropertyRequest->Value, &format, format.DataFormat.FormatSize);
    PropertyRequest->ValueSize = format.DataFormat.FormatSize;
    status = STATUS_SUCCESS;

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CMiniportWaveCyclicUsbAudio::PropertyHandler_DevicePrivatePin(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    // The port holds the stream for the length of the request.
    CMiniportWaveCyclicStreamUsbAudio* stream =
        PropertyRequest->MinorTarget != NULL ? static_cast<CMiniportWaveCyclicStreamUsbAudio*>(
                                                   static_cast<PMINIPORTWAVECYCLICSTREAM>(PropertyRequest->MinorTarget))
                                             : NULL;
    // Without a minor target the request names no pin instance, so there is no stream to ask.
    if (stream == NULL)
        TRACE_FAILURE_GOTO(status, Exit);
    status = stream->PropertyHandler_DevicePrivate(PropertyRequest);

Exit:
    TRACE_EXIT(status);
    return status;
}

// Applies the same half rule as NotifyStream and returns whether an active ASIO capture was there
// to follow; on FALSE Render keeps its half. A use is taken of the capture stream only, so the
// caller must keep Render alive.
BOOLEAN CMiniportWaveCyclicUsbAudio::AlignRenderHalf(CMiniportWaveCyclicStreamUsbAudio* Render)
{
    CMiniportWaveCyclicStreamUsbAudio* capture = AcquireStream(TRUE);
    const BOOLEAN aligned = capture != NULL && capture->IsAsioActive() ? TRUE : FALSE;
    if (aligned)
        Render->GetAsioBuffer().SetCurrentHalf(1 - capture->GetAsioBuffer().GetCurrentHalf());
    ReleaseStream(capture, TRUE);
    return aligned;
}

// Takes one pending signal and returns how many remain, or -1 when there was none. A result of 0
// thus means that the last one was taken.
LONG CMiniportWaveCyclicUsbAudio::TakePendingSignal()
{
    // Compare-exchange, so the count never goes below 0 when two answers race.
    LONG count = m_pendingSignals;
    for (;;)
    {
        if (count <= 0)
            return -1;
        // The store happens only if the count is still the one read. With count 2 and a rival that
        // has just made it 1, seen is 1, nothing is stored, and the next round swaps 1 for 0 and
        // returns 0.
        const LONG seen = InterlockedCompareExchange(&m_pendingSignals, count - 1, count);
        if (seen == count)
            return count - 1;
        count = seen;
    }
}

NTSTATUS CMiniportWaveCyclicUsbAudio::PropertyHandler_Node(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    const NTSTATUS status = m_adapter->PropertyHandler_Node(PropertyRequest);
    // The size query's STATUS_BUFFER_OVERFLOW is an answer, not a failure.
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW)
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}
