// The audio function of the simulated devices: class and vendor requests answered from
// each device's own descriptors, stalls for whatever the descriptors do not declare, the
// defaults of the real products' files, and a walk that survives broken bytes.
#include "sim/devices/audio_function.h"
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/device_models.h"
#include "sim/devices/hex_descriptors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <set>

namespace
{

using namespace sim::devices;
namespace m = sim::devices::models;

// ---- Requests and answers ----

Bytes Le16(int v)
{
    // Taking an int lets callers pass negative volumes as they are: -2560 is 0xF600 in 16 bits and
    // goes out as 00 F6.
    return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)};
}

Bytes Le24(uint32_t v)
{
    // Class 1.0 endpoint rates travel in three bytes, so the top byte is dropped: 48000 is 0xBB80
    // and becomes 80 BB 00.
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
}

Bytes Le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
    {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A class request to an entity of Audio Control interface `ac`.
SetupPacket Get(uint8_t bRequest, uint8_t entity, uint8_t selector, uint8_t channel, uint16_t length, uint8_t ac = 0)
{
    // 0xA1 is a device-to-host class request to an interface. The selector and the entity take the
    // high bytes, the channel and the interface the low ones: entity 41, selector 1, channel 0 on
    // interface 0 gives wValue 0x0100 and wIndex 0x2900.
    return {0xA1, bRequest, static_cast<uint16_t>(selector << 8 | channel), static_cast<uint16_t>(entity << 8 | ac),
            length};
}

SetupPacket Set(uint8_t bRequest, uint8_t entity, uint8_t selector, uint8_t channel, uint16_t length, uint8_t ac = 0)
{
    // The same layout as Get with the direction bit clear. In class 2.0 that bit alone tells
    // reading from writing, since both use bRequest 0x01; class 1.0 reads with 0x81 and writes
    // with 0x01.
    return {0x21, bRequest, static_cast<uint16_t>(selector << 8 | channel), static_cast<uint16_t>(entity << 8 | ac),
            length};
}

SetupPacket EndpointGet(uint8_t address, uint16_t length = 3)
{
    // Addressed to an endpoint rather than an interface, so wIndex holds the endpoint address and
    // no entity. Request and control are fixed to GET_CUR of the sampling frequency; only the
    // length varies, to try sizes other than the 3 bytes of a rate.
    return {0xA2, 0x81, 0x0100, address, length};
}

SetupPacket EndpointSet(uint8_t address, uint16_t length = 3)
{
    return {0x22, 0x01, 0x0100, address, length};
}

SetupPacket Vendor(uint8_t bRequest, uint16_t wValue, uint16_t wIndex)
{
    // A host-to-device vendor request to an interface without a data stage. In the tests bRequest
    // 0 switches the streaming mode given in wValue and bRequest 1 is the device start; wIndex
    // names the streaming interface.
    return {0x41, bRequest, wValue, wIndex, 0};
}

// SET_CONFIGURATION with value 1.
const SetupPacket kConfigure = {0x00, 0x09, 1, 0, 0};

SetupPacket SelectAlternate(uint8_t number, uint8_t alternate)
{
    // SET_INTERFACE carries the alternate in wValue and the interface number in wIndex, the
    // reverse of the parameter order here.
    return {0x01, 0x0B, alternate, number, 0};
}

// One step of a conversation with a device: the request, the host's data stage, and the
// answer (for a host-to-device request, empty: acknowledged), or nothing: a stall.
struct Exchange
{
    const char* what;
    SetupPacket setup;
    Bytes hostData;
    // An empty optional and an optional holding empty bytes differ: the first expects a stall, the
    // second a successful reply without data.
    std::optional<Bytes> answer;
};

const std::optional<Bytes> kStall = std::nullopt;
const Bytes kAck = {};

// Runs the steps in order on one device, so each sees the state the earlier ones left. Rows that
// read back a value depend on the write above them and can't be moved freely.
void Converse(UsbDevice& device, std::span<const Exchange> steps)
{
    for (const Exchange& step : steps)
    {
        ControlReply reply = device.Control(step.setup, step.hostData);
        if (!step.answer)
        {
            // The data of a stalled reply isn't looked at.
            EXPECT_TRUE(reply.stall) << step.what << ": expected a stall";
        }
        else
        {
            EXPECT_FALSE(reply.stall) << step.what;
            // Acknowledged writes are compared too, so a reply that carries data for a write fails
            // the step.
            EXPECT_EQ(reply.data, *step.answer) << step.what;
        }
    }
}

// The RANGE answer of discrete rates: one (r, r, 0) subrange each.
Bytes DiscreteRange(std::initializer_list<uint32_t> rates)
{
    // The answer opens with a 16-bit count, and each subrange adds 12 bytes: six rates give 2 + 6
    // * 12 = 74 bytes, two give 26.
    Bytes answer = Le16(static_cast<int>(rates.size()));
    for (uint32_t rate : rates)
    {
        answer = Join({answer, Le32(rate), Le32(rate), Le32(0)});
    }
    return answer;
}

Bytes Cut(Bytes bytes, size_t length)
{
    // The minimum makes this cut only: resize alone would pad a shorter answer with zeros, which a
    // device with less to say than the host asked for doesn't send.
    bytes.resize(std::min(bytes.size(), length));
    return bytes;
}

constexpr uint8_t kClock = m::kClockSourceId;
constexpr uint8_t kRenderUnit = m::kRenderFeatureUnitId;
// Volumes count in steps of 1/256 dB, so this is -32512, one whole dB above the 16-bit minimum
// that stands for silence.
constexpr int kMinus127dB = -127 * 256;

// ---- The catalog models ----

TEST(AudioFunction, DefaultDeviceAnswersItsClockUnitsAndTerminals)
{
    auto device = m::DefaultUac20Duplex();
    // The 16-byte first read ends inside the second subrange (2 + 12 + 2 bytes), but it already
    // holds the count from which a host works out the full length of 74.
    const Bytes range = DiscreteRange({44100, 48000, 88200, 96000, 176400, 192000});
    // Clock selector 1 is the rate and 2 the validity; on the feature unit 1 is mute and 2 volume.
    // Writes are followed by reads where the stored value matters. Silence, 0x8000, is -32768 and
    // lies below the range, yet it must be kept as it is: clamping would turn it into -32512. In
    // the connector answer the first byte is the channel count and the next four are the channel
    // layout.
    const Exchange steps[] = {
        {"rate: the clock starts at the first rate", Get(0x01, kClock, 1, 0, 4), {}, Le32(44100)},
        {"rate read shorter than 4 bytes", Get(0x01, kClock, 1, 0, 2), {}, kStall},
        {"rate read longer than 4 bytes", Get(0x01, kClock, 1, 0, 8), {}, kStall},
        {"rate write 48000", Set(0x01, kClock, 1, 0, 4), Le32(48000), kAck},
        {"rate read back", Get(0x01, kClock, 1, 0, 4), {}, Le32(48000)},
        {"rate write outside the list", Set(0x01, kClock, 1, 0, 4), Le32(32000), kStall},
        {"the refused rate changed nothing", Get(0x01, kClock, 1, 0, 4), {}, Le32(48000)},
        {"rate write of 3 bytes", Set(0x01, kClock, 1, 0, 3), Le24(96000), kStall},
        {"RANGE first read: cut to 16 bytes", Get(0x02, kClock, 1, 0, 16), {}, Cut(range, 16)},
        {"RANGE second read: 2 + 12n", Get(0x02, kClock, 1, 0, 74), {}, range},
        {"RANGE with room to spare: a short answer", Get(0x02, kClock, 1, 0, 255), {}, range},
        {"RANGE written", Set(0x02, kClock, 1, 0, 74), range, kStall},
        {"validity", Get(0x01, kClock, 2, 0, 1), {}, Bytes{1}},
        {"validity of 2 bytes", Get(0x01, kClock, 2, 0, 2), {}, kStall},
        {"validity written", Set(0x01, kClock, 2, 0, 1), Bytes{1}, kStall},
        {"validity RANGE", Get(0x02, kClock, 2, 0, 16), {}, kStall},
        {"clock control with a channel", Get(0x01, kClock, 1, 1, 4), {}, kStall},
        {"clock control selector 3", Get(0x01, kClock, 3, 0, 4), {}, kStall},
        {"an entity the descriptors lack", Get(0x01, 0x33, 1, 0, 4), {}, kStall},
        {"entity 0 (the interface itself)", Get(0x01, 0, 1, 0, 4), {}, kStall},
        {"the clock through streaming interface 1", Get(0x01, kClock, 1, 0, 4, 1), {}, kStall},
        {"a class 1.0 GET_CUR", Get(0x81, kClock, 1, 0, 4), {}, kStall},

        {"master mute", Get(0x01, kRenderUnit, 1, 0, 1), {}, Bytes{0}},
        {"master mute on", Set(0x01, kRenderUnit, 1, 0, 1), Bytes{1}, kAck},
        {"master mute reads on", Get(0x01, kRenderUnit, 1, 0, 1), {}, Bytes{1}},
        {"mute of channel 1: not declared", Get(0x01, kRenderUnit, 1, 1, 1), {}, kStall},
        {"mute of channel 1 written", Set(0x01, kRenderUnit, 1, 1, 1), Bytes{1}, kStall},
        {"volume of channel 1 starts at 0 dB", Get(0x01, kRenderUnit, 2, 1, 2), {}, Le16(0)},
        {"volume of channel 1 to -10 dB", Set(0x01, kRenderUnit, 2, 1, 2), Le16(-2560), kAck},
        {"volume of channel 1 reads -10 dB", Get(0x01, kRenderUnit, 2, 1, 2), {}, Le16(-2560)},
        {"channel 2 keeps its own volume", Get(0x01, kRenderUnit, 2, 2, 2), {}, Le16(0)},
        {"volume above the range is brought to 0 dB", Set(0x01, kRenderUnit, 2, 2, 2), Le16(2560), kAck},
        {"volume read after the clamp", Get(0x01, kRenderUnit, 2, 2, 2), {}, Le16(0)},
        {"volume silence is kept", Set(0x01, kRenderUnit, 2, 0, 2), Le16(0x8000), kAck},
        {"volume reads silence", Get(0x01, kRenderUnit, 2, 0, 2), {}, Le16(0x8000)},
        {"volume of channel 3: the unit has master, 1 and 2", Get(0x01, kRenderUnit, 2, 3, 2), {}, kStall},
        {"volume read of 1 byte", Get(0x01, kRenderUnit, 2, 1, 1), {}, kStall},
        {"volume write of 1 byte", Set(0x01, kRenderUnit, 2, 1, 1), Bytes{0}, kStall},
        {"volume RANGE", Get(0x02, kRenderUnit, 2, 1, 8), {}, Join({Le16(1), Le16(kMinus127dB), Le16(0), Le16(1)})},
        {"volume RANGE cut to 2 bytes", Get(0x02, kRenderUnit, 2, 1, 2), {}, Le16(1)},
        {"mute RANGE", Get(0x02, kRenderUnit, 1, 0, 8), {}, kStall},
        {"feature unit selector 3 (bass)", Get(0x01, kRenderUnit, 3, 0, 1), {}, kStall},
        {"the capture unit has its own state", Get(0x01, m::kCaptureFeatureUnitId, 1, 0, 1), {}, Bytes{0}},

        {"line-in connector", Get(0x01, m::kLineInputTerminalId, 2, 0, 6), {}, Bytes{2, 3, 0, 0, 0, 0}},
        {"connector read of 4 bytes", Get(0x01, m::kLineInputTerminalId, 2, 0, 4), {}, kStall},
        {"connector written", Set(0x01, m::kLineInputTerminalId, 2, 0, 6), Bytes(6, 0), kStall},
        {"USB-streaming terminal: no connector control", Get(0x01, m::kUsbInputTerminalId, 2, 0, 6), {}, kStall},
        {"speaker terminal: no connector control", Get(0x01, m::kSpeakerTerminalId, 2, 0, 6), {}, kStall},
        {"copy protection", Get(0x01, m::kLineInputTerminalId, 1, 0, 1), {}, kStall},
        {"an endpoint request to a class 2.0 endpoint", EndpointSet(m::kRenderEndpoint), Le24(48000), kStall},
        {"an endpoint read of a class 2.0 endpoint", EndpointGet(m::kCaptureEndpoint), {}, kStall},
    };
    Converse(*device, steps);

    // The catalog model comes with its function attached, and Of finds it again from the device.
    // The checks below read the state the conversation left behind, so they have to follow it.
    auto function = AudioFunction::Of(*device);
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function->IsClass20(m::kControlInterface), true);
    EXPECT_EQ(function->ClockRate(kClock), 48000u);
    // The 2-byte read, the write and the RANGE request to the validity control all stalled, which
    // leaves the single good read.
    EXPECT_EQ(function->ValidityReads(kClock), 1u) << "only the well-formed read counts";
    EXPECT_EQ(function->Mute(kRenderUnit, 0), true);
    EXPECT_EQ(function->Volume(kRenderUnit, 1), -2560);
    // A channel the unit lacks gives no value at all, so it can't be mistaken for 0 dB.
    EXPECT_EQ(function->Volume(kRenderUnit, 3), std::nullopt);
    EXPECT_EQ(function->Mute(m::kCaptureFeatureUnitId, 0), false);

    function->SetConnected(m::kLineInputTerminalId, false);
    // With nothing plugged in, the connector still answers at full length, with zero channels and
    // an empty layout, and doesn't stall.
    EXPECT_EQ(device->Control(Get(0x01, m::kLineInputTerminalId, 2, 0, 6)).data, Bytes(6, 0)) << "unplugged";
}

