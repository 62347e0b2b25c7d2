// The main job's look at the "Wave" filter: the device is plugged and started through Plug and
// Play with the stand-in adapter (wave_driver.h) over the driver's model and filter description,
// and the filter is printed as the port took it (pins with their data ranges, nodes,
// connections), then the registry keys Plug and Play and the audio endpoint builder made for it.
#pragma once

#include "sim/devices/usb_device.h"
#include "sim/machine.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace zolvasim
{

struct WaveReport
{
    bool held = false;
    std::string detail;          // one line for the table of checks
    std::string text;            // the filter and the keys, for people
    nlohmann::ordered_json json; // the filter for programs: pins with their ranges, nodes, connections
};

// Loads the stand-in driver, plugs and starts `device`, reports, then removes the device and
// unloads the driver again. `name` says which device it is, for the headings.
WaveReport ReportWaveFilter(sim::Machine& machine, std::shared_ptr<sim::devices::UsbDevice> device,
                            const std::string& name);

} // namespace zolvasim
