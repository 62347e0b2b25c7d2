#include "tests/fuzz/private_property_harness.h"

#include "driver/adapter/adapter.h"
#include "driver/miniport/miniport_wavecyclic_stream.h"
#include "driver/usb/usb_transport.h"
#include "platform/km/kernel.h"
#include "platform/km/mdl.h"
#include "platform/km/object_manager.h"
#include "platform/portcls/port_class.h"
#include "sim/audio/audio_engine.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"
#include "sim/pnp/endpoint_format.h"
#include "tests/driver/support/adapter_test_peer.h"

#include <asio_shared.h>
#include <device_private.h>
#include <ksmedia.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace private_property_fuzz
{

namespace
{

using fuzz_support::PutU16;
using fuzz_support::PutU32;
using fuzz_support::Reader;
using platform::km::Process;
using platform::km::ProcessScope;

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
constexpr platform::Ticks kMs = platform::kTicksPerMillisecond;
constexpr ULONG kIds[] = {0, 1, 2, 3, 4, 5, 0x100};
constexpr uint8_t kHandleSizes[] = {4, 0, 1, 2, 3, 5, 8, 4};
constexpr uint32_t kSessionTypes[] = {AsioShared::ASIOSTInt16LSB, AsioShared::ASIOSTInt24LSB,
                                      AsioShared::ASIOSTInt32LSB, AsioShared::ASIOSTFloat32LSB};
constexpr uint32_t kSessionHalfFrames[] = {64, 128, 256, 512};
constexpr int kEventCount = 4; // kEvent0, kEvent1, kSynchronizeOnly, kModifyOnly
constexpr ACCESS_MASK kEventAccess[kEventCount] = {EVENT_ALL_ACCESS, EVENT_ALL_ACCESS, SYNCHRONIZE, EVENT_MODIFY_STATE};

[[noreturn]] void HarnessFault(const std::string& what)
{
    std::fprintf(stderr, "private property harness: %s\n", what.c_str());
    std::abort();
}

uint32_t HandleValue(HANDLE handle)
{
    return uint32_t(reinterpret_cast<ULONG_PTR>(handle));
}

void AddCachedEntries(const NPAGED_LOOKASIDE_LIST& list, std::unordered_set<const void*>& out)
{
    for (const SINGLE_LIST_ENTRY* entry = list.ListHead.Next; entry != nullptr; entry = entry->Next)
        out.insert(entry);
}

// The transport's caches are protected members of CUSBCL: reached through a class derived from
// it, never made.
struct TransportCaches : CUSBCL
{
    static void Add(CUSBCL& transport, std::unordered_set<const void*>& out)
    {
        AddCachedEntries(transport.*(&TransportCaches::m_ContextPool), out);
        AddCachedEntries(transport.*(&TransportCaches::m_IsochUrbPool), out);
        const LIST_ENTRY& irps = transport.*(&TransportCaches::m_FreeIrps);
        for (const LIST_ENTRY* link = irps.Flink; link != &irps; link = link->Flink)
            out.insert(CONTAINING_RECORD(link, IRP, Tail.Overlay.ListEntry));
    }
};

// The pool blocks the driver keeps cached for reuse between streams: the transport's idle
// requests, contexts and isochronous blocks, the engines' queue nodes and requests. Their
// number grows to the most that were in use at once, so they are no leak. Read with no stream
// running and the queues drained.
std::unordered_set<const void*> CachedBlocks(CAdapterUsbAudio& adapter)
{
    std::unordered_set<const void*> cached;
    TransportCaches::Add(adapter.GetModel(), cached);
    AddCachedEntries(*CAdapterUsbAudioTestPeer::QueueNodePool(adapter), cached);
    AddCachedEntries(*CAdapterUsbAudioTestPeer::RequestPool(adapter), cached);
    return cached;
}

} // namespace

// ---- Writing inputs ----

uint8_t SessionByte(bool capture, unsigned sampleTypeIndex, unsigned halfFramesIndex, bool event)
{
    return static_cast<uint8_t>((capture ? 1 : 0) | (sampleTypeIndex & 3) << 1 | (halfFramesIndex & 3) << 3 |
                                (event ? 0 : 0x20));
}

void InputWriter::Op(Kind kind, bool clock)
{
    m_bytes.push_back(static_cast<uint8_t>(static_cast<uint8_t>(kind) | (IsRareKind(kind) ? kRareKindBits : 0) |
                                           (clock ? kClockBits : 0)));
}

InputWriter& InputWriter::Property(uint8_t target, uint8_t id, uint8_t verb, const Bytes& instance, uint16_t valueBytes,
                                   bool clock)
{
    Op(Kind::Property, clock);
    m_bytes.push_back(target);
    m_bytes.push_back(id);
    m_bytes.push_back(verb);
    m_bytes.insert(m_bytes.end(), instance.begin(), instance.end());
    PutU16(m_bytes, valueBytes);
    return *this;
}

InputWriter& InputWriter::OneByte(Kind kind, uint8_t operand, bool clock)
{
    Op(kind, clock);
    m_bytes.push_back(operand);
    return *this;
}

InputWriter& InputWriter::State(uint8_t state, bool clock)
{
    return OneByte(Kind::State, state, clock);
}

InputWriter& InputWriter::Flood(uint8_t flood, bool clock)
{
    return OneByte(Kind::Flood, flood, clock);
}

InputWriter& InputWriter::Pin(uint8_t pin, bool clock)
{
    return OneByte(Kind::Pin, pin, clock);
}

InputWriter& InputWriter::Time(uint8_t time, bool clock)
{
    return OneByte(Kind::Time, time, clock);
}

InputWriter& InputWriter::Event(uint8_t event, bool clock)
{
    return OneByte(Kind::Event, event, clock);
}

InputWriter& InputWriter::Session(uint8_t session, bool clock)
{
    return OneByte(Kind::Session, session, clock);
}

InputWriter& InputWriter::Delay(uint32_t k, bool clock)
{
    Op(Kind::Delay, clock);
    PutU32(m_bytes, k);
    return *this;
}

Bytes InputWriter::NoInstance()
{
    return {0};
}

Bytes InputWriter::Raw(const Bytes& bytes)
{
    Bytes out{1, static_cast<uint8_t>(std::min<size_t>(bytes.size(), 255))};
    out.insert(out.end(), bytes.begin(), bytes.begin() + out[1]);
    return out;
}

Bytes InputWriter::BufferRequest(uint8_t channels, uint16_t bufferFrames, uint8_t sampleType, uint8_t firstChannel,
                                 uint8_t size)
{
    Bytes out{2, channels};
    PutU16(out, bufferFrames);
    out.push_back(sampleType);
    out.push_back(firstChannel);
    out.push_back(size);
    return out;
}

Bytes InputWriter::Handle(HandleKind kind, uint8_t size, uint32_t garbage)
{
    Bytes out{3, static_cast<uint8_t>(kind), size};
    if (kind == HandleKind::kGarbage)
    {
        // The u32 follows the kind, before the size.
        out.pop_back();
        PutU32(out, garbage);
        out.push_back(size);
    }
    return out;
}

Bytes InputWriter::OutputDelay(uint32_t k)
{
    Bytes out{4};
    PutU32(out, k);
    return out;
}

// ---- The seeds ----

std::vector<Seed> MakeSeeds()
{
    using W = InputWriter;
    constexpr uint8_t kRender = 0, kCapture = 1, kFilter = 2;
    constexpr uint8_t kGet = 1, kSet = 2, kBasic = 4;
    constexpr uint8_t kRun = 3 << 1 | 8, kAcquire = 1 << 1 | 8;
    std::vector<Seed> seeds;

    // The running duplex session as the ASIO driver drives it: output-ready answering each
    // signal of the capture pin's event, the block read back, the capture event swapped.
    {
        W w;
        w.Property(kRender, 0, kBasic, W::NoInstance(), sizeof(KSPROPERTY_DESCRIPTION))
            .Property(kCapture, 0, kGet, W::NoInstance(), 2 * sizeof(AsioChannelBufferInfo));
        for (int i = 0; i < 2; ++i)
            w.Property(kRender, 3, kSet, W::NoInstance(), 0, true);
        w.Property(kCapture, 2, kSet, W::Handle(HandleKind::kEvent1), 0)
            .Property(kCapture, 1, kSet, W::Handle(HandleKind::kEvent0), 0)
            .Flood(0x80 | 1);
        seeds.push_back({"duplex-pump", w.Get()});
    }
    // The render pin given its own event while both run, the pump signalling it, released.
    {
        W w;
        w.Property(kRender, 1, kSet, W::Handle(HandleKind::kEvent0), 0)
            .Flood(0x80 | 1)
            .Property(kRender, 3, kSet, W::NoInstance(), 0, true)
            .Property(kRender, 2, kSet, W::Handle(HandleKind::kEvent0), 0);
        seeds.push_back({"render-event-while-running", w.Get()});
    }
    // The checks on running pins: a block SET while running, short and wrapping requests,
    // GET too small, events without the access needed or held already, a filter handle for an
    // event, closed and garbage handles, the filter's and unknown ids.
    {
        W w;
        w.Property(kRender, 0, kSet, W::BufferRequest(2, 256, 9, 0, 1), 0)
            .Property(kRender, 0, kSet, W::BufferRequest(255, 256, 9, 0, 2), 0)
            .Property(kRender, 0, kGet, W::NoInstance(), 27)
            .Property(kCapture, 1, kSet, W::Handle(HandleKind::kEvent0), 0)
            .Property(kRender, 1, kSet, W::Handle(HandleKind::kSynchronizeOnly), 0)
            .Property(kRender, 1, kSet, W::Handle(HandleKind::kModifyOnly), 0)
            .Property(kRender, 1, kSet, W::Handle(HandleKind::kFilter), 0)
            .Property(kRender, 1, kSet, W::Handle(HandleKind::kClosed), 0)
            .Property(kRender, 1, kSet, W::Handle(HandleKind::kGarbage, 0, 0x1234567), 0)
            .Property(kRender, 1, kSet, W::Handle(HandleKind::kEvent0, 3), 0)
            .Property(kRender, 1, kGet, W::Handle(HandleKind::kEvent0), 4)
            .Property(kCapture, 2, kSet, W::Handle(HandleKind::kEvent0), 0)
            .Property(kFilter, 0, kGet, W::NoInstance(), 64)
            .Property(kRender, 5, kGet, W::NoInstance(), 16);
        seeds.push_back({"refused-requests", w.Get()});
    }
    // The render pin stepped back to ACQUIRE (its block stays, so a second SET is refused),
    // run again and fed.
    {
        W w;
        w.State(kRender | kAcquire)
            .Property(kRender, 0, kSet, W::BufferRequest(2, 128, 9, 0, 0), 0)
            .State(kRender | kRun)
            .Flood(0x80 | 1);
        seeds.push_back({"render-stepped-to-acquire", w.Get()});
    }
    // A render pin made anew and started with its own event while capture runs, the host
    // closing that event under the pump and making it again.
    {
        W w;
        w.Pin(2 | 0)
            .Session(SessionByte(false, 1, 0))
            .Flood(0x80)
            .Event(4 | 0, true)
            .Event(0)
            .Property(kRender, 1, kSet, W::Handle(HandleKind::kEvent0), 0)
            .Flood(0x80);
        seeds.push_back({"render-reopened", w.Get()});
    }
    // The capture pin closed while running, its event released after it, made anew.
    {
        W w;
        w.Time(1)
            .Pin(1)
            .Property(kCapture, 2, kSet, W::Handle(HandleKind::kEvent1), 0)
            .Pin(2 | 1)
            .Property(kCapture, 0, kGet, W::NoInstance(), 28);
        seeds.push_back({"capture-closed-while-running", w.Get()});
    }
    // A delay while both run.
    {
        W w;
        w.Delay(4).Flood(0x80);
        seeds.push_back({"delay-while-running", w.Get()});
    }
    return seeds;
}

// ---- The machine ----

class Machine
{
public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // `check`: report what the input left behind.
    RunResult Run(std::span<const uint8_t> bytes, bool check = true);

private:
    struct Pin
    {
        std::vector<uint8_t> connect; // KSPIN_CONNECT and the format
        uint32_t channels = 0;
        HANDLE handle = nullptr; // also once closed: the value then names nothing
        bool open = false;
        KSSTATE recorded = KSSTATE_STOP; // as the port records it
        ULONG heldEvent = 0;             // the handle value of the event the stream holds, 0: none
        bool restart = false;            // closed, reopened or latency changed in this input
        HANDLE known = nullptr;          // the handle value of the known state
    };

    // What the known state holds, with the handle values it gave them.
    struct Known
    {
        HANDLE events[kEventCount] = {};
        HANDLE closed = nullptr;
    };

    // The pool, handles and mappings of the known state, to compare each input's end with.
    struct Baseline
    {
        std::vector<platform::km::PoolTagStats> pool;         // every live block, by tag, running
        std::vector<platform::km::PoolTagStats> stoppedInUse; // streams stopped, without the caches
        ULONG systemHandles = 0;
        ULONG hostHandles = 0;
        std::vector<SIZE_T> mappings; // bytes of each user mapping of the host
    };

    // One input's run.
    class Input;

    Pin& PinOf(bool capture) { return m_pins[capture ? 1 : 0]; }
    void OpenPin(bool capture);
    void ClosePin(bool capture);
    NTSTATUS SetState(bool capture, ULONG state);
    // Steps through the states between the pin's recorded one and `state`; each status to
    // `statuses` when given. Ends at the first failure.
    bool StepTo(bool capture, KSSTATE state, std::vector<NTSTATUS>* statuses = nullptr);
    NTSTATUS Send(HANDLE target, ULONG id, ULONG flags, const Bytes& instance, uint32_t valueBytes,
                  ULONG propertyBytes = 0);
    NTSTATUS SendEvent(bool capture, ULONG id, ULONG handle);
    void MakeEvents();
    void CloseEvents();
    // The ASIO start of the known state on an open pin in STOP: buffers SET and GET, the
    // capture pin's event (kEvent1; the render pin of a duplex session holds none), RUN.
    void StartKnownSession(bool capture);
    // The render pin of the known state has had an output-ready and a millisecond: its engine
    // runs, with its feedback reads (their pool is part of the known state).
    void StartRenderEngine();
    // Brings the machine back to the known state after an input, touching only what the
    // input changed (the pins' flags, m_eventsChanged).
    void Restore();
    void QuiesceAndDrain();
    Baseline TakeBaseline();
    // Pool in use without the driver's cached blocks, read with both streams stepped to STOP
    // (every request back in its cache); both run again after it.
    std::vector<platform::km::PoolTagStats> PoolStopped();
    // Compares the machine with the baseline. Pool per tag counts a block in flight and a
    // cached one alike, so while nothing is allocated or freed for good its totals stay put:
    // when they moved, pool in use with the streams stopped decides between a grown cache
    // and a leak. Handles by count, user mappings by size.
    void Check(std::vector<std::string>& violations);

    std::optional<sim::Machine> m_machine;
    PDEVICE_OBJECT m_pdo = nullptr;
    CAdapterUsbAudio* m_adapter = nullptr;
    ULONG m_outputDelay = 0; // the adapter's, after its start
    Process* m_host = nullptr;
    HANDLE m_filter = nullptr;
    Pin m_pins[2]; // render, capture
    HANDLE m_events[kEventCount] = {};
    bool m_eventOpen[kEventCount] = {};
    HANDLE m_closed = nullptr;
    bool m_eventsChanged = false; // a host event or the event a pin holds changed in this input
    Known m_known;
    Baseline m_baseline;
};

// The known state's sessions: 32-bit samples, 64 frames a half (so that 2 ms of clock see the
// capture pump switch halves at the default device's rates).
constexpr unsigned kKnownSampleType = 2;
constexpr unsigned kKnownHalfFrames = 0;

Machine::Machine()
{
    m_machine.emplace(); // virtual time with auto-advance
    if (m_machine->Pnp().LoadDriver(DriverEntry, kService) != STATUS_SUCCESS)
        HarnessFault("the driver did not load");
    NTSTATUS started = STATUS_UNSUCCESSFUL;
    m_pdo = m_machine->Pnp().PlugAndStart(sim::devices::models::DefaultUac20Duplex(), {}, &started);
    if (m_pdo == nullptr || started != STATUS_SUCCESS)
        HarnessFault("the default device did not start");
    m_adapter = AdapterOf(m_pdo);
    if (m_adapter == nullptr)
        HarnessFault("the started device has no adapter");
    m_outputDelay = m_adapter->GetTuning().OutputDelay;

    std::u16string link;
    {
        std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(m_pdo);
        if (subdevices.size() != 1)
            HarnessFault("the device registered " + std::to_string(subdevices.size()) + " subdevices");
        link = subdevices[0].symbolicLink;
        for (const sim::pnp::EndpointPin& pin : sim::pnp::EndpointPinsOf(*subdevices[0].description))
        {
            const sim::pnp::EndpointFormat chosen = sim::pnp::ChooseEndpointFormat(pin);
            const sim::audio::StreamFormat format{chosen.channels, chosen.containerBits, chosen.validBits, chosen.rate};
            Pin& slot = m_pins[pin.capture ? 1 : 0];
            slot.connect = sim::audio::AudioEngine::PinConnect(pin.pinId, format);
            slot.channels = chosen.channels;
        }
    }
    if (m_pins[0].connect.empty() || m_pins[1].connect.empty())
        HarnessFault("the filter lacks a render or a capture pin");
    m_host = &m_machine->Kernel().CreateProcess("asio host");
    ProcessScope scope(*m_host);
    if (platform::portcls::OpenFilter(link, GENERIC_READ | GENERIC_WRITE, &m_filter) != STATUS_SUCCESS)
        HarnessFault("the filter did not open");

    // The known state: both pins open, before the events (the handle values follow that order).
    OpenPin(false);
    OpenPin(true);
    MakeEvents();
    StartKnownSession(true);
    StartKnownSession(false);
    for (bool capture : {false, true})
        PinOf(capture).known = PinOf(capture).handle;
    for (int i = 0; i < kEventCount; ++i)
        m_known.events[i] = m_events[i];
    m_known.closed = m_closed;
    // The first start of each direction made what the adapter keeps for the device's life;
    // a flood lets the render engine's caches grow to what a running session uses, and a
    // restart of both pins makes what a restart makes, before the baseline is taken.
    InputWriter warmUp;
    warmUp.Flood(0x80 | 3).Time(1).Pin(2 | 0).Pin(2 | 1).Time(1);
    Run(warmUp.Get(), false);
    m_baseline = TakeBaseline();
}

Machine::~Machine()
{
    {
        ProcessScope scope(*m_host);
        CloseEvents();
        ClosePin(false);
        ClosePin(true);
        platform::portcls::CloseFilter(m_filter);
    }
    // Its own checks report to the violation reporter.
    m_machine->Teardown();
}

void Machine::OpenPin(bool capture)
{
    Pin& pin = PinOf(capture);
    if (pin.open)
        return;
    const NTSTATUS status = platform::portcls::CreatePin(m_filter, pin.connect.data(), ULONG(pin.connect.size()),
                                                         GENERIC_READ | GENERIC_WRITE, &pin.handle);
    if (status != STATUS_SUCCESS)
        HarnessFault("the " + std::string(capture ? "capture" : "render") +
                     " pin did not open: " + std::to_string(status));
    pin.open = true;
    pin.recorded = KSSTATE_STOP;
    pin.heldEvent = 0;
}

void Machine::ClosePin(bool capture)
{
    Pin& pin = PinOf(capture);
    if (!pin.open)
        return;
    if (ZwClose(pin.handle) != STATUS_SUCCESS)
        HarnessFault("a pin handle did not close");
    pin.open = false;
    pin.heldEvent = 0;
}

NTSTATUS Machine::SetState(bool capture, ULONG state)
{
    Pin& pin = PinOf(capture);
    KSPROPERTY property{};
    property.Set = KSPROPSETID_Connection;
    property.Id = KSPROPERTY_CONNECTION_STATE;
    property.Flags = KSPROPERTY_TYPE_SET;
    ULONG returned = 0;
    NTSTATUS status =
        platform::portcls::SendProperty(pin.handle, &property, sizeof(property), &state, sizeof(state), &returned);
    if (NT_SUCCESS(status) && pin.open)
        pin.recorded = static_cast<KSSTATE>(state);
    return status;
}

bool Machine::StepTo(bool capture, KSSTATE state, std::vector<NTSTATUS>* statuses)
{
    Pin& pin = PinOf(capture);
    while (pin.open && pin.recorded != state)
    {
        const KSSTATE next = static_cast<KSSTATE>(pin.recorded < state ? pin.recorded + 1 : pin.recorded - 1);
        const NTSTATUS status = SetState(capture, next);
        if (statuses != nullptr)
            statuses->push_back(status);
        if (!NT_SUCCESS(status))
            return false;
    }
    return pin.open;
}

NTSTATUS Machine::Send(HANDLE target, ULONG id, ULONG flags, const Bytes& instance, uint32_t valueBytes,
                       ULONG propertyBytes)
{
    const bool topology = (flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
    const size_t head = topology ? sizeof(KSP_NODE) : sizeof(KSPROPERTY);
    Bytes property(head + instance.size(), 0);
    KSP_NODE node{};
    node.Property.Set = KSPROPSETID_DevicePrivate;
    node.Property.Id = id;
    node.Property.Flags = flags;
    std::memcpy(property.data(), &node, head);
    std::copy(instance.begin(), instance.end(), property.begin() + ptrdiff_t(head));
    ULONG bytes = ULONG(property.size());
    if (propertyBytes != 0)
        bytes = std::min(bytes, propertyBytes);
    // Exact sizes, so that a handler reading past them is caught by the port's pool copies.
    std::unique_ptr<uint8_t[]> value(valueBytes == 0 ? nullptr : new uint8_t[valueBytes]);
    if (valueBytes != 0)
        std::memset(value.get(), 0xEE, valueBytes);
    ULONG returned = 0;
    return platform::portcls::SendProperty(target, property.data(), bytes, value.get(), valueBytes, &returned);
}

NTSTATUS Machine::SendEvent(bool capture, ULONG id, ULONG handle)
{
    Bytes instance;
    PutU32(instance, handle);
    const NTSTATUS status = Send(PinOf(capture).handle, id, KSPROPERTY_TYPE_SET, instance, 0);
    if (NT_SUCCESS(status))
        PinOf(capture).heldEvent = id == KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT ? handle : 0;
    return status;
}

void Machine::MakeEvents()
{
    for (int i = 0; i < kEventCount; ++i)
    {
        if (platform::km::CreateEventObject(*m_host, SynchronizationEvent, FALSE, kEventAccess[i], &m_events[i]) !=
            STATUS_SUCCESS)
            HarnessFault("no event");
        m_eventOpen[i] = true;
    }
    // Made last, so that only a handle made later in an input takes its value again.
    if (platform::km::CreateEventObject(*m_host, SynchronizationEvent, FALSE, EVENT_ALL_ACCESS, &m_closed) !=
        STATUS_SUCCESS)
        HarnessFault("no event");
    m_host->CloseHandle(m_closed);
}

void Machine::CloseEvents()
{
    for (int i = 0; i < kEventCount; ++i)
    {
        if (m_eventOpen[i])
            m_host->CloseHandle(m_events[i]);
        m_eventOpen[i] = false;
    }
}

void Machine::StartKnownSession(bool capture)
{
    Pin& pin = PinOf(capture);
    const uint32_t type = kSessionTypes[kKnownSampleType];
    const uint32_t halfFrames = kSessionHalfFrames[kKnownHalfFrames];
    Bytes request(16 * size_t(pin.channels), 0);
    auto put = [&request](size_t offset, uint32_t v) { std::memcpy(request.data() + offset, &v, 4); };
    put(0, pin.channels);
    put(4, 2 * halfFrames);
    for (uint32_t c = 0; c < pin.channels; ++c)
    {
        put(8 + 8 * size_t(c), type);
        put(12 + 8 * size_t(c), c);
    }
    std::vector<NTSTATUS> statuses;
    statuses.push_back(Send(pin.handle, KSPROPERTY_DEVICEPRIVATE_ASIO_BUFFERS, KSPROPERTY_TYPE_SET, request, 0));
    statuses.push_back(Send(pin.handle, KSPROPERTY_DEVICEPRIVATE_ASIO_BUFFERS, KSPROPERTY_TYPE_GET, {},
                            uint32_t(pin.channels * sizeof(AsioChannelBufferInfo))));
    if (capture)
        statuses.push_back(SendEvent(true, KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT, HandleValue(m_events[1])));
    StepTo(capture, KSSTATE_RUN, &statuses);
    for (NTSTATUS status : statuses)
    {
        if (status != STATUS_SUCCESS)
            HarnessFault("the known session of the " + std::string(capture ? "capture" : "render") +
                         " pin failed: " + std::to_string(status));
    }
    pin.restart = false;
    if (!capture)
        StartRenderEngine();
}

void Machine::StartRenderEngine()
{
    if (Send(PinOf(false).handle, KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_READY, KSPROPERTY_TYPE_SET, {}, 0) !=
        STATUS_SUCCESS)
        HarnessFault("the render pin of the known state refused an output-ready");
    m_machine->RunFor(kMs);
}

void Machine::Restore()
{
    // The output delay is the adapter's, not the pin's: it outlives the pin.
    m_adapter->OutputDelay(m_outputDelay);
    bool restart[2];
    for (bool capture : {false, true})
    {
        Pin& pin = PinOf(capture);
        restart[capture] = pin.restart || !pin.open;
        if (!restart[capture])
        {
            platform::portcls::PinStream view;
            if (platform::portcls::GetPinStream(pin.handle, &view) != STATUS_SUCCESS || view.stream == nullptr)
                HarnessFault("an open pin has no stream");
            restart[capture] = !static_cast<CMiniportWaveCyclicStreamUsbAudio*>(view.stream)->IsAsioActive();
        }
        // A pin stepped away from RUN keeps its block and event: stepping back makes its
        // stream as a start makes it.
        if (!restart[capture] && pin.recorded != KSSTATE_RUN)
        {
            if (!StepTo(capture, KSSTATE_RUN))
                restart[capture] = true;
            else if (!capture)
                StartRenderEngine();
        }
    }
    if (!m_eventsChanged && !restart[0] && !restart[1])
        return;

    // Handle values are the lowest free ones: everything the input may have moved is closed
    // and made again in the known order (pins, then events), so every value is as before.
    for (bool capture : {false, true})
    {
        Pin& pin = PinOf(capture);
        if (!restart[capture] && pin.heldEvent != 0)
            SendEvent(capture, KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT_RELEASE, pin.heldEvent);
        if (!restart[capture])
        {
            platform::portcls::PinStream view;
            if (platform::portcls::GetPinStream(pin.handle, &view) != STATUS_SUCCESS || view.stream == nullptr)
                HarnessFault("an open pin has no stream");
            // An event the harness did not see taken (its instance read elsewhere): the pin
            // is made anew.
            restart[capture] = static_cast<CMiniportWaveCyclicStreamUsbAudio*>(view.stream)->HoldsAsioEvent() != 0;
        }
        if (restart[capture])
        {
            // Stopped first: a running stream's close waits for its transfers in virtual
            // time, many times longer than the steps down.
            StepTo(capture, KSSTATE_STOP);
            ClosePin(capture);
        }
    }
    CloseEvents();
    OpenPin(false);
    OpenPin(true);
    MakeEvents();
    bool moved = m_closed != m_known.closed;
    for (bool capture : {false, true})
        moved = moved || PinOf(capture).handle != PinOf(capture).known;
    for (int i = 0; i < kEventCount; ++i)
        moved = moved || m_events[i] != m_known.events[i];
    if (moved)
        HarnessFault("a handle of the known state took another value");
    for (bool capture : {true, false})
    {
        if (restart[capture])
            StartKnownSession(capture);
        else if (capture &&
                 SendEvent(true, KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT, HandleValue(m_events[1])) != STATUS_SUCCESS)
            HarnessFault("the capture pin did not take its event back");
    }
    m_eventsChanged = false;
}

class Machine::Input
{
public:
    Input(Machine& machine, RunResult& result) : m_m(machine), m_result(result) {}

    void Start();
    void Operation(Reader& reader);
    void Snapshot();

private:
    Pin& PinOf(bool capture) { return m_m.PinOf(capture); }
    void Record(NTSTATUS status) { m_result.statuses.push_back(status); }
    void RunClock(unsigned ms);

    HANDLE HandleFor(HandleKind kind, uint32_t garbage);
    Bytes BufferRequest(Reader& reader);
    void PropertyOperation(Reader& reader);
    void SessionOperation(uint8_t b);
    void StateOperation(uint8_t b);
    // What a successful request did to the pin it went to, for the restore.
    void Track(bool capture, ULONG id, ULONG flags, const Bytes& instance);

    Machine& m_m;
    RunResult& m_result;
    unsigned m_ms = 0; // milliseconds the clock ran in this input
};

void Machine::Input::Start()
{
    // Signals the pump gave before the input are no part of it.
    const LONGLONG now = 0;
    for (int i = 0; i < 2; ++i)
        platform::km::WaitForObjects(1, &m_m.m_events[i], FALSE, &now);
}

void Machine::Input::RunClock(unsigned ms)
{
    ms = std::min(ms, kMaxMillisecondsPerInput - m_ms);
    if (ms == 0)
        return;
    m_ms += ms;
    m_m.m_machine->RunFor(ms * kMs);
}

void Machine::Input::Track(bool capture, ULONG id, ULONG flags, const Bytes& instance)
{
    Pin& pin = PinOf(capture);
    if ((flags & KSPROPERTY_TYPE_SET) == 0)
        return;
    switch (id)
    {
    case KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT:
        pin.heldEvent = 0;
        for (size_t i = 0; i < 4 && i < instance.size(); ++i)
            pin.heldEvent |= ULONG(instance[i]) << (8 * i);
        m_m.m_eventsChanged = true;
        break;
    case KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT_RELEASE:
        pin.heldEvent = 0;
        m_m.m_eventsChanged = true;
        break;
    case KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_DELAY:
        // The stream's latency, which its next prepare sizes the buffer by, has no way back
        // but a new stream.
        pin.restart = true;
        break;
    default:
        break;
    }
}

HANDLE Machine::Input::HandleFor(HandleKind kind, uint32_t garbage)
{
    switch (kind)
    {
    case HandleKind::kEvent0:
    case HandleKind::kEvent1:
    case HandleKind::kSynchronizeOnly:
    case HandleKind::kModifyOnly:
        return m_m.m_events[static_cast<int>(kind)];
    case HandleKind::kClosed:
        return m_m.m_closed;
    case HandleKind::kFilter:
        return m_m.m_filter;
    case HandleKind::kRenderPin:
        return PinOf(false).handle;
    case HandleKind::kCapturePin:
        return PinOf(true).handle;
    case HandleKind::kZero:
        return nullptr;
    case HandleKind::kKernel:
        return reinterpret_cast<HANDLE>(ULONG_PTR(0x80000004u));
    case HandleKind::kGarbage:
    case HandleKind::kCount:
        break;
    }
    return reinterpret_cast<HANDLE>(ULONG_PTR(garbage));
}

Bytes Machine::Input::BufferRequest(Reader& reader)
{
    const uint8_t count = reader.U8();
    const uint32_t channels = count == 255 ? 0x20000000u : count;
    const uint16_t bufferFrames = reader.U16();
    const uint8_t type = reader.U8();
    const uint32_t sampleType = type < std::size(kSampleTypes) ? kSampleTypes[type] : type;
    const uint8_t first = reader.U8();
    const uint8_t size = reader.U8();
    const uint64_t requestBytes = AsioBufferRequestBytes(channels);
    uint64_t bytes = size;
    switch (size)
    {
    case 0:
        bytes = requestBytes;
        break;
    case 1:
        bytes = 16ull * channels;
        break;
    case 2:
        bytes = 16;
        break;
    case 3:
        bytes = requestBytes - 1;
        break;
    default:
        break;
    }
    // A count whose request wraps is sent with what the ASIO driver's 16n would be cut to.
    bytes = std::min<uint64_t>(bytes, 16 * 255);
    Bytes out(size_t(bytes), 0);
    auto put = [&out](size_t offset, uint32_t v) {
        for (size_t i = 0; i < 4 && offset + i < out.size(); ++i)
            out[offset + i] = uint8_t(v >> (8 * i));
    };
    put(0, channels);
    put(4, bufferFrames);
    for (uint32_t i = 0; i < channels && 8 + 8 * size_t(i) < out.size(); ++i)
    {
        put(8 + 8 * size_t(i), sampleType);
        put(12 + 8 * size_t(i), first + i);
    }
    return out;
}

void Machine::Input::PropertyOperation(Reader& reader)
{
    const uint8_t target = reader.U8();
    const ULONG propertyBytes = (target & 4) != 0 ? std::max<ULONG>(reader.U8() % 32, 1) : 0;
    const uint8_t idByte = reader.U8();
    const ULONG id = (idByte & 7) < std::size(kIds) ? kIds[idByte & 7] : 0x200u + idByte;
    const uint8_t verb = reader.U8();
    ULONG flags = ((verb & 1) != 0 ? KSPROPERTY_TYPE_GET : 0) | ((verb & 2) != 0 ? KSPROPERTY_TYPE_SET : 0) |
                  ((verb & 4) != 0 ? KSPROPERTY_TYPE_BASICSUPPORT : 0) |
                  ((verb & 8) != 0 ? KSPROPERTY_TYPE_TOPOLOGY : 0) | ULONG(verb >> 4) << 12;
    Bytes instance;
    switch (reader.U8() & 7)
    {
    case 1:
        instance = reader.Take(reader.U8());
        break;
    case 2:
        instance = BufferRequest(reader);
        break;
    case 3: {
        const auto kind = static_cast<HandleKind>(reader.U8() % static_cast<uint8_t>(HandleKind::kCount));
        const uint32_t garbage = kind == HandleKind::kGarbage ? reader.U32() : 0;
        const uint32_t handle = HandleValue(HandleFor(kind, garbage));
        instance.resize(kHandleSizes[reader.U8() & 7], 0);
        for (size_t i = 0; i < instance.size() && i < 4; ++i)
            instance[i] = uint8_t(handle >> (8 * i));
        break;
    }
    case 4:
        fuzz_support::PutU32(instance, reader.U32());
        break;
    default:
        break;
    }
    const uint32_t valueBytes = reader.U16() % (kMaxValueBytes + 1);
    HANDLE handle = nullptr;
    switch (target & 3)
    {
    case 0:
        handle = PinOf(false).handle;
        break;
    case 1:
        handle = PinOf(true).handle;
        break;
    case 2:
        handle = m_m.m_filter;
        // The sample-rate SET re-installs the filter, which this machine keeps open: a GET
        // stands in for it.
        if (id == KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE && (flags & KSPROPERTY_TYPE_SET) != 0)
            flags = (flags & ~ULONG(KSPROPERTY_TYPE_SET)) | KSPROPERTY_TYPE_GET;
        break;
    default:
        handle = reinterpret_cast<HANDLE>(ULONG_PTR(kNoSuchHandle));
        break;
    }
    const NTSTATUS status = m_m.Send(handle, id, flags, instance, valueBytes, propertyBytes);
    if (NT_SUCCESS(status) && (target & 3) < 2 && PinOf((target & 3) == 1).open)
        Track((target & 3) == 1, id, flags, instance);
    Record(status);
}

void Machine::Input::SessionOperation(uint8_t b)
{
    const bool capture = (b & 1) != 0;
    Pin& pin = PinOf(capture);
    const uint32_t type = kSessionTypes[(b >> 1) & 3];
    const uint32_t halfFrames = kSessionHalfFrames[(b >> 3) & 3];
    Bytes request(16 * size_t(pin.channels), 0);
    auto put = [&request](size_t offset, uint32_t v) { std::memcpy(request.data() + offset, &v, 4); };
    put(0, pin.channels);
    put(4, 2 * halfFrames);
    for (uint32_t c = 0; c < pin.channels; ++c)
    {
        put(8 + 8 * size_t(c), type);
        put(12 + 8 * size_t(c), c);
    }
    Record(m_m.Send(pin.handle, KSPROPERTY_DEVICEPRIVATE_ASIO_BUFFERS, KSPROPERTY_TYPE_SET, request, 0));
    Record(m_m.Send(pin.handle, KSPROPERTY_DEVICEPRIVATE_ASIO_BUFFERS, KSPROPERTY_TYPE_GET, {},
                    uint32_t(pin.channels * sizeof(AsioChannelBufferInfo))));
    if ((b & 0x20) == 0)
    {
        const NTSTATUS status =
            m_m.SendEvent(capture, KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT, HandleValue(m_m.m_events[capture ? 1 : 0]));
        m_m.m_eventsChanged = m_m.m_eventsChanged || NT_SUCCESS(status);
        Record(status);
    }
    m_m.StepTo(capture, KSSTATE_RUN, &m_result.statuses);
}

void Machine::Input::StateOperation(uint8_t b)
{
    const bool capture = (b & 1) != 0;
    const auto state = static_cast<KSSTATE>((b >> 1) & 3);
    if ((b >> 4) != 0)
        Record(m_m.SetState(capture, 3u + (b >> 4)));
    else if ((b & 8) != 0)
        m_m.StepTo(capture, state, &m_result.statuses);
    else
        Record(m_m.SetState(capture, state));
}

void Machine::Input::Operation(Reader& reader)
{
    const uint8_t op = reader.U8();
    Kind kind = static_cast<Kind>(op & 7);
    if (IsRareKind(kind) && (op & kRareKindBits) != kRareKindBits)
        kind = Kind::Property;
    switch (kind)
    {
    case Kind::Property:
        PropertyOperation(reader);
        break;
    case Kind::State:
        StateOperation(reader.U8());
        break;
    case Kind::Flood: {
        const uint8_t b = reader.U8();
        for (unsigned i = 0; i <= (b & 15u); ++i)
        {
            Record(
                m_m.Send(PinOf(false).handle, KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_READY, KSPROPERTY_TYPE_SET, {}, 0));
            RunClock(b >> 7);
        }
        break;
    }
    case Kind::Pin: {
        const uint8_t b = reader.U8();
        const bool capture = (b & 1) != 0;
        m_m.ClosePin(capture);
        if ((b & 2) != 0)
            m_m.OpenPin(capture);
        PinOf(capture).restart = true;
        break;
    }
    case Kind::Time:
        RunClock(1 + reader.U8() % 2u);
        break;
    case Kind::Event: {
        const uint8_t b = reader.U8();
        const int which = b & 3;
        if ((b & 4) != 0)
        {
            if (m_m.m_eventOpen[which])
                m_m.m_host->CloseHandle(m_m.m_events[which]);
            m_m.m_eventOpen[which] = false;
        }
        else if (!m_m.m_eventOpen[which])
        {
            if (platform::km::CreateEventObject(*m_m.m_host, SynchronizationEvent, FALSE, kEventAccess[which],
                                                &m_m.m_events[which]) != STATUS_SUCCESS)
                HarnessFault("no event");
            m_m.m_eventOpen[which] = true;
        }
        m_m.m_eventsChanged = true;
        break;
    }
    case Kind::Session:
        SessionOperation(reader.U8());
        break;
    case Kind::Delay: {
        Bytes k;
        PutU32(k, reader.U32());
        const NTSTATUS status =
            m_m.Send(PinOf(false).handle, KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_DELAY, KSPROPERTY_TYPE_SET, k, 0);
        if (NT_SUCCESS(status) && PinOf(false).open)
            Track(false, KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_DELAY, KSPROPERTY_TYPE_SET, k);
        Record(status);
        break;
    }
    }
    ++m_result.operations;
    if ((op & kClockBits) == kClockBits)
        RunClock(1);
}

void Machine::Input::Snapshot()
{
    for (bool capture : {false, true})
    {
        Pin& pin = PinOf(capture);
        if (!pin.open)
            continue;
        platform::portcls::PinStream view;
        if (platform::portcls::GetPinStream(pin.handle, &view) != STATUS_SUCCESS || view.stream == nullptr)
            HarnessFault("an open pin has no stream");
        auto* stream = static_cast<CMiniportWaveCyclicStreamUsbAudio*>(view.stream);
        (capture ? m_result.captureAsio : m_result.renderAsio) = stream->IsAsioActive() != FALSE;
        (capture ? m_result.captureRunning : m_result.renderRunning) = stream->GetState() == KSSTATE_RUN;
    }
    const LONGLONG now = 0;
    for (int i = 0; i < 2; ++i)
    {
        if (m_m.m_eventOpen[i])
            (i == 0 ? m_result.event0Signalled : m_result.event1Signalled) =
                platform::km::WaitForObjects(1, &m_m.m_events[i], FALSE, &now) == STATUS_WAIT_0;
    }
}

void Machine::QuiesceAndDrain()
{
    // Every thread blocked again at this instant, and what DPCs and work items queued run.
    m_machine->RunFor(0);
    fuzz_support::DrainKernelQueues();
    m_machine->RunFor(0);
}

std::vector<platform::km::PoolTagStats> Machine::PoolStopped()
{
    StepTo(false, KSSTATE_STOP);
    StepTo(true, KSSTATE_STOP);
    QuiesceAndDrain();
    std::vector<platform::km::PoolTagStats> inUse = fuzz_support::PoolInUse(CachedBlocks(*m_adapter));
    if (!StepTo(true, KSSTATE_RUN) || !StepTo(false, KSSTATE_RUN))
        HarnessFault("a pin of the known state did not run again");
    StartRenderEngine();
    QuiesceAndDrain();
    return inUse;
}

Machine::Baseline Machine::TakeBaseline()
{
    QuiesceAndDrain();
    Baseline baseline;
    baseline.stoppedInUse = PoolStopped();
    baseline.pool = m_machine->Kernel().GetPool().Stats();
    baseline.systemHandles = m_machine->Kernel().SystemProcess().OpenHandleCount();
    baseline.hostHandles = m_host->OpenHandleCount();
    for (const platform::km::UserMappingInfo& mapping : platform::km::UserMappingsOf(*m_host))
        baseline.mappings.push_back(mapping.ByteCount);
    return baseline;
}

void Machine::Check(std::vector<std::string>& violations)
{
    platform::km::Kernel& kernel = m_machine->Kernel();
    auto samePool = [](const std::vector<platform::km::PoolTagStats>& a,
                       const std::vector<platform::km::PoolTagStats>& b) {
        auto live = [](const std::vector<platform::km::PoolTagStats>& list) {
            std::vector<std::pair<ULONG, std::pair<ULONG, SIZE_T>>> out;
            for (const platform::km::PoolTagStats& stats : list)
            {
                if (stats.LiveBlocks != 0 || stats.LiveBytes != 0)
                    out.push_back({stats.Tag, {stats.LiveBlocks, stats.LiveBytes}});
            }
            std::sort(out.begin(), out.end());
            return out;
        };
        return live(a) == live(b);
    };
    if (!samePool(kernel.GetPool().Stats(), m_baseline.pool))
    {
        // The totals moved: a cache grew, or something leaked. Which one shows with the
        // streams stopped, every request back in its cache, as in the baseline.
        const std::vector<platform::km::PoolTagStats> inUse = PoolStopped();
        const std::unordered_set<const void*> cached = CachedBlocks(*m_adapter);
        for (std::string& change : fuzz_support::PoolChanges(m_baseline.stoppedInUse, inUse, cached))
            violations.push_back(std::move(change));
        // A grown cache is part of the baseline from now on.
        m_baseline.pool = kernel.GetPool().Stats();
    }
    auto handles = [&violations](Process& process, ULONG before) {
        if (process.OpenHandleCount() == before)
            return;
        for (const std::string& handle : process.DescribeHandles())
            violations.push_back("handle open in " + process.Name() + " after the input (" + std::to_string(before) +
                                 " before it): " + handle);
    };
    handles(kernel.SystemProcess(), m_baseline.systemHandles);
    handles(*m_host, m_baseline.hostHandles);
    std::vector<SIZE_T> mappings;
    for (const platform::km::UserMappingInfo& mapping : platform::km::UserMappingsOf(*m_host))
        mappings.push_back(mapping.ByteCount);
    if (mappings != m_baseline.mappings)
    {
        std::string now;
        for (SIZE_T bytes : mappings)
            now += " " + std::to_string(bytes);
        violations.push_back("user mappings of " + m_host->Name() +
                             " after the input:" + (now.empty() ? std::string(" none") : now) + " bytes (" +
                             std::to_string(m_baseline.mappings.size()) + " before it)");
    }
}

RunResult Machine::Run(std::span<const uint8_t> bytes, bool check)
{
    ProcessScope scope(*m_host);
    RunResult result;
    Input input(*this, result);
    input.Start();
    Reader reader(bytes);
    while (!reader.AtEnd() && result.operations < kMaxOperations)
        input.Operation(reader);
    input.Snapshot();
    Restore();
    if (!check)
        return result;
    QuiesceAndDrain();
    std::vector<std::string> violations = m_machine->Bus().TakeViolations();
    Check(violations);
    for (const std::string& violation : violations)
        sim::Machine::ReportViolation(violation);
    return result;
}

// ---- The runner ----

Runner::Runner() = default;

Runner::~Runner() = default;

RunResult Runner::Run(std::span<const uint8_t> bytes)
{
    if (bytes.size() > kMaxInputBytes)
        return {};
    if (!m_machine)
        m_machine = std::make_unique<Machine>();
    return m_machine->Run(bytes);
}

} // namespace private_property_fuzz

void RunPrivatePropertyInput(const uint8_t* data, size_t size)
{
    private_property_fuzz::Runner runner;
    runner.Run({data, size});
}
