#include "miniport_property_handlers.h"

// Each answers STATUS_INVALID_DEVICE_REQUEST, the answer of a property handler to a request it
// does not serve: the driver serves none of these requests.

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
