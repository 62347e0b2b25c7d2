// The controller's life cycle, ports, frame counter, completions and frame thread, and the
// bus interface. Request handling is in urb_requests.cpp and isoch_transfer.cpp.
#include "sim/usb/host_controller.h"

#include "platform/km/cpu_accounting.h"
#include "platform/km/io_manager.h"
#include "platform/km/kernel.h"
#include "platform/km/kthread.h"
#include "sim/usb/bus_objects.h"

#include <usb.h>
#include <usbbusif.h>
#include <usbioctl.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace sim::usb
{

namespace detail
{

// Successful codes are sorted out first, so the switch sees failures alone. A failure without a
// case of its own, such as a stall, reaches the client as STATUS_UNSUCCESSFUL.
NTSTATUS ToNtStatus(USBD_STATUS status)
{
    if (USBD_SUCCESS(status))
        return STATUS_SUCCESS;
    switch (status)
    {
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_BUFFER_TOO_SMALL:
        return STATUS_BUFFER_TOO_SMALL;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

std::string Pipe::Describe() const
{
    char text[96];
    if (control)
        std::snprintf(text, sizeof(text), "the default pipe");
    else
        std::snprintf(text, sizeof(text), "pipe 0x%02X (interface %u)", info.endpointAddress, interfaceNumber);
    return text;
}

std::string Request::Describe() const
{
    char text[160];
    if (isochronous)
        std::snprintf(text, sizeof(text), "isochronous transfer of %u packets on %s (IRP %p)", packets,
                      pipe->Describe().c_str(), static_cast<void*>(irp));
    else
        std::snprintf(text, sizeof(text), "request 0x%04X on %s (IRP %p)", urb->UrbHeader.Function,
                      pipe->Describe().c_str(), static_cast<void*>(irp));
    return text;
}

std::string Port::Name() const
{
    std::string name = "port " + std::to_string(number);
    if (!device->Name().empty())
        name += " (" + device->Name() + ")";
    return name;
}

// Pipes come out in ascending interface number, since the map is sorted by it.
std::vector<Pipe*> Port::OpenPipes() const
{
    std::vector<Pipe*> pipes;
    for (const auto& [number, selected] : interfaces)
        pipes.insert(pipes.end(), selected.pipes.begin(), selected.pipes.end());
    return pipes;
}

} // namespace detail

namespace
{

using detail::Pipe;
using detail::Port;
using detail::Request;

// Reads the host's clock, not the machine's platform::Clock, so resubmission intervals are
// measured in real time whatever the simulated time does.
uint64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The device extension holds nothing but this pointer, stored there by Plug; the port record
// itself is host memory.
Port* PortOfDevice(PDEVICE_OBJECT device)
{
    return *static_cast<Port**>(device->DeviceExtension);
}

// IRP_MN_QUERY_CAPABILITIES as a hub fills it in for a device on one of its ports: removable,
// addressed by its port number, D0 while the system works and D3 in every sleep state; the
// function driver above decides SurpriseRemovalOK on the way back up.
void FillCapabilities(const Port& port, PDEVICE_CAPABILITIES caps)
{
    caps->DeviceD1 = 0;
    caps->DeviceD2 = 0;
    caps->Removable = 1;
    caps->UniqueID = 0;
    caps->Address = port.number;
    caps->UINumber = port.number;
    caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int state = PowerSystemSleeping1; state < PowerSystemMaximum; ++state)
        caps->DeviceState[state] = PowerDeviceD3;
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
}

// A PDO is the last driver of every power request: it accepts each state change.
NTSTATUS DispatchPower(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
        irp->IoStatus.Status = STATUS_SUCCESS;
    // Taken before completion, since the IRP may be freed once IoCompleteRequest is called.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Holds a spin lock for a scope. The thread runs at DISPATCH_LEVEL until the destructor restores
// the saved IRQL, so nothing inside the scope may block; that is why Unplug, Teardown and the
// frame thread close the block before they wait.
class SpinLockGuard
{
public:
    explicit SpinLockGuard(KSPIN_LOCK& lock) : m_lock(lock) { KeAcquireSpinLock(&m_lock, &m_irql); }
    ~SpinLockGuard() { KeReleaseSpinLock(&m_lock, m_irql); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    KSPIN_LOCK& m_lock;
    KIRQL m_irql;
};

} // namespace

// The two members pair a bus frame number with the absolute frame at construction; BusFrame and
// AbsoluteFromBus convert between the two counts from this pair.
HostController::HostController(const Options& options)
    : m_startFrame(options.startFrame), m_startAbsolute(platform::Clock::Get().Now() / kTicksPerFrame)
{
    KeInitializeSpinLock(&m_lock);
    // A synchronization event stays set until one wait takes it, so a wake-up sent while the frame
    // thread is busy is not lost.
    KeInitializeEvent(&m_frameWake, SynchronizationEvent, FALSE);
    // Signalled from the start: with no request accepted, Teardown's wait on it passes at once.
    KeInitializeEvent(&m_idle, NotificationEvent, TRUE);
    // The controller's own DPC: only the client's completion routine it calls is the system's.
    platform::km::cpu::ExcludeRoutine(reinterpret_cast<const void*>(&CompletionDpc));
}

// Frees the records still on the active list. No IRP is completed here; ending requests properly
// is Teardown's part.
HostController::~HostController()
{
    for (Request* request : m_isochActive)
        delete request;
}

// ---- Ports ---------------------------------------------------------------------------

PDEVICE_OBJECT HostController::Plug(std::shared_ptr<devices::UsbDevice> device)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "HostController::Plug");
    if (device == nullptr || m_tornDown)
        return nullptr;
    // Made by the first Plug, and again by the next one after Remove has dropped it; the ports
    // share it.
    if (m_driver == nullptr)
    {
        PDRIVER_OBJECT driver = platform::km::CreateDriverObject(u"\\Driver\\simusbhub");
        if (driver == nullptr)
            return nullptr;
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
        driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
        driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
        m_driver = driver;
    }
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(m_driver, sizeof(Port*), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo)))
        return nullptr;
    auto port = std::make_unique<Port>();
    port->controller = this;
    port->pdo = pdo;
    // Read before the next line moves `device` away.
    port->highSpeed = device->GetSpeed() == devices::Speed::High;
    port->device = std::move(device);
    KeInitializeEvent(&port->idle, NotificationEvent, TRUE);
    *static_cast<Port**>(pdo->DeviceExtension) = port.get();
    // IoCreateDevice sets this flag, and outside DriverEntry the creator has to clear it; until
    // then no driver can attach above the PDO.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;

    auto defaultPipe = std::make_unique<Pipe>();
    defaultPipe->port = port.get();
    defaultPipe->control = true;
    // The pipe's address picks the DPC thread, so completions of one pipe run on one thread and
    // keep their order.
    defaultPipe->dpcThread =
        platform::km::Kernel::Get().Dpcs().ThreadForKey(reinterpret_cast<ULONG_PTR>(defaultPipe.get()));
    port->defaultPipe = defaultPipe.get();

    bool startThread = false;
    {
        SpinLockGuard guard(m_lock);
        port->number = static_cast<unsigned>(m_ports.size() + 1);
        // The port becomes visible to lookups here, after its fields, event and default pipe are
        // set up.
        m_pipes.push_back(std::move(defaultPipe));
        m_ports.push_back(std::move(port));
        startThread = m_frameThread == nullptr;
    }
    // Decided under the lock but done after it, because creating a thread needs PASSIVE_LEVEL.
    if (startThread)
        m_frameThread = platform::km::CreateSystemThread(FrameThreadMain, this, "usb frame thread", true);
    return pdo;
}

