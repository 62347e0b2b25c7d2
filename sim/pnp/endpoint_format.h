// The format the audio endpoint builder stores for a new endpoint, chosen from the filter's
// pins as Windows chooses a device's first default format, and its bytes as the endpoint's
// "Properties" key holds them.
#pragma once

#include "sim/devices/byte_writer.h"

#include <portcls.h>

#include <cstdint>
#include <vector>

namespace sim::pnp
{

// One streaming pin of a filter that gives an endpoint: a render sink (KSPIN_DATAFLOW_IN,
// KSPIN_COMMUNICATION_SINK) or a capture sink (KSPIN_DATAFLOW_OUT, sink), with its first
// audio range. Bits are valid bits per sample; rates in hertz, bounds included.
struct EndpointPin
{
    bool capture = false;
    uint32_t pinId = 0;
    uint32_t maxChannels = 0;
    uint32_t minBits = 0;
    uint32_t maxBits = 0;
    uint32_t minRate = 0;
    uint32_t maxRate = 0;
};

struct EndpointFormat
{
    uint16_t channels = 0;
    uint16_t containerBits = 0; // wBitsPerSample
    uint16_t validBits = 0;     // wValidBitsPerSample
    uint32_t rate = 0;          // hertz
    uint32_t channelMask = 0;   // KSAUDIO_SPEAKER_* of the channel count; 0 (direct out) for others

    uint16_t BlockAlign() const { return static_cast<uint16_t>(channels * (containerBits / 8)); }
    bool operator==(const EndpointFormat&) const = default;
};

// The most the range allows: every channel, the largest bit depth in the smallest whole-byte
// container that holds it (16 in 16, 24 in 24, 32 in 32, 20 in 24), and the highest rate up to
// 48000 Hz, or the lowest rate when the whole range lies above 48000 Hz.
EndpointFormat ChooseEndpointFormat(const EndpointPin& pin);

// The value's bytes: an 8-byte header (the serialised property's type, VT_BLOB 0x41 as 32
// bits, then the blob's byte count, 40, as 32 bits), then a WAVEFORMATEXTENSIBLE (format tag
// 0xFFFE, channels, rate, rate x block align, block align, container bits, cbSize 22, valid
// bits, channel mask, KSDATAFORMAT_SUBTYPE_PCM). 48 bytes, little-endian, written byte by byte.
devices::Bytes EncodeFormatValue(const EndpointFormat& format);

// The endpoint pins of a filter description, in pin order: render and capture sinks whose
// ranges hold an audio range with the WAVEFORMATEX specifier (attribute lists skipped). Pins
// are walked by PinSize; a pin without such a range gives no endpoint.
std::vector<EndpointPin> EndpointPinsOf(const PCFILTER_DESCRIPTOR& description);

} // namespace sim::pnp
