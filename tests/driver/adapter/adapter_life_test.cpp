// The adapter's life through the real entry points: the simulated Plug and Play manager loads
// the driver by its DriverEntry, plugs simulated devices and starts, powers and removes them.
// The adapter of a started device is found through the port-class driver's power registration.
// Covered: the tuning values and their per-device life, the default sample rate on first and
// later starts and its change, QueryInterface with and without native DSD, the DSD switch, the
// power-up of a running direction, the signal-processing modes, and start-up under failed
// allocations and failed device requests followed by removal.
#include "driver/adapter/adapter.h"
#include "driver/miniport/miniport_interfaces.h"
#include "driver/pool_tags.h"
#include "include/device_private.h"
#include "platform/km/device_nodes.h"
#include "platform/km/pool.h"
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/port_class.h"
#include "platform/portcls/port_wave_cyclic.h"
#include "sim/devices/audio_function.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"
#include "tests/driver/support/adapter_test_peer.h"

#include <gtest/gtest.h>

#include <ksmedia.h>
#include <wdmreg.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using sim::devices::UsbDevice;
namespace models = sim::devices::models;
using Peer = CAdapterUsbAudioTestPeer;

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
// SetTuning and Dword write here, and the driver is expected to read its tuning values from the
// same path.
constexpr std::u16string_view kTuningKey = u"\\Registry\\Machine\\SOFTWARE\\QRN\\Sample Device Performance";
constexpr std::u16string_view kAudioRoot =
    u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio";
// StoredRate looks for an endpoint's device format under this value name.
constexpr std::u16string_view kDeviceFormatValue = u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0";
// The request codes by which the tests below recognise, stall or answer the driver's vendor
// requests.
constexpr uint8_t kVendorRequestStreamingMode = 0;
constexpr uint8_t kVendorRequestDeviceStart = 1;

// Statuses are compared as text so that a failed expectation prints 0xC000000D and not a negative
// decimal. The text needs 11 characters with its terminator and fits the array.
std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

// A copy of a model under another vendor ID.
std::shared_ptr<UsbDevice> WithVendor(std::unique_ptr<UsbDevice> model, uint16_t vendor)
{
    sim::devices::DescriptorSet descriptors = model->Descriptors();
    // The vendor ID lies at offsets 8 and 9 of the device descriptor, low byte first: 0x054C is
    // stored as 0x4C, 0x05.
    descriptors.device[8] = static_cast<uint8_t>(vendor & 0xFF);
    descriptors.device[9] = static_cast<uint8_t>(vendor >> 8);
    auto device = std::make_shared<UsbDevice>(model->GetSpeed(), descriptors, model->Name() + " vendor");
    // The descriptors carry neither the model's rates nor its audio request handling, so both are
    // given to the new device separately.
    device->SetSampleRates(model->SampleRates());
    sim::devices::AudioFunction::Attach(*device);
    return device;
}

// Each test gets a machine of its own with the driver loaded and no device plugged. The helpers
// take a device to the point a test needs and reach its registry entries.
class AdapterLifeTest : public ::testing::Test
{
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs without a
    // loaded driver.
    void SetUp() override { ASSERT_EQ(Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS); }

    sim::pnp::PnpManager& Pnp() { return machine.Pnp(); }
    platform::registry::Store& Registry() { return machine.Registry(); }

    // A failed plug is reported but does not stop the test, so callers may still receive null.
    PDEVICE_OBJECT Plug(std::shared_ptr<UsbDevice> device)
    {
        PDEVICE_OBJECT pdo = Pnp().Plug(std::move(device));
        EXPECT_NE(pdo, nullptr);
        return pdo;
    }
    // A failed start is reported and the device object returned all the same. The tests go on to
    // check that AdapterOf finds an adapter.
    PDEVICE_OBJECT PlugAndStart(std::shared_ptr<UsbDevice> device)
    {
        PDEVICE_OBJECT pdo = Plug(std::move(device));
        if (pdo != nullptr)
        {
            EXPECT_EQ(Hex(Pnp().Start(pdo)), Hex(STATUS_SUCCESS));
        }
        return pdo;
    }

    // The path contains the device's instance path, so it can be formed only once the device has
    // been plugged.
    std::u16string HardwareKey(PDEVICE_OBJECT pdo)
    {
        return std::u16string(sim::pnp::PnpManager::kEnumRoot) + u"\\" + Pnp().InstancePath(pdo) +
               u"\\Device Parameters";
    }

    // Can be called repeatedly: the key path is created again each time and the value replaced. A
    // started adapter keeps the values it read at its start, so a change shows only in later
    // starts.
    void SetTuning(std::u16string_view name, ULONG value)
    {
        ASSERT_EQ(Registry().CreateKeyPath(kTuningKey), STATUS_SUCCESS);
        ASSERT_EQ(Registry().SetDword(kTuningKey, name, value), STATUS_SUCCESS);
    }

    // The rate stored in an endpoint's device format.
    std::optional<ULONG> StoredRate(BOOLEAN capture, PCUNICODE_STRING name)
    {
        // Length counts bytes, so it is divided by the size of a character. Passing the count also
        // avoids relying on a terminator.
        std::u16string path = std::u16string(kAudioRoot) + (capture ? u"\\Capture\\" : u"\\Render\\") +
                              std::u16string(name->Buffer, name->Length / sizeof(WCHAR)) + u"\\Properties";
        std::optional<platform::registry::Value> value = Registry().GetValue(path, kDeviceFormatValue);
        // The rate is taken from bytes 12 to 15, so a value shorter than 16 bytes yields nothing.
        if (!value || value->data.size() < 16)
            return std::nullopt;
        ULONG rate = 0;
        // Copied bytewise because the data carries no promise of alignment for a ULONG.
        std::memcpy(&rate, value->data.data() + 12, sizeof(rate));
        return rate;
    }

    sim::Machine machine;
};

// Joins the four values into one string, such as "1 3 1 8", so that a single comparison covers
// them and a failure shows the whole set.
std::string TuningText(const StreamTuningTable& t)
{
    return std::to_string(t.param1) + " " + std::to_string(t.param2) + " " + std::to_string(t.param3) + " " +
           std::to_string(t.param4);
}

// ---------------------------------------------------------------------------------------
// Tuning

struct TuningCase
{
    const char* name;
    // Runs before the device is plugged. A case that writes nothing leaves the key absent.
    std::function<void(platform::registry::Store&)> write; // the tuning key as the case leaves it
    const char* expected;                                  // param1 .. param4
};

// The test framework finds this by argument-dependent lookup, so it has to stay in the namespace
// of the type. Without it a failing case would be printed as raw bytes.
void PrintTo(const TuningCase& c, std::ostream* os)
{
    *os << c.name;
}

class TuningTest : public AdapterLifeTest, public ::testing::WithParamInterface<TuningCase>
{
};

// The registry is written first because the adapter takes its tuning during the start.
TEST_P(TuningTest, DuplexDeviceTakesTheTunedValues)
{
    GetParam().write(Registry());
    PDEVICE_OBJECT pdo = PlugAndStart(models::DefaultUac20Duplex());
    CAdapterUsbAudio* adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(TuningText(adapter->GetTuning()), GetParam().expected);
}

// A counterpart of SetTuning for the case table, whose lambdas have the store but no fixture. The
// results are not checked; a write that failed would show up as a wrong tuning text.
void Dword(platform::registry::Store& r, std::u16string_view name, ULONG value)
{
    r.CreateKeyPath(kTuningKey);
    r.SetDword(kTuningKey, name, value);
}

// The untouched result is "1 3 1 8", and the other rows change one thing against it. A zero falls
// back to the default, while a value above the range is cut to its upper end: 9 becomes 5 for
// param1 and 50 becomes 20 for param4.
const TuningCase kTuningCases[] = {
    {"KeyMissing", [](platform::registry::Store&) {}, "1 3 1 8"},
    {"AllRead",
     [](platform::registry::Store& r) {
         Dword(r, u"param1", 2);
         Dword(r, u"param2", 6);
         Dword(r, u"param3", 3);
         Dword(r, u"param4", 12);
     },
     "2 6 3 12"},
    {"Param1NineIsFive", [](platform::registry::Store& r) { Dword(r, u"param1", 9); }, "5 3 1 8"},
    {"Param2ZeroIsDefault", [](platform::registry::Store& r) { Dword(r, u"param2", 0); }, "1 3 1 8"},
    {"Param4FiftyIsTwenty", [](platform::registry::Store& r) { Dword(r, u"param4", 50); }, "1 3 1 20"},
    {"EmptyKeyGivesDefaults", [](platform::registry::Store& r) { r.CreateKeyPath(kTuningKey); }, "1 3 1 8"},
    {"StringIsMissing",
     [](platform::registry::Store& r) {
         r.CreateKeyPath(kTuningKey);
         // The text "7" must not be converted. A value of the wrong type counts as missing, so
         // param2 stays 3.
         r.SetString(kTuningKey, u"param2", u"7");
     },
     "1 3 1 8"},
    {"EightBytesAreMissing",
     [](platform::registry::Store& r) {
         const UCHAR data[8] = {6, 0, 0, 0, 0, 0, 0, 0};
         r.CreateKeyPath(kTuningKey);
         // Two ways to be unusable: param2 has the wrong type and eight bytes, and param4 has the
         // right type but only the first two bytes of the array.
         r.SetValue(kTuningKey, u"param2", REG_BINARY, data);
         r.SetValue(kTuningKey, u"param4", REG_DWORD, std::span<const UCHAR>(data, 2));
     },
     "1 3 1 8"},
    {"EightByteDwordIsMissing",
     [](platform::registry::Store& r) {
         // The type is right and only the length is wrong. A reader that took the first four bytes
         // would report 2 for both values, where the defaults 1 and 8 are expected.
         const UCHAR data[8] = {2, 0, 0, 0, 0, 0, 0, 0};
         r.CreateKeyPath(kTuningKey);
         r.SetValue(kTuningKey, u"param1", REG_DWORD, data);
         r.SetValue(kTuningKey, u"param4", REG_DWORD, data);
     },
     "1 3 1 8"},
};