TEST(AudioFunction, Class10DeviceAnswersFeatureUnitsAndEndpointRates)
{
    auto device = m::Uac10FullSpeedDuplex();
    // Class 1.0 has no RANGE: minimum, maximum and resolution are separate requests, each 2 bytes
    // long for volume. The direction bit and bRequest must agree, so GET_CUR sent as a write and
    // SET_CUR sent as a read both stall. The endpoint rows further down show that a refused rate
    // leaves the last accepted one in place.
    const Exchange steps[] = {
        {"GET_CUR master mute", Get(0x81, kRenderUnit, 1, 0, 1), {}, Bytes{0}},
        {"SET_CUR master mute", Set(0x01, kRenderUnit, 1, 0, 1), Bytes{1}, kAck},
        {"GET_CUR master mute reads on", Get(0x81, kRenderUnit, 1, 0, 1), {}, Bytes{1}},
        {"GET_MIN volume", Get(0x82, kRenderUnit, 2, 0, 2), {}, Le16(kMinus127dB)},
        {"GET_MAX volume", Get(0x83, kRenderUnit, 2, 0, 2), {}, Le16(0)},
        {"GET_RES volume", Get(0x84, kRenderUnit, 2, 0, 2), {}, Le16(1)},
        {"SET_CUR volume of channel 2", Set(0x01, kRenderUnit, 2, 2, 2), Le16(-256), kAck},
        {"GET_CUR volume of channel 2", Get(0x81, kRenderUnit, 2, 2, 2), {}, Le16(-256)},
        {"GET_CUR volume of channel 1 is its own", Get(0x81, kRenderUnit, 2, 1, 2), {}, Le16(0)},
        {"GET_MIN of mute", Get(0x82, kRenderUnit, 1, 0, 1), {}, kStall},
        {"mute of channel 1: only volume declared", Get(0x81, kRenderUnit, 1, 1, 1), {}, kStall},
        {"GET_CUR volume of 1 byte", Get(0x81, kRenderUnit, 2, 0, 1), {}, kStall},
        {"GET_CUR sent host to device", Set(0x81, kRenderUnit, 2, 0, 2), Le16(0), kStall},
        {"SET_CUR sent device to host", Get(0x01, kRenderUnit, 2, 0, 2), {}, kStall},
        {"a class 2.0 RANGE", Get(0x02, kRenderUnit, 2, 0, 8), {}, kStall},
        {"SET_MIN", Set(0x02, kRenderUnit, 2, 0, 2), Le16(0), kStall},
        {"class 1.0 terminals have no controls", Get(0x81, m::kLineInputTerminalId, 2, 0, 6), {}, kStall},
        {"no clock entity in class 1.0", Get(0x81, kClock, 1, 0, 4), {}, kStall},

        // The endpoint's rate: the first of its alternate's list until one is set.
        {"rate of the render endpoint, unconfigured", EndpointGet(m::kRenderEndpoint), {}, Le24(44100)},
        {"configure", kConfigure, {}, kAck},
        {"render alternate 1", SelectAlternate(m::kRenderInterface, 1), {}, kAck},
        {"SET_CUR 48000", EndpointSet(m::kRenderEndpoint), Le24(48000), kAck},
        {"GET_CUR reads 48000", EndpointGet(m::kRenderEndpoint), {}, Le24(48000)},
        {"SET_CUR of a rate the format does not offer", EndpointSet(m::kRenderEndpoint), Le24(96000), kStall},
        {"GET_CUR still 48000", EndpointGet(m::kRenderEndpoint), {}, Le24(48000)},
        {"SET_CUR of 4 bytes", EndpointSet(m::kRenderEndpoint, 4), Le32(44100), kStall},
        {"GET_CUR of 4 bytes", EndpointGet(m::kRenderEndpoint, 4), {}, kStall},
        {"pitch control", {0x22, 0x01, 0x0200, m::kRenderEndpoint, 1}, Bytes{1}, kStall},
        {"GET_MIN of the rate", {0xA2, 0x82, 0x0100, m::kRenderEndpoint, 3}, {}, kStall},
        {"wIndex with a high byte", {0x22, 0x01, 0x0100, 0x0101, 3}, Le24(44100), kStall},
        {"the synch endpoint carries no rate", EndpointSet(m::kFeedbackEndpoint), Le24(44100), kStall},
        {"an endpoint the device lacks", EndpointGet(0x05), {}, kStall},
        {"the capture endpoint keeps its own rate", EndpointGet(m::kCaptureEndpoint), {}, Le24(44100)},
    };
    Converse(*device, steps);
    auto function = AudioFunction::Of(*device);
    EXPECT_EQ(function->IsClass20(m::kControlInterface), false);
    EXPECT_EQ(function->EndpointRate(m::kRenderEndpoint), 48000u);
    // Rates belong to endpoints, not to the device: setting the render endpoint to 48000 leaves
    // capture at the first rate of its own list.
    EXPECT_EQ(function->EndpointRate(m::kCaptureEndpoint), 44100u);
    // An endpoint without the rate control has no rate here, matching the stall it gives on the
    // bus.
    EXPECT_EQ(function->EndpointRate(m::kFeedbackEndpoint), std::nullopt);
    EXPECT_EQ(function->Volume(kRenderUnit, 2), -256);
}

