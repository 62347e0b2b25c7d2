// Closing a handle of the calling process, whatever object it names.
#pragma once

#include <minwindef.h>

extern "C"
{
    // FALSE with ERROR_INVALID_HANDLE for a handle the process does not hold (or holds no more).
    BOOL WINAPI CloseHandle(HANDLE object);
}
