/*
 * Runs the real adapter driver on one simulated device and reports what can be observed from
 * outside: the filter, its rates and nodes, the registry, and the effects of a rate change, a
 * restart and an unplug. ReportWaveFilter builds a Run, whose Go method takes the device through
 * these stages in order. The stages share the device object, the current symbolic link, the rates
 * of the last successful read at a start and a watch that records interface changes. Each stage
 * empties the watch, so that the next one sees only its own changes.
 */
#include "tools/zolva-sim/wave_report.h"

#include "driver/adapter/adapter.h"
#include "driver/pool_tags.h"
#include "platform/km/device_nodes.h"
#include "platform/km/kernel.h"
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/filter_description.h"
#include "platform/portcls/port_class.h"
#include "sim/pnp/endpoint_builder.h"
#include "sim/pnp/registry_dump.h"
#include "sim/pnp/wide_text.h"
#include "tools/zolva-sim/filter_requests.h"
#include "tools/zolva-sim/text.h"

#include <cstring>
#include <mutex>

namespace zolvasim
{
namespace
{

// Go loads and unloads the driver under this same name.
constexpr std::u16string_view kService = u"zolvamvk72rtaudio";

// One end of a connection: a node's pin, or (node null) a pin of the filter.
nlohmann::ordered_json End(ULONG node, ULONG pin)
{
    // PCFILTER_NODE marks the filter itself as the end of a connection, so the JSON shows null
    // there instead of the marker's number.
    return {{"node", node == PCFILTER_NODE ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(node)},
            {"pin", pin}};
}

template <class T> const T* Element(const T* base, ULONG size, ULONG index)
{
    // Steps by the element size given in the description, not by sizeof(T), because a driver may
    // append its own fields to each element. With a size of 48, index 2 lies 96 bytes in; widening
    // to size_t first keeps the product from overflowing 32 bits.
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
        // DataRangesCount includes attribute lists, which are not ranges. With four entries where
        // 0 and 2 carry the attributes flag, the loop lists 0 and 2 and skips 1 and 3.
        for (ULONG i = 0; i < ks.DataRangesCount; ++i)
        {
            const KSDATARANGE* range = ks.DataRanges[i];
            nlohmann::ordered_json entry = {{"major", GuidName(range->MajorFormat)},
                                            {"sub", GuidName(range->SubFormat)},
                                            {"specifier", GuidName(range->Specifier)}};
            if (IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
                IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
            {
                // The audio fields exist only in the longer structure that these two GUIDs
                // announce, so other ranges are not read past their common header.
                const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
                entry["channels"] = ULONG(audio->MaximumChannels);
                entry["bits"] = {ULONG(audio->MinimumBitsPerSample), ULONG(audio->MaximumBitsPerSample)};
                entry["rates"] = {ULONG(audio->MinimumSampleFrequency), ULONG(audio->MaximumSampleFrequency)};
            }
            ranges.push_back(entry);
            if (range->Flags & KSDATARANGE_ATTRIBUTES)
                ++i; // the attribute list that belongs to this range
        }
        // A data flow other than KSPIN_DATAFLOW_IN is written as "out", and a pin without a
        // category gets "none" so that no null GUID is dereferenced.
        pins.push_back({{"dataflow", ks.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out"},
                        {"bridge", ks.Communication == KSPIN_COMMUNICATION_BRIDGE},
                        {"category", ks.Category != nullptr ? GuidName(*ks.Category) : "none"},
                        {"ranges", ranges}});
    }
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (ULONG n = 0; n < description.NodeCount; ++n)
    {
        const PCNODE_DESCRIPTOR* node = Element(description.Nodes, description.NodeSize, n);
        // A node without a type still gets an entry, because the connections refer to nodes by
        // their position in this array.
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
    // A last line without a newline gets one, so "a\nb" becomes two indented lines that both end
    // in a newline. An empty block stays empty.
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

std::string Hex(NTSTATUS status)
{
    return Format("0x{:08X}", static_cast<unsigned>(status));
}

double ToDecibels(LONG level)
{
    // Kernel-streaming volume levels are signed fixed-point numbers with 65536 steps per decibel:
    // -98304 gives -1.5 dB.
    return static_cast<double>(level) / 65536.0;
}

// The "Wave" interfaces of one device as they come and go (the listener only records: it
// runs inside the driver's registration).
class WaveInterfaceWatch
{
public:
    struct Change
    {
        bool arrived;
        std::u16string link;
    };

    explicit WaveInterfaceWatch(PDEVICE_OBJECT pdo) : m_pdo(pdo)
    {
        // Subscribing in the body, not in the initialiser list, means the lock and the vector
        // already exist when the first callback arrives. The callback keeps this object's address,
        // which is why the class cannot be copied and must unsubscribe when destroyed.
        m_cookie =
            platform::km::SubscribeDeviceInterfaces([this](const platform::km::DeviceInterface& changed, bool arrived) {
                // The subscription reports the interfaces of all devices, so other devices and
                // other subdevices of this one are dropped here.
                if (changed.pdo != m_pdo || changed.referenceString != u"Wave")
                    return;
                std::lock_guard guard(m_lock);
                m_changes.push_back({arrived, changed.symbolicLink});
            });
    }
    ~WaveInterfaceWatch() { platform::km::UnsubscribeDeviceInterfaces(m_cookie); }
    WaveInterfaceWatch(const WaveInterfaceWatch&) = delete;
    WaveInterfaceWatch& operator=(const WaveInterfaceWatch&) = delete;

    // The changes since the last call.
    std::vector<Change> Take()
    {
        std::lock_guard guard(m_lock);
        std::vector<Change> changes;
        // Swapping hands the recorded changes over and leaves the list empty in one step under the
        // lock, so no change is returned twice or lost.
        changes.swap(m_changes);
        return changes;
    }

private:
    PDEVICE_OBJECT m_pdo;
    int m_cookie = 0;
    std::mutex m_lock;
    std::vector<Change> m_changes;
};

} // namespace

// Only the tuning values and the stream counters are read this way: everything user mode can
// see is read through the filter.
CAdapterUsbAudio* AdapterOf(PDEVICE_OBJECT pdo)
{
    // Follows the device's power-management registration to the adapter object. References taken
    // on the way are released as soon as the next pointer is in hand; the one from QueryInterface
    // passes to the caller, who must release it. Null means that some link of the chain was
    // absent.
    platform::portcls::AdapterDevice* device = platform::portcls::AdapterDevice::Find(pdo, true);
    if (device == nullptr)
        return nullptr;
    PADAPTERPOWERMANAGEMENT power = device->PowerManagement();
    device->Release();
    if (power == nullptr)
        return nullptr;
    PVOID adapter = nullptr;
    NTSTATUS status = power->QueryInterface(IID_IAdapterUsbAudio, &adapter);
    power->Release();
    if (!NT_SUCCESS(status) || adapter == nullptr)
        return nullptr;
    // The query returned an IAdapterUsbAudio pointer, so the void pointer goes back to that type
    // before the downcast adjusts it to the whole object.
    return static_cast<CAdapterUsbAudio*>(static_cast<IAdapterUsbAudio*>(adapter));
}

namespace
{

// Sink pins are the ones a client can open for streaming. StartAndShow uses a count of zero to
// accept that the sample-rate property fails.
ULONG SinkPins(const PCFILTER_DESCRIPTOR& description)
{
    ULONG sinks = 0;
    for (ULONG p = 0; p < description.PinCount; ++p)
    {
        if (Element(description.Pins, description.PinSize, p)->KsPinDescriptor.Communication ==
            KSPIN_COMMUNICATION_SINK)
            ++sinks;
    }
    return sinks;
}

std::u16string HardwareKey(const std::u16string& instancePath)
{
    return std::u16string(sim::pnp::PnpManager::kEnumRoot) + u"\\" + instancePath + u"\\Device Parameters";
}

// The "Wave" subdevice as the port holds it, or nothing.
std::optional<platform::portcls::SubdeviceInfo> FindWave(PDEVICE_OBJECT pdo)
{
    for (auto& subdevice : platform::portcls::ListSubdevices(pdo))
    {
        // The description is part of the condition, so callers may dereference it without a test
        // of their own.
        if (subdevice.name == u"Wave" && subdevice.enabled && subdevice.description)
            return subdevice;
    }
    return std::nullopt;
}

// One format value of an endpoint: the rate and byte rate of its WAVEFORMATEX.
struct FormatValue
{
    std::u16string name;
    bool present = false;
    ULONG rate = 0;
    ULONG bytesPerSecond = 0;
};

// The values stand in the order of kFormatValues, absent ones included. StoredEndpointRate depends
// on this for index 0, and SetRate for matching the values before and after a change.
struct EndpointFormats
{
    bool capture = false;
    std::u16string key;
    std::vector<FormatValue> values;
};

std::vector<EndpointFormats> ReadEndpointFormats(sim::Machine& machine, const std::u16string& instancePath)
{
    std::vector<EndpointFormats> endpoints;
    sim::pnp::EndpointBuilder& builder = machine.Pnp().Endpoints();
    // Render endpoints come before capture endpoints, and SetRate relies on the same order in both
    // of its snapshots.
    for (bool capture : {false, true})
    {
        for (const std::u16string& key : builder.EndpointsOf(instancePath, capture))
        {
            EndpointFormats endpoint;
            endpoint.capture = capture;
            endpoint.key = key;
            const std::u16string properties = std::u16string(sim::pnp::EndpointBuilder::kAudioRoot) +
                                              (capture ? u"\\Capture\\" : u"\\Render\\") + key + u"\\Properties";
            for (std::u16string_view name : sim::pnp::EndpointBuilder::kFormatValues)
            {
                FormatValue value;
                value.name = name;
                std::optional<platform::registry::Value> stored = machine.Registry().GetValue(properties, name);
                // An 8-byte header, then the WAVEFORMATEX: nSamplesPerSec at 12, nAvgBytesPerSec at 16.
                if (stored && stored->data.size() >= 20)
                {
                    // Twenty bytes is the least that holds both fields, since the second starts at
                    // 16 and is 4 long. Shorter values stay marked absent with zero rates. The
                    // fields are copied because the byte buffer promises no alignment.
                    value.present = true;
                    std::memcpy(&value.rate, stored->data.data() + 12, sizeof(ULONG));
                    std::memcpy(&value.bytesPerSecond, stored->data.data() + 16, sizeof(ULONG));
                }
                endpoint.values.push_back(value);
            }
            endpoints.push_back(std::move(endpoint));
        }
    }
    return endpoints;
}

// The rate a later start takes: the render endpoint's device format, else the capture one's.
std::optional<ULONG> StoredEndpointRate(const std::vector<EndpointFormats>& endpoints)
{
    // A render endpoint wins wherever it stands in the list. If no render endpoint has its first
    // value and a capture endpoint stores 48000, the answer is 48000.
    for (bool capture : {false, true})
    {
        for (const EndpointFormats& endpoint : endpoints)
        {
            if (endpoint.capture == capture && !endpoint.values.empty() && endpoint.values[0].present)
                return endpoint.values[0].rate;
        }
    }
    return std::nullopt;
}

// One device's run, in order: load, plug, the first start with what it shows, the rate change
// when asked for, the restart, the removal when asked for (else a quiet one), unload. Each step
// adds its text, its JSON and its checks to the report.
class Run
{
public:
    // The name, the actions and the report are kept as references, so they must outlive the Run.
    Run(sim::Machine& machine, const std::string& name, const DriverActions& actions, WaveReport& report)
        : m_machine(machine), m_pnp(machine.Pnp()), m_name(name), m_actions(actions), m_report(report)
    {
    }

    void Go(std::shared_ptr<sim::devices::UsbDevice> device)
    {
        // After a failed load there is nothing to undo. Once loading has succeeded, all paths
        // below reach UnloadDriver, even if the bus refuses the device.
        NTSTATUS status = m_pnp.LoadDriver(DriverEntry, kService);
        if (!NT_SUCCESS(status))
        {
            Append(m_report.detail, "loading the driver failed: {}", Hex(status));
            return;
        }
        m_pdo = m_pnp.Plug(device);
        if (m_pdo == nullptr)
        {
            m_report.detail = "the bus refused the device";
        }
        else
        {
            // The watch is subscribed before the first start so that it records the first
            // registration too. It lives only in this block, which is why m_watch is cleared
            // before the block ends.
            WaveInterfaceWatch watch(m_pdo);
            m_watch = &watch;
            // The registry lookups build their keys from the instance path, so it has to be known
            // before FirstStart.
            m_instance = m_pnp.InstancePath(m_pdo);
            if (FirstStart())
            {
                ShowRegistry();
                // The rate change comes before the restart, so the restart also shows whether the
                // new rate is picked up from the endpoint.
                if (m_actions.setRate)
                    SetRate(*m_actions.setRate);
                Restart();
                if (m_actions.unplugAtMs)
                    Unplug(*m_actions.unplugAtMs);
            }
            // A device that failed to start or was already unplugged is not started, and is not
            // removed a second time.
            if (m_pnp.IsStarted(m_pdo))
                m_pnp.Remove(m_pdo);
            m_watch = nullptr;
        }
        m_pnp.UnloadDriver(kService);
    }

private:
    void Check(const std::string& name, bool held, const std::string& detail)
    {
        m_report.checks.push_back({name, held, detail});
    }

    bool Initialized() const
    {
        // Only the presence of the value counts, not its content.
        return m_machine.Registry().GetValue(HardwareKey(m_instance), u"initialized").has_value();
    }

    // START, then what the adapter started with: its tuning values, and through the filter the
    // default rate, the device's range and DSD support. FALSE when the start failed.
    bool StartAndShow(bool later, nlohmann::ordered_json* json)
    {
        // Must be read before Start, because the start itself writes the value; afterwards a first
        // start could not be told from a later one.
        const bool initializedBefore = Initialized();
        const NTSTATUS status = m_pnp.Start(m_pdo);
        // Taken on failure too, and overwritten by the restart, so Unplug measures from the most
        // recent start.
        m_startedAt = m_machine.Clock().Now();
        if (!later)
            m_report.startStatus = status;
        std::string& text = m_report.text;
        if (!NT_SUCCESS(status))
        {
            Append(text, "Starting {} failed: {}\n", m_name, StatusName(status));
            m_report.detail = Format("starting {} failed: {}", m_name, Hex(status));
            (*json)["started"] = false;
            (*json)["status"] = Hex(status);
            return false;
        }
        (*json)["started"] = true;
        Append(text,
               "Plug and Play started {} with the driver zolvamvk72rtaudio (its DriverEntry, AddDevice and "
               "StartDevice):\n",
               m_name);

        CAdapterUsbAudio* adapter = AdapterOf(m_pdo);
        if (adapter != nullptr)
        {
            const StreamTuningTable& tuning = adapter->GetTuning();
            Append(text,
                   "  tuning         param1 {}, param2 {}, param3 {}, param4 {} (render: {} ms per transfer, {} in "
                   "flight; capture: {} ms per transfer, {} in flight)\n",
                   tuning.param1, tuning.param2, tuning.param3, tuning.param4, tuning.param1, tuning.param2,
                   tuning.param3, tuning.param4);
            (*json)["tuning"] = {{"param1", tuning.param1},
                                 {"param2", tuning.param2},
                                 {"param3", tuning.param3},
                                 {"param4", tuning.param4}};
            // AdapterOf returned a reference. Keeping it would hold the adapter in memory and make
            // the pool check in Unplug fail.
            adapter->Release();
        }
        else
        {
            Append(text, "  tuning         (no adapter registered for power management)\n");
            (*json)["tuning"] = nullptr;
        }

        std::optional<platform::portcls::SubdeviceInfo> wave = FindWave(m_pdo);
        if (!wave)
        {
            // A missing filter is not a failed start: the method returns true and the run goes on,
            // with the reason left in detail.
            Append(text, "  no \"Wave\" filter was registered\n");
            m_report.detail = "no \"Wave\" filter was registered";
            return true;
        }
        m_link = wave->symbolicLink;
        FilterHandle filter;
        NTSTATUS opened = filter.Open(m_link);
        DeviceSampleRateInfo info{};
        // If the filter cannot be opened, that status stands in for the property's answer, so both
        // failures take the same branch.
        NTSTATUS got = NT_SUCCESS(opened) ? GetSampleRate(filter.Get(), &info) : opened;
        if (!NT_SUCCESS(got))
        {
            // A filter without a streaming pin has no rates: the device streams in neither direction.
            const bool streams = SinkPins(*wave->description) != 0;
            Append(text, "  default rate   {}the sample-rate property answers {}\n",
                   streams ? "" : "none (no streaming pin): ", StatusName(got));
            // The failure passes the check only if the filter has no streaming pin. With at least
            // one sink pin, the same status counts as an error.
            Check(later ? "default rate, later start" : "default rate, first start", !streams,
                  streams ? "the sample-rate property failed: " + Hex(got)
                          : "no streaming pin: the sample-rate property answers " + Hex(got));
            (*json)["default_rate"] = nullptr;
            (*json)["rate_source"] = "none";
            (*json)["rate_status"] = Hex(got);
            if (!later)
                ShowNodes(filter.Get(), *wave->description, json);
            return true;
        }
        // SetRate compares the requested rate with this to decide whether a change is due at all.
        m_rate = info;
        const std::vector<EndpointFormats> endpoints = ReadEndpointFormats(m_machine, m_instance);
        std::string source;
        bool held = true;
        std::string why;
        if (info.DefaultRate == 0)
        {
            // A default rate of zero is an accepted answer, so held stays true.
            source = "none";
            Append(text, "  default rate   none (render and capture share no clock)\n");
            why = "no default rate: render and capture share no clock";
        }
        else if (!initializedBefore)
        {
            source = "first start";
            Append(text, "  default rate   {} Hz (first start: the lowest rate of the shared clock)\n",
                   info.DefaultRate);
            // On a device with rates from 44100 to 192000 Hz, a first start has to answer 44100;
            // 48000 would fail the check.
            held = info.DefaultRate == info.MinRate;
            why = held ? Format("{} Hz, the lowest rate", info.DefaultRate)
                       : Format("{} Hz, but the lowest rate is {} Hz", info.DefaultRate, info.MinRate);
        }
        else
        {
            source = "later start";
            const std::optional<ULONG> stored = StoredEndpointRate(endpoints);
            Append(text, "  default rate   {} Hz (later start: the rate stored in the device's endpoint)\n",
                   info.DefaultRate);
            // Both the stored value and its equality are required, so an endpoint without a rate
            // fails even if the default rate looks plausible.
            held = stored && *stored == info.DefaultRate;
            why = held ? Format("{} Hz, the endpoint's stored rate", info.DefaultRate)
                       : Format("{} Hz, but the endpoint stores {}", info.DefaultRate,
                                stored ? std::to_string(*stored) + " Hz" : std::string("no rate"));
        }
        Append(text, "  device rates   {}-{} Hz\n", info.MinRate, info.MaxRate);
        Append(text, "  DSD            {}\n", info.DsdSupported != 0 ? "native DSD supported" : "not supported");
        if (!initializedBefore)
        {
            // The first start leaves "initialized" in the hardware key, so the next is a later start.
            const std::optional<ULONG> initialized =
                m_machine.Registry().GetDword(HardwareKey(m_instance), u"initialized");
            // The written value is an additional condition: a correct rate without it still fails,
            // and the reason is appended to the earlier text.
            held = held && initialized.has_value();
            if (!initialized)
                why += "; \"initialized\" was not written";
        }
        Check(later ? "default rate, later start" : "default rate, first start", held, why);
        (*json)["default_rate"] = info.DefaultRate;
        (*json)["rate_source"] = source;
        (*json)["rate_range"] = {info.MinRate, info.MaxRate};
        (*json)["dsd"] = info.DsdSupported != 0;
        // Node values are shown for the first start only; the restart repeats just the rates and
        // the tuning.
        if (!later)
            ShowNodes(filter.Get(), *wave->description, json);
        return true;
    }

    void ShowNodes(HANDLE filter, const PCFILTER_DESCRIPTOR& description, nlohmann::ordered_json* json)
    {
        std::string& text = m_report.text;
        nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
        // Writes each node twice, as a text line and as a JSON entry. A failed read keeps its
        // entry with the status, so a broken node remains visible in both outputs.
        for (const NodeValue& node : ReadNodeValues(filter, description))
        {
            if (!node.volume)
            {
                if (NT_SUCCESS(node.status))
                    Append(text, "  node {:<2} mute    {}\n", node.node, node.muted ? "on" : "off");
                else
                    Append(text, "  node {:<2} mute    GET failed: {}\n", node.node, StatusName(node.status));
                nodes.push_back({{"node", node.node},
                                 {"type", "mute"},
                                 {"status", Hex(node.status)},
                                 {"muted", NT_SUCCESS(node.status) ? nlohmann::ordered_json(node.muted)
                                                                   : nlohmann::ordered_json(nullptr)}});
                // Mute nodes have no channels, so the volume part below is skipped.
                continue;
            }
            nlohmann::ordered_json channels = nlohmann::ordered_json::array();
            if (!NT_SUCCESS(node.status))
                Append(text, "  node {:<2} volume  basic support failed: {}\n", node.node, StatusName(node.status));
            else if (node.channels.empty())
                Append(text, "  node {:<2} volume  no channels\n", node.node);
            for (const VolumeChannel& channel : node.channels)
            {
                std::string value =
                    NT_SUCCESS(channel.status) ? Decibels(channel.level) : "GET failed: " + StatusName(channel.status);
                Append(text, "  node {:<2} volume  channel {}: {} (range {} to {}, step {:.4f} dB)\n", node.node,
                       channel.channel, value, Decibels(channel.minimum), Decibels(channel.maximum),
                       ToDecibels(static_cast<LONG>(channel.step)));
                nlohmann::ordered_json entry = {{"channel", channel.channel}, {"status", Hex(channel.status)}};
                // The lowest LONG is kernel streaming's value for minus infinity. Plain division
                // would turn it into -32768 dB, so the JSON gets null, as it does for a failed
                // read.
                entry["db"] = NT_SUCCESS(channel.status) && channel.level != static_cast<LONG>(0x80000000)
                                  ? nlohmann::ordered_json(ToDecibels(channel.level))
                                  : nlohmann::ordered_json(nullptr);
                entry["min_db"] = ToDecibels(channel.minimum);
                entry["max_db"] = ToDecibels(channel.maximum);
                entry["step_db"] = ToDecibels(static_cast<LONG>(channel.step));
                channels.push_back(entry);
            }
            nodes.push_back(
                {{"node", node.node}, {"type", "volume"}, {"status", Hex(node.status)}, {"channels", channels}});
        }
        if (nodes.empty())
            Append(text, "  nodes          no volume or mute node\n");
        (*json)["nodes"] = nodes;
    }

    bool FirstStart()
    {
        // Made an object first, so that StartAndShow can add its members even if the start fails.
        m_report.adapter = nlohmann::ordered_json::object();
        if (!StartAndShow(false, &m_report.adapter))
            return false;
        std::optional<platform::portcls::SubdeviceInfo> wave = FindWave(m_pdo);
        std::string& text = m_report.text;
        // Without a filter there is nothing to validate, yet the start did succeed, so the later
        // stages still run.
        if (!wave)
            return true;
        std::string reason;
        const bool valid = NT_SUCCESS(platform::portcls::ValidateFilterDescription(*wave->description, &reason));
        text += "\nThe \"Wave\" filter of " + m_name + ", as the port took it (" +
                sim::pnp::Narrow(wave->symbolicLink) + "):\n";
        text += Indent(platform::portcls::FormatFilterDescription(*wave->description));
        m_report.held = valid;
        // FilterJson walks the arrays by their declared counts and sizes, which is only sound
        // after validation. An invalid description gets an object with the link, the flag and the
        // reason instead.
        m_report.json = valid ? FilterJson(*wave->description) : nlohmann::ordered_json::object();
        m_report.json["symbolic_link"] = sim::pnp::Narrow(wave->symbolicLink);
        m_report.json["valid"] = valid;
        if (!valid)
            m_report.json["reason"] = reason;
        m_report.detail = std::to_string(wave->description->PinCount) + " pins, " +
                          std::to_string(wave->description->NodeCount) + " nodes, " +
                          std::to_string(wave->description->ConnectionCount) + " connections" +
                          (valid ? "" : "; invalid: " + reason);
        return true;
    }

    void ShowRegistry()
    {
        std::string& text = m_report.text;
        text += "\nRegistry keys Plug and Play and the audio endpoint builder made:\n";
        text += Indent(m_pnp.DumpRegistry());
        m_watch->Take(); // the first registration is shown above
    }

    void SetRate(ULONG rate)
    {
        std::string& text = m_report.text;
        nlohmann::ordered_json& json = m_report.setRate;
        json = {{"requested", rate}};
        Append(text, "\n--set-rate {}: the default rate through the filter's sample-rate property:\n", rate);
        // The snapshot has to precede the SET, because the comparison below needs the formats as
        // they were.
        const std::vector<EndpointFormats> before = ReadEndpointFormats(m_machine, m_instance);
        NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
        {
            // The inner block ends the handle's life before the arrivals are processed and the
            // filter is looked up again.
            FilterHandle filter;
            status = filter.Open(m_link);
            if (NT_SUCCESS(status))
                status = SetSampleRate(filter.Get(), rate);
        }
        // The endpoint builder has to process the new registration before the second snapshot;
        // without this call the snapshot would still show the old formats.
        RunOnPnp();
        json["status"] = Hex(status);
        Append(text, "  SET -> {}\n", StatusName(status));
        bool unregistered = false;
        bool registered = false;
        // The two flags say only whether each kind of change occurred; their order is visible in
        // the text lines alone.
        for (const WaveInterfaceWatch::Change& change : m_watch->Take())
        {
            Append(text, "  \"Wave\" {}: {}\n", change.arrived ? "registered anew" : "unregistered",
                   sim::pnp::Narrow(change.link));
            (change.arrived ? registered : unregistered) = true;
        }
        json["unregistered"] = unregistered;
        json["registered"] = registered;

        ULONG now = 0;
        {
            FilterHandle filter;
            DeviceSampleRateInfo info{};
            // A new registration may carry another link, so it is looked up again before the
            // filter is reopened. A failure to open or read leaves the rate at 0, shown as "none".
            if (std::optional<platform::portcls::SubdeviceInfo> wave = FindWave(m_pdo))
                m_link = wave->symbolicLink;
            if (NT_SUCCESS(filter.Open(m_link)) && NT_SUCCESS(GetSampleRate(filter.Get(), &info)))
                now = info.DefaultRate;
        }
        json["default_rate"] = now;
        Append(text, "  default rate now {}\n", now != 0 ? std::to_string(now) + " Hz" : std::string("none"));

        const std::vector<EndpointFormats> after = ReadEndpointFormats(m_machine, m_instance);
        // Without endpoints nothing can have been rewritten, so this starts false then. Later
        // values can only clear the two flags, never set them again.
        bool rewritten = !after.empty();
        bool untouched = true;
        nlohmann::ordered_json endpoints = nlohmann::ordered_json::array();
        for (size_t e = 0; e < after.size(); ++e)
        {
            const EndpointFormats& endpoint = after[e];
            Append(text, "  endpoint {} {}:\n", endpoint.capture ? "Capture" : "Render",
                   sim::pnp::Narrow(endpoint.key));
            nlohmann::ordered_json values = nlohmann::ordered_json::array();
            for (size_t v = 0; v < endpoint.values.size(); ++v)
            {
                const FormatValue& value = endpoint.values[v];
                // An old value is used only if the endpoint at the same position has the same key.
                // A new or moved endpoint has no old value and counts as changed.
                const FormatValue* old =
                    e < before.size() && before[e].key == endpoint.key ? &before[e].values[v] : nullptr;
                if (!value.present)
                {
                    Append(text, "    {:<42} (none)\n", sim::pnp::Narrow(value.name));
                    // A value absent afterwards touches neither flag and is left out of the JSON.
                    continue;
                }
                const bool changed = old == nullptr || !old->present || old->rate != value.rate ||
                                     old->bytesPerSecond != value.bytesPerSecond;
                untouched = untouched && !changed;
                // Compares with the requested rate, not the old one: a value that goes from 44100
                // to 48000 when 96000 was requested is changed, but not rewritten.
                rewritten = rewritten && value.rate == rate;
                if (old != nullptr && old->present && !changed)
                    Append(text, "    {:<42} {} Hz, {} B/s (unchanged)\n", sim::pnp::Narrow(value.name), value.rate,
                           value.bytesPerSecond);
                else if (old != nullptr && old->present)
                    Append(text, "    {:<42} {} Hz, {} B/s -> {} Hz, {} B/s\n", sim::pnp::Narrow(value.name), old->rate,
                           old->bytesPerSecond, value.rate, value.bytesPerSecond);
                else
                    Append(text, "    {:<42} {} Hz, {} B/s\n", sim::pnp::Narrow(value.name), value.rate,
                           value.bytesPerSecond);
                values.push_back({{"name", sim::pnp::Narrow(value.name)},
                                  {"before", old != nullptr && old->present ? nlohmann::ordered_json(old->rate)
                                                                            : nlohmann::ordered_json(nullptr)},
                                  {"after", value.rate},
                                  {"bytes_per_second", value.bytesPerSecond}});
            }
            endpoints.push_back({{"flow", endpoint.capture ? "capture" : "render"},
                                 {"key", sim::pnp::Narrow(endpoint.key)},
                                 {"values", values}});
        }
        json["endpoints"] = endpoints;

        bool held = false;
        std::string detail;
        if (!NT_SUCCESS(status))
        {
            // A refusal changes nothing: the filter stays and the endpoint keeps its formats.
            held = false;
            // A refused request fails the check in any case; the flags only add whether something
            // changed despite the refusal.
            detail = Format("{} Hz refused with {}", rate, StatusName(status));
            Append(text, "  refused: \"Wave\" {}, the endpoint's format values {}\n",
                   unregistered || registered ? "was re-registered all the same" : "stayed registered",
                   untouched ? "unchanged" : "CHANGED all the same");
            if (unregistered || registered || !untouched)
                detail += ", yet the filter or the endpoint changed";
        }
        else if (m_rate.DefaultRate == rate)
        {
            // Asking for the current rate must have no side effects: a new registration or a
            // changed format value fails the check even though the rate is right.
            held = now == rate && !unregistered && !registered && untouched;
            detail = Format("{} Hz was the default rate already: nothing to change", rate);
        }
        else
        {
            // For a change from 44100 to 96000, the filter must have gone and come back, the
            // property must answer 96000 and the present endpoint values must all hold 96000.
            held = unregistered && registered && now == rate && rewritten;
            detail = Format("default rate {} Hz; \"Wave\" {}unregistered and {}registered anew; endpoint format "
                            "values {}",
                            now, unregistered ? "" : "NOT ", registered ? "" : "NOT ",
                            rewritten ? Format("rewritten to {} Hz", rate) : std::string("NOT rewritten"));
        }
        json["held"] = held;
        Check("--set-rate", held, detail);
    }

    // Windows builds endpoints after the interface arrives; Plug and Play does so after its
    // own requests, so a registration made by a property request is handled here.
    void RunOnPnp() { m_pnp.Endpoints().ProcessArrivals(); }

    void Restart()
    {
        std::string& text = m_report.text;
        text += "\nAfter a restart (the stack removed in order, then started again):\n";
        NTSTATUS disabled = m_pnp.Disable(m_pdo);
        // Drops the withdrawal caused by the orderly removal, which is expected here and has no
        // part in a later stage.
        m_watch->Take();
        if (!NT_SUCCESS(disabled))
        {
            Append(text, "  the orderly removal failed: {}\n", StatusName(disabled));
            m_report.restart = {{"started", false}, {"status", Hex(disabled)}};
            Check("later start", false, "the orderly removal failed: " + Hex(disabled));
            return;
        }
        m_report.restart = nlohmann::ordered_json::object();
        // On failure StartAndShow has just put its reason into detail, which this check repeats.
        if (!StartAndShow(true, &m_report.restart))
            Check("later start", false, m_report.detail);
        // Drops the registration made by the restart, so Unplug sees only what the removal causes.
        m_watch->Take();
    }

    void Unplug(ULONG milliseconds)
    {
        std::string& text = m_report.text;
        nlohmann::ordered_json& json = m_report.unplug;
        json = {{"at_ms", milliseconds}};
        // A restart that failed leaves no running device to pull out, so the check fails at once
        // instead of advancing the clock.
        if (!m_pnp.IsStarted(m_pdo))
        {
            Append(text, "\n--unplug-at {}: the device is not started\n", milliseconds);
            json["held"] = false;
            Check("--unplug-at", false, "the device is not started");
            return;
        }
        // MS is a moment of machine time since the machine booted; one that had passed by the
        // device's (last) start means at once.
        const platform::Ticks at = platform::Ticks(milliseconds) * platform::kTicksPerMillisecond;
        const platform::Ticks now = m_machine.Clock().Now();
        // With the clock at 200 ms, a request for 500 runs the machine for 300 ms more; a request
        // for 150 has passed and runs nothing. Equal times do not count as passed. Testing first
        // also keeps the subtraction below from going negative.
        const bool passed = at < now;
        if (!passed)
            m_machine.RunFor(at - now);
        const double pulledMs = static_cast<double>(m_machine.Clock().Now()) / platform::kTicksPerMillisecond;
        const double afterStartMs =
            static_cast<double>(m_machine.Clock().Now() - m_startedAt) / platform::kTicksPerMillisecond;
        if (passed)
            Append(text,
                   "\n--unplug-at {}: that moment had passed by the device's start, so it was pulled out at "
                   "once, at {:.3f} ms of machine time, {:.3f} ms after its start:\n",
                   milliseconds, pulledMs, afterStartMs);
        else
            Append(text,
                   "\n--unplug-at {}: the device pulled out at {:.3f} ms of machine time, {:.3f} ms after its start:\n",
                   milliseconds, pulledMs, afterStartMs);
        json["passed"] = passed;
        json["pulled_ms"] = pulledMs;
        json["after_start_ms"] = afterStartMs;

        platform::km::Pool& pool = platform::km::Pool::Get();
        // Counted after the machine has run and just before the removal, so the two block counts
        // differ by what the removal freed.
        const ULONG adapterBlocks = pool.StatsFor(POOL_TAG_PCCR).LiveBlocks;
        // The log also holds earlier stages, so its length is noted here and only the lines added
        // by Remove are reported.
        const size_t logStart = m_pnp.Log().size();
        const NTSTATUS status = m_pnp.Remove(m_pdo);
        const std::vector<std::string> log = m_pnp.Log();
        nlohmann::ordered_json steps = nlohmann::ordered_json::array();
        for (size_t i = logStart; i < log.size(); ++i)
        {
            Append(text, "  {}\n", log[i]);
            steps.push_back(log[i]);
        }
        json["log"] = steps;
        bool withdrawn = false;
        for (const WaveInterfaceWatch::Change& change : m_watch->Take())
        {
            // Only withdrawals count here; an arrival during the removal is ignored.
            if (!change.arrived)
            {
                withdrawn = true;
                Append(text, "  \"Wave\" withdrawn: {}\n", sim::pnp::Narrow(change.link));
            }
        }
        const size_t subdevices = platform::portcls::ListSubdevices(m_pdo).size();
        const ULONG adapterLeft = pool.StatsFor(POOL_TAG_PCCR).LiveBlocks;
        Append(text, "  subdevices left: {}\n", subdevices == 0 ? std::string("none") : std::to_string(subdevices));
        Append(text, "  adapter and miniport (pool \"PcCr\"): {} blocks before the removal, {} after\n", adapterBlocks,
               adapterLeft);
        json["status"] = Hex(status);
        json["withdrawn"] = withdrawn;
        json["subdevices_left"] = subdevices;
        json["adapter_blocks"] = {adapterBlocks, adapterLeft};
        // A removal still waiting, for instance on an open handle, leaves the device stopped but
        // pending, and that does not count as gone.
        const bool gone = !m_pnp.IsStarted(m_pdo) && !m_pnp.IsRemovePending(m_pdo);
        // The count before the removal must not be zero; otherwise a zero afterwards would prove
        // nothing about the adapter's destruction.
        const bool held =
            NT_SUCCESS(status) && gone && withdrawn && subdevices == 0 && adapterBlocks != 0 && adapterLeft == 0;
        json["held"] = held;
        Check("--unplug-at", held,
              held ? Format("removed at {:.3f} ms of machine time{}: \"Wave\" withdrawn, the adapter destroyed",
                            pulledMs, passed ? " (at once: the moment had passed)" : "")
                   : Format("removal {}: \"Wave\" {}withdrawn, {} subdevices left, {} adapter blocks left",
                            StatusName(status), withdrawn ? "" : "NOT ", subdevices, adapterLeft));
    }

    sim::Machine& m_machine;
    sim::pnp::PnpManager& m_pnp;
    const std::string& m_name;
    const DriverActions& m_actions;
    WaveReport& m_report;
    PDEVICE_OBJECT m_pdo = nullptr;
    std::u16string m_instance;
    // Refreshed at each start that finds the filter and again after a rate change, because SetRate
    // opens the filter through it.
    std::u16string m_link;
    DeviceSampleRateInfo m_rate{};
    platform::Ticks m_startedAt = 0;
    // Points to a local object of Go and is null outside that block, so the stages that call Take
    // may only run from there.
    WaveInterfaceWatch* m_watch = nullptr;
};

} // namespace

WaveReport ReportWaveFilter(sim::Machine& machine, std::shared_ptr<sim::devices::UsbDevice> device,
                            const std::string& name, const DriverActions& actions)
{
    WaveReport report;
    // The temporary Run finishes the whole sequence before the report is returned, so the driver
    // is unloaded by then and the report holds only copied results.
    Run(machine, name, actions, report).Go(std::move(device));
    return report;
}

} // namespace zolvasim
