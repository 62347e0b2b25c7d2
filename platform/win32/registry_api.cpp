// The user-mode registry (<winreg.h>) over the machine's store: the root keys, the WOW64 views
// and key handles in the calling process's table, made as the kernel's registry routines make
// them (one key object per open, counted by the store, closed once).
#include "platform/km/object_manager.h"
#include "platform/registry/key_object.h"
#include "platform/registry/names.h"
#include "platform/registry/store.h"
#include "platform/win32/registry_roots.h"
#include "platform/win32/status_map.h"

#include <winerror.h>
#include <winreg.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using platform::registry::EqualNames;
using platform::registry::KeyObject;
using platform::registry::NodeRef;
using platform::registry::Store;

namespace platform::win32
{

namespace
{

constexpr std::u16string_view kMachine = u"\\REGISTRY\\MACHINE";
constexpr std::u16string_view kUsers = u"\\REGISTRY\\USER";
constexpr std::u16string_view kClassesRoot = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes";
constexpr std::u16string_view kWow64Node = u"WOW6432Node";

using Components = std::vector<std::u16string>;

// Keys below HKLM\SOFTWARE that both views share (paths below SOFTWARE; a key below one of
// them is shared too). Classes has rules of its own.
const std::vector<Components>& SharedSoftwareKeys()
{
    static const std::vector<Components> keys = [] {
        std::vector<Components> list;
        for (std::u16string_view path : {
                 u"Clients",
                 u"Policies",
                 u"RegisteredApplications",
                 u"Microsoft\\COM3",
                 u"Microsoft\\Cryptography\\Calais\\Current",
                 u"Microsoft\\Cryptography\\Calais\\Readers",
                 u"Microsoft\\Cryptography\\Services",
                 u"Microsoft\\CTF\\SystemShared",
                 u"Microsoft\\CTF\\TIP",
                 u"Microsoft\\DFS",
                 u"Microsoft\\Driver Signing",
                 u"Microsoft\\EnterpriseCertificates",
                 u"Microsoft\\EventSystem",
                 u"Microsoft\\MSMQ",
                 u"Microsoft\\Non-Driver Signing",
                 u"Microsoft\\Notepad\\DefaultFonts",
                 u"Microsoft\\OLE",
                 u"Microsoft\\RAS",
                 u"Microsoft\\RPC",
                 u"Microsoft\\SystemCertificates",
                 u"Microsoft\\TermServLicensing",
                 u"Microsoft\\Transaction Server",
                 u"Microsoft\\Windows\\CurrentVersion\\App Paths",
                 u"Microsoft\\Windows\\CurrentVersion\\Control Panel\\Cursors\\Schemes",
                 u"Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers",
                 u"Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons",
                 u"Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap",
                 u"Microsoft\\Windows\\CurrentVersion\\Group Policy",
                 u"Microsoft\\Windows\\CurrentVersion\\Policies",
                 u"Microsoft\\Windows\\CurrentVersion\\PreviewHandlers",
                 u"Microsoft\\Windows\\CurrentVersion\\Setup",
                 u"Microsoft\\Windows\\CurrentVersion\\Telephony",
                 u"Microsoft\\Windows NT\\CurrentVersion\\Console",
                 u"Microsoft\\Windows NT\\CurrentVersion\\FontDpi",
                 u"Microsoft\\Windows NT\\CurrentVersion\\FontLink",
                 u"Microsoft\\Windows NT\\CurrentVersion\\FontMapper",
                 u"Microsoft\\Windows NT\\CurrentVersion\\Fonts",
                 u"Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes",
                 u"Microsoft\\Windows NT\\CurrentVersion\\Gre_Initialize",
                 u"Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options",
                 u"Microsoft\\Windows NT\\CurrentVersion\\LanguagePack",
                 u"Microsoft\\Windows NT\\CurrentVersion\\NetworkCards",
                 u"Microsoft\\Windows NT\\CurrentVersion\\Perflib",
                 u"Microsoft\\Windows NT\\CurrentVersion\\Ports",
                 u"Microsoft\\Windows NT\\CurrentVersion\\Print",
                 u"Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                 u"Microsoft\\Windows NT\\CurrentVersion\\Time Zones",
             })
        {
            Components key;
            for (std::u16string_view part : platform::registry::SplitPath(path))
                key.emplace_back(part);
            list.push_back(std::move(key));
        }
        return list;
    }();
    return keys;
}

// The keys of a classes root that the 32-bit view finds in its Wow6432Node subkey.
bool IsRedirectedClassesKey(std::u16string_view name)
{
    for (std::u16string_view key : {u"CLSID", u"Interface", u"DirectShow", u"Media Type", u"MediaFoundation"})
        if (EqualNames(name, key))
            return true;
    return false;
}

// Whether the components from `first` on start with a shared key.
bool IsShared(const Components& path, size_t first)
{
    for (const Components& key : SharedSoftwareKeys())
    {
        if (path.size() - first < key.size())
            continue;
        bool match = true;
        for (size_t i = 0; i < key.size() && match; ++i)
            match = EqualNames(path[first + i], key[i]);
        if (match)
            return true;
    }
    return false;
}

// The classes root whose subkeys start at `first`: the 32-bit view's redirected keys.
void RedirectClasses(Components& path, size_t first)
{
    if (path.size() > first && IsRedirectedClassesKey(path[first]))
        path.insert(path.begin() + static_cast<std::ptrdiff_t>(first), std::u16string(kWow64Node));
}

bool IsPredefined(HKEY key)
{
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_USERS;
}

// The key a call starts from: a root (no handle) or an open key of the caller's process.
class BaseKey
{
public:
    BaseKey() = default;
    ~BaseKey()
    {
        if (m_object != nullptr)
            ObDereferenceObject(m_object);
    }
    BaseKey(const BaseKey&) = delete;
    BaseKey& operator=(const BaseKey&) = delete;

