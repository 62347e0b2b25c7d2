// `zolva-sim [--registry FILE] devices [--select ID]`: what the client library's device finder
// sees on a machine with three audio devices plugged (the machine's device, a second unit of
// the default model and a foreign audio device), one row per record, the current device marked
// as the ASIO driver makes it current from the stored "selected" setting; with --select, the
// device selected as the ASIO driver selects a changed setting and stored as "selected". The
// registry is the machine's file kept between runs, as for `settings`.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zolvasim
{

struct DevicesCommand
{
    CLI::App* app = nullptr; // the subcommand
    std::string select;      // --select ID
};

void AddDevicesCommand(CLI::App& app, const std::shared_ptr<CLI::FormatterBase>& formatter, DevicesCommand& command);

// After the parse: the exit status when the devices subcommand was given, nothing otherwise.
// `registry` is --registry's value (empty: the default file), `model` and `descriptors` the
// machine options choosing the machine's device. 0 listed (and selected); 1 the registry file
// was refused or could not be written, --select named no record, the setting could not be
// stored, or the machine found something left at exit; 2 a usage error.
std::optional<int> RunDevicesCommand(const CLI::App& app, const DevicesCommand& command, const std::string& registry,
                                     const std::string& model, const std::string& descriptors);

} // namespace zolvasim
