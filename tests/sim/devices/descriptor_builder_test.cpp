// The descriptor builder's bytes against hand-written expected bytes, many taken from the
// makers' own descriptors of real products, and the totals the builder computes.
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/hex_descriptors.h"
#include "tests/sim/devices/chain_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{

using namespace sim::devices;

struct BytesCase
{
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    Bytes built;
    Bytes expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in BytesCase's
// namespace. Without it a failing row would print as raw object bytes.
void PrintTo(const BytesCase& c, std::ostream* os)
{
    *os << c.name;
}

class DescriptorBytes : public testing::TestWithParam<BytesCase>
{
};

TEST_P(DescriptorBytes, MatchByteForByte)
{
    const BytesCase& c = GetParam();
    EXPECT_EQ(c.built, c.expected);
    ASSERT_FALSE(c.built.empty());
    // Checks the built bytes against themselves: if a row had the same wrong bLength on both
    // sides, the comparison above would pass and this would still fail.
    EXPECT_EQ(c.built[0], c.built.size()) << "bLength";
}

// Serves as the interface list of the class 1.0 header and as the source ids of mixer and selector
// units. Two entries make that header 8 + 2 = 10 bytes, 0x0a.
const uint8_t kOneTwo[] = {1, 2};
// Control bitmaps, first the master channel, then channels 1 and 2. At one byte each they become
// 01 02 02, and the unit is 7 + 3 = 10 bytes. The table, the totals test and the headset
// configuration share them, so a change here affects all three.
const uint32_t kFeature10[] = {0x01, 0x02, 0x02};
// With two bytes per bitmap, 0x0155 is written low byte first as 55 01, and the unit grows to 7 +
// 3 * 2 = 13 bytes, 0x0d.
const uint32_t kFeature10Size2[] = {0x0155, 0x0002, 0x0002};
// Class 2.0 bitmaps are always four bytes, so FeatureUnit20 takes no size argument: 6 + 3 * 4 = 18
// bytes, 0x12.
const uint32_t kFeature20[] = {0x0F, 0x0F, 0x0F};
// A rate takes three bytes, low byte first: 44100 is 0x00AC44 and becomes 44 ac 00, for 8 + 3 = 11
// bytes in the format descriptor.
const uint32_t kRate44100[] = {44100};
// 192000 is 0x02EE00, which does not fit 16 bits, so this list shows that the third byte is really
// written: 00 ee 02.
const uint32_t kRates10[] = {8000, 192000};

// Expected bytes marked "real" are copied from a product's descriptors (see
// tests/fixtures/devices); the rest are written out by hand from the class layouts.
const BytesCase kCases[] = {
    {"DeviceReal",
     DeviceDescriptor({.bcdUSB = 0x0200,
                       .deviceClass = 0,
                       .deviceSubClass = 0,
                       .deviceProtocol = 0,
                       .maxPacketSize0 = 64,
                       .idVendor = 0x046d,
                       .idProduct = 0x0a38,
                       .bcdDevice = 0x0115,
                       .iManufacturer = 1,
                       .iProduct = 2,
                       .iSerialNumber = 0,
                       .numConfigurations = 1}),
     {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x6d, 0x04, 0x38, 0x0a, 0x15, 0x01, 0x01, 0x02, 0x00, 0x01}},
    {"DeviceQualifier",
     DeviceQualifier({.bcdUSB = 0x0200, .deviceClass = 0xEF, .deviceSubClass = 2, .deviceProtocol = 1}),
     {0x0a, 0x06, 0x00, 0x02, 0xef, 0x02, 0x01, 0x40, 0x01, 0x00}},
    {"ConfigurationBare",
     ConfigurationDescriptor({.configurationValue = 1, .attributes = 0xC0, .maxPower = 1}, 0x13e, 4),
     {0x09, 0x02, 0x3e, 0x01, 0x04, 0x01, 0x00, 0xc0, 0x01}},
    {"InterfaceAssociationReal", InterfaceAssociation(0, 3, 1, 1, 0), {0x08, 0x0b, 0x00, 0x03, 0x01, 0x01, 0x00, 0x00}},
    {"Interface",
     InterfaceDescriptor({.number = 1,
                          .alternate = 1,
                          .numEndpoints = 2,
                          .interfaceClass = 1,
                          .interfaceSubClass = 2,
                          .interfaceProtocol = 0x20,
                          .iInterface = 4}),
     {0x09, 0x04, 0x01, 0x01, 0x02, 0x01, 0x02, 0x20, 0x04}},
    {"StringZero", StringDescriptor0(), {0x04, 0x03, 0x09, 0x04}},
    {"StringText", StringDescriptor(u"Ab\u00e9"), {0x08, 0x03, 0x41, 0x00, 0x62, 0x00, 0xe9, 0x00}},

    // Audio Control, class 1.0
    {"AcHeader10Real", AcHeader10(0x0100, 0x4f, kOneTwo), {0x0a, 0x24, 0x01, 0x00, 0x01, 0x4f, 0x00, 0x02, 0x01, 0x02}},
    {"InputTerminal10Real",
     InputTerminal10({.id = 2, .terminalType = 0x0101, .assocTerminal = 0, .nrChannels = 2, .channelConfig = 3}),
     {0x0c, 0x24, 0x02, 0x02, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00}},
    {"OutputTerminal10Real",
     OutputTerminal10({.id = 4, .terminalType = 0x0301, .assocTerminal = 0, .sourceId = 5}),
     {0x09, 0x24, 0x03, 0x04, 0x01, 0x03, 0x00, 0x05, 0x00}},
    {"FeatureUnit10Real",
     FeatureUnit10(5, 2, 1, kFeature10),
     {0x0a, 0x24, 0x06, 0x05, 0x02, 0x01, 0x01, 0x02, 0x02, 0x00}},
    {"FeatureUnit10ControlSize2Real",
     FeatureUnit10(1, 0x0c, 2, kFeature10Size2),
     {0x0d, 0x24, 0x06, 0x01, 0x0c, 0x02, 0x55, 0x01, 0x02, 0x00, 0x02, 0x00, 0x00}},
    {"MixerUnit10Real",
     MixerUnit10(0x0c, std::vector<uint8_t>{0x01, 0x0b}, 2, 0x0003, std::vector<uint8_t>{0x00}),
     {0x0d, 0x24, 0x04, 0x0c, 0x02, 0x01, 0x0b, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00}},
    {"SelectorUnit10Real",
     SelectorUnit10(7, std::vector<uint8_t>{2, 3}),
     {0x08, 0x24, 0x05, 0x07, 0x02, 0x02, 0x03, 0x00}},

    // Audio Control, class 2.0
    {"AcHeader20Real", AcHeader20(0x0200, 0x08, 0x65), {0x09, 0x24, 0x01, 0x00, 0x02, 0x08, 0x65, 0x00, 0x00}},
    {"ClockSource20Real",
     ClockSource20({.id = 0x29, .attributes = 0x03, .controls = 0x07}),
     {0x08, 0x24, 0x0a, 0x29, 0x03, 0x07, 0x00, 0x00}},
    {"ClockSelector20Real",
     ClockSelector20(0x28, std::vector<uint8_t>{0x29}, 0x03),
     {0x08, 0x24, 0x0b, 0x28, 0x01, 0x29, 0x03, 0x00}},
    {"InputTerminal20Real",
     InputTerminal20({.id = 1,
                      .terminalType = 0x0101,
                      .assocTerminal = 0,
                      .clockSourceId = 0x12,
                      .nrChannels = 0,
                      .channelConfig = 0,
                      .iChannelNames = 0,
                      .controls = 0x0040}),
     {0x11, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00}},
    {"InputTerminal20WideChannelConfig",
     InputTerminal20({.id = 9, .clockSourceId = 7, .nrChannels = 8, .channelConfig = 0x8000063F, .controls = 0x0104}),
     {0x11, 0x24, 0x02, 0x09, 0x01, 0x01, 0x00, 0x07, 0x08, 0x3f, 0x06, 0x00, 0x80, 0x00, 0x04, 0x01, 0x00}},
    {"OutputTerminal20Real",
     OutputTerminal20(
         {.id = 7, .terminalType = 0x0301, .assocTerminal = 0, .sourceId = 0x0d, .clockSourceId = 0x12, .controls = 4}),
     {0x0c, 0x24, 0x03, 0x07, 0x01, 0x03, 0x00, 0x0d, 0x12, 0x04, 0x00, 0x00}},
    {"FeatureUnit20Real",
     FeatureUnit20(0x0a, 0x02, kFeature20),
     {0x12, 0x24, 0x06, 0x0a, 0x02, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x00, 0x00}},
    {"FeatureUnit20HighBits",
     FeatureUnit20(3, 1, std::vector<uint32_t>{0xC000000C}),
     {0x0a, 0x24, 0x06, 0x03, 0x01, 0x0c, 0x00, 0x00, 0xc0, 0x00}},
    {"MixerUnit20",
     MixerUnit20(9, kOneTwo, 2, 0x3, std::vector<uint8_t>{0xAA}, 0x01, 0, 5),
     {0x10, 0x24, 0x04, 0x09, 0x02, 0x01, 0x02, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0xaa, 0x01, 0x05}},
    {"SelectorUnit20", SelectorUnit20(8, kOneTwo, 0x03), {0x09, 0x24, 0x05, 0x08, 0x02, 0x01, 0x02, 0x03, 0x00}},
    {"EffectUnitByHand",
     ClassInterfaceDescriptor(audio::kEffectUnit20, std::vector<uint8_t>{0x0e, 0x01, 0x02}),
     {0x06, 0x24, 0x07, 0x0e, 0x01, 0x02}},

    // Audio Streaming
    {"AsGeneral10Real", AsGeneral10(2, 1, 1), {0x07, 0x24, 0x01, 0x02, 0x01, 0x01, 0x00}},
    {"AsGeneral20Real",
     AsGeneral20(
         {.terminalLink = 1, .controls = 5, .formatType = 1, .formats = 1, .nrChannels = 2, .channelConfig = 3}),
     {0x10, 0x24, 0x01, 0x01, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00}},
    {"FormatTypeI10Real",
     FormatTypeI10(2, 2, 16, kRate44100),
     {0x0b, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x44, 0xac, 0x00}},
    {"FormatTypeI10ThreeByteRates",
     FormatTypeI10(1, 3, 24, kRates10),
     {0x0e, 0x24, 0x02, 0x01, 0x01, 0x03, 0x18, 0x02, 0x40, 0x1f, 0x00, 0x00, 0xee, 0x02}},
    {"FormatTypeI10ContinuousReal",
     FormatTypeI10Continuous(1, 2, 16, 6400, 48000),
     {0x0e, 0x24, 0x02, 0x01, 0x01, 0x02, 0x10, 0x00, 0x00, 0x19, 0x00, 0x80, 0xbb, 0x00}},
    {"FormatTypeI20Real", FormatTypeI20(4, 24), {0x06, 0x24, 0x02, 0x01, 0x04, 0x18}},

    // Endpoints
    {"IsoEndpoint20AsyncReal",
     IsochronousEndpoint({.address = 0x01, .sync = SyncType::Async, .bytesPerTransaction = 1024, .interval = 4}),
     {0x07, 0x05, 0x01, 0x05, 0x00, 0x04, 0x04}},
    {"IsoEndpointHighBandwidth",
     IsochronousEndpoint({.address = 0x82,
                          .sync = SyncType::Async,
                          .usage = EndpointUsage::ImplicitFeedbackData,
                          .bytesPerTransaction = 784,
                          .additionalTransactions = 1,
                          .interval = 1}),
     {0x07, 0x05, 0x82, 0x25, 0x10, 0x0b, 0x01}},
    {"IsoEndpoint10AsyncWithSynchAddressReal",
     IsochronousEndpoint10({.address = 0x01, .sync = SyncType::Async, .bytesPerTransaction = 200, .interval = 1}, 0,
                           0x83),
     {0x09, 0x05, 0x01, 0x05, 0xc8, 0x00, 0x01, 0x00, 0x83}},
    {"IsoEndpoint10AdaptiveReal",
     IsochronousEndpoint10({.address = 0x01, .sync = SyncType::Adaptive, .bytesPerTransaction = 100, .interval = 1}),
     {0x09, 0x05, 0x01, 0x09, 0x64, 0x00, 0x01, 0x00, 0x00}},
    {"IsoEndpoint10SynchronousReal",
     IsochronousEndpoint10({.address = 0x04, .sync = SyncType::Synchronous, .bytesPerTransaction = 192, .interval = 1}),
     {0x09, 0x05, 0x04, 0x0d, 0xc0, 0x00, 0x01, 0x00, 0x00}},
    {"FeedbackEndpoint10Real", FeedbackEndpoint10(0x83, 5), {0x09, 0x05, 0x83, 0x01, 0x03, 0x00, 0x01, 0x05, 0x00}},
    {"FeedbackEndpoint10UsageBitsReal",
     FeedbackEndpoint10(0x84, 5, 1, true),
     {0x09, 0x05, 0x84, 0x11, 0x03, 0x00, 0x01, 0x05, 0x00}},
    {"FeedbackEndpoint20Real", FeedbackEndpoint20(0x85, 4), {0x07, 0x05, 0x85, 0x11, 0x04, 0x00, 0x04}},
    {"AsEndpoint10Real", AsEndpoint10(0x01, 0x02, 0x0001), {0x07, 0x25, 0x01, 0x01, 0x02, 0x01, 0x00}},
    {"AsEndpoint20", AsEndpoint20(0x80, 0x01, 0x02, 0x0203), {0x08, 0x25, 0x01, 0x80, 0x01, 0x02, 0x03, 0x02}},
    {"BulkEndpoint",
     EndpointDescriptor(0x83, EndpointAttributes(TransferType::Bulk), 512, 0),
     {0x07, 0x05, 0x83, 0x02, 0x00, 0x02, 0x00}},
};

// Yields names such as Builder/DescriptorBytes.MatchByteForByte/DeviceReal. Without the lambda the
// rows would be numbered, and inserting one would rename those after it.
INSTANTIATE_TEST_SUITE_P(Builder, DescriptorBytes, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<BytesCase>& info) { return std::string(info.param.name); });

