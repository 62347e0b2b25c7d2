// The system worker threads that run work items at PASSIVE_LEVEL. Built from the kernel's
// own primitives (a semaphore counts queued items, a spin lock guards the list), so queuing
// an item marks a worker running before IoQueueWorkItem returns.
#pragma once

#include <wdm.h>

#include <vector>

struct _IO_WORKITEM
{
    LIST_ENTRY Link; // in the queue, guarded by the queue's spin lock
    PDEVICE_OBJECT DeviceObject;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
    LONG Queued; // 1 from IoQueueWorkItem until the routine starts
};

namespace platform::km
{

class WorkQueue
{
public:
    explicit WorkQueue(unsigned threads);
    ~WorkQueue(); // Stop must have run
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void Start();
    void Queue(_IO_WORKITEM* item);
    // Waits (through the platform) until no item is queued or running.
    void Drain();
    // Items queued since the machine started; Kernel::Shutdown compares it across a drain.
    ULONG64 QueuedTotal();
    // Ends the workers and waits for them.
    void Stop();

private:
    static VOID WorkerMain(PVOID context);

    unsigned m_threadCount;
    std::vector<PETHREAD> m_threads;
    KSPIN_LOCK m_lock; // guards m_items, m_pending, m_queuedTotal
    LIST_ENTRY m_items;
    LONG m_pending = 0; // queued or running
    ULONG64 m_queuedTotal = 0;
    KSEMAPHORE m_ready; // one count per queued item, and one per worker at stop
    KEVENT m_idle;      // notification: signalled while m_pending is 0
    bool m_stopping = false;
};

} // namespace platform::km
