// The kernel's store behind device_nodes.h (private to platform/km).
#pragma once

#include "platform/km/device_nodes.h"

#include <map>
#include <mutex>

namespace platform::km
{

class DeviceNodeStore
{
public:
    std::mutex lock; // guards every member
    std::map<PDEVICE_OBJECT, DeviceNodeInfo> nodes;
    std::vector<DeviceInterface> interfaces; // registration order
    std::map<int, DeviceInterfaceListener> listeners;
    int nextCookie = 1;
    ULONG ntddiVersion = NTDDI_WIN7;
};

} // namespace platform::km
