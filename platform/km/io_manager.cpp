// The I/O manager: driver and device objects, device stacks, IRPs, their dispatch and their
// completion. Every object comes from pool under its own tag, so a leak names its creator and
// every allocation can be made to fail.
//
// Stack locations: an IRP of n locations has them right after it; CurrentLocation counts from
// n + 1 (at the creator, Tail.Overlay.CurrentStackLocation one past the last location) down
// to 1 as IoCallDriver passes it down. IoCompleteRequest walks it back up; after the walk
// CurrentLocation is n + 2, which is how a second completion is recognised.
#include "platform/km/io_manager.h"

#include "platform/km/cpu_accounting.h"
#include "platform/km/fatal.h"
#include "platform/km/kthread.h"
#include "platform/km/pool.h"

#include <algorithm>
#include <cstring>

namespace platform::km
{

namespace
{

// IRP::AllocationFlags
constexpr UCHAR kIrpFromPool = 0x04; // from IoAllocateIrp: IoReuseIrp and IoFreeIrp accept it
// Set together with kIrpFromPool, since these IRPs also come from IoAllocateIrp. That is why
// IoFreeIrp and IoReuseIrp have to test this bit as well as the pool bit.
constexpr UCHAR kIrpThreaded = 0x80; // built by IoBuild*: the I/O manager finishes and frees it
// Sent once already: a driver that skipped its own location passes it on from the creator's
// position, which is no first send.
constexpr UCHAR kIrpDispatched = 0x01;

constexpr SIZE_T kBlockAlignment = 16;

// Guards every driver's device list and the attachment pointers of every device.
KSPIN_LOCK g_databaseLock = 0;
// The cancel spin lock of IoAcquireCancelSpinLock.
KSPIN_LOCK g_cancelLock = 0;

// Rounds up to the next multiple of kBlockAlignment: 20 becomes (20 + 15) & ~15 = 32, while 32
// stays 32 and 0 stays 0. The mask works only because the alignment is a power of two.
SIZE_T AlignUp(SIZE_T bytes)
{
    return (bytes + kBlockAlignment - 1) & ~(kBlockAlignment - 1);
}

// CreateDriverObject puts this in each MajorFunction slot, so a request the driver has no routine
// for is still completed with an error. The status is returned as a constant and not read from the
// IRP, which may be gone after IoCompleteRequest.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The type field is the only evidence used: IoInitializeIrp sets it and FreeIrpMemory clears it.
// Callers run this before they read any other field of the IRP.
void RequireIrp(PIRP irp, const char* routine)
{
    if (irp == nullptr || irp->Type != IO_TYPE_IRP)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "%s(%p): not an IRP (freed, or never initialised)", routine,
              static_cast<void*>(irp));
}

void RequireDevice(PDEVICE_OBJECT device, const char* routine)
{
    if (device == nullptr || device->Type != IO_TYPE_DEVICE)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "%s(%p): not a device object (deleted, or never created)", routine,
              static_cast<void*>(device));
}

void FreeDeviceMemory(PDEVICE_OBJECT device)
{
    // Clearing the type before the block goes back to pool keeps a stale pointer from being taken
    // for a live device by RequireDevice.
    device->Type = 0;
    Pool::Get().Free(device, kDeviceObjectTag);
}

void FreeIrpMemory(PIRP irp)
{
    irp->Type = 0;
    Pool::Get().Free(irp, kIrpTag);
}

// What the I/O manager does once an IRP it built reaches the top: the IRP and its lists go,
// then the creator learns the outcome. A request that failed without being pended reports
// through IoCallDriver's return alone, as on the real system.
void FinishThreadedIrp(PIRP irp)
{
    // Everything needed after the free is copied out first, because the IRP's memory is gone by
    // the time the creator is told.
    PIO_STATUS_BLOCK userIosb = irp->UserIosb;
    PKEVENT userEvent = irp->UserEvent;
    IO_STATUS_BLOCK outcome = irp->IoStatus;
    // NT_ERROR covers only the error severity, so a warning such as STATUS_BUFFER_OVERFLOW is
    // still reported. For an error that was not pended, the status block stays unwritten and the
    // event unset, so a creator must wait only when IoCallDriver returned STATUS_PENDING.
    bool report = !NT_ERROR(outcome.Status) || irp->PendingReturned;
    for (PMDL mdl = irp->MdlAddress; mdl != nullptr;)
    {
        // The link is read before IoFreeMdl, since the MDL that holds it is freed by that call.
        PMDL next = mdl->Next;
        IoFreeMdl(mdl);
        mdl = next;
    }
    FreeIrpMemory(irp);
    if (!report)
        return;
    // The status block is filled before the event is set. A waiter may wake at once, read the
    // result and leave the stack frame that holds both, so neither may be touched after
    // KeSetEvent.
    if (userIosb != nullptr)
        *userIosb = outcome;
    if (userEvent != nullptr)
        KeSetEvent(userEvent, IO_NO_INCREMENT, FALSE);
}

