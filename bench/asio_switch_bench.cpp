// The kernel ASIO buffer switch in real time: a client in its own process drives the driver's
// pins as the ASIO driver does (tests/support/asio_pin_client.h), 2 inputs and 2 outputs at
// 48 kHz, on the default device started by Plug and Play on a real-time machine.
//
// SwitchWake/32 (32 frames per half, about 1500 switches a second):
//   switch_wake_p50_us, switch_wake_p99_us  from the kernel's KeSetEvent of the client's buffer
//                        event (time-stamped by the dispatcher's event-set hook) until the
//                        client's switch thread runs (the client's time stamp right after its
//                        wait returned), in microseconds, over kWakeSamples wakes.
//   futex_wake_p99_us    the same for a bare futex: one std::thread stores and wakes, another
//                        waits, at the switch's pace, as many samples, in the same run.
// Stream/32, Stream/64, Stream/256 (frames per half), $ZOLVA_ASIO_BENCH_SECONDS each (30):
//   late_switches_N      switches the client was late for: the SwitchCount the wakes after
//                        the first read above 1 (switches missed), plus replies (output-ready)
//                        that returned after the next switch had happened.
//   lost_samples_N       frames lost: those the device's counter skipped in the client's input
//                        halves, those the client's counter skipped at the device's sink or
//                        that other data took the place of there, and those the sink wanted
//                        while it ran empty (one frame of both channels counts once).
// Both figures are counted from the start of streaming to its end.
#include "driver/adapter/adapter.h"
#include "platform/clock/clock.h"
#include "platform/km/object_manager.h"
#include "platform/portcls/port_class.h"
#include "sim/devices/capture_source.h"
#include "sim/devices/device_models.h"
#include "sim/devices/render_sink.h"
#include "sim/devices/sequence_pattern.h"
#include "sim/machine.h"
#include "sim/pnp/endpoint_format.h"
#include "tests/support/asio_pin_client.h"

#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
constexpr platform::Ticks kMs = platform::kTicksPerMillisecond;
constexpr uint32_t kRate = 48000;
constexpr size_t kWakeSamples = 5000;
constexpr uint64_t kWakeWarmUp = 200;        // wakes left out while the stream settles
constexpr platform::Ticks kLook = 100 * kMs; // how often the sink's frames are followed

unsigned StreamSeconds()
{
    const char* text = std::getenv("ZOLVA_ASIO_BENCH_SECONDS");
    if (text == nullptr)
        return 30;
    const long seconds = std::strtol(text, nullptr, 10);
    return seconds > 0 ? unsigned(seconds) : 30;
}

uint64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

double Percentile(std::vector<uint64_t> values, double fraction)
{
    if (values.empty())
        return 0;
    const size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(index), values.end());
    return double(values[index]);
}

// Follows the sequence counter (sequence_pattern.h) through a stream of frames after its
// leading silence, against the highest counter it has seen. A frame ahead of the next one
// loses the frames it skips, and a frame whose channels are not a fixed step apart is lost
// itself, so a half skipped costs its frames once, not every frame after it. A frame at or
// behind the next one (a half read or played twice, stale data, silence in the middle) is a
// lost frame where it took a frame's place (`staleIsLost`: at the device, which played it);
// where it was only read again (the client's inputs) it is a break alone.
class CounterFollower
{
public:
    CounterFollower(unsigned channels, unsigned validBits, bool staleIsLost)
        : m_channels(channels), m_staleIsLost(staleIsLost),
          m_mask(validBits >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << validBits) - 1),
          m_step(validBits > 4 ? uint32_t{1} << (validBits - 4) : 1)
    {
    }

    void Frame(const uint32_t* counters)
    {
        if (!m_started)
        {
            bool silent = true;
            for (unsigned c = 0; c < m_channels; ++c)
                silent = silent && counters[c] == 0;
            if (silent)
                return;
            m_started = true;
            m_highest = (counters[0] - 1) & m_mask;
        }
        ++m_frames;
        bool skewed = false;
        for (unsigned c = 1; c < m_channels; ++c)
            skewed = skewed || counters[c] != ((counters[0] + c * m_step) & m_mask);
        // Distance from the next counter, modulo the counter's range: the lower half ahead.
        const uint32_t ahead = (counters[0] - m_highest - 1) & m_mask;
        if (skewed || ahead > m_mask / 2)
        {
            m_lost += skewed || m_staleIsLost ? 1 : 0;
            ++m_breaks;
            if (ahead == 0)
                m_highest = counters[0];
            return;
        }
        m_lost += ahead;
        m_breaks += ahead != 0 ? 1 : 0;
        m_highest = counters[0];
    }

    uint64_t Frames() const { return m_frames; }
    uint64_t Lost() const { return m_lost; }
    uint64_t Breaks() const { return m_breaks; }

