#include "sim/devices/capture_source.h"

#include "sim/devices/audio_function.h"
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/descriptor_walk.h"
#include "sim/devices/sequence_pattern.h"

#include <algorithm>
#include <map>
#include <utility>

namespace sim::devices
{

namespace dt = descriptor_type;

namespace
{

constexpr uint8_t kTransferMask = 0x03;
constexpr uint8_t kIsochronous = 0x01;

bool IsInData(uint8_t address, uint8_t attributes)
{
    // Usage 1 is explicit feedback; data and implicit-feedback data (usage 2) carry samples.
    return (address & 0x80) != 0 && (attributes & kTransferMask) == kIsochronous && ((attributes >> 4) & 0x03) != 1;
}

// What the capture side needs of a configuration, read with the bounded walk (the bytes
// may be a real product's or a fuzzer's): a descriptor too short for its kind is skipped
// and a broken bLength chain ends the walk.
struct Alternate
{
    uint8_t number = 0;
    uint8_t alternate = 0;
    bool class20 = false;
    uint8_t terminalLink = 0;
    CaptureFormat format{};
    std::vector<std::pair<uint8_t, uint8_t>> endpoints; // address, bmAttributes
};

struct SynchNamed
{
    std::vector<uint8_t> addresses; // class 1.0 bSynchAddress values: feedback endpoints
    bool Has(uint8_t address) const
    {
        return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
    }
};

struct Parsed
{
    std::vector<Alternate> alternates;
    SynchNamed synch;
    std::map<uint8_t, uint8_t> terminalClocks;              // class 2.0 terminal ID -> bCSourceID
    std::map<uint8_t, std::vector<uint8_t>> clockSelectors; // class 2.0 selector ID -> its inputs

