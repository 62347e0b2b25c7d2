// What the user-mode platform's objects learn when CloseHandle closes one of their handles.
// Not for the system's code.
#pragma once

#include <minwindef.h>

struct _OBJECT_TYPE;

namespace platform::win32
{

// Called by CloseHandle in the closing thread, after the handle was removed from the process's
// table, with a reference on the object still held: a named event counts its handles (the name
// goes with the last one), a thread that was never resumed is let go (nothing can resume it
// now), a file's requests that have not started are cancelled (as closing a file cancels its
// requests on Windows).
void EventHandleClosed(PVOID body);
void ThreadHandleClosed(PVOID body);
void FileHandleClosed(HANDLE handle);

// True for the named events of events.cpp.
bool IsNamedEvent(PVOID body);

} // namespace platform::win32
