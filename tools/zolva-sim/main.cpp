// zolva-sim: boots the simulated machine and reports what it has and what it checked.
// Exit status 0 only when every check held, 1 when one did not, 2 for a usage error.
#include "sim/devices/device_models.h"
#include "sim/devices/hex_descriptors.h"
#include "sim/machine.h"
#include "tools/zolva-sim/audio_model_report.h"
#include "tools/zolva-sim/devices_command.h"
#include "tools/zolva-sim/format_report.h"
#include "tools/zolva-sim/settings_command.h"
#include "tools/zolva-sim/stream_run.h"
#include "tools/zolva-sim/transport_report.h"
#include "tools/zolva-sim/wave_report.h"

#include "platform/trace/sink.h"

#include <wdm.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace
{

constexpr int kExitUsage = 2;

// One row of the final table and one entry of the JSON "checks" array. The detail is shown whether
// or not the check held, so it should read well in both cases.
struct Check
{
    std::string name;
    bool held;
    std::string detail;
};

nlohmann::ordered_json ChecksJson(const std::vector<Check>& checks)
{
    // Made an array explicitly: a default JSON value would be printed as null, not [], for an
    // empty list.
    nlohmann::ordered_json json = nlohmann::ordered_json::array();
    for (const Check& check : checks)
        json.push_back({{"name", check.name}, {"held", check.held}, {"detail", check.detail}});
    return json;
}

// What the machine options choose (the device) and how the run is observed (trace, JSON).
struct MachineOptions
{
    std::string model;       // a device model of the catalog, instead of the default run
    std::string descriptors; // a file of a real device's descriptors, instead of the default run
    // Starts as 2x24@48000. The default run uses it as it stands; a stream subcommand takes it
    // over only when --format was given.
    zolvasim::StreamFormat format;
    zolvasim::DriverActions actions; // --set-rate, --unplug-at: for every run that starts a device
    bool trace = false;
    bool json = false;
};

const char* const kDescription =
    "Boots the simulated machine (virtual clock, kernel, registry, USB bus) and checks what it runs on:\n"
    "that machine time moves without costing real time, that waits, timers and work items\n"
    "behave, that the registry survives a save and a load, that the driver's USB transport reads the\n"
    "default device (shown with its interfaces and pipes), that the driver's audio-class model takes\n"
    "it (shown with its entities, streaming interfaces and alternates), that a format can be selected\n"
    "on it and closed again (shown with what was put into effect), that Plug and Play loads the driver\n"
    "through its DriverEntry and starts the device with it (shown with the adapter's tuning values, the\n"
    "default rate and where it came from, DSD support and the node values read through the filter),\n"
    "that the port takes its \"Wave\" filter (shown with its pins, data ranges, nodes and connections,\n"
    "and the registry keys made for it), that a later start takes the rate the endpoint stores, and\n"
    "that nothing is left at exit. Exit status 0 when every check held, 1 when one did not, 2 for a\n"
    "usage error.";

// Serves both the application and its subcommands: a subcommand's line begins with its parent's
// name, because the machine options may stand between the two.
std::string UsageLine(const CLI::App& app)
{
    if (const CLI::App* parent = app.get_parent())
        return "usage: " + parent->get_name() + " [machine options] " + app.get_name() + " [options]\n";
    std::string usage = "usage: " + app.get_name() + " [machine options]";
    // The filter that accepts everything matters: without one, CLI11 returns only the subcommands
    // that were parsed, and the hint would be missing from the help.
    if (!app.get_subcommands([](const CLI::App*) { return true; }).empty())
        usage += " [subcommand [options]]";
    return usage + "\n";
}

// The usage line first, then the description; options show their value's name only.
class Formatter : public CLI::Formatter
{
public:
    // Left empty because make_usage already prints the description after the usage line; otherwise
    // it would appear twice.
    std::string make_description(const CLI::App*) const override { return {}; }
    std::string make_usage(const CLI::App* app, std::string) const override
    {
        return UsageLine(*app) + "\n" + app->get_description() + "\n";
    }
    std::string make_option_opts(const CLI::Option* option) const override
    {
        // A flag takes no value, so its type size is 0 and nothing follows its name.
        return option->get_type_size() != 0 ? " " + option->get_type_name() : std::string();
    }
};

std::string ModelList()
{
    std::string text = "Device models:\n";
    for (const auto& model : sim::devices::models::Catalog())
        text += fmt::format("  {:<26} {}\n", model.name, model.summary);
    return text;
}

// Machine time counts in units of 100 ns, 10,000 to the millisecond: 2,500,000 gives "250.000 ms".
std::string Milliseconds(LONGLONG ticks100ns)
{
    return fmt::format("{:.3f} ms", static_cast<double>(ticks100ns) / 10'000.0);
}

// A system thread sleeps 10 s of machine time while the main thread waits for it.
Check CheckVirtualTime()
{
    // Lives on this function's stack although another thread writes it, which works because the
    // function waits for that thread to end before it reads the result or returns.
    struct Context
    {
        LONGLONG slept = 0;
    } context;
    // Two clocks are compared: steady_clock measures the host's time, KeQueryInterruptTime the
    // machine's.
    auto started = std::chrono::steady_clock::now();
    ULONGLONG before = KeQueryInterruptTime();
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(
        &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
        [](PVOID p) {
            LARGE_INTEGER interval;
            // A negative interval is relative to now: 10 s of 10,000,000 units each. A positive
            // one would name an absolute time.
            interval.QuadPart = -10LL * 10'000'000;
            ULONGLONG start = KeQueryInterruptTime();
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
            static_cast<Context*>(p)->slept = static_cast<LONGLONG>(KeQueryInterruptTime() - start);
        },
        &context);
    if (!NT_SUCCESS(status))
        return {"virtual time advances", false, "PsCreateSystemThread failed"};
    PVOID thread = nullptr;
    // The wait takes an object, not a handle. The reference gained here and the handle are
    // separate claims on the thread, and each is given back below.
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
    // A thread object is signalled when the thread ends, so after this the slept time has been
    // written.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    ZwClose(handle);
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    LONGLONG elapsed = static_cast<LONGLONG>(KeQueryInterruptTime() - before);
    // The sleep must be exact to the unit, 100,000,000, and cost less than a second of real time.
    // The clock's movement seen by the main thread is shown but not judged.
    bool held = context.slept == 10LL * 10'000'000 && real.count() < 1000;
    return {"virtual time advances", held,
            "slept " + Milliseconds(context.slept) + " of machine time in " + std::to_string(real.count()) +
                " ms of real time (machine clock moved " + Milliseconds(elapsed) + ")"};
}

// A wait on an event nobody sets ends by its time-out, at exactly that instant.
Check CheckTimeout()
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    // Relative again: 250 ms is 2,500,000 units of 100 ns.
    timeout.QuadPart = -250LL * 10'000;
    ULONGLONG before = KeQueryInterruptTime();
    NTSTATUS status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    LONGLONG waited = static_cast<LONGLONG>(KeQueryInterruptTime() - before);
    // Both parts are needed: the status shows that the time-out ended the wait, and the equality
    // that it came neither early nor late.
    return {"wait time-out", status == STATUS_TIMEOUT && waited == 250LL * 10'000,
            "STATUS_TIMEOUT after " + Milliseconds(waited)};
}

// A work item runs on a worker thread at PASSIVE_LEVEL.
Check CheckWorkItem()
{
    struct Context
    {
        KEVENT done;
        // Starts at a level that would fail the check, so PASSIVE_LEVEL in the result can only
        // have been written by the routine.
        KIRQL irql = HIGH_LEVEL;
    } context;
    KeInitializeEvent(&context.done, NotificationEvent, FALSE);
    // The worker holds a reference to the device object until after the routine returns,
    // so the object must outlive this function's wait.
    static DEVICE_OBJECT device{};
    PIO_WORKITEM item = IoAllocateWorkItem(&device);
    if (item == nullptr)
        return {"work item", false, "IoAllocateWorkItem failed"};
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT, PVOID p) {
            auto* c = static_cast<Context*>(p);
            // Stored before the event is set, since the waiting thread reads it as soon as it
            // wakes, and the context goes when the function returns.
            c->irql = KeGetCurrentIrql();
            KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
        },
        DelayedWorkQueue, &context);
    KeWaitForSingleObject(&context.done, Executive, KernelMode, FALSE, nullptr);
    // The item left the queue before its routine ran, and the wait above has seen the routine
    // signal, so it may be freed here.
    IoFreeWorkItem(item);
    return {"work item", context.irql == PASSIVE_LEVEL, "ran at IRQL " + std::to_string(context.irql)};
}

