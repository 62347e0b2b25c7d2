// The user-mode registry: creation and its disposition, the query size protocol, access masks,
// the root keys, the 32-bit view's redirection, and key handles in the caller's process.
#include "platform/km/object_manager.h"
#include "platform/registry/store.h"
#include "platform/win32/registry_roots.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <winerror.h>
#include <winreg.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace std::string_literals;
using platform::km::Process;
using platform::km::ProcessScope;

constexpr std::u16string_view kMachineSoftware = u"\\REGISTRY\\MACHINE\\SOFTWARE";

// Gives the path inside the store, not one the Reg functions take. Tests use it to look into the
// store directly and see where a call really put a key, with no view redirection in between.
std::u16string UserPath(std::u16string_view below)
{
    return platform::win32::CurrentUserHivePath() + u"\\" + std::u16string(below);
}

// The counterpart for the machine hive. Because nothing is redirected here, the 32-bit node has to
// be spelled out where a test expects it.
std::u16string MachinePath(std::u16string_view below)
{
    return u"\\REGISTRY\\MACHINE\\" + std::u16string(below);
}

// A key handle closed at the end of the scope (when it is still open).
class Key
{
public:
    Key() = default;
    // A copy would close the same handle a second time. RegCloseKey then returns
    // ERROR_INVALID_HANDLE, and the expectation in the destructor would fail.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key()
    {
        // Stays null when the Key was never filled or its open failed, and then there is nothing
        // to close. Otherwise the close has to happen while the thread is still in the process
        // that opened the key, since handles are looked up in the current process.
        if (m_key != nullptr)
        {
            EXPECT_EQ(RegCloseKey(m_key), ERROR_SUCCESS);
        }
    }
    // Lets a Key be passed where the Reg functions want a PHKEY. The old handle is not closed
    // first, so a Key should receive only one open in its life.
    PHKEY operator&() { return &m_key; }
    // Lets a Key be passed as the HKEY argument of a call. It stays the owner, so the result must
    // not be closed by hand.
    operator HKEY() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// A user process (32-bit unless the test says otherwise) that the test's thread runs in; at the
// end it must hold no handle and the store no key object.
class UserRegistry : public testing::Test
{
protected:
    // Runs after the test body's Key objects have closed their handles and before the machine goes
    // away. The process and the store count separately, so a handle left open and a key object
    // that outlived its handle are both noticed.
    void TearDown() override
    {
        EXPECT_EQ(process.OpenHandleCount(), 0u) << testing::PrintToString(process.DescribeHandles());
        EXPECT_EQ(machine.Registry().OpenHandleCount(), 0u);
    }

    // Creates through the wide API from a path given as a view. A null path cannot be expressed
    // here, so the tests that need one call RegCreateKeyExW themselves.
    LSTATUS Create(HKEY root, std::u16string_view path, REGSAM access, HKEY* key, DWORD* disposition = nullptr)
    {
        // The API reads up to a terminating null, which a string_view does not promise, hence the
        // copy.
        const std::u16string text(path);
        return RegCreateKeyExW(root, text.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key,
                               disposition);
    }

    // Creates the key (in the process's view, or the one the flags name) and closes it again.
    LSTATUS CreateAndClose(HKEY root, std::u16string_view path, REGSAM access = KEY_WRITE)
    {
        // Holds the handle only long enough to close it, so the key stays in the store while the
        // handle counts return to where they were. On failure the error is passed on and nothing
        // is closed.
        HKEY key = nullptr;
        LSTATUS error = Create(root, path, access, &key);
        if (error == ERROR_SUCCESS)
        {
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        }
        return error;
    }

