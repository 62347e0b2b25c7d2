// Memory descriptor lists over non-paged pool and their user-mode mappings: the kernel and user
// addresses differ but alias the same bytes, every spanned page is mapped, a mapping belongs to
// the process it was made in, failures are raised (NULL and counted), an unmapped address faults,
// and what a process leaves mapped is a leak at teardown.
#include "platform/km/kernel.h"
#include "platform/km/mdl.h"
#include "platform/km/pool.h"
#include "sim/machine.h"
#include "tests/support/kernel_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using platform::km::Kernel;
using platform::km::kMdlTag;
using platform::km::Pool;
using platform::km::Process;
using platform::km::ProcessScope;
using platform::km::UserMappingsOf;

// Maps pool blocks into simulated processes and checks addresses, contents, bookkeeping and
// failures. The steps have a fixed order: allocate a block, allocate a list over it, build the
// list, map it with a process current, unmap it in that same process, then free the list and last
// the block. Most tests go through Describe, MapForUser and Release for this and compare the
// kernel and user views of the bytes. Failures that a driver can survive return NULL and raise a
// counter in the kernel, while misuse stops the process and is checked in a death test's child.
constexpr ULONG kBlockTag = 'fuBA'; // "ABuf"
// 0x80000000, the address below which a user view must end.
constexpr uintptr_t kTwoGigabytes = uintptr_t(1) << 31;

// Maps into the process that is current on the calling thread, so callers enter a ProcessScope
// first. The result is NULL on failure, and each successful call needs its own MmUnmapLockedPages
// with the same address and list.
PVOID MapForUser(PMDL mdl)
{
    return MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
}

// A non-paged block and a built list that describes `length` bytes of it from `start`.
struct Described
{
    // Owned, together with mdl, by whoever holds the struct until Release; start only points into
    // the block.
    UCHAR* block = nullptr;
    UCHAR* start = nullptr;
    ULONG length = 0;
    PMDL mdl = nullptr;
};

// The range must lie inside the block, as building a list past its end is fatal. If a step fails,
// what was made so far is returned: mdl is NULL whenever the list is not usable, while block may
// still be set, so Release has to be called on a partial result too.
Described Describe(SIZE_T blockBytes, SIZE_T startOffset, ULONG length)
{
    Described d;
    d.block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, blockBytes, kBlockTag));
    if (d.block == nullptr)
        return d;
    d.start = d.block + startOffset;
    d.length = length;
    d.mdl = IoAllocateMdl(d.start, length, FALSE, FALSE, nullptr);
    if (d.mdl != nullptr)
        MmBuildMdlForNonPagedPool(d.mdl);
    return d;
}

// Covers the block from its first byte to its last, so a test can compare the whole of both views.
Described DescribeBlock(ULONG bytes)
{
    return Describe(bytes, 0, bytes);
}

// Frees the list before the memory it describes. All user mappings must be gone by then, because
// freeing a mapped list is fatal. NULL members are skipped and the struct is cleared, so releasing
// a partial or already released one does nothing.
void Release(Described& d)
{
    if (d.mdl != nullptr)
        IoFreeMdl(d.mdl);
    if (d.block != nullptr)
        ExFreePool(d.block);
    d = {};
}

class UserMapping : public testing::Test
{
protected:
    // Declared first because kernel and host refer into it: members are built in this order and
    // destroyed in reverse.
    sim::Machine machine;
    Kernel& kernel = machine.Kernel();
    Process& host = kernel.CreateProcess("asio host");
};

// Maps one block, checks that the user address lies in its window below 2 GB, then writes through
// each view and reads through the other.
TEST_F(UserMapping, KernelAndUserAddressesDifferButAliasTheSameBytes)
{
    constexpr ULONG kBytes = 2064;
    ProcessScope scope(host);
    Described d = DescribeBlock(kBytes);
    ASSERT_NE(d.mdl, nullptr);
    EXPECT_EQ(Pool::Get().StatsFor(kMdlTag).LiveBlocks, 1u);
    EXPECT_EQ(d.mdl->MappedSystemVa, d.block);
    EXPECT_NE(d.mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL, 0);

    auto* user = static_cast<UCHAR*>(MapForUser(d.mdl));
    ASSERT_NE(user, nullptr);
    EXPECT_NE(user, d.block);
    EXPECT_TRUE(Pool::IsUserWindowAddress(user));
    EXPECT_TRUE(Pool::IsUserWindowAddress(user + kBytes - 1));
    EXPECT_LT(reinterpret_cast<uintptr_t>(user) + kBytes, kTwoGigabytes);
    // Whole pages are mapped, so the offset within the page must be the same in both views.
    EXPECT_EQ(BYTE_OFFSET(user), BYTE_OFFSET(d.block));
    // The list names the process that holds a mapping of it, and goes back to NULL when the last
    // one is unmapped.
    EXPECT_EQ(d.mdl->Process, PsGetCurrentProcess());
    std::vector<platform::km::UserMappingInfo> mappings = UserMappingsOf(host);
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].Base, user);
    EXPECT_EQ(mappings[0].Mdl, d.mdl);

    // Kernel writes are seen from user mode...
    for (ULONG i = 0; i < kBytes; ++i)
        d.block[i] = static_cast<UCHAR>(i * 7 + 1);
    // The pattern i * 7 + 1 gives 1, 8, 15 and so on and repeats only every 256 bytes, so a view
    // shifted by less than that would not compare equal.
    EXPECT_EQ(std::memcmp(user, d.block, kBytes), 0);
    // ...and user writes from the kernel.
    user[0] = 0x5A;
    // The first and last byte are written because the block may cross a page boundary, where a
    // missing second page would show.
    user[kBytes - 1] = 0xA5;
    EXPECT_EQ(d.block[0], 0x5A);
    EXPECT_EQ(d.block[kBytes - 1], 0xA5);

    // A kernel-mode mapping of non-paged pool is the pool address itself.
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(d.mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), d.block);

    MmUnmapLockedPages(user, d.mdl);
    EXPECT_EQ(d.mdl->Process, nullptr);
    EXPECT_TRUE(UserMappingsOf(host).empty());
    Release(d);
}

// The page count follows from the offset plus the length, rounded up. With 4096-byte pages, offset
// 4095 and length 4098 end at 8193, one byte into a third page; offset 4095 and length 8194 end at
// 12,289, one byte into a fourth.
TEST_F(UserMapping, MapsEveryPageTheDescribedBytesSpan)
{
    struct Case
    {
        const char* name;
        ULONG offsetInPage; // of the first described byte
        ULONG length;
        ULONG pages;
    };
    const Case cases[] = {
        {"inside one page", 100, 200, 1},
        {"exactly one page", 0, PAGE_SIZE, 1},
        {"across one page boundary", PAGE_SIZE - 100, 200, 2},
        {"one byte on each side of two boundaries", PAGE_SIZE - 1, PAGE_SIZE + 2, 3},
        {"four pages from the last byte of one", PAGE_SIZE - 1, 2 * PAGE_SIZE + 2, 4},
    };
    ProcessScope scope(host);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A block a page longer than needed holds the range at the wanted offset in its page.
        SIZE_T blockBytes = c.length + 2 * PAGE_SIZE;
        auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, blockBytes, kBlockTag));
        ASSERT_NE(block, nullptr);
        // The distance from the block's own page offset to the wanted one, wrapped into one page.
        // For a block at offset 4000 and a wanted offset of 100, (100 - 4000) & 4095 is 196, and
        // 4000 + 196 is 100 bytes into the next page.
        SIZE_T startOffset = (c.offsetInPage - BYTE_OFFSET(block)) & (PAGE_SIZE - 1);
        UCHAR* start = block + startOffset;
        PMDL mdl = IoAllocateMdl(start, c.length, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        // The list splits the address into a page base and an offset, and MmGetMdlVirtualAddress
        // puts the two together again.
        EXPECT_EQ(mdl->StartVa, PAGE_ALIGN(start));
        EXPECT_EQ(mdl->ByteOffset, c.offsetInPage);
        EXPECT_EQ(mdl->ByteCount, c.length);
        EXPECT_EQ(MmGetMdlVirtualAddress(mdl), start);
        MmBuildMdlForNonPagedPool(mdl);

        auto* user = static_cast<UCHAR*>(MapForUser(mdl));
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(BYTE_OFFSET(user), c.offsetInPage);
        std::vector<platform::km::UserMappingInfo> mappings = UserMappingsOf(host);
        // Exactly one, as the mapping of the previous case was unmapped at the end of its pass.
        ASSERT_EQ(mappings.size(), 1u);
        EXPECT_EQ(mappings[0].Pages, c.pages);
        EXPECT_EQ(mappings[0].ByteCount, c.length);

        // Mixing in the higher bits makes pages differ from each other: byte 0 holds 0 and byte
        // 4096 holds 16, so pages mapped in the wrong order would be noticed.
        for (ULONG i = 0; i < c.length; ++i)
            start[i] = static_cast<UCHAR>(i ^ (i >> 8));
        EXPECT_EQ(std::memcmp(user, start, c.length), 0);
        std::memset(user, 0x3C, c.length);
        // The other direction: each byte written through the user view must have reached the
        // block.
        EXPECT_EQ(std::count(start, start + c.length, 0x3C), static_cast<std::ptrdiff_t>(c.length));

        MmUnmapLockedPages(user, mdl);
        IoFreeMdl(mdl);
        ExFreePool(block);
    }
}

