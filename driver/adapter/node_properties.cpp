// The volume and mute nodes of "Wave" (KSPROPSETID_Audio on the feature units' nodes) and the
// jack descriptions of the bridge pins. The miniport's node handler hands every node request to
// PropertyHandler_Node.
//
// Units: Kernel Streaming levels are signed 32-bit in 1/65536 dB, the device's volume signed
// 16-bit in 1/256 dB; 0x80000000 and 0x8000 stand for silence on either side. Kernel Streaming
// channel c (from 0) is the feature unit's channel c + 1; -1 means every channel; mute is kept
// on the master channel 0 only.
//
// Every request comes from user mode through the port: instance and value are read and written
// only within the sizes the request carries. The handlers run at PASSIVE_LEVEL in the
// requester's thread and take no lock; each device access is a synchronous class request.
#include "adapter.h"

#include <ksmedia.h>

#include "driver_trace.h"
#include "property_helpers.h"

namespace
{

constexpr ULONG AccessGetSetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG AccessGetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
// Variant types of the values, as basic support names them.
constexpr ULONG ValueTypeI4 = 3;
constexpr ULONG ValueTypeBool = 11;
constexpr ULONG NoValueType = 0xFFFF;

constexpr LONG AllChannels = -1;
constexpr ULONG MasterChannel = 0;

constexpr SHORT DeviceSilence = SHORT(0x8000);
constexpr LONG LevelSilence = LONG(0x80000000);
// The device's volume that is not silence: -127.996 dB to +127.996 dB.
constexpr LONG DeviceVolumeMin = -0x7FFF;
constexpr LONG DeviceVolumeMax = 0x7FFF;

// The 36 bytes of a jack description answer, and the 16 of the second form.
struct JackDescriptionValue
{
    KSMULTIPLE_ITEM Header;
    KSJACK_DESCRIPTION Jack;
};
static_assert(sizeof(JackDescriptionValue) == 36);
struct JackDescription2Value
{
    KSMULTIPLE_ITEM Header;
    KSJACK_DESCRIPTION2 Jack;
};
static_assert(sizeof(JackDescription2Value) == 16);

// Basic support of a node property: the description, the member header and one stepped range
// per logical channel.
constexpr ULONG SteppedDescriptionSize(ULONG Channels)
{
    return sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
           Channels * sizeof(KSPROPERTY_STEPPING_LONG);
}
static_assert(SteppedDescriptionSize(0) == 56 && SteppedDescriptionSize(2) == 88);

LONG DeviceToLevel(SHORT Value)
{
    if (Value == DeviceSilence)
        return LevelSilence;
    return LONG(Value) * 256;
}

// (x + 128) / 256 truncated toward zero, in 64 bits so that no level wraps; a level beyond what
// 16 bits carry goes to the nearest end, which is never the silence value.
SHORT LevelToDevice(LONG Level)
{
    if (Level == LevelSilence)
        return DeviceSilence;
    LONGLONG value = (LONGLONG(Level) + 128) / 256;
    if (value < DeviceVolumeMin)
        value = DeviceVolumeMin;
    if (value > DeviceVolumeMax)
        value = DeviceVolumeMax;
    return SHORT(value);
}

// The instance's first 32-bit word; the caller checked that it holds one.
ULONG FirstInstanceWord(PPCPROPERTY_REQUEST PropertyRequest)
{
    ULONG word;
    RtlCopyMemory(&word, PropertyRequest->Instance, sizeof(word));
    return word;
}

BOOLEAN IsBridgePin(const FilterPinRecord* Pin)
{
    KSPIN_COMMUNICATION communication = Pin->Descriptor.KsPinDescriptor.Communication;
    return communication == KSPIN_COMMUNICATION_NONE || communication == KSPIN_COMMUNICATION_BRIDGE;
}

// The feature unit a node stands for, or NULL: a node of another unit, the converters and a
// missing record have none.
CUSBAudioFeatureUnit* FeatureUnitOf(FilterNodeRecord* Record)
{
    if (Record == NULL || Record->Entity == NULL || Record->Entity->GetSubtype() != AUDIO_AC_FEATURE_UNIT)
        return NULL;
    return static_cast<CUSBAudioFeatureUnit*>(Record->Entity);
}

// The Kernel Streaming channels of a unit: its channels without the master channel.
ULONG LogicalChannels(CUSBAudioFeatureUnit* Unit)
{
    ULONG count = Unit->GetChannelCount();
    return count == 0 ? 0 : count - 1;
}

BOOLEAN IsLogicalChannel(LONG Channel, ULONG Channels)
{
    return Channel >= 0 && ULONG(Channel) < Channels;
}

// x rounded to the nearest multiple of Resolution (halves away from zero), then clamped into
// [Minimum, Maximum]; computed in 64 bits, where neither step can wrap. Silence passes as it is.
LONG AdjustLevel(LONG Level, LONG Minimum, LONG Maximum, ULONG Resolution)
{
    if (Level == LevelSilence)
        return Level;
    LONGLONG x = Level;
    LONGLONG resolution = Resolution;
    if (resolution != 0 && x % resolution != 0)
    {
        if (x >= 0)
            x = (x + resolution / 2) / resolution * resolution;
        else
            x = (x - resolution / 2) / resolution * resolution;
    }
    if (x < Minimum)
        x = Minimum;
    if (x > Maximum)
        x = Maximum;
    return LONG(x);
}

// Basic support of a node property of Unit up to its per-channel entries. A value that holds
// less than a description gets the short answer; one that holds less than the whole answer gets
// the description alone (value size 40); else the description, the member header and zeroed
// entries, with the value size of the whole. *Channels is then the count of entries for the
// caller to write, each at SteppedDescriptionSize(channel), and 0 in every other case.
NTSTATUS SteppedBasicSupport(PPCPROPERTY_REQUEST PropertyRequest, CUSBAudioFeatureUnit* Unit, ULONG ValueType,
                             PULONG Channels)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PUCHAR value = static_cast<PUCHAR>(PropertyRequest->Value);
    ULONG channels = 0;
    ULONG descriptionSize = 0;

