// The render side of a simulated device: the device clock that paces it, the output sink
// behind the OUT data endpoint and the explicit feedback endpoint that reports the clock.
//
// Time is bus time: (frame, microframe), frames 1 ms wrapping at 32 bits, 8 microframes
// each (microframe 0 on full speed). The clock counts it in microframes from the first bus
// time it is asked about, extending the 32-bit frame number by the signed distance from the
// latest one seen, so a wrap is crossed without a jump.
//
// Thread safety: the host controller calls the behaviours from its DPC threads at
// DISPATCH_LEVEL, under its own lock, and tests read them from theirs. Every member takes
// the object's own lock for a few arithmetic steps and never waits on the platform. Lock
// order: sink -> clock, sink -> audio function, feedback source -> sink -> clock; the clock
// and the audio function call nobody.
#pragma once

#include "sim/devices/streaming_layout.h"
#include "sim/devices/usb_device.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::devices
{

// The device's sample clock: nominal rate x (1 + ppm x 1e-6). While it follows the host (a
// synchronous or adaptive OUT endpoint: the device locks to the bus or to the data rate)
// ppm is ignored and the clock runs at the nominal rate.
//
// FramesAt is exact over any run: the position is kept as an integer numerator over
// 8000 x 10^12 (microframes per second times the ppm scale), in 128 bits, so there is no
// drift and no rounding carried from one query to the next. A change of rate, ppm or
// following applies from the latest bus time the clock has been asked about (the device
// notices it at its next (micro)frame); what was consumed before stays consumed.
class DeviceClock
{
public:
    explicit DeviceClock(uint32_t nominalHz = 48000, double ppm = 0.0);
    DeviceClock(const DeviceClock&) = delete;
    DeviceClock& operator=(const DeviceClock&) = delete;

    uint32_t NominalRate() const;
    void SetNominalRate(uint32_t hz);
    // Kept with a resolution of 10^-6 ppm.
    double Ppm() const;
    void SetPpm(double ppm);
    bool FollowsHost() const;
    void SetFollowsHost(bool follows);

    // The rate the device consumes at now, in Hz.
    double ActualRate() const;
    // Frames the device consumes in `microframes` microframes at the current rate.
    double FramesPer(uint32_t microframes) const;
    // The same, truncated to a fixed-point value with `fractionBits` fraction bits: 16.16
    // per microframe is FixedFramesPer(1, 16), 10.14 per frame FixedFramesPer(8, 14).
    uint64_t FixedFramesPer(uint32_t microframes, unsigned fractionBits) const;

    // Whole frames consumed from the clock's origin up to the start of (frame, microframe).
    // Never decreases for later bus times; a time before the current rate's start is
    // counted at that rate (and never below 0).
    uint64_t FramesAt(uint32_t frame, uint8_t microframe);
    // The same without the floor at 0: negative (rounded down) before the origin, which is
    // the first bus time any side asked about, not the moment the clock began to run. A
    // distance between two bus times is the difference of these.
    int64_t SignedFramesAt(uint32_t frame, uint8_t microframe);

private:
    using Wide = __int128;
    static constexpr int64_t kPpmScale = 1'000'000'000'000; // the fraction's denominator
    int64_t TickLocked(uint32_t frame, uint8_t microframe);
    Wide PositionLocked(int64_t tick) const;
    Wide RateLocked() const; // frames per microframe, times kDenominator
    void NewSegmentLocked();

    mutable std::mutex m_lock; // guards everything below
    uint32_t m_nominal;
    int64_t m_ppmPico; // ppm x 10^6: the fraction x 10^12
    bool m_followsHost = false;
    bool m_haveOrigin = false;
    uint32_t m_lastBusFrame = 0;
    int64_t m_lastFrame = 0; // m_lastBusFrame, counted from the origin
    int64_t m_lastTick = 0;  // the latest bus time asked about, in microframes from the origin
    int64_t m_segmentTick = 0;
    Wide m_segmentPosition = 0; // frames x kDenominator at m_segmentTick
};

// What the sink decodes: channels of `slotBytes`-byte little-endian signed samples.
struct RenderFormat
{
    uint8_t channels = 0;
    uint8_t slotBytes = 0; // class 2.0 bSubslotSize, class 1.0 bSubframeSize: 1 to 4

    uint32_t FrameBytes() const { return uint32_t{channels} * slotBytes; }
    bool Valid() const { return channels != 0 && slotBytes >= 1 && slotBytes <= 4; }
    bool operator==(const RenderFormat&) const = default;
};

struct RenderSinkOptions
{
    // Render packets carry a 4-byte little-endian payload length before the samples.
    bool lengthPrefixed = false;
    // FIFO capacity: frames above it are dropped and counted as overrun. Default 16 ms of
    // frames at the nominal rate (followed when the rate changes).
    std::optional<uint32_t> capacityFrames{};
    uint32_t capacityMs = 16;
    // The device starts consuming once the FIFO first holds this many frames after a
    // selection, as a device fills its buffer before it plays. Default half the capacity.
    std::optional<uint32_t> startFrames{};
    // Beyond the one sample frame a packet may differ from nominal: room for the feedback
    // value's truncation and its fill nudge (FeedbackOptions::nudgeLimitFrames stays below).
    double slackFrames = 1.0 / 16;
    size_t keepFrames = 1u << 16; // decoded frames kept for a test (the latest)
    size_t keepViolations = 256;  // violations kept (the earliest); all are counted
};

struct RenderViolation
{
    enum class Kind : uint8_t
    {
        NoFormat,      // a packet while the format is unknown (no usable alternate, no test format)
        PartialFrame,  // the payload is not a whole number of frames
        OffNominal,    // more than one frame (plus slack) away from what the clock consumes
        MissingPrefix, // a length-prefixed packet shorter than its prefix
        BadPrefix,     // the prefix does not equal the payload's length
    };
    Kind kind = Kind::NoFormat;
    uint32_t frame = 0;
    uint8_t microframe = 0;
    size_t bytes = 0;          // the packet as sent, prefix included
    double expectedFrames = 0; // frames the clock consumes in the packet's interval
    uint32_t prefix = 0;       // the length prefix read, for BadPrefix

    std::string Describe() const;
};

struct RenderSinkStats
{
    uint64_t packets = 0;           // OUT packets seen, zero-length ones included
    uint64_t zeroLengthPackets = 0; // no payload: a transfer's packets after its data
    uint64_t framesReceived = 0;    // whole frames of payload
    uint64_t bytesReceived = 0;     // payload bytes (prefixes not counted)
    uint64_t wireBytes = 0;         // every byte sent, prefixes included
    uint64_t framesConsumed = 0;    // drained by the clock while playing
    uint64_t underrunFrames = 0;    // frames the clock wanted from an empty FIFO
    uint64_t underruns = 0;         // drains that found too little
    uint64_t overrunFrames = 0;     // frames dropped above the capacity
    uint64_t violations = 0;        // all recorded, kept or not
    uint32_t fill = 0;              // frames in the FIFO now
    // Lowest fill after a drain and highest after a packet, while playing (both 0 before).
    uint32_t minFill = 0;
    uint32_t maxFill = 0;
    bool playing = false; // the start threshold was reached since the last selection
};

// Frames decoded in order of arrival, interleaved; frame i of the stream (counted from the
// first frame the sink received, or since ResetStats) is samples[(i - first) * channels + c].
struct DecodedFrames
{
    uint64_t first = 0;
    uint8_t channels = 0;
    std::vector<int32_t> samples{};

    uint64_t Frames() const { return channels == 0 ? 0 : samples.size() / channels; }
    // Nothing for a frame not kept or a channel not there.
    std::optional<int32_t> At(uint64_t frame, unsigned channel) const;
};

// The OUT data endpoint of a streaming interface. Each packet is checked, pushed into a
// FIFO that the clock drains, and decoded:
// - On selection (OnSelected) it learns the alternate's format from the descriptors (class
//   2.0 AS_GENERAL bNrChannels and FORMAT_TYPE bSubslotSize; class 1.0 FORMAT_TYPE
//   bNrChannels and bSubframeSize), the packet interval from bInterval, and whether the
//   clock follows the host (sync type 3 or 2 in bmAttributes) or runs free (asynchronous:
//   ppm applies). The FIFO starts empty; the counters carry on.
// - The nominal rate is the device's: the current rate of the clock source behind the
//   streaming terminal (through any clock selector's current pin) for class 2.0, the
//   endpoint's sampling frequency for class 1.0; read at every packet, so a rate set after
//   the selection applies. A test may fix it instead (SetRate). The sink sets it on the
//   clock, so sinks that share a clock must run at one rate (as one clock source does).
// - A packet of payload n frames in an interval where the clock consumes e frames must
//   hold whole frames and |n - e| <= 1 + slack; a zero-length payload is nothing at all.
class RenderSink : public EndpointBehaviour
{
public:
    // `device` owns the sink (as its endpoint behaviour) and outlives it.
    RenderSink(UsbDevice& device, std::shared_ptr<DeviceClock> clock, RenderSinkOptions options = {});

    void OnSelected(const PipeInfo& pipe) override;
    void OnOutPacket(uint32_t frame, uint8_t microframe, std::span<const uint8_t> packet) override;

    // Drains the FIFO up to the start of (frame, microframe) without a packet, as the
    // device plays on while nothing arrives.
    void AdvanceTo(uint32_t frame, uint8_t microframe);

    // ---- Test settings: each stays until changed, across selections ----

    // A format in place of the selected alternate's; nothing: the alternate's again.
    void SetFormat(std::optional<RenderFormat> format);
    // A nominal rate in place of the device's; nothing: the device's again.
    void SetRate(std::optional<uint32_t> hz);
    // The packet interval in microframes (8 per frame on full speed) when no selection
    // gave one; a selection replaces it.
    void SetIntervalMicroframes(uint32_t microframes);

    // ---- What it saw ----

    RenderFormat Format() const;
    uint32_t Rate() const; // the nominal rate in use, 0 while unknown
    uint32_t CapacityFrames() const;
    uint32_t FillFrames() const;
    bool Playing() const;
    RenderSinkStats Stats() const;
    std::vector<RenderViolation> Violations() const;
    std::vector<RenderViolation> TakeViolations();
    DecodedFrames Decoded() const;
    // The kept frames from stream index `from` on (from the oldest kept when `from` is
    // older), so a reader that follows the stream copies each frame once.
    DecodedFrames DecodedFrom(uint64_t from) const;
    // FNV-1a over every payload byte received (ChecksumBytes from kChecksumSeed), so a
    // test computes the same over what it sent.
    uint64_t Checksum() const;
    // Zeroes the counters, the checksum, the decoded frames and the violations (the FIFO
    // and the playing state stay).
    void ResetStats();

    static constexpr uint64_t kChecksumSeed = 0xCBF29CE484222325ull;
    static uint64_t ChecksumBytes(uint64_t state, std::span<const uint8_t> bytes);

    const std::shared_ptr<DeviceClock>& Clock() const { return m_clock; }
    const RenderSinkOptions& Options() const { return m_options; }

private:
    void RefreshRateLocked();
    void DrainLocked(uint32_t frame, uint8_t microframe);
    void RecordLocked(RenderViolation violation);
    void DecodeLocked(std::span<const uint8_t> payload, uint64_t frames);
    uint32_t CapacityLocked() const;
    uint32_t StartLocked() const;
    RenderFormat FormatLocked() const { return m_formatOverride.value_or(m_format); }

    UsbDevice& m_device;
    const std::shared_ptr<DeviceClock> m_clock;
    const RenderSinkOptions m_options;

    mutable std::mutex m_lock; // guards everything below
    StreamingRate m_rate;      // its source found at each selection
    RenderFormat m_format{};
    std::optional<RenderFormat> m_formatOverride;
    uint32_t m_intervalMicroframes = 1;
    uint32_t m_fill = 0;
    bool m_playing = false;
    uint64_t m_drained = 0; // the clock's FramesAt at the last drain
    RenderSinkStats m_stats{};
    bool m_levelsValid = false; // m_stats.minFill and maxFill hold a level
    std::vector<RenderViolation> m_violations;
    uint64_t m_checksum = kChecksumSeed;
    // Ring of the latest decoded frames: m_ring holds m_ringFrames frames from m_ringHead.
    std::vector<int32_t> m_ring;
    uint8_t m_ringChannels = 0;
    size_t m_ringHead = 0;
    uint64_t m_ringFrames = 0;
    uint64_t m_ringFirst = 0; // the stream index of the frame at m_ringHead
};

struct FeedbackOptions
{
    // A proportional term toward the FIFO's half-full level while the sink plays, so that
    // a host following the value keeps the FIFO bounded: the fill error divided by the time
    // constant, in frames per (micro)frame, limited to nudgeLimitFrames either way.
    bool nudge = true;
    uint32_t nudgeTimeConstantMs = 500;
    double nudgeLimitFrames = 1.0 / 32;
};

// The explicit feedback IN endpoint: answers the clock's actual rate in frames per
// (micro)frame, unsigned 16.16 in 4 bytes on high speed and 10.14 in 3 bytes on full speed,
// little-endian, truncated (48 kHz: 0x00060000 per microframe, 0x0C0000 per frame).
class FeedbackSource : public EndpointBehaviour
{
public:
    // `sink` (may be null) gives the fill level for the nudge and keeps the rate current.
    FeedbackSource(Speed speed, std::shared_ptr<DeviceClock> clock, std::shared_ptr<RenderSink> sink = nullptr,
                   FeedbackOptions options = {});

    size_t OnInPacket(uint32_t frame, uint8_t microframe, std::span<uint8_t> packet) override;

    // The value it answers now, in the wire's units (16.16 or 10.14).
    uint32_t Value() const;
    // The value without the nudge: the clock's actual rate, truncated.
    uint32_t RateValue() const;
    // Frozen: keeps answering the value it had when frozen.
    void Freeze(bool frozen);
    // A value answered in place of the computed one (wire units); nothing: computed again.
    void Override(std::optional<uint32_t> value);
    uint64_t PacketsAnswered() const;
    uint32_t LastAnswered() const;

    // ---- Faults: a failed or lost packet is a transaction error (kPacketError), no value ----

    // The next `count` packets fail, after any already scripted.
    void ScriptFailedPackets(uint32_t count);
    // Each packet not failed by script is lost with `percent` % probability (clamped to
    // 0-100), drawn from a sequence seeded by `seed`, so a run repeats packet for packet;
    // 0 turns the loss off. Setting it restarts the sequence.
    static constexpr uint64_t kDefaultLossSeed = 0x5EED0FEEDBAC4ull;
    void SetLossPercent(double percent, uint64_t seed = kDefaultLossSeed);
    uint64_t FailedPackets() const; // scripted failures answered
    uint64_t LostPackets() const;   // random losses answered

    Speed GetSpeed() const { return m_speed; }
    size_t ValueBytes() const { return m_speed == Speed::High ? 4 : 3; }

private:
    uint32_t ComputeValue() const;

    const Speed m_speed;
    const std::shared_ptr<DeviceClock> m_clock;
    const std::shared_ptr<RenderSink> m_sink;
    const FeedbackOptions m_options;

    mutable std::mutex m_lock; // guards everything below
    std::optional<uint32_t> m_override;
    std::optional<uint32_t> m_frozen;
    uint64_t m_answered = 0;
    uint32_t m_last = 0;
    uint32_t m_failuresLeft = 0;
    uint64_t m_lossThreshold = 0; // a draw below it (of 2^53) loses the packet
    uint64_t m_lossState = 0;     // splitmix64 state
    uint64_t m_failed = 0;
    uint64_t m_lost = 0;
};

struct RenderSideOptions
{
    // The render streaming interface; default the first one with an isochronous OUT data
    // endpoint.
    std::optional<uint8_t> interfaceNumber{};
    // Default: the clock of a render side already attached to the device, else a new one.
    std::shared_ptr<DeviceClock> clock{};
    double ppm = 0; // applied to a new clock only
    // Default: by vendor and product ID (1686:00DD).
    std::optional<bool> lengthPrefixed{};
    RenderSinkOptions sink{};
    FeedbackOptions feedback{};
};

// The behaviours of one render interface, attached to its device.
struct RenderSide
{
    uint8_t interfaceNumber = 0;
    uint8_t dataEndpoint = 0;
    uint8_t feedbackEndpoint = 0; // 0: none
    std::shared_ptr<DeviceClock> clock;
    std::shared_ptr<RenderSink> sink;
    std::shared_ptr<FeedbackSource> feedback; // null without a feedback endpoint

    // Finds the render data endpoint (isochronous OUT, not a feedback endpoint) of a
    // streaming interface and its feedback endpoint (the class 1.0 bSynchAddress, or an
    // isochronous IN endpoint of usage feedback in the same alternate) in the first
    // configuration, makes the behaviours, sets them on the device and keeps them with it
    // (a second Attach for the same interface replaces the first). Nothing when the
    // descriptors hold no such interface. Call while the device is being made.
    static std::optional<RenderSide> Attach(UsbDevice& device, RenderSideOptions options = {});
    // The render side attached for an interface (default: the first attached).
    static std::optional<RenderSide> Of(const UsbDevice& device, std::optional<uint8_t> interfaceNumber = {});
    // Every render side attached, in the order attached.
    static std::vector<RenderSide> AllOf(const UsbDevice& device);
};

} // namespace sim::devices
