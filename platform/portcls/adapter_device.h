// What the port-class driver keeps for one functional device object made by
// PcAddAdapterDevice: the adapter's StartDevice, the subdevice table, the ports initialised on
// the device and the power registration. Private to platform/portcls.
//
// The record is reference-counted and outlives its device object while a port or a filter
// handle still names it; once removed it refuses new work, and the routines that look a
// device up treat it as one the port-class driver does not serve.
//
// Locking: one lock (PortClassLock) guards every record's tables and state and the list of
// records; nothing calls out of the port-class driver (into the driver, the I/O manager or
// the device interface routines) while holding it. Each record also has a sleeping lock (a
// kernel mutex, recursive for its owner) that serialises the changes of its subdevice table
// and of its power registration: register, unregister, surprise removal, stop and removal,
// and the reads of the power registration that take a reference on the adapter. It is held
// across the calls out that those changes make (interface registration and state, releasing
// ports and through them the driver's objects), so those calls may come back into these
// routines on the same thread. Every routine runs at PASSIVE_LEVEL.
#pragma once

#include <portcls.h>

#include <mutex>
#include <string>
#include <vector>

namespace platform::portcls
{

class CPortWaveCyclic;

std::mutex& PortClassLock();

class AdapterDevice
{
public:
    // A registered subdevice: its interface and the port the table holds a reference to.
    struct Subdevice
    {
        std::u16string name;
        UNICODE_STRING symbolicLink{}; // from IoRegisterDeviceInterface; freed when withdrawn
        CPortWaveCyclic* port = nullptr;
        bool enabled = false;
    };

    // Makes the record of a new functional device object and installs it in the device's
    // extension; NULL when pool refuses. The record starts with one reference (the device's).
    static AdapterDevice* Create(PDEVICE_OBJECT fdo, PDEVICE_OBJECT pdo, PDEVICE_OBJECT lower,
                                 PCPFNSTARTDEVICE startDevice, ULONG maxObjects);
    // The record of a functional device object this driver made (of the running machine),
    // with a reference; NULL for any other device. `orPdo`: also match the physical device
    // object the record's device sits on.
    static AdapterDevice* Find(PDEVICE_OBJECT device, bool orPdo = false);

    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    void AddRef();
    void Release();

    PDEVICE_OBJECT Fdo() const { return m_fdo; }
    PDEVICE_OBJECT Pdo() const { return m_pdo; }
    PDEVICE_OBJECT Lower() const { return m_lower; }
    PCPFNSTARTDEVICE StartDevice() const { return m_startDevice; }

    // Under PortClassLock.
    bool RemovedLocked() const { return m_removed; }
    // Surprise-removed or removed: requests on its filters are answered STATUS_DEVICE_REMOVED.
    bool GoneLocked() const { return m_removed || m_surpriseRemoved; }
    // Filter handles of the device whose objects exist (a request in flight may hold one
    // whose handle was closed already).
    ULONG OpenFiltersLocked() const { return m_openFilters; }
    // A filter object of the device was made; FALSE (nothing counted) once an orderly removal
    // or stop was agreed, or the device is gone.
    bool AddFilterLocked();
    // A filter object went; TRUE when it was the last.
    bool RemoveFilterLocked();
    std::vector<Subdevice>& SubdevicesLocked() { return m_subdevices; }

    // A port initialised on this device: the device holds a reference until the port is
    // withdrawn. FALSE (nothing held) once the device is removed.
    bool BindPort(CPortWaveCyclic* port);
    // Under PortClassLock: forgets a bound port; TRUE when it was bound (its reference is
    // then the caller's to release).
    bool UnbindPortLocked(CPortWaveCyclic* port);

