// Control side of the port-class driver, for the simulated machine and the tests: how the port
// reads a miniport's filter description. The system sees only <portcls.h>.
#pragma once

#include <portcls.h>

#include <string>

namespace platform::portcls
{

// Checks a description as the port walks it when it takes it (pins by PinSize, nodes by
// NodeSize, each pin's ranges by their FormatSize, the entry after a range flagged
// KSDATARANGE_ATTRIBUTES read as an attribute list, connections naming existing nodes and
// pins, automation tables walked by their item sizes). STATUS_SUCCESS, or
// STATUS_INVALID_PARAMETER with the first fault found in *reason (when reason is not null).
NTSTATUS ValidateFilterDescription(const PCFILTER_DESCRIPTOR& description, std::string* reason);

// The canonical text of a valid description: pins with their ranges, nodes, connections, one
// item a line, GUIDs by their published names. Tests compare against it; zolva-sim prints it.
// The grammar is shown by the example at the top of filter_description.cpp.
std::string FormatFilterDescription(const PCFILTER_DESCRIPTOR& description);

// The published name of a GUID the port knows ("KSCATEGORY_AUDIO", "KSNODETYPE_VOLUME",
// "USB terminal 0x0301 (speaker)", "GUID_NULL"), else the braced upper-case form
// "{DF63878C-CBB4-47E1-94E6-9BF55F7BD0F7}".
std::string GuidName(const GUID& guid);
// "{DF63878C-CBB4-47E1-94E6-9BF55F7BD0F7}".
std::string GuidText(const GUID& guid);

} // namespace platform::portcls
