// One pin instance of the "Wave" filter: the render or the capture stream. The port drives it
// through IMiniportWaveCyclicStream (format, state, position) and moves the client's audio
// through its cyclic buffer, for which the stream is its own DMA channel (plain non-paged
// memory, tag "USBA"). Each state step calls the adapter's stream control; the USB engines'
// completions advance the position clock through the miniport's UpdatePosition, and
// GetPosition interpolates between them.
//
// Life: made zero-filled by the miniport's NewStream, which keeps it in its slot for the
// direction without a reference; the port's last Release destroys it. The destructor steps
// the state down to STOP, lets the adapter forget the format, takes the stream out of the
// miniport's slot (waiting until no relay uses it any more), then frees the cyclic buffer,
// the ASIO block and event, and the service group.
//
// The port calls the stream and DMA interfaces one at a time from its request path at or
// below DISPATCH_LEVEL (Init, SetFormat, SetState and the destructor at PASSIVE_LEVEL). The
// relay targets below are called by the miniport from the engines' threads and completions,
// up to DISPATCH_LEVEL.
#pragma once

#include <portcls.h>

#include "../adapter/adapter_interfaces.h"
#include "../pool_object.h"
#include "asio_buffer.h"
#include "position_clock.h"

class CMiniportWaveCyclicUsbAudio;

