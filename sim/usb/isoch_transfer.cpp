// Isochronous transfers: the checks a host controller makes of a block, the schedule (as
// soon as possible or at a start frame), the packets moved frame by frame between the
// client's buffer and the device model, and completion in each pipe's submission order.
//
// The schedule runs in absolute frames (milliseconds of interrupt time since boot), so that
// the 32-bit bus frame number wraps only at the block's StartFrame. Packets of frame F move
// at the end of F (lazily: whenever the controller next looks, in frame order across every
// pipe, so a device model sees its endpoints' packets in bus order); a packet whose frame had
// begun when the transfer was accepted is late: it gets USBD_STATUS_ISO_NOT_ACCESSED_LATE
// and no data.
#include "platform/km/kthread.h"
#include "sim/usb/bus_objects.h"
#include "sim/usb/host_controller.h"

#include <usb.h>

#include <algorithm>

namespace sim::usb
{

using detail::Pipe;
using detail::Port;
using detail::Request;

namespace
{

// The most packets one block may carry: 255 frames at full speed, 1024 microframes at
// high speed.
constexpr ULONG kMaxPacketsFullSpeed = 255;
constexpr ULONG kMaxPacketsHighSpeed = 1024;

std::string Bytes(ULONG value)
{
    return std::to_string(value) + (value == 1 ? " byte" : " bytes");
}

} // namespace

NTSTATUS HostController::IsochTransfer(Port& port, PIRP irp, PURB urb)
{
    constexpr SIZE_T head = offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket);
    if (urb->UrbHeader.Length < head)
        return Refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    auto& transfer = urb->UrbIsochronousTransfer;

    bool wake = false;
    auto accept = [&]() -> USBD_STATUS {
        if (port.gone || m_tornDown)
            return USBD_STATUS_DEVICE_GONE;
        Pipe* pipe = FindPipeLocked(port, transfer.PipeHandle, "isochronous transfer");
        if (pipe == nullptr)
            return USBD_STATUS_INVALID_PIPE_HANDLE;
        if (pipe->info.type != devices::PipeType::Isochronous)
            return USBD_STATUS_INVALID_PARAMETER;
        auto where = [&] { return pipe->Describe() + " of " + port.Name(); };

        const ULONG packets = transfer.NumberOfPackets;
        if (packets == 0 || packets > (port.highSpeed ? kMaxPacketsHighSpeed : kMaxPacketsFullSpeed) ||
            urb->UrbHeader.Length < head + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR))
            return USBD_STATUS_INVALID_PARAMETER;

