// The simulated host controller and root hub: the far side of every USB request the driver
// sends. Each plugged device gets a physical device object (PDO) whose dispatch routines
// serve IRP_MJ_INTERNAL_DEVICE_CONTROL (IOCTL_INTERNAL_USB_SUBMIT_URB,
// IOCTL_INTERNAL_USB_CYCLE_PORT) and IRP_MJ_PNP IRP_MN_QUERY_INTERFACE for the USB bus
// interface, version 1. The other Plug and Play requests complete as a bus driver's PDO
// completes them (start, stop and removal, their queries and cancels, and
// QUERY_CAPABILITIES succeed; the rest keep their status), and so do power requests
// (SET_POWER and QUERY_POWER succeed).
//
// Frames: the bus frame counter counts 1 ms frames of machine time (8 microframes each at
// high speed), wrapping at 32 bits; frame boundaries lie on whole milliseconds of the
// interrupt time. Isochronous packets of frame F move once F has ended, in bus order across
// every pipe and before any later completion, abort or removal: the device model's endpoint
// behaviours are called then, at DISPATCH_LEVEL under the controller's lock (from its frame
// thread, or from the thread whose abort, selection or removal needed the data moved). A
// transfer completes at the boundary after its last (micro)frame, on the DPC thread of its
// pipe, at DISPATCH_LEVEL, in the pipe's submission order.
//
// Outcomes: a request refused on its parameters (a bad block, a stale handle, a start frame
// outside the window, a removed device) completes inside IoCallDriver at the caller's IRQL
// with that status. Every accepted request returns STATUS_PENDING and completes later on a
// DPC thread, a stall or a late transfer included. Status pairs follow the bus driver:
// USBD_STATUS_CANCELED / STATUS_CANCELLED, USBD_STATUS_DEVICE_GONE /
// STATUS_DEVICE_NOT_CONNECTED (pending requests of a removed device and every later one),
// USBD_STATUS_INVALID_PARAMETER and USBD_STATUS_INVALID_PIPE_HANDLE /
// STATUS_INVALID_PARAMETER, any other error / STATUS_UNSUCCESSFUL.
//
// Violations: what a real controller punishes or the driver must never do is recorded in a
// list that a test expects empty (the machine checks it last at teardown): packet offsets
// that decrease or leave the buffer, packets larger than the pipe allows, partial frames
// at high speed, a pipe handle that a new selection closed (or one never handed out), a
// transfer still pending on a pipe that a new selection closes, a request left in flight
// at teardown. Each offending request is also refused (or, for a closed pipe, cancelled).
//
// Thread safety: every member may be called from any thread, but Plug and Teardown by one
// thread at a time (the test's, or Plug and Play's); the routines that wait say so.
#pragma once

#include "platform/clock/clock.h"
#include "sim/devices/usb_device.h"

