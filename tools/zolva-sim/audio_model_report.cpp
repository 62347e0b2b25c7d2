/*
 * Plugs a simulated USB device into the machine's bus, lets the driver's own audio-class model
 * parse it, and writes down the result twice, as aligned text and as ordered JSON. The trace is
 * cleared just before the model's Init and copied just after, so that a refusal can be explained
 * from the first failure Init traced; such a report ends there. For an accepted device the helpers
 * each turn one part of the model (entity, clock, format, rates, endpoint) into a string, and the
 * report walks the entity list and then the streaming interfaces with their alternates. Selecting
 * the configuration comes last and settles the final accepted flag and status.
 */
#include "tools/zolva-sim/audio_model_report.h"
#include "tools/zolva-sim/text.h"

#include "driver/usb/usb_audio.h"
#include "platform/trace/sink.h"
#include "sim/usb/host_controller.h"

#include <fmt/ranges.h>

#include <string_view>
#include <vector>

namespace zolvasim
{

namespace
{

// The rates the driver's format selection knows, highest first.
constexpr ULONG kRates[] = {384000, 352800, 192000, 176400, 96000, 88200, 48000,
                            44100,  32000,  22050,  16000,  11025, 8000};

// Takes null so that the result of a lookup, such as FindEntity or GetClock, can be passed
// straight in and prints as "(none)".
std::string Name(CUSBAudioEntity* entity)
{
    if (entity == nullptr)
        return "(none)";
    char name[32];
    entity->GetName(name, sizeof(name));
    return name;
}

// Terminal type codes of the USB audio class. Null for a code not listed, which TerminalType turns
// into the plain word "terminal": 0x0301 prints as "speaker (0x0301)", 0x0303 as "terminal
// (0x0303)".
const char* TerminalTypeName(USHORT type)
{
    switch (type)
    {
    case 0x0100:
        return "USB undefined";
    case 0x0101:
        return "USB streaming";
    case 0x01FF:
        return "USB vendor";
    case 0x0201:
        return "microphone";
    case 0x0202:
        return "desktop microphone";
    case 0x0203:
        return "personal microphone";
    case 0x0204:
        return "omni microphone";
    case 0x0205:
        return "microphone array";
    case 0x0301:
        return "speaker";
    case 0x0302:
        return "headphones";
    case 0x0304:
        return "desktop speaker";
    case 0x0402:
        return "headset";
    case 0x0603:
        return "line connector";
    case 0x0605:
        return "S/PDIF";
    default:
        return nullptr;
    }
}

std::string TerminalType(USHORT type)
{
    const char* name = TerminalTypeName(type);
    return Format("{} (0x{:04X})", name != nullptr ? name : "terminal", type);
}

// The range, the current rate and the validity are asked for separately, so one failed request
// does not hide the others. A failed range reads "range unknown", while a failed rate is just left
// out. A full answer looks like "44100-96000 Hz, now 48000 Hz, valid".
std::string ClockLine(CUSBAudioClock* clock)
{
    std::string text;
    ULONG min = 0, max = 0;
    if (NT_SUCCESS(clock->GetSampleRateRange(&min, &max, 0, 0xFFFFFFFF)))
        Append(text, "{}-{} Hz", min, max);
    else
        text += "range unknown";
    ULONG rate = 0;
    if (NT_SUCCESS(clock->GetSampleRate(&rate)))
        Append(text, ", now {} Hz", rate);
    text += clock->IsValid() ? ", valid" : ", not valid";
    return text;
}

// Describes one entity according to its descriptor subtype. The subtype also decides which class
// the entity is cast to, so a new case must name the class the model creates for that subtype. A
// subtype with no case gives an empty string.
std::string EntityLine(CUSBAudioCL& model, CUSBAudioEntity* entity)
{
    std::string text;
    const UCHAR* d = entity->GetDescriptor();
    switch (entity->GetSubtype())
    {
    case AUDIO_AC_INPUT_TERMINAL:
    case AUDIO_AC_OUTPUT_TERMINAL: {
        auto* terminal = static_cast<CUSBAudioTerminal*>(entity);
        text += terminal->IsInputTerminal() ? "input terminal, " : "output terminal, ";
        text += TerminalType(terminal->GetTerminalType());
        // Only an output terminal has a source to show; an input terminal is where a signal path
        // begins.
        if (!terminal->IsInputTerminal())
            text += " <- " + Name(model.FindEntity(UCHAR(entity->GetSourceID(0))));
        // Clock entities exist only in class 2.0; in 1.0 the rate belongs to the streaming
        // endpoint.
        if (model.IsUAC20())
            text += ", clock " + Name(terminal->GetClock());
        if (terminal->HasControl(CUSBAudioTerminal::ControlConnector))
        {
            // The answer has three values: negative when the state is not known, 0 for an empty
            // jack, otherwise connected. It must not be narrowed to a bool.
            LONG connected = terminal->IsConnected();
            text += connected < 0 ? ", jack unknown" : connected ? ", jack connected" : ", jack empty";
        }
        break;
    }
    case AUDIO_AC_FEATURE_UNIT: {
        auto* unit = static_cast<CUSBAudioFeatureUnit*>(entity);
        // The count includes the master channel, so a stereo unit shows 3.
        Append(text, "feature unit <- {}, {} channel(s) (master first)", Name(unit->GetSource()),
               unit->GetChannelCount());
        for (ULONG control : {CUSBAudioFeatureUnit::ControlMute, CUSBAudioFeatureUnit::ControlVolume})
        {
            std::string channels;
            // Channel 0 is the master. Only channels whose control can be read are listed, so mute
            // on the master alone gives ", mute on 0". The loop ends at 64 channels however many
            // the unit claims.
            for (ULONG c = 0; c < unit->GetChannelCount() && c < 64; ++c)
                if (unit->HasControl(c, control, CUSBAudioFeatureUnit::AccessRead))
                    Append(channels, " {}", c);
            if (!channels.empty())
                Append(text, ", {} on{}", control == CUSBAudioFeatureUnit::ControlMute ? "mute" : "volume", channels);
        }
        break;
    }
    case AUDIO10_AC_PROCESSING_UNIT:
        // The two class versions number their subtypes differently from here on: this value is a
        // processing unit only in 1.0. In 2.0 it falls through to the default case, which tests
        // the version along with the subtype.
        if (!model.IsUAC20())
        {
            text += "processing unit (not bound)";
            break;
        }
        [[fallthrough]];
    default:
        if (entity->GetSubtype() == AUDIO20_AC_CLOCK_SOURCE && model.IsUAC20())
        {
            static const char* const kKinds[] = {"external", "internal fixed", "internal variable",
                                                 "internal programmable"};
            // Byte 4 is the clock source's bmAttributes, whose low two bits give the clock's kind.
            // The mask also keeps the index inside the four names: 0x07 & 0x3 is 3, "internal
            // programmable".
            Append(text, "clock source, {}: {}", kKinds[d[4] & 0x3], ClockLine(static_cast<CUSBAudioClock*>(entity)));
        }
        else if (entity->GetSubtype() == AUDIO20_AC_CLOCK_SELECTOR && model.IsUAC20())
        {
            auto* selector = static_cast<CUSBAudioClockSelector*>(entity);
            text += "clock selector over";
            for (ULONG i = 0; i < selector->GetInputCount(); ++i)
                text += " " + Name(model.FindEntity(UCHAR(selector->GetSourceID(i))));
            ULONG pin = 0;
            // The pin is left out when the selector does not answer; the inputs and the clock line
            // are still shown.
            if (NT_SUCCESS(selector->GetSelector(&pin)))
                Append(text, " (pin {})", pin);
            // A selector is itself a clock to the model, so the same line of range, rate and
            // validity can be asked of it.
            text += ": " + ClockLine(selector);
        }
        break;
    }
    return text;
}

// Names the sample format from the class-specific general and format type descriptors, whose
// layout depends on the class version. Both are needed; "-" when either is absent.
std::string FormatName(bool uac20, const UCHAR* general, const UCHAR* format)
{
    if (general == nullptr || format == nullptr)
        return "-";
    std::string text;
    if (uac20)
    {
        // In 2.0 bmFormats is a 32-bit set at offset 6, so several names may apply: 0x5 gives
        // "PCM+float". Bits above the fifth are not shown.
        ULONG formats = ReadLe32(general + 6);
        static const char* const kNames[] = {"PCM", "PCM8", "float", "A-law", "mu-law"};
        for (ULONG bit = 0; bit < 5; ++bit)
            if (formats & (1u << bit))
                text += text.empty() ? kNames[bit] : std::string("+") + kNames[bit];
        // Byte 5 is bFormatType. Type 1 is the usual case and goes without saying; another is
        // added, as in "PCM type 3", or stands alone when no known format bit is set.
        if (general[5] != 1)
            Append(text, "{}type {}", text.empty() ? "" : " ", general[5]);
        return text.empty() ? "none" : text;
    }
    // In 1.0 the format is one 16-bit tag at offset 5, not a set of bits, and the format type
    // comes from the other descriptor. An unknown tag is printed in hex.
    switch (ReadLe16(general + 5))
    {
    case 1:
        text = "PCM";
        break;
    case 2:
        text = "PCM8";
        break;
    case 3:
        text = "float";
        break;
    case 4:
        text = "A-law";
        break;
    case 5:
        text = "mu-law";
        break;
    default:
        Append(text, "tag 0x{:04X}", ReadLe16(general + 5));
    }
    if (format[3] != 1)
        Append(text, " type {}", format[3]);
    return text;
}

// An alternate's rates: a list, or for a continuous version 1.0 range its bounds.
struct Rates
{
    std::vector<ULONG> list;
    // When set, lower and upper hold the answer and the list stays empty.
    bool continuous = false;
    ULONG lower = 0;
    ULONG upper = 0;
    const char* none = "-"; // the text when there is neither
};

// Finds the rates an alternate can run at. In 2.0 they come from the clock behind the interface's
// terminal, so all alternates of an interface get the same list; in 1.0 they come from the
// alternate's own format type descriptor.
Rates RatesOf(CUSBAudioCL& model, AudioStreamingInterface* record, const AudioStreamingAlternate& a)
{
    Rates rates;
    if (model.IsUAC20())
    {
        CUSBAudioClock* clock = record->Terminal != nullptr ? record->Terminal->GetClock() : nullptr;
        // Without a terminal or a clock there is nothing to ask, and the default "-" stays.
        if (clock == nullptr)
            return rates;
        // The clock is tried with each rate of the table, so a rate outside the table does not
        // appear even if the clock supports it. The table's order makes the list run from highest
        // to lowest.
        for (ULONG rate : kRates)
            if (NT_SUCCESS(clock->IsSampleRateSupported(rate)))
                rates.list.push_back(rate);
        // Tells a clock that supports none of the table's rates apart from a missing clock. The
        // text is used only if the list is empty.
        rates.none = "none of the known rates";
        return rates;
    }
    const UCHAR* f = a.FormatType;
    if (f == nullptr)
        return rates;
    // A continuous range is tried first, as its descriptor holds two bounds rather than a list of
    // rates.
    if (GetContinuousRates10(f, &rates.lower, &rates.upper))
    {
        rates.continuous = true;
        return rates;
    }
    for (ULONG i = 0; i < GetDiscreteRateCount10(f); ++i)
        rates.list.push_back(GetDiscreteRate10(f, i));
    return rates;
}

std::string RatesText(const Rates& rates)
{
    if (rates.continuous)
        return Format("{}-{}", rates.lower, rates.upper);
    if (rates.list.empty())
        return rates.none;
    return Format("{}", fmt::join(rates.list, " "));
}

// A range becomes an object with its bounds, anything else an array. The text in `none` is not
// carried over, so no clock and no known rate both give an empty array.
nlohmann::ordered_json RatesJson(const Rates& rates)
{
    if (rates.continuous)
        return {{"lower", rates.lower}, {"upper", rates.upper}};
    return rates.list;
}

// Decodes an endpoint descriptor's bit fields. A feedback endpoint is printed without its
// synchronisation type and usage, which describe data endpoints here.
std::string EndpointText(PUSB_ENDPOINT_DESCRIPTOR e, bool feedback)
{
    if (e == nullptr)
        return "-";
    static const char* const kSync[] = {"none", "async", "adaptive", "sync"};
    std::string text;
    USHORT size = e->wMaxPacketSize;
    Append(text, "0x{:02X} {}", e->bEndpointAddress, (e->bEndpointAddress & 0x80) ? "IN" : "OUT");
    if (!feedback)
    {
        // Bits 2 and 3 of bmAttributes are the synchronisation type, bits 4 and 5 the usage, where
        // 2 means a data endpoint that also serves as implicit feedback. 0x25 reads "async
        // implicit-fb".
        Append(text, " {}", kSync[(e->bmAttributes >> 2) & 0x3]);
        if (((e->bmAttributes >> 4) & 0x3) == 2)
            text += " implicit-fb";
    }
    // The low 11 bits are the packet size and the next two the additional transactions per
    // microframe, hence the 1 added. 0x1300 prints as "768x3 B".
    Append(text, " {}x{} B, bInterval {}", size & 0x7FF, 1 + ((size >> 11) & 0x3), e->bInterval);
    return text;
}

// The units of the first Audio Control interface that the driver does not model, by name and
// ID, from the configuration as the device sent it (read here only for the message).
std::string UnhandledUnits(const USB_CONFIGURATION_DESCRIPTOR* configuration)
{
    if (configuration == nullptr)
        return "?";
    const auto* bytes = reinterpret_cast<const UCHAR*>(configuration);
    ULONG total = configuration->wTotalLength;
    bool inControl = false;
    bool uac20 = false;
    std::string text;
    // A length below 2 would stall the walk, and one past the total would read outside the
    // configuration. Either ends the walk, and the units found so far are still returned.
    for (ULONG at = 0; at + 2 <= total && bytes[at] >= 2 && at + bytes[at] <= total; at += bytes[at])
    {
        const UCHAR* d = bytes + at;
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9)
        {
            // Any interface descriptor after the control interface ends the search, so units are
            // taken from that one only.
            if (inControl)
                break;
            // Class 0xFF is accepted besides the audio class 1 because some devices give their
            // audio interfaces the vendor class; the subclass must still be audio control.
            inControl = d[6] == AUDIO_SUBCLASS_CONTROL && (d[5] == 1 || d[5] == 0xFF);
            continue;
        }
        // Four bytes are the least that hold the subtype in d[2] and the ID in d[3], both read
        // below.
        if (!inControl || d[1] != AUDIO_CS_INTERFACE || d[0] < 4)
            continue;
        // Bytes 3 and 4 are the header's bcdADC. It must come before the units, since the version
        // picks the table their subtypes are looked up in.
        if (d[2] == AUDIO_AC_HEADER && d[0] >= 5)
            uac20 = ReadLe16(d + 3) == 0x0200;
        // Indexed by descriptor subtype. A null entry is a subtype not to be reported, which is
        // why the bounds and the null are both checked below. Subtype 8 shows why there are two
        // tables: an extension unit in 1.0, a processing unit in 2.0.
        static const char* const k10[] = {nullptr,         nullptr, nullptr, nullptr,         "mixer unit",
                                          "selector unit", nullptr, nullptr, "extension unit"};
        static const char* const k20[] = {nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          "mixer unit",
                                          "selector unit",
                                          nullptr,
                                          "effect unit",
                                          "processing unit",
                                          "extension unit",
                                          nullptr,
                                          nullptr,
                                          "clock multiplier",
                                          "sample-rate converter"};
        const char* name = nullptr;
        if (uac20 && d[2] < sizeof(k20) / sizeof(k20[0]))
            name = k20[d[2]];
        else if (!uac20 && d[2] < sizeof(k10) / sizeof(k10[0]))
            name = k10[d[2]];
        if (name != nullptr)
            Append(text, "{}{} {}", text.empty() ? "" : ", ", name, d[3]);
    }
    return text.empty() ? "?" : text;
}

// Why a device was refused, from the first failure the driver traced during Init.
std::string Reason(const std::vector<platform::trace::Event>& events, NTSTATUS status, const std::string& units)
{
    // Only the earliest failure counts; later ones do not change the explanation.
    const char* where = nullptr;
    for (const platform::trace::Event& event : events)
        if (event.kind == platform::trace::EventKind::Failure)
        {
            where = event.function;
            break;
        }
    if (where == nullptr)
        return "no failure was traced";
    // The tests below compare the traced function's name with the driver's method names, so
    // renaming a method there loses its explanation and leaves the hint to use the trace. Their
    // order matters: ParseControlInterface is tested with STATUS_NOT_IMPLEMENTED first, because
    // the test without the status would catch that case too.
    std::string_view w = where;
    std::string text = std::string(where) + ": ";
    if (w.starts_with("CUSBCL::"))
        text += "the device's standard descriptors could not be read or are malformed";
    else if (w == "CUSBAudioCL::ValidateDescriptorChain")
        text += "a descriptor's bLength runs past the configuration, or an interface or endpoint descriptor is short";
    else if (w == "CUSBAudioCL::FindControlInterface")
        text += "no Audio Control interface (class 1, subclass 1, alternate 0)";
    else if (w == "CUSBAudioCL::CheckControlHeader")
        text += "the Audio Control interface does not start with a class-specific header of its version's length";
    else if (w == "CUSBAudioCL::CheckControlExtent")
        text += "the Audio Control header's wTotalLength runs past the end of its interface";
    else if (w == "CUSBAudioCL::ParseControlInterface" && status == STATUS_NOT_IMPLEMENTED)
        text += "the Audio Control interface holds a unit the driver does not handle: " + units;
    else if (w == "CUSBAudioCL::ParseControlInterface")
        text += "an Audio Control descriptor is too short for its kind or runs past the class-specific area";
    else if (w.find("::Bind") != std::string_view::npos)
        text += "an entity names a source or clock that is not there or of the wrong kind, or clock selectors form "
                "a ring or nest too deep";
    else if (w == "CUSBAudioCL::ParseStreamingInterface")
        text += "a streaming interface has no alternate 1 with endpoints, a gap at alternate 0, or a short "
                "class-specific descriptor";
    else if (w == "CUSBAudioCL::BindTerminalLinks")
        text += "a streaming interface's alternate 1 has no general descriptor, or its bTerminalLink names no "
                "terminal";
    else if (w == "CUSBAudioCL::CreateStreamingInterfaceList")
        text += "out of memory";
    else
        text += "see the trace (--trace)";
    return text;
}

// Lists the special treatments the model has settled on for the device. No entry means "none" in
// the text and an empty array in the JSON.
std::vector<std::string> Quirks(CUSBAudioCL& model)
{
    std::vector<std::string> quirks;
    if (model.HasFixedDistributionQuirk())
        quirks.push_back("render paced by the capture stream (fixed distribution)");
    if (model.GetInterfaceClass() == 0xFF)
        quirks.push_back("audio interfaces of class 255");
    if (model.SelectsEveryInterface())
        quirks.push_back("every interface selected with the configuration");
    if (model.HasLengthPrefixedPackets())
        quirks.push_back("4-byte length before each render packet");
    return quirks;
}

} // namespace

