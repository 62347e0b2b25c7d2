// The audio engine's hook for the streams' service requests.
#include "platform/portcls/notify_hook.h"

#include "platform/portcls/port_class.h"
#include "platform/portcls/port_wave_cyclic.h"

#include <mutex>

namespace platform::portcls
{

namespace
{

struct Hook
{
    std::mutex lock; // guards the two fields; held only to copy them
    NotifyHook hook = nullptr;
    void* context = nullptr;
};

Hook& TheHook()
{
    static Hook hook;
    return hook;
}

} // namespace

void SetNotifyHook(NotifyHook hook, void* context)
{
    Hook& installed = TheHook();
    std::lock_guard guard(installed.lock);
    installed.hook = hook;
    installed.context = context;
}

void CallNotifyHook(PPORTWAVECYCLIC port, PSERVICEGROUP group)
{
    NotifyHook hook = nullptr;
    void* context = nullptr;
    {
        Hook& installed = TheHook();
        std::lock_guard guard(installed.lock);
        hook = installed.hook;
        context = installed.context;
    }
    if (hook != nullptr)
        hook(context, port, group);
}

ULONG NotifyCount(PPORTWAVECYCLIC port)
{
    if (port == nullptr)
        return 0;
    // Every IPortWaveCyclic this driver hands out is a CPortWaveCyclic.
    return static_cast<CPortWaveCyclic*>(port)->NotifyCount();
}

} // namespace platform::portcls
