// Ports and subdevices: Init refusing what it cannot take (and letting go of what it took),
// the registrations PcRegisterSubdevice refuses, the routines' statuses, and a subdevice
// unregistered from inside a property request on its own filter.
#include "platform/km/pool.h"
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/port_class.h"
#include "sim/machine.h"
#include "tests/platform/portcls/portcls_rig.h"

#include <ksmedia.h>

#include <gtest/gtest.h>

namespace
{

using test::Log;
using test::TestDevice;
using test::TestMiniport;

// False both when the device has no "Wave" interface and when it has one that is disabled, so a
// false result does not tell the two apart.
bool WaveEnabled(PDEVICE_OBJECT pdo)
{
    for (const auto& entry : platform::km::GetDeviceInterfaces())
        if (entry.pdo == pdo && entry.referenceString == u"Wave")
            return entry.enabled;
    return false;
}

// Builds a request on the test property set; the verb, such as KSPROPERTY_TYPE_GET, goes into
// Flags.
KSPROPERTY TestProperty(ULONG id, ULONG verb)
{
    KSPROPERTY property{};
    property.Set = test::TestPropertySet();
    property.Id = id;
    property.Flags = verb;
    return property;
}

// A port initialised on the device with a fresh test miniport; the caller releases it.
PPORT NewInitialisedPort(PDEVICE_OBJECT fdo, PUNKNOWN adapter)
{
    PPORT port = nullptr;
    EXPECT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    auto* miniport = new TestMiniport();
    // Holds the miniport across Init. Once this reference is released below, the miniport lives
    // only as long as the port keeps it.
    miniport->NonDelegatingAddRef();
    EXPECT_EQ(port->Init(fdo, nullptr, static_cast<IMiniportWaveCyclic*>(miniport), adapter, nullptr), STATUS_SUCCESS);
    miniport->Release();
    return port;
}

// One way for an installation to fail: the filter description and miniport status fed in, and the
// status and debugger text expected out.
struct BrokenInstall
{
    const char* name;
    PCFILTER_DESCRIPTOR description; // used when pinSize is not 0
    NTSTATUS miniportInit;
    NTSTATUS expected;
    const char* debugOutput; // expected in the debugger output, or nullptr
};

TEST(PortInit, RefusesWhatItCannotTakeAndLetsGoOfTheMiniport)
{
    PCFILTER_DESCRIPTOR smallPins = test::TestFilter();
    // Only the pin size is spoiled, by four bytes; the rest stays as in the working test filter,
    // so a refusal can only come from this field.
    smallPins.PinSize = sizeof(PCPIN_DESCRIPTOR) - 4;
    const BrokenInstall cases[] = {
        {"description with a bad PinSize", smallPins, STATUS_SUCCESS, STATUS_INVALID_PARAMETER,
         "PortCls: filter description refused: PinSize"},
        {"miniport Init failing", test::TestFilter(), STATUS_DEVICE_NOT_READY, STATUS_DEVICE_NOT_READY, nullptr},
    };
    for (const BrokenInstall& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets its own machine and device, so the debugger output searched below belongs
        // to this case alone.
        sim::Machine machine;
        TestDevice device;
        // The device keeps a pointer into the cases array, which outlives it.
        device.State().description = &c.description;
        device.State().miniportInitStatus = c.miniportInit;
        ASSERT_EQ(device.Start(), STATUS_SUCCESS) << "a failed installation does not fail the start";
        EXPECT_EQ(device.State().installStatus, c.expected);
        EXPECT_EQ(Log().miniportsAlive, 0) << "the port released the miniport it had queried";
        EXPECT_FALSE(WaveEnabled(device.Pdo()));
        EXPECT_TRUE(platform::portcls::ListSubdevices(device.Pdo()).empty());
        if (c.debugOutput != nullptr)
        {
            EXPECT_NE(machine.Kernel().DebugOutput().find(c.debugOutput), std::string::npos)
                << machine.Kernel().DebugOutput();
        }
        // The start succeeded, so the device still needs a regular removal, and that is what lets
        // the adapter go.
        ASSERT_EQ(device.Remove(), STATUS_SUCCESS);
        EXPECT_EQ(Log().adaptersAlive, 0);
    }
}

TEST(PortInit, AnUnregisteredPortIsReleasedWithItsMiniportAtRemoval)
{
    sim::Machine machine;
    TestDevice device(2);
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    // Initialised but never registered: the miniport holds the port and the port holds the
    // miniport, until the device's removal withdraws the port.
    PPORT port = NewInitialisedPort(device.Fdo(), nullptr);
    port->Release();
    // One miniport belongs to the "Wave" subdevice made at start, the other to the port just
    // released. The second would be gone already if the port and miniport did not hold each other.
    EXPECT_EQ(Log().miniportsAlive, 2);
    ASSERT_EQ(device.Remove(), STATUS_SUCCESS);
    EXPECT_EQ(Log().miniportsAlive, 0);
    EXPECT_EQ(platform::km::Pool::Get().StatsFor(platform::portcls::kPortTag).LiveBlocks, 0u);
}

TEST(Subdevices, RegistrationsTheDeviceRefuses)
{
    sim::Machine machine;
    TestDevice device;
    ASSERT_EQ(device.Start(), STATUS_SUCCESS); // "Wave" takes the one subdevice slot
    PDEVICE_OBJECT fdo = device.Fdo();
    PPORT second = NewInitialisedPort(fdo, nullptr);
    PPORT bare = nullptr;
    ASSERT_EQ(PcNewPort(&bare, CLSID_PortWaveCyclic), STATUS_SUCCESS);

    EXPECT_EQ(PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"Other"), second), STATUS_INSUFFICIENT_RESOURCES)
        << "MaxObjects subdevices are registered already";
    // The slot is still taken here, yet the status is not the one for a full device: the port is
    // judged before the free slots are.
    EXPECT_EQ(PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"Other"), bare), STATUS_INVALID_PARAMETER)
        << "a port never initialised";
    // Here the port is good and the device is wrong: the physical device object is passed in place
    // of the functional one.
    EXPECT_EQ(PcRegisterSubdevice(device.Pdo(), const_cast<PWSTR>(u"Other"), second), STATUS_INVALID_PARAMETER)
        << "not a port-class device";
    EXPECT_EQ(PcRegisterSubdevice(fdo, nullptr, second), STATUS_INVALID_PARAMETER);

    // Unregistering "Wave" frees the slot; a name is unique among the registered ones.
    auto subdevices = platform::portcls::ListSubdevices(fdo);
    ASSERT_EQ(subdevices.size(), 1u);
    // A plain pointer without a reference of its own. It is used once more, to unregister the
    // port, and not after that.
    PPORTWAVECYCLIC wave = subdevices[0].port;
    subdevices.clear();
    PVOID unregister = nullptr;
    ASSERT_EQ(second->QueryInterface(IID_IUnregisterSubdevice, &unregister), STATUS_SUCCESS);
    auto* withdraw = static_cast<PUNREGISTERSUBDEVICE>(unregister);
    // Init ties a port to the device but does not register it, so there is nothing to withdraw
    // yet.
    EXPECT_EQ(withdraw->UnregisterSubdevice(fdo, second), STATUS_NOT_FOUND) << "never registered";
    ASSERT_EQ(withdraw->UnregisterSubdevice(fdo, wave), STATUS_SUCCESS) << "any port's interface withdraws any";
    EXPECT_FALSE(WaveEnabled(device.Pdo()));
    // Takes both the slot and the name that the withdrawn port left.
    EXPECT_EQ(PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"Wave"), second), STATUS_SUCCESS);
    EXPECT_TRUE(WaveEnabled(device.Pdo())) << "the same name, registered again";
    // Name and port are both duplicates now, but the full device is reported and not a collision:
    // slots are checked before names. The next test leaves slots free to reach the collision.
    EXPECT_EQ(PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"Wave"), second), STATUS_INSUFFICIENT_RESOURCES);
    // This interface came from a query on the second port and holds a reference to it, which must
    // be returned like the others.
    withdraw->Release();
    bare->Release();
    second->Release();
    ASSERT_EQ(device.Remove(), STATUS_SUCCESS);
    EXPECT_EQ(Log().miniportsAlive, 0);
}

