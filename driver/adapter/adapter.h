// The adapter of one started device, CAdapterUsbAudio, and the driver's entry points. The
// port-class driver calls DriverEntry, AddDevice and StartDevice, and the adapter's power
// interface; the miniport and its streams reach the device through IAdapterUsbAudio. The
// adapter embeds the audio-class device model and owns the filter description "Wave" is
// published with, the stream formats and the engines' objects.
//
// Locks: the adapter mutex is the driver's outermost lock. Stream control, CheckDataRange,
// SetDefaultSampleRate, SetDsdMode and the power change to D0 take it; the engines' threads and
// completion routines never do.
#pragma once

#include <portcls.h>

#include "../filter/usb_audio_filter.h"
#include "../pool_object.h"
#include "../usb/usb_audio.h"
#include "adapter_interfaces.h"
#include "endpoint_registry.h"

// ---------------------------------------------------------------------------------------
// Entry points.

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName);
VOID DriverUnload(PDRIVER_OBJECT DriverObject);
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// The adapter, constructed, with one reference (ClassId is not looked at).
// STATUS_INSUFFICIENT_RESOURCES when it cannot be allocated.
NTSTATUS CreateAdapterUsbAudio(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType);

// A miniport's create routine, as InstallPortSubdevice calls it.
typedef NTSTATUS (*PFNCREATEMINIPORT)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType);

// "Wave": a wave-cyclic port with the driver's miniport. The port and miniport references it
// gets back are released at once (the device holds the registration).
NTSTATUS InstallWaveSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN UnknownAdapter);
// A new port of PortClassId with a miniport of CreateMiniport, initialised on the device and
// registered under Name. When asked for, *OutPortUnknown and *OutMiniportUnknown receive the
// two IUnknown pointers with a reference each.
NTSTATUS InstallPortSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PWSTR Name, REFCLSID PortClassId,
                              PFNCREATEMINIPORT CreateMiniport, PUNKNOWN UnknownAdapter, PUNKNOWN* OutPortUnknown,
                              PUNKNOWN* OutMiniportUnknown);

// The driver's bytes of a functional device object's extension, after the port-class driver's:
// the physical device object AddDevice received, so each device's start finds its own.
struct AdapterDeviceExtension
{
    PDEVICE_OBJECT PhysicalDeviceObject;
};

// ---------------------------------------------------------------------------------------
// Tuning.

// The absolute key of the tuning values "param1" to "param4".
#define STREAM_TUNING_KEY u"\\Registry\\Machine\\SOFTWARE\\QRN\\Sample Device Performance"

// The values the engines are tuned by; one set per adapter, read at its start.
struct StreamTuningTable
{
    ULONG CaptureStartFrameLead; // frames
    ULONG OutputDelay;           // 1 ms frames, 1..768
    ULONG DriftTrace;            // nonzero: the drift is traced
    ULONG param1;                // render: 1 ms frames per isochronous transfer, 1..5
    ULONG param2;                // render: transfers kept in flight, 1..20
    ULONG param3;                // capture: 1 ms frames per isochronous transfer, 1..5
    ULONG param4;                // capture: transfers kept in flight, 1..20
    ULONG RenderPreRoll;         // milliseconds
};

// What QueryPerformanceParameters reports besides its values.
enum PerformanceParameterFlags : LONG
{
    PerformanceNullOutput = -1,     // an output pointer is NULL
    PerformanceBadDefaults = -2,    // a default is 0 or above its range
    PerformanceKeyMissing = 1,      // the read failed; both defaults used
    PerformanceFramesDefaulted = 2, // frames 0: the default
    PerformanceFramesClamped = 4,   // frames above 5: 5
    PerformanceCountDefaulted = 8,  // transfers 0: the default
    PerformanceCountClamped = 16,   // transfers above 20: 20
};
constexpr ULONG MaxFramesPerTransfer = 5;
constexpr ULONG MaxTransfersInFlight = 20;