// The case name becomes part of the test name, which the framework allows only if it is unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, TuningTest, ::testing::ValuesIn(kTuningCases),
                         [](const ::testing::TestParamInfo<TuningCase>& info) { return info.param.name; });

// One call of QueryPerformanceParameters: what the registry holds, which defaults the caller
// passes, and the flags and values expected back.
struct PerformanceCase
{
    const char* name;
    std::optional<ULONG> frames; // the registry's param1, when present
    std::optional<ULONG> transfers;
    ULONG defaultFrames;
    ULONG defaultTransfers;
    // The correction flags are bits and can be combined; 0 means that nothing was corrected.
    LONG flags;
    ULONG framesOut;
    ULONG transfersOut;
};

void PrintTo(const PerformanceCase& c, std::ostream* os)
{
    *os << c.name;
}

class PerformanceParametersTest : public AdapterLifeTest, public ::testing::WithParamInterface<PerformanceCase>
{
};

TEST_P(PerformanceParametersTest, FlagsTellWhatWasCorrected)
{
    const PerformanceCase& c = GetParam();
    // The key is created even for the case without values. A missing key has a flag of its own,
    // while a missing value in an existing key is reported as 0.
    ASSERT_EQ(Registry().CreateKeyPath(kTuningKey), STATUS_SUCCESS);
    if (c.frames)
        SetTuning(u"param1", *c.frames);
    if (c.transfers)
        SetTuning(u"param2", *c.transfers);
    // A start value that no correct answer contains. The rows with bad defaults expect 99 back,
    // which shows that the outputs were not written.
    ULONG frames = 99;
    ULONG transfers = 99;
    EXPECT_EQ(QueryPerformanceParameters(FALSE, &frames, &transfers, c.defaultFrames, c.defaultTransfers), c.flags);
    EXPECT_EQ(frames, c.framesOut);
    EXPECT_EQ(transfers, c.transfersOut);
}

// The rows fix the upper limits at 5 frames and 20 transfers. Zero takes the caller's default,
// anything above the limit is cut to it, and a missing value takes the default without a flag.
// "BothCorrected" reads 0 and 21 and gets 1 and 20 with both flags set. Defaults outside the
// limits are refused as a whole, even when the registry values are good.
const PerformanceCase kPerformanceCases[] = {
    {"BothAsRead", 2, 4, 1, 3, 0, 2, 4},
    {"BothMissing", std::nullopt, std::nullopt, 1, 3, 0, 1, 3},
    {"FramesZero", 0, 4, 1, 3, PerformanceFramesDefaulted, 1, 4},
    {"FramesSix", 6, 4, 1, 3, PerformanceFramesClamped, 5, 4},
    {"TransfersZero", 2, 0, 1, 3, PerformanceCountDefaulted, 2, 3},
    {"TransfersHuge", 2, 0xFFFFFFFF, 1, 3, PerformanceCountClamped, 2, 20},
    {"BothCorrected", 0, 21, 1, 3, PerformanceFramesDefaulted | PerformanceCountClamped, 1, 20},
    {"DefaultFramesZero", 2, 4, 0, 3, PerformanceBadDefaults, 99, 99},
    {"DefaultFramesSix", 2, 4, 6, 3, PerformanceBadDefaults, 99, 99},
    {"DefaultTransfersTwentyOne", 2, 4, 1, 21, PerformanceBadDefaults, 99, 99},
};

INSTANTIATE_TEST_SUITE_P(Values, PerformanceParametersTest, ::testing::ValuesIn(kPerformanceCases),
                         [](const ::testing::TestParamInfo<PerformanceCase>& info) { return info.param.name; });

// Here the key is missing altogether. The outputs still receive the defaults 1 and 8, so a caller
// can use them despite the flag. A null output pointer is reported ahead of the missing key, which
// both of the last calls would otherwise show.
TEST_F(AdapterLifeTest, PerformanceParametersWithoutKeyOrOutput)
{
    ULONG frames = 0;
    ULONG transfers = 0;
    EXPECT_EQ(QueryPerformanceParameters(TRUE, &frames, &transfers, 1, 8), PerformanceKeyMissing);
    EXPECT_EQ(frames, 1u);
    EXPECT_EQ(transfers, 8u);
    EXPECT_EQ(QueryPerformanceParameters(TRUE, nullptr, &transfers, 1, 8), PerformanceNullOutput);
    EXPECT_EQ(QueryPerformanceParameters(TRUE, &frames, nullptr, 1, 8), PerformanceNullOutput);
}

// Of the three values written, only param4 reaches this device: 2 and 9 are ignored in favour of 4
// and 3, and 11 is taken.
TEST_F(AdapterLifeTest, RenderOnlyDeviceHasFixedRenderTuningAndNoDefaultRate)
{
    SetTuning(u"param1", 2);
    SetTuning(u"param2", 9);
    SetTuning(u"param4", 11);
    PDEVICE_OBJECT pdo = PlugAndStart(models::Uac10RenderOnlySync());
    CAdapterUsbAudio* adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(TuningText(adapter->GetTuning()), "4 3 1 11");
    // Starts at 1 so that the expected 0 proves a write.
    ULONG rate = 1;
    EXPECT_EQ(adapter->GetDefaultSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 0u);
    // Common rates and an odd one get the same answer, so the refusal comes from the kind of
    // device and not from the rate.
    for (ULONG candidate : {32000u, 44100u, 48000u, 12345u})
        EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(candidate)), Hex(STATUS_INVALID_DEVICE_REQUEST)) << candidate;
    EXPECT_EQ(adapter->GetDefaultSampleRate(nullptr), STATUS_INVALID_PARAMETER);
}

// Two devices started and stopped in every order, the tuning key changed between the starts:
// each adapter keeps the values read at its own start and its own physical device object.
struct OrderCase
{
    const char* name;
    // The two flags are independent, which lets the table cover both start orders with both stop
    // orders.
    bool startBFirst;
    bool stopBFirst;
};

void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.name;
}

class TwoDevicesTest : public AdapterLifeTest, public ::testing::WithParamInterface<OrderCase>
{
};

// The two adapters must not share tuning or identity. The key is rewritten between the starts, and
// the checks are repeated on the survivor once the other device is gone.
TEST_P(TwoDevicesTest, EachKeepsItsOwnValues)
{
    const OrderCase& c = GetParam();
    PDEVICE_OBJECT a = Plug(models::DefaultUac20Duplex());
    PDEVICE_OBJECT b = Plug(models::Uac10FullSpeedDuplex());
    ASSERT_TRUE(a && b);
    // From here on, first and second mean the order of starting. The order of stopping is derived
    // separately from a and b.
    PDEVICE_OBJECT first = c.startBFirst ? b : a;
    PDEVICE_OBJECT second = c.startBFirst ? a : b;

    SetTuning(u"param2", 5);
    SetTuning(u"param4", 10);
    ASSERT_EQ(Hex(Pnp().Start(first)), Hex(STATUS_SUCCESS));
    // An adapter that read the key again later, or shared its table with the other one, would now
    // show 7 and 12 for the first device too.
    SetTuning(u"param2", 7);
    SetTuning(u"param4", 12);
    ASSERT_EQ(Hex(Pnp().Start(second)), Hex(STATUS_SUCCESS));

    CAdapterUsbAudio* firstAdapter = AdapterOf(first);
    CAdapterUsbAudio* secondAdapter = AdapterOf(second);
    ASSERT_TRUE(firstAdapter && secondAdapter);
    EXPECT_NE(firstAdapter, secondAdapter);
    EXPECT_EQ(TuningText(firstAdapter->GetTuning()), "1 5 1 10");
    EXPECT_EQ(TuningText(secondAdapter->GetTuning()), "1 7 1 12");
    EXPECT_EQ(firstAdapter->GetPhysicalDeviceObject(), first);
    EXPECT_EQ(secondAdapter->GetPhysicalDeviceObject(), second);
    // The adapter's path is counted in bytes and is turned into characters before the comparison.
    EXPECT_EQ(Pnp().InstancePath(first), std::u16string(firstAdapter->GetInstancePath()->Buffer,
                                                        firstAdapter->GetInstancePath()->Length / sizeof(WCHAR)));

    PDEVICE_OBJECT stopFirst = c.stopBFirst ? b : a;
    PDEVICE_OBJECT stopSecond = c.stopBFirst ? a : b;
    EXPECT_EQ(Hex(Pnp().Remove(stopFirst)), Hex(STATUS_SUCCESS));
    // Looked up afresh through the remaining device, which also shows that removing one device did
    // not drop the other's registration.
    CAdapterUsbAudio* survivor = AdapterOf(stopSecond);
    ASSERT_NE(survivor, nullptr);
    EXPECT_EQ(survivor->GetPhysicalDeviceObject(), stopSecond);
    // With "StartAB_StopAB" the survivor is b, which started second, so "1 7 1 12" is expected.
    // With "StartAB_StopBA" it is a, with "1 5 1 10".
    EXPECT_EQ(TuningText(survivor->GetTuning()), stopSecond == first ? "1 5 1 10" : "1 7 1 12");
    // The last device is disabled and not removed, so both ways of stopping occur in each case.
    EXPECT_EQ(Hex(Pnp().Disable(stopSecond)), Hex(STATUS_SUCCESS));
}

