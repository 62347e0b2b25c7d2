/*
 * Carries one function device object through its life and notes each step in g_record, while
 * g_knobs decides where it fails. DriverEntry installs the dispatch routines and AddDevice;
 * AddDevice attaches a device above the pdo and keeps the lower device in the extension, where the
 * dispatch routines find it. Start and capability requests are waited for and completed here
 * because the lower driver's answer is needed first. The rest go down without a wait, unless a
 * knob refuses a query-remove. Both globals are plain unlocked data, so knobs have to be set
 * before the call they influence.
 */
#include "tests/sim/pnp/test_driver.h"

#include "platform/km/kthread.h"

#include <ksmedia.h>

#include <cstdio>

namespace test::pnp_driver
{

Knobs g_knobs;
Record g_record;

namespace
{

// Lives in the device object's extension, which IoCreateDevice zeroes. A null link.Buffer and a
// false linkEnabled are therefore the starting state that START relies on.
struct Extension
{
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    UNICODE_STRING link;
    bool linkEnabled;
};

Extension* ExtensionOf(PDEVICE_OBJECT device)
{
    return static_cast<Extension*>(device->DeviceExtension);
}

// Adds the routine's name instead of failing on the spot, so an empty misplaced list at the end
// means that every check passed.
void Check(const char* routine)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || !platform::km::CurrentThread()->IsSystemThread)
        g_record.misplaced.push_back(routine);
}

// Length counts bytes and the string need not be terminated, so the loop is bounded by Length / 2:
// a Length of 8 gives 4 characters. Each one is cut to a char, which keeps ASCII text intact.
std::string Narrow(PCUNICODE_STRING text)
{
    std::string out;
    for (USHORT i = 0; i < text->Length / sizeof(WCHAR); ++i)
        out += static_cast<char>(text->Buffer[i]);
    return out;
}

std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

