// Devices opened by path and the I/O control requests sent to them. A path opens the filter of
// a device interface through the port (platform::portcls::OpenFilter) in the caller's process,
// or a scripted device of the tests. IOCTL_KS_PROPERTY goes to the port's SendProperty.
//
// A request that pends (only by the test knob: the port answers every property at once) is
// carried out by a worker thread of the platform attached to the caller's process; it writes
// the caller's buffers, then the overlapped record (InternalHigh, then Internal), then
// signals the record's event, which was referenced when the request was sent. Requests in
// flight are listed per machine; a record's Internal is written under that list's lock in the
// same step as its request leaves the list, so GetOverlappedResult and CancelIoEx see one or
// the other.
#include "platform/km/case_fold.h"
#include "platform/km/kthread.h"
#include "platform/km/object_manager.h"
#include "platform/portcls/port_class.h"
#include "platform/win32/device_io_knobs.h"
#include "platform/win32/handle_hooks.h"
#include "platform/win32/machine_state.h"
#include "platform/win32/status_map.h"
#include "platform/win32/waitable.h"

#include <errhandlingapi.h>
#include <fileapi.h>
#include <ioapiset.h>
#include <ks.h>
#include <synchapi.h>
#include <winerror.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace
{

using platform::km::Process;
using platform::win32::PendMode;
using platform::win32::ScriptedDevice;

// The body of a scripted device's file.
struct ScriptedFile
{
    // Shared ownership keeps the device alive for files already open after its path is
    // unregistered or registered anew.
    std::shared_ptr<ScriptedDevice> device;
};

// ResolveDevice recognises a scripted file by the address of this object, not by its name, which
// other file types may share.
_OBJECT_TYPE g_scriptedFileType = {
    "File",
    {STANDARD_RIGHTS_READ | SYNCHRONIZE | 0x89, STANDARD_RIGHTS_WRITE | SYNCHRONIZE | 0x116,
     STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE | 0xA0, STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF},
    STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF,
    nullptr};

// One pended request, shared by the in-flight list, its worker and a thread waiting in
// GetOverlappedResult. The fields up to held are filled in before the worker exists.
struct PendingRequest
{
    Process* process = nullptr;
    HANDLE file = nullptr;
    std::shared_ptr<ScriptedDevice> scripted; // null: the port's file
    // The caller's own record, not a copy. It and both buffers must stay valid until the request
    // completes.
    LPOVERLAPPED overlapped = nullptr;
    PKEVENT event = nullptr; // referenced; null when the record has none
    ULONG code = 0;
    void* input = nullptr;
    ULONG inputBytes = 0;
    void* output = nullptr;
    ULONG outputBytes = 0;
    bool held = false;
    // Guarded by DeviceIo::lock.
    bool cancelled = false;
    // Set by the worker when it commits to carrying the request out. From then on CancelIoEx and
    // FileHandleClosed leave the request to finish.
    bool executing = false;
    KEVENT go;   // notification: a held request may go on (released or cancelled)
    KEVENT done; // notification: the record was written
};

// State of all device files of one machine, under a single lock.
struct DeviceIo
{
    std::mutex lock;
    std::map<std::u16string, std::shared_ptr<ScriptedDevice>> scripted; // by folded path
    // Flags of the files CreateFileW opened, by process and handle; an entry goes with the
    // handle's CloseHandle.
    std::map<std::pair<Process*, HANDLE>, DWORD> fileFlags;
    std::vector<std::shared_ptr<PendingRequest>> inFlight;
    PendMode mode = PendMode::None;
};

platform::win32::PerMachine<DeviceIo> g_io;

// A path without its "\\?\" or "\??\" prefix, folded to upper case.
std::u16string FoldPath(std::u16string_view path)
{
    if (path.size() >= 4 && path[0] == u'\\' && (path[1] == u'\\' || path[1] == u'?') && path[2] == u'?' &&
        path[3] == u'\\')
        path.remove_prefix(4);
    std::u16string folded(path);
    for (char16_t& c : folded)
        c = platform::km::UpcaseCodeUnit(c);
    return folded;
}

// Internal is stored last, with release order, so a reader that sees the final status also sees
// the byte count. The cast through ULONG prevents sign extension: on a 64-bit target 0xC0000120 is
// stored with its upper half zero.
void WriteRecordLocked(LPOVERLAPPED overlapped, NTSTATUS status, ULONG bytes)
{
    __atomic_store_n(&overlapped->InternalHigh, static_cast<ULONG_PTR>(bytes), __ATOMIC_RELAXED);
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(status)), __ATOMIC_RELEASE);
}

