/*
 * Checks that a simulated machine kept across fuzz inputs ends each input as it began, and packs
 * integers into input bytes. For a leak check, queued work is drained first, since a pending DPC
 * or work item may still hold pool; live pool is then totalled per tag and compared with totals
 * taken before the input. Heap growth is judged separately from two process-wide counters fed by
 * sanitizer hooks. The scan of live pool keeps heap objects reachable only through pool blocks
 * from being reported as leaks. What the build's sanitizer offers is settled by the two macros at
 * the top.
 */
#include "tests/fuzz/fuzz_support.h"

#include "platform/km/kernel.h"
#include "platform/km/work_queue.h"

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_SUPPORT_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
// Nested because a preprocessor without __has_feature could not parse the call, even behind a
// false defined() in the same condition.
#define FUZZ_SUPPORT_LSAN 1
#endif
#endif
#ifndef FUZZ_SUPPORT_LSAN
#define FUZZ_SUPPORT_LSAN 0
#endif

#if FUZZ_SUPPORT_LSAN
#include <sanitizer/lsan_interface.h>
// The allocation hooks come with clang's runtime headers; gcc's have none, and then every
// input counts as one that grew the heap.
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#define FUZZ_SUPPORT_HEAP_HOOKS 1
#endif
#endif
#ifndef FUZZ_SUPPORT_HEAP_HOOKS
#define FUZZ_SUPPORT_HEAP_HOOKS 0
#endif
#include <atomic>
#include <cctype>

