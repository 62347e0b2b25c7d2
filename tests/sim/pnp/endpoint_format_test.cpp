// The format a new endpoint gets from its pin, its stored bytes, and which pins of a filter
// description give endpoints.
#include "sim/pnp/endpoint_format.h"

#include <ksmedia.h>

#include <gtest/gtest.h>

namespace
{

using sim::pnp::ChooseEndpointFormat;
using sim::pnp::EndpointFormat;
using sim::pnp::EndpointPin;

// One pin and the whole format expected from it. The comparison covers the channel mask and the
// container size as well as the rate.
struct FormatCase
{
    const char* name;
    EndpointPin pin;
    EndpointFormat format;
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class EndpointFormatTest : public ::testing::TestWithParam<FormatCase>
{
};

// The rate is the range's maximum, held to 48000 but never below its minimum: 44100 to 192000
// gives 48000, 8000 to 44100 gives 44100, and 88200 to 192000 gives 88200. The bits are the
// range's maximum, in a container rounded up to whole bytes, so 20 valid bits take 24. A channel
// count without a named speaker layout, such as 3, gets mask 0.
TEST_P(EndpointFormatTest, TakesTheMostTheRangeAllowsUpTo48kHz)
{
    EXPECT_EQ(ChooseEndpointFormat(GetParam().pin), GetParam().format);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, EndpointFormatTest,
    ::testing::Values(
        // {capture, pin, channels, min bits, max bits, min rate, max rate} -> {channels, container, valid, rate, mask}
        FormatCase{"StereoHighRateRange", {false, 0, 2, 24, 24, 44100, 192000}, {2, 24, 24, 48000, 0x3}},
        FormatCase{"MonoBelow48k", {true, 3, 1, 16, 16, 8000, 44100}, {1, 16, 16, 44100, 0x4}},
        FormatCase{"ExactlyAt48k", {false, 0, 6, 16, 24, 48000, 48000}, {6, 24, 24, 48000, 0x3F}},
        FormatCase{"WholeRangeAbove48k", {false, 0, 8, 32, 32, 88200, 192000}, {8, 32, 32, 88200, 0x63F}},
        FormatCase{"OddBitsInTheNextWholeByte", {false, 0, 2, 20, 20, 32000, 96000}, {2, 24, 20, 48000, 0x3}},
        FormatCase{"UnnamedLayoutIsDirectOut", {false, 0, 3, 16, 16, 48000, 48000}, {3, 16, 16, 48000, 0}}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST(EndpointFormatValue, IsTheBlobHeaderThenAnExtensibleWaveFormat)
{
    // The header's 40 bytes are the 18-byte wave format plus the 22 counted by cbSize, 48 in total
    // with the header. Block align is 2 channels of 3 bytes, and 48000 times 6 gives 288000,
    // stored as 0x00046500 low byte first.
    const sim::devices::Bytes expected = {
        0x41, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, // VT_BLOB, 40 bytes
        0xFE, 0xFF, 0x02, 0x00,                         // WAVE_FORMAT_EXTENSIBLE, 2 channels
        0x80, 0xBB, 0x00, 0x00,                         // 48000 Hz
        0x00, 0x65, 0x04, 0x00,                         // 288000 bytes/s
        0x06, 0x00, 0x18, 0x00,                         // block align 6, 24-bit container
        0x16, 0x00, 0x18, 0x00,                         // cbSize 22, 24 valid bits
        0x03, 0x00, 0x00, 0x00,                         // front left and right
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, // KSDATAFORMAT_SUBTYPE_PCM
        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
    };
    EXPECT_EQ(sim::pnp::EncodeFormatValue({2, 24, 24, 48000, 0x3}), expected);
}

// Describes a PCM range with a single bit depth, used as both minimum and maximum.
KSDATARANGE_AUDIO AudioRange(ULONG channels, ULONG bits, ULONG minRate, ULONG maxRate, ULONG flags = 0)
{
    KSDATARANGE_AUDIO range{};
    // The size of the whole audio range and not of the KSDATARANGE at its start, so a reader can
    // tell that the audio fields follow.
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.Flags = flags;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = bits;
    range.MaximumBitsPerSample = bits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return range;
}

// A pin element larger than the published descriptor, as the driver's pin records are.
struct WidePin
{
    // Stays first, because the filter description points at this member of the first element and
    // steps by the element size.
    PCPIN_DESCRIPTOR pin;
    ULONG extra[3];
};

TEST(EndpointPins, RenderAndCaptureSinksWithAnAudioRangeGiveEndpointsInPinOrder)
{
    // Has the audio major type but the analog subformat and none of the audio fields, so it must
    // not count as an audio range.
    KSDATARANGE analog{};
    analog.FormatSize = sizeof(KSDATARANGE);
    analog.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    analog.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    KSDATARANGE flaggedAnalog = analog;
    // This flag tells a reader that the next entry in the array is an attribute list.
    flaggedAnalog.Flags = KSDATARANGE_ATTRIBUTES;
    KSDATARANGE_AUDIO render = AudioRange(2, 24, 44100, 96000);
    KSATTRIBUTE attribute{sizeof(KSATTRIBUTE), 0, {}};
    PKSATTRIBUTE attributes[] = {&attribute};
    KSATTRIBUTE_LIST attributeList{1, attributes};
    // The entry after a flagged range is its attribute list, not a range; the walk goes past it.
    const PKSDATARANGE renderRanges[] = {&flaggedAnalog, reinterpret_cast<PKSDATARANGE>(&attributeList),
                                         &render.DataRange};

    // Used for the bridge pin and also for the last sink, which separates the two reasons for
    // leaving a pin out.
    const PKSDATARANGE bridgeRanges[] = {&analog};

    KSDATARANGE_AUDIO capture = AudioRange(1, 16, 8000, 48000);
    // The analog range comes first, so the search has to go on past an unsuitable entry to find
    // the audio one.
    const PKSDATARANGE captureRanges[] = {&analog, &capture.DataRange};

    WidePin pins[4] = {};
    // Fills in only the fields that decide about endpoints; the rest stay zero from the array's
    // initialiser. The count for a flagged range includes its attribute list, hence 3 for the
    // render pin.
    auto set = [](WidePin& p, KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication, ULONG count,
                  const PKSDATARANGE* ranges) {
        p.pin.KsPinDescriptor.DataFlow = flow;
        p.pin.KsPinDescriptor.Communication = communication;
        p.pin.KsPinDescriptor.DataRangesCount = count;
        p.pin.KsPinDescriptor.DataRanges = ranges;
    };
    set(pins[0], KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE, 1, bridgeRanges);
    set(pins[1], KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, 2, captureRanges);
    set(pins[2], KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, 3, renderRanges);
    set(pins[3], KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, 1, bridgeRanges); // a sink without audio range
    PCFILTER_DESCRIPTOR description{};
    // The distance from one pin to the next. Stepping by the size of PCPIN_DESCRIPTOR would land
    // in the first element's extra fields.
    description.PinSize = sizeof(WidePin);
    description.PinCount = 4;
    description.Pins = &pins[0].pin;

    const std::vector<EndpointPin> found = sim::pnp::EndpointPinsOf(description);
    // Pin 0 drops out as a bridge and pin 3 for having only an analog range.
    ASSERT_EQ(found.size(), 2u);
    // Capture comes first because its pin does; putting render endpoints first is left to the
    // builder. The ids are the pins' positions in the filter, 1 and 2, not positions in this
    // result.
    EXPECT_TRUE(found[0].capture);
    EXPECT_EQ(found[0].pinId, 1u);
    EXPECT_EQ(found[0].maxChannels, 1u);
    EXPECT_EQ(found[0].maxRate, 48000u);
    EXPECT_FALSE(found[1].capture);
    EXPECT_EQ(found[1].pinId, 2u);
    EXPECT_EQ(found[1].maxBits, 24u);
    EXPECT_EQ(found[1].minRate, 44100u);
}

} // namespace
