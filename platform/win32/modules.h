// The machine's module files, for tests and tools: what LoadLibraryW finds under a Windows
// path. Every machine starts with the default set, the built-in ksuser.dll in the system
// directory (exporting KsCreatePin); a registration lasts as long as its machine. Windows paths
// compare without letter case, '/' taken for '\'. Not for the system's code.
#pragma once

#include "platform/km/object_manager.h"

#include <libloaderapi.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform::win32
{

inline constexpr std::u16string_view kWindowsDirectory = u"C:\\Windows";
inline constexpr std::u16string_view kSystemDirectory = u"C:\\Windows\\system32";

struct ModuleExport
{
    std::string name;
    FARPROC address;
};

// A module built into the platform under `windowsPath` (a full path), with its exports by
// name. Replaces a file of the same path.
void RegisterBuiltinModule(std::u16string_view windowsPath, std::vector<ModuleExport> exports);
// One of the project's shared libraries (`soPath`, a Linux path) under `windowsPath`:
// LoadLibraryW opens it with dlopen, GetProcAddress looks its symbols up with dlsym. Replaces a
// file of the same path.
void RegisterSharedLibrary(std::u16string_view windowsPath, std::string soPath);
// Takes a file out of the machine's set; processes that loaded it keep it loaded. False when
// the set has no such file.
bool RemoveModuleFile(std::u16string_view windowsPath);

// A module loaded in a process: its Windows path as registered and its reference count (the
// loads not yet freed).
struct LoadedModule
{
    std::u16string path;
    ULONG references = 0;
};
std::vector<LoadedModule> LoadedModules(platform::km::Process& process);

// The end of a process (processes.cpp): unloads what it still has loaded, the calling thread
// running in `process`, and returns one "module leak: ..." line per module.
std::vector<std::string> ReleaseModules(platform::km::Process& process);

// Folds a Windows path for comparison: upper case, '/' as '\'.
std::u16string FoldPath(std::u16string_view path);
// UTF-16 to UTF-8, for messages and Linux paths.
std::string Narrow(std::u16string_view text);

} // namespace platform::win32
