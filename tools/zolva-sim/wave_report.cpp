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

// One end of a connection: a node's pin, or (node null) a pin of the filter.
nlohmann::ordered_json End(ULONG node, ULONG pin)
{
    return {{"node", node == PCFILTER_NODE ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(node)},
            {"pin", pin}};
}

template <class T> const T* Element(const T* base, ULONG size, ULONG index)
{
    return reinterpret_cast<const T*>(reinterpret_cast<const UCHAR*>(base) + size_t(size) * index);
}

// The description as the port took it; only called on one that passed its validation.
nlohmann::ordered_json FilterJson(const PCFILTER_DESCRIPTOR& description)
{
    using platform::portcls::GuidName;
    nlohmann::ordered_json pins = nlohmann::ordered_json::array();
    for (ULONG p = 0; p < description.PinCount; ++p)
    {
        const KSPIN_DESCRIPTOR& ks = Element(description.Pins, description.PinSize, p)->KsPinDescriptor;
        nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
        for (ULONG i = 0; i < ks.DataRangesCount; ++i)
        {
            const KSDATARANGE* range = ks.DataRanges[i];
            nlohmann::ordered_json entry = {{"major", GuidName(range->MajorFormat)},
                                            {"sub", GuidName(range->SubFormat)},
                                            {"specifier", GuidName(range->Specifier)}};
            if (IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
                IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
            {
                const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
                entry["channels"] = ULONG(audio->MaximumChannels);
                entry["bits"] = {ULONG(audio->MinimumBitsPerSample), ULONG(audio->MaximumBitsPerSample)};
                entry["rates"] = {ULONG(audio->MinimumSampleFrequency), ULONG(audio->MaximumSampleFrequency)};
            }
            ranges.push_back(entry);
            if (range->Flags & KSDATARANGE_ATTRIBUTES)
                ++i; // the attribute list that belongs to this range
        }
        pins.push_back({{"dataflow", ks.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out"},
                        {"bridge", ks.Communication == KSPIN_COMMUNICATION_BRIDGE},
                        {"category", ks.Category != nullptr ? GuidName(*ks.Category) : "none"},
                        {"ranges", ranges}});
    }
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (ULONG n = 0; n < description.NodeCount; ++n)
    {
        const PCNODE_DESCRIPTOR* node = Element(description.Nodes, description.NodeSize, n);
        nodes.push_back(node->Type != nullptr ? GuidName(*node->Type) : "no type");
    }
    nlohmann::ordered_json connections = nlohmann::ordered_json::array();
    for (ULONG c = 0; c < description.ConnectionCount; ++c)
    {
        const PCCONNECTION_DESCRIPTOR& connection = description.Connections[c];
        connections.push_back({{"from", End(connection.FromNode, connection.FromNodePin)},
                               {"to", End(connection.ToNode, connection.ToNodePin)}});
    }
    return {{"pins", pins}, {"nodes", nodes}, {"connections", connections}};
}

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
        Append(report.detail, "loading the driver failed: 0x{:08X}", static_cast<unsigned>(status));
        return report;
    }
    NTSTATUS started = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo = pnp.PlugAndStart(device, {}, &started);
    std::string& text = report.text;
    if (pdo == nullptr || !NT_SUCCESS(started))
    {
        Append(report.detail, "starting {} failed: 0x{:08X}", name, static_cast<unsigned>(started));
        Append(text, "Starting {} failed: 0x{:08X}\n", name, static_cast<unsigned>(started));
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
            report.json = valid ? FilterJson(*wave->description) : nlohmann::ordered_json::object();
            report.json["symbolic_link"] = sim::pnp::Narrow(wave->symbolicLink);
            report.json["valid"] = valid;
            if (!valid)
                report.json["reason"] = reason;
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
