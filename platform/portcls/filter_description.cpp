// How the port reads a miniport's filter description: the checks it makes when it takes one,
// and the canonical text of it.
//
// The text, for a render sink with two ranges (the last one carrying an attribute list), a
// volume and a mute node and a speaker bridge pin (the pin and node records are larger than
// the published descriptors, which the sizes show):
//
// clang-format off
//   filter: version 0, 2 pins (size 112), 3 nodes (size 112), 4 connections, 0 categories
//     property KSPROPSETID_General 0: get basic
//     property KSPROPSETID_Pin 14: get set basic
//   pin 0: in, sink, category KSCATEGORY_AUDIO, instances global 1 filter 1 min 0
//     interface KSINTERFACESETID_Standard 0, flags 0x0
//     range 0: KSDATAFORMAT_TYPE_AUDIO KSDATAFORMAT_SUBTYPE_PCM KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, size 88, flags 0x0, sample size 0, channels 2, bits 16..16, rate 44100..48000
//     range 1: KSDATAFORMAT_TYPE_AUDIO KSDATAFORMAT_SUBTYPE_PCM KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, size 88, flags 0x2, sample size 0, channels 2, bits 24..24, rate 96000..96000
//     attribute list 2: count 1
//       attribute KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, size 24, flags 0x0
//     property {DF63878C-CBB4-47E1-94E6-9BF55F7BD0F7} 0: get set basic
//   pin 1: out, bridge, category USB terminal 0x0301 (speaker), instances global 0 filter 0 min 0
//     interface KSINTERFACESETID_Standard 0, flags 0x0
//     range 0: KSDATAFORMAT_TYPE_AUDIO KSDATAFORMAT_SUBTYPE_ANALOG KSDATAFORMAT_SPECIFIER_NONE, size 64, flags 0x0, sample size 0
//   node 0: KSNODETYPE_DAC
//   node 1: KSNODETYPE_VOLUME
//     property KSPROPSETID_Audio 4: get set basic
//   node 2: KSNODETYPE_MUTE
//     property KSPROPSETID_Audio 13: get set basic
//   connection 0: pin 0 -> node 1 pin 1
//   connection 1: node 1 pin 0 -> node 2 pin 1
//   connection 2: node 2 pin 0 -> node 0 pin 1
//   connection 3: node 0 pin 0 -> pin 1
// clang-format on
//
// Rules: every line ends in '\n'; nesting is two spaces a level. Numbers are decimal except
// flags (hex). A pin's items come in this order: interfaces, mediums ("medium SET id, flags
// 0x.."), range entries (numbered by their position in DataRanges, so an attribute list takes
// a number too), then its automation table; ", name X" follows the category (or the node type)
// only when a name is given, ", flags 0x.." follows a node's type only when not 0, and a pin
// without category shows "category none". The audio fields of a range appear only for a
// KSDATAFORMAT_TYPE_AUDIO range with the WAVEFORMATEX specifier. Automation items print as
// "property SET id: verbs" (the verbs of its flags: get, set, basic, then any other bits as
// 0x..), "method SET id: 0x.." and "event SET id: 0x..". A node without a type shows "no
// type". Filter categories print as "  category X" lines after the filter's automation items. A description that fails
// ValidateFilterDescription gives the single line "invalid filter description: <reason>".
#include "platform/portcls/filter_description.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace platform::portcls
{

namespace
{

// An entry of the table GuidName searches. The GUID is held by address, so whatever an entry
// points to has to live as long as the table does.
struct NamedGuid
{
    const GUID* guid;
    const char* name;
};

// The entries of kNames need an address to point to, so these two GUIDs get objects of their own
// here, built from their initialisers.
constexpr GUID kGuidNull = DEFINE_GUID_VALUE(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
constexpr GUID kPropSetAudio = KSPROPSETID_Audio;

// Searched from the top by GuidName, which stops at the first equal GUID, so if a value were
// listed twice the earlier name would win. A GUID missing here is still printed, as a USB terminal
// or in its numeric form, so adding an entry changes the canonical text of descriptions that use
// it.
const NamedGuid kNames[] = {
    {&kGuidNull, "GUID_NULL"},
    {&KSINTERFACESETID_Standard, "KSINTERFACESETID_Standard"},
    {&KSMEDIUMSETID_Standard, "KSMEDIUMSETID_Standard"},
    {&KSPROPSETID_General, "KSPROPSETID_General"},
    {&KSPROPSETID_Pin, "KSPROPSETID_Pin"},
    {&KSPROPSETID_Connection, "KSPROPSETID_Connection"},
    {&KSPROPSETID_Topology, "KSPROPSETID_Topology"},
    {&kPropSetAudio, "KSPROPSETID_Audio"},
    {&KSDATAFORMAT_SPECIFIER_NONE, "KSDATAFORMAT_SPECIFIER_NONE"},
    {&KSDATAFORMAT_TYPE_AUDIO, "KSDATAFORMAT_TYPE_AUDIO"},
    {&KSDATAFORMAT_SUBTYPE_PCM, "KSDATAFORMAT_SUBTYPE_PCM"},
    {&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, "KSDATAFORMAT_SUBTYPE_IEEE_FLOAT"},
    {&KSDATAFORMAT_SUBTYPE_ALAW, "KSDATAFORMAT_SUBTYPE_ALAW"},
    {&KSDATAFORMAT_SUBTYPE_MULAW, "KSDATAFORMAT_SUBTYPE_MULAW"},
    {&KSDATAFORMAT_SUBTYPE_ANALOG, "KSDATAFORMAT_SUBTYPE_ANALOG"},
    {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, "KSDATAFORMAT_SPECIFIER_WAVEFORMATEX"},
    {&KSDATAFORMAT_SPECIFIER_DSOUND, "KSDATAFORMAT_SPECIFIER_DSOUND"},
    {&KSCATEGORY_AUDIO, "KSCATEGORY_AUDIO"},
    {&KSCATEGORY_RENDER, "KSCATEGORY_RENDER"},
    {&KSCATEGORY_CAPTURE, "KSCATEGORY_CAPTURE"},
    {&KSNODETYPE_DAC, "KSNODETYPE_DAC"},
    {&KSNODETYPE_ADC, "KSNODETYPE_ADC"},
    {&KSNODETYPE_VOLUME, "KSNODETYPE_VOLUME"},
    {&KSNODETYPE_MUTE, "KSNODETYPE_MUTE"},
    {&KSNODETYPE_TONE, "KSNODETYPE_TONE"},
    {&KSNODETYPE_EQUALIZER, "KSNODETYPE_EQUALIZER"},
    {&KSNODETYPE_AGC, "KSNODETYPE_AGC"},
    {&KSNODETYPE_DELAY, "KSNODETYPE_DELAY"},
    {&KSNODETYPE_LOUDNESS, "KSNODETYPE_LOUDNESS"},
    {&KSNODETYPE_DEV_SPECIFIC, "KSNODETYPE_DEV_SPECIFIC"},
    {&KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, "KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE"},
    {&AUDIO_SIGNALPROCESSING_MODE_RAW, "AUDIO_SIGNALPROCESSING_MODE_RAW"},
};

// The USB terminal types that have a published node type {DFF219E0 + type, ...}, with the
// names the USB audio terminal types give them.
struct TerminalType
{
    // The offset that GuidName finds between a node type's Data1 and that of terminal type 0. It
    // is compared as a full 32-bit number, so an offset of 0x10301 does not match the entry
    // 0x0301.
    USHORT type;
    const char* name;
};
// The list has gaps, and an offset that falls in one (0x0300, for instance) is not reported as a
// terminal: GuidName then prints the plain GUID.
const TerminalType kTerminalTypes[] = {
    {0x0201, "microphone"},
    {0x0202, "desktop microphone"},
    {0x0203, "personal microphone"},
    {0x0204, "omni-directional microphone"},
    {0x0205, "microphone array"},
    {0x0206, "processing microphone array"},
    {0x0301, "speaker"},
    {0x0302, "headphones"},
    {0x0303, "head mounted display audio"},
    {0x0304, "desktop speaker"},
    {0x0305, "room speaker"},
    {0x0306, "communication speaker"},
    {0x0307, "low frequency effects speaker"},
    {0x0401, "handset"},
    {0x0402, "headset"},
    {0x0403, "speakerphone"},
    {0x0404, "echo-suppressing speakerphone"},
    {0x0405, "echo-cancelling speakerphone"},
    {0x0501, "phone line"},
    {0x0502, "telephone"},
    {0x0503, "down line phone"},
    {0x0601, "analog connector"},
    {0x0602, "digital audio interface"},
    {0x0603, "line connector"},
    {0x0604, "legacy audio connector"},
    {0x0605, "S/PDIF interface"},
    {0x0606, "1394 DA stream"},
    {0x0607, "1394 DV stream soundtrack"},
    {0x0701, "level calibration noise source"},
    {0x0702, "equalization noise"},
    {0x0703, "CD player"},
    {0x0704, "DAT"},
    {0x0705, "DCC"},
    {0x0706, "MiniDisk"},
    {0x0707, "analog tape"},
    {0x0708, "phonograph"},
    {0x0709, "VCR audio"},
    {0x070A, "video disc audio"},
    {0x070B, "DVD audio"},
    {0x070C, "TV tuner audio"},
    {0x070D, "satellite receiver audio"},
    {0x070E, "cable tuner audio"},
    {0x070F, "DSS audio"},
    {0x0710, "radio receiver"},
    {0x0711, "radio transmitter"},
    {0x0712, "multi-track recorder"},
    {0x0713, "synthesizer"},
};

// The attribute has the compiler check each call's arguments against its format string as it does
// for printf. Strings must therefore be passed as c_str(), and a printed field whose type changes
// needs its conversion changed too.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Returns the formatted text at its full length. A first pass writes to a stack buffer and learns
// the length; only a text that does not fit costs a second pass into a string of the right size.
std::string Format(const char* format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    // A negative result is an encoding or format error, which gives an empty string rather than a
    // partial one.
    if (n < 0)
        return {};
    // n leaves out the terminating NUL, hence the strict comparison: 255 characters still fit the
    // 256-byte buffer, while 256 would have lost their last one and take the second pass.
    if (static_cast<size_t>(n) < sizeof(buffer))
        return std::string(buffer, static_cast<size_t>(n));
    // One byte more than the text, because vsnprintf also writes a NUL; the resize below drops it
    // again so that it does not become part of the string.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    // The first pass used up the argument list, so it has to be started afresh before it is read a
    // second time.
    va_start(args, format);
    vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<size_t>(n));
    return text;
}

// Element `index` of an array walked by `size`-byte steps.
template <class T> const T* Element(const T* base, ULONG size, ULONG index)
{
    // The step is the record size the description states, not sizeof(T), because a miniport may
    // put its own fields after the published ones. With a size of 112, element 2 is at byte 224,
    // wherever sizeof(T) ends. The product is made in size_t so that it is not cut to the width of
    // a ULONG where size_t is wider. Nothing is checked here: callers first make sure that base is
    // not null and that size covers a whole T.
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) + static_cast<size_t>(size) * index);
}

