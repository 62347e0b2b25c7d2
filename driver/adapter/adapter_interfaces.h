// The adapter's own interfaces: IAdapterUsbAudio, through which the miniport and its streams
// reach the device, the engines and the filter description; IDsdNativeMode, answered only by an
// adapter whose device streams native DSD; and ITimingSink, which a render stream's position
// clock reports to.
//
// A direction is an 8-bit flag throughout: TRUE for capture, FALSE for render. Unless a comment
// says otherwise an operation runs at PASSIVE_LEVEL in the port-class driver's request threads.
#pragma once

#include <portcls.h>

// The miniport's own interface (driver/miniport/miniport_interfaces.h). The adapter keeps a
// pointer to it without a reference.
struct IMiniportWaveCyclicUsbAudio;
typedef IMiniportWaveCyclicUsbAudio* PMINIPORTWAVECYCLICUSBAUDIO;

// {04BC5C23-11F6-46F6-832E-8B8CC5D737AE}
inline constexpr GUID IID_IAdapterUsbAudio =
    DEFINE_GUID_VALUE(0x04BC5C23, 0x11F6, 0x46F6, 0x83, 0x2E, 0x8B, 0x8C, 0xC5, 0xD7, 0x37, 0xAE);
// {AC6B5853-0FE5-448F-BC29-DC299A8F2136}
inline constexpr GUID IID_IDsdNativeMode =
    DEFINE_GUID_VALUE(0xAC6B5853, 0x0FE5, 0x448F, 0xBC, 0x29, 0xDC, 0x29, 0x9A, 0x8F, 0x21, 0x36);
// {061AC362-EAF0-46AC-9FBE-62749C8956ED}
inline constexpr GUID IID_ITimingSink =
    DEFINE_GUID_VALUE(0x061AC362, 0xEAF0, 0x46AC, 0x9F, 0xBE, 0x62, 0x74, 0x9C, 0x89, 0x56, 0xED);

struct IAdapterUsbAudio : IUnknown
{
    // ---- Life cycle and description ----

    // Brings the device up: tuning, engines' objects, the device model, DSD support, the filter
    // description, the endpoint names and the default sample rate. Pdo is the device the model
    // sends to, Fdo the port-class device.
    virtual NTSTATUS Init(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT FunctionalDeviceObject) = 0;
    // Keeps a non-null miniport (no reference); a null one is ignored (STATUS_INVALID_PARAMETER).
    virtual NTSTATUS SetMiniport(PMINIPORTWAVECYCLICUSBAUDIO Miniport) = 0;
    // GetFormatCapabilities for the pin's direction; STATUS_INVALID_PARAMETER for a pin id
    // outside the filter's pins.
    virtual NTSTATUS GetPinFormat(ULONG PinId, PULONG MaxChannels, PULONG MinBits, PULONG MaxBits, PULONG MinRate,
                                  PULONG MaxRate) = 0;
    // The direction's stream format range; a set default rate replaces the minimum rate.
    virtual NTSTATUS GetFormatCapabilities(BOOLEAN Capture, PULONG MaxChannels, PULONG MinBits, PULONG MaxBits,
                                           PULONG MinRate, PULONG MaxRate) = 0;

    // ---- Stream control ----

