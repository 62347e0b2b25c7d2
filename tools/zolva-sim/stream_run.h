// `zolva-sim play`, `record` and `duplex`: the machine's device started by Plug and Play, its
// "Wave" filter's render and/or capture pin opened through the simulated audio engine, and the
// audio engine's sequence-numbered test signal played and/or recorded through the driver's
// own engines for a number of seconds of machine time; then what the device received and the
// client recorded (each checked frame by frame against the sequence), underruns and overruns,
// the feedback the device reported, the position error, the transfers in flight, the pool
// allocations after a warm-up second, what was dropped, and the process's CPU time.
#pragma once

#include "sim/devices/usb_device.h"
#include "tools/zolva-sim/format_report.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zolvasim
{

enum class StreamMode : uint8_t
{
    Play,   // render only: the device's render pin
    Record, // capture only: the device's capture pin
    Duplex, // both at once
};

// "play", "record", "duplex".
const char* ModeName(StreamMode mode);

struct StreamRunOptions
{
    StreamMode mode = StreamMode::Record;
    double seconds = 10;            // of audio, in machine time
    double driftPpm = 0;            // every device clock's deviation from its nominal rate
    double feedbackLossPercent = 0; // explicit feedback packets the device fails, 0 to 100
    bool virtualTime = false;
    std::optional<StreamFormat> format; // --format, for every direction; else each endpoint's own
    // Play: what the device received; record: what the client recorded; duplex: both, with
    // "-render" and "-capture" added to the file's name. Empty: none.
    std::string wav;
    bool json = false;
    bool trace = false;
};

// Exit status: 0 when every direction that ran was unbroken (no sequence break, no underrun
// or overrun, the frames of the seconds asked for moved), every WAV file asked for was
// written and nothing was left at exit; 1 otherwise, including a device the driver refuses
// or one without a direction the mode needs.
int RunStreams(const std::function<std::shared_ptr<sim::devices::UsbDevice>()>& make, const std::string& name,
               const StreamRunOptions& options);

} // namespace zolvasim
