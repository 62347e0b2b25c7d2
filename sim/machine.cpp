#include "sim/machine.h"

#include "platform/trace/sink.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace sim
{

namespace
{

std::atomic<Machine*> g_machine{nullptr};
std::mutex g_reporterLock;
Machine::Reporter g_reporter;

} // namespace

Machine::Machine() : Machine(Options{}) {}

Machine::Machine(const Options& options)
{
    if (g_machine.load() != nullptr)
    {
        std::fprintf(stderr, "*** STOP: a second simulated machine was started while one is running\n");
        std::abort();
    }
    m_clock = std::make_unique<platform::Clock>(options.mode);
    m_clock->SetAutoAdvance(options.autoAdvance);
    m_clock->Install();
    // The thread that builds the machine takes part in its clock: while it runs, virtual
    // time stands still; when it waits through the platform, time may move.
    m_clock->Self("main");
    platform::trace::Clear();
    m_kernel = std::make_unique<platform::km::Kernel>();
    m_registry = std::make_unique<platform::registry::Store>();
    m_registry->Install();
    // The keys every Windows machine has, below which drivers and programs create theirs.
    for (std::u16string_view path :
         {u"\\Registry\\Machine\\SOFTWARE", u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services",
          u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control",
          u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum", u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP",
          u"\\Registry\\User\\.Default"})
        m_registry->CreateKeyPath(path);
    m_bus = std::make_unique<usb::HostController>(options.bus);
    m_pnp = std::make_unique<pnp::PnpManager>(*m_bus, *m_registry);
    m_audio = std::make_unique<audio::AudioEngine>();
    g_machine.store(this);
}

Machine::~Machine()
{
    if (!m_tornDown)
        Teardown();
}

Machine* Machine::Current()
{
    return g_machine.load();
}

void Machine::RunFor(platform::Ticks ticks)
{
    m_clock->Advance(ticks);
}

bool Machine::RunUntil(const std::function<bool()>& condition, platform::Ticks timeout)
{
    platform::Ticks deadline = m_clock->Now() + timeout;
    for (;;)
    {
        if (condition())
            return true;
        if (m_clock->Now() >= deadline)
            return false;
        m_clock->Advance(platform::kTicksPerMillisecond);
    }
}

std::vector<std::string> Machine::Teardown()
{
    std::vector<std::string> violations;
    if (m_tornDown)
        return violations;
    m_tornDown = true;
    // The audio engine first (it closes its pins while their devices are there), then Plug
    // and Play (remove started devices, unload drivers), then the bus (unplug devices). Then
    // the kernel: drain work items, join every thread, then check handles and pool; the bus's
    // violation list last. Time must be free to move so that a thread's time-outs can run out.
    m_clock->SetAutoAdvance(true);
    m_audio->Stop();
    std::vector<std::string> pnpViolations = m_pnp->Teardown();
    m_bus->Teardown();
    violations = m_kernel->Shutdown();
    violations.insert(violations.begin(), pnpViolations.begin(), pnpViolations.end());
    for (std::string& violation : m_bus->TakeViolations())
        violations.push_back(std::move(violation));
    m_audio.reset();
    m_pnp.reset();
    m_bus.reset();
    m_registry->Uninstall();
    m_registry.reset();
    m_kernel.reset();
    g_machine.store(nullptr);
    m_clock->Unregister();
    m_clock->Uninstall();
    m_clock.reset();
    for (const std::string& violation : violations)
        ReportViolation(violation);
    return violations;
}

void Machine::SetViolationReporter(Reporter reporter)
{
    std::lock_guard lock(g_reporterLock);
    g_reporter = std::move(reporter);
}

void Machine::ReportViolation(const std::string& violation)
{
    Reporter reporter;
    {
        std::lock_guard lock(g_reporterLock);
        reporter = g_reporter;
    }
    if (reporter)
    {
        reporter(violation);
        return;
    }
    std::fprintf(stderr, "*** STOP: %s\n", violation.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace sim
