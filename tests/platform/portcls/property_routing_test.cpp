// Property requests on a filter handle: routed by the description's filter and node tables
// into the driver's handler with the request port-class builds, and the port's own answers
// for what no item serves.
#include "platform/portcls/port_class.h"
#include "sim/machine.h"
#include "tests/platform/portcls/portcls_rig.h"

#include <ksmedia.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{

using test::TestDevice;

constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kBasic = KSPROPERTY_TYPE_BASICSUPPORT;
// The node number a handler is expected to see when the request carries no
// KSPROPERTY_TYPE_TOPOLOGY flag. It cannot be 0, because 0 is a real node id.
constexpr ULONG kNoNode = 0xFFFFFFFF;
constexpr GUID kUnknownSet =
    DEFINE_GUID_VALUE(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);

// Gives each test a started device and an open handle on its "Wave" filter. TearDown closes the
// handle before the members are destroyed, so the client process, the device and the machine still
// exist at that point.
class PropertyRouting : public testing::Test
{
protected:
    void SetUp() override
    {
        // Start must come before OpenFilter, because the driver registers "Wave" while it starts.
        // A fatal failure here makes gtest skip the test body, so the bodies can use m_filter
        // without checking it.
        ASSERT_EQ(m_device.Start(), STATUS_SUCCESS);
        ASSERT_EQ(platform::portcls::OpenFilter(m_device.WaveLink(), GENERIC_READ | GENERIC_WRITE, &m_filter),
                  STATUS_SUCCESS);
    }
    void TearDown() override { platform::portcls::CloseFilter(m_filter); }

    // The declaration order matters: members are built top down and destroyed bottom up, so the
    // machine is there before the device and the client process and outlives both.
    sim::Machine m_machine;
    TestDevice m_device;
    // Keeps "client" the current process for the whole test. The handle opened in SetUp belongs to
    // it, and a request sent from another process is refused.
    platform::km::ProcessScope m_client{m_machine.Kernel().CreateProcess("client")};
    HANDLE m_filter = nullptr;
};

struct Case
{
    const char* name;
    GUID set;
    ULONG id;
    ULONG flags;
    ULONG node;          // with KSPROPERTY_TYPE_TOPOLOGY in flags: the KSP_NODE's node id
    ULONG propertyBytes; // 0: the whole request (KSPROPERTY or KSP_NODE, plus the 4 instance bytes)
    // 0 also makes the test pass a null value pointer, which is how a caller asks only for the
    // size.
    ULONG valueBytes;
    NTSTATUS expected;
    bool handled;        // the handler ran
    // On STATUS_BUFFER_OVERFLOW this is the size needed, not the size copied: the rig's answer has
    // 4 bytes, so a 2-byte value still reports 4.
    ULONG bytesReturned; // what the caller is told
};

