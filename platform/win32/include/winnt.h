// Interlocked routines and the access rights of the objects user mode opens. The interlocked
// routines are the kernel's (platform_interlocked.h, which <wdm.h> includes too): full barriers.
#pragma once

#include <ntdef.h>

// Access rights of events (OpenEventW) and threads. The values are the kernel's, token for
// token, so a source that sees <wdm.h> too gets the same definitions.
#define EVENT_QUERY_STATE  0x0001
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS   (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

#define THREAD_SUSPEND_RESUME            0x0002
#define THREAD_SET_INFORMATION           0x0020
#define THREAD_QUERY_INFORMATION         0x0040
#define THREAD_SET_LIMITED_INFORMATION   0x0400
#define THREAD_QUERY_LIMITED_INFORMATION 0x0800
#define THREAD_ALL_ACCESS                (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

#define MAXIMUM_WAIT_OBJECTS 64

#include <platform_interlocked.h>