TEST(Subdevices, ANameOrAPortRegisteredTwiceCollides)
{
    sim::Machine machine;
    // Three slots, of which at most two get filled, so the refusals below come from the duplicates
    // and not from a full device.
    TestDevice device(3);
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    PPORT second = NewInitialisedPort(device.Fdo(), nullptr);
    // The port is not registered yet, so only the name can collide with "Wave".
    EXPECT_EQ(PcRegisterSubdevice(device.Fdo(), const_cast<PWSTR>(u"wave"), second), STATUS_OBJECT_NAME_COLLISION)
        << "names are compared without letter case";
    EXPECT_EQ(PcRegisterSubdevice(device.Fdo(), const_cast<PWSTR>(u"Topology"), second), STATUS_SUCCESS);
    // The name is new this time; the port collides because it is already registered as "Topology".
    EXPECT_EQ(PcRegisterSubdevice(device.Fdo(), const_cast<PWSTR>(u"Again"), second), STATUS_OBJECT_NAME_COLLISION);
    // "Wave" and "Topology"; the refused attempts left no entry. The list can be asked for by the
    // physical device object as well as by the functional one.
    EXPECT_EQ(platform::portcls::ListSubdevices(device.Pdo()).size(), 2u);
    second->Release();
}

TEST(PcRoutines, RefuseWhatTheyCannotServe)
{
    sim::Machine machine;
    // Starts as a non-null value, so that the null check below proves the routine cleared the
    // pointer on failure.
    PPORT port = reinterpret_cast<PPORT>(0x10);
    EXPECT_EQ(PcNewPort(&port, IID_IPort), STATUS_NOT_SUPPORTED) << "not a port class this driver offers";
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(PcNewPort(nullptr, CLSID_PortWaveCyclic), STATUS_INVALID_PARAMETER);

    // Makes the next allocation with the port's tag fail, to show that lack of memory comes back
    // as a status.
    platform::km::Pool::Get().Injector().FailNth(1, platform::portcls::kPortTag);
    EXPECT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_INSUFFICIENT_RESOURCES);
    PSERVICEGROUP group = nullptr;
    platform::km::Pool::Get().Injector().FailNth(1, platform::portcls::kServiceGroupTag);
    EXPECT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(group, nullptr);

    TestDevice device;
    // The two calls each break one argument: this one has no start routine but room for one
    // subdevice, the next has a start routine but room for none.
    EXPECT_EQ(PcAddAdapterDevice(device.State().driver, device.Pdo(), nullptr, 1, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcAddAdapterDevice(
                  device.State().driver, device.Pdo(),
                  [](PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }, 0, 0),
              STATUS_INVALID_PARAMETER);
    // A port is no adapter: it does not answer IAdapterPowerManagement.
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterAdapterPowerManagement(port, device.Fdo()), STATUS_INVALID_PARAMETER);
    PDEVICE_OBJECT notPortClass = device.Pdo();
    // The port is passed as its own miniport in both Init calls. Here the device is wrong too; the
    // next call has the right device, so only the miniport is left to be refused.
    EXPECT_EQ(port->Init(notPortClass, nullptr, port, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port->Init(device.Fdo(), nullptr, port, nullptr, nullptr), STATUS_INVALID_PARAMETER)
        << "the port is no miniport: the interface query's status";
    port->Release();
}

