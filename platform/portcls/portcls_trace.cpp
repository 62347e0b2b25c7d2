// The one definition of the port-class driver's trace provider.
#include "platform/portcls/portcls_trace.h"

TRACE_DEFINE_PROVIDER(portcls);
