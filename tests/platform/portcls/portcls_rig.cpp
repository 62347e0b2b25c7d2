// The test adapter driver and its bus device (portcls_rig.h).
#include "tests/platform/portcls/portcls_rig.h"

#include "platform/km/pool.h"
#include "platform/portcls/adapter_device.h"

#include <ksmedia.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace test
{

namespace
{

// Exists from the start of a TestDevice's constructor to the end of its destructor. There is one
// pointer for the whole program, so one TestDevice can be alive at a time.
std::unique_ptr<Rig> g_rig;

// Kept apart from the rig so that it outlives it: events and counters from the teardown can still
// be read once the TestDevice is gone. The next TestDevice starts it afresh.
DriverLog& TheLog()
{
    static DriverLog log;
    return log;
}

// Driver objects, streams and the bus device append to the same list, so the order of entries is
// the order of events across them.
void Record(const std::string& event)
{
    TheLog().events.push_back(event);
}

// ---------------------------------------------------------------------------------------
// The adapter: power management only.
class TestAdapter final : public IAdapterPowerManagement, public CUnknown
{
public:
    // Declares the IUnknown methods and NonDelegatingQueryInterface, which is defined after the
    // class. With a null outer unknown the object is its own controlling unknown.
    DECLARE_STD_UNKNOWN();
    TestAdapter() : CUnknown(nullptr) { ++TheLog().adaptersAlive; }
    ~TestAdapter() override
    {
        --TheLog().adaptersAlive;
        Record("adapter ~");
    }
    // Because this operator is noexcept, a null from the pool makes the new expression yield null
    // without running the constructor; that is why the creators test the result. The tag lets a
    // test count the blocks still alive.
    static void* operator new(size_t bytes) noexcept { return ExAllocatePoolWithTag(NonPagedPool, bytes, kAdapterTag); }
    static void operator delete(void* block) noexcept { ExFreePoolWithTag(block, kAdapterTag); }

    void PowerChangeState(POWER_STATE NewState) override
    {
        // Logs the number of the enum value, in which D0 is 1 and D3 is 4.
        Record("adapter PowerChangeState " + std::to_string(NewState.DeviceState));
    }
    NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) override
    {
        Record("adapter QueryPowerChangeState " + std::to_string(NewStateQuery.DeviceState));
        // D1 is the one state the adapter turns down, so a test can provoke a refused power query
        // by its choice of state.
        return NewStateQuery.DeviceState == PowerDeviceD1 ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override
    {
        // The bus device fills in address 7. Seeing it in the log shows that the adapter was asked
        // after the bus had answered.
        Record("adapter QueryDeviceCapabilities address " + std::to_string(PowerDeviceCaps->Address));
        PowerDeviceCaps->SurpriseRemovalOK = 1;
        return STATUS_SUCCESS;
    }
};

// The cast goes through IAdapterPowerManagement because the class has more than one base and the
// caller needs that interface's pointer. A successful query hands out a reference; an unknown id
// sets the result to null.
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

// Serves all the tables below. It first takes a snapshot of the request, then acts by verb: GET
// copies the rig's answer, SET may write something back, and basic support just succeeds.
NTSTATUS FilterHandler(PPCPROPERTY_REQUEST request)
{
    Rig& rig = CurrentRig();
    SeenRequest seen;
    seen.majorTarget = request->MajorTarget;
    seen.minorTarget = request->MinorTarget;
    seen.node = request->Node;
    seen.item = request->PropertyItem;
    seen.verb = request->Verb;
    // Copied byte by byte, because the log entry is read long after the request and its buffers
    // are gone. The target pointers above are kept without a reference.
    if (request->InstanceSize != 0)
        seen.instance.assign(static_cast<UCHAR*>(request->Instance),
                             static_cast<UCHAR*>(request->Instance) + request->InstanceSize);
    if (request->Value != nullptr)
        seen.valueOnEntry.assign(static_cast<UCHAR*>(request->Value),
                                 static_cast<UCHAR*>(request->Value) + request->ValueSize);
    // Noted before the branches below overwrite ValueSize with the size of the answer.
    seen.valueSize = request->ValueSize;
    seen.valueIsNull = request->Value == nullptr;
    seen.irql = KeGetCurrentIrql();
    // Logged before the outcome is decided, so requests that end in an error are recorded too.
    rig.requests.push_back(seen);

    NTSTATUS status = STATUS_SUCCESS;
    // Id 2 lets a test run its own code in the middle of a request. Its status decides the rest: a
    // failure skips both the GET and the SET part.
    if (request->PropertyItem->Id == 2 && rig.inRequest)
        status = rig.inRequest(static_cast<TestMiniport*>(reinterpret_cast<PMINIPORTWAVECYCLIC>(request->MajorTarget)));
    if (NT_SUCCESS(status) && (request->Verb & KSPROPERTY_TYPE_GET))
    {
        const ULONG needed = static_cast<ULONG>(rig.answer.size());
        // A buffer that is too small, or a size query with 0, gets the size it needs: with a
        // 4-byte answer, ValueSize becomes 4 and nothing is copied.
        if (request->ValueSize < needed)
        {
            request->ValueSize = needed;
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(request->Value, rig.answer.data(), needed);
        request->ValueSize = needed;
    }
    // The write-back is skipped when the rig sets none or when it does not fit; the value and its
    // size then stay as they came.
    if (NT_SUCCESS(status) && (request->Verb & KSPROPERTY_TYPE_SET) && !rig.setWriteBack.empty() &&
        request->ValueSize >= rig.setWriteBack.size())
    {
        std::memcpy(request->Value, rig.setWriteBack.data(), rig.setWriteBack.size());
        request->ValueSize = static_cast<ULONG>(rig.setWriteBack.size());
    }
    return status;
}

// Each id has its own role: 0 allows GET and basic support, 1 only SET, 2 runs the rig's callback,
// and 3 has no handler at all.
const PCPROPERTY_ITEM kFilterItems[] = {
    {&kTestSet, 0, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, FilterHandler},
    {&kTestSet, 1, KSPROPERTY_TYPE_SET, FilterHandler},
    {&kTestSet, 2, KSPROPERTY_TYPE_GET, FilterHandler},
    {&kTestSet, 3, KSPROPERTY_TYPE_GET, nullptr},
};
// The macro takes the address and the element count of the array, so it must name the array itself
// and not a pointer to it.
DEFINE_PCAUTOMATION_TABLE_PROP(kFilterTable, kFilterItems);

// Shared by node 0 of both descriptions below, so a volume request ends in the same log as the
// others.
const PCPROPERTY_ITEM kVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, FilterHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kVolumeTable, kVolumeItems);

// The range allows exactly one sample size, since bits sets both limits. Pass
// KSDATARANGE_ATTRIBUTES just for a range that an attribute list follows in the pin's array.
KSDATARANGE_AUDIO MakeAudioRange(ULONG flags, ULONG bits, ULONG minRate, ULONG maxRate)
{
    KSDATARANGE_AUDIO range{};
    // The full 88 bytes, not the 64 of the KSDATARANGE head, so whoever copies FormatSize bytes
    // also gets the audio limits.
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

// A description whose members point at one another. Copying or moving it would leave those
// pointers aimed at the old object, so it is built once, as a static in TestFilter().
struct StandardFilter
{
    KSDATARANGE_AUDIO range16 = MakeAudioRange(0, 16, 44100, 48000);
    KSDATARANGE_AUDIO range24 = MakeAudioRange(KSDATARANGE_ATTRIBUTES, 24, 96000, 96000);
    KSATTRIBUTE attribute{sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
    PKSATTRIBUTE attributes[1] = {&attribute};
    KSATTRIBUTE_LIST attributeList{1, attributes};
    // The array has three entries but two ranges: the list belongs to range24 and has to stand
    // directly behind it. DataRangesCount is 3 because it counts the list.
    PKSDATARANGE renderRanges[3] = {&range16.DataRange, &range24.DataRange,
                                    reinterpret_cast<PKSDATARANGE>(&attributeList)};
    KSDATARANGE bridgeRange{};
    PKSDATARANGE bridgeRanges[1] = {&bridgeRange};
    KSPIN_INTERFACE streaming{};
    // Value-initialised, so fields the constructor does not set stay null or 0. Pin 1 keeps its
    // instance limits at 0 that way.
    PCPIN_DESCRIPTOR pins[2]{};
    PCNODE_DESCRIPTOR nodes[2]{};
    // Each row reads from node, from pin, to node, to pin. The path runs from filter pin 0 through
    // node 0, the volume, and node 1, the DAC, to filter pin 1; a node is entered at its pin 1 and
    // left at its pin 0.
    PCCONNECTION_DESCRIPTOR connections[3] = {
        {PCFILTER_NODE, 0, 0, 1},
        {0, 0, 1, 1},
        {1, 0, PCFILTER_NODE, 1},
    };
    PCFILTER_DESCRIPTOR filter{};

    StandardFilter()
    {
        // The bridge range is a bare KSDATARANGE of 64 bytes without audio limits, so its
        // FormatSize must not claim more.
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
        // PinSize and NodeSize are the strides by which a reader steps through the arrays, so they
        // must match the element types. The counts must match the array lengths above.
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
// The description for pin instances (PinFilter()).
constexpr GUID kPinName = DEFINE_GUID_VALUE(0x5A0E3C71, 0x2B44, 0x4F10, 0x9E, 0x61, 0x7D, 0x20, 0x31, 0xAB, 0xC4, 0x02);
constexpr GUID kSecondSet =
    DEFINE_GUID_VALUE(0x5A0E3C72, 0x2B44, 0x4F10, 0x9E, 0x61, 0x7D, 0x20, 0x31, 0xAB, 0xC4, 0x02);
constexpr GUID kWideAttribute =
    DEFINE_GUID_VALUE(0x5A0E3C73, 0x2B44, 0x4F10, 0x9E, 0x61, 0x7D, 0x20, 0x31, 0xAB, 0xC4, 0x02);
// The set is not one of the standard ones, so the second entry in a reply can be told from the
// first. The same holds for the interface below.
const KSPIN_MEDIUM kSecondMedium = {{kSecondSet, 7, 0}};
const KSPIN_INTERFACE kSecondInterface = {{kSecondSet, 3, 0}};

// The filter's one item here. Requests for the test set on this filter's handle therefore find
// nothing, which keeps its table distinct from the pin's.
const PCPROPERTY_ITEM kPinFilterItems[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, FilterHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kPinFilterTable, kPinFilterItems);

// Id 5 does not occur in kFilterItems, which ends at 3, so an answer to it points to the pin's
// table.
const PCPROPERTY_ITEM kPinItems[] = {
    {&kTestSet, 5, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, FilterHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kPinTable, kPinItems);

struct WideAttribute
{
    // Must stay the first member: the attribute list points at the header, and the payload is
    // reached through the header's Size of 28, which runs 4 bytes past it.
    KSATTRIBUTE header;
    ULONG payload;
};

// Three pins that differ on purpose: pin 0 has a table, a name and attributes, pin 1 has mediums
// and two interfaces but neither category nor name, and pin 2 is a bridge with just a category.
// Its members point at one another, so it must stay where it was built.
struct PinInstanceFilter
{
    KSDATARANGE_AUDIO range16 = MakeAudioRange(0, 16, 44100, 48000);
    KSDATARANGE_AUDIO range24 = MakeAudioRange(KSDATARANGE_ATTRIBUTES, 24, 96000, 96000);
    KSATTRIBUTE mode{sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
    // 28 bytes: the reply puts the next item on the following 8-byte boundary.
    WideAttribute wide{{sizeof(KSATTRIBUTE) + 4, 0, kWideAttribute}, 0x55667788u};
    PKSATTRIBUTE attributes[2] = {&mode, &wide.header};
    KSATTRIBUTE_LIST attributeList{2, attributes};
    // The attribute list follows range24 directly, as its flag demands. With range16 last,
    // something comes after the 60-byte list, so the padding to the next boundary becomes visible
    // in the reply.
    PKSDATARANGE renderRanges[3] = {&range24.DataRange, reinterpret_cast<PKSDATARANGE>(&attributeList),
                                    &range16.DataRange};
    KSDATARANGE_AUDIO anySubtype = MakeAudioRange(0, 16, 8000, 192000);
    PKSDATARANGE captureRanges[1] = {&anySubtype.DataRange};
    KSDATARANGE bridgeRange{};
    PKSDATARANGE bridgeRanges[1] = {&bridgeRange};
    KSPIN_INTERFACE renderInterfaces[1] = {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}};
    KSPIN_INTERFACE captureInterfaces[2] = {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}},
                                            kSecondInterface};
    KSPIN_MEDIUM captureMediums[2] = {{{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}}, kSecondMedium};
    PCPIN_DESCRIPTOR pins[3]{};
    // The third element is left zeroed: a node without a type, which the NODES answer reports as
    // GUID_NULL.
    PCNODE_DESCRIPTOR nodes[3]{};
    PCFILTER_DESCRIPTOR filter{};

    PinInstanceFilter()
    {
        // Replaces the PCM subtype set by MakeAudioRange with the null GUID, which is the wildcard
        // subtype.
        anySubtype.DataRange.SubFormat = GUID{};
        bridgeRange.FormatSize = sizeof(KSDATARANGE);
        bridgeRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        bridgeRange.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
        bridgeRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;

        pins[0].MaxGlobalInstanceCount = 1;
        pins[0].MaxFilterInstanceCount = 1;
        // Pins 1 and 2 get no table, so a request for one of its items on pin 1 can be expected to
        // fail.
        pins[0].AutomationTable = &kPinTable;
        KSPIN_DESCRIPTOR& render = pins[0].KsPinDescriptor;
        render.InterfacesCount = 1;
        render.Interfaces = renderInterfaces;
        render.DataRangesCount = 3;
        render.DataRanges = renderRanges;
        render.DataFlow = KSPIN_DATAFLOW_IN;
        render.Communication = KSPIN_COMMUNICATION_SINK;
        render.Category = &KSCATEGORY_RENDER;
        render.Name = &kPinName;

        // The two limits differ so that a mix-up of the per-filter and the global count shows.
        pins[1].MaxGlobalInstanceCount = 3;
        pins[1].MaxFilterInstanceCount = 2;
        KSPIN_DESCRIPTOR& capture = pins[1].KsPinDescriptor;
        capture.InterfacesCount = 2;
        capture.Interfaces = captureInterfaces;
        // The only pin that declares mediums; for the others the count stays 0.
        capture.MediumsCount = 2;
        capture.Mediums = captureMediums;
        capture.DataRangesCount = 1;
        capture.DataRanges = captureRanges;
        capture.DataFlow = KSPIN_DATAFLOW_OUT;
        capture.Communication = KSPIN_COMMUNICATION_SINK;

        KSPIN_DESCRIPTOR& bridge = pins[2].KsPinDescriptor;
        bridge.InterfacesCount = 1;
        bridge.Interfaces = renderInterfaces;
        bridge.DataRangesCount = 1;
        bridge.DataRanges = bridgeRanges;
        bridge.DataFlow = KSPIN_DATAFLOW_OUT;
        bridge.Communication = KSPIN_COMMUNICATION_BRIDGE;
        bridge.Category = &KSNODETYPE_SPEAKER;

        nodes[0].AutomationTable = &kVolumeTable;
        nodes[0].Type = &KSNODETYPE_VOLUME;
        nodes[1].Type = &KSNODETYPE_DAC;

        filter.AutomationTable = &kPinFilterTable;
        filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
        filter.PinCount = 3;
        filter.Pins = pins;
        filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
        // Must be 3, not 2: the untyped last node is part of what the NODES answer is checked for.
        filter.NodeCount = 3;
        filter.Nodes = nodes;
    }
};

// ---------------------------------------------------------------------------------------
// The fake stream and its DMA channel.
class TestDmaChannel final : public IDmaChannel, public CUnknown
{
public:
    // The channel stands in for a real one just as an object with a lifetime: its methods own no
    // buffer, report sizes of 0 and copy nothing.
    DECLARE_STD_UNKNOWN();
    TestDmaChannel() : CUnknown(nullptr) { ++TheLog().dmaChannelsAlive; }
    ~TestDmaChannel() override
    {
        --TheLog().dmaChannelsAlive;
        // Counts the service group blocks alive at the moment the channel dies. This shows the
        // release order: 0 means the groups were already freed, more means one was still held.
        TheLog().serviceGroupsAtDmaEnd =
            static_cast<int>(platform::km::Pool::Get().StatsFor(platform::portcls::kServiceGroupTag).LiveBlocks);
        Record("dma ~");
    }
    static void* operator new(size_t bytes) noexcept { return ExAllocatePoolWithTag(NonPagedPool, bytes, kDmaTag); }
    static void operator delete(void* block) noexcept { ExFreePoolWithTag(block, kDmaTag); }

    // Fails instead of pretending, since there is no memory behind SystemAddress or
    // PhysicalAddress.
    NTSTATUS AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override { return STATUS_NOT_SUPPORTED; }
    void FreeBuffer() override {}
    ULONG TransferCount() override { return 0; }
    ULONG MaximumBufferSize() override { return 0; }
    ULONG AllocatedBufferSize() override { return 0; }
    ULONG BufferSize() override { return 0; }
    void SetBufferSize(ULONG) override {}
    PVOID SystemAddress() override { return nullptr; }
    PHYSICAL_ADDRESS PhysicalAddress() override { return PHYSICAL_ADDRESS{}; }
    PADAPTER_OBJECT GetAdapterObject() override { return nullptr; }
    void CopyTo(PVOID, PVOID, ULONG) override {}
    void CopyFrom(PVOID, PVOID, ULONG) override {}
};

NTSTATUS TestDmaChannel::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IDmaChannel))
    {
        *Interface = static_cast<IDmaChannel*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Logs what the port asks of it and answers with the status the rig holds at that moment, so a
// test can make a single call fail and then let the next one pass.
class TestStream final : public IMiniportWaveCyclicStream, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    TestStream() : CUnknown(nullptr) { ++TheLog().streamsAlive; }
    ~TestStream() override
    {
        --TheLog().streamsAlive;
        Record("stream ~");
    }
    static void* operator new(size_t bytes) noexcept { return ExAllocatePoolWithTag(NonPagedPool, bytes, kStreamTag); }
    static void operator delete(void* block) noexcept { ExFreePoolWithTag(block, kStreamTag); }

    NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) override
    {
        Record("stream SetFormat " + std::to_string(DataFormat->FormatSize));
        return CurrentRig().setFormatStatus;
    }
    ULONG SetNotificationFreq(ULONG Interval, PULONG FrameSize) override
    {
        *FrameSize = 0;
        return Interval;
    }
    // Moves by at most one state per call in either direction, in the order STOP 0, ACQUIRE 1,
    // PAUSE 2, RUN 3.
    NTSTATUS SetState(KSSTATE State) override
    {
        // Logged before the check, so a refused jump still shows that the port called the stream.
        Record("stream SetState " + std::to_string(State));
        // STOP to RUN gives 3 and is refused, RUN to PAUSE gives -1 and passes; setting the
        // current state again gives 0 and passes as well.
        const int step = static_cast<int>(State) - static_cast<int>(m_state);
        if (step > 1 || step < -1)
            return STATUS_INVALID_DEVICE_REQUEST;
        const NTSTATUS status = CurrentRig().setStateStatus;
        // A status injected by the rig leaves m_state alone, so a retry of the same state is
        // measured from the old one.
        if (NT_SUCCESS(status))
            m_state = State;
        return status;
    }
    NTSTATUS GetPosition(PULONG Position) override
    {
        *Position = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    void Silence(PVOID Buffer, ULONG ByteCount) override { std::memset(Buffer, 0, ByteCount); }

private:
    KSSTATE m_state = KSSTATE_STOP;
};

NTSTATUS TestStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniportWaveCyclicStream))
    {
        *Interface = static_cast<IMiniportWaveCyclicStream*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------------------
// The driver's entry points.
NTSTATUS InstallWave(PDEVICE_OBJECT fdo, PIRP irp, PUNKNOWN adapter, PRESOURCELIST resources)
{
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status))
        return status;
    auto* miniport = new TestMiniport();
    // The null test works because TestMiniport's operator new is noexcept. The port is already
    // owned at this point and must be released on the way out.
    if (miniport == nullptr)
    {
        port->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A new CUnknown object starts with a count of 0. Without this reference, the first AddRef and
    // Release pair inside Init would destroy the miniport.
    miniport->NonDelegatingAddRef();
    status = port->Init(fdo, irp, static_cast<IMiniportWaveCyclic*>(miniport), adapter, resources);
    // The name becomes the reference string of the device interface, which WaveLink searches for.
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"Wave"), port);
    // Runs after success and failure alike. If Init failed and nobody else holds the miniport,
    // this is the call that destroys it.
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
    // The adapter's unknown is taken through its interface base, the same pointer that its
    // QueryInterface returns.
    PUNKNOWN unknown = static_cast<IAdapterPowerManagement*>(adapter);
    NTSTATUS status = STATUS_SUCCESS;
    if (rig.registerPower)
        status = PcRegisterAdapterPowerManagement(unknown, fdo);
    // The result of the installation is kept apart in installStatus and does not change status:
    // the device start succeeds even if InstallWave fails, and a test can look at both.
    if (NT_SUCCESS(status))
        rig.installStatus = InstallWave(fdo, irp, unknown, resources);
    adapter->Release();
    rig.startStatus = status;
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    NTSTATUS status = PcAddAdapterDevice(driver, pdo, StartDevice, CurrentRig().maxObjects, 0);
    // The new functional device sits directly on top of the physical one, so AttachedDevice finds
    // it. If the call failed, fdo stays unset and the destructor sends no removal.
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
        // DEVICE_POWER_STATE starts with an unspecified value at 0, so D0 is 1; subtracting 1
        // prints the usual name, for example 4 as D3.
        snprintf(text, sizeof(text), "POWER 0x%02x D%d", stack->MinorFunction,
                 static_cast<int>(stack->Parameters.Power.State.DeviceState) - 1);
        rig.busEvents.push_back(text);
        // Also logs the status the IRP arrived with, which shows what the drivers above had set
        // before passing it down.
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
            // A recognisable value that the adapter logs when it gets the same structure
            // afterwards.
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
    // Read before completion, because the IRP may no longer be touched after IoCompleteRequest.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Stops the completion at this point, so the IRP still belongs to Send, which reads the status and
