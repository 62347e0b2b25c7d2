// The device model as the host controller drives it: standard requests and their
// scripted faults, configuration and alternate selection with the pipe information the
// bus reports, the setup-packet log, request handlers and endpoint behaviours, and
// descriptors that are not well formed.
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/usb_device.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace sim::devices;

// The packet's wLength and hostData are passed on independently, with no check that they agree.
// Tests rely on that to offer more bytes than wLength announces and see the device cut them. IN
// requests leave hostData empty.
ControlReply Request(UsbDevice& device, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                     uint16_t wLength, const Bytes& hostData = {})
{
    return device.Control({bmRequestType, bRequest, wValue, wIndex, wLength}, hostData);
}

ControlReply GetDescriptor(UsbDevice& device, uint8_t type, uint8_t index, uint16_t wLength)
{
    // wValue carries the descriptor type in its high byte and the index in its low byte, so type
    // 3, index 2 gives 0x0302. wIndex stays 0 even for strings, so no language ID is sent. The
    // shift promotes to int, hence the cast.
    return Request(device, 0x80, standard_request::kGetDescriptor, static_cast<uint16_t>(type << 8 | index), 0,
                   wLength);
}

bool SetConfiguration(UsbDevice& device, uint8_t value)
{
    // Success means only that the request did not stall. Callers whose later checks depend on the
    // selection wrap this in ASSERT_TRUE.
    return !Request(device, 0x00, standard_request::kSetConfiguration, value, 0, 0).stall;
}

bool SetInterface(UsbDevice& device, uint8_t number, uint8_t alternate)
{
    // The alternate travels in wValue and the interface number in wIndex, the reverse of this
    // helper's parameter order.
    return !Request(device, 0x01, standard_request::kSetInterface, alternate, number, 0).stall;
}

// A small class 2.0 function: Audio Control interface 0, streaming interface 1 with
// alternate 1 (data OUT 0x01 of 196 bytes, feedback 0x81) and alternate 2 (data OUT 0x01,
// high bandwidth: 3 x 1024 bytes per microframe). Strings 0 and 2, none at index 1.
std::unique_ptr<UsbDevice> SmallDevice(Speed speed)
{
    DeviceFields fields{.idVendor = 0x1234, .idProduct = 0x5678, .iProduct = 2};
    // Bit 6 of attributes 0xC0 marks the configuration as self-powered, and UsbDeviceHalt expects
    // to see it in the device's GET_STATUS answer. Value 1 is what the tests pass to
    // SetConfiguration.
    ConfigurationBuilder config({.configurationValue = 1, .iConfiguration = 0, .attributes = 0xC0, .maxPower = 50});
    config.Interface(0, 0, audio::kClassAudio, audio::kSubclassControl, audio::kProtocolVersion20);
    config.Add(AudioControl20(audio::kCategoryIoBox, std::vector<Bytes>{ClockSource20({.id = 0x10})}));
    config.Interface(1, 0, audio::kClassAudio, audio::kSubclassStreaming, audio::kProtocolVersion20);
    // Order matters from here on: an endpoint belongs to the interface descriptor it follows.
    // Moving an Add across an Interface call would shift a pipe to another alternate and break the
    // expected pipe lists.
    config.Interface(1, 1, audio::kClassAudio, audio::kSubclassStreaming, audio::kProtocolVersion20);
    config.Add(IsochronousEndpoint({.address = 0x01, .bytesPerTransaction = 196}));
    config.Add(AsEndpoint20());
    config.Add(FeedbackEndpoint20(0x81, 4));
    config.Interface(1, 2, audio::kClassAudio, audio::kSubclassStreaming, audio::kProtocolVersion20);
    // Two additional transactions go into bits 12-11 of wMaxPacketSize: 2 << 11 | 1024 = 0x1400,
    // the value the pipe test expects.
    config.Add(IsochronousEndpoint({.address = 0x01, .bytesPerTransaction = 1024, .additionalTransactions = 2}));
    DescriptorSet set;
    set.device = DeviceDescriptor(fields);
    set.configurations.push_back(config.Build());
    set.strings[0] = StringDescriptor0();
    set.strings[2] = StringDescriptor(u"Small");
    if (speed == Speed::High)
    {
        // Descriptors without a field of their own are keyed by the full wValue, here 0x0600 for
        // type 6, index 0. At full speed the entry is left out, so the same request stalls.
        set.others[descriptor_type::kDeviceQualifier << 8] = DeviceQualifier(fields);
    }
    return std::make_unique<UsbDevice>(speed, std::move(set), "small");
}

struct DescriptorRequestCase
{
    // Rows that expect a stall hold size 0, but the test returns before reading it.
    const char* name;
    Speed speed;
    uint16_t wValue;
    uint16_t wLength;
    bool stall;
    size_t size; // bytes answered; SIZE_MAX: the whole descriptor
};

// GoogleTest finds PrintTo by argument-dependent lookup. Without it a failing parameter would be
// shown as a dump of the struct's raw bytes.
void PrintTo(const DescriptorRequestCase& c, std::ostream* os)
{
    *os << c.name;
}

class DescriptorRequests : public testing::TestWithParam<DescriptorRequestCase>
{
};

