/*
 * Plays the Plug and Play manager for simulated USB devices: it loads drivers, plugs devices,
 * writes their Enum keys and sends the start, power and removal requests. A device passes from
 * Plug to Start and then to Disable or Remove, and its state decides which calls are accepted.
 * Driver code is entered through system threads that the caller waits for. If filter handles are
 * still open at removal, the device stays pending until the port-class hook reports the last one
 * closed, or until Teardown. Device records are kept after removal, so searches must look at the
 * state or take the newest record.
 */
#include "sim/pnp/pnp_manager.h"

#include "platform/km/device_nodes.h"
#include "platform/km/io_manager.h"
#include "platform/km/kthread.h"
#include "platform/portcls/port_class.h"
#include "platform/registry/names.h"
#include "sim/pnp/pnp_requests.h"
#include "sim/pnp/port_class_filter.h"
#include "sim/pnp/registry_dump.h"
#include "sim/pnp/wide_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim::pnp
{

namespace
{

// NTSTATUS is signed, so it is cast for the unsigned hex format: STATUS_PENDING prints as
// 0x00000103.
std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

// Builds REG_MULTI_SZ data in little-endian UTF-16: each item with its own terminator, then one
// more to end the list. The items "A" and "B" give 10 bytes, 41 00 00 00 42 00 00 00 00 00; an
// empty list gives just the two zero bytes of the final terminator.
std::vector<UCHAR> MultiString(const std::vector<std::u16string>& items)
{
    std::vector<UCHAR> data;
    auto put = [&](char16_t c) {
        data.push_back(static_cast<UCHAR>(c & 0xFF));
        data.push_back(static_cast<UCHAR>(c >> 8));
    };
    for (const std::u16string& item : items)
    {
        for (char16_t c : item)
            put(c);
        put(0);
    }
    put(0);
    return data;
}

const char* PowerName(DEVICE_POWER_STATE state)
{
    switch (state)
    {
    case PowerDeviceD0:
        return "D0";
    case PowerDeviceD1:
        return "D1";
    case PowerDeviceD2:
        return "D2";
    case PowerDeviceD3:
        return "D3";
    default:
        return "D?";
    }
}

} // namespace

// The logger and reader are set before listening starts, so they are in place for the first
// arrival. The callbacks keep a pointer to this object, so it must stay at one address until the
// destructor has withdrawn them.
PnpManager::PnpManager(usb::HostController& bus, platform::registry::Store& registry)
    : m_bus(bus), m_registry(registry), m_endpoints(registry)
{
    m_endpoints.SetLogger([this](const std::string& line) { Append(line); });
    m_endpoints.SetFilterReader(ReadPortClassFilter);
    m_endpoints.Listen();
    platform::portcls::SetFiltersClosedHook(OnFiltersClosed, this);
}

// Only withdraws the callbacks. Removing devices and unloading drivers is the work of Teardown,
// which the destructor does not call.
PnpManager::~PnpManager()
{
    platform::portcls::SetFiltersClosedHook(nullptr, nullptr);
    m_endpoints.Stop();
}

// ---- Drivers -------------------------------------------------------------------------

NTSTATUS PnpManager::LoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view serviceName)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::LoadDriver");
    if (entry == nullptr || serviceName.empty())
        return STATUS_INVALID_PARAMETER;
    // Names are compared without regard to case, as registry key names are, because the name also
    // becomes the last part of the service key.
    if (FindDriver(serviceName) != nullptr)
        return STATUS_OBJECT_NAME_COLLISION;
    auto driver = std::make_unique<LoadedDriver>();
    driver->name = serviceName;
    driver->registryPath = std::u16string(kServicesRoot) + u"\\" + driver->name;
    // The key is made before the entry point runs, since the driver is handed this path and may
    // open it at once.
    m_registry.CreateKeyPath(driver->registryPath);
    driver->object = platform::km::CreateDriverObject(u"\\Driver\\" + driver->name);
    if (driver->object == nullptr)
    {
        Append("LoadDriver " + Narrow(driver->name) + " -> " + Hex(STATUS_INSUFFICIENT_RESOURCES));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The record is stored before the entry point runs. It is held by unique_ptr, so its strings
    // keep their address when the vector grows, and the driver object can point into them.
    m_drivers.push_back(std::move(driver));
    LoadedDriver& loaded = *m_drivers.back();
    PDRIVER_OBJECT object = loaded.object;
    object->DriverInit = entry;
    // The service key name lives as long as the driver; the entry point gets its own string
    // over the same text, as the kernel passes it.
    const USHORT bytes = static_cast<USHORT>(loaded.registryPath.size() * sizeof(WCHAR));
    const std::u16string_view service = loaded.name;
    // The service name is the tail of the registry path, so no second copy is needed: for a
    // three-letter name the buffer starts three characters before the end and Length is 6 bytes.
    // registryPath must therefore not be changed while the driver is loaded.
    object->DriverExtension->ServiceKeyName.Buffer =
        loaded.registryPath.data() + (loaded.registryPath.size() - service.size());
    object->DriverExtension->ServiceKeyName.Length = static_cast<USHORT>(service.size() * sizeof(WCHAR));
    object->DriverExtension->ServiceKeyName.MaximumLength = object->DriverExtension->ServiceKeyName.Length;
    // This structure lives on the stack and is valid only during the entry call; a driver that
    // needs the path later has to copy it.
    UNICODE_STRING registryPath{bytes, bytes, loaded.registryPath.data()};

    NTSTATUS status = STATUS_SUCCESS;
    // The lambda writes to a local by reference and the result is read on the next line, so
    // RunOnSystemThread has to return only after the lambda has finished. The other calls in this
    // file rely on the same thing.
    RunOnSystemThread("pnp", [&] { status = entry(object, &registryPath); });
    Append("LoadDriver " + Narrow(loaded.name) + " -> " + Hex(status));
    // A driver that fails its entry point is not kept: its record was the last one pushed, so
    // pop_back takes it off. The driver object is deleted only when no device object hangs from
    // it; otherwise a violation is recorded.
    if (!NT_SUCCESS(status))
    {
        if (object->DeviceObject == nullptr)
            platform::km::DeleteDriverObject(object);
        else
            Violation("driver " + Narrow(serviceName) + " failed its entry point and left device objects");
        m_drivers.pop_back();
    }
    return status;
}

