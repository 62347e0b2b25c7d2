// The pin classes against a scripted filter: the descriptor reads, the interface and medium
// tests, the range walk over well-formed and malformed replies (run under AddressSanitizer in
// CI), the connect request as KsCreatePin receives it (a test module stands in for the user
// library in the system directory), the run-time binding, states and closing.
#include "ks_filter.h"
#include "ks_functions.h"
#include "ks_pin.h"

#include "platform/win32/modules.h"
#include "tests/ksclient/scripted_filter.h"
#include "tests/platform/win32/core_fixture.h"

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

constexpr std::u16string_view kFilterPath = u"\\\\?\\SCRIPTED#FILTER#1#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\Wave";
constexpr std::u16string_view kPinPath = u"\\\\?\\SCRIPTED#PIN#1";
// A sub-format that is neither PCM, analog nor the null GUID. It stands last in a list of ranges
// to show that a range behind an accepted one is kept whatever its sub-format is.
constexpr GUID kNonWaveSubtype =
    DEFINE_GUID_VALUE(0x1234ABCD, 0x1111, 0x2222, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66);
// As the sub-format of a range this acts as the wildcard: such a range matches PCM as well as
// float formats.
constexpr GUID kNullGuid = {};

// Registering and removing the library both go through this one path, so a removal hits exactly
// the file that SetUp registered.
std::u16string SystemKsUser()
{
    return std::u16string(platform::win32::kSystemDirectory) + u"\\ksuser.dll";
}

kstest::KsCreatePinCalls& g_create = kstest::CreatePinCalls();

// The stub's creation yields a handle on kPinPath, so whatever an opened pin sends arrives at
// pinDevice and not at the scripted filter.
void RegisterKsUser(std::u16string_view path)
{
    kstest::RegisterKsUserStub(path, kPinPath);
}

// Fixture with two scripted devices: one plays the filter, which answers the descriptor reads, the
// other plays the opened pin, which receives states and data formats. Pins are made inside the
// test bodies from a raw filter pointer, so they are gone before TearDown releases the filter.
class PinTest : public win32test::UserProcess
{
protected:
    void SetUp() override
    {
        // The record outlives a single test, so the count, the last request and the scripted error
        // of the previous test are cleared here.
        g_create.calls = 0;
        g_create.connect.clear();
        g_create.error = ERROR_SUCCESS;
        platform::win32::RegisterScriptedDevice(kFilterPath, scripted);
        platform::win32::RegisterScriptedDevice(kPinPath, pinDevice);
        // Both set requests succeed by default. A test that needs a refusal calls Answer again for
        // the same property, which takes the place of this reply.
        pinDevice->Answer(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET,
                          Reply{STATUS_SUCCESS, {}});
        pinDevice->Answer(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET,
                          Reply{STATUS_SUCCESS, {}});
        RegisterKsUser(SystemKsUser());
        // The filter is opened by its path, so its device has to be registered before this point.
        filter = std::make_unique<CKsFilter>(std::u16string(kFilterPath).c_str(), nullptr);
        ASSERT_EQ(filter->Instantiate(), S_OK);
    }
    void TearDown() override
    {
        filter.reset();
        // The binding to the library is held process-wide. Without this release the next test
        // would go on using the routine bound here and would not look for the file at all.
        ReleaseKsCreatePinBinding();
        win32test::UserProcess::TearDown();
    }

    // An audio pin 0 of the scripted filter; its status in *status.
    std::unique_ptr<CKsAudPin> AudioPin(ScriptedPin script, HRESULT* status)
    {
        // The constructor reads the descriptors, so the script must be in place before it runs.
        // Scripting pin 0 again changes only pins made later; those already made keep the ranges
        // they read.
        kstest::ScriptPin(*scripted, 0, std::move(script));
        return std::make_unique<CKsAudPin>(filter.get(), 0, status);
    }
    // A pin from the default script, which has the streaming interface, the standard medium and a
    // wave range. The status is tested with EXPECT because the ASSERT macros return without a
    // value and do not compile in a function that returns one.
    std::unique_ptr<CKsAudPin> OpenablePin()
    {
        HRESULT status = E_FAIL;
        std::unique_ptr<CKsAudPin> pin = AudioPin({}, &status);
        EXPECT_EQ(status, S_OK);
        return pin;
    }
    // Counts the state requests that reached the opened pin. The flags are not looked at, so a get
    // would count like a set.
    ULONG StateRequests()
    {
        ULONG count = 0;
        for (const kstest::Received& request : pinDevice->Requests())
        {
            KSPROPERTY property;
            // The input is a plain byte buffer, so the property is copied out rather than read
            // through a cast pointer. Each recorded request must hold at least a whole KSPROPERTY.
            std::memcpy(&property, request.input.data(), sizeof(property));
            // The comparison yields 0 or 1, which is added as a number.
            count += IsEqualGUID(property.Set, KSPROPSETID_Connection) && property.Id == KSPROPERTY_CONNECTION_STATE;
        }
        return count;
    }

