// The object manager of the simulated kernel: reference-counted objects of typed kinds,
// and per-process handle tables. Handles are small integers, multiples of 4; kernel
// handles (OBJ_KERNEL_HANDLE, or any handle made by a system thread) live in the System
// process and carry the high bit, as on 32-bit Windows, so a user-mode lookup never finds
// one. Not for the system's code: it sees only the routines of <wdm.h>.
#pragma once

#include <wdm.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

struct _OBJECT_TYPE
{
    const char* Name;
    GENERIC_MAPPING Mapping; // maps GENERIC_* rights to the type's own
    ACCESS_MASK ValidAccess;
    void (*Delete)(PVOID Body); // runs when the last reference goes; may be NULL
};

namespace platform::km
{

class Process;

// Every object body is preceded by this header, so a body pointer finds its header.
struct alignas(16) ObjectHeader
{
    LONG_PTR ReferenceCount;
    POBJECT_TYPE Type;
    void (*Free)(ObjectHeader* header); // releases the storage after Type->Delete ran
};

ObjectHeader* HeaderOf(PVOID body);
PVOID BodyOf(ObjectHeader* header);

// Makes a new object with one reference, its body value-initialised. Storage comes from
// the C++ heap: these are the kernel's own objects, not the driver's pool.
template <class Body> Body* CreateObject(POBJECT_TYPE type)
{
    struct Storage
    {
        ObjectHeader header;
        Body body;
    };
    static_assert(offsetof(Storage, body) == sizeof(ObjectHeader));
    auto* storage = new Storage{};
    storage->header.ReferenceCount = 1;
    storage->header.Type = type;
    storage->header.Free = [](ObjectHeader* h) { delete reinterpret_cast<Storage*>(h); };
    return &storage->body;
}

// A process: its handle table (its user mappings are the MDL layer's, keyed by process).
// The System process holds every kernel handle.
class Process
{
public:
    explicit Process(std::string name);
    ~Process(); // closes what is left open
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    const std::string& Name() const { return m_name; }
    bool IsSystem() const;

    // Whether the process runs a 32-bit program, which the user-mode registry answers in its
    // 32-bit view. The user-mode deliverables are 32-bit programs on 64-bit Windows, so a user
    // process is 32-bit until told otherwise; the System process is 64-bit.
    bool Is32Bit() const { return !IsSystem() && m_is32Bit.load(); }
    void SetIs32Bit(bool is32Bit) { m_is32Bit.store(is32Bit); }

    // Adds a reference to `body` under a new handle with `granted` access.
    NTSTATUS InsertHandle(PVOID body, ACCESS_MASK granted, PHANDLE handle);
    // Looks a handle up and references its object. STATUS_INVALID_HANDLE when absent.
    NTSTATUS ReferenceByHandle(HANDLE handle, PVOID* body, ACCESS_MASK* granted, POBJECT_TYPE* type);
    NTSTATUS CloseHandle(HANDLE handle);
    // Closes every handle; returns how many were open.
    ULONG CloseAll();

    ULONG OpenHandleCount() const;
    // One line per open handle: "0x80000004 Key", for leak reports.
    std::vector<std::string> DescribeHandles() const;

private:
    struct Entry
    {
        ObjectHeader* object;
        ACCESS_MASK granted;
    };
    std::string m_name;
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries; // index i is handle (i + 1) * 4
    ULONG m_handleBits;           // 0x80000000 for the System process
    std::atomic<bool> m_is32Bit{true};
    friend class Kernel;
};

// The process the calling thread runs in (System for kernel threads and by default).
Process& CurrentProcess();
// Makes the calling thread run in `process` until the returned previous one is restored.
Process* AttachCurrentThread(Process* process);

// Runs the calling thread in `process` for the scope's life (a user-mode caller: the ASIO
// host, the control panel), then in the process it ran in before.
class ProcessScope
{
public:
    explicit ProcessScope(Process& process) : m_previous(AttachCurrentThread(&process)) {}
    ~ProcessScope(); // does nothing once the machine is gone
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    Process* m_previous;
};

// Maps GENERIC_* bits to the type's rights.
ACCESS_MASK MapGenericAccess(POBJECT_TYPE type, ACCESS_MASK desired);

// ---- Events named by a process's handle (the user-mode platform's events) ----
//
// An event object is a KEVENT of type *ExEventObjectType: the kernel references it by the
// process's handle (ObReferenceObjectByHandle, UserMode, with type and access checks) and
// signals it with KeSetEvent; a thread of the process waits on it through the clock like any
// dispatcher object, in virtual and in real time. The object lives until its last handle is
// closed and its last reference dropped.

// Makes an event (SynchronizationEvent: auto-reset) in `process` under a new handle that grants
// `access` (GENERIC_* bits are mapped). STATUS_SUCCESS with *handle.
NTSTATUS CreateEventObject(Process& process, EVENT_TYPE type, BOOLEAN signalled, ACCESS_MASK access, PHANDLE handle);
// Set and reset by a handle of the current process, which must grant EVENT_MODIFY_STATE.
// STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH or STATUS_ACCESS_DENIED as the reference fails.
NTSTATUS SetEventObject(HANDLE handle);
NTSTATUS ResetEventObject(HANDLE handle);
// Waits on Count handles of the current process (each granting SYNCHRONIZE; any dispatcher
// object), all or any, with a time-out in 100 ns units (NULL: none; negative relative, as for
// KeWaitForMultipleObjects). STATUS_WAIT_0 + index, STATUS_TIMEOUT, or the reference's failure
// (nothing is waited on then). At most MAXIMUM_WAIT_OBJECTS handles. IRQL PASSIVE_LEVEL.
NTSTATUS WaitForObjects(ULONG count, const HANDLE* handles, BOOLEAN waitAll, const LONGLONG* timeout);

// Calls `hook`(context) at the start of every KeSetEvent of `event`, before the signal is set
// and any waiter released, on the signalling thread at its IRQL (up to DISPATCH_LEVEL): a
// benchmark's time stamp of the kernel's signal. One event at a time; NULL turns it off. A
// KeSetEvent that began before the change may still call the previous hook, so its context
// must outlive the signaller's use of the event. The hook must not block.
using EventSetHook = void (*)(void* context);
void SetEventSetHook(PRKEVENT event, EventSetHook hook, void* context);

} // namespace platform::km