    // The order of these three matters: the process lives in the machine's kernel and the scope
    // refers to the process. Members are destroyed in reverse, so the thread leaves the process
    // before the machine goes.
    sim::Machine machine;
    Process& process = machine.Kernel().CreateProcess("app");
    ProcessScope scope{process};
};

TEST_F(UserRegistry, CreateTellsNewFromExistingAndOpenFindsOnlyWhatExists)
{
    // Each Key takes one handle and closes it at the end of the test, which keeps the parent
    // `opened` usable for the relative open in the table.
    Key created, again, opened, self;
    DWORD disposition = 0;
    ASSERT_EQ(
        Create(HKEY_CURRENT_USER, u"SOFTWARE\\ZOLVA\\MV-K72RT", KEY_WRITE | KEY_WOW64_64KEY, &created, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY)); // every missing key on the path is made
    EXPECT_TRUE(machine.Registry().KeyExists(UserPath(u"SOFTWARE\\ZOLVA\\MV-K72RT")));
    // The same path in other letter case must report an existing key, which shows that the
    // disposition follows the store's case-insensitive lookup and not the spelling.
    ASSERT_EQ(
        Create(HKEY_CURRENT_USER, u"software\\zolva\\mv-k72rt", KEY_WRITE | KEY_WOW64_64KEY, &again, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    EXPECT_NE(HKEY(created), HKEY(again)); // one handle per open

    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zolva", 0, KEY_READ, &opened), ERROR_SUCCESS);
    // A null subkey name opens the key behind the handle once more. The result is a handle of its
    // own that needs its own close.
    ASSERT_EQ(RegOpenKeyExW(opened, nullptr, 0, KEY_READ, &self), ERROR_SUCCESS);
    EXPECT_NE(HKEY(self), HKEY(opened));

    // The failing rows cover a missing last key, a missing parent, the wrong hive, a malformed
    // path and unusable handles. A leading backslash is refused because these paths are relative
    // to a root, unlike the store's own.
    struct
    {
        const char* what;
        HKEY root;
        const char16_t* path;
        LSTATUS expected;
    } cases[] = {
        {"relative to an open key", opened, u"MV-K72RT", ERROR_SUCCESS},
        {"a missing key", HKEY_CURRENT_USER, u"Software\\Zolva\\Missing", ERROR_FILE_NOT_FOUND},
        {"a missing parent", HKEY_CURRENT_USER, u"Software\\Nobody\\MV-K72RT", ERROR_FILE_NOT_FOUND},
        {"the user's key is not the machine's", HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZOLVA\\MV-K72RT", ERROR_FILE_NOT_FOUND},
        {"a leading backslash", HKEY_CURRENT_USER, u"\\Software\\Zolva", ERROR_BAD_PATHNAME},
        {"a handle that is no key", reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234)), u"x", ERROR_INVALID_HANDLE},
        {"no handle", nullptr, u"x", ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases)
    {
        // Starts from a value that is neither null nor a real handle. A failed open must set it to
        // null, and leaving it untouched would be caught.
        HKEY key = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x5678));
        EXPECT_EQ(RegOpenKeyExW(c.root, c.path, 0, KEY_READ, &key), c.expected) << c.what;
        if (c.expected == ERROR_SUCCESS)
        {
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS) << c.what;
        }
        else
        {
            EXPECT_EQ(key, nullptr) << c.what;
        }
    }

    HKEY key = nullptr;
    // Creating a link is refused as an option. Creating with a null name is refused as well,
    // although opening with one is allowed, and so is asking for both views in one call.
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Zolva\\Link", 0, nullptr, 0x2 /* create link */, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, nullptr, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY, &key),
              ERROR_INVALID_PARAMETER);
}

