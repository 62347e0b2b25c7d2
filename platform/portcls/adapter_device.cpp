// The port-class record of one functional device object: its subdevice table, the ports
// bound to it and its power registration.
#include "platform/portcls/adapter_device.h"

#include "platform/km/kernel.h"
#include "platform/portcls/port_wave_cyclic.h"
#include "platform/portcls/portcls_trace.h"

#include <ksmedia.h>

#include <algorithm>

namespace platform::portcls
{

std::mutex& PortClassLock()
{
    static std::mutex lock;
    return lock;
}

// Every live record, with the generation of the kernel it belongs to: a record a finished
// machine left behind (its pool is gone) is never looked at again.
struct DeviceRecords
{
    struct Entry
    {
        AdapterDevice* device;
        uint64_t generation;
    };
    static std::vector<Entry>& List()
    {
        static std::vector<Entry> list;
        return list;
    }
};

namespace
{

uint64_t CurrentGeneration()
{
    platform::km::Kernel* kernel = platform::km::Kernel::TryGet();
    return kernel != nullptr ? kernel->Generation() : 0;
}

bool SameName(const std::u16string& a, PCWSTR b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i)
        if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i]))
            return false;
    return i == a.size() && b[i] == 0;
}

} // namespace

void* AdapterDevice::operator new(size_t bytes) noexcept
{
    return ExAllocatePoolWithTag(NonPagedPool, bytes, kDeviceTag);
}

void AdapterDevice::operator delete(void* block) noexcept
{
    if (block != nullptr)
        ExFreePoolWithTag(block, kDeviceTag);
}

AdapterDevice* AdapterDevice::Create(PDEVICE_OBJECT fdo, PDEVICE_OBJECT pdo, PDEVICE_OBJECT lower,
                                     PCPFNSTARTDEVICE startDevice, ULONG maxObjects)
{
    auto* device = new AdapterDevice();
    if (device == nullptr)
        return nullptr;
    device->m_fdo = fdo;
    device->m_pdo = pdo;
    device->m_lower = lower;
    device->m_startDevice = startDevice;
    device->m_maxObjects = maxObjects;
    device->m_generation = CurrentGeneration();
    KeInitializeMutex(&device->m_changeLock, 0);
    auto* extension = static_cast<PortClassExtension*>(fdo->DeviceExtension);
    extension->Signature = kPortClassSignature;
    extension->Device = device;

    std::lock_guard guard(PortClassLock());
    auto& list = DeviceRecords::List();
    const uint64_t generation = device->m_generation;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const DeviceRecords::Entry& entry) { return entry.generation != generation; }),
               list.end());
    list.push_back({device, generation});
    return device;
}

AdapterDevice* AdapterDevice::Find(PDEVICE_OBJECT device, bool orPdo)
{
    if (device == nullptr)
        return nullptr;
    const uint64_t generation = CurrentGeneration();
    std::lock_guard guard(PortClassLock());
    for (const DeviceRecords::Entry& entry : DeviceRecords::List())
    {
        if (entry.generation != generation || entry.device->m_removed)
            continue;
        if (entry.device->m_fdo == device || (orPdo && entry.device->m_pdo == device))
        {
            InterlockedIncrement(&entry.device->m_refs);
            return entry.device;
        }
    }
    return nullptr;
}

AdapterDevice::~AdapterDevice()
{
    std::lock_guard guard(PortClassLock());
    auto& list = DeviceRecords::List();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const DeviceRecords::Entry& entry) { return entry.device == this; }),
               list.end());
}

void AdapterDevice::AddRef()
{
    InterlockedIncrement(&m_refs);
}

void AdapterDevice::Release()
{
    if (InterlockedDecrement(&m_refs) == 0)
        delete this;
}

bool AdapterDevice::BindPort(CPortWaveCyclic* port)
{
    port->AddRef();
    {
        std::lock_guard guard(PortClassLock());
        if (!m_removed)
        {
            m_boundPorts.push_back(port);
            return true;
        }
    }
    port->Release();
    return false;
}

bool AdapterDevice::UnbindPortLocked(CPortWaveCyclic* port)
{
    auto it = std::find(m_boundPorts.begin(), m_boundPorts.end(), port);
    if (it == m_boundPorts.end())
        return false;
    m_boundPorts.erase(it);
    return true;
}

