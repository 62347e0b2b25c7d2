// DPCs: where and at which IRQL they run, the order per DPC thread, queuing a queued DPC,
// removal, keys, draining at teardown, and the honesty of virtual time while one is queued.
#include "platform/km/dpc_queue.h"
#include "platform/km/kernel.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

namespace
{

using platform::km::CurrentDpcThread;

// What one run of a DPC saw from inside its routine. The sequence is the number the test gave the
// DPC, not the order in which it ran.
struct DpcRun
{
    int thread;
    KIRQL irql;
    PVOID context;
    PVOID argument1;
    PVOID argument2;
    int sequence;
};

// A DPC that records each run.
struct RecordingDpc
{
    // Queued by address, so the whole object must stay put until its routine has run. Init has to
    // fill in lock and runs before the DPC is queued.
    KDPC dpc;
    int sequence = 0;
    std::mutex* lock = nullptr;
    std::vector<DpcRun>* runs = nullptr;

    static VOID Routine(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
    {
        // The context is one of the values under test and cannot carry the object, so the object
        // is worked out from the address of its KDPC member.
        auto* self = CONTAINING_RECORD(dpc, RecordingDpc, dpc);
        // Both DPC threads append to the same vector. Each entry is added during the run itself,
        // so the entries of one thread stand in the order in which that thread ran them.
        std::lock_guard guard(*self->lock);
        self->runs->push_back({CurrentDpcThread(), KeGetCurrentIrql(), context, argument1, argument2, self->sequence});
    }
};

// Holds its DPC thread busy until released, so that what is queued behind it stays queued.
struct Blocker
{
    KDPC dpc;
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};

    explicit Blocker(CCHAR thread)
    {
        KeInitializeDpc(&dpc, Routine, this);
        KeSetTargetProcessorDpc(&dpc, thread);
    }
    // Returns only once the routine is running, so from here on the thread is occupied and a DPC
    // bound to it stays queued. Set release before draining, or the drain waits for a routine that
    // does not end.
    void Start()
    {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        while (!running.load())
            __builtin_ia32_pause();
    }
    static VOID Routine(PKDPC, PVOID context, PVOID, PVOID)
    {
        // Spins on the flag because a routine at DISPATCH_LEVEL may not block in a wait.
        auto* self = static_cast<Blocker*>(context);
        self->running = true;
        while (!self->release.load())
            __builtin_ia32_pause();
    }
};

// Members are destroyed in reverse order, so runs and lock are gone before the machine is torn
// down. A test therefore drains its recording DPCs before it returns.
class Dpcs : public testing::Test
{
protected:
    sim::Machine machine;
    std::mutex lock;
    std::vector<DpcRun> runs;

    // Initialising leaves the DPC bound to no thread, so a test that wants a particular thread
    // calls KeSetTargetProcessorDpc after this.
    void Init(RecordingDpc& d, PVOID context, int sequence = 0)
    {
        d.lock = &lock;
        d.runs = &runs;
        d.sequence = sequence;
        KeInitializeDpc(&d.dpc, RecordingDpc::Routine, context);
    }
    void Drain() { machine.Kernel().Dpcs().Drain(); }
};

TEST_F(Dpcs, RunAtDispatchLevelOnADpcThreadWithTheirArguments)
{
    EXPECT_EQ(machine.Kernel().Dpcs().ThreadCount(), 2u);
    RecordingDpc d;
    int context = 0, a1 = 0, a2 = 0;
    Init(d, &context);
    EXPECT_TRUE(KeInsertQueueDpc(&d.dpc, &a1, &a2));
    Drain();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].thread, 0) << "an unbound DPC queued by another thread runs on DPC thread 0";
    EXPECT_EQ(runs[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(runs[0].context, &context);
    EXPECT_EQ(runs[0].argument1, &a1);
    EXPECT_EQ(runs[0].argument2, &a2);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(Dpcs, QueuingAQueuedDpcChangesNothingAndItRunsOnce)
{
    // Holds the thread that the DPC is bound to. Without it the DPC could run between the two
    // inserts, and the second insert would then rightly succeed.
    Blocker blocker(1);
    blocker.Start();
    RecordingDpc d;
    Init(d, nullptr);
    KeSetTargetProcessorDpc(&d.dpc, 1);
    int first = 0, second = 0;
    EXPECT_TRUE(KeInsertQueueDpc(&d.dpc, &first, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&d.dpc, &second, nullptr));
    blocker.release = true;
    Drain();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argument1, &first);
    EXPECT_EQ(runs[0].thread, 1);
    // Once it ran it can be queued again.
    EXPECT_TRUE(KeInsertQueueDpc(&d.dpc, &second, nullptr));
    Drain();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].argument1, &second);
}

