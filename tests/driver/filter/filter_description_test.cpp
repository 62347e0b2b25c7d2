// The filter description the model derives from its descriptors: small functions built field by
// field, rendered as the port's canonical text (and checked by the port's validation), the
// records and chains the adapter walks, the data ranges and their intersection, topologies
// whose IDs lead in rings, and every allocation failure.
#include "tests/driver/usb/audio_rig.h"

#include "driver/filter/usb_audio_filter.h"
#include "platform/km/device_nodes.h"
#include "platform/km/pool.h"
#include "platform/portcls/filter_description.h"
#include "sim/devices/audio_function.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{

using namespace audio_rig;
using namespace sim::devices;
using platform::portcls::FormatFilterDescription;
using platform::portcls::ValidateFilterDescription;

// Passed as the first argument of IntersectDataRange, which picks by it the direction whose ranges
// are searched.
constexpr uint8_t kRender = 0;
constexpr uint8_t kCapture = 1;

// ---- Fixtures ----

// Class 2.0 with one clock 0x10 and one streaming interface linked to `link` at `address`
// (alternate 1: 24 of 32 bits, alternate 2: 16 of 16 bits).
Bytes Function20With(std::vector<Bytes> entities, uint8_t link, uint8_t address)
{
    // The vector is the function's own copy, so putting the clock source in front leaves the
    // caller's list as it was. The terminals built by the helpers below name this clock by its ID,
    // and a case that wants a clock selector adds it in its own list.
    entities.insert(entities.begin(), ClockSource20({.id = kClock}));
    return Function20(entities, {{.number = 1, .terminalLink = link, .address = address}});
}

// No terminal type is given, so the builder's default applies, which the render cases here rely on
// being USB streaming. The analog terminals have to name their type.
Bytes UsbIn20(uint8_t id = 1)
{
    return InputTerminal20({.id = id, .clockSourceId = kClock});
}
Bytes AnalogIn20(uint8_t id, uint16_t type)
{
    return InputTerminal20({.id = id, .terminalType = type, .clockSourceId = kClock});
}
Bytes Out20(uint8_t id, uint8_t source, uint16_t type)
{
    return OutputTerminal20({.id = id, .terminalType = type, .sourceId = source, .clockSourceId = kClock});
}
Bytes Feature20(uint8_t id, uint8_t source, uint32_t masterControls)
{
    // One bitmap means the master channel only. A class 2.0 unit built here has no control on a
    // single channel; the class 1.0 case in the topology table covers that.
    std::vector<uint32_t> controls = {masterControls};
    return FeatureUnit20(id, source, controls);
}

// Class 2.0 bmaControls bits: the readable bit of control n.
constexpr uint32_t Readable(int control)
{
    // Class 2.0 gives each control two bits, so control n sits at bits 2n and 2n+1 and the lower
    // one says that it can be read. Readable(1) is 0x4 and Readable(14) is 1 << 28, which still
    // fits the 32-bit bitmap.
    return 1u << (2 * control);
}
// Shifting a readable bit left by one gives the writable bit of the same control: 0x1 | 0x4 | 0x2
// | 0x8 = 0xF, so mute and volume can both be read and set.
constexpr uint32_t kMuteVolume = Readable(0) | Readable(1) | Readable(0) << 1 | Readable(1) << 1;

// USB-streaming IT 1 -> FU 2 (mute, volume) -> speaker OT 3, then `extra` entities.
std::vector<Bytes> RenderEntities(std::vector<Bytes> extra = {})
{
    // Each entity names its source by ID, against the direction of the signal: the speaker 3
    // points to unit 2, and unit 2 to terminal 1. The extra entities go last, so the pins and
    // nodes of these three keep their numbers.
    std::vector<Bytes> entities = {UsbIn20(), Feature20(2, 1, kMuteVolume), Out20(3, 2, audio::kTerminalSpeaker)};
    entities.insert(entities.end(), extra.begin(), extra.end());
    return entities;
}
Bytes RenderWithSpeaker()
{
    // The link 1 is the ID of the USB terminal, which is how the streaming interface finds the
    // render chain it feeds. Address 0x01 has the direction bit clear, so it is an OUT endpoint;
    // the capture cases use 0x82.
    return Function20With(RenderEntities(), 1, 0x01);
}

// Class 1.0 render through IT 1 -> speaker OT 3, with alternates of these general and
// format-type descriptors (each with its data endpoint, of room for every format used here at
// full speed).
struct Alt10
{
    // The format tag of the general descriptor. It is kept apart from the format-type descriptor
    // so that a case can let the two disagree, such as 8 bits under a PCM tag.
    uint16_t tag;
    // The complete descriptor, added byte for byte, so a case may pass one that it has altered
    // after building it.
    Bytes formatType;
};
Bytes Render10(const std::vector<Alt10>& alternates)
{
    ConfigurationBuilder config;
    // The control header lists the streaming interfaces that belong to the function, here
    // interface 1 alone.
    const uint8_t streaming[] = {1};
    const Bytes entities[] = {InputTerminal10({.id = 1}), OutputTerminal10({.id = 3, .sourceId = 1})};
    config.Interface(0, 0, audio::kClassAudio, audio::kSubclassControl);
    config.Add(AudioControl10(audio::kBcdAdc10, streaming, entities));
    config.Interface(1, 0, audio::kClassAudio, audio::kSubclassStreaming);
    uint8_t number = 1;
    // Alternate 0 was added above without an endpoint, the idle setting that takes no bandwidth.
    // The usable alternates count from 1 in the order of the vector, which is also the order in
    // which the expected ranges are written.
    for (const Alt10& alternate : alternates)
    {
        config.Interface(1, number++, audio::kClassAudio, audio::kSubclassStreaming);
        config.Add(AsGeneral10(1, 1, alternate.tag));
        config.Add(alternate.formatType);
        // 1023 bytes is the most that a full-speed isochronous endpoint can carry in a 1 ms frame.
        // The largest formats used here need 384: 96 frames of two 2-byte samples at 96000 Hz, or
        // 48 frames of two 4-byte samples at 48000 Hz.
        config.Add(IsochronousEndpoint10({.address = 0x01, .sync = SyncType::Adaptive, .bytesPerTransaction = 1023}));
        config.Add(AsEndpoint10(0x01));
    }
    return config.Build();
}