// Works for a new key and for one that is already there, because ZwCreateKey opens an existing
// key. CheckRegistry depends on that when it writes the same value twice.
bool WriteValue(PCWSTR path, PCWSTR name, ULONG value)
{
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    ULONG disposition = 0;
    if (!NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition)))
        return false;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    NTSTATUS status = ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value));
    // The handle is closed before the status is judged, so a failed write does not leave it open,
    // which the machine would report at exit.
    ZwClose(key);
    return NT_SUCCESS(status);
}

// True only for a REG_DWORD of exactly four bytes; in every other case *value is left as it was.
bool ReadValue(PCWSTR path, PCWSTR name, ULONG* value)
{
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
        return false;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // Room for the structure's fixed part, the value's name and its data, aligned for the cast
    // below. A value that does not fit makes the query fail, and the function then returns false.
    alignas(8) UCHAR buffer[128];
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation, buffer, sizeof(buffer), &length);
    ZwClose(key);
    auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
    // The status comes first because the buffer's fields mean nothing after a failed query. The
    // length test keeps the copy below to data that is there.
    if (!NT_SUCCESS(status) || info->Type != REG_DWORD || info->DataLength != sizeof(ULONG))
        return false;
    // DataOffset counts from the start of the structure, not from the end of the name.
    std::memcpy(value, buffer + info->DataOffset, sizeof(ULONG));
    return true;
}

