// The property handlers that the filter description's automation tables name. Each gets one
// request from the port-class driver, at PASSIVE_LEVEL in the requester's thread, and passes it
// to the miniport that is the request's major target (CMiniportWaveCyclicUsbAudio); by the
// driver's convention STATUS_INVALID_DEVICE_REQUEST answers every verb or id a handler does not
// serve.
#pragma once

#include <portcls.h>

// KSPROPSETID_DevicePrivate on the filter: the sample rate (5) and the DSD mode (0x100).
NTSTATUS PropertyHandler_DevicePrivateFilter(PPCPROPERTY_REQUEST PropertyRequest);
// KSPROPSETID_DevicePrivate on a render or capture pin instance: the ASIO ids 0 to 4.
NTSTATUS PropertyHandler_DevicePrivatePin(PPCPROPERTY_REQUEST PropertyRequest);
// KSPROPSETID_Audio on the mute and volume nodes.
NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST PropertyRequest);
// KSPROPSETID_General KSPROPERTY_GENERAL_COMPONENTID on the filter.
NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST PropertyRequest);
// KSPROPSETID_Pin KSPROPERTY_PIN_PROPOSEDATAFORMAT on the filter.
NTSTATUS PropertyHandler_ProposeDataFormat(PPCPROPERTY_REQUEST PropertyRequest);
