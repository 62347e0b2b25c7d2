// The one definition of the client library's trace provider.
#include "ksclient_trace.h"

TRACE_DEFINE_PROVIDER(zolvaksclient);