// Class 2.0 render through IT 1 -> speaker OT 3 (clock 0x10), with alternates of these general
// descriptor fields (the terminal link set here), each 16 of 16 bits with its data endpoint.
Bytes Render20(const std::vector<AsGeneral20Fields>& generals)
{
    ConfigurationBuilder config;
    const Bytes entities[] = {ClockSource20({.id = kClock}), UsbIn20(), Out20(3, 1, audio::kTerminalSpeaker)};
    // The association groups the two interfaces from 0 on into one audio function. Class 2.0
    // functions need it, while the class 1.0 builder above goes without.
    config.Add(InterfaceAssociation(0, 2, audio::kClassAudio, 0, audio::kProtocolVersion20));
    config.Interface(0, 0, audio::kClassAudio, audio::kSubclassControl, audio::kProtocolVersion20);
    config.Add(AudioControl20(audio::kCategoryIoBox, entities));
    config.Interface(1, 0, audio::kClassAudio, audio::kSubclassStreaming, audio::kProtocolVersion20);
    uint8_t number = 1;
    // Taken by value so that the terminal link can be filled in without touching the caller's
    // const vector. The cases then name only the fields that they are about.
    for (AsGeneral20Fields general : generals)
    {
        general.terminalLink = 1;
        config.Interface(1, number++, audio::kClassAudio, audio::kSubclassStreaming, audio::kProtocolVersion20);
        config.Add(AsGeneral20(general));
        config.Add(FormatTypeI20(2, 16));
        // At 96000 Hz a high-speed microframe of 125 us holds 12 frames, which is 48 bytes for two
        // 2-byte samples, so 200 bytes leave every rate of the clock in reach.
        config.Add(IsochronousEndpoint({.address = 0x01, .sync = SyncType::Async, .bytesPerTransaction = 200}));
        config.Add(AsEndpoint20());
    }
    return config.Build();
}

// A device that answers the class requests (its clocks offer 44100, 48000 and 96000 Hz).
std::unique_ptr<UsbDevice> Answering(Bytes configuration, Speed speed = Speed::High)
{
    // Attaching the audio function is what makes the device answer. Without it the descriptors
    // would be there, but the rate queries to the clock would find no one to reply.
    auto device = MakeDevice(std::move(configuration), speed);
    AudioFunction::Attach(*device, {});
    return device;
}

// Brings a rig up to the point where a description can be built. The Windows version has to be set
// before Init, because Init already builds the data ranges, and whether they get an attribute list
// depends on that version.
std::unique_ptr<Rig> Started(Bytes configuration, Speed speed = Speed::High, ULONG windowsVersion = NTDDI_WIN7)
{
    auto rig = std::make_unique<Rig>(Answering(std::move(configuration), speed));
    platform::km::SetReportedNtDdiVersion(windowsVersion);
    // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. After
    // a failed Init the caller still gets the rig, and the test is marked as failed.
    EXPECT_EQ(rig->Init(), STATUS_SUCCESS);
    return rig;
}

// Every chain link lies in a consistent ring that closes within the number of elements.
void ExpectConsistentRings(const PCFILTER_DESCRIPTOR& d)
{
    // Pins and nodes go into one list, as a ring may run through both. Its size is then the upper
    // bound for the length of any ring.
    std::vector<FilterElement*> elements;
    // The descriptor types its arrays as the port's own structures, but the elements are the
    // larger records that begin with them. Indexing through the port's type would step by the
    // wrong size, hence the cast. The const is dropped only because the links are walked through
    // non-const pointers.
    auto* pins = const_cast<FilterPinRecord*>(reinterpret_cast<const FilterPinRecord*>(d.Pins));
    auto* nodes = const_cast<FilterNodeRecord*>(reinterpret_cast<const FilterNodeRecord*>(d.Nodes));
    for (ULONG p = 0; p < d.PinCount; ++p)
        elements.push_back(&pins[p].Element);
    for (ULONG n = 0; n < d.NodeCount; ++n)
        elements.push_back(&nodes[n].Element);
    for (FilterElement* element : elements)
    {
        // Both neighbours have to point back at this link. A link that still led to a list head
        // outside the arrays, or to one that has been removed, would fail here or in the walk
        // below.
        ASSERT_EQ(element->Link.Flink->Blink, &element->Link) << "element " << element->Id;
        ASSERT_EQ(element->Link.Blink->Flink, &element->Link) << "element " << element->Id;
        size_t steps = 0;
        // A ring of k elements returns to its start after k-1 steps, so the bound is never reached
        // by a sound ring. Without it, a chain that runs into a loop past its start would hang the
        // test. An element in no chain links to itself and takes no step.
        for (PLIST_ENTRY link = element->Link.Flink; link != &element->Link; link = link->Flink)
            ASSERT_LE(++steps, elements.size()) << "the ring through element " << element->Id << " does not close";
    }
}

// The description of a started rig, checked by the port; freed with the rig's model.
class Built
{
public:
    explicit Built(CUSBAudioCL& model) : m_filter(model)
    {
        // The build runs in the constructor and its status is kept, so a test checks Status()
        // before it touches the description. The port's validation and the ring check run only
        // after success, when there are arrays to look at.
        m_status = m_filter.BuildFilter(&m_description);
        if (NT_SUCCESS(m_status))
        {
            std::string reason;
            EXPECT_EQ(ValidateFilterDescription(m_description, &reason), STATUS_SUCCESS) << reason;
            ExpectConsistentRings(m_description);
        }
    }
    // Runs after a failed build too, when the description holds no arrays. The tests declare the
    // rig before the Built object, so the model is still alive when this frees.
    ~Built() { m_filter.FreeFilter(&m_description); }

    NTSTATUS Status() const { return m_status; }
    const PCFILTER_DESCRIPTOR& Description() const { return m_description; }
    std::string Text() const { return FormatFilterDescription(m_description); }
    // Indexes by pin ID, which equals the position in the array. There is no range check, so the
    // ID has to be below PinCount of a successful build.
    FilterPinRecord& Pin(ULONG id) const
    {
        return const_cast<FilterPinRecord*>(reinterpret_cast<const FilterPinRecord*>(m_description.Pins))[id];
    }
    // The same cast for nodes. The ADC and DAC nodes have no entity behind them, so callers must
    // check Entity or leave those nodes out.
    FilterNodeRecord& Node(ULONG id) const
    {
        return const_cast<FilterNodeRecord*>(reinterpret_cast<const FilterNodeRecord*>(m_description.Nodes))[id];
    }

private:
    CUsbAudioFilter m_filter;
    PCFILTER_DESCRIPTOR m_description = {};
    NTSTATUS m_status = STATUS_UNSUCCESSFUL;
};

// ---- The canonical text, by the port's grammar ----

const std::string kPrivateSet = "{DF63878C-CBB4-47E1-94E6-9BF55F7BD0F7}";

