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
// does) and keeps the subdevice's port, miniport and adapter alive until it is closed, even
// when the subdevice is withdrawn meanwhile. Pin instances come with later work.

// Opens the filter of an enabled subdevice by its symbolic link, in the kernel form
// ("\??\...") or the user-mode form ("\\?\..."), letter case ignored. Desired access:
// GENERIC_READ | GENERIC_WRITE as CreateFile passes it. STATUS_OBJECT_NAME_NOT_FOUND when no
// enabled subdevice has the link.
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
//   STATUS_DEVICE_REMOVED         the port no longer holds its miniport
//   STATUS_INSUFFICIENT_RESOURCES the pool copies could not be made
NTSTATUS SendProperty(HANDLE filter, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                      ULONG* bytesReturned);

// ---------------------------------------------------------------------------------------
// The audio engine's seam. IPortWaveCyclic::Notify calls the hook in the notifier's thread,
// at its IRQL (up to DISPATCH_LEVEL): the hook must not block and should only hand the
// request to the engine's own thread. The engine installs its hook when it starts and
// removes it (nullptr) when it stops, after the devices that could notify are gone. Without
// a hook a Notify is only counted.
using NotifyHook = void (*)(void* context, PPORTWAVECYCLIC port, PSERVICEGROUP group);
void SetNotifyHook(NotifyHook hook, void* context);
// Notify calls a port received since it was made; 0 for a null port.
ULONG NotifyCount(PPORTWAVECYCLIC port);

} // namespace platform::portcls