const char* MinorName(UCHAR minor)
{
    switch (minor)
    {
    case IRP_MN_START_DEVICE:
        return "START";
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return "QUERY_REMOVE";
    case IRP_MN_REMOVE_DEVICE:
        return "REMOVE";
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return "CANCEL_REMOVE";
    case IRP_MN_QUERY_CAPABILITIES:
        return "QUERY_CAPABILITIES";
    case IRP_MN_SURPRISE_REMOVAL:
        return "SURPRISE_REMOVAL";
    default:
        return "OTHER";
    }
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this driver, which lets
// ForwardAndWait read the IRP and its caller complete it a second time.
NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down and waits for the lower driver to finish it; the IRP is then this
// driver's again.
NTSTATUS ForwardAndWait(Extension* extension, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The location is copied, not skipped, because the completion routine needs a stack location
    // of its own below this driver's.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(extension->lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The result is read from the IRP, since IoCallDriver may have returned only STATUS_PENDING.
    return irp->IoStatus.Status;
}

// Returns the parameter and not the IRP's field, because the IRP may be gone once it is completed.
NTSTATUS Finish(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Passes the request down without looking at its end.
NTSTATUS PassDown(Extension* extension, PIRP irp)
{
    // Skipping lets the lower driver use this driver's own stack location. No completion routine
    // is set, and the IRP must not be touched after the call.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension->lower, irp);
}

// The flag makes a second call harmless: a surprise removal followed by REMOVE disables the
// interface once.
void DisableWave(Extension* extension)
{
    if (extension->linkEnabled)
    {
        IoSetDeviceInterfaceState(&extension->link, FALSE);
        extension->linkEnabled = false;
    }
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Check("DispatchPnp");
    Extension* extension = ExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Logged before anything changes the status, so the line shows what the request came with: a
    // start arriving with STATUS_NOT_SUPPORTED reads "PNP START 0xC00000BB".
    g_record.calls.push_back(std::string("PNP ") + MinorName(stack->MinorFunction) + " " + Hex(irp->IoStatus.Status));
    switch (stack->MinorFunction)
    {
    case IRP_MN_START_DEVICE: {
        g_record.startHadResources =
            stack->Parameters.Others.Argument1 != nullptr || stack->Parameters.Others.Argument2 != nullptr;
        g_record.irpStackSize = static_cast<ULONG>(irp->StackCount);
        g_record.lowerStart = ForwardAndWait(extension, irp);
        NTSTATUS status = g_record.lowerStart;
        if (NT_SUCCESS(status))
            status = g_knobs.startStatus;
        // A non-null buffer means that an earlier start already registered the interface, so its
        // name is not overwritten. The name is allocated by the registration and freed at REMOVE,
        // even when enabling it fails.
        if (NT_SUCCESS(status) && g_knobs.registerWave && extension->link.Buffer == nullptr)
        {
            UNICODE_STRING reference;
            RtlInitUnicodeString(&reference, u"Wave");
            status = IoRegisterDeviceInterface(extension->pdo, &KSCATEGORY_AUDIO, &reference, &extension->link);
            if (NT_SUCCESS(status))
                status = IoSetDeviceInterfaceState(&extension->link, TRUE);
            extension->linkEnabled = NT_SUCCESS(status);
        }
        return Finish(irp, status);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        NTSTATUS status = ForwardAndWait(extension, irp);
        if (NT_SUCCESS(status))
        {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            // The lower driver's answer is saved before SurpriseRemovalOK is changed, so the
            // record holds it unmodified.
            g_record.lowerCapabilities = *caps;
            caps->SurpriseRemovalOK = 1;
        }
        return Finish(irp, status);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // A refusal is completed here and the lower driver does not see the request.
        if (!NT_SUCCESS(g_knobs.queryRemoveStatus))
            return Finish(irp, g_knobs.queryRemoveStatus);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(extension, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        DisableWave(extension);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(extension, irp);
    case IRP_MN_REMOVE_DEVICE: {
        DisableWave(extension);
        RtlFreeUnicodeString(&extension->link);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The request goes down while the device is still attached; only then is it detached and
        // deleted. The extension is part of the device object, so nothing may read it after
        // IoDeleteDevice.
        PDEVICE_OBJECT lower = extension->lower;
        NTSTATUS status = PassDown(extension, irp);
        if (!g_knobs.keepDeviceAtRemove)
        {
            IoDetachDevice(lower);
            IoDeleteDevice(device);
            g_record.fdo = nullptr;
        }
        return status;
    }
    default:
        return PassDown(extension, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    Check("DispatchPower");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Only device power changes are logged. PowerDeviceD0 is 1 and PowerDeviceD3 is 4, so the
    // subtraction turns the latter into "D3".
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
        g_record.calls.push_back("POWER SET_POWER D" +
                                 std::to_string(stack->Parameters.Power.State.DeviceState - PowerDeviceD0));
    return PassDown(ExtensionOf(device), irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    Check("AddDevice");
    g_record.calls.push_back("AddDevice");
    if (!NT_SUCCESS(g_knobs.addDeviceStatus))
        return g_knobs.addDeviceStatus;
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_SOUND, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    Extension* extension = ExtensionOf(fdo);
    extension->pdo = pdo;
    extension->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (extension->lower == nullptr)
    {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The I/O manager clears this flag only for devices created in DriverEntry; one made in
    // AddDevice has to clear it itself before it can be opened.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    g_record.fdo = fdo;
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT)
{
    Check("Unload");
    g_record.calls.push_back("Unload");
}

} // namespace

void Reset()
{
    g_knobs = Knobs{};
    g_record = Record{};
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    Check("DriverEntry");
    g_record.calls.push_back("DriverEntry " + Narrow(registryPath));
    // A failing entry returns before any routine is installed in the driver object.
    if (!NT_SUCCESS(g_knobs.entryStatus))
        return g_knobs.entryStatus;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    if (g_knobs.setUnload)
        driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

} // namespace test::pnp_driver
