// The driver's trace provider. Every source of the driver includes this and compiles with
// TRACE_PROVIDER=zolvamvk72rtaudio, so TRACE_ENTRY / TRACE_EXIT / TRACE_FAILURE go to it.
#pragma once

#include <swtrace.h>

TRACE_DECLARE_PROVIDER(zolvamvk72rtaudio);