// What completion leaves of a location it has passed: its function and device only.
void ClearStackLocation(PIO_STACK_LOCATION location)
{
    location->MinorFunction = 0;
    location->Flags = 0;
    location->Control = 0;
    std::memset(&location->Parameters, 0, sizeof(location->Parameters));
    location->FileObject = nullptr;
    location->CompletionRoutine = nullptr;
    location->Context = nullptr;
}

// Common part of the two IoBuild routines: an IRP with as many locations as the device's stack is
// deep, marked so that completion finishes it. Returns null when the pool has no memory. The
// device is checked first because its StackSize is read for the allocation.
PIRP AllocateThreadedIrp(PDEVICE_OBJECT device, const char* routine, const platform::SourceLocation& caller)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    RequireDevice(device, routine);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE, caller);
    if (irp == nullptr)
        return nullptr;
    irp->AllocationFlags |= kIrpThreaded;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    return irp;
}

} // namespace

// Driver object, driver extension and name share one pool block, in that order, with the first two
// rounded up to 16 bytes. One free in DeleteDriverObject therefore releases all three. Null means
// either that the name is too long or that memory ran out.
PDRIVER_OBJECT CreateDriverObject(std::u16string_view name)
{
    SIZE_T nameBytes = name.size() * sizeof(WCHAR);
    // UNICODE_STRING holds its length in bytes in a USHORT. The longest name that passes is 32767
    // characters, or 65534 bytes; one more gives 65536, which would wrap to 0 in the cast below.
    if (nameBytes > MAXUSHORT)
        return nullptr;
    SIZE_T bytes = AlignUp(sizeof(DRIVER_OBJECT)) + AlignUp(sizeof(DRIVER_EXTENSION)) + nameBytes;
    auto* block = static_cast<UCHAR*>(
        Pool::Get().Allocate(NonPagedPool, bytes, kDriverObjectTag, platform::SourceLocation::current()));
    if (block == nullptr)
        return nullptr;
    std::memset(block, 0, bytes);
    auto* driver = reinterpret_cast<PDRIVER_OBJECT>(block);
    auto* extension = reinterpret_cast<PDRIVER_EXTENSION>(block + AlignUp(sizeof(DRIVER_OBJECT)));
    auto* text = reinterpret_cast<PWCH>(block + AlignUp(sizeof(DRIVER_OBJECT)) + AlignUp(sizeof(DRIVER_EXTENSION)));
    std::memcpy(text, name.data(), nameBytes);
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    driver->DriverName.Buffer = text;
    // Length equals MaximumLength because no room is kept for a terminator; readers of DriverName
    // must go by Length.
    driver->DriverName.Length = driver->DriverName.MaximumLength = static_cast<USHORT>(nameBytes);
    extension->DriverObject = driver;
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction)
        entry = InvalidDeviceRequest;
    return driver;
}

void DeleteDriverObject(PDRIVER_OBJECT driver)
{
    if (driver == nullptr || driver->Type != IO_TYPE_DRIVER)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "DeleteDriverObject(%p): not a driver object",
              static_cast<void*>(driver));
    // Only devices still on the driver's list count here. One that IoDeleteDevice has unlinked but
    // that is kept alive by a reference no longer stops the driver object from being freed.
    if (driver->DeviceObject != nullptr)
        Fatal("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS",
              "driver %p is unloaded while its device object %p still exists", static_cast<void*>(driver),
              static_cast<void*>(driver->DeviceObject));
    driver->Type = 0;
    Pool::Get().Free(driver, kDriverObjectTag);
}

