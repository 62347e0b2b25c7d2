// The kernel pool: one arena below 2 GB, blocks with red zones on both sides, a FIFO
// quarantine for freed blocks, accounting per tag and injected failures.
//
// Layout of a block's extent (offsets from KernelBase, all 16-byte multiples):
//   [front red zone >= 32][user bytes][rear red zone: the rest of the extent, >= 32]
// The block's metadata lives outside the arena (Impl::live), so a stray write can damage
// guard bytes but never the pool's own bookkeeping.
#include "platform/km/pool.h"

#include "platform/km/fatal.h"
#include "platform/km/kernel.h"
#include "platform/trace/include/qualified_name.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. With it, poisoned
// memory takes the place of the guard-byte fills and their checks.
#define POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_ASAN 1
#endif
#endif
#ifndef POOL_ASAN
#define POOL_ASAN 0
#endif

#if POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace platform::km
{

namespace
{

constexpr uint64_t kAlignment = 16;
constexpr uint64_t kCacheLine = 64;
// A multiple of kAlignment, so adding it to an extent's start keeps the 16-byte alignment.
constexpr uint64_t kRedZoneBytes = 32;
// Freed blocks wait here before their space is reused: whichever bound is reached first.
constexpr uint64_t kQuarantineBytes = 8u << 20;
// Extents averaging under 2048 bytes (8 MB / 4096) reach this bound before the byte bound.
constexpr size_t kQuarantineBlocks = 4096;

#if !POOL_ASAN
// Guard bytes (without AddressSanitizer): red zones, and every byte of a freed block.
constexpr UCHAR kRedZoneFill = 0xFB;
// Differs from kRedZoneFill, so a freed extent cannot pass for intact red zones.
constexpr UCHAR kFreedFill = 0xF7;
#endif

// ExAllocatePool's tag, shown as "None" (the first character is the lowest byte).
constexpr ULONG kUntagged = 'N' | ('o' << 8) | ('n' << 16) | (ULONG('e') << 24);

// The MAP_32BIT window ends at 2 GB; every pool address must fit in 31 bits.
constexpr uintptr_t kTwoGigabytes = uintptr_t(1) << 31;

struct Arena
{
    Pool::Window window;
    uint64_t kernelBytes;
};

// Tries ever smaller sizes until one fits below 2 GB, then backs the upper three quarters with a
// memfd. Running out of sizes, or any failure after the reservation, is fatal.
Arena ReserveArena()
{
    // The MAP_32BIT window is 1 GB with a randomised start, so 512 MB does not always fit.
    for (uint64_t total : {512ull << 20, 384ull << 20, 256ull << 20, 128ull << 20, 64ull << 20})
    {
        // Claims address space only: PROT_NONE with MAP_NORESERVE commits no memory.
        void* reserved =
            mmap(nullptr, total, PROT_NONE, MAP_32BIT | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserved == MAP_FAILED)
            continue;
        auto base = reinterpret_cast<uintptr_t>(reserved);
        // The whole range has to lie below the limit; one that crosses it is given back and the
        // next size tried.
        if (base + total > kTwoGigabytes)
        {
            munmap(reserved, total);
            continue;
        }
        // The lower quarter stays PROT_NONE for user mappings of pool pages.
        uint64_t userBytes = total / 4;
        // A 512 MB reservation splits into 128 MB for user mappings and 384 MB for the kernel
        // part.
        uint64_t kernelBytes = total - userBytes;
        // A file descriptor, unlike anonymous private memory, allows the same pages to be mapped
        // at a second address.
        int fd = memfd_create("kernel-pool", MFD_CLOEXEC);
        if (fd < 0)
            Fatal("POOL_ARENA", "memfd_create failed: %s", std::strerror(errno));
        if (ftruncate(fd, static_cast<off_t>(kernelBytes)) != 0)
            Fatal("POOL_ARENA", "ftruncate of the pool memfd to %llu bytes failed: %s",
                  static_cast<unsigned long long>(kernelBytes), std::strerror(errno));
        // MAP_FIXED replaces whatever is mapped there, which is harmless here because the range
        // lies inside the reservation just made. MAP_SHARED makes writes visible through other
        // mappings of the memfd.
        void* kernel = mmap(reinterpret_cast<void*>(base + userBytes), kernelBytes, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_FIXED, fd, 0);
        if (kernel == MAP_FAILED)
            Fatal("POOL_ARENA", "mapping the pool memfd at %p failed: %s", reinterpret_cast<void*>(base + userBytes),
                  std::strerror(errno));
#if POOL_ASAN
        // Nothing of the kernel part is addressable until it is handed out.
        ASAN_POISON_MEMORY_REGION(kernel, kernelBytes);
#endif
        Arena arena;
        arena.window.Base = base;
        arena.window.KernelBase = base + userBytes;
        arena.window.End = base + total;
        arena.window.MemFd = fd;
        arena.kernelBytes = kernelBytes;
        return arena;
    }
    Fatal("POOL_ARENA", "could not reserve the pool arena in the MAP_32BIT window (below 2 GB)");
}

// Reserved on first use and kept for the life of the process, so successive pools work in the same
// address range.
const Arena& TheArena()
{
    static const Arena arena = ReserveArena();
    return arena;
}

// Bit 0 marks the paged types: PagedPool is 1 and PagedPoolCacheAligned is 5.
bool IsPaged(POOL_TYPE type)
{
    return (type & 1) != 0;
}

bool IsValidType(POOL_TYPE type)
{
    // Compared as int because two of the flags are combined with |, which yields an int. Other
    // combinations, such as a paged type with the Nx flag, are rejected.
    switch (static_cast<int>(type))
    {
    case NonPagedPool:
    case PagedPool:
    case NonPagedPoolMustSucceed:
    case NonPagedPoolCacheAligned:
    case PagedPoolCacheAligned:
    case NonPagedPoolNx:
    case NonPagedPoolNx | NonPagedPoolCacheAligned:
        return true;
    default:
        return false;
    }
}

// Lists the same types as IsValidType; a type added there needs a name here, or stop messages will
// call it invalid.
const char* TypeName(POOL_TYPE type)
{
    switch (static_cast<int>(type))
    {
    case NonPagedPool:
        return "NonPagedPool";
    case PagedPool:
        return "PagedPool";
    case NonPagedPoolMustSucceed:
        return "NonPagedPoolMustSucceed";
    case NonPagedPoolCacheAligned:
        return "NonPagedPoolCacheAligned";
    case PagedPoolCacheAligned:
        return "PagedPoolCacheAligned";
    case NonPagedPoolNx:
        return "NonPagedPoolNx";
    case NonPagedPoolNx | NonPagedPoolCacheAligned:
        return "NonPagedPoolNxCacheAligned";
    default:
        return "an invalid pool type";
    }
}

// Works only for powers of two: AlignUp(20, 16) is 35 with its low four bits cleared, which is 32.
uint64_t AlignUp(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}

// The index of the first byte in [p, p + n) that is not `fill`, or n.
[[maybe_unused]] size_t FirstMismatch(const UCHAR* p, size_t n, UCHAR fill)
{
    // Goes byte by byte up to an 8-byte boundary, then by words, then by bytes again for the tail.
    size_t i = 0;
    while (i < n && (reinterpret_cast<uintptr_t>(p + i) & 7) != 0)
    {
        if (p[i] != fill)
            return i;
        ++i;
    }
    // Multiplying copies the fill into all eight bytes: 0xFB gives 0xFBFBFBFBFBFBFBFB.
    uint64_t word = 0x0101010101010101ull * fill;
    for (; i + 8 <= n; i += 8)
    {
        uint64_t value;
        std::memcpy(&value, p + i, 8);
        // Leaves i at the start of the differing word, so the byte loop below finds the exact
        // position within it.
        if (value != word)
            break;
    }
    for (; i < n; ++i)
    {
        if (p[i] != fill)
            return i;
    }
    return n;
}

// The length of the front red zone is not stored, as it varies with alignment: it is the user
// address minus the start of the extent.
struct BlockRecord
{
    uint64_t extent;      // offset of the extent from KernelBase
    uint64_t extentBytes; // whole extent, red zones included
    SIZE_T bytes;         // what the caller asked for
    ULONG tag;
    POOL_TYPE type;
    platform::SourceLocation caller;
};

// Keeps the user address beside the record, because alignment padding means it cannot be derived
// from the extent alone.
struct QuarantinedBlock
{
    uintptr_t address;
    BlockRecord block;
};

// All pools would carve up the one arena, so only one may exist at a time; the constructor claims
// this and the destructor releases it.
std::atomic<Pool*> g_arenaOwner{nullptr};

// "NTSTATUS CUSBCL::Initialize(PDEVICE_OBJECT)" -> "CUSBCL::Initialize", the name the
// trace gives the same function.
std::string QualifiedFunctionName(const char* pretty)
{
    if (pretty == nullptr)
        return {};
    const size_t n = std::strlen(pretty);
    // Given its full length first so that data() can be written to, then cut to the length
    // actually produced.
    std::string name(n, '\0');
    name.resize(platform::trace::CopyQualifiedName(pretty, n, name.data(), n));
    return name;
}

} // namespace

// ---------------------------------------------------------------------------------------
// FaultInjector

void FaultInjector::FailNth(ULONG n, ULONG tag)
{
    std::lock_guard lock(m_lock);
    // A count of 0 disarms the injector instead of arming it with a count that no first request
    // could match.
    m_mode = n == 0 ? Mode::Off : Mode::Nth;
    m_n = n;
    m_tag = tag;
    // Counting starts anew with each arming, whereas m_injected keeps its total.
    m_seen = 0;
}

// With n = 3 the third, sixth and ninth matching requests fail; with n = 1 each of them does.
void FaultInjector::FailEvery(ULONG n, ULONG tag)
{
    std::lock_guard lock(m_lock);
    m_mode = n == 0 ? Mode::Off : Mode::Every;
    m_n = n;
    m_tag = tag;
    m_seen = 0;
}

// The drawn fraction is below 1, so a probability of 1 or more fails each matching request and one
// of 0 or less fails none.
void FaultInjector::FailRandomly(double probability, uint64_t seed, ULONG tag)
{
    std::lock_guard lock(m_lock);
    m_mode = Mode::Random;
    m_probability = probability;
    m_random.seed(seed);
    m_tag = tag;
    m_seen = 0;
}

void FaultInjector::Disarm()
{
    std::lock_guard lock(m_lock);
    m_mode = Mode::Off;
}

bool FaultInjector::ShouldFail(ULONG tag)
{
    std::lock_guard lock(m_lock);
    // Requests with another tag neither advance the counter nor draw a random number, so unrelated
    // allocations do not shift which request fails. A tag of 0 matches all.
    if (m_mode == Mode::Off || (m_tag != 0 && tag != m_tag))
        return false;
    bool fail = false;
    switch (m_mode)
    {
    case Mode::Nth:
        if (++m_seen == m_n)
        {
            fail = true;
            // One shot: the injector is off again after the failure.
            m_mode = Mode::Off;
        }
        break;
    case Mode::Every:
        if (++m_seen == m_n)
        {
            fail = true;
            // Starts the next period of n requests.
            m_seen = 0;
        }
        break;
    case Mode::Random:
        // 53 random bits as a fraction in [0, 1): the same seed gives the same failures
        // with any standard library.
        fail = static_cast<double>(m_random() >> 11) * 0x1.0p-53 < m_probability;
        break;
    // Returned above already; the label just completes the switch.
    case Mode::Off:
        break;
    }
    if (fail)
        ++m_injected;
    return fail;
}

ULONG FaultInjector::InjectedFailures() const
{
    std::lock_guard lock(m_lock);
    return m_injected;
}

// ---------------------------------------------------------------------------------------
// Pool

struct Pool::Impl
{
    const Arena& arena = TheArena();

    // Guards everything below. Taken at any IRQL up to DISPATCH_LEVEL, never held across
    // a call out of the pool.
    mutable std::mutex lock;
    // Ordered by address, which lets Describe find the block that an inner pointer falls into.
    std::map<uintptr_t, BlockRecord> live; // by the address handed out
    // Oldest at the front. An extent in here is in neither `live` nor the free maps, so its space
    // cannot be handed out.
    std::deque<QuarantinedBlock> quarantine;
    // Sum of whole extents, red zones included, not of the bytes callers asked for.
    uint64_t quarantineBytes = 0;
    // This map and freeBySize index the same free extents, one to find neighbours and one to find
    // a fit, and must change together. InsertFree merges neighbours, so no two free extents touch.
    std::map<uint64_t, uint64_t> freeByOffset;          // offset -> bytes
    std::set<std::pair<uint64_t, uint64_t>> freeBySize; // (bytes, offset), for best fit
    uint64_t highWater = 0;                             // end of the highest extent ever used
    // An entry stays after the tag's last block is freed, so its totals remain readable until
    // Reset.
    std::map<ULONG, PoolTagStats> stats;
    bool countAllocators = false;
    std::map<std::string, ULONG> allocators; // by qualified function name, while countAllocators

    UCHAR* At(uint64_t offset) const { return reinterpret_cast<UCHAR*>(arena.window.KernelBase + offset); }

    // Creates the entry on first use, hence the tag is written each time. References into a
    // std::map survive later insertions.
    PoolTagStats& StatsOf(ULONG tag)
    {
        PoolTagStats& entry = stats[tag];
        entry.Tag = tag;
        return entry;
    }

    // Joins the extent with free neighbours on both sides. With 0..64 and 128..192 free, inserting
    // 64..128 first absorbs the extent at 128, then the one at 0, and leaves a single extent of
    // 192 bytes at 0.
    void InsertFree(uint64_t offset, uint64_t bytes)
    {
        auto next = freeByOffset.lower_bound(offset);
        if (next != freeByOffset.end() && offset + bytes == next->first)
        {
            bytes += next->second;
            // The size index goes first, because its key is read through the iterator that the
            // next line invalidates.
            freeBySize.erase({next->second, next->first});
            next = freeByOffset.erase(next);
        }
        if (next != freeByOffset.begin())
        {
            // After a merge `next` refers to the extent beyond the absorbed one, so the element
            // before it is still the nearest lower neighbour.
            auto previous = std::prev(next);
            if (previous->first + previous->second == offset)
            {
                offset = previous->first;
                bytes += previous->second;
                freeBySize.erase({previous->second, previous->first});
                freeByOffset.erase(previous);
            }
        }
        freeByOffset.emplace(offset, bytes);
        freeBySize.emplace(bytes, offset);
    }

    // Best fit: the smallest free extent that holds `bytes`, lowest first among equals.
    bool Carve(uint64_t bytes, uint64_t& offset)
    {
        auto fit = freeBySize.lower_bound({bytes, 0});
        if (fit == freeBySize.end())
            return false;
        // Copied out of the set, since erasing makes `fit` unusable.
        auto [extentBytes, extent] = *fit;
        freeBySize.erase(fit);
        freeByOffset.erase(extent);
        // The unused tail goes back: carving 80 bytes from an extent of 192 at 0 leaves 112 bytes
        // at 80.
        if (extentBytes > bytes)
            InsertFree(extent + bytes, extentBytes - bytes);
        offset = extent;
        // Never lowered by frees, only by Reset, which uses it to limit how much it has to give
        // back.
        highWater = std::max(highWater, extent + bytes);
        return true;
    }

    void CheckGuards(uintptr_t address, const BlockRecord& block) const
    {
#if POOL_ASAN
        (void)address;
        (void)block;
#else
        UCHAR* start = At(block.extent);
        // At least kRedZoneBytes, and longer when the block was moved up to a cache line or page
        // boundary.
        size_t front = address - reinterpret_cast<uintptr_t>(start);
        size_t bad = FirstMismatch(start, front, kRedZoneFill);
        // The scan runs upwards, so the damaged byte farthest from the block is reported; the one
        // directly before the block would be -1.
        if (bad != front)
            Fatal("SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION",
                  "pool block %p (tag '%s', %zu bytes, allocated by %s) underrun: guard byte at offset -%zu "
                  "was overwritten",
                  reinterpret_cast<void*>(address), TagText(block.tag).text, block.bytes,
                  QualifiedFunctionName(block.caller.function_name()).c_str(), front - bad);
        // Starts at the requested size, not the rounded one. For 20 bytes the extent is 96 and the
        // front zone 32, so 44 guard bytes follow and a write at offset 20 is caught.
        auto* rear = reinterpret_cast<UCHAR*>(address) + block.bytes;
        size_t rearBytes = block.extentBytes - front - block.bytes;
        bad = FirstMismatch(rear, rearBytes, kRedZoneFill);
        if (bad != rearBytes)
            Fatal("SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION",
                  "pool block %p (tag '%s', %zu bytes, allocated by %s) overrun: guard byte at offset %zu "
                  "was overwritten",
                  reinterpret_cast<void*>(address), TagText(block.tag).text, block.bytes,
                  QualifiedFunctionName(block.caller.function_name()).c_str(), block.bytes + bad);
#endif
    }

    void CheckFreed(const QuarantinedBlock& entry) const
    {
#if POOL_ASAN
        (void)entry;
#else
        const BlockRecord& block = entry.block;
        // Covers the former red zones as well, since Free fills the whole extent.
        size_t bad = FirstMismatch(At(block.extent), block.extentBytes, kFreedFill);
        if (bad != block.extentBytes)
        {
            // Signed, because a write into the former front red zone lies at a negative offset
            // from the block.
            auto offset = static_cast<long long>(arena.window.KernelBase + block.extent + bad) -
                          static_cast<long long>(entry.address);
            Fatal("SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION",
                  "write after free: pool block %p (tag '%s', %zu bytes, allocated by %s) was written at offset "
                  "%lld after it was freed",
                  reinterpret_cast<void*>(entry.address), TagText(block.tag).text, block.bytes,
                  QualifiedFunctionName(block.caller.function_name()).c_str(), offset);
        }
#endif
    }

    // Puts off reuse of the space so that late writes hit the freed fill. They are noticed when
    // the block leaves the quarantine or in CheckAndReset, not at the moment of the write.
    void Quarantine(uintptr_t address, const BlockRecord& block)
    {
        quarantine.push_back({address, block});
        quarantineBytes += block.extentBytes;
        // The newest block stays even when it alone is over the bound.
        while (quarantine.size() > 1 && (quarantineBytes > kQuarantineBytes || quarantine.size() > kQuarantineBlocks))
        {
            // `oldest` refers into the deque, so pop_front has to come after its last use.
            const QuarantinedBlock& oldest = quarantine.front();
            CheckFreed(oldest);
            quarantineBytes -= oldest.block.extentBytes;
            InsertFree(oldest.block.extent, oldest.block.extentBytes);
            quarantine.pop_front();
        }
    }

    // What an address handed to ExFreePool is, for the stop message.
    std::string Describe(uintptr_t address) const
    {
        char text[512];
        for (auto it = quarantine.rbegin(); it != quarantine.rend(); ++it)
        {
            if (it->address == address)
            {
                std::snprintf(text, sizeof(text), "double free of a block of tag '%s' (%zu bytes, allocated by %s)",
                              TagText(it->block.tag).text, it->block.bytes,
                              QualifiedFunctionName(it->block.caller.function_name()).c_str());
                return text;
            }
        }
        // The first block beyond the address; only the one before it can contain the address.
        auto after = live.upper_bound(address);
        if (after != live.begin())
        {
            auto block = std::prev(after);
            // Counts the caller's bytes alone: an address in a red zone falls through to the
            // general answers below.
            if (address < block->first + std::max<SIZE_T>(block->second.bytes, 1))
            {
                std::snprintf(text, sizeof(text),
                              "not the start of a block: it lies %zu bytes into block %p of tag '%s' (allocated by "
                              "%s)",
                              static_cast<size_t>(address - block->first), reinterpret_cast<void*>(block->first),
                              TagText(block->second.tag).text,
                              QualifiedFunctionName(block->second.caller.function_name()).c_str());
                return text;
            }
        }
        if (address >= arena.window.KernelBase && address < arena.window.End)
            return "not a live pool block (freed long ago, or never allocated)";
        return "not a pool address";
    }

    // Returns the arena to one free extent without checking guards, so CheckAndReset makes its
    // checks first. The caller holds the lock. Allocator counts are left as they are.
    void Reset()
    {
        live.clear();
        quarantine.clear();
        quarantineBytes = 0;
        freeByOffset.clear();
        freeBySize.clear();
        InsertFree(0, arena.kernelBytes);
        stats.clear();
        // Offsets from highWater upwards have not been carved since the last reset and need no
        // work.
        if (highWater != 0)
        {
            // Give the pages back, so a long run of machines does not keep every page it
            // ever touched.
            fallocate(arena.window.MemFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(highWater));
#if POOL_ASAN
            // Blocks that were still live had been made addressable, so the used part is poisoned
            // again.
            ASAN_POISON_MEMORY_REGION(At(0), highWater);
#endif
            highWater = 0;
        }
    }
};

Pool::Pool() : m_impl(nullptr)
{
    Pool* expected = nullptr;
    // Claimed before anything is built, so two pools never manage the arena at once.
    if (!g_arenaOwner.compare_exchange_strong(expected, this))
        Fatal("POOL_ARENA", "a second kernel pool was created while another machine's pool exists");
    m_impl = new Impl;
    m_impl->InsertFree(0, m_impl->arena.kernelBytes);
}

Pool::~Pool()
{
    {
        // The inner scope ends before the delete, because the mutex is a member of the Impl being
        // deleted.
        std::lock_guard lock(m_impl->lock);
        m_impl->Reset();
    }
    delete m_impl;
    // Released last, so a new pool cannot claim the arena while this one is still resetting it.
    g_arenaOwner.store(nullptr);
}

Pool& Pool::Get()
{
    return Kernel::Get().GetPool();
}

// Wrong types and IRQLs stop the machine; excessive size, an injected failure or an exhausted
// arena gives null, except for must-succeed requests. A successful block is filled with
// NewBlockFill, recorded in `live` and counted under its tag.
PVOID Pool::Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const platform::SourceLocation& caller)
{
    if (!IsValidType(type))
        Fatal("BAD_POOL_CALLER", "ExAllocatePoolWithTag(%d, %zu bytes, tag '%s') from %s: invalid pool type",
              static_cast<int>(type), bytes, TagText(tag).text, QualifiedFunctionName(caller.function_name()).c_str());
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        Fatal("IRQL_NOT_LESS_OR_EQUAL",
              "ExAllocatePoolWithTag(%s, %zu bytes, tag '%s') called at IRQL %u by %s (%s:%u): pool may only be "
              "allocated at IRQL <= DISPATCH_LEVEL",
              TypeName(type), bytes, TagText(tag).text, irql, QualifiedFunctionName(caller.function_name()).c_str(),
              caller.file_name(), static_cast<unsigned>(caller.line()));
    if (IsPaged(type) && irql >= DISPATCH_LEVEL)
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION",
              "ExAllocatePoolWithTag(%s, %zu bytes, tag '%s') called at IRQL %u by %s (%s:%u): paged pool may only "
              "be allocated below DISPATCH_LEVEL",
              TypeName(type), bytes, TagText(tag).text, irql, QualifiedFunctionName(caller.function_name()).c_str(),
              caller.file_name(), static_cast<unsigned>(caller.line()));

    // A must-succeed request has no failure path: it is never injected, and refusing it
    // stops the machine as the real kernel does.
    bool mustSucceed = type == NonPagedPoolMustSucceed;
    // Takes the pool's lock itself, so it may be called only before the lock is taken below; the
    // mutex is not recursive. That is why the exhausted case repeats these steps.
    auto refuse = [&](const char* why) -> PVOID {
        if (mustSucceed)
            Fatal("MUST_SUCCEED_POOL_EMPTY", "NonPagedPoolMustSucceed request of %zu bytes (tag '%s') by %s: %s", bytes,
                  TagText(tag).text, QualifiedFunctionName(caller.function_name()).c_str(), why);
        std::lock_guard lock(m_impl->lock);
        ++m_impl->StatsOf(tag).Failures;
        return nullptr;
    };
    // Limits the size before it enters the rounding and the sums below.
    if (bytes > MaximumBlockBytes)
        return refuse("size too large");
    // Requests refused for their size, and must-succeed ones, never reach the injector and do not
    // advance its count.
    if (!mustSucceed && m_injector.ShouldFail(tag))
        return refuse("injected failure");

    // As the real pool does, a block of a page or more starts on a page boundary (a driver
    // that maps whole pages into a process relies on it); cache-aligned types start on a
    // cache line.
    bool cacheAligned = (type & NonPagedPoolCacheAligned) != 0;
    // Page alignment takes precedence over a cache line once the request reaches PAGE_SIZE.
    uint64_t alignment = bytes >= PAGE_SIZE ? PAGE_SIZE : (cacheAligned ? kCacheLine : kAlignment);
    // A request for 0 bytes still takes 16, so it gets an address of its own.
    uint64_t userBytes = std::max<uint64_t>(AlignUp(bytes, kAlignment), kAlignment);
    // The last term is the most the aligned start can move, as extents begin on 16-byte multiples.
    // 100 bytes take 32 + 112 + 32 = 176; with 4096-byte pages, 4096 bytes take 32 + 4096 + 32 +
    // 4080 = 8240.
    uint64_t extentBytes = kRedZoneBytes + userBytes + kRedZoneBytes + (alignment - kAlignment);

    std::lock_guard lock(m_impl->lock);
    uint64_t extent = 0;
    if (!m_impl->Carve(extentBytes, extent))
    {
        if (mustSucceed)
            Fatal("MUST_SUCCEED_POOL_EMPTY",
                  "NonPagedPoolMustSucceed request of %zu bytes (tag '%s') by %s: pool "
                  "exhausted",
                  bytes, TagText(tag).text, QualifiedFunctionName(caller.function_name()).c_str());
        ++m_impl->StatsOf(tag).Failures;
        return nullptr;
    }
    UCHAR* start = m_impl->At(extent);
    // For a 4096-byte block in an extent at offset 0, the first page boundary past the red zone is
    // 4096, which leaves 4096 guard bytes in front and 48 behind.
    uintptr_t address = AlignUp(reinterpret_cast<uintptr_t>(start) + kRedZoneBytes, alignment);
    auto* user = reinterpret_cast<UCHAR*>(address);
