// Duplex streaming in real time: the driver started by Plug and Play on a simulated device,
// one render and one capture stream of the "Wave" filter run by the audio engine, measured
// over a steady stretch after a warm-up. Cases: 48 kHz stereo on the default device and
// 384 kHz x 8 channels of 32 bits on the multichannel device.
//
// Figures (counters; scripts/bench's summary takes those named in kSummary):
//   process_cpu_percent  CPU time of the whole process (the simulated machine and device
//                        included) per second of audio, as a percent of one core.
//   driver_cpu_percent   the driver's own share: its system threads' CPU time plus the time
//                        inside its completion, DPC and work-item routines on the machine's
//                        threads (driver_thread_cpu_percent + driver_callback_cpu_percent),
//                        without the simulated bus driver's work that the driver's calls
//                        run on those threads (bus_cpu_percent); thread times in the
//                        breakdown printed at the end include it.
//   steady_state_allocations  pool allocations of any tag during the measured stretch.
//   resubmit_p50_us, resubmit_p99_us  from a completion's delivery to the driver until the
//                        driver's next submission on that pipe, as the host controller sees
//                        them, in microseconds.
// The stream counters (render frames written, underruns, capture frames read, breaks) say
// whether the stream ran unbroken while it was measured.
#include "driver/adapter/adapter.h"
#include "platform/clock/clock.h"
#include "platform/km/cpu_accounting.h"
#include "platform/km/pool.h"
#include "platform/portcls/port_class.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"
#include "sim/pnp/endpoint_format.h"

#include <benchmark/benchmark.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
constexpr platform::Ticks kMs = platform::kTicksPerMillisecond;
constexpr platform::Ticks kWarmUp = 1500 * kMs; // streams settle, lookasides fill
// Length asked of RunFor for the measured stretch. The percentages divide by the time that really
// elapsed, not by this constant, so a stretch that runs over does not skew them.
constexpr platform::Ticks kMeasured = 4000 * kMs;

// CPU time summed over all threads of the process, so the percentage made from it can pass 100
// when several cores are busy. The absolute value means nothing here; RunDuplex uses the
// difference of two readings.
uint64_t ProcessCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t PoolAllocations()
{
    uint64_t total = 0;
    for (const platform::km::PoolTagStats& tag : platform::km::Pool::Get().Stats())
        total += tag.Allocations;
    return total;
}

// Snapshot of the allocation count of each tag. RunDuplex subtracts an earlier snapshot from a
// later one, and a tag missing from the earlier one counts from 0.
std::map<ULONG, ULONG> PoolAllocationsByTag()
{
    std::map<ULONG, ULONG> byTag;
    for (const platform::km::PoolTagStats& tag : platform::km::Pool::Get().Stats())
        byTag[tag.Tag] = tag.Allocations;
    return byTag;
}

// Spells the tag lowest byte first: 0x31544142 gives "BAT1". A byte outside printable ASCII
// becomes '?', so the text has four characters whatever the tag holds.
std::string TagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; ++i)
    {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return text;
}

// Picks the element of rank fraction x size, rounded down: for 10 values and 0.50 that is index 5,
// the sixth smallest. Takes the vector by reference and reorders it, which does not disturb a
// later call for another fraction, since the values themselves stay the same. An empty vector
// gives 0.
double Percentile(std::vector<uint64_t>& values, double fraction)
{
    if (values.empty())
        return 0;
    // Without the clamp a fraction of 1.0 would index one past the last element.
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    // A partial ordering is enough: nth_element puts the right value at `index` without sorting
    // the rest.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return static_cast<double>(values[index]);
}

// The routine's name (the driver is linked in with its symbols exported), else its address.
std::string SymbolName(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_sname == nullptr)
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%p", address);
        return text;
    }
    // Demangling fails for names that are not mangled C++, such as extern "C" functions; the raw
    // symbol name is used then.
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    // __cxa_demangle returns a malloc'd buffer that the caller owns. It is freed after `name` has
    // copied the text; after a failure the pointer is null and free does nothing.
    std::free(demangled);
    return name;
}