// The acquire load pairs with the release store of the status; a byte count read after it belongs
// to that status.
NTSTATUS RecordStatus(const OVERLAPPED* overlapped)
{
    return static_cast<NTSTATUS>(static_cast<ULONG>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE)));
}

// The scripted device behind a handle of the current process, or null for any other object.
// STATUS_INVALID_HANDLE for a handle that is not open.
NTSTATUS ResolveDevice(HANDLE handle, std::shared_ptr<ScriptedDevice>* scripted)
{
    PVOID body = nullptr;
    ACCESS_MASK granted = 0;
    POBJECT_TYPE type = nullptr;
    const NTSTATUS status = platform::km::CurrentProcess().ReferenceByHandle(handle, &body, &granted, &type);
    if (!NT_SUCCESS(status))
        return status;
    NTSTATUS result = STATUS_SUCCESS;
    // A scripted file yields its device. Another object named "File" succeeds with the output left
    // null, which callers take to mean the port's file; other objects are refused.
    if (type == &g_scriptedFileType)
        *scripted = static_cast<ScriptedFile*>(body)->device;
    else if (std::strcmp(type->Name, "File") != 0)
        result = STATUS_OBJECT_TYPE_MISMATCH;
    // The object reference ends here, but the copied shared pointer keeps a scripted device alive
    // for the caller even if the handle is closed meanwhile.
    ObfDereferenceObject(body);
    return result;
}

// Carries a request out in the calling thread (its process is the requester's).
NTSTATUS Carry(HANDLE file, const std::shared_ptr<ScriptedDevice>& scripted, ULONG code, const void* input,
               ULONG inputBytes, void* output, ULONG outputBytes, ULONG* bytes)
{
    *bytes = 0;
    // A scripted device receives every control code unfiltered; the property-only restriction
    // below applies to the port's files.
    if (scripted != nullptr)
        return scripted->Control(code, input, inputBytes, output, outputBytes, bytes);
    if (code != IOCTL_KS_PROPERTY)
        return STATUS_INVALID_DEVICE_REQUEST;
    return platform::portcls::SendProperty(file, input, inputBytes, output, outputBytes, bytes);
}

// Writes the record of a request that leaves the list, then signals its event.
void Complete(const std::shared_ptr<PendingRequest>& request, NTSTATUS status, ULONG bytes)
{
    {
        DeviceIo& io = g_io.Get();
        std::lock_guard lock(io.lock);
        std::erase(io.inFlight, request);
        // An error reports zero bytes. A warning such as 0x80000005 is not an error by NT_ERROR
        // and keeps its count.
        WriteRecordLocked(request->overlapped, status, NT_ERROR(status) ? 0 : bytes);
    }
    if (request->event != nullptr)
    {
        // Signalled after the record is written, so a thread woken by the event finds the result
        // in place. The record is not touched again, as its owner may reuse it from here on.
        KeSetEvent(request->event, EVENT_INCREMENT, FALSE);
        // Gives back the reference DeviceIoControl took when the request was sent.
        ObfDereferenceObject(request->event);
    }
    // Signalled for every request, which lets GetOverlappedResult wait even where the record has
    // no event.
    KeSetEvent(&request->done, EVENT_INCREMENT, FALSE);
}

