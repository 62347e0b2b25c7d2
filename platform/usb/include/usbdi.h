// The USB driver interface: request blocks (usb.h) and the bus driver's control codes
// (usbioctl.h).
#pragma once

#include <usb.h>
#include <usbioctl.h>
