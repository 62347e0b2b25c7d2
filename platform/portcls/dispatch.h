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
//   QUERY_REMOVE,      STATUS_DEVICE_BUSY while filter handles of the device are open (the
//   QUERY_STOP         IRP goes no further); otherwise agreed, no new filter opens until the
//                      query is cancelled or carried out, and the IRP goes down with success.
//   CANCEL_REMOVE,     the agreement is dropped; forwarded with success.
//   CANCEL_STOP
//   STOP               every subdevice and port withdrawn and the power registration released
//                      (the next START calls StartDevice, which builds them anew, so "Wave"
//                      registers again without a collision); forwarded with success.
//   SURPRISE_REMOVAL   every registered subdevice withdrawn (interfaces disabled; requests on
//                      open filters answered STATUS_DEVICE_REMOVED from now on), forwarded
//                      with success. Plug and Play sends REMOVE_DEVICE once the last filter
//                      handle is closed.
//   REMOVE_DEVICE      every subdevice and port withdrawn (ports release their miniports and,
//                      through them, the adapter), the power registration released, forwarded
//                      with success, the FDO detached and deleted (an open filter's object
//                      still holds a reference on it).
//   anything else      forwarded unchanged.
// Power (PASSIVE_LEVEL: the FDO is DO_POWER_PAGABLE):
//   SET_POWER of a device state: D0 and any other power-up (a lower D number) go down first
//   and, when they succeeded and the state changed, the adapter's PowerChangeState then each
//   registered miniport's IPowerNotify run; a power-down runs them (miniports first, then the
//   adapter) before the IRP goes down; a state the device is in already is forwarded without
//   notifying anyone. QUERY_POWER of a device state: the adapter's QueryPowerChangeState; a
//   refusal completes the IRP, an agreement goes down with success. Everything else is
//   forwarded.
// CREATE, CLOSE, DEVICE_CONTROL: STATUS_INVALID_DEVICE_REQUEST (user-mode Kernel Streaming
// reaches filters through the control side). SYSTEM_CONTROL: forwarded.
#pragma once

#include <wdm.h>

namespace platform::portcls
{

void InstallDispatchRoutines(PDRIVER_OBJECT driver);

} // namespace platform::portcls
