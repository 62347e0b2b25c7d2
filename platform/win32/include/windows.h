// Win32 for the user-mode deliverables (the Kernel Streaming client library, the ASIO driver,
// the control panel): only what they call, behaving as Windows documents it for what they rely
// on. Every routine runs in the calling thread's simulated process (platform/km's processes),
// and every wait and every time goes through the machine's clock.
#pragma once

#include <minwindef.h>
#include <winerror.h>
#include <ntstatus.h>
#include <winnt.h>

#include <errhandlingapi.h>
#include <handleapi.h>
#include <minwinbase.h>
#include <winbase.h>
#include <synchapi.h>
#include <processthreadsapi.h>
#include <fileapi.h>
#include <ioapiset.h>
#include <winioctl.h>
#include <debugapi.h>
#include <winreg.h>
#include <libloaderapi.h>
#include <sysinfoapi.h>
#include <shlwapi.h>