#if POOL_ASAN
    // Just the requested bytes become addressable; the rounding and the red zones stay poisoned.
    ASAN_UNPOISON_MEMORY_REGION(user, bytes);
    std::memset(user, NewBlockFill, bytes);
#else
    // The order matters: guards cover the whole extent first, then the user bytes are overwritten,
    // so the padding after an odd size remains guarded.
    std::memset(start, kRedZoneFill, extentBytes);
    std::memset(user, NewBlockFill, bytes);
#endif
    m_impl->live.emplace(address, BlockRecord{extent, extentBytes, bytes, tag, type, caller});
    PoolTagStats& stats = m_impl->StatsOf(tag);
    ++stats.Allocations;
    ++stats.LiveBlocks;
    stats.LiveBytes += bytes;
    // The name is worked out only while counting is on, which spares other allocations the string
    // work.
    if (m_impl->countAllocators)
        ++m_impl->allocators[QualifiedFunctionName(caller.function_name())];
    return user;
}

// Switching on starts from empty counts; switching off keeps them, so they can be read afterwards.
void Pool::CountAllocators(bool on)
{
    std::lock_guard lock(m_impl->lock);
    if (on)
        m_impl->allocators.clear();
    m_impl->countAllocators = on;
}

std::vector<std::pair<std::string, ULONG>> Pool::AllocatorCounts() const
{
    std::lock_guard lock(m_impl->lock);
    return {m_impl->allocators.begin(), m_impl->allocators.end()};
}

