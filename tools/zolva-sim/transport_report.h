// The main job's look at the default device through the driver's USB transport.
#pragma once

#include "sim/machine.h"

#include <nlohmann/json.hpp>

#include <string>

namespace zolvasim
{

struct TransportReport
{
    bool held = false;
    std::string detail;          // one line for the table of checks
    std::string text;            // what the transport read, for people
    nlohmann::ordered_json json; // the same for programs: the device, its configuration, interfaces and pipes
};

// Plugs the default device into the machine's bus and reads it through the transport:
// descriptors, then the configuration with every interface and pipe.
TransportReport ReadDefaultDeviceThroughTransport(sim::Machine& machine);

} // namespace zolvasim