const OrderCase kOrderCases[] = {
    {"StartAB_StopAB", false, false},
    {"StartAB_StopBA", false, true},
    {"StartBA_StopAB", true, false},
    {"StartBA_StopBA", true, true},
};

INSTANTIATE_TEST_SUITE_P(Orders, TwoDevicesTest, ::testing::ValuesIn(kOrderCases),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Default sample rate

TEST_F(AdapterLifeTest, FirstStartTakesLowestRateLaterStartTheEndpointsRate)
{
    // Follows one device through two starts. The first finds no endpoint and falls back to the
    // lowest rate; the second reads the rate from the endpoint that has come into being since.
    PDEVICE_OBJECT pdo = PlugAndStart(models::DefaultUac20Duplex());
    CAdapterUsbAudio* adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);
    ULONG minRate = 0;
    ULONG maxRate = 0;
    ASSERT_EQ(adapter->GetSampleRateRange(&minRate, &maxRate), STATUS_SUCCESS);
    ULONG rate = 0;
    EXPECT_EQ(adapter->GetDefaultSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, minRate);
    EXPECT_FALSE(Peer::EndpointNamesValid(*adapter));
    // The first start leaves the value behind with 0 in it. A later start is recognised by its
    // presence, so the 0 does not mean "not initialized".
    EXPECT_EQ(Registry().GetDword(HardwareKey(pdo), u"initialized"), std::optional<ULONG>(0));
    // GetFormatCapabilities reports the default rate as the least one.
    ULONG channels = 0, minBits = 0, maxBits = 0, low = 0, high = 0;
    ASSERT_EQ(adapter->GetFormatCapabilities(FALSE, &channels, &minBits, &maxBits, &low, &high), STATUS_SUCCESS);
    EXPECT_EQ(low, minRate);

    // The endpoints exist now (the audio endpoint builder made them after the first start).
    ASSERT_EQ(Hex(Pnp().Disable(pdo)), Hex(STATUS_SUCCESS));
    ASSERT_EQ(Hex(Pnp().Start(pdo)), Hex(STATUS_SUCCESS));
    // The pointer from the first start must not be used after the disable, so the adapter is
    // looked up again.
    adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);
    // An empty name would make StoredRate look under a path without an endpoint, so the name is
    // checked first.
    ASSERT_NE(adapter->GetEndpointName(FALSE)->Length, 0);
    std::optional<ULONG> stored = StoredRate(FALSE, adapter->GetEndpointName(FALSE));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(adapter->GetDefaultSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, *stored);
    EXPECT_TRUE(Peer::EndpointNamesValid(*adapter));
}

// "initialized" need only be there: a value of another type or length left by an earlier
// install marks a later start and does not stop the device.
struct InitializedCase
{
    const char* name;
    ULONG type;
    // Raw bytes, so that a row can give a length that does not suit its type.
    std::vector<UCHAR> data;
};

void PrintTo(const InitializedCase& c, std::ostream* os)
{
    *os << c.name;
}

class InitializedValueTest : public AdapterLifeTest, public ::testing::WithParamInterface<InitializedCase>
{
};

// The value is planted between plugging and starting: the hardware key needs the plugged device,
// and the start must already find the value. That makes a very first start look like a later one.
TEST_P(InitializedValueTest, CountsAsPresent)
{
    PDEVICE_OBJECT pdo = Plug(models::DefaultUac20Duplex());
    ASSERT_NE(pdo, nullptr);
    ASSERT_EQ(Registry().SetValue(HardwareKey(pdo), u"initialized", GetParam().type, GetParam().data), STATUS_SUCCESS);
    ASSERT_EQ(Hex(Pnp().Start(pdo)), Hex(STATUS_SUCCESS));
    CAdapterUsbAudio* adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);
    EXPECT_TRUE(Peer::EndpointNamesValid(*adapter));
    // No endpoint is known on this machine yet: no stored rate, no default.
    ULONG rate = 1;
    // The rate begins at 1, so the 0 has to come from the adapter. A real first start would have
    // given the lowest rate instead.
    EXPECT_EQ(adapter->GetDefaultSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 0u);
    // The value is left as it was.
    EXPECT_EQ(Registry().GetValue(HardwareKey(pdo), u"initialized")->type, GetParam().type);
}

// One well-formed value and three that a strict DWORD read would reject, by type or by length. All
// four must count as present.
const InitializedCase kInitializedCases[] = {
    {"Dword", REG_DWORD, {1, 0, 0, 0}},
    {"String", REG_SZ, {'1', 0, 0, 0}},
    {"ShortDword", REG_DWORD, {1, 0}},
    {"Qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Values, InitializedValueTest, ::testing::ValuesIn(kInitializedCases),
                         [](const ::testing::TestParamInfo<InitializedCase>& info) { return info.param.name; });

// Common ground for the tests that change the default rate. They need a device whose endpoints
// exist, and a way to compare the adapter's miniport with the one that is registered.
class DefaultRateTest : public AdapterLifeTest
{
protected:
    // A device on its second start: the endpoints are known and hold a stored rate.
    void StartTwice(std::shared_ptr<UsbDevice> device)
    {
        // The first start marks the device as initialised, and its endpoints appear after it. Only
        // the second start can therefore read a stored rate.
        pdo = PlugAndStart(std::move(device));
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(Hex(Pnp().Disable(pdo)), Hex(STATUS_SUCCESS));
        ASSERT_EQ(Hex(Pnp().Start(pdo)), Hex(STATUS_SUCCESS));
        adapter = AdapterOf(pdo);
        ASSERT_NE(adapter, nullptr);
    }
    // Returns null when no enabled "Wave" exists, as after a withdrawal whose reinstallation
    // failed. The tests use the result mostly to compare addresses.
    PPORTWAVECYCLIC WavePort()
    {
        for (const platform::portcls::SubdeviceInfo& info : platform::portcls::ListSubdevices(pdo))
        {
            if (info.name == u"Wave" && info.enabled)
                return info.port;
        }
        return nullptr;
    }
    ULONG DefaultRate()
    {
        ULONG rate = 0;
        EXPECT_EQ(adapter->GetDefaultSampleRate(&rate), STATUS_SUCCESS);
        return rate;
    }
    // Gives a rate that differs from the current one, since asking for the same rate succeeds
    // without replacing anything: 48000 leads to 96000, and 96000 to 48000.
    ULONG OtherRate() { return DefaultRate() == 96000 ? 48000 : 96000; }
    // The miniport of the registered "Wave", or NULL without one.
    PMINIPORTWAVECYCLICUSBAUDIO RegisteredMiniport()
    {
        // WavePort may be null here; the test below covers that case as well as a port of another
        // kind.
        platform::portcls::CPortWaveCyclic* port = platform::portcls::CPortWaveCyclic::FromUnknown(WavePort());
        if (port == nullptr)
            return nullptr;
        PVOID relay = nullptr;
        if (port->Miniport() != nullptr)
        {
            // Asks for the same interface that the adapter stores, so that the two pointers can be
            // compared directly.
            EXPECT_EQ(port->Miniport()->QueryInterface(IID_IMiniportWaveCyclicUsbAudio, &relay), STATUS_SUCCESS);
        }
        port->Release();
        if (relay == nullptr)
            return nullptr;
        // The query's reference is dropped before returning. The pointer therefore lives only as
        // long as its port keeps the miniport, and the callers merely compare it.
        static_cast<PUNKNOWN>(relay)->Release();
        return static_cast<PMINIPORTWAVECYCLICUSBAUDIO>(relay);
    }

    PDEVICE_OBJECT pdo = nullptr;
    CAdapterUsbAudio* adapter = nullptr;
};

// Runs the change twice, first with the current rate and then with a new one. The first must leave
// port and miniport alone, while the second must replace both and carry the rate into the
// endpoints' stored formats.
TEST_F(DefaultRateTest, ChangeReplacesWaveAndRewritesTheEndpoints)
{
    StartTwice(models::DefaultUac20Duplex());
    const ULONG current = DefaultRate();
    const ULONG next = current == 96000 ? 48000 : 96000;
    // Port and miniport are remembered before the first call, as the later checks compare against
    // these addresses.
    PPORTWAVECYCLIC oldPort = WavePort();
    PMINIPORTWAVECYCLICUSBAUDIO oldMiniport = adapter->GetMiniport();
    ASSERT_NE(oldPort, nullptr);
    ASSERT_NE(oldMiniport, nullptr);

    // The same rate: success and "Wave" untouched.
    EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(current)), Hex(STATUS_SUCCESS));
    EXPECT_EQ(WavePort(), oldPort);
    EXPECT_EQ(adapter->GetMiniport(), oldMiniport);

    EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(next)), Hex(STATUS_SUCCESS));
    EXPECT_EQ(DefaultRate(), next);
    PPORTWAVECYCLIC newPort = WavePort();
    EXPECT_NE(newPort, nullptr);
    EXPECT_NE(newPort, oldPort);
    // The adapter went straight to the new miniport.
    EXPECT_NE(adapter->GetMiniport(), nullptr);
    EXPECT_NE(adapter->GetMiniport(), oldMiniport);
    EXPECT_EQ(StoredRate(FALSE, adapter->GetEndpointName(FALSE)), std::optional<ULONG>(next));
    // The capture endpoint is checked only when the adapter knows its name. The render endpoint is
    // checked unconditionally.
    if (adapter->GetEndpointName(TRUE)->Length != 0)
    {
        EXPECT_EQ(StoredRate(TRUE, adapter->GetEndpointName(TRUE)), std::optional<ULONG>(next));
    }
}

