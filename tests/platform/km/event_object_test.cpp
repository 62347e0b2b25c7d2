// Events of a simulated process named by its handles: what the kernel's reference by handle
// checks, and a signal waking a waiter of the process in virtual and in real time.
#include "platform/km/kernel.h"
#include "platform/km/object_manager.h"
#include "sim/machine.h"
#include "tests/support/kernel_threads.h"

#include <gtest/gtest.h>

namespace
{

using platform::km::CreateEventObject;
using platform::km::Process;
using platform::km::ProcessScope;
using platform::km::WaitForObjects;

// Drives events through handles in a simulated process's handle table, through referenced object
// pointers, and as bare KEVENTs. The handle tests create a machine, then a process, then the
// handles, and enter a ProcessScope before using a handle, because a handle is looked up in the
// process that is current on the calling thread. A pointer obtained from such a lookup works
// outside any scope until its reference is dropped. Two tests signal a waiter on a second thread,
// one on the virtual clock with exact times and one on the real clock with results only. The last
// test needs no process and watches KeSetEvent through a hook.
TEST(EventObject, ReferenceByHandleChecksProcessTypeAndAccess)
{
    sim::Machine machine;
    Process& host = machine.Kernel().CreateProcess("host");
    Process& other = machine.Kernel().CreateProcess("other");
    HANDLE full = nullptr, waitOnly = nullptr, generic = nullptr, thread = nullptr, closed = nullptr;
    ASSERT_EQ(CreateEventObject(host, SynchronizationEvent, FALSE, EVENT_ALL_ACCESS, &full), STATUS_SUCCESS);
    ASSERT_EQ(CreateEventObject(host, SynchronizationEvent, FALSE, SYNCHRONIZE, &waitOnly), STATUS_SUCCESS);
    // Neither generic bit is one of the rights asked for below, so this handle passes only if the
    // generic rights were translated into specific ones.
    ASSERT_EQ(CreateEventObject(host, SynchronizationEvent, FALSE, GENERIC_WRITE | GENERIC_EXECUTE, &generic),
              STATUS_SUCCESS);
    // Full access on the thread handle leaves the object type as the only reason for its lookup to
    // fail.
    ASSERT_EQ(host.InsertHandle(PsGetCurrentThread(), THREAD_ALL_ACCESS, &thread), STATUS_SUCCESS);
    ASSERT_EQ(CreateEventObject(host, SynchronizationEvent, FALSE, EVENT_ALL_ACCESS, &closed), STATUS_SUCCESS);
    // Closed after the last insertion, so no later handle of this test can take over the value and
    // make it valid again.
    ASSERT_EQ(host.CloseHandle(closed), STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(full) & 0x80000003u, 0u); // a user handle, a multiple of 4

    // Each failing row breaks one condition only. The waitOnly handle, for example, was granted
    // 0x100000 (SYNCHRONIZE), but the lookup asks for 0x100002, so the modify right is missing.
    struct
    {
        const char* name;
        Process* caller;
        HANDLE handle;
        NTSTATUS expected;
    } cases[] = {
        {"all access", &host, full, STATUS_SUCCESS},
        {"generic rights map to modify and synchronize", &host, generic, STATUS_SUCCESS},
        {"synchronize only", &host, waitOnly, STATUS_ACCESS_DENIED},
        {"a thread", &host, thread, STATUS_OBJECT_TYPE_MISMATCH},
        {"closed", &host, closed, STATUS_INVALID_HANDLE},
        {"the host's handle in another process", &other, full, STATUS_INVALID_HANDLE},
    };
    for (const auto& c : cases)
    {
        ProcessScope scope(*c.caller);
        // Starts as something other than NULL, so the check after a failed lookup proves that the
        // routine itself cleared the output.
        PVOID object = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(ObReferenceObjectByHandle(c.handle, EVENT_MODIFY_STATE | SYNCHRONIZE, *ExEventObjectType, UserMode,
                                            &object, nullptr),
                  c.expected)
            << c.name;
        // A successful lookup took a reference that must be given back; a failed one took none.
        if (NT_SUCCESS(c.expected))
            ObDereferenceObject(object);
        else
            EXPECT_EQ(object, nullptr) << c.name;
    }
    {
        ProcessScope scope(host);
        EXPECT_EQ(platform::km::SetEventObject(waitOnly), STATUS_ACCESS_DENIED);
        const LONGLONG poll = 0;
        // A wait references every handle first: a closed one fails the wait without waiting.
        HANDLE both[2] = {full, closed};
        // The open event is not set, so a wait that skipped the closed handle would return
        // STATUS_TIMEOUT instead.
        EXPECT_EQ(WaitForObjects(2, both, FALSE, &poll), STATUS_INVALID_HANDLE);
    }
    host.CloseHandle(thread);
    // The processes exit: their events go with their handles.
    machine.Kernel().EndProcess(host);
    machine.Kernel().EndProcess(other);
}

// The waiter blocks with no timeout, is signalled at 5 ms, then waits 10 ms more on the same
// event. Waking the first wait resets the event, so the second finds nothing and ends at 15 ms.
TEST(EventObject, AutoResetEventWakesTheProcessesWaiterOnceInVirtualTime)
{
    sim::Machine machine;
    Process& host = machine.Kernel().CreateProcess("host");
    HANDLE event = nullptr;
    ASSERT_EQ(CreateEventObject(host, SynchronizationEvent, FALSE, EVENT_ALL_ACCESS, &event), STATUS_SUCCESS);
    PVOID object = nullptr;
    {
        ProcessScope scope(host);
        // The handle only resolves while the host is current; the pointer it yields is used after
        // the scope has ended.
        ASSERT_EQ(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
                  STATUS_SUCCESS);
    }
    // Failure values to begin with, so a waiter that never ran cannot pass the checks.
    NTSTATUS first = STATUS_UNSUCCESSFUL, second = STATUS_UNSUCCESSFUL;
    LONGLONG wokeAt = 0;
    PETHREAD waiter = test::StartSystemThread([&] {
        ProcessScope scope(host);
        first = WaitForObjects(1, &event, FALSE, nullptr);
        wokeAt = LONGLONG(KeQueryInterruptTime());
        // A negative timeout is relative, in units of 100 ns: 100,000 units are 10 ms.
        const LONGLONG tenMs = -10 * 10'000;
        second = WaitForObjects(1, &event, FALSE, &tenMs); // consumed: times out
    });
    LARGE_INTEGER delay = test::RelativeMs(5);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    // The kernel signals through its reference, as a driver does.
    KeSetEvent(static_cast<PRKEVENT>(object), IO_NO_INCREMENT, FALSE);
    // The thread writes first, second and wokeAt by reference, so they may be read only after the
    // join.
    test::Join(waiter);
    ObDereferenceObject(object);
    EXPECT_EQ(first, STATUS_WAIT_0);
    EXPECT_EQ(wokeAt, 5 * platform::kTicksPerMillisecond);
    EXPECT_EQ(second, STATUS_TIMEOUT);
    EXPECT_EQ(KeQueryInterruptTime(), 15 * platform::kTicksPerMillisecond);
    machine.Kernel().EndProcess(host);
}

// The signal may arrive before or after the waiter blocks. Both orders give the same result,
// because an event that is already set satisfies the wait at once.
TEST(EventObject, SignalByHandleWakesAWaiterInRealTime)
{
    sim::Machine::Options options;
    options.mode = platform::Clock::Mode::Real;
    sim::Machine machine(options);
    Process& host = machine.Kernel().CreateProcess("host");
    HANDLE events[2] = {};
    ASSERT_EQ(CreateEventObject(host, NotificationEvent, FALSE, EVENT_ALL_ACCESS, &events[0]), STATUS_SUCCESS);
    ASSERT_EQ(CreateEventObject(host, SynchronizationEvent, FALSE, EVENT_ALL_ACCESS, &events[1]), STATUS_SUCCESS);
    NTSTATUS waited = STATUS_UNSUCCESSFUL;
    PETHREAD waiter = test::StartSystemThread([&] {
        ProcessScope scope(host);
        waited = WaitForObjects(2, events, FALSE, nullptr);
    });
    {
        ProcessScope scope(host);
        EXPECT_EQ(platform::km::SetEventObject(events[1]), STATUS_SUCCESS);
    }
    test::Join(waiter);
    // A wait for any of several objects returns STATUS_WAIT_0 plus the index of the one that ended
    // it; events[0] has not been set yet, so the index must be 1.
    EXPECT_EQ(waited, STATUS_WAIT_0 + 1);
    // A notification event stays set until reset.
    ProcessScope scope(host);
    ASSERT_EQ(platform::km::SetEventObject(events[0]), STATUS_SUCCESS);
    const LONGLONG poll = 0;
    EXPECT_EQ(WaitForObjects(1, &events[0], FALSE, &poll), STATUS_WAIT_0);
    EXPECT_EQ(WaitForObjects(1, &events[0], FALSE, &poll), STATUS_WAIT_0);
    EXPECT_EQ(platform::km::ResetEventObject(events[0]), STATUS_SUCCESS);
    EXPECT_EQ(WaitForObjects(1, &events[0], FALSE, &poll), STATUS_TIMEOUT);
    machine.Kernel().EndProcess(host);
}

} // namespace

