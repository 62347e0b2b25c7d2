// A counted-string destination with guard bytes after MaximumLength, so that a routine
// writing past the room it was given (a terminator squeezed in, a half-fitting copy) shows.
#pragma once

#include <wdm.h>

#include <cstring>
#include <string>
#include <string_view>

struct GuardedString
{
    static constexpr size_t kBytes = 96;
    static constexpr unsigned char kGuard = 0xCC;

    alignas(8) unsigned char bytes[kBytes];
    UNICODE_STRING string;

    explicit GuardedString(USHORT maximumLength, std::u16string_view initial = {})
    {
        std::memset(bytes, kGuard, sizeof(bytes));
        if (!initial.empty())
            std::memcpy(bytes, initial.data(), initial.size() * sizeof(char16_t));
        string.Length = static_cast<USHORT>(initial.size() * sizeof(char16_t));
        string.MaximumLength = maximumLength;
        string.Buffer = reinterpret_cast<PWCH>(bytes);
    }

    // The first Length / 2 characters.
    std::u16string Text() const
    {
        std::u16string text(string.Length / sizeof(char16_t), u'\0');
        std::memcpy(text.data(), bytes, text.size() * sizeof(char16_t));
        return text;
    }
    bool ZeroCharAt(size_t byteOffset) const { return bytes[byteOffset] == 0 && bytes[byteOffset + 1] == 0; }
    // No byte from `byteOffset` on was written.
    bool UntouchedFrom(size_t byteOffset) const
    {
        for (size_t i = byteOffset; i < kBytes; ++i)
            if (bytes[i] != kGuard)
                return false;
        return true;
    }
};

// A counted view of `text` with an explicit byte length (which may be odd or shorter than
// the text); the text must outlive it.
inline UNICODE_STRING Counted(std::u16string_view text, size_t lengthBytes)
{
    UNICODE_STRING s;
    s.Length = static_cast<USHORT>(lengthBytes);
    s.MaximumLength = static_cast<USHORT>(text.size() * sizeof(char16_t));
    s.Buffer = const_cast<PWCH>(text.data());
    return s;
}
inline UNICODE_STRING Counted(std::u16string_view text)
{
    return Counted(text, text.size() * sizeof(char16_t));
}