    // Registers and enables the port's interface (see PcRegisterSubdevice). On a device that
    // was surprise-removed the entry is made but its interface stays disabled. A device
    // removed meanwhile answers STATUS_INVALID_PARAMETER, as for a device not served.
    NTSTATUS RegisterSubdevice(PCWSTR name, CPortWaveCyclic* port);
    // Withdraws the port's subdevice: interface disabled, entry removed, port withdrawn.
    // STATUS_NOT_FOUND when the port is not registered here.
    NTSTATUS UnregisterSubdevice(CPortWaveCyclic* port);

    void SetPowerManagement(PADAPTERPOWERMANAGEMENT power); // takes the caller's reference
    // The registered interface with a reference, or NULL.
    PADAPTERPOWERMANAGEMENT PowerManagement();
    DEVICE_POWER_STATE PowerState();
    void SetPowerState(DEVICE_POWER_STATE state);
    // The ports of the registered subdevices, each with a reference and a use (release both
    // with CPortWaveCyclic::EndUse then Release).
    std::vector<CPortWaveCyclic*> RegisteredPorts();

    // QUERY_REMOVE and QUERY_STOP: agreed (TRUE) only while no filter handle is open; no
    // new filter opens until CancelQuery or the stop or removal itself.
    bool QueryRemoveOrStop();
    void CancelQuery();

    // Surprise removal: withdraws every registered subdevice; a subdevice registered later
    // stays disabled, and requests on open filters are refused from now on.
    void WithdrawSubdevices();
    // Stop: withdraws every subdevice and every port bound to the device and releases the
    // power registration, so that the next start builds them anew.
    void Stop();
    // Removal: as Stop, and forgets the device object (the caller detaches and deletes it).
    void Remove();

private:
    AdapterDevice() = default;
    ~AdapterDevice();
    void Withdraw(std::vector<Subdevice> subdevices);
    void WithdrawAll(bool removing);
    // Under PortClassLock: what refuses a registration, STATUS_SUCCESS when nothing does.
    NTSTATUS CheckRegistrationLocked(PCWSTR name, CPortWaveCyclic* port) const;
    void Lock();
    void Unlock();

    LONG m_refs = 1;
    PDEVICE_OBJECT m_fdo = nullptr;
    PDEVICE_OBJECT m_pdo = nullptr;
    PDEVICE_OBJECT m_lower = nullptr;
    PCPFNSTARTDEVICE m_startDevice = nullptr;
    ULONG m_maxObjects = 0;
    uint64_t m_generation = 0; // of the kernel that made it
    KMUTEX m_changeLock;       // the sleeping lock (see the top)

    // Guarded by PortClassLock.
    bool m_removed = false;
    bool m_surpriseRemoved = false;
    bool m_queried = false; // QUERY_REMOVE or QUERY_STOP agreed, not cancelled
    ULONG m_openFilters = 0;
    std::vector<Subdevice> m_subdevices;
    std::vector<CPortWaveCyclic*> m_boundPorts;
    PADAPTERPOWERMANAGEMENT m_power = nullptr; // also changed only under m_changeLock
    DEVICE_POWER_STATE m_powerState = PowerDeviceD3;

    friend struct DeviceRecords;
};

// The first bytes of a port-class functional device object's extension.
struct PortClassExtension
{
    ULONG Signature; // kPortClassSignature
    AdapterDevice* Device;
};
constexpr ULONG kPortClassSignature = 'dFcP'; // "PcFd"
static_assert(sizeof(PortClassExtension) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

// Pool tags of the port-class driver's own objects, as the kernel shows them.
constexpr ULONG kDeviceTag = 'vDcP';       // "PcDv": device records
constexpr ULONG kPortTag = 'tPcP';         // "PcPt": ports
constexpr ULONG kServiceGroupTag = 'gScP'; // "PcSg": service groups
constexpr ULONG kResourceListTag = 'lRcP'; // "PcRl": resource lists
constexpr ULONG kPropertyTag = 'rPcP';     // "PcPr": property request buffers
constexpr ULONG kFormatTag = 'fDcP';       // "PcDf": a pin's data-format copies

} // namespace platform::portcls
