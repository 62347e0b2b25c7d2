// The USB transport against a fake bus: what Initialize reads and refuses (short, malformed
// and changing descriptors, the bus interface), configuration and alternate selection with
// answers that do not fit, the control and pipe requests and their refusals, the shape of
// isochronous transfers (packets, high-speed rounding to whole frames, the bus refusing
// packets past the buffer), the compaction of received packets, refusals and injected
// failures with nothing left behind, and the order of a completion on a DPC thread.
#include "driver/usb/usb_transport.h"
#include "platform/km/dpc_queue.h"
#include "platform/km/io_manager.h"
#include "platform/km/pool.h"
#include "platform/usb/usbd.h"
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"
#include "tests/driver/usb/fake_usb_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace sim::devices;
using platform::km::CurrentDpcThread;
using platform::km::kIrpTag;
using platform::km::Pool;
using platform::usb::kUsbdTag;

// Multi-character constants put their first letter in the highest byte, so 'ABSU' lies in memory
// as U, S, B, A. That is why the tags are spelled backwards here and why TagName reads from the
// low byte up.
constexpr ULONG kUsbaTag = 'ABSU';
constexpr ULONG kBpmtTag = 'TMPB';
constexpr ULONG kTestTag = 'tseT';
// PoolBuffer fills its block with this value, so any other byte shows that somebody wrote there.
// PatternByte gives 0x20 to 0x7E for packets 0 to 2, so received data cannot be mistaken for the
// fill.
constexpr UCHAR kUntouched = 0xEE;
// A nonzero start frame, so that a transport which drops the argument and leaves the field zero
// fails the shape test.
constexpr ULONG kStartFrame = 77;

// Bit 7 of an endpoint address is the direction: 0x81 is endpoint 1 IN, 0x02 is endpoint 2 OUT,
// 0x83 is endpoint 3 IN. FindPipe is asked for these whole values, direction bit included.
constexpr UCHAR kIsochIn = 0x81;
constexpr UCHAR kIsochOut = 0x02;
constexpr UCHAR kBulk = 0x83;

// The device the tests plug by default: an Audio Control interface 0, interface 1 with an
// isochronous IN and OUT endpoint in alternate 1, and interface 2 with a bulk endpoint.
struct DeviceLayout
{
    Speed speed = Speed::Full;
    uint16_t bcdUSB = 0x0200;
    uint16_t packet = 196; // wMaxPacketSize of both isochronous endpoints
    uint8_t interval = 1;  // their bInterval
};

// Interface 1 has no endpoints in alternate 0, so its pipes exist only after SelectAlternate(1,
// 1). The bulk endpoint sits in alternate 0 of interface 2 and is therefore in the table as soon
// as Configure has run. Tests use that difference to tell an untouched table from an emptied one.
DescriptorSet Descriptors(const DeviceLayout& layout)
{
    DeviceFields fields;
    fields.bcdUSB = layout.bcdUSB;
    fields.idVendor = 0x7A1F;
    fields.idProduct = 0x1234;
    ConfigurationBuilder configuration;
    configuration.Interface(0, 0, audio::kClassAudio, audio::kSubclassControl)
        .Interface(1, 0, audio::kClassAudio, audio::kSubclassStreaming)
        .Interface(1, 1, audio::kClassAudio, audio::kSubclassStreaming)
        .Add(EndpointDescriptor(kIsochIn, EndpointAttributes(TransferType::Isochronous, SyncType::Async), layout.packet,
                                layout.interval))
        .Add(EndpointDescriptor(kIsochOut, EndpointAttributes(TransferType::Isochronous, SyncType::Async),
                                layout.packet, layout.interval))
        .Interface(2, 0, audio::kClassVendorSpecific, 0)
        .Add(EndpointDescriptor(kBulk, EndpointAttributes(TransferType::Bulk), 64, 0));
    DescriptorSet set;
    set.device = DeviceDescriptor(fields);
    set.configurations = {configuration.Build()};
    // Two languages make string descriptor 0 six bytes long: two of header and two for each id. An
    // answer cut to 4 bytes is therefore a partial one for this device.
    set.strings[0] = StringDescriptor0({0x0409, 0x0407});
    return set;
}

std::unique_ptr<UsbDevice> MakeDevice(const DeviceLayout& layout = {})
{
    return std::make_unique<UsbDevice>(layout.speed, Descriptors(layout), "transport-test");
}

// Records what the completion hook was given. The hook can run on a DPC thread while the test
// thread reads, hence the atomics. The URB pointer is kept for comparison only: the block may
// already be back in its pool when a test looks at it.
class TestTransport final : public CUSBCL
{
public:
    VOID OnUrbComplete(NTSTATUS IoStatus, PURB Urb) override
    {
        lastHookStatus = IoStatus;
        lastHookUrb = Urb;
        // The count is raised last, so whoever sees it change also sees the status and the pointer
        // that belong to that call.
        ++hookCalls;
    }
    std::atomic<int> hookCalls{0};
    std::atomic<NTSTATUS> lastHookStatus{0};
    std::atomic<PURB> lastHookUrb{nullptr};
};

// One transfer's callback, as a caller context.
struct Completion
{
    std::atomic<int> calls{0};
    NTSTATUS status = 0;
    ULONG bytes = 0;
    ULONG frames = 0;
    KIRQL irql = 0;
    // Starts negative, so a callback that never ran cannot pass the check for a DPC thread index
    // of 0 or more.
    int dpcThread = -2;
    std::function<void()> inside; // runs in the callback

    static VOID Callback(NTSTATUS IoStatus, ULONG Bytes, PVOID Context, ULONG Frames)
    {
        auto* self = static_cast<Completion*>(Context);
        self->status = IoStatus;
        self->bytes = Bytes;
        self->frames = Frames;
        self->irql = KeGetCurrentIrql();
        self->dpcThread = CurrentDpcThread();
        // Runs before the count goes up, so a test waiting on calls does not go on until
        // everything in here has finished, and what it stores can be read without further waiting.
        if (self->inside)
            self->inside();
        ++self->calls;
    }
};

// Bytes in a pool block of exactly their size: a write past them hits the red zone.
class PoolBuffer
{
public:
    explicit PoolBuffer(ULONG bytes)
        : m_bytes(bytes), m_data(static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes ? bytes : 1, kTestTag)))
    {
        std::memset(m_data, kUntouched, bytes ? bytes : 1);
    }
    ~PoolBuffer() { ExFreePool(m_data); }
    PoolBuffer(const PoolBuffer&) = delete;
    PoolBuffer& operator=(const PoolBuffer&) = delete;
    PUCHAR Data() const { return m_data; }
    ULONG Size() const { return m_bytes; }
    bool Untouched() const
    {
        for (ULONG i = 0; i < m_bytes; ++i)
            if (m_data[i] != kUntouched)
                return false;
        return true;
    }

private:
    ULONG m_bytes;
    PUCHAR m_data;
};

std::string TagName(ULONG tag)
{
    // Takes the lowest byte first, so the tag is printed in the order its letters have in memory:
    // kUsbaTag prints as USBA.
    return std::string{char(tag & 0xFF), char(tag >> 8 & 0xFF), char(tag >> 16 & 0xFF), char(tag >> 24)};
}

// The usual order is Plug, Start, Configure and then SelectAlternate, and Streaming does all four.
// The machine is declared first, so it is destroyed after the bus and the transport that run on
// it.
class UsbTransport : public testing::Test
{
protected:
    sim::Machine machine;
    std::unique_ptr<test::FakeUsbBus> bus;
    std::unique_ptr<TestTransport> transport;

    // The transport goes first because its reference to the bus interface has to be dropped before
    // the bus counts what is left. Tests that build several devices reset the bus themselves,
    // hence the null check.
    void TearDown() override
    {
        transport.reset();
        if (bus)
        {
            EXPECT_EQ(bus->BusInterfaceReferences(), 0) << "the bus interface's references were not all dropped";
            EXPECT_EQ(bus->PendingTransfers(), 0u);
        }
        bus.reset();
        ExpectNothingLive();
    }

    // Looks at live blocks only, so memory allocated and freed again is fine. Some tests call it
    // while the bus is still plugged. At that point the transport must be gone, or its own pools
    // would be counted as leaks.
    static void ExpectNothingLive()
    {
        for (ULONG tag : {kUsbaTag, kIrpTag, kUsbdTag, kBpmtTag, kTestTag})
            EXPECT_EQ(Pool::Get().StatsFor(tag).LiveBlocks, 0u) << "pool left under '" << TagName(tag) << "'";
    }

    // Replaces the bus outright. A test that plugs a second device resets the transport first,
    // since the old one still holds a reference into the bus being destroyed.
    void Plug(std::unique_ptr<UsbDevice> device) { bus = std::make_unique<test::FakeUsbBus>(std::move(device)); }
    void Plug(const DeviceLayout& layout = {}) { Plug(MakeDevice(layout)); }

    // Needs a plugged bus, whose device object it passes on. Tests that expect 4 free requests
    // depend on this default; changing it means changing those numbers too.
    NTSTATUS Start(ULONG irps = 4)
    {
        transport = std::make_unique<TestTransport>();
        return transport->Initialize(bus->Pdo(), irps);
    }

    // Every interface at alternate 0.
    void Configure()
    {
        ULONG count = 0;
        PUSBD_INTERFACE_LIST_ENTRY list = transport->CreateInterfaceList(&count);
        ASSERT_NE(list, nullptr);
        NTSTATUS status = transport->ConfigurationRequest(list, count);
        ExFreePool(list);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }

    // Plugged, started, configured, interface 1 at alternate 1: the pipe of `address`.
    const USBD_PIPE_INFORMATION* Streaming(const DeviceLayout& layout = {}, UCHAR address = kIsochIn)
    {
        Plug(layout);
        if (Start() != STATUS_SUCCESS)
            return nullptr;
        Configure();
        if (transport->SelectAlternate(1, 1) != STATUS_SUCCESS)
            return nullptr;
        return transport->FindPipe(address);
    }

    // Lets the machine run until the condition holds, for one second's worth of ticks at most. The
    // result is false on a timeout, so callers must assert it before they read what the completion
    // should have written.
    bool Wait(const std::function<bool()>& done) { return machine.RunUntil(done, platform::kTicksPerSecond); }
    bool WaitFor(const Completion& completion, int calls = 1)
    {
        // Accepts more calls than asked for instead of waiting for an exact number. A callback
        // made twice then shows in the test's own check for one call, not as a timeout.
        return Wait([&] { return completion.calls.load() >= calls; });
    }
};