// Reads the direction's frames per transfer and transfers in flight from the tuning key (a
// value that is not a 4-byte REG_DWORD counts as missing and takes its default). The sum of
// the flags of what was corrected, 0 when both values were used as read; negative for bad
// arguments (outputs untouched).
LONG QueryPerformanceParameters(BOOLEAN Capture, PULONG FramesPerTransfer, PULONG TransfersInFlight,
                                ULONG DefaultFrames, ULONG DefaultTransfers);

// ---------------------------------------------------------------------------------------
// The adapter's records.

// A format of one direction: as the client sees it or as it goes over USB.
struct StreamFormat
{
    USHORT FormatTag;
    ULONG Channels;
    ULONG Bits;
    ULONG Rate; // Hz
    ULONG BlockAlign;
};

// A client region in the render or capture queue (from the adapter's lookaside list of queue
// nodes).
struct StreamQueueNode
{
    LIST_ENTRY Link;
    PUCHAR Start;
    PUCHAR Current;
    ULONG BytesLeft;
};

class CAdapterUsbAudio;

// One transfer request of an engine (from the adapter's lookaside list of requests).
struct StreamTransferRequest
{
    PUCHAR Buffer; // non-paged
    PMDL Mdl;
    ULONG UsbBytes;
    ULONG StartFrame;
    CAdapterUsbAudio* Adapter;
    ULONG FeedbackValue;
    LIST_ENTRY Link;
    PIO_WORKITEM WorkItem;
};

// Per direction: transfer sizing, the client and USB formats and the engine's objects.
struct StreamDirectionState
{
    StreamFormat ClientFormat;
    StreamFormat UsbFormat;
    BOOLEAN FormatSet;
    ULONG BufferBytes;
    ULONG NominalBytesPerTransfer;
    LONG FewestExtraFrames;
    LONG MostExtraFrames;
    PKTHREAD Thread; // referenced; exchanged atomically by the stopper
    KEVENT StopEvent;
    KEVENT IdleEvent;
    KEVENT ErrorEvent;
    KEVENT RunEvent;
    KSEMAPHORE SlotSemaphore;
    KSPIN_LOCK QueueLock;
    LIST_ENTRY Queue; // of StreamQueueNode
    KSPIN_LOCK InFlightLock;
    ULONG InFlight;
    // Capture: the next transfer starts afresh; render: re-base. Capture completions read
    // and write both on any processor: interlocked only.
    LONG volatile FreshStart;
    ULONG volatile StartFrame; // bus frame number
};

// What the capture engine did since the adapter was made; each field only changes
// interlocked.
struct CaptureEngineStatistics
{
    LONG ChainsStarted;   // chains the capture thread started
    LONG ChainsStarved;   // chains ended for want of buffer bytes, a buffer or a request
    LONG Recoveries;      // recoveries after a capture error
    LONG RestartBackoffs; // 25 ms pauses before a chain start after a starved chain or a recovery
};

// What the render engine did since the adapter was made; each field only changes
// interlocked.
struct RenderEngineStatistics
{
    LONG TransfersSubmitted;   // render transfers the transport accepted
    LONG PartialTransfers;     // of them, shorter than planned: the queue held less
    LONG EmptySteps;           // transfer steps that sent nothing for want of client data
    LONG TransfersFailed;      // failed or empty completions and refused submissions
    LONG Recoveries;           // recoveries after a render error
    LONG RestartBackoffs;      // 25 ms pauses before a restart after a recovery
    LONG FeedbackReadsFailed;  // feedback reads that completed with a failed status
    LONG FeedbackRestarts;     // feedback chains that read again after a failed read
    LONG ParkedResumed;        // parked first requests resubmitted by OutputReady
    LONG ParkedTakenBack;      // parked first requests ended by stop, hold or recovery
    LONG WorkItemsFailed;      // work items that could not be had (the chain ended)
    LONG TransfersInFlightMax; // the most render transfers submitted at once
};

