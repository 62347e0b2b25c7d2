/*
 * Turns a configuration's descriptor bytes into a table of audio streaming alternates and the
 * clock entities behind them, then uses it to find the rate an endpoint runs at.
 * ReadStreamingLayout fills the table in one pass over the bytes. StreamingRate::Source::For takes
 * from it what one endpoint needs, so a later Refresh works without the layout: it asks the audio
 * function for the rate and hands a known one to the device clock. HolderOf and
 * IntervalMicroframes use the device's selected interfaces and pipes instead of the table.
 */
#include "sim/devices/streaming_layout.h"

#include "sim/devices/audio_function.h"
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/descriptor_walk.h"
#include "sim/devices/render_sink.h"

#include <algorithm>

namespace sim::devices
{

namespace dt = descriptor_type;

bool FollowsHostSync(uint8_t attributes)
{
    // Bits 3..2 are the sync type: 0x0D gives (0x0D >> 2) & 3 = 3, with the transfer type below
    // and the usage above dropped.
    const uint8_t sync = (attributes >> 2) & 0x03;
    return sync == static_cast<uint8_t>(SyncType::Synchronous) || sync == static_cast<uint8_t>(SyncType::Adaptive);
}

// The result points into `alternates`, so it dies with the layout or when the vector grows. The
// first match wins; null when there is none.
const StreamingAlternate* StreamingLayout::Find(uint8_t number, uint8_t alternate) const
{
    for (const StreamingAlternate& a : alternates)
    {
        if (a.number == number && a.alternate == alternate)
        {
            return &a;
        }
    }
    return nullptr;
}

uint8_t StreamingLayout::ClockOf(uint8_t number) const
{
    for (const StreamingAlternate& a : alternates)
    {
        // An alternate without a terminal link, as a zero-bandwidth one usually is, is passed over
        // in favour of a later alternate of the same interface. The first one with a link decides,
        // even if its terminal has no known clock.
        if (a.number == number && a.class20 && a.terminalLink != 0)
        {
            auto clock = terminalClocks.find(a.terminalLink);
            return clock == terminalClocks.end() ? 0 : clock->second;
        }
    }
    return 0;
}

bool StreamingLayout::IsSynchOfAnother(uint8_t address) const
{
    return std::any_of(alternates.begin(), alternates.end(), [&](const StreamingAlternate& a) {
        return std::any_of(a.endpoints.begin(), a.endpoints.end(), [&](const StreamingEndpoint& e) {
            // 0 means "names none"; without the first test, address 0 would match every endpoint
            // that has no synch address.
            return e.synchAddress != 0 && e.synchAddress == address;
        });
    });
}

// Class-specific and endpoint descriptors do not say which interface they belong to, so the walk
// remembers the latest interface descriptor in `in` and `current` and reads what follows in that
// light.
StreamingLayout ReadStreamingLayout(std::span<const uint8_t> configuration, bool vendorClassAudio)
{
    StreamingLayout layout;
    enum class In
    {
        Nothing,
        Control,
        Streaming,
    } in = In::Nothing;
    std::optional<bool> functionClass20; // from the latest Audio Control header
    // Starts from the interface's protocol byte and is corrected by the header's release number.
    // `functionClass20` stays empty until a header is read, and streaming interfaces then go by
    // their own protocol byte.
    bool control20 = false;
    StreamingAlternate* current = nullptr;

    ForEachDescriptor(configuration, [&](std::span<const uint8_t> d) {
        const size_t length = d.size();
        const uint8_t type = d[1];

        if (type == dt::kInterface)
        {
            in = In::Nothing;
            // Reset before the checks, so descriptors after a short or non-audio interface are
            // ignored instead of being added to the previous alternate.
            current = nullptr;
            if (length < 9 || !IsAudioFunctionClass(d[5], vendorClassAudio))
            {
                return;
            }
            if (d[6] == audio::kSubclassControl)
            {
                in = In::Control;
                control20 = d[7] == audio::kProtocolVersion20;
            }
            else if (d[6] == audio::kSubclassStreaming)
            {
                layout.alternates.push_back({.number = d[2],
                                             .alternate = d[3],
                                             .class20 = functionClass20.value_or(d[7] == audio::kProtocolVersion20),
                                             .terminalLink = 0,
                                             .format = {},
                                             .endpoints = {}});
                // Growing the vector may move its elements, so this pointer holds only until the
                // next push_back, which is followed by this same assignment.
                current = &layout.alternates.back();
                in = In::Streaming;
            }
        }
        else if (type == dt::kClassInterface && length >= 3 && in == In::Control)
        {
            const uint8_t subtype = d[2];
            if (subtype == audio::kHeader && length >= 5)
            {
                control20 = ReadU16(d, 3) == audio::kBcdAdc20;
                functionClass20 = control20;
            }
            else if (control20 && subtype == audio::kInputTerminal && length >= 17)
            {
                // try_emplace keeps the first entry when an ID is repeated.
                layout.terminalClocks.try_emplace(d[3], d[7]);
            }
            else if (control20 && subtype == audio::kOutputTerminal && length >= 12)
            {
                // An output terminal has its source ID at offset 7, which puts the clock ID one
                // byte later than in an input terminal.
                layout.terminalClocks.try_emplace(d[3], d[8]);
            }
            else if (control20 && subtype == audio::kClockSelector && length >= 5 && length >= 7u + d[4])
            {
                // The length test covers 5 leading bytes, d[4] inputs and 2 trailing bytes: two
                // inputs need 9 bytes and are read from offsets 5 and 6.
                layout.clockSelectors.try_emplace(d[3], std::vector<uint8_t>(d.begin() + 5, d.begin() + 5 + d[4]));
            }
        }
        else if (type == dt::kClassInterface && length >= 3 && in == In::Streaming)
        {
            const uint8_t subtype = d[2];
            if (subtype == audio::kAsGeneral && length >= 4)
            {
                current->terminalLink = d[3];
                // Class 1.0 carries its channel count in the format descriptor instead, read
                // below.
                if (current->class20 && length >= 16)
                {
                    current->format.channels = d[10];
                }
            }
            else if (subtype == audio::kFormatType && length >= 4 && d[3] == audio::kFormatTypeI)
            {
                if (current->class20 && length >= 6)
                {
                    current->format.slotBytes = d[4];
                    current->format.validBits = d[5];
                }
                else if (!current->class20 && length >= 8)
                {
                    current->format.channels = d[4];
                    current->format.slotBytes = d[5];
                    current->format.validBits = d[6];
                }
            }
        }
        else if (type == dt::kEndpoint && in == In::Streaming && length >= 7)
        {
            current->endpoints.push_back(
                {.address = d[2], .attributes = d[3], .synchAddress = length >= 9 ? d[8] : uint8_t{0}});
        }
    });
    return layout;
}

StreamingLayout ReadStreamingLayout(const UsbDevice& device)
{
    const auto& configurations = device.Descriptors().configurations;
    return configurations.empty()
               ? StreamingLayout{}
               : ReadStreamingLayout(configurations.front(), UsesVendorClassAudio(device.Descriptors().device));
}

std::optional<InterfaceInfo> HolderOf(const UsbDevice& device, uint8_t endpointAddress)
{
    std::optional<InterfaceInfo> holder;
    for (const InterfaceInfo& info : device.Interfaces())
    {
        for (const PipeInfo& p : info.pipes)
        {
            if (p.endpointAddress == endpointAddress)
            {
                // No early return: if several interfaces hold the address, the last one listed
                // wins. The copy stays valid after the device changes alternates.
                holder = info;
            }
        }
    }
    return holder;
}

uint32_t IntervalMicroframes(const UsbDevice& device, const PipeInfo& pipe)
{
    // Clamping first keeps a bInterval of 0 from wrapping in the subtraction. Full speed with 1
    // gives 8 << 0 = 8 microframes; high speed with 4 gives 1 << 3 = 8 as well.
    const uint32_t exponent = std::clamp<uint32_t>(pipe.interval, 1, 16) - 1;
    const uint32_t slots = device.GetSpeed() == Speed::High ? 1 : 8;
    return slots << exponent;
}

StreamingRate::Source StreamingRate::Source::For(const UsbDevice& device, const StreamingLayout& layout,
                                                 const StreamingAlternate* alternate, uint8_t endpointAddress)
{
    Source source;
    if (alternate && alternate->class20)
    {
        auto clock = layout.terminalClocks.find(alternate->terminalLink);
        // A clock ID of 0 makes Refresh skip its walk and report the rate as unknown.
        source.clockId = clock != layout.terminalClocks.end() ? clock->second : 0;
        source.selectors = layout.clockSelectors;
    }
    else
    {
        source.endpoint = true;
        source.endpointAddress = endpointAddress;
    }
    source.function = AudioFunction::Of(device);
    return source;
}

uint32_t StreamingRate::Refresh(DeviceClock& clock)
{
    uint32_t rate = 0;
    if (m_override)
    {
        rate = *m_override;
    }
    else if (m_source && m_source->function)
    {
        const AudioFunction& function = *m_source->function;
        if (m_source->endpoint)
        {
            rate = function.EndpointRate(m_source->endpointAddress).value_or(0);
        }
        else
        {
            // A selector passes its current pin's input; the walk is bounded, as a
            // descriptor set may chain selectors into a loop.
            uint8_t id = m_source->clockId;
            // Example: clock 10 is a selector with inputs {11, 12}. Pin 2 leads to 12, which is no
            // selector, so its rate is read and the walk ends.
            for (int depth = 0; depth < 8 && id != 0; ++depth)
            {
                auto selector = m_source->selectors.find(id);
                if (selector == m_source->selectors.end())
                {
                    rate = function.ClockRate(id).value_or(0);
                    break;
                }
                const uint8_t pin = function.SelectorPin(id).value_or(0);
                // Pins count from 1. An unanswered request (0) or a pin past the inputs sets the
                // ID to 0, which ends the loop with the rate at 0.
                id = pin >= 1 && pin <= selector->second.size() ? selector->second[pin - 1] : 0;
            }
        }
    }
    m_rate = rate;
    // An unknown rate is stored for Current but not passed on, so the clock is left as it was.
    if (rate != 0)
    {
        clock.SetNominalRate(rate);
    }
    return rate;
}

} // namespace sim::devices
