// Control side of the kernel pool, for the simulated machine and the tests. The system
// reaches the pool only through ExAllocatePoolWithTag / ExFreePool and the lookaside lists.
//
// Every pool block lives in one arena that is mapped from a memfd inside the MAP_32BIT
// window (below 2 GB), so its addresses fit in 32 bits as on the target, and its pages can
// be mapped a second time for a user process. The window's upper part holds kernel pool;
// its lower part is kept for user mappings. Each block has red zones on both sides, and a
// freed block waits in quarantine before its space is reused. Under AddressSanitizer red
// zones and freed blocks are poisoned, so a stray access is reported where it happens;
// otherwise guard bytes are checked when a block is freed, when it leaves quarantine and
// at teardown.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace platform::km
{

// Decides which allocations fail, for the tests of failure paths. Shared by the pool and
// by every tagged allocation the platform makes for the system (IRPs, MDLs, work items,
// configuration requests...). Disarmed by default. Thread-safe.
class FaultInjector
{
public:
    // Tag 0 matches every tag.
    void FailNth(ULONG n, ULONG tag = 0);   // the nth matching allocation from now, once
    void FailEvery(ULONG n, ULONG tag = 0); // every nth matching allocation
    void FailRandomly(double probability, uint64_t seed, ULONG tag = 0);
    void Disarm();

    // Called once per allocation attempt: TRUE when this one must fail.
    bool ShouldFail(ULONG tag);
    ULONG InjectedFailures() const;

private:
    enum class Mode
    {
        Off,
        Nth,
        Every,
        Random
    };
    mutable std::mutex m_lock;
    Mode m_mode = Mode::Off;
    ULONG m_tag = 0;
    ULONG m_n = 0;
    ULONG m_seen = 0;
    double m_probability = 0;
    std::mt19937_64 m_random;
    ULONG m_injected = 0;
};

struct PoolTagStats
{
    ULONG Tag = 0;
    ULONG LiveBlocks = 0;
    SIZE_T LiveBytes = 0;
    ULONG Allocations = 0;
    ULONG Frees = 0;
    ULONG Failures = 0; // refused or injected
};

struct PoolBlockInfo
{
    PVOID Address = nullptr;
    SIZE_T Bytes = 0;
    ULONG Tag = 0;
    POOL_TYPE Type = NonPagedPool;
    std::string Allocator; // function that allocated it
};

// The pool of one machine. Created and installed by the kernel state (platform::km::Kernel).
class Pool
{
public:
    Pool();
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    static Pool& Get(); // the installed machine's pool; fatal when there is none

    // Largest block the pool gives; anything larger fails as an absurd size.
    static constexpr SIZE_T MaximumBlockBytes = 64u << 20;
    // Every byte of a new block holds this value (never zero, so a caller that relies on
    // zeroed pool shows up).
    static constexpr UCHAR NewBlockFill = 0xC5;

    PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const platform::SourceLocation& caller);
    // expectedTag 0: any tag. A wrong tag, an unknown address or a second free is fatal;
    // so are overwritten guard bytes.
    void Free(PVOID address, ULONG expectedTag);
    // A live block handed out again without going back to pool (a cached lookaside entry):
    // a leak of it then names its latest taker.
    void RecordAllocator(PVOID address, const platform::SourceLocation& caller);

    // For the platform's own allocations made on the system's behalf (same accounting).
    FaultInjector& Injector() { return m_injector; }

    std::vector<PoolTagStats> Stats() const;
    // Counts successful allocations by the function that made them, from when it is turned on
    // (which forgets earlier counts) until it is turned off; off by default. For a benchmark's
    // check that a steady stream allocates nothing.
    void CountAllocators(bool on);
    std::vector<std::pair<std::string, ULONG>> AllocatorCounts() const;
    PoolTagStats StatsFor(ULONG tag) const;
    std::vector<PoolBlockInfo> LiveBlocks() const;
    bool IsLiveBlock(const void* address) const;

    // Checks the guard bytes of every live and quarantined block (fatal on damage), then
    // returns one line per leaked tag: "pool leak: tag 'USBA': 2 block(s), 96 bytes,
    // allocated by CUSBCL::Initialize" (empty when nothing is left). Frees what was left,
    // so the next machine starts clean.
    std::vector<std::string> CheckAndReset();

    // The window below 2 GB. The kernel part holds pool; the user part is free for user
    // mappings of pool pages.
    struct Window
    {
        uintptr_t Base;       // start of the user part
        uintptr_t KernelBase; // start of the kernel part (pool)
        uintptr_t End;
        int MemFd; // backs the kernel part; offset 0 is KernelBase
    };
    static const Window& GetWindow();
    static bool IsKernelAddress(const void* address);
    static bool IsUserWindowAddress(const void* address);

private:
    struct Impl;
    Impl* m_impl;
    FaultInjector m_injector;
};

} // namespace platform::km
