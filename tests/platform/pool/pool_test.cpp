// The kernel pool: what the driver relies on (alignment, addresses below 2 GB, NULL on
// failure), what the tests rely on (accounting per tag, injected failures, leak reports)
// and what it catches (overruns, use after free, bad frees, paged pool at DISPATCH_LEVEL).
#include "platform/km/fatal.h"
#include "platform/km/pool.h"
#include "sim/machine.h"
#include "tests/support/kernel_threads.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using platform::km::FaultInjector;
using platform::km::Pool;

// Tags are shown first character lowest, as the kernel shows them.
constexpr ULONG MakeTag(const char (&text)[5])
{
    // The cast to UCHAR keeps a negative char from spreading its sign into the higher bytes, and
    // the cast to ULONG comes before the shift so that the top byte is not shifted into a sign
    // bit. "TagA" gives 0x41676154. The parameter type admits only literals of four characters
    // plus the terminator.
    return ULONG(UCHAR(text[0])) | ULONG(UCHAR(text[1])) << 8 | ULONG(UCHAR(text[2])) << 16 |
           ULONG(UCHAR(text[3])) << 24;
}

// Allocators with known names, so the leak reports and block records can be checked.
namespace pooltest
{

// InitializeDevice returns a status, so the block it took is passed to the test through this
// variable.
PVOID g_taken = nullptr;

NTSTATUS InitializeDevice(PDEVICE_OBJECT device)
{
    (void)device;
    g_taken = ExAllocatePoolWithTag(NonPagedPool, 40, MakeTag("Init"));
    return g_taken != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Covers the name of a static member function. The bad-free tests also use Start as their source
// of nonpaged blocks with the tag 'UsbT'.
class CUsbTransport
{
public:
    static PVOID Start(ULONG bytes) { return ExAllocatePoolWithTag(NonPagedPoolNx, bytes, MakeTag("UsbT")); }
};

// The block record is expected to say Holder<T>, whatever type the template was instantiated with.
template <class T> struct Holder
{
    static PVOID Take() { return ExAllocatePoolWithTag(NonPagedPool, sizeof(T), MakeTag("Hold")); }
};

// The parentheses in the operator's name must not be taken for the start of the parameter list.
// Also serves as the source of a paged block in the bad-free tests.
struct Functor
{
    PVOID operator()(int bytes) const { return ExAllocatePoolWithTag(PagedPool, bytes, MakeTag("Func")); }
};

// The return type holds a comma and angle brackets, which must not end up in the recorded name.
// The allocation has no tag, so it is counted under 'None'.
std::pair<int, PVOID> MakePair()
{
    return {1, ExAllocatePool(NonPagedPool, 8)};
}

// Does not lower the IRQL again, because the allocation is expected to stop the machine. Call it
// only inside a death test.
PVOID AllocatePagedAtDispatch()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return ExAllocatePoolWithTag(PagedPool, 64, MakeTag("Page"));
}

// Two blocks of one tag from one function, 40 + 56 = 96 bytes, which the report must merge into a
// single line. The pointers are dropped on purpose.
void LeakTwoBlocks()
{
    ExAllocatePoolWithTag(NonPagedPool, 40, MakeTag("Leak"));
    ExAllocatePoolWithTag(NonPagedPool, 56, MakeTag("Leak"));
}

} // namespace pooltest

