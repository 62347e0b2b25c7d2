// The user-mode registry: keys of the machine's one registry store (the one the kernel's Zw*
// routines use), opened by path below a predefined root key and named by handles of the
// calling process's handle table.
//
// Roots: HKEY_LOCAL_MACHINE is "\REGISTRY\MACHINE"; HKEY_CURRENT_USER the hive of the one
// logged-on user, "\REGISTRY\USER\<sid>"; HKEY_CLASSES_ROOT "\REGISTRY\MACHINE\SOFTWARE\Classes";
// HKEY_USERS "\REGISTRY\USER". The roots are no table entries: they need no open and closing
// one does nothing.
//
// Views: a 32-bit process (platform::km::Process::Is32Bit; the user-mode deliverables are
// 32-bit programs on 64-bit Windows) sees the 32-bit view, as WOW64 gives it: a path below
// HKLM\SOFTWARE goes to HKLM\SOFTWARE\WOW6432Node, except the keys Windows shares between the
// views (Classes, Policies, parts of Microsoft\...); below the classes root (HKLM\SOFTWARE\Classes,
// HKCU\Software\Classes) the keys CLSID, Interface, DirectShow, Media Type and MediaFoundation
// go to their Wow6432Node subkey. KEY_WOW64_64KEY opens the 64-bit view and KEY_WOW64_32KEY the
// 32-bit view whatever the process's bitness. The view is decided at every open or create from
// the call's own flags and applies to the whole resulting path, so a key opened relative to a
// handle follows the flags of that call, not those the handle was opened with.
//
// Every routine returns ERROR_SUCCESS or a Win32 error code (it does not set the last error);
// it runs at any time in the calling thread, in its simulated process. Access: the rights a
// handle was opened with (GENERIC_* mapped) decide what it may do: a query needs
// KEY_QUERY_VALUE, a write KEY_SET_VALUE, creating a key below an open handle KEY_CREATE_SUB_KEY;
// anything else is ERROR_ACCESS_DENIED.
#pragma once

#include <minwindef.h>

struct _SECURITY_ATTRIBUTES;

typedef LONG LSTATUS;
typedef ACCESS_MASK REGSAM;

#define HKEY_CLASSES_ROOT  (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000000))))
#define HKEY_CURRENT_USER  (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000001))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002))))
#define HKEY_USERS         (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000003))))

// Access rights, value types, options and dispositions: the values the kernel's <wdmreg.h>
// gives them (spelt the same, so either header may come first).
#define KEY_QUERY_VALUE        0x0001
#define KEY_SET_VALUE          0x0002
#define KEY_CREATE_SUB_KEY     0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY             0x0010
#define KEY_CREATE_LINK        0x0020
#define KEY_WOW64_64KEY        0x0100
#define KEY_WOW64_32KEY        0x0200
#define KEY_READ               ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & (~SYNCHRONIZE))
#define KEY_WRITE              ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
#define KEY_EXECUTE            (KEY_READ & (~SYNCHRONIZE))
#define KEY_ALL_ACCESS                                                                                                 \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS |            \
      KEY_NOTIFY | KEY_CREATE_LINK) &                                                                                  \
     (~SYNCHRONIZE))

#define REG_NONE                0
#define REG_SZ                  1
#define REG_EXPAND_SZ           2
#define REG_BINARY              3
#define REG_DWORD               4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN    5
#define REG_LINK                6
#define REG_MULTI_SZ            7
#define REG_QWORD               11

#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE     0x00000001L
#define REG_CREATED_NEW_KEY     0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

extern "C"
{
    // Opens the existing key `lpSubKey` below `hKey` (a root or an open key); NULL or "" opens
    // a new handle to `hKey` itself. ulOptions 0. ERROR_FILE_NOT_FOUND when a component is
    // missing; ERROR_INVALID_PARAMETER for a null phkResult or both view flags; ERROR_BAD_PATHNAME
    // for a subkey starting with a backslash; ERROR_INVALID_HANDLE for a handle that is not a
    // key of this process. *phkResult is NULL on failure.
    LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);

    // Opens `lpSubKey` below `hKey`, creating it and every missing key above it; "" opens `hKey`
    // anew. dwOptions REG_OPTION_NON_VOLATILE or REG_OPTION_VOLATILE (other options:
    // ERROR_INVALID_PARAMETER); the class and the security attributes are not kept.
    // *lpdwDisposition (when given) gets REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
    // ERROR_ACCESS_DENIED when a key would be created below an open handle without
    // KEY_CREATE_SUB_KEY; ERROR_INVALID_PARAMETER for a null lpSubKey or phkResult.
    LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                                   REGSAM samDesired, const struct _SECURITY_ATTRIBUTES* lpSecurityAttributes,
                                   PHKEY phkResult, LPDWORD lpdwDisposition);

    // Reads a value (NULL or "": the key's default value). *lpType (when given) gets its type.
    // The size protocol: lpData NULL with lpcbData given: ERROR_SUCCESS and the size in
    // *lpcbData; a buffer smaller than the data: ERROR_MORE_DATA, the size needed in *lpcbData
    // and the buffer untouched; otherwise the data exactly as stored (a REG_SZ stored without its
    // terminating null comes back without one) and its size. ERROR_FILE_NOT_FOUND for a missing
    // value; ERROR_INVALID_PARAMETER for lpReserved not NULL or lpData without lpcbData.
    LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                    LPDWORD lpcbData);

    // Writes `cbData` bytes of `lpData` as the value (NULL or "": the default value) with the
    // given type, replacing what was there; text is stored as given (the caller counts the
    // terminating null). ERROR_NOACCESS for lpData NULL with cbData not 0.
    LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                  DWORD cbData);

    // Closes a key handle once: ERROR_INVALID_HANDLE for one already closed or not a key.
    // A root key: ERROR_SUCCESS, nothing closed.
    LSTATUS WINAPI RegCloseKey(HKEY hKey);
}
