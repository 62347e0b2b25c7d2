// Memory descriptor lists over non-paged pool, and their user-mode mappings.
//
// An MDL here describes bytes of one live non-paged pool block. Mapping it for user mode maps
// the pages it spans a second time, from the pool's memfd, at free pages of the window's user
// part, so the kernel and user addresses differ but alias the same bytes. The user part is one
// range of pages shared by every process (UserSpace below); each mapping records the process it
// was made in, which alone may unmap it.
#include "platform/km/mdl.h"

#include "platform/km/fatal.h"
#include "platform/km/kernel.h"
#include "platform/km/kthread.h"
#include "platform/km/pool.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace platform::km
{

namespace
{

struct Mapping
{
    ULONG pages;
    ULONG byteCount;
    ULONG byteOffset;
    PMDL mdl;
    const Process* process; // identity only: an ended process's mappings are released first
    std::string processName;
};

// The user part of the window, in pages from its start. Its lock guards every field and is held
// across the mmap calls, so a range is never seen half mapped. Taken at IRQL <= APC_LEVEL
// (mapping and unmapping user pages may not run higher).
class UserSpace
{
public:
    std::mutex lock;
    std::map<uintptr_t, Mapping> mappings; // by the first user page's address

    // Next fit from the end of the latest range handed out: a range just released is reused
    // as late as possible, so a stale user address keeps faulting for a while.
    bool Take(uint64_t pages, uint64_t& first)
    {
        Initialise();
        for (int pass = 0; pass < 2; ++pass)
        {
            for (auto it = pass == 0 ? m_free.lower_bound(m_cursor) : m_free.begin(); it != m_free.end(); ++it)
            {
                if (it->second < pages)
                    continue;
                auto [start, count] = *it;
                m_free.erase(it);
                if (count > pages)
                    m_free.emplace(start + pages, count - pages);
                first = start;
                m_cursor = start + pages;
                return true;
            }
        }
        return false;
    }

    void Give(uint64_t first, uint64_t pages)
    {
        auto next = m_free.lower_bound(first);
        if (next != m_free.end() && first + pages == next->first)
        {
            pages += next->second;
            next = m_free.erase(next);
        }
        if (next != m_free.begin())
        {
            auto previous = std::prev(next);
            if (previous->first + previous->second == first)
            {
                first = previous->first;
                pages += previous->second;
                m_free.erase(previous);
            }
        }
        m_free.emplace(first, pages);
    }

private:
    void Initialise()
    {
        if (m_initialised)
            return;
        const Pool::Window& window = Pool::GetWindow();
        m_free.emplace(0, (window.KernelBase - window.Base) / PAGE_SIZE);
        m_initialised = true;
    }

    std::map<uint64_t, uint64_t> m_free; // first page -> pages
    uint64_t m_cursor = 0;
    bool m_initialised = false;
};

UserSpace& Space()
{
    static UserSpace space;
    return space;
}

uintptr_t UserPageAddress(uint64_t page)
{
    return Pool::GetWindow().Base + page * PAGE_SIZE;
}

uint64_t UserPageIndex(uintptr_t address)
{
    return (address - Pool::GetWindow().Base) / PAGE_SIZE;
}

// Puts user pages back to the reserved state of the window: no access, nothing behind them.
void MakeInaccessible(uintptr_t address, ULONG pages)
{
    void* result = mmap(reinterpret_cast<void*>(address), static_cast<size_t>(pages) * PAGE_SIZE, PROT_NONE,
                        MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (result == MAP_FAILED)
        Fatal("MEMORY_MANAGEMENT", "returning %u user page(s) at %p to the reserved window failed: %s", pages,
              reinterpret_cast<void*>(address), std::strerror(errno));
}

// Under the space's lock: the process field of `mdl` after one of its mappings went.
void RefreshMdlProcess(UserSpace& space, PMDL mdl)
{
    mdl->Process = nullptr;
    for (const auto& [page, mapping] : space.mappings)
    {
        if (mapping.mdl == mdl)
            mdl->Process = reinterpret_cast<PEPROCESS>(const_cast<Process*>(mapping.process));
    }
}

// The real routine raises an exception here; the caller's guard becomes its check for NULL.
PVOID RaiseMappingFailure()
{
    Kernel::Get().RecordMappingFailureRaised();
    return nullptr;
}

PVOID MapForUserMode(PMDL mdl)
{
    RequireIrqlAtMost(APC_LEVEL, "MmMapLockedPagesSpecifyCache(UserMode)");
    Process& process = CurrentProcess();
    // Kernel threads have no user address space to map into.
    if (process.IsSystem())
        return RaiseMappingFailure();
    if (Kernel::Get().MappingInjector().ShouldFail(0))
        return RaiseMappingFailure();

    const Pool::Window& window = Pool::GetWindow();
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    auto kernelPage = reinterpret_cast<uintptr_t>(mdl->StartVa);

    UserSpace& space = Space();
    std::lock_guard lock(space.lock);
    uint64_t first = 0;
    if (!space.Take(pages, first))
        return RaiseMappingFailure();
    uintptr_t user = UserPageAddress(first);
    void* mapped = mmap(reinterpret_cast<void*>(user), static_cast<size_t>(pages) * PAGE_SIZE, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED, window.MemFd, static_cast<off_t>(kernelPage - window.KernelBase));
    if (mapped == MAP_FAILED)
    {
        // The fixed range may have been partly replaced; put all of it back to reserved.
        MakeInaccessible(user, pages);
        space.Give(first, pages);
        return RaiseMappingFailure();
    }
    space.mappings.emplace(user, Mapping{pages, mdl->ByteCount, mdl->ByteOffset, mdl, &process, process.Name()});
    mdl->Process = reinterpret_cast<PEPROCESS>(&process);
    return reinterpret_cast<PVOID>(user + mdl->ByteOffset);
}

void RequireBuiltList(PMDL mdl, const char* routine)
{
    if (mdl == nullptr)
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION", "%s(NULL)", routine);
    if ((mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) == 0)
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION",
              "%s(%p): the list's pages are neither locked nor non-paged pool (MmBuildMdlForNonPagedPool was not "
              "called)",
              routine, static_cast<void*>(mdl));
}

} // namespace

std::vector<UserMappingInfo> UserMappingsOf(const Process& process)
{
    UserSpace& space = Space();
    std::lock_guard lock(space.lock);
    std::vector<UserMappingInfo> result;
    for (const auto& [page, mapping] : space.mappings)
    {
        if (mapping.process == &process)
            result.push_back(
                {reinterpret_cast<PVOID>(page + mapping.byteOffset), mapping.mdl, mapping.byteCount, mapping.pages});
    }
    return result;
}

std::vector<std::string> ReleaseUserMappings(const Process* process)
{
    struct Leak
    {
        uint64_t bytes = 0;
        uint64_t pages = 0;
    };
    std::map<std::string, Leak> leaks;
    UserSpace& space = Space();
    std::lock_guard lock(space.lock);
    for (auto it = space.mappings.begin(); it != space.mappings.end();)
    {
        Mapping& mapping = it->second;
        if (process != nullptr && mapping.process != process)
        {
            ++it;
            continue;
        }
        Leak& leak = leaks[mapping.processName];
        leak.bytes += mapping.byteCount;
        leak.pages += mapping.pages;
        MakeInaccessible(it->first, mapping.pages);
        space.Give(UserPageIndex(it->first), mapping.pages);
        PMDL mdl = mapping.mdl;
        it = space.mappings.erase(it);
        // The list is still live: IoFreeMdl of a mapped list is fatal.
        RefreshMdlProcess(space, mdl);
    }
    std::vector<std::string> lines;
    for (const auto& [name, leak] : leaks)
        lines.push_back("mapping leak: " + std::to_string(leak.bytes) + " bytes of " + std::to_string(leak.pages) +
                        " page(s) left mapped in process " + name);
    return lines;
}

} // namespace platform::km

