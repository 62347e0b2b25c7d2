// IoOpenDeviceRegistryKey: a device's hardware key, below its instance key in the Plug and
// Play "Enum" tree (the instance path comes from the device node the machine made).
#include "platform/km/device_nodes.h"
#include "platform/km/kthread.h"

#include <wdm.h>

#include <string>

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    if (DeviceRegKey == nullptr)
        return STATUS_INVALID_PARAMETER;
    *DeviceRegKey = nullptr;
    // Only the hardware key exists here: no driver (software) key or hardware profile.
    if (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE)
        return STATUS_INVALID_PARAMETER;
    std::optional<platform::km::DeviceNodeInfo> node = platform::km::GetDeviceNode(DeviceObject);
    if (!node)
        return STATUS_INVALID_DEVICE_REQUEST;

    std::u16string path =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + node->instancePath + u"\\Device Parameters";
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    // The instance key exists while the device node does; its "Device Parameters" subkey is
    // made on first use, as Plug and Play does.
    return ZwCreateKey(DeviceRegKey, DesiredAccess, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}
