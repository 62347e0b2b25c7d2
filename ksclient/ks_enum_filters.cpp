// CKsEnumFilters: the enumerator's filter list and the general enumeration over SetupAPI's
// present device interfaces of one class with aliases in further classes.
#include "ks_enum_filters.h"

#include "ks_aud_filter.h"
#include "ksclient_trace.h"

#include <ksmedia.h>

#include <cstring>
#include <new>

namespace
{

// Filters of the general enumeration, by kind.
CKsFilter* NewFilter(ULONG kind, LPCWSTR path, HRESULT* status)
{
    // Kinds other than the two audio ones get a plain CKsFilter. Null means that memory ran out; a
    // constructor failure arrives through status with a non-null object.
    switch (kind)
    {
    case KS_ENUM_FILTER_AUDIO_RENDER:
        return new (std::nothrow) CKsAudRenFilter(path, status);
    case KS_ENUM_FILTER_AUDIO_CAPTURE:
        return new (std::nothrow) CKsAudCapFilter(path, status);
    default:
        return new (std::nothrow) CKsFilter(path, status);
    }
}

// TRUE when the interface of `data` has an alias in `aliasClass` that is in use: Flags not 0
// and not marked removed.
BOOL HasLiveAlias(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data, const GUID* aliasClass)
{
    SP_DEVICE_INTERFACE_DATA alias;
    std::memset(&alias, 0, sizeof(alias));
    // SetupAPI rejects the call unless cbSize holds the structure's size.
    alias.cbSize = sizeof(alias);
    if (!SetupDiGetDeviceInterfaceAlias(set, data, aliasClass, &alias))
        return FALSE;
    return alias.Flags != 0 && (alias.Flags & SPINT_REMOVED) == 0;
}

} // namespace

CKsEnumFilters::CKsEnumFilters(HRESULT* status)
{
    if (status != nullptr)
        *status = S_OK;
}

CKsEnumFilters::~CKsEnumFilters()
{
    // Calls the class's own routine directly, so this clean-up does not depend on what a derived
    // class may do in DestroyLists.
    DestroyOwnLists();
}

HRESULT CKsEnumFilters::DestroyLists()
{
    return DestroyOwnLists();
}

// Deletes the filters themselves, so pointers taken from the list are dead after this, and also
// after each new EnumFilters call.
HRESULT CKsEnumFilters::DestroyOwnLists()
{
    CKsFilter* filter = nullptr;
    while (m_filters.RemoveHead(&filter))
        delete filter;
    return S_OK;
}

HDEVINFO CKsEnumFilters::OpenInterfaceSet(const GUID* interfaceClass)
{
    // DIGCF_DEVICEINTERFACE makes the GUID an interface class rather than a setup class, and
    // DIGCF_PRESENT leaves out devices that are not connected.
    HDEVINFO set = SetupDiGetClassDevsW(interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // SetupAPI signals failure with INVALID_HANDLE_VALUE; it is turned into null so that callers
    // test one value. A set that is returned must be released with SetupDiDestroyDeviceInfoList.
    if (set == nullptr || set == INVALID_HANDLE_VALUE)
        return nullptr;
    return set;
}

BOOL CKsEnumFilters::ReadDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                SP_DEVINFO_DATA* device)
{
    // This is the size of the fixed structure, not of the buffer, which is passed separately.
    // `detail` must point to kDetailBufferBytes bytes; a longer path makes the call fail.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    std::memset(device, 0, sizeof(*device));
    device->cbSize = sizeof(*device);
    if (!SetupDiGetDeviceInterfaceDetailW(set, data, detail, kDetailBufferBytes, nullptr, device))
        return FALSE;
    // SetupAPI terminates the path; the buffer's last character is made a null all the same, so
    // the path is read inside the buffer whatever the detail held.
    reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(detail) + kDetailBufferBytes)[-1] = 0;
    return TRUE;
}

// The first category selects the interfaces, the others are aliases each interface must also have.
// Interfaces that pass become filters, are opened and enumerated as asked, and are kept only if
// every step succeeds.
HRESULT CKsEnumFilters::EnumFilters(const GUID* categories, ULONG kind, ULONG count, BOOL enumeratePins,
                                    BOOL enumerateNodes, BOOL instantiate)
{
    TRACE_ENTRY();
    HRESULT hr = DestroyLists();
    HDEVINFO set = nullptr;
    BYTE* buffer = nullptr;
    static constexpr GUID kNullClass = {};

    if (FAILED(hr))
        TRACE_FAILURE_GOTO(hr, Exit);
    // With no class to search the result is S_OK and an empty list, whereas a search that keeps
    // nothing ends in E_FAIL. The earlier filters are gone in both cases.
    if (categories == nullptr || IsEqualGUID(categories[0], kNullClass))
        goto Exit;
    set = OpenInterfaceSet(&categories[0]);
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
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &categories[0], index, &data))
            break;
        buffer = new (std::nothrow) BYTE[kDetailBufferBytes];
        if (buffer == nullptr)
        {
            hr = E_OUTOFMEMORY;
            TRACE_FAILURE(hr);
            break;
        }
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer);
        SP_DEVINFO_DATA device;
        BOOL keep = ReadDetail(set, &data, detail, &device);
        // With a count of 3, categories 1 and 2 must both have a live alias; with 0 or 1 no alias
        // is tested.
        for (ULONG i = 1; keep && i < count; ++i)
            keep = HasLiveAlias(set, &data, &categories[i]);
        if (keep)
        {
            HRESULT status = S_OK;
            CKsFilter* filter = NewFilter(kind, detail->DevicePath, &status);
            HRESULT step = filter == nullptr ? E_OUTOFMEMORY : status;
            // Any of the three flags opens the filter, since pins and nodes are queried through
            // the open filter. With none set it is kept unopened.
            if (SUCCEEDED(step) && (enumeratePins || enumerateNodes || instantiate))
            {
                step = filter->Instantiate();
                if (SUCCEEDED(step) && enumerateNodes)
                    step = filter->EnumerateNodes();
                if (SUCCEEDED(step) && enumeratePins)
                    step = filter->EnumeratePins();
            }
            if (SUCCEEDED(step) && m_filters.AddTail(filter) == nullptr)
                step = E_OUTOFMEMORY;
            // A failure costs only this filter and the loop goes on. The filter is not in the list
            // on any of these paths, so it is deleted once; deleting null does nothing.
            if (FAILED(step))
            {
                TRACE_FAILURE(step);
                delete filter;
            }
        }
        delete[] buffer;
        buffer = nullptr;
    }
    // Testing hr first keeps an earlier E_OUTOFMEMORY from being replaced by E_FAIL.
    if (SUCCEEDED(hr) && m_filters.IsEmpty())
    {
        hr = E_FAIL;
        TRACE_FAILURE(hr);
    }

Exit:
    // Still null when an early exit came before the set was opened.
    if (set != nullptr)
        SetupDiDestroyDeviceInfoList(set);
    TRACE_EXIT(hr);
    return hr;
}
