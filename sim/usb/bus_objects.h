// The host controller's records of ports, pipes and requests, shared by its sources. Every
// field is guarded by the controller's spin lock unless its comment says otherwise.
#pragma once

#include "sim/devices/usb_device.h"
#include "sim/usb/host_controller.h"

#include <usb.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim::usb::detail
{

// The bus driver's NTSTATUS for a USBD status.
NTSTATUS ToNtStatus(USBD_STATUS status);

// An opened pipe. Its handle is the record's address; records live as long as the
// controller, so a handle a selection closed stays recognisable (and is never reused).
struct Pipe
{
    Port* port = nullptr;
    devices::PipeInfo info{};
    UCHAR interfaceNumber = 0;
    bool control = false; // the default pipe, whose handle is never handed out
    bool live = true;     // false once a new selection closed it
    CCHAR dpcThread = 0;  // the DPC thread that runs every completion of the pipe (set once)
    // Isochronous schedule, in absolute frames (milliseconds of interrupt time).
    bool scheduled = false;       // a transfer was scheduled since the pipe was opened or reset
    uint64_t nextFrame = 0;       // the frame right after the last scheduled transfer
    std::deque<Request*> pending; // accepted, completion not yet queued, in submission order

    bool In() const { return (info.endpointAddress & 0x80) != 0; }
    std::string Describe() const;
};

// One accepted request, from acceptance until its completion DPC has run.
struct Request
{
    KDPC dpc; // bound to the pipe's DPC thread; set once
    HostController* controller = nullptr;
    Port* port = nullptr;
    Pipe* pipe = nullptr; // the pipe it runs on; the default pipe for control requests
    PIRP irp = nullptr;
    PURB urb = nullptr;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    // A byte count the completion writes back into the block (TransferBufferLength).
    ULONG* lengthField = nullptr;
    ULONG length = 0;

    // Isochronous transfers. Packet i lies in (micro)frame slot i x slotsPerPacket from the
    // start of firstFrame; slotsPerFrame is 8 at high speed, 1 at full speed.
    bool isochronous = false;
    UCHAR* buffer = nullptr;
    ULONG bufferLength = 0;
    ULONG packets = 0;
    std::vector<ULONG> offsets; // each packet's Offset, as checked at submission
    ULONG nextPacket = 0;       // packets before it have their outcome
    ULONG errors = 0;
    ULONG bytes = 0;
    ULONG maximumPacket = 0;
    ULONG slotsPerPacket = 1;
    ULONG slotsPerFrame = 1;
    uint64_t firstFrame = 0;
    uint64_t dueFrame = 0; // completes once this frame has begun and every packet has its outcome

    uint64_t PacketSlot(ULONG index) const { return static_cast<uint64_t>(index) * slotsPerPacket; }
    uint64_t PacketFrame(ULONG index) const { return firstFrame + PacketSlot(index) / slotsPerFrame; }
    UCHAR PacketMicroframe(ULONG index) const { return static_cast<UCHAR>(PacketSlot(index) % slotsPerFrame); }
    // Frames the transfer takes in the pipe's schedule.
    uint64_t SpanFrames() const { return (PacketSlot(packets) + slotsPerFrame - 1) / slotsPerFrame; }
    std::string Describe() const;
};

struct SelectedInterface
{
    UCHAR alternate = 0;
    PVOID handle = nullptr;
    std::vector<Pipe*> pipes;
};

// One root-hub port with its device.
struct Port
{
    HostController* controller = nullptr;
    unsigned number = 0;
    PDEVICE_OBJECT pdo = nullptr;                 // NULL after teardown deleted it
    std::shared_ptr<devices::UsbDevice> device{}; // set once
    bool highSpeed = false;                       // set once
    bool gone = false;
    Pipe* defaultPipe = nullptr;
    PVOID configurationHandle = nullptr; // NULL while unconfigured
    std::map<UCHAR, SelectedInterface> interfaces;
    std::vector<ULONG> cycleFrames;
    LONG interfaceReferences = 0; // interlocked
    LONG outstanding = 0;         // accepted requests not yet completed
    KEVENT idle;                  // notification: signalled while outstanding is 0

    std::string Name() const;
    // Every pipe of the selected interfaces.
    std::vector<Pipe*> OpenPipes() const;
};

} // namespace sim::usb::detail
