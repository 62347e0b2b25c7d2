// The seam between the wave-cyclic ports and the audio engine (port_class.h installs it).
// Private to platform/portcls.
#pragma once

#include <portcls.h>

namespace platform::portcls
{

// Any IRQL up to DISPATCH_LEVEL: hands one IPortWaveCyclic::Notify to the installed hook.
void CallNotifyHook(PPORTWAVECYCLIC port, PSERVICEGROUP group);

} // namespace platform::portcls
