// Objects of the driver that live in non-paged pool. A kernel `new` cannot throw: it answers
// NULL when the pool is exhausted (the constructor then does not run), and the caller checks.
// Memory comes zeroed, so every member a constructor leaves alone reads 0.
#pragma once

#include <wdm.h>

#include "pool_alloc.h"

class CPoolObject
{
public:
    static void* operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept
    {
        return AllocateZeroed(Size, PoolType, Tag);
    }
    static void operator delete(void* Memory) noexcept
    {
        if (Memory != NULL)
            ExFreePool(Memory);
    }
    // Called only when a constructor throws, which none of ours does.
    static void operator delete(void* Memory, POOL_TYPE, ULONG) noexcept { operator delete(Memory); }
};