TEST_P(DescriptorRequests, AnswerAtMostTheRequestedLength)
{
    const DescriptorRequestCase& c = GetParam();
    auto device = SmallDevice(c.speed);
    ControlReply reply = Request(*device, 0x80, standard_request::kGetDescriptor, c.wValue, 0, c.wLength);
    // This has to be fatal: the lookup further down uses at(), which throws for a descriptor the
    // set does not hold, such as configuration index 1.
    ASSERT_EQ(reply.stall, c.stall);
    if (c.stall)
    {
        EXPECT_TRUE(reply.data.empty());
        return;
    }
    const uint8_t type = c.wValue >> 8;
    const uint8_t index = c.wValue & 0xFF;
    const DescriptorSet& set = device->Descriptors();
    // Picks the stored descriptor that the answer must be a prefix of. Types without a case of
    // their own fall through to the map keyed by the full wValue.
    const Bytes& whole = type == descriptor_type::kDevice          ? set.device
                         : type == descriptor_type::kConfiguration ? set.configurations.at(index)
                         : type == descriptor_type::kString        ? set.strings.at(index)
                                                                   : set.others.at(static_cast<uint16_t>(c.wValue));
    size_t expected = c.size == SIZE_MAX ? whole.size() : c.size;
    // The sizes must be settled before the comparison below, because std::equal takes its length
    // from the reply and would read past the end of a shorter stored descriptor.
    ASSERT_EQ(reply.data.size(), expected);
    EXPECT_TRUE(std::equal(reply.data.begin(), reply.data.end(), whole.begin())) << "a prefix of the descriptor";
}

// The wValue column reads as type and index: 0x0302 is string 2, whose five characters make 2 + 5
// * 2 = 12 bytes, and 0x0201 is a second configuration, which SmallDevice lacks. A wLength of 0
// succeeds with no data, which is different from a stall. Rows with literal sizes, such as 18 for
// the device descriptor, also check the length of the stored descriptor itself.
const DescriptorRequestCase kDescriptorRequests[] = {
    {"DeviceAskedFor64", Speed::High, 0x0100, 64, false, 18},
    {"DeviceAskedFor8", Speed::High, 0x0100, 8, false, 8},
    {"DeviceAskedForNothing", Speed::High, 0x0100, 0, false, 0},
    {"ConfigurationHeaderOnly", Speed::High, 0x0200, 9, false, 9},
    {"ConfigurationWhole", Speed::High, 0x0200, 0xFFFF, false, SIZE_MAX},
    {"ConfigurationIndexAbsent", Speed::High, 0x0201, 0xFFFF, true, 0},
    {"LanguageIds", Speed::High, 0x0300, 255, false, 4},
    {"ProductString", Speed::High, 0x0302, 255, false, SIZE_MAX},
    {"ProductStringLengthOnly", Speed::High, 0x0302, 2, false, 2},
    {"StringAbsent", Speed::High, 0x0301, 255, true, 0},
    {"QualifierAtHighSpeed", Speed::High, 0x0600, 10, false, 10},
    {"QualifierAtFullSpeedOnly", Speed::Full, 0x0600, 10, true, 0},
    {"UnknownType", Speed::High, 0x2200, 64, true, 0},
};

// The row name becomes part of the test name, so each must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(UsbDevice, DescriptorRequests, testing::ValuesIn(kDescriptorRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsbDeviceStandard, RequestsItDoesNotKnowStall)
{
    auto device = SmallDevice(Speed::High);
    // 0x81 addresses an interface instead of the device. The standard handling has no answer of
    // its own for that; TheMostSpecificKeyAnswers installs a handler for the same request and gets
    // data.
    EXPECT_TRUE(Request(*device, 0x81, standard_request::kGetDescriptor, 0x2200, 0, 64).stall)
        << "an interface descriptor request without a handler";
    EXPECT_TRUE(Request(*device, 0x00, standard_request::kSetDescriptor, 0x0100, 0, 0).stall);
    EXPECT_TRUE(Request(*device, 0x80, 0x42, 0, 0, 4).stall);
    EXPECT_TRUE(Request(*device, 0x00, standard_request::kSetAddress, 128, 0, 0).stall) << "addresses end at 127";
    // The accepted address is readable at once, and nothing else in the test has to happen between
    // the request and the check.
    EXPECT_FALSE(Request(*device, 0x00, standard_request::kSetAddress, 7, 0, 0).stall);
    EXPECT_EQ(device->Address(), 7);
}