// The routines stream control starts the engines with. Each thread routine receives the
// adapter as its context, runs at PASSIVE_LEVEL until the direction's stop event is signalled,
// closes the direction's streaming interface and ends. WaitForClockStable runs at PASSIVE_LEVEL
// in the starter's thread; DueTime is in 100 ns units, negative and relative as KeSetTimer
// takes it (-1000000 is 100 ms); TRUE once the render clock is stable before it passes.
struct StreamThreadRoutines
{
    PKSTART_ROUTINE Render;
    PKSTART_ROUTINE Capture;
    BOOLEAN (*WaitForClockStable)(CAdapterUsbAudio* Adapter, LONGLONG DueTime);
};

// ---------------------------------------------------------------------------------------

class CAdapterUsbAudio : public IAdapterUsbAudio,
                         public IAdapterPowerManagement,
                         public IDsdNativeMode,
                         public ITimingSink,
                         public CUnknown,
                         public CPoolObject
{
public:
    explicit CAdapterUsbAudio(PUNKNOWN UnknownOuter);
    ~CAdapterUsbAudio() override;

    DECLARE_STD_UNKNOWN()

    // ---- IAdapterUsbAudio ----

    NTSTATUS Init(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT FunctionalDeviceObject) override;
    NTSTATUS SetMiniport(PMINIPORTWAVECYCLICUSBAUDIO Miniport) override;
    NTSTATUS GetPinFormat(ULONG PinId, PULONG MaxChannels, PULONG MinBits, PULONG MaxBits, PULONG MinRate,
                          PULONG MaxRate) override;
    NTSTATUS GetFormatCapabilities(BOOLEAN Capture, PULONG MaxChannels, PULONG MinBits, PULONG MaxBits, PULONG MinRate,
                                   PULONG MaxRate) override;
    NTSTATUS SetStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate) override;
    NTSTATUS ResetStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate) override;
    VOID ClearStreamFormat(BOOLEAN Capture) override;
    NTSTATUS StartStream(BOOLEAN Capture) override;
    NTSTATUS PauseStream(BOOLEAN Capture) override;
    NTSTATUS StopStream(BOOLEAN Capture) override;
    NTSTATUS RunStream(BOOLEAN Capture) override;
    NTSTATUS HoldStream(BOOLEAN Capture) override;
    VOID QueueRenderBuffer(PVOID Address, ULONG Bytes) override;
    VOID QueueCaptureBuffer(PVOID Address, ULONG Bytes) override;
    NTSTATUS RecordStartTime() override;
    VOID OutputReady() override;
    VOID RenderPositionNotify() override;
    VOID RenderNotifyLocked() override;
    PPCFILTER_DESCRIPTOR GetFilterDescriptor() override;
    NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST PropertyRequest) override;
    NTSTATUS PropertyHandler_JackDescription(PPCPROPERTY_REQUEST PropertyRequest) override;
    NTSTATUS PropertyHandler_JackDescription2(PPCPROPERTY_REQUEST PropertyRequest) override;
    VOID OutputDelay(ULONG Frames) override;
    NTSTATUS CheckDataRange(ULONG PinId, PULONG Channels, PULONG MinBits, PULONG MaxBits, PULONG MinRate,
                            PULONG MaxRate) override;
    NTSTATUS SetDsdMode(USHORT Mode) override;
    NTSTATUS GetSignalProcessingModes(ULONG PinId, GUID* Modes, PULONG Count) override;
    ULONG GetBufferBytes(BOOLEAN Capture) override;
    NTSTATUS GetDefaultSampleRate(PULONG Rate) override;
    NTSTATUS SetDefaultSampleRate(ULONG Rate) override;
    NTSTATUS GetSampleRateRange(PULONG MinRate, PULONG MaxRate) override;
    VOID ResetTiming(BOOLEAN Capture) override;
    NTSTATUS SendDeviceStart() override;
    VOID GetStreamTuning(BOOLEAN Capture, PULONG MillisecondsPerTransfer, PULONG TransfersInFlight) override;

    // ---- IAdapterPowerManagement ----

    void PowerChangeState(POWER_STATE NewState) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    // ---- IDsdNativeMode ----

    NTSTATUS SetMode(USHORT Mode) override { return SetDsdMode(Mode); }
    BOOLEAN IsSupported() override { return IsDsdNativeModeSupported(); }

    // ---- ITimingSink ----

    // FALSE: the adapter wants no further reports.
    BOOLEAN OnPosition(ULONGLONG Milliseconds, ULONG Position) override;

    // ---- Adapter operations ----

    BOOLEAN IsDsdNativeModeSupported() const { return m_DsdNativeSupported != 0; }
    // The pin's record, or NULL when the id is not below the filter's pin count.
    FilterPinRecord* GetPinRecord(ULONG PinId);
    // TRUE when the pin's chain reaches a USB streaming terminal that is not an input terminal.
    BOOLEAN IsCapturePin(ULONG PinId);

    // The device's instance path and endpoint names (endpoint_registry.h).
    NTSTATUS LocateDeviceInstance();
    NTSTATUS LocateEndpoints();
    NTSTATUS ReadEndpointSampleRate(PULONG Rate);
    NTSTATUS EnsureEndpoints();
    NTSTATUS WriteEndpointSampleRate(ULONG Rate);

    // What the adapter was started with, for the engines and the driver's observers.
    const StreamTuningTable& GetTuning() const { return m_Tuning; }
    PDEVICE_OBJECT GetPhysicalDeviceObject() const { return m_PhysicalDeviceObject; }
    PDEVICE_OBJECT GetFunctionalDeviceObject() const { return m_FunctionalDeviceObject; }
    CUSBAudioCL& GetModel() { return m_Model; }
    DEVICE_POWER_STATE GetPowerState() const { return m_PowerState; }
    // The miniport currently installed, or NULL; read once by each caller.
    PMINIPORTWAVECYCLICUSBAUDIO GetMiniport() const;
    // Forgets Miniport when it is still the one kept; another one stays.
    VOID ClearMiniport(PMINIPORTWAVECYCLICUSBAUDIO Miniport);
    // InstallWaveSubdevice on the functional device. The caller holds the adapter mutex, or is
    // the device's start, so that only the installation's own miniport (its Init) changes the
    // miniport pointer meanwhile: when the installation fails after that Init, the pointer
    // names an unregistered miniport and is cleared.
    NTSTATUS InstallWave();
    PCUNICODE_STRING GetInstancePath() const { return &m_InstancePath; }
    PCUNICODE_STRING GetEndpointName(BOOLEAN Capture) const
    {
        return Capture ? &m_CaptureEndpointName : &m_RenderEndpointName;
    }
    LONG GetDumpSelector() const { return m_DumpSelector; }

    // ---- Routines both engines share (stream_control.cpp) ----

    // Copies Source into Destination, converting each sample frame from SourceChannels of
    // SourceBits to DestinationChannels of DestinationBits: samples keep their most significant
    // bytes, 8-bit samples change between unsigned and signed, missing channels are silence.
    // Same format: a bounded copy of SourceBytes. Otherwise whole frames only, as many as both
    // SourceBytes and DestinationSize hold. Returns the destination bytes written. Any IRQL.
    static ULONG ConvertSamples(PVOID Destination, ULONG DestinationSize, const VOID* Source, ULONG SourceBytes,
                                ULONG DestinationChannels, ULONG DestinationBits, ULONG SourceChannels,
                                ULONG SourceBits);
    // Copy (or move, for overlapping buffers) Bytes only when DestinationSize holds them;
    // else nothing. TRUE when copied. Any IRQL.
    static BOOLEAN CopyBounded(PVOID Destination, ULONG DestinationSize, const VOID* Source, ULONG Bytes);
    static BOOLEAN MoveBounded(PVOID Destination, ULONG DestinationSize, const VOID* Source, ULONG Bytes);

    // ---- Capture engine (capture_engine.cpp) ----

    // A snapshot of the capture engine's counters. Any IRQL.
    CaptureEngineStatistics GetCaptureEngineStatistics();
    // The start frame of the next capture transfer at bus frame BusFrame: BusFrame + Lead when
    // *FreshStart was set (which it clears), else *Next + Step, re-based to BusFrame + Lead when
    // that lies behind the bus frame (serial-number order, so the bus frame's wrap is no
    // stall). Stores the result in *Next. Both fields are shared by completions on any
    // processor and change only interlocked. Any IRQL.
    static ULONG NextCaptureStartFrame(LONG volatile* FreshStart, ULONG volatile* Next, ULONG BusFrame, ULONG Step,
                                       ULONG Lead);

    // ---- Render engine (render_engine.cpp) ----

    // A snapshot of the render engine's counters. Any IRQL.
    RenderEngineStatistics GetRenderEngineStatistics();

