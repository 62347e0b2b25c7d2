// CKsFilter: one Kernel Streaming filter opened by its device-interface path, its pins sorted
// into lists by data flow and communication, and its topology nodes. The filter owns its pins
// (through Pins; the five class lists only refer to them, a BOTH pin standing in two), its
// nodes and its handle. No lock and no thread: one caller at a time, every request blocking.
//
// Life: construct, Instantiate, EnumeratePins once (the lists then stay for the filter's
// life), pin and property requests, destruction (lists emptied, pins destroyed once, handle
// closed).
#pragma once

#include "ks_irp_target.h"
#include "ks_list.h"
#include "ks_node.h"
#include "ks_pin.h"

class CKsFilter : public CKsIrpTarget
{
public:
    // Characters kept of the path and friendly name (a field of MAX_PATH with its null) and of
    // the instance identifier (a field of 201).
    static constexpr ULONG kMaxPathChars = MAX_PATH - 1;
    static constexpr ULONG kMaxInstanceIdChars = 200;
    // Pin ids enumerated at most, whatever KSPROPERTY_PIN_CTYPES answers.
    static constexpr ULONG kMaxPins = 256;

    // Copies `devicePath` (cut to 259 characters). *status: S_OK, or E_INVALIDARG for a null
    // path (the path stays empty; the object is complete). `status` may be null.
    CKsFilter(LPCWSTR devicePath, HRESULT* status);
    // DestroyLists (this class's own), then the handle closed.
    virtual ~CKsFilter();

    // CreateFileW on the path (read and write, overlapped); S_OK when the handle is valid, else
    // E_FAIL.
    virtual HRESULT Instantiate();
    // Nodes from KSPROPERTY_TOPOLOGY_NODES, one per node type in reply order; the list is emptied
    // first and again on failure.
    virtual HRESULT EnumerateNodes();
    // A CKsPin for every pin id below the pin count, then ClassifyPins. E_FAIL when no class
    // list received a pin.
    virtual HRESULT EnumeratePins();
    // Empties Nodes (nodes freed), Pins (pins destroyed), then the class lists; always S_OK.
    virtual HRESULT DestroyLists();
    // Appends every pin of Pins to its class lists; E_OUTOFMEMORY stops the walk after the pin
    // whose node could not be allocated.
    HRESULT ClassifyPins();

    // KSPROPSETID_Pin GET with a KSP_PIN for `pinId` into the caller's buffer.
    HRESULT GetPinPropertySimple(ULONG pinId, ULONG propertyId, PVOID value, ULONG valueSize);
    // The same for a reply of any length: a size query, then the reply read into a buffer stored
    // in *reply, which the caller frees with delete[] on its bytes
    // (`delete[] reinterpret_cast<BYTE*>(reply)`), also after a failure. E_FAIL unless the reply
    // holds its whole header and 8 <= Size <= the bytes written; Count is the caller's to check.
    HRESULT GetPinPropertyMulti(ULONG pinId, ULONG propertyId, PKSMULTIPLE_ITEM* reply);

    // Copies cut to the field (259 and 200 characters); a null string empties the field.
    void SetFriendlyName(LPCWSTR name);
    void SetInstanceId(LPCWSTR instanceId);
    LPCWSTR GetFriendlyName() const { return m_friendlyName; }
    LPCWSTR GetInstanceId() const { return m_instanceId; }
    LPCWSTR GetDevicePath() const { return m_devicePath; }

    CKsList<CKsPin>& GetPins() { return m_pins; }
    CKsList<CKsPin>& GetRenderSinkPins() { return m_renderSinkPins; }
    CKsList<CKsPin>& GetCaptureSinkPins() { return m_captureSinkPins; }
    CKsList<CKsPin>& GetRenderSourcePins() { return m_renderSourcePins; }
    CKsList<CKsPin>& GetCaptureSourcePins() { return m_captureSourcePins; }
    CKsList<CKsPin>& GetNoCommunicationPins() { return m_noCommunicationPins; }
    CKsList<CKsNode>& GetNodes() { return m_nodes; }

protected:
    // The pin count, capped at kMaxPins; FALSE when the request failed.
    BOOL GetPinCount(ULONG* count);
    // Destroys every pin of Pins, emptying it.
    void DestroyPins();

    CKsList<CKsNode> m_nodes;
    CKsList<CKsPin> m_pins; // owns the pins, in pin-id order
    CKsList<CKsPin> m_renderSinkPins;
    CKsList<CKsPin> m_captureSourcePins;
    CKsList<CKsPin> m_captureSinkPins;
    CKsList<CKsPin> m_renderSourcePins;
    CKsList<CKsPin> m_noCommunicationPins;
    WCHAR m_devicePath[MAX_PATH];
    WCHAR m_friendlyName[MAX_PATH];
    WCHAR m_instanceId[kMaxInstanceIdChars + 1];

private:
    void DestroyOwnLists();
};