NTSTATUS PnpManager::UnloadDriver(std::u16string_view serviceName)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::UnloadDriver");
    LoadedDriver* driver = FindDriver(serviceName);
    if (driver == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // A started device still has this driver's code in its stack, so the unload is refused until
    // the device has been disabled or removed.
    for (const auto& device : m_devices)
    {
        if (device->state == State::Started && platform::registry::EqualNames(device->service, serviceName))
            return STATUS_INVALID_DEVICE_STATE;
    }
    PDRIVER_OBJECT object = driver->object;
    // DriverUnload is optional, and without one the driver object is dropped directly.
    if (object->DriverUnload != nullptr)
        RunOnSystemThread("pnp", [&] { object->DriverUnload(object); });
    Append("UnloadDriver " + Narrow(driver->name));
    if (object->DeviceObject == nullptr)
        platform::km::DeleteDriverObject(object);
    else
        Violation("driver " + Narrow(driver->name) + " still has device objects after its unload routine ran");
    // Erased last, because the name is still needed for the log and the object for the checks
    // above. The search is by address, and serviceName is not used after this.
    m_drivers.erase(
        std::find_if(m_drivers.begin(), m_drivers.end(), [&](const auto& entry) { return entry.get() == driver; }));
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT PnpManager::Driver(std::u16string_view serviceName) const
{
    for (const auto& driver : m_drivers)
    {
        if (platform::registry::EqualNames(driver->name, serviceName))
            return driver->object;
    }
    return nullptr;
}

// The pointer returned stays valid when other drivers are loaded, because the vector holds
// unique_ptrs; it ends when this driver is unloaded.
PnpManager::LoadedDriver* PnpManager::FindDriver(std::u16string_view name)
{
    for (const auto& driver : m_drivers)
    {
        if (platform::registry::EqualNames(driver->name, name))
            return driver.get();
    }
    return nullptr;
}

// ---- Devices -------------------------------------------------------------------------

PDEVICE_OBJECT PnpManager::Plug(std::shared_ptr<devices::UsbDevice> device, const PlugOptions& options)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::Plug");
    if (device == nullptr || m_tornDown)
        return nullptr;
    // Records of pulled-out units remain in m_devices, so a port counts as taken only if the
    // record on it is still present.
    auto portInUse = [&](unsigned port) {
        return std::any_of(m_devices.begin(), m_devices.end(),
                           [&](const auto& d) { return d->port == port && !PulledOut(d->state); });
    };
    unsigned port = options.port;
    // Port 0 asks for the lowest free one: with 1 and 3 in use, the loop stops at 2. A port asked
    // for by number is either free or the plug is refused, before the bus is touched.
    if (port == 0)
    {
        port = 1;
        while (portInUse(port))
            ++port;
    }
    else if (portInUse(port))
    {
        return nullptr;
    }
    PDEVICE_OBJECT pdo = m_bus.Plug(device);
    if (pdo == nullptr)
        return nullptr;

    auto record = std::make_unique<Device>();
    record->pdo = pdo;
    record->model = device;
    record->port = port;
    record->identity = IdentifyUsbDevice(*device, port);
    // A second present unit with the same serial number: Windows does not trust the number
    // for it and names the newcomer and its container by the port instead.
    const std::u16string usbInstance = record->identity.parentDeviceId.empty() ? record->identity.InstancePath()
                                                                               : record->identity.ParentInstancePath();
    // For a composite device the serial number sits in the parent's instance ID, while the
    // function's holds a hash, so the parent's path is the one compared. The new record is not in
    // m_devices yet and cannot match itself.
    const bool duplicate = std::any_of(m_devices.begin(), m_devices.end(), [&](const auto& other) {
        const std::u16string otherInstance = other->identity.parentDeviceId.empty()
                                                 ? other->identity.InstancePath()
                                                 : other->identity.ParentInstancePath();
        return !PulledOut(other->state) && platform::registry::EqualNames(otherInstance, usbInstance);
    });
    if (duplicate)
        record->identity = IdentifyUsbDevice(*device, port, false);
    // Without a named service the most recently loaded driver is taken. With no driver loaded
    // either, the service stays empty and Start fills it in.
    if (!options.service.empty())
        record->service = options.service;
    else if (!m_drivers.empty())
        record->service = m_drivers.back()->name;
    // The node has to exist before the stack starts: the endpoint builder looks up the instance
    // path through it and ignores an interface whose PDO has none.
    platform::km::SetDeviceNode(pdo,
                                platform::km::DeviceNodeInfo{record->identity.hardwareIds, record->identity.containerId,
                                                             record->identity.InstancePath()});
    WriteEnumKeys(*record);
    Append("Plug " + Narrow(record->identity.InstancePath()) + " port " + std::to_string(port));
    // OnFiltersClosed walks m_devices from other threads, and push_back may move the vector's
    // storage, so the record is added under the lock.
    std::lock_guard guard(m_devicesLock);
    m_devices.push_back(std::move(record));
    return pdo;
}

