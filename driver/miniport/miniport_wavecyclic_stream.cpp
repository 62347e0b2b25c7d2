/*
 * Moves one pin's audio between a cyclic buffer and the engines behind the adapter, fed by the
 * port's copy calls or by a block shared with an ASIO host. Init and SetFormat check a format,
 * allocate the buffer and program the adapter; SetState then climbs STOP, ACQUIRE, PAUSE, RUN one
 * step at a time. The bytes from R (m_ReadOffset) to W (m_WriteOffset) are pending. In ASIO
 * capture AdvancePosition moves W and PumpAsio moves R; in ASIO render PumpAsio moves W and
 * ConsumeBytes moves R. The private pin properties supply the block, the event and the host's
 * answers.
 */
#include "miniport_wavecyclic_stream.h"

#include <device_private.h>

#include "../adapter/property_helpers.h"
#include "../driver_trace.h"
#include "../pool_alloc.h"
#include "miniport_wavecyclic.h"

namespace
{

constexpr ULONG kHeaderBytes = sizeof(KSDATAFORMAT);             // 64
constexpr ULONG kDsoundExtraBytes = 2 * sizeof(ULONG);           // the sound-buffer description's words
constexpr ULONG kExtensibleBytes = sizeof(WAVEFORMATEXTENSIBLE); // 40
constexpr ULONG kBufferMilliseconds = 100;
// Floor of the cyclic buffer in frames. It equals 100 ms at 230400 Hz, so up to that rate the
// buffer has this many frames, and only higher rates grow it.
constexpr ULONG kBufferLeastFrames = 23040;
// The rate some clients ask for when they mean 44.1 kHz x 4.
constexpr ULONG kRate176000 = 176000;
constexpr ULONG kRate176400 = 176400;
constexpr ULONG kInitialOutputDelay = 4; // 1 ms frames
constexpr LONG kIoSoundIncrement = 8;
// The adapter's bounds of the output delay; the latency is cut by the clamped value.
constexpr ULONG kOutputDelayMinimum = 1;
constexpr ULONG kOutputDelayMaximum = 768;
// Half-milliseconds per second: the output delay counts them.
constexpr ULONGLONG kHalfMillisecondsPerSecond = 2000;

// Basic-support access flags of the private pin properties, and "no value type".
constexpr ULONG kAccessGetSetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kAccessSetBasic = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kNoValueType = 0xFFFF;

// The widest sample container the bound of a range allows for without saying so (bytes).
constexpr ULONGLONG kContainerBytes = 4;

// ComputeBufferSize in 64 bits, for comparing sizes that the 32-bit form would wrap.
ULONGLONG BufferBytes64(ULONGLONG BlockAlign, ULONGLONG Rate)
{
    // With 4-byte frames at 48000 Hz the time gives 19200 bytes and the floor 92160, so the floor
    // wins; at 384000 Hz the time gives 153600 and wins.
    ULONGLONG byTime = BlockAlign * Rate * kBufferMilliseconds / 1000;
    ULONGLONG byFrames = BlockAlign * kBufferLeastFrames;
    return byTime > byFrames ? byTime : byFrames;
}

// The buffer bytes the largest audio range of pin PinId needs (channels x its sample container
// at its highest rate), at most MAXULONG; 0 for a pin the description lacks or one without audio
// ranges. The entry after a range flagged KSDATARANGE_ATTRIBUTES is its attribute list, and a
// range of another size carries no audio bounds: neither is read as KSDATARANGE_AUDIO.
ULONG LargestRangeBytes(const PCFILTER_DESCRIPTOR* Description, ULONG PinId)
{
    // A PinSize below the structure would make the cast below read past the end of an entry.
    if (Description == NULL || Description->Pins == NULL || PinId >= Description->PinCount ||
        Description->PinSize < sizeof(PCPIN_DESCRIPTOR))
        return 0;
    // The table is walked by PinSize and not by sizeof, because a description may append its own
    // data to each pin entry.
    const PCPIN_DESCRIPTOR* pin = reinterpret_cast<const PCPIN_DESCRIPTOR*>(
        reinterpret_cast<const UCHAR*>(Description->Pins) + SIZE_T(PinId) * Description->PinSize);
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    ULONGLONG largest = 0;
    for (ULONG i = 0; ks.DataRanges != NULL && i < ks.DataRangesCount; ++i)
    {
        const KSDATARANGE* range = ks.DataRanges[i];
        if (range == NULL)
            continue;
        // The size is what tells an audio range from a plain one, so it is tested before the cast.
        // A range that fails the test can still carry the attribute flag, which is why the flag is
        // looked at outside this block.
        if (range->FormatSize == sizeof(KSDATARANGE_AUDIO))
        {
            const KSDATARANGE_AUDIO* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
            // A range states valid bits; a client may carry them in a wider container (24 bits
            // in 4-byte slots), so a sample counts at least 4 bytes here.
            const ULONGLONG sampleBytes = (ULONGLONG(audio->MaximumBitsPerSample) + 7) / 8;
            // A stereo 24-bit range up to 192000 Hz counts 8 bytes a frame: 153600 bytes by time,
            // 184320 by the floor, so 184320 is its need.
            const ULONGLONG bytes = BufferBytes64(ULONGLONG(audio->MaximumChannels) *
                                                      (sampleBytes > kContainerBytes ? sampleBytes : kContainerBytes),
                                                  audio->MaximumSampleFrequency);
            if (bytes > largest)
                largest = bytes;
        }
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) != 0)
            ++i;
    }
    // Saturating matters: a plain cast would turn a need just above 4 GB into a tiny bound, and
    // CheckFormat would then refuse valid formats.
    return largest > MAXULONG ? MAXULONG : ULONG(largest);
}

} // namespace

// The state starts at STOP and the pointers at NULL, so the destructor can run on a stream whose
// Init was never called: it skips the state steps, the adapter and each release.
CMiniportWaveCyclicStreamUsbAudio::CMiniportWaveCyclicStreamUsbAudio(PUNKNOWN OuterUnknown)
    : CUnknown(OuterUnknown), m_State(KSSTATE_STOP), m_Miniport(NULL), m_PinId(ULONG(-1)), m_Capture(FALSE),
      m_Buffer(NULL), m_AllocatedSize(0), m_BufferSize(0), m_Channels(0), m_BitsPerSample(0), m_Rate(0),
      m_BlockAlign(0), m_FormatTag(0), m_WriteOffset(0), m_ReadOffset(0), m_Latency(0), m_AsioEventLock(0),
      m_AsioEventHandle(0), m_AsioEventObject(NULL), m_ServiceGroup(NULL), m_OutputReady(0), m_PumpGuard(0)
{
    KeInitializeSpinLock(&m_AsioEventLock);
}

