// zolva-sim: boots the simulated machine and reports what it has and what it checked.
// Exit status 0 only when every check held.
#include "sim/machine.h"
#include "sim/devices/device_models.h"
#include "sim/devices/hex_descriptors.h"
#include "tools/zolva-sim/audio_model_report.h"
#include "tools/zolva-sim/format_report.h"
#include "tools/zolva-sim/transport_report.h"
#include "tools/zolva-sim/wave_report.h"

#include "platform/trace/sink.h"

#include <wdm.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace
{

struct Check
{
    std::string name;
    bool held;
    std::string detail;
};

void PrintUsage()
{
    std::printf("usage: zolva-sim [--format CxB@R] [--model NAME | --descriptors FILE] [--trace] [--help]\n"
                "\n"
                "Boots the simulated machine (virtual clock, kernel, registry, USB bus) and checks what it runs on:\n"
                "that machine time moves without costing real time, that waits, timers and work items\n"
                "behave, that the registry survives a save and a load, that the driver's USB transport reads the\n"
                "default device (shown with its interfaces and pipes), that the driver's audio-class model takes\n"
                "it (shown with its entities, streaming interfaces and alternates), that a format can be selected\n"
                "on it and closed again (shown with what was put into effect), that Plug and Play starts it with\n"
                "the driver's pieces built so far and the port takes its \"Wave\" filter (shown with its pins, data\n"
                "ranges, nodes and connections, and the registry keys made for it), and that nothing is left at exit.\n"
                "\n"
                "  --model NAME        show instead how the driver takes one of the simulated device models and\n"
                "                      its \"Wave\" filter (the models are listed below); exit status as for\n"
                "                      --descriptors\n"
                "  --descriptors FILE  show instead whether and how the driver takes the device whose descriptors\n"
                "                      FILE holds: 'device:' and the 18 device-descriptor bytes in hex, 'config:'\n"
                "                      and the whole configuration in hex (continued on lines without ':'),\n"
                "                      optionally 'rates:' and the clock's rates in Hz; '#' starts a comment.\n"
                "                      Exit status 0 when the driver takes the device, 1 when it refuses it.\n"
                "  --format CxB@R      the format to select: C channels of B bits at R Hz (default 2x24@48000)\n"
                "  --trace             print the trace events recorded during the run\n"
                "  --help              show this text\n"
                "\n"
                "Device models:\n");
    for (const auto& model : sim::devices::models::Catalog())
        std::printf("  %-26.*s %.*s\n", static_cast<int>(model.name.size()), model.name.data(),
                    static_cast<int>(model.summary.size()), model.summary.data());
}

std::string Milliseconds(LONGLONG ticks100ns)
{
    char text[48];
    std::snprintf(text, sizeof(text), "%.3f ms", static_cast<double>(ticks100ns) / 10'000.0);
    return text;
}

// A system thread sleeps 10 s of machine time while the main thread waits for it.
Check CheckVirtualTime()
{
    struct Context
    {
        LONGLONG slept = 0;
    } context;
    auto started = std::chrono::steady_clock::now();
    ULONGLONG before = KeQueryInterruptTime();
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(
        &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
        [](PVOID p) {
            LARGE_INTEGER interval;
            interval.QuadPart = -10LL * 10'000'000;
            ULONGLONG start = KeQueryInterruptTime();
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
            static_cast<Context*>(p)->slept = static_cast<LONGLONG>(KeQueryInterruptTime() - start);
        },
        &context);
    if (!NT_SUCCESS(status))
        return {"virtual time advances", false, "PsCreateSystemThread failed"};
    PVOID thread = nullptr;
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    ZwClose(handle);
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    LONGLONG elapsed = static_cast<LONGLONG>(KeQueryInterruptTime() - before);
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
    timeout.QuadPart = -250LL * 10'000;
    ULONGLONG before = KeQueryInterruptTime();
    NTSTATUS status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    LONGLONG waited = static_cast<LONGLONG>(KeQueryInterruptTime() - before);
    return {"wait time-out", status == STATUS_TIMEOUT && waited == 250LL * 10'000,
            "STATUS_TIMEOUT after " + Milliseconds(waited)};
}

// A work item runs on a worker thread at PASSIVE_LEVEL.
Check CheckWorkItem()
{
    struct Context
    {
        KEVENT done;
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
            c->irql = KeGetCurrentIrql();
            KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
        },
        DelayedWorkQueue, &context);
    KeWaitForSingleObject(&context.done, Executive, KernelMode, FALSE, nullptr);
    IoFreeWorkItem(item);
    return {"work item", context.irql == PASSIVE_LEVEL, "ran at IRQL " + std::to_string(context.irql)};
}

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
    ZwClose(key);
    return NT_SUCCESS(status);
}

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
    alignas(8) UCHAR buffer[128];
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation, buffer, sizeof(buffer), &length);
    ZwClose(key);
    auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
    if (!NT_SUCCESS(status) || info->Type != REG_DWORD || info->DataLength != sizeof(ULONG))
        return false;
    std::memcpy(value, buffer + info->DataOffset, sizeof(ULONG));
    return true;
}

