// IRQL and spin locks, checked as Driver Verifier checks them.
#include "sim/machine.h"
#include "tests/support/kernel_threads.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{

// Checks the IRQL rules and the spin lock routines from the test's own thread and from system
// threads. Two ways of taking a spin lock are wrapped as pairs of functions with one signature,
// and the parameterized tests run the same steps over each pair. The remaining tests cover rules
// that belong to one routine. Misuse is expected to stop the process, so it runs inside
// EXPECT_DEATH, whose child process keeps a held lock or a raised IRQL away from the other tests.
struct SpinLockForm
{
    const char* name;
    // The parameters are the union of what the forms need. The classic form keeps the previous
    // IRQL in the caller's KIRQL, the queued form keeps it in the lock handle, and each ignores
    // the other.
    void (*acquire)(PKSPIN_LOCK, PKLOCK_QUEUE_HANDLE, PKIRQL);
    void (*release)(PKSPIN_LOCK, PKLOCK_QUEUE_HANDLE, KIRQL);
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const SpinLockForm& c, std::ostream* os)
{
    *os << c.name;
}

const SpinLockForm kForms[] = {
    {"Classic", [](PKSPIN_LOCK l, PKLOCK_QUEUE_HANDLE, PKIRQL old) { KeAcquireSpinLock(l, old); },
     [](PKSPIN_LOCK l, PKLOCK_QUEUE_HANDLE, KIRQL old) { KeReleaseSpinLock(l, old); }},
    {"InStackQueued", [](PKSPIN_LOCK l, PKLOCK_QUEUE_HANDLE h, PKIRQL) { KeAcquireInStackQueuedSpinLock(l, h); },
     [](PKSPIN_LOCK, PKLOCK_QUEUE_HANDLE h, KIRQL) { KeReleaseInStackQueuedSpinLock(h); }},
};

class SpinLockTest : public testing::TestWithParam<SpinLockForm>
{
};

// With start at APC_LEVEL (1), acquiring raises to 2 and releasing must return to 1, not to
// PASSIVE_LEVEL. Starting at DISPATCH_LEVEL, neither step changes the IRQL.
TEST_P(SpinLockTest, RaisesToDispatchAndRestoresTheCallersIrql)
{
    const SpinLockForm& form = GetParam();
    for (KIRQL start : {KIRQL(PASSIVE_LEVEL), KIRQL(APC_LEVEL), KIRQL(DISPATCH_LEVEL)})
    {
        KIRQL entry;
        KeRaiseIrql(start, &entry);
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KLOCK_QUEUE_HANDLE handle;
        KIRQL old = 0;
        form.acquire(&lock, &handle, &old);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        form.release(&lock, &handle, old);
        EXPECT_EQ(KeGetCurrentIrql(), start);
        // Undoes the raise of this pass, so that the next one starts from the thread's original
        // IRQL.
        KeLowerIrql(entry);
    }
}

TEST_P(SpinLockTest, ExcludesOtherThreads)
{
    const SpinLockForm& form = GetParam();
    sim::Machine machine;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LONG counter = 0; // guarded by lock
    std::vector<PETHREAD> threads;
    for (int t = 0; t < 4; ++t)
        threads.push_back(test::StartSystemThread([&] {
            for (int i = 0; i < 20000; ++i)
            {
                // The handle and the old IRQL belong to one acquisition, so each pass has its own
                // on its thread's stack.
                KLOCK_QUEUE_HANDLE handle;
                KIRQL old = 0;
                form.acquire(&lock, &handle, &old);
                // A plain read and write on purpose: without exclusion two threads could read the
                // same value and lose an increment, leaving less than 80,000.
                counter = counter + 1;
                form.release(&lock, &handle, old);
            }
        }));
    for (PETHREAD t : threads)
        test::Join(t);
    EXPECT_EQ(counter, 4 * 20000);
}

// Each acquisition gets its own handle and IRQL variable, so the lock is the only thing used
// twice.
TEST_P(SpinLockTest, TakingItTwiceIsFatal)
{
    const SpinLockForm& form = GetParam();
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KLOCK_QUEUE_HANDLE first;
            KLOCK_QUEUE_HANDLE second;
            KIRQL old1 = 0;
            KIRQL old2 = 0;
            form.acquire(&lock, &first, &old1);
            form.acquire(&lock, &second, &old2);
        },
        "already held by this thread");
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Forms, SpinLockTest, testing::ValuesIn(kForms),
                         [](const auto& info) { return info.param.name; });

TEST(SpinLockDeathTest, ReleasingALockThatIsNotHeldIsFatal)
{
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
        },
        "not held by this thread");
}

// This form does not raise the IRQL itself and relies on the caller being at DISPATCH_LEVEL
// already; here the caller is still at PASSIVE_LEVEL.
TEST(SpinLockDeathTest, AtDpcLevelFormBelowDispatchIsFatal)
{
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KeAcquireSpinLockAtDpcLevel(&lock);
        },
        "IRQL_NOT_GREATER_OR_EQUAL");
}

TEST(IrqlDeathTest, LoweringAboveTheCurrentIrqlIsFatal)
{
    // The thread is at PASSIVE_LEVEL (0), so going to 2 would be a raise.
    EXPECT_DEATH(KeLowerIrql(DISPATCH_LEVEL), "KeLowerIrql");
}

TEST(IrqlDeathTest, SleepingAtDispatchLevelIsFatal)
{
    EXPECT_DEATH(
        {
            sim::Machine machine;
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            LARGE_INTEGER delay = test::RelativeMs(1);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        },
        "KeDelayExecutionThread called at IRQL 2");
}

// Increment and decrement return the new value, the exchange routines the old one. ExchangeAdd on
// 9 with 3 returns 9 and leaves 12.
TEST(Interlocked, OperationsReturnWhatTheRealRoutinesReturn)
{
    LONG value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);
    EXPECT_EQ(value, 12);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 12) << "no exchange when the comparand differs";
    EXPECT_EQ(value, 12);
    // The comparand matches, so 1 is stored, yet the result is still the old value 12.
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 12), 12);
    EXPECT_EQ(value, 1);
    int a = 0, b = 0;
    PVOID pointer = &a;
    EXPECT_EQ(InterlockedExchangePointer(&pointer, &b), &a);
    EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, nullptr, &b), &b);
    EXPECT_EQ(pointer, nullptr);
}

} // namespace
