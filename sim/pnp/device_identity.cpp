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
    return std::u16string(text, text + std::strlen(text));
}

// The hub every port belongs to: one root hub, so one hash for every port-based instance.
const std::u16string& HubLocation()
{
    static const std::u16string location = u"USB\\ROOT_HUB30\\4&0&0";
    return location;
}

// The serial number string, when the device has one Windows would use as its instance ID.
std::u16string SerialNumber(const devices::UsbDevice& device)
{
    const auto& descriptors = device.Descriptors();
    const uint8_t index = devices::ReadU8(descriptors.device, 16);
    if (index == 0)
        return {};
    auto it = descriptors.strings.find(index);
    if (it == descriptors.strings.end())
        return {};
    const devices::Bytes& bytes = it->second;
    const size_t length = std::min<size_t>(devices::ReadU8(bytes, 0), bytes.size());
    if (length < 4 || devices::ReadU8(bytes, 1) != kStringDescriptor)
        return {};
    std::u16string serial;
    for (size_t offset = 2; offset + 1 < length; offset += 2)
    {
        const char16_t c = devices::ReadU16(bytes, offset);
        if (c < 0x20 || c > 0x7F || c == u',')
            return {};
        serial += c;
    }
    return serial;
}

// bNumInterfaces and the first interface number of the first configuration.
void InterfacesOf(const devices::UsbDevice& device, unsigned* count, unsigned* first)
{
    *count = 0;
    *first = 0;
    const auto& configurations = device.Descriptors().configurations;
    if (configurations.empty())
        return;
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

    const std::u16string serial = useSerial ? SerialNumber(device) : std::u16string();
    std::u16string usbInstance;
    if (!serial.empty())
        usbInstance = serial;
    else
        usbInstance = u"5&" + Hex8(NameHash32(HubLocation())) + u"&0&" + Ascii(std::to_string(port).c_str());

    DeviceIdentity identity;
    identity.containerId = DerivedGuidText(u"container|" + usbId + u"|" +
                                           (serial.empty() ? u"port " + Ascii(std::to_string(port).c_str()) : serial));
    if (!IsComposite(device))
    {
        identity.deviceId = usbId;
        identity.instanceId = usbInstance;
        identity.hardwareIds = {usbId + revisionPart, usbId};
        return identity;
    }

    unsigned interfaces = 0;
    unsigned first = 0;
    InterfacesOf(device, &interfaces, &first);
    char function[12];
    std::snprintf(function, sizeof(function), "&MI_%02X", first);
    char ordinal[8];
    std::snprintf(ordinal, sizeof(ordinal), "%04u", first);
    identity.parentDeviceId = usbId;
    identity.parentInstanceId = usbInstance;
    identity.parentHardwareIds = {usbId + revisionPart, usbId};
    identity.deviceId = usbId + Ascii(function);
    identity.instanceId = u"6&" + Hex8(NameHash32(identity.ParentInstancePath())) + u"&0&" + Ascii(ordinal);
    identity.hardwareIds = {usbId + revisionPart + Ascii(function), identity.deviceId};
    return identity;
}

} // namespace sim::pnp