// Marks the port gone, ends the pending transfers of its selected interfaces and returns once no
// accepted request is outstanding. The port record and its PDO stay until Remove. Unplugging a
// port that is already gone just waits.
void HostController::Unplug(PDEVICE_OBJECT pdo)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "HostController::Unplug");
    Port* port = nullptr;
    {
        SpinLockGuard guard(m_lock);
        for (auto& candidate : m_ports)
        {
            // Teardown sets a port's `pdo` to null, so without the second test a null argument
            // would match such a port.
            if (candidate->pdo == pdo && pdo != nullptr)
                port = candidate.get();
        }
        if (port == nullptr)
            return;
        UnplugLocked(*port);
    }
    KeWaitForSingleObject(&port->idle, Executive, KernelMode, FALSE, nullptr);
}

// Deletes an unplugged port with its pipes and PDO. False means that nothing was changed: the PDO
// is unknown, or something still uses the port. The caller can try again once that use has ended.
bool HostController::Remove(PDEVICE_OBJECT pdo)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "HostController::Remove");
    std::unique_ptr<Port> removed;
    std::vector<std::unique_ptr<Pipe>> pipes;
    {
        SpinLockGuard guard(m_lock);
        auto it = std::find_if(m_ports.begin(), m_ports.end(),
                               [pdo](const auto& port) { return pdo != nullptr && port->pdo == pdo; });
        if (it == m_ports.end())
            return false;
        Port& port = **it;
        // Each test stands for a possible later user of the records: a port not yet unplugged, a
        // request whose DPC has not finished, a client holding the bus interface, a driver still
        // attached above. The compare-exchange of 0 with 0 is just an atomic read.
        if (!port.gone || port.outstanding != 0 || InterlockedCompareExchange(&port.interfaceReferences, 0, 0) != 0 ||
            pdo->AttachedDevice != nullptr)
            return false;
        for (auto pipe = m_pipes.begin(); pipe != m_pipes.end();)
        {
            if ((*pipe)->port != &port)
            {
                ++pipe;
                continue;
            }
            // The handle is the record's address, so it has to leave the set before the record is
            // freed.
            m_pipeHandles.erase(pipe->get());
            pipes.push_back(std::move(*pipe));
            pipe = m_pipes.erase(pipe);
        }
        removed = std::move(*it);
        m_ports.erase(it);
    }
    // The records are host memory: freed outside the spin lock. With its last device object
    // gone the controller's driver object goes too (Plug makes it again), so pool is as it was
    // before the first Plug.
    IoDeleteDevice(pdo);
    PDRIVER_OBJECT idle = nullptr;
    {
        SpinLockGuard guard(m_lock);
        // A remaining port or device object keeps the driver. The exchange takes the pointer under
        // the lock, so the deletion can follow outside it.
        if (m_driver != nullptr && m_driver->DeviceObject == nullptr && m_ports.empty())
            idle = std::exchange(m_driver, nullptr);
    }
    if (idle != nullptr)
        platform::km::DeleteDriverObject(idle);
    return true;
}

