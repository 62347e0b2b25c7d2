#include "tests/ksclient/scripted_filter.h"

#include "platform/win32/modules.h"

#include <algorithm>
#include <cstring>

namespace kstest
{

namespace
{

std::vector<BYTE> Key(const GUID& set, ULONG id, ULONG flags)
{
    KSPROPERTY property = {};
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    const auto* bytes = reinterpret_cast<const BYTE*>(&property);
    return std::vector<BYTE>(bytes, bytes + sizeof(property));
}

} // namespace

void ScriptedFilter::Answer(const GUID& set, ULONG id, ULONG flags, Reply reply)
{
    std::lock_guard lock(m_lock);
    m_replies[Key(set, id, flags)] = std::move(reply);
}

void ScriptedFilter::AnswerPin(const GUID& set, ULONG id, ULONG flags, ULONG pinId, Reply reply)
{
    std::vector<BYTE> key = Key(set, id, flags);
    const auto* pin = reinterpret_cast<const BYTE*>(&pinId);
    key.insert(key.end(), pin, pin + sizeof(pinId));
    std::lock_guard lock(m_lock);
    m_pinReplies[key] = std::move(reply);
}

void ScriptedFilter::AnswerOtherCodes(Reply reply)
{
    std::lock_guard lock(m_lock);
    m_otherCodes = std::move(reply);
}

std::vector<Received> ScriptedFilter::Requests()
{
    std::lock_guard lock(m_lock);
    return m_requests;
}

NTSTATUS ScriptedFilter::Give(const Reply& reply, void* output, ULONG outputBytes, ULONG* bytesReturned)
{
    const ULONG size = static_cast<ULONG>(reply.value.size());
    if (reply.sizeProtocol && NT_SUCCESS(reply.status))
    {
        if (outputBytes == 0 && size != 0)
        {
            *bytesReturned = size;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (outputBytes < size)
            return STATUS_BUFFER_TOO_SMALL;
        if (size != 0)
            std::memcpy(output, reply.value.data(), size);
        *bytesReturned = size;
        return reply.status;
    }
    if (output != nullptr && size != 0 && outputBytes != 0)
        std::memcpy(output, reply.value.data(), std::min(size, outputBytes));
    *bytesReturned = reply.bytes;
    return reply.status;
}

NTSTATUS ScriptedFilter::Control(ULONG code, const void* input, ULONG inputBytes, void* output, ULONG outputBytes,
                                 ULONG* bytesReturned)
{
    std::lock_guard lock(m_lock);
    const auto* bytes = static_cast<const BYTE*>(input);
    m_requests.push_back({code, std::vector<BYTE>(bytes, bytes + (bytes == nullptr ? 0 : inputBytes)), outputBytes});
    if (code != IOCTL_KS_PROPERTY || inputBytes < sizeof(KSPROPERTY))
        return Give(m_otherCodes, output, outputBytes, bytesReturned);
    KSPROPERTY property;
    std::memcpy(&property, input, sizeof(property));
    if (inputBytes >= sizeof(KSP_PIN))
    {
        std::vector<BYTE> key = Key(property.Set, property.Id, property.Flags);
        key.insert(key.end(), bytes + offsetof(KSP_PIN, PinId), bytes + offsetof(KSP_PIN, PinId) + sizeof(ULONG));
        const auto pinIt = m_pinReplies.find(key);
        if (pinIt != m_pinReplies.end())
            return Give(pinIt->second, output, outputBytes, bytesReturned);
    }
    const auto it = m_replies.find(Key(property.Set, property.Id, property.Flags));
    if (it == m_replies.end())
        return STATUS_NOT_FOUND;
    return Give(it->second, output, outputBytes, bytesReturned);
}

std::vector<BYTE> MultipleItemBytes(const std::vector<std::vector<BYTE>>& items)
{
    std::vector<BYTE> bytes(sizeof(KSMULTIPLE_ITEM));
    for (const std::vector<BYTE>& item : items)
    {
        bytes.resize((bytes.size() + 7) & ~size_t{7});
        bytes.insert(bytes.end(), item.begin(), item.end());
    }
    const KSMULTIPLE_ITEM header{static_cast<ULONG>(bytes.size()), static_cast<ULONG>(items.size())};
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

KSPIN_INTERFACE StandardInterface(ULONG id, ULONG flags)
{
    KSPIN_INTERFACE item = {};
    item.Set = KSINTERFACESETID_Standard;
    item.Id = id;
    item.Flags = flags;
    return item;
}

KSPIN_MEDIUM StandardMedium(ULONG id)
{
    KSPIN_MEDIUM item = {};
    item.Set = KSMEDIUMSETID_Standard;
    item.Id = id;
    return item;
}

std::vector<BYTE> AudioRange(const GUID& subFormat, ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate,
                             ULONG maxRate, const GUID& major, ULONG flags)
{
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.Flags = flags;
    range.DataRange.MajorFormat = major;
    range.DataRange.SubFormat = subFormat;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = maxChannels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return Bytes(range);
}

void ScriptPin(ScriptedFilter& filter, ULONG pinId, ScriptedPin pin)
{
    if (!pin.scripted)
        return;
    if (pin.interfaces.empty())
        pin.interfaces.push_back(StandardInterface());
    if (pin.mediums.empty())
        pin.mediums.push_back(StandardMedium());
    if (pin.ranges.empty())
        pin.ranges.push_back(AudioRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 32, 8000, 192000));
    std::vector<std::vector<BYTE>> interfaces;
    for (const KSPIN_INTERFACE& item : pin.interfaces)
        interfaces.push_back(Bytes(item));
    std::vector<std::vector<BYTE>> mediums;
    for (const KSPIN_MEDIUM& item : pin.mediums)
        mediums.push_back(Bytes(item));
    const auto answer = [&](ULONG id, std::vector<BYTE> value) {
        filter.AnswerPin(KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET, pinId, Reply{STATUS_SUCCESS, std::move(value)});
    };
    answer(KSPROPERTY_PIN_COMMUNICATION, Bytes(static_cast<ULONG>(pin.communication)));
    answer(KSPROPERTY_PIN_DATAFLOW, Bytes(static_cast<ULONG>(pin.dataFlow)));
    answer(KSPROPERTY_PIN_INTERFACES, MultipleItemBytes(interfaces));
    answer(KSPROPERTY_PIN_MEDIUMS, MultipleItemBytes(mediums));
    answer(KSPROPERTY_PIN_DATARANGES, MultipleItemBytes(pin.ranges));
    answer(KSPROPERTY_PIN_CINSTANCES, Bytes(KSPIN_CINSTANCES{1, 0}));
    answer(KSPROPERTY_PIN_GLOBALCINSTANCES, Bytes(KSPIN_CINSTANCES{1, 0}));
    answer(KSPROPERTY_PIN_CATEGORY, Bytes(KSCATEGORY_AUDIO));
    answer(KSPROPERTY_PIN_NAME, std::vector<BYTE>{'P', 0, 'i', 0, 'n', 0, 0, 0});
}

void ScriptPinCount(ScriptedFilter& filter, ULONG count)
{
    filter.AnswerPin(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, 0,
                     Reply{STATUS_SUCCESS, Bytes(count)});
}

KsCreatePinCalls& CreatePinCalls()
{
    static KsCreatePinCalls calls;
    return calls;
}

namespace
{

DWORD WINAPI RecordingKsCreatePin(HANDLE, PKSPIN_CONNECT connect, ACCESS_MASK access, PHANDLE pin)
{
    KsCreatePinCalls& calls = CreatePinCalls();
    ++calls.calls;
    calls.access = access;
    const auto* format = reinterpret_cast<const KSDATAFORMAT*>(connect + 1);
    const auto* bytes = reinterpret_cast<const BYTE*>(connect);
    calls.connect.assign(bytes, bytes + sizeof(KSPIN_CONNECT) + format->FormatSize);
    if (calls.error != ERROR_SUCCESS)
        return calls.error;
    *pin = CreateFileW(calls.pinPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
    return *pin == INVALID_HANDLE_VALUE ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

} // namespace

void RegisterKsUserStub(std::u16string_view windowsPath, std::u16string_view pinPath)
{
    CreatePinCalls().pinPath = std::u16string(pinPath);
    platform::win32::RegisterBuiltinModule(windowsPath,
                                           {{"KsCreatePin", reinterpret_cast<FARPROC>(&RecordingKsCreatePin)}});
}

} // namespace kstest