// The expected statuses follow how far a request gets: a short header is
// STATUS_INVALID_BUFFER_SIZE, a bad verb count or node id STATUS_INVALID_PARAMETER, no matching
// item STATUS_NOT_FOUND, and a matching item without that verb or a handler
// STATUS_INVALID_DEVICE_REQUEST. Only requests past all of these reach the handler.
TEST_F(PropertyRouting, RoutesByTheTablesAndAnswersWhatNoItemServes)
{
    const GUID set = test::TestPropertySet();
    const GUID audio = KSPROPSETID_Audio;
    const ULONG topology = KSPROPERTY_TYPE_TOPOLOGY;
    const Case cases[] = {
        {"filter get", set, 0, kGet, 0, 0, 4, STATUS_SUCCESS, true, 4},
        {"filter basic support", set, 0, kBasic, 0, 0, 4, STATUS_SUCCESS, true, 4},
        {"filter set on a set-only item", set, 1, kSet, 0, 0, 4, STATUS_SUCCESS, true, 4},
        {"verb the item does not offer (set)", set, 0, kSet, 0, 0, 4, STATUS_INVALID_DEVICE_REQUEST, false, 0},
        {"verb the item does not offer (get)", set, 1, kGet, 0, 0, 4, STATUS_INVALID_DEVICE_REQUEST, false, 0},
        {"item without handler", set, 3, kGet, 0, 0, 4, STATUS_INVALID_DEVICE_REQUEST, false, 0},
        {"id not in the table", set, 9, kGet, 0, 0, 4, STATUS_NOT_FOUND, false, 0},
        {"set not in the table", kUnknownSet, 0, kGet, 0, 0, 4, STATUS_NOT_FOUND, false, 0},
        {"node item", audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet | topology, 0, 0, 4, STATUS_SUCCESS, true, 4},
        {"node item asked at the filter", audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, 0, 0, 4, STATUS_NOT_FOUND, false,
         0},
        {"filter item asked at a node", set, 0, kGet | topology, 0, 0, 4, STATUS_NOT_FOUND, false, 0},
        {"node without a table", audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet | topology, 1, 0, 4, STATUS_NOT_FOUND, false,
         0},
        {"node id past the nodes", audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet | topology, 2, 0, 4,
         STATUS_INVALID_PARAMETER, false, 0},
        {"node request without its node id", audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet | topology, 0,
         sizeof(KSPROPERTY), 4, STATUS_INVALID_BUFFER_SIZE, false, 0},
        {"shorter than a property", set, 0, kGet, 0, sizeof(KSPROPERTY) - 1, 4, STATUS_INVALID_BUFFER_SIZE, false, 0},
        {"two verbs", set, 0, kGet | kSet, 0, 0, 4, STATUS_INVALID_PARAMETER, false, 0},
        {"no verb", set, 0, 0, 0, 0, 4, STATUS_INVALID_PARAMETER, false, 0},
        {"value too small: the size it needs", set, 0, kGet, 0, 0, 2, STATUS_BUFFER_OVERFLOW, true, 4},
        {"size query", set, 0, kGet, 0, 0, 0, STATUS_BUFFER_OVERFLOW, true, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The rig keeps adding to this list, so it is emptied for each row; otherwise the count
        // below would include earlier rows.
        m_device.State().requests.clear();
        // The request as user mode lays it out: KSPROPERTY or KSP_NODE, then 4 instance bytes.
        UCHAR request[sizeof(KSP_NODE) + 4] = {};
        // KSP_NODE starts with a KSPROPERTY, so one filled header serves both forms: copying only
        // sizeof(KSPROPERTY) bytes drops the node id for filter requests.
        KSP_NODE header{};
        header.Property.Set = c.set;
        header.Property.Id = c.id;
        header.Property.Flags = c.flags;
        header.NodeId = c.node;
        const bool nodeRequest = (c.flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
        const ULONG headerBytes = nodeRequest ? sizeof(KSP_NODE) : sizeof(KSPROPERTY);
        std::memcpy(request, &header, headerBytes);
        const UCHAR instance[4] = {0xA1, 0xB2, 0xC3, 0xD4};
        std::memcpy(request + headerBytes, instance, sizeof(instance));
        // A filter request is 24 + 4 = 28 bytes and a node request 32 + 4 = 36. The rows that set
        // propertyBytes cut this short, for example to 24 for a node request, which ends just
        // before NodeId.
        const ULONG requestBytes = c.propertyBytes != 0 ? c.propertyBytes : headerBytes + 4;

        // The 0xEE filler shows which bytes were written. At most 4 of the 8 bytes are declared to
        // the port, so value[4] must keep its filler.
        UCHAR value[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        // No row expects 99, so a call that leaves the count unset fails, even where 0 is
        // expected.
        ULONG bytes = 99;
        EXPECT_EQ(platform::portcls::SendProperty(m_filter, request, requestBytes, c.valueBytes ? value : nullptr,
                                                  c.valueBytes, &bytes),
                  c.expected);
        EXPECT_EQ(bytes, c.bytesReturned);
        // Fatal because requests[0] is read next; a failure ends the whole test, not just this
        // row.
        ASSERT_EQ(m_device.State().requests.size(), c.handled ? 1u : 0u);
        if (!c.handled)
            continue;

        const test::SeenRequest& seen = m_device.State().requests[0];
        // MajorTarget is the miniport's IMiniportWaveCyclic, as drivers cast it.
        PVOID view = nullptr;
        // TestMiniport has several base classes, so its interfaces can have different addresses.
        // Getting the same pointer back shows that majorTarget already is this interface.
        // QueryInterface adds a reference, which the Release below gives back.
        ASSERT_EQ(seen.majorTarget->QueryInterface(IID_IMiniportWaveCyclic, &view), STATUS_SUCCESS);
        EXPECT_EQ(view, static_cast<PVOID>(seen.majorTarget));
        static_cast<PUNKNOWN>(view)->Release();
        EXPECT_EQ(seen.minorTarget, nullptr);
        EXPECT_EQ(seen.node, nodeRequest ? c.node : kNoNode);
        EXPECT_EQ(seen.verb, c.flags) << "the verb keeps KSPROPERTY_TYPE_TOPOLOGY";
        ASSERT_NE(seen.item, nullptr);
        // The item holds a pointer to its set GUID, so the GUIDs are compared by value.
        EXPECT_EQ(*seen.item->Set, c.set);
        EXPECT_EQ(seen.item->Id, c.id);
        EXPECT_EQ(seen.instance, std::vector<UCHAR>(instance, instance + 4)) << "the bytes after the header";
        EXPECT_EQ(seen.valueSize, c.valueBytes);
        EXPECT_EQ(seen.valueIsNull, c.valueBytes == 0);
        EXPECT_EQ(seen.valueOnEntry, std::vector<UCHAR>(c.valueBytes, 0xEE))
            << "the handler gets the caller's value bytes";
        EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
        // STATUS_BUFFER_OVERFLOW is not a success, so the short GET must leave the filler in place
        // although the handler ran. The SET and basic support rows succeed but also expect the
        // value unchanged.
        if (c.expected == STATUS_SUCCESS && (c.flags & kGet))
            EXPECT_EQ(value[0], 1) << "the answer is copied back";
        else
            EXPECT_EQ(value[0], 0xEE) << "no answer is copied back";
        EXPECT_EQ(value[4], 0xEE) << "nothing past the value";
    }
}

// A SET hands the handler the caller's bytes; what a handler writes back on success (and the
// size it sets) reaches the caller, a failure copies nothing back.
TEST_F(PropertyRouting, ASetCarriesTheCallersValueAndReturnsWhatTheHandlerWroteBack)
{
    struct SetCase
    {
        const char* name;
        std::vector<UCHAR> writeBack;
        ULONG bytesReturned;
        std::vector<UCHAR> after;
    };
    // In the second row the handler sets the size to 2, so only 0x5A 0x5B replace the first bytes
    // and 0x30 0x40 stay. The fifth byte lies past the 4 declared and must stay 0xEE in both rows.
    const SetCase cases[] = {
        {"handler leaves the value", {}, 4, {0x10, 0x20, 0x30, 0x40, 0xEE}},
        {"handler writes two bytes back", {0x5A, 0x5B}, 2, {0x5A, 0x5B, 0x30, 0x40, 0xEE}},
    };
    for (const SetCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_device.State().requests.clear();
        // Assigned in every round, even when empty, since the rig keeps the previous value.
        m_device.State().setWriteBack = c.writeBack;
        KSPROPERTY property{};
        property.Set = test::TestPropertySet();
        property.Id = 1;
        property.Flags = kSet;
        UCHAR value[5] = {0x10, 0x20, 0x30, 0x40, 0xEE};
        ULONG bytes = 0;
        ASSERT_EQ(platform::portcls::SendProperty(m_filter, &property, sizeof(property), value, 4, &bytes),
                  STATUS_SUCCESS);
        ASSERT_EQ(m_device.State().requests.size(), 1u);
        EXPECT_EQ(m_device.State().requests[0].valueOnEntry, (std::vector<UCHAR>{0x10, 0x20, 0x30, 0x40}));
        EXPECT_EQ(bytes, c.bytesReturned);
        EXPECT_EQ(std::vector<UCHAR>(value, value + 5), c.after);
    }
}

// Node records larger than PCNODE_DESCRIPTOR are walked by NodeSize: only node 1 has a table,
// so a port that stepped by the published size would find none for it (the record's zeroed
// tail would be read as node 1).
TEST(PropertyRoutingByNode, NodesAreFoundByTheDescriptionsNodeSize)
{
    // Built without the fixture, because the description has to be in place before Start and the
    // fixture's SetUp has already started its device.
    sim::Machine machine;
    // With 64-bit pointers PCNODE_DESCRIPTOR takes 32 bytes and BigNode 56. A step of 32 would
    // land in the zeroed driverTail of node 0 and read a null AutomationTable; a step of 56
    // reaches nodes[1].
    struct BigNode
    {
        PCNODE_DESCRIPTOR node;
        ULONG_PTR driverTail[3];
    } nodes[2]{};
    nodes[0].node.Type = &KSNODETYPE_DAC;
    nodes[1].node.Type = &KSNODETYPE_VOLUME;
    nodes[1].node.AutomationTable = test::TestFilter().Nodes[0].AutomationTable;
    // A copy keeps the standard pins, connections and node count. That count has to match the two
    // entries of nodes.
    PCFILTER_DESCRIPTOR description = test::TestFilter();
    description.Nodes = &nodes[0].node;
    description.NodeSize = sizeof(BigNode);

    // Declared after nodes and description, so the device is torn down while the records it was
    // given by pointer still exist.
    TestDevice device;
    device.State().description = &description;
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    ASSERT_EQ(device.State().installStatus, STATUS_SUCCESS);
    platform::km::ProcessScope client(machine.Kernel().CreateProcess("client"));
    HANDLE filter = nullptr;
    ASSERT_EQ(platform::portcls::OpenFilter(device.WaveLink(), GENERIC_READ, &filter), STATUS_SUCCESS);

    const struct
    {
        ULONG node;
        NTSTATUS expected;
    } cases[] = {{0, STATUS_NOT_FOUND}, {1, STATUS_SUCCESS}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE("node " + std::to_string(c.node));
        device.State().requests.clear();
        KSP_NODE request{};
        request.Property.Set = KSPROPSETID_Audio;
        request.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
        request.Property.Flags = kGet | KSPROPERTY_TYPE_TOPOLOGY;
        request.NodeId = c.node;
        UCHAR value[4] = {};
        ULONG bytes = 0;
        EXPECT_EQ(platform::portcls::SendProperty(filter, &request, sizeof(request), value, sizeof(value), &bytes),
                  c.expected);
        // Node 0 must be refused without a handler call; node 1 must cause exactly one.
        ASSERT_EQ(device.State().requests.size(), NT_SUCCESS(c.expected) ? 1u : 0u);
        if (NT_SUCCESS(c.expected))
        {
            EXPECT_EQ(device.State().requests[0].node, c.node);
        }
    }
    EXPECT_EQ(platform::portcls::CloseFilter(filter), STATUS_SUCCESS);
}

// The inner scope makes "other" the current process only up to its closing brace. The second send,
// back in "client", shows that the refused request did not harm the handle.
TEST_F(PropertyRouting, AHandleOfAnotherProcessIsNotThisProcesssFilter)
{
    KSPROPERTY property{};
    property.Set = test::TestPropertySet();
    property.Flags = kGet;
    UCHAR value[4];
    ULONG bytes = 0;
    {
        platform::km::ProcessScope other(m_machine.Kernel().CreateProcess("other"));
        EXPECT_EQ(platform::portcls::SendProperty(m_filter, &property, sizeof(property), value, sizeof(value), &bytes),
                  STATUS_INVALID_HANDLE);
    }
    EXPECT_EQ(platform::portcls::SendProperty(m_filter, &property, sizeof(property), value, sizeof(value), &bytes),
              STATUS_SUCCESS);
}

TEST_F(PropertyRouting, OpensByTheUserModeFormOfTheLinkInAnyLetterCase)
{
    std::u16string link = m_device.WaveLink();
    // Both prefixes are 4 characters long, so substr(4) keeps exactly the rest of the link when
    // the prefix is swapped.
    ASSERT_EQ(link.substr(0, 4), u"\\??\\");
    std::u16string userForm = u"\\\\?\\" + link.substr(4);
    for (char16_t& c : userForm)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    HANDLE second = nullptr;
    ASSERT_EQ(platform::portcls::OpenFilter(userForm, GENERIC_READ, &second), STATUS_SUCCESS);
    // A second open has to give a handle of its own; closing it must not touch the fixture's
    // m_filter, which TearDown still closes.
    EXPECT_NE(second, m_filter);
    EXPECT_EQ(platform::portcls::CloseFilter(second), STATUS_SUCCESS);
    // One extra character must make the lookup fail, so the whole name has to match and not just
    // its beginning.
    EXPECT_EQ(platform::portcls::OpenFilter(link + u"x", GENERIC_READ, &second), STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace
