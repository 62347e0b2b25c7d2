/*
 * Turns field values into the byte strings a simulated device answers to descriptor requests. A
 * single-descriptor builder opens a DescriptorWriter for one type, writes the fields in wire order
 * and lets Finish() close it, so the order of the chained calls is the layout itself. The joining
 * code sits on top: AudioControl10 and AudioControl20 prefix entities with a header that carries
 * their total, and ConfigurationBuilder collects parts and resolves its counts only in Build().
 * The free functions hold no state and do not check their arguments against each other, so ids,
 * source links and array sizes must agree at the caller.
 */
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/descriptor_walk.h"

#include <set>

namespace sim::devices
{

namespace dt = descriptor_type;

// Packs three enums into one byte by shifting each to its field. An asynchronous isochronous data
// endpoint gives 1 | (1 << 2) | 0 = 0x05; an explicit feedback endpoint gives 1 | 0 | (1 << 4) =
// 0x11.
uint8_t EndpointAttributes(TransferType type, SyncType sync, EndpointUsage usage)
{
    // The inner casts are needed because scoped enums do not convert to integers; the shifts then
    // work in int, so the result is narrowed again.
    return static_cast<uint8_t>(static_cast<uint8_t>(type) | (static_cast<uint8_t>(sync) << 2) |
                                (static_cast<uint8_t>(usage) << 4));
}

// Both arguments are masked to their fields, so an excess value loses its high bits instead of
// spilling into the neighbouring field. For 1024 bytes and 2 additional transactions the result is
// 0x400 | (2 << 11) = 0x1400, which means up to 3072 bytes per microframe.
uint16_t MaxPacketField(uint16_t bytesPerTransaction, uint8_t additionalTransactions)
{
    return static_cast<uint16_t>((bytesPerTransaction & 0x7FF) | ((additionalTransactions & 0x3) << 11));
}

Bytes DeviceDescriptor(const DeviceFields& f)
{
    DescriptorWriter w(dt::kDevice);
    w.U16(f.bcdUSB).U8(f.deviceClass).U8(f.deviceSubClass).U8(f.deviceProtocol).U8(f.maxPacketSize0);
    w.U16(f.idVendor).U16(f.idProduct).U16(f.bcdDevice);
    w.U8(f.iManufacturer).U8(f.iProduct).U8(f.iSerialNumber).U8(f.numConfigurations);
    return w.Finish();
}

// Takes the same struct as DeviceDescriptor but writes only the speed-dependent part; vendor,
// product, release and string fields are ignored. The caller fills maxPacketSize0 and
// numConfigurations with the other speed's values.
Bytes DeviceQualifier(const DeviceFields& f)
{
    DescriptorWriter w(dt::kDeviceQualifier);
    w.U16(f.bcdUSB).U8(f.deviceClass).U8(f.deviceSubClass).U8(f.deviceProtocol).U8(f.maxPacketSize0);
    w.U8(f.numConfigurations).U8(0); // bReserved
    return w.Finish();
}

// Writes both totals as given. ConfigurationBuilder::Build calls this last, once it has walked its
// parts and knows them.
Bytes ConfigurationDescriptor(const ConfigurationFields& f, uint16_t totalLength, uint8_t numInterfaces)
{
    DescriptorWriter w(dt::kConfiguration);
    w.U16(totalLength).U8(numInterfaces).U8(f.configurationValue).U8(f.iConfiguration).U8(f.attributes);
    w.U8(f.maxPower);
    return w.Finish();
}

Bytes InterfaceAssociation(uint8_t firstInterface, uint8_t interfaceCount, uint8_t functionClass,
                           uint8_t functionSubClass, uint8_t functionProtocol, uint8_t iFunction)
{
    DescriptorWriter w(dt::kInterfaceAssociation);
    w.U8(firstInterface).U8(interfaceCount).U8(functionClass).U8(functionSubClass).U8(functionProtocol);
    w.U8(iFunction);
    return w.Finish();
}

Bytes InterfaceDescriptor(const InterfaceFields& f)
{
    DescriptorWriter w(dt::kInterface);
    w.U8(f.number).U8(f.alternate).U8(f.numEndpoints).U8(f.interfaceClass).U8(f.interfaceSubClass);
    w.U8(f.interfaceProtocol).U8(f.iInterface);
    return w.Finish();
}

Bytes EndpointDescriptor(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval)
{
    DescriptorWriter w(dt::kEndpoint);
    w.U8(address).U8(attributes).U16(maxPacketSize).U8(interval);
    return w.Finish();
}

Bytes IsochronousEndpoint(const IsoEndpointFields& f)
{
    return EndpointDescriptor(f.address, EndpointAttributes(TransferType::Isochronous, f.sync, f.usage),
                              MaxPacketField(f.bytesPerTransaction, f.additionalTransactions), f.interval);
}

// Writes the standard fields itself instead of extending EndpointDescriptor's result: the two
// extra bytes must go in before Finish(), or bLength would say 7 and a walker would take bRefresh
// for the start of another descriptor.
Bytes IsochronousEndpoint10(const IsoEndpointFields& f, uint8_t refresh, uint8_t synchAddress)
{
    DescriptorWriter w(dt::kEndpoint);
    w.U8(f.address).U8(EndpointAttributes(TransferType::Isochronous, f.sync, f.usage));
    w.U16(MaxPacketField(f.bytesPerTransaction, f.additionalTransactions)).U8(f.interval);
    w.U8(refresh).U8(synchAddress);
    return w.Finish();
}

Bytes FeedbackEndpoint10(uint8_t address, uint8_t refresh, uint8_t interval, bool usageBits)
{
    DescriptorWriter w(dt::kEndpoint);
    w.U8(address);
    w.U8(EndpointAttributes(TransferType::Isochronous, SyncType::None,
                            usageBits ? EndpointUsage::Feedback : EndpointUsage::Data));
    // The closing 0 is bSynchAddress: a feedback endpoint has no synch endpoint of its own.
    w.U16(3).U8(interval).U8(refresh).U8(0);
    return w.Finish();
}

Bytes FeedbackEndpoint20(uint8_t address, uint8_t interval, uint16_t maxPacketSize)
{
    return EndpointDescriptor(address,
                              EndpointAttributes(TransferType::Isochronous, SyncType::None, EndpointUsage::Feedback),
                              maxPacketSize, interval);
}

Bytes StringDescriptor0(std::initializer_list<uint16_t> languages)
{
    DescriptorWriter w(dt::kString);
    for (uint16_t language : languages)
    {
        w.U16(language);
    }
    return w.Finish();
}

// Writes one 16-bit unit per char16_t, so a character outside the basic plane takes two units (4
// bytes). bLength is a single byte, which limits the text to 126 units: 2 + 2 x 126 = 254.
Bytes StringDescriptor(std::u16string_view text)
{
    DescriptorWriter w(dt::kString);
    for (char16_t c : text)
    {
        w.U16(static_cast<uint16_t>(c));
    }
    return w.Finish();
}

// ---- Audio Control, class 1.0 ----

Bytes AcHeader10(uint16_t bcdADC, uint16_t totalLength, std::span<const uint8_t> streamingInterfaces)
{
    // The length is 8 bytes plus one per streaming interface and does not depend on totalLength;
    // AudioControl10 relies on that to measure the header before the total is known.
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kHeader).U16(bcdADC).U16(totalLength).U8(static_cast<uint8_t>(streamingInterfaces.size()));
    w.Append(streamingInterfaces);
    return w.Finish();
}