        // The data stage: the MDL when there is one, else the buffer. The direction is the
        // endpoint's; the direction bit of TransferFlags is not consulted.
        const ULONG length = transfer.TransferBufferLength;
        UCHAR* buffer = nullptr;
        if (length > 0)
        {
            PMDL mdl = transfer.TransferBufferMDL;
            if (mdl != nullptr)
            {
                buffer = static_cast<UCHAR*>(
                    MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority));
                if (MmGetMdlByteCount(mdl) < length)
                {
                    RecordViolation("isochronous transfer on " + where() + ": its MDL describes " +
                                    Bytes(MmGetMdlByteCount(mdl)) + ", fewer than the TransferBufferLength of " +
                                    Bytes(length));
                    return USBD_STATUS_INVALID_PARAMETER;
                }
            }
            else
            {
                buffer = static_cast<UCHAR*>(transfer.TransferBuffer);
            }
            if (buffer == nullptr)
                return USBD_STATUS_INVALID_PARAMETER;
        }

        // Every packet must lie inside the buffer, in order. A packet's room runs to the next
        // packet's Offset, the last one's to TransferBufferLength.
        std::vector<ULONG> offsets(packets);
        for (ULONG i = 0; i < packets; ++i)
        {
            offsets[i] = transfer.IsoPacket[i].Offset;
            if (offsets[i] > length)
            {
                RecordViolation("isochronous transfer on " + where() + ": packet " + std::to_string(i) + " at offset " +
                                std::to_string(offsets[i]) + " lies outside the TransferBufferLength of " +
                                Bytes(length));
                return USBD_STATUS_INVALID_PARAMETER;
            }
            if (i > 0 && offsets[i] < offsets[i - 1])
            {
                RecordViolation("isochronous transfer on " + where() + ": packet offsets decrease (packet " +
                                std::to_string(i) + " at " + std::to_string(offsets[i]) + " after packet " +
                                std::to_string(i - 1) + " at " + std::to_string(offsets[i - 1]) + ")");
                return USBD_STATUS_INVALID_PARAMETER;
            }
        }

        // bInterval: 2^(bInterval - 1) microframes at high speed, frames at full speed.
        const ULONG exponent = std::clamp<ULONG>(pipe->info.interval, 1, 16) - 1;
        const ULONG slotsPerPacket = 1u << exponent;
        const ULONG slotsPerFrame = port.highSpeed ? 8 : 1;
        if ((static_cast<uint64_t>(packets) * slotsPerPacket) % slotsPerFrame != 0)
        {
            RecordViolation("isochronous transfer on " + where() + ": " + std::to_string(packets) +
                            " packets at an interval of " + std::to_string(slotsPerPacket) +
                            " microframe(s) end inside a frame (a high-speed transfer takes whole frames)");
            return USBD_STATUS_INVALID_PARAMETER;
        }
        const ULONG maximumPacket = pipe->info.maximumPacketSize;
        if (!pipe->In())
        {
            for (ULONG i = 0; i < packets; ++i)
            {
                ULONG size = (i + 1 < packets ? offsets[i + 1] : length) - offsets[i];
                if (size > maximumPacket)
                {
                    RecordViolation("isochronous transfer on " + where() + ": packet " + std::to_string(i) + " of " +
                                    Bytes(size) + " is larger than the pipe's MaximumPacketSize of " +
                                    Bytes(maximumPacket));
                    return USBD_STATUS_INVALID_PARAMETER;
                }
            }
        }

        const uint64_t current = AbsoluteFrame(platform::Clock::Get().Now());
        uint64_t first = 0;
        if (transfer.TransferFlags & USBD_START_ISO_TRANSFER_ASAP)
        {
            // Right after the last scheduled frame, even when that frame has passed; a pipe
            // just opened or reset starts at the next frame.
            first = pipe->scheduled ? pipe->nextFrame : current + 1;
        }
        else
        {
            ULONG ahead = transfer.StartFrame - BusFrame(current);
            if (ahead == 0 || ahead > USBD_ISO_START_FRAME_RANGE)
                return USBD_STATUS_BAD_START_FRAME;
            first = current + ahead;
        }

        const uint64_t span = (static_cast<uint64_t>(packets) * slotsPerPacket + slotsPerFrame - 1) / slotsPerFrame;
        for (Request* other : pipe->pending)
        {
            if (first < other->firstFrame + other->SpanFrames() && other->firstFrame < first + span)
                return USBD_STATUS_BAD_START_FRAME;
        }

        Request* accepted = NewRequestLocked(port, pipe, irp, urb);
        accepted->isochronous = true;
        accepted->buffer = buffer;
        accepted->bufferLength = length;
        accepted->packets = packets;
        accepted->offsets = std::move(offsets);
        accepted->maximumPacket = maximumPacket;
        accepted->slotsPerPacket = slotsPerPacket;
        accepted->slotsPerFrame = slotsPerFrame;
        accepted->firstFrame = first;

        transfer.StartFrame = BusFrame(first);
        // Packets whose frame has begun already are late.
        while (accepted->nextPacket < packets && accepted->PacketFrame(accepted->nextPacket) <= current)
        {
            USBD_ISO_PACKET_DESCRIPTOR& packet = transfer.IsoPacket[accepted->nextPacket];
            packet.Status = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
            if (pipe->In())
                packet.Length = 0;
            ++accepted->errors;
            ++accepted->nextPacket;
        }
        accepted->dueFrame = std::max(accepted->PacketFrame(packets - 1) + 1, current + 1);
        pipe->scheduled = true;
        pipe->nextFrame = first + span;
        pipe->pending.push_back(accepted);
        m_isochActive.push_back(accepted);
        if (pipe->pending.front() == accepted)
            WakeFrameThreadLocked(accepted->dueFrame * kTicksPerFrame, wake);
        return USBD_STATUS_SUCCESS;
    };

    USBD_STATUS status;
    {
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        status = accept();
        KeReleaseSpinLock(&m_lock, irql);
    }
    if (status != USBD_STATUS_SUCCESS)
        return Refuse(irp, urb, status);
    if (wake)
        KeSetEvent(&m_frameWake, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

void HostController::AdvanceLocked(platform::Ticks now)
{
    const uint64_t current = AbsoluteFrame(now);
    // Move packets frame by frame, and within a frame microframe by microframe, across every
    // transfer in submission order.
    for (;;)
    {
        uint64_t frame = UINT64_MAX;
        for (Request* request : m_isochActive)
        {
            if (request->nextPacket < request->packets)
                frame = std::min(frame, request->PacketFrame(request->nextPacket));
        }
        if (frame >= current)
            break;
        const ULONG busFrame = BusFrame(frame);
        for (UCHAR microframe = 0; microframe < 8; ++microframe)
        {
            for (Request* request : m_isochActive)
            {
                while (request->nextPacket < request->packets && request->PacketFrame(request->nextPacket) == frame &&
                       request->PacketMicroframe(request->nextPacket) == microframe)
                {
                    ExecutePacketLocked(*request, request->nextPacket, busFrame, microframe);
                    ++request->nextPacket;
                }
            }
        }
    }
    // Complete what is due, each pipe in submission order: a transfer waits for the ones
    // submitted before it on its pipe.
    for (bool progress = true; progress;)
    {
        progress = false;
        for (Request* request : m_isochActive)
        {
            if (request->pipe->pending.front() == request && request->nextPacket == request->packets &&
                request->dueFrame <= current)
            {
                FinishIsochLocked(request);
                progress = true;
                break;
            }
        }
    }
}

void HostController::ExecutePacketLocked(Request& request, ULONG index, ULONG busFrame, UCHAR microframe)
{
    USBD_ISO_PACKET_DESCRIPTOR& packet = request.urb->UrbIsochronousTransfer.IsoPacket[index];
    const ULONG offset = request.offsets[index];
    const ULONG room = (index + 1 < request.packets ? request.offsets[index + 1] : request.bufferLength) - offset;
    devices::UsbDevice& device = *request.port->device;
    const UCHAR address = request.pipe->info.endpointAddress;
    const bool in = request.pipe->In();
    UCHAR* data = request.buffer != nullptr ? request.buffer + offset : nullptr;
    if (device.IsEndpointHalted(address))
    {
        packet.Status = USBD_STATUS_STALL_PID;
        if (in)
            packet.Length = 0;
        ++request.errors;
        return;
    }
    if (in)
    {
        // The device sends at most a packet's worth, and the buffer takes at most the room.
        ULONG most = std::min(room, request.maximumPacket);
        const size_t answered = device.InPacket(address, busFrame, microframe, {data, most});
        if (answered == devices::EndpointBehaviour::kPacketError)
        {
            packet.Status = USBD_STATUS_XACT_ERROR;
            packet.Length = 0;
            ++request.errors;
            return;
        }
        const auto received = static_cast<ULONG>(answered);
        packet.Length = received;
        request.bytes += received;
    }
    else
    {
        device.OutPacket(address, busFrame, microframe, {data, room});
        request.bytes += room;
    }
    packet.Status = USBD_STATUS_SUCCESS;
}

void HostController::FinishIsochLocked(Request* request)
{
    if (request->status == USBD_STATUS_SUCCESS && request->errors == request->packets)
        request->status = USBD_STATUS_ISOCH_REQUEST_FAILED;
    request->lengthField = &request->urb->UrbIsochronousTransfer.TransferBufferLength;
    request->length = request->bytes;
    std::deque<Request*>& pending = request->pipe->pending;
    pending.erase(std::find(pending.begin(), pending.end(), request));
    m_isochActive.erase(std::find(m_isochActive.begin(), m_isochActive.end(), request));
    QueueCompletionLocked(request);
}

void HostController::FinishPendingLocked(Pipe& pipe, USBD_STATUS status)
{
    while (!pipe.pending.empty())
    {
        Request* request = pipe.pending.front();
        for (ULONG i = request->nextPacket; i < request->packets; ++i)
        {
            USBD_ISO_PACKET_DESCRIPTOR& packet = request->urb->UrbIsochronousTransfer.IsoPacket[i];
            packet.Status = status;
            if (pipe.In())
                packet.Length = 0;
            ++request->errors;
        }
        request->nextPacket = request->packets;
        request->status = status;
        FinishIsochLocked(request);
    }
}

} // namespace sim::usb