// The packet size fills bits 0 to 10 and the extra transactions per microframe go above it. Two
// extra add 2 << 11 = 0x1000 to 0x0400; 784 is 0x310, and one extra makes it 0x310 + 0x800 =
// 0xB10, the bytes 10 0b in the IsoEndpointHighBandwidth row.
TEST(MaxPacketField, CarriesAdditionalTransactionsInBits12To11)
{
    EXPECT_EQ(MaxPacketField(1024, 0), 0x0400);
    EXPECT_EQ(MaxPacketField(1024, 2), 0x1400);
    EXPECT_EQ(MaxPacketField(784, 1), 0x0B10);
    EXPECT_EQ(MaxPacketField(0xFFFF, 0), 0x07FF) << "bits above 10 of the size are not the transaction field";
}

// The returned block is the header followed by the given entities, so its size is what
// wTotalLength must hold. The size is also compared with a written sum, so an entity missing from
// both the bytes and the total is still noticed.
TEST(AudioControlTotals, HeaderCountsItselfAndEveryEntity)
{
    const Bytes entities10[] = {InputTerminal10({.id = 1}), FeatureUnit10(2, 1, 1, kFeature10),
                                OutputTerminal10({.id = 3, .sourceId = 2})};
    Bytes ac10 = AudioControl10(audio::kBcdAdc10, kOneTwo, entities10);
    // The header is 10 bytes for two interfaces and the whole is 41, so bytes 5 and 6 hold 29 00.
    // Fatal, because the checks below index into the block.
    ASSERT_EQ(ac10.size(), 10u + 12 + 10 + 9);
    EXPECT_EQ(ReadU16(ac10, 5), ac10.size()) << "class 1.0: wTotalLength at bytes 5-6";
    EXPECT_EQ(ac10[7], 2) << "bInCollection";

    // With no interfaces and no entities the header shrinks to its fixed 8 bytes, and wTotalLength
    // counts just those.
    Bytes ac10Empty = AudioControl10(audio::kBcdAdc10, {}, {});
    EXPECT_EQ(ac10Empty, (Bytes{0x08, 0x24, 0x01, 0x00, 0x01, 0x08, 0x00, 0x00}));

    const Bytes entities20[] = {ClockSource20({.id = 0x10}), InputTerminal20({.id = 1, .clockSourceId = 0x10}),
                                FeatureUnit20(2, 1, kFeature20),
                                OutputTerminal20({.id = 3, .sourceId = 2, .clockSourceId = 0x10})};
    Bytes ac20 = AudioControl20(audio::kCategoryIoBox, entities20);
    // The class 2.0 header lists no interfaces, so it stays at 9 bytes; the sum is 64, 0x40.
    ASSERT_EQ(ac20.size(), 9u + 8 + 17 + 18 + 12);
    EXPECT_EQ(ac20[5], audio::kCategoryIoBox) << "class 2.0: bCategory at byte 5";
    EXPECT_EQ(ReadU16(ac20, 6), ac20.size()) << "class 2.0: wTotalLength at bytes 6-7";
}

