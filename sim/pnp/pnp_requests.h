// How Plug and Play talks to a device stack: each request in its own IRP sent to the top of
// the stack and waited for, from a system thread at PASSIVE_LEVEL, as the kernel's Plug and
// Play manager sends them.
#pragma once

#include <wdm.h>

#include <functional>

namespace sim::pnp
{

// Runs `body` on a new system thread of the machine (PASSIVE_LEVEL, System process) and
// waits for it to end. The caller must be at PASSIVE_LEVEL; a platform thread waits so that
// the machine's clock can move meanwhile.
void RunOnSystemThread(const char* name, const std::function<void()>& body);

// The device at the top of the stack `pdo` belongs to.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT pdo);

// Sends IRP_MJ_PNP `minor` to the top of the stack: an IRP of the top device's StackSize
// from IoAllocateIrp, IoStatus.Status = STATUS_NOT_SUPPORTED, Parameters.Others.Argument1 =
// `argument1` (the resource lists of START are NULL: a USB device has none; QUERY_CAPABILITIES
// passes its DEVICE_CAPABILITIES), a completion routine that sets an event, IoCallDriver, a
// wait, IoFreeIrp. Returns the final I/O status; STATUS_INSUFFICIENT_RESOURCES when no IRP
// can be had. PASSIVE_LEVEL.
NTSTATUS SendPnpRequest(PDEVICE_OBJECT pdo, UCHAR minor, PVOID argument1 = nullptr);

// IRP_MJ_POWER IRP_MN_SET_POWER of a device power state, sent the same way.
NTSTATUS SendSetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);

} // namespace sim::pnp