// Takes the stream down in dependency order: first the engine through the states, then the
// adapter's format and the miniport's link, and only then the memory and the event that relays
// use. Freeing anything before DetachStream would leave a relay working on released memory.
CMiniportWaveCyclicStreamUsbAudio::~CMiniportWaveCyclicStreamUsbAudio()
{
    TRACE_ENTRY();
    // One step at a time, as the port would have stepped it; the results do not matter here.
    if (GetState() == KSSTATE_RUN)
        SetState(KSSTATE_PAUSE);
    // The steps down store the new state even when the adapter reports a failure, so this ladder
    // reaches STOP from wherever it starts.
    if (GetState() == KSSTATE_PAUSE)
        SetState(KSSTATE_ACQUIRE);
    if (GetState() == KSSTATE_ACQUIRE)
        SetState(KSSTATE_STOP);
    if (m_Miniport != NULL)
    {
        // Adapter() goes through m_Miniport, so both calls sit inside the NULL test.
        Adapter()->ClearStreamFormat(m_Capture);
        // From here no relay reaches this stream: what it frees below is no longer read.
        m_Miniport->DetachStream(this, m_Capture);
    }
    FreeBuffer();
    m_AsioBuffer.Free();
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_AsioEventLock, &irql);
        // The pointer is taken out under the lock that SignalAsioEvent holds while it sets the
        // event, and the reference is dropped after the lock is released. A signal therefore
        // either finishes before the swap or sees NULL.
        PVOID event = m_AsioEventObject;
        m_AsioEventObject = NULL;
        m_AsioEventHandle = 0;
        KeReleaseSpinLock(&m_AsioEventLock, irql);
        if (event != NULL)
            ObfDereferenceObject(event);
    }
    if (m_ServiceGroup != NULL)
    {
        m_ServiceGroup->Release();
        m_ServiceGroup = NULL;
    }
    TRACE_EXIT(STATUS_SUCCESS);
}

