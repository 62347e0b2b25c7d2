/*
 * Runs queued DPC routines on a fixed set of system threads. KeInitializeDpc and
 * KeSetTargetProcessorDpc prepare a KDPC, KeInsertQueueDpc hands it to Insert, which links it into
 * one thread's list, and ThreadMain unlinks it and calls its routine. A non-null DpcData marks a
 * DPC as queued, and it changes together with the list links under the lock. The pending count
 * drops only when a DPC is removed or its routine has returned, so Drain and Stop wait for running
 * routines too. Start must run before queued DPCs can execute.
 */
#include "platform/km/dpc_queue.h"

#include "platform/km/cpu_accounting.h"
#include "platform/km/fatal.h"
#include "platform/km/kernel.h"
#include "platform/km/kthread.h"

#include <string>

namespace platform::km
{

namespace
{

constexpr UCHAR kDpcObject = 0x13;
constexpr UCHAR kMediumImportance = 1;

// Set for the life of a DPC thread; the thread belongs to one machine only.
thread_local int t_dpcThread = -1;

} // namespace

DpcQueue::DpcQueue(unsigned threads)
{
    KeInitializeSpinLock(&m_lock);
    // Starts signalled because nothing is pending, so a Drain before the first Insert returns at
    // once.
    KeInitializeEvent(&m_idle, NotificationEvent, TRUE);
    for (unsigned i = 0; i < threads; ++i)
    {
        auto thread = std::make_unique<Thread>();
        thread->owner = this;
        thread->index = i;
        // An empty list is a head that points to itself. Its address must stay fixed, which is why
        // each Thread has its own heap allocation and the vector moves only pointers.
        thread->items.Flink = thread->items.Blink = &thread->items;
        KeInitializeSemaphore(&thread->ready, 0, MAXLONG);
        m_threads.push_back(std::move(thread));
    }
}

DpcQueue::~DpcQueue() = default;

void DpcQueue::Start()
{
    // Each system thread keeps a raw pointer to its Thread, so the queue must outlive it; Stop
    // waits for that.
    for (auto& thread : m_threads)
        thread->thread = CreateSystemThread(ThreadMain, thread.get(), "dpc " + std::to_string(thread->index), true);
}

CCHAR DpcQueue::ThreadForKey(ULONG_PTR key) const
{
    // Keys are mostly addresses: mix the bits so that neighbouring objects spread out.
    uint64_t mixed = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull;
    // The upper half of the product is used because the multiplication carries the key's low bits
    // into it. With two threads, key 1 gives 0x9E3779B9, which is odd, so index 1. The modulo
    // needs at least one thread.
    return static_cast<CCHAR>((mixed >> 32) % m_threads.size());
}

BOOLEAN DpcQueue::Insert(PRKDPC dpc, PVOID argument1, PVOID argument2)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeInsertQueueDpc");
    unsigned target = 0;
    // Number is one-based and 0 means unbound: a stored 2 selects thread 1. An unbound DPC stays
    // on the calling DPC thread, or goes to thread 0 when queued from elsewhere.
    if (dpc->Number != 0)
    {
        target = dpc->Number - 1u;
        if (target >= m_threads.size())
            Fatal("INVALID_PROCESSOR_INDEX", "KeInsertQueueDpc(%p): bound to DPC thread %u, but the machine has %zu",
                  static_cast<void*>(dpc), target, m_threads.size());
    }
    else if (t_dpcThread >= 0)
    {
        target = static_cast<unsigned>(t_dpcThread);
    }
    Thread& thread = *m_threads[target];

    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    if (m_stopping)
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION", "KeInsertQueueDpc(%p) after the machine began to shut down",
              static_cast<void*>(dpc));
    // A DPC that is still queued keeps its first arguments and its place; the new arguments are
    // dropped.
    if (dpc->DpcData != nullptr)
    {
        KeReleaseSpinLock(&m_lock, irql);
        return FALSE;
    }
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = &thread;
    // Links at the tail, which keeps the order first in, first out. In an empty list Blink is the
    // head itself, so the same four assignments also set the head's Flink.
    dpc->DpcListEntry.Flink = &thread.items;
    dpc->DpcListEntry.Blink = thread.items.Blink;
    thread.items.Blink->Flink = &dpc->DpcListEntry;
    thread.items.Blink = &dpc->DpcListEntry;
    // Only the step from 0 to 1 clears the event. Doing it under the lock keeps it in order with
    // the set on the way back to 0.
    if (m_pending++ == 0)
        KeClearEvent(&m_idle);
    ++m_queuedTotal;
    KeReleaseSpinLock(&m_lock, irql);
    // From here only the thread is touched, since the DPC may already have run and been freed once
    // the lock is released.
    KeReleaseSemaphore(&thread.ready, IO_NO_INCREMENT, 1, FALSE);
    return TRUE;
}

