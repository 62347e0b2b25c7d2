// IRPs through device stacks: which completion routines run and with what, what a routine that
// keeps the IRP stops, how a pending mark travels up, what the I/O manager does with the
// requests it builds, failed allocations, reuse, and the mistakes the I/O manager stops.
#include "platform/km/io_manager.h"
#include "platform/km/pool.h"
#include "sim/machine.h"
#include "tests/platform/io/fake_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using platform::km::kIrpTag;
using platform::km::Pool;
using test::Complete;
using test::FakeDriver;

// With METHOD_NEITHER the I/O manager hands both buffer pointers on as they are, which the
// parameter test below checks.
constexpr ULONG kCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x10, METHOD_NEITHER, FILE_ANY_ACCESS);
// Differs from every status the tests complete with, so finding it in a status block proves that
// nothing was written there.
constexpr NTSTATUS kUntouched = 0x12345678;

// A zero time-out makes the wait a poll: it returns at once, and it succeeds only if the event is
// already set.
LARGE_INTEGER kPoll = {};

ULONG LiveIrps()
{
    return Pool::Get().StatsFor(kIrpTag).LiveBlocks;
}

// Completes an IRP later on a DPC thread, at DISPATCH_LEVEL, as a bus completes a request it
// accepted.
class DpcCompleter
{
public:
    // The DPC carries this object as its context, so the object must stay in place until the DPC
    // has run. That is why tests drain the DPC queue before their completer goes out of scope.
    DpcCompleter() { KeInitializeDpc(&m_dpc, Run, this); }

    // Holds one request at a time. The fields are stored before the DPC is queued because it may
    // start on its own thread at once. The caller marks the IRP pending first and leaves it alone
    // afterwards.
    void Schedule(PIRP irp, NTSTATUS status, ULONG_PTR information)
    {
        m_irp = irp;
        m_status = status;
        m_information = information;
        KeInsertQueueDpc(&m_dpc, nullptr, nullptr);
    }

private:
    static VOID Run(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<DpcCompleter*>(context);
        Complete(self->m_irp, self->m_status, self->m_information);
    }

    KDPC m_dpc;
    PIRP m_irp = nullptr;
    NTSTATUS m_status = STATUS_SUCCESS;
    ULONG_PTR m_information = 0;
};

// What a completion routine saw.
struct Seen
{
    std::string who;
    PDEVICE_OBJECT device;
    NTSTATUS status;
    BOOLEAN cancel;
    BOOLEAN pendingReturned;
    KIRQL irql;
    ULONG_PTR information;
};

// Copies the values out instead of keeping the IRP, since it may be freed soon after the routine
// has looked at it, as OwnerRoutine does.
Seen Observe(const char* who, PDEVICE_OBJECT device, PIRP irp)
{
    return {who,
            device,
            irp->IoStatus.Status,
            irp->Cancel,
            irp->PendingReturned,
            KeGetCurrentIrql(),
            irp->IoStatus.Information};
}

// Set in the IRP's first location: records and lets completion go on to the I/O manager.
NTSTATUS RecordAtTop(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    static_cast<std::vector<Seen>*>(context)->push_back(Observe("top", device, irp));
    // Only STATUS_MORE_PROCESSING_REQUIRED stops completion, so with this value the I/O manager
    // goes on to fill the status block, set the event and free the IRP.
    return STATUS_SUCCESS;
}

// --- Which routine runs ------------------------------------------------------------------

enum class Cancel
{
    No,
    WithRoutine,    // IoCancelIrp calls the driver's cancel routine, which completes
    WithoutRoutine, // IoCancelIrp only marks the IRP; the driver completes it later
};

