/*
 * Sends property requests to an open filter handle through platform::portcls and turns the answers
 * into plain records and text. ReadNodeValues walks the filter's node table: for a volume node
 * VolumeRanges finds the channels first and one GET per channel then fills in the level, while a
 * mute node takes a single GET. The requests start from zeroed structures built by two small
 * helpers. The request functions keep nothing between calls and borrow the handle, so the caller
 * must hold it open while they run. A status is kept per node and per channel, so one refusal does
 * not end the walk.
 */
#include "tools/zolva-sim/filter_requests.h"

#include "tools/zolva-sim/text.h"

#include "platform/portcls/port_class.h"

#include <device_private.h>
#include <ksmedia.h>

#include <cmath>
#include <cstring>

namespace zolvasim
{

NTSTATUS FilterHandle::Open(const std::u16string& symbolicLink)
{
    // Closing first lets the same object be opened again without losing the handle it held.
    Close();
    return platform::portcls::OpenFilter(symbolicLink, GENERIC_READ | GENERIC_WRITE, &m_handle);
}

void FilterHandle::Close()
{
    if (m_handle != nullptr)
        platform::portcls::CloseFilter(m_handle);
    // Cleared so that a second Close, such as the destructor's after an explicit one, does
    // nothing.
    m_handle = nullptr;
}

namespace
{

KSPROPERTY Property(const GUID& set, ULONG id, ULONG verb)
{
    KSPROPERTY property{};
    property.Set = set;
    property.Id = id;
    property.Flags = verb;
    return property;
}

// The TOPOLOGY flag is added here, so callers pass the bare verb; it marks the request as meant
// for the node in NodeId and not for the filter itself.
KSNODEPROPERTY_AUDIO_CHANNEL ChannelProperty(ULONG id, ULONG verb, ULONG node, LONG channel)
{
    KSNODEPROPERTY_AUDIO_CHANNEL property{};
    property.NodeProperty.Property = Property(KSPROPSETID_Audio, id, verb | KSPROPERTY_TYPE_TOPOLOGY);
    property.NodeProperty.NodeId = node;
    property.Channel = channel;
    return property;
}

template <class T> const T* Element(const T* base, ULONG size, ULONG index)
{
    // Steps by the entry size the table declares, not by sizeof(T), because a descriptor table may
    // use entries larger than T. With size 40 and index 2 the entry starts at byte 80. The product
    // is taken in size_t so that it cannot wrap in 32 bits.
    return reinterpret_cast<const T*>(reinterpret_cast<const UCHAR*>(base) + size_t(size) * index);
}

// The channels and ranges of a volume node from its basic support: the description first, to
// learn the size of the whole answer, then the whole answer.
NTSTATUS VolumeRanges(HANDLE filter, ULONG node, std::vector<VolumeChannel>* channels)
{
    KSNODEPROPERTY_AUDIO_CHANNEL property =
        ChannelProperty(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT, node, -1);
    KSPROPERTY_DESCRIPTION description{};
    ULONG returned = 0;
    NTSTATUS status = platform::portcls::SendProperty(filter, &property, sizeof(property), &description,
                                                      sizeof(description), &returned);
    if (!NT_SUCCESS(status))
        return status;
    constexpr ULONG kHeader = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER);
    // A description that promises no ranges, or more than any unit has channels, is reported
    // as it is: no channels.
    if (description.DescriptionSize < kHeader || description.DescriptionSize > kHeader + 255 * 16)
        return STATUS_SUCCESS;
    std::vector<UCHAR> answer(description.DescriptionSize);
    status = platform::portcls::SendProperty(filter, &property, sizeof(property), answer.data(),
                                             static_cast<ULONG>(answer.size()), &returned);
    if (!NT_SUCCESS(status))
        return status;
    // The size test above ensures that the answer holds at least kHeader bytes. Header and entries
    // are copied out, not cast, so nothing depends on how they are aligned in the byte buffer.
    KSPROPERTY_MEMBERSHEADER header;
    std::memcpy(&header, answer.data() + sizeof(KSPROPERTY_DESCRIPTION), sizeof(header));
    // The count is bounded both by the header and by the bytes held, which keeps the copies below
    // inside the buffer. An answer of 88 bytes less the 56 of kHeader leaves 32, room for two
    // 16-byte entries; a MembersCount of 3 would still give 2.
    const ULONG fits = (static_cast<ULONG>(answer.size()) - kHeader) / sizeof(KSPROPERTY_STEPPING_LONG);
    const ULONG count = header.MembersCount < fits ? header.MembersCount : fits;
    for (ULONG c = 0; c < count; ++c)
    {
        KSPROPERTY_STEPPING_LONG stepping;
        std::memcpy(&stepping, answer.data() + kHeader + c * sizeof(stepping), sizeof(stepping));
        VolumeChannel channel;
        // The entry's position becomes the channel number, which ReadNodeValues then puts in its
        // level GET.
        channel.channel = static_cast<LONG>(c);
        channel.minimum = stepping.Bounds.SignedMinimum;
        channel.maximum = stepping.Bounds.SignedMaximum;
        channel.step = stepping.SteppingDelta;
        channels->push_back(channel);
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS GetSampleRate(HANDLE filter, DeviceSampleRateInfo* info)
{
    KSPROPERTY property =
        Property(KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE, KSPROPERTY_TYPE_GET);
    ULONG returned = 0;
    return platform::portcls::SendProperty(filter, &property, sizeof(property), info, sizeof(*info), &returned);
}

NTSTATUS SetSampleRate(HANDLE filter, ULONG rate)
{
    // The property, then 4 bytes of instance: the rate.
    const KSPROPERTY property =
        Property(KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE, KSPROPERTY_TYPE_SET);
    // Property and rate lie back to back, 24 + 4 = 28 bytes, with the buffer aligned as a
    // KSPROPERTY needs.
    alignas(8) UCHAR request[sizeof(KSPROPERTY) + sizeof(ULONG)];
    std::memcpy(request, &property, sizeof(property));
    std::memcpy(request + sizeof(property), &rate, sizeof(rate));
    ULONG value = rate;
    ULONG returned = 0;
    return platform::portcls::SendProperty(filter, request, sizeof(request), &value, sizeof(value), &returned);
}

std::vector<NodeValue> ReadNodeValues(HANDLE filter, const PCFILTER_DESCRIPTOR& description)
{
    std::vector<NodeValue> values;
    for (ULONG n = 0; n < description.NodeCount; ++n)
    {
        // The index in the table is also the node ID that the requests carry.
        const PCNODE_DESCRIPTOR* node = Element(description.Nodes, description.NodeSize, n);
        if (node->Type == nullptr)
            continue;
        NodeValue value;
        value.node = n;
        if (IsEqualGUID(*node->Type, KSNODETYPE_VOLUME))
        {
            value.volume = true;
            // If this fails, the channel list is still empty, so no level is asked for, and the
            // node is recorded with the failure.
            value.status = VolumeRanges(filter, n, &value.channels);
            for (VolumeChannel& channel : value.channels)
            {
                KSNODEPROPERTY_AUDIO_CHANNEL property =
                    ChannelProperty(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, n, channel.channel);
                ULONG returned = 0;
                // The level means something only when this status is a success; a failed channel
                // stays in the list.
                channel.status = platform::portcls::SendProperty(filter, &property, sizeof(property), &channel.level,
                                                                 sizeof(channel.level), &returned);
            }
        }
        else if (IsEqualGUID(*node->Type, KSNODETYPE_MUTE))
        {
            // Mute is the master channel's, whatever channel is asked for.
            KSNODEPROPERTY_AUDIO_CHANNEL property = ChannelProperty(KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, n, 0);
            ULONG on = 0;
            ULONG returned = 0;
            value.status =
                platform::portcls::SendProperty(filter, &property, sizeof(property), &on, sizeof(on), &returned);
            // A failed GET leaves this false, so read the status before trusting it.
            value.muted = NT_SUCCESS(value.status) && on != 0;
        }
        else
        {
            // Other node types leave no record, so a position in the result is not a node ID;
            // value.node is.
            continue;
        }
        values.push_back(std::move(value));
    }
    return values;
}

std::string Decibels(LONG level)
{
    // The smallest LONG stands for silence. Without this case it would be printed as -32768.00 dB.
    if (level == static_cast<LONG>(0x80000000))
        return "-inf dB";
    // For example, -393216 / 65536 gives "-6.00 dB".
    return Format("{:.2f} dB", static_cast<double>(level) / 65536.0);
}

std::string StatusName(NTSTATUS status)
{
    const char* name = nullptr;
    switch (status)
    {
    case STATUS_SUCCESS:
        name = "STATUS_SUCCESS";
        break;
    case STATUS_INVALID_PARAMETER:
        name = "STATUS_INVALID_PARAMETER";
        break;
    case STATUS_INVALID_DEVICE_REQUEST:
        name = "STATUS_INVALID_DEVICE_REQUEST";
        break;
    case STATUS_DEVICE_NOT_READY:
        name = "STATUS_DEVICE_NOT_READY";
        break;
    case STATUS_NOT_FOUND:
        name = "STATUS_NOT_FOUND";
        break;
    case STATUS_DEVICE_REMOVED:
        name = "STATUS_DEVICE_REMOVED";
        break;
    case STATUS_NOT_SUPPORTED:
        name = "STATUS_NOT_SUPPORTED";
        break;
    case STATUS_UNSUCCESSFUL:
        name = "STATUS_UNSUCCESSFUL";
        break;
    default:
        break;
    }
    // The cast prints a negative status by its bits, as 0xC000000D. A status missing from the
    // switch keeps the number alone.
    std::string text = Format("0x{:08X}", static_cast<unsigned>(status));
    if (name != nullptr)
        text += Format(" ({})", name);
    return text;
}

} // namespace zolvasim
