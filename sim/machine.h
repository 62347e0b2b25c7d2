// One simulated machine: the clock, the kernel state (pool, processes, workers), the
// registry and, as they arrive, the bus and Plug and Play. One per test or per run; while
// it exists it is the machine the platform routines use, and nothing of it outlives it.
//
// Teardown order is fixed: stop the audio engine (its streams hold pins of the devices, so
// they close while the devices are there), remove started devices and unload drivers, unplug
// devices, drain DPC and work-item threads, join every thread, then check pool per tag,
// handles, mappings and the bus's violation list. Every violation goes to the reporter: by default it is printed
// and the process aborts; the tests' main turns it into a failure of the running test.
#pragma once

#include "platform/clock/clock.h"
#include "platform/km/kernel.h"
#include "platform/registry/store.h"
#include "sim/audio/audio_engine.h"
#include "sim/pnp/pnp_manager.h"
#include "sim/usb/host_controller.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim
{

class Machine
{
public:
    struct Options
    {
        platform::Clock::Mode mode = platform::Clock::Mode::Virtual;
        bool autoAdvance = true;
        usb::HostController::Options bus{};
    };

    Machine();
    explicit Machine(const Options& options);
    ~Machine(); // runs Teardown when it has not run
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    static Machine* Current();

    platform::Clock& Clock() { return *m_clock; }
    platform::km::Kernel& Kernel() { return *m_kernel; }
    platform::registry::Store& Registry() { return *m_registry; }
    // The USB host controller: plug devices here; its violation list is checked last.
    usb::HostController& Bus() { return *m_bus; }
    // Plug and Play: load drivers, plug and start devices, power, removal; its log; the
    // audio endpoint builder. Its teardown follows the audio engine's: started devices are
    // removed and drivers unloaded before the bus unplugs anything.
    pnp::PnpManager& Pnp() { return *m_pnp; }
    // The audio engine that services wave-cyclic streams; not started until Start. Its
    // teardown comes first: it closes the streams it still has open.
    audio::AudioEngine& Audio() { return *m_audio; }

    // Lets the machine run for `ticks` of its time (virtual: exactly; real: sleeping).
    void RunFor(platform::Ticks ticks);
    // Runs until `condition` holds, checking it at every 1 ms of machine time, for at most
    // `timeout` ticks of machine time. Returns whether it held.
    bool RunUntil(const std::function<bool()>& condition, platform::Ticks timeout);

    // Tears down in the fixed order and returns the violations found (also reported).
    std::vector<std::string> Teardown();

    using Reporter = std::function<void(const std::string&)>;
    // Where violations go; an empty function restores the default (print and abort).
    static void SetViolationReporter(Reporter reporter);
    static void ReportViolation(const std::string& violation);

private:
    std::unique_ptr<platform::Clock> m_clock;
    std::unique_ptr<platform::km::Kernel> m_kernel;
    std::unique_ptr<platform::registry::Store> m_registry;
    std::unique_ptr<usb::HostController> m_bus;
    std::unique_ptr<pnp::PnpManager> m_pnp;
    std::unique_ptr<audio::AudioEngine> m_audio;
    bool m_tornDown = false;
};

} // namespace sim
