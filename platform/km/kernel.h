// The kernel state of one simulated machine: pool, the System process, the work-item
// workers and the debugger output. sim::Machine creates it after the clock and destroys it
// before the clock; while it exists it is the one the kernel routines use.
#pragma once

#include "platform/km/dpc_queue.h"
#include "platform/km/object_manager.h"
#include "platform/km/pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::km
{

class WorkQueue;
class DeviceNodeStore;

class Kernel
{
public:
    // dpcThreads: the DPC threads (simulated processors) that run DPCs and USB completions.
    explicit Kernel(unsigned dpcThreads = DpcQueue::kDefaultThreads);
    ~Kernel(); // call Shutdown first; the destructor only releases storage
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    static Kernel& Get(); // fatal when no machine is running
    static Kernel* TryGet();

    Pool& GetPool() { return m_pool; }
    Process& SystemProcess() { return *m_system; }

    // A user process (for the ASIO host, the control panel). Owned by the kernel.
    Process& CreateProcess(const std::string& name);
    // Closes the process's handles in its own context (so a driver's close routine runs there),
    // then unmaps the user mappings it still holds; those are leaks that Shutdown reports.
    void EndProcess(Process& process);
    // Adds a violation found outside the kernel (a user-mode process that ended with handles
    // or modules left open); Shutdown reports it with the ended processes' findings.
    void RecordViolation(std::string violation);

    // Decides which user-mode mappings (MmMapLockedPagesSpecifyCache) fail, for the tests of
    // failure paths. Mappings carry no tag: arm it with tag 0.
    FaultInjector& MappingInjector() { return m_mappingInjector; }
    // User-mode mappings that failed since the machine started. The real routine raises an
    // exception for each; here it returns NULL and counts it.
    ULONG MappingFailuresRaised() const { return m_mappingFailuresRaised.load(); }
    void RecordMappingFailureRaised() { ++m_mappingFailuresRaised; }

    WorkQueue& Workers() { return *m_workers; }
    // Plug and Play's device nodes and device interfaces (device_nodes.h).
    DeviceNodeStore& Nodes();
    DpcQueue& Dpcs() { return *m_dpcs; }

    // Everything DbgPrint wrote since the machine started (or the last clear).
    std::string DebugOutput() const;
    void ClearDebugOutput();
    void AppendDebugOutput(const char* text);

    // Teardown, in order: drain DPCs and work items (each may queue the other) and stop their
    // threads, wait for every system thread to end, close the processes, then check handles,
    // user mappings and pool. Returns one line per violation found (leaked handles, mappings
    // left, leaked pool, threads still running).
    std::vector<std::string> Shutdown();

    // Counts system threads that have not ended (workers excluded).
    ULONG RunningSystemThreads() const;

    // Bookkeeping of the threads the kernel starts (thread.cpp).
    void ThreadStarted(PETHREAD thread);
    void ThreadEnded(PETHREAD thread);
    void HostThreadExited();
    // A generation number that tells this kernel from earlier ones at the same address.
    uint64_t Generation() const { return m_generation; }

private:
    Pool m_pool;
    std::unique_ptr<Process> m_system;
    std::mutex m_processLock; // guards m_processes: processes are created and ended on any thread
    std::vector<std::unique_ptr<Process>> m_processes;
    std::unique_ptr<WorkQueue> m_workers;
    std::unique_ptr<DpcQueue> m_dpcs;
    std::unique_ptr<DeviceNodeStore> m_nodes;
    mutable std::mutex m_debugLock;
    std::string m_debugOutput;
    bool m_shutDown = false;
    uint64_t m_generation;
    FaultInjector m_mappingInjector;
    std::atomic<ULONG> m_mappingFailuresRaised{0};
    std::mutex m_violationLock;
    std::vector<std::string> m_endedProcessViolations; // found by EndProcess, guarded by m_violationLock

    mutable std::mutex m_threadLock;
    std::condition_variable m_hostsChanged;
    std::vector<PETHREAD> m_liveThreads; // referenced until they end
    unsigned m_liveHosts = 0;            // host threads that have not returned yet
};

} // namespace platform::km