namespace
{

constexpr ULONG kTagA = MakeTag("TagA");
constexpr ULONG kTagB = MakeTag("TagB");

// True for zero bytes, since an empty range has no byte that differs; the zero-size cases rely on
// that.
bool AllBytesAre(const void* p, SIZE_T bytes, UCHAR value)
{
    auto* b = static_cast<const UCHAR*>(p);
    return std::all_of(b, b + bytes, [value](UCHAR c) { return c == value; });
}

// --- Allocation cases -------------------------------------------------------------------

struct AllocationCase
{
    const char* name;
    POOL_TYPE type;
    SIZE_T bytes;
    ULONG tag;
    // False when the pool must return null for this size.
    bool succeeds;
    // The least alignment a block must have. Not looked at when the allocation is meant to fail.
    uintptr_t alignment;
};

void PrintTo(const AllocationCase& c, std::ostream* os)
{
    *os << c.name;
}

class AllocationTest : public testing::TestWithParam<AllocationCase>
{
};

// Allocates the same size twice, so that one run can check the totals, the placement of each block
// and that the two do not overlap. Cases meant to fail check only the failure count and return
// early.
TEST_P(AllocationTest, AccountsFillsAndPlacesBlocks)
{
    const AllocationCase& c = GetParam();
    sim::Machine machine;
    Pool& pool = Pool::Get();

    PVOID first = ExAllocatePoolWithTag(c.type, c.bytes, c.tag);
    PVOID second = ExAllocatePoolWithTag(c.type, c.bytes, c.tag);
    platform::km::PoolTagStats stats = pool.StatsFor(c.tag);
    if (!c.succeeds)
    {
        EXPECT_EQ(first, nullptr);
        EXPECT_EQ(second, nullptr);
        // Each refused request counts as a failure under its tag, though no injector is armed.
        EXPECT_EQ(stats.Failures, 2u);
        EXPECT_EQ(stats.Allocations, 0u);
        EXPECT_EQ(stats.LiveBlocks, 0u);
        return;
    }
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(stats.Allocations, 2u);
    EXPECT_EQ(stats.LiveBlocks, 2u);
    // Counts the bytes asked for, so two blocks of 13 bytes give 26, not 32.
    EXPECT_EQ(stats.LiveBytes, 2 * c.bytes);
    EXPECT_EQ(stats.Failures, 0u);

    for (PVOID block : {first, second})
    {
        auto address = reinterpret_cast<uintptr_t>(block);
        EXPECT_EQ(address % c.alignment, 0u) << block;
        // The end of the block must lie below 2 GB as well, not just its start.
        EXPECT_LT(address + c.bytes, uintptr_t(1) << 31) << block;
        EXPECT_TRUE(Pool::IsKernelAddress(block)) << block;
        // Checks the last byte of the block: offset 12 for 13 bytes. For zero bytes nothing is
        // subtracted, so the address tested is the block itself and not the byte before it.
        EXPECT_TRUE(Pool::IsKernelAddress(static_cast<char*>(block) + c.bytes - (c.bytes != 0))) << block;
        EXPECT_FALSE(Pool::IsUserWindowAddress(block)) << block;
        EXPECT_TRUE(pool.IsLiveBlock(block));
        EXPECT_TRUE(AllBytesAre(block, c.bytes, Pool::NewBlockFill)) << "new block not filled";
    }
    // Distinct, even for zero bytes, and not overlapping.
    auto a = reinterpret_cast<uintptr_t>(first);
    auto b = reinterpret_cast<uintptr_t>(second);
    EXPECT_NE(a, b);
    // One block must end before the other starts. Which one comes first is left open.
    EXPECT_TRUE(a + c.bytes <= b || b + c.bytes <= a);

    std::vector<platform::km::PoolBlockInfo> blocks = pool.LiveBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    for (const auto& info : blocks)
    {
        EXPECT_EQ(info.Bytes, c.bytes);
        EXPECT_EQ(info.Tag, c.tag);
        EXPECT_EQ(info.Type, c.type);
        // The name of the class GoogleTest generates for this test body, made of the suite and
        // test names; renaming either one changes it.
        EXPECT_EQ(info.Allocator, "AllocationTest_AccountsFillsAndPlacesBlocks_Test::TestBody");
    }

    // One block is freed with its tag and one without, so both ways of freeing have to update the
    // same totals.
    ExFreePoolWithTag(first, c.tag);
    ExFreePool(second);
    stats = pool.StatsFor(c.tag);
    EXPECT_EQ(stats.Frees, 2u);
    EXPECT_EQ(stats.LiveBlocks, 0u);
    EXPECT_EQ(stats.LiveBytes, 0u);
    EXPECT_FALSE(pool.IsLiveBlock(first));
}

// The alignment expected changes at a full page: 4095 bytes need only 16, while 4096 and more need
// PAGE_SIZE. The cache-aligned types need 64 even for 33 bytes. The last three cases are over the
// limit, the first of them by a single byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocationTest,
    testing::Values(AllocationCase{"OneByte", NonPagedPool, 1, kTagA, true, 16},
                    AllocationCase{"OddSize", NonPagedPool, 13, kTagA, true, 16},
                    AllocationCase{"ZeroBytes", NonPagedPool, 0, kTagA, true, 16},
                    AllocationCase{"Page", NonPagedPoolNx, 4096, kTagB, true, PAGE_SIZE},
                    AllocationCase{"JustUnderAPage", NonPagedPool, 4095, kTagB, true, 16},
                    AllocationCase{"PagesAndABit", NonPagedPool, 3 * 4096 + 5, kTagA, true, PAGE_SIZE},
                    AllocationCase{"Paged", PagedPool, 100, kTagB, true, 16},
                    AllocationCase{"CacheAligned", NonPagedPoolCacheAligned, 100, kTagA, true, 64},
                    AllocationCase{"PagedCacheAligned", PagedPoolCacheAligned, 33, kTagA, true, 64},
                    AllocationCase{"Largest", NonPagedPool, Pool::MaximumBlockBytes, kTagB, true, PAGE_SIZE},
                    AllocationCase{"OneOverLargest", NonPagedPool, Pool::MaximumBlockBytes + 1, kTagB, false, 16},
                    AllocationCase{"Absurd32", NonPagedPool, 0xFFFFFFFFu, kTagA, false, 16},
                    AllocationCase{"AbsurdPaged", PagedPool, SIZE_T(-1), kTagA, false, 16}),
    [](const auto& info) { return info.param.name; });