// The change as user mode makes it: the sample-rate property on the "Wave" filter, whose
// subdevice is withdrawn and installed anew from inside the request.
TEST_F(DefaultRateTest, ChangeFromInsideAFilterRequest)
{
    // The request being served belongs to the subdevice that the change takes away. The call has
    // to return normally, the old handle must still close, and a newly opened filter must report
    // the new rate.
    StartTwice(models::DefaultUac20Duplex());
    const ULONG next = DefaultRate() == 96000 ? 48000 : 96000;
    std::vector<platform::portcls::SubdeviceInfo> before = platform::portcls::ListSubdevices(pdo);
    ASSERT_EQ(before.size(), 1u);
    HANDLE filter = nullptr;
    ASSERT_EQ(platform::portcls::OpenFilter(before[0].symbolicLink, GENERIC_READ | GENERIC_WRITE, &filter),
              STATUS_SUCCESS);
    // The list is emptied so that the test holds no record of the old subdevice while it is being
    // replaced.
    before.clear();

    // The rate follows the property header directly. The same rate is also passed in the value
    // buffer, so both places agree.
    struct
    {
        KSPROPERTY property;
        ULONG rate;
    } request = {{KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE, KSPROPERTY_TYPE_SET}, next};
    ULONG value = next;
    ULONG bytes = 0;
    EXPECT_EQ(Hex(platform::portcls::SendProperty(filter, &request, sizeof(request), &value, sizeof(value), &bytes)),
              Hex(STATUS_SUCCESS));
    EXPECT_EQ(DefaultRate(), next);
    EXPECT_NE(adapter->GetMiniport(), nullptr);
    // The old filter's handle stays open on the withdrawn subdevice; the new one serves.
    EXPECT_EQ(platform::portcls::CloseFilter(filter), STATUS_SUCCESS);
    std::vector<platform::portcls::SubdeviceInfo> after = platform::portcls::ListSubdevices(pdo);
    // Still exactly one: the subdevice was replaced and no second one was added beside it.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0].enabled);
    ASSERT_EQ(platform::portcls::OpenFilter(after[0].symbolicLink, GENERIC_READ, &filter), STATUS_SUCCESS);
    after.clear();
    // Zeroed, so the default rate compared below must have been written by the request.
    DeviceSampleRateInfo info = {};
    // The same structure is used again for the read, but only the size of the property part is
    // passed, so the rate behind it plays no role.
    request.property.Flags = KSPROPERTY_TYPE_GET;
    EXPECT_EQ(Hex(platform::portcls::SendProperty(filter, &request.property, sizeof(request.property), &info,
                                                  sizeof(info), &bytes)),
              Hex(STATUS_SUCCESS));
    EXPECT_EQ(info.DefaultRate, next);
    EXPECT_EQ(platform::portcls::CloseFilter(filter), STATUS_SUCCESS);
}

// Pins the order of the checks. An unsupported rate is an invalid parameter, the current rate
// succeeds even without a miniport, and only a real change fails for want of one.
TEST_F(DefaultRateTest, StatusOrder)
{
    StartTwice(models::DefaultUac20Duplex());
    const ULONG current = DefaultRate();
    EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(12345)), Hex(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(DefaultRate(), current);
    // Without a miniport there is nothing to replace; the same rate still succeeds first.
    PMINIPORTWAVECYCLICUSBAUDIO miniport = adapter->GetMiniport();
    // Done through the peer because SetMiniport ignores null and could not clear the pointer.
    Peer::ForgetMiniport(*adapter);
    EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(current)), Hex(STATUS_SUCCESS));
    EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(current == 96000 ? 48000 : 96000)), Hex(STATUS_DEVICE_NOT_READY));
    EXPECT_EQ(DefaultRate(), current);
    // Puts the real miniport back, so that the adapter ends the test in the state in which it
    // began.
    adapter->SetMiniport(miniport);
}

// A null argument reports success but changes nothing, so the status alone does not tell whether a
// miniport was stored.
TEST_F(DefaultRateTest, NullMiniportIsIgnored)
{
    StartTwice(models::DefaultUac20Duplex());
    PMINIPORTWAVECYCLICUSBAUDIO miniport = adapter->GetMiniport();
    ASSERT_NE(miniport, nullptr);
    EXPECT_EQ(Hex(adapter->SetMiniport(nullptr)), Hex(STATUS_SUCCESS));
    EXPECT_EQ(adapter->GetMiniport(), miniport);
}

// A miniport whose "Wave" cannot be withdrawn (here one initialised on the adapter without a
// port, so it has nothing to withdraw) stays the adapter's: no second "Wave" is installed beside
// the registered one, and the default rate and the endpoints' formats stay as they were.
TEST_F(DefaultRateTest, FailedWithdrawalKeepsTheMiniportAndTheRate)
{
    // Keeps the registered miniport, the port and the stored rate for the comparisons after the
    // failed change.
    StartTwice(models::DefaultUac20Duplex());
    const ULONG current = DefaultRate();
    const ULONG next = OtherRate();
    PMINIPORTWAVECYCLICUSBAUDIO registered = adapter->GetMiniport();
    PPORTWAVECYCLIC port = WavePort();
    ASSERT_NE(port, nullptr);
    const std::optional<ULONG> stored = StoredRate(FALSE, adapter->GetEndpointName(FALSE));
    ASSERT_TRUE(stored.has_value());

    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(CreateMiniportWaveCyclicUsbAudio(&unknown, CLSID_PortWaveCyclic, nullptr, NonPagedPool), STATUS_SUCCESS);
    auto* portless = static_cast<PMINIPORTWAVECYCLIC>(unknown);
    // Init makes the new miniport the adapter's current one, as the check below confirms. From
    // here on the adapter names a miniport that the registered "Wave" does not use.
    ASSERT_EQ(portless->Init(static_cast<IAdapterUsbAudio*>(adapter), nullptr, nullptr), STATUS_SUCCESS);
    PMINIPORTWAVECYCLICUSBAUDIO kept = adapter->GetMiniport();
    ASSERT_NE(kept, registered);

    // Success is returned although nothing changed, so the outcome has to be read from the
    // miniport, the rate, the stored format and the list of subdevices.
    EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(next)), Hex(STATUS_SUCCESS));
    EXPECT_EQ(adapter->GetMiniport(), kept);
    EXPECT_EQ(DefaultRate(), current);
    EXPECT_EQ(StoredRate(FALSE, adapter->GetEndpointName(FALSE)), stored);
    std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
    ASSERT_EQ(subdevices.size(), 1u);
    EXPECT_EQ(subdevices[0].port, port);
    subdevices.clear();

    // Must come before the release, or the adapter would be left naming a miniport that this test
    // has just let go.
    adapter->SetMiniport(registered);
    portless->Release();
}

// The default rate reads 0 here, yet setting 0 is refused as well. The kind of device is therefore
// judged before the shortcut for an unchanged rate.
TEST_F(DefaultRateTest, DeviceWithoutSharedClockRefusesChanges)
{
    pdo = PlugAndStart(models::SeparateClocksDuplex());
    adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(DefaultRate(), 0u);
    EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(48000)), Hex(STATUS_INVALID_DEVICE_REQUEST));
    EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(0)), Hex(STATUS_INVALID_DEVICE_REQUEST));
}

