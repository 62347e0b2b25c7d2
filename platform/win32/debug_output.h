// The user-mode debugger output of the running machine (OutputDebugStringW/A), for tests and
// tools. Each string is also appended to the kernel's debugger output (Kernel::DebugOutput),
// as UTF-8, so one stream shows both sides in the order they wrote. Not for the system's code.
#pragma once

#include <string>

namespace platform::win32
{

// Everything written since the machine started or the last clear, as written (an
// OutputDebugStringA string widened byte by byte).
std::u16string UserDebugOutput();
void ClearUserDebugOutput();

} // namespace platform::win32