// IDs and container ID are written at every plug, while the descriptive names are written only at
// the first. The device has to have its identity already; its service may still be missing.
void PnpManager::WriteEnumKeys(const Device& device)
{
    const DeviceIdentity& identity = device.identity;
    const std::u16string instance = std::u16string(kEnumRoot) + u"\\" + identity.InstancePath();
    m_registry.CreateKeyPath(instance + u"\\Device Parameters");
    const std::vector<UCHAR> ids = MultiString(identity.hardwareIds);
    m_registry.SetValue(instance, u"HardwareID", REG_MULTI_SZ, ids);
    if (!identity.compatibleIds.empty())
        m_registry.SetValue(instance, u"CompatibleIDs", REG_MULTI_SZ, MultiString(identity.compatibleIds));
    m_registry.SetString(instance, u"ContainerID", identity.containerId);
    // Names belong to an installed device, so one without a driver gets none yet; Start writes
    // both when it binds a driver.
    if (!device.service.empty())
    {
        m_registry.SetString(instance, u"Service", device.service);
        WriteInstalledNames(device);
    }
    if (!identity.parentDeviceId.empty())
    {
        // The composite parent, driven by the composite driver on a real machine.
        const std::u16string parent = std::u16string(kEnumRoot) + u"\\" + identity.ParentInstancePath();
        m_registry.CreateKeyPath(parent + u"\\Device Parameters");
        m_registry.SetValue(parent, u"HardwareID", REG_MULTI_SZ, MultiString(identity.parentHardwareIds));
        m_registry.SetValue(parent, u"CompatibleIDs", REG_MULTI_SZ, MultiString(identity.parentCompatibleIds));
        // The parent gets the function's container ID because both are the same physical unit.
        m_registry.SetString(parent, u"ContainerID", identity.containerId);
        m_registry.SetString(parent, u"Service", u"usbccgp");
        m_registry.SetString(parent, u"DeviceDesc", u"USB Composite Device");
    }
}

