// What the host controller's tests share: a test device with isochronous pipes of known
// sizes and intervals, request blocks built as a client builds them, requests sent with a
// completion routine that records what it saw, and a fixture that plugs, configures and
// selects.
#pragma once

#include "platform/clock/clock.h"
#include "sim/devices/usb_device.h"
#include "sim/machine.h"

#include <usb.h>
#include <usbbusif.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace bustest
{

using platform::Ticks;
constexpr Ticks kFrame = platform::kTicksPerMillisecond;

// Interface 0 of the test device, by alternate:
//   0: no endpoints
//   1: isochronous IN 0x82 of 196 bytes and OUT 0x01 of 200 bytes, bInterval 1
//   2: the same endpoints at bInterval 3 (IN) and 4 (OUT)
//   3: IN 0x82 high bandwidth, 1024 bytes x 3 transactions (3072 per microframe at high speed)
// Strings: 0 (English) and 1.
constexpr UCHAR kIn = 0x82;
constexpr UCHAR kOut = 0x01;
constexpr ULONG kInPacket = 196;
constexpr ULONG kOutPacket = 200;
std::shared_ptr<sim::devices::UsbDevice> MakeTestDevice(sim::devices::Speed speed);

// An isochronous block of `packets` packets over a buffer of `bytes` bytes (0xAA), packet i
// at i x `stride`. Packet Length and Status start as marks (0xDEAD, 0x1234) so that writes
// show; StartFrame starts as `startFrame`.
struct IsoBlock
{
    IsoBlock(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG bytes, ULONG stride, ULONG flags, ULONG startFrame = 0);
    PURB Urb() { return reinterpret_cast<PURB>(storage.data()); }
    _URB_ISOCH_TRANSFER& Transfer() { return Urb()->UrbIsochronousTransfer; }
    USBD_ISO_PACKET_DESCRIPTOR& Packet(ULONG i) { return Transfer().IsoPacket[i]; }
    bool BufferUntouched() const;

    std::vector<uint64_t> storage;
    std::vector<uint8_t> buffer;
};

// A block of any function and size, zeroed, with Hdr.Length and Function set.
struct Block
{
    Block(USHORT function, size_t bytes);
    PURB Urb() { return reinterpret_cast<PURB>(storage.data()); }
    std::vector<uint64_t> storage;
};

class CompletionLog;

// One asynchronous request: an IRP from IoAllocateIrp whose completion routine records what it
// saw and keeps the IRP (STATUS_MORE_PROCESSING_REQUIRED).
struct Sent
{
    Sent(PDEVICE_OBJECT target, PURB urb, CompletionLog* log);
    ~Sent();
    Sent(const Sent&) = delete;
    Sent& operator=(const Sent&) = delete;

    // IoCallDriver's result. The IRP is made ready again first when it was sent before.
    NTSTATUS Send();
    bool Done() const { return completions.load() > 0; }

    PDEVICE_OBJECT target;
    PIRP irp;
    PURB urb;
    CompletionLog* log;
    bool sentBefore = false;
    // Run inside the completion routine after recording (at its IRQL); may send again.
    std::function<void(Sent&)> onComplete;

    std::atomic<int> completions{0};
    std::atomic<int> sends{0};
    NTSTATUS status = 0;
    USBD_STATUS usbdStatus = 0;
    Ticks at = 0;
    KIRQL irql = 0;
    int dpcThread = -2;
    bool insideCall = false; // completed inside the IoCallDriver that sent it
    int order = -1;          // position in the log
};

class CompletionLog
{
public:
    int Append(Sent* sent);
    std::vector<Sent*> Entries();

private:
    std::mutex m_lock;
    std::vector<Sent*> m_entries;
};

// Sends a request built by IoBuildDeviceIoControlRequest and waits for it: the final status.
NTSTATUS SendSync(PDEVICE_OBJECT target, PURB urb);
NTSTATUS SendIoctlSync(PDEVICE_OBJECT target, ULONG code);
// IRP_MN_QUERY_INTERFACE for the given interface; the request's status.
NTSTATUS QueryInterface(PDEVICE_OBJECT target, const GUID& type, USHORT size, USHORT version, PINTERFACE out);

class BusTest : public testing::Test
{
protected:
    explicit BusTest(ULONG startFrame = 0);
    void TearDown() override;

    sim::usb::HostController& Bus() { return machine.Bus(); }
    PDEVICE_OBJECT Plug(std::shared_ptr<sim::devices::UsbDevice> device);
    // Selects configuration 1 of the plugged device, every interface at alternate 0.
    void Configure();
    // Selects an alternate of an interface and keeps its pipes by endpoint address.
    NTSTATUS SelectAlternate(UCHAR interfaceNumber, UCHAR alternate);
    USBD_PIPE_HANDLE Pipe(UCHAR address) { return pipes.at(address).PipeHandle; }

    Sent& NewSent(PURB urb);
    IsoBlock& NewIso(UCHAR address, ULONG packets, ULONG bytes, ULONG stride, ULONG flags, ULONG startFrame = 0);
    // Sends a fresh isochronous block and expects the bus to accept it.
    Sent& SubmitIso(IsoBlock& block);
    void RunFor(Ticks ticks) { machine.RunFor(ticks); }
    bool RunUntil(const std::function<bool()>& condition, Ticks timeout = 1000 * kFrame)
    {
        return machine.RunUntil(condition, timeout);
    }
    Ticks Now() { return machine.Clock().Now(); }
    ULONG Frame() { return Bus().CurrentFrame(); }

    sim::Machine machine;
    std::shared_ptr<sim::devices::UsbDevice> device;
    PDEVICE_OBJECT pdo = nullptr;
    USBD_CONFIGURATION_HANDLE configuration = nullptr;
    std::map<UCHAR, USBD_PIPE_INFORMATION> pipes;
    CompletionLog log;
    std::vector<std::unique_ptr<IsoBlock>> blocks;
    std::vector<std::unique_ptr<Sent>> sent;
};

} // namespace bustest
