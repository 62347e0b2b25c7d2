// Emit runs at DISPATCH_LEVEL: it must not allocate, even for a thread's first event or a
// provider's first use. Every operator new of this program is counted per thread.
#include "traced.h"

#include "sim/machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>

namespace
{
thread_local size_t t_allocations = 0;
}

void* operator new(size_t size)
{
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    return operator new(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}

namespace
{

// Allocations made by a thread's first events, on a thread of its own.
size_t AllocationsOfFirstEvents(platform::trace::Provider& provider)
{
    size_t allocations = SIZE_MAX;
    std::thread([&] {
        const size_t before = t_allocations;
        platform::trace::Emit(provider, "alloc.cpp", "First", platform::trace::EventKind::Entry, 0, 1);
        TRACE_ENTRY();
        TRACE_FAILURE(STATUS_NO_MEMORY);
        TRACE_EXIT(STATUS_NO_MEMORY);
        allocations = t_allocations - before;
    }).join();
    return allocations;
}

TEST(TraceEmit, DoesNotAllocate)
{
    {
        static platform::trace::Provider fresh{"zolvatracenoalloc", 0};
        EXPECT_EQ(AllocationsOfFirstEvents(fresh), 0u) << "with no machine";
        EXPECT_GT(fresh.Id, 0u);
    }
    sim::Machine machine;
    machine.RunFor(platform::kTicksPerMillisecond);
    static platform::trace::Provider fresh{"zolvatracenoalloc2", 0};
    EXPECT_EQ(AllocationsOfFirstEvents(fresh), 0u) << "on a virtual-time machine";
    EXPECT_EQ(TestEvents().size(), 3u);
}

} // namespace
