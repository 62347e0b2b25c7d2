// The model over every simulated device model, answered by the devices' own audio functions:
// what each is taken as (quirks, records, feedback, ranges a selection picks), rate setting through a clock selector
// reaching the device, a clock that reads invalid for a while after a rate change, and the
// vendor requests as the device records them.
#include "driver/usb/usb_audio.h"
#include "sim/devices/audio_function.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"
#include "sim/usb/host_controller.h"
#include "tests/driver/usb/range_checks.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace
{

using namespace sim::devices;
namespace m = sim::devices::models;

// One row of expectations: IsTakenAsItIsBuilt plugs the catalog device of this name and compares
// each field with what the driver's model reports after Init.
struct Taken
{
    std::string model;
    bool uac20;
    ULONG records;
    int render;   // interface, -1 none
    int capture;  // interface, -1 none
    // Looked at only when the device has a render interface, so the 0 in the control-only row is
    // not compared with anything.
    int feedback; // render alternate 1's feedback endpoint, 0 none
    bool fixedDistribution;
    UCHAR interfaceClass;
    // Also decides whether the test expects interface 3 to have a current alternate after
    // SelectConfiguration.
    bool selectsEveryInterface;
    bool lengthPrefixed;
};

// Rows and catalog entries are matched by name in both directions: a row without a model fails in
// IsTakenAsItIsBuilt, a model without a row in EveryModelIsCovered. Adding a model to the catalog
// therefore means adding its row here.
const Taken kTaken[] = {
    {"uac2-duplex", true, 2, 1, 2, 0x81, false, 1, false, false},
    {"uac1-duplex", false, 2, 1, 2, 0x81, false, 1, false, false},
    {"uac1-render-sync", false, 1, 1, -1, 0, false, 1, false, false},
    {"quirk-7a1f-51af", true, 2, 1, 2, 0, true, 1, false, false},
    {"quirk-7a1f-51b8", true, 2, 1, 2, 0, true, 1, false, false},
    {"quirk-1686-00dd", true, 2, 1, 2, 0x81, false, 0xFF, true, true},
    {"quirk-0499-1504", true, 2, 1, 2, 0x81, false, 0xFF, true, false},
    {"quirk-20b1-0002", true, 2, 1, 2, 0x81, false, 1, true, false},
    {"uac2-8ch-384k", true, 2, 1, 2, 0x81, false, 1, false, false},
    {"uac2-clock-selector", true, 2, 1, 2, 0x81, false, 1, false, false},
    {"uac2-separate-clocks", true, 2, 1, 2, 0x81, false, 1, false, false},
    {"uac2-implicit-feedback", true, 2, 1, 2, 0, false, 1, false, false},
    {"uac2-second-render", true, 3, 1, 2, 0x81, false, 1, false, false},
    {"uac2-control-only", true, 0, -1, -1, 0, false, 1, false, false},
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing parameter as
// its model name instead of as raw bytes.
void PrintTo(const Taken& taken, std::ostream* out)
{
    *out << taken.model;
}

class Model : public testing::TestWithParam<Taken>
{
};

TEST_P(Model, IsTakenAsItIsBuilt)
{
    const Taken& t = GetParam();
    const m::ModelEntry* entry = m::FindModel(t.model);
    ASSERT_NE(entry, nullptr) << t.model;
    sim::Machine machine;
    // Shared ownership, because the device is plugged into the bus and still asked for its
    // alternate further down.
    std::shared_ptr<UsbDevice> device(entry->make().release());
    PDEVICE_OBJECT pdo = machine.Bus().Plug(device);
    // Declared after the machine and the device, so it is destroyed before both.
    CUSBAudioCL model;
    ASSERT_EQ(model.Init(pdo, 0), STATUS_SUCCESS);
    // The bool conversions here and below make any nonzero answer equal to true.
    EXPECT_EQ(bool(model.IsUAC20()), t.uac20);
    EXPECT_EQ(model.GetStreamingInterfaceCount(), t.records);
    EXPECT_EQ(model.GetRenderInterface() ? model.GetRenderInterface()->InterfaceNumber : -1, t.render);
    EXPECT_EQ(model.GetCaptureInterface() ? model.GetCaptureInterface()->InterfaceNumber : -1, t.capture);
    if (model.GetRenderInterface() != nullptr)
    {
        // Indexed by alternate setting. A missing endpoint becomes 0, which no feedback endpoint
        // can have as its address; 0x81 in the table is endpoint 1 with the IN direction bit set.
        PUSB_ENDPOINT_DESCRIPTOR feedback = model.GetRenderInterface()->Alternates[1].FeedbackEndpoint;
        EXPECT_EQ(feedback ? feedback->bEndpointAddress : 0, t.feedback);
    }
    EXPECT_EQ(bool(model.HasFixedDistributionQuirk()), t.fixedDistribution);
    EXPECT_EQ(model.GetInterfaceClass(), t.interfaceClass);
    EXPECT_EQ(bool(model.SelectsEveryInterface()), t.selectsEveryInterface);
    EXPECT_EQ(bool(model.HasLengthPrefixedPackets()), t.lengthPrefixed);
    ASSERT_EQ(model.SelectConfiguration(), STATUS_SUCCESS);
    // The quirk devices' vendor interface 3 is configured with the rest.
    if (t.selectsEveryInterface)
    {
        EXPECT_TRUE(device->CurrentAlternate(3).has_value());
    }
    // The control-only device has no render interface, yet it still has to pass Init and
    // SelectConfiguration above.
    if (model.GetRenderInterface() != nullptr)
    {
        EXPECT_GT(model.GetRenderInterface()->DataRangeCount, 0u);
    }
    // Direction 0 is render and 1 is capture, as in the format selections further down.
    range_checks::ExpectRangesSelectable(model, 0);
    range_checks::ExpectRangesSelectable(model, 1);
    // Checked last, so that it covers the traffic of Init, configuration and the range selections
    // alike.
    EXPECT_TRUE(machine.Bus().Violations().empty());
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so "uac2-duplex"
// runs as "uac2_duplex".
INSTANTIATE_TEST_SUITE_P(Catalog, Model, testing::ValuesIn(kTaken), [](const testing::TestParamInfo<Taken>& info) {
    std::string name = info.param.model;
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name;
});

TEST(ModelCatalog, EveryModelIsCovered)
{
    for (const m::ModelEntry& entry : m::Catalog())
    {
        bool listed = false;
        for (const Taken& t : kTaken)
            listed = listed || t.model == entry.name;
        EXPECT_TRUE(listed) << entry.name;
    }
}

// Holds both ends of the bus, so a test can act through the driver's `model` and read the effect
// in the device's `function`, or the reverse. Members are destroyed in reverse order, the model
// first and the machine last.
class OnModel : public testing::Test
{
protected:
    // Options count only when `attach` is true; otherwise the device must come with an audio
    // function of its own, or the null check stops the start.
    void Start(std::unique_ptr<UsbDevice> made, AudioFunctionOptions options = {}, bool attach = false)
    {
        device.reset(made.release());
        // Attached before the plug, so that Init already talks to the function with these options.
        if (attach)
            AudioFunction::Attach(*device, std::move(options));
        function = AudioFunction::Of(*device);
        ASSERT_NE(function, nullptr);
        pdo = machine.Bus().Plug(device);
        ASSERT_EQ(model.Init(pdo, 0), STATUS_SUCCESS);
        ASSERT_EQ(model.SelectConfiguration(), STATUS_SUCCESS);
    }

    sim::Machine machine;
    std::shared_ptr<UsbDevice> device;
    std::shared_ptr<AudioFunction> function;
    PDEVICE_OBJECT pdo = nullptr;
    CUSBAudioCL model;
};

// The multichannel device's one alternate per direction is offered as 8 x 32 bits up to
// 384 kHz, and that format selects it with its three-transaction endpoint.
TEST_F(OnModel, EightChannelsOf32BitsAt384kHzBothWays)
{
    Start(m::EightChannels384k());
    for (UCHAR direction : {UCHAR(0), UCHAR(1)})
    {
        SCOPED_TRACE(direction != 0 ? "capture" : "render");
        AudioStreamingInterface* record = direction != 0 ? model.GetCaptureInterface() : model.GetRenderInterface();
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->DataRangeCount, 1u);
        const auto& range = *reinterpret_cast<const KSDATARANGE_AUDIO*>(record->DataRanges[0]);
        EXPECT_EQ(range.MaximumChannels, 8u);
        EXPECT_EQ(range.MaximumBitsPerSample, 32u);
        EXPECT_EQ(range.MaximumSampleFrequency, 384000u);
        ULONG channels = 0, container = 0, maxBytes = 0;
        ASSERT_EQ(model.SelectStreamingFormat(direction, 1, 8, 32, 384000, 1, &channels, &container, &maxBytes),
                  STATUS_SUCCESS);
        EXPECT_EQ(channels, 8u);
        EXPECT_EQ(record->CurrentAlternate, 1);
        // At 384 kHz a microframe carries 48 sample frames of 8 x 4 bytes, 1536 bytes. One frame
        // more makes 1568, which three transactions of 523 bytes (1569) just hold.
        EXPECT_EQ(range_checks::PacketBytes(*record->Alternates[1].DataEndpoint, true), 3u * 523);
    }
}

TEST_F(OnModel, ARateReachesTheSourceOfItsFamilyThroughTheSelector)
{
    Start(m::SelectorClockedDuplex());
    // The render terminal's clock is the selector itself, so the rate calls below have to find a
    // source behind it.
    CUSBAudioClock* clock = model.GetRenderInterface()->Terminal->GetClock();
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(clock->GetID(), m::kClockSelectorId);
    ASSERT_EQ(clock->SetSampleRate(96000), STATUS_SUCCESS);
    EXPECT_EQ(function->ClockRate(m::kClockSource2Id), 96000u);
    EXPECT_EQ(function->SelectorPin(m::kClockSelectorId), 2);
    ULONG rate = 0;
    // Read back through the selector, which now has to lead to the second source.
    ASSERT_EQ(clock->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);

    // The other family moves the selector back: 88,200 Hz is set on the first source and pin 1 is
    // chosen.
    ASSERT_EQ(clock->SetSampleRate(88200), STATUS_SUCCESS);
    EXPECT_EQ(function->ClockRate(m::kClockSourceId), 88200u);
    EXPECT_EQ(function->SelectorPin(m::kClockSelectorId), 1);
    // A rate that is not supported is refused without moving the selector off the pin in use.
    EXPECT_EQ(clock->SetSampleRate(12345), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(function->SelectorPin(m::kClockSelectorId), 1);
}

TEST_F(OnModel, TheClockReadsInvalidForAWhileAfterARateChange)
{
    AudioFunctionOptions options;
    options.invalidReadsAfterRateChange = 2;
    Start(m::DefaultUac20Duplex(), options, true);
    CUSBAudioClock* clock = model.FindClock(m::kClockSourceId);
    ASSERT_EQ(clock->SetSampleRate(48000), STATUS_SUCCESS);
    // Two reads were configured as invalid after a rate change, so the third is the first to
    // succeed.
    EXPECT_FALSE(clock->IsValid());
    EXPECT_FALSE(clock->IsValid());
    EXPECT_TRUE(clock->IsValid());
    // One device read per IsValid call: the answer is asked for anew each time, not remembered.
    EXPECT_EQ(function->ValidityReads(m::kClockSourceId), 3u);
}

TEST_F(OnModel, SeparateClocksAreBoundPerDirection)
{
    Start(m::SeparateClocksDuplex());
    EXPECT_EQ(model.GetRenderInterface()->Terminal->GetClockSourceID(), m::kClockSourceId);
    EXPECT_EQ(model.GetCaptureInterface()->Terminal->GetClockSourceID(), m::kClockSource2Id);
}

TEST_F(OnModel, TheDeviceRecordsTheVendorRequestsOfEveryInterface)
{
    Start(m::SecondRenderInterface());
    ASSERT_EQ(model.SendVendorCommand(), STATUS_SUCCESS);
    // Stalls the request for the second render interface alone, so the mode change fails on one
    // interface of three.
    device->Script(AudioFunction::VendorRequestMatch(0, m::kSecondRenderInterface), ScriptedAnswer::Stall());
    EXPECT_FALSE(NT_SUCCESS(model.SetStreamingMode(1)));
    for (uint8_t i : {m::kRenderInterface, m::kCaptureInterface, m::kSecondRenderInterface})
        EXPECT_EQ(function->StartCount(i), 1u) << int(i);
    // The overall failure does not undo the interfaces that accepted the mode: both keep 1.
    EXPECT_EQ(function->StreamingMode(m::kRenderInterface), 1);
    EXPECT_EQ(function->StreamingMode(m::kCaptureInterface), 1);
    EXPECT_EQ(function->StreamingMode(m::kSecondRenderInterface), 0);
    // The driver's third record stays at 0 like the device, so it reflects what was accepted and
    // not what was asked.
    EXPECT_EQ(model.GetStreamingInterfaceList()->Next->Next->StreamingMode, 0);
}

TEST_F(OnModel, VolumeAndMuteReachTheDevice)
{
    Start(m::DefaultUac20Duplex());
    auto* unit = static_cast<CUSBAudioFeatureUnit*>(model.FindEntity(m::kRenderFeatureUnitId));
    // Volumes are in steps of 1/256 dB, so -12 * 256 = -3072 is -12 dB.
    ASSERT_EQ(model.SetVolume(unit, 1, -12 * 256), STATUS_SUCCESS);
    EXPECT_EQ(function->Volume(m::kRenderFeatureUnitId, 1), -12 * 256);
    SHORT volume = 0;
    ASSERT_EQ(model.GetVolume(unit, 1, &volume), STATUS_SUCCESS);
    EXPECT_EQ(volume, -12 * 256);
    // Channel 0 is the master control; the volume above went to channel 1.
    ASSERT_EQ(model.SetMute(unit, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(function->Mute(m::kRenderFeatureUnitId, 0), true);
    SHORT min = 0, max = 0, res = 0;
    ASSERT_EQ(model.GetVolumeRange(unit, 0, &min, &max, &res), STATUS_SUCCESS);
    EXPECT_LT(min, max);
    EXPECT_GT(res, 0);
    auto* line = static_cast<CUSBAudioTerminal*>(model.FindEntity(m::kLineInputTerminalId));
    EXPECT_EQ(line->IsConnected(), 1);
    // Changed on the device only: the second IsConnected sees it because the terminal asks the
    // device again.
    function->SetConnected(m::kLineInputTerminalId, false);
    EXPECT_EQ(line->IsConnected(), 0);
}

} // namespace
