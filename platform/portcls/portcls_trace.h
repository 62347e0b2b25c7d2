// The port-class driver's trace provider: its entry points trace entry, exit and failure as
// the rest of the platform's stand-ins for Windows services do.
#pragma once

#include <swtrace.h>

TRACE_DECLARE_PROVIDER(portcls);
