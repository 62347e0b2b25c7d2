// The wave-cyclic port: the port-class side of one subdevice. It holds the miniport and the
// adapter's unknown from Init, validates the miniport's filter description, serves the
// filter's property requests through the description's automation tables, and hands the
// streams' service requests (Notify) to the audio engine. Private to platform/portcls.
//
// Life: the device holds the port from Init (bound) and while it is registered; filter
// handles hold it too. The port is withdrawn when it is unregistered or its device removed;
// once withdrawn and without users (open filters, listings in use, power notifications in
// flight) it releases its miniport and adapter, which breaks the miniport's own reference
// back to the port. PASSIVE_LEVEL unless a method says otherwise.
#pragma once

#include <portcls.h>

#include <vector>

namespace platform::portcls
{

class AdapterDevice;

// How the port-class driver recognises its own ports behind an unknown.
inline constexpr GUID IID_IPortClassSubdevice =
    DEFINE_GUID_VALUE(0x7C1B6E42, 0x3F0D, 0x4B8E, 0x9C, 0x21, 0x5A, 0x6E, 0x0B, 0x73, 0xD4, 0x19);
struct IPortClassSubdevice : IUnknown
{
};

class CPortWaveCyclic final : public IPortWaveCyclic,
                              public IUnregisterSubdevice,
                              public IPortClassSubdevice,
                              public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();

    // NULL without memory ("PcPt" non-paged pool).
    static CPortWaveCyclic* Create();
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    // The port behind an unknown, with a reference; NULL when the unknown is not a port.
    static CPortWaveCyclic* FromUnknown(PUNKNOWN unknown);

    // IPort / IPortWaveCyclic
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                  PRESOURCELIST ResourceList) override;
    void Notify(PSERVICEGROUP ServiceGroup) override;
    // IUnregisterSubdevice
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;

    // A use keeps the miniport and the description: FALSE when the children are gone
    // already. The last EndUse of a withdrawn port releases the children.
    bool BeginUse();
    void EndUse();
    // Under PortClassLock: a use for a port that the caller found in a table it holds.
    void BeginUseLocked();

    // The device withdrew the port (unregistration or removal): the device's bound reference
    // goes, and the children go once the port has no users.
    void Withdraw();

    // Valid during a use.
    PMINIPORTWAVECYCLIC Miniport() const { return m_miniport; }
    const PCFILTER_DESCRIPTOR* Description() const { return m_description; }
    AdapterDevice* Device() const { return m_device; }
    bool IsInitialized() const { return m_initialized; }

    // Tells the miniport of a device power change when it answers IPowerNotify. During a use.
    void NotifyPower(POWER_STATE state);

    // Open pin instances per pin id across the port's filters (GLOBALCINSTANCES and the
    // global instance limit). Under PortClassLock; sized on the first pin.
    std::vector<ULONG>& PinInstancesLocked() { return m_pinInstances; }

    // Service requests seen (IPortWaveCyclic::Notify); any IRQL.
    ULONG NotifyCount() const { return static_cast<ULONG>(__atomic_load_n(&m_notifyCount, __ATOMIC_SEQ_CST)); }

private:
    CPortWaveCyclic();
    ~CPortWaveCyclic() override;
    void ReleaseChildren();
    void ResetAfterFailedInit();

    AdapterDevice* m_device = nullptr; // one reference, from Init
    PDEVICE_OBJECT m_deviceObject = nullptr;
    PMINIPORTWAVECYCLIC m_miniport = nullptr; // one reference, from Init
    PUNKNOWN m_adapter = nullptr;             // one reference, from Init
    PPCFILTER_DESCRIPTOR m_description = nullptr;
    bool m_initialized = false;

    // Guarded by PortClassLock.
    LONG m_users = 0;
    bool m_withdrawn = false;
    bool m_childrenReleased = false;
    std::vector<ULONG> m_pinInstances;

    LONG m_notifyCount = 0;
};

} // namespace platform::portcls