// One row of the table: how the request ends, which of the three flags the routine is registered
// with, and whether it should then run.
struct FlagsCase
{
    const char* name;
    NTSTATUS status; // the lower driver completes with it
    Cancel cancel;
    bool onSuccess, onError, onCancel;
    bool invoked;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in place of its
// raw bytes.
void PrintTo(const FlagsCase& c, std::ostream* os)
{
    *os << c.name;
}

class CompletionFlags : public testing::TestWithParam<FlagsCase>
{
};

VOID CancelWithStoredStatus(PDEVICE_OBJECT, PIRP irp)
{
    // A cancel routine is entered with the cancel spin lock held. It must give the lock back,
    // restoring the IRQL saved in the IRP, before it completes the request, because completion
    // runs other drivers' routines.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, static_cast<NTSTATUS>(reinterpret_cast<LONG_PTR>(irp->Tail.Overlay.DriverContext[0])));
}

// The lower driver only parks the IRP, and the test then finishes it in one of three ways. The
// same checks follow each: whether the routine ran, what it saw, and that the request was reported
// and freed regardless.
TEST_P(CompletionFlags, RoutineRunsExactlyWhenItsFlagsSelectTheOutcome)
{
    const FlagsCase& c = GetParam();
    sim::Machine machine;
    FakeDriver driver;
    PIRP held = nullptr;
    PDEVICE_OBJECT lower = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        // A cancel routine has no context argument, so the status travels in the IRP. Widening
        // through LONG_PTR keeps the sign, and narrowing gives the same value back: 0xC0000120
        // becomes 0xFFFFFFFFC0000120 and then 0xC0000120 again.
        irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(static_cast<LONG_PTR>(c.status));
        if (c.cancel == Cancel::WithRoutine)
            IoSetCancelRoutine(irp, CancelWithStoredStatus);
        // Stands for a driver's own queue: the IRP stays valid while pended, so the test may
        // complete or cancel it later through this pointer.
        held = irp;
        return STATUS_PENDING;
    });
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(kCode, lower, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    std::vector<Seen> seen;
    // Stored in the location the lower driver is about to use. The creator of the request has no
    // location, which is why the routine is later called with a null device.
    IoSetCompletionRoutine(irp, RecordAtTop, &seen, c.onSuccess, c.onError, c.onCancel);
    ASSERT_EQ(IoCallDriver(lower, irp), STATUS_PENDING);
    ASSERT_EQ(held, irp);

    switch (c.cancel)
    {
    case Cancel::No:
        Complete(held, c.status);
        break;
    case Cancel::WithRoutine:
        // TRUE means that a cancel routine was found and called. It completes the IRP before the
        // call returns, so held must not be used after this line.
        EXPECT_TRUE(IoCancelIrp(held));
        break;
    case Cancel::WithoutRoutine:
        // FALSE means that no cancel routine was set. The IRP is still owned by the driver, which
        // has to complete it itself, here with the next call to Complete.
        EXPECT_FALSE(IoCancelIrp(held));
        EXPECT_EQ(KeReadStateEvent(&event), 0) << "marking an IRP cancelled does not complete it";
        Complete(held, c.status);
        break;
    }

    ASSERT_EQ(seen.size(), c.invoked ? 1u : 0u);
    if (c.invoked)
    {
        EXPECT_EQ(seen[0].device, nullptr) << "a routine set in the first location has no device of its own";
        EXPECT_EQ(seen[0].status, c.status);
        EXPECT_EQ(seen[0].cancel, c.cancel != Cancel::No);
        EXPECT_TRUE(seen[0].pendingReturned);
    }
    // Everything ran on this thread, so the event must be set by now and a poll is enough. It is
    // set for failures too, because this request was pended.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &kPoll), STATUS_WAIT_0);
    EXPECT_EQ(iosb.Status, c.status);
    EXPECT_EQ(LiveIrps(), 0u);
}

