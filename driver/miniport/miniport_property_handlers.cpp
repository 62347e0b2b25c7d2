#include "miniport_property_handlers.h"

// The wave-cyclic miniport serves these requests; until it does, none is served.

NTSTATUS PropertyHandler_DevicePrivateFilter(PPCPROPERTY_REQUEST)
{
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS PropertyHandler_DevicePrivatePin(PPCPROPERTY_REQUEST)
{
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST)
{
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST)
{
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS PropertyHandler_ProposeDataFormat(PPCPROPERTY_REQUEST)
{
    return STATUS_INVALID_DEVICE_REQUEST;
}