// Demands the exact address that Allocate returned. Every check comes before the record is
// removed, and the extent goes into quarantine instead of straight back to the free maps.
void Pool::Free(PVOID address, ULONG expectedTag)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        Fatal("IRQL_NOT_LESS_OR_EQUAL",
              "ExFreePool(%p) called at IRQL %u: pool may only be freed at IRQL <= "
              "DISPATCH_LEVEL",
              address, irql);
    if (address == nullptr)
        Fatal("BAD_POOL_CALLER", "ExFreePool(NULL)");

    std::lock_guard lock(m_impl->lock);
    auto value = reinterpret_cast<uintptr_t>(address);
    auto it = m_impl->live.find(value);
    if (it == m_impl->live.end())
        Fatal("BAD_POOL_CALLER", "ExFreePool(%p): %s", address, m_impl->Describe(value).c_str());
    // A copy, because the record in the map is erased before its last use here.
    BlockRecord block = it->second;
    // An expected tag of 0 means that the caller gave none, and skips the comparison.
    if (expectedTag != 0 && block.tag != expectedTag)
        Fatal("BAD_POOL_CALLER", "ExFreePoolWithTag(%p, '%s'): the block's tag is '%s' (%zu bytes, allocated by %s)",
              address, TagText(expectedTag).text, TagText(block.tag).text, block.bytes,
              QualifiedFunctionName(block.caller.function_name()).c_str());
    // Can be tested only now, since the pool type comes from the block's record and not from the
    // caller.
    if (IsPaged(block.type) && irql >= DISPATCH_LEVEL)
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION",
              "ExFreePool(%p) of a paged block (tag '%s', allocated by %s) at IRQL %u: paged pool may only be "
              "freed below DISPATCH_LEVEL",
              address, TagText(block.tag).text, QualifiedFunctionName(block.caller.function_name()).c_str(), irql);
    // Has to run before the extent is filled below, which would wipe out any trace of an overrun.
    m_impl->CheckGuards(value, block);

    m_impl->live.erase(it);
    PoolTagStats& stats = m_impl->StatsOf(block.tag);
    ++stats.Frees;
    --stats.LiveBlocks;
    stats.LiveBytes -= block.bytes;