// The status chooses between the success and error flags, the Cancel mark adds the cancel flag,
// and one match is enough. STATUS_BUFFER_OVERFLOW is a warning, which NT_SUCCESS rejects, so it
// counts as an error. A cancelled request completed with STATUS_SUCCESS still runs a routine that
// asked only for cancel.
INSTANTIATE_TEST_SUITE_P(
    Io, CompletionFlags,
    testing::Values(
        FlagsCase{"SuccessOnSuccess", STATUS_SUCCESS, Cancel::No, true, false, false, true},
        FlagsCase{"SuccessNotOnErrorOrCancel", STATUS_SUCCESS, Cancel::No, false, true, true, false},
        FlagsCase{"ErrorOnError", STATUS_UNSUCCESSFUL, Cancel::No, false, true, false, true},
        FlagsCase{"ErrorNotOnSuccessOrCancel", STATUS_UNSUCCESSFUL, Cancel::No, true, false, true, false},
        FlagsCase{"WarningCountsAsError", STATUS_BUFFER_OVERFLOW, Cancel::No, false, true, false, true},
        FlagsCase{"WarningIsNoSuccess", STATUS_BUFFER_OVERFLOW, Cancel::No, true, false, false, false},
        FlagsCase{"CancelledOnCancel", STATUS_CANCELLED, Cancel::WithRoutine, false, false, true, true},
        FlagsCase{"CancelledOnError", STATUS_CANCELLED, Cancel::WithRoutine, false, true, false, true},
        FlagsCase{"CancelledNotOnSuccess", STATUS_CANCELLED, Cancel::WithRoutine, true, false, false, false},
        FlagsCase{"CancelledButSucceededOnCancel", STATUS_SUCCESS, Cancel::WithRoutine, false, false, true, true},
        FlagsCase{"MarkedCancelledOnCancel", STATUS_CANCELLED, Cancel::WithoutRoutine, false, false, true, true},
        FlagsCase{"NoFlags", STATUS_SUCCESS, Cancel::No, false, false, false, false}),
    [](const auto& info) { return info.param.name; });

// --- The walk up a stack -------------------------------------------------------------------

struct StackCase
{
    const char* name;
    bool pend;         // the bottom pends and completes from a DPC, else it completes at once
    bool skipInMiddle; // the middle driver reuses its location instead of copying it
};

void PrintTo(const StackCase& c, std::ostream* os)
{
    *os << c.name;
}

class StackWalk : public testing::TestWithParam<StackCase>
{
};

struct Trail
{
    // Needs no lock: both routines run one after the other within a single completion, and the
    // test reads the entries only after done is set.
    std::vector<Seen> seen;
    KEVENT done;
};

NTSTATUS FilterRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    static_cast<Trail*>(context)->seen.push_back(Observe("filter", device, irp));
    // A routine that lets completion go on has to repeat the mark in its own driver's location.
    // Without this the owner would see no pending mark, although the dispatch routine returned
    // STATUS_PENDING.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS OwnerRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* trail = static_cast<Trail*>(context);
    // Recorded first, because the next statement frees the IRP.
    trail->seen.push_back(Observe("owner", device, irp));
    // An IRP from IoAllocateIrp belongs to its creator, who frees it here. The event is set only
    // afterwards, so a woken test already finds the live count at zero.
    IoFreeIrp(irp);
    KeSetEvent(&trail->done, IO_NO_INCREMENT, FALSE);
    // Tells the I/O manager to stop and not touch the IRP, which no longer exists.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one IRP through three devices. The bottom completes it, the top's routine sees it first on
