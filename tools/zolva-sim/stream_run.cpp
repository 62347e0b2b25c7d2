/*
 * Plays to a simulated device, records from it, or does both for a span of machine time, and
 * judges whether the streams were unbroken. RunStreams loads the driver, plugs the device in,
 * picks a pin for each direction, opens and runs the streams, then advances the machine in steps
 * of at most 10 ms with a look at the device after each. Servicer callbacks hand over positions
 * through atomics and captured samples through a locked buffer. The measurements are copied into
 * each Leg before the streams close and the machine is torn down; the verdict and the report are
 * made from those copies.
 */
#include "tools/zolva-sim/stream_run.h"

#include "driver/adapter/adapter.h"
#include "platform/km/pool.h"
#include "platform/portcls/port_class.h"
#include "platform/trace/sink.h"
#include "sim/devices/capture_source.h"
#include "sim/devices/render_sink.h"
#include "sim/machine.h"
#include "sim/pnp/endpoint_format.h"
#include "tools/zolva-sim/text.h"
#include "tools/zolva-sim/wav_file.h"
#include "tools/zolva-sim/wave_report.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace zolvasim
{
namespace
{

using sim::audio::Direction;

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
constexpr platform::Ticks kMs = platform::kTicksPerMillisecond;
// Machine time between two looks at the device (received frames, feedback, requests in
// flight): the render sink keeps 65536 decoded frames, more than 10 ms hold at any rate.
constexpr platform::Ticks kSample = 10 * kMs;
constexpr platform::Ticks kProgress = 100 * kMs; // between progress updates
// The longest warm-up; pool allocations are counted from its end, so that those of starting the
// streams stay out of the figure.
constexpr platform::Ticks kWarmUp = 1000 * kMs;

// CPU time of all the process's threads together, so only the difference between two readings is
// of use.
double ProcessCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string Hex(NTSTATUS status)
{
    return Format("0x{:08X}", static_cast<unsigned>(status));
}

// A running total over all tags; RunStreams subtracts two readings to get the allocations made
// between them.
uint64_t PoolAllocations()
{
    uint64_t total = 0;
    for (const platform::km::PoolTagStats& tag : platform::km::Pool::Get().Stats())
        total += tag.Allocations;
    return total;
}

// One pin of the device's "Wave" filter and the format to stream in: the one asked for, else
// the endpoint's own.
struct Pin
{
    // Together with pinId, what OpenStream needs to reach the pin.
    std::u16string link;
    ULONG pinId = 0;
    sim::audio::StreamFormat format;
};

// Takes the first pin of the wanted direction on an enabled "Wave" subdevice that has a
// description; nothing when the device lacks that direction.
std::optional<Pin> FindPin(PDEVICE_OBJECT pdo, bool capture, const std::optional<StreamFormat>& asked)
{
    for (const platform::portcls::SubdeviceInfo& subdevice : platform::portcls::ListSubdevices(pdo))
    {
        if (subdevice.name != u"Wave" || !subdevice.enabled || !subdevice.description)
            continue;
        for (const sim::pnp::EndpointPin& pin : sim::pnp::EndpointPinsOf(*subdevice.description))
        {
            if (pin.capture != capture)
                continue;
            Pin found{subdevice.symbolicLink, pin.pinId, {}};
            if (asked)
            {
                // The asked format is not checked against the pin here: one it cannot take shows
                // up when OpenStream fails. The valid bits are left at 0, as the option gives only
                // the container size.
                found.format = sim::audio::StreamFormat{static_cast<uint16_t>(asked->channels),
                                                        static_cast<uint16_t>(asked->bits), 0, asked->rate};
            }
            else
            {
                const sim::pnp::EndpointFormat chosen = sim::pnp::ChooseEndpointFormat(pin);
                found.format = sim::audio::StreamFormat{static_cast<uint16_t>(chosen.channels),
                                                        static_cast<uint16_t>(chosen.containerBits),
                                                        static_cast<uint16_t>(chosen.validBits), chosen.rate};
            }
            return found;
        }
    }
    return std::nullopt;
}

// Follows what a render sink decoded, each frame once, and checks it against the sequence the
// client played: in every channel the counter in the sample's top bits (the client's valid
// bits, or the device's slot when that is narrower) goes up by one per frame. Optionally
// writes the frames to a WAV file as the device received them.
class ReceivedFrames
{
public:
    // An empty wavPath means no file is written. The valid bits must be at least 1, because Follow
    // shifts a 32-bit value by 32 minus that number.
    ReceivedFrames(unsigned clientValidBits, std::string wavPath)
        : m_clientValidBits(clientValidBits), m_wavPath(std::move(wavPath))
    {
    }

    // Called after every step with the same sink. It asks for the frames from m_next on and moves
    // m_next past what it got, which is how each frame is looked at once.
    void Follow(const sim::devices::RenderSink& sink)
    {
        const sim::devices::DecodedFrames decoded = sink.DecodedFrom(m_next);
        const uint64_t frames = decoded.Frames();
        if (frames == 0)
            return;
        // With m_next at 1000 and a first kept frame of 1200, 200 frames are counted as unchecked.
        // Frame 1200 then becomes a new starting point and is not counted as a break.
        if (decoded.first > m_next)
        {
            // Frames no longer kept: they cannot be checked, and the count starts again.
            m_unchecked += decoded.first - m_next;
            m_haveLast = false;
        }
        const sim::devices::RenderFormat format = sink.Format();
        // The clamp keeps the shifts by 32 - slotBits between 0 and 24, within what a 32-bit value
        // allows.
        const unsigned slotBits = std::clamp<unsigned>(8u * format.slotBytes, 8, 32);
        const unsigned bits = std::min(m_clientValidBits, slotBits);
        // Shifting a 32-bit one by 32 is undefined, so the full mask is a case of its own.
        const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << bits) - 1;
        const unsigned channels = decoded.channels;
        // With another channel count the stored counters no longer belong to the same channels, so
        // the sequence starts afresh.
        if (channels != m_channels)
        {
            m_channels = channels;
            m_haveLast = false;
        }
        m_last.resize(channels);
        for (uint64_t i = 0; i < frames; ++i)
        {
            // Kept for the whole frame, so a gap that shows in every channel counts as one break
            // and not as one per channel.
            bool broken = false;
            for (unsigned c = 0; c < channels; ++c)
            {
                // Moves the slot to the top of the word, which also drops the sign extension, then
                // keeps the client's bits. For 16 valid bits in a 24-bit slot, 0x123400 becomes
                // 0x12340000 and the counter 0x1234.
                const auto left = static_cast<uint32_t>(decoded.samples[i * channels + c]) << (32 - slotBits);
                const uint32_t counter = left >> (32 - bits);
                // The mask lets the counter wrap: at 16 bits, 0xFFFF is followed by 0.
                if (m_haveLast && counter != ((m_last[c] + 1) & mask))
                    broken = true;
                // Stored even after a break, so one jump is counted once and the frames after it
                // are compared with the new sequence.
                m_last[c] = counter;
            }
            if (broken)
                ++m_breaks;
            m_haveLast = true;
        }
        m_checked += frames;
        m_next = decoded.first + frames;
        // Comes last because the file plays no part in the check: a failed write leaves the break
        // counts as they are.
        if (!m_wavPath.empty())
            WriteWav(decoded, format, sink.Rate(), slotBits);
    }

    uint64_t Breaks() const { return m_breaks; }
    uint64_t Checked() const { return m_checked; }
    uint64_t Unchecked() const { return m_unchecked; }
    WavFile& Wav() { return m_wav; }
    const std::string& WavError() const { return m_wavError; }

private:
    // The first error is kept and ends the writing, so the message reported is the original one
    // and not a later consequence.
    void WriteWav(const sim::devices::DecodedFrames& decoded, const sim::devices::RenderFormat& format, uint32_t rate,
                  unsigned slotBits)
    {
        if (!m_wavError.empty())
            return;
        // Opened with the first frames rather than at the start, because only then are the
        // device's channels, slot size and rate known. A file that was never opened therefore
        // means that no frames arrived.
        if (!m_wav.IsOpen() && !m_wav.Open(m_wavPath, decoded.channels, 8u * format.slotBytes, rate))
        {
            m_wavError = m_wav.Error();
            return;
        }
        // Write gets left-justified samples whatever the slot size: 0x001234 in a 24-bit slot goes
        // out as 0x00123400.
        m_scratch.resize(decoded.samples.size());
        for (size_t i = 0; i < decoded.samples.size(); ++i)
            m_scratch[i] = static_cast<int32_t>(static_cast<uint32_t>(decoded.samples[i]) << (32 - slotBits));
        if (!m_wav.Write(m_scratch))
            m_wavError = m_wav.Error();
    }

    const unsigned m_clientValidBits;
    const std::string m_wavPath;
    // Index, in the sink's own count, of the first frame not yet followed.
    uint64_t m_next = 0;
    unsigned m_channels = 0;
    // False at the start, after a gap and after a change of channels: the next frame is then taken
    // as it is, with nothing to compare it to.
    bool m_haveLast = false;
    // The last counter of each channel; meaningful only while m_haveLast is true.
    std::vector<uint32_t> m_last;
    uint64_t m_breaks = 0;
    uint64_t m_checked = 0;
    uint64_t m_unchecked = 0;
    WavFile m_wav;
    std::string m_wavError;
    // Kept between calls so that its memory is reused.
    std::vector<int32_t> m_scratch;
};

// What the capture client recorded, as left-justified samples, handed from the servicer (at
// DISPATCH_LEVEL, under the engine's lock) to the tool's thread, which writes them.
struct RecordedFrames
{
    std::mutex lock; // guards samples
    // Grows with each servicer callback and is emptied by flushCapture after each step.
    std::vector<int32_t> samples;
};

// The device's side of each direction, by the sides attached to it.
struct DeviceSides
{
    std::vector<sim::devices::RenderSide> render;
    std::vector<sim::devices::CaptureSide> capture;

    // Summed over the sides, so a position callback need not know which of them the driver streams
    // to.
    uint64_t RenderConsumed() const
    {
        uint64_t frames = 0;
        for (const auto& side : render)
            frames += side.sink->Stats().framesConsumed;
        return frames;
    }
    uint64_t CaptureSent() const
    {
        uint64_t frames = 0;
        for (const auto& side : capture)
            frames += side.source->Stats().framesSent;
        return frames;
    }
};

// Largest |a - b| seen, written by one servicer and read by the tool.
void Raise(std::atomic<uint64_t>& maximum, uint64_t a, uint64_t b)
{
    // Subtracts the smaller from the larger, since an unsigned difference the other way round
    // would wrap to a huge value.
    const uint64_t distance = a > b ? a - b : b - a;
    uint64_t seen = maximum.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends either with this distance stored or with a
    // larger one found in place.
    while (distance > seen && !maximum.compare_exchange_weak(seen, distance, std::memory_order_relaxed))
    {
    }
}

// One direction that runs, with what was measured of it.
struct Leg
{
    Direction direction = Direction::Render;
    Pin pin;
    std::unique_ptr<sim::audio::Stream> stream;
    // In frames: how far a reported position was from the device's own count at that moment.
    // Atomic because the servicer's callback writes it.
    std::atomic<uint64_t> positionErrorMax{0};
    // Tells an error of 0 apart from a run in which no position was reported.
    std::atomic<bool> positionSeen{false};
    // Empty when this direction writes no file.
    std::string wavPath;

    // Filled after the run.
    sim::audio::StreamStats stats{};
    std::vector<std::string> violations;
    uint64_t framesExpected = 0;
    uint64_t framesSent = 0;     // render: by the client; capture: by the device
    uint64_t framesReceived = 0; // render: by the device; capture: by the client
    uint64_t sequenceBreaks = 0;
    uint64_t deviceUnderruns = 0;     // render: the device's FIFO ran dry while playing
    uint64_t deviceDroppedFrames = 0; // render: above the FIFO; capture: not sent
    uint64_t framesUnchecked = 0;     // render: decoded frames no longer kept when looked at
    uint64_t wavFrames = 0;
    std::string wavError;
    // Whether framesReceived lies within the allowed slack of framesExpected; decided after the
    // machine is gone.
    bool framesHeld = false;
    bool ok = false;

    bool Capture() const { return direction == Direction::Capture; }
    const char* Name() const { return Capture() ? "capture" : "render"; }
};

// What the looks at the feedback endpoint found. Only the latest answer is seen at each look, so
// min and max cover those samples and not every packet.
struct Feedback
{
    std::optional<uint32_t> min;
    std::optional<uint32_t> max;
    // A count that has not moved since the last look means there is no new value to take in.
    uint64_t answered = 0; // at the last look
    uint64_t lost = 0;     // failed and lost packets
    // Selects the unit named in the report, as the fixed-point format of feedback depends on the
    // bus speed.
    bool highSpeed = true;
    bool present = false;
};

std::string Percent(double value)
{
    return Format("{}", value);
}

} // namespace

