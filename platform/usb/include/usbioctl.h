// Internal device-control codes of the USB bus driver (IRP_MJ_INTERNAL_DEVICE_CONTROL, sent
// to the device's physical device object from kernel mode).
#pragma once

#include <wdm.h>

#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

#define USB_SUBMIT_URB 0
#define USB_CYCLE_PORT 7

// Parameters.Others.Argument1: the URB (see <usb.h>). The request's final status is the
// outcome; the URB's Hdr.Status gives the bus's detail.
#define IOCTL_INTERNAL_USB_SUBMIT_URB CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
// No arguments. The device is disconnected and enumerated again.
#define IOCTL_INTERNAL_USB_CYCLE_PORT CTL_CODE(FILE_DEVICE_USB, USB_CYCLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)

static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003);
static_assert(IOCTL_INTERNAL_USB_CYCLE_PORT == 0x22001F);
