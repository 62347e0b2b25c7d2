// The driver's named events, the settings-change announcement and the control panel's start.
#include "driver_events.h"

#include "ksclient_trace.h"
#include "settings_store.h"

#include <cstring>
#include <string>

namespace
{

// The poll of a waited-for control panel, in milliseconds.
constexpr DWORD kLaunchPollMs = 50;
// The path buffer: at most 127 characters and the terminating null.
constexpr DWORD kPathChars = 128;

void CloseAndClear(HANDLE& handle)
{
    if (handle == nullptr)
        return;
    if (!CloseHandle(handle))
        TRACE_FAILURE(HRESULT_FROM_WIN32(GetLastError()));
    handle = nullptr;
}

bool IsAsciiLetter(WCHAR c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

WCHAR FoldAscii(WCHAR c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c - u'A' + u'a') : c;
}

// "X:\...\name.exe" (letter case of ".exe" ignored): a path that names one file on a local
// drive whatever the current folder. Relative ("panel.exe", "X:panel.exe", "\panel.exe"), UNC
// ("\\server\share\...") and device ("\\?\...", "\\.\...") forms fail the drive test.
bool IsLocalExecutablePath(const WCHAR* path)
{
    const size_t length = std::char_traits<WCHAR>::length(path);
    if (length < 3 || !IsAsciiLetter(path[0]) || path[1] != u':' || path[2] != u'\\')
        return false;
    constexpr WCHAR extension[] = u".exe";
    constexpr size_t extensionLength = sizeof(extension) / sizeof(WCHAR) - 1;
    // A file name in front of the extension: "X:\.exe" names none.
    if (length < 3 + extensionLength + 1 || path[length - extensionLength - 1] == u'\\')
        return false;
    for (size_t i = 0; i < extensionLength; ++i)
    {
        if (FoldAscii(path[length - extensionLength + i]) != extension[i])
            return false;
    }
    return true;
}

} // namespace

int NotifySettingsChanged()
{
    TRACE_ENTRY();
    int result = 0;
    HANDLE changed = nullptr;
    // Only that some process holds the alive event counts, not its state.
    HANDLE alive = OpenEventW(SYNCHRONIZE, FALSE, DriverAliveEventName);
    if (alive == nullptr)
        goto Exit; // no ASIO driver: nothing to announce
    CloseHandle(alive);

    changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, SettingsChangedEventName);
    if (changed == nullptr)
        goto Exit;
    if (SetEvent(changed))
        result = 1;
    else
        TRACE_FAILURE(HRESULT_FROM_WIN32(GetLastError()));
    CloseHandle(changed);

Exit:
    TRACE_EXIT(result);
    return result;
}

BOOL ReadControlPanelPath(LPWSTR buffer, LPDWORD size)
{
    TRACE_ENTRY();
    BOOL result = FALSE;
    HKEY key = nullptr;
    DWORD type = REG_NONE;
    DWORD chars = 0;
    LSTATUS error = ERROR_SUCCESS;
    if (buffer == nullptr || size == nullptr)
    {
        TRACE_FAILURE_GOTO(E_POINTER, Exit);
    }
    error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, SetupKey, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (error != ERROR_SUCCESS)
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(error), Exit);
    error = RegQueryValueExW(key, ControlPanelValue, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), size);
    if (error != ERROR_SUCCESS)
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(error), Exit);
    // Only REG_SZ: a REG_EXPAND_SZ holds unexpanded variables, which CreateProcessW would take
    // as part of the name.
    if (type != REG_SZ)
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), Exit);
    // A value stored without its terminator is no path: the buffer holds nothing behind it.
    chars = *size / sizeof(WCHAR);
    if (std::char_traits<WCHAR>::find(buffer, chars, u'\0') == nullptr)
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), Exit);
    result = TRUE;

Exit:
    if (key != nullptr)
        RegCloseKey(key);
    TRACE_EXIT(result);
    return result;
}

CDriverEvents::CDriverEvents() : m_busy(nullptr), m_alive(nullptr), m_changed(nullptr), m_threadStop(nullptr) {}

CDriverEvents::~CDriverEvents()
{
    Close();
}

BOOL CDriverEvents::Create()
{
    TRACE_ENTRY();
    BOOL result = FALSE;
    Close();
    m_busy = CreateEventW(nullptr, TRUE, FALSE, DriverBusyEventName);
    if (m_busy == nullptr)
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(GetLastError()), Exit);
    m_alive = CreateEventW(nullptr, TRUE, FALSE, DriverAliveEventName);
    if (m_alive == nullptr)
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(GetLastError()), Exit);
    m_changed = CreateEventW(nullptr, FALSE, FALSE, SettingsChangedEventName);
    if (m_changed == nullptr)
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(GetLastError()), Exit);
    m_threadStop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_threadStop == nullptr)
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(GetLastError()), Exit);
    result = TRUE;

Exit:
    if (!result)
        Close(); // no half-made set stays behind
    TRACE_EXIT(result);
    return result;
}

void CDriverEvents::Close()
{
    CloseAndClear(m_changed);
    CloseAndClear(m_threadStop);
    CloseAndClear(m_alive);
    CloseAndClear(m_busy);
}

BOOL CDriverEvents::GetHandles(HANDLE* handles) const
{
    if (handles == nullptr || m_alive == nullptr || m_changed == nullptr || m_threadStop == nullptr)
        return FALSE;
    handles[0] = m_alive;
    handles[1] = m_changed;
    handles[2] = m_threadStop;
    return TRUE;
}

int CDriverEvents::IsSettingChanged(LONG id, const void* value, ULONG count)
{
    TRACE_ENTRY();
    int result = -1;
    BYTE stored[SETTING_MAX_SIZE] = {};
    int read = 0;
    if (count > sizeof(stored) || (value == nullptr && count != 0))
        TRACE_FAILURE_GOTO(result, Exit);
    read = ReadSetting(id, stored, sizeof(stored));
    if (read != 0)
        TRACE_FAILURE_GOTO(read, Exit);
    result = count != 0 && std::memcmp(stored, value, count) != 0 ? 1 : 0;

Exit:
    TRACE_EXIT(result);
    return result;
}

int CDriverEvents::LaunchControlPanel(BOOL wait)
{
    TRACE_ENTRY();
    int result = 0;
    WCHAR path[kPathChars] = {};
    DWORD size = sizeof(path);
    STARTUPINFOW startup;
    PROCESS_INFORMATION process = {};
    if (!ReadControlPanelPath(path, &size))
        TRACE_FAILURE_GOTO(result, Exit);
    result = 1; // a path was read: 1 from here on, started or not
    if (!IsLocalExecutablePath(path))
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME), Exit);

    std::memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    if (!CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, nullptr,
                        nullptr, &startup, &process))
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(GetLastError()), Exit);
    if (wait)
    {
        DWORD waited = WAIT_TIMEOUT;
        // The end of the program, or a wait that cannot go on (WAIT_FAILED): stop polling.
        while ((waited = WaitForSingleObject(process.hProcess, kLaunchPollMs)) == WAIT_TIMEOUT)
        {
        }
        if (waited != WAIT_OBJECT_0)
            TRACE_FAILURE(HRESULT_FROM_WIN32(GetLastError()));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

Exit:
    TRACE_EXIT(result);
    return result;
}
