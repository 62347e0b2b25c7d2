// The descriptors of ten real products (tests/fixtures/devices) through the model: each is read
// without a crash, a hang or a leak, and is either refused with the status its defect calls for
// or accepted with the streaming interfaces and alternates it really has, offering only formats
// a selection picks and whose packets fit its endpoints.
#include "driver/usb/usb_audio.h"
#include "sim/devices/hex_descriptors.h"
#include "tests/driver/usb/range_checks.h"
#include "sim/machine.h"
#include "sim/usb/host_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace
{

const std::filesystem::path kDevices = ZOLVA_DEVICE_FIXTURES_DIR;

struct Record
{
    int interfaceNumber;
    int direction; // 1 capture
    int alternates;
    int dataEndpoint;     // of alternate 1
    int feedbackEndpoint; // of alternate 1, 0 without
};

struct Expected
{
    std::string file;
    NTSTATUS status;
    std::vector<Record> records; // when accepted
    int render;                  // interface number, -1 without
    int capture;
};

// Refused: a header whose wTotalLength runs past its interface (256 bytes declared, 126 there), and
// Audio Control units the driver does not model (extension, mixer and selector units).
const Expected kExpected[] = {
    {"uac2-dac-a.hex", STATUS_NOT_SUPPORTED, {}, -1, -1},
    {"uac2-iface-a.hex", STATUS_SUCCESS, {{1, 0, 2, 0x08, 0x84}, {2, 1, 2, 0x88, 0}}, 1, 2},
    {"uac2-iface-b.hex", STATUS_SUCCESS, {{1, 0, 2, 0x01, 0x81}, {2, 1, 2, 0x82, 0}}, 1, 2},
    // The capture interface comes first; the second Audio Control interface ends the walk.
    {"uac2-iface-c.hex", STATUS_SUCCESS, {{1, 1, 2, 0x82, 0}, {2, 0, 2, 0x01, 0x81}}, 2, 1},
    // The header counts the interrupt endpoint, which still lies inside the interface.
    {"uac2-iface-d.hex", STATUS_SUCCESS, {{1, 0, 4, 0x01, 0}, {2, 1, 4, 0x81, 0}}, 1, 2},
    {"uac2-onboard-a.hex", STATUS_NOT_IMPLEMENTED, {}, -1, -1},
    {"uac1-headset-a.hex", STATUS_NOT_IMPLEMENTED, {}, -1, -1},
    {"uac1-headset-b.hex", STATUS_NOT_IMPLEMENTED, {}, -1, -1},
    // The feedback endpoint is found through the data endpoint's bSynchAddress.
    {"uac1-iface-a.hex", STATUS_SUCCESS, {{1, 1, 2, 0x82, 0}, {2, 0, 2, 0x03, 0x84}}, 2, 1},
    {"uac1-iface-b.hex", STATUS_NOT_IMPLEMENTED, {}, -1, -1},
};

void PrintTo(const Expected& expected, std::ostream* out)
{
    *out << expected.file;
}

class RealDevice : public testing::TestWithParam<Expected>
{
};

TEST_P(RealDevice, IsTakenOrRefusedAsItsDescriptorsSay)
{
    const Expected& expected = GetParam();
    std::string error;
    auto hex = sim::devices::LoadHexDescriptors(kDevices / expected.file, &error);
    ASSERT_TRUE(hex) << error;
    sim::Machine machine;
    std::shared_ptr<sim::devices::UsbDevice> device = sim::devices::MakeDeviceFromHex(*hex);
    PDEVICE_OBJECT pdo = machine.Bus().Plug(device);
    CUSBAudioCL model;
    ASSERT_EQ(model.Init(pdo, 0), expected.status);

    std::vector<Record> found;
    for (AudioStreamingInterface* r = model.GetStreamingInterfaceList(); r != nullptr; r = r->Next)
    {
        const AudioStreamingAlternate& a = r->Alternates[1];
        found.push_back({r->InterfaceNumber, r->Direction, int(r->AlternateCount),
                         a.DataEndpoint ? a.DataEndpoint->bEndpointAddress : 0,
                         a.FeedbackEndpoint ? a.FeedbackEndpoint->bEndpointAddress : 0});
    }
    ASSERT_EQ(found.size(), expected.records.size());
    for (size_t i = 0; i < found.size(); ++i)
    {
        EXPECT_EQ(found[i].interfaceNumber, expected.records[i].interfaceNumber) << i;
        EXPECT_EQ(found[i].direction, expected.records[i].direction) << i;
        EXPECT_EQ(found[i].alternates, expected.records[i].alternates) << i;
        EXPECT_EQ(found[i].dataEndpoint, expected.records[i].dataEndpoint) << i;
        EXPECT_EQ(found[i].feedbackEndpoint, expected.records[i].feedbackEndpoint) << i;
    }
    EXPECT_EQ(model.GetRenderInterface() ? model.GetRenderInterface()->InterfaceNumber : -1, expected.render);
    EXPECT_EQ(model.GetCaptureInterface() ? model.GetCaptureInterface()->InterfaceNumber : -1, expected.capture);
    if (!NT_SUCCESS(expected.status))
    {
        EXPECT_EQ(model.GetEntityList(), nullptr);
        return;
    }
    ASSERT_EQ(model.SelectConfiguration(), STATUS_SUCCESS);
    for (const Record& r : expected.records)
        EXPECT_EQ(device->CurrentAlternate(uint8_t(r.interfaceNumber)), 0);
    range_checks::ExpectRangesSelectable(model, 0);
    range_checks::ExpectRangesSelectable(model, 1);
    EXPECT_TRUE(machine.Bus().Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealDevice, testing::ValuesIn(kExpected),
                         [](const testing::TestParamInfo<Expected>& info) {
                             std::string name = info.param.file.substr(0, info.param.file.find('.'));
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

// 34, 18 and 10 channels of 24 bits in 4-byte slots over data endpoints of 952, 936 and 1000
// bytes per microframe, paced by the capture stream (implicit feedback): 7, 13 and 25 sample
// frames per packet, so each alternate goes only as high as its nominal packet and one frame
// more fit: 48, 96 and 192 kHz of the clock's 44.1 to 192 kHz.
TEST(RealDeviceRates, EachAlternateOffersOnlyTheRatesItsEndpointCarries)
{
    std::string error;
    auto hex = sim::devices::LoadHexDescriptors(kDevices / "uac2-iface-d.hex", &error);
    ASSERT_TRUE(hex) << error;
    sim::Machine machine;
    std::shared_ptr<sim::devices::UsbDevice> device = sim::devices::MakeDeviceFromHex(*hex);
    PDEVICE_OBJECT pdo = machine.Bus().Plug(device);
    CUSBAudioCL model;
    ASSERT_EQ(model.Init(pdo, 0), STATUS_SUCCESS);
    ASSERT_EQ(model.SelectConfiguration(), STATUS_SUCCESS);
    ASSERT_TRUE(model.IsFixedDistribution());

    struct Offered
    {
        ULONG channels, minRate, maxRate;
    };
    const Offered expected[] = {{34, 44100, 48000}, {18, 44100, 96000}, {10, 44100, 192000}};
    for (UCHAR direction : {UCHAR(0), UCHAR(1)})
    {
        SCOPED_TRACE(direction != 0 ? "capture" : "render");
        AudioStreamingInterface* record = direction != 0 ? model.GetCaptureInterface() : model.GetRenderInterface();
        ASSERT_EQ(record->DataRangeCount, std::size(expected));
        for (size_t i = 0; i < std::size(expected); ++i)
        {
            const auto& range = *reinterpret_cast<const KSDATARANGE_AUDIO*>(record->DataRanges[i]);
            EXPECT_EQ(range.MaximumChannels, expected[i].channels) << i;
            EXPECT_EQ(range.MinimumBitsPerSample, 24u) << i;
            EXPECT_EQ(range.MinimumSampleFrequency, expected[i].minRate) << i;
            EXPECT_EQ(range.MaximumSampleFrequency, expected[i].maxRate) << i;
        }
        ULONG channels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
        ASSERT_EQ(model.GetStreamFormatRange(direction, &channels, &minBits, &maxBits, &minRate, &maxRate),
                  STATUS_SUCCESS);
        EXPECT_EQ(channels, 34u);
        EXPECT_EQ(maxRate, 192000u) << "the 10-channel alternate";
        range_checks::ExpectRangesSelectable(model, direction);
    }

    // All 34 channels at 192 kHz would need 25 frames of 136 bytes in 952: the stream gets the
    // alternate that carries the rate, with fewer channels, and its packets fit.
    ULONG channels = 0, container = 0, nominal = 0, maxBytes = 0;
    LONG fewest = 0, most = 0;
    ASSERT_EQ(model.SelectStreamingFormat(0, 1, 34, 24, 192000, 1, &channels, &container, &nominal, &fewest, &most,
                                          &maxBytes),
              STATUS_SUCCESS);
    EXPECT_EQ(channels, 10u);
    EXPECT_EQ(model.GetRenderInterface()->CurrentAlternate, 3u);
    EXPECT_EQ(model.GetRenderInterface()->NominalBytesPerPacket + model.GetRenderInterface()->BytesPerFrame, 1000u);
    ASSERT_EQ(
        model.SelectStreamingFormat(0, 1, 34, 24, 48000, 1, &channels, &container, &nominal, &fewest, &most, &maxBytes),
        STATUS_SUCCESS);
    EXPECT_EQ(channels, 34u);
    EXPECT_EQ(model.GetRenderInterface()->CurrentAlternate, 1u);
    EXPECT_EQ(model.GetRenderInterface()->NominalBytesPerPacket + model.GetRenderInterface()->BytesPerFrame, 952u);
    EXPECT_TRUE(machine.Bus().Violations().empty());
}

} // namespace
