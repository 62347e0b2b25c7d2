// The DPC threads that run deferred procedure calls at DISPATCH_LEVEL: the machine's
// simulated processors. Each thread has its own FIFO of queued DPCs, so DPCs bound to one
// thread run one at a time in the order they were queued; the simulated host controller
// binds each pipe's completion DPCs to one thread (KeSetTargetProcessorDpc with a thread
// chosen from the pipe, e.g. ThreadForKey) so that a pipe completes in submission order.
//
// Built from the kernel's own primitives, like the work-item workers: one spin lock guards
// every list, and a semaphore per thread counts its queued DPCs, so queuing a DPC marks its
// thread running before KeInsertQueueDpc returns.
#pragma once

#include <wdm.h>

#include <memory>
#include <vector>

namespace platform::km
{

class DpcQueue
{
public:
    static constexpr unsigned kDefaultThreads = 2;

    explicit DpcQueue(unsigned threads);
    ~DpcQueue(); // Stop must have run
    DpcQueue(const DpcQueue&) = delete;
    DpcQueue& operator=(const DpcQueue&) = delete;

    void Start();
    unsigned ThreadCount() const { return static_cast<unsigned>(m_threads.size()); }
    // A DPC thread for `key` (a pipe, a stream): the same key always gives the same thread.
    CCHAR ThreadForKey(ULONG_PTR key) const;

    BOOLEAN Insert(PRKDPC dpc, PVOID argument1, PVOID argument2);
    BOOLEAN Remove(PRKDPC dpc);

    // Waits (through the platform, at PASSIVE_LEVEL) until no DPC is queued or running.
    void Drain();
    // DPCs queued since the machine started; Kernel::Shutdown compares it across a drain.
    ULONG64 QueuedTotal();
    // Ends the threads and waits for them; a DPC queued afterwards is fatal.
    void Stop();

private:
    struct Thread
    {
        DpcQueue* owner = nullptr;
        unsigned index = 0;
        LIST_ENTRY items; // queued DPCs, guarded by the owner's lock
        KSEMAPHORE ready; // one count per DPC queued here, and one at stop
        PETHREAD thread = nullptr;
    };

    static VOID ThreadMain(PVOID context);

    std::vector<std::unique_ptr<Thread>> m_threads;
    KSPIN_LOCK m_lock;  // guards every thread's items, m_pending, m_queuedTotal, m_stopping
    LONG m_pending = 0; // queued or running
    ULONG64 m_queuedTotal = 0;
    KEVENT m_idle; // notification: signalled while m_pending is 0
    bool m_stopping = false;
};

// The index of the DPC thread the caller runs on, or -1 when it is not a DPC thread.
int CurrentDpcThread();

} // namespace platform::km
