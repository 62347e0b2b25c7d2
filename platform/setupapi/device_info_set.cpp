// Device-information sets: the object behind the handle, the snapshot of the machine's device
// interfaces it is made from, and its destruction.
#include "platform/setupapi/device_info_set.h"

#include "platform/km/device_nodes.h"
#include "platform/km/object_manager.h"
#include "platform/registry/names.h"

#include <errhandlingapi.h>

namespace platform::setupapi
{

namespace
{

// The same mask fills all four entries of the type's generic mapping and its valid access, so no
// lesser right exists for, say, reading alone.
constexpr ACCESS_MASK kSetAccess = STANDARD_RIGHTS_REQUIRED | 0x1;

_OBJECT_TYPE g_setType = {"DeviceInfoSet", {kSetAccess, kSetAccess, kSetAccess, kSetAccess}, kSetAccess, nullptr};

// A thread of the System process holds kernel handles; any other names its process's own.
KPROCESSOR_MODE LookupMode()
{
    return platform::km::CurrentProcess().IsSystem() ? KernelMode : UserMode;
}

} // namespace

POBJECT_TYPE DeviceInfoSetType()
{
    return &g_setType;
}

// Searches linearly by `pdo` alone, so `instanceId` is used only when the device is new. Adding
// devices A, B, A returns 0, 1, 0. Elements are appended and keep their place, which matters
// because interfaces store these indices and callers hold them as Reserved.
size_t DeviceInfoSet::DeviceFor(PDEVICE_OBJECT pdo, const std::u16string& instanceId)
{
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].pdo == pdo)
            return i;
    devices.push_back(DeviceElement{pdo, instanceId});
    return devices.size() - 1;
}

SetReference::~SetReference()
{
    if (m_set != nullptr)
        ObDereferenceObject(m_set);
}

BOOL SetReference::Open(HDEVINFO handle)
{
    // INVALID_HANDLE_VALUE is what SetupDiGetClassDevsW returns on failure, and the kernel reads
    // the same value as the current-process pseudo handle, so it is turned away before the lookup.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return Fail(ERROR_INVALID_HANDLE);
    PVOID body = nullptr;
    // Passing the type makes a handle to another kind of object fail. Each failure status becomes
    // the one Win32 error, and `m_set` stays null, so the destructor releases nothing.
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, &g_setType, LookupMode(), &body, nullptr)))
        return Fail(ERROR_INVALID_HANDLE);
    m_set = static_cast<DeviceInfoSet*>(body);
    return TRUE;
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

BOOL FindDevice(const DeviceInfoSet& set, const SP_DEVINFO_DATA* data, size_t* index)
{
    // Reserved is one-based, so a zeroed structure names nothing and the subtraction below cannot
    // wrap. With three devices, 1 to 3 give indices 0 to 2, and 4 is refused. `*index` is written
    // only on success.
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->Reserved == 0 ||
        data->Reserved > set.devices.size())
        return Fail(ERROR_INVALID_PARAMETER);
    *index = data->Reserved - 1;
    return TRUE;
}

BOOL FindInterface(const DeviceInfoSet& set, const SP_DEVICE_INTERFACE_DATA* data, size_t* index)
{
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
        data->Reserved > set.interfaces.size())
        return Fail(ERROR_INVALID_PARAMETER);
    *index = data->Reserved - 1;
    return TRUE;
}

// Writes the one-based number that FindDevice turns back into `index`. cbSize is left as the
// caller set it.
void FillDevice(const DeviceInfoSet& set, size_t index, SP_DEVINFO_DATA* data)
{
    UNREFERENCED_PARAMETER(set);
    data->ClassGuid = GUID{};
    data->DevInst = static_cast<DWORD>(index + 1);
    data->Reserved = index + 1;
}

// `index` must already be below the number of interfaces, since it is not checked here.
void FillInterface(const DeviceInfoSet& set, size_t index, SP_DEVICE_INTERFACE_DATA* data)
{
    const InterfaceElement& entry = set.interfaces[index];
    data->InterfaceClassGuid = entry.interfaceClass;
    data->Flags = entry.enabled ? SPINT_ACTIVE : 0;
    data->Reserved = index + 1;
}

} // namespace platform::setupapi

using platform::setupapi::DeviceInfoSet;
using platform::setupapi::Fail;

extern "C" HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    UNREFERENCED_PARAMETER(hwndParent);
    constexpr DWORD kKnownFlags =
        DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;
    if ((Flags & ~kKnownFlags) != 0 || (Flags & DIGCF_DEVICEINTERFACE) == 0)
    {
        Fail(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    const bool allClasses = (Flags & DIGCF_ALLCLASSES) != 0;
    // The class may be null only with DIGCF_ALLCLASSES; the filter below dereferences it whenever
    // that flag is absent.
    if (ClassGuid == nullptr && !allClasses)
    {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    auto* set = platform::km::CreateObject<DeviceInfoSet>(platform::setupapi::DeviceInfoSetType());
    if ((Flags & DIGCF_DEFAULT) == 0)
    {
        const std::u16string_view enumerator = Enumerator == nullptr ? std::u16string_view() : Enumerator;
        for (const platform::km::DeviceInterface& entry : platform::km::GetDeviceInterfaces())
        {
            if (!allClasses && entry.interfaceClass != *ClassGuid)
                continue;
            if ((Flags & DIGCF_PRESENT) != 0 && !entry.enabled)
                continue;
            std::optional<platform::km::DeviceNodeInfo> node = platform::km::GetDeviceNode(entry.pdo);
            if (!node)
                continue; // the device went between the two looks
            // A null or empty enumerator filters nothing; otherwise it is compared with the whole
            // instance path.
            if (!enumerator.empty() && !platform::registry::EqualNames(node->instancePath, enumerator))
                continue;
            // DeviceFor requires the lock, and holding it through the push keeps the device index
            // and its interface together.
            std::lock_guard guard(set->lock);
            const size_t device = set->DeviceFor(entry.pdo, node->instancePath);
            set->interfaces.push_back(platform::setupapi::InterfaceElement{
                entry.symbolicLink, entry.interfaceClass, entry.referenceString, entry.enabled, device});
        }
    }
    HANDLE handle = nullptr;
    NTSTATUS status =
        platform::km::CurrentProcess().InsertHandle(set, platform::setupapi::DeviceInfoSetType()->ValidAccess, &handle);
    // This runs before the status check so that the creation reference is dropped on failure too.
    ObDereferenceObject(set); // the handle holds the set from here on
    if (!NT_SUCCESS(status))
    {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// Opening the handle first proves its type, so a handle to some other object is refused instead of
// closed.
extern "C" BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    {
        // Only a set closes here; the reference is dropped before the close.
        platform::setupapi::SetReference set;
        if (!set.Open(DeviceInfoSet))
            return FALSE;
    }
    if (!NT_SUCCESS(platform::km::CurrentProcess().CloseHandle(DeviceInfoSet)))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}