// frees it. The context is the event on Send's stack.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// Looks for the complete text of an event; a part such as "stream" does not match "stream ~".
bool DriverLog::Has(const std::string& event) const
{
    return std::find(events.begin(), events.end(), event) != events.end();
}

DriverLog& Log()
{
    return TheLog();
}

// Requires a living TestDevice: outside its lifetime the pointer is null.
Rig& CurrentRig()
{
    return *g_rig;
}

const PCFILTER_DESCRIPTOR& TestFilter()
{
    // Built on the first call and kept until the program ends, so the pointers handed to ports
    // stay valid across devices and tests.
    static StandardFilter standard;
    return standard.filter;
}

const GUID& TestPropertySet()
{
    return kTestSet;
}

const PCFILTER_DESCRIPTOR& PinFilter()
{
    static PinInstanceFilter filter;
    return filter.filter;
}

const GUID& PinNameGuid()
{
    return kPinName;
}

const KSPIN_MEDIUM& SecondMedium()
{
    return kSecondMedium;
}

const KSPIN_INTERFACE& SecondInterface()
{
    return kSecondInterface;
}

// ---------------------------------------------------------------------------------------
TestMiniport::TestMiniport() : CUnknown(nullptr)
{
    ++TheLog().miniportsAlive;
}

TestMiniport::~TestMiniport()
{
    // Either pointer can be null here: Init may have failed before storing them, there may be no
    // adapter, or UnregisterSubdevice may already have given the port back.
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
    // The first three ids share one pointer, while IPowerNotify is a different base with an
    // address of its own, so each needs its cast. The single AddRef at the end serves both
    // successful branches.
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
    // Leaves before any reference is taken, so a refused Init has nothing for the destructor to
    // give back.
    if (!NT_SUCCESS(CurrentRig().miniportInitStatus))
        return CurrentRig().miniportInitStatus;
    // The port stays alive as long as the miniport keeps this pointer. The reference ends in the
    // destructor or in UnregisterSubdevice.
    Port->AddRef();
    m_port = Port;
    if (UnknownAdapter != nullptr)
        UnknownAdapter->AddRef();
    m_adapter = UnknownAdapter;
    return STATUS_SUCCESS;
}

