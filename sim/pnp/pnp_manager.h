// The simulated Plug and Play manager: loads drivers through their entry points, gives each
// plugged USB device its device node and Enum keys, builds its stack (AddDevice), starts it,
// changes its power state and removes it, and unloads drivers; every request goes to the top
// of the stack as the kernel sends it (pnp_requests.h), from a system thread. Every step is
// written to an ordered log that tests read, e.g.:
//
//   LoadDriver zolvamvk72rtaudio -> 0x00000000
//   Plug USB\VID_7A1F&PID_51B7&MI_00\6&2c81a4f0&0&0000 port 1
//   AddDevice USB\VID_7A1F&PID_51B7&MI_00\6&2c81a4f0&0&0000 -> 0x00000000
//   START USB\VID_7A1F&PID_51B7&MI_00\6&2c81a4f0&0&0000 -> 0x00000000
//   QUERY_CAPABILITIES USB\VID_7A1F&PID_51B7&MI_00\6&2c81a4f0&0&0000 -> 0x00000000 SurpriseRemovalOK 1
//   ENDPOINT Render {…} USB\VID_7A1F&PID_51B7&MI_00\6&2c81a4f0&0&0000 pin 0: 2 ch 24/24 bit 48000 Hz
//   SET_POWER USB\VID_7A1F&PID_51B7&MI_00\6&2c81a4f0&0&0000 D3 -> 0x00000000
//   Unplug USB\VID_7A1F&PID_51B7&MI_00\6&2c81a4f0&0&0000
//   SURPRISE_REMOVAL USB\VID_7A1F&PID_51B7&MI_00\6&2c81a4f0&0&0000 -> 0x00000000
//   REMOVE waits USB\VID_7A1F&PID_51B7&MI_00\6&2c81a4f0&0&0000: 1 filter handles open
//   REMOVE USB\VID_7A1F&PID_51B7&MI_00\6&2c81a4f0&0&0000 -> 0x00000000
//   UnloadDriver zolvamvk72rtaudio
//
// Device IDs and Enum keys: device_identity.h. The instance key below
// "\Registry\Machine\System\CurrentControlSet\Enum\<device ID>\<instance ID>" holds
// "HardwareID" and "CompatibleIDs" (REG_MULTI_SZ), "ContainerID" (REG_SZ), "Service" (REG_SZ,
// the bound driver) and the subkey "Device Parameters" (the hardware key); a composite device's
// parent gets its own instance key. When a driver is bound the device is installed as the
// driver package's INF installs it: "DeviceDesc" (REG_SZ) is the model's description (the
// product string, "USB Audio Device" without one), and a device whose description another
// installed device has already gets "FriendlyName" (REG_SZ) "<description> #<n>", n counting
// them; an installed device keeps its names when it is plugged again. Enum keys stay after a
// removal, as Windows keeps them.
//
// Life of a device: Plug (node and keys; no driver yet), Start (AddDevice, START, then
// QUERY_CAPABILITIES; a failed AddDevice or START leaves the device failed, and after a failed
// START the stack is removed with REMOVE_DEVICE), SetPower, then Remove (the unit is pulled:
// unplugged from the bus, SURPRISE_REMOVAL, then REMOVE_DEVICE and the node removed, at once
// when no filter handle of the device is open, else as Windows does once the last one is
// closed) or Disable (the unit stays on the bus: QUERY_REMOVE, which the stack refuses while
// handles are open, then REMOVE_DEVICE; Start may run again). After REMOVE_DEVICE the driver
// must have detached and deleted its device objects; a stack left on the PDO is a violation
// that Teardown reports.
//
// A REMOVE_DEVICE that waited for the handles is sent from a system thread of Plug and Play's
// own that the port-class driver's hook starts when the last filter object goes (the closing
// thread may be inside the driver); Teardown sends any still waiting and joins those threads.
//
// Thread safety: the operations are for one controlling thread at a time (the test's, or
// zolva-sim's), at PASSIVE_LEVEL, on a thread the platform knows; Log and IsStarted may be
// read from any thread. Drivers' routines run on system threads named "pnp".
#pragma once