TEST_F(UserRegistry, QueryFollowsTheSizeProtocolAndReturnsDataAsStored)
{
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Zolva\\Values", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    struct Case
    {
        const char* what;
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
    };
    // Takes the length from the view, so nulls inside and at the end of the text are copied. The
    // literals that hold nulls need the s suffix: a view made from a plain literal would stop at
    // the first null.
    auto bytesOf = [](std::u16string_view text) {
        std::vector<BYTE> bytes(text.size() * sizeof(char16_t));
        std::memcpy(bytes.data(), text.data(), bytes.size());
        return bytes;
    };
    const Case cases[] = {
        {"text with its null", u"selected", REG_SZ, bytesOf(u"USB\\VID_7A1F\0"s)},
        {"text without its null", u"bare", REG_SZ, bytesOf(u"USB\\VID_7A1F")},
        {"a default of 256 zero bytes", u"zeros", REG_SZ, std::vector<BYTE>(256, 0)},
        {"expandable text", u"path", REG_EXPAND_SZ, bytesOf(u"%SystemRoot%\0"s)},
        {"a list", u"ids", REG_MULTI_SZ, bytesOf(u"A\0B\0\0"s)},
        {"a number", u"buffer_size", REG_DWORD, {0x00, 0x08, 0x00, 0x00}},
        {"one byte", u"lock", REG_BINARY, {0x01}},
        {"no bytes", u"empty", REG_BINARY, {}},
        {"the default value", nullptr, REG_SZ, bytesOf(u"default\0"s)},
    };
    for (const Case& c : cases)
    {
        // For the row without bytes the size is zero and the vector's pointer may be null, which
        // must be accepted. The same null pointer with a size of one is refused further down.
        ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS)
            << c.what;
        const DWORD size = static_cast<DWORD>(c.data.size());

        // First step of the protocol: without a buffer the call succeeds and reports type and
        // size, so the caller knows how much to allocate.
        DWORD type = 0xFF, bytes = 0;
        EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &bytes), ERROR_SUCCESS) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
        EXPECT_EQ(bytes, size) << c.what;

        // Without this check, size - 1 would wrap to the largest DWORD for the empty value and the
        // call would be told of a huge buffer.
        if (size != 0)
        {
            // The vector has the full size although the call is told less, so a write past the
            // stated size lands in owned memory and shows up as a changed 0xCC byte. Type and
            // needed size must still be reported along with the error.
            std::vector<BYTE> small(size, 0xCC); // the call is told one byte less
            bytes = size - 1;
            type = 0xFF;
            EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, small.data(), &bytes), ERROR_MORE_DATA) << c.what;
            EXPECT_EQ(bytes, size) << c.what;
            EXPECT_EQ(type, c.type) << c.what;
            EXPECT_EQ(small, std::vector<BYTE>(size, 0xCC)) << c.what; // untouched
        }

        // Eight spare bytes with a known pattern show both that the reported size is the stored
        // size and not the buffer's, and that nothing is written after the data.
        std::vector<BYTE> large(size + 8, 0xCC);
        bytes = static_cast<DWORD>(large.size());
        EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, nullptr, large.data(), &bytes), ERROR_SUCCESS) << c.what;
        EXPECT_EQ(bytes, size) << c.what;
        EXPECT_EQ(std::vector<BYTE>(large.begin(), large.begin() + size), c.data) << c.what;
        // Nothing is added after the data: no terminator for text stored without one.
        EXPECT_EQ(std::vector<BYTE>(large.begin() + size, large.end()), std::vector<BYTE>(8, 0xCC)) << c.what;
    }

    // The empty name is the default value too; the value's existence alone may be asked.
    DWORD bytes = 0;
    // The last row of the table stored "default" and its null under a null name: eight characters
    // of two bytes each, so 16.
    EXPECT_EQ(RegQueryValueExW(key, u"", nullptr, nullptr, nullptr, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, 16u);
    EXPECT_EQ(RegQueryValueExW(key, u"lock", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);

    DWORD reserved = 0;
    BYTE buffer[4];
    bytes = sizeof(buffer);
    EXPECT_EQ(RegQueryValueExW(key, u"missing", nullptr, nullptr, buffer, &bytes), ERROR_FILE_NOT_FOUND);
    // The reserved argument must be null. A data buffer also needs a size to go with it, while
    // leaving out both, as in the existence query above, is fine.
    EXPECT_EQ(RegQueryValueExW(key, u"lock", &reserved, nullptr, buffer, &bytes), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(key, u"lock", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExW(key, u"lock", 0, REG_BINARY, nullptr, 1), ERROR_NOACCESS);

    // Writing again replaces the value, type and size included.
    const DWORD rate = 48000;
    // Replaces a one-byte binary value by a four-byte number through another spelling of its name.
    // The read through the old spelling shows that there is still just one value.
    ASSERT_EQ(RegSetValueExW(key, u"LOCK", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&rate), sizeof(rate)),
              ERROR_SUCCESS);
    DWORD type = 0, read = 0;
    bytes = sizeof(read);
    EXPECT_EQ(RegQueryValueExW(key, u"lock", nullptr, &type, reinterpret_cast<BYTE*>(&read), &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(read, rate);
}

TEST_F(UserRegistry, AHandleDoesOnlyWhatItsAccessGrants)
{
    // The key is made and closed first, so that every case below opens it afresh with exactly the
    // access it tests.
    ASSERT_EQ(CreateAndClose(HKEY_CURRENT_USER, u"Software\\Zolva\\Access"), ERROR_SUCCESS);
    const DWORD one = 1;
    // Written straight into the store, because the first case may read but not write and still
    // needs a value to read.
    ASSERT_EQ(machine.Registry().SetDword(UserPath(u"Software\\Zolva\\Access"), u"v", one), STATUS_SUCCESS);
    // Reading needs KEY_QUERY_VALUE, writing KEY_SET_VALUE and making a subkey KEY_CREATE_SUB_KEY.
    // KEY_READ contains the first and KEY_WRITE the other two. The generic rights are mapped to
    // these sets when the key is opened, and a view flag in the mask grants nothing.
    struct
    {
        const char* what;
        REGSAM access;
        LSTATUS query, set, createSubkey;
    } cases[] = {
        {"KEY_READ", KEY_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"KEY_READ in the 64-bit view", KEY_READ | KEY_WOW64_64KEY, ERROR_SUCCESS, ERROR_ACCESS_DENIED,
         ERROR_ACCESS_DENIED},
        {"KEY_WRITE", KEY_WRITE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS},
        {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"KEY_SET_VALUE", KEY_SET_VALUE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
        {"GENERIC_READ maps to KEY_READ", GENERIC_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"GENERIC_WRITE maps to KEY_WRITE", GENERIC_WRITE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        Key key;
        // The open succeeds for every mask. Access is checked at each later operation, against
        // what the handle was opened with.
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zolva\\Access", 0, c.access, &key), ERROR_SUCCESS)
            << c.what;
        DWORD value = 0, bytes = sizeof(value);
        EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &bytes), c.query)
            << c.what;
        EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one)), c.set)
            << c.what;
        // Opening an existing subkey needs no right on the parent; creating one does.
        const std::u16string child = u"Child" + std::u16string(1, char16_t(u'A' + n++));
        HKEY sub = nullptr;
        DWORD disposition = 0;
        // KEY_READ here is the access wanted on the child. Success or refusal depends on what the
        // parent handle was granted.
        EXPECT_EQ(Create(key, child, KEY_READ, &sub, &disposition), c.createSubkey) << c.what;
        if (sub != nullptr)
        {
            EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
        }
        // Looks into the store as well, so a call that reported a refusal but still made the key
        // would fail.
        EXPECT_EQ(machine.Registry().KeyExists(UserPath(u"Software\\Zolva\\Access\\" + child)),
                  c.createSubkey == ERROR_SUCCESS)
            << c.what;
    }
}