Bytes InputTerminal10(const InputTerminal10Fields& f)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kInputTerminal).U8(f.id).U16(f.terminalType).U8(f.assocTerminal).U8(f.nrChannels);
    w.U16(f.channelConfig).U8(f.iChannelNames).U8(f.iTerminal);
    return w.Finish();
}

Bytes OutputTerminal10(const OutputTerminal10Fields& f)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kOutputTerminal).U8(f.id).U16(f.terminalType).U8(f.assocTerminal).U8(f.sourceId).U8(f.iTerminal);
    return w.Finish();
}

// The number of channels is not written anywhere: a parser derives it from bLength and
// controlSize. With controlSize 1 and three entries (master, left, right) the descriptor has 6 + 3
// + 1 = 10 bytes. Control bits above controlSize bytes are dropped.
Bytes FeatureUnit10(uint8_t id, uint8_t sourceId, uint8_t controlSize, std::span<const uint32_t> controls,
                    uint8_t iFeature)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kFeatureUnit).U8(id).U8(sourceId).U8(controlSize);
    for (uint32_t channelControls : controls)
    {
        for (uint8_t i = 0; i < controlSize; ++i)
        {
            // Emits the low byte first, so 0x0103 with controlSize 2 becomes 03 01. Past the
            // fourth byte it writes zeros, because shifting a 32-bit value by 32 or more is
            // undefined.
            w.U8(i < 4 ? static_cast<uint8_t>((channelControls >> (8 * i)) & 0xFF) : 0);
        }
    }
    w.U8(iFeature);
    return w.Finish();
}

