/*
 * Builds the simulated USB audio devices that can be picked by name. A factory fills in a layout,
 * a short description of alternates, clocks, rates and identity, and one of two builders, for
 * class 2.0 at high speed or class 1.0 at full speed, turns it into descriptors and a UsbDevice
 * with its audio function and its render and capture sides attached. Both builders collect the
 * Audio Control entities first, because the control interface is written from the complete list,
 * and add the streaming interfaces after it. The catalogue pairs names with factories, so looking
 * a model up builds nothing until its factory is called.
 */
#include "sim/devices/device_models.h"

#include "sim/devices/audio_function.h"
#include "sim/devices/capture_source.h"
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/render_sink.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace sim::devices::models
{

namespace
{

// The rate lists and kStereo24And16 are vectors filled during static initialisation, so a model
// must not be built from another source file's static initialiser, which might run first.
const std::vector<uint32_t> kRates20 = {44100, 48000, 88200, 96000, 176400, 192000};
const std::vector<uint32_t> kRates20To384 = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};

// Returns a spatial position mask with one bit per channel: 0x33 has four bits set, 0x63F has
// eight. Each value written out here fits in 16 bits, which Build10 relies on when it narrows the
// result for its terminals.
uint32_t ChannelConfig(uint8_t channels)
{
    switch (channels)
    {
    case 2:
        return audio::kChannelsFrontLeftRight;
    case 4:
        return 0x00000033; // front left, front right, back left, back right
    case 8:
        return 0x0000063F; // 7.1: front L/R/C, LFE, back L/R, side L/R
    default:
        return 0; // no predefined spatial positions
    }
}

// The data endpoint's wMaxPacketSize for the largest packet it carries: the frames of the
// highest rate per (micro)frame, rounded up, plus one when the device may ask for a frame
// more than nominal (asynchronous and adaptive endpoints), plus any per-packet prefix. On
// high speed more than 1024 bytes are split into equal transactions (high bandwidth), or
// into `transactions` of them (at most 3) where a model asks for more than that needs.
IsoEndpointFields DataEndpoint(uint8_t address, SyncType sync, EndpointUsage usage, uint32_t bytesPerFrame,
                               uint32_t maxRate, Speed speed, uint32_t prefixBytes = 0, uint32_t transactions = 0)
{
    // High speed sends a packet per 125 us microframe, 8000 a second, and full speed one per 1 ms
    // frame, 1000 a second.
    uint32_t perSecond = speed == Speed::High ? 8000 : 1000;
    // Rounding up matters for the 44.1 kHz family: 44100 at full speed gives 45 frames, since some
    // packets must carry one more than 44. An asynchronous endpoint then gets one further frame,
    // so 192000 at high speed gives 24 + 1 = 25.
    uint32_t frames = (maxRate + perSecond - 1) / perSecond + (sync == SyncType::Synchronous ? 0 : 1);
    uint32_t total = frames * bytesPerFrame + prefixBytes;
    // The caller's count can raise the number of transactions but not lower it below what the size
    // needs. For 8 channels of 4 bytes at 384000, total is 49 * 32 = 1568, which needs 2; a
    // request for 3 wins. At high speed total must not be 0 unless a count is given, because
    // transactions is the divisor below. Full speed has no extra transactions, so a requested
    // count is ignored there.
    transactions = speed == Speed::High ? std::max(transactions, (total + 1023) / 1024) : 1;
    // The size per transaction is rounded up so that the transactions together still hold the
    // largest packet: 1568 bytes over 3 gives 523 each, 1569 in all.
    return {.address = address,
            .sync = sync,
            .usage = usage,
            .bytesPerTransaction = static_cast<uint16_t>((total + transactions - 1) / transactions),
            .additionalTransactions = static_cast<uint8_t>(transactions - 1),
            .interval = 1};
}

// Gathers the descriptors of a device with a single configuration. The string keys 1, 2 and 3 have
// to match the iManufacturer, iProduct and iSerialNumber that the builders put in the device
// descriptor. The byte vectors are taken by value and moved into the set.
DescriptorSet Strings(Bytes device, Bytes configuration, std::u16string_view manufacturer, std::u16string_view product,
                      std::u16string_view serial)
{
    DescriptorSet set;
    set.device = std::move(device);
    set.configurations.push_back(std::move(configuration));
    // String 0 is the table of language identifiers that a host reads before it asks for any text.
    set.strings[0] = StringDescriptor0();
    set.strings[1] = StringDescriptor(manufacturer);
    set.strings[2] = StringDescriptor(product);
    // Without a serial there is no string 3 at all, so the device descriptor must then carry
    // iSerialNumber 0.
    if (!serial.empty())
    {
        set.strings[3] = StringDescriptor(serial);
    }
    return set;
}

// ---- Class 2.0, high speed ----

struct Alternate20
{
    // Channels times subslotBytes is the size of one audio frame, which decides the packet size.
    // The bits value goes into the format descriptor alone, so 24 bits in a 4-byte subslot take as
    // much bandwidth as 32.
    uint8_t channels;
    uint8_t subslotBytes;
    uint8_t bits;
};

// Which clocks drive the terminals.
enum class Clocking
{
    Single,       // clock source 0x10 drives every terminal
    Selector,     // clock selector 0x12 over sources 0x10 and 0x11 drives every terminal
    PerDirection, // render terminals on 0x10, capture terminals on 0x11
};

// What Build20 needs to know about a class 2.0 model. The defaults describe a device with no
// streams, one clock and rates up to 192 kHz, so a factory sets just what differs. The position of
// an entry in an alternate list decides its alternate setting number, starting at 1.
struct Layout20
{
    uint16_t vendor = kVendorZolva;
    uint16_t product = 0;
    std::u16string manufacturer = u"Zolva";
    std::u16string productName;
    uint8_t interfaceClass = audio::kClassAudio; // 255 for the vendor-class devices
    std::vector<Alternate20> render;             // empty with capture empty: Audio Control only
    std::vector<Alternate20> capture;            // empty: render only
    std::vector<Alternate20> secondRender;       // interface 3 with its own terminals, or none
    bool explicitFeedback = true;                // else the capture endpoint is implicit feedback
    // Sizes the data endpoints of all alternates and is not derived from `rates`. A model that
    // changes one must change the other, or packets at the highest rate may not fit.
    uint32_t maxRate = 192000;
    // Added once to the packet size of the render endpoints. Capture endpoints are sized without
    // it.
    uint32_t renderPrefixBytes = 0;
    uint32_t transactions = 0; // per microframe on the data endpoints; 0: as few as the largest packet needs
    // Runs after the audio interfaces have been added. The interfaces it adds are not counted in
    // the interface association, and their numbers must not clash with the audio ones:
    // secondRender already takes interface 3.
    std::function<void(ConfigurationBuilder&)> extraInterfaces;
    std::vector<uint32_t> rates = kRates20;
    Clocking clocking = Clocking::Single;
    AudioFunctionOptions audio; // rates: from `rates` unless given per clock
};

// Gives the channel count for a path's terminals, which must cover the widest alternate:
// alternates of 2, 2 and 8 channels give 8. An empty list gives 0.
uint8_t MaxChannels(const std::vector<Alternate20>& alternates)
{
    uint8_t most = 0;
    for (const Alternate20& alternate : alternates)
    {
        most = std::max(most, alternate.channels);
    }
    return most;
}

// Feature unit controls: the master channel has mute and volume, read and write; each
// logical channel has volume.
std::vector<uint32_t> FeatureControls20(uint8_t channels)
{
    // Each control takes two bits, mute in the lowest pair and volume in the next. Element 0 is
    // the master channel, so two channels give {0x0F, 0x0C, 0x0C}. The parentheses matter, since
    // braces would make a two-element vector of the count and the value.
    std::vector<uint32_t> controls(channels + 1u, 0x0000000C);
    controls[0] = 0x0000000F;
    return controls;
}

// Builds a high-speed class 2.0 device in a fixed order: choose the clocks, list the entities,
// write the interfaces, then create the device and attach its behaviour. The layout is only read,
// and the caller owns the result.
std::unique_ptr<UsbDevice> Build20(const Layout20& l, std::string name)
{
    const Speed speed = Speed::High;
    // Kept as fields because both the device descriptor and the device qualifier are made from
    // them further down, so the two agree.
    const DeviceFields device{.bcdUSB = 0x0200,
                              .deviceClass = audio::kClassMiscellaneous,
                              .deviceSubClass = 0x02, // common class
                              .deviceProtocol = 0x01, // interface association
                              .maxPacketSize0 = 64,
                              .idVendor = l.vendor,
                              .idProduct = l.product,
                              .bcdDevice = 0x0100,
                              .iManufacturer = 1,
                              .iProduct = 2,
                              .iSerialNumber = 3,
                              .numConfigurations = 1};
    // These three flags decide the entities, the interface count, the streaming interfaces and the
    // attached sides alike. Using them throughout keeps the descriptors in step with what the
    // device can actually do.
    const bool render = !l.render.empty();
    const bool duplex = !l.capture.empty();
    const bool secondRender = !l.secondRender.empty();
    const uint8_t renderChannels = MaxChannels(l.render);
    const uint8_t captureChannels = MaxChannels(l.capture);

    auto clockSource = [](uint8_t id) {
        return ClockSource20({.id = id, .attributes = 0x03, .controls = 0x07, .assocTerminal = 0, .iClockSource = 0});
    };
    // The first clock source is present in all three clocking schemes, so the terminals have a
    // valid clock to name even when no stream exists.
    std::vector<Bytes> entities = {clockSource(kClockSourceId)};
    uint8_t renderClock = kClockSourceId;
    uint8_t captureClock = kClockSourceId;
    // The scheme has to be settled before any terminal is added, as the terminals copy renderClock
    // and captureClock into their descriptors.
    if (l.clocking == Clocking::Selector)
    {
        const uint8_t inputs[] = {kClockSourceId, kClockSource2Id};
        entities.push_back(clockSource(kClockSource2Id));
        entities.push_back(ClockSelector20(kClockSelectorId, inputs, 0x03)); // pin read/write
        // The terminals name the selector and not a source, so switching its input pin changes the
        // clock of render and capture together.
        renderClock = captureClock = kClockSelectorId;
    }
    else if (l.clocking == Clocking::PerDirection)
    {
        entities.push_back(clockSource(kClockSource2Id));
        captureClock = kClockSource2Id;
    }

    // USB-streaming input terminal -> feature unit -> output terminal of one render path.
    auto renderPath = [&](uint8_t inputId, uint8_t unitId, uint8_t outputId, uint16_t outputType, uint8_t channels) {
        // The three entities are chained by their source identifiers, the feature unit naming the
        // input terminal and the output terminal naming the unit. Both terminals take the same
        // clock, as there is no rate conversion on the path.
        entities.push_back(InputTerminal20({.id = inputId,
                                            .terminalType = audio::kTerminalUsbStreaming,
                                            .assocTerminal = 0,
                                            .clockSourceId = renderClock,
                                            .nrChannels = channels,
                                            .channelConfig = ChannelConfig(channels),
                                            .iChannelNames = 0,
                                            .controls = 0,
                                            .iTerminal = 0}));
        entities.push_back(FeatureUnit20(unitId, inputId, FeatureControls20(channels)));
        entities.push_back(OutputTerminal20({.id = outputId,
                                             .terminalType = outputType,
                                             .assocTerminal = 0,
                                             .sourceId = unitId,
                                             .clockSourceId = renderClock,
                                             .controls = 0,
                                             .iTerminal = 0}));
    };
    if (render)
    {
        renderPath(kUsbInputTerminalId, kRenderFeatureUnitId, kSpeakerTerminalId, audio::kTerminalSpeaker,
                   renderChannels);
    }
    else if (!duplex)
    {
        // Audio Control only: an analogue path from the line input to the speaker, with
        // the unit's mute and volume the one thing a host can change.
        entities.push_back(InputTerminal20({.id = kLineInputTerminalId,
                                            .terminalType = audio::kTerminalLineConnector,
                                            .assocTerminal = 0,
                                            .clockSourceId = kClockSourceId,
                                            .nrChannels = 2,
                                            .channelConfig = ChannelConfig(2),
                                            .iChannelNames = 0,
                                            .controls = 0x0004, // connector: readable (jack state)
                                            .iTerminal = 0}));
        entities.push_back(FeatureUnit20(kRenderFeatureUnitId, kLineInputTerminalId, FeatureControls20(2)));
        entities.push_back(OutputTerminal20({.id = kSpeakerTerminalId,
                                             .terminalType = audio::kTerminalSpeaker,
                                             .assocTerminal = 0,
                                             .sourceId = kRenderFeatureUnitId,
                                             .clockSourceId = kClockSourceId,
                                             .controls = 0,
                                             .iTerminal = 0}));
    }
    // The line input terminal is also used by the control-only branch above. That branch needs
    // duplex to be false, so the identifier appears at most once in the entity list.
    if (duplex)
    {
        entities.push_back(InputTerminal20({.id = kLineInputTerminalId,
                                            .terminalType = audio::kTerminalLineConnector,
                                            .assocTerminal = 0,
                                            .clockSourceId = captureClock,
                                            .nrChannels = captureChannels,
                                            .channelConfig = ChannelConfig(captureChannels),
                                            .iChannelNames = 0,
                                            .controls = 0x0004, // connector: readable (jack state)
                                            .iTerminal = 0}));
        // Capture runs the other way round: line connector, feature unit, then a USB streaming
        // output terminal that the capture interface links to.
        entities.push_back(
            FeatureUnit20(kCaptureFeatureUnitId, kLineInputTerminalId, FeatureControls20(captureChannels)));
        entities.push_back(OutputTerminal20({.id = kUsbOutputTerminalId,
                                             .terminalType = audio::kTerminalUsbStreaming,
                                             .assocTerminal = 0,
                                             .sourceId = kCaptureFeatureUnitId,
                                             .clockSourceId = captureClock,
                                             .controls = 0,
                                             .iTerminal = 0}));
    }
    if (secondRender)
    {
        // The second path has terminals and a feature unit of its own, so its volume is separate
        // from the first, but it runs on the same renderClock.
        renderPath(kSecondUsbInputTerminalId, kSecondFeatureUnitId, kHeadphoneTerminalId, audio::kTerminalHeadphones,
                   MaxChannels(l.secondRender));
    }

    const uint8_t functionClass = l.interfaceClass;
    // Counts the control interface plus the streaming interfaces present: 3 for a plain duplex
    // model, 4 with a second render interface, 1 for control only. Anything added by
    // extraInterfaces stays outside the audio function and is left out.
    const uint8_t interfaceCount =
        static_cast<uint8_t>(1 + (render ? 1 : 0) + (duplex ? 1 : 0) + (secondRender ? 1 : 0));
    ConfigurationBuilder config({.configurationValue = 1, .iConfiguration = 0, .attributes = 0x80, .maxPower = 250});
    // The association has to come before the interfaces it groups, because a host reads the
    // configuration from front to back.
    config.Add(InterfaceAssociation(kControlInterface, interfaceCount, functionClass, 0x00, audio::kProtocolVersion20));
    config.Interface(kControlInterface, 0, functionClass, audio::kSubclassControl, audio::kProtocolVersion20);
    // All entities must be in the list by now, since this writes the whole class-specific control
    // block in one go.
    config.Add(AudioControl20(audio::kCategoryIoBox, entities));

    auto streaming = [&](uint8_t number, const std::vector<Alternate20>& alternates, uint8_t terminalLink,
                         uint8_t dataEndpoint, uint8_t feedbackEndpoint) {
        // Bit 7 of an endpoint address is the direction, set for IN. It alone tells a render
        // interface from a capture one here.
        const bool out = (dataEndpoint & 0x80) == 0;
        // Alternate setting 0 has no endpoints, so an idle stream reserves no bus bandwidth. A
        // host picks one of the later settings to start streaming.
        config.Interface(number, 0, functionClass, audio::kSubclassStreaming, audio::kProtocolVersion20);
        for (size_t i = 0; i < alternates.size(); ++i)
        {
            const Alternate20& a = alternates[i];
            config.Interface(number, static_cast<uint8_t>(i + 1), functionClass, audio::kSubclassStreaming,
                             audio::kProtocolVersion20);
            config.Add(AsGeneral20({.terminalLink = terminalLink,
                                    .controls = 0,
                                    .formatType = audio::kFormatTypeI,
                                    .formats = audio::kFormatsPcm,
                                    .nrChannels = a.channels,
                                    .channelConfig = ChannelConfig(a.channels),
                                    .iChannelNames = 0}));
            config.Add(FormatTypeI20(a.subslotBytes, a.bits));
            // Two channels in 4-byte subslots make 8 bytes per frame, so at 192000 the packet is
            // 25 * 8 = 200 bytes. In 2-byte subslots it is 100.
            uint32_t frameBytes = uint32_t{a.channels} * a.subslotBytes;
            if (out)
            {
                config.Add(
                    IsochronousEndpoint(DataEndpoint(dataEndpoint, SyncType::Async, EndpointUsage::Data, frameBytes,
                                                     l.maxRate, speed, l.renderPrefixBytes, l.transactions)));
                config.Add(AsEndpoint20());
                if (l.explicitFeedback)
                {
                    // bInterval 4: one 16.16 value every 2^(4-1) microframes, once per 1 ms.
                    config.Add(FeedbackEndpoint20(feedbackEndpoint, 4));
                }
            }
            else
            {
                // Without explicit feedback the render interface gets no feedback endpoint, and
                // the capture data endpoint is marked as the source of the pacing instead. Such a
                // layout therefore needs a capture stream.
                EndpointUsage usage = l.explicitFeedback ? EndpointUsage::Data : EndpointUsage::ImplicitFeedbackData;
                config.Add(IsochronousEndpoint(DataEndpoint(dataEndpoint, SyncType::Async, usage, frameBytes, l.maxRate,
                                                            speed, 0, l.transactions)));
                config.Add(AsEndpoint20());
            }
        }
    };
    if (render)
    {
        streaming(kRenderInterface, l.render, kUsbInputTerminalId, kRenderEndpoint, kFeedbackEndpoint);
    }
    if (duplex)
    {
        // The feedback address is 0 because the IN branch does not use it.
        streaming(kCaptureInterface, l.capture, kUsbOutputTerminalId, kCaptureEndpoint, 0);
    }
    if (secondRender)
    {
        streaming(kSecondRenderInterface, l.secondRender, kSecondUsbInputTerminalId, kSecondRenderEndpoint,
                  kSecondFeedbackEndpoint);
    }
    if (l.extraInterfaces)
    {
        l.extraInterfaces(config);
    }

    DescriptorSet set = Strings(DeviceDescriptor(device), config.Build(), l.manufacturer, l.productName, u"0001");
    // The key has the descriptor type in its high byte and index 0 in its low byte, the form of
    // wValue in a GET_DESCRIPTOR request. A high-speed USB 2.0 device is expected to answer for
    // its qualifier; Build10 makes a full-speed device and adds none.
    set.others[descriptor_type::kDeviceQualifier << 8] = DeviceQualifier(device);
    auto made = std::make_unique<UsbDevice>(speed, std::move(set), std::move(name));
    // Uses the layout's full list, whatever the clocking. A model whose clocks differ gives their
    // rates in l.audio, which is passed on next.
    made->SetSampleRates(l.rates);
    AudioFunction::Attach(*made, l.audio);
    // The render interfaces check and play what they are sent, on one device clock.
    if (render)
    {
        RenderSide::Attach(*made, {.interfaceNumber = kRenderInterface});
    }
    if (secondRender)
    {
        RenderSide::Attach(*made, {.interfaceNumber = kSecondRenderInterface});
    }
    // The capture interface records from the render sides' clock when a clock source is shared.
    if (duplex)
    {
        // The sides are attached by interface number, so each number must be one that was written
        // into the configuration above. The flags used here are the same ones.
        CaptureSide::Attach(*made, {.interfaceNumber = kCaptureInterface});
    }
    return made;
}

// Alternate 1 carries 24 bits in 4 bytes and alternate 2 carries 16 bits in 2. Reordering the
// entries would renumber the alternate settings of the models that share this list.
const std::vector<Alternate20> kStereo24And16 = {{2, 4, 24}, {2, 2, 16}};

// ---- Class 1.0, full speed ----

struct Alternate10
{
    uint8_t channels;
    uint8_t subframeBytes;
    uint8_t bits;
    // Class 1.0 has no clock entities, so the rates belong to the alternate and go into its format
    // descriptor. The list must not be empty, as Build10 takes its maximum without a check.
    std::vector<uint32_t> rates;
};

// What Build10 needs to know about a class 1.0 model. Unlike Layout20, render is not optional: the
// render path, its interface and its render side are built unconditionally.
struct Layout10
{
    uint16_t product = 0;
    std::u16string productName;
    std::vector<Alternate10> render;
    std::vector<Alternate10> capture; // empty: render only
    // This and `feedback` are independent fields, so a synchronous model has to clear `feedback`
    // itself.
    SyncType renderSync = SyncType::Async;
    bool feedback = true; // a synch endpoint for the render endpoint
};

std::vector<uint32_t> FeatureControls10(uint8_t channels)
{
    // bControlSize 1: master mute (bit 0) and volume (bit 1), each channel volume.
    std::vector<uint32_t> controls(channels + 1u, 0x02);
    // Here a control takes a single bit, where class 2.0 uses two, so two channels give {0x03,
    // 0x02, 0x02}.
    controls[0] = 0x03;
    return controls;
}

uint8_t MaxChannels10(const std::vector<Alternate10>& alternates)
{
    uint8_t most = 0;
    for (const Alternate10& alternate : alternates)
    {
        most = std::max(most, alternate.channels);
    }
    return most;
}

// Builds a full-speed class 1.0 device in the same order as Build20, but without clocks, interface
// association, qualifier or second render path. Vendor and manufacturer are fixed for these
// models.
std::unique_ptr<UsbDevice> Build10(const Layout10& l, std::string name)
{
    const Speed speed = Speed::Full;
    // Device class 0 leaves the class to be stated by the interfaces. String index 0 for the
    // serial means that the device has none.
    const DeviceFields device{.bcdUSB = 0x0110,
                              .deviceClass = 0,
                              .deviceSubClass = 0,
                              .deviceProtocol = 0,
                              .maxPacketSize0 = 64,
                              .idVendor = kVendorZolva,
                              .idProduct = l.product,
                              .bcdDevice = 0x0100,
                              .iManufacturer = 1,
                              .iProduct = 2,
                              .iSerialNumber = 0,
                              .numConfigurations = 1};
    const bool duplex = !l.capture.empty();
    const uint8_t renderChannels = MaxChannels10(l.render);
    const uint8_t captureChannels = MaxChannels10(l.capture);

    std::vector<Bytes> entities = {
        InputTerminal10({.id = kUsbInputTerminalId,
                         .terminalType = audio::kTerminalUsbStreaming,
                         .assocTerminal = 0,
                         .nrChannels = renderChannels,
                         .channelConfig = static_cast<uint16_t>(ChannelConfig(renderChannels)),
                         .iChannelNames = 0,
                         .iTerminal = 0}),
        FeatureUnit10(kRenderFeatureUnitId, kUsbInputTerminalId, 1, FeatureControls10(renderChannels)),
        OutputTerminal10({.id = kSpeakerTerminalId,
                          .terminalType = audio::kTerminalSpeaker,
                          .assocTerminal = 0,
                          .sourceId = kRenderFeatureUnitId,
                          .iTerminal = 0}),
    };
    // The class 1.0 control header lists the streaming interfaces by number, doing the job the
    // association does in Build20. The list must name exactly the ones added below.
    std::vector<uint8_t> streamingInterfaces = {kRenderInterface};
    if (duplex)
    {
        streamingInterfaces.push_back(kCaptureInterface);
        entities.push_back(InputTerminal10({.id = kLineInputTerminalId,
                                            .terminalType = audio::kTerminalLineConnector,
                                            .assocTerminal = 0,
                                            .nrChannels = captureChannels,
                                            .channelConfig = static_cast<uint16_t>(ChannelConfig(captureChannels)),
                                            .iChannelNames = 0,
                                            .iTerminal = 0}));
        entities.push_back(
            FeatureUnit10(kCaptureFeatureUnitId, kLineInputTerminalId, 1, FeatureControls10(captureChannels)));
        entities.push_back(OutputTerminal10({.id = kUsbOutputTerminalId,
                                             .terminalType = audio::kTerminalUsbStreaming,
                                             .assocTerminal = 0,
                                             .sourceId = kCaptureFeatureUnitId,
                                             .iTerminal = 0}));
    }

    ConfigurationBuilder config({.configurationValue = 1, .iConfiguration = 0, .attributes = 0x80, .maxPower = 50});
    config.Interface(kControlInterface, 0, audio::kClassAudio, audio::kSubclassControl);
    config.Add(AudioControl10(audio::kBcdAdc10, streamingInterfaces, entities));

    auto streaming = [&](uint8_t number, const std::vector<Alternate10>& alternates, bool render) {
        config.Interface(number, 0, audio::kClassAudio, audio::kSubclassStreaming);
        for (size_t i = 0; i < alternates.size(); ++i)
        {
            const Alternate10& a = alternates[i];
            config.Interface(number, static_cast<uint8_t>(i + 1), audio::kClassAudio, audio::kSubclassStreaming);
            config.Add(AsGeneral10(render ? kUsbInputTerminalId : kUsbOutputTerminalId, 1, audio::kFormatTagPcm));
            config.Add(FormatTypeI10(a.channels, a.subframeBytes, a.bits, a.rates));
            // The packet size follows this alternate's own highest rate, not one figure for the
            // whole device. At 48000, stereo in 3-byte subframes needs 49 * 6 = 294 bytes and in
            // 2-byte subframes 49 * 4 = 196.
            uint32_t maxRate = *std::max_element(a.rates.begin(), a.rates.end());
            uint32_t frameBytes = uint32_t{a.channels} * a.subframeBytes;
            if (render)
            {
                // The data endpoint names its synch endpoint by address, so the address given here
                // and the endpoint added below depend on the same flag. Address 0 says there is
                // none.
                config.Add(IsochronousEndpoint10(
                    DataEndpoint(kRenderEndpoint, l.renderSync, EndpointUsage::Data, frameBytes, maxRate, speed), 0,
                    l.feedback ? kFeedbackEndpoint : 0));
                config.Add(AsEndpoint10(0x01)); // sampling-frequency control
                if (l.feedback)
                {
                    config.Add(FeedbackEndpoint10(kFeedbackEndpoint, 5));
                }
            }
            else
            {
                // Capture is asynchronous whatever renderSync says, and it has no synch endpoint.
                config.Add(IsochronousEndpoint10(
                    DataEndpoint(kCaptureEndpoint, SyncType::Async, EndpointUsage::Data, frameBytes, maxRate, speed)));
                config.Add(AsEndpoint10(0x01));
            }
        }
    };
    streaming(kRenderInterface, l.render, true);
    if (duplex)
    {
        streaming(kCaptureInterface, l.capture, false);
    }

    DescriptorSet set = Strings(DeviceDescriptor(device), config.Build(), u"Zolva", l.productName, u"");
    auto made = std::make_unique<UsbDevice>(speed, std::move(set), std::move(name));
    // The device's rates are the union over all alternates in both directions.
    std::vector<uint32_t> rates;
    for (const auto* alternates : {&l.render, &l.capture})
    {
        for (const Alternate10& a : *alternates)
        {
            rates.insert(rates.end(), a.rates.begin(), a.rates.end());
        }
    }
    // Sorting has to come first, because std::unique drops only neighbouring duplicates. Four
    // alternates of {44100, 48000} give eight entries here and two after the erase.
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    made->SetSampleRates(std::move(rates));
    AudioFunction::Attach(*made);
    RenderSide::Attach(*made, {.interfaceNumber = kRenderInterface});
    if (duplex)
    {
        CaptureSide::Attach(*made, {.interfaceNumber = kCaptureInterface});
    }
    return made;
}

} // namespace

