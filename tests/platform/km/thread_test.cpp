// System threads, work items and handles as the driver uses them.
#include "sim/machine.h"
#include "tests/support/kernel_threads.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{

// Runs system threads and work items on a simulated machine and checks the IRQL they run at, the
// references held for them and what is left behind. A test starts a thread or queues an item,
// waits on the thread object or on an event the routine sets, and only then reads what the routine
// recorded. Work item tests share a WorkContext between the routine and the waiting thread. The
// event is signalled before the worker has finished with the item, so tests that look at the
// device afterwards first let the machine run.
TEST(SystemThread, RunsAtPassiveLevelAndItsObjectIsSignalledWhenItEnds)
{
    sim::Machine machine;
    // No IRQL is -1, so the check fails if the thread never stored one.
    std::atomic<int> irql{-1};
    PETHREAD thread = test::StartSystemThread([&] {
        irql = KeGetCurrentIrql();
        LARGE_INTEGER delay = test::RelativeMs(5);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    });
    LARGE_INTEGER poll = {};
    // The thread sleeps for 5 ms of virtual time and this poll takes none, so the thread cannot
    // have ended yet.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    test::Join(thread);
    EXPECT_EQ(irql.load(), PASSIVE_LEVEL);
    EXPECT_EQ(KeQueryInterruptTime(), 5 * platform::kTicksPerMillisecond);
}

TEST(SystemThread, TerminateEndsTheThreadAtOnce)
{
    sim::Machine machine;
    std::atomic<bool> afterTerminate{false};
    PETHREAD thread = test::StartSystemThread([&] {
        PsTerminateSystemThread(STATUS_SUCCESS);
        // Reached only if the call above returned, which it does not do when it succeeds.
        afterTerminate = true;
    });
    test::Join(thread);
    EXPECT_FALSE(afterTerminate);
}

// Three lookups of one handle: user mode is refused whatever the type, kernel mode with the wrong
// type is a mismatch, and kernel mode with the thread type succeeds.
TEST(SystemThread, HandleIsAKernelHandleAUserModeLookupCannotUse)
{
    sim::Machine machine;
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    // The top bit marks a kernel handle; the low two bits stay clear, as handles are multiples of
    // 4.
    EXPECT_NE(reinterpret_cast<ULONG_PTR>(handle) & 0x80000000u, 0u);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(handle) & 3u, 0u);
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, UserMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *ExEventObjectType, KernelMode, &object, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    test::Join(static_cast<PETHREAD>(object));
    // Waiting for the thread does not close its handle. The first close succeeds, and the second
    // finds the entry gone.
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
}

TEST(SystemThread, ThreadHandleLeftOpenIsATeardownViolation)
{
    std::vector<std::string> violations;
    {
        sim::Machine machine;
        HANDLE handle = nullptr;
        ASSERT_EQ(PsCreateSystemThread(
                      &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
                  STATUS_SUCCESS);
        // The leak is intended here, so the reporter is silenced and the violations are taken from
        // Teardown's return value.
        sim::Machine::SetViolationReporter([](const std::string&) {});
        violations = machine.Teardown();
    }
    // The failing reporter is put back before the assertions, as an ASSERT that returns early
    // would otherwise leave later tests with the silent one.
    sim::Machine::SetViolationReporter([](const std::string& v) { ADD_FAILURE() << v; });
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("handle leak"), std::string::npos) << violations[0];
    EXPECT_NE(violations[0].find("Thread"), std::string::npos) << violations[0];
}

// Lives on the test's stack and is filled by the work routine. The test reads the fields only
// after done is signalled, and must not return while a routine can still use them.
struct WorkContext
{
    KEVENT done;
    // Starts at a level the routine is not expected to run at, so a routine that never ran fails
    // the check.
    KIRQL irql = HIGH_LEVEL;
    LONG referencesDuringRun = 0;
    PDEVICE_OBJECT device = nullptr;
    // Lets a routine find its own item, which is not among its arguments.
    PIO_WORKITEM item = nullptr;
    int runs = 0;
};

VOID RecordRun(PDEVICE_OBJECT device, PVOID p)
{
    auto* c = static_cast<WorkContext*>(p);
    c->irql = KeGetCurrentIrql();
    c->referencesDuringRun = device->ReferenceCount;
    ++c->runs;
    // Signalled last: the waiter reads the other fields as soon as it wakes.
    KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
}

