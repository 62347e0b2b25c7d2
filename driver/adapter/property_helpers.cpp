// The basic-support answer and the value-size check that every property handler of the driver
// starts with. The request comes from user mode through the port: the sizes are the caller's,
// and nothing is read or written beyond them.
#include "property_helpers.h"

#include <ks.h>

#include "driver_trace.h"

namespace
{

// The value type that names no type set: the description then carries a null set.
constexpr ULONG NoPropTypeSet = 0xFFFF;

// The bytes the caller's value buffer really holds: none without a buffer.
ULONG ValueBytes(PPCPROPERTY_REQUEST PropertyRequest)
{
    return PropertyRequest->Value != NULL ? PropertyRequest->ValueSize : 0;
}

} // namespace

NTSTATUS PropertyHandler_BasicSupport(PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags, ULONG PropTypeSetId)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG valueBytes = 0;

    if (PropertyRequest == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    valueBytes = ValueBytes(PropertyRequest);
    if (valueBytes >= sizeof(KSPROPERTY_DESCRIPTION))
    {
        KSPROPERTY_DESCRIPTION description = {};
        description.AccessFlags = AccessFlags;
        description.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        if (PropTypeSetId != NoPropTypeSet)
        {
            description.PropTypeSet.Set = KSPROPTYPESETID_General;
            description.PropTypeSet.Id = PropTypeSetId;
        }
        RtlCopyMemory(PropertyRequest->Value, &description, sizeof(description));
        PropertyRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    }
    else if (valueBytes >= sizeof(ULONG))
    {
        RtlCopyMemory(PropertyRequest->Value, &AccessFlags, sizeof(ULONG));
        PropertyRequest->ValueSize = sizeof(ULONG);
    }
    else
    {
        PropertyRequest->ValueSize = 0;
        status = STATUS_BUFFER_TOO_SMALL;
        TRACE_FAILURE_GOTO(status, Exit);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS PropertyHandler_CheckValueSize(PPCPROPERTY_REQUEST PropertyRequest, ULONG ValueSize, ULONG InstanceSize)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG instanceBytes = 0;

    if (PropertyRequest == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (ValueSize == 0)
    {
        PropertyRequest->ValueSize = 0;
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (PropertyRequest->ValueSize == 0)
    {
        // The size query: the caller learns the size it must send.
        PropertyRequest->ValueSize = ValueSize;
        status = STATUS_BUFFER_OVERFLOW;
        goto Exit;
    }
    instanceBytes = PropertyRequest->Instance != NULL ? PropertyRequest->InstanceSize : 0;
    if (PropertyRequest->ValueSize < ValueSize || instanceBytes < InstanceSize)
    {
        PropertyRequest->ValueSize = 0;
        status = STATUS_BUFFER_TOO_SMALL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (PropertyRequest->ValueSize != ValueSize || PropertyRequest->Value == NULL)
    {
        PropertyRequest->ValueSize = 0;
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}