TEST(UsbDeviceScripts, ShortStallAndReplacedAnswers)
{
    auto device = SmallDevice(Speed::High);
    const size_t total = device->Descriptors().configurations[0].size();

    // The count of 2 is spent per matching request, whatever its wLength. The first answer has
    // min(5, 0xFFFF) = 5 bytes, the second min(5, 3) = 3, and the third request gets the real
    // descriptor again.
    device->Script(SetupMatch::GetDescriptor(descriptor_type::kConfiguration), ScriptedAnswer::Short(5), 2);
    EXPECT_EQ(GetDescriptor(*device, 2, 0, 0xFFFF).data.size(), 5u);
    EXPECT_EQ(GetDescriptor(*device, 2, 0, 3).data.size(), 3u) << "a short answer never exceeds wLength";
    EXPECT_EQ(GetDescriptor(*device, 2, 0, 0xFFFF).data.size(), total) << "the script was used up";
    EXPECT_EQ(GetDescriptor(*device, 1, 0, 64).data.size(), 18u) << "other descriptors were not affected";

    // kForever is not used up by matching requests, so three in a row stall and only ClearScripts
    // brings the real descriptor back.
    device->Script(SetupMatch::GetDescriptor(descriptor_type::kDevice), ScriptedAnswer::Stall(), UsbDevice::kForever);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(GetDescriptor(*device, 1, 0, 64).stall);
    }
    device->ClearScripts();
    EXPECT_FALSE(GetDescriptor(*device, 1, 0, 64).stall);

    // A bad descriptor in place of the real one, still cut to the requested length.
    device->Script(SetupMatch::GetDescriptor(descriptor_type::kConfiguration, 0),
                   ScriptedAnswer::Replace({0x09, 0x02, 0xFF, 0xFF, 0x01, 0x01, 0x00, 0x80, 0x32, 0x00}));
    // The replacement has ten bytes and claims a total length of 0xFFFF, yet nine come back
    // because nine were asked for. With no count given a script serves one request, so the next
    // one returns the real configuration.
    EXPECT_EQ(GetDescriptor(*device, 2, 0, 9).data, (Bytes{0x09, 0x02, 0xFF, 0xFF, 0x01, 0x01, 0x00, 0x80, 0x32}));
    EXPECT_EQ(GetDescriptor(*device, 2, 0, 0xFFFF).data.size(), total);

    // Matching by index: string 2 stalls, string 0 still answers.
    device->Script(SetupMatch::GetDescriptor(descriptor_type::kString, 2), ScriptedAnswer::Stall());
    // The request for string 0 does not match and therefore does not use up the script. The first
    // request for string 2 takes the stall and the second is answered normally.
    EXPECT_FALSE(GetDescriptor(*device, 3, 0, 255).stall);
    EXPECT_TRUE(GetDescriptor(*device, 3, 2, 255).stall);
    EXPECT_FALSE(GetDescriptor(*device, 3, 2, 255).stall);
}

TEST(UsbDeviceScripts, AStalledSelectionChangesNothing)
{
    auto device = SmallDevice(Speed::High);
    ASSERT_TRUE(SetConfiguration(*device, 1));
    // The stall must keep the request from reaching the selection logic, not just change its
    // answer. The script serves one request, so the identical retry below succeeds and moves the
    // alternate to 1.
    device->Script(SetupMatch::Standard(0x01, standard_request::kSetInterface), ScriptedAnswer::Stall());
    EXPECT_FALSE(SetInterface(*device, 1, 1));
    EXPECT_EQ(device->CurrentAlternate(1), 0);
    EXPECT_TRUE(SetInterface(*device, 1, 1));
    EXPECT_EQ(device->CurrentAlternate(1), 1);

    // Alternate 1 is still selected here on purpose. A SET_CONFIGURATION that took effect would
    // put it back to 0, so finding 1 afterwards shows that nothing ran.
    device->Script(SetupMatch::Standard(0x00, standard_request::kSetConfiguration), ScriptedAnswer::Stall());
    EXPECT_FALSE(SetConfiguration(*device, 1));
    EXPECT_EQ(device->CurrentAlternate(1), 1) << "the stalled SET_CONFIGURATION did not reset the alternates";
}

TEST(UsbDeviceSelection, ConfigurationAndAlternates)
{
    auto device = SmallDevice(Speed::High);
    EXPECT_EQ(device->CurrentConfiguration(), 0);
    // An unconfigured device answers GET_CONFIGURATION with the value 0 rather than a stall,
    // whereas GET_INTERFACE stalls in that state, as the end of this test shows.
    EXPECT_EQ(Request(*device, 0x80, standard_request::kGetConfiguration, 0, 0, 1).data, (Bytes{0}));
    EXPECT_FALSE(SetInterface(*device, 1, 1)) << "no interface exists before a configuration is set";
    EXPECT_FALSE(device->CurrentInterface(1));
    EXPECT_TRUE(device->Interfaces().empty());

    EXPECT_FALSE(SetConfiguration(*device, 7)) << "no configuration has value 7";
    EXPECT_EQ(device->CurrentConfiguration(), 0);

    ASSERT_TRUE(SetConfiguration(*device, 1));
    EXPECT_EQ(device->CurrentConfiguration(), 1);
    EXPECT_EQ(Request(*device, 0x80, standard_request::kGetConfiguration, 0, 0, 1).data, (Bytes{1}));
    // The configuration holds four interface descriptors, but the list has one entry per interface
    // number, each at its current alternate.
    ASSERT_EQ(device->Interfaces().size(), 2u);
    EXPECT_EQ(device->CurrentAlternate(0), 0);
    EXPECT_EQ(device->CurrentAlternate(1), 0);
    EXPECT_EQ(Request(*device, 0x81, standard_request::kGetInterface, 0, 1, 1).data, (Bytes{0}));

    // A refused selection must leave the old one in place. Both the alternate and the interface
    // number are tried, since each is looked up in the configuration.
    EXPECT_FALSE(SetInterface(*device, 1, 3)) << "no alternate 3";
    EXPECT_FALSE(SetInterface(*device, 5, 0)) << "no interface 5";
    EXPECT_EQ(device->CurrentAlternate(1), 0);
    ASSERT_TRUE(SetInterface(*device, 1, 2));
    EXPECT_EQ(Request(*device, 0x81, standard_request::kGetInterface, 0, 1, 1).data, (Bytes{2}));
    EXPECT_EQ(device->CurrentInterface(1)->alternate, 2);

    // Interface 1 is at alternate 2 at this point, so selecting the configuration that is already
    // active has something visible to reset.
    ASSERT_TRUE(SetConfiguration(*device, 1));
    EXPECT_EQ(device->CurrentAlternate(1), 0) << "a configuration starts every interface at alternate 0";

    // Value 0 is accepted although no configuration descriptor carries it: it returns the device
    // to the unconfigured state, where interfaces have no current alternate.
    ASSERT_TRUE(SetConfiguration(*device, 0));
    EXPECT_EQ(device->CurrentConfiguration(), 0);
    EXPECT_FALSE(device->CurrentAlternate(1));
    EXPECT_TRUE(Request(*device, 0x81, standard_request::kGetInterface, 0, 1, 1).stall);
}

