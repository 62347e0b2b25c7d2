#include "sim/pnp/pnp_requests.h"

#include "platform/km/kthread.h"

namespace sim::pnp
{

namespace
{

struct ThreadCall
{
    const std::function<void()>* body;
};

VOID ThreadMain(PVOID context)
{
    (*static_cast<ThreadCall*>(context)->body)();
}

// In the IRP's first location: the creator keeps the IRP and frees it after the wait.
NTSTATUS RequestDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

template <class Setup> NTSTATUS Send(PDEVICE_OBJECT pdo, Setup setup)
{
    PDEVICE_OBJECT top = TopOfStack(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Plug and Play and the power manager send every request with "not supported", so that a
    // driver that does not handle it passes it on unchanged.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    setup(stack);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, RequestDone, &done, TRUE, TRUE, TRUE);
    // The routine runs however the request ends, so the event is set also when the request
    // completed inside IoCallDriver; the final status is the IRP's, not the returned one.
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

} // namespace

void RunOnSystemThread(const char* name, const std::function<void()>& body)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "sim::pnp::RunOnSystemThread");
    ThreadCall call{&body};
    PETHREAD thread = platform::km::CreateSystemThread(ThreadMain, &call, name, false);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT top = pdo;
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    return top;
}

NTSTATUS SendPnpRequest(PDEVICE_OBJECT pdo, UCHAR minor, PVOID argument1)
{
    return Send(pdo, [&](PIO_STACK_LOCATION stack) {
        stack->MajorFunction = IRP_MJ_PNP;
        stack->MinorFunction = minor;
        stack->Parameters.Others.Argument1 = argument1;
    });
}

NTSTATUS SendSetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)
{
    return Send(pdo, [&](PIO_STACK_LOCATION stack) {
        stack->MajorFunction = IRP_MJ_POWER;
        stack->MinorFunction = IRP_MN_SET_POWER;
        stack->Parameters.Power.SystemContext = 0;
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State.DeviceState = state;
        stack->Parameters.Power.ShutdownType = PowerActionNone;
    });
}

} // namespace sim::pnp
