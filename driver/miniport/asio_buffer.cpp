// CAsioDeviceBuffer and CAsioBuffer: the shared ASIO block of a stream and its channels.
#include "asio_buffer.h"

#include <new>

#include "driver_trace.h"
#include "pool_tags.h"

using namespace AsioShared;

namespace
{

// What a cleared channel holds: PCM silence, or 0xAA for DSD (an idle DSD pattern).
constexpr UCHAR PcmClearByte = 0x00;
constexpr UCHAR DsdClearByte = 0xAA;

// A device frame carries one 32-bit word per DSD channel, so a DSD channel's cursor steps
// through its half four bytes per device frame.
constexpr ULONG DsdHalfBytesPerDeviceFrame = 4;

ULONG HalfBytesPerDeviceFrame(ULONG SampleType)
{
    return IsAsioDsdSampleType(SampleType) ? DsdHalfBytesPerDeviceFrame : GetAsioSampleSize(SampleType);
}

constexpr ULONGLONG RoundUpToPages(ULONGLONG Bytes)
{
    return (Bytes + PAGE_SIZE - 1) & ~ULONGLONG(PAGE_SIZE - 1);
}

BOOLEAN IsDeviceGoneStatus(NTSTATUS Status)
{
    return Status == STATUS_NO_SUCH_DEVICE || Status == STATUS_DEVICE_NOT_CONNECTED || Status == STATUS_DELETE_PENDING;
}

} // namespace

// ---------------------------------------------------------------------------------------
// CAsioBuffer

CAsioBuffer::CAsioBuffer()
    : m_Render{}, m_Capture{}, m_Channel(0), m_SampleType(0), m_BufferFrames(0), m_KernelHalf{}, m_UserHalf{},
      m_Owner(NULL)
{
}

CAsioBuffer::~CAsioBuffer()
{
    m_Channel = 0;
    m_SampleType = 0;
    m_BufferFrames = 0;
    m_KernelHalf[0] = m_KernelHalf[1] = NULL;
    m_UserHalf[0] = m_UserHalf[1] = NULL;
}

VOID CAsioBuffer::Init(CAsioDeviceBuffer* Owner, ULONG Channel, ULONG SampleType, ULONG BufferFrames, PUCHAR KernelBase,
                       PUCHAR UserBase)
{
    TRACE_ENTRY();
    if (BufferFrames % 2 != 0)
    {
        TRACE_FAILURE(STATUS_INVALID_PARAMETER);
        TRACE_EXIT(STATUS_INVALID_PARAMETER);
        return;
    }

    ULONG halfBytes = GetAsioSampleSize(SampleType) * (BufferFrames / 2);
    m_Owner = Owner;
    m_Channel = Channel;
    m_SampleType = SampleType;
    m_BufferFrames = BufferFrames;
    m_KernelHalf[0] = KernelBase;
    m_KernelHalf[1] = KernelBase + halfBytes;
    m_UserHalf[0] = UserBase;
    m_UserHalf[1] = UserBase + halfBytes;
    // The converters are chosen here, once per channel, so a copy costs one indexed call.
    for (ULONG width = 1; width <= ASIO_MAX_DEVICE_SAMPLE_BYTES; ++width)
    {
        m_Render[width - 1] = GetAsioConverter(FALSE, width, SampleType);
        m_Capture[width - 1] = GetAsioConverter(TRUE, width, SampleType);
    }
    Clear(0);
    TRACE_EXIT(STATUS_SUCCESS);
}

ULONG CAsioBuffer::GetHalfBytes() const
{
    return GetAsioSampleSize(m_SampleType) * (m_BufferFrames / 2);
}

VOID CAsioBuffer::Clear(ULONG Frames)
{
    TRACE_ENTRY();
    if (m_KernelHalf[0] != NULL)
    {
        UCHAR fill = IsAsioDsdSampleType(m_SampleType) ? DsdClearByte : PcmClearByte;
        ULONG halfBytes = GetHalfBytes();
        ULONGLONG bytes = ULONGLONG(Frames) * GetAsioSampleSize(m_SampleType);
        if (bytes == 0)
        {
            RtlFillMemory(m_KernelHalf[0], halfBytes, fill);
            RtlFillMemory(m_KernelHalf[1], halfBytes, fill);
        }
        else
        {
            RtlFillMemory(m_KernelHalf[m_Owner->GetCurrentHalf()], bytes < halfBytes ? ULONG(bytes) : halfBytes, fill);
        }
    }
    TRACE_EXIT(STATUS_SUCCESS);
}