TEST(UsbDeviceSelection, PipeInformationFollowsTheSelectedAlternate)
{
    auto device = SmallDevice(Speed::High);
    ASSERT_TRUE(SetConfiguration(*device, 1));
    EXPECT_TRUE(device->CurrentInterface(1)->pipes.empty()) << "alternate 0 has no endpoints";
    EXPECT_TRUE(device->CurrentInterface(0)->pipes.empty());

    ASSERT_TRUE(SetInterface(*device, 1, 1));
    InterfaceInfo alt1 = *device->CurrentInterface(1);
    EXPECT_EQ(alt1.number, 1);
    EXPECT_EQ(alt1.alternate, 1);
    EXPECT_EQ(alt1.interfaceClass, audio::kClassAudio);
    EXPECT_EQ(alt1.interfaceSubClass, audio::kSubclassStreaming);
    EXPECT_EQ(alt1.interfaceProtocol, audio::kProtocolVersion20);
    EXPECT_EQ(alt1.numEndpoints, 2);
    // Pipes are expected in descriptor order. Both packet sizes fit one transaction, so
    // maximumPacketSize equals wMaxPacketSize. Attributes 0x05 mean isochronous and asynchronous;
    // 0x11 means isochronous with the feedback usage in bits 5-4.
    const std::vector<PipeInfo> expected1 = {
        {.endpointAddress = 0x01,
         .type = PipeType::Isochronous,
         .interval = 1,
         .maximumPacketSize = 196,
         .wMaxPacketSize = 196,
         .attributes = 0x05},
        {.endpointAddress = 0x81,
         .type = PipeType::Isochronous,
         .interval = 4,
         .maximumPacketSize = 4,
         .wMaxPacketSize = 4,
         .attributes = 0x11},
    };
    EXPECT_EQ(alt1.pipes, expected1);

    ASSERT_TRUE(SetInterface(*device, 1, 2));
    ASSERT_EQ(device->CurrentInterface(1)->pipes.size(), 1u);
    // The two size fields part ways here: wMaxPacketSize keeps the raw 0x1400, while
    // maximumPacketSize is worked out from it as (2 + 1) * 1024 = 3072 bytes per microframe.
    EXPECT_EQ(device->CurrentInterface(1)->pipes[0].maximumPacketSize, 3u * 1024) << "three transactions";
    EXPECT_EQ(device->CurrentInterface(1)->pipes[0].wMaxPacketSize, 0x1400);
    // Alternate 2 is selected at this moment, so this lookup must go by its arguments and not by
    // the current selection.
    EXPECT_EQ(device->Interface(1, 1)->pipes, expected1) << "any alternate can be looked at";

    auto fullSpeed = SmallDevice(Speed::Full);
    ASSERT_TRUE(SetConfiguration(*fullSpeed, 1));
    ASSERT_TRUE(SetInterface(*fullSpeed, 1, 2));
    // The descriptor bytes are the same as at high speed, with 2 in bits 12-11. The speed alone
    // decides whether the multiplier counts.
    EXPECT_EQ(fullSpeed->CurrentInterface(1)->pipes[0].maximumPacketSize, 1024u)
        << "full speed has no high-bandwidth transactions";
}

struct PacketSizeCase
{
    uint16_t wMaxPacketSize;
    Speed speed;
    uint32_t expected;
};

// These cases are instantiated without names and are only numbered, so this text is what
// identifies a failing row.
void PrintTo(const PacketSizeCase& c, std::ostream* os)
{
    *os << "wMaxPacketSize 0x" << std::hex << c.wMaxPacketSize << (c.speed == Speed::High ? " high" : " full")
        << " speed";
}

