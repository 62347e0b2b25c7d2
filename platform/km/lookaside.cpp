// Non-paged lookaside lists. An entry is a pool block of the list's tag (or whatever the
// list's Allocate routine returns); a freed entry is kept on ListHead, linked through its
// first bytes, until Depth entries are cached, and goes back to pool after that. A cached
// entry stays a live pool block, so it is counted under the list's tag until the list is
// deleted. Every routine may run at IRQL <= DISPATCH_LEVEL: the cache is guarded by the
// list's Lock word, taken as a spin lock for a few instructions, never across a call out.
#include "platform/km/fatal.h"
#include "platform/km/kthread.h"
#include "platform/km/pool.h"

#include <wdm.h>

#include <algorithm>
#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#define LOOKASIDE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOOKASIDE_ASAN 1
#endif
#endif
#ifndef LOOKASIDE_ASAN
#define LOOKASIDE_ASAN 0
#endif

#if LOOKASIDE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace
{

// Depth 0 (what drivers pass): the system's largest depth, which the depth of a busy list
// grows to, so that a stream whose nodes in use swing by a few hundred reuses them rather
// than going back to pool.
constexpr USHORT kDefaultDepth = 256;
constexpr USHORT kInitialized = 1;

class CacheLock
{
public:
    explicit CacheLock(PNPAGED_LOOKASIDE_LIST list) : m_word(list->Lock)
    {
        while (m_word.exchange(1, std::memory_order_acquire) != 0)
        {
            while (m_word.load(std::memory_order_relaxed) != 0)
                __builtin_ia32_pause();
        }
    }
    ~CacheLock() { m_word.store(0, std::memory_order_release); }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    std::atomic_ref<ULONG_PTR> m_word;
};

void Count(ULONG& counter)
{
    std::atomic_ref<ULONG>(counter).fetch_add(1, std::memory_order_relaxed);
}

// Every entry holds at least the link that chains it while it is cached.
SIZE_T EntryBytes(PNPAGED_LOOKASIDE_LIST list)
{
    return std::max<SIZE_T>(list->Size, sizeof(SINGLE_LIST_ENTRY));
}

void RequireInitialized(PNPAGED_LOOKASIDE_LIST list, const char* routine)
{
    if (list == nullptr || list->Initialized != kInitialized)
        platform::km::Fatal("BAD_POOL_CALLER", "%s(%p): the lookaside list is not initialised", routine,
                            static_cast<void*>(list));
}

// While cached, the bytes of a pool entry past its link are not the caller's.
void HideCachedEntry(PNPAGED_LOOKASIDE_LIST list, PVOID entry)
{
#if LOOKASIDE_ASAN
    if (list->Allocate == nullptr)
        ASAN_POISON_MEMORY_REGION(static_cast<char*>(entry) + sizeof(SINGLE_LIST_ENTRY),
                                  EntryBytes(list) - sizeof(SINGLE_LIST_ENTRY));
#else
    (void)list;
    (void)entry;
#endif
}

// Without a Free routine an entry goes back with ExFreePool, as the real list does (no
// check of its tag).
void ReleaseEntry(PNPAGED_LOOKASIDE_LIST list, PVOID entry)
{
    if (list->Free != nullptr)
        list->Free(entry);
    else
        ExFreePool(entry);
}

} // namespace

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                     ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    UNREFERENCED_PARAMETER(Flags);
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "ExInitializeNPagedLookasideList");
    if (Size > 0xFFFFFFFFu)
        platform::km::Fatal("BAD_POOL_CALLER", "ExInitializeNPagedLookasideList(%p): entry size %zu is too large",
                            static_cast<void*>(Lookaside), Size);
    Lookaside->ListHead.Next = nullptr;
    Lookaside->Lock = 0;
    Lookaside->Depth = Depth != 0 ? Depth : kDefaultDepth;
    Lookaside->MaximumDepth = Lookaside->Depth;
    Lookaside->Count = 0;
    Lookaside->TotalAllocates = 0;
    Lookaside->AllocateMisses = 0;
    Lookaside->TotalFrees = 0;
    Lookaside->FreeMisses = 0;
    Lookaside->Type = NonPagedPool;
    Lookaside->Tag = Tag;
    Lookaside->Size = static_cast<ULONG>(Size);
    Lookaside->Allocate = Allocate;
    Lookaside->Free = Free;
    Lookaside->Initialized = kInitialized;
}

VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "ExDeleteNPagedLookasideList");
    RequireInitialized(Lookaside, "ExDeleteNPagedLookasideList");
    PSINGLE_LIST_ENTRY cached;
    {
        CacheLock lock(Lookaside);
        cached = Lookaside->ListHead.Next;
        Lookaside->ListHead.Next = nullptr;
        Lookaside->Count = 0;
        Lookaside->Initialized = 0;
    }
    while (cached != nullptr)
    {
        PSINGLE_LIST_ENTRY next = cached->Next;
        ReleaseEntry(Lookaside, cached);
        cached = next;
    }
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, platform::SourceLocation Caller)
{
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "ExAllocateFromNPagedLookasideList");
    RequireInitialized(Lookaside, "ExAllocateFromNPagedLookasideList");
    Count(Lookaside->TotalAllocates);
    PSINGLE_LIST_ENTRY entry;
    {
        CacheLock lock(Lookaside);
        entry = Lookaside->ListHead.Next;
        if (entry != nullptr)
        {
            Lookaside->ListHead.Next = entry->Next;
            --Lookaside->Count;
        }
    }
    if (entry != nullptr)
    {
        if (Lookaside->Allocate == nullptr)
        {
#if LOOKASIDE_ASAN
            ASAN_UNPOISON_MEMORY_REGION(entry, EntryBytes(Lookaside));
#endif
            // As a new block: the previous user's contents must not look like a fresh entry.
            __builtin_memset(static_cast<void*>(entry), platform::km::Pool::NewBlockFill, EntryBytes(Lookaside));
            platform::km::Pool::Get().RecordAllocator(entry, Caller);
        }
        return entry;
    }
    Count(Lookaside->AllocateMisses);
    if (Lookaside->Allocate != nullptr)
        return Lookaside->Allocate(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
    return ExAllocatePoolWithTag(Lookaside->Type, EntryBytes(Lookaside), Lookaside->Tag, Caller);
}

VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "ExFreeToNPagedLookasideList");
    RequireInitialized(Lookaside, "ExFreeToNPagedLookasideList");
    if (Entry == nullptr)
        platform::km::Fatal("BAD_POOL_CALLER", "ExFreeToNPagedLookasideList(%p, NULL)", static_cast<void*>(Lookaside));
    if (Lookaside->Allocate == nullptr && !platform::km::Pool::Get().IsLiveBlock(Entry))
        platform::km::Fatal("BAD_POOL_CALLER",
                            "ExFreeToNPagedLookasideList(%p, %p): the entry is not a live pool block (freed twice, "
                            "or never allocated)",
                            static_cast<void*>(Lookaside), Entry);
    Count(Lookaside->TotalFrees);
    auto* link = static_cast<PSINGLE_LIST_ENTRY>(Entry);
    {
        CacheLock lock(Lookaside);
        for (PSINGLE_LIST_ENTRY cached = Lookaside->ListHead.Next; cached != nullptr; cached = cached->Next)
        {
            if (cached == link)
                platform::km::Fatal("BAD_POOL_CALLER",
                                    "ExFreeToNPagedLookasideList(%p, %p): the entry is already on the list (freed "
                                    "twice)",
                                    static_cast<void*>(Lookaside), Entry);
        }
        if (Lookaside->Count < Lookaside->Depth)
        {
            link->Next = Lookaside->ListHead.Next;
            Lookaside->ListHead.Next = link;
            ++Lookaside->Count;
            HideCachedEntry(Lookaside, Entry);
            return;
        }
    }
    Count(Lookaside->FreeMisses);
    ReleaseEntry(Lookaside, Entry);
}
