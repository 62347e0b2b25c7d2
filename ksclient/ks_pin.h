// The pins of the client library. CKsPin is one pin of an open filter: its descriptor, read
// from the filter at construction, the connect request it is opened with, its handle and the
// last state set. CKsAudPin streams wave formats: it keeps the audio data ranges it accepts,
// writes the format into its connect request and tests formats against its ranges. Pins are
// created and owned by their filter (ks_filter.h); one thread uses a pin at a time.
//
// The connect request is a KSPIN_CONNECT followed by a KSDATAFORMAT and the wave format
// (sizeof(KSPIN_CONNECT) + 64 + 18 bytes when built: 146 on the target).
#pragma once

#include "ks_irp_target.h"
#include "ks_list.h"

#include <ksmedia.h>

class CKsFilter;
class CKsNode;

// What a pin's descriptor holds as read from its filter. The three lists point into replies the
// pin owns (a KSMULTIPLE_ITEM and its items); counts and pointers stay 0 when a reply did not
// arrive or was malformed. DataRangesCount is the reply's Count: ranges and the attribute lists
// that follow ranges flagged KSDATARANGE_ATTRIBUTES.
struct KsPinDescriptor
{
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const KSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    KSPIN_CINSTANCES CInstances;
    KSPIN_CINSTANCES CInstancesGlobal;
    PKSMULTIPLE_ITEM DataRangesReply;
    PKSMULTIPLE_ITEM MediumsReply;
    PKSMULTIPLE_ITEM InterfacesReply;
};

// CKsPin::GetType.
enum KsPinType : ULONG
{
    KS_PIN_TYPE_PLAIN = 0,   // CKsPin, CKsAudPin
    KS_PIN_TYPE_RENDER = 1,  // CKsAudRenPin
    KS_PIN_TYPE_CAPTURE = 2, // CKsAudCapPin
};

class CKsPin : public CKsIrpTarget
{
public:
    // Reads the descriptor (Init). *status: S_OK, or S_FALSE when some pin property could not
    // be read (those fields keep their preset values); never a failure.
    CKsPin(CKsFilter* filter, ULONG pinId, HRESULT* status);
    virtual ~CKsPin(); // ClosePin, then frees the connect request and the replies

    // Opens the pin on its filter through KsCreatePin with the connect request, the interface
    // id 1 (looped streaming) or 0. S_OK with a valid handle and the kernel's stream in the stop
    // state; E_FAIL without a connect request (nothing sent); 0x80070002 when the user library
    // or its routine cannot be bound (the next call tries again); the creation's Win32 error as
    // 0x8007xxxx; E_FAIL on a pin that is open (its handle kept, nothing sent).
    virtual HRESULT Instantiate(BOOL looped = FALSE);
    // SET of KSPROPERTY_CONNECTION_STATE; the state is recorded only when the request succeeded.
    // The kernel moves one step at a time (STOP, ACQUIRE, PAUSE, RUN and back).
    virtual HRESULT SetState(KSSTATE state);
    // On an open pin: a STOP request (through SetState, its result ignored) and the handle
    // closed; STOP is recorded then whatever the request answered, since closing the handle ends
    // the kernel's stream. Nothing happens on a closed pin.
    void ClosePin();
    // SET of KSPROPERTY_CONNECTION_DATAFORMAT with `format` and what follows it, FormatSize bytes.
    HRESULT SetFormat(const KSDATAFORMAT* format);

    HRESULT GetDataFlow(KSPIN_DATAFLOW* dataFlow) const; // the stored value; S_OK
    HRESULT GetCommunication(KSPIN_COMMUNICATION* communication) const;
    // GET of KSPROPERTY_CONNECTION_STATE: E_INVALIDARG for a null pointer, E_FAIL when closed.
    HRESULT GetState(KSSTATE* state);
    // Replaces the connect request with a copy of `block`; E_INVALIDARG when it is null or
    // shorter than a KSPIN_CONNECT and a KSDATAFORMAT; E_OUTOFMEMORY (old request kept).
    HRESULT SetPinConnect(ULONG size, const void* block);
    // TRUE when one of the descriptor's data ranges has this Specifier.
    BOOL HasDataRangeWithSpecifier(REFGUID specifier) const;