    *Channels = 0;
    if (Unit == NULL)
    {
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (value == NULL || PropertyRequest->ValueSize < sizeof(KSPROPERTY_DESCRIPTION))
    {
        status = PropertyHandler_BasicSupport(PropertyRequest, AccessGetSetBasic, ValueType);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
        goto Exit;
    }

    channels = LogicalChannels(Unit);
    descriptionSize = SteppedDescriptionSize(channels);
    {
        KSPROPERTY_DESCRIPTION description = {};
        description.AccessFlags = AccessGetSetBasic;
        description.DescriptionSize = descriptionSize;
        description.PropTypeSet.Set = KSPROPTYPESETID_General;
        description.PropTypeSet.Id = ValueType;
        description.MembersListCount = 1;
        RtlCopyMemory(value, &description, sizeof(description));
    }
    if (PropertyRequest->ValueSize < descriptionSize)
    {
        PropertyRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        goto Exit;
    }
    {
        KSPROPERTY_MEMBERSHEADER header = {};
        header.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
        header.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
        header.MembersCount = channels;
        header.Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
        RtlCopyMemory(value + sizeof(KSPROPERTY_DESCRIPTION), &header, sizeof(header));
    }
    RtlZeroMemory(value + SteppedDescriptionSize(0), descriptionSize - SteppedDescriptionSize(0));
    PropertyRequest->ValueSize = descriptionSize;
    *Channels = channels;

Exit:
    TRACE_EXIT(status);
    return status;
}

} // namespace

FilterNodeRecord* CAdapterUsbAudio::GetNodeRecord(ULONG NodeId)
{
    if (m_FilterDescriptor.Nodes == NULL || NodeId >= m_FilterDescriptor.NodeCount)
        return NULL;
    return const_cast<FilterNodeRecord*>(reinterpret_cast<const FilterNodeRecord*>(m_FilterDescriptor.Nodes)) + NodeId;
}