// The fixed head of the text; only the three counts differ between cases. A chain of k elements
// makes k-1 connections, so "p0 n2 n1 n0 p1" adds 4. Nodes that stay unconnected still count as
// nodes.
std::string Head(int pins, int nodes, int connections)
{
    // The port walks both arrays by the records' size, which is one for pins and nodes.
    const std::string size = " (size " + std::to_string(sizeof(FilterPinRecord)) + "), ";
    // The size is taken from the record and not written as a number, as it changes with the
    // pointer size of the build.
    return "filter: version 0, " + std::to_string(pins) + " pins" + size + std::to_string(nodes) + " nodes" + size +
           std::to_string(connections) + " connections, 0 categories\n" +
           "  property KSPROPSETID_General 0: get basic\n" + "  property " + kPrivateSet + " 256: set basic\n" +
           "  property " + kPrivateSet + " 5: get set\n" + "  property KSPROPSETID_Pin 14: get set basic\n";
}

const std::string kInterface = "  interface KSINTERFACESETID_Standard 0, flags 0x0\n";

// One line per data range. The bit depth is printed as both ends because each range stands for one
// depth, while the rates may span an interval. The 88 bytes are the 64 of KSDATARANGE and five
// ULONGs, rounded from 84 up to the 8-byte alignment. The flags are put after "0x" as a decimal
// number, which gives the right text for the values 0 and 2 used here.
std::string Range(int index, const std::string& subFormat, int flags, int channels, int bits, int minRate, int maxRate)
{
    return "  range " + std::to_string(index) + ": KSDATAFORMAT_TYPE_AUDIO " + subFormat +
           " KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, size 88, flags 0x" + std::to_string(flags) +
           ", sample size 0, channels " + std::to_string(channels) + ", bits " + std::to_string(bits) + ".." +
           std::to_string(bits) + ", rate " + std::to_string(minRate) + ".." + std::to_string(maxRate) + "\n";
}
// The index goes on from the ranges: after ranges 0 and 1 the list is entry 2 of the same pointer
// array. The 24 bytes are the two ULONGs and the GUID of KSATTRIBUTE.
const std::string kAttributeList2 = "  attribute list 2: count 1\n"
                                    "    attribute KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, size 24, flags 0x0\n";

std::string PinProperty(int id, const char* verbs)
{
    return "  property " + kPrivateSet + " " + std::to_string(id) + ": " + verbs + "\n";
}
// A streaming pin as the filter sees it: render data flows into the filter, so its sink pin is
// "in" and the capture pin is "out". One instance is allowed, per filter and overall.
std::string SinkPin(int id, bool render, const std::string& ranges)
{
    std::string text = "pin " + std::to_string(id) + (render ? ": in" : ": out") +
                       ", sink, category KSCATEGORY_AUDIO, instances global 1 filter 1 min 0\n" + kInterface + ranges +
                       PinProperty(0, "get set basic") + PinProperty(1, "get set basic") +
                       PinProperty(2, "get set basic");
    // Properties 3 and 4 can only be set and exist on render pins alone; the first three are on
    // the sink pins of both directions.
    if (render)
        text += PinProperty(3, "set basic") + PinProperty(4, "set basic");
    return text;
}
// The pin on the analog side. It can't be opened, hence no instances, and its one analog range is
// a plain KSDATARANGE of 64 bytes. The direction is the opposite of the sink pin in the same
// chain.
std::string BridgePin(int id, bool in, const std::string& category)
{
    return "pin " + std::to_string(id) + (in ? ": in" : ": out") + ", bridge, category " + category +
           ", instances global 0 filter 0 min 0\n" + kInterface +
           "  range 0: KSDATAFORMAT_TYPE_AUDIO KSDATAFORMAT_SUBTYPE_ANALOG KSDATAFORMAT_SPECIFIER_NONE, size 64, flags "
           "0x0, sample size 0\n";
}
const std::string kSpeakerCategory = "USB terminal 0x0301 (speaker)";

// Only mute and volume nodes carry a property. Each other type, the converters and device-specific
// nodes included, is its one line.
std::string Node(int id, const std::string& type)
{
    std::string text = "node " + std::to_string(id) + ": KSNODETYPE_" + type + "\n";
    if (type == "MUTE")
        text += "  property KSPROPSETID_Audio 13: get set basic\n";
    if (type == "VOLUME")
        text += "  property KSPROPSETID_Audio 4: get set basic\n";
    return text;
}

// "connection N: <from> -> <to>" for a chain given as "p2 n0 n5 p3" (pins and nodes by id).
std::string Connections(const std::vector<std::string>& chains)
{
    // The index runs on across the chains, so their order matters: with the two duplex chains of
    // five elements each, the first gives connections 0 to 3 and the second 4 to 7.
    std::string text;
    int index = 0;
    for (const std::string& chain : chains)
    {
        std::vector<std::string> items;
        for (size_t at = 0; at < chain.size();)
        {
            // The last item has no space after it, so its end is the size of the string. The step
            // past the end then takes the position beyond the size and stops the loop.
            size_t end = chain.find(' ', at);
            end = end == std::string::npos ? chain.size() : end;
            items.push_back(chain.substr(at, end - at));
            at = end + 1;
        }
        // Each pair of neighbours is one connection. The test is written as i + 1 < size because
        // size - 1 would wrap round for an empty chain.
        for (size_t i = 0; i + 1 < items.size(); ++i)
        {
            // A node takes its signal in on its pin 1 and gives it out on pin 0, so the text
            // depends on which end of the connection the node is. "p0 n1 n0 p1" gives pin 0 ->
            // node 1 pin 1, node 1 pin 0 -> node 0 pin 1, and node 0 pin 0 -> pin 1.
            auto end = [](const std::string& item, bool to) {
                std::string number = item.substr(1);
                if (item[0] == 'p')
                    return "pin " + number;
                return "node " + number + (to ? " pin 1" : " pin 0");
            };
            text += "connection " + std::to_string(index++) + ": " + end(items[i], false) + " -> " +
                    end(items[i + 1], true) + "\n";
        }
    }
    return text;
}

const std::string kPcm = "KSDATAFORMAT_SUBTYPE_PCM";
// The 2.0 streaming interface's two ranges: the device's clock offers 44100 to 96000 Hz.
std::string Ranges20(bool windows81 = false)
{
    // Flag 2 is KSDATARANGE_ATTRIBUTES, which tells the reader that the entry after this range is
    // an attribute list. It therefore goes on the last range alone, together with the list.
    return Range(0, kPcm, 0, 2, 24, 44100, 96000) + Range(1, kPcm, windows81 ? 2 : 0, 2, 16, 44100, 96000) +
           (windows81 ? kAttributeList2 : "");
}

struct TopologyCase
{
    std::string name;
    Bytes configuration;
    // Sets the length of the bus interval and so which formats fit the endpoint; the cases from
    // Render10 run at full speed.
    Speed speed;
    // The version reported to the driver before Init; the attribute list is expected from Windows
    // 8.1 on and not on Windows 7.
    ULONG windows;
    std::string expected;
};

