// The injected CreateEventW failure of event_knobs.h, one per machine.
#include "platform/win32/event_knobs.h"

#include "platform/win32/machine_state.h"

#include <errhandlingapi.h>

#include <mutex>

namespace
{

struct InjectedCreateFailure
{
    std::mutex lock;
    ULONG remaining = 0; // calls up to and including the failing one; 0: none armed
    DWORD error = 0;
};
platform::win32::PerMachine<InjectedCreateFailure> g_injected;

} // namespace

namespace platform::win32
{

void FailCreateEvent(ULONG nth, DWORD error)
{
    InjectedCreateFailure& injected = g_injected.Get();
    std::lock_guard lock(injected.lock);
    injected.remaining = nth;
    injected.error = error;
}

bool TakeCreateEventFailure()
{
    InjectedCreateFailure& injected = g_injected.Get();
    std::lock_guard lock(injected.lock);
    if (injected.remaining == 0 || --injected.remaining != 0)
        return false;
    SetLastError(injected.error);
    return true;
}

} // namespace platform::win32
