// Non-paged lookaside lists: reuse up to the depth, accounting in the list and in pool,
// injected failures, the caller's own routines, use at DISPATCH_LEVEL from many threads.
#include "platform/km/pool.h"
#include "sim/machine.h"
#include "tests/support/kernel_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

using platform::km::Pool;

namespace lookasidetest
{

// The first character goes in the lowest byte, so the value is 0x73416B4C and pool reports print
// it as 'LkAs'.
constexpr ULONG kListTag = 'L' | ('k' << 8) | ('A' << 16) | ULONG('s') << 24;   // "LkAs"
constexpr ULONG kCustomTag = 'C' | ('u' << 8) | ('s' << 16) | ULONG('t') << 24; // "Cust"

// Has the same body as TakeAgain. The two exist apart so that a block record or leak report can
// tell by function name which of them took the entry.
PVOID TakeEntry(PNPAGED_LOOKASIDE_LIST list)
{
    return ExAllocateFromNPagedLookasideList(list);
}

PVOID TakeAgain(PNPAGED_LOOKASIDE_LIST list)
{
    return ExAllocateFromNPagedLookasideList(list);
}

// Atomic counters of the two routines below. They outlive a single test, so the test that reads
// them sets them to zero first.
std::atomic<int> g_customAllocations{0};
std::atomic<int> g_customFrees{0};

// Ignores the tag the list passes in and allocates under kCustomTag. Blocks that came through this
// routine are thus counted apart, and kListTag stays at zero as long as the list does not go to
// pool by itself.
PVOID CustomAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag)
{
    (void)tag;
    ++g_customAllocations;
    return ExAllocatePoolWithTag(type, bytes, kCustomTag);
}

// Must free with the tag CustomAllocate used, because ExFreePoolWithTag stops the machine when the
// tag does not match the block's.
VOID CustomFree(PVOID buffer)
{
    ++g_customFrees;
    ExFreePoolWithTag(buffer, kCustomTag);
}

} // namespace lookasidetest

namespace
{

using lookasidetest::kCustomTag;
using lookasidetest::kListTag;

// The leak test at the end expects "40 bytes" in its report, so a change here has to be made there
// too.
constexpr SIZE_T kEntryBytes = 40;

TEST(Lookaside, FreedEntryIsHandedOutAgainWithoutTouchingPool)
{
    sim::Machine machine;
    Pool& pool = Pool::Get();
    NPAGED_LOOKASIDE_LIST list;
    // The last argument is the depth. Zero selects the largest, 256, so the single free below is
    // sure to be cached.
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntryBytes, kListTag, 0);

    PVOID first = lookasidetest::TakeEntry(&list);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(Pool::IsKernelAddress(first));
    // The accounting shows the 40 bytes asked for, without rounding or guard bytes.
    EXPECT_EQ(pool.StatsFor(kListTag).LiveBytes, kEntryBytes);
    ExFreeToNPagedLookasideList(&list, first);
    EXPECT_EQ(pool.StatsFor(kListTag).LiveBlocks, 1u) << "a cached entry stays allocated";

    PVOID second = lookasidetest::TakeAgain(&list);
    EXPECT_EQ(second, first);
    platform::km::PoolTagStats stats = pool.StatsFor(kListTag);
    EXPECT_EQ(stats.Allocations, 1u);
    EXPECT_EQ(stats.Frees, 0u);
    // TotalAllocates counts hits and misses alike: two takes, of which only the first had to go to
    // pool.
    EXPECT_EQ(list.TotalAllocates, 2u);
    EXPECT_EQ(list.AllocateMisses, 1u);
    EXPECT_EQ(list.TotalFrees, 1u);
    EXPECT_EQ(list.FreeMisses, 0u);

    // A leak of the reused entry names its latest taker.
    std::vector<platform::km::PoolBlockInfo> blocks = pool.LiveBlocks();
    // An assertion that ends the test, because the next lines index the first element.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].Allocator, "lookasidetest::TakeAgain");
    EXPECT_EQ(blocks[0].Tag, kListTag);

    // The entry has to go back before the list is deleted. Deleting frees only what is cached, so
    // an entry still out would be a leak.
    ExFreeToNPagedLookasideList(&list, second);
    ExDeleteNPagedLookasideList(&list);
    stats = pool.StatsFor(kListTag);
    EXPECT_EQ(stats.LiveBlocks, 0u);
    // The one pool free comes from deleting the list; neither of the two frees to the list reached
    // pool.
    EXPECT_EQ(stats.Frees, 1u);
}

struct DepthCase
{
    const char* name;
    USHORT depth;
    // The value list.Depth must show after initialization, which differs from the requested depth
    // only when that is zero.
    USHORT effectiveDepth;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const DepthCase& c, std::ostream* os)
{
    *os << c.name;
}