// ---------------------------------------------------------------------------------------
// Initialize

class UsbTransportInitialize : public UsbTransport, public testing::WithParamInterface<bool>
{
};

TEST_P(UsbTransportInitialize, ReadsTheDescriptorsAndKeepsOneBusReference)
{
    Plug(models::DefaultUac20Duplex());
    bus->pendControlRequests = GetParam();
    // A value with its top bit set shows that all 32 bits of the frame number come back, with none
    // lost to a narrower or signed type on the way.
    bus->frameNumber = 0xFFFFFFF0;
    // Asking for 0 requests means the default number, which is checked below against
    // DefaultIrpCount.
    ASSERT_EQ(Start(0), STATUS_SUCCESS);

    const DescriptorSet& device = bus->Device().Descriptors();
    EXPECT_TRUE(transport->IsHighSpeed());
    EXPECT_EQ(std::memcmp(transport->GetDeviceDescriptor(), device.device.data(), 18), 0);
    const Bytes& configuration = device.configurations[0];
    ASSERT_NE(transport->GetConfigurationDescriptor(), nullptr);
    // Asserted before the comparison, because memcmp takes its length from the device's own bytes
    // and would run past a copy that is shorter.
    ASSERT_EQ(transport->GetConfigurationDescriptor()->wTotalLength, configuration.size());
    EXPECT_EQ(std::memcmp(transport->GetConfigurationDescriptor(), configuration.data(), configuration.size()), 0);
    const Bytes& languages = device.strings.at(0);
    ASSERT_NE(transport->GetLanguageIds(), nullptr);
    ASSERT_EQ(transport->GetLanguageIds()->bLength, languages.size());
    EXPECT_EQ(std::memcmp(transport->GetLanguageIds(), languages.data(), languages.size()), 0);
    EXPECT_EQ(transport->GetFreeIrpCount(), CUSBCL::DefaultIrpCount);
    EXPECT_EQ(bus->BusInterfaceReferences(), 1);

    // The reads, in order, each asking for exactly its size.
    std::vector<ULONG> asked;
    for (const auto& seen : bus->Submissions())
    {
        EXPECT_EQ(seen.function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
        EXPECT_EQ(seen.blockLength, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        asked.push_back(seen.transferBufferLength);
    }
    // A length that only the device knows takes two reads: 9 bytes of configuration header give
    // wTotalLength for the full read, and 4 bytes of string descriptor 0 give bLength for its full
    // read. The 18-byte device descriptor has a fixed size and needs one. The malformed answers
    // further down aim at the gaps between these pairs.
    EXPECT_EQ(asked, (std::vector<ULONG>{18, 9, ULONG(configuration.size()), 4, ULONG(languages.size())}));

    ULONG frame = 0;
    EXPECT_EQ(transport->GetCurrentFrameNumber(&frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, 0xFFFFFFF0u);
}

INSTANTIATE_TEST_SUITE_P(CompletedInlineOrPended, UsbTransportInitialize, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Pended" : "CompletedInline");
                         });

// Works on a copy, so the device's own descriptors stay whole and only the scripted answer is bad.
// Offset 1 is the descriptor type in every descriptor. An offset past the end throws instead of
// writing.
Bytes WithByte(Bytes bytes, size_t at, uint8_t value)
{
    bytes.at(at) = value;
    return bytes;
}

// wTotalLength is at offsets 2 and 3 of a configuration descriptor, low byte first: 0xFFF0 is
// stored as F0, FF. The number of bytes stays the same, so the claim and the data disagree.
Bytes WithTotalLength(Bytes bytes, uint16_t total)
{
    bytes.at(2) = total & 0xFF;
    bytes.at(3) = total >> 8;
    return bytes;
}

// A case's name as its test's name: letters and digits, anything else an underscore.
template <typename Case> std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// arrange runs after Plug and before Start, when it can still script the device's answers or
// switch off parts of the bus interface.
struct InitCase
{
    const char* name;
    std::function<void(test::FakeUsbBus&)> arrange;
    NTSTATUS expected;
};

// Lets the test framework print a case by its name; without it a failure would show the raw bytes
// of the struct. The other case types have one for the same reason.
std::ostream& operator<<(std::ostream& out, const InitCase& c)
{
    return out << c.name;
}

const Bytes& Configuration(test::FakeUsbBus& bus)
{
    return bus.Device().Descriptors().configurations[0];
}

// Descriptor types 1, 2 and 3 are device, configuration and string. An answer scripted without
// kForever serves one read, so two in a row describe the header read and then the full read.
// kForever gives both reads the same answer, so the refusal must come from the value and not from
// a difference between the reads.
const InitCase kInitCases[] = {
    {"device descriptor one byte short",
     [](test::FakeUsbBus& b) { b.Device().Script(SetupMatch::GetDescriptor(1), ScriptedAnswer::Short(17)); },
     STATUS_NOT_SUPPORTED},
    {"device descriptor of another type",
     [](test::FakeUsbBus& b) {
         b.Device().Script(SetupMatch::GetDescriptor(1),
                           ScriptedAnswer::Replace(WithByte(b.Device().Descriptors().device, 1, 0x21)));
     },
     STATUS_NOT_SUPPORTED},
    {"device descriptor stalled",
     [](test::FakeUsbBus& b) { b.Device().Script(SetupMatch::GetDescriptor(1), ScriptedAnswer::Stall()); },
     STATUS_UNSUCCESSFUL},
    {"configuration head short",
     [](test::FakeUsbBus& b) { b.Device().Script(SetupMatch::GetDescriptor(2), ScriptedAnswer::Short(8)); },
     STATUS_NOT_SUPPORTED},
    {"configuration wTotalLength 5",
     [](test::FakeUsbBus& b) {
         // A total of 5 is less than the 9-byte configuration header itself. Used as the size of
         // the second read, it would not even cover the fields already looked at.
         b.Device().Script(SetupMatch::GetDescriptor(2), ScriptedAnswer::Replace(WithTotalLength(Configuration(b), 5)),
                           UsbDevice::kForever);
     },
     STATUS_NOT_SUPPORTED},
    {"configuration wTotalLength 0",
     [](test::FakeUsbBus& b) {
         b.Device().Script(SetupMatch::GetDescriptor(2), ScriptedAnswer::Replace(WithTotalLength(Configuration(b), 0)),
                           UsbDevice::kForever);
     },
     STATUS_NOT_SUPPORTED},
    {"configuration of another type",
     [](test::FakeUsbBus& b) {
         b.Device().Script(SetupMatch::GetDescriptor(2), ScriptedAnswer::Replace(WithByte(Configuration(b), 1, 0x07)),
                           UsbDevice::kForever);
     },
     STATUS_NOT_SUPPORTED},
    {"configuration shorter than its wTotalLength",
     [](test::FakeUsbBus& b) {
         b.Device().Script(SetupMatch::GetDescriptor(2), ScriptedAnswer::Short(9));
         // The first read gets its 9 bytes and a correct wTotalLength. The second then ends one
         // byte early, so only a check of the length actually received can notice.
         b.Device().Script(SetupMatch::GetDescriptor(2), ScriptedAnswer::Short(Configuration(b).size() - 1));
     },
     STATUS_NOT_SUPPORTED},
    {"wTotalLength grows between the reads",
     [](test::FakeUsbBus& b) {
         b.Device().Script(SetupMatch::GetDescriptor(2), ScriptedAnswer::Short(9));
         // The second read was sized from the first answer. A transport that kept this new header
         // unchecked would hold a descriptor claiming 65520 bytes in a much smaller block, and
         // whoever walks it by wTotalLength would leave the block.
         b.Device().Script(SetupMatch::GetDescriptor(2),
                           ScriptedAnswer::Replace(WithTotalLength(Configuration(b), 0xFFF0)));
     },
     STATUS_NOT_SUPPORTED},
    {"wTotalLength shrinks between the reads",
     [](test::FakeUsbBus& b) {
         b.Device().Script(SetupMatch::GetDescriptor(2), ScriptedAnswer::Short(9));
         // The opposite case: the data is all there, but the header now claims 2 bytes less than
         // the first read did. The two answers no longer describe the same descriptor, so neither
         // is used.
         b.Device().Script(SetupMatch::GetDescriptor(2), ScriptedAnswer::Replace(WithTotalLength(
                                                             Configuration(b), uint16_t(Configuration(b).size() - 2))));
     },
     STATUS_NOT_SUPPORTED},
    {"configuration type changes between the reads",
     [](test::FakeUsbBus& b) {
         b.Device().Script(SetupMatch::GetDescriptor(2), ScriptedAnswer::Short(9));
         b.Device().Script(SetupMatch::GetDescriptor(2), ScriptedAnswer::Replace(WithByte(Configuration(b), 1, 0x04)));
     },
     STATUS_NOT_SUPPORTED},
    {"string descriptor 0 answers 2 bytes",
     [](test::FakeUsbBus& b) { b.Device().Script(SetupMatch::GetDescriptor(3, 0), ScriptedAnswer::Short(2)); },
     STATUS_NOT_SUPPORTED},
    {"no string descriptor 0",
     [](test::FakeUsbBus& b) { b.Device().Script(SetupMatch::GetDescriptor(3, 0), ScriptedAnswer::Stall()); },
     STATUS_UNSUCCESSFUL},
    {"string descriptor 0 with bLength 0",
     [](test::FakeUsbBus& b) {
         // A bLength of 0 or 1 is less than the two bytes every descriptor starts with. As the
         // size of a second read it would ask for nothing or for half a header.
         b.Device().Script(SetupMatch::GetDescriptor(3, 0), ScriptedAnswer::Replace({0x00, 0x03, 0x09, 0x04}),
                           UsbDevice::kForever);
     },
     STATUS_NOT_SUPPORTED},
    {"string descriptor 0 with bLength 1",
     [](test::FakeUsbBus& b) {
         b.Device().Script(SetupMatch::GetDescriptor(3, 0), ScriptedAnswer::Replace({0x01, 0x03, 0x09, 0x04}),
                           UsbDevice::kForever);
     },
     STATUS_NOT_SUPPORTED},
    {"string descriptor 0 of another type",
     [](test::FakeUsbBus& b) {
         b.Device().Script(SetupMatch::GetDescriptor(3, 0), ScriptedAnswer::Replace({0x04, 0x02, 0x09, 0x04}),
                           UsbDevice::kForever);
     },
     STATUS_NOT_SUPPORTED},
    {"string descriptor 0 longer than what it answers",
     [](test::FakeUsbBus& b) {
         // Claims 6 bytes but the device has only 4 to give, each time it is asked. The first read
         // is satisfied, and the second comes back short of the bLength it was sized for.
         b.Device().Script(SetupMatch::GetDescriptor(3, 0), ScriptedAnswer::Replace({0x06, 0x03, 0x09, 0x04}),
                           UsbDevice::kForever);
     },
     STATUS_NOT_SUPPORTED},
    {"string descriptor 0 bLength changes between the reads",
     [](test::FakeUsbBus& b) {
         // The first read sees bLength 6 and the second sees 4, although 6 bytes arrive. Only
         // comparing the new header with the old one catches it, since the received length is as
         // expected.
         b.Device().Script(SetupMatch::GetDescriptor(3, 0), ScriptedAnswer::Replace({0x06, 0x03, 0x09, 0x04}));
         b.Device().Script(SetupMatch::GetDescriptor(3, 0),
                           ScriptedAnswer::Replace({0x04, 0x03, 0x09, 0x04, 0x07, 0x04}));
     },
     STATUS_NOT_SUPPORTED},
    {"string descriptor 0 naming no language", // 2 bytes is a whole descriptor
     [](test::FakeUsbBus& b) {
         // The one scripted answer here that Initialize accepts. The descriptor ends after its
         // header, so the two bytes behind it are not a language id.
         b.Device().Script(SetupMatch::GetDescriptor(3, 0), ScriptedAnswer::Replace({0x02, 0x03, 0x09, 0x04}),
                           UsbDevice::kForever);
     },
     STATUS_SUCCESS},
    {"bus interface refused", [](test::FakeUsbBus& b) { b.refuseBusInterface = true; }, STATUS_NOT_SUPPORTED},
    {"bus interface without IsDeviceHighSpeed", [](test::FakeUsbBus& b) { b.noIsDeviceHighSpeed = true; },
     STATUS_NOT_SUPPORTED},
};

class UsbTransportRefusesDevice : public UsbTransport, public testing::WithParamInterface<InitCase>
{
};

TEST_P(UsbTransportRefusesDevice, WithThePartsStatus)
{
    Plug();
    GetParam().arrange(*bus);
    EXPECT_EQ(Start(), GetParam().expected);
    // The refused transport is destroyed here, with the bus still up, so the counts that follow
    // show that a failed Initialize and the destructor together give everything back.
    transport.reset();
    EXPECT_EQ(bus->BusInterfaceReferences(), 0);
    ExpectNothingLive();
}

INSTANTIATE_TEST_SUITE_P(MalformedAnswers, UsbTransportRefusesDevice, testing::ValuesIn(kInitCases),
                         CaseName<InitCase>);

// A null target is refused without using the object up: the next call on the same transport
// succeeds. A second run on an initialized transport must change nothing, so the test compares the
// bus traffic, the request pool of 2 and the single reference.
TEST_F(UsbTransport, InitializeRefusesNoTargetAndASecondRun)
{
    Plug();
    transport = std::make_unique<TestTransport>();
    EXPECT_EQ(transport->Initialize(nullptr, 1), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(transport->Initialize(bus->Pdo(), 2), STATUS_SUCCESS);
    ULONG requests = bus->RequestsReceived();
    EXPECT_EQ(transport->Initialize(bus->Pdo(), 2), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(bus->RequestsReceived(), requests);
    EXPECT_EQ(transport->GetFreeIrpCount(), 2u);
    EXPECT_EQ(bus->BusInterfaceReferences(), 1);
}

// Fails the first allocation, then the second and so on, with a fresh transport each round, until
// a round passes without the injector firing. That last round had fewer allocations than nth, so
// every allocation Initialize makes has failed once.
TEST_F(UsbTransport, InjectedFailuresInInitializeLeaveNothingBehind)
{
    Plug();
    int refused = 0;
    for (ULONG nth = 1;; ++nth)
    {
        ULONG injectedBefore = Pool::Get().Injector().InjectedFailures();
        transport = std::make_unique<TestTransport>();
        Pool::Get().Injector().FailNth(nth);
        NTSTATUS status = transport->Initialize(bus->Pdo(), 3);
        // Disarmed right after the call, before any check. Otherwise an nth beyond the last
        // allocation would stay armed and hit some later one.
        Pool::Get().Injector().Disarm();
        // The status alone cannot tell whether the failure was hit, because Initialize succeeds
        // with one request fewer when a pool request fails. The injector's own counter can, and it
        // also decides when the loop ends.
        bool injected = Pool::Get().Injector().InjectedFailures() != injectedBefore;
        if (NT_SUCCESS(status))
        {
            // Only a request of the pool may fail without failing the whole: it is skipped.
            EXPECT_EQ(transport->GetFreeIrpCount(), injected ? 2u : 3u) << "allocation " << nth;
        }
        else
        {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << nth;
            ++refused;
        }
        transport.reset();
        EXPECT_EQ(bus->BusInterfaceReferences(), 0) << "allocation " << nth;
        ExpectNothingLive();
        if (!injected)
            break;
    }
    // The bus-interface queries, the five reads and both copies.
    EXPECT_GE(refused, 9);
}

// ---------------------------------------------------------------------------------------
// Configuration and alternates

TEST_F(UsbTransport, ConfigurationSelectionAndAlternates)
{
    Plug(models::DefaultUac20Duplex());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Configure();
    ASSERT_EQ(transport->GetInterfaceCount(), 3u);
    for (ULONG i = 0; i < 3; ++i)
    {
        PUSBD_INTERFACE_INFORMATION entry = transport->GetInterfaceInformation(i);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->InterfaceNumber, i);
        EXPECT_EQ(entry->AlternateSetting, 0);
        EXPECT_EQ(entry->NumberOfPipes, 0u) << "alternate 0 of an audio function has no endpoints";
    }
    EXPECT_EQ(bus->Device().CurrentConfiguration(), 1);
    EXPECT_NE(transport->GetConfigurationHandle(), nullptr);

    auto info = bus->Device().Interface(1, 1);
    ASSERT_TRUE(info && !info->pipes.empty());
    const PipeInfo& data = info->pipes[0];
    EXPECT_EQ(transport->FindPipe(data.endpointAddress), nullptr);

    ASSERT_EQ(transport->SelectAlternate(1, 1), STATUS_SUCCESS);
    {
        auto seen = bus->LastSubmission();
        EXPECT_EQ(seen.function, URB_FUNCTION_SELECT_INTERFACE);
        EXPECT_EQ(seen.blockLength, GET_SELECT_INTERFACE_REQUEST_SIZE(info->numEndpoints));
        // The interface record is the tail of the block, so its length must be the block's length
        // less the offset at which it starts. Both are sized for the number of endpoints the
        // alternate has.
        EXPECT_EQ(seen.interfaceRecordLength, seen.blockLength - offsetof(struct _URB_SELECT_INTERFACE, Interface));
    }
    EXPECT_EQ(bus->Device().CurrentAlternate(1), 1);
    PUSBD_PIPE_INFORMATION pipe = transport->FindPipe(data.endpointAddress);
    ASSERT_NE(pipe, nullptr);
    // The handle is the bus's to give and comes back in the answer to the selection. A match shows
    // that the table was filled from the answer and not from the descriptors, which hold no
    // handles.
    EXPECT_EQ(pipe->PipeHandle, bus->HandleOf(data.endpointAddress));
    EXPECT_EQ(pipe->MaximumPacketSize, data.maximumPacketSize);
    EXPECT_EQ(pipe->Interval, data.interval);
    EXPECT_EQ(pipe->PipeType, UsbdPipeTypeIsochronous);

    // Back to 0: the pipe is gone from the table.
    ASSERT_EQ(transport->SelectAlternate(1, 0), STATUS_SUCCESS);
    EXPECT_EQ(transport->FindPipe(data.endpointAddress), nullptr);

    // What the table or the configuration lacks is refused before anything is sent.
    ULONG requests = bus->RequestsReceived();
    EXPECT_EQ(transport->SelectAlternate(7, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(transport->SelectAlternate(1, 9), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bus->RequestsReceived(), requests);
}

// Interface 1 exists only as alternate 1, and a configuration starts every interface at alternate
// 0, so there is nothing to list for it. The list then holds interfaces 0 and 2 and ends with an
// entry whose descriptor is null.
TEST_F(UsbTransport, InterfaceListSkipsANumberWithoutAlternate0)
{
    DescriptorSet set = Descriptors({});
    ConfigurationBuilder configuration;
    configuration.Interface(0, 0, audio::kClassAudio, audio::kSubclassControl)
        .Interface(1, 1, audio::kClassAudio, audio::kSubclassStreaming)
        .Interface(2, 0, audio::kClassAudio, audio::kSubclassStreaming);
    set.configurations = {configuration.Build()};
    Plug(std::make_unique<UsbDevice>(Speed::Full, std::move(set)));
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    // Preset to something the list cannot hold, so a count that was never written shows.
    ULONG count = 99;
    PUSBD_INTERFACE_LIST_ENTRY list = transport->CreateInterfaceList(&count);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0].InterfaceDescriptor->bInterfaceNumber, 0);
    EXPECT_EQ(list[1].InterfaceDescriptor->bInterfaceNumber, 2);
    EXPECT_EQ(list[2].InterfaceDescriptor, nullptr);

    // A count beyond the list is refused before anything is built.
    ULONG requests = bus->RequestsReceived();
    // With 2 real entries, a count of 3 would take the terminating entry for an interface and
    // follow its null descriptor.
    EXPECT_EQ(transport->ConfigurationRequest(list, 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(transport->ConfigurationRequest(nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bus->RequestsReceived(), requests);
    // Counts all allocations, not the live ones, so a request block that was built and freed again
    // before the refusal would show too.
    EXPECT_EQ(Pool::Get().StatsFor(kUsbdTag).Allocations, 0u);
    ExFreePool(list);
}

// corrupt edits the request block in place after the bus has answered it, through the bus's
// answerHook. The transport then sees a successful request with a result it cannot use.
struct AnswerCase
{
    const char* name;
    std::function<void(PURB)> corrupt;
};

std::ostream& operator<<(std::ostream& out, const AnswerCase& c)
{
    return out << c.name;
}

// Corrupts the record of interface 2 (the bulk one) in a select-configuration answer.
void CorruptThirdRecord(PURB urb, const std::function<void(PUSBD_INTERFACE_INFORMATION)>& corrupt)
{
    auto* record = &urb->UrbSelectConfiguration.Interface;
    for (int i = 0; i < 2; ++i)
        record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(record) + record->Length);
    corrupt(record);
}

const AnswerCase kConfigurationAnswers[] = {
    {"more pipes than the record holds",
     [](PURB urb) { CorruptThirdRecord(urb, [](PUSBD_INTERFACE_INFORMATION r) { r->NumberOfPipes = 1000; }); }},
    {"a record running past the block",
     [](PURB urb) { CorruptThirdRecord(urb, [](PUSBD_INTERFACE_INFORMATION r) { r->Length = 0xFFF0; }); }},
    {"a record shorter than its header",
     [](PURB urb) { CorruptThirdRecord(urb, [](PUSBD_INTERFACE_INFORMATION r) { r->Length = 4; }); }},
};

class UsbTransportConfigurationAnswer : public UsbTransport, public testing::WithParamInterface<AnswerCase>
{
};

TEST_P(UsbTransportConfigurationAnswer, ThatDoesNotFitIsRefusedWithAnEmptyTable)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Taken after Start, so it includes what the transport keeps from Initialize. Coming back to
    // this number shows that copies made of the good records were freed again.
    ULONG liveBefore = Pool::Get().StatsFor(kUsbaTag).LiveBlocks;
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = transport->CreateInterfaceList(&count);
    ASSERT_NE(list, nullptr);
    // The hook sees every answered request, so it picks its target by function code. Without the
    // test it would write into blocks of another layout.
    bus->answerHook = [&](PURB urb) {
        if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION)
            GetParam().corrupt(urb);
    };
    EXPECT_EQ(transport->ConfigurationRequest(list, count), STATUS_NOT_SUPPORTED);
    ExFreePool(list);
    EXPECT_EQ(transport->GetInterfaceCount(), 0u);
    EXPECT_EQ(transport->FindPipe(kBulk), nullptr);
    EXPECT_EQ(Pool::Get().StatsFor(kUsbaTag).LiveBlocks, liveBefore);
    EXPECT_EQ(Pool::Get().StatsFor(kUsbdTag).LiveBlocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, UsbTransportConfigurationAnswer, testing::ValuesIn(kConfigurationAnswers),
                         CaseName<AnswerCase>);

// Alternate 1 of interface 1 has two endpoints, so a claim of 3 pipes is just one too many for the
// record. It takes an exact bound to refuse it, not a rough limit.
const AnswerCase kAlternateAnswers[] = {
    {"more pipes than the record holds", [](PURB urb) { urb->UrbSelectInterface.Interface.NumberOfPipes = 3; }},
    {"a record running past the block", [](PURB urb) { urb->UrbSelectInterface.Interface.Length = 0x2000; }},
    {"a record shorter than its header", [](PURB urb) { urb->UrbSelectInterface.Interface.Length = 6; }},
};

class UsbTransportAlternateAnswer : public UsbTransport, public testing::WithParamInterface<AnswerCase>
{
};

// Unlike a bad configuration answer, which empties the table, a bad alternate answer must leave
// the old entry in place. Comparing the pointer shows that it is the very same record and not one
// built again.
TEST_P(UsbTransportAlternateAnswer, ThatDoesNotFitLeavesTheEntryAsItWas)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Configure();
    PUSBD_INTERFACE_INFORMATION before = transport->GetInterfaceInformation(1);
    ASSERT_NE(before, nullptr);
    bus->answerHook = [&](PURB urb) {
        if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_INTERFACE)
            GetParam().corrupt(urb);
    };
    EXPECT_EQ(transport->SelectAlternate(1, 1), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(transport->GetInterfaceInformation(1), before);
    EXPECT_EQ(before->NumberOfPipes, 0u);
    EXPECT_EQ(transport->FindPipe(kIsochIn), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Answers, UsbTransportAlternateAnswer, testing::ValuesIn(kAlternateAnswers),
                         CaseName<AnswerCase>);

// One transport goes through all the rounds, so each failed request must also leave it fit for
// another try. Building the list counts as part of the sequence: a null list is recorded as the
// same status the request gives when it runs out of memory.
TEST_F(UsbTransport, InjectedFailuresInConfigurationRequestLeaveAnEmptyTable)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ULONG liveBefore = Pool::Get().StatsFor(kUsbaTag).LiveBlocks;
    for (ULONG nth = 1;; ++nth)
    {
        ULONG injectedBefore = Pool::Get().Injector().InjectedFailures();
        Pool::Get().Injector().FailNth(nth);
        ULONG count = 0;
        PUSBD_INTERFACE_LIST_ENTRY list = transport->CreateInterfaceList(&count);
        NTSTATUS status =
            list != nullptr ? transport->ConfigurationRequest(list, count) : STATUS_INSUFFICIENT_RESOURCES;
        Pool::Get().Injector().Disarm();
        if (list != nullptr)
            ExFreePool(list);
        bool injected = Pool::Get().Injector().InjectedFailures() != injectedBefore;
        EXPECT_EQ(Pool::Get().StatsFor(kUsbdTag).LiveBlocks, 0u) << "allocation " << nth;
        if (!injected)
        {
            // Reached once nth lies past the last allocation. The full table here shows that the
            // failures before it did no lasting harm.
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(transport->GetInterfaceCount(), 3u);
            EXPECT_NE(transport->FindPipe(kBulk), nullptr);
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << nth;
        EXPECT_EQ(transport->GetInterfaceCount(), 0u) << "allocation " << nth;
        EXPECT_EQ(Pool::Get().StatsFor(kUsbaTag).LiveBlocks, liveBefore) << "allocation " << nth;
    }
}

TEST_F(UsbTransport, InjectedFailuresInSelectAlternate)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Configure();
    bool sawEmptyEntry = false;
    for (ULONG nth = 1;; ++nth)
    {
        // Taken anew each round, because Configure at the end of the loop body may have rebuilt
        // the table.
        ULONG liveBefore = Pool::Get().StatsFor(kUsbaTag).LiveBlocks;
        ULONG injectedBefore = Pool::Get().Injector().InjectedFailures();
        Pool::Get().Injector().FailNth(nth);
        NTSTATUS status = transport->SelectAlternate(1, 1);
        Pool::Get().Injector().Disarm();
        if (Pool::Get().Injector().InjectedFailures() == injectedBefore)
        {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_NE(transport->FindPipe(kIsochIn), nullptr);
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << nth;
        // Less or equal, because there are two outcomes. A failure before the table is touched
        // leaves the count as it was, while a failed copy has already cost the entry its old
        // record and leaves less.
        EXPECT_LE(Pool::Get().StatsFor(kUsbaTag).LiveBlocks, liveBefore) << "allocation " << nth;
        if (transport->GetInterfaceInformation(1) == nullptr)
        {
            // The copy failed: the entry is empty, and a later interface is out of reach
            // until it is selected again.
            sawEmptyEntry = true;
            EXPECT_EQ(transport->SelectAlternate(2, 0), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(transport->FindPipe(kIsochIn), nullptr);
            // The bulk pipe belongs to interface 2, behind the empty entry. FindPipe must step
            // over the gap and still reach it, although SelectAlternate does not.
            EXPECT_NE(transport->FindPipe(kBulk), nullptr);
            ASSERT_EQ(transport->SelectAlternate(1, 0), STATUS_UNSUCCESSFUL) << "an empty entry is not found again";
            // A new configuration fills the whole table again, so the next round starts with
            // interface 1 at alternate 0.
            Configure();
        }
    }
    EXPECT_TRUE(sawEmptyEntry);
}

// A record with one pipe at `address`, in pool-free storage.
struct OnePipeRecord
{
    USBD_INTERFACE_INFORMATION record;

    OnePipeRecord(UCHAR number, UCHAR address, USBD_PIPE_HANDLE handle) : record{}
    {
        record.Length = USHORT(GET_USBD_INTERFACE_SIZE(1));
        record.InterfaceNumber = number;
        record.NumberOfPipes = 1;
        record.Pipes[0].EndpointAddress = address;
        record.Pipes[0].PipeHandle = handle;
        record.Pipes[0].PipeType = UsbdPipeTypeIsochronous;
    }
};

TEST_F(UsbTransport, SetInterfaceInformationAndFindPipe)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Configure();
    // Made-up handles: they are only compared and not sent to the bus, so they need to be no more
    // than different from each other.
    auto first = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(0x100));
    auto second = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(0x200));
    OnePipeRecord a(0, 0x85, first);
    OnePipeRecord b(1, 0x85, second);
    ASSERT_EQ(transport->SetInterfaceInformation(0, &a.record), STATUS_SUCCESS);
    ASSERT_EQ(transport->SetInterfaceInformation(1, &b.record), STATUS_SUCCESS);
    ASSERT_NE(transport->FindPipe(0x85), nullptr);
    EXPECT_EQ(transport->FindPipe(0x85)->PipeHandle, second) << "a later interface's match wins";
    EXPECT_EQ(transport->FindPipe(0x86), nullptr);

    OnePipeRecord c(1, 0x86, first);
    // The table has entries 0 to 2, so 3 is the first index past its end.
    EXPECT_EQ(transport->SetInterfaceInformation(3, &c.record), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(transport->SetInterfaceInformation(0, nullptr), STATUS_INVALID_PARAMETER);
    c.record.NumberOfPipes = 2; // claims more than its Length holds
    EXPECT_EQ(transport->SetInterfaceInformation(1, &c.record), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(transport->FindPipe(0x85)->PipeHandle, second) << "a refused record leaves the entry alone";
}

// ---------------------------------------------------------------------------------------
// Control and pipe requests

struct ControlCase
{
    UCHAR bmRequestType;
    USHORT function;
};

// For each combination the test checks the URB function chosen, the direction flag, the setup
// packet the device received and the data stage. Request, value, index and length all differ, so
// swapped fields would show.
TEST_F(UsbTransport, VendorAndClassRequestsByTypeAndRecipient)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // bmRequestType packs three fields: bit 7 is the direction, bits 5 and 6 the type, bits 0 to 4
    // the recipient. 0x21 is 0 01 00001, host to device, class, interface; 0xC3 is 1 10 00011,
    // device to host, vendor, other. The function code carries type and recipient, while the
    // direction goes into the transfer flags.
    const ControlCase cases[] = {
        {0x21, URB_FUNCTION_CLASS_INTERFACE}, {0xA0, URB_FUNCTION_CLASS_DEVICE},  {0x22, URB_FUNCTION_CLASS_ENDPOINT},
        {0xA3, URB_FUNCTION_CLASS_OTHER},     {0x40, URB_FUNCTION_VENDOR_DEVICE}, {0xC1, URB_FUNCTION_VENDOR_INTERFACE},
        {0x42, URB_FUNCTION_VENDOR_ENDPOINT}, {0xC3, URB_FUNCTION_VENDOR_OTHER},
    };
    for (auto type : {RequestType::Class, RequestType::Vendor})
        for (auto to : {Recipient::Device, Recipient::Interface, Recipient::Endpoint, Recipient::Other})
            bus->Device().SetRequestHandler({type, to}, [](const SetupPacket& setup, std::span<const uint8_t>) {
                return setup.DeviceToHost() ? ControlReply::Data({0x11, 0x22, 0x33}) : ControlReply::Ack();
            });

    for (const ControlCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "bmRequestType 0x" << std::hex << int(c.bmRequestType));
        // Empties the log so that the one entry expected below belongs to this request.
        bus->Device().ClearSetupLog();
        UCHAR data[3] = {0xA, 0xB, 0xC};
        bool in = (c.bmRequestType & 0x80) != 0;
        ASSERT_EQ(transport->VendorOrClassRequest(c.bmRequestType, 0x5A, 0x0102, 0x0304, 3, data), STATUS_SUCCESS);
        auto seen = bus->LastSubmission();
        EXPECT_EQ(seen.function, c.function);
        EXPECT_EQ(seen.blockLength, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
        EXPECT_EQ(seen.transferFlags, in ? ULONG(USBD_TRANSFER_DIRECTION_IN) : 0u);
        auto log = bus->Device().SetupLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].setup, (SetupPacket{c.bmRequestType, 0x5A, 0x0102, 0x0304, 3}));
        if (in)
            EXPECT_EQ(Bytes(data, data + 3), (Bytes{0x11, 0x22, 0x33}));
        else
            EXPECT_EQ(log[0].data, (Bytes{0xA, 0xB, 0xC}));
    }

    // A stall is the bus's status, passed on.
    bus->Device().Script(SetupMatch{.bmRequestType = 0x41}, ScriptedAnswer::Stall());
    EXPECT_EQ(transport->VendorOrClassRequest(0x41, 1, 0, 1, 0, nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(UsbTransport, VendorOrClassRequestRefusalsSendNothing)
{
    Plug();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    bus->Device().ClearSetupLog();
    ULONG requests = bus->RequestsReceived();
    // The accepted range is type class or vendor and recipient 0 to 3. The unchanged request
    // counter and the empty setup log together show that the refusal came before anything reached
    // the bus. The log was cleared first because Initialize had filled it.
    const struct
    {
        UCHAR bmRequestType;
        USHORT wLength;
        PVOID buffer;
    } refused[] = {
        {0x44, 0, nullptr}, // vendor, recipient 4
        {0x61, 0, nullptr}, // type bits 3
        {0x01, 0, nullptr}, // standard
        {0x5F, 0, nullptr}, // recipient 31
        {0xC1, 2, nullptr}, // data stage without a buffer
    };
    for (const auto& r : refused)
        EXPECT_EQ(transport->VendorOrClassRequest(r.bmRequestType, 0, 0, 0, r.wLength, r.buffer),
                  STATUS_INVALID_PARAMETER)
            << std::hex << int(r.bmRequestType);
    EXPECT_EQ(bus->RequestsReceived(), requests);
    EXPECT_TRUE(bus->Device().SetupLog().empty());
}

TEST_F(UsbTransport, PipeResetAbortAndPortCycle)
{
    const USBD_PIPE_INFORMATION* pipe = Streaming();
    ASSERT_NE(pipe, nullptr);
    // A copy, so that clearing the handle does not damage the table entry that the later calls
    // still use.
    USBD_PIPE_INFORMATION noHandle = *pipe;
    noHandle.PipeHandle = nullptr;
    ULONG requests = bus->RequestsReceived();
    EXPECT_EQ(transport->ResetPipe(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(transport->AbortPipe(&noHandle), STATUS_INVALID_PARAMETER);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    // Both calls have to wait for the bus, which a thread may not do at DISPATCH_LEVEL, so they
    // must refuse there. The results are kept and checked only after the IRQL is lowered again, so
    // no test framework code runs at the raised level.
    NTSTATUS resetAtDispatch = transport->ResetPipe(pipe);
    NTSTATUS abortAtDispatch = transport->AbortPipe(pipe);
    KeLowerIrql(irql);
    EXPECT_EQ(resetAtDispatch, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(abortAtDispatch, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bus->RequestsReceived(), requests);

    EXPECT_EQ(transport->ResetPipe(pipe), STATUS_SUCCESS);
    EXPECT_EQ(bus->LastSubmission().blockLength, sizeof(struct _URB_PIPE_REQUEST));
    EXPECT_EQ(transport->AbortPipe(pipe), STATUS_SUCCESS);
    // Comparing whole lists shows that the accepted call reached the bus once and that none of the
    // refused ones did.
    EXPECT_EQ(bus->Resets(), std::vector<USBD_PIPE_HANDLE>{pipe->PipeHandle});
    EXPECT_EQ(bus->Aborts(), std::vector<USBD_PIPE_HANDLE>{pipe->PipeHandle});
    EXPECT_EQ(transport->CyclePort(), STATUS_SUCCESS);
    EXPECT_EQ(bus->CyclePorts(), 1u);
}

// The bus interface may lack its context or its time routine and Initialize still succeeds; only
// the frame number is then unavailable. The preset 5 shows that a failed call leaves the caller's
// variable alone. This differs from a missing IsDeviceHighSpeed, which makes Initialize refuse the
// device.
TEST_F(UsbTransport, FrameNumberNeedsABusContextAndRoutine)
{
    for (int variant = 0; variant < 2; ++variant)
    {
        Plug();
        (variant == 0 ? bus->noBusContext : bus->noQueryBusTime) = true;
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ULONG frame = 5;
        EXPECT_EQ(transport->GetCurrentFrameNumber(&frame), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(frame, 5u);
        transport.reset();
        EXPECT_EQ(bus->BusInterfaceReferences(), 0);
        bus.reset();
    }
}

// ---------------------------------------------------------------------------------------
// Pipe timing

struct TimingCase
{
    Speed speed;
    uint16_t bcdUSB;
    UCHAR interval;
    USBD_PIPE_TYPE type;
    ULONG packets;
    ULONG expectedInterval;
    ULONG expectedFrames;
};

TEST_F(UsbTransport, PipeIntervalAndFramesSpanned)
{
    // The interval is in frames at full speed and in 125 microsecond microframes at high speed, 8
    // to a frame. With bInterval 4 it is 2^3 = 8, so 8 packets at high speed span 64 microframes,
    // which is 8 frames. A bInterval outside 1 to 16 or a pipe that is not isochronous gives 0 for
    // both results.
    const TimingCase cases[] = {
        {Speed::High, 0x0200, 1, UsbdPipeTypeIsochronous, 12, 1, 2},  // 12 microframes: 2 frames
        {Speed::Full, 0x0200, 1, UsbdPipeTypeIsochronous, 12, 1, 12}, // one packet per frame
        {Speed::Full, 0x0110, 4, UsbdPipeTypeIsochronous, 3, 4, 12},  // below USB 2.0 bInterval is frames
        {Speed::Full, 0x0200, 4, UsbdPipeTypeIsochronous, 3, 8, 24},  // USB 2.0: 2^(4 - 1)
        {Speed::High, 0x0200, 4, UsbdPipeTypeIsochronous, 8, 8, 8},
        {Speed::High, 0x0200, 3, UsbdPipeTypeIsochronous, 7, 4, 4}, // 28 microframes: 3.5, rounded up
        {Speed::High, 0x0200, 0, UsbdPipeTypeIsochronous, 8, 0, 0},
        {Speed::High, 0x0200, 17, UsbdPipeTypeIsochronous, 8, 0, 0},
        {Speed::High, 0x0200, 1, UsbdPipeTypeBulk, 8, 0, 0},
    };
    for (const TimingCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.speed == Speed::High ? "high" : "full") << " speed, bcdUSB 0x" << std::hex
                                        << c.bcdUSB << std::dec << ", bInterval " << int(c.interval));
        Plug(DeviceLayout{c.speed, c.bcdUSB});
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        // Built by hand rather than taken from the table, so an interval such as 0 or 17 can be
        // tried without a device that declares it.
        USBD_PIPE_INFORMATION pipe = {};
        pipe.Interval = c.interval;
        pipe.PipeType = c.type;
        EXPECT_EQ(transport->GetPipeInterval(&pipe), c.expectedInterval);
        EXPECT_EQ(transport->PacketsToFrames(c.packets, &pipe), c.expectedFrames);
        EXPECT_EQ(transport->PacketsToFrames(c.packets, nullptr), 0u);
        EXPECT_EQ(transport->GetPipeInterval(nullptr), 0u);
        transport.reset();
        bus.reset();
    }
}

// Attributes 0x05 mean isochronous with asynchronous synchronisation, 0x02 bulk and 0x03
// interrupt. A length below 7 makes a descriptor that ends before its last field.
USB_ENDPOINT_DESCRIPTOR Endpoint(UCHAR attributes, UCHAR interval, UCHAR length = 7)
{
    USB_ENDPOINT_DESCRIPTOR e = {};
    e.bLength = length;
    e.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
    e.bEndpointAddress = 0x81;
    e.bmAttributes = attributes;
    e.wMaxPacketSize = 64;
    e.bInterval = interval;
    return e;
}

// At high speed an isochronous endpoint is usable up to bInterval 4, which is 8 microframes or one
// packet per frame; 5 would be 16 microframes and is refused. At full speed the limit lies between
// 15 and 16. Bulk and interrupt endpoints are not held to these limits, as the values 200 and 255
// show.
TEST_F(UsbTransport, EndpointUsability)
{
    const struct
    {
        Speed speed;
        USB_ENDPOINT_DESCRIPTOR endpoint;
        BOOLEAN usable;
    } cases[] = {
        {Speed::High, Endpoint(0x05, 4), TRUE},     {Speed::High, Endpoint(0x05, 5), FALSE},
        {Speed::Full, Endpoint(0x05, 15), TRUE},    {Speed::Full, Endpoint(0x05, 16), FALSE},
        {Speed::High, Endpoint(0x02, 200), TRUE},   {Speed::Full, Endpoint(0x03, 255), TRUE},
        {Speed::Full, Endpoint(0x05, 1, 6), FALSE}, // shorter than an endpoint descriptor
    };
    for (const auto& c : cases)
    {
        Plug(DeviceLayout{c.speed});
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(transport->IsEndpointUsable(&c.endpoint), c.usable)
            << "attributes " << int(c.endpoint.bmAttributes) << ", bInterval " << int(c.endpoint.bInterval);
        EXPECT_EQ(transport->IsEndpointUsable(nullptr), FALSE);
        transport.reset();
        bus.reset();
    }

    // An endpoint descriptor cut off by the end of the configuration.
    DescriptorSet set = Descriptors({});
    ConfigurationBuilder configuration;
    // The four bytes are the start of an endpoint descriptor whose bLength says 7, so its last
    // three bytes would lie behind the end of the configuration.
    configuration.Interface(0, 0, audio::kClassAudio, audio::kSubclassControl).Add(Bytes{0x07, 0x05, 0x81, 0x05});
    set.configurations = {configuration.Build()};
    Plug(std::make_unique<UsbDevice>(Speed::Full, std::move(set)));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PUSB_CONFIGURATION_DESCRIPTOR copy = transport->GetConfigurationDescriptor();
    auto* cut =
        reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(reinterpret_cast<PUCHAR>(copy) + copy->wTotalLength - 4);
    EXPECT_EQ(cut->bDescriptorType, USB_ENDPOINT_DESCRIPTOR_TYPE);
    EXPECT_EQ(transport->IsEndpointUsable(cut), FALSE);
}

// ---------------------------------------------------------------------------------------
// Isochronous transfers

struct ShapeCase
{
    const char* name;
    Speed speed;
    uint16_t packet;
    uint8_t interval;
    ULONG length;
    ULONG packets;
    ULONG frames;
    bool accepted; // by the bus: every packet has its place inside the buffer
};

std::ostream& operator<<(std::ostream& out, const ShapeCase& c)
{
    return out << c.name;
}

// Packets are length divided by packet size, and frames follow from the interval. 400 bytes in
// packets of 100 are 4 packets; at bInterval 3 each takes 4 microframes, 16 in all, so 2 frames.
// 40 packets at bInterval 2 take 80 microframes, 10 frames. All the high-speed rows already fill
// whole frames, so no packets are added, and 40 is the largest count accepted.
const ShapeCase kShapes[] = {
    {"full speed, three whole packets", Speed::Full, 196, 1, 588, 3, 3, true},
    {"0 bytes: 0 packets", Speed::Full, 196, 1, 0, 0, 0, false},
    {"high speed, interval 1, one whole frame", Speed::High, 100, 1, 800, 8, 1, true},
    {"high speed, interval 3, whole frames", Speed::High, 100, 3, 400, 4, 2, true},
    {"high speed, interval 4, 7 packets", Speed::High, 100, 4, 700, 7, 7, true},
    {"high speed, interval 2, 40 packets", Speed::High, 10, 2, 400, 40, 10, true},
};

class UsbTransportShape : public UsbTransport, public testing::WithParamInterface<ShapeCase>
{
};

TEST_P(UsbTransportShape, OfAnIsochronousRead)
{
    const ShapeCase& c = GetParam();
    const USBD_PIPE_INFORMATION* pipe = Streaming({c.speed, 0x0200, c.packet, c.interval});
    ASSERT_NE(pipe, nullptr);
    // Exactly as large as the transfer, so a packet written past the end hits the red zone.
    PoolBuffer buffer(c.length);
    Completion done;
    // The call succeeds even in the 0-byte case, which the bus then refuses. Once a request has
    // been handed to the bus its outcome arrives through the callback, so a caller must not clean
    // up on its own account after a success here.
    ASSERT_EQ(transport->IsochRead(pipe, buffer.Data(), c.length, Completion::Callback, &done, kStartFrame),
              STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor(done));

    auto seen = bus->LastSubmission();
    EXPECT_EQ(seen.function, URB_FUNCTION_ISOCH_TRANSFER);
    EXPECT_EQ(seen.numberOfPackets, c.packets);
    EXPECT_EQ(seen.blockLength, GET_ISO_URB_SIZE(c.packets));
    EXPECT_EQ(seen.transferFlags, ULONG(USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP));
    EXPECT_EQ(seen.transferBufferLength, c.length);
    EXPECT_EQ(seen.transferBuffer, buffer.Data());
    EXPECT_EQ(seen.startFrame, kStartFrame);
    EXPECT_EQ(seen.pipeHandle, pipe->PipeHandle);
    // Asserted first, because the loop below indexes the recorded packets by the expected number.
    ASSERT_EQ(seen.packets.size(), c.packets);
    for (ULONG i = 0; i < c.packets; ++i)
    {
        EXPECT_EQ(seen.packets[i].Offset, i * c.packet);
        EXPECT_EQ(seen.packets[i].Length, 0u) << "input packet lengths are the bus's to fill";
    }

    EXPECT_EQ(done.calls.load(), 1);
    EXPECT_EQ(done.frames, c.frames);
    if (c.accepted)
    {
        EXPECT_EQ(done.status, STATUS_SUCCESS);
        EXPECT_EQ(done.bytes, c.length);
    }
    else
    {
        // Refused inside the bus's dispatch: still reported through the callback, once.
        EXPECT_FALSE(NT_SUCCESS(done.status));
        EXPECT_EQ(done.bytes, 0u);
        EXPECT_TRUE(buffer.Untouched());
    }
    EXPECT_EQ(transport->hookCalls.load(), 1);
    EXPECT_EQ(transport->GetFreeIrpCount(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Packets, UsbTransportShape, testing::ValuesIn(kShapes), CaseName<ShapeCase>);

// An output may end in a short packet, since the host knows how much it sends: 400 bytes become
// 196, 196 and 8. The same length as an input is refused in kRefusals, because there the whole
// last packet needs room.
TEST_F(UsbTransport, OutputAndBulkTransfers)
{
    const USBD_PIPE_INFORMATION* out = Streaming({}, kIsochOut);
    ASSERT_NE(out, nullptr);
    PoolBuffer buffer(400);
    Completion output;
    ASSERT_EQ(transport->Transfer(out, buffer.Data(), 400, 0, Completion::Callback, &output, kStartFrame),
              STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor(output));
    auto seen = bus->LastSubmission();
    ASSERT_EQ(seen.packets.size(), 3u);
    // Transfer passes the caller's flags on for an isochronous pipe, here none. It is IsochRead
    // that asks for the next free frame, as the shape test shows.
    EXPECT_EQ(seen.transferFlags, 0u);
    EXPECT_EQ(seen.packets[0].Length, 196u);
    EXPECT_EQ(seen.packets[1].Length, 196u);
    EXPECT_EQ(seen.packets[2].Length, 8u) << "the last packet takes what is left";
    EXPECT_EQ(output.status, STATUS_SUCCESS);
    EXPECT_EQ(output.bytes, 400u);
    EXPECT_EQ(output.frames, 3u);

    const USBD_PIPE_INFORMATION* bulk = transport->FindPipe(kBulk);
    ASSERT_NE(bulk, nullptr);
    Completion transfer;
    ASSERT_EQ(
        transport->Transfer(bulk, buffer.Data(), 64, USBD_TRANSFER_DIRECTION_IN, Completion::Callback, &transfer, 0),
        STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor(transfer));
    seen = bus->LastSubmission();
    EXPECT_EQ(seen.function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    EXPECT_EQ(seen.blockLength, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    // For a bulk read the transport adds the permission for short transfers by itself; the caller
    // gave only the direction. A bulk pipe has no isochronous timing, so its callback reports 0
    // frames.
    EXPECT_EQ(seen.transferFlags, ULONG(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
    EXPECT_EQ(transfer.status, STATUS_SUCCESS);
    EXPECT_EQ(transfer.bytes, 64u);
    EXPECT_EQ(transfer.frames, 0u);
}

// The default status is for bad arguments and too many packets. Only the rows whose buffer cannot
// hold all its packets name another.
struct RefusalCase
{
    const char* name;
    Speed speed;
    uint16_t packet;
    uint8_t interval;
    ULONG length;
    bool noPipe;
    bool noBuffer;
    bool zeroPacketSize;
    NTSTATUS expected = STATUS_INVALID_PARAMETER;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c)
{
    return out << c.name;
}

// The limit is 40 packets: 410 bytes in tens are 41, which high speed rounds to 48, since 8 make a
// frame at interval 1. For the buffer rows the packets are multiplied back: 400 bytes at 196 need
// 3 packets or 588 bytes, 700 at 100 round to 8 packets or 800 bytes, 500 at bInterval 3 round
// from 5 to 6 packets or 600 bytes, and 330 in tens round from 33 to 40 packets or 400 bytes.
const RefusalCase kRefusals[] = {
    {"no pipe", Speed::Full, 196, 1, 196, true, false, false},
    {"no buffer", Speed::Full, 196, 1, 196, false, true, false},
    {"packet size 0", Speed::Full, 196, 1, 196, false, false, true},
    {"41 packets", Speed::Full, 10, 1, 410, false, false, false},
    {"41 packets rounded to 48 at high speed", Speed::High, 10, 1, 410, false, false, false},
    // The host writes a whole packet at every offset: an input must hold each packet it has,
    // the ones the high-speed rounding adds included.
    {"full speed, a short last packet", Speed::Full, 196, 1, 400, false, false, false, STATUS_BUFFER_TOO_SMALL},
    {"full speed, one byte", Speed::Full, 196, 1, 1, false, false, false, STATUS_BUFFER_TOO_SMALL},
    {"high speed, interval 1, 7 packets rounded to 8", Speed::High, 100, 1, 700, false, false, false,
     STATUS_BUFFER_TOO_SMALL},
    {"high speed, interval 3, 5 packets rounded to 6", Speed::High, 100, 3, 500, false, false, false,
     STATUS_BUFFER_TOO_SMALL},
    {"high speed, interval 1, 33 packets rounded to 40", Speed::High, 10, 1, 330, false, false, false,
     STATUS_BUFFER_TOO_SMALL},
};

class UsbTransportRefusal : public UsbTransport, public testing::WithParamInterface<RefusalCase>
{
};

TEST_P(UsbTransportRefusal, TakesNothingAndSendsNothing)
{
    const RefusalCase& c = GetParam();
    const USBD_PIPE_INFORMATION* found = Streaming({c.speed, 0x0200, c.packet, c.interval});
    ASSERT_NE(found, nullptr);
    // Works on a copy so that the packet size can be set to 0, which a descriptor from the
    // simulated device would not give here.
    USBD_PIPE_INFORMATION pipe = *found;
    if (c.zeroPacketSize)
        pipe.MaximumPacketSize = 0;
    PoolBuffer buffer(c.length);
    ULONG requests = bus->RequestsReceived();
    // Total allocations rather than live blocks: a context or request taken and handed back during
    // the refusal would leave the live count unchanged but not this one.
    ULONG usbaAllocations = Pool::Get().StatsFor(kUsbaTag).Allocations;
    ULONG irpAllocations = Pool::Get().StatsFor(kIrpTag).Allocations;
    Completion done;
    EXPECT_EQ(transport->IsochRead(c.noPipe ? nullptr : &pipe, c.noBuffer ? nullptr : buffer.Data(), c.length,
                                   Completion::Callback, &done, 0),
              c.expected);
    // Time for a stray completion to arrive, since a refused transfer must not call back at all.
    machine.RunFor(5 * platform::kTicksPerMillisecond);
    EXPECT_EQ(done.calls.load(), 0);
    EXPECT_EQ(bus->RequestsReceived(), requests);
    EXPECT_EQ(Pool::Get().StatsFor(kUsbaTag).Allocations, usbaAllocations);
    EXPECT_EQ(Pool::Get().StatsFor(kIrpTag).Allocations, irpAllocations);
    EXPECT_EQ(transport->GetFreeIrpCount(), 4u);
    EXPECT_TRUE(buffer.Untouched());
}

INSTANTIATE_TEST_SUITE_P(Transfers, UsbTransportRefusal, testing::ValuesIn(kRefusals), CaseName<RefusalCase>);

// Once the caller has been told of the failure, no callback may follow, or it would handle the
// same transfer twice. The second transfer in each round then shows that whatever was taken before
// the failing step is usable again.
TEST_F(UsbTransport, InjectedFailuresInTransferGiveEverythingBack)
{
    const USBD_PIPE_INFORMATION* pipe = Streaming();
    ASSERT_NE(pipe, nullptr);
    PoolBuffer buffer(588);
    const struct
    {
        const char* what;
        ULONG nth;
        ULONG tag;
        bool emptyIrpPool;
    } cases[] = {
        {"request context", 1, kUsbaTag, false},
        {"request block", 2, kUsbaTag, false},
        {"request", 1, kIrpTag, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // With requests still in the pool the transfer would take one from there and the injected
        // failure would never be reached.
        if (c.emptyIrpPool)
            transport->FreeIrpPool();
        ULONG requests = bus->RequestsReceived();
        Completion done;
        // The count runs per tag, so other allocations do not shift it. A transfer takes its
        // context first and its request block second, both under kUsbaTag, which gives the 1 and
        // the 2 in the table. Reordering those allocations in the transport would change which row
        // tests what.
        Pool::Get().Injector().FailNth(c.nth, c.tag);
        EXPECT_EQ(transport->IsochRead(pipe, buffer.Data(), 588, Completion::Callback, &done, 0),
                  STATUS_INSUFFICIENT_RESOURCES);
        Pool::Get().Injector().Disarm();
        EXPECT_EQ(bus->RequestsReceived(), requests);
        machine.RunFor(5 * platform::kTicksPerMillisecond);
        EXPECT_EQ(done.calls.load(), 0);

        // What was taken went back: the next transfer gets what it needs.
        Completion again;
        ASSERT_EQ(transport->IsochRead(pipe, buffer.Data(), 588, Completion::Callback, &again, 0), STATUS_SUCCESS);
        ASSERT_TRUE(WaitFor(again));
        EXPECT_EQ(again.status, STATUS_SUCCESS);
        // Drop the cached entries so the next case allocates afresh.
        transport.reset();
        bus.reset();
        pipe = Streaming();
        ASSERT_NE(pipe, nullptr);
    }
}

// ---------------------------------------------------------------------------------------
// Compaction of received packets

struct CompactionCase
{
    const char* name;
    std::vector<ULONG> lengths;                    // what the device sends per packet (196-byte packets)
    std::vector<std::pair<ULONG, ULONG>> expected; // (packet, bytes) in the order they end up
    NTSTATUS outcome = STATUS_SUCCESS;
    std::function<void(PURB)> busReport = {}; // what the bus then writes into the block
    ULONG granule = 0;                        // the whole-multiple rule the reader asks for
    LONG dropped = 0;                         // packets with bytes left out
};

std::ostream& operator<<(std::ostream& out, const CompactionCase& c)
{
    return out << c.name;
}

// The top three bits hold the packet number plus one and the low five the position modulo 31. Byte
// 40 of packet 2 is 0x60 | 9 = 0x69. Using 31 instead of 32 means that data displaced by 4, 64 or
// 196 bytes does not match. The number fits for packets 0 to 6.
UCHAR PatternByte(ULONG packet, ULONG at)
{
    return UCHAR((packet + 1) << 5 | (at % 31));
}

// Two rules decide about a packet: its bytes must lie inside the buffer and be no more than the
// packet size, and its length must be a multiple of the granule if one is given. 190 bytes with a
// granule of 4 leave 2 over, so that packet goes as a whole and the third moves up to 196. An
// empty packet is not counted as dropped, and a failed request reports 0 bytes and no drops.
const CompactionCase kCompactions[] = {
    {"192, 0, 188: the third packet moves from 392 to 192", {192, 0, 188}, {{0, 192}, {2, 188}}},
    {"all empty", {0, 0, 0}, {}},
    {"an empty first packet", {0, 196, 100}, {{1, 196}, {2, 100}}},
    {"all full: nothing moves", {196, 196, 196}, {{0, 196}, {1, 196}, {2, 196}}},
    {"a failed request", {196, 196, 196}, {}, STATUS_UNSUCCESSFUL},
    {"a packet claiming more than the buffer",
     {196, 196, 196},
     {{0, 196}, {1, 196}},
     STATUS_SUCCESS,
     [](PURB urb) { urb->UrbIsochronousTransfer.IsoPacket[2].Length = 5000; },
     0,
     1},
    {"a packet placed past the buffer",
     {196, 196, 196},
     {{0, 196}, {2, 196}},
     STATUS_SUCCESS,
     [](PURB urb) { urb->UrbIsochronousTransfer.IsoPacket[1].Offset = 0x10000; },
     0,
     1},
    {"packets longer than the packet size are left out whole",
     {196, 196, 196},
     {},
     STATUS_SUCCESS,
     [](PURB urb) {
         for (ULONG i = 0; i < 3; ++i)
             urb->UrbIsochronousTransfer.IsoPacket[i].Length = 300;
     },
     0,
     3},
    {"one byte over the packet size",
     {196, 196, 196},
     {{0, 196}, {2, 196}},
     STATUS_SUCCESS,
     [](PURB urb) { urb->UrbIsochronousTransfer.IsoPacket[1].Length = 197; },
     0,
     1},
    {"a packet that splits a 4-byte frame moves nothing behind it",
     {196, 190, 100},
     {{0, 196}, {2, 100}},
     STATUS_SUCCESS,
     {},
     4,
     1},
    {"whole frames of 4 bytes", {196, 188, 100}, {{0, 196}, {1, 188}, {2, 100}}, STATUS_SUCCESS, {}, 4, 0},
};

class UsbTransportCompaction : public UsbTransport, public testing::WithParamInterface<CompactionCase>
{
};

TEST_P(UsbTransportCompaction, OfReceivedPackets)
{
    const CompactionCase& c = GetParam();
    const USBD_PIPE_INFORMATION* pipe = Streaming();
    ASSERT_NE(pipe, nullptr);
    ASSERT_EQ(pipe->MaximumPacketSize, 196);
    bus->SetInputSource([&](ULONG index, PUCHAR packet, ULONG room, USBD_STATUS* status) {
        ULONG bytes = std::min(c.lengths.at(index), room);
        // Fills the whole room, even where fewer bytes are reported. Data copied from behind the
        // reported length then carries a pattern that belongs to another place and fails the
        // comparison.
        for (ULONG i = 0; i < room; ++i)
            packet[i] = PatternByte(index, i);
        // An empty packet also carries an error status of its own. The transfer as a whole must
        // still succeed, as the all-empty row expects.
        if (bytes == 0)
            *status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        return bytes;
    });
    if (!NT_SUCCESS(c.outcome))
        bus->SetIsochOutcome(c.outcome, USBD_STATUS_ISOCH_REQUEST_FAILED);
    // Runs on the block after the bus has filled in its results, so the lengths and offsets seen
    // by the transport can differ from what was really written.
    bus->isochHook = c.busReport;

    PoolBuffer buffer(3 * 196);
    Completion done;
    // The transport counts dropped packets through this pointer while the transfer completes, so
    // it has to live at least as long as the transfer does.
    LONG volatile dropped = 0;
    ASSERT_EQ(
        transport->IsochRead(pipe, buffer.Data(), buffer.Size(), Completion::Callback, &done, 0, c.granule, &dropped),
        STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor(done));
    EXPECT_EQ(done.status, c.outcome);
    // The frames span what was asked for, not what arrived, so 3 packets are 3 frames even if all
    // were empty or the request failed.
    EXPECT_EQ(done.frames, 3u);
    EXPECT_EQ(dropped, c.dropped);

    ULONG expectedBytes = 0;
    for (const auto& [packet, bytes] : c.expected)
        expectedBytes += bytes;
    EXPECT_EQ(done.bytes, expectedBytes);
    // Runs on across the packets without being reset, which is what demands that they lie together
    // with no gap.
    ULONG at = 0;
    for (const auto& [packet, bytes] : c.expected)
    {
        for (ULONG i = 0; i < bytes; ++i, ++at)
        {
            ASSERT_EQ(buffer.Data()[at], PatternByte(packet, i)) << "byte " << at << " (packet " << packet << ")";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Packets, UsbTransportCompaction, testing::ValuesIn(kCompactions), CaseName<CompactionCase>);

// ---------------------------------------------------------------------------------------
// Completion

// Fills `urb` as the render path builds its own output transfer from the pools.
void BuildOutput(PURB urb, const USBD_PIPE_INFORMATION* pipe, PUCHAR buffer, ULONG packets, ULONG packetBytes)
{
    RtlZeroMemory(urb, GET_ISO_URB_SIZE(packets));
    auto& isoch = urb->UrbIsochronousTransfer;
    isoch.Hdr.Length = USHORT(GET_ISO_URB_SIZE(packets));
    isoch.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    isoch.PipeHandle = pipe->PipeHandle;
    isoch.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
    isoch.TransferBuffer = buffer;
    isoch.TransferBufferLength = packets * packetBytes;
    isoch.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i)
    {
        isoch.IsoPacket[i].Offset = i * packetBytes;
        isoch.IsoPacket[i].Length = packetBytes;
    }
}

TEST_F(UsbTransport, CompletionReturnsTheBlockBeforeTheCallbackAndTheRestAfter)
{
    const USBD_PIPE_INFORMATION* pipe = Streaming({}, kIsochOut);
    ASSERT_NE(pipe, nullptr);
    // Keeps the transfer at the bus until ReleaseHeld, so the pool counts and the submission can
    // be checked, and the callback prepared, while nothing can complete.
    bus->holdIsoch = true;
    PoolBuffer buffer(2 * 192);

    UsbRequestContext* request = transport->AllocateRequestContext();
    PURB urb = transport->AllocateIsochUrb();
    ASSERT_NE(request, nullptr);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(request->ExtraBuffer, nullptr);
    EXPECT_EQ(request->CallerContext, nullptr);
    BuildOutput(urb, pipe, buffer.Data(), 2, 192);
    Completion done;
    request->Callback = Completion::Callback;
    request->CallerContext = &done;
    // The pipe is stored by value, so the completion can work out the frames without going back to
    // the table.
    request->Pipe = *pipe;
    // From here on the request owns this buffer and the transport frees it after the callback. The
    // test does not free it, and TearDown checks its tag.
    request->ExtraBuffer = ExAllocatePoolWithTag(NonPagedPool, 64, kBpmtTag);
    request->ExtraBufferSize = 64;
    // Saved separately, because the request context goes back to its pool and must not be read
    // after that.
    PVOID extra = request->ExtraBuffer;

    ULONG freeBefore = transport->GetFreeIrpCount();
    ASSERT_EQ(transport->SubmitUrbAsync(urb, request), STATUS_SUCCESS);
    EXPECT_EQ(transport->GetFreeIrpCount(), freeBefore - 1);
    auto seen = bus->LastSubmission();
    EXPECT_EQ(seen.urb, urb);
    EXPECT_EQ(seen.completionContext, request);

    struct
    {
        bool hookFirst = false;
        bool blockBack = false;
        bool requestOut = false;
        bool contextOut = false;
        bool extraAlive = false;
    } inside;
    // Looks at the pools from inside the callback, the only moment at which some parts are back
    // and others are not. The flags are checked later on the test thread, where the messages
    // explain the order they stand for.
    done.inside = [&] {
        inside.hookFirst = transport->hookCalls.load() == 1 && transport->lastHookUrb.load() == urb;
        // The block is the pool's again: it is the one the pool hands out next.
        PURB next = transport->AllocateIsochUrb();
        inside.blockBack = next == urb;
        transport->FreeIsochUrb(next);
        inside.requestOut = transport->GetFreeIrpCount() == freeBefore - 1;
        // If the context had gone back already, the pool would hand out that very one. A different
        // address therefore means that it is still held for the running callback.
        UsbRequestContext* other = transport->AllocateRequestContext();
        inside.contextOut = other != request;
        transport->FreeRequestContext(other);
        inside.extraAlive = Pool::Get().IsLiveBlock(extra);
    };
    bus->ReleaseHeld();
    ASSERT_TRUE(WaitFor(done));

    EXPECT_EQ(done.irql, DISPATCH_LEVEL);
    EXPECT_GE(done.dpcThread, 0) << "completions run on a DPC thread";
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.bytes, 384u);
    EXPECT_EQ(done.frames, 2u);
    EXPECT_TRUE(inside.hookFirst) << "OnUrbComplete runs before the callback";
    EXPECT_TRUE(inside.blockBack) << "the block goes back to its pool before the callback";
    EXPECT_TRUE(inside.requestOut) << "the request goes back after the callback";
    EXPECT_TRUE(inside.contextOut) << "the context goes back after the callback";
    EXPECT_TRUE(inside.extraAlive) << "the extra buffer is freed after the callback";

    // The request goes back after the callback has returned, and so after calls was raised.
    // WaitFor alone would be too early to see it, hence the second wait.
    ASSERT_TRUE(Wait([&] { return transport->GetFreeIrpCount() == freeBefore; }));
    EXPECT_FALSE(Pool::Get().IsLiveBlock(extra));
    UsbRequestContext* reused = transport->AllocateRequestContext();
    EXPECT_EQ(reused, request) << "the context is back in its pool";
    transport->FreeRequestContext(reused);
}

TEST_F(UsbTransport, AbortCompletesEveryPendingTransferOnce)
{
    const USBD_PIPE_INFORMATION* pipe = Streaming();
    ASSERT_NE(pipe, nullptr);
    bus->holdIsoch = true;
    PoolBuffer buffer(3 * 196);
    // One more than the pool holds: the last request is allocated on demand and joins it.
    Completion done[5];
    for (Completion& c : done)
        ASSERT_EQ(transport->IsochRead(pipe, buffer.Data(), buffer.Size(), Completion::Callback, &c, 0),
                  STATUS_SUCCESS);
    EXPECT_EQ(bus->PendingTransfers(), 5u);
    EXPECT_EQ(transport->GetFreeIrpCount(), 0u);

    // No wait follows before the checks, so by the time AbortPipe returns each callback must have
    // run. Callers may rely on that to release their buffers and contexts afterwards.
    EXPECT_EQ(transport->AbortPipe(pipe), STATUS_SUCCESS);
    for (Completion& c : done)
    {
        EXPECT_EQ(c.calls.load(), 1);
        EXPECT_EQ(c.status, STATUS_CANCELLED);
        EXPECT_EQ(c.bytes, 0u);
    }
    EXPECT_EQ(bus->PendingTransfers(), 0u);
    EXPECT_EQ(transport->GetFreeIrpCount(), 5u);
    EXPECT_TRUE(buffer.Untouched());
}

// Between submission and completion the pipe pointer given by the caller goes stale. The
// completion still has to work out the frames, which it does from the pipe kept by value in the
// request context. A transport that kept the pointer would read a freed record here.
TEST_F(UsbTransport, ATransferInFlightKeepsItsPipeAcrossReselection)
{
    DeviceLayout layout;
    layout.speed = Speed::High;
    layout.packet = 100;
    layout.interval = 2;
    const USBD_PIPE_INFORMATION* pipe = Streaming(layout);
    ASSERT_NE(pipe, nullptr);
    bus->holdIsoch = true;
    PoolBuffer buffer(400);
    Completion done;
    ASSERT_EQ(transport->IsochRead(pipe, buffer.Data(), 400, Completion::Callback, &done, 0), STATUS_SUCCESS);

    // The table entry the pipe came from is freed and replaced while the transfer is out.
    ASSERT_EQ(transport->SelectAlternate(1, 0), STATUS_SUCCESS);
    ASSERT_EQ(transport->SelectAlternate(1, 1), STATUS_SUCCESS);
    bus->ReleaseHeld();
    ASSERT_TRUE(WaitFor(done));
    EXPECT_EQ(done.frames, 1u) << "4 packets every 2 microframes span one frame";
}

// The callback submits the next read while its own request is still out, since that goes back only
// after the callback. Two requests therefore take turns, well within the pool of 4, and no new one
// should be allocated after the first submission.
TEST_F(UsbTransport, ResubmittingFromTheCallbackReusesEverything)
{
    const USBD_PIPE_INFORMATION* pipe = Streaming();
    ASSERT_NE(pipe, nullptr);
    PoolBuffer buffer(196);
    constexpr int kRounds = 50;

    // Must outlive the chain of transfers, as each callback gets it as a raw context. The counters
    // are atomic because the callbacks and the waiting test use them from different threads.
    struct Stream
    {
        CUSBCL* transport;
        const USBD_PIPE_INFORMATION* pipe;
        PUCHAR buffer;
        std::atomic<int> completions{0};
        std::atomic<int> failures{0};
        static VOID Callback(NTSTATUS IoStatus, ULONG Bytes, PVOID Context, ULONG)
        {
            auto* self = static_cast<Stream*>(Context);
            if (IoStatus != STATUS_SUCCESS || Bytes != 196)
                ++self->failures;
            // fetch_add returns the old value, so adding 1 gives the number of this completion.
            // Numbers 1 to 49 submit again and number 50 does not, which makes 50 transfers
            // including the one from the test. If a submission fails the chain stops, and the wait
            // below times out.
            if (self->completions.fetch_add(1) + 1 < kRounds &&
                self->transport->IsochRead(self->pipe, self->buffer, 196, Callback, self, 0) != STATUS_SUCCESS)
                ++self->failures;
        }
    } stream{transport.get(), pipe, buffer.Data()};

    ASSERT_EQ(transport->IsochRead(pipe, buffer.Data(), 196, Stream::Callback, &stream, 0), STATUS_SUCCESS);
    ULONG irpsAfterFirst = Pool::Get().StatsFor(kIrpTag).Allocations;
    ASSERT_TRUE(Wait([&] { return stream.completions.load() == kRounds; }));
    EXPECT_EQ(stream.failures.load(), 0);
    ASSERT_TRUE(Wait([&] { return transport->GetFreeIrpCount() == 4u; }));
    EXPECT_EQ(Pool::Get().StatsFor(kIrpTag).Allocations, irpsAfterFirst) << "requests are reused, not allocated";
}

} // namespace
