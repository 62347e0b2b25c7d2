// Control side of the user mappings that MmMapLockedPagesSpecifyCache makes, for the kernel's
// teardown and the tests. The system sees only the routines of <wdm.h>.
//
// A user mapping is a second mapping of pool pages (the memfd that backs the kernel part of the
// window below 2 GB) at free pages of the window's user part. Every process draws its mappings
// from that one user part, so no two mappings of any processes overlap, and an unmapped range
// goes back to PROT_NONE: a stale user address faults.
#pragma once

#include "platform/km/object_manager.h"

#include <wdm.h>

#include <string>
#include <vector>

namespace platform::km
{

// The tag of the pool blocks that hold MDLs: "Mdl " in memory.
constexpr ULONG kMdlTag = ' ldM';

struct UserMappingInfo
{
    PVOID Base;      // what MmMapLockedPagesSpecifyCache returned
    PMDL Mdl;        // the list it was made from
    ULONG ByteCount; // bytes the list describes
    ULONG Pages;     // whole pages mapped
};

// The mappings `process` holds, lowest address first.
std::vector<UserMappingInfo> UserMappingsOf(const Process& process);

// Unmaps what `process` (every process, when NULL) still holds, as the process's end would, and
// returns one line per process: "mapping leak: 2064 bytes of 1 page(s) left mapped in process
// asio host". The lists stay allocated (their owner frees them), but no longer have a mapping.
std::vector<std::string> ReleaseUserMappings(const Process* process);

} // namespace platform::km