// Values written through the kernel routines survive a save and a load into a new store.
Check CheckRegistry(sim::Machine& machine)
{
    const PCWSTR path = u"\\Registry\\Machine\\SOFTWARE\\ZolvaSimCheck";
    // The process ID keeps runs that overlap from writing to each other's file.
    std::string file =
        (std::filesystem::temp_directory_path() / ("zolva-sim-registry-" + std::to_string(::getpid()))).string();
    if (!WriteValue(path, u"answer", 42))
        return {"registry save and load", false, "writing the value failed"};
    if (!NT_SUCCESS(machine.Registry().Save(file)))
        return {"registry save and load", false, "saving to " + file + " failed"};
    // Without this step the load would prove nothing. The file holds 42 and the live store now 7,
    // so reading 42 afterwards shows that the value came from the file.
    if (!WriteValue(path, u"answer", 7))
        return {"registry save and load", false, "overwriting the value failed"};
    NTSTATUS loaded = machine.Registry().Load(file);
    // Removed whatever the load returned, so a failed check leaves no file behind.
    std::filesystem::remove(file);
    ULONG value = 0;
    // The value is read only after a successful load; otherwise it stays 0 and the detail shows
    // that.
    bool held = NT_SUCCESS(loaded) && ReadValue(path, u"answer", &value) && value == 42;
    return {"registry save and load", held, "value read back after the load: " + std::to_string(value)};
}

std::vector<std::string> TraceLines()
{
    std::vector<std::string> lines;
    for (const auto& event : platform::trace::Snapshot())
        lines.push_back(platform::trace::Format(event));
    return lines;
}

void PrintTrace(const std::vector<std::string>& lines)
{
    fmt::print("\ntrace ({} events):\n", lines.size());
    for (const std::string& line : lines)
        fmt::print("  {}\n", line);
}

// The JSON summary: one object on standard output.
void PrintJson(const nlohmann::ordered_json& summary)
{
    fmt::print("{}\n", summary.dump(2));
}

// What the driver report adds to the checks and the summary; TRUE when all of it held.
bool AddDriverResults(const zolvasim::WaveReport& wave, std::vector<Check>& checks, nlohmann::ordered_json& summary)
{
    // Every check is copied even after one has failed, so the table and the JSON stay complete.
    bool held = true;
    for (const zolvasim::ReportCheck& check : wave.checks)
    {
        checks.push_back({check.name, check.held, check.detail});
        held = held && check.held;
    }
    summary["adapter"] = wave.adapter;
    summary["restart"] = wave.restart;
    summary["set_rate"] = wave.setRate;
    summary["unplug"] = wave.unplug;
    return held;
}

// The checks of the driver report that failed, after its text (the device runs print no table).
void PrintFailedChecks(const zolvasim::WaveReport& wave)
{
    for (const zolvasim::ReportCheck& check : wave.checks)
    {
        if (!check.held)
            fmt::print("\n{}: FAILED: {}\n", check.name, check.detail);
    }
}

