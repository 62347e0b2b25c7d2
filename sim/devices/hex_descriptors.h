// Reads the text form in which real products' descriptors are kept:
//
//   # comment (a '#' starts a comment anywhere on a line)
//   device: <18 bytes, hex, separated by blanks>
//   config: <the configuration's bytes>
//     <more bytes on following lines that have no ':'>
//   rates: <sampling rates in Hz, decimal>        (optional)
//   speed: full | high                            (optional)
//
// Lines without a ':' continue the value of the key before them. The configuration bytes
// are taken as they are, however malformed: that is what these files are for. Unknown
// keys are an error, so a typo does not drop data silently.
#pragma once

#include "sim/devices/byte_writer.h"
#include "sim/devices/usb_device.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::devices
{

struct HexDescriptors
{
    std::string id{}; // the file's name without extension, for messages
    Bytes device{};
    Bytes configuration{};
    std::vector<uint32_t> rates{};
    std::optional<Speed> speed{};
};

// Parses the text; on failure returns nothing and sets `error` to the line and reason.
std::optional<HexDescriptors> ParseHexDescriptors(std::string_view text, std::string* error = nullptr);
std::optional<HexDescriptors> LoadHexDescriptors(const std::filesystem::path& path, std::string* error = nullptr);

// The speed a file's device runs at: its "speed:" line, else a guess from the bytes: high
// when bcdUSB is 2.00 or more, bMaxPacketSize0 is 64 (a high-speed device must use 64) and
// some audio interface says class 2.0 (protocol 0x20); full otherwise.
Speed SpeedOf(const HexDescriptors& descriptors);

// A device answering with these descriptors, string descriptor 0 added; `speed` overrides
// SpeedOf. Its sample-rate list is the file's "rates:". Its AudioFunction answers what
// the descriptors cannot tell: every class 2.0 clock offers the file's rates (without a
// "rates:" line, kDefaultHexRates) and runs at the first, and reads valid even when the
// validity control is not declared. Its first render and capture interfaces have their
// sides attached (RenderSide, CaptureSide).
inline const std::vector<uint32_t> kDefaultHexRates = {44100, 48000, 88200, 96000, 176400, 192000};

std::unique_ptr<UsbDevice> MakeDeviceFromHex(const HexDescriptors& descriptors,
                                             std::optional<Speed> speed = std::nullopt);

} // namespace sim::devices
