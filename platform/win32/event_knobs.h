// Test seam of the user-mode events: a CreateEventW made to fail. It belongs to the running
// machine and is gone with it. Not for the system's code.
#pragma once

#include <minwindef.h>

namespace platform::win32
{

// The `nth` next call of CreateEventW (1: the very next one) fails: NULL with `error` as the
// last error, and nothing is created or opened. The calls before it and after it behave as
// ever. 0 cancels a failure not yet taken.
void FailCreateEvent(ULONG nth, DWORD error);

// For CreateEventW: true when this call is the one to fail (the last error is set then).
bool TakeCreateEventFailure();

} // namespace platform::win32