class MaximumPacketSize : public testing::TestWithParam<PacketSizeCase>
{
};

TEST_P(MaximumPacketSize, AsTheBusReportsIt)
{
    const PacketSizeCase& c = GetParam();
    // The default-built configuration has to carry value 1, because the test selects it by that
    // number below. The endpoint sits in alternate 1, so it is reported as a current pipe only
    // after SetInterface.
    ConfigurationBuilder config;
    config.Interface(0, 0, 0xFF, 0);
    config.Interface(0, 1, 0xFF, 0);
    config.Add(
        EndpointDescriptor(0x82, EndpointAttributes(TransferType::Isochronous, SyncType::Async), c.wMaxPacketSize, 1));
    UsbDevice device(c.speed, {.device = DeviceDescriptor({}), .configurations = {config.Build()}});
    ASSERT_TRUE(SetConfiguration(device, 1));
    ASSERT_TRUE(SetInterface(device, 0, 1));
    ASSERT_EQ(device.CurrentInterface(0)->pipes.size(), 1u);
    EXPECT_EQ(device.CurrentInterface(0)->pipes[0].maximumPacketSize, c.expected);
}

// Bits 10-0 are the size and bits 12-11 the additional transactions. 0x0B10 splits into 0x310 =
// 784 and 1, so 2 * 784 = 1568 at high speed but 784 at full speed. 0x13FF gives 1023 and 2, so 3
// * 1023 = 3069. In 0xE3FF only bits above 12 are set besides the size, so one transaction of 1023
// remains.
INSTANTIATE_TEST_SUITE_P(
    UsbDevice, MaximumPacketSize,
    testing::Values(PacketSizeCase{0x00C4, Speed::High, 196}, PacketSizeCase{0x0400, Speed::High, 1024},
                    PacketSizeCase{0x0B10, Speed::High, 2 * 784}, PacketSizeCase{0x1400, Speed::High, 3 * 1024},
                    PacketSizeCase{0x13FF, Speed::High, 3 * 1023},
                    PacketSizeCase{0xE3FF, Speed::High, 1023}, // bits 15-13 are not size
                    PacketSizeCase{0x0B10, Speed::Full, 784}, PacketSizeCase{0x03FF, Speed::Full, 1023}));

TEST(UsbDeviceLog, RecordsEverySetupPacketWithItsDataAndOutcome)
{
    auto device = SmallDevice(Speed::High);
    // The last two key fields match bRequest and the high byte of wValue, so 0x0100 reaches this
    // handler. Its answer is five bytes, one more than the request allows, to show that the log
    // holds what was transferred and not what the handler returned.
    device->SetRequestHandler(
        {RequestType::Class, Recipient::Interface, 0x01, 0x01}, [](const SetupPacket& setup, std::span<const uint8_t>) {
            return setup.DeviceToHost() ? ControlReply::Data({0x44, 0xAC, 0x00, 0x00, 0x99}) : ControlReply::Ack();
        });
    GetDescriptor(*device, 1, 0, 64);
    SetConfiguration(*device, 1);
    Request(*device, 0x21, 0x01, 0x0100, 0x1000, 4, {0x80, 0xBB, 0x00, 0x00, 0xEE}); // more than wLength given
    Request(*device, 0xA1, 0x01, 0x0100, 0x1000, 4);
    Request(*device, 0xA1, 0x02, 0x0100, 0x1000, 16); // no handler: stall

    // Five requests were made and five records are expected in the same order, the stalled one
    // included. A stalled record keeps its setup packet but has no data.
    std::vector<SetupRecord> log = device->SetupLog();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].setup, (SetupPacket{0x80, 0x06, 0x0100, 0, 64}));
    EXPECT_EQ(log[0].data, device->Descriptors().device);
    EXPECT_FALSE(log[0].stalled);
    EXPECT_EQ(log[1].setup, (SetupPacket{0x00, 0x09, 1, 0, 0}));
    EXPECT_TRUE(log[1].data.empty());
    EXPECT_EQ(log[2].setup, (SetupPacket{0x21, 0x01, 0x0100, 0x1000, 4}));
    EXPECT_EQ(log[2].data, (Bytes{0x80, 0xBB, 0x00, 0x00})) << "the host's data stage, wLength bytes";
    EXPECT_EQ(log[3].data, (Bytes{0x44, 0xAC, 0x00, 0x00})) << "the device's answer, cut to wLength";
    EXPECT_FALSE(log[3].stalled);
    EXPECT_EQ(log[4].setup.bRequest, 0x02);
    EXPECT_TRUE(log[4].stalled);
    EXPECT_TRUE(log[4].data.empty());

    device->ClearSetupLog();
    EXPECT_TRUE(device->SetupLog().empty());
}

