// The seams between the port-class driver and the simulated machine (port_class.h installs
// them): the audio engine's hook on IPortWaveCyclic::Notify and Plug and Play's hook on the
// last filter handle of a device. Private to platform/portcls.
#pragma once

#include <portcls.h>

#include <mutex>
#include <shared_mutex>

namespace platform::portcls
{

// One installed hook and its context. Calls hold the slot shared for their whole length, so
// replacing the hook waits until the calls of the old one in flight have returned: once Set
// returns, the old hook is never called again and its context may go. A hook must therefore
// not replace itself, and Set must not be called from inside a call.
template <class Hook> class HookSlot
{
public:
    void Set(Hook hook, void* context)
    {
        std::unique_lock guard(m_lock);
        m_hook = hook;
        m_context = context;
    }
    // Calls `call(hook, context)` when a hook is installed; FALSE when none is.
    template <class Call> bool Invoke(Call&& call)
    {
        std::shared_lock guard(m_lock);
        if (m_hook == nullptr)
            return false;
        call(m_hook, m_context);
        return true;
    }

private:
    std::shared_mutex m_lock; // held shared by calls, exclusively by Set
    Hook m_hook = nullptr;
    void* m_context = nullptr;
};

// Any IRQL up to DISPATCH_LEVEL: hands one IPortWaveCyclic::Notify to the installed hook,
// with a reference on the port and on the group that the hook owns.
void CallNotifyHook(PPORTWAVECYCLIC port, PSERVICEGROUP group);

// PASSIVE_LEVEL: the last filter object of the device stack `pdo` is gone.
void CallFiltersClosedHook(PDEVICE_OBJECT pdo);

} // namespace platform::portcls
