// UTF-16 to UTF-8 for the Win32 layer's messages, debugger output and Linux paths.
#pragma once

#include <string>
#include <string_view>

namespace platform::win32
{

// What becomes of a surrogate half with no partner.
enum class LoneSurrogate
{
    Replace, // U+FFFD: text for a reader (debugger output)
    Keep,    // encoded as its own three bytes, so that two paths that differ there stay apart
};

// A surrogate pair becomes its one four-byte sequence.
std::string ToUtf8(std::u16string_view text, LoneSurrogate lone);

} // namespace platform::win32
