// The node properties of "Wave" and the two property routines every handler shares. The routines
// are tables of request shapes. Volume and mute run against a started adapter over a simulated
// class 2.0 device (and one class 1.0 device): the feature unit's requests are checked on the
// wire, levels at both ends of the range and beyond, channel addressing, short and oversized
// instance and value buffers, and basic support with its stepped ranges. The jack descriptions
// run on the same adapter's pins. Every request's instance and value are pool blocks of exactly
// the request's sizes, so a read or write past them hits the pool's red zones.
#include "driver/adapter/adapter.h"
#include "driver/adapter/property_helpers.h"
#include "driver/driver_trace.h"
#include "platform/km/object_manager.h"
#include "platform/km/pool.h"
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/port_class.h"
#include "platform/trace/sink.h"
#include "sim/devices/audio_function.h"
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/usb_device.h"
#include "sim/machine.h"
#include "tests/driver/usb/audio_rig.h"

#include <gtest/gtest.h>

#include <ksmedia.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace sim::devices;

// PoolBlock allocates and frees under this one tag; ExFreePoolWithTag expects the tag the block
// was allocated with.
constexpr ULONG kTestTag = 'TsoN';

// A pool block of exactly Bytes bytes (none for 0), freed with the request.
class PoolBlock
{
public:
    // A size of 0 allocates nothing and leaves Data() null, which is how the tests form a request
    // without a buffer.
    explicit PoolBlock(ULONG bytes) : m_bytes(bytes)
    {
        if (bytes != 0)
        {
            m_data = ExAllocatePoolWithTag(NonPagedPool, bytes, kTestTag);
            // The fill pattern lets a test tell a byte nobody wrote from one written as zero. The
            // loops that compare against 0xCD depend on it, so a changed fill must be changed
            // there too.
            std::memset(m_data, 0xCD, bytes);
        }
    }
    ~PoolBlock()
    {
        if (m_data != nullptr)
            ExFreePoolWithTag(m_data, kTestTag);
    }
    // The block owns its allocation, so a copy would free the same memory twice. This also makes
    // Request non-copyable, which it needs because its pc member points into the object itself.
    PoolBlock(const PoolBlock&) = delete;
    PoolBlock& operator=(const PoolBlock&) = delete;

    PVOID Data() const { return m_data; }
    ULONG Bytes() const { return m_bytes; }
    // Copies the bytes out, so the offset need not be aligned for T. Nothing checks the bounds
    // here: offset + sizeof(T) must lie within Bytes(), and the block must not be empty.
    template <class T> T At(ULONG offset) const
    {
        T value;
        std::memcpy(&value, static_cast<const UCHAR*>(m_data) + offset, sizeof(T));
        return value;
    }
    // The same precondition as At. A Put of four bytes into a 3-byte block would be the test's own
    // overrun, so callers look at the size first where a case can be that short.
    template <class T> void Put(ULONG offset, T value)
    {
        std::memcpy(static_cast<UCHAR*>(m_data) + offset, &value, sizeof(T));
    }

private:
    PVOID m_data = nullptr;
    ULONG m_bytes;
};

// One property request as the port hands it over: instance and value in pool of the given sizes.
struct Request
{
    // Wires the port's request to the buffers held beside it. The sizes given here are both the
    // allocation sizes and the sizes the handler is told, unless a test changes pc afterwards.
    Request(ULONG verb, ULONG node, ULONG id, ULONG instanceBytes, ULONG valueBytes)
        : instance(instanceBytes), value(valueBytes)
    {
        item.Set = &KSPROPSETID_Audio;
        item.Id = id;
        // All three verbs are allowed in the item, so the item's flags are the same for each
        // request and only pc.Verb differs.
        item.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
        pc.Node = node;
        pc.PropertyItem = &item;
        pc.Verb = verb;
        pc.InstanceSize = instanceBytes;
        pc.Instance = instance.Data();
        pc.ValueSize = valueBytes;
        pc.Value = value.Data();
    }

    // Must live as long as pc, which keeps its address. The members are initialised in this order,
    // so the blocks exist before the constructor body takes their pointers.
    PCPROPERTY_ITEM item{};
    PoolBlock instance;
    PoolBlock value;
    PCPROPERTY_REQUEST pc{};
};

// ---- The shared routines ----

class PropertyRoutines : public testing::Test
{
protected:
    // No test names it; it is here for its lifetime. It is built before the test body and
    // destroyed after it, so each Request allocates and frees its pool blocks while the machine
    // exists.
    sim::Machine machine;
};

// Pins the size thresholds of the shared answer: below 4 bytes nothing is written, from 4 to 39
// only the ULONG of access flags, and from 40, the size of KSPROPERTY_DESCRIPTION, the whole
// description. A larger buffer still gets 40 bytes.
TEST_F(PropertyRoutines, BasicSupportAnswersWhatTheValueHolds)
{
    struct Case
    {
        const char* name;
        ULONG valueBytes;
        // Handed to the routine and expected back in PropTypeSet.Id. 0xFFFF is the exception: it
        // leaves the type set's GUID and id zero.
        ULONG type;
        NTSTATUS status;
        // What pc.ValueSize must hold after the call, that is the bytes answered. It also marks
        // where the untouched 0xCD bytes have to begin.
        ULONG valueSize;
    };
    const Case cases[] = {
        {"no value", 0, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"3 bytes", 3, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"4 bytes: the access flags", 4, 3, STATUS_SUCCESS, 4},
        {"39 bytes: the access flags", 39, 3, STATUS_SUCCESS, 4},
        {"40 bytes: the description", 40, 3, STATUS_SUCCESS, 40},
        {"88 bytes: the description alone", 88, 11, STATUS_SUCCESS, 40},
        {"no value type", 40, 0xFFFF, STATUS_SUCCESS, 40},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Request r(KSPROPERTY_TYPE_BASICSUPPORT, 0, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, c.valueBytes);
        EXPECT_EQ(PropertyHandler_BasicSupport(&r.pc, 0x203, c.type), c.status);
        EXPECT_EQ(r.pc.ValueSize, c.valueSize);
        if (c.valueSize >= 4)
        {
            // 0x203 is GET (1), SET (2) and BASICSUPPORT (0x200). The flags are the first field of
            // the description, so offset 0 holds them in both the 4-byte and the 40-byte answer.
            EXPECT_EQ(r.value.At<ULONG>(0), 0x203u);
        }
        if (c.valueSize == 40)
        {
            KSPROPERTY_DESCRIPTION d = r.value.At<KSPROPERTY_DESCRIPTION>(0);
            // With no members list the description counts itself alone, so DescriptionSize equals
            // the bytes returned. The 88-byte case shows that it does not follow the buffer's
            // size.
            EXPECT_EQ(d.DescriptionSize, 40u);
            EXPECT_EQ(d.PropTypeSet.Set, c.type == 0xFFFF ? GUID{} : KSPROPTYPESETID_General);
            EXPECT_EQ(d.PropTypeSet.Id, c.type == 0xFFFF ? 0u : c.type);
            EXPECT_EQ(d.PropTypeSet.Flags, 0u);
            EXPECT_EQ(d.MembersListCount, 0u);
            EXPECT_EQ(d.Reserved, 0u);
        }
        // Nothing beyond what was answered is touched.
        for (ULONG i = c.valueSize; i < c.valueBytes; ++i)
            ASSERT_EQ(r.value.At<UCHAR>(i), 0xCD) << "byte " << i;
    }
}