TEST(AudioFunction, ClockSelectorOverTwoRateFamilies)
{
    auto device = m::SelectorClockedDuplex();
    constexpr uint8_t k441 = m::kClockSourceId, k48 = m::kClockSource2Id, kSelector = m::kClockSelectorId;
    // Each clock lists three rates, so a whole RANGE answer takes 2 + 3 * 12 = 38 bytes. Pins
    // count from 1, which makes 0 as wrong as 3 on a two-input selector. Both clocks take their
    // new rates while pin 1 is still selected: a clock can be set whether or not the selector
    // points at it.
    const Exchange steps[] = {
        {"the selector starts at pin 1", Get(0x01, kSelector, 1, 0, 1), {}, Bytes{1}},
        {"the 44.1 kHz clock's rates", Get(0x02, k441, 1, 0, 38), {}, DiscreteRange({44100, 88200, 176400})},
        {"the 48 kHz clock's rates", Get(0x02, k48, 1, 0, 38), {}, DiscreteRange({48000, 96000, 192000})},
        {"44.1 kHz clock starts at 44100", Get(0x01, k441, 1, 0, 4), {}, Le32(44100)},
        {"48 kHz clock starts at 48000", Get(0x01, k48, 1, 0, 4), {}, Le32(48000)},
        {"48000 on the 44.1 kHz clock", Set(0x01, k441, 1, 0, 4), Le32(48000), kStall},
        {"88200 on the 44.1 kHz clock", Set(0x01, k441, 1, 0, 4), Le32(88200), kAck},
        {"96000 on the 48 kHz clock", Set(0x01, k48, 1, 0, 4), Le32(96000), kAck},
        {"pin 2", Set(0x01, kSelector, 1, 0, 1), Bytes{2}, kAck},
        {"the selector reads pin 2", Get(0x01, kSelector, 1, 0, 1), {}, Bytes{2}},
        {"pin 0", Set(0x01, kSelector, 1, 0, 1), Bytes{0}, kStall},
        {"pin 3 of two", Set(0x01, kSelector, 1, 0, 1), Bytes{3}, kStall},
        {"pin written in 2 bytes", Set(0x01, kSelector, 1, 0, 2), Bytes{1, 0}, kStall},
        {"the refusals kept pin 2", Get(0x01, kSelector, 1, 0, 1), {}, Bytes{2}},
        {"each clock keeps its rate across the switch", Get(0x01, k441, 1, 0, 4), {}, Le32(88200)},
        {"and the other", Get(0x01, k48, 1, 0, 4), {}, Le32(96000)},
        {"selector RANGE", Get(0x02, kSelector, 1, 0, 8), {}, kStall},
        {"selector with a frequency selector", Get(0x01, kSelector, 2, 0, 1), {}, kStall},
        {"both clocks are valid", Get(0x01, k48, 2, 0, 1), {}, Bytes{1}},
    };
    Converse(*device, steps);
    auto function = AudioFunction::Of(*device);
    EXPECT_EQ(function->SelectorPin(kSelector), 2);
    // Asking for the pin of an entity of another kind gives no value, not a default pin.
    EXPECT_EQ(function->SelectorPin(k441), std::nullopt) << "a clock source is no selector";
    EXPECT_EQ(function->ClockRate(k441), 88200u);
    EXPECT_EQ(function->ClockRate(k48), 96000u);
}

