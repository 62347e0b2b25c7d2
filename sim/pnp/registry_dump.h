// Registry keys as text, for people (zolva-sim) and for tests: one line per key, the key's
// path followed by its values, keys in enumeration order, depth first.
//
//   \Registry\Machine\...\Enum\USB\VID_7A1F&PID_51B7&MI_00\6&2c81a4f0&0&0000: HardwareID = REG_MULTI_SZ
//   "USB\VID_7A1F&PID_51B7&REV_0100&MI_00" "USB\VID_7A1F&PID_51B7&MI_00"; ContainerID = REG_SZ "{...}"; Service =
//   REG_SZ "zolvamvk72rtaudio" \Registry\Machine\...\Properties: {b3f8fa53-0004-438e-9003-51a46e139bfc},2 = REG_SZ
//   "{1}.USB\..."; {f19f064d-082c-4e27-bc73-6882a1bb8e4c},0 = REG_BINARY 41 00 00 00 28 00 ...
//
// A key without values is its path alone. Text values show up to their first null; DWORDs in
// hexadecimal; anything else as hexadecimal bytes. The default value is named "(default)".
#pragma once

#include "platform/registry/store.h"

#include <string>
#include <string_view>

namespace sim::pnp
{

// `root` and every key below it, paths built from `root` as given and the names as stored;
// nothing when the key does not exist.
std::string DumpRegistryTree(const platform::registry::Store& registry, std::u16string_view root);

// One value as the dump shows it: "name = TYPE data".
std::string DescribeRegistryValue(const platform::registry::Value& value);

} // namespace sim::pnp