TEST(Pool, UntaggedAllocationsCountUnderNone)
{
    sim::Machine machine;
    // MakePair is used for its untagged allocation; the number in the pair has no meaning here.
    auto [unused, block] = pooltest::MakePair();
    (void)unused;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Pool::Get().StatsFor(MakeTag("None")).LiveBlocks, 1u);
    // An untagged block can also be freed by naming 'None', since that is the tag it carries.
    ExFreePoolWithTag(block, MakeTag("None"));
}

TEST(Pool, BlockRecordNamesTheAllocatingFunction)
{
    sim::Machine machine;
    struct Expect
    {
        PVOID block;
        const char* allocator;
    };
    // Has to run before the table below is built, because the table reads the g_taken it sets.
    ASSERT_EQ(pooltest::InitializeDevice(nullptr), STATUS_SUCCESS);
    std::vector<Expect> expected = {
        {pooltest::g_taken, "pooltest::InitializeDevice"},
        {pooltest::CUsbTransport::Start(24), "pooltest::CUsbTransport::Start"},
        {pooltest::Holder<double>::Take(), "pooltest::Holder<T>::Take"},
        {pooltest::Functor()(12), "pooltest::Functor::operator()"},
        {pooltest::MakePair().second, "pooltest::MakePair"},
    };
    // Taken after all five allocations. It is a snapshot, so freeing blocks inside the loop does
    // not disturb the search.
    std::vector<platform::km::PoolBlockInfo> blocks = Pool::Get().LiveBlocks();
    for (const Expect& e : expected)
    {
        ASSERT_NE(e.block, nullptr) << e.allocator;
        // Searches by address, so the order in which the pool lists its blocks does not matter.
        auto it = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.Address == e.block; });
        ASSERT_NE(it, blocks.end()) << e.allocator;
        EXPECT_EQ(it->Allocator, e.allocator);
        ExFreePool(e.block);
    }
}

TEST(Pool, LeakReportHasOneLinePerTagAndLeavesThePoolClean)
{
    sim::Machine machine;
    Pool& pool = Pool::Get();
    pooltest::LeakTwoBlocks();
    PVOID kept = ExAllocatePoolWithTag(PagedPool, 10, kTagB);
    // Allocated and freed again, so its tag must not show up in the report.
    PVOID freed = ExAllocatePoolWithTag(PagedPool, 10, kTagA);
    ExFreePool(freed);

    // Returns the report as lines instead of stopping the machine, and drops the leaked blocks, so
    // teardown has nothing left to report.
    std::vector<std::string> lines = pool.CheckAndReset();
    // One line for 'Leak' and one for 'TagB'. The lines are then searched for, not indexed, so
    // their order is free.
    ASSERT_EQ(lines.size(), 2u);
    // One of the lines is the test body's own block.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "pool leak: tag 'Leak': 2 block(s), 96 bytes, allocated by pooltest::LeakTwoBlocks"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "pool leak: tag 'TagB': 1 block(s), 10 bytes, allocated by "
                        "Pool_LeakReportHasOneLinePerTagAndLeavesThePoolClean_Test::TestBody"),
              lines.end());
    EXPECT_TRUE(pool.LiveBlocks().empty());
    // The reset has taken this block back, so the pointer must not be freed any more.
    EXPECT_FALSE(pool.IsLiveBlock(kept));
    EXPECT_TRUE(pool.CheckAndReset().empty());
    // The arena is whole again.
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
    ASSERT_NE(block, nullptr);
    ExFreePool(block);
}