// The caller holds the lock and, if it needs the requests to be over, waits for `idle` afterwards:
// they are only finished off here, and their completions run later as DPCs. A second call does
// nothing.
void HostController::UnplugLocked(Port& port)
{
    if (port.gone)
        return;
    // What the bus moved before the removal stays moved.
    AdvanceLocked(platform::Clock::Get().Now());
    // From here on CyclePort refuses new requests for the port.
    port.gone = true;
    for (Pipe* pipe : port.OpenPipes())
        FinishPendingLocked(*pipe, USBD_STATUS_DEVICE_GONE);
}

// The returned reference keeps the device alive even after Remove has freed its port.
std::shared_ptr<devices::UsbDevice> HostController::DeviceOf(PDEVICE_OBJECT pdo) const
{
    SpinLockGuard guard(m_lock);
    for (const auto& port : m_ports)
    {
        if (port->pdo == pdo && pdo != nullptr)
            return port->device;
    }
    return nullptr;
}

ULONG HostController::CyclePortCount(PDEVICE_OBJECT pdo) const
{
    return static_cast<ULONG>(CyclePortFrames(pdo).size());
}

// One entry per accepted CyclePort request: the bus frame in which it arrived. An unknown PDO
// gives an empty list, and so a count of 0.
std::vector<ULONG> HostController::CyclePortFrames(PDEVICE_OBJECT pdo) const
{
    SpinLockGuard guard(m_lock);
    for (const auto& port : m_ports)
    {
        if (port->pdo == pdo && pdo != nullptr)
            return port->cycleFrames;
    }
    return {};
}

