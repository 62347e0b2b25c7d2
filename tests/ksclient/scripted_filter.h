// A filter double for the client library: it answers IOCTL_KS_PROPERTY from a table keyed by
// property set, id and request Flags, records every request it receives, and can be told to
// fail, to break the size protocol, or to report a byte count of its choosing (malformed
// replies). Registered under a device-interface path, CreateFileW opens it.
#pragma once

#include "platform/win32/device_io_knobs.h"

#include <windows.h>

#include <ks.h>
#include <ksmedia.h>

#include <map>
#include <string>
#include <string_view>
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
    // The answer to a request of at least a KSP_PIN whose PinId is `pinId`; it takes precedence
    // over Answer's for that pin.
    void AnswerPin(const GUID& set, ULONG id, ULONG flags, ULONG pinId, Reply reply);
    // What any other I/O control code, and a property request shorter than a KSPROPERTY, gets
    // (default: STATUS_INVALID_DEVICE_REQUEST).
    void AnswerOtherCodes(Reply reply);
    std::vector<Received> Requests();

    NTSTATUS Control(ULONG code, const void* input, ULONG inputBytes, void* output, ULONG outputBytes,
                     ULONG* bytesReturned) override;

private:
    static NTSTATUS Give(const Reply& reply, void* output, ULONG outputBytes, ULONG* bytesReturned);

    std::mutex m_lock;
    std::map<std::vector<BYTE>, Reply> m_replies;    // by the KSPROPERTY's 24 bytes
    std::map<std::vector<BYTE>, Reply> m_pinReplies; // by the KSPROPERTY's 24 bytes and the pin id
    Reply m_otherCodes{STATUS_INVALID_DEVICE_REQUEST, {}, false, 0};
    std::vector<Received> m_requests;
};

// Bytes of a value, for Reply::value.
template <class T> std::vector<BYTE> Bytes(const T& value)
{
    const auto* bytes = reinterpret_cast<const BYTE*>(&value);
    return std::vector<BYTE>(bytes, bytes + sizeof(T));
}

// A multiple-item reply: the header, then each item on an 8-byte boundary; Size covers the
// last item's bytes.
std::vector<BYTE> MultipleItemBytes(const std::vector<std::vector<BYTE>>& items);

// One pin of a scripted filter, answered through AnswerPin: the standard streaming interface and
// medium and one 88-byte PCM range of 2 channels, 16 to 32 bits, 8000 to 192000 Hz unless told
// otherwise.
struct ScriptedPin
{
    KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_SINK;
    KSPIN_DATAFLOW dataFlow = KSPIN_DATAFLOW_IN;
    std::vector<KSPIN_INTERFACE> interfaces = {};
    std::vector<KSPIN_MEDIUM> mediums = {};
    std::vector<std::vector<BYTE>> ranges = {}; // items of the data-range reply
    bool scripted = true;                       // false: the descriptor requests are not answered
};
KSPIN_INTERFACE StandardInterface(ULONG id = 0, ULONG flags = 0);
KSPIN_MEDIUM StandardMedium(ULONG id = 0);
// An 88-byte KSDATARANGE_AUDIO.
std::vector<BYTE> AudioRange(const GUID& subFormat, ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate,
                             ULONG maxRate, const GUID& major = KSDATAFORMAT_TYPE_AUDIO, ULONG flags = 0);
// Answers the nine descriptor requests of `pinId` (and the pin count when `count` is set).
void ScriptPin(ScriptedFilter& filter, ULONG pinId, ScriptedPin pin);
void ScriptPinCount(ScriptedFilter& filter, ULONG count);

// A stand-in for the user library's KsCreatePin, registered as a module under `windowsPath`: it
// records each connect request (sizeof(KSPIN_CONNECT) + FormatSize bytes) and, unless told to
// fail, opens `pinPath` (a scripted device) as the pin.
struct KsCreatePinCalls
{
    int calls = 0;
    std::vector<BYTE> connect;
    ACCESS_MASK access = 0;
    DWORD error = ERROR_SUCCESS;
    std::u16string pinPath;
};
KsCreatePinCalls& CreatePinCalls();
void RegisterKsUserStub(std::u16string_view windowsPath, std::u16string_view pinPath);

} // namespace kstest