#include <usb.h>
#include <wdm.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim::usb
{

namespace detail
{
struct Port;
struct Pipe;
struct Request;
} // namespace detail

class HostController
{
public:
    static constexpr platform::Ticks kTicksPerFrame = platform::kTicksPerMillisecond;

    struct Options
    {
        // The bus frame number at the machine time the controller is made (a test starts it
        // near 0xFFFFFFF0 to cross the wrap).
        ULONG startFrame = 0;
    };

    explicit HostController(const Options& options);
    ~HostController(); // Teardown must have run when a device was ever plugged
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // ---- Ports ----

    // PASSIVE_LEVEL. Connects `device` to a new port and returns its PDO, the device object
    // every request for it goes to (CUSBCL::Initialize takes it); NULL when pool refuses the
    // device object. The device is handed over as it is: unconfigured, no setup packet sent.
    PDEVICE_OBJECT Plug(std::shared_ptr<devices::UsbDevice> device);
    // PASSIVE_LEVEL. Surprise removal: every request pending for the device completes once
    // with USBD_STATUS_DEVICE_GONE / STATUS_DEVICE_NOT_CONNECTED (data of frames that passed
    // before the removal is moved first), and every later request fails with them inside
    // IoCallDriver. Waits until those completions have run. The PDO stays valid (the driver
    // may still hold it) until Teardown.
    void Unplug(PDEVICE_OBJECT pdo);
    // PASSIVE_LEVEL. Forgets an unplugged port, so that a machine serving one device after
    // another (the fuzz target) does not grow: deletes its PDO and its pipe records (their
    // handles may be handed out again), and with the last port the controller's driver object.
    // Only once nothing of the port is held: unplugged, no request pending, no bus interface
    // reference, no device attached on top. Returns false, having done nothing, otherwise or for
    // a device object that is not a port's PDO.
    bool Remove(PDEVICE_OBJECT pdo);

    // The device model behind a PDO of this controller (NULL for another device object).
    std::shared_ptr<devices::UsbDevice> DeviceOf(PDEVICE_OBJECT pdo) const;
    // IOCTL_INTERNAL_USB_CYCLE_PORT requests the port accepted, and the bus frame of each.
    ULONG CyclePortCount(PDEVICE_OBJECT pdo) const;
    std::vector<ULONG> CyclePortFrames(PDEVICE_OBJECT pdo) const;
    // References the bus interface records handed out for the port hold (each answer to
    // IRP_MN_QUERY_INTERFACE takes one; InterfaceDereference drops one).
    LONG BusInterfaceReferences(PDEVICE_OBJECT pdo) const;
    // Requests accepted for the port and not yet completed.
    ULONG PendingRequests(PDEVICE_OBJECT pdo) const;

    // ---- Frames ----

    // The current bus frame number, as QueryBusTime reports it. Lock-free, any IRQL.
    ULONG CurrentFrame() const;
    // The machine time at which bus frame `frame` begins: its next occurrence when the frame
    // is less than 2^31 frames ahead, else its last one.
    platform::Ticks FrameStart(ULONG frame) const;

    // ---- Resubmission timing (benchmarks) ----

    // Off by default. While on, each successful isochronous completion is stamped (host
    // monotonic time) right before the client's completion routine is called; the next
    // isochronous transfer that reaches the controller for the same pipe takes the pipe's
    // oldest stamp and records the interval. Turning it on forgets earlier stamps and
    // intervals. Any IRQL up to DISPATCH_LEVEL.
    void SetResubmitTiming(bool on);
    // The intervals recorded since timing was turned on, in nanoseconds, in the order they
    // were taken; empties the list.
    std::vector<uint64_t> TakeResubmitIntervals();

    // ---- Violations and teardown ----

    std::vector<std::string> Violations() const;
    // Returns the list and empties it (for a test that provoked violations on purpose).
    std::vector<std::string> TakeViolations();

    // PASSIVE_LEVEL. The first step of the machine's teardown ("unplug devices"): every
    // request still in flight is recorded as a violation and completed as for a removal;
    // the frame thread ends; the PDOs and the controller's driver object are deleted (a PDO
    // with a device still attached on top is a violation and is left, so its pool leaks).
    // Idempotent. The violation list stays for the machine to check last.
    void Teardown();

private:
    static NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static VOID CompletionDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
    static VOID FrameThreadMain(PVOID context);

    // Bus interface routines; BusContext is the port.
    static VOID BusInterfaceReference(PVOID context);
    static VOID BusInterfaceDereference(PVOID context);
    static VOID BusGetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION version, PULONG capabilities);
    static NTSTATUS BusQueryBusTime(PVOID context, PULONG frame);
    static NTSTATUS BusSubmitIsoOutUrb(PVOID context, PURB urb);
    static NTSTATUS BusQueryBusInformation(PVOID context, ULONG level, PVOID buffer, PULONG bufferLength,
                                           PULONG actualLength);
    static BOOLEAN BusIsDeviceHighSpeed(PVOID context);

    // Request handling (urb_requests.cpp, isoch_transfer.cpp). Each returns what the
    // dispatch routine returns: STATUS_PENDING when accepted, else the refusal's status
    // after completing the IRP.
    NTSTATUS SubmitUrb(detail::Port& port, PIRP irp, PURB urb);
    NTSTATUS CyclePort(detail::Port& port, PIRP irp);
    NTSTATUS QueryInterface(detail::Port& port, PIRP irp);
    NTSTATUS ControlTransfer(detail::Port& port, PIRP irp, PURB urb);
    NTSTATUS SelectConfiguration(detail::Port& port, PIRP irp, PURB urb);
    NTSTATUS SelectInterface(detail::Port& port, PIRP irp, PURB urb);
    NTSTATUS PipeRequest(detail::Port& port, PIRP irp, PURB urb);
    NTSTATUS IsochTransfer(detail::Port& port, PIRP irp, PURB urb);

    // Completes inside the dispatch routine, at the caller's IRQL (no lock held).
    static NTSTATUS Refuse(PIRP irp, PURB urb, USBD_STATUS status);

    // ---- Under m_lock ----
    // Looks a pipe handle up for `port`; records a violation and returns NULL for a handle
    // that a selection closed, one of another device, or one never handed out.
    detail::Pipe* FindPipeLocked(detail::Port& port, PVOID handle, const char* function);
    detail::Request* NewRequestLocked(detail::Port& port, detail::Pipe* pipe, PIRP irp, PURB urb);
    // Queues the request's completion on its pipe's DPC thread.
    void QueueCompletionLocked(detail::Request* request);
    // Moves the data of every isochronous packet whose frame ended before `now` and queues
    // the completions that are due, pipe by pipe in submission order.
    void AdvanceLocked(platform::Ticks now);
    void ExecutePacketLocked(detail::Request& request, ULONG index, ULONG busFrame, UCHAR microframe);
    // Finishes every pending request of the pipe with `status` (packets not yet moved get it
    // too) and queues their completions in order.
    void FinishPendingLocked(detail::Pipe& pipe, USBD_STATUS status);
    void FinishIsochLocked(detail::Request* request);
    // Closes the pipes of an interface (or every interface): pending transfers are a
    // violation and are cancelled; their handles become stale.
    void ClosePipesLocked(detail::Port& port, std::vector<detail::Pipe*>& pipes, const char* why);
    detail::Pipe* OpenPipeLocked(detail::Port& port, UCHAR interfaceNumber, const devices::PipeInfo& info);
    void WakeFrameThreadLocked(platform::Ticks deadline, bool& wake);
    void RecordViolation(std::string violation);
    void RequestFinished(detail::Request* request);
    void UnplugLocked(detail::Port& port);

    uint64_t AbsoluteFrame(platform::Ticks now) const { return now / kTicksPerFrame; }
    ULONG BusFrame(uint64_t absoluteFrame) const;
    uint64_t AbsoluteFromBus(ULONG busFrame, uint64_t currentAbsolute) const;
    PVOID NewHandleLocked();

    const ULONG m_startFrame;
    const uint64_t m_startAbsolute; // the absolute frame (ms of interrupt time) of m_startFrame

    mutable KSPIN_LOCK m_lock; // guards everything below but the violation list
    PDRIVER_OBJECT m_driver = nullptr;
    PETHREAD m_frameThread = nullptr;
    KEVENT m_frameWake;                                      // synchronization: the frame thread re-plans
    platform::Ticks m_frameDeadline = platform::kNoDeadline; // when the frame thread wakes next
    bool m_stopping = false;
    bool m_tornDown = false;
    std::vector<std::unique_ptr<detail::Port>> m_ports;
    std::vector<std::unique_ptr<detail::Pipe>> m_pipes; // every pipe ever opened, kept until teardown
    std::unordered_map<PVOID, detail::Pipe*> m_pipeHandles;
    std::vector<detail::Request*> m_isochActive; // accepted isochronous transfers, in submission order
    uint64_t m_handleSerial = 0;
    LONG m_outstanding = 0; // requests accepted and not yet completed
    KEVENT m_idle;          // notification: signalled while m_outstanding is 0

    // Resubmission timing: stamps of delivered completions not yet followed by a submission,
    // by pipe handle, and the intervals measured, in ns; both guarded by m_lock.
    std::atomic<bool> m_resubmitTiming = false;
    std::unordered_map<PVOID, std::deque<uint64_t>> m_deliveredNs;
    std::vector<uint64_t> m_resubmitIntervals;
    void NoteSubmission(PURB urb);

    mutable std::mutex m_violationLock;
    std::vector<std::string> m_violations;
};

} // namespace sim::usb
