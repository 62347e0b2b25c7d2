/*
 * Brings up a wave-cyclic audio adapter whose miniport only describes its filter: format
 * intersection and stream creation are both refused. DriverEntry hands AddDevice to the port-class
 * library, AddDevice hands it StartDevice, and StartDevice joins a port to a new miniport and
 * registers the pair. The filter, pin and range tables are globals that point at one another, so
 * the pointers given out stay valid after any call returns. An atomic counter, changed only by the
 * miniport's constructor and destructor, shows whether every reference was given back.
 */
#include "tests/sim/pnp/portcls_test_driver.h"

#include <ksmedia.h>
#include <portcls.h>

#include <atomic>

namespace test::portcls_driver
{

namespace
{

constexpr ULONG kMiniportTag = 'pMpT';
std::atomic<int> g_miniports{0};

KSDATARANGE_AUDIO AudioRange(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate)
{
    KSDATARANGE_AUDIO range{};
    // The size covers the whole audio structure, although the pin tables point only at its leading
    // DataRange. It is what tells a reader that channel, bit and rate limits follow the header.
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return range;
}

KSDATARANGE_AUDIO g_renderRange = AudioRange(2, 16, 24, 44100, 96000);
KSDATARANGE_AUDIO g_captureRange = AudioRange(1, 16, 16, 48000, 48000);
KSDATARANGE g_bridgeRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, {}}};
const PKSDATARANGE g_renderRanges[] = {&g_renderRange.DataRange};
const PKSDATARANGE g_captureRanges[] = {&g_captureRange.DataRange};
const PKSDATARANGE g_bridgeRanges[] = {&g_bridgeRange};

PCPIN_DESCRIPTOR Pin(KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication, const PKSDATARANGE* ranges)
{
    PCPIN_DESCRIPTOR pin{};
    // A bridge pin is a fixed connection that no client opens, so it allows 0 instances. The two
    // sink pins allow one each, per filter and globally.
    pin.MaxGlobalInstanceCount = communication == KSPIN_COMMUNICATION_BRIDGE ? 0 : 1;
    pin.MaxFilterInstanceCount = pin.MaxGlobalInstanceCount;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = ranges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = communication;
    return pin;
}

const PCPIN_DESCRIPTOR g_pins[] = {
    Pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, g_renderRanges),
    Pin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, g_captureRanges),
    Pin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE, g_bridgeRanges),
};

// The pin count is a literal and has to change together with g_pins. Nodes, connections and
// categories are all empty.
PCFILTER_DESCRIPTOR g_filter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR), 3, g_pins, sizeof(PCNODE_DESCRIPTOR), 0, nullptr, 0, nullptr, 0, nullptr};

class Miniport final : public IMiniportWaveCyclic, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    Miniport() : CUnknown(nullptr) { ++g_miniports; }
    ~Miniport() override { --g_miniports; }
    // Being noexcept, this may return null: the new expression then skips the constructor,
    // g_miniports stays unchanged, and StartDevice can test the pointer.
    static void* operator new(size_t bytes) noexcept
    {
        return ExAllocatePoolWithTag(NonPagedPool, bytes, kMiniportTag);
    }
    static void operator delete(void* block) noexcept { ExFreePoolWithTag(block, kMiniportTag); }

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override
    {
        *description = &g_filter;
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC) override { return STATUS_SUCCESS; }
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT, PDMACHANNEL*,
                       PSERVICEGROUP*) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
};

NTSTATUS Miniport::NonDelegatingQueryInterface(REFIID id, PVOID* object)
{
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IMiniport) || IsEqualGUID(id, IID_IMiniportWaveCyclic))
    {
        *object = static_cast<IMiniportWaveCyclic*>(this);
        // A successful query gives the caller a reference of its own to release.
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources)
{
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status))
        return status;
    auto* miniport = new Miniport();
    if (miniport == nullptr)
    {
        port->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // CUnknown starts with a count of zero, so this takes the first reference, which the Release
    // below gives back.
    miniport->NonDelegatingAddRef();
    status = port->Init(fdo, irp, static_cast<IMiniportWaveCyclic*>(miniport), nullptr, resources);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"Wave"), port);
    // The local references are dropped on success and failure alike. After success, the references
    // taken by the port and by the registration keep both objects alive.
    miniport->Release();
    port->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    return PcAddAdapterDevice(driver, pdo, StartDevice, 1, 0);
}

} // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return PcInitializeAdapterDriver(driver, registryPath, AddDevice);
}

int MiniportsAlive()
{
    return g_miniports.load();
}

} // namespace test::portcls_driver