// Maps one list in two processes and unmaps it in each in turn. The views have different addresses
// but share the bytes, and each process lists only its own mapping.
TEST_F(UserMapping, EachProcessGetsItsOwnAddressForOneList)
{
    Process& panel = kernel.CreateProcess("control panel");
    Described d = DescribeBlock(512);
    ASSERT_NE(d.mdl, nullptr);
    UCHAR* hostView = nullptr;
    UCHAR* panelView = nullptr;
    {
        ProcessScope scope(host);
        hostView = static_cast<UCHAR*>(MapForUser(d.mdl));
    }
    {
        ProcessScope scope(panel);
        panelView = static_cast<UCHAR*>(MapForUser(d.mdl));
    }
    ASSERT_NE(hostView, nullptr);
    ASSERT_NE(panelView, nullptr);
    EXPECT_NE(hostView, panelView);
    hostView[10] = 0x77;
    EXPECT_EQ(panelView[10], 0x77);
    EXPECT_EQ(UserMappingsOf(host).size(), 1u);
    EXPECT_EQ(UserMappingsOf(panel).size(), 1u);
    {
        ProcessScope scope(host);
        // Unmapping has to happen in the process that made the mapping; from another one it is
        // fatal.
        MmUnmapLockedPages(hostView, d.mdl);
    }
    // The list still has the panel's mapping.
    EXPECT_EQ(d.mdl->Process, reinterpret_cast<PEPROCESS>(&panel));
    {
        ProcessScope scope(panel);
        MmUnmapLockedPages(panelView, d.mdl);
    }
    EXPECT_EQ(d.mdl->Process, nullptr);
    Release(d);
}

TEST_F(UserMapping, FromTheSystemProcessFailsAndIsRecordedAsRaised)
{
    Described d = DescribeBlock(256);
    ASSERT_NE(d.mdl, nullptr);
    // The counter runs on for the life of the kernel, so the checks compare against its value at
    // the start.
    ULONG raised = kernel.MappingFailuresRaised();

    // The test's own thread, not attached to any process, runs in System.
    EXPECT_EQ(MapForUser(d.mdl), nullptr);
    EXPECT_EQ(kernel.MappingFailuresRaised(), raised + 1);

    // A system thread runs in System even while the thread that started it is attached.
    {
        ProcessScope scope(host);
        // Starts as something other than NULL, so the check proves that the thread ran and got
        // NULL back.
        PVOID fromThread = reinterpret_cast<PVOID>(1);
        PETHREAD thread = test::StartSystemThread([&] { fromThread = MapForUser(d.mdl); });
        ASSERT_NE(thread, nullptr);
        // The thread uses d and writes fromThread by reference, so it must end before either is
        // touched again.
        test::Join(thread);
        EXPECT_EQ(fromThread, nullptr);
    }
    EXPECT_EQ(kernel.MappingFailuresRaised(), raised + 2);
    EXPECT_EQ(d.mdl->Process, nullptr);
    EXPECT_TRUE(UserMappingsOf(kernel.SystemProcess()).empty());
    EXPECT_TRUE(UserMappingsOf(host).empty());
    // Kernel mode needs no process of its own.
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(d.mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), d.block);
    Release(d);
}

