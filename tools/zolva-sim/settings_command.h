// `zolva-sim [--registry FILE] settings [--set NAME=VALUE]`: the per-user settings that the ASIO
// driver and the control panel share, read (and one written) through the client library's
// settings store by a user process of the machine, whose registry is kept in a file between
// runs. No device is started.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zolvasim
{

struct SettingsCommand
{
    CLI::App* app = nullptr; // the subcommand
    std::string registry;    // --registry, a machine option
    std::string set;         // --set NAME=VALUE
};

// Adds --registry to `app`'s machine options and the `settings` subcommand.
void AddSettingsCommand(CLI::App& app, const std::shared_ptr<CLI::FormatterBase>& formatter, SettingsCommand& command);

// After the parse: the exit status when the settings subcommand (or --registry) was given,
// nothing otherwise. 0 done; 1 the registry file was refused (damaged or of another kind, left
// as it was) or could not be written, or the machine found something left at exit; 2 a usage
// error (an unknown setting, a bad value, an option that belongs to another run).
std::optional<int> RunSettingsCommand(const CLI::App& app, const SettingsCommand& command);

} // namespace zolvasim
