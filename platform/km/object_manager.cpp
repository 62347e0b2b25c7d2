/*
 * Keeps the handle tables of processes and the reference counts of the objects behind them. A
 * handle resolves to a table entry, which owns one reference to a header lying directly before the
 * object's body; each successful lookup adds a reference that the caller must drop. The high bit
 * of a handle selects the System process's table, otherwise the calling thread's attached process
 * supplies it. The event and wait routines look handles up as user mode, so type and access checks
 * apply, and hold their references until the operation has ended.
 */
#include "platform/km/object_manager.h"

#include "platform/km/fatal.h"
#include "platform/km/kernel.h"
#include "platform/km/kthread.h"

namespace platform::km
{

namespace
{

// ObReferenceObjectByHandle and ZwClose test the same bit as a literal when they choose a table,
// so the three must change together.
constexpr ULONG kKernelHandleBit = 0x80000000u;

thread_local Process* t_process = nullptr;
// Generation of the kernel that was current when t_process was set. A pointer left over from an
// earlier kernel no longer matches and is ignored instead of being dereferenced.
thread_local uint64_t t_processKernel = 0;

// Keeps the low 32 bits only: 0xFFFFFFFF80000004 and 0x80000004 name the same entry.
ULONG HandleValue(HANDLE handle)
{
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(handle));
}

} // namespace

// Pure pointer arithmetic with no check: the body must have been laid out behind an ObjectHeader,
// as CreateObject does.
ObjectHeader* HeaderOf(PVOID body)
{
    return reinterpret_cast<ObjectHeader*>(static_cast<char*>(body) - sizeof(ObjectHeader));
}

PVOID BodyOf(ObjectHeader* header)
{
    return reinterpret_cast<char*>(header) + sizeof(ObjectHeader);
}

// Strips the generic bits and adds the type's own rights for each; specific bits pass through. For
// an event, GENERIC_READ becomes STANDARD_RIGHTS_READ | EVENT_QUERY_STATE. MAXIMUM_ALLOWED counts
// as GENERIC_ALL.
ACCESS_MASK MapGenericAccess(POBJECT_TYPE type, ACCESS_MASK desired)
{
    ACCESS_MASK mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ)
        mapped |= type->Mapping.GenericRead;
    if (desired & GENERIC_WRITE)
        mapped |= type->Mapping.GenericWrite;
    if (desired & GENERIC_EXECUTE)
        mapped |= type->Mapping.GenericExecute;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED))
        mapped |= type->Mapping.GenericAll;
    return mapped;
}

// Zero handle bits make this a user process. No member function changes them; only the friend
// class Kernel can.
Process::Process(std::string name) : m_name(std::move(name)), m_handleBits(0) {}

Process::~Process()
{
    CloseAll();
}

bool Process::IsSystem() const
{
    return m_handleBits != 0;
}

NTSTATUS Process::InsertHandle(PVOID body, ACCESS_MASK granted, PHANDLE handle)
{
    ObjectHeader* header = HeaderOf(body);
    // The table's own reference, separate from the caller's. CloseHandle or CloseAll gives it
    // back.
    ObfReferenceObject(body);
    std::lock_guard lock(m_lock);
    // The lowest empty slot is taken first, so the value of a closed handle is soon handed out
    // again.
    size_t index = 0;
    while (index < m_entries.size() && m_entries[index].object != nullptr)
        ++index;
    if (index == m_entries.size())
        m_entries.push_back({});
    // Slot 0 becomes handle 4 (0x80000004 in the System process), which leaves 0 free to mean no
    // handle.
    m_entries[index] = {header, granted};
    *handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(m_handleBits | static_cast<ULONG>((index + 1) * 4)));
    return STATUS_SUCCESS;
}

