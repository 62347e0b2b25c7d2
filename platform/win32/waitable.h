// Which objects the Win32 waits accept. Not for the system's code.
#pragma once

#include <wdm.h>

namespace platform::win32
{

// Adds an object type whose bodies begin with a DISPATCHER_HEADER (a process object, say) to
// the waitable types; events and threads are waitable from the start. Idempotent; any thread.
void RegisterWaitableType(POBJECT_TYPE type);
bool IsWaitableType(POBJECT_TYPE type);

// Waits as WaitForMultipleObjects does, on the objects of `count` handles of the calling
// process, but never through the injected failures of device_io_knobs.h: the platform's own
// waits (GetOverlappedResult) use it. WAIT_OBJECT_0 + index, WAIT_TIMEOUT, or WAIT_FAILED with
// the last error set.
DWORD WaitForHandles(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

} // namespace platform::win32
