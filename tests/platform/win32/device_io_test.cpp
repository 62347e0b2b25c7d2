// Device I/O on a scripted device: CreateFileW's path matching, DeviceIoControl's mapping of a
// request's status to its result, last error and byte count (at once and pended), the pending
// path's worker writing the caller's buffers and record, GetOverlappedResult, CancelIoEx, and
// the overlapped flag of the handle.
#include "tests/platform/win32/core_fixture.h"

#include "platform/win32/device_io_knobs.h"

#include <windows.h>

#include <ks.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

namespace
{

using platform::win32::PendMode;
using win32test::FunctionDevice;

// One fixture serves the tests: its scripted device answers with the fixture's answerStatus and
// answerBytes and notes each request it sees in calls, lastCode, answeredBy and answeredIn. A test
// picks a pend mode, opens kPath, sends requests and compares what the caller gets with what the
// device noted. The answer fields have to be set before the request goes out. A pended request is
// answered on another thread, so the notes, buffer and record may be read only after a wait on its
// event or through GetOverlappedResult; in PendHeld mode it stays waiting until it is released or
// cancelled.
constexpr std::u16string_view kPath = u"\\\\?\\SCRIPTED#DEVICE#1#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\Wave";
// Differs from every byte count in the cases, so a count that still holds it shows that the call
// did not write the variable.
constexpr DWORD kUntouched = 0xA5A5A5A5;
// The device answers without looking at the code, so this value only has to be recognised again in
// lastCode.
constexpr ULONG kAnyCode = 0x2F0007;

class DeviceIo : public win32test::UserProcess
{
protected:
    void SetUp() override
    {
        // The function captures the fixture and may run on a worker thread, so no request may
        // outlive the test that sent it.
        platform::win32::RegisterScriptedDevice(
            kPath, std::make_shared<FunctionDevice>(
                       [this](ULONG code, const void*, ULONG, void* output, ULONG outputBytes, ULONG* bytes) {
                           // Counts only requests that reach the device; a test that expects zero
                           // proves that the request was stopped before this point.
                           ++calls;
                           lastCode = code;
                           answeredBy = GetCurrentThreadId();
                           answeredIn = &platform::km::CurrentProcess();
                           // The bound is the caller's buffer, not answerBytes: an answer that
                           // reports 40 bytes still copies just four, and one that ends in an
                           // error copies them too.
                           if (output != nullptr && outputBytes >= 4)
                               std::memcpy(output, "data", 4);
                           *bytes = answerBytes;
                           return answerStatus;
                       }));
    }

    void TearDown() override
    {
        // The mode is set through a free function and is not part of the fixture, so it is put
        // back here instead of being left for the next test.
        platform::win32::SetPendMode(PendMode::None);
        // A request still running now could later use this fixture's fields or write into a buffer
        // on the stack of a test that has returned.
        EXPECT_EQ(platform::win32::RequestsInFlight(), 0u);
        // This override hides the base version, so without the explicit call the check for open
        // handles would be lost.
        win32test::UserProcess::TearDown();
    }

