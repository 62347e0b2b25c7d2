// The one upper-case mapping of UTF-16 code units that every case-insensitive comparison of
// the platform uses (RtlUpcaseUnicodeChar, the Rtl string comparisons, registry key and
// value names), so a name equal to another in one of them is equal in all. Pure and
// callable at any IRQL.
#pragma once

namespace platform::km
{

// Upper-case form of one code unit, for the scripts whose case the kernel folds in practice:
// ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the full-width Latin letters. Other
// code units, surrogate halves included, are their own upper case.
char16_t UpcaseCodeUnit(char16_t c);

} // namespace platform::km