// A failed reinstallation is tried once more; when both fail, the withdrawn miniport is
// forgotten so that no one calls it.
TEST_F(DefaultRateTest, FailedReinstallIsRetriedOnce)
{
    StartTwice(models::DefaultUac20Duplex());
    const ULONG next = DefaultRate() == 96000 ? 48000 : 96000;
    // Only the first allocation with this tag fails, so the first attempt at the new port is lost
    // and the second goes through.
    platform::km::Pool::Get().Injector().FailNth(1, platform::portcls::kPortTag);
    EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(next)), Hex(STATUS_SUCCESS));
    // Disarmed before the checks, so that no failure left in the injector reaches them or the
    // teardown.
    platform::km::Pool::Get().Injector().Disarm();
    EXPECT_NE(WavePort(), nullptr);
    EXPECT_NE(adapter->GetMiniport(), nullptr);
}

// An installation that fails once its miniport's Init ran (the device interface of "Wave"
// cannot be registered) leaves that miniport unregistered: the adapter then names no miniport,
// or the one a retry registered.
struct InterfaceFailureCase
{
    const char* name;
    bool atStart; // else at the reinstallation of a rate change
    // True fails every registration, so that a retry fails as well; false fails just the first
    // one.
    bool everyTime;
    bool registered; // a "Wave" is registered in the end
};

void PrintTo(const InterfaceFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class InterfaceFailureTest : public DefaultRateTest, public ::testing::WithParamInterface<InterfaceFailureCase>
{
};

// Whichever way the installation failed, the adapter must name exactly the miniport that the
// registered port holds, or none when there is no such port.
TEST_P(InterfaceFailureTest, AdapterNamesNoneOrTheRegisteredMiniport)
{
    const InterfaceFailureCase& c = GetParam();
    platform::km::FaultInjector& injector = platform::km::Pool::Get().Injector();
    if (c.atStart)
    {
        pdo = Plug(models::DefaultUac20Duplex());
        ASSERT_NE(pdo, nullptr);
        // Armed after the plug, so that the first registration to fail is one made during the
        // start.
        c.everyTime ? injector.FailEvery(1, platform::km::kInterfaceNameTag)
                    : injector.FailNth(1, platform::km::kInterfaceNameTag);
        // The start succeeds even though "Wave" could not be installed; the device then runs
        // without it.
        EXPECT_EQ(Hex(Pnp().Start(pdo)), Hex(STATUS_SUCCESS));
        injector.Disarm();
        adapter = AdapterOf(pdo);
        ASSERT_NE(adapter, nullptr);
    }
    else
    {
        StartTwice(models::DefaultUac20Duplex());
        const ULONG next = OtherRate();
        c.everyTime ? injector.FailEvery(1, platform::km::kInterfaceNameTag)
                    : injector.FailNth(1, platform::km::kInterfaceNameTag);
        EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(next)), Hex(STATUS_SUCCESS));
        injector.Disarm();
        // The new rate is kept whether or not "Wave" came back.
        EXPECT_EQ(DefaultRate(), next);
    }
    EXPECT_EQ(WavePort() != nullptr, c.registered);
    // Compares two independent sources, and both may be null. The next check then settles whether
    // null was right for this case.
    EXPECT_EQ(adapter->GetMiniport(), RegisteredMiniport());
    EXPECT_EQ(adapter->GetMiniport() != nullptr, c.registered);
    // Without a miniport a change has nothing to replace; with one it replaces it.
    EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(OtherRate())),
              Hex(c.registered ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY));
}

// A single failure at the start is final, while the same failure during a rate change is made good
// by the retry. That is why "AtStart" ends without "Wave" and "AtReinstallRetried" ends with it.
const InterfaceFailureCase kInterfaceFailureCases[] = {
    {"AtStart", true, false, false},
    {"AtStartEveryTime", true, true, false},
    {"AtReinstallRetried", false, false, true},
    {"AtReinstallEveryTime", false, true, false},
};

INSTANTIATE_TEST_SUITE_P(Installations, InterfaceFailureTest, ::testing::ValuesIn(kInterfaceFailureCases),
                         [](const ::testing::TestParamInfo<InterfaceFailureCase>& info) { return info.param.name; });

// A caller of the miniport as the engines are: it reads the adapter's pointer once, checks it
// and calls it. It runs at each announcement of the swap, inside SetDefaultSampleRate (the old
// "Wave" withdrawn, the new one arriving), and finds the old miniport (alive across the swap)
// while the old "Wave" goes and the registered new one when it arrives; never a miniport that
// is gone or unregistered.
struct SwapCase
{
    const char* name;
    // The number stands for no failure, one failure, or failure of every attempt: any value above
    // 1 arms the injector for all registrations.
    ULONG interfaceFailures; // registrations of the device interface failed, from the first
    bool registered;
};

void PrintTo(const SwapCase& c, std::ostream* os)
{
    *os << c.name;
}

class SwapTest : public DefaultRateTest, public ::testing::WithParamInterface<SwapCase>
{
};

// The subscriber runs inside SetDefaultSampleRate, at moments the test could not reach from
// outside, and notes which miniport the adapter offers at each of them.
TEST_P(SwapTest, CallerFindsTheOldOrTheRegisteredMiniport)
{
    const SwapCase& c = GetParam();
    StartTwice(models::DefaultUac20Duplex());
    PMINIPORTWAVECYCLICUSBAUDIO old = adapter->GetMiniport();
    ASSERT_NE(old, nullptr);
    struct Seen
    {
        // False for the withdrawal of the old "Wave", true for the arrival of the new one.
        bool arrived;
        PMINIPORTWAVECYCLICUSBAUDIO miniport;
    };
    std::vector<Seen> seen;
    // The callback refers to local variables of this test, so the subscription has to end before
    // they go out of scope.
    const int cookie =
        platform::km::SubscribeDeviceInterfaces([&](const platform::km::DeviceInterface& changed, bool arrived) {
            // Announcements of other devices and of other subdevices are left out, otherwise the
            // count below would not hold.
            if (changed.pdo != pdo || changed.referenceString != u"Wave")
                return;
            // Read once and then used, as a real caller would do. Calling into the object, and not
            // merely comparing its address, exercises the claim that it is still alive.
            PMINIPORTWAVECYCLICUSBAUDIO miniport = adapter->GetMiniport();
            if (miniport != nullptr)
                miniport->IsAsioActive(FALSE);
            seen.push_back({arrived, miniport});
        });
    if (c.interfaceFailures == 1)
        platform::km::Pool::Get().Injector().FailNth(1, platform::km::kInterfaceNameTag);
    else if (c.interfaceFailures > 1)
        platform::km::Pool::Get().Injector().FailEvery(1, platform::km::kInterfaceNameTag);
    EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(OtherRate())), Hex(STATUS_SUCCESS));
    platform::km::Pool::Get().Injector().Disarm();
    platform::km::UnsubscribeDeviceInterfaces(cookie);

    PMINIPORTWAVECYCLICUSBAUDIO registered = RegisteredMiniport();
    EXPECT_EQ(registered != nullptr, c.registered);
    EXPECT_NE(registered, old);
    // A failed registration announces nothing, so an installation that needed the retry gives two
    // entries just like one that worked at once. Without an installation only the withdrawal is
    // seen.
    ASSERT_EQ(seen.size(), c.registered ? 2u : 1u);
    EXPECT_FALSE(seen[0].arrived);
    EXPECT_EQ(seen[0].miniport, old);
    if (c.registered)
    {
        EXPECT_TRUE(seen[1].arrived);
        EXPECT_EQ(seen[1].miniport, registered);
    }
    // Checked again after the change, because the adapter must not keep a miniport from a failed
    // attempt.
    EXPECT_EQ(adapter->GetMiniport(), registered);
}

const SwapCase kSwapCases[] = {
    {"Installed", 0, true},
    {"InstalledOnTheRetry", 1, true},
    {"NotInstalled", 2, false},
};

INSTANTIATE_TEST_SUITE_P(Swaps, SwapTest, ::testing::ValuesIn(kSwapCases),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return info.param.name; });

// With every port allocation failing, the first attempt and its retry are both lost. The call
// still succeeds and the new rate stays in force, but the adapter has neither port nor miniport.
TEST_F(DefaultRateTest, ReinstallFailingTwiceForgetsTheMiniport)
{
    StartTwice(models::DefaultUac20Duplex());
    const ULONG next = DefaultRate() == 96000 ? 48000 : 96000;
    platform::km::Pool::Get().Injector().FailEvery(1, platform::portcls::kPortTag);
    EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(next)), Hex(STATUS_SUCCESS));
    platform::km::Pool::Get().Injector().Disarm();
    EXPECT_EQ(WavePort(), nullptr);
    EXPECT_EQ(adapter->GetMiniport(), nullptr);
    EXPECT_EQ(DefaultRate(), next);
    // A later change has no miniport to replace.
    EXPECT_EQ(Hex(adapter->SetDefaultSampleRate(next == 96000 ? 48000 : 96000)), Hex(STATUS_DEVICE_NOT_READY));
}