private:
    const unsigned m_channels;
    const bool m_staleIsLost;
    const uint32_t m_mask;
    const uint32_t m_step;
    bool m_started = false;
    uint32_t m_highest = 0;
    uint64_t m_frames = 0;
    uint64_t m_lost = 0;
    uint64_t m_breaks = 0;
};

// The counter in the top `validBits` bits of a sample of `slotBits` bits.
uint32_t CounterOf(uint32_t sample, unsigned slotBits, unsigned validBits)
{
    return (sample << (32 - slotBits)) >> (32 - validBits);
}

// The KeSetEvent time stamps of the client's buffer event: the first signal since the switch
// thread last took one (a later signal before that is a switch the thread was late for).
struct SignalStamps
{
    std::atomic<platform::Ticks> first{0};
};

SignalStamps g_stamps; // outlives every hook call (static)

void OnBufferEventSet(void* context)
{
    auto* stamps = static_cast<SignalStamps*>(context);
    platform::Ticks none = 0;
    stamps->first.compare_exchange_strong(none, std::max<platform::Ticks>(platform::Clock::Get().Now(), 1));
}

struct Figures
{
    std::vector<uint64_t> wakeTicks; // signal to running, machine ticks (100 ns)
    uint64_t unstamped = 0;          // wakes that found no signal time stamp
    uint64_t wakes = 0;
    uint64_t missedSwitches = 0;
    uint64_t lateReplies = 0;
    uint64_t emptyWakes = 0;
    uint64_t timeouts = 0;
    uint64_t outputReadyFailures = 0;
    uint64_t inputFrames = 0;
    uint64_t inputLost = 0;
    uint64_t inputBreaks = 0;
    uint64_t outputFrames = 0;
    uint64_t outputLost = 0;
    uint64_t outputBreaks = 0;
    uint64_t underrunFrames = 0;
    uint64_t underruns = 0;
    uint64_t sinkOverrunFrames = 0; // frames the sink dropped above its capacity
    uint64_t captureDropped = 0;    // frames the device produced and did not send
    uint64_t unfollowed = 0;        // sink frames dropped from its history before they were followed
    // When the device first lost a frame (at its sink or at its capture end), seconds after
    // the start to a look's precision; -1: never.
    double firstLossSeconds = -1;
    double seconds = 0;
    std::vector<std::string> problems;

    uint64_t LateSwitches() const { return missedSwitches + lateReplies; }
    uint64_t LostSamples() const { return inputLost + outputLost + underrunFrames; }
};

// What one run does: stream for `seconds`, or until `wakeSamples` wakes were time-stamped.
struct RunPlan
{
    ULONG halfFrames = 32;
    unsigned seconds = 30;
    size_t wakeSamples = 0;
};