// One benchmark case: the device to plug in and the format to stream in both directions.
struct Case
{
    const char* suffix; // of the summary names
    std::unique_ptr<sim::devices::UsbDevice> (*make)();
    // Ignored, like validBits, when containerBits is 0: FormatFor then takes all three from the
    // endpoint's choice.
    uint16_t channels;
    uint16_t containerBits; // 0: the endpoint's own choice
    uint16_t validBits;
    uint32_t rate;
};

// The pins of one subdevice to stream on. The ids are optional so that pin id 0 differs from "not
// found"; FindPins returns the struct with both set, which is why RunDuplex dereferences them
// unchecked.
struct Pins
{
    std::u16string link;
    std::optional<ULONG> render;
    std::optional<ULONG> capture;
    sim::audio::StreamFormat renderFormat;
    sim::audio::StreamFormat captureFormat;
};

// The rate comes from the case either way; containerBits decides whether the rest does too.
// Nothing here checks that the pin accepts the result: a refusal shows up when the stream is
// opened.
sim::audio::StreamFormat FormatFor(const sim::pnp::EndpointPin& pin, const Case& c)
{
    const sim::pnp::EndpointFormat chosen = sim::pnp::ChooseEndpointFormat(pin);
    if (c.containerBits == 0)
        return {chosen.channels, chosen.containerBits, chosen.validBits, c.rate};
    return {c.channels, c.containerBits, c.validBits, c.rate};
}

std::optional<Pins> FindPins(PDEVICE_OBJECT pdo, const Case& c)
{
    for (const platform::portcls::SubdeviceInfo& subdevice : platform::portcls::ListSubdevices(pdo))
    {
        if (subdevice.name != u"Wave" || !subdevice.enabled || !subdevice.description)
            continue;
        // Fresh for each subdevice, so a render pin of one and a capture pin of another can't be
        // combined under a single link.
        Pins pins;
        pins.link = subdevice.symbolicLink;
        for (const sim::pnp::EndpointPin& pin : sim::pnp::EndpointPinsOf(*subdevice.description))
        {
            // The first pin of each direction wins; later ones are passed over.
            if (pin.capture && !pins.capture)
            {
                pins.capture = pin.pinId;
                pins.captureFormat = FormatFor(pin, c);
            }
            else if (!pin.capture && !pins.render)
            {
                pins.render = pin.pinId;
                pins.renderFormat = FormatFor(pin, c);
            }
        }
        if (pins.render && pins.capture)
            return pins;
    }
    return std::nullopt;
}

// Results of one run, filled by RunDuplex and read by Duplex. Problems, breakdown lines and tag
// texts are appended, not replaced, so one object serves one run. A single entry in `problems`
// makes Duplex report an error in place of the figures.
struct Measured
{
    double audioSeconds = 0;
    double processCpuPercent = 0;
    double driverThreadCpuPercent = 0;
    double driverCallbackCpuPercent = 0;
    double busCpuPercent = 0; // the simulated bus driver's work on the driver's threads and callbacks
    uint64_t driverCallbacks = 0;
    uint64_t allocations = 0;
    std::string allocationTags; // "TAG=n ..." of the tags that allocated
    std::vector<uint64_t> resubmitNs;
    // Differences over the measured stretch, not totals. RunDuplex fills the fields it subtracts
    // and the others keep their initial values; the same holds for `capture`.
    sim::audio::StreamStats render{};
    sim::audio::StreamStats capture{};
    std::vector<std::string> problems;
    // Where the driver's time and the allocations went in the measured stretch.
    std::vector<std::string> breakdown;
};

// `format` must take a string, then a double, then optionally an unsigned long long. Formats
// without a count leave the last argument unread, which printf permits. Text beyond 511 characters
// is cut, which can happen to long demangled names.
std::string Line(const char* format, const std::string& what, double value, uint64_t count)
{
    char text[512];
    std::snprintf(text, sizeof(text), format, what.c_str(), value, static_cast<unsigned long long>(count));
    return text;
}