// the way back, and the creator's routine sees it last and frees it. The cases vary when the
// bottom completes and whether the middle uses up a location.
TEST_P(StackWalk, RoutinesRunBottomUpWithTheirOwnDeviceAndThePendingMark)
{
    const StackCase& c = GetParam();
    sim::Machine machine;
    FakeDriver driver;
    DpcCompleter completer;
    int marker = 0;
    PDEVICE_OBJECT bottomSeen = nullptr;
    PVOID argumentSeen = nullptr;
    PDEVICE_OBJECT bottom = driver.AddDevice([&](PDEVICE_OBJECT device, PIRP irp) {
        bottomSeen = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
        argumentSeen = IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1;
        EXPECT_EQ(device, bottomSeen);
        if (!c.pend)
            return Complete(irp, STATUS_SUCCESS, 7);
        // Has to come before Schedule: the DPC can complete the IRP, and the owner can free it,
        // before this dispatch routine has returned.
        IoMarkIrpPending(irp);
        completer.Schedule(irp, STATUS_SUCCESS, 7);
        return STATUS_PENDING;
    });
    PDEVICE_OBJECT middle = driver.AddDevice(
        [&](PDEVICE_OBJECT device, PIRP irp) {
            // Skipping makes the bottom run in the middle's location, which holds the top's
            // routine, so its pending mark is found right there. Copying gives the bottom a
            // location of its own without a routine, and the mark has to be carried up one step
            // first.
            if (c.skipInMiddle)
                IoSkipCurrentIrpStackLocation(irp);
            else
                IoCopyCurrentIrpStackLocationToNext(irp);
            return IoCallDriver(FakeDriver::Lower(device), irp);
        },
        bottom);
    Trail trail;
    KeInitializeEvent(&trail.done, NotificationEvent, FALSE);
    PDEVICE_OBJECT top = driver.AddDevice(
        [&](PDEVICE_OBJECT device, PIRP irp) {
            // The copy comes before the routine is set. It leaves the completion routine out and
            // clears the control flags in the next location, so the opposite order would lose the
            // registration.
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, FilterRoutine, &trail, TRUE, TRUE, TRUE);
            return IoCallDriver(FakeDriver::Lower(device), irp);
        },
        middle);
    ASSERT_EQ(top->StackSize, 3);

    // Sized for the three devices and no more. The creator has no location, so its routine, stored
    // in the location of the top device, has no device to be called with.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION first = IoGetNextIrpStackLocation(irp);
    // The creator fills in the next location, since IoCallDriver makes that one current for the
    // top driver.
    first->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    first->Parameters.Others.Argument1 = &marker;
    IoSetCompletionRoutine(irp, OwnerRoutine, &trail, TRUE, TRUE, TRUE);
    // The owner routine may already have freed the IRP when this returns, so nothing below uses
    // the pointer.
    EXPECT_EQ(IoCallDriver(top, irp), c.pend ? STATUS_PENDING : STATUS_SUCCESS);
    ASSERT_EQ(KeWaitForSingleObject(&trail.done, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    // The event is set from within the completer's DPC, which may still be on its way out.
    // Draining lets it finish before the completer and the trail go out of scope.
    machine.Kernel().Dpcs().Drain();

    EXPECT_EQ(bottomSeen, bottom);
    EXPECT_EQ(argumentSeen, &marker) << "the parameters travel down with the copies";
    // Completion routines run at the IRQL of whoever completes the IRP: that of the DPC if the
    // bottom pended, otherwise that of this thread.
    KIRQL irql = c.pend ? DISPATCH_LEVEL : PASSIVE_LEVEL;
    ASSERT_EQ(trail.seen.size(), 2u);
    EXPECT_EQ(trail.seen[0].who, "filter");
    // The routine is stored in the middle's location but is called with the device of the driver
    // that registered it.
    EXPECT_EQ(trail.seen[0].device, top);
    EXPECT_EQ(trail.seen[0].pendingReturned, c.pend);
    EXPECT_EQ(trail.seen[0].irql, irql);
    EXPECT_EQ(trail.seen[1].who, "owner");
    EXPECT_EQ(trail.seen[1].device, nullptr);
    EXPECT_EQ(trail.seen[1].pendingReturned, c.pend) << "the filter passed the pending mark on";
    EXPECT_EQ(trail.seen[1].irql, irql);
    EXPECT_EQ(trail.seen[1].information, 7u);
    EXPECT_EQ(LiveIrps(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Io, StackWalk,
                         testing::Values(StackCase{"CompletedAtOnce", false, false},
                                         StackCase{"PendedAndCompletedFromDpc", true, false},
                                         StackCase{"CompletedAtOnceThroughSkip", false, true},
                                         StackCase{"PendedThroughSkip", true, true}),
                         [](const auto& info) { return info.param.name; });

// A location without a routine hands the pending mark to the location above it, so a filter
// that copies its location but sets no routine does not lose it.
TEST(StackWalkMark, ALocationWithoutARoutinePassesThePendingMarkUp)
{
    // The routine at the top is the only one in this walk, so the mark it sees must have crossed
    // the middle driver's location without the help of a filter routine.
    sim::Machine machine;
    FakeDriver driver;
    DpcCompleter completer;
    PDEVICE_OBJECT bottom = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        completer.Schedule(irp, STATUS_SUCCESS, 0);
        return STATUS_PENDING;
    });
    PDEVICE_OBJECT middle = driver.AddDevice(
        [&](PDEVICE_OBJECT device, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp); // no completion routine
            return IoCallDriver(FakeDriver::Lower(device), irp);
        },
        bottom);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(kCode, middle, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    std::vector<Seen> seen;
    IoSetCompletionRoutine(irp, RecordAtTop, &seen, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(middle, irp), STATUS_PENDING);
    ASSERT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    machine.Kernel().Dpcs().Drain();
    ASSERT_EQ(seen.size(), 1u);
    // The bottom marked its own location, and the routine sits one location higher. It sees the
    // mark only if completion carried it up past the location that has no routine.
    EXPECT_TRUE(seen[0].pendingReturned);
}

// --- A routine that keeps the IRP ---------------------------------------------------------

NTSTATUS Keep(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    *static_cast<PIRP*>(context) = irp;
    // Ends this round of completion and makes the filter the owner. The IRP stays valid, and its
    // remaining routines do not run until the filter completes it again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The bottom completes within the call, the filter's routine keeps the IRP, and the test then
// plays the filter finishing its work. The checks before and after the second completion show what
// was held back.
TEST(MoreProcessingRequired, StopsCompletionUntilTheOwnerCompletesAgain)
{
    sim::Machine machine;
    FakeDriver driver;
    PDEVICE_OBJECT bottom = driver.AddDevice([](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 3); });
    PIRP kept = nullptr;
    PDEVICE_OBJECT filter = driver.AddDevice(
        [&](PDEVICE_OBJECT device, PIRP irp) {
            // Holds the IRP when it comes back and finishes it later.
            IoMarkIrpPending(irp);
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, Keep, &kept, TRUE, TRUE, TRUE);
            // The result is ignored because the filter has already marked the IRP pending and so
            // must return STATUS_PENDING, even though the bottom finishes at once.
            IoCallDriver(FakeDriver::Lower(device), irp);
            return STATUS_PENDING;
        },
        bottom);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    iosb.Status = kUntouched;
    PIRP irp = IoBuildDeviceIoControlRequest(kCode, filter, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    std::vector<Seen> seen;
    IoSetCompletionRoutine(irp, RecordAtTop, &seen, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(filter, irp), STATUS_PENDING);

    // The bottom completed inside the call, so the IRP is already parked and no wait is needed.
    ASSERT_EQ(kept, irp);
    EXPECT_TRUE(seen.empty()) << "routines above the one that kept the IRP wait";
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(iosb.Status, kUntouched);
    EXPECT_EQ(LiveIrps(), 1u) << "a kept IRP is not freed";

    // Resumes above the routine that kept the IRP, so Keep does not run again. The IoStatus is
    // left as the bottom set it, which is why the information value 3 still arrives.
    IoCompleteRequest(kept, IO_NO_INCREMENT);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].information, 3u);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 3u);
    EXPECT_EQ(LiveIrps(), 0u);
}