TEST(AudioFunction, SeparateClocksEachWithEveryRate)
{
    auto device = m::SeparateClocksDuplex();
    // Each clock is written once and the other read afterwards, so a rate shared in either
    // direction would show up.
    const Exchange steps[] = {
        {"render clock to 96000", Set(0x01, m::kClockSourceId, 1, 0, 4), Le32(96000), kAck},
        {"the capture clock did not follow", Get(0x01, m::kClockSource2Id, 1, 0, 4), {}, Le32(44100)},
        {"capture clock to 192000", Set(0x01, m::kClockSource2Id, 1, 0, 4), Le32(192000), kAck},
        {"render clock still 96000", Get(0x01, m::kClockSourceId, 1, 0, 4), {}, Le32(96000)},
        {"no selector", Get(0x01, m::kClockSelectorId, 1, 0, 1), {}, kStall},
    };
    Converse(*device, steps);
}

TEST(AudioFunction, SecondRenderAndControlOnlyModels)
{
    auto two = m::SecondRenderInterface();
    // The two feature units and the two interfaces hold separate state: the volume written to the
    // second unit must not appear in the first, and the mode switch must touch one interface only.
    const Exchange twoSteps[] = {
        {"mode switch of the second render interface", Vendor(0, 1, m::kSecondRenderInterface), {}, kAck},
        {"its feature unit", Set(0x01, m::kSecondFeatureUnitId, 2, 1, 2), Le16(-512), kAck},
        {"the first render unit is apart", Get(0x01, kRenderUnit, 2, 1, 2), {}, Le16(0)},
    };
    Converse(*two, twoSteps);
    EXPECT_EQ(AudioFunction::Of(*two)->StreamingMode(m::kSecondRenderInterface), 1);
    EXPECT_EQ(AudioFunction::Of(*two)->StreamingMode(m::kRenderInterface), 0);
    EXPECT_EQ(AudioFunction::Of(*two)->Volume(m::kSecondFeatureUnitId, 1), -512);

    auto only = m::ControlInterfaceOnly();
    // Entity requests go to the Audio Control interface and work without any streaming. The vendor
    // requests need a streaming interface to act on, so here both of them stall.
    const Exchange onlySteps[] = {
        {"the clock", Get(0x01, kClock, 1, 0, 4), {}, Le32(44100)},
        {"the unit's mute", Set(0x01, kRenderUnit, 1, 0, 1), Bytes{1}, kAck},
        {"the line input's jack", Get(0x01, m::kLineInputTerminalId, 2, 0, 6), {}, Bytes{2, 3, 0, 0, 0, 0}},
        {"no streaming interface takes a mode switch", Vendor(0, 1, m::kRenderInterface), {}, kStall},
        {"nor a device start", Vendor(1, 0, m::kRenderInterface), {}, kStall},
    };
    Converse(*only, onlySteps);
    EXPECT_TRUE(AudioFunction::Of(*only)->StreamingInterfaces().empty());
}

// ---- Validity, options and the vendor requests ----

TEST(AudioFunction, ValidityAfterARateChangeAndForcedInvalid)
{
    auto device = m::DefaultUac20Duplex();
    // With this option the two validity reads after an accepted rate change answer 0 and the third
    // answers 1 again. Attaching a second function takes over from the one the model came with, so
    // the pointer returned here is the one to question.
    auto function = AudioFunction::Attach(*device, {.invalidReadsAfterRateChange = 2});
    EXPECT_EQ(AudioFunction::Of(*device), function) << "the new function replaces the model's";
    // Only an accepted write starts the relock, even when it repeats the current rate. The last
    // row stops after one of its two invalid reads, and the rate change below relies on that
    // unfinished count.
    const Exchange steps[] = {
        {"valid before any change", Get(0x01, kClock, 2, 0, 1), {}, Bytes{1}},
        {"rate change", Set(0x01, kClock, 1, 0, 4), Le32(96000), kAck},
        {"relocking: invalid", Get(0x01, kClock, 2, 0, 1), {}, Bytes{0}},
        {"still invalid", Get(0x01, kClock, 2, 0, 1), {}, Bytes{0}},
        {"locked", Get(0x01, kClock, 2, 0, 1), {}, Bytes{1}},
        {"a refused rate starts no relock", Set(0x01, kClock, 1, 0, 4), Le32(1000), kStall},
        {"still locked", Get(0x01, kClock, 2, 0, 1), {}, Bytes{1}},
        {"the same rate again relocks too", Set(0x01, kClock, 1, 0, 4), Le32(96000), kAck},
        {"invalid once more", Get(0x01, kClock, 2, 0, 1), {}, Bytes{0}},
    };
    Converse(*device, steps);
    // All six validity reads above count, whether they answered 0 or 1.
    EXPECT_EQ(function->ValidityReads(kClock), 6u);

    // A rate change in the middle of relocking starts the count again.
    ASSERT_FALSE(device->Control(Set(0x01, kClock, 1, 0, 4), Le32(48000)).stall);
    // One invalid read was still owed from before. Had the new rate not started the count again,
    // the second read here would already answer 1.
    EXPECT_EQ(device->Control(Get(0x01, kClock, 2, 0, 1)).data, Bytes{0});
    EXPECT_EQ(device->Control(Get(0x01, kClock, 2, 0, 1)).data, Bytes{0});
    EXPECT_EQ(device->Control(Get(0x01, kClock, 2, 0, 1)).data, Bytes{1});

    function->ForceClockInvalid(kClock, true);
    // Three reads are one more than a relock lasts, so the zeros must come from the forced state.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(device->Control(Get(0x01, kClock, 2, 0, 1)).data, Bytes{0});
    }
    function->ForceClockInvalid(kClock, false);
    // Lifting the forced state starts no relock: the very next read is valid.
    EXPECT_EQ(device->Control(Get(0x01, kClock, 2, 0, 1)).data, Bytes{1});
    // Six reads from the conversation, three after the rate change, three while forced and one
    // after it make 13.
    EXPECT_EQ(function->ValidityReads(kClock), 13u);

    // A scripted answer comes from the device, ahead of the function, and counts nothing.
    device->Script(AudioFunction::EntityMatch(kClock, 2), ScriptedAnswer::Replace({0}));
    EXPECT_EQ(device->Control(Get(0x01, kClock, 2, 0, 1)).data, Bytes{0});
    // The script answered one request only, so this read reaches the function again and is the
    // fourteenth it counts.
    EXPECT_EQ(device->Control(Get(0x01, kClock, 2, 0, 1)).data, Bytes{1});
    EXPECT_EQ(function->ValidityReads(kClock), 14u);
}