    // ERROR_INVALID_HANDLE for anything but a root or a key handle of the calling process.
    LSTATUS Open(HKEY key)
    {
        Store& store = Store::Get();
        if (IsPredefined(key))
        {
            m_predefined = true;
            m_granted = KEY_ALL_ACCESS;
            if (key == HKEY_LOCAL_MACHINE)
                m_path = kMachine;
            else if (key == HKEY_USERS)
                m_path = kUsers;
            else if (key == HKEY_CLASSES_ROOT)
                m_path = kClassesRoot;
            else
                m_path = CurrentUserHivePath();
            // Every Windows machine has the classes root, and the user's hive is loaded at logon:
            // both are there before any program runs.
            if (!store.KeyExists(m_path))
                store.CreateKeyPath(m_path);
            return ERROR_SUCCESS;
        }
        if (key == nullptr)
            return ERROR_INVALID_HANDLE;
        // A thread of the System process holds kernel handles; any other names its process's own.
        const KPROCESSOR_MODE mode = platform::km::CurrentProcess().IsSystem() ? KernelMode : UserMode;
        PVOID body = nullptr;
        OBJECT_HANDLE_INFORMATION information{};
        NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(key), 0,
                                                    platform::registry::KeyObjectType(), mode, &body, &information);
        if (!NT_SUCCESS(status))
            return ERROR_INVALID_HANDLE;
        m_object = static_cast<KeyObject*>(body);
        m_granted = information.GrantedAccess;
        m_path = store.FullName(m_object->node);
        return ERROR_SUCCESS;
    }