// The event-set hook a benchmark time-stamps the kernel's signal with: called for the chosen
// event only, at every KeSetEvent (signalled or not), before the signal is set; off with NULL.
TEST(EventObject, SetHookSeesEverySignalOfTheChosenEventBeforeItIsSet)
{
    sim::Machine machine;
    KEVENT chosen;
    KEVENT other;
    KeInitializeEvent(&chosen, SynchronizationEvent, FALSE);
    KeInitializeEvent(&other, SynchronizationEvent, FALSE);
    struct Seen
    {
        PRKEVENT event;
        int calls = 0;
        int signalledBefore = 0; // calls that found the event already set
    } seen{&chosen};
    const platform::km::EventSetHook hook = [](void* context) {
        auto* s = static_cast<Seen*>(context);
        ++s->calls;
        // Runs inside KeSetEvent, so it reads the state left by earlier calls: clear on the first
        // signal, set on the second, as nobody waits in between to reset the event.
        s->signalledBefore += KeReadStateEvent(s->event) != 0 ? 1 : 0;
    };
    // The hook keeps the addresses of two locals, so it has to be removed before they go out of
    // scope.
    platform::km::SetEventSetHook(&chosen, hook, &seen);

    KeSetEvent(&other, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(seen.calls, 0);
    KeSetEvent(&chosen, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.signalledBefore, 0) << "the hook ran after the signal was set";
    KeSetEvent(&chosen, IO_NO_INCREMENT, FALSE); // already set: still a signal of the kernel
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.signalledBefore, 1);

    platform::km::SetEventSetHook(nullptr, nullptr, nullptr);
    KeSetEvent(&chosen, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(seen.calls, 2);
}