NTSTATUS CAdapterUsbAudio::PropertyHandler_Node(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;

    if (PropertyRequest == NULL || PropertyRequest->PropertyItem == NULL)
        TRACE_FAILURE_GOTO(status, Exit);
    if (PropertyRequest->Node == MAXULONG)
    {
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    switch (PropertyRequest->PropertyItem->Id)
    {
    case KSPROPERTY_AUDIO_VOLUMELEVEL:
        status = PropertyHandler_Volume(PropertyRequest);
        break;
    case KSPROPERTY_AUDIO_MUTE:
        status = PropertyHandler_Mute(PropertyRequest);
        break;
    default:
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::PropertyHandler_Volume(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    LONG channel = 0;
    LONG minimum = 0;
    LONG maximum = 0;
    ULONG resolution = 0;

    if (IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_BASICSUPPORT))
    {
        status = PropertyHandlerBasicSupport_Volume(PropertyRequest);
        goto Exit;
    }
    status = PropertyHandler_CheckValueSize(PropertyRequest, sizeof(LONG), sizeof(LONG));
    // The size query is answered, not failed.
    if (status == STATUS_BUFFER_OVERFLOW)
        goto Exit;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    channel = LONG(FirstInstanceWord(PropertyRequest));
    status = GetVolumeRange(PropertyRequest->Node, channel, &minimum, &maximum, &resolution);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    if (IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_GET))
    {
        LONG level = 0;
        status = GetVolume(PropertyRequest->Node, channel, &level);
        if (NT_SUCCESS(status))
        {
            RtlCopyMemory(PropertyRequest->Value, &level, sizeof(level));
            // The device answers what it holds; a level off its own range is worth a note only:
            // a message event carrying the level.
            if (level != LevelSilence &&
                (level < minimum || level > maximum || (resolution != 0 && LONGLONG(level) % resolution != 0)))
                TRACE_MESSAGE(level);
        }
        PropertyRequest->ValueSize = sizeof(LONG);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }
    else if (IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_SET))
    {
        LONG level;
        RtlCopyMemory(&level, PropertyRequest->Value, sizeof(level));
        level = AdjustLevel(level, minimum, maximum, resolution);
        // The caller reads back the level the device was given.
        RtlCopyMemory(PropertyRequest->Value, &level, sizeof(level));
        status = SetVolume(PropertyRequest->Node, channel, level);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }
    else
    {
        status = STATUS_INVALID_DEVICE_REQUEST;
        TRACE_FAILURE_GOTO(status, Exit);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::PropertyHandler_Mute(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    LONG channel = 0;

    if (IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_BASICSUPPORT))
    {
        status = PropertyHandlerBasicSupport_Mute(PropertyRequest);
        goto Exit;
    }
    status = PropertyHandler_CheckValueSize(PropertyRequest, sizeof(ULONG), sizeof(LONG));
    // The size query is answered, not failed.
    if (status == STATUS_BUFFER_OVERFLOW)
        goto Exit;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    channel = LONG(FirstInstanceWord(PropertyRequest));

    if (IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_GET))
    {
        UCHAR on = 0;
        status = GetMute(PropertyRequest->Node, channel, &on);
        if (NT_SUCCESS(status))
        {
            ULONG value = on != 0 ? 1 : 0;
            RtlCopyMemory(PropertyRequest->Value, &value, sizeof(value));
        }
        PropertyRequest->ValueSize = sizeof(ULONG);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }
    else if (IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_SET))
    {
        ULONG value;
        RtlCopyMemory(&value, PropertyRequest->Value, sizeof(value));
        status = SetMute(PropertyRequest->Node, channel, value != 0 ? TRUE : FALSE);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }
    else
    {
        status = STATUS_INVALID_DEVICE_REQUEST;
        TRACE_FAILURE_GOTO(status, Exit);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::PropertyHandlerBasicSupport_Volume(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    PUCHAR value = static_cast<PUCHAR>(PropertyRequest->Value);
    ULONG channels = 0;
    NTSTATUS status = SteppedBasicSupport(PropertyRequest, FeatureUnitOf(GetNodeRecord(PropertyRequest->Node)),
                                          ValueTypeI4, &channels);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // Entries of channels after a failed range stay zero.
    for (ULONG channel = 0; channel < channels; ++channel)
    {
        KSPROPERTY_STEPPING_LONG stepping = {};
        LONG minimum = 0;
        LONG maximum = 0;
        ULONG resolution = 0;
        status = GetVolumeRange(PropertyRequest->Node, LONG(channel), &minimum, &maximum, &resolution);
        if (!NT_SUCCESS(status))
        {
            TRACE_FAILURE(status);
            break;
        }
        stepping.SteppingDelta = resolution;
        stepping.Bounds.SignedMinimum = minimum;
        stepping.Bounds.SignedMaximum = maximum;
        RtlCopyMemory(value + SteppedDescriptionSize(channel), &stepping, sizeof(stepping));
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::PropertyHandlerBasicSupport_Mute(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    PUCHAR value = static_cast<PUCHAR>(PropertyRequest->Value);
    ULONG channels = 0;
    NTSTATUS status = SteppedBasicSupport(PropertyRequest, FeatureUnitOf(GetNodeRecord(PropertyRequest->Node)),
                                          ValueTypeBool, &channels);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    for (ULONG channel = 0; channel < channels; ++channel)
    {
        KSPROPERTY_STEPPING_LONG stepping = {};
        stepping.SteppingDelta = 1;
        stepping.Bounds.SignedMinimum = 0;
        stepping.Bounds.SignedMaximum = 1;
        RtlCopyMemory(value + SteppedDescriptionSize(channel), &stepping, sizeof(stepping));
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::SetVolume(ULONG NodeId, LONG Channel, LONG Level)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    CUSBAudioFeatureUnit* unit = FeatureUnitOf(GetNodeRecord(NodeId));
    ULONG channels = 0;
    SHORT value = LevelToDevice(Level);

    if (unit == NULL)
        TRACE_FAILURE_GOTO(status, Exit);
    channels = LogicalChannels(unit);
    if (Channel == AllChannels)
    {
        if (channels == 0)
            TRACE_FAILURE_GOTO(status, Exit);
        // The channels before a failing one keep their new volume.
        for (ULONG usbChannel = 1; usbChannel <= channels; ++usbChannel)
        {
            status = m_Model.SetVolume(unit, usbChannel, value);
            if (!NT_SUCCESS(status))
                TRACE_FAILURE_GOTO(status, Exit);
        }
        goto Exit;
    }
    if (!IsLogicalChannel(Channel, channels))
        TRACE_FAILURE_GOTO(status, Exit);
    status = m_Model.SetVolume(unit, ULONG(Channel) + 1, value);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::GetVolume(ULONG NodeId, LONG Channel, PLONG Level)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    CUSBAudioFeatureUnit* unit = FeatureUnitOf(GetNodeRecord(NodeId));
    SHORT value = 0;

    if (unit == NULL || Level == NULL || !IsLogicalChannel(Channel, LogicalChannels(unit)))
        TRACE_FAILURE_GOTO(status, Exit);
    status = m_Model.GetVolume(unit, ULONG(Channel) + 1, &value);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    *Level = DeviceToLevel(value);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::GetVolumeRange(ULONG NodeId, LONG Channel, PLONG Minimum, PLONG Maximum, PULONG Resolution)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    CUSBAudioFeatureUnit* unit = FeatureUnitOf(GetNodeRecord(NodeId));
    SHORT minimum = 0;
    SHORT maximum = 0;
    SHORT resolution = 0;

    if (unit == NULL || Minimum == NULL || Maximum == NULL || Resolution == NULL ||
        !IsLogicalChannel(Channel, LogicalChannels(unit)))
        TRACE_FAILURE_GOTO(status, Exit);
    status = m_Model.GetVolumeRange(unit, ULONG(Channel) + 1, &minimum, &maximum, &resolution);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    *Minimum = DeviceToLevel(minimum);
    *Maximum = DeviceToLevel(maximum);
    // The step is unsigned on the wire.
    *Resolution = ULONG(USHORT(resolution)) * 256;

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::SetMute(ULONG NodeId, LONG Channel, BOOLEAN On)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    CUSBAudioFeatureUnit* unit = FeatureUnitOf(GetNodeRecord(NodeId));

    if (unit == NULL || (Channel != AllChannels && !IsLogicalChannel(Channel, LogicalChannels(unit))))
        TRACE_FAILURE_GOTO(status, Exit);
    // Mute is kept on the master channel, whichever channel was asked for.
    status = m_Model.SetMute(unit, MasterChannel, On ? 1 : 0);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::GetMute(ULONG NodeId, LONG Channel, PUCHAR On)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    CUSBAudioFeatureUnit* unit = FeatureUnitOf(GetNodeRecord(NodeId));
    UCHAR value = 0;

    if (unit == NULL || On == NULL || (Channel != AllChannels && !IsLogicalChannel(Channel, LogicalChannels(unit))))
        TRACE_FAILURE_GOTO(status, Exit);
    status = m_Model.GetMute(unit, MasterChannel, &value);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    *On = value;

Exit:
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// Jack descriptions of the bridge pins.

NTSTATUS CAdapterUsbAudio::JackRequestPin(PPCPROPERTY_REQUEST PropertyRequest, ULONG AnswerSize, FilterPinRecord** Pin)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    FilterPinRecord* pin = NULL;

    *Pin = NULL;
    if (PropertyRequest == NULL || PropertyRequest->Instance == NULL || PropertyRequest->InstanceSize < sizeof(ULONG))
        TRACE_FAILURE_GOTO(status, Exit);
    pin = GetPinRecord(FirstInstanceWord(PropertyRequest));
    if (pin == NULL)
        TRACE_FAILURE_GOTO(status, Exit);
    if (IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_BASICSUPPORT))
    {
        status = PropertyHandler_BasicSupport(PropertyRequest, AccessGetBasic, NoValueType);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
        goto Exit;
    }
    status = PropertyHandler_CheckValueSize(PropertyRequest, AnswerSize, 0);
    // The size query is answered, not failed.
    if (status == STATUS_BUFFER_OVERFLOW)
        goto Exit;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // Only a bridge pin has a jack, and the description is read-only: nothing else is served.
    if (!IsPropertyVerb(PropertyRequest, KSPROPERTY_TYPE_GET) || !IsBridgePin(pin))
    {
        PropertyRequest->ValueSize = 0;
        status = STATUS_INVALID_DEVICE_REQUEST;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    *Pin = pin;

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::PropertyHandler_JackDescription(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    FilterPinRecord* pin = NULL;
    NTSTATUS status = JackRequestPin(PropertyRequest, sizeof(JackDescriptionValue), &pin);
    // The size query is answered, not failed.
    if (status == STATUS_BUFFER_OVERFLOW)
        goto Exit;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // Basic support was answered.
    if (pin == NULL)
        goto Exit;
    {
        JackDescriptionValue answer = {};
        answer.Header.Size = sizeof(answer);
        answer.Header.Count = 1;
        answer.Jack.ChannelMapping = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        answer.Jack.Color = 0;
        answer.Jack.ConnectionType = eConnTypeUnknown;
        answer.Jack.GeoLocation = eGeoLocFront;
        answer.Jack.GenLocation = eGenLocPrimaryBox;
        answer.Jack.PortConnection = ePortConnJack;
        // A terminal that cannot tell (-1) counts as connected.
        answer.Jack.IsConnected = (pin->Terminal != NULL && pin->Terminal->IsConnected() == 0) ? 0 : 1;
        RtlCopyMemory(PropertyRequest->Value, &answer, sizeof(answer));
        PropertyRequest->ValueSize = sizeof(answer);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::PropertyHandler_JackDescription2(PPCPROPERTY_REQUEST PropertyRequest)
{
    TRACE_ENTRY();
    FilterPinRecord* pin = NULL;
    NTSTATUS status = JackRequestPin(PropertyRequest, sizeof(JackDescription2Value), &pin);
    // The size query is answered, not failed.
    if (status == STATUS_BUFFER_OVERFLOW)
        goto Exit;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // Basic support was answered.
    if (pin == NULL)
        goto Exit;
    {
        JackDescription2Value answer = {};
        answer.Header.Size = sizeof(answer);
        answer.Header.Count = 1;
        answer.Jack.DeviceStateInfo = 0;
        answer.Jack.JackCapabilities =
            (pin->Terminal != NULL && pin->Terminal->IsConnected() != -1) ? JACKDESC2_PRESENCE_DETECT_CAPABILITY : 0;
        RtlCopyMemory(PropertyRequest->Value, &answer, sizeof(answer));
        PropertyRequest->ValueSize = sizeof(answer);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}
