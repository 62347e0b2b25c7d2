// What Plug and Play calls a USB device: its hardware IDs, its device ID and instance ID
// below "...\CurrentControlSet\Enum", and its container ID, derived as Windows derives them
// from the device's descriptors and the hub port it is plugged into.
//
// A composite device (device class 0, or the IAD class triple EF/02/01, one configuration and
// more than one interface) is enumerated by the composite driver, which reports one function
// per interface group: the audio function starting at the first interface gets
// "USB\VID_vvvv&PID_pppp&REV_rrrr&MI_ii" then "USB\VID_vvvv&PID_pppp&MI_ii", the IDs the
// system's user-mode parts look for. Our driver still drives the whole device (there is no
// composite driver between it and the bus here); the parent device keeps its own Enum key.
// Any other device gets "USB\VID_vvvv&PID_pppp&REV_rrrr" then "USB\VID_vvvv&PID_pppp".
// Compatible IDs: "USB\Class_cc&SubClass_ss&Prot_pp", then without the protocol, then the
// class alone, from the device descriptor for a device of a class of its own, else (a device of
// class 0, a function) from the first interface; the composite parent
// "USB\DevClass_cc&SubClass_ss&Prot_pp", the two shorter forms and "USB\COMPOSITE".
//
// Instance IDs: a device with a usable serial number (printable ASCII, no comma) is known by
// it; any other by its port ("5&<hub hash>&0&<port>"). A function of a composite device is
// "6&<hash of the parent's instance path>&0&<interface, 4 digits>". The container ID is a
// name-based GUID of the VID, PID and serial number (or, without one, the port), so two
// units of the same model differ and a re-plugged unit keeps its own.
#pragma once

#include "sim/devices/usb_device.h"

#include <string>
#include <vector>

namespace sim::pnp
{

struct DeviceIdentity
{
    std::u16string deviceId;   // e.g. u"USB\\VID_7A1F&PID_51B7&MI_00"
    std::u16string instanceId; // e.g. u"6&2c81a4f0&0&0000"
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string containerId; // braced, lower case
    // The product string descriptor (iProduct), empty when the device has none.
    std::u16string productName;
    // The composite parent, when the device is one (empty otherwise).
    std::u16string parentDeviceId;
    std::u16string parentInstanceId;
    std::vector<std::u16string> parentHardwareIds;
    std::vector<std::u16string> parentCompatibleIds;

    std::u16string InstancePath() const { return deviceId + u"\\" + instanceId; }
    std::u16string ParentInstancePath() const
    {
        return parentDeviceId.empty() ? std::u16string() : parentDeviceId + u"\\" + parentInstanceId;
    }
};

// `port`: the hub port number, 1 and up. `useSerial` false: the serial number is not unique
// among the present devices (Windows then falls back to the port for both IDs).
DeviceIdentity IdentifyUsbDevice(const devices::UsbDevice& device, unsigned port, bool useSerial = true);

} // namespace sim::pnp
