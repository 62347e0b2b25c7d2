// Where the user-mode registry's root keys lie in the store, for the simulated machine, the
// tools and the tests (the system names the roots by their HKEY values only).
#pragma once

#include <string>
#include <string_view>

namespace platform::win32
{

// The security identifier of the one user logged on to the simulated machine; its hive,
// "\REGISTRY\USER\<sid>", is HKEY_CURRENT_USER (made on first use).
constexpr std::u16string_view kCurrentUserSid = u"S-1-5-21-2147405371-3561920835-1170338129-1001";

// "\REGISTRY\USER\<sid>".
std::u16string CurrentUserHivePath();

// The store path a user-mode path names in the view a process of that bitness sees without a
// view flag (`view32` true: the 32-bit view, as WOW64 redirects it). `path` is absolute
// ("\REGISTRY\..."), letter case ignored; the result keeps the letter case of `path`.
std::u16string RedirectRegistryPath(std::u16string_view path, bool view32);

} // namespace platform::win32