// --- Requests the I/O manager builds ------------------------------------------------------

struct OutcomeCase
{
    const char* name;
    bool pend;
    NTSTATUS status;
    NTSTATUS returned; // by IoCallDriver
    // False only when the request fails without having been pended. The caller then has just the
    // return value to go by.
    bool reported;     // to the status block and the event
};

void PrintTo(const OutcomeCase& c, std::ostream* os)
{
    *os << c.name;
}

class BuiltRequest : public testing::TestWithParam<OutcomeCase>
{
};

// The lower driver completes at once or from a DPC, and the test compares the return value, the
// event and the status block with the case. The IRP must be gone every time, reported or not.
TEST_P(BuiltRequest, IsFinishedAndFreedByTheIoManager)
{
    const OutcomeCase& c = GetParam();
    sim::Machine machine;
    FakeDriver driver;
    DpcCompleter completer;
    PDEVICE_OBJECT lower = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        if (!c.pend)
            return Complete(irp, c.status, 9);
        IoMarkIrpPending(irp);
        completer.Schedule(irp, c.status, 9);
        return STATUS_PENDING;
    });
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    iosb.Status = kUntouched;
    // Preset to a value no case completes with, so an untouched block shows 0xAB where a reported
    // one shows 9.
    iosb.Information = 0xAB;
    PIRP irp = IoBuildDeviceIoControlRequest(kCode, lower, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(LiveIrps(), 1u);

    NTSTATUS status = IoCallDriver(lower, irp);
    EXPECT_EQ(status, c.returned);
    // Waits only for a pended request. One that fails at once does not set the event, and an
    // unconditional wait without a time-out would not end.
    if (status == STATUS_PENDING)
    {
        ASSERT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    }
    machine.Kernel().Dpcs().Drain();

    EXPECT_EQ(KeReadStateEvent(&event), c.reported ? 1 : 0);
    EXPECT_EQ(iosb.Status, c.reported ? c.status : kUntouched);
    EXPECT_EQ(iosb.Information, c.reported ? 9u : 0xABu);
    EXPECT_EQ(LiveIrps(), 0u);
}

