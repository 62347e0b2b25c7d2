// The client library's trace provider. Every source of the library includes this and compiles
// with TRACE_PROVIDER=zolvaksclient, so TRACE_ENTRY / TRACE_EXIT / TRACE_FAILURE go to it.
#pragma once

#include <swtrace.h>

TRACE_DECLARE_PROVIDER(zolvaksclient);
