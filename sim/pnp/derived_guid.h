// Identifiers that Windows makes up once and then keeps (container IDs, endpoint key names),
// derived here from a name, so that a device gets the same ones on every run and on every
// re-plug, and test output stays stable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim::pnp
{

// A braced lower-case GUID, e.g. u"{3f2a9c1e-7b4d-5e08-9a61-0c5d2e8f4b73}", from a 128-bit
// hash of `name` (letter case counts), with the version 5 and variant bits set as a
// name-based GUID has them. Not cryptographic: only stable and well spread.
std::u16string DerivedGuidText(std::u16string_view name);

// 32-bit FNV-1a over the UTF-16 code units of `text`: the hash part of instance IDs.
uint32_t NameHash32(std::u16string_view text);

} // namespace sim::pnp
