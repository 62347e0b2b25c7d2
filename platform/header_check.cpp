// Compiles every platform header the system may include, on both targets, so that the
// layout assertions they hold are checked for the 32-bit target too.
#include <wdm.h>
#include <swtrace.h>
#include <usb.h>
#include <usb100.h>
#include <usbspec.h>
#include <usbioctl.h>
#include <usbdi.h>
#include <usbbusif.h>
#include <usbdlib.h>
#include <ks.h>
#include <ksmedia.h>
#include <portcls.h>

// Sizes the target fixes and that hold without pointers on every target.
static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(WCHAR) == 2);
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(USHORT) == 2 && sizeof(UCHAR) == 1);
static_assert(sizeof(KEY_BASIC_INFORMATION) == 24 && FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) == 16);
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) == 20);
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(FIELD_OFFSET(KEY_NAME_INFORMATION, Name) == 4);

#if defined(__i386__)
// The 32-bit target's own sizes.
static_assert(sizeof(void*) == 4 && sizeof(ULONG_PTR) == 4 && sizeof(SIZE_T) == 4);
static_assert(sizeof(UNICODE_STRING) == 8);
static_assert(sizeof(LIST_ENTRY) == 8);
static_assert(sizeof(DISPATCHER_HEADER) == 16);
static_assert(sizeof(KEVENT) == 16);
static_assert(sizeof(KSEMAPHORE) == 20);
static_assert(sizeof(OBJECT_ATTRIBUTES) == 24);
static_assert(alignof(LARGE_INTEGER) == 8, "-malign-double lays 8-byte members out as the target does");
#else
static_assert(sizeof(UNICODE_STRING) == 16);
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);
#endif