TEST(UsbDeviceHandlers, TheMostSpecificKeyAnswers)
{
    auto device = SmallDevice(Speed::High);
    // Builds a handler that answers with its own tag, captured by value, so the reply byte tells
    // which key was chosen.
    auto answer = [](uint8_t tag) {
        return [tag](const SetupPacket&, std::span<const uint8_t>) { return ControlReply::Data({tag}); };
    };
    // The three class keys are nested: any request, request 1, and request 1 with 2 in the high
    // byte of wValue. They are registered from general to specific, and the lookup has to prefer
    // the longest match.
    device->SetRequestHandler({RequestType::Class, Recipient::Interface}, answer('A'));
    device->SetRequestHandler({RequestType::Class, Recipient::Interface, 0x01}, answer('B'));
    device->SetRequestHandler({RequestType::Class, Recipient::Interface, 0x01, 0x02}, answer('C'));
    device->SetRequestHandler({RequestType::Vendor, Recipient::Interface, 0x00}, answer('V'));
    device->SetRequestHandler({RequestType::Standard, Recipient::Interface, standard_request::kGetDescriptor, 0x22},
                              answer('H'));

    struct Case
    {
        uint8_t bmRequestType, bRequest;
        uint16_t wValue;
        std::optional<uint8_t> answer; // nullopt: stall
    };
    // 0xA1 is a class request to an interface. Request 1 with wValue 0x0200 matches the full key,
    // C. With 0x0100 the high byte is 1, so it falls back to B, and request 2 falls back further
    // to A. The fallback never crosses request type or recipient: 0xA2 and 0x80 do not reach the
    // interface handlers.
    const Case cases[] = {
        {0xA1, 0x01, 0x0200, 'C'}, {0xA1, 0x01, 0x0100, 'B'},
        {0xA1, 0x02, 0x0200, 'A'}, {0xA2, 0x01, 0x0100, {}}, // class, endpoint recipient: nobody
        {0xC1, 0x00, 0x0000, 'V'}, {0xC1, 0x01, 0x0000, {}}, // vendor request 1 has no handler
        {0x81, 0x06, 0x2200, 'H'},                           // a standard request to an interface, handled
        {0x80, 0x06, 0x2200, {}},                            // the same to the device: the device's own answer (stall)
    };
    for (const Case& c : cases)
    {
        ControlReply reply = Request(*device, c.bmRequestType, c.bRequest, c.wValue, 0x0100, 8);
        // uint8_t streams as a character, so int{} is needed to print the fields as hex numbers.
        SCOPED_TRACE(testing::Message() << std::hex << "bmRequestType 0x" << int{c.bmRequestType} << " bRequest 0x"
                                        << int{c.bRequest} << " wValue 0x" << c.wValue);
        ASSERT_EQ(reply.stall, !c.answer);
        if (c.answer)
        {
            EXPECT_EQ(reply.data, (Bytes{*c.answer}));
        }
    }

    // An empty handler erases its key instead of leaving an entry that cannot be called. The
    // request that C answered above now goes to B.
    device->SetRequestHandler({RequestType::Class, Recipient::Interface, 0x01, 0x02}, {});
    EXPECT_EQ(Request(*device, 0xA1, 0x01, 0x0200, 0, 8).data, (Bytes{'B'})) << "removed: the next key answers";
}

TEST(UsbDeviceHandlers, SeeTheHostDataAndMayCallBackIntoTheDevice)
{
    auto device = SmallDevice(Speed::High);
    Bytes seen;
    device->SetRequestHandler({RequestType::Vendor, Recipient::Interface, 0x00},
                              [&](const SetupPacket&, std::span<const uint8_t> hostData) {
                                  // The bytes are copied because they are checked after the
                                  // handler has returned. assign replaces the old content, so the
                                  // second request, with no data stage, leaves seen empty.
                                  seen.assign(hostData.begin(), hostData.end());
                                  // Reading the device's state from inside a handler must not deadlock.
                                  EXPECT_EQ(device->CurrentConfiguration(), 0);
                                  EXPECT_FALSE(device->CurrentAlternate(1));
                                  return ControlReply::Ack();
                              });
    // Three bytes are offered with a wLength of 2, so the handler must be given only the first
    // two.
    EXPECT_FALSE(Request(*device, 0x41, 0x00, 1, 1, 2, {0xAA, 0xBB, 0xCC}).stall);
    EXPECT_EQ(seen, (Bytes{0xAA, 0xBB}));
    EXPECT_FALSE(Request(*device, 0x41, 0x00, 1, 1, 0).stall);
    EXPECT_TRUE(seen.empty()) << "no data stage";
}

