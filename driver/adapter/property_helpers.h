// The two property-request routines that the node, filter and pin handlers share. Each runs in
// the requester's thread at PASSIVE_LEVEL; the request comes from user mode through the port.
#pragma once

#include <portcls.h>

// The basic-support answer: a KSPROPERTY_DESCRIPTION of AccessFlags and the value type
// PropTypeSetId (0xFFFF: none) for a value of at least 40 bytes, the access flags alone for 4
// to 39 bytes; STATUS_BUFFER_TOO_SMALL (value size 0) below 4.
NTSTATUS PropertyHandler_BasicSupport(PPCPROPERTY_REQUEST PropertyRequest, ULONG AccessFlags, ULONG PropTypeSetId);

// The value must be exactly ValueSize bytes and the instance at least InstanceSize bytes. A
// value size of 0 is the size query: it is set to ValueSize and STATUS_BUFFER_OVERFLOW answers.
NTSTATUS PropertyHandler_CheckValueSize(PPCPROPERTY_REQUEST PropertyRequest, ULONG ValueSize, ULONG InstanceSize);

// Whether the request carries Verb (KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT).
inline BOOLEAN IsPropertyVerb(PPCPROPERTY_REQUEST PropertyRequest, ULONG Verb)
{
    return (PropertyRequest->Verb & Verb) != 0;
}
