// The last-error code lives with the thread, as Windows keeps it in the thread's environment
// block: one thread's failure never shows in another's GetLastError.
#include <errhandlingapi.h>

namespace
{
thread_local DWORD t_lastError = 0;
}

extern "C" DWORD WINAPI GetLastError()
{
    return t_lastError;
}

extern "C" void WINAPI SetLastError(DWORD error)
{
    t_lastError = error;
}
