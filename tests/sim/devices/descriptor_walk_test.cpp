// The one bounded walk over descriptor bytes and the one rule for which interfaces belong to
// the audio function, seen through every part of the simulated device that reads descriptors.
#include "sim/devices/audio_function.h"
#include "sim/devices/descriptor_walk.h"
#include "sim/devices/hex_descriptors.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace sim::devices;

struct WalkCase
{
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> seen; // (offset, length) of each visited descriptor
    // Offset the walk must return: the full size when the chain is whole, otherwise the start of
    // the first descriptor that cannot be visited.
    size_t stoppedAt;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WalkCase. Failure messages then show the case name.
void PrintTo(const WalkCase& c, std::ostream* os)
{
    *os << c.name;
}

class DescriptorWalk : public testing::TestWithParam<WalkCase>
{
};

TEST_P(DescriptorWalk, VisitsWholeDescriptorsAndStopsAtABrokenChain)
{
    const WalkCase& c = GetParam();
    std::vector<std::pair<size_t, size_t>> seen;
    // The visitor gets a span, not an offset, so offsets come from subtracting this base. That
    // works only while the spans point into c.bytes itself and not into a copy.
    const uint8_t* base = c.bytes.data();
    const size_t stopped = ForEachDescriptor(c.bytes, [&](std::span<const uint8_t> d) {
        EXPECT_EQ(d.size(), d[0]) << "a descriptor spans exactly its bLength";
        seen.emplace_back(static_cast<size_t>(d.data() - base), d.size());
    });
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(stopped, c.stoppedAt);
}

// In the cases with a bad second descriptor the walk must keep the first and stop at offset 2. A
// length of 0 would never advance, a length of 1 leaves no room for the type byte, 0x09 with three
// bytes left runs past the end, and a lone last byte cannot be a descriptor. Whole has lengths 3,
// 2 and 4 at offsets 0, 3 and 5 and ends at 9.
INSTANTIATE_TEST_SUITE_P(Chains, DescriptorWalk,
                         testing::Values(WalkCase{"Empty", {}, {}, 0}, WalkCase{"OneByte", {0x09}, {}, 0},
                                         WalkCase{"Whole",
                                                  {0x03, 0x24, 0x01, 0x02, 0x05, 0x04, 0x24, 0x02, 0x00},
                                                  {{0, 3}, {3, 2}, {5, 4}},
                                                  9},
                                         WalkCase{"ZeroLengthStops", {0x02, 0x05, 0x00, 0x05, 0x02, 0x05}, {{0, 2}}, 2},
                                         WalkCase{"LengthOneStops", {0x02, 0x05, 0x01, 0x05, 0x02, 0x05}, {{0, 2}}, 2},
                                         WalkCase{"OverrunStops", {0x02, 0x05, 0x09, 0x04, 0x00}, {{0, 2}}, 2},
                                         WalkCase{"LengthOfFF", {0x02, 0x05, 0xFF, 0x04}, {{0, 2}}, 2},
                                         WalkCase{"TrailingByte", {0x02, 0x05, 0x07}, {{0, 2}}, 2}),
                         [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(DescriptorWalkStop, AVisitorReturningFalseEndsTheWalkAfterThatDescriptor)
{
    const std::vector<uint8_t> bytes = {0x02, 0x01, 0x03, 0x04, 0x00, 0x02, 0x01};
    size_t visits = 0;
    // The second descriptor has type 0x04, so the visitor returns false. It occupies offsets 2 to
    // 4 and the result is 5, just past it, whereas a broken chain returns the start of the bad
    // descriptor.
    const size_t stopped = ForEachDescriptor(bytes, [&](std::span<const uint8_t> d) {
        ++visits;
        return d[1] != 0x04;
    });
    EXPECT_EQ(visits, 2u);
    EXPECT_EQ(stopped, 5u);
}

TEST(AudioFunctionClass, CountsClass255OnlyForTheVendorClassProducts)
{
    EXPECT_TRUE(UsesVendorClassAudio(0x1686, 0x00DD));
    EXPECT_TRUE(UsesVendorClassAudio(0x0499, 0x1504));
    EXPECT_FALSE(UsesVendorClassAudio(0x0499, 0x1505));
    EXPECT_FALSE(UsesVendorClassAudio(0x20B1, 0x0002)) << "selects every interface, but its class is 1";
    EXPECT_FALSE(UsesVendorClassAudio(std::span<const uint8_t>{})) << "no device descriptor";
    // The second argument says whether the device is a vendor-class product. Class 1 counts either
    // way, class 0xFF only with the flag, and the flag does not let class 2 in.
    EXPECT_TRUE(IsAudioFunctionClass(0x01, false));
    EXPECT_TRUE(IsAudioFunctionClass(0x01, true));
    EXPECT_FALSE(IsAudioFunctionClass(0xFF, false));
    EXPECT_TRUE(IsAudioFunctionClass(0xFF, true));
    EXPECT_FALSE(IsAudioFunctionClass(0x02, true));
}

// One class 2.0 function with class-255 interfaces: audio on the vendor-class products, a
// vendor's own interfaces on any other device. The audio model and the speed a hex file
// implies follow the same rule.
struct VendorDeviceCase
{
    const char* name;
    const char* idBytes; // idVendor and idProduct, little-endian
    bool audio;
};

void PrintTo(const VendorDeviceCase& c, std::ostream* os)
{
    *os << c.name;
}

class VendorClassInterfaces : public testing::TestWithParam<VendorDeviceCase>
{
};

TEST_P(VendorClassInterfaces, AreTheAudioFunctionsOnlyOnTheVendorClassProducts)
{
    const VendorDeviceCase& c = GetParam();
    // The ID bytes complete an 18-byte device descriptor: 8 before them, 4 of their own and 6
    // after. wTotalLength 0x24 is 36, the four 9-byte descriptors of the configuration, so it must
    // change if a line is added.
    const std::string text = std::string("device: 12 01 00 02 00 00 00 40 ") + c.idBytes +
                             " 00 01 00 00 00 01\n"
                             "config: 09 02 24 00 02 01 00 80 32\n"
                             "  09 04 00 00 00 ff 01 20 00\n"
                             "  09 24 01 00 02 08 09 00 00\n"
                             "  09 04 01 00 00 ff 02 20 00\n";
    std::string error;
    auto hex = ParseHexDescriptors(text, &error);
    ASSERT_TRUE(hex) << error;
    EXPECT_EQ(SpeedOf(*hex), c.audio ? Speed::High : Speed::Full) << "class 2.0 audio implies high speed";
    auto device = MakeDeviceFromHex(*hex);
    // This runs for the non-audio device too, so Of must return an object even when no interface
    // belongs to the audio function; its list is then empty.
    EXPECT_EQ(AudioFunction::Of(*device)->ControlInterfaces(),
              c.audio ? std::vector<uint8_t>{0} : std::vector<uint8_t>{});
}

INSTANTIATE_TEST_SUITE_P(Devices, VendorClassInterfaces,
                         testing::Values(VendorDeviceCase{"Vendor1686Product00DD", "86 16 dd 00", true},
                                         VendorDeviceCase{"Vendor0499Product1504", "99 04 04 15", true},
                                         VendorDeviceCase{"OtherDevice", "1f 7a af 51", false}),
                         [](const testing::TestParamInfo<VendorDeviceCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
