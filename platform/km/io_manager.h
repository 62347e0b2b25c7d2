// Control side of the I/O manager, for the simulated machine (Plug and Play, the bus) and the
// tests. The system sees only the routines of <wdm.h>.
#pragma once

#include <wdm.h>

#include <string_view>

namespace platform::km
{

// Pool tags of what the I/O manager allocates, as the kernel shows them: "Irp ", "Devi",
// "Driv".
constexpr ULONG kIrpTag = ' prI';
constexpr ULONG kDeviceObjectTag = 'iveD';
constexpr ULONG kDriverObjectTag = 'virD';

// A driver object named `name` (e.g. u"\\Driver\\usbaudio"), every dispatch entry set to the
// default that completes with STATUS_INVALID_DEVICE_REQUEST, no AddDevice and no unload
// routine. The caller then calls the driver's entry point with it. nullptr when pool refuses
// (the object is pool under kDriverObjectTag, so a driver object never deleted is a leak).
PDRIVER_OBJECT CreateDriverObject(std::u16string_view name);
// Frees a driver object after its unload routine ran. Fatal while it still has devices.
void DeleteDriverObject(PDRIVER_OBJECT driver);

// Drops a reference that a work item took on a device object (IoQueueWorkItem); frees the
// device when IoDeleteDevice ran already and this was the last reference.
void DereferenceDeviceObject(PDEVICE_OBJECT device);

} // namespace platform::km
