// The request layer of the Kernel Streaming client library: every request of the library goes
// through SyncIoctl as an overlapped DeviceIoControl with an event of its own.
#include "ks_irp_target.h"

#include "ksclient_trace.h"

#include <cstring>
#include <new>

namespace
{

// The event's lowest bit asks the platform not to queue the completion to a completion port
// the handle may be bound to: the request is waited for here, on its event.
HANDLE WithoutPortCompletion(HANDLE event)
{
    // Only the OVERLAPPED record gets the marked value; the wait and the close in SyncIoctl use
    // the plain handle.
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
}

// A property GET: only such a request with no output is a size query. The Flags are read only
// when the input holds a whole KSPROPERTY.
bool IsPropertyGet(ULONG ioControlCode, const void* input, ULONG inputSize)
{
    if (ioControlCode != IOCTL_KS_PROPERTY || input == nullptr || inputSize < sizeof(KSPROPERTY))
        return false;
    ULONG flags = 0;
    // Copied out because the input is an untyped buffer whose alignment is not known here.
    std::memcpy(&flags, static_cast<const BYTE*>(input) + offsetof(KSPROPERTY, Flags), sizeof(flags));
    // Set-support and basic-support requests carry other flags, so they do not count as a GET and
    // an overflow of theirs remains an error.
    return (flags & KSPROPERTY_TYPE_GET) != 0;
}

KSPROPERTY MakeProperty(REFGUID set, ULONG id, ULONG flags)
{
    KSPROPERTY property = {};
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    return property;
}

KSNODEPROPERTY MakeNodeProperty(REFGUID set, ULONG id, ULONG flags, ULONG nodeId)
{
    KSNODEPROPERTY property = {};
    // KSPROPERTY_TYPE_TOPOLOGY marks the request as meant for a node, so that NodeId is read;
    // callers pass only GET or SET.
    property.Property = MakeProperty(set, id, flags | KSPROPERTY_TYPE_TOPOLOGY);
    property.NodeId = nodeId;
    property.Reserved = 0;
    return property;
}

KSNODEPROPERTY_AUDIO_CHANNEL MakeChannelProperty(REFGUID set, ULONG id, ULONG flags, ULONG nodeId, LONG channel)
{
    KSNODEPROPERTY_AUDIO_CHANNEL property = {};
    property.NodeProperty = MakeNodeProperty(set, id, flags, nodeId);
    property.Channel = channel;
    property.Reserved = 0;
    return property;
}

} // namespace

// An object that was never opened holds an invalid handle: its requests fail in SyncIoctl with
// E_FAIL and its destructor closes nothing.
CKsIrpTarget::CKsIrpTarget() : m_handle(INVALID_HANDLE_VALUE) {}

CKsIrpTarget::~CKsIrpTarget()
{
    SafeCloseHandle(m_handle);
}