// An empty range is refused before the pool is asked, so the failure count stays as it was. An
// injected failure is an allocation that failed and adds 1. Neither leaves a live list behind.
TEST_F(UserMapping, MdlAllocationFailsForAnEmptyRangeOrWhenInjected)
{
    struct Case
    {
        const char* name;
        ULONG length;
        bool inject;
        ULONG failuresCounted;
    };
    const Case cases[] = {
        {"empty range", 0, false, 0},
        {"injected failure", 64, true, 1},
    };
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, kBlockTag));
    ASSERT_NE(block, nullptr);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ULONG failures = Pool::Get().StatsFor(kMdlTag).Failures;
        // Limiting the injection to the list's tag keeps allocations with other tags from using it
        // up.
        if (c.inject)
            Pool::Get().Injector().FailNth(1, kMdlTag);
        EXPECT_EQ(IoAllocateMdl(block, c.length, FALSE, FALSE, nullptr), nullptr);
        EXPECT_EQ(Pool::Get().StatsFor(kMdlTag).Failures, failures + c.failuresCounted);
        EXPECT_EQ(Pool::Get().StatsFor(kMdlTag).LiveBlocks, 0u);
    }
    // The injection fired once; the next list is had.
    PMDL mdl = IoAllocateMdl(block, 64, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    IoFreeMdl(mdl);
    ExFreePool(block);
}

TEST_F(UserMapping, InjectedMappingFailureIsRaisedAndLeavesNoMapping)
{
    ProcessScope scope(host);
    Described d = DescribeBlock(1296);
    ASSERT_NE(d.mdl, nullptr);
    ULONG raised = kernel.MappingFailuresRaised();
    // Fails the next mapping only, so the second attempt below succeeds with the same list.
    kernel.MappingInjector().FailNth(1);
    EXPECT_EQ(MapForUser(d.mdl), nullptr);
    EXPECT_EQ(kernel.MappingFailuresRaised(), raised + 1);
    EXPECT_EQ(kernel.MappingInjector().InjectedFailures(), 1u);
    EXPECT_TRUE(UserMappingsOf(host).empty());
    // The failed attempt must leave the list as it was, or freeing it later would be refused as
    // still mapped.
    EXPECT_EQ(d.mdl->Process, nullptr);

    PVOID user = MapForUser(d.mdl);
    ASSERT_NE(user, nullptr);
    MmUnmapLockedPages(user, d.mdl);
    Release(d);
}

TEST_F(UserMapping, FailsWhenTheUserPartHasNoRoomAndRecoversWhenRoomIsGiven)
{
    // Each mapping of this block takes over a third of the user part's pages: two fit.
    const Pool::Window& window = Pool::GetWindow();
    // The window holds both parts: user mappings lie between Base and KernelBase.
    SIZE_T userBytes = window.KernelBase - window.Base;
    // Rounding down loses at most 2 bytes over three mappings, while the extra page on each adds
    // 12,288, so three exceed the user part by at least 12,286 bytes.
    auto bytes = static_cast<ULONG>(userBytes / 3 + PAGE_SIZE);
    ASSERT_LE(bytes, Pool::MaximumBlockBytes);
    ProcessScope scope(host);
    Described d = DescribeBlock(bytes);
    ASSERT_NE(d.mdl, nullptr);

    PVOID first = MapForUser(d.mdl);
    // One list may be mapped more than once in the same process; each call returns a separate
    // address to the same bytes.
    PVOID second = MapForUser(d.mdl);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ULONG raised = kernel.MappingFailuresRaised();
    EXPECT_EQ(MapForUser(d.mdl), nullptr);
    EXPECT_EQ(kernel.MappingFailuresRaised(), raised + 1);
    EXPECT_EQ(UserMappingsOf(host).size(), 2u);
    // The mappings that were made still work.
    static_cast<UCHAR*>(first)[bytes - 1] = 0x42;
    EXPECT_EQ(static_cast<UCHAR*>(second)[bytes - 1], 0x42);

    MmUnmapLockedPages(first, d.mdl);
    // Unmapping the first gave back room for one more of this size, and the new view shows the
    // byte written through the old one.
    PVOID third = MapForUser(d.mdl);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(static_cast<UCHAR*>(third)[bytes - 1], 0x42);
    MmUnmapLockedPages(second, d.mdl);
    MmUnmapLockedPages(third, d.mdl);
    Release(d);
}

