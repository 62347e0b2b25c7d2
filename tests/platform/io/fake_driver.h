// A driver of the tests' own: one driver object whose dispatch routine, for every major
// function, runs the behaviour stored with the device the IRP was sent to. Devices can be
// stacked on one another; the driver deletes them (top first) and itself when it goes.
#pragma once

#include "platform/km/io_manager.h"

#include <wdm.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace test
{

using Behaviour = std::function<NTSTATUS(PDEVICE_OBJECT device, PIRP irp)>;

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

class FakeDriver
{
public:
    explicit FakeDriver(std::u16string_view name = u"\\Driver\\fake") : m_driver(platform::km::CreateDriverObject(name))
    {
        for (PDRIVER_DISPATCH& entry : m_driver->MajorFunction)
            entry = Dispatch;
    }

    ~FakeDriver()
    {
        for (auto it = m_devices.rbegin(); it != m_devices.rend(); ++it)
        {
            PDEVICE_OBJECT device = it->first;
            if (PDEVICE_OBJECT lower = Lower(device))
                IoDetachDevice(lower);
            IoDeleteDevice(device);
        }
        platform::km::DeleteDriverObject(m_driver);
    }

    FakeDriver(const FakeDriver&) = delete;
    FakeDriver& operator=(const FakeDriver&) = delete;

    PDRIVER_OBJECT Object() const { return m_driver; }

    // A new device running `behaviour`, attached on top of `attachTo`'s stack when given.
    PDEVICE_OBJECT AddDevice(Behaviour behaviour, PDEVICE_OBJECT attachTo = nullptr)
    {
        PDEVICE_OBJECT device = nullptr;
        if (!NT_SUCCESS(IoCreateDevice(m_driver, sizeof(Behaviour*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device)))
            return nullptr;
        auto owned = std::make_unique<Behaviour>(std::move(behaviour));
        *static_cast<Behaviour**>(device->DeviceExtension) = owned.get();
        if (attachTo != nullptr)
            IoAttachDeviceToDeviceStack(device, attachTo);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        m_devices.emplace_back(device, std::move(owned));
        return device;
    }

    // The device `device` is attached to, or NULL.
    static PDEVICE_OBJECT Lower(PDEVICE_OBJECT device) { return device->DeviceObjectExtension->AttachedTo; }

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        return (**static_cast<Behaviour**>(device->DeviceExtension))(device, irp);
    }

    PDRIVER_OBJECT m_driver;
    std::vector<std::pair<PDEVICE_OBJECT, std::unique_ptr<Behaviour>>> m_devices;
};

// Passes the IRP down unchanged, as a filter without a completion routine does.
inline NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(FakeDriver::Lower(device), irp);
}

} // namespace test
