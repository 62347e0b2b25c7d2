// The wave-cyclic port: Init, Notify, UnregisterSubdevice and the life of its children.
#include "platform/portcls/port_wave_cyclic.h"

#include "platform/portcls/adapter_device.h"
#include "platform/portcls/filter_description.h"
#include "platform/portcls/notify_hook.h"
#include "platform/portcls/portcls_trace.h"

namespace platform::portcls
{

// Carries one port from creation to teardown. Init takes a device, a miniport and an optional
// adapter, and binds the port once the filter description is accepted. BeginUse and EndUse then
// count users until Withdraw ends the service. Whichever of Withdraw and the last EndUse finds the
// port both withdrawn and unused releases the children; the count and flags change under
// PortClassLock, so only one of them does.
void* CPortWaveCyclic::operator new(size_t bytes) noexcept
{
    return ExAllocatePoolWithTag(NonPagedPool, bytes, kPortTag);
}

void CPortWaveCyclic::operator delete(void* block) noexcept
{
    if (block != nullptr)
        ExFreePoolWithTag(block, kPortTag);
}

CPortWaveCyclic::CPortWaveCyclic() : CUnknown(nullptr) {}

CPortWaveCyclic* CPortWaveCyclic::Create()
{
    // operator new is noexcept, so a failed allocation skips the constructor and yields null. A
    // fresh object counts no references; the one added here belongs to the caller.
    auto* port = new CPortWaveCyclic();
    if (port != nullptr)
        port->NonDelegatingAddRef();
    return port;
}

CPortWaveCyclic::~CPortWaveCyclic()
{
    // Nothing holds the port any more, so it is unbound and has no users.
    ReleaseChildren();
    if (m_device != nullptr)
        m_device->Release();
}

NTSTATUS CPortWaveCyclic::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (Interface == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Each interface base has its own address inside the object, so the cast must name the base
    // the caller will use.
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IPort) ||
        IsEqualGUID(InterfaceId, IID_IPortWaveCyclic))
        *Interface = static_cast<IPortWaveCyclic*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IUnregisterSubdevice))
        *Interface = static_cast<IUnregisterSubdevice*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IPortClassSubdevice))
        *Interface = static_cast<IPortClassSubdevice*>(this);
    else
    {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

CPortWaveCyclic* CPortWaveCyclic::FromUnknown(PUNKNOWN unknown)
{
    if (unknown == nullptr)
        return nullptr;
    PVOID subdevice = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IPortClassSubdevice, &subdevice)))
        return nullptr;
    // The downcast holds because the port answers this GUID with its own IPortClassSubdevice base.
    // The reference taken by QueryInterface passes to the caller.
    return static_cast<CPortWaveCyclic*>(static_cast<IPortClassSubdevice*>(subdevice));
}

// Drops whatever Init had taken so far, so any of the pointers may still be null. Clearing them
// lets a later Init start afresh, since Init refuses to run while m_miniport is set.
void CPortWaveCyclic::ResetAfterFailedInit()
{
    if (m_miniport != nullptr)
        m_miniport->Release();
    if (m_adapter != nullptr)
        m_adapter->Release();
    if (m_device != nullptr)
        m_device->Release();
    m_miniport = nullptr;
    m_adapter = nullptr;
    m_device = nullptr;
    m_deviceObject = nullptr;
    m_description = nullptr;
}

