/*
 * Ends the process with a formatted stop message and turns pool tags into printable text.
 * KeBugCheckEx passes its code and parameters to Fatal, so it does not return either.
 */
#include "platform/km/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace platform::km
{

void Fatal(const char* check, const char* format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 1023 characters plus the terminator.
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    std::fprintf(stderr, "*** STOP: %s: %s\n", check, message);
    std::fflush(stderr);
    std::abort();
}

TagText::TagText(ULONG tag)
{
    // A tag is four characters stored first-character-lowest, as the kernel shows them.
    for (int i = 0; i < 4; ++i)
    {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        // Tag 0x41425355 gives "USBA", lowest byte first; unprintable bytes become '?'.
        text[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    text[4] = '\0';
}

} // namespace platform::km

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
    platform::km::Fatal("KeBugCheckEx", "bug check 0x%08X (0x%lX, 0x%lX, 0x%lX, 0x%lX)", BugCheckCode,
                        static_cast<unsigned long>(P1), static_cast<unsigned long>(P2), static_cast<unsigned long>(P3),
                        static_cast<unsigned long>(P4));
}