BOOLEAN CAsioBuffer::FitsDeviceFrame(ULONG DeviceSampleBytes, ULONG BytesPerDeviceFrame) const
{
    return ULONGLONG(m_Channel) * DeviceSampleBytes + DeviceSampleBytes <= BytesPerDeviceFrame;
}

PUCHAR CAsioBuffer::HalfCursor(ULONG Half, ULONG Frames, PULONG FramesToMove) const
{
    // The copy starts Position device frames into the half and stops at its end, whatever
    // the caller asks for: a half never spills into the next one or past the block.
    ULONG step = HalfBytesPerDeviceFrame(m_SampleType);
    ULONG halfBytes = GetHalfBytes();
    ULONGLONG start = ULONGLONG(step) * m_Owner->GetPosition();
    *FramesToMove = 0;
    if (step == 0 || start >= halfBytes)
        return NULL;
    ULONG room = ULONG((halfBytes - start) / step);
    *FramesToMove = Frames < room ? Frames : room;
    return m_KernelHalf[Half] + start;
}

VOID CAsioBuffer::CopyFromAsio(ULONG DeviceSampleBytes, PUCHAR DevicePosition, ULONG Frames, ULONG BytesPerDeviceFrame)
{
    // Untraced: runs per transfer and per channel.
    if (DeviceSampleBytes < 1 || DeviceSampleBytes > ASIO_MAX_DEVICE_SAMPLE_BYTES)
        return;
    PASIO_CONVERTER convert = m_Render[DeviceSampleBytes - 1];
    if (convert == NULL || DevicePosition == NULL || !FitsDeviceFrame(DeviceSampleBytes, BytesPerDeviceFrame))
        return;
    ULONG frames;
    PUCHAR half = HalfCursor(1 - m_Owner->GetCurrentHalf(), Frames, &frames);
    if (frames != 0)
        convert(half, DevicePosition, frames, BytesPerDeviceFrame);
}

VOID CAsioBuffer::CopyToAsio(ULONG DeviceSampleBytes, PUCHAR DevicePosition, ULONG Frames, ULONG BytesPerDeviceFrame)
{
    // Untraced: runs per transfer and per channel.
    if (DeviceSampleBytes < 1 || DeviceSampleBytes > ASIO_MAX_DEVICE_SAMPLE_BYTES)
        return;
    PASIO_CONVERTER convert = m_Capture[DeviceSampleBytes - 1];
    if (convert == NULL || DevicePosition == NULL || !FitsDeviceFrame(DeviceSampleBytes, BytesPerDeviceFrame))
        return;
    ULONG frames;
    PUCHAR half = HalfCursor(m_Owner->GetCurrentHalf(), Frames, &frames);
    if (frames != 0)
        convert(DevicePosition, half, frames, BytesPerDeviceFrame);
}

// ---------------------------------------------------------------------------------------
// CAsioDeviceBuffer

CAsioDeviceBuffer::CAsioDeviceBuffer()
    : m_ChannelCount(0), m_Channels(NULL), m_Position(0), m_HalfFrames(0), m_Block(NULL), m_UserBlock(NULL),
      m_Mdl(NULL), m_Process(NULL), m_CurrentHalf(0)
{
}

CAsioDeviceBuffer::~CAsioDeviceBuffer()
{
    Free();
    m_ChannelCount = 0;
    WriteULongNoFence(&m_Position, 0);
    m_HalfFrames = 0;
    WriteULongNoFence(&m_CurrentHalf, 0);
}

