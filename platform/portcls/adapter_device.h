// What the port-class driver keeps for one functional device object made by
// PcAddAdapterDevice: the adapter's StartDevice, the subdevice table, the ports initialised on
// the device and the power registration. Private to platform/portcls.
//
// The record is reference-counted and outlives its device object while a port still names it
// (a filter handle may be open after the device is removed); once removed it refuses new work.
//
// Locking: one lock (PortClassLock) guards every record's tables and state and the list of
// records; nothing calls out of the port-class driver (into the driver, the I/O manager or
// the device interface routines) while holding it. Every routine runs at PASSIVE_LEVEL.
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
    std::vector<Subdevice>& SubdevicesLocked() { return m_subdevices; }

    // A port initialised on this device: the device holds a reference until the port is
    // withdrawn. FALSE (nothing held) once the device is being removed.
    bool BindPort(CPortWaveCyclic* port);
    // Under PortClassLock: forgets a bound port; TRUE when it was bound (its reference is
    // then the caller's to release).
    bool UnbindPortLocked(CPortWaveCyclic* port);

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

    // Surprise removal: withdraws every registered subdevice.
    void WithdrawSubdevices();
    // Removal: withdraws every subdevice, every port bound to the device and the power
    // registration, and forgets the device object (the caller detaches and deletes it).
    void Remove();

private:
    AdapterDevice() = default;
    ~AdapterDevice();
    void Withdraw(std::vector<Subdevice> subdevices);

    LONG m_refs = 1;
    PDEVICE_OBJECT m_fdo = nullptr;
    PDEVICE_OBJECT m_pdo = nullptr;
    PDEVICE_OBJECT m_lower = nullptr;
    PCPFNSTARTDEVICE m_startDevice = nullptr;
    ULONG m_maxObjects = 0;
    uint64_t m_generation = 0; // of the kernel that made it

    // Guarded by PortClassLock.
    bool m_removed = false;
    std::vector<Subdevice> m_subdevices;
    std::vector<CPortWaveCyclic*> m_boundPorts;
    PADAPTERPOWERMANAGEMENT m_power = nullptr;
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

} // namespace platform::portcls