// Checks what AppendTable relies on: each non-empty item array exists, its step covers at least
// the published item, and each item names a set. The first failure ends the check and is written
// to reason, prefixed with where; reason may be null when the caller wants only the answer, and is
// left alone on success.
bool CheckTable(const PCAUTOMATION_TABLE* table, const std::string& where, std::string* reason)
{
    // An automation table is optional for the filter, a pin or a node, so its absence is valid.
    if (table == nullptr)
        return true;
    auto fail = [&](const std::string& what) {
        if (reason != nullptr)
            *reason = where + ": " + what;
        return false;
    };
    // The array pointer and item size matter only when there are items; with a count of 0 they may
    // hold anything, since neither this check nor AppendTable then looks at them.
    if (table->PropertyCount != 0)
    {
        if (table->Properties == nullptr)
            return fail(Format("%u properties without an item array", table->PropertyCount));
        // This has to come before the loop: a smaller step would make neighbouring items overlap,
        // and reading the last one could run past the array. A larger step is accepted.
        if (table->PropertyItemSize < sizeof(PCPROPERTY_ITEM))
            return fail(Format("PropertyItemSize %u is below sizeof(PCPROPERTY_ITEM) (%zu)", table->PropertyItemSize,
                               sizeof(PCPROPERTY_ITEM)));
        // The set is a pointer that AppendTable dereferences to print the item, so a null one is
        // refused here.
        for (ULONG i = 0; i < table->PropertyCount; ++i)
            if (Element(table->Properties, table->PropertyItemSize, i)->Set == nullptr)
                return fail(Format("property item %u has no set", i));
    }
    if (table->MethodCount != 0)
    {
        if (table->Methods == nullptr)
            return fail(Format("%u methods without an item array", table->MethodCount));
        if (table->MethodItemSize < sizeof(PCMETHOD_ITEM))
            return fail(Format("MethodItemSize %u is below sizeof(PCMETHOD_ITEM) (%zu)", table->MethodItemSize,
                               sizeof(PCMETHOD_ITEM)));
        for (ULONG i = 0; i < table->MethodCount; ++i)
            if (Element(table->Methods, table->MethodItemSize, i)->Set == nullptr)
                return fail(Format("method item %u has no set", i));
    }
    if (table->EventCount != 0)
    {
        if (table->Events == nullptr)
            return fail(Format("%u events without an item array", table->EventCount));
        if (table->EventItemSize < sizeof(PCEVENT_ITEM))
            return fail(Format("EventItemSize %u is below sizeof(PCEVENT_ITEM) (%zu)", table->EventItemSize,
                               sizeof(PCEVENT_ITEM)));
        for (ULONG i = 0; i < table->EventCount; ++i)
            if (Element(table->Events, table->EventItemSize, i)->Set == nullptr)
                return fail(Format("event item %u has no set", i));
    }
    return true;
}