class LookasideDepthTest : public testing::TestWithParam<DepthCase>
{
};

// Takes three entries more than the list can cache, then returns them all. With depth 16, 19 are
// taken: the first 16 returned fill the list, and the last 3 go to pool as free misses.
TEST_P(LookasideDepthTest, CachesUpToTheDepthAndFreesTheRestToPool)
{
    const DepthCase& c = GetParam();
    sim::Machine machine;
    Pool& pool = Pool::Get();
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntryBytes, kListTag, c.depth);
    EXPECT_EQ(list.Depth, c.effectiveDepth);

    // The surplus of three is what the FreeMisses and Frees checks below count on.
    const ULONG taken = c.effectiveDepth + 3;
    std::vector<PVOID> entries;
    for (ULONG i = 0; i < taken; ++i)
        entries.push_back(ExAllocateFromNPagedLookasideList(&list));
    for (PVOID entry : entries)
    {
        ASSERT_NE(entry, nullptr);
        ExFreeToNPagedLookasideList(&list, entry);
    }
    EXPECT_EQ(list.Count, c.effectiveDepth);
    EXPECT_EQ(list.FreeMisses, 3u);
    EXPECT_EQ(pool.StatsFor(kListTag).Frees, 3u);
    EXPECT_EQ(pool.StatsFor(kListTag).LiveBlocks, c.effectiveDepth);

    // The cached entries come back before pool is asked again.
    for (ULONG i = 0; i < c.effectiveDepth; ++i)
    {
        // Each entry goes back before the next is taken, so every round finds the list filled to
        // its depth, even at depth one. The addresses are only compared, never read, since three
        // of those in the vector are already freed.
        PVOID entry = ExAllocateFromNPagedLookasideList(&list);
        EXPECT_NE(std::find(entries.begin(), entries.end(), entry), entries.end());
        ExFreeToNPagedLookasideList(&list, entry);
    }
    // Unchanged since the first loop, which shows that no round above missed.
    EXPECT_EQ(pool.StatsFor(kListTag).Allocations, taken);

    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(pool.StatsFor(kListTag).LiveBlocks, 0u);
    // The three overflow frees plus the cached entries freed by the delete: 3 + 16 = 19 at depth
    // 16.
    EXPECT_EQ(pool.StatsFor(kListTag).Frees, taken);
}

// The name given to each case becomes part of the test's name, so it may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Depths, LookasideDepthTest,
                         testing::Values(DepthCase{"ZeroMeansTheLargest", 0, 256}, DepthCase{"One", 1, 1},
                                         DepthCase{"Sixteen", 16, 16}),
                         [](const auto& info) { return info.param.name; });

TEST(Lookaside, TinyEntriesStillHoldTheLink)
{
    sim::Machine machine;
    NPAGED_LOOKASIDE_LIST list;
    // One byte is less than a pointer, so the list has to make room for its link by itself. The
    // depth of two lets both entries be cached at once, so that one must be chained to the other.
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 1, kListTag, 2);
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    PVOID b = ExAllocateFromNPagedLookasideList(&list);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);
    PVOID c = ExAllocateFromNPagedLookasideList(&list);
    PVOID d = ExAllocateFromNPagedLookasideList(&list);
    // Either order is accepted; what counts is that both entries come back and neither comes
    // twice.
    EXPECT_TRUE((c == a && d == b) || (c == b && d == a));
    ExFreeToNPagedLookasideList(&list, c);
    ExFreeToNPagedLookasideList(&list, d);
    ExDeleteNPagedLookasideList(&list);
}

TEST(Lookaside, InjectedFailureReachesTheCallerButCachedEntriesStillCome)
{
    sim::Machine machine;
    Pool& pool = Pool::Get();
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntryBytes, kListTag, 0);
    PVOID cached = ExAllocateFromNPagedLookasideList(&list);
    ASSERT_NE(cached, nullptr);
    // Leaves exactly one entry in the list for the armed phase below.
    ExFreeToNPagedLookasideList(&list, cached);

    // Fails every pool allocation with this tag from here on.
    pool.Injector().FailEvery(1, kListTag);
    // A hit does not go to pool, so the injector has no say in it.
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), cached);
    // The list is now empty, so this take goes to pool, fails there, and the null reaches the
    // caller.
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
    pool.Injector().Disarm();
    EXPECT_EQ(pool.StatsFor(kListTag).Failures, 1u);
    // The first take and the failed one: a miss is counted even when pool returns nothing.
    EXPECT_EQ(list.AllocateMisses, 2u);

    ExFreeToNPagedLookasideList(&list, cached);
    ExDeleteNPagedLookasideList(&list);
}

