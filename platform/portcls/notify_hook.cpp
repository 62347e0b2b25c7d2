// The audio engine's hook for the streams' service requests and Plug and Play's hook for the
// last filter handle of a device.
#include "platform/portcls/notify_hook.h"

#include "platform/portcls/port_class.h"
#include "platform/portcls/port_wave_cyclic.h"

namespace platform::portcls
{

namespace
{

HookSlot<NotifyHook>& TheNotifyHook()
{
    static HookSlot<NotifyHook> slot;
    return slot;
}

HookSlot<FiltersClosedHook>& TheFiltersClosedHook()
{
    static HookSlot<FiltersClosedHook> slot;
    return slot;
}

} // namespace

void SetNotifyHook(NotifyHook hook, void* context)
{
    TheNotifyHook().Set(hook, context);
}

void CallNotifyHook(PPORTWAVECYCLIC port, PSERVICEGROUP group)
{
    TheNotifyHook().Invoke([&](NotifyHook hook, void* context) {
        // The engine services the group later on its own thread: it gets references of its
        // own, so neither may go before it is done with them.
        port->AddRef();
        if (group != nullptr)
            group->AddRef();
        hook(context, port, group);
    });
}

ULONG NotifyCount(PPORTWAVECYCLIC port)
{
    if (port == nullptr)
        return 0;
    // Every IPortWaveCyclic this driver hands out is a CPortWaveCyclic.
    return static_cast<CPortWaveCyclic*>(port)->NotifyCount();
}

void SetFiltersClosedHook(FiltersClosedHook hook, void* context)
{
    TheFiltersClosedHook().Set(hook, context);
}

void CallFiltersClosedHook(PDEVICE_OBJECT pdo)
{
    TheFiltersClosedHook().Invoke([&](FiltersClosedHook hook, void* context) { hook(context, pdo); });
}

} // namespace platform::portcls
