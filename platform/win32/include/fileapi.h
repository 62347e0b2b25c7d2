// Opening devices by path. The machine has no file system: a path names a device interface,
// in its user-mode form ("\\?\USB#VID_...#{interface class}\Wave") or its kernel form
// ("\??\..."), letter case ignored, and opens that interface's filter in the calling process.
#pragma once

#include <minwinbase.h>
#include <minwindef.h>

#define FILE_SHARE_READ   0x00000001
#define FILE_SHARE_WRITE  0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW        1
#define CREATE_ALWAYS     2
#define OPEN_EXISTING     3
#define OPEN_ALWAYS       4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_OVERLAPPED  0x40000000

extern "C"
{
    // The open filter's handle (a "File" of the process's table, closed by CloseHandle), or
    // INVALID_HANDLE_VALUE with the last error: ERROR_FILE_NOT_FOUND when no enabled device
    // interface has the path, ERROR_ACCESS_DENIED while the device is being removed or stopped,
    // ERROR_PATH_NOT_FOUND for a null or empty path. Requests on a handle opened with
    // FILE_FLAG_OVERLAPPED may pend (DeviceIoControl); on one opened without it every request
    // completes before DeviceIoControl returns. Share mode, security attributes, disposition
    // and template are accepted and not used.
    HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                              DWORD flagsAndAttributes, HANDLE templateFile);
}