TEST(Subdevices, UnregisteringFromInsideAPropertyRequestOnTheSameFilter)
{
    sim::Machine machine;
    TestDevice device;
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    platform::km::ProcessScope client(machine.Kernel().CreateProcess("client"));
    HANDLE filter = nullptr;
    ASSERT_EQ(platform::portcls::OpenFilter(device.WaveLink(), GENERIC_READ | GENERIC_WRITE, &filter), STATUS_SUCCESS);

    // The handler withdraws its own subdevice, as the driver does when its default rate changes.
    PDEVICE_OBJECT fdo = device.Fdo();
    // This and the flag below start as the opposite of what is expected, so a handler that never
    // ran would fail the checks.
    NTSTATUS unregistered = STATUS_UNSUCCESSFUL;
    bool listedInside = true;
    device.State().inRequest = [&](TestMiniport* miniport) {
        unregistered = miniport->UnregisterSubdevice(fdo);
        // Listed while the request is still running, which shows that the withdrawal takes effect
        // at once and does not wait for the handle to close.
        listedInside = !platform::portcls::ListSubdevices(fdo).empty();
        return STATUS_SUCCESS;
    };
    KSPROPERTY property = TestProperty(2, KSPROPERTY_TYPE_GET);
    UCHAR value[4] = {};
    ULONG bytes = 0;
    ASSERT_EQ(platform::portcls::SendProperty(filter, &property, sizeof(property), value, sizeof(value), &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(unregistered, STATUS_SUCCESS);
    EXPECT_FALSE(listedInside);
    // The request completes with its full four bytes although its subdevice was withdrawn halfway
    // through.
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(value[3], 4);
    EXPECT_FALSE(WaveEnabled(device.Pdo()));
    EXPECT_EQ(Log().miniportsAlive, 1) << "the open handle keeps the filter's miniport";

    // The handle still serves requests; closing it releases the miniport, and the adapter
    // stays with the power registration.
    device.State().inRequest = nullptr;
    EXPECT_EQ(platform::portcls::SendProperty(filter, &property, sizeof(property), value, sizeof(value), &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(platform::portcls::CloseFilter(filter), STATUS_SUCCESS);
    EXPECT_EQ(Log().miniportsAlive, 0);
    EXPECT_EQ(Log().adaptersAlive, 1);
    // No port is left although the device is still started: unregistering and closing the handle
    // were enough to free it.
    EXPECT_EQ(platform::km::Pool::Get().StatsFor(platform::portcls::kPortTag).LiveBlocks, 0u);
    ASSERT_EQ(device.Remove(), STATUS_SUCCESS);
    EXPECT_EQ(Log().adaptersAlive, 0);
}

TEST(Subdevices, ClosingTheLastHandleInsideItsOwnRequestIsSafe)
{
    sim::Machine machine;
    TestDevice device;
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    platform::km::ProcessScope client(machine.Kernel().CreateProcess("client"));
    HANDLE filter = nullptr;
    ASSERT_EQ(platform::portcls::OpenFilter(device.WaveLink(), GENERIC_READ, &filter), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = device.Fdo();
    // Drops the registration first and the handle second, so when the handler returns only the
    // running request keeps the filter and its miniport alive.
    device.State().inRequest = [&](TestMiniport* miniport) {
        NTSTATUS status = miniport->UnregisterSubdevice(fdo);
        platform::portcls::CloseFilter(filter); // the request in flight still holds the filter
        // The status of the withdrawal becomes the result of the request, so the check on
        // SendProperty below covers both.
        return status;
    };
    KSPROPERTY property = TestProperty(2, KSPROPERTY_TYPE_GET);
    UCHAR value[4] = {};
    ULONG bytes = 0;
    EXPECT_EQ(platform::portcls::SendProperty(filter, &property, sizeof(property), value, sizeof(value), &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(Log().miniportsAlive, 0) << "released when the request let go of the filter";
    // The handle was closed inside the first request, so sending on it again is refused and does
    // not reach the released filter.
    EXPECT_EQ(platform::portcls::SendProperty(filter, &property, sizeof(property), value, sizeof(value), &bytes),
              STATUS_INVALID_HANDLE);
}

} // namespace

namespace
{

// Adds up the live blocks of several pool tags, so that one comparison with zero checks them
// together. An empty list gives 0.
ULONG LivePool(std::initializer_list<ULONG> tags)
{
    ULONG live = 0;
    for (ULONG tag : tags)
        live += platform::km::Pool::Get().StatsFor(tag).LiveBlocks;
    return live;
}

// The driver's rate change: inside a request on the old filter its miniport withdraws "Wave"
// and a new port and miniport register it again. The link stays, the old handle is still
// served by the old miniport, a new handle reaches the new one, and nothing is left after.
TEST(Subdevices, WaveRegisteredAnewInsideARequestOnTheOldFilter)
{
    sim::Machine machine;
    TestDevice device;
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    const std::u16string link = device.WaveLink();
    platform::km::ProcessScope client(machine.Kernel().CreateProcess("client"));
    HANDLE old = nullptr;
    ASSERT_EQ(platform::portcls::OpenFilter(link, GENERIC_READ | GENERIC_WRITE, &old), STATUS_SUCCESS);

    PDEVICE_OBJECT fdo = device.Fdo();
    NTSTATUS unregistered = STATUS_UNSUCCESSFUL;
    NTSTATUS registered = STATUS_UNSUCCESSFUL;
    PUNKNOWN oldMiniport = nullptr;
    device.State().inRequest = [&](TestMiniport* miniport) {
        // Kept only to compare addresses, with no reference taken. The cast picks one base of the
        // miniport, since pointers to different bases of the same object can differ.
        oldMiniport = static_cast<IMiniportWaveCyclic*>(miniport);
        // Has to come before the new registration: the device has one slot, and the name "Wave"
        // must be free.
        unregistered = miniport->UnregisterSubdevice(fdo);
        PPORT port = NewInitialisedPort(fdo, nullptr);
        registered = PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"Wave"), port);
        // The registration keeps the new port, so the local reference can go.
        port->Release();
        return STATUS_SUCCESS;
    };
    KSPROPERTY property = TestProperty(2, KSPROPERTY_TYPE_GET);
    UCHAR value[4] = {};
    ULONG bytes = 0;
    ASSERT_EQ(platform::portcls::SendProperty(old, &property, sizeof(property), value, sizeof(value), &bytes),
              STATUS_SUCCESS);
    // Cleared so that a later request cannot run the swap again; the lambda also refers to local
    // variables of this test.
    device.State().inRequest = nullptr;
    EXPECT_EQ(unregistered, STATUS_SUCCESS);
    EXPECT_EQ(registered, STATUS_SUCCESS);
    EXPECT_EQ(device.WaveLink(), link);
    EXPECT_TRUE(WaveEnabled(device.Pdo()));
    EXPECT_EQ(Log().miniportsAlive, 2) << "the old handle keeps the old miniport";

    // Forgets the request that did the swap, so entries 0 and 1 below are the ones sent through
    // the old and the new handle.
    device.State().requests.clear();
    property = TestProperty(0, KSPROPERTY_TYPE_GET);
    EXPECT_EQ(platform::portcls::SendProperty(old, &property, sizeof(property), value, sizeof(value), &bytes),
              STATUS_SUCCESS);
    HANDLE fresh = nullptr;
    ASSERT_EQ(platform::portcls::OpenFilter(link, GENERIC_READ, &fresh), STATUS_SUCCESS);
    EXPECT_EQ(platform::portcls::SendProperty(fresh, &property, sizeof(property), value, sizeof(value), &bytes),
              STATUS_SUCCESS);
    ASSERT_EQ(device.State().requests.size(), 2u);
    EXPECT_EQ(device.State().requests[0].majorTarget, oldMiniport);
    EXPECT_NE(device.State().requests[1].majorTarget, oldMiniport);

    EXPECT_EQ(platform::portcls::CloseFilter(old), STATUS_SUCCESS);
    // Closing the old handle frees the old miniport, 2 down to 1. The new one stays after its own
    // handle closes, because it is still registered, and goes with the removal.
    EXPECT_EQ(Log().miniportsAlive, 1);
    EXPECT_EQ(platform::portcls::CloseFilter(fresh), STATUS_SUCCESS);
    ASSERT_EQ(device.Remove(), STATUS_SUCCESS);
    EXPECT_EQ(Log().miniportsAlive, 0);
    EXPECT_EQ(LivePool({platform::portcls::kDeviceTag, platform::portcls::kPortTag, platform::portcls::kPropertyTag,
                        test::kMiniportTag, test::kAdapterTag}),
              0u);
}

// What the routines answer around the device's removal: a registration after a surprise
// removal is made but stays disabled (no one can open it); once the device is removed it is
// no device the port-class driver serves.
TEST(Subdevices, RegistrationAfterASurpriseRemovalStaysDisabledAndAfterRemovalIsRefused)
{
    sim::Machine machine;
    // Two slots: "Wave" takes one at start, which leaves one for the late registration.
    TestDevice device(2);
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = device.Fdo();
    PPORT late = NewInitialisedPort(fdo, nullptr);
    ASSERT_EQ(device.SendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);

    EXPECT_EQ(PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"Late"), late), STATUS_SUCCESS);
    auto subdevices = platform::portcls::ListSubdevices(fdo);
    // Only "Late" is listed, so the surprise removal has already withdrawn "Wave".
    ASSERT_EQ(subdevices.size(), 1u);
    EXPECT_EQ(subdevices[0].name, u"Late");
    EXPECT_FALSE(subdevices[0].enabled);
    // Copied out because clearing the list destroys the entry it came from.
    const std::u16string lateLink = subdevices[0].symbolicLink;
    subdevices.clear();
    bool announced = false;
    for (const auto& entry : platform::km::GetDeviceInterfaces())
        if (entry.referenceString == u"Late")
            announced = entry.enabled;
    EXPECT_FALSE(announced);
    platform::km::ProcessScope client(machine.Kernel().CreateProcess("client"));
    HANDLE filter = nullptr;
    // The registration did produce a link, but while the interface is disabled the link leads to
    // nothing.
    EXPECT_EQ(platform::portcls::OpenFilter(lateLink, GENERIC_READ, &filter), STATUS_OBJECT_NAME_NOT_FOUND);

    PVOID unregister = nullptr;
    // Queried before the removal because it is used after it. Its reference also keeps the port
    // object alive until then.
    ASSERT_EQ(late->QueryInterface(IID_IUnregisterSubdevice, &unregister), STATUS_SUCCESS);
    auto* withdraw = static_cast<PUNREGISTERSUBDEVICE>(unregister);
    ASSERT_EQ(device.Remove(), STATUS_SUCCESS);
    // The device is checked before the port is looked up; otherwise a withdrawn port would give
    // STATUS_NOT_FOUND, as in the test of refused registrations.
    EXPECT_EQ(withdraw->UnregisterSubdevice(fdo, late), STATUS_INVALID_PARAMETER) << "a removed device";
    // The test still holds two references to the port here, so the miniport was let go by the
    // removal itself and not by the port's destruction.
    EXPECT_EQ(Log().miniportsAlive, 0) << "removal withdrew the late port too";
    withdraw->Release();
    // The last reference: only now is the port's own memory freed.
    late->Release();
    EXPECT_EQ(platform::km::Pool::Get().StatsFor(platform::portcls::kPortTag).LiveBlocks, 0u);
}

} // namespace
