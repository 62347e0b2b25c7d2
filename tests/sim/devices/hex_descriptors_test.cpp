// The text form of real products' descriptors: what the parser accepts and refuses, and
// every file of the real devices' folder loaded into a device that answers with it.
#include "sim/devices/hex_descriptors.h"
#include "tests/sim/devices/chain_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace
{

using namespace sim::devices;

const std::string kDevice18 = "device: 12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 00 01\n";

TEST(HexDescriptors, ParsesContinuationsCommentsRatesAndSpeed)
{
    // An indented line continues the key above it, and '#' starts a comment, either on a line of
    // its own or after bytes. The blank line and the lone comment stand between two keys, so
    // neither may leak into the configuration or the rates.
    std::string text = "# a device\n" + kDevice18 +
                       "config: 09 02 12 00 01 01 00 80 32   # the configuration\n"
                       "  09 04 00 00 00 01 01 00 00\n"
                       "\n"
                       "# between lines\n"
                       "rates: 44100 48000\n"
                       "  96000\n"
                       "speed: high\n";
    std::string error;
    auto parsed = ParseHexDescriptors(text, &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->device.size(), 18u);
    EXPECT_EQ(parsed->device[8], 0x34);
    // The two source lines come out joined: nine bytes of configuration header and nine of
    // interface descriptor, 18 together, which is the total 0x0012 that the header states.
    EXPECT_EQ(parsed->configuration, (Bytes{0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00,
                                            0x00, 0x00, 0x01, 0x01, 0x00, 0x00}));
    EXPECT_EQ(parsed->rates, (std::vector<uint32_t>{44100, 48000, 96000}));
    EXPECT_EQ(parsed->speed, Speed::High);

    // The text says high and the argument says full; only because they differ can the check tell
    // which one took effect.
    auto device = MakeDeviceFromHex(*parsed, Speed::Full);
    EXPECT_EQ(device->GetSpeed(), Speed::Full) << "the caller's speed wins";
    EXPECT_EQ(device->SampleRates(), parsed->rates);
    EXPECT_EQ(device->VendorId(), 0x1234);
    EXPECT_EQ(device->ProductId(), 0x5678);
}

// One refused text. The name becomes the test's suffix, so it must be a valid identifier part and
// unlike the other names. errorHas is matched as a substring, so the rest of the message may be
// reworded without touching the table.
struct BadText
{
    const char* name;
    std::string text;
    const char* errorHas;
};

// gtest finds this by argument-dependent lookup when it prints a parameter; without it a failing
// case would be shown as the raw bytes of the struct.
void PrintTo(const BadText& c, std::ostream* os)
{
    *os << c.name;
}

class HexDescriptorErrors : public testing::TestWithParam<BadText>
{
};

TEST_P(HexDescriptorErrors, AreRefusedWithTheLineAndReason)
{
    std::string error;
    EXPECT_FALSE(ParseHexDescriptors(GetParam().text, &error));
    EXPECT_NE(error.find(GetParam().errorHas), std::string::npos) << error;
}

// Just the nine-byte header, with a total length of 9 and no interfaces. Rows about some other
// mistake append it so that a missing configuration is not what gets reported.
const std::string kConfig = "config: 09 02 09 00 00 01 00 80 32\n";

INSTANTIATE_TEST_SUITE_P(
    HexDescriptors, HexDescriptorErrors,
    testing::Values(BadText{"NotHex", kDevice18 + "config: 09 02 zz\n", "line 2: not a hex byte: 'zz'"},
                    BadText{"ThreeDigits", kDevice18 + "config: 109\n", "not a hex byte"},
                    BadText{"ShortDevice", "device: 12 01\n" + kConfig, "18 bytes, not 2"},
                    BadText{"LongDevice", kDevice18 + "  00\n" + kConfig, "18 bytes, not 19"},
                    BadText{"NoConfig", kDevice18, "no 'config:'"},
                    BadText{"UnknownKey", kDevice18 + kConfig + "colour: red\n", "line 3: unknown key 'colour'"},
                    BadText{"BytesBeforeAnyKey", "09 02\n", "line 1: bytes before"},
                    BadText{"DeviceTwice", kDevice18 + kConfig + kDevice18, "'device' given twice"},
                    BadText{"BadSpeed", kDevice18 + kConfig + "speed: super\n", "full or high"},
                    BadText{"BadRate", kDevice18 + kConfig + "rates: 44100 fast\n", "not a rate in Hz: 'fast'"},
                    BadText{"ZeroRate", kDevice18 + kConfig + "rates: 0\n", "not a rate"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexDescriptors, AMissingFileIsAnErrorNotACrash)
{
    std::string error;
    EXPECT_FALSE(LoadHexDescriptors("/nonexistent/devices/none.hex", &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(HexDescriptors, SpeedGuessedFromTheBytes)
{
    HexDescriptors d;
    // Eight bytes are enough here: the guess is steered through index 7, the packet size of
    // endpoint 0.
    d.device = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40};
    d.configuration = {0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                       0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x20, 0x00};
    EXPECT_EQ(SpeedOf(d), Speed::High) << "class 2.0 interface, 64-byte endpoint 0, USB 2.0";
    d.device[7] = 16;
    EXPECT_EQ(SpeedOf(d), Speed::Full) << "a high-speed device must use 64 bytes on endpoint 0";
    // Back to 64 before the class changes; otherwise the next result would be full speed for the
    // previous reason and prove nothing about the class.
    d.device[7] = 64;
    // Index 16 is the protocol byte of the interface descriptor that starts at index 9: 0x20 means
    // audio class 2.0, 0x00 class 1.0.
    d.configuration[16] = 0x00;
    EXPECT_EQ(SpeedOf(d), Speed::Full) << "class 1.0";
    d.speed = Speed::High;
    EXPECT_EQ(SpeedOf(d), Speed::High) << "a 'speed:' line decides";
}

// ---- The real devices' descriptors ----

#ifdef ZOLVA_DEVICE_FIXTURES_DIR
const std::filesystem::path kDevicesDir = ZOLVA_DEVICE_FIXTURES_DIR;
#else
// Without the macro the path is empty, HexFiles returns nothing, and both tests below fail with a
// message instead of passing over no files.
const std::filesystem::path kDevicesDir;
#endif

std::vector<std::filesystem::path> HexFiles()
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error_code overload reports a missing folder as false instead of throwing, so the
    // callers see an empty list.
    if (kDevicesDir.empty() || !std::filesystem::is_directory(kDevicesDir, ec))
    {
        return files;
    }
    for (const auto& entry : std::filesystem::directory_iterator(kDevicesDir, ec))
    {
        if (entry.path().extension() == ".hex")
        {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no specified order; sorting makes runs and their failure traces come
    // in the same order everywhere.
    std::sort(files.begin(), files.end());
    return files;
}

struct Known
{
    uint16_t vendor;
    uint16_t product;
    Speed speed;
    uint16_t bcdADC; // of the first Audio Control header
};

// From the folder's README: VID:PID, class and speed of each product.
const std::map<std::string, Known> kKnown = {
    {"uac1-headset-a", {0x0b0e, 0x0301, Speed::Full, 0x0100}},
    {"uac1-headset-b", {0x046d, 0x0a38, Speed::Full, 0x0100}},
    {"uac1-iface-a", {0x19f7, 0x000a, Speed::Full, 0x0100}},
    {"uac1-iface-b", {0x0763, 0x201a, Speed::Full, 0x0100}},
    {"uac2-dac-a", {0x30be, 0x0101, Speed::High, 0x0200}},
    {"uac2-iface-a", {0x1397, 0x0507, Speed::High, 0x0200}},
    {"uac2-iface-b", {0x1fc9, 0x8260, Speed::High, 0x0200}},
    {"uac2-iface-c", {0x15e4, 0x8004, Speed::High, 0x0200}},
    {"uac2-iface-d", {0x1c75, 0xaf20, Speed::High, 0x0200}},
    {"uac2-onboard-a", {0x0db0, 0x543d, Speed::High, 0x0200}},
};

TEST(RealDevices, EveryFileLoadsIntoADeviceThatAnswersWithIt)
{
    std::vector<std::filesystem::path> files = HexFiles();
    if (files.empty())
    {
        FAIL() << "no real devices' descriptors in " << kDevicesDir;
    }
    // Counts the files matched in the table. A file outside the table still gets the structural
    // checks, while a listed one that is absent or renamed leaves this short of the table's size
    // at the end.
    size_t known = 0;
    for (const std::filesystem::path& path : files)
    {
        SCOPED_TRACE(path.filename().string());
        std::string error;
        auto hex = LoadHexDescriptors(path, &error);
        // A fatal failure leaves the whole test, so files sorted after this one are not looked at
        // in that run.
        ASSERT_TRUE(hex) << error;
        EXPECT_EQ(hex->id, path.stem().string());

        const Bytes& d = hex->device;
        ASSERT_EQ(d.size(), 18u);
        EXPECT_EQ(d[0], 18) << "bLength";
        EXPECT_EQ(d[1], 1) << "bDescriptorType";
        EXPECT_GE(d[17], 1) << "bNumConfigurations";
        EXPECT_TRUE(d[7] == 8 || d[7] == 16 || d[7] == 32 || d[7] == 64) << "bMaxPacketSize0 " << int{d[7]};

        const Bytes& c = hex->configuration;
        // Must be fatal: the reads up to c[5] and the nine-byte range further down need at least a
        // full configuration header.
        ASSERT_GE(c.size(), 9u);
        EXPECT_EQ(c[0], 9);
        EXPECT_EQ(c[1], 2);
        EXPECT_EQ(ReadU16(c, 2), c.size()) << "wTotalLength is the configuration's byte count";
        test::ChainReport report = test::CheckConfigurationChain(c);
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(report.problems.empty()) << report.problems.front();
        ASSERT_FALSE(report.acHeaders.empty()) << "an Audio Control header";

        auto device = MakeDeviceFromHex(*hex);
        if (auto it = kKnown.find(hex->id); it != kKnown.end())
        {
            ++known;
            EXPECT_EQ(device->VendorId(), it->second.vendor);
            EXPECT_EQ(device->ProductId(), it->second.product);
            EXPECT_EQ(device->GetSpeed(), it->second.speed);
            EXPECT_EQ(report.acHeaders[0].bcdADC, it->second.bcdADC);
        }

        // The device answers with exactly these bytes and configures with them.
        EXPECT_EQ(device->Control({0x80, 0x06, 0x0100, 0, 64}).data, d);
        // GET_DESCRIPTOR carries the type in the high byte of wValue: 1 device, 2 configuration, 3
        // string. A host first asks for nine bytes to learn the total length, so the answer must
        // be cut to what was asked; the next request, far too long, must give the exact size and
        // no padding.
        EXPECT_EQ(device->Control({0x80, 0x06, 0x0200, 0, 9}).data, Bytes(c.begin(), c.begin() + 9));
        EXPECT_EQ(device->Control({0x80, 0x06, 0x0200, 0, 0xFFFF}).data, c);
        EXPECT_EQ(device->Control({0x80, 0x06, 0x0300, 0, 255}).data, (Bytes{0x04, 0x03, 0x09, 0x04}));
        // SET_CONFIGURATION takes the value from the descriptor's own byte 5, since a product need
        // not number its configuration 1.
        ASSERT_FALSE(device->Control({0x00, 0x09, c[5], 0, 0}).stall);
        std::vector<InterfaceInfo> interfaces = device->Interfaces();
        EXPECT_EQ(interfaces.size(), c[4]) << "one per interface number";
        for (const InterfaceInfo& info : interfaces)
        {
            EXPECT_EQ(info.pipes.size(), info.numEndpoints) << "interface " << int{info.number};
        }
    }
    EXPECT_EQ(known, kKnown.size()) << "every product the README lists is in the folder";
}

TEST(RealDevices, AudioControlHeaderTotalsAsTheReadmeDescribes)
{
    std::vector<std::filesystem::path> files = HexFiles();
    if (files.empty())
    {
        FAIL() << "no real devices' descriptors in tests/fixtures/devices";
    }
    // Two products' headers disagree with their descriptors (the README's quirks); the
    // others agree, which shows the checker is not blind.
    const std::map<std::string, std::pair<uint16_t, size_t>> kWrong = {
        {"uac2-dac-a", {256, 119}},
        {"uac2-iface-d", {400, 393}},
    };
    for (const std::filesystem::path& path : files)
    {
        SCOPED_TRACE(path.filename().string());
        auto hex = LoadHexDescriptors(path);
        ASSERT_TRUE(hex);
        test::ChainReport report = test::CheckConfigurationChain(hex->configuration);
        ASSERT_FALSE(report.acHeaders.empty());
        const auto& header = report.acHeaders[0];
        // Only the first header is compared. For uac2-dac-a it declares 256 bytes where 119 are
        // found; other files must match exactly. A listed file that is absent goes unnoticed here,
        // but the table in the test above names both.
        if (auto it = kWrong.find(hex->id); it != kWrong.end())
        {
            EXPECT_EQ(header.declared, it->second.first);
            EXPECT_EQ(header.actual, it->second.second);
        }
        else
        {
            EXPECT_EQ(header.declared, header.actual);
        }
    }
}

} // namespace