LONG HostController::BusInterfaceReferences(PDEVICE_OBJECT pdo) const
{
    SpinLockGuard guard(m_lock);
    for (const auto& port : m_ports)
    {
        // Clients change this count without the spin lock, so it is read atomically even while the
        // lock is held.
        if (port->pdo == pdo && pdo != nullptr)
            return InterlockedCompareExchange(&port->interfaceReferences, 0, 0);
    }
    return 0;
}

// Counts a request from NewRequestLocked until RequestFinished, so one whose client completion
// routine is still running is included.
ULONG HostController::PendingRequests(PDEVICE_OBJECT pdo) const
{
    SpinLockGuard guard(m_lock);
    for (const auto& port : m_ports)
    {
        if (port->pdo == pdo && pdo != nullptr)
            return static_cast<ULONG>(port->outstanding);
    }
    return 0;
}

// ---- Frames --------------------------------------------------------------------------

ULONG HostController::BusFrame(uint64_t absoluteFrame) const
{
    // The result wraps at 32 bits like a bus frame counter. With a start frame of 0xFFFFFFFE, the
    // frame three after the start is number 1.
    return static_cast<ULONG>(m_startFrame + (absoluteFrame - m_startAbsolute));
}

// Picks the absolute frame nearest to the current one that has this 32-bit number, by reading the
// difference as signed. If the bus is at frame 1, then 0xFFFFFFFF differs by 0xFFFFFFFE, which is
// -2, and so means two frames ago rather than four billion ahead. Numbers are told apart this way
// within about 2^31 frames on either side.
uint64_t HostController::AbsoluteFromBus(ULONG busFrame, uint64_t currentAbsolute) const
{
    auto ahead = static_cast<int32_t>(busFrame - BusFrame(currentAbsolute));
    return currentAbsolute + static_cast<int64_t>(ahead);
}

ULONG HostController::CurrentFrame() const
{
    return BusFrame(AbsoluteFrame(platform::Clock::Get().Now()));
}

// In ticks of the machine's clock; a frame number already passed gives a time in the past.
platform::Ticks HostController::FrameStart(ULONG frame) const
{
    return AbsoluteFromBus(frame, AbsoluteFrame(platform::Clock::Get().Now())) * kTicksPerFrame;
}

// The caller holds the lock, which guards the serial. A serial of 1 gives 0x5C000010 and 2 gives
// 0x5C000020.
PVOID HostController::NewHandleLocked()
{
    // Configuration and interface handles are opaque to the client; distinct values suffice.
    return reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x5C000000u + (++m_handleSerial << 4)));
}

// ---- Requests and completions --------------------------------------------------------

NTSTATUS HostController::Refuse(PIRP irp, PURB urb, USBD_STATUS status)
{
    // A request without a block, such as a port cycle, passes null here.
    if (urb != nullptr)
        urb->UrbHeader.Status = status;
    NTSTATUS result = detail::ToNtStatus(status);
    irp->IoStatus.Status = result;
    irp->IoStatus.Information = 0;
    // Completes on the caller's thread without a DPC and without marking the IRP pending, so the
    // same status can be returned from dispatch. The spin lock must not be held: the client's
    // completion routine may run inside this call and submit again.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return result;
}