// Gives a newly installed device its description and, if others share that description, a numbered
// friendly name. DeviceDesc doubles as the mark that installation has taken place, so a second
// call for the same path changes nothing.
void PnpManager::WriteInstalledNames(const Device& device)
{
    const std::u16string instancePath = device.identity.InstancePath();
    const std::u16string instance = std::u16string(kEnumRoot) + u"\\" + instancePath;
    // An installed device keeps its names: a unit plugged again is not installed again.
    if (m_registry.GetValue(instance, u"DeviceDesc"))
        return;
    const std::u16string description = InstalledDescription(device.identity);
    m_registry.SetString(instance, u"DeviceDesc", description);
    // Windows tells apart devices that share a description by a friendly name with the
    // device's number among them ("... #2"); the first keeps the description alone.
    std::vector<std::u16string> others;
    // A unit plugged several times has several records with one path, so each path is counted
    // once. If two other devices carry the description, this one becomes "#3".
    for (const auto& other : m_devices)
    {
        const std::u16string otherPath = other->identity.InstancePath();
        if (platform::registry::EqualNames(otherPath, instancePath) ||
            std::any_of(others.begin(), others.end(),
                        [&](const std::u16string& seen) { return platform::registry::EqualNames(seen, otherPath); }))
            continue;
        // The stored text is compared, not the product name; a device without a DeviceDesc yields
        // no value and is not counted.
        if (m_registry.GetString(std::u16string(kEnumRoot) + u"\\" + otherPath, u"DeviceDesc") == description)
            others.push_back(otherPath);
    }
    if (!others.empty())
    {
        m_registry.SetString(instance, u"FriendlyName", description + u" #" + Widen(std::to_string(others.size() + 1)));
    }
}

std::u16string PnpManager::InstalledDescription(const DeviceIdentity& identity)
{
    return identity.productName.empty() ? std::u16string(u"USB Audio Device") : identity.productName;
}

