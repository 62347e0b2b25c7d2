// CloseHandle over the calling process's handle table: the table types every object, so one
// routine closes an event, a thread, a file or a key, and a handle closes once.
#include "platform/km/object_manager.h"
#include "platform/win32/status_map.h"

#include <errhandlingapi.h>
#include <handleapi.h>
#include <winerror.h>

extern "C" BOOL WINAPI CloseHandle(HANDLE object)
{
    // The pseudo-handles of the current process (-1) and thread (-2) are no table entries;
    // Windows accepts closing them and does nothing.
    const auto value = reinterpret_cast<LONG_PTR>(object);
    if (value == -1 || value == -2)
        return TRUE;
    if (object == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return platform::win32::FailWithStatus(platform::km::CurrentProcess().CloseHandle(object));
}