TEST_F(Dpcs, EachThreadRunsItsDpcsInQueueOrder)
{
    constexpr int kCount = 200;
    // Sized once before anything is queued, because the queue refers to each KDPC by address and
    // growing the vector would move them.
    std::vector<RecordingDpc> dpcs(kCount);
    for (int i = 0; i < kCount; ++i)
    {
        Init(dpcs[i], nullptr, i);
        // Sends every third DPC to thread 1 and the rest to thread 0: of the 200, numbers 0, 3,
        // ... 198 make 67 on thread 1 and leave 133 on thread 0.
        KeSetTargetProcessorDpc(&dpcs[i].dpc, static_cast<CCHAR>(i % 3 == 0 ? 1 : 0));
    }
    for (RecordingDpc& d : dpcs)
        KeInsertQueueDpc(&d.dpc, nullptr, nullptr);
    Drain();
    ASSERT_EQ(runs.size(), static_cast<size_t>(kCount));
    // Keeps the last number seen on each thread, starting at -1 so that number 0 passes. Order
    // between threads is free: runs 1, 0, 2, 3 pass, since thread 0 gives 1, 2 and thread 1 gives
    // 0, 3.
    int last[2] = {-1, -1};
    for (const DpcRun& run : runs)
    {
        int bound = run.sequence % 3 == 0 ? 1 : 0;
        EXPECT_EQ(run.thread, bound) << "DPC " << run.sequence;
        EXPECT_GT(run.sequence, last[bound]) << "DPC " << run.sequence << " ran out of order";
        last[bound] = run.sequence;
    }
}

TEST_F(Dpcs, TheTwoThreadsRunAtTheSameTime)
{
    // Thread 0 is held until a DPC on thread 1 lets it go.
    Blocker blocker(0);
    blocker.Start();
    KDPC releaser;
    KeInitializeDpc(
        &releaser, [](PKDPC, PVOID context, PVOID, PVOID) { static_cast<Blocker*>(context)->release = true; },
        &blocker);
    KeSetTargetProcessorDpc(&releaser, 1);
    KeInsertQueueDpc(&releaser, nullptr, nullptr);
    // Can only finish if both threads make progress together. If one thread ran the two DPCs in
    // turn, the blocker would wait for a releaser stuck behind it.
    Drain();
    EXPECT_TRUE(blocker.release.load());
}

TEST_F(Dpcs, AnUnboundDpcQueuedFromADpcStaysOnThatThread)
{
    // Static so that the captureless routine of the outer DPC can reach it. Init points it at this
    // fixture's lock and vector each time the test runs.
    static RecordingDpc inner;
    Init(inner, nullptr);
    KDPC outer;
    KeInitializeDpc(
        &outer, [](PKDPC, PVOID, PVOID, PVOID) { KeInsertQueueDpc(&inner.dpc, nullptr, nullptr); }, nullptr);
    // Thread 1 is chosen because an unbound DPC queued from outside goes to thread 0, so a result
    // of 1 shows that the queuing DPC's thread decided.
    KeSetTargetProcessorDpc(&outer, 1);
    KeInsertQueueDpc(&outer, nullptr, nullptr);
    Drain();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].thread, 1);
}

TEST_F(Dpcs, ARemovedDpcDoesNotRun)
{
    Blocker blocker(0);
    blocker.Start();
    RecordingDpc removed, kept;
    Init(removed, nullptr, 1);
    Init(kept, nullptr, 2);
    KeSetTargetProcessorDpc(&removed.dpc, 0);
    KeSetTargetProcessorDpc(&kept.dpc, 0);
    KeInsertQueueDpc(&removed.dpc, nullptr, nullptr);
    KeInsertQueueDpc(&kept.dpc, nullptr, nullptr);
    // Both DPCs are still queued behind the blocker, so the first removal finds its target. The
    // second reports FALSE because the DPC has already left the queue.
    EXPECT_TRUE(KeRemoveQueueDpc(&removed.dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&removed.dpc));
    blocker.release = true;
    Drain();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].sequence, 2);
    EXPECT_FALSE(KeRemoveQueueDpc(&kept.dpc)) << "a DPC that ran is no longer queued";
}