// TRUE means the routine will not run for that insertion. FALSE also covers a DPC that ThreadMain
// has already unlinked, whose routine may still be running.
BOOLEAN DpcQueue::Remove(PRKDPC dpc)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeRemoveQueueDpc");
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    if (dpc->DpcData == nullptr)
    {
        KeReleaseSpinLock(&m_lock, irql);
        return FALSE;
    }
    // The thread's semaphore keeps the count; it wakes, finds nothing for it, and waits again.
    dpc->DpcListEntry.Blink->Flink = dpc->DpcListEntry.Flink;
    dpc->DpcListEntry.Flink->Blink = dpc->DpcListEntry.Blink;
    dpc->DpcListEntry.Flink = dpc->DpcListEntry.Blink = &dpc->DpcListEntry;
    dpc->DpcData = nullptr;
    if (--m_pending == 0)
        KeSetEvent(&m_idle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_lock, irql);
    return TRUE;
}

VOID DpcQueue::ThreadMain(PVOID context)
{
    auto* self = static_cast<Thread*>(context);
    DpcQueue* queue = self->owner;
    t_dpcThread = static_cast<int>(self->index);
    for (;;)
    {
        KeWaitForSingleObject(&self->ready, Executive, KernelMode, FALSE, nullptr);
        KIRQL irql;
        KeAcquireSpinLock(&queue->m_lock, &irql);
        // The stop flag is looked at only when the list is empty, so DPCs still queued run before
        // the thread ends.
        if (self->items.Flink == &self->items)
        {
            // A count left by a removed DPC, or the stop count.
            bool stopping = queue->m_stopping;
            KeReleaseSpinLock(&queue->m_lock, irql);
            if (stopping)
                break;
            continue;
        }
        LIST_ENTRY* entry = self->items.Flink;
        entry->Blink->Flink = entry->Flink;
        entry->Flink->Blink = entry->Blink;
        entry->Flink = entry->Blink = entry;
        // The routine may queue the DPC again or free it: take what it needs first.
        PKDPC dpc = CONTAINING_RECORD(entry, KDPC, DpcListEntry);
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID deferredContext = dpc->DeferredContext;
        PVOID argument1 = dpc->SystemArgument1;
        PVOID argument2 = dpc->SystemArgument2;
        // Cleared before the call so that the routine can queue the same DPC again; otherwise
        // Insert would return FALSE.
        dpc->DpcData = nullptr;
        // Drops the lock but stays at DISPATCH_LEVEL for the routine. The IRQL saved in irql is
        // restored by the last release in the loop.
        KeReleaseSpinLockFromDpcLevel(&queue->m_lock);

        {
            cpu::CallbackScope timing(reinterpret_cast<const void*>(routine));
            routine(dpc, deferredContext, argument1, argument2);
        }
        if (KeGetCurrentIrql() != DISPATCH_LEVEL)
            Fatal("IRQL_UNEXPECTED_VALUE", "DPC routine %p returned at IRQL %u (it runs and must return at %u)",
                  reinterpret_cast<void*>(routine), KeGetCurrentIrql(), DISPATCH_LEVEL);

        KeAcquireSpinLockAtDpcLevel(&queue->m_lock);
        // Counted down after the routine, so a DPC it queues keeps the queue busy: the count goes
        // 1, 2, then 1, and the idle event stays cleared. The DPC itself is not touched here
        // because it may be gone.
        if (--queue->m_pending == 0)
            KeSetEvent(&queue->m_idle, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(&queue->m_lock, irql);
    }
    t_dpcThread = -1;
}

void DpcQueue::Drain()
{
    KeWaitForSingleObject(&m_idle, Executive, KernelMode, FALSE, nullptr);
}

// Counts successful insertions: a refused duplicate adds nothing and Remove subtracts nothing.
ULONG64 DpcQueue::QueuedTotal()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    ULONG64 total = m_queuedTotal;
    KeReleaseSpinLock(&m_lock, irql);
    return total;
}

void DpcQueue::Stop()
{
    // Drains before setting the flag, so routines that queue further DPCs while finishing do not
    // hit the fatal check in Insert.
    Drain();
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_stopping = true;
    KeReleaseSpinLock(&m_lock, irql);
    for (auto& thread : m_threads)
        KeReleaseSemaphore(&thread->ready, IO_NO_INCREMENT, 1, FALSE);
    for (auto& thread : m_threads)
    {
        // Null when Start never ran or an earlier Stop already released the thread.
        if (thread->thread == nullptr)
            continue;
        KeWaitForSingleObject(thread->thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread->thread);
        thread->thread = nullptr;
    }
}

int CurrentDpcThread()
{
    return t_dpcThread;
}

} // namespace platform::km

// Must not be called on a queued DPC: it would reset the links and DpcData while the list still
// points to the entry.
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    Dpc->Type = platform::km::kDpcObject;
    Dpc->Importance = platform::km::kMediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = &Dpc->DpcListEntry;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number)
{
    // The UCHAR cast keeps a negative number from wrapping to the unbound value: -1 becomes 255
    // and is stored as 256, not 0.
    Dpc->Number = static_cast<USHORT>(static_cast<UCHAR>(Number) + 1u);
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    if (Dpc->Type != platform::km::kDpcObject)
        platform::km::Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION", "KeInsertQueueDpc(%p): not an initialised DPC",
                            static_cast<void*>(Dpc));
    return platform::km::Kernel::Get().Dpcs().Insert(Dpc, SystemArgument1, SystemArgument2);
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    return platform::km::Kernel::Get().Dpcs().Remove(Dpc);
}
