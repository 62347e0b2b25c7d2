// The driver as Plug and Play loads it: DriverEntry, then AddDevice and START for every
// simulated device model and every real product's descriptors. A device the audio-class model
// takes starts, publishes "Wave" with a working filter and is removed in order; a device the
// model refuses fails its start with the model's own status. A device that starts answers the
// capability query through the adapter, gets its start request again on the way back to D0,
// starts again after an orderly removal, and is then pulled out. Either way nothing is left: no
// subdevice, no adapter or miniport in pool, no stack on the device.
#include "driver/adapter/adapter.h"
#include "driver/pool_tags.h"
#include "driver/usb/usb_audio.h"
#include "platform/km/pool.h"
#include "platform/portcls/port_class.h"
#include "sim/devices/device_models.h"
#include "sim/devices/hex_descriptors.h"
#include "sim/machine.h"

#include <device_private.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

namespace models = sim::devices::models;

const std::filesystem::path kDevices = ZOLVA_DEVICE_FIXTURES_DIR;
constexpr std::u16string_view kService = u"zolvamvk72rtaudio";

struct DeviceCase
{
    std::string name; // the model's catalog name, or the product's file name without ".hex"
    std::function<std::shared_ptr<sim::devices::UsbDevice>()> make;
};

void PrintTo(const DeviceCase& device, std::ostream* out)
{
    *out << device.name;
}

std::vector<DeviceCase> Models()
{
    std::vector<DeviceCase> cases;
    for (const models::ModelEntry& entry : models::Catalog())
    {
        auto make = entry.make;
        cases.push_back({std::string(entry.name), [make] { return std::shared_ptr<sim::devices::UsbDevice>(make()); }});
    }
    return cases;
}

// Every product in the fixtures folder, so one added there is started here too.
std::vector<DeviceCase> Products()
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(kDevices))
    {
        if (entry.path().extension() == ".hex")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<DeviceCase> cases;
    for (const std::filesystem::path& file : files)
    {
        cases.push_back({file.stem().string(), [file]() -> std::shared_ptr<sim::devices::UsbDevice> {
                             std::optional<sim::devices::HexDescriptors> hex = sim::devices::LoadHexDescriptors(file);
                             if (!hex)
                                 return nullptr;
                             return sim::devices::MakeDeviceFromHex(*hex);
                         }});
    }
    return cases;
}

