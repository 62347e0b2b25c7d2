// What the fuzz harnesses share: reading fields off the front of an input (every byte string
// reads as something), writing them for seeds, and the checks that a machine which goes on
// after an input is as it was before it (queued work run, pool per tag unchanged).
#pragma once

#include "platform/km/pool.h"

#include <wdm.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace fuzz_support
{

using Bytes = std::vector<uint8_t>;

// Reads little-endian fields off the front of the input; past its end every field reads as
// zero and every run of bytes as what is left of it.
class Reader
{
public:
    explicit Reader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    bool AtEnd() const { return m_offset >= m_bytes.size(); }
    size_t Remaining() const { return AtEnd() ? 0 : m_bytes.size() - m_offset; }

    uint8_t U8() { return AtEnd() ? 0 : m_bytes[m_offset++]; }
    uint16_t U16()
    {
        uint16_t low = U8();
        return static_cast<uint16_t>(low | U8() << 8);
    }
    uint32_t U32()
    {
        uint32_t value = U16();
        return value | static_cast<uint32_t>(U16()) << 16;
    }
    // Up to `count` bytes; fewer when the input ends.
    Bytes Take(size_t count);

private:
    std::span<const uint8_t> m_bytes;
    size_t m_offset = 0;
};

void PutU16(Bytes& out, uint16_t value);
void PutU32(Bytes& out, uint32_t value);

// The pool tag as text ("USBA"), unprintable bytes as '.'.
std::string TagName(ULONG tag);

// Runs what DPCs and work items queued until neither queues more (each may queue the other).
// PASSIVE_LEVEL, on a thread of the running machine.
void DrainKernelQueues();

// Pool per tag counting only the live blocks not in `excluded` (the entries a driver's caches
// hold: they stay live pool blocks between uses).
std::vector<platform::km::PoolTagStats> PoolInUse(const std::unordered_set<const void*>& excluded);

// One line per tag whose live blocks or bytes in `now` differ from `before`, naming the
// allocators of the live blocks of that tag (those in `excluded` left out).
std::vector<std::string> PoolChanges(const std::vector<platform::km::PoolTagStats>& before,
                                     const std::vector<platform::km::PoolTagStats>& now,
                                     const std::unordered_set<const void*>& excluded = {});

// Heap allocations and frees made by every thread since the first call, through the sanitizer's
// hooks (zeros in a build without them). libFuzzer runs its leak check after an input that made
// more allocations than frees, and only then.
struct HeapCounts
{
    uint64_t allocations = 0;
    uint64_t frees = 0;
};
HeapCounts HeapCountsNow();
// Whether more allocations than frees were made since `before`.
bool HeapGrewSince(const HeapCounts& before);

// Makes the leak sanitizer (when the build has it) look for heap pointers in the live pool
// blocks too: a machine kept across inputs holds heap objects of the platform that only the
// driver's pool blocks point to, which it would otherwise report as leaked at every leak check.
// Covers the span from the lowest live block to the end of the highest; call it after every
// input that may be followed by a leak check (it re-registers the span only when it moved). No
// effect without the sanitizer.
void ScanLivePoolForHeapPointers();

} // namespace fuzz_support