// The plain case: explicit feedback, a single clock and the default rates all come from Layout20
// unchanged.
std::unique_ptr<UsbDevice> DefaultUac20Duplex()
{
    Layout20 l;
    l.product = kProductDefault;
    l.productName = u"MV-K72RT";
    l.render = kStereo24And16;
    l.capture = kStereo24And16;
    return Build20(l, "uac2-duplex");
}

std::unique_ptr<UsbDevice> Uac10FullSpeedDuplex()
{
    Layout10 l;
    l.product = kProductUac10Duplex;
    l.productName = u"MV-K72 USB 1.1";
    l.render = {{2, 2, 16, {44100, 48000}}, {2, 3, 24, {44100, 48000}}};
    // Copied from render, so this line must stay after the one that fills it.
    l.capture = l.render;
    return Build10(l, "uac1-duplex");
}

std::unique_ptr<UsbDevice> Uac10RenderOnlySync()
{
    Layout10 l;
    l.product = kProductUac10RenderSync;
    l.productName = u"MV-K72 Speaker";
    l.render = {{2, 2, 16, {32000, 44100, 48000}}};
    // A synchronous endpoint follows the bus clock, so DataEndpoint adds no spare frame: 48 frames
    // of 4 bytes, 192 bytes. Nothing needs to report a rate back, hence no feedback endpoint.
    l.renderSync = SyncType::Synchronous;
    l.feedback = false;
    return Build10(l, "uac1-render-sync");
}

// Its layout equals that of ImplicitFeedbackDuplex except for the product identifier and the
// names, so a host can tell the two apart only by those.
std::unique_ptr<UsbDevice> FixedDistribution51AF()
{
    Layout20 l;
    l.product = 0x51AF;
    l.productName = u"MV-K70";
    l.render = kStereo24And16;
    l.capture = kStereo24And16;
    l.explicitFeedback = false;
    return Build20(l, "quirk-7a1f-51af");
}

std::unique_ptr<UsbDevice> FixedDistribution51B8()
{
    Layout20 l;
    l.product = 0x51B8;
    l.productName = u"MV-K74";
    // Four channels of 4 bytes make 16 bytes per frame, so packets reach 25 * 16 = 400 bytes.
    // ChannelConfig gives these the front and back pairs.
    l.render = {{4, 4, 24}};
    l.capture = {{4, 4, 24}};
    l.explicitFeedback = false;
    return Build20(l, "quirk-7a1f-51b8");
}

std::unique_ptr<UsbDevice> VendorClassLengthPrefixed()
{
    Layout20 l;
    // This vendor and product pair must also be in the table behind UsesVendorClassAudio, because
    // the interfaces use the vendor-specific class and are recognised as audio by the pair alone.
    l.vendor = 0x1686;
    l.product = 0x00DD;
    l.manufacturer = u"Vendor 1686";
    l.productName = u"Recorder";
    l.interfaceClass = audio::kClassVendorSpecific;
    l.render = kStereo24And16;
    l.capture = kStereo24And16;
    // Makes room for 4 bytes ahead of the audio in a render packet: at 96000 the 24-bit alternate
    // needs 13 * 8 + 4 = 108 bytes, while its capture counterpart needs 104.
    l.renderPrefixBytes = 4;
    l.rates = {44100, 48000, 88200, 96000};
    l.maxRate = 96000;
    l.extraInterfaces = [](ConfigurationBuilder& config) {
        config.Interface(3, 0, audio::kClassVendorSpecific, 0x00);
        // A bulk pair, OUT and IN on endpoint number 3, outside the audio function. 512 is the
        // packet size that USB 2.0 requires of bulk endpoints at high speed.
        config.Add(EndpointDescriptor(0x03, EndpointAttributes(TransferType::Bulk), 512, 0));
        config.Add(EndpointDescriptor(0x83, EndpointAttributes(TransferType::Bulk), 512, 0));
    };
    return Build20(l, "quirk-1686-00dd");
}