// Decides whether a range may be read as a KSDATARANGE_AUDIO. CheckRanges and AppendRanges both
// ask this function, so the audio fields are printed only for ranges whose size was checked for
// them; a separate test in either place could break that. Audio with another specifier, such as
// the analog range of a bridge pin, does not count.
bool IsWaveAudioRange(const KSDATARANGE& range)
{
    return IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
           IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
}

// Walks DataRanges, where a range flagged KSDATARANGE_ATTRIBUTES is followed by an attribute list
// that takes up an entry of its own. AppendRanges makes the same walk without checks, so a change
// to how entries are stepped over has to be made in both. Failures go to reason, when given, with
// the pin number in front.
bool CheckRanges(const KSPIN_DESCRIPTOR& pin, ULONG pinId, std::string* reason)
{
    auto fail = [&](const std::string& what) {
        if (reason != nullptr)
            *reason = Format("pin %u: ", pinId) + what;
        return false;
    };
    if (pin.DataRangesCount != 0 && pin.DataRanges == nullptr)
        return fail(Format("%u data ranges without a range array", pin.DataRangesCount));
    for (ULONG i = 0; i < pin.DataRangesCount; ++i)
    {
        const KSDATARANGE* range = pin.DataRanges[i];
        if (range == nullptr)
            return fail(Format("range %u is null", i));
        // FormatSize is the range's own statement of its length. It must cover the common part
        // before the GUIDs behind IsWaveAudioRange are relied on.
        if (range->FormatSize < sizeof(KSDATARANGE))
            return fail(Format("range %u: FormatSize %u is below sizeof(KSDATARANGE) (%zu)", i, range->FormatSize,
                               sizeof(KSDATARANGE)));
        // A wave audio range is read as the longer audio structure, so one that declares only the
        // size of a plain KSDATARANGE is refused, although the same size is fine for an analog
        // range.
        if (IsWaveAudioRange(*range) && range->FormatSize < sizeof(KSDATARANGE_AUDIO))
            return fail(Format("range %u: FormatSize %u of an audio range is below sizeof(KSDATARANGE_AUDIO) (%zu)", i,
                               range->FormatSize, sizeof(KSDATARANGE_AUDIO)));
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) == 0)
            continue;
        // The next entry is this range's attribute list, counted in DataRangesCount.
        if (i + 1 >= pin.DataRangesCount)
            return fail(Format("range %u is flagged KSDATARANGE_ATTRIBUTES but no attribute list follows it", i));
        // Steps onto the list so that the loop's own increment then passes it; without this the
        // list would be examined as a range. With 3 entries and range 1 flagged, i becomes 2 here
        // and the loop ends at 3. With only 2 entries the check above has already refused the pin.
        ++i;
        // The array is typed as pointers to ranges, so the list entry has to be cast to what it
        // really is.
        const auto* list = reinterpret_cast<const KSATTRIBUTE_LIST*>(pin.DataRanges[i]);
        if (list == nullptr)
            return fail(Format("attribute list %u is null", i));
        // An empty list needs no array; the loop below then does not run.
        if (list->Count != 0 && list->Attributes == nullptr)
            return fail(Format("attribute list %u: %u attributes without an array", i, list->Count));
        for (ULONG a = 0; a < list->Count; ++a)
        {
            const KSATTRIBUTE* attribute = list->Attributes[a];
            if (attribute == nullptr)
                return fail(Format("attribute list %u: attribute %u is null", i, a));
            if (attribute->Size < sizeof(KSATTRIBUTE))
                return fail(Format("attribute list %u: attribute %u: Size %u is below sizeof(KSATTRIBUTE) (%zu)", i, a,
                                   attribute->Size, sizeof(KSATTRIBUTE)));
        }
    }
    return true;
}

