#include "platform/km/case_fold.h"

namespace platform::km
{

char16_t UpcaseCodeUnit(char16_t c)
{
    if (c < u'a')
        return c;
    if (c <= u'z')
        return static_cast<char16_t>(c - 0x20);
    // Latin-1: U+00E0..U+00FE map down by 0x20 except the division sign; y with diaeresis
    // has its capital in Latin Extended-A. U+00DF (sharp s) has no single capital.
    if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7)
        return static_cast<char16_t>(c - 0x20);
    if (c == 0x00FF)
        return 0x0178;
    // Latin Extended-A: capital and small letters alternate, capital first, except in
    // U+0139..U+0148 and U+0179..U+017E where the small letter comes second on even code
    // points. U+0130, U+0131 (dotless i), U+0138 (kra), U+0149 and U+017F (long s) have no
    // capital here.
    if ((c >= 0x0100 && c <= 0x012F) || (c >= 0x0132 && c <= 0x0137) || (c >= 0x014A && c <= 0x0177))
        return (c & 1) != 0 ? static_cast<char16_t>(c - 1) : c;
    if ((c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E))
        return (c & 1) == 0 ? static_cast<char16_t>(c - 1) : c;
    // Greek small letters alpha to upsilon with dialytika; final sigma has the capital sigma.
    if (c == 0x03C2)
        return 0x03A3;
    if (c >= 0x03B1 && c <= 0x03CB)
        return static_cast<char16_t>(c - 0x20);
    // Cyrillic.
    if (c >= 0x0430 && c <= 0x044F)
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x0450 && c <= 0x045F)
        return static_cast<char16_t>(c - 0x50);
    // Full-width Latin small letters.
    if (c >= 0xFF41 && c <= 0xFF5A)
        return static_cast<char16_t>(c - 0x20);
    return c;
}

} // namespace platform::km