// Answers for the stream and its DMA channel, which are two base classes of one object, so each
// cast yields its own interface pointer. An unknown id gives NULL and STATUS_INVALID_PARAMETER; a
// known one hands the caller a reference to release.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (Interface == NULL)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniportWaveCyclicStream))
        *Interface = static_cast<IMiniportWaveCyclicStream*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IDmaChannel))
        *Interface = static_cast<IDmaChannel*>(this);
    else
    {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // The cast from a void pointer is valid because both interfaces begin with the IUnknown
    // methods.
    static_cast<PUNKNOWN>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

// Needs m_Miniport, so nothing may call it before Init has stored the pointer.
PADAPTERUSBAUDIO CMiniportWaveCyclicStreamUsbAudio::Adapter() const
{
    return m_Miniport->GetAdapter();
}

// ---------------------------------------------------------------------------------------
// Formats and sizes

PWAVEFORMATEX CMiniportWaveCyclicStreamUsbAudio::FindWaveFormat(PKSDATAFORMAT DataFormat)
{
    if (DataFormat == NULL || !IsEqualGUID(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
        return NULL;
    // The wave format starts at byte 64 after the plain header, or at byte 72 when the two
    // sound-buffer words come first.
    ULONG offset = 0;
    if (IsEqualGUID(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
        offset = kHeaderBytes;
    else if (IsEqualGUID(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
        offset = kHeaderBytes + kDsoundExtraBytes;
    else
        return NULL;
    // Only what FormatSize says the client sent may be read.
    if (DataFormat->FormatSize < offset + sizeof(WAVEFORMATEX))
        return NULL;
    PWAVEFORMATEX wave = reinterpret_cast<PWAVEFORMATEX>(reinterpret_cast<PUCHAR>(DataFormat) + offset);
    // The tag may be read now that the short form is known to fit, and it decides whether the
    // longer form must fit too: a plain header needs 82 bytes in all, an extensible one 104.
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE && DataFormat->FormatSize < offset + kExtensibleBytes)
        return NULL;
    return wave;
}

// Reduces both wave forms to one plain tag, so that the adapter and m_FormatTag know a single
// kind. An extensible format is cast without a size test here: the pointer must come from
// FindWaveFormat, which made that test. On FALSE the tag is 0.
BOOLEAN CMiniportWaveCyclicStreamUsbAudio::IsFormatSupported(const WAVEFORMATEX* WaveFormat, PUSHORT FormatTag)
{
    *FormatTag = 0;
    switch (WaveFormat->wFormatTag)
    {
    case WAVE_FORMAT_PCM:
    case WAVE_FORMAT_IEEE_FLOAT:
    case WAVE_FORMAT_ALAW:
    case WAVE_FORMAT_MULAW:
        *FormatTag = WaveFormat->wFormatTag;
        return TRUE;
    case WAVE_FORMAT_EXTENSIBLE: {
        const GUID& sub = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(WaveFormat)->SubFormat;
        if (IsEqualGUID(sub, KSDATAFORMAT_SUBTYPE_PCM))
            *FormatTag = WAVE_FORMAT_PCM;
        else if (IsEqualGUID(sub, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT))
            *FormatTag = WAVE_FORMAT_IEEE_FLOAT;
        else if (IsEqualGUID(sub, KSDATAFORMAT_SUBTYPE_ALAW))
            *FormatTag = WAVE_FORMAT_ALAW;
        else if (IsEqualGUID(sub, KSDATAFORMAT_SUBTYPE_MULAW))
            *FormatTag = WAVE_FORMAT_MULAW;
        return *FormatTag != 0 ? TRUE : FALSE;
    }
    default:
        return FALSE;
    }
}

// The larger of 100 ms and the frame floor, in bytes. Both terms are multiples of the frame
// whenever 100 ms is a whole number of frames, as at 44100 Hz, where it is 4410.
ULONG CMiniportWaveCyclicStreamUsbAudio::ComputeBufferSize(ULONG BlockAlign, ULONG Rate)
{
    ULONG byTime = BlockAlign * Rate * kBufferMilliseconds / 1000;
    ULONG byFrames = BlockAlign * kBufferLeastFrames;
    return byTime > byFrames ? byTime : byFrames;
}

// Bytes that the transfers in flight cover. With 8-byte frames at 48000 Hz, 10 ms a transfer and 2
// transfers: 8 * 48 * 10 * 2 = 7680. The rate is cut to whole frames per millisecond first, so the
// result is a multiple of the frame.
ULONG CMiniportWaveCyclicStreamUsbAudio::ComputeLatencyBytes(ULONG BlockAlign, ULONG Rate, ULONG FramesPerTransfer,
                                                             ULONG TransfersInFlight)
{
    return BlockAlign * (Rate / 1000) * FramesPerTransfer * TransfersInFlight;
}

// Uses m_BlockAlign and m_Rate, so Init and SetFormat call it only after storing the new format.
ULONG CMiniportWaveCyclicStreamUsbAudio::ComputeLatencyBytes(BOOLEAN Capture) const
{
    ULONG milliseconds = 0;
    ULONG transfers = 0;
    Adapter()->GetStreamTuning(Capture, &milliseconds, &transfers);
    return ComputeLatencyBytes(m_BlockAlign, m_Rate, milliseconds, transfers);
}

// The one gate for formats, shared by Init and SetFormat. The rate is passed apart from the
// structure because SetFormat may have replaced it. WaveFormat is written only on success, while
// FormatTag may already be set when a later test fails.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::CheckFormat(PKSDATAFORMAT DataFormat, ULONG Rate, PWAVEFORMATEX* WaveFormat,
                                                        PUSHORT FormatTag)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    PWAVEFORMATEX wave = FindWaveFormat(DataFormat);

    if (wave == NULL || !IsFormatSupported(wave, FormatTag))
        TRACE_FAILURE_GOTO(status, Exit);
    // The buffer is sized and the converters step by the block align: it must be the frame
    // the channels and bits make.
    if (wave->nChannels == 0 || wave->wBitsPerSample == 0 || wave->wBitsPerSample % 8 != 0 ||
        ULONG(wave->nBlockAlign) != ULONG(wave->nChannels) * (wave->wBitsPerSample / 8) || Rate == 0)
        TRACE_FAILURE_GOTO(status, Exit);
    // No format may pin more non-paged pool than the pin's largest data range needs.
    if (BufferBytes64(wave->nBlockAlign, Rate) > LargestRangeBytes(m_Miniport->GetFilterDescriptor(), m_PinId))
        TRACE_FAILURE_GOTO(status, Exit);
    *WaveFormat = wave;
    status = STATUS_SUCCESS;

Exit:
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// Init and format

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::Init(CMiniportWaveCyclicUsbAudio* Miniport, ULONG PinId, BOOLEAN Capture,
                                                 PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PWAVEFORMATEX wave = NULL;
    USHORT tag = 0;

    // Stored without a reference, so the miniport must stay alive until the destructor has called
    // DetachStream. It is stored first because CheckFormat and Adapter() use it.
    m_Miniport = Miniport;
    m_PinId = PinId;
    m_Capture = Capture;
    StoreState(KSSTATE_STOP);
    m_Buffer = NULL;
    m_WriteOffset = 0;
    m_ReadOffset = 0;
    *ServiceGroup = NULL;

    status = PcNewServiceGroup(&m_ServiceGroup, NULL);
    if (!NT_SUCCESS(status))
    {
        m_ServiceGroup = NULL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Two references now exist: the one from creation belongs to the stream and goes in the
    // destructor, the added one belongs to the caller.
    m_ServiceGroup->AddRef();
    *ServiceGroup = m_ServiceGroup;

    // This lookup only supplies the rate. For an unreadable format the rate is 0 and CheckFormat
    // fails by its own lookup, so wave is not NULL past that test.
    wave = FindWaveFormat(DataFormat);
    status = CheckFormat(DataFormat, wave != NULL ? wave->nSamplesPerSec : 0, &wave, &tag);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Fail);
    // The buffer comes before the adapter's format, so running out of memory leaves the adapter
    // untouched.
    status = AllocateBuffer(ComputeBufferSize(wave->nBlockAlign, wave->nSamplesPerSec), NULL);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Fail);
    status = Adapter()->SetStreamFormat(Capture, tag, wave->nChannels, wave->wBitsPerSample, wave->nSamplesPerSec);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Fail);

    m_Channels = wave->nChannels;
    m_BitsPerSample = wave->wBitsPerSample;
    m_Rate = wave->nSamplesPerSec;
    m_BlockAlign = wave->nBlockAlign;
    m_FormatTag = tag;
    if (!Capture)
        m_Miniport->OutputDelay(kInitialOutputDelay);
    // The clock needs the buffer size set by AllocateBuffer and the new frame, and the latency
    // needs the stored rate, so both come last.
    m_Clock.Init(Capture, m_BufferSize, m_BlockAlign);
    m_Latency = ComputeLatencyBytes(Capture);
    goto Exit;

Fail:
    // The buffer stays for the destructor.
    (*ServiceGroup)->Release();
    *ServiceGroup = NULL;
    m_ServiceGroup->Release();
    m_ServiceGroup = NULL;

Exit:
    TRACE_EXIT(status);
    return status;
}

// Changes the format of a stream that is not running. From PAUSE the engine is paused first and
// prepared again on the way out, on success and on failure alike, while the stored state stays
// PAUSE. The format members change only after every step has succeeded, so they describe the old
// format until then.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::SetFormat(PKSDATAFORMAT DataFormat)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PWAVEFORMATEX wave = NULL;
    USHORT tag = 0;
    ULONG rate = 0;
    ULONG blockAlign = 0;

    if (GetState() == KSSTATE_RUN)
    {
        status = STATUS_INVALID_DEVICE_REQUEST;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (GetState() == KSSTATE_PAUSE)
    {
        status = UnprepareStream();
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Prepare);
    }

    wave = FindWaveFormat(DataFormat);
    rate = wave != NULL ? wave->nSamplesPerSec : 0;
    // From here on rate is the value that counts for the check, the adapter, the buffer and
    // m_Rate; the client's structure still says 176000.
    if (rate == kRate176000)
        rate = kRate176400;
    status = CheckFormat(DataFormat, rate, &wave, &tag);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Prepare);
    // The held block's channels were checked against the old frame: the new one must hold them.
    if (!AsioChannelsFit(ULONG(wave->nChannels) * (wave->wBitsPerSample / 8), wave->wBitsPerSample))
    {
        status = STATUS_INVALID_DEVICE_REQUEST;
        TRACE_FAILURE_GOTO(status, Prepare);
    }
    status = Adapter()->ResetStreamFormat(m_Capture, tag, wave->nChannels, wave->wBitsPerSample, rate);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Prepare);
    blockAlign = ULONG(wave->nChannels) * (wave->wBitsPerSample / 8);
    // AllocateBuffer replaces the buffer only once the new one exists: on a failure the stream
    // keeps its buffer and format, and the adapter gets the old format back.
    status = AllocateBuffer(ComputeBufferSize(blockAlign, rate), NULL);
    if (!NT_SUCCESS(status))
    {
        // The members still hold the old format, which is what lets them serve as the way back. A
        // failure here is only traced: the caller gets the allocation error.
        const NTSTATUS restored =
            Adapter()->ResetStreamFormat(m_Capture, m_FormatTag, m_Channels, m_BitsPerSample, m_Rate);
        if (!NT_SUCCESS(restored))
            TRACE_FAILURE(restored);
        TRACE_FAILURE_GOTO(status, Prepare);
    }

    m_Channels = wave->nChannels;
    m_BitsPerSample = wave->wBitsPerSample;
    m_Rate = rate;
    m_BlockAlign = blockAlign;
    m_FormatTag = tag;
    // AllocateBuffer has set the cyclic size back to the full allocation. If ASIO is active in
    // PAUSE, PrepareStream shortens it again below.
    m_Clock.Init(m_Capture, m_BufferSize, m_BlockAlign);
    m_Latency = ComputeLatencyBytes(m_Capture);

Prepare:
    if (GetState() == KSSTATE_PAUSE)
    {
        const NTSTATUS prepared = PrepareStream();
        // The first error wins; the result of preparing is returned only when the change itself
        // went through.
        if (NT_SUCCESS(status))
            status = prepared;
        if (!NT_SUCCESS(prepared))
            TRACE_FAILURE(prepared);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

// Accepts the interval as asked and reports how many bytes it spans: 10 ms at 44100 Hz with 4-byte
// frames is 441 frames, 1764 bytes. Fractions of a frame are dropped, so the result is whole
// frames.
ULONG CMiniportWaveCyclicStreamUsbAudio::SetNotificationFreq(ULONG Interval, PULONG FrameSize)
{
    const ULONG frames = Interval * m_Rate / 1000;
    *FrameSize = frames * m_BlockAlign;
    return Interval;
}

// ---------------------------------------------------------------------------------------
// States

VOID CMiniportWaveCyclicStreamUsbAudio::ResetClockAndOffsets()
{
    m_Clock.Init(m_Capture, m_BufferSize, m_BlockAlign);
    m_WriteOffset = 0;
    m_ReadOffset = 0;
}

// Accepts the current state as a no-op and otherwise a single step up or down; any jump leaves the
// state alone and fails. ACQUIRE to PAUSE is the one step whose failure keeps the old state. The
// others store the new state whatever the adapter answers, so a stream can be brought down after
// an error.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::SetState(KSSTATE State)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;

    if (State == GetState())
        goto Exit;
    switch (GetState())
    {
    case KSSTATE_STOP:
        if (State != KSSTATE_ACQUIRE)
            break;
        ResetClockAndOffsets();
        StoreState(KSSTATE_ACQUIRE);
        goto Exit;
    case KSSTATE_ACQUIRE:
        if (State == KSSTATE_PAUSE)
        {
            status = PrepareStream();
            if (!NT_SUCCESS(status))
                TRACE_FAILURE_GOTO(status, Exit);
            StoreState(KSSTATE_PAUSE);
            goto Exit;
        }
        if (State == KSSTATE_STOP)
        {
            // The error is traced but not returned: the stream counts as stopped, and the caller
            // sees success.
            const NTSTATUS stopped = Adapter()->StopStream(m_Capture);
            if (!NT_SUCCESS(stopped))
                TRACE_FAILURE(stopped);
            ResetClockAndOffsets();
            StoreState(KSSTATE_STOP);
            goto Exit;
        }
        break;
    case KSSTATE_PAUSE:
        if (State == KSSTATE_RUN)
        {
            // The clock is cleared before the engine starts, so no completion of the new run is
            // lost from the count.
            m_Clock.Reset();
            status = StartRunning();
            StoreState(KSSTATE_RUN);
            if (!NT_SUCCESS(status))
                TRACE_FAILURE_GOTO(status, Exit);
            goto Exit;
        }
        if (State == KSSTATE_ACQUIRE)
        {
            status = UnprepareStream();
            StoreState(KSSTATE_ACQUIRE);
            if (!NT_SUCCESS(status))
                TRACE_FAILURE_GOTO(status, Exit);
            goto Exit;
        }
        break;
    case KSSTATE_RUN:
        if (State != KSSTATE_PAUSE)
            break;
        // Stored before the engine is held: a render pump that comes in meanwhile sees PAUSE and
        // returns without converting.
        StoreState(KSSTATE_PAUSE);
        status = StopRunning();
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
        goto Exit;
    }
    // A jump of more than one step, or a state that does not exist.
    status = STATUS_INVALID_PARAMETER;
    TRACE_FAILURE(status);

Exit:
    TRACE_EXIT(status);
    return status;
}

// Starts the adapter's stream and empties the cyclic buffer for a new run. In ASIO mode it first
// shortens the buffer to fit the host's block, which must happen before the capture side queues
// m_BufferSize bytes to the engine.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::PrepareStream()
{
    TRACE_ENTRY();
    NTSTATUS status = Adapter()->StartStream(m_Capture);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    if (IsAsioActive())
    {
        // The largest of three halves, twice the latency and the engine's own need. With halves of
        // 256 frames of 8 bytes and a latency of 7680: 6144 against 15360, so 15360.
        ULONG size = m_AsioBuffer.GetHalfBufferFrames() * m_BlockAlign * 3;
        if (size < 2 * m_Latency)
            size = 2 * m_Latency;
        const ULONG engineBytes = Adapter()->GetBufferBytes(m_Capture);
        if (engineBytes > size)
        {
            size = engineBytes;
            // The first two sizes are whole frames by construction, only the engine's figure may
            // not be. A size that is not would make the wrap split a frame between the end and the
            // start of the buffer, and the conversion handles whole frames on each side.
            if (size % m_BlockAlign != 0)
            {
                status = STATUS_UNSUCCESSFUL;
                TRACE_FAILURE_GOTO(status, Exit);
            }
        }
        // SetBufferSize ignores a size above the allocation, in which case the current cyclic size
        // stays in force.
        SetBufferSize(size);
        // Signals counted in an earlier run have no answer to come, and the render pump would take
        // them as halves to advance.
        if (HoldsAsioEvent())
            m_Miniport->ResetPendingSignals();
    }
    if (m_Capture)
    {
        ResetClockAndOffsets();
        // The whole cyclic buffer is free space for captured data.
        Adapter()->QueueCaptureBuffer(m_Buffer, m_BufferSize);
    }
    else
    {
        m_WriteOffset = 0;
        m_ReadOffset = 0;
        m_Miniport->PrepareRenderSignals();
        // An answer left from before would make the first pump convert a half the host has not
        // filled for this run.
        InterlockedExchange(&m_OutputReady, 0);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

// Pauses the adapter's stream and passes its status on; SetState and SetFormat decide what a
// failure means.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::UnprepareStream()
{
    TRACE_ENTRY();
    NTSTATUS status = Adapter()->PauseStream(m_Capture);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// Starts the engine at once, except for ASIO render. There a held event leads to a notification
// and a start signal, and without an event nothing is started and success is returned.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::StartRunning()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    if (IsAsioActive())
    {
        if (m_Capture)
            status = Adapter()->RunStream(m_Capture);
        else if (HoldsAsioEvent())
        {
            // The render engine starts at the host's first output-ready.
            m_Miniport->NotifyStream(FALSE);
            m_Miniport->SignalRenderStart();
        }
    }
    else
        status = Adapter()->RunStream(m_Capture);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// The clock lets go of the timing sink before the engine is held; ResetClock fetches a new one
// later.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::StopRunning()
{
    TRACE_ENTRY();
    m_Clock.SetTimingSink(NULL);
    NTSTATUS status = Adapter()->HoldStream(m_Capture);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// Position and silence

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::GetPosition(PULONG Position)
{
    *Position = m_Clock.GetPosition();
    return STATUS_SUCCESS;
}

// Turns bytes into units of 100 ns: 19200 bytes of 4-byte frames at 48000 Hz become 1000000, which
// is 100 ms. Multiplying first keeps the fraction that dividing first would lose.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::NormalizePhysicalPosition(PLONGLONG PhysicalPosition)
{
    // Init refuses a block align or rate of 0.
    *PhysicalPosition = *PhysicalPosition * 10000000 / LONGLONG(m_BlockAlign) / LONGLONG(m_Rate);
    return STATUS_SUCCESS;
}

// The fill depends on the sample kind: 8-bit samples are unsigned with their midpoint at 0x80,
// wider ones rest at 0. DSD is a one-bit stream whose level is the share of set bits; 0x96 has
// four of eight set and so stands for silence, where zeros would be full scale.
void CMiniportWaveCyclicStreamUsbAudio::Silence(PVOID Buffer, ULONG ByteCount)
{
    UCHAR fill = 0;
    if (m_BitsPerSample == 8)
        fill = 0x80;
    else if (IsAsioActive() && m_AsioBuffer.IsDsd())
        fill = 0x96;
    RtlFillMemory(Buffer, ByteCount, fill);
}

// ---------------------------------------------------------------------------------------
// The DMA channel

NTSTATUS CMiniportWaveCyclicStreamUsbAudio::AllocateBuffer(ULONG BufferSize,
                                                           PPHYSICAL_ADDRESS PhysicalAddressConstraint)
{
    TRACE_ENTRY();
    (void)PhysicalAddressConstraint; // plain memory: no device reads it
    NTSTATUS status = STATUS_SUCCESS;
    PUCHAR buffer = NULL;

    if (BufferSize == 0)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Zeroed, so nothing left over in the pool can be played or read; non-paged, so it can be
    // touched at raised IRQL.
    buffer = static_cast<PUCHAR>(AllocateZeroed(BufferSize, NonPagedPool, POOL_TAG_USBA));
    if (buffer == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // The old buffer goes only once the new one exists.
    FreeBuffer();
    m_Buffer = buffer;
    m_AllocatedSize = BufferSize;
    m_BufferSize = BufferSize;
    m_WriteOffset = 0;
    m_ReadOffset = 0;

Exit:
    TRACE_EXIT(status);
    return status;
}

// May be called again or with no buffer. Sizes of 0 make the methods that test them return early
// instead of using a stale pointer.
void CMiniportWaveCyclicStreamUsbAudio::FreeBuffer()
{
    if (m_Buffer != NULL)
        ExFreePoolWithTag(m_Buffer, POOL_TAG_USBA);
    m_Buffer = NULL;
    m_AllocatedSize = 0;
    m_BufferSize = 0;
}

ULONG CMiniportWaveCyclicStreamUsbAudio::TransferCount()
{
    return m_BufferSize;
}

// Computed from the format and not from the allocation, so it is unaffected by a shortened cyclic
// size.
ULONG CMiniportWaveCyclicStreamUsbAudio::MaximumBufferSize()
{
    return ComputeBufferSize(m_BlockAlign, m_Rate);
}

ULONG CMiniportWaveCyclicStreamUsbAudio::AllocatedBufferSize()
{
    return m_AllocatedSize;
}

ULONG CMiniportWaveCyclicStreamUsbAudio::BufferSize()
{
    return m_BufferSize;
}

// Returns nothing, so a refused size shows only in BufferSize(). The size must lie between the
// latency and the allocation; taking it moves both offsets to 0, and whatever was pending is
// dropped.
void CMiniportWaveCyclicStreamUsbAudio::SetBufferSize(ULONG BufferSize)
{
    // A size of 0 would leave the offsets nothing to wrap at.
    if (BufferSize == 0 || BufferSize > m_AllocatedSize || BufferSize < m_Latency)
        return;
    m_BufferSize = BufferSize;
    m_WriteOffset = 0;
    m_ReadOffset = 0;
}

PVOID CMiniportWaveCyclicStreamUsbAudio::SystemAddress()
{
    return m_Buffer;
}

// Gives the virtual address in the physical type. It serves only as an identifier for the buffer
// and must not be programmed into hardware.
PHYSICAL_ADDRESS CMiniportWaveCyclicStreamUsbAudio::PhysicalAddress()
{
    PHYSICAL_ADDRESS address;
    address.QuadPart = LONGLONG(LONG_PTR(m_Buffer));
    return address;
}

PADAPTER_OBJECT CMiniportWaveCyclicStreamUsbAudio::GetAdapterObject()
{
    return NULL;
}

// Destination is an address inside the cyclic buffer, and the copy wraps at its end. In a buffer
// of 1000 bytes, 300 bytes to offset 900 go as 100 at the end and 200 at the start.
void CMiniportWaveCyclicStreamUsbAudio::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    // Unsigned on purpose: an address below the buffer becomes a huge offset, and the single upper
    // test refuses it as well.
    const ULONG_PTR offset = static_cast<PUCHAR>(Destination) - m_Buffer;
    if (m_Buffer == NULL || offset >= m_BufferSize)
        return;
    if (ByteCount > m_BufferSize)
        ByteCount = m_BufferSize;
    const ULONG first = ByteCount < m_BufferSize - offset ? ByteCount : ULONG(m_BufferSize - offset);
    RtlCopyMemory(m_Buffer + offset, Source, first);
    if (ByteCount > first)
        RtlCopyMemory(m_Buffer, static_cast<PUCHAR>(Source) + first, ByteCount - first);
}

// The capture counterpart of CopyTo, with the same offset test, clamp and split. It also returns
// each piece to the engine, so every captured byte must be read through here, or through
// ConvertAsioPart, for the space to be used again.
void CMiniportWaveCyclicStreamUsbAudio::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount)
{
    const ULONG_PTR offset = static_cast<PUCHAR>(Source) - m_Buffer;
    if (m_Buffer == NULL || offset >= m_BufferSize)
        return;
    if (ByteCount > m_BufferSize)
        ByteCount = m_BufferSize;
    const ULONG first = ByteCount < m_BufferSize - offset ? ByteCount : ULONG(m_BufferSize - offset);
    // Copy first, queue second: once a piece is queued the engine may overwrite it.
    RtlCopyMemory(Destination, m_Buffer + offset, first);
    // What was read is free space for the capture engine again.
    Adapter()->QueueCaptureBuffer(m_Buffer + offset, first);
    if (ByteCount > first)
    {
        RtlCopyMemory(static_cast<PUCHAR>(Destination) + first, m_Buffer, ByteCount - first);
        Adapter()->QueueCaptureBuffer(m_Buffer, ByteCount - first);
    }
}

// ---------------------------------------------------------------------------------------
// Relay targets

ULONG CMiniportWaveCyclicStreamUsbAudio::GetPendingBytes() const
{
    if (m_ReadOffset == m_WriteOffset)
        return 0;
    if (m_ReadOffset < m_WriteOffset)
        return m_WriteOffset - m_ReadOffset;
    return m_BufferSize - m_ReadOffset + m_WriteOffset;
}

// Keeps PumpAsio to one caller at a time, since it moves offsets and toggles halves without a
// lock. A call that finds the guard taken returns at once, so a waiter can never spin here.
VOID CMiniportWaveCyclicStreamUsbAudio::GuardedPumpAsio(BOOLEAN Toggle)
{
    // A pump already running is not waited for and not repeated.
    if (InterlockedExchange(&m_PumpGuard, 1) != 0)
        return;
    PumpAsio(Toggle);
    InterlockedExchange(&m_PumpGuard, 0);
}

ULONG CMiniportWaveCyclicStreamUsbAudio::GetHalfBytes() const
{
    return m_AsioBuffer.GetHalfBufferFrames() * m_BlockAlign;
}

// Asks each channel of the held block whether its samples lie inside a device frame of the given
// size. Without channels the answer is TRUE, so SetFormat is not held up when no block exists.
BOOLEAN CMiniportWaveCyclicStreamUsbAudio::AsioChannelsFit(ULONG BlockAlign, ULONG Bits) const
{
    for (ULONG i = 0; i < m_AsioBuffer.GetChannelCount(); ++i)
        if (!m_AsioBuffer.GetChannel(i)->FitsDeviceFrame(Bits / 8, BlockAlign))
            return FALSE;
    return TRUE;
}

// Converts one unbroken piece of the cyclic buffer; the caller has already split at the wrap. On
// capture the piece goes back to the engine after it is copied out, never before.
VOID CMiniportWaveCyclicStreamUsbAudio::ConvertAsioPart(PUCHAR Address, ULONG Bytes, BOOLEAN Capture)
{
    if (Capture)
    {
        m_AsioBuffer.CopyToAsio(Address, Bytes / m_BlockAlign, m_BlockAlign, m_BitsPerSample);
        Adapter()->QueueCaptureBuffer(Address, Bytes);
    }
    else
        m_AsioBuffer.CopyFromAsio(Address, Bytes / m_BlockAlign, m_BlockAlign, m_BitsPerSample);
}

// Splits a range at the end of the buffer into at most two pieces. A range longer than the buffer
// is not clamped as in CopyTo but dropped whole, because part of a half would put the host's block
// out of step.
VOID CMiniportWaveCyclicStreamUsbAudio::ConvertAsio(PUCHAR Address, ULONG Bytes, BOOLEAN Capture)
{
    if (m_Buffer == NULL || m_BlockAlign == 0 || Address < m_Buffer || Address >= m_Buffer + m_BufferSize)
        return;
    if (Bytes > m_BufferSize)
        Bytes = 0;
    const ULONG offset = ULONG(Address - m_Buffer);
    const ULONG first = Bytes < m_BufferSize - offset ? Bytes : m_BufferSize - offset;
    if (first != 0)
        ConvertAsioPart(Address, first, Capture);
    if (Bytes > first)
        ConvertAsioPart(m_Buffer, Bytes - first, Capture);
}

// Moves W on by one half, with or without the host's data. Size 6144, half 2048, W at 4096: W
// becomes 0. Without Convert the half keeps what the buffer held, and only the position moves.
VOID CMiniportWaveCyclicStreamUsbAudio::AdvanceWriteHalf(ULONG HalfBytes, BOOLEAN Convert)
{
    if (m_WriteOffset >= m_BufferSize)
        m_WriteOffset -= m_BufferSize;
    if (Convert)
        ConvertAsio(m_Buffer + m_WriteOffset, HalfBytes, FALSE);
    // The sum is taken in 64 bits so that it cannot wrap before the modulo.
    m_WriteOffset = ULONG((ULONGLONG(m_WriteOffset) + HalfBytes) % m_BufferSize);
}

// Three jobs in one entry: without ASIO it only notifies the port, for ASIO capture it empties the
// cyclic buffer into the host's halves, and for ASIO render it puts answered halves into the
// cyclic buffer. Call it through GuardedPumpAsio when calls may overlap. Toggle matters for render
// alone.
VOID CMiniportWaveCyclicStreamUsbAudio::PumpAsio(BOOLEAN Toggle)
{
    if (!IsAsioActive())
    {
        PPORTWAVECYCLIC port = m_Miniport->GetPort();
        if (port != NULL && m_ServiceGroup != NULL)
            port->Notify(m_ServiceGroup);
        return;
    }
    const ULONG halfFrames = m_AsioBuffer.GetHalfBufferFrames();
    const ULONG halfBytes = halfFrames * m_BlockAlign;
    if (m_Buffer == NULL || m_BufferSize == 0 || halfBytes == 0)
        return;

    if (m_Capture)
    {
        // Each pass fills at most the rest of one half. With halves of 256 frames, position 200
        // and 100 frames pending, room is 56: those are converted, the half is full, and the next
        // pass deals with the other 44.
        for (;;)
        {
            // The captured whole frames that fit into the rest of the current half.
            const ULONG position = m_AsioBuffer.GetPosition();
            const ULONG room = position < halfFrames ? halfFrames - position : 0;
            ULONG frames = GetPendingBytes() / m_BlockAlign;
            if (frames > room)
                frames = room;
            if (frames == 0)
                return;
            const ULONG bytes = frames * m_BlockAlign;
            // R moves only after the conversion, so the bytes stay counted as pending until they
            // have been copied.
            ConvertAsio(m_Buffer + m_ReadOffset, bytes, TRUE);
            m_ReadOffset = ULONG((ULONGLONG(m_ReadOffset) + bytes) % m_BufferSize);
            // A half that is only partly filled ends the pump without a signal; the next call
            // carries on from the block's position.
            if (frames != room)
                return;
            // The halves change before the event is set, so the host wakes with the finished half
            // already released by the driver.
            m_AsioBuffer.ToggleCurrentHalf();
            m_Miniport->SignalRenderStart();
            SignalAsioEvent();
        }
    }

    if (GetState() != KSSTATE_RUN)
        return;
    // Data converted and not yet taken by the render engine.
    const ULONG pending = GetPendingBytes();
    const BOOLEAN holdsEvent = HoldsAsioEvent();
    // Test and clear in one step: an answer that arrives during this pump sets the flag again and
    // is kept for the next one.
    if (InterlockedExchange(&m_OutputReady, 0) != 0)
    {
        // With a capture in ASIO mode the half is set from it here, after the answer was taken:
        // the notification running this pump may have set it before a capture switch of the
        // same instant, which the host has answered since; that half is the one the host has
        // just filled, and would be converted a cycle early (and again at the next answer).
        if (Toggle)
            m_AsioBuffer.ToggleCurrentHalf();
        else
            m_Miniport->AlignRenderHalf(this);
        // One half of W per signal the host answered; only the last gets the host's data. A
        // count already at 0 is left there.
        for (;;)
        {
            // The value is the count left after taking one. With three signals open it gives 2, 1
            // and 0: two halves only move W, and the third is converted.
            const LONG left = m_Miniport->TakePendingSignal();
            if (left < 0)
                break;
            AdvanceWriteHalf(halfBytes, left == 0 ? TRUE : FALSE);
            if (left == 0)
                break;
        }
        // More than a half free beyond the half just converted (pending <= buffer size).
        if (holdsEvent && m_BufferSize - pending > halfBytes && m_BufferSize - pending - halfBytes > halfBytes)
            m_Miniport->SignalRenderStart();
    }
    else if (holdsEvent && m_BufferSize - pending > halfBytes)
        m_Miniport->SignalRenderStart();
}

// Puts the host's current half into the cyclic buffer for ASIO render without waiting for an
// answer or touching the signal count. Other streams ignore the call.
VOID CMiniportWaveCyclicStreamUsbAudio::FirstTimingNotification()
{
    if (m_Capture || !IsAsioActive() || m_Buffer == NULL || m_BufferSize == 0)
        return;
    AdvanceWriteHalf(GetHalfBytes(), TRUE);
}

// Moves R up to W, which makes the buffer count as empty without touching its bytes, and drops an
// answer that no pump has taken yet.
VOID CMiniportWaveCyclicStreamUsbAudio::ClearBuffer()
{
    m_ReadOffset = m_WriteOffset;
    InterlockedExchange(&m_OutputReady, 0);
}

// Capture advances its clock in both modes, and in ASIO mode W follows the clock, which is what
// makes new data pending for PumpAsio. For ASIO render the clock is not advanced; there
// ConsumeBytes and the pump keep the positions.
VOID CMiniportWaveCyclicStreamUsbAudio::AdvancePosition(ULONG Bytes, ULONG Milliseconds)
{
    if (m_Capture)
    {
        m_Clock.Advance(Bytes, Milliseconds);
        if (IsAsioActive())
            m_WriteOffset = m_Clock.GetAdvancedPosition();
    }
    else if (!IsAsioActive())
        m_Clock.Advance(Bytes, Milliseconds);
}

// Restarts the count and links the clock to the adapter's timing sink. An adapter that offers none
// leaves the clock without a new sink, which is not an error.
VOID CMiniportWaveCyclicStreamUsbAudio::ResetClock()
{
    PVOID sink = NULL;
    m_Clock.Reset();
    if (NT_SUCCESS(Adapter()->QueryInterface(IID_ITimingSink, &sink)) && sink != NULL)
    {
        m_Clock.SetTimingSink(static_cast<PTIMINGSINK>(sink));
        // Gives back the reference that QueryInterface added for this method.
        static_cast<PTIMINGSINK>(sink)->Release();
    }
}

VOID CMiniportWaveCyclicStreamUsbAudio::ReportDeviceError(NTSTATUS Status)
{
    if (IsAsioActive())
        m_AsioBuffer.SetErrorStatus(Status);
}

// Queues the next Bytes after R to the render engine, in two pieces when they cross the end, and
// moves R past them. At most one whole buffer is taken per call.
VOID CMiniportWaveCyclicStreamUsbAudio::ConsumeBytes(ULONG Bytes)
{
    if (m_Buffer == NULL || m_BufferSize == 0)
        return;
    if (Bytes > m_BufferSize)
        Bytes = m_BufferSize;
    // One reading of both offsets serves the queueing and the test below, so that they judge the
    // same situation.
    const ULONG read = m_ReadOffset;
    const ULONG write = m_WriteOffset;
    const ULONG first = Bytes < m_BufferSize - read ? Bytes : m_BufferSize - read;
    if (first != 0)
        Adapter()->QueueRenderBuffer(m_Buffer + read, first);
    if (Bytes > first)
        Adapter()->QueueRenderBuffer(m_Buffer, Bytes - first);
    const ULONG next = ULONG((ULONGLONG(read) + Bytes) % m_BufferSize);
    m_ReadOffset = next;
    if (IsAsioActive())
    {
        const BOOLEAN wrapped = ULONGLONG(read) + Bytes >= m_BufferSize ? TRUE : FALSE;
        // R carried past W: the next completion is handled as the first after a start.
        if ((read < write && !wrapped && next > write) || (read > write && wrapped && next > write))
            Adapter()->ResetTiming(m_Capture);
    }
}

// Sets the distance R trails W at an ASIO start: one half plus the delay, less what capture has
// already gathered. Size 6144, 8-byte frames, half 256, delay 96, capture at 32: 320 frames are
// 2560 bytes, and with W at 2048 R lands at 5632.
VOID CMiniportWaveCyclicStreamUsbAudio::SetStartReadOffset(ULONG DelayFrames, ULONG CapturePosition)
{
    if (m_BufferSize == 0 || m_BlockAlign == 0)
        return;
    // Without ASIO, R stays where ConsumeBytes left it: every byte before R has already been
    // queued to the engine and silenced, so moving R back would replay silence.
    if (!IsAsioActive())
        return;
    m_ReadOffset = m_WriteOffset;
    LONGLONG frames = LONGLONG(m_AsioBuffer.GetHalfBufferFrames()) + DelayFrames - CapturePosition;
    // Two thirds of the buffer in frames, 512 in a buffer of 768, so a long delay still leaves a
    // third free for new halves.
    const LONGLONG most = (LONGLONG(m_BufferSize) * 2 / m_BlockAlign) / 3;
    if (frames > most)
        frames = most;
    // The remainder keeps the sign of frames and is smaller than the buffer. A capture position
    // beyond half plus delay makes it negative and puts R ahead of W, so either correction below
    // may be needed, but one is enough.
    LONGLONG bytes = frames * LONGLONG(m_BlockAlign) % LONGLONG(m_BufferSize);
    LONGLONG read = LONGLONG(m_WriteOffset) - bytes;
    if (read < 0)
        read += m_BufferSize;
    if (read >= LONGLONG(m_BufferSize))
        read -= m_BufferSize;
    m_ReadOffset = ULONG(read);
}

// A snapshot: the event can be released as soon as the lock is dropped. Use it to choose a path,
// not to touch the object; SignalAsioEvent looks again under the lock.
BOOLEAN CMiniportWaveCyclicStreamUsbAudio::HoldsAsioEvent()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioEventLock, &irql);
    const BOOLEAN holds = m_AsioEventObject != NULL ? TRUE : FALSE;
    KeReleaseSpinLock(&m_AsioEventLock, irql);
    return holds;
}

// Counts and sets in one locked step, and counts only when there is an event to set. The render
// pump relies on that count to know how many halves the host has been asked for.
VOID CMiniportWaveCyclicStreamUsbAudio::SignalAsioEvent()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioEventLock, &irql);
    if (m_AsioEventObject != NULL)
    {
        // Counted before the host can wake and answer it.
        m_Miniport->AddPendingSignal();
        // The last argument must be FALSE: the spin lock has raised the IRQL, and no wait may
        // follow.
        KeSetEvent(static_cast<PRKEVENT>(m_AsioEventObject), kIoSoundIncrement, FALSE);
    }
    KeReleaseSpinLock(&m_AsioEventLock, irql);
}

