// The ASIO channel buffers of one stream: one non-paged block, mapped a second time into the
// ASIO host's process, that holds the 16-byte AsioBufferHeader and both halves of every
// requested channel (asio_shared.h), and one CAsioBuffer per channel that converts between its
// ASIO sample type and one channel of the device's interleaved stream buffer.
//
// Neither class has a lock: the stream's pump keeps copies and half changes of one stream from
// running at the same time. The header is shared with user mode without a lock; the kernel
// writes it with plain stores and never reads back what user mode may have written there,
// except SwitchCount, which it only increments.
#pragma once

#include <wdm.h>

#include <asio_shared.h>

#include "asio_converters.h"

class CAsioDeviceBuffer;

// One requested channel: its sample type, which channel of the device frame it carries, and the
// kernel and user addresses of its two halves. Lives in the CAsioDeviceBuffer's channel array.
class CAsioBuffer
{
public:
    // Fields 0, no converters: an empty channel moves nothing.
    CAsioBuffer();
    ~CAsioBuffer();
    CAsioBuffer(const CAsioBuffer&) = delete;
    CAsioBuffer& operator=(const CAsioBuffer&) = delete;

    // Places the channel at KernelBase / UserBase (half 0; half 1 follows it), picks its
    // converters from the matrix once, and clears both halves. An odd BufferFrames leaves the
    // channel empty (the device buffer refuses one before it gets here). Any IRQL.
    VOID Init(CAsioDeviceBuffer* Owner, ULONG Channel, ULONG SampleType, ULONG BufferFrames, PUCHAR KernelBase,
              PUCHAR UserBase);

    // Fills with 0 (0xAA for the DSD types): both halves when Frames x sample size is 0, else
    // the first Frames x sample size bytes of the kernel's current half (at most the half).
    VOID Clear(ULONG Frames);

    // Run this channel's converter for the device width (1 to 4 bytes) on Frames device frames.
    // Render reads half 1 - CurrentHalf, capture writes half CurrentHalf, from the owner's
    // Position on; at most the frames left in the half move. DevicePosition is the channel's
    // first byte in the device buffer (buffer + Channel x width). Nothing moves when the
    // channel's bytes do not lie inside a device frame of BytesPerDeviceFrame bytes, or when the
    // cell moves nothing. Any IRQL; no allocation, lock or wait.
    VOID CopyFromAsio(ULONG DeviceSampleBytes, PUCHAR DevicePosition, ULONG Frames, ULONG BytesPerDeviceFrame);
    VOID CopyToAsio(ULONG DeviceSampleBytes, PUCHAR DevicePosition, ULONG Frames, ULONG BytesPerDeviceFrame);

    // TRUE when bytes Channel x width to Channel x width + width - 1 lie inside the frame.
    BOOLEAN FitsDeviceFrame(ULONG DeviceSampleBytes, ULONG BytesPerDeviceFrame) const;

    ULONG GetChannel() const { return m_Channel; }
    ULONG GetSampleType() const { return m_SampleType; }
    ULONG GetBufferFrames() const { return m_BufferFrames; }
    ULONG GetHalfBytes() const;
    PUCHAR GetKernelHalf(ULONG Half) const { return m_KernelHalf[Half & 1]; }
    PUCHAR GetUserHalf(ULONG Half) const { return m_UserHalf[Half & 1]; }

private:
    // Where a copy of up to Frames device frames starts in Half, and how many fit (0: none).
    PUCHAR HalfCursor(ULONG Half, ULONG Frames, PULONG FramesToMove) const;

    PASIO_CONVERTER m_Render[ASIO_MAX_DEVICE_SAMPLE_BYTES];  // by device sample bytes - 1
    PASIO_CONVERTER m_Capture[ASIO_MAX_DEVICE_SAMPLE_BYTES]; // by device sample bytes - 1
    ULONG m_Channel;                                         // 0-based channel of the pin's format
    ULONG m_SampleType;                                      // ASIO code
    ULONG m_BufferFrames;                                    // both halves
    PUCHAR m_KernelHalf[2];
    PUCHAR m_UserHalf[2];
    CAsioDeviceBuffer* m_Owner;
};

// The shared block of one stream. Empty (no block, ChannelCount 0) until
// AllocateAndMapForUserSpace succeeds; the stream runs in ASIO mode exactly while ChannelCount
// is not 0.
class CAsioDeviceBuffer
{
public:
    CAsioDeviceBuffer();
    ~CAsioDeviceBuffer(); // Free, in the process that holds the user mapping
    CAsioDeviceBuffer(const CAsioDeviceBuffer&) = delete;
    CAsioDeviceBuffer& operator=(const CAsioDeviceBuffer&) = delete;

