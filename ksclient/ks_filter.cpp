// CKsFilter: opening by device path, pin properties through a KSP_PIN, the plain pin
// enumeration, classification into the five class lists, nodes and destruction.
#include "ks_filter.h"

#include "ksclient_trace.h"

#include <fileapi.h>

#include <cstring>
#include <new>

namespace
{

// Copies `source` into `field` (room for `capacity` characters and the null), cut to fit; a
// null source leaves the field empty.
void CopyCut(WCHAR* field, ULONG capacity, LPCWSTR source)
{
    // After the loop i is the copied length, at most `capacity`, so the null lands inside a field
    // of capacity + 1 characters. A 300-character path with capacity 259 fills indexes 0 to 258
    // and ends at index 259, the last one of a MAX_PATH field.
    ULONG i = 0;
    if (source != nullptr)
    {
        for (; i < capacity && source[i] != 0; ++i)
            field[i] = source[i];
    }
    field[i] = 0;
}

// The lists a pin goes to, by its data flow and communication; null entries for none.
void ClassesOf(KSPIN_DATAFLOW dataFlow, KSPIN_COMMUNICATION communication, CKsList<CKsPin>* renderSink,
               CKsList<CKsPin>* renderSource, CKsList<CKsPin>* captureSink, CKsList<CKsPin>* captureSource,
               CKsList<CKsPin>* none, CKsList<CKsPin>* classes[2])
{
    // Every data flow other than IN counts as capture, also the 0 that ClassifyPins starts from.
    const bool in = dataFlow == KSPIN_DATAFLOW_IN;
    classes[0] = classes[1] = nullptr;
    switch (communication)
    {
    case KSPIN_COMMUNICATION_NONE:
        classes[0] = none;
        break;
    case KSPIN_COMMUNICATION_SINK:
        classes[0] = in ? renderSink : captureSink;
        break;
    case KSPIN_COMMUNICATION_SOURCE:
        classes[0] = in ? renderSource : captureSource;
        break;
    // The only case that fills both entries: such a pin is appended to a sink list and a source
    // list of the same direction.
    case KSPIN_COMMUNICATION_BOTH:
        classes[0] = in ? renderSink : captureSink;
        classes[1] = in ? renderSource : captureSource;
        break;
    // Any other communication, such as KSPIN_COMMUNICATION_BRIDGE, leaves both entries null: the
    // pin stays in m_pins but stands in no class list.
    default:
        break;
    }
}

} // namespace

// Nothing is opened here; the handle stays INVALID_HANDLE_VALUE from the base class until
// Instantiate succeeds.
CKsFilter::CKsFilter(LPCWSTR devicePath, HRESULT* status) : m_devicePath(), m_friendlyName(), m_instanceId()
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    CopyCut(m_devicePath, kMaxPathChars, devicePath);
    if (devicePath == nullptr)
    {
        hr = E_INVALIDARG;
        TRACE_FAILURE(hr);
    }
    if (status != nullptr)
        *status = hr;
    TRACE_EXIT(hr);
}

CKsFilter::~CKsFilter()
{
    // The lists go first, so pins and nodes are destroyed while the filter's handle is still open.
    // The base destructor closes the handle again without effect, since SafeCloseHandle resets it
    // to INVALID_HANDLE_VALUE.
    DestroyOwnLists();
    SafeCloseHandle(m_handle);
}

HRESULT CKsFilter::Instantiate()
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    // Share mode 0 asks for exclusive use of the path while the handle is open.
    // FILE_FLAG_OVERLAPPED is needed because SyncIoctl issues each request with an OVERLAPPED
    // record and waits on its event.
    m_handle = CreateFileW(m_devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!IsValidHandle(m_handle))
    {
        hr = E_FAIL;
        TRACE_FAILURE(HRESULT_FROM_WIN32(GetLastError()));
    }
    TRACE_EXIT(hr);
    return hr;
}