VOID CMiniportWaveCyclicStreamUsbAudio::PowerChangeNotify(POWER_STATE PowerState)
{
    // The stream keeps its state across power changes.
    (void)PowerState;
}

// ---------------------------------------------------------------------------------------
// KSPROPSETID_DevicePrivate on the pin

BOOLEAN CMiniportWaveCyclicStreamUsbAudio::AnswerBasicSupport(PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags,
                                                              NTSTATUS* Status)
{
    if (!IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_BASICSUPPORT))
        return FALSE;
    *Status = PropertyHandler_BasicSupport(PropertyRequest, AccessFlags, kNoValueType);
    if (!NT_SUCCESS(*Status))
        TRACE_FAILURE(*Status);
    return TRUE;
}

// Copies the instance data of a SET into the handler's own variable, so later checks and uses see
// one value. Longer data is accepted and its tail ignored. A size of 0 checks only the verb and
// needs no data.
BOOLEAN CMiniportWaveCyclicStreamUsbAudio::ReadSetInstance(PPCPROPERTY_REQUEST PropertyRequest, PVOID Instance,
                                                           ULONG InstanceSize)
{
    if (!IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_SET))
        return FALSE;
    if (InstanceSize == 0)
        return TRUE;
    if (PropertyRequest->Instance == NULL || PropertyRequest->InstanceSize < InstanceSize)
        return FALSE;
    RtlCopyMemory(Instance, PropertyRequest->Instance, InstanceSize);
    return TRUE;
}

