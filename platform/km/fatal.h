// Stops the machine the way the real kernel would bug-check: a clear message on stderr,
// then abort(). Used for what Driver Verifier or the kernel punishes (IRQL violations,
// bad pool calls, a semaphore released past its limit, a spin lock taken twice).
#pragma once

#include <ntdef.h>

namespace platform::km
{

[[noreturn]] void Fatal(const char* check, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats a pool tag as its four characters ("USBA"), for messages.
struct TagText
{
    char text[5];
    explicit TagText(ULONG tag);
};

} // namespace platform::km