AudioModelReport ReportAudioModel(sim::Machine& machine, std::shared_ptr<sim::devices::UsbDevice> device,
                                  const std::string& title)
{
    AudioModelReport report;
    PDEVICE_OBJECT pdo = machine.Bus().Plug(device);
    CUSBAudioCL model;

    // Events from before Init, such as those of plugging in, would otherwise be taken for the
    // cause of a refusal. The copy is made right after Init, before further calls on the model can
    // trace anything.
    platform::trace::Clear();
    NTSTATUS status = model.Init(pdo, 0);
    std::vector<platform::trace::Event> events = platform::trace::Snapshot();
    report.status = status;
    // The title line and the IDs are written for a refused device too, so this descriptor is read
    // before the status is tested and must be readable even after a failed Init.
    const USB_DEVICE_DESCRIPTOR* d = model.GetDeviceDescriptor();
    const char* speed = model.IsHighSpeed() ? "high" : "full";
    Append(report.text, "audio-class model of {} (VID {:04X} PID {:04X}, {} speed)\n", title, d->idVendor, d->idProduct,
           speed);
    nlohmann::ordered_json& json = report.json;
    // Starts out as not accepted, which is what a refused device keeps. For an accepted one the
    // last two values are overwritten at the end, and the ordered JSON keeps the keys in their
    // place.
    json = {{"title", title},
            {"vid", Format("{:04X}", d->idVendor)},
            {"pid", Format("{:04X}", d->idProduct)},
            {"speed", speed},
            {"accepted", false},
            {"status", Format("0x{:08X}", unsigned(status))}};
    // A refused model is asked for nothing but its configuration descriptor, so the JSON gets a
    // reason and none of the keys for class, quirks, entities or interfaces.
    if (!NT_SUCCESS(status))
    {
        std::string reason = Reason(events, status, UnhandledUnits(model.GetConfigurationDescriptor()));
        Append(report.text, "  REFUSED with 0x{:08X}: {}\n", unsigned(status), reason);
        Append(report.detail, "refused with 0x{:08X}", unsigned(status));
        json["reason"] = reason;
        return report;
    }

    const char* version = model.IsUAC20() ? "2.0" : "1.0";
    std::vector<std::string> quirks = Quirks(model);
    Append(report.text, "  class {} function, Audio Control interface {}\n", version,
           model.GetControlInterface()->bInterfaceNumber);
    Append(report.text, "  quirks: {}\n", quirks.empty() ? std::string("none") : Format("{}", fmt::join(quirks, ", ")));
    json["class"] = version;
    json["control_interface"] = model.GetControlInterface()->bInterfaceNumber;
    json["quirks"] = quirks;
    Append(report.text, "  entities (descriptor order):\n");
    json["entities"] = nlohmann::ordered_json::array();
    for (CUSBAudioEntity* e = model.GetEntityList(); e != nullptr; e = e->GetNext())
    {
        std::string name = Name(e);
        std::string line = EntityLine(model, e);
        Append(report.text, "    {:<18} {}\n", name, line);
        json["entities"].push_back({{"name", name}, {"description", line}});
    }

    Append(report.text, "  streaming interfaces: {}\n", model.GetStreamingInterfaceCount());
    json["interfaces"] = nlohmann::ordered_json::array();
    for (AudioStreamingInterface* r = model.GetStreamingInterfaceList(); r != nullptr; r = r->Next)
    {
        // The role comes from comparing with the interfaces the model picked for render and
        // capture. An interface that is neither is still listed with its alternates.
        const char* role = r == model.GetRenderInterface()    ? "render"
                           : r == model.GetCaptureInterface() ? "capture"
                                                              : "not streamed";
        const char* direction = r->Direction ? "IN" : "OUT";
        Append(report.text, "    interface {}: {} ({}), terminal {}, {} alternates\n", r->InterfaceNumber, direction,
               role, Name(r->Terminal), r->AlternateCount);
        // The column widths are repeated in the row format further down; change both together.
        Append(report.text, "      {:<4} {:<10} {:<3} {:<4} {:<4} {:<40} {:<38} {}\n", "alt", "format", "ch", "slot",
               "bits", "rates (Hz)", "data endpoint", "feedback endpoint");
        nlohmann::ordered_json alternates = nlohmann::ordered_json::array();
        for (ULONG i = 0; i < r->AlternateCount; ++i)
        {
            const AudioStreamingAlternate& a = r->Alternates[i];
            // An alternate with neither a data endpoint nor a general descriptor carries no
            // stream, as alternate 0 usually does. Its JSON entry has only the number and the
            // bandwidth flag, so readers must test that flag before using other keys.
            if (a.DataEndpoint == nullptr && a.General == nullptr)
            {
                Append(report.text, "      {:<4} (no bandwidth)\n", i);
                alternates.push_back({{"alternate", i}, {"bandwidth", false}});
                continue;
            }
            bool uac20 = model.IsUAC20();
            // These stay 0 when the descriptor that holds them is absent.
            unsigned channels = 0, slot = 0, bits = 0;
            if (a.General != nullptr && uac20)
                channels = a.General[10];
            if (a.FormatType != nullptr)
            {
                // In 2.0 the channel count is in the general descriptor, so the format type's
                // fields sit one byte earlier than in 1.0. Slot is in bytes and bits are those
                // used in it: 24-bit samples in 32-bit slots show 4 and 24.
                channels = uac20 ? channels : a.FormatType[4];
                slot = uac20 ? a.FormatType[4] : a.FormatType[5];
                bits = uac20 ? a.FormatType[5] : a.FormatType[6];
            }
            std::string format = FormatName(uac20, a.General, a.FormatType);
            Rates rates = RatesOf(model, r, a);
            std::string data = EndpointText(a.DataEndpoint, false);
            std::string feedback = EndpointText(a.FeedbackEndpoint, true);
            Append(report.text, "      {:<4} {:<10} {:<3} {:<4} {:<4} {:<40} {:<38} {}\n", i, format, channels, slot,
                   bits, RatesText(rates), data, feedback);
            alternates.push_back({{"alternate", i},
                                  {"bandwidth", true},
                                  {"format", format},
                                  {"channels", channels},
                                  {"slot_bytes", slot},
                                  {"bits", bits},
                                  {"rates", RatesJson(rates)},
                                  {"data_endpoint", data},
                                  {"feedback_endpoint", feedback}});
        }
        json["interfaces"].push_back({{"interface", r->InterfaceNumber},
                                      {"direction", direction},
                                      {"role", role},
                                      {"terminal", Name(r->Terminal)},
                                      {"alternates", alternates}});
    }

    // Done after everything else is written, so a failure here still leaves the full description
    // in the report.
    NTSTATUS selected = model.SelectConfiguration();
    Append(report.text, "  configuration selected with every streaming interface at alternate 0: {}\n",
           NT_SUCCESS(selected) ? "yes" : "FAILED");
    report.accepted = NT_SUCCESS(selected);
    // Init succeeded to get here, so without this the report would carry a success status next to
    // accepted = false.
    if (!NT_SUCCESS(selected))
        report.status = selected;
    json["configuration_selected"] = report.accepted;
    json["accepted"] = report.accepted;
    json["status"] = Format("0x{:08X}", unsigned(report.status));
    Append(report.detail, "{}, {} streaming interface(s){}", model.IsUAC20() ? "class 2.0" : "class 1.0",
           model.GetStreamingInterfaceCount(), NT_SUCCESS(selected) ? ", configuration selected" : ", select FAILED");
    return report;
}

} // namespace zolvasim
