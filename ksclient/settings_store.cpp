// The per-user settings store over the registry's user-mode routines.
#include "settings_store.h"

#include "ksclient_trace.h"

#include <cstring>

namespace
{

constexpr REGSAM kReadAccess = KEY_READ | KEY_WOW64_64KEY;
constexpr REGSAM kWriteAccess = KEY_WRITE | KEY_WOW64_64KEY;

// The stored default of "selected": the empty string in 256 zero bytes, whatever the record's
// Size (so it cannot be read back: a reader takes 128 bytes).
constexpr DWORD kStringDefaultBytes = 256;

enum class DefaultKind
{
    String, // kStringDefaultBytes zero bytes
    Dword,  // the value, in the record's Size (4 bytes)
    Byte,   // the value's first byte, in the record's Size (1 byte)
};

struct DefaultSetting
{
    SETTING_ID Id;
    DefaultKind Kind;
    DWORD Value;
};

// In the order CreateDefaultSettings writes them.
constexpr DefaultSetting kDefaults[] = {
    {SETTING_SELECTED, DefaultKind::String, 0},
    {SETTING_BUFFER_SIZE, DefaultKind::Dword, 2048},
    {SETTING_SAMPLING_RATE, DefaultKind::Dword, 44100},
    {SETTING_BIT_DEPTH, DefaultKind::Dword, 16},
    {SETTING_FORMAT, DefaultKind::Byte, 0},
    {SETTING_LOCK, DefaultKind::Byte, 0},
    {SETTING_NOTIFY, DefaultKind::Byte, 0},
};

LSTATUS WriteDefault(HKEY key, const DefaultSetting& setting)
{
    const SETTING_RECORD* record = FindSettingRecord(setting.Id);
    if (record == nullptr)
        return ERROR_INVALID_PARAMETER;
    static constexpr BYTE zeros[kStringDefaultBytes] = {};
    if (setting.Kind == DefaultKind::String)
        return RegSetValueExW(key, record->Name, 0, record->Type, zeros, kStringDefaultBytes);
    // A 32-bit slot: a one-byte record writes its first (least significant) byte.
    BYTE slot[sizeof(DWORD)];
    std::memcpy(slot, &setting.Value, sizeof(slot));
    const DWORD bytes = record->Size < sizeof(slot) ? record->Size : DWORD(sizeof(slot));
    return RegSetValueExW(key, record->Name, 0, record->Type, slot, bytes);
}

} // namespace

const SETTING_RECORD* FindSettingRecord(LONG id)
{
    // The last record only ends the table.
    constexpr size_t records = sizeof(SettingsTable) / sizeof(SettingsTable[0]) - 1;
    for (size_t i = 0; i < records; ++i)
    {
        if (SettingsTable[i].Id == id)
            return &SettingsTable[i];
    }
    return nullptr;
}

int CreateDefaultSettings()
{
    TRACE_ENTRY();
    int result = 0;
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS error = RegCreateKeyExW(HKEY_CURRENT_USER, SettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, kWriteAccess,
                                    nullptr, &key, &disposition);
    if (error != ERROR_SUCCESS)
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(error), Exit);
    // Another process made it between our failed open and this create: its defaults stand.
    if (disposition != REG_CREATED_NEW_KEY)
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), Exit);
    for (const DefaultSetting& setting : kDefaults)
    {
        error = WriteDefault(key, setting);
        if (error != ERROR_SUCCESS)
            TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(error), Exit);
    }
    result = 1;

Exit:
    if (key != nullptr)
        RegCloseKey(key);
    TRACE_EXIT(result);
    return result;
}

int ReadSetting(LONG id, PVOID buffer, DWORD size)
{
    TRACE_ENTRY();
    int result = 0;
    HKEY key = nullptr;
    const SETTING_RECORD* record = nullptr;
    BYTE value[SETTING_MAX_SIZE] = {};
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    LSTATUS error = ERROR_SUCCESS;
    if (id < 0 || buffer == nullptr || size == 0)
    {
        result = -1;
        TRACE_FAILURE_GOTO(result, Exit);
    }

    error = RegOpenKeyExW(HKEY_CURRENT_USER, SettingsKey, 0, kReadAccess, &key);
    if (error == ERROR_FILE_NOT_FOUND)
    {
        if (CreateDefaultSettings() == 0)
        {
            result = -3;
            TRACE_FAILURE_GOTO(result, Exit);
        }
        error = RegOpenKeyExW(HKEY_CURRENT_USER, SettingsKey, 0, kReadAccess, &key);
    }
    if (error != ERROR_SUCCESS)
    {
        result = -2;
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(error), Exit);
    }

    record = FindSettingRecord(id);
    if (record == nullptr)
        goto Exit; // nothing to read: 0
    if (size < record->Size)
    {
        result = -1;
        TRACE_FAILURE_GOTO(result, Exit);
    }

    // Read into a buffer of our own, so a failure leaves the caller's as it was.
    bytes = record->Size;
    error = RegQueryValueExW(key, record->Name, nullptr, &type, value, &bytes);
    if (error != ERROR_SUCCESS)
    {
        result = -4;
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(error), Exit);
    }
    // A short REG_DWORD would leave part of the caller's number as it was.
    if (type != record->Type || (type == REG_DWORD && bytes != record->Size))
    {
        result = -4;
        TRACE_FAILURE_GOTO(result, Exit);
    }
    std::memcpy(buffer, value, record->Size);

Exit:
    if (key != nullptr)
        RegCloseKey(key);
    TRACE_EXIT(result);
    return result;
}

int WriteSetting(LONG id, const void* data, DWORD size)
{
    TRACE_ENTRY();
    int result = 0;
    HKEY key = nullptr;
    const SETTING_RECORD* record = nullptr;
    LSTATUS error = ERROR_SUCCESS;
    if (id < 0 || data == nullptr || size == 0)
    {
        result = -1;
        TRACE_FAILURE_GOTO(result, Exit);
    }

    error = RegOpenKeyExW(HKEY_CURRENT_USER, SettingsKey, 0, kWriteAccess, &key);
    if (error != ERROR_SUCCESS)
    {
        result = -2;
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(error), Exit);
    }

    record = FindSettingRecord(id);
    if (record == nullptr)
        goto Exit; // nothing to write: 0
    error = RegSetValueExW(key, record->Name, 0, record->Type, static_cast<const BYTE*>(data), size);
    if (error != ERROR_SUCCESS)
    {
        result = -5;
        TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(error), Exit);
    }

Exit:
    if (key != nullptr)
        RegCloseKey(key);
    TRACE_EXIT(result);
    return result;
}