// The rows also fix the order of the checks. A size query with a short instance still gets
// STATUS_BUFFER_OVERFLOW and the wanted size, so the query is recognised before the instance is
// measured. Apart from success and the size query, each row ends with ValueSize 0.
TEST_F(PropertyRoutines, ValueSizeCheckTellsEachShapeApart)
{
    struct Case
    {
        const char* name;
        ULONG valueBytes;
        // Whether the request has a value buffer at all. Kept apart from valueBytes so that a row
        // can claim 4 bytes and pass a null pointer.
        bool value;
        ULONG instanceBytes;
        // The exact value size the property needs. More is refused as well as less: 8 bytes for a
        // wanted 4 gives STATUS_UNSUCCESSFUL, not STATUS_BUFFER_TOO_SMALL.
        ULONG wanted;
        // A minimum, unlike the value's size: an instance of 12 bytes passes where 4 are wanted.
        ULONG wantedInstance;
        NTSTATUS status;
        ULONG valueSize;
    };
    const Case cases[] = {
        {"exact", 4, true, 4, 4, 4, STATUS_SUCCESS, 4},
        {"instance larger than needed", 4, true, 12, 4, 4, STATUS_SUCCESS, 4},
        {"no instance wanted", 36, true, 0, 36, 0, STATUS_SUCCESS, 36},
        {"size query", 0, false, 4, 4, 4, STATUS_BUFFER_OVERFLOW, 4},
        {"size query with a short instance", 0, false, 0, 36, 4, STATUS_BUFFER_OVERFLOW, 36},
        {"short value", 3, true, 4, 4, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"short instance", 4, true, 3, 4, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"no instance", 4, true, 0, 4, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"larger value", 8, true, 4, 4, 4, STATUS_UNSUCCESSFUL, 0},
        {"right size without a buffer", 4, false, 4, 4, 4, STATUS_UNSUCCESSFUL, 0},
        {"nothing wanted", 4, true, 4, 0, 4, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Request r(KSPROPERTY_TYPE_GET, 0, KSPROPERTY_AUDIO_VOLUMELEVEL, c.instanceBytes, c.value ? c.valueBytes : 0);
        // The constructor set ValueSize to the allocated size, which is 0 when there is no buffer.
        // Restoring the row's size here is what produces "right size without a buffer".
        r.pc.ValueSize = c.valueBytes;
        EXPECT_EQ(PropertyHandler_CheckValueSize(&r.pc, c.wanted, c.wantedInstance), c.status);
        EXPECT_EQ(r.pc.ValueSize, c.valueSize);
    }
    // A null request has to be refused before any of its fields is read.
    EXPECT_EQ(PropertyHandler_CheckValueSize(nullptr, 4, 4), STATUS_INVALID_PARAMETER);
}

// ---- A started device ----

constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kBasic = KSPROPERTY_TYPE_BASICSUPPORT;
// The channel number that stands for all channels at once. Volume requests refuse it, while mute
// requests accept it, since they go to the master control anyway.
constexpr LONG kAll = -1;

constexpr uint8_t kRenderUnit = audio_rig::kRenderFu;   // -60 .. 0 dB in 1 dB steps
constexpr uint8_t kCaptureUnit = audio_rig::kCaptureFu; // -127 .. +12 dB in 1/256 dB steps
constexpr uint8_t kSpeaker = audio_rig::kSpeaker;       // reports its connector
constexpr uint8_t kLineIn = audio_rig::kLineIn;         // has no connector control

// Kernel streaming levels are 16.16 fixed point, so 1 dB is 65536 and 0.5 dB is 32768. The
// conversion to LONG truncates toward zero: Db(-6.3) is -412876, from -412876.8.
constexpr LONG Db(double db)
{
    return LONG(db * 65536);
}
// The lowest LONG means silence, not a level of -32768 dB. It has to survive rounding and
// clamping, and its device form is 0x8000, the lowest 16-bit value.
constexpr LONG kSilence = LONG(0x80000000);

// Class 2.0, duplex: clock 0x10; IT 1 -> FU 2 -> speaker OT 3 (connector readable); line-in IT 4
// -> FU 5 -> USB OT 6. Both units: master mute and volume, channels 1 and 2 volume, so L = 2.
Bytes Duplex20WithJacks()
{
    using namespace audio_rig;
    // One word for the master, then one per channel. Class 2.0 uses two bits per control, 3
    // meaning readable and writable: 0xF covers mute (bits 0-1) and volume (bits 2-3), 0xC the
    // volume only. The channels therefore have no mute of their own.
    const std::vector<uint32_t> controls = {0x0000000F, 0x0000000C, 0x0000000C};
    // Each entity names its source by id, and this chain is what gives the render and capture
    // paths. The 0x0004 on the speaker marks its connector control as readable; the line-in
    // terminal leaves the controls unset, and the jack tests rely on that difference.
    const std::vector<Bytes> entities = {
        ClockSource20({.id = kClock}),
        InputTerminal20({.id = kUsbIn, .clockSourceId = kClock}),
        FeatureUnit20(kRenderFu, kUsbIn, controls),
        OutputTerminal20({.id = kSpeaker, .sourceId = kRenderFu, .clockSourceId = kClock, .controls = 0x0004}),
        InputTerminal20({.id = kLineIn, .terminalType = audio::kTerminalLineConnector, .clockSourceId = kClock}),
        FeatureUnit20(kCaptureFu, kLineIn, controls),
        OutputTerminal20({.id = kUsbOut,
                          .terminalType = audio::kTerminalUsbStreaming,
                          .sourceId = kCaptureFu,
                          .clockSourceId = kClock}),
    };
    // Streaming interface 1 feeds the USB input terminal and interface 2 drains the USB output
    // terminal. Only the render side has a feedback endpoint.
    return Function20(entities, {{.number = 1, .terminalLink = kUsbIn, .address = kRenderEp, .feedback = kFeedbackEp},
                                 {.number = 2, .terminalLink = kUsbOut, .address = kCaptureEp}});
}

AudioFunctionOptions Ranges()
{
    AudioFunctionOptions options;
    // Device units are 1/256 dB, so the range is -15360 to 0 with a step of 256, or 1 dB. The
    // coarse step makes rounding visible in the set tests.
    options.volumes[kRenderUnit] = {.min = -60 * 256, .max = 0, .res = 256};
    // The finest step a device can state. Every whole 1/256 dB is on the range, so the conversion
    // tests on this unit see no rounding.
    options.volumes[kCaptureUnit] = {.min = -127 * 256, .max = 12 * 256, .res = 1};
    return options;
}

// One class request to an entity, as it went over the wire.
struct WireRequest
{
    uint8_t bmRequestType;
    uint8_t bRequest;
    // The control selector is in the high byte and the channel in the low byte: 0x0201 is volume
    // (2) of USB channel 1, 0x0100 is mute (1) of the master, channel 0.
    uint16_t wValue;
    std::vector<uint8_t> data; // the host's bytes of a write
    // Lets the tests compare whole lists of requests, so that a missing, extra or reordered
    // request fails as well as a wrong one.
    bool operator==(const WireRequest&) const = default;
};
// GoogleTest finds this function by its name and the argument's type, and uses it to show the
// requests when a comparison fails.
void PrintTo(const WireRequest& r, std::ostream* os)
{
    *os << std::hex << "{type 0x" << int(r.bmRequestType) << " request 0x" << int(r.bRequest) << " value 0x" << r.wValue
        << " data";
    // Without the cast a uint8_t would be printed as a character.
    for (uint8_t b : r.data)
        *os << " " << int(b);
    *os << "}";
}

// 0x21 is a class request from host to device addressed to an interface. The level travels low
// byte first: -255 is 0xFF01 and gives the bytes 01 FF.
WireRequest Write(uint8_t request, uint16_t value, int16_t data)
{
    // The step through uint16_t gives the two's complement bits without sign extension, so the
    // shift by 8 yields just the high byte.
    return {0x21, request, value, {uint8_t(uint16_t(data)), uint8_t(uint16_t(data) >> 8)}};
}
// Mute takes a single data byte, unlike the two of a volume.
WireRequest WriteByte(uint8_t request, uint16_t value, uint8_t data)
{
    return {0x21, request, value, {data}};
}
// 0xA1 is the device-to-host counterpart of 0x21. The data stays empty because Wire() drops what
// the device answered, so the two compare equal.
WireRequest Read(uint8_t request, uint16_t value)
{
    return {0xA1, request, value, {}};
}

// The driver loaded through its entry point, the device started by Plug and Play, "Wave"'s
// filter open in a client process, and the started adapter itself (for the operations no
// automation table routes to).
class Started
{
public:
    // The order matters: the audio function is attached before the device is plugged in, so it is
    // there to answer while the driver starts, and the driver is loaded before the device arrives.
    // Failures here are EXPECTs, since a constructor cannot use ASSERT.
    Started(Bytes configuration, AudioFunctionOptions options)
    {
        m_device = audio_rig::MakeDevice(std::move(configuration));
        m_function = AudioFunction::Attach(*m_device, std::move(options));
        EXPECT_EQ(m_machine.Pnp().LoadDriver(DriverEntry, u"zolvamvk72rtaudio"), STATUS_SUCCESS);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        // Starts from a failing status, so a start that never reports back does not pass as
        // success.
        m_pdo = m_machine.Pnp().PlugAndStart(m_device, {}, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        std::u16string link;
        for (const platform::portcls::SubdeviceInfo& info : platform::portcls::ListSubdevices(m_pdo))
        {
            if (info.name != u"Wave")
                continue;
            link = info.symbolicLink;
            // The descriptor's Nodes pointer is read as the adapter's own records, which hold the
            // entity beside the port's descriptor. Indexing then steps by the record's size. Nodes
            // without an entity are noted as unit -1, which is how the DAC node is looked up
            // later.
            const PCFILTER_DESCRIPTOR& d = *info.description;
            const auto* nodes = reinterpret_cast<const FilterNodeRecord*>(d.Nodes);
            for (ULONG n = 0; n < d.NodeCount; ++n)
                m_nodes.push_back({*nodes[n].Descriptor.Type, nodes[n].Entity ? nodes[n].Entity->GetID() : -1});
            // Read like the nodes. The records are copied in order, so a position in
            // m_pinTerminals is the pin's id on the filter.
            const auto* pins = reinterpret_cast<const FilterPinRecord*>(d.Pins);
            for (ULONG p = 0; p < d.PinCount; ++p)
                m_pinTerminals.push_back(pins[p].Terminal ? pins[p].Terminal->GetID() : -1);
        }
        EXPECT_EQ(platform::portcls::OpenFilter(link, GENERIC_READ | GENERIC_WRITE, &m_filter), STATUS_SUCCESS);
        // Find and PowerManagement each hand out a reference that is released below. The reference
        // from QueryInterface is kept until the destructor and keeps the adapter usable for direct
        // calls.
        if (platform::portcls::AdapterDevice* device = platform::portcls::AdapterDevice::Find(m_pdo, true))
        {
            if (PADAPTERPOWERMANAGEMENT power = device->PowerManagement())
            {
                PVOID adapter = nullptr;
                // The PVOID holds an IAdapterUsbAudio pointer, so it is cast to that interface
                // first and only then down to the class. A direct cast to the class would skip any
                // base offset adjustment.
                if (NT_SUCCESS(power->QueryInterface(IID_IAdapterUsbAudio, &adapter)))
                    m_adapter = static_cast<CAdapterUsbAudio*>(static_cast<IAdapterUsbAudio*>(adapter));
                power->Release();
            }
            device->Release();
        }
        EXPECT_NE(m_adapter, nullptr);
        // Enumeration and start leave their own requests in the log. Dropping them means the first
        // Wire() of a test sees only what the test caused.
        m_device->ClearSetupLog();
    }
    // The body runs before any member is destroyed, so the adapter reference and the filter handle
    // are given up while the machine and the device still exist.
    ~Started()
    {
        if (m_adapter != nullptr)
            static_cast<IAdapterUsbAudio*>(m_adapter)->Release();
        if (m_filter != nullptr)
            platform::portcls::CloseFilter(m_filter);
    }

    // The node of that type standing for unit `unitId`.
    ULONG Node(const GUID& type, LONG unitId) const
    {
        // The index doubles as the node id in property requests, because m_nodes keeps the
        // descriptor's order.
        for (ULONG n = 0; n < m_nodes.size(); ++n)
            if (m_nodes[n].type == type && m_nodes[n].unit == unitId)
                return n;
        // The test is marked as failed but goes on with node 0, so any mismatches reported after
        // this message may only follow from it.
        ADD_FAILURE() << "no such node of unit " << unitId;
        return 0;
    }
    ULONG Volume(uint8_t unit) const { return Node(KSNODETYPE_VOLUME, unit); }
    ULONG Mute(uint8_t unit) const { return Node(KSNODETYPE_MUTE, unit); }
    ULONG NodeCount() const { return ULONG(m_nodes.size()); }
    // The pin of terminal `terminalId`.
    ULONG Pin(LONG terminalId) const
    {
        for (ULONG p = 0; p < m_pinTerminals.size(); ++p)
            if (m_pinTerminals[p] == terminalId)
                return p;
        ADD_FAILURE() << "no pin of terminal " << terminalId;
        return 0;
    }
    ULONG PinCount() const { return ULONG(m_pinTerminals.size()); }

    // A channel request on a node through the filter handle, as user mode sends it.
    // `propertyBytes` 0: the whole KSNODEPROPERTY_AUDIO_CHANNEL.
    NTSTATUS Send(ULONG verb, ULONG id, ULONG node, LONG channel, void* value, ULONG valueBytes, ULONG* returned,
                  ULONG propertyBytes = 0)
    {
        // Zeroed so that the reserved fields go out as 0.
        KSNODEPROPERTY_AUDIO_CHANNEL property{};
        property.NodeProperty.Property.Set = KSPROPSETID_Audio;
        property.NodeProperty.Property.Id = id;
        // The TOPOLOGY flag marks the property as one of a node; NodeId is meaningful only with
        // it.
        property.NodeProperty.Property.Flags = verb | KSPROPERTY_TYPE_TOPOLOGY;
        property.NodeProperty.NodeId = node;
        property.Channel = channel;
        *returned = 0xDEAD;
        // A propertyBytes below the full size cuts the structure from its end: sizeof(KSP_NODE)
        // leaves out the channel, and two bytes more leave half of it. The 0xDEAD put into
        // *returned beforehand exposes a count that nobody wrote.
        return platform::portcls::SendProperty(m_filter, &property, propertyBytes ? propertyBytes : sizeof(property),
                                               value, valueBytes, returned);
    }
    // The level goes both ways: the set writes the rounded and clamped level back into the same
    // buffer, so the caller must expect its variable to change.
    NTSTATUS SetVolume(uint8_t unit, LONG channel, LONG* level)
    {
        ULONG returned;
        return Send(kSet, KSPROPERTY_AUDIO_VOLUMELEVEL, Volume(unit), channel, level, sizeof(*level), &returned);
    }
    NTSTATUS GetVolume(uint8_t unit, LONG channel, LONG* level)
    {
        ULONG returned;
        return Send(kGet, KSPROPERTY_AUDIO_VOLUMELEVEL, Volume(unit), channel, level, sizeof(*level), &returned);
    }
    // Takes the state by value, so whatever the request leaves in the buffer does not reach the
    // caller.
    NTSTATUS SetMute(uint8_t unit, LONG channel, ULONG on)
    {
        ULONG returned;
        return Send(kSet, KSPROPERTY_AUDIO_MUTE, Mute(unit), channel, &on, sizeof(on), &returned);
    }
    NTSTATUS GetMute(uint8_t unit, LONG channel, ULONG* on)
    {
        ULONG returned;
        return Send(kGet, KSPROPERTY_AUDIO_MUTE, Mute(unit), channel, on, sizeof(*on), &returned);
    }

    // The class requests the unit or terminal got since the last call.
    std::vector<WireRequest> Wire(uint8_t entity)
    {
        std::vector<WireRequest> sent;
        // Bits 5 and 6 of bmRequestType give the type, where 0x20 is a class request. The high
        // byte of wIndex is the entity and the low byte the interface, so unit 2 on interface 0 is
        // 0x0200.
        for (const SetupRecord& r : m_device->SetupLog())
            if ((r.setup.bmRequestType & 0x60) == 0x20 && (r.setup.wIndex >> 8) == entity)
                sent.push_back({r.setup.bmRequestType, r.setup.bRequest, r.setup.wValue,
                                r.setup.DeviceToHost() ? std::vector<uint8_t>{} : r.data});
        // Empties the whole log, not just this entity's part. A request to another unit is lost if
        // it was not collected first, and a call whose result is ignored serves to start afresh.
        m_device->ClearSetupLog();
        return sent;
    }

    UsbDevice& Device() { return *m_device; }
    AudioFunction& Function() { return *m_function; }
    CAdapterUsbAudio& Adapter() { return *m_adapter; }

private:
    struct NodeInfo
    {
        GUID type;
        LONG unit;
    };

    // Declared first and so destroyed last, after the client process scope and the device that
    // depend on it.
    sim::Machine m_machine;
    // Makes the rest of the object's life run in a client process, so the filter is opened and
    // used from there. Its initialiser needs m_machine, hence the position.
    platform::km::ProcessScope m_client{m_machine.Kernel().CreateProcess("client")};
    std::shared_ptr<UsbDevice> m_device;
    std::shared_ptr<AudioFunction> m_function;
    PDEVICE_OBJECT m_pdo = nullptr;
    HANDLE m_filter = nullptr;
    // Holds the reference obtained in the constructor; null if the lookup failed, in which case
    // Adapter() must not be used.
    CAdapterUsbAudio* m_adapter = nullptr;
    std::vector<NodeInfo> m_nodes;
    std::vector<LONG> m_pinTerminals;
};

class NodeProperties : public testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so scripted answers, volumes and the setup
    // log do not carry over from one test to the next.
    Started wave{Duplex20WithJacks(), Ranges()};

    // Either jack description's handler: the second form's or the first's.
    NTSTATUS Jack(bool second, Request& r)
    {
        // The jack handlers are called directly on the adapter, so no filter handle or port code
        // takes part in these requests.
        return second ? wave.Adapter().PropertyHandler_JackDescription2(&r.pc)
                      : wave.Adapter().PropertyHandler_JackDescription(&r.pc);
    }
    // A GET of either jack description of the pin of `terminal`, its value exactly that form's
    // size: served whole, under a header of one item of that size.
    void GetJack(bool second, LONG terminal, Request& r)
    {
        // The instance of a jack request is just the pin id as a ULONG, so the request needs at
        // least 4 instance bytes.
        r.instance.Put<ULONG>(0, wave.Pin(terminal));
        // ASSERT leaves only this helper, not the test. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE so as not to read a value that was never filled.
        ASSERT_EQ(Jack(second, r), STATUS_SUCCESS);
        EXPECT_EQ(r.pc.ValueSize, r.value.Bytes());
        // The size counts the 8-byte KSMULTIPLE_ITEM header too: 8 + 28 = 36 for the first form, 8
        // + 8 = 16 for the second.
        EXPECT_EQ(r.value.At<KSMULTIPLE_ITEM>(0).Size, r.value.Bytes());
        EXPECT_EQ(r.value.At<KSMULTIPLE_ITEM>(0).Count, 1u);
    }
};

// ---- Volume ----

TEST_F(NodeProperties, SetVolumeIsRoundedToTheStepClampedToTheRangeAndSentInDeviceUnits)
{
    // Worked through for -6.3 dB: -412877 less half a step (32768) is -445645, which divided by
    // 65536 truncates to -6, so -393216 is written back. The device gets (-393216 + 128) / 256 =
    // -1535.5, truncated to -1535.
    struct Case
    {
        const char* name;
        LONG level;
        LONG adjusted; // written back into the request's value
        int16_t sent;  // 1/256 dB: (adjusted + 128) / 256 toward zero
    };
    // Render unit: -60 .. 0 dB in 1 dB steps.
    const Case cases[] = {
        {"0 dB", 0, 0, 0},
        {"-6.3 dB rounds to -6 dB", -412877, Db(-6), -1535},
        {"-6.5 dB rounds away from zero to -7 dB", Db(-6.5), Db(-7), -1791},
        {"-0.5 dB rounds to -1 dB", Db(-0.5), Db(-1), -255},
        {"+0.4 dB rounds to 0 dB", Db(0.4), 0, 0},
        {"+3 dB is clamped to the top", Db(3), 0, 0},
        {"the bottom of the range", Db(-60), Db(-60), -15359},
        {"-70 dB is clamped to the bottom", Db(-70), Db(-60), -15359},
        {"silence passes unrounded and unclamped", kSilence, kSilence, int16_t(0x8000)},
        // In 32 bits x - resolution / 2 wraps here and the request would play at full volume.
        {"just above silence goes to the bottom", LONG(0x80000001), Db(-60), -15359},
        {"the largest level goes to the top", LONG(0x7FFFFFFF), 0, 0},
        {"the most negative level off the step", LONG(0x80008000), Db(-60), -15359},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The set writes into its buffer, so it works on a copy and the table keeps the level that
        // was asked for.
        LONG level = c.level;
        ASSERT_EQ(wave.SetVolume(kRenderUnit, 0, &level), STATUS_SUCCESS);
        // The last row is a trap of its own: 0x80008000 less half a step is exactly 0x80000000,
        // the pattern of silence. Having been rounded there, it must still be clamped to -60 dB;
        // only a level that was silence from the start is let through.
        EXPECT_EQ(level, c.adjusted);
        // The range is asked first, then the value is written to USB channel 1.
        EXPECT_EQ(wave.Wire(kRenderUnit), (std::vector<WireRequest>{Read(0x02, 0x0201), Write(0x01, 0x0201, c.sent)}));
        // Reads the simulated unit's own state, which shows that the write was accepted and not
        // merely sent.
        EXPECT_EQ(wave.Function().Volume(kRenderUnit, 1), std::optional<int16_t>(c.sent));
    }
}

// The two directions are not mirror images. A set adds 128 before dividing, so -6 dB goes out as
// -1535 (0xFA01), while a get simply multiplies by 256, so -1536 (0xFA00) reads as exactly -6 dB.
TEST_F(NodeProperties, VolumeConvertsBetweenKernelStreamingAndDeviceUnits)
{
    // Capture unit: -127 .. +12 dB in 1/256 dB steps, so nothing is rounded or clamped.
    struct Case
    {
        const char* name;
        LONG level;
        int16_t sent;
    };
    const Case sets[] = {
        {"+6 dB", LONG(0x00060000), 0x0600},
        {"-6 dB truncates toward zero", LONG(0xFFFA0000), int16_t(0xFA01)},
        {"silence", kSilence, int16_t(0x8000)},
    };
    for (const Case& c : sets)
    {
        SCOPED_TRACE(c.name);
        LONG level = c.level;
        ASSERT_EQ(wave.SetVolume(kCaptureUnit, 1, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, c.level);
        // The range is read before the write, so only the last request is compared.
        EXPECT_EQ(wave.Wire(kCaptureUnit).back(), Write(0x01, 0x0202, c.sent));
    }

    const Case gets[] = {
        {"-6 dB", LONG(0xFFFA0000), int16_t(0xFA00)},
        {"+1/256 dB", 256, 1},
        {"silence", kSilence, int16_t(0x8000)},
    };
    for (const Case& c : gets)
    {
        SCOPED_TRACE(c.name);
        // Replaces the device's answer to reading the current volume of USB channel 2, so the
        // level under test need not be set first. The bytes are low byte first. 0x8000 has to be
        // recognised: multiplied by 256 it would read as -128 dB instead of silence.
        wave.Device().Script({.bmRequestType = 0xA1, .bRequest = 0x01, .wValue = 0x0202, .wIndex = 0x0500},
                             ScriptedAnswer::Replace({uint8_t(uint16_t(c.sent)), uint8_t(uint16_t(c.sent) >> 8)}));
        LONG level = 0;
        ASSERT_EQ(wave.GetVolume(kCaptureUnit, 1, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, c.level);
        // A get also asks for the range before the value; the driver uses it to notice a level off
        // the range.
        EXPECT_EQ(wave.Wire(kCaptureUnit), (std::vector<WireRequest>{Read(0x02, 0x0202), Read(0x01, 0x0202)}));
    }
}

// Volume channels count from 0 and map to USB channels from 1, so channel 1 is 0x0202 on the wire.
// For mute the channel is checked in the same way but then ignored, as the unit has just a master
// mute.
TEST_F(NodeProperties, ChannelsAddressTheUnitsChannelsAndMuteAlwaysTheMaster)
{
    struct Case
    {
        const char* name;
        ULONG id;
        ULONG verb;
        LONG channel;
        NTSTATUS status;
        std::vector<WireRequest> wire;
    };
    const std::vector<Case> cases = {
        {"volume set, channel 0 is USB channel 1",
         KSPROPERTY_AUDIO_VOLUMELEVEL,
         kSet,
         0,
         STATUS_SUCCESS,
         {Read(0x02, 0x0201), Write(0x01, 0x0201, -255)}},
        {"volume set, channel 1 is USB channel 2",
         KSPROPERTY_AUDIO_VOLUMELEVEL,
         kSet,
         1,
         STATUS_SUCCESS,
         {Read(0x02, 0x0202), Write(0x01, 0x0202, -255)}},
        {"volume get, channel 1",
         KSPROPERTY_AUDIO_VOLUMELEVEL,
         kGet,
         1,
         STATUS_SUCCESS,
         {Read(0x02, 0x0202), Read(0x01, 0x0202)}},
        {"volume set, channel 2 is past the unit", KSPROPERTY_AUDIO_VOLUMELEVEL, kSet, 2, STATUS_INVALID_PARAMETER, {}},
        {"volume get, channel 2", KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, 2, STATUS_INVALID_PARAMETER, {}},
        {"volume get, all channels", KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, kAll, STATUS_INVALID_PARAMETER, {}},
        // The range of "all channels" cannot be asked, so the set ends there.
        {"volume set, all channels", KSPROPERTY_AUDIO_VOLUMELEVEL, kSet, kAll, STATUS_INVALID_PARAMETER, {}},
        {"volume set, channel -2", KSPROPERTY_AUDIO_VOLUMELEVEL, kSet, -2, STATUS_INVALID_PARAMETER, {}},
        {"mute set, channel 1 mutes the master",
         KSPROPERTY_AUDIO_MUTE,
         kSet,
         1,
         STATUS_SUCCESS,
         {WriteByte(0x01, 0x0100, 1)}},
        {"mute set, all channels", KSPROPERTY_AUDIO_MUTE, kSet, kAll, STATUS_SUCCESS, {WriteByte(0x01, 0x0100, 1)}},
        {"mute get, channel 0 reads the master", KSPROPERTY_AUDIO_MUTE, kGet, 0, STATUS_SUCCESS, {Read(0x01, 0x0100)}},
        {"mute get, all channels", KSPROPERTY_AUDIO_MUTE, kGet, kAll, STATUS_SUCCESS, {Read(0x01, 0x0100)}},
        {"mute set, channel 2 is past the unit", KSPROPERTY_AUDIO_MUTE, kSet, 2, STATUS_INVALID_PARAMETER, {}},
        {"mute get, channel -2", KSPROPERTY_AUDIO_MUTE, kGet, -2, STATUS_INVALID_PARAMETER, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // One variable serves both directions: the sets send it, the gets overwrite it. Db(-1)
        // becomes (-65536 + 128) / 256, truncated to -255, the value in the expected writes.
        LONG value = c.id == KSPROPERTY_AUDIO_MUTE ? 1 : Db(-1);
        ULONG returned;
        ULONG node = c.id == KSPROPERTY_AUDIO_MUTE ? wave.Mute(kRenderUnit) : wave.Volume(kRenderUnit);
        EXPECT_EQ(wave.Send(c.verb, c.id, node, c.channel, &value, sizeof(value), &returned), c.status);
        // Collected for refused requests too, where the list must be empty: a bad channel is
        // turned away before the device is asked anything.
        EXPECT_EQ(wave.Wire(kRenderUnit), c.wire);
    }
    // The sets with channel 1 and with all channels both end up on channel 0 of the unit, and the
    // refused ones after them leave it alone.
    EXPECT_EQ(wave.Function().Mute(kRenderUnit, 0), std::optional<bool>(true));
}

TEST_F(NodeProperties, MuteReadsAsZeroOrOne)
{
    // Starts as neither 0 nor 1, so an answer that leaves part of the ULONG unwritten shows up.
    ULONG on = 7;
    ASSERT_EQ(wave.GetMute(kRenderUnit, 0, &on), STATUS_SUCCESS);
    EXPECT_EQ(on, 0u);
    // The low byte of 0x100 is zero. Cutting the ULONG down to the wire's single byte would
    // unmute, so the driver has to test the whole value for non-zero.
    ASSERT_EQ(wave.SetMute(kRenderUnit, 0, 0x100), STATUS_SUCCESS);
    EXPECT_EQ(wave.Function().Mute(kRenderUnit, 0), std::optional<bool>(true));
    // A device byte other than 1 still reads as muted.
    wave.Device().Script({.bmRequestType = 0xA1, .bRequest = 0x01, .wValue = 0x0100, .wIndex = 0x0200},
                         ScriptedAnswer::Replace({0x80}));
    ASSERT_EQ(wave.GetMute(kRenderUnit, 1, &on), STATUS_SUCCESS);
    EXPECT_EQ(on, 1u);
    ASSERT_EQ(wave.SetMute(kRenderUnit, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(wave.Function().Mute(kRenderUnit, 0), std::optional<bool>(false));
}

TEST_F(NodeProperties, ShortOrOversizedBuffersAreRefusedWithoutARequest)
{
    struct Case
    {
        const char* name;
        ULONG propertyBytes; // 0: the whole KSNODEPROPERTY_AUDIO_CHANNEL
        ULONG valueBytes;
        NTSTATUS status;
        ULONG returned;
    };
    // A property shorter than KSNODEPROPERTY_AUDIO_CHANNEL leaves the handler an instance of 0 or
    // 2 bytes where it needs the channel's 4. Only the size query reports a count, the 4 bytes to
    // allocate.
    const Case cases[] = {
        {"a value of 8 bytes", 0, 8, STATUS_UNSUCCESSFUL, 0},
        {"a size query", 0, 0, STATUS_BUFFER_OVERFLOW, 4},
        {"a value of 3 bytes", 0, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"no channel", sizeof(KSP_NODE), 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"half a channel", sizeof(KSP_NODE) + 2, 4, STATUS_BUFFER_TOO_SMALL, 0},
    };
    const struct
    {
        const char* name;
        ULONG id;
        ULONG node;
    } properties[] = {
        {"volume", KSPROPERTY_AUDIO_VOLUMELEVEL, wave.Volume(kRenderUnit)},
        {"mute", KSPROPERTY_AUDIO_MUTE, wave.Mute(kRenderUnit)},
    };
    for (const auto& property : properties)
        for (ULONG verb : {kGet, kSet})
            for (const Case& c : cases)
            {
                SCOPED_TRACE(std::string(property.name) + (verb == kGet ? " get, " : " set, ") + c.name);
                // The block has exactly the stated size, so a handler that treats 3 bytes as a
                // ULONG runs into the red zone. For the size query it is empty and Data() is null.
                PoolBlock value(c.valueBytes);
                ULONG returned;
                EXPECT_EQ(wave.Send(verb, property.id, property.node, 0, value.Data(), c.valueBytes, &returned,
                                    c.propertyBytes),
                          c.status);
                EXPECT_EQ(returned, c.returned);
                EXPECT_TRUE(wave.Wire(kRenderUnit).empty());
            }
}

// The driver's events of one kind since the trace was cleared, as function and status.
std::vector<std::pair<std::string, int32_t>> DriverEvents(platform::trace::EventKind kind)
{
    std::vector<std::pair<std::string, int32_t>> events;
    // The trace is shared by everything that runs in the simulation, so the provider is compared
    // to leave just the driver's own events.
    for (const platform::trace::Event& e : platform::trace::Snapshot())
        if (e.provider == &TraceProvider_zolvamvk72rtaudio && e.kind == kind)
            events.push_back({e.function, e.status});
    return events;
}

// A size query is answered with the size, not failed: the driver traces no failure for it, on
// the way through the miniport's node handler or the jack descriptions.
TEST_F(NodeProperties, SizeQueriesAreNotTracedAsFailures)
{
    const struct
    {
        const char* name;
        ULONG id;
        ULONG node;
    } properties[] = {
        {"volume", KSPROPERTY_AUDIO_VOLUMELEVEL, wave.Volume(kRenderUnit)},
        {"mute", KSPROPERTY_AUDIO_MUTE, wave.Mute(kRenderUnit)},
    };
    for (const auto& property : properties)
    {
        SCOPED_TRACE(property.name);
        // Cleared for each property, so events from starting the device or from the previous round
        // are not counted.
        platform::trace::Clear();
        ULONG returned;
        EXPECT_EQ(wave.Send(kGet, property.id, property.node, 0, nullptr, 0, &returned), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(returned, 4u);
        EXPECT_TRUE(DriverEvents(platform::trace::EventKind::Failure).empty());
    }
    for (bool second : {false, true})
    {
        SCOPED_TRACE(second ? "jack description 2" : "jack description");
        // MAXULONG means no node: jack descriptions belong to a pin, which the instance names. A
        // value of 0 bytes makes this the size query.
        Request r(kGet, MAXULONG, 0, sizeof(ULONG), 0);
        r.instance.Put<ULONG>(0, wave.Pin(kSpeaker));
        platform::trace::Clear();
        EXPECT_EQ(Jack(second, r), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(r.pc.ValueSize, second ? 16u : 36u);
        EXPECT_TRUE(DriverEvents(platform::trace::EventKind::Failure).empty());
    }
}

// A level the device holds off its own range is answered as it is and noted in the trace as a
// message carrying the level, which is no failure.
TEST_F(NodeProperties, VolumeReadOffTheRangeIsAMessageInTheTrace)
{
    // +0.5 dB on channel 1 of a unit that goes up to 0 dB in 1 dB steps.
    wave.Device().Script({.bmRequestType = 0xA1, .bRequest = 0x01, .wValue = 0x0201, .wIndex = 0x0200},
                         ScriptedAnswer::Replace({0x80, 0x00}));
    // The scripted bytes 80 00 are 0x0080, or 128/256 = 0.5 dB, which is both above the top of 0
    // dB and off the 1 dB step. Clearing the trace leaves only the events of the get that follows.
    platform::trace::Clear();
    LONG level = 0;
    ASSERT_EQ(wave.GetVolume(kRenderUnit, 0, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, Db(0.5));
    // The level travels in the event's status field, so a positive LONG stands there instead of an
    // NTSTATUS.
    const std::vector<std::pair<std::string, int32_t>> expected = {
        {"CAdapterUsbAudio::PropertyHandler_Volume", Db(0.5)}};
    EXPECT_EQ(DriverEvents(platform::trace::EventKind::Message), expected);
    EXPECT_TRUE(DriverEvents(platform::trace::EventKind::Failure).empty());
    // A level on the range is no note.
    platform::trace::Clear();
    // Channel 1 is USB channel 2, which the script's 0x0201 does not match, so the simulated unit
    // answers with its own level.
    ASSERT_EQ(wave.GetVolume(kRenderUnit, 1, &level), STATUS_SUCCESS);
    EXPECT_TRUE(DriverEvents(platform::trace::EventKind::Message).empty());
}

// The first script names no wValue and so stalls writes of either control, the volume's and the
// mute's. It lasts for good, as two sets have to fail on it.
TEST_F(NodeProperties, DeviceRefusalsPassThrough)
{
    // A stalled write: the class request's status, and the volume stays.
    wave.Device().Script({.bmRequestType = 0x21, .bRequest = 0x01, .wIndex = 0x0200}, ScriptedAnswer::Stall(),
                         UsbDevice::kForever);
    LONG level = Db(-10);
    EXPECT_FALSE(NT_SUCCESS(wave.SetVolume(kRenderUnit, 0, &level)));
    EXPECT_EQ(wave.Function().Volume(kRenderUnit, 1), std::optional<int16_t>(0));
    EXPECT_FALSE(NT_SUCCESS(wave.SetMute(kRenderUnit, 0, 1)));
    // A stalled range ends a get before the value is read.
    wave.Device().ClearScripts();
    // The result is ignored on purpose: this drops the requests of the failed sets, so the last
    // check sees those of the get alone.
    wave.Wire(kRenderUnit);
    wave.Device().Script({.bmRequestType = 0xA1, .bRequest = 0x02, .wIndex = 0x0200}, ScriptedAnswer::Stall());
    EXPECT_FALSE(NT_SUCCESS(wave.GetVolume(kRenderUnit, 0, &level)));
    // One request only: after the range has failed the current value is not read.
    EXPECT_EQ(wave.Wire(kRenderUnit), (std::vector<WireRequest>{Read(0x02, 0x0201)}));
}

// ---- Basic support ----

struct Stepping
{
    // In the property's own units: 65536 for a volume step of 1 dB, 1 for mute.
    ULONG delta;
    LONG minimum;
    LONG maximum;
};

// Checks the description in any answer of 40 bytes or more, and the members only if the buffer
// could hold them all. The layout is 40 bytes of description, 16 of members header, then 16 per
// channel.
void ExpectSteppedAnswer(const PoolBlock& value, ULONG type, const std::vector<Stepping>& steps)
{
    KSPROPERTY_DESCRIPTION d = value.At<KSPROPERTY_DESCRIPTION>(0);
    EXPECT_EQ(d.AccessFlags, 0x203u);
    // The full size is stated even when only the description fits: 56 + 2 * 16 = 88 for two
    // channels. A caller with a 40-byte buffer learns from it how much to allocate.
    EXPECT_EQ(d.DescriptionSize, 56u + 16u * ULONG(steps.size()));
    EXPECT_EQ(d.PropTypeSet.Set, KSPROPTYPESETID_General);
    EXPECT_EQ(d.PropTypeSet.Id, type);
    EXPECT_EQ(d.PropTypeSet.Flags, 0u);
    EXPECT_EQ(d.MembersListCount, 1u);
    EXPECT_EQ(d.Reserved, 0u);
    // Must come before the reads at offset 40 and beyond, which would leave a 40-byte or 87-byte
    // block.
    if (value.Bytes() < d.DescriptionSize)
        return;
    KSPROPERTY_MEMBERSHEADER h = value.At<KSPROPERTY_MEMBERSHEADER>(40);
    EXPECT_EQ(h.MembersFlags, ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
    EXPECT_EQ(h.MembersSize, 16u);
    EXPECT_EQ(h.MembersCount, ULONG(steps.size()));
    // This flag says that each entry describes one channel, so the count of entries is the count
    // of channels.
    EXPECT_EQ(h.Flags, ULONG(KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL));
    for (ULONG i = 0; i < steps.size(); ++i)
    {
        KSPROPERTY_STEPPING_LONG s = value.At<KSPROPERTY_STEPPING_LONG>(56 + 16 * i);
        EXPECT_EQ(s.SteppingDelta, steps[i].delta) << "channel " << i;
        EXPECT_EQ(s.Reserved, 0u) << "channel " << i;
        EXPECT_EQ(s.Bounds.SignedMinimum, steps[i].minimum) << "channel " << i;
        EXPECT_EQ(s.Bounds.SignedMaximum, steps[i].maximum) << "channel " << i;
    }
}

// The answer comes in three sizes, 4, 40 and 88 bytes, and a buffer in between gets the largest
// that fits: 87 bytes yield 40. No partial members list is returned.
TEST_F(NodeProperties, BasicSupportDescribesEachChannelsSteppedRange)
{
    const std::vector<Stepping> volume = {{65536, Db(-60), 0}, {65536, Db(-60), 0}};
    // Mute is described for both channels, though the unit has only a master control to which
    // either channel leads.
    const std::vector<Stepping> mute = {{1, 0, 1}, {1, 0, 1}};
    struct Case
    {
        const char* name;
        ULONG id;
        ULONG valueBytes;
        NTSTATUS status;
        ULONG returned;
    };
    const Case cases[] = {
        {"volume, 88 bytes: description, header and two channels", KSPROPERTY_AUDIO_VOLUMELEVEL, 88, STATUS_SUCCESS,
         88},
        {"volume, 96 bytes", KSPROPERTY_AUDIO_VOLUMELEVEL, 96, STATUS_SUCCESS, 88},
        {"volume, 40 bytes: the description only", KSPROPERTY_AUDIO_VOLUMELEVEL, 40, STATUS_SUCCESS, 40},
        {"volume, 87 bytes: the description only", KSPROPERTY_AUDIO_VOLUMELEVEL, 87, STATUS_SUCCESS, 40},
        {"volume, 4 bytes: the access flags", KSPROPERTY_AUDIO_VOLUMELEVEL, 4, STATUS_SUCCESS, 4},
        {"volume, 2 bytes", KSPROPERTY_AUDIO_VOLUMELEVEL, 2, STATUS_BUFFER_TOO_SMALL, 0},
        {"mute, 88 bytes", KSPROPERTY_AUDIO_MUTE, 88, STATUS_SUCCESS, 88},
        {"mute, 40 bytes", KSPROPERTY_AUDIO_MUTE, 40, STATUS_SUCCESS, 40},
        {"mute, 4 bytes", KSPROPERTY_AUDIO_MUTE, 4, STATUS_SUCCESS, 4},
        {"mute, no value", KSPROPERTY_AUDIO_MUTE, 0, STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool isMute = c.id == KSPROPERTY_AUDIO_MUTE;
        PoolBlock value(c.valueBytes);
        ULONG returned;
        EXPECT_EQ(wave.Send(kBasic, c.id, isMute ? wave.Mute(kRenderUnit) : wave.Volume(kRenderUnit), 0, value.Data(),
                            c.valueBytes, &returned),
                  c.status);
        EXPECT_EQ(returned, c.returned);
        // An answer of 4 bytes holds no description, so only the flags can be read. Refused
        // requests return 0 and fall through both branches.
        if (c.returned == 4)
        {
            EXPECT_EQ(value.At<ULONG>(0), 0x203u);
        }
        else if (c.returned >= 40)
        {
            ExpectSteppedAnswer(value, isMute ? 11 : 3, isMute ? mute : volume);
        }
    }
    // Only the volume's answer asks the device: one range per channel.
    wave.Wire(kRenderUnit);
    PoolBlock value(88);
    ULONG returned;
    ASSERT_EQ(wave.Send(kBasic, KSPROPERTY_AUDIO_VOLUMELEVEL, wave.Volume(kRenderUnit), 0, value.Data(), 88, &returned),
              STATUS_SUCCESS);
    // The range is read for USB channels 1 and 2 in order, and the current values are not read at
    // all.
    EXPECT_EQ(wave.Wire(kRenderUnit), (std::vector<WireRequest>{Read(0x02, 0x0201), Read(0x02, 0x0202)}));
}

TEST_F(NodeProperties, BasicSupportStopsAtTheFirstRangeTheDeviceRefuses)
{
    wave.Device().Script({.bmRequestType = 0xA1, .bRequest = 0x02, .wValue = 0x0201, .wIndex = 0x0200},
                         ScriptedAnswer::Stall());
    PoolBlock value(88);
    ULONG returned;
    EXPECT_FALSE(NT_SUCCESS(
        wave.Send(kBasic, KSPROPERTY_AUDIO_VOLUMELEVEL, wave.Volume(kRenderUnit), 0, value.Data(), 88, &returned)));
    // The count is 88 although the request failed, so a caller must go by the status and not by
    // the count.
    EXPECT_EQ(returned, 88u);
    // The refusal on channel 1 ends the request, and channel 2's range is not asked for.
    EXPECT_EQ(wave.Wire(kRenderUnit), (std::vector<WireRequest>{Read(0x02, 0x0201)}));
}

// ---- The adapter's node handler, as the miniport hands requests over ----

TEST_F(NodeProperties, RequestsWithoutAVolumeOrMuteNodeAreRefused)
{
    struct Case
    {
        const char* name;
        ULONG node;
        ULONG id;
        ULONG verb;
        NTSTATUS status;
    };
    // The same bad node gives a different status by verb: STATUS_INVALID_PARAMETER for get and
    // set, STATUS_UNSUCCESSFUL for basic support. The DAC node has no feature unit behind it and
    // is treated like a node past the end.
    const Case cases[] = {
        {"no node", MAXULONG, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, STATUS_UNSUCCESSFUL},
        {"another property", wave.Volume(kRenderUnit), 5, kGet, STATUS_UNSUCCESSFUL},
        {"a node past the description", wave.NodeCount(), KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, STATUS_INVALID_PARAMETER},
        {"basic support of a node past the description", wave.NodeCount(), KSPROPERTY_AUDIO_VOLUMELEVEL, kBasic,
         STATUS_UNSUCCESSFUL},
        {"the DAC node", wave.Node(KSNODETYPE_DAC, -1), KSPROPERTY_AUDIO_MUTE, kSet, STATUS_INVALID_PARAMETER},
        {"basic support of the DAC node", wave.Node(KSNODETYPE_DAC, -1), KSPROPERTY_AUDIO_MUTE, kBasic,
         STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The 8 instance bytes are what follows KSP_NODE in KSNODEPROPERTY_AUDIO_CHANNEL, the
        // channel and its flags. All sizes are valid here, so a refusal can only come from the
        // node, the property or the verb.
        Request r(c.verb | KSPROPERTY_TYPE_TOPOLOGY, c.node, c.id, 8, c.verb == kBasic ? 88 : 4);
        // Channel 0 exists on the unit, so the channel cannot be the cause of the refusal either.
        r.instance.Put<LONG>(0, 0);
        r.value.Put<LONG>(0, 0);
        EXPECT_EQ(wave.Adapter().PropertyHandler_Node(&r.pc), c.status);
        EXPECT_TRUE(wave.Wire(kRenderUnit).empty());
    }
}

// ---- Jack descriptions ----

TEST_F(NodeProperties, JackDescriptionsOfTheBridgePins)
{
    struct Case
    {
        const char* name;
        LONG terminal;
        bool disconnect;
        LONG isConnected;   // KSJACK_DESCRIPTION
        ULONG capabilities; // KSJACK_DESCRIPTION2
    };
    const Case cases[] = {
        {"speaker with its connector", kSpeaker, false, 1, JACKDESC2_PRESENCE_DETECT_CAPABILITY},
        {"speaker unplugged", kSpeaker, true, 0, JACKDESC2_PRESENCE_DETECT_CAPABILITY},
        {"line in without a connector control", kLineIn, false, 1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Set before each request, as the answer follows the device's state at that time. For the
        // line-in terminal there is no connector to ask about, and the expected answer is
        // connected without presence detection.
        wave.Function().SetConnected(uint8_t(c.terminal), !c.disconnect);
        Request r(kGet, MAXULONG, 0, 4, 36);
        ASSERT_NO_FATAL_FAILURE(GetJack(false, c.terminal, r));
        // The description follows the 8-byte KSMULTIPLE_ITEM header.
        KSJACK_DESCRIPTION jack = r.value.At<KSJACK_DESCRIPTION>(8);
        EXPECT_EQ(jack.ChannelMapping, 3u);
        EXPECT_EQ(jack.Color, 0u);
        EXPECT_EQ(jack.ConnectionType, eConnTypeUnknown);
        EXPECT_EQ(jack.GeoLocation, EPcxGeoLocation(2));
        EXPECT_EQ(jack.GenLocation, EPcxGenLocation(0));
        EXPECT_EQ(jack.PortConnection, EPxcPortConnection(0));
        EXPECT_EQ(jack.IsConnected, c.isConnected);

        // Both forms are asked in the same connector state. In the second, an unplugged speaker
        // still reports presence detection, because that is a capability and not the current
        // state.
        Request r2(kGet, MAXULONG, 0, 4, 16);
        ASSERT_NO_FATAL_FAILURE(GetJack(true, c.terminal, r2));
        EXPECT_EQ(r2.value.At<KSJACK_DESCRIPTION2>(8).DeviceStateInfo, 0u);
        EXPECT_EQ(r2.value.At<KSJACK_DESCRIPTION2>(8).JackCapabilities, c.capabilities);
    }
}

// The same table serves both forms, as their sizes differ by a fixed 20 bytes (36 and 16).
// Whatever the status, the value buffer must keep its fill.
TEST_F(NodeProperties, JackRequestsOfOtherShapesWriteNothing)
{
    struct Case
    {
        const char* name;
        ULONG verb;
        ULONG instanceBytes;
        ULONG pin;
        ULONG valueBytes; // jack description; the second form's is this less 20
        NTSTATUS status;
        // Differs by the point of refusal: a bad instance or pin leaves ValueSize at 36 as it
        // came, later refusals set it to 0, and the size query reports the size needed.
        ULONG valueSize;
    };
    const ULONG speaker = wave.Pin(kSpeaker);
    // The pin of the USB terminal carries the stream and has no jack, so it is refused although
    // its id is valid.
    const ULONG renderSink = wave.Pin(audio_rig::kUsbIn);
    const Case cases[] = {
        {"no instance", kGet, 0, speaker, 36, STATUS_INVALID_DEVICE_REQUEST, 36},
        {"a short instance", kGet, 3, speaker, 36, STATUS_INVALID_DEVICE_REQUEST, 36},
        {"a pin past the filter", kGet, 4, wave.PinCount(), 36, STATUS_INVALID_DEVICE_REQUEST, 36},
        {"a streaming pin", kGet, 4, renderSink, 36, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"a set", kSet, 4, speaker, 36, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"a size query", kGet, 4, speaker, 0, STATUS_BUFFER_OVERFLOW, 36},
        {"a short value", kGet, 4, speaker, 35, STATUS_BUFFER_TOO_SMALL, 0},
        {"a larger value", kGet, 4, speaker, 40, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case& c : cases)
        for (bool second : {false, true})
        {
            SCOPED_TRACE(std::string(c.name) + (second ? ", second form" : ""));
            // Turns 36, 35 and 40 into 16, 15 and 20, which keeps the meaning of exact, short and
            // larger. Zero stays zero, both to remain a size query and to avoid wrapping below 0.
            const ULONG valueBytes = second && c.valueBytes != 0 ? c.valueBytes - 20 : c.valueBytes;
            const ULONG valueSize = second && c.valueSize != 0 ? c.valueSize - 20 : c.valueSize;
            Request r(c.verb, MAXULONG, 0, c.instanceBytes, valueBytes);
            // The pin id takes 4 bytes. The shorter instances keep their fill or have no buffer,
            // and the handler must refuse them by size alone.
            if (c.instanceBytes >= 4)
                r.instance.Put<ULONG>(0, c.pin);
            EXPECT_EQ(Jack(second, r), c.status);
            EXPECT_EQ(r.pc.ValueSize, valueSize);
            for (ULONG i = 0; i < valueBytes; ++i)
                ASSERT_EQ(r.value.At<UCHAR>(i), 0xCD) << "byte " << i;
        }
}

TEST_F(NodeProperties, JackBasicSupportOffersGetWithoutAValueType)
{
    for (bool second : {false, true})
    {
        SCOPED_TRACE(second ? "second form" : "first form");
        // 40 bytes is exactly one KSPROPERTY_DESCRIPTION, so the whole answer fits and no members
        // list follows.
        Request r(kBasic, MAXULONG, 0, 4, 40);
        r.instance.Put<ULONG>(0, wave.Pin(kSpeaker));
        ASSERT_EQ(Jack(second, r), STATUS_SUCCESS);
        EXPECT_EQ(r.pc.ValueSize, 40u);
        KSPROPERTY_DESCRIPTION d = r.value.At<KSPROPERTY_DESCRIPTION>(0);
        // GET and BASICSUPPORT without SET, in line with the refused set in the table of other
        // shapes.
        EXPECT_EQ(d.AccessFlags, 0x201u);
        EXPECT_EQ(d.PropTypeSet.Set, GUID{});
        EXPECT_EQ(d.PropTypeSet.Id, 0u);
    }
}

// ---- Class 1.0 ----

TEST(NodeProperties10, VolumeUsesTheThreeRangeRequestsAndTheDirectionInTheCode)
{
    // A class 1.0 device given one range for its volumes instead of one per unit. Db(-6.3) is
    // again off the 1 dB step, so the rounding is checked on this path too.
    Started wave(audio_rig::Duplex10(), {.volume = {.min = -60 * 256, .max = 0, .res = 256}});
    LONG level = Db(-6.3);
    ASSERT_EQ(wave.SetVolume(kRenderUnit, 1, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, Db(-6));
    // Class 1.0 has no single range request: minimum (0x82), maximum (0x83) and resolution (0x84)
    // are read one after another before the write. Class 2.0 gets all three with the one request
    // 0x02.
    EXPECT_EQ(wave.Wire(kRenderUnit), (std::vector<WireRequest>{Read(0x82, 0x0202), Read(0x83, 0x0202),
                                                                Read(0x84, 0x0202), Write(0x01, 0x0202, -1535)}));
    ASSERT_EQ(wave.GetVolume(kRenderUnit, 1, &level), STATUS_SUCCESS);
    // A set followed by a get does not return the same number: -6 dB was stored as -1535, and
    // -1535 * 256 = -392960 lies 256 above Db(-6).
    EXPECT_EQ(level, -1535 * 256);
    // In class 1.0 the top bit of the request code marks a read, so reading the current value is
    // 0x81 and writing it 0x01. Class 2.0 uses 0x01 for both and tells them apart by
    // bmRequestType.
    EXPECT_EQ(wave.Wire(kRenderUnit).back(), Read(0x81, 0x0202));
    ASSERT_EQ(wave.SetMute(kRenderUnit, 1, 1), STATUS_SUCCESS);
    EXPECT_EQ(wave.Wire(kRenderUnit), (std::vector<WireRequest>{WriteByte(0x01, 0x0100, 1)}));
}

} // namespace
