// The capture side of a simulated device: the input source behind the isochronous IN data
// endpoint of a capture streaming interface, paced by the device clock (render_sink.h).
//
// Thread safety: the host controller calls the source from its DPC threads at
// DISPATCH_LEVEL, under its own lock, and tests read it from theirs. Every member takes the
// object's own lock for a few arithmetic steps and never waits on the platform. Lock order:
// source -> clock, source -> audio function; neither calls back.
#pragma once

#include "sim/devices/render_sink.h"
#include "sim/devices/streaming_layout.h"
#include "sim/devices/usb_device.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace sim::devices
{

// What the source records: channels of `slotBytes`-byte little-endian slots whose top
// `validBits` bits carry the sample.
struct CaptureFormat
{
    uint8_t channels = 0;
    uint8_t slotBytes = 0; // class 2.0 bSubslotSize, class 1.0 bSubframeSize: 1 to 4
    uint8_t validBits = 0; // bBitResolution: 1 to 8 x slotBytes

    uint32_t FrameBytes() const { return uint32_t{channels} * slotBytes; }
    bool Valid() const
    {
        return channels != 0 && slotBytes >= 1 && slotBytes <= 4 && validBits >= 1 && validBits <= 8u * slotBytes;
    }
    bool operator==(const CaptureFormat&) const = default;
};

struct CaptureSourceStats
{
    uint64_t packets = 0;          // IN tokens answered, empty, failed and malformed ones included
    uint64_t framesProduced = 0;   // frames the clock produced while streaming
    uint64_t framesSent = 0;       // frames sent in well-formed packets
    uint64_t framesDropped = 0;    // produced and not sent well-formed: framesProduced - framesSent
    uint64_t emptyPackets = 0;     // scripted zero-length packets
    uint64_t failedPackets = 0;    // scripted transaction errors
    uint64_t malformedPackets = 0; // scripted oversize or partial-frame packets
    uint64_t clamps = 0;           // packets cut to what the endpoint (and the host's room) holds
};

// The IN data endpoint of a capture streaming interface. At each IN token it answers the
// whole frames the device clock produced since the previous token, so sizes follow the
// clock's drift (48 or 49 frames a 1 ms frame at 48 kHz and +100 ppm). The first token after
// a selection answers the frames of one packet interval before it.
// - On selection (OnSelected) it learns the alternate's format from the descriptors (class
//   2.0 AS_GENERAL bNrChannels and FORMAT_TYPE bSubslotSize and bBitResolution; class 1.0
//   FORMAT_TYPE bNrChannels, bSubframeSize and bBitResolution), the packet interval, the
//   pipe's largest packet, and restarts the stream: the next packet carries frame 0.
// - The nominal rate is the device's (the clock source behind the streaming terminal for
//   class 2.0, the endpoint's sampling frequency for class 1.0), read at every packet and
//   set on the clock, as RenderSink does: sides that share a clock run at one rate.
// - Frame n (from the stream's start), channel c, holds SequenceSample(n, c, slot bits,
//   valid bits) (sequence_pattern.h), little-endian. Frames the device does not send
//   (clamped off, or in an empty, failed or malformed packet) are lost as from a device's
//   overflowing FIFO: the count runs on, so the recording shows the gap.
class CaptureSource : public EndpointBehaviour
{
public:
    struct Options
    {
        // Set the clock's host following from the endpoint's sync type (synchronous or
        // adaptive: follows the bus). Off when a render side owns the shared clock.
        bool setsClockSync = true;
    };

    enum class Malformed : uint8_t
    {
        // Every byte the host offers, whole frames or not: more than the clock produced (the
        // simulated host controller offers at most the pipe's MaximumPacketSize).
        Oversize,
        // One byte more (or, with no room, one less) than the whole frames produced.
        PartialFrame,
    };

    // `device` owns the source (as its endpoint behaviour) and outlives it.
    CaptureSource(UsbDevice& device, std::shared_ptr<DeviceClock> clock, Options options);

    void OnSelected(const PipeInfo& pipe) override;
    size_t OnInPacket(uint32_t frame, uint8_t microframe, std::span<uint8_t> packet) override;

    // ---- Faults, each for the next `count` packets after those already scripted; failures
    // come first, then empties, then malformed packets ----

    // Zero-length packets: their frames are lost.
    void ScriptEmptyPackets(uint32_t count);
    // Transaction errors (EndpointBehaviour::kPacketError): their frames are lost.
    void ScriptFailedPackets(uint32_t count);
    // Packets the driver must refuse, all of the latest `kind`; their frames are lost.
    void ScriptMalformedPackets(uint32_t count, Malformed kind);

    // ---- Test settings: each stays until changed, across selections ----

    // A format in place of the selected alternate's; nothing: the alternate's again.
    void SetFormat(std::optional<CaptureFormat> format);
    // A nominal rate in place of the device's; nothing: the device's again.
    void SetRate(std::optional<uint32_t> hz);

    // ---- What it did ----

    CaptureFormat Format() const;
    uint32_t Rate() const;           // the nominal rate in use, 0 while unknown
    uint32_t MaxPacketBytes() const; // the selected pipe's largest packet, 0 before a selection
    // The stream index of the next frame it produces (0 after a selection).
    uint64_t NextFrame() const;
    CaptureSourceStats Stats() const;
    void ResetStats();

    const std::shared_ptr<DeviceClock>& Clock() const { return m_clock; }

private:
    void RefreshRateLocked();
    CaptureFormat FormatLocked() const { return m_formatOverride.value_or(m_format); }
    void WriteFramesLocked(const CaptureFormat& format, uint64_t first, size_t bytes, uint8_t* out) const;

    UsbDevice& m_device;
    const std::shared_ptr<DeviceClock> m_clock;
    const Options m_options;

    mutable std::mutex m_lock; // guards everything below
    StreamingRate m_rate;      // its source found at each selection
    CaptureFormat m_format{};
    std::optional<CaptureFormat> m_formatOverride;
    uint32_t m_intervalMicroframes = 1;
    uint32_t m_maxPacketBytes = 0;
    bool m_streaming = false; // a packet has been answered since the selection
    int64_t m_position = 0;   // the clock's SignedFramesAt at the previous packet
    uint64_t m_next = 0;      // stream index of the next frame produced
    uint32_t m_failuresLeft = 0;
    uint32_t m_emptiesLeft = 0;
    uint32_t m_malformedLeft = 0;
    Malformed m_malformedKind = Malformed::Oversize;
    CaptureSourceStats m_stats{};
};

struct CaptureSideOptions
{
    // The capture streaming interface; default the first one with an isochronous IN data
    // endpoint that is not a feedback endpoint.
    std::optional<uint8_t> interfaceNumber{};
    // Default: the clock of a render side already attached to the device when both
    // interfaces run from one clock (class 1.0, or class 2.0 terminals on the same clock
    // entity), else a new one.
    std::shared_ptr<DeviceClock> clock{};
    double ppm = 0; // applied to a new clock only
};

// The behaviour of one capture interface, attached to its device.
struct CaptureSide
{
    uint8_t interfaceNumber = 0;
    uint8_t dataEndpoint = 0;
    std::shared_ptr<DeviceClock> clock;
    std::shared_ptr<CaptureSource> source;

    // Finds the capture data endpoint in the first configuration, makes the source, sets it
    // on the device and keeps it with it (a second Attach for the same interface replaces
    // the first). Nothing when the descriptors hold no such interface. Call while the device
    // is being made, after its render sides, so that a shared clock is found.
    static std::optional<CaptureSide> Attach(UsbDevice& device, CaptureSideOptions options = {});
    // The capture side attached for an interface (default: the first attached).
    static std::optional<CaptureSide> Of(const UsbDevice& device, std::optional<uint8_t> interfaceNumber = {});
    static std::vector<CaptureSide> AllOf(const UsbDevice& device);
};

} // namespace sim::devices
