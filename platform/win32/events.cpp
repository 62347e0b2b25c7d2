// Events of the calling process. Unnamed events are the kernel's user-mode events
// (platform/km's CreateEventObject). Named events are KEVENTs of the same type with a name
// record behind them, kept in one machine-wide namespace: the namespace holds no reference,
// the event's storage leaves it when freed, and the name goes when CloseHandle closes its
// last handle, so a later create makes a new event. The kernel references either kind by
// handle (ObReferenceObjectByHandle) and signals it with KeSetEvent.
#include "platform/km/object_manager.h"
#include "platform/win32/event_knobs.h"
#include "platform/win32/handle_hooks.h"
#include "platform/win32/machine_state.h"
#include "platform/win32/status_map.h"

#include <errhandlingapi.h>
#include <synchapi.h>
#include <winerror.h>

#include <map>
#include <mutex>
#include <string>

namespace
{

using platform::km::ObjectHeader;

struct NamedEvent
{
    KEVENT event; // first: the kernel takes the body for a KEVENT
    std::u16string name;
    ULONG handles = 0;  // open handles, guarded by the namespace's lock
    bool listed = true; // still the namespace's entry for `name`, guarded by the namespace's lock
};

struct NamedEventStorage
{
    ObjectHeader header;
    NamedEvent body;
};
static_assert(offsetof(NamedEventStorage, body) == sizeof(ObjectHeader));

struct Namespace
{
    std::mutex lock;
    std::map<std::u16string, NamedEvent*> events;
};

platform::win32::PerMachine<Namespace> g_namespace;

void FreeNamedEvent(ObjectHeader* header)
{
    auto* storage = reinterpret_cast<NamedEventStorage*>(header);
    {
        Namespace& names = g_namespace.Get();
        std::lock_guard lock(names.lock);
        if (storage->body.listed)
            names.events.erase(storage->body.name);
    }
    delete storage;
}

// A reference on an event whose count has not reached zero (its storage may be on its way to
// FreeNamedEvent, which waits for the namespace's lock the caller holds).
bool TryReference(NamedEvent* event)
{
    LONG_PTR* count = &platform::km::HeaderOf(event)->ReferenceCount;
    LONG_PTR seen = __atomic_load_n(count, __ATOMIC_SEQ_CST);
    while (seen > 0)
    {
        if (__atomic_compare_exchange_n(count, &seen, seen + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

// Under the namespace's lock: the live event of `name`, referenced, or nullptr.
NamedEvent* FindLocked(Namespace& names, const std::u16string& name)
{
    const auto it = names.events.find(name);
    if (it == names.events.end())
        return nullptr;
    NamedEvent* event = it->second;
    if (event->handles > 0 && TryReference(event))
        return event;
    // Its handles are closed (kernel references may still hold it) or it is being freed.
    event->listed = false;
    names.events.erase(it);
    return nullptr;
}

// A handle of `event` in the current process, counted under the namespace's lock; then the
// caller's reference is dropped, outside the lock (the last one frees the event, which takes
// the lock). `lastError` is set on success.
HANDLE Insert(std::unique_lock<std::mutex>& lock, NamedEvent* event, ACCESS_MASK access, DWORD lastError)
{
    HANDLE handle = nullptr;
    const NTSTATUS status = platform::km::CurrentProcess().InsertHandle(
        event, platform::km::MapGenericAccess(*ExEventObjectType, access), &handle);
    if (NT_SUCCESS(status))
        ++event->handles;
    lock.unlock();
    ObfDereferenceObject(event);
    if (!NT_SUCCESS(status))
    {
        platform::win32::FailWithStatus(status);
        return nullptr;
    }
    SetLastError(lastError);
    return handle;
}

} // namespace

namespace platform::win32
{

bool IsNamedEvent(PVOID body)
{
    return platform::km::HeaderOf(body)->Free == FreeNamedEvent;
}

void EventHandleClosed(PVOID body)
{
    if (!IsNamedEvent(body))
        return;
    auto* event = static_cast<NamedEvent*>(body);
    Namespace& names = g_namespace.Get();
    std::lock_guard lock(names.lock);
    if (event->handles > 0 && --event->handles == 0 && event->listed)
    {
        event->listed = false;
        names.events.erase(event->name);
    }
}

} // namespace platform::win32

extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                      LPCWSTR name)
{
    (void)attributes;
    if (platform::win32::TakeCreateEventFailure())
        return nullptr;
    const EVENT_TYPE type = manualReset ? NotificationEvent : SynchronizationEvent;
    if (name == nullptr)
    {
        HANDLE handle = nullptr;
        const NTSTATUS status = platform::km::CreateEventObject(platform::km::CurrentProcess(), type,
                                                                initialState ? TRUE : FALSE, EVENT_ALL_ACCESS, &handle);
        if (!platform::win32::FailWithStatus(status))
            return nullptr;
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    const std::u16string key(name);
    Namespace& names = g_namespace.Get();
    std::unique_lock lock(names.lock);
    if (NamedEvent* existing = FindLocked(names, key))
        return Insert(lock, existing, EVENT_ALL_ACCESS, ERROR_ALREADY_EXISTS);
    auto* storage = new NamedEventStorage{};
    storage->header.ReferenceCount = 1;
    storage->header.Type = *ExEventObjectType;
    storage->header.Free = FreeNamedEvent;
    NamedEvent* event = &storage->body;
    KeInitializeEvent(&event->event, type, initialState ? TRUE : FALSE);
    event->name = key;
    names.events[key] = event;
    return Insert(lock, event, EVENT_ALL_ACCESS, ERROR_SUCCESS);
}

extern "C" HANDLE WINAPI OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name)
{
    (void)inheritHandle;
    if (name == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Namespace& names = g_namespace.Get();
    std::unique_lock lock(names.lock);
    NamedEvent* event = FindLocked(names, std::u16string(name));
    if (event == nullptr)
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return Insert(lock, event, desiredAccess, ERROR_SUCCESS);
}

extern "C" BOOL WINAPI SetEvent(HANDLE event)
{
    return platform::win32::FailWithStatus(platform::km::SetEventObject(event));
}

extern "C" BOOL WINAPI ResetEvent(HANDLE event)
{
    return platform::win32::FailWithStatus(platform::km::ResetEventObject(event));
}