// Drops one reference and frees the device if it was the last and IoDeleteDevice has already run.
// With a count of 1 at deletion, IoDeleteDevice only marks the device, and the call here that
// brings the count to 0 frees it. Reaching 0 without the mark frees nothing.
void DereferenceDeviceObject(PDEVICE_OBJECT device)
{
    // A device object that IoCreateDevice did not make (a test's own) is only counted.
    if (device->DeviceObjectExtension == nullptr)
    {
        InterlockedDecrement(&device->ReferenceCount);
        return;
    }
    KIRQL irql;
    // The count and the delete mark are judged under the same lock that IoDeleteDevice holds when
    // it sets the mark and reads the count. Without it both sides could decide to free the device,
    // or neither.
    KeAcquireSpinLock(&g_databaseLock, &irql);
    LONG left = InterlockedDecrement(&device->ReferenceCount);
    bool release = left == 0 && (device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING) != 0;
    KeReleaseSpinLock(&g_databaseLock, irql);
    if (release)
        FreeDeviceMemory(device);
}

} // namespace platform::km

using platform::km::Fatal;
using platform::km::kIrpDispatched;
using platform::km::kIrpFromPool;
using platform::km::kIrpTag;
using platform::km::kIrpThreaded;
using platform::km::Pool;
using platform::km::RequireIrqlAtMost;

// --- Device objects -------------------------------------------------------------------

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject, platform::SourceLocation Caller)
{
    // The name is ignored: nothing is registered under it, so the device is reached through the
    // returned pointer or its driver's list.
    UNREFERENCED_PARAMETER(DeviceName);
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
    if (DriverObject == nullptr || DriverObject->Type != IO_TYPE_DRIVER || DeviceObject == nullptr)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoCreateDevice(%p, ..., %p): no driver object or no result",
              static_cast<void*>(DriverObject), static_cast<void*>(DeviceObject));
    // One block holds the device object, the I/O manager's own extension and the driver's
    // extension, each starting on a 16-byte boundary. FreeDeviceMemory thus releases the driver's
    // extension too, and a driver must not use it once the device is gone.
    SIZE_T objectBytes = platform::km::AlignUp(sizeof(DEVICE_OBJECT));
    SIZE_T extensionOffset = objectBytes + platform::km::AlignUp(sizeof(DEVOBJ_EXTENSION));
    auto* block = static_cast<UCHAR*>(Pool::Get().Allocate(NonPagedPool, extensionOffset + DeviceExtensionSize,
                                                           platform::km::kDeviceObjectTag, Caller));
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The clearing covers the driver's extension as well, so a driver finds it zeroed. It also
    // leaves the reference count at 0 and both attachment pointers null.
    std::memset(block, 0, extensionOffset + DeviceExtensionSize);
    auto* device = reinterpret_cast<PDEVICE_OBJECT>(block);
    auto* ioExtension = reinterpret_cast<PDEVOBJ_EXTENSION>(block + objectBytes);
    device->Type = IO_TYPE_DEVICE;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics;
    // With a size of 0 the pointer is null rather than the address just past the block.
    device->DeviceExtension = DeviceExtensionSize != 0 ? block + extensionOffset : nullptr;
    device->DeviceType = DeviceType;
    // A device on its own needs one stack location; IoAttachDeviceToDeviceStack raises this when
    // the device is put on top of another.
    device->StackSize = 1;
    device->DeviceObjectExtension = ioExtension;
    ioExtension->Type = 13;
    ioExtension->Size = sizeof(DEVOBJ_EXTENSION);
    ioExtension->DeviceObject = device;

    KIRQL irql;
    KeAcquireSpinLock(&platform::km::g_databaseLock, &irql);
    // New devices go in at the head, so the driver's list runs from the newest device to the
    // oldest.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    KeReleaseSpinLock(&platform::km::g_databaseLock, irql);
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Takes the device off its driver's list and marks it deleted; the memory goes now only if nobody
// holds a reference, otherwise with the last DereferenceDeviceObject. The device must be detached
// on both sides first, or its neighbours would keep pointers to freed memory.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
    platform::km::RequireDevice(DeviceObject, "IoDeleteDevice");
    PDEVOBJ_EXTENSION ioExtension = DeviceObject->DeviceObjectExtension;
    KIRQL irql;
    KeAcquireSpinLock(&platform::km::g_databaseLock, &irql);
    // This is reached only while a reference keeps the deleted device alive. Once the memory has
    // been freed, the type check above is what meets a second call.
    if (ioExtension->ExtensionFlags & DOE_DELETE_PENDING)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoDeleteDevice(%p) a second time",
              static_cast<void*>(DeviceObject));
    if (ioExtension->AttachedTo != nullptr)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
              "IoDeleteDevice(%p): the device is still attached to %p (IoDetachDevice comes first)",
              static_cast<void*>(DeviceObject), static_cast<void*>(ioExtension->AttachedTo));
    if (DeviceObject->AttachedDevice != nullptr)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoDeleteDevice(%p): device %p is still attached on top of it",
              static_cast<void*>(DeviceObject), static_cast<void*>(DeviceObject->AttachedDevice));
    // Walking the addresses of the links rather than the devices makes removing the head the same
    // operation as removing a later entry: the driver's own DeviceObject field is simply the first
    // link.
    for (PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject; *link != nullptr;
         link = &(*link)->NextDevice)
    {
        if (*link == DeviceObject)
        {
            *link = DeviceObject->NextDevice;
            break;
        }
    }
    DeviceObject->NextDevice = nullptr;
    ioExtension->ExtensionFlags |= DOE_DELETE_PENDING;
    // The decision is made under the lock, in the same step as the mark, and only the freeing is
    // left until after the release.
    bool release = DeviceObject->ReferenceCount == 0;
    KeReleaseSpinLock(&platform::km::g_databaseLock, irql);
    if (release)
        platform::km::FreeDeviceMemory(DeviceObject);
}