#include "platform/registry/store.h"
#include "sim/pnp/device_identity.h"
#include "sim/pnp/endpoint_builder.h"
#include "sim/usb/host_controller.h"

#include <wdm.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::pnp
{

// Where and how a unit is plugged.
struct PlugOptions
{
    unsigned port = 0;        // hub port, 1 and up; 0: the lowest port no present device uses
    std::u16string service{}; // the driver to bind; empty: the driver loaded last (at Start, if none yet)
};

class PnpManager
{
public:
    static constexpr std::u16string_view kEnumRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum";
    static constexpr std::u16string_view kServicesRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";

    PnpManager(usb::HostController& bus, platform::registry::Store& registry);
    ~PnpManager(); // Teardown must have run when a driver was loaded or a device plugged
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // ---- Drivers ----

    // Makes the driver object "\Driver\<name>" and the service key "...\Services\<name>", and
    // calls `entry` with the registry path of that key. A failing DriverEntry's driver
    // object is deleted without an unload call, as Windows does. STATUS_OBJECT_NAME_COLLISION
    // when a driver of that name is loaded; STATUS_INSUFFICIENT_RESOURCES when pool refuses.
    NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view serviceName);
    // Calls the driver's unload routine (when it set one) and deletes its driver object.
    // STATUS_OBJECT_NAME_NOT_FOUND for a driver not loaded; STATUS_INVALID_DEVICE_STATE, with
    // nothing done, while one of its devices is started.
    NTSTATUS UnloadDriver(std::u16string_view serviceName);
    // The driver object of a loaded driver, or NULL.
    PDRIVER_OBJECT Driver(std::u16string_view serviceName) const;

    // ---- Devices ----

    // Plugs the unit on the bus and makes its device node and Enum keys (no driver call).
    // NULL when the bus refuses it or the port is taken.
    PDEVICE_OBJECT Plug(std::shared_ptr<devices::UsbDevice> device, const PlugOptions& options = {});
    // AddDevice of the bound driver, START, QUERY_CAPABILITIES; then the endpoint builder
    // handles the interfaces that arrived. The status of the first failing step
    // (STATUS_INVALID_DEVICE_STATE for a device already started or gone,
    // STATUS_NO_SUCH_DEVICE when the bound driver is not loaded or set no AddDevice).
    NTSTATUS Start(PDEVICE_OBJECT pdo);
    // Plug and Start; NULL when the plug failed. *status (when given) gets Start's result.
    PDEVICE_OBJECT PlugAndStart(std::shared_ptr<devices::UsbDevice> device, const PlugOptions& options = {},
                                NTSTATUS* status = nullptr);
    // IRP_MN_SET_POWER for a device power state (PowerDeviceD0 to PowerDeviceD3) of a started
    // device; STATUS_INVALID_DEVICE_STATE for a device that is not started.
    NTSTATUS SetPower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);
    // The unit is pulled out: see the top. SURPRISE_REMOVAL's status, or REMOVE_DEVICE's when
    // it was sent at once; STATUS_PENDING when REMOVE_DEVICE waits for open filter handles
    // (IsRemovePending tells when it was sent). STATUS_INVALID_DEVICE_STATE for a device
    // already gone.
    NTSTATUS Remove(PDEVICE_OBJECT pdo);
    // The stack is removed and the unit stays on the bus: see the top. Success at once for a
    // device without a stack; STATUS_INVALID_DEVICE_STATE for a device that is gone.
    NTSTATUS Disable(PDEVICE_OBJECT pdo);

    // What Plug and Play gave the device; nothing for a PDO it does not know.
    std::optional<DeviceIdentity> Identity(PDEVICE_OBJECT pdo) const;
    std::u16string InstancePath(PDEVICE_OBJECT pdo) const;
    // The capabilities the last QUERY_CAPABILITIES answered.
    std::optional<DEVICE_CAPABILITIES> Capabilities(PDEVICE_OBJECT pdo) const;
    bool IsStarted(PDEVICE_OBJECT pdo) const;
    // Pulled out, and REMOVE_DEVICE not completed yet (it waits for the last filter handle).
    bool IsRemovePending(PDEVICE_OBJECT pdo) const;

    // ---- Observation ----

    std::vector<std::string> Log() const;
    void ClearLog();
    EndpointBuilder& Endpoints() { return m_endpoints; }
    // The keys Plug and Play and the endpoint builder made (registry_dump.h): the services of
    // loaded drivers, the Enum keys of every device plugged, the audio endpoint tree.
    std::string DumpRegistry() const;

    // The machine's teardown, before the bus unplugs anything: every started device is
    // disabled (orderly removal), every node removed, then every driver unloaded, last
    // loaded first. Returns the violations found (stacks left after REMOVE_DEVICE, drivers
    // whose device objects outlive their unload). Idempotent.
    std::vector<std::string> Teardown();