// ---------------------------------------------------------------------------------------
// Interfaces and DSD

struct DsdCase
{
    const char* name;
    std::optional<ULONG> stored; // "DSDNativeModeSupported", when present
    bool deviceRefusesModeRequest;
    bool native;
};

void PrintTo(const DsdCase& c, std::ostream* os)
{
    *os << c.name;
}

class QueryInterfaceTest : public AdapterLifeTest, public ::testing::WithParamInterface<DsdCase>
{
};

// Checks that the DSD interface, IsSupported and SetDsdMode agree with each other on the same
// device.
TEST_P(QueryInterfaceTest, AnswersDsdOnlyOnNativeDevices)
{
    const DsdCase& c = GetParam();
    std::shared_ptr<UsbDevice> device = models::DefaultUac20Duplex();
    if (c.deviceRefusesModeRequest)
    {
        // Scripted before the plug, so the refusal is in force by the time the start probes the
        // device.
        device->Script(
            sim::devices::AudioFunction::VendorRequestMatch(kVendorRequestStreamingMode, models::kRenderInterface),
            sim::devices::ScriptedAnswer::Stall(), UsbDevice::kForever);
    }
    PDEVICE_OBJECT pdo = Plug(device);
    ASSERT_NE(pdo, nullptr);
    if (c.stored)
    {
        // Written before the start, because that is when the adapter decides on native support.
        ASSERT_EQ(Registry().SetDword(HardwareKey(pdo), u"DSDNativeModeSupported", *c.stored), STATUS_SUCCESS);
    }
    ASSERT_EQ(Hex(Pnp().Start(pdo)), Hex(STATUS_SUCCESS));
    CAdapterUsbAudio* adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);
    PUNKNOWN unknown = static_cast<IAdapterUsbAudio*>(adapter);

    struct
    {
        // The other interfaces must be answered whatever the case; only the DSD entry follows it.
        // The last one is an interface that the adapter does not have.
        const GUID* id;
        bool answered;
    } const queries[] = {
        {&IID_IUnknown, true},    {&IID_IAdapterUsbAudio, true},   {&IID_IAdapterPowerManagement, true},
        {&IID_ITimingSink, true}, {&IID_IDsdNativeMode, c.native}, {&IID_IMiniportWaveCyclic, false},
    };
    for (const auto& query : queries)
    {
        // Preset to a value other than null, so that the null expected after a refused query must
        // have been written by the adapter.
        PVOID answer = reinterpret_cast<PVOID>(1);
        NTSTATUS status = unknown->QueryInterface(*query.id, &answer);
        EXPECT_EQ(NT_SUCCESS(status), query.answered);
        if (query.answered)
        {
            ASSERT_NE(answer, nullptr);
            // Each answered query adds a reference. Leaving one out would keep the adapter alive
            // past the removal of its device.
            static_cast<PUNKNOWN>(answer)->Release();
        }
        else
        {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(answer, nullptr);
        }
    }
    EXPECT_EQ(adapter->IsSupported() != 0, c.native);
    if (!c.native)
    {
        EXPECT_EQ(Hex(adapter->SetDsdMode(1)), Hex(STATUS_NOT_SUPPORTED));
    }
    // The timing sink asks for no further reports.
    EXPECT_FALSE(adapter->OnPosition(10, 400));
}

// A stored value settles the matter and the device's own answer no longer counts: 0 disables a
// capable device and 1 enables one that refuses the request. Only without a stored value does
// probing decide.
const DsdCase kDsdCases[] = {
    {"ProbedAccepted", std::nullopt, false, true},
    {"ProbedRefused", std::nullopt, true, false},
    {"StoredZeroOnCapableDevice", 0, false, false},
    {"StoredOneOnRefusingDevice", 1, true, true},
};

INSTANTIATE_TEST_SUITE_P(Devices, QueryInterfaceTest, ::testing::ValuesIn(kDsdCases),
                         [](const ::testing::TestParamInfo<DsdCase>& info) { return info.param.name; });

// What reached the device during a DSD switch: mode requests and SET_INTERFACE on the render
// interface, in order.
std::vector<std::string> SwitchRequests(const UsbDevice& device)
{
    // Requests of other kinds are left out, so the expected lists stay short. Mode requests are
    // kept for whichever interface they address, alternate settings for the render interface only.
    std::vector<std::string> lines;
    for (const sim::devices::SetupRecord& record : device.SetupLog())
    {
        const sim::devices::SetupPacket& s = record.setup;
        // 0x41 is a vendor request to an interface and 0x01 a standard one, both from host to
        // device. Request 11 of the standard kind is SET_INTERFACE, with the alternate in wValue
        // and the interface in the low byte of wIndex.
        if (s.bmRequestType == 0x41 && s.bRequest == kVendorRequestStreamingMode)
            lines.push_back("mode " + std::to_string(s.wValue) + " if " + std::to_string(s.wIndex & 0xFF));
        else if (s.bmRequestType == 0x01 && s.bRequest == 11 && (s.wIndex & 0xFF) == models::kRenderInterface)
            lines.push_back("alt " + std::to_string(s.wValue));
    }
    return lines;
}

struct DsdSwitchCase
{
    const char* name;
    uint16_t vendor;
    // "alt N" is a placeholder: the alternate chosen by the opened format is known only at run
    // time and is filled in by the test.
    std::vector<std::string> expected;
};

void PrintTo(const DsdSwitchCase& c, std::ostream* os)
{
    *os << c.name;
}

class DsdSwitchTest : public AdapterLifeTest, public ::testing::WithParamInterface<DsdSwitchCase>
{
};

// Watches a switch from outside, on the device: which requests arrive, in what order, and whether
// the adapter mutex is held meanwhile.
TEST_P(DsdSwitchTest, RenderInterfaceAroundTheSwitch)
{
    std::shared_ptr<UsbDevice> device = WithVendor(models::DefaultUac20Duplex(), GetParam().vendor);
    PDEVICE_OBJECT pdo = PlugAndStart(device);
    CAdapterUsbAudio* adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);
    ASSERT_TRUE(adapter->IsDsdNativeModeSupported());
    // Opens the render direction so that its interface stands on an alternate other than 0.
    // Without that, closing and reopening it around the switch could not be told apart from
    // leaving it alone.
    ASSERT_EQ(Peer::Open(*adapter, FALSE, 2, 24, 48000), STATUS_SUCCESS);
    const std::optional<uint8_t> selected = device->CurrentAlternate(models::kRenderInterface);
    ASSERT_TRUE(selected.has_value());
    ASSERT_NE(*selected, 0);

    // The mode request runs under the adapter mutex.
    std::vector<LONG> mutexStates;
    PRKMUTEX mutex = Peer::Mutex(*adapter);
    device->SetRequestHandler({sim::devices::RequestType::Vendor, sim::devices::Recipient::Interface,
                               kVendorRequestStreamingMode, sim::devices::RequestKey::kAny},
                              [&](const sim::devices::SetupPacket&, std::span<const uint8_t>) {
                                  mutexStates.push_back(KeReadStateMutex(mutex));
                                  return sim::devices::ControlReply::Ack();
                              });

    // The current mode: nothing is sent.
    device->ClearSetupLog();
    EXPECT_EQ(Hex(adapter->SetDsdMode(0)), Hex(STATUS_SUCCESS));
    EXPECT_TRUE(SwitchRequests(*device).empty());

    device->ClearSetupLog();
    EXPECT_EQ(Hex(adapter->SetDsdMode(1)), Hex(STATUS_SUCCESS));
    std::vector<std::string> expected = GetParam().expected;
    for (std::string& line : expected)
    {
        if (line == "alt N")
            line = "alt " + std::to_string(*selected);
    }
    EXPECT_EQ(SwitchRequests(*device), expected);
    EXPECT_EQ(device->CurrentAlternate(models::kRenderInterface), selected);
    // An empty list would let the loop below pass without having checked a request.
    ASSERT_FALSE(mutexStates.empty());
    for (LONG state : mutexStates)
        EXPECT_LE(state, 0) << "mode request outside the adapter mutex";
    // The mutex has been released again by the time the call returns.
    EXPECT_EQ(KeReadStateMutex(mutex), 1);
}

// The first vendor's device has its render interface closed before the two mode requests and
// reopened after them. The second gets the mode requests alone, so its alternate must not move at
// any point.
const DsdSwitchCase kDsdSwitchCases[] = {
    {"ReopensRender", models::kVendorZolva, {"alt 0", "mode 1 if 1", "mode 1 if 2", "alt N"}},
    {"Vendor054CKeepsRenderSelected", 0x054C, {"mode 1 if 1", "mode 1 if 2"}},
};

