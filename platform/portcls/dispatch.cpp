// The port-class dispatch routines: Plug and Play, power and the requests of user mode.
#include "platform/portcls/dispatch.h"

#include "platform/portcls/adapter_device.h"
#include "platform/portcls/port_wave_cyclic.h"
#include "platform/portcls/portcls_trace.h"
#include "platform/portcls/resource_list.h"

namespace platform::portcls
{

namespace
{

AdapterDevice* DeviceOf(PDEVICE_OBJECT fdo)
{
    auto* extension = static_cast<PortClassExtension*>(fdo->DeviceExtension);
    if (extension == nullptr || extension->Signature != kPortClassSignature)
        return nullptr;
    return extension->Device;
}

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Sends the IRP on down without waiting for it. It goes with a location of its own (copied)
// rather than this driver's (skipped), without a completion routine.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    return IoCallDriver(lower, irp);
}

NTSTATUS PassDown(AdapterDevice* device, PIRP irp)
{
    return PassDown(device->Lower(), irp);
}

NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits until the devices below completed it; the IRP is ours again
// afterwards (the caller completes it). Returns the status they completed it with.
NTSTATUS ForwardAndWait(AdapterDevice* device, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(device->Lower(), irp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT fdo, AdapterDevice* device, PIRP irp)
{
    TRACE_ENTRY();
    NTSTATUS status = ForwardAndWait(device, irp);
    if (NT_SUCCESS(status))
    {
        CResourceList* resources = CResourceList::CreateEmpty();
        if (resources == nullptr)
            status = STATUS_INSUFFICIENT_RESOURCES;
        else
        {
            device->SetPowerState(PowerDeviceD0);
            status = device->StartDevice()(fdo, irp, resources);
            resources->Release();
        }
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return CompleteWith(irp, status);
}

NTSTATUS QueryCapabilities(AdapterDevice* device, PIRP irp)
{
    NTSTATUS status = ForwardAndWait(device, irp);
    if (NT_SUCCESS(status))
    {
        PDEVICE_CAPABILITIES capabilities =
            IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
        if (PADAPTERPOWERMANAGEMENT power = device->PowerManagement())
        {
            status = power->QueryDeviceCapabilities(capabilities);
            power->Release();
        }
    }
    return CompleteWith(irp, status);
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT fdo, AdapterDevice* device, PIRP irp)
{
    TRACE_ENTRY();
    PDEVICE_OBJECT lower = device->Lower();
    device->Remove();
    irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = PassDown(lower, irp);
    IoDetachDevice(lower);
    auto* extension = static_cast<PortClassExtension*>(fdo->DeviceExtension);
    extension->Signature = 0;
    extension->Device = nullptr;
    IoDeleteDevice(fdo);
    device->Release(); // the device object's reference
    TRACE_EXIT(status);
    return status;
}

// QUERY_REMOVE and QUERY_STOP: refused while filter handles are open, as the stack of an open
// device refuses them on Windows; agreed otherwise, and passed down with success.
NTSTATUS QueryRemoveOrStop(AdapterDevice* device, PIRP irp)
{
    if (!device->QueryRemoveOrStop())
    {
        TRACE_FAILURE(STATUS_DEVICE_BUSY);
        return CompleteWith(irp, STATUS_DEVICE_BUSY);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(device, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    AdapterDevice* device = DeviceOf(fdo);
    if (device == nullptr)
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction)
    {
    case IRP_MN_START_DEVICE:
        return StartDevice(fdo, device, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(device, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
        return QueryRemoveOrStop(device, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        device->CancelQuery();
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, irp);
    case IRP_MN_STOP_DEVICE:
        // The ports cannot outlive a restart: StartDevice builds them again.
        device->Stop();
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        device->WithdrawSubdevices();
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, irp);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(fdo, device, irp);
    default:
        return PassDown(device, irp);
    }
}

// Tells the adapter, then (or, powering down, first) each registered miniport.
void ChangePowerState(AdapterDevice* device, DEVICE_POWER_STATE state, bool poweringUp)
{
    POWER_STATE power;
    power.DeviceState = state;
    PADAPTERPOWERMANAGEMENT adapter = device->PowerManagement();
    std::vector<CPortWaveCyclic*> ports = device->RegisteredPorts();
    if (poweringUp && adapter != nullptr)
        adapter->PowerChangeState(power);
    for (CPortWaveCyclic* port : ports)
        port->NotifyPower(power);
    if (!poweringUp && adapter != nullptr)
        adapter->PowerChangeState(power);
    for (CPortWaveCyclic* port : ports)
    {
        port->EndUse();
        port->Release();
    }
    if (adapter != nullptr)
        adapter->Release();
    device->SetPowerState(state);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp)
{
    AdapterDevice* device = DeviceOf(fdo);
    if (device == nullptr)
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.Power.Type != DevicePowerState)
        return PassDown(device, irp);

    const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
    if (stack->MinorFunction == IRP_MN_QUERY_POWER)
    {
        if (PADAPTERPOWERMANAGEMENT adapter = device->PowerManagement())
        {
            NTSTATUS answer = adapter->QueryPowerChangeState(stack->Parameters.Power.State);
            adapter->Release();
            if (!NT_SUCCESS(answer))
            {
                TRACE_FAILURE(answer);
                return CompleteWith(irp, answer);
            }
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, irp);
    }
    if (stack->MinorFunction != IRP_MN_SET_POWER || state < PowerDeviceD0 || state > PowerDeviceD3)
        return PassDown(device, irp);

    const DEVICE_POWER_STATE current = device->PowerState();
    if (state == PowerDeviceD0 || state < current)
    {
        // Powering up, and every D0: the devices below first; the adapter and the miniports
        // hear of it only when the state changes.
        NTSTATUS status = ForwardAndWait(device, irp);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE(status);
        else if (state != current)
            ChangePowerState(device, state, true);
        return CompleteWith(irp, status);
    }
    if (state != current)
        ChangePowerState(device, state, false);
    return PassDown(device, irp);
}

NTSTATUS DispatchNotSupported(PDEVICE_OBJECT, PIRP irp)
{
    // Filters and pins are opened through the control side until user-mode Kernel Streaming
    // sends its requests to the device.
    irp->IoStatus.Information = 0;
    return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT fdo, PIRP irp)
{
    AdapterDevice* device = DeviceOf(fdo);
    if (device == nullptr)
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    return PassDown(device, irp);
}

VOID Unload(PDRIVER_OBJECT)
{
    TRACE_ENTRY();
    TRACE_EXIT(STATUS_SUCCESS);
}

} // namespace

void InstallDispatchRoutines(PDRIVER_OBJECT driver)
{
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchNotSupported;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchNotSupported;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchNotSupported;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->DriverUnload = Unload;
}

} // namespace platform::portcls
