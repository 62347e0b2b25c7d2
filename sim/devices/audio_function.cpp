/*
 * Simulates the audio side of a USB device: it builds a model from the first configuration's
 * descriptors and answers control requests from that model. Parsing runs once, in the constructor,
 * before the request handlers are registered; after that the set of interfaces, entities and
 * alternates stays fixed and the values in them change. Class requests reach an entity or a class
 * 1.0 endpoint, vendor requests reach a streaming interface, and whatever matches no rule is
 * answered with a stall. The accessors at the end read and change the same values. m_lock guards
 * those values, and the device is asked for its current alternate before that lock is taken.
 */
#include "sim/devices/audio_function.h"

#include "sim/devices/descriptor_builder.h"
#include "sim/devices/descriptor_walk.h"

#include <algorithm>

namespace sim::devices
{

namespace dt = descriptor_type;
namespace ar = audio_request;

namespace
{

// Merges several lambdas into one callable, so that std::visit picks the branch by the type held
// in the variant. The using line brings every operator() into one overload set; without it the
// calls would be ambiguous.
template <class... F> struct Overloaded : F...
{
    using F::operator()...;
};
// Lets Overloaded{...} take its template arguments from the lambdas passed to it.
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// A rate fits when it lies in a subrange and on that subrange's step, counted from min. With min
// 44100, max 176400 and res 44100, the rate 88200 fits (44100 % 44100 is 0) and 96000 does not
// (51900 % 44100 is 7800). A res of 0 accepts the whole span and is tested before the modulo,
// which would otherwise divide by zero. An empty list accepts nothing.
bool Accepts(const std::vector<RateSubrange>& subranges, uint32_t rate)
{
    for (const RateSubrange& s : subranges)
    {
        if (rate >= s.min && rate <= s.max && (rate == s.min || s.res == 0 || (rate - s.min) % s.res == 0))
        {
            return true;
        }
    }
    return false;
}

Bytes U8Answer(uint8_t value)
{
    return Bytes{value};
}

Bytes U16Answer(uint16_t value)
{
    ByteWriter w;
    w.U16(value);
    return w.Take();
}

// Class 1.0 endpoint rates travel as three bytes, low byte first: 48000 (0xBB80) goes out as 80 BB
// 00.
Bytes U24Answer(uint32_t value)
{
    ByteWriter w;
    w.U24(value);
    return w.Take();
}

// Class 2.0 clock rates take four bytes, so 48000 goes out as 80 BB 00 00.
Bytes U32Answer(uint32_t value)
{
    ByteWriter w;
    w.U32(value);
    return w.Take();
}

// Reinterprets the 16 bits as signed: the bytes 00 FF are 0xFF00, which becomes -256, or -1 dB in
// USB's steps of 1/256 dB. The caller must have checked that two bytes are there.
int16_t S16(std::span<const uint8_t> bytes)
{
    return static_cast<int16_t>(ReadU16(bytes, 0));
}

constexpr int16_t kSilence = static_cast<int16_t>(0x8000); // volume -infinity

} // namespace

// ---- Streaming alternates ----

bool AudioFunction::StreamingAlternate::Offers(uint32_t rate) const
{
    // A continuous range takes any rate between its two bounds, both included; otherwise the rate
    // must be one of those listed. An alternate with neither offers nothing.
    if (continuous)
    {
        return rate >= continuous->first && rate <= continuous->second;
    }
    return std::find(rates.begin(), rates.end(), rate) != rates.end();
}

std::optional<uint32_t> AudioFunction::StreamingAlternate::FirstRate() const
{
    // The rate reported for an endpoint before one has been set: the lower bound of a continuous
    // range or the first listed rate, in descriptor order rather than the lowest. Nothing comes
    // back when the alternate's format gave no rates.
    if (continuous)
    {
        return continuous->first;
    }
    if (!rates.empty())
    {
        return rates.front();
    }
    return std::nullopt;
}

// ---- Construction ----

std::shared_ptr<AudioFunction> AudioFunction::Attach(UsbDevice& device, AudioFunctionOptions options)
{
    // The object is complete, descriptors parsed, before a handler can reach it. Each handler
    // holds its own shared_ptr, so the function lives at least as long as a handler that may call
    // it.
    std::shared_ptr<AudioFunction> function(new AudioFunction(device, options));
    device.SetRequestHandler({RequestType::Class, Recipient::Interface},
                             [function](const SetupPacket& setup, std::span<const uint8_t> data) {
                                 return function->OnInterfaceRequest(setup, data);
                             });
    device.SetRequestHandler({RequestType::Class, Recipient::Endpoint},
                             [function](const SetupPacket& setup, std::span<const uint8_t> data) {
                                 return function->OnEndpointRequest(setup, data);
                             });
    device.SetRequestHandler({RequestType::Vendor, Recipient::Interface},
                             [function](const SetupPacket& setup, std::span<const uint8_t> data) {
                                 return function->OnVendorRequest(setup, data);
                             });
    // The attachment is what Of() looks up later; without it the handlers would still work but
    // callers could not get back to this object from the device.
    device.SetAttachment(function);
    return function;
}

std::shared_ptr<AudioFunction> AudioFunction::Of(const UsbDevice& device)
{
    return device.Attachment<AudioFunction>();
}

AudioFunction::AudioFunction(UsbDevice& device, const AudioFunctionOptions& options)
    : m_device(device), m_invalidReadsAfterRateChange(options.invalidReadsAfterRateChange),
      m_validityAlwaysReadable(options.validityAlwaysReadable)
{
    // The simulated devices and the real products' files have one configuration.
    if (!device.Descriptors().configurations.empty())
    {
        Parse(device.Descriptors().configurations.front(), options);
    }
}

AudioFunction::~AudioFunction() = default;

// Walks the configuration in order as a small state machine, because a class descriptor does not
// name its owner: it belongs to the interface or endpoint that came before it. The variable in
// says which kind of interface is open, and the three indices say which element to fill. Indices
// are kept instead of pointers because push_back may move the vectors' contents.
void AudioFunction::Parse(std::span<const uint8_t> c, const AudioFunctionOptions& options)
{
    constexpr size_t kNone = SIZE_MAX;
    enum class In
    {
        Nothing,
        Control,
        Streaming,
    } in = In::Nothing;
    size_t control = kNone;   // index into m_controls of the interface being read
    size_t alternate = kNone; // index into m_alternates
    size_t endpoint = kNone;  // index into that alternate's endpoints
    // The latest Audio Control interface with a header: the streaming interfaces after it
    // are its function's (its class version).
    std::optional<bool> functionClass20;
    const bool vendorClass = UsesVendorClassAudio(m_device.Descriptors().device);

    ForEachDescriptor(c, [&](std::span<const uint8_t> d) {
        const size_t length = d.size();
        const uint8_t type = d[1];

        if (type == dt::kInterface)
        {
            in = In::Nothing;
            // Each interface descriptor closes the previous context first. If the new one is not
            // audio, the class descriptors after it are skipped instead of landing in the last
            // audio interface.
            endpoint = kNone;
            if (length < 9 || !IsAudioFunctionClass(d[5], vendorClass))
            {
                return;
            }
            const uint8_t number = d[2];
            const uint8_t subclass = d[6];
            if (subclass == audio::kSubclassControl)
            {
                // Another alternate of a known Audio Control interface adds nothing.
                auto known = std::find_if(m_controls.begin(), m_controls.end(),
                                          [&](const ControlInterface& ci) { return ci.number == number; });
                if (known == m_controls.end())
                {
                    m_controls.push_back({.number = number, .class20 = false, .sawHeader = false, .entities = {}});
                    control = m_controls.size() - 1;
                    in = In::Control;
                }
            }
            else if (subclass == audio::kSubclassStreaming)
            {
                // The mode and start count belong to the interface, not to one alternate, so
                // further alternates with the same number keep the entry made by the first.
                m_streaming.try_emplace(number);
                // The version found in the preceding Audio Control header wins over the protocol
                // byte of the streaming interface; the protocol decides only while no header has
                // been seen.
                m_alternates.push_back({.number = number,
                                        .alternate = d[3],
                                        .class20 = functionClass20.value_or(d[7] == audio::kProtocolVersion20),
                                        .endpoints = {},
                                        .rates = {},
                                        .continuous = std::nullopt});
                alternate = m_alternates.size() - 1;
                in = In::Streaming;
            }
        }
        else if (type == dt::kClassInterface && length >= 3 && in == In::Control)
        {
            ControlInterface& ci = m_controls[control];
            if (d[2] == audio::kHeader)
            {
                // The first header long enough to hold the version settles it. Entities are read
                // only after that, since their layout depends on class20; descriptors that come
                // before the header are passed over.
                if (!ci.sawHeader && length >= 5)
                {
                    ci.sawHeader = true;
                    ci.class20 = ReadU16(d, 3) == audio::kBcdAdc20;
                    functionClass20 = ci.class20;
                }
            }
            else if (ci.sawHeader)
            {
                AddEntity(ci, d, options);
            }
        }
        else if (type == dt::kClassInterface && length >= 4 && in == In::Streaming && d[2] == audio::kFormatType)
        {
            StreamingAlternate& a = m_alternates[alternate];
            if (a.class20 || !a.rates.empty() || a.continuous)
            {
                return; // class 2.0 rates are the clock's; the first format descriptor counts
            }
            // Types I and III: bSamFreqType at byte 7; type II has two 16-bit fields before it.
            const uint8_t formatType = d[3];
            const size_t countAt = formatType == 2 ? 8 : 7;
            if (formatType < 1 || formatType > 3 || length < countAt + 1)
            {
                return;
            }
            const size_t count = d[countAt];
            const size_t first = countAt + 1;
            // A count of 0 means a continuous range, given as a lower and an upper bound of three
            // bytes each.
            if (count == 0 && length >= first + 6)
            {
                a.continuous = std::make_pair(ReadU24(d, first), ReadU24(d, first + 3));
            }
            else if (count != 0 && length >= first + 3 * count)
            {
                for (size_t i = 0; i < count; ++i)
                {
                    a.rates.push_back(ReadU24(d, first + 3 * i));
                }
            }
        }
        else if (type == dt::kEndpoint && in == In::Streaming)
        {
            // Cleared before the length test, so that a class endpoint descriptor following a too
            // short endpoint descriptor is not credited to the endpoint before it.
            endpoint = kNone;
            if (length >= 7)
            {
                StreamingAlternate& a = m_alternates[alternate];
                // The synch address is present only in the nine-byte form of class 1.0; the
                // seven-byte form gets 0, which names no endpoint in the feedback test below.
                a.endpoints.push_back({.address = d[2],
                                       .attributes = d[3],
                                       .synchAddress = length >= 9 ? d[8] : uint8_t{0},
                                       .generalAttributes = std::nullopt,
                                       .feedback = false});
                endpoint = a.endpoints.size() - 1;
            }
        }
        else if (type == dt::kClassEndpoint && in == In::Streaming && endpoint != kNone && length >= 7 &&
                 d[2] == audio::kEpGeneral)
        {
            Endpoint& e = m_alternates[alternate].endpoints[endpoint];
            // The first general descriptor of an endpoint counts. An endpoint without one keeps an
            // empty value and later refuses to have its rate set.
            if (!e.generalAttributes)
            {
                e.generalAttributes = d[3];
            }
        }
    });

    // An Audio Control subclass without a header is some vendor's interface, not audio.
    std::erase_if(m_controls, [](const ControlInterface& ci) { return !ci.sawHeader; });

    // Feedback endpoints carry no rate: usage feedback, a class 1.0 synch endpoint named by
    // a data endpoint's bSynchAddress, or not isochronous at all.
    for (StreamingAlternate& a : m_alternates)
    {
        // This needs a second pass, as the data endpoint that names a synch endpoint may come
        // before or after it in the alternate.
        for (Endpoint& e : a.endpoints)
        {
            const bool named = std::any_of(a.endpoints.begin(), a.endpoints.end(), [&](const Endpoint& other) {
                return &other != &e && other.synchAddress != 0 && other.synchAddress == e.address;
            });
            // Bits 1-0 give the transfer type (1 is isochronous) and bits 5-4 the usage (1 is
            // feedback). Attributes 0x05 are an isochronous data endpoint, while 0x11 has usage 1
            // and counts as feedback.
            e.feedback = (e.attributes & 0x03) != 0x01 || ((e.attributes >> 4) & 0x03) == 0x01 || named;
        }
    }
}

// Turns one unit or terminal descriptor into an entity with its starting values, by the layout of
// the interface's class version. A descriptor too short for its type adds nothing, so requests to
// its ID stall. Runs only during parsing, without the lock.
void AudioFunction::AddEntity(ControlInterface& control, std::span<const uint8_t> d,
                              const AudioFunctionOptions& options)
{
    const size_t length = d.size();
    if (length < 4)
    {
        return;
    }
    const uint8_t subtype = d[2];
    const uint8_t id = d[3];
    // The first descriptor with an ID wins; a repeated ID does not replace it.
    if (control.entities.contains(id))
    {
        return;
    }
    // A range given for this unit's ID takes precedence over the general one.
    auto volumeRange = [&] {
        auto it = options.volumes.find(id);
        return it != options.volumes.end() ? it->second : options.volume;
    };
    // Index 0 of the arrays is the master channel and 1 onwards are the logical channels. All
    // three arrays have the same length, which lets the request code check a channel against
    // controls alone before it reads mute or volume.
    auto featureUnit = [&](uint8_t sourceId, std::vector<uint32_t> controls) {
        FeatureUnit unit;
        unit.sourceId = sourceId;
        unit.range = volumeRange();
        unit.mute.assign(controls.size(), 0);
        // Volume starts at 0 dB or at the nearest value the range allows: with -12800 to -256 it
        // starts at -256.
        unit.volume.assign(controls.size(), std::clamp<int16_t>(0, unit.range.min, unit.range.max));
        // Moved last, because the two lines above still need the size of controls.
        unit.controls = std::move(controls);
        return unit;
    };

    if (control.class20)
    {
        switch (subtype)
        {
        case audio::kClockSource:
            if (length >= 8)
            {
                ClockSource clock;
                clock.controls = d[5];
                // Sources of the rates, in order: this clock's own subranges, its own rate list,
                // the general rate list, then the device's sample rates. An entry for the clock
                // without subranges is used even if its rate list is empty too, which leaves a
                // clock at rate 0 that accepts no rate.
                auto own = options.clocks.find(id);
                if (own != options.clocks.end() && !own->second.subranges.empty())
                {
                    clock.subranges = own->second.subranges;
                }
                else
                {
                    const std::vector<uint32_t>& rates = own != options.clocks.end() ? own->second.rates
                                                         : !options.rates.empty()    ? options.rates
                                                                                     : m_device.SampleRates();
                    for (uint32_t rate : rates)
                    {
                        // A single rate is a subrange whose ends are equal, so RANGE answers and
                        // Accepts need no separate case for it.
                        clock.subranges.push_back({rate, rate, 0});
                    }
                }
                clock.rate = clock.subranges.empty() ? 0 : clock.subranges.front().min;
                control.entities.emplace(id, clock);
            }
            break;
        case audio::kClockSelector:
            // The number of inputs shifts what follows it: with two inputs, the IDs are at bytes 5
            // and 6, the controls at byte 7, and the descriptor must have at least 9 bytes.
            if (length >= 5 && length >= 7u + d[4])
            {
                ClockSelector selector;
                selector.inputs.assign(d.begin() + 5, d.begin() + 5 + d[4]);
                selector.controls = d[5 + d[4]];
                // Pins count from 1, so 0 can only mean a selector without inputs.
                selector.pin = selector.inputs.empty() ? 0 : 1;
                control.entities.emplace(id, selector);
            }
            break;
        case audio::kInputTerminal:
            if (length >= 17)
            {
                control.entities.emplace(id, Terminal{.input = true,
                                                      .controls = ReadU16(d, 14),
                                                      .sourceId = 0,
                                                      .nrChannels = d[8],
                                                      .channelConfig = ReadU32(d, 9),
                                                      .iChannelNames = d[13],
                                                      .connected = true});
            }
            break;
        case audio::kOutputTerminal:
            if (length >= 12)
            {
                control.entities.emplace(id, Terminal{.input = false,
                                                      .controls = ReadU16(d, 9),
                                                      .sourceId = d[7],
                                                      .nrChannels = 0,
                                                      .channelConfig = 0,
                                                      .iChannelNames = 0,
                                                      .connected = true});
            }
            break;
        case audio::kFeatureUnit:
            if (length >= 10)
            {
                // Six bytes are fixed and each channel takes four. A length of 18 gives (18 - 6) /
                // 4 = 3 entries: master and two channels. The minimum of 10 ensures that the
                // master entry exists.
                std::vector<uint32_t> controls((length - 6) / 4);
                for (size_t channel = 0; channel < controls.size(); ++channel)
                {
                    controls[channel] = ReadU32(d, 5 + 4 * channel);
                }
                control.entities.emplace(id, featureUnit(d[4], std::move(controls)));
            }
            break;
        default:
            break; // units without requests here: anything sent to them stalls
        }
        return;
    }

    switch (subtype)
    {
    case audio::kInputTerminal:
        if (length >= 12)
        {
            control.entities.emplace(id, Terminal{.input = true,
                                                  .controls = 0,
                                                  .sourceId = 0,
                                                  .nrChannels = d[7],
                                                  .channelConfig = ReadU16(d, 8),
                                                  .iChannelNames = d[10],
                                                  .connected = true});
        }
        break;
    case audio::kOutputTerminal:
        if (length >= 9)
        {
            control.entities.emplace(id, Terminal{.input = false,
                                                  .controls = 0,
                                                  .sourceId = d[7],
                                                  .nrChannels = 0,
                                                  .channelConfig = 0,
                                                  .iChannelNames = 0,
                                                  .connected = true});
        }
        break;
    case audio::kFeatureUnit:
        // In class 1.0 the descriptor itself gives the width of a channel's control field. Zero is
        // refused before it is used as a divisor, and at least one whole field must fit, so
        // controls is never empty. A length of 10 with width 1 gives (10 - 7) / 1 = 3 entries.
        if (length >= 7 && d[5] != 0 && length - 7 >= d[5])
        {
            const size_t size = d[5];
            std::vector<uint32_t> controls((length - 7) / size);
            for (size_t channel = 0; channel < controls.size(); ++channel)
            {
                uint32_t bits = 0;
                // Fields wider than four bytes are cut to their low 32 bits, as a shift by 32 or
                // more would be undefined. The controls served here, mute and volume, are the two
                // lowest bits.
                for (size_t i = 0; i < std::min<size_t>(size, 4); ++i)
                {
                    bits |= uint32_t{d[6 + channel * size + i]} << (8 * i);
                }
                controls[channel] = bits;
            }
            control.entities.emplace(id, featureUnit(d[4], std::move(controls)));
        }
        break;
    default:
        break;
    }
}

// ---- Class requests to the Audio Control interface ----

ControlReply AudioFunction::OnInterfaceRequest(const SetupPacket& setup, std::span<const uint8_t> data)
{
    // The low byte of wIndex is the interface and the high byte the entity: 0x0A00 asks entity 10
    // on interface 0.
    const uint8_t number = setup.wIndex & 0xFF;
    const uint8_t id = setup.wIndex >> 8;
    std::lock_guard lock(m_lock);
    auto control = std::find_if(m_controls.begin(), m_controls.end(),
                                [&](const ControlInterface& ci) { return ci.number == number; });
    if (control == m_controls.end())
    {
        return ControlReply::Stall();
    }
    auto entity = control->entities.find(id);
    if (entity == control->entities.end())
    {
        return ControlReply::Stall();
    }
    const bool class20 = control->class20;
    // The chosen handler works on the entity inside the map, so a SET is stored at once. The lock
    // is held until the reply is built, which is what the Locked suffix of the handlers relies on.
    // Only feature units need the class version here, because their request codes and control bits
    // differ.
    return std::visit(Overloaded{
                          [&](ClockSource& clock) { return ClockSourceRequestLocked(clock, setup, data); },
                          [&](ClockSelector& selector) { return ClockSelectorRequestLocked(selector, setup, data); },
                          [&](Terminal& terminal) { return TerminalRequestLocked(*control, terminal, setup); },
                          [&](FeatureUnit& unit) {
                              return class20 ? FeatureUnit20RequestLocked(unit, setup, data)
                                             : FeatureUnit10RequestLocked(unit, setup, data);
                          },
                      },
                      entity->second);
}

// Each branch tests direction, the control's bits and the length together; whatever fails falls
// through to the stall at the end. Bit 0 of the controls makes the frequency readable and bit 1
// makes it settable, so a clock may be read-only.
ControlReply AudioFunction::ClockSourceRequestLocked(ClockSource& clock, const SetupPacket& setup,
                                                     std::span<const uint8_t> data)
{
    const uint8_t selector = setup.wValue >> 8;
    const bool in = setup.DeviceToHost();
    if ((setup.wValue & 0xFF) != 0)
    {
        return ControlReply::Stall(); // clock controls have no channels
    }
    if (selector == ar::kClockFrequency && setup.bRequest == ar::kCur)
    {
        if (in && (clock.controls & 0x01) && setup.wLength == 4)
        {
            return ControlReply::Data(U32Answer(clock.rate));
        }
        // Both wLength and the received data are checked: the first is what the host announced,
        // the second is what ReadU32 reads.
        if (!in && (clock.controls & 0x02) && setup.wLength == 4 && data.size() == 4)
        {
            const uint32_t rate = ReadU32(data, 0);
            if (!Accepts(clock.subranges, rate))
            {
                return ControlReply::Stall();
            }
            // Setting a rate restarts the invalid period even when the rate is the one already in
            // use. A rejected rate leaves both values alone.
            clock.rate = rate;
            clock.invalidReadsLeft = m_invalidReadsAfterRateChange;
            return ControlReply::Ack();
        }
    }
    else if (selector == ar::kClockFrequency && setup.bRequest == ar::kRange)
    {
        if (in && (clock.controls & 0x01) && setup.wLength != 0)
        {
            // The whole answer; the device cuts it to wLength as it sends.
            ByteWriter w;
            // The answer is a count followed by 12 bytes per subrange, so two subranges make 2 + 2
            // * 12 = 26 bytes. A host can ask for 2 bytes first to learn the count.
            w.U16(static_cast<uint16_t>(clock.subranges.size()));
            for (const RateSubrange& s : clock.subranges)
            {
                w.U32(s.min).U32(s.max).U32(s.res);
            }
            return ControlReply::Data(w.Take());
        }
    }
    else if (selector == ar::kClockValidity && setup.bRequest == ar::kCur)
    {
        if (in && ((clock.controls & 0x04) || m_validityAlwaysReadable) && setup.wLength == 1)
        {
            // Counts the validity reads that get an answer; a stalled one is not counted.
            ++clock.validityReads;
            // Validity is worked out before the countdown. With two invalid reads configured, the
            // answers after a rate change are 0, 0, 1. The countdown also runs while the clock is
            // forced invalid, so those reads use it up.
            bool valid = !clock.forcedInvalid && clock.invalidReadsLeft == 0;
            if (clock.invalidReadsLeft > 0)
            {
                --clock.invalidReadsLeft;
            }
            return ControlReply::Data(U8Answer(valid ? 1 : 0));
        }
    }
    return ControlReply::Stall();
}

// Serves one control, the selected pin, as a single byte. Bit 0 of the controls allows reading and
// bit 1 allows setting.
ControlReply AudioFunction::ClockSelectorRequestLocked(ClockSelector& selector, const SetupPacket& setup,
                                                       std::span<const uint8_t> data)
{
    if ((setup.wValue >> 8) != ar::kSelectorPin || (setup.wValue & 0xFF) != 0 || setup.bRequest != ar::kCur ||
        setup.wLength != 1)
    {
        return ControlReply::Stall();
    }
    if (setup.DeviceToHost())
    {
        return (selector.controls & 0x01) ? ControlReply::Data(U8Answer(selector.pin)) : ControlReply::Stall();
    }
    // The size is tested before data[0] is read. A selector with two inputs takes pins 1 and 2 and
    // stalls on 0 and 3; without inputs it takes none.
    if (!(selector.controls & 0x02) || data.size() != 1 || data[0] < 1 || data[0] > selector.inputs.size())
    {
        return ControlReply::Stall();
    }
    selector.pin = data[0];
    return ControlReply::Ack();
}

ControlReply AudioFunction::TerminalRequestLocked(const ControlInterface& control, const Terminal& terminal,
                                                  const SetupPacket& setup)
{
    // Connector: bits 3-2 of bmControls; 1 (read) and 3 (read/write) are readable, 2 is
    // not a valid field. Class 1.0 terminals have no such control (their controls are 0).
    if ((setup.wValue >> 8) != ar::kConnector || (setup.wValue & 0xFF) != 0 || setup.bRequest != ar::kCur ||
        !setup.DeviceToHost() || setup.wLength != 6 || !(terminal.controls & 0x0004))
    {
        return ControlReply::Stall();
    }
    // The cluster on the connector: an input terminal's own; an output terminal's comes
    // from the input terminal its source chain starts at (bounded: IDs may form a loop).
    uint8_t channels = terminal.nrChannels;
    uint32_t config = terminal.channelConfig;
    uint8_t names = terminal.iChannelNames;
    if (!terminal.input)
    {
        // The terminal's own fields are only placeholders for an output, so the search starts from
        // an empty cluster and keeps that if the first source is unknown.
        channels = 0;
        config = 0;
        names = 0;
        uint8_t next = terminal.sourceId;
        // A chain without repeats cannot be longer than the number of entities, so this bound ends
        // a loop without cutting off a valid path. For output, feature unit, input it takes two
        // steps: the unit, then the input terminal.
        for (size_t step = 0; step < control.entities.size(); ++step)
        {
            auto it = control.entities.find(next);
            if (it == control.entities.end())
            {
                break;
            }
            if (const Terminal* t = std::get_if<Terminal>(&it->second))
            {
                if (t->input)
                {
                    channels = t->nrChannels;
                    config = t->channelConfig;
                    names = t->iChannelNames;
                    break;
                }
                next = t->sourceId;
            }
            else if (const FeatureUnit* unit = std::get_if<FeatureUnit>(&it->second))
            {
                // The master entry is not a channel: three control entries mean two channels. This
                // stands if the chain breaks off further up, and the input terminal's cluster
                // replaces it when the search gets there.
                channels = static_cast<uint8_t>(unit->controls.size() - 1);
                next = unit->sourceId;
            }
            else
            {
                break;
            }
        }
    }
    // Applied last, so that an unplugged connector reports an empty cluster whatever the search
    // found.
    if (!terminal.connected)
    {
        channels = 0;
        config = 0;
        names = 0;
    }
    ByteWriter w;
    // One, four and one bytes: the six that the wLength test above demands.
    w.U8(channels).U32(config).U8(names);
    return ControlReply::Data(w.Take());
}

// Class 2.0 gives each control two bits, the low one for readable and the high one for settable,
// and uses the same request code in both directions. The direction in the setup packet therefore
// tells a read from a write.
ControlReply AudioFunction::FeatureUnit20RequestLocked(FeatureUnit& unit, const SetupPacket& setup,
                                                       std::span<const uint8_t> data)
{
    const uint8_t selector = setup.wValue >> 8;
    const uint8_t channel = setup.wValue & 0xFF;
    // Limiting the selector to mute and volume also keeps the shift below in range, as a selector
    // of 0 would make it negative.
    if ((selector != ar::kMute && selector != ar::kVolume) || channel >= unit.controls.size())
    {
        return ControlReply::Stall();
    }
    // Mute is selector 1 and uses bits 1-0; volume is selector 2 and uses bits 3-2. With controls
    // 0x0D, mute gives 1 (read-only) and volume gives 3 (read and set).
    const uint32_t bits = (unit.controls[channel] >> (2 * (selector - 1))) & 0x3;
    const size_t size = selector == ar::kMute ? 1 : 2;
    const bool in = setup.DeviceToHost();
    if (setup.bRequest == ar::kCur)
    {
        if (in && (bits & 0x1) && setup.wLength == size)
        {
            return ControlReply::Data(selector == ar::kMute ? U8Answer(unit.mute[channel])
                                                            : U16Answer(static_cast<uint16_t>(unit.volume[channel])));
        }
        if (!in && (bits & 0x2) && setup.wLength == size && data.size() == size)
        {
            if (selector == ar::kMute)
            {
                // Any non-zero byte counts as muted and is stored as 1, so a later read returns 0
                // or 1.
                unit.mute[channel] = data[0] != 0 ? 1 : 0;
            }
            else
            {
                // A value outside the range is brought into it, as devices do; silence stays.
                const int16_t value = S16(data);
                // With a range of -25600 to 0, a request for 256 is stored as 0, while -32768 is
                // stored unchanged. The value is not rounded to the range's res, so it reads back
                // as it was sent if it lies inside the range.
                unit.volume[channel] = value == kSilence ? value : std::clamp(value, unit.range.min, unit.range.max);
            }
            return ControlReply::Ack();
        }
    }
    else if (setup.bRequest == ar::kRange && selector == ar::kVolume && in && (bits & 0x1) && setup.wLength != 0)
    {
        ByteWriter w;
        // A single subrange: the count 1, then min, max and res, eight bytes in all.
        w.U16(1);
        w.U16(static_cast<uint16_t>(unit.range.min));
        w.U16(static_cast<uint16_t>(unit.range.max));
        w.U16(static_cast<uint16_t>(unit.range.res));
        return ControlReply::Data(w.Take());
    }
    return ControlReply::Stall();
}

// Class 1.0 has one bit per control, which permits reading and setting alike, and separate request
// codes for each direction. A clear bit stalls every request for that control, reads included.
ControlReply AudioFunction::FeatureUnit10RequestLocked(FeatureUnit& unit, const SetupPacket& setup,
                                                       std::span<const uint8_t> data)
{
    const uint8_t selector = setup.wValue >> 8;
    const uint8_t channel = setup.wValue & 0xFF;
    if ((selector != ar::kMute && selector != ar::kVolume) || channel >= unit.controls.size() ||
        !((unit.controls[channel] >> (selector - 1)) & 0x1))
    {
        return ControlReply::Stall();
    }
    const size_t size = selector == ar::kMute ? 1 : 2;
    const bool in = setup.DeviceToHost();
    // Bit 7 of a class 1.0 request code is set for the GET requests and must agree with the
    // packet's direction. GET_CUR (0x81) sent host to device stalls here, so the cases below need
    // not look at the direction.
    if (setup.wLength != size || in != ((setup.bRequest & 0x80) != 0))
    {
        return ControlReply::Stall();
    }
    switch (setup.bRequest)
    {
    case ar::kGetCur:
        return ControlReply::Data(selector == ar::kMute ? U8Answer(unit.mute[channel])
                                                        : U16Answer(static_cast<uint16_t>(unit.volume[channel])));
    case ar::kCur: // SET_CUR
        if (data.size() != size)
        {
            break;
        }
        if (selector == ar::kMute)
        {
            unit.mute[channel] = data[0] != 0 ? 1 : 0;
        }
        else
        {
            const int16_t value = S16(data);
            unit.volume[channel] = value == kSilence ? value : std::clamp(value, unit.range.min, unit.range.max);
        }
        return ControlReply::Ack();
    case ar::kGetMin:
    case ar::kGetMax:
    case ar::kGetRes:
        // Minimum, maximum and resolution exist for volume; asking them of mute ends in the stall
        // below.
        if (selector == ar::kVolume)
        {
            const int16_t value = setup.bRequest == ar::kGetMin   ? unit.range.min
                                  : setup.bRequest == ar::kGetMax ? unit.range.max
                                                                  : unit.range.res;
            return ControlReply::Data(U16Answer(static_cast<uint16_t>(value)));
        }
        break;
    default:
        break;
    }
    return ControlReply::Stall();
}

// ---- Class requests to a class 1.0 data endpoint ----

std::vector<const AudioFunction::StreamingAlternate*> AudioFunction::AlternatesWith(uint8_t address) const
{
    // Lists the class 1.0 alternates that carry this address as a data endpoint. Class 2.0
    // alternates are left out because their rate belongs to a clock entity, so endpoint requests
    // for them stall. The pointers stay valid because m_alternates is not altered after
    // construction.
    std::vector<const StreamingAlternate*> found;
    for (const StreamingAlternate& a : m_alternates)
    {
        if (a.class20)
        {
            continue;
        }
        for (const Endpoint& e : a.endpoints)
        {
            if (e.address == address && !e.feedback)
            {
                found.push_back(&a);
                // One match is enough; going on could list the same alternate twice.
                break;
            }
        }
    }
    return found;
}

// A rate that was set wins, and it stays when the interface changes its alternate. Before that,
// the first rate of the running alternate is reported, or that of the first alternate carrying the
// endpoint if the running one does not. The caller holds m_lock and supplies the current
// alternate, since the device must not be asked under that lock.
std::optional<uint32_t> AudioFunction::EndpointRateLocked(uint8_t address,
                                                          std::optional<uint8_t> currentAlternate) const
{
    if (auto it = m_endpointRates.find(address); it != m_endpointRates.end())
    {
        return it->second;
    }
    std::vector<const StreamingAlternate*> alternates = AlternatesWith(address);
    for (const StreamingAlternate* a : alternates)
    {
        if (currentAlternate && a->alternate == *currentAlternate)
        {
            return a->FirstRate();
        }
    }
    return alternates.empty() ? std::nullopt : alternates.front()->FirstRate();
}

ControlReply AudioFunction::OnEndpointRequest(const SetupPacket& setup, std::span<const uint8_t> data)
{
    const uint8_t address = setup.wIndex & 0xFF;
    // m_alternates does not change after construction: read without the lock.
    std::vector<const StreamingAlternate*> alternates = AlternatesWith(address);
    // A valid request names the endpoint with a zero high byte in wIndex, has the frequency
    // selector in the high byte of wValue with a zero low byte, and carries three bytes. The
    // emptiness test also makes front() below legal.
    if ((setup.wIndex >> 8) != 0 || alternates.empty() || setup.wValue != (uint16_t{ar::kEndpointFrequency} << 8) ||
        setup.wLength != 3)
    {
        return ControlReply::Stall();
    }
    // Asked of the device before this object's lock is taken (the device's lock is free).
    const std::optional<uint8_t> current = m_device.CurrentAlternate(alternates.front()->number);

    std::lock_guard lock(m_lock);
    if (setup.DeviceToHost())
    {
        if (setup.bRequest != ar::kGetCur)
        {
            return ControlReply::Stall();
        }
        std::optional<uint32_t> rate = EndpointRateLocked(address, current);
        return rate ? ControlReply::Data(U24Answer(*rate)) : ControlReply::Stall();
    }
    if (setup.bRequest != ar::kCur || data.size() != 3)
    {
        return ControlReply::Stall();
    }
    // The alternate that runs now decides; with none of them selected (alternate 0), any
    // alternate carrying the endpoint may.
    std::vector<const StreamingAlternate*> deciding;
    // Example: alternate 1 offers 44100 and alternate 2 offers 96000. While alternate 1 runs, a
    // request for 96000 stalls; with alternate 0 selected both may decide, and alternate 2 accepts
    // it.
    for (const StreamingAlternate* a : alternates)
    {
        if (current && a->alternate == *current)
        {
            deciding = {a};
            break;
        }
    }
    if (deciding.empty())
    {
        deciding = alternates;
    }
    const uint32_t rate = ReadU24(data, 0);
    for (const StreamingAlternate* a : deciding)
    {
        for (const Endpoint& e : a->endpoints)
        {
            // Bit 0 of the general attributes is the endpoint's sampling frequency control.
            // Without it, or without the general descriptor, the rate can be read but not set.
            if (e.address == address && !e.feedback && e.generalAttributes && (*e.generalAttributes & 0x01) &&
                a->Offers(rate))
            {
                // Stored by address, not by alternate, so one value serves every alternate that
                // uses this endpoint.
                m_endpointRates[address] = rate;
                return ControlReply::Ack();
            }
        }
    }
    return ControlReply::Stall();
}

// ---- Vendor requests to a streaming interface ----

ControlReply AudioFunction::OnVendorRequest(const SetupPacket& setup, std::span<const uint8_t> /*data*/)
{
    // Both vendor requests carry their argument in wValue and have no data stage, so reads and
    // requests with a length are refused before the lock is taken. The low byte of wIndex selects
    // the streaming interface.
    if (setup.DeviceToHost() || setup.wLength != 0 || (setup.wIndex >> 8) != 0)
    {
        return ControlReply::Stall();
    }
    std::lock_guard lock(m_lock);
    auto it = m_streaming.find(static_cast<uint8_t>(setup.wIndex & 0xFF));
    if (it == m_streaming.end())
    {
        return ControlReply::Stall();
    }
    // The mode is kept as the raw wValue, and values other than the two known ones stall without
    // changing it.
    if (setup.bRequest == ar::kVendorModeSwitch && (setup.wValue == ar::kModePcm || setup.wValue == ar::kModeDsd))
    {
        it->second.mode = setup.wValue;
        return ControlReply::Ack();
    }
    if (setup.bRequest == ar::kVendorDeviceStart && setup.wValue == 0)
    {
        // Counts start requests and does not look at the mode or at the running alternate.
        ++it->second.starts;
        return ControlReply::Ack();
    }
    return ControlReply::Stall();
}

// ---- Accessors ----

template <class T> T* AudioFunction::FindLocked(uint8_t id)
{
    // The caller must hold m_lock, also while it uses the returned pointer.
    for (ControlInterface& control : m_controls)
    {
        auto it = control.entities.find(id);
        if (it != control.entities.end())
        {
            // The search ends at the first interface that has the ID. If the entity there is of
            // another kind the result is null, even if a later interface has a matching one.
            return std::get_if<T>(&it->second);
        }
    }
    return nullptr;
}

// Reuses the search above; casting const away is sound because that search changes nothing, and
// the result is handed out as const again.
template <class T> const T* AudioFunction::FindLocked(uint8_t id) const
{
    return const_cast<AudioFunction*>(this)->FindLocked<T>(id);
}

std::vector<uint8_t> AudioFunction::ControlInterfaces() const
{
    std::lock_guard lock(m_lock);
    std::vector<uint8_t> numbers;
    for (const ControlInterface& control : m_controls)
    {
        numbers.push_back(control.number);
    }
    return numbers;
}

std::optional<bool> AudioFunction::IsClass20(uint8_t controlInterface) const
{
    std::lock_guard lock(m_lock);
    for (const ControlInterface& control : m_controls)
    {
        if (control.number == controlInterface)
        {
            return control.class20;
        }
    }
    return std::nullopt;
}

std::set<uint8_t> AudioFunction::StreamingInterfaces() const
{
    std::lock_guard lock(m_lock);
    std::set<uint8_t> numbers;
    for (const auto& [number, state] : m_streaming)
    {
        numbers.insert(number);
    }
    return numbers;
}

std::optional<uint32_t> AudioFunction::ClockRate(uint8_t clockId) const
{
    std::lock_guard lock(m_lock);
    const ClockSource* clock = FindLocked<ClockSource>(clockId);
    return clock ? std::optional<uint32_t>(clock->rate) : std::nullopt;
}

// Sets the rate from the device's side, as if it changed by itself: the subranges are not checked
// and the invalid reads are not restarted. An unknown ID is ignored.
void AudioFunction::SetClockRate(uint8_t clockId, uint32_t rate)
{
    std::lock_guard lock(m_lock);
    if (ClockSource* clock = FindLocked<ClockSource>(clockId))
    {
        clock->rate = rate;
    }
}

// An unknown clock gives 0, which cannot be told apart from a clock that was never asked.
uint32_t AudioFunction::ValidityReads(uint8_t clockId) const
{
    std::lock_guard lock(m_lock);
    const ClockSource* clock = FindLocked<ClockSource>(clockId);
    return clock ? clock->validityReads : 0;
}

// Holds the clock invalid until this is called again with false. Invalid reads still left from a
// rate change apply after that as well.
void AudioFunction::ForceClockInvalid(uint8_t clockId, bool invalid)
{
    std::lock_guard lock(m_lock);
    if (ClockSource* clock = FindLocked<ClockSource>(clockId))
    {
        clock->forcedInvalid = invalid;
    }
}

std::optional<uint8_t> AudioFunction::SelectorPin(uint8_t selectorId) const
{
    std::lock_guard lock(m_lock);
    const ClockSelector* selector = FindLocked<ClockSelector>(selectorId);
    return selector ? std::optional<uint8_t>(selector->pin) : std::nullopt;
}

// Affects what the terminal's connector request reports, not the stored cluster, so reconnecting
// brings the old values back.
void AudioFunction::SetConnected(uint8_t terminalId, bool connected)
{
    std::lock_guard lock(m_lock);
    if (Terminal* terminal = FindLocked<Terminal>(terminalId))
    {
        terminal->connected = connected;
    }
}

// Channel 0 is the master. An unknown unit and a channel beyond its last both give an empty
// result, so a caller can tell them from unmuted.
std::optional<bool> AudioFunction::Mute(uint8_t unitId, uint8_t channel) const
{
    std::lock_guard lock(m_lock);
    const FeatureUnit* unit = FindLocked<FeatureUnit>(unitId);
    if (unit == nullptr || channel >= unit->mute.size())
    {
        return std::nullopt;
    }
    return unit->mute[channel] != 0;
}

std::optional<int16_t> AudioFunction::Volume(uint8_t unitId, uint8_t channel) const
{
    std::lock_guard lock(m_lock);
    const FeatureUnit* unit = FindLocked<FeatureUnit>(unitId);
    if (unit == nullptr || channel >= unit->volume.size())
    {
        return std::nullopt;
    }
    return unit->volume[channel];
}

// Gives what a GET_CUR on the endpoint would report, and follows the same order: the device is
// asked first, then m_lock is taken.
std::optional<uint32_t> AudioFunction::EndpointRate(uint8_t endpointAddress) const
{
    std::vector<const StreamingAlternate*> alternates = AlternatesWith(endpointAddress);
    if (alternates.empty())
    {
        return std::nullopt;
    }
    const std::optional<uint8_t> current = m_device.CurrentAlternate(alternates.front()->number);
    std::lock_guard lock(m_lock);
    return EndpointRateLocked(endpointAddress, current);
}

// Stores the rate without checking it against what the alternates offer. Addresses that are not
// class 1.0 data endpoints are ignored, so no entry is made for them.
void AudioFunction::SetEndpointRate(uint8_t endpointAddress, uint32_t rate)
{
    if (AlternatesWith(endpointAddress).empty())
    {
        return;
    }
    std::lock_guard lock(m_lock);
    m_endpointRates[endpointAddress] = rate;
}

std::optional<uint16_t> AudioFunction::StreamingMode(uint8_t interfaceNumber) const
{
    std::lock_guard lock(m_lock);
    auto it = m_streaming.find(interfaceNumber);
    return it == m_streaming.end() ? std::nullopt : std::optional<uint16_t>(it->second.mode);
}

uint32_t AudioFunction::StartCount(uint8_t interfaceNumber) const
{
    std::lock_guard lock(m_lock);
    auto it = m_streaming.find(interfaceNumber);
    return it == m_streaming.end() ? 0 : it->second.starts;
}

// 0x41 is host to device, vendor type, interface recipient: the kind of packet OnVendorRequest
// serves. The interface goes into wIndex with a zero high byte, which that handler requires.
SetupMatch AudioFunction::VendorRequestMatch(uint8_t bRequest, uint8_t interfaceNumber)
{
    SetupMatch match;
    match.bmRequestType = 0x41;
    match.bRequest = bRequest;
    match.wIndex = interfaceNumber;
    return match;
}

// Builds wIndex the way OnInterfaceRequest takes it apart: entity 10 on interface 0 becomes
// 0x0A00. Of wValue only the high byte, the selector, is filled in; the channel in the low byte is
// left unset.
SetupMatch AudioFunction::EntityMatch(uint8_t entityId, uint8_t selector, uint8_t controlInterface)
{
    SetupMatch match;
    match.wValueHigh = selector;
    match.wIndex = static_cast<uint16_t>(entityId << 8 | controlInterface);
    return match;
}

} // namespace sim::devices
