// Driver and device objects: what IoCreateDevice hands out, how stacks are built and taken
// apart, a delete that waits for the work items holding the device, the default dispatch
// routine, and the orders the I/O manager refuses.
#include "platform/km/io_manager.h"
#include "platform/km/pool.h"
#include "platform/km/work_queue.h"
#include "sim/machine.h"
#include "tests/platform/io/fake_driver.h"

#include <gtest/gtest.h>

namespace
{

using platform::km::CreateDriverObject;
using platform::km::DeleteDriverObject;
using platform::km::kDeviceObjectTag;
using platform::km::Pool;
using test::Complete;
using test::FakeDriver;

// Counts the pool blocks that carry the device tag, so a device whose delete is still waiting
// counts too. That lets a test tell a device that has left its driver's list from one whose memory
// is gone.
ULONG LiveDevices()
{
    return Pool::Get().StatsFor(kDeviceObjectTag).LiveBlocks;
}

// Completes on the spot with zero information. The stack test only needs a bottom device to attach
// to and sends it no IRP.
NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp)
{
    return Complete(irp, STATUS_SUCCESS);
}

TEST(DeviceObject, ComesZeroedInitialisingAndFirstInItsDriversList)
{
    sim::Machine machine;
    PDRIVER_OBJECT driver = CreateDriverObject(u"\\Driver\\test");
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->DriverExtension->DriverObject, driver);
    // The name is a counted string whose Length is in bytes, so it is divided by the character
    // size before the view is built. Here 12 characters give a Length of 24, and 24 / 2 = 12.
    EXPECT_EQ(std::u16string_view(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR)),
              u"\\Driver\\test");

    PDEVICE_OBJECT first = nullptr;
    PDEVICE_OBJECT second = nullptr;
    // The two calls differ on purpose: 40 extension bytes against none, and exclusive FALSE
    // against TRUE. Between them they cover a zeroed extension, a null one, and the flag that the
    // exclusive argument adds.
    ASSERT_EQ(IoCreateDevice(driver, 40, nullptr, FILE_DEVICE_KS, FILE_DEVICE_SECURE_OPEN, FALSE, &first),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, TRUE, &second), STATUS_SUCCESS);
    EXPECT_EQ(LiveDevices(), 2u);

    auto* extension = static_cast<UCHAR*>(first->DeviceExtension);
    ASSERT_NE(extension, nullptr);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(extension[i], 0) << "byte " << i;
    EXPECT_EQ(second->DeviceExtension, nullptr);
    EXPECT_EQ(first->Type, IO_TYPE_DEVICE);
    EXPECT_EQ(first->DriverObject, driver);
    EXPECT_EQ(first->DeviceType, static_cast<ULONG>(FILE_DEVICE_KS));
    EXPECT_EQ(first->Characteristics, static_cast<ULONG>(FILE_DEVICE_SECURE_OPEN));
    // The initialising flag is still set because nothing here has cleared it. Clearing it is the
    // driver's job once the device is ready, as FakeDriver::AddDevice does.
    EXPECT_EQ(first->Flags, static_cast<ULONG>(DO_DEVICE_INITIALIZING));
    EXPECT_EQ(second->Flags, static_cast<ULONG>(DO_DEVICE_INITIALIZING | DO_EXCLUSIVE));
    EXPECT_EQ(first->StackSize, 1);
    EXPECT_EQ(first->AttachedDevice, nullptr);
    // A new device goes to the head of the driver's list, so after creating first and then second
    // the list reads second, first. Deleting the head must move the driver's pointer on to first,
    // and deleting that must leave it null.
    EXPECT_EQ(driver->DeviceObject, second);
    EXPECT_EQ(second->NextDevice, first);

    IoDeleteDevice(second);
    EXPECT_EQ(driver->DeviceObject, first);
    IoDeleteDevice(first);
    EXPECT_EQ(driver->DeviceObject, nullptr);
    EXPECT_EQ(LiveDevices(), 0u);
    DeleteDriverObject(driver);
}