#if POOL_ASAN
    ASAN_POISON_MEMORY_REGION(m_impl->At(block.extent), block.extentBytes);
#else
    // Fills the red zones too, as CheckFreed expects one value across the whole extent.
    std::memset(m_impl->At(block.extent), kFreedFill, block.extentBytes);
#endif
    m_impl->Quarantine(value, block);
}

// Replaces the recorded caller, so later messages and leak reports name the new one. An address
// that is not a live block is ignored, and allocator counts already made do not change.
void Pool::RecordAllocator(PVOID address, const platform::SourceLocation& caller)
{
    std::lock_guard lock(m_impl->lock);
    auto it = m_impl->live.find(reinterpret_cast<uintptr_t>(address));
    if (it != m_impl->live.end())
        it->second.caller = caller;
}

// A snapshot ordered by the numeric value of the tag, including tags that have no live blocks
// left.
std::vector<PoolTagStats> Pool::Stats() const
{
    std::lock_guard lock(m_impl->lock);
    std::vector<PoolTagStats> result;
    result.reserve(m_impl->stats.size());
    for (const auto& [tag, stats] : m_impl->stats)
        result.push_back(stats);
    return result;
}

PoolTagStats Pool::StatsFor(ULONG tag) const
{
    std::lock_guard lock(m_impl->lock);
    // Looks up without StatsOf, so asking about an unknown tag does not add an entry for it.
    auto it = m_impl->stats.find(tag);
    if (it != m_impl->stats.end())
        return it->second;
    PoolTagStats none;
    none.Tag = tag;
    return none;
}