// The byte count is dropped, so a reply shorter than valueSize still returns success; callers
// preset the value, as GetPinCount does. A reply too large for a non-empty buffer is a failure in
// SyncIoctl.
HRESULT CKsFilter::GetPinPropertySimple(ULONG pinId, ULONG propertyId, PVOID value, ULONG valueSize)
{
    TRACE_ENTRY();
    KSP_PIN request = {};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = propertyId;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = pinId;
    request.Reserved = 0;
    ULONG ignored = 0;
    const HRESULT hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &request, sizeof(request), value, valueSize, &ignored);
    if (FAILED(hr))
        TRACE_FAILURE(hr);
    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsFilter::GetPinPropertyMulti(ULONG pinId, ULONG propertyId, PKSMULTIPLE_ITEM* reply)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    KSP_PIN request = {};
    ULONG needed = 0;
    ULONG returned = 0;
    BYTE* buffer = nullptr;
    PKSMULTIPLE_ITEM header = nullptr;

    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = propertyId;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = pinId;
    request.Reserved = 0;

    // No output buffer turns this GET into a size query: SyncIoctl reports the resulting overflow
    // as S_OK and leaves the needed size in `needed`.
    hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &request, sizeof(request), nullptr, 0, &needed);
    if (FAILED(hr))
        TRACE_FAILURE_GOTO(hr, Exit);
    // A reply without room for its header cannot be read.
    if (needed < sizeof(KSMULTIPLE_ITEM))
    {
        hr = E_FAIL;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    // The buffer is stored in *reply before anything is checked, which is why the caller owns it
    // even after a later failure. The exits above leave *reply unwritten, so the caller sets it to
    // null beforehand.
    buffer = new (std::nothrow) BYTE[needed]();
    *reply = reinterpret_cast<PKSMULTIPLE_ITEM>(buffer);
    if (buffer == nullptr)
    {
        hr = E_OUTOFMEMORY;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &request, sizeof(request), buffer, needed, &returned);
    if (FAILED(hr))
        TRACE_FAILURE_GOTO(hr, Exit);
    // The walks over the items trust Size: it must lie inside what the filter wrote.
    header = *reply;
    // With 40 bytes written, a Size of 40 passes, while 48 (beyond the data) and 4 (smaller than
    // the header) are refused.
    if (returned < sizeof(KSMULTIPLE_ITEM) || returned > needed || header->Size < sizeof(KSMULTIPLE_ITEM) ||
        header->Size > returned)
    {
        hr = E_FAIL;
        TRACE_FAILURE_GOTO(hr, Exit);
    }

Exit:
    TRACE_EXIT(hr);
    return hr;
}

BOOL CKsFilter::GetPinCount(ULONG* count)
{
    // Stays 0 if the request writes nothing. A failed request leaves *count at 0 as well, so
    // EnumeratePins, which ignores the result, walks no ids and ends in E_FAIL with its empty
    // class lists.
    ULONG pins = 0;
    *count = 0;
    if (FAILED(GetPinPropertySimple(0, KSPROPERTY_PIN_CTYPES, &pins, sizeof(pins))))
        return FALSE;
    // The count comes from the kernel: no filter of this system has nearly as many.
    if (pins > kMaxPins)
    {
        TRACE_MESSAGE(pins);
        pins = kMaxPins;
    }
    *count = pins;
    return TRUE;
}

HRESULT CKsFilter::EnumeratePins()
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    ULONG count = 0;
    GetPinCount(&count);
    for (ULONG pinId = 0; pinId < count; ++pinId)
    {
        HRESULT status = S_OK;
        // A pin that cannot be made or appended is skipped and the walk goes on, so a pin's
        // position in m_pins may be lower than its id. The pin is given this filter, which
        // destroys it later.
        CKsPin* pin = new (std::nothrow) CKsPin(this, pinId, &status);
        if (pin == nullptr)
        {
            TRACE_FAILURE(E_OUTOFMEMORY);
            continue;
        }
        // The status is tested first: a pin that failed to construct is never appended, so the
        // delete below cannot leave a dangling entry in the list.
        if (FAILED(status) || m_pins.AddTail(pin) == nullptr)
        {
            TRACE_FAILURE(FAILED(status) ? status : E_OUTOFMEMORY);
            delete pin;
        }
    }
    hr = ClassifyPins();
    // Pins in m_pins alone are not enough: if all of them have a communication without a class,
    // the result is E_FAIL. The same code replaces an E_OUTOFMEMORY from ClassifyPins when no list
    // received a pin.
    if (m_renderSinkPins.IsEmpty() && m_captureSourcePins.IsEmpty() && m_captureSinkPins.IsEmpty() &&
        m_renderSourcePins.IsEmpty() && m_noCommunicationPins.IsEmpty())
        hr = E_FAIL;
    if (FAILED(hr))
        TRACE_FAILURE(hr);
    TRACE_EXIT(hr);
    return hr;
}

