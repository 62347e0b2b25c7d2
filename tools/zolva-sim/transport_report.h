// The main job's look at the default device through the driver's USB transport.
#pragma once

#include "sim/machine.h"

#include <string>

namespace zolvasim
{

struct TransportReport
{
    bool held = false;
    std::string detail; // one line for the table of checks
    std::string text;   // what the transport read, for people
};

// Plugs the default device into the machine's bus and reads it through the transport:
// descriptors, then the configuration with every interface and pipe.
TransportReport ReadDefaultDeviceThroughTransport(sim::Machine& machine);

} // namespace zolvasim