    // The flags decide whether requests on the handle can pend at all, hence the overlapped
    // default. Failure comes back as INVALID_HANDLE_VALUE, not null, and the caller owns and
    // closes the handle.
    HANDLE Open(DWORD flags = FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL)
    {
        return CreateFileW(std::u16string(kPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           flags, nullptr);
    }

    // Atomic because the worker increments it. The plain fields below are read only after the
    // request has completed.
    std::atomic<int> calls{0};
    ULONG lastCode = 0;
    DWORD answeredBy = 0;
    platform::km::Process* answeredIn = nullptr;
    NTSTATUS answerStatus = STATUS_SUCCESS;
    // Only the number reported to the caller; it is not tied to how much the device copies.
    ULONG answerBytes = 0;
};

TEST_F(DeviceIo, CreateFileOpensADeviceInterfacePathWhateverItsLetterCase)
{
    struct
    {
        const char* name;
        std::u16string path;
        DWORD error; // ERROR_SUCCESS: opens
    } cases[] = {
        {"as registered", std::u16string(kPath), ERROR_SUCCESS},
        {"other letter case", u"\\\\?\\scripted#device#1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave", ERROR_SUCCESS},
        {"kernel form", u"\\??\\SCRIPTED#DEVICE#1#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\Wave", ERROR_SUCCESS},
        {"another reference string", u"\\\\?\\SCRIPTED#DEVICE#1#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\Topo",
         ERROR_FILE_NOT_FOUND},
        {"no such device", u"\\\\?\\USB#VID_0000&PID_0000#1#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\Wave",
         ERROR_FILE_NOT_FOUND},
        {"empty", u"", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases)
    {
        // Preset to an error so that a successful open has to set ERROR_SUCCESS itself; a call
        // that left the last error alone would fail the first case.
        SetLastError(ERROR_GEN_FAILURE);
        HANDLE file = CreateFileW(c.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        if (c.error == ERROR_SUCCESS)
        {
            // Asserted, so that a failed open ends the test before the handle is passed to
            // CloseHandle.
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << c.name;
            EXPECT_NE(file, nullptr) << c.name;
            EXPECT_TRUE(CloseHandle(file)) << c.name;
        }
        else
        {
            EXPECT_EQ(file, INVALID_HANDLE_VALUE) << c.name;
        }
    }
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

// The status of a request decides the result, the last error and whether the byte count is
// written, the same at once and after pending (there the byte count is the record's).
TEST_F(DeviceIo, TheRequestsStatusDecidesResultErrorAndByteCount)
{
    struct
    {
        const char* name;
        NTSTATUS status;
        ULONG bytes;
        DWORD error; // ERROR_SUCCESS: TRUE
        // False means different things on the two paths: a request answered at once leaves the
        // caller's count alone, while GetOverlappedResult reports 0 for a pended one.
        bool countWritten;
    } cases[] = {
        {"success", STATUS_SUCCESS, 16, ERROR_SUCCESS, true},
        {"success with nothing written", STATUS_SUCCESS, 0, ERROR_SUCCESS, true},
        {"buffer overflow: the size needed", STATUS_BUFFER_OVERFLOW, 40, ERROR_MORE_DATA, true},
        {"buffer too small", STATUS_BUFFER_TOO_SMALL, 40, ERROR_INSUFFICIENT_BUFFER, false},
        {"invalid parameter", STATUS_INVALID_PARAMETER, 8, ERROR_INVALID_PARAMETER, false},
        {"not found", STATUS_NOT_FOUND, 0, ERROR_NOT_FOUND, false},
        {"invalid device request", STATUS_INVALID_DEVICE_REQUEST, 0, ERROR_INVALID_FUNCTION, false},
        {"device removed", STATUS_DEVICE_REMOVED, 0, ERROR_DEVICE_REMOVED, false},
    };
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Manual reset, so a wait that succeeds leaves it set and each case has to clear it again.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    for (const auto& c : cases)
    {
        answerStatus = c.status;
        answerBytes = c.bytes;
        const BOOL expected = c.error == ERROR_SUCCESS;
        // STATUS_BUFFER_OVERFLOW is only a warning, so its 40 is expected although the call
        // returns FALSE; STATUS_BUFFER_TOO_SMALL is an error, so its 40 never arrives and
        // kUntouched is expected.
        const DWORD expectedCount = c.countWritten ? c.bytes : kUntouched;
        char output[64] = {};

        // Synchronous: no overlapped record.
        platform::win32::SetPendMode(PendMode::None);
        DWORD count = kUntouched;
        // Cleared so that the error checked below cannot be a leftover from the case before.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(DeviceIoControl(file, IOCTL_KS_PROPERTY, nullptr, 0, output, sizeof(output), &count, nullptr),
                  expected)
            << c.name;
        if (!expected)
        {
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
        EXPECT_EQ(count, expectedCount) << c.name;

        // At once with a record: written (and its event set) unless the status is an error.
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event;
        count = kUntouched;
        ASSERT_TRUE(ResetEvent(event));
        EXPECT_EQ(DeviceIoControl(file, IOCTL_KS_PROPERTY, nullptr, 0, output, sizeof(output), &count, &overlapped),
                  expected)
            << c.name;
        EXPECT_EQ(count, expectedCount) << c.name;
        // NT_ERROR holds for error severity only. STATUS_BUFFER_OVERFLOW therefore sets the event
        // even though the call returned FALSE, while STATUS_INVALID_PARAMETER leaves it unset.
        EXPECT_EQ(WaitForSingleObject(event, 0) == WAIT_OBJECT_0, !NT_ERROR(c.status)) << c.name;
        if (!NT_ERROR(c.status))
        {
            EXPECT_EQ(static_cast<NTSTATUS>(overlapped.Internal), c.status) << c.name;
            EXPECT_EQ(overlapped.InternalHigh, c.bytes) << c.name;
        }

        // Pended: the worker completes it; GetOverlappedResult gives the record's outcome.
        platform::win32::SetPendMode(PendMode::Pend);
        overlapped = {};
        // The request before may have left this event set, and it is not reset here: the wait
        // below relies on DeviceIoControl clearing the record's event when it starts.
        overlapped.hEvent = event;
        count = kUntouched;
        EXPECT_FALSE(DeviceIoControl(file, IOCTL_KS_PROPERTY, nullptr, 0, output, sizeof(output), &count, &overlapped))
            << c.name;
        // The device's status does not show yet: even a request that will succeed returns FALSE
        // with ERROR_IO_PENDING, and the count stays unwritten.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING)) << c.name;
        EXPECT_EQ(count, kUntouched) << c.name;
        ASSERT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0) << c.name;
        DWORD transferred = kUntouched;
        // No wait is asked for, because the event has already shown that the record is final.
        EXPECT_EQ(GetOverlappedResult(file, &overlapped, &transferred, FALSE), expected) << c.name;
        if (!expected)
        {
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
        // Unlike the direct call, this overwrites the variable on an error: "buffer too small"
        // answered with 40 gives 0, not kUntouched.
        EXPECT_EQ(transferred, c.countWritten ? c.bytes : 0u) << c.name;
    }
    // Each case sends three requests: without a record, with one, and pended. Eight cases make 24
    // calls.
    EXPECT_EQ(calls.load(), 3 * static_cast<int>(std::size(cases)));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(DeviceIo, APendedRequestIsCarriedOutOnAWorkerInTheCallersProcess)
{
    platform::win32::SetPendMode(PendMode::Pend);
    answerBytes = 4;
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    char output[8] = {};
    OVERLAPPED overlapped = {};
    // The lowest bit only asks that no completion port hear of it: the event is still set.
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
    // The byte count pointer may be null here because a record is passed; the count is then read
    // from the record.
    EXPECT_FALSE(DeviceIoControl(file, kAnyCode, nullptr, 0, output, sizeof(output), nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // Has to come before the reads below, since the worker fills the buffer, the record and the
    // fixture's notes from its own thread. The wait uses the plain handle, without the low bit.
    ASSERT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(std::memcmp(output, "data", 4), 0);
    EXPECT_EQ(lastCode, kAnyCode);
    EXPECT_EQ(answeredIn, &process);
    EXPECT_NE(answeredBy, GetCurrentThreadId());
    EXPECT_EQ(overlapped.Internal, static_cast<ULONG_PTR>(STATUS_SUCCESS));
    EXPECT_EQ(overlapped.InternalHigh, 4u);
    DWORD transferred = 0;
    // The wait above already consumed the auto-reset event, so this call has to take the outcome
    // from the record alone.
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &transferred, FALSE));
    EXPECT_EQ(transferred, 4u);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(DeviceIo, GetOverlappedResultReportsARunningRequestOrWaitsForIt)
{
    platform::win32::SetPendMode(PendMode::PendHeld);
    answerBytes = 4;
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    struct
    {
        const char* name;
        // With null there is no event to wait on, and Win32 waits on the file handle instead. That
        // is unambiguous only while the handle has a single request running, as here.
        HANDLE event;
    } cases[] = {{"with an event", event}, {"without an event", nullptr}};
    for (const auto& c : cases)
    {
        char output[8] = {};
        OVERLAPPED overlapped = {};
        overlapped.hEvent = c.event;
        ASSERT_FALSE(DeviceIoControl(file, kAnyCode, nullptr, 0, output, sizeof(output), nullptr, &overlapped));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        DWORD transferred = kUntouched;
        EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &transferred, FALSE)) << c.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE)) << c.name;
        // An unfinished request leaves the count alone, whereas one that finished with an error
        // sets it to 0.
        EXPECT_EQ(transferred, kUntouched) << c.name;
        EXPECT_EQ(platform::win32::RequestsInFlight(), 1u) << c.name;
        Sleep(50); // held: nothing happens meanwhile
        EXPECT_EQ(calls.load(), 0) << c.name;
        // Must come before the waiting call below, which would otherwise block on a request that
        // is still held.
        platform::win32::ReleaseHeldRequests();
        EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &transferred, TRUE)) << c.name;
        EXPECT_EQ(transferred, 4u) << c.name;
        EXPECT_EQ(std::memcmp(output, "data", 4), 0) << c.name;
        // Reads and clears in one step, so the check for zero calls also holds in the second case.
        EXPECT_EQ(calls.exchange(0), 1) << c.name;
    }
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(file));
}