NTSTATUS PnpManager::Start(PDEVICE_OBJECT pdo)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::Start");
    Device* device = Find(pdo);
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (device->state == State::Started || PulledOut(device->state))
        return STATUS_INVALID_DEVICE_STATE;
    const std::string name = Name(*device);
    if (device->service.empty() && !m_drivers.empty())
    {
        // Plugged before any driver was there: the driver loaded since binds it now.
        device->service = m_drivers.back()->name;
        m_registry.SetString(std::u16string(kEnumRoot) + u"\\" + device->identity.InstancePath(), u"Service",
                             device->service);
        WriteInstalledNames(*device);
    }
    // The service may name a driver that was not loaded, or has been unloaded since; that case and
    // a driver without an AddDevice routine end in the same way.
    LoadedDriver* driver = FindDriver(device->service);
    PDRIVER_ADD_DEVICE addDevice = driver != nullptr ? driver->object->DriverExtension->AddDevice : nullptr;
    if (addDevice == nullptr)
    {
        Append("AddDevice " + name + ": no driver");
        device->state = State::Failed;
        return STATUS_NO_SUCH_DEVICE;
    }
    PDRIVER_OBJECT object = driver->object;
    NTSTATUS status = STATUS_SUCCESS;
    RunOnSystemThread("pnp", [&] { status = addDevice(object, pdo); });
    Append("AddDevice " + name + " -> " + Hex(status));
    if (!NT_SUCCESS(status))
    {
        device->state = State::Failed;
        // A driver whose AddDevice fails has to detach and delete its own device first, because no
        // remove request follows on this path.
        if (pdo->AttachedDevice != nullptr)
            Violation("AddDevice of " + name + " failed and left a device attached to the PDO");
        return status;
    }

    RunOnSystemThread("pnp", [&] { status = SendPnpRequest(pdo, IRP_MN_START_DEVICE); });
    Append("START " + name + " -> " + Hex(status));
    if (!NT_SUCCESS(status))
    {
        // A stack that failed to start is torn down again; the device stays failed.
        RemoveStack(*device);
        device->state = State::Failed;
        // Interfaces announced during the failed start are still queued. Handling them now clears
        // the queue, and those the removal has disabled are skipped.
        RunOnSystemThread("pnp", [&] { m_endpoints.ProcessArrivals(); });
        return status;
    }
    device->state = State::Started;

    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(caps);
    caps.Version = 1;
    // All bits set in Address and UINumber means "not known"; a driver that knows better
    // overwrites them.
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    NTSTATUS capsStatus = STATUS_SUCCESS;
    RunOnSystemThread("pnp", [&] { capsStatus = SendPnpRequest(pdo, IRP_MN_QUERY_CAPABILITIES, &caps); });
    // A failed query does not undo the start: the capabilities are left unset and the log shows
    // SurpriseRemovalOK as 0.
    if (NT_SUCCESS(capsStatus))
        device->capabilities = caps;
    Append("QUERY_CAPABILITIES " + name + " -> " + Hex(capsStatus) + " SurpriseRemovalOK " +
           std::to_string(NT_SUCCESS(capsStatus) ? caps.SurpriseRemovalOK : 0));
    // Windows builds the endpoints some time after the interface arrives; here, once the
    // start is over, on a system thread as well.
    RunOnSystemThread("pnp", [&] { m_endpoints.ProcessArrivals(); });
    return status;
}

// The PDO is returned even if the start failed, so the caller can still inspect or remove the
// device; the outcome is only in `status`. A refused plug gives a null PDO and
// STATUS_UNSUCCESSFUL.
PDEVICE_OBJECT PnpManager::PlugAndStart(std::shared_ptr<devices::UsbDevice> device, const PlugOptions& options,
                                        NTSTATUS* status)
{
    PDEVICE_OBJECT pdo = Plug(std::move(device), options);
    NTSTATUS result = pdo == nullptr ? STATUS_UNSUCCESSFUL : Start(pdo);
    if (status != nullptr)
        *status = result;
    return pdo;
}

NTSTATUS PnpManager::SetPower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::SetPower");
    Device* device = Find(pdo);
    // Only D0 to D3 are accepted, so PowerDeviceUnspecified and PowerDeviceMaximum are turned away
    // before a request is sent.
    if (device == nullptr || state < PowerDeviceD0 || state > PowerDeviceD3)
        return STATUS_INVALID_PARAMETER;
    if (device->state != State::Started)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_SUCCESS;
    RunOnSystemThread("pnp", [&] { status = SendSetDevicePower(pdo, state); });
    Append("SET_POWER " + Name(*device) + " " + PowerName(state) + " -> " + Hex(status));
    return status;
}