NTSTATUS Process::ReferenceByHandle(HANDLE handle, PVOID* body, ACCESS_MASK* granted, POBJECT_TYPE* type)
{
    ULONG value = HandleValue(handle);
    // The high bit must agree with this table, and the low two bits must be clear because handles
    // are multiples of 4.
    if ((value & kKernelHandleBit) != m_handleBits || (value & 3) != 0)
        return STATUS_INVALID_HANDLE;
    // Undoes InsertHandle's numbering: handle 12 gives index 3, which is m_entries[2].
    size_t index = ((value & ~kKernelHandleBit) / 4);
    std::lock_guard lock(m_lock);
    // Zero is tested first, since index - 1 would wrap around for it.
    if (index == 0 || index > m_entries.size() || m_entries[index - 1].object == nullptr)
        return STATUS_INVALID_HANDLE;
    const Entry& entry = m_entries[index - 1];
    *body = BodyOf(entry.object);
    *granted = entry.granted;
    *type = entry.object->Type;
    // Taken while the lock is still held; otherwise a concurrent CloseHandle could drop the last
    // reference between the lookup and this line.
    ObfReferenceObject(*body);
    return STATUS_SUCCESS;
}

NTSTATUS Process::CloseHandle(HANDLE handle)
{
    ULONG value = HandleValue(handle);
    if ((value & kKernelHandleBit) != m_handleBits || (value & 3) != 0)
        return STATUS_INVALID_HANDLE;
    size_t index = ((value & ~kKernelHandleBit) / 4);
    ObjectHeader* object = nullptr;
    {
        std::lock_guard lock(m_lock);
        if (index == 0 || index > m_entries.size() || m_entries[index - 1].object == nullptr)
            return STATUS_INVALID_HANDLE;
        object = m_entries[index - 1].object;
        // The slot is emptied but not removed, so the other handles keep their numbers.
        m_entries[index - 1] = {};
    }
    ObfDereferenceObject(BodyOf(object)); // outside the table's lock: deletion may close more
    return STATUS_SUCCESS;
}

// Moves the whole table out under the lock and releases the objects afterwards, so a Delete
// routine can use this table again. Handles inserted meanwhile land in the new, empty table and
// stay open.
ULONG Process::CloseAll()
{
    std::vector<Entry> entries;
    {
        std::lock_guard lock(m_lock);
        entries.swap(m_entries);
    }
    ULONG closed = 0;
    for (const Entry& entry : entries)
    {
        if (entry.object == nullptr)
            continue;
        ++closed;
        ObfDereferenceObject(BodyOf(entry.object));
    }
    return closed;
}

ULONG Process::OpenHandleCount() const
{
    std::lock_guard lock(m_lock);
    ULONG count = 0;
    for (const Entry& entry : m_entries)
        count += entry.object != nullptr;
    return count;
}

std::vector<std::string> Process::DescribeHandles() const
{
    std::lock_guard lock(m_lock);
    std::vector<std::string> lines;
    for (size_t i = 0; i < m_entries.size(); ++i)
    {
        if (m_entries[i].object == nullptr)
            continue;
        char text[96];
        // Rebuilds the value InsertHandle returned; a type name too long for the buffer is cut
        // off. The lock keeps the entry, and with it the object, in place while its name is read.
        std::snprintf(text, sizeof(text), "0x%08X %s", m_handleBits | static_cast<ULONG>((i + 1) * 4),
                      m_entries[i].object->Type->Name);
        lines.push_back(text);
    }
    return lines;
}

Process& CurrentProcess()
{
    Kernel& kernel = Kernel::Get();
    if (t_process != nullptr && t_processKernel == kernel.Generation())
        return *t_process;
    return kernel.SystemProcess();
}

// Returns null when the thread had no attachment under the current kernel. Passing that null back
// restores the default, the System process.
Process* AttachCurrentThread(Process* process)
{
    Kernel& kernel = Kernel::Get();
    Process* previous = (t_process != nullptr && t_processKernel == kernel.Generation()) ? t_process : nullptr;
    t_process = process;
    t_processKernel = kernel.Generation();
    return previous;
}

ProcessScope::~ProcessScope()
{
    // Tested first because AttachCurrentThread goes through Kernel::Get, and the scope can outlive
    // the kernel.
    if (Kernel::TryGet() != nullptr)
        AttachCurrentThread(m_previous);
}

} // namespace platform::km

using platform::km::HeaderOf;

