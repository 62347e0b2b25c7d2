// SetupAPI for the user-mode deliverables: device-information sets of the machine's device
// interfaces (those Plug and Play's drivers registered with IoRegisterDeviceInterface), the
// device each one belongs to and that device's registry properties.
//
// A set is a handle of the calling process's handle table, made by SetupDiGetClassDevsW and
// closed once by SetupDiDestroyDeviceInfoList. It holds what was registered when it was made:
// the interfaces in the order they were registered and, as its elements, their devices;
// a device's properties are read when asked for, from its instance key below
// "HKLM\SYSTEM\CurrentControlSet\Enum" ("DeviceDesc", "HardwareID", "FriendlyName", ...).
//
// Every BOOL routine answers TRUE, or FALSE with the reason for GetLastError:
//   ERROR_INVALID_HANDLE          not a set of this process (or already destroyed)
//   ERROR_INVALID_PARAMETER       a required pointer is NULL, or an element or interface given to
//                                 name one (an in parameter) has the wrong cbSize or is not of
//                                 this set
//   ERROR_INVALID_USER_BUFFER     a structure to be filled (an out parameter) has the wrong
//                                 cbSize, or a buffer is NULL with a size that is not 0
//   ERROR_INSUFFICIENT_BUFFER     the buffer is too small; the size needed is in the required
//                                 size (when given) and the buffer is untouched
// cbSize is the structure's size on the platform the caller is built for; the 32-bit target
// packs these structures to 1 byte, as its SetupAPI does.
#pragma once

#include <minwindef.h>
#include <winerror.h>

typedef PVOID HDEVINFO;

// SetupAPI's own error codes (customer bit and error severity set).
#define ERROR_INVALID_REG_PROPERTY     0xE0000209u
#define ERROR_NO_SUCH_DEVINST          0xE000020Bu
#define ERROR_NO_SUCH_DEVICE_INTERFACE 0xE0000216u

// SetupDiGetClassDevsW flags.
#define DIGCF_DEFAULT         0x00000001
#define DIGCF_PRESENT         0x00000002
#define DIGCF_ALLCLASSES      0x00000004
#define DIGCF_PROFILE         0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

// SP_DEVICE_INTERFACE_DATA flags.
#define SPINT_ACTIVE  0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

// Device registry properties.
#define SPDRP_DEVICEDESC           0x00000000
#define SPDRP_HARDWAREID           0x00000001
#define SPDRP_COMPATIBLEIDS        0x00000002
#define SPDRP_SERVICE              0x00000004
#define SPDRP_CLASS                0x00000007
#define SPDRP_CLASSGUID            0x00000008
#define SPDRP_DRIVER               0x00000009
#define SPDRP_MFG                  0x0000000B
#define SPDRP_FRIENDLYNAME         0x0000000C
#define SPDRP_LOCATION_INFORMATION 0x0000000D
#define SPDRP_MAXIMUM_PROPERTY     0x00000025

#if defined(__i386__)
#pragma pack(push, 1)
#endif

// A device of a set. Sizes: 28 bytes on the 32-bit target, 32 on 64-bit platforms.
typedef struct _SP_DEVINFO_DATA
{
    DWORD cbSize;
    GUID ClassGuid; // the device's setup class; GUID_NULL when Plug and Play recorded none
    DWORD DevInst;
    ULONG_PTR Reserved; // names the element within its set
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

// A device interface of a set. Sizes: 28 bytes on the 32-bit target, 32 on 64-bit platforms.
typedef struct _SP_DEVICE_INTERFACE_DATA
{
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;        // SPINT_ACTIVE while the interface is enabled
    ULONG_PTR Reserved; // names the interface within its set
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

// The fixed part of an interface's detail; cbSize is its size (6 bytes on the 32-bit target, 8
// on 64-bit platforms), the buffer holds the whole path after it.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W
{
    DWORD cbSize;
    WCHAR DevicePath[1]; // "\\?\...", the user-mode form of the interface's symbolic link
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

#if defined(__i386__)
#pragma pack(pop)
static_assert(sizeof(SP_DEVINFO_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6);
#else
static_assert(sizeof(SP_DEVINFO_DATA) == 4 + 16 + 4 + sizeof(ULONG_PTR));
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 4 + 16 + 4 + sizeof(ULONG_PTR));
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
#endif
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);

typedef SP_DEVICE_INTERFACE_DETAIL_DATA_W SP_DEVICE_INTERFACE_DETAIL_DATA;
typedef PSP_DEVICE_INTERFACE_DETAIL_DATA_W PSP_DEVICE_INTERFACE_DETAIL_DATA;

extern "C"
{
    // A set of the device interfaces of class *ClassGuid (every class with DIGCF_ALLCLASSES), only
    // the enabled ones with DIGCF_PRESENT, only those of the device whose instance identifier is
    // `Enumerator` when it is given (letter case ignored). DIGCF_DEVICEINTERFACE is required: sets
    // of devices by setup class are not made (ERROR_INVALID_FLAGS). With DIGCF_DEFAULT the set is
    // empty (no interface is marked as its class's default); DIGCF_PROFILE changes nothing (one
    // hardware profile). INVALID_HANDLE_VALUE on failure: ERROR_INVALID_FLAGS for unknown flags,
    // ERROR_INVALID_PARAMETER for a null class without DIGCF_ALLCLASSES.
    HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR Enumerator, HWND hwndParent, DWORD Flags);

    // The MemberIndex-th interface of class *InterfaceClassGuid in the set (of the device
    // DeviceInfoData names, when given). ERROR_NO_MORE_ITEMS past the last.
    BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                            const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                            PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);

    // The interface's device path into the detail buffer (DeviceInterfaceDetailDataSize bytes;
    // NULL with 0 asks for the size); *RequiredSize (when given) gets the bytes needed, the fixed
    // part's offset of DevicePath plus the path and its terminating null. DeviceInfoData (when
    // given) receives the interface's device, also when the buffer is too small. A detail buffer
    // smaller than the fixed part: ERROR_INVALID_USER_BUFFER.
    BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                                 DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                 PSP_DEVINFO_DATA DeviceInfoData);

    // A property of the element's device, as stored (SPDRP_HARDWAREID and SPDRP_COMPATIBLEIDS
    // REG_MULTI_SZ, the text properties REG_SZ, each with its terminating nulls); its type goes
    // to *PropertyRegDataType and its size in bytes to *RequiredSize, when given, also when the
    // buffer is too small. ERROR_INVALID_DATA when the device has no such property;
    // ERROR_INVALID_REG_PROPERTY for a property code at or above SPDRP_MAXIMUM_PROPERTY.
    BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                  DWORD Property, PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                                  DWORD PropertyBufferSize, PDWORD RequiredSize);

    // The element's device instance identifier ("USB\VID_7A1F&PID_51B7&MI_00\6&2c81a4f0&0&0000",
    // as Plug and Play named the device) and its terminating null; sizes in characters.
    BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                            LPWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize);

    // The interface of class *AliasInterfaceClassGuid that the same device registered with the
    // same reference string (letter case ignored); it joins the set. ERROR_NO_SUCH_DEVICE_INTERFACE
    // when the device has none.
    BOOL WINAPI SetupDiGetDeviceInterfaceAlias(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                               const GUID* AliasInterfaceClassGuid,
                                               PSP_DEVICE_INTERFACE_DATA AliasDeviceInterfaceData);

    // Closes the set's handle.
    BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
}