// Four threads, each attached to its own process, map, fill, check and unmap blocks of changing
// size at the same time. A range handed out twice would show up as foreign bytes in one of the
// views.
TEST_F(UserMapping, ConcurrentMappingsInManyProcessesNeverOverlap)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::vector<Process*> processes;
    for (int t = 0; t < kThreads; ++t)
        processes.push_back(&kernel.CreateProcess("host " + std::to_string(t)));
    std::atomic<int> failures{0};
    std::vector<PETHREAD> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // The index is captured by value because the loop changes it while earlier threads run.
        // The process list is captured by reference and is complete before the first thread
        // starts.
        threads.push_back(test::StartSystemThread([&, t] {
            ProcessScope scope(*processes[t]);
            for (int round = 0; round < kRounds; ++round)
            {
                // Repeatable sizes from 100 to 12,387 bytes. For t = 1 and round = 2, 977 + 3062
                // is 4039, which gives 4139 bytes.
                ULONG bytes = 100 + static_cast<ULONG>((t * 977 + round * 1531) % (3 * PAGE_SIZE));
                Described d = DescribeBlock(bytes);
                auto* user = d.mdl != nullptr ? static_cast<UCHAR*>(MapForUser(d.mdl)) : nullptr;
                if (user == nullptr)
                {
                    // Counted in an atomic and checked by the test's own thread after the joins;
                    // what this round did get is still released.
                    ++failures;
                    Release(d);
                    continue;
                }
                // Another mapping laid over this one would replace these bytes.
                std::memset(user, 0x10 + t, bytes);
                // Looks three times through both views, which gives the other threads time to map
                // something in between.
                for (int spin = 0; spin < 3; ++spin)
                {
                    if (std::count(d.block, d.block + bytes, 0x10 + t) != static_cast<std::ptrdiff_t>(bytes) ||
                        std::count(user, user + bytes, 0x10 + t) != static_cast<std::ptrdiff_t>(bytes))
                        ++failures;
                }
                MmUnmapLockedPages(user, d.mdl);
                Release(d);
            }
        }));
        ASSERT_NE(threads.back(), nullptr);
    }
    for (PETHREAD thread : threads)
        test::Join(thread);
    EXPECT_EQ(failures.load(), 0);
    for (Process* process : processes)
        EXPECT_TRUE(UserMappingsOf(*process).empty());
}