// Worker thread of a single request. It waits if the request is held, settles under the lock
// whether it was cancelled, and completes it either way, so each request leaves the list through
// Complete.
void PendedRequestMain(PVOID context)
{
    // The context is a heap-allocated shared pointer made by DeviceIoControl. Its reference moves
    // into this frame, and the empty shell is deleted.
    std::shared_ptr<PendingRequest> request(std::move(*static_cast<std::shared_ptr<PendingRequest>*>(context)));
    delete static_cast<std::shared_ptr<PendingRequest>*>(context);
    // Needed before Carry: the file handle and the buffers belong to the requesting process.
    platform::km::AttachCurrentThread(request->process);
    if (request->held)
        KeWaitForSingleObject(&request->go, Executive, KernelMode, FALSE, nullptr);
    bool cancelled = false;
    {
        DeviceIo& io = g_io.Get();
        std::lock_guard lock(io.lock);
        // Reading cancelled and setting executing in one locked step leaves no gap: a cancel
        // arrives before it and wins, or finds the request executing and changes nothing.
        cancelled = request->cancelled;
        request->executing = !cancelled;
    }
    ULONG bytes = 0;
    const NTSTATUS status = cancelled ? STATUS_CANCELLED
                                      : Carry(request->file, request->scripted, request->code, request->input,
                                              request->inputBytes, request->output, request->outputBytes, &bytes);
    Complete(request, status, bytes);
    platform::km::AttachCurrentThread(nullptr);
}

// Takes the lock itself, so it must not be called with the lock held; the mutex is not recursive.
bool FileIsOverlapped(DeviceIo& io, HANDLE file)
{
    std::lock_guard lock(io.lock);
    const auto it = io.fileFlags.find({&platform::km::CurrentProcess(), file});
    // Handles that CreateFileW did not open (pins) are overlapped, as the library opens them.
    return it == io.fileFlags.end() || (it->second & FILE_FLAG_OVERLAPPED) != 0;
}

} // namespace

namespace platform::win32
{

// Paths are compared in folded form, and registering one again replaces its device for later
// opens.
void RegisterScriptedDevice(std::u16string_view path, std::shared_ptr<ScriptedDevice> device)
{
    DeviceIo& io = g_io.Get();
    std::lock_guard lock(io.lock);
    io.scripted[FoldPath(path)] = std::move(device);
}

void UnregisterScriptedDevice(std::u16string_view path)
{
    DeviceIo& io = g_io.Get();
    std::lock_guard lock(io.lock);
    io.scripted.erase(FoldPath(path));
}

// Affects requests sent afterwards; those already in flight keep the held flag they were created
// with.
void SetPendMode(PendMode mode)
{
    DeviceIo& io = g_io.Get();
    std::lock_guard lock(io.lock);
    io.mode = mode;
}

// Wakes the workers without completing anything, so the requests stay listed until Complete
// removes them. The event stays set, so a worker that has not reached its wait yet passes straight
// through. Requests sent later are held again if the mode still says so.
void ReleaseHeldRequests()
{
    DeviceIo& io = g_io.Get();
    std::lock_guard lock(io.lock);
    for (const std::shared_ptr<PendingRequest>& request : io.inFlight)
        KeSetEvent(&request->go, EVENT_INCREMENT, FALSE);
}

ULONG RequestsInFlight()
{
    DeviceIo& io = g_io.Get();
    std::lock_guard lock(io.lock);
    return static_cast<ULONG>(io.inFlight.size());
}

// Must run in the process that owns the handle, as both the flags and the requests are looked up
// by the current process.
void FileHandleClosed(HANDLE handle)
{
    DeviceIo& io = g_io.Get();
    Process* process = &platform::km::CurrentProcess();
    std::lock_guard lock(io.lock);
    // Without this, a later file given the same handle value could be judged by the old flags.
    io.fileFlags.erase({process, handle});
    for (const std::shared_ptr<PendingRequest>& request : io.inFlight)
    {
        // Requests not yet executing are marked cancelled and woken, and their workers write the
        // record. An executing one runs to its normal end.
        if (request->process == process && request->file == handle && !request->executing)
        {
            request->cancelled = true;
            KeSetEvent(&request->go, EVENT_INCREMENT, FALSE);
        }
    }
}

} // namespace platform::win32

