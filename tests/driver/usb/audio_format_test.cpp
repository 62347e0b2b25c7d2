// Format selection and sample rates of the audio-class model, on functions built field by field
// and on the device models, answered by the devices' own audio functions: which alternate a
// format is matched to (and which alternates are never offered), what a selection sends to the
// device and the per-packet sizing it leaves, the rate questions, and the data-range
// intersection with its rate clamps.
#include "tests/driver/usb/audio_rig.h"

#include "sim/devices/audio_function.h"
#include "sim/devices/device_models.h"
#include "tests/driver/usb/range_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <string>

namespace
{

using namespace audio_rig;
using namespace sim::devices;
namespace m = sim::devices::models;

// Format tags as the requests carry them. They are a numbering of their own: A-law is 6 here and 4
// in a class 1.0 descriptor, while PCM and float happen to be 1 and 3 on both sides. A request
// therefore takes kALaw and an alternate takes kTag10ALaw.
constexpr USHORT kPcm = 1;
constexpr USHORT kFloat = 3;
constexpr USHORT kALaw = 6;
// Class 1.0 wFormatTag values.
constexpr uint16_t kTag10Float = 3;
constexpr uint16_t kTag10ALaw = 4;
// The direction argument of the model's calls. In the functions built here, render is interface 1
// and capture is interface 2, so the direction value is not the interface number.
constexpr uint8_t kRender = 0;
constexpr uint8_t kCapture = 1;

// ---- Functions with chosen alternates ----

// One class 2.0 render alternate (its data endpoint 0x01 and feedback 0x81).
struct Alt20
{
    uint8_t channels = 2;
    uint8_t slot = 4; // bytes
    // Bits of resolution, which may be fewer than the slot holds: the defaults put 24 bits into 4
    // bytes, so a match reports a 32-bit container.
    uint8_t bits = 24;
    uint32_t formats = audio::kFormatsPcm;
    // An exponent: a packet goes out every 2^(interval-1) microframes, so 1 means every microframe
    // and 4 every eighth. The model does not offer an alternate with 5 or more.
    uint8_t interval = 1;
    // Bytes of one transaction; the room of a whole packet is bytes * (1 + extra). The default 200
    // is exactly 25 stereo frames of 8 bytes: 192 kHz needs 24 frames per microframe and one more.
    uint16_t bytes = 200;
    uint8_t extra = 0; // additional transactions per microframe
};

// Class 2.0: render interface 1 with `alternates`, capture interface 2 as the rig builds it.
Bytes Render20(const std::vector<Alt20>& alternates)
{
    // The order of the calls is the byte order of the configuration: each class-specific
    // descriptor belongs to the interface or endpoint added just before it, so a moved line would
    // attach a descriptor to the wrong owner.
    ConfigurationBuilder config;
    config.Add(InterfaceAssociation(0, 3, audio::kClassAudio, 0, audio::kProtocolVersion20));
    config.Interface(0, 0, audio::kClassAudio, audio::kSubclassControl, audio::kProtocolVersion20);
    config.Add(AudioControl20(audio::kCategoryIoBox, Entities20()));
    // Alternate 0 of the streaming interface gets no endpoint, so it carries no data. It is the
    // setting a closed stream returns to.
    config.Interface(1, 0, audio::kClassAudio, audio::kSubclassStreaming, audio::kProtocolVersion20);
    for (size_t i = 0; i < alternates.size(); ++i)
    {
        const Alt20& a = alternates[i];
        // Alternates are numbered from 1 in the order of the vector, so element 0 is alternate 1.
        // The expected alternates in the tables below are these numbers, not indices.
        config.Interface(1, uint8_t(i + 1), audio::kClassAudio, audio::kSubclassStreaming, audio::kProtocolVersion20);
        config.Add(AsGeneral20({.terminalLink = kUsbIn, .formats = a.formats, .nrChannels = a.channels}));
        config.Add(FormatTypeI20(a.slot, a.bits));
        // The endpoint is asynchronous, so the device paces the stream and reports its rate
        // through the feedback endpoint added after it. Because of that pacing a packet needs room
        // for one frame more than the nominal count.
        config.Add(IsochronousEndpoint({.address = kRenderEp,
                                        .sync = SyncType::Async,
                                        .bytesPerTransaction = a.bytes,
                                        .additionalTransactions = a.extra,
                                        .interval = a.interval}));
        config.Add(AsEndpoint20());
        config.Add(FeedbackEndpoint20(kFeedbackEp, 4));
    }
    AddStreaming20(config, {.number = 2, .terminalLink = kUsbOut, .address = kCaptureEp});
    return config.Build();
}

// One class 1.0 alternate: a discrete rate list unless `formatType` replaces the format-type
// descriptor; `endpointAttributes` is EP_GENERAL's bmAttributes (bit 0 the frequency control).
struct Alt10
{
    uint16_t formatTag = audio::kFormatTagPcm; // the general descriptor's wFormatTag
    uint8_t channels = 2;
    uint8_t subframe = 2;
    uint8_t bits = 16;
    // The order matters: the simulated endpoint starts at the first rate of the list, which is
    // what the capture probe reads back.
    std::vector<uint32_t> rates = {44100, 48000};
    uint8_t endpointAttributes = 0x01;
    // The same exponent as in class 2.0, but counted in 1 ms frames on full speed: 4 gives a
    // packet every 8 ms.
    uint8_t interval = 1;
    uint16_t bytes = 400; // 48 kHz of 32-bit stereo and a frame more, on full speed
    // When this is not empty, its bytes go into the configuration as they are, and channels,
    // subframe, bits and rates above are ignored. That allows descriptors whose fields contradict
    // each other or that are cut short.
    Bytes formatType = {};
};

// Adds one streaming interface: the empty alternate 0, then one alternate per element, numbered
// from 1. The endpoints are adaptive, so no feedback endpoint follows them. The caller must
// already have added the audio control interface that lists this interface number.
void AddStreaming10Alts(ConfigurationBuilder& config, uint8_t number, uint8_t address, uint8_t link,
                        const std::vector<Alt10>& alternates)
{
    config.Interface(number, 0, audio::kClassAudio, audio::kSubclassStreaming);
    for (size_t i = 0; i < alternates.size(); ++i)
    {
        const Alt10& a = alternates[i];
        config.Interface(number, uint8_t(i + 1), audio::kClassAudio, audio::kSubclassStreaming);
        config.Add(AsGeneral10(link, 1, a.formatTag));
        config.Add(a.formatType.empty() ? FormatTypeI10(a.channels, a.subframe, a.bits, a.rates) : a.formatType);
        config.Add(IsochronousEndpoint10(
            {.address = address, .sync = SyncType::Adaptive, .bytesPerTransaction = a.bytes, .interval = a.interval}));
        config.Add(AsEndpoint10(a.endpointAttributes));
    }
}

// Class 1.0: render interface 1 (OUT 0x01) and capture interface 2 (IN 0x82).
Bytes Duplex10Alts(const std::vector<Alt10>& render, const std::vector<Alt10>& capture = {Alt10{}})
{
    // The control header lists both streaming interfaces, so they must be the two numbers passed
    // to AddStreaming10Alts below.
    const uint8_t numbers[] = {1, 2};
    ConfigurationBuilder config;
    config.Interface(0, 0, audio::kClassAudio, audio::kSubclassControl);
    config.Add(AudioControl10(audio::kBcdAdc10, numbers, Entities10()));
    AddStreaming10Alts(config, 1, kRenderEp, kUsbIn, render);
    AddStreaming10Alts(config, 2, kCaptureEp, kUsbOut, capture);
    return config.Build();
}

// A plugged, configured function, answered by its audio function.
std::unique_ptr<Rig> Started(std::unique_ptr<UsbDevice> device, std::optional<AudioFunctionOptions> options = {})
{
    // Without options the device keeps the audio function it came with. The overload below passes
    // options for a bare configuration even when the caller gave none, since a device made from
    // bytes alone still needs a function to answer for it.
    if (options)
        AudioFunction::Attach(*device, *options);
    auto rig = std::make_unique<Rig>(std::move(device));
    // These are expectations, not assertions: a failed start is reported, but the rig is still
    // returned and the calling test goes on with it.
    EXPECT_EQ(rig->Init(), STATUS_SUCCESS);
    EXPECT_EQ(rig->Model().SelectConfiguration(), STATUS_SUCCESS);
    // Starting the device sends requests of its own. Clearing the log here means that a test
    // comparing Sent() sees just what its own calls sent.
    rig->Device().ClearSetupLog();
    return rig;
}

// Builds the device from raw configuration bytes and attaches an audio function to it. The default
// here is a value and not an empty optional, so the attach step in the overload above is taken in
// every case.
std::unique_ptr<Rig> Started(Bytes configuration, Speed speed, AudioFunctionOptions options = {})
{
    return Started(MakeDevice(std::move(configuration), speed), options);
}

// The simulated function behind the device, used to read the state that a request left there and
// to change it behind the model's back. The device must have an audio function attached, since the
// pointer is dereferenced unchecked.
AudioFunction& Function(Rig& rig)
{
    return *AudioFunction::Of(rig.Device());
}

// Reduces the log to the setup packets in the order sent, so that it compares with a literal list.
// The data stage is dropped: a rate's value has to be checked through the function's own state
// instead.
std::vector<SetupPacket> Sent(UsbDevice& device)
{
    std::vector<SetupPacket> sent;
    for (const SetupRecord& r : device.SetupLog())
        sent.push_back(r.setup);
    return sent;
}

// The standard SET_INTERFACE request. The alternate travels in wValue and the interface in wIndex,
// the reverse of this function's argument order. It has no data stage, so wLength stays 0.
constexpr SetupPacket SetInterface(uint16_t number, uint16_t alternate)
{
    return {.bmRequestType = 0x01, .bRequest = 0x0B, .wValue = alternate, .wIndex = number};
}

// The class request GET_CUR to an endpoint: the sampling frequency control is in the high byte of
// wValue and the endpoint address in wIndex. A class 1.0 rate is three bytes long.
constexpr SetupPacket GetEndpointRate(uint16_t address)
{
    return {.bmRequestType = 0xA2, .bRequest = 0x81, .wValue = 0x0100, .wIndex = address, .wLength = 3};
}

// The counterpart SET_CUR: the direction bit of bmRequestType is clear and the request is 0x01,
// while control, address and length are the same.
constexpr SetupPacket SetEndpointRate(uint16_t address)
{
    return {.bmRequestType = 0x22, .bRequest = 0x01, .wValue = 0x0100, .wIndex = address, .wLength = 3};
}

// ---- Format matching ----

struct Request
{
    // The defaults ask for 48 kHz stereo PCM at 24 bits, so a table row with empty braces makes
    // this request, and a row with one named field changes just that field.
    USHORT tag = kPcm;
    ULONG channels = 2;
    ULONG bits = 24;
    ULONG rate = 48000;
};

// A refusing row gives the status alone. The zeros left in the other fields are then placeholders
// that the loop does not compare. The container is in bits.
struct Matched
{
    NTSTATUS status;
    ULONG alternate = 0;
    ULONG channels = 0;
    ULONG container = 0;
};

// One row is one function with these render alternates and one question put to it.
struct MatchCase20
{
    std::string name;
    std::vector<Alt20> alternates;
    Request request;
    Matched expected;
};

// An alternate that fits the request exactly ends the walk at once. Otherwise the usable
// alternates compete as candidates and the best one is returned with success, so a caller has to
// read back the channels and the container instead of assuming it got what it asked for.
TEST(FormatMatching, Class20AlternatesAreMatchedExactlyOrByTheBestCandidate)
{
    // These two sit in containers of 16 and 32 bits, which is how the rows tell from the result
    // which one was picked.
    const Alt20 s16{.slot = 2, .bits = 16};
    const Alt20 s24{.slot = 4, .bits = 24};
    // For 20 bits against 16-in-16 and 24-in-32 no alternate is exact, and the larger container
    // wins: alternate 2. Of two equal candidates the later wins, while of two exact matches the
    // first does. With 4 channels asked, stereo in 32 bits beats 8 channels in 16 bits, so the
    // container outranks the channels and the answer says 2 channels.
    const MatchCase20 cases[] = {
        {"exact match", {s16, s24}, {}, {STATUS_SUCCESS, 2, 2, 32}},
        {"exact match stops the walk", {s24, s24}, {}, {STATUS_SUCCESS, 1, 2, 32}},
        {"no exact match: the larger container", {s16, s24}, {.bits = 20}, {STATUS_SUCCESS, 2, 2, 32}},
        {"the later of two equal candidates", {s24, s24}, {.bits = 20}, {STATUS_SUCCESS, 2, 2, 32}},
        {"more channels in a smaller container does not win",
         {s24, {.channels = 8, .slot = 2, .bits = 16}},
         {.channels = 4, .bits = 20},
         {STATUS_SUCCESS, 1, 2, 32}},
        {"a 0-channel alternate is never offered",
         {{.channels = 0, .slot = 4, .bits = 32}, s16},
         {.bits = 20},
         {STATUS_SUCCESS, 2, 2, 16}},
        {"a 0-byte slot is never offered", {{.slot = 0, .bits = 24}, s16}, {}, {STATUS_SUCCESS, 2, 2, 16}},
        {"only unusable alternates", {{.channels = 0}, {.slot = 0}}, {}, {STATUS_NOT_SUPPORTED}},
        {"an interval the bus cannot pace", {{.interval = 5}, s16}, {}, {STATUS_SUCCESS, 2, 2, 16}},
        {"8-bit resolution needs the PCM8 bit", {{.slot = 1, .bits = 8}}, {.bits = 8}, {STATUS_NOT_SUPPORTED}},
        {"PCM8", {{.slot = 1, .bits = 8, .formats = audio::kFormatsPcm8}}, {.bits = 8}, {STATUS_SUCCESS, 1, 2, 8}},
        {"a PCM alternate is no float", {s24}, {.tag = kFloat}, {STATUS_NOT_SUPPORTED}},
        {"a rate the clock refuses", {s24}, {.rate = 12345}, {STATUS_NOT_SUPPORTED}},
        {"no format: alternate 0", {s24}, {.channels = 2, .bits = 0}, {STATUS_SUCCESS, 0, 2, 0}},
    };
    for (const MatchCase20& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every row gets a fresh rig, because the alternates come from the configuration the model
        // reads at start.
        auto rig = Started(Render20(c.alternates), Speed::High);
        // Values that no row expects, so that an output written on a refusal shows up.
        ULONG alternate = 99, channels = 99, container = 99;
        EXPECT_EQ(rig->Model().FindAlternateSetting(rig->Model().GetRenderInterface(), c.request.tag,
                                                    c.request.channels, c.request.bits, c.request.rate, &channels,
                                                    &container, &alternate),
                  c.expected.status);
        // The three figures mean something just for a successful row. With 0 bits success means
        // alternate 0 and container 0, not an alternate that carries data.
        if (NT_SUCCESS(c.expected.status))
        {
            EXPECT_EQ(alternate, c.expected.alternate);
            EXPECT_EQ(channels, c.expected.channels);
            EXPECT_EQ(container, c.expected.container);
        }
        else
        {
            // A refusal writes nothing.
            EXPECT_EQ(alternate, 99u);
            EXPECT_EQ(channels, 99u);
            EXPECT_EQ(container, 99u);
        }
    }
}

// A format-type descriptor of class 1.0 whose bSamFreqType claims more rates than its bLength
// holds: the claimed entry would be read from the endpoint descriptor after it.
Bytes OverclaimedRates()
{
    const std::vector<uint32_t> rates = {44100, 48000};
    Bytes d = FormatTypeI10(2, 2, 16, rates);
    // Byte 7 is bSamFreqType, the number of listed rates. It now claims 3 while bLength still
    // covers 2 (8 + 2 * 3 = 14 bytes), so a third entry would start at offset 14, in the next
    // descriptor.
    d[7] = 3;
    return d;
}

// A continuous form cut after tLowerSamFreq.
Bytes CutContinuous()
{
    Bytes d = FormatTypeI10Continuous(2, 2, 16, 8000, 96000);
    // The continuous form has the lower rate at offsets 8 to 10 and the upper at 11 to 13, so 11
    // bytes keep the lower rate whole and drop the upper one.
    d.resize(11);
    // bLength has to follow the cut. With the old value, a walk over the configuration would step
    // into the middle of the endpoint descriptor.
    d[0] = 11;
    return d;
}

// As the class 2.0 row, plus the bus speed, because it decides which intervals are accepted: up to
// 16 on full speed and up to 4 on high speed.
struct MatchCase10
{
    std::string name;
    Speed speed;
    std::vector<Alt10> alternates;
    Request request;
    Matched expected;
};

// In class 1.0 the rates are part of each alternate's own descriptor, so the rate takes part in
// choosing the alternate. A rate counts only when its bytes lie inside bLength, whatever the count
// field claims.
TEST(FormatMatching, Class10AlternatesMatchTheirRatesAsFarAsTheDescriptorHoldsThem)
{
    const Alt10 s16{};
    // 24 bits packed into 3 bytes, so the container reported for this one is 24 and not 32.
    const Alt10 s24{.subframe = 3, .bits = 24};
    // Rows that set no bits ask for 24. In the first row s16 holds the rate too, but s24 is the
    // exact match and gives alternate 2. The tag is compared before any size: an A-law alternate
    // of 8 bits does not serve an 8-bit PCM request, and a float alternate of 32 bits does not
    // serve 32-bit PCM.
    const MatchCase10 cases[] = {
        {"a listed rate", Speed::Full, {s16, s24}, {.rate = 44100}, {STATUS_SUCCESS, 2, 2, 24}},
        {"an unlisted rate", Speed::Full, {s16, s24}, {.rate = 96000}, {STATUS_NOT_SUPPORTED}},
        {"one rate", Speed::Full, {{.rates = {32000}}}, {.bits = 16, .rate = 32000}, {STATUS_SUCCESS, 1, 2, 16}},
        {"one rate, another asked", Speed::Full, {{.rates = {32000}}}, {.bits = 16}, {STATUS_NOT_SUPPORTED}},
        {"a continuous range",
         Speed::Full,
         {{.formatType = FormatTypeI10Continuous(2, 2, 16, 8000, 96000)}},
         {.bits = 16, .rate = 22050},
         {STATUS_SUCCESS, 1, 2, 16}},
        {"a continuous range cut short offers nothing",
         Speed::Full,
         {{.formatType = CutContinuous()}},
         {.bits = 16, .rate = 22050},
         {STATUS_NOT_SUPPORTED}},
        // 0x010509: the endpoint descriptor's first three bytes.
        {"rates past bLength are not read",
         Speed::Full,
         {{.formatType = OverclaimedRates()}},
         {.bits = 16, .rate = 0x010509},
         {STATUS_NOT_SUPPORTED}},
        {"an interval above 16 on full speed",
         Speed::Full,
         {{.interval = 17}, {.interval = 1}},
         {.bits = 16},
         {STATUS_SUCCESS, 2, 2, 16}},
        // 2^15 ms per packet: not a frame of any rate fits 400 bytes.
        {"a packet every 32 s carries no stream",
         Speed::Full,
         {{.interval = 16}},
         {.bits = 16},
         {STATUS_NOT_SUPPORTED}},
        {"an interval above 4 on high speed",
         Speed::High,
         {{.interval = 5}, {.interval = 4}},
         {.bits = 16},
         {STATUS_SUCCESS, 2, 2, 16}},
        {"a 0-channel alternate is never offered",
         Speed::Full,
         {{.channels = 0, .subframe = 4, .bits = 32}, s16},
         {.bits = 20},
         {STATUS_SUCCESS, 2, 2, 16}},
        {"IEEE float by its own tag",
         Speed::Full,
         {s16, {.formatTag = kTag10Float, .subframe = 4, .bits = 32}},
         {.tag = kFloat, .bits = 32},
         {STATUS_SUCCESS, 2, 2, 32}},
        {"a float alternate is no PCM",
         Speed::Full,
         {{.formatTag = kTag10Float, .subframe = 4, .bits = 32}},
         {.bits = 32},
         {STATUS_NOT_SUPPORTED}},
        {"A-law by its own tag",
         Speed::Full,
         {s16, {.formatTag = kTag10ALaw, .subframe = 1, .bits = 8}},
         {.tag = kALaw, .bits = 8},
         {STATUS_SUCCESS, 2, 2, 8}},
        {"an A-law alternate is no PCM8",
         Speed::Full,
         {{.formatTag = kTag10ALaw, .subframe = 1, .bits = 8}},
         {.bits = 8},
         {STATUS_NOT_SUPPORTED}},
    };
    for (const MatchCase10& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto rig = Started(Duplex10Alts(c.alternates), c.speed);
        // The starting zeros are not compared on a refusal here; the class 2.0 table covers what a
        // refusal leaves behind.
        ULONG channels = 0, container = 0, alternate = 0;
        EXPECT_EQ(rig->Model().FindAlternateSetting(rig->Model().GetRenderInterface(), c.request.tag,
                                                    c.request.channels, c.request.bits, c.request.rate, &channels,
                                                    &container, &alternate),
                  c.expected.status);
        if (NT_SUCCESS(c.expected.status))
        {
            EXPECT_EQ(alternate, c.expected.alternate);
            EXPECT_EQ(channels, c.expected.channels);
            EXPECT_EQ(container, c.expected.container);
        }
        // MatchFormat answers by direction and has to agree with FindAlternateSetting on the
        // record of that direction. It is asked with and without outputs, since both output
        // pointers are optional.
        EXPECT_EQ(rig->Model().MatchFormat(kRender, c.request.tag, c.request.channels, c.request.bits, c.request.rate,
                                           &channels, &container),
                  c.expected.status);
        EXPECT_EQ(rig->Model().MatchFormat(kRender, c.request.tag, c.request.channels, c.request.bits, c.request.rate),
                  c.expected.status);
        // Matching selects nothing on a render interface.
        EXPECT_EQ(rig->Device().CurrentAlternate(1), 0);
    }
}

// The rate readers take bLength first: a format-type descriptor cut before bSamFreqType holds
// no rate, and no byte past bLength is read (each descriptor is a heap block of exactly its
// length, so the sanitizers see a read beyond it).
TEST(DescriptorRates, AFormatTypeCutBeforeBSamFreqTypeHoldsNoRate)
{
    // The uncut descriptor is 11 bytes long, with one rate at offsets 8 to 10. bSamFreqType is at
    // offset 7, so the lengths 1 to 7 tried below all end before it.
    const Bytes whole = FormatTypeI10(2, 2, 16, std::vector<uint32_t>{48000});
    for (size_t length = 1; length < 8; ++length)
    {
        SCOPED_TRACE(testing::Message() << "bLength " << length);
        auto descriptor = std::make_unique<UCHAR[]>(length);
        std::copy_n(whole.begin(), length, descriptor.get());
        // bLength is rewritten to the size of the block, so it is the one limit the readers can go
        // by. At length 1 it is also the only byte present.
        descriptor[0] = UCHAR(length);
        ULONG lower = 1, upper = 1;
        EXPECT_EQ(GetDiscreteRateCount10(descriptor.get()), 0u);
        EXPECT_EQ(GetDiscreteRate10(descriptor.get(), 0), 0u);
        EXPECT_FALSE(HasContinuousRates10(descriptor.get()));
        EXPECT_FALSE(GetContinuousRates10(descriptor.get(), &lower, &upper));
    }
}

// A direction without a record and a null record are parameter errors. A request of 0 bits means
// no format and succeeds without looking for an alternate: the channels come back as asked and the
// container as 0.
TEST(FormatMatching, MissingRecordOrNoFormat)
{
    auto rig = Started(m::Uac10RenderOnlySync());
    EXPECT_EQ(rig->Model().MatchFormat(kCapture, kPcm, 2, 16, 48000), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(rig->Model().FindAlternateSetting(nullptr, kPcm, 2, 16, 48000, nullptr, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    // The container starts at 9 so that the 0 below is shown to have been written.
    ULONG channels = 0, container = 9;
    EXPECT_EQ(rig->Model().MatchFormat(kRender, kPcm, 6, 16, 0, &channels, &container), STATUS_SUCCESS);
    EXPECT_EQ(channels, 6u);
    EXPECT_EQ(container, 0u);
}

// A class 1.0 capture interface whose endpoint has no frequency control runs at what it runs at
// with its alternate selected; the probe asks it and selects the previous alternate again.
class CaptureProbe : public testing::Test
{
protected:
    // Both capture alternates clear bit 0 of the endpoint attributes, so neither offers a
    // frequency control. They differ in size, 16 bits in 2 bytes and 24 bits in 3, so a request
    // can be aimed at either one.
    CaptureProbe()
        : rig(Started(Duplex10Alts({Alt10{}},
                                   {{.endpointAttributes = 0}, {.subframe = 3, .bits = 24, .endpointAttributes = 0}}),
                      Speed::Full))
    {
    }
    CUSBAudioCL& Model() { return rig->Model(); }
    AudioStreamingInterface* Capture() { return Model().GetCaptureInterface(); }

    std::unique_ptr<Rig> rig;
};

// The descriptor lists 44100 and 48000, but without a frequency control the list does not say
// which rate is running. The probe therefore selects the alternate, reads the endpoint's rate and
// returns to the previous alternate. A rate that is listed but not running is refused.
TEST_F(CaptureProbe, AcceptsOnlyTheRateTheEndpointReports)
{
    // An alternate starts at its first rate.
    EXPECT_EQ(Model().MatchFormat(kCapture, kPcm, 2, 16, 48000), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Model().MatchFormat(kCapture, kPcm, 2, 16, 44100), STATUS_SUCCESS);
    // The first asks both alternates; the second stops at the exact match.
    EXPECT_EQ(Sent(rig->Device()),
              (std::vector<SetupPacket>{SetInterface(2, 1), GetEndpointRate(kCaptureEp), SetInterface(2, 0),
                                        SetInterface(2, 2), GetEndpointRate(kCaptureEp), SetInterface(2, 0),
                                        SetInterface(2, 1), GetEndpointRate(kCaptureEp), SetInterface(2, 0)}));
    // The device now reports 48000 although nothing in its descriptors changed. The two answers
    // swap, which shows that the report is asked for again on every match and is not remembered.
    Function(*rig).SetEndpointRate(kCaptureEp, 48000);
    EXPECT_EQ(Model().MatchFormat(kCapture, kPcm, 2, 16, 48000), STATUS_SUCCESS);
    EXPECT_EQ(Model().MatchFormat(kCapture, kPcm, 2, 16, 44100), STATUS_NOT_SUPPORTED);
    // Probing has to leave no trace, neither on the device nor in the model's record. The two are
    // checked separately because they could drift apart.
    EXPECT_EQ(rig->Device().CurrentAlternate(2), 0);
    EXPECT_EQ(Capture()->CurrentAlternate, 0u);
}

TEST_F(CaptureProbe, ReselectsThePreviousAlternateAndRebindsItsPipes)
{
    // Alternate 1 is selected first, so the probe starts from a running setting. Asking for 24
    // bits then makes it visit alternate 2 and come back.
    ULONG channels = 0, container = 0, maxBytes = 0;
    ASSERT_EQ(Model().SelectStreamingFormat(kCapture, kPcm, 2, 16, 44100, 1, &channels, &container, &maxBytes),
              STATUS_SUCCESS);
    ASSERT_EQ(rig->Device().CurrentAlternate(2), 1);
    // The selection above sent requests too; the list compared below is to hold the probe's alone.
    rig->Device().ClearSetupLog();

    EXPECT_EQ(Model().MatchFormat(kCapture, kPcm, 2, 24, 44100), STATUS_SUCCESS);
    // Alternate 1 runs already: it is asked as it is.
    EXPECT_EQ(Sent(rig->Device()), (std::vector<SetupPacket>{GetEndpointRate(kCaptureEp), SetInterface(2, 2),
                                                             GetEndpointRate(kCaptureEp), SetInterface(2, 1)}));
    EXPECT_EQ(rig->Device().CurrentAlternate(2), 1);
    EXPECT_EQ(Capture()->CurrentAlternate, 1u);
    // The selections replaced the interface's pipe records: the record holds the current one.
    ASSERT_NE(Capture()->DataPipe, nullptr);
    // Comparing with a fresh lookup shows that the record's pointer was bound again after the last
    // selection. Merely being non-null would also hold for a pointer to a replaced pipe.
    EXPECT_EQ(Capture()->DataPipe, Model().FindPipe(kCaptureEp));
    EXPECT_EQ(Capture()->DataPipe->EndpointAddress, kCaptureEp);
}

TEST_F(CaptureProbe, AShortOrRefusedAnswerIsNoRate)
{
    // The match names just the request type and the request, so the fault hits the rate question
    // whichever endpoint it goes to.
    const SetupMatch getCur = {.bmRequestType = 0xA2, .bRequest = 0x81};
    // 44100 fits in the two bytes that arrive.
    const std::pair<SetupMatch, ScriptedAnswer> faults[] = {
        {getCur, ScriptedAnswer::Short(2)},
        {getCur, ScriptedAnswer::Stall()},
        {SetupMatch::Standard(0x01, 0x0B), ScriptedAnswer::Stall()},
    };
    for (const auto& [match, answer] : faults)
    {
        // The fault stays in force for the whole call, because a match may probe both alternates.
        rig->Device().Script(match, answer, UsbDevice::kForever);
        EXPECT_EQ(Model().MatchFormat(kCapture, kPcm, 2, 16, 44100), STATUS_NOT_SUPPORTED);
        rig->Device().ClearScripts();
    }
    // With the faults gone the same request succeeds, so a failed probe is not held against the
    // alternate.
    EXPECT_EQ(Model().MatchFormat(kCapture, kPcm, 2, 16, 44100), STATUS_SUCCESS);
    EXPECT_EQ(rig->Device().CurrentAlternate(2), 0);
}

// A selection does more than set a clock: when the source on the current input does not offer the
// rate, the model moves the selector to an input that does and sets the rate there. A refused rate
// leaves the selector on the pin it had.
TEST(FormatMatching, ARateReachesTheSelectorInputThatOffersIt)
{
    auto rig = Started(m::SelectorClockedDuplex());
    ULONG channels = 0, container = 0, maxBytes = 0;
    // Source 0x10, on pin 1, refuses 96000; source 0x11 on pin 2 offers it.
    ASSERT_EQ(rig->Model().SelectStreamingFormat(kRender, kPcm, 2, 24, 96000, 1, &channels, &container, &maxBytes),
              STATUS_SUCCESS);
    EXPECT_EQ(Function(*rig).ClockRate(m::kClockSource2Id), 96000u);
    EXPECT_EQ(Function(*rig).SelectorPin(m::kClockSelectorId), 2);
    EXPECT_EQ(rig->Device().CurrentAlternate(m::kRenderInterface), 1);
    EXPECT_EQ(container, 32u);
    EXPECT_EQ(rig->Model().SelectStreamingFormat(kRender, kPcm, 2, 24, 32000, 1, &channels, &container, &maxBytes),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Function(*rig).SelectorPin(m::kClockSelectorId), 2);
}

// ---- Selection and sizing ----

struct Sizing
{
    // Channels times the bytes of a slot: stereo in 4-byte slots gives 8.
    ULONG bytesPerFrame;
    // The whole frames of one packet interval, rounded down, times bytesPerFrame. 44100 Hz in 1 ms
    // is 44.1 frames, hence 44 * 8 = 352.
    ULONG nominalBytesPerPacket;
    // True when a packet interval holds a whole number of frames, so that no packet has to carry
    // an extra one to keep the rate.
    bool evenRate;
    // The endpoint's room per packet times the packets in the requested milliseconds. It is sized
    // by the endpoint and not by the rate, so it covers packets larger than the nominal ones.
    ULONG maxBytesPerTransfer;
    // The number of frames (full speed) or microframes (high speed) from one packet to the next,
    // already resolved from the exponent: an interval field of 4 gives 8.
    ULONG interval; // E
};

struct SelectCase
{
    std::string name;
    Speed speed;
    Bytes configuration;
    Request request;
    ULONG milliseconds;
    Sizing expected;
};

TEST(FormatSelection, FirstFormSizesThePacketsAndReachesTheDevice)
{
    const Alt10 stereo32{.subframe = 4, .bits = 32};
    // High speed at 44100: 5.5125 frames per microframe, so 5 * 8 = 40 bytes and 8 packets * 200 =
    // 1600 per millisecond. High bandwidth: 24 frames * 32 = 768 bytes, and 1024 * 3 transactions
    // * 8 packets = 24576. With a packet every 2 or 8 ms, a 1 ms transfer still has room for one
    // packet, 400 bytes.
    const SelectCase cases[] = {
        {"full speed 44100",
         Speed::Full,
         Duplex10Alts({stereo32}),
         {.bits = 32, .rate = 44100},
         2,
         {8, 352, false, 800, 1}},
        {"full speed 48000",
         Speed::Full,
         Duplex10Alts({stereo32}),
         {.bits = 32, .rate = 48000},
         1,
         {8, 384, true, 400, 1}},
        {"full speed, a packet every 2 ms",
         Speed::Full,
         Duplex10Alts({{.interval = 2}}),
         {.bits = 16, .rate = 44100},
         1,
         {4, 352, false, 400, 2}},
        {"full speed, a packet every 8 ms",
         Speed::Full,
         Duplex10Alts({{.rates = {8000}, .interval = 4}}),
         {.bits = 16, .rate = 8000},
         1,
         {4, 256, true, 400, 8}},
        {"high speed 44100",
         Speed::High,
         Render20({{.slot = 4, .bits = 32}}),
         {.bits = 32, .rate = 44100},
         1,
         {8, 40, false, 1600, 1}},
        {"high speed, a packet every 2 microframes",
         Speed::High,
         Render20({{.slot = 4, .bits = 32, .interval = 2}}),
         {.bits = 32},
         2,
         {8, 96, true, 1600, 2}},
        {"high speed, high bandwidth",
         Speed::High,
         Render20({{.channels = 8, .slot = 4, .bits = 32, .bytes = 1024, .extra = 2}}),
         {.channels = 8, .bits = 32, .rate = 192000},
         1,
         {32, 768, true, 24576, 1}},
    };
    for (const SelectCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The clock has to offer 192000 for the high-bandwidth row; the class 1.0 rows take their
        // rates from their own descriptors.
        AudioFunctionOptions options;
        options.rates = {44100, 48000, 96000, 192000};
        auto rig = Started(c.configuration, c.speed, options);
        CUSBAudioCL& model = rig->Model();
        ULONG channels = 0, container = 0, maxBytes = 0;
        ASSERT_EQ(model.SelectStreamingFormat(kRender, c.request.tag, c.request.channels, c.request.bits,
                                              c.request.rate, c.milliseconds, &channels, &container, &maxBytes),
                  STATUS_SUCCESS);
        const AudioStreamingInterface* render = model.GetRenderInterface();
        EXPECT_EQ(channels, c.request.channels);
        EXPECT_EQ(render->BytesPerFrame, c.expected.bytesPerFrame);
        EXPECT_EQ(render->NominalBytesPerPacket, c.expected.nominalBytesPerPacket);
        EXPECT_EQ(bool(render->EvenRate), c.expected.evenRate);
        EXPECT_EQ(render->SampleRate, c.request.rate);
        EXPECT_EQ(maxBytes, c.expected.maxBytesPerTransfer);
        EXPECT_EQ(model.GetPacketInterval(kRender), c.expected.interval);
        EXPECT_EQ(rig->Device().CurrentAlternate(1), 1);
        ASSERT_NE(render->DataPipe, nullptr);
        EXPECT_EQ(render->DataPipe->EndpointAddress, kRenderEp);
        // The rate lives in different places: in the clock source for class 2.0 and in the data
        // endpoint for class 1.0. Reading it from the function shows that it arrived, not merely
        // that it was sent.
        if (model.IsUAC20())
        {
            EXPECT_EQ(Function(*rig).ClockRate(kClock), c.request.rate);
        }
        else
        {
            EXPECT_EQ(Function(*rig).EndpointRate(kRenderEp), c.request.rate);
        }
        EXPECT_TRUE(rig->Machine().Bus().Violations().empty());
    }
}

// The rate is written when the alternate lists more than one and the endpoint has the frequency
// control. With a single rate there is nothing to choose, and without the control nothing to write
// to. In both cases the selection still succeeds.
TEST(FormatSelection, Class10RateIsWrittenOnlyWhereTheEndpointCanTakeIt)
{
    struct Case
    {
        std::string name;
        Alt10 alternate;
        bool written;
    };
    const Case cases[] = {
        {"two rates, the control", {}, true},
        {"two rates, no control", {.endpointAttributes = 0}, false},
        {"one rate", {.rates = {48000}}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto rig = Started(Duplex10Alts({c.alternate}), Speed::Full);
        ULONG channels = 0, container = 0, maxBytes = 0;
        ASSERT_EQ(rig->Model().SelectStreamingFormat(kRender, kPcm, 2, 16, 48000, 1, &channels, &container, &maxBytes),
                  STATUS_SUCCESS);
        // SET_INTERFACE has to come first, because the endpoint exists only while its alternate is
        // selected. The comparison is of the whole log, so it also shows that a render selection
        // does not read the rate back.
        std::vector<SetupPacket> expected = {SetInterface(1, 1)};
        if (c.written)
            expected.push_back(SetEndpointRate(kRenderEp));
        EXPECT_EQ(Sent(rig->Device()), expected);
    }
}

// The stalled rate request fails the call, yet the alternate selected before it is not undone.
// Device and record still agree on alternate 1, so a caller that gives up has to close the stream
// itself.
TEST(FormatSelection, AFailureAfterTheSelectionLeavesTheAlternateSelected)
{
    auto rig = Started(Duplex10Alts({Alt10{}}), Speed::Full);
    rig->Device().Script({.bmRequestType = 0x22, .bRequest = 0x01}, ScriptedAnswer::Stall());
    ULONG channels = 0, container = 0, maxBytes = 0;
    EXPECT_FALSE(NT_SUCCESS(
        rig->Model().SelectStreamingFormat(kRender, kPcm, 2, 16, 48000, 1, &channels, &container, &maxBytes)));
    EXPECT_EQ(rig->Device().CurrentAlternate(1), 1);
    EXPECT_EQ(rig->Model().GetRenderInterface()->CurrentAlternate, 1u);
}

class RenderSelection : public testing::Test
{
protected:
    RenderSelection()
    {
        // 12000 is a rate of the clock that is not in the model's rate table; it is what separates
        // the two forms of the selection.
        AudioFunctionOptions options;
        options.rates = {12000, 44100, 48000};
        rig = Started(Render20({{.slot = 4, .bits = 32}}), Speed::High, options);
    }
    CUSBAudioCL& Model() { return rig->Model(); }
    AudioStreamingInterface* Render() { return Model().GetRenderInterface(); }
    // The first form: its outputs are the sizing for a 1 ms transfer. The results go to the
    // fixture's members, which the tests read after the call and which keep their old value where
    // a call writes nothing.
    NTSTATUS First(ULONG rate, ULONG channels = 2, ULONG bits = 32)
    {
        return Model().SelectStreamingFormat(kRender, kPcm, channels, bits, rate, 1, &channelsOut, &containerOut,
                                             &maxBytes);
    }
    // The second form adds the nominal bytes per millisecond and the two deviation bounds. With
    // extraOuts false both bounds are passed as null, which changes the result of a closing call.
    NTSTATUS Second(ULONG rate, ULONG channels = 2, ULONG bits = 32, bool extraOuts = true)
    {
        return Model().SelectStreamingFormat(kRender, kPcm, channels, bits, rate, 1, &channelsOut, &containerOut,
                                             &nominal, extraOuts ? &fewest : nullptr, extraOuts ? &most : nullptr,
                                             &maxBytes);
    }

    std::unique_ptr<Rig> rig;
    // Shared by both helpers, so a value left by an earlier call can still be here; tests that
    // care set these first.
    ULONG channelsOut = 0, containerOut = 0, maxBytes = 0, nominal = 0;
    LONG fewest = 0, most = 0;
};

// The record keeps figures per packet (5 frames, 40 bytes), while nominal is per millisecond: 44
// frames * 8 = 352. Read in frames, the bounds fit the eight packets of a millisecond: all of 5
// frames make 40, which is 44 - 4, and all of 6 make 48, which is 44 + 4.
TEST_F(RenderSelection, SecondFormGivesTheFixedDistributionFigures)
{
    ASSERT_EQ(Second(44100), STATUS_SUCCESS);
    EXPECT_EQ(Render()->BytesPerFrame, 8u);
    EXPECT_EQ(Render()->NominalBytesPerPacket, 40u);
    EXPECT_EQ(nominal, 352u);
    EXPECT_EQ(fewest, -4);
    EXPECT_EQ(most, 4);
    EXPECT_EQ(maxBytes, 1600u);
    EXPECT_EQ(Function(*rig).ClockRate(kClock), 44100u);
    // The record does not keep the rate of this form.
    EXPECT_EQ(Render()->SampleRate, 0u);
}

TEST_F(RenderSelection, ARateOutsideTheTableIsOnlyForTheSecondForm)
{
    // The first form refuses before it touches the device: no request is in the log and alternate
    // 0 is still selected.
    EXPECT_EQ(First(12000), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(rig->Device().CurrentAlternate(1), 0);
    EXPECT_TRUE(rig->Device().SetupLog().empty());
    // The second form takes any rate the clock offers, in the table or not, and sets it on the
    // clock.
    ASSERT_EQ(Second(12000), STATUS_SUCCESS);
    EXPECT_EQ(Function(*rig).ClockRate(kClock), 12000u);
    EXPECT_EQ(rig->Device().CurrentAlternate(1), 1);
    // 1.5 frames per microframe: 8 to 16 bytes per packet, 96 per millisecond.
    EXPECT_EQ(Render()->NominalBytesPerPacket, 8u);
    EXPECT_EQ(nominal, 96u);
    // The same arithmetic as for 44100: 12 frames are due per millisecond, and eight packets carry
    // 8 frames at one each or 16 at two each.
    EXPECT_EQ(fewest, -4);
    EXPECT_EQ(most, 4);
}

TEST_F(RenderSelection, StartsFromTheNominalFeedbackOfTheNewRate)
{
    // The feedback cell belongs to the feedback pipe of a selected format.
    ASSERT_EQ(First(44100), STATUS_SUCCESS);
    ASSERT_NE(Render()->FeedbackPipe, nullptr);
    // Fills the committed value, the pending value and the last valid one with stale figures, so
    // that each reset below is seen separately.
    Render()->Feedback.SetPending(0x12345);
    Render()->Feedback.Commit();
    Render()->LastValidFeedback = 0x54321;
    // The new format is selected with no close in between. The old feedback must not survive that,
    // or the first packets would be paced for 44100.
    ASSERT_EQ(First(48000), STATUS_SUCCESS);
    EXPECT_EQ(Render()->Feedback.Get(), 0u);
    EXPECT_EQ(Render()->LastValidFeedback, 0u);
    // 6 frames per microframe, 16.16.
    EXPECT_EQ(Render()->Feedback.Pending, 6u << 16);

    // The second form leaves the pending value at 0 where the first form starts it at the nominal
    // rate, so a caller of the second form finds no starting figure in the cell.
    Render()->Feedback.SetPending(0x12345);
    ASSERT_EQ(Second(44100), STATUS_SUCCESS);
    EXPECT_EQ(Render()->Feedback.Pending, 0u);
}

TEST_F(RenderSelection, ClosingSelectsAlternateZeroAndZeroesTheSizing)
{
    ASSERT_EQ(First(48000), STATUS_SUCCESS);
    // Channels, bits and rate of 0 ask for no format, which is how a stream is closed. The call
    // selects alternate 0 and clears what the previous format left in the record.
    ASSERT_EQ(First(0, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(rig->Device().CurrentAlternate(1), 0);
    EXPECT_EQ(Render()->CurrentAlternate, 0u);
    EXPECT_EQ(Render()->BytesPerFrame, 0u);
    EXPECT_EQ(Render()->NominalBytesPerPacket, 0u);
    EXPECT_FALSE(Render()->EvenRate);
    EXPECT_EQ(Render()->SampleRate, 0u);
    EXPECT_EQ(Render()->DataPipe, nullptr);
    EXPECT_EQ(Render()->FeedbackPipe, nullptr);
    EXPECT_EQ(maxBytes, 0u);
    EXPECT_EQ(containerOut, 0u);
    // Without a pipe the interval reads 1 and not 0, so it can still be used as a divisor.
    EXPECT_EQ(Model().GetPacketInterval(kRender), 1u);
    // The rate stays where it was set.
    EXPECT_EQ(Function(*rig).ClockRate(kClock), 48000u);

    ASSERT_EQ(Second(48000), STATUS_SUCCESS);
    // Markers that tell a written 0 from an untouched output.
    nominal = 7;
    maxBytes = 7;
    fewest = 7;
    // With the bounds requested, closing through the second form reports a parameter error but
    // still does its work: alternate 0 is selected and the two byte counts are zeroed. The lower
    // bound keeps its marker. A caller cannot take this status to mean that nothing happened.
    EXPECT_EQ(Second(0, 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(nominal, 0u);
    EXPECT_EQ(maxBytes, 0u);
    EXPECT_EQ(fewest, 7);
    EXPECT_EQ(rig->Device().CurrentAlternate(1), 0);
    // The same closing call without the bounds reports success.
    EXPECT_EQ(Second(0, 0, 0, false), STATUS_SUCCESS);
}

// Both forms check for the record of the direction first and treat a missing one as a parameter
// error.
TEST(FormatSelection, NoRecordOfThatDirection)
{
    auto rig = Started(m::Uac10RenderOnlySync());
    ULONG channels = 0, container = 0, maxBytes = 0, nominal = 0;
    LONG fewest = 0, most = 0;
    EXPECT_EQ(rig->Model().SelectStreamingFormat(kCapture, kPcm, 2, 16, 48000, 1, &channels, &container, &maxBytes),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(rig->Model().SelectStreamingFormat(kCapture, kPcm, 2, 16, 48000, 1, &channels, &container, &nominal,
                                                 &fewest, &most, &maxBytes),
              STATUS_INVALID_PARAMETER);
}

// ---- The device's rates ----

struct RateCase
{
    std::string model;
    // Whether both directions run from one clock, which is the condition for changing the device's
    // rate as a whole.
    bool shared;
    ULONG rate;
    NTSTATUS status;
};

// The two refusals mean different things. STATUS_INVALID_DEVICE_REQUEST says that the device has
// no clock common to both directions, whatever the rate; STATUS_INVALID_PARAMETER says that it has
// one, but not at this rate. A class 1.0 duplex device counts as sharing one.
TEST(DeviceRates, ARateChangeNeedsOneClockForBothDirections)
{
    const RateCase cases[] = {
        {"uac2-duplex", true, 48000, STATUS_SUCCESS},
        {"uac2-duplex", true, 12345, STATUS_INVALID_PARAMETER},
        {"uac2-clock-selector", true, 96000, STATUS_SUCCESS},
        {"uac2-separate-clocks", false, 48000, STATUS_INVALID_DEVICE_REQUEST},
        {"uac1-duplex", true, 44100, STATUS_SUCCESS},
        {"uac1-duplex", true, 96000, STATUS_INVALID_PARAMETER},
        {"uac1-render-sync", false, 48000, STATUS_INVALID_DEVICE_REQUEST},
        {"uac2-control-only", false, 48000, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const RateCase& c : cases)
    {
        SCOPED_TRACE(c.model + " " + std::to_string(c.rate));
        auto rig = Started(m::FindModel(c.model)->make());
        EXPECT_EQ(bool(rig->Model().HasSharedClock()), c.shared);
        EXPECT_EQ(rig->Model().IsSampleRateSupported(c.rate), c.status);
    }
}

TEST(DeviceRates, TheClockIsStableOnlyOnceItReadsValid)
{
    AudioFunctionOptions options;
    // After a rate change the clock answers its first two validity questions with invalid and the
    // third with valid.
    options.invalidReadsAfterRateChange = 2;
    auto rig = Started(m::DefaultUac20Duplex(), options);
    ULONG channels = 0, container = 0, maxBytes = 0;
    ASSERT_EQ(rig->Model().SelectStreamingFormat(kRender, kPcm, 2, 24, 96000, 1, &channels, &container, &maxBytes),
              STATUS_SUCCESS);
    // Each call reads the validity once and does not wait. The directions share the clock, so the
    // render and capture calls use up the same two invalid answers and the third call sees the
    // valid one: three reads in all.
    EXPECT_FALSE(rig->Model().IsClockStable(kRender));
    EXPECT_FALSE(rig->Model().IsClockStable(kCapture));
    EXPECT_TRUE(rig->Model().IsClockStable(kRender));
    EXPECT_EQ(Function(*rig).ValidityReads(m::kClockSourceId), 3u);
    // The first rig is taken down before the next one is built, so that two simulated machines do
    // not exist side by side. The test after this one does the same.
    rig.reset();

    auto rig10 = Started(m::Uac10FullSpeedDuplex());
    // Class 1.0 has no clock entity to ask, so the clock counts as stable at once.
    EXPECT_TRUE(rig10->Model().IsClockStable(kRender));
}

TEST(DeviceRates, RangesOfTheStreamsAndTheDevice)
{
    ULONG min = 1, max = 1;
    auto render10 = Started(m::Uac10RenderOnlySync());
    EXPECT_EQ(render10->Model().GetDeviceRateRange(&min, &max), STATUS_SUCCESS);
    EXPECT_EQ(min, 32000u);
    EXPECT_EQ(max, 48000u);
    // Both outputs are required; leaving out one makes the call a parameter error.
    EXPECT_EQ(render10->Model().GetDeviceRateRange(nullptr, &max), STATUS_INVALID_PARAMETER);
    ULONG channels = 0, minBits = 0, maxBits = 0;
    EXPECT_EQ(render10->Model().GetStreamFormatRange(kCapture, &channels, &minBits, &maxBits, &min, &max),
              STATUS_INVALID_PARAMETER);

    render10.reset();

    auto none = Started(m::ControlInterfaceOnly());
    // A device without streams has no rates, which is reported as a request it cannot serve and
    // not as an empty range.
    EXPECT_EQ(none->Model().GetDeviceRateRange(&min, &max), STATUS_INVALID_DEVICE_REQUEST);

    none.reset();

    // Class 2.0: the rates are the clock's, the sizes the alternates'.
    AudioFunctionOptions options;
    options.rates = {44100, 48000, 96000, 192000};
    auto rig20 = Started(MakeDevice(Duplex20()), options);
    ASSERT_EQ(rig20->Model().GetStreamFormatRange(kRender, &channels, &minBits, &maxBits, &min, &max), STATUS_SUCCESS);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(minBits, 16u);
    EXPECT_EQ(maxBits, 32u);
    EXPECT_EQ(min, 44100u);
    EXPECT_EQ(max, 192000u);
}

// The range is the smallest and largest over all alternates, so it may name pairs that no single
// alternate offers: the first row gives 32000 to 96000 at 16 to 24 bits, though 96000 exists at 24
// bits alone. A descriptor cut short adds no rate, and the claimed third entry is left out.
TEST(DeviceRates, Class10RangesReadOnlyTheRatesTheDescriptorHolds)
{
    struct Case
    {
        std::string name;
        std::vector<Alt10> alternates;
        ULONG min, max, minBits, maxBits;
    };
    // The 24-bit row needs its 600 bytes: 96 frames of 6 bytes are 576, which the default 400
    // could not carry, and a rate that does not fit is not counted.
    const Case cases[] = {
        {"two lists",
         {{.rates = {48000, 32000}}, {.subframe = 3, .bits = 24, .rates = {96000}, .bytes = 600}},
         32000,
         96000,
         16,
         24},
        {"continuous", {{.formatType = FormatTypeI10Continuous(2, 2, 16, 8000, 96000)}}, 8000, 96000, 16, 16},
        {"rates past bLength", {{.formatType = OverclaimedRates()}}, 44100, 48000, 16, 16},
        {"a continuous range cut short", {{.formatType = CutContinuous()}, {.rates = {22050}}}, 22050, 22050, 16, 16},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto rig = Started(Duplex10Alts(c.alternates), Speed::Full);
        ULONG channels = 0, minBits = 0, maxBits = 0, min = 0, max = 0;
        ASSERT_EQ(rig->Model().GetStreamFormatRange(kRender, &channels, &minBits, &maxBits, &min, &max),
                  STATUS_SUCCESS);
        EXPECT_EQ(channels, 2u);
        EXPECT_EQ(min, c.min);
        EXPECT_EQ(max, c.max);
        EXPECT_EQ(minBits, c.minBits);
        EXPECT_EQ(maxBits, c.maxBits);
    }
}

// ---- Data-range intersection ----

TEST(RateClamp, Class10NarrowsToTheOfferedRatesInsideThePair)
{
    // low and high go in, and clampedLow and clampedHigh are what the same two variables hold
    // afterwards.
    struct Case
    {
        std::string name;
        std::vector<Alt10> alternates;
        ULONG low, high;
        NTSTATUS status;
        ULONG clampedLow, clampedHigh;
    };
    Bytes type2 = FormatTypeI10(2, 2, 16, std::vector<uint32_t>{32000});
    // Byte 3 is bFormatType. With 2 there the descriptor is no longer of type I, so its rate of
    // 32000 must not be counted.
    type2[3] = 2;
    // When no rate lies inside the pair, it comes back swapped (60000, 50000) together with
    // STATUS_SUCCESS, so a caller has to test low against high. The list need not be sorted. The
    // foreign format type makes the whole call fail, yet the pair has already been narrowed to the
    // 44100 of the other alternate.
    const Case cases[] = {
        {"rates inside", {{.rates = {44100, 48000}}}, 32000, 96000, STATUS_SUCCESS, 44100, 48000},
        {"rates in descending order", {{.rates = {48000, 44100}}}, 32000, 96000, STATUS_SUCCESS, 44100, 48000},
        {"none inside: the pair swapped", {{.rates = {44100, 48000}}}, 50000, 60000, STATUS_SUCCESS, 60000, 50000},
        {"on the bounds", {{.rates = {44100, 48000}}}, 44100, 48000, STATUS_SUCCESS, 44100, 48000},
        {"continuous: its ends",
         {{.formatType = FormatTypeI10Continuous(2, 2, 16, 44100, 96000)}},
         32000,
         192000,
         STATUS_SUCCESS,
         44100,
         96000},
        {"another format type",
         {{.formatType = type2}, {.rates = {44100}}},
         32000,
         96000,
         STATUS_INVALID_PARAMETER,
         44100,
         44100},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto rig = Started(Duplex10Alts(c.alternates), Speed::Full);
        ULONG low = c.low, high = c.high;
        EXPECT_EQ(rig->Model().ClampRateRange10(rig->Model().GetRenderInterface(), &low, &high), c.status);
        EXPECT_EQ(low, c.clampedLow);
        EXPECT_EQ(high, c.clampedHigh);
    }
}

// The remaining fields, the format GUIDs among them, stay zero. Ranges made here therefore
// exercise the comparison of channels, bits and rates alone.
KSDATARANGE_AUDIO Range(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate)
{
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return range;
}

// Replaces the record's data ranges by these, laid out as the filter description lays them (N
// pointers, then the slots; the model frees the block).
void GiveRanges(CUSBAudioCL& model, AudioStreamingInterface* record, const std::vector<KSDATARANGE_AUDIO>& ranges)
{
    // The record owns its block. Overwriting the pointer without this call would leak the block
    // built at start.
    model.FreeDataRanges(record);
    // Rounds the pointer array up to a multiple of 8, so that the slots behind it are aligned with
    // 4-byte pointers too: three of those take 12 bytes and the slots start at 16.
    const size_t pointerBytes = (ranges.size() * sizeof(PKSDATARANGE) + 7) & ~size_t(7);
    // Pointers and slots share one pool allocation, so the single free of the model releases both.
    auto* block = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, pointerBytes + ranges.size() * sizeof(KSDATARANGE_AUDIO), 'tseT'));
    ASSERT_NE(block, nullptr);
    auto* pointers = reinterpret_cast<PKSDATARANGE*>(block);
    auto* slots = reinterpret_cast<KSDATARANGE_AUDIO*>(block + pointerBytes);
    for (size_t i = 0; i < ranges.size(); ++i)
    {
        slots[i] = ranges[i];
        pointers[i] = &slots[i].DataRange;
    }
    // From here on the block belongs to the record. Both counts are set along with it, since a
    // count larger than the array would send the model past the block.
    record->DataRanges = pointers;
    record->DataRangeCount = ULONG(ranges.size());
    record->DataRangeEntryCount = ULONG(ranges.size());
}

TEST(DataRangeIntersection, TheFirstRangeThatHoldsTheFormatNarrowsTheRates)
{
    struct Case
    {
        std::string name;
        ULONG channels, bitsA, bitsB, low, high;
        NTSTATUS status;
        ULONG clampedLow, clampedHigh;
    };
    // Stereo at 16 to 32 bits does not fit the first range, and the 8-channel one takes it, but 4
    // channels fit neither: a larger range serves stereo, not just any smaller count. A match then
    // narrows to the 44100 and 48000 that the alternate lists. Without a match the pair stays as
    // it was.
    const Case cases[] = {
        {"the stereo range", 2, 16, 24, 44100, 48000, STATUS_SUCCESS, 44100, 48000},
        {"a multichannel range serves stereo", 2, 16, 32, 32000, 96000, STATUS_SUCCESS, 44100, 48000},
        {"channels of no range", 4, 16, 24, 44100, 48000, STATUS_NO_MATCH, 44100, 48000},
        {"the multichannel range by its own count", 8, 16, 32, 8000, 192000, STATUS_SUCCESS, 44100, 48000},
        {"bits below every range", 8, 8, 32, 44100, 48000, STATUS_NO_MATCH, 44100, 48000},
        {"a rate above every range", 2, 16, 24, 44100, 384000, STATUS_NO_MATCH, 44100, 384000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto rig = Started(Duplex10Alts({Alt10{}}), Speed::Full);
        GiveRanges(rig->Model(), rig->Model().GetRenderInterface(),
                   {Range(2, 16, 24, 44100, 48000), Range(8, 16, 32, 8000, 192000)});
        // The call takes pointers and narrows the rates in place, so it works on copies and the
        // table row keeps its values.
        ULONG channels = c.channels, bitsA = c.bitsA, bitsB = c.bitsB, low = c.low, high = c.high;
        EXPECT_EQ(rig->Model().IntersectDataRange(kRender, &channels, &bitsA, &bitsB, &low, &high), c.status);
        EXPECT_EQ(low, c.clampedLow);
        EXPECT_EQ(high, c.clampedHigh);
        // A missing input is a parameter error whichever way the row above ended, so the check
        // comes before the search.
        EXPECT_EQ(rig->Model().IntersectDataRange(kRender, &channels, nullptr, &bitsB, &low, &high),
                  STATUS_INVALID_PARAMETER);
    }
}

TEST(DataRangeIntersection, Class20NarrowsThroughTheClock)
{
    AudioFunctionOptions options;
    options.rates = {44100, 48000, 96000, 192000};
    auto rig = Started(MakeDevice(Duplex20()), options);
    ULONG channels = 2, bitsA = 16, bitsB = 24, low = 32000, high = 96000;
    // The built ranges (24 of 24 bits, 16 of 16) do not hold 16 to 24 bits.
    EXPECT_EQ(rig->Model().IntersectDataRange(kCapture, &channels, &bitsA, &bitsB, &low, &high), STATUS_NO_MATCH);
    GiveRanges(rig->Model(), rig->Model().GetCaptureInterface(), {Range(2, 16, 32, 8000, 192000)});
    // The replaced range would allow 32000, but the clock starts at 44100, so the lower end moves
    // up. The upper end is itself a rate of the clock and stays.
    ASSERT_EQ(rig->Model().IntersectDataRange(kCapture, &channels, &bitsA, &bitsB, &low, &high), STATUS_SUCCESS);
    EXPECT_EQ(low, 44100u);
    EXPECT_EQ(high, 96000u);
}

// ---- What is offered is what is selected ----

struct OfferedRange
{
    // One offered format in comparable form. A single bits field is enough because a built range
    // has equal minimum and maximum bits, which RangesOf checks.
    GUID subFormat;
    ULONG channels, bits, minRate, maxRate;
};

std::vector<OfferedRange> RangesOf(const AudioStreamingInterface* record)
{
    std::vector<OfferedRange> ranges;
    // A record that offers nothing may have no array at all, and the list is then empty.
    for (ULONG i = 0; record->DataRanges != nullptr && i < record->DataRangeCount; ++i)
    {
        // The pointer leads to the DataRange header, which is the first member of
        // KSDATARANGE_AUDIO, so it can be cast back to the whole structure.
        const auto& r = *reinterpret_cast<const KSDATARANGE_AUDIO*>(record->DataRanges[i]);
        EXPECT_EQ(r.MinimumBitsPerSample, r.MaximumBitsPerSample);
        ranges.push_back({r.DataRange.SubFormat, r.MaximumChannels, r.MaximumBitsPerSample, r.MinimumSampleFrequency,
                          r.MaximumSampleFrequency});
    }
    return ranges;
}

void ExpectRanges(const AudioStreamingInterface* record, const std::vector<OfferedRange>& expected)
{
    std::vector<OfferedRange> ranges = RangesOf(record);
    // The size is asserted before the loop indexes both lists. Entries are compared by position,
    // so the order of the ranges counts too.
    ASSERT_EQ(ranges.size(), expected.size());
    for (size_t i = 0; i < ranges.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(ranges[i].subFormat, expected[i].subFormat);
        EXPECT_EQ(ranges[i].channels, expected[i].channels);
        EXPECT_EQ(ranges[i].bits, expected[i].bits);
        EXPECT_EQ(ranges[i].minRate, expected[i].minRate);
        EXPECT_EQ(ranges[i].maxRate, expected[i].maxRate);
    }
}

// The clock counts its first subrange whatever the bounds: the narrowed pair must still stay
// inside the built range it matched, so that both ends are rates the selection takes.
TEST(DataRangeIntersection, Class20NarrowedRatesStayInsideTheMatchedRange)
{
    struct Case
    {
        std::string name;
        std::vector<RateSubrange> subranges;
        ULONG low, high; // the built range, and the pair asked with
    };
    // With 13 frames of room, 96000 fits (12 and one more) but the clock's next step, 128000,
    // needs 16. In the second row the 192000 subrange comes first and cannot be carried, so it
    // must not pull the upper end beyond 48000.
    const Case cases[] = {
        {"a stepped clock beyond the endpoint", {{32000, 192000, 32000}}, 32000, 96000},
        {"a first subrange that does not fit",
         {{192000, 192000, 0}, {44100, 44100, 0}, {48000, 48000, 0}},
         44100,
         48000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AudioFunctionOptions options;
        options.clocks[kClock].subranges = c.subranges;
        // 13 frames of 8 bytes: up to 103999 Hz.
        auto rig = Started(Render20({{.bytes = 104}}), Speed::High, options);
        ExpectRanges(rig->Model().GetRenderInterface(), {{KSDATAFORMAT_SUBTYPE_PCM, 2, 24, c.low, c.high}});
        ULONG channels = 2, bitsA = 24, bitsB = 24, low = c.low, high = c.high;
        ASSERT_EQ(rig->Model().IntersectDataRange(kRender, &channels, &bitsA, &bitsB, &low, &high), STATUS_SUCCESS);
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
        // Both ends of the narrowed pair go through a real selection, since either may be the rate
        // that is finally chosen from an intersection.
        for (ULONG rate : {low, high})
        {
            ULONG container = 0, maxBytes = 0;
            EXPECT_EQ(
                rig->Model().SelectStreamingFormat(kRender, kPcm, 2, 24, rate, 1, &channels, &container, &maxBytes),
                STATUS_SUCCESS)
                << rate << " Hz";
        }
    }
}

TEST(OfferedFormats, Class20RangesAreExactlyTheAlternatesASelectionPicks)
{
    const GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
    const GUID ieee = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    const Alt20 s16{.slot = 2, .bits = 16};
    struct Case
    {
        std::string name;
        std::vector<Alt20> alternates;
        std::vector<OfferedRange> ranges;
    };
    // A format word must name one format: PCM together with float gives no range. With 103 bytes
    // just 12 frames fit, and 96 kHz wants 12 and one more, so the range ends at 48000. Three
    // transactions of 300 bytes make 900, enough for the 25 frames of 32 bytes (800) that 192 kHz
    // needs; a single one would hold 9 frames.
    const Case cases[] = {
        {"PCM mixed with float names no one format",
         {{.formats = audio::kFormatsPcm | audio::kFormatsFloat}, s16},
         {{pcm, 2, 16, 44100, 192000}}},
        {"float alone is float", {{.bits = 32, .formats = audio::kFormatsFloat}}, {{ieee, 2, 32, 44100, 192000}}},
        {"PCM8 with 16 bits of resolution", {{.slot = 2, .bits = 16, .formats = audio::kFormatsPcm8}}, {}},
        {"no defined format bit", {{.formats = 0x80000000}}, {}},
        {"0 channels, a 0-byte slot, an interval the bus cannot pace",
         {{.channels = 0}, {.slot = 0}, {.interval = 5}, s16},
         {{pcm, 2, 16, 44100, 192000}}},
        // 13 frames of 8 bytes: 96 kHz needs 12 and one more, 192 kHz 24 and one more.
        {"a narrow endpoint stops at the highest rate that fits", {{.bytes = 104}}, {{pcm, 2, 24, 44100, 96000}}},
        {"one byte short of a rate", {{.bytes = 103}}, {{pcm, 2, 24, 44100, 48000}}},
        // 5 frames: up to 39999 Hz.
        {"an endpoint too narrow for the clock's lowest rate", {{.bytes = 40}}, {}},
        {"three transactions per microframe",
         {{.channels = 8, .slot = 4, .bits = 32, .bytes = 300, .extra = 2}},
         {{pcm, 8, 32, 44100, 192000}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AudioFunctionOptions options;
        options.rates = {44100, 48000, 96000, 192000};
        auto rig = Started(Render20(c.alternates), Speed::High, options);
        ExpectRanges(rig->Model().GetRenderInterface(), c.ranges);
        // The other direction of the comparison: after the ranges have been checked against the
        // table, they are checked against what the model selects.
        range_checks::ExpectRangesSelectable(rig->Model(), kRender);
        // Where nothing is offered, matching has to refuse as well, under both tags. Otherwise a
        // format could be opened that was never announced.
        if (c.ranges.empty())
        {
            EXPECT_EQ(rig->Model().MatchFormat(kRender, kPcm, 2, 24, 44100), STATUS_NOT_SUPPORTED);
            EXPECT_EQ(rig->Model().MatchFormat(kRender, kFloat, 2, 24, 44100), STATUS_NOT_SUPPORTED);
        }
        EXPECT_TRUE(rig->Machine().Bus().Violations().empty());
    }
}

TEST(OfferedFormats, AMixedAlternateIsNeitherOfferedNorPicked)
{
    AudioFunctionOptions options;
    options.rates = {44100, 48000};
    auto rig = Started(Render20({{.formats = audio::kFormatsPcm | audio::kFormatsFloat}, {.slot = 2, .bits = 16}}),
                       Speed::High, options);
    CUSBAudioCL& model = rig->Model();
    // 24 bits of no range: the intersection refuses what the selection would not give.
    ULONG channels = 2, bitsA = 24, bitsB = 24, low = 48000, high = 48000;
    EXPECT_EQ(model.IntersectDataRange(kRender, &channels, &bitsA, &bitsB, &low, &high), STATUS_NO_MATCH);
    ULONG alternate = 0, container = 0;
    // The finder is more lenient than the intersection: asked for 24 bits it settles for the
    // 16-bit alternate and reports success. The mixed alternate would have been an exact match, so
    // alternate 2 shows that it was skipped.
    ASSERT_EQ(
        model.FindAlternateSetting(model.GetRenderInterface(), kPcm, 2, 24, 48000, &channels, &container, &alternate),
        STATUS_SUCCESS);
    EXPECT_EQ(alternate, 2u) << "the clean 16-bit alternate is the best candidate";
    EXPECT_EQ(model.MatchFormat(kRender, kFloat, 2, 24, 48000), STATUS_NOT_SUPPORTED);
}

TEST(OfferedFormats, Class10RangesAreExactlyTheAlternatesASelectionPicks)
{
    const GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
    const GUID ieee = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    const GUID alaw = KSDATAFORMAT_SUBTYPE_ALAW;
    struct Case
    {
        std::string name;
        std::vector<Alt10> alternates;
        std::vector<OfferedRange> ranges;
    };
    // At 190 bytes 47 frames fit: 44.1 kHz needs 45 but 48 kHz needs 48, so the range is a single
    // rate. At 100 bytes there are 25 frames, too few for both. From the list 12000, 44100, 47000
    // just the 44100 remains, as the others are not table rates. Resolution of 8 bits under the
    // PCM tag gives no range.
    const Case cases[] = {
        // 45 frames of 4 bytes at 44.1 kHz, 48 at 48 kHz: the rate pattern adds no frame at 48 kHz.
        {"a rate the endpoint cannot carry", {{.bytes = 190}}, {{pcm, 2, 16, 44100, 44100}}},
        {"exactly 48 kHz", {{.bytes = 192}}, {{pcm, 2, 16, 44100, 48000}}},
        // 50 frames fit, up to 50000 Hz; the render stream plays only rate-table rates.
        {"a continuous range up to the highest table rate that fits",
         {{.bytes = 200, .formatType = FormatTypeI10Continuous(2, 2, 16, 8000, 96000)}},
         {{pcm, 2, 16, 8000, 48000}}},
        {"a continuous range without a table rate",
         {{.formatType = FormatTypeI10Continuous(2, 2, 16, 8001, 11000)}},
         {}},
        {"listed rates outside the table", {{.rates = {12000, 44100, 47000}}}, {{pcm, 2, 16, 44100, 44100}}},
        {"no rate fits", {{.bytes = 100}}, {}},
        {"8-bit resolution tagged PCM", {{.subframe = 2, .bits = 8}}, {}},
        {"IEEE float", {{.formatTag = kTag10Float, .subframe = 4, .bits = 32}}, {{ieee, 2, 32, 44100, 48000}}},
        {"A-law", {{.formatTag = kTag10ALaw, .subframe = 1, .bits = 8}}, {{alaw, 2, 8, 44100, 48000}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto rig = Started(Duplex10Alts(c.alternates), Speed::Full);
        ExpectRanges(rig->Model().GetRenderInterface(), c.ranges);
        range_checks::ExpectRangesSelectable(rig->Model(), kRender);
    }
}

TEST(OfferedFormats, ARateChangeNeedsACaptureAlternateThatCarriesIt)
{
    // Capture interface: 2 channels of 16 bits in 190-byte packets, paced by the device (adaptive):
    // 44.1 kHz needs 45 frames and one more, 48 kHz 49.
    auto rig = Started(Duplex10Alts({Alt10{}}, {{.bytes = 190}}), Speed::Full);
    // The render alternate carries both rates, so the difference between the two answers comes
    // from the capture side: 46 frames of 4 bytes are 184 and fit in 190, while 49 frames are 196
    // and do not.
    EXPECT_EQ(rig->Model().IsSampleRateSupported(44100), STATUS_SUCCESS);
    EXPECT_EQ(rig->Model().IsSampleRateSupported(48000), STATUS_INVALID_PARAMETER);
    ULONG low = 32000, high = 96000;
    // The clamp applies the same limit: the capture descriptor lists 48000, but the upper end
    // still comes down to 44100.
    EXPECT_EQ(rig->Model().ClampRateRange10(rig->Model().GetCaptureInterface(), &low, &high), STATUS_SUCCESS);
    EXPECT_EQ(low, 44100u);
    EXPECT_EQ(high, 44100u);
}

// Class 2.0 clocks whose highest rate does not fit: the range ends at the highest rate of the
// clock's own that fits, whatever form its subranges take, and at both ends it is a rate the
// clock accepts.
TEST(OfferedFormats, Class20RatesEndAtTheClocksHighestRateThatFits)
{
    const GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
    struct Case
    {
        std::string name;
        std::vector<RateSubrange> subranges;
        std::vector<OfferedRange> ranges;
    };
    // Discrete: 88200 is 11.025 frames per microframe and fits in 13 frames, while 192000 needs 24
    // before the one more. Stepped: the clock has 32000, 64000, 96000 and 128000, and 96000 is the
    // last that fits. In steps of 1 Hz the endpoint would carry up to 103999, but the range still
    // ends at the table rate 96000.
    const Case cases[] = {
        {"discrete",
         {{44100, 44100, 0}, {48000, 48000, 0}, {88200, 88200, 0}, {192000, 192000, 0}},
         {{pcm, 2, 24, 44100, 88200}}},
        {"stepped", {{32000, 192000, 32000}}, {{pcm, 2, 24, 32000, 96000}}},
        {"only the lowest fits", {{44100, 44100, 0}, {176400, 176400, 0}}, {{pcm, 2, 24, 44100, 44100}}},
        {"none fits", {{176400, 176400, 0}, {192000, 192000, 0}}, {}},
        {"continuous in steps of 1 Hz", {{8000, 192000, 1}}, {{pcm, 2, 24, 8000, 96000}}},
        // A subrange of dRES 0 supports only its ends when they are equal.
        {"a subrange of dRES 0 supports no rate inside it", {{8000, 192000, 0}}, {}},
        // The render stream plays only rate-table rates: the clock's own ends are not offered.
        {"the clock's own ends outside the table",
         {{12000, 12000, 0}, {44100, 44100, 0}, {48000, 48000, 0}, {50000, 50000, 0}},
         {{pcm, 2, 24, 44100, 48000}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AudioFunctionOptions options;
        // Sets the subranges of this one clock in their raw form (lowest, highest, step), which a
        // plain list of rates could not express.
        options.clocks[kClock].subranges = c.subranges;
        // 13 frames of 8 bytes: up to 103999 Hz.
        auto rig = Started(Render20({{.bytes = 104}}), Speed::High, options);
        ExpectRanges(rig->Model().GetRenderInterface(), c.ranges);
        range_checks::ExpectRangesSelectable(rig->Model(), kRender);
    }
}

TEST(OfferedFormats, ASelectionNeverMakesAPacketLargerThanTheEndpoint)
{
    AudioFunctionOptions options;
    options.rates = {44100, 48000, 96000, 192000};
    auto rig = Started(Render20({{.bytes = 104}}), Speed::High, options);
    ULONG channels = 0, container = 0, maxBytes = 0;
    // 192000 is a rate the clock offers, but 24 frames of 8 bytes are 192, more than the 104 of
    // the endpoint. The refusal comes before alternate 1 is selected, so the device stays at
    // alternate 0.
    EXPECT_EQ(rig->Model().SelectStreamingFormat(kRender, kPcm, 2, 24, 192000, 1, &channels, &container, &maxBytes),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(rig->Device().CurrentAlternate(1), 0);
    EXPECT_EQ(rig->Model().MatchFormat(kRender, kPcm, 2, 24, 192000), STATUS_NOT_SUPPORTED);
    ASSERT_EQ(rig->Model().SelectStreamingFormat(kRender, kPcm, 2, 24, 96000, 1, &channels, &container, &maxBytes),
              STATUS_SUCCESS);
    EXPECT_EQ(rig->Model().GetRenderInterface()->NominalBytesPerPacket, 96u);
    // The 8 bytes between nominal and maximum are the one extra frame that the feedback may call
    // for, which makes 96000 the tightest fit here.
    EXPECT_EQ(rig->Model().GetRenderInterface()->MaxBytesPerPacket, 104u);
    ULONG maxChannels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
    ASSERT_EQ(rig->Model().GetStreamFormatRange(kRender, &maxChannels, &minBits, &maxBits, &minRate, &maxRate),
              STATUS_SUCCESS);
    // The reported range ends at the rate just accepted, so the refused 192000 is not announced
    // here either.
    EXPECT_EQ(maxRate, 96000u);
}

} // namespace