std::unique_ptr<UsbDevice> VendorClassSelectAll()
{
    Layout20 l;
    // As with the other vendor-class model, this pair has to stay in step with the
    // UsesVendorClassAudio table.
    l.vendor = 0x0499;
    l.product = 0x1504;
    l.manufacturer = u"Vendor 0499";
    l.productName = u"Interface";
    l.interfaceClass = audio::kClassVendorSpecific;
    l.render = {{2, 4, 24}};
    l.capture = {{2, 4, 24}};
    l.extraInterfaces = [](ConfigurationBuilder& config) {
        config.Interface(3, 0, audio::kClassVendorSpecific, 0x00);
        config.Add(EndpointDescriptor(0x84, EndpointAttributes(TransferType::Interrupt), 16, 4));
    };
    return Build20(l, "quirk-0499-1504");
}

std::unique_ptr<UsbDevice> SelectAll20B1()
{
    Layout20 l;
    l.vendor = 0x20B1;
    l.product = 0x0002;
    l.manufacturer = u"Vendor 20B1";
    l.productName = u"Multichannel DAC";
    // The third alternate is the widest, so the render terminals report 8 channels while the first
    // two settings carry 2. At 384000 it needs 49 * 32 = 1568 bytes, which DataEndpoint splits
    // into 2 transactions of 784.
    l.render = {{2, 4, 24}, {2, 2, 16}, {8, 4, 32}};
    l.capture = kStereo24And16;
    l.maxRate = 384000;
    l.rates = kRates20To384;
    l.extraInterfaces = [](ConfigurationBuilder& config) {
        // Firmware update: application specific class, DFU subclass, run-time protocol.
        config.Interface(3, 0, 0xFE, 0x01, 0x01);
    };
    return Build20(l, "quirk-20b1-0002");
}