NTSTATUS PnpManager::Remove(PDEVICE_OBJECT pdo)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::Remove");
    Device* device = Find(pdo);
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (PulledOut(device->state))
        return STATUS_INVALID_DEVICE_STATE;
    const std::string name = Name(*device);
    // The hub notices first: everything in flight fails with "device gone" before Plug and
    // Play tells the stack.
    m_bus.Unplug(pdo);
    Append("Unplug " + name);
    NTSTATUS status = STATUS_SUCCESS;
    // Only a started device has a running stack to tell. Any other skips the requests, loses its
    // node below and is gone at once.
    if (device->state == State::Started)
    {
        RunOnSystemThread("pnp", [&] { status = SendPnpRequest(pdo, IRP_MN_SURPRISE_REMOVAL); });
        Append("SURPRISE_REMOVAL " + name + " -> " + Hex(status));
        // Pending first, then the count: a last handle closed in between finds the device
        // pending and its hook claims the removal, or the count is 0 and this thread does.
        device->state = State::RemovePending;
        // While handles are open, IRP_MN_REMOVE_DEVICE is held back and the caller gets
        // STATUS_PENDING. Reading the count before setting the state could miss a last close in
        // between, and then no thread would finish the removal.
        const ULONG open = platform::portcls::OpenFilterCount(pdo);
        if (open != 0)
        {
            Append("REMOVE waits " + name + ": " + std::to_string(open) + " filter handles open");
            return STATUS_PENDING;
        }
        if (!FinishRemoval(*device, &status))
            return STATUS_PENDING; // the hook's thread is removing it
        return status;
    }
    device->state = State::Gone;
    platform::km::RemoveDeviceNode(pdo);
    return status;
}

// Remove, the removal thread and Teardown may all try to finish the same device. The atomic
// exchange lets one of them move it from RemovePending to Removing; the others get false and their
// status is left untouched. Gone is stored last, so whoever sees it knows that the stack and node
// have been dealt with.
bool PnpManager::FinishRemoval(Device& device, NTSTATUS* status)
{
    State expected = State::RemovePending;
    if (!device.state.compare_exchange_strong(expected, State::Removing))
        return false;
    *status = RemoveStack(device);
    platform::km::RemoveDeviceNode(device.pdo);
    device.state = State::Gone;
    return true;
}

// Owns the RemovalCall and deletes it. The device pointer stays good because records are not
// erased from m_devices and Teardown waits for this thread. The removal status is only logged, by
// RemoveStack.
VOID PnpManager::RemovalThread(PVOID context)
{
    auto* call = static_cast<RemovalCall*>(context);
    NTSTATUS status = STATUS_SUCCESS;
    call->manager->FinishRemoval(*call->device, &status);
    delete call;
}

void PnpManager::OnFiltersClosed(void* context, PDEVICE_OBJECT pdo)
{
    auto* manager = static_cast<PnpManager*>(context);
    std::lock_guard guard(manager->m_devicesLock);
    for (const auto& device : manager->m_devices)
    {
        // Closing the last filter of a device that is not being removed is ordinary use and needs
        // nothing. The state stays RemovePending here, and FinishRemoval makes the actual claim on
        // the new thread.
        if (device->pdo != pdo || device->state != State::RemovePending)
            continue;
        // The closing thread may be inside the driver: the removal runs on a thread of ours.
        auto* call = new RemovalCall{manager, device.get()};
        // The thread is kept so that Teardown can wait for it; the lock taken above covers this
        // list too.
        manager->m_removalThreads.push_back(platform::km::CreateSystemThread(RemovalThread, call, "pnp", false));
        return;
    }
}

