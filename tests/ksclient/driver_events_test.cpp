// The driver's events (their kinds, a second driver instance, creation failing at each step),
// the control panel's announcement with and without a driver, the comparison of stored settings,
// and the control panel's start: the exact CreateProcessW call for a good path, waited for or
// not, and every path that must not be started. Every test ends with no handle left open.
#include "driver_events.h"
#include "settings_store.h"

#include "platform/win32/device_io_knobs.h"
#include "platform/win32/event_knobs.h"
#include "platform/win32/programs.h"
#include "tests/ksclient/settings_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using settingstest::Bytes;
using settingstest::Dword;
using settingstest::Text;

// The machine's clock counts in ticks, so a duration in milliseconds is multiplied by this before
// it is compared with a difference of two Now() readings.
constexpr platform::Ticks kMs = platform::kTicksPerMillisecond;

// The tests compare process.OpenHandleCount() with exact numbers, so each helper here must leave
// the count as it found it.
class DriverEvents : public settingstest::SettingsProcess
{
protected:
    // Whether a named event exists (some process holds a handle of it).
    static bool Exists(const WCHAR* name)
    {
        // OpenEventW fails for a missing name where CreateEventW would make the event, so asking
        // never changes the answer.
        HANDLE handle = OpenEventW(SYNCHRONIZE, FALSE, name);
        if (handle == nullptr)
            return false;
        // A handle left open here would keep the event alive by itself, and every later call for
        // that name would report true.
        CloseHandle(handle);
        return true;
    }
    // The zero timeout makes this a poll, but a successful wait on an auto-reset event takes the
    // signal. Asking twice can therefore give true and then false, which is what StaysSignalled
    // relies on.
    static bool Signalled(HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }
    // Set once, then two tests: a manual-reset event stays signalled, an auto-reset one is taken.
    static bool StaysSignalled(HANDLE handle)
    {
        EXPECT_TRUE(SetEvent(handle));
        EXPECT_TRUE(Signalled(handle));
        const bool stays = Signalled(handle);
        // Leaves a manual-reset event non-signalled again, so that a later check sees only signals
        // set after this call.
        ResetEvent(handle);
        return stays;
    }
};

TEST_F(DriverEvents, CreateMakesTheFourEventsNonSignalled)
{
    CDriverEvents events;
    ASSERT_TRUE(events.Create());
    // Slot 0 receives the alive event, slot 1 the settings-changed event and slot 2 the
    // thread-stop event. The busy event is not handed out, so the test reaches it by name.
    HANDLE handles[3] = {};
    ASSERT_TRUE(events.GetHandles(handles));
    EXPECT_TRUE(Exists(DriverBusyEventName));
    // Three named events and the unnamed thread-stop event. The handle that Exists opened on the
    // line before is already closed and does not count.
    EXPECT_EQ(process.OpenHandleCount(), 4u);

    // EVENT_MODIFY_STATE is needed because StaysSignalled calls SetEvent and ResetEvent on this
    // handle; SYNCHRONIZE alone permits only waiting.
    HANDLE busy = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, DriverBusyEventName);
    ASSERT_NE(busy, nullptr);
    for (HANDLE handle : {busy, handles[0], handles[1], handles[2]})
        EXPECT_FALSE(Signalled(handle));
    EXPECT_TRUE(StaysSignalled(busy));
    EXPECT_TRUE(StaysSignalled(handles[0]));  // alive: manual reset
    EXPECT_FALSE(StaysSignalled(handles[1])); // settings changed: auto reset
    EXPECT_FALSE(StaysSignalled(handles[2])); // thread stop: auto reset
    // Has to go before the checks after events.Close(): it would count as an open handle and keep
    // the busy event's name in existence.
    CloseHandle(busy);

    // The copies are the named alive and changed events and an unnamed third one.
    HANDLE alive = OpenEventW(SYNCHRONIZE, FALSE, DriverAliveEventName);
    HANDLE changed = OpenEventW(SYNCHRONIZE, FALSE, SettingsChangedEventName);
    ASSERT_NE(alive, nullptr);
    ASSERT_NE(changed, nullptr);
    // StaysSignalled left all three copies non-signalled, so what shows through the two named
    // handles below can only come from these two calls. Slot 2 is left alone and must stay quiet.
    SetEvent(handles[0]);
    SetEvent(handles[1]);
    EXPECT_TRUE(Signalled(alive));
    EXPECT_TRUE(Signalled(changed));
    EXPECT_FALSE(Signalled(handles[2]));
    CloseHandle(alive);
    CloseHandle(changed);

    events.Close();
    EXPECT_EQ(process.OpenHandleCount(), 0u);
    // The instance refuses to hand out handles once closed, and with the last handle gone the
    // three names vanish too.
    EXPECT_FALSE(events.GetHandles(handles));
    for (const WCHAR* name : {DriverBusyEventName, DriverAliveEventName, SettingsChangedEventName})
        EXPECT_FALSE(Exists(name));
}

