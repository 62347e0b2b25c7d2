// zolva-sim devices: boots the machine with the registry of the file, loads the driver, plugs
// and starts the machine's device and a second unit of the default model, plugs the foreign
// audio device, and runs the device finder in a user process: the stored "selected" setting
// chooses the current device as the ASIO driver's settings load does; --select chooses one as
// the ASIO driver takes a changed setting (the exact identifier) and stores it. The registry is
// saved back.
#include "tools/zolva-sim/devices_command.h"

#include "dev_info.h"
#include "driver_events.h"
#include "settings_store.h"

#include "driver/adapter/adapter.h"
#include "sim/devices/device_models.h"
#include "sim/devices/hex_descriptors.h"
#include "sim/machine.h"
#include "tools/zolva-sim/foreign_audio_device.h"
#include "tools/zolva-sim/registry_file.h"
#include "tools/zolva-sim/text.h"

#include <windows.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace zolvasim
{

namespace
{

// Returned when a selection matches no record or cannot be stored, when the registry file cannot
// be resolved, loaded or saved, and when teardown reports something left over.
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
// "selected" holds 128 bytes: 63 characters and the null.
constexpr size_t kMaxStoredChars = SETTING_MAX_SIZE / sizeof(WCHAR) - 1;

// Options of the parent command that mean nothing here. They parse without complaint because the
// subcommand falls through to its parent, so RunDevicesCommand has to turn them down itself.
constexpr const char* kOtherOptions[] = {"--format", "--set-rate", "--unplug-at", "--trace", "--json"};

std::string Narrow(std::u16string_view text)
{
    std::string out;
    for (char16_t c : text)
    {
        if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else
            Append(out, "\\u{{{:04X}}}", static_cast<unsigned>(c));
    }
    return out;
}

// Copies one byte to one UTF-16 unit without decoding UTF-8, so the result matches the typed text
// for ASCII only.
std::u16string Widen(std::string_view text)
{
    return std::u16string(text.begin(), text.end());
}

// Zero channels stands for a direction the device lacks and prints as "-". Equal bounds collapse
// to one number: 2 channels, 16 to 24 bits and a fixed 48000 Hz give "2 ch, 16-24 bit, 48000 Hz".
std::string Range(const DEVINFO_RANGE& range)
{
    if (range.MaximumChannels == 0)
        return "-";
    auto span = [](ULONG low, ULONG high) {
        return low == high ? std::to_string(low) : std::to_string(low) + "-" + std::to_string(high);
    };
    return Format("{} ch, {} bit, {} Hz", range.MaximumChannels,
                  span(range.MinimumBitsPerSample, range.MaximumBitsPerSample),
                  span(range.MinimumSampleFrequency, range.MaximumSampleFrequency));
}

// The star comes from each record's Selected flag, so the caller makes its selection before asking
// for the table. The index printed is the one --select accepts.
std::string Table(CDevInfo& finder)
{
    std::string text =
        fmt::format("  {:<2} {:<20} {:<48} {:<34} {}\n", "#", "name", "instance identifier", "render", "capture");
    // GetDevice returning null is what ends the list; with no records only the header line comes
    // back.
    for (LONG i = 0; DEVINFO_RECORD* record = finder.GetDevice(i); ++i)
    {
        Append(text, "{} {:<2} {:<20} {:<48} {:<34} {}\n", record->Selected ? '*' : ' ', i, Narrow(record->Name),
               Narrow(record->InstanceId), Range(record->Render), Range(record->Capture));
    }
    return text;
}

// Nine digits at most keeps the value, up to 999999999, within a 32-bit long, so the std::stol in
// RunFinder cannot throw. Ten digits or more, or an empty string, are looked up as an instance
// identifier instead.
bool IsIndex(const std::string& text)
{
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

// Hands back the usage exit status after printing, so a caller can return the call directly.
int UsageError(const CLI::App& app, const std::string& message)
{
    fmt::print(stderr,
               "zolva-sim: devices: {}\nusage: {} [--registry FILE] [--model NAME | --descriptors FILE] devices "
               "[--select ID]\n",
               message, app.get_name());
    return kExitUsage;
}

// The "selected" setting as stored (the key made with its defaults by the first read).
std::u16string StoredSelection()
{
    // One element more than the setting can fill, and zeroed, so the text ends in a null even if
    // all 128 bytes come back used.
    WCHAR buffer[SETTING_MAX_SIZE / sizeof(WCHAR) + 1] = {};
    // A failed read looks the same to the caller as an empty setting: both lead on to the first
    // record.
    if (ReadSetting(SETTING_SELECTED, buffer, SETTING_MAX_SIZE) != 0)
        return {};
    return buffer;
}

// The finder's part, in the user process: the listing and, with --select, the selection stored.
int RunFinder(const DevicesCommand& command)
{
    CDevInfo finder(nullptr);
    finder.Refresh();
    const std::u16string stored = StoredSelection();
    int status = 0;
    // The option's count decides, not whether its text is empty, so the listing path is taken only
    // when --select was not given at all.
    if (command.app->count("--select") == 0)
    {
        // As the ASIO driver's settings load: the stored device, else the first record.
        if (finder.SelectDevice(stored.c_str()))
        {
            fmt::print("the device finder sees {} device{}; * the current one, the stored \"selected\"\n",
                       finder.GetDeviceCount(), finder.GetDeviceCount() == 1 ? "" : "s");
        }
        else if (finder.SelectDeviceByIndex(0))
        {
            // Here only the mark moves to the first record. This path writes nothing, so
            // "selected" keeps its old value in the registry that is saved afterwards.
            fmt::print("the device finder sees {} device{}; * the current one: the stored \"selected\" ({}) is not "
                       "among them: the ASIO driver takes the first, and stores it, when it loads its settings\n",
                       finder.GetDeviceCount(), finder.GetDeviceCount() == 1 ? "" : "s",
                       stored.empty() ? "empty" : "\"" + Narrow(stored) + "\"");
        }
        else
        {
            fmt::print("the device finder sees no device: no present audio interface of the served hardware "
                       "identifier {} opens with a sink pin\n",
                       Narrow(SupportedHardwareIds[0]));
        }
        fmt::print("{}", Table(finder));
        // A plain listing succeeds even when the finder has no device to show.
        return 0;
    }

    // An all-digit argument is taken as a row index, anything else as an identifier. The widened
    // temporary lives until the full expression ends, so its pointer stays valid during the call.
    const bool selected = IsIndex(command.select) ? finder.SelectDeviceByIndex(std::stol(command.select))
                                                  : finder.SelectDeviceById(Widen(command.select).c_str());
    if (!selected)
    {
        fmt::print(stderr,
                   "zolva-sim: devices: no record is '{}' (an instance identifier, letter case counting, or a row's "
                   "index); nothing stored\n",
                   command.select);
        fmt::print("{}", Table(finder));
        return kExitRefused;
    }
    // Read back from the finder rather than taken from the command line, so that choosing by index
    // stores the device's identifier and not a row number.
    WCHAR id[DEVINFO_RECORD::kInstanceIdChars] = {};
    finder.GetSelectedInstanceId(id, DEVINFO_RECORD::kInstanceIdChars);
    const std::u16string chosen = id;
    // Checked before writing because the byte count passed to WriteSetting includes the null: 63
    // characters take exactly 128 bytes, 64 would need 130. The finder's own selection stands
    // either way; only the storing is skipped.
    if (chosen.size() > kMaxStoredChars)
    {
        fmt::print(stderr,
                   "zolva-sim: devices: {} has more than the {} characters \"selected\" holds; nothing stored\n",
                   Narrow(chosen), kMaxStoredChars);
        status = kExitRefused;
    }
    else if (WriteSetting(SETTING_SELECTED, chosen.c_str(), static_cast<DWORD>((chosen.size() + 1) * sizeof(WCHAR))) !=
             0)
    {
        fmt::print(stderr, "zolva-sim: devices: storing \"selected\" failed\n");
        status = kExitRefused;
    }
    else
    {
        // NotifySettingsChanged runs while this message is being built, after the write has
        // succeeded, so a driver that rereads its settings on the event finds the new value.
        fmt::print("selected {} and stored it as \"selected\"; {}\n", Narrow(chosen),
                   NotifySettingsChanged() != 0 ? "a running ASIO driver was told of the change"
                                                : "no running ASIO driver was told (none holds the driver's events)");
    }
    // Reached after a failed store as well, so the star shows what the finder has selected, which
    // is not necessarily what the registry holds.
    fmt::print("the device finder sees {} device{}; * the selected one\n{}", finder.GetDeviceCount(),
               finder.GetDeviceCount() == 1 ? "" : "s", Table(finder));
    return status;
}

} // namespace

// The option is bound to command.select by reference and the subcommand's pointer is kept in
// command, so command must outlive the parsing and be the same object later passed to
// RunDevicesCommand.
void AddDevicesCommand(CLI::App& app, const std::shared_ptr<CLI::FormatterBase>& formatter, DevicesCommand& command)
{
    CLI::App* sub = app.add_subcommand(
        "devices", "lists what the client library's device finder sees on a machine with three audio devices\n"
                   "plugged: the machine's device (the default device, --model or --descriptors), a second\n"
                   "unit of the default model and a foreign audio device; one row per record (index, name,\n"
                   "instance identifier, render and capture ranges), the current device marked as the ASIO\n"
                   "driver makes it current from the stored \"selected\" setting; exit status 0, 1 when\n"
                   "--select names no record or the registry file is refused or cannot be written, 2 for a\n"
                   "usage error");
    command.app = sub;
    sub->formatter(formatter);
    // Lets the parent's options, such as --registry or --model, follow the word "devices" as well
    // as precede it.
    sub->fallthrough();
    sub->add_option("--select", command.select,
                    "select a device as the ASIO driver takes a changed setting (its instance\n"
                    "identifier exactly, letter case counting; or a row's index) and store it as the\n"
                    "\"selected\" setting in the registry file, announcing the change")
        ->type_name("ID");
    sub->set_help_flag("-h,--help", "show this text");
}

// An empty optional means another command was asked for; any value is the exit status. Arguments,
// descriptors and the registry path are settled before the machine is built, so errors there
// return without booting anything.
std::optional<int> RunDevicesCommand(const CLI::App& app, const DevicesCommand& command, const std::string& registry,
                                     const std::string& model, const std::string& descriptors)
{
    if (!command.app->parsed())
        return std::nullopt;
    // CLI11's count throws for a name it does not know, so each entry of kOtherOptions must be
    // registered on app.
    for (const char* option : kOtherOptions)
    {
        if (app.count(option) != 0)
            return UsageError(app, std::string("takes no ") + option);
    }

    // A factory rather than a device, because the device is built only after the machine exists.
    // Descriptors replace this default first, and a model is considered only when no descriptors
    // are given.
    std::function<std::shared_ptr<sim::devices::UsbDevice>()> make = [] {
        return std::shared_ptr<sim::devices::UsbDevice>(sim::devices::models::DefaultUac20Duplex().release());
    };
    std::string machineDevice = "the default device";
    if (!descriptors.empty())
    {
        std::string error;
        std::optional<sim::devices::HexDescriptors> hex = sim::devices::LoadHexDescriptors(descriptors, &error);
        if (!hex)
        {
            fmt::print(stderr, "zolva-sim: {}: {}\n", descriptors, error);
            return kExitUsage;
        }
        // The parsed descriptors are captured by value, since the local optional is gone by the
        // time the factory runs.
        make = [hex] { return std::shared_ptr<sim::devices::UsbDevice>(sim::devices::MakeDeviceFromHex(*hex)); };
        machineDevice = "'" + descriptors + "'";
    }
    else if (!model.empty())
    {
        const sim::devices::models::ModelEntry* entry = sim::devices::models::FindModel(model);
        make = [entry] { return std::shared_ptr<sim::devices::UsbDevice>(entry->make().release()); };
        machineDevice = "the model " + std::string(entry->name);
    }

    std::filesystem::path path;
    if (!ResolveRegistryFile("devices", registry, &path))
        return kExitRefused;

    // Declared outside the block so that the list outlives the machine and can be printed after
    // its destruction.
    std::vector<std::string> violations;
    int status = 0;
    {
        sim::Machine::SetViolationReporter([](const std::string&) {}); // collected from Teardown below
        sim::Machine machine;
        if (!LoadRegistryFile("devices", machine.Registry(), path))
        {
            // Leaves without saving, so a registry file that could not be loaded is not
            // overwritten.
            machine.Teardown();
            return kExitRefused;
        }

        sim::pnp::PnpManager& pnp = machine.Pnp();
        // A failed load does not end the run: the status is printed with the plugged devices and
        // the finder still lists whatever it can see.
        const NTSTATUS driver = pnp.LoadDriver(DriverEntry, kService);
        struct Plugged
        {
            // An empty instance marks a device that never got onto the bus, while started
            // separately tells whether a plugged one came up.
            std::string what;
            std::u16string instance;
            NTSTATUS started;
        };
        std::vector<Plugged> plugged;
        auto plugAndStart = [&](std::shared_ptr<sim::devices::UsbDevice> device, std::string what) {
            // Begins as a failure, so a device counts as started only if PlugAndStart reports it.
            NTSTATUS started = STATUS_UNSUCCESSFUL;
            PDEVICE_OBJECT pdo = pnp.PlugAndStart(std::move(device), {}, &started);
            plugged.push_back({std::move(what), pdo != nullptr ? pnp.InstancePath(pdo) : u"", started});
        };
        plugAndStart(make(), machineDevice);
        plugAndStart(std::shared_ptr<sim::devices::UsbDevice>(sim::devices::models::DefaultUac20Duplex().release()),
                     "a second unit of the default model");
        ForeignAudioDevice foreign;
        const bool foreignPlugged = foreign.Plug();
        plugged.push_back({"a foreign audio device (another vendor's), its filter scripted",
                           foreignPlugged ? std::u16string(ForeignAudioDevice::kInstancePath) : u"",
                           foreignPlugged ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL});
        fmt::print("plugged, with the driver {} {}:\n", Narrow(kService),
                   NT_SUCCESS(driver) ? "loaded" : Format("failing to load (0x{:08X})", static_cast<uint32_t>(driver)));
        for (const Plugged& device : plugged)
        {
            fmt::print(
                "  {:<48} {}{}\n", device.instance.empty() ? "(not plugged)" : Narrow(device.instance), device.what,
                NT_SUCCESS(device.started) ? ""
                                           : Format(" (not started: 0x{:08X})", static_cast<uint32_t>(device.started)));
        }
        fmt::print("\n");

        // The finder runs as this process only while the scope object lives; the inner block
        // closes it before EndProcess.
        platform::km::Process& user = machine.Kernel().CreateProcess("devices");
        {
            platform::km::ProcessScope scope(user);
            status = RunFinder(command);
        }
        machine.Kernel().EndProcess(user);
        foreign.Unplug();

        // Saved after the finder has run, so a new "selected" reaches the file, and before
        // Teardown, while the registry is still in use. It happens even when the selection was
        // refused.
        if (!SaveRegistryFile("devices", machine.Registry(), path))
            status = kExitRefused;
        violations = machine.Teardown();
    }
    for (const std::string& violation : violations)
        fmt::print(stderr, "zolva-sim: devices: LEFT AT EXIT: {}\n", violation);
    // Anything left at teardown outranks the finder's result: a successful listing with one
    // violation exits with 1.
    return violations.empty() ? status : kExitRefused;
}

} // namespace zolvasim