// What counts is error severity together with whether the request was pended. A warning returned
// at once is still reported, STATUS_NO_SUCH_DEVICE returned at once is not, and a similar failure
// that comes after pending is.
INSTANTIATE_TEST_SUITE_P(
    Io, BuiltRequest,
    testing::Values(OutcomeCase{"SucceedsAtOnce", false, STATUS_SUCCESS, STATUS_SUCCESS, true},
                    OutcomeCase{"WarnsAtOnce", false, STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_OVERFLOW, true},
                    OutcomeCase{"FailsAtOnce", false, STATUS_NO_SUCH_DEVICE, STATUS_NO_SUCH_DEVICE, false},
                    OutcomeCase{"SucceedsLater", true, STATUS_SUCCESS, STATUS_PENDING, true},
                    OutcomeCase{"FailsLater", true, STATUS_DEVICE_NOT_CONNECTED, STATUS_PENDING, true}),
    [](const auto& info) { return info.param.name; });

TEST(BuiltRequestParameters, CarryTheCodeAndBuffersAndLeaveTheCodeUnderArgument1)
{
    sim::Machine machine;
    FakeDriver driver;
    IO_STACK_LOCATION seen{};
    PVOID userBuffer = nullptr;
    PDEVICE_OBJECT lower = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        // Copies the whole location, since the request and its locations are freed once it
        // completes.
        seen = *IoGetCurrentIrpStackLocation(irp);
        userBuffer = irp->UserBuffer;
        return Complete(irp, STATUS_SUCCESS);
    });
    // The sizes differ so that swapped lengths would show: 4 bytes in, 8 bytes out.
    char input[4], output[8];
    // The flag changes only the major function; codes, lengths and buffers must arrive the same
    // way for both kinds of request.
    for (BOOLEAN internal : {TRUE, FALSE})
    {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(kCode, lower, input, sizeof(input), output, sizeof(output), internal,
                                                 &event, &iosb);
        ASSERT_NE(irp, nullptr);
        ASSERT_EQ(IoCallDriver(lower, irp), STATUS_SUCCESS);
        EXPECT_EQ(seen.MajorFunction, internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL);
        EXPECT_EQ(seen.Parameters.DeviceIoControl.IoControlCode, kCode);
        EXPECT_EQ(seen.Parameters.DeviceIoControl.InputBufferLength, sizeof(input));
        EXPECT_EQ(seen.Parameters.DeviceIoControl.OutputBufferLength, sizeof(output));
        EXPECT_EQ(seen.Parameters.DeviceIoControl.Type3InputBuffer, input);
        EXPECT_EQ(seen.DeviceObject, lower);
        EXPECT_EQ(userBuffer, output);
    }

    // The internal USB request's argument goes where the output length was; the code stays.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(kCode, lower, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    int block = 0;
    // Argument1 shares its storage with OutputBufferLength and the control code lies further on in
    // the union, so this write leaves the code intact. It has to happen before the call, while the
    // location is still the next one.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &block;
    ASSERT_EQ(IoCallDriver(lower, irp), STATUS_SUCCESS);
    EXPECT_EQ(seen.Parameters.Others.Argument1, &block);
    EXPECT_EQ(seen.Parameters.DeviceIoControl.IoControlCode, kCode);
}

// --- Allocation failures ----------------------------------------------------------------