// The class lists are not emptied first, so a second call on the same pins would list each of them
// again.
HRESULT CKsFilter::ClassifyPins()
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    for (CKsList<CKsPin>::Position position = m_pins.GetHeadPosition(); position != nullptr;)
    {
        CKsPin* pin = nullptr;
        m_pins.GetNext(position, &pin);
        // Start values for a getter that writes nothing: with communication NONE the pin goes to
        // m_noCommunicationPins, whatever its data flow.
        KSPIN_DATAFLOW dataFlow = static_cast<KSPIN_DATAFLOW>(0);
        KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_NONE;
        pin->GetDataFlow(&dataFlow);
        pin->GetCommunication(&communication);
        CKsList<CKsPin>* classes[2];
        ClassesOf(dataFlow, communication, &m_renderSinkPins, &m_renderSourcePins, &m_captureSinkPins,
                  &m_captureSourcePins, &m_noCommunicationPins, classes);
        for (CKsList<CKsPin>* list : classes)
        {
            // A failure is only noted here, so the second list of a BOTH pin is still tried before
            // the walk stops.
            if (list != nullptr && list->AddTail(pin) == nullptr)
                hr = E_OUTOFMEMORY;
        }
        if (FAILED(hr))
            TRACE_FAILURE_GOTO(hr, Exit);
    }

Exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsFilter::EnumerateNodes()
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    PKSMULTIPLE_ITEM reply = nullptr;
    const GUID* types = nullptr;
    ULONG count = 0;

    CKsNode* stale = nullptr;
    while (m_nodes.RemoveHead(&stale))
        delete stale;

    // A reply of length 0 gives S_OK and leaves `reply` null; the count then stays 0 and the
    // filter simply has no nodes.
    hr = GetPropertyMulti(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, &reply);
    if (FAILED(hr))
        TRACE_FAILURE_GOTO(hr, Exit);
    if (reply != nullptr)
    {
        // Null when Count items do not fit in Size. A Size of 40 leaves 32 bytes after the header,
        // room for two GUIDs, so a Count of 3 ends in E_FAIL.
        types = MultipleItems<GUID>(reply);
        if (types == nullptr)
        {
            hr = E_FAIL;
            TRACE_FAILURE_GOTO(hr, Exit);
        }
        count = reply->Count;
    }
    for (ULONG i = 0; i < count; ++i)
    {
        HRESULT status = S_OK;
        GUID type;
        std::memcpy(&type, &types[i], sizeof(type));
        // The index in the reply is handed over as the node's number, so the order of the reply
        // matters.
        CKsNode* node = new (std::nothrow) CKsNode(type, i, &status);
        if (node == nullptr)
            continue;
        if (m_nodes.AddTail(node) == nullptr)
        {
            hr = E_OUTOFMEMORY;
            delete node;
        }
    }
    // All or nothing: a node skipped above shows up as a difference in the counts, the partial
    // list is dropped, and E_FAIL replaces any E_OUTOFMEMORY.
    if (m_nodes.GetCount() != count)
    {
        hr = E_FAIL;
        TRACE_FAILURE(hr);
        while (m_nodes.RemoveHead(&stale))
            delete stale;
    }

Exit:
    // Must match the BYTE array allocated in PropertyMulti; a null reply is allowed.
    delete[] reinterpret_cast<BYTE*>(reply);
    TRACE_EXIT(hr);
    return hr;
}

void CKsFilter::DestroyPins()
{
    CKsPin* pin = nullptr;
    while (m_pins.RemoveHead(&pin))
        delete pin;
}

// Not virtual, so the destructor and DestroyLists run the same code whatever a derived class
// overrides.
void CKsFilter::DestroyOwnLists()
{
    CKsNode* node = nullptr;
    while (m_nodes.RemoveHead(&node))
        delete node;
    DestroyPins();
    // The class lists refer to pins of Pins, now destroyed: only their nodes are freed.
    CKsList<CKsPin>* classes[] = {&m_renderSinkPins, &m_captureSourcePins, &m_captureSinkPins, &m_renderSourcePins,
                                  &m_noCommunicationPins};
    for (CKsList<CKsPin>* list : classes)
    {
        CKsPin* referred = nullptr;
        while (list->RemoveHead(&referred))
        {
        }
    }
}

HRESULT CKsFilter::DestroyLists()
{
    DestroyOwnLists();
    return S_OK;
}

void CKsFilter::SetFriendlyName(LPCWSTR name)
{
    CopyCut(m_friendlyName, kMaxPathChars, name);
}

void CKsFilter::SetInstanceId(LPCWSTR instanceId)
{
    CopyCut(m_instanceId, kMaxInstanceIdChars, instanceId);
}
