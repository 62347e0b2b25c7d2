/*
 * Works out the Plug and Play identity of a USB device from its descriptors, its port and the
 * choice to use its serial number. Vendor, product and revision form the hardware IDs; the serial
 * number or, failing that, the port forms the instance ID and feeds the container ID. A composite
 * device gets one set of IDs for the whole device as parent and another for the function at its
 * first interface, while any other device gets a single set. The helpers only read the
 * descriptors.
 */
#include "sim/pnp/device_identity.h"

#include "sim/devices/byte_writer.h"
#include "sim/devices/descriptor_walk.h"
#include "sim/pnp/derived_guid.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim::pnp
{

namespace
{

constexpr uint8_t kInterfaceDescriptor = 0x04;
constexpr uint8_t kStringDescriptor = 0x03;

std::u16string Ascii(const char* text)
{
    // Widens each char to one UTF-16 unit without decoding, so the text must be plain ASCII.
    return std::u16string(text, text + std::strlen(text));
}

// The hub every port belongs to: one root hub, so one hash for every port-based instance.
const std::u16string& HubLocation()
{
    static const std::u16string location = u"USB\\ROOT_HUB30\\4&0&0";
    return location;
}

// The string descriptor that the device descriptor names at `field` (iProduct 15, iSerialNumber
// 16), printable ASCII without commas; empty when there is none or it holds anything else.
std::u16string DeviceString(const devices::UsbDevice& device, size_t field)
{
    const auto& descriptors = device.Descriptors();
    const uint8_t index = devices::ReadU8(descriptors.device, field);
    // Index 0 in a descriptor field means that the device has no such string.
    if (index == 0)
        return {};
    auto it = descriptors.strings.find(index);
    if (it == descriptors.strings.end())
        return {};
    const devices::Bytes& bytes = it->second;
    // The stated length is capped by the bytes present, so a descriptor that claims too much is
    // not read past its end. Below 4 there is no room for the two header bytes and one character.
    const size_t length = std::min<size_t>(devices::ReadU8(bytes, 0), bytes.size());
    if (length < 4 || devices::ReadU8(bytes, 1) != kStringDescriptor)
        return {};
    std::u16string text;
    // An odd last byte is left out: with length 5, only the unit at offset 2 is read.
    for (size_t offset = 2; offset + 1 < length; offset += 2)
    {
        const char16_t c = devices::ReadU16(bytes, offset);
        // One unwanted character discards the whole string, so a serial number is used complete or
        // not at all.
        if (c < 0x20 || c > 0x7F || c == u',')
            return {};
        text += c;
    }
    return text;
}

// The serial number string, when the device has one Windows would use as its instance ID.
std::u16string SerialNumber(const devices::UsbDevice& device)
{
    return DeviceString(device, 16);
}

// Class, subclass and protocol of the first interface of the first configuration.
bool FirstInterfaceClass(const devices::UsbDevice& device, uint8_t triple[3])
{
    const auto& configurations = device.Descriptors().configurations;
    if (configurations.empty())
        return false;
    bool found = false;
    // The callback returns true to go on to the next descriptor and false to stop. An interface
    // descriptor too short to hold its protocol byte is passed over, and without a usable one the
    // triple keeps the caller's values.
    devices::ForEachDescriptor(configurations.front(), [&](std::span<const uint8_t> d) {
        if (d[1] != kInterfaceDescriptor || d.size() < 8)
            return true;
        triple[0] = d[5];
        triple[1] = d[6];
        triple[2] = d[7];
        found = true;
        return false;
    });
    return found;
}

// "USB\<prefix>_cc&SubClass_ss&Prot_pp", then without the protocol, then the class alone.
std::vector<std::u16string> ClassIds(const char* prefix, const uint8_t triple[3])
{
    // For prefix Class and triple 01, 01, 20 this gives USB\Class_01&SubClass_01&Prot_20. A prefix
    // of up to 36 characters fits the buffer.
    char full[64];
    std::snprintf(full, sizeof(full), "USB\\%s_%02X&SubClass_%02X&Prot_%02X", prefix, triple[0], triple[1], triple[2]);
    char noProtocol[64];
    std::snprintf(noProtocol, sizeof(noProtocol), "USB\\%s_%02X&SubClass_%02X", prefix, triple[0], triple[1]);
    char classOnly[64];
    std::snprintf(classOnly, sizeof(classOnly), "USB\\%s_%02X", prefix, triple[0]);
    return {Ascii(full), Ascii(noProtocol), Ascii(classOnly)};
}

// bNumInterfaces and the first interface number of the first configuration.
void InterfacesOf(const devices::UsbDevice& device, unsigned* count, unsigned* first)
{
    *count = 0;
    *first = 0;
    const auto& configurations = device.Descriptors().configurations;
    if (configurations.empty())
        return;
    // The count is the one stated in the configuration header, not a tally of the descriptors
    // found, so the two can disagree in a malformed configuration.
    const devices::Bytes& bytes = configurations.front();
    *count = devices::ReadU8(bytes, 4);
    devices::ForEachDescriptor(bytes, [&](std::span<const uint8_t> d) {
        if (d[1] != kInterfaceDescriptor || d.size() < 3)
            return true;
        *first = d[2];
        return false;
    });
}

bool IsComposite(const devices::UsbDevice& device)
{
    const devices::Bytes& bytes = device.Descriptors().device;
    const uint8_t deviceClass = devices::ReadU8(bytes, 4);
    const uint8_t subClass = devices::ReadU8(bytes, 5);
    const uint8_t protocol = devices::ReadU8(bytes, 6);
    const uint8_t configurations = devices::ReadU8(bytes, 17);
    // Class 0 leaves the class to the interfaces, and EF/02/01 announces interface associations.
    // Either one still needs exactly one configuration and more than one interface: class 0 with
    // three interfaces is composite, but not if it has two configurations.
    const bool compositeClass = deviceClass == 0x00 || (deviceClass == 0xEF && subClass == 0x02 && protocol == 0x01);
    unsigned interfaces = 0;
    unsigned first = 0;
    InterfacesOf(device, &interfaces, &first);
    return compositeClass && configurations == 1 && interfaces > 1;
}

std::u16string Hex8(uint32_t value)
{
    char text[12];
    std::snprintf(text, sizeof(text), "%08x", value);
    return Ascii(text);
}

} // namespace

DeviceIdentity IdentifyUsbDevice(const devices::UsbDevice& device, unsigned port, bool useSerial)
{
    const devices::Bytes& bytes = device.Descriptors().device;
    char base[40];
    std::snprintf(base, sizeof(base), "USB\\VID_%04X&PID_%04X", devices::ReadU16(bytes, 8),
                  devices::ReadU16(bytes, 10));
    char revision[16];
    std::snprintf(revision, sizeof(revision), "&REV_%04X", devices::ReadU16(bytes, 12));
    const std::u16string usbId = Ascii(base);
    const std::u16string revisionPart = Ascii(revision);

    // A serial number keeps the instance ID the same on whichever port the device is plugged in.
    // An empty one, whether unwanted, absent or rejected, falls back to the port, so port 3 gives
    // an ID ending in &0&3.
    const std::u16string serial = useSerial ? SerialNumber(device) : std::u16string();
    std::u16string usbInstance;
    if (!serial.empty())
        usbInstance = serial;
    else
        usbInstance = u"5&" + Hex8(NameHash32(HubLocation())) + u"&0&" + Ascii(std::to_string(port).c_str());

    DeviceIdentity identity;
    identity.productName = DeviceString(device, 15);
    uint8_t interfaceClass[3] = {};
    const bool hasInterface = FirstInterfaceClass(device, interfaceClass);
    // The word "port" in the hashed name keeps port 3 apart from a serial number of 3.
    identity.containerId = DerivedGuidText(u"container|" + usbId + u"|" +
                                           (serial.empty() ? u"port " + Ascii(std::to_string(port).c_str()) : serial));
    if (!IsComposite(device))
    {
        identity.deviceId = usbId;
        identity.instanceId = usbInstance;
        // The more specific ID, with the revision, comes first, as Windows orders hardware IDs.
        identity.hardwareIds = {usbId + revisionPart, usbId};
        // A device of its own class is known by it, a device of class 0 by its first interface.
        const uint8_t deviceClass[3] = {devices::ReadU8(bytes, 4), devices::ReadU8(bytes, 5),
                                        devices::ReadU8(bytes, 6)};
        // With class 0 and no usable interface descriptor, the compatible IDs stay empty.
        if (deviceClass[0] != 0)
            identity.compatibleIds = ClassIds("Class", deviceClass);
        else if (hasInterface)
            identity.compatibleIds = ClassIds("Class", interfaceClass);
        return identity;
    }

    unsigned interfaces = 0;
    unsigned first = 0;
    InterfacesOf(device, &interfaces, &first);
    char function[12];
    // The interface number is written in hexadecimal here but in decimal in the instance ID:
    // interface 10 gives &MI_0A and 0010.
    std::snprintf(function, sizeof(function), "&MI_%02X", first);
    char ordinal[8];
    std::snprintf(ordinal, sizeof(ordinal), "%04u", first);
    identity.parentDeviceId = usbId;
    identity.parentInstanceId = usbInstance;
    identity.parentHardwareIds = {usbId + revisionPart, usbId};
    const uint8_t deviceClass[3] = {devices::ReadU8(bytes, 4), devices::ReadU8(bytes, 5), devices::ReadU8(bytes, 6)};
    identity.parentCompatibleIds = ClassIds("DevClass", deviceClass);
    identity.parentCompatibleIds.push_back(u"USB\\COMPOSITE");
    identity.deviceId = usbId + Ascii(function);
    // Hashing the parent's path ties the function's instance to its parent, so the parent's fields
    // must be filled in before this line.
    identity.instanceId = u"6&" + Hex8(NameHash32(identity.ParentInstancePath())) + u"&0&" + Ascii(ordinal);
    identity.hardwareIds = {usbId + revisionPart + Ascii(function), identity.deviceId};
    if (hasInterface)
        identity.compatibleIds = ClassIds("Class", interfaceClass);
    return identity;
}

} // namespace sim::pnp