// --- Placement and reuse ----------------------------------------------------------------

TEST(PoolArena, WindowIsBelowTwoGigabytesAndTheMemfdBacksTheKernelPart)
{
    sim::Machine machine;
    const Pool::Window& window = Pool::GetWindow();
    EXPECT_LT(window.Base, window.KernelBase);
    EXPECT_LT(window.KernelBase, window.End);
    EXPECT_LE(window.End, uintptr_t(1) << 31);
    // The part below KernelBase is a third the size of the kernel part, that is a quarter of the
    // whole window.
    EXPECT_EQ((window.KernelBase - window.Base) * 3, window.End - window.KernelBase);

    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, kTagA));
    ASSERT_NE(block, nullptr);
    // The product wraps at 256, but since 7 is odd the 64 values all differ, so a shifted or
    // partial copy would show.
    for (int i = 0; i < 64; ++i)
        block[i] = static_cast<UCHAR>(i * 7);
    UCHAR copy[64] = {};
    // The file's offset zero corresponds to KernelBase, so a block's offset is its distance from
    // there. Reading through the descriptor must show what was written through the pointer, which
    // needs a shared mapping.
    ASSERT_EQ(pread(window.MemFd, copy, sizeof(copy),
                    static_cast<off_t>(reinterpret_cast<uintptr_t>(block) - window.KernelBase)),
              64);
    EXPECT_TRUE(std::equal(copy, copy + 64, block));
    ExFreePool(block);
}

// A freed block first waits in quarantine. The 256 later blocks come to only 12288 bytes and none
// of them is freed meanwhile, so nothing pushes the first one out and its address must not return.
TEST(PoolArena, FreedBlockIsNotHandedOutAgainAtOnce)
{
    sim::Machine machine;
    PVOID freed = ExAllocatePoolWithTag(NonPagedPool, 48, kTagA);
    ASSERT_NE(freed, nullptr);
    ExFreePool(freed);
    std::vector<PVOID> later;
    for (int i = 0; i < 256; ++i)
    {
        later.push_back(ExAllocatePoolWithTag(NonPagedPool, 48, kTagA));
        EXPECT_NE(later.back(), freed) << "reused after " << i << " allocations";
    }
    for (PVOID block : later)
        ExFreePool(block);
}

TEST(PoolArena, ChurnFarBeyondTheArenaSizeKeepsSucceeding)
{
    sim::Machine machine;
    const Pool::Window& window = Pool::GetWindow();
    constexpr SIZE_T kBlock = 1u << 20;
    // Enough 1 MB blocks to go through the kernel part twice; if that part were 1536 MB, this
    // would be 3072 rounds. It can only succeed if blocks leaving quarantine become usable again.
    SIZE_T rounds = 2 * (window.End - window.KernelBase) / kBlock;
    for (SIZE_T i = 0; i < rounds; ++i)
    {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, kBlock, kTagA);
        ASSERT_NE(block, nullptr) << "round " << i;
        ExFreePool(block);
    }
    EXPECT_EQ(Pool::Get().StatsFor(kTagA).Failures, 0u);
}

// Fills the arena with the largest blocks, then with small ones, then with the largest again. The
// third pass can only match the first if neighbouring free blocks are merged.
TEST(PoolArena, ExhaustionFailsAndFreedSmallBlocksCoalesceIntoLargeOnes)
{
    sim::Machine machine;
    Pool& pool = Pool::Get();
    auto fillWith = [](SIZE_T bytes) {
        std::vector<PVOID> blocks;
        // Ends at the first null, so each call adds exactly one failure to the tag's count.
        while (PVOID block = ExAllocatePoolWithTag(NonPagedPool, bytes, kTagA))
            blocks.push_back(block);
        return blocks;
    };
    std::vector<PVOID> large = fillWith(Pool::MaximumBlockBytes);
    // Also keeps the size() - 1 below from wrapping around at zero.
    ASSERT_GE(large.size(), 1u);
    EXPECT_EQ(pool.StatsFor(kTagA).Failures, 1u);
    for (PVOID block : large)
        ExFreePool(block);

    // The last large block is still in quarantine.
    std::vector<PVOID> small = fillWith(1u << 20);
    // Leaves out one large block for the quarantine and counts 64 small ones for each of the rest.
    // With 10 large blocks, at least 9 * 64 = 576 small ones must fit.
    EXPECT_GE(small.size(), (large.size() - 1) * 64);
    for (PVOID block : small)
        ExFreePool(block);

    // Only the quarantine's last 8 MB is held back: the rest has merged again.
    std::vector<PVOID> again = fillWith(Pool::MaximumBlockBytes);
    // One large block fewer than the first time is allowed, because the memory in quarantine can
    // break up one large range.
    EXPECT_GE(again.size() + 1, large.size());
    for (PVOID block : again)
        ExFreePool(block);
}