std::unique_ptr<UsbDevice> EightChannels384k()
{
    Layout20 l;
    l.product = kProductEightChannels;
    l.productName = u"MV-K78RT";
    l.render = {{8, 4, 32}};
    l.capture = {{8, 4, 32}};
    l.maxRate = 384000;
    l.rates = kRates20To384;
    // The size alone would need 2 transactions. Asking for 3 makes the endpoint use the high-speed
    // maximum, with 523 bytes in each.
    l.transactions = 3;
    return Build20(l, "uac2-8ch-384k");
}

std::unique_ptr<UsbDevice> SelectorClockedDuplex()
{
    Layout20 l;
    l.product = kProductClockSelector;
    l.productName = u"MV-K72RT Dual Clock";
    l.render = kStereo24And16;
    l.capture = kStereo24And16;
    l.clocking = Clocking::Selector;
    // One crystal per rate family, as devices with two oscillators have.
    l.audio.clocks[kClockSourceId].rates = {44100, 88200, 176400};
    // Keyed by clock source identifier, so the entries must match the sources that
    // Clocking::Selector creates. Together the two lists make up the layout's default rates, and
    // reaching the other family means switching the selector.
    l.audio.clocks[kClockSource2Id].rates = {48000, 96000, 192000};
    return Build20(l, "uac2-clock-selector");
}

