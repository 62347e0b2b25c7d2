// zolva-sim settings: boots the machine with the registry of the file, reads every setting of
// the table through ReadSetting in a user process (the first read of a fresh registry makes the
// settings key with its defaults), writes one with WriteSetting and announces it with
// NotifySettingsChanged when asked, and saves the registry back.
#include "tools/zolva-sim/settings_command.h"

#include "driver_events.h"
#include "settings_store.h"

#include "platform/win32/registry_roots.h"
#include "sim/machine.h"
#include "tools/zolva-sim/registry_file.h"
#include "tools/zolva-sim/text.h"

#include <windows.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace zolvasim
{

namespace
{

// Shared by a refused registry file, a failed write or save, and anything left at exit; a usage
// error has its own status so that a script can tell it from these.
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
// A "selected" of 64 characters or more cannot be read back: readers take 128 bytes.
constexpr size_t kMaxSelectedChars = SETTING_MAX_SIZE / sizeof(WCHAR) - 1;

// The options of the device runs, which a settings run does not take.
constexpr const char* kDeviceOptions[] = {"--model",     "--descriptors", "--format", "--set-rate",
                                          "--unplug-at", "--trace",       "--json"};

std::string Narrow(std::u16string_view text)
{
    std::string out;
    for (char16_t c : text)
    {
        if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else
            Append(out, "\\u{:04X}", static_cast<unsigned>(c));
    }
    return out;
}

const char* TypeName(DWORD type)
{
    switch (type)
    {
    case REG_SZ:
        return "REG_SZ";
    case REG_BINARY:
        return "REG_BINARY";
    case REG_DWORD:
        return "REG_DWORD";
    default:
        return "?";
    }
}

// The records a user sees: every named one (the unnamed value is no setting of either program).
std::vector<const SETTING_RECORD*> NamedRecords()
{
    // The pointers go straight into SettingsTable, so they stay good after the vector itself is
    // gone; FindByName relies on this.
    std::vector<const SETTING_RECORD*> records;
    for (const SETTING_RECORD& record : SettingsTable)
    {
        if (record.Name[0] != u'\0')
            records.push_back(&record);
    }
    return records;
}

// The match is exact, case included, and the unnamed record cannot be found since NamedRecords
// leaves it out. Null when no name matches.
const SETTING_RECORD* FindByName(std::string_view name)
{
    for (const SETTING_RECORD* record : NamedRecords())
    {
        if (Narrow(record->Name) == name)
            return record;
    }
    return nullptr;
}

// Comma-separated in table order, for the message that answers an unknown name.
std::string Names()
{
    std::string names;
    for (const SETTING_RECORD* record : NamedRecords())
        names += (names.empty() ? "" : ", ") + Narrow(record->Name);
    return names;
}

// Digits only: a sign, a space or a hexadecimal prefix is refused. *value is written only on
// success.
bool ParseDecimal(std::string_view text, unsigned long long maximum, unsigned long long* value)
{
    // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum. The limit counts
    // characters, so leading zeros use it up too: "00000000255" has eleven and is refused.
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long long number = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    // Catches what fits in ten digits but not in the setting, such as 4294967296 for a REG_DWORD
    // or 256 for a one-byte binary.
    if (number > maximum)
        return false;
    *value = number;
    return true;
}

// A parsed --set, filled by ParseAssignment before the machine exists, so that a bad value costs
// no boot and touches no registry file.
struct Assignment
{
    // Points into SettingsTable; null until ParseAssignment has found the name.
    const SETTING_RECORD* record = nullptr;
    std::vector<BYTE> data; // as WriteSetting stores it
    std::string shown;      // the value as the user gave it
};

// NAME=VALUE: a decimal number for the REG_DWORD settings, 0..255 for the one-byte binaries,
// printable ASCII of at most 63 characters for "selected" (stored with its terminating null).
bool ParseAssignment(const std::string& text, Assignment* assignment, std::string* error)
{
    // The first equals sign splits the text, so a value may hold further ones.
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
    {
        *error = "--set needs NAME=VALUE, e.g. buffer_size=512";
        return false;
    }
    const std::string name = text.substr(0, equals);
    // May be empty: ParseDecimal then refuses it for a number, while "selected" becomes just its
    // terminating null, two zero bytes.
    const std::string value = text.substr(equals + 1);
    const SETTING_RECORD* record = FindByName(name);
    if (record == nullptr)
    {
        *error = Format("no setting '{}' (the settings: {})", name, Names());
        return false;
    }
    assignment->record = record;
    assignment->shown = value;
    // Both numeric kinds take the same path and differ only in their maximum; whatever is left
    // after this block is treated as a string.
    if (record->Type == REG_DWORD || record->Type == REG_BINARY)
    {
        const bool dword = record->Type == REG_DWORD;
        unsigned long long number = 0;
        if (!ParseDecimal(value, dword ? 0xFFFFFFFFull : 0xFFull, &number))
        {
            *error = Format("{} needs {}, not '{}'", name, dword ? "a decimal number of 0 to 4294967295" : "0 to 255",
                            value);
            return false;
        }
        const DWORD word = static_cast<DWORD>(number);
        // Copies the low bytes of the little-endian number, as many as the record holds: 512 in
        // four bytes is 00 02 00 00, and 200 in one byte is C8. The record's size must not exceed
        // that of a DWORD.
        assignment->data.resize(record->Size);
        std::memcpy(assignment->data.data(), &word, record->Size);
        return true;
    }
    // Checked before the length, so from here on one char of the value is exactly one UTF-16 unit.
    for (char c : value)
    {
        if (c < 0x20 || c > 0x7E)
        {
            *error = Format("{} takes printable ASCII characters only", name);
            return false;
        }
    }
    // 63 characters take 126 bytes, and the terminating null brings them to the 128 a reader's
    // buffer holds; a 64th would not fit.
    if (value.size() > kMaxSelectedChars)
    {
        *error = Format("{} takes at most {} characters (a reader takes {} bytes), not {}", name, kMaxSelectedChars,
                        SETTING_MAX_SIZE, value.size());
        return false;
    }
    // Widens ASCII to little-endian UTF-16 by adding a zero high byte: "A" becomes 41 00.
    for (char c : value)
    {
        assignment->data.push_back(static_cast<BYTE>(c));
        assignment->data.push_back(0);
    }
    assignment->data.push_back(0);
    assignment->data.push_back(0);
    return true;
}

// Puts ReadSetting's result codes into words; a code not listed here is shown as its bare number.
std::string ReadFailure(int result)
{
    switch (result)
    {
    case -1:
        return "-1: the buffer was refused";
    case -2:
        return "-2: the key cannot be opened";
    case -3:
        return "-3: the key was missing and could not be made";
    case -4:
        return "-4: missing, larger than the record or of another type";
    default:
        return std::to_string(result);
    }
}

// One line per setting, as ReadSetting gives it.
std::string SettingsTableText()
{
    // Calls ReadSetting, so it has to run inside the user process's scope, and on a fresh registry
    // these reads can be what makes the key. A setting that fails gets its reason in place of a
    // value and the other lines still follow.
    std::string text;
    for (const SETTING_RECORD* record : NamedRecords())
    {
        BYTE buffer[SETTING_MAX_SIZE] = {};
        const int result = ReadSetting(record->Id, buffer, sizeof(buffer));
        std::string value;
        if (result != 0)
        {
            value = "not readable (" + ReadFailure(result) + ")";
        }
        else if (record->Type == REG_SZ)
        {
            // Takes the whole buffer, 64 units, then cuts at the first null. The string's own
            // terminator stops the search even if all 64 units are in use.
            std::u16string chars(SETTING_MAX_SIZE / sizeof(WCHAR), u'\0');
            std::memcpy(chars.data(), buffer, SETTING_MAX_SIZE);
            chars.resize(std::char_traits<char16_t>::length(chars.c_str()));
            value = "\"" + Narrow(chars) + "\"";
        }
        else
        {
            DWORD number = 0;
            // A one-byte setting fills only the low byte, so the number has to start at zero for
            // the rest to be right.
            std::memcpy(&number, buffer, record->Size);
            value = std::to_string(number);
        }
        Append(text, "  {:<14} {:<11} {}\n", Narrow(record->Name), TypeName(record->Type), value);
    }
    return text;
}

int UsageError(const CLI::App& app, const std::string& message)
{
    fmt::print(stderr, "zolva-sim: settings: {}\nusage: {} [--registry FILE] settings [--set NAME=VALUE]\n", message,
               app.get_name());
    return kExitUsage;
}

} // namespace

void AddSettingsCommand(CLI::App& app, const std::shared_ptr<CLI::FormatterBase>& formatter, SettingsCommand& command)
{
    // CLI11 writes into command's strings during the parse, so command must stay in place until
    // the parse is over.
    app.add_option("--registry", command.registry,
                   "settings only: the file that keeps the machine's registry between runs\n"
                   "(default $XDG_STATE_HOME/zolva-sim/registry or\n"
                   "~/.local/state/zolva-sim/registry); one that is damaged or not a registry\n"
                   "file is refused and left as it was")
        ->type_name("FILE")
        ->group("Machine options");
    CLI::App* sub = app.add_subcommand(
        "settings", "prints the current user's settings that the ASIO driver and the control panel share, as\n"
                    "the store holds them (the first read makes them with their defaults), read by a user\n"
                    "process of the machine; exit status 0, 1 when the registry file is refused or cannot\n"
                    "be written, 2 for an unknown setting or a bad value");
    command.app = sub;
    sub->formatter(formatter);
    // Lets an option the subcommand does not know go up to the main app, so --registry is also
    // accepted after the word settings.
    sub->fallthrough();
    sub->add_option("--set", command.set,
                    "write one setting first and announce the change to a running ASIO driver:\n"
                    "buffer_size, sampling_rate, bit_depth, streaming: a decimal number;\n"
                    "format, lock, notify: 0 to 255; selected: a device instance identifier\n"
                    "(printable ASCII, at most 63 characters; empty clears it)")
        ->type_name("NAME=VALUE");
    sub->set_help_flag("-h,--help", "show this text");
}

std::optional<int> RunSettingsCommand(const CLI::App& app, const SettingsCommand& command)
{
    // Needs AddSettingsCommand to have run first, since that sets command.app.
    if (!command.app->parsed())
    {
        // Without the subcommand nothing would read the registry file, so the option is refused
        // rather than silently ignored.
        if (app.count("--registry") != 0)
        {
            fmt::print(stderr,
                       "zolva-sim: --registry goes with the settings subcommand\nusage: {} --registry FILE "
                       "settings [--set NAME=VALUE]\n",
                       app.get_name());
            return kExitUsage;
        }
        return std::nullopt;
    }
    // CLI11's count throws for a name the app does not have, so each entry of kDeviceOptions must
    // be an option registered on the main app.
    for (const char* option : kDeviceOptions)
    {
        if (app.count(option) != 0)
            return UsageError(app, std::string("takes no ") + option + ": it starts no device");
    }
    Assignment assignment;
    // Only when this is true does assignment.record point at a record, so later uses of it stay
    // under this flag.
    const bool setting = command.app->count("--set") != 0;
    std::string error;
    if (setting && !ParseAssignment(command.set, &assignment, &error))
        return UsageError(app, error);

    std::filesystem::path path;
    if (!ResolveRegistryFile("settings", command.registry, &path))
        return kExitRefused;

    // Declared outside the block because the machine is gone by the time they are printed.
    std::vector<std::string> violations;
    int status = 0;
    {
        sim::Machine::SetViolationReporter([](const std::string&) {}); // collected from Teardown below
        sim::Machine machine;
        // Leaves before SaveRegistryFile, which keeps the refused file from being overwritten.
        if (!LoadRegistryFile("settings", machine.Registry(), path))
        {
            machine.Teardown();
            return kExitRefused;
        }

        const std::u16string keyPath = platform::win32::CurrentUserHivePath() + u"\\" + SettingsKey;
        platform::km::Process& user = machine.Kernel().CreateProcess("settings");
        {
            platform::km::ProcessScope scope(user);
            // Has to be asked before any ReadSetting, which would make the key and hide that the
            // registry was new.
            const bool existed = machine.Registry().KeyExists(keyPath);
            if (setting)
            {
                // The key comes into being on the first read; a write never makes it.
                BYTE buffer[SETTING_MAX_SIZE] = {};
                ReadSetting(assignment.record->Id, buffer, sizeof(buffer));
                // The size passed is that of the data, not of the record: "AB" is stored as 6
                // bytes, null included.
                const int written = WriteSetting(assignment.record->Id, assignment.data.data(),
                                                 static_cast<DWORD>(assignment.data.size()));
                if (written != 0)
                {
                    fmt::print(stderr, "zolva-sim: settings: writing {} failed with {}\n",
                               Narrow(assignment.record->Name), written);
                    // The run goes on after a failed write: the table is still printed and the
                    // registry still saved, and only the exit status tells.
                    status = kExitRefused;
                }
                else
                {
                    fmt::print("set {} to {}\n", Narrow(assignment.record->Name),
                               assignment.record->Type == REG_SZ ? "\"" + assignment.shown + "\"" : assignment.shown);
                    fmt::print("{}\n", NotifySettingsChanged() != 0
                                           ? "a running ASIO driver was told of the change"
                                           : "no running ASIO driver was told (none holds the driver's events)");
                }
            }
            // Read after the write, so the table shows a new value as the store now holds it.
            const std::string table = SettingsTableText();
            fmt::print("\nsettings of the current user, HKEY_CURRENT_USER\\{}{}:\n{}", Narrow(SettingsKey),
                       existed ? "" : " (made with its defaults by this first read)", table);
        }

        // Saving comes before Teardown, while the machine still has its registry.
        if (!SaveRegistryFile("settings", machine.Registry(), path))
            status = kExitRefused;
        violations = machine.Teardown();
    }
    for (const std::string& violation : violations)
        fmt::print(stderr, "zolva-sim: settings: LEFT AT EXIT: {}\n", violation);
    // Anything left behind turns a successful run into status 1; otherwise the status gathered
    // above stands.
    return violations.empty() ? status : kExitRefused;
}

} // namespace zolvasim
