// Properties of pins: the port's KSPROPSETID_Pin and Topology NODES answers on a filter
// handle, with their size protocol and layouts, and the requests on a pin handle: Connection
// STATE and DATAFORMAT passed to the stream, the rest routed with the stream as MinorTarget.
#include "tests/platform/portcls/pin_fixture.h"

#include <string>

namespace
{

using platform::portcls::kFormatTag;
using test::ConnectSpec;
using test::LiveBlocks;
using test::Log;

// These verbs are flag bits, so a request can combine them; kGet | kSet is the pair that a later
// case expects to be refused with STATUS_INVALID_PARAMETER.
constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kBasic = KSPROPERTY_TYPE_BASICSUPPORT;

using Bytes = std::vector<UCHAR>;

// Copies the object as it lies in memory, padding included, because the results are compared byte
// by byte with the port's answers. T must be trivially copyable.
template <class T> void Append(Bytes& bytes, const T& value)
{
    const auto* p = reinterpret_cast<const UCHAR*>(&value);
    // The value must not live inside the vector itself: growing it could move the storage that p
    // points into.
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

// A KSMULTIPLE_ITEM of items that are whole multiples of 8 bytes (no padding between them).
template <class T> Bytes Multiple(std::initializer_list<T> items)
{
    Bytes bytes;
    // Size counts the 8-byte header along with the items: three GUIDs give 8 + 16 * 3 = 56 with
    // Count 3.
    Append(bytes, KSMULTIPLE_ITEM{static_cast<ULONG>(8 + sizeof(T) * items.size()), static_cast<ULONG>(items.size())});
    for (const T& item : items)
        Append(bytes, item);
    return bytes;
}

// Turns a single value into Bytes, so that one-value answers and lists can share one expected
// field and one comparison.
template <class T> Bytes Of(const T& value)
{
    Bytes bytes;
    Append(bytes, value);
    return bytes;
}

// Writes the friendly name of a name GUID where Windows keeps it.
void WriteMediaCategoryName(const std::u16string& guidText, const std::u16string& name)
{
    // The path grows by one part per turn because ZwCreateKey creates the last key of a path, not
    // its missing parents.
    std::u16string path = u"\\Registry\\Machine";
    HANDLE key = nullptr;
    for (const std::u16string part :
         {u"SYSTEM", u"CurrentControlSet", u"Control", u"MediaCategories", guidText.c_str()})
    {
        path += u"\\" + part;
        // UNICODE_STRING lengths are in bytes, hence the * 2, and leave out the terminator. The
        // buffer belongs to path, so the string is rebuilt after each append, which may move it.
        UNICODE_STRING text{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        // The path is absolute, so the parent's handle is not needed for the next key. It has to
        // be closed before ZwCreateKey overwrites the variable, or it would leak.
        if (key != nullptr)
            ZwClose(key);
        // The fatal gtest assertion returns from the function it stands in, which is why this
        // helper returns void.
        ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"Name");
    // A REG_SZ value is stored with its terminator: "Test render" has 11 characters, so (11 + 1) *
    // 2 = 24 bytes.
    ASSERT_EQ(ZwSetValueKey(key, &valueName, 0, REG_SZ, const_cast<char16_t*>(name.c_str()),
                            static_cast<ULONG>((name.size() + 1) * 2)),
              STATUS_SUCCESS);
    ZwClose(key);
}

// Sends GET requests on the filter handle through a buffer filled with 0xEE, so that a test can
// see which bytes the port wrote.
class PinProperties : public test::PinFixture
{
protected:
    // GET of a pin property (or, with pinId null, of a KSPROPERTY-only request).
    NTSTATUS Get(const GUID& set, ULONG id, const ULONG* pinId, Bytes* value, ULONG valueBytes, ULONG* bytes)
    {
        value->assign(valueBytes + 8, 0xEE); // room past the value shows an overrun
        // A zero size is sent with a null pointer, which makes it a pure size query, although the
        // vector still holds its 8 guard bytes.
        return Property(m_filter, set, id, kGet, valueBytes ? value->data() : nullptr, valueBytes, bytes, pinId);
    }
};

// Each answer with the size protocol: a zero-length value learns the size, a short one gets
// STATUS_BUFFER_TOO_SMALL and nothing, an exact or larger one the data.
TEST_F(PinProperties, TheFiltersPinAnswersFollowTheSizeProtocol)
{
    // This GUID is the Name of pin 0 in PinFilter(). Without the registry entry the NAME case
    // would end in STATUS_NOT_FOUND, as the refusal test further down expects.
    WriteMediaCategoryName(u"{5A0E3C71-2B44-4F10-9E61-7D2031ABC402}", u"Test render");
    const ConnectSpec capture{.pinId = 1};
    // This open pin is the 1 in the CurrentCount of the two instance-count cases for pin 1.
    ASSERT_EQ(Create(capture), STATUS_SUCCESS);

    const KSPIN_INTERFACE standardInterface = {{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}};
    // Pin 0 leaves MediumsCount at 0, yet is expected to answer with this one medium rather than
    // with an empty list.
    const KSPIN_MEDIUM standardMedium = {{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}};
    const std::u16string name = u"Test render";
    // The expected name includes its terminating null: 24 bytes for the 11 characters.
    Bytes nameBytes(reinterpret_cast<const UCHAR*>(name.c_str()),
                    reinterpret_cast<const UCHAR*>(name.c_str()) + (name.size() + 1) * 2);
    struct Case
    {
        const char* name;
        ULONG id;
        const GUID* set;
        int pin; // -1: a KSPROPERTY alone
        Bytes expected;
    };
    // The cases hold the addresses of these two GUIDs, so both have to outlive the table.
    const GUID pinSet = KSPROPSETID_Pin;
    const GUID topology = KSPROPSETID_Topology;
    // The numbers come from PinFilter(): three pins; pin 1 allows 2 instances per filter and 3 per
    // port, with one open, so {2, 1} and {3, 1}; pin 0 allows one and has none open, so {1, 0}.
    const Case cases[] = {
        {"CTYPES", KSPROPERTY_PIN_CTYPES, &pinSet, -1, Of(ULONG{3})},
        {"CINSTANCES", KSPROPERTY_PIN_CINSTANCES, &pinSet, 1, Of(KSPIN_CINSTANCES{2, 1})},
        {"CINSTANCES, none open", KSPROPERTY_PIN_CINSTANCES, &pinSet, 0, Of(KSPIN_CINSTANCES{1, 0})},
        {"GLOBALCINSTANCES", KSPROPERTY_PIN_GLOBALCINSTANCES, &pinSet, 1, Of(KSPIN_CINSTANCES{3, 1})},
        {"DATAFLOW in", KSPROPERTY_PIN_DATAFLOW, &pinSet, 0, Of(ULONG{KSPIN_DATAFLOW_IN})},
        {"DATAFLOW out", KSPROPERTY_PIN_DATAFLOW, &pinSet, 1, Of(ULONG{KSPIN_DATAFLOW_OUT})},
        {"COMMUNICATION", KSPROPERTY_PIN_COMMUNICATION, &pinSet, 2, Of(ULONG{KSPIN_COMMUNICATION_BRIDGE})},
        {"CATEGORY", KSPROPERTY_PIN_CATEGORY, &pinSet, 2, Of(KSNODETYPE_SPEAKER)},
        {"NAME", KSPROPERTY_PIN_NAME, &pinSet, 0, nameBytes},
        {"INTERFACES", KSPROPERTY_PIN_INTERFACES, &pinSet, 1, Multiple({standardInterface, test::SecondInterface()})},
        {"MEDIUMS declared", KSPROPERTY_PIN_MEDIUMS, &pinSet, 1, Multiple({standardMedium, test::SecondMedium()})},
        {"MEDIUMS of a pin that declares none", KSPROPERTY_PIN_MEDIUMS, &pinSet, 0, Multiple({standardMedium})},
        {"DATARANGES without attributes", KSPROPERTY_PIN_DATARANGES, &pinSet, 1,
         [] {
             Bytes bytes;
             // One range and its header: 8 + 88 = 96 bytes. 88 is the size of KSDATARANGE_AUDIO,
             // 64 bytes of KSDATARANGE plus five ULONGs, rounded up to a multiple of 8.
             Append(bytes, KSMULTIPLE_ITEM{8 + 88, 1});
             const PKSDATARANGE range = test::PinFilter().Pins[1].KsPinDescriptor.DataRanges[0];
             // The pointer's type covers just the 64-byte head of the range, so the 88 bytes are
             // counted by hand to take in the audio limits behind it.
             bytes.insert(bytes.end(), reinterpret_cast<UCHAR*>(range), reinterpret_cast<UCHAR*>(range) + 88);
             return bytes;
         }()},
        {"NODES (a node without a type: GUID_NULL)", KSPROPERTY_TOPOLOGY_NODES, &topology, -1,
         Multiple({KSNODETYPE_VOLUME, KSNODETYPE_DAC, GUID{}})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // For -1 the zero is a filler: the pointer below stays null, and the request goes out
        // without a pin id.
        const ULONG pinId = c.pin < 0 ? 0 : static_cast<ULONG>(c.pin);
        const ULONG* pin = c.pin < 0 ? nullptr : &pinId;
        const ULONG needed = static_cast<ULONG>(c.expected.size());
        Bytes value;
        ULONG bytes = 0;
        EXPECT_EQ(Get(*c.set, c.id, pin, &value, 0, &bytes), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(bytes, needed);
        // Starts from a value that is no valid result here, so the 0 checked below must have been
        // written by the call.
        bytes = 99;
        EXPECT_EQ(Get(*c.set, c.id, pin, &value, needed - 1, &bytes), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(bytes, 0u);
        // Get made the buffer needed - 1 + 8 bytes long, so needed + 7 of them must still hold the
        // fill. For the 4-byte CTYPES that is 11 bytes.
        EXPECT_EQ(value, Bytes(needed + 7, 0xEE)) << "nothing written";
        EXPECT_EQ(Get(*c.set, c.id, pin, &value, needed, &bytes), STATUS_SUCCESS);
        EXPECT_EQ(bytes, needed);
        EXPECT_EQ(Bytes(value.begin(), value.begin() + needed), c.expected);
        // The last 8 bytes lie past the size given to the port and must keep the fill.
        EXPECT_EQ(Bytes(value.begin() + needed, value.end()), Bytes(8, 0xEE)) << "nothing past the answer";
        EXPECT_EQ(Get(*c.set, c.id, pin, &value, needed + 8, &bytes), STATUS_SUCCESS) << "a larger buffer";
        // The count is the size of the answer, not of the buffer: 8 spare bytes do not change it.
        EXPECT_EQ(bytes, needed);
    }
}

// Pin 0's entries: the 24-bit range, its attribute list (a KSMULTIPLE_ITEM and the
// attributes, counted as one item), the 16-bit range; every item on an 8-byte boundary, so
// the 28-byte attribute leaves 4 bytes of padding before the last range.
TEST_F(PinProperties, DataRangesCarryTheAttributeListAsOneItemOnEightByteBoundaries)
{
    const ULONG pin = 0;
    Bytes value;
    ULONG bytes = 0;
    ASSERT_EQ(Get(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, &pin, &value, 0, &bytes), STATUS_BUFFER_OVERFLOW);
    // 8 for the outer header, 88 for the 24-bit range, 8 + 24 + 28 = 60 for the attribute list, 4
    // of padding and 88 for the 16-bit range: 248.
    ASSERT_EQ(bytes, 248u);
    // bytes is passed by value as the buffer size before the call overwrites it with the size of
    // the answer, so one variable can serve both.
    ASSERT_EQ(Get(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, &pin, &value, bytes, &bytes), STATUS_SUCCESS);
    // Reads a structure at a byte offset; the sample argument serves just to name the type.
    // Copying with memcpy avoids reading the UCHAR buffer through a pointer to another type.
    auto at = [&](ULONG offset, auto sample) {
        decltype(sample) out;
        std::memcpy(&out, value.data() + offset, sizeof(out));
        return out;
    };
    const KSMULTIPLE_ITEM all = at(0, KSMULTIPLE_ITEM{});
    EXPECT_EQ(all.Size, 248u);
    // Three items, not two ranges: the attribute list counts as an item of its own.
    EXPECT_EQ(all.Count, 3u);
    const auto first = at(8, KSDATARANGE_AUDIO{});
    // This flag tells the reader that the next item is an attribute list and not another range.
    EXPECT_EQ(first.DataRange.Flags, ULONG{KSDATARANGE_ATTRIBUTES});
    EXPECT_EQ(first.MaximumBitsPerSample, 24u);
    // The list starts right after the first range, at 8 + 88 = 96, which is already a multiple of
    // 8.
    const KSMULTIPLE_ITEM list = at(96, KSMULTIPLE_ITEM{});
    // The list's own Size is 60 and leaves out the 4 padding bytes, so a reader must round 96 + 60
    // = 156 up to 160 to find the next item.
    EXPECT_EQ(list.Size, 8u + 24 + 28);
    EXPECT_EQ(list.Count, 2u);
    const KSATTRIBUTE mode = at(104, KSATTRIBUTE{});
    EXPECT_EQ(mode.Size, 24u);
    EXPECT_EQ(mode.Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);
    // 104 + 24 = 128: attributes follow one another by their Size, and this one's 28 covers the
    // 24-byte header and a 4-byte payload.
    const KSATTRIBUTE wide = at(128, KSATTRIBUTE{});
    EXPECT_EQ(wide.Size, 28u);
    EXPECT_EQ(at(152, ULONG{}), 0x55667788u) << "the attribute's own bytes follow its header";
    EXPECT_EQ(at(156, ULONG{}), 0u) << "zeroed padding up to the boundary";
    const auto last = at(160, KSDATARANGE_AUDIO{});
    EXPECT_EQ(last.DataRange.FormatSize, 88u);
    EXPECT_EQ(last.MaximumBitsPerSample, 16u);
}

// The port has to settle these requests by itself. The buffer is ample, so a refusal cannot come
// from its size, and the request log must stay empty at the end.
TEST_F(PinProperties, TheFiltersPinRequestsAreCheckedAndSomeHaveNoAnswer)
{
    struct Case
    {
        const char* name;
        ULONG id;
        ULONG flags;
        int pin; // -1: a KSPROPERTY alone
        NTSTATUS expected;
    };
    // Valid pin ids run from 0 to 2, so 3 is the first one past the count. Pin 0 has a name GUID,
    // but this test writes no registry entry for it, so the lookup fails.
    const Case cases[] = {
        {"SET", KSPROPERTY_PIN_DATAFLOW, kSet, 0, STATUS_INVALID_DEVICE_REQUEST},
        {"basic support", KSPROPERTY_PIN_CINSTANCES, kBasic, 0, STATUS_INVALID_DEVICE_REQUEST},
        {"two verbs", KSPROPERTY_PIN_DATAFLOW, kGet | kSet, 0, STATUS_INVALID_PARAMETER},
        {"no pin id", KSPROPERTY_PIN_DATAFLOW, kGet, -1, STATUS_INVALID_BUFFER_SIZE},
        {"pin id past the count", KSPROPERTY_PIN_DATARANGES, kGet, 3, STATUS_INVALID_PARAMETER},
        {"pin without a category", KSPROPERTY_PIN_CATEGORY, kGet, 1, STATUS_NOT_FOUND},
        {"pin without a name", KSPROPERTY_PIN_NAME, kGet, 1, STATUS_NOT_FOUND},
        {"pin with only a category", KSPROPERTY_PIN_NAME, kGet, 2, STATUS_NOT_FOUND},
        {"a name the registry does not know", KSPROPERTY_PIN_NAME, kGet, 0, STATUS_NOT_FOUND},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ULONG pinId = c.pin < 0 ? 0 : static_cast<ULONG>(c.pin);
        // Well above the 248 bytes of pin 0's data ranges, so STATUS_BUFFER_TOO_SMALL cannot hide
        // the status under test.
        UCHAR value[600];
        ULONG bytes = 99;
        EXPECT_EQ(Property(m_filter, KSPROPSETID_Pin, c.id, c.flags, value, sizeof(value), &bytes,
                           c.pin < 0 ? nullptr : &pinId),
                  c.expected);
        // A refusal must also reset the byte count, which started at 99.
        EXPECT_EQ(bytes, 0u);
    }
    ULONG bytes = 0;
    GUID nodes[4];
    EXPECT_EQ(Property(m_filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, kSet, nodes, sizeof(nodes), &bytes),
              STATUS_INVALID_DEVICE_REQUEST);
    // FilterHandler adds an entry here whenever it is called, so an empty list shows that the
    // refusals came before the driver.
    EXPECT_TRUE(m_device.State().requests.empty()) << "none of them reached the driver";
}

// The instance counts are per filter and per port.
TEST_F(PinProperties, InstanceCountsArePerFilterAndGlobal)
{
    HANDLE second = nullptr;
    // OpenFilter reports trouble through fatal assertions of its own; the wrapper stops this test
    // too if one fails.
    ASSERT_NO_FATAL_FAILURE(OpenFilter(&second));
    const ConnectSpec capture{.pinId = 1};
    HANDLE pin = nullptr;
    ASSERT_EQ(Create(capture, &pin), STATUS_SUCCESS);
    const ULONG pinId = 1;
    // The pin is open on m_filter alone. The per-filter count is therefore 1 there and 0 on the
    // second handle, while the global count asked through the second handle still sees it.
    const struct
    {
        HANDLE filter;
        ULONG id;
        KSPIN_CINSTANCES expected;
    } cases[] = {
        {m_filter, KSPROPERTY_PIN_CINSTANCES, {2, 1}},
        {second, KSPROPERTY_PIN_CINSTANCES, {2, 0}},
        {second, KSPROPERTY_PIN_GLOBALCINSTANCES, {3, 1}},
    };
    for (const auto& c : cases)
    {
        KSPIN_CINSTANCES instances{};
        ULONG bytes = 0;
        EXPECT_EQ(Property(c.filter, KSPROPSETID_Pin, c.id, kGet, &instances, sizeof(instances), &bytes, &pinId),
                  STATUS_SUCCESS);
        EXPECT_EQ(instances.PossibleCount, c.expected.PossibleCount);
        EXPECT_EQ(instances.CurrentCount, c.expected.CurrentCount);
    }
    ASSERT_EQ(Close(pin), STATUS_SUCCESS);
    KSPIN_CINSTANCES instances{};
    ULONG bytes = 0;
    // Asked through the second filter once more: closing a pin that belongs to the first one must
    // lower the count shared by both.
    EXPECT_EQ(Property(second, KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES, kGet, &instances, sizeof(instances),
                       &bytes, &pinId),
              STATUS_SUCCESS);
    EXPECT_EQ(instances.CurrentCount, 0u);
    EXPECT_EQ(platform::portcls::CloseFilter(second), STATUS_SUCCESS);
}

// Pin-set ids the port does not answer keep their routing to the filter's table.
TEST_F(PinProperties, ProposedFormatGoesToTheFilterTable)
{
    const ULONG pinId = 1;
    UCHAR value[4] = {};
    ULONG bytes = 0;
    EXPECT_EQ(Property(m_filter, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, kGet, value, sizeof(value), &bytes,
                       &pinId),
              STATUS_SUCCESS);
    ASSERT_EQ(m_device.State().requests.size(), 1u);
    const test::SeenRequest& seen = m_device.State().requests[0];
    // A filter handle has no stream behind it, so there is nothing to pass as MinorTarget.
    EXPECT_EQ(seen.minorTarget, nullptr);
    // What follows the KSPROPERTY in a KSP_PIN is the pin id and one more ULONG, 8 bytes. In
    // little-endian order the first byte of id 1 is 1.
    ASSERT_EQ(seen.instance.size(), 8u);
    EXPECT_EQ(seen.instance[0], 1) << "the KSP_PIN's pin id is the instance";
}

// ---------------------------------------------------------------------------------------
// Requests on a pin handle.

class PinConnection : public test::PinFixture
{
protected:
    // The base has to run first, since Create uses the device and filter it sets up. If the
    // assertion fails, gtest skips the test body, so the tests can rely on m_pin.
    void SetUp() override
    {
        test::PinFixture::SetUp();
        ASSERT_EQ(Create(m_created, &m_pin), STATUS_SUCCESS);
    }
    NTSTATUS State(ULONG verb, void* value, ULONG valueBytes, ULONG* bytes)
    {
        return Property(m_pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, verb, value, valueBytes, bytes);
    }
    NTSTATUS Format(ULONG verb, void* value, ULONG valueBytes, ULONG* bytes)
    {
        return Property(m_pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, verb, value, valueBytes,
                        bytes);
    }
    // Asks the port, not the stream, for the state. 99 is no KSSTATE, so a GET that wrote nothing
    // would show in the comparison.
    KSSTATE RecordedState()
    {
        ULONG state = 99;
        ULONG bytes = 0;
        EXPECT_EQ(State(kGet, &state, sizeof(state), &bytes), STATUS_SUCCESS);
        return static_cast<KSSTATE>(state);
    }
    // Reads into a buffer larger than the formats used here and cuts it to the reported size, so a
    // comparison also checks the length.
    Bytes CurrentFormat()
    {
        Bytes value(512, 0);
        ULONG bytes = 0;
        EXPECT_EQ(Format(kGet, value.data(), static_cast<ULONG>(value.size()), &bytes), STATUS_SUCCESS);
        value.resize(bytes);
        return value;
    }

    // The spec with its defaults: it describes the pin opened in SetUp, and serves later as the
    // format that pin is expected to report.
    ConnectSpec m_created;
    HANDLE m_pin = nullptr;
};

// SET reaches the stream; the recorded state changes only when the stream agreed, so a
// refused jump shows in the status and in the next GET.
TEST_F(PinConnection, StateFollowsWhatTheStreamAccepted)
{
    struct Step
    {
        const char* name;
        ULONG verb;
        ULONG value;
        ULONG valueBytes;
        NTSTATUS streamStatus;
        NTSTATUS expected;
        const char* streamCall; // nullptr: the stream is not called
        KSSTATE after;
    };
    // The steps share one pin, and each starts from the state the previous one left, so their
    // order matters. The jump to RUN is refused by the stream itself: from STOP it is 3 steps, and
    // TestStream allows one at a time.
    const Step steps[] = {
        {"GET size query", kGet, 0, 0, STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW, nullptr, KSSTATE_STOP},
        {"GET short", kGet, 0, 2, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL, nullptr, KSSTATE_STOP},
        {"jump to RUN refused", kSet, KSSTATE_RUN, 4, STATUS_SUCCESS, STATUS_INVALID_DEVICE_REQUEST,
         "stream SetState 3", KSSTATE_STOP},
        {"ACQUIRE", kSet, KSSTATE_ACQUIRE, 4, STATUS_SUCCESS, STATUS_SUCCESS, "stream SetState 1", KSSTATE_ACQUIRE},
        {"not a state", kSet, 7, 4, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, nullptr, KSSTATE_ACQUIRE},
        {"SET short", kSet, KSSTATE_PAUSE, 2, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL, nullptr, KSSTATE_ACQUIRE},
        {"stream fails PAUSE", kSet, KSSTATE_PAUSE, 4, STATUS_DEVICE_NOT_READY, STATUS_DEVICE_NOT_READY,
         "stream SetState 2", KSSTATE_ACQUIRE},
        {"PAUSE", kSet, KSSTATE_PAUSE, 4, STATUS_SUCCESS, STATUS_SUCCESS, "stream SetState 2", KSSTATE_PAUSE},
        {"RUN", kSet, KSSTATE_RUN, 4, STATUS_SUCCESS, STATUS_SUCCESS, "stream SetState 3", KSSTATE_RUN},
        {"RUN again: no change", kSet, KSSTATE_RUN, 4, STATUS_SUCCESS, STATUS_SUCCESS, nullptr, KSSTATE_RUN},
        {"basic support", kBasic, 0, 4, STATUS_SUCCESS, STATUS_INVALID_DEVICE_REQUEST, nullptr, KSSTATE_RUN},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        m_device.State().setStateStatus = step.streamStatus;
        // Cleared for each step, so that the comparison below sees the calls of this step alone.
        Log().events.clear();
        ULONG value = step.value;
        ULONG bytes = 0;
        EXPECT_EQ(State(step.verb, step.valueBytes ? &value : nullptr, step.valueBytes, &bytes), step.expected);
        if (step.verb == kGet && step.valueBytes == 0)
        {
            EXPECT_EQ(bytes, sizeof(KSSTATE));
        }
        // Comparing the whole list also catches a second or unexpected call. An invalid state, a
        // short value or a repeated RUN must leave it empty.
        EXPECT_EQ(Log().events,
                  step.streamCall ? std::vector<std::string>{step.streamCall} : std::vector<std::string>{});
        m_device.State().setStateStatus = STATUS_SUCCESS;
        // After the failed PAUSE this is still ACQUIRE, in the port as in the stream, so the next
        // PAUSE is again a single step and succeeds.
        EXPECT_EQ(RecordedState(), step.after);
    }
}

// GET gives the port's copy of the current format; SET checks the new format as creation
// does, and the copy is replaced only when the stream took it.
TEST_F(PinConnection, DataFormatIsCheckedPassedToTheStreamAndKept)
{
    const Bytes created = test::MakeFormat(m_created);
    // The 8 extra bytes are not announced to the port; together with the 0xEE fill they show
    // whether the short GET wrote anything.
    Bytes probe(created.size() + 8, 0xEE);
    ULONG bytes = 0;
    EXPECT_EQ(Format(kGet, nullptr, 0, &bytes), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(bytes, created.size());
    EXPECT_EQ(Format(kGet, probe.data(), static_cast<ULONG>(created.size() - 1), &bytes), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(probe, Bytes(created.size() + 8, 0xEE));
    EXPECT_EQ(CurrentFormat(), created);

    ConnectSpec shorter; // 82 bytes, another fill
    shorter.payloadBytes = 18;
    shorter.fill = 0x77;
    ConnectSpec wrongSubtype;
    // Both audio ranges of pin 0 are PCM, so a float format matches neither.
    wrongSubtype.sub = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    ConnectSpec tooSmall;
    tooSmall.formatSizeDelta = -41;
    ConnectSpec pastValue;
    // The structure claims one byte more than the value carries, so copying FormatSize bytes would
    // read past the end.
    pastValue.formatSizeDelta = 1;
    struct Case
    {
        const char* name;
        ConnectSpec format;
        NTSTATUS streamStatus;
        NTSTATUS expected;
        bool reachesStream;
        Bytes after;
        ULONG trailing = 0; // value bytes past FormatSize
    };
    // The order matters: the refused format must leave the created one in place before the same
    // format is accepted, and the last case puts the created one back.
    const Case cases[] = {
        {"outside the ranges", wrongSubtype, STATUS_SUCCESS, STATUS_NO_MATCH, false, created},
        {"FormatSize below 64", tooSmall, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, false, created},
        {"FormatSize past the value", pastValue, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL, false, created},
        {"the stream refuses", shorter, STATUS_INVALID_DEVICE_STATE, STATUS_INVALID_DEVICE_STATE, true, created},
        {"the stream takes it", shorter, STATUS_SUCCESS, STATUS_SUCCESS, true, test::MakeFormat(shorter)},
        // What GET gives back is FormatSize bytes, the bytes past it in the value not kept.
        {"a value longer than its format", m_created, STATUS_SUCCESS, STATUS_SUCCESS, true, created, 16},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_device.State().setFormatStatus = c.streamStatus;
        Log().events.clear();
        Bytes value = test::MakeFormat(c.format);
        // Taken before the trailing bytes are added, because the stream logs FormatSize and not
        // the length of the value.
        const size_t formatBytes = value.size();
        value.resize(formatBytes + c.trailing, 0xC3);
        EXPECT_EQ(Format(kSet, value.data(), static_cast<ULONG>(value.size()), &bytes), c.expected);
        EXPECT_EQ(Log().events, c.reachesStream
                                    ? std::vector<std::string>{"stream SetFormat " + std::to_string(formatBytes)}
                                    : std::vector<std::string>{});
        EXPECT_EQ(CurrentFormat(), c.after);
        // A replaced copy must have been freed, and so must one made for a format that was then
        // refused.
        EXPECT_EQ(LiveBlocks(kFormatTag), 1u) << "one copy: the current one";
    }
}

// Any other request goes to the pin's table (or a node's) with the stream as MinorTarget.
TEST_F(PinConnection, OtherRequestsReachThePinsTableWithTheStream)
{
    ULONG value = 0;
    ULONG bytes = 0;
    // Id 5 of the test set stands in the table of pin 0 alone, so success means that the pin's own
    // table was searched.
    ASSERT_EQ(Property(m_pin, test::TestPropertySet(), 5, kGet, &value, sizeof(value), &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 4u);
    // The handler copies its answer bytes 01 02 03 04, which read as a little-endian ULONG give
    // this number.
    EXPECT_EQ(value, 0x04030201u) << "the handler's answer";
    ASSERT_EQ(m_device.State().requests.size(), 1u);
    const test::SeenRequest& seen = m_device.State().requests[0];
    EXPECT_EQ(seen.minorTarget, static_cast<PUNKNOWN>(m_device.State().lastStream));
    // All bits set means that the request addressed no node.
    EXPECT_EQ(seen.node, 0xFFFFFFFFu);
    PVOID miniport = nullptr;
    // MajorTarget has to be the miniport. A successful QueryInterface adds a reference, which the
    // Release below gives back.
    ASSERT_EQ(seen.majorTarget->QueryInterface(IID_IMiniportWaveCyclic, &miniport), STATUS_SUCCESS);
    EXPECT_EQ(miniport, static_cast<PVOID>(seen.majorTarget));
    static_cast<PUNKNOWN>(miniport)->Release();

    // A node request carries a KSP_NODE and the TOPOLOGY flag, so it is built by hand here. Node 0
    // is the volume node, whose table has the GET for this property.
    KSP_NODE volume{};
    volume.Property.Set = KSPROPSETID_Audio;
    volume.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
    volume.Property.Flags = kGet | KSPROPERTY_TYPE_TOPOLOGY;
    volume.NodeId = 0;
    ASSERT_EQ(platform::portcls::SendProperty(m_pin, &volume, sizeof(volume), &value, sizeof(value), &bytes),
              STATUS_SUCCESS);
    ASSERT_EQ(m_device.State().requests.size(), 2u);
    EXPECT_EQ(m_device.State().requests[1].minorTarget, static_cast<PUNKNOWN>(m_device.State().lastStream));
    EXPECT_EQ(m_device.State().requests[1].node, 0u);

    // The pin's table has no filter items, and a pin without a table answers nothing.
    EXPECT_EQ(Property(m_pin, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, kGet, &value, sizeof(value), &bytes),
              STATUS_NOT_FOUND);
    const ConnectSpec capture{.pinId = 1};
    HANDLE capturePin = nullptr;
    // Pin 1 is described without an automation table, so the id that pin 0 answered is not found
    // on it.
    ASSERT_EQ(Create(capture, &capturePin), STATUS_SUCCESS);
    EXPECT_EQ(Property(capturePin, test::TestPropertySet(), 5, kGet, &value, sizeof(value), &bytes), STATUS_NOT_FOUND);
    EXPECT_EQ(Property(m_filter, test::TestPropertySet(), 5, kGet, &value, sizeof(value), &bytes), STATUS_NOT_FOUND)
        << "the pin's table is not the filter's";
    // Still the two requests from before: the three that ended in STATUS_NOT_FOUND did not reach
    // the handler.
    EXPECT_EQ(m_device.State().requests.size(), 2u);
}

} // namespace
