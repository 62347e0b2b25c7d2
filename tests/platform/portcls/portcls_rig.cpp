// The test adapter driver and its bus device (portcls_rig.h).
#include "tests/platform/portcls/portcls_rig.h"

#include <ksmedia.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace test
{

namespace
{

std::unique_ptr<Rig> g_rig;

DriverLog& TheLog()
{
    static DriverLog log;
    return log;
}

void Record(const std::string& event)
{
    TheLog().events.push_back(event);
}

// ---------------------------------------------------------------------------------------
// The adapter: power management only.
class TestAdapter final : public IAdapterPowerManagement, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    TestAdapter() : CUnknown(nullptr) { ++TheLog().adaptersAlive; }
    ~TestAdapter() override
    {
        --TheLog().adaptersAlive;
        Record("adapter ~");
    }
    static void* operator new(size_t bytes) noexcept { return ExAllocatePoolWithTag(NonPagedPool, bytes, kAdapterTag); }
    static void operator delete(void* block) noexcept { ExFreePoolWithTag(block, kAdapterTag); }

    void PowerChangeState(POWER_STATE NewState) override
    {
        Record("adapter PowerChangeState " + std::to_string(NewState.DeviceState));
    }
    NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) override
    {
        Record("adapter QueryPowerChangeState " + std::to_string(NewStateQuery.DeviceState));
        return NewStateQuery.DeviceState == PowerDeviceD1 ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override
    {
        Record("adapter QueryDeviceCapabilities address " + std::to_string(PowerDeviceCaps->Address));
        PowerDeviceCaps->SurpriseRemovalOK = 1;
        return STATUS_SUCCESS;
    }
};

NTSTATUS TestAdapter::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IAdapterPowerManagement))
    {
        *Interface = static_cast<IAdapterPowerManagement*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------------------
// The standard description.
constexpr GUID kTestSet = DEFINE_GUID_VALUE(0x0E4C1D2B, 0x1111, 0x4222, 0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66);

NTSTATUS FilterHandler(PPCPROPERTY_REQUEST request)
{
    Rig& rig = CurrentRig();
    SeenRequest seen;
    seen.majorTarget = request->MajorTarget;
    seen.minorTarget = request->MinorTarget;
    seen.node = request->Node;
    seen.item = request->PropertyItem;
    seen.verb = request->Verb;
    if (request->InstanceSize != 0)
        seen.instance.assign(static_cast<UCHAR*>(request->Instance),
                             static_cast<UCHAR*>(request->Instance) + request->InstanceSize);
    if (request->Value != nullptr)
        seen.valueOnEntry.assign(static_cast<UCHAR*>(request->Value),
                                 static_cast<UCHAR*>(request->Value) + request->ValueSize);
    seen.valueSize = request->ValueSize;
    seen.valueIsNull = request->Value == nullptr;
    seen.irql = KeGetCurrentIrql();
    rig.requests.push_back(seen);

    NTSTATUS status = STATUS_SUCCESS;
    if (request->PropertyItem->Id == 2 && rig.inRequest)
        status = rig.inRequest(static_cast<TestMiniport*>(reinterpret_cast<PMINIPORTWAVECYCLIC>(request->MajorTarget)));
    if (NT_SUCCESS(status) && (request->Verb & KSPROPERTY_TYPE_GET))
    {
        const ULONG needed = static_cast<ULONG>(rig.answer.size());
        if (request->ValueSize < needed)
        {
            request->ValueSize = needed;
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(request->Value, rig.answer.data(), needed);
        request->ValueSize = needed;
    }
    if (NT_SUCCESS(status) && (request->Verb & KSPROPERTY_TYPE_SET) && !rig.setWriteBack.empty() &&
        request->ValueSize >= rig.setWriteBack.size())
    {
        std::memcpy(request->Value, rig.setWriteBack.data(), rig.setWriteBack.size());
        request->ValueSize = static_cast<ULONG>(rig.setWriteBack.size());
    }
    return status;
}

const PCPROPERTY_ITEM kFilterItems[] = {
    {&kTestSet, 0, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, FilterHandler},
    {&kTestSet, 1, KSPROPERTY_TYPE_SET, FilterHandler},
    {&kTestSet, 2, KSPROPERTY_TYPE_GET, FilterHandler},
    {&kTestSet, 3, KSPROPERTY_TYPE_GET, nullptr},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kFilterTable, kFilterItems);

const PCPROPERTY_ITEM kVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, FilterHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kVolumeTable, kVolumeItems);

KSDATARANGE_AUDIO MakeAudioRange(ULONG flags, ULONG bits, ULONG minRate, ULONG maxRate)
{
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.Flags = flags;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = bits;
    range.MaximumBitsPerSample = bits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return range;
}

struct StandardFilter
{
    KSDATARANGE_AUDIO range16 = MakeAudioRange(0, 16, 44100, 48000);
    KSDATARANGE_AUDIO range24 = MakeAudioRange(KSDATARANGE_ATTRIBUTES, 24, 96000, 96000);
    KSATTRIBUTE attribute{sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
    PKSATTRIBUTE attributes[1] = {&attribute};
    KSATTRIBUTE_LIST attributeList{1, attributes};
    PKSDATARANGE renderRanges[3] = {&range16.DataRange, &range24.DataRange,
                                    reinterpret_cast<PKSDATARANGE>(&attributeList)};
    KSDATARANGE bridgeRange{};
    PKSDATARANGE bridgeRanges[1] = {&bridgeRange};
    KSPIN_INTERFACE streaming{};
    PCPIN_DESCRIPTOR pins[2]{};
    PCNODE_DESCRIPTOR nodes[2]{};
    PCCONNECTION_DESCRIPTOR connections[3] = {
        {PCFILTER_NODE, 0, 0, 1},
        {0, 0, 1, 1},
        {1, 0, PCFILTER_NODE, 1},
    };
    PCFILTER_DESCRIPTOR filter{};

    StandardFilter()
    {
        bridgeRange.FormatSize = sizeof(KSDATARANGE);
        bridgeRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        bridgeRange.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
        bridgeRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        streaming.Set = KSINTERFACESETID_Standard;
        streaming.Id = KSINTERFACE_STANDARD_STREAMING;

        pins[0].MaxGlobalInstanceCount = 1;
        pins[0].MaxFilterInstanceCount = 1;
        pins[0].KsPinDescriptor.InterfacesCount = 1;
        pins[0].KsPinDescriptor.Interfaces = &streaming;
        pins[0].KsPinDescriptor.DataRangesCount = 3;
        pins[0].KsPinDescriptor.DataRanges = renderRanges;
        pins[0].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
        pins[0].KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
        pins[0].KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
        pins[1].KsPinDescriptor.InterfacesCount = 1;
        pins[1].KsPinDescriptor.Interfaces = &streaming;
        pins[1].KsPinDescriptor.DataRangesCount = 1;
        pins[1].KsPinDescriptor.DataRanges = bridgeRanges;
        pins[1].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
        pins[1].KsPinDescriptor.Communication = KSPIN_COMMUNICATION_BRIDGE;
        pins[1].KsPinDescriptor.Category = &KSNODETYPE_SPEAKER;

        nodes[0].AutomationTable = &kVolumeTable;
        nodes[0].Type = &KSNODETYPE_VOLUME;
        nodes[1].Type = &KSNODETYPE_DAC;

        filter.AutomationTable = &kFilterTable;
        filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
        filter.PinCount = 2;
        filter.Pins = pins;
        filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
        filter.NodeCount = 2;
        filter.Nodes = nodes;
        filter.ConnectionCount = 3;
        filter.Connections = connections;
    }
};

// ---------------------------------------------------------------------------------------
// The driver's entry points.
NTSTATUS InstallWave(PDEVICE_OBJECT fdo, PIRP irp, PUNKNOWN adapter, PRESOURCELIST resources)
{
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status))
        return status;
    auto* miniport = new TestMiniport();
    if (miniport == nullptr)
    {
        port->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    miniport->NonDelegatingAddRef();
    status = port->Init(fdo, irp, static_cast<IMiniportWaveCyclic*>(miniport), adapter, resources);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"Wave"), port);
    miniport->Release();
    port->Release();
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources)
{
    Rig& rig = CurrentRig();
    TheLog().startResourceEntries = resources->NumberOfEntries();
    auto* adapter = new TestAdapter();
    if (adapter == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    adapter->NonDelegatingAddRef();
    PUNKNOWN unknown = static_cast<IAdapterPowerManagement*>(adapter);
    NTSTATUS status = STATUS_SUCCESS;
    if (rig.registerPower)
        status = PcRegisterAdapterPowerManagement(unknown, fdo);
    if (NT_SUCCESS(status))
        rig.installStatus = InstallWave(fdo, irp, unknown, resources);
    adapter->Release();
    rig.startStatus = status;
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    NTSTATUS status = PcAddAdapterDevice(driver, pdo, StartDevice, CurrentRig().maxObjects, 0);
    if (NT_SUCCESS(status))
        CurrentRig().fdo = pdo->AttachedDevice;
    return status;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return PcInitializeAdapterDriver(driver, registryPath, AddDevice);
}

// The bus driver's physical device object: completes what a USB hub's PDO completes.
NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Rig& rig = CurrentRig();
    char text[48];
    char came[64];
    if (stack->MajorFunction == IRP_MJ_POWER)
    {
        snprintf(text, sizeof(text), "POWER 0x%02x D%d", stack->MinorFunction,
                 static_cast<int>(stack->Parameters.Power.State.DeviceState) - 1);
        rig.busEvents.push_back(text);
        snprintf(came, sizeof(came), "bus %s came 0x%08X", text, static_cast<unsigned>(irp->IoStatus.Status));
        Record(came);
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    else if (stack->MajorFunction == IRP_MJ_PNP)
    {
        snprintf(text, sizeof(text), "PNP 0x%02x", stack->MinorFunction);
        rig.busEvents.push_back(text);
        snprintf(came, sizeof(came), "bus %s came 0x%08X", text, static_cast<unsigned>(irp->IoStatus.Status));
        Record(came);
        switch (stack->MinorFunction)
        {
        case IRP_MN_QUERY_CAPABILITIES:
            stack->Parameters.DeviceCapabilities.Capabilities->Address = 7;
            [[fallthrough]];
        case IRP_MN_START_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break; // not ours: the status stays as it came
        }
    }
    else
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

bool DriverLog::Has(const std::string& event) const
{
    return std::find(events.begin(), events.end(), event) != events.end();
}

DriverLog& Log()
{
    return TheLog();
}

Rig& CurrentRig()
{
    return *g_rig;
}

const PCFILTER_DESCRIPTOR& TestFilter()
{
    static StandardFilter standard;
    return standard.filter;
}

const GUID& TestPropertySet()
{
    return kTestSet;
}

// ---------------------------------------------------------------------------------------
TestMiniport::TestMiniport() : CUnknown(nullptr)
{
    ++TheLog().miniportsAlive;
}

TestMiniport::~TestMiniport()
{
    if (m_port != nullptr)
        m_port->Release();
    if (m_adapter != nullptr)
        m_adapter->Release();
    --TheLog().miniportsAlive;
    Record("miniport ~");
}

void* TestMiniport::operator new(size_t bytes) noexcept
{
    return ExAllocatePoolWithTag(NonPagedPool, bytes, kMiniportTag);
}

void TestMiniport::operator delete(void* block) noexcept
{
    ExFreePoolWithTag(block, kMiniportTag);
}

NTSTATUS TestMiniport::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniport) ||
        IsEqualGUID(InterfaceId, IID_IMiniportWaveCyclic))
        *Interface = static_cast<IMiniportWaveCyclic*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IPowerNotify))
        *Interface = static_cast<IPowerNotify*>(this);
    else
    {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS TestMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC Port)
{
    Record("miniport Init");
    if (!NT_SUCCESS(CurrentRig().miniportInitStatus))
        return CurrentRig().miniportInitStatus;
    Port->AddRef();
    m_port = Port;
    if (UnknownAdapter != nullptr)
        UnknownAdapter->AddRef();
    m_adapter = UnknownAdapter;
    return STATUS_SUCCESS;
}

