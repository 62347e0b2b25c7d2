// The filter classes and lists against a scripted filter: opening, both pin enumerations and
// the classification table, the pin-count cap, nodes, finding and opening pins for a format,
// the render-only and capture-only filters, the range union, the fields' lengths and the
// destruction of every pin exactly once (run under AddressSanitizer in CI).
#include "ks_aud_filter.h"
#include "ks_filter.h"
#include "ks_functions.h"
#include "ks_list.h"
#include "ks_node.h"

#include "tests/ksclient/scripted_filter.h"
#include "tests/platform/win32/core_fixture.h"

#include "platform/win32/modules.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{

using kstest::AudioRange;
using kstest::Bytes;
using kstest::Reply;
using kstest::ScriptedPin;

constexpr std::u16string_view kFilterPath = u"\\\\?\\SCRIPTED#FILTER#2#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\Wave";
constexpr std::u16string_view kPinPath = u"\\\\?\\SCRIPTED#PIN#2";
constexpr auto kIn = KSPIN_DATAFLOW_IN;
constexpr auto kOut = KSPIN_DATAFLOW_OUT;
constexpr auto kSink = KSPIN_COMMUNICATION_SINK;
constexpr auto kSource = KSPIN_COMMUNICATION_SOURCE;
constexpr auto kBoth = KSPIN_COMMUNICATION_BOTH;
constexpr auto kBridge = KSPIN_COMMUNICATION_BRIDGE;
constexpr auto kNone = KSPIN_COMMUNICATION_NONE;

std::vector<ULONG> Ids(CKsList<CKsPin>& pins)
{
    std::vector<ULONG> ids;
    // GetNext advances the position it is given, and a null position means the end, so an empty
    // list skips the loop.
    for (CKsList<CKsPin>::Position at = pins.GetHeadPosition(); at != nullptr;)
    {
        CKsPin* pin = nullptr;
        pins.GetNext(at, &pin);
        ids.push_back(pin->GetId());
    }
    return ids;
}

// The derived fields have to agree with the given ones. For 2 channels of 24 bits at 96000 Hz the
// block is 2 * 24 / 8 = 6 bytes and the average 96000 * 6 = 576000 bytes a second. cbSize stays 0
// from the initializer.
WAVEFORMATEX Pcm(USHORT channels, USHORT bits, ULONG rate)
{
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = bits;
    format.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format;
}

// Two scripted devices stand behind each test: one answers as the filter, the other as the pin
// that the ksuser.dll stub opens. Requests to a pin can therefore be counted apart from those to
// the filter.
class FilterTest : public win32test::UserProcess
{
protected:
    void SetUp() override
    {
        platform::win32::RegisterScriptedDevice(kFilterPath, scripted);
        platform::win32::RegisterScriptedDevice(kPinPath, pinDevice);
        // The pin device accepts changes of the connection state, among them the STOP sent when a
        // pin closes.
        pinDevice->Answer(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET,
                          Reply{STATUS_SUCCESS, {}});
        // The record of pin creations is shared by all tests, so both the count and the error to
        // return are set back here.
        kstest::CreatePinCalls().calls = 0;
        kstest::CreatePinCalls().error = ERROR_SUCCESS;
        kstest::RegisterKsUserStub(std::u16string(platform::win32::kSystemDirectory) + u"\\ksuser.dll", kPinPath);
    }
    void TearDown() override
    {
        // Each SetUp registers a new ksuser.dll stub, so the binding to this test's stub is given
        // up before the process goes.
        ReleaseKsCreatePinBinding();
        win32test::UserProcess::TearDown();
    }

