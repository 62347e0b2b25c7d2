// A device's life under the port-class driver: start (the devices below first, then
// StartDevice), the "Wave" interface, power and capabilities reaching the adapter and the
// miniport, and removal releasing the adapter, the port and the miniport with no pool left,
// also with a filter handle still open, after a surprise removal, and after any allocation
// of the start failed.
#include "platform/km/io_manager.h"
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

TEST(DeviceLife, PowerChangesReachTheAdapterTheMiniportAndTheBusInStackOrder)
{
    sim::Machine machine;
    TestDevice device;
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    auto& events = Log().events;
    const std::string cameSuccess = " came 0x00000000";
    const std::string cameUntouched = " came 0xC00000BB"; // as the power manager sent it

    // One SET_POWER after the other, each with the whole sequence it causes. Powering down:
    // the miniport, the adapter, then the devices below; powering up the other way round,
    // after the IRP came back from below; a state the device is in already (D0 included)
    // reaches only the bus.
    struct Step
    {
        DEVICE_POWER_STATE state;
        std::vector<std::string> sequence;
    };
    const Step steps[] = {
        {PowerDeviceD0, {"bus POWER 0x02 D0" + cameUntouched}},
        {PowerDeviceD3,
         {"miniport PowerChangeNotify 4", "adapter PowerChangeState 4", "bus POWER 0x02 D3" + cameUntouched}},
        {PowerDeviceD3, {"bus POWER 0x02 D3" + cameUntouched}},
        {PowerDeviceD2,
         {"bus POWER 0x02 D2" + cameUntouched, "adapter PowerChangeState 3", "miniport PowerChangeNotify 3"}},
        {PowerDeviceD0,
         {"bus POWER 0x02 D0" + cameUntouched, "adapter PowerChangeState 1", "miniport PowerChangeNotify 1"}},
        {PowerDeviceD0, {"bus POWER 0x02 D0" + cameUntouched}},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE("D" + std::to_string(step.state - 1));
        events.clear();
        ASSERT_EQ(device.SendSetPower(step.state), STATUS_SUCCESS);
        EXPECT_EQ(events, step.sequence);
    }

    // A query the adapter refuses is completed with its answer and never reaches the bus; an
    // agreed one goes down with success.
    events.clear();
    EXPECT_EQ(device.SendPowerQuery(PowerDeviceD1), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(device.SendPowerQuery(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(events, (std::vector<std::string>{"adapter QueryPowerChangeState 2", "adapter QueryPowerChangeState 4",
                                                "bus POWER 0x03 D3" + cameSuccess}));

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
    EXPECT_EQ(Log().events,
              (std::vector<std::string>{"miniport PowerChangeNotify 3", "bus POWER 0x02 D2 came 0xC00000BB"}));

    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(device.SendPnp(IRP_MN_QUERY_CAPABILITIES, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.Address, 7u);
    EXPECT_EQ(caps.SurpriseRemovalOK, 0u);
    ASSERT_EQ(device.Remove(), STATUS_SUCCESS);
    EXPECT_EQ(LiveObjects(), 0u);
}

KSPROPERTY GetProperty(ULONG id)
{
    KSPROPERTY property{};
    property.Set = test::TestPropertySet();
    property.Id = id;
    property.Flags = KSPROPERTY_TYPE_GET;
    return property;
}

// Windows never sends REMOVE_DEVICE while a handle is open; if it came, the handle must still
// be safe to use and to close, and must reach nothing of the driver's.
TEST(DeviceLife, AnOpenFilterOutlivesRemovalSafelyButNoRequestReachesTheDriver)
{
    sim::Machine machine;
    TestDevice device;
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    platform::km::ProcessScope client(machine.Kernel().CreateProcess("client"));
    HANDLE filter = nullptr;
    ASSERT_EQ(platform::portcls::OpenFilter(device.WaveLink(), GENERIC_READ | GENERIC_WRITE, &filter), STATUS_SUCCESS);
    EXPECT_EQ(platform::portcls::OpenFilterCount(device.Pdo()), 1u);

    ASSERT_EQ(device.Remove(), STATUS_SUCCESS);
    EXPECT_EQ(Log().miniportsAlive, 1);
    EXPECT_EQ(Log().adaptersAlive, 1) << "the miniport still holds the adapter";
    EXPECT_EQ(platform::km::Pool::Get().StatsFor(platform::km::kDeviceObjectTag).LiveBlocks, 2u)
        << "the filter's object keeps the deleted FDO's memory (with the PDO's)";
    HANDLE again = nullptr;
    EXPECT_EQ(platform::portcls::OpenFilter(device.WaveLink(), GENERIC_READ, &again), STATUS_OBJECT_NAME_NOT_FOUND);

    KSPROPERTY property = GetProperty(0);
    UCHAR value[4] = {};
    ULONG bytes = 7;
    EXPECT_EQ(platform::portcls::SendProperty(filter, &property, sizeof(property), value, sizeof(value), &bytes),
              STATUS_DEVICE_REMOVED);
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(device.State().requests.empty()) << "the handler is not called after removal";

    EXPECT_EQ(platform::portcls::CloseFilter(filter), STATUS_SUCCESS);
    EXPECT_EQ(Log().miniportsAlive, 0);
    EXPECT_EQ(Log().adaptersAlive, 0);
    EXPECT_EQ(platform::km::Pool::Get().StatsFor(platform::km::kDeviceObjectTag).LiveBlocks, 1u) << "only the PDO";
    EXPECT_EQ(LiveObjects(), 0u);
}

// QUERY_REMOVE and QUERY_STOP: refused while a filter handle is open (the IRP goes no
// further), agreed and passed down with success once none is; an agreed query keeps new
// handles out until it is cancelled, and the cancel goes down with success too.
TEST(DeviceLife, QueriesToRemoveOrStopAreVetoedWhileAFilterIsOpen)
{
    struct Query
    {
        UCHAR query;
        UCHAR cancel;
    };
    for (const Query q : {Query{IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
                          Query{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE}})
    {
        SCOPED_TRACE("minor " + std::to_string(q.query));
        sim::Machine machine;
        TestDevice device;
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
        platform::km::ProcessScope client(machine.Kernel().CreateProcess("client"));
        HANDLE filter = nullptr;
        ASSERT_EQ(platform::portcls::OpenFilter(device.WaveLink(), GENERIC_READ, &filter), STATUS_SUCCESS);

        auto& events = Log().events;
        events.clear();
        EXPECT_EQ(device.SendPnp(q.query), STATUS_DEVICE_BUSY);
        EXPECT_TRUE(events.empty()) << "a vetoed query does not reach the bus";
        ASSERT_EQ(platform::portcls::CloseFilter(filter), STATUS_SUCCESS);

        char expected[64];
        EXPECT_EQ(device.SendPnp(q.query), STATUS_SUCCESS);
        snprintf(expected, sizeof(expected), "bus PNP 0x%02x came 0x00000000", q.query);
        EXPECT_EQ(events, std::vector<std::string>{expected});
        EXPECT_EQ(platform::portcls::OpenFilter(device.WaveLink(), GENERIC_READ, &filter), STATUS_DELETE_PENDING);

        events.clear();
        EXPECT_EQ(device.SendPnp(q.cancel), STATUS_SUCCESS);
        snprintf(expected, sizeof(expected), "bus PNP 0x%02x came 0x00000000", q.cancel);
        EXPECT_EQ(events, std::vector<std::string>{expected});
        ASSERT_EQ(platform::portcls::OpenFilter(device.WaveLink(), GENERIC_READ, &filter), STATUS_SUCCESS);
        EXPECT_EQ(platform::portcls::CloseFilter(filter), STATUS_SUCCESS);
    }
}

// A stop lets go of the ports, the miniport and the adapter; the restart builds them again
// and "Wave" registers under the same link without a collision.
TEST(DeviceLife, StopReleasesTheSubdevicesAndAStartAfterItRegistersWaveAgain)
{
    sim::Machine machine;
    TestDevice device;
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    const std::u16string link = device.WaveLink();
    ASSERT_EQ(device.SendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    Log().events.clear();
    EXPECT_EQ(device.SendPnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Log().events.back(), "bus PNP 0x04 came 0x00000000");
    EXPECT_FALSE(WaveInterface(device.Pdo())->enabled);
    EXPECT_TRUE(platform::portcls::ListSubdevices(device.Pdo()).empty());
    EXPECT_EQ(Log().miniportsAlive, 0);
    EXPECT_EQ(Log().adaptersAlive, 0) << "the power registration went with the stop";

    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    EXPECT_EQ(device.State().installStatus, STATUS_SUCCESS) << "no collision on \"Wave\"";
    EXPECT_EQ(device.WaveLink(), link);
    EXPECT_TRUE(WaveInterface(device.Pdo())->enabled);
    EXPECT_EQ(Log().miniportsAlive, 1);
    EXPECT_EQ(Log().adaptersAlive, 1);
    ASSERT_EQ(device.Remove(), STATUS_SUCCESS);
    EXPECT_EQ(LiveObjects(), 0u);
}

struct ClosedCalls
{
    std::vector<PDEVICE_OBJECT> pdos;
    ULONG countInside = 99;
};

void RecordClosed(void* context, PDEVICE_OBJECT pdo)
{
    auto* calls = static_cast<ClosedCalls*>(context);
    calls->pdos.push_back(pdo);
    calls->countInside = platform::portcls::OpenFilterCount(pdo);
}

// After a surprise removal no request reaches the driver, and Plug and Play's hook hears of
// the last filter object: after the last close, or at the end of the request that held it.
TEST(DeviceLife, AfterASurpriseRemovalTheLastFilterToGoIsAnnounced)
{
    sim::Machine machine;
    ClosedCalls calls;
    platform::portcls::SetFiltersClosedHook(RecordClosed, &calls);
    TestDevice device;
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    platform::km::ProcessScope client(machine.Kernel().CreateProcess("client"));
    HANDLE first = nullptr;
    HANDLE second = nullptr;
    ASSERT_EQ(platform::portcls::OpenFilter(device.WaveLink(), GENERIC_READ, &first), STATUS_SUCCESS);
    ASSERT_EQ(platform::portcls::OpenFilter(device.WaveLink(), GENERIC_READ, &second), STATUS_SUCCESS);

    // The second handle is closed by the handler of a request on it: the request still holds
    // the filter, so nothing is announced yet.
    device.State().inRequest = [&](test::TestMiniport*) {
        platform::portcls::CloseFilter(second);
        return STATUS_SUCCESS;
    };
    KSPROPERTY property = GetProperty(2);
    UCHAR value[4] = {};
    ULONG bytes = 0;
    ASSERT_EQ(platform::portcls::SendProperty(second, &property, sizeof(property), value, sizeof(value), &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(platform::portcls::OpenFilterCount(device.Pdo()), 1u);
    EXPECT_EQ(platform::portcls::OpenFilterCount(device.Fdo()), 1u) << "the FDO names the same stack";
    device.State().inRequest = nullptr;
    EXPECT_TRUE(calls.pdos.empty()) << "the first handle is still open";

    ASSERT_EQ(device.SendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    device.State().requests.clear();
    property = GetProperty(0);
    EXPECT_EQ(platform::portcls::SendProperty(first, &property, sizeof(property), value, sizeof(value), &bytes),
              STATUS_DEVICE_REMOVED);
    EXPECT_TRUE(device.State().requests.empty());
    EXPECT_EQ(Log().miniportsAlive, 1) << "the open filter keeps its miniport";

    ASSERT_EQ(platform::portcls::CloseFilter(first), STATUS_SUCCESS);
    EXPECT_EQ(calls.pdos, std::vector<PDEVICE_OBJECT>{device.Pdo()});
    EXPECT_EQ(calls.countInside, 0u);
    EXPECT_EQ(Log().miniportsAlive, 0);
    platform::portcls::SetFiltersClosedHook(nullptr, nullptr);
    ASSERT_EQ(device.Remove(), STATUS_SUCCESS);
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