// Puts SourceDevice on top of the whole stack that TargetDevice belongs to, not directly on
// TargetDevice. The returned device is the one the source must pass IRPs to, and later give to
// IoDetachDevice. Null means that nothing was changed.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAttachDeviceToDeviceStack");
    platform::km::RequireDevice(SourceDevice, "IoAttachDeviceToDeviceStack");
    platform::km::RequireDevice(TargetDevice, "IoAttachDeviceToDeviceStack");
    KIRQL irql;
    KeAcquireSpinLock(&platform::km::g_databaseLock, &irql);
    PDEVICE_OBJECT top = TargetDevice;
    // If B already sits on A, attaching C to A climbs to B: C is linked above B, gets a stack size
    // of 2 + 1 = 3, and B is returned. The climb and the linking share one hold of the lock, so
    // two attachers cannot pick the same top.
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    // A deleted device kept alive by a reference can still be found here. Nothing may be attached
    // to it, since its memory goes with that last reference.
    if (top->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING)
    {
        KeReleaseSpinLock(&platform::km::g_databaseLock, irql);
        return nullptr;
    }
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    SourceDevice->StackSize = static_cast<CHAR>(top->StackSize + 1);
    // The stricter requirement wins, so a buffer aligned for the top device also suits the devices
    // below it.
    SourceDevice->AlignmentRequirement = std::max(SourceDevice->AlignmentRequirement, top->AlignmentRequirement);
    KeReleaseSpinLock(&platform::km::g_databaseLock, irql);
    return top;
}

// Takes the lower device, not the one being removed. Both directions of the link are cleared
// together, because IoDeleteDevice checks AttachedTo on the upper device and AttachedDevice on the
// lower one.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDetachDevice");
    platform::km::RequireDevice(TargetDevice, "IoDetachDevice");
    KIRQL irql;
    KeAcquireSpinLock(&platform::km::g_databaseLock, &irql);
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (above == nullptr)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoDetachDevice(%p): no device is attached to it",
              static_cast<void*>(TargetDevice));
    above->DeviceObjectExtension->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
    KeReleaseSpinLock(&platform::km::g_databaseLock, irql);
}