TEST(FilterDescription, TopologiesRenderAsTheirDescriptorsSay)
{
    // Reading the expected texts: the converter nodes come first (ADC before DAC), then one node
    // per control, unit by unit. Within a unit the signal passes the nodes from the highest ID to
    // the lowest: unit 2 with mute n1 and volume n2 is entered at n2 and left at n1. Terminals and
    // units that can't be reached keep their pins and nodes but appear in no connection. In the
    // duplex case the capture chain's connections come first although its pins have the higher
    // IDs.
    const TopologyCase cases[] = {
        {"render through a feature unit to a speaker", RenderWithSpeaker(), Speed::High, NTDDI_WIN7,
         Head(2, 3, 4) + SinkPin(0, true, Ranges20()) + BridgePin(1, false, kSpeakerCategory) + Node(0, "DAC") +
             Node(1, "MUTE") + Node(2, "VOLUME") + Connections({"p0 n2 n1 n0 p1"})},
        {"the same on Windows 8.1: the last range carries the attribute list", RenderWithSpeaker(), Speed::High,
         NTDDI_WINBLUE,
         Head(2, 3, 4) + SinkPin(0, true, Ranges20(true)) + BridgePin(1, false, kSpeakerCategory) + Node(0, "DAC") +
             Node(1, "MUTE") + Node(2, "VOLUME") + Connections({"p0 n2 n1 n0 p1"})},
        {"capture only: microphone, feature unit, streaming output",
         Function20With({AnalogIn20(1, audio::kTerminalMicrophone), Feature20(2, 1, kMuteVolume),
                         Out20(3, 2, audio::kTerminalUsbStreaming)},
                        3, 0x82),
         Speed::High, NTDDI_WIN7,
         Head(2, 3, 4) + BridgePin(0, true, "USB terminal 0x0201 (microphone)") + SinkPin(1, false, Ranges20()) +
             Node(0, "ADC") + Node(1, "MUTE") + Node(2, "VOLUME") + Connections({"p0 n0 n2 n1 p1"})},
        {"duplex: the capture chain's connections first", Duplex20(), Speed::High, NTDDI_WIN7,
         Head(4, 6, 8) + SinkPin(0, true, Ranges20()) + BridgePin(1, false, kSpeakerCategory) +
             BridgePin(2, true, "USB terminal 0x0603 (line connector)") + SinkPin(3, false, Ranges20()) +
             Node(0, "ADC") + Node(1, "DAC") + Node(2, "MUTE") + Node(3, "VOLUME") + Node(4, "MUTE") +
             Node(5, "VOLUME") + Connections({"p2 n0 n5 n4 p3", "p0 n3 n2 n1 p1"})},
        {"bass and treble share one tone node",
         Function20With({UsbIn20(), Feature20(2, 1, Readable(2) | Readable(4)), Out20(3, 2, audio::kTerminalSpeaker)},
                        1, 0x01),
         Speed::High, NTDDI_WIN7,
         Head(2, 2, 3) + SinkPin(0, true, Ranges20()) + BridgePin(1, false, kSpeakerCategory) + Node(0, "DAC") +
             Node(1, "TONE") + Connections({"p0 n1 n0 p1"})},
        {"every other feature control in its order, device-specific ones each",
         Function20With({UsbIn20(),
                         Feature20(2, 1,
                                   Readable(14) | Readable(10) | Readable(9) | Readable(8) | Readable(7) |
                                       Readable(6) | Readable(5)),
                         Out20(3, 2, audio::kTerminalSpeaker)},
                        1, 0x01),
         Speed::High, NTDDI_WIN7,
         Head(2, 8, 9) + SinkPin(0, true, Ranges20()) + BridgePin(1, false, kSpeakerCategory) + Node(0, "DAC") +
             Node(1, "TONE") + Node(2, "EQUALIZER") + Node(3, "AGC") + Node(4, "DELAY") + Node(5, "LOUDNESS") +
             Node(6, "DEV_SPECIFIC") + Node(7, "DEV_SPECIFIC") + Connections({"p0 n7 n6 n5 n4 n3 n2 n1 n0 p1"})},
        {"microphone and line in: the ADC after the first, the second unconnected",
         Function20With({AnalogIn20(1, audio::kTerminalMicrophone), AnalogIn20(2, audio::kTerminalLineConnector),
                         Feature20(3, 1, Readable(0)), Out20(4, 3, audio::kTerminalUsbStreaming)},
                        4, 0x82),
         Speed::High, NTDDI_WIN7,
         Head(3, 2, 3) + BridgePin(0, true, "USB terminal 0x0201 (microphone)") +
             BridgePin(1, true, "USB terminal 0x0603 (line connector)") + SinkPin(2, false, Ranges20()) +
             Node(0, "ADC") + Node(1, "MUTE") + Connections({"p0 n0 n1 p2"})},
        {"speaker and headphones: the DAC before the first, the second unconnected",
         Function20With({UsbIn20(), Feature20(2, 1, Readable(0)), Out20(3, 2, audio::kTerminalSpeaker),
                         Out20(4, 2, audio::kTerminalHeadphones)},
                        1, 0x01),
         Speed::High, NTDDI_WIN7,
         Head(3, 2, 3) + SinkPin(0, true, Ranges20()) + BridgePin(1, false, kSpeakerCategory) +
             BridgePin(2, false, "USB terminal 0x0302 (headphones)") + Node(0, "DAC") + Node(1, "MUTE") +
             Connections({"p0 n1 n0 p1"})},
        {"class 1.0: 8-bit PCM only as PCM8; discrete and continuous rates; an unmapped tag and type II skipped",
         Render10({
             {audio::kFormatTagPcm, FormatTypeI10(2, 1, 8, std::vector<uint32_t>{44100, 48000})},
             {audio::kFormatTagPcm8, FormatTypeI10(2, 1, 8, std::vector<uint32_t>{48000, 44100})},
             {audio::kFormatTagPcm, FormatTypeI10Continuous(2, 2, 16, 8000, 96000)},
             {0x1001, FormatTypeI10(1, 2, 16, std::vector<uint32_t>{32000})},
             {audio::kFormatTagPcm, [] {
                  Bytes typeII = FormatTypeI10(2, 2, 16, std::vector<uint32_t>{48000});
                  typeII[3] = 2;
                  return typeII;
              }()},
         }),
         Speed::Full, NTDDI_WIN7,
         Head(2, 1, 2) +
             SinkPin(0, true,
                     Range(0, kPcm, 0, 2, 8, 44100, 48000) + Range(1, kPcm, 0, 2, 16, 8000, 96000)) +
             BridgePin(1, false, kSpeakerCategory) + Node(0, "DAC") + Connections({"p0 n0 p1"})},
        // Selection takes 8 valid bits only from a PCM8 tag, so 8 bits tagged PCM are not offered
        // in any subframe size.
        {"class 1.0: float, A-law and mu-law tags; 8 bits tagged PCM are not offered",
         Render10({
             {3, FormatTypeI10(2, 4, 32, std::vector<uint32_t>{48000})},
             {4, FormatTypeI10(1, 1, 8, std::vector<uint32_t>{8000})},
             {5, FormatTypeI10(1, 1, 8, std::vector<uint32_t>{8000})},
             {audio::kFormatTagPcm, FormatTypeI10(2, 2, 8, std::vector<uint32_t>{44100})},
         }),
         Speed::Full, NTDDI_WIN7,
         Head(2, 1, 2) +
             SinkPin(0, true,
                     Range(0, "KSDATAFORMAT_SUBTYPE_IEEE_FLOAT", 0, 2, 32, 48000, 48000) +
                         Range(1, "KSDATAFORMAT_SUBTYPE_ALAW", 0, 1, 8, 8000, 8000) +
                         Range(2, "KSDATAFORMAT_SUBTYPE_MULAW", 0, 1, 8, 8000, 8000)) +
             BridgePin(1, false, kSpeakerCategory) + Node(0, "DAC") + Connections({"p0 n0 p1"})},
        {"class 2.0: one format family per alternate; PCM8 only with 8 bits; mixed families and format type II "
         "skipped",
         Render20({
             {.formats = 0x2},
             {.formats = 0x4},
             {.formatType = 2, .formats = 0x1},
             {.formats = 0x8},
             {.formats = 0x10},
             {.formats = 0x5},
         }),
         Speed::High, NTDDI_WIN7,
         Head(2, 1, 2) +
             SinkPin(0, true,
                     Range(0, "KSDATAFORMAT_SUBTYPE_IEEE_FLOAT", 0, 2, 16, 44100, 96000) +
                         Range(1, "KSDATAFORMAT_SUBTYPE_ALAW", 0, 2, 16, 44100, 96000) +
                         Range(2, "KSDATAFORMAT_SUBTYPE_MULAW", 0, 2, 16, 44100, 96000)) +
             BridgePin(1, false, kSpeakerCategory) + Node(0, "DAC") + Connections({"p0 n0 p1"})},
        // The unit's source is the chain's last element, which the search never examines.
        {"a unit fed by the speaker it feeds stays unconnected",
         Function20With({UsbIn20(), Feature20(2, 3, kMuteVolume), Out20(3, 2, audio::kTerminalSpeaker)}, 1, 0x01),
         Speed::High, NTDDI_WIN7,
         Head(2, 3, 2) + SinkPin(0, true, Ranges20()) + BridgePin(1, false, kSpeakerCategory) + Node(0, "DAC") +
             Node(1, "MUTE") + Node(2, "VOLUME") + Connections({"p0 n0 p1"})},
        {"a clock selector gets no node",
         Function20With({ClockSelector20(0x11, std::vector<uint8_t>{kClock}),
                         InputTerminal20({.id = 1, .clockSourceId = 0x11}), Feature20(2, 1, Readable(0)),
                         Out20(3, 2, audio::kTerminalSpeaker)},
                        1, 0x01),
         Speed::High, NTDDI_WIN7,
         Head(2, 2, 3) + SinkPin(0, true, Ranges20()) + BridgePin(1, false, kSpeakerCategory) + Node(0, "DAC") +
             Node(1, "MUTE") + Connections({"p0 n1 n0 p1"})},
        // 2 channels, 2-byte bitmaps: none on the master, mute (bit 0) and loudness (bit 9) on
        // channel 1.
        {"class 1.0 feature unit: controls found on a channel and in the bitmap's second byte",
         Function10({InputTerminal10({.id = 1}), FeatureUnit10(2, 1, 2, std::vector<uint32_t>{0x0000, 0x0201, 0x0000}),
                     OutputTerminal10({.id = 3, .sourceId = 2})},
                    {{.number = 1, .terminalLink = 1, .address = 0x01}}),
         Speed::High, NTDDI_WIN7,
         Head(2, 3, 4) +
             SinkPin(0, true, Range(0, kPcm, 0, 2, 16, 44100, 48000) + Range(1, kPcm, 0, 2, 24, 44100, 48000)) +
             BridgePin(1, false, kSpeakerCategory) + Node(0, "DAC") + Node(1, "MUTE") + Node(2, "LOUDNESS") +
             Connections({"p0 n2 n1 n0 p1"})},
    };
    // Each case gets a device, rig and description of its own. A different text fails only its
    // case and the loop goes on, but a failed build ends the test, as there would be nothing to
    // render.
    for (const TopologyCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto rig = Started(c.configuration, c.speed, c.windows);
        Built built(rig->Model());
        ASSERT_EQ(built.Status(), STATUS_SUCCESS);
        EXPECT_EQ(built.Text(), c.expected);
    }
}

