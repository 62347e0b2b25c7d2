// Events, waits and time of the user-mode platform as the system relies on them: named events
// in one machine-wide namespace, auto and manual reset, access checked per handle, the lowest
// index winning a wait, time-outs and Sleep in virtual time, handles closed once, and the
// kernel signalling a user event it references by handle.
#include "tests/platform/win32/core_fixture.h"

#include "platform/win32/debug_output.h"
#include "tests/support/kernel_threads.h"

#include <mmsystem.h>
#include <windows.h>

#include <wdm.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

using win32test::UserProcess;

// Ticks in a millisecond. Expected durations below are written as a count of milliseconds times
// this, so they compare directly with differences of the machine's clock.
constexpr platform::Ticks kMs = platform::kTicksPerMillisecond;

// Polls with a zero time-out, so it returns at once. The poll is a real wait: a true result on an
// auto-reset event also resets it, so a second call gives false. A failed wait reads as false too,
// so a handle without SYNCHRONIZE can't be told from an event that is not signalled.
bool Signalled(HANDLE event)
{
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

using Events = UserProcess;

// Each row makes an unnamed event and polls it twice. The second poll tells the kinds apart: a
// signalled auto-reset event gives true then false, a manual-reset one true twice.
TEST_F(Events, ResetKindDecidesWhatAWaitConsumes)
{
    struct
    {
        const char* name;
        BOOL manualReset;
        BOOL initialState;
        bool firstWait, secondWait;
    } cases[] = {
        {"auto reset, not signalled", FALSE, FALSE, false, false},
        {"auto reset, signalled: one wait takes it", FALSE, TRUE, true, false},
        {"manual reset, signalled: stays signalled", TRUE, TRUE, true, true},
        {"manual reset, not signalled", TRUE, FALSE, false, false},
    };
    for (const auto& c : cases)
    {
        HANDLE event = CreateEventW(nullptr, c.manualReset, c.initialState, nullptr);
        ASSERT_NE(event, nullptr) << c.name;
        EXPECT_EQ(Signalled(event), c.firstWait) << c.name;
        EXPECT_EQ(Signalled(event), c.secondWait) << c.name;
        // SetEvent and ResetEvent work on either kind.
        EXPECT_TRUE(SetEvent(event)) << c.name;
        // No poll may come between SetEvent and this call. A poll would itself reset the
        // auto-reset rows, and the false below would then no longer prove that ResetEvent works.
        EXPECT_TRUE(ResetEvent(event)) << c.name;
        EXPECT_FALSE(Signalled(event)) << c.name;
        EXPECT_TRUE(CloseHandle(event)) << c.name;
    }
}

TEST_F(Events, ASecondCreateOfANameOpensTheSameEventAndKeepsItsState)
{
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"DriverBusyEvent");
    ASSERT_NE(first, nullptr);
    // A create that makes a new event sets the last error to success. Callers tell a new event
    // from an existing one this way, as both return a valid handle.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(SetEvent(first));

    // Asked for auto reset and not signalled: the existing manual-reset, signalled event it is.
    SetLastError(ERROR_INVALID_FUNCTION);
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, u"DriverBusyEvent");
    ASSERT_NE(second, nullptr);
    // The last error was set to another value before the create, so this one can only come from
    // the call itself.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The event is shared but the handle is not: each create adds a handle of its own, and each
    // needs its own CloseHandle.
    EXPECT_NE(second, first);
    EXPECT_TRUE(Signalled(second));
    EXPECT_TRUE(Signalled(second)); // manual reset: still set
    ASSERT_TRUE(ResetEvent(second));
    // Reset through one handle and read through the other, which shows that both lead to a single
    // event.
    EXPECT_FALSE(Signalled(first));

    // Names are compared with their letter case.
    HANDLE other = CreateEventW(nullptr, TRUE, TRUE, u"driverbusyevent");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // The event of the lower-case name was created signalled. The first one still reads as not
    // signalled, so the two are separate objects.
    EXPECT_FALSE(Signalled(first));

    // The namespace is the machine's: another process opens the same event.
    platform::km::Process& panel = machine.Kernel().CreateProcess("panel");
    {
        // Makes panel the current process until the block ends. Handles opened here belong to
        // panel, so this one has to be closed before the scope is left.
        platform::km::ProcessScope inPanel(panel);
        HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"DriverBusyEvent");
        ASSERT_NE(opened, nullptr);
        EXPECT_TRUE(SetEvent(opened));
        EXPECT_TRUE(CloseHandle(opened));
    }
    // The handle was opened, used and closed in panel, yet the signal stays: state belongs to the
    // event, not to a handle or a process.
    EXPECT_TRUE(Signalled(first));
    EXPECT_EQ(panel.OpenHandleCount(), 0u);

    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(CloseHandle(other));
}

