// Control side of Plug and Play's device nodes, for the simulated machine (its Plug and Play
// manager) and the tests: what IoGetDeviceProperty answers and IoOpenDeviceRegistryKey opens
// for a physical device object, the device interfaces registered for it, and the Windows
// version the machine reports. The system sees only the routines of <wdm.h>.
//
// The state belongs to the running machine's kernel and goes with it. Thread safety: every
// routine may be called from any thread; listeners are called without the nodes' lock held.
#pragma once

#include <wdm.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::km
{

// What Plug and Play knows of one physical device object.
struct DeviceNodeInfo
{
    // Hardware identifiers, most specific first (the property's list is made of them).
    std::vector<std::u16string> hardwareIds;
    // The braced container GUID as text, e.g. u"{00000000-0000-0000-ffff-ffffffffffff}";
    // empty: the device has no container identifier.
    std::u16string containerId;
    // The instance path below "...\\CurrentControlSet\\Enum", e.g. u"USB\\VID_7A1F&PID_51B7\\5&1&0".
    std::u16string instancePath;
};

// Makes (or replaces) the node of `pdo`. The hardware key IoOpenDeviceRegistryKey opens is
// "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\<instancePath>\\Device Parameters".
void SetDeviceNode(PDEVICE_OBJECT pdo, DeviceNodeInfo info);
// Forgets the node; its registered interfaces are disabled (announced) and removed.
void RemoveDeviceNode(PDEVICE_OBJECT pdo);
std::optional<DeviceNodeInfo> GetDeviceNode(PDEVICE_OBJECT pdo);

// One registered device interface.
struct DeviceInterface
{
    std::u16string symbolicLink; // e.g. u"\\??\\USB#VID_7A1F&PID_51B7#5&1&0#{6994ad04-...}\\Wave"
    GUID interfaceClass{};
    std::u16string referenceString; // u"Wave"
    PDEVICE_OBJECT pdo = nullptr;
    bool enabled = false;
};

// The pool tag of the symbolic link names IoRegisterDeviceInterface hands out (paged pool,
// freed by the caller), so that a test can fail that allocation.
constexpr ULONG kInterfaceNameTag = 'nDoI';

// Every interface registered and not removed, in registration order.
std::vector<DeviceInterface> GetDeviceInterfaces();

// Called after an interface is enabled (arrived = true) or disabled (false), in the thread
// that changed it, at PASSIVE_LEVEL. Returns a cookie for UnsubscribeDeviceInterfaces.
// Windows announces interfaces later, from its own thread; here the announcement runs inside
// IoSetDeviceInterfaceState, often while the driver (and the port-class driver, holding its
// locks) is in the middle of a registration. So a listener must not call into the driver or
// wait for it: it records the change and acts on it later from a thread of its own.
using DeviceInterfaceListener = std::function<void(const DeviceInterface& changed, bool arrived)>;
int SubscribeDeviceInterfaces(DeviceInterfaceListener listener);
void UnsubscribeDeviceInterfaces(int cookie);

// The Windows version RtlIsNtDdiVersionAvailable reports (NTDDI_*); NTDDI_WIN7 by default.
void SetReportedNtDdiVersion(ULONG version);
ULONG ReportedNtDdiVersion();

} // namespace platform::km