TEST(AudioFunction, ContinuousSubrangesAndPerUnitVolumeRanges)
{
    auto device = m::DefaultUac20Duplex();
    AudioFunctionOptions options;
    // A rate fits when it lies a whole number of steps above a subrange's lower end: 44100 + 3900
    // = 48000 and 88200 + 7800 = 96000 fit, while 46000 is 1900 above and 64000 lies in neither
    // subrange.
    options.clocks[kClock].subranges = {{44100, 48000, 3900}, {88200, 96000, 7800}};
    // From -60 dB to +6 dB in half-dB steps, for this one unit. Units not named in the options
    // keep the default range, as the last step checks on the capture unit.
    options.volumes[kRenderUnit] = {.min = -60 * 256, .max = 6 * 256, .res = 128};
    AudioFunction::Attach(*device, options);
    // Two subranges make a RANGE answer of 2 + 2 * 12 = 26 bytes. Rates and volumes treat a value
    // outside their range differently: a rate is refused and the old one stays, while a volume is
    // accepted and brought to the nearest end, so 12 * 256 is stored as 6 * 256.
    const Exchange steps[] = {
        {"the subranges as given",
         Get(0x02, kClock, 1, 0, 26),
         {},
         Join({Le16(2), Le32(44100), Le32(48000), Le32(3900), Le32(88200), Le32(96000), Le32(7800)})},
        {"starts at the first dMIN", Get(0x01, kClock, 1, 0, 4), {}, Le32(44100)},
        {"dMIN + dRES", Set(0x01, kClock, 1, 0, 4), Le32(48000), kAck},
        {"between the steps", Set(0x01, kClock, 1, 0, 4), Le32(46000), kStall},
        {"the second subrange's dMIN", Set(0x01, kClock, 1, 0, 4), Le32(88200), kAck},
        {"its dMAX", Set(0x01, kClock, 1, 0, 4), Le32(96000), kAck},
        {"between the subranges", Set(0x01, kClock, 1, 0, 4), Le32(64000), kStall},
        {"the unit's own range",
         Get(0x02, kRenderUnit, 2, 0, 8),
         {},
         Join({Le16(1), Le16(-60 * 256), Le16(6 * 256), Le16(128)})},
        {"+12 dB is brought to +6 dB", Set(0x01, kRenderUnit, 2, 0, 2), Le16(12 * 256), kAck},
        {"reads +6 dB", Get(0x01, kRenderUnit, 2, 0, 2), {}, Le16(6 * 256)},
        {"the other unit keeps the default range",
         Get(0x02, m::kCaptureFeatureUnitId, 2, 0, 8),
         {},
         Join({Le16(1), Le16(kMinus127dB), Le16(0), Le16(1)})},
    };
    Converse(*device, steps);
}

TEST(AudioFunction, VendorRequestsPerStreamingInterface)
{
    auto device = m::DefaultUac20Duplex();
    auto function = AudioFunction::Of(*device);
    // The second interface refuses the next mode switch: the first keeps what it accepted.
    device->Script(AudioFunction::VendorRequestMatch(0, m::kCaptureInterface), ScriptedAnswer::Stall());
    // The second row is the one the script refuses. The stalls further down each change one field
    // of a good request: the interface, the high byte of wIndex, the value, bRequest, the
    // direction, the length or the recipient.
    const Exchange steps[] = {
        {"DSD on interface 1", Vendor(0, 1, m::kRenderInterface), {}, kAck},
        {"DSD on interface 2: refused", Vendor(0, 1, m::kCaptureInterface), {}, kStall},
        {"device start on interface 1", Vendor(1, 0, m::kRenderInterface), {}, kAck},
        {"device start on interface 1 again", Vendor(1, 0, m::kRenderInterface), {}, kAck},
        {"device start on interface 2", Vendor(1, 0, m::kCaptureInterface), {}, kAck},
        {"the Audio Control interface", Vendor(0, 1, m::kControlInterface), {}, kStall},
        {"an interface the device lacks", Vendor(0, 1, 5), {}, kStall},
        {"wIndex with a high byte", Vendor(0, 1, 0x0101), {}, kStall},
        {"mode 2", Vendor(0, 2, m::kRenderInterface), {}, kStall},
        {"device start with a value", Vendor(1, 1, m::kRenderInterface), {}, kStall},
        {"bRequest 2", Vendor(2, 0, m::kRenderInterface), {}, kStall},
        {"device to host", {0xC1, 0, 1, m::kRenderInterface, 1}, {}, kStall},
        {"with a data stage", {0x41, 0, 1, m::kRenderInterface, 1}, Bytes{0}, kStall},
        {"to the device", {0x40, 0, 1, m::kRenderInterface, 0}, {}, kStall},
    };
    Converse(*device, steps);
    EXPECT_EQ(function->StreamingMode(m::kRenderInterface), 1);
    EXPECT_EQ(function->StreamingMode(m::kCaptureInterface), 0) << "the refusal kept the old mode";
    EXPECT_EQ(function->StreamingMode(m::kControlInterface), std::nullopt);
    // Each accepted start counts, also when repeated; the start refused for its value does not.
    EXPECT_EQ(function->StartCount(m::kRenderInterface), 2u);
    EXPECT_EQ(function->StartCount(m::kCaptureInterface), 1u);

    // The script was for one request: the next switch goes through, and PCM again.
    Converse(*device, std::vector<Exchange>{{"DSD on interface 2", Vendor(0, 1, m::kCaptureInterface), {}, kAck},
                                            {"PCM on interface 1", Vendor(0, 0, m::kRenderInterface), {}, kAck}});
    // The mode is kept per interface, so one can go to mode 1 while the other returns to mode 0.
    EXPECT_EQ(function->StreamingMode(m::kCaptureInterface), 1);
    EXPECT_EQ(function->StreamingMode(m::kRenderInterface), 0);
}

// ---- Hand-made descriptors: undeclared controls and class 1.0 endpoint rates ----

std::unique_ptr<UsbDevice> DeviceWith(Bytes configuration, Speed speed = Speed::High)
{
    // Wraps one configuration in a device descriptor and takes the bytes as they are, damaged or
    // not. Callers attach the audio function themselves, after setting sample rates where the test
    // needs them.
    DescriptorSet set;
    set.device = DeviceDescriptor({.idVendor = 0x7A1F, .idProduct = 0x5100});
    set.configurations.push_back(std::move(configuration));
    return std::make_unique<UsbDevice>(speed, std::move(set), "hand-made");
}