// One duplex run on a fresh real-time machine; the machine's violations go to m.problems.
void RunDuplex(const Case& c, Measured& m)
{
    {
        sim::Machine::Options options;
        options.mode = platform::Clock::Mode::Real;
        // Declared before the device and the streams, so on every way out of the block they are
        // destroyed first and the machine last.
        sim::Machine machine(options);
        if (!NT_SUCCESS(machine.Pnp().LoadDriver(DriverEntry, kService)))
        {
            m.problems.push_back("loading the driver failed");
            return;
        }
        std::shared_ptr<sim::devices::UsbDevice> device = c.make();
        // Starts as a failure, so that a start that never reports a status is not taken for a
        // success.
        NTSTATUS started = STATUS_UNSUCCESSFUL;
        PDEVICE_OBJECT pdo = machine.Pnp().PlugAndStart(device, {}, &started);
        std::optional<Pins> pins;
        if (pdo != nullptr && NT_SUCCESS(started))
            pins = FindPins(pdo, c);
        // `pins` is empty if plugging in, starting or finding the pins failed, so one test covers
        // them all. The audio engine is started only once the pins are known, and its failure
        // gives the same message.
        if (!pins || !NT_SUCCESS(machine.Audio().Start()))
        {
            m.problems.push_back("the device did not start with a render and a capture pin");
            return;
        }
        std::unique_ptr<sim::audio::Stream> render;
        std::unique_ptr<sim::audio::Stream> capture;
        if (!NT_SUCCESS(machine.Audio().OpenStream(pins->link, *pins->render, pins->renderFormat,
                                                   sim::audio::Direction::Render, &render)) ||
            !NT_SUCCESS(machine.Audio().OpenStream(pins->link, *pins->capture, pins->captureFormat,
                                                   sim::audio::Direction::Capture, &capture)))
        {
            m.problems.push_back("opening the streams failed for " + pins->renderFormat.Describe());
            return;
        }
        // No return here: the run goes on to its orderly shutdown, and the recorded problem keeps
        // its figures from being reported.
        if (!NT_SUCCESS(render->Run()) || !NT_SUCCESS(capture->Run()))
            m.problems.push_back("running the streams failed");
        // The counters are read as differences from snapshots taken after this, so start-up costs
        // stay out of them. Violations are not: one raised during the warm-up still fails the run.
        machine.RunFor(kWarmUp);

        const sim::audio::StreamStats renderBefore = render->Stats();
        const sim::audio::StreamStats captureBefore = capture->Stats();
        const std::map<ULONG, ULONG> tagsBefore = PoolAllocationsByTag();
        const uint64_t allocationsBefore = PoolAllocations();
        // Keyed by routine address and keeping the whole record, since both the time and the call
        // count are subtracted later.
        std::map<const void*, platform::km::cpu::RoutineTime> routinesBefore;
        for (const auto& routine : platform::km::cpu::CallbackRoutineTimes())
            routinesBefore[routine.routine] = routine;
        std::map<std::string, uint64_t> threadsBefore;
        for (const auto& thread : platform::km::cpu::SystemThreadTimes())
            threadsBefore[thread.name] = thread.nanoseconds;
        // Counting and timing are switched on before the baselines below are read, so whatever
        // gets recorded in between falls into the baseline and not into the result.
        platform::km::Pool::Get().CountAllocators(true);
        machine.Bus().SetResubmitTiming(true);
        platform::km::cpu::SetCallbackTiming(true);
        const uint64_t callbackNsBefore = platform::km::cpu::CallbackNanoseconds();
        const uint64_t callbacksBefore = platform::km::cpu::CallbackCount();
        const uint64_t threadNsBefore = platform::km::cpu::SystemThreadNanoseconds();
        const uint64_t foreignThreadNsBefore = platform::km::cpu::ForeignNanosecondsOnSystemThreads();
        const uint64_t foreignCallbackNsBefore = platform::km::cpu::ForeignNanosecondsInCallbacks();
        // Process time and clock are read last, right before the stretch, to keep the cost of
        // taking the other snapshots out of the process figure.
        const uint64_t processNsBefore = ProcessCpuNs();
        const platform::Ticks start = machine.Clock().Now();

        machine.RunFor(kMeasured);

        // Clock and CPU times are read first, before the breakdown is built; its symbol lookups
        // and string work would otherwise be charged to the process.
        const platform::Ticks end = machine.Clock().Now();
        const uint64_t processNs = ProcessCpuNs() - processNsBefore;
        const uint64_t threadNs = platform::km::cpu::SystemThreadNanoseconds() - threadNsBefore;
        const uint64_t callbackNs = platform::km::cpu::CallbackNanoseconds() - callbackNsBefore;
        // Kept apart from the callbacks' part because it alone is subtracted from the thread time
        // below; the sum of both becomes busCpuPercent.
        const uint64_t foreignThreadNs = platform::km::cpu::ForeignNanosecondsOnSystemThreads() - foreignThreadNsBefore;
        const uint64_t foreignNs =
            foreignThreadNs + platform::km::cpu::ForeignNanosecondsInCallbacks() - foreignCallbackNsBefore;
        m.driverCallbacks = platform::km::cpu::CallbackCount() - callbacksBefore;
        platform::km::cpu::SetCallbackTiming(false);
        // Switched off before the intervals are taken, so that closing the streams adds none.
        machine.Bus().SetResubmitTiming(false);
        m.resubmitNs = machine.Bus().TakeResubmitIntervals();
        m.allocations = PoolAllocations() - allocationsBefore;
        platform::km::Pool::Get().CountAllocators(false);

        m.audioSeconds = static_cast<double>(end - start) / (1000.0 * static_cast<double>(kMs));
        // Over a stretch of 4 s the factor is 100 / 4e9 = 2.5e-8, so 400,000,000 ns of CPU time
        // come out as 10 percent.
        const double perSecond = 100.0 / (m.audioSeconds * 1e9); // percent of one core per ns per s
        for (const auto& thread : platform::km::cpu::SystemThreadTimes())
        {
            // A thread that began during the stretch has no earlier entry, so its whole time
            // counts.
            const auto before = threadsBefore.find(thread.name);
            const uint64_t was = before == threadsBefore.end() ? 0 : before->second;
            m.breakdown.push_back(Line("  thread   %-60s %8.4f %%", thread.name,
                                       static_cast<double>(thread.nanoseconds - was) * perSecond, 0));
        }
        for (const auto& routine : platform::km::cpu::CallbackRoutineTimes())
        {
            const auto before = routinesBefore.find(routine.routine);
            const uint64_t ns = routine.nanoseconds - (before == routinesBefore.end() ? 0 : before->second.nanoseconds);
            const uint64_t calls = routine.calls - (before == routinesBefore.end() ? 0 : before->second.calls);
            // Routines that ran only before the stretch would show as zero, so they are left out.
            if (calls != 0)
                m.breakdown.push_back(Line("  routine  %-60s %8.4f %%  %llu calls", SymbolName(routine.routine),
                                           static_cast<double>(ns) * perSecond, calls));
        }
        for (const auto& [allocator, count] : platform::km::Pool::Get().AllocatorCounts())
            m.breakdown.push_back(Line("  alloc    %-60s %.0f", allocator, static_cast<double>(count), 0));
        for (const auto& [tag, count] : PoolAllocationsByTag())
        {
            const auto before = tagsBefore.find(tag);
            const ULONG was = before == tagsBefore.end() ? 0 : before->second;
            // A tag that went from 10 to 13 adds "=3" after its text. If no tag grew, the string
            // stays empty, and Duplex then sets no label.
            if (count != was)
                m.allocationTags += TagText(tag) + "=" + std::to_string(count - was) + " ";
        }
        m.processCpuPercent = static_cast<double>(processNs) * perSecond;
        // The two times are read one after the other, so the foreign part can come out larger; the
        // test keeps the unsigned subtraction from wrapping to a huge value.
        m.driverThreadCpuPercent =
            static_cast<double>(threadNs > foreignThreadNs ? threadNs - foreignThreadNs : 0) * perSecond;
        m.busCpuPercent = static_cast<double>(foreignNs) * perSecond;
        m.driverCallbackCpuPercent = static_cast<double>(callbackNs) * perSecond;

        const sim::audio::StreamStats renderAfter = render->Stats();
        const sim::audio::StreamStats captureAfter = capture->Stats();
        m.render.framesWritten = renderAfter.framesWritten - renderBefore.framesWritten;
        m.render.underruns = renderAfter.underruns - renderBefore.underruns;
        m.render.starved = renderAfter.starved - renderBefore.starved;
        m.capture.framesRead = captureAfter.framesRead - captureBefore.framesRead;
        m.capture.sequenceBreaks = captureAfter.sequenceBreaks - captureBefore.sequenceBreaks;
        m.capture.overruns = captureAfter.overruns - captureBefore.overruns;
        for (const std::string& v : render->Violations())
            m.problems.push_back("render: " + v);
        for (const std::string& v : capture->Violations())
            m.problems.push_back("capture: " + v);
        // Shut down in the reverse of the start order: streams, audio engine, machine. The
        // violation reporter is still installed, so a violation reported during teardown also
        // fails the run.
        render->Close();
        capture->Close();
        machine.Audio().Stop();
        machine.Teardown();
    }
}