namespace
{
// Event objects that user mode names by handle (the body is a KEVENT).
_OBJECT_TYPE g_eventType = {"Event",
                            {STANDARD_RIGHTS_READ | EVENT_QUERY_STATE, STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                             STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, EVENT_ALL_ACCESS},
                            EVENT_ALL_ACCESS,
                            nullptr};
// Types are compared by address, so every user of the event type has to reach this same object.
POBJECT_TYPE g_eventTypePointer = &g_eventType;
} // namespace

POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;

LONG_PTR ObfReferenceObject(PVOID Object)
{
    return __atomic_add_fetch(&HeaderOf(Object)->ReferenceCount, 1, __ATOMIC_SEQ_CST);
}

LONG_PTR ObfDereferenceObject(PVOID Object)
{
    platform::km::ObjectHeader* header = HeaderOf(Object);
    // The decrement and its result are one atomic step, so just one thread sees the count reach
    // zero.
    LONG_PTR count = __atomic_sub_fetch(&header->ReferenceCount, 1, __ATOMIC_SEQ_CST);
    if (count < 0)
        platform::km::Fatal("REFERENCE_BY_POINTER", "object %p (%s) dereferenced below zero", Object,
                            header->Type->Name);
    // Delete gets a body that is still allocated and must leave the header intact, because Free is
    // read from it afterwards.
    if (count == 0)
    {
        if (header->Type->Delete != nullptr)
            header->Type->Delete(Object);
        header->Free(header);
    }
    return count;
}

// On success the caller owns a reference to the object; on failure *Object stays null and no
// reference is left behind.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation)
{
    platform::km::RequireIrqlAtMost(APC_LEVEL, "ObReferenceObjectByHandle");
    *Object = nullptr;
    platform::km::Kernel& kernel = platform::km::Kernel::Get();
    bool kernelHandle = (static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Handle)) & 0x80000000u) != 0;
    // A user-mode caller can never name a kernel handle.
    if (kernelHandle && AccessMode != KernelMode)
        return STATUS_INVALID_HANDLE;
    platform::km::Process& process = kernelHandle ? kernel.SystemProcess() : platform::km::CurrentProcess();
    PVOID body = nullptr;
    ACCESS_MASK granted = 0;
    POBJECT_TYPE type = nullptr;
    NTSTATUS status = process.ReferenceByHandle(Handle, &body, &granted, &type);
    if (!NT_SUCCESS(status))
        return status;
    // A null ObjectType accepts any type. From here on, each failure has to drop the reference the
    // lookup took.
    if (ObjectType != nullptr && type != ObjectType)
    {
        ObfDereferenceObject(body);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Kernel-mode callers skip the access check, though the type check above still applies to
    // them.
    if (AccessMode != KernelMode)
    {
        ACCESS_MASK wanted = platform::km::MapGenericAccess(type, DesiredAccess);
        // Any wanted right that was not granted denies the request: a handle granting only
        // SYNCHRONIZE fails when EVENT_MODIFY_STATE is asked for.
        if ((wanted & ~granted) != 0)
        {
            ObfDereferenceObject(body);
            return STATUS_ACCESS_DENIED;
        }
    }
    if (HandleInformation != nullptr)
    {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = granted;
    }
    *Object = body;
    return STATUS_SUCCESS;
}

