// Key and value names as the registry compares them: without regard to letter case, by
// comparing the upper-case forms code unit by code unit (so "a_b" sorts after "AB", since
// '_' (0x5F) is above 'B'). Callable at any IRQL; nothing allocates but SplitPath.
#pragma once

#include <ntdef.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform::registry
{

// The longest key name component, in characters.
constexpr size_t kMaxKeyNameChars = 255;

// Upper-case form of one UTF-16 code unit: the kernel's own mapping (platform::km::UpcaseCodeUnit,
// the one RtlUpcaseUnicodeChar gives), so the registry and the Rtl string routines agree on
// which names are equal.
char16_t Upcase(char16_t c);

// <0, 0 or >0 as a sorts before, equal to or after b, letter case ignored.
int CompareNames(std::u16string_view a, std::u16string_view b);
bool EqualNames(std::u16string_view a, std::u16string_view b);

// The components of a key path between backslashes; empty components (doubled, leading
// or trailing separators) are skipped, as the registry's name parser skips them.
std::vector<std::u16string_view> SplitPath(std::u16string_view path);

} // namespace platform::registry