// One 2 in + 2 out run on a fresh real-time machine: the client's inputs are followed and
// its outputs carry its own counter (independent of the inputs, so a loss shows where it
// happens), which the device's sink is followed for.
void RunStream(const RunPlan& plan, Figures& f)
{
    sim::Machine::Options machineOptions;
    machineOptions.mode = platform::Clock::Mode::Real;
    sim::Machine machine(machineOptions);
    if (!NT_SUCCESS(machine.Pnp().LoadDriver(DriverEntry, kService)))
    {
        f.problems.push_back("loading the driver failed");
        return;
    }
    std::shared_ptr<sim::devices::UsbDevice> device = sim::devices::models::DefaultUac20Duplex();
    std::optional<sim::devices::RenderSide> render = sim::devices::RenderSide::Of(*device);
    std::optional<sim::devices::CaptureSide> capture = sim::devices::CaptureSide::Of(*device);
    NTSTATUS started = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo = machine.Pnp().PlugAndStart(device, {}, &started);
    std::optional<test::AsioPinSetup> capturePin;
    std::optional<test::AsioPinSetup> renderPin;
    std::u16string link;
    if (pdo != nullptr && NT_SUCCESS(started))
    {
        for (const platform::portcls::SubdeviceInfo& subdevice : platform::portcls::ListSubdevices(pdo))
        {
            if (!subdevice.enabled || !subdevice.description)
                continue;
            link = subdevice.symbolicLink;
            for (const sim::pnp::EndpointPin& pin : sim::pnp::EndpointPinsOf(*subdevice.description))
            {
                const sim::pnp::EndpointFormat chosen = sim::pnp::ChooseEndpointFormat(pin);
                const sim::audio::StreamFormat format{chosen.channels, chosen.containerBits, chosen.validBits, kRate};
                if (chosen.channels >= 2)
                    (pin.capture ? capturePin : renderPin) = test::AsioPinSetup{pin.pinId, format, {0, 1}};
            }
            break;
        }
    }
    if (!render || !capture || !capturePin || !renderPin)
    {
        f.problems.push_back("the device did not start with a render and a capture pin of 2 channels");
        return;
    }
    const unsigned inputBits = capturePin->format.ValidBits();
    const unsigned outputBits = renderPin->format.ValidBits();

    platform::km::Process& host = machine.Kernel().CreateProcess("asio host");
    auto client = std::make_unique<test::AsioPinClient>(host);
    CounterFollower inputs(2, inputBits, false);
    CounterFollower outputs(2, outputBits, true);
    uint64_t frame = 0;             // of the client's output counter
    std::atomic<size_t> stamped{0}; // f.wakeTicks.size(), for the controlling thread
    std::atomic<uint64_t> lateReplies{0};
    std::atomic<uint64_t> missed{0};
    std::atomic<uint64_t> unstamped{0};
    f.wakeTicks.reserve(plan.wakeSamples);

    test::AsioPinClientOptions options;
    options.symbolicLink = link;
    options.capture = capturePin;
    options.render = renderPin;
    options.halfFrames = plan.halfFrames;
    options.sampleType = AsioShared::ASIOSTInt32LSB;
    // Runs on the switch thread right after the headers were read: the wake's time stamp first,
    // then the inputs checked and the outputs written. Nothing here allocates.
    options.process = [&](const test::AsioSwitchInfo& info) {
        const platform::Ticks signalled = g_stamps.first.exchange(0);
        // The first wake reads 2 by design: the block starts with SwitchCount 1 (CurrentHalf 1)
        // and the first filled half adds one.
        if (info.wake != 0 && info.switchCount > 1)
            missed.fetch_add(info.switchCount - 1, std::memory_order_relaxed);
        if (signalled == 0)
            unstamped.fetch_add(1, std::memory_order_relaxed);
        else if (info.wake >= kWakeWarmUp && f.wakeTicks.size() < plan.wakeSamples)
        {
            f.wakeTicks.push_back(info.woke > signalled ? info.woke - signalled : 0);
            stamped.store(f.wakeTicks.size(), std::memory_order_release);
        }
        for (ULONG i = 0; i < plan.halfFrames; ++i)
        {
            uint32_t counters[2];
            for (unsigned c = 0; c < 2; ++c)
            {
                uint32_t sample;
                std::memcpy(&sample, static_cast<uint8_t*>(client->InputHalf(c, info.bufferIndex)) + 4 * i, 4);
                counters[c] = CounterOf(sample, 32, inputBits);
            }
            inputs.Frame(counters);
        }
        for (unsigned c = 0; c < 2; ++c)
        {
            auto* out = static_cast<uint8_t*>(client->OutputHalf(c, info.bufferIndex));
            for (ULONG i = 0; i < plan.halfFrames; ++i)
            {
                const uint32_t sample = sim::devices::SequenceSample(frame + i, c, 32, outputBits);
                std::memcpy(out + 4 * i, &sample, 4);
            }
        }
        frame += plan.halfFrames;
    };
    // After output-ready: a switch since the wake means the reply came after it.
    options.onSwitch = [&](const test::AsioSwitchInfo&) {
        if (client->CaptureHeader()->SwitchCount != 0)
            lateReplies.fetch_add(1, std::memory_order_relaxed);
    };

    NTSTATUS status = client->Open(options);
    PVOID event = nullptr;
    if (NT_SUCCESS(status))
    {
        platform::km::ProcessScope scope(host);
        status = ObReferenceObjectByHandle(client->EventHandle(), SYNCHRONIZE, *ExEventObjectType, KernelMode, &event,
                                           nullptr);
    }
    if (!NT_SUCCESS(status))
    {
        f.problems.push_back("opening the client failed: " + std::to_string(status));
        return;
    }
    g_stamps.first = 0;
    platform::km::SetEventSetHook(static_cast<PRKEVENT>(event), OnBufferEventSet, &g_stamps);

    const sim::devices::RenderSinkStats sinkBefore = render->sink->Stats();
    const sim::devices::CaptureSourceStats sourceBefore = capture->source->Stats();
    uint64_t next = 0; // the sink's next frame to follow
    auto followSink = [&] {
        const sim::devices::DecodedFrames decoded = render->sink->DecodedFrom(next);
        const unsigned slotBits = 8u * render->sink->Format().slotBytes;
        if (decoded.Frames() == 0 || slotBits == 0 || decoded.channels < 2)
            return;
        f.unfollowed += decoded.first - std::min(decoded.first, next);
        for (uint64_t i = 0; i < decoded.Frames(); ++i)
        {
            uint32_t counters[2];
            for (unsigned c = 0; c < 2; ++c)
                counters[c] = CounterOf(uint32_t(decoded.samples[i * decoded.channels + c]), slotBits, outputBits);
            outputs.Frame(counters);
        }
        next = decoded.first + decoded.Frames();
    };

    // Frames the device has lost, from the controlling thread's view: the sink's jumps and
    // underruns, the capture end's drops.
    auto deviceLost = [&] {
        return outputs.Lost() + render->sink->Stats().underrunFrames - sinkBefore.underrunFrames +
               capture->source->Stats().framesDropped - sourceBefore.framesDropped;
    };

    const platform::Ticks start = machine.Clock().Now();
    status = client->Start();
    if (!NT_SUCCESS(status))
        f.problems.push_back("starting the client failed: " + std::to_string(status));
    const platform::Ticks limit = platform::Ticks(plan.seconds) * 1000 * kMs;
    while (NT_SUCCESS(status) && client->ThreadRunning() && !client->Stats().threadEnded &&
           machine.Clock().Now() - start < limit)
    {
        machine.RunFor(kLook);
        followSink();
        if (f.firstLossSeconds < 0 && deviceLost() != 0)
            f.firstLossSeconds = double(machine.Clock().Now() - start) / double(platform::kTicksPerSecond);
        if (plan.wakeSamples != 0 && stamped.load(std::memory_order_acquire) >= plan.wakeSamples)
            break;
    }
    // The sink's frames and counters up to here; what it gets while the pins step down is not
    // streaming.
    const test::AsioPinClientStats stats = client->Stats();
    const sim::devices::RenderSinkStats sink = render->sink->Stats();
    const sim::devices::CaptureSourceStats source = capture->source->Stats();
    f.seconds = double(machine.Clock().Now() - start) / double(platform::kTicksPerSecond);
    if (client->Stop() != STATUS_SUCCESS)
        f.problems.push_back("stopping the client failed");
    platform::km::SetEventSetHook(nullptr, nullptr, nullptr);
    ObDereferenceObject(event);
    if (client->Close() != STATUS_SUCCESS)
        f.problems.push_back("closing the client failed");

    if (stats.threadEnded && NT_SUCCESS(status))
        f.problems.push_back("the switch thread ended early (time-outs " + std::to_string(stats.timeouts) +
                             ", error status " + std::to_string(stats.errorStatus) + ")");
    f.wakes = stats.wakes;
    f.missedSwitches = missed.load();
    f.emptyWakes = stats.emptyWakes;
    f.timeouts = stats.timeouts;
    f.outputReadyFailures = stats.outputReadyFailures;
    f.lateReplies = lateReplies.load();
    f.unstamped = unstamped.load();
    f.inputFrames = inputs.Frames();
    f.inputLost = inputs.Lost();
    f.inputBreaks = inputs.Breaks();
    f.outputFrames = outputs.Frames();
    f.outputLost = outputs.Lost();
    f.outputBreaks = outputs.Breaks();
    f.underrunFrames = sink.underrunFrames - sinkBefore.underrunFrames;
    f.underruns = sink.underruns - sinkBefore.underruns;
    f.sinkOverrunFrames = sink.overrunFrames - sinkBefore.overrunFrames;
    f.captureDropped = source.framesDropped - sourceBefore.framesDropped;
    if (plan.wakeSamples == 0 && (f.inputFrames == 0 || f.outputFrames == 0))
        f.problems.push_back("the counters never reached the client's inputs or the device's sink");

    client.reset();
    render.reset();
    capture.reset();
    device.reset();
    machine.Teardown();
}