TEST(AudioFunction, ControlsTheDescriptorsDoNotDeclareStall)
{
    // Two bits describe each control, mute in bits 0 and 1 and volume in bits 2 and 3; 1 means
    // readable and 3 readable and writable. The entries are for the master, channel 1 and channel
    // 2 in that order, so 0x04 is a read-only volume on channel 1.
    const uint32_t unitControls[] = {0x00000001, 0x00000004, 0x00000008}; // mute read; volume read; volume 10b
    const uint8_t inputs[] = {0x20};
    // The order matters for clock 0x21: it appears twice, and the first one, without a validity
    // control, must win. Output terminal 4 has no channels of its own and finds them by following
    // its source, unit 3, to input terminal 2. The connector field sits in bits 2 and 3: 0x0008
    // holds the value 2 there and 0x000C the value 3.
    const Bytes entities[] = {
        ClockSource20({.id = 0x20, .attributes = 0x01, .controls = 0x01, .assocTerminal = 0, .iClockSource = 0}),
        ClockSource20({.id = 0x21, .attributes = 0x03, .controls = 0x03, .assocTerminal = 0, .iClockSource = 0}),
        ClassInterfaceDescriptor(audio::kClockSource, Bytes{0x22, 0x03}), // 5 bytes: too short, skipped
        ClockSource20({.id = 0x21, .attributes = 0x03, .controls = 0x07, .assocTerminal = 0, .iClockSource = 0}),
        ClockSelector20(0x23, inputs, 0x01),
        InputTerminal20({.id = 1, .clockSourceId = 0x20, .controls = 0x0008}), // connector field 2: invalid
        InputTerminal20({.id = 2, .clockSourceId = 0x20, .controls = 0x000C}), // connector read/write
        FeatureUnit20(3, 2, unitControls),
        OutputTerminal20({.id = 4, .sourceId = 3, .clockSourceId = 0x20, .controls = 0x0004}),
    };
    ConfigurationBuilder config;
    config.Interface(0, 0, audio::kClassAudio, audio::kSubclassControl, audio::kProtocolVersion20);
    config.Add(AudioControl20(audio::kCategoryIoBox, entities));
    auto device = DeviceWith(config.Build());
    // Class 2.0 descriptors don't list a clock's rates, so the test gives the device its list. A
    // single rate makes the RANGE answer 2 + 12 = 14 bytes.
    device->SetSampleRates({48000});
    AudioFunction::Attach(*device);

    // Reading and writing are checked apart for each control. The field value 10b on channel 2's
    // volume allows the write and refuses both CUR and RANGE reads. A control that isn't declared
    // stalls even though its unit exists, as the master volume does.
    const Exchange steps[] = {
        {"fixed clock: rate readable", Get(0x01, 0x20, 1, 0, 4), {}, Le32(48000)},
        {"fixed clock: rate not writable", Set(0x01, 0x20, 1, 0, 4), Le32(48000), kStall},
        {"fixed clock: RANGE readable", Get(0x02, 0x20, 1, 0, 14), {}, DiscreteRange({48000})},
        {"fixed clock: no validity control", Get(0x01, 0x20, 2, 0, 1), {}, kStall},
        {"the first clock 0x21 wins: no validity", Get(0x01, 0x21, 2, 0, 1), {}, kStall},
        {"clock 0x21 writable", Set(0x01, 0x21, 1, 0, 4), Le32(48000), kAck},
        {"the truncated clock 0x22 is not there", Get(0x01, 0x22, 1, 0, 4), {}, kStall},
        {"read-only selector: read", Get(0x01, 0x23, 1, 0, 1), {}, Bytes{1}},
        {"read-only selector: write", Set(0x01, 0x23, 1, 0, 1), Bytes{1}, kStall},
        {"connector field 2 reads as absent", Get(0x01, 1, 2, 0, 6), {}, kStall},
        {"connector field 3", Get(0x01, 2, 2, 0, 6), {}, Bytes{2, 3, 0, 0, 0, 0}},
        {"output terminal: the cluster of its source chain", Get(0x01, 4, 2, 0, 6), {}, Bytes{2, 3, 0, 0, 0, 0}},
        {"read-only mute: read", Get(0x01, 3, 1, 0, 1), {}, Bytes{0}},
        {"read-only mute: write", Set(0x01, 3, 1, 0, 1), Bytes{1}, kStall},
        {"read-only volume: write", Set(0x01, 3, 2, 1, 2), Le16(0), kStall},
        {"read-only volume: RANGE", Get(0x02, 3, 2, 1, 8), {}, Join({Le16(1), Le16(kMinus127dB), Le16(0), Le16(1)})},
        {"volume field 2: neither read", Get(0x01, 3, 2, 2, 2), {}, kStall},
        {"nor RANGE", Get(0x02, 3, 2, 2, 8), {}, kStall},
        {"but written", Set(0x01, 3, 2, 2, 2), Le16(-256), kAck},
        {"master volume: not declared", Get(0x01, 3, 2, 0, 2), {}, kStall},
    };
    Converse(*device, steps);
}