TEST(IrpAllocation, InjectedFailuresGiveNullAndLeaveNothing)
{
    sim::Machine machine;
    FakeDriver driver;
    // No IRP is sent to this device. It is here because the two build functions need a target
    // device.
    PDEVICE_OBJECT lower = driver.AddDevice([](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); });
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    auto& injector = Pool::Get().Injector();

    // Fails the first IRP allocation after this line. It is armed again before each call, so every
    // one of the three ways to get an IRP meets exactly one failure.
    injector.FailNth(1, kIrpTag);
    EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
    injector.FailNth(1, kIrpTag);
    EXPECT_EQ(IoBuildDeviceIoControlRequest(kCode, lower, nullptr, 0, nullptr, 0, TRUE, &event, &iosb), nullptr);
    injector.FailNth(1, kIrpTag);
    EXPECT_EQ(IoBuildSynchronousFsdRequest(IRP_MJ_PNP, lower, nullptr, 0, nullptr, &event, &iosb), nullptr);
    // Lets the allocation further down succeed. The injector and the pool each keep their own
    // count of failures, and both must show the three.
    injector.Disarm();
    EXPECT_EQ(injector.InjectedFailures(), 3u);
    EXPECT_EQ(Pool::Get().StatsFor(kIrpTag).Failures, 3u);
    EXPECT_EQ(LiveIrps(), 0u);

    PIRP irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    // The size covers the IRP and both of its stack locations.
    EXPECT_EQ(irp->Size, IoSizeOfIrp(2));
    EXPECT_EQ(LiveIrps(), 1u);
    IoFreeIrp(irp);
    EXPECT_EQ(LiveIrps(), 0u);
}

// --- Reuse ----------------------------------------------------------------------------

NTSTATUS CountAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    ++*static_cast<int*>(context);
    // Returns the IRP to the test after each round. Otherwise completion would run on to the top,
    // which is not allowed for an IRP from IoAllocateIrp.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the same IRP three times. The lower device notes what arrives, and anything that survived
// from an earlier round would show up in the lists or the counters.
TEST(IrpReuse, AReusedIrpStartsCleanWithTheGivenStatus)
{
    sim::Machine machine;
    FakeDriver driver;
    std::vector<NTSTATUS> arrived;
    std::vector<UCHAR> minors;
    PDEVICE_OBJECT lower = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        // Read before Complete overwrites it, so this is the status given to IoReuseIrp and not
        // the result of the request.
        arrived.push_back(irp->IoStatus.Status);
        minors.push_back(IoGetCurrentIrpStackLocation(irp)->MinorFunction);
        return Complete(irp, STATUS_SUCCESS);
    });
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    int counts[3] = {};
    const NTSTATUS presets[3] = {STATUS_SUCCESS, STATUS_NOT_SUPPORTED, STATUS_CANCELLED};
    for (int round = 0; round < 3; ++round)
    {
        // Resets the IRP while the test owns it: before the first send, and afterwards only once
        // CountAndKeep has handed it back.
        IoReuseIrp(irp, presets[round]);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        EXPECT_EQ(next->CompletionRoutine, nullptr) << "round " << round;
        EXPECT_EQ(next->MinorFunction, 0) << "round " << round;
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        // Only the first round sets a minor function. If reuse did not clear the location, rounds
        // 1 and 2 would report 5 in place of 0.
        if (round == 0)
            next->MinorFunction = 5;
        // Every round has a counter of its own, so a registration left over from an earlier round
        // would push that round's count above 1.
        IoSetCompletionRoutine(irp, CountAndKeep, &counts[round], TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(lower, irp), STATUS_SUCCESS);
    }
    // The creator frees the IRP once, after the last round; reusing it does not allocate a new
    // one.
    IoFreeIrp(irp);
    EXPECT_EQ(arrived, (std::vector<NTSTATUS>{presets[0], presets[1], presets[2]}));
    EXPECT_EQ(minors, (std::vector<UCHAR>{5, 0, 0}));
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[1], 1);
    EXPECT_EQ(counts[2], 1);
}

// --- What the I/O manager stops -----------------------------------------------------------

struct Misuse
{
    const char* name;
    std::function<void(FakeDriver&)> act;
    // A regular expression searched for in the error output of the dying process.
    const char* message;
};

