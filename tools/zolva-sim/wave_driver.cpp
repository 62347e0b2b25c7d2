// The stand-in adapter driver: DriverEntry, AddDevice and StartDevice as the adapter does them,
// with an adapter that holds the device's model and filter description and a miniport that
// hands the description to the port.
#include "tools/zolva-sim/wave_driver.h"

#include "driver/filter/usb_audio_filter.h"
#include "driver/usb/usb_audio.h"

namespace zolvasim
{
namespace
{

// The stand-in adapter's private interface: the miniport finds the description through it.
inline constexpr GUID IID_IWaveStandInAdapter =
    DEFINE_GUID_VALUE(0x5B1E7A40, 0x2D6C, 0x4E8B, 0x9F, 0x31, 0x6A, 0x0C, 0x44, 0x19, 0x2E, 0x77);

// StartDevice is handed the functional device object, but the model needs the physical one. A
// single global carries it over, so a second AddDevice before the start replaces the first device.
PDEVICE_OBJECT g_physicalDevice = nullptr; // from AddDevice, read by the next StartDevice
NTSTATUS g_lastStartStatus = STATUS_SUCCESS;

// Owns the device model and the filter description built from it. The description stays valid as
// long as someone holds a reference to the adapter.
class CWaveAdapter : public IUnknown, public CUnknown
{
public:
    // The destructor calls FreeFilter even if Init failed before BuildFilter ran, so the
    // description has to start out zeroed.
    explicit CWaveAdapter(PUNKNOWN Outer) : CUnknown(Outer) { RtlZeroMemory(&m_filter, sizeof(m_filter)); }
    // The destructor's body runs before the members are destroyed, so the model is still alive
    // while the filter is freed.
    ~CWaveAdapter() override { CUsbAudioFilter(m_model).FreeFilter(&m_filter); }
    DECLARE_STD_UNKNOWN()

    NTSTATUS Init(PDEVICE_OBJECT PhysicalDevice)
    {
        // Each step runs only if the one before it succeeded, and the first failure is what
        // StartDevice gets back.
        NTSTATUS status = m_model.Init(PhysicalDevice, 0);
        if (NT_SUCCESS(status))
            status = m_model.SelectConfiguration();
        if (NT_SUCCESS(status))
            status = CUsbAudioFilter(m_model).BuildFilter(&m_filter);
        return status;
    }
    PPCFILTER_DESCRIPTOR Filter() { return &m_filter; }

private:
    CUSBAudioCL m_model;
    PCFILTER_DESCRIPTOR m_filter;
};

NTSTATUS CWaveAdapter::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IWaveStandInAdapter))
    {
        *Interface = static_cast<IUnknown*>(this);
        // The reference added here belongs to the caller; the miniport keeps it and releases it in
        // its destructor.
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

class CWaveMiniport : public IMiniportWaveCyclic, public CUnknown
{
public:
    explicit CWaveMiniport(PUNKNOWN Outer) : CUnknown(Outer) {}
    ~CWaveMiniport() override
    {
        // Both pointers are still null if Init never ran or failed at the query.
        if (m_adapter != nullptr)
            m_adapter->Release();
        if (m_port != nullptr)
            m_port->Release();
    }
    DECLARE_STD_UNKNOWN()

    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC Port) override
    {
        PVOID adapter = nullptr;
        NTSTATUS status = UnknownAdapter->QueryInterface(IID_IWaveStandInAdapter, &adapter);
        if (!NT_SUCCESS(status))
            return status;
        // The pointer left the adapter as an IUnknown, so it must become an IUnknown again before
        // the downcast; a direct cast from void would skip the base-class adjustment.
        m_adapter = static_cast<CWaveAdapter*>(static_cast<IUnknown*>(adapter));
        m_port = Port;
        // Unlike the adapter pointer, which the query already referenced, the port is only passed
        // in and needs a reference of its own.
        m_port->AddRef();
        return STATUS_SUCCESS;
    }
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override
    {
        *Description = m_adapter->Filter();
        return STATUS_SUCCESS;
    }
    // The stand-in negotiates no formats and opens no streams.
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT, PDMACHANNEL*,
                       PSERVICEGROUP*) override
    {
        return STATUS_NOT_SUPPORTED;
    }

private:
    CWaveAdapter* m_adapter = nullptr;
    PPORTWAVECYCLIC m_port = nullptr;
};

NTSTATUS CWaveMiniport::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniport) ||
        IsEqualGUID(InterfaceId, IID_IMiniportWaveCyclic))
    {
        *Interface = static_cast<IMiniportWaveCyclic*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList)
{
    auto* adapter = new CWaveAdapter(nullptr);
    // A CUnknown starts with a count of zero, so this local reference keeps the adapter alive
    // until the Release at the end.
    adapter->AddRef();
    NTSTATUS status = adapter->Init(g_physicalDevice);
    PPORT port = nullptr;
    if (NT_SUCCESS(status))
        status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (NT_SUCCESS(status))
    {
        auto* miniport = new CWaveMiniport(nullptr);
        miniport->AddRef();
        status = port->Init(DeviceObject, Irp, static_cast<IMiniportWaveCyclic*>(miniport),
                            static_cast<IUnknown*>(adapter), ResourceList);
        if (NT_SUCCESS(status))
        {
            // PcRegisterSubdevice takes a pointer to writable characters, hence a local array
            // instead of a literal.
            WCHAR name[] = u"Wave";
            status = PcRegisterSubdevice(DeviceObject, name, port);
        }
        miniport->Release();
    }
    if (port != nullptr)
        port->Release();
    adapter->Release();
    // Stored on success and failure alike, so WaveDriverLastStartStatus also tells why a start was
    // refused.
    g_lastStartStatus = status;
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    // The 1 allows a single subdevice, and the 0 asks for the default device extension size.
    NTSTATUS status = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, 1, 0);
    if (NT_SUCCESS(status))
        g_physicalDevice = PhysicalDeviceObject;
    return status;
}

} // namespace

NTSTATUS WaveDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
}

NTSTATUS WaveDriverLastStartStatus()
{
    return g_lastStartStatus;
}

} // namespace zolvasim