// Each thread keeps up to 16 blocks filled with its own mark and checks the mark before freeing.
// If two blocks overlapped, one thread's fill would show up in the other's block.
TEST(PoolThreads, ConcurrentUseAtDispatchLevelKeepsBlocksApartAndCountsRight)
{
    sim::Machine machine;
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    std::atomic<int> damaged{0};
    std::vector<PETHREAD> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.push_back(test::StartSystemThread([t, &damaged] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            // Seeded with the thread's number, so each thread makes the same choices in every run;
            // only the interleaving varies.
            std::mt19937 random(t);
            std::vector<std::pair<UCHAR*, SIZE_T>> held;
            for (int i = 0; i < kRounds; ++i)
            {
                // Below 16 held blocks, two rounds in three allocate. The others free the newest
                // block, or do nothing when none is held.
                if (held.size() < 16 && (random() % 3) != 0)
                {
                    // From 0 to 299, so zero-byte blocks take part as well.
                    SIZE_T bytes = random() % 300;
                    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kTagA));
                    // One is added so that no thread marks its blocks with zero.
                    std::fill(block, block + bytes, UCHAR(t + 1));
                    held.push_back({block, bytes});
                }
                else if (!held.empty())
                {
                    auto [block, bytes] = held.back();
                    held.pop_back();
                    // Must come before the free, after which the contents may no longer be read.
                    if (!AllBytesAre(block, bytes, UCHAR(t + 1)))
                        ++damaged;
                    ExFreePool(block);
                }
            }
            // Frees what is left while still at DISPATCH_LEVEL, so that the totals below can
            // balance.
            for (auto [block, bytes] : held)
                ExFreePool(block);
            KeLowerIrql(old);
        }));
    for (PETHREAD thread : threads)
    {
        ASSERT_NE(thread, nullptr);
        test::Join(thread);
    }
    EXPECT_EQ(damaged.load(), 0);
    platform::km::PoolTagStats stats = Pool::Get().StatsFor(kTagA);
    // Without this, the comparison that follows would also pass if nothing had been allocated.
    EXPECT_GT(stats.Allocations, 0u);
    EXPECT_EQ(stats.Allocations, stats.Frees);
    EXPECT_EQ(stats.LiveBlocks, 0u);
    EXPECT_EQ(stats.LiveBytes, 0u);
}

// --- Injected failures ------------------------------------------------------------------

struct InjectionCase
{
    const char* name;
    // Sets up the injector just before the first allocation, so its counting starts with the first
    // entry of tags.
    std::function<void(FaultInjector&)> arm;
    std::vector<ULONG> tags; // one allocation per entry
    // Must be as long as tags, because the test reads both with the same index.
    std::string expected;    // '.' succeeds, 'x' fails
};

void PrintTo(const InjectionCase& c, std::ostream* os)
{
    *os << c.name;
}

class InjectionTest : public testing::TestWithParam<InjectionCase>
{
};