    // Ownership is shared with the device registry, so a test can change the answers and read the
    // requests while the device is in use.
    std::shared_ptr<kstest::ScriptedFilter> scripted = std::make_shared<kstest::ScriptedFilter>();
    std::shared_ptr<kstest::ScriptedFilter> pinDevice = std::make_shared<kstest::ScriptedFilter>();
    std::unique_ptr<CKsFilter> filter;
};

// Builds a consistent PCM format with cbSize 0; the derived fields follow from the arguments.
WAVEFORMATEX Pcm(USHORT channels, USHORT bits, ULONG rate)
{
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = bits;
    // Bytes per frame: 2 channels of 16 bits give 2 * 16 / 8 = 4, and at 48000 Hz the next line
    // gives 192000 bytes per second. The product is an int, hence the cast.
    format.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format;
}

// Here bits is the container size and validBits the part of it in use, so 24-bit samples in 32-bit
// containers are (2, 32, 24, rate). The channel mask is fixed to front left and right, which fits
// the two channels that the callers pass.
WAVEFORMATEXTENSIBLE Extensible(USHORT channels, USHORT bits, USHORT validBits, ULONG rate,
                                const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM)
{
    WAVEFORMATEXTENSIBLE format = {};
    format.Format = Pcm(channels, bits, rate);
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    // The bytes behind the basic structure: 40 - 18 = 22.
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = validBits;
    format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    format.SubFormat = subFormat;
    return format;
}

// FormatSize is the first field of a data range, so the first four bytes are overwritten. The
// length of the vector stays as it was, which lets a range claim a size that differs from its real
// one.
std::vector<BYTE> WithFormatSize(std::vector<BYTE> range, ULONG formatSize)
{
    std::memcpy(range.data(), &formatSize, sizeof(formatSize));
    return range;
}

// Up to 2 channels, 16 to 24 bits, 44100 to 96000 Hz. The format cases are placed on and just past
// these bounds.
std::vector<BYTE> Pcm16To24()
{
    return AudioRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 24, 44100, 96000);
}

// An attribute list as the port sends it: a KSMULTIPLE_ITEM and one 24-byte attribute.
std::vector<BYTE> AttributeList(ULONG sizeField = sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE))
{
    std::vector<BYTE> bytes(sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE));
    // The real length is always 8 + 24 = 32 bytes; sizeField is only what the header claims. The
    // default is truthful, and a larger value describes a list that runs past the end of the
    // reply.
    const KSMULTIPLE_ITEM header{sizeField, 1};
    KSATTRIBUTE attribute = {};
    attribute.Size = sizeof(KSATTRIBUTE);
    attribute.Attribute = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), &attribute, sizeof(attribute));
    return bytes;
}

// The tests give each range its own maximum rate, so the returned rates show which ranges were
// accepted and in what order.
std::vector<ULONG> MaximumRates(const CKsAudPin& pin)
{
    std::vector<ULONG> rates;
    const CKsList<KSDATARANGE_AUDIO>& ranges = pin.GetAudioDataRanges();
    // GetNext moves the position on and sets it to null after the last element, so the loop header
    // has no step of its own.
    for (CKsList<KSDATARANGE_AUDIO>::Position at = ranges.GetHeadPosition(); at != nullptr;)
    {
        KSDATARANGE_AUDIO* range = nullptr;
        ranges.GetNext(at, &range);
        rates.push_back(range->MaximumSampleFrequency);
    }
    return rates;
}

