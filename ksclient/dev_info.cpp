// The device finder: the SetupAPI walk over the present audio interfaces with its skip rules,
// the hardware-identifier match, the device description, the records and the selection.
#include "dev_info.h"

#include "ks_functions.h"
#include "ksclient_trace.h"

#include <ksmedia.h>

#include <cstring>
#include <new>

const LPCWSTR SupportedHardwareIds[] = {
    u"USB\\VID_7A1F&PID_51B7&MI_00",
    nullptr,
};

namespace
{

// Characters of a device instance identifier SetupAPI is asked for, with the null.
constexpr DWORD kInstanceIdBufferChars = DEVINFO_RECORD::kInstanceIdChars;

ULONG Length(LPCWSTR text)
{
    ULONG length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

// Copies `source` into `field` of `capacity` characters (with the null), cut to fit.
void CopyCut(WCHAR* field, ULONG capacity, LPCWSTR source)
{
    ULONG i = 0;
    for (; i + 1 < capacity && source[i] != 0; ++i)
        field[i] = source[i];
    field[i] = 0;
}

// Equality with ASCII letters folded, as the C runtime's case-blind comparison does in the "C"
// locale: instance identifiers are ASCII.
bool EqualIgnoringCase(LPCWSTR first, LPCWSTR second)
{
    auto fold = [](WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c - u'A' + u'a') : c; };
    for (ULONG i = 0;; ++i)
    {
        if (fold(first[i]) != fold(second[i]))
            return false;
        if (first[i] == 0)
            return true;
    }
}

bool EqualExactly(LPCWSTR first, LPCWSTR second)
{
    for (ULONG i = 0;; ++i)
    {
        if (first[i] != second[i])
            return false;
        if (first[i] == 0)
            return true;
    }
}

// A text or multi-string property of the device read in two steps: its size, then its bytes,
// into a zero-filled buffer with `terminators` null characters past the whole characters of the
// bytes returned, so that a value without its own terminators (or of odd length, or empty)
// still ends inside the buffer. The caller frees *value with delete[]; *chars is the count of
// characters the bytes returned cover (an odd last byte counts as one).
BOOL ReadTextProperty(HDEVINFO set, PSP_DEVINFO_DATA element, DWORD property, ULONG terminators, WCHAR** value,
                      ULONG* chars)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    DWORD required = 0;
    DWORD returned = 0;
    ULONG allocated = 0;
    WCHAR* buffer = nullptr;