// --- IRPs -----------------------------------------------------------------------------

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota, platform::SourceLocation Caller)
{
    UNREFERENCED_PARAMETER(ChargeQuota);
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    // Zero is accepted, but such an IRP starts with CurrentLocation 1 and IoCallDriver refuses to
    // send it.
    if (StackSize < 0)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoAllocateIrp with a stack size of %d", StackSize);
    USHORT size = IoSizeOfIrp(StackSize);
    auto* irp = static_cast<PIRP>(Pool::Get().Allocate(NonPagedPool, size, kIrpTag, Caller));
    if (irp == nullptr)
        return nullptr;
    IoInitializeIrp(irp, size, StackSize);
    // The flags have to follow IoInitializeIrp, which zeroes the whole packet. For the same reason
    // an IRP initialised in a driver's own memory lacks the pool mark, and IoFreeIrp refuses it.
    irp->AllocationFlags = kIrpFromPool;
    return irp;
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    std::memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    Irp->ThreadListEntry.Flink = Irp->ThreadListEntry.Blink = &Irp->ThreadListEntry;
    // The number and the pointer always move together. With 3 locations CurrentLocation starts at
    // 4 and the pointer at array index 3, one past the end; the first IoCallDriver brings them to
    // 3 and index 2. The pointer must not be read in its starting position.
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

// Brings a pool IRP back to its freshly allocated state with the given status. Parameters,
// completion routine and cancel flag are all wiped, so the creator must fill in the next location
// again before sending.
VOID IoReuseIrp(PIRP Irp, NTSTATUS Status)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoReuseIrp");
    platform::km::RequireIrp(Irp, "IoReuseIrp");
    if ((Irp->AllocationFlags & kIrpFromPool) == 0 || (Irp->AllocationFlags & kIrpThreaded) != 0)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoReuseIrp(%p): only an IRP from IoAllocateIrp may be reused",
              static_cast<void*>(Irp));
    if (Irp->CancelRoutine != nullptr)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoReuseIrp(%p) while a cancel routine is set",
              static_cast<void*>(Irp));
    // Flags and stack count are saved because the initialisation wipes them. The dispatched mark
    // is dropped, so the next IoCallDriver counts as a first send and the PnP status check applies
    // again.
    UCHAR allocationFlags = static_cast<UCHAR>(Irp->AllocationFlags & ~kIrpDispatched);
    CCHAR stackSize = Irp->StackCount;
    IoInitializeIrp(Irp, IoSizeOfIrp(stackSize), stackSize);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Status;
}

