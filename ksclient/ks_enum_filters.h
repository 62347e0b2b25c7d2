// CKsEnumFilters: a list of filters found through SetupAPI, owned by the enumerator. The
// device finder (dev_info.h) derives from it; its general enumeration over several interface
// classes, EnumFilters, serves callers that want filters of a class that also have interfaces
// of further classes. No lock and no thread: one caller at a time, every call blocking in
// SetupAPI and in the filters' requests.
#pragma once

#include "ks_filter.h"
#include "ks_list.h"

#include <windows.h>

#include <setupapi.h>

// The filter kinds EnumFilters constructs; any other value gives a plain CKsFilter.
enum KsEnumFilterKind : ULONG
{
    KS_ENUM_FILTER_PLAIN = 0,
    KS_ENUM_FILTER_AUDIO_RENDER = 1,  // CKsAudRenFilter
    KS_ENUM_FILTER_AUDIO_CAPTURE = 2, // CKsAudCapFilter
};

class CKsEnumFilters
{
public:
    // Bytes of the interface-detail buffer each pass allocates: the fixed part and a device path
    // of up to 259 characters and its null.
    static constexpr DWORD kDetailBufferBytes = 526;

    // *status (when given): S_OK.
    explicit CKsEnumFilters(HRESULT* status = nullptr);
    // This class's DestroyLists (not a replaced one).
    virtual ~CKsEnumFilters();
    CKsEnumFilters(const CKsEnumFilters&) = delete;
    CKsEnumFilters& operator=(const CKsEnumFilters&) = delete;

    // Removes every filter, head first, and destroys it; always S_OK.
    virtual HRESULT DestroyLists();

    // Replaces Filters with the present interfaces of categories[0] that also have an enabled
    // alias in each of categories[1..count-1], as filters of `kind`; each is opened when any of
    // the three flags is set, then its nodes and pins enumerated as asked. A null array or a
    // null first class: DestroyLists's status, nothing searched. E_FAIL when the set cannot be
    // made or no filter was kept; E_OUTOFMEMORY when a detail buffer cannot be allocated (the
    // filters found before stay).
    HRESULT EnumFilters(const GUID* categories, ULONG kind, ULONG count, BOOL enumeratePins, BOOL enumerateNodes,
                        BOOL instantiate);

    CKsList<CKsFilter>& GetFilters() { return m_filters; }

protected:
    // A present-interface set of `interfaceClass` (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE), or
    // null when SetupAPI gives none (a null or invalid handle).
    static HDEVINFO OpenInterfaceSet(const GUID* interfaceClass);
    // The detail of `data` read into a kDetailBufferBytes buffer, its device into *device.
    static BOOL ReadDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                           SP_DEVINFO_DATA* device);

    CKsList<CKsFilter> m_filters; // owns its filters

private:
    HRESULT DestroyOwnLists();
};
