/*
 * Reads the endpoint pins out of a port-class filter description, picks one format for a pin and
 * serialises that format for the registry. The steps run in that order and share no state: a pin
 * carries the limits of its first audio range, and the chosen format is what the encoder writes.
 */
#include "sim/pnp/endpoint_format.h"

#include <ksmedia.h>

#include <algorithm>

namespace sim::pnp
{

namespace
{

constexpr uint32_t kPreferredRateCeiling = 48000;
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
constexpr uint16_t kExtensibleExtraBytes = 22;
constexpr uint32_t kVtBlob = 0x41;
// 18 bytes of WAVEFORMATEX plus the 22 extra bytes.
constexpr uint32_t kWaveFormatExtensibleBytes = 40;

// Each mask listed has exactly as many bits set as there are channels; a count such as 3 falls to
// 0.
uint32_t ChannelMask(uint32_t channels)
{
    switch (channels)
    {
    case 1:
        return 0x4; // front centre
    case 2:
        return 0x3; // front left, front right
    case 4:
        return 0x33; // quad: front and back pairs
    case 6:
        return 0x3F; // 5.1
    case 8:
        return 0x63F; // 7.1 with side pairs
    default:
        return 0;
    }
}

// The size is tested first because the caller casts to the longer KSDATARANGE_AUDIO once this
// returns true.
bool IsAudioRange(const KSDATARANGE& range)
{
    return range.FormatSize >= sizeof(KSDATARANGE_AUDIO) && IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
           IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
}

} // namespace

EndpointFormat ChooseEndpointFormat(const EndpointPin& pin)
{
    EndpointFormat format;
    // Capped before narrowing: 0x10002 channels would otherwise be cut to 2.
    format.channels = static_cast<uint16_t>(std::min<uint32_t>(pin.maxChannels, 0xFFFF));
    const uint32_t bits = std::min<uint32_t>(pin.maxBits, 32);
    format.validBits = static_cast<uint16_t>(bits);
    // Rounds up to whole bytes: 20 gives 27 / 8 * 8 = 24, and 16 stays 16.
    format.containerBits = static_cast<uint16_t>((bits + 7) / 8 * 8);
    // 8000 to 96000 gives 48000, 44100 alone stays 44100, and 96000 to 192000 gives 96000.
    if (pin.minRate <= kPreferredRateCeiling)
        format.rate = std::min(pin.maxRate, kPreferredRateCeiling);
    else
        format.rate = pin.minRate;
    format.channelMask = ChannelMask(format.channels);
    return format;
}

devices::Bytes EncodeFormatValue(const EndpointFormat& format)
{
    devices::ByteWriter writer;
    writer.U32(kVtBlob).U32(kWaveFormatExtensibleBytes);
    // Stereo 24 in 24 at 48000 Hz has a block align of 6 and 288000 bytes per second.
    writer.U16(kWaveFormatExtensible)
        .U16(format.channels)
        .U32(format.rate)
        .U32(format.rate * format.BlockAlign())
        .U16(format.BlockAlign())
        .U16(format.containerBits)
        .U16(kExtensibleExtraBytes)
        .U16(format.validBits)
        .U32(format.channelMask);
    // KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00aa00389b71}, as a GUID is stored.
    writer.U32(0x00000001).U16(0x0000).U16(0x0010);
    for (uint8_t b : {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
        writer.U8(b);
    return writer.Take();
}

std::vector<EndpointPin> EndpointPinsOf(const PCFILTER_DESCRIPTOR& description)
{
    std::vector<EndpointPin> pins;
    if (description.Pins == nullptr || description.PinSize < sizeof(PCPIN_DESCRIPTOR))
        return pins;
    // Stepping in bytes honours a PinSize larger than PCPIN_DESCRIPTOR, which drivers may use.
    const auto* base = reinterpret_cast<const UCHAR*>(description.Pins);
    for (ULONG id = 0; id < description.PinCount; ++id)
    {
        const auto& pin =
            reinterpret_cast<const PCPIN_DESCRIPTOR*>(base + size_t{id} * description.PinSize)->KsPinDescriptor;
        if (pin.Communication != KSPIN_COMMUNICATION_SINK ||
            (pin.DataFlow != KSPIN_DATAFLOW_IN && pin.DataFlow != KSPIN_DATAFLOW_OUT) || pin.DataRanges == nullptr)
            continue;
        for (ULONG i = 0; i < pin.DataRangesCount; ++i)
        {
            const KSDATARANGE* range = pin.DataRanges[i];
            if (range == nullptr)
                continue;
            const bool attributesFollow = (range->Flags & KSDATARANGE_ATTRIBUTES) != 0;
            if (IsAudioRange(*range))
            {
                const auto& audio = *reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
                pins.push_back(EndpointPin{pin.DataFlow == KSPIN_DATAFLOW_OUT, id, audio.MaximumChannels,
                                           audio.MinimumBitsPerSample, audio.MaximumBitsPerSample,
                                           audio.MinimumSampleFrequency, audio.MaximumSampleFrequency});
                break;
            }
            // With a flagged non-audio range at 0 and its list at 1, this and the loop's own step
            // lead to index 2.
            if (attributesFollow)
                ++i; // the entry after a flagged range is its attribute list
        }
    }
    return pins;
}

} // namespace sim::pnp