    bool Predefined() const { return m_predefined; }
    ACCESS_MASK Granted() const { return m_granted; }
    const std::u16string& Path() const { return m_path; }
    // The store's key of an open handle (a root has none: it is found by its path).
    NodeRef Node() const
    {
        if (m_object != nullptr)
            return m_object->node;
        NodeRef node;
        Store::Get().OpenKey(nullptr, m_path, &node);
        return node;
    }

private:
    KeyObject* m_object = nullptr;
    bool m_predefined = false;
    ACCESS_MASK m_granted = 0;
    std::u16string m_path;
};

std::u16string_view TextOf(LPCWSTR text)
{
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// The view a call sees: its flags, else the process's bitness. ERROR_INVALID_PARAMETER for both
// flags at once.
LSTATUS ViewOf(REGSAM access, bool* view32)
{
    const bool want64 = (access & KEY_WOW64_64KEY) != 0;
    const bool want32 = (access & KEY_WOW64_32KEY) != 0;
    if (want64 && want32)
        return ERROR_INVALID_PARAMETER;
    *view32 = want32 || (!want64 && platform::km::CurrentProcess().Is32Bit());
    return ERROR_SUCCESS;
}

// The store path of `subKey` below `base` in the call's view. ERROR_BAD_PATHNAME for a subkey
// that starts with a backslash (it would name an absolute path).
LSTATUS TargetPath(const BaseKey& base, std::u16string_view subKey, bool view32, std::u16string* path)
{
    if (!subKey.empty() && subKey.front() == u'\\')
        return ERROR_BAD_PATHNAME;
    std::u16string full = base.Path();
    if (!subKey.empty())
    {
        full += u'\\';
        full += subKey;
    }
    *path = RedirectRegistryPath(full, view32);
    return ERROR_SUCCESS;
}

LSTATUS InsertHandle(NodeRef node, REGSAM access, PHKEY result)
{
    HANDLE handle = nullptr;
    NTSTATUS status =
        platform::registry::InsertKeyHandle(Store::Get(), std::move(node), platform::registry::GrantedKeyAccess(access),
                                            platform::km::CurrentProcess(), &handle);
    if (!NT_SUCCESS(status))
        return static_cast<LSTATUS>(ErrorFromStatus(status));
    *result = reinterpret_cast<HKEY>(handle);
    return ERROR_SUCCESS;
}

} // namespace

std::u16string CurrentUserHivePath()
{
    return std::u16string(kUsers) + u"\\" + std::u16string(kCurrentUserSid);
}

std::u16string RedirectRegistryPath(std::u16string_view path, bool view32)
{
    Components parts;
    for (std::u16string_view part : platform::registry::SplitPath(path))
        parts.emplace_back(part);
    // parts[0] is "REGISTRY".
    const bool software = parts.size() >= 3 && EqualNames(parts[1], u"MACHINE") && EqualNames(parts[2], u"SOFTWARE");
    if (software && parts.size() >= 5 && EqualNames(parts[3], kWow64Node) && EqualNames(parts[4], u"Classes"))
    {
        // HKLM\SOFTWARE\WOW6432Node\Classes is a link to the 32-bit part of the classes root, in
        // either view.
        parts[3] = std::move(parts[4]);
        parts[4] = u"Wow6432Node";
    }
    if (view32)
    {
        if (software && parts.size() >= 4)
        {
            if (EqualNames(parts[3], u"Classes"))
                RedirectClasses(parts, 4);
            else if (!EqualNames(parts[3], kWow64Node) && !IsShared(parts, 3))
                parts.insert(parts.begin() + 3, std::u16string(kWow64Node));
        }
        else if (parts.size() >= 5 && EqualNames(parts[1], u"USER") && EqualNames(parts[3], u"Software") &&
                 EqualNames(parts[4], u"Classes"))
        {
            RedirectClasses(parts, 5);
        }
    }
    std::u16string result;
    for (const std::u16string& part : parts)
    {
        result += u'\\';
        result += part;
    }
    return result;
}

} // namespace platform::win32

using platform::win32::BaseKey;

extern "C" LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                        PHKEY phkResult)
{
    UNREFERENCED_PARAMETER(ulOptions); // REG_OPTION_OPEN_LINK: the store has no links
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    bool view32 = false;
    LSTATUS error = platform::win32::ViewOf(samDesired, &view32);
    if (error != ERROR_SUCCESS)
        return error;
    BaseKey base;
    error = base.Open(hKey);
    if (error != ERROR_SUCCESS)
        return error;
    std::u16string path;
    error = platform::win32::TargetPath(base, platform::win32::TextOf(lpSubKey), view32, &path);
    if (error != ERROR_SUCCESS)
        return error;
    NodeRef node;
    NTSTATUS status = Store::Get().OpenKey(nullptr, path, &node);
    if (!NT_SUCCESS(status))
        return static_cast<LSTATUS>(platform::win32::ErrorFromStatus(status));
    return platform::win32::InsertHandle(std::move(node), samDesired, phkResult);
}