// Looks for a scripted device first and asks the port only when none is registered, so a scripted
// path hides a filter of the same name. The flags are remembered for DeviceIoControl, which pends
// requests only on overlapped files.
extern "C" HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                     LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                                     DWORD flagsAndAttributes, HANDLE templateFile)
{
    (void)shareMode;
    (void)securityAttributes;
    (void)creationDisposition;
    (void)templateFile;
    if (fileName == nullptr || fileName[0] == u'\0')
    {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    Process& process = platform::km::CurrentProcess();
    DeviceIo& io = g_io.Get();
    std::shared_ptr<ScriptedDevice> scripted;
    {
        std::lock_guard lock(io.lock);
        const auto it = io.scripted.find(FoldPath(fileName));
        if (it != io.scripted.end())
            scripted = it->second;
    }
    HANDLE handle = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (scripted != nullptr)
    {
        auto* file = platform::km::CreateObject<ScriptedFile>(&g_scriptedFileType);
        file->device = std::move(scripted);
        status =
            process.InsertHandle(file, platform::km::MapGenericAccess(&g_scriptedFileType, desiredAccess), &handle);
        // Drops the creation reference whether or not the insertion worked; on success the
        // handle's own reference keeps the file.
        ObfDereferenceObject(file);
    }
    else
    {
        status = platform::portcls::OpenFilter(fileName, desiredAccess, &handle);
    }
    if (!NT_SUCCESS(status))
    {
        platform::win32::FailWithStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    {
        std::lock_guard lock(io.lock);
        io.fileFlags[{&process, handle}] = flagsAndAttributes;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// Resolves the handle, prepares the overlapped record, then either queues the request for a worker
// or carries it out in the calling thread. The queued path needs a record, a pend mode and an
// overlapped file; lacking one of them, the call is synchronous even with a record.
extern "C" BOOL WINAPI DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                                       LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                                       LPOVERLAPPED overlapped)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "DeviceIoControl");
    std::shared_ptr<ScriptedDevice> scripted;
    NTSTATUS status = ResolveDevice(device, &scripted);
    if (!NT_SUCCESS(status))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    PKEVENT event = nullptr;
    if (overlapped != nullptr)
    {
        // The low bit of hEvent is a flag by Windows convention, not part of the handle, so 0x45
        // refers to handle 0x44.
        const HANDLE eventHandle =
            reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~static_cast<ULONG_PTR>(1));
        if (eventHandle != nullptr)
        {
            PVOID object = nullptr;
            // The reference lets the event be signalled at completion even if the caller has
            // closed its handle by then.
            status = ObReferenceObjectByHandle(eventHandle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object,
                                               nullptr);
            if (!NT_SUCCESS(status))
                return platform::win32::FailWithStatus(status);
            event = static_cast<PKEVENT>(object);
            // Cleared before the request starts, so a signal left from earlier use cannot pass for
            // this completion.
            KeClearEvent(event);
        }
        __atomic_store_n(&overlapped->InternalHigh, ULONG_PTR{0}, __ATOMIC_RELAXED);
        // The record reads as pending before a worker can exist; set later, it could overwrite a
        // finished result.
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
    }

    DeviceIo& io = g_io.Get();
    PendMode mode = PendMode::None;
    {
        std::lock_guard lock(io.lock);
        mode = io.mode;
    }
    if (overlapped != nullptr && mode != PendMode::None && FileIsOverlapped(io, device))
    {
        auto request = std::make_shared<PendingRequest>();
        request->process = &platform::km::CurrentProcess();
        request->file = device;
        request->scripted = std::move(scripted);
        request->overlapped = overlapped;
        // The event reference passes to the request here and is dropped in Complete, so this path
        // returns without dereferencing it.
        request->event = event;
        request->code = ioControlCode;
        request->input = inBuffer;
        request->inputBytes = inBufferSize;
        request->output = outBuffer;
        request->outputBytes = outBufferSize;
        request->held = mode == PendMode::PendHeld;
        KeInitializeEvent(&request->go, NotificationEvent, FALSE);
        KeInitializeEvent(&request->done, NotificationEvent, FALSE);
        {
            std::lock_guard lock(io.lock);
            // Listed before the worker starts. Otherwise a quick worker could complete first, find
            // nothing to erase, and the finished request would then be added and stay in the list.
            io.inFlight.push_back(request);
        }
        // The worker gets a heap copy of the shared pointer, because the local one ends with this
        // call.
        PETHREAD worker = platform::km::CreateSystemThread(
            PendedRequestMain, new std::shared_ptr<PendingRequest>(request), "pended device request", true);
        ObfDereferenceObject(worker); // the thread holds its own reference while it runs
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }

    ULONG bytes = 0;
    status = Carry(device, scripted, ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize, &bytes);
    // An immediate error is reported through the return value alone: the record keeps the pending
    // status set above and the event stays clear.
    if (overlapped != nullptr && !NT_ERROR(status))
    {
        {
            std::lock_guard lock(io.lock);
            WriteRecordLocked(overlapped, status, bytes);
        }
        if (event != nullptr)
            KeSetEvent(event, EVENT_INCREMENT, FALSE);
    }
    if (event != nullptr)
        ObfDereferenceObject(event);
    // A warning is neither NT_ERROR nor NT_SUCCESS: with status 0x80000005 the byte count is
    // delivered here, yet the call goes on to return FALSE with the mapped error.
    if (!NT_ERROR(status) && bytesReturned != nullptr)
        *bytesReturned = bytes;
    if (NT_SUCCESS(status))
        return TRUE;
    SetLastError(platform::win32::ErrorFromStatus(status));
    return FALSE;
}