    // Allocates the block (non-paged, tag "USBA", whole pages, zero-filled), maps it into the
    // current process and lays out Request's channels in it, each cleared. PASSIVE_LEVEL, in the
    // context of the process that sent the request. FormatChannels is the channel count of the
    // stream's format: no channel may lie outside a device frame.
    //
    // STATUS_INVALID_PARAMETER, before anything is allocated, for a request that is NULL, asks
    // for 0 channels or more than FormatChannels, has BufferFrames 0, odd or above
    // AsioShared::MaxBufferFrames, mixes sample types, names a Channel at or above
    // FormatChannels, or whose block does not fit in 32 bits. STATUS_INVALID_DEVICE_REQUEST
    // while a block exists. STATUS_INSUFFICIENT_RESOURCES when an allocation or the mapping
    // fails; the object is then empty again.
    NTSTATUS AllocateAndMapForUserSpace(const AsioBufferRequest* Request, ULONG FormatChannels);

    // Destroys the channels, unmaps the block from the process that mapped it (attaching to it
    // when the caller runs in another), frees the list and the block. ChannelCount and
    // HalfFrames := 0. PASSIVE_LEVEL.
    VOID Free();

    // Half 0 or 1; any other value changes nothing. Nothing when Half is the current one; else
    // Position := 0, CurrentHalf := Half and, with a block, the header's CurrentHalf := Half and
    // SwitchCount + 1. IRQL <= DISPATCH_LEVEL.
    VOID SetCurrentHalf(ULONG Half);
    // Flips CurrentHalf as SetCurrentHalf does; returns the new half.
    ULONG ToggleCurrentHalf();

    // Device frames per half: HalfFrames, or HalfFrames / 4 for ASIOSTDSDInt8MSB1 (a device
    // frame carries one 32-bit DSD word per channel).
    ULONG GetHalfBufferFrames() const;
    // TRUE when the channels carry DSD (the silence fill of the stream asks).
    BOOLEAN IsDsd() const;

    // Render: converts Frames device frames from every channel's other half into DeviceBuffer
    // (BytesPerDeviceFrame apart, BitsPerDeviceSample / 8 bytes per sample), then Position
    // grows by Frames and wraps to 0 at GetHalfBufferFrames. IRQL <= DISPATCH_LEVEL.
    VOID CopyFromAsio(PVOID DeviceBuffer, ULONG Frames, ULONG BytesPerDeviceFrame, ULONG BitsPerDeviceSample);
    // Capture: converts Frames device frames into every channel's current half; Position grows
    // by Frames without wrapping (the half switch resets it).
    VOID CopyToAsio(PVOID DeviceBuffer, ULONG Frames, ULONG BytesPerDeviceFrame, ULONG BitsPerDeviceSample);

    // Writes Status into the header when it is STATUS_NO_SUCH_DEVICE, STATUS_DEVICE_NOT_CONNECTED
    // or STATUS_DELETE_PENDING and a block exists; any other status changes nothing.
    VOID SetErrorStatus(NTSTATUS Status);

    ULONG GetChannelCount() const { return m_ChannelCount; }
    const CAsioBuffer* GetChannel(ULONG Index) const { return Index < m_ChannelCount ? &m_Channels[Index] : NULL; }
    CAsioBuffer* GetChannel(ULONG Index) { return Index < m_ChannelCount ? &m_Channels[Index] : NULL; }
    ULONG GetPosition() const { return ReadULongNoFence(&m_Position); }
    ULONG GetHalfFrames() const { return m_HalfFrames; }
    ULONG GetCurrentHalf() const { return ReadULongNoFence(&m_CurrentHalf); }
    PVOID GetBlock() const { return m_Block; }
    PVOID GetUserBlock() const { return m_UserBlock; }
    // The process whose address space holds the user mapping (NULL without a block).
    PEPROCESS GetMappingProcess() const { return m_Process; }

private:
    // STATUS_SUCCESS with the block's bytes (whole pages) for a request within bounds, else
    // STATUS_INVALID_PARAMETER.
    static NTSTATUS CheckRequest(const AsioBufferRequest* Request, ULONG FormatChannels, PULONG BlockBytes);
    volatile AsioBufferHeader* Header() const { return reinterpret_cast<volatile AsioBufferHeader*>(m_Block); }

    ULONG m_ChannelCount;    // channels allocated; 0 when there is no block
    CAsioBuffer* m_Channels; // m_ChannelCount entries, request order (non-paged, "USBA")
    // m_Position and m_CurrentHalf are written only by the pump of this buffer's stream and read
    // without a lock by the other direction's notification path (which aligns the render half
    // and places the render read offset by the capture's): every access is one 32-bit load or
    // store (ReadULongNoFence, WriteULongNoFence).
    volatile ULONG m_Position;    // device frames already copied into or out of the current half
    ULONG m_HalfFrames;           // BufferFrames / 2
    PUCHAR m_Block;               // kernel address; the header is its first 16 bytes
    PUCHAR m_UserBlock;           // the same bytes in the client's process
    PMDL m_Mdl;                   // describes the block
    PEPROCESS m_Process;          // where m_UserBlock is mapped
    volatile ULONG m_CurrentHalf; // the kernel's copy of the header's CurrentHalf
};