NTSTATUS TestMiniport::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    const PCFILTER_DESCRIPTOR* description = CurrentRig().description;
    *Description = const_cast<PPCFILTER_DESCRIPTOR>(description != nullptr ? description : &TestFilter());
    return STATUS_SUCCESS;
}

void TestMiniport::PowerChangeNotify(POWER_STATE PowerState)
{
    Record("miniport PowerChangeNotify " + std::to_string(PowerState.DeviceState));
}

NTSTATUS TestMiniport::UnregisterSubdevice(PDEVICE_OBJECT deviceObject)
{
    PVOID unregister = nullptr;
    NTSTATUS status = m_port->QueryInterface(IID_IUnregisterSubdevice, &unregister);
    if (!NT_SUCCESS(status))
        return status;
    status = static_cast<PUNREGISTERSUBDEVICE>(unregister)->UnregisterSubdevice(deviceObject, m_port);
    static_cast<PUNREGISTERSUBDEVICE>(unregister)->Release();
    if (NT_SUCCESS(status))
    {
        m_port->Release();
        m_port = nullptr;
    }
    return status;
}

// ---------------------------------------------------------------------------------------
TestDevice::TestDevice(ULONG maxObjects)
{
    g_rig = std::make_unique<Rig>();
    g_rig->maxObjects = maxObjects;
    TheLog() = DriverLog{};
    Rig& rig = *g_rig;
    rig.busDriver = platform::km::CreateDriverObject(u"\\Driver\\testbus");
    for (PDRIVER_DISPATCH& entry : rig.busDriver->MajorFunction)
        entry = BusDispatch;
    IoCreateDevice(rig.busDriver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                   &rig.pdo);
    rig.pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    platform::km::SetDeviceNode(rig.pdo, {{u"USB\\VID_7A1F&PID_0001&REV_0100", u"USB\\VID_7A1F&PID_0001"},
                                          u"{5C1A8E2D-0000-0000-0000-000000000001}",
                                          u"USB\\VID_7A1F&PID_0001\\5&1&0"});

    rig.driver = platform::km::CreateDriverObject(u"\\Driver\\testaudio");
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testaudio");
    DriverEntry(rig.driver, &path);
    rig.driver->DriverExtension->AddDevice(rig.driver, rig.pdo);
}

