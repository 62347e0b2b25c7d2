// Device I/O control on a handle CreateFileW opened, and the overlapped record's protocol.
#pragma once

#include <minwinbase.h>
#include <minwindef.h>

extern "C"
{
    // Sends `ioControlCode` with the two buffers. IOCTL_KS_PROPERTY (<ks.h>) goes to the
    // filter's or pin's property handling; any other code fails with ERROR_INVALID_FUNCTION.
    //
    // Without `overlapped`, or on a handle opened without FILE_FLAG_OVERLAPPED, the call returns
    // when the request has completed. With an overlapped record on an overlapped handle a
    // request may pend: FALSE with ERROR_IO_PENDING; it completes later on a thread of the
    // platform in the caller's process (writing the caller's buffers, then the record's Internal
    // and InternalHigh, then signalling the record's event, its lowest bit masked off).
    // A request that completes at once also writes the record and signals its event.
    //
    // The request's final status decides: success gives TRUE; STATUS_BUFFER_OVERFLOW gives
    // FALSE with ERROR_MORE_DATA (234); any other status FALSE with its error
    // (STATUS_BUFFER_TOO_SMALL: ERROR_INSUFFICIENT_BUFFER, 122). *bytesReturned receives the
    // request's byte count on success and on STATUS_BUFFER_OVERFLOW (for a size query: the size
    // the reply needs) and is not written for an error status. It may be NULL when
    // `overlapped` is given.
    BOOL WINAPI DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                                LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);
    // The outcome of a request that `overlapped` describes. While it runs: FALSE with
    // ERROR_IO_INCOMPLETE, or with `wait` TRUE the call blocks until it completes (on the
    // record's event; on the request itself when the record has none). Then *bytesTransferred
    // := InternalHigh and the status decides as for DeviceIoControl (a cancelled request:
    // ERROR_OPERATION_ABORTED).
    BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
    // Cancels the requests of this process on `file` that `overlapped` describes (NULL: all of
    // them). A request not yet carried out completes with STATUS_CANCELLED; one that the
    // device is already carrying out completes as it would have. FALSE with ERROR_NOT_FOUND
    // when no request of that record is running, ERROR_INVALID_HANDLE for a handle that is not
    // open. TRUE when a cancellation was requested: the caller still waits for the completion.
    BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
}
