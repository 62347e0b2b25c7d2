// Walking descriptor bytes, which may be a real product's or a fuzzer's: every walk in the
// simulated machine goes through ForEachDescriptor, so each sees the same descriptors, and
// decides which interfaces belong to the audio function by the one rule below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace sim::devices
{

// Calls visit(d) for each descriptor of `bytes` in order, with d spanning the whole
// descriptor (d.size() == bLength >= 2, d[1] its type). The walk ends at a bLength below 2
// or one that runs past the bytes: nothing after a broken chain can be placed. `visit` may
// return bool; false ends the walk there. Returns the offset at which the walk ended
// (bytes.size() when the chain covered every byte).
template <class Visit> size_t ForEachDescriptor(std::span<const uint8_t> bytes, Visit&& visit)
{
    size_t offset = 0;
    while (offset + 2 <= bytes.size())
    {
        const size_t length = bytes[offset];
        if (length < 2 || length > bytes.size() - offset)
            break;
        std::span<const uint8_t> d = bytes.subspan(offset, length);
        offset += length;
        if constexpr (std::is_same_v<decltype(visit(d)), bool>)
        {
            if (!visit(d))
                break;
        }
        else
        {
            visit(d);
        }
    }
    return offset;
}

// Devices whose Audio Control and Audio Streaming interfaces carry class 255 (vendor
// specific) instead of 1, by idVendor and idProduct: the vendor-class products the driver
// knows by these identifiers.
bool UsesVendorClassAudio(uint16_t idVendor, uint16_t idProduct);
// The same, from a device descriptor's bytes (false when it is too short to say).
bool UsesVendorClassAudio(std::span<const uint8_t> deviceDescriptor);

// Whether an interface of `interfaceClass` belongs to the audio function: class 1 (audio),
// and class 255 on a device that uses vendor-class audio interfaces. Its subclass then tells
// Audio Control (1) from Audio Streaming (2).
constexpr bool IsAudioFunctionClass(uint8_t interfaceClass, bool vendorClassAudio)
{
    return interfaceClass == 0x01 || (vendorClassAudio && interfaceClass == 0xFF);
}

} // namespace sim::devices