TestDevice::~TestDevice()
{
    Rig& rig = *g_rig;
    if (!m_removed && rig.fdo != nullptr)
        Remove();
    if (rig.driver->DriverUnload != nullptr)
        rig.driver->DriverUnload(rig.driver);
    platform::km::DeleteDriverObject(rig.driver);
    platform::km::RemoveDeviceNode(rig.pdo);
    IoDeleteDevice(rig.pdo);
    platform::km::DeleteDriverObject(rig.busDriver);
    g_rig.reset();
}

NTSTATUS TestDevice::Send(UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill)
{
    PDEVICE_OBJECT top = CurrentRig().pdo;
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    if (fill)
        fill(stack);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS TestDevice::SendPnp(UCHAR minor, PDEVICE_CAPABILITIES capabilities)
{
    return Send(IRP_MJ_PNP, minor,
                [&](PIO_STACK_LOCATION stack) { stack->Parameters.DeviceCapabilities.Capabilities = capabilities; });
}

NTSTATUS TestDevice::SendSetPower(DEVICE_POWER_STATE state)
{
    return Send(IRP_MJ_POWER, IRP_MN_SET_POWER, [&](PIO_STACK_LOCATION stack) {
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State.DeviceState = state;
    });
}

NTSTATUS TestDevice::SendPowerQuery(DEVICE_POWER_STATE state)
{
    return Send(IRP_MJ_POWER, IRP_MN_QUERY_POWER, [&](PIO_STACK_LOCATION stack) {
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State.DeviceState = state;
    });
}

NTSTATUS TestDevice::Remove()
{
    NTSTATUS status = SendPnp(IRP_MN_REMOVE_DEVICE);
    m_removed = true;
    CurrentRig().fdo = nullptr;
    return status;
}

std::u16string TestDevice::WaveLink() const
{
    for (const platform::km::DeviceInterface& entry : platform::km::GetDeviceInterfaces())
        if (entry.pdo == CurrentRig().pdo && entry.referenceString == u"Wave")
            return entry.symbolicLink;
    return {};
}

} // namespace test
