// Control side of the port-class driver, for the simulated machine (Plug and Play's endpoint
// builder, the audio engine), zolva-sim and the tests: the subdevices a device registered,
// their filters opened by symbolic link as user mode opens them, property requests routed
// into the driver's handlers, and the seam where the audio engine services wave-cyclic
// streams. The system sees only <portcls.h>.
//
// Every routine runs at PASSIVE_LEVEL in the caller's thread, which takes part in the
// machine as any platform thread does.
#pragma once

#include <portcls.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::portcls
{

// ---------------------------------------------------------------------------------------
// Subdevices.

struct SubdeviceInfo
{
    std::u16string name;         // the reference string: u"Wave"
    std::u16string symbolicLink; // u"\\??\\USB#VID_7A1F&PID_51B7#5&1&0#{6994AD04-...}\\Wave"
    bool enabled = false;        // the interface is enabled (it is, once registration completed)
    PPORTWAVECYCLIC port = nullptr;
    // The port's filter description as the port took it from the miniport. While this pointer
    // (or a copy) is held, the port keeps its miniport and adapter, so the description stays
    // valid even if the subdevice is withdrawn meanwhile; drop it before the device must go.
    std::shared_ptr<const PCFILTER_DESCRIPTOR> description;
};

// The registered subdevices of the device stack that `device` belongs to (its physical or
// its functional device object), in registration order; empty for a device the port-class
// driver does not serve.
std::vector<SubdeviceInfo> ListSubdevices(PDEVICE_OBJECT device);

// ---------------------------------------------------------------------------------------
// Filters. A filter handle lives in the calling thread's simulated process (as CreateFile's
// does). Its object holds a reference on the device's functional device object and keeps the
// subdevice's port, miniport and adapter alive until it is closed, even when the subdevice is
// withdrawn meanwhile. As on Windows, the device's stack does not go while handles are open:
// QUERY_REMOVE and QUERY_STOP fail (STATUS_DEVICE_BUSY), and Plug and Play sends
// REMOVE_DEVICE after a surprise removal only once the last handle is closed (the hook
// below). Pins created on a filter (see Pins below) hold their filter's object, so an open pin
// counts as an open filter even after its filter's handle was closed.

// Opens the filter of an enabled subdevice by its symbolic link, in the kernel form
// ("\??\...") or the user-mode form ("\\?\..."), letter case ignored. Desired access:
// GENERIC_READ | GENERIC_WRITE as CreateFile passes it. STATUS_OBJECT_NAME_NOT_FOUND when no
// enabled subdevice has the link; STATUS_DELETE_PENDING while an agreed QUERY_REMOVE or
// QUERY_STOP is neither cancelled nor carried out.
NTSTATUS OpenFilter(std::u16string_view symbolicLink, ACCESS_MASK desiredAccess, PHANDLE filter);
// Closes a handle of the calling process (ZwClose).
NTSTATUS CloseFilter(HANDLE filter);

// A property request on a filter, as IOCTL_KS_PROPERTY carries it: `property` begins with a
// KSPROPERTY (with KSPROPERTY_TYPE_TOPOLOGY: a KSP_NODE) followed by the instance bytes;
// `value` is the value buffer. The port routes it by the description's automation tables:
// the filter table (MajorTarget = the miniport, MinorTarget NULL, Node 0xFFFFFFFF) or, for a
// node request, the node's table (Node = the node id); the handler runs in this thread at
// PASSIVE_LEVEL on pool copies of the instance and value (so an overrun by the handler is
// caught), Irp NULL. *bytesReturned receives the handler's ValueSize (what it wrote, or what
// a size query needs); the value bytes are copied back on success.
// The port's own answers:
//   STATUS_INVALID_HANDLE / STATUS_OBJECT_TYPE_MISMATCH   not a filter or pin handle of this
//                                 process
//   STATUS_INVALID_BUFFER_SIZE    property shorter than KSPROPERTY (KSP_NODE for a node request)
//   STATUS_INVALID_PARAMETER      not exactly one verb of GET, SET, BASICSUPPORT; a node id
//                                 not below the node count
//   STATUS_NOT_FOUND              no table, or no item of that set and id in it
//   STATUS_INVALID_DEVICE_REQUEST the item's Flags do not offer the verb, or it has no handler
//   STATUS_DEVICE_REMOVED         the device was surprise-removed or removed (the handler is
//                                 not called), or the port no longer holds its miniport
//   STATUS_INSUFFICIENT_RESOURCES the pool copies could not be made
NTSTATUS SendProperty(HANDLE filter, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                      ULONG* bytesReturned);

// Filter handles of the device stack that `device` belongs to (its physical or functional
// device object) whose objects exist: the open handles, and any closed handle whose request
// is still in flight. 0 for a device the port-class driver does not serve (or no longer does).
ULONG OpenFilterCount(PDEVICE_OBJECT device);

// Plug and Play's seam: called when the last filter object of a device stack goes (the
// handle's close, or the end of the last request on a closed handle), with the stack's
// physical device object, at PASSIVE_LEVEL in the thread that let it go, without any
// port-class lock held. That thread may be inside the driver (a property handler closing a
// handle), so the hook must not call into the device's stack itself: it hands the work to a
// thread of its own. Replacing the hook (nullptr removes it) waits for calls in flight.
using FiltersClosedHook = void (*)(void* context, PDEVICE_OBJECT pdo);
void SetFiltersClosedHook(FiltersClosedHook hook, void* context);

// ---------------------------------------------------------------------------------------
// Pins. A pin is created on a filter handle, as a create request on the filter's file object
// names KSNAME_Pin and carries `connect`: a KSPIN_CONNECT followed by the data format the pin
// is to stream (a KSDATAFORMAT header of FormatSize bytes in all); connectBytes counts both.
// The port reads the KSPIN_CONNECT once and captures the format bytes into the pool with one
// read before it checks them, so only the checked copy is used; it checks the request as
// Windows' port does and leaves the rest of the format to the miniport's NewStream; a refused
// request leaves nothing allocated and counts no instance:
//   STATUS_INVALID_PARAMETER      pin NULL; a pin id not below the pin count; FormatSize
//                                 below sizeof(KSDATAFORMAT) (64)
//   STATUS_BUFFER_TOO_SMALL       connectBytes below sizeof(KSPIN_CONNECT) + 64, or below
//                                 sizeof(KSPIN_CONNECT) + FormatSize
//   STATUS_NO_MATCH               the interface or the medium (Set and Id) is not one the pin
//                                 lists (a pin that lists none takes only the standard one:
//                                 KSINTERFACESETID_Standard / KSMEDIUMSETID_Standard, Id 0);
//                                 no range of the pin has the format's major type, subtype and
//                                 specifier (a GUID_NULL in the range matches any; the entry
//                                 after a KSDATARANGE_ATTRIBUTES range is its attribute list)
//   STATUS_INVALID_DEVICE_REQUEST the pin id has MaxFilterInstanceCount instances on this
//                                 filter or MaxGlobalInstanceCount on the port (ULONG_MAX: no
//                                 limit in effect)
//   STATUS_DEVICE_REMOVED         the device was surprise-removed or removed
//   STATUS_INSUFFICIENT_RESOURCES the format copy could not be made
//   STATUS_UNSUCCESSFUL           NewStream succeeded without a stream or a DMA channel
//   STATUS_INVALID_HANDLE / STATUS_OBJECT_TYPE_MISMATCH   not a filter handle of this process
//   NewStream's failure           the miniport refused (what it returned is not used)
// The port calls NewStream(&stream, NULL, NonPagedPool, pin id, capture = the pin's DataFlow
// is KSPIN_DATAFLOW_OUT, a non-paged pool copy of the format, &dma, &group). The pin handle
// lives in the calling process (a "File" object of its own type, so a pin is never taken for
// a filter); it holds its filter's object (so the port, the miniport and the device stay)
// and the references NewStream handed over: stream, DMA channel, service group (which may be
// NULL). Closing it (ZwClose) releases the group, then the DMA channel, then the stream, as
// Windows' port does; the port does not set the stream's state first (the stream's
// destructor steps itself down). desiredAccess as for OpenFilter.
//
// SendProperty takes pin handles too (the device-removed rule as for filters):
//   KSPROPSETID_Connection STATE (a KSSTATE): GET gives the state the port recorded (KSSTATE_STOP
//     at creation); SET calls the stream's SetState (not for the state already recorded) and
//     records the state only on success, so a refused jump shows in the status and in the next
//     GET; a value that is not a state: STATUS_INVALID_PARAMETER.
//   KSPROPSETID_Connection DATAFORMAT: GET gives the port's copy of the current format; SET
//     captures the value into a new pool copy as creation captures the format, checks the
//     copy (same statuses), then calls SetFormat with it; it replaces the old one only on
//     success.
//   For both: BASICSUPPORT is STATUS_INVALID_DEVICE_REQUEST; a SET value shorter than needed
//     is STATUS_BUFFER_TOO_SMALL.
//   Anything else goes through the pin descriptor's AutomationTable (a node request: the
//     node's table) as for filters, with MinorTarget = the stream and MajorTarget = the
//     miniport.
// On a filter handle the port answers these GET requests itself from the filter description,
// each with a KSP_PIN (STATUS_INVALID_BUFFER_SIZE when shorter; STATUS_INVALID_PARAMETER for
// a pin id not below the pin count), CTYPES with a KSPROPERTY alone; SET and BASICSUPPORT are
// STATUS_INVALID_DEVICE_REQUEST:
//   KSPROPSETID_Pin CINSTANCES / GLOBALCINSTANCES   KSPIN_CINSTANCES {MaxFilterInstanceCount
//       or MaxGlobalInstanceCount, the pins open on this filter or on the port}
//   CTYPES (ULONG pin count), DATAFLOW, COMMUNICATION (ULONG each), CATEGORY (GUID;
//       STATUS_NOT_FOUND for a pin without one)
//   NAME   the REG_SZ "Name" of HKLM\SYSTEM\CurrentControlSet\Control\MediaCategories\{Name}
//       with its terminating zero; STATUS_NOT_FOUND for a pin without a Name or a name the
//       registry does not hold
//   DATARANGES, INTERFACES, MEDIUMS   a KSMULTIPLE_ITEM {Size in bytes of the whole reply,
//       Count} followed by the items, each starting on an 8-byte boundary (padding zeroed);
//       in DATARANGES the attribute list after a KSDATARANGE_ATTRIBUTES range is one item: a
//       KSMULTIPLE_ITEM {its Size, attribute count} and the attributes (each of its Size,
//       8-byte aligned). A pin that lists no interface or no medium answers the standard one.
//   KSPROPSETID_Topology NODES   a KSMULTIPLE_ITEM of the node type GUIDs (GUID_NULL for a
//       node without a type)
// Size protocol of these answers: a zero-length value gets STATUS_BUFFER_OVERFLOW with the
// size needed in *bytesReturned, a shorter one STATUS_BUFFER_TOO_SMALL (nothing written),
// otherwise the data and its size. Other pin-set ids (PROPOSEDATAFORMAT, DATAINTERSECTION, ...)
// go to the filter's automation table as any filter request.
NTSTATUS CreatePin(HANDLE filter, const void* connect, ULONG connectBytes, ACCESS_MASK desiredAccess, PHANDLE pin);

// What the audio engine services a pin through. Each pointer is valid, with the pin's own
// references behind it, while `hold` (or a copy) is held, even after the pin's handle was
// closed; drop it to let the stream go.
struct PinStream
{
    ULONG pinId = 0;
    bool capture = false; // the pin's data flows out of the filter (KSPIN_DATAFLOW_OUT)
    PPORTWAVECYCLIC port = nullptr;
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dmaChannel = nullptr;
    PSERVICEGROUP serviceGroup = nullptr;
    std::shared_ptr<void> hold;
};
// The stream behind a pin handle of the calling process; `hold` holds the pin's object.
// STATUS_INVALID_HANDLE or STATUS_OBJECT_TYPE_MISMATCH for anything else (a filter handle
// included), STATUS_INVALID_PARAMETER for a null view.
NTSTATUS GetPinStream(HANDLE pin, PinStream* view);

// ---------------------------------------------------------------------------------------
// The audio engine's seam. IPortWaveCyclic::Notify calls the hook in the notifier's thread,
// at its IRQL (up to DISPATCH_LEVEL), with one reference on the port and one on the group
// taken for it: the engine owns both and Releases them when it has serviced the group (on
// its own thread, later, is fine). The hook must not block and should only hand the request
// to the engine's own thread. The engine installs its hook when it starts and removes it
// (nullptr) when it stops; replacing the hook waits until the calls of the old one in flight
// have returned, so the engine may free the context then (it must not replace the hook from
// inside it). Without a hook a Notify is only counted and takes no references.
using NotifyHook = void (*)(void* context, PPORTWAVECYCLIC port, PSERVICEGROUP group);
void SetNotifyHook(NotifyHook hook, void* context);
// Notify calls a port received since it was made; 0 for a null port.
ULONG NotifyCount(PPORTWAVECYCLIC port);

} // namespace platform::portcls