// A plain pin treats every descriptor read as optional: a failed read leaves its field at the
// preset value and turns the status from S_OK into S_FALSE.
TEST_F(PinTest, TheDescriptorIsReadWhatFailsKeepsItsPreset)
{
    // A plain pin with every request answered.
    kstest::ScriptPin(*scripted, 0, {});
    HRESULT status = E_FAIL;
    CKsPin whole(filter.get(), 0, &status);
    EXPECT_EQ(status, S_OK);
    const KsPinDescriptor* descriptor = whole.GetPinDescriptor();
    EXPECT_EQ(descriptor->Communication, KSPIN_COMMUNICATION_SINK);
    EXPECT_EQ(descriptor->DataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(descriptor->InterfacesCount, 1u);
    EXPECT_EQ(descriptor->MediumsCount, 1u);
    EXPECT_EQ(descriptor->DataRangesCount, 1u);
    EXPECT_EQ(descriptor->CInstances.PossibleCount, 1u);
    EXPECT_TRUE(IsEqualGUID(whole.GetCategory(), KSCATEGORY_AUDIO));
    EXPECT_EQ(std::u16string(whole.GetName()), u"Pin");
    // A plain pin builds no connect request, which is why it cannot be opened later on.
    EXPECT_EQ(whole.GetPinConnect(), nullptr);
    EXPECT_TRUE(whole.HasDataRangeWithSpecifier(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    EXPECT_FALSE(whole.HasDataRangeWithSpecifier(KSDATAFORMAT_SPECIFIER_DSOUND));

    // A pin the filter does not answer for: a plain pin is still made, with S_FALSE.
    CKsPin unanswered(filter.get(), 5, &status);
    EXPECT_EQ(status, S_FALSE);
    EXPECT_EQ(unanswered.GetPinDescriptor()->InterfacesCount, 0u);
    // With nothing answered, the communication stays at its preset NONE, the counts at 0 and the
    // name empty.
    EXPECT_EQ(unanswered.GetPinDescriptor()->Communication, KSPIN_COMMUNICATION_NONE);
    EXPECT_EQ(unanswered.GetName()[0], 0);

    // A name of 259 characters does not fit the 519-byte request.
    std::vector<BYTE> longName(260 * sizeof(WCHAR), 'a');
    longName[259 * 2] = longName[259 * 2 + 1] = 0;
    // Only the name is answered anew; the other reads still succeed, so this one failure alone
    // accounts for the S_FALSE below.
    scripted->AnswerPin(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, KSPROPERTY_TYPE_GET, 0, Reply{STATUS_SUCCESS, longName});
    CKsPin longNamed(filter.get(), 0, &status);
    EXPECT_EQ(status, S_FALSE);
    EXPECT_EQ(longNamed.GetName()[0], 0);
}

// An audio pin is stricter than a plain one: without the streaming interface, the standard medium
// or a wave range its status is E_FAIL.
TEST_F(PinTest, AnAudioPinNeedsTheStandardInterfaceMediumAndAWaveRange)
{
    struct Case
    {
        const char* name;
        ScriptedPin script;
        HRESULT status;
        size_t ranges;
    };
    // Each script names only the list under test and leaves the others at their defaults. The
    // interface flags do not matter, and the medium may stand anywhere in its list. A range of
    // another major format still lets the pin be made but is not collected, so status and range
    // count are tested separately.
    const Case cases[] = {
        {"streaming interface with any flags", {.interfaces = {kstest::StandardInterface(0, 7)}}, S_OK, 1},
        {"only the looped interface", {.interfaces = {kstest::StandardInterface(1)}}, E_FAIL, 0},
        {"the standard medium second", {.mediums = {kstest::StandardMedium(3), kstest::StandardMedium(0)}}, S_OK, 1},
        {"no standard medium", {.mediums = {kstest::StandardMedium(1)}}, E_FAIL, 0},
        {"no wave range", {.ranges = {AudioRange(KSDATAFORMAT_SUBTYPE_ANALOG, 2, 16, 24, 8000, 48000)}}, E_FAIL, 0},
        {"a wave range of another major format",
         {.ranges = {AudioRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 24, 8000, 48000, KSDATAFORMAT_SPECIFIER_NONE)}},
         S_OK,
         0},
        {"a wildcard sub-format", {.ranges = {AudioRange(kNullGuid, 2, 16, 24, 8000, 48000)}}, S_OK, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HRESULT status = S_OK;
        std::unique_ptr<CKsAudPin> pin = AudioPin(c.script, &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(pin->GetAudioDataRanges().GetCount(), c.ranges);
        // This is the pin that was made with an empty range list. With no range to match, even
        // ordinary stereo PCM must be refused.
        if (SUCCEEDED(status) && c.ranges == 0)
        {
            const WAVEFORMATEX pcm = Pcm(2, 16, 44100);
            EXPECT_FALSE(pin->IsFormatSupported(&pcm));
        }
    }
}

// An analog range in front of the first wave range is skipped, so 11025 does not appear. Once the
// PCM range is found, the one behind it is taken in spite of its sub-format, so 22050 and 32000
// remain.
TEST_F(PinTest, TheSubFormatIsTestedOnlyUntilTheFirstWaveRange)
{
    HRESULT status = E_FAIL;
    std::unique_ptr<CKsAudPin> pin =
        AudioPin({.ranges = {AudioRange(KSDATAFORMAT_SUBTYPE_ANALOG, 2, 16, 24, 8000, 11025),
                             AudioRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 24, 8000, 22050),
                             AudioRange(kNonWaveSubtype, 2, 16, 24, 8000, 32000)}},
                 &status);
    EXPECT_EQ(status, S_OK);
    EXPECT_EQ(MaximumRates(*pin), (std::vector<ULONG>{22050, 32000}));
}

// Each reply goes to the walk as it is; a walk that trusts Count or FormatSize reads past the
// reply (AddressSanitizer reports it) or takes an attribute list for a range.
TEST_F(PinTest, TheRangeWalkStaysInsideTheReply)
{
    const auto pcm = [](ULONG maxRate) { return AudioRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 24, 8000, maxRate); };
    // The attributes flag announces that an attribute list follows the range. The walk has to step
    // over that list to reach the next range.
    const auto flagged = [](ULONG maxRate) {
        return AudioRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 24, 8000, maxRate, KSDATAFORMAT_TYPE_AUDIO,
                          KSDATARANGE_ATTRIBUTES);
    };
    // Builds a correct reply and then falsifies its header: Count is replaced and Size reduced by
    // sizeCut. The bytes stay in place, so a cut Size shows that the walk obeys the header and not
    // just the length of the buffer.
    const auto reply = [](const std::vector<std::vector<BYTE>>& items, ULONG count, ULONG sizeCut = 0) {
        std::vector<BYTE> bytes = kstest::MultipleItemBytes(items);
        KSMULTIPLE_ITEM header;
        std::memcpy(&header, bytes.data(), sizeof(header));
        header.Count = count;
        header.Size -= sizeCut;
        std::memcpy(bytes.data(), &header, sizeof(header));
        return bytes;
    };
    // Both the field and the bytes are shortened to 72, so the item is consistent in itself and
    // the walk can step over it. It holds the 64-byte KSDATARANGE but only part of the audio
    // fields, which end at 84.
    std::vector<BYTE> shortRange = WithFormatSize(pcm(48000), 72);
    shortRange.resize(72);
    struct Case
    {
        const char* name;
        std::vector<BYTE> ranges; // the data-range reply
        HRESULT status;
        std::vector<ULONG> maximumRates;
    };
    // A FormatSize that is 0, below the 64 bytes of a KSDATARANGE or past Size gives no place to
    // go on from, so the walk ends there. If that is the first item, no wave range is found and
    // the pin fails, even with a good range behind it. If good ranges came before, they are kept
    // and the status is S_OK. An attribute list counts as an item, hence Count 3 for two ranges
    // and one list.
    const Case cases[] = {
        {"two whole ranges", reply({pcm(48000), pcm(96000)}, 2), S_OK, {48000, 96000}},
        {"Size below the header", Bytes(KSMULTIPLE_ITEM{4, 1}), E_FAIL, {}},
        {"Count far past the items", reply({pcm(48000)}, 1000), S_OK, {48000}},
        {"FormatSize 0", reply({WithFormatSize(pcm(48000), 0), pcm(96000)}, 2), E_FAIL, {}},
        {"FormatSize 40", reply({WithFormatSize(pcm(48000), 40), pcm(96000)}, 2), E_FAIL, {}},
        {"FormatSize past Size", reply({WithFormatSize(pcm(48000), 4096)}, 1), E_FAIL, {}},
        {"the second range cut by Size", reply({pcm(48000), pcm(96000)}, 2, 8), S_OK, {48000}},
        // 72 bytes: a wave range, but no whole KSDATARANGE_AUDIO to copy; the next follows at 72.
        {"a range shorter than an audio range", reply({shortRange, pcm(96000)}, 2), S_OK, {96000}},
        {"an attribute list behind a flagged range",
         reply({flagged(48000), AttributeList(), pcm(96000)}, 3),
         S_OK,
         {48000, 96000}},
        {"an attribute list whose Size passes the reply",
         reply({flagged(48000), AttributeList(4096), pcm(96000)}, 3),
         S_OK,
         {48000}},
        {"a flagged last range without its list", reply({pcm(44100), flagged(48000)}, 2), S_OK, {44100, 48000}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The full default script is set again for each case and only the range reply is replaced,
        // so a failure can only come from the ranges.
        kstest::ScriptPin(*scripted, 0, {});
        scripted->AnswerPin(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, 0,
                            Reply{STATUS_SUCCESS, c.ranges});
        HRESULT status = S_OK;
        CKsAudPin pin(filter.get(), 0, &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(MaximumRates(pin), c.maximumRates);
    }
}

// The rule for Count and Size holds for interface lists too: a list that claims more items than
// its Size can hold is dropped as a whole, not read up to its end.
TEST_F(PinTest, ListsWhoseCountPassesTheirSizeAreNotRead)
{
    std::vector<BYTE> interfaces = kstest::MultipleItemBytes({Bytes(kstest::StandardInterface())});
    // Count follows the 4-byte Size, and this is its low byte. 200 interfaces of 24 bytes would
    // need 8 + 4800 = 4808 bytes, while Size still covers a single one, 8 + 24 = 32.
    interfaces[4] = 200; // Count
    kstest::ScriptPin(*scripted, 0, {});
    scripted->AnswerPin(KSPROPSETID_Pin, KSPROPERTY_PIN_INTERFACES, KSPROPERTY_TYPE_GET, 0,
                        Reply{STATUS_SUCCESS, interfaces});
    HRESULT status = S_OK;
    CKsAudPin audio(filter.get(), 0, &status);
    // Without its interface list the audio pin cannot find the streaming interface and fails; the
    // plain pin below only reports S_FALSE and keeps a null list.
    EXPECT_EQ(status, E_FAIL);
    CKsPin plain(filter.get(), 0, &status);
    EXPECT_EQ(status, S_FALSE);
    EXPECT_EQ(plain.GetPinDescriptor()->InterfacesCount, 0u);
    EXPECT_EQ(plain.GetPinDescriptor()->Interfaces, nullptr);
}

// The connect request as KsCreatePin receives it, after each format: the data format right
// behind the KSPIN_CONNECT, its length following the wave format (146, 168 and 146 bytes in all
// on the 32-bit target).
TEST_F(PinTest, TheConnectRequestFollowsTheFormat)
{
    std::unique_ptr<CKsAudPin> pin = OpenablePin();
    // Before any SetFormat the request already has room for the 64-byte KSDATAFORMAT and an
    // 18-byte WAVEFORMATEX, 82 bytes in all.
    ASSERT_EQ(pin->GetPinConnectSize(), sizeof(KSPIN_CONNECT) + 82);
    EXPECT_EQ(pin->GetDataFormat()->FormatSize, 82u);

    WAVEFORMATEX pcm = Pcm(2, 16, 48000);
    // If it were honoured, the wave format would be taken as 18 + 22 = 40 bytes, and the pin would
    // read past the end of pcm.
    pcm.cbSize = 22; // ignored for the PCM tag
    const WAVEFORMATEXTENSIBLE extensible = Extensible(2, 32, 24, 96000);
    struct Step
    {
        const char* name;
        const WAVEFORMATEX* format;
        ULONG waveBytes;
        ULONG sampleSize;
    };
    // The wave bytes are 18 for PCM and 18 + 22 = 40 for extensible; the sample sizes are 2 * 16 /
    // 8 = 4 and 2 * 32 / 8 = 8. PCM comes a second time to show that the request shrinks again
    // after the longer format.
    const Step steps[] = {
        {"PCM", &pcm, 18, 4},
        {"extensible, 2 x 32 bits", &extensible.Format, 40, 8},
        {"PCM again", &pcm, 18, 4},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        ASSERT_EQ(pin->SetFormat(step.format), S_OK);
        EXPECT_EQ(pin->GetPinConnectSize(), sizeof(KSPIN_CONNECT) + 64 + step.waveBytes);
        ASSERT_EQ(pin->Instantiate(), S_OK);
        // The stub stores the request with the length it works out from the data format, so this
        // also shows that FormatSize agrees with the bytes that follow.
        ASSERT_EQ(g_create.connect.size(), sizeof(KSPIN_CONNECT) + 64 + step.waveBytes);
        EXPECT_EQ(g_create.access, static_cast<ACCESS_MASK>(GENERIC_READ | GENERIC_WRITE));
        KSPIN_CONNECT connect;
        KSDATAFORMAT format;
        std::memcpy(&connect, g_create.connect.data(), sizeof(connect));
        std::memcpy(&format, g_create.connect.data() + sizeof(KSPIN_CONNECT), sizeof(format));
        EXPECT_TRUE(IsEqualGUID(connect.Interface.Set, KSINTERFACESETID_Standard));
        EXPECT_EQ(connect.Interface.Id, static_cast<ULONG>(KSINTERFACE_STANDARD_STREAMING));
        EXPECT_TRUE(IsEqualGUID(connect.Medium.Set, KSMEDIUMSETID_Standard));
        EXPECT_EQ(connect.PinId, 0u);
        EXPECT_EQ(connect.PinToHandle, nullptr);
        EXPECT_EQ(connect.Priority.PriorityClass, static_cast<ULONG>(KSPRIORITY_NORMAL));
        EXPECT_EQ(connect.Priority.PrioritySubClass, 1u);
        EXPECT_EQ(format.FormatSize, 64 + step.waveBytes);
        EXPECT_EQ(format.SampleSize, step.sampleSize);
        EXPECT_TRUE(IsEqualGUID(format.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
        EXPECT_TRUE(IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
        EXPECT_TRUE(IsEqualGUID(format.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
        // The wave format goes over byte for byte, including the cbSize of 22 in the PCM case.
        EXPECT_EQ(std::memcmp(g_create.connect.data() + sizeof(KSPIN_CONNECT) + 64, step.format, step.waveBytes), 0);
        pin->ClosePin();
    }

    // Looped streaming asks for interface 1.
    ASSERT_EQ(pin->Instantiate(TRUE), S_OK);
    KSPIN_CONNECT connect;
    std::memcpy(&connect, g_create.connect.data(), sizeof(connect));
    EXPECT_EQ(connect.Interface.Id, 1u);
    EXPECT_TRUE(pin->GetLooped());
    pin->ClosePin();

    // A null format is refused and the request keeps the length of the last accepted one, here PCM
    // with 64 + 18 bytes.
    EXPECT_EQ(pin->SetFormat(nullptr), E_FAIL);
    EXPECT_EQ(pin->GetPinConnectSize(), sizeof(KSPIN_CONNECT) + 82);
}

// A sample here is a whole frame. 24-bit samples count as three bytes and are not rounded up to
// four: 2 * 24 / 8 = 6.
TEST_F(PinTest, SampleSizeIsChannelsTimesContainerBits)
{
    std::unique_ptr<CKsAudPin> pin = OpenablePin();
    const struct
    {
        USHORT channels;
        USHORT bits;
        ULONG sampleSize;
    } cases[] = {{2, 32, 8}, {2, 24, 6}, {8, 16, 16}, {1, 8, 1}};
    for (const auto& c : cases)
    {
        const WAVEFORMATEX format = Pcm(c.channels, c.bits, 48000);
        ASSERT_EQ(pin->SetFormat(&format), S_OK);
        EXPECT_EQ(pin->GetDataFormat()->SampleSize, c.sampleSize) << c.channels << " x " << c.bits;
    }
}

TEST_F(PinTest, FormatsAreTestedAgainstTheAcceptedRanges)
{
    HRESULT status = E_FAIL;
    std::unique_ptr<CKsAudPin> pcmPin = AudioPin({.ranges = {Pcm16To24()}}, &status);
    ASSERT_EQ(status, S_OK);
    // The script of pin 0 is replaced here, but pcmPin goes on testing against the range it copied
    // when it was made.
    std::unique_ptr<CKsAudPin> wildcardPin =
        AudioPin({.ranges = {AudioRange(kNullGuid, 2, 16, 32, 44100, 96000)}}, &status);
    ASSERT_EQ(status, S_OK);

    const WAVEFORMATEXTENSIBLE packed24 = Extensible(2, 24, 24, 48000);
    // The bounds are compared with the container size: 32 lies past the 24 of the PCM range
    // although only 24 bits are valid, while the wildcard range goes up to 32.
    const WAVEFORMATEXTENSIBLE in32 = Extensible(2, 32, 24, 48000);
    const WAVEFORMATEXTENSIBLE float32 = Extensible(2, 32, 32, 48000, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    const WAVEFORMATEX pcmLow = Pcm(2, 16, 44100);
    const WAVEFORMATEX pcmHigh = Pcm(2, 24, 96000);
    // One past the maximum of 96000, so it shows that the bound itself is still accepted and the
    // next value is not.
    const WAVEFORMATEX tooFast = Pcm(2, 16, 96001);
    const WAVEFORMATEX tooMany = Pcm(3, 16, 48000);
    // Float given by the format tag alone, without a sub-format GUID, must be judged like the
    // extensible float above. The lambda lets the constant be const although one field is changed
    // after building.
    const WAVEFORMATEX floatTag = [] {
        WAVEFORMATEX f = Pcm(2, 32, 48000);
        f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        return f;
    }();
    struct Case
    {
        const char* name;
        const WAVEFORMATEX* format;
        BOOL pcmRange;
        BOOL wildcardRange;
    };
    const Case cases[] = {
        {"PCM at the low bounds", &pcmLow, TRUE, TRUE},
        {"PCM at the high bounds", &pcmHigh, TRUE, TRUE},
        {"extensible 24 in 24", &packed24.Format, TRUE, TRUE},
        {"24 valid bits in 32-bit containers", &in32.Format, FALSE, TRUE},
        {"extensible float", &float32.Format, FALSE, TRUE},
        {"float tag", &floatTag, FALSE, TRUE},
        {"a rate past the maximum", &tooFast, FALSE, FALSE},
        {"more channels", &tooMany, FALSE, FALSE},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(pcmPin->IsFormatSupported(c.format), c.pcmRange) << c.name;
        EXPECT_EQ(wildcardPin->IsFormatSupported(c.format), c.wildcardRange) << c.name;
    }
}

TEST_F(PinTest, APinWithoutConnectRequestDoesNotOpen)
{
    kstest::ScriptPin(*scripted, 0, {});
    HRESULT status = E_FAIL;
    CKsPin plain(filter.get(), 0, &status);
    ASSERT_EQ(status, S_OK);
    // The missing request is noticed before the library is involved, so the creation count stays
    // at 0 and no handle is made.
    EXPECT_EQ(plain.Instantiate(), E_FAIL);
    EXPECT_EQ(plain.GetHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(g_create.calls, 0);
}

TEST_F(PinTest, TheUserLibraryIsBoundByItsFullPathAndRetriedAfterAFailure)
{
    std::unique_ptr<CKsAudPin> pin = OpenablePin();
    // One code for both failures: the library file is not there, or it is there without the
    // creation routine.
    const HRESULT notFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

    // No library in the system directory; one under the Windows directory, which a search by
    // bare name would find, is not taken.
    ASSERT_TRUE(platform::win32::RemoveModuleFile(SystemKsUser()));
    RegisterKsUser(std::u16string(platform::win32::kWindowsDirectory) + u"\\ksuser.dll");
    EXPECT_EQ(pin->Instantiate(), notFound);
    EXPECT_EQ(pin->GetHandle(), INVALID_HANDLE_VALUE);

    // The file appears: the next call loads it.
    RegisterKsUser(SystemKsUser());
    // A failed binding is not remembered, so the same pin object opens as soon as the file exists.
    ASSERT_EQ(pin->Instantiate(), S_OK);
    EXPECT_NE(pin->GetHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(g_create.calls, 1);
    pin->ClosePin();

    // A library without the routine.
    ReleaseKsCreatePinBinding();
    platform::win32::RegisterBuiltinModule(SystemKsUser(), {});
    EXPECT_EQ(pin->Instantiate(), notFound);
    // The second try shows that a library without the routine is not left behind as a finished
    // binding. The creation count stays at 1, from the successful opening before.
    EXPECT_EQ(pin->Instantiate(), notFound);
    EXPECT_EQ(g_create.calls, 1);
    EXPECT_EQ(pin->GetHandle(), INVALID_HANDLE_VALUE);

    ReleaseKsCreatePinBinding();
    RegisterKsUser(SystemKsUser());
    // The creation's own error comes back as 0x8007xxxx with no handle.
    g_create.error = ERROR_NO_MATCH;
    EXPECT_EQ(pin->Instantiate(), HRESULT_FROM_WIN32(ERROR_NO_MATCH));
    EXPECT_EQ(pin->GetHandle(), INVALID_HANDLE_VALUE);
}

TEST_F(PinTest, TheBindingOutlivesTheLibraryFile)
{
    std::unique_ptr<CKsAudPin> pin = OpenablePin();
    ASSERT_EQ(pin->Instantiate(), S_OK);
    pin->ClosePin();
    // Bound once: the file may go, the process keeps the module loaded.
    ASSERT_TRUE(platform::win32::RemoveModuleFile(SystemKsUser()));
    // Opening works without the file because the routine is already bound and no new load is
    // tried.
    ASSERT_EQ(pin->Instantiate(), S_OK);
    pin->ClosePin();
    EXPECT_EQ(g_create.calls, 2);
    const std::vector<platform::win32::LoadedModule> loaded = platform::win32::LoadedModules(process);
    ASSERT_EQ(loaded.size(), 1u);
    // Two openings but a single reference: the library was loaded by the first call only.
    EXPECT_EQ(loaded[0].references, 1u);
}

TEST_F(PinTest, StatesAreRecordedOnlyWhenSet)
{
    std::unique_ptr<CKsAudPin> pin = OpenablePin();
    ASSERT_EQ(pin->Instantiate(), S_OK);
    EXPECT_EQ(pin->SetState(KSSTATE_ACQUIRE), S_OK);
    EXPECT_EQ(pin->GetRecordedState(), KSSTATE_ACQUIRE);
    // From here on the pin refuses state changes. The refusal comes back as a plain E_FAIL, and
    // the recorded state stays at the last one that the pin accepted.
    pinDevice->Answer(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET,
                      Reply{STATUS_INVALID_DEVICE_STATE, {}});
    EXPECT_EQ(pin->SetState(KSSTATE_PAUSE), E_FAIL);
    EXPECT_EQ(pin->GetRecordedState(), KSSTATE_ACQUIRE);
    pin->ClosePin();
}

// ClosePin must end with no handle and a recorded STOP, even when the pin refuses the STOP
// request.
TEST_F(PinTest, ClosePinStopsClosesAndRecordsStop)
{
    std::unique_ptr<CKsAudPin> pin = OpenablePin();

    // A closed pin sends nothing.
    pin->ClosePin();
    EXPECT_EQ(pinDevice->Requests().size(), 0u);

    ASSERT_EQ(pin->Instantiate(), S_OK);
    ASSERT_EQ(pin->SetState(KSSTATE_ACQUIRE), S_OK);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), S_OK);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), S_OK);
    // From RUN the STOP is refused as a jump; the handle is closed all the same.
    pinDevice->Answer(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET,
                      Reply{STATUS_INVALID_DEVICE_STATE, {}});
    pin->ClosePin();
    // ACQUIRE, PAUSE and RUN, and then the STOP sent by ClosePin, which counts although it was
    // refused.
    EXPECT_EQ(StateRequests(), 4u);
    EXPECT_EQ(pin->GetHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(pin->GetRecordedState(), KSSTATE_STOP);
    KSSTATE state = KSSTATE_RUN;
    EXPECT_EQ(pin->GetState(&state), E_FAIL);
    // The null pointer is tested before the handle, so a closed pin gives E_INVALIDARG here and
    // not the E_FAIL of the line above.
    EXPECT_EQ(pin->GetState(nullptr), E_INVALIDARG);
}

TEST_F(PinTest, SetFormatDynamicSendsTheNewDataFormat)
{
    std::unique_ptr<CKsAudPin> pin = OpenablePin();
    ASSERT_EQ(pin->Instantiate(), S_OK);
    const WAVEFORMATEXTENSIBLE extensible = Extensible(2, 32, 24, 96000);
    ASSERT_EQ(pin->SetFormatDynamic(&extensible.Format), S_OK);
    const std::vector<kstest::Received> requests = pinDevice->Requests();
    // Opening sends nothing to the pin itself, so the only request is the one with the new format.
    ASSERT_EQ(requests.size(), 1u);
    KSPROPERTY property;
    std::memcpy(&property, requests[0].input.data(), sizeof(property));
    EXPECT_EQ(property.Id, static_cast<ULONG>(KSPROPERTY_CONNECTION_DATAFORMAT));
    EXPECT_EQ(property.Flags, static_cast<ULONG>(KSPROPERTY_TYPE_SET));
    // The data format travels without the KSPIN_CONNECT in front of it: 64 + 40 = 104 bytes.
    EXPECT_EQ(requests[0].outputBytes, 104u);

    pinDevice->Answer(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET,
                      Reply{STATUS_INVALID_DEVICE_STATE, {}});
    EXPECT_EQ(pin->SetFormatDynamic(&extensible.Format), E_FAIL);
    EXPECT_EQ(pin->SetFormatDynamic(nullptr), E_FAIL);
    // The refused format was sent and makes the second request; the null format was turned down
    // before anything went out.
    EXPECT_EQ(pinDevice->Requests().size(), 2u);
    pin->ClosePin();
}

} // namespace