// Values written through the kernel routines survive a save and a load into a new store.
Check CheckRegistry(sim::Machine& machine)
{
    const PCWSTR path = u"\\Registry\\Machine\\SOFTWARE\\ZolvaSimCheck";
    std::string file =
        (std::filesystem::temp_directory_path() / ("zolva-sim-registry-" + std::to_string(::getpid()))).string();
    if (!WriteValue(path, u"answer", 42))
        return {"registry save and load", false, "writing the value failed"};
    if (!NT_SUCCESS(machine.Registry().Save(file)))
        return {"registry save and load", false, "saving to " + file + " failed"};
    if (!WriteValue(path, u"answer", 7))
        return {"registry save and load", false, "overwriting the value failed"};
    NTSTATUS loaded = machine.Registry().Load(file);
    std::filesystem::remove(file);
    ULONG value = 0;
    bool held = NT_SUCCESS(loaded) && ReadValue(path, u"answer", &value) && value == 42;
    return {"registry save and load", held, "value read back after the load: " + std::to_string(value)};
}

void PrintTrace()
{
    std::vector<platform::trace::Event> events = platform::trace::Snapshot();
    std::printf("\ntrace (%zu events):\n", events.size());
    for (const auto& event : events)
        std::printf("  %s\n", platform::trace::Format(event).c_str());
}

