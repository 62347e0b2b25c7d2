// What the ASIO driver and the control panel share about the per-user settings: the settings
// key, the table of its values, the names of the driver's events and the setup key that names
// the control panel program. Both programs compile this in; the operations on it are the
// client library's (ksclient/settings_store.h, ksclient/driver_events.h).
#pragma once

#include <windows.h>

// Below HKEY_CURRENT_USER, always in the 64-bit view (KEY_WOW64_64KEY), whatever the bitness of
// the process. Every setting is a value directly in this key.
inline constexpr WCHAR SettingsKey[] = u"SOFTWARE\\ZOLVA\\MV-K72RT";

// Below HKEY_LOCAL_MACHINE, in the 64-bit view: the installer's key. Its REG_SZ value
// "ControlPanel" holds the full path of the control panel program; nothing in the system
// writes it.
inline constexpr WCHAR SetupKey[] = u"SOFTWARE\\ZOLVA\\MV-K72RT Setup";
inline constexpr WCHAR ControlPanelValue[] = u"ControlPanel";

// The named events, without a namespace prefix (they live in the creator's session).
// Busy: manual reset, set by nobody; the control panel tests it before changing the device.
inline constexpr WCHAR DriverBusyEventName[] = u"{06418F32-C53F-4212-9931-33ABE4CB90CA}";
// Alive: manual reset, set while the ASIO driver's settings-watch thread runs.
inline constexpr WCHAR DriverAliveEventName[] = u"{EB21D12B-47FB-4748-AB03-FC5B3F8F235D}0";
// Settings changed: auto reset, set by the control panel after it wrote a setting.
inline constexpr WCHAR SettingsChangedEventName[] = u"{22A1C083-9A50-4C6D-8FCC-8C49614A7E4A}1";

enum SETTING_ID : LONG
{
    SETTING_DEFAULT_VALUE = 0, // the key's unnamed value; read and written by neither program
    SETTING_BUFFER_SIZE = 1,   // REG_DWORD: ASIO buffer size in samples
    SETTING_SAMPLING_RATE = 2, // REG_DWORD: sample rate in hertz
    SETTING_BIT_DEPTH = 3,     // REG_DWORD: written by the control panel only, read by nobody
    SETTING_FORMAT = 4,        // REG_BINARY, 1 byte: as bit_depth
    SETTING_SAMPLE_TYPE = 5,   // no record: reading or writing it does nothing
    SETTING_SELECTED = 6,      // REG_SZ: the active device's instance identifier
    SETTING_LOCK = 7,          // REG_BINARY, 1 byte
    SETTING_NOTIFY = 8,        // REG_BINARY, 1 byte
    SETTING_STREAMING = 9,     // REG_DWORD: 1 while the ASIO driver streams; no default
};

inline constexpr ULONG SETTING_NAME_CHARS = 128;
// The largest record Size: what a reader that takes any setting offers.
inline constexpr ULONG SETTING_MAX_SIZE = 128;

struct SETTING_RECORD
{
    LONG Id;                        // a SETTING_ID
    WCHAR Name[SETTING_NAME_CHARS]; // the value's name, null-terminated; empty: the unnamed value
    DWORD Type;                     // REG_SZ, REG_BINARY or REG_DWORD; a value read must have it
    DWORD Size;                     // bytes a read asks for, and the least buffer a reader offers
    DWORD Flag;                     // read by no operation
};

// Searched in order, first match wins (id 0 finds the first record); the last record is the
// all-zero end record.
inline constexpr SETTING_RECORD SettingsTable[] = {
    {SETTING_DEFAULT_VALUE, u"", REG_SZ, 128, 1},
    {SETTING_BUFFER_SIZE, u"buffer_size", REG_DWORD, 4, 0},
    {SETTING_SAMPLING_RATE, u"sampling_rate", REG_DWORD, 4, 0},
    {SETTING_BIT_DEPTH, u"bit_depth", REG_DWORD, 4, 1},
    {SETTING_FORMAT, u"format", REG_BINARY, 1, 1},
    {SETTING_SELECTED, u"selected", REG_SZ, 128, 0},
    {SETTING_LOCK, u"lock", REG_BINARY, 1, 1},
    {SETTING_NOTIFY, u"notify", REG_BINARY, 1, 1},
    {SETTING_STREAMING, u"streaming", REG_DWORD, 4, 1},
    {0, u"", 0, 0, 0},
};
static_assert(sizeof(SettingsTable) / sizeof(SettingsTable[0]) == 10);
static_assert(sizeof(SETTING_RECORD) == 4 + 256 + 12);
