// `zolva-sim record`: the machine's device started by Plug and Play, its "Wave" filter's
// capture pin opened through the simulated audio engine and recorded from with the driver's
// own capture engine for a number of seconds of machine time, then what the client received,
// what the driver dropped and recovered from, and the process's CPU time.
#pragma once

#include "sim/devices/usb_device.h"
#include "tools/zolva-sim/format_report.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zolvasim
{

struct RecordOptions
{
    double seconds = 10; // of audio, in machine time
    double driftPpm = 0; // the device clock's deviation from its nominal rate
    bool virtualTime = false;
    std::optional<StreamFormat> format; // --format; else the endpoint's own format
    bool json = false;
    bool trace = false;
};

// Exit status: 0 when the capture stream was unbroken (no sequence break, no overrun, the
// frames of the seconds asked for received) and nothing was left at exit, 1 otherwise,
// including a device the driver refuses or one without a capture direction.
int Record(const std::function<std::shared_ptr<sim::devices::UsbDevice>()>& make, const std::string& name,
           const RecordOptions& options);

} // namespace zolvasim