    *value = nullptr;
    *chars = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, element, property, nullptr, nullptr, 0, &required) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    {
        hr = HRESULT_FROM_WIN32(GetLastError());
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    allocated = required / sizeof(WCHAR) + (required % sizeof(WCHAR)) + terminators;
    buffer = new (std::nothrow) WCHAR[allocated]();
    if (buffer == nullptr)
    {
        hr = E_OUTOFMEMORY;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    if (!SetupDiGetDeviceRegistryPropertyW(set, element, property, nullptr, reinterpret_cast<PBYTE>(buffer), required,
                                           &returned))
    {
        hr = HRESULT_FROM_WIN32(GetLastError());
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    // What was written never passes the size given; the bound holds also for a shorter answer.
    if (returned > required)
        returned = required;
    *chars = returned / sizeof(WCHAR) + (returned % sizeof(WCHAR));
    *value = buffer;
    buffer = nullptr;

Exit:
    delete[] buffer;
    TRACE_EXIT(hr);
    return SUCCEEDED(hr);
}

} // namespace

BOOL IsSupportedHardwareId(PSP_DEVINFO_DATA element, HDEVINFO set)
{
    TRACE_ENTRY();
    BOOL supported = FALSE;
    WCHAR* list = nullptr;
    ULONG chars = 0;

    // One null ends the last string and one the list, whether the value brought them or not.
    if (ReadTextProperty(set, element, SPDRP_HARDWAREID, 2, &list, &chars))
    {
        // Each string starts inside the bytes returned and ends at the latest on the first
        // terminator past them.
        for (ULONG at = 0; at < chars && list[at] != 0; at += Length(list + at) + 1)
        {
            for (const LPCWSTR* id = SupportedHardwareIds; *id != nullptr; ++id)
            {
                if (lstrcmpiW(list + at, *id) == 0)
                    supported = TRUE;
            }
        }
    }
    delete[] list;
    TRACE_EXIT(supported);
    return supported;
}

BOOL GetDeviceDescription(PSP_DEVINFO_DATA element, HDEVINFO set, LPWSTR* description)
{
    TRACE_ENTRY();
    ULONG chars = 0;
    *description = nullptr;
    const BOOL read = ReadTextProperty(set, element, SPDRP_DEVICEDESC, 1, description, &chars);
    TRACE_EXIT(read);
    return read;
}

CDevInfo::CDevInfo(HRESULT* status)
    : CKsEnumFilters(nullptr), m_currentFilter(nullptr), m_devices(nullptr), m_deviceCount(0), m_deviceCapacity(0)
{
    TRACE_ENTRY();
    // Without the reserve the array grows at the first record.
    m_devices = new (std::nothrow) DEVINFO_RECORD[kReservedRecords];
    if (m_devices != nullptr)
        m_deviceCapacity = kReservedRecords;
    if (status != nullptr)
        *status = S_OK;
    TRACE_EXIT(S_OK);
}

CDevInfo::~CDevInfo()
{
    TRACE_ENTRY();
    ClearRecords();
    delete[] m_devices;
    m_devices = nullptr;
    m_deviceCapacity = 0;
    TRACE_EXIT(S_OK);
}

void CDevInfo::ClearRecords()
{
    m_deviceCount = 0;
}

DEVINFO_RECORD* CDevInfo::AppendRecord()
{
    if (m_deviceCount == m_deviceCapacity)
    {
        const ULONG capacity = m_deviceCapacity == 0 ? kReservedRecords : m_deviceCapacity * 2;
        if (capacity <= m_deviceCapacity)
            return nullptr;
        DEVINFO_RECORD* grown = new (std::nothrow) DEVINFO_RECORD[capacity];
        if (grown == nullptr)
            return nullptr;
        if (m_deviceCount != 0)
            std::memcpy(grown, m_devices, m_deviceCount * sizeof(DEVINFO_RECORD));
        delete[] m_devices;
        m_devices = grown;
        m_deviceCapacity = capacity;
    }
    DEVINFO_RECORD* record = &m_devices[m_deviceCount++];
    std::memset(record, 0, sizeof(*record));
    return record;
}

void CDevInfo::ConsiderInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    SP_DEVINFO_DATA device;
    LPWSTR description = nullptr;
    CKsAudFilter2* filter = nullptr;
    HRESULT constructed = S_OK;
    HRESULT opened = E_FAIL;
    HRESULT enumerated = E_FAIL;
    WCHAR instanceId[kInstanceIdBufferChars] = {};

    if (!ReadDetail(set, data, detail, &device))
    {
        hr = HRESULT_FROM_WIN32(GetLastError());
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    if (!IsSupportedHardwareId(&device, set))
    {
        hr = S_FALSE; // not the served device
        goto Exit;
    }
    if (!GetDeviceDescription(&device, set, &description))
    {
        hr = E_FAIL;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    filter = new (std::nothrow) CKsAudFilter2(detail->DevicePath, &constructed);
    if (filter == nullptr)
    {
        hr = E_OUTOFMEMORY;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    filter->SetFriendlyName(description);
    if (SUCCEEDED(constructed))
    {
        opened = filter->Instantiate();
        if (SUCCEEDED(opened))
            enumerated = filter->EnumeratePins();
    }
    if (SUCCEEDED(constructed) && SUCCEEDED(opened) && SUCCEEDED(enumerated) && filter->GetRenderSinkPins().IsEmpty() &&
        filter->GetCaptureSinkPins().IsEmpty())
    {
        hr = E_FAIL; // no sink pin: nothing to stream to or from
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    if (!SetupDiGetDeviceInstanceIdW(set, &device, instanceId, kInstanceIdBufferChars, nullptr))
    {
        hr = HRESULT_FROM_WIN32(GetLastError());
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    filter->SetInstanceId(instanceId);
    if (FAILED(constructed) || FAILED(opened) || FAILED(enumerated))
    {
        hr = FAILED(constructed) ? constructed : FAILED(opened) ? opened : enumerated;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    if (m_filters.AddTail(filter) == nullptr)
    {
        hr = E_OUTOFMEMORY;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    filter = nullptr; // Filters owns it

Exit:
    delete filter;
    delete[] description;
    TRACE_EXIT(hr);
}

BOOL CDevInfo::EnumerateDevices()
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    HDEVINFO set = nullptr;

    // The records name the filters that go now.
    ClearRecords();
    hr = DestroyLists();
    m_currentFilter = nullptr;
    if (FAILED(hr))
        TRACE_FAILURE_GOTO(hr, Exit);
    set = OpenInterfaceSet(&KSCATEGORY_AUDIO);
    if (set == nullptr)
    {
        hr = E_FAIL;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    for (DWORD index = 0;; ++index)
    {
        SP_DEVICE_INTERFACE_DATA data;
        std::memset(&data, 0, sizeof(data));
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, index, &data))
            break;
        BYTE* buffer = new (std::nothrow) BYTE[kDetailBufferBytes];
        if (buffer == nullptr)
        {
            hr = E_OUTOFMEMORY; // the filters found before stay
            TRACE_FAILURE(hr);
            break;
        }
        ConsiderInterface(set, &data, reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer));
        delete[] buffer;
    }
    if (SUCCEEDED(hr) && m_filters.IsEmpty())
    {
        hr = E_FAIL;
        TRACE_FAILURE(hr);
    }

Exit:
    if (set != nullptr)
        SetupDiDestroyDeviceInfoList(set);
    TRACE_EXIT(hr);
    return SUCCEEDED(hr);
}

BOOL CDevInfo::Refresh()
{
    TRACE_ENTRY();
    ClearRecords();
    EnumerateDevices();

    CKsList<CKsFilter>::Position position = m_filters.GetHeadPosition();
    CKsFilter* filter = nullptr;
    while (m_filters.GetNext(position, &filter))
    {
        DEVINFO_RECORD* record = AppendRecord();
        if (record == nullptr)
        {
            // No room for this filter's record: it and the filters after it go, so that every
            // filter the finder keeps has its record.
            TRACE_FAILURE(E_OUTOFMEMORY);
            TRACE_MESSAGE(m_filters.GetCount() - m_deviceCount);
            CKsList<CKsFilter>::Position doomed = m_filters.Find(filter);
            while (doomed != nullptr)
            {
                CKsList<CKsFilter>::Position next = doomed->Next;
                delete doomed->Data;
                m_filters.Remove(doomed);
                doomed = next;
            }
            break;
        }
        CKsAudFilter2* audioFilter = static_cast<CKsAudFilter2*>(filter); // EnumerateDevices makes only these
        CopyCut(record->Name, DEVINFO_RECORD::kNameChars, filter->GetFriendlyName());
        CopyCut(record->InstanceId, DEVINFO_RECORD::kInstanceIdChars, filter->GetInstanceId());
        KSDATARANGE_AUDIO range;
        for (BOOL capture = FALSE; capture <= TRUE; ++capture)
        {
            DEVINFO_RANGE& out = capture ? record->Capture : record->Render;
            std::memset(&range, 0, sizeof(range));
            if (AccumulatePinDataRanges(filter, capture, &range))
            {
                out.MaximumChannels = range.MaximumChannels;
                out.MinimumBitsPerSample = range.MinimumBitsPerSample;
                out.MaximumBitsPerSample = range.MaximumBitsPerSample;
                out.MinimumSampleFrequency = range.MinimumSampleFrequency;
                out.MaximumSampleFrequency = range.MaximumSampleFrequency;
            }
        }
        record->Selected = FALSE;
        record->Filter = audioFilter;
    }
    TRACE_EXIT(TRUE);
    return TRUE;
}

BOOL CDevInfo::SelectDevice(LPCWSTR instanceId)
{
    TRACE_ENTRY();
    BOOL selected = FALSE;
    CKsAudFilter2* match = nullptr;

    if (instanceId == nullptr || m_filters.IsEmpty())
        goto Exit;
    {
        CKsList<CKsFilter>::Position position = m_filters.GetHeadPosition();
        CKsFilter* filter = nullptr;
        while (match == nullptr && m_filters.GetNext(position, &filter))
        {
            if (EqualIgnoringCase(filter->GetInstanceId(), instanceId))
                match = static_cast<CKsAudFilter2*>(filter);
        }
    }
    if (match != nullptr)
        m_currentFilter = match;
    for (ULONG i = 0; i < m_deviceCount; ++i)
        m_devices[i].Selected = match != nullptr && EqualIgnoringCase(m_devices[i].InstanceId, instanceId);
    selected = match != nullptr;

Exit:
    TRACE_EXIT(selected);
    return selected;
}

BOOL CDevInfo::SelectDeviceByIndex(LONG index)
{
    if (index < 0 || static_cast<ULONG>(index) >= m_deviceCount)
        return FALSE;
    return SelectDevice(m_devices[index].InstanceId);
}

BOOL CDevInfo::SelectDeviceById(LPCWSTR instanceId)
{
    if (instanceId == nullptr)
        return FALSE;
    for (ULONG i = 0; i < m_deviceCount; ++i)
    {
        if (EqualExactly(m_devices[i].InstanceId, instanceId))
            return SelectDeviceByIndex(static_cast<LONG>(i));
    }
    return FALSE;
}

DEVINFO_RECORD* CDevInfo::GetDevice(LONG index)
{
    if (index < 0 || static_cast<ULONG>(index) >= m_deviceCount)
        return nullptr;
    return &m_devices[index];
}

BOOL CDevInfo::GetSelectedIndex(LONG* index) const
{
    if (index == nullptr)
        return FALSE;
    for (ULONG i = 0; i < m_deviceCount; ++i)
    {
        if (m_devices[i].Selected)
        {
            *index = static_cast<LONG>(i);
            return TRUE;
        }
    }
    return FALSE;
}

BOOL CDevInfo::GetSelectedInstanceId(LPWSTR buffer, ULONG capacity) const
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    LONG index = -1;
    ULONG length = 0;

    if (buffer == nullptr || capacity == 0)
    {
        hr = E_INVALIDARG;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    if (!GetSelectedIndex(&index))
    {
        hr = S_FALSE; // nothing selected
        goto Exit;
    }
    length = Length(m_devices[index].InstanceId);
    if (length > capacity - 1)
    {
        // A cut identifier would name another device, or none.
        hr = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    std::memcpy(buffer, m_devices[index].InstanceId, (length + 1) * sizeof(WCHAR));

Exit:
    TRACE_EXIT(hr);
    return hr == S_OK;
}

BOOL CDevInfo::SelectFirstFilter()
{
    CKsFilter* first = nullptr;
    m_filters.GetHead(&first);
    m_currentFilter = static_cast<CKsAudFilter2*>(first);
    return first != nullptr;
}

DEVINFO_RECORD* CDevInfo::GetSelectedDevice()
{
    LONG index = -1;
    return GetSelectedIndex(&index) ? &m_devices[index] : nullptr;
}

BOOL CDevInfo::IsDeviceSelected(LPCWSTR instanceId, BOOL* found, BOOL* selected) const
{
    if (instanceId == nullptr)
        return FALSE;
    for (ULONG i = 0; i < m_deviceCount; ++i)
    {
        if (EqualExactly(m_devices[i].InstanceId, instanceId))
        {
            if (found != nullptr)
                *found = TRUE;
            if (selected != nullptr)
                *selected = m_devices[i].Selected;
            return TRUE;
        }
    }
    return FALSE;
}
