// USB 1.0 definitions: the standard descriptors and requests (usbspec.h).
#pragma once

#include <usbspec.h>