// The driver's view of one device: its audio-class model and, when the driver takes it, its
// "Wave" filter. Exit 0 when the driver takes it and the filter was registered.
int ShowDevice(const std::function<std::shared_ptr<sim::devices::UsbDevice>()>& make, const std::string& name,
               const MachineOptions& options)
{
    // Silenced because the violations are taken from Teardown's result below and reported there,
    // in the form the options ask for.
    sim::Machine::SetViolationReporter([](const std::string&) {});
    std::vector<std::string> violations;
    std::vector<std::string> trace;
    std::vector<Check> checks;
    nlohmann::ordered_json summary;
    bool accepted = false;
    bool filterHeld = true;
    {
        // The machine lives only in this block. What is needed later (checks, violations, trace
        // lines and JSON) is kept outside it, so the verdict can be printed after the machine has
        // gone.
        sim::Machine machine;
        // make is called once here and once more for the filter, so each report starts from a
        // device of its own and not from one the other has configured.
        zolvasim::AudioModelReport report = zolvasim::ReportAudioModel(machine, make(), name);
        if (!options.json)
            fmt::print("{}", report.text);
        accepted = report.accepted;
        summary["device"] = {
            {"title", name}, {"vid", report.json["vid"]}, {"pid", report.json["pid"]}, {"speed", report.json["speed"]}};
        summary["model"] = report.json;
        // Set to null first so that the key is present, and in this place in the ordered object,
        // when the driver refuses the device.
        summary["filter"] = nullptr;
        checks.push_back({"audio-class model", report.accepted, report.detail});
        if (accepted)
        {
            zolvasim::WaveReport wave = zolvasim::ReportWaveFilter(machine, make(), name, options.actions);
            if (!options.json)
            {
                fmt::print("\n{}", wave.text);
                if (!wave.held)
                    fmt::print("\n\"Wave\" filter: FAILED: {}\n", wave.detail);
            }
            filterHeld = wave.held;
            summary["filter"] = wave.json;
            checks.push_back({"\"Wave\" filter", wave.held, wave.detail});
            // The call stands on the left of && so that it runs even when the filter has already
            // failed; the other way round, its checks and JSON would be lost.
            filterHeld = AddDriverResults(wave, checks, summary) && filterHeld;
            if (!options.json)
                PrintFailedChecks(wave);
        }
        else
        {
            // The driver itself refuses the device as its model does: the start fails with the
            // model's status and leaves nothing behind.
            zolvasim::WaveReport wave = zolvasim::ReportWaveFilter(machine, make(), name, {});
            // A refused device is still started through the driver, without the --set-rate and
            // --unplug-at actions, and the two answers must be the same status.
            const bool same = wave.startStatus == static_cast<NTSTATUS>(report.status);
            if (!options.json)
                fmt::print("\n{}", wave.text);
            summary["adapter"] = wave.adapter;
            // Decides this check's row only; a refused device ends with status 1 either way,
            // because the final result also requires acceptance.
            filterHeld = same;
            checks.push_back({"driver start", same,
                              fmt::format("START answers 0x{:08X}{}", static_cast<unsigned>(wave.startStatus),
                                          same ? ", the model's status" : ", not the model's status")});
            if (!options.json && !same)
                fmt::print("\ndriver start: FAILED: {}\n", checks.back().detail);
        }
        // Collected before Teardown, so events recorded during the teardown itself are not in it.
        if (options.trace)
            trace = TraceLines();
        // Text output prints the trace here; JSON output keeps the lines and adds them to the
        // summary once the machine has gone.
        if (options.trace && !options.json)
            PrintTrace(trace);
        // Called explicitly while the machine still exists, because its return value is the list
        // of what was left.
        violations = machine.Teardown();
    }
    // The row shows the first violation; the full list goes to "left_at_exit" or to the LEFT AT
    // EXIT lines.
    checks.push_back({"nothing left at exit", violations.empty(),
                      violations.empty() ? "no pool, handles or threads left" : violations.front()});
    const char* verdict = accepted ? "the driver takes this device" : "the driver refuses this device";
    // All three must hold. A device refused in exactly the way the model predicts has no failed
    // driver check and still gives exit status 1.
    bool ok = accepted && filterHeld && violations.empty();
    if (options.json)
    {
        summary["verdict"] = accepted ? "takes" : "refuses";
        summary["checks"] = ChecksJson(checks);
        summary["left_at_exit"] = violations;
        if (options.trace)
            summary["trace"] = trace;
        summary["ok"] = ok;
        PrintJson(summary);
    }
    else
    {
        for (const std::string& violation : violations)
            fmt::print("  LEFT AT EXIT: {}\n", violation);
        fmt::print("\n{}\n", verdict);
    }
    return ok ? 0 : 1;
}