TEST(Lookaside, CallersRoutinesServeMissesAndOverflow)
{
    sim::Machine machine;
    Pool& pool = Pool::Get();
    lookasidetest::g_customAllocations = 0;
    lookasidetest::g_customFrees = 0;
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, lookasidetest::CustomAllocate, lookasidetest::CustomFree, 0, kEntryBytes,
                                    kListTag, 1);
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    PVOID b = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(lookasidetest::g_customAllocations.load(), 2);
    EXPECT_EQ(pool.StatsFor(kCustomTag).LiveBlocks, 2u);
    // The list made no allocation under its own tag, so both misses went through CustomAllocate.
    EXPECT_EQ(pool.StatsFor(kListTag).Allocations, 0u);

    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b); // over the depth of one
    EXPECT_EQ(lookasidetest::g_customFrees.load(), 1);
    ExDeleteNPagedLookasideList(&list);
    // Deleting the list hands the cached entry to CustomFree as well, not straight to pool.
    EXPECT_EQ(lookasidetest::g_customFrees.load(), 2);
    EXPECT_EQ(pool.StatsFor(kCustomTag).LiveBlocks, 0u);
}

TEST(LookasideThreads, ManyThreadsAtDispatchLevelShareOneList)
{
    sim::Machine machine;
    NPAGED_LOOKASIDE_LIST list;
    // Room for four words, which each thread fills with its own number.
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, sizeof(ULONG_PTR) * 4, kListTag, 8);
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::atomic<int> shared{0};
    std::vector<PETHREAD> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.push_back(test::StartSystemThread([&list, &shared, t] {
            KIRQL old;
            // Each thread stays at DISPATCH_LEVEL for all its rounds and lowers the level once,
            // after the loop.
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            for (int i = 0; i < kRounds; ++i)
            {
                // Volatile makes the compiler read the words back from memory; otherwise it could
                // assume they still hold what was just stored.
                auto* entry = static_cast<volatile ULONG_PTR*>(ExAllocateFromNPagedLookasideList(&list));
                // An entry handed to two threads at once shows up as the other's mark.
                for (int w = 0; w < 4; ++w)
                    entry[w] = t;
                // Adds one for each word that no longer holds this thread's number.
                for (int w = 0; w < 4; ++w)
                    shared += entry[w] != ULONG_PTR(t);
                ExFreeToNPagedLookasideList(&list, const_cast<ULONG_PTR*>(entry));
            }
            KeLowerIrql(old);
        }));
    for (PETHREAD thread : threads)
    {
        ASSERT_NE(thread, nullptr);
        // All threads must have ended before the counters below are read.
        test::Join(thread);
    }
    EXPECT_EQ(shared.load(), 0);
    // 4 threads of 5000 rounds give 20000; a lower figure would mean an update was lost between
    // threads.
    EXPECT_EQ(list.TotalAllocates, ULONG(kThreads * kRounds));
    EXPECT_EQ(list.TotalFrees, ULONG(kThreads * kRounds));
    EXPECT_LE(list.Count, 8u);
    // Every entry has been returned, so the blocks still live are exactly the cached ones.
    EXPECT_EQ(Pool::Get().StatsFor(kListTag).LiveBlocks, list.Count);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(Pool::Get().StatsFor(kListTag).LiveBlocks, 0u);
}

TEST(LookasideDeath, EntryLeakedPastTheListNamesItsTaker)
{
    // The machine is built inside the statement because the leak is reported when it is torn down,
    // and that must happen in the child process. The list is empty when deleted, so the delete
    // does not free the entry that was taken.
    EXPECT_DEATH(
        {
            sim::Machine::SetViolationReporter({});
            sim::Machine machine;
            NPAGED_LOOKASIDE_LIST list;
            ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntryBytes, kListTag, 0);
            lookasidetest::TakeEntry(&list);
            ExDeleteNPagedLookasideList(&list);
        },
        "pool leak: tag 'LkAs': 1 block\\(s\\), 40 bytes, allocated by lookasidetest::TakeEntry");
}

TEST(LookasideDeath, EntryFreedTwiceStopsTheMachine)
{
    sim::Machine machine;
    NPAGED_LOOKASIDE_LIST list;
    // The death statement works on the child's copy of this list. Here the list stays empty, so
    // the delete at the end has no entry to free.
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntryBytes, kListTag, 0);
    EXPECT_DEATH(
        {
            PVOID entry = ExAllocateFromNPagedLookasideList(&list);
            ExFreeToNPagedLookasideList(&list, entry);
            ExFreeToNPagedLookasideList(&list, entry);
        },
        "BAD_POOL_CALLER: ExFreeToNPagedLookasideList.*freed twice");
    ExDeleteNPagedLookasideList(&list);
}

} // namespace