// Interface takes no endpoint count: endpoint descriptors passed to Add after it are counted for
// it. The order of calls therefore decides which interface an endpoint belongs to, and moving an
// Add past the next Interface changes two bNumEndpoints values.
TEST(ConfigurationBuilder, ComputesTotalsInterfacesAndEndpointCounts)
{
    ConfigurationBuilder builder({.configurationValue = 2, .iConfiguration = 5, .attributes = 0xC0, .maxPower = 10});
    builder.Add(InterfaceAssociation(0, 2, 1, 0, 0x20));
    builder.Interface(0, 0, 1, 1, 0x20);
    builder.Add(AudioControl20(audio::kCategoryIoBox, std::vector<Bytes>{ClockSource20({.id = 1})}));
    builder.Interface(1, 0, 1, 2, 0x20);
    // Repeats number 1 with another alternate setting, so it adds a descriptor but leaves
    // bNumInterfaces as it was.
    builder.Interface(1, 1, 1, 2, 0x20);
    builder.Add(IsochronousEndpoint({.address = 0x01, .bytesPerTransaction = 200}));
    builder.Add(AsEndpoint20()); // class-specific endpoint descriptors are not endpoints
    builder.Add(FeedbackEndpoint20(0x81, 4));
    // An interface given as raw bytes keeps its own count; its endpoints count for nobody.
    builder.Add(InterfaceDescriptor({.number = 3, .alternate = 0, .numEndpoints = 7, .interfaceClass = 0xFF}));
    // Counting this for the last Interface call would give that one 3 endpoints instead of 2.
    builder.Add(EndpointDescriptor(0x83, EndpointAttributes(TransferType::Bulk), 64, 0));
    Bytes config = builder.Build();

    ASSERT_GE(config.size(), 9u);
    EXPECT_EQ(ReadU16(config, 2), config.size());
    // The terms follow the calls, after the configuration descriptor's own 9 bytes, and come to
    // 99.
    EXPECT_EQ(config.size(), 9u + 8 + 9 + 17 + 9 + 9 + 7 + 8 + 7 + 9 + 7);
    EXPECT_EQ(config[4], 3) << "interfaces 0, 1 and 3";
    EXPECT_EQ(config[5], 2);
    EXPECT_EQ(config[6], 5);
    EXPECT_EQ(config[7], 0xC0);
    EXPECT_EQ(config[8], 10);

    // bNumEndpoints of each interface descriptor, in order.
    std::vector<int> counts;
    // Steps by bLength, so a data byte that happens to equal the interface type is not taken for a
    // descriptor. The four interfaces turn up at offsets 17, 43, 52 and 83.
    for (size_t o = 0; o < config.size(); o += config[o])
    {
        if (config[o + 1] == descriptor_type::kInterface)
        {
            counts.push_back(config[o + 4]);
        }
    }
    EXPECT_EQ(counts, (std::vector<int>{0, 0, 2, 7}));
}

