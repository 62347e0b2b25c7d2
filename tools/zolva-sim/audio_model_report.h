// The main job's look at a device through the driver's audio-class model: the entity graph,
// each streaming interface with its alternates, the quirks that apply, and for a device the
// driver refuses, the status and a reason a user can read.
#pragma once

#include "sim/devices/usb_device.h"
#include "sim/machine.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace zolvasim
{

struct AudioModelReport
{
    bool accepted = false;
    long status = 0;
    std::string detail;          // one line for the table of checks
    std::string text;            // the model, for people
    nlohmann::ordered_json json; // the same for programs: identity, verdict, entities, interfaces and alternates
};

// Plugs `device` into the machine's bus, builds the model on it (Init, then
// SelectConfiguration) and describes what the driver made of it. `title` names the device.
AudioModelReport ReportAudioModel(sim::Machine& machine, std::shared_ptr<sim::devices::UsbDevice> device,
                                  const std::string& title);

} // namespace zolvasim
