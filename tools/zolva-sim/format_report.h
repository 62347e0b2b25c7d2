// The main job's look at format selection: a format is selected on the default device through
// the driver's model and what was put into effect is printed: alternate, the rate the clock
// runs at, the packet pattern or nominal feedback, bytes per packet and per transfer.
#pragma once

#include "sim/machine.h"

#include <nlohmann/json.hpp>

#include <string>

namespace zolvasim
{

struct StreamFormat
{
    unsigned channels = 2;
    unsigned bits = 24;
    unsigned rate = 48000;
};

// "CHANNELSxBITS@RATE", e.g. "2x24@96000"; false for anything else.
bool ParseStreamFormat(const std::string& text, StreamFormat* format);

struct FormatReport
{
    bool held = false;
    std::string detail;          // one line for the table of checks
    std::string text;            // what was selected, for people
    nlohmann::ordered_json json; // the same for programs: the request, and per direction what was put into effect
};

// Plugs a default device, builds the model, selects `format` on its render and capture
// interfaces (1 ms per transfer), reports, and closes both streams again.
FormatReport SelectFormatOnDefaultDevice(sim::Machine& machine, const StreamFormat& format);

} // namespace zolvasim
