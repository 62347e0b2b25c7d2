/*
 * Finds, among the subdevices the port-class driver lists for the interface's PDO, the first
 * described one with the same symbolic link, and converts its description into endpoint pins.
 */
#include "sim/pnp/port_class_filter.h"

#include "platform/portcls/port_class.h"
#include "platform/registry/names.h"

namespace sim::pnp
{

NTSTATUS ReadPortClassFilter(const platform::km::DeviceInterface& filter, std::vector<EndpointPin>* pins)
{
    for (const platform::portcls::SubdeviceInfo& subdevice : platform::portcls::ListSubdevices(filter.pdo))
    {
        if (subdevice.description != nullptr &&
            platform::registry::EqualNames(subdevice.symbolicLink, filter.symbolicLink))
        {
            *pins = EndpointPinsOf(*subdevice.description);
            return STATUS_SUCCESS;
        }
    }
    // `*pins` is left untouched on this path.
    return STATUS_NOT_FOUND;
}

} // namespace sim::pnp