namespace platform::km
{

NTSTATUS CreateEventObject(Process& process, EVENT_TYPE type, BOOLEAN signalled, ACCESS_MASK access, PHANDLE handle)
{
    auto* event = CreateObject<KEVENT>(*ExEventObjectType);
    KeInitializeEvent(event, type, signalled);
    // Generic bits are mapped before they are stored, so later checks compare specific rights with
    // specific rights. The count goes from 1 to 2 here and back to 1 below.
    const NTSTATUS status = process.InsertHandle(event, MapGenericAccess(*ExEventObjectType, access), handle);
    ObfDereferenceObject(event); // the handle holds it now
    return status;
}

namespace
{

// Passes UserMode so that the type and EVENT_MODIFY_STATE are enforced and kernel handles refused.
// After success the caller must dereference the event.
NTSTATUS ReferenceEvent(HANDLE handle, PKEVENT* event)
{
    PVOID object = nullptr;
    const NTSTATUS status =
        ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
    *event = static_cast<PKEVENT>(object);
    return status;
}

} // namespace

NTSTATUS SetEventObject(HANDLE handle)
{
    PKEVENT event = nullptr;
    const NTSTATUS status = ReferenceEvent(handle, &event);
    if (!NT_SUCCESS(status))
        return status;
    // The reference keeps the event alive here even if another thread closes the handle.
    KeSetEvent(event, EVENT_INCREMENT, FALSE);
    ObfDereferenceObject(event);
    return STATUS_SUCCESS;
}

NTSTATUS ResetEventObject(HANDLE handle)
{
    PKEVENT event = nullptr;
    const NTSTATUS status = ReferenceEvent(handle, &event);
    if (!NT_SUCCESS(status))
        return status;
    KeClearEvent(event);
    ObfDereferenceObject(event);
    return STATUS_SUCCESS;
}

NTSTATUS WaitForObjects(ULONG count, const HANDLE* handles, BOOLEAN waitAll, const LONGLONG* timeout)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WaitForObjects");
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
        return STATUS_INVALID_PARAMETER;
    PVOID objects[MAXIMUM_WAIT_OBJECTS] = {};
    NTSTATUS status = STATUS_SUCCESS;
    // Counts the objects whose references the final loop must drop; a failing entry breaks out
    // before it is counted.
    ULONG referenced = 0;
    for (; referenced < count; ++referenced)
    {
        status = ObReferenceObjectByHandle(handles[referenced], SYNCHRONIZE, nullptr, UserMode, &objects[referenced],
                                           nullptr);
        if (!NT_SUCCESS(status))
            break;
        // Only dispatcher objects can be waited on.
        const POBJECT_TYPE type = HeaderOf(objects[referenced])->Type;
        if (type != *ExEventObjectType && type != *PsThreadType)
        {
            // This object is not yet in `referenced`, so the loop at the end would miss it.
            ObfDereferenceObject(objects[referenced]);
            status = STATUS_OBJECT_TYPE_MISMATCH;
            break;
        }
    }
    if (NT_SUCCESS(status))
    {
        // A thread has built-in wait blocks for only a few objects, so larger waits need this
        // array, which must last until the wait returns.
        KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
        // A null timeout waits without limit, while a zero one only polls. -10000000 means one
        // second from now.
        LARGE_INTEGER due = {};
        if (timeout != nullptr)
            due.QuadPart = *timeout;
        status = KeWaitForMultipleObjects(count, objects, waitAll ? WaitAll : WaitAny, UserRequest, UserMode, FALSE,
                                          timeout != nullptr ? &due : nullptr, blocks);
    }
    // The references kept the objects alive through the wait, even if a handle closed meanwhile.
    for (ULONG i = 0; i < referenced; ++i)
        ObfDereferenceObject(objects[i]);
    return status;
}

} // namespace platform::km

NTSTATUS ZwClose(HANDLE Handle)
{
    // Closing may drop the last reference and so run the type's Delete routine on this thread.
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    platform::km::Kernel& kernel = platform::km::Kernel::Get();
    bool kernelHandle = (static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Handle)) & 0x80000000u) != 0;
    platform::km::Process& process = kernelHandle ? kernel.SystemProcess() : platform::km::CurrentProcess();
    return process.CloseHandle(Handle);
}

// PEPROCESS is a Process pointer under another type; KeStackAttachProcess casts it back. No
// reference is taken.
PEPROCESS PsGetCurrentProcess()
{
    return reinterpret_cast<PEPROCESS>(&platform::km::CurrentProcess());
}

// The earlier attachment is kept in ApcState, so nested attaches need one state each and must be
// undone in reverse order.
VOID KeStackAttachProcess(PEPROCESS Process, PKAPC_STATE ApcState)
{
    platform::km::RequireIrqlAtMost(APC_LEVEL, "KeStackAttachProcess");
    ApcState->Previous = platform::km::AttachCurrentThread(reinterpret_cast<platform::km::Process*>(Process));
}

VOID KeUnstackDetachProcess(PKAPC_STATE ApcState)
{
    platform::km::RequireIrqlAtMost(APC_LEVEL, "KeUnstackDetachProcess");
    platform::km::AttachCurrentThread(static_cast<platform::km::Process*>(ApcState->Previous));
    ApcState->Previous = nullptr;
}