NTSTATUS PnpManager::Disable(PDEVICE_OBJECT pdo)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::Disable");
    Device* device = Find(pdo);
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (PulledOut(device->state))
        return STATUS_INVALID_DEVICE_STATE;
    // A device that is not running has nothing to stop, so this counts as success and its state is
    // left as it is.
    if (device->state != State::Started)
        return STATUS_SUCCESS;
    const std::string name = Name(*device);
    NTSTATUS status = STATUS_SUCCESS;
    RunOnSystemThread("pnp", [&] { status = SendPnpRequest(pdo, IRP_MN_QUERY_REMOVE_DEVICE); });
    Append("QUERY_REMOVE " + name + " -> " + Hex(status));
    if (!NT_SUCCESS(status))
    {
        // The stack vetoed: Windows then cancels and leaves the device running.
        NTSTATUS cancel = STATUS_SUCCESS;
        RunOnSystemThread("pnp", [&] { cancel = SendPnpRequest(pdo, IRP_MN_CANCEL_REMOVE_DEVICE); });
        Append("CANCEL_REMOVE " + name + " -> " + Hex(cancel));
        // The state was never changed, so the device is still Started; the caller gets the veto's
        // status, not that of the cancel request.
        return status;
    }
    status = RemoveStack(*device);
    device->state = State::Disabled;
    return status;
}

// Sends the remove request and checks that the stack has detached from the PDO. It leaves the
// state alone, because the outcome differs by caller: Failed after a bad start, Disabled, or Gone.
NTSTATUS PnpManager::RemoveStack(Device& device)
{
    const std::string name = Name(device);
    NTSTATUS status = STATUS_SUCCESS;
    PDEVICE_OBJECT pdo = device.pdo;
    RunOnSystemThread("pnp", [&] { status = SendPnpRequest(pdo, IRP_MN_REMOVE_DEVICE); });
    Append("REMOVE " + name + " -> " + Hex(status));
    // The capabilities were reported by the stack that has just been removed; the next start asks
    // again.
    device.capabilities.reset();
    if (pdo->AttachedDevice != nullptr)
        Violation("the stack of " + name + " is still attached to its PDO after IRP_MN_REMOVE_DEVICE");
    return status;
}

std::optional<DeviceIdentity> PnpManager::Identity(PDEVICE_OBJECT pdo) const
{
    const Device* device = Find(pdo);
    if (device == nullptr)
        return std::nullopt;
    return device->identity;
}

std::u16string PnpManager::InstancePath(PDEVICE_OBJECT pdo) const
{
    const Device* device = Find(pdo);
    return device == nullptr ? std::u16string() : device->identity.InstancePath();
}

// Empty both for an unknown PDO and for a device whose stack has not answered the query since its
// last start.
std::optional<DEVICE_CAPABILITIES> PnpManager::Capabilities(PDEVICE_OBJECT pdo) const
{
    const Device* device = Find(pdo);
    if (device == nullptr)
        return std::nullopt;
    return device->capabilities;
}

bool PnpManager::IsStarted(PDEVICE_OBJECT pdo) const
{
    const Device* device = Find(pdo);
    return device != nullptr && device->state == State::Started;
}

bool PnpManager::IsRemovePending(PDEVICE_OBJECT pdo) const
{
    const Device* device = Find(pdo);
    // Removing counts as well, so the answer stays true until the removal has ended and not merely
    // begun.
    return device != nullptr && (device->state == State::RemovePending || device->state == State::Removing);
}

PnpManager::Device* PnpManager::Find(PDEVICE_OBJECT pdo)
{
    // A unit plugged again gets a new PDO; the newest record of a PDO is the live one.
    for (auto it = m_devices.rbegin(); it != m_devices.rend(); ++it)
    {
        if ((*it)->pdo == pdo && pdo != nullptr)
            return it->get();
    }
    return nullptr;
}

const PnpManager::Device* PnpManager::Find(PDEVICE_OBJECT pdo) const
{
    // The cast is harmless because the other overload only searches and changes nothing.
    return const_cast<PnpManager*>(this)->Find(pdo);
}

std::string PnpManager::Name(const Device& device) const
{
    return Narrow(device.identity.InstancePath());
}

// ---- Observation ---------------------------------------------------------------------

