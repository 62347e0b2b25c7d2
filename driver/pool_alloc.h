// Zeroed pool blocks of the driver, and the byte count of an array of them that cannot wrap.
#pragma once

#include <wdm.h>

#include "pool_tags.h"

// Bytes of Count elements of Size bytes, computed in 64 bits; a size that does not fit in 32
// bits asks for 0xFFFFFFFF bytes, which the pool refuses. Both factors are below 2^32, so the
// product cannot wrap.
inline SIZE_T ArrayBytes(ULONGLONG Count, ULONGLONG Size)
{
    ULONGLONG bytes = Count * Size;
    return bytes > MAXULONG ? SIZE_T(MAXULONG) : SIZE_T(bytes);
}

// Bytes of zeroed pool, or NULL without memory. Non-paged pool: IRQL <= DISPATCH_LEVEL.
inline PVOID AllocateZeroed(SIZE_T Bytes, POOL_TYPE PoolType = NonPagedPool, ULONG Tag = POOL_TAG_USBA)
{
    PVOID memory = ExAllocatePoolWithTag(PoolType, Bytes, Tag);
    if (memory != NULL)
        RtlZeroMemory(memory, Bytes);
    return memory;
}