private:
    // The capture thread's loop: starts a chain per slot count while it may run, recovers
    // after errors, and on stop waits for the chains and closes the capture interface.
    // PASSIVE_LEVEL, in the capture thread.
    VOID StreamInThread();
    // One capture transfer of a chain: Buffer and Request NULL to start a chain (allocated
    // here), else the chain's own to resubmit. Ends the chain (slot count back, request and
    // buffer freed, in-flight count down) when the stream stopped, paused or failed, or when
    // nothing could be had. IRQL <= DISPATCH_LEVEL.
    VOID StreamIn(PUCHAR Buffer, StreamTransferRequest* Request);
    // UsbCompletionCallback of capture transfers; Context is the chain's request. Copies the
    // received samples into the client's regions, measures the frame surplus and resubmits.
    // DISPATCH_LEVEL (or the submitter's IRQL for a request refused inline).
    static VOID StreamInCompletion(NTSTATUS Status, ULONG Bytes, PVOID Context, ULONG Frames);
    // Converts the received USB bytes into the capture queue's regions (under its lock) and
    // reports the position. DISPATCH_LEVEL.
    VOID PlaceCaptureBytes(const UCHAR* Source, ULONG Bytes, ULONG Frames);
    // The chain's end step of StreamIn. Starved: it ended for want of something it needed.
    VOID EndCaptureChain(PUCHAR Buffer, StreamTransferRequest* Request, BOOLEAN Starved);

    CaptureEngineStatistics m_CaptureStatistics{};
    // Set by a chain that ended starved or by a recovery; the thread backs off once before its
    // next chain start. Interlocked.
    LONG volatile m_CaptureBackoff = 0;
    // The capture engine's tests look at its private state through it.
    friend struct CaptureEngineTestPeer;

