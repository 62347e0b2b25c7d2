/*
 * Models the playback half of a simulated device: a clock that turns bus time into sample frames,
 * a FIFO that packets fill and the clock drains, and a feedback value that tells the host how fast
 * to send. Packets and feedback polls carry the bus time, and each first drains the FIFO up to
 * that time, so no thread or timer is involved. The sink and the feedback source share one clock,
 * and the feedback source can also read the sink's fill to steer it towards the middle. Attaching
 * a render side finds the endpoints in the descriptors, builds these objects and keeps them with
 * the device.
 */
#include "sim/devices/render_sink.h"

#include "sim/devices/audio_function.h"
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/streaming_layout.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace sim::devices
{

namespace
{

// Reads a little-endian sample. The value keeps the slot's own scale: the two bytes 00 80 give
// 0x8000, are shifted up by 16 and come back as -32768. slotBytes has to be 1 to 4, as any other
// value makes a shift count reach 32 or more.
int32_t DecodeSample(const uint8_t* p, uint8_t slotBytes)
{
    uint32_t raw = 0;
    for (uint8_t i = 0; i < slotBytes; ++i)
    {
        raw |= uint32_t{p[i]} << (8 * i);
    }
    const unsigned unused = 32 - 8u * slotBytes; // sign-extend from the slot's top bit
    return static_cast<int32_t>(raw << unused) >> unused;
}

} // namespace

// ---- DeviceClock ----

namespace
{
// Microframes per second times the ppm scale: a position numerator over this is in frames.
constexpr int64_t kTicksPerSecond = 8000;
} // namespace

// The deviation is kept as a whole number of millionths of a ppm, so 100 ppm becomes 100000000 and
// positions are computed in integers without accumulating rounding errors.
DeviceClock::DeviceClock(uint32_t nominalHz, double ppm) : m_nominal(nominalHz), m_ppmPico(std::llround(ppm * 1e6)) {}

uint32_t DeviceClock::NominalRate() const
{
    std::lock_guard lock(m_lock);
    return m_nominal;
}

void DeviceClock::SetNominalRate(uint32_t hz)
{
    std::lock_guard lock(m_lock);
    if (hz != m_nominal)
    {
        // Has to come before the assignment: it closes the old segment at the old rate. Otherwise
        // all frames since the segment began would be recounted at the new rate and the position
        // would jump.
        NewSegmentLocked();
        m_nominal = hz;
    }
}

double DeviceClock::Ppm() const
{
    std::lock_guard lock(m_lock);
    return static_cast<double>(m_ppmPico) / 1e6;
}

// Takes effect from the latest tick the clock was asked about, not from the moment of the call.
void DeviceClock::SetPpm(double ppm)
{
    std::lock_guard lock(m_lock);
    NewSegmentLocked();
    m_ppmPico = std::llround(ppm * 1e6);
}

bool DeviceClock::FollowsHost() const
{
    std::lock_guard lock(m_lock);
    return m_followsHost;
}

void DeviceClock::SetFollowsHost(bool follows)
{
    std::lock_guard lock(m_lock);
    if (follows != m_followsHost)
    {
        // As with a rate change, the position so far is settled while the old setting still
        // applies.
        NewSegmentLocked();
        m_followsHost = follows;
    }
}

double DeviceClock::ActualRate() const
{
    std::lock_guard lock(m_lock);
    return static_cast<double>(RateLocked()) / static_cast<double>(kPpmScale);
}

// For example, 44100 Hz without deviation gives 5.5125 frames for one microframe and 44.1 for
// eight.
double DeviceClock::FramesPer(uint32_t microframes) const
{
    std::lock_guard lock(m_lock);
    return static_cast<double>(RateLocked() * microframes) / static_cast<double>(kTicksPerSecond * kPpmScale);
}

uint64_t DeviceClock::FixedFramesPer(uint32_t microframes, unsigned fractionBits) const
{
    std::lock_guard lock(m_lock);
    // The shift comes before the division so that the fraction survives. 48000 Hz, one microframe
    // and 16 fraction bits give 6 * 65536 = 393216; what lies below the last bit is cut off.
    const Wide scaled = (RateLocked() * microframes) << fractionBits;
    return static_cast<uint64_t>(scaled / (Wide{kTicksPerSecond} * kPpmScale));
}

// Frames the clock has counted since microframe 0 of the first bus frame it was asked about. Times
// before that give 0.
uint64_t DeviceClock::FramesAt(uint32_t frame, uint8_t microframe)
{
    std::lock_guard lock(m_lock);
    const Wide position = PositionLocked(TickLocked(frame, microframe));
    return position <= 0 ? 0 : static_cast<uint64_t>(position / (Wide{kTicksPerSecond} * kPpmScale));
}

// Like FramesAt, but times before the origin count downwards and round down rather than towards
// zero. At 44100 Hz one microframe before the origin is -5.5125 frames: the division gives -5, the
// negative remainder makes it -6.
int64_t DeviceClock::SignedFramesAt(uint32_t frame, uint8_t microframe)
{
    std::lock_guard lock(m_lock);
    const Wide position = PositionLocked(TickLocked(frame, microframe));
    const Wide unit = Wide{kTicksPerSecond} * kPpmScale;
    const Wide whole = position / unit;
    return static_cast<int64_t>(position % unit < 0 ? whole - 1 : whole);
}

// Converts bus time to microframes since the origin; the first call sets the origin, which is why
// the queries are not const. Bus frames are compared by signed distance, so frame 0 after
// 0xFFFFFFFF is one step forward, provided the two lie less than 2^31 frames apart.
int64_t DeviceClock::TickLocked(uint32_t frame, uint8_t microframe)
{
    const int64_t sub = std::min<uint8_t>(microframe, 7);
    if (!m_haveOrigin)
    {
        m_haveOrigin = true;
        m_lastBusFrame = frame;
        m_lastFrame = 0;
        m_lastTick = sub;
        m_segmentTick = 0;
        m_segmentPosition = 0;
        return sub;
    }
    // The signed distance from the latest frame seen crosses the 32-bit wrap.
    const int64_t absolute = m_lastFrame + static_cast<int32_t>(frame - m_lastBusFrame);
    const int64_t tick = absolute * 8 + sub;
    // A query for an earlier time gets its tick but does not move the reference back, so
    // NewSegmentLocked cuts at the latest time seen.
    if (tick > m_lastTick)
    {
        m_lastBusFrame = frame;
        m_lastFrame = absolute;
        m_lastTick = tick;
    }
    return tick;
}

// The result is in frames times kTicksPerSecond times kPpmScale and is divided only by the
// callers, so changing segments loses no fraction. A tick before the segment's start is
// extrapolated backwards at the present rate.
DeviceClock::Wide DeviceClock::PositionLocked(int64_t tick) const
{
    return m_segmentPosition + RateLocked() * (tick - m_segmentTick);
}

DeviceClock::Wide DeviceClock::RateLocked() const
{
    // While the clock follows the host the deviation is ignored but kept, so it applies again
    // afterwards.
    return Wide{m_nominal} * (kPpmScale + (m_followsHost ? 0 : m_ppmPico));
}

void DeviceClock::NewSegmentLocked()
{
    // Before any query the origin is still open: the new rate simply applies from it.
    if (m_haveOrigin)
    {
        // The position has to be taken first, because PositionLocked measures from the old
        // m_segmentTick.
        m_segmentPosition = PositionLocked(m_lastTick);
        m_segmentTick = m_lastTick;
    }
}

// ---- RenderSink ----

RenderSink::RenderSink(UsbDevice& device, std::shared_ptr<DeviceClock> clock, RenderSinkOptions options)
    : m_device(device), m_clock(clock ? std::move(clock) : std::make_shared<DeviceClock>()),
      m_options(std::move(options))
{
}

// Looks up the alternate that now holds the endpoint and takes format, rate source and interval
// from it. Without one the format is left empty. Counters, checksum and decoded frames carry over
// from the earlier stream; only fill and playing start afresh.
void RenderSink::OnSelected(const PipeInfo& pipe)
{
    // Runs without the device's lock (UsbDevice notifies after releasing it), so the
    // device may be asked which alternate holds the endpoint now.
    const std::optional<InterfaceInfo> holder = HolderOf(m_device, pipe.endpointAddress);
    const StreamingLayout layout = ReadStreamingLayout(m_device);
    const StreamingAlternate* alternate = holder ? layout.Find(holder->number, holder->alternate) : nullptr;
    StreamingRate::Source source = StreamingRate::Source::For(m_device, layout, alternate, pipe.endpointAddress);
    m_clock->SetFollowsHost(FollowsHostSync(pipe.attributes));

    std::lock_guard lock(m_lock);
    m_rate.Select(std::move(source));
    m_format = alternate
                   ? RenderFormat{.channels = alternate->format.channels, .slotBytes = alternate->format.slotBytes}
                   : RenderFormat{};
    // Replaces whatever SetIntervalMicroframes set before.
    m_intervalMicroframes = IntervalMicroframes(m_device, pipe);
    // A new stream: the FIFO starts empty and the device waits for its start level again.
    m_fill = 0;
    m_playing = false;
    m_stats.fill = 0;
    m_stats.playing = false;
}

// Handles one packet in a fixed order: drain up to its time, strip the prefix, check the size,
// then count, decode and store. Most violations are only noted and the packet is still played; a
// missing prefix or an unknown format drops it.
void RenderSink::OnOutPacket(uint32_t frame, uint8_t microframe, std::span<const uint8_t> packet)
{
    std::lock_guard lock(m_lock);
    RefreshRateLocked();
    // Drains before the new frames are added, so a late packet cannot hide the underrun that came
    // before it.
    DrainLocked(frame, microframe);
    ++m_stats.packets;
    m_stats.wireBytes += packet.size();

    std::span<const uint8_t> payload = packet;
    // A packet of no bytes needs no prefix and is counted as zero-length below.
    if (m_options.lengthPrefixed && !packet.empty())
    {
        if (packet.size() < 4)
        {
            RecordLocked({.kind = RenderViolation::Kind::MissingPrefix,
                          .frame = frame,
                          .microframe = microframe,
                          .bytes = packet.size()});
            return;
        }
        const uint32_t prefix = ReadU32(packet, 0);
        payload = packet.subspan(4);
        // The bytes that really arrived count, not the prefix: after a mismatch the whole payload
        // is still used.
        if (prefix != payload.size())
        {
            RecordLocked({.kind = RenderViolation::Kind::BadPrefix,
                          .frame = frame,
                          .microframe = microframe,
                          .bytes = packet.size(),
                          .prefix = prefix});
        }
    }
    if (payload.empty())
    {
        ++m_stats.zeroLengthPackets;
        return;
    }

    const RenderFormat format = FormatLocked();
    if (!format.Valid())
    {
        RecordLocked({.kind = RenderViolation::Kind::NoFormat,
                      .frame = frame,
                      .microframe = microframe,
                      .bytes = packet.size()});
        return;
    }
    const uint32_t frameBytes = format.FrameBytes();
    // Rounds down. With 8-byte frames, 50 bytes give 6 frames and the 2 bytes left over are
    // reported as a partial frame.
    const uint64_t frames = payload.size() / frameBytes;
    const double expected = m_rate.Current() == 0 ? 0.0 : m_clock->FramesPer(m_intervalMicroframes);
    if (payload.size() % frameBytes != 0)
    {
        RecordLocked({.kind = RenderViolation::Kind::PartialFrame,
                      .frame = frame,
                      .microframe = microframe,
                      .bytes = packet.size(),
                      .expectedFrames = expected});
    }
    else if (m_rate.Current() != 0 && std::abs(static_cast<double>(frames) - expected) > 1.0 + m_options.slackFrames)
    {
        RecordLocked({.kind = RenderViolation::Kind::OffNominal,
                      .frame = frame,
                      .microframe = microframe,
                      .bytes = packet.size(),
                      .expectedFrames = expected});
    }

    m_stats.bytesReceived += payload.size();
    // Has to be raised before DecodeLocked, which subtracts `frames` from it to number the first
    // frame of this packet.
    m_stats.framesReceived += frames;
    // Covers the whole payload, including the bytes of a partial frame that are not decoded.
    m_checksum = ChecksumBytes(m_checksum, payload);
    DecodeLocked(payload.first(frames * frameBytes), frames);

    const uint32_t capacity = CapacityLocked();
    const uint64_t filled = m_fill + frames;
    if (filled > capacity)
    {
        // Frames beyond the capacity are counted and lost to the FIFO, though they have already
        // been decoded and checksummed.
        m_stats.overrunFrames += filled - capacity;
    }
    m_fill = static_cast<uint32_t>(std::min<uint64_t>(filled, capacity));
    // The fill never exceeds the capacity here, so a startFrames above the capacity keeps the
    // device from starting. Once started, it plays on through underruns until the next selection.
    if (!m_playing && m_fill >= StartLocked())
    {
        // Plays from the start of this (micro)frame: the drain reference set by DrainLocked.
        m_playing = true;
        m_stats.playing = true;
        // The first start sets both levels, since a minimum left at zero could never rise. Later
        // starts only widen the range.
        if (!m_levelsValid)
        {
            m_levelsValid = true;
            m_stats.minFill = m_fill;
            m_stats.maxFill = m_fill;
        }
        m_stats.minFill = std::min(m_stats.minFill, m_fill);
    }
    if (m_playing)
    {
        m_stats.maxFill = std::max(m_stats.maxFill, m_fill);
    }
    m_stats.fill = m_fill;
}

// Lets time pass without a packet. The feedback source calls this before it reads the fill.
void RenderSink::AdvanceTo(uint32_t frame, uint8_t microframe)
{
    std::lock_guard lock(m_lock);
    RefreshRateLocked();
    DrainLocked(frame, microframe);
}

void RenderSink::RefreshRateLocked()
{
    m_rate.Refresh(*m_clock);
}

// Removes what the clock has played since the last drain. With 480 frames drained, a position of
// 486 and a fill of 4, it wants 6, consumes 4, counts 2 frames of underrun and leaves the FIFO
// empty.
void RenderSink::DrainLocked(uint32_t frame, uint8_t microframe)
{
    const uint64_t position = m_clock->FramesAt(frame, microframe);
    if (!m_playing || m_rate.Current() == 0)
    {
        // Not playing (or no rate to play at): only follow the clock, so that the drain
        // counts from the (micro)frame the device starts in.
        m_drained = position;
        return;
    }
    // The same or an earlier time drains nothing and leaves m_drained alone, so no frame is taken
    // twice.
    if (position <= m_drained)
    {
        return;
    }
    const uint64_t wanted = position - m_drained;
    // Moves on by the full amount even when the FIFO runs dry: missed frames are not made up from
    // later packets.
    m_drained = position;
    m_stats.framesConsumed += std::min<uint64_t>(wanted, m_fill);
    if (wanted > m_fill)
    {
        m_stats.underrunFrames += wanted - m_fill;
        // Counts drains that fell short, so one long gap may count once or many times, depending
        // on how often the sink is called meanwhile.
        ++m_stats.underruns;
        m_fill = 0;
    }
    else
    {
        m_fill -= static_cast<uint32_t>(wanted);
    }
    m_stats.minFill = std::min(m_stats.minFill, m_fill);
    m_stats.fill = m_fill;
}

// The counter takes in every violation, while the list keeps the earliest ones up to its limit.
void RenderSink::RecordLocked(RenderViolation violation)
{
    ++m_stats.violations;
    if (m_violations.size() < m_options.keepViolations)
    {
        m_violations.push_back(violation);
    }
}

// Keeps the latest keepFrames frames in a ring. m_ringHead is the slot of the oldest one and
// m_ringFirst its number in the stream. With room for 4, frames 4 and 5 overwrite slots 0 and 1,
// after which both head and first are 2.
void RenderSink::DecodeLocked(std::span<const uint8_t> payload, uint64_t frames)
{
    const RenderFormat format = FormatLocked();
    // Returning here also keeps the modulo below from dividing by zero.
    if (m_options.keepFrames == 0)
    {
        return;
    }
    // A change of slot size alone does not clear the ring, so samples of different scales may then
    // stand side by side.
    if (format.channels != m_ringChannels)
    {
        // Another channel count: the kept frames cannot be read in one layout any more.
        m_ringChannels = format.channels;
        m_ring.assign(m_options.keepFrames * format.channels, 0);
        m_ringHead = 0;
        m_ringFrames = 0;
        m_ringFirst = m_stats.framesReceived - frames;
    }
    const size_t keep = m_options.keepFrames;
    const uint8_t* p = payload.data();
    for (uint64_t i = 0; i < frames; ++i)
    {
        size_t slot;
        if (m_ringFrames < keep)
        {
            slot = (m_ringHead + m_ringFrames) % keep;
            ++m_ringFrames;
        }
        else
        {
            slot = m_ringHead;
            m_ringHead = (m_ringHead + 1) % keep;
            ++m_ringFirst;
        }
        for (uint8_t c = 0; c < format.channels; ++c)
        {
            m_ring[slot * format.channels + c] = DecodeSample(p, format.slotBytes);
            p += format.slotBytes;
        }
    }
}

uint32_t RenderSink::CapacityLocked() const
{
    if (m_options.capacityFrames)
    {
        return *m_options.capacityFrames;
    }
    // Multiplied in 64 bits, as rate times milliseconds can exceed 32. 48000 Hz and 10 ms give 480
    // frames; without a rate the capacity is 0.
    return static_cast<uint32_t>(uint64_t{m_rate.Current()} * m_options.capacityMs / 1000);
}

uint32_t RenderSink::StartLocked() const
{
    // The default of half the capacity is also the level the feedback nudge aims for, so a stream
    // starts without an error to correct.
    return m_options.startFrames.value_or(CapacityLocked() / 2);
}

// The override has its own member, so selecting another alternate does not clear it.
void RenderSink::SetFormat(std::optional<RenderFormat> format)
{
    std::lock_guard lock(m_lock);
    m_formatOverride = format;
}

void RenderSink::SetRate(std::optional<uint32_t> hz)
{
    std::lock_guard lock(m_lock);
    m_rate.SetOverride(hz);
    RefreshRateLocked();
}

void RenderSink::SetIntervalMicroframes(uint32_t microframes)
{
    std::lock_guard lock(m_lock);
    // An interval of 0 would make the expected packet size zero, hence the lower limit.
    m_intervalMicroframes = std::max<uint32_t>(microframes, 1);
}

RenderFormat RenderSink::Format() const
{
    std::lock_guard lock(m_lock);
    return FormatLocked();
}

uint32_t RenderSink::Rate() const
{
    std::lock_guard lock(m_lock);
    return m_rate.Current();
}

uint32_t RenderSink::CapacityFrames() const
{
    std::lock_guard lock(m_lock);
    return CapacityLocked();
}

uint32_t RenderSink::FillFrames() const
{
    std::lock_guard lock(m_lock);
    return m_fill;
}

bool RenderSink::Playing() const
{
    std::lock_guard lock(m_lock);
    return m_playing;
}

// A copy as of the last packet or AdvanceTo; asking does not drain the FIFO.
RenderSinkStats RenderSink::Stats() const
{
    std::lock_guard lock(m_lock);
    return m_stats;
}

std::vector<RenderViolation> RenderSink::Violations() const
{
    std::lock_guard lock(m_lock);
    return m_violations;
}

// Empties the list, which makes room for new entries, but leaves the violation count in the
// statistics as it is.
std::vector<RenderViolation> RenderSink::TakeViolations()
{
    std::lock_guard lock(m_lock);
    return std::exchange(m_violations, {});
}

DecodedFrames RenderSink::Decoded() const
{
    return DecodedFrom(0);
}

// With frames 2 to 5 kept, asking from 4 skips two and returns 4 and 5. If `from` is older than
// what is kept, the result starts later than asked, so callers have to look at `first`. Beyond the
// end it is empty.
DecodedFrames RenderSink::DecodedFrom(uint64_t from) const
{
    std::lock_guard lock(m_lock);
    DecodedFrames decoded;
    const uint64_t skip = std::min(m_ringFrames, from > m_ringFirst ? from - m_ringFirst : 0);
    decoded.first = m_ringFirst + skip;
    decoded.channels = m_ringChannels;
    decoded.samples.reserve((m_ringFrames - skip) * m_ringChannels);
    for (uint64_t i = skip; i < m_ringFrames; ++i)
    {
        const size_t slot = (m_ringHead + i) % m_options.keepFrames;
        decoded.samples.insert(decoded.samples.end(), m_ring.begin() + slot * m_ringChannels,
                               m_ring.begin() + (slot + 1) * m_ringChannels);
    }
    return decoded;
}

uint64_t RenderSink::Checksum() const
{
    std::lock_guard lock(m_lock);
    return m_checksum;
}

// Clears the records but not the stream: fill and playing state stay, and the level range restarts
// from the present fill. Frame numbers begin again at 0, for which the received count and
// m_ringFirst have to be reset together.
void RenderSink::ResetStats()
{
    std::lock_guard lock(m_lock);
    RenderSinkStats fresh;
    fresh.fill = m_fill;
    fresh.playing = m_playing;
    fresh.minFill = m_playing ? m_fill : 0;
    fresh.maxFill = m_playing ? m_fill : 0;
    m_stats = fresh;
    m_levelsValid = m_playing;
    m_violations.clear();
    m_checksum = kChecksumSeed;
    m_ringHead = 0;
    m_ringFrames = 0;
    m_ringFirst = 0;
}

// The FNV-1a step with its 64-bit prime; the multiplication is meant to wrap. As the state is
// passed on, the result depends on the bytes alone and not on how they were split into packets.
uint64_t RenderSink::ChecksumBytes(uint64_t state, std::span<const uint8_t> bytes)
{
    for (uint8_t b : bytes)
    {
        state = (state ^ b) * 0x100000001B3ull;
    }
    return state;
}

std::optional<int32_t> DecodedFrames::At(uint64_t frame, unsigned channel) const
{
    // The test against `first` has to precede the subtraction, which would wrap for an older
    // frame.
    if (channel >= channels || frame < first || frame - first >= Frames())
    {
        return std::nullopt;
    }
    return samples[(frame - first) * channels + channel];
}

std::string RenderViolation::Describe() const
{
    std::string where = "frame " + std::to_string(frame) + "." + std::to_string(microframe) + ": " +
                        std::to_string(bytes) + "-byte packet";
    switch (kind)
    {
    case Kind::NoFormat:
        return where + " before any format is known";
    case Kind::PartialFrame:
        return where + " holds a partial sample frame";
    case Kind::OffNominal:
        return where + " is more than one frame off the " + std::to_string(expectedFrames) +
               " frames the device consumes";
    case Kind::MissingPrefix:
        return where + " is shorter than its length prefix";
    case Kind::BadPrefix:
        return where + " carries the length prefix " + std::to_string(prefix);
    }
    return where;
}

// ---- FeedbackSource ----

FeedbackSource::FeedbackSource(Speed speed, std::shared_ptr<DeviceClock> clock, std::shared_ptr<RenderSink> sink,
                               FeedbackOptions options)
    : m_speed(speed), m_clock(std::move(clock)), m_sink(std::move(sink)), m_options(options)
{
}

// Answers a poll with the current value in little-endian order, or fails it. Scripted failures go
// first and use up no random number, so they do not shift the loss sequence. A failed poll does
// not advance the sink; the next packet or answered poll catches up.
size_t FeedbackSource::OnInPacket(uint32_t frame, uint8_t microframe, std::span<uint8_t> packet)
{
    const size_t bytes = ValueBytes();
    if (packet.size() < bytes)
    {
        return 0; // no room for a value: answer nothing rather than half a value
    }
    {
        std::lock_guard lock(m_lock);
        if (m_failuresLeft != 0)
        {
            --m_failuresLeft;
            ++m_failed;
            return kPacketError;
        }
        if (m_lossThreshold != 0)
        {
            // splitmix64: a fixed sequence per seed, the same on every platform.
            uint64_t z = (m_lossState += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            // The shift leaves 53 random bits, compared with the share of 2^53 that is to be lost.
            // 25 percent is a threshold of 2^51; 100 percent is 2^53, which every draw stays
            // below.
            if ((z >> 11) < m_lossThreshold)
            {
                ++m_lost;
                return kPacketError;
            }
        }
    }
    if (m_sink)
    {
        m_sink->AdvanceTo(frame, microframe); // the fill as of now, and the rate current
    }
    // Value takes m_lock itself, so the block above has to release it first.
    const uint32_t value = Value();
    for (size_t i = 0; i < bytes; ++i)
    {
        packet[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    std::lock_guard lock(m_lock);
    ++m_answered;
    m_last = value;
    return bytes;
}

// An override wins over a frozen value, and both win over the computed one.
uint32_t FeedbackSource::Value() const
{
    {
        std::lock_guard lock(m_lock);
        if (m_override)
        {
            return *m_override;
        }
        if (m_frozen)
        {
            return *m_frozen;
        }
    }
    return ComputeValue();
}

// High speed reports frames per microframe in 16.16, full speed frames per millisecond in 10.14.
// 48000 Hz gives 6 * 65536 = 0x60000 or 48 * 16384 = 0xC0000.
uint32_t FeedbackSource::RateValue() const
{
    return m_speed == Speed::High ? static_cast<uint32_t>(m_clock->FixedFramesPer(1, 16))
                                  : static_cast<uint32_t>(m_clock->FixedFramesPer(8, 14));
}

// Adds a correction that pulls the FIFO towards half full: below that the host is asked for more,
// above it for less. At high speed with a capacity of 960, a fill of 400 and a time constant of
// 100 ms, the error of 80 over 800 microframes is 0.1 frame, or 6554 in 16.16, if the limit allows
// it.
uint32_t FeedbackSource::ComputeValue() const
{
    const int64_t base = RateValue();
    // Until playback starts the FIFO is filling up on purpose, so its level is no error yet.
    if (!m_options.nudge || !m_sink || !m_sink->Playing())
    {
        return static_cast<uint32_t>(base);
    }
    // Fill error in frames, spread over the time constant in (micro)frames.
    const double target = m_sink->CapacityFrames() / 2.0;
    const double error = target - static_cast<double>(m_sink->FillFrames());
    const double slotsPerMs = m_speed == Speed::High ? 8.0 : 1.0;
    const double constant = std::max<double>(m_options.nudgeTimeConstantMs, 1) * slotsPerMs;
    const double nudge = std::clamp(error / constant, -m_options.nudgeLimitFrames, m_options.nudgeLimitFrames);
    const double one = m_speed == Speed::High ? 65536.0 : 16384.0;
    const int64_t value = base + std::llround(nudge * one);
    // Keeps the sum within the field: a negative value would turn into a huge rate, and full speed
    // has only 24 bits.
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, m_speed == Speed::High ? 0xFFFFFFFF : 0xFFFFFF));
}

void FeedbackSource::Freeze(bool frozen)
{
    std::optional<uint32_t> value;
    if (frozen)
    {
        // Read before locking, as Value locks too. Freezing again keeps the value already frozen,
        // and freezing under an override captures the override.
        value = Value();
    }
    std::lock_guard lock(m_lock);
    m_frozen = value;
}

void FeedbackSource::Override(std::optional<uint32_t> value)
{
    std::lock_guard lock(m_lock);
    m_override = value;
}

uint64_t FeedbackSource::PacketsAnswered() const
{
    std::lock_guard lock(m_lock);
    return m_answered;
}

uint32_t FeedbackSource::LastAnswered() const
{
    std::lock_guard lock(m_lock);
    return m_last;
}

void FeedbackSource::ScriptFailedPackets(uint32_t count)
{
    std::lock_guard lock(m_lock);
    // Adds to the failures still outstanding instead of replacing them.
    m_failuresLeft += count;
}

// The same seed repeats the same losses. NaN counts as no loss, and values outside 0 to 100 are
// clamped.
void FeedbackSource::SetLossPercent(double percent, uint64_t seed)
{
    const double p = std::isnan(percent) ? 0.0 : std::clamp(percent, 0.0, 100.0);
    std::lock_guard lock(m_lock);
    m_lossThreshold = static_cast<uint64_t>(std::ldexp(p / 100.0, 53));
    m_lossState = seed;
}

uint64_t FeedbackSource::FailedPackets() const
{
    std::lock_guard lock(m_lock);
    return m_failed;
}

uint64_t FeedbackSource::LostPackets() const
{
    std::lock_guard lock(m_lock);
    return m_lost;
}

// ---- RenderSide ----

namespace
{

// The render sides kept with a device (UsbDevice keeps one attachment per type).
struct RenderSideList
{
    mutable std::mutex lock;
    std::vector<RenderSide> sides;
};

bool LengthPrefixedModel(const UsbDevice& device)
{
    // This product frames every render packet with its payload length.
    return device.VendorId() == 0x1686 && device.ProductId() == 0x00DD;
}

} // namespace

// Takes the first interface with an isochronous OUT data endpoint, or the one asked for, and
// returns nothing if there is none. A second attach for the same interface replaces the earlier
// entry.
std::optional<RenderSide> RenderSide::Attach(UsbDevice& device, RenderSideOptions options)
{
    const StreamingLayout parsed = ReadStreamingLayout(device);
    RenderSide side;
    bool found = false;
    for (const StreamingAlternate& a : parsed.alternates)
    {
        // Once an interface is found, only its other alternates are looked at, since the feedback
        // endpoint may appear in a later one.
        if ((options.interfaceNumber && a.number != *options.interfaceNumber) ||
            (found && a.number != side.interfaceNumber))
        {
            continue;
        }
        for (const StreamingEndpoint& e : a.endpoints)
        {
            if ((e.address & 0x80) != 0 || !IsIsochronousData(e.attributes))
            {
                continue;
            }
            if (!found)
            {
                found = true;
                side.interfaceNumber = a.number;
                side.dataEndpoint = e.address;
            }
            if (e.address != side.dataEndpoint || side.feedbackEndpoint != 0)
            {
                continue;
            }
            // The class 1.0 synch endpoint it names, else a feedback endpoint beside it.
            for (const StreamingEndpoint& f : a.endpoints)
            {
                const bool isoIn = (f.address & 0x80) != 0 && IsIsochronous(f.attributes);
                // Usage 1 marks an explicit feedback endpoint, so an implicit feedback data
                // endpoint is not mistaken for one.
                if (isoIn && ((e.synchAddress != 0 && f.address == e.synchAddress) ||
                              (e.synchAddress == 0 && UsageOf(f.attributes) == 1)))
                {
                    side.feedbackEndpoint = f.address;
                    break;
                }
            }
        }
    }
    if (!found)
    {
        return std::nullopt;
    }

    auto list = device.Attachment<RenderSideList>();
    if (!list)
    {
        list = std::make_shared<RenderSideList>();
        device.SetAttachment(list);
    }
    std::lock_guard lock(list->lock);
    side.clock = options.clock;
    // Without a clock in the options, the first side creates one and later sides share it;
    // options.ppm then has no effect on them.
    if (!side.clock)
    {
        side.clock =
            list->sides.empty() ? std::make_shared<DeviceClock>(48000, options.ppm) : list->sides.front().clock;
    }
    RenderSinkOptions sinkOptions = options.sink;
    sinkOptions.lengthPrefixed = options.lengthPrefixed.value_or(LengthPrefixedModel(device));
    side.sink = std::make_shared<RenderSink>(device, side.clock, sinkOptions);
    device.SetEndpointBehaviour(side.dataEndpoint, side.sink);
    if (side.feedbackEndpoint != 0)
    {
        side.feedback = std::make_shared<FeedbackSource>(device.GetSpeed(), side.clock, side.sink, options.feedback);
        device.SetEndpointBehaviour(side.feedbackEndpoint, side.feedback);
    }
    // Done only after the clock was chosen, so attaching a lone interface again still inherits its
    // old clock.
    std::erase_if(list->sides, [&](const RenderSide& s) { return s.interfaceNumber == side.interfaceNumber; });
    list->sides.push_back(side);
    return side;
}

// Without an interface number this is the side at the front of the list, the one attached longest
// ago.
std::optional<RenderSide> RenderSide::Of(const UsbDevice& device, std::optional<uint8_t> interfaceNumber)
{
    for (const RenderSide& side : AllOf(device))
    {
        if (!interfaceNumber || side.interfaceNumber == *interfaceNumber)
        {
            return side;
        }
    }
    return std::nullopt;
}

std::vector<RenderSide> RenderSide::AllOf(const UsbDevice& device)
{
    auto list = device.Attachment<RenderSideList>();
    if (!list)
    {
        return {};
    }
    std::lock_guard lock(list->lock);
    // Copies the list under the lock, so callers can walk it while another side is attached. The
    // copies share their clock, sink and feedback source with the originals.
    return list->sides;
}

} // namespace sim::devices