TEST_P(InjectionTest, FailsExactlyTheChosenAllocations)
{
    const InjectionCase& c = GetParam();
    sim::Machine machine;
    Pool& pool = Pool::Get();
    FaultInjector& injector = pool.Injector();
    // The injector's total is compared as a difference, so the test does not depend on where it
    // starts.
    ULONG injectedBefore = injector.InjectedFailures();
    c.arm(injector);

    std::string outcome;
    std::vector<PVOID> blocks;
    for (ULONG tag : c.tags)
    {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 32, tag);
        outcome += block != nullptr ? '.' : 'x';
        if (block != nullptr)
            blocks.push_back(block);
    }
    // Disarmed before any check, so nothing after this point can be made to fail.
    injector.Disarm();
    EXPECT_EQ(outcome, c.expected);

    ULONG failures = 0;
    for (ULONG tag : {kTagA, kTagB})
    {
        ULONG expectedForTag = 0;
        // Counts the marks 'x' that fall on this tag. For "..x..." with A and B in turn, the third
        // entry is an A, so A expects one failure and B none.
        for (size_t i = 0; i < c.tags.size(); ++i)
            expectedForTag += c.tags[i] == tag && c.expected[i] == 'x';
        EXPECT_EQ(pool.StatsFor(tag).Failures, expectedForTag) << platform::km::TagText(tag).text;
        failures += expectedForTag;
    }
    // Every failure in this test was injected, so the injector's own count must match the sum over
    // both tags.
    EXPECT_EQ(injector.InjectedFailures() - injectedBefore, failures);
    for (PVOID block : blocks)
        ExFreePool(block);
}

// Short names keep the tables below readable. As constants at namespace scope they can be used in
// the lambdas without a capture.
const ULONG A = kTagA;
const ULONG B = kTagB;

// With a tag given, only allocations of that tag move the count. In EveryCountsOnlyItsTag the A
// entries stand at positions 1, 3, 5 and 6, so every second one of them is 3 and 6, which gives
// "..x..x".
INSTANTIATE_TEST_SUITE_P(
    Modes, InjectionTest,
    testing::Values(
        InjectionCase{"NthAnyTag", [](FaultInjector& f) { f.FailNth(3); }, {A, B, A, B, A, B}, "..x..."},
        InjectionCase{"NthFailsOnce", [](FaultInjector& f) { f.FailNth(1); }, {A, A, A}, "x.."},
        InjectionCase{"NthCountsOnlyItsTag", [](FaultInjector& f) { f.FailNth(2, B); }, {A, B, A, B, B, A}, "...x.."},
        InjectionCase{"EveryAnyTag", [](FaultInjector& f) { f.FailEvery(2); }, {A, B, A, B, A, B}, ".x.x.x"},
        InjectionCase{
            "EveryCountsOnlyItsTag", [](FaultInjector& f) { f.FailEvery(2, A); }, {A, B, A, B, A, A}, "..x..x"},
        InjectionCase{"DisarmStopsIt",
                      [](FaultInjector& f) {
                          f.FailEvery(1);
                          f.Disarm();
                      },
                      {A, B, A},
                      "..."},
        InjectionCase{"RearmingReplacesTheMode",
                      [](FaultInjector& f) {
                          f.FailEvery(1);
                          // Replaces the mode set just before. If both stayed in force, the first
                          // allocation would fail too.
                          f.FailNth(2);
                      },
                      {A, A, A},
                      ".x."},
        InjectionCase{"RandomCertain", [](FaultInjector& f) { f.FailRandomly(1.0, 7); }, {A, B, A}, "xxx"},
        InjectionCase{"RandomNever", [](FaultInjector& f) { f.FailRandomly(0.0, 7); }, {A, B, A}, "..."},
        InjectionCase{"RandomOnlyItsTag", [](FaultInjector& f) { f.FailRandomly(1.0, 7, B); }, {A, B, A, B}, ".x.x"}),
    [](const auto& info) { return info.param.name; });

// Arms the injector with the seed and writes down which allocations fail. Each block is freed at
// once, so nothing is left live, and the injector is disarmed on return.
std::string RandomPattern(uint64_t seed, ULONG count)
{
    FaultInjector& injector = Pool::Get().Injector();
    injector.FailRandomly(0.25, seed);
    std::string pattern;
    for (ULONG i = 0; i < count; ++i)
    {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
        pattern += block != nullptr ? '.' : 'x';
        if (block != nullptr)
            ExFreePool(block);
    }
    injector.Disarm();
    return pattern;
}

TEST(PoolInjection, SeededRandomFailuresAreReproducible)
{
    sim::Machine machine;
    std::string first = RandomPattern(42, 400);
    // Arming again with the same seed must start the sequence afresh, not carry on where the last
    // run stopped.
    EXPECT_EQ(RandomPattern(42, 400), first);
    EXPECT_NE(RandomPattern(43, 400), first);
    auto failures = std::count(first.begin(), first.end(), 'x');
    // At a chance of 0.25, 400 allocations fail about 100 times. The limits are wide, and since
    // the seed is fixed the result does not vary from run to run.
    EXPECT_GT(failures, 50);
    EXPECT_LT(failures, 150);
}