// The default run: the machine's own checks, then the default device through the transport,
// the model, format selection and the "Wave" filter.
int RunDefault(const MachineOptions& options)
{
    std::vector<Check> checks;
    std::vector<std::string> violations;
    std::vector<std::string> trace;
    nlohmann::ordered_json summary;
    {
        sim::Machine::SetViolationReporter([](const std::string&) {}); // collected from Teardown below
        sim::Machine machine;
        // With --json the progress text is dropped, so that standard output carries one JSON
        // object and nothing else.
        auto show = [&](const std::string& text) {
            if (!options.json)
                fmt::print("{}\n", text);
        };
        show("zolva-sim: simulated machine booted (virtual clock, kernel core, registry, USB bus)\n");
        // The machine's own checks run before a device is used, so a fault in time, waits or the
        // registry shows in the rows above those of the driver that depends on them.
        checks.push_back(CheckVirtualTime());
        checks.push_back(CheckTimeout());
        checks.push_back(CheckWorkItem());
        checks.push_back(CheckRegistry(machine));
        zolvasim::TransportReport transport = zolvasim::ReadDefaultDeviceThroughTransport(machine);
        if (!transport.text.empty())
            show(transport.text);
        summary["device"] = transport.json;
        checks.push_back({"USB transport", transport.held, transport.detail});
        // This report and the filter's below each get a newly made default device; format
        // selection plugs one itself.
        zolvasim::AudioModelReport model = zolvasim::ReportAudioModel(
            machine, std::shared_ptr<sim::devices::UsbDevice>(sim::devices::models::DefaultUac20Duplex().release()),
            "the default device");
        show(model.text);
        summary["model"] = model.json;
        checks.push_back({"audio-class model", model.accepted, model.detail});
        zolvasim::FormatReport selection = zolvasim::SelectFormatOnDefaultDevice(machine, options.format);
        show(selection.text);
        summary["format"] = selection.json;
        checks.push_back({"format selection", selection.held, selection.detail});
        zolvasim::WaveReport wave = zolvasim::ReportWaveFilter(
            machine, std::shared_ptr<sim::devices::UsbDevice>(sim::devices::models::DefaultUac20Duplex().release()),
            "the default device", options.actions);
        show(wave.text);
        summary["filter"] = wave.json;
        summary["verdict"] = model.accepted ? "takes" : "refuses";
        checks.push_back({"\"Wave\" filter", wave.held, wave.detail});
        // The return value can be ignored here because the same checks go into the list, and the
        // loop after the block judges every entry.
        AddDriverResults(wave, checks, summary);
        if (options.trace)
            trace = TraceLines();
        violations = machine.Teardown();
    }
    checks.push_back({"nothing left at exit", violations.empty(),
                      violations.empty() ? "no pool, handles or threads left" : violations.front()});

    // The exit status follows from the list alone, so a new check needs only to be added to it to
    // count.
    bool allHeld = true;
    for (const Check& check : checks)
        allHeld = allHeld && check.held;
    if (options.json)
    {
        summary["checks"] = ChecksJson(checks);
        summary["left_at_exit"] = violations;
        if (options.trace)
            summary["trace"] = trace;
        summary["ok"] = allHeld;
        PrintJson(summary);
        return allHeld ? 0 : 1;
    }

    // The longest name sets the column, so that the states and details line up.
    size_t width = 0;
    for (const Check& check : checks)
        width = std::max(width, check.name.size());
    for (const Check& check : checks)
        fmt::print("  {:<{}}  {:<4}  {}\n", check.name, width, check.held ? "ok" : "FAIL", check.detail);
    // Starts at 1 because the first violation is already the detail of the last check. With none
    // or one left, the loop does not run.
    for (size_t i = 1; i < violations.size(); ++i)
        fmt::print("  {:<{}}  {:<4}  {}\n", "", width, "", violations[i]);
    if (options.trace)
        PrintTrace(trace);
    fmt::print("\n{}\n", allHeld ? "all checks held" : "some checks FAILED");
    return allHeld ? 0 : 1;
}