TEST(AudioFunction, Class10EndpointRatesFollowTheSelectedAlternate)
{
    // Render: one alternate with a continuous range and the control. Capture: alternates
    // 1 (44100) and 2 (48000) without the control, as a device whose capture rate follows
    // the alternate.
    const uint8_t streaming[] = {1, 2};
    // Class 1.0 uses one bit for each control, so 0x03 declares mute and volume, here on the
    // master only.
    const uint32_t unit[] = {0x03};
    // Two separate chains: terminal 1 through unit 2 to terminal 3 for playback, and terminal 4 to
    // terminal 5 for capture. The streaming interfaces below name their end of a chain, 1 for
    // render and 5 for capture, so the IDs must stay in step.
    const Bytes entities[] = {
        InputTerminal10({.id = 1}),
        FeatureUnit10(2, 1, 1, unit),
        OutputTerminal10({.id = 3, .sourceId = 2}),
        InputTerminal10({.id = 4, .terminalType = audio::kTerminalMicrophone}),
        OutputTerminal10({.id = 5, .terminalType = audio::kTerminalUsbStreaming, .sourceId = 4}),
    };
    const uint32_t rates441[] = {44100};
    const uint32_t rates48[] = {48000};
    ConfigurationBuilder config;
    config.Interface(0, 0, audio::kClassAudio, audio::kSubclassControl);
    config.Add(AudioControl10(audio::kBcdAdc10, streaming, entities));
    config.Interface(1, 0, audio::kClassAudio, audio::kSubclassStreaming);
    config.Interface(1, 1, audio::kClassAudio, audio::kSubclassStreaming);
    config.Add(AsGeneral10(1));
    config.Add(FormatTypeI10Continuous(2, 2, 16, 8000, 48000));
    // 196 bytes are 49 frames of 4 bytes: the 48 of one millisecond at 48000 Hz and one to spare.
    config.Add(IsochronousEndpoint10({.address = 0x01, .sync = SyncType::Adaptive, .bytesPerTransaction = 196}));
    // Bit 0 declares the sampling frequency control, which lets the host set this endpoint's rate.
    // The capture endpoint below passes 0x00 and therefore refuses the write.
    config.Add(AsEndpoint10(0x01));
    config.Interface(2, 0, audio::kClassAudio, audio::kSubclassStreaming);
    for (uint8_t alternate : {1, 2})
    {
        config.Interface(2, alternate, audio::kClassAudio, audio::kSubclassStreaming);
        config.Add(AsGeneral10(5));
        // Each capture alternate offers a single rate, so choosing an alternate is choosing the
        // rate.
        config.Add(FormatTypeI10(2, 2, 16, alternate == 1 ? rates441 : rates48));
        config.Add(IsochronousEndpoint10({.address = 0x82, .sync = SyncType::Async, .bytesPerTransaction = 196}));
        config.Add(AsEndpoint10(0x00));
    }
    auto device = DeviceWith(config.Build(), Speed::Full);
    auto function = AudioFunction::Attach(*device);

    // On the render side a rate between the ends of the continuous range is taken without any
    // step, as 22050 shows. On the capture side the rate read back changes with the alternate
    // alone, in both directions, while writing it stalls even for the rate already in use.
    const Exchange steps[] = {
        {"configure", kConfigure, {}, kAck},
        {"render: the continuous range's lower end", EndpointGet(0x01), {}, Le24(8000)},
        {"render: 22050 is inside the range", EndpointSet(0x01), Le24(22050), kAck},
        {"render reads 22050", EndpointGet(0x01), {}, Le24(22050)},
        {"render: 96000 is above it", EndpointSet(0x01), Le24(96000), kStall},
        {"capture, alternate 0: the first alternate's rate", EndpointGet(0x82), {}, Le24(44100)},
        {"capture alternate 2", SelectAlternate(2, 2), {}, kAck},
        {"capture reports its alternate's rate", EndpointGet(0x82), {}, Le24(48000)},
        {"capture: the control is not declared", EndpointSet(0x82), Le24(48000), kStall},
        {"capture alternate 1", SelectAlternate(2, 1), {}, kAck},
        {"capture follows", EndpointGet(0x82), {}, Le24(44100)},
        {"mute of the class 1.0 unit", Get(0x81, 2, 1, 0, 1), {}, Bytes{0}},
    };
    Converse(*device, steps);
    function->SetEndpointRate(0x82, 32000);
    // 32000 is in neither capture alternate: a rate set through the function isn't checked against
    // the descriptors and replaces the one the alternate would give.
    EXPECT_EQ(device->Control(EndpointGet(0x82)).data, Le24(32000)) << "a test's rate wins";
    EXPECT_EQ(function->EndpointRate(0x82), 32000u);
}

// ---- The real products' descriptors ----

#ifdef ZOLVA_DEVICE_FIXTURES_DIR
const std::filesystem::path kDevicesDir = ZOLVA_DEVICE_FIXTURES_DIR;
#else
// Without a fixtures directory the path stays empty; EveryConfiguration then returns the catalog
// models alone.
const std::filesystem::path kDevicesDir;
#endif

TEST(AudioFunction, RealProductAnswersTheDefaultRates)
{
    std::string error;
    auto hex = LoadHexDescriptors(kDevicesDir / "uac2-iface-a.hex", &error);
    ASSERT_TRUE(hex) << error;
    // Checked before the conversation because the expected RANGE holds the default rates; a list
    // in the file would take their place.
    ASSERT_TRUE(hex->rates.empty()) << "the file gives no rates: the defaults answer";
    auto device = MakeDeviceFromHex(*hex);
    // Clock source 41 behind the one-input clock selector 40.
    const Bytes range = DiscreteRange({44100, 48000, 88200, 96000, 176400, 192000});
    // The entity IDs are decimal here. They are the product's own and not the catalog's constants,
    // so the function must have found them in the descriptors.
    const Exchange steps[] = {
        {"RANGE first read", Get(0x02, 41, 1, 0, 16), {}, Cut(range, 16)},
        {"RANGE whole", Get(0x02, 41, 1, 0, 74), {}, range},
        {"CUR: the first rate", Get(0x01, 41, 1, 0, 4), {}, Le32(44100)},
        {"valid", Get(0x01, 41, 2, 0, 1), {}, Bytes{1}},
        {"rate change", Set(0x01, 41, 1, 0, 4), Le32(192000), kAck},
        {"selector pin", Get(0x01, 40, 1, 0, 1), {}, Bytes{1}},
        {"master mute of feature unit 10", Get(0x01, 10, 1, 0, 1), {}, Bytes{0}},
        {"mode switch to streaming interface 2", Vendor(0, 0, 2), {}, kAck},
        {"the vendor interface 5 is no streaming interface", Vendor(0, 0, 5), {}, kStall},
    };
    Converse(*device, steps);
    // An interface counts as Audio Control by its class and its header, not by its subclass number
    // alone.
    EXPECT_EQ(AudioFunction::Of(*device)->ControlInterfaces(), (std::vector<uint8_t>{0}))
        << "interface 5 (class 255, subclass 1) has no Audio Control header";
}

TEST(AudioFunction, HexFileRatesAndUndeclaredValidity)
{
    // A clock whose bmControls declares only the frequency (read and write).
    const std::string text = "device: 12 01 00 02 ef 02 01 40 1f 7a 00 51 00 01 00 00 00 01\n"
                             "config: 09 02 2b 00 01 01 00 80 32\n"
                             "  09 04 00 00 00 01 01 20 00\n"
                             "  09 24 01 00 02 08 19 00 00\n"
                             "  08 24 0a 10 03 03 00 00\n"
                             "  08 24 0a 11 03 01 00 00\n"
                             "rates: 48000 96000\n";
    std::string error;
    auto hex = ParseHexDescriptors(text, &error);
    ASSERT_TRUE(hex) << error;
    auto device = MakeDeviceFromHex(*hex);
    // The file's two rates replace the defaults, giving a RANGE of 2 + 2 * 12 = 26 bytes. Validity
    // answers 1 on a device made from a hex file even where it isn't declared; the hand-made
    // device above, built from a plain configuration, stalls the same request.
    const Exchange steps[] = {
        {"the file's rates", Get(0x02, 0x10, 1, 0, 26), {}, DiscreteRange({48000, 96000})},
        {"CUR: the first of them", Get(0x01, 0x10, 1, 0, 4), {}, Le32(48000)},
        {"valid though not declared", Get(0x01, 0x10, 2, 0, 1), {}, Bytes{1}},
        {"a rate outside the file's", Set(0x01, 0x10, 1, 0, 4), Le32(44100), kStall},
        {"the read-only clock", Set(0x01, 0x11, 1, 0, 4), Le32(96000), kStall},
        {"the read-only clock is valid too", Get(0x01, 0x11, 2, 0, 1), {}, Bytes{1}},
    };
    Converse(*device, steps);
}

// ---- Broken bytes ----

