// CKsIrpTarget: the handle of one open Kernel Streaming object (a filter or a pin) and the
// synchronous requests of the client library on it. Every request is an overlapped
// DeviceIoControl with an event of its own, waited for without a time limit; results are COM
// result codes. The class takes no lock and keeps nothing between calls, so requests on one
// handle may come from several threads at once; each call blocks until its request has ended.
#pragma once

#include <windows.h>

#include <ks.h>
#include <ksmedia.h>

class CKsIrpTarget
{
public:
    CKsIrpTarget();  // the handle is INVALID_HANDLE_VALUE
    ~CKsIrpTarget(); // closes the handle (SafeCloseHandle)
    CKsIrpTarget(const CKsIrpTarget&) = delete;
    CKsIrpTarget& operator=(const CKsIrpTarget&) = delete;

    HANDLE GetHandle() const { return m_handle; }

    // TRUE when `handle` is neither NULL nor INVALID_HANDLE_VALUE; a pure test of the value,
    // for any kind of handle.
    static BOOL IsValidHandle(HANDLE handle);
    // A valid handle is closed and the variable set to INVALID_HANDLE_VALUE; the result is
    // CloseHandle's. Otherwise nothing happens and the result is TRUE.
    static BOOL SafeCloseHandle(HANDLE& handle);
    // SafeCloseHandle on the object's handle; the object may be opened again afterwards.
    BOOL Close();

    // Sends one I/O control and waits for its end. S_OK when it succeeded (*bytesReturned: the
    // bytes written to `output`), and for a size query: an IOCTL_KS_PROPERTY GET (the input holds
    // a whole KSPROPERTY whose Flags has KSPROPERTY_TYPE_GET) with no output that the object
    // answers ERROR_MORE_DATA or ERROR_INSUFFICIENT_BUFFER (*bytesReturned: the size the reply
    // needs, 0 when the object reported none). E_FAIL with *bytesReturned 0 for any other
    // failure, a pending request whose wait failed included (the request is then cancelled and
    // its end waited for, so nothing writes the buffers after the return). E_FAIL for an
    // invalid handle and E_OUTOFMEMORY when no event can be made, *bytesReturned untouched
    // then. `bytesReturned` may be NULL.
    static HRESULT SyncIoctl(HANDLE handle, ULONG ioControlCode, PVOID input, ULONG inputSize, PVOID output,
                             ULONG outputSize, PULONG bytesReturned);

    // BASICSUPPORT of a property: *accessFlags receives the 32-bit access flags the object
    // reports. Success means the object knows the property.
    HRESULT PropertyBasicSupport(REFGUID set, ULONG id, PDWORD accessFlags);

    // A GET or SET of a property whose request is a KSPROPERTY followed by `instanceSize` bytes
    // of `instance`; `value` is the output buffer for either verb (the value read or the value
    // written). NULL pointers go with sizes of 0. E_OUTOFMEMORY when the request buffer cannot be
    // allocated (nothing is sent), else SyncIoctl's result.
    HRESULT GetPropertySimple(REFGUID set, ULONG id, PVOID value, ULONG valueSize, PVOID instance = nullptr,
                              ULONG instanceSize = 0);
    HRESULT SetPropertySimple(REFGUID set, ULONG id, PVOID value, ULONG valueSize, PVOID instance = nullptr,
                              ULONG instanceSize = 0);

    // A multiple-item GET: a size query, then the reply read into a zero-filled buffer of that
    // size, stored in *reply (the caller frees it with delete[] on its bytes:
    // `delete[] reinterpret_cast<BYTE*>(reply)`, also when the result is a failure). A reported
    // size of 0 gives S_OK and leaves *reply as it was. The reply is refused (E_FAIL) unless the
    // object wrote at least the 8-byte header and 8 <= Size <= the bytes it wrote; whether Count
    // items fit inside Size depends on the item size, which only the caller knows: check it with
    // MultipleItems. The second form sends `input` (a whole request: a KSPROPERTY and its
    // instance data) instead of the bare KSPROPERTY in the reading request.
    HRESULT GetPropertyMulti(REFGUID set, ULONG id, PKSMULTIPLE_ITEM* reply);
    HRESULT GetPropertyMulti(REFGUID set, ULONG id, PVOID input, ULONG inputSize, PKSMULTIPLE_ITEM* reply);
    // The same with SET in both requests; the reply comes from LocalAlloc(LPTR) (the caller
    // frees it with LocalFree), E_FAIL when that allocation fails.
    HRESULT SetPropertyMulti(REFGUID set, ULONG id, PKSMULTIPLE_ITEM* reply);

    // The items of a multiple-item reply of `itemSize` bytes each, right behind its header:
    // NULL unless all Count of them fit inside the reply's Size.
    static const void* MultipleItems(const KSMULTIPLE_ITEM* reply, ULONG itemSize);
    template <class Item> static const Item* MultipleItems(const KSMULTIPLE_ITEM* reply)
    {
        return static_cast<const Item*>(MultipleItems(reply, sizeof(Item)));
    }

    // Node requests: a KSNODEPROPERTY (KSPROPERTY_TYPE_TOPOLOGY with GET or SET, the node id)
    // or a KSNODEPROPERTY_AUDIO_CHANNEL (and the channel), then the instance data.
    HRESULT GetNodePropertySimple(REFGUID set, ULONG id, ULONG nodeId, PVOID value, ULONG valueSize,
                                  PVOID instance = nullptr, ULONG instanceSize = 0);
    HRESULT SetNodePropertySimple(REFGUID set, ULONG id, ULONG nodeId, PVOID value, ULONG valueSize,
                                  PVOID instance = nullptr, ULONG instanceSize = 0);
    HRESULT GetNodePropertyChannel(REFGUID set, ULONG id, ULONG nodeId, LONG channel, PVOID value, ULONG valueSize,
                                   PVOID instance = nullptr, ULONG instanceSize = 0);
    HRESULT SetNodePropertyChannel(REFGUID set, ULONG id, ULONG nodeId, LONG channel, PVOID value, ULONG valueSize,
                                   PVOID instance = nullptr, ULONG instanceSize = 0);
    // SETSUPPORT of a property set (id 0), no output.
    HRESULT PropertySetSupport(REFGUID set);

protected:
    HANDLE m_handle;

private:
    // Sends `header` (headerSize bytes) followed by the instance bytes from a heap buffer as an
    // IOCTL_KS_PROPERTY with `value` as the output.
    HRESULT SendWithInstance(const void* header, ULONG headerSize, PVOID value, ULONG valueSize, PVOID instance,
                             ULONG instanceSize);
    // Both multiple-item requests; `localAlloc` picks the reply's allocator.
    HRESULT PropertyMulti(REFGUID set, ULONG id, ULONG flags, PVOID input, ULONG inputSize, bool localAlloc,
                          PKSMULTIPLE_ITEM* reply);
};
