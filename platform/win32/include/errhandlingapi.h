// The calling thread's last-error code.
#pragma once

#include <minwindef.h>

extern "C"
{
    DWORD WINAPI GetLastError();
    void WINAPI SetLastError(DWORD error);
}