INSTANTIATE_TEST_SUITE_P(Vendors, DsdSwitchTest, ::testing::ValuesIn(kDsdSwitchCases),
                         [](const ::testing::TestParamInfo<DsdSwitchCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Power

TEST_F(AdapterLifeTest, PowerUpReopensTheInterfaceOfARunningDirection)
{
    // Both directions are opened, but only render is marked as running. After a trip through D3
    // the render interface must be back on its alternate and the capture interface on 0.
    std::shared_ptr<UsbDevice> device = models::DefaultUac20Duplex();
    PDEVICE_OBJECT pdo = PlugAndStart(device);
    CAdapterUsbAudio* adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(Peer::Open(*adapter, FALSE, 2, 24, 48000), STATUS_SUCCESS);
    ASSERT_EQ(Peer::Open(*adapter, TRUE, 2, 24, 48000), STATUS_SUCCESS);
    // Remembered before the power-down, as the value that the power-up has to restore.
    const std::optional<uint8_t> render = device->CurrentAlternate(models::kRenderInterface);
    ASSERT_NE(render.value_or(0), 0);
    // A paused render stream: its thread runs. The capture's stopped, its interface left open.
    Peer::SetThreadRunning(*adapter, FALSE, true);
    // The device-start request of the power-up runs under the adapter mutex.
    std::vector<LONG> mutexStates;
    PRKMUTEX mutex = Peer::Mutex(*adapter);
    device->SetRequestHandler({sim::devices::RequestType::Vendor, sim::devices::Recipient::Interface,
                               kVendorRequestDeviceStart, sim::devices::RequestKey::kAny},
                              [&](const sim::devices::SetupPacket&, std::span<const uint8_t>) {
                                  mutexStates.push_back(KeReadStateMutex(mutex));
                                  return sim::devices::ControlReply::Ack();
                              });

    ASSERT_EQ(Hex(Pnp().SetPower(pdo, PowerDeviceD3)), Hex(STATUS_SUCCESS));
    EXPECT_EQ(adapter->GetPowerState(), PowerDeviceD3);
    // Powering down sends no device-start request, so the entries counted later all stem from the
    // power-up.
    EXPECT_TRUE(mutexStates.empty());
    ASSERT_EQ(Hex(Pnp().SetPower(pdo, PowerDeviceD0)), Hex(STATUS_SUCCESS));
    EXPECT_EQ(adapter->GetPowerState(), PowerDeviceD0);
    // One device-start request per streaming interface.
    EXPECT_EQ(mutexStates.size(), 2u);
    for (LONG state : mutexStates)
        EXPECT_LE(state, 0) << "device start outside the adapter mutex";
    // Reads 1 once the mutex is free, so the power-up did not keep it.
    EXPECT_EQ(KeReadStateMutex(mutex), 1);
    EXPECT_EQ(device->CurrentAlternate(models::kRenderInterface), render);
    EXPECT_EQ(device->CurrentAlternate(models::kCaptureInterface), std::optional<uint8_t>(0));
    // Taken back before the machine is torn down, since the test set this mark itself.
    Peer::SetThreadRunning(*adapter, FALSE, false);
}

// Each of the four device states is acceptable to the query. The query only asks, and the state
// actually held is checked at the end.
TEST_F(AdapterLifeTest, PowerQueriesAndCapabilities)
{
    PDEVICE_OBJECT pdo = PlugAndStart(models::DefaultUac20Duplex());
    CAdapterUsbAudio* adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);
    for (DEVICE_POWER_STATE state : {PowerDeviceD0, PowerDeviceD1, PowerDeviceD2, PowerDeviceD3})
    {
        POWER_STATE query;
        query.DeviceState = state;
        EXPECT_EQ(adapter->QueryPowerChangeState(query), STATUS_SUCCESS);
    }
    std::optional<DEVICE_CAPABILITIES> caps = Pnp().Capabilities(pdo);
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->SurpriseRemovalOK, 1u);
    // A state outside D0..D3 is ignored.
    POWER_STATE odd;
    // The valid states run from 1 for D0 to 4 for D3, so 7 lies outside them and the adapter must
    // remain in D0.
    odd.DeviceState = static_cast<DEVICE_POWER_STATE>(7);
    adapter->PowerChangeState(odd);
    EXPECT_EQ(adapter->GetPowerState(), PowerDeviceD0);
}

// ---------------------------------------------------------------------------------------
// Pins

