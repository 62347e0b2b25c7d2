// The Audio Control entities' class requests on the wire and what they make of the answers:
// clock ranges (the two-step RANGE read, only what arrived is read), rates, validity, clock
// selectors (pin range, rate setting across inputs), feature-unit controls and requests of both
// class versions, terminal connectors, and names. Answers are scripted per test so each shows
// exactly the reply it is about.
#include "tests/driver/usb/audio_rig.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace
{

using namespace audio_rig;
using namespace sim::devices;

using Subrange = std::array<uint32_t, 3>;

// Builds a class 2.0 RANGE reply: a 16-bit count, then 12 bytes for each subrange with its
// minimum, maximum and step. A count of 0 or more replaces the true one, so that a reply can claim
// more or fewer subranges than it carries.
Bytes Range(const std::vector<Subrange>& subranges, int count = -1)
{
    ByteWriter w;
    w.U16(uint16_t(count < 0 ? subranges.size() : size_t(count)));
    for (const Subrange& s : subranges)
        w.U32(s[0]).U32(s[1]).U32(s[2]);
    return w.Take();
}

// Sample rates travel as four bytes, low byte first: 44100 is 0xAC44 and becomes 44 AC 00 00.
Bytes Le32(uint32_t value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// Matches class requests that read from an entity; 0xA1 means device to host, class, interface.
// The entity id is the high byte of wIndex and the control selector the high byte of wValue. The
// low byte of wValue, the channel number, is left open.
SetupMatch ClassIn(uint8_t request, uint8_t selector, uint8_t entity)
{
    return {.bmRequestType = 0xA1, .bRequest = request, .wIndex = uint16_t(entity << 8), .wValueHigh = selector};
}

// Keeps just the setup packets, for tests that compare whole sequences. Tests that also check the
// bytes written go to SetupLog directly.
std::vector<SetupPacket> Sent(UsbDevice& device)
{
    std::vector<SetupPacket> sent;
    for (const SetupRecord& r : device.SetupLog())
        sent.push_back(r.setup);
    return sent;
}

// Takes the fields in the order they have on the wire. Packet(0xA1, 0x02, 0x0100, 0x1000, 16)
// reads RANGE of control 1 of entity 0x10 and asks for 16 bytes.
SetupPacket Packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    return {.bmRequestType = type, .bRequest = request, .wValue = value, .wIndex = index, .wLength = length};
}

// A duplex class 2.0 device that is initialised before each test. The fixture hides the audio_rig
// function of the same name, which is why that one is called with its namespace below.
class Entities20 : public testing::Test
{
protected:
    Entities20() : rig(MakeDevice(Duplex20()))
    {
        EXPECT_EQ(rig.Init(), STATUS_SUCCESS);
        // Initialising sends requests of its own. Dropping them lets the tests compare the log
        // from its first entry.
        rig.Device().ClearSetupLog();
    }
    // The cast is unchecked, so the id must belong to an entity of that type; the same goes for
    // Unit.
    CUSBAudioClockSource* Clock() { return static_cast<CUSBAudioClockSource*>(rig.Model().FindClock(kClock)); }
    CUSBAudioFeatureUnit* Unit(uint8_t id) { return static_cast<CUSBAudioFeatureUnit*>(rig.Model().FindEntity(id)); }
    // Stays in force by default, because one range question takes two requests and both need the
    // reply. With a count of 1 a test can give the two requests different replies.
    void AnswerRange(const Bytes& reply, int times = UsbDevice::kForever)
    {
        rig.Device().Script(ClassIn(0x02, 0x01, kClock), ScriptedAnswer::Replace(reply), times);
    }

    Rig rig;
};

// ---- Clock sources ----

TEST_F(Entities20, RangeReadAsksSixteenBytesThenTheWholeReply)
{
    AnswerRange(Range({{44100, 48000, 3900}, {88200, 96000, 7800}}));
    ULONG min = 0, max = 0;
    ASSERT_EQ(Clock()->GetSampleRateRange(&min, &max, 88200, 96000), STATUS_SUCCESS);
    // The first subrange always counts; later ones only inside the bounds.
    EXPECT_EQ(min, 44100u);
    // The second subrange lies inside the bounds and lifts the maximum to 96000. The first lies
    // below them and still sets the minimum.
    EXPECT_EQ(max, 96000u);
    // The first answer carries the count, here 2, and the second request asks for exactly 2 + 2 x
    // 12 = 26 bytes.
    EXPECT_EQ(Sent(rig.Device()), (std::vector<SetupPacket>{Packet(0xA1, 0x02, 0x0100, 0x1000, 16),
                                                            Packet(0xA1, 0x02, 0x0100, 0x1000, 26)}));
}

TEST_F(Entities20, RateSupportFollowsTheSubranges)
{
    struct Case
    {
        std::vector<Subrange> subranges;
        ULONG rate;
        NTSTATUS status;
    };
    // A rate must lie on a step from the minimum: 44100 + 3900 = 48000 fits, 46000 does not. A
    // step of 0 is good for a single rate, where minimum and maximum are equal. Over a span such
    // as 32000 to 192000 it supports nothing, not even 32000 itself.
    const Case cases[] = {
        {{{32000, 192000, 0}}, 44100, STATUS_NOT_SUPPORTED},
        {{{32000, 192000, 0}}, 32000, STATUS_NOT_SUPPORTED},
        {{{48000, 48000, 0}}, 48000, STATUS_SUCCESS},
        {{{44100, 48000, 3900}}, 48000, STATUS_SUCCESS},
        {{{44100, 48000, 3900}}, 46000, STATUS_NOT_SUPPORTED},
        {{{44100, 44100, 0}, {96000, 96000, 0}}, 96000, STATUS_SUCCESS},
        {{}, 48000, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases)
    {
        // The reply of the previous case was scripted without an end and would go on answering if
        // it were not removed.
        rig.Device().ClearScripts();
        AnswerRange(Range(c.subranges));
        EXPECT_EQ(Clock()->IsSampleRateSupported(c.rate), c.status) << c.rate;
    }
}

TEST_F(Entities20, RangeReadsOnlySubrangesThatArrived)
{
    // The device counts three subranges but sends one: the phantom ones are never read.
    AnswerRange(Range({{44100, 44100, 0}}, 3));
    // ReadRange fills this in and the caller has to give it back through ReleaseRange. Count is
    // the number of subranges that can be read, not the number the device claimed.
    CUSBAudioClockSource::RangeReply reply;
    ASSERT_EQ(Clock()->ReadRange(&reply), STATUS_SUCCESS);
    EXPECT_EQ(reply.Count, 1u);
    CUSBAudioClockSource::ReleaseRange(&reply);
    EXPECT_EQ(Clock()->IsSampleRateSupported(48000), STATUS_NOT_SUPPORTED);
    ULONG min = 0, max = 0;
    ASSERT_EQ(Clock()->GetSampleRateRange(&min, &max, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(min, 44100u);
    EXPECT_EQ(max, 44100u);
    // The second request still goes by the claimed count: 2 + 3 x 12 = 38 bytes. The 14 bytes that
    // arrive then limit what is read.
    EXPECT_EQ(Sent(rig.Device())[1].wLength, 38);
}

TEST_F(Entities20, RangeTakesTheSmallerOfTheTwoCounts)
{
    // The two requests get different replies: the first counts two subranges, the second counts
    // one although it carries two. 48000 is in the second subrange and must not be found.
    AnswerRange(Range({{44100, 44100, 0}, {48000, 48000, 0}}), 1);
    AnswerRange(Range({{44100, 44100, 0}, {48000, 48000, 0}}, 1), 1);
    EXPECT_EQ(Clock()->IsSampleRateSupported(48000), STATUS_NOT_SUPPORTED);
}

TEST_F(Entities20, RangeRefusesCountsAndRepliesItCannotUse)
{
    struct Case
    {
        const char* name;
        Bytes reply;
        NTSTATUS status;
        size_t requests;
    };
    // The last column tells where the refusal comes: after one request if the first answer is
    // already unusable, after two if the full reply had to be read first.
    const Case cases[] = {
        // 2 + 12 x 65535 does not fit wLength.
        {"count beyond 16 bits", Range({{44100, 44100, 0}}, 0xFFFF), STATUS_NOT_SUPPORTED, 1},
        {"one byte", {0x01}, STATUS_DEVICE_PROTOCOL_ERROR, 1},
        {"nothing", {}, STATUS_DEVICE_PROTOCOL_ERROR, 1},
        // No subrange is no rate, not a range of 0 Hz.
        {"no subrange", Range({}), STATUS_NOT_SUPPORTED, 2},
        {"a counted subrange that never arrives", Range({}, 1), STATUS_NOT_SUPPORTED, 2},
    };
    for (const Case& c : cases)
    {
        rig.Device().ClearScripts();
        rig.Device().ClearSetupLog();
        AnswerRange(c.reply);
        // 7 is a marker. After a refusal both outputs must still hold it, so a caller never sees a
        // half-made range.
        ULONG min = 7, max = 7;
        EXPECT_EQ(Clock()->GetSampleRateRange(&min, &max, 0, 0xFFFFFFFF), c.status) << c.name;
        EXPECT_EQ(rig.Device().SetupLog().size(), c.requests) << c.name;
        EXPECT_EQ(min, 7u) << c.name;
        EXPECT_EQ(max, 7u) << c.name;
    }
    rig.Device().ClearScripts();
    rig.Device().Script(ClassIn(0x02, 0x01, kClock), ScriptedAnswer::Stall());
    // Just failure is checked here, as the status of a stalled request is passed up from below and
    // is not this test's subject.
    EXPECT_FALSE(NT_SUCCESS(Clock()->IsSampleRateSupported(44100)));
}

TEST_F(Entities20, RateIsReadAndWrittenAsFourBytes)
{
    rig.Device().Script(ClassIn(0x01, 0x01, kClock), ScriptedAnswer::Replace(Le32(96000)));
    ULONG rate = 0;
    ASSERT_EQ(Clock()->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);

    // 0x21 means host to device, class, interface. The empty scripted answer lets the write
    // succeed.
    rig.Device().Script({.bmRequestType = 0x21, .bRequest = 0x01}, ScriptedAnswer::Replace({}));
    ASSERT_EQ(Clock()->SetSampleRate(44100), STATUS_SUCCESS);
    auto log = rig.Device().SetupLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].setup, Packet(0xA1, 0x01, 0x0100, 0x1000, 4));
    EXPECT_EQ(log[1].setup, Packet(0x21, 0x01, 0x0100, 0x1000, 4));
    EXPECT_EQ(log[1].data, Le32(44100));

    // An answer shorter than the value fails; nothing stale is taken for a rate.
    rig.Device().Script(ClassIn(0x01, 0x01, kClock), ScriptedAnswer::Replace({0x44, 0xAC}));
    // The scripted bytes 44 AC are the low half of 44100, so a read that did not check the length
    // could look right. The marker 5 has to survive.
    rate = 5;
    EXPECT_EQ(Clock()->GetSampleRate(&rate), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(rate, 5u);
}

// Four answers, each used once: a 1 means valid; a 0, a stall and an empty reply all mean not
// valid. A clock that declares the control but fails to answer is therefore not trusted.
TEST_F(Entities20, ValidityIsAskedOnlyWhenTheControlIsReadable)
{
    rig.Device().Script(ClassIn(0x01, 0x02, kClock), ScriptedAnswer::Replace({0x01}), 1);
    EXPECT_TRUE(Clock()->IsValid());
    EXPECT_EQ(rig.Device().SetupLog().back().setup, Packet(0xA1, 0x01, 0x0200, 0x1000, 1));
    rig.Device().Script(ClassIn(0x01, 0x02, kClock), ScriptedAnswer::Replace({0x00}), 1);
    EXPECT_FALSE(Clock()->IsValid());
    rig.Device().Script(ClassIn(0x01, 0x02, kClock), ScriptedAnswer::Stall(), 1);
    EXPECT_FALSE(Clock()->IsValid());
    rig.Device().Script(ClassIn(0x01, 0x02, kClock), ScriptedAnswer::Replace({}), 1);
    EXPECT_FALSE(Clock()->IsValid());
}

TEST(ClockSource, AnUnreadableValidityControlIsTakenAsValid)
{
    std::vector<Bytes> entities = audio_rig::Entities20();
    // Each control has two bits. 0x03 declares the sample rate as readable and writable and leaves
    // the pair for validity at 0, so there is nothing to ask.
    entities[0] = ClockSource20({.id = kClock, .controls = 0x03});
    Rig unreadable(MakeDevice(Function20(entities, {})));
    ASSERT_EQ(unreadable.Init(), STATUS_SUCCESS);
    unreadable.Device().ClearSetupLog();
    EXPECT_TRUE(unreadable.Model().FindClock(kClock)->IsValid());
    // The log must be empty: the answer "valid" comes from the descriptor alone.
    EXPECT_TRUE(unreadable.Device().SetupLog().empty());
}

TEST(ClockSource, AClockWithoutSubrangesGivesItsInterfacesNoRange)
{
    Rig rig(MakeDevice(Duplex20()));
    // Scripted before Init, because the data ranges of the streaming interfaces are built during
    // Init.
    rig.Device().Script(ClassIn(0x02, 0x01, kClock), ScriptedAnswer::Replace(Range({})), UsbDevice::kForever);
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    // Both directions run on that clock: neither offers a range of 0 Hz.
    EXPECT_EQ(rig.Model().GetRenderInterface()->DataRangeCount, 0u);
    EXPECT_EQ(rig.Model().GetCaptureInterface()->DataRangeCount, 0u);
    EXPECT_EQ(rig.Model().FindClock(kClock)->IsSampleRateSupported(48000), STATUS_NOT_SUPPORTED);
}

// ---- Clock selectors ----

constexpr uint8_t kSelector = 0x20;
constexpr uint8_t kSecondClock = 0x11;

// A device with two clocks behind a selector, which in turn clocks the USB input terminal. Pins
// count from 1, so with the default inputs pin 1 is kClock and pin 2 is kSecondClock.
class Selector : public testing::Test
{
protected:
    static Bytes Config(std::vector<uint8_t> inputs)
    {
        std::vector<Bytes> entities = audio_rig::Entities20();
        // The first clock stays at index 0. The two insertions put the second clock at 1 and the
        // selector at 2, which moves the USB input terminal from 1 to 3, where it is replaced.
        entities.insert(entities.begin() + 1, ClockSource20({.id = kSecondClock}));
        entities.insert(entities.begin() + 2, ClockSelector20(kSelector, inputs));
        entities[3] = InputTerminal20({.id = kUsbIn, .clockSourceId = kSelector});
        return Function20(entities, {{.number = 1}});
    }
    // The list of inputs is a parameter so that SingleInputSelector can reuse the fixture with one
    // pin.
    explicit Selector(std::vector<uint8_t> inputs = {kClock, kSecondClock}) : rig(MakeDevice(Config(inputs)))
    {
        EXPECT_EQ(rig.Init(), STATUS_SUCCESS);
        rig.Device().ClearSetupLog();
    }
    CUSBAudioClockSelector* Sel() { return static_cast<CUSBAudioClockSelector*>(rig.Model().FindClock(kSelector)); }
    void AnswerPin(Bytes reply)
    {
        rig.Device().Script(ClassIn(0x01, 0x01, kSelector), ScriptedAnswer::Replace(reply), UsbDevice::kForever);
    }
    // The replies are matched by entity id, so each clock gives its own ranges however often and
    // in whatever order they are asked.
    void AnswerRanges(const std::vector<Subrange>& first, const std::vector<Subrange>& second)
    {
        rig.Device().Script(ClassIn(0x02, 0x01, kClock), ScriptedAnswer::Replace(Range(first)), UsbDevice::kForever);
        rig.Device().Script(ClassIn(0x02, 0x01, kSecondClock), ScriptedAnswer::Replace(Range(second)),
                            UsbDevice::kForever);
    }
    // Requests written to the selector.
    size_t SelectorWrites()
    {
        size_t writes = 0;
        // Counts writes to the selector alone: its id in the high byte of wIndex tells them from
        // rate writes to the clocks. Requests that were stalled are in the log too and count.
        for (const SetupPacket& p : Sent(rig.Device()))
            writes += p.bmRequestType == 0x21 && p.wIndex == kSelector << 8;
        return writes;
    }

    Rig rig;
};

TEST_F(Selector, TheTerminalIsClockedByTheSelector)
{
    auto* terminal = static_cast<CUSBAudioTerminal*>(rig.Model().FindEntity(kUsbIn));
    EXPECT_EQ(terminal->GetClock(), Sel());
    EXPECT_EQ(terminal->GetClockSourceID(), kSelector);
    EXPECT_EQ(Sel()->GetSourceID(0), kClock);
    EXPECT_EQ(Sel()->GetSourceID(1), kSecondClock);
    // One past the last input gives -1, which no entity id can be.
    EXPECT_EQ(Sel()->GetSourceID(2), -1);
}

TEST_F(Selector, RateAndValidityFollowTheSelectedPin)
{
    // Pin 2 is the second clock. Rate and validity are scripted for that clock alone, so the
    // expected values can be had just by following the pin.
    AnswerPin({0x02});
    rig.Device().Script(ClassIn(0x01, 0x01, kSecondClock), ScriptedAnswer::Replace(Le32(48000)));
    rig.Device().Script(ClassIn(0x01, 0x02, kSecondClock), ScriptedAnswer::Replace({0x01}));
    ULONG rate = 0;
    ASSERT_EQ(Sel()->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 48000u);
    EXPECT_TRUE(Sel()->IsValid());
    // The selector is asked for its pin before the clock is asked for its rate.
    EXPECT_EQ(Sent(rig.Device())[0], Packet(0xA1, 0x01, 0x0100, kSelector << 8, 1));
}

TEST_F(Selector, APinOutsideItsInputsIsAFailure)
{
    // With two inputs the pins 1 and 2 exist. 0 lies below them, 3 is the first one past them and
    // 0xFF is the largest a byte can hold.
    for (uint8_t pin : {uint8_t(0), uint8_t(3), uint8_t(0xFF)})
    {
        rig.Device().ClearScripts();
        AnswerPin({pin});
        ULONG selected = 9;
        EXPECT_EQ(Sel()->GetSelector(&selected), STATUS_DEVICE_PROTOCOL_ERROR) << int(pin);
        EXPECT_EQ(selected, 9u);
        // The failure reaches the questions that depend on the pin: no clock is picked as a
        // substitute, so there is neither validity nor a rate.
        EXPECT_FALSE(Sel()->IsValid());
        ULONG rate = 0;
        EXPECT_FALSE(NT_SUCCESS(Sel()->GetSampleRate(&rate)));
    }
}

TEST_F(Selector, SettingARateTheFirstSourceRefusesSelectsTheSecond)
{
    AnswerRanges({{44100, 44100, 0}}, {{48000, 48000, 0}});
    AnswerPin({0x01});
    rig.Device().Script({.bmRequestType = 0x21}, ScriptedAnswer::Replace({}), UsbDevice::kForever);
    ASSERT_EQ(Sel()->SetSampleRate(48000), STATUS_SUCCESS);
    auto log = rig.Device().SetupLog();
    // Requests 0 to 3 are the two-step range reads of both clocks. Then come the rate for the
    // second clock, the read of the current pin and the write of the new one.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[4].setup, Packet(0x21, 0x01, 0x0100, kSecondClock << 8, 4));
    EXPECT_EQ(log[4].data, Le32(48000));
    // The selector is asked what it selects before it is switched.
    EXPECT_EQ(log[5].setup, Packet(0xA1, 0x01, 0x0100, kSelector << 8, 1));
    // The switch is the last step, so the second clock already runs at 48000 when the selector
    // moves to it.
    EXPECT_EQ(log[6].setup, Packet(0x21, 0x01, 0x0100, kSelector << 8, 1));
    EXPECT_EQ(log[6].data, Bytes{0x02});

    ULONG min = 0, max = 0;
    ASSERT_EQ(Sel()->GetSampleRateRange(&min, &max, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(min, 44100u);
    EXPECT_EQ(max, 48000u);
    // Neither clock offers 96000, so the rate is refused after both inputs were tried.
    EXPECT_EQ(Sel()->SetSampleRate(96000), STATUS_NOT_SUPPORTED);
}

TEST_F(Selector, AnInputAlreadySelectedIsNotWrittenAgain)
{
    AnswerRanges({{44100, 44100, 0}}, {{48000, 48000, 0}});
    // Pin 2 is already the one that offers 48000, so the rate goes to the clock and the selector
    // is left as it is.
    AnswerPin({0x02});
    rig.Device().Script({.bmRequestType = 0x21}, ScriptedAnswer::Replace({}), UsbDevice::kForever);
    ASSERT_EQ(Sel()->SetSampleRate(48000), STATUS_SUCCESS);
    EXPECT_EQ(SelectorWrites(), 0u);
    // A selection that cannot be read is written.
    rig.Device().ClearScripts();
    rig.Device().ClearSetupLog();
    AnswerRanges({{44100, 44100, 0}}, {{48000, 48000, 0}});
    rig.Device().Script(ClassIn(0x01, 0x01, kSelector), ScriptedAnswer::Stall(), UsbDevice::kForever);
    rig.Device().Script({.bmRequestType = 0x21}, ScriptedAnswer::Replace({}), UsbDevice::kForever);
    // With the current pin unknown the model cannot tell that the switch is needless, so it writes
    // the pin.
    ASSERT_EQ(Sel()->SetSampleRate(48000), STATUS_SUCCESS);
    EXPECT_EQ(SelectorWrites(), 1u);
}

TEST_F(Selector, AReadOnlySelectorTakesRatesOfTheInputItSelects)
{
    // Pin 1 is selected and every write to the selector stalls; the clocks take their rates.
    AnswerRanges({{44100, 48000, 3900}}, {{96000, 96000, 0}});
    AnswerPin({0x01});
    // The narrower match is scripted first, since the general one below would also fit writes to
    // the selector. Rate writes to the clocks do not match this index and fall through to it.
    rig.Device().Script({.bmRequestType = 0x21, .wIndex = uint16_t(kSelector << 8)}, ScriptedAnswer::Stall(),
                        UsbDevice::kForever);
    rig.Device().Script({.bmRequestType = 0x21}, ScriptedAnswer::Replace({}), UsbDevice::kForever);
    ASSERT_EQ(Sel()->SetSampleRate(48000), STATUS_SUCCESS);
    EXPECT_EQ(SelectorWrites(), 0u);
    // A rate only the other input has needs the switch, which the selector refuses.
    EXPECT_FALSE(NT_SUCCESS(Sel()->SetSampleRate(96000)));
    // One write in all: the attempt for 96000 was sent and stalled, while the 48000 before it
    // needed none.
    EXPECT_EQ(SelectorWrites(), 1u);
}

TEST_F(Selector, RangesUniteOnlyTheInputsThatHaveARate)
{
    struct Case
    {
        const char* name;
        std::vector<Subrange> first;
        std::vector<Subrange> second;
        NTSTATUS status;
        ULONG min;
        ULONG max;
    };
    // An input without subranges is left out, not counted as 0 Hz. With the first one empty the
    // minimum is 88200 and not 0. When neither has a subrange the call fails and the markers of 7
    // stay.
    const Case cases[] = {
        {"both inputs", {{44100, 48000, 3900}}, {{88200, 96000, 7800}}, STATUS_SUCCESS, 44100, 96000},
        {"first without a subrange", {}, {{88200, 96000, 7800}}, STATUS_SUCCESS, 88200, 96000},
        {"last without a subrange", {{44100, 48000, 3900}}, {}, STATUS_SUCCESS, 44100, 48000},
        {"neither has a subrange", {}, {}, STATUS_NOT_SUPPORTED, 7, 7},
    };
    for (const Case& c : cases)
    {
        rig.Device().ClearScripts();
        AnswerRanges(c.first, c.second);
        ULONG min = 7, max = 7;
        EXPECT_EQ(Sel()->GetSampleRateRange(&min, &max, 0, 0xFFFFFFFF), c.status) << c.name;
        EXPECT_EQ(min, c.min) << c.name;
        EXPECT_EQ(max, c.max) << c.name;
    }
}

// A selector with one input, the second clock. The first clock is still in the device but cannot
// be reached through the selector.
class SingleInputSelector : public Selector
{
protected:
    SingleInputSelector() : Selector({kSecondClock}) {}
};

TEST_F(SingleInputSelector, AnswersPinOneWithoutARequest)
{
    ULONG pin = 0;
    ASSERT_EQ(Sel()->GetSelector(&pin), STATUS_SUCCESS);
    EXPECT_EQ(pin, 1u);
    // With one input there is nothing to choose, so pin 1 is known without asking the device.
    EXPECT_TRUE(rig.Device().SetupLog().empty());
    rig.Device().Script(ClassIn(0x01, 0x01, kSecondClock), ScriptedAnswer::Replace(Le32(96000)));
    ULONG rate = 0;
    ASSERT_EQ(Sel()->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);
    // Its one input is always selected: a rate change never writes it.
    rig.Device().Script(ClassIn(0x02, 0x01, kSecondClock), ScriptedAnswer::Replace(Range({{48000, 48000, 0}})),
                        UsbDevice::kForever);
    rig.Device().Script({.bmRequestType = 0x21}, ScriptedAnswer::Replace({}), UsbDevice::kForever);
    ASSERT_EQ(Sel()->SetSampleRate(48000), STATUS_SUCCESS);
    EXPECT_EQ(SelectorWrites(), 0u);
}

TEST(ClockSelector, AnInputNamingNoClockIsNotSupported)
{
    std::vector<Bytes> entities = audio_rig::Entities20();
    // The second input names a feature unit: an entity that exists but is not a clock.
    const uint8_t inputs[] = {kClock, kRenderFu};
    entities.insert(entities.begin() + 1, ClockSelector20(kSelector, inputs));
    Rig odd(MakeDevice(Function20(entities, {})));
    ASSERT_EQ(odd.Init(), STATUS_SUCCESS);
    auto* selector = static_cast<CUSBAudioClockSelector*>(odd.Model().FindClock(kSelector));
    // Pin 2 is within the two inputs, so reading the selector succeeds. The failure comes a step
    // later, when the input turns out to be no clock, and it is NOT_SUPPORTED instead of a
    // protocol error.
    odd.Device().Script(ClassIn(0x01, 0x01, kSelector), ScriptedAnswer::Replace({0x02}));
    ULONG rate = 0;
    EXPECT_EQ(selector->GetSampleRate(&rate), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(selector->IsValid());
    EXPECT_EQ(selector->GetSelector(nullptr), STATUS_INVALID_PARAMETER);
}

TEST(ClockSelector, ASupportQuestionGoesPastAnInputNamingNoClock)
{
    std::vector<Bytes> entities = audio_rig::Entities20();
    // The input that names no clock stands first, so kClock is reached only if the search goes on
    // past it.
    const uint8_t inputs[] = {0x66, kClock};
    entities.insert(entities.begin() + 1, ClockSelector20(kSelector, inputs));
    Rig odd(MakeDevice(Function20(entities, {})));
    ASSERT_EQ(odd.Init(), STATUS_SUCCESS);
    odd.Device().Script(ClassIn(0x02, 0x01, kClock), ScriptedAnswer::Replace(Range({{48000, 48000, 0}})),
                        UsbDevice::kForever);
    EXPECT_EQ(odd.Model().FindClock(kSelector)->IsSampleRateSupported(48000), STATUS_SUCCESS);
    // Setting and reading ranges stop at it.
    EXPECT_EQ(odd.Model().FindClock(kSelector)->SetSampleRate(48000), STATUS_NOT_SUPPORTED);
    ULONG min = 0, max = 0;
    EXPECT_EQ(odd.Model().FindClock(kSelector)->GetSampleRateRange(&min, &max, 0, 0xFFFFFFFF), STATUS_NOT_SUPPORTED);
}

// ---- Feature units ----

TEST_F(Entities20, Class20FeatureUnitControlsAndRequests)
{
    CUSBAudioFeatureUnit* unit = Unit(kRenderFu);
    // bLength 18: master and two channels.
    EXPECT_EQ(unit->GetChannelCount(), 3u);
    EXPECT_TRUE(unit->HasControl(0, CUSBAudioFeatureUnit::ControlMute, CUSBAudioFeatureUnit::AccessWrite));
    EXPECT_FALSE(unit->HasControl(1, CUSBAudioFeatureUnit::ControlMute, CUSBAudioFeatureUnit::AccessRead));
    EXPECT_TRUE(unit->HasControl(2, CUSBAudioFeatureUnit::ControlVolume, CUSBAudioFeatureUnit::AccessRead));
    EXPECT_FALSE(unit->HasControl(3, CUSBAudioFeatureUnit::ControlVolume, CUSBAudioFeatureUnit::AccessRead));
    EXPECT_TRUE(unit->HasControlOnAnyChannel(CUSBAudioFeatureUnit::ControlMute));
    EXPECT_FALSE(unit->HasControlOnAnyChannel(5));
    // Controls past the 32-bit word have no bits.
    EXPECT_FALSE(unit->HasControl(0, 16, CUSBAudioFeatureUnit::AccessRead));
    EXPECT_FALSE(unit->HasControl(0, 40, CUSBAudioFeatureUnit::AccessWrite));

    CUSBAudioCL& model = rig.Model();
    rig.Device().Script(ClassIn(0x01, 0x02, kRenderFu), ScriptedAnswer::Replace({0x00, 0xF6}), 1); // -10 dB
    SHORT volume = 0;
    ASSERT_EQ(model.GetVolume(unit, 1, &volume), STATUS_SUCCESS);
    // The bytes 00 F6 are 0xF600, which as a signed 16-bit number is -2560. Volumes are in steps
    // of 1/256 dB.
    EXPECT_EQ(volume, -10 * 256);
    // Class 2.0 answers with the whole range at once: a count of 1, then minimum 0x8100 (-127 dB),
    // maximum 0 and step 0x0100 (1 dB), two bytes each and 8 in all. Entities10 needs three
    // requests for the same.
    rig.Device().Script(ClassIn(0x02, 0x02, kRenderFu), ScriptedAnswer::Replace({1, 0, 0x00, 0x81, 0, 0, 0, 1}), 1);
    SHORT min = 0, max = 0, res = 0;
    ASSERT_EQ(model.GetVolumeRange(unit, 2, &min, &max, &res), STATUS_SUCCESS);
    EXPECT_EQ(min, SHORT(0x8100));
    EXPECT_EQ(max, 0);
    EXPECT_EQ(res, 256);
    rig.Device().Script({.bmRequestType = 0x21}, ScriptedAnswer::Replace({}), UsbDevice::kForever);
    EXPECT_EQ(model.SetMute(unit, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(model.SetVolume(unit, 2, -256), STATUS_SUCCESS);
    auto log = rig.Device().SetupLog();
    ASSERT_EQ(log.size(), 4u);
    // In wValue the high byte is the control selector and the low byte the channel: 0x0201 is
    // volume on channel 1.
    EXPECT_EQ(log[0].setup, Packet(0xA1, 0x01, 0x0201, kRenderFu << 8, 2));
    EXPECT_EQ(log[1].setup, Packet(0xA1, 0x02, 0x0202, kRenderFu << 8, 8));
    EXPECT_EQ(log[2].setup, Packet(0x21, 0x01, 0x0100, kRenderFu << 8, 1));
    EXPECT_EQ(log[2].data, Bytes{1});
    EXPECT_EQ(log[3].setup, Packet(0x21, 0x01, 0x0202, kRenderFu << 8, 2));
    // -256 is 0xFF00, sent low byte first.
    EXPECT_EQ(log[3].data, (Bytes{0x00, 0xFF}));

    // Refused before anything is sent: an undeclared control, a channel past the count, a unit
    // that is not there.
    rig.Device().ClearSetupLog();
    UCHAR mute = 0;
    EXPECT_EQ(model.GetMute(unit, 1, &mute), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(model.GetVolume(unit, 3, &volume), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(model.GetVolume(nullptr, 0, &volume), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(model.SetMute(nullptr, 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit->ControlRequest(0, CUSBAudioFeatureUnit::ControlVolume, 0x80, 0x01, &mute, 1), STATUS_NOT_SUPPORTED);
    // The refusals are decided from the descriptors, so not one of these calls may reach the
    // device.
    EXPECT_TRUE(rig.Device().SetupLog().empty());
}

TEST_F(Entities20, ShortOrEmptyFeatureUnitAnswersFail)
{
    CUSBAudioFeatureUnit* unit = Unit(kRenderFu);
    // One byte where a volume needs two. The marker 77 must stay, or the half answer would pass
    // for a volume.
    rig.Device().Script(ClassIn(0x01, 0x02, kRenderFu), ScriptedAnswer::Replace({0x00}), 1);
    SHORT volume = 77;
    EXPECT_EQ(rig.Model().GetVolume(unit, 0, &volume), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(volume, 77);
    // A RANGE reply without a subrange, and one cut short.
    SHORT min = 0, max = 0, res = 0;
    // The count is 0 but six more bytes follow, as many as one subrange has. They must not be
    // taken for a range.
    rig.Device().Script(ClassIn(0x02, 0x02, kRenderFu), ScriptedAnswer::Replace({0, 0, 1, 2, 3, 4, 5, 6}), 1);
    EXPECT_FALSE(NT_SUCCESS(rig.Model().GetVolumeRange(unit, 0, &min, &max, &res)));
    rig.Device().Script(ClassIn(0x02, 0x02, kRenderFu), ScriptedAnswer::Short(4), 1);
    EXPECT_FALSE(NT_SUCCESS(rig.Model().GetVolumeRange(unit, 0, &min, &max, &res)));
}

// A class 1.0 device on full speed, with its own feature unit so that a control in the second byte
// of the bitmap can be tested.
class Entities10 : public testing::Test
{
protected:
    static Bytes Config()
    {
        // Qualified because the plain name means this fixture; the function gives the common
        // entity list, in which the feature unit at index 1 is replaced.
        std::vector<Bytes> entities = audio_rig::Entities10();
        // bControlSize 2; master: mute, volume and control 8 (bytes 0x03, 0x01); channels 1-2: volume.
        const uint32_t controls[] = {0x0103, 0x0002, 0x0002};
        entities[1] = FeatureUnit10(kRenderFu, kUsbIn, 2, controls);
        return Function10(entities, {{.number = 1}});
    }
    Entities10() : rig(MakeDevice(Config(), Speed::Full))
    {
        EXPECT_EQ(rig.Init(), STATUS_SUCCESS);
        rig.Device().ClearSetupLog();
    }
    CUSBAudioFeatureUnit* Unit() { return static_cast<CUSBAudioFeatureUnit*>(rig.Model().FindEntity(kRenderFu)); }

    Rig rig;
};

TEST_F(Entities10, FeatureUnitControlsAreOneBitEach)
{
    CUSBAudioFeatureUnit* unit = Unit();
    EXPECT_EQ(unit->GetChannelCount(), 3u);
    // Class 1.0 has a single bit for each control, so read and write access get the same answer.
    // Class 2.0 keeps them apart with two bits.
    EXPECT_TRUE(unit->HasControl(0, 0, CUSBAudioFeatureUnit::AccessRead));
    EXPECT_TRUE(unit->HasControl(0, 1, CUSBAudioFeatureUnit::AccessWrite));
    EXPECT_TRUE(unit->HasControl(0, 8, CUSBAudioFeatureUnit::AccessRead));
    // Control 9 lies inside the 16-bit map, but its bit is clear. Controls 32 and 200 below lie
    // beyond any bit the map could have and must be refused without a look at it.
    EXPECT_FALSE(unit->HasControl(0, 9, CUSBAudioFeatureUnit::AccessRead));
    EXPECT_FALSE(unit->HasControl(1, 0, CUSBAudioFeatureUnit::AccessRead));
    EXPECT_FALSE(unit->HasControl(0, 32, CUSBAudioFeatureUnit::AccessRead));
    EXPECT_FALSE(unit->HasControl(0, 200, CUSBAudioFeatureUnit::AccessRead));
    EXPECT_TRUE(unit->IsRequestValid(1, 4, 2));
    EXPECT_FALSE(unit->IsRequestValid(1, 2, 8));
    EXPECT_FALSE(unit->IsRequestValid(0, 1, 2));
}

TEST_F(Entities10, VolumeRangeIsThreeRequestsAndTheFirstFailureEndsIt)
{
    // Class 1.0 has separate requests for minimum (0x82), maximum (0x83) and resolution (0x84).
    // Each is scripted with its own value, so results that were mixed up would show.
    rig.Device().Script({.bmRequestType = 0xA1, .bRequest = 0x82}, ScriptedAnswer::Replace({0x00, 0x80}), 1);
    rig.Device().Script({.bmRequestType = 0xA1, .bRequest = 0x83}, ScriptedAnswer::Replace({0x00, 0x00}), 1);
    rig.Device().Script({.bmRequestType = 0xA1, .bRequest = 0x84}, ScriptedAnswer::Replace({0x80, 0x00}), 1);
    // The maximum starts at 1 because 0 is the expected answer; a zero found afterwards must have
    // come from the device.
    SHORT min = 0, max = 1, res = 0;
    ASSERT_EQ(rig.Model().GetVolumeRange(Unit(), 1, &min, &max, &res), STATUS_SUCCESS);
    EXPECT_EQ(min, SHORT(0x8000));
    EXPECT_EQ(max, 0);
    EXPECT_EQ(res, 128);
    EXPECT_EQ(Sent(rig.Device()), (std::vector<SetupPacket>{Packet(0xA1, 0x82, 0x0201, kRenderFu << 8, 2),
                                                            Packet(0xA1, 0x83, 0x0201, kRenderFu << 8, 2),
                                                            Packet(0xA1, 0x84, 0x0201, kRenderFu << 8, 2)}));

    rig.Device().ClearSetupLog();
    rig.Device().Script({.bmRequestType = 0xA1, .bRequest = 0x82}, ScriptedAnswer::Replace({0x00, 0x80}), 1);
    rig.Device().Script({.bmRequestType = 0xA1, .bRequest = 0x83}, ScriptedAnswer::Stall(), 1);
    EXPECT_FALSE(NT_SUCCESS(rig.Model().GetVolumeRange(Unit(), 1, &min, &max, &res)));
    // Minimum and the stalled maximum. The resolution is no longer asked for once one of the three
    // has failed.
    EXPECT_EQ(rig.Device().SetupLog().size(), 2u);
}

TEST_F(Entities10, MuteAndVolumeUseTheDirectionInTheRequestCode)
{
    // In class 1.0 reading the current value is request 0x81 and writing it 0x01. Class 2.0 uses
    // 0x01 for both and leaves the direction to bmRequestType.
    rig.Device().Script({.bmRequestType = 0xA1, .bRequest = 0x81}, ScriptedAnswer::Replace({0x01}), 1);
    rig.Device().Script({.bmRequestType = 0x21, .bRequest = 0x01}, ScriptedAnswer::Replace({}), 1);
    UCHAR mute = 0;
    ASSERT_EQ(rig.Model().GetMute(Unit(), 0, &mute), STATUS_SUCCESS);
    EXPECT_EQ(mute, 1);
    ASSERT_EQ(rig.Model().SetVolume(Unit(), 2, 0x0100), STATUS_SUCCESS);
    EXPECT_EQ(Sent(rig.Device()), (std::vector<SetupPacket>{Packet(0xA1, 0x81, 0x0100, kRenderFu << 8, 1),
                                                            Packet(0x21, 0x01, 0x0202, kRenderFu << 8, 2)}));
}

TEST_F(Entities10, TerminalsHaveNoClockOrControls)
{
    auto* terminal = static_cast<CUSBAudioTerminal*>(rig.Model().FindEntity(kUsbIn));
    // Class 1.0 terminals name no clock and declare no controls. The model answers with null, -1
    // or 0, and the empty log below shows that it does not ask the device.
    EXPECT_EQ(terminal->GetClock(), nullptr);
    EXPECT_EQ(terminal->GetClockSourceID(), -1);
    EXPECT_EQ(terminal->GetControls(), 0u);
    EXPECT_EQ(terminal->IsConnected(), -1);
    EXPECT_TRUE(rig.Device().SetupLog().empty());
}

// ---- Terminals ----

TEST(Terminal, ConnectorStateIsReadOnlyWhereTheControlIsDeclared)
{
    struct Case
    {
        uint16_t controls;
        bool present;
    };
    // Field 1 and 3 declare the connector; 2 (bits 10) is invalid and reads as absent.
    const Case cases[] = {{0x0000, false}, {0x0004, true}, {0x000C, true}, {0x0008, false}};
    // The connector control has bits 2 and 3 of the control word: 0x0004 is 01, read-only, and
    // 0x000C is 11, readable and writable. 0x0008 is 10, which the format does not allow.
    for (const Case& c : cases)
    {
        std::vector<Bytes> entities = audio_rig::Entities20();
        entities[4] = InputTerminal20({.id = kLineIn,
                                       .terminalType = audio::kTerminalLineConnector,
                                       .clockSourceId = kClock,
                                       .controls = c.controls});
        Rig rig(MakeDevice(Function20(entities, {})));
        ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
        auto* terminal = static_cast<CUSBAudioTerminal*>(rig.Model().FindEntity(kLineIn));
        EXPECT_EQ(terminal->HasControl(CUSBAudioTerminal::ControlConnector), c.present) << c.controls;
        rig.Device().ClearSetupLog();
        // Scripted for the absent cases as well: if the model asked there, it would get
        // "connected" instead of the expected -1.
        rig.Device().Script(ClassIn(0x01, 0x02, kLineIn), ScriptedAnswer::Replace({2, 3, 0, 0, 0, 0}), 1);
        EXPECT_EQ(terminal->IsConnected(), c.present ? 1 : -1) << c.controls;
        if (!c.present)
        {
            EXPECT_TRUE(rig.Device().SetupLog().empty());
            continue;
        }
        // Selector 2 in the high byte of wValue, the terminal in wIndex, and six bytes: the
        // channel count, four bytes of channel positions and a string index.
        EXPECT_EQ(rig.Device().SetupLog()[0].setup, Packet(0xA1, 0x01, 0x0200, kLineIn << 8, 6));
        // The channel count decides: with 0 channels nothing is plugged in, even though the
        // position bytes still say 3.
        rig.Device().Script(ClassIn(0x01, 0x02, kLineIn), ScriptedAnswer::Replace({0, 3, 0, 0, 0, 0}), 1);
        EXPECT_EQ(terminal->IsConnected(), 0);
        // Two bytes of six are no usable answer. The state is then unknown, -1, although the first
        // byte alone would say connected.
        rig.Device().Script(ClassIn(0x01, 0x02, kLineIn), ScriptedAnswer::Replace({2, 3}), 1);
        EXPECT_EQ(terminal->IsConnected(), -1);
        // Controls 4 and 5 have no field in the low byte.
        EXPECT_FALSE(terminal->HasControl(4));
        EXPECT_FALSE(terminal->HasControl(6));
    }
}

TEST_F(Entities20, NamesAreWrittenTerminatedAndCut)
{
    // Exactly large enough for the longest name here: "ClockSource(16)" has 15 characters and the
    // terminator takes the last byte. The number is the entity id in decimal, 16 for 0x10.
    char name[16];
    EXPECT_EQ(rig.Model().FindEntity(kUsbIn)->GetName(name, sizeof(name)), STATUS_SUCCESS);
    EXPECT_STREQ(name, "IT(1)");
    EXPECT_EQ(rig.Model().FindEntity(kSpeaker)->GetName(name, sizeof(name)), STATUS_SUCCESS);
    EXPECT_STREQ(name, "OT(3)");
    EXPECT_EQ(Clock()->GetName(name, sizeof(name)), STATUS_SUCCESS);
    EXPECT_STREQ(name, "ClockSource(16)");
    // A size of 5 leaves room for four characters and the terminator. The cut name is still
    // written and terminated, and the status tells the caller that it is not whole.
    EXPECT_EQ(Unit(kRenderFu)->GetName(name, 5), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(name, "Feat");
    // With size 0 not even the terminator fits, so the call is refused instead of reporting a cut
    // name.
    EXPECT_EQ(Unit(kRenderFu)->GetName(name, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(rig.Model().FindEntity(kSpeaker)->GetSourceID(0), kRenderFu);
    // An input terminal is where a signal path begins, so it has no source to name.
    EXPECT_EQ(rig.Model().FindEntity(kUsbIn)->GetSourceID(0), -1);
}

} // namespace
