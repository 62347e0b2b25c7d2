// The interfaces of a device-information set: enumeration by class, the detail (the device
// path user mode opens) and the alias in another class.
#include "platform/setupapi/device_info_set.h"

#include "platform/km/device_nodes.h"
#include "platform/registry/names.h"

#include <cstring>
#include <optional>

using platform::setupapi::DeviceInfoSet;
using platform::setupapi::Fail;
using platform::setupapi::SetReference;

namespace
{

// "\??\..." as user mode names it: "\\?\...".
std::u16string UserPath(const std::u16string& symbolicLink)
{
    constexpr std::u16string_view kKernelPrefix = u"\\??\\";
    // compare clamps the count to the string's length, so a link shorter than the prefix, even an
    // empty one, compares unequal and comes back unchanged.
    if (symbolicLink.compare(0, kKernelPrefix.size(), kKernelPrefix) != 0)
        return symbolicLink;
    return u"\\\\?\\" + symbolicLink.substr(kKernelPrefix.size());
}

} // namespace

extern "C" BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                   PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    // Declared before the lock guard and so destroyed after it: the mutex is released while the
    // reference to the set still exists. The other routines keep the same order.
    SetReference set;
    if (!set.Open(DeviceInfoSet))
        return FALSE;
    if (DeviceInterfaceData == nullptr || InterfaceClassGuid == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // Held for the whole walk, because SetupDiGetDeviceInterfaceAlias may append to
    // set->interfaces on another thread, and a reallocation would leave the entry reference
    // dangling.
    std::lock_guard guard(set->lock);
    // Empty means no filter by device; a plain index could not say so, since 0 names the first
    // device.
    std::optional<size_t> device;
    if (DeviceInfoData != nullptr)
    {
        size_t index = 0;
        if (!platform::setupapi::FindDevice(*set, DeviceInfoData, &index))
            return FALSE;
        device = index;
    }
    DWORD seen = 0;
    for (size_t i = 0; i < set->interfaces.size(); ++i)
    {
        const platform::setupapi::InterfaceElement& entry = set->interfaces[i];
        if (entry.interfaceClass != *InterfaceClassGuid || (device && entry.device != *device))
            continue;
        // MemberIndex counts matches, not positions in the set. With classes A, B, A and
        // MemberIndex 1 for A, position 0 raises seen to 1, position 1 is skipped and position 2
        // is returned. Each call counts again from the start.
        if (seen++ == MemberIndex)
        {
            platform::setupapi::FillInterface(*set, i, DeviceInterfaceData);
            return TRUE;
        }
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

extern "C" BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet,
                                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                                        DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                        PSP_DEVINFO_DATA DeviceInfoData)
{
    SetReference set;
    if (!set.Open(DeviceInfoSet))
        return FALSE;
    std::lock_guard guard(set->lock);
    size_t index = 0;
    if (!platform::setupapi::FindInterface(*set, DeviceInterfaceData, &index))
        return FALSE;
    // The offset, not the structure's size, is the base of the byte count: on 64-bit platforms the
    // size is 8 and includes padding, while the path starts at byte 4.
    constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    if (DeviceInterfaceDetailData != nullptr)
    {
        // cbSize must equal the structure's size (6 or 8), but the buffer itself need only reach
        // the first character of the path: 4 + 2 = 6 bytes on either target.
        if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ||
            DeviceInterfaceDetailDataSize < kPathOffset + sizeof(WCHAR))
            return Fail(ERROR_INVALID_USER_BUFFER);
    }
    else if (DeviceInterfaceDetailDataSize != 0)
    {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    // Tested before anything is written, so a wrong cbSize here leaves *RequiredSize as it was.
    if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);

    const platform::setupapi::InterfaceElement& entry = set->interfaces[index];
    const std::u16string path = UserPath(entry.symbolicLink);
    // Bytes, with the terminating null: a path of 10 characters needs 4 + 11 * 2 = 26.
    const DWORD needed = kPathOffset + static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR));
    if (RequiredSize != nullptr)
        *RequiredSize = needed;
    if (DeviceInfoData != nullptr)
        platform::setupapi::FillDevice(*set, entry.device, DeviceInfoData);
    // A null detail pointer got this far only with size 0, and needed is at least 6, so the size
    // query ends here and the copy below never sees a null pointer.
    if (DeviceInterfaceDetailDataSize < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

// Looks among the set's own interfaces first and only then among those registered on the machine.
// An alias added by an earlier call is therefore found in the set and not appended twice.
extern "C" BOOL WINAPI SetupDiGetDeviceInterfaceAlias(HDEVINFO DeviceInfoSet,
                                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                      const GUID* AliasInterfaceClassGuid,
                                                      PSP_DEVICE_INTERFACE_DATA AliasDeviceInterfaceData)
{
    SetReference set;
    if (!set.Open(DeviceInfoSet))
        return FALSE;
    std::lock_guard guard(set->lock);
    size_t index = 0;
    if (!platform::setupapi::FindInterface(*set, DeviceInterfaceData, &index))
        return FALSE;
    if (AliasInterfaceClassGuid == nullptr || AliasDeviceInterfaceData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (AliasDeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);

    // A copy, because the push_back below may move the elements of set->interfaces.
    const platform::setupapi::InterfaceElement original = set->interfaces[index];
    const PDEVICE_OBJECT pdo = set->devices[original.device].pdo;
    // Owners are compared by device object, since a registered interface has no device index in
    // this set; both searches can then share the one test.
    auto isAlias = [&](const GUID& interfaceClass, PDEVICE_OBJECT owner, const std::u16string& reference) {
        return interfaceClass == *AliasInterfaceClassGuid && owner == pdo &&
               platform::registry::EqualNames(reference, original.referenceString);
    };
    for (size_t i = 0; i < set->interfaces.size(); ++i)
    {
        const platform::setupapi::InterfaceElement& entry = set->interfaces[i];
        if (isAlias(entry.interfaceClass, set->devices[entry.device].pdo, entry.referenceString))
        {
            platform::setupapi::FillInterface(*set, i, AliasDeviceInterfaceData);
            return TRUE;
        }
    }
    // Reaches interfaces the set does not hold, such as those of a class it was not made for. The
    // enabled state is not tested: a disabled alias is accepted and its state copied into the set.
    for (const platform::km::DeviceInterface& entry : platform::km::GetDeviceInterfaces())
    {
        if (!isAlias(entry.interfaceClass, entry.pdo, entry.referenceString))
            continue;
        // The device objects matched, so the new entry reuses the original's device index and no
        // device is added. Appending leaves the positions of existing interfaces unchanged, and
        // later enumerations of the alias class will count this one too.
        set->interfaces.push_back(platform::setupapi::InterfaceElement{
            entry.symbolicLink, entry.interfaceClass, entry.referenceString, entry.enabled, original.device});
        platform::setupapi::FillInterface(*set, set->interfaces.size() - 1, AliasDeviceInterfaceData);
        return TRUE;
    }
    return Fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
}
