/*
 * Decides from a device's identifiers whether its audio interfaces carry the vendor-specific
 * class. The overload that takes a descriptor only extracts the two identifiers and passes them to
 * the table lookup, so both forms give the same answer.
 */
#include "sim/devices/descriptor_walk.h"

#include "sim/devices/byte_writer.h"

namespace sim::devices
{

bool UsesVendorClassAudio(uint16_t idVendor, uint16_t idProduct)
{
    struct Id
    {
        uint16_t vendor;
        uint16_t product;
    };
    static constexpr Id kVendorClass[] = {{0x1686, 0x00DD}, {0x0499, 0x1504}};
    for (const Id& id : kVendorClass)
        if (id.vendor == idVendor && id.product == idProduct)
            return true;
    return false;
}

bool UsesVendorClassAudio(std::span<const uint8_t> deviceDescriptor)
{
    // idVendor and idProduct sit at bytes 8 and 10 of the 18-byte device descriptor.
    if (deviceDescriptor.size() < 12)
        return false;
    return UsesVendorClassAudio(ReadU16(deviceDescriptor, 8), ReadU16(deviceDescriptor, 10));
}

} // namespace sim::devices
