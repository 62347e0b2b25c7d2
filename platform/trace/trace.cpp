// The trace sink: a preallocated ring of records that any thread may write at any IRQL up
// to DISPATCH_LEVEL. Emit claims a record with one atomic increment of the write index and
// publishes it with a per-record sequence stamp (a seqlock per record): odd while being
// written, 2 * (index + 1) once complete. A reader keeps a record only when the stamp is the
// complete stamp of the index it expects both before and after copying the fields, so a
// record being rewritten by a later lap is skipped, not returned torn. Every field is an
// atomic so that the concurrent copy is not a data race.
#include "platform/trace/sink.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <thread>

namespace platform::trace
{
namespace
{

constexpr uint64_t kMask = kSinkCapacity - 1;
static_assert((kSinkCapacity & kMask) == 0, "the ring's capacity is a power of two");

struct alignas(64) Record
{
    std::atomic<uint64_t> stamp; // 0: never written; odd: being written; 2 * (index + 1): complete
    std::atomic<uint64_t> time;
    std::atomic<const Provider*> provider;
    std::atomic<const char*> group;
    std::atomic<const char*> function;
    std::atomic<int32_t> status;
    std::atomic<uint32_t> line;
    std::atomic<uint32_t> thread;
    std::atomic<uint8_t> kind;
};

// Zero-initialised static storage: nothing is allocated, before or after main.
Record g_ring[kSinkCapacity];
std::atomic<uint64_t> g_next{0};      // index of the next record to claim
std::atomic<uint64_t> g_abandoned{0}; // claims given up because the record was busy
std::atomic<uint64_t> g_clearedAt{0}; // g_next at the last Clear
std::atomic<uint64_t> g_abandonedAtClear{0};

constexpr uint32_t kMaxProviders = 64;
constexpr uint32_t kClaiming = UINT32_MAX; // a provider's Id while its first emitter assigns it
std::atomic<const Provider*> g_providers[kMaxProviders];
std::atomic<uint32_t> g_providerCount{0};

std::atomic<uint32_t> g_threadCount{0};
// initial-exec: reading it never calls into the dynamic linker (which may allocate).
thread_local uint32_t t_thread __attribute__((tls_model("initial-exec"))) = 0;

void AssignProviderId(Provider& provider) noexcept
{
    // One emitter wins the claim and takes the next slot; an emitter that loses the race
    // does not wait: its event carries the provider's address, and the Id is read later.
    std::atomic_ref<uint32_t> id(provider.Id);
    uint32_t expected = 0;
    if (!id.compare_exchange_strong(expected, kClaiming, std::memory_order_acq_rel))
        return;
    uint32_t index = g_providerCount.fetch_add(1, std::memory_order_acq_rel);
    if (index < kMaxProviders)
        g_providers[index].store(&provider, std::memory_order_release);
    id.store(index + 1, std::memory_order_release);
}

uint32_t ThreadNumber() noexcept
{
    if (t_thread == 0)
        t_thread = g_threadCount.fetch_add(1, std::memory_order_relaxed) + 1;
    return t_thread;
}

// Machine time: the clock reads it without a lock, so tracing never waits for it.
Ticks Stamp() noexcept
{
    Clock* clock = Clock::Current();
    return clock != nullptr ? clock->Now() : 0;
}

constexpr uint64_t CompleteStamp(uint64_t index)
{
    return 2 * (index + 1);
}

// Copies record `index` when it is complete and still holds that index.
bool ReadRecord(uint64_t index, Event& out)
{
    const Record& r = g_ring[index & kMask];
    const uint64_t before = r.stamp.load(std::memory_order_acquire);
    if (before != CompleteStamp(index))
        return false;
    out.sequence = index;
    out.time = r.time.load(std::memory_order_relaxed);
    out.provider = r.provider.load(std::memory_order_relaxed);
    out.group = r.group.load(std::memory_order_relaxed);
    out.function = r.function.load(std::memory_order_relaxed);
    out.status = r.status.load(std::memory_order_relaxed);
    out.line = r.line.load(std::memory_order_relaxed);
    out.thread = r.thread.load(std::memory_order_relaxed);
    out.kind = static_cast<EventKind>(r.kind.load(std::memory_order_relaxed));
    std::atomic_thread_fence(std::memory_order_acquire);
    return r.stamp.load(std::memory_order_relaxed) == before;
}

} // namespace

void Emit(Provider& provider, const char* group, const char* function, EventKind kind, int32_t status,
          uint32_t line) noexcept
{
    if (std::atomic_ref<uint32_t>(provider.Id).load(std::memory_order_acquire) == 0)
        AssignProviderId(provider);
    const Ticks time = Stamp();
    const uint32_t thread = ThreadNumber();

    const uint64_t index = g_next.fetch_add(1, std::memory_order_relaxed);
    Record& r = g_ring[index & kMask];
    // Take the record over from whatever complete lap it holds. If an earlier lap's writer is
    // still inside it (odd stamp) or a later lap already took it, give this event up rather
    // than wait: it counts as dropped.
    uint64_t current = r.stamp.load(std::memory_order_relaxed);
    for (;;)
    {
        if ((current & 1) != 0 || current >= CompleteStamp(index))
        {
            g_abandoned.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (r.stamp.compare_exchange_weak(current, CompleteStamp(index) - 1, std::memory_order_relaxed))
            break;
    }
    std::atomic_thread_fence(std::memory_order_release);
    r.time.store(time, std::memory_order_relaxed);
    r.provider.store(&provider, std::memory_order_relaxed);
    r.group.store(group, std::memory_order_relaxed);
    r.function.store(function, std::memory_order_relaxed);
    r.status.store(status, std::memory_order_relaxed);
    r.line.store(line, std::memory_order_relaxed);
    r.thread.store(thread, std::memory_order_relaxed);
    r.kind.store(static_cast<uint8_t>(kind), std::memory_order_relaxed);
    r.stamp.store(CompleteStamp(index), std::memory_order_release);
}

std::vector<Event> Snapshot()
{
    const uint64_t end = g_next.load(std::memory_order_acquire);
    uint64_t begin = g_clearedAt.load(std::memory_order_acquire);
    if (begin > end) // cleared after `end` was read
        begin = end;
    if (end - begin > kSinkCapacity)
        begin = end - kSinkCapacity;
    std::vector<Event> events;
    events.reserve(end - begin);
    Event event{};
    for (uint64_t index = begin; index < end; ++index)
        if (ReadRecord(index, event))
            events.push_back(event);
    return events;
}

void Clear()
{
    g_abandonedAtClear.store(g_abandoned.load(std::memory_order_acquire), std::memory_order_release);
    g_clearedAt.store(g_next.load(std::memory_order_acquire), std::memory_order_release);
}

uint64_t Dropped()
{
    const uint64_t emitted = g_next.load(std::memory_order_acquire) - g_clearedAt.load(std::memory_order_acquire);
    const uint64_t overwritten = emitted > kSinkCapacity ? emitted - kSinkCapacity : 0;
    return overwritten +
           (g_abandoned.load(std::memory_order_acquire) - g_abandonedAtClear.load(std::memory_order_acquire));
}

std::vector<const Provider*> Providers()
{
    std::vector<const Provider*> providers;
    uint32_t count = g_providerCount.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count && i < kMaxProviders; ++i)
    {
        // A slot is published just after its count: an emitter may still be between the two.
        const Provider* provider = g_providers[i].load(std::memory_order_acquire);
        if (provider != nullptr)
            providers.push_back(provider);
    }
    return providers;
}

const char* KindName(EventKind kind)
{
    switch (kind)
    {
    case EventKind::Entry:
        return "entry";
    case EventKind::Exit:
        return "exit";
    case EventKind::Failure:
        return "failure";
    case EventKind::Message:
        return "message";
    }
    return "?";
}

namespace
{
std::string FormatTail(const Event& event, bool withLine)
{
    char line[16] = "";
    if (withLine)
        std::snprintf(line, sizeof(line), ":%" PRIu32, event.line);
    char status[16] = "";
    if (event.kind != EventKind::Entry)
        std::snprintf(status, sizeof(status), " 0x%08" PRIX32, static_cast<uint32_t>(event.status));
    std::string text = event.provider != nullptr && event.provider->Name != nullptr ? event.provider->Name : "?";
    text += ' ';
    text += event.group != nullptr ? event.group : "?";
    text += line;
    text += ' ';
    text += event.function != nullptr ? event.function : "?";
    text += ' ';
    text += KindName(event.kind);
    text += status;
    return text;
}
} // namespace

std::string Format(const Event& event)
{
    return FormatTail(event, false);
}

std::string FormatDetailed(const Event& event)
{
    char head[48];
    std::snprintf(head, sizeof(head), "%" PRIu64 ".%07" PRIu64 " t%" PRIu32 " ", event.time / kTicksPerSecond,
                  event.time % kTicksPerSecond, event.thread);
    return head + FormatTail(event, true);
}

} // namespace platform::trace