    // Scripts pins 0.. in order and the pin count.
    void Script(std::vector<ScriptedPin> pins)
    {
        // A pin's id is its position in the vector, so the count and the ids 0 to size - 1 always
        // agree.
        kstest::ScriptPinCount(*scripted, static_cast<ULONG>(pins.size()));
        for (ULONG id = 0; id < pins.size(); ++id)
            kstest::ScriptPin(*scripted, id, pins[id]);
    }
    template <class Filter> std::unique_ptr<Filter> Open()
    {
        HRESULT status = E_FAIL;
        // The constructor only takes the path; the device is opened by Instantiate, which
        // therefore has to come before any enumeration.
        auto filter = std::make_unique<Filter>(std::u16string(kFilterPath).c_str(), &status);
        // ASSERT macros return from the function without a value and so cannot be used in one that
        // returns the filter.
        EXPECT_EQ(status, S_OK);
        EXPECT_EQ(filter->Instantiate(), S_OK);
        return filter;
    }
    // Counts by property id alone, without looking at the property set. Requests too short to hold
    // a KSP_PIN are passed over, and the bytes are copied out because the vector promises no
    // alignment for the structure.
    ULONG PinRequests(ULONG propertyId)
    {
        ULONG count = 0;
        for (const kstest::Received& request : scripted->Requests())
        {
            KSP_PIN pin;
            if (request.input.size() < sizeof(pin))
                continue;
            std::memcpy(&pin, request.input.data(), sizeof(pin));
            count += pin.Property.Id == propertyId;
        }
        return count;
    }

    std::shared_ptr<kstest::ScriptedFilter> scripted = std::make_shared<kstest::ScriptedFilter>();
    std::shared_ptr<kstest::ScriptedFilter> pinDevice = std::make_shared<kstest::ScriptedFilter>();
};

TEST_F(FilterTest, AudioPinsAreSortedByDataFlowAndCommunication)
{
    // Pin ids 0 to 7.
    Script({{kSink, kIn},
            {kSink, kOut},
            {kSink, static_cast<KSPIN_DATAFLOW>(0)},
            {kBoth, kIn},
            {kBoth, kOut},
            {kSource, kIn},
            {kSource, kOut},
            {kBridge, kIn}});
    std::unique_ptr<CKsAudFilter2> filter = Open<CKsAudFilter2>();
    ASSERT_EQ(filter->EnumeratePins(), S_OK);
    // Pin 7, the bridge pin, is missing: the audio enumeration leaves it out of every list.
    EXPECT_EQ(Ids(filter->GetPins()), (std::vector<ULONG>{0, 1, 2, 3, 4, 5, 6}));
    // A BOTH pin counts as sink and as source, so pin 3 stands in both render lists and pin 4 in
    // both capture lists. Pin 2 has data flow 0 and lands among the capture sinks, since
    // everything that is not IN is sorted as capture.
    EXPECT_EQ(Ids(filter->GetRenderSinkPins()), (std::vector<ULONG>{0, 3}));
    EXPECT_EQ(Ids(filter->GetCaptureSinkPins()), (std::vector<ULONG>{1, 2, 4}));
    EXPECT_EQ(Ids(filter->GetRenderSourcePins()), (std::vector<ULONG>{3, 5}));
    EXPECT_EQ(Ids(filter->GetCaptureSourcePins()), (std::vector<ULONG>{4, 6}));
    EXPECT_TRUE(filter->GetNoCommunicationPins().IsEmpty());

    // The classes of the objects: render and capture sinks only; the rest are audio pins.
    const ULONG types[] = {KS_PIN_TYPE_RENDER, KS_PIN_TYPE_CAPTURE, KS_PIN_TYPE_PLAIN, KS_PIN_TYPE_PLAIN,
                           KS_PIN_TYPE_PLAIN,  KS_PIN_TYPE_PLAIN,   KS_PIN_TYPE_PLAIN};
    ULONG i = 0;
    for (CKsList<CKsPin>::Position at = filter->GetPins().GetHeadPosition(); at != nullptr; ++i)
    {
        CKsPin* pin = nullptr;
        filter->GetPins().GetNext(at, &pin);
        // Membership in a list and the object's type follow different rules. Pin 2 is listed as a
        // capture sink but stays plain because its data flow is not exactly OUT, and the BOTH pins
        // 3 and 4 are plain although they stand in the sink lists.
        EXPECT_EQ(pin->GetType(), types[i]) << i;
        EXPECT_NE(dynamic_cast<CKsAudPin*>(pin), nullptr) << i;
    }
}