namespace fuzz_support
{

Bytes Reader::Take(size_t count)
{
    // The clamp keeps both iterators inside the span: with 5 bytes left, Take(8) returns those 5
    // and a further Take returns none.
    count = std::min(count, Remaining());
    Bytes taken(m_bytes.begin() + static_cast<ptrdiff_t>(m_offset),
                m_bytes.begin() + static_cast<ptrdiff_t>(m_offset + count));
    m_offset += count;
    return taken;
}

void PutU16(Bytes& out, uint16_t value)
{
    // Low byte first, as Reader::U16 reads it: 0x1234 is stored as 34 12.
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void PutU32(Bytes& out, uint32_t value)
{
    PutU16(out, static_cast<uint16_t>(value));
    PutU16(out, static_cast<uint16_t>(value >> 16));
}

std::string TagName(ULONG tag)
{
    std::string name;
    for (int i = 0; i < 4; ++i)
    {
        // The lowest byte is the first character, so 0x41425355 reads "USBA".
        char c = static_cast<char>(tag >> (8 * i));
        name += std::isprint(static_cast<unsigned char>(c)) ? c : '.';
    }
    return name;
}

void DrainKernelQueues()
{
    platform::km::Kernel& kernel = platform::km::Kernel::Get();
    for (;;)
    {
        // Read before draining, so anything queued during this round changes the total. If a work
        // item queues a DPC after the DPC drain, the totals differ and another round runs it. Work
        // already pending at the call runs in the first round even when it queues nothing new.
        ULONG64 queued = kernel.Dpcs().QueuedTotal() + kernel.Workers().QueuedTotal();
        kernel.Dpcs().Drain();
        kernel.Workers().Drain();
        if (kernel.Dpcs().QueuedTotal() + kernel.Workers().QueuedTotal() == queued)
            break;
    }
}

std::vector<platform::km::PoolTagStats> PoolInUse(const std::unordered_set<const void*>& excluded)
{
    std::vector<platform::km::PoolTagStats> stats;
    for (const platform::km::PoolBlockInfo& block : platform::km::Kernel::Get().GetPool().LiveBlocks())
    {
        if (excluded.count(block.Address) != 0)
            continue;
        auto it = std::find_if(stats.begin(), stats.end(),
                               [&block](const platform::km::PoolTagStats& s) { return s.Tag == block.Tag; });
        if (it == stats.end())
            it = stats.insert(stats.end(), platform::km::PoolTagStats{block.Tag});
        ++it->LiveBlocks;
        it->LiveBytes += block.Bytes;
    }
    return stats;
}

std::vector<std::string> PoolChanges(const std::vector<platform::km::PoolTagStats>& before,
                                     const std::vector<platform::km::PoolTagStats>& now,
                                     const std::unordered_set<const void*>& excluded)
{
    // A tag missing from one list reads as zero blocks and bytes, so a tag that appears or
    // disappears still compares as a change.
    auto find = [](const std::vector<platform::km::PoolTagStats>& list, ULONG tag) {
        for (const platform::km::PoolTagStats& stats : list)
        {
            if (stats.Tag == tag)
                return stats;
        }
        return platform::km::PoolTagStats{tag};
    };
    std::vector<ULONG> tags;
    for (const auto* list : {&before, &now})
    {
        for (const platform::km::PoolTagStats& stats : *list)
        {
            if (std::find(tags.begin(), tags.end(), stats.Tag) == tags.end())
                tags.push_back(stats.Tag);
        }
    }
    std::vector<std::string> changes;
    for (ULONG tag : tags)
    {
        const platform::km::PoolTagStats earlier = find(before, tag);
        const platform::km::PoolTagStats later = find(now, tag);
        // Both counts must match: one block replaced by a larger one is a change, and so is a
        // drop.
        if (later.LiveBlocks == earlier.LiveBlocks && later.LiveBytes == earlier.LiveBytes)
            continue;
        std::string allocators;
        // The names come from the pool as it is at this call, not from the snapshot, so call this
        // before the pool changes again. A tag whose blocks are all freed gives "none live".
        for (const platform::km::PoolBlockInfo& block : platform::km::Kernel::Get().GetPool().LiveBlocks())
        {
            if (block.Tag == tag && excluded.count(block.Address) == 0 &&
                allocators.find(block.Allocator) == std::string::npos)
                allocators += (allocators.empty() ? "" : ", ") + block.Allocator;
        }
        changes.push_back("pool leak: tag '" + TagName(tag) + "': " + std::to_string(later.LiveBlocks) + " block(s), " +
                          std::to_string(later.LiveBytes) + " bytes live after the input, " +
                          std::to_string(earlier.LiveBlocks) + " block(s), " + std::to_string(earlier.LiveBytes) +
                          " bytes before it; allocated by " + (allocators.empty() ? "none live" : allocators));
    }
    return changes;
}

namespace
{

// Atomic because the hooks run on whichever thread allocates or frees.
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_frees{0};

#if FUZZ_SUPPORT_HEAP_HOOKS
void CountAllocation(const volatile void*, size_t)
{
    // Runs inside the allocator, so it must not allocate itself, which would call the hook again.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

void CountFree(const volatile void*)
{
    g_frees.fetch_add(1, std::memory_order_relaxed);
}
#endif

} // namespace

HeapCounts HeapCountsNow()
{
#if FUZZ_SUPPORT_HEAP_HOOKS
    // A function-local static installs the hooks once, however many threads or calls arrive;
    // installing them again would count each allocation twice.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(CountAllocation, CountFree) != 0;
    (void)installed;
#endif
    // Frees first: an allocation counted between the two reads is freed no earlier than it.
    HeapCounts counts;
    counts.frees = g_frees.load(std::memory_order_relaxed);
    counts.allocations = g_allocations.load(std::memory_order_relaxed);
    return counts;
}

bool HeapGrewSince(const HeapCounts& before)
{
#if !FUZZ_SUPPORT_HEAP_HOOKS && FUZZ_SUPPORT_LSAN
    (void)before;
    // The counters stay at zero in this build, so the comparison below would deny growth even for
    // an input that leaked.
    return true;
#else
    const HeapCounts now = HeapCountsNow();
    // Compares the differences, not the totals: from 100 allocations and 90 frees to 130 and 125
    // is 30 against 35, no growth.
    return now.allocations - before.allocations > now.frees - before.frees;
#endif
}

void ScanLivePoolForHeapPointers()
{
#if FUZZ_SUPPORT_LSAN
    // The span registered now; one at a time.
    static uintptr_t registeredBegin = 0;
    static uintptr_t registeredEnd = 0;
    uintptr_t begin = UINTPTR_MAX;
    uintptr_t end = 0;
    for (const platform::km::PoolBlockInfo& block : platform::km::Kernel::Get().GetPool().LiveBlocks())
    {
        const auto address = reinterpret_cast<uintptr_t>(block.Address);
        begin = std::min(begin, address);
        // Blocks of 0x100 bytes at 0x1000 and 0x80 bytes at 0x3000 give the span 0x1000 to 0x3080,
        // gap included.
        end = std::max(end, address + block.Bytes);
    }
    // With no live block, begin stays above end and the earlier registration is kept.
    if (end <= begin || (begin == registeredBegin && end == registeredEnd))
        return;
    // The sanitizer matches a region by its exact start and size, so the old span is removed with
    // the stored values before they are overwritten. A zero end means none was registered yet.
    if (registeredEnd != 0)
        __lsan_unregister_root_region(reinterpret_cast<const void*>(registeredBegin), registeredEnd - registeredBegin);
    __lsan_register_root_region(reinterpret_cast<const void*>(begin), end - begin);
    registeredBegin = begin;
    registeredEnd = end;
#endif
}

} // namespace fuzz_support
