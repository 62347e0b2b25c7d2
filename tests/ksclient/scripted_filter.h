// A filter double for the client library: it answers IOCTL_KS_PROPERTY from a table keyed by
// property set, id and request Flags, records every request it receives, and can be told to
// fail, to break the size protocol, or to report a byte count of its choosing (malformed
// replies). Registered under a device-interface path, CreateFileW opens it.
#pragma once

#include "platform/win32/device_io_knobs.h"

#include <windows.h>

#include <ks.h>

#include <map>
#include <mutex>
#include <vector>

namespace kstest
{

struct Reply
{
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<BYTE> value;
    // true: the port's size protocol (no output: STATUS_BUFFER_OVERFLOW with the size; a shorter
    // one: STATUS_BUFFER_TOO_SMALL, nothing written). false: as much of `value` as fits is
    // written and `status` and `bytes` are answered as they are.
    bool sizeProtocol = true;
    ULONG bytes = 0;
};

struct Received
{
    ULONG code;
    std::vector<BYTE> input;
    ULONG outputBytes;
};

class ScriptedFilter : public platform::win32::ScriptedDevice
{
public:
    void Answer(const GUID& set, ULONG id, ULONG flags, Reply reply);
    // What any other I/O control code, and a property request shorter than a KSPROPERTY, gets
    // (default: STATUS_INVALID_DEVICE_REQUEST).
    void AnswerOtherCodes(Reply reply);
    std::vector<Received> Requests();

    NTSTATUS Control(ULONG code, const void* input, ULONG inputBytes, void* output, ULONG outputBytes,
                     ULONG* bytesReturned) override;

private:
    static NTSTATUS Give(const Reply& reply, void* output, ULONG outputBytes, ULONG* bytesReturned);

    std::mutex m_lock;
    std::map<std::vector<BYTE>, Reply> m_replies; // by the KSPROPERTY's 24 bytes
    Reply m_otherCodes{STATUS_INVALID_DEVICE_REQUEST, {}, false, 0};
    std::vector<Received> m_requests;
};

// Bytes of a value, for Reply::value.
template <class T> std::vector<BYTE> Bytes(const T& value)
{
    const auto* bytes = reinterpret_cast<const BYTE*>(&value);
    return std::vector<BYTE>(bytes, bytes + sizeof(T));
}

} // namespace kstest
