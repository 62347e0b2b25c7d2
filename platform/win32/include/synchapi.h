// Events and waits. Handles live in the calling thread's simulated process; every wait goes
// through the machine's clock (virtual time moves while every thread is blocked, and a wait
// that can never end is reported as a deadlock). Callable from any thread the platform knows.
#pragma once

#include <minwinbase.h>
#include <minwindef.h>
#include <winerror.h>
#include <winnt.h>

#define INFINITE      0xFFFFFFFF
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_FAILED   0xFFFFFFFF

extern "C"
{
    // An event (manual or auto reset) under a new handle with EVENT_ALL_ACCESS; NULL and the last
    // error on failure. Named events share one machine-wide namespace (names compared with
    // letter case): when the name exists already, the existing event is opened with its state
    // unchanged (manualReset and initialState are ignored) and the last error is
    // ERROR_ALREADY_EXISTS; otherwise the last error is 0. A name lives while a handle of its
    // event is open. Security attributes are accepted and not used.
    HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
    // Opens a named event with `desiredAccess` exactly (SYNCHRONIZE, EVENT_MODIFY_STATE, ...).
    // NULL with ERROR_FILE_NOT_FOUND when no event has the name, ERROR_INVALID_PARAMETER for a
    // null name.
    HANDLE WINAPI OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
    // Need EVENT_MODIFY_STATE: FALSE with ERROR_ACCESS_DENIED without it, ERROR_INVALID_HANDLE
    // for a handle that is no event of the process.
    BOOL WINAPI SetEvent(HANDLE event);
    BOOL WINAPI ResetEvent(HANDLE event);

    // WAIT_OBJECT_0 (+ index: with waitAll FALSE the lowest signalled index wins, and only that
    // object is consumed), WAIT_TIMEOUT, or WAIT_FAILED with the last error (a handle that is
    // not open, grants no SYNCHRONIZE, or names nothing waitable; a count of 0 or above
    // MAXIMUM_WAIT_OBJECTS). Waitable: events, threads and the other dispatcher objects of the
    // table. Milliseconds of machine time; INFINITE waits without limit.
    DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
    DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

    // Blocks the calling thread for `milliseconds` of machine time; 0 returns at once.
    void WINAPI Sleep(DWORD milliseconds);
}