// Besides the total of 9 and the interface count of 0, this pins the defaults: configuration value
// 1, attributes 0x80 and a bMaxPower of 0x32, which is 50 units of 2 mA.
TEST(ConfigurationBuilder, EmptyConfigurationIsItsOwnNineBytes)
{
    EXPECT_EQ(ConfigurationBuilder().Build(), (Bytes{0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32}));
}

// Bytes past the end count as zero instead of being read. At offset 2 of three bytes the low byte
// is 3 and the missing high byte 0, while offset 100 finds nothing.
TEST(ByteReads, StayInsideTheBytes)
{
    const Bytes b = {0x01, 0x02, 0x03};
    EXPECT_EQ(ReadU16(b, 1), 0x0302);
    EXPECT_EQ(ReadU24(b, 0), 0x030201u);
    EXPECT_EQ(ReadU16(b, 2), 0x0003) << "the byte past the end reads as 0";
    EXPECT_EQ(ReadU32(b, 100), 0u);
}

// The builder reproduces whole configurations that makers wrote, byte for byte: one of
// class 1.0 (with a synch endpoint and a HID interface) and one of class 2.0 (clock
// selector, explicit feedback and a MIDI interface given as raw bytes).
#ifdef ZOLVA_DEVICE_FIXTURES_DIR
std::optional<HexDescriptors> RealDevice(const char* file)
{
    std::filesystem::path path = std::filesystem::path(ZOLVA_DEVICE_FIXTURES_DIR) / file;
    if (!std::filesystem::exists(path))
    {
        return std::nullopt;
    }
    std::string error;
    auto loaded = LoadHexDescriptors(path, &error);
    // Not fatal, since GoogleTest's ASSERT macros need a function returning void. The loader's
    // text is recorded here, and the caller stops on the empty result.
    EXPECT_TRUE(loaded) << error;
    return loaded;
}
#endif