// Both cases leave a 2064-byte mapping behind and differ in whether the process ends first. The
// machine is built inside the loop, so each case tears down its own and sees only its own
// violations.
TEST(UserMappingLeak, AProcessThatEndsWithAMappingIsReportedAtTeardown)
{
    struct Case
    {
        const char* name;
        bool endProcessFirst;              // otherwise the process is still running at teardown
        std::vector<std::string> expected; // one violation line contains each, in order
    };
    const Case cases[] = {
        {"ended by EndProcess", true, {"mapping leak: "}},
        // Still mapped, the list cannot be freed: it and the block leak as well.
        {"still running at teardown", false, {"mapping leak: ", "pool leak: tag 'Mdl '", "pool leak: tag 'ABuf'"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> violations;
        std::string leakLine;
        {
            sim::Machine machine;
            Kernel& kernel = machine.Kernel();
            Process& host = kernel.CreateProcess("asio host");
            Described d = DescribeBlock(2064);
            ASSERT_NE(d.mdl, nullptr);
            {
                ProcessScope scope(host);
                ASSERT_NE(MapForUser(d.mdl), nullptr);
            }
            // Built while the block is alive, since the page count depends on its address: 2064
            // bytes fit in one page up to offset 2032 and need two beyond it.
            leakLine = "mapping leak: 2064 bytes of " + std::to_string(ADDRESS_AND_SIZE_TO_SPAN_PAGES(d.block, 2064)) +
                       " page(s) left mapped in process asio host";
            if (c.endProcessFirst)
            {
                // Ending the process removes the mapping but does not excuse it: the leak is still
                // reported at teardown, while the list and the block can be freed normally.
                kernel.EndProcess(host);
                // The end of the process took the mapping: the list can go.
                EXPECT_EQ(d.mdl->Process, nullptr);
                Release(d);
            }
            // Violations are expected here, so they are collected from Teardown instead of being
            // reported as test failures.
            sim::Machine::SetViolationReporter([](const std::string&) {});
            violations = machine.Teardown();
        }
        sim::Machine::SetViolationReporter([](const std::string& v) { ADD_FAILURE() << v; });
        // The sizes are compared first and fatally, because the loop below uses the index of a
        // violation to read the expected list.
        ASSERT_EQ(violations.size(), c.expected.size()) << testing::PrintToString(violations);
        for (size_t i = 0; i < violations.size(); ++i)
            EXPECT_NE(violations[i].find(c.expected[i]), std::string::npos) << violations[i];
        EXPECT_EQ(violations[0], leakLine);
    }
}

// What the real kernel (or Driver Verifier) punishes stops the machine.
class UserMappingDeathTest : public UserMapping
{
};

// Tries the unmap from a second process and then from no scope at all, which counts as the System
// process. Both die in a child process, so the mapping is still there for the host to unmap at the
// end.
TEST_F(UserMappingDeathTest, UnmappingOutsideTheProcessThatHoldsTheMappingIsFatal)
{
    Process& panel = kernel.CreateProcess("control panel");
    Described d = DescribeBlock(2064);
    ASSERT_NE(d.mdl, nullptr);
    PVOID user = nullptr;
    {
        ProcessScope scope(host);
        user = MapForUser(d.mdl);
    }
    ASSERT_NE(user, nullptr);
    EXPECT_DEATH(
        {
            ProcessScope scope(panel);
            MmUnmapLockedPages(user, d.mdl);
        },
        "called in process control panel: the mapping belongs to process asio host");
    EXPECT_DEATH(MmUnmapLockedPages(user, d.mdl), "called in process System: the mapping belongs to process asio host");

    ProcessScope scope(host);
    MmUnmapLockedPages(user, d.mdl);
    Release(d);
}

// Each row passes a wrong address or a wrong list and expects the message for that mistake. The
// valid pair is used only after the table.
TEST_F(UserMappingDeathTest, UnmappingWhatTheMappingDidNotReturnIsFatal)
{
    ProcessScope scope(host);
    Described d = DescribeBlock(2064);
    Described other = DescribeBlock(64);
    ASSERT_NE(d.mdl, nullptr);
    ASSERT_NE(other.mdl, nullptr);
    auto* user = static_cast<UCHAR*>(MapForUser(d.mdl));
    ASSERT_NE(user, nullptr);
    struct Case
    {
        const char* name;
        PVOID base;
        PMDL mdl;
        const char* message;
    };
    const Case cases[] = {
        {"an address inside the mapping", user + 1, d.mdl, "not the address the mapping returned"},
        {"another list", user, other.mdl, "made from list"},
        {"an address never mapped", user + 64 * PAGE_SIZE, d.mdl, "no user mapping starts there"},
        {"NULL (a failed mapping)", nullptr, d.mdl, "no user mapping starts there"},
        {"a kernel address", d.block + 16, d.mdl, "the system address of the list is"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The attempt dies in its child process, so the mapping is unchanged for the next row and
        // for the proper unmap below.
        EXPECT_DEATH(MmUnmapLockedPages(c.base, c.mdl), c.message);
    }
    MmUnmapLockedPages(user, d.mdl);
    Release(d);
    Release(other);
}

TEST_F(UserMappingDeathTest, FreeingAListThatIsStillMappedIsFatal)
{
    ProcessScope scope(host);
    Described d = DescribeBlock(300);
    ASSERT_NE(d.mdl, nullptr);
    PVOID user = MapForUser(d.mdl);
    ASSERT_NE(user, nullptr);
    // The message contains the mapped address, which differs between runs, so the pattern leaves
    // it open.
    EXPECT_DEATH(IoFreeMdl(d.mdl), "still mapped at .* in process asio host");
    MmUnmapLockedPages(user, d.mdl);
    Release(d);
}

// Checks the limits of a mapping in space and in time: the page after the last one faults while
// the mapping exists, and its own addresses fault once it is gone.
TEST_F(UserMappingDeathTest, AUserAddressFaultsOnceItIsNoLongerMapped)
{
    ProcessScope scope(host);
    Described d = DescribeBlock(2064);
    ASSERT_NE(d.mdl, nullptr);
    // Volatile, so that the compiler keeps writes whose value nobody reads; the death tests need
    // the access itself to happen.
    auto* user = static_cast<volatile UCHAR*>(MapForUser(d.mdl));
    ASSERT_NE(user, nullptr);
    // Taken from the kernel address, which gives the same count as the user one because both have
    // the same offset in their page.
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(d.block, 2064);
    // Only the spanned pages are mapped: the page after them is not.
    volatile UCHAR* past = static_cast<volatile UCHAR*>(PAGE_ALIGN(const_cast<UCHAR*>(user))) + pages * PAGE_SIZE;
    EXPECT_DEATH(*past = 1, "");
    // Shows that the mapping itself still works, and leaves a 1 to be read through the kernel
    // address after the unmap.
    user[0] = 1;

    MmUnmapLockedPages(const_cast<UCHAR*>(user), d.mdl);
    EXPECT_DEATH(user[0] = 2, "");
    // The last of the 2064 bytes, which may lie on a second page that has to be unmapped as well.
    EXPECT_DEATH(user[2063] = 2, "");
    // The kernel address still works.
    EXPECT_EQ(d.block[0], 1);
    Release(d);
}

// The process ends without unmapping, which takes its view away. The list is then free of
// mappings, so Release works although nobody called MmUnmapLockedPages.
TEST_F(UserMappingDeathTest, AUserAddressFaultsOnceItsProcessEnded)
{
    Described d = DescribeBlock(100);
    ASSERT_NE(d.mdl, nullptr);
    volatile UCHAR* user = nullptr;
    {
        ProcessScope scope(host);
        user = static_cast<volatile UCHAR*>(MapForUser(d.mdl));
    }
    ASSERT_NE(user, nullptr);
    kernel.EndProcess(host);
    EXPECT_DEATH(user[0] = 2, "");
    Release(d);
    // The leak of the ended process is this test's own doing.
    sim::Machine::SetViolationReporter([](const std::string&) {});
    // Done by hand, so that the expected leak can be taken as a return value and checked.
    std::vector<std::string> violations = machine.Teardown();
    sim::Machine::SetViolationReporter([](const std::string& v) { ADD_FAILURE() << v; });
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("mapping leak: 100 bytes of"), std::string::npos) << violations[0];
}

// Lists are allocated over four kinds of unsuitable memory, and the build step must refuse each
// with its own message. The third range starts 32 bytes into a 64-byte block and would end at byte
// 96.
TEST_F(UserMappingDeathTest, DescribingWhatIsNotLiveNonPagedPoolIsFatal)
{
    UCHAR onStack[64] = {};
    auto* freed = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, kBlockTag));
    ASSERT_NE(freed, nullptr);
    ExFreePool(freed);
    auto* live = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, kBlockTag));
    auto* paged = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, 64, kBlockTag));
    ASSERT_NE(live, nullptr);
    ASSERT_NE(paged, nullptr);
    struct Case
    {
        const char* name;
        UCHAR* start;
        ULONG length;
        const char* message;
    };
    const Case cases[] = {
        {"the stack", onStack, sizeof(onStack), "which is not non-paged pool"},
        {"a freed block", freed, 64, "does not lie inside one live pool block"},
        {"past a block's end", live + 32, 64, "does not lie inside one live pool block"},
        {"paged pool", paged, 64, "describes paged pool"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Allocating a list only records the range, so it succeeds even for these addresses; the
        // memory is looked at when the list is built.
        PMDL mdl = IoAllocateMdl(c.start, c.length, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        EXPECT_DEATH(MmBuildMdlForNonPagedPool(mdl), c.message);
        // The build died in the child process only, so the list is still a plain unmapped one here
        // and can be freed.
        IoFreeMdl(mdl);
    }
    ExFreePool(live);
    ExFreePool(paged);
}

// Covers a list mapped before it was built, a user-mode mapping at raised IRQL, and a list
// allocated together with an IRP.
TEST_F(UserMappingDeathTest, MisuseOfTheRoutinesIsFatal)
{
    ProcessScope scope(host);
    Described d = DescribeBlock(64);
    ASSERT_NE(d.mdl, nullptr);
    PMDL unbuilt = IoAllocateMdl(d.block, 64, FALSE, FALSE, nullptr);
    ASSERT_NE(unbuilt, nullptr);
    EXPECT_DEATH(MapForUser(unbuilt), "MmBuildMdlForNonPagedPool was not called");
    // The IRQL is raised in the child process only, so the test's own thread stays where it was.
    // The parentheses in the message are escaped because it is matched as a regular expression.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            MapForUser(d.mdl);
        },
        "IRQL_NOT_LESS_OR_EQUAL: MmMapLockedPagesSpecifyCache\\(UserMode\\) called at IRQL 2");
    int notAnIrp = 0;
    // An IRP argument other than NULL is fatal here, which is why the other calls pass nullptr.
    EXPECT_DEATH(IoAllocateMdl(d.block, 64, FALSE, FALSE, reinterpret_cast<PIRP>(&notAnIrp)), "with an IRP");
    // This second list describes the same block, so it goes before Release frees the memory.
    IoFreeMdl(unbuilt);
    Release(d);
}

} // namespace
