// The port's reading of a filter description: the faults it refuses (pins and nodes walked by
// their element sizes, connections to missing ends, ranges too small for what they claim,
// attribute lists after flagged ranges), and the canonical text.
#include "platform/portcls/filter_description.h"
#include "tests/platform/portcls/portcls_rig.h"

#include <ksmedia.h>

#include <gtest/gtest.h>

#include <functional>

namespace
{

using platform::portcls::FormatFilterDescription;
using platform::portcls::ValidateFilterDescription;

// A copy of the test filter whose parts a case may break without touching the shared one.
struct Fixture
{
    // This is a shallow copy: its array pointers still lead to the shared filter's arrays until
    // the constructor redirects them. Nodes is never redirected, so a case may replace that
    // pointer here but must not write through it.
    PCFILTER_DESCRIPTOR filter = test::TestFilter();
    PCPIN_DESCRIPTOR pins[2] = {test::TestFilter().Pins[0], test::TestFilter().Pins[1]};
    PCCONNECTION_DESCRIPTOR connections[3] = {test::TestFilter().Connections[0], test::TestFilter().Connections[1],
                                              test::TestFilter().Connections[2]};
    // Entry 2 is not a range: entry 1 carries the attributes flag, so the slot after it holds a
    // KSATTRIBUTE_LIST behind a PKSDATARANGE pointer.
    PKSDATARANGE ranges[3] = {test::TestFilter().Pins[0].KsPinDescriptor.DataRanges[0],
                              test::TestFilter().Pins[0].KsPinDescriptor.DataRanges[1],
                              test::TestFilter().Pins[0].KsPinDescriptor.DataRanges[2]};
    // Must stay declared after ranges. Members are initialised in declaration order, so ranges[0]
    // still points to the shared audio range here; the constructor body later points it at this
    // copy.
    KSDATARANGE_AUDIO audio = *reinterpret_cast<const KSDATARANGE_AUDIO*>(ranges[0]);
    KSATTRIBUTE attribute{sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
    PKSATTRIBUTE attributes[1] = {&attribute};
    KSATTRIBUTE_LIST attributeList{1, attributes};
    PCPROPERTY_ITEM item{&KSPROPSETID_Audio, 4, KSPROPERTY_TYPE_GET, nullptr};
    // Attached to nothing at first, so the intact fixture never shows it to the validator. A case
    // hooks it to the filter or to a pin after breaking the table or its item.
    PCAUTOMATION_TABLE table{sizeof(PCPROPERTY_ITEM), 1, &item, 0, 0, nullptr, 0, 0, nullptr, 0};

    // After this the fixture points into itself. Copying or moving one would leave the new
    // object's pointers aimed at the old one, so build each in place.
    Fixture()
    {
        filter.Pins = pins;
        filter.Connections = connections;
        pins[0].KsPinDescriptor.DataRanges = ranges;
        ranges[0] = &audio.DataRange;
        // The cast only fits the list into the array of range pointers. The entry may be read as a
        // list solely because the range before it is flagged; ranges[1] itself stays the shared
        // one.
        ranges[2] = reinterpret_cast<PKSDATARANGE>(&attributeList);
    }
};

// One fault: the edit that causes it in a fresh Fixture, and text that the reported reason must
// contain.
struct Broken
{
    const char* name;
    std::function<void(Fixture&)> breakIt;
    const char* reason; // a part of the reason
};

TEST(ValidateFilterDescription, RefusesBrokenDescriptionsWithTheFirstFault)
{
    // Most wrong values sit just outside what is allowed. Pin 2 of a filter with 2 pins is one
    // past the last, FormatSize 60 is below the 64 bytes of KSDATARANGE, and 84 is enough for that
    // but not for the 88 of KSDATARANGE_AUDIO. DataRangesCount counts the attribute list as well:
    // cutting it from 3 to 2 leaves flagged range 1 as the last entry, with no list after it.
    const Broken cases[] = {
        {"PinSize below PCPIN_DESCRIPTOR", [](Fixture& f) { f.filter.PinSize = sizeof(PCPIN_DESCRIPTOR) - 8; },
         "PinSize"},
        {"pins counted without an array", [](Fixture& f) { f.filter.Pins = nullptr; }, "2 pins without"},
        {"NodeSize below PCNODE_DESCRIPTOR", [](Fixture& f) { f.filter.NodeSize = 8; }, "NodeSize 8"},
        {"nodes counted without an array", [](Fixture& f) { f.filter.Nodes = nullptr; }, "nodes without"},
        {"connections counted without an array", [](Fixture& f) { f.filter.Connections = nullptr; },
         "connections without"},
        {"connection from a missing node", [](Fixture& f) { f.connections[1].FromNode = 2; },
         "connection 1: from node 2"},
        {"connection to a missing filter pin", [](Fixture& f) { f.connections[2].ToNodePin = 2; },
         "connection 2: to pin 2"},
        {"ranges counted without an array", [](Fixture& f) { f.pins[1].KsPinDescriptor.DataRanges = nullptr; },
         "pin 1: 1 data ranges without"},
        {"a null range", [](Fixture& f) { f.ranges[1] = nullptr; }, "pin 0: range 1 is null"},
        {"a range smaller than KSDATARANGE", [](Fixture& f) { f.audio.DataRange.FormatSize = 60; },
         "range 0: FormatSize 60"},
        {"an audio range smaller than KSDATARANGE_AUDIO", [](Fixture& f) { f.audio.DataRange.FormatSize = 84; },
         "audio range"},
        {"a flagged last range without its attribute list",
         [](Fixture& f) { f.pins[0].KsPinDescriptor.DataRangesCount = 2; }, "no attribute list follows"},
        {"a null attribute list", [](Fixture& f) { f.ranges[2] = nullptr; }, "attribute list 2 is null"},
        {"an attribute smaller than KSATTRIBUTE", [](Fixture& f) { f.attribute.Size = 16; }, "attribute 0: Size 16"},
        {"interfaces counted without an array", [](Fixture& f) { f.pins[0].KsPinDescriptor.Interfaces = nullptr; },
         "pin 0: 1 interfaces"},
        {"a property item size below PCPROPERTY_ITEM",
         [](Fixture& f) {
             // PropertyItemSize is the step from one item to the next, so a value smaller than the
             // record would make items overlap.
             f.table.PropertyItemSize = 8;
             f.pins[1].AutomationTable = &f.table;
         },
         "pin 1 automation table: PropertyItemSize 8"},
        {"a property item without a set",
         [](Fixture& f) {
             // The item size stays valid here, so the walk gets as far as item 0 and faults the
             // item itself.
             f.item.Set = nullptr;
             f.filter.AutomationTable = &f.table;
         },
         "filter automation table: property item 0 has no set"},
    };
    {
        Fixture intact;
        std::string reason;
        // The untouched fixture has to pass first; otherwise a refusal below could come from the
        // fixture and not from the case's edit.
        ASSERT_EQ(ValidateFilterDescription(intact.filter, &reason), STATUS_SUCCESS) << reason;
    }
    for (const Broken& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps one edit from adding to the next, which could report
        // an earlier fault instead.
        Fixture f;
        c.breakIt(f);
        std::string reason;
        EXPECT_EQ(ValidateFilterDescription(f.filter, &reason), STATUS_INVALID_PARAMETER);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        // The reason is optional: a null pointer must give the same status.
        EXPECT_EQ(ValidateFilterDescription(f.filter, nullptr), STATUS_INVALID_PARAMETER);
    }
}

TEST(ValidateFilterDescription, WalksPinsAndRangesByTheirOwnSizes)
{
    // Larger pin records are walked by the size they give.
    struct BigPin
    {
        // Has to be the first member, so that the address of pins[0].pin plus PinSize lands
        // exactly on pins[1].pin.
        PCPIN_DESCRIPTOR pin;
        ULONG_PTR driverTail[4];
    } pins[2]{};
    pins[0].pin = test::TestFilter().Pins[0];
    pins[1].pin = test::TestFilter().Pins[1];
    // Marks the bytes right after the first descriptor. A walk stepping by
    // sizeof(PCPIN_DESCRIPTOR) would take this tail for the start of pin 1.
    pins[0].driverTail[0] = 0xDEAD;
    PCFILTER_DESCRIPTOR filter = test::TestFilter();
    filter.Pins = &pins[0].pin;
    filter.PinSize = sizeof(BigPin);
    std::string reason;
    EXPECT_EQ(ValidateFilterDescription(filter, &reason), STATUS_SUCCESS) << reason;
    // Success alone would not show where pin 1 was read; its direction and kind in the text do.
    EXPECT_NE(FormatFilterDescription(filter).find("pin 1: out, bridge"), std::string::npos);

    // A flagged range in the middle: the entry after it is its attribute list, not a range
    // (its bytes would fail as one), and the range after the list is a range again.
    Fixture middle;
    // The order becomes flagged range, its list, plain range. The last entry is the fixture's own
    // audio copy, so editing middle.audio below changes what this array shows.
    PKSDATARANGE ranges[3] = {middle.ranges[1], middle.ranges[2], middle.ranges[0]};
    middle.pins[0].KsPinDescriptor.DataRanges = ranges;
    EXPECT_EQ(ValidateFilterDescription(middle.filter, &reason), STATUS_SUCCESS) << reason;
    const std::string text = FormatFilterDescription(middle.filter);
    EXPECT_NE(
        text.find("  range 0: KSDATAFORMAT_TYPE_AUDIO KSDATAFORMAT_SUBTYPE_PCM KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, "
                  "size 88, flags 0x2"),
        std::string::npos)
        << text;
    // Numbers count array entries, not ranges: the list takes 1, and the next range is therefore
    // 2.
    EXPECT_NE(text.find("  attribute list 1: count 1\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find("  range 2: KSDATAFORMAT_TYPE_AUDIO KSDATAFORMAT_SUBTYPE_PCM KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, "
                  "size 88, flags 0x0"),
        std::string::npos)
        << text;
    middle.audio.DataRange.FormatSize = 60;
    EXPECT_EQ(ValidateFilterDescription(middle.filter, &reason), STATUS_INVALID_PARAMETER);
    EXPECT_NE(reason.find("range 2: FormatSize 60"), std::string::npos)
        << "the last entry is checked as a range: " << reason;

    // PinSize and NodeSize are zero here too, so an element size below the minimum is no fault
    // when the count is zero.
    PCFILTER_DESCRIPTOR empty{};
    EXPECT_EQ(ValidateFilterDescription(empty, &reason), STATUS_SUCCESS) << "no pins, no nodes: nothing to walk";
}

TEST(FormatFilterDescription, NamesEveryPartOneALine)
{
    // Compared whole, so order and indentation count as well. The two record sizes come from
    // sizeof because the descriptors hold pointers and their size follows the target. A connection
    // end on the filter itself prints as a bare pin, as in "pin 0 -> node 0 pin 1". The 88-byte
    // audio ranges go on to channels, bits and rate, while the 64-byte analog range ends at its
    // sample size.
    const std::string expected =
        "filter: version 0, 2 pins (size " + std::to_string(sizeof(PCPIN_DESCRIPTOR)) + "), 2 nodes (size " +
        std::to_string(sizeof(PCNODE_DESCRIPTOR)) +
        "), 3 connections, 0 categories\n"
        "  property {0E4C1D2B-1111-4222-8333-444455556666} 0: get basic\n"
        "  property {0E4C1D2B-1111-4222-8333-444455556666} 1: set\n"
        "  property {0E4C1D2B-1111-4222-8333-444455556666} 2: get\n"
        "  property {0E4C1D2B-1111-4222-8333-444455556666} 3: get\n"
        "pin 0: in, sink, category KSCATEGORY_AUDIO, instances global 1 filter 1 min 0\n"
        "  interface KSINTERFACESETID_Standard 0, flags 0x0\n"
        "  range 0: KSDATAFORMAT_TYPE_AUDIO KSDATAFORMAT_SUBTYPE_PCM KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, size 88, "
        "flags 0x0, sample size 0, channels 2, bits 16..16, rate 44100..48000\n"
        "  range 1: KSDATAFORMAT_TYPE_AUDIO KSDATAFORMAT_SUBTYPE_PCM KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, size 88, "
        "flags 0x2, sample size 0, channels 2, bits 24..24, rate 96000..96000\n"
        "  attribute list 2: count 1\n"
        "    attribute KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, size 24, flags 0x0\n"
        "pin 1: out, bridge, category USB terminal 0x0301 (speaker), instances global 0 filter 0 min 0\n"
        "  interface KSINTERFACESETID_Standard 0, flags 0x0\n"
        "  range 0: KSDATAFORMAT_TYPE_AUDIO KSDATAFORMAT_SUBTYPE_ANALOG KSDATAFORMAT_SPECIFIER_NONE, size 64, flags "
        "0x0, sample size 0\n"
        "node 0: KSNODETYPE_VOLUME\n"
        "  property KSPROPSETID_Audio 4: get set\n"
        "node 1: KSNODETYPE_DAC\n"
        "connection 0: pin 0 -> node 0 pin 1\n"
        "connection 1: node 0 pin 0 -> node 1 pin 1\n"
        "connection 2: node 1 pin 0 -> pin 1\n";
    EXPECT_EQ(FormatFilterDescription(test::TestFilter()), expected);

    Fixture broken;
    // Connection 0 starts at the filter, so FromNodePin is an index into the filter's own pins,
    // and 5 is past the last of 2.
    broken.connections[0].FromNodePin = 5;
    // An invalid description yields this one line with the validator's reason and no partial
    // listing.
    EXPECT_EQ(FormatFilterDescription(broken.filter),
              "invalid filter description: connection 0: from pin 5, but the filter has 2 pins\n");
}

TEST(GuidName, NamesTheUsbTerminalTypesAndBracesTheRest)
{
    using platform::portcls::GuidName;
    EXPECT_EQ(GuidName(KSNODETYPE_SPEAKER), "USB terminal 0x0301 (speaker)");
    EXPECT_EQ(GuidName(STATIC_KSNODETYPE_USB_TERMINAL(0x0713)), "USB terminal 0x0713 (synthesizer)");
    EXPECT_EQ(GuidName(STATIC_KSNODETYPE_USB_TERMINAL(0x0201)), "USB terminal 0x0201 (microphone)");
    // Types without a published node type, at both ends of the ranges, stay braced.
    EXPECT_EQ(GuidName(STATIC_KSNODETYPE_USB_TERMINAL(0x0101)), "{DFF21AE1-F70F-11D0-B917-00A0C9223196}");
    // The terminal type is added into the GUID's first field: from 0x0101 to 0x0308 is 0x207, and
    // so is 0xDFF21AE1 to 0xDFF21CE8.
    EXPECT_EQ(GuidName(STATIC_KSNODETYPE_USB_TERMINAL(0x0308)), "{DFF21CE8-F70F-11D0-B917-00A0C9223196}");
    // One past 0x0713, which still has a name above.
    EXPECT_EQ(GuidName(STATIC_KSNODETYPE_USB_TERMINAL(0x0714)), "{DFF220F4-F70F-11D0-B917-00A0C9223196}");
    EXPECT_EQ(GuidName(KSCATEGORY_AUDIO), "KSCATEGORY_AUDIO");
    EXPECT_EQ(GuidName(GUID{}), "GUID_NULL");
}

} // namespace
