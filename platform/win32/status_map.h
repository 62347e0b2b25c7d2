// Kernel statuses as Win32 reports them: the error a failed request leaves for GetLastError,
// as Windows' own translation maps it. Not for the system's code.
#pragma once

#include <minwindef.h>
#include <ntstatus.h>

namespace platform::win32
{

// ERROR_SUCCESS for a success or informational status, except STATUS_PENDING
// (ERROR_IO_PENDING) and STATUS_BUFFER_OVERFLOW (ERROR_MORE_DATA), which callers see as
// errors; ERROR_MR_MID_NOT_FOUND, as Windows answers, for a status it has no code for.
DWORD ErrorFromStatus(NTSTATUS status);

// Sets the last error from `status` and answers FALSE for a failure, TRUE otherwise: the tail of
// every BOOL routine built on a kernel service.
BOOL FailWithStatus(NTSTATUS status);

} // namespace platform::win32