// Accepts a request: from here it counts as outstanding on both the port and the controller until
// RequestFinished, and the dispatch routine has to return STATUS_PENDING. `pipe` may not be null,
// since it chooses the DPC thread.
Request* HostController::NewRequestLocked(Port& port, Pipe* pipe, PIRP irp, PURB urb)
{
    auto* request = new Request();
    request->controller = this;
    request->port = &port;
    request->pipe = pipe;
    request->irp = irp;
    request->urb = urb;
    KeInitializeDpc(&request->dpc, CompletionDpc, request);
    KeSetTargetProcessorDpc(&request->dpc, pipe->dpcThread);
    // The events change only as a count leaves or reaches 0, and under the lock, so each stays in
    // step with its count.
    if (m_outstanding++ == 0)
        KeClearEvent(&m_idle);
    if (port.outstanding++ == 0)
        KeClearEvent(&port.idle);
    // Done before the completion DPC can be queued, since the IRP must not be touched once it may
    // have completed.
    IoMarkIrpPending(irp);
    return request;
}

// Status, length and error count must be in the request by now: the DPC may start on its own
// thread at once. Going through a DPC also keeps the client's completion routine from running
// under the spin lock.
void HostController::QueueCompletionLocked(Request* request)
{
    KeInsertQueueDpc(&request->dpc, nullptr, nullptr);
}

// Finishes a request in a fixed order: results into the client's block, status into the IRP, the
// completion, and last the bookkeeping. After IoCompleteRequest neither block nor IRP may be
// touched, because the client can reuse or free them.
VOID HostController::CompletionDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    auto* request = static_cast<Request*>(context);
    // The block is the client's again once the request completes: write it first.
    PURB urb = request->urb;
    if (urb != nullptr)
        urb->UrbHeader.Status = request->status;
    if (request->lengthField != nullptr)
        *request->lengthField = request->length;
    if (request->isochronous)
        urb->UrbIsochronousTransfer.ErrorCount = request->errors;
    PIRP irp = request->irp;
    irp->IoStatus.Status = detail::ToNtStatus(request->status);
    irp->IoStatus.Information = 0;
    HostController* controller = request->controller;
    // Stamped before the completion, because the client's routine may resubmit from inside it and
    // NoteSubmission must then find the entry.
    if (request->isochronous && USBD_SUCCESS(request->status) &&
        controller->m_resubmitTiming.load(std::memory_order_relaxed))
    {
        SpinLockGuard guard(controller->m_lock);
        controller->m_deliveredNs[request->pipe].push_back(MonotonicNs());
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Comes after the client's routine has returned, so the waits in Unplug and Teardown cover
    // that routine too.
    controller->RequestFinished(request);
}

void HostController::NoteSubmission(PURB urb)
{
    // Taken first so that waiting for the lock does not lengthen the interval.
    const uint64_t now = MonotonicNs();
    // The length test makes sure the block reaches past PipeHandle before that field is read.
    if (urb == nullptr || urb->UrbHeader.Length < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) ||
        urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER)
        return;
    SpinLockGuard guard(m_lock);
    // A pipe handle is the address of its record, the same key CompletionDpc stores under.
    auto it = m_deliveredNs.find(urb->UrbIsochronousTransfer.PipeHandle);
    if (it == m_deliveredNs.end() || it->second.empty())
        return;
    // Pairs the submission with the oldest unmatched completion of the pipe. Completions at 1000
    // and 2000 ns followed by submissions at 1300 and 2600 ns give 300 and 600. A submission with
    // no completion before it, like those that first fill the pipe, is not measured.
    m_resubmitIntervals.push_back(now - it->second.front());
    it->second.pop_front();
}

void HostController::SetResubmitTiming(bool on)
{
    SpinLockGuard guard(m_lock);
    if (on)
    {
        m_deliveredNs.clear();
        m_resubmitIntervals.clear();
        // Room for 1,048,576 intervals, so that the vector need not grow under the spin lock while
        // timing runs. Switching timing off keeps what was gathered for TakeResubmitIntervals.
        m_resubmitIntervals.reserve(1u << 20);
    }
    m_resubmitTiming.store(on, std::memory_order_relaxed);
}

