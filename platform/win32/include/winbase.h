// Local memory and the wide-string routines of the base services.
#pragma once

#include <minwindef.h>

typedef HANDLE HLOCAL;

#define LMEM_FIXED    0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR          (LMEM_FIXED | LMEM_ZEROINIT)

extern "C"
{
    // A block of `bytes` from the process heap (LMEM_FIXED: the handle is the address; with
    // LMEM_ZEROINIT zero-filled); NULL with ERROR_NOT_ENOUGH_MEMORY. Other flags fail with
    // ERROR_INVALID_PARAMETER. LocalFree answers NULL on success (also for NULL).
    HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
    HLOCAL WINAPI LocalFree(HLOCAL memory);

    // Code units before the terminating zero; 0 for NULL.
    int WINAPI lstrlenW(LPCWSTR text);
    // Negative, 0 or positive as `first` sorts before, with or after `second`, letter case
    // ignored (the platform's one case mapping); NULL sorts before any string.
    int WINAPI lstrcmpiW(LPCWSTR first, LPCWSTR second);
}