TEST_F(Dpcs, AKeyAlwaysGivesTheSameThreadAndKeysUseEveryThread)
{
    const platform::km::DpcQueue& queue = machine.Kernel().Dpcs();
    std::set<int> used;
    for (ULONG_PTR key = 0; key < 64; ++key)
    {
        // The keys step by 0x40, from 0 to 0xFC0, like addresses of aligned objects. Their low six
        // bits are all zero, so a mapping that looked only at those bits would give a single
        // thread and fail the last check.
        CCHAR thread = queue.ThreadForKey(key * 0x40);
        EXPECT_EQ(thread, queue.ThreadForKey(key * 0x40));
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, 2);
        used.insert(thread);
    }
    EXPECT_EQ(used.size(), 2u);
}

TEST_F(Dpcs, VirtualTimeStandsStillWhileADpcIsQueued)
{
    // The waiter's time-out is 10 s of machine time; the DPC that sets its event must run first.
    static KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); }, nullptr);
    platform::Ticks before = machine.Clock().Now();
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    LARGE_INTEGER timeout;
    // Negative means relative to now, in units of 100 ns: 10 s times 10,000,000 units a second.
    // Had the clock moved on while the DPC was queued, the wait could have timed out or the clock
    // check below would differ.
    timeout.QuadPart = -10LL * 10'000'000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_WAIT_0);
    EXPECT_EQ(machine.Clock().Now(), before);
}

// DPC -> work item -> DPC -> ...: teardown runs every link before it stops the threads.
struct Chain
{
    // Counts the routines that ran. Odd links are DPCs and even links are work items: 1, 3 and 5
    // queue the work item, 2 and 4 queue the DPC, and 6 stops.
    static inline std::atomic<int> links{0};
    // Must stay even. Only the work routine frees the item at the end of the chain, so an odd
    // count would stop in the DPC routine and leave the item allocated.
    static constexpr int kLinks = 6;
    static inline KDPC dpc;
    static inline PIO_WORKITEM item;

    static VOID FromDpc(PKDPC, PVOID, PVOID, PVOID)
    {
        if (++links < kLinks)
            IoQueueWorkItem(item, FromWorkItem, DelayedWorkQueue, nullptr);
    }
    static VOID FromWorkItem(PDEVICE_OBJECT, PVOID)
    {
        if (++links < kLinks)
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
        else
            IoFreeWorkItem(item);
    }
};

TEST(DpcTeardown, DrainsDpcsAndWorkItemsThatQueueEachOther)
{
    Chain::links = 0;
    {
        // The inner scope is the point of the test: nothing drains by hand, so the links have to
        // run inside the machine's destructor before the count is checked.
        sim::Machine machine;
        Chain::item = IoAllocateWorkItem(nullptr);
        ASSERT_NE(Chain::item, nullptr);
        KeInitializeDpc(&Chain::dpc, Chain::FromDpc, nullptr);
        KeInsertQueueDpc(&Chain::dpc, nullptr, nullptr);
    }
    EXPECT_EQ(Chain::links.load(), Chain::kLinks);
}

TEST(DpcDeathTest, StopsARoutineThatLeavesDispatchLevelAndABadTarget)
{
    sim::Machine machine;
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }, nullptr);
    // Queuing happens inside the statement, and so in the child process only. The queue of this
    // process stays empty, and the second check starts undisturbed.
    EXPECT_DEATH(
        {
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
            machine.Kernel().Dpcs().Drain();
        },
        "IRQL_UNEXPECTED_VALUE: DPC routine .* returned at IRQL 0");
    KDPC stray;
    KeInitializeDpc(
        &stray, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    // The two threads are numbered 0 and 1. Binding to 5 is accepted here, outside the death
    // check; it is the insert that refuses it.
    KeSetTargetProcessorDpc(&stray, 5);
    EXPECT_DEATH(KeInsertQueueDpc(&stray, nullptr, nullptr), "bound to DPC thread 5, but the machine has 2");
}

} // namespace