private:
    enum class State
    {
        Plugged,       // node made, no stack
        Started,       // AddDevice and START succeeded
        Failed,        // AddDevice or START failed; no stack
        Disabled,      // removed in order, still on the bus
        RemovePending, // pulled out and surprise-removed; REMOVE_DEVICE waits for the handles
        Removing,      // REMOVE_DEVICE claimed by one thread (pulled out)
        Gone,          // pulled out and removed
    };
    static bool PulledOut(State state)
    {
        return state == State::RemovePending || state == State::Removing || state == State::Gone;
    }
    struct LoadedDriver
    {
        std::u16string name;
        std::u16string registryPath; // the buffer DriverEntry's string points into
        PDRIVER_OBJECT object = nullptr;
    };
    struct Device
    {
        PDEVICE_OBJECT pdo = nullptr;
        std::shared_ptr<devices::UsbDevice> model;
        unsigned port = 0;
        DeviceIdentity identity;
        std::u16string service;
        std::atomic<State> state{State::Plugged}; // changed also by removal threads
        std::optional<DEVICE_CAPABILITIES> capabilities;
    };

    Device* Find(PDEVICE_OBJECT pdo);
    const Device* Find(PDEVICE_OBJECT pdo) const;
    LoadedDriver* FindDriver(std::u16string_view name);
    void WriteEnumKeys(const Device& device);
    // DeviceDesc and, for a description already taken, FriendlyName (see the top).
    void WriteInstalledNames(const Device& device);
    static std::u16string InstalledDescription(const DeviceIdentity& identity);
    // REMOVE_DEVICE, then the check that the stack is gone.
    NTSTATUS RemoveStack(Device& device);
    // Of a device pulled out: REMOVE_DEVICE when this thread claims it (RemovePending ->
    // Removing), then the node goes. FALSE when another thread has claimed it.
    bool FinishRemoval(Device& device, NTSTATUS* status);
    // The port-class driver's hook: the last filter object of a stack went.
    static void OnFiltersClosed(void* context, PDEVICE_OBJECT pdo);
    struct RemovalCall
    {
        PnpManager* manager;
        Device* device;
    };
    static VOID RemovalThread(PVOID context);
    void Append(std::string line);
    void Violation(std::string text);
    std::string Name(const Device& device) const;

    usb::HostController& m_bus;
    platform::registry::Store& m_registry;
    EndpointBuilder m_endpoints;
    std::vector<std::unique_ptr<LoadedDriver>> m_drivers; // load order
    std::vector<std::unique_ptr<Device>> m_devices;       // appended under m_devicesLock
    mutable std::mutex m_devicesLock;                     // guards m_devices against the hook, and m_removalThreads
    std::vector<PETHREAD> m_removalThreads;
    std::vector<std::string> m_violations;
    bool m_tornDown = false;

    mutable std::mutex m_logLock; // guards m_log
    std::vector<std::string> m_log;
};

} // namespace sim::pnp