class CMiniportWaveCyclicStreamUsbAudio : public IMiniportWaveCyclicStream,
                                          public IDmaChannel,
                                          public CUnknown,
                                          public CPoolObject
{
public:
    DECLARE_STD_UNKNOWN();

    explicit CMiniportWaveCyclicStreamUsbAudio(PUNKNOWN OuterUnknown);
    ~CMiniportWaveCyclicStreamUsbAudio() override;

    // Keeps the miniport (no reference), makes the service group (*ServiceGroup gets it with a
    // reference of its own), checks the format against the pin, allocates the cyclic buffer and
    // gives the format to the adapter. STATUS_INVALID_DEVICE_REQUEST for a format that is not
    // a whole, consistent wave format the pin can carry; else the failure of the service
    // group, the allocation or the adapter (then *ServiceGroup is NULL). PASSIVE_LEVEL.
    NTSTATUS Init(CMiniportWaveCyclicUsbAudio* Miniport, ULONG PinId, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                  PSERVICEGROUP* ServiceGroup);

    // ---- IMiniportWaveCyclicStream ----
    NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) override;
    ULONG SetNotificationFreq(ULONG Interval, PULONG FrameSize) override;
    NTSTATUS SetState(KSSTATE State) override;
    NTSTATUS GetPosition(PULONG Position) override;
    NTSTATUS NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;
    void Silence(PVOID Buffer, ULONG ByteCount) override;

    // ---- IDmaChannel ----
    NTSTATUS AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override;
    void FreeBuffer() override;
    ULONG TransferCount() override;
    ULONG MaximumBufferSize() override;
    ULONG AllocatedBufferSize() override;
    ULONG BufferSize() override;
    void SetBufferSize(ULONG BufferSize) override;
    PVOID SystemAddress() override;
    PHYSICAL_ADDRESS PhysicalAddress() override;
    PADAPTER_OBJECT GetAdapterObject() override;
    void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
    void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

    // ---- Format and size routines ----

    // The WAVEFORMATEX of an audio format (after the header, or after the header and the two
    // words of a sound-buffer description), or NULL. The format comes from user mode: NULL
    // also when FormatSize does not cover the wave format, or, for tag 0xFFFE, its extensible
    // part.
    static PWAVEFORMATEX FindWaveFormat(PKSDATAFORMAT DataFormat);
    // TRUE with the normalised tag (1 PCM, 3 IEEE float, 6 A-law, 7 mu-law); FALSE, tag 0,
    // for anything else. A 0xFFFE format must lie within a whole WAVEFORMATEXTENSIBLE.
    static BOOLEAN IsFormatSupported(const WAVEFORMATEX* WaveFormat, PUSHORT FormatTag);
    // Bytes: the larger of 100 ms and 23040 frames, in 32-bit arithmetic.
    static ULONG ComputeBufferSize(ULONG BlockAlign, ULONG Rate);
    // Bytes of FramesPerTransfer ms x TransfersInFlight at Rate (whole frames per ms).
    static ULONG ComputeLatencyBytes(ULONG BlockAlign, ULONG Rate, ULONG FramesPerTransfer, ULONG TransfersInFlight);
    // The stream's latency for its direction, from the tuning values.
    ULONG ComputeLatencyBytes(BOOLEAN Capture) const;

    // ---- KSPROPSETID_DevicePrivate on this pin instance ----
    //
    // PASSIVE_LEVEL, in the requesting thread and process (the user mapping of id 0 needs it).
    // Instance and value come from user mode and are read and written only within the sizes
    // the request gives. Every failed check and every verb a handler does not serve answers
    // STATUS_INVALID_DEVICE_REQUEST and changes nothing; a basic-support request is answered
    // before anything else.

    // By id: 0 AsioBuffers, 1 AsioEvent, 2 AsioEventRelease, 3 AsioOutputReady, 4 AsioOutputDelay.
    NTSTATUS PropertyHandler_DevicePrivate(PPCPROPERTY_REQUEST PropertyRequest);
    // SET allocates and maps the shared block (AsioBufferRequest instance) in STOP or ACQUIRE,
    // with CurrentHalf 1; GET writes one AsioChannelBufferInfo per channel (kernel addresses 0)
    // and clears the halves, in the process that holds the mapping only.
    NTSTATUS PropertyHandler_AsioBuffers(PPCPROPERTY_REQUEST PropertyRequest);
    // SET references the event of the AsioBufferEvent handle (EVENT_MODIFY_STATE | SYNCHRONIZE,
    // UserMode): one per stream.
    NTSTATUS PropertyHandler_AsioEvent(PPCPROPERTY_REQUEST PropertyRequest);
    // SET drops the held event when the instance names its handle.
    NTSTATUS PropertyHandler_AsioEventRelease(PPCPROPERTY_REQUEST PropertyRequest);
    // SET: the output-ready flag, then the adapter's OutputReady. Reads no data.
    NTSTATUS PropertyHandler_AsioOutputReady(PPCPROPERTY_REQUEST PropertyRequest);
    // SET: the output delay k (AsioOutputDelay) to the adapter; the latency loses k half-ms.
    NTSTATUS PropertyHandler_AsioOutputDelay(PPCPROPERTY_REQUEST PropertyRequest);

    // ---- Relay targets (the miniport holds a use of the slot around each call) ----

    // The pump's entry guard: PumpAsio when no other pump of this stream runs, else nothing.
    VOID GuardedPumpAsio(BOOLEAN Toggle);
    // Outside ASIO mode the port services the stream's group. In ASIO mode capture moves the
    // captured bytes into the current half, switching and signalling at each full half; render
    // (in RUN) answers an output-ready by converting the host's half (toggling first when Toggle,
    // else taking the half from a capture stream in ASIO mode once the answer is seen) and moving
    // W a half per pending signal, and signals the render start when room is free.
    // No allocation or wait; besides the event lock only the miniport's slot lock is taken, for
    // a moment. Up to DISPATCH_LEVEL.
    VOID PumpAsio(BOOLEAN Toggle);
    // Render in ASIO mode: converts one half (silence) at W ahead of the host. Else nothing.
    VOID FirstTimingNotification();
    // R := W; the output-ready flag 0.
    VOID ClearBuffer();
    // Advances the position clock (UpdatePosition); in capture ASIO mode W follows the device.
    VOID AdvancePosition(ULONG Bytes, ULONG Milliseconds);
    // Restarts the position clock and gives it the adapter's timing sink (render).
    VOID ResetClock();
    // In ASIO mode the device-gone status goes to the shared header.
    VOID ReportDeviceError(NTSTATUS Status);
    // The render engine took Bytes from R: they go back to the adapter as render regions.
    VOID ConsumeBytes(ULONG Bytes);
    // Places R for the first render transfer after a start.
    VOID SetStartReadOffset(ULONG DelayFrames, ULONG CapturePosition);
    // One more pending signal and KeSetEvent on the held ASIO event, under the event lock, so a
    // release never lets the object go under a signal; nothing without one.
    VOID SignalAsioEvent();
    VOID PowerChangeNotify(POWER_STATE PowerState);

    BOOLEAN IsCapture() const { return m_Capture; }
    BOOLEAN IsAsioActive() const { return m_AsioBuffer.GetChannelCount() != 0 ? TRUE : FALSE; }
    BOOLEAN HoldsAsioEvent();
    CAsioDeviceBuffer& GetAsioBuffer() { return m_AsioBuffer; }
    ULONG GetAsioPosition() const { return m_AsioBuffer.GetPosition(); }
    KSSTATE GetState() const { return KSSTATE(ReadULongNoFence(&m_State)); }
    // TRUE while an output-ready waits for the render pump.
    BOOLEAN IsOutputReadyPending() const { return m_OutputReady != 0 ? TRUE : FALSE; }
    ULONG GetBlockAlign() const { return m_BlockAlign; }
    ULONG GetLatency() const { return m_Latency; }
    ULONG GetWriteOffset() const { return m_WriteOffset; }
    ULONG GetReadOffset() const { return m_ReadOffset; }
    // Bytes written and not yet read: W - R around the buffer.
    ULONG GetPendingBytes() const;