// A bare futex wake between two std::threads, `samples` times at `period` nanoseconds:
// the signaller stamps the time, stores the next value and wakes; the waiter stamps the
// time right after its wait returns. Nanoseconds from stamp to stamp.
std::vector<uint64_t> FutexWakes(size_t samples, uint64_t periodNs)
{
    std::vector<uint64_t> wakes;
    wakes.reserve(samples);
    alignas(64) std::atomic<uint32_t> word{0};
    std::atomic<uint64_t> stamp{0};
    std::thread waiter([&] {
        uint32_t seen = 0;
        while (seen < samples) // wakes the signaller made twice before the waiter ran count once
        {
            uint32_t now = word.load(std::memory_order_acquire);
            while (now == seen)
            {
                syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
                now = word.load(std::memory_order_acquire);
            }
            const uint64_t woke = MonotonicNs();
            wakes.push_back(woke - stamp.load(std::memory_order_relaxed));
            seen = now;
        }
    });
    std::thread signaller([&] {
        timespec due{};
        clock_gettime(CLOCK_MONOTONIC, &due);
        for (size_t i = 0; i < samples; ++i)
        {
            const uint64_t dueNs = uint64_t(due.tv_sec) * 1000000000u + uint64_t(due.tv_nsec) + periodNs;
            due.tv_sec = time_t(dueNs / 1000000000u);
            due.tv_nsec = long(dueNs % 1000000000u);
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
            stamp.store(MonotonicNs(), std::memory_order_relaxed);
            word.fetch_add(1, std::memory_order_release);
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    });
    signaller.join();
    waiter.join();
    return wakes;
}

// name -> value of the figures scripts/bench prints in its summary, in the order taken.
std::vector<std::pair<std::string, double>> g_summary;

bool Report(benchmark::State& state, const Figures& f)
{
    if (!f.problems.empty())
    {
        for (const std::string& problem : f.problems)
            std::fprintf(stderr, "%s\n", problem.c_str());
        state.SkipWithError(f.problems.front().c_str());
        return false;
    }
    state.counters["wakes"] = double(f.wakes);
    state.counters["missed_switches"] = double(f.missedSwitches);
    state.counters["late_replies"] = double(f.lateReplies);
    state.counters["empty_wakes"] = double(f.emptyWakes);
    state.counters["output_ready_failures"] = double(f.outputReadyFailures);
    state.counters["input_frames"] = double(f.inputFrames);
    state.counters["input_lost"] = double(f.inputLost);
    state.counters["input_breaks"] = double(f.inputBreaks);
    state.counters["output_frames"] = double(f.outputFrames);
    state.counters["output_lost"] = double(f.outputLost);
    state.counters["output_breaks"] = double(f.outputBreaks);
    state.counters["underrun_frames"] = double(f.underrunFrames);
    state.counters["underruns"] = double(f.underruns);
    state.counters["sink_overrun_frames"] = double(f.sinkOverrunFrames);
    state.counters["capture_dropped_frames"] = double(f.captureDropped);
    state.counters["first_loss_s"] = f.firstLossSeconds;
    if (f.unfollowed != 0)
        state.counters["sink_frames_unfollowed"] = double(f.unfollowed);
    return true;
}

void SwitchWake(benchmark::State& state)
{
    const ULONG halfFrames = ULONG(state.range(0));
    Figures f;
    std::vector<uint64_t> futex;
    sim::Machine::SetViolationReporter([&f](const std::string& violation) { f.problems.push_back(violation); });
    for (auto _ : state)
    {
        RunStream(RunPlan{halfFrames, 60, kWakeSamples}, f);
        futex = FutexWakes(kWakeSamples, uint64_t(halfFrames) * 1000000000u / kRate);
        state.SetIterationTime(f.seconds);
    }
    sim::Machine::SetViolationReporter({});
    if (f.wakeTicks.size() < kWakeSamples)
        f.problems.push_back("only " + std::to_string(f.wakeTicks.size()) + " wakes were time-stamped");
    if (!Report(state, f))
        return;
    const double ticksPerUs = double(platform::kTicksPerMicrosecond);
    const double p50 = Percentile(f.wakeTicks, 0.50) / ticksPerUs;
    const double p99 = Percentile(f.wakeTicks, 0.99) / ticksPerUs;
    const double futexP50 = Percentile(futex, 0.50) / 1000.0;
    const double futexP99 = Percentile(futex, 0.99) / 1000.0;
    state.counters["switch_wake_p50_us"] = p50;
    state.counters["switch_wake_p99_us"] = p99;
    state.counters["switch_wake_max_us"] = Percentile(f.wakeTicks, 1.0) / ticksPerUs;
    state.counters["futex_wake_p50_us"] = futexP50;
    state.counters["futex_wake_p99_us"] = futexP99;
    state.counters["samples"] = double(f.wakeTicks.size());
    state.counters["unstamped_wakes"] = double(f.unstamped);
    g_summary.emplace_back("switch_wake_p50_us", p50);
    g_summary.emplace_back("switch_wake_p99_us", p99);
    g_summary.emplace_back("futex_wake_p99_us", futexP99);
}

void Stream(benchmark::State& state)
{
    const ULONG halfFrames = ULONG(state.range(0));
    Figures f;
    sim::Machine::SetViolationReporter([&f](const std::string& violation) { f.problems.push_back(violation); });
    for (auto _ : state)
    {
        RunStream(RunPlan{halfFrames, StreamSeconds(), 0}, f);
        state.SetIterationTime(f.seconds);
    }
    sim::Machine::SetViolationReporter({});
    if (!Report(state, f))
        return;
    state.counters["late_switches"] = double(f.LateSwitches());
    state.counters["lost_samples"] = double(f.LostSamples());
    const std::string suffix = std::to_string(halfFrames);
    g_summary.emplace_back("late_switches_" + suffix, double(f.LateSwitches()));
    g_summary.emplace_back("lost_samples_" + suffix, double(f.LostSamples()));
}

void WriteSummary()
{
    const char* path = std::getenv("ZOLVA_BENCH_SUMMARY");
    if (path == nullptr || g_summary.empty())
        return;
    std::FILE* out = std::fopen(path, "a");
    if (out == nullptr)
        return;
    for (const auto& [name, value] : g_summary)
        std::fprintf(out, "%s: %.6g\n", name.c_str(), value);
    std::fclose(out);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("SwitchWake", SwitchWake)
        ->Arg(32)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("Stream", Stream)
        ->Arg(32)
        ->Arg(64)
        ->Arg(256)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    WriteSummary();
    return 0;
}
