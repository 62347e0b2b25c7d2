/*
 * Translates the NTSTATUS a kernel service answers into the Win32 error an API caller expects. A
 * switch holds the statuses with an error of their own, and the sign of the status settles the
 * rest. FailWithStatus goes by the translated error rather than by the status, so a request counts
 * as failed exactly when its error differs from ERROR_SUCCESS. No state is kept here beyond the
 * calling thread's last error.
 */
#include "platform/win32/status_map.h"

#include <errhandlingapi.h>
#include <winerror.h>

namespace platform::win32
{

// Several statuses share one error, so the mapping cannot be reversed: ERROR_ACCESS_DENIED may
// come from a refused access, a pending delete or a terminating process.
DWORD ErrorFromStatus(NTSTATUS status)
{
    switch (status)
    {
    // STATUS_PENDING and STATUS_MORE_ENTRIES are non-negative: without their own cases the sign
    // test at the end would turn them into ERROR_SUCCESS.
    case STATUS_PENDING:
        return ERROR_IO_PENDING;
    case STATUS_BUFFER_OVERFLOW:
        return ERROR_MORE_DATA;
    case STATUS_MORE_ENTRIES:
        return ERROR_MORE_DATA;
    case STATUS_DEVICE_BUSY:
        return ERROR_BUSY;
    case STATUS_NO_MORE_ENTRIES:
        return ERROR_NO_MORE_ITEMS;
    case STATUS_UNSUCCESSFUL:
        return ERROR_GEN_FAILURE;
    case STATUS_NOT_IMPLEMENTED:
        return ERROR_INVALID_FUNCTION;
    case STATUS_INVALID_INFO_CLASS:
        return ERROR_INVALID_PARAMETER;
    case STATUS_INFO_LENGTH_MISMATCH:
        return ERROR_BAD_LENGTH;
    case STATUS_ACCESS_VIOLATION:
        return ERROR_NOACCESS;
    case STATUS_INVALID_HANDLE:
        return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER:
    case STATUS_INVALID_PARAMETER_1:
    case STATUS_INVALID_PARAMETER_2:
        return ERROR_INVALID_PARAMETER;
    case STATUS_NO_SUCH_DEVICE:
        return ERROR_FILE_NOT_FOUND;
    case STATUS_INVALID_DEVICE_REQUEST:
        return ERROR_INVALID_FUNCTION;
    case STATUS_NO_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_ACCESS_DENIED:
        return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL:
        return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_OBJECT_TYPE_MISMATCH:
        return ERROR_INVALID_HANDLE;
    case STATUS_OBJECT_NAME_INVALID:
        return ERROR_INVALID_NAME;
    case STATUS_OBJECT_NAME_NOT_FOUND:
        return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_NAME_COLLISION:
        return ERROR_ALREADY_EXISTS;
    case STATUS_OBJECT_PATH_INVALID:
    case STATUS_OBJECT_PATH_SYNTAX_BAD:
        return ERROR_BAD_PATHNAME;
    case STATUS_OBJECT_PATH_NOT_FOUND:
        return ERROR_PATH_NOT_FOUND;
    case STATUS_SEMAPHORE_LIMIT_EXCEEDED:
        return ERROR_TOO_MANY_POSTS;
    case STATUS_MUTANT_NOT_OWNED:
        return ERROR_NOT_OWNER;
    case STATUS_DELETE_PENDING:
        return ERROR_ACCESS_DENIED;
    case STATUS_INSUFFICIENT_RESOURCES:
        return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_DEVICE_NOT_READY:
        return ERROR_NOT_READY;
    case STATUS_IO_TIMEOUT:
        return ERROR_SEM_TIMEOUT;
    case STATUS_NOT_SUPPORTED:
        return ERROR_NOT_SUPPORTED;
    case STATUS_INTERNAL_ERROR:
        return ERROR_INTERNAL_ERROR;
    case STATUS_CANCELLED:
        return ERROR_OPERATION_ABORTED;
    case STATUS_INVALID_DEVICE_STATE:
        return ERROR_BAD_COMMAND;
    case STATUS_DEVICE_PROTOCOL_ERROR:
        return ERROR_IO_DEVICE;
    case STATUS_DEVICE_NOT_CONNECTED:
        return ERROR_DEVICE_NOT_CONNECTED;
    case STATUS_INVALID_BUFFER_SIZE:
        return ERROR_INVALID_USER_BUFFER;
    case STATUS_NOT_FOUND:
        return ERROR_NOT_FOUND;
    case STATUS_NO_MATCH:
        return ERROR_NO_MATCH;
    case STATUS_DEVICE_REMOVED:
        return ERROR_DEVICE_REMOVED;
    case STATUS_KEY_DELETED:
        return ERROR_KEY_DELETED;
    case STATUS_REGISTRY_CORRUPT:
        return ERROR_REGISTRY_CORRUPT;
    case STATUS_CHILD_MUST_BE_VOLATILE:
        return ERROR_CHILD_MUST_BE_VOLATILE;
    case STATUS_PROCESS_IS_TERMINATING:
        return ERROR_ACCESS_DENIED;
    default:
        break;
    }
    // NTSTATUS is signed and its top bit marks warnings and errors. An unlisted 2 (the third
    // object of a wait) gives ERROR_SUCCESS, an unlisted warning or error gives
    // ERROR_MR_MID_NOT_FOUND.
    return status >= 0 ? ERROR_SUCCESS : ERROR_MR_MID_NOT_FOUND;
}

// STATUS_PENDING passes NT_SUCCESS but answers FALSE here, with ERROR_IO_PENDING as the last
// error, as overlapped requests report it.
BOOL FailWithStatus(NTSTATUS status)
{
    const DWORD error = ErrorFromStatus(status);
    // A success leaves the last error as it was, so an earlier value survives the call.
    if (error == ERROR_SUCCESS)
        return TRUE;
    SetLastError(error);
    return FALSE;
}

} // namespace platform::win32