private:
    // TRUE for a basic-support request, answered with AccessFlags and no value type (*Status its
    // status, a failure traced here); FALSE, *Status untouched, for any other request.
    static BOOLEAN AnswerBasicSupport(PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags, NTSTATUS* Status);
    // TRUE for a SET whose instance holds InstanceSize bytes, copied to Instance (0: no instance
    // is needed or read); FALSE, Instance untouched, for anything else.
    static BOOLEAN ReadSetInstance(PPCPROPERTY_REQUEST PropertyRequest, PVOID Instance, ULONG InstanceSize);
    // The checks Init and SetFormat share: a whole wave format of a supported tag whose block
    // align is channels x bits / 8 (bits a multiple of 8, at least one channel, a rate), and
    // whose buffer is no larger than the pin's largest data range needs. STATUS_SUCCESS with the
    // tag and the wave format; else STATUS_INVALID_DEVICE_REQUEST.
    NTSTATUS CheckFormat(PKSDATAFORMAT DataFormat, ULONG Rate, PWAVEFORMATEX* WaveFormat, PUSHORT FormatTag);
    NTSTATUS PrepareStream();
    NTSTATUS UnprepareStream();
    NTSTATUS StartRunning();
    NTSTATUS StopRunning();
    VOID ResetClockAndOffsets();
    PADAPTERUSBAUDIO Adapter() const;
    // Converts Bytes between the cyclic buffer at Address and the ASIO block: from the host's
    // half (render), or into the current half (Capture). The part past the buffer's end is at
    // its start. Bytes above the buffer size move nothing.
    VOID ConvertAsio(PUCHAR Address, ULONG Bytes, BOOLEAN Capture);
    // One part of ConvertAsio, inside the buffer; a captured part goes back to the adapter as
    // free capture space.
    VOID ConvertAsioPart(PUCHAR Address, ULONG Bytes, BOOLEAN Capture);
    // Render: W wrapped into the buffer, then on by HalfBytes, converting the host's half there
    // first when Convert.
    VOID AdvanceWriteHalf(ULONG HalfBytes, BOOLEAN Convert);
    // Bytes of one half in the cyclic buffer: GetHalfBufferFrames x block align.
    ULONG GetHalfBytes() const;
    // TRUE when every channel of the held block lies inside a device frame of BlockAlign bytes
    // of Bits-bit samples (no block: TRUE).
    BOOLEAN AsioChannelsFit(ULONG BlockAlign, ULONG Bits) const;

    VOID StoreState(KSSTATE State) { WriteULongNoFence(&m_State, ULONG(State)); }
    // Set by the client's state requests and read without a lock by the engines' notification
    // paths (the ASIO pump works only in RUN): one 32-bit load or store each (GetState,
    // StoreState).
    volatile ULONG m_State;                  // a KSSTATE; STOP when constructed
    CMiniportWaveCyclicUsbAudio* m_Miniport; // not counted: the port keeps it alive
    ULONG m_PinId;                           // -1 until Init
    BOOLEAN m_Capture;
    PUCHAR m_Buffer;       // the cyclic buffer (non-paged, "USBA")
    ULONG m_AllocatedSize; // bytes
    ULONG m_BufferSize;    // bytes in use, at most m_AllocatedSize
    USHORT m_Channels;
    USHORT m_BitsPerSample;
    ULONG m_Rate;        // Hz
    ULONG m_BlockAlign;  // bytes per frame
    USHORT m_FormatTag;  // normalised tag given to the adapter
    ULONG m_WriteOffset; // W, bytes
    ULONG m_ReadOffset;  // R, bytes
    ULONG m_Latency;     // bytes
    CAsioDeviceBuffer m_AsioBuffer;
    KSPIN_LOCK m_AsioEventLock;   // leaf lock: guards the two fields below
    ULONG m_AsioEventHandle;      // user-mode handle of the ASIO event
    PVOID m_AsioEventObject;      // referenced event object
    PSERVICEGROUP m_ServiceGroup; // one reference
    volatile LONG m_OutputReady;  // interlocked
    CStreamPositionClock m_Clock;
    volatile LONG m_PumpGuard; // interlocked: 1 while a pump runs
};
