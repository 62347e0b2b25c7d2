// The object a device-information set's handle names (private to platform/setupapi), and the
// checks every SetupAPI routine makes on the set and on the elements it is given.
#pragma once

#include <setupapi.h>
#include <wdm.h>

#include <mutex>
#include <string>
#include <vector>

namespace platform::setupapi
{

// A device of the set: element i is named by Reserved (and DevInst) i + 1.
struct DeviceElement
{
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string instanceId; // the instance path below ...\Enum
};

// An interface of the set: interface i is named by Reserved i + 1.
struct InterfaceElement
{
    std::u16string symbolicLink; // the kernel form, "\??\..."
    GUID interfaceClass{};
    std::u16string referenceString;
    bool enabled = false;
    size_t device = 0; // index into the set's devices
};

struct DeviceInfoSet
{
    std::mutex lock; // guards devices and interfaces (an alias joins a set after it was made)
    std::vector<DeviceElement> devices;
    std::vector<InterfaceElement> interfaces;

    // The index of the device element for `pdo`, added when it is new. Called with `lock` held.
    size_t DeviceFor(PDEVICE_OBJECT pdo, const std::u16string& instanceId);
};

// The "DeviceInfoSet" object type.
POBJECT_TYPE DeviceInfoSetType();

// A set named by a handle of the calling process, referenced for the length of one call.
class SetReference
{
public:
    SetReference() = default;
    ~SetReference();
    SetReference(const SetReference&) = delete;
    SetReference& operator=(const SetReference&) = delete;

    // FALSE with ERROR_INVALID_HANDLE for anything but a set of this process.
    BOOL Open(HDEVINFO handle);
    DeviceInfoSet& operator*() const { return *m_set; }
    DeviceInfoSet* operator->() const { return m_set; }

private:
    DeviceInfoSet* m_set = nullptr;
};

// Fails (FALSE) with `error` as the last error.
BOOL Fail(DWORD error);

// The element or interface a caller names (an in parameter): FALSE with ERROR_INVALID_PARAMETER
// for NULL, the wrong cbSize or a Reserved that is not of this set. Called with the set's lock held.
BOOL FindDevice(const DeviceInfoSet& set, const SP_DEVINFO_DATA* data, size_t* index);
BOOL FindInterface(const DeviceInfoSet& set, const SP_DEVICE_INTERFACE_DATA* data, size_t* index);

// Fills a caller's structure for element or interface `index`.
void FillDevice(const DeviceInfoSet& set, size_t index, SP_DEVINFO_DATA* data);
void FillInterface(const DeviceInfoSet& set, size_t index, SP_DEVICE_INTERFACE_DATA* data);

} // namespace platform::setupapi