NTSTATUS CAsioDeviceBuffer::CheckRequest(const AsioBufferRequest* Request, ULONG FormatChannels, PULONG BlockBytes)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    *BlockBytes = 0;

    // The request comes from user mode: every count is bounded before it sizes anything, so
    // one caller cannot pin more non-paged pool than its format's channels at the largest
    // buffer size, and no channel reaches outside a device frame.
    if (Request != NULL && Request->ChannelCount != 0 && Request->ChannelCount <= FormatChannels &&
        Request->BufferFrames != 0 && Request->BufferFrames % 2 == 0 && Request->BufferFrames <= MaxBufferFrames)
    {
        // One sample type for all: the half length in device frames and a DSD channel's cursor
        // follow the first channel's type, so a mix would run channels past their halves.
        const AsioChannelRequest* channels = Request->Channels;
        ULONG sampleType = channels[0].SampleType;
        ULONGLONG bytes = BlockHeaderBytes;
        ULONG i = 0;
        for (; i < Request->ChannelCount; ++i)
        {
            if (channels[i].SampleType != sampleType || channels[i].Channel >= FormatChannels)
                break;
            bytes += ULONGLONG(GetAsioSampleSize(sampleType)) * Request->BufferFrames;
        }
        // The user mapping maps whole pages: the block owns every byte of its pages, so the
        // process sees nothing of its neighbours.
        bytes = RoundUpToPages(bytes);
        if (i == Request->ChannelCount && bytes <= MAXULONG)
        {
            *BlockBytes = ULONG(bytes);
            status = STATUS_SUCCESS;
        }
    }

    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAsioDeviceBuffer::AllocateAndMapForUserSpace(const AsioBufferRequest* Request, ULONG FormatChannels)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG blockBytes = 0;
    PUCHAR block = NULL;
    PMDL mdl = NULL;
    PUCHAR userBlock = NULL;
    CAsioBuffer* channels = NULL;
    ULONG channelCount = 0;

    if (m_Block != NULL)
    {
        // A second block would orphan the first one's mapping.
        status = STATUS_INVALID_DEVICE_REQUEST;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = CheckRequest(Request, FormatChannels, &blockBytes);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    channelCount = Request->ChannelCount;

    // Pool blocks of a page or more are page-aligned; blockBytes is whole pages.
    block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, blockBytes, POOL_TAG_USBA));
    if (block == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    RtlZeroMemory(block, blockBytes);

    mdl = IoAllocateMdl(block, blockBytes, FALSE, FALSE, NULL);
    if (mdl == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    MmBuildMdlForNonPagedPool(mdl);

    // The mapping raises on failure with BugCheckOnFailure FALSE; this platform returns NULL
    // instead, so the exception guard is the NULL check.
    userBlock =
        static_cast<PUCHAR>(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, NULL, FALSE, NormalPagePriority));
    if (userBlock == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }

    // In 64 bits, so the product cannot wrap on the 32-bit target.
    if (ULONGLONG(channelCount) * sizeof(CAsioBuffer) > ~SIZE_T(0))
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    {
        SIZE_T arrayBytes = SIZE_T(channelCount) * sizeof(CAsioBuffer);
        PVOID storage = ExAllocatePoolWithTag(NonPagedPool, arrayBytes, POOL_TAG_USBA);
        if (storage == NULL)
        {
            status = STATUS_INSUFFICIENT_RESOURCES;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        RtlZeroMemory(storage, arrayBytes);
        channels = static_cast<CAsioBuffer*>(storage);
    }
    for (ULONG i = 0; i < channelCount; ++i)
        new (&channels[i]) CAsioBuffer();

    {
        PUCHAR kernelCursor = block + BlockHeaderBytes;
        PUCHAR userCursor = userBlock + BlockHeaderBytes;
        ULONG sampleType = Request->Channels[0].SampleType;
        ULONG channelBytes = GetAsioSampleSize(sampleType) * Request->BufferFrames;
        const AsioChannelRequest* requested = Request->Channels;
        for (ULONG i = 0; i < channelCount; ++i)
        {
            channels[i].Init(this, requested[i].Channel, sampleType, Request->BufferFrames, kernelCursor, userCursor);
            kernelCursor += channelBytes;
            userCursor += channelBytes;
        }
    }

    m_Block = block;
    m_Mdl = mdl;
    m_UserBlock = userBlock;
    m_Process = PsGetCurrentProcess();
    m_Channels = channels;
    m_ChannelCount = channelCount;
    m_HalfFrames = Request->BufferFrames / 2;
    // The header starts at half 0 with no switches; the kernel's copy follows it, so the
    // first SetCurrentHalf(1) is counted.
    WriteULongNoFence(&m_CurrentHalf, 0);
    WriteULongNoFence(&m_Position, 0);
    Header()->CurrentHalf = 0;
    Header()->SwitchCount = 0;
    Header()->ErrorStatus = 0;
    block = NULL;
    mdl = NULL;
    userBlock = NULL;
    channels = NULL;
    status = STATUS_SUCCESS;

Exit:
    if (userBlock != NULL)
        MmUnmapLockedPages(userBlock, mdl);
    if (mdl != NULL)
        IoFreeMdl(mdl);
    if (block != NULL)
        ExFreePoolWithTag(block, POOL_TAG_USBA);
    TRACE_EXIT(status);
    return status;
}

VOID CAsioDeviceBuffer::Free()
{
    TRACE_ENTRY();
    if (m_Channels != NULL)
    {
        for (ULONG i = 0; i < m_ChannelCount; ++i)
            m_Channels[i].~CAsioBuffer();
        ExFreePoolWithTag(m_Channels, POOL_TAG_USBA);
        m_Channels = NULL;
    }
    if (m_UserBlock != NULL && m_Mdl != NULL)
    {
        // The last reference to the stream may go in another process (or in System): the
        // mapping is undone in the process that holds it.
        if (m_Process != NULL && m_Process != PsGetCurrentProcess())
        {
            KAPC_STATE apcState;
            KeStackAttachProcess(m_Process, &apcState);
            MmUnmapLockedPages(m_UserBlock, m_Mdl);
            KeUnstackDetachProcess(&apcState);
        }
        else
            MmUnmapLockedPages(m_UserBlock, m_Mdl);
        m_UserBlock = NULL;
    }
    m_Process = NULL;
    if (m_Mdl != NULL)
    {
        IoFreeMdl(m_Mdl);
        m_Mdl = NULL;
    }
    if (m_Block != NULL)
    {
        ExFreePoolWithTag(m_Block, POOL_TAG_USBA);
        m_Block = NULL;
    }
    m_ChannelCount = 0;
    m_HalfFrames = 0;
    TRACE_EXIT(STATUS_SUCCESS);
}

VOID CAsioDeviceBuffer::SetCurrentHalf(ULONG Half)
{
    TRACE_ENTRY();
    if (Half <= 1 && Half != ReadULongNoFence(&m_CurrentHalf))
    {
        WriteULongNoFence(&m_Position, 0);
        WriteULongNoFence(&m_CurrentHalf, Half);
        if (m_Block != NULL)
        {
            Header()->CurrentHalf = Half;
            Header()->SwitchCount = Header()->SwitchCount + 1;
        }
    }
    TRACE_EXIT(STATUS_SUCCESS);
}

ULONG CAsioDeviceBuffer::ToggleCurrentHalf()
{
    TRACE_ENTRY();
    WriteULongNoFence(&m_Position, 0);
    const ULONG half = ReadULongNoFence(&m_CurrentHalf) == 0 ? 1 : 0;
    WriteULongNoFence(&m_CurrentHalf, half);
    if (m_Block != NULL)
    {
        Header()->CurrentHalf = half;
        Header()->SwitchCount = Header()->SwitchCount + 1;
    }
    TRACE_EXIT(STATUS_SUCCESS);
    return half;
}

ULONG CAsioDeviceBuffer::GetHalfBufferFrames() const
{
    if (m_ChannelCount != 0 && m_Channels[0].GetSampleType() == ASIOSTDSDInt8MSB1)
        return m_HalfFrames / DsdHalfBytesPerDeviceFrame;
    return m_HalfFrames;
}

BOOLEAN CAsioDeviceBuffer::IsDsd() const
{
    return m_ChannelCount != 0 && IsAsioDsdSampleType(m_Channels[0].GetSampleType());
}

VOID CAsioDeviceBuffer::CopyFromAsio(PVOID DeviceBuffer, ULONG Frames, ULONG BytesPerDeviceFrame,
                                     ULONG BitsPerDeviceSample)
{
    TRACE_ENTRY();
    ULONG width = BitsPerDeviceSample / 8;
    auto device = static_cast<PUCHAR>(DeviceBuffer);
    for (ULONG i = 0; i < m_ChannelCount; ++i)
    {
        CAsioBuffer& channel = m_Channels[i];
        // Checked at every copy: the stream's format can change while the block exists.
        if (device != NULL && channel.FitsDeviceFrame(width, BytesPerDeviceFrame))
            channel.CopyFromAsio(width, device + channel.GetChannel() * width, Frames, BytesPerDeviceFrame);
    }
    ULONG position = ReadULongNoFence(&m_Position) + Frames;
    if (position >= GetHalfBufferFrames())
        position = 0;
    WriteULongNoFence(&m_Position, position);
    TRACE_EXIT(STATUS_SUCCESS);
}

VOID CAsioDeviceBuffer::CopyToAsio(PVOID DeviceBuffer, ULONG Frames, ULONG BytesPerDeviceFrame,
                                   ULONG BitsPerDeviceSample)
{
    TRACE_ENTRY();
    ULONG width = BitsPerDeviceSample / 8;
    auto device = static_cast<PUCHAR>(DeviceBuffer);
    for (ULONG i = 0; i < m_ChannelCount; ++i)
    {
        CAsioBuffer& channel = m_Channels[i];
        if (device != NULL && channel.FitsDeviceFrame(width, BytesPerDeviceFrame))
            channel.CopyToAsio(width, device + channel.GetChannel() * width, Frames, BytesPerDeviceFrame);
    }
    WriteULongNoFence(&m_Position, ReadULongNoFence(&m_Position) + Frames);
    TRACE_EXIT(STATUS_SUCCESS);
}

VOID CAsioDeviceBuffer::SetErrorStatus(NTSTATUS Status)
{
    TRACE_ENTRY();
    if (IsDeviceGoneStatus(Status) && m_Block != NULL)
        Header()->ErrorStatus = ULONG(Status);
    TRACE_EXIT(STATUS_SUCCESS);
}