TEST_F(Events, ANameLivesWhileAHandleOfItsEventIsOpen)
{
    HANDLE first = CreateEventW(nullptr, TRUE, TRUE, u"SettingsChanged");
    // This opens the event made above, so the FALSE for its initial state is ignored and the event
    // stays signalled. The check through the opened handle below depends on that.
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, u"SettingsChanged");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(CloseHandle(first));
    // One handle is left: the name still opens the signalled event.
    HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, u"SettingsChanged");
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(Signalled(opened));
    ASSERT_TRUE(CloseHandle(opened));
    ASSERT_TRUE(CloseHandle(second));

    // All closed: the name is gone, and a create makes a new event with the state it asks for.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"SettingsChanged"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, u"SettingsChanged");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // The old event was manual reset, signalled and never reset. Reading not signalled here proves
    // that this is a new object and not the old one found again.
    EXPECT_FALSE(Signalled(fresh));
    EXPECT_TRUE(CloseHandle(fresh));
}

TEST_F(Events, AnOpenedHandleGrantsExactlyTheAccessAskedFor)
{
    // The handle from the create can both set and wait. It serves as the neutral observer of the
    // two restricted handles.
    HANDLE owner = CreateEventW(nullptr, TRUE, FALSE, u"StopEvent");
    ASSERT_NE(owner, nullptr);
    HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, u"StopEvent");
    HANDLE modifyOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"StopEvent");
    ASSERT_NE(waitOnly, nullptr);
    ASSERT_NE(modifyOnly, nullptr);

    EXPECT_FALSE(SetEvent(waitOnly));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(ResetEvent(waitOnly));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The refused SetEvent must leave the event untouched. The check goes through owner, which has
    // the access to wait.
    EXPECT_FALSE(Signalled(owner));

    EXPECT_TRUE(SetEvent(modifyOnly));
    // Calls the wait directly because Signalled would give false for a refused wait as well as for
    // a time-out. The event is signalled at this point, so only the missing SYNCHRONIZE access can
    // make the wait fail.
    EXPECT_EQ(WaitForSingleObject(modifyOnly, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(Signalled(waitOnly));

    // Opening needs a name. Without one the call fails as a bad parameter and not as a name that
    // was not found.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    for (HANDLE handle : {owner, waitOnly, modifyOnly})
        EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(Events, AHandleClosesOnceAndBelongsToItsProcess)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    platform::km::Process& other = machine.Kernel().CreateProcess("other");
    {
        // A handle value means something only in the process that owns it. The process made above
        // has opened nothing, so the same value is invalid there for SetEvent and CloseHandle
        // alike.
        platform::km::ProcessScope inOther(other);
        EXPECT_FALSE(SetEvent(event));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(CloseHandle(event));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // Succeeds because the failed close from the other process left this process's handle open.
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(nullptr));
    // GetCurrentThread and GetCurrentProcess return pseudo-handles, which are not entries in the
    // handle table. Closing one succeeds and has no effect.
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
}

TEST_F(Events, TheKernelSignalsAUserEventItReferencesByHandle)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    PVOID object = nullptr;
    // Turns the handle into an object pointer while its own process is current. The reference
    // taken here keeps the event alive for the kernel thread, whatever happens to the handle,
    // until ObDereferenceObject.
    ASSERT_EQ(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    const platform::Ticks start = machine.Clock().Now();
    // The routine captures the object pointer and not the handle, since a system thread need not
    // run in the process that owns the handle.
    PETHREAD signaller = test::StartSystemThread([object] {
        LARGE_INTEGER delay;
        // A negative value is a delay relative to now, a positive one an absolute time. The unit
        // is 100 ns, the same as the clock's tick, so kMs can be used as it is.
        delay.QuadPart = -5 * static_cast<LONGLONG>(kMs);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(static_cast<PKEVENT>(object), EVENT_INCREMENT, FALSE);
    });
    ASSERT_NE(signaller, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    // The clock is virtual, so the wait ends after exactly 5 ms and the test can demand equality
    // without a tolerance.
    EXPECT_EQ(machine.Clock().Now() - start, 5 * kMs);
    // Join comes before the dereference, so the thread has finished with the pointer when the
    // reference is given up.
    test::Join(signaller);
    ObDereferenceObject(object);
    EXPECT_TRUE(CloseHandle(event));
}

using Waits = UserProcess;

TEST_F(Waits, TheLowestSignalledIndexWinsAndOnlyItIsConsumed)
{
    // All three are auto reset; index 0 starts not signalled, 1 and 2 signalled. The polls below
    // therefore give 1, then 2, then a time-out, as each success resets only the event it reports.
    HANDLE events[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, TRUE, nullptr),
                        CreateEventW(nullptr, FALSE, TRUE, nullptr)};
    for (HANDLE event : events)
        ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Wait all: only when every one is signalled, and then all are consumed.
    ASSERT_TRUE(SetEvent(events[0]));
    ASSERT_TRUE(SetEvent(events[2]));
    // Events 0 and 2 are set but 1 is not, so this times out. It must not consume the two that are
    // set, or the wait below would fail after only event 1 is added.
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(events[1]));
    // A successful wait for all returns WAIT_OBJECT_0, whichever event was signalled last.
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    for (HANDLE event : events)
        EXPECT_TRUE(CloseHandle(event));
}

