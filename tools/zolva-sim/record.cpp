/*
 * Records from a simulated USB audio device through the driver and judges whether the capture
 * stream stayed whole. Record builds a machine, loads the driver, plugs in the device, picks a
 * capture pin with FindCapturePin, opens a stream on it and lets RunWithProgress advance the
 * machine for the requested time. Counters from the stream, the driver and the device are gathered
 * in a Result while the machine still exists, and teardown then adds what was left behind. The
 * verdict and the report, as JSON or as a text table, are made from those copies afterwards. A
 * setup step that fails ends the run early through Refuse.
 */
#include "tools/zolva-sim/record.h"

#include "driver/adapter/adapter.h"
#include "platform/portcls/port_class.h"
#include "platform/trace/sink.h"
#include "sim/devices/capture_source.h"
#include "sim/machine.h"
#include "sim/pnp/endpoint_format.h"
#include "tools/zolva-sim/text.h"
#include "tools/zolva-sim/wave_report.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zolvasim
{
namespace
{

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
// The last slice may be shorter: RunWithProgress cuts it to the time that remains.
constexpr platform::Ticks kSlice = 100 * platform::kTicksPerMillisecond; // between progress updates

// Seconds of CPU time the whole process (every thread, the simulated device's included) used.
double ProcessCpuSeconds()
{
    // A single reading means little here; Record takes one before and one after the stream and
    // reports the difference.
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string Hex(NTSTATUS status)
{
    // NTSTATUS is signed and failure codes are negative, so without the cast they would print with
    // a minus sign. STATUS_UNSUCCESSFUL comes out as 0xC0000001.
    return Format("0x{:08X}", static_cast<unsigned>(status));
}

// A device that cannot record: the reason on standard error and, with --json, in the summary.
int Refuse(const std::string& message, bool json)
{
    // The message goes to standard error even with --json, so standard output carries nothing but
    // the JSON object. The return value is the exit code, which lets callers write "return
    // Refuse(...)".
    fmt::print(stderr, "zolva-sim: record: {}\n", message);
    if (json)
        fmt::print("{}\n", nlohmann::ordered_json{{"ok", false}, {"refused", message}}.dump(2));
    return 1;
}

// The capture pin of the device's "Wave" filter and the format to record in: the one asked
// for, else the endpoint's own.
struct CapturePin
{
    std::u16string link;
    ULONG pinId = 0;
    sim::audio::StreamFormat format;
};

// The first capture pin found wins, in the order the subdevices and their pins are listed. The
// result is empty when no enabled "Wave" subdevice with a description has one.
std::optional<CapturePin> FindCapturePin(PDEVICE_OBJECT pdo, const std::optional<StreamFormat>& asked)
{
    for (const platform::portcls::SubdeviceInfo& subdevice : platform::portcls::ListSubdevices(pdo))
    {
        // The description is tested here because the loop below dereferences it.
        if (subdevice.name != u"Wave" || !subdevice.enabled || !subdevice.description)
            continue;
        for (const sim::pnp::EndpointPin& pin : sim::pnp::EndpointPinsOf(*subdevice.description))
        {
            if (!pin.capture)
                continue;
            // The link is stored as a string of its own, so the result stays usable after the
            // subdevice list is gone.
            CapturePin found{subdevice.symbolicLink, pin.pinId, {}};
            if (asked)
            {
                // The asked format gives only one bit count, which goes in as the container size;
                // the valid-bits field is left at 0. It is not checked against the pin here, so an
                // unsupported format shows up when Record opens the stream.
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

// Declared outside the machine's scope in Record and filled inside it, so the numbers outlive the
// machine they came from. Counters that could not be read keep their zero.
struct Result
{
    std::string format;
    uint32_t rate = 0; // Hz
    uint64_t framesExpected = 0;
    sim::audio::StreamStats stream{};
    std::vector<std::string> streamViolations;
    StreamStatistics driver{};
    CaptureEngineStatistics engine{};
    uint64_t deviceFramesDropped = 0;
    double cpuSeconds = 0;
};

// Runs the machine for `ticks` in slices, with a progress line on a terminal's standard error
// for runs longer than a second.
void RunWithProgress(sim::Machine& machine, platform::Ticks ticks, const sim::audio::Stream& stream)
{
    // Both conditions matter: when standard error is redirected, the carriage returns would only
    // clutter the output.
    const bool progress = ticks > platform::Ticks(1000) * platform::kTicksPerMillisecond && ::isatty(2) == 1;
    const double total = static_cast<double>(ticks) / (1000.0 * platform::kTicksPerMillisecond);
    platform::Ticks done = 0;
    while (done < ticks)
    {
        // A run of 250 ms goes in steps of 100, 100 and 50 ms, so the machine runs for exactly the
        // requested ticks. With zero ticks the loop does not run at all.
        const platform::Ticks step = std::min(kSlice, ticks - done);
        machine.RunFor(step);
        done += step;
        if (progress)
            fmt::print(stderr, "\rrecording {:.1f} / {:.1f} s, {} frames received",
                       static_cast<double>(done) / (1000.0 * platform::kTicksPerMillisecond), total,
                       stream.Stats().framesRead);
    }
    // Overwrites the progress line with 70 blanks and returns to column one, so the report starts
    // on a clean line.
    if (progress)
        fmt::print(stderr, "\r{:<70}\r", "");
}

} // namespace

// Returns 0 when the stream was judged whole and 1 otherwise, including each refusal.
int Record(const std::function<std::shared_ptr<sim::devices::UsbDevice>()>& make, const std::string& name,
           const RecordOptions& options)
{
    sim::Machine::SetViolationReporter([](const std::string&) {}); // collected from Teardown below
    Result result;
    std::vector<std::string> violations;
    std::vector<std::string> trace;
    {
        // This scope bounds the machine's life. Whatever the report needs must be copied to the
        // variables declared above before it closes.
        sim::Machine::Options machineOptions;
        machineOptions.mode = options.virtualTime ? platform::Clock::Mode::Virtual : platform::Clock::Mode::Real;
        sim::Machine machine(machineOptions);
        NTSTATUS status = machine.Pnp().LoadDriver(DriverEntry, kService);
        if (!NT_SUCCESS(status))
            return Refuse("loading the driver failed: " + Hex(status), options.json);
        // The drift is set before the device is plugged in, so it applies from the first frame. A
        // device without a capture side is left alone here and refused later, if no capture pin is
        // found.
        std::shared_ptr<sim::devices::UsbDevice> device = make();
        // Render and capture of one clock share it: the drift holds for both.
        if (std::optional<sim::devices::CaptureSide> side = sim::devices::CaptureSide::Of(*device))
            side->clock->SetPpm(options.driftPpm);
        // Starts as a failure, so success has to be reported by PlugAndStart. Two outcomes are
        // told apart below: no device object at all, and a device object whose start failed.
        NTSTATUS started = STATUS_UNSUCCESSFUL;
        PDEVICE_OBJECT pdo = machine.Pnp().PlugAndStart(device, {}, &started);
        if (pdo == nullptr)
            return Refuse("the bus refused " + name, options.json);
        if (!NT_SUCCESS(started))
            return Refuse(Format("the driver refuses {}: its start failed with {}", name, Hex(started)), options.json);
        std::optional<CapturePin> pin = FindCapturePin(pdo, options.format);
        if (!pin)
            return Refuse(name + " has no capture direction: its \"Wave\" filter has no capture pin", options.json);
        result.format = pin->format.Describe();
        result.rate = pin->format.sampleRate;
        status = machine.Audio().Start();
        if (!NT_SUCCESS(status))
            return Refuse("starting the audio engine failed: " + Hex(status), options.json);
        std::unique_ptr<sim::audio::Stream> stream;
        status =
            machine.Audio().OpenStream(pin->link, pin->pinId, pin->format, sim::audio::Direction::Capture, &stream);
        if (!NT_SUCCESS(status))
            return Refuse(Format("opening the capture pin for {} failed: {}", result.format, Hex(status)),
                          options.json);

        // The measured span covers running and closing the stream; loading the driver, starting
        // the device and teardown stay out of it.
        const double cpuBefore = ProcessCpuSeconds();
        status = stream->Run();
        if (!NT_SUCCESS(status))
            return Refuse(Format("running the capture stream failed: {}", Hex(status)), options.json);
        const auto ticks = static_cast<platform::Ticks>(
            std::llround(options.seconds * 1000.0 * static_cast<double>(platform::kTicksPerMillisecond)));
        RunWithProgress(machine, ticks, *stream);
        // The counters are read before the stream is closed and the engine stopped, so they
        // describe the recording and not its shutdown.
        result.stream = stream->Stats();
        result.streamViolations = stream->Violations();
        // For example, 2.5 s at 48000 Hz gives 120000 frames.
        result.framesExpected = static_cast<uint64_t>(std::llround(options.seconds * pin->format.sampleRate));
        // AdapterOf hands back a reference that must be released here, before teardown. If it
        // returns null, the driver and engine counters stay at zero.
        if (CAdapterUsbAudio* adapter = AdapterOf(pdo))
        {
            result.driver = adapter->GetModel().GetStreamStatistics();
            result.engine = adapter->GetCaptureEngineStatistics();
            adapter->Release();
        }
        if (std::optional<sim::devices::CaptureSide> side = sim::devices::CaptureSide::Of(*device))
            result.deviceFramesDropped = side->source->Stats().framesDropped;
        stream->Close();
        result.cpuSeconds = ProcessCpuSeconds() - cpuBefore;
        machine.Audio().Stop();
        // The snapshot is taken ahead of Teardown, so events from the teardown itself are not in
        // the trace.
        if (options.trace)
        {
            for (const auto& event : platform::trace::Snapshot())
                trace.push_back(platform::trace::Format(event));
        }
        // Comes last, after the stream is closed and the engine stopped, so that these do not
        // count as left behind.
        violations = machine.Teardown();
    }

    // The stream starts one notification interval and the driver's transfers behind the device:
    // up to 50 ms of frames may still be on their way, and the clock's drift adds or takes its
    // share.
    const sim::audio::StreamStats& s = result.stream;
    const double rate = result.rate;
    // The drift's sign does not matter, as the same slack is used on both sides. For 10 s at 48000
    // Hz and 100 ppm it is 2400 + 48 = 2448 frames, so 477552 to 482448 received frames pass.
    const auto slack =
        static_cast<uint64_t>(std::ceil(rate * 0.050 + result.framesExpected * std::fabs(options.driftPpm) / 1e6));
    // The slack is added to the received count instead of being subtracted from the expected one,
    // because these are unsigned: at 0.01 s and 48000 Hz, 480 - 2400 would wrap around to a huge
    // number.
    const bool framesHeld =
        s.framesRead + slack >= result.framesExpected && s.framesRead <= result.framesExpected + slack;
    // Position errors, stream violations and the drop, recovery and starvation counters are
    // reported but do not change the verdict.
    const bool ok = framesHeld && s.sequenceBreaks == 0 && s.overruns == 0 && violations.empty();

    if (options.json)
    {
        // The ordered type keeps the keys in the order they are inserted below.
        nlohmann::ordered_json summary;
        summary["ok"] = ok;
        summary["device"] = name;
        summary["format"] = result.format;
        summary["virtual_time"] = options.virtualTime;
        summary["drift_ppm"] = options.driftPpm;
        summary["audio_seconds"] = options.seconds;
        summary["frames_expected"] = result.framesExpected;
        summary["frames_received"] = s.framesRead;
        summary["sequence_breaks"] = s.sequenceBreaks;
        summary["overruns"] = s.overruns;
        summary["position_errors"] = s.positionErrors;
        summary["position_error_max_frames"] = nullptr; // the engine counts position errors, not their size
        summary["capture_packets_dropped"] = result.driver.CapturePacketsDropped;
        summary["capture_recoveries"] = result.engine.Recoveries;
        summary["capture_chains_starved"] = result.engine.ChainsStarved;
        summary["device_frames_dropped"] = result.deviceFramesDropped;
        summary["cpu_seconds"] = result.cpuSeconds;
        summary["engine_violations"] = result.streamViolations;
        summary["left_at_exit"] = violations;
        if (options.trace)
            summary["trace"] = trace;
        fmt::print("{}\n", summary.dump(2));
        return ok ? 0 : 1;
    }

    // Holds the same values as the JSON summary, under partly different labels; a new counter has
    // to be added in both places.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"device", name},
        {"format", result.format},
        {"time", options.virtualTime ? "virtual" : "real"},
        {"drift_ppm", Format("{}", options.driftPpm)},
        {"audio_seconds", Format("{}", options.seconds)},
        {"frames_expected", Format("{}", result.framesExpected)},
        {"frames_received", Format("{}", s.framesRead)},
        {"sequence_breaks", Format("{}", s.sequenceBreaks)},
        {"overruns", Format("{}", s.overruns)},
        {"position_errors", Format("{}", s.positionErrors)},
        {"position_error_max_frames", "not measured by the engine"},
        {"capture_packets_dropped", Format("{}", result.driver.CapturePacketsDropped)},
        {"capture_recoveries", Format("{}", result.engine.Recoveries)},
        {"capture_chains_starved", Format("{}", result.engine.ChainsStarved)},
        {"device_frames_dropped", Format("{}", result.deviceFramesDropped)},
        {"cpu_seconds", Format("{:.3f}", result.cpuSeconds)},
        {"ok", ok ? "yes" : "NO"},
    };
    // The longest label sets the column: position_error_max_frames makes it 25 characters wide,
    // and shorter labels are padded to that.
    size_t width = 0;
    for (const auto& row : rows)
        width = std::max(width, row.first.size());
    for (const auto& row : rows)
        fmt::print("  {:<{}}  {}\n", row.first, width, row.second);
    // These come from the open stream, while the ones below were found by the machine's teardown;
    // only the latter make the run fail.
    for (const std::string& violation : result.streamViolations)
        fmt::print("  ENGINE: {}\n", violation);
    for (const std::string& violation : violations)
        fmt::print("  LEFT AT EXIT: {}\n", violation);
    if (options.trace)
    {
        fmt::print("\ntrace ({} events):\n", trace.size());
        for (const std::string& line : trace)
            fmt::print("  {}\n", line);
    }
    fmt::print("\n{}\n", ok ? "the capture stream was unbroken" : "the capture stream was BROKEN");
    return ok ? 0 : 1;
}

} // namespace zolvasim
