// CKsPin: the descriptor read from the filter, opening through the user library's KsCreatePin
// (bound at run time), states, format changes and closing.
#include "ks_pin.h"

#include "ks_filter.h"
#include "ksclient_trace.h"

#include <libloaderapi.h>
#include <shlwapi.h>
#include <sysinfoapi.h>

#include <cstring>
#include <new>

namespace
{

constexpr ULONG kLoopedStreaming = 1; // KSINTERFACE_STANDARD_LOOPED_STREAMING
// The name field is 520 bytes; it is read with one byte less, so a name of up to 258
// characters arrives with its terminating zero.
constexpr ULONG kNameRequestBytes = sizeof(WCHAR) * MAX_PATH - 1;

typedef DWORD(WINAPI* KsCreatePinRoutine)(HANDLE, PKSPIN_CONNECT, ACCESS_MASK, PHANDLE);

// The process's binding of the user library: each is published once, by the first lookup that
// succeeds, with an interlocked compare-exchange; a thread that loses the race drops the module
// reference it took. Read with an interlocked compare-exchange so a published value is seen
// whole.
PVOID volatile g_ksUserModule = nullptr;
PVOID volatile g_ksCreatePin = nullptr;

PVOID ReadPublished(PVOID volatile* slot)
{
    return InterlockedCompareExchangePointer(slot, nullptr, nullptr);
}

void FreeReply(PKSMULTIPLE_ITEM& reply)
{
    delete[] reinterpret_cast<BYTE*>(reply);
    reply = nullptr;
}

} // namespace

HMODULE LoadKsUser()
{
    TRACE_ENTRY();
    HMODULE module = nullptr;
    WCHAR path[MAX_PATH] = {};
    // A length of MAX_PATH or more is the size the directory needs: nothing was written.
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
    {
        TRACE_FAILURE(E_FAIL);
        goto Exit;
    }
    if (!PathAppendW(path, u"ksuser.dll"))
    {
        TRACE_FAILURE(E_FAIL);
        goto Exit;
    }
    module = LoadLibraryW(path);
    if (module == nullptr)
        TRACE_FAILURE(HRESULT_FROM_WIN32(GetLastError()));

Exit:
    TRACE_EXIT(module != nullptr ? S_OK : E_FAIL);
    return module;
}

DWORD DynKsCreatePin(HANDLE filter, PKSPIN_CONNECT connect, PHANDLE pin)
{
    TRACE_ENTRY();
    DWORD error = ERROR_SUCCESS;
    PVOID routine = ReadPublished(&g_ksCreatePin);
    if (routine == nullptr)
    {
        PVOID module = ReadPublished(&g_ksUserModule);
        if (module == nullptr)
        {
            HMODULE loaded = LoadKsUser();
            if (loaded == nullptr)
            {
                error = ERROR_FILE_NOT_FOUND;
                TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(error), Exit);
            }
            module = InterlockedCompareExchangePointer(&g_ksUserModule, loaded, nullptr);
            if (module != nullptr)
                FreeLibrary(loaded); // another thread published it first: keep one reference
            else
                module = loaded;
        }
        routine = reinterpret_cast<PVOID>(GetProcAddress(static_cast<HMODULE>(module), "KsCreatePin"));
        if (routine == nullptr)
        {
            error = ERROR_FILE_NOT_FOUND;
            TRACE_FAILURE_GOTO(HRESULT_FROM_WIN32(error), Exit);
        }
        InterlockedCompareExchangePointer(&g_ksCreatePin, routine, nullptr);
    }
    error = reinterpret_cast<KsCreatePinRoutine>(routine)(filter, connect, GENERIC_READ | GENERIC_WRITE, pin);
    if (error != ERROR_SUCCESS)
        TRACE_FAILURE(HRESULT_FROM_WIN32(error));

Exit:
    TRACE_EXIT(HRESULT_FROM_WIN32(error));
    return error;
}

void ReleaseKsCreatePinBinding()
{
    InterlockedExchangePointer(&g_ksCreatePin, nullptr);
    PVOID module = InterlockedExchangePointer(&g_ksUserModule, nullptr);
    if (module != nullptr)
        FreeLibrary(static_cast<HMODULE>(module));
}

CKsPin::CKsPin(CKsFilter* filter, ULONG pinId, HRESULT* status)
    : m_connect(nullptr), m_connectSize(0), m_pinId(pinId), m_filter(filter), m_category(), m_descriptor(),
      m_pinType(KS_PIN_TYPE_PLAIN), m_state(KSSTATE_STOP), m_name(), m_looped(FALSE)
{
    m_descriptor.DataFlow = static_cast<KSPIN_DATAFLOW>(0);
    m_descriptor.Communication = KSPIN_COMMUNICATION_NONE;
    const HRESULT hr = Init();
    if (status != nullptr)
        *status = hr;
}