NTSTATUS TestMiniport::GetDescription(PPCFILTER_DESCRIPTOR* Description)
{
    // A test chooses its description through the rig; null means the standard one. The caller gets
    // a pointer and no ownership, so the description has to outlive the port's use of it.
    const PCFILTER_DESCRIPTOR* description = CurrentRig().description;
    *Description = const_cast<PPCFILTER_DESCRIPTOR>(description != nullptr ? description : &TestFilter());
    return STATUS_SUCCESS;
}

// Records the arguments, then builds stream, DMA channel and, on demand, a service group. The
// rig's flags can hold back any of the three while the call still succeeds.
NTSTATUS TestMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                 ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                                 PSERVICEGROUP* ServiceGroup)
{
    Rig& rig = CurrentRig();
    NewStreamCall call;
    call.outer = OuterUnknown;
    call.poolType = PoolType;
    call.pin = Pin;
    call.capture = Capture != FALSE;
    const auto* bytes = reinterpret_cast<const UCHAR*>(DataFormat);
    // Takes FormatSize bytes, so what the test sees is the complete format, including what follows
    // the KSDATAFORMAT head.
    call.format.assign(bytes, bytes + DataFormat->FormatSize);
    // Notes whether the port passed a live pool block, and below how long that block is; with a
    // pointer that matches no block, the length keeps its initial value.
    call.formatInPool = platform::km::Pool::Get().IsLiveBlock(DataFormat);
    for (const platform::km::PoolBlockInfo& block : platform::km::Pool::Get().LiveBlocks())
        if (block.Address == DataFormat)
            call.formatBlockBytes = block.Bytes;
    // Stored before the rig's status can end the call, so refused attempts are visible as well.
    rig.newStreams.push_back(call);
    if (!NT_SUCCESS(rig.newStreamStatus))
        return rig.newStreamStatus;

    PSERVICEGROUP group = nullptr;
    if (rig.giveServiceGroup)
    {
        const NTSTATUS status = PcNewServiceGroup(&group, nullptr);
        if (!NT_SUCCESS(status))
            return status;
    }
    auto* stream = new TestStream();
    auto* dma = new TestDmaChannel();
    // One of the two may exist without the other. Neither has a reference yet, so they are deleted
    // directly, while the group already has one and is released.
    if (stream == nullptr || dma == nullptr)
    {
        if (stream != nullptr)
            delete stream;
        if (dma != nullptr)
            delete dma;
        if (group != nullptr)
            group->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stream->NonDelegatingAddRef();
    dma->NonDelegatingAddRef();
    // Success without a stream: the object was built and dies here, so its "stream ~" appears in
    // the log. The pointer must become null, as it is handed out below.
    if (!rig.giveStream)
    {
        stream->Release();
        stream = nullptr;
    }
    if (!rig.giveDmaChannel)
    {
        dma->Release();
        dma = nullptr;
    }
    *Stream = stream;
    *DmaChannel = dma;
    *ServiceGroup = group;
    // Plain pointers without a reference, good for comparison with what a handler saw. They dangle
    // once the port has let the objects go.
    rig.lastStream = stream;
    rig.lastDmaChannel = dma;
    return STATUS_SUCCESS;
}

void TestMiniport::PowerChangeNotify(POWER_STATE PowerState)
{
    Record("miniport PowerChangeNotify " + std::to_string(PowerState.DeviceState));
}

NTSTATUS TestMiniport::UnregisterSubdevice(PDEVICE_OBJECT deviceObject)
{
    PVOID unregister = nullptr;
    // The port itself offers the interface for removing a subdevice, so no other object is needed.
    // This relies on a successful Init, which set m_port.
    NTSTATUS status = m_port->QueryInterface(IID_IUnregisterSubdevice, &unregister);
    if (!NT_SUCCESS(status))
        return status;
    status = static_cast<PUNREGISTERSUBDEVICE>(unregister)->UnregisterSubdevice(deviceObject, m_port);
    static_cast<PUNREGISTERSUBDEVICE>(unregister)->Release();
    if (NT_SUCCESS(status))
    {
        // Gives up the reference after success alone; on failure the miniport keeps its port.
        // Setting the pointer to null keeps the destructor from releasing it again.
        m_port->Release();
        m_port = nullptr;
    }
    return status;
}

// ---------------------------------------------------------------------------------------
TestDevice::TestDevice(ULONG maxObjects)
{
    // Comes first, because AddDevice, called at the end of this constructor, already reads the rig
    // through CurrentRig.
    g_rig = std::make_unique<Rig>();
    g_rig->maxObjects = maxObjects;
    TheLog() = DriverLog{};
    Rig& rig = *g_rig;
    rig.busDriver = platform::km::CreateDriverObject(u"\\Driver\\testbus");
    // One routine takes every major function and sorts them out itself, so a request of any kind
    // that reaches the bottom of the stack is completed.
    for (PDRIVER_DISPATCH& entry : rig.busDriver->MajorFunction)
        entry = BusDispatch;
    IoCreateDevice(rig.busDriver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                   &rig.pdo);
    // Drivers that create devices outside DriverEntry must clear this flag themselves; while it is
    // set, no other device can attach on top.
    rig.pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    platform::km::SetDeviceNode(rig.pdo, {{u"USB\\VID_7A1F&PID_0001&REV_0100", u"USB\\VID_7A1F&PID_0001"},
                                          u"{5C1A8E2D-0000-0000-0000-000000000001}",
                                          u"USB\\VID_7A1F&PID_0001\\5&1&0"});

    rig.driver = platform::km::CreateDriverObject(u"\\Driver\\testaudio");
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testaudio");
    DriverEntry(rig.driver, &path);
    // DriverEntry has registered AddDevice, and this call builds the stack. The device is not
    // started yet: a test does that by sending IRP_MN_START_DEVICE.
    rig.driver->DriverExtension->AddDevice(rig.driver, rig.pdo);
}

TestDevice::~TestDevice()
{
    Rig& rig = *g_rig;
    // Skipped when the test has already removed the device or when AddDevice never made one.
    if (!m_removed && rig.fdo != nullptr)
        Remove();
    // The order runs from top to bottom: the audio driver unloads after its device is gone, the
    // physical device goes before the bus driver that owns it, and the rig goes last because the
    // steps before use it.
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
    // Starts at the top of the stack, so that the request passes through the audio driver on its
    // way to the bus device.
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The initial status that PnP requests must carry. The bus device leaves it alone for minor
    // codes it does not handle, so the caller gets it back.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    if (fill)
        fill(stack);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The three TRUE values ask for the routine on success, error and cancellation alike.
    // Otherwise the IRP could be gone before its status is read.
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    // The event lives in this stack frame, so the function must not return while the request is
    // pending.
    if (IoCallDriver(top, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS TestDevice::SendPnp(UCHAR minor, PDEVICE_CAPABILITIES capabilities)
{
    // The pointer is stored for every minor code. For those without capabilities it is whatever
    // the caller passed, null by default in Remove.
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
    // Differs from SendSetPower in the minor code: the drivers are asked whether they agree, and
    // TestAdapter refuses D1.
    return Send(IRP_MJ_POWER, IRP_MN_QUERY_POWER, [&](PIO_STACK_LOCATION stack) {
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State.DeviceState = state;
    });
}

NTSTATUS TestDevice::Remove()
{
    NTSTATUS status = SendPnp(IRP_MN_REMOVE_DEVICE);
    // Set whatever the status was, so the destructor does not send a second removal. The device
    // pointer is dropped along with it.
    m_removed = true;
    CurrentRig().fdo = nullptr;
    return status;
}

std::u16string TestDevice::WaveLink() const
{
    // Matches both the physical device and the reference string, so other interfaces do not count.
    // An empty string means that no such interface is registered.
    for (const platform::km::DeviceInterface& entry : platform::km::GetDeviceInterfaces())
        if (entry.pdo == CurrentRig().pdo && entry.referenceString == u"Wave")
            return entry.symbolicLink;
    return {};
}

} // namespace test
