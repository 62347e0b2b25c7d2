/*
 * Runs driver work items on a fixed set of system threads. IoQueueWorkItem marks an item as
 * queued, references its device and hands it to the shared queue, where a worker takes it from the
 * head and calls its routine. One spin lock guards the list and the pending count, which drives
 * the idle event that Drain waits on. Start comes first and Stop last, because queuing after Stop
 * is fatal.
 */
#include "platform/km/work_queue.h"

#include "platform/km/cpu_accounting.h"
#include "platform/km/fatal.h"
#include "platform/km/io_manager.h"
#include "platform/km/kernel.h"
#include "platform/km/kthread.h"

namespace platform::km
{

WorkQueue::WorkQueue(unsigned threads) : m_threadCount(threads)
{
    KeInitializeSpinLock(&m_lock);
    // An empty list is a head that points to itself, which is the test WorkerMain makes.
    m_items.Flink = m_items.Blink = &m_items;
    KeInitializeSemaphore(&m_ready, 0, MAXLONG);
    // Starts signalled, so Drain on a queue that never had an item returns at once.
    KeInitializeEvent(&m_idle, NotificationEvent, TRUE);
}

WorkQueue::~WorkQueue() = default;

void WorkQueue::Start()
{
    for (unsigned i = 0; i < m_threadCount; ++i)
        m_threads.push_back(CreateSystemThread(WorkerMain, this, "worker " + std::to_string(i + 1), true));
}

void WorkQueue::Queue(_IO_WORKITEM* item)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    if (m_stopping)
        Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION", "IoQueueWorkItem after the machine began to shut down");
    // Linked at the tail and taken from the head, so items start in FIFO order, though several
    // workers may finish them out of order.
    item->Link.Flink = &m_items;
    item->Link.Blink = m_items.Blink;
    m_items.Blink->Flink = &item->Link;
    m_items.Blink = &item->Link;
    // Counts running items too: a routine that queues its own item again moves this from 1 to 2,
    // and its return brings it back to 1, so Drain keeps waiting.
    if (m_pending++ == 0)
        KeClearEvent(&m_idle);
    ++m_queuedTotal;
    KeReleaseSpinLock(&m_lock, irql);
    // Released only after the item is linked, so a worker woken by an item's count does not
    // mistake it for a stop count.
    KeReleaseSemaphore(&m_ready, IO_NO_INCREMENT, 1, FALSE);
}

VOID WorkQueue::WorkerMain(PVOID context)
{
    auto* queue = static_cast<WorkQueue*>(context);
    for (;;)
    {
        KeWaitForSingleObject(&queue->m_ready, Executive, KernelMode, FALSE, nullptr);
        KIRQL irql;
        KeAcquireSpinLock(&queue->m_lock, &irql);
        if (queue->m_items.Flink == &queue->m_items)
        {
            // A stop count: no item is left for this worker.
            KeReleaseSpinLock(&queue->m_lock, irql);
            return;
        }
        LIST_ENTRY* entry = queue->m_items.Flink;
        entry->Blink->Flink = entry->Flink;
        entry->Flink->Blink = entry->Blink;
        KeReleaseSpinLock(&queue->m_lock, irql);

        // The routine may free or queue the item again: take what it needs first.
        auto* item = CONTAINING_RECORD(entry, _IO_WORKITEM, Link);
        PDEVICE_OBJECT device = item->DeviceObject;
        PIO_WORKITEM_ROUTINE routine = item->Routine;
        PVOID itemContext = item->Context;
        InterlockedExchange(&item->Queued, 0);
        {
            cpu::CallbackScope timing(reinterpret_cast<const void*>(routine));
            routine(device, itemContext);
        }
        if (KeGetCurrentIrql() != PASSIVE_LEVEL)
            Fatal("DRIVER_VERIFIER_DETECTED_VIOLATION", "work item routine %p returned at IRQL %u",
                  reinterpret_cast<void*>(routine), KeGetCurrentIrql());
        // Drops the reference IoQueueWorkItem took, through the local copy because the routine may
        // have freed the item.
        if (device != nullptr)
            DereferenceDeviceObject(device);

        KeAcquireSpinLock(&queue->m_lock, &irql);
        if (--queue->m_pending == 0)
            KeSetEvent(&queue->m_idle, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(&queue->m_lock, irql);
    }
}

void WorkQueue::Drain()
{
    KeWaitForSingleObject(&m_idle, Executive, KernelMode, FALSE, nullptr);
}

ULONG64 WorkQueue::QueuedTotal()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    ULONG64 total = m_queuedTotal;
    KeReleaseSpinLock(&m_lock, irql);
    return total;
}

void WorkQueue::Stop()
{
    // Drains before setting m_stopping, so that running routines can still queue follow-up items
    // without hitting the fatal check.
    Drain();
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_stopping = true;
    KeReleaseSpinLock(&m_lock, irql);
    // With 2 workers this adds 2 counts, and each worker that wakes to an empty list exits. A
    // semaphore release needs a positive count, hence the test.
    if (m_threadCount > 0)
        KeReleaseSemaphore(&m_ready, IO_NO_INCREMENT, static_cast<LONG>(m_threadCount), FALSE);
    for (PETHREAD thread : m_threads)
    {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    m_threads.clear();
}

} // namespace platform::km

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject, platform::SourceLocation Caller)
{
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
    auto* item = static_cast<_IO_WORKITEM*>(
        platform::km::Pool::Get().Allocate(NonPagedPool, sizeof(_IO_WORKITEM), 'kWoI', Caller));
    if (item == nullptr)
        return nullptr;
    item->Link.Flink = item->Link.Blink = &item->Link;
    // Stored without a reference; one is taken each time the item is queued.
    item->DeviceObject = DeviceObject;
    item->Routine = nullptr;
    item->Context = nullptr;
    item->Queued = 0;
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    // Queued is cleared just before the routine is called, so a routine may free its own item.
    if (IoWorkItem->Queued)
        platform::km::Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoFreeWorkItem(%p) while it is still queued",
                            static_cast<void*>(IoWorkItem));
    ExFreePoolWithTag(IoWorkItem, 'kWoI');
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    UNREFERENCED_PARAMETER(QueueType);
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
    // The atomic exchange lets just one of two racing callers see 0, and it comes before the
    // writes below so a queued item's routine and context are not overwritten.
    if (InterlockedExchange(&IoWorkItem->Queued, 1) != 0)
        platform::km::Fatal("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoQueueWorkItem(%p) while it is still queued",
                            static_cast<void*>(IoWorkItem));
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    // The device object stays referenced until the routine has run.
    if (IoWorkItem->DeviceObject != nullptr)
        InterlockedIncrement(&IoWorkItem->DeviceObject->ReferenceCount);
    platform::km::Kernel::Get().Workers().Queue(IoWorkItem);
}