NTSTATUS CPortWaveCyclic::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                               PRESOURCELIST ResourceList)
{
    TRACE_ENTRY();
    (void)Irp;
    // m_initialized stays set after a withdrawal, so a port whose children are gone still refuses
    // a second Init.
    if (m_initialized || m_miniport != nullptr)
    {
        TRACE_FAILURE(STATUS_INVALID_DEVICE_REQUEST);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (DeviceObject == nullptr || UnknownMiniport == nullptr)
    {
        TRACE_FAILURE(STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    m_device = AdapterDevice::Find(DeviceObject);
    if (m_device == nullptr)
    {
        TRACE_FAILURE(STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    m_deviceObject = DeviceObject;

    PVOID miniport = nullptr;
    NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportWaveCyclic, &miniport);
    if (!NT_SUCCESS(status))
    {
        ResetAfterFailedInit();
        TRACE_FAILURE(status);
        return status;
    }
    m_miniport = static_cast<PMINIPORTWAVECYCLIC>(miniport);
    if (UnknownAdapter != nullptr)
    {
        UnknownAdapter->AddRef();
        m_adapter = UnknownAdapter;
    }

    status = m_miniport->Init(UnknownAdapter, ResourceList, this);
    if (NT_SUCCESS(status))
    {
        PPCFILTER_DESCRIPTOR description = nullptr;
        status = m_miniport->GetDescription(&description);
        if (NT_SUCCESS(status) && description == nullptr)
            status = STATUS_INVALID_PARAMETER;
        if (NT_SUCCESS(status))
        {
            std::string reason;
            status = ValidateFilterDescription(*description, &reason);
            if (!NT_SUCCESS(status))
                DbgPrint("PortCls: filter description refused: %s\n", reason.c_str());
        }
        if (NT_SUCCESS(status))
            m_description = description;
    }
    // Binding comes last, so no failure above has to unbind, and the device gets a port whose
    // description is already stored.
    if (NT_SUCCESS(status) && !m_device->BindPort(this))
        status = STATUS_INVALID_PARAMETER; // removed meanwhile: no longer a device served
    if (!NT_SUCCESS(status))
    {
        // The miniport may hold this port now; releasing it lets it go when the driver's own
        // reference goes.
        ResetAfterFailedInit();
        TRACE_FAILURE(status);
        return status;
    }
    m_initialized = true;
    TRACE_EXIT(status);
    return status;
}

void CPortWaveCyclic::Notify(PSERVICEGROUP ServiceGroup)
{
    __atomic_add_fetch(&m_notifyCount, 1, __ATOMIC_SEQ_CST);
    CallNotifyHook(this, ServiceGroup);
}

NTSTATUS CPortWaveCyclic::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown)
{
    TRACE_ENTRY();
    if (DeviceObject == nullptr || Unknown == nullptr)
    {
        TRACE_FAILURE(STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    // The port to unregister is the one behind Unknown, not necessarily this one. Either lookup
    // may fail alone, so the references they return are released separately below.
    CPortWaveCyclic* port = FromUnknown(Unknown);
    AdapterDevice* device = AdapterDevice::Find(DeviceObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (port != nullptr && device != nullptr)
        status = device->UnregisterSubdevice(port);
    if (device != nullptr)
        device->Release();
    if (port != nullptr)
        port->Release();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

bool CPortWaveCyclic::BeginUse()
{
    std::lock_guard guard(PortClassLock());
    // A withdrawn port still grants uses while earlier ones keep its children; refusal starts once
    // m_childrenReleased is set.
    if (m_childrenReleased || m_miniport == nullptr)
        return false;
    ++m_users;
    return true;
}

void CPortWaveCyclic::BeginUseLocked()
{
    ++m_users;
}

void CPortWaveCyclic::EndUse()
{
    bool release = false;
    {
        std::lock_guard guard(PortClassLock());
        --m_users;
        // With two users at Withdraw, the first EndUse goes from 2 to 1 and releases nothing; the
        // second reaches 0 and sets m_childrenReleased under the lock. The release itself waits
        // until the lock is free, as it runs miniport and adapter code.
        release = m_users == 0 && m_withdrawn && !m_childrenReleased;
        if (release)
            m_childrenReleased = true;
    }
    if (release)
        ReleaseChildren();
}

void CPortWaveCyclic::Withdraw()
{
    bool release = false;
    bool bound = false;
    {
        std::lock_guard guard(PortClassLock());
        // A repeated call stops here, so the bound reference is given back once.
        if (m_withdrawn)
            return;
        m_withdrawn = true;
        bound = m_device != nullptr && m_device->UnbindPortLocked(this);
        release = m_users == 0 && !m_childrenReleased;
        if (release)
            m_childrenReleased = true;
    }
    // The caller holds a reference, so the port outlives its children here.
    if (release)
        ReleaseChildren();
    if (bound)
        Release();
}

void CPortWaveCyclic::ReleaseChildren()
{
    // Releasing the miniport may release the miniport's reference to this port: a reference
    // of our own keeps the port until the end (inside the destructor the pair is harmless).
    AddRef();
    // Swapping in null first means that the destructor, running after an earlier release of the
    // children, finds nothing left to release.
    PMINIPORTWAVECYCLIC miniport = static_cast<PMINIPORTWAVECYCLIC>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_miniport), nullptr));
    PUNKNOWN adapter =
        static_cast<PUNKNOWN>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_adapter), nullptr));
    // The description is the miniport's own pointer, not a copy, so it is cleared before the
    // miniport goes.
    m_description = nullptr;
    if (miniport != nullptr)
        miniport->Release();
    if (adapter != nullptr)
        adapter->Release();
    Release();
}

void CPortWaveCyclic::NotifyPower(POWER_STATE state)
{
    if (m_miniport == nullptr)
        return;
    PVOID notify = nullptr;
    // A miniport without IPowerNotify is passed over silently.
    if (NT_SUCCESS(m_miniport->QueryInterface(IID_IPowerNotify, &notify)) && notify != nullptr)
    {
        static_cast<PPOWERNOTIFY>(notify)->PowerChangeNotify(state);
        static_cast<PPOWERNOTIFY>(notify)->Release();
    }
}

} // namespace platform::portcls
