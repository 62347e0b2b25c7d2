// Compiles every user-mode platform header the system may include, and what the system's user
// mode shares with the kernel, on both targets, so their layout assertions hold for the 32-bit
// target too.
#include <windows.h>
#include <mmsystem.h>
#include <setupapi.h>
#include <shlwapi.h>
#include <ks.h>
#include <ksmedia.h>

#include <asio_shared.h>
#include <device_private.h>

static_assert(sizeof(WCHAR) == 2 && sizeof(DWORD) == 4 && sizeof(BOOL) == 4);
#if defined(__i386__)
static_assert(sizeof(HANDLE) == 4 && sizeof(OVERLAPPED) == 20);
#endif
