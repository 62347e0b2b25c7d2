// What a device-information set tells of its devices: the registry properties Plug and Play
// keeps in the device's instance key, and the device instance identifier.
#include "platform/setupapi/device_info_set.h"

#include "platform/registry/store.h"

#include <cstring>
#include <optional>
#include <string_view>

using platform::setupapi::Fail;
using platform::setupapi::SetReference;

namespace
{

// The trailing backslash lets an instance identifier be appended directly to form the key's path.
constexpr std::u16string_view kEnumRoot = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\";

// The value of the instance key each property is kept in; empty for a property the machine
// keeps nowhere.
std::u16string_view PropertyValueName(DWORD property)
{
    switch (property)
    {
    case SPDRP_DEVICEDESC:
        return u"DeviceDesc";
    case SPDRP_HARDWAREID:
        return u"HardwareID";
    case SPDRP_COMPATIBLEIDS:
        return u"CompatibleIDs";
    case SPDRP_SERVICE:
        return u"Service";
    case SPDRP_CLASS:
        return u"Class";
    case SPDRP_CLASSGUID:
        return u"ClassGUID";
    case SPDRP_DRIVER:
        return u"Driver";
    case SPDRP_MFG:
        return u"Mfg";
    case SPDRP_FRIENDLYNAME:
        return u"FriendlyName";
    case SPDRP_LOCATION_INFORMATION:
        return u"LocationInformation";
    // Codes below SPDRP_MAXIMUM_PROPERTY can still land here: 5 passes the caller's range test,
    // has no case, and so ends as ERROR_INVALID_DATA, not ERROR_INVALID_REG_PROPERTY.
    default:
        return {};
    }
}

} // namespace

extern "C" BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                         DWORD Property, PDWORD PropertyRegDataType,
                                                         PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                                         PDWORD RequiredSize)
{
    SetReference set;
    if (!set.Open(DeviceInfoSet))
        return FALSE;
    // Copied out under the lock so that the registry is read after the lock is released; a slow
    // lookup does not hold up other users of the set.
    std::u16string instanceId;
    {
        std::lock_guard guard(set->lock);
        size_t index = 0;
        if (!platform::setupapi::FindDevice(*set, DeviceInfoData, &index))
            return FALSE;
        instanceId = set->devices[index].instanceId;
    }
    if (Property >= SPDRP_MAXIMUM_PROPERTY)
        return Fail(ERROR_INVALID_REG_PROPERTY);
    // Null with size 0 passes as a size query.
    if (PropertyBuffer == nullptr && PropertyBufferSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    const std::u16string_view valueName = PropertyValueName(Property);
    if (valueName.empty())
        return Fail(ERROR_INVALID_DATA);
    // Read afresh on each call, so the value may grow between a size query and the fetch that
    // follows. A caller must be ready for ERROR_INSUFFICIENT_BUFFER a second time.
    std::optional<platform::registry::Value> value =
        platform::registry::Store::Get().GetValue(std::u16string(kEnumRoot) + instanceId, valueName);
    if (!value)
        return Fail(ERROR_INVALID_DATA);
    const DWORD size = static_cast<DWORD>(value->data.size());
    // Type and size are stored before the buffer is measured, so that a size query gets both
    // although it fails.
    if (PropertyRegDataType != nullptr)
        *PropertyRegDataType = value->type;
    if (RequiredSize != nullptr)
        *RequiredSize = size;
    if (PropertyBufferSize < size)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    // An empty value passes the size test even with a null buffer (0 < 0 is false), and memcpy
    // must not be given a null pointer even for 0 bytes.
    if (size != 0)
        std::memcpy(PropertyBuffer, value->data.data(), size);
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   LPWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                                   PDWORD RequiredSize)
{
    SetReference set;
    if (!set.Open(DeviceInfoSet))
        return FALSE;
    std::u16string instanceId;
    {
        std::lock_guard guard(set->lock);
        size_t index = 0;
        if (!platform::setupapi::FindDevice(*set, DeviceInfoData, &index))
            return FALSE;
        instanceId = set->devices[index].instanceId;
    }
    if (DeviceInstanceId == nullptr && DeviceInstanceIdSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    // Counts characters, unlike the byte sizes of the registry property routine: an identifier of
    // 10 characters needs 11.
    const DWORD needed = static_cast<DWORD>(instanceId.size() + 1);
    if (RequiredSize != nullptr)
        *RequiredSize = needed;
    // needed is at least 1, so a null buffer, accepted above only with size 0, always leaves here.
    if (DeviceInstanceIdSize < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    // c_str() supplies the terminating null that needed includes; the multiplication turns
    // characters into bytes, 11 into 22.
    std::memcpy(DeviceInstanceId, instanceId.c_str(), needed * sizeof(WCHAR));
    return TRUE;
}