// Requests of every kind the function answers, to each entity ID and endpoint address in
// `ids`, so that whatever survived of a damaged descriptor is asked.
void Interrogate(UsbDevice& device, const std::set<uint8_t>& ids)
{
    // Each ID gets 2 * 2 * 4 * 4 combinations, each as a read and as a write, plus two endpoint
    // and two vendor requests. The replies are ignored on purpose: damaged descriptors have no
    // right answer, and the point is that every request returns.
    for (uint8_t id : ids)
    {
        for (uint8_t selector : {1, 2})
        {
            for (uint8_t channel : {0, 2})
            {
                for (uint8_t bRequest : {0x01, 0x02, 0x81, 0x82})
                {
                    // These lengths match the controls: 1 for mute, validity and selector pin, 2
                    // for volume, 4 for a clock rate and 6 for a connector, so a surviving entity
                    // gets past its length check.
                    for (uint16_t length : {1, 2, 4, 6})
                    {
                        device.Control(Get(bRequest, id, selector, channel, length));
                        // The data stage always has the length the setup packet announces.
                        device.Control(Set(bRequest, id, selector, channel, length), Bytes(length, 0x01));
                    }
                }
            }
        }
        // The same number is now tried as an endpoint address and then as an interface number,
        // whatever it named in the descriptor.
        device.Control(EndpointGet(id));
        device.Control(EndpointSet(id), Le24(48000));
        device.Control(Vendor(0, 1, id));
        device.Control(Vendor(1, 0, id));
    }
    device.ClearSetupLog();
}

// The entity ID (class-specific descriptors) or endpoint address a descriptor names.
std::optional<uint8_t> NameOf(std::span<const uint8_t> d)
{
    // Type 0x24 is a class-specific interface descriptor with the entity ID in its fourth byte,
    // hence the size check. In headers and format descriptors that byte means something else; the
    // extra ID only adds questions.
    if (d.size() >= 4 && d[1] == 0x24)
    {
        return d[3];
    }
    // Type 0x05 is an endpoint descriptor, whose address is the third byte.
    if (d.size() >= 3 && d[1] == 0x05)
    {
        return d[2];
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, Bytes>> EveryConfiguration()
{
    std::vector<std::pair<std::string, Bytes>> all;
    // Takes the first configuration of each model, copied out before the temporary device goes
    // away.
    for (const m::ModelEntry& entry : m::Catalog())
    {
        all.emplace_back(std::string(entry.name), entry.make()->Descriptors().configurations[0]);
    }
    std::error_code ec;
    // The error code keeps a missing or unreadable directory from throwing, so the tests then run
    // on the models alone.
    if (!kDevicesDir.empty() && std::filesystem::is_directory(kDevicesDir, ec))
    {
        for (const auto& file : std::filesystem::directory_iterator(kDevicesDir, ec))
        {
            if (file.path().extension() == ".hex")
            {
                // A file that doesn't load is left out without failing the test.
                if (auto hex = LoadHexDescriptors(file.path()))
                {
                    all.emplace_back(hex->id, hex->configuration);
                }
            }
        }
    }
    return all;
}

// Attaches a function to a device made of exactly these bytes (a buffer of their size,
// so that a read past them is an overflow the sanitizer sees) and questions it.
void AttachAndInterrogate(Bytes bytes, const std::set<uint8_t>& ids)
{
    auto device = DeviceWith(std::move(bytes));
    // Two rates give any clock that survived the damage something to answer, since the
    // configuration bytes can't supply them.
    device->SetSampleRates({44100, 48000});
    AudioFunction::Attach(*device);
    Interrogate(*device, ids);
}

TEST(AudioFunction, DescriptorsTooShortForTheirKindAreSkipped)
{
    // Every descriptor of every configuration, given each shorter bLength and cut there,
    // as the last bytes of the configuration: whatever its kind, nothing past it is read.
    for (const auto& [name, c] : EveryConfiguration())
    {
        SCOPED_TRACE(name);
        std::set<Bytes> tried; // real products repeat descriptors byte for byte
        // Steps from descriptor to descriptor by bLength. The walk ends where fewer than two bytes
        // remain or a descriptor would run past the end, and the lower limit of 2 keeps a zero
        // length from looping forever.
        for (size_t o = 0; o + 2 <= c.size() && c[o] >= 2 && o + c[o] <= c.size(); o += c[o])
        {
            std::span<const uint8_t> d(c.data() + o, c[o]);
            std::optional<uint8_t> id = NameOf(d);
            // Descriptors that name no entity or endpoint are passed over, and so is an exact
            // repeat of one already tried.
            if (!id || !tried.insert(Bytes(d.begin(), d.end())).second)
            {
                continue;
            }
            // Starts at 2, where only the length and type bytes are left, and stops one short of
            // the full size: a 9-byte descriptor is tried at 2 to 8 bytes, on seven devices.
            for (size_t length = 2; length < d.size(); ++length)
            {
                // Everything before the descriptor is kept, so the function reaches it in its
                // usual place. The configuration's total length isn't adjusted and now promises
                // more bytes than there are.
                Bytes bytes(c.begin(), c.begin() + static_cast<ptrdiff_t>(o + length));
                // The length byte must agree with the cut. Otherwise the descriptor would be
                // dropped for running past the end, and the check on its own kind's minimum size
                // would never be reached.
                bytes[o] = static_cast<uint8_t>(length);
                AttachAndInterrogate(std::move(bytes), {0, *id});
            }
        }
    }
}

TEST(AudioFunction, TruncatedAndCorruptedConfigurationsAreWalkedSafely)
{
    // The fixed seed gives the same damage on each run over the same configurations, so a failure
    // can be repeated.
    std::mt19937 random(20240611);
    for (const auto& [name, c] : EveryConfiguration())
    {
        SCOPED_TRACE(name);
        // 0 and 0xFF are asked even if no descriptor names them.
        std::set<uint8_t> ids = {0, 0xFF};
        for (size_t o = 0; o + 2 <= c.size() && c[o] >= 2 && o + c[o] <= c.size(); o += c[o])
        {
            // The IDs are collected from the intact bytes, before any damage, so an entity is
            // still asked for when its own descriptor has been cut off or overwritten.
            if (auto id = NameOf(std::span<const uint8_t>(c.data() + o, c[o])))
            {
                ids.insert(*id);
            }
        }
        // Cut at spread-out lengths, and random bytes replaced (bLength fields included).
        const size_t step = std::max<size_t>(1, c.size() / 12);
        // A step of a twelfth of the size gives about a dozen cuts, starting with an empty
        // configuration: 300 bytes are cut at 0, 25, 50 and so on up to 275. The minimum step of 1
        // keeps the loop moving for configurations under 12 bytes.
        for (size_t length = 0; length < c.size(); length += step)
        {
            AttachAndInterrogate(Bytes(c.begin(), c.begin() + static_cast<ptrdiff_t>(length)), ids);
        }
        for (int copy = 0; copy < 8; ++copy)
        {
            // Each round damages a fresh copy, so errors don't pile up from one round to the next.
            Bytes bytes = c;
            for (int i = 0; i < 6; ++i)
            {
                // Up to six bytes change, fewer when a position or the old value comes up again.
                // The right side of an assignment is evaluated first since C++17, so the new value
                // is drawn before its position and the sequence doesn't depend on the compiler.
                bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
            }
            AttachAndInterrogate(std::move(bytes), ids);
        }
    }
}

} // namespace