TEST(WorkItem, RunsAtPassiveLevelWithTheDeviceReferenced)
{
    sim::Machine machine;
    DEVICE_OBJECT device{};
    WorkContext context;
    KeInitializeEvent(&context.done, SynchronizationEvent, FALSE);
    PIO_WORKITEM item = IoAllocateWorkItem(&device);
    ASSERT_NE(item, nullptr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old); // queued from a completion routine, as the driver does
    IoQueueWorkItem(item, RecordRun, DelayedWorkQueue, &context);
    // Back to the old IRQL first, because the wait below blocks and may not do so at
    // DISPATCH_LEVEL.
    KeLowerIrql(old);
    KeWaitForSingleObject(&context.done, Executive, KernelMode, FALSE, nullptr);
    // The routine signals before it returns. Running the machine for no time lets the worker
    // finish and drop its device reference, so the count read below is 0 rather than 1.
    machine.RunFor(0);
    EXPECT_EQ(context.irql, PASSIVE_LEVEL);
    EXPECT_EQ(context.referencesDuringRun, 1);
    EXPECT_EQ(device.ReferenceCount, 0);
    // The item can be queued again once its routine has started.
    IoQueueWorkItem(item, RecordRun, DelayedWorkQueue, &context);
    KeWaitForSingleObject(&context.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(context.runs, 2);
    // Lets the worker finish the second run before the item is freed.
    machine.RunFor(0);
    IoFreeWorkItem(item);
}

TEST(WorkItem, RoutineMayFreeItsOwnItem)
{
    sim::Machine machine;
    DEVICE_OBJECT device{};
    WorkContext context;
    KeInitializeEvent(&context.done, SynchronizationEvent, FALSE);
    context.item = IoAllocateWorkItem(&device);
    ASSERT_NE(context.item, nullptr);
    IoQueueWorkItem(
        context.item,
        [](PDEVICE_OBJECT, PVOID p) {
            auto* c = static_cast<WorkContext*>(p);
            IoFreeWorkItem(c->item);
            // Comes after the free and is the last use of the context, which the waiting test may
            // destroy once it wakes.
            KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
        },
        DelayedWorkQueue, &context);
    KeWaitForSingleObject(&context.done, Executive, KernelMode, FALSE, nullptr);
    machine.RunFor(0); // the worker drops its device reference after the routine returns
}

TEST(WorkItem, FailsWhenItsAllocationIsInjectedToFail)
{
    sim::Machine machine;
    DEVICE_OBJECT device{};
    // Only the next pool allocation fails; the one after it succeeds, as the second item shows.
    machine.Kernel().GetPool().Injector().FailNth(1);
    EXPECT_EQ(IoAllocateWorkItem(&device), nullptr);
    PIO_WORKITEM item = IoAllocateWorkItem(&device);
    EXPECT_NE(item, nullptr);
    IoFreeWorkItem(item);
}

// The 32 blocking items occupy the workers as long as there are no more than 32 of them. The item
// queued next then stays waiting, and queuing it again must be fatal.
TEST(WorkItemDeathTest, QueuingAnItemThatIsStillQueuedIsFatal)
{
    EXPECT_DEATH(
        {
            sim::Machine machine;
            DEVICE_OBJECT device{};
            // Keep every worker busy so the item stays in the queue.
            static KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            for (int i = 0; i < 32; ++i)
                IoQueueWorkItem(
                    IoAllocateWorkItem(&device),
                    [](PDEVICE_OBJECT, PVOID) { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); },
                    DelayedWorkQueue, nullptr);
            PIO_WORKITEM item = IoAllocateWorkItem(&device);
            IoQueueWorkItem(
                item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
            IoQueueWorkItem(
                item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
        },
        "still queued");
}

// The routine raises to DISPATCH_LEVEL (2) and returns without lowering. Running the machine for 1
// ms gives the worker the chance to run it and check the IRQL afterwards.
TEST(WorkItemDeathTest, RoutineReturningAtRaisedIrqlIsFatal)
{
    EXPECT_DEATH(
        {
            sim::Machine machine;
            DEVICE_OBJECT device{};
            PIO_WORKITEM item = IoAllocateWorkItem(&device);
            IoQueueWorkItem(
                item,
                [](PDEVICE_OBJECT, PVOID) {
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                },
                DelayedWorkQueue, nullptr);
            machine.RunFor(platform::kTicksPerMillisecond);
        },
        "returned at IRQL 2");
}

TEST(DebugOutput, DbgPrintIsCapturedByTheMachine)
{
    sim::Machine machine;
    DbgPrint("UsbAudio!%s\n", "DriverEntry");
    EXPECT_EQ(machine.Kernel().DebugOutput(), "UsbAudio!DriverEntry\n");
}

} // namespace