private:
    // ---- Render engine (render_engine.cpp) ----
    // Locks: the render lock (in-stack queued) serialises the transfer step, the render queue
    // walk, the recovery's flag changes and OutputDelay; the free list has a lock of its own,
    // taken inside the render lock or alone, so that a completion that runs inline under the
    // render lock can still give its request back.

    // The render thread's body: builds the request pool, runs a loop, frees the pool, closes
    // the render interface and empties the render queue. PASSIVE_LEVEL.
    VOID StreamOutThreadMain();
    // The loops without and with an explicit feedback endpoint. PASSIVE_LEVEL.
    VOID StreamOutThread();
    VOID StreamOutWithExplicitFeedbackEndpointThread();
    // One render transfer step: Request (a completed request, or NULL from the thread) goes
    // to the free list, then the head of the free list is filled and sent. Ends the chain
    // (token, request, in-flight count) when nothing is sent. IRQL <= DISPATCH_LEVEL, not
    // under the render lock.
    VOID StreamOut(StreamTransferRequest* Request);
    // UsbCompletionCallback of render transfers; Context is the request. DISPATCH_LEVEL, or
    // the submitter's IRQL (under the render lock) for a transfer refused inline.
    static VOID StreamOutCompletion(NTSTATUS Status, ULONG Bytes, PVOID Context, ULONG Frames);
    // Resubmits a completed request (frees its work item first). PASSIVE_LEVEL from the work
    // queue, or DISPATCH_LEVEL inline from the completion.
    VOID RenderResubmitWorkItem(StreamTransferRequest* Request);
    static VOID RenderResubmitWorkItemRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context);
    // NotifyStream (render), then, with explicit feedback once a value was seen, up to
    // min(param2, 3) tokens. IRQL <= DISPATCH_LEVEL.
    VOID RenderNotify();
    // The parked first request, taken by OutputReady: the frame report, then the resubmission.
    VOID ResumeFirstRender(StreamTransferRequest* Request);
    // Takes the parked request back, if one is parked, and ends its chain (token to the
    // semaphore, request to the free list, in-flight count down). Stop, hold and recovery.
    // IRQL <= DISPATCH_LEVEL.
    VOID TakeBackParkedRequest();
    // SetRenderFrameBounds for the first completion after a start or recovery.
    VOID ReportRenderFrameBounds();
    // Tops the render tokens up to param2 (ReleaseRenderToken param2 times, capped).
    VOID TopUpRenderTokens();
    // One feedback read of a chain (Buffer and Request NULL: a new chain, allocated here).
    // Ends the chain when the stream stopped, paused or failed. IRQL <= DISPATCH_LEVEL.
    VOID ExplicitFeedbackStart(PUCHAR Buffer, StreamTransferRequest* Request);
    VOID EndFeedbackChain(PUCHAR Buffer, StreamTransferRequest* Request);
    static VOID RecvFeedbackCompletion(NTSTATUS Status, ULONG Value, PVOID Context, ULONG Frames);
    // PASSIVE_LEVEL, in a worker, right after a failed read: resets the feedback pipe when no
    // read keeps its schedule going, then reads again on the same chain.
    VOID FeedbackRestartWorkItem(StreamTransferRequest* Request);
    static VOID FeedbackRestartWorkItemRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context);
    // The request pool of one render thread (param2 requests with buffers and MDLs).
    VOID BuildRenderRequestPool();
    VOID FreeRenderRequestPool();
    // The free list under its own lock: at the head (nothing was sent) or the tail.
    VOID PutFreeRenderRequest(StreamTransferRequest* Request, BOOLEAN AtHead);
    StreamTransferRequest* TakeFreeRenderRequest();
    // The client bytes the render queue holds, up to Wanted, in whole client frames per region
    // when the formats differ (what the copy can take). Under the render lock.
    ULONG CountQueuedRenderBytes(ULONG Wanted);
    // Copies up to Bytes client bytes of the queue into Request's buffer as USB samples,
    // silences and advances the regions. Returns the client bytes taken; *UsbBytes the USB
    // bytes written. Under the render lock.
    ULONG CopyRenderQueue(StreamTransferRequest* Request, ULONG Bytes, PULONG UsbBytes);
    // Fixed distribution: the nominal bytes with the frame surplus spent (client bytes).
    ULONG FixedDistributionClientBytes();
    // Counts a submission and keeps the most seen at once.
    VOID CountSubmitted();

    RenderEngineStatistics m_RenderStatistics{};
    // The next render completion is the first after a start or recovery. Interlocked.
    LONG volatile m_FirstRenderCompletion;
    // The first completion is parked until OutputReady (RecordStartTime sets it). Interlocked.
    LONG volatile m_OutputReadyWait;
    // A client asked the render stream to run (RunStream, RenderPositionNotify) and has not
    // held it since: a recovery restores the run only then. Interlocked.
    LONG volatile m_RenderRunRequested;
    // USB bytes each request buffer of the running render thread holds.
    ULONG m_RenderRequestBytes;
    KSPIN_LOCK m_RenderFreeLock;
    // The render engine's tests look at its private state through it.
    friend struct RenderEngineTestPeer;