// The calls follow the order of the real configuration, so ids, defaulted arguments and the order
// itself all matter to the comparison. A missing folder or file fails the test instead of skipping
// it.
TEST(BuilderAgainstRealDevices, Class10HeadsetConfiguration)
{
#ifdef ZOLVA_DEVICE_FIXTURES_DIR
    auto real = RealDevice("uac1-headset-b.hex");
    if (!real)
    {
        // FAIL returns from the test, so real is not dereferenced below while it is empty.
        FAIL() << "the real devices' descriptors are missing from tests/fixtures/devices";
    }
    // Units name their sources by id, which gives two paths: 2 to 5 to 4 for playback and 1 to 6
    // to 0x0a to 3 for capture. The entities take 12 + 12 + 9 + 9 + 10 + 10 + 7 = 69 bytes; the
    // 10-byte header makes it 79, the 0x4f in the AcHeader10Real row.
    const Bytes entities[] = {
        InputTerminal10({.id = 2, .terminalType = 0x0101, .nrChannels = 2, .channelConfig = 3}),
        InputTerminal10({.id = 1, .terminalType = 0x0201, .nrChannels = 2, .channelConfig = 3}),
        OutputTerminal10({.id = 3, .terminalType = 0x0101, .sourceId = 0x0a}),
        OutputTerminal10({.id = 4, .terminalType = 0x0301, .sourceId = 5}),
        FeatureUnit10(5, 2, 1, kFeature10),
        FeatureUnit10(6, 1, 1, std::vector<uint32_t>{0x03, 0x00, 0x00}),
        SelectorUnit10(0x0a, std::vector<uint8_t>{6}),
    };
    ConfigurationBuilder b({.configurationValue = 1, .iConfiguration = 0, .attributes = 0x80, .maxPower = 0x3c});
    b.Interface(0, 0, 1, 1);
    b.Add(AudioControl10(0x0100, kOneTwo, entities));
    b.Interface(1, 0, 1, 2);
    b.Interface(1, 1, 1, 2);
    b.Add(AsGeneral10(2, 1, 1));
    b.Add(FormatTypeI10(2, 2, 16, kRate44100));
    // 0x83 names the feedback endpoint added two calls later, so the two addresses must change
    // together.
    b.Add(IsochronousEndpoint10({.address = 0x01, .sync = SyncType::Async, .bytesPerTransaction = 200}, 0, 0x83));
    b.Add(AsEndpoint10());
    b.Add(FeedbackEndpoint10(0x83, 5));
    b.Interface(2, 0, 1, 2);
    b.Interface(2, 1, 1, 2);
    b.Add(AsGeneral10(3, 1, 1));
    b.Add(FormatTypeI10(2, 2, 16, kRate44100));
    b.Add(IsochronousEndpoint10({.address = 0x81, .sync = SyncType::Async, .bytesPerTransaction = 200}));
    b.Add(AsEndpoint10());
    b.Interface(3, 0, 3, 0);
    b.Add(Bytes{0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x6f, 0x00}); // HID descriptor
    b.Add(EndpointDescriptor(0x84, EndpointAttributes(TransferType::Interrupt), 4, 10));
    EXPECT_EQ(b.Build(), real->configuration);
#else
    FAIL() << "built without the real devices' folder";
#endif
}

