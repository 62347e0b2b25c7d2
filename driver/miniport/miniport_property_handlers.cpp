/*
 * Turns the five free functions that serve property requests into method calls on the miniport
 * object each request names. The device-private filter handler picks the method by property id;
 * the other four hand the whole request to one fixed method.
 */
#include "miniport_property_handlers.h"

#include <device_private.h>

#include "../driver_trace.h"
#include "miniport_wavecyclic.h"

// The request's major target is the miniport: each handler passes the request to it.

NTSTATUS PropertyHandler_DevicePrivateFilter(PPCPROPERTY_REQUEST PropertyRequest)
{
    CMiniportWaveCyclicUsbAudio* miniport = CMiniportWaveCyclicUsbAudio::FromPropertyRequest(PropertyRequest);
    // The two ids are served by separate methods, so the choice falls here. The verb is not looked
    // at: the chosen method sorts that out. Any other id is traced and refused without a call into
    // the miniport.
    switch (PropertyRequest->PropertyItem->Id)
    {
    case KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE:
        return miniport->PropertyHandler_SampleRate(PropertyRequest);
    case KSPROPERTY_DEVICEPRIVATE_DSD_MODE:
        return miniport->PropertyHandler_DsdMode(PropertyRequest);
    default:
        TRACE_FAILURE(STATUS_INVALID_DEVICE_REQUEST);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS PropertyHandler_DevicePrivatePin(PPCPROPERTY_REQUEST PropertyRequest)
{
    return CMiniportWaveCyclicUsbAudio::FromPropertyRequest(PropertyRequest)
        ->PropertyHandler_DevicePrivatePin(PropertyRequest);
}

NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST PropertyRequest)
{
    return CMiniportWaveCyclicUsbAudio::FromPropertyRequest(PropertyRequest)->PropertyHandler_Node(PropertyRequest);
}

NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST PropertyRequest)
{
    return CMiniportWaveCyclicUsbAudio::FromPropertyRequest(PropertyRequest)
        ->PropertyHandler_ComponentId(PropertyRequest);
}

NTSTATUS PropertyHandler_ProposeDataFormat(PPCPROPERTY_REQUEST PropertyRequest)
{
    return CMiniportWaveCyclicUsbAudio::FromPropertyRequest(PropertyRequest)
        ->PropertyHandler_ProposeDataFormat(PropertyRequest);
}
