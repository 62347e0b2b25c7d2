// Test seams of the user-mode device I/O: scripted devices that CreateFileW opens in place of
// a filter, requests made to pend, and injected wait failures. Each belongs to the running
// machine and is gone with it. Not for the system's code.
#pragma once

#include <minwindef.h>

#include <memory>
#include <string_view>

namespace platform::win32
{

// A device a test scripts: CreateFileW on its path opens a "File" of its own in the caller's
// process, and DeviceIoControl hands it every request (any control code) in the requesting
// thread (a pended request: on the platform's worker thread, in the caller's process), at
// PASSIVE_LEVEL. It returns the request's final status and its byte count, which the platform
// treats as the port's answers (STATUS_BUFFER_OVERFLOW with the size in *bytesReturned, ...).
class ScriptedDevice
{
public:
    virtual ~ScriptedDevice() = default;
    virtual NTSTATUS Control(ULONG code, const void* input, ULONG inputBytes, void* output, ULONG outputBytes,
                             ULONG* bytesReturned) = 0;
};

// Paths are compared as CreateFileW compares them ("\\?\" or "\??\" prefix, letter case
// ignored). A registration replaces one of the same path; open handles keep their device.
void RegisterScriptedDevice(std::u16string_view path, std::shared_ptr<ScriptedDevice> device);
void UnregisterScriptedDevice(std::u16string_view path);

// Which requests pend. A request pends only when it has an overlapped record and its handle
// was opened with FILE_FLAG_OVERLAPPED (or not by CreateFileW: pins); DeviceIoControl then
// answers FALSE with ERROR_IO_PENDING and a worker thread of the platform carries it out.
enum class PendMode
{
    None,    // every request completes before DeviceIoControl returns
    Pend,    // every request pends and is carried out at once by the worker
    PendHeld // every request pends and waits, not carried out, for ReleaseHeldRequests or
             // CancelIoEx (or its handle's close)
};
void SetPendMode(PendMode mode);
// Lets every held request go on.
void ReleaseHeldRequests();
// Pended requests that have not completed yet (held ones included).
ULONG RequestsInFlight();

// The next `count` calls of WaitForSingleObject / WaitForMultipleObjects fail at once with
// WAIT_FAILED and `error`, without waiting.
void FailNextWaits(ULONG count, DWORD error);

} // namespace platform::win32