TEST(BuilderAgainstRealDevices, Class20GuitarPlugConfiguration)
{
#ifdef ZOLVA_DEVICE_FIXTURES_DIR
    auto real = RealDevice("uac2-iface-b.hex");
    if (!real)
    {
        FAIL() << "the real devices' descriptors are missing from tests/fixtures/devices";
    }
    // Class 0xEF, subclass 2 and protocol 1 announce interface association descriptors, and the
    // configuration below has one ahead of its first interface.
    EXPECT_EQ(DeviceDescriptor({.bcdUSB = 0x0200,
                                .deviceClass = 0xEF,
                                .deviceSubClass = 2,
                                .deviceProtocol = 1,
                                .maxPacketSize0 = 64,
                                .idVendor = 0x1fc9,
                                .idProduct = 0x8260,
                                .bcdDevice = 0x0100,
                                .iManufacturer = 1,
                                .iProduct = 2,
                                .iSerialNumber = 3,
                                .numConfigurations = 1}),
              real->device);

    // All four terminals take their clock from selector 0x28, whose single input is source 0x29.
    // With the 9-byte header the block is 9 + 8 + 8 + 17 + 18 + 12 + 17 + 12 = 101 bytes, the 0x65
    // in the AcHeader20Real row.
    const Bytes entities[] = {
        ClockSource20({.id = 0x29, .attributes = 0x03, .controls = 0x07}),
        ClockSelector20(0x28, std::vector<uint8_t>{0x29}, 0x03),
        InputTerminal20({.id = 2, .terminalType = 0x0101, .clockSourceId = 0x28, .nrChannels = 2, .channelConfig = 0}),
        FeatureUnit20(0x0a, 0x02, kFeature20),
        OutputTerminal20({.id = 0x14, .terminalType = 0x0301, .sourceId = 0x0a, .clockSourceId = 0x28}),
        InputTerminal20({.id = 1, .terminalType = 0x0201, .clockSourceId = 0x28, .nrChannels = 2, .channelConfig = 0}),
        OutputTerminal20({.id = 0x16, .terminalType = 0x0101, .sourceId = 0x02, .clockSourceId = 0x28}),
    };
    ConfigurationBuilder b({.configurationValue = 1, .iConfiguration = 0, .attributes = 0xC0, .maxPower = 0x01});
    // Groups interfaces 0 to 2 as one audio function; MIDI interface 3 stays outside but still
    // counts in bNumInterfaces.
    b.Add(InterfaceAssociation(0, 3, 1, 0, 0x20));
    b.Interface(0, 0, 1, 1, 0x20);
    b.Add(AudioControl20(0x08, entities));
    // Adds one direction in 55 bytes: alternate 0 without endpoints, then alternate 1 with the
    // format and data endpoint. Alternate 1 stays open afterwards, so the caller can add to it.
    auto streaming = [&](uint8_t number, uint8_t link, uint8_t address) {
        b.Interface(number, 0, 1, 2, 0x20);
        b.Interface(number, 1, 1, 2, 0x20);
        b.Add(AsGeneral20({.terminalLink = link, .nrChannels = 2, .channelConfig = 0}));
        b.Add(FormatTypeI20(4, 24));
        b.Add(IsochronousEndpoint(
            {.address = address, .sync = SyncType::Async, .bytesPerTransaction = 1024, .interval = 4}));
        b.Add(AsEndpoint20());
    };
    streaming(1, 0x02, 0x01);
    // Has to stand between the two streaming calls, where it becomes the second endpoint of
    // interface 1. After the next call it would count for interface 2.
    b.Add(FeedbackEndpoint20(0x81, 4));
    streaming(2, 0x16, 0x82);
    b.Interface(3, 0, 1, audio::kSubclassMidiStreaming, 0, 4);
    // The lengths add up to 65, the 0x41 in the first block, so adding or removing a block means
    // changing that byte by hand. The two blocks of type 5 are endpoints and count for interface
    // 3.
    for (const Bytes& midi : std::vector<Bytes>{
             {0x07, 0x24, 0x01, 0x00, 0x01, 0x41, 0x00},
             {0x06, 0x24, 0x02, 0x01, 0x01, 0x00},
             {0x06, 0x24, 0x02, 0x02, 0x02, 0x00},
             {0x09, 0x24, 0x03, 0x01, 0x03, 0x01, 0x02, 0x01, 0x00},
             {0x09, 0x24, 0x03, 0x02, 0x04, 0x01, 0x01, 0x01, 0x00},
             {0x09, 0x05, 0x04, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00},
             {0x05, 0x25, 0x01, 0x01, 0x01},
             {0x09, 0x05, 0x83, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00},
             {0x05, 0x25, 0x01, 0x01, 0x03},
         })
    {
        b.Add(midi);
    }
    Bytes built = b.Build();
    // The whole is 318 bytes with four interfaces, the same 0x13e and 4 that the ConfigurationBare
    // row passes by hand.
    EXPECT_EQ(built, real->configuration);
    // Looks at problems alone: a wrong Audio Control total would show in acHeaders, so here just
    // the byte comparison above catches it.
    EXPECT_TRUE(test::CheckConfigurationChain(built).problems.empty());
#else
    FAIL() << "built without the real devices' folder";
#endif
}

} // namespace
