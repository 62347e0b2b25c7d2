// The audio endpoint builder: which endpoint keys a device's filter gives, what they hold,
// what a second registration and other devices' keys keep, and the path from the driver's
// "Wave" interface to the keys through Plug and Play.
#include "sim/pnp/endpoint_builder.h"

#include "sim/devices/device_models.h"
#include "sim/pnp/registry_dump.h"
#include "tests/sim/pnp/pnp_test_support.h"
#include "tests/sim/pnp/portcls_test_driver.h"

#include <ksmedia.h>

#include <gtest/gtest.h>

namespace
{

namespace models = sim::devices::models;
using sim::pnp::EndpointBuilder;
using sim::pnp::EndpointPin;
using sim::pnp::Narrow;

// A composite device's first function, as its device id and instance part joined by a backslash.
// The tests that use the builder directly pass it in as text, so they need no device plugged in.
const std::u16string kInstance = u"USB\\VID_7A1F&PID_51B7&MI_00\\6&1a2b3c4d&0&0000";
// The fields are capture, pin id, channels, minimum and maximum bits, then minimum and maximum
// rate. The second render pin has id 2, after the capture pin, so a filter holding the three has
// its render pins apart and pin order differs from endpoint order.
const EndpointPin kRender{false, 0, 2, 24, 24, 44100, 192000};
const EndpointPin kCapture{true, 1, 2, 16, 16, 44100, 48000};
const EndpointPin kSecondRender{false, 2, 2, 24, 24, 44100, 48000};

std::u16string FlowKey(bool capture)
{
    return std::u16string(EndpointBuilder::kAudioRoot) + (capture ? u"\\Capture" : u"\\Render");
}

// An endpoint's values sit in a Properties subkey beneath the key named after the endpoint, not in
// that key itself.
std::u16string PropertiesOf(bool capture, const std::u16string& name)
{
    return FlowKey(capture) + u"\\" + name + u"\\Properties";
}

class EndpointBuilderTest : public ::testing::Test
{
protected:
    // Must stay above the builder: members are initialised in declaration order, and the builder
    // is constructed from this machine's registry. Destruction runs the other way, so the builder
    // goes first.
    sim::Machine machine;
    EndpointBuilder builder{machine.Registry()};
};

struct FilterCase
{
    const char* name;
    std::vector<EndpointPin> pins;
    size_t renderKeys;
    size_t captureKeys;
};

void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes WithParamInterface and not TestWithParam because the base fixture already derives from
// Test; a second Test base would make the class ambiguous.
class EndpointFilterTest : public EndpointBuilderTest, public ::testing::WithParamInterface<FilterCase>
{
};

TEST_P(EndpointFilterTest, EachSinkPinGivesAnEndpointNamingTheDeviceWithItsFormat)
{
    const FilterCase& c = GetParam();
    const auto endpoints = builder.BuildEndpoints(kInstance, c.pins);
    // The counts are checked twice: through the builder's own lookup, and as raw subkeys. The raw
    // count would also show a key that was created but not tied to this device.
    EXPECT_EQ(builder.EndpointsOf(kInstance, false).size(), c.renderKeys);
    EXPECT_EQ(builder.EndpointsOf(kInstance, true).size(), c.captureKeys);
    EXPECT_EQ(machine.Registry().SubkeyNames(FlowKey(false)).size(), c.renderKeys);
    EXPECT_EQ(machine.Registry().SubkeyNames(FlowKey(true)).size(), c.captureKeys);
    // Stops the test on a mismatch, since the loop below indexes the ordered pins by endpoint
    // position.
    ASSERT_EQ(endpoints.size(), c.pins.size());

    // Render endpoints come first, then capture ones, each in pin order.
    std::vector<EndpointPin> ordered;
    // Rebuilds the expected order with one pass for each direction. Pins render 0, capture 1,
    // render 2 become render 0, render 2, capture 1.
    for (bool capture : {false, true})
        for (const EndpointPin& pin : c.pins)
            if (pin.capture == capture)
                ordered.push_back(pin);
    for (size_t i = 0; i < endpoints.size(); ++i)
    {
        const auto& endpoint = endpoints[i];
        EXPECT_TRUE(endpoint.created);
        EXPECT_EQ(endpoint.capture, ordered[i].capture);
        EXPECT_TRUE(test::HasShape(Narrow(endpoint.name), test::kGuidShape)) << Narrow(endpoint.name);
        const std::u16string properties = PropertiesOf(endpoint.capture, endpoint.name);
        const auto values = machine.Registry().Values(properties);
        // Pins the exact number of values, so an extra or a missing one fails here, before the
        // first is read by index.
        ASSERT_EQ(values.size(), 6u);
        EXPECT_EQ(values[0].name, EndpointBuilder::kDevicePathValue);
        EXPECT_EQ(values[0].type, static_cast<ULONG>(REG_SZ));
        EXPECT_EQ(machine.Registry().GetString(properties, EndpointBuilder::kDevicePathValue), u"{1}." + kInstance);
        // The expected bytes come from the same functions the format tests check against literal
        // values. Here the point is that each format value holds the same blob, chosen from this
        // endpoint's own pin.
        const auto bytes = sim::pnp::EncodeFormatValue(sim::pnp::ChooseEndpointFormat(ordered[i]));
        for (std::u16string_view name : EndpointBuilder::kFormatValues)
        {
            auto value = machine.Registry().GetValue(properties, name);
            // Needed before the optional is dereferenced below.
            ASSERT_TRUE(value.has_value()) << Narrow(name);
            EXPECT_EQ(value->type, static_cast<ULONG>(REG_BINARY));
            EXPECT_EQ(value->data, bytes) << Narrow(name);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Filters, EndpointFilterTest,
                         ::testing::Values(FilterCase{"RenderOnly", {kRender}, 1, 0},
                                           FilterCase{"CaptureOnly", {kCapture}, 0, 1},
                                           FilterCase{"Duplex", {kRender, kCapture}, 1, 1},
                                           FilterCase{"TwoRenderPins", {kRender, kCapture, kSecondRender}, 2, 1},
                                           FilterCase{"NoSinkPin", {}, 0, 0}),
                         [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// Only the part up to the last backslash is upper-cased: the instance part keeps its lower-case
// "1a2b3c4d".
TEST(EndpointDevicePath, UpperCasesTheDeviceIdAndKeepsTheInstancePart)
{
    EXPECT_EQ(EndpointBuilder::DevicePathText(u"usb\\vid_7a1f&pid_51b7&mi_00\\6&1a2b3c4d&0&0000"),
              u"{1}.USB\\VID_7A1F&PID_51B7&MI_00\\6&1a2b3c4d&0&0000");
}

TEST_F(EndpointBuilderTest, ASecondBuildKeepsTheEndpointsAndTheUsersFormat)
{
    const auto first = builder.BuildEndpoints(kInstance, {kRender, kCapture});
    ASSERT_EQ(first.size(), 2u);
    // The user (or the driver's default-rate change) rewrote the stored rate.
    const std::u16string properties = PropertiesOf(false, first[0].name);
    // A copy of the stored blob. The rate starts at offset 12, after the 8-byte blob header and
    // the 2-byte format tag and channel count, low byte first. The new 48000 Hz endpoint has 80 BB
    // 00 00 there; writing 00 77 01 over the first three bytes gives 0x00017700, which is 96000.
    auto format = machine.Registry().GetValue(properties, EndpointBuilder::kDeviceFormatValue)->data;
    format[12] = 0x00;
    format[13] = 0x77;
    format[14] = 0x01; // 96000 Hz
    machine.Registry().SetValue(properties, EndpointBuilder::kDeviceFormatValue, REG_BINARY, format);
    // Taken after the rate was changed, so the later comparison fails if a build puts 48000 Hz
    // back.
    const std::string before = sim::pnp::DumpRegistryTree(machine.Registry(), EndpointBuilder::kAudioRoot);

    // Even with other ranges this time, nothing is rewritten.
    const auto second = builder.BuildEndpoints(kInstance, {EndpointPin{false, 0, 8, 32, 32, 8000, 44100}, kCapture});
    ASSERT_EQ(second.size(), 2u);
    // The names match although the render pin now offers 8 channels of 32 bits: an existing
    // endpoint is found by device and direction, not by its format.
    EXPECT_EQ(second[0].name, first[0].name);
    EXPECT_EQ(second[1].name, first[1].name);
    EXPECT_FALSE(second[0].created);
    EXPECT_FALSE(second[1].created);
    EXPECT_EQ(sim::pnp::DumpRegistryTree(machine.Registry(), EndpointBuilder::kAudioRoot), before);

    // A pin the device had no endpoint for yet gets one.
    const auto third = builder.BuildEndpoints(kInstance, {kRender, kCapture, kSecondRender});
    // With render endpoints first, the new one for pin 2 lands at index 1, between the two kept
    // ones. The single stored render key serves the first render pin, and only the second needs a
    // new key.
    ASSERT_EQ(third.size(), 3u);
    EXPECT_FALSE(third[0].created);
    EXPECT_TRUE(third[1].created);
    EXPECT_FALSE(third[2].created);
}

TEST_F(EndpointBuilderTest, OtherDevicesKeysAndStaleKeysStayUntouched)
{
    auto& registry = machine.Registry();
    // This key gets a state value but no Properties subkey, so it has no device path that could
    // tie it to a device.
    const std::u16string stale = FlowKey(false) + u"\\{00000000-0000-0000-0000-000000000001}";
    const std::u16string other = FlowKey(false) + u"\\{00000000-0000-0000-0000-000000000002}";
    const std::u16string mine = FlowKey(true) + u"\\{00000000-0000-0000-0000-000000000003}";
    registry.CreateKeyPath(stale);
    registry.SetDword(stale, u"DeviceState", 4);
    registry.CreateKeyPath(other + u"\\Properties");
    // The same device id as kInstance with another instance part, so matching on the device id
    // alone would wrongly take this key over.
    registry.SetString(other + u"\\Properties", EndpointBuilder::kDevicePathValue,
                       u"{1}.USB\\VID_7A1F&PID_51B7&MI_00\\6&99999999&0&0000");
    // Three bytes are too short for a real format. They have to survive as they are, which shows
    // the builder doesn't repair other devices' values.
    const std::vector<UCHAR> otherFormat = {1, 2, 3};
    registry.SetValue(other + u"\\Properties", EndpointBuilder::kDeviceFormatValue, REG_BINARY, otherFormat);
    // This device's capture endpoint from an earlier life, its path in other letter case and
    // behind another prefix.
    registry.CreateKeyPath(mine + u"\\Properties");
    registry.SetString(mine + u"\\Properties", EndpointBuilder::kDevicePathValue,
                       u"{2}.usb\\vid_7a1f&pid_51b7&mi_00\\6&1A2B3C4D&0&0000");
    auto dump = [&](const std::u16string& key) { return sim::pnp::DumpRegistryTree(registry, key); };
    const std::string staleBefore = dump(stale);
    const std::string otherBefore = dump(other);
    const std::string mineBefore = dump(mine);

    const auto endpoints = builder.BuildEndpoints(kInstance, {kRender, kCapture});
    ASSERT_EQ(endpoints.size(), 2u);
    // Neither render key already there belongs to this device, so a third is made.
    EXPECT_TRUE(endpoints[0].created);
    EXPECT_FALSE(endpoints[1].created);
    // The existing capture key is reused under its old name, so the match ignores both letter case
    // and the number in the prefix. Its dump stays the same too: the old path text isn't rewritten
    // into the current form.
    EXPECT_EQ(endpoints[1].name, u"{00000000-0000-0000-0000-000000000003}");
    EXPECT_EQ(dump(stale), staleBefore);
    EXPECT_EQ(dump(other), otherBefore);
    EXPECT_EQ(dump(mine), mineBefore);
    // The stale key, the other device's key and the new one.
    EXPECT_EQ(registry.SubkeyNames(FlowKey(false)).size(), 3u);
    EXPECT_EQ(registry.SubkeyNames(FlowKey(true)).size(), 1u);
}

// Through Plug and Play: the test driver enables "Wave" at start; the filter's pins come from
// a table here (the port-class driver reads them from the miniport on the machine).
class EndpointArrivalTest : public test::PnpTest
{
protected:
    void SetUp() override
    {
        // Set before any device is plugged in, because the driver enables the interface when it
        // starts a device.
        test::pnp_driver::g_knobs.registerWave = true;
        LoadTestDriver();
        // Replaces the way a filter's pins are read. The lambda holds this fixture's pointer and
        // records each filter it is asked for, so the size of reads counts the arrivals that got
        // as far as reading.
        Pnp().Endpoints().SetFilterReader(
            [this](const platform::km::DeviceInterface& filter, std::vector<EndpointPin>* pins) {
                reads.push_back(filter);
                *pins = filterPins;
                return readStatus;
            });
    }

    std::vector<platform::km::DeviceInterface> reads;
    std::vector<EndpointPin> filterPins{kRender, kCapture};
    // What the reader returns. The pins are filled in either way, so a test that sets a failure
    // here shows that the status decides, not an empty pin list.
    NTSTATUS readStatus = STATUS_SUCCESS;
};

TEST_F(EndpointArrivalTest, TheFirstWaveArrivalMakesTheKeysAndLaterOnesKeepThem)
{
    PDEVICE_OBJECT pdo = Pnp().PlugAndStart(models::DefaultUac20Duplex(), {.port = 2});
    ASSERT_NE(pdo, nullptr);
    const std::u16string instance = Pnp().InstancePath(pdo);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].pdo, pdo);
    EXPECT_EQ(reads[0].referenceString, u"Wave");
    EXPECT_TRUE(IsEqualGUID(reads[0].interfaceClass, KSCATEGORY_AUDIO));
    const auto render = Pnp().Endpoints().EndpointsOf(instance, false);
    const auto capture = Pnp().Endpoints().EndpointsOf(instance, true);
    ASSERT_EQ(render.size(), 1u);
    ASSERT_EQ(capture.size(), 1u);
    const std::string p = Path(pdo);
    // The log order matters: the endpoints appear after the start and the capabilities query have
    // finished. Both ranges include 48000 Hz, so both endpoints get it.
    EXPECT_EQ(test::LinesStartingWith(Pnp().Log(), {"START", "QUERY_CAPABILITIES", "ENDPOINT"}),
              (std::vector<std::string>{
                  "START " + p + " -> 0x00000000",
                  "QUERY_CAPABILITIES " + p + " -> 0x00000000 SurpriseRemovalOK 1",
                  "ENDPOINT Render " + Narrow(render[0]) + " " + p + " pin 0: 2 ch 24/24 bit 48000 Hz",
                  "ENDPOINT Capture " + Narrow(capture[0]) + " " + p + " pin 1: 2 ch 16/16 bit 48000 Hz",
              }));
    const std::string before = sim::pnp::DumpRegistryTree(machine.Registry(), EndpointBuilder::kAudioRoot);

    // The driver registers "Wave" again on its next start, and the unit comes back after
    // being pulled out: the same endpoints, nothing rewritten.
    Pnp().ClearLog();
    // Disable and Start bring a second arrival and the replug a third, hence three reads below.
    // Each one reads the filter again, yet finds the endpoints in place and logs no ENDPOINT line.
    ASSERT_EQ(Pnp().Disable(pdo), STATUS_SUCCESS);
    ASSERT_EQ(Pnp().Start(pdo), STATUS_SUCCESS);
    ASSERT_EQ(Pnp().Remove(pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT again = Pnp().PlugAndStart(models::DefaultUac20Duplex(), {.port = 2});
    ASSERT_NE(again, nullptr);
    // The endpoints are found again by this path, so it has to be the same after the removal for
    // the keys to be kept.
    EXPECT_EQ(Pnp().InstancePath(again), instance);
    EXPECT_EQ(reads.size(), 3u);
    EXPECT_TRUE(test::LinesStartingWith(Pnp().Log(), {"ENDPOINT"}).empty());
    EXPECT_EQ(sim::pnp::DumpRegistryTree(machine.Registry(), EndpointBuilder::kAudioRoot), before);
}

TEST_F(EndpointArrivalTest, OnlyWaveCountsAndAnUnreadableFilterGivesNoKeys)
{
    readStatus = STATUS_INVALID_DEVICE_REQUEST;
    PDEVICE_OBJECT pdo = Pnp().PlugAndStart(models::DefaultUac20Duplex());
    ASSERT_NE(pdo, nullptr);
    // The prefix "ENDPOINT" also matches "ENDPOINTS", so this one-line result shows both that the
    // failure was logged and that no endpoint was.
    EXPECT_EQ(test::LinesStartingWith(Pnp().Log(), {"ENDPOINT"}),
              std::vector<std::string>{"ENDPOINTS " + Path(pdo) + ": filter not read (0xC0000010)"});
    EXPECT_TRUE(machine.Registry().SubkeyNames(FlowKey(false)).empty());

    // Another audio interface of the device is not looked at.
    readStatus = STATUS_SUCCESS;
    // Drops the failed "Wave" read, so that the list stays empty unless "Topology" is read.
    reads.clear();
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, u"Topology");
    UNICODE_STRING link{};
    // Same category as "Wave" and another reference string, so the string alone is what sets the
    // two apart. On success the link's buffer belongs to the caller, who frees it at the end.
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &KSCATEGORY_AUDIO, &reference, &link), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // The arrival isn't even queued. Processing the queue by hand afterwards makes sure that no
    // read was merely delayed.
    EXPECT_EQ(Pnp().Endpoints().PendingArrivals(), 0u);
    Pnp().Endpoints().ProcessArrivals();
    EXPECT_TRUE(reads.empty());
    // The link text is still needed to disable the interface, so this comes before the buffer is
    // freed.
    IoSetDeviceInterfaceState(&link, FALSE);
    RtlFreeUnicodeString(&link);
}

// No reader is set here, so the pins come from the driver's own filter. The capture endpoint has 1
// channel, where the table in the tests above gives 2.
TEST(EndpointsFromPortClass, TheMachineReadsTheRegisteredFiltersPins)
{
    sim::Machine machine;
    auto& pnp = machine.Pnp();
    ASSERT_EQ(pnp.LoadDriver(test::portcls_driver::DriverEntry, test::portcls_driver::kServiceName), STATUS_SUCCESS);
    // Starts as pending so that the success check below proves the call stored a status.
    NTSTATUS status = STATUS_PENDING;
    PDEVICE_OBJECT pdo = pnp.PlugAndStart(models::DefaultUac20Duplex(), {}, &status);
    ASSERT_NE(pdo, nullptr);
    ASSERT_EQ(status, STATUS_SUCCESS);
    const std::string p = Narrow(pnp.InstancePath(pdo));
    const auto render = pnp.Endpoints().EndpointsOf(pnp.InstancePath(pdo), false);
    const auto capture = pnp.Endpoints().EndpointsOf(pnp.InstancePath(pdo), true);
    ASSERT_EQ(render.size(), 1u);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(test::LinesStartingWith(pnp.Log(), {"ENDPOINT"}),
              (std::vector<std::string>{
                  "ENDPOINT Render " + Narrow(render[0]) + " " + p + " pin 0: 2 ch 24/24 bit 48000 Hz",
                  "ENDPOINT Capture " + Narrow(capture[0]) + " " + p + " pin 1: 1 ch 16/16 bit 48000 Hz",
              }));
    // One miniport is alive while the device runs and none after its removal, so reading the pins
    // must not leave a reference behind that keeps it alive.
    EXPECT_EQ(test::portcls_driver::MiniportsAlive(), 1);
    EXPECT_EQ(pnp.Remove(pdo), STATUS_SUCCESS);
    EXPECT_EQ(test::portcls_driver::MiniportsAlive(), 0);
}

} // namespace