NTSTATUS KeepQuietly(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// An IRP whose creator keeps it when it comes back.
PIRP OwnedIrp(CCHAR stackSize)
{
    // The caller chooses the number of locations, which lets one case give too few on purpose.
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // Without a routine that keeps it, the IRP would run into the separate stop for reaching the
    // top, and the case would die for the wrong reason.
    IoSetCompletionRoutine(irp, KeepQuietly, nullptr, TRUE, TRUE, TRUE);
    return irp;
}

// Each case builds its devices on the shared driver and commits one mistake. All of it happens in
// a child process, so neither the devices nor the damage reach the next case.
TEST(IoManagerDeathTest, StopsWhatTheRealOneStops)
{
    sim::Machine machine;
    FakeDriver driver;
    std::vector<Misuse> cases = {
        {"SecondCompletion",
         [](FakeDriver& d) {
             PDEVICE_OBJECT lower = d.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
                 Complete(irp, STATUS_SUCCESS);
                 // The creator's routine has kept the IRP, so this second call meets an IRP that
                 // still exists and is recognised as already completed.
                 return Complete(irp, STATUS_SUCCESS);
             });
             IoCallDriver(lower, OwnedIrp(lower->StackSize));
         },
         "MULTIPLE_IRP_COMPLETE_REQUESTS"},
        {"NoStackLocationLeft",
         [](FakeDriver& d) {
             // The filter passes the IRP on without a location for the next driver.
             PDEVICE_OBJECT bottom =
                 d.AddDevice([](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); });
             // Neither skips nor copies, so the call needs one more location. The IRP has a single
             // one, and the filter itself is using it.
             PDEVICE_OBJECT filter = d.AddDevice(
                 [](PDEVICE_OBJECT device, PIRP irp) { return IoCallDriver(FakeDriver::Lower(device), irp); }, bottom);
             IoCallDriver(filter, OwnedIrp(1));
         },
         "NO_MORE_IRP_STACK_LOCATIONS"},
        {"PendingAsFinalStatus",
         [](FakeDriver& d) {
             PDEVICE_OBJECT lower = d.AddDevice([](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_PENDING); });
             IoCallDriver(lower, OwnedIrp(lower->StackSize));
         },
         "with STATUS_PENDING as the final status"},
        {"CancelRoutineLeftSet",
         [](FakeDriver& d) {
             // Sets a cancel routine and completes without taking it back. A driver has to clear
             // it first, or a later cancel could call it for a finished request.
             PDEVICE_OBJECT lower = d.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
                 IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
                 return Complete(irp, STATUS_SUCCESS);
             });
             IoCallDriver(lower, OwnedIrp(lower->StackSize));
         },
         "with a cancel routine still set"},
        {"AllocatedIrpReachesTheTop",
         [](FakeDriver& d) {
             PDEVICE_OBJECT lower = d.AddDevice([](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); });
             // Allocated directly instead of through OwnedIrp, so there is no routine to take it
             // back when the walk ends.
             PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
             IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
             IoCallDriver(lower, irp);
         },
         "reached the top of its stack"},
        {"PnpRequestNotPresetToNotSupported",
         [](FakeDriver& d) {
             PDEVICE_OBJECT lower = d.AddDevice([](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); });
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             IO_STATUS_BLOCK iosb;
             // The status is left as built. A PnP request must start out as not supported, so that
             // one no driver handles comes back with that answer.
             PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, lower, nullptr, 0, nullptr, &event, &iosb);
             IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_INTERFACE;
             IoCallDriver(lower, irp);
         },
         "must be sent with IoStatus.Status STATUS_NOT_SUPPORTED"},
        {"DispatchReturnsRaised",
         [](FakeDriver& d) {
             // Completes the IRP properly and then returns at a raised IRQL, so the level is the
             // only thing wrong when the dispatch routine ends.
             PDEVICE_OBJECT lower = d.AddDevice([](PDEVICE_OBJECT, PIRP irp) {
                 Complete(irp, STATUS_SUCCESS);
                 KeRaiseIrqlToDpcLevel();
                 return STATUS_SUCCESS;
             });
             IoCallDriver(lower, OwnedIrp(lower->StackSize));
         },
         "IRQL_UNEXPECTED_VALUE: dispatch routine"},
        {"BuiltIrpFreedByTheDriver",
         [](FakeDriver& d) {
             PDEVICE_OBJECT lower = d.AddDevice([](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); });
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             IO_STATUS_BLOCK iosb;
             // The request is not even sent. An IRP built this way belongs to the I/O manager,
             // which frees it on completion, so its creator may not free it.
             IoFreeIrp(IoBuildDeviceIoControlRequest(kCode, lower, nullptr, 0, nullptr, 0, TRUE, &event, &iosb));
         },
         "is freed by the I/O manager"},
    };
    for (const Misuse& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.act(driver), c.message);
    }
}

} // namespace