BOOL CKsIrpTarget::IsValidHandle(HANDLE handle)
{
    // Both values are needed, since CreateFileW reports failure with INVALID_HANDLE_VALUE and
    // CreateEventW with null.
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// Closing a handle that is not open counts as success, so repeated calls are harmless.
BOOL CKsIrpTarget::SafeCloseHandle(HANDLE& handle)
{
    if (!IsValidHandle(handle))
        return TRUE;
    const BOOL closed = CloseHandle(handle);
    if (!closed)
        TRACE_FAILURE(HRESULT_FROM_WIN32(GetLastError()));
    // Reset even when CloseHandle failed, so the old value is neither used nor closed again; the
    // reference makes this reach the caller's variable.
    handle = INVALID_HANDLE_VALUE;
    return closed;
}

BOOL CKsIrpTarget::Close()
{
    return SafeCloseHandle(m_handle);
}

// Issues one request and returns only when it has ended, so the caller's buffers and the record on
// this stack stay valid throughout. Any failure of the request reaches the caller as E_FAIL with a
// byte count of 0; the Win32 error itself is not passed on.
HRESULT CKsIrpTarget::SyncIoctl(HANDLE handle, ULONG ioControlCode, PVOID input, ULONG inputSize, PVOID output,
                                ULONG outputSize, PULONG bytesReturned)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    ULONG ownBytes = 0;
    HANDLE event = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped;
    BOOL completed = FALSE;
    DWORD error = ERROR_SUCCESS;
    DWORD transferred = 0;

    if (!IsValidHandle(handle))
    {
        hr = E_FAIL;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    if (bytesReturned == nullptr)
        bytesReturned = &ownBytes;

    // Auto-reset and initially unsignalled. An event per request keeps the completions of
    // different requests on one handle apart.
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr)
    {
        event = INVALID_HANDLE_VALUE;
        hr = E_OUTOFMEMORY;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    std::memset(&overlapped, 0, sizeof(overlapped));
    overlapped.hEvent = WithoutPortCompletion(event);

    // A failed request writes no byte count: what is read afterwards is 0, not a stale value.
    *bytesReturned = 0;
    static_assert(sizeof(ULONG) == sizeof(DWORD));
    // When the request completes at once, DeviceIoControl has already written the byte count and
    // the pending branch is skipped.
    completed = DeviceIoControl(handle, ioControlCode, input, inputSize, output, outputSize,
                                reinterpret_cast<LPDWORD>(bytesReturned), &overlapped);
    if (!completed)
    {
        error = GetLastError();
        if (error == ERROR_IO_PENDING)
        {
            // The wait has no timeout: a driver that does not complete the request blocks the
            // caller for as long.
            if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0)
            {
                // The request may still write the caller's buffers and the record on this stack:
                // end it before returning.
                CancelIoEx(handle, &overlapped);
                // CancelIoEx only asks for cancellation. Waiting here (TRUE) makes sure the
                // request has ended before the record and the event go away; its result no longer
                // matters.
                GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
                *bytesReturned = 0;
                hr = E_FAIL;
                TRACE_FAILURE_GOTO(hr, Exit);
            }
            // No further wait is needed, as the event has been signalled; this fetches the final
            // status and the byte count from the record.
            completed = GetOverlappedResult(handle, &overlapped, &transferred, FALSE);
            error = completed ? ERROR_SUCCESS : GetLastError();
            // As at once: the byte count of a success or of an overflow, none for an error.
            if (completed || error == ERROR_MORE_DATA)
                *bytesReturned = transferred;
        }
    }
    if (!completed)
    {
        // An overflow is a success only for a GET without an output buffer. If a reply needs 40
        // bytes, an outputSize of 0 gives S_OK and a count of 40, while an outputSize of 8 gives
        // E_FAIL and a count of 0.
        if ((error == ERROR_MORE_DATA || error == ERROR_INSUFFICIENT_BUFFER) && outputSize == 0 &&
            IsPropertyGet(ioControlCode, input, inputSize))
        {
            // A size query: the byte count holds the size the reply needs.
            hr = S_OK;
        }
        else
        {
            *bytesReturned = 0;
            hr = E_FAIL;
            TRACE_FAILURE_GOTO(hr, Exit);
        }
    }

Exit:
    // Reached on every path after the request has ended, or before one was issued; an event that
    // was never made is skipped as an invalid handle.
    SafeCloseHandle(event);
    TRACE_EXIT(hr);
    return hr;
}