// Copies the records under the lock, ordered by address; the blocks themselves may be freed once
// it returns.
std::vector<PoolBlockInfo> Pool::LiveBlocks() const
{
    std::lock_guard lock(m_impl->lock);
    std::vector<PoolBlockInfo> result;
    result.reserve(m_impl->live.size());
    for (const auto& [address, block] : m_impl->live)
        result.push_back({reinterpret_cast<PVOID>(address), block.bytes, block.tag, block.type,
                          QualifiedFunctionName(block.caller.function_name())});
    return result;
}

bool Pool::IsLiveBlock(const void* address) const
{
    std::lock_guard lock(m_impl->lock);
    // True only for the start of a block, not for an address inside one.
    return m_impl->live.count(reinterpret_cast<uintptr_t>(address)) != 0;
}

// Checks all guards and quarantined blocks, gathers the leaks by tag, then empties the pool. A
// damaged block is fatal, so the list is returned only when the checks pass.
std::vector<std::string> Pool::CheckAndReset()
{
    std::lock_guard lock(m_impl->lock);
    for (const auto& [address, block] : m_impl->live)
        m_impl->CheckGuards(address, block);
    // Finds late writes to blocks that have not yet been pushed out of the quarantine.
    for (const QuarantinedBlock& entry : m_impl->quarantine)
        m_impl->CheckFreed(entry);

    struct Leak
    {
        ULONG blocks = 0;
        SIZE_T bytes = 0;
        // A set, so a function that leaked many blocks is named once. Two leaked blocks of 100 and
        // 28 bytes from it read "2 block(s), 128 bytes".
        std::set<std::string> allocators;
    };
    std::map<ULONG, Leak> leaks;
    for (const auto& [address, block] : m_impl->live)
    {
        Leak& leak = leaks[block.tag];
        ++leak.blocks;
        leak.bytes += block.bytes;
        leak.allocators.insert(QualifiedFunctionName(block.caller.function_name()));
    }
    std::vector<std::string> lines;
    for (const auto& [tag, leak] : leaks)
    {
        std::string line = "pool leak: tag '" + std::string(TagText(tag).text) + "': " + std::to_string(leak.blocks) +
                           " block(s), " + std::to_string(leak.bytes) + " bytes, allocated by ";
        bool first = true;
        for (const std::string& allocator : leak.allocators)
        {
            if (!first)
                line += ", ";
            line += allocator;
            first = false;
        }
        lines.push_back(std::move(line));
    }
    // Must follow the gathering above, which reads `live`. Pointers to leaked blocks are invalid
    // from here on.
    m_impl->Reset();
    return lines;
}