// Passes the request to the handler for its id; an unknown id keeps the initial
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::PropertyHandler_DevicePrivate(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;

    switch (PropertyRequest->PropertyItem->Id)
    {
    case KSPROPERTY_DEVICEPRIVATE_ASIO_BUFFERS:
        status = PropertyHandler_AsioBuffers(PropertyRequest);
        break;
    case KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT:
        status = PropertyHandler_AsioEvent(PropertyRequest);
        break;
    case KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT_RELEASE:
        status = PropertyHandler_AsioEventRelease(PropertyRequest);
        break;
    case KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_READY:
        status = PropertyHandler_AsioOutputReady(PropertyRequest);
        break;
    case KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_DELAY:
        status = PropertyHandler_AsioOutputDelay(PropertyRequest);
        break;
    default:
        TRACE_FAILURE(status);
        break;
    }
    TRACE_EXIT(status);
    return status;
}

// SET allocates the host's block and maps it into the calling process; a later GET reports where
// each channel's halves are. ASIO mode begins with a successful SET, and from then on another
// process is refused for both verbs.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::PropertyHandler_AsioBuffers(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    const AsioBufferRequest* request = NULL;
    AsioChannelBufferInfo* info = NULL;
    ULONG count = 0;

    if (AnswerBasicSupport(PropertyRequest, kAccessGetSetBasic, &status))
        goto Exit;
    // The user addresses are valid only in the process that holds the mapping.
    if (IsAsioActive() && m_AsioBuffer.GetMappingProcess() != PsGetCurrentProcess())
        TRACE_FAILURE_GOTO(status, Exit);

    if (IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_SET))
    {
        // The block's channels are checked against the format, which may change only while the
        // stream is stopped or acquired; SetFormat keeps them inside the frame from then on.
        if (GetState() != KSSTATE_STOP && GetState() != KSSTATE_ACQUIRE)
            TRACE_FAILURE_GOTO(status, Exit);
        // The fixed part must be present before ChannelCount may be read, and the count then gives
        // the length that the whole request must have. That comparison is in 64 bits, so a huge
        // count cannot wrap into a small size.
        if (PropertyRequest->Instance == NULL || PropertyRequest->InstanceSize < sizeof(AsioBufferRequest))
            TRACE_FAILURE_GOTO(status, Exit);
        request = static_cast<const AsioBufferRequest*>(PropertyRequest->Instance);
        if (request->ChannelCount == 0 ||
            ULONGLONG(PropertyRequest->InstanceSize) < AsioBufferRequestBytes(request->ChannelCount))
            TRACE_FAILURE_GOTO(status, Exit);
        // One block per stream: a second SET is refused even for the process that owns the first.
        if (IsAsioActive())
            TRACE_FAILURE_GOTO(status, Exit);
        status = m_AsioBuffer.AllocateAndMapForUserSpace(request, m_Channels);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
        // Half 1 is current at the start, so the first toggle leads to half 0.
        m_AsioBuffer.SetCurrentHalf(1);
        PropertyRequest->ValueSize = 0;
        goto Exit;
    }
    if (!IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_GET))
        TRACE_FAILURE_GOTO(status, Exit);

    count = m_AsioBuffer.GetChannelCount();
    // No channels means no block has been set up. The caller's buffer must hold all entries, since
    // no partial list is returned.
    if (count == 0 || PropertyRequest->Value == NULL ||
        ULONGLONG(PropertyRequest->ValueSize) < ULONGLONG(count) * sizeof(AsioChannelBufferInfo))
        TRACE_FAILURE_GOTO(status, Exit);
    info = static_cast<AsioChannelBufferInfo*>(PropertyRequest->Value);
    for (ULONG i = 0; i < count; ++i)
    {
        CAsioBuffer* channel = m_AsioBuffer.GetChannel(i);
        info[i].Channel = channel->GetChannel();
        info[i].SampleType = channel->GetSampleType();
        // The channel's frame count covers both halves, and the host is told the length of one.
        info[i].HalfFrames = channel->GetBufferFrames() / 2;
        // User mode reads only its own addresses: kernel addresses stay in the kernel.
        info[i].KernelHalf0 = 0;
        info[i].KernelHalf1 = 0;
        info[i].UserHalf0 = ULONG(ULONG_PTR(channel->GetUserHalf(0)));
        info[i].UserHalf1 = ULONG(ULONG_PTR(channel->GetUserHalf(1)));
        channel->Clear(0);
    }
    PropertyRequest->ValueSize = count * sizeof(AsioChannelBufferInfo);
    status = STATUS_SUCCESS;