// Answers from the record alone when it is already final. Otherwise it waits in two stages, first
// on the record's event and then, if the status is still pending, on the request itself.
extern "C" BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait)
{
    NTSTATUS status = RecordStatus(overlapped);
    if (status == STATUS_PENDING)
    {
        if (!wait)
        {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        HANDLE eventHandle =
            reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~static_cast<ULONG_PTR>(1));
        if (eventHandle != nullptr)
        {
            if (platform::win32::WaitForHandles(1, &eventHandle, FALSE, INFINITE) != WAIT_OBJECT_0)
                return FALSE;
        }
        status = RecordStatus(overlapped);
        if (status == STATUS_PENDING)
        {
            // No event, or someone else signalled it: wait for the request itself.
            std::shared_ptr<PendingRequest> request;
            {
                DeviceIo& io = g_io.Get();
                std::lock_guard lock(io.lock);
                Process* process = &platform::km::CurrentProcess();
                for (const std::shared_ptr<PendingRequest>& candidate : io.inFlight)
                {
                    // All three must agree, since handle values repeat between processes and one
                    // file may have several requests in flight. The copied pointer keeps the
                    // request and its done event alive after the lock is released.
                    if (candidate->process == process && candidate->file == file && candidate->overlapped == overlapped)
                        request = candidate;
                }
            }
            // A null request means it has already left the list. Its record was written in that
            // same locked step, so the read below sees the final status.
            if (request != nullptr)
                KeWaitForSingleObject(&request->done, UserRequest, UserMode, FALSE, nullptr);
            status = RecordStatus(overlapped);
        }
    }
    *bytesTransferred = static_cast<DWORD>(__atomic_load_n(&overlapped->InternalHigh, __ATOMIC_RELAXED));
    // STATUS_PENDING is 0x103, which NT_SUCCESS accepts, so it has to be excluded by name.
    if (NT_SUCCESS(status) && status != STATUS_PENDING)
        return TRUE;
    SetLastError(platform::win32::ErrorFromStatus(status));
    return FALSE;
}

// Only marks and wakes requests; the worker later writes STATUS_CANCELLED to the record. The call
// does not wait for that, so the record and buffers remain in use after it returns.
extern "C" BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED overlapped)
{
    std::shared_ptr<ScriptedDevice> scripted;
    // Serves to validate the handle; the device it yields is not used.
    if (!NT_SUCCESS(ResolveDevice(file, &scripted)))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DeviceIo& io = g_io.Get();
    Process* process = &platform::km::CurrentProcess();
    bool found = false;
    {
        std::lock_guard lock(io.lock);
        for (const std::shared_ptr<PendingRequest>& request : io.inFlight)
        {
            // A null record selects every request the calling process has in flight on this file.
            if (request->process != process || request->file != file ||
                (overlapped != nullptr && request->overlapped != overlapped))
                continue;
            // Counts an executing request as found too, so the call can return TRUE for one that
            // still finishes with its own status.
            found = true;
            if (!request->executing)
            {
                request->cancelled = true;
                // A held worker sleeps on this event and would not notice the cancelled mark
                // without it.
                KeSetEvent(&request->go, EVENT_INCREMENT, FALSE);
            }
        }
    }
    if (!found)
    {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}