// Names one end of a connection. PCFILTER_NODE stands for the filter itself, so the pin number is
// then one of the filter's own pins and is printed alone, as in "pin 0"; otherwise it is a pin of
// that node, as in "node 1 pin 1".
std::string EndText(ULONG node, ULONG pin)
{
    if (node == PCFILTER_NODE)
        return Format("pin %u", pin);
    return Format("node %u pin %u", node, pin);
}

// Spells the known flag bits as words in a fixed order, so equal flags give equal text. Get, set
// and basic support together give "get set basic".
std::string VerbText(ULONG flags)
{
    std::string text;
    auto add = [&](const char* word) {
        if (!text.empty())
            text += ' ';
        text += word;
    };
    if (flags & KSPROPERTY_TYPE_GET)
        add("get");
    if (flags & KSPROPERTY_TYPE_SET)
        add("set");
    if (flags & KSPROPERTY_TYPE_BASICSUPPORT)
        add("basic");
    // What remains after the three named bits are cleared, so an unfamiliar bit still shows: get
    // with 0x10 gives "get 0x10".
    const ULONG other = flags & ~(ULONG)(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
    // The second condition is for flags of 0, which would otherwise leave nothing after the colon;
    // they print as "0x0".
    if (other != 0 || text.empty())
        add(Format("0x%x", other).c_str());
    return text;
}

// Appends a line for each property, then each method, then each event, in array order. It
// dereferences item arrays and sets without looking, so the table must have passed CheckTable; the
// indent comes from the caller because the filter, pins and nodes share this routine.
void AppendTable(std::string& text, const PCAUTOMATION_TABLE* table, const char* indent)
{
    if (table == nullptr)
        return;
    for (ULONG i = 0; i < table->PropertyCount; ++i)
    {
        const PCPROPERTY_ITEM* item = Element(table->Properties, table->PropertyItemSize, i);
        // The strings returned by GuidName and VerbText are temporaries, but they last until the
        // end of this whole statement, so their c_str() pointers are still good while Format reads
        // them.
        text += Format("%sproperty %s %u: %s\n", indent, GuidName(*item->Set).c_str(), item->Id,
                       VerbText(item->Flags).c_str());
    }
    for (ULONG i = 0; i < table->MethodCount; ++i)
    {
        const PCMETHOD_ITEM* item = Element(table->Methods, table->MethodItemSize, i);
        text += Format("%smethod %s %u: 0x%x\n", indent, GuidName(*item->Set).c_str(), item->Id, item->Flags);
    }
    for (ULONG i = 0; i < table->EventCount; ++i)
    {
        const PCEVENT_ITEM* item = Element(table->Events, table->EventItemSize, i);
        text += Format("%sevent %s %u: 0x%x\n", indent, GuidName(*item->Set).c_str(), item->Id, item->Flags);
    }
}

// Returns null for a value that is not one of the two directions; the miniport supplies the field
// and validation does not restrict it, so OrNumber then prints the number instead.
const char* DataFlowText(KSPIN_DATAFLOW flow)
{
    switch (flow)
    {
    case KSPIN_DATAFLOW_IN:
        return "in";
    case KSPIN_DATAFLOW_OUT:
        return "out";
    }
    return nullptr;
}

// As with DataFlowText, null means a value without a word, left for OrNumber to print.
const char* CommunicationText(KSPIN_COMMUNICATION communication)
{
    switch (communication)
    {
    case KSPIN_COMMUNICATION_NONE:
        return "none";
    case KSPIN_COMMUNICATION_SINK:
        return "sink";
    case KSPIN_COMMUNICATION_SOURCE:
        return "source";
    case KSPIN_COMMUNICATION_BOTH:
        return "both";
    case KSPIN_COMMUNICATION_BRIDGE:
        return "bridge";
    }
    return nullptr;
}

// Keeps an unexpected enumeration value visible rather than failing the whole description: a null
// text with value 7 gives "7".
std::string OrNumber(const char* text, ULONG value)
{
    return text != nullptr ? std::string(text) : Format("%u", value);
}

// Prints the entries of a pin that passed CheckRanges, following the same walk. The printed number
// is the position in DataRanges, so after range 1 with its list 2 the next range is number 3.
void AppendRanges(std::string& text, const KSPIN_DESCRIPTOR& pin)
{
    for (ULONG i = 0; i < pin.DataRangesCount; ++i)
    {
        const KSDATARANGE* range = pin.DataRanges[i];
        text += Format("  range %u: %s %s %s, size %u, flags 0x%x, sample size %u", i,
                       GuidName(range->MajorFormat).c_str(), GuidName(range->SubFormat).c_str(),
                       GuidName(range->Specifier).c_str(), range->FormatSize, range->Flags, range->SampleSize);
        // Only here is the range known to be long enough for the audio fields; for other ranges
        // the line ends after the sample size.
        if (IsWaveAudioRange(*range))
        {
            const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
            text +=
                Format(", channels %u, bits %u..%u, rate %u..%u", audio->MaximumChannels, audio->MinimumBitsPerSample,
                       audio->MaximumBitsPerSample, audio->MinimumSampleFrequency, audio->MaximumSampleFrequency);
        }
        text += '\n';
        if ((range->Flags & KSDATARANGE_ATTRIBUTES) == 0)
            continue;
        // Moves to the attribute list. CheckRanges made sure that this entry exists and is not
        // null, so neither is tested again.
        ++i;
        const auto* list = reinterpret_cast<const KSATTRIBUTE_LIST*>(pin.DataRanges[i]);
        text += Format("  attribute list %u: count %u\n", i, list->Count);
        for (ULONG a = 0; a < list->Count; ++a)
        {
            const KSATTRIBUTE* attribute = list->Attributes[a];
            text += Format("    attribute %s, size %u, flags 0x%x\n", GuidName(attribute->Attribute).c_str(),
                           attribute->Size, attribute->Flags);
        }
    }
}

} // namespace