TEST(PoolInjection, AbsurdSizesCountAsFailuresWithoutInjection)
{
    sim::Machine machine;
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 0xFFFFFFFFu, kTagB), nullptr);
    EXPECT_EQ(Pool::Get().StatsFor(kTagB).Failures, 1u);
    // A size refused by the pool itself counts as a failure of the tag but not as an injected one.
    EXPECT_EQ(Pool::Get().Injector().InjectedFailures(), 0u);
}

// --- What the pool catches --------------------------------------------------------------

TEST(PoolDeath, LeakAtTeardownNamesTheTagAndTheAllocatingFunction)
{
    // The machine lives inside the statement, so its teardown, where leaks are reported, takes
    // place in the child process.
    EXPECT_DEATH(
        {
            sim::Machine::SetViolationReporter({});
            sim::Machine machine;
            pooltest::LeakTwoBlocks();
        },
        "pool leak: tag 'Leak': 2 block\\(s\\), 96 bytes, allocated by pooltest::LeakTwoBlocks");
}

struct CorruptionCase
{
    const char* name;
    // Volatile keeps the compiler from dropping writes that lie outside the block or come after
    // its free.
    std::function<void(volatile UCHAR* block, SIZE_T bytes)> damage;
    // A pattern with alternatives, because a build with AddressSanitizer stops at the bad write
    // itself, while other builds find the changed guard byte later.
    const char* expected; // guard-byte message or the sanitizer's report
};

void PrintTo(const CorruptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class CorruptionTest : public testing::TestWithParam<CorruptionCase>
{
};

TEST_P(CorruptionTest, IsCaught)
{
    const CorruptionCase& c = GetParam();
    sim::Machine machine;
    // The block is allocated in the child, so the parent's machine has nothing to free or to
    // report as a leak.
    EXPECT_DEATH(
        {
            constexpr SIZE_T kBytes = 13;
            auto* block = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kBytes, MakeTag("Hurt")));
            c.damage(block, kBytes);
            // The guard bytes are checked at free, at the end of quarantine and at teardown.
            Pool::Get().CheckAndReset();
        },
        c.expected);
}

// The offsets in the messages count from the start of the block: with 13 bytes, n + 20 is 33.
// PastTheEndAtTeardown does not free its block, so without the sanitizer only the check in
// CheckAndReset can find the damage.
INSTANTIATE_TEST_SUITE_P(
    Damage, CorruptionTest,
    testing::Values(
        CorruptionCase{"OneBytePastTheEnd",
                       [](volatile UCHAR* b, SIZE_T n) {
                           // The first byte after the block. It lies within the rounding up to 16,
                           // so the guard has to start right at the requested size.
                           b[n] = 0;
                           ExFreePool(const_cast<UCHAR*>(b));
                       },
                       "tag 'Hurt', 13 bytes, allocated by .*CorruptionTest_IsCaught_Test::TestBody\\) overrun: "
                       "guard byte at offset 13 |use-after-poison|AddressSanitizer"},
        CorruptionCase{"PastTheEndAtTeardown", [](volatile UCHAR* b, SIZE_T n) { b[n + 20] = 0; },
                       "overrun: guard byte at offset 33|use-after-poison|AddressSanitizer"},
        CorruptionCase{"OneByteBeforeTheStart",
                       [](volatile UCHAR* b, SIZE_T) {
                           b[-1] = 0;
                           ExFreePool(const_cast<UCHAR*>(b));
                       },
                       "underrun: guard byte at offset -1|use-after-poison|AddressSanitizer"},
        CorruptionCase{"WriteAfterFree",
                       [](volatile UCHAR* b, SIZE_T) {
                           ExFreePool(const_cast<UCHAR*>(b));
                           // The block is in quarantine by now, and the write is found when its
                           // contents are checked on the way out.
                           b[4] = 0;
                       },
                       "write after free: .*tag 'Hurt'.* at offset 4 |use-after-poison|AddressSanitizer"}),
    [](const auto& info) { return info.param.name; });

