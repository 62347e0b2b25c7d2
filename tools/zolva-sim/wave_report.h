// The main job's look at the driver on a device: Plug and Play loads the driver through its
// DriverEntry, plugs and starts the device, and the report shows what started (the adapter's
// tuning values, the default rate and where it came from, DSD support), the "Wave" filter as
// the port took it (pins with their data ranges, nodes, connections), the node values read
// through the filter as user mode reads them, and the registry keys Plug and Play and the
// audio endpoint builder made. Then what the machine options ask for: a change of the default
// rate through the filter, a restart (a later start), and the device pulled out at a moment of
// machine time, each with what it left.
#pragma once

#include "sim/devices/usb_device.h"
#include "sim/machine.h"

class CAdapterUsbAudio;

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zolvasim
{

// What the machine options ask of the driver once the device has started.
struct DriverActions
{
    std::optional<ULONG> setRate;    // Hz: the default rate to set through the filter
    std::optional<ULONG> unplugAtMs; // ms of machine time since boot; at once when passed by the (last) start
};

struct ReportCheck
{
    std::string name;
    bool held = false;
    std::string detail;
};

struct WaveReport
{
    bool held = false;                          // the device started and its "Wave" filter was registered valid
    NTSTATUS startStatus = STATUS_UNSUCCESSFUL; // of the first START
    std::string detail;                         // one line for the table of checks
    std::string text;                           // for people
    nlohmann::ordered_json json;                // the filter for programs: pins with their ranges, nodes, connections
    nlohmann::ordered_json adapter;             // tuning, default rate, DSD, node values; null when it did not start
    nlohmann::ordered_json setRate;             // null unless asked for
    nlohmann::ordered_json restart;             // the later start
    nlohmann::ordered_json unplug;              // null unless asked for
    std::vector<ReportCheck> checks;            // further checks: default rate, rate change, restart, removal
};

// The adapter the port-class driver holds for the device's power management, with a
// reference (release it); NULL when the device has none.
CAdapterUsbAudio* AdapterOf(PDEVICE_OBJECT pdo);

// Loads the driver, plugs and starts `device`, reports, does what `actions` ask, then removes
// the device and unloads the driver again. `name` says which device it is, for the headings.
WaveReport ReportWaveFilter(sim::Machine& machine, std::shared_ptr<sim::devices::UsbDevice> device,
                            const std::string& name, const DriverActions& actions);

} // namespace zolvasim