NTSTATUS AdapterDevice::CheckRegistrationLocked(PCWSTR name, CPortWaveCyclic* port) const
{
    if (m_removed)
        return STATUS_INVALID_PARAMETER; // no longer a device this driver serves
    if (std::find(m_boundPorts.begin(), m_boundPorts.end(), port) == m_boundPorts.end())
        return STATUS_INVALID_PARAMETER; // not initialised on this device, or withdrawn
    if (m_subdevices.size() >= m_maxObjects)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (std::any_of(m_subdevices.begin(), m_subdevices.end(),
                    [&](const Subdevice& entry) { return entry.port == port || SameName(entry.name, name); }))
        return STATUS_OBJECT_NAME_COLLISION;
    return STATUS_SUCCESS;
}

NTSTATUS AdapterDevice::RegisterSubdevice(PCWSTR name, CPortWaveCyclic* port)
{
    TRACE_ENTRY();
    // The change lock keeps every other change of the table (and so every free of a link the
    // table holds) out until the interface is enabled.
    Lock();
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard guard(PortClassLock());
        status = CheckRegistrationLocked(name, port);
    }
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, name);
    UNICODE_STRING link{};
    if (NT_SUCCESS(status))
        status = IoRegisterDeviceInterface(m_pdo, &KSCATEGORY_AUDIO, &reference, &link);

    // The entry is in the table before the interface is announced, so that whoever listens
    // for the arrival finds the subdevice and its description.
    bool enable = false;
    if (NT_SUCCESS(status))
    {
        std::lock_guard guard(PortClassLock());
        status = CheckRegistrationLocked(name, port);
        if (NT_SUCCESS(status))
        {
            Subdevice entry;
            entry.name.assign(reference.Buffer, reference.Length / sizeof(WCHAR));
            entry.symbolicLink = link;
            entry.port = port;
            // A device pulled out meanwhile keeps a late registration disabled: the removal
            // withdraws it with the rest.
            entry.enabled = !m_surpriseRemoved;
            enable = entry.enabled;
            port->AddRef(); // the table's reference
            m_subdevices.push_back(std::move(entry));
        }
    }
    if (!NT_SUCCESS(status))
    {
        if (link.Buffer != nullptr)
            RtlFreeUnicodeString(&link);
        Unlock();
        TRACE_FAILURE(status);
        return status;
    }

    if (enable)
        status = IoSetDeviceInterfaceState(&link, TRUE);
    if (!NT_SUCCESS(status))
    {
        // Not published: the entry goes, the port stays bound to the device.
        std::vector<Subdevice> taken;
        {
            std::lock_guard guard(PortClassLock());
            auto it = std::find_if(m_subdevices.begin(), m_subdevices.end(),
                                   [&](const Subdevice& candidate) { return candidate.port == port; });
            if (it != m_subdevices.end())
            {
                taken.push_back(*it);
                m_subdevices.erase(it);
            }
        }
        for (Subdevice& failed : taken)
        {
            RtlFreeUnicodeString(&failed.symbolicLink);
            failed.port->Release();
        }
    }
    Unlock();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

void AdapterDevice::Withdraw(std::vector<Subdevice> subdevices)
{
    for (Subdevice& entry : subdevices)
    {
        if (entry.enabled)
            IoSetDeviceInterfaceState(&entry.symbolicLink, FALSE);
        RtlFreeUnicodeString(&entry.symbolicLink);
        entry.port->Withdraw();
        entry.port->Release(); // the table's reference
    }
}

NTSTATUS AdapterDevice::UnregisterSubdevice(CPortWaveCyclic* port)
{
    Lock();
    std::vector<Subdevice> taken;
    {
        std::lock_guard guard(PortClassLock());
        auto it = std::find_if(m_subdevices.begin(), m_subdevices.end(),
                               [&](const Subdevice& entry) { return entry.port == port; });
        if (it != m_subdevices.end())
        {
            taken.push_back(*it);
            m_subdevices.erase(it);
        }
    }
    const NTSTATUS status = taken.empty() ? STATUS_NOT_FOUND : STATUS_SUCCESS;
    Withdraw(std::move(taken));
    Unlock();
    return status;
}