// The length of `controls` is not checked against the channel counts, and this function cannot
// know the inputs' channels, so the caller sizes it: 4 input channels into 2 outputs need 8 bits,
// one byte.
Bytes MixerUnit10(uint8_t id, std::span<const uint8_t> sources, uint8_t nrChannels, uint16_t channelConfig,
                  std::span<const uint8_t> controls, uint8_t iChannelNames, uint8_t iMixer)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kMixerUnit).U8(id).U8(static_cast<uint8_t>(sources.size())).Append(sources);
    w.U8(nrChannels).U16(channelConfig).U8(iChannelNames).Append(controls).U8(iMixer);
    return w.Finish();
}

Bytes SelectorUnit10(uint8_t id, std::span<const uint8_t> sources, uint8_t iSelector)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kSelectorUnit).U8(id).U8(static_cast<uint8_t>(sources.size())).Append(sources).U8(iSelector);
    return w.Finish();
}

// ---- Audio Control, class 2.0 ----

Bytes AcHeader20(uint16_t bcdADC, uint8_t category, uint16_t totalLength, uint8_t controls)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kHeader).U16(bcdADC).U8(category).U16(totalLength).U8(controls);
    return w.Finish();
}

Bytes ClockSource20(const ClockSource20Fields& f)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kClockSource).U8(f.id).U8(f.attributes).U8(f.controls).U8(f.assocTerminal).U8(f.iClockSource);
    return w.Finish();
}

Bytes ClockSelector20(uint8_t id, std::span<const uint8_t> sources, uint8_t controls, uint8_t iClockSelector)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kClockSelector).U8(id).U8(static_cast<uint8_t>(sources.size())).Append(sources);
    w.U8(controls).U8(iClockSelector);
    return w.Finish();
}

Bytes InputTerminal20(const InputTerminal20Fields& f)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kInputTerminal).U8(f.id).U16(f.terminalType).U8(f.assocTerminal).U8(f.clockSourceId);
    w.U8(f.nrChannels).U32(f.channelConfig).U8(f.iChannelNames).U16(f.controls).U8(f.iTerminal);
    return w.Finish();
}

Bytes OutputTerminal20(const OutputTerminal20Fields& f)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kOutputTerminal).U8(f.id).U16(f.terminalType).U8(f.assocTerminal).U8(f.sourceId);
    w.U8(f.clockSourceId).U16(f.controls).U8(f.iTerminal);
    return w.Finish();
}

// Unlike class 1.0 there is no control size field, as each entry is always 4 bytes. Master plus
// two channels give 5 + 3 x 4 + 1 = 18 bytes, from which a parser recovers (18 - 6) / 4 = 3
// entries.
Bytes FeatureUnit20(uint8_t id, uint8_t sourceId, std::span<const uint32_t> controls, uint8_t iFeature)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kFeatureUnit).U8(id).U8(sourceId);
    for (uint32_t channelControls : controls)
    {
        w.U32(channelControls);
    }
    w.U8(iFeature);
    return w.Finish();
}

// Two control fields with different roles: `mixerControls` is the per-crosspoint bit array, sized
// by the caller, and `controls` is the unit's own bmControls byte. The byte follows the array, so
// a wrong array length shifts everything after it.
Bytes MixerUnit20(uint8_t id, std::span<const uint8_t> sources, uint8_t nrChannels, uint32_t channelConfig,
                  std::span<const uint8_t> mixerControls, uint8_t controls, uint8_t iChannelNames, uint8_t iMixer)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kMixerUnit).U8(id).U8(static_cast<uint8_t>(sources.size())).Append(sources);
    w.U8(nrChannels).U32(channelConfig).U8(iChannelNames).Append(mixerControls).U8(controls).U8(iMixer);
    return w.Finish();
}

Bytes SelectorUnit20(uint8_t id, std::span<const uint8_t> sources, uint8_t controls, uint8_t iSelector)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kSelectorUnit).U8(id).U8(static_cast<uint8_t>(sources.size())).Append(sources);
    w.U8(controls).U8(iSelector);
    return w.Finish();
}