TEST_F(Waits, AWaitThatCannotStartFailsWithTheReason)
{
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, u"Waitable");
    HANDLE noSynchronize = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Waitable");
    // Closed at once to leave a stale handle value. No handle is opened after it in this test, so
    // the value can't come to name another object.
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // One entry more than a wait accepts. Each entry is the same valid, signalled event, so the
    // count alone can be the reason for a failure.
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& handle : many)
        handle = event;

    struct
    {
        const char* name;
        DWORD count;
        const HANDLE* handles;
        DWORD error;
    } cases[] = {
        {"no handle", 0, many, ERROR_INVALID_PARAMETER},
        {"more than MAXIMUM_WAIT_OBJECTS", MAXIMUM_WAIT_OBJECTS + 1, many, ERROR_INVALID_PARAMETER},
        {"a closed handle", 1, &closed, ERROR_INVALID_HANDLE},
        {"no SYNCHRONIZE access", 1, &noSynchronize, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases)
    {
        SetLastError(ERROR_SUCCESS);
        // The time-out is INFINITE, so a failure must be reported at once and not after waiting.
        // The last error is cleared for each row so that an earlier row's code can't satisfy the
        // check.
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, FALSE, INFINITE), WAIT_FAILED) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // A bad handle anywhere fails the wait even when an earlier one is signalled.
    HANDLE mixed[2] = {event, closed};
    // All handles are checked before the wait looks at their state; otherwise the signalled event
    // at index 0 would end it with success.
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, INFINITE), WAIT_FAILED);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(noSynchronize));
}

TEST_F(Waits, TimeOutsSleepAndTimeGetTimeRunOnTheMachinesClock)
{
    // Auto reset and never set, so both waits on it below can only time out.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    struct
    {
        const char* name;
        std::function<void()> act;
        platform::Ticks elapsed;
    } cases[] = {
        {"Sleep(250)", [] { Sleep(250); }, 250 * kMs},
        {"Sleep(0)", [] { Sleep(0); }, 0},
        {"a 30 ms wait that times out",
         [event] { EXPECT_EQ(WaitForSingleObject(event, 30), static_cast<DWORD>(WAIT_TIMEOUT)); }, 30 * kMs},
        {"a poll", [event] { EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)); }, 0},
    };
    for (const auto& c : cases)
    {
        const platform::Ticks before = machine.Clock().Now();
        const DWORD beforeMs = timeGetTime();
        c.act();
        // Only the call in the row may move the clock: 250 ms for Sleep(250), nothing at all for
        // Sleep(0) or a poll.
        EXPECT_EQ(machine.Clock().Now() - before, c.elapsed) << c.name;
        // The unsigned subtraction gives the right difference even if the 32-bit millisecond count
        // wraps between the two readings.
        EXPECT_EQ(timeGetTime() - beforeMs, static_cast<DWORD>(c.elapsed / kMs)) << c.name;
    }
    EXPECT_EQ(timeGetTime(), static_cast<DWORD>(machine.Clock().Now() / kMs));
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(Waits, DebuggerOutputIsKeptAndJoinsTheKernelsStream)
{
    // User and kernel output are kept in separate logs. Both are cleared first, since the checks
    // below compare whole contents.
    platform::win32::ClearUserDebugOutput();
    machine.Kernel().ClearDebugOutput();
    OutputDebugStringW(u"Number of processor cores: 4\n");
    DbgPrint("kernel %d\n", 7);
    OutputDebugStringW(u"\u00e9\u20ac\n");
    OutputDebugStringW(nullptr);
    OutputDebugStringA("! CreateThread failed.\n");
    // The user log holds UTF-16 and only what came through OutputDebugString. The DbgPrint line is
    // absent, the null string added nothing and the narrow string was widened.
    EXPECT_EQ(platform::win32::UserDebugOutput(),
              u"Number of processor cores: 4\n\u00e9\u20ac\n! CreateThread failed.\n");
    // The kernel's log has both sources in call order, with user text converted to UTF-8: U+00E9
    // becomes C3 A9 and U+20AC becomes E2 82 AC.
    EXPECT_EQ(machine.Kernel().DebugOutput(),
              "Number of processor cores: 4\nkernel 7\n\xC3\xA9\xE2\x82\xAC\n! CreateThread failed.\n");
}

} // namespace