TEST_F(AdapterLifeTest, SignalProcessingModes)
{
    PDEVICE_OBJECT pdo = PlugAndStart(models::DefaultUac20Duplex());
    CAdapterUsbAudio* adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);
    PPCFILTER_DESCRIPTOR description = adapter->GetFilterDescriptor();
    // The largest ULONG stands for "not found" and cannot be mistaken for a pin index.
    ULONG streaming = ULONG(-1);
    ULONG bridge = ULONG(-1);
    for (ULONG pin = 0; pin < description->PinCount; ++pin)
    {
        // Sorts the pins into bridge and the rest. When there are several of a kind, the last one
        // is kept; any of them would serve the cases below.
        const ULONG communication = adapter->GetPinRecord(pin)->Descriptor.KsPinDescriptor.Communication;
        (communication == KSPIN_COMMUNICATION_BRIDGE ? bridge : streaming) = pin;
    }
    ASSERT_NE(streaming, ULONG(-1));
    ASSERT_NE(bridge, ULONG(-1));
    // The pin count is the first index beyond the last pin, the nearest wrong one.
    EXPECT_EQ(adapter->GetPinRecord(description->PinCount), nullptr);

    struct Case
    {
        const char* name;
        ULONG pin;
        bool array;
        // The count works in both directions: the caller passes the room in its array and gets
        // back the number of modes, or 0 when the pin has none to report.
        ULONG countIn;
        NTSTATUS status;
        ULONG countOut;
    } const cases[] = {
        {"StreamingCountQuery", streaming, false, 0, STATUS_SUCCESS, 1},
        {"StreamingArray", streaming, true, 4, STATUS_SUCCESS, 1},
        {"StreamingArrayOfNone", streaming, true, 0, STATUS_BUFFER_TOO_SMALL, 1},
        {"Bridge", bridge, true, 4, STATUS_NOT_SUPPORTED, 0},
        {"OutsideThePins", description->PinCount, true, 4, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases)
    {
        // Zeroed for each case, so the raw mode can be found in the first entry only if this call
        // wrote it.
        GUID modes[4] = {};
        ULONG count = c.countIn;
        EXPECT_EQ(Hex(adapter->GetSignalProcessingModes(c.pin, c.array ? modes : nullptr, &count)), Hex(c.status))
            << c.name;
        EXPECT_EQ(count, c.countOut) << c.name;
        // Both directions are tested: the mode must be there after a successful call with an
        // array, and must be absent after a failure or a mere size query.
        EXPECT_EQ(IsEqualGUID(modes[0], AUDIO_SIGNALPROCESSING_MODE_RAW), c.array && NT_SUCCESS(c.status)) << c.name;
    }
    EXPECT_EQ(adapter->GetSignalProcessingModes(streaming, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(AdapterLifeTest, PinDirectionsAndFormats)
{
    // Compares the adapter's idea of a pin's direction with the terminal behind the pin, whose
    // identifier is known from the device model.
    PDEVICE_OBJECT pdo = PlugAndStart(models::DefaultUac20Duplex());
    CAdapterUsbAudio* adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);
    PPCFILTER_DESCRIPTOR description = adapter->GetFilterDescriptor();
    int capture = 0;
    int render = 0;
    for (ULONG pin = 0; pin < description->PinCount; ++pin)
    {
        CUSBAudioTerminal* terminal = adapter->GetPinRecord(pin)->Terminal;
        ASSERT_NE(terminal, nullptr);
        const BOOLEAN isCapture = adapter->IsCapturePin(pin);
        // The capture chain runs from line in (4) to the USB output terminal (6).
        const bool captureTerminal =
            terminal->GetID() == models::kLineInputTerminalId || terminal->GetID() == models::kUsbOutputTerminalId;
        EXPECT_EQ(isCapture != 0, captureTerminal) << "pin " << pin;
        (isCapture ? capture : render) += 1;
        // Only the channel count is compared; the other outputs are needed for the call but depend
        // on the direction.
        ULONG channels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
        EXPECT_EQ(adapter->GetPinFormat(pin, &channels, &minBits, &maxBits, &minRate, &maxRate), STATUS_SUCCESS);
        EXPECT_EQ(channels, 2u);
    }
    // Two pins for each direction. The counts also show that the loop saw both kinds, which the
    // check for a single pin would not.
    EXPECT_EQ(capture, 2);
    EXPECT_EQ(render, 2);
    ULONG channels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
    // Both format calls have to reject the first index beyond the pins.
    EXPECT_EQ(adapter->GetPinFormat(description->PinCount, &channels, &minBits, &maxBits, &minRate, &maxRate),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(adapter->CheckDataRange(description->PinCount, &channels, &minBits, &maxBits, &minRate, &maxRate),
              STATUS_INVALID_PARAMETER);
}

TEST_F(AdapterLifeTest, CheckDataRangeHoldsToTheDefaultRate)
{
    // A data range is accepted only if it can be met at the default rate, even when the device
    // itself supports more.
    PDEVICE_OBJECT pdo = PlugAndStart(models::DefaultUac20Duplex());
    CAdapterUsbAudio* adapter = AdapterOf(pdo);
    ASSERT_NE(adapter, nullptr);
    ULONG defaultRate = 0;
    ASSERT_EQ(adapter->GetDefaultSampleRate(&defaultRate), STATUS_SUCCESS);
    ASSERT_NE(defaultRate, 0u);
    // Finds the first pin that is not a bridge. The loop has no upper limit and relies on the
    // filter having such a pin.
    ULONG pin = 0;
    while (adapter->GetPinRecord(pin)->Descriptor.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE)
        ++pin;
    // Passed by address and used for input and output alike, so the values are set again before
    // the second call.
    ULONG channels = 2, minBits = 24, maxBits = 24, minRate = defaultRate, maxRate = defaultRate;
    EXPECT_EQ(Hex(adapter->CheckDataRange(pin, &channels, &minBits, &maxBits, &minRate, &maxRate)),
              Hex(STATUS_SUCCESS));
    EXPECT_EQ(minRate, defaultRate);
    EXPECT_EQ(maxRate, defaultRate);
    // A pair the device offers, but not the default rate alone.
    channels = 2, minBits = 24, maxBits = 24, minRate = defaultRate, maxRate = 192000;
    EXPECT_EQ(Hex(adapter->CheckDataRange(pin, &channels, &minBits, &maxBits, &minRate, &maxRate)),
              Hex(STATUS_NO_MATCH));
}

// ---------------------------------------------------------------------------------------
// Start-up under failures, then removal

// A functional device whose physical device object AddDevice did not find: the start refuses
// it before it makes an adapter.
TEST_F(AdapterLifeTest, StartWithoutPhysicalDeviceIsRefused)
{
    // All zero, so the extension holds no physical device object. It has to cover the port-class
    // part as well, because the adapter's own fields lie behind it.
    std::vector<UCHAR> extension(PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterDeviceExtension), 0);
    DEVICE_OBJECT fdo{};
    fdo.DeviceExtension = extension.data();
    // The number of allocations under the adapter's tag before the call. An unchanged number
    // afterwards shows that the refusal came before an adapter was made.
    const ULONG adapters = platform::km::Pool::Get().StatsFor(POOL_TAG_PCCR).Allocations;
    EXPECT_EQ(Hex(StartDevice(&fdo, nullptr, nullptr)), Hex(STATUS_INVALID_DEVICE_STATE));
    EXPECT_EQ(platform::km::Pool::Get().StatsFor(POOL_TAG_PCCR).Allocations, adapters);
}

// The two ways in which a started device ends: Remove for the surprise and Disable for the orderly
// one.
enum class Ending
{
    SurpriseRemoval,
    OrderlyRemoval,
};

std::string EndingName(Ending ending)
{
    return ending == Ending::SurpriseRemoval ? "SurpriseRemoval" : "OrderlyRemoval";
}

// Not derived from the fixture above, since one test makes many attempts and each needs a fresh
// machine.
class StartFailureTest : public ::testing::TestWithParam<Ending>
{
protected:
    // One machine per attempt: the driver loaded, the default device plugged, `arm` run just
    // before the start. The start's status, or nothing once `arm` found nothing to fail.
    std::optional<NTSTATUS> Attempt(const std::function<bool(UsbDevice&)>& arm)
    {
        sim::Machine machine;
        EXPECT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
        std::shared_ptr<UsbDevice> device = models::DefaultUac20Duplex();
        PDEVICE_OBJECT pdo = machine.Pnp().Plug(device);
        EXPECT_NE(pdo, nullptr);
        // Runs after the plug, so allocations and requests made up to that point are neither
        // failed nor counted.
        const bool armed = arm(*device);
        NTSTATUS status = machine.Pnp().Start(pdo);
        // Read before the injector is disarmed. Stalls scripted on the device do not show up in
        // the injector's count, so `arm` reports them through its return value.
        const bool injected = platform::km::Pool::Get().Injector().InjectedFailures() != 0 || armed;
        platform::km::Pool::Get().Injector().Disarm();
        // Removal should meet a device that answers normally; only the start is meant to fail.
        device->ClearScripts();
        // After a failed start there is no started device to end, and the attempt goes straight to
        // the teardown.
        if (machine.Pnp().IsStarted(pdo))
        {
            NTSTATUS end =
                GetParam() == Ending::SurpriseRemoval ? machine.Pnp().Remove(pdo) : machine.Pnp().Disable(pdo);
            EXPECT_EQ(Hex(end), Hex(STATUS_SUCCESS));
        }
        // The machine's teardown reports leaked pool, handles and stacks as failures.
        EXPECT_TRUE(machine.Teardown().empty());
        // Nothing was injected, so the start ran undisturbed and its status says nothing about
        // failures.
        if (!injected)
            return std::nullopt;
        return status;
    }
};

TEST_P(StartFailureTest, EveryAllocationFailedInTurn)
{
    int failedStarts = 0;
    // Fails allocation 1 in the first round, 2 in the second, and so on, until the number lies
    // beyond the last allocation of a start. If a start made 300 of them, round 301 would inject
    // nothing and end the loop. The limit only keeps the loop finite.
    for (ULONG n = 1; n < 2000; ++n)
    {
        std::optional<NTSTATUS> status = Attempt([n](UsbDevice&) {
            platform::km::Pool::Get().Injector().FailNth(n);
            // False, because the injector's own count tells whether the failure took place.
            return false;
        });
        if (!status)
            break;
        SCOPED_TRACE("allocation " + std::to_string(n));
        // A start either survives (a failed "Wave" installation is only traced) or reports the
        // shortage.
        if (!NT_SUCCESS(*status))
        {
            EXPECT_EQ(Hex(*status), Hex(STATUS_INSUFFICIENT_RESOURCES));
            ++failedStarts;
        }
    }
    // Guards against a loop that ended at once, or in which no failure ever reached the start's
    // status.
    EXPECT_GT(failedStarts, 0);
}

// Narrowed to the adapter's own tag, where the shortage must reach the caller of the start and not
// be survived.
TEST_P(StartFailureTest, AdapterAllocationFailsTheStart)
{
    std::optional<NTSTATUS> status = Attempt([](UsbDevice&) {
        platform::km::Pool::Get().Injector().FailNth(1, POOL_TAG_PCCR);
        return false;
    });
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(Hex(*status), Hex(STATUS_INSUFFICIENT_RESOURCES));
}

// Each distinct control request of a start stalled in turn, from its first occurrence on (a
// device that stops answering it), then the device is removed: whatever the start answered,
// nothing is left behind.
TEST_P(StartFailureTest, EveryDeviceRequestStalledInTurn)
{
    // Filled by an undisturbed start, then used as the list of requests to stall. Its order is
    // that of first occurrence.
    std::vector<sim::devices::SetupPacket> requests;
    {
        sim::Machine machine;
        ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
        std::shared_ptr<UsbDevice> device = models::DefaultUac20Duplex();
        PDEVICE_OBJECT pdo = machine.Pnp().Plug(device);
        // Requests made while the device was plugged do not belong to the start and are dropped.
        device->ClearSetupLog();
        ASSERT_EQ(machine.Pnp().Start(pdo), STATUS_SUCCESS);
        for (const sim::devices::SetupRecord& record : device->SetupLog())
        {
            // A request repeated during the start is listed once, since the stall applied later
            // covers its repetitions too.
            if (std::find(requests.begin(), requests.end(), record.setup) == requests.end())
                requests.push_back(record.setup);
        }
    }
    // Without this check, an empty log would pass the test with nothing stalled.
    ASSERT_FALSE(requests.empty());
    for (const sim::devices::SetupPacket& request : requests)
    {
        SCOPED_TRACE("request " + std::to_string(request.bmRequestType) + "/" + std::to_string(request.bRequest) +
                     " wValue " + std::to_string(request.wValue) + " wIndex " + std::to_string(request.wIndex));
        // The status is not looked at, as a start may survive a stall or fail because of it. What
        // counts are the checks inside Attempt: the removal succeeds and the teardown reports
        // nothing.
        Attempt([&request](UsbDevice& device) {
            // Matches by type, request, value and index. The length is not given, so the same
            // request with another length is stalled as well.
            sim::devices::SetupMatch match;
            match.bmRequestType = request.bmRequestType;
            match.bRequest = request.bRequest;
            match.wValue = request.wValue;
            match.wIndex = request.wIndex;
            device.Script(match, sim::devices::ScriptedAnswer::Stall(), UsbDevice::kForever);
            return true;
        });
    }
}

// Runs the three tests above once with each ending, so each failure is followed by both kinds of
// removal where the device did start.
INSTANTIATE_TEST_SUITE_P(Endings, StartFailureTest, ::testing::Values(Ending::SurpriseRemoval, Ending::OrderlyRemoval),
                         [](const ::testing::TestParamInfo<Ending>& info) { return EndingName(info.param); });

} // namespace
