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

NTSTATUS AdapterDevice::RegisterSubdevice(PCWSTR name, CPortWaveCyclic* port)
{
    TRACE_ENTRY();
    {
        std::lock_guard guard(PortClassLock());
        NTSTATUS refusal = STATUS_SUCCESS;
        if (m_removed)
            refusal = STATUS_DELETE_PENDING;
        else if (std::find(m_boundPorts.begin(), m_boundPorts.end(), port) == m_boundPorts.end())
            refusal = STATUS_INVALID_PARAMETER; // not initialised on this device, or withdrawn
        else if (m_subdevices.size() >= m_maxObjects)
            refusal = STATUS_INSUFFICIENT_RESOURCES;
        else if (std::any_of(m_subdevices.begin(), m_subdevices.end(),
                             [&](const Subdevice& entry) { return entry.port == port || SameName(entry.name, name); }))
            refusal = STATUS_OBJECT_NAME_COLLISION;
        if (!NT_SUCCESS(refusal))
        {
            TRACE_FAILURE(refusal);
            return refusal;
        }
    }

    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, name);
    Subdevice entry;
    entry.name.assign(reference.Buffer, reference.Length / sizeof(WCHAR));
    entry.port = port;
    NTSTATUS status = IoRegisterDeviceInterface(m_pdo, &KSCATEGORY_AUDIO, &reference, &entry.symbolicLink);
    if (!NT_SUCCESS(status))
    {
        TRACE_FAILURE(status);
        return status;
    }

    // The entry is in the table before the interface is announced, so that whoever listens
    // for the arrival finds the subdevice and its description.
    entry.enabled = true;
    {
        std::lock_guard guard(PortClassLock());
        if (m_removed || m_subdevices.size() >= m_maxObjects)
        {
            status = m_removed ? STATUS_DELETE_PENDING : STATUS_INSUFFICIENT_RESOURCES;
        }
        else
        {
            port->AddRef();
            m_subdevices.push_back(entry);
        }
    }
    if (!NT_SUCCESS(status))
    {
        RtlFreeUnicodeString(&entry.symbolicLink);
        TRACE_FAILURE(status);
        return status;
    }
    // The table's copy shares the buffer; the table itself may move while unlocked.
    UNICODE_STRING link = entry.symbolicLink;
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
        TRACE_FAILURE(status);
        return status;
    }
    TRACE_EXIT(status);
    return status;
}

void AdapterDevice::Withdraw(std::vector<Subdevice> subdevices)
{
    for (Subdevice& entry : subdevices)
    {
        IoSetDeviceInterfaceState(&entry.symbolicLink, FALSE);
        RtlFreeUnicodeString(&entry.symbolicLink);
        entry.port->Withdraw();
        entry.port->Release(); // the table's reference
    }
}

NTSTATUS AdapterDevice::UnregisterSubdevice(CPortWaveCyclic* port)
{
    std::vector<Subdevice> taken;
    {
        std::lock_guard guard(PortClassLock());
        auto it = std::find_if(m_subdevices.begin(), m_subdevices.end(),
                               [&](const Subdevice& entry) { return entry.port == port; });
        if (it == m_subdevices.end())
            return STATUS_NOT_FOUND;
        taken.push_back(*it);
        m_subdevices.erase(it);
    }
    Withdraw(std::move(taken));
    return STATUS_SUCCESS;
}

void AdapterDevice::SetPowerManagement(PADAPTERPOWERMANAGEMENT power)
{
    PADAPTERPOWERMANAGEMENT previous = nullptr;
    {
        std::lock_guard guard(PortClassLock());
        previous = m_power;
        m_power = power;
    }
    if (previous != nullptr)
        previous->Release();
}

PADAPTERPOWERMANAGEMENT AdapterDevice::PowerManagement()
{
    std::lock_guard guard(PortClassLock());
    if (m_power != nullptr)
        m_power->AddRef();
    return m_power;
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

void AdapterDevice::WithdrawSubdevices()
{
    std::vector<Subdevice> taken;
    {
        std::lock_guard guard(PortClassLock());
        taken.swap(m_subdevices);
    }
    Withdraw(std::move(taken));
}

void AdapterDevice::Remove()
{
    std::vector<Subdevice> taken;
    std::vector<CPortWaveCyclic*> bound;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    {
        std::lock_guard guard(PortClassLock());
        m_removed = true;
        taken.swap(m_subdevices);
        bound = m_boundPorts; // each port unbinds itself as it is withdrawn
        for (CPortWaveCyclic* port : bound)
            port->AddRef();
        power = m_power;
        m_power = nullptr;
    }
    Withdraw(std::move(taken));
    // Ports initialised on the device but never registered (or whose registration failed):
    // withdrawing them releases their miniports, which release the ports.
    for (CPortWaveCyclic* port : bound)
    {
        port->Withdraw();
        port->Release();
    }
    if (power != nullptr)
        power->Release();
    std::lock_guard guard(PortClassLock());
    m_fdo = nullptr;
    m_lower = nullptr;
}

} // namespace platform::portcls
