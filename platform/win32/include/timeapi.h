// The multimedia timer's time.
#pragma once

#include <minwindef.h>

extern "C"
{
    // Milliseconds of machine time since the machine booted (virtual time in tests), wrapping
    // at 2^32. Any thread.
    DWORD WINAPI timeGetTime();
}