extern "C" LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                                          REGSAM samDesired, const struct _SECURITY_ATTRIBUTES* lpSecurityAttributes,
                                          PHKEY phkResult, LPDWORD lpdwDisposition)
{
    UNREFERENCED_PARAMETER(Reserved);
    UNREFERENCED_PARAMETER(lpClass);              // key classes are not kept: no caller reads them back
    UNREFERENCED_PARAMETER(lpSecurityAttributes); // every key grants what the handle asks for
    if (phkResult == nullptr || lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    // Links and backup semantics are options this store does not have.
    if ((dwOptions & ~DWORD(REG_OPTION_VOLATILE)) != 0)
        return ERROR_INVALID_PARAMETER;
    bool view32 = false;
    LSTATUS error = platform::win32::ViewOf(samDesired, &view32);
    if (error != ERROR_SUCCESS)
        return error;
    BaseKey base;
    error = base.Open(hKey);
    if (error != ERROR_SUCCESS)
        return error;
    std::u16string path;
    error = platform::win32::TargetPath(base, lpSubKey, view32, &path);
    if (error != ERROR_SUCCESS)
        return error;
    Store::CreateOptions options;
    options.intermediate = true;
    options.isVolatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
    // A key created below an open key is that key's new subkey: the handle must allow it.
    options.mayCreate = base.Predefined() || (base.Granted() & KEY_CREATE_SUB_KEY) != 0;
    NodeRef node;
    bool created = false;
    NTSTATUS status = Store::Get().CreateKey(nullptr, path, options, &node, &created);
    if (!NT_SUCCESS(status))
        return static_cast<LSTATUS>(platform::win32::ErrorFromStatus(status));
    error = platform::win32::InsertHandle(std::move(node), samDesired, phkResult);
    if (error == ERROR_SUCCESS && lpdwDisposition != nullptr)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return error;
}

extern "C" LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                           LPBYTE lpData, LPDWORD lpcbData)
{
    BaseKey key;
    LSTATUS error = key.Open(hKey);
    if (error != ERROR_SUCCESS)
        return error;
    if ((key.Granted() & KEY_QUERY_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    NodeRef node = key.Node();
    if (node == nullptr)
        return ERROR_FILE_NOT_FOUND;
    platform::registry::Value value;
    NTSTATUS status = Store::Get().QueryValue(node, platform::win32::TextOf(lpValueName), &value);
    if (!NT_SUCCESS(status))
        return static_cast<LSTATUS>(platform::win32::ErrorFromStatus(status));
    if (lpType != nullptr)
        *lpType = value.type;
    if (lpcbData == nullptr)
        return ERROR_SUCCESS;
    const DWORD size = static_cast<DWORD>(value.data.size());
    if (lpData != nullptr)
    {
        if (*lpcbData < size)
        {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        if (size != 0)
            std::memcpy(lpData, value.data.data(), size);
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                         const BYTE* lpData, DWORD cbData)
{
    UNREFERENCED_PARAMETER(Reserved);
    BaseKey key;
    LSTATUS error = key.Open(hKey);
    if (error != ERROR_SUCCESS)
        return error;
    if ((key.Granted() & KEY_SET_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    if (lpData == nullptr && cbData != 0)
        return ERROR_NOACCESS;
    NodeRef node = key.Node();
    if (node == nullptr)
        return ERROR_FILE_NOT_FOUND;
    std::span<const UCHAR> data;
    if (cbData != 0)
        data = std::span<const UCHAR>(lpData, cbData);
    NTSTATUS status = Store::Get().SetValue(node, platform::win32::TextOf(lpValueName), dwType, data);
    return static_cast<LSTATUS>(platform::win32::ErrorFromStatus(status));
}

extern "C" LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    if (platform::win32::IsPredefined(hKey))
        return ERROR_SUCCESS;
    {
        // Only a key handle closes here; the reference is dropped before the close.
        BaseKey key;
        LSTATUS error = key.Open(hKey);
        if (error != ERROR_SUCCESS)
            return error;
    }
    NTSTATUS status = platform::km::CurrentProcess().CloseHandle(reinterpret_cast<HANDLE>(hKey));
    return static_cast<LSTATUS>(platform::win32::ErrorFromStatus(status));
}
