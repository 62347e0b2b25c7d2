// Debugger output: DbgPrint is captured by the running machine for tests and tools.
#include "platform/km/kernel.h"

#include <wdm.h>

#include <cstdarg>
#include <cstdio>

ULONG DbgPrint(PCSTR Format, ...)
{
    // Formats on the stack: DbgPrint may be called at DISPATCH_LEVEL.
    char text[512];
    va_list args;
    va_start(args, Format);
    std::vsnprintf(text, sizeof(text), Format, args);
    va_end(args);
    if (platform::km::Kernel* kernel = platform::km::Kernel::TryGet())
        kernel->AppendDebugOutput(text);
    return STATUS_SUCCESS;
}
