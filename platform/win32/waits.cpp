// Waits on handles of the calling process, and Sleep, through the kernel's dispatcher and so
// through the machine's clock: a thread blocked here counts as blocked for virtual time and
// for the deadlock report.
#include "platform/km/kthread.h"
#include "platform/km/object_manager.h"
#include "platform/win32/device_io_knobs.h"
#include "platform/win32/machine_state.h"
#include "platform/win32/status_map.h"
#include "platform/win32/waitable.h"

#include <errhandlingapi.h>
#include <synchapi.h>
#include <winerror.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace
{

std::mutex g_typesLock;
std::vector<POBJECT_TYPE> g_waitableTypes; // beyond events and threads; guarded by g_typesLock

// Failures armed by FailNextWaits for the public wait functions; each such call uses up one while
// remaining is above 0.
struct InjectedWaitFailures
{
    std::mutex lock;
    ULONG remaining = 0;
    DWORD error = ERROR_SUCCESS;
};
platform::win32::PerMachine<InjectedWaitFailures> g_injected;

// Checks and counts down under one lock, so two threads waiting at once cannot both take the last
// failure.
bool TakeInjectedFailure()
{
    InjectedWaitFailures& injected = g_injected.Get();
    std::lock_guard lock(injected.lock);
    if (injected.remaining == 0)
        return false;
    --injected.remaining;
    SetLastError(injected.error);
    return true;
}

// A relative time-out in 100 ns units; nullptr for INFINITE.
const LARGE_INTEGER* TimeoutOf(DWORD milliseconds, LARGE_INTEGER* storage)
{
    // The kernel reads a null time-out as a wait without limit, while a time-out of 0 only polls.
    if (milliseconds == INFINITE)
        return nullptr;
    // Negative means relative to now: 1500 ms becomes -15,000,000. Widening before the
    // multiplication keeps large DWORD values from overflowing.
    storage->QuadPart = -static_cast<LONGLONG>(milliseconds) * 10'000;
    return storage;
}

} // namespace

namespace platform::win32
{

void RegisterWaitableType(POBJECT_TYPE type)
{
    std::lock_guard lock(g_typesLock);
    if (std::find(g_waitableTypes.begin(), g_waitableTypes.end(), type) == g_waitableTypes.end())
        g_waitableTypes.push_back(type);
}

bool IsWaitableType(POBJECT_TYPE type)
{
    // Events and threads are settled without taking the lock; only other types need the registered
    // list.
    if (type == *ExEventObjectType || type == *PsThreadType)
        return true;
    std::lock_guard lock(g_typesLock);
    return std::find(g_waitableTypes.begin(), g_waitableTypes.end(), type) != g_waitableTypes.end();
}

// Works in two stages: it turns every handle into a referenced object of a waitable type, then
// waits on all of them in one kernel call. If any handle fails, no wait takes place.
DWORD WaitForHandles(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "WaitForMultipleObjects");
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    PVOID objects[MAXIMUM_WAIT_OBJECTS] = {};
    NTSTATUS status = STATUS_SUCCESS;
    ULONG referenced = 0;
    // Counts only the slots whose reference is still held. On a failure at index 2 it stays 2, so
    // the release loop at the end frees objects 0 and 1.
    for (; referenced < count; ++referenced)
    {
        // No object type is asked for, so a handle of any type with SYNCHRONIZE access gets
        // through; the type is checked next.
        status = ObReferenceObjectByHandle(handles[referenced], SYNCHRONIZE, nullptr, UserMode, &objects[referenced],
                                           nullptr);
        if (!NT_SUCCESS(status))
            break;
        // The kernel will treat the body as a dispatcher object. This object is not yet counted in
        // referenced, so it is released here and not by the final loop.
        if (!IsWaitableType(platform::km::HeaderOf(objects[referenced])->Type))
        {
            ObfDereferenceObject(objects[referenced]);
            status = STATUS_INVALID_HANDLE;
            break;
        }
    }
    // Stays WAIT_FAILED on the error paths, which then only have to set the last error.
    DWORD result = WAIT_FAILED;
    if (NT_SUCCESS(status))
    {
        // A thread's built-in wait blocks cover only a few objects, so larger waits must bring
        // their own; they have to live until the wait returns.
        KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
        LARGE_INTEGER storage = {};
        const LARGE_INTEGER* timeout = TimeoutOf(milliseconds, &storage);
        // A satisfied WaitAny answers STATUS_WAIT_0 plus the index: with three handles and the
        // last one signalled, status 2 becomes WAIT_OBJECT_0 + 2.
        status = KeWaitForMultipleObjects(count, objects, waitAll ? WaitAll : WaitAny, UserRequest, UserMode, FALSE,
                                          const_cast<PLARGE_INTEGER>(timeout), blocks);
        if (status == STATUS_TIMEOUT)
            result = WAIT_TIMEOUT;
        else if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + static_cast<NTSTATUS>(count))
            result = WAIT_OBJECT_0 + static_cast<DWORD>(status - STATUS_WAIT_0);
        else
            platform::win32::FailWithStatus(status);
    }
    else
    {
        SetLastError(ErrorFromStatus(status));
    }
    // The references kept the objects alive through the wait, even if a handle closed meanwhile.
    for (ULONG i = 0; i < referenced; ++i)
        ObfDereferenceObject(objects[i]);
    return result;
}

// Replaces whatever was armed before rather than adding to it; a count of 0 disarms the injection.
void FailNextWaits(ULONG count, DWORD error)
{
    InjectedWaitFailures& injected = g_injected.Get();
    std::lock_guard lock(injected.lock);
    injected.remaining = count;
    injected.error = error;
}

} // namespace platform::win32

// The injected failure comes first, so it is used up even by a call whose handle is invalid. The
// last error is then the injected one.
extern "C" DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    if (TakeInjectedFailure())
        return WAIT_FAILED;
    return platform::win32::WaitForHandles(1, &handle, FALSE, milliseconds);
}

extern "C" DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    if (TakeInjectedFailure())
        return WAIT_FAILED;
    return platform::win32::WaitForHandles(count, handles, waitAll, milliseconds);
}

extern "C" void WINAPI Sleep(DWORD milliseconds)
{
    if (milliseconds == 0)
        return;
    if (milliseconds == INFINITE)
    {
        // Never returns: the clock sees the thread blocked without a deadline.
        KEVENT never;
        // The event is local and nothing else can reach it, so it is never set.
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeWaitForSingleObject(&never, UserRequest, UserMode, FALSE, nullptr);
        return;
    }
    LARGE_INTEGER interval;
    // Relative, in 100 ns units: Sleep(20) waits for -200,000.
    interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10'000;
    KeDelayExecutionThread(UserMode, FALSE, &interval);
}