// ---- Records and chains ----

// The elements of the ring through a pin, from the pin on.
std::vector<std::string> Ring(FilterPinRecord& pin)
{
    // Gives names such as "p0" and "n3" in the order of the forward links, so that a whole chain
    // can be compared in one line. The do loop puts the starting pin in first, and a pin in no
    // chain yields just itself.
    std::vector<std::string> ring;
    PLIST_ENTRY start = &pin.Element.Link;
    PLIST_ENTRY link = start;
    do
    {
        // The links point at the LIST_ENTRY embedded in each element, so the element has to be
        // worked out from the link before its ID can be read.
        FilterElement* element = FilterElementOf(link);
        ring.push_back((element->IsPin ? "p" : "n") + std::to_string(element->Id));
        // The cap of 64 ends the walk if a broken ring never comes back to its start. The
        // comparison then fails on a list that is too long and the test doesn't hang.
        link = link->Flink;
    } while (link != start && ring.size() < 64);
    return ring;
}

TEST(FilterDescription, RecordsCarryTheirEntitiesAndEachChainIsARingOfItsPinsAndNodes)
{
    auto rig = Started(Duplex20());
    Built built(rig->Model());
    ASSERT_EQ(built.Status(), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR& d = built.Description();
    // The port steps through the arrays by these sizes. If they named the port's own structures,
    // each record after the first would be read from the wrong place.
    EXPECT_EQ(d.PinSize, sizeof(FilterPinRecord));
    EXPECT_EQ(d.NodeSize, sizeof(FilterNodeRecord));

    // By pin ID: the render chain has pins 0 and 1, the capture chain pins 2 and 3, in each with
    // the terminal where the signal enters first.
    const uint8_t terminals[] = {kUsbIn, kSpeaker, kLineIn, kUsbOut};
    for (ULONG p = 0; p < d.PinCount; ++p)
    {
        EXPECT_EQ(built.Pin(p).Element.Id, p);
        EXPECT_EQ(built.Pin(p).Element.IsPin, 1);
        EXPECT_EQ(built.Pin(p).Terminal->GetID(), terminals[p]);
    }
    // By node ID: -1 stands for no entity, which holds for the ADC and DAC nodes. The mute and the
    // volume node of a feature unit both point to that unit, so its ID appears twice.
    const int entities[] = {-1, -1, kRenderFu, kRenderFu, kCaptureFu, kCaptureFu};
    for (ULONG n = 0; n < d.NodeCount; ++n)
    {
        EXPECT_EQ(built.Node(n).Element.Id, n);
        EXPECT_EQ(built.Node(n).Element.IsPin, 0);
        EXPECT_EQ(built.Node(n).Entity != nullptr ? built.Node(n).Entity->GetID() : -1, entities[n]);
    }
    // The heads are gone: walking from any pin of a chain goes round that chain alone.
    EXPECT_EQ(Ring(built.Pin(0)), (std::vector<std::string>{"p0", "n3", "n2", "n1", "p1"}));
    // Capture runs from the line-in pin through the ADC and the unit's volume and mute to the
    // streaming pin. That the list ends at p3 shows that it has no link into the render chain.
    EXPECT_EQ(Ring(built.Pin(2)), (std::vector<std::string>{"p2", "n0", "n5", "n4", "p3"}));
    // Starting at the last pin, the next link wraps to the first one. The order is the same, only
    // rotated, so the adapter can start from either pin of a chain.
    EXPECT_EQ(Ring(built.Pin(3)), (std::vector<std::string>{"p3", "p2", "n0", "n5", "n4"}));
}

TEST(FilterDescription, ADescriptionOutlivesItsBuilderAndABuilderBuildsAgainAlike)
{
    // The adapter builds with a builder it drops at once and frees with another one; a second
    // build on one builder starts from nothing of the first.
    auto rig = Started(Duplex20());
    PCFILTER_DESCRIPTOR first = {};
    // The builder is a temporary, destroyed at the end of this statement. The ring check in the
    // next line therefore fails if a link still leads into the builder.
    ASSERT_EQ(CUsbAudioFilter(rig->Model()).BuildFilter(&first), STATUS_SUCCESS);
    ExpectConsistentRings(first);
    const std::string text = FormatFilterDescription(first);

    CUsbAudioFilter filter(rig->Model());
    // The second round finds a builder that has already built once. Lists or counters left over
    // from the first round would change the IDs or the number of elements.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        PCFILTER_DESCRIPTOR again = {};
        ASSERT_EQ(filter.BuildFilter(&again), STATUS_SUCCESS);
        ExpectConsistentRings(again);
        // The texts are compared and not the records, whose links and pointers differ with each
        // allocation. The first description is still held here, so the builds share no memory with
        // it.
        EXPECT_EQ(FormatFilterDescription(again), text);
        filter.FreeFilter(&again);
    }
    // The first description's rings still close, long after its builder is gone.
    ExpectConsistentRings(first);
    auto* pins = const_cast<FilterPinRecord*>(reinterpret_cast<const FilterPinRecord*>(first.Pins));
    EXPECT_EQ(Ring(pins[0]), (std::vector<std::string>{"p0", "n3", "n2", "n1", "p1"}));
    // Freed by a builder that has never built anything, so all that the free needs must come from
    // the description and the model. It also clears the pointer, which leaves nothing to be freed
    // twice.
    CUsbAudioFilter(rig->Model()).FreeFilter(&first);
    EXPECT_EQ(first.Pins, nullptr);
}