TEST(UsbDeviceHalt, SetClearAndStatusOfAnEndpoint)
{
    auto device = SmallDevice(Speed::High);
    ASSERT_TRUE(SetConfiguration(*device, 1));
    // 0x82 is a device-to-host standard request to an endpoint, with the endpoint address in
    // wIndex. The answer is a little-endian 16-bit status with the halt flag in bit 0, so {1, 0}
    // means halted.
    auto status = [&](uint8_t endpoint) {
        return Request(*device, 0x82, standard_request::kGetStatus, 0, endpoint, 2);
    };
    EXPECT_TRUE(status(0x81).stall) << "0x81 is not in any selected alternate";
    ASSERT_TRUE(SetInterface(*device, 1, 1));
    EXPECT_EQ(status(0x81).data, (Bytes{0, 0}));

    // Feature selector 0 is ENDPOINT_HALT. The host sets and clears it here by request, and
    // IsEndpointHalted and GET_STATUS must agree on the result.
    EXPECT_FALSE(Request(*device, 0x02, standard_request::kSetFeature, 0, 0x81, 0).stall);
    EXPECT_TRUE(device->IsEndpointHalted(0x81));
    EXPECT_EQ(status(0x81).data, (Bytes{1, 0}));
    EXPECT_FALSE(Request(*device, 0x02, standard_request::kClearFeature, 0, 0x81, 0).stall);
    EXPECT_FALSE(device->IsEndpointHalted(0x81));

    // Halts the endpoint from the device's side, without a request. The host sees the same status
    // bit, and selecting the alternate clears it just as it would a halt set by request.
    device->SetEndpointHalted(0x01, true);
    EXPECT_EQ(status(0x01).data, (Bytes{1, 0}));
    ASSERT_TRUE(SetInterface(*device, 1, 1));
    EXPECT_FALSE(device->IsEndpointHalted(0x01)) << "selecting the alternate again resets its endpoints";

    EXPECT_TRUE(Request(*device, 0x02, standard_request::kClearFeature, 0, 0x05, 0).stall) << "no endpoint 0x05";
    // For the device recipient, bit 0 of the status is the self-powered flag, taken from
    // attributes 0xC0 of the active configuration.
    EXPECT_EQ(Request(*device, 0x80, standard_request::kGetStatus, 0, 0, 2).data, (Bytes{1, 0})) << "self-powered";
}

// Records what the device passes on so the test can check it afterwards. Packets are copied out of
// the span, since the records are read after the callback has ended.
class RecordingBehaviour : public EndpointBehaviour
{
public:
    void OnSelected(const PipeInfo& pipe) override { selected.push_back(pipe.endpointAddress); }
    void OnOutPacket(uint32_t frame, uint8_t microframe, std::span<const uint8_t> packet) override
    {
        out.push_back({frame, microframe, Bytes(packet.begin(), packet.end())});
    }
    // Writes only inside the span but returns a size 100 bytes too large, so the test can tell
    // whether the device limits the returned count itself.
    size_t OnInPacket(uint32_t, uint8_t, std::span<uint8_t> packet) override
    {
        std::fill(packet.begin(), packet.end(), 0x5A);
        return packet.size() + 100; // claims more than fits
    }

    struct Out
    {
        uint32_t frame;
        uint8_t microframe;
        Bytes bytes;
    };
    std::vector<uint8_t> selected;
    std::vector<Out> out;
};

TEST(UsbDeviceEndpoints, BehavioursSeeSelectionsAndPackets)
{
    auto device = SmallDevice(Speed::High);
    // The test keeps its own shared_ptr to each behaviour to read the records, while the device
    // holds the other. Both are registered before a configuration is set, so registration must not
    // depend on the endpoint being active.
    auto data = std::make_shared<RecordingBehaviour>();
    auto feedback = std::make_shared<RecordingBehaviour>();
    device->SetEndpointBehaviour(0x01, data);
    device->SetEndpointBehaviour(0x81, feedback);
    ASSERT_TRUE(SetConfiguration(*device, 1));
    EXPECT_TRUE(data->selected.empty()) << "alternate 0 holds neither endpoint";
    ASSERT_TRUE(SetInterface(*device, 1, 1));
    EXPECT_EQ(data->selected, (std::vector<uint8_t>{0x01}));
    EXPECT_EQ(feedback->selected, (std::vector<uint8_t>{0x81}));
    ASSERT_TRUE(SetInterface(*device, 1, 2));
    // Endpoint 0x01 is in both alternates and is announced each time one is selected, even though
    // its address stays the same.
    EXPECT_EQ(data->selected.size(), 2u);
    EXPECT_EQ(feedback->selected.size(), 1u) << "alternate 2 has no feedback endpoint";

    // The highest frame number and the last microframe of a frame must arrive unchanged, with no
    // wrap or adjustment on the way.
    device->OutPacket(0x01, 0xFFFFFFFF, 7, Bytes{1, 2, 3});
    ASSERT_EQ(data->out.size(), 1u);
    EXPECT_EQ(data->out[0].frame, 0xFFFFFFFFu);
    EXPECT_EQ(data->out[0].microframe, 7);
    EXPECT_EQ(data->out[0].bytes, (Bytes{1, 2, 3}));

    Bytes packet(4);
    // The behaviour claims 4 + 100 = 104 bytes for a 4-byte packet, and the device has to report
    // 4.
    EXPECT_EQ(device->InPacket(0x81, 0, 0, packet), 4u) << "never more than the packet holds";
    EXPECT_EQ(packet, (Bytes{0x5A, 0x5A, 0x5A, 0x5A}));
    EXPECT_EQ(device->InPacket(0x82, 0, 0, packet), 0u) << "no behaviour: a zero-length packet";
    device->OutPacket(0x02, 0, 0, Bytes{9}); // no behaviour: discarded
    // A null behaviour removes the one set before, and the endpoint then acts like 0x82, which
    // never had one.
    device->SetEndpointBehaviour(0x81, nullptr);
    EXPECT_EQ(device->InPacket(0x81, 0, 0, packet), 0u);
}