    // FormatTag is a wave-format tag; rates in Hz.
    virtual NTSTATUS SetStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate) = 0;
    virtual NTSTATUS ResetStreamFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate) = 0;
    virtual VOID ClearStreamFormat(BOOLEAN Capture) = 0;
    virtual NTSTATUS StartStream(BOOLEAN Capture) = 0;
    virtual NTSTATUS PauseStream(BOOLEAN Capture) = 0;
    virtual NTSTATUS StopStream(BOOLEAN Capture) = 0;

    // ---- Engines; these may run up to DISPATCH_LEVEL ----

    virtual NTSTATUS RunStream(BOOLEAN Capture) = 0;
    virtual NTSTATUS HoldStream(BOOLEAN Capture) = 0;
    // A client region waiting to be played / filled; dropped when no queue node can be had.
    virtual VOID QueueRenderBuffer(PVOID Address, ULONG Bytes) = 0;
    virtual VOID QueueCaptureBuffer(PVOID Address, ULONG Bytes) = 0;
    virtual NTSTATUS RecordStartTime() = 0;
    virtual VOID OutputReady() = 0;
    virtual VOID RenderPositionNotify() = 0;
    virtual VOID RenderNotifyLocked() = 0;

    // ---- Filter and node properties ----

    // The filter description; its pins are FilterPinRecord elements, its nodes FilterNodeRecord.
    virtual PPCFILTER_DESCRIPTOR GetFilterDescriptor() = 0;
    virtual NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST PropertyRequest) = 0;
    virtual NTSTATUS PropertyHandler_JackDescription(PPCPROPERTY_REQUEST PropertyRequest) = 0;
    virtual NTSTATUS PropertyHandler_JackDescription2(PPCPROPERTY_REQUEST PropertyRequest) = 0;

    // ---- Formats, modes and rates ----

    // Output delay in 1 ms frames, clamped to 1..768.
    virtual VOID OutputDelay(ULONG Frames) = 0;
    // Narrows the five values in place to what the pin's direction offers; with a default rate
    // set, STATUS_NO_MATCH unless both rates equal it.
    virtual NTSTATUS CheckDataRange(ULONG PinId, PULONG Channels, PULONG MinBits, PULONG MaxBits, PULONG MinRate,
                                    PULONG MaxRate) = 0;
    // Mode: 0 PCM, 1 native DSD.
    virtual NTSTATUS SetDsdMode(USHORT Mode) = 0;
    // Modes may be NULL (a count query); *Count is in/out.
    virtual NTSTATUS GetSignalProcessingModes(ULONG PinId, GUID* Modes, PULONG Count) = 0;
    // Client bytes of the direction's largest transfer; 0 while its interface is closed.
    virtual ULONG GetBufferBytes(BOOLEAN Capture) = 0;
    // Hz, 0 = none.
    virtual NTSTATUS GetDefaultSampleRate(PULONG Rate) = 0;
    // Rewrites the endpoints' rate and installs "Wave" anew.
    virtual NTSTATUS SetDefaultSampleRate(ULONG Rate) = 0;
    virtual NTSTATUS GetSampleRateRange(PULONG MinRate, PULONG MaxRate) = 0;
    virtual VOID ResetTiming(BOOLEAN Capture) = 0;
    // The device-start vendor request.
    virtual NTSTATUS SendDeviceStart() = 0;

    // ---- Tuning ----

    // The direction's milliseconds per transfer and transfers kept in flight as the engines
    // use them now (param1 and param2 for render, param3 and param4 for capture). Any IRQL up
    // to DISPATCH_LEVEL.
    virtual VOID GetStreamTuning(BOOLEAN Capture, PULONG MillisecondsPerTransfer, PULONG TransfersInFlight) = 0;
};
typedef IAdapterUsbAudio* PADAPTERUSBAUDIO;
typedef IAdapterUsbAudio* PIADAPTERUSBAUDIO;

struct IDsdNativeMode : IUnknown
{
    // Mode: 0 PCM, 1 native DSD. The adapter's SetDsdMode.
    virtual NTSTATUS SetMode(USHORT Mode) = 0;
    // Whether the device streams native DSD.
    virtual BOOLEAN IsSupported() = 0;
};
typedef IDsdNativeMode* PDSDNATIVEMODE;
typedef IDsdNativeMode* PIDSDNATIVEMODE;

struct ITimingSink : IUnknown
{
    // Milliseconds since the position clock's first advance after its last reset; Position in
    // bytes, the one just computed. TRUE to keep receiving reports. Any IRQL up to
    // DISPATCH_LEVEL, with no spin lock held.
    virtual BOOLEAN OnPosition(ULONGLONG Milliseconds, ULONG Position) = 0;
};
typedef ITimingSink* PTIMINGSINK;
typedef ITimingSink* PITIMINGSINK;