TEST(FilterDescription, StreamingTerminalsWithoutAStreamedInterfaceOfferNoRange)
{
    struct Case
    {
        std::string name;
        Bytes configuration;
        // The pin of the streaming terminal without ranges. In the first case the pins are those
        // of terminals 1, 3, 7 and 9 in this order, so terminal 7 has pin 2.
        ULONG pin;
    };
    const Case cases[] = {
        // IT 7 is linked by interface 2, a second render interface, which is never streamed.
        {"a second render interface",
         [] {
             // Terminal 7 and headphones 9 form a second render path beside the usual one, with a
             // linked interface of their own at endpoint 0x03.
             std::vector<Bytes> entities = RenderEntities({UsbIn20(7), Out20(9, 7, audio::kTerminalHeadphones)});
             entities.insert(entities.begin(), ClockSource20({.id = kClock}));
             return Function20(entities, {{.number = 1, .terminalLink = 1, .address = 0x01},
                                          {.number = 2, .terminalLink = 7, .address = 0x03}});
         }(),
         2},
        {"no streaming interface at all",
         [] {
             // The entities are the usual render path; only the list of streaming interfaces is
             // empty, so no interface links to terminal 1.
             std::vector<Bytes> entities = RenderEntities();
             entities.insert(entities.begin(), ClockSource20({.id = kClock}));
             return Function20(entities, {});
         }(),
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto rig = Started(c.configuration);
        Built built(rig->Model());
        ASSERT_EQ(built.Status(), STATUS_SUCCESS);
        const FilterPinRecord& pin = built.Pin(c.pin);
        // The pin keeps its role as a sink. The build succeeds and tells the port by a count of
        // zero and a null pointer that there is no format to offer.
        EXPECT_EQ(pin.Descriptor.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_SINK);
        EXPECT_EQ(pin.Descriptor.KsPinDescriptor.DataRangesCount, 0u);
        EXPECT_EQ(pin.Descriptor.KsPinDescriptor.DataRanges, nullptr);
        // It is in no chain: its ring holds it alone, and no connection names it.
        EXPECT_EQ(Ring(const_cast<FilterPinRecord&>(pin)).size(), 1u);
        for (ULONG i = 0; i < built.Description().ConnectionCount; ++i)
        {
            // PCFILTER_NODE as the node means the filter itself, and only then is the pin number
            // an ID of a filter pin. Otherwise it is the pin of a node, where 0 and 1 say output
            // and input, so both parts have to be compared.
            const PCCONNECTION_DESCRIPTOR& connection = built.Description().Connections[i];
            EXPECT_FALSE(connection.FromNode == PCFILTER_NODE && connection.FromNodePin == c.pin);
            EXPECT_FALSE(connection.ToNode == PCFILTER_NODE && connection.ToNodePin == c.pin);
        }
    }
}

TEST(FilterDescription, TerminalTypesMapToThePublishedUsbTerminalNodeTypes)
{
    struct Case
    {
        USHORT type;
        bool mapped;
    };
    // The values sit at the edges of each group: the first and last mapped type and the one after
    // it, such as 0x0301, 0x0307 and 0x0308. USB streaming, 0x0101, isn't mapped, as it has no
    // analog category.
    const Case cases[] = {
        {0x0101, false}, {0x0200, false}, {0x0201, true},  {0x0206, true},  {0x0207, false}, {0x0301, true},
        {0x0307, true},  {0x0308, false}, {0x0401, true},  {0x0405, true},  {0x0406, false}, {0x0501, true},
        {0x0503, true},  {0x0504, false}, {0x0601, true},  {0x0607, true},  {0x0608, false}, {0x0701, true},
        {0x0713, true},  {0x0714, false}, {0x0800, false}, {0xFFFF, false},
    };
    // Holds addresses, not GUID values: the insert below fails if two types return the same GUID
    // object.
    std::set<const GUID*> seen;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        const GUID* type = CUsbAudioFilter::TerminalTypeToNodeType(c.type);
        ASSERT_EQ(type != nullptr, c.mapped);
        if (type == nullptr)
            continue;
        // The macro derives the GUID from the terminal type, so the whole table is checked against
        // one formula and not against a second table.
        const GUID expected = STATIC_KSNODETYPE_USB_TERMINAL(c.type);
        EXPECT_EQ(*type, expected);
        EXPECT_TRUE(seen.insert(type).second);
    }
    // Ties the formula to a name: the value for the speaker type has to be the node type that the
    // system knows as a speaker.
    EXPECT_EQ(*CUsbAudioFilter::TerminalTypeToNodeType(0x0301), KSNODETYPE_SPEAKER);
}