    const Alternate* Find(uint8_t number, uint8_t alternate) const
    {
        for (const Alternate& a : alternates)
        {
            if (a.number == number && a.alternate == alternate)
            {
                return &a;
            }
        }
        return nullptr;
    }
    // The clock entity a streaming interface's terminal names (0: none, or class 1.0).
    uint8_t ClockOf(uint8_t number) const
    {
        for (const Alternate& a : alternates)
        {
            if (a.number == number && a.class20 && a.terminalLink != 0)
            {
                auto clock = terminalClocks.find(a.terminalLink);
                return clock == terminalClocks.end() ? 0 : clock->second;
            }
        }
        return 0;
    }
};

Parsed Parse(const UsbDevice& device)
{
    Parsed parsed;
    const auto& configurations = device.Descriptors().configurations;
    if (configurations.empty())
    {
        return parsed;
    }
    const bool vendorClass = UsesVendorClassAudio(device.Descriptors().device);
    enum class In
    {
        Nothing,
        Control,
        Streaming,
    } in = In::Nothing;
    std::optional<bool> functionClass20; // from the latest Audio Control header
    bool control20 = false;
    Alternate* current = nullptr;

    ForEachDescriptor(configurations.front(), [&](std::span<const uint8_t> d) {
        const size_t length = d.size();
        const uint8_t type = d[1];
        if (type == dt::kInterface)
        {
            in = In::Nothing;
            current = nullptr;
            if (length < 9 || !IsAudioFunctionClass(d[5], vendorClass))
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
                parsed.alternates.push_back({.number = d[2],
                                             .alternate = d[3],
                                             .class20 = functionClass20.value_or(d[7] == audio::kProtocolVersion20),
                                             .terminalLink = 0,
                                             .format = {},
                                             .endpoints = {}});
                current = &parsed.alternates.back();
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
                parsed.terminalClocks.try_emplace(d[3], d[7]);
            }
            else if (control20 && subtype == audio::kOutputTerminal && length >= 12)
            {
                parsed.terminalClocks.try_emplace(d[3], d[8]);
            }
            else if (control20 && subtype == audio::kClockSelector && length >= 5 && length >= 7u + d[4])
            {
                parsed.clockSelectors.try_emplace(d[3], std::vector<uint8_t>(d.begin() + 5, d.begin() + 5 + d[4]));
            }
        }
        else if (type == dt::kClassInterface && length >= 3 && in == In::Streaming)
        {
            const uint8_t subtype = d[2];
            if (subtype == audio::kAsGeneral && length >= 4)
            {
                current->terminalLink = d[3];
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
            current->endpoints.emplace_back(d[2], d[3]);
            if (length >= 9 && d[8] != 0)
            {
                parsed.synch.addresses.push_back(d[8]);
            }
        }
    });
    return parsed;
}

} // namespace

// Class 2.0: the clock entity behind the streaming terminal (a source, or a selector
// followed through its current pin); class 1.0: the data endpoint's own frequency.
struct CaptureSource::RateSource
{
    bool endpoint = false;
    uint8_t endpointAddress = 0;
    uint8_t clockId = 0;
    std::map<uint8_t, std::vector<uint8_t>> selectors;
};

CaptureSource::CaptureSource(UsbDevice& device, std::shared_ptr<DeviceClock> clock, Options options)
    : m_device(device), m_clock(clock ? std::move(clock) : std::make_shared<DeviceClock>()), m_options(options)
{
}

void CaptureSource::OnSelected(const PipeInfo& pipe)
{
    // Runs without the device's lock, so the device may be asked which alternate holds the
    // endpoint now.
    std::optional<InterfaceInfo> holder;
    for (const InterfaceInfo& info : m_device.Interfaces())
    {
        for (const PipeInfo& p : info.pipes)
        {
            if (p.endpointAddress == pipe.endpointAddress)
            {
                holder = info;
            }
        }
    }
    const Parsed parsed = Parse(m_device);
    const Alternate* alternate = holder ? parsed.Find(holder->number, holder->alternate) : nullptr;
    auto source = std::make_shared<RateSource>();
    if (alternate && alternate->class20)
    {
        auto clock = parsed.terminalClocks.find(alternate->terminalLink);
        source->clockId = clock != parsed.terminalClocks.end() ? clock->second : 0;
        source->selectors = parsed.clockSelectors;
    }
    else
    {
        source->endpoint = true;
        source->endpointAddress = pipe.endpointAddress;
    }
    std::shared_ptr<AudioFunction> function = AudioFunction::Of(m_device);
    if (m_options.setsClockSync)
    {
        const uint8_t sync = (pipe.attributes >> 2) & 0x03;
        m_clock->SetFollowsHost(sync == static_cast<uint8_t>(SyncType::Synchronous) ||
                                sync == static_cast<uint8_t>(SyncType::Adaptive));
    }

    const uint32_t exponent = std::clamp<uint32_t>(pipe.interval, 1, 16) - 1;
    const uint32_t slots = m_device.GetSpeed() == Speed::High ? 1 : 8;
    std::lock_guard lock(m_lock);
    m_function = std::move(function);
    m_rateSource = std::move(source);
    m_format = alternate ? alternate->format : CaptureFormat{};
    m_intervalMicroframes = slots << exponent;
    m_maxPacketBytes = pipe.maximumPacketSize;
    // A new stream: it starts at frame 0 with the next packet.
    m_streaming = false;
    m_next = 0;
}

size_t CaptureSource::OnInPacket(uint32_t frame, uint8_t microframe, std::span<uint8_t> packet)
{
    std::lock_guard lock(m_lock);
    RefreshRateLocked();
    ++m_stats.packets;

    if (!m_streaming)
    {
        // The first packet carries the frames of one interval before it.
        const int64_t back = int64_t{microframe} - m_intervalMicroframes;
        const int64_t frames = back >= 0 ? back / 8 : -((-back + 7) / 8);
        const uint32_t startFrame = frame + static_cast<uint32_t>(frames);
        const auto startMicroframe = static_cast<uint8_t>(back - frames * 8);
        m_position = m_clock->FramesAt(startFrame, startMicroframe);
        m_streaming = true;
    }
    const uint64_t position = std::max(m_clock->FramesAt(frame, microframe), m_position);
    const uint64_t produced = m_rate == 0 ? 0 : position - m_position;
    m_position = position;
    const uint64_t first = m_next;
    m_next += produced;
    m_stats.framesProduced += produced;

    const CaptureFormat format = FormatLocked();
    if (m_failuresLeft != 0)
    {
        --m_failuresLeft;
        ++m_stats.failedPackets;
        m_stats.framesDropped += produced;
        return kPacketError;
    }
    if (m_emptiesLeft != 0)
    {
        --m_emptiesLeft;
        ++m_stats.emptyPackets;
        m_stats.framesDropped += produced;
        return 0;
    }
    if (!format.Valid())
    {
        m_stats.framesDropped += produced;
        return 0;
    }
    const uint32_t frameBytes = format.FrameBytes();
    const size_t room = m_maxPacketBytes == 0 ? packet.size() : std::min<size_t>(packet.size(), m_maxPacketBytes);
    if (m_malformedLeft != 0)
    {
        --m_malformedLeft;
        ++m_stats.malformedPackets;
        m_stats.framesDropped += produced;
        size_t bytes = packet.size();
        if (m_malformedKind == Malformed::PartialFrame)
        {
            const size_t whole = std::min<size_t>(produced, room / frameBytes) * frameBytes;
            bytes = whole + 1 <= packet.size() ? whole + 1 : (whole != 0 ? whole - 1 : 0);
        }
        WriteFramesLocked(format, first, bytes, packet.data());
        return bytes;
    }
    const uint64_t fits = room / frameBytes;
    const uint64_t sent = std::min(produced, fits);
    if (sent < produced)
    {
        ++m_stats.clamps;
        m_stats.framesDropped += produced - sent;
    }
    m_stats.framesSent += sent;
    const size_t bytes = static_cast<size_t>(sent) * frameBytes;
    WriteFramesLocked(format, first, bytes, packet.data());
    return bytes;
}

void CaptureSource::WriteFramesLocked(const CaptureFormat& format, uint64_t first, size_t bytes, uint8_t* out) const
{
    // Sample by sample, so a byte count that is not whole frames ends inside a frame.
    const unsigned slotBits = 8u * format.slotBytes;
    size_t written = 0;
    for (uint64_t n = first; written < bytes; ++n)
    {
        for (unsigned c = 0; c < format.channels && written < bytes; ++c)
        {
            const uint32_t sample = SequenceSample(n, c, slotBits, format.validBits);
            for (unsigned i = 0; i < format.slotBytes && written < bytes; ++i)
            {
                out[written++] = static_cast<uint8_t>(sample >> (8 * i));
            }
        }
    }
}

void CaptureSource::RefreshRateLocked()
{
    uint32_t rate = 0;
    if (m_rateOverride)
    {
        rate = *m_rateOverride;
    }
    else if (m_function && m_rateSource)
    {
        if (m_rateSource->endpoint)
        {
            rate = m_function->EndpointRate(m_rateSource->endpointAddress).value_or(0);
        }
        else
        {
            // A selector passes its current pin's input; bounded, as a descriptor set may
            // chain selectors into a loop.
            uint8_t id = m_rateSource->clockId;
            for (int depth = 0; depth < 8 && id != 0; ++depth)
            {
                auto selector = m_rateSource->selectors.find(id);
                if (selector == m_rateSource->selectors.end())
                {
                    rate = m_function->ClockRate(id).value_or(0);
                    break;
                }
                const uint8_t pin = m_function->SelectorPin(id).value_or(0);
                id = pin >= 1 && pin <= selector->second.size() ? selector->second[pin - 1] : 0;
            }
        }
    }
    m_rate = rate;
    if (rate != 0)
    {
        m_clock->SetNominalRate(rate); // no change when another behaviour already set it
    }
}

void CaptureSource::ScriptEmptyPackets(uint32_t count)
{
    std::lock_guard lock(m_lock);
    m_emptiesLeft += count;
}

void CaptureSource::ScriptFailedPackets(uint32_t count)
{
    std::lock_guard lock(m_lock);
    m_failuresLeft += count;
}

void CaptureSource::ScriptMalformedPackets(uint32_t count, Malformed kind)
{
    std::lock_guard lock(m_lock);
    m_malformedLeft += count;
    m_malformedKind = kind;
}

void CaptureSource::SetFormat(std::optional<CaptureFormat> format)
{
    std::lock_guard lock(m_lock);
    m_formatOverride = format;
}

void CaptureSource::SetRate(std::optional<uint32_t> hz)
{
    std::lock_guard lock(m_lock);
    m_rateOverride = hz;
    RefreshRateLocked();
}

CaptureFormat CaptureSource::Format() const
{
    std::lock_guard lock(m_lock);
    return FormatLocked();
}

uint32_t CaptureSource::Rate() const
{
    std::lock_guard lock(m_lock);
    return m_rate;
}

uint32_t CaptureSource::MaxPacketBytes() const
{
    std::lock_guard lock(m_lock);
    return m_maxPacketBytes;
}

uint64_t CaptureSource::NextFrame() const
{
    std::lock_guard lock(m_lock);
    return m_next;
}

CaptureSourceStats CaptureSource::Stats() const
{
    std::lock_guard lock(m_lock);
    return m_stats;
}

void CaptureSource::ResetStats()
{
    std::lock_guard lock(m_lock);
    m_stats = {};
}

// ---- CaptureSide ----

namespace
{

// The capture sides kept with a device (UsbDevice keeps one attachment per type).
struct CaptureSideList
{
    mutable std::mutex lock;
    std::vector<CaptureSide> sides;
};

} // namespace

std::optional<CaptureSide> CaptureSide::Attach(UsbDevice& device, CaptureSideOptions options)
{
    const Parsed parsed = Parse(device);
    CaptureSide side;
    bool found = false;
    for (const Alternate& a : parsed.alternates)
    {
        if (options.interfaceNumber && a.number != *options.interfaceNumber)
        {
            continue;
        }
        for (const auto& [address, attributes] : a.endpoints)
        {
            // A class 1.0 feedback endpoint has no usage bits; its data endpoint names it.
            if (IsInData(address, attributes) && !parsed.synch.Has(address))
            {
                found = true;
                side.interfaceNumber = a.number;
                side.dataEndpoint = address;
                break;
            }
        }
        if (found)
        {
            break;
        }
    }
    if (!found)
    {
        return std::nullopt;
    }

    // One clock entity drives both directions: the render side's clock is the device's.
    bool sharesRender = false;
    side.clock = options.clock;
    if (!side.clock)
    {
        const uint8_t captureClock = parsed.ClockOf(side.interfaceNumber);
        for (const RenderSide& render : RenderSide::AllOf(device))
        {
            if (parsed.ClockOf(render.interfaceNumber) == captureClock)
            {
                side.clock = render.clock;
                sharesRender = true;
                break;
            }
        }
    }
    if (!side.clock)
    {
        side.clock = std::make_shared<DeviceClock>(48000, options.ppm);
    }
    side.source =
        std::make_shared<CaptureSource>(device, side.clock, CaptureSource::Options{.setsClockSync = !sharesRender});
    device.SetEndpointBehaviour(side.dataEndpoint, side.source);

    auto list = device.Attachment<CaptureSideList>();
    if (!list)
    {
        list = std::make_shared<CaptureSideList>();
        device.SetAttachment(list);
    }
    std::lock_guard lock(list->lock);
    std::erase_if(list->sides, [&](const CaptureSide& s) { return s.interfaceNumber == side.interfaceNumber; });
    list->sides.push_back(side);
    return side;
}

std::optional<CaptureSide> CaptureSide::Of(const UsbDevice& device, std::optional<uint8_t> interfaceNumber)
{
    for (const CaptureSide& side : AllOf(device))
    {
        if (!interfaceNumber || side.interfaceNumber == *interfaceNumber)
        {
            return side;
        }
    }
    return std::nullopt;
}

std::vector<CaptureSide> CaptureSide::AllOf(const UsbDevice& device)
{
    auto list = device.Attachment<CaptureSideList>();
    if (!list)
    {
        return {};
    }
    std::lock_guard lock(list->lock);
    return list->sides;
}

} // namespace sim::devices