Exit:
    TRACE_EXIT(status);
    return status;
}

// Takes a reference to the host's event and keeps the handle next to it, only to recognise the
// matching release. One event at a time; another SET fails until the first is released.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::PropertyHandler_AsioEvent(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    AsioBufferEvent handle = 0;
    PVOID object = NULL;
    BOOLEAN stored = FALSE;
    BOOLEAN held = FALSE;
    KIRQL irql;

    if (AnswerBasicSupport(PropertyRequest, kAccessGetSetBasic, &status))
        goto Exit;
    if (!ReadSetInstance(PropertyRequest, &handle, sizeof(handle)) || handle == 0)
        TRACE_FAILURE_GOTO(status, Exit);
    // An early answer for the common case. It decides nothing, as the lock is dropped before the
    // handle is resolved, which must not be done at raised IRQL.
    KeAcquireSpinLock(&m_AsioEventLock, &irql);
    held = m_AsioEventHandle != 0 || m_AsioEventObject != NULL ? TRUE : FALSE;
    KeReleaseSpinLock(&m_AsioEventLock, irql);
    if (held)
        TRACE_FAILURE_GOTO(status, Exit);

    // UserMode makes the kernel check the caller's own rights to the handle, and the object type
    // ensures that KeSetEvent later really gets an event.
    status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(ULONG_PTR(handle)), EVENT_MODIFY_STATE | SYNCHRONIZE,
                                       *ExEventObjectType, UserMode, &object, NULL);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // A second SET racing this one: the first to store keeps its event.
    KeAcquireSpinLock(&m_AsioEventLock, &irql);
    if (m_AsioEventHandle == 0 && m_AsioEventObject == NULL)
    {
        m_AsioEventObject = object;
        m_AsioEventHandle = handle;
        stored = TRUE;
    }
    KeReleaseSpinLock(&m_AsioEventLock, irql);
    if (!stored)
    {
        // The losing SET returns its own reference, or the event object would never go away.
        ObfDereferenceObject(object);
        status = STATUS_INVALID_DEVICE_REQUEST;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    PropertyRequest->ValueSize = 0;

Exit:
    TRACE_EXIT(status);
    return status;
}

