// What the benchmarks' CPU accounting counts as the system's: DPC routines while callback
// timing is on, not the routines marked as the machine's own, and the system threads that
// PsCreateSystemThread starts, whose time stays counted after they end.
#include "platform/km/cpu_accounting.h"
#include "sim/machine.h"
#include "tests/support/kernel_threads.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

namespace cpu = platform::km::cpu;

VOID SignalDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    // The context is the event RunDpc passes to KeInitializeDpc, so setting it ends RunDpc's wait.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// Does the same work as SignalDpc but has its own address, because ExcludeRoutine and CallsOf tell
// routines apart by address.
VOID MachineOwnDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// A routine that isn't listed counts as zero calls, so callers can take a difference before the
// routine has ever been timed.
uint64_t CallsOf(const void* routine)
{
    for (const cpu::RoutineTime& time : cpu::CallbackRoutineTimes())
        if (time.routine == routine)
            return time.calls;
    return 0;
}

// Queues a DPC of `routine` and waits until it has run.
void RunDpc(PKDEFERRED_ROUTINE routine)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, routine, &done);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The routine sets the event from inside itself, so the wait can end while the DPC is still
    // finishing. Draining comes before dpc and done leave this stack frame and before the caller
    // switches timing off and reads the counts.
    platform::km::Kernel::Get().Dpcs().Drain();
}

TEST(CallbackTiming, CountsTheSystemsDpcsOnlyWhileOn)
{
    sim::Machine machine;
    cpu::ExcludeRoutine(reinterpret_cast<const void*>(&MachineOwnDpc));
    const void* own = reinterpret_cast<const void*>(&SignalDpc);
    struct Case
    {
        const char* name;
        bool on;
        PKDEFERRED_ROUTINE routine;
        uint64_t counted; // calls of the routine added
    };
    // The same SignalDpc adds 0 calls with timing off and 1 with it on, while the excluded routine
    // adds 0 even with timing on.
    for (const Case& c : {Case{"off", false, SignalDpc, 0}, Case{"on", true, SignalDpc, 1},
                          Case{"the machine's own", true, MachineOwnDpc, 0}})
    {
        SCOPED_TRACE(c.name);
        // Both counts are read before the run and compared as differences, so calls counted in an
        // earlier case don't disturb this one.
        const uint64_t total = cpu::CallbackCount();
        const uint64_t calls = CallsOf(reinterpret_cast<const void*>(c.routine));
        cpu::SetCallbackTiming(c.on);
        RunDpc(c.routine);
        cpu::SetCallbackTiming(false);
        EXPECT_EQ(cpu::CallbackCount() - total, c.counted);
        EXPECT_EQ(CallsOf(reinterpret_cast<const void*>(c.routine)) - calls, c.counted);
    }
    // This is the absolute count, not a difference: the exclusion came before the first run, so
    // the routine has no calls at all.
    EXPECT_EQ(CallsOf(reinterpret_cast<const void*>(&MachineOwnDpc)), 0u);
    EXPECT_GE(CallsOf(own), 1u);
}

TEST(SystemThreadTime, IsListedWhileRunningAndStaysInTheTotalAfterItEnds)
{
    sim::Machine machine;
    KEVENT started;
    KEVENT release;
    KeInitializeEvent(&started, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    PETHREAD thread = test::StartSystemThread([&] {
        KeSetEvent(&started, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    });
    // Without this wait the thread might not have started yet, and the reads below would say
    // nothing about a running thread.
    KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, nullptr);
    uint64_t running = 0;
    EXPECT_TRUE(cpu::ThreadNanoseconds(reinterpret_cast<PKTHREAD>(thread), &running));
    size_t listed = cpu::SystemThreadTimes().size();
    EXPECT_GE(listed, 1u);
    // Read while the thread is still blocked on release, so it is a lower bound for the total
    // after the thread has ended.
    const uint64_t before = cpu::SystemThreadNanoseconds();
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    test::Join(thread);
    EXPECT_FALSE(cpu::ThreadNanoseconds(reinterpret_cast<PKTHREAD>(thread), &running))
        << "an ended thread is no longer read";
    // Compared with the earlier listing, not with zero, so other system threads in the list don't
    // matter.
    EXPECT_EQ(cpu::SystemThreadTimes().size(), listed - 1);
    EXPECT_GE(cpu::SystemThreadNanoseconds(), before) << "its time is kept when it ends";
}

} // namespace