// ---- IDs that lead in rings ----

TEST(FilterDescription, UnitsWhoseSourceIsThemselvesOrALaterUnitStayUnconnected)
{
    // Four readable controls: the unit's ring is long enough for the search to meet the unit's
    // own nodes.
    constexpr uint32_t kFour = Readable(0) | Readable(1) | Readable(2) | Readable(6);
    // Each case names the expected ring and also the unit that may appear in it, so the loop can
    // check every node and not just the ones in the ring.
    struct Case
    {
        std::string name;
        std::vector<Bytes> entities;
        std::string chain;   // the render chain from the sink
        ULONG connectedUnit; // the feature unit whose nodes are in it (0: none)
    };
    // Node 0 is the DAC, nodes 1 to 4 belong to unit 2 and those from 5 on to unit 5. In the
    // second case the speaker names unit 2, which names unit 5, which names terminal 1; the
    // expected chain holds n5 but none of unit 2's nodes. In the last case neither unit has a way
    // to the terminal, so the DAC is joined to the streaming pin directly.
    const Case cases[] = {
        {"a unit fed by itself",
         {UsbIn20(), Feature20(2, 2, kFour), Out20(3, 1, audio::kTerminalSpeaker)},
         "p0 n0 p1",
         0},
        {"a unit fed by a later unit",
         {UsbIn20(), Feature20(2, 5, kFour), Feature20(5, 1, Readable(0)), Out20(3, 2, audio::kTerminalSpeaker)},
         "p0 n5 n0 p1",
         5},
        {"two units feeding each other",
         {UsbIn20(), Feature20(2, 5, kFour), Feature20(5, 2, kFour), Out20(3, 2, audio::kTerminalSpeaker)},
         "p0 n0 p1",
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto rig = Started(Function20With(c.entities, 1, 0x01));
        Built built(rig->Model());
        ASSERT_EQ(built.Status(), STATUS_SUCCESS);
        std::string chain;
        for (const std::string& item : Ring(built.Pin(0)))
            chain += (chain.empty() ? "" : " ") + item;
        EXPECT_EQ(chain, c.chain);
        // Starts at 1 because node 0 is the DAC, whose Entity is null and would be dereferenced
        // below.
        for (ULONG n = 1; n < built.Description().NodeCount; ++n)
        {
            // The spaces on both sides make the search match whole items, so that "n1" isn't found
            // inside "n10".
            bool inChain = (" " + chain + " ").find(" n" + std::to_string(n) + " ") != std::string::npos;
            // An equality of two booleans checks both ways: the nodes of the connected unit have
            // to be in the chain, and all others have to be outside it.
            EXPECT_EQ(inChain, ULONG(built.Node(n).Entity->GetID()) == c.connectedUnit) << "node " << n;
        }
    }
}

// ---- Data ranges ----

TEST(FilterDescription, TheAttributeListFollowsTheRangesButIsNeverIntersected)
{
    auto rig = Started(RenderWithSpeaker(), Speed::High, NTDDI_WINBLUE);
    AudioStreamingInterface* record = rig->Model().GetRenderInterface();
    // Two counts are kept: DataRangeCount for the ranges alone and DataRangeEntryCount for all
    // pointers in the array, the attribute list included.
    ASSERT_EQ(record->DataRangeCount, 2u);
    ASSERT_EQ(record->DataRangeEntryCount, 3u);
    // The array is typed as data ranges, but its entry behind a range flagged with attributes is a
    // KSATTRIBUTE_LIST. Only its position tells which it is.
    const auto* list = reinterpret_cast<const KSATTRIBUTE_LIST*>(record->DataRanges[2]);
    ASSERT_EQ(list->Count, 1u);
    EXPECT_EQ(list->Attributes[0]->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);

    struct Case
    {
        std::string name;
        ULONG channels, bits;
        NTSTATUS status;
    };
    // The ranges of this device have 2 channels, with 24 bits first and 16 bits last. One channel
    // matches neither, so that search goes through to the end, where the list follows.
    const Case cases[] = {
        {"the last range, which carries the attribute", 2, 16, STATUS_SUCCESS},
        {"the first range", 2, 24, STATUS_SUCCESS},
        // The walk ends at the last range; the list after it is no range.
        {"no range", 1, 16, STATUS_NO_MATCH},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The call takes each value by address, so they are set anew for each case. Equal ends
        // make a request for a single format: one bit depth and 48000 Hz, which lies within 44100
        // to 96000.
        ULONG channels = c.channels, bitsA = c.bits, bitsB = c.bits, low = 48000, high = 48000;
        EXPECT_EQ(rig->Model().IntersectDataRange(kRender, &channels, &bitsA, &bitsB, &low, &high), c.status);
    }
}

TEST(FilterDescription, TheIntersectionWalksOnlyTheRealRanges)
{
    // One real range of 2 channels, then an entry the pin counts that would match 1 channel if it
    // were read as a range.
    auto rig = Started(RenderWithSpeaker());
    AudioStreamingInterface* record = rig->Model().GetRenderInterface();
    // The ranges from Init have to be given back first, since the pointer to them is overwritten
    // below. The test doesn't free the new block itself; the record holds it from then on.
    rig->Model().FreeDataRanges(record);
    // One block holds the two pointers and then the two ranges, so a single allocation carries the
    // whole array.
    const size_t pointerBytes = 2 * sizeof(PKSDATARANGE);
    auto* block =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, pointerBytes + 2 * sizeof(KSDATARANGE_AUDIO), 'tseT'));
    ASSERT_NE(block, nullptr);
    auto* pointers = reinterpret_cast<PKSDATARANGE*>(block);
    auto* slots = reinterpret_cast<KSDATARANGE_AUDIO*>(block + pointerBytes);
    for (ULONG i = 0; i < 2; ++i)
    {
        slots[i] = {};
        slots[i].DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
        // Slot 0 gets 2 channels and slot 1 gets 1. Everything else is the same, so the channel
        // count alone decides which slot a request matches.
        slots[i].MaximumChannels = 2 - i;
        slots[i].MinimumBitsPerSample = slots[i].MaximumBitsPerSample = 16;
        slots[i].MinimumSampleFrequency = 8000;
        slots[i].MaximumSampleFrequency = 96000;
        pointers[i] = &slots[i].DataRange;
    }
    // Marks the first range as followed by an attribute list, which makes entry 1 something that
    // must not be read as a range, although it is laid out as one here.
    slots[0].DataRange.Flags = KSDATARANGE_ATTRIBUTES;
    record->DataRanges = pointers;
    // One range but two entries: a walk bounded by the entry count would reach slot 1.
    record->DataRangeCount = 1;
    record->DataRangeEntryCount = 2;

    // Matches slot 1 exactly, so STATUS_NO_MATCH shows that the walk stopped before it.
    ULONG channels = 1, bitsA = 16, bitsB = 16, low = 48000, high = 48000;
    EXPECT_EQ(rig->Model().IntersectDataRange(kRender, &channels, &bitsA, &bitsB, &low, &high), STATUS_NO_MATCH);
    // The counterpart: slot 0 is found with the same rates and depth. The refusal above is thus
    // due to the count and not to a block that can't be read.
    channels = 2;
    EXPECT_EQ(rig->Model().IntersectDataRange(kRender, &channels, &bitsA, &bitsB, &low, &high), STATUS_SUCCESS);
}

