// The per-user settings store: the values of SettingsKey (driver_settings.h), read and written
// one at a time. Every call opens the key, does its work and closes it; nothing is held between
// calls and no lock is taken, so any thread of either program may call at any time (the
// registry orders the writes; the last writer wins). Results are 0 or a small negative code:
//   -1  negative id, null buffer or data, size 0; for reads also a buffer below the record's Size
//   -2  the key cannot be opened (for reads: other than "not found", or not even after creation)
//   -3  a read found the key missing and CreateDefaultSettings made nothing
//   -4  the value is missing, larger than the record's Size, of another type, or a REG_DWORD of
//       other than 4 bytes
//   -5  the value cannot be set
// An id without a record (SETTING_SAMPLE_TYPE) gives 0 and touches nothing. A failure changes
// no value of the store and leaves the caller's buffer as it was.
#pragma once

#include "driver_settings.h"

#include <windows.h>

// The record of `id`, or NULL when the table has none.
const SETTING_RECORD* FindSettingRecord(LONG id);

// Reads the setting into `buffer` of `size` bytes (at least the record's Size). On success the
// record's Size bytes of the buffer hold the value as stored, zero behind its end (a REG_SZ
// stored without its terminator reads back whole). A missing key is created with its
// defaults first.
int ReadSetting(LONG id, PVOID buffer, DWORD size);

// Sets the setting to exactly `size` bytes of `data` with the record's type. The key is never
// created here: before the first read of any process this gives -2.
int WriteSetting(LONG id, const void* data, DWORD size);

// Creates SettingsKey and writes its defaults: "selected" 256 zero bytes; "buffer_size" 2048,
// "sampling_rate" 44100, "bit_depth" 16 (4 bytes each); "format", "lock", "notify" 0 (1 byte
// each). 1 when the key was made and every default written; 0 when the key could not be made,
// existed already (nothing is written then) or a write failed (the values before it stay).
int CreateDefaultSettings();