// Differs from SelectorClockedDuplex in that each direction keeps a clock for itself and no
// per-clock rates are given, so both clocks fall back on the layout's list.
std::unique_ptr<UsbDevice> SeparateClocksDuplex()
{
    Layout20 l;
    l.product = kProductSeparateClocks;
    l.productName = u"MV-K72RT Split Clock";
    l.render = kStereo24And16;
    l.capture = kStereo24And16;
    l.clocking = Clocking::PerDirection;
    return Build20(l, "uac2-separate-clocks");
}

std::unique_ptr<UsbDevice> ImplicitFeedbackDuplex()
{
    Layout20 l;
    l.product = kProductImplicitFeedback;
    l.productName = u"MV-K72RT Implicit";
    l.render = kStereo24And16;
    l.capture = kStereo24And16;
    l.explicitFeedback = false;
    return Build20(l, "uac2-implicit-feedback");
}

std::unique_ptr<UsbDevice> SecondRenderInterface()
{
    Layout20 l;
    l.product = kProductSecondRender;
    l.productName = u"MV-K72RT Monitor";
    l.render = kStereo24And16;
    l.capture = kStereo24And16;
    // Takes interface 3, which makes the association cover four interfaces, and adds an endpoint
    // pair for data and feedback separate from those of the first render stream.
    l.secondRender = {{2, 4, 24}};
    return Build20(l, "uac2-second-render");
}

