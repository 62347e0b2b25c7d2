/*
 * Finds, loads and saves the file in which the machine's registry lives between runs. A command
 * calls ResolveRegistryFile for a path first, then LoadRegistryFile to fill its store, and
 * SaveRegistryFile with the same path once it is done. The functions share no state: path and
 * store belong to the caller, and by the time one of the three returns false its reason is on
 * stderr.
 */
#include "tools/zolva-sim/registry_file.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace zolvasim
{

namespace
{

bool DefaultRegistryPath(std::filesystem::path* path, std::string* error)
{
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative value such as "state" is passed over like an unset one, and HOME is tried next.
    if (state != nullptr && state[0] == '/')
    {
        *path = std::filesystem::path(state) / "zolva-sim" / "registry";
        return true;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0')
    {
        *error = "no --registry, and neither XDG_STATE_HOME nor HOME is set";
        return false;
    }
    *path = std::filesystem::path(home) / ".local" / "state" / "zolva-sim" / "registry";
    return true;
}

} // namespace

bool ResolveRegistryFile(std::string_view command, const std::string& given, std::filesystem::path* path)
{
    *path = given;
    // A named file is used as given; its directory is not made here.
    if (!given.empty())
        return true;
    std::string error;
    if (!DefaultRegistryPath(path, &error))
    {
        fmt::print(stderr, "zolva-sim: {}: {}\n", command, error);
        return false;
    }
    std::error_code made;
    // Directories that already exist are no error, so this runs on each call with a default path.
    std::filesystem::create_directories(path->parent_path(), made);
    if (made)
    {
        fmt::print(stderr, "zolva-sim: {}: cannot make {}: {}\n", command, path->parent_path().string(),
                   made.message());
        return false;
    }
    return true;
}

bool LoadRegistryFile(std::string_view command, platform::registry::Store& store, const std::filesystem::path& path)
{
    const NTSTATUS loaded = store.Load(path.string());
    // A missing file is the one failure let through; the line printed below tests the status again
    // to tell the two successes apart.
    if (loaded != STATUS_OBJECT_NAME_NOT_FOUND && !NT_SUCCESS(loaded))
    {
        fmt::print(stderr,
                   "zolva-sim: {}: {}: refused, not a registry file of the machine (damaged or of another kind: "
                   "0x{:08X}); left as it was\n",
                   command, path.string(), static_cast<uint32_t>(loaded));
        return false;
    }
    fmt::print("zolva-sim: the machine's registry {} {}\n",
               NT_SUCCESS(loaded) ? "loaded from" : "made new, to be kept in", path.string());
    return true;
}

bool SaveRegistryFile(std::string_view command, const platform::registry::Store& store,
                      const std::filesystem::path& path)
{
    const NTSTATUS saved = store.Save(path.string());
    if (!NT_SUCCESS(saved))
    {
        fmt::print(stderr, "zolva-sim: {}: saving the registry to {} failed: 0x{:08X}\n", command, path.string(),
                   static_cast<uint32_t>(saved));
        return false;
    }
    return true;
}

} // namespace zolvasim
