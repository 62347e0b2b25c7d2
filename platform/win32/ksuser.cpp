// The Kernel Streaming user library's pin creation, over the port's pin-creation request: the
// block's length comes from the data format behind the KSPIN_CONNECT, as the real library
// measures it, and the kernel's status comes back as a Win32 error code.
#include "platform/portcls/port_class.h"
#include "platform/win32/status_map.h"

#include <ks.h>

extern "C" DWORD WINAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                                    PHANDLE ConnectionHandle)
{
    const auto* format = reinterpret_cast<const KSDATAFORMAT*>(Connect + 1);
    const ULONG connectBytes = static_cast<ULONG>(sizeof(KSPIN_CONNECT)) + format->FormatSize;
    return platform::win32::ErrorFromStatus(
        platform::portcls::CreatePin(FilterHandle, Connect, connectBytes, DesiredAccess, ConnectionHandle));
}