std::string CaseName(const testing::TestParamInfo<DeviceCase>& info)
{
    std::string name = info.param.name;
    for (char& c : name)
    {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

// The device start requests the unit received: vendor request 1, one to each streaming interface
// per start.
size_t DeviceStarts(const sim::devices::UsbDevice& device)
{
    size_t starts = 0;
    for (const sim::devices::SetupRecord& record : device.SetupLog())
    {
        if (record.setup.Type() == sim::devices::RequestType::Vendor && record.setup.bRequest == 1)
            ++starts;
    }
    return starts;
}

ULONG AdapterBlocks()
{
    return platform::km::Pool::Get().StatsFor(POOL_TAG_PCCR).LiveBlocks;
}

class DriverStart : public testing::TestWithParam<DeviceCase>
{
protected:
    // What the audio-class model alone answers for the device: its Init, then its configuration;
    // whether it streams in either direction, and whether both directions share one clock.
    NTSTATUS ModelVerdict(bool* streams, bool* sharedClock)
    {
        std::shared_ptr<sim::devices::UsbDevice> probe = GetParam().make();
        if (probe == nullptr)
            return STATUS_UNSUCCESSFUL;
        PDEVICE_OBJECT pdo = machine.Bus().Plug(probe);
        if (pdo == nullptr)
            return STATUS_UNSUCCESSFUL;
        NTSTATUS status = STATUS_SUCCESS;
        {
            CUSBAudioCL model;
            status = model.Init(pdo, 0);
            if (NT_SUCCESS(status))
                status = model.SelectConfiguration();
            *streams = model.GetRenderInterface() != nullptr || model.GetCaptureInterface() != nullptr;
            *sharedClock = NT_SUCCESS(status) && model.HasSharedClock();
        }
        machine.Bus().Unplug(pdo);
        return status;
    }

    sim::Machine machine;
};

TEST_P(DriverStart, StartsThroughDriverEntryOrFailsWithTheModelsStatus)
{
    bool streams = false;
    bool sharedClock = false;
    const NTSTATUS verdict = ModelVerdict(&streams, &sharedClock);
    sim::pnp::PnpManager& pnp = machine.Pnp();
    ASSERT_EQ(pnp.LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
    std::shared_ptr<sim::devices::UsbDevice> device = GetParam().make();
    ASSERT_NE(device, nullptr);
    NTSTATUS started = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo = pnp.PlugAndStart(device, {}, &started);
    ASSERT_NE(pdo, nullptr);
    EXPECT_EQ(started, verdict) << std::hex << "START 0x" << static_cast<unsigned>(started) << ", the model 0x"
                                << static_cast<unsigned>(verdict);

    if (NT_SUCCESS(verdict))
    {
        EXPECT_TRUE(pnp.IsStarted(pdo));
        std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
        ASSERT_EQ(subdevices.size(), 1u);
        EXPECT_EQ(subdevices[0].name, u"Wave");
        EXPECT_TRUE(subdevices[0].enabled);
        const std::u16string link = subdevices[0].symbolicLink;
        subdevices.clear();
        EXPECT_GT(AdapterBlocks(), 0u);
        // Plug and Play's capability query reaches the adapter's power interface.
        ASSERT_TRUE(pnp.Capabilities(pdo).has_value());
        EXPECT_EQ(pnp.Capabilities(pdo)->SurpriseRemovalOK, 1u);
        // The start sends the device its start request, and so does every return to D0.
        const size_t starts = DeviceStarts(*device);
        EXPECT_EQ(starts > 0, streams);
        EXPECT_EQ(pnp.SetPower(pdo, PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_EQ(DeviceStarts(*device), starts);
        EXPECT_EQ(pnp.SetPower(pdo, PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(DeviceStarts(*device), 2 * starts) << "one start request per streaming interface, again";

        // User mode reaches the adapter through the filter: the default rate of a first start is
        // the device's lowest rate when both directions share a clock, else none; a device that
        // streams in neither direction has no rates to tell.
        HANDLE filter = nullptr;
        ASSERT_EQ(platform::portcls::OpenFilter(link, GENERIC_READ | GENERIC_WRITE, &filter), STATUS_SUCCESS);
        KSPROPERTY property{};
        property.Set = KSPROPSETID_DevicePrivate;
        property.Id = KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE;
        property.Flags = KSPROPERTY_TYPE_GET;
        DeviceSampleRateInfo info{};
        ULONG returned = 0;
        const NTSTATUS got =
            platform::portcls::SendProperty(filter, &property, sizeof(property), &info, sizeof(info), &returned);
        if (streams)
        {
            EXPECT_EQ(got, STATUS_SUCCESS);
            EXPECT_EQ(info.DefaultRate, sharedClock ? info.MinRate : 0u)
                << "lowest " << info.MinRate << (sharedClock ? ", shared clock" : ", no shared clock");
            EXPECT_LE(info.MinRate, info.MaxRate);
        }
        else
        {
            EXPECT_FALSE(NT_SUCCESS(got));
        }
        EXPECT_EQ(platform::portcls::CloseFilter(filter), STATUS_SUCCESS);

        // Stopped in order, the device starts again: a later start, with "initialized" present.
        EXPECT_EQ(pnp.Disable(pdo), STATUS_SUCCESS);
        EXPECT_TRUE(platform::portcls::ListSubdevices(pdo).empty());
        EXPECT_EQ(AdapterBlocks(), 0u) << "the orderly removal left the adapter or the miniport";
        EXPECT_EQ(pnp.Start(pdo), STATUS_SUCCESS);
        EXPECT_EQ(platform::portcls::ListSubdevices(pdo).size(), 1u);

        EXPECT_EQ(pnp.Remove(pdo), STATUS_SUCCESS);
        EXPECT_FALSE(pnp.IsRemovePending(pdo));
    }
    else
    {
        EXPECT_FALSE(pnp.IsStarted(pdo));
    }
    EXPECT_TRUE(platform::portcls::ListSubdevices(pdo).empty());
    EXPECT_EQ(AdapterBlocks(), 0u) << "the adapter or the miniport outlived the device";
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_EQ(pnp.UnloadDriver(kService), STATUS_SUCCESS);
    EXPECT_TRUE(machine.Teardown().empty());
}

// A unit pulled out while user mode holds its filter: the removal waits for the handle, the
// adapter stays for it and the filter answers STATUS_DEVICE_REMOVED; closing the handle lets
// the removal finish, and the adapter goes with it.
TEST(DriverRemoval, WaitsForTheLastFilterHandle)
{
    sim::Machine machine;
    sim::pnp::PnpManager& pnp = machine.Pnp();
    ASSERT_EQ(pnp.LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
    NTSTATUS started = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo =
        pnp.PlugAndStart(std::shared_ptr<sim::devices::UsbDevice>(models::DefaultUac20Duplex()), {}, &started);
    ASSERT_EQ(started, STATUS_SUCCESS);
    std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
    ASSERT_EQ(subdevices.size(), 1u);
    const std::u16string link = subdevices[0].symbolicLink;
    subdevices.clear();
    HANDLE filter = nullptr;
    ASSERT_EQ(platform::portcls::OpenFilter(link, GENERIC_READ | GENERIC_WRITE, &filter), STATUS_SUCCESS);

    EXPECT_EQ(pnp.Remove(pdo), STATUS_PENDING);
    EXPECT_TRUE(pnp.IsRemovePending(pdo));
    EXPECT_GT(AdapterBlocks(), 0u);
    KSPROPERTY property{};
    property.Set = KSPROPSETID_DevicePrivate;
    property.Id = KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE;
    property.Flags = KSPROPERTY_TYPE_GET;
    DeviceSampleRateInfo info{};
    ULONG returned = 0;
    EXPECT_EQ(platform::portcls::SendProperty(filter, &property, sizeof(property), &info, sizeof(info), &returned),
              STATUS_DEVICE_REMOVED);

    EXPECT_EQ(platform::portcls::CloseFilter(filter), STATUS_SUCCESS);
    EXPECT_TRUE(machine.RunUntil([&] { return !pnp.IsRemovePending(pdo); }, 1000 * platform::kTicksPerMillisecond));
    EXPECT_EQ(AdapterBlocks(), 0u);
    EXPECT_EQ(pnp.UnloadDriver(kService), STATUS_SUCCESS);
    EXPECT_TRUE(machine.Teardown().empty());
}

INSTANTIATE_TEST_SUITE_P(Models, DriverStart, testing::ValuesIn(Models()), CaseName);
INSTANTIATE_TEST_SUITE_P(Products, DriverStart, testing::ValuesIn(Products()), CaseName);

} // namespace