struct MalformedCase
{
    const char* name;
    Bytes configuration;
    bool configures;              // SET_CONFIGURATION 1 succeeds
    std::vector<uint8_t> numbers; // interfaces found
    size_t pipesOfInterface0Alt1; // endpoints reported for interface 0, alternate 1
};

void PrintTo(const MalformedCase& c, std::ostream* os)
{
    *os << c.name;
}

class MalformedDescriptors : public testing::TestWithParam<MalformedCase>
{
};

TEST_P(MalformedDescriptors, AreWalkedWithoutLeavingTheirBytes)
{
    const MalformedCase& c = GetParam();
    // Exact-size heap copies, so a read past the end shows under AddressSanitizer.
    UsbDevice device(Speed::High, {.device = Bytes{0x12, 0x01, 0x00}, .configurations = {c.configuration}});
    EXPECT_EQ(device.VendorId(), 0) << "a 3-byte device descriptor has no idVendor";
    EXPECT_EQ(GetDescriptor(device, 1, 0, 64).data, (Bytes{0x12, 0x01, 0x00}));
    // The stored bytes must come back as they are, even where the header's total length disagrees
    // with them. Damage in a descriptor affects the walk, not the answer.
    EXPECT_EQ(GetDescriptor(device, 2, 0, 0xFFFF).data, c.configuration);
    ASSERT_EQ(SetConfiguration(device, 1), c.configures);
    std::vector<uint8_t> numbers;
    for (const InterfaceInfo& info : device.Interfaces())
    {
        numbers.push_back(info.number);
    }
    EXPECT_EQ(numbers, c.numbers);
    // Alternate 1 is looked up without being selected. A missing alternate and one without pipes
    // both count as 0 here; the numbers list tells whether the interface was found.
    auto alt1 = device.Interface(0, 1);
    EXPECT_EQ(alt1 ? alt1->pipes.size() : 0, c.pipesOfInterface0Alt1);
}

// Interface 0 alternate 0 and 1; alternate 1 declares `declared` endpoints.
Bytes Interfaces(uint8_t declared)
{
    // Two 9-byte interface descriptors. Byte 3 is the alternate number and byte 4 the endpoint
    // count, which is free to disagree with the endpoints a row appends.
    return Bytes{0x09, 0x04, 0x00, 0x00, 0x00,     0x01, 0x02, 0x00, 0x00,
                 0x09, 0x04, 0x00, 0x01, declared, 0x01, 0x02, 0x00, 0x00};
}

// head is taken by value, so the shared constants stay unchanged while each row builds its own
// byte sequence.
Bytes With(Bytes head, std::initializer_list<Bytes> tails)
{
    for (const Bytes& tail : tails)
    {
        head.insert(head.end(), tail.begin(), tail.end());
    }
    return head;
}

// The total length field says 0x0100 = 256, more than any row below holds, so the walk must stop
// at the real end of the bytes. This constant and kEndpoint must stay above kMalformed, because
// objects in one file are initialised in the order of their definition.
const Bytes kConfigHead = {0x09, 0x02, 0x00, 0x01, 0x01, 0x01, 0x00, 0x80, 0x32};
const Bytes kEndpoint = {0x07, 0x05, 0x81, 0x05, 0xC4, 0x00, 0x01};

// A length below the two header bytes ends the walk, so the valid endpoint after {0x00, 0x05} is
// not found. A descriptor that is long enough to step over but too short for its type is skipped
// instead. The pipe count is the smaller of declared and present: 3 declared with 1 present gives
// 1, and 1 declared with 2 present gives 1. In the last row the second alternate 1 declares no
// endpoints, so a result of 1 shows that the first was kept.
const MalformedCase kMalformed[] = {
    {"Empty", {}, false, {}, 0},
    {"OnlyTwoBytes", {0x09, 0x02}, false, {}, 0},
    {"ZeroLengthDescriptorEndsTheWalk", With(kConfigHead, {Interfaces(1), {0x00, 0x05}, kEndpoint}), true, {0}, 0},
    {"OneByteLength", With(kConfigHead, {Interfaces(1), {0x01}}), true, {0}, 0},
    {"LastDescriptorRunsPastTheEnd", With(kConfigHead, {Interfaces(1), {0x07, 0x05, 0x81, 0x05}}), true, {0}, 0},
    {"FewerEndpointsThanDeclared", With(kConfigHead, {Interfaces(3), kEndpoint}), true, {0}, 1},
    {"MoreEndpointsThanDeclared", With(kConfigHead, {Interfaces(1), kEndpoint, kEndpoint}), true, {0}, 1},
    {"ShortEndpointIgnored", With(kConfigHead, {Interfaces(1), {0x05, 0x05, 0x81, 0x05, 0xC4}}), true, {0}, 0},
    {"ShortInterfaceIgnored", With(kConfigHead, {{0x05, 0x04, 0x00, 0x00, 0x00}, kEndpoint}), true, {}, 0},
    {"RepeatedAlternateKeepsTheFirst", With(kConfigHead, {Interfaces(1), kEndpoint, Interfaces(0)}), true, {0}, 1},
};

INSTANTIATE_TEST_SUITE_P(UsbDevice, MalformedDescriptors, testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