// Works only with the handle value that was set; another value leaves the event in place and
// fails. After success a new event may be set.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::PropertyHandler_AsioEventRelease(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    AsioBufferEvent handle = 0;
    PVOID object = NULL;
    KIRQL irql;

    if (AnswerBasicSupport(PropertyRequest, kAccessGetSetBasic, &status))
        goto Exit;
    if (!ReadSetInstance(PropertyRequest, &handle, sizeof(handle)) || handle == 0)
        TRACE_FAILURE_GOTO(status, Exit);
    // The pointer leaves the stream under the lock the signal takes: no signal reaches the
    // object once it is dereferenced below.
    KeAcquireSpinLock(&m_AsioEventLock, &irql);
    if (handle == m_AsioEventHandle)
    {
        object = m_AsioEventObject;
        m_AsioEventObject = NULL;
        m_AsioEventHandle = 0;
    }
    KeReleaseSpinLock(&m_AsioEventLock, irql);
    if (object == NULL)
        TRACE_FAILURE_GOTO(status, Exit);
    ObfDereferenceObject(object);
    PropertyRequest->ValueSize = 0;
    status = STATUS_SUCCESS;

Exit:
    TRACE_EXIT(status);
    return status;
}

// The host reports that it has filled its half. The flag holds one answer, so several before a
// pump merge into one; the count of pending signals tells the pump how many halves to advance.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::PropertyHandler_AsioOutputReady(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;

    if (AnswerBasicSupport(PropertyRequest, kAccessSetBasic, &status))
        goto Exit;
    if (!ReadSetInstance(PropertyRequest, NULL, 0))
        TRACE_FAILURE_GOTO(status, Exit);
    // The flag first: the adapter's OutputReady may run the pump, which consumes it.
    InterlockedExchange(&m_OutputReady, 1);
    Adapter()->OutputReady();
    PropertyRequest->ValueSize = 0;
    status = STATUS_SUCCESS;