TEST_F(DriverEvents, ASecondInstanceOpensTheNamedEventsAsTheyAre)
{
    CDriverEvents first;
    CDriverEvents second;
    ASSERT_TRUE(first.Create());
    HANDLE one[3] = {};
    ASSERT_TRUE(first.GetHandles(one));
    // Set between the two Create calls. The alive event is manual-reset, so the signal lasts, and
    // a second Create that reset the shared event would show at two[0].
    SetEvent(one[0]);
    ASSERT_TRUE(second.Create());
    HANDLE two[3] = {};
    ASSERT_TRUE(second.GetHandles(two));
    EXPECT_TRUE(Signalled(two[0])); // the alive event's state stayed
    SetEvent(one[2]);
    EXPECT_FALSE(Signalled(two[2])); // each instance has its own thread-stop event
    first.Close();
    EXPECT_TRUE(Exists(DriverAliveEventName)); // the second still holds it
}

TEST_F(DriverEvents, GetHandlesCopiesNothingBeforeCreate)
{
    CDriverEvents events;
    // The slots start with a value that is neither null nor a real event handle, so a refused call
    // that cleared the array would be noticed as well as one that filled it.
    HANDLE handles[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    EXPECT_FALSE(events.GetHandles(handles));
    for (HANDLE handle : handles)
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
}

TEST_F(DriverEvents, TheDestructorClosesTheEvents)
{
    {
        CDriverEvents events;
        ASSERT_TRUE(events.Create());
    }
    // The scope above ended without a call to Close, so the destructor alone has released the four
    // handles.
    EXPECT_EQ(process.OpenHandleCount(), 0u);
    EXPECT_FALSE(Exists(DriverAliveEventName));
}

TEST_F(DriverEvents, CreateAgainReplacesTheHeldSet)
{
    CDriverEvents events;
    ASSERT_TRUE(events.Create());
    ASSERT_TRUE(events.Create());
    // A second Create that kept the first set would leave 4 + 4 = 8 handles.
    EXPECT_EQ(process.OpenHandleCount(), 4u);
}

// The n-th creation fails: nothing of the set stays, and a later Create makes it whole.
TEST_F(DriverEvents, ACreationFailingAtEachStepLeavesNothing)
{
    // One Create makes four events, so steps 1 to 4 let each of its creations fail once, with zero
    // to three events already made before the failure.
    for (ULONG step = 1; step <= 4; ++step)
    {
        SCOPED_TRACE("creation " + std::to_string(step) + " fails");
        // A new instance for each pass: its destructor closes the set made by the last Create of
        // the pass, so the next pass starts from zero handles again.
        CDriverEvents events;
        // The failure strikes once. That is why the Create at the end of the pass can succeed
        // without anything being disarmed first.
        platform::win32::FailCreateEvent(step, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_FALSE(events.Create());
        HANDLE handles[3] = {};
        EXPECT_FALSE(events.GetHandles(handles));
        EXPECT_EQ(process.OpenHandleCount(), 0u) << testing::PrintToString(process.DescribeHandles());
        for (const WCHAR* name : {DriverBusyEventName, DriverAliveEventName, SettingsChangedEventName})
            EXPECT_FALSE(Exists(name));
        EXPECT_TRUE(events.Create());
    }
}

TEST_F(DriverEvents, NotifyWithoutADriverCreatesNothing)
{
    // An announcement may open the events but not create them, because an event made here would
    // make it look as if a driver existed.
    EXPECT_EQ(NotifySettingsChanged(), 0);
    EXPECT_FALSE(Exists(DriverAliveEventName));
    EXPECT_FALSE(Exists(SettingsChangedEventName));
    EXPECT_EQ(process.OpenHandleCount(), 0u);
}

TEST_F(DriverEvents, NotifyWithTheAliveEventAloneSetsNothing)
{
    // Manual-reset and already set, so everything about the alive event is in order and only the
    // changed event is missing. That must be enough for a result of 0.
    HANDLE alive = CreateEventW(nullptr, TRUE, TRUE, DriverAliveEventName);
    ASSERT_NE(alive, nullptr);
    EXPECT_EQ(NotifySettingsChanged(), 0);
    EXPECT_FALSE(Exists(SettingsChangedEventName));
    CloseHandle(alive);
}

// The control panel runs in a process of its own; the driver's settings thread has set the
// alive event, or has ended and reset it: either way the change is announced.
TEST_F(DriverEvents, NotifyFromAnotherProcessSetsTheChangedEvent)
{
    for (bool alive : {true, false})
    {
        SCOPED_TRACE(alive ? "alive event set" : "alive event reset");
        CDriverEvents events;
        ASSERT_TRUE(events.Create());
        HANDLE handles[3] = {};
        ASSERT_TRUE(events.GetHandles(handles));
        if (alive)
            SetEvent(handles[0]);
        // Named events are shared between the two processes while handles are counted for each, so
        // a handle left behind by NotifySettingsChanged would show in the panel's count, apart
        // from the driver's four.
        platform::km::Process& panel = machine.Kernel().CreateProcess("panel");
        {
            // The panel is the calling process only inside this block. The checks after it use the
            // driver's own handles and so belong outside.
            platform::km::ProcessScope inPanel(panel);
            EXPECT_NE(NotifySettingsChanged(), 0);
            EXPECT_EQ(panel.OpenHandleCount(), 0u);
        }
        EXPECT_TRUE(Signalled(handles[1]));
        EXPECT_EQ(Signalled(handles[0]), alive); // its state is not touched
    }
}

// Three announcements before the settings thread wakes: one wake-up of its auto-reset wait.
TEST_F(DriverEvents, SeveralNotifiesGiveOneWakeUp)
{
    CDriverEvents events;
    ASSERT_TRUE(events.Create());
    HANDLE handles[3] = {};
    ASSERT_TRUE(events.GetHandles(handles));
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(NotifySettingsChanged(), 0);
    // With several handles signalled the wait reports the lowest index. The stop event stands
    // first at index 0 and is not set, so the changed event answers with WAIT_OBJECT_0 + 1.
    HANDLE wait[2] = {handles[2], handles[1]};
    EXPECT_EQ(WaitForMultipleObjects(2, wait, FALSE, 0), WAIT_OBJECT_0 + 1);
    // Setting an event that is already signalled adds nothing, and the first wait took the one
    // signal, so the second finds none.
    EXPECT_EQ(WaitForMultipleObjects(2, wait, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(DriverEvents, NotifyAfterTheLastDriverIsGoneAnnouncesNothing)
{
    {
        CDriverEvents events;
        ASSERT_TRUE(events.Create());
    }
    EXPECT_EQ(NotifySettingsChanged(), 0);
}

// One row for IsSettingChanged: what the settings store holds on top of the defaults, the three
// arguments and the result. PrintTo makes a failing test print the row's name instead of its
// bytes.
struct ChangedCase
{
    const char* name;
    std::vector<std::pair<std::u16string, Bytes>> stored; // REG_DWORD for 4 bytes, else REG_SZ
    LONG id;
    Bytes value;
    // The number of bytes to compare, passed apart from the value because the two may differ: the
    // DEV19 row holds 10 bytes and compares 8.
    ULONG count;
    // 0 when the compared bytes are equal, 1 when they differ, -1 when the comparison cannot be
    // made. A caller must not treat every nonzero result as a change.
    int result;
    friend void PrintTo(const ChangedCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<ChangedCase> ChangedCases()
{
    const std::u16string id63(63, u'I');
    const Bytes id63Value = Text(id63); // 128 bytes with its terminator
    // Rows with nothing stored compare with the defaults, where buffer_size is 2048. DEV12 against
    // DEV19 gives 0 because 8 bytes cover only the four characters DEV1. Zero bytes of a readable
    // value also compare equal, yet the same zero count gives -1 when the selected setting is
    // still the default. The bytes 0, 8 are 0x0800 = 2048 in little-endian order, the very number
    // held, but two bytes are not a readable buffer_size.
    return {
        {"buffer_size as held", {}, SETTING_BUFFER_SIZE, Dword(2048), 4, 0},
        {"buffer_size changed", {}, SETTING_BUFFER_SIZE, Dword(1024), 4, 1},
        {"sampling_rate changed", {{u"sampling_rate", Dword(48000)}}, SETTING_SAMPLING_RATE, Dword(44100), 4, 1},
        {"selected as held", {{u"selected", Text(u"DEV1")}}, SETTING_SELECTED, Text(u"DEV1", false), 8, 0},
        {"selected changed", {{u"selected", Text(u"DEV2")}}, SETTING_SELECTED, Text(u"DEV1", false), 8, 1},
        {"only the first count bytes", {{u"selected", Text(u"DEV12")}}, SETTING_SELECTED, Text(u"DEV19", false), 8, 0},
        {"held empty, stored longer", {{u"selected", Text(u"DEV1")}}, SETTING_SELECTED, Bytes{}, 0, 0},
        {"count of 128", {{u"selected", Text(id63)}}, SETTING_SELECTED, id63Value, 128, 0},
        {"count above 128", {{u"selected", Text(id63)}}, SETTING_SELECTED, Bytes(129, 0), 129, -1},
        {"unreadable: the default selected", {}, SETTING_SELECTED, Text(u"", false), 0, -1},
        {"unreadable: buffer_size of 2 bytes",
         {{u"buffer_size", Bytes{0, 8}}},
         SETTING_BUFFER_SIZE,
         Dword(2048),
         4,
         -1},
    };
}

class SettingChanged : public DriverEvents, public testing::WithParamInterface<ChangedCase>
{
};

TEST_P(SettingChanged, ComparesTheStoredSettingWithTheHeldValue)
{
    const ChangedCase& c = GetParam();
    // The defaults come first so that the row's entries replace single values and the rest stay at
    // known ones.
    ASSERT_EQ(CreateDefaultSettings(), 1);
    // The registry type follows the name and not the length: everything but selected is stored as
    // REG_DWORD, so the two-byte buffer_size has the right type and the wrong size.
    for (const auto& [name, data] : c.stored)
        Store(name, name == u"selected" ? REG_SZ : REG_DWORD, data);
    // An empty held value goes in as null with count 0, since data() of an empty vector need not
    // return any particular pointer.
    EXPECT_EQ(CDriverEvents::IsSettingChanged(c.id, c.value.empty() ? nullptr : c.value.data(), c.count), c.result);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "count of 128"
// becomes count_of_128. Two rows must still differ after the replacement, as duplicate names are
// rejected.
INSTANTIATE_TEST_SUITE_P(Cases, SettingChanged, testing::ValuesIn(ChangedCases()),
                         [](const testing::TestParamInfo<ChangedCase>& info) {
                             std::string name;
                             // The cast to unsigned char matters because isalnum is undefined for
                             // negative values, which a plain char can hold.
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// ---- The control panel's start

constexpr std::u16string_view kPanelPath = u"C:\\Program Files\\ZOLVA\\MV-K72RT\\ZolvaPanel.exe";

class LaunchControlPanel : public DriverEvents
{
protected:
    // The panel program: runs `runMs` of machine time, then ends.
    void RegisterPanel(std::u16string_view path, DWORD runMs)
    {
        // The program reads the fixture through this when it runs, so the fixture has to outlive
        // it. A test that does not wait for the panel calls LetThePanelEnd for that reason.
        platform::win32::RegisterProgram(path, [this, runMs](const std::u16string&) {
            Sleep(runMs);
            ended->store(true);
            return 0;
        });
    }
    void ExpectOneGoodCall(std::u16string_view path)
    {
        const auto calls = platform::win32::CreateProcessCalls();
        ASSERT_EQ(calls.size(), 1u);
        const auto& call = calls[0];
        // The path travels as the application name with no command line. CreateProcessW then takes
        // it whole, where an unquoted command line would be tried piece by piece at its spaces,
        // beginning with C:\Program.exe.
        EXPECT_EQ(call.applicationName, std::u16string(path));
        EXPECT_EQ(call.commandLine, std::nullopt);
        // An inherited copy of an event handle would keep the driver's events alive for as long as
        // the panel runs.
        EXPECT_EQ(call.inheritHandles, FALSE);
        EXPECT_EQ(call.creationFlags, DWORD(CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS));
        EXPECT_FALSE(call.environment);
        EXPECT_EQ(call.currentDirectory, std::nullopt);
        EXPECT_EQ(call.startupInfoSize, DWORD(sizeof(STARTUPINFOW)));
        EXPECT_TRUE(call.started);
    }
    // Lets a panel that still runs end before the machine goes.
    void LetThePanelEnd()
    {
        // The limit is machine time and far above the 1000 ms that the panels still running at
        // this point were given.
        EXPECT_TRUE(machine.RunUntil([this] { return ended->load(); }, 5000 * kMs));
    }

    // Atomic because the panel's program sets it while the test reads it. GoogleTest builds a new
    // fixture for each test, so it starts out false.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(LaunchControlPanel, WaitedForReturnsOnceThePanelHasEnded)
{
    StoreControlPanel(REG_SZ, Text(kPanelPath));
    RegisterPanel(kPanelPath, 120);
    const platform::Ticks start = machine.Clock().Now();
    EXPECT_EQ(CDriverEvents::LaunchControlPanel(TRUE), 1);
    EXPECT_TRUE(ended->load());
    // Only a lower bound: the wait polls, so it may notice the panel's end somewhat later than 120
    // ms.
    EXPECT_GE(machine.Clock().Now() - start, 120 * kMs);
    ExpectOneGoodCall(kPanelPath);
    EXPECT_EQ(process.OpenHandleCount(), 0u);
}

// The ASIO driver's call: the panel runs on by itself, and no handle of it stays behind.
TEST_F(LaunchControlPanel, NotWaitedForReturnsAtOnceWithItsHandlesClosed)
{
    StoreControlPanel(REG_SZ, Text(kPanelPath));
    RegisterPanel(kPanelPath, 1000);
    const platform::Ticks start = machine.Clock().Now();
    EXPECT_EQ(CDriverEvents::LaunchControlPanel(FALSE), 1);
    // Equality, not a small bound: without waiting the call must not let any machine time pass,
    // not even one sleep.
    EXPECT_EQ(machine.Clock().Now(), start);
    EXPECT_FALSE(ended->load());
    ExpectOneGoodCall(kPanelPath);
    EXPECT_EQ(process.OpenHandleCount(), 0u);
    LetThePanelEnd();
}

// A failed wait ends the polling at once (the panel still runs), the handles closed.
TEST_F(LaunchControlPanel, AFailedWaitStopsThePolling)
{
    StoreControlPanel(REG_SZ, Text(kPanelPath));
    RegisterPanel(kPanelPath, 1000);
    platform::win32::FailNextWaits(1, ERROR_INVALID_HANDLE);
    const platform::Ticks start = machine.Clock().Now();
    // The panel was started, so the result stays 1 although the wait for it failed.
    EXPECT_EQ(CDriverEvents::LaunchControlPanel(TRUE), 1);
    // Far below the panel's 1000 ms, so the call cannot have waited for its end.
    EXPECT_LT(machine.Clock().Now() - start, 50 * kMs);
    EXPECT_FALSE(ended->load());
    EXPECT_EQ(process.OpenHandleCount(), 0u);
    LetThePanelEnd();
}

TEST_F(LaunchControlPanel, TakesAnyDriveLetterAndTheExtensionInEitherCase)
{
    // Three characters of root, 120 of name and 4 of extension make 127. With the terminator that
    // is 128 characters or 256 bytes, the longest path accepted; RefusedCases has the one that is
    // a character longer.
    const std::u16string longest = u"D:\\" + std::u16string(127 - 3 - 4, u'p') + u".exe"; // 127 characters
    for (std::u16string path : {std::u16string(u"d:\\ZOLVA\\PANEL.EXE"), std::u16string(u"Z:\\p.Exe"), longest})
    {
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        StoreControlPanel(REG_SZ, Text(path));
        RegisterPanel(path, 10);
        // The loop shares one fixture, so the flag from the previous path has to be cleared or the
        // check after the launch would prove nothing.
        ended->store(false);
        // The record of calls grows over the loop, so each pass looks for exactly one more entry
        // than before.
        const size_t before = platform::win32::CreateProcessCalls().size();
        EXPECT_EQ(CDriverEvents::LaunchControlPanel(TRUE), 1);
        EXPECT_TRUE(ended->load());
        const auto calls = platform::win32::CreateProcessCalls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().applicationName, path);
        EXPECT_TRUE(calls.back().started);
    }
}

struct RefusedCase
{
    const char* name;
    std::optional<Bytes> stored = std::nullopt; // the 64-bit view's value; none: no setup key there
    ULONG type = REG_SZ;
    std::optional<Bytes> stored32 = std::nullopt; // the 32-bit view's value
    // A result of 1 does not mean that the panel started: a path that was read but refused gives 1
    // as well, and so does a missing file. 0 means that no usable value could be read, so the
    // recorded calls have to tell whether anything was tried.
    int result = 1;
    bool tried = false; // CreateProcessW was called (and found no program)
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<RefusedCase> RefusedCases()
{
    // Text adds the terminator here; the row without one calls Text directly.
    auto path = [](std::u16string_view text) { return std::optional<Bytes>(Text(text)); };
    // Rows with result 0 fail while the value is read, by type, registry view, missing terminator
    // or size; the others are read and then refused for their form. C:\.exe has nothing between
    // root and extension. In the last row 3 + 121 + 4 = 128 characters need 129 with the
    // terminator, or 258 bytes, two more than the 256 that fit.
    return {
        {.name = "relative", .stored = path(u"ZolvaPanel.exe")},
        {.name = "relative to a drive's folder", .stored = path(u"C:ZolvaPanel.exe")},
        {.name = "rooted without a drive", .stored = path(u"\\Program Files\\ZOLVA\\ZolvaPanel.exe")},
        {.name = "UNC", .stored = path(u"\\\\server\\share\\ZolvaPanel.exe")},
        {.name = "a device path", .stored = path(u"\\\\?\\C:\\Program Files\\ZOLVA\\MV-K72RT\\ZolvaPanel.exe")},
        {.name = "a local device path", .stored = path(u"\\\\.\\C:\\Program Files\\ZOLVA\\MV-K72RT\\ZolvaPanel.exe")},
        {.name = "forward slashes", .stored = path(u"C:/Program Files/ZOLVA/MV-K72RT/ZolvaPanel.exe")},
        {.name = "not a program", .stored = path(u"C:\\Program Files\\ZOLVA\\MV-K72RT\\ZolvaPanel.bat")},
        {.name = "exe not at the end", .stored = path(u"C:\\Program Files\\ZOLVA\\MV-K72RT\\ZolvaPanel.exe.txt")},
        {.name = "no file name", .stored = path(u"C:\\.exe")},
        {.name = "empty", .stored = path(u"")},
        {.name = "a missing file", .stored = path(u"C:\\Program Files\\ZOLVA\\MV-K72RT\\Missing.exe"), .tried = true},
        {.name = "REG_EXPAND_SZ", .stored = path(kPanelPath), .type = REG_EXPAND_SZ, .result = 0},
        {.name = "REG_BINARY", .stored = path(kPanelPath), .type = REG_BINARY, .result = 0},
        {.name = "only in the 32-bit view", .stored32 = path(kPanelPath), .result = 0},
        {.name = "no setup key", .result = 0},
        {.name = "without its terminator", .stored = Text(kPanelPath, false), .result = 0},
        {.name = "128 characters do not fit",
         .stored = path(u"C:\\" + std::u16string(128 - 3 - 4, u'p') + u".exe"),
         .result = 0},
    };
}

class LaunchRefused : public LaunchControlPanel, public testing::WithParamInterface<RefusedCase>
{
};

TEST_P(LaunchRefused, StartsNothing)
{
    const RefusedCase& c = GetParam();
    // Every path of the table names a program the machine has, but for the missing file.
    RegisterPanel(kPanelPath, 0);
    if (c.stored)
    {
        const Bytes& bytes = *c.stored;
        const std::u16string text(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
        // The stored bytes normally include the terminator, so the empty path is a single null
        // character and is caught by text[0], while c_str() cuts the others to the bare path.
        // Registering that path matters: if it were accepted by mistake the program would run,
        // instead of failing for want of a file.
        if (!text.empty() && text[0] != u'\0' && text.find(u"Missing") == std::u16string::npos)
            RegisterPanel(text.c_str(), 0);
        StoreControlPanel(c.type, bytes);
    }
    // In the one row that uses this, the 64-bit view has no value, so a result of 0 shows that the
    // 32-bit view is not used in its place.
    if (c.stored32)
        StoreControlPanel(REG_SZ, *c.stored32, true);
    EXPECT_EQ(CDriverEvents::LaunchControlPanel(TRUE), c.result);
    const auto calls = platform::win32::CreateProcessCalls();
    // The missing file has a well-formed path, so it passes the checks and fails only inside
    // CreateProcessW.
    if (c.tried)
    {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_FALSE(calls[0].started);
        EXPECT_EQ(calls[0].error, DWORD(ERROR_FILE_NOT_FOUND));
    }
    else
    {
        EXPECT_TRUE(calls.empty());
    }
    EXPECT_FALSE(ended->load());
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchRefused, testing::ValuesIn(RefusedCases()),
                         [](const testing::TestParamInfo<RefusedCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST_F(DriverEvents, ReadControlPanelPathGivesTheBytesRead)
{
    StoreControlPanel(REG_SZ, Text(kPanelPath));
    WCHAR path[128] = {};
    // Holds the buffer's capacity in bytes on the way in, 256 here, and the number of bytes read
    // on the way out.
    DWORD size = sizeof(path);
    EXPECT_TRUE(ReadControlPanelPath(path, &size));
    // The path has 46 characters, so with its terminator 47 * 2 = 94 bytes are reported.
    EXPECT_EQ(size, (kPanelPath.size() + 1) * sizeof(WCHAR));
    EXPECT_EQ(std::u16string(path), kPanelPath);
    // The call above left 94 here, so the capacity has to be restored before the variable is used
    // again.
    size = sizeof(path);
    EXPECT_FALSE(ReadControlPanelPath(nullptr, &size));
    EXPECT_FALSE(ReadControlPanelPath(path, nullptr));
}

} // namespace
