// CloseHandle over the calling process's handle table: the table types every object, so one
// routine closes an event, a thread, a file or a key, and a handle closes once.
#include "platform/km/kthread.h"
#include "platform/km/object_manager.h"
#include "platform/win32/handle_hooks.h"
#include "platform/win32/status_map.h"

#include <errhandlingapi.h>
#include <handleapi.h>
#include <winerror.h>

#include <cstring>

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
    platform::km::Process& process = platform::km::CurrentProcess();
    PVOID body = nullptr;
    ACCESS_MASK granted = 0;
    POBJECT_TYPE type = nullptr;
    NTSTATUS status = process.ReferenceByHandle(object, &body, &granted, &type);
    if (NT_SUCCESS(status))
    {
        // The reference keeps the object while its owner learns of the close.
        status = process.CloseHandle(object);
        if (NT_SUCCESS(status))
        {
            if (type == *ExEventObjectType)
                platform::win32::EventHandleClosed(body);
            else if (type == *PsThreadType)
                platform::win32::ThreadHandleClosed(body);
            else if (std::strcmp(type->Name, "File") == 0)
                platform::win32::FileHandleClosed(object);
        }
        ObfDereferenceObject(body);
    }
    return platform::win32::FailWithStatus(status);
}