CKsPin::~CKsPin()
{
    ClosePin();
    delete[] reinterpret_cast<BYTE*>(m_connect);
    m_connect = nullptr;
    FreeReply(m_descriptor.DataRangesReply);
    FreeReply(m_descriptor.MediumsReply);
    FreeReply(m_descriptor.InterfacesReply);
}

HRESULT CKsPin::Init()
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    PKSMULTIPLE_ITEM reply = nullptr;

    if (FAILED(m_filter->GetPinPropertySimple(m_pinId, KSPROPERTY_PIN_COMMUNICATION, &m_descriptor.Communication,
                                              sizeof(m_descriptor.Communication))))
        hr = S_FALSE;

    // A list whose Count does not fit in its Size counts as not read.
    reply = nullptr;
    if (SUCCEEDED(m_filter->GetPinPropertyMulti(m_pinId, KSPROPERTY_PIN_INTERFACES, &reply)) &&
        MultipleItems<KSPIN_INTERFACE>(reply) != nullptr)
    {
        m_descriptor.InterfacesReply = reply;
        m_descriptor.InterfacesCount = reply->Count;
        m_descriptor.Interfaces = MultipleItems<KSPIN_INTERFACE>(reply);
    }
    else
    {
        FreeReply(reply);
        hr = S_FALSE;
    }

    reply = nullptr;
    if (SUCCEEDED(m_filter->GetPinPropertyMulti(m_pinId, KSPROPERTY_PIN_MEDIUMS, &reply)) &&
        MultipleItems<KSPIN_MEDIUM>(reply) != nullptr)
    {
        m_descriptor.MediumsReply = reply;
        m_descriptor.MediumsCount = reply->Count;
        m_descriptor.Mediums = MultipleItems<KSPIN_MEDIUM>(reply);
    }
    else
    {
        FreeReply(reply);
        hr = S_FALSE;
    }

    // Ranges are of varying size: the walk over them is bounded by the reply's Size.
    reply = nullptr;
    if (SUCCEEDED(m_filter->GetPinPropertyMulti(m_pinId, KSPROPERTY_PIN_DATARANGES, &reply)) && reply != nullptr)
    {
        m_descriptor.DataRangesReply = reply;
        m_descriptor.DataRangesCount = reply->Count;
        m_descriptor.DataRanges = reinterpret_cast<const KSDATARANGE*>(reply + 1);
    }
    else
    {
        FreeReply(reply);
        hr = S_FALSE;
    }

    if (FAILED(m_filter->GetPinPropertySimple(m_pinId, KSPROPERTY_PIN_DATAFLOW, &m_descriptor.DataFlow,
                                              sizeof(m_descriptor.DataFlow))))
        hr = S_FALSE;
    if (FAILED(m_filter->GetPinPropertySimple(m_pinId, KSPROPERTY_PIN_CINSTANCES, &m_descriptor.CInstances,
                                              sizeof(m_descriptor.CInstances))))
        hr = S_FALSE;
    if (FAILED(m_filter->GetPinPropertySimple(m_pinId, KSPROPERTY_PIN_GLOBALCINSTANCES, &m_descriptor.CInstancesGlobal,
                                              sizeof(m_descriptor.CInstancesGlobal))))
        hr = S_FALSE;
    if (FAILED(m_filter->GetPinPropertySimple(m_pinId, KSPROPERTY_PIN_CATEGORY, &m_category, sizeof(m_category))))
        hr = S_FALSE;
    if (FAILED(m_filter->GetPinPropertySimple(m_pinId, KSPROPERTY_PIN_NAME, m_name, kNameRequestBytes)))
        hr = S_FALSE;
    // The request may fill the low byte of the last character: the field ends with a null.
    m_name[MAX_PATH - 1] = 0;

    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsPin::Instantiate(BOOL looped)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    DWORD error = ERROR_SUCCESS;
    HANDLE pin = INVALID_HANDLE_VALUE;

    if (m_connect == nullptr)
    {
        // Nothing to open a pin with: a success here would leave the caller without a handle.
        hr = E_FAIL;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    if (IsValidHandle(m_handle))
    {
        // An open pin keeps its handle: a second creation over it would lose the first.
        hr = E_FAIL;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    m_connect->Interface.Id = looped ? kLoopedStreaming : KSINTERFACE_STANDARD_STREAMING;
    m_looped = looped;

    error = DynKsCreatePin(m_filter->GetHandle(), m_connect, &pin);
    if (error == ERROR_SUCCESS)
    {
        m_handle = pin;
        m_state = KSSTATE_STOP;
    }
    else
    {
        hr = static_cast<LONG>(error) > 0 ? HRESULT_FROM_WIN32(error) : static_cast<HRESULT>(error);
        TRACE_FAILURE_GOTO(hr, Exit);
    }

Exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsPin::SetState(KSSTATE state)
{
    TRACE_ENTRY();
    ULONG value = static_cast<ULONG>(state);
    const HRESULT hr = SetPropertySimple(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, &value, sizeof(value));
    if (SUCCEEDED(hr))
        m_state = state;
    else
        TRACE_FAILURE(hr);
    TRACE_EXIT(hr);
    return hr;
}

void CKsPin::ClosePin()
{
    TRACE_ENTRY();
    if (IsValidHandle(m_handle))
    {
        // From RUN the kernel refuses the jump; closing the handle ends the stream anyway.
        SetState(KSSTATE_STOP);
        SafeCloseHandle(m_handle);
        m_state = KSSTATE_STOP;
    }
    TRACE_EXIT(S_OK);
}

HRESULT CKsPin::SetFormat(const KSDATAFORMAT* format)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    if (format == nullptr)
    {
        hr = E_INVALIDARG;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    hr = SetPropertySimple(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, const_cast<KSDATAFORMAT*>(format),
                           format->FormatSize);
    if (FAILED(hr))
        TRACE_FAILURE(hr);

Exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsPin::GetDataFlow(KSPIN_DATAFLOW* dataFlow) const
{
    if (dataFlow != nullptr)
        *dataFlow = m_descriptor.DataFlow;
    return S_OK;
}

HRESULT CKsPin::GetCommunication(KSPIN_COMMUNICATION* communication) const
{
    if (communication != nullptr)
        *communication = m_descriptor.Communication;
    return S_OK;
}

HRESULT CKsPin::GetState(KSSTATE* state)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    ULONG value = 0;
    if (state == nullptr)
    {
        hr = E_INVALIDARG;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    if (!IsValidHandle(m_handle))
    {
        hr = E_FAIL;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    hr = GetPropertySimple(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, &value, sizeof(value));
    if (FAILED(hr))
        TRACE_FAILURE_GOTO(hr, Exit);
    *state = static_cast<KSSTATE>(value);

Exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsPin::SetPinConnect(ULONG size, const void* block)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    BYTE* copy = nullptr;
    if (block == nullptr || size < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT))
    {
        hr = E_INVALIDARG;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    copy = new (std::nothrow) BYTE[size];
    if (copy == nullptr)
    {
        hr = E_OUTOFMEMORY;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    std::memcpy(copy, block, size);
    delete[] reinterpret_cast<BYTE*>(m_connect);
    m_connect = reinterpret_cast<PKSPIN_CONNECT>(copy);
    m_connectSize = size;

Exit:
    TRACE_EXIT(hr);
    return hr;
}

BOOL CKsPin::NextDataRange(ULONG* index, ULONGLONG* offset, const KSDATARANGE** range) const
{
    const KSMULTIPLE_ITEM* reply = m_descriptor.DataRangesReply;
    if (reply == nullptr || *index >= reply->Count)
        return FALSE;
    const BYTE* base = reinterpret_cast<const BYTE*>(reply);
    const ULONGLONG end = reply->Size;
    ULONGLONG at = *offset == 0 ? sizeof(KSMULTIPLE_ITEM) : *offset;
    ULONG formatSize = 0;
    ULONG flags = 0;
    if (at + sizeof(KSDATARANGE) > end)
        return FALSE;
    std::memcpy(&formatSize, base + at + offsetof(KSDATARANGE, FormatSize), sizeof(formatSize));
    std::memcpy(&flags, base + at + offsetof(KSDATARANGE, Flags), sizeof(flags));
    if (formatSize < sizeof(KSDATARANGE) || formatSize > end - at)
        return FALSE;
    *range = reinterpret_cast<const KSDATARANGE*>(base + at);
    // Items are 8-byte aligned in the reply.
    at += (static_cast<ULONGLONG>(formatSize) + 7) & ~7ull;
    ++*index;
    if ((flags & KSDATARANGE_ATTRIBUTES) != 0 && *index < reply->Count)
    {
        // The attribute list: a KSMULTIPLE_ITEM whose Size covers its attributes.
        ULONG listSize = 0;
        if (at + sizeof(KSMULTIPLE_ITEM) <= end)
            std::memcpy(&listSize, base + at, sizeof(listSize));
        if (listSize < sizeof(KSMULTIPLE_ITEM) || listSize > end - at)
            *index = reply->Count; // nothing past a list that is not whole can be trusted
        else
        {
            at += (static_cast<ULONGLONG>(listSize) + 7) & ~7ull;
            ++*index;
        }
    }
    *offset = at;
    return TRUE;
}

BOOL CKsPin::HasDataRangeWithSpecifier(REFGUID specifier) const
{
    ULONG index = 0;
    ULONGLONG offset = 0;
    const KSDATARANGE* range = nullptr;
    while (NextDataRange(&index, &offset, &range))
    {
        GUID rangeSpecifier;
        std::memcpy(&rangeSpecifier, &range->Specifier, sizeof(rangeSpecifier));
        if (IsEqualGUID(rangeSpecifier, specifier))
            return TRUE;
    }
    return FALSE;
}