TEST(DeviceObject, InjectedFailureLeavesTheResultAlone)
{
    sim::Machine machine;
    PDRIVER_OBJECT driver = CreateDriverObject(u"\\Driver\\test");
    ASSERT_NE(driver, nullptr);
    // Armed only after the driver object exists, so the next allocation with the device tag, the
    // one inside IoCreateDevice, is the one that fails.
    Pool::Get().Injector().FailNth(1, kDeviceObjectTag);
    // A non-null marker that is never dereferenced. Starting from nullptr could not tell an output
    // that was left alone from one that was set to null.
    auto* sentinel = reinterpret_cast<PDEVICE_OBJECT>(0x10);
    PDEVICE_OBJECT device = sentinel;
    EXPECT_EQ(IoCreateDevice(driver, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(device, sentinel);
    EXPECT_EQ(driver->DeviceObject, nullptr);
    DeleteDriverObject(driver);
}

TEST(DeviceStack, AttachesOnTopAndGrowsTheStackSize)
{
    sim::Machine machine;
    FakeDriver driver;
    PDEVICE_OBJECT bottom = driver.AddDevice(Succeed);
    PDEVICE_OBJECT middle = driver.AddDevice(test::PassDown);
    PDEVICE_OBJECT top = driver.AddDevice(test::PassDown);

    // Attaching to any device of a stack attaches to its top.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(middle, bottom), bottom);
    // The call names bottom but returns middle: the result is the device really attached to, which
    // is the one a driver must pass its IRPs to.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(top, bottom), middle);
    EXPECT_EQ(bottom->AttachedDevice, middle);
    EXPECT_EQ(middle->AttachedDevice, top);
    EXPECT_EQ(FakeDriver::Lower(top), middle);
    EXPECT_EQ(FakeDriver::Lower(middle), bottom);
    // Each attach sets the upper device's StackSize to one more than that of the device below it,
    // so sizes run 1, 2, 3 from the bottom.
    EXPECT_EQ(middle->StackSize, 2);
    EXPECT_EQ(top->StackSize, 3);

    // The argument is the lower device of the pair, so this cuts top off while middle stays on
    // bottom. FakeDriver's destructor copes with both: it detaches only a device that still has a
    // lower one.
    IoDetachDevice(middle);
    EXPECT_EQ(middle->AttachedDevice, nullptr);
    EXPECT_EQ(FakeDriver::Lower(top), nullptr);
}

TEST(DeviceStack, DeleteWaitsForTheWorkItemThatHoldsTheDevice)
{
    sim::Machine machine;
    PDRIVER_OBJECT driver = CreateDriverObject(u"\\Driver\\test");
    ASSERT_NE(driver, nullptr);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 8, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    ASSERT_NE(item, nullptr);
    // Static, because the work routine is a lambda turned into a plain function pointer and so
    // cannot capture a local.
    static KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    IoQueueWorkItem(
        item, [](PDEVICE_OBJECT, PVOID) { KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr); },
        DelayedWorkQueue, nullptr);

    // Returns while the work routine is still held up by the event. The checks after it separate
    // what happens at once from the freeing of the memory, which comes later.
    IoDeleteDevice(device);
    EXPECT_EQ(driver->DeviceObject, nullptr) << "the device leaves its driver at once";
    EXPECT_EQ(LiveDevices(), 1u) << "its memory stays while the work item holds it";
    PDEVICE_OBJECT other = nullptr;
    // Gives the attach below a valid upper device, so its null result can only come from the
    // target being deleted.
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &other), STATUS_SUCCESS);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(other, device), nullptr) << "nothing attaches to a device being deleted";

    // The event has to be set before Drain, since Drain waits for a routine that is itself waiting
    // for this event.
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    machine.Kernel().Workers().Drain();
    EXPECT_EQ(LiveDevices(), 1u) << "only the other device is left";
    IoFreeWorkItem(item);
    IoDeleteDevice(other);
    EXPECT_EQ(LiveDevices(), 0u);
    DeleteDriverObject(driver);
}

TEST(DefaultDispatch, CompletesWithInvalidDeviceRequest)
{
    sim::Machine machine;
    // No dispatch entry is filled in for this driver, unlike in FakeDriver, so the IRP reaches the
    // routine that CreateDriverObject left there.
    PDRIVER_OBJECT driver = CreateDriverObject(u"\\Driver\\bare");
    ASSERT_NE(driver, nullptr);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, FILE_ANY_ACCESS), device,
                                             nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Pool::Get().StatsFor(platform::km::kIrpTag).LiveBlocks, 0u);
    IoDeleteDevice(device);
    DeleteDriverObject(driver);
}

TEST(DeviceStackDeathTest, RefusesDeletesOutOfOrder)
{
    sim::Machine machine;
    PDRIVER_OBJECT driver = CreateDriverObject(u"\\Driver\\test");
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT upper = nullptr;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower);
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper);
    IoAttachDeviceToDeviceStack(upper, lower);
    // The statement of a death test runs in a child process. The stack in this process stays as
    // built, so the next two checks meet the same attached pair.
    EXPECT_DEATH(IoDeleteDevice(upper), "still attached to");
    EXPECT_DEATH(IoDeleteDevice(lower), "is still attached on top of it");
    EXPECT_DEATH(DeleteDriverObject(driver), "still exists");

    // Takes the stack apart in the accepted order: detach, delete the devices, then delete the
    // driver object, which is refused while it still has a device.
    IoDetachDevice(lower);
    IoDeleteDevice(upper);
    IoDeleteDevice(lower);
    DeleteDriverObject(driver);
}

} // namespace
