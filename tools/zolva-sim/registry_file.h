// The file that keeps the machine's registry between runs, shared by `settings` and `devices`.
// Each function prints its own failure to stderr as "zolva-sim: <command>: ...", so the two
// commands word their refusals alike.
#pragma once

#include "platform/registry/store.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace zolvasim
{

// The file `given` names, else $XDG_STATE_HOME/zolva-sim/registry (an absolute XDG_STATE_HOME
// only, as the base directory rules want), else ~/.local/state/zolva-sim/registry, its directory
// made. False, with the reason printed, when there is no default or its directory cannot be made.
bool ResolveRegistryFile(std::string_view command, const std::string& given, std::filesystem::path* path);

// Loads the file into `store`; a missing file leaves the store as it is (a new registry, kept in
// the file on saving). False, with the refusal printed, for a damaged or foreign file, which is
// left as it was. On success the line saying which of the two it was goes to stdout.
bool LoadRegistryFile(std::string_view command, platform::registry::Store& store, const std::filesystem::path& path);

// Saves `store` back to the file; false, with the failure printed, when it cannot be written.
bool SaveRegistryFile(std::string_view command, const platform::registry::Store& store,
                      const std::filesystem::path& path);

} // namespace zolvasim
