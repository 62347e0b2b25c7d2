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
// below). Handles are filter handles; the port keeps no pin instances.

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
//   STATUS_INVALID_HANDLE / STATUS_OBJECT_TYPE_MISMATCH   not a filter handle of this process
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
// The port checks the request as Windows' port does (its length, the pin id, the standard
// interface and medium, the pin's instance counts, and the format's major type, subtype and
// specifier against the pin's ranges, GUID_NULL matching any) and leaves the rest of the
// format to the miniport's NewStream; nothing is allocated for a refused request. The pin
// handle lives in the calling process, holds its filter's object (so the port, the miniport
// and the device stay) and, while open, the stream, its DMA channel and its service group
// that NewStream gave; closing it (ZwClose) releases them.
//
// SendProperty takes pin handles too: KSPROPSETID_Connection STATE (a KSSTATE) and DATAFORMAT
// (a KSDATAFORMAT and what follows it) are the port's, passed to the stream's SetState and
// SetFormat, whose refusals show; any other property is routed by the pin descriptor's
// automation table with MinorTarget = the stream. On a filter handle the port answers
// KSPROPSETID_Pin (a KSP_PIN) CINSTANCES, CTYPES, DATAFLOW, DATARANGES, INTERFACES, MEDIUMS,
// COMMUNICATION, CATEGORY, NAME, GLOBALCINSTANCES itself from the filter description, and
// KSPROPSETID_Topology NODES; other pin-set ids go to the filter's automation table.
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
// The stream behind a pin handle of the calling process. STATUS_INVALID_HANDLE or
// STATUS_OBJECT_TYPE_MISMATCH for anything else.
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