TEST(PoolDeath, WriteAfterFreeIsCaughtWhenTheBlockLeavesQuarantine)
{
    sim::Machine machine;
    // Writes to the last of 100 bytes after the free, then frees 12 MB more. That is over the 8 MB
    // the quarantine holds, so the block has to leave it and be checked there.
    EXPECT_DEATH(
        {
            auto* block = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 100, kTagA));
            ExFreePool(const_cast<UCHAR*>(block));
            block[99] = 1;
            // Push the block out of quarantine (8 MB of later frees).
            for (int i = 0; i < 12; ++i)
                ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 1u << 20, kTagB));
            // Not reached with a working quarantine: make sure the test does not pass by luck.
            std::abort();
        },
        "write after free: .*tag 'TagA'.* at offset 99 |use-after-poison|AddressSanitizer");
}

struct BadFreeCase
{
    const char* name;
    // Does the whole case, including the allocation, so that all of it runs in the child process.
    std::function<void()> free;
    const char* expected;
};

void PrintTo(const BadFreeCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadFreeTest : public testing::TestWithParam<BadFreeCase>
{
};

TEST_P(BadFreeTest, StopsTheMachine)
{
    const BadFreeCase& c = GetParam();
    sim::Machine machine;
    // The argument is evaluated in the child only, so blocks allocated by a case do not count as
    // leaks of this machine.
    EXPECT_DEATH(c.free(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Frees, BadFreeTest,
    testing::Values(BadFreeCase{"Null", [] { ExFreePool(nullptr); }, "BAD_POOL_CALLER: ExFreePool\\(NULL\\)"},
                    BadFreeCase{"Twice",
                                [] {
                                    PVOID block = pooltest::CUsbTransport::Start(8);
                                    ExFreePool(block);
                                    ExFreePool(block);
                                },
                                "BAD_POOL_CALLER: .*double free of a block of tag 'UsbT' \\(8 bytes, allocated by "
                                "pooltest::CUsbTransport::Start\\)"},
                    BadFreeCase{"WrongTag", [] { ExFreePoolWithTag(pooltest::CUsbTransport::Start(8), kTagA); },
                                "BAD_POOL_CALLER: ExFreePoolWithTag\\(.*, 'TagA'\\): the block's tag is 'UsbT'"},
                    BadFreeCase{"InsideABlock",
                                [] {
                                    auto* block = static_cast<UCHAR*>(pooltest::CUsbTransport::Start(64));
                                    // An offset of 16 keeps the pointer aligned like a real block,
                                    // so alignment alone cannot give it away and the pool has to
                                    // look up the block it lies in.
                                    ExFreePool(block + 16);
                                },
                                "BAD_POOL_CALLER: .*not the start of a block: it lies 16 bytes into block"},
                    BadFreeCase{"NotPool",
                                [] {
                                    // Static, so its address lies in the program's own data and
                                    // not in the pool's window.
                                    static int notPool;
                                    ExFreePool(&notPool);
                                },
                                "BAD_POOL_CALLER: .*not a pool address"},
                    BadFreeCase{"PagedAtDispatch",
                                [] {
                                    // Must be allocated before the IRQL is raised; otherwise the
                                    // allocation would stop the machine, not the free this case is
                                    // about.
                                    PVOID block = pooltest::Functor()(8);
                                    KIRQL old;
                                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                                    ExFreePool(block);
                                },
                                "DRIVER_VERIFIER_DETECTED_VIOLATION: .*paged block.*at IRQL 2"}),
    [](const auto& info) { return info.param.name; });

TEST(PoolDeath, PagedPoolAtDispatchLevelNamesTheCaller)
{
    sim::Machine machine;
    // The message must name the function that called, and give the type, size, tag and the IRQL as
    // the number 2.
    EXPECT_DEATH(pooltest::AllocatePagedAtDispatch(),
                 "DRIVER_VERIFIER_DETECTED_VIOLATION: ExAllocatePoolWithTag\\(PagedPool, 64 bytes, tag 'Page'\\) "
                 "called at IRQL 2 by pooltest::AllocatePagedAtDispatch.*paged pool may only be allocated below "
                 "DISPATCH_LEVEL");
}

TEST(PoolIrql, NonPagedPoolWorksAtDispatchLevel)
{
    sim::Machine machine;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTagA);
    EXPECT_NE(block, nullptr);
    ExFreePool(block);
    // Has to come before the paged allocation, which is only allowed below DISPATCH_LEVEL. That
    // this one succeeds shows the restriction ends with the raised level.
    KeLowerIrql(old);
    PVOID paged = ExAllocatePoolWithTag(PagedPool, 64, kTagA);
    EXPECT_NE(paged, nullptr);
    ExFreePool(paged);
}

} // namespace