using platform::km::Fatal;
using platform::km::kMdlTag;
using platform::km::Pool;

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp,
                   platform::SourceLocation Caller)
{
    (void)SecondaryBuffer;
    (void)ChargeQuota;
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    if (Irp != nullptr)
        Fatal("NOT_SUPPORTED", "IoAllocateMdl(%p, %u) with an IRP: attaching a list to an IRP is not supported",
              VirtualAddress, Length);
    auto start = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    if (Length == 0 || start + Length < start)
        return nullptr;
    auto* mdl = static_cast<PMDL>(Pool::Get().Allocate(NonPagedPool, sizeof(MDL), kMdlTag, Caller));
    if (mdl == nullptr)
        return nullptr;
    mdl->Next = nullptr;
    mdl->Size = static_cast<SHORT>(sizeof(MDL));
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    mdl->Process = nullptr;
    mdl->MappedSystemVa = nullptr;
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteCount = Length;
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl)
{
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeMdl");
    if (Mdl == nullptr)
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION", "IoFreeMdl(NULL)");
    platform::km::UserSpace& space = platform::km::Space();
    {
        std::lock_guard lock(space.lock);
        for (const auto& [page, mapping] : space.mappings)
        {
            if (mapping.mdl == Mdl)
                Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION",
                      "IoFreeMdl(%p): the list is still mapped at %p in process %s; MmUnmapLockedPages must come "
                      "first",
                      static_cast<void*>(Mdl), reinterpret_cast<void*>(page + mapping.byteOffset),
                      mapping.processName.c_str());
        }
    }
    Pool::Get().Free(Mdl, kMdlTag);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool");
    PMDL mdl = MemoryDescriptorList;
    if (mdl == nullptr)
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION", "MmBuildMdlForNonPagedPool(NULL)");
    auto* first = static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
    auto start = reinterpret_cast<uintptr_t>(first);
    uintptr_t end = start + mdl->ByteCount;
    if (!Pool::IsKernelAddress(first) || !Pool::IsKernelAddress(first + mdl->ByteCount - 1))
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION",
              "MmBuildMdlForNonPagedPool(%p): the list describes %p..%p (%u bytes), which is not non-paged pool",
              static_cast<void*>(mdl), static_cast<void*>(first), reinterpret_cast<void*>(end), mdl->ByteCount);
    bool inside = false;
    for (const platform::km::PoolBlockInfo& block : Pool::Get().LiveBlocks())
    {
        auto blockStart = reinterpret_cast<uintptr_t>(block.Address);
        if (start < blockStart || end > blockStart + block.Bytes)
            continue;
        if ((block.Type & 1) != 0)
            Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION",
                  "MmBuildMdlForNonPagedPool(%p): the list describes paged pool (block %p, allocated by %s)",
                  static_cast<void*>(mdl), block.Address, block.Allocator.c_str());
        inside = true;
        break;
    }
    if (!inside)
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION",
              "MmBuildMdlForNonPagedPool(%p): the list describes %p..%p (%u bytes), which does not lie inside one "
              "live pool block (freed, or past a block's end)",
              static_cast<void*>(mdl), static_cast<void*>(first), reinterpret_cast<void*>(end), mdl->ByteCount);
    mdl->MappedSystemVa = first;
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority)
{
    // Every page here is ordinary cached memory, and a user-mode failure raises whatever
    // BugCheckOnFailure says.
    (void)CacheType;
    (void)BugCheckOnFailure;
    (void)Priority;
    platform::km::RequireBuiltList(MemoryDescriptorList, "MmMapLockedPagesSpecifyCache");
    if (AccessMode == KernelMode)
    {
        platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache(KernelMode)");
        // Non-paged pool is mapped in system space already.
        return MemoryDescriptorList->MappedSystemVa;
    }
    if (AccessMode != UserMode)
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION", "MmMapLockedPagesSpecifyCache(%p): invalid access mode %d",
              static_cast<void*>(MemoryDescriptorList), AccessMode);
    if (RequestedAddress != nullptr)
        Fatal("NOT_SUPPORTED",
              "MmMapLockedPagesSpecifyCache(%p, UserMode) at a requested address (%p) is not supported",
              static_cast<void*>(MemoryDescriptorList), RequestedAddress);
    return platform::km::MapForUserMode(MemoryDescriptorList);
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    platform::km::RequireBuiltList(mdl, "MmUnmapLockedPages");
    if (Pool::IsKernelAddress(BaseAddress))
    {
        // A kernel-mode "mapping" of non-paged pool is the pool address itself: nothing to undo.
        platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "MmUnmapLockedPages");
        if (BaseAddress != mdl->MappedSystemVa)
            Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION",
                  "MmUnmapLockedPages(%p, %p): the system address of the list is %p", BaseAddress,
                  static_cast<void*>(mdl), mdl->MappedSystemVa);
        return;
    }
    platform::km::RequireIrqlAtMost(APC_LEVEL, "MmUnmapLockedPages(user address)");
    platform::km::Process& process = platform::km::CurrentProcess();
    platform::km::UserSpace& space = platform::km::Space();
    std::lock_guard lock(space.lock);
    auto page = reinterpret_cast<uintptr_t>(PAGE_ALIGN(BaseAddress));
    auto it = space.mappings.find(page);
    if (it == space.mappings.end())
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION",
              "MmUnmapLockedPages(%p, %p): no user mapping starts there (in process %s)", BaseAddress,
              static_cast<void*>(mdl), process.Name().c_str());
    platform::km::Mapping& mapping = it->second;
    if (mapping.mdl != mdl)
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION",
              "MmUnmapLockedPages(%p, %p): the mapping there was made from list %p, not this one", BaseAddress,
              static_cast<void*>(mdl), static_cast<void*>(mapping.mdl));
    if (reinterpret_cast<uintptr_t>(BaseAddress) != page + mapping.byteOffset)
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION",
              "MmUnmapLockedPages(%p, %p): not the address the mapping returned (%p)", BaseAddress,
              static_cast<void*>(mdl), reinterpret_cast<void*>(page + mapping.byteOffset));
    if (mapping.process != &process)
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION",
              "MmUnmapLockedPages(%p, %p) called in process %s: the mapping belongs to process %s, and only a "
              "thread running in that process may unmap it",
              BaseAddress, static_cast<void*>(mdl), process.Name().c_str(), mapping.processName.c_str());
    platform::km::MakeInaccessible(page, mapping.pages);
    space.Give(platform::km::UserPageIndex(page), mapping.pages);
    space.mappings.erase(it);
    platform::km::RefreshMdlProcess(space, mdl);
}