// name -> value of the figures scripts/bench prints in its summary, in the order taken.
std::vector<std::pair<std::string, double>> g_summary;
// Per case: the driver's threads and routines and the steady-state allocators.
std::vector<std::string> g_breakdowns;

void Duplex(benchmark::State& state, const Case& c)
{
    Measured m;
    sim::Machine::SetViolationReporter([&m](const std::string& violation) { m.problems.push_back(violation); });
    for (auto _ : state)
    {
        RunDuplex(c, m);
        // The case is registered with manual time, so the benchmark's time column shows the
        // seconds of audio measured, without warm-up or setup.
        state.SetIterationTime(m.audioSeconds);
    }
    // The reporter holds a reference to the local `m`, so it must be removed before this function
    // returns, on the error path as well.
    sim::Machine::SetViolationReporter({});
    // A failed case adds nothing to g_summary or g_breakdowns; WriteSummary copes with the missing
    // names. Passing this point also means that audioSeconds was set, as the early exits of
    // RunDuplex each record a problem, so the divisions below are sound.
    if (!m.problems.empty())
    {
        for (const std::string& problem : m.problems)
            std::fprintf(stderr, "%s\n", problem.c_str());
        state.SkipWithError(m.problems.front().c_str());
        return;
    }
    const double driver = m.driverThreadCpuPercent + m.driverCallbackCpuPercent;
    std::string breakdown = std::string("Duplex/") + c.suffix + ", measured stretch, percent of one core:\n";
    for (const std::string& line : m.breakdown)
        breakdown += line + "\n";
    g_breakdowns.push_back(breakdown);
    const double p50 = Percentile(m.resubmitNs, 0.50) / 1000.0;
    const double p99 = Percentile(m.resubmitNs, 0.99) / 1000.0;
    state.counters["process_cpu_percent"] = m.processCpuPercent;
    state.counters["driver_cpu_percent"] = driver;
    state.counters["driver_thread_cpu_percent"] = m.driverThreadCpuPercent;
    state.counters["driver_callback_cpu_percent"] = m.driverCallbackCpuPercent;
    state.counters["bus_cpu_percent"] = m.busCpuPercent;
    state.counters["driver_callbacks"] = static_cast<double>(m.driverCallbacks);
    state.counters["steady_state_allocations"] = static_cast<double>(m.allocations);
    state.counters["resubmit_p50_us"] = p50;
    state.counters["resubmit_p99_us"] = p99;
    // Number of intervals behind the percentiles. When it is 0, the percentiles read 0 because
    // nothing was timed, not because resubmission was instant.
    state.counters["resubmissions"] = static_cast<double>(m.resubmitNs.size());
    state.counters["render_frames"] = static_cast<double>(m.render.framesWritten);
    state.counters["render_underruns"] = static_cast<double>(m.render.underruns);
    state.counters["capture_frames"] = static_cast<double>(m.capture.framesRead);
    state.counters["capture_breaks"] = static_cast<double>(m.capture.sequenceBreaks + m.capture.overruns);
    if (!m.allocationTags.empty())
        state.SetLabel("allocated: " + m.allocationTags);

    // WriteSummary looks up names ending in "_48k2" and "_384k8", so a changed suffix must be
    // changed there too.
    const std::string suffix = c.suffix;
    g_summary.emplace_back("duplex_cpu_percent_" + suffix, m.processCpuPercent);
    g_summary.emplace_back("driver_cpu_percent_" + suffix, driver);
    g_summary.emplace_back("steady_state_allocations_" + suffix, static_cast<double>(m.allocations));
    g_summary.emplace_back("resubmit_p50_us_" + suffix, p50);
    g_summary.emplace_back("resubmit_p99_us_" + suffix, p99);
    // For an unbroken stream this should lie near the case's rate, 48000 or 384000.
    g_summary.emplace_back("render_frames_per_second_" + suffix,
                           static_cast<double>(m.render.framesWritten) / m.audioSeconds);
    g_summary.emplace_back("capture_frames_per_second_" + suffix,
                           static_cast<double>(m.capture.framesRead) / m.audioSeconds);
}

