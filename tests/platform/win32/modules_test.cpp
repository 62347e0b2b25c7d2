// Modules of a simulated process over the machine's file set: the built-in ksuser.dll by full
// path, by bare name and in other letter case; exports by name; one module per process with a
// reference count; one of the project's shared libraries opened with dlopen, its DllMain
// called on the first load and the last free; and the system directory's sizes.
#include "platform/km/kernel.h"
#include "platform/win32/modules.h"
#include "sim/machine.h"

#include <windows.h>

#include <ks.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

namespace km = platform::km;
using platform::win32::LoadedModules;

// Drives the Win32 module calls from a test thread that stands inside a simulated process, and
// checks what that process has loaded after each step. The fixture owns the machine and the
// process, and its teardown demands that the loads and frees of each test balance out. The tests
// on ksuser.dll cover name lookup, reference counts, export lookup, buffer sizes and separation
// between processes. A derived fixture registers a real shared library and follows its DllMain
// through counters that the library exports. Failing calls are judged by the returned value and,
// in many tests, by the last error, which is often cleared first so that an older code cannot pass
// for a new one.
constexpr std::u16string_view kKsUser = u"C:\\Windows\\system32\\ksuser.dll";
// Both paths are views of whole literals, so data() ends in a null and can go straight to the W
// calls. A view cut from a longer string would not give that.
constexpr std::u16string_view kTestModule = u"C:\\Program Files\\Zolva\\testmod.dll";

std::string Narrow(std::u16string_view text)
{
    return platform::win32::Narrow(text);
}

// A machine and a user process the test thread runs in; every test leaves nothing loaded and
// no handle open in it.
class Modules : public testing::Test
{
protected:
    // Runs before the fixture's members are destroyed, so the process is still there to be asked.
    // A test that loads twice and frees once fails here even if its own checks passed.
    void TearDown() override
    {
        EXPECT_TRUE(LoadedModules(process).empty());
        EXPECT_EQ(process.OpenHandleCount(), 0u) << testing::PrintToString(process.DescribeHandles());
    }

    // The order of these members matters: the process belongs to the machine's kernel and the
    // scope refers to the process. Destruction runs backwards, so the thread leaves the process
    // before the machine goes away.
    sim::Machine machine;
    km::Process& process = machine.Kernel().CreateProcess("host");
    km::ProcessScope scope{process};
};

TEST_F(Modules, GetSystemDirectoryAnswersTheLengthOrTheSizeNeeded)
{
    const std::u16string expected = u"C:\\Windows\\system32";
    const UINT length = static_cast<UINT>(expected.size());
    struct Case
    {
        const char* name;
        UINT size;
        UINT result;
        bool written;
    };
    // The two kinds of answer differ by the null. The path has 19 characters: size 19 is too small
    // and gives 20, the size needed, while size 20 succeeds and gives 19, the characters written
    // without the null.
    const Case cases[] = {
        {"no buffer", 0, length + 1, false},
        {"exactly the length: no room for the null", length, length + 1, false},
        {"the length and the null", length + 1, length, true},
        {"MAX_PATH", MAX_PATH, length, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The filler shows whether the call wrote at all: on refusal the first element must still
        // be '#', so not even an empty string may be stored.
        std::vector<WCHAR> buffer(MAX_PATH + 1, u'#');
        EXPECT_EQ(GetSystemDirectoryW(c.size == 0 ? nullptr : buffer.data(), c.size), c.result);
        if (c.written)
        {
            EXPECT_EQ(std::u16string(buffer.data()), expected);
        }
        else
        {
            EXPECT_EQ(buffer[0], u'#');
        }
    }
}

TEST_F(Modules, KsUserLoadsByFullPathInAnyCaseAndByBareNameAsOneModule)
{
    const HMODULE first = LoadLibraryW(kKsUser.data());
    ASSERT_NE(first, nullptr);
    const std::u16string_view names[] = {
        u"c:\\WINDOWS\\SYSTEM32\\KSUSER.DLL", u"C:/Windows/System32/ksuser.dll", u"ksuser.dll",
        u"KsUser", // ".dll" appended
    };
    for (std::u16string_view name : names)
    {
        SCOPED_TRACE(Narrow(name));
        EXPECT_EQ(LoadLibraryW(name.data()), first);
        EXPECT_EQ(GetModuleHandleW(name.data()), first);
    }
    const std::vector<platform::win32::LoadedModule> loaded = LoadedModules(process);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].path, kKsUser);
    // One reference from the first load and one from each of the four names makes five.
    // GetModuleHandleW ran four times in between and must not add to the count.
    EXPECT_EQ(loaded[0].references, 1u + std::size(names));

    WCHAR path[MAX_PATH] = {};
    EXPECT_EQ(GetModuleFileNameW(first, path, MAX_PATH), kKsUser.size());
    EXPECT_EQ(std::u16string(path), kKsUser);
    // The bound is inclusive on purpose: i runs from 0 to 4, which gives five frees for the five
    // references counted above.
    for (size_t i = 0; i <= std::size(names); ++i)
        EXPECT_TRUE(FreeLibrary(first));
}

