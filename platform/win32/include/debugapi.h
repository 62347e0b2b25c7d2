// Debugger output. The machine captures it: each string is appended, as UTF-8, to the
// kernel's debugger output (where DbgPrint writes, so one stream shows both sides in order),
// and kept as written for the tests.
#pragma once

#include <minwindef.h>

extern "C"
{
    // A null string writes nothing. Any thread, no failure.
    void WINAPI OutputDebugStringW(LPCWSTR text);
    void WINAPI OutputDebugStringA(LPCSTR text);
}