private:
    // ---- Node properties (node_properties.cpp) ----

    NTSTATUS PropertyHandler_Volume(PPCPROPERTY_REQUEST PropertyRequest);
    NTSTATUS PropertyHandler_Mute(PPCPROPERTY_REQUEST PropertyRequest);
    NTSTATUS PropertyHandlerBasicSupport_Volume(PPCPROPERTY_REQUEST PropertyRequest);
    NTSTATUS PropertyHandlerBasicSupport_Mute(PPCPROPERTY_REQUEST PropertyRequest);
    // Channel: Kernel Streaming channel, 0-based, -1 for all; levels in 1/65536 dB.
    NTSTATUS SetVolume(ULONG NodeId, LONG Channel, LONG Level);
    NTSTATUS GetVolume(ULONG NodeId, LONG Channel, PLONG Level);
    NTSTATUS GetVolumeRange(ULONG NodeId, LONG Channel, PLONG Minimum, PLONG Maximum, PULONG Resolution);
    NTSTATUS SetMute(ULONG NodeId, LONG Channel, BOOLEAN On);
    NTSTATUS GetMute(ULONG NodeId, LONG Channel, PUCHAR On);
    // The node's record, or NULL when the id is not below the description's node count.
    FilterNodeRecord* GetNodeRecord(ULONG NodeId);
    // What both jack descriptions start with: the pin of the instance's first word, basic
    // support, and the checks that the request is a GET of an AnswerSize value on a bridge pin.
    // *Pin is the pin whose answer the caller writes; NULL when there is nothing more to do
    // (basic support answered, or a failure).
    NTSTATUS JackRequestPin(PPCPROPERTY_REQUEST PropertyRequest, ULONG AnswerSize, FilterPinRecord** Pin);

    // ---- Stream control (stream_control.cpp) ----
    // PASSIVE_LEVEL unless stated; the adapter mutex is taken by the callers named here.

    // Stops the direction's thread, if one runs, and waits for it (render: prodded every 10 s).
    VOID WaitForStopStreamThread(BOOLEAN Capture);
    // Signals the direction's stop event. Up to DISPATCH_LEVEL.
    VOID StopStreamThread(BOOLEAN Capture);
    // Clears the stop event and starts the direction's thread through m_ThreadRoutines (render
    // only once its clock is stable). STATUS_UNSUCCESSFUL, nothing changed, while the direction
    // still holds a thread object; on other failures the stop event is signalled again. Under
    // the adapter mutex.
    NTSTATUS StartStreamThread(BOOLEAN Capture);
    // Alternate 0 for the direction.
    VOID CloseStreamInterface(BOOLEAN Capture);
    // The alternate for the direction's client format: sets its USB format and transfer sizing.
    NTSTATUS OpenStreamInterface(BOOLEAN Capture);
    StreamDirectionState& Direction(BOOLEAN Capture) { return Capture ? m_Capture : m_Render; }
    // The direction's stream thread runs while its stop event is not signalled.
    BOOLEAN StreamThreadRuns(BOOLEAN Capture);
    // Returns every node of the direction's queue to its pool (under the queue lock; for
    // render, when asked, inside the render lock as well). IRQL <= DISPATCH_LEVEL.
    VOID FlushQueue(BOOLEAN Capture, BOOLEAN UnderRenderLock = FALSE);
    // Appends a node for the region to the direction's queue; without a node it is dropped.
    VOID QueueBuffer(BOOLEAN Capture, PVOID Address, ULONG Bytes);
    // One render token more, unless param2 are out: then nothing. Up to DISPATCH_LEVEL.
    VOID ReleaseRenderToken();
    // The direction's transfers and chains in flight; the idle event is cleared at the first
    // and signalled when the last ends. Up to DISPATCH_LEVEL.
    VOID IncrementInFlight(BOOLEAN Capture);
    VOID DecrementInFlight(BOOLEAN Capture);
    // Bytes between the direction's client and USB formats (0 when the source's channels x bits
    // is 7 or less). Any IRQL.
    ULONG ClientToUsbBytes(BOOLEAN Capture, ULONG Bytes) const;
    ULONG UsbToClientBytes(BOOLEAN Capture, ULONG Bytes) const;
    // The miniport holds ASIO buffers on the direction's stream (FALSE without a miniport).
    BOOLEAN IsAsioActive(BOOLEAN Capture);

    // The engines' built-in routines, m_ThreadRoutines after Init: the render thread and the
    // clock-stability wait (stream_threads.cpp), the capture thread (capture_engine.cpp).
    static VOID RenderThreadEntry(PVOID Context);
    static VOID CaptureThreadEntry(PVOID Context);
    static BOOLEAN WaitForClockStable(CAdapterUsbAudio* Adapter, LONGLONG DueTime);
    // Init step 2 and the render-only override of step 7.
    VOID LoadTuning();
    // The default rate and the endpoint-names-valid flag from "initialized" (Init step 12).
    NTSTATUS InitDefaultSampleRate();
    // Unregisters "Wave" of the current miniport (STATUS_DEVICE_NOT_READY without one).
    NTSTATUS UnregisterWave();
    // Installs "Wave" anew; a failure is traced and the installation tried once more.
    NTSTATUS ReinstallWave();

    PDEVICE_OBJECT m_PhysicalDeviceObject;
    PDEVICE_OBJECT m_FunctionalDeviceObject;
    CUSBAudioCL m_Model;
    // Not reference-counted: SetMiniport sets it (a new miniport's Init, which is how the swap
    // in SetDefaultSampleRate replaces it); InstallWave clears it when its installation failed
    // after that Init, and SetDefaultSampleRate when it withdrew the miniport and nothing took
    // its place. So it names the registered miniport, the withdrawn one while its successor is
    // being installed (kept alive by SetDefaultSampleRate), or NULL. Read and written
    // interlocked.
    PMINIPORTWAVECYCLICUSBAUDIO volatile m_Miniport;
    DEVICE_POWER_STATE m_PowerState;

    StreamTuningTable m_Tuning;
    LONG m_DumpSelector; // > 0 capture dumps, < 0 render dumps; trace only

    KSPIN_LOCK m_FrameSurplusLock;
    LONG m_FrameSurplus;

    // The outermost lock (see the top).
    KMUTEX m_Mutex;

    StreamDirectionState m_Render;
    StreamDirectionState m_Capture;

    ULONG m_DefaultSampleRate; // Hz, 0 = none
    ULONG m_DsdNativeSupported;

    // Engine objects shared by both directions.
    NPAGED_LOOKASIDE_LIST m_QueueNodePool;
    NPAGED_LOOKASIDE_LIST m_RequestPool;
    BOOLEAN m_PoolsInitialized;
    KSEMAPHORE m_FeedbackSemaphore;
    KSPIN_LOCK m_RenderLock;
    // Idle render requests of the running render thread (m_RenderFreeLock).
    LIST_ENTRY m_RenderFreeList;
    LONG volatile m_RenderTokens;
    BOOLEAN m_Duplex;
    // The first completion held back for OutputReady; taken by one interlocked exchange.
    StreamTransferRequest* volatile m_ParkedRequest;
    LONG volatile m_SubmittedTransfers;
    // A feedback value was stored since the render stream's last start or recovery.
    LONG volatile m_FeedbackSeen;
    // Feedback reads failed in a row (any chain) since the last good one, start or recovery.
    // Interlocked.
    LONG volatile m_FeedbackFailureRun = 0;
    // Feedback reads submitted and not yet followed by the chain's next read or its end (a
    // chain waiting for its restart work item has none): 0 means the feedback pipe's schedule
    // lapses. Interlocked.
    LONG volatile m_FeedbackReadsPending = 0;
    // Serialises the restarts of feedback chains (a synchronization event used as a lock,
    // taken at PASSIVE_LEVEL by the restart work items only); made at each render start.
    KEVENT m_FeedbackRestartLock;
    // What StartStreamThread runs; set by Init, replaced only by the driver's tests while no
    // stream thread runs.
    StreamThreadRoutines m_ThreadRoutines;

    PCFILTER_DESCRIPTOR m_FilterDescriptor;
    BOOLEAN m_FilterBuilt;

    WCHAR m_InstancePathBuffer[InstancePathBufferBytes / sizeof(WCHAR)];
    UNICODE_STRING m_InstancePath;
    WCHAR m_RenderEndpointNameBuffer[EndpointNameBufferBytes / sizeof(WCHAR)];
    UNICODE_STRING m_RenderEndpointName;
    WCHAR m_CaptureEndpointNameBuffer[EndpointNameBufferBytes / sizeof(WCHAR)];
    UNICODE_STRING m_CaptureEndpointName;
    // The endpoint names were looked up (also when they stayed empty): not again.
    BOOLEAN m_EndpointNamesValid;

    // The driver's tests look at the adapter's state through it.
    friend struct CAdapterUsbAudioTestPeer;
};
typedef CAdapterUsbAudio* PCADAPTERUSBAUDIO;