// Besides the report's mode field, the name goes into error messages and the progress line.
const char* ModeName(StreamMode mode)
{
    switch (mode)
    {
    case StreamMode::Play:
        return "play";
    case StreamMode::Record:
        return "record";
    case StreamMode::Duplex:
        return "duplex";
    }
    return "?";
}

// Returns 0 only when every direction passed and Teardown found nothing left; any refusal on the
// way returns 1 without a report. make is called once, after the driver has been loaded.
int RunStreams(const std::function<std::shared_ptr<sim::devices::UsbDevice>()>& make, const std::string& name,
               const StreamRunOptions& options)
{
    const std::string mode = ModeName(options.mode);
    // With --json a refusal also puts an object on stdout, so whoever parses it gets "ok": false
    // and the reason instead of empty output.
    auto refuse = [&](const std::string& message) {
        fmt::print(stderr, "zolva-sim: {}: {}\n", mode, message);
        if (options.json)
            fmt::print("{}\n", nlohmann::ordered_json{{"ok", false}, {"refused", message}}.dump(2));
        return 1;
    };
    const bool wantRender = options.mode != StreamMode::Record;
    const bool wantCapture = options.mode != StreamMode::Play;
    // In duplex mode two files are open at once, so each direction gets its own suffix; otherwise
    // the name is used as given.
    auto wavFor = [&](Direction direction) -> std::string {
        if (options.wav.empty())
            return {};
        if (options.mode != StreamMode::Duplex)
            return options.wav;
        return WavFile::WithSuffix(options.wav, direction == Direction::Render ? "-render" : "-capture");
    };

    sim::Machine::SetViolationReporter([](const std::string&) {}); // collected from Teardown below
    // Held by pointer because the callbacks keep references to a Leg, which must not move when the
    // vector grows. These results are declared outside the block since the report needs them after
    // the machine is gone.
    std::vector<std::unique_ptr<Leg>> legs;
    Feedback feedback;
    std::optional<uint64_t> transfersInFlightMax;
    uint64_t allocationsAfterWarmUp = 0;
    double warmUpSeconds = 0;
    uint64_t feedbackLost = 0;
    StreamStatistics driver{};
    CaptureEngineStatistics captureEngine{};
    RenderEngineStatistics renderEngine{};
    double cpuSeconds = 0;
    std::vector<std::string> violations;
    std::vector<std::string> trace;
    {
        sim::Machine::Options machineOptions;
        machineOptions.mode = options.virtualTime ? platform::Clock::Mode::Virtual : platform::Clock::Mode::Real;
        sim::Machine machine(machineOptions);
        NTSTATUS status = machine.Pnp().LoadDriver(DriverEntry, kService);
        if (!NT_SUCCESS(status))
            return refuse("loading the driver failed: " + Hex(status));
        std::shared_ptr<sim::devices::UsbDevice> device = make();
        // The sides are collected before the device is plugged in, so drift and feedback loss are
        // set before the driver sees it.
        DeviceSides sides{sim::devices::RenderSide::AllOf(*device), sim::devices::CaptureSide::AllOf(*device)};
        // Every clock of the device drifts alike (render and capture of one clock share it).
        std::set<sim::devices::DeviceClock*> clocks;
        // The set holds each clock once even when several sides share it.
        for (const auto& side : sides.render)
            clocks.insert(side.clock.get());
        for (const auto& side : sides.capture)
            clocks.insert(side.clock.get());
        for (sim::devices::DeviceClock* clock : clocks)
            clock->SetPpm(options.driftPpm);
        for (const auto& side : sides.render)
        {
            if (!side.feedback)
                continue;
            side.feedback->SetLossPercent(options.feedbackLossPercent);
            feedback.present = true;
            feedback.highSpeed = side.feedback->GetSpeed() == sim::devices::Speed::High;
        }

        // There are two ways to fail: no device object at all means the bus did not take the
        // device, while a failed status means the driver was asked and did not start it.
        NTSTATUS started = STATUS_UNSUCCESSFUL;
        PDEVICE_OBJECT pdo = machine.Pnp().PlugAndStart(device, {}, &started);
        if (pdo == nullptr)
            return refuse("the bus refused " + name);
        if (!NT_SUCCESS(started))
            return refuse(Format("the driver refuses {}: its start failed with {}", name, Hex(started)));
        // This order becomes the order of legs, which the loops that open and run the streams
        // follow; the run loop depends on capture being first.
        for (const Direction direction : {Direction::Capture, Direction::Render})
        {
            const bool capture = direction == Direction::Capture;
            if (!(capture ? wantCapture : wantRender))
                continue;
            // In duplex mode a device with only one of the two directions is refused as a whole.
            // Past this loop, each wanted direction is sure to have a Leg.
            std::optional<Pin> pin = FindPin(pdo, capture, options.format);
            if (!pin)
                return refuse(Format("{} has no {} direction: its \"Wave\" filter has no {} pin", name,
                                     capture ? "capture" : "render", capture ? "capture" : "render"));
            auto leg = std::make_unique<Leg>();
            leg->direction = direction;
            leg->pin = *pin;
            leg->wavPath = wavFor(direction);
            legs.push_back(std::move(leg));
        }
        status = machine.Audio().Start();
        if (!NT_SUCCESS(status))
            return refuse("starting the audio engine failed: " + Hex(status));

        // These three must stay declared above closer: locals are destroyed in reverse order, so
        // the streams go first and no callback can reach a destroyed buffer.
        RecordedFrames recorded;
        WavFile captureWav;
        std::optional<ReceivedFrames> received;
        // The streams close before what their servicers' callbacks use goes, and before the
        // engine that owns them, on every way out of this scope.
        struct StreamCloser
        {
            std::vector<std::unique_ptr<Leg>>& legs;
            ~StreamCloser()
            {
                // On a complete run the streams have already been closed explicitly and only the
                // objects go here; after an early return this is what ends them.
                for (std::unique_ptr<Leg>& leg : legs)
                    leg->stream.reset();
            }
        } closer{legs};
        for (std::unique_ptr<Leg>& owned : legs)
        {
            Leg& leg = *owned;
            const sim::audio::StreamFormat& format = leg.pin.format;
            sim::audio::ServicerOptions servicer;
            if (leg.Capture())
            {
                // Runs on the servicer, so it touches only atomics and the device's counters. The
                // distance includes the normal delay between device and client, so a value above
                // zero is not an error in itself.
                servicer.onPosition = [&leg, &sides](uint64_t position) {
                    Raise(leg.positionErrorMax, position, sides.CaptureSent());
                    leg.positionSeen.store(true, std::memory_order_relaxed);
                };
                if (!leg.wavPath.empty())
                {
                    // The pin's format is already known, so unlike the render file this one is
                    // opened up front, and a bad path is refused before any audio runs.
                    if (!captureWav.Open(leg.wavPath, format.channels, format.bitsPerSample, format.sampleRate))
                        return refuse(Format("{}: {}", leg.wavPath, captureWav.Error()));
                    // Copied into the callback by value, as it goes on being called long after
                    // this pass of the loop has ended.
                    const unsigned slotBytes = format.SlotBytes();
                    const unsigned samplesPerFrame = format.channels;
                    servicer.onCaptured = [&recorded, slotBytes, samplesPerFrame](const uint8_t* bytes,
                                                                                  uint32_t frames) {
                        // Held only while samples are appended; the writing to disk happens
                        // elsewhere, in flushCapture.
                        std::lock_guard lock(recorded.lock);
                        const size_t samples = size_t{frames} * samplesPerFrame;
                        for (size_t i = 0; i < samples; ++i)
                        {
                            int32_t sample = WavFile::LeftJustify(bytes + i * slotBytes, slotBytes);
                            // Flipping the top bit turns unsigned into signed: silence, 0x80, is
                            // 0x80000000 when left-justified and becomes 0, and 0xFF becomes
                            // 0x7F000000.
                            if (slotBytes == 1)
                                sample ^= INT32_MIN; // 8-bit PCM is unsigned
                            recorded.samples.push_back(sample);
                        }
                    };
                }
            }
            else
            {
                servicer.onPosition = [&leg, &sides](uint64_t position) {
                    Raise(leg.positionErrorMax, position, sides.RenderConsumed());
                    leg.positionSeen.store(true, std::memory_order_relaxed);
                };
                // Exists only when there is a render stream, which is what the later tests of
                // received rely on.
                received.emplace(format.ValidBits(), leg.wavPath);
            }
            status =
                machine.Audio().OpenStream(leg.pin.link, leg.pin.pinId, format, leg.direction, &leg.stream, servicer);
            if (!NT_SUCCESS(status))
                return refuse(
                    Format("opening the {} pin for {} failed: {}", leg.Name(), format.Describe(), Hex(status)));
        }

        std::string captureWavError;
        // Swaps the samples out under the lock and writes them after releasing it, so the servicer
        // never waits for the disk. After the first error nothing more is written and that error
        // is kept.
        auto flushCapture = [&] {
            if (!captureWav.IsOpen() || !captureWavError.empty())
                return;
            std::vector<int32_t> samples;
            {
                std::lock_guard lock(recorded.lock);
                samples.swap(recorded.samples);
            }
            if (!captureWav.Write(samples))
                captureWavError = captureWav.Error();
        };
        // The render side the driver streams to: the first whose sink saw a packet.
        std::optional<sim::devices::RenderSide> renderSide;
        // One look at the device from the tool's thread. It has to follow each step, or the sink
        // could discard decoded frames before they are checked.
        auto look = [&] {
            // Once found, the side is kept for the rest of the run, so ReceivedFrames follows one
            // sink and its frame index stays valid.
            if (!renderSide)
            {
                for (const auto& side : sides.render)
                {
                    if (side.sink->Stats().packets != 0)
                    {
                        renderSide = side;
                        break;
                    }
                }
            }
            if (renderSide && received)
                received->Follow(*renderSide->sink);
            if (renderSide && renderSide->feedback)
            {
                // Failed or lost packets are counted elsewhere; this reads only what the device
                // answered, and skips looks that bring nothing new.
                const uint64_t answered = renderSide->feedback->PacketsAnswered();
                if (answered != feedback.answered)
                {
                    feedback.answered = answered;
                    const uint32_t value = renderSide->feedback->LastAnswered();
                    // The first value stands in for the missing minimum and maximum, so both start
                    // from it.
                    feedback.min = std::min(feedback.min.value_or(value), value);
                    feedback.max = std::max(feedback.max.value_or(value), value);
                }
            }
            // A sample taken between steps, so a short peak within a step can be missed. With a
            // render stream the render engine's own maximum replaces it after the run.
            const ULONG pending = machine.Bus().PendingRequests(pdo);
            transfersInFlightMax = std::max<uint64_t>(transfersInFlightMax.value_or(0), pending);
            flushCapture();
        };

        // Taken after the streams are opened, so loading the driver and starting the device do not
        // count as CPU time of the run.
        const double cpuBefore = ProcessCpuSeconds();
        // Capture first: a device whose render is paced by its capture needs it running.
        for (std::unique_ptr<Leg>& leg : legs)
        {
            status = leg->stream->Run();
            if (!NT_SUCCESS(status))
                return refuse(Format("running the {} stream failed: {}", leg->Name(), Hex(status)));
        }
        // Rounded to a whole tick; 2.5 seconds become 2500 times kMs.
        const auto ticks = static_cast<platform::Ticks>(std::llround(options.seconds * 1000.0 * kMs));
        // One second, or half of a short run: 10 s warms up for 1 s and 0.6 s for 0.3 s, so there
        // is always a stretch left to count in.
        const platform::Ticks warmUp = std::min(kWarmUp, ticks / 2);
        warmUpSeconds = static_cast<double>(warmUp) / (1000.0 * kMs);
        // Empty until the warm-up is over; the loop also uses it to know whether that point has
        // passed.
        std::optional<uint64_t> allocationsAtWarmUp;
        // Shown only for runs longer than a second with stderr on a terminal, so that redirected
        // output holds no carriage returns.
        const bool progress = ticks > 1000 * kMs && ::isatty(2) == 1;
        const double total = static_cast<double>(ticks) / (1000.0 * kMs);
        platform::Ticks done = 0;
        platform::Ticks shown = 0;
        while (done < ticks)
        {
            // The last step is cut to what remains, so the run lasts exactly the time asked for.
            platform::Ticks step = std::min(kSample, ticks - done);
            // Also stops exactly at the end of the warm-up: a run of 50 ms goes 10, 10, 5, then
            // takes the baseline, then 10, 10, 5.
            if (!allocationsAtWarmUp && done < warmUp)
                step = std::min(step, warmUp - done);
            machine.RunFor(step);
            done += step;
            look();
            // Comes after look, so the baseline includes whatever the first looks caused to be
            // allocated.
            if (!allocationsAtWarmUp && done >= warmUp)
                allocationsAtWarmUp = PoolAllocations();
            // Compares machine time, not wall time, so a run in virtual time may print these
            // updates much faster than ten a second.
            if (progress && done - shown >= kProgress)
            {
                shown = done;
                uint64_t sent = 0;
                uint64_t got = 0;
                for (const auto& leg : legs)
                {
                    const sim::audio::StreamStats stats = leg->stream->Stats();
                    sent += stats.framesWritten;
                    got += stats.framesRead;
                }
                // For render the received frames are those the device decoded and ReceivedFrames
                // checked; the stream's own framesRead covers capture.
                if (received)
                    got += received->Checked();
                fmt::print(stderr, "\r{} {:.1f} / {:.1f} s, {} frames sent, {} frames received", mode,
                           static_cast<double>(done) / (1000.0 * kMs), total, sent, got);
            }
        }
        // Overwrites the progress line with 79 blanks and returns to its start, so the report does
        // not begin behind leftover text.
        if (progress)
            fmt::print(stderr, "\r{:<79}\r", "");
        // Read before anything is closed, to leave the shutdown out of the count. A run of zero
        // ticks has no baseline and compares the count with itself.
        allocationsAfterWarmUp = PoolAllocations() - allocationsAtWarmUp.value_or(PoolAllocations());

        // Gathered while the streams are still open, so that what happens during closing does not
        // enter the counts.
        for (std::unique_ptr<Leg>& owned : legs)
        {
            Leg& leg = *owned;
            leg.stats = leg.stream->Stats();
            leg.violations = leg.stream->Violations();
            // The nominal rate times the seconds, without drift: 10 s at 48000 Hz expects 480000
            // frames. Drift is allowed for in the slack below.
            leg.framesExpected = static_cast<uint64_t>(std::llround(options.seconds * leg.pin.format.sampleRate));
            if (leg.Capture())
            {
                leg.framesReceived = leg.stats.framesRead;
                leg.sequenceBreaks = leg.stats.sequenceBreaks;
                // Summed over the capture sides, like the count the positions are compared with.
                for (const auto& side : sides.capture)
                {
                    const sim::devices::CaptureSourceStats source = side.source->Stats();
                    leg.framesSent += source.framesSent;
                    leg.deviceDroppedFrames += source.framesDropped;
                }
            }
            else
            {
                leg.framesSent = leg.stats.framesWritten;
                // If no sink ever saw a packet, the device's counts stay 0, and any run longer
                // than the slack then fails on the frames received.
                if (renderSide)
                {
                    const sim::devices::RenderSinkStats sink = renderSide->sink->Stats();
                    leg.framesReceived = sink.framesReceived;
                    leg.deviceUnderruns = sink.underruns;
                    leg.deviceDroppedFrames = sink.overrunFrames;
                }
                // received is sure to be set here: opening the render stream filled it, and a run
                // that failed to open has returned already.
                leg.sequenceBreaks = received->Breaks();
                leg.framesUnchecked = received->Unchecked();
                if (!leg.wavPath.empty())
                {
                    // Reports the earliest trouble: a failed open or write first, then a file
                    // never opened for want of frames, then a failed close.
                    leg.wavError = received->WavError();
                    if (leg.wavError.empty() && !received->Wav().IsOpen())
                        leg.wavError = "the device received no frames";
                    else if (leg.wavError.empty() && !received->Wav().Close())
                        leg.wavError = received->Wav().Error();
                    leg.wavFrames = received->Wav().Frames();
                }
            }
        }
        for (const auto& side : sides.render)
        {
            if (side.feedback)
                feedbackLost += side.feedback->FailedPackets() + side.feedback->LostPackets();
        }
        // Read before Teardown takes the device away. The reference from AdapterOf is given back
        // once the statistics are copied; without an adapter they stay at zero.
        if (CAdapterUsbAudio* adapter = AdapterOf(pdo))
        {
            driver = adapter->GetModel().GetStreamStatistics();
            captureEngine = adapter->GetCaptureEngineStatistics();
            renderEngine = adapter->GetRenderEngineStatistics();
            adapter->Release();
        }
        // Must come before the engine is stopped. Closing also ends the callbacks, so the flush
        // below picks up the last samples they left.
        for (std::unique_ptr<Leg>& leg : legs)
            leg->stream->Close();
        // Covers running, looking and closing, but neither stopping the engine nor tearing down
        // the machine.
        cpuSeconds = ProcessCpuSeconds() - cpuBefore;
        machine.Audio().Stop();
        // What the capture servicer handed over last; the render side was followed up to the
        // last look before the streams closed (what the device gets while they close is not the
        // client's stream).
        flushCapture();
        for (std::unique_ptr<Leg>& leg : legs)
        {
            if (leg->wavPath.empty() || !leg->Capture())
                continue;
            leg->wavError = captureWavError;
            // Close is called first in the condition so that the file is closed even after a
            // failed write; its own error counts only when there was none before.
            if (!captureWav.Close() && leg->wavError.empty())
                leg->wavError = captureWav.Error();
            leg->wavFrames = captureWav.Frames();
        }
        // Taken before Teardown, so the events of tearing down the machine do not appear.
        if (options.trace)
        {
            for (const auto& event : platform::trace::Snapshot())
                trace.push_back(platform::trace::Format(event));
        }
        // After this only the copies made above are left to use; what it returns goes into the
        // verdict and the exit status.
        violations = machine.Teardown();
    }

    // Capture: the stream starts one notification interval and the driver's transfers behind
    // the device, so up to 50 ms of frames may still be on their way. Render: the client's
    // fill ahead, the pre-roll and the transfers in flight put up to 100 ms between what the
    // client wrote and what the device took. The clock's drift adds or takes its share.
    bool ok = violations.empty();
    for (std::unique_ptr<Leg>& owned : legs)
    {
        Leg& leg = *owned;
        const double rate = leg.pin.format.sampleRate;
        const double latency = leg.Capture() ? 0.050 : 0.100;
        // For 10 s at 48000 Hz with 100 ppm of drift, render gets 4800 + 48 = 4848 frames of slack
        // and capture 2400 + 48 = 2448. The sign of the drift does not matter.
        const auto slack = static_cast<uint64_t>(
            std::ceil(rate * latency + static_cast<double>(leg.framesExpected) * std::fabs(options.driftPpm) / 1e6));
        // The slack is added on either side instead of subtracted, as the counts are unsigned.
        // With a slack of 4848, anything from 475152 to 484848 frames passes for 480000 expected.
        leg.framesHeld =
            leg.framesReceived + slack >= leg.framesExpected && leg.framesReceived <= leg.framesExpected + slack;
        // A failed WAV file fails the direction too, even if the audio itself was right. Position
        // errors and engine violations are reported but do not enter into this.
        leg.ok = leg.framesHeld && leg.sequenceBreaks == 0 && leg.wavError.empty();
        if (leg.Capture())
            leg.ok = leg.ok && leg.stats.overruns == 0;
        else
            leg.ok = leg.ok && leg.stats.underruns == 0 && leg.deviceUnderruns == 0 && leg.framesUnchecked == 0;
        ok = ok && leg.ok;
    }

    // Each stays null when its direction did not run, and the report below tests them for that.
    const Leg* render = nullptr;
    const Leg* capture = nullptr;
    // The conditional picks which of the two pointers is assigned.
    for (const auto& leg : legs)
        (leg->Capture() ? capture : render) = leg.get();
    // Gives the summary its format and expected frames: render in play and duplex mode, capture
    // when only recording. The pointer used is set, since a missing direction was refused earlier.
    const Leg& primary = options.mode == StreamMode::Record ? *capture : *render;
    uint64_t breaks = 0;
    uint64_t positionErrors = 0;
    std::optional<uint64_t> positionErrorMax;
    std::vector<std::string> engineViolations;
    for (const auto& leg : legs)
    {
        breaks += leg->sequenceBreaks;
        positionErrors += leg->stats.positionErrors;
        // Directions without a position are left out, so the maximum stays empty if none reported
        // any.
        if (leg->positionSeen.load())
            positionErrorMax = std::max(positionErrorMax.value_or(0), leg->positionErrorMax.load());
        engineViolations.insert(engineViolations.end(), leg->violations.begin(), leg->violations.end());
    }
    // In duplex mode these are the client's two ends: frames it played and frames it recorded.
    // With one direction, the missing end is filled in from the device's side of the same stream.
    const uint64_t framesSent = render ? render->framesSent : capture->framesSent;
    const uint64_t framesReceived = capture ? capture->framesReceived : render->framesReceived;
    // Adds the client's underruns to those of the device's FIFO; the render object of the JSON
    // report lists them separately.
    const uint64_t underruns = render ? render->stats.underruns + render->deviceUnderruns : 0;
    const uint64_t overruns = capture ? capture->stats.overruns : 0;
    const uint64_t deviceFramesDropped = capture ? capture->deviceDroppedFrames : 0;
    // With a render stream: the most render transfers the driver had submitted at once; else
    // the device's bus requests in flight, looked at every 10 ms.
    const char* inFlightCounted = render ? "render transfers submitted at once, by the render engine"
                                         : "the device's bus requests in flight, every 10 ms";
    // The engine's counter is signed, so a negative value is held at 0 before the conversion,
    // which would otherwise make it enormous.
    if (render)
        transfersInFlightMax = static_cast<uint64_t>(std::max<LONG>(renderEngine.TransfersInFlightMax, 0));
    // At 48 kHz a high-speed device takes 6 frames per microframe, 0x00060000 in 16.16; at full
    // speed it takes 48 per frame, 0x000C0000 in 10.14.
    const char* feedbackUnits = feedback.highSpeed ? "16.16 frames per microframe" : "10.14 frames per frame";

    if (options.json)
    {
        // Something never measured becomes null, which a reader can tell from a measured 0.
        auto optional = [](const auto& value) -> nlohmann::ordered_json {
            if (value)
                return *value;
            return nullptr;
        };
        // The object of a direction that did not run is null, so the keys "render" and "capture"
        // are there in every mode.
        auto legJson = [&](const Leg* leg) -> nlohmann::ordered_json {
            if (leg == nullptr)
                return nullptr;
            nlohmann::ordered_json json;
            json["ok"] = leg->ok;
            json["format"] = leg->pin.format.Describe();
            json["frames_expected"] = leg->framesExpected;
            json["frames_sent"] = leg->framesSent;
            json["frames_received"] = leg->framesReceived;
            json["sequence_breaks"] = leg->sequenceBreaks;
            // The two directions have different failure counts, so a reader must look at which
            // object it holds before expecting a key.
            if (leg->Capture())
            {
                json["overruns"] = leg->stats.overruns;
                json["device_frames_dropped"] = leg->deviceDroppedFrames;
            }
            else
            {
                json["underruns"] = leg->stats.underruns;
                json["device_underruns"] = leg->deviceUnderruns;
                json["device_overrun_frames"] = leg->deviceDroppedFrames;
                json["frames_unchecked"] = leg->framesUnchecked;
            }
            json["position_errors"] = leg->stats.positionErrors;
            json["position_error_max_frames"] =
                leg->positionSeen.load() ? nlohmann::ordered_json(leg->positionErrorMax.load()) : nullptr;
            if (leg->wavPath.empty())
                json["wav"] = nullptr;
            else
                json["wav"] = {{"path", leg->wavPath}, {"frames", leg->wavFrames}, {"error", leg->wavError}};
            return json;
        };
        // An ordered_json keeps the keys in the order they are added here.
        nlohmann::ordered_json summary;
        summary["ok"] = ok;
        summary["mode"] = mode;
        summary["device"] = name;
        summary["format"] = primary.pin.format.Describe();
        summary["virtual_time"] = options.virtualTime;
        summary["drift_ppm"] = options.driftPpm;
        summary["feedback_loss_percent"] = options.feedbackLossPercent;
        summary["audio_seconds"] = options.seconds;
        summary["frames_expected"] = primary.framesExpected;
        summary["frames_sent"] = framesSent;
        summary["frames_received"] = framesReceived;
        summary["sequence_breaks"] = breaks;
        summary["underruns"] = underruns;
        summary["overruns"] = overruns;
        summary["position_errors"] = positionErrors;
        summary["position_error_max_frames"] = optional(positionErrorMax);
        summary["feedback_min"] = optional(feedback.min);
        summary["feedback_max"] = optional(feedback.max);
        // Null without a render stream or a feedback endpoint, as there is then no value for the
        // unit to describe.
        summary["feedback_units"] = feedback.present && render ? nlohmann::ordered_json(feedbackUnits) : nullptr;
        summary["feedback_packets_lost"] = feedbackLost;
        summary["transfers_in_flight_max"] = optional(transfersInFlightMax);
        summary["transfers_in_flight_counted"] = inFlightCounted;
        summary["allocations_after_warmup"] = allocationsAfterWarmUp;
        summary["warmup_seconds"] = warmUpSeconds;
        summary["render_recoveries"] = renderEngine.Recoveries;
        summary["feedback_reads_failed"] = renderEngine.FeedbackReadsFailed;
        summary["capture_packets_dropped"] = driver.CapturePacketsDropped;
        summary["capture_recoveries"] = captureEngine.Recoveries;
        summary["capture_chains_starved"] = captureEngine.ChainsStarved;
        summary["device_frames_dropped"] = deviceFramesDropped;
        summary["device_overrun_frames"] = render ? render->deviceDroppedFrames : 0;
        summary["cpu_seconds"] = cpuSeconds;
        summary["render"] = legJson(render);
        summary["capture"] = legJson(capture);
        summary["engine_violations"] = engineViolations;
        summary["left_at_exit"] = violations;
        if (options.trace)
            summary["trace"] = trace;
        // The only thing a completed JSON run writes to stdout; progress goes to stderr, and the
        // table below is never reached.
        fmt::print("{}\n", summary.dump(2));
        return ok ? 0 : 1;
    }

    auto orNone = [](const auto& value, const char* none) { return value ? Format("{}", *value) : std::string(none); };
    std::vector<std::pair<std::string, std::string>> rows = {
        {"device", name},
        {"format", primary.pin.format.Describe()},
        {"time", options.virtualTime ? "virtual" : "real"},
        {"drift_ppm", Format("{}", options.driftPpm)},
        {"feedback_loss_percent", Percent(options.feedbackLossPercent)},
        {"audio_seconds", Format("{}", options.seconds)},
        {"frames_expected", Format("{}", primary.framesExpected)},
        {"frames_sent", Format("{}", framesSent)},
        {"frames_received", Format("{}", framesReceived)},
        {"sequence_breaks", Format("{}", breaks)},
        {"underruns", Format("{}", underruns)},
        {"overruns", Format("{}", overruns)},
        {"position_errors", Format("{}", positionErrors)},
        {"position_error_max_frames", orNone(positionErrorMax, "no position taken")},
        {"feedback_min", feedback.min ? Format("0x{:08X} ({})", *feedback.min, feedbackUnits)
                                      : std::string(!render            ? "no render stream"
                                                    : feedback.present ? "no value answered"
                                                                       : "no feedback endpoint")},
        {"feedback_max", feedback.max ? Format("0x{:08X} ({})", *feedback.max, feedbackUnits)
                                      : std::string(!render            ? "no render stream"
                                                    : feedback.present ? "no value answered"
                                                                       : "no feedback endpoint")},
        {"feedback_packets_lost", Format("{}", feedbackLost)},
        {"transfers_in_flight_max", orNone(transfersInFlightMax, "none") + " (" + inFlightCounted + ")"},
        {"allocations_after_warmup", Format("{} (pool, after {} s)", allocationsAfterWarmUp, warmUpSeconds)},
        {"render_recoveries", Format("{}", renderEngine.Recoveries)},
        {"feedback_reads_failed", Format("{}", renderEngine.FeedbackReadsFailed)},
        {"capture_packets_dropped", Format("{}", driver.CapturePacketsDropped)},
        {"capture_recoveries", Format("{}", captureEngine.Recoveries)},
        {"capture_chains_starved", Format("{}", captureEngine.ChainsStarved)},
        {"device_frames_dropped", Format("{}", deviceFramesDropped)},
        {"device_overrun_frames", Format("{}", render ? render->deviceDroppedFrames : 0)},
        {"cpu_seconds", Format("{:.3f}", cpuSeconds)},
    };
    for (const auto& leg : legs)
    {
        const std::string prefix = std::string(leg->Name()) + " ";
        // With a single direction these rows would only repeat the totals above, so they are added
        // for duplex runs alone.
        if (options.mode == StreamMode::Duplex)
        {
            rows.push_back({prefix + "format", leg->pin.format.Describe()});
            rows.push_back({prefix + "frames_sent", Format("{}", leg->framesSent)});
            rows.push_back({prefix + "frames_received", Format("{}", leg->framesReceived)});
            rows.push_back({prefix + "sequence_breaks", Format("{}", leg->sequenceBreaks)});
            rows.push_back({prefix + "ok", leg->ok ? "yes" : "NO"});
        }
        // Added in every mode. A failed file shows its error in place of the frame count.
        if (!leg->wavPath.empty())
            rows.push_back({prefix + "wav", leg->wavError.empty()
                                                ? Format("{} ({} frames)", leg->wavPath, leg->wavFrames)
                                                : Format("{}: FAILED: {}", leg->wavPath, leg->wavError)});
    }
    rows.push_back({"ok", ok ? "yes" : "NO"});
    // The longest name sets the column width, so the rows have to be complete before the first is
    // printed.
    size_t width = 0;
    for (const auto& row : rows)
        width = std::max(width, row.first.size());
    for (const auto& row : rows)
        fmt::print("  {:<{}}  {}\n", row.first, width, row.second);
    for (const std::string& violation : engineViolations)
        fmt::print("  ENGINE: {}\n", violation);
    for (const std::string& violation : violations)
        fmt::print("  LEFT AT EXIT: {}\n", violation);
    if (options.trace)
    {
        fmt::print("\ntrace ({} events):\n", trace.size());
        for (const std::string& line : trace)
            fmt::print("  {}\n", line);
    }
    // One clause per direction in the order of legs, for example "the capture stream was unbroken,
    // the render stream was BROKEN".
    std::string verdict;
    for (const auto& leg : legs)
        Append(verdict, "{}the {} stream was {}", verdict.empty() ? "" : ", ", leg->Name(),
               leg->ok ? "unbroken" : "BROKEN");
    fmt::print("\n{}\n", verdict);
    // Also counts what was left at exit, so the status can be 1 even when the line above calls
    // every stream unbroken.
    return ok ? 0 : 1;
}

} // namespace zolvasim
