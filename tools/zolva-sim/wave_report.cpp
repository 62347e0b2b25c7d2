#include "tools/zolva-sim/wave_report.h"

#include "platform/portcls/filter_description.h"
#include "platform/portcls/port_class.h"
#include "sim/pnp/wide_text.h"
#include "tools/zolva-sim/text.h"
#include "tools/zolva-sim/wave_driver.h"

namespace zolvasim
{
namespace
{

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";

// Every line of `block` indented by two spaces.
std::string Indent(const std::string& block)
{
    std::string out;
    size_t start = 0;
    while (start < block.size())
    {
        size_t end = block.find('\n', start);
        if (end == std::string::npos)
            end = block.size();
        out += "  " + block.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

} // namespace

WaveReport ReportWaveFilter(sim::Machine& machine, std::shared_ptr<sim::devices::UsbDevice> device,
                            const std::string& name)
{
    WaveReport report;
    sim::pnp::PnpManager& pnp = machine.Pnp();
    NTSTATUS status = pnp.LoadDriver(WaveDriverEntry, kService);
    if (!NT_SUCCESS(status))
    {
        Append(report.detail, "loading the driver failed: 0x%08X", static_cast<unsigned>(status));
        return report;
    }
    NTSTATUS started = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo = pnp.PlugAndStart(device, {}, &started);
    std::string& text = report.text;
    if (pdo == nullptr || !NT_SUCCESS(started))
    {
        Append(report.detail, "starting %s failed: 0x%08X", name.c_str(), static_cast<unsigned>(started));
        Append(text, "Starting %s failed: 0x%08X\n", name.c_str(), static_cast<unsigned>(started));
    }
    else
    {
        std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
        const platform::portcls::SubdeviceInfo* wave = nullptr;
        for (const auto& subdevice : subdevices)
            if (subdevice.name == u"Wave" && subdevice.enabled && subdevice.description)
                wave = &subdevice;
        if (wave == nullptr)
        {
            report.detail = "no \"Wave\" filter was registered";
        }
        else
        {
            std::string reason;
            const bool valid = NT_SUCCESS(platform::portcls::ValidateFilterDescription(*wave->description, &reason));
            text += "The \"Wave\" filter of " + name + ", as the port took it (" +
                    sim::pnp::Narrow(wave->symbolicLink) + "):\n";
            text += Indent(platform::portcls::FormatFilterDescription(*wave->description));
            report.held = valid;
            report.detail = std::to_string(wave->description->PinCount) + " pins, " +
                            std::to_string(wave->description->NodeCount) + " nodes, " +
                            std::to_string(wave->description->ConnectionCount) + " connections" +
                            (valid ? "" : "; invalid: " + reason);
        }
        text += "\nRegistry keys Plug and Play and the audio endpoint builder made:\n";
        text += Indent(pnp.DumpRegistry());
        subdevices.clear(); // the descriptions hold the port; let it go before the removal
        pnp.Remove(pdo);
    }
    pnp.UnloadDriver(kService);
    return report;
}

} // namespace zolvasim