// With containerBits 0 the rate is the one format value used from here; the channel count comes
// from the endpoint.
const Case k48k2{"48k2", sim::devices::models::DefaultUac20Duplex, 2, 0, 0, 48000};
// A fixed format: 384000 frames x 8 channels x 4 bytes is 12,288,000 bytes a second in each
// direction.
const Case k384k8{"384k8", sim::devices::models::EightChannels384k, 8, 32, 32, 384000};

// Writes the summary figures, and the overall ones over both cases (the allocations and the
// resubmission times of the higher rate, the stricter case), to $ZOLVA_BENCH_SUMMARY.
void WriteSummary()
{
    const char* path = std::getenv("ZOLVA_BENCH_SUMMARY");
    if (path == nullptr || g_summary.empty())
        return;
    // Opened for appending, so the figures of other benchmark programs writing to the same path
    // are kept. If it can't be opened, the summary is skipped without a message.
    std::FILE* out = std::fopen(path, "a");
    if (out == nullptr)
        return;
    // The map serves the lookups by name below; the loop walks the vector to keep the order in
    // which the figures were taken.
    std::map<std::string, double> figures(g_summary.begin(), g_summary.end());
    double allocations = 0;
    for (const auto& [name, value] : g_summary)
    {
        std::fprintf(out, "%s: %.6g\n", name.c_str(), value);
        // True when the name starts with the prefix, since rfind may match at position 0 only. The
        // counts of the cases add up, so the overall figure is 0 only if each case that ran had
        // none.
        if (name.rfind("steady_state_allocations_", 0) == 0)
            allocations += value;
    }
    std::fprintf(out, "steady_state_allocations: %.6g\n", allocations);
    // Falls back to the lower rate when the 384 kHz case was filtered out or failed; with neither
    // present, no overall line is written.
    for (const char* figure : {"resubmit_p50_us", "resubmit_p99_us"})
    {
        const std::string high = std::string(figure) + "_384k8";
        const std::string low = std::string(figure) + "_48k2";
        if (figures.count(high) != 0)
            std::fprintf(out, "%s: %.6g\n", figure, figures[high]);
        else if (figures.count(low) != 0)
            std::fprintf(out, "%s: %.6g\n", figure, figures[low]);
    }
    std::fclose(out);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // One iteration per case: each takes 5.5 s of real time for warm-up and measurement, and
    // Measured holds a single run.
    for (const Case* c : {&k48k2, &k384k8})
    {
        benchmark::RegisterBenchmark((std::string("Duplex/") + c->suffix).c_str(), Duplex, *c)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Printed after all cases have run, so the breakdowns don't break up the benchmark's result
    // table.
    for (const std::string& breakdown : g_breakdowns)
        std::printf("\n%s", breakdown.c_str());
    WriteSummary();
    return 0;
}