TEST_F(FilterTest, AudioEnumerationOutcomes)
{
    ScriptedPin noMedium{kSink, kIn};
    // A medium other than the one streaming needs is all that sets this pin apart from a good
    // render sink.
    noMedium.mediums = {kstest::StandardMedium(2)};
    ScriptedPin unanswered{kSink, kIn};
    // The pin is still included in the filter's pin count, but requests about it go unanswered.
    unanswered.scripted = false;
    struct Case
    {
        const char* name;
        std::vector<ScriptedPin> pins;
        HRESULT status;
        std::vector<ULONG> pinIds;
    };
    // A pin that cannot be used costs only itself: the enumeration goes on and gives S_OK as long
    // as one pin is kept. E_FAIL is left for an empty outcome, whether the filter has no pins or
    // only bridge pins.
    const Case cases[] = {
        {"only bridge pins", {{kBridge, kIn}, {kBridge, kOut}}, E_FAIL, {}},
        {"only source pins", {{kSource, kIn}, {kSource, kOut}}, S_OK, {0, 1}},
        {"a pin with no communication", {{kNone, kIn}, {kSink, kIn}}, S_OK, {1}},
        {"a pin that cannot stream", {noMedium, {kSink, kOut}}, S_OK, {1}},
        {"a pin the filter does not answer for", {unanswered, {kSink, kOut}}, S_OK, {1}},
        {"no pins", {}, E_FAIL, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Answers scripted for an earlier row would otherwise remain, so each row registers an
        // empty filter under the same path before it scripts its own.
        scripted = std::make_shared<kstest::ScriptedFilter>();
        platform::win32::RegisterScriptedDevice(kFilterPath, scripted);
        Script(c.pins);
        std::unique_ptr<CKsAudFilter2> filter = Open<CKsAudFilter2>();
        EXPECT_EQ(filter->EnumeratePins(), c.status);
        EXPECT_EQ(Ids(filter->GetPins()), c.pinIds);
    }

    // The pin count cannot be read: no pins.
    scripted = std::make_shared<kstest::ScriptedFilter>();
    platform::win32::RegisterScriptedDevice(kFilterPath, scripted);
    std::unique_ptr<CKsAudFilter2> filter = Open<CKsAudFilter2>();
    EXPECT_EQ(filter->EnumeratePins(), E_FAIL);
    EXPECT_TRUE(filter->GetPins().IsEmpty());
}

TEST_F(FilterTest, ThePinCountFromTheKernelIsCapped)
{
    // Without a cap this count would lead to 2,147,483,647 rounds of requests. Only pin 0 answers;
    // the other ids up to the cap fail and are skipped.
    kstest::ScriptPinCount(*scripted, 0x7FFFFFFF);
    kstest::ScriptPin(*scripted, 0, {kSink, kIn});
    std::unique_ptr<CKsAudFilter2> audio = Open<CKsAudFilter2>();
    EXPECT_EQ(audio->EnumeratePins(), S_OK);
    EXPECT_EQ(PinRequests(KSPROPERTY_PIN_COMMUNICATION), CKsFilter::kMaxPins + 1); // pin 0 asks again
    EXPECT_EQ(Ids(audio->GetPins()), (std::vector<ULONG>{0}));
}

TEST_F(FilterTest, ThePlainEnumerationTakesEveryPin)
{
    // The audio enumeration would drop the first two of these pins. The plain one keeps them, the
    // NONE pin in a list of its own and the bridge pin in the list of all pins.
    Script({{kNone, kIn}, {kBridge, kIn}, {kBoth, kOut}});
    std::unique_ptr<CKsFilter> filter = Open<CKsFilter>();
    EXPECT_EQ(filter->EnumeratePins(), S_OK);
    EXPECT_EQ(Ids(filter->GetPins()), (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(Ids(filter->GetNoCommunicationPins()), (std::vector<ULONG>{0}));
    EXPECT_EQ(Ids(filter->GetCaptureSinkPins()), (std::vector<ULONG>{2}));
    EXPECT_EQ(Ids(filter->GetCaptureSourcePins()), (std::vector<ULONG>{2}));
    // A plain pin has no ranges: the union skips it.
    KSDATARANGE_AUDIO range;
    EXPECT_FALSE(AccumulatePinDataRanges(filter.get(), TRUE, &range));
}

// A BOTH pin stands in two lists; the filter's destruction closes and frees it once (a second
// delete is a double free under AddressSanitizer, and would send a second STOP).
TEST_F(FilterTest, ABothPinInTwoListsIsDestroyedOnce)
{
    Script({{kBoth, kIn}});
    std::unique_ptr<CKsAudFilter2> filter = Open<CKsAudFilter2>();
    ASSERT_EQ(filter->EnumeratePins(), S_OK);
    ASSERT_EQ(Ids(filter->GetRenderSinkPins()), (std::vector<ULONG>{0}));
    ASSERT_EQ(Ids(filter->GetRenderSourcePins()), (std::vector<ULONG>{0}));
    const WAVEFORMATEX format = Pcm(2, 16, 48000);
    // An open pin sends one STOP to the pin device when it closes, which makes its destruction
    // countable.
    CKsAudPin* pin = filter->CreateRenderPin(&format);
    ASSERT_NE(pin, nullptr);
    // The filter owns the pin, so the pointer from CreateRenderPin is dead after this line.
    filter.reset();
    EXPECT_EQ(pinDevice->Requests().size(), 1u); // the STOP of the pin's close
}

TEST_F(FilterTest, FindingAndOpeningAPinForAFormat)
{
    Script({{kSink, kOut}, {kSink, kIn}, {kSink, kIn}});
    std::unique_ptr<CKsAudFilter2> filter = Open<CKsAudFilter2>();
    ASSERT_EQ(filter->EnumeratePins(), S_OK);
    const WAVEFORMATEX fits = Pcm(2, 24, 96000);
    // Differs from the format above only in its 8 channels, more than the scripted pins offer.
    const WAVEFORMATEX tooMany = Pcm(8, 24, 96000);

    // Lowest pin id first.
    CKsAudPin* viable = filter->FindViableRenPin(&fits);
    ASSERT_NE(viable, nullptr);
    EXPECT_EQ(viable->GetId(), 1u);
    EXPECT_EQ(filter->FindViableCapPin(&fits)->GetId(), 0u);

    // No pin takes it: null, nothing sent to any pin.
    EXPECT_EQ(filter->FindViableRenPin(&tooMany), nullptr);
    // The search runs over the pins' ranges first, and without a match no creation is attempted,
    // hence the zero calls below.
    EXPECT_EQ(filter->CreateRenderPin(&tooMany), nullptr);
    EXPECT_EQ(filter->CreateCapturePin(&tooMany), nullptr);
    EXPECT_EQ(kstest::CreatePinCalls().calls, 0);

    // The pin does not open: null, the pin keeps the format and stays the filter's.
    kstest::CreatePinCalls().error = ERROR_INVALID_FUNCTION;
    EXPECT_EQ(filter->CreateRenderPin(&fits), nullptr);
    // 64 bytes of KSDATAFORMAT and 18 of WAVEFORMATEX make 82.
    EXPECT_EQ(viable->GetDataFormat()->FormatSize, 82u);
    EXPECT_EQ(viable->GetHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(filter->GetPins().GetCount(), 3u);

    kstest::CreatePinCalls().error = ERROR_SUCCESS;
    CKsAudPin* opened = filter->CreateRenderPin(&fits);
    // The same object as before the failure: a pin that did not open can simply be tried again,
    // and no new pin is added to the filter.
    ASSERT_EQ(opened, viable);
    EXPECT_NE(opened->GetHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(filter->GetPins().GetCount(), 3u);
    opened->ClosePin();
}

TEST_F(FilterTest, TheRenderOnlyFilterHandsItsPinOver)
{
    // Both pins are render sinks, one of them also a source, so the pin that is handed over has to
    // leave more than one list.
    Script({{kBoth, kIn}, {kSink, kIn}});
    std::unique_ptr<CKsAudRenFilter> filter = Open<CKsAudRenFilter>();
    ASSERT_EQ(filter->EnumeratePins(), S_OK);
    const WAVEFORMATEX fits = Pcm(2, 16, 48000);
    const WAVEFORMATEX tooMany = Pcm(8, 16, 48000);
    // Only asks; no pin is opened and the lists stay as they are.
    EXPECT_TRUE(filter->CanCreateRenderPin(&fits));
    EXPECT_FALSE(filter->CanCreateRenderPin(&tooMany));

    HRESULT status = S_OK;
    // No viable pin: every render sink is tried with the format and refused by the kernel.
    kstest::CreatePinCalls().error = ERROR_NO_MATCH;
    EXPECT_EQ(filter->CreateRenderPin(&tooMany, FALSE, &status), nullptr);
    EXPECT_EQ(status, HRESULT_FROM_WIN32(ERROR_NO_MATCH));
    // One attempt for each of the two render sinks. CKsAudFilter2 makes none for a format that no
    // pin takes, so the two classes differ here.
    EXPECT_EQ(kstest::CreatePinCalls().calls, 2);

    kstest::CreatePinCalls().error = ERROR_SUCCESS;
    // The returned pin belongs to the caller, unlike the one from CKsAudFilter2, so it goes
    // straight into a unique_ptr. The second argument comes back through GetLooped.
    std::unique_ptr<CKsAudPin> taken(filter->CreateRenderPin(&fits, TRUE, &status));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(status, S_OK);
    EXPECT_EQ(taken->GetId(), 0u);
    EXPECT_TRUE(taken->GetLooped());
    // The BOTH pin leaves every list, so the filter never reaches it again.
    EXPECT_EQ(Ids(filter->GetPins()), (std::vector<ULONG>{1}));
    EXPECT_EQ(Ids(filter->GetRenderSinkPins()), (std::vector<ULONG>{1}));
    EXPECT_TRUE(filter->GetRenderSourcePins().IsEmpty());
    // The filter goes first on purpose. If one of its lists still held the pin, it would be
    // deleted here and again by the next line.
    filter.reset();
    taken.reset(); // the caller's to destroy; it closes itself
}

TEST_F(FilterTest, TheCaptureOnlyFilterKeepsItsPin)
{
    Script({{kSource, kOut}, {kSink, kOut}});
    std::unique_ptr<CKsAudCapFilter> filter = Open<CKsAudCapFilter>();
    ASSERT_EQ(filter->EnumeratePins(), S_OK);
    const WAVEFORMATEX fits = Pcm(2, 16, 48000);
    CKsAudPin* pin = filter->CreateCapturePin(&fits, FALSE);
    ASSERT_NE(pin, nullptr);
    // Pin 0 has the right direction but is a source; the search covers the capture sinks alone and
    // so finds pin 1.
    EXPECT_EQ(pin->GetId(), 1u);
    // The pin stays in the filter's list, so the caller may close it but must not delete it. The
    // render-only filter gives its pin away instead.
    EXPECT_EQ(filter->GetPins().GetCount(), 2u);
    pin->ClosePin();

    EXPECT_EQ(filter->GetCapturePin(nullptr), E_POINTER);
    CKsPin* first = nullptr;
    EXPECT_EQ(filter->GetCapturePin(&first), S_OK);
    EXPECT_EQ(first->GetId(), 0u); // the head of Pins, whatever its class

    // No status pointer is given, and the filter is neither opened nor enumerated, so its pin list
    // is empty.
    std::unique_ptr<CKsAudCapFilter> empty =
        std::make_unique<CKsAudCapFilter>(std::u16string(kFilterPath).c_str(), nullptr);
    CKsPin* untouched = first;
    // On failure the caller's pointer keeps its old value, so the result has to be checked before
    // the pointer is used.
    EXPECT_EQ(empty->GetCapturePin(&untouched), E_FAIL);
    EXPECT_EQ(untouched, first);
}

TEST_F(FilterTest, TheRangeUnionSpansEverySinkPinOfADirection)
{
    ScriptedPin narrow{kSink, kIn};
    // The union takes the larger maximum and the smaller minimum of each field: channels 2 and 8
    // give 8, lowest rates 44100 and 32000 give 32000, highest rates 96000 and 192000 give 192000.
    narrow.ranges = {AudioRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 24, 44100, 96000)};
    ScriptedPin wide{kBoth, kIn};
    wide.ranges = {AudioRange(KSDATAFORMAT_SUBTYPE_PCM, 8, 16, 32, 32000, 192000)};
    // The third pin is a capture source, not a sink, so the request for the capture direction
    // further down has nothing to merge.
    Script({narrow, wide, {kSource, kOut}});
    std::unique_ptr<CKsAudFilter2> filter = Open<CKsAudFilter2>();
    ASSERT_EQ(filter->EnumeratePins(), S_OK);

    KSDATARANGE_AUDIO range;
    // Filled with a pattern so that a field the function does not write cannot pass for a zero.
    std::memset(&range, 0xCC, sizeof(range));
    EXPECT_TRUE(AccumulatePinDataRanges(filter.get(), FALSE, &range));
    EXPECT_EQ(range.MaximumChannels, 8u);
    EXPECT_EQ(range.MinimumBitsPerSample, 16u);
    EXPECT_EQ(range.MaximumBitsPerSample, 32u);
    EXPECT_EQ(range.MinimumSampleFrequency, 32000u);
    EXPECT_EQ(range.MaximumSampleFrequency, 192000u);
    // Only the audio limits are merged; the format header stays zero, so the result cannot be
    // handed on as a complete data range.
    EXPECT_EQ(range.DataRange.FormatSize, 0u);
    EXPECT_TRUE(IsEqualGUID(range.DataRange.MajorFormat, GUID{}));

    // No capture-sink pin: all zero.
    std::memset(&range, 0xCC, sizeof(range));
    EXPECT_FALSE(AccumulatePinDataRanges(filter.get(), TRUE, &range));
    const KSDATARANGE_AUDIO zero = {};
    EXPECT_EQ(std::memcmp(&range, &zero, sizeof(range)), 0);

    KSDATARANGE_AUDIO accumulator = {};
    accumulator.MinimumBitsPerSample = 24;
    accumulator.MinimumSampleFrequency = 48000;
    const KSDATARANGE_AUDIO same = accumulator;
    // The result tells whether the accumulator changed. Merging an equal range changes nothing and
    // gives false, and a null accumulator is refused the same way.
    EXPECT_FALSE(MergeDataRange(&accumulator, &same));
    EXPECT_FALSE(MergeDataRange(nullptr, &same));
    KSDATARANGE_AUDIO lower = same;
    // Lower than the accumulator's 48000 and the only difference, so this one field is what makes
    // the merge report true.
    lower.MinimumSampleFrequency = 8000;
    EXPECT_TRUE(MergeDataRange(&accumulator, &lower));
    EXPECT_EQ(accumulator.MinimumSampleFrequency, 8000u);
}

TEST_F(FilterTest, NodesComeFromTheTopology)
{
    const GUID types[] = {KSNODETYPE_VOLUME, KSNODETYPE_MUTE, KSNODETYPE_DAC};
    std::vector<std::vector<BYTE>> items;
    for (const GUID& type : types)
        items.push_back(Bytes(type));
    std::vector<BYTE> reply = kstest::MultipleItemBytes(items);
    scripted->Answer(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET,
                     Reply{STATUS_SUCCESS, reply});
    std::unique_ptr<CKsFilter> filter = Open<CKsFilter>();
    ASSERT_EQ(filter->EnumerateNodes(), S_OK);
    ASSERT_EQ(filter->GetNodes().GetCount(), 3u);
    ULONG i = 0;
    for (CKsList<CKsNode>::Position at = filter->GetNodes().GetHeadPosition(); at != nullptr; ++i)
    {
        CKsNode* node = nullptr;
        filter->GetNodes().GetNext(at, &node);
        // A node's id is its position in the topology reply, so the order of the items has to be
        // kept.
        EXPECT_EQ(node->GetId(), i);
        EXPECT_TRUE(IsEqualGUID(node->GetType(), types[i]));
        const ULONG resources = node->GetCpuResources();
        // Compared as bytes in memory order, so the check does not depend on how the four
        // characters read as a number.
        EXPECT_EQ(std::memcmp(&resources, "NONE", 4), 0);
    }

    // A Count past the reply: no nodes, E_FAIL; a refused request: its status, no nodes.
    reply[4] = 9;
    // The reply still holds three GUIDs, 8 + 3 * 16 = 56 bytes, while nine would need 152.
    // Trusting the count would read past the end.
    scripted->Answer(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET,
                     Reply{STATUS_SUCCESS, reply});
    EXPECT_EQ(filter->EnumerateNodes(), E_FAIL);
    // The three nodes of the earlier enumeration are gone too: a failed one leaves an empty list,
    // not the previous result.
    EXPECT_TRUE(filter->GetNodes().IsEmpty());
    scripted->Answer(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET,
                     Reply{STATUS_INVALID_DEVICE_REQUEST, {}});
    EXPECT_EQ(filter->EnumerateNodes(), E_FAIL);
    EXPECT_TRUE(filter->GetNodes().IsEmpty());

    HRESULT status = E_FAIL;
    // Without a source the node starts with id 0 and an all-zero type and still reports S_OK.
    CKsNode preset(nullptr, &status);
    EXPECT_EQ(status, S_OK);
    EXPECT_EQ(preset.GetId(), 0u);
    EXPECT_TRUE(IsEqualGUID(preset.GetType(), GUID{}));
    CKsNode copy(&preset, &status);
    EXPECT_EQ(copy.GetCpuResources(), preset.GetCpuResources());
}

TEST_F(FilterTest, PathNamesAndIdentifiersAreCutToTheirFields)
{
    HRESULT status = S_OK;
    // The constructor reports the missing path through its status, but the object exists all the
    // same. It has to stay harmless to use, with an empty path and no handle.
    CKsFilter unnamed(nullptr, &status);
    EXPECT_EQ(status, E_INVALIDARG);
    EXPECT_EQ(unnamed.GetDevicePath()[0], 0);
    EXPECT_EQ(unnamed.Instantiate(), E_FAIL);
    EXPECT_EQ(unnamed.GetHandle(), INVALID_HANDLE_VALUE);

    const std::u16string longPath(300, u'p');
    CKsFilter filter(longPath.c_str(), &status);
    EXPECT_EQ(status, S_OK);
    // 259 characters and the terminator fill a field of 260. The cut is silent, as the status is
    // still S_OK.
    EXPECT_EQ(std::u16string(filter.GetDevicePath()), longPath.substr(0, 259));
    EXPECT_EQ(filter.Instantiate(), E_FAIL); // no such device

    filter.SetFriendlyName(std::u16string(300, u'n').c_str());
    EXPECT_EQ(std::u16string(filter.GetFriendlyName()), std::u16string(259, u'n'));
    // An identifier of 200 characters is kept whole; one more is cut.
    filter.SetInstanceId(std::u16string(200, u'i').c_str());
    EXPECT_EQ(std::u16string(filter.GetInstanceId()), std::u16string(200, u'i'));
    // Another letter than before, so a call that left the old identifier in place would not pass.
    filter.SetInstanceId(std::u16string(201, u'j').c_str());
    EXPECT_EQ(std::u16string(filter.GetInstanceId()), std::u16string(200, u'j'));
    // Null clears the identifier instead of leaving the previous one.
    filter.SetInstanceId(nullptr);
    EXPECT_EQ(filter.GetInstanceId()[0], 0);
}

TEST(KsList, LinksAndUnlinks)
{
    int a = 1, b = 2, c = 3;
    CKsList<int> list;
    int* out = &c;
    // On an empty list the two calls treat the output differently: RemoveHead leaves it alone,
    // while GetHead sets it to null.
    EXPECT_FALSE(list.RemoveHead(&out));
    EXPECT_EQ(out, &c);
    EXPECT_FALSE(list.GetHead(&out));
    EXPECT_EQ(out, nullptr);

    CKsListNode<int>* first = list.AddTail(&a);
    CKsListNode<int>* second = list.AddTail(&b);
    CKsListNode<int>* third = list.AddTail(&c);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(list.Find(&b), second);
    EXPECT_EQ(list.Find(nullptr), nullptr);

    const auto contents = [&] {
        std::vector<int> values;
        for (CKsList<int>::Position at = list.GetHeadPosition(); at != nullptr;)
        {
            int* value = nullptr;
            list.GetNext(at, &value);
            values.push_back(*value);
        }
        return values;
    };
    // Takes out the middle, then the tail, so that both a neighbour on each side and a missing
    // next node have to be relinked.
    list.Remove(second);
    EXPECT_EQ(contents(), (std::vector<int>{1, 3}));
    list.Remove(third);
    EXPECT_EQ(contents(), (std::vector<int>{1}));
    CKsListNode<int>* again = list.AddTail(&b);
    EXPECT_EQ(list.Find(&b), again);
    // The tail has to have moved back to the first node when the third was removed; otherwise the
    // new node would hang on to an unlinked one.
    EXPECT_EQ(again->Prev, first);
    EXPECT_EQ(contents(), (std::vector<int>{1, 2}));
    // With nowhere to put the value the call removes nothing, as the two removals after it still
    // deliver a and b.
    EXPECT_FALSE(list.RemoveHead(nullptr));
    ASSERT_TRUE(list.RemoveHead(&out));
    EXPECT_EQ(out, &a);
    ASSERT_TRUE(list.RemoveHead(&out));
    EXPECT_EQ(out, &b);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.GetHeadPosition(), nullptr);
}

TEST(KsFunctions, WaveFormatSizeAndSineTone)
{
    WAVEFORMATEX format = Pcm(2, 16, 48000);
    format.cbSize = 22;
    // For PCM the size is the bare 18 bytes and cbSize is ignored, although it is set to 22. For
    // the extensible tag it counts: 18 + 22 = 40.
    EXPECT_EQ(GetWaveFormatSize(&format), 18u);
    format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    EXPECT_EQ(GetWaveFormatSize(&format), 40u);

    BYTE buffer[64];
    std::memset(buffer, 0x5A, sizeof(buffer));
    // 12 bits per sample are not supported, and the refusal has to come before anything is
    // written; the first and last bytes stand for the whole buffer.
    EXPECT_FALSE(GenerateSineWave(48000, 2, buffer, sizeof(buffer), 12, 1000.0, 1.0));
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_EQ(buffer[63], 0x5A);

    // A quarter period every frame: 0, +max, 0, -max on both channels.
    SHORT samples[8];
    // 16 bytes hold four frames of two 16-bit samples. A 1 Hz tone at 4 frames a second moves a
    // quarter period each frame, and full amplitude scales to 32767, so the lowest sample is
    // -32767 and not -32768.
    ASSERT_TRUE(GenerateSineWave(4, 2, samples, sizeof(samples), 16, 1.0, 1.0));
    const SHORT expected[] = {0, 0, 32767, 32767, 0, 0, -32767, -32767};
    EXPECT_EQ(std::memcmp(samples, expected, sizeof(samples)), 0);
}

} // namespace