// The body is copied unchecked, but bLength still covers it, so descriptor walkers can step over
// even a meaningless body. An empty body leaves just length, type and subtype.
Bytes ClassInterfaceDescriptor(uint8_t subtype, std::span<const uint8_t> body)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(subtype).Append(body);
    return w.Finish();
}

namespace
{

size_t TotalSize(std::span<const Bytes> parts)
{
    size_t total = 0;
    for (const Bytes& part : parts)
    {
        total += part.size();
    }
    return total;
}

// Takes the header by value and grows that copy, so the entities stay untouched and keep the order
// given.
Bytes HeaderThenEntities(Bytes header, std::span<const Bytes> entities)
{
    for (const Bytes& entity : entities)
    {
        header.insert(header.end(), entity.begin(), entity.end());
    }
    return header;
}

} // namespace

Bytes AudioControl10(uint16_t bcdADC, std::span<const uint8_t> streamingInterfaces, std::span<const Bytes> entities)
{
    // The header's own size depends only on the interface count, so build it once to
    // learn it and again with the total.
    size_t headerSize = AcHeader10(bcdADC, 0, streamingInterfaces).size();
    // Example: two streaming interfaces make a 10-byte header; with a 12-byte input terminal and a
    // 9-byte output terminal the total is 31. The field is 16 bits wide, so the entities must keep
    // the sum within 65535.
    auto total = static_cast<uint16_t>(headerSize + TotalSize(entities));
    return HeaderThenEntities(AcHeader10(bcdADC, total, streamingInterfaces), entities);
}

// Measures and rebuilds the header as AudioControl10 does, though here its size is fixed at 9
// bytes. Entities of 8, 17 and 12 bytes (clock source, input and output terminal) give a total of
// 46.
Bytes AudioControl20(uint8_t category, std::span<const Bytes> entities, uint16_t bcdADC, uint8_t controls)
{
    size_t headerSize = AcHeader20(bcdADC, category, 0, controls).size();
    auto total = static_cast<uint16_t>(headerSize + TotalSize(entities));
    return HeaderThenEntities(AcHeader20(bcdADC, category, total, controls), entities);
}

// ---- Audio Streaming ----

Bytes AsGeneral10(uint8_t terminalLink, uint8_t delay, uint16_t formatTag)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kAsGeneral).U8(terminalLink).U8(delay).U16(formatTag);
    return w.Finish();
}

Bytes AsGeneral20(const AsGeneral20Fields& f)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kAsGeneral).U8(f.terminalLink).U8(f.controls).U8(f.formatType).U32(f.formats).U8(f.nrChannels);
    w.U32(f.channelConfig).U8(f.iChannelNames);
    return w.Finish();
}

// Needs at least one rate, since a count of 0 is the mark of a continuous range (see
// FormatTypeI10Continuous). Each rate takes 3 bytes after 8 fixed ones: two rates make 14 bytes,
// and the one-byte bLength leaves room for 82.
Bytes FormatTypeI10(uint8_t nrChannels, uint8_t subframeSize, uint8_t bitResolution, std::span<const uint32_t> rates)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kFormatType).U8(audio::kFormatTypeI).U8(nrChannels).U8(subframeSize).U8(bitResolution);
    w.U8(static_cast<uint8_t>(rates.size()));
    for (uint32_t rate : rates)
    {
        w.U24(rate);
    }
    return w.Finish();
}

Bytes FormatTypeI10Continuous(uint8_t nrChannels, uint8_t subframeSize, uint8_t bitResolution, uint32_t lowerRate,
                              uint32_t upperRate)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kFormatType).U8(audio::kFormatTypeI).U8(nrChannels).U8(subframeSize).U8(bitResolution);
    w.U8(0).U24(lowerRate).U24(upperRate);
    return w.Finish();
}

// Carries neither channels nor rates: in class 2.0 the channel count is in AsGeneral20 and the
// rates are asked of the clock entity.
Bytes FormatTypeI20(uint8_t subslotSize, uint8_t bitResolution)
{
    DescriptorWriter w(dt::kClassInterface);
    w.U8(audio::kFormatType).U8(audio::kFormatTypeI).U8(subslotSize).U8(bitResolution);
    return w.Finish();
}

Bytes AsEndpoint10(uint8_t attributes, uint8_t lockDelayUnits, uint16_t lockDelay)
{
    DescriptorWriter w(dt::kClassEndpoint);
    w.U8(audio::kEpGeneral).U8(attributes).U8(lockDelayUnits).U16(lockDelay);
    return w.Finish();
}

// Differs from the class 1.0 form by the `controls` byte between the attributes and the lock
// delay, so the two are not interchangeable.
Bytes AsEndpoint20(uint8_t attributes, uint8_t controls, uint8_t lockDelayUnits, uint16_t lockDelay)
{
    DescriptorWriter w(dt::kClassEndpoint);
    w.U8(audio::kEpGeneral).U8(attributes).U8(controls).U8(lockDelayUnits).U16(lockDelay);
    return w.Finish();
}

// ---- Configuration ----

ConfigurationBuilder::ConfigurationBuilder(const ConfigurationFields& fields) : m_fields(fields) {}

// The false flag keeps the bytes as they are: an interface descriptor added this way retains the
// bNumEndpoints its caller wrote, even when endpoints follow.
ConfigurationBuilder& ConfigurationBuilder::Add(Bytes descriptor)
{
    m_parts.push_back({std::move(descriptor), false});
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Add(std::span<const Bytes> descriptors)
{
    for (const Bytes& descriptor : descriptors)
    {
        Add(descriptor);
    }
    return *this;
}

// The zero bNumEndpoints is a placeholder and the true flag asks Build() to count into it.
// Endpoints must therefore be added after their interface and before the next one.
ConfigurationBuilder& ConfigurationBuilder::Interface(uint8_t number, uint8_t alternate, uint8_t interfaceClass,
                                                      uint8_t subclass, uint8_t protocol, uint8_t iInterface)
{
    m_parts.push_back({InterfaceDescriptor({.number = number,
                                            .alternate = alternate,
                                            .numEndpoints = 0,
                                            .interfaceClass = interfaceClass,
                                            .interfaceSubClass = subclass,
                                            .interfaceProtocol = protocol,
                                            .iInterface = iInterface}),
                       true});
    return *this;
}

// Works on copies, so it can be called again, also after more parts were added. Example:
// Interface(1, 0), Interface(1, 1) and two 7-byte endpoints give 9 + 9 + 9 + 7 + 7 = 41 bytes, one
// interface number, and endpoint counts of 0 and 2.
Bytes ConfigurationBuilder::Build() const
{
    // Parts hold whole descriptors (one per Add, or a run of them such as an Audio Control
    // part), so the counts come from walking each part's bLength chain.
    std::vector<Bytes> parts;
    // A set, because alternates of one interface repeat its number and must count once.
    std::set<uint8_t> interfaceNumbers;
    // An index and not a pointer, since `parts` may reallocate as it grows. SIZE_MAX means that
    // endpoints are not being counted.
    size_t counting = SIZE_MAX; // index of the auto-counted interface part being filled
    // Starts with the 9 bytes of the configuration descriptor itself, which wTotalLength includes.
    size_t total = 9;
    for (const Part& part : m_parts)
    {
        parts.push_back(part.bytes);
        total += part.bytes.size();
        ForEachDescriptor(part.bytes, [&](std::span<const uint8_t> d) {
            if (d[1] == dt::kInterface && d.size() > 2)
            {
                interfaceNumbers.insert(d[2]);
                // Any interface descriptor ends the previous count, including one that came
                // through Add(), so its endpoints are not credited to an earlier interface.
                counting = SIZE_MAX;
            }
            else if (d[1] == dt::kEndpoint && counting != SIZE_MAX)
            {
                // Offset 4 of an interface descriptor is bNumEndpoints. Class-specific descriptors
                // between the interface and its endpoints have other types and leave the count
                // alone.
                ++parts[counting][4];
            }
        });
        // Must come after the walk: the walk meets this part's own interface descriptor and resets
        // `counting`, which would undo an earlier assignment.
        if (part.countEndpoints)
        {
            counting = parts.size() - 1;
        }
    }
    // Built only now because both totals depend on all the parts. The byte count is narrowed to
    // the 16-bit wTotalLength field, so a configuration has to fit in 65535 bytes.
    Bytes configuration =
        ConfigurationDescriptor(m_fields, static_cast<uint16_t>(total), static_cast<uint8_t>(interfaceNumbers.size()));
    for (const Bytes& part : parts)
    {
        configuration.insert(configuration.end(), part.begin(), part.end());
    }
    return configuration;
}

} // namespace sim::devices
