// The programs of the machine that CreateProcessW starts, and the record of its calls, for
// tests and tools. A registration lasts as long as its machine. Not for the system's code.
#pragma once

#include "platform/km/object_manager.h"

#include <minwindef.h>
#include <winerror.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win32
{

// A program's entry: runs on the new process's first thread, in the new process, with the
// command line the process was given; its result is the process's exit code.
using ProgramEntry = std::function<int(const std::u16string& commandLine)>;

// Registers (or replaces) the program of a Windows path (a full path, letter case ignored).
void RegisterProgram(std::u16string_view windowsPath, ProgramEntry entry);
// False when no program has that path.
bool RemoveProgram(std::u16string_view windowsPath);

// One CreateProcessW call as the caller made it: absent pointers are nullopt.
struct CreateProcessCall
{
    std::optional<std::u16string> applicationName;
    std::optional<std::u16string> commandLine;
    BOOL inheritHandles = FALSE;
    DWORD creationFlags = 0;
    bool environment = false; // an environment block was passed
    std::optional<std::u16string> currentDirectory;
    std::optional<DWORD> startupInfoSize; // the start-up record's cb
    bool started = false;                 // a process was started
    DWORD error = ERROR_SUCCESS;          // the last error of a failed call (0 when started)
};
// Every call since the machine started, in call order.
std::vector<CreateProcessCall> CreateProcessCalls();

// The Windows path of the program that `process` runs, when CreateProcessW started it.
std::optional<std::u16string> ProgramPathOf(const platform::km::Process& process);

} // namespace platform::win32
