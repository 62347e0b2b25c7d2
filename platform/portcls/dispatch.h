// The port-class driver's dispatch routines, installed in an adapter driver's object by
// PcInitializeAdapterDriver. Private to platform/portcls.
//
// Plug and Play (PASSIVE_LEVEL, in Plug and Play's thread):
//   START              forwarded down and waited for; when the devices below started it,
//                      StartDevice(FDO, IRP, an empty resource list), whose status completes
//                      the IRP (the device is then in D0).
//   QUERY_CAPABILITIES forwarded down and waited for; on success the adapter's
//                      QueryDeviceCapabilities (when power management is registered), whose
//                      status completes the IRP.
//   SURPRISE_REMOVAL   every registered subdevice withdrawn (interfaces disabled), forwarded.
//   REMOVE_DEVICE      every subdevice and port withdrawn (ports release their miniports and,
//                      through them, the adapter), the power registration released, forwarded
//                      with success, the FDO detached and deleted.
//   anything else      forwarded unchanged.
// Power (PASSIVE_LEVEL: the FDO is DO_POWER_PAGABLE):
//   SET_POWER of a device state: powering up (a lower D number), the IRP goes down first and,
//   when it succeeded, the adapter's PowerChangeState then each registered miniport's
//   IPowerNotify run; otherwise they run (miniports first, then the adapter) before it goes
//   down. QUERY_POWER of a device state: the adapter's QueryPowerChangeState; a refusal
//   completes the IRP. Everything else is forwarded.
// CREATE, CLOSE, DEVICE_CONTROL: STATUS_INVALID_DEVICE_REQUEST (user-mode Kernel Streaming
// reaches filters through the control side for now). SYSTEM_CONTROL: forwarded.
#pragma once

#include <wdm.h>

namespace platform::portcls
{

void InstallDispatchRoutines(PDRIVER_OBJECT driver);

} // namespace platform::portcls