std::vector<uint64_t> HostController::TakeResubmitIntervals()
{
    SpinLockGuard guard(m_lock);
    std::vector<uint64_t> taken;
    // Hands over the buffer without copying, its reserved space included.
    taken.swap(m_resubmitIntervals);
    return taken;
}

void HostController::RequestFinished(Request* request)
{
    {
        SpinLockGuard guard(m_lock);
        // The port is touched for the last time under the lock: as soon as its count is 0 and the
        // lock is free, Remove may delete it.
        if (--request->port->outstanding == 0)
            KeSetEvent(&request->port->idle, IO_NO_INCREMENT, FALSE);
        if (--m_outstanding == 0)
            KeSetEvent(&m_idle, IO_NO_INCREMENT, FALSE);
    }
    delete request;
}

// ---- The frame thread ----------------------------------------------------------------

void HostController::WakeFrameThreadLocked(platform::Ticks deadline, bool& wake)
{
    // A deadline later than the current one needs no wake-up, as the thread looks for the next one
    // when it runs. Asleep until 80, it is woken for 50 but not for 90. The caller starts `wake`
    // as false and sets the event itself if it turns true.
    if (deadline < m_frameDeadline)
    {
        m_frameDeadline = deadline;
        wake = true;
    }
}

// Moves the bus forward, finds the next due transfer and sleeps until then or until woken. The
// loop ends when Teardown sets m_stopping.
VOID HostController::FrameThreadMain(PVOID context)
{
    auto* self = static_cast<HostController*>(context);
    platform::Clock& clock = platform::Clock::Get();
    for (;;)
    {
        platform::Ticks now = 0;
        platform::Ticks deadline = platform::kNoDeadline;
        {
            SpinLockGuard guard(self->m_lock);
            if (self->m_stopping)
                break;
            now = clock.Now();
            self->AdvanceLocked(now);
            // The next instant a transfer is due: the head of each pipe's queue, since a pipe
            // completes in submission order. Packets of other transfers move then too.
            for (Request* request : self->m_isochActive)
            {
                // Relies on each active transfer still being in its pipe's pending queue; front()
                // on an empty queue would be undefined.
                if (request->pipe->pending.front() == request)
                    deadline = std::min(deadline, request->dueFrame * kTicksPerFrame);
            }
            // Published under the same lock as the scan. A transfer scheduled after this compares
            // itself with the new deadline, and its wake-up is kept by the event even if the wait
            // has not begun.
            self->m_frameDeadline = deadline;
        }
        if (deadline == platform::kNoDeadline)
        {
            KeWaitForSingleObject(&self->m_frameWake, Executive, KernelMode, FALSE, nullptr);
        }
        else
        {
            LARGE_INTEGER timeout;
            // A negative timeout is relative, in units of 100 ns: with the deadline at 50000 and
            // now at 42500 it is -7500, or 0.75 ms.
            timeout.QuadPart = -static_cast<LONGLONG>(deadline - now);
            KeWaitForSingleObject(&self->m_frameWake, Executive, KernelMode, FALSE, &timeout);
        }
    }
}

// ---- Violations and teardown ---------------------------------------------------------

void HostController::RecordViolation(std::string violation)
{
    // Violations have a lock of their own, so they can be recorded while the controller's spin
    // lock is held, as Teardown does.
    std::lock_guard lock(m_violationLock);
    m_violations.push_back("usb: " + std::move(violation));
}

std::vector<std::string> HostController::Violations() const
{
    std::lock_guard lock(m_violationLock);
    return m_violations;
}

// Unlike Violations, this empties the list, so each entry is reported once.
std::vector<std::string> HostController::TakeViolations()
{
    std::lock_guard lock(m_violationLock);
    return std::exchange(m_violations, {});
}