// Gives the usual braced, upper-case form. The first two bytes of Data4 make up the fourth group
// and the other six the last one.
std::string GuidText(const GUID& guid)
{
    return Format("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2, guid.Data3,
                  guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
}

// Tries the exact names first, then the family of USB terminal node types, and falls back to
// GuidText, so the result is not empty for an unknown GUID.
std::string GuidName(const GUID& guid)
{
    for (const NamedGuid& named : kNames)
        if (IsEqualGUID(*named.guid, guid))
            return named.name;
    // Terminal type 0 serves as the pattern: the GUIDs of this family differ from it only in
    // Data1, which is the base value plus the terminal type.
    const GUID base = STATIC_KSNODETYPE_USB_TERMINAL(0);
    // Everything but Data1 must equal the pattern. Requiring Data1 to be above the base leaves out
    // type 0 and keeps the subtraction below from wrapping round.
    if (guid.Data2 == base.Data2 && guid.Data3 == base.Data3 &&
        std::memcmp(guid.Data4, base.Data4, sizeof(guid.Data4)) == 0 && guid.Data1 > base.Data1)
    {
        // For example, Data1 DFF21CE1 less the base DFF219E0 is 0x0301, which the table names
        // "speaker".
        const ULONG type = guid.Data1 - base.Data1;
        for (const TerminalType& terminal : kTerminalTypes)
            if (terminal.type == type)
                return Format("USB terminal 0x%04X (%s)", type, terminal.name);
    }
    return GuidText(guid);
}

// Checks the structure that a reader of the description depends on, and stops at the first
// problem. Each array is checked before its elements are read, and pins and nodes come before the
// connections that refer to them. reason may be null; it is written only on failure, so a caller
// must go by the status and not by whether the text changed.
NTSTATUS ValidateFilterDescription(const PCFILTER_DESCRIPTOR& description, std::string* reason)
{
    auto fail = [&](const std::string& what) {
        if (reason != nullptr)
            *reason = what;
        return STATUS_INVALID_PARAMETER;
    };
    // CheckTable has already written its own reason, so the status is returned directly; going
    // through fail would replace that text. The same holds for the later calls of CheckTable and
    // CheckRanges.
    if (!CheckTable(description.AutomationTable, "filter automation table", reason))
        return STATUS_INVALID_PARAMETER;

    if (description.PinCount != 0)
    {
        if (description.Pins == nullptr)
            return fail(Format("%u pins without a pin array", description.PinCount));
        // PinSize is the step Element uses in the loop below, so it has to cover the published
        // record. Larger pins are accepted, and PinSize is not looked at when there are no pins.
        if (description.PinSize < sizeof(PCPIN_DESCRIPTOR))
            return fail(Format("PinSize %u is below sizeof(PCPIN_DESCRIPTOR) (%zu)", description.PinSize,
                               sizeof(PCPIN_DESCRIPTOR)));
    }
    for (ULONG p = 0; p < description.PinCount; ++p)
    {
        const PCPIN_DESCRIPTOR* pin = Element(description.Pins, description.PinSize, p);
        const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
        if (!CheckTable(pin->AutomationTable, Format("pin %u automation table", p), reason))
            return STATUS_INVALID_PARAMETER;
        // As for the other arrays, a null pointer is acceptable with a count of 0. Category and
        // name are optional and so are not checked; the printer handles their absence.
        if (ks.InterfacesCount != 0 && ks.Interfaces == nullptr)
            return fail(Format("pin %u: %u interfaces without an array", p, ks.InterfacesCount));
        if (ks.MediumsCount != 0 && ks.Mediums == nullptr)
            return fail(Format("pin %u: %u mediums without an array", p, ks.MediumsCount));
        if (!CheckRanges(ks, p, reason))
            return STATUS_INVALID_PARAMETER;
    }

    if (description.NodeCount != 0)
    {
        if (description.Nodes == nullptr)
            return fail(Format("%u nodes without a node array", description.NodeCount));
        if (description.NodeSize < sizeof(PCNODE_DESCRIPTOR))
            return fail(Format("NodeSize %u is below sizeof(PCNODE_DESCRIPTOR) (%zu)", description.NodeSize,
                               sizeof(PCNODE_DESCRIPTOR)));
    }
    // Only the automation table needs checking: a node may lack a type or a name, and the text
    // then says "no type" or leaves the name out.
    for (ULONG n = 0; n < description.NodeCount; ++n)
    {
        const PCNODE_DESCRIPTOR* node = Element(description.Nodes, description.NodeSize, n);
        if (!CheckTable(node->AutomationTable, Format("node %u automation table", n), reason))
            return STATUS_INVALID_PARAMETER;
    }

    if (description.ConnectionCount != 0 && description.Connections == nullptr)
        return fail(Format("%u connections without a connection array", description.ConnectionCount));
    for (ULONG c = 0; c < description.ConnectionCount; ++c)
    {
        const PCCONNECTION_DESCRIPTOR& connection = description.Connections[c];
        // Both ends follow the same rules, so they are put in a small array and checked by one
        // loop; side only supplies the word for the message.
        const struct
        {
            const char* side;
            ULONG node;
            ULONG pin;
        } ends[] = {{"from", connection.FromNode, connection.FromNodePin},
                    {"to", connection.ToNode, connection.ToNodePin}};
        for (const auto& end : ends)
        {
            // Pins are numbered from 0, so with 2 pins the numbers 0 and 1 pass and 2 is refused.
            // A filter without pins cannot have a connection that ends at the filter itself.
            if (end.node == PCFILTER_NODE && end.pin >= description.PinCount)
                return fail(Format("connection %u: %s pin %u, but the filter has %u pins", c, end.side, end.pin,
                                   description.PinCount));
            // Only the node number is checked against the description. The pin number on a node is
            // taken as given and printed unchanged.
            if (end.node != PCFILTER_NODE && end.node >= description.NodeCount)
                return fail(Format("connection %u: %s node %u, but the filter has %u nodes", c, end.side, end.node,
                                   description.NodeCount));
        }
    }

    if (description.CategoryCount != 0 && description.Categories == nullptr)
        return fail(Format("%u categories without a category array", description.CategoryCount));
    return STATUS_SUCCESS;
}

// Validates first and returns the single error line on failure. The code after that, and the
// helpers it calls, follow pointers and steps without testing them again, so anything new that is
// printed from a required pointer needs its check in ValidateFilterDescription first.
std::string FormatFilterDescription(const PCFILTER_DESCRIPTOR& description)
{
    std::string reason;
    if (!NT_SUCCESS(ValidateFilterDescription(description, &reason)))
        return "invalid filter description: " + reason + "\n";

    // The stated record sizes are part of the text, so two descriptions that differ only in how
    // large their pin or node records are do not print alike.
    std::string text =
        Format("filter: version %u, %u pins (size %u), %u nodes (size %u), %u connections, %u categories\n",
               description.Version, description.PinCount, description.PinSize, description.NodeCount,
               description.NodeSize, description.ConnectionCount, description.CategoryCount);
    AppendTable(text, description.AutomationTable, "  ");
    for (ULONG c = 0; c < description.CategoryCount; ++c)
        text += "  category " + GuidName(description.Categories[c]) + "\n";

    for (ULONG p = 0; p < description.PinCount; ++p)
    {
        const PCPIN_DESCRIPTOR* pin = Element(description.Pins, description.PinSize, p);
        const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
        // The line is left open here because an optional name may come between the category and
        // the instance counts. The temporary strings in the arguments, the one inside the
        // conditional included, last until this statement ends.
        text += Format("pin %u: %s, %s, category %s", p, OrNumber(DataFlowText(ks.DataFlow), ks.DataFlow).c_str(),
                       OrNumber(CommunicationText(ks.Communication), ks.Communication).c_str(),
                       ks.Category != nullptr ? GuidName(*ks.Category).c_str() : "none");
        if (ks.Name != nullptr)
            text += ", name " + GuidName(*ks.Name);
        text += Format(", instances global %u filter %u min %u\n", pin->MaxGlobalInstanceCount,
                       pin->MaxFilterInstanceCount, pin->MinFilterInstanceCount);
        for (ULONG i = 0; i < ks.InterfacesCount; ++i)
            text += Format("  interface %s %u, flags 0x%x\n", GuidName(ks.Interfaces[i].Set).c_str(),
                           ks.Interfaces[i].Id, ks.Interfaces[i].Flags);
        for (ULONG i = 0; i < ks.MediumsCount; ++i)
            text += Format("  medium %s %u, flags 0x%x\n", GuidName(ks.Mediums[i].Set).c_str(), ks.Mediums[i].Id,
                           ks.Mediums[i].Flags);
        // The ranges come before the pin's automation items; the order is part of the canonical
        // text, so swapping the calls would change the output for an unchanged description.
        AppendRanges(text, ks);
        AppendTable(text, pin->AutomationTable, "  ");
    }

    for (ULONG n = 0; n < description.NodeCount; ++n)
    {
        const PCNODE_DESCRIPTOR* node = Element(description.Nodes, description.NodeSize, n);
        text += Format("node %u: %s", n, node->Type != nullptr ? GuidName(*node->Type).c_str() : "no type");
        if (node->Name != nullptr)
            text += ", name " + GuidName(*node->Name);
        // Flags are shown only when set, so a plain node keeps to the short form "node 0:
        // KSNODETYPE_DAC".
        if (node->Flags != 0)
            text += Format(", flags 0x%x", node->Flags);
        text += '\n';
        AppendTable(text, node->AutomationTable, "  ");
    }

    for (ULONG c = 0; c < description.ConnectionCount; ++c)
    {
        const PCCONNECTION_DESCRIPTOR& connection = description.Connections[c];
        // Connections are printed in the miniport's order and not sorted along the signal path, so
        // the same topology listed in another order gives a different text.
        text += Format("connection %u: %s -> %s\n", c, EndText(connection.FromNode, connection.FromNodePin).c_str(),
                       EndText(connection.ToNode, connection.ToNodePin).c_str());
    }
    return text;
}

} // namespace platform::portcls