TEST_F(UserRegistry, RootsAreTheUsersHiveTheMachineAndTheClassesRoot)
{
    // With a 64-bit process no path is redirected, so each row's stored path is just its root's
    // place in the store followed by the path given.
    process.SetIs32Bit(false);
    struct
    {
        const char* what;
        HKEY root;
        const char16_t* path;
        std::u16string stored;
    } cases[] = {
        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER, u"Software\\Zolva\\Roots", UserPath(u"Software\\Zolva\\Roots")},
        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zolva\\Roots", MachinePath(u"SOFTWARE\\Zolva\\Roots")},
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT, u".zolva", MachinePath(u"SOFTWARE\\Classes\\.zolva")},
        {"HKEY_USERS", HKEY_USERS, u".Default\\Zolva", u"\\REGISTRY\\USER\\.Default\\Zolva"},
    };
    for (const auto& c : cases)
    {
        Key key;
        ASSERT_EQ(Create(c.root, c.path, KEY_ALL_ACCESS, &key), ERROR_SUCCESS) << c.what;
        const DWORD marker = 7;
        ASSERT_EQ(RegSetValueExW(key, u"marker", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&marker), sizeof(marker)),
                  ERROR_SUCCESS)
            << c.what;
        // Reads the marker through the store instead of the API. Reading it back through the same
        // root would succeed even if that root pointed to the wrong place.
        EXPECT_EQ(machine.Registry().GetDword(c.stored, u"marker"), marker) << c.what;
        // A root's own values are reachable too, and closing a root does nothing.
        EXPECT_EQ(RegCloseKey(c.root), ERROR_SUCCESS) << c.what;
    }
    // The roots stay usable after a close.
    Key again;
    // The loop has already called RegCloseKey on this root, so opening a key below it again shows
    // that the close left the root in place.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zolva\\Roots", 0, KEY_READ, &again), ERROR_SUCCESS);
}

