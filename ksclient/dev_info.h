// The device finder: the present Kernel Streaming audio interfaces of the served device (its
// hardware identifier in SupportedHardwareIds), each opened as a CKsAudFilter2 and described in
// a DEVINFO_RECORD, one of them the current device. The ASIO driver refreshes it at every
// settings load and selects the stored device; the control panel lists the records and selects
// the user's pick.
//
// No lock and no thread: every call runs on the caller's thread and blocks in SetupAPI and in
// the filters' requests. A Refresh destroys every filter, pin and record: no filter, pin or
// record pointer of this finder may be used across it, by any thread.
#pragma once

#include "ks_aud_filter.h"
#include "ks_enum_filters.h"

#include <windows.h>

#include <setupapi.h>

// The hardware identifiers of the served device, ending with a null entry: the audio function
// (interface 0) of the served model.
extern const LPCWSTR SupportedHardwareIds[];

// What a device can render or capture: the union of its sink pins' ranges of that direction;
// all zero when the direction has none.
struct DEVINFO_RANGE
{
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency; // Hz
    ULONG MaximumSampleFrequency; // Hz
};

struct DEVINFO_RECORD
{
    static constexpr ULONG kNameChars = 128;       // with the null
    static constexpr ULONG kInstanceIdChars = 201; // with the null: a filter's whole identifier

    WCHAR Name[kNameChars];             // the device description, cut to 127 characters
    WCHAR InstanceId[kInstanceIdChars]; // the device instance identifier, at most 200 characters
    BOOL Selected;                      // TRUE on the current device's record
    DEVINFO_RANGE Render;
    DEVINFO_RANGE Capture;
    CKsAudFilter2* Filter; // the device's open filter, owned by Filters
};

// TRUE when one of the device's hardware identifiers is in SupportedHardwareIds (letter case
// ignored). The list is read whole; its walk stays inside the bytes SetupAPI returned, whether
// or not they end with the list's terminators.
BOOL IsSupportedHardwareId(PSP_DEVINFO_DATA element, HDEVINFO set);
// TRUE and *description a new, terminated copy of the device description (the caller frees it
// with delete[]); FALSE with *description null when it cannot be read.
BOOL GetDeviceDescription(PSP_DEVINFO_DATA element, HDEVINFO set, LPWSTR* description);

// Filters holds only the CKsAudFilter2 objects EnumerateDevices makes, which the records and
// the selection rely on: the general EnumFilters is not for a finder.
class CDevInfo : public CKsEnumFilters
{
public:
    // Records reserved at construction.
    static constexpr ULONG kReservedRecords = 8;

    // *status: S_OK. No filters, no records, no current device.
    explicit CDevInfo(HRESULT* status);
    // Frees the records, then the filters go (CKsEnumFilters).
    ~CDevInfo() override;

    // Rebuilds the filters and their records, in the system's enumeration order; no device is
    // current afterwards. Always TRUE. When the records array cannot grow, the records already
    // built stay and the filters left without one are destroyed (traced as E_OUTOFMEMORY), so
    // that every filter keeps its record.
    BOOL Refresh();
    // Finds and opens the filters; TRUE when at least one was kept. Run by Refresh.
    BOOL EnumerateDevices();

    // Makes the filter whose instance identifier equals `instanceId` (letter case ignored)
    // current and marks the records of that identifier. No match: FALSE, every mark cleared,
    // the current filter kept. FALSE for a null identifier and with no filters.
    BOOL SelectDevice(LPCWSTR instanceId);
    // SelectDevice with the identifier of the record at `index`; FALSE outside 0..count-1.
    BOOL SelectDeviceByIndex(LONG index);
    // SelectDeviceByIndex for the first record whose identifier equals `instanceId` exactly
    // (letter case counts); FALSE for null or no such record.
    BOOL SelectDeviceById(LPCWSTR instanceId);

    // The record at `index`, or null outside 0..count-1; valid until the next Refresh.
    DEVINFO_RECORD* GetDevice(LONG index);
    ULONG GetDeviceCount() const { return m_deviceCount; }
    // TRUE and *index the first marked record's index; FALSE, *index untouched, when none is.
    BOOL GetSelectedIndex(LONG* index) const;
    // TRUE and the marked record's identifier copied, terminated, into `buffer` of `capacity`
    // characters; FALSE (buffer untouched) for a null buffer, a capacity of 0, no marked record,
    // or an identifier that does not fit in capacity - 1 characters.
    BOOL GetSelectedInstanceId(LPWSTR buffer, ULONG capacity) const;
    // The current filter, or null.
    CKsAudFilter2* GetFilter() const { return m_currentFilter; }
    // Makes the first filter current (null when none) without touching the records; TRUE when
    // there was one.
    BOOL SelectFirstFilter();
    // The marked record, or null.
    DEVINFO_RECORD* GetSelectedDevice();
    BOOL HasDevices() const { return m_deviceCount != 0; }
    // For the first record whose identifier equals `instanceId` exactly: *found TRUE, *selected
    // its mark, result TRUE. FALSE (outs untouched) for null or no such record.
    BOOL IsDeviceSelected(LPCWSTR instanceId, BOOL* found, BOOL* selected) const;

private:
    // Appends a zeroed record, growing the array; null when it cannot grow.
    DEVINFO_RECORD* AppendRecord();
    void ClearRecords();
    // One interface of the class: the checks in order, then the filter kept in Filters.
    void ConsiderInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail);

    CKsAudFilter2* m_currentFilter; // one of Filters, or null
    DEVINFO_RECORD* m_devices;      // m_deviceCapacity records, the first m_deviceCount in use
    ULONG m_deviceCount;
    ULONG m_deviceCapacity;
};
