// The descriptors of ten real products (tests/fixtures/devices) through the model: each is read
// without a crash, a hang or a leak, and is either refused with the status its defect calls for
// or accepted with the streaming interfaces and alternates it really has.
#include "driver/usb/usb_audio.h"
#include "sim/devices/hex_descriptors.h"
#include "sim/machine.h"
#include "sim/usb/host_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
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
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealDevice, testing::ValuesIn(kExpected),
                         [](const testing::TestParamInfo<Expected>& info) {
                             std::string name = info.param.file.substr(0, info.param.file.find('.'));
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

} // namespace