// Shuts the controller down in stages: refuse new work, end what is pending, wait for the
// completions, stop the frame thread, and then delete the device objects and the driver object. A
// second call returns at once.
void HostController::Teardown()
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "HostController::Teardown");
    {
        SpinLockGuard guard(m_lock);
        if (m_tornDown)
            return;
        m_tornDown = true;
        for (auto& port : m_ports)
        {
            if (port->gone)
                continue;
            // Must come before UnplugLocked, which ends these requests and would leave nothing to
            // report.
            for (Pipe* pipe : port->OpenPipes())
            {
                for (Request* request : pipe->pending)
                    RecordViolation("request left in flight at teardown: " + request->Describe() + " of " +
                                    port->Name());
            }
            UnplugLocked(*port);
        }
        m_stopping = true;
    }
    // The frame thread may be in a wait without a timeout and would not see m_stopping otherwise.
    KeSetEvent(&m_frameWake, IO_NO_INCREMENT, FALSE);
    // Completions still use ports and pipes, so the device objects stay until the last one has
    // run.
    KeWaitForSingleObject(&m_idle, Executive, KernelMode, FALSE, nullptr);
    if (m_frameThread != nullptr)
    {
        KeWaitForSingleObject(m_frameThread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(m_frameThread);
        m_frameThread = nullptr;
    }
    for (auto& port : m_ports)
    {
        PDEVICE_OBJECT pdo = port->pdo;
        if (pdo->AttachedDevice != nullptr)
        {
            RecordViolation("the PDO of " + port->Name() +
                            " still has a device attached at teardown (the driver's stack was not removed)");
            continue;
        }
        // Cleared so that lookups by PDO no longer match; the port record itself stays.
        port->pdo = nullptr;
        IoDeleteDevice(pdo);
    }
    // A PDO skipped above is still on the driver's device list, and then the driver object stays
    // as well.
    if (m_driver != nullptr && m_driver->DeviceObject == nullptr)
    {
        platform::km::DeleteDriverObject(m_driver);
        m_driver = nullptr;
    }
}

// ---- Dispatch ------------------------------------------------------------------------

