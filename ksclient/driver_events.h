// The named events by which the control panel tells a running ASIO driver that the settings
// changed, the ASIO driver's own set of them, and the start of the control panel program.
// No locks: every call is self-contained and may come from any thread of either program.
#pragma once

#include "driver_settings.h"

#include <windows.h>

// The control panel's announcement: sets SettingsChangedEvent when some process holds
// DriverAliveEvent (whatever its state: a driver whose settings-watch thread has ended is still
// told). 1 when the event was set; 0 when no ASIO driver holds the events (nothing is created
// then) or the set failed.
int NotifySettingsChanged();

// Reads the setup key's "ControlPanel" (HKEY_LOCAL_MACHINE, 64-bit view) into `buffer`;
// `*size` is the buffer's size in bytes, and the bytes read on return. TRUE only for a REG_SZ
// that fits whole and holds its terminating null within the bytes read.
BOOL ReadControlPanelPath(LPWSTR buffer, LPDWORD size);

// The ASIO driver's events, held by its driver object. Fields are null while absent.
class CDriverEvents
{
public:
    CDriverEvents();
    ~CDriverEvents(); // Close
    CDriverEvents(const CDriverEvents&) = delete;
    CDriverEvents& operator=(const CDriverEvents&) = delete;

    // Creates (or opens, when another driver instance made them: their state stays) the busy
    // and alive events (manual reset), the settings-changed event (auto reset) and the unnamed
    // thread-stop event (auto reset), all non-signalled. TRUE when all four exist; FALSE with
    // all four closed. Events held from an earlier Create are closed first.
    BOOL Create();
    // Closes and clears the held handles: settings-changed, thread-stop, alive, busy.
    void Close();

    // Copies {alive, settings-changed, thread-stop} into `handles` (three entries) for the
    // settings-watch thread; the handles stay owned here. FALSE, nothing copied, when one of
    // them is null.
    BOOL GetHandles(HANDLE* handles) const;

    // 1 when the stored setting differs from `value` in its first `count` bytes, 0 when they
    // agree, -1 when the setting cannot be read or `count` exceeds SETTING_MAX_SIZE.
    static int IsSettingChanged(LONG id, const void* value, ULONG count);

    // Starts the control panel program that the setup key names: 0 when no path could be read;
    // else 1, also when the program could not be started or the path is not a fully qualified
    // local path of an ".exe" ("X:\..."; a relative path would resolve against the host's
    // folder), which is not started. With `wait` nonzero the call returns once the program has
    // ended (or a wait on it failed); the process and thread handles are closed on every path.
    static int LaunchControlPanel(BOOL wait);

private:
    HANDLE m_busy;       // DriverBusyEvent
    HANDLE m_alive;      // DriverAliveEvent
    HANDLE m_changed;    // SettingsChangedEvent
    HANDLE m_threadStop; // SettingsThreadStopEvent
};
