// Control side of the USB driver library, for the tests.
#pragma once

#include <ntdef.h>

namespace platform::usb
{

// Pool tag of the blocks USBD_CreateConfigurationRequestEx makes: "USBD".
constexpr ULONG kUsbdTag = 'DBSU';

} // namespace platform::usb