// The driver's view of one device: its audio-class model and, when the driver takes it, its
// "Wave" filter. Exit 0 when the driver takes it and the filter was registered.
int ShowDevice(const std::function<std::shared_ptr<sim::devices::UsbDevice>()>& make, const std::string& name,
               bool trace)
{
    sim::Machine::SetViolationReporter([](const std::string&) {});
    std::vector<std::string> violations;
    bool accepted = false;
    bool filterHeld = true;
    {
        sim::Machine machine;
        zolvasim::AudioModelReport report = zolvasim::ReportAudioModel(machine, make(), name);
        std::printf("%s", report.text.c_str());
        accepted = report.accepted;
        if (accepted)
        {
            zolvasim::WaveReport wave = zolvasim::ReportWaveFilter(machine, make(), name);
            std::printf("\n%s", wave.text.c_str());
            if (!wave.held)
                std::printf("\n\"Wave\" filter: FAILED: %s\n", wave.detail.c_str());
            filterHeld = wave.held;
        }
        if (trace)
            PrintTrace();
        violations = machine.Teardown();
    }
    for (const std::string& violation : violations)
        std::printf("  LEFT AT EXIT: %s\n", violation.c_str());
    std::printf("\n%s\n", accepted ? "the driver takes this device" : "the driver refuses this device");
    return accepted && filterHeld && violations.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    bool trace = false;
    const char* descriptors = nullptr;
    const char* model = nullptr;
    zolvasim::StreamFormat format;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--format") == 0)
        {
            if (i + 1 >= argc || !zolvasim::ParseStreamFormat(argv[i + 1], &format))
            {
                std::fprintf(stderr, "zolva-sim: --format needs CHANNELSxBITS@RATE, e.g. 2x24@96000 (see --help)\n");
                return 2;
            }
            ++i;
            continue;
        }
        if (std::strcmp(argv[i], "--descriptors") == 0)
        {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "zolva-sim: --descriptors needs a file (see --help)\n");
                return 2;
            }
            descriptors = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--model") == 0)
        {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "zolva-sim: --model needs a name (see --help)\n");
                return 2;
            }
            model = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            PrintUsage();
            return 0;
        }
        if (std::strcmp(argv[i], "--trace") == 0)
        {
            trace = true;
            continue;
        }
        std::fprintf(stderr, "zolva-sim: unknown argument '%s' (see --help)\n", argv[i]);
        return 2;
    }

    if (descriptors != nullptr && model != nullptr)
    {
        std::fprintf(stderr, "zolva-sim: --model and --descriptors exclude each other (see --help)\n");
        return 2;
    }
    if (descriptors != nullptr)
    {
        std::string error;
        std::optional<sim::devices::HexDescriptors> hex = sim::devices::LoadHexDescriptors(descriptors, &error);
        if (!hex)
        {
            std::fprintf(stderr, "zolva-sim: %s: %s\n", descriptors, error.c_str());
            return 2;
        }
        return ShowDevice(
            [&] { return std::shared_ptr<sim::devices::UsbDevice>(sim::devices::MakeDeviceFromHex(*hex)); },
            "'" + std::string(descriptors) + "'", trace);
    }
    if (model != nullptr)
    {
        const sim::devices::models::ModelEntry* entry = sim::devices::models::FindModel(model);
        if (entry == nullptr)
        {
            std::fprintf(stderr, "zolva-sim: no device model '%s' (see --help)\n", model);
            return 2;
        }
        return ShowDevice([&] { return std::shared_ptr<sim::devices::UsbDevice>(entry->make().release()); },
                          "the model " + std::string(entry->name), trace);
    }

    std::vector<Check> checks;
    std::vector<std::string> violations;
    std::vector<std::string> traceLines;
    {
        sim::Machine::SetViolationReporter([](const std::string&) {}); // collected from Teardown below
        sim::Machine machine;
        std::printf("zolva-sim: simulated machine booted (virtual clock, kernel core, registry, USB bus)\n\n");
        checks.push_back(CheckVirtualTime());
        checks.push_back(CheckTimeout());
        checks.push_back(CheckWorkItem());
        checks.push_back(CheckRegistry(machine));
        zolvasim::TransportReport transport = zolvasim::ReadDefaultDeviceThroughTransport(machine);
        if (!transport.text.empty())
            std::printf("%s\n", transport.text.c_str());
        checks.push_back({"USB transport", transport.held, transport.detail});
        zolvasim::AudioModelReport model = zolvasim::ReportAudioModel(
            machine, std::shared_ptr<sim::devices::UsbDevice>(sim::devices::models::DefaultUac20Duplex().release()),
            "the default device");
        std::printf("%s\n", model.text.c_str());
        checks.push_back({"audio-class model", model.accepted, model.detail});
        zolvasim::FormatReport selection = zolvasim::SelectFormatOnDefaultDevice(machine, format);
        std::printf("%s\n", selection.text.c_str());
        checks.push_back({"format selection", selection.held, selection.detail});
        zolvasim::WaveReport wave = zolvasim::ReportWaveFilter(
            machine, std::shared_ptr<sim::devices::UsbDevice>(sim::devices::models::DefaultUac20Duplex().release()),
            "the default device");
        std::printf("%s\n", wave.text.c_str());
        checks.push_back({"\"Wave\" filter", wave.held, wave.detail});
        if (trace)
            for (const auto& event : platform::trace::Snapshot())
                traceLines.push_back(platform::trace::Format(event));
        violations = machine.Teardown();
    }
    checks.push_back({"nothing left at exit", violations.empty(),
                      violations.empty() ? "no pool, handles or threads left" : violations.front()});

    size_t width = 0;
    for (const Check& check : checks)
        width = std::max(width, check.name.size());
    bool allHeld = true;
    for (const Check& check : checks)
    {
        std::printf("  %-*s  %-4s  %s\n", static_cast<int>(width), check.name.c_str(), check.held ? "ok" : "FAIL",
                    check.detail.c_str());
        allHeld = allHeld && check.held;
    }
    for (size_t i = 1; i < violations.size(); ++i)
        std::printf("  %-*s  %-4s  %s\n", static_cast<int>(width), "", "", violations[i].c_str());
    if (trace)
    {
        std::printf("\ntrace (%zu events):\n", traceLines.size());
        for (const std::string& line : traceLines)
            std::printf("  %s\n", line.c_str());
    }
    std::printf("\n%s\n", allHeld ? "all checks held" : "some checks FAILED");
    return allHeld ? 0 : 1;
}