VOID IoFreeIrp(PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
    platform::km::RequireIrp(Irp, "IoFreeIrp");
    if ((Irp->AllocationFlags & kIrpFromPool) == 0)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoFreeIrp(%p): the IRP did not come from IoAllocateIrp",
              static_cast<void*>(Irp));
    if ((Irp->AllocationFlags & kIrpThreaded) != 0)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
              "IoFreeIrp(%p): an IRP built by IoBuildDeviceIoControlRequest or IoBuildSynchronousFsdRequest is freed "
              "by the I/O manager when it completes",
              static_cast<void*>(Irp));
    // A cancel routine still in place means that some driver regards the IRP as cancellable, and
    // IoCancelIrp could then run on freed memory.
    if (Irp->CancelRoutine != nullptr)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoFreeIrp(%p) while a cancel routine is set",
              static_cast<void*>(Irp));
    platform::km::FreeIrpMemory(Irp);
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock,
                                   platform::SourceLocation Caller)
{
    // The transfer method is the low two bits of the code: 0x220003 gives 3, METHOD_NEITHER, and
    // passes, while 0x220000 gives 0, METHOD_BUFFERED, and stops here. With METHOD_NEITHER both
    // buffer pointers go to the driver as they are, with no copy and no MDL.
    if (METHOD_FROM_CTL_CODE(IoControlCode) != METHOD_NEITHER)
        Fatal("NOT_SUPPORTED", "IoBuildDeviceIoControlRequest(0x%08X): only METHOD_NEITHER codes are supported here",
              IoControlCode);
    PIRP irp = platform::km::AllocateThreadedIrp(DeviceObject, "IoBuildDeviceIoControlRequest", Caller);
    if (irp == nullptr)
        return nullptr;
    // The status block and the event are used only when the IRP finishes, which may be long after
    // this call. Both must stay valid until then.
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->UserBuffer = OutputBuffer;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock,
                                  platform::SourceLocation Caller)
{
    // An offset has meaning only for a transfer, and the check below admits only requests without
    // data.
    UNREFERENCED_PARAMETER(StartingOffset);
    if (Buffer != nullptr || Length != 0 || MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        Fatal("NOT_SUPPORTED",
              "IoBuildSynchronousFsdRequest(0x%02X, buffer %p, %u bytes): only requests without data are supported "
              "here",
              MajorFunction, Buffer, Length);
    PIRP irp = platform::km::AllocateThreadedIrp(DeviceObject, "IoBuildSynchronousFsdRequest", Caller);
    if (irp == nullptr)
        return nullptr;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    // The check above keeps the value within the dispatch table, so the narrowing loses nothing.
    // IoStatus.Status is still 0 here; for IRP_MJ_PNP the caller has to set STATUS_NOT_SUPPORTED
    // before sending, or IoCallDriver stops.
    IoGetNextIrpStackLocation(irp)->MajorFunction = static_cast<UCHAR>(MajorFunction);
    return irp;
}

// Moves the IRP down one location and runs the target driver's routine for the major function
// stored there. The sender must have filled in that next location beforehand. The checks all come
// before the IRP is changed.
NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    platform::km::RequireIrp(Irp, "IoCallDriver");
    platform::km::RequireDevice(DeviceObject, "IoCallDriver");
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
              "IoCallDriver(%p, %p): the IRP was completed and not made ready again (IoReuseIrp)",
              static_cast<void*>(DeviceObject), static_cast<void*>(Irp));
    if (Irp->CurrentLocation <= 1)
        Fatal("NO_MORE_IRP_STACK_LOCATIONS", "IoCallDriver(%p, %p): the IRP has no stack location left (%d in all)",
              static_cast<void*>(DeviceObject), static_cast<void*>(Irp), Irp->StackCount);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    if (next->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoCallDriver(%p, %p): major function 0x%02X",
              static_cast<void*>(DeviceObject), static_cast<void*>(Irp), next->MajorFunction);
    // A PnP request must start as STATUS_NOT_SUPPORTED so that the sender can tell "no driver
    // handled it" from success. Only the first send is checked, because drivers further down may
    // rightly receive it with a status already set by one above.
    if (Irp->CurrentLocation == Irp->StackCount + 1 && (Irp->AllocationFlags & kIrpDispatched) == 0 &&
        next->MajorFunction == IRP_MJ_PNP && Irp->IoStatus.Status != STATUS_NOT_SUPPORTED)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
              "IoCallDriver(%p, %p): an IRP_MJ_PNP request (minor 0x%02X) must be sent with IoStatus.Status "
              "STATUS_NOT_SUPPORTED, not 0x%08X",
              static_cast<void*>(DeviceObject), static_cast<void*>(Irp), next->MinorFunction,
              static_cast<ULONG>(Irp->IoStatus.Status));
    Irp->AllocationFlags |= kIrpDispatched;
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    // Completion and cancellation read this field later to learn which device owns the location.
    // The pointer was taken before the decrement and now names the current location.
    next->DeviceObject = DeviceObject;
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[next->MajorFunction];
    KIRQL irql = KeGetCurrentIrql();
    // The IRP may be completed and gone when the routine returns.
    NTSTATUS status = dispatch(DeviceObject, Irp);
    if (KeGetCurrentIrql() != irql)
        Fatal("IRQL_UNEXPECTED_VALUE", "dispatch routine %p (device %p) returned at IRQL %u, called at %u",
              reinterpret_cast<void*>(dispatch), static_cast<void*>(DeviceObject), KeGetCurrentIrql(), irql);
    return status;
}

