// The machine's system directory.
#include "platform/win32/modules.h"

#include <sysinfoapi.h>

#include <algorithm>

extern "C" UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize)
{
    const std::u16string_view path = platform::win32::kSystemDirectory;
    const UINT length = static_cast<UINT>(path.size());
    // The terminator needs room too: a 19-character path is refused with uSize 19 (answer 20) and
    // copied with uSize 20 (answer 19).
    if (lpBuffer == nullptr || uSize <= length)
        return length + 1;
    std::copy(path.begin(), path.end(), lpBuffer);
    lpBuffer[length] = 0;
    return length;
}
