// The one definition of the driver's trace provider.
#include "driver_trace.h"

TRACE_DEFINE_PROVIDER(zolvamvk72rtaudio);
