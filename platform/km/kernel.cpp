#include "platform/km/kernel.h"

#include "platform/km/device_node_store.h"
#include "platform/km/fatal.h"
#include "platform/km/kthread.h"
#include "platform/km/mdl.h"
#include "platform/km/work_queue.h"

#include <atomic>
#include <chrono>

namespace platform::km
{

namespace
{

std::atomic<Kernel*> g_kernel{nullptr};
std::atomic<uint64_t> g_generations{0};

// Worker threads for work items; the delayed and critical queues share them.
constexpr unsigned kWorkerThreads = 4;
// Rounds of draining DPCs and work items at teardown before their threads are stopped anyway.
constexpr int kMaxDrainRounds = 64;
// Machine time a system thread is given to end at teardown before the run is stopped.
constexpr LONGLONG kThreadEndTimeout = -60LL * 10'000'000;

} // namespace

Kernel::Kernel(unsigned dpcThreads) : m_generation(++g_generations)
{
    platform::Clock& clock = platform::Clock::Get();
    m_system = std::make_unique<Process>("System");
    m_system->m_handleBits = 0x80000000u;
    g_kernel.store(this, std::memory_order_release);
    AttachDispatcher(clock);
    m_workers = std::make_unique<WorkQueue>(kWorkerThreads);
    m_workers->Start();
    m_dpcs = std::make_unique<DpcQueue>(dpcThreads);
    m_dpcs->Start();
    m_nodes = std::make_unique<DeviceNodeStore>();
}

Kernel::~Kernel()
{
    if (!m_shutDown)
        Shutdown();
    Kernel* expected = this;
    g_kernel.compare_exchange_strong(expected, nullptr);
}

Kernel& Kernel::Get()
{
    Kernel* kernel = g_kernel.load(std::memory_order_acquire);
    if (kernel == nullptr)
        Fatal("NO_MACHINE", "a kernel routine was called while no simulated machine is running");
    return *kernel;
}

Kernel* Kernel::TryGet()
{
    return g_kernel.load(std::memory_order_acquire);
}

Process& Kernel::CreateProcess(const std::string& name)
{
    std::lock_guard lock(m_processLock);
    m_processes.push_back(std::make_unique<Process>(name));
    return *m_processes.back();
}

void Kernel::RecordViolation(std::string violation)
{
    std::lock_guard lock(m_violationLock);
    m_endedProcessViolations.push_back(std::move(violation));
}

void Kernel::EndProcess(Process& process)
{
    Process* previous = AttachCurrentThread(&process);
    process.CloseAll();
    AttachCurrentThread(previous == &process ? nullptr : previous);
    std::vector<std::string> leaks = ReleaseUserMappings(&process);
    {
        std::lock_guard lock(m_violationLock);
        m_endedProcessViolations.insert(m_endedProcessViolations.end(), leaks.begin(), leaks.end());
    }
    std::unique_ptr<Process> ended;
    {
        std::lock_guard lock(m_processLock);
        for (auto it = m_processes.begin(); it != m_processes.end(); ++it)
        {
            if (it->get() == &process)
            {
                ended = std::move(*it);
                m_processes.erase(it);
                break;
            }
        }
    }
}

std::string Kernel::DebugOutput() const
{
    std::lock_guard lock(m_debugLock);
    return m_debugOutput;
}

void Kernel::ClearDebugOutput()
{
    std::lock_guard lock(m_debugLock);
    m_debugOutput.clear();
}

void Kernel::AppendDebugOutput(const char* text)
{
    std::lock_guard lock(m_debugLock);
    m_debugOutput += text;
}

void Kernel::ThreadStarted(PETHREAD thread)
{
    ObReferenceObject(thread);
    std::lock_guard lock(m_threadLock);
    m_liveThreads.push_back(thread);
    ++m_liveHosts;
}

void Kernel::ThreadEnded(PETHREAD thread)
{
    {
        std::lock_guard lock(m_threadLock);
        std::erase(m_liveThreads, thread);
    }
    ObDereferenceObject(thread);
}

void Kernel::HostThreadExited()
{
    std::lock_guard lock(m_threadLock);
    --m_liveHosts;
    m_hostsChanged.notify_all();
}

ULONG Kernel::RunningSystemThreads() const
{
    std::lock_guard lock(m_threadLock);
    ULONG count = 0;
    for (PETHREAD thread : m_liveThreads)
        count += !thread->IsWorker;
    return count;
}

std::vector<std::string> Kernel::Shutdown()
{
    std::vector<std::string> violations;
    if (m_shutDown)
        return violations;
    m_shutDown = true;

    // A DPC may queue a work item and a work item a DPC: drain both until a round in which
    // nothing new was queued. A system thread that still queues after that round is stopped
    // by the queue's check (queuing after shutdown began is fatal).
    for (int round = 0; round < kMaxDrainRounds; ++round)
    {
        ULONG64 before = m_dpcs->QueuedTotal() + m_workers->QueuedTotal();
        m_dpcs->Drain();
        m_workers->Drain();
        if (m_dpcs->QueuedTotal() + m_workers->QueuedTotal() == before)
            break;
    }
    m_dpcs->Stop();
    m_workers->Stop();

    // Every system thread must end: the driver stops its threads before it is unloaded.
    for (;;)
    {
        PETHREAD thread = nullptr;
        {
            std::lock_guard lock(m_threadLock);
            if (!m_liveThreads.empty())
            {
                thread = m_liveThreads.front();
                ObReferenceObject(thread);
            }
        }
        if (thread == nullptr)
            break;
        LARGE_INTEGER timeout;
        timeout.QuadPart = kThreadEndTimeout;
        if (KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
            Fatal("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS", "%s is still running at machine teardown",
                  thread->Name.c_str());
        ObDereferenceObject(thread);
    }
    {
        // The host threads are past their last touch of the machine; let them return.
        std::unique_lock lock(m_threadLock);
        m_hostsChanged.wait(lock, [this] { return m_liveHosts == 0; });
    }
    ReleaseCurrentThread();

    // A handle a user process still holds at the machine's end is a leak of the code that
    // opened it (a process that ends through EndProcess has its handles closed as an exit does).
    for (auto& process : m_processes)
    {
        for (const std::string& handle : process->DescribeHandles())
            violations.push_back("handle leak: " + handle + " left open in process " + process->Name());
        Process* previous = AttachCurrentThread(process.get());
        process->CloseAll();
        AttachCurrentThread(previous);
    }
    AttachCurrentThread(nullptr);
    // A close routine that waited (a stream's destructor) gave this thread a thread object again.
    ReleaseCurrentThread();

    for (const std::string& handle : m_system->DescribeHandles())
        violations.push_back("handle leak: " + handle + " left open in the System process");
    m_system->CloseAll();

    // Mappings of processes that ended earlier, then of those still running (and of any other).
    {
        std::lock_guard lock(m_violationLock);
        for (std::string& leak : m_endedProcessViolations)
            violations.push_back(std::move(leak));
        m_endedProcessViolations.clear();
    }
    for (std::string& leak : ReleaseUserMappings(nullptr))
        violations.push_back(std::move(leak));
    m_processes.clear();

    for (std::string& leak : m_pool.CheckAndReset())
        violations.push_back(std::move(leak));
    return violations;
}

} // namespace platform::km
