// Structures shared by the Win32 services: security attributes, the overlapped record of an
// asynchronous request, a thread's start routine.
#pragma once

#include <minwindef.h>
#include <ntstatus.h>

typedef struct _SECURITY_ATTRIBUTES
{
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// The record of one asynchronous request. While it runs, Internal is STATUS_PENDING; the
// platform writes the final status to Internal and the byte count to InternalHigh, then
// signals hEvent. A set lowest bit of hEvent asks that the completion not be queued to an I/O
// completion port; the event is hEvent with that bit cleared.
typedef struct _OVERLAPPED
{
    ULONG_PTR Internal;     // the request's NTSTATUS
    ULONG_PTR InternalHigh; // bytes transferred
    union {
        struct
        {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
static_assert(sizeof(OVERLAPPED) == (sizeof(void*) == 4 ? 20 : 32));

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// The exit code of a thread that has not ended.
#define STILL_ACTIVE STATUS_PENDING