void AdapterDevice::SetPowerManagement(PADAPTERPOWERMANAGEMENT power)
{
    PADAPTERPOWERMANAGEMENT previous = nullptr;
    Lock();
    {
        std::lock_guard guard(PortClassLock());
        previous = m_power;
        m_power = power;
    }
    Unlock();
    // No reader can be taking a reference on it now: readers hold the change lock.
    if (previous != nullptr)
        previous->Release();
}

PADAPTERPOWERMANAGEMENT AdapterDevice::PowerManagement()
{
    Lock();
    PADAPTERPOWERMANAGEMENT power = nullptr;
    {
        std::lock_guard guard(PortClassLock());
        power = m_power;
    }
    // The adapter's AddRef is the driver's code: called without PortClassLock, while the
    // change lock keeps the registration (and its reference) in place.
    if (power != nullptr)
        power->AddRef();
    Unlock();
    return power;
}

DEVICE_POWER_STATE AdapterDevice::PowerState()
{
    std::lock_guard guard(PortClassLock());
    return m_powerState;
}

void AdapterDevice::SetPowerState(DEVICE_POWER_STATE state)
{
    std::lock_guard guard(PortClassLock());
    m_powerState = state;
}

std::vector<CPortWaveCyclic*> AdapterDevice::RegisteredPorts()
{
    std::vector<CPortWaveCyclic*> ports;
    std::lock_guard guard(PortClassLock());
    for (const Subdevice& entry : m_subdevices)
    {
        entry.port->AddRef();
        entry.port->BeginUseLocked();
        ports.push_back(entry.port);
    }
    return ports;
}

bool AdapterDevice::AddFilterLocked()
{
    if (m_removed || m_surpriseRemoved || m_queried)
        return false;
    ++m_openFilters;
    return true;
}

bool AdapterDevice::RemoveFilterLocked()
{
    return --m_openFilters == 0;
}

bool AdapterDevice::QueryRemoveOrStop()
{
    std::lock_guard guard(PortClassLock());
    if (m_openFilters != 0)
        return false;
    m_queried = true;
    return true;
}

void AdapterDevice::CancelQuery()
{
    std::lock_guard guard(PortClassLock());
    m_queried = false;
}

void AdapterDevice::WithdrawSubdevices()
{
    Lock();
    std::vector<Subdevice> taken;
    {
        std::lock_guard guard(PortClassLock());
        m_surpriseRemoved = true;
        taken.swap(m_subdevices);
    }
    Withdraw(std::move(taken));
    Unlock();
}

void AdapterDevice::WithdrawAll(bool removing)
{
    Lock();
    std::vector<Subdevice> taken;
    std::vector<CPortWaveCyclic*> bound;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    {
        std::lock_guard guard(PortClassLock());
        if (removing)
            m_removed = true;
        m_queried = false;
        taken.swap(m_subdevices);
        bound = m_boundPorts; // each port unbinds itself as it is withdrawn
        for (CPortWaveCyclic* port : bound)
            port->AddRef();
        power = m_power;
        m_power = nullptr;
        m_powerState = PowerDeviceD3;
    }
    Withdraw(std::move(taken));
    // Ports initialised on the device but never registered (or whose registration failed):
    // withdrawing them releases their miniports, which release the ports.
    for (CPortWaveCyclic* port : bound)
    {
        port->Withdraw();
        port->Release();
    }
    Unlock();
    // Last, so that the miniports let go of the adapter before the registration does.
    if (power != nullptr)
        power->Release();
}

void AdapterDevice::Stop()
{
    WithdrawAll(false);
}

void AdapterDevice::Remove()
{
    WithdrawAll(true);
    std::lock_guard guard(PortClassLock());
    m_fdo = nullptr;
    m_lower = nullptr;
}

void AdapterDevice::Lock()
{
    KeWaitForSingleObject(&m_changeLock, Executive, KernelMode, FALSE, nullptr);
}

void AdapterDevice::Unlock()
{
    KeReleaseMutex(&m_changeLock, FALSE);
}

} // namespace platform::portcls
