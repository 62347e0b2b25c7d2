// Threads and processes of the calling simulated process.
#pragma once

#include <minwinbase.h>
#include <minwindef.h>
#include <winnt.h>

// ---- Threads
//
// A thread runs in the process that created it, on a thread of the platform (so the clock
// knows when it blocks). Its handle grants THREAD_ALL_ACCESS and is signalled when the thread
// ends. The process must not end before its threads have.

#define CREATE_SUSPENDED 0x00000004

#define THREAD_PRIORITY_IDLE          (-15)
#define THREAD_PRIORITY_LOWEST        (-2)
#define THREAD_PRIORITY_BELOW_NORMAL  (-1)
#define THREAD_PRIORITY_NORMAL        0
#define THREAD_PRIORITY_ABOVE_NORMAL  1
#define THREAD_PRIORITY_HIGHEST       2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN  0x7FFFFFFF

extern "C"
{
    // Starts `start(parameter)`; with CREATE_SUSPENDED it waits for ResumeThread. The routine's
    // return value is the exit code. Security attributes and stack size are accepted and not
    // used. *threadId (may be NULL) is what GetCurrentThreadId answers in the thread. A
    // suspended thread whose handle is closed before it was resumed never runs. NULL and the
    // last error on failure.
    HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                               LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
    // The suspend count before the call (0: the thread was not suspended); a count reaching 0
    // lets the thread run. (DWORD)-1 with the last error for a handle that is no thread.
    DWORD WINAPI ResumeThread(HANDLE thread);
    // STILL_ACTIVE while the thread runs, then its exit code.
    BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
    // The level is recorded and answered (THREAD_PRIORITY_NORMAL until set); the platform's
    // scheduling does not use it. Levels other than the THREAD_PRIORITY_* values fail with
    // ERROR_INVALID_PARAMETER. GetThreadPriority answers THREAD_PRIORITY_ERROR_RETURN on failure.
    BOOL WINAPI SetThreadPriority(HANDLE thread, int priority);
    int WINAPI GetThreadPriority(HANDLE thread);
    // Unique among the machine's threads, a multiple of 4, never 0.
    DWORD WINAPI GetCurrentThreadId();
    // Pseudo-handles: (HANDLE)-2 names the calling thread, (HANDLE)-1 the calling process, in
    // the routines that take them; CloseHandle on them does nothing.
    HANDLE WINAPI GetCurrentThread();
    HANDLE WINAPI GetCurrentProcess();
}

// ---- Processes
//
// A process started by CreateProcessW runs a program the machine knows under its Windows path
// (platform/win32/programs.h registers them) on a thread of its own in a new simulated process
// with an empty handle table. Its process and thread handles, in the creator's table, are
// waitable: the thread's is signalled when the program's entry returns, the process's after it.
// When the entry returns, what the process still holds open (handles, loaded modules) is
// closed and reported as a leak at the machine's teardown; a program still running then stops
// the run, as a system thread that does not end does.

// Creation flags. Others are taken and recorded, and change nothing.
#define CREATE_NEW_CONSOLE    0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020

// Process access rights.
#define PROCESS_QUERY_INFORMATION         0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS                (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

typedef struct _STARTUPINFOW
{
    DWORD cb; // the structure's size in bytes: 68 on the 32-bit target
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION
{
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

#if defined(__i386__)
static_assert(sizeof(STARTUPINFOW) == 68);
static_assert(sizeof(PROCESS_INFORMATION) == 16);
#endif

extern "C"
{
    // Starts the program named by lpApplicationName or, when that is NULL, by the first token
    // of lpCommandLine (quoted or up to the first blank); a name without extension gets ".exe".
    // The program's entry receives lpCommandLine, or the application name when that is NULL.
    // On success lpProcessInformation receives a process handle (PROCESS_ALL_ACCESS) and a
    // thread handle (THREAD_ALL_ACCESS) in the caller's table, which the caller closes, and the
    // process and thread ids. Security attributes, the environment, the current directory and
    // the start-up record are taken as they come (the record's cb is recorded).
    // FALSE with ERROR_FILE_NOT_FOUND when the machine knows no program of that path (nothing
    // is started); ERROR_INVALID_PARAMETER for a NULL lpStartupInfo or lpProcessInformation, or
    // when neither a name nor a command line is given.
    BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                               LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                               BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                               LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                               LPPROCESS_INFORMATION lpProcessInformation);
    // STILL_ACTIVE (minwinbase.h) while the program runs, then the value its entry returned. The handle must
    // grant PROCESS_QUERY_INFORMATION or PROCESS_QUERY_LIMITED_INFORMATION (ERROR_ACCESS_DENIED);
    // ERROR_INVALID_HANDLE for anything but a process handle of the caller.
    BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
}
