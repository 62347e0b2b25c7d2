// Pin instances: the checks of a create request, the miniport's NewStream as the port calls
// it, the instance limits, what a pin holds and what closing it releases.
#include "tests/platform/portcls/pin_fixture.h"

#include <memory>
#include <string>

namespace
{

using platform::portcls::kFormatTag;
using platform::portcls::kPropertyTag;
using platform::portcls::kServiceGroupTag;
using test::ConnectSpec;
using test::LiveBlocks;
using test::Log;

constexpr GUID kOtherSet =
    DEFINE_GUID_VALUE(0x0BADF00D, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);

class PinCreate : public test::PinFixture
{
};

// Every refused request leaves nothing behind: no stream, no format copy, no group, no count.
TEST_F(PinCreate, RefusedRequestsKeepNothing)
{
    struct Case
    {
        const char* name;
        ConnectSpec spec;
        LONG bytesDelta; // the request's length against the whole connect and format
        NTSTATUS newStream;
        NTSTATUS expected;
        bool reachesNewStream;
        bool giveStream = true; // what a successful NewStream hands over
        bool giveDmaChannel = true;
    };
    auto spec = [](auto change) {
        ConnectSpec s;
        change(s);
        return s;
    };
    const LONG wholeFormat = sizeof(KSDATAFORMAT) + 40;
    const Case cases[] = {
        {"shorter than a KSPIN_CONNECT", {}, -wholeFormat - 1, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL, false},
        {"no whole format header", {}, -41, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL, false},
        {"FormatSize below 64", spec([](ConnectSpec& s) { s.formatSizeDelta = -41; }), 0, STATUS_SUCCESS,
         STATUS_INVALID_PARAMETER, false},
        {"request shorter than FormatSize", {}, -1, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL, false},
        {"FormatSize past the request", spec([](ConnectSpec& s) { s.formatSizeDelta = 1; }), 0, STATUS_SUCCESS,
         STATUS_BUFFER_TOO_SMALL, false},
        {"pin id past the count", spec([](ConnectSpec& s) { s.pinId = 3; }), 0, STATUS_SUCCESS,
         STATUS_INVALID_PARAMETER, false},
        {"pin id 0xFFFFFFFF", spec([](ConnectSpec& s) { s.pinId = 0xFFFFFFFF; }), 0, STATUS_SUCCESS,
         STATUS_INVALID_PARAMETER, false},
        {"interface of another set", spec([](ConnectSpec& s) { s.interface.Set = kOtherSet; }), 0, STATUS_SUCCESS,
         STATUS_NO_MATCH, false},
        {"looped interface the pin does not offer", spec([](ConnectSpec& s) { s.interface.Id = 1; }), 0, STATUS_SUCCESS,
         STATUS_NO_MATCH, false},
        {"medium of another set", spec([](ConnectSpec& s) { s.medium.Set = kOtherSet; }), 0, STATUS_SUCCESS,
         STATUS_NO_MATCH, false},
        {"a medium of pin 1 on pin 0, which declares none",
         spec([](ConnectSpec& s) { s.medium = test::SecondMedium(); }), 0, STATUS_SUCCESS, STATUS_NO_MATCH, false},
        {"major type", spec([](ConnectSpec& s) { s.major = kOtherSet; }), 0, STATUS_SUCCESS, STATUS_NO_MATCH, false},
        {"subtype (and the attribute list is no range)",
         spec([](ConnectSpec& s) { s.sub = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT; }), 0, STATUS_SUCCESS, STATUS_NO_MATCH,
         false},
        {"specifier", spec([](ConnectSpec& s) { s.specifier = KSDATAFORMAT_SPECIFIER_DSOUND; }), 0, STATUS_SUCCESS,
         STATUS_NO_MATCH, false},
        {"a GUID_NULL in the format is no wildcard", spec([](ConnectSpec& s) { s.sub = GUID{}; }), 0, STATUS_SUCCESS,
         STATUS_NO_MATCH, false},
        {"bridge pin without instances", spec([](ConnectSpec& s) {
             s.pinId = 2;
             s.sub = KSDATAFORMAT_SUBTYPE_ANALOG;
             s.specifier = KSDATAFORMAT_SPECIFIER_NONE;
         }),
         0, STATUS_SUCCESS, STATUS_INVALID_DEVICE_REQUEST, false},
        {"NewStream fails", {}, 0, STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, true},
        {"NewStream succeeds without a stream", {}, 0, STATUS_SUCCESS, STATUS_UNSUCCESSFUL, true, false, true},
        {"NewStream succeeds without a DMA channel", {}, 0, STATUS_SUCCESS, STATUS_UNSUCCESSFUL, true, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_device.State().newStreams.clear();
        m_device.State().newStreamStatus = c.newStream;
        m_device.State().giveStream = c.giveStream;
        m_device.State().giveDmaChannel = c.giveDmaChannel;
        const std::vector<UCHAR> connect = test::MakeConnect(c.spec);
        // A block of exactly the request's length, so a read past it is caught.
        const ULONG bytes = static_cast<ULONG>(static_cast<LONG>(connect.size()) + c.bytesDelta);
        auto block = std::make_unique<UCHAR[]>(bytes);
        std::memcpy(block.get(), connect.data(), bytes < connect.size() ? bytes : connect.size());
        HANDLE pin = reinterpret_cast<HANDLE>(0x1234);
        EXPECT_EQ(CreateRaw(block.get(), bytes, &pin), c.expected);
        EXPECT_EQ(pin, nullptr);
        EXPECT_EQ(m_device.State().newStreams.size(), c.reachesNewStream ? 1u : 0u);
        EXPECT_EQ(Log().streamsAlive, 0);
        EXPECT_EQ(Log().dmaChannelsAlive, 0);
        EXPECT_EQ(LiveBlocks(kFormatTag), 0u);
        EXPECT_EQ(LiveBlocks(kServiceGroupTag), 0u);
        EXPECT_EQ(platform::km::CurrentProcess().OpenHandleCount(), 1u) << "only the filter";
    }
    // The refusals counted no instance: pin 0 takes its one instance.
    m_device.State().newStreamStatus = STATUS_SUCCESS;
    m_device.State().giveStream = true;
    m_device.State().giveDmaChannel = true;
    EXPECT_EQ(Create({}), STATUS_SUCCESS);
}

TEST_F(PinCreate, AFormatCopyTheMiniportJudgesReachesNewStream)
{
    struct Case
    {
        const char* name;
        ConnectSpec spec;
        bool capture;
        bool serviceGroup = true; // NewStream gives one
        ULONG trailing = 0;       // request bytes past FormatSize
    };
    ConnectSpec render24;
    render24.payloadBytes = 18; // any length past the header is the miniport's to judge
    render24.fill = 0x24;
    ConnectSpec anySubtype;
    anySubtype.pinId = 1;
    anySubtype.sub = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT; // the range's GUID_NULL subtype matches it
    ConnectSpec secondInterfaceAndMedium = anySubtype;
    secondInterfaceAndMedium.interface = test::SecondInterface();
    secondInterfaceAndMedium.medium = test::SecondMedium();
    const Case cases[] = {
        {"render pin", render24, false},
        {"capture pin, GUID_NULL subtype range", anySubtype, true},
        {"capture pin through its second interface and medium", secondInterfaceAndMedium, true},
        {"render pin, NewStream gives no service group", render24, false, false},
        // The bytes past FormatSize are not the format's: neither the miniport nor a later
        // GET sees them.
        {"request longer than its format", render24, false, true, 24},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_device.State().newStreams.clear();
        m_device.State().giveServiceGroup = c.serviceGroup;
        std::vector<UCHAR> connect = test::MakeConnect(c.spec);
        connect.resize(connect.size() + c.trailing, 0xC3);
        HANDLE pin = nullptr;
        ASSERT_EQ(CreateRaw(connect.data(), static_cast<ULONG>(connect.size()), &pin), STATUS_SUCCESS);
        ASSERT_NE(pin, nullptr);
        ASSERT_EQ(m_device.State().newStreams.size(), 1u);
        const test::NewStreamCall& call = m_device.State().newStreams[0];
        EXPECT_EQ(call.outer, nullptr);
        EXPECT_EQ(call.poolType, NonPagedPool);
        EXPECT_EQ(call.pin, c.spec.pinId);
        EXPECT_EQ(call.capture, c.capture);
        const std::vector<UCHAR> format = test::MakeFormat(c.spec);
        EXPECT_EQ(call.format, format);
        EXPECT_TRUE(call.formatInPool) << "the miniport gets a pool copy, not the caller's buffer";
        EXPECT_EQ(call.formatBlockBytes, format.size()) << "the driver trusts FormatSize: the block is that long";
        // GET answers exactly the format that was checked and handed over.
        std::vector<UCHAR> current(format.size() + c.trailing + 8, 0xEE);
        ULONG bytes = 0;
        EXPECT_EQ(Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET,
                           current.data(), static_cast<ULONG>(current.size()), &bytes),
                  STATUS_SUCCESS);
        ASSERT_EQ(bytes, format.size());
        current.resize(bytes);
        EXPECT_EQ(current, format);

        platform::portcls::PinStream view;
        ASSERT_EQ(platform::portcls::GetPinStream(pin, &view), STATUS_SUCCESS);
        EXPECT_EQ(view.pinId, c.spec.pinId);
        EXPECT_EQ(view.capture, c.capture);
        EXPECT_EQ(view.stream, m_device.State().lastStream);
        EXPECT_EQ(view.dmaChannel, m_device.State().lastDmaChannel);
        EXPECT_EQ(view.serviceGroup != nullptr, c.serviceGroup);
        EXPECT_EQ(view.port, platform::portcls::ListSubdevices(m_device.Fdo()).at(0).port);
        view = {};
        EXPECT_EQ(Close(pin), STATUS_SUCCESS);
        EXPECT_EQ(Log().dmaChannelsAlive, 0);
        EXPECT_EQ(LiveBlocks(kServiceGroupTag), 0u);
    }
    m_device.State().giveServiceGroup = true;
    EXPECT_EQ(Log().streamsAlive, 0);
    EXPECT_EQ(LiveBlocks(kFormatTag), 0u);
}

// Pin 1 allows two instances per filter and three in all; closing one frees its place.
TEST_F(PinCreate, InstanceLimitsPerFilterAndPerPort)
{
    HANDLE second = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenFilter(&second));
    const ConnectSpec capture{.pinId = 1};
    HANDLE first = nullptr;
    const struct
    {
        const char* name;
        bool onSecond;
        NTSTATUS expected;
    } steps[] = {
        {"first filter, 1 of 2", false, STATUS_SUCCESS},
        {"first filter, 2 of 2", false, STATUS_SUCCESS},
        {"first filter, past its limit", false, STATUS_INVALID_DEVICE_REQUEST},
        {"second filter, 3 of 3 in all", true, STATUS_SUCCESS},
        {"second filter, past the global limit", true, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        HANDLE pin = nullptr;
        EXPECT_EQ(Create(capture, &pin, step.onSecond ? second : nullptr), step.expected);
        if (first == nullptr)
            first = pin;
    }
    EXPECT_EQ(Log().streamsAlive, 3);
    ASSERT_EQ(Close(first), STATUS_SUCCESS);
    EXPECT_EQ(Create(capture, nullptr, second), STATUS_SUCCESS) << "a closed pin frees its place";
    // Pin 0 has a limit of one of its own.
    EXPECT_EQ(Create({}), STATUS_SUCCESS);
    EXPECT_EQ(Create({}), STATUS_INVALID_DEVICE_REQUEST);
    for (HANDLE pin : std::vector<HANDLE>(m_pins))
        Close(pin);
    EXPECT_EQ(platform::portcls::CloseFilter(second), STATUS_SUCCESS);
}

// Closing the handle releases the group, then the DMA channel, then the stream, without a
// state change of the port's own: the stream steps itself down.
TEST_F(PinCreate, ClosingReleasesTheStreamLastWithoutSettingItsState)
{
    HANDLE pin = nullptr;
    ASSERT_EQ(Create({}, &pin), STATUS_SUCCESS);
    KSSTATE state = KSSTATE_ACQUIRE;
    ULONG bytes = 0;
    ASSERT_EQ(Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, &state,
                       sizeof(state), &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(LiveBlocks(kServiceGroupTag), 1u);
    EXPECT_EQ(LiveBlocks(kFormatTag), 1u);
    Log().events.clear();
    ASSERT_EQ(Close(pin), STATUS_SUCCESS);
    EXPECT_EQ(Log().events, (std::vector<std::string>{"dma ~", "stream ~"}));
    EXPECT_EQ(Log().serviceGroupsAtDmaEnd, 0) << "the group went before the DMA channel";
    EXPECT_EQ(Log().streamsAlive, 0);
    EXPECT_EQ(Log().dmaChannelsAlive, 0);
    EXPECT_EQ(LiveBlocks(kServiceGroupTag), 0u);
    EXPECT_EQ(LiveBlocks(kFormatTag), 0u);
    EXPECT_EQ(LiveBlocks(kPropertyTag), 0u);
}

// A view of the stream keeps it after the handle is closed; the view's end lets it go.
TEST_F(PinCreate, AStreamViewOutlivesTheHandle)
{
    HANDLE pin = nullptr;
    ASSERT_EQ(Create({}, &pin), STATUS_SUCCESS);
    platform::portcls::PinStream view;
    ASSERT_EQ(platform::portcls::GetPinStream(pin, &view), STATUS_SUCCESS);
    ASSERT_EQ(Close(pin), STATUS_SUCCESS);
    EXPECT_EQ(Log().streamsAlive, 1);
    ULONG position = 99;
    EXPECT_EQ(view.stream->GetPosition(&position), STATUS_SUCCESS);
    view.hold.reset();
    EXPECT_EQ(Log().streamsAlive, 0);
    EXPECT_EQ(LiveBlocks(kFormatTag), 0u);
}

// Pins and filters are told apart, and a handle is looked up in the caller's process only.
TEST_F(PinCreate, HandlesAreTypedAndPerProcess)
{
    HANDLE pin = nullptr;
    ASSERT_EQ(Create({}, &pin), STATUS_SUCCESS);
    platform::portcls::PinStream view;
    EXPECT_EQ(platform::portcls::GetPinStream(m_filter, &view), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(view.stream, nullptr);
    const std::vector<UCHAR> connect = test::MakeConnect({});
    HANDLE onPin = nullptr;
    EXPECT_EQ(
        platform::portcls::CreatePin(pin, connect.data(), static_cast<ULONG>(connect.size()), GENERIC_READ, &onPin),
        STATUS_OBJECT_TYPE_MISMATCH);
    {
        platform::km::ProcessScope other(m_machine.Kernel().CreateProcess("other"));
        EXPECT_EQ(platform::portcls::GetPinStream(pin, &view), STATUS_INVALID_HANDLE);
        const ConnectSpec capture{.pinId = 1};
        const std::vector<UCHAR> captureConnect = test::MakeConnect(capture);
        EXPECT_EQ(platform::portcls::CreatePin(m_filter, captureConnect.data(),
                                               static_cast<ULONG>(captureConnect.size()), GENERIC_READ, &onPin),
                  STATUS_INVALID_HANDLE);
    }
    EXPECT_EQ(Log().streamsAlive, 1);
}

// The pin holds its filter: closing the filter first leaves the pin working and the device's
// filter count up until the pin goes.
TEST_F(PinCreate, APinKeepsItsFilterAndTheDevice)
{
    HANDLE pin = nullptr;
    ASSERT_EQ(Create({}, &pin), STATUS_SUCCESS);
    ASSERT_EQ(platform::portcls::CloseFilter(m_filter), STATUS_SUCCESS);
    m_filter = nullptr;
    EXPECT_EQ(platform::portcls::OpenFilterCount(m_device.Fdo()), 1u);
    EXPECT_EQ(m_device.SendPnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_DEVICE_BUSY);
    KSSTATE state = KSSTATE_ACQUIRE;
    ULONG bytes = 0;
    EXPECT_EQ(Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, &state,
                       sizeof(state), &bytes),
              STATUS_SUCCESS);
    ASSERT_EQ(Close(pin), STATUS_SUCCESS);
    EXPECT_EQ(platform::portcls::OpenFilterCount(m_device.Fdo()), 0u);
    EXPECT_EQ(Log().streamsAlive, 0);
}

// After a surprise removal no request reaches the stream and no pin is made; closing still
// releases what the pin holds.
TEST_F(PinCreate, AfterSurpriseRemovalPinsAreRefusedButStillClose)
{
    HANDLE pin = nullptr;
    ASSERT_EQ(Create({}, &pin), STATUS_SUCCESS);
    ASSERT_EQ(m_device.SendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    Log().events.clear();
    KSSTATE state = KSSTATE_ACQUIRE;
    ULONG bytes = 0;
    EXPECT_EQ(Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, &state,
                       sizeof(state), &bytes),
              STATUS_DEVICE_REMOVED);
    const ConnectSpec capture{.pinId = 1};
    EXPECT_EQ(Create(capture), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(Log().events, std::vector<std::string>{}) << "nothing reached the stream or the miniport";
    ASSERT_EQ(Close(pin), STATUS_SUCCESS);
    EXPECT_EQ(Log().streamsAlive, 0);
}

// A pool failure of the format copy refuses the pin before NewStream: the capture, or for a
// request longer than its format the FormatSize copy made of the capture.
TEST_F(PinCreate, AFailedFormatCopyRefusesThePin)
{
    const struct
    {
        const char* name;
        ULONG trailing;
        ULONG failing; // which "PcDf" allocation fails
    } cases[] = {
        {"the capture", 0, 1},
        {"the FormatSize copy", 8, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> connect = test::MakeConnect({});
        connect.resize(connect.size() + c.trailing, 0);
        platform::km::Pool::Get().Injector().FailNth(c.failing, kFormatTag);
        EXPECT_EQ(CreateRaw(connect.data(), static_cast<ULONG>(connect.size())), STATUS_INSUFFICIENT_RESOURCES);
        platform::km::Pool::Get().Injector().Disarm();
        EXPECT_TRUE(m_device.State().newStreams.empty());
        EXPECT_EQ(LiveBlocks(kFormatTag), 0u);
    }
    EXPECT_EQ(Create({}), STATUS_SUCCESS) << "the refusals counted no instance";
}

} // namespace
