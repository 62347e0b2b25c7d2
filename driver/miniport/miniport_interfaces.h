// The wave-cyclic miniport's own interface: the adapter's USB engines call it to reach the
// render and the capture stream, and it forwards each call to the stream of the direction.
// The direction argument is TRUE for capture, FALSE for render. A call for a direction without
// a stream does nothing unless its comment says otherwise.
#pragma once

#include <portcls.h>

// {3E563FB5-D04F-4C9E-82A9-B77B26496C5D}
inline constexpr GUID IID_IMiniportWaveCyclicUsbAudio =
    DEFINE_GUID_VALUE(0x3E563FB5, 0xD04F, 0x4C9E, 0x82, 0xA9, 0xB7, 0x7B, 0x26, 0x49, 0x6C, 0x5D);

struct IMiniportWaveCyclicUsbAudio : IUnknown
{
    // After each completed transfer: runs the direction's ASIO pump. Up to DISPATCH_LEVEL.
    virtual void NotifyStream(BOOLEAN Capture) = 0;
    // Empties the direction's cyclic buffer. Up to DISPATCH_LEVEL.
    virtual void ClearBuffer(BOOLEAN Capture) = 0;
    // TRUE when the direction's stream exists and holds ASIO channel buffers. Any IRQL up to
    // DISPATCH_LEVEL.
    virtual BOOLEAN IsAsioActive(BOOLEAN Capture) = 0;
    // The render transfers start: records the start time with the adapter and signals the
    // render stream's ASIO event once per output-ready answer. Up to DISPATCH_LEVEL.
    virtual void SignalRenderStart() = 0;
    // The ASIO host has filled its output half. Up to DISPATCH_LEVEL.
    virtual void OutputReady() = 0;
    // Fills Bytes at Buffer with the direction's silence value. Up to DISPATCH_LEVEL.
    virtual void Silence(BOOLEAN Capture, PVOID Buffer, ULONG Bytes) = 0;
    // Passes the output delay (1 ms frames) to the adapter, which clamps it to 1..768.
    virtual VOID OutputDelay(ULONG Delay) = 0;
    // Per completed transfer: Bytes of client data moved, lasting Milliseconds. Up to
    // DISPATCH_LEVEL.
    virtual void UpdatePosition(BOOLEAN Capture, ULONG Bytes, ULONG Milliseconds) = 0;
    // Restarts the render stream's position clock (nothing for capture).
    virtual void ResetRenderClock(BOOLEAN Capture) = 0;
    // A transfer ended with a device-gone status. Up to DISPATCH_LEVEL.
    virtual void DeviceError(BOOLEAN Capture, NTSTATUS Status) = 0;
    // The render engine took Bytes of client data for a transfer. Up to DISPATCH_LEVEL.
    virtual void ConsumedBytes(BOOLEAN Capture, ULONG Bytes) = 0;
    // Withdraws the "Wave" subdevice of DeviceObject; on success the miniport lets go of its
    // port. PASSIVE_LEVEL.
    virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject) = 0;
    // The frame bounds of the first render completion after a start (render only): the most
    // and the least frames of a transfer and the output delay in frames. Up to DISPATCH_LEVEL.
    virtual void SetRenderFrameBounds(BOOLEAN Capture, ULONG MostFrames, ULONG LeastFrames, ULONG DelayFrames) = 0;
};
typedef IMiniportWaveCyclicUsbAudio* PMINIPORTWAVECYCLICUSBAUDIO;

// A new miniport with one reference on its IMiniportWaveCyclic view (typed as IUnknown), for
// the port to initialise. ClassId is not looked at. STATUS_INSUFFICIENT_RESOURCES without
// memory. PASSIVE_LEVEL.
NTSTATUS CreateMiniportWaveCyclicUsbAudio(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                          POOL_TYPE PoolType);