TEST(FilterDescription, AClockThatCannotSayItsRatesOffersNoRange)
{
    // Started isn't used here, because the stall has to be scripted after the device exists and
    // before Init asks the clock for its rates.
    auto rig = std::make_unique<Rig>(Answering(RenderWithSpeaker()));
    // Every RANGE request (class, interface, in; bRequest 2) stalls.
    rig->Device().Script({.bmRequestType = 0xA1, .bRequest = 0x02}, ScriptedAnswer::Stall(), UsbDevice::kForever);
    // A clock without rates isn't fatal: Init succeeds and the interface stays, with no range to
    // offer. Running out of memory is treated differently, as the last test shows.
    ASSERT_EQ(rig->Init(), STATUS_SUCCESS);
    EXPECT_EQ(rig->Model().GetRenderInterface()->DataRangeCount, 0u);
    Built built(rig->Model());
    ASSERT_EQ(built.Status(), STATUS_SUCCESS);
    EXPECT_EQ(built.Pin(0).Descriptor.KsPinDescriptor.DataRangesCount, 0u);
}

// ---- Allocation failures ----

TEST(FilterDescription, EveryAllocationFailureFailsTheBuildAndLeavesNothing)
{
    // The rig is complete before anything is made to fail, so the allocations counted below are
    // those of BuildFilter alone.
    auto rig = Started(Duplex20());
    CUsbAudioFilter filter(rig->Model());
    auto& injector = platform::km::Pool::Get().Injector();
    // Lets the first allocation of a build fail, then the second, and so on, until n is larger
    // than the number of allocations and the build goes through untouched. No count has to be kept
    // up to date in the test. The same builder serves all rounds, so a failed build must leave it
    // fit for the next one.
    for (ULONG n = 1;; ++n)
    {
        SCOPED_TRACE(n);
        // The counter only tells how many failures there have been so far. Comparing it before and
        // after shows whether the nth allocation was reached in this round.
        ULONG before = injector.InjectedFailures();
        injector.FailNth(n);
        PCFILTER_DESCRIPTOR d = {};
        NTSTATUS status = filter.BuildFilter(&d);
        bool injected = injector.InjectedFailures() != before;
        // Disarmed before the checks, since an injector that hasn't fired yet would hit a later
        // allocation.
        injector.Disarm();
        if (!injected)
        {
            EXPECT_EQ(status, STATUS_SUCCESS);
            filter.FreeFilter(&d);
            // If no failure was injected at n, the build made at most n-1 allocations. With three
            // or more of them, the loop can't end before n = 4.
            EXPECT_GT(n, 3u) << "pins, nodes and connections are three allocations";
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        // After a failure the description is empty, and this loop doesn't call FreeFilter for it.
        // Whatever was allocated before the failure has to be released by BuildFilter.
        EXPECT_EQ(d.Pins, nullptr);
        EXPECT_EQ(d.Nodes, nullptr);
        EXPECT_EQ(d.Connections, nullptr);
        // One sum covers the three counts: these small unsigned values add up to zero only if each
        // is zero.
        EXPECT_EQ(d.PinCount + d.NodeCount + d.ConnectionCount, 0u);
    }

    // A range block that cannot be allocated: no ranges, and the record says so.
    AudioStreamingInterface* record = rig->Model().GetCaptureInterface();
    // Init has already filled this record. It is emptied first, so that the null pointer and the
    // zero counts checked below are the outcome of the failed build.
    rig->Model().FreeDataRanges(record);
    injector.FailNth(1);
    EXPECT_EQ(rig->Model().BuildDataRanges(record), STATUS_INSUFFICIENT_RESOURCES);
    injector.Disarm();
    EXPECT_EQ(record->DataRanges, nullptr);
    EXPECT_EQ(record->DataRangeCount + record->DataRangeEntryCount, 0u);
}

TEST(FilterDescription, AnAllocationFailureInInitRefusesTheDevice)
{
    // Range blocks of either direction and the clock's rate replies included: a device is never
    // started with a direction that lost its ranges to a lack of memory.
    for (ULONG n = 1;; ++n)
    {
        SCOPED_TRACE(n);
        // A new device and rig for each round, as Init is the call under test and has to start
        // from nothing every time.
        Rig rig(Answering(Duplex20()));
        auto& injector = platform::km::Pool::Get().Injector();
        ULONG before = injector.InjectedFailures();
        // Only allocations with this tag count towards n, so those under other tags neither fail
        // nor shift the numbering.
        injector.FailNth(n, 'ABSU');
        NTSTATUS status = rig.Init();
        bool injected = injector.InjectedFailures() != before;
        injector.Disarm();
        if (!injected)
        {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        // Any failure status will do, since the failing allocation may lie in different steps of
        // Init. What counts is that no direction and no entity is left in the model afterwards.
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_EQ(rig.Model().GetRenderInterface(), nullptr);
        EXPECT_EQ(rig.Model().GetEntityList(), nullptr);
    }
}

} // namespace