// Where a key lands in the store, by the process's bitness and the call's view flags.
TEST_F(UserRegistry, TheThirtyTwoBitViewRedirectsSoftwareAndTheClassesRootAsWindowsDoes)
{
    // A view flag of the call wins over the process's bitness. In the 32-bit view SOFTWARE\ASIO
    // becomes SOFTWARE\WOW6432Node\ASIO, but below Classes the node comes after Classes, giving
    // Classes\Wow6432Node\CLSID. Some keys are shared by both views and stay where they are, such
    // as Policies, App Paths and file types. A path that already names the node gets no second
    // one.
    struct
    {
        const char* what;
        bool process32;
        REGSAM view;
        HKEY root;
        const char16_t* path;
        std::u16string stored;
    } cases[] = {
        {"32-bit: machine software", true, 0, HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\ZOLVA MV-K72RT",
         MachinePath(u"SOFTWARE\\WOW6432Node\\ASIO\\ZOLVA MV-K72RT")},
        {"32-bit asking for the 64-bit view", true, KEY_WOW64_64KEY, HKEY_LOCAL_MACHINE,
         u"SOFTWARE\\ZOLVA\\MV-K72RT Setup", MachinePath(u"SOFTWARE\\ZOLVA\\MV-K72RT Setup")},
        {"64-bit", false, 0, HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Native", MachinePath(u"SOFTWARE\\ASIO\\Native")},
        {"64-bit asking for the 32-bit view", false, KEY_WOW64_32KEY, HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Asked",
         MachinePath(u"SOFTWARE\\WOW6432Node\\ASIO\\Asked")},
        {"32-bit: a class registration", true, 0, HKEY_CLASSES_ROOT,
         u"CLSID\\{E10D271E-7F98-45D2-8D6A-B26BBFF92B83}\\InprocServer32",
         MachinePath(u"SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{E10D271E-7F98-45D2-8D6A-B26BBFF92B83}\\InprocServer32")},
        {"32-bit: a class through HKLM", true, 0, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Interface\\{1}",
         MachinePath(u"SOFTWARE\\Classes\\Wow6432Node\\Interface\\{1}")},
        {"64-bit: a class registration", false, 0, HKEY_CLASSES_ROOT, u"CLSID\\{2}",
         MachinePath(u"SOFTWARE\\Classes\\CLSID\\{2}")},
        {"32-bit: a file type is shared", true, 0, HKEY_CLASSES_ROOT, u".wav", MachinePath(u"SOFTWARE\\Classes\\.wav")},
        {"32-bit: shared policies", true, 0, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Zolva",
         MachinePath(u"SOFTWARE\\Policies\\Zolva")},
        {"32-bit: a shared key deep below Microsoft", true, 0, HKEY_LOCAL_MACHINE,
         u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\zolva.exe",
         MachinePath(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\zolva.exe")},
        {"32-bit: its redirected sibling", true, 0, HKEY_LOCAL_MACHINE,
         u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zolva",
         MachinePath(u"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zolva")},
        {"32-bit: an explicit 32-bit path is not redirected twice", true, 0, HKEY_LOCAL_MACHINE,
         u"SOFTWARE\\wow6432node\\Zolva", MachinePath(u"SOFTWARE\\WOW6432Node\\Zolva")},
        {"64-bit: the 32-bit classes link", false, 0, HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Classes\\CLSID\\{3}",
         MachinePath(u"SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{3}")},
        {"32-bit: the system hive is shared", true, 0, HKEY_LOCAL_MACHINE,
         u"SYSTEM\\CurrentControlSet\\Services\\zolva", MachinePath(u"SYSTEM\\CurrentControlSet\\Services\\zolva")},
        {"32-bit: the user's software is shared", true, 0, HKEY_CURRENT_USER, u"Software\\ZOLVA\\MV-K72RT",
         UserPath(u"Software\\ZOLVA\\MV-K72RT")},
        {"32-bit: the user's class registration", true, 0, HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{4}",
         UserPath(u"Software\\Classes\\Wow6432Node\\CLSID\\{4}")},
    };
    for (const auto& c : cases)
    {
        // The bitness is switched on the one process for each row, so it must be looked at in
        // every call and not remembered from an earlier one.
        process.SetIs32Bit(c.process32);
        ASSERT_EQ(CreateAndClose(c.root, c.path, KEY_WRITE | c.view), ERROR_SUCCESS) << c.what;
        // The store ignores letter case, so WOW6432Node and Wow6432Node in the table name the same
        // key; only the node's position in the path is being tested.
        EXPECT_TRUE(machine.Registry().KeyExists(c.stored)) << c.what;
        Key opened;
        // Opening with the same path and flags must lead to the key just made, so creating and
        // opening have to redirect alike.
        EXPECT_EQ(RegOpenKeyExW(c.root, c.path, 0, KEY_READ | c.view, &opened), ERROR_SUCCESS) << c.what;
    }
    // The loop shows that keys are where they belong; these checks show that they are not in the
    // other view's place as well, and that no node was nested inside another.
    EXPECT_FALSE(machine.Registry().KeyExists(MachinePath(u"SOFTWARE\\ASIO\\ZOLVA MV-K72RT")));
    EXPECT_FALSE(machine.Registry().KeyExists(MachinePath(u"SOFTWARE\\WOW6432Node\\ZOLVA\\MV-K72RT Setup")));
    EXPECT_FALSE(machine.Registry().KeyExists(MachinePath(u"SOFTWARE\\WOW6432Node\\WOW6432Node")));
    EXPECT_FALSE(
        machine.Registry().KeyExists(MachinePath(u"SOFTWARE\\Classes\\CLSID\\{E10D271E-7F98-45D2-8D6A-B26BBFF92B83}")));
}

TEST_F(UserRegistry, AValueWrittenInOneViewIsNotSeenInTheOther)
{
    // A 32-bit process writes without a view flag, as registration does.
    Key written;
    // No flag in a 32-bit process means the 32-bit view, so the key lands below WOW6432Node
    // although the path does not say so.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZOLVA\\Shared", KEY_WRITE, &written), ERROR_SUCCESS);
    const DWORD value = 32;
    ASSERT_EQ(RegSetValueExW(written, u"bits", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
              ERROR_SUCCESS);

    Key in32, parent64, in64;
    HKEY missing = nullptr;
    // Must come before the 64-bit key is created below; afterwards the same open would succeed.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZOLVA\\Shared", 0, KEY_READ | KEY_WOW64_64KEY, &missing),
              ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZOLVA\\Shared", 0, KEY_READ, &in32), ERROR_SUCCESS);
    DWORD read = 0, bytes = sizeof(read);
    EXPECT_EQ(RegQueryValueExW(in32, u"bits", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &bytes), ERROR_SUCCESS);
    EXPECT_EQ(read, value);

    // The same key made in the 64-bit view is another key without the value.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZOLVA\\Shared", KEY_ALL_ACCESS | KEY_WOW64_64KEY, &in64),
              ERROR_SUCCESS);
    // The key exists now but has no "bits", so the error is about the value and not the key. The
    // two views hold separate keys under one name.
    EXPECT_EQ(RegQueryValueExW(in64, u"bits", nullptr, nullptr, nullptr, &bytes), ERROR_FILE_NOT_FOUND);

    // The view is the call's own: a key opened relative to a 64-bit handle, without a flag, is
    // in the 32-bit view again.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &parent64),
              ERROR_SUCCESS);
    Key relative32, relative64;
    // Both opens start from the same 64-bit SOFTWARE handle. Without a flag the path leads to the
    // 32-bit key that has the value; with the 64-bit flag it leads to the other key, which exists
    // only because `in64` was created above.
    ASSERT_EQ(RegOpenKeyExW(parent64, u"ZOLVA\\Shared", 0, KEY_READ, &relative32), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(relative32, u"bits", nullptr, nullptr, nullptr, &bytes), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(parent64, u"ZOLVA\\Shared", 0, KEY_READ | KEY_WOW64_64KEY, &relative64), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(relative64, u"bits", nullptr, nullptr, nullptr, &bytes), ERROR_FILE_NOT_FOUND);
}

TEST_F(UserRegistry, KeyHandlesLiveInTheProcessAndCloseOnce)
{
    Process& other = machine.Kernel().CreateProcess("other");
    // A plain HKEY is used because the test closes the handle itself; a Key would close it once
    // more at the end and fail.
    HKEY key = nullptr;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Zolva\\Handles", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(key) & 0x80000003u, 0u); // a user handle, a multiple of 4
    // One open gives one handle in the process and one in the store's count, and both must return
    // to zero below.
    EXPECT_EQ(process.OpenHandleCount(), 1u);
    EXPECT_EQ(machine.Registry().OpenHandleCount(), 1u);
    {
        // Another process cannot use or close it.
        ProcessScope elsewhere(other);
        DWORD bytes = 0;
        EXPECT_EQ(RegQueryValueExW(key, u"x", nullptr, nullptr, nullptr, &bytes), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    }
    // A handle of another type is not closed as a key.
    HANDLE event = nullptr;
    // An event handle is valid in this process, so a refusal by RegCloseKey must come from
    // checking the object's type and not from a failed lookup.
    ASSERT_EQ(platform::km::CreateEventObject(process, NotificationEvent, FALSE, EVENT_ALL_ACCESS, &event),
              STATUS_SUCCESS);
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(event)), ERROR_INVALID_HANDLE);
    // Succeeds only if the refused RegCloseKey left the event's handle open.
    EXPECT_EQ(process.CloseHandle(event), STATUS_SUCCESS);

    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // No handle is opened between the two closes, so the number cannot have been given out again
    // and the second close has to fail.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    const DWORD value = 1;
    EXPECT_EQ(RegSetValueExW(key, u"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
              ERROR_INVALID_HANDLE);
    // The refused calls changed neither count: the single successful close released both the
    // process's handle and the store's key object.
    EXPECT_EQ(process.OpenHandleCount(), 0u);
    EXPECT_EQ(machine.Registry().OpenHandleCount(), 0u);
}

} // namespace
