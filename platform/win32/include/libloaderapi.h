// Modules of the calling process: the platform's own built-in modules (ksuser.dll in the
// system directory) and the project's shared libraries, each known to the machine under a
// Windows path (platform/win32/modules.h registers them). A module is loaded once per process
// and counted: LoadLibraryW of a loaded module adds a reference and gives the same HMODULE,
// FreeLibrary drops one, and the last unloads it. HMODULE values are handles of the process's
// table ("Module"), so a module still loaded when its process ends is reported like a leaked
// handle. Paths compare without letter case; '/' is taken for '\'.
#pragma once

#include <minwindef.h>

// An export's address, cast by the caller to the routine's own type. Declared returning void
// (Windows declares INT_PTR) because that is the one function pointer type the compiler lets a
// caller cast to any other without a warning, as Windows' compilers do for FARPROC.
typedef void(WINAPI* FARPROC)();

extern "C"
{
    // A full path ("C:\...") names that file. A name without a path is looked for among the
    // process's loaded modules by file name, then in the directory of the process's program
    // (when it was started by CreateProcessW), the system directory and the Windows directory;
    // ".dll" is appended to a name without extension. The first load of a shared library calls
    // its exported DllMain (DLL_PROCESS_ATTACH) when it has one; FALSE from it unloads the
    // library again and fails with ERROR_DLL_INIT_FAILED.
    // NULL with ERROR_MOD_NOT_FOUND when no such file is known (or its shared library file is
    // gone); ERROR_BAD_EXE_FORMAT when the shared library cannot be opened.
    HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
    // Drops one reference; the last calls DllMain (DLL_PROCESS_DETACH) and unloads the module.
    // FALSE with ERROR_MOD_NOT_FOUND for a value that is no module of the process.
    BOOL WINAPI FreeLibrary(HMODULE hLibModule);
    // The export of that name, or NULL with ERROR_PROC_NOT_FOUND (ERROR_MOD_NOT_FOUND for a
    // value that is no module of the process). Exports are found by name only.
    FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
    // A module the process has loaded, by full path or by file name (".dll" appended to a name
    // without extension), without adding a reference. NULL with ERROR_MOD_NOT_FOUND when it is
    // not loaded (a NULL name included: the program itself is no module here).
    HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
    // The module's Windows path as the machine registered it, with its terminating null; the
    // length without the null. A buffer of nSize characters that is too small gets the first
    // nSize - 1 characters and the null, and the call returns nSize with
    // ERROR_INSUFFICIENT_BUFFER. hModule NULL: the path of the process's program when it was
    // started by CreateProcessW. 0 with ERROR_MOD_NOT_FOUND for anything else.
    DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
}
