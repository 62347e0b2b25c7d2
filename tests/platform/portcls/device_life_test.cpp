// A device's life under the port-class driver: start (the devices below first, then
// StartDevice), the "Wave" interface, power and capabilities reaching the adapter and the
// miniport, and removal releasing the adapter, the port and the miniport with no pool left,
// also with a filter handle still open, after a surprise removal, and after any allocation
// of the start failed.
#include "platform/km/pool.h"
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/port_class.h"
#include "sim/machine.h"
#include "tests/platform/portcls/portcls_rig.h"

#include <ksmedia.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace
{

using platform::km::Pool;
using test::Log;
using test::TestDevice;

// Live blocks of everything the port-class driver and the test driver allocate.
ULONG LiveObjects()
{
    ULONG live = 0;
    for (ULONG tag :
         {platform::portcls::kDeviceTag, platform::portcls::kPortTag, platform::portcls::kServiceGroupTag,
          platform::portcls::kResourceListTag, platform::portcls::kPropertyTag, test::kAdapterTag, test::kMiniportTag})
        live += Pool::Get().StatsFor(tag).LiveBlocks;
    return live;
}

std::optional<platform::km::DeviceInterface> WaveInterface(PDEVICE_OBJECT pdo)
{
    for (const auto& entry : platform::km::GetDeviceInterfaces())
        if (entry.pdo == pdo && entry.referenceString == u"Wave")
            return entry;
    return std::nullopt;
}

ptrdiff_t IndexOf(const std::vector<std::string>& events, const std::string& event)
{
    auto it = std::find(events.begin(), events.end(), event);
    return it == events.end() ? -1 : it - events.begin();
}

TEST(DeviceLife, StartPublishesWaveAndRemoveReleasesEverything)
{
    sim::Machine machine;
    TestDevice device;
    PDEVICE_OBJECT fdo = device.Fdo();
    ASSERT_NE(fdo, nullptr);
    EXPECT_EQ(fdo->DeviceType, static_cast<ULONG>(FILE_DEVICE_KS));
    EXPECT_EQ(fdo->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(device.Pdo()->AttachedDevice, fdo);
    EXPECT_EQ(fdo->StackSize, 2);

    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    EXPECT_EQ(device.State().installStatus, STATUS_SUCCESS);
    EXPECT_EQ(device.State().busEvents, std::vector<std::string>{"PNP 0x00"});
    EXPECT_EQ(Log().startResourceEntries, 0u) << "StartDevice gets an empty resource list";
    EXPECT_EQ(Log().adaptersAlive, 1) << "the power registration holds the adapter";
    EXPECT_EQ(Log().miniportsAlive, 1) << "the port holds the miniport";

    auto wave = WaveInterface(device.Pdo());
    ASSERT_TRUE(wave.has_value());
    EXPECT_TRUE(wave->enabled);
    EXPECT_EQ(wave->interfaceClass, KSCATEGORY_AUDIO);
    {
        auto subdevices = platform::portcls::ListSubdevices(device.Pdo());
        ASSERT_EQ(subdevices.size(), 1u);
        EXPECT_EQ(subdevices[0].name, u"Wave");
        EXPECT_EQ(subdevices[0].symbolicLink, wave->symbolicLink);
        EXPECT_TRUE(subdevices[0].enabled);
        EXPECT_EQ(subdevices[0].description.get(), &test::TestFilter());
        EXPECT_EQ(platform::portcls::ListSubdevices(fdo).size(), 1u) << "the FDO names the same stack";
    }

    ASSERT_EQ(device.Remove(), STATUS_SUCCESS);
    EXPECT_EQ(device.State().busEvents.back(), "PNP 0x02") << "removal goes down to the bus";
    EXPECT_EQ(device.Pdo()->AttachedDevice, nullptr) << "the FDO is detached and deleted";
    EXPECT_FALSE(WaveInterface(device.Pdo())->enabled);
    EXPECT_EQ(Log().adaptersAlive, 0);
    EXPECT_EQ(Log().miniportsAlive, 0);
    // The port lets go of the miniport (which held the adapter too); the power registration
    // holds the adapter until it is released after the ports.
    EXPECT_LT(IndexOf(Log().events, "miniport ~"), IndexOf(Log().events, "adapter ~"));
    EXPECT_EQ(LiveObjects(), 0u);
    EXPECT_TRUE(platform::portcls::ListSubdevices(device.Pdo()).empty());
}

TEST(DeviceLife, PowerChangesReachTheAdapterAndTheMiniportInStackOrder)
{
    sim::Machine machine;
    TestDevice device;
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    auto& events = Log().events;

    // Powering down: the miniport, then the adapter, then the devices below.
    events.clear();
    device.State().busEvents.clear();
    ASSERT_EQ(device.SendSetPower(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(events, (std::vector<std::string>{"miniport PowerChangeNotify 4", "adapter PowerChangeState 4"}));
    EXPECT_EQ(device.State().busEvents, std::vector<std::string>{"POWER 0x02 D3"});

    // Powering up: the devices below first (the IRP came back before the adapter heard of it).
    events.clear();
    ASSERT_EQ(device.SendSetPower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(events, (std::vector<std::string>{"adapter PowerChangeState 1", "miniport PowerChangeNotify 1"}));
    EXPECT_EQ(device.State().busEvents.back(), "POWER 0x02 D0");

    // A query the adapter refuses is completed with its answer and never reaches the bus.
    device.State().busEvents.clear();
    EXPECT_EQ(device.SendPowerQuery(PowerDeviceD1), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(device.State().busEvents.empty());
    EXPECT_EQ(device.SendPowerQuery(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(device.State().busEvents, std::vector<std::string>{"POWER 0x03 D3"});

    // Capabilities: the bus fills them first, then the adapter adds its own.
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(caps);
    caps.Version = 1;
    EXPECT_EQ(device.SendPnp(IRP_MN_QUERY_CAPABILITIES, &caps), STATUS_SUCCESS);
    EXPECT_TRUE(Log().Has("adapter QueryDeviceCapabilities address 7"));
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
}

TEST(DeviceLife, WithoutPowerRegistrationOnlyTheMiniportHearsOfPower)
{
    sim::Machine machine;
    TestDevice device;
    device.State().registerPower = false;
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    Log().events.clear();
    ASSERT_EQ(device.SendSetPower(PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(Log().events, std::vector<std::string>{"miniport PowerChangeNotify 3"});

    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(device.SendPnp(IRP_MN_QUERY_CAPABILITIES, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.Address, 7u);
    EXPECT_EQ(caps.SurpriseRemovalOK, 0u);
    ASSERT_EQ(device.Remove(), STATUS_SUCCESS);
    EXPECT_EQ(LiveObjects(), 0u);
}

TEST(DeviceLife, AnOpenFilterKeepsPortMiniportAndAdapterPastRemovalUntilClosed)
{
    sim::Machine machine;
    TestDevice device;
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    platform::km::ProcessScope client(machine.Kernel().CreateProcess("client"));
    HANDLE filter = nullptr;
    ASSERT_EQ(platform::portcls::OpenFilter(device.WaveLink(), GENERIC_READ | GENERIC_WRITE, &filter), STATUS_SUCCESS);

    ASSERT_EQ(device.Remove(), STATUS_SUCCESS);
    EXPECT_EQ(Log().miniportsAlive, 1);
    EXPECT_EQ(Log().adaptersAlive, 1) << "the miniport still holds the adapter";
    HANDLE again = nullptr;
    EXPECT_EQ(platform::portcls::OpenFilter(device.WaveLink(), GENERIC_READ, &again), STATUS_OBJECT_NAME_NOT_FOUND);

    KSPROPERTY property{};
    property.Set = test::TestPropertySet();
    property.Id = 0;
    property.Flags = KSPROPERTY_TYPE_GET;
    UCHAR value[4] = {};
    ULONG bytes = 0;
    EXPECT_EQ(platform::portcls::SendProperty(filter, &property, sizeof(property), value, sizeof(value), &bytes),
              STATUS_SUCCESS)
        << "the handle still reaches its filter";

    EXPECT_EQ(platform::portcls::CloseFilter(filter), STATUS_SUCCESS);
    EXPECT_EQ(Log().miniportsAlive, 0);
    EXPECT_EQ(Log().adaptersAlive, 0);
    EXPECT_EQ(LiveObjects(), 0u);
}

TEST(DeviceLife, SurpriseRemovalWithdrawsTheFilterAndRemovalReleasesTheAdapter)
{
    sim::Machine machine;
    TestDevice device;
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    ASSERT_EQ(device.SendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_FALSE(WaveInterface(device.Pdo())->enabled);
    EXPECT_TRUE(platform::portcls::ListSubdevices(device.Pdo()).empty());
    EXPECT_EQ(Log().miniportsAlive, 0) << "a withdrawn port without users lets its miniport go";
    EXPECT_EQ(Log().adaptersAlive, 1) << "the power registration stays until removal";

    ASSERT_EQ(device.Remove(), STATUS_SUCCESS);
    EXPECT_EQ(Log().adaptersAlive, 0);
    EXPECT_EQ(LiveObjects(), 0u);
}

// Every allocation of a start can fail; whatever the start made of it, removal releases it.
TEST(DeviceLife, RemovalReleasesWhatAStartWithAFailedAllocationMade)
{
    for (ULONG n = 1;; ++n)
    {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        sim::Machine machine;
        ULONG injected = 0;
        {
            TestDevice device;
            Pool::Get().Injector().FailNth(n);
            const NTSTATUS started = device.Start();
            injected = Pool::Get().Injector().InjectedFailures();
            Pool::Get().Injector().Disarm();
            if (injected == 0)
            {
                EXPECT_EQ(started, STATUS_SUCCESS);
                EXPECT_EQ(device.State().installStatus, STATUS_SUCCESS);
            }
            device.Remove();
            EXPECT_EQ(Log().miniportsAlive, 0);
            EXPECT_EQ(Log().adaptersAlive, 0);
            EXPECT_EQ(LiveObjects(), 0u);
        }
        if (injected == 0)
            break;
        ASSERT_LT(n, 100u) << "the start should not need this many allocations";
    }
}

} // namespace