TEST_F(Modules, NamesTheMachineDoesNotHoldAreNotFound)
{
    const std::u16string_view names[] = {
        u"C:\\Windows\\ksuser.dll", // the right name in another directory
        u"ksuser.exe",
        u"missing.dll",
        u"",
    };
    for (std::u16string_view name : names)
    {
        SCOPED_TRACE(Narrow(name));
        // Cleared in each round, as the round before left the very code that is expected here.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(name.data()), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
        EXPECT_EQ(GetModuleHandleW(name.data()), nullptr);
    }
}

TEST_F(Modules, GetProcAddressFindsExportsByTheirExactName)
{
    const HMODULE module = LoadLibraryW(kKsUser.data());
    ASSERT_NE(module, nullptr);
    struct Case
    {
        const char* name;
        FARPROC expected;
    };
    // The expected address is that of the function linked into the test, so a match proves that
    // the lookup leads to the same routine a direct call would reach.
    const Case cases[] = {
        {"KsCreatePin", reinterpret_cast<FARPROC>(&KsCreatePin)},
        {"kscreatepin", nullptr}, // export names keep their case
        {"KsCreateAllocator", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, c.name), c.expected);
        // A successful lookup must leave the last error alone: it was set to 0 just before and has
        // to be 0 still.
        EXPECT_EQ(GetLastError(), c.expected != nullptr ? 0u : static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    EXPECT_TRUE(FreeLibrary(module));
    // Unloaded, the value names no module.
    EXPECT_EQ(GetProcAddress(module, "KsCreatePin"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(Modules, FreeLibraryUnloadsOnTheLastReference)
{
    const HMODULE module = LoadLibraryW(kKsUser.data());
    ASSERT_EQ(LoadLibraryW(u"ksuser.dll"), module);

    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(u"ksuser.dll"), module);
    // One of two references is gone, and the module must stay fully usable, not just be listed.
    EXPECT_NE(GetProcAddress(module, "KsCreatePin"), nullptr);

    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(u"ksuser.dll"), nullptr);
    EXPECT_TRUE(LoadedModules(process).empty());
    WCHAR path[MAX_PATH] = {};
    EXPECT_EQ(GetModuleFileNameW(module, path, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // The failed call above left ERROR_MOD_NOT_FOUND, so without this reset the next check would
    // pass even if FreeLibrary set nothing.
    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST_F(Modules, EachProcessHasItsOwnModules)
{
    const HMODULE mine = LoadLibraryW(kKsUser.data());
    ASSERT_NE(mine, nullptr);
    km::Process& other = machine.Kernel().CreateProcess("other");
    {
        // Moves the test thread into the other process until the block ends. The calls take no
        // process argument, so this scope alone decides whose modules they see.
        km::ProcessScope inOther(other);
        EXPECT_EQ(GetModuleHandleW(u"ksuser.dll"), nullptr);
        // Asked before the other process loads its own copy, while it holds no module that the
        // foreign value could match.
        EXPECT_EQ(GetProcAddress(mine, "KsCreatePin"), nullptr);
        const HMODULE theirs = LoadLibraryW(u"ksuser.dll");
        ASSERT_NE(theirs, nullptr);
        EXPECT_TRUE(FreeLibrary(theirs));
        EXPECT_EQ(GetModuleHandleW(u"ksuser.dll"), nullptr);
        EXPECT_EQ(other.OpenHandleCount(), 0u);
    }
    // The other process's last free left this one's load alone.
    EXPECT_EQ(GetModuleHandleW(u"ksuser.dll"), mine);
    EXPECT_EQ(LoadedModules(process)[0].references, 1u);
    EXPECT_TRUE(FreeLibrary(mine));
}

TEST_F(Modules, GetModuleFileNameTruncatesToTheBuffer)
{
    const HMODULE module = LoadLibraryW(kKsUser.data());
    ASSERT_NE(module, nullptr);
    const DWORD length = static_cast<DWORD>(kKsUser.size());
    struct Case
    {
        const char* name;
        DWORD size;
        DWORD result;
        DWORD error; // left for GetLastError, when the call sets one
        std::u16string text;
    };
    // The path has 30 characters. Size 30 leaves room for 29 and the null, yet the call returns
    // 30, the size given, with an error; size 31 also returns 30, now as the true length. Only the
    // last error tells a cut path from a whole one.
    const Case cases[] = {
        {"no room: nothing written", 0, 0, ERROR_INSUFFICIENT_BUFFER, std::u16string(length + 1, u'#')},
        {"one character short", length, length, ERROR_INSUFFICIENT_BUFFER,
         std::u16string(kKsUser.substr(0, length - 1))},
        {"the path and its null", length + 1, length, 0, std::u16string(kKsUser)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<WCHAR> buffer(MAX_PATH, u'#');
        // Index 31 lies just past the largest size passed, 31, which covers indexes 0 to 30. It
        // ends the string when the call writes nothing, so the untouched buffer reads back as 31
        // fillers.
        buffer[length + 1] = 0;
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameW(module, buffer.data(), c.size), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(std::u16string(buffer.data()), c.text);
    }
    // Without a program (this process was not started by CreateProcessW) NULL names nothing.
    WCHAR path[MAX_PATH] = {};
    EXPECT_EQ(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Modules, AFileRemovedFromTheMachineStaysLoadedWhereItIsLoaded)
{
    const HMODULE module = LoadLibraryW(kKsUser.data());
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(platform::win32::RemoveModuleFile(kKsUser));
    // The second removal finds no such file any more, which shows that the first one took effect
    // although the module is still loaded.
    EXPECT_FALSE(platform::win32::RemoveModuleFile(kKsUser));
    EXPECT_EQ(LoadLibraryW(u"ksuser.dll"), module); // loaded: found by its name
    // Two frees, because the load by bare name after the removal took a second reference.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));

    // With the last reference gone, the lookup has to go back to the file set, and there the path
    // no longer exists.
    EXPECT_EQ(LoadLibraryW(kKsUser.data()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // Puts the file back under the same path with its export list, so a later load starts afresh
    // and finds the export again.
    platform::win32::RegisterBuiltinModule(kKsUser, {{"KsCreatePin", reinterpret_cast<FARPROC>(&KsCreatePin)}});
    const HMODULE again = LoadLibraryW(u"KSUSER.DLL");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetProcAddress(again, "KsCreatePin"), reinterpret_cast<FARPROC>(&KsCreatePin));
    EXPECT_TRUE(FreeLibrary(again));
}

// The test module's DllMain counters, read through a handle of the test's own, which keeps
// the library open (and its counters) between the module's loads.
class SharedLibrary : public Modules
{
protected:
    void SetUp() override
    {
        // dlopen counts its users per library, so this handle and the module's later load share
        // one image and one pair of counters. RTLD_LOCAL keeps the library's symbols out of the
        // global lookup.
        own = dlopen(ZOLVA_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(own, nullptr) << dlerror();
        attaches = reinterpret_cast<int (*)()>(dlsym(own, "TestModuleAttaches"));
        detaches = reinterpret_cast<int (*)()>(dlsym(own, "TestModuleDetaches"));
        ASSERT_TRUE(attaches && detaches);
        platform::win32::RegisterSharedLibrary(kTestModule, ZOLVA_TEST_MODULE);
    }
    void TearDown() override
    {
        // The base check runs first, while the library is still open. The dlclose after it lets
        // the library go, which the tests rely on: they compare the counters with absolute values
        // that start from zero.
        Modules::TearDown();
        if (own != nullptr)
            dlclose(own);
    }

    void* own = nullptr;
    int (*attaches)() = nullptr;
    int (*detaches)() = nullptr;
};

TEST_F(SharedLibrary, LoadsOnceAttachesOnceAndDetachesOnTheLastFree)
{
    const HMODULE module = LoadLibraryW(u"c:\\program files\\zolva\\TESTMOD.DLL");
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(attaches(), 1);
    EXPECT_EQ(LoadLibraryW(kTestModule.data()), module);
    EXPECT_EQ(attaches(), 1);
    EXPECT_EQ(GetModuleHandleW(u"testmod.dll"), module);

    // The module's symbols are the library's own.
    const auto exported = reinterpret_cast<int (*)()>(GetProcAddress(module, "TestModuleAttaches"));
    // Equal addresses show that the module is the image opened by the fixture and not a second
    // copy with counters of its own.
    EXPECT_EQ(exported, attaches);
    EXPECT_EQ(GetProcAddress(module, "NoSuchSymbol"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    WCHAR path[MAX_PATH] = {};
    EXPECT_EQ(GetModuleFileNameW(module, path, MAX_PATH), kTestModule.size());
    EXPECT_EQ(std::u16string(path), kTestModule);

    EXPECT_TRUE(FreeLibrary(module));
    // Two loads need two frees: the first leaves one reference, so DllMain must not have been told
    // of a detach yet.
    EXPECT_EQ(detaches(), 0);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(detaches(), 1);
}

TEST_F(SharedLibrary, LoadFailuresLeaveNothingLoaded)
{
    // mkstemp fills in the X's and creates the file. Removing it again leaves a unique path at
    // which nothing exists.
    char missing[] = "/tmp/zolva-no-such-module-XXXXXX";
    const int fd = mkstemp(missing);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::remove(missing);
    char garbage[] = "/tmp/zolva-garbage-module-XXXXXX";
    const int garbageFd = mkstemp(garbage);
    ASSERT_GE(garbageFd, 0);
    ASSERT_EQ(::write(garbageFd, "not a library", 13), 13);
    ::close(garbageFd);

    // The same library file as the fixture's, under another module path. Its DllMain reads its own
    // module file name, finds "refuse" in it and returns FALSE, so the name alone makes this load
    // fail.
    platform::win32::RegisterSharedLibrary(u"C:\\Zolva\\refuse.dll", ZOLVA_TEST_MODULE);
    platform::win32::RegisterSharedLibrary(u"C:\\Zolva\\gone.dll", missing);
    platform::win32::RegisterSharedLibrary(u"C:\\Zolva\\garbage.dll", garbage);
    struct Case
    {
        std::u16string_view path;
        DWORD error;
    };
    const Case cases[] = {
        {u"C:\\Zolva\\refuse.dll", ERROR_DLL_INIT_FAILED}, // its DllMain answers FALSE
        {u"C:\\Zolva\\gone.dll", ERROR_MOD_NOT_FOUND},
        {u"C:\\Zolva\\garbage.dll", ERROR_BAD_EXE_FORMAT},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Narrow(c.path));
        EXPECT_EQ(LoadLibraryW(c.path.data()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(GetModuleHandleW(c.path.data()), nullptr);
    }
    // The refused attach returns before the counter is raised, and the other two files never get
    // as far as a DllMain.
    EXPECT_EQ(attaches(), 0);
    std::remove(garbage);
}

} // namespace
