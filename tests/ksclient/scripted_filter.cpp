#include "tests/ksclient/scripted_filter.h"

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
    const auto it = m_replies.find(Key(property.Set, property.Id, property.Flags));
    if (it == m_replies.end())
        return STATUS_NOT_FOUND;
    return Give(it->second, output, outputBytes, bytesReturned);
}

} // namespace kstest