// Static and needs no pool; the first call may be what reserves the arena.
const Pool::Window& Pool::GetWindow()
{
    return TheArena().window;
}

// Tests the range only: red zones, freed blocks and free space count as well. IsLiveBlock answers
// for a single block.
bool Pool::IsKernelAddress(const void* address)
{
    const Window& window = GetWindow();
    auto value = reinterpret_cast<uintptr_t>(address);
    return value >= window.KernelBase && value < window.End;
}

bool Pool::IsUserWindowAddress(const void* address)
{
    const Window& window = GetWindow();
    auto value = reinterpret_cast<uintptr_t>(address);
    // KernelBase itself is excluded here and included in IsKernelAddress, so no address satisfies
    // both.
    return value >= window.Base && value < window.KernelBase;
}

} // namespace platform::km

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, platform::SourceLocation Caller)
{
    return platform::km::Pool::Get().Allocate(PoolType, NumberOfBytes, Tag, Caller);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, platform::SourceLocation Caller)
{
    // Shares one tag among all untagged requests, so they appear together in the statistics and
    // leak reports.
    return platform::km::Pool::Get().Allocate(PoolType, NumberOfBytes, platform::km::kUntagged, Caller);
}

VOID ExFreePool(PVOID P)
{
    // The 0 turns off Free's tag comparison, so this releases a block of any tag.
    platform::km::Pool::Get().Free(P, 0);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    // Passing a Tag of 0 therefore behaves just like ExFreePool.
    platform::km::Pool::Get().Free(P, Tag);
}