// A whole decimal number of at least `minimum` that fits 32 bits: digits only (no sign, no
// unit, nothing after them).
bool ParseWhole(const std::string& text, ULONG minimum, ULONG* value)
{
    // Ten digits are enough for 4294967295, and ten digits at most cannot overflow the 64-bit sum
    // below.
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long long number = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    // "4294967296" has ten digits and is refused here. "0" passes with a minimum of 0, as for
    // --unplug-at, and fails with 1, as for --set-rate.
    if (number < minimum || number > 0xFFFFFFFFull)
        return false;
    *value = static_cast<ULONG>(number);
    return true;
}

// The machine options, shared by every subcommand.
void AddMachineOptions(CLI::App& app, MachineOptions& options)
{
    const std::string group = "Machine options";
    CLI::Option* model = app.add_option("--model", options.model,
                                        "show instead how the driver takes one of the simulated device models and\n"
                                        "its \"Wave\" filter (the models are listed below); exit status as for\n"
                                        "--descriptors")
                             ->type_name("NAME")
                             ->group(group)
                             ->check(CLI::Validator(
                                 [](std::string& name) {
                                     // CLI11 takes an empty string as acceptance and any other
                                     // text as the error message. Because unknown names end here,
                                     // main can use the entry it looks up without a test.
                                     return sim::devices::models::FindModel(name) != nullptr
                                                ? std::string()
                                                : "no device model '" + name + "'";
                                 },
                                 "", "model"));
    CLI::Option* descriptors =
        app.add_option("--descriptors", options.descriptors,
                       "show instead whether and how the driver takes the device whose descriptors\n"
                       "FILE holds: 'device:' and the 18 device-descriptor bytes in hex, 'config:'\n"
                       "and the whole configuration in hex (continued on lines without ':'),\n"
                       "optionally 'rates:' and the clock's rates in Hz; '#' starts a comment.\n"
                       "Exit status 0 when the driver takes the device, 1 when it refuses it.\n"
                       "Excludes --model.")
            ->type_name("FILE")
            ->group(group);
    // One call covers both orders on the command line, since CLI11 records the exclusion on both
    // options.
    model->excludes(descriptors);
    // The callback ignores the parser's result because the validator below has run first and
    // refused bad text. Both call ParseStreamFormat, so they cannot disagree.
    app.add_option_function<std::string>(
           "--format", [&options](const std::string& text) { zolvasim::ParseStreamFormat(text, &options.format); },
           "the format to select on the default device: C channels of B bits at R Hz\n(default 2x24@48000)")
        ->type_name("CxB@R")
        ->group(group)
        ->check(CLI::Validator(
            [](std::string& text) {
                zolvasim::StreamFormat format;
                return zolvasim::ParseStreamFormat(text, &format)
                           ? std::string()
                           : std::string("needs CHANNELSxBITS@RATE, e.g. 2x24@96000");
            },
            "", "format"));
    app.add_option_function<std::string>(
           "--set-rate",
           [&options](const std::string& text) {
               ULONG rate = 0;
               // The minimum must stay equal to the validator's below. If it were higher here, an
               // accepted text would fail to parse and quietly store 0.
               ParseWhole(text, 1, &rate);
               options.actions.setRate = rate;
           },
           "once the device has started, set its default rate to HZ through the \"Wave\"\n"
           "filter's sample-rate property and show \"Wave\" unregistered and registered\n"
           "anew and the endpoint's format values rewritten; a refusal (a rate the device\n"
           "lacks, a device whose render and capture share no clock) fails the run")
        ->type_name("HZ")
        ->group(group)
        ->check(CLI::Validator(
            [](std::string& text) {
                ULONG value = 0;
                return ParseWhole(text, 1, &value) ? std::string() : std::string("needs a rate in Hz, e.g. 96000");
            },
            "", "rate"));
    app.add_option_function<std::string>(
           "--unplug-at",
           [&options](const std::string& text) {
               ULONG milliseconds = 0;
               // Zero is a legal moment here, unlike for a rate; it has then passed already, so
               // the device is pulled out at once.
               ParseWhole(text, 0, &milliseconds);
               options.actions.unplugAtMs = milliseconds;
           },
           "pull the device out when the machine's clock reaches MS milliseconds since\n"
           "boot (at once, and said so, when that moment passed before the device's last\n"
           "start) and show the orderly end: the removal requests, \"Wave\" withdrawn, the\n"
           "adapter destroyed, nothing left")
        ->type_name("MS")
        ->group(group)
        ->check(CLI::Validator(
            [](std::string& text) {
                ULONG value = 0;
                return ParseWhole(text, 0, &value) ? std::string() : std::string("needs whole milliseconds, e.g. 250");
            },
            "", "milliseconds"));
    app.add_flag("--trace", options.trace, "print the trace events recorded during the run")->group(group);
    app.add_flag("--json", options.json,
                 "print one JSON object on standard output instead of the tables: the device,\n"
                 "the model's interfaces and alternates, the selected format, the \"Wave\"\n"
                 "filter, what the adapter started with (\"adapter\", \"restart\"), what\n"
                 "--set-rate and --unplug-at did, the verdict, the checks and \"ok\" (true\n"
                 "when the exit status is 0)")
        ->group(group);
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{kDescription, "zolva-sim"};
    auto formatter = std::make_shared<Formatter>();
    formatter->column_width(22);
    app.formatter(formatter);
    // Takes away the help flag CLI11 adds by itself. It is added again after the machine options,
    // so that it is listed last in their group.
    app.set_help_flag();
    app.footer(ModelList());
    MachineOptions options;
    AddMachineOptions(app, options);
    app.set_help_flag("-h,--help", "show this text")->group("Machine options");
    // play, record and duplex: one runner, the same options.
    struct StreamCommand
    {
        zolvasim::StreamMode mode;
        const char* description;
        // Filled in when the subcommand is added below; after the parse it tells which one was
        // given.
        CLI::App* app = nullptr;
        zolvasim::StreamRunOptions options{};
    };
    // The options registered below keep references into these elements, so the array must stay in
    // place until parsing and the run are over.
    StreamCommand streams[] = {
        {zolvasim::StreamMode::Play,
         "plays the audio engine's sequence-numbered test signal through the device's render pin\n"
         "with the driver's render engine and shows what the device received; exit status 0 only\n"
         "when the stream was unbroken, 1 when it was not or the device cannot play"},
        {zolvasim::StreamMode::Record,
         "records from the device's capture pin through the simulated audio engine with the\n"
         "driver's capture engine and shows what the client received; exit status 0 only\n"
         "when the stream was unbroken, 1 when it was not or the device cannot record"},
        {zolvasim::StreamMode::Duplex,
         "plays and records at once through the device's render and capture pins and shows what\n"
         "the device received and the client recorded; exit status 0 only when both streams were\n"
         "unbroken, 1 when one was not or the device lacks a direction"},
    };
    // By reference, since a copy would receive the parsed values and then vanish with each round
    // of the loop.
    for (StreamCommand& command : streams)
    {
        zolvasim::StreamRunOptions& run = command.options;
        run.mode = command.mode;
        CLI::App* sub = app.add_subcommand(zolvasim::ModeName(command.mode), command.description);
        command.app = sub;
        sub->formatter(formatter);
        sub->fallthrough(); // the machine options may follow the subcommand too
        // The range's description is emptied because CLI11 would otherwise add it to the type
        // name, and the help would show more than "S". The limits still apply, and the other
        // ranges below do the same.
        sub->add_option("--seconds", run.seconds, "seconds of audio to stream (default 10, at most a day)")
            ->type_name("S")
            ->check(CLI::Range(0.001, 86400.0).description(""));
        sub->add_option("--drift", run.driftPpm,
                        "the device clock's deviation from its nominal rate in ppm (default 0,\n"
                        "at most 100000 either way)")
            ->type_name("PPM")
            ->check(CLI::Range(-100000.0, 100000.0).description(""));
        sub->add_option("--feedback-loss", run.feedbackLossPercent,
                        "the share of the device's explicit feedback packets that fail, in percent\n"
                        "(default 0; a repeatable sequence)")
            ->type_name("PERCENT")
            ->check(CLI::Range(0.0, 100.0).description(""));
        sub->add_flag("--virtual", run.virtualTime,
                      "run in machine time as fast as the machine goes (default: real time)");
        // The help text depends on the mode because duplex writes two files and alters the given
        // name for each.
        sub->add_option("--wav", run.wav,
                        command.mode == zolvasim::StreamMode::Play ? "write what the device received to FILE as WAV"
                        : command.mode == zolvasim::StreamMode::Record
                            ? "write what the client recorded to FILE as WAV"
                            : "write what the device received and what the client recorded as WAV,\n"
                              "to FILE with -render and -capture added to its name")
            ->type_name("FILE");
        sub->set_help_flag("-h,--help", "show this text");
    }
    zolvasim::SettingsCommand settings;
    zolvasim::AddSettingsCommand(app, formatter, settings);
    zolvasim::DevicesCommand devices;
    zolvasim::AddDevicesCommand(app, formatter, devices);
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& error)
    {
        // An exit code of 0 means that help was asked for, and CLI11 prints it. Everything else
        // goes to standard error and ends with 2, in place of CLI11's own codes, so that scripts
        // can tell a usage error from a failed check.
        if (error.get_exit_code() == 0)
            return app.exit(error); // --help
        fmt::print(stderr, "zolva-sim: {}\n{}run 'zolva-sim --help' for the options\n", error.what(), UsageLine(app));
        return kExitUsage;
    }
    // The registry path comes from the settings object, where --registry is stored for both
    // subcommands. An empty result means that devices was not given, and the next candidate is
    // tried.
    if (std::optional<int> status =
            zolvasim::RunDevicesCommand(app, devices, settings.registry, options.model, options.descriptors))
        return *status;
    if (std::optional<int> status = zolvasim::RunSettingsCommand(app, settings))
        return *status;

    // Stays null when no stream subcommand was given; the rest of main uses that to choose between
    // a stream run and a report.
    StreamCommand* streaming = nullptr;
    for (StreamCommand& command : streams)
    {
        if (command.app->parsed())
            streaming = &command;
    }
    if (streaming != nullptr)
    {
        // Refused, not ignored: a stream run is handed neither value, so accepting them would
        // suggest an effect they do not have.
        if (app.count("--set-rate") != 0 || app.count("--unplug-at") != 0)
        {
            fmt::print(stderr, "zolva-sim: {} takes neither --set-rate nor --unplug-at\n{}",
                       zolvasim::ModeName(streaming->mode), UsageLine(app));
            return kExitUsage;
        }
        // Copied only when given, so that otherwise the stream options keep their own default
        // format.
        if (app.count("--format") != 0)
            streaming->options.format = options.format;
        // These flags belong to the application and not to the subcommand, so their values have to
        // be carried over.
        streaming->options.json = options.json;
        streaming->options.trace = options.trace;
    }

    if (app.count("--descriptors") != 0)
    {
        std::string error;
        // The file is read before any machine is booted, and a file that cannot be used is a usage
        // error (2), not a refused device (1).
        std::optional<sim::devices::HexDescriptors> hex =
            sim::devices::LoadHexDescriptors(options.descriptors.c_str(), &error);
        if (!hex)
        {
            fmt::print(stderr, "zolva-sim: {}: {}\n", options.descriptors, error);
            return kExitUsage;
        }
        // Builds a new device on each call, as ShowDevice asks for two. It refers to the parsed
        // descriptors, which outlive both runs because main returns from inside this block.
        auto make = [&] { return std::shared_ptr<sim::devices::UsbDevice>(sim::devices::MakeDeviceFromHex(*hex)); };
        if (streaming != nullptr)
            return zolvasim::RunStreams(make, "'" + options.descriptors + "'", streaming->options);
        return ShowDevice(make, "'" + options.descriptors + "'", options);
    }
    if (app.count("--model") != 0)
    {
        // The validator of --model has already looked the name up, so an entry is found here.
        const sim::devices::models::ModelEntry* entry = sim::devices::models::FindModel(options.model);
        // Like the factory for descriptors, this gives each caller a device of its own.
        auto make = [&] { return std::shared_ptr<sim::devices::UsbDevice>(entry->make().release()); };
        if (streaming != nullptr)
            return zolvasim::RunStreams(make, "the model " + std::string(entry->name), streaming->options);
        return ShowDevice(make, "the model " + std::string(entry->name), options);
    }
    // Reached with neither --model nor --descriptors, so the stream runs on the default device.
    if (streaming != nullptr)
    {
        return zolvasim::RunStreams(
            [] {
                return std::shared_ptr<sim::devices::UsbDevice>(sim::devices::models::DefaultUac20Duplex().release());
            },
            "the default device", streaming->options);
    }
    // With no subcommand and no chosen device, the full set of checks runs.
    return RunDefault(options);
}