// Two held requests are ended one at a time, first by record and then by handle, and a third by
// closing the file. None of them may reach the device.
TEST_F(DeviceIo, CancelIoExEndsARequestNotYetCarriedOut)
{
    platform::win32::SetPendMode(PendMode::PendHeld);
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED overlapped[2] = {};
    char output[2][8] = {};
    for (int i = 0; i < 2; ++i)
    {
        overlapped[i].hEvent = events[i];
        ASSERT_FALSE(DeviceIoControl(file, kAnyCode, nullptr, 0, output[i], 8, nullptr, &overlapped[i]));
    }
    // One record's request.
    EXPECT_TRUE(CancelIoEx(file, &overlapped[0]));
    DWORD transferred = kUntouched;
    // Waiting is fine although nothing is released: cancelling completes the request and so ends
    // the wait.
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped[0], &transferred, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(static_cast<NTSTATUS>(overlapped[0].Internal), STATUS_CANCELLED);
    // The request has already ended, so nothing matches the record and the call fails with
    // ERROR_NOT_FOUND.
    EXPECT_FALSE(CancelIoEx(file, &overlapped[0]));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(platform::win32::RequestsInFlight(), 1u);

    // Every request of the handle.
    EXPECT_TRUE(CancelIoEx(file, nullptr));
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped[1], &transferred, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(calls.load(), 0);
    // Both buffers start zeroed and the device would have copied "data", so a first byte other
    // than zero would show that it ran.
    EXPECT_EQ(output[0][0] + output[1][0], 0);
    EXPECT_FALSE(CancelIoEx(file, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

    // Closing the file cancels what it still has waiting.
    ResetEvent(events[0]);
    // The record and buffer can be used again because their first request has completed.
    ASSERT_FALSE(DeviceIoControl(file, kAnyCode, nullptr, 0, output[0], 8, nullptr, &overlapped[0]));
    EXPECT_TRUE(CloseHandle(file));
    // The file handle is gone, so the outcome is read from the event and the record rather than
    // through GetOverlappedResult.
    EXPECT_EQ(WaitForSingleObject(events[0], INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(static_cast<NTSTATUS>(overlapped[0].Internal), STATUS_CANCELLED);
    // The handle itself is now refused, hence ERROR_INVALID_HANDLE where the open file with
    // nothing waiting gave ERROR_NOT_FOUND.
    EXPECT_FALSE(CancelIoEx(file, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(calls.load(), 0);
    for (HANDLE event : events)
        EXPECT_TRUE(CloseHandle(event));
}

TEST_F(DeviceIo, RequestsOnAHandleOpenedWithoutOverlappedNeverPend)
{
    // Holding is the strictest mode for this test: if the handle's missing flag were ignored, the
    // request would stay held and the call would return FALSE.
    platform::win32::SetPendMode(PendMode::PendHeld);
    answerBytes = 4;
    HANDLE file = Open(FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event;
    char output[8] = {};
    DWORD count = 0;
    EXPECT_TRUE(DeviceIoControl(file, kAnyCode, nullptr, 0, output, sizeof(output), &count, &overlapped));
    EXPECT_EQ(count, 4u);
    // Answered on the calling thread, before DeviceIoControl returned, even though a record was
    // passed.
    EXPECT_EQ(answeredBy, GetCurrentThreadId());
    EXPECT_EQ(platform::win32::RequestsInFlight(), 0u);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(DeviceIo, ARequestThatCannotBeSentLeavesTheDeviceUntouched)
{
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE waitOnly = nullptr;
    // Created with SYNCHRONIZE alone: the handle can be waited on but does not grant the right to
    // set the event, which completing a request needs.
    ASSERT_EQ(platform::km::CreateEventObject(process, SynchronizationEvent, FALSE, SYNCHRONIZE, &waitOnly),
              STATUS_SUCCESS);
    // Closed last, so no later handle takes their values.
    HANDLE closedFile = Open();
    HANDLE closedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(closedFile));
    ASSERT_TRUE(CloseHandle(closedEvent));
    // The first four cases spoil the device handle and the last three the record's event.
    // INVALID_HANDLE_VALUE has the same value as the current process's pseudo-handle, so it must
    // be refused as something that is not a file.
    struct
    {
        const char* name;
        HANDLE device;
        HANDLE event;
        DWORD error;
    } cases[] = {
        {"an event for a device", event, nullptr, ERROR_INVALID_HANDLE},
        {"a closed file", closedFile, nullptr, ERROR_INVALID_HANDLE},
        {"a null handle", nullptr, nullptr, ERROR_INVALID_HANDLE},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE, nullptr, ERROR_INVALID_HANDLE},
        {"a closed event in the record", file, closedEvent, ERROR_INVALID_HANDLE},
        {"a record's event without modify access", file, waitOnly, ERROR_ACCESS_DENIED},
        {"a file as the record's event", file, file, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases)
    {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = c.event;
        DWORD count = kUntouched;
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(DeviceIoControl(c.device, IOCTL_KS_PROPERTY, nullptr, 0, nullptr, 0, &count, &overlapped))
            << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        EXPECT_EQ(count, kUntouched) << c.name;
    }
    // The three bad events come with a good file, so zero calls shows that the event is checked
    // before the device is asked, not when the request completes.
    EXPECT_EQ(calls.load(), 0);
    for (HANDLE handle : {file, event, waitOnly})
        EXPECT_TRUE(CloseHandle(handle));
}

} // namespace
