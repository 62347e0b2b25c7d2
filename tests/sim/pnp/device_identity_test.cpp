// What Plug and Play calls a USB device, from its descriptors and its port.
#include "sim/pnp/device_identity.h"

#include "sim/devices/device_models.h"
#include "sim/pnp/wide_text.h"
#include "tests/sim/pnp/pnp_test_support.h"

#include <gtest/gtest.h>

namespace
{

namespace models = sim::devices::models;
using sim::devices::Bytes;
using sim::devices::DescriptorSet;
using sim::devices::UsbDevice;
using sim::pnp::IdentifyUsbDevice;
using sim::pnp::Narrow;

// A model with some of its descriptor bytes changed.
std::unique_ptr<UsbDevice> Patched(std::unique_ptr<UsbDevice> model, const std::function<void(DescriptorSet&)>& patch)
{
    // Works on a copy of the descriptors and builds a new device at the same speed. The model
    // passed in is destroyed on return, so nothing from it may be kept by reference.
    DescriptorSet set = model->Descriptors();
    patch(set);
    return std::make_unique<UsbDevice>(model->GetSpeed(), std::move(set));
}

// Builds a USB string descriptor: total length in bytes, type 3, then the text as UTF-16 with the
// low byte first. "A,1" gives 08 03 41 00 2C 00 31 00. The length has to fit in one byte, so 126
// characters (254 bytes) is the limit; 127 would wrap to 0.
Bytes StringDescriptor(std::u16string_view text)
{
    Bytes bytes = {static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
    for (char16_t c : text)
    {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

struct IdentityCase
{
    const char* name;
    // A factory and not a device, since the parameter is copied and a unique_ptr can't be.
    std::function<std::unique_ptr<UsbDevice>()> make;
    std::string deviceId;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string instanceShape; // test::HasShape
    std::string parentShape;   // test::HasShape; empty: no parent
};

// GoogleTest picks this up by overload and prints the case's name in failure messages in place of
// the raw bytes of the struct.
void PrintTo(const IdentityCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeviceIdentityTest : public ::testing::TestWithParam<IdentityCase>
{
};

TEST_P(DeviceIdentityTest, IdsFollowTheDescriptorsAndThePort)
{
    const IdentityCase& c = GetParam();
    // Port 3 is where the "&3" at the end of the expected port-based ids comes from. The device is
    // a temporary that dies with this statement, so the identity has to own its strings for the
    // checks below.
    const sim::pnp::DeviceIdentity identity = IdentifyUsbDevice(*c.make(), 3);
    EXPECT_EQ(Narrow(identity.deviceId), c.deviceId);
    std::vector<std::string> ids;
    for (const auto& id : identity.hardwareIds)
        ids.push_back(Narrow(id));
    // Compared as ordered lists: the id with the revision must come before the one without it. The
    // compatible ids likewise go from class, subclass and protocol down to the class alone.
    EXPECT_EQ(ids, c.hardwareIds);
    std::vector<std::string> compatible;
    for (const auto& id : identity.compatibleIds)
        compatible.push_back(Narrow(id));
    EXPECT_EQ(compatible, c.compatibleIds);
    EXPECT_TRUE(test::HasShape(Narrow(identity.instanceId), c.instanceShape)) << Narrow(identity.instanceId);
    EXPECT_TRUE(test::HasShape(Narrow(identity.ParentInstancePath()), c.parentShape))
        << Narrow(identity.ParentInstancePath());
    EXPECT_TRUE(test::HasShape(Narrow(identity.containerId), test::kGuidShape)) << Narrow(identity.containerId);
}

// In the composite cases the expected ids are those of function MI_00, and the serial or the port
// shows only in the parent's path. The unsplit devices have no parent, so there the serial or the
// port is in the device's own instance id.
INSTANTIATE_TEST_SUITE_P(
    Models, DeviceIdentityTest,
    ::testing::Values(
        // Class EF/02/01 with an IAD, serial "0001": the audio function of a composite device.
        IdentityCase{"CompositeWithSerial",
                     models::DefaultUac20Duplex,
                     "USB\\VID_7A1F&PID_51B7&MI_00",
                     {"USB\\VID_7A1F&PID_51B7&REV_0100&MI_00", "USB\\VID_7A1F&PID_51B7&MI_00"},
                     {"USB\\Class_01&SubClass_01&Prot_20", "USB\\Class_01&SubClass_01", "USB\\Class_01"},
                     "6&########&0&0000",
                     "USB\\VID_7A1F&PID_51B7\\0001"},
        // Device class 0, several interfaces, no serial: composite, known by its port.
        IdentityCase{"CompositeWithoutSerial",
                     models::Uac10FullSpeedDuplex,
                     "USB\\VID_7A1F&PID_51A0&MI_00",
                     {"USB\\VID_7A1F&PID_51A0&REV_0100&MI_00", "USB\\VID_7A1F&PID_51A0&MI_00"},
                     {"USB\\Class_01&SubClass_01&Prot_00", "USB\\Class_01&SubClass_01", "USB\\Class_01"},
                     "6&########&0&0000",
                     "USB\\VID_7A1F&PID_51A0\\5&########&0&3"},
        // A vendor-class device is not split into functions.
        IdentityCase{"VendorClassDevice",
                     [] { return Patched(models::DefaultUac20Duplex(), [](DescriptorSet& s) { s.device[4] = 0xFF; }); },
                     "USB\\VID_7A1F&PID_51B7",
                     {"USB\\VID_7A1F&PID_51B7&REV_0100", "USB\\VID_7A1F&PID_51B7"},
                     {"USB\\Class_FF&SubClass_02&Prot_01", "USB\\Class_FF&SubClass_02", "USB\\Class_FF"},
                     "0001",
                     ""},
        // A serial number with a comma cannot name an instance: the port does.
        IdentityCase{"UnusableSerial",
                     [] {
                         // The vendor class keeps the device whole, so that the fallback from
                         // serial to port shows in its own instance id and not in a parent's.
                         return Patched(models::DefaultUac20Duplex(), [](DescriptorSet& s) {
                             // Byte 4 of a device descriptor is bDeviceClass. Subclass 02 and
                             // protocol 01 stay as the model has them, which is why the expected
                             // compatible ids read Class_FF&SubClass_02&Prot_01.
                             s.device[4] = 0xFF;
                             // Replaces the string that holds the model's serial number, "0001"
                             // until now.
                             s.strings[3] = StringDescriptor(u"A,1");
                         });
                     },
                     "USB\\VID_7A1F&PID_51B7",
                     {"USB\\VID_7A1F&PID_51B7&REV_0100", "USB\\VID_7A1F&PID_51B7"},
                     {"USB\\Class_FF&SubClass_02&Prot_01", "USB\\Class_FF&SubClass_02", "USB\\Class_FF"},
                     "5&########&0&3",
                     ""}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

TEST(DeviceIdentity, ASerialNumberFollowsTheUnitAndAPortNamesEverythingElse)
{
    auto withSerial = models::DefaultUac20Duplex();
    const auto onPort1 = IdentifyUsbDevice(*withSerial, 1);
    const auto onPort2 = IdentifyUsbDevice(*withSerial, 2);
    // The serial names the instance here, so moving the unit from port 1 to port 2 changes neither
    // its path nor its container.
    EXPECT_EQ(onPort1.InstancePath(), onPort2.InstancePath());
    EXPECT_EQ(onPort1.containerId, onPort2.containerId);
    // Another unit of the model with its own serial number is another device and container.
    auto other =
        Patched(models::DefaultUac20Duplex(), [](DescriptorSet& s) { s.strings[3] = StringDescriptor(u"0002"); });
    const auto otherUnit = IdentifyUsbDevice(*other, 1);
    // The device id comes from the vendor and product ids, which both units share. Only the
    // instance part and the container tell the units apart.
    EXPECT_EQ(otherUnit.deviceId, onPort1.deviceId);
    EXPECT_NE(otherUnit.InstancePath(), onPort1.InstancePath());
    EXPECT_NE(otherUnit.containerId, onPort1.containerId);
    // Not trusting the serial (a second unit with the same one is present) falls back to the port.
    const auto untrusted = IdentifyUsbDevice(*withSerial, 2, false);
    // Same device and same port as onPort2; the false argument alone makes the difference.
    EXPECT_NE(untrusted.InstancePath(), onPort2.InstancePath());
    EXPECT_NE(untrusted.containerId, onPort2.containerId);

    auto noSerial = models::Uac10FullSpeedDuplex();
    const auto a = IdentifyUsbDevice(*noSerial, 1);
    const auto b = IdentifyUsbDevice(*noSerial, 2);
    EXPECT_NE(a.InstancePath(), b.InstancePath());
    EXPECT_NE(a.containerId, b.containerId);
    // The same port must give the same path on each call. An id drawn at random or from a counter
    // would pass the inequality checks above and fail this one.
    EXPECT_EQ(IdentifyUsbDevice(*noSerial, 1).InstancePath(), a.InstancePath());
}

} // namespace