// Builds one contiguous input, the property header followed directly by the instance data, since
// an IOCTL has a single input buffer. The simple, node and channel requests all pass through here
// with headers of different sizes.
HRESULT CKsIrpTarget::SendWithInstance(const void* header, ULONG headerSize, PVOID value, ULONG valueSize,
                                       PVOID instance, ULONG instanceSize)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    BYTE* request = nullptr;
    ULONG ignored = 0;
    const ULONG requestSize = headerSize + instanceSize;

    // Detects wrap-around of the 32-bit sum: a header of 24 bytes plus 0xFFFFFFF0 gives 8, which
    // is less than the header, and the copy would overrun the buffer.
    if (requestSize < headerSize)
    {
        hr = E_OUTOFMEMORY;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    request = new (std::nothrow) BYTE[requestSize];
    if (request == nullptr)
    {
        hr = E_OUTOFMEMORY;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    std::memcpy(request, header, headerSize);
    if (instance != nullptr)
        std::memcpy(request + headerSize, instance, instanceSize);
    // The value goes in the output buffer for a SET as well as for a GET: Kernel Streaming takes
    // property data from there.
    hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, request, requestSize, value, valueSize, &ignored);
    if (FAILED(hr))
        TRACE_FAILURE(hr);

Exit:
    delete[] request;
    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsIrpTarget::PropertyBasicSupport(REFGUID set, ULONG id, PDWORD accessFlags)
{
    TRACE_ENTRY();
    // The output is one DWORD, so the driver answers with the access flags alone and not with a
    // full property description.
    KSPROPERTY property = MakeProperty(set, id, KSPROPERTY_TYPE_BASICSUPPORT);
    ULONG ignored = 0;
    const HRESULT hr =
        SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &property, sizeof(property), accessFlags, sizeof(DWORD), &ignored);
    if (FAILED(hr))
        TRACE_FAILURE(hr);
    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsIrpTarget::GetPropertySimple(REFGUID set, ULONG id, PVOID value, ULONG valueSize, PVOID instance,
                                        ULONG instanceSize)
{
    TRACE_ENTRY();
    const KSPROPERTY property = MakeProperty(set, id, KSPROPERTY_TYPE_GET);
    const HRESULT hr = SendWithInstance(&property, sizeof(property), value, valueSize, instance, instanceSize);
    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsIrpTarget::SetPropertySimple(REFGUID set, ULONG id, PVOID value, ULONG valueSize, PVOID instance,
                                        ULONG instanceSize)
{
    TRACE_ENTRY();
    const KSPROPERTY property = MakeProperty(set, id, KSPROPERTY_TYPE_SET);
    const HRESULT hr = SendWithInstance(&property, sizeof(property), value, valueSize, instance, instanceSize);
    TRACE_EXIT(hr);
    return hr;
}

// Works in two passes, a size query and then the read. If the reply grows in between, the second
// pass overflows a non-empty buffer and fails; the caller still owns what was stored in *reply.
HRESULT CKsIrpTarget::PropertyMulti(REFGUID set, ULONG id, ULONG flags, PVOID input, ULONG inputSize, bool localAlloc,
                                    PKSMULTIPLE_ITEM* reply)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    KSPROPERTY property = MakeProperty(set, id, flags);
    ULONG needed = 0;
    ULONG returned = 0;
    BYTE* buffer = nullptr;

    hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &property, sizeof(property), nullptr, 0, &needed);
    if (FAILED(hr))
        TRACE_FAILURE_GOTO(hr, Exit);
    // An empty reply is a success with *reply unwritten, so callers set it to null first, as
    // EnumerateNodes does.
    if (needed == 0)
        goto Exit;

    // The allocator decides how the caller frees the reply: LocalFree for LocalAlloc, delete[] on
    // the bytes otherwise. Both give zeroed memory.
    buffer = localAlloc ? static_cast<BYTE*>(LocalAlloc(LPTR, needed)) : new (std::nothrow) BYTE[needed]();
    *reply = reinterpret_cast<PKSMULTIPLE_ITEM>(buffer);
    if (buffer == nullptr)
    {
        hr = localAlloc ? E_FAIL : E_OUTOFMEMORY;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    // `input` replaces the whole request, so it must begin with its own property header. The
    // buffer was sized by the bare property above, and the reply to `input` has to fit it.
    if (input != nullptr)
        hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, input, inputSize, buffer, needed, &returned);
    else
        hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &property, sizeof(property), buffer, needed, &returned);
    if (FAILED(hr))
        TRACE_FAILURE_GOTO(hr, Exit);
    // The header must be there, within the buffer, and its Size must cover no more than the
    // object wrote.
    if (returned < sizeof(KSMULTIPLE_ITEM) || returned > needed || (*reply)->Size < sizeof(KSMULTIPLE_ITEM) ||
        (*reply)->Size > returned)
    {
        hr = E_FAIL;
        TRACE_FAILURE_GOTO(hr, Exit);
    }

Exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsIrpTarget::GetPropertyMulti(REFGUID set, ULONG id, PKSMULTIPLE_ITEM* reply)
{
    return PropertyMulti(set, id, KSPROPERTY_TYPE_GET, nullptr, 0, false, reply);
}

HRESULT CKsIrpTarget::GetPropertyMulti(REFGUID set, ULONG id, PVOID input, ULONG inputSize, PKSMULTIPLE_ITEM* reply)
{
    return PropertyMulti(set, id, KSPROPERTY_TYPE_GET, input, inputSize, false, reply);
}