NTSTATUS HostController::DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    // The bus driver's work on the caller's thread is not the caller's CPU time.
    platform::km::cpu::ForeignScope foreign;
    Port* port = PortOfDevice(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode)
    {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        // Noted before SubmitUrb so that the bus's own work is not counted in the interval. The
        // flag is tested here to spare submissions the spin lock while timing is off.
        if (port->controller->m_resubmitTiming.load(std::memory_order_relaxed))
            port->controller->NoteSubmission(static_cast<PURB>(stack->Parameters.Others.Argument1));
        return port->controller->SubmitUrb(*port, irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        return port->controller->CyclePort(*port, irp);
    default:
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS HostController::DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Port* port = PortOfDevice(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction)
    {
    case IRP_MN_QUERY_INTERFACE:
        // Completes the IRP itself, so it must not reach the shared completion below.
        return port->controller->QueryInterface(*port, irp);
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // A PDO has nothing to do for these; it succeeds them as a bus driver does.
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        // Without a structure to fill, the request keeps the status it came with.
        if (stack->Parameters.DeviceCapabilities.Capabilities != nullptr)
        {
            FillCapabilities(*port, stack->Parameters.DeviceCapabilities.Capabilities);
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        break;
    default:
        // Requests the bus does not handle keep the status they came with.
        break;
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Offers version 1 of the USBDI bus interface. A query for anything else, or with too small a
// buffer, completes with the status it arrived with.
NTSTATUS HostController::QueryInterface(Port& port, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& query = stack->Parameters.QueryInterface;
    // The size test comes before any write, since the fields below fill the whole version 1
    // structure.
    if (query.InterfaceType != nullptr && *query.InterfaceType == USB_BUS_INTERFACE_USBDI_GUID &&
        query.Version == USB_BUSIF_USBDI_VERSION_1 && query.Size >= sizeof(USB_BUS_INTERFACE_USBDI_V1) &&
        query.Interface != nullptr)
    {
        auto* bus = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(query.Interface);
        bus->Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
        bus->Version = USB_BUSIF_USBDI_VERSION_1;
        // The Bus routines get this pointer back as their context, so it has to outlive the
        // client's reference.
        bus->BusContext = &port;
        bus->InterfaceReference = BusInterfaceReference;
        bus->InterfaceDereference = BusInterfaceDereference;
        bus->GetUSBDIVersion = BusGetUsbdiVersion;
        bus->QueryBusTime = BusQueryBusTime;
        bus->SubmitIsoOutUrb = BusSubmitIsoOutUrb;
        bus->QueryBusInformation = BusQueryBusInformation;
        bus->IsDeviceHighSpeed = BusIsDeviceHighSpeed;
        // Taken on the client's behalf and dropped through InterfaceDereference; until then Remove
        // refuses the port.
        BusInterfaceReference(&port);
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS HostController::CyclePort(Port& port, PIRP irp)
{
    // Locked by hand rather than with SpinLockGuard, because Refuse completes the IRP and needs
    // the lock released first.
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    if (port.gone || m_tornDown)
    {
        KeReleaseSpinLock(&m_lock, irql);
        return Refuse(irp, nullptr, USBD_STATUS_DEVICE_GONE);
    }
    port.cycleFrames.push_back(BusFrame(AbsoluteFrame(platform::Clock::Get().Now())));
    // No block: the request itself completes. Re-enumeration is Plug and Play's business.
    Request* request = NewRequestLocked(port, port.defaultPipe, irp, nullptr);
    // The request's status is still its initial success, so the IRP ends with STATUS_SUCCESS from
    // the DPC.
    QueueCompletionLocked(request);
    KeReleaseSpinLock(&m_lock, irql);
    return STATUS_PENDING;
}

// ---- The bus interface ---------------------------------------------------------------

VOID HostController::BusInterfaceReference(PVOID context)
{
    // Interlocked because clients call this without the controller's lock.
    InterlockedIncrement(&static_cast<Port*>(context)->interfaceReferences);
}

VOID HostController::BusInterfaceDereference(PVOID context)
{
    InterlockedDecrement(&static_cast<Port*>(context)->interfaceReferences);
}

VOID HostController::BusGetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION version, PULONG capabilities)
{
    UNREFERENCED_PARAMETER(context);
    // Either output may be null when the client does not want it.
    if (version != nullptr)
    {
        version->USBDI_Version = 0x600; // the bus driver interface of Windows 7
        version->Supported_USB_Version = 0x200;
    }
    if (capabilities != nullptr)
        *capabilities = 0;
}

// Gives the 32-bit frame number of CurrentFrame, which wraps.
NTSTATUS HostController::BusQueryBusTime(PVOID context, PULONG frame)
{
    if (frame == nullptr)
        return STATUS_INVALID_PARAMETER;
    *frame = static_cast<Port*>(context)->controller->CurrentFrame();
    return STATUS_SUCCESS;
}

// The block is left untouched, so the client still owns it and can send it as an ordinary URB
// request.
NTSTATUS HostController::BusSubmitIsoOutUrb(PVOID context, PURB urb)
{
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(urb);
    return STATUS_NOT_SUPPORTED;
}

// None of the outputs is written, not even the actual length.
NTSTATUS HostController::BusQueryBusInformation(PVOID context, ULONG level, PVOID buffer, PULONG bufferLength,
                                                PULONG actualLength)
{
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(level);
    UNREFERENCED_PARAMETER(buffer);
    UNREFERENCED_PARAMETER(bufferLength);
    UNREFERENCED_PARAMETER(actualLength);
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN HostController::BusIsDeviceHighSpeed(PVOID context)
{
    // Read without the lock: Plug sets the field before the port is published and it does not
    // change afterwards.
    return static_cast<Port*>(context)->highSpeed ? TRUE : FALSE;
}

} // namespace sim::usb