    ULONG GetId() const { return m_pinId; }
    ULONG GetType() const { return m_pinType; }
    const KsPinDescriptor* GetPinDescriptor() const { return &m_descriptor; }
    CKsFilter* GetFilter() const { return m_filter; }
    // The state the last successful SetState set (STOP again after ClosePin).
    KSSTATE GetRecordedState() const { return m_state; }
    BOOL GetLooped() const { return m_looped; }
    const GUID& GetCategory() const { return m_category; }
    LPCWSTR GetName() const { return m_name; }
    // The connect request (null for a plain pin) and its length in bytes.
    const KSPIN_CONNECT* GetPinConnect() const { return m_connect; }
    ULONG GetPinConnectSize() const { return m_connectSize; }

protected:
    HRESULT Init();

    // A walk over the data-range reply, bounded by its Size: items start on 8-byte boundaries;
    // it ends at the Count-th item, at one shorter than a KSDATARANGE or passing Size, and an
    // attribute list behind a range flagged KSDATARANGE_ATTRIBUTES is stepped over (a malformed
    // one ends the walk after that range). Start with *index 0 and *offset 0; each TRUE gives
    // the next range (its first FormatSize bytes lie inside the reply).
    BOOL NextDataRange(ULONG* index, ULONGLONG* offset, const KSDATARANGE** range) const;

    PKSPIN_CONNECT m_connect; // heap block of m_connectSize bytes (BYTE[]), owned
    ULONG m_connectSize;
    ULONG m_pinId;
    CKsFilter* m_filter; // the owning filter; not owned
    GUID m_category;
    KsPinDescriptor m_descriptor;
    ULONG m_pinType;
    KSSTATE m_state;
    WCHAR m_name[MAX_PATH];
    BOOL m_looped;
};

class CKsAudPin : public CKsPin
{
public:
    // *status: S_OK; E_FAIL without the standard streaming interface, the standard medium or a
    // wave range; E_OUTOFMEMORY when the connect request or a range copy cannot be allocated.
    // The creator destroys a pin whose status is negative.
    CKsAudPin(CKsFilter* filter, ULONG pinId, HRESULT* status);
    ~CKsAudPin() override;

    // Writes `format` (a WAVEFORMATEX, possibly the head of a WAVEFORMATEXTENSIBLE: 18 bytes for
    // WAVE_FORMAT_PCM whatever cbSize says, else 18 + cbSize) behind the connect request's data
    // format, resizing the request to fit; FormatSize and SampleSize follow. E_FAIL for a null
    // format or a pin without connect request; E_OUTOFMEMORY (request unchanged).
    HRESULT SetFormat(const WAVEFORMATEX* format);
    // SetFormat, then on the open pin CKsPin::SetFormat with the new data format.
    HRESULT SetFormatDynamic(const WAVEFORMATEX* format);
    // TRUE when one of the accepted ranges takes the format's tag or sub-format, channel count,
    // container bits and rate. Sends nothing.
    BOOL IsFormatSupported(const WAVEFORMATEX* format) const;

    // The accepted KSDATARANGE_AUDIO copies, in reply order.
    const CKsList<KSDATARANGE_AUDIO>& GetAudioDataRanges() const { return m_audioDataRanges; }
    // The data format inside the connect request (right behind its KSPIN_CONNECT), or null.
    const KSDATAFORMAT* GetDataFormat() const { return DataFormat(); }
    // The node of that id from the node list (which stays empty), or null.
    CKsNode* GetNode(ULONG nodeId) const;

protected:
    HRESULT Init();
    PKSDATAFORMAT DataFormat() const;

    CKsList<KSDATARANGE_AUDIO> m_audioDataRanges; // owns the copies
    CKsList<CKsNode> m_nodes;
};

class CKsAudRenPin : public CKsAudPin
{
public:
    CKsAudRenPin(CKsFilter* filter, ULONG pinId, HRESULT* status);
    ~CKsAudRenPin() override;
};

class CKsAudCapPin : public CKsAudPin
{
public:
    CKsAudCapPin(CKsFilter* filter, ULONG pinId, HRESULT* status);
    ~CKsAudCapPin() override;
};

// The user library's module, loaded by its full path in the system directory; null when the
// directory, the path or the load fails (no search by bare name).
HMODULE LoadKsUser();
// KsCreatePin of the user library, bound on first use: ERROR_FILE_NOT_FOUND when the module or
// the routine cannot be found (the next call tries again), otherwise the routine's result.
// The binding is published with interlocked exchanges, so threads that bind at once keep one
// module reference and one address. Any thread.
DWORD DynKsCreatePin(HANDLE filter, PKSPIN_CONNECT connect, PHANDLE pin);
// Releases the binding: the module reference it holds is freed and the next DynKsCreatePin
// looks the routine up again. For a host about to unload the library, and for the tests, whose
// every machine is a process of its own; called in the process that bound it, with no pin
// being opened.
void ReleaseKsCreatePinBinding();
