// The endpoint builder's reader of a filter on the machine: the port-class driver's
// description of the subdevice behind a device interface.
#pragma once

#include "platform/km/device_nodes.h"
#include "sim/pnp/endpoint_format.h"

#include <vector>

namespace sim::pnp
{

// The endpoint pins of the port-class subdevice registered under the interface's symbolic
// link (letter case ignored). STATUS_NOT_FOUND when the port-class driver has no such
// subdevice (another driver registered the interface, or it is gone). PASSIVE_LEVEL.
NTSTATUS ReadPortClassFilter(const platform::km::DeviceInterface& filter, std::vector<EndpointPin>* pins);

} // namespace sim::pnp
