/*
 * Simulates the sending side of an isochronous IN endpoint: each packet carries as many numbered
 * frames as the device clock has advanced since the packet before. Selecting the pipe loads
 * format, rate source and packet limits and restarts the frame count; the packet handler then
 * turns clock positions into a frame count and a test pattern, after applying any scripted faults.
 * Attaching finds the endpoint in the descriptors, picks a clock, installs the source on the
 * device and records the pair in a list kept with the device. The source's stream state, scripts
 * and statistics share one lock.
 */
#include "sim/devices/capture_source.h"

#include "sim/devices/sequence_pattern.h"
#include "sim/devices/streaming_layout.h"

#include <algorithm>
#include <utility>

namespace sim::devices
{

// A null clock gets a private DeviceClock, so m_clock can be used without a check.
CaptureSource::CaptureSource(UsbDevice& device, std::shared_ptr<DeviceClock> clock, Options options)
    : m_device(device), m_clock(clock ? std::move(clock) : std::make_shared<DeviceClock>()), m_options(options)
{
}

void CaptureSource::OnSelected(const PipeInfo& pipe)
{
    // Runs without the device's lock, so the device may be asked which alternate holds the
    // endpoint now.
    const std::optional<InterfaceInfo> holder = HolderOf(m_device, pipe.endpointAddress);
    const StreamingLayout layout = ReadStreamingLayout(m_device);
    const StreamingAlternate* alternate = holder ? layout.Find(holder->number, holder->alternate) : nullptr;
    StreamingRate::Source source = StreamingRate::Source::For(m_device, layout, alternate, pipe.endpointAddress);
    // A side that borrowed a render side's clock has this option off, so selecting the capture
    // pipe leaves that clock's sync mode as it was.
    if (m_options.setsClockSync)
    {
        m_clock->SetFollowsHost(FollowsHostSync(pipe.attributes));
    }

    std::lock_guard lock(m_lock);
    m_rate.Select(std::move(source));
    m_format = alternate ? CaptureFormat{.channels = alternate->format.channels,
                                         .slotBytes = alternate->format.slotBytes,
                                         .validBits = alternate->format.validBits}
                         : CaptureFormat{};
    m_intervalMicroframes = IntervalMicroframes(m_device, pipe);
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
        // Division rounded down, so the microframe left over stays in 0..7 before the frame
        // boundary too. With microframe 0 and an interval of 1, back is -1, frames is -1 and the
        // start is microframe 7 of the previous frame; the unsigned addition wraps to give that
        // frame.
        const int64_t frames = back >= 0 ? back / 8 : -((-back + 7) / 8);
        const uint32_t startFrame = frame + static_cast<uint32_t>(frames);
        const auto startMicroframe = static_cast<uint8_t>(back - frames * 8);
        // Signed: a clock shared with a render side may have taken its origin at this very
        // frame, yet it ran before it.
        m_position = m_clock->SignedFramesAt(startFrame, startMicroframe);
        m_streaming = true;
    }
    // The position never runs backwards, so the difference below cannot be negative. It also moves
    // on at rate 0, so that time yields no burst of frames once a rate is set.
    const int64_t position = std::max(m_clock->SignedFramesAt(frame, microframe), m_position);
    const uint64_t produced = m_rate.Current() == 0 ? 0 : static_cast<uint64_t>(position - m_position);
    m_position = position;
    const uint64_t first = m_next;
    // The sequence advances by what the clock produced, whatever becomes of the packet. Frames
    // lost below therefore show up as a gap in the numbers the host receives.
    m_next += produced;
    m_stats.framesProduced += produced;

    const CaptureFormat format = FormatLocked();
    // Scripted faults are used up in a fixed order: failures, then empties, then malformed
    // packets. One packet consumes at most one of them, and a malformed one is consumed only while
    // the format is valid.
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
    // A maximum packet size of 0 leaves the buffer as the only limit.
    const size_t room = m_maxPacketBytes == 0 ? packet.size() : std::min<size_t>(packet.size(), m_maxPacketBytes);
    if (m_malformedLeft != 0)
    {
        --m_malformedLeft;
        ++m_stats.malformedPackets;
        m_stats.framesDropped += produced;
        // Unless a partial frame is asked for, the whole buffer is filled, even past the
        // endpoint's maximum packet size.
        size_t bytes = packet.size();
        if (m_malformedKind == Malformed::PartialFrame)
        {
            const size_t whole = std::min<size_t>(produced, room / frameBytes) * frameBytes;
            // One byte beyond the whole frames, or one short of them when the buffer has no space.
            // With 6-byte frames and 6 produced, 36 bytes become 37, or 35 in a 36-byte buffer;
            // with no whole frame, a buffer that has space gets 1 byte.
            bytes = whole + 1 <= packet.size() ? whole + 1 : (whole != 0 ? whole - 1 : 0);
        }
        WriteFramesLocked(format, first, bytes, packet.data());
        return bytes;
    }
    const uint64_t fits = room / frameBytes;
    const uint64_t sent = std::min(produced, fits);
    // Frames that do not fit are lost, not carried over: 7 produced with room for 6 sends 6, and
    // the next packet starts 7 frames after this one did.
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

// Writes exactly `bytes` bytes, so `out` must have that much space. The format needs at least one
// channel and one slot byte, or the outer loop would not end; the packet handler checks Valid()
// first.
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
                // Lowest byte first, the order samples have on the bus.
                out[written++] = static_cast<uint8_t>(sample >> (8 * i));
            }
        }
    }
}

// The caller holds m_lock.
void CaptureSource::RefreshRateLocked()
{
    m_rate.Refresh(*m_clock);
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

// Counts add up over calls, but the kind is shared: the latest call also decides it for malformed
// packets still pending.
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
    m_rate.SetOverride(hz);
    // Refreshed here so that Rate() shows the change without waiting for a packet.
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
    return m_rate.Current();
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
    // Only the counters restart; pending scripts and the frame sequence go on.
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

// Takes the first matching IN data endpoint in descriptor order and returns nothing when there is
// none. The clock is the caller's, else that of a render side on the same clock entity, else a new
// one. Render sides must be attached earlier to be found here, and `ppm` only matters for a new
// clock.
std::optional<CaptureSide> CaptureSide::Attach(UsbDevice& device, CaptureSideOptions options)
{
    const StreamingLayout parsed = ReadStreamingLayout(device);
    CaptureSide side;
    bool found = false;
    for (const StreamingAlternate& a : parsed.alternates)
    {
        if (options.interfaceNumber && a.number != *options.interfaceNumber)
        {
            continue;
        }
        for (const StreamingEndpoint& e : a.endpoints)
        {
            // A class 1.0 feedback endpoint has no usage bits; its data endpoint names it.
            if ((e.address & 0x80) != 0 && IsIsochronousData(e.attributes) && !parsed.IsSynchOfAnother(e.address))
            {
                found = true;
                side.interfaceNumber = a.number;
                side.dataEndpoint = e.address;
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
    // Attaching an interface again replaces its entry, so the list holds one side per interface
    // number, the newest last.
    std::erase_if(list->sides, [&](const CaptureSide& s) { return s.interfaceNumber == side.interfaceNumber; });
    list->sides.push_back(side);
    return side;
}

// Without an interface number this gives the side at the front of the list.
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
    // Returns a copy made under the lock; its entries still share their clock and source with the
    // attached sides.
    return list->sides;
}

} // namespace sim::devices