void PnpManager::Append(std::string line)
{
    // Removal threads append lines too, so the log has a lock of its own, separate from the one
    // for devices.
    std::lock_guard guard(m_logLock);
    m_log.push_back(std::move(line));
}

// Each violation goes to the log, in its place among the events, and to the list that Teardown
// hands back.
void PnpManager::Violation(std::string text)
{
    Append("VIOLATION " + text);
    m_violations.push_back(std::move(text));
}

std::vector<std::string> PnpManager::Log() const
{
    std::lock_guard guard(m_logLock);
    return m_log;
}

void PnpManager::ClearLog()
{
    std::lock_guard guard(m_logLock);
    m_log.clear();
}

std::string PnpManager::DumpRegistry() const
{
    std::string out;
    for (const auto& driver : m_drivers)
        out += DumpRegistryTree(m_registry, driver->registryPath);
    std::vector<std::u16string> dumped;
    // Several records can share one Enum key, after a re-plug for instance, and the key should
    // appear once. A device that is not composite has an empty parent path, which is skipped.
    auto dumpOnce = [&](const std::u16string& instancePath) {
        if (instancePath.empty())
            return;
        for (const std::u16string& done : dumped)
        {
            if (platform::registry::EqualNames(done, instancePath))
                return;
        }
        dumped.push_back(instancePath);
        out += DumpRegistryTree(m_registry, std::u16string(kEnumRoot) + u"\\" + instancePath);
    };
    for (const auto& device : m_devices)
    {
        dumpOnce(device->identity.ParentInstancePath());
        dumpOnce(device->identity.InstancePath());
    }
    out += DumpRegistryTree(m_registry, EndpointBuilder::kAudioRoot);
    return out;
}

// ---- Teardown ------------------------------------------------------------------------

std::vector<std::string> PnpManager::Teardown()
{
    // A second call returns an empty list. Setting the flag also makes Plug refuse new devices
    // from here on.
    if (m_tornDown)
        return {};
    m_tornDown = true;
    // No more deferred removals start; the ones started end, then the waiting ones are sent.
    platform::portcls::SetFiltersClosedHook(nullptr, nullptr);
    std::vector<PETHREAD> threads;
    {
        // The list is taken out under the lock but waited for outside it, so a hook call that is
        // still running can get the lock and finish.
        std::lock_guard guard(m_devicesLock);
        threads.swap(m_removalThreads);
    }
    for (PETHREAD thread : threads)
    {
        // The wait comes before the reference is given up, since the thread object must stay valid
        // until it has ended.
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    for (const auto& device : m_devices)
    {
        NTSTATUS status = STATUS_SUCCESS;
        // These devices still have open filter handles or lost their closing call when the hook
        // was withdrawn; they are removed now without waiting any longer.
        if (device->state == State::RemovePending)
            FinishRemoval(*device, &status);
    }
    for (const auto& device : m_devices)
    {
        if (device->state == State::Started)
        {
            const std::string name = Name(*device);
            NTSTATUS status = STATUS_SUCCESS;
            PDEVICE_OBJECT pdo = device->pdo;
            // The machine is going down: the answer is logged, and no veto is heeded.
            RunOnSystemThread("pnp", [&] { status = SendPnpRequest(pdo, IRP_MN_QUERY_REMOVE_DEVICE); });
            Append("QUERY_REMOVE " + name + " -> " + Hex(status));
            RemoveStack(*device);
            device->state = State::Disabled;
        }
    }
    for (const auto& device : m_devices)
    {
        // Gone devices had their node removed on the way there; all the others still have one.
        if (device->state != State::Gone)
            platform::km::RemoveDeviceNode(device->pdo);
    }
    m_endpoints.Stop();
    // Drivers go in reverse order of loading. The loops above leave no device Started, so
    // UnloadDriver does not refuse and the loop ends. The name is copied because UnloadDriver
    // erases the record that holds it.
    while (!m_drivers.empty())
        UnloadDriver(std::u16string(m_drivers.back()->name));
    return std::move(m_violations);
}

} // namespace sim::pnp
