// The machine's directories.
#pragma once

#include <minwindef.h>

extern "C"
{
    // The system directory, "C:\Windows\system32", as Windows gives it to 32-bit and 64-bit
    // processes alike (a 32-bit process's file accesses there are redirected, which is invisible
    // in the machine's file set). With a buffer of uSize characters that holds the path and its
    // null: the length without the null. Otherwise (uSize 0 and a NULL buffer included): the size
    // needed, with the null, and nothing written.
    UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
}