HRESULT CKsIrpTarget::SetPropertyMulti(REFGUID set, ULONG id, PKSMULTIPLE_ITEM* reply)
{
    // The reply comes from LocalAlloc here, unlike that of the two GET variants.
    return PropertyMulti(set, id, KSPROPERTY_TYPE_SET, nullptr, 0, true, reply);
}

// Gives the address of the items only when all Count of them lie within Size. It relies on Size
// having been checked against the bytes written, as PropertyMulti does.
const void* CKsIrpTarget::MultipleItems(const KSMULTIPLE_ITEM* reply, ULONG itemSize)
{
    if (reply == nullptr || reply->Size < sizeof(KSMULTIPLE_ITEM))
        return nullptr;
    // Cannot wrap below 0 after the test above. The product is formed in 64 bits: 0x10000000 items
    // of 16 bytes would come to 0 in 32 bits and pass.
    const ULONGLONG room = reply->Size - sizeof(KSMULTIPLE_ITEM);
    if (static_cast<ULONGLONG>(reply->Count) * itemSize > room)
        return nullptr;
    // The items start right after the 8-byte header. A Count of 0 also gives a non-null pointer,
    // to be used with that count.
    return reply + 1;
}

HRESULT CKsIrpTarget::GetNodePropertySimple(REFGUID set, ULONG id, ULONG nodeId, PVOID value, ULONG valueSize,
                                            PVOID instance, ULONG instanceSize)
{
    TRACE_ENTRY();
    // The node id travels in the header, so `instance` holds only what the property expects after
    // a KSNODEPROPERTY.
    const KSNODEPROPERTY property = MakeNodeProperty(set, id, KSPROPERTY_TYPE_GET, nodeId);
    const HRESULT hr = SendWithInstance(&property, sizeof(property), value, valueSize, instance, instanceSize);
    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsIrpTarget::SetNodePropertySimple(REFGUID set, ULONG id, ULONG nodeId, PVOID value, ULONG valueSize,
                                            PVOID instance, ULONG instanceSize)
{
    TRACE_ENTRY();
    const KSNODEPROPERTY property = MakeNodeProperty(set, id, KSPROPERTY_TYPE_SET, nodeId);
    const HRESULT hr = SendWithInstance(&property, sizeof(property), value, valueSize, instance, instanceSize);
    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsIrpTarget::GetNodePropertyChannel(REFGUID set, ULONG id, ULONG nodeId, LONG channel, PVOID value,
                                             ULONG valueSize, PVOID instance, ULONG instanceSize)
{
    TRACE_ENTRY();
    // The channel is part of the header as well, and instance data follows the whole
    // KSNODEPROPERTY_AUDIO_CHANNEL.
    const KSNODEPROPERTY_AUDIO_CHANNEL property = MakeChannelProperty(set, id, KSPROPERTY_TYPE_GET, nodeId, channel);
    const HRESULT hr = SendWithInstance(&property, sizeof(property), value, valueSize, instance, instanceSize);
    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsIrpTarget::SetNodePropertyChannel(REFGUID set, ULONG id, ULONG nodeId, LONG channel, PVOID value,
                                             ULONG valueSize, PVOID instance, ULONG instanceSize)
{
    TRACE_ENTRY();
    const KSNODEPROPERTY_AUDIO_CHANNEL property = MakeChannelProperty(set, id, KSPROPERTY_TYPE_SET, nodeId, channel);
    const HRESULT hr = SendWithInstance(&property, sizeof(property), value, valueSize, instance, instanceSize);
    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsIrpTarget::PropertySetSupport(REFGUID set)
{
    TRACE_ENTRY();
    // The question concerns the set as a whole, so the id is 0 and no data is returned: the status
    // alone is the answer, and a failure does not tell an unsupported set from another error.
    KSPROPERTY property = MakeProperty(set, 0, KSPROPERTY_TYPE_SETSUPPORT);
    ULONG ignored = 0;
    const HRESULT hr = SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &property, sizeof(property), nullptr, 0, &ignored);
    if (FAILED(hr))
        TRACE_FAILURE(hr);
    TRACE_EXIT(hr);
    return hr;
}
