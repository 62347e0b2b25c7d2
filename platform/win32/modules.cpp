// LoadLibraryW and its companions over the machine's module files. A loaded module is an
// object of the process's handle table ("Module"), one per process and module, holding its
// reference count; the handle is the HMODULE. The machine's file set and the index of loaded
// modules are guarded by one recursive lock, held across DllMain as the loader lock is, so a
// DllMain that loads another module works and two threads never attach the same module twice.
#include "platform/win32/modules.h"

#include "platform/km/case_fold.h"
#include "platform/km/kernel.h"
#include "platform/win32/programs.h"
#include "platform/win32/wide_text.h"

#include <errhandlingapi.h>
#include <handleapi.h>
#include <ks.h>
#include <winerror.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace platform::win32
{

namespace
{

constexpr ACCESS_MASK kModuleAccess = 0x1; // a module handle grants nothing anyone checks
constexpr DWORD kProcessDetach = 0;        // DLL_PROCESS_DETACH
constexpr DWORD kProcessAttach = 1;        // DLL_PROCESS_ATTACH

using DllMainRoutine = BOOL(WINAPI*)(HINSTANCE instance, DWORD reason, LPVOID reserved);

struct ModuleFile
{
    std::u16string path; // as registered
    std::u16string key;  // FoldPath(path)
    bool builtin = false;
    std::vector<ModuleExport> exports; // of a built-in module
    std::string soPath;                // of a shared library
};

// The body of a module object: what one process loaded.
struct ModuleBody
{
    std::u16string path;
    std::u16string key;
    std::vector<ModuleExport> exports; // a built-in module's, copied at load
    void* library = nullptr;           // the dlopen handle of a shared library
    ULONG references = 0;              // loads not yet freed, guarded by g_lock
};

void DeleteModule(PVOID body)
{
    auto* module = static_cast<ModuleBody*>(body);
    if (module->library != nullptr)
        dlclose(module->library);
}

_OBJECT_TYPE g_moduleType = {
    "Module", {kModuleAccess, kModuleAccess, kModuleAccess, kModuleAccess}, kModuleAccess, DeleteModule};

// A loaded module is found by process and handle; the handle table is the truth (a closed or
// reused slot no longer names the module, see Find).
struct LoadedEntry
{
    km::Process* process;
    HANDLE handle;
};

struct State
{
    uint64_t generation = 0;
    std::vector<ModuleFile> files;
    std::vector<LoadedEntry> loaded;
};

std::recursive_mutex g_lock;
State g_state; // guarded by g_lock

ModuleFile MakeBuiltin(std::u16string_view path, std::vector<ModuleExport> exports)
{
    ModuleFile file;
    file.path = std::u16string(path);
    file.key = FoldPath(path);
    file.builtin = true;
    file.exports = std::move(exports);
    return file;
}

// The machine's state, reset to the default file set for a new machine. Caller holds g_lock.
State& Current()
{
    const uint64_t generation = km::Kernel::Get().Generation();
    if (g_state.generation != generation)
    {
        g_state = State{};
        g_state.generation = generation;
        g_state.files.push_back(MakeBuiltin(std::u16string(kSystemDirectory) + u"\\ksuser.dll",
                                            {{"KsCreatePin", reinterpret_cast<FARPROC>(&KsCreatePin)}}));
    }
    return g_state;
}

void AddFile(ModuleFile file)
{
    std::lock_guard lock(g_lock);
    State& state = Current();
    std::erase_if(state.files, [&](const ModuleFile& f) { return f.key == file.key; });
    state.files.push_back(std::move(file));
}

const ModuleFile* FindFile(State& state, const std::u16string& key)
{
    for (const ModuleFile& file : state.files)
    {
        if (file.key == key)
            return &file;
    }
    return nullptr;
}

std::u16string_view FileNameOf(std::u16string_view path)
{
    const size_t slash = path.find_last_of(u'\\');
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

bool IsAbsolute(std::u16string_view folded)
{
    return (folded.size() >= 3 && folded[1] == u':' && folded[2] == u'\\') || folded.starts_with(u"\\\\");
}

// A file name without extension gets ".DLL" (folded), as the loader appends it.
std::u16string WithDefaultExtension(std::u16string folded)
{
    if (FileNameOf(folded).find(u'.') == std::u16string_view::npos)
        folded += u".DLL";
    return folded;
}

// The module of `handle` in `process`, referenced, or null. Caller holds g_lock.
ModuleBody* Reference(km::Process& process, HANDLE handle)
{
    PVOID body = nullptr;
    ACCESS_MASK granted = 0;
    POBJECT_TYPE type = nullptr;
    if (!NT_SUCCESS(process.ReferenceByHandle(handle, &body, &granted, &type)))
        return nullptr;
    if (type != &g_moduleType)
    {
        ObfDereferenceObject(body);
        return nullptr;
    }
    return static_cast<ModuleBody*>(body);
}

// Calls `visit(handle, module)` for each module loaded in `process` until it returns true;
// entries whose handle no longer names a module are dropped. Caller holds g_lock.
template <class Visit> void ForEachLoaded(State& state, km::Process& process, Visit visit)
{
    for (size_t i = 0; i < state.loaded.size();)
    {
        LoadedEntry entry = state.loaded[i];
        if (entry.process != &process)
        {
            ++i;
            continue;
        }
        ModuleBody* module = Reference(process, entry.handle);
        if (module == nullptr || module->references == 0)
        {
            if (module != nullptr)
                ObfDereferenceObject(module);
            state.loaded.erase(state.loaded.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        const bool stop = visit(entry.handle, module);
        ObfDereferenceObject(module);
        if (stop)
            return;
        ++i;
    }
}

// The loaded module of `process` whose folded path is `key`, or whose file name is `key` when
// byName. Caller holds g_lock.
HANDLE FindLoaded(State& state, km::Process& process, const std::u16string& key, bool byName)
{
    HANDLE found = nullptr;
    ForEachLoaded(state, process, [&](HANDLE handle, ModuleBody* module) {
        if (byName ? FileNameOf(module->key) == key : module->key == key)
        {
            found = handle;
            return true;
        }
        return false;
    });
    return found;
}

// Where a name without a full path is looked for, in order.
std::vector<std::u16string> SearchDirectories(km::Process& process)
{
    std::vector<std::u16string> directories;
    if (std::optional<std::u16string> program = ProgramPathOf(process))
    {
        const std::u16string folded = FoldPath(*program);
        const size_t slash = folded.find_last_of(u'\\');
        if (slash != std::u16string::npos)
            directories.push_back(folded.substr(0, slash));
    }
    directories.push_back(FoldPath(kSystemDirectory));
    directories.push_back(FoldPath(kWindowsDirectory));
    return directories;
}

HMODULE AsModule(HANDLE handle)
{
    return reinterpret_cast<HMODULE>(handle);
}

HANDLE AsHandle(HMODULE module)
{
    return reinterpret_cast<HANDLE>(module);
}

bool FileExists(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0;
}

// Loads `file` into `process` as a new module object under a new handle. Caller holds g_lock.
HMODULE LoadNew(State& state, km::Process& process, const ModuleFile& file)
{
    void* library = nullptr;
    if (!file.builtin)
    {
        if (!FileExists(file.soPath))
        {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        library = dlopen(file.soPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
        {
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
    }
    auto* module = km::CreateObject<ModuleBody>(&g_moduleType);
    module->path = file.path;
    module->key = file.key;
    module->exports = file.exports;
    module->library = library;
    module->references = 1;
    HANDLE handle = nullptr;
    process.InsertHandle(module, kModuleAccess, &handle);
    ObfDereferenceObject(module); // the handle holds it now
    std::erase_if(state.loaded, [&](const LoadedEntry& e) { return e.process == &process && e.handle == handle; });
    state.loaded.push_back({&process, handle});

    if (library != nullptr)
    {
        if (auto dllMain = reinterpret_cast<DllMainRoutine>(dlsym(library, "DllMain")))
        {
            if (!dllMain(reinterpret_cast<HINSTANCE>(handle), kProcessAttach, nullptr))
            {
                module->references = 0;
                process.CloseHandle(handle);
                SetLastError(ERROR_DLL_INIT_FAILED);
                return nullptr;
            }
        }
    }
    return AsModule(handle);
}

} // namespace

std::u16string FoldPath(std::u16string_view path)
{
    std::u16string folded(path);
    for (char16_t& c : folded)
        c = c == u'/' ? u'\\' : km::UpcaseCodeUnit(c);
    return folded;
}

std::string Narrow(std::u16string_view text)
{
    return ToUtf8(text, LoneSurrogate::Keep);
}

void RegisterBuiltinModule(std::u16string_view windowsPath, std::vector<ModuleExport> exports)
{
    AddFile(MakeBuiltin(windowsPath, std::move(exports)));
}

void RegisterSharedLibrary(std::u16string_view windowsPath, std::string soPath)
{
    ModuleFile file;
    file.path = std::u16string(windowsPath);
    file.key = FoldPath(windowsPath);
    file.soPath = std::move(soPath);
    AddFile(std::move(file));
}

bool RemoveModuleFile(std::u16string_view windowsPath)
{
    std::lock_guard lock(g_lock);
    const std::u16string key = FoldPath(windowsPath);
    return std::erase_if(Current().files, [&](const ModuleFile& f) { return f.key == key; }) != 0;
}

std::vector<LoadedModule> LoadedModules(km::Process& process)
{
    std::lock_guard lock(g_lock);
    std::vector<LoadedModule> modules;
    ForEachLoaded(Current(), process, [&](HANDLE, ModuleBody* module) {
        modules.push_back({module->path, module->references});
        return false;
    });
    return modules;
}

std::vector<std::string> ReleaseModules(km::Process& process)
{
    std::lock_guard lock(g_lock);
    State& state = Current();
    std::vector<HANDLE> handles;
    std::vector<std::string> leaks;
    ForEachLoaded(state, process, [&](HANDLE handle, ModuleBody* module) {
        leaks.push_back("module leak: " + Narrow(module->path) + " left loaded (" + std::to_string(module->references) +
                        " reference(s)) in process " + process.Name());
        module->references = 0;
        handles.push_back(handle);
        return false;
    });
    std::erase_if(state.loaded, [&](const LoadedEntry& e) { return e.process == &process; });
    for (HANDLE handle : handles)
        process.CloseHandle(handle);
    return leaks;
}

} // namespace platform::win32

using namespace platform::win32;
namespace km = platform::km;

namespace
{

// Adds a load to a module of the process. Caller holds g_lock.
HMODULE AddReference(km::Process& process, HANDLE handle)
{
    ModuleBody* module = Reference(process, handle);
    ++module->references;
    ObfDereferenceObject(module);
    return AsModule(handle);
}

// The folded full paths a name may stand for, in search order.
std::vector<std::u16string> Candidates(km::Process& process, const std::u16string& name)
{
    if (IsAbsolute(name))
        return {name};
    std::vector<std::u16string> candidates;
    for (const std::u16string& directory : SearchDirectories(process))
        candidates.push_back(directory + u"\\" + name);
    return candidates;
}

} // namespace

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName)
{
    if (lpLibFileName == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    km::Process& process = km::CurrentProcess();
    std::lock_guard lock(g_lock);
    State& state = Current();
    const std::u16string name = WithDefaultExtension(FoldPath(lpLibFileName));
    // A bare file name first matches a module the process has loaded.
    if (name.find(u'\\') == std::u16string::npos)
    {
        if (HANDLE loaded = FindLoaded(state, process, name, true))
            return AddReference(process, loaded);
    }
    for (const std::u16string& key : Candidates(process, name))
    {
        if (HANDLE loaded = FindLoaded(state, process, key, false))
            return AddReference(process, loaded);
        if (const ModuleFile* file = FindFile(state, key))
        {
            const ModuleFile copy = *file; // DllMain may change the file set
            return LoadNew(state, process, copy);
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    km::Process& process = km::CurrentProcess();
    std::lock_guard lock(g_lock);
    Current();
    ModuleBody* module = hLibModule == nullptr ? nullptr : Reference(process, AsHandle(hLibModule));
    if (module == nullptr || module->references == 0)
    {
        if (module != nullptr)
            ObfDereferenceObject(module);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (--module->references == 0)
    {
        if (module->library != nullptr)
        {
            if (auto dllMain = reinterpret_cast<DllMainRoutine>(dlsym(module->library, "DllMain")))
                dllMain(reinterpret_cast<HINSTANCE>(hLibModule), kProcessDetach, nullptr);
        }
        process.CloseHandle(AsHandle(hLibModule)); // the object goes with our reference below
    }
    ObfDereferenceObject(module);
    return TRUE;
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    km::Process& process = km::CurrentProcess();
    std::lock_guard lock(g_lock);
    Current();
    ModuleBody* module = hModule == nullptr ? nullptr : Reference(process, AsHandle(hModule));
    if (module == nullptr || module->references == 0)
    {
        if (module != nullptr)
            ObfDereferenceObject(module);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    FARPROC address = nullptr;
    // An ordinal (a value below 64 Ki in place of a name) names no export here.
    if (reinterpret_cast<ULONG_PTR>(lpProcName) > 0xFFFF)
    {
        if (module->library != nullptr)
            address = reinterpret_cast<FARPROC>(dlsym(module->library, lpProcName));
        else
        {
            for (const ModuleExport& entry : module->exports)
            {
                if (entry.name == lpProcName)
                    address = entry.address;
            }
        }
    }
    ObfDereferenceObject(module);
    if (address == nullptr)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return address;
}

extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName)
{
    if (lpModuleName == nullptr)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    km::Process& process = km::CurrentProcess();
    std::lock_guard lock(g_lock);
    State& state = Current();
    const std::u16string name = WithDefaultExtension(FoldPath(lpModuleName));
    HANDLE found = nullptr;
    if (name.find(u'\\') == std::u16string::npos)
        found = FindLoaded(state, process, name, true);
    else
    {
        for (const std::u16string& key : Candidates(process, name))
        {
            if ((found = FindLoaded(state, process, key, false)) != nullptr)
                break;
        }
    }
    if (found == nullptr)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return AsModule(found);
}

extern "C" DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    km::Process& process = km::CurrentProcess();
    std::optional<std::u16string> path;
    if (hModule == nullptr)
        path = ProgramPathOf(process);
    else
    {
        std::lock_guard lock(g_lock);
        Current();
        if (ModuleBody* module = Reference(process, AsHandle(hModule)))
        {
            if (module->references != 0)
                path = module->path;
            ObfDereferenceObject(module);
        }
    }
    if (!path)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (nSize == 0)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path->size() >= nSize)
    {
        std::copy_n(path->data(), nSize - 1, lpFilename);
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::copy(path->begin(), path->end(), lpFilename);
    lpFilename[path->size()] = 0;
    return static_cast<DWORD>(path->size());
}