VOID IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    UNREFERENCED_PARAMETER(PriorityBoost);
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    platform::km::RequireIrp(Irp, "IoCompleteRequest");
    // This catches an IRP whose walk ran to the end. The next check catches one whose creator
    // stopped the walk at the top with STATUS_MORE_PROCESSING_REQUIRED: its CurrentLocation is n +
    // 1, not n + 2. A threaded IRP is let through there, so its creator can complete one that was
    // never sent; the loop then does nothing and the IRP is just finished.
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        Fatal("MULTIPLE_IRP_COMPLETE_REQUESTS", "IoCompleteRequest(%p): the IRP was completed already",
              static_cast<void*>(Irp));
    if (Irp->CurrentLocation == Irp->StackCount + 1 && (Irp->AllocationFlags & kIrpThreaded) == 0)
        Fatal("MULTIPLE_IRP_COMPLETE_REQUESTS",
              "IoCompleteRequest(%p): the IRP is back with its creator (no driver holds it); it was completed already",
              static_cast<void*>(Irp));
    if (Irp->IoStatus.Status == STATUS_PENDING)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoCompleteRequest(%p) with STATUS_PENDING as the final status",
              static_cast<void*>(Irp));
    if (Irp->CancelRoutine != nullptr)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
              "IoCompleteRequest(%p) with a cancel routine still set (IoSetCancelRoutine(Irp, NULL) first)",
              static_cast<void*>(Irp));
    KIRQL irql = KeGetCurrentIrql();
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    // The position moves up before each routine runs, so a routine sees its own driver's location
    // as current while the one read is just below. With 2 locations, completed at 1: the first
    // pass has CurrentLocation 2, the second 3, and the loop ends at 4. A walk stopped in the
    // middle resumes from there when its owner calls IoCompleteRequest again.
    for (Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++; Irp->CurrentLocation <= Irp->StackCount + 1;
         location++, Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++)
    {
        // Tells the routine about to run whether the driver below pended the request, so that it
        // can mark its own location in turn.
        Irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        UCHAR control = location->Control;
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID context = location->Context;
        // Read afresh on each pass, because a completion routine may change the status and the
        // routines above must be chosen by the new one. Warnings are not NT_SUCCESS, so they count
        // as errors here.
        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0) ||
                                             (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0) ||
                                             (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL) != 0));
        // Cleared before the call, from values already copied, since the routine may free the IRP
        // or fill this location again to send it on.
        platform::km::ClearStackLocation(location);
        if (invoke)
        {
            // The routine's own device: the location above, unless it was set in the first one.
            PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                        ? nullptr
                                        : Irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
            NTSTATUS result;
            {
                platform::km::cpu::CallbackScope timing(reinterpret_cast<const void*>(routine));
                result = routine(device, Irp, context);
            }
            if (KeGetCurrentIrql() != irql)
                Fatal("IRQL_UNEXPECTED_VALUE", "completion routine %p returned at IRQL %u, called at %u",
                      reinterpret_cast<void*>(routine), KeGetCurrentIrql(), irql);
            if (result == STATUS_MORE_PROCESSING_REQUIRED)
                return; // its owner keeps the IRP (and may have freed it)
        }
        else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount)
        {
            // No routine above to pass the pending mark on: the I/O manager does it.
            IoMarkIrpPending(Irp);
        }
    }
    if ((Irp->AllocationFlags & kIrpThreaded) == 0)
        Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
              "IoCompleteRequest(%p): an IRP from IoAllocateIrp reached the top of its stack; its creator's completion "
              "routine must return STATUS_MORE_PROCESSING_REQUIRED and free or reuse it",
              static_cast<void*>(Irp));
    platform::km::FinishThreadedIrp(Irp);
}

// --- Cancellation ---------------------------------------------------------------------

VOID IoAcquireCancelSpinLock(PKIRQL Irql)
{
    KeAcquireSpinLock(&platform::km::g_cancelLock, Irql);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&platform::km::g_cancelLock, Irql);
}

// Marks the IRP cancelled and runs its cancel routine if one is set. FALSE means only the mark was
// left and the IRP stays with its driver; TRUE means the routine was called, not that the IRP has
// been completed.
BOOLEAN IoCancelIrp(PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    platform::km::RequireIrp(Irp, "IoCancelIrp");
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        Fatal("CANCEL_STATE_IN_COMPLETED_IRP", "IoCancelIrp(%p): the IRP was completed already",
              static_cast<void*>(Irp));
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The mark is set before the routine is taken. A driver that sets its routine and then tests
    // Cancel therefore cannot miss a cancellation arriving in between.
    Irp->Cancel = TRUE;
    // Taking the routine out as it is read ensures that it runs at most once, and that the IRP can
    // be completed, which IoCompleteRequest refuses while a routine is set.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr)
    {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine is called with the cancel lock held and must release it with
    // IoReleaseCancelSpinLock(Irp->CancelIrql), so the old IRQL has to be stored first. The IRP is
    // not touched after the call, as the routine may have completed it.
    Irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}