// Leaves the stream lists empty, so Build20 takes its analogue path from line input to speaker,
// writes the control interface alone and attaches neither a render nor a capture side.
std::unique_ptr<UsbDevice> ControlInterfaceOnly()
{
    Layout20 l;
    l.product = kProductControlOnly;
    l.productName = u"MV-K72RT Controller";
    return Build20(l, "uac2-control-only");
}

// The table is a function-local static, built on the first call and kept until the program ends,
// so the span and pointers into it stay valid. An entry's name should equal the name its factory
// passes to the builder, or a device would carry a different name from the one it was found by.
std::span<const ModelEntry> Catalog()
{
    static const ModelEntry kCatalog[] = {
        {"uac2-duplex", "class 2.0, high speed, duplex, one clock, async OUT with 16.16 feedback (default)",
         DefaultUac20Duplex},
        {"uac1-duplex", "class 1.0, full speed, duplex, async OUT with 10.14 feedback", Uac10FullSpeedDuplex},
        {"uac1-render-sync", "class 1.0, full speed, render only, synchronous OUT", Uac10RenderOnlySync},
        {"quirk-7a1f-51af", "class 2.0, fixed-distribution pacing, no feedback endpoint", FixedDistribution51AF},
        {"quirk-7a1f-51b8", "class 2.0, fixed-distribution pacing, 4 channels", FixedDistribution51B8},
        {"quirk-1686-00dd", "vendor-class interfaces, every interface selected, length-prefixed render packets",
         VendorClassLengthPrefixed},
        {"quirk-0499-1504", "vendor-class interfaces, every interface selected", VendorClassSelectAll},
        {"quirk-20b1-0002", "class 2.0 with a firmware-update interface, every interface selected, 384 kHz",
         SelectAll20B1},
        {"uac2-8ch-384k", "class 2.0, duplex, 8 channels of 32 bits up to 384 kHz, 3 transactions per microframe",
         EightChannels384k},
        {"uac2-clock-selector", "class 2.0, duplex, clock selector over a 44.1 kHz and a 48 kHz family clock",
         SelectorClockedDuplex},
        {"uac2-separate-clocks", "class 2.0, duplex, render and capture terminals on clocks of their own",
         SeparateClocksDuplex},
        {"uac2-implicit-feedback", "class 2.0, duplex, async OUT paced by the capture endpoint (implicit feedback)",
         ImplicitFeedbackDuplex},
        {"uac2-second-render", "class 2.0, duplex plus a second render interface 3 with its own terminals",
         SecondRenderInterface},
        {"uac2-control-only", "class 2.0, an Audio Control interface and no streaming interface", ControlInterfaceOnly},
    };
    return kCatalog;
}

// Searches the table in order for an exact, case-sensitive match and returns a pointer into it,
// which the caller must not free. An unknown name gives nullptr, so check the result before using
// its factory.
const ModelEntry* FindModel(std::string_view name)
{
    for (const ModelEntry& entry : Catalog())
    {
        if (entry.name == name)
        {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace sim::devices::models