Exit:
    TRACE_EXIT(status);
    return status;
}

// Passes the delay on and shortens m_Latency to match. The shorter latency takes effect when
// PrepareStream next sizes the buffer, and at once as the lower limit in SetBufferSize.
NTSTATUS CMiniportWaveCyclicStreamUsbAudio::PropertyHandler_AsioOutputDelay(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    AsioOutputDelay delay = 0;
    ULONG base = 0;
    ULONGLONG cut = 0;

    if (AnswerBasicSupport(PropertyRequest, kAccessSetBasic, &status))
        goto Exit;
    if (!ReadSetInstance(PropertyRequest, &delay, sizeof(delay)))
        TRACE_FAILURE_GOTO(status, Exit);
    m_Miniport->OutputDelay(delay);
    // The adapter clamps the delay; the latency follows the value it keeps, and a k from user
    // mode cannot wrap the product.
    if (delay < kOutputDelayMinimum)
        delay = kOutputDelayMinimum;
    if (delay > kOutputDelayMaximum)
        delay = kOutputDelayMaximum;
    // Computed afresh and not taken from m_Latency, so that repeated requests do not add up their
    // cuts.
    base = ComputeLatencyBytes(m_Capture);
    // At 48000 Hz a delay of 4 is 96 frames, 768 bytes with 8-byte frames, which takes a base of
    // 7680 to 6912. Dividing before multiplying by the frame keeps the cut in whole frames.
    cut = ULONGLONG(m_Rate) * delay / kHalfMillisecondsPerSecond * m_BlockAlign;
    // A cut above the base is left out altogether and the latency stays at the base, so the
    // unsigned difference cannot wrap.
    m_Latency = cut > base ? base : ULONG(base - cut);
    PropertyRequest->ValueSize = 0;
    status = STATUS_SUCCESS;

Exit:
    TRACE_EXIT(status);
    return status;
}
