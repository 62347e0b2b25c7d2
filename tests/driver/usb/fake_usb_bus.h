// A small stand-in for the USB bus below the transport, until the simulated host controller
// exists: one physical device object whose internal device-control dispatch answers the
// transport's request blocks from a simulated device (descriptors, select configuration and
// interface with pipe handles, class and vendor requests through the device's handlers), and
// whose Plug and Play dispatch answers the USB bus interface query with a record whose frame
// number and speed the test controls.
//
// Isochronous transfers are checked as a host controller checks them (a known pipe handle,
// at least one packet, offsets that never decrease and lie inside TransferBufferLength, whole
// frames at high speed); a refused one fails inside the dispatch, at the caller's IRQL, with
// nothing written. An accepted one is pended and completed later on a DPC thread at
// DISPATCH_LEVEL (one thread per pipe, so a pipe completes in submission order), its input
// packets filled by the test's source; or, held, only when the test releases it or aborts
// the pipe.
#pragma once

#include "sim/devices/usb_device.h"
#include "tests/platform/io/fake_driver.h"

#include <wdm.h>

#include <usbbusif.h>
#include <usbdi.h>
#include <usbdlib.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace test
{

class FakeUsbBus
{
public:
    // What the bus saw of one request block, copied when it arrived.
    struct Submission
    {
        USHORT function = 0;
        USHORT blockLength = 0;
        ULONG transferFlags = 0;
        ULONG transferBufferLength = 0;
        PVOID transferBuffer = nullptr;
        ULONG startFrame = 0;
        ULONG numberOfPackets = 0;
        std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
        USBD_PIPE_HANDLE pipeHandle = nullptr;
        PURB urb = nullptr;
        USHORT interfaceRecordLength = 0;  // select interface: Interface.Length as sent
        PVOID completionContext = nullptr; // the sender's completion routine context
        KIRQL irql = PASSIVE_LEVEL;
    };

    // Fills one input packet: at most `room` bytes at `packet`; returns the bytes written and
    // may set the packet's status.
    using InputSource = std::function<ULONG(ULONG index, PUCHAR packet, ULONG room, USBD_STATUS* status)>;

    explicit FakeUsbBus(std::unique_ptr<sim::devices::UsbDevice> device);
    // Every transfer must have completed. Waits for the DPC threads to finish.
    ~FakeUsbBus();
    FakeUsbBus(const FakeUsbBus&) = delete;
    FakeUsbBus& operator=(const FakeUsbBus&) = delete;

    PDEVICE_OBJECT Pdo() const { return m_pdo; }
    sim::devices::UsbDevice& Device() { return *m_device; }

    // ---- Bus interface knobs (set before the transport initialises) ----
    bool highSpeed = false; // IsDeviceHighSpeed; the constructor takes the device's speed
    bool refuseBusInterface = false;
    bool noBusContext = false; // BusContext NULL (and no reference taken)
    bool noQueryBusTime = false;
    bool noIsDeviceHighSpeed = false;
    std::atomic<ULONG> frameNumber{0};
    // References taken by interface queries and not yet dropped.
    LONG BusInterfaceReferences() const { return m_references.load(); }

    // ---- Control requests ----
    // Complete control requests from a DPC (pended) rather than inside the dispatch.
    bool pendControlRequests = false;
    // Called with the block after a successful answer was written, before it completes: a
    // test corrupts answers here.
    std::function<void(PURB)> answerHook;

    // ---- Isochronous ----
    bool holdIsoch = false; // keep accepted transfers until ReleaseHeld or an abort
    // Called on the DPC thread with a filled transfer block just before it completes: a
    // test makes the bus report packets that do not fit here.
    std::function<void(PURB)> isochHook;
    void SetInputSource(InputSource source);
    // The final status of the next completed transfers (success by default).
    void SetIsochOutcome(NTSTATUS status, USBD_STATUS urbStatus);
    // Queues the completion of every held transfer.
    void ReleaseHeld();
    size_t PendingTransfers();

    // ---- What was seen ----
    std::vector<Submission> Submissions();
    Submission LastSubmission();
    ULONG RequestsReceived() const { return m_requests.load(); }
    ULONG CyclePorts() const { return m_cyclePorts.load(); }
    std::vector<USBD_PIPE_HANDLE> Resets();
    std::vector<USBD_PIPE_HANDLE> Aborts();
    // The handle the bus gave the pipe of `address` in the current selection (nullptr: none).
    USBD_PIPE_HANDLE HandleOf(UCHAR address);

private:
    struct Pending
    {
        KDPC dpc;
        FakeUsbBus* bus = nullptr;
        PIRP irp = nullptr;
        PURB urb = nullptr;
        USBD_PIPE_HANDLE pipe = nullptr;
        bool queued = false;
        bool claimed = false; // taken by its DPC or by an abort: completed exactly once
    };
    struct Pipe
    {
        UCHAR interfaceNumber;
        sim::devices::PipeInfo info;
    };

    NTSTATUS Dispatch(PIRP irp);
    NTSTATUS Pnp(PIRP irp);
    NTSTATUS SubmitUrb(PIRP irp, PURB urb);
    NTSTATUS GetDescriptor(PIRP irp, PURB urb);
    NTSTATUS SelectConfiguration(PIRP irp, PURB urb);
    NTSTATUS SelectInterface(PIRP irp, PURB urb);
    NTSTATUS VendorOrClass(PIRP irp, PURB urb);
    NTSTATUS Isoch(PIRP irp, PURB urb);
    NTSTATUS AbortPipe(PIRP irp, PURB urb);
    NTSTATUS Bulk(PIRP irp, PURB urb);
    // Fills an interface record from the device's view; false when it does not fit in room.
    bool FillRecord(PUSBD_INTERFACE_INFORMATION record, SIZE_T room, const sim::devices::InterfaceInfo& info);
    void ForgetPipesOf(int interfaceNumber); // -1: all
    // Completes a control request now or from a DPC.
    NTSTATUS Finish(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS urbStatus);
    static NTSTATUS Fail(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS urbStatus);
    Pending* NewPending(PIRP irp, PURB urb, USBD_PIPE_HANDLE pipe);
    void Queue(Pending* pending);
    static VOID CompleteDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
    void CompleteTransfer(Pending* pending, bool cancelled);

    static VOID Reference(PVOID context);
    static VOID Dereference(PVOID context);
    static NTSTATUS QueryBusTime(PVOID context, PULONG frame);
    static BOOLEAN IsDeviceHighSpeed(PVOID context);

    std::unique_ptr<sim::devices::UsbDevice> m_device;
    FakeDriver m_driver;
    PDEVICE_OBJECT m_pdo = nullptr;
    std::atomic<LONG> m_references{0};
    std::atomic<ULONG> m_requests{0};
    std::atomic<ULONG> m_cyclePorts{0};

    // Guards what the DPC threads touch: m_pending entries' flags and the outcome.
    KSPIN_LOCK m_lock = 0;
    std::list<std::unique_ptr<Pending>> m_pending; // freed only by the destructor
    NTSTATUS m_outcome = STATUS_SUCCESS;
    USBD_STATUS m_urbOutcome = USBD_STATUS_SUCCESS;

    // Test-thread and dispatch state (PASSIVE_LEVEL users, and the isoch DPC's source).
    std::mutex m_stateLock;
    InputSource m_source;
    std::vector<Submission> m_submissions;
    std::vector<USBD_PIPE_HANDLE> m_resets;
    std::vector<USBD_PIPE_HANDLE> m_aborts;
    std::map<USBD_PIPE_HANDLE, Pipe> m_pipes;
    ULONG m_generation = 0;
};

} // namespace test
