// The Plug and Play manager through a device's life, with the tests' own function driver:
// the ordered log, what reaches the driver and how, the Enum keys and device properties a
// driver reads, the failure paths, and the machine's teardown.
#include "sim/devices/device_models.h"
#include "tests/sim/pnp/pnp_test_support.h"

#include "platform/km/device_nodes.h"
#include "platform/portcls/port_class.h"
#include "tests/sim/pnp/portcls_test_driver.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

namespace models = sim::devices::models;
using test::StatusText;
using test::pnp_driver::g_knobs;
using test::pnp_driver::g_record;

// Holds "0xC00000BB", the status each PNP request is expected to carry when it reaches the driver;
// the expected call lists below append it to their PNP lines, while POWER lines have no status.
const std::string kNotSupported = StatusText(STATUS_NOT_SUPPORTED);

// Adds nothing to the shared fixture but the suite name. GoogleTest builds a new fixture for each
// test, so every test begins with its own machine and a driver record that has just been reset.
class PnpManagerTest : public test::PnpTest
{
};

// Drives one unit from load to unload and compares two histories: the manager's log, with the
// status each step ended in, and the driver's own record, with what it was handed on entry.
TEST_F(PnpManagerTest, ADeviceLifeIsLoggedInOrderAndReachesTheDriverAsWindowsSendsIt)
{
    LoadTestDriver();
    // Starts as STATUS_PENDING so that a PlugAndStart that never wrote the status would fail the
    // check for STATUS_SUCCESS.
    NTSTATUS status = STATUS_PENDING;
    PDEVICE_OBJECT pdo = Pnp().PlugAndStart(models::DefaultUac20Duplex(), {}, &status);
    ASSERT_NE(pdo, nullptr);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(Pnp().IsStarted(pdo));
    // The bus driver filled the capabilities on the way down, the function driver on the way up.
    std::optional<DEVICE_CAPABILITIES> caps = Pnp().Capabilities(pdo);
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->SurpriseRemovalOK, 1u);
    // This is the record the driver took of the bus driver's answer, while `caps` above is the
    // final result after the driver changed it on the way up.
    EXPECT_EQ(g_record.lowerCapabilities.Removable, 1u);
    EXPECT_EQ(g_record.lowerCapabilities.Address, 1u);
    EXPECT_EQ(g_record.lowerCapabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(g_record.lowerCapabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);

    EXPECT_EQ(Pnp().SetPower(pdo, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(Pnp().SetPower(pdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Pnp().Remove(pdo), STATUS_SUCCESS);
    // Has to follow the removal: UnloadDriver refuses with STATUS_INVALID_DEVICE_STATE while the
    // driver has a started device.
    EXPECT_EQ(Pnp().UnloadDriver(test::pnp_driver::kServiceName), STATUS_SUCCESS);

    // The instance path must still be available after the removal. An empty one would make the
    // expected lines below meaningless, so the test stops here in that case.
    const std::string p = Path(pdo);
    ASSERT_FALSE(p.empty());
    // The single Remove call accounts for three lines: Unplug, SURPRISE_REMOVAL and REMOVE. It
    // stands for a unit pulled from its port, so there is no QUERY_REMOVE; that request belongs to
    // Disable.
    const std::vector<std::string> expected = {
        "LoadDriver testaudio -> 0x00000000",
        "Plug " + p + " port 1",
        "AddDevice " + p + " -> 0x00000000",
        "START " + p + " -> 0x00000000",
        "QUERY_CAPABILITIES " + p + " -> 0x00000000 SurpriseRemovalOK 1",
        "SET_POWER " + p + " D3 -> 0x00000000",
        "SET_POWER " + p + " D0 -> 0x00000000",
        "Unplug " + p,
        "SURPRISE_REMOVAL " + p + " -> 0x00000000",
        "REMOVE " + p + " -> 0x00000000",
        "UnloadDriver testaudio",
    };
    EXPECT_EQ(Pnp().Log(), expected);

    // Every Plug and Play request starts as "not supported"; START carries no resources and
    // an IRP sized for the whole stack (the driver's device over the PDO).
    const std::vector<std::string> calls = {
        "DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\testaudio",
        "AddDevice",
        "PNP START " + kNotSupported,
        "PNP QUERY_CAPABILITIES " + kNotSupported,
        "POWER SET_POWER D3",
        "POWER SET_POWER D0",
        "PNP SURPRISE_REMOVAL " + kNotSupported,
        "PNP REMOVE " + kNotSupported,
        "Unload",
    };
    EXPECT_EQ(g_record.calls, calls);
    // GoogleTest evaluates the streamed message only when the check fails, so front() is not
    // called on an empty vector.
    EXPECT_TRUE(g_record.misplaced.empty()) << g_record.misplaced.front();
    EXPECT_EQ(g_record.lowerStart, STATUS_SUCCESS);
    EXPECT_FALSE(g_record.startHadResources);
    EXPECT_EQ(g_record.irpStackSize, 2u);
    EXPECT_EQ(Pnp().Driver(test::pnp_driver::kServiceName), nullptr);
}

// Separates what a removal takes away (attached stack, device node, bus device) from what it
// leaves behind in the registry, and checks that later requests for the same PDO are refused.
TEST_F(PnpManagerTest, ARemovedDeviceLeavesNoStackNodeOrBusDeviceButKeepsItsEnumKeys)
{
    LoadTestDriver();
    PDEVICE_OBJECT pdo = Pnp().PlugAndStart(models::DefaultUac20Duplex());
    ASSERT_NE(pdo, nullptr);
    // Built while the device is still plugged, then used at the end to look the key up after the
    // removal.
    const std::u16string enumKey = std::u16string(sim::pnp::PnpManager::kEnumRoot) + u"\\" + Pnp().InstancePath(pdo);
    ASSERT_EQ(Pnp().Remove(pdo), STATUS_SUCCESS);

    // The PDO is read after its removal here and passed to further calls below, so the test counts
    // on the object outliving Remove.
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_FALSE(platform::km::GetDeviceNode(pdo).has_value());
    ULONG bytes = 0;
    // On a plugged device the same zero-length query returns STATUS_BUFFER_TOO_SMALL and a size.
    // STATUS_INVALID_DEVICE_REQUEST therefore shows that the PDO is no longer accepted as a
    // device, not that the buffer was too short.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, nullptr, &bytes), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_FALSE(Pnp().IsStarted(pdo));
    EXPECT_EQ(Pnp().Remove(pdo), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Pnp().SetPower(pdo, PowerDeviceD3), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Pnp().Start(pdo), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(machine.Registry().KeyExists(enumKey + u"\\Device Parameters"));
}

// Compares the registry values byte for byte with what a driver gets through IoGetDeviceProperty
// and IoOpenDeviceRegistryKey, so both views must come from the same identity.
TEST_F(PnpManagerTest, APluggedDeviceHasItsEnumKeysAndTheDevicePropertiesADriverReads)
{
    LoadTestDriver();
    // The unit is plugged but not started: the keys, the Service value and the properties must all
    // exist before the driver's AddDevice runs.
    PDEVICE_OBJECT pdo = Pnp().Plug(models::DefaultUac20Duplex());
    ASSERT_NE(pdo, nullptr);
    std::optional<sim::pnp::DeviceIdentity> identity = Pnp().Identity(pdo);
    ASSERT_TRUE(identity.has_value());
    auto& registry = machine.Registry();
    const std::u16string root = std::u16string(sim::pnp::PnpManager::kEnumRoot) + u"\\";
    const std::u16string instanceKey = root + identity->InstancePath();

    // The instance key's values as Windows writes them.
    static const char16_t kIds[] = u"USB\\VID_7A1F&PID_51B7&REV_0100&MI_00\0USB\\VID_7A1F&PID_51B7&MI_00\0";
    std::optional<platform::registry::Value> ids = registry.GetValue(instanceKey, u"HardwareID");
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->type, static_cast<ULONG>(REG_MULTI_SZ));
    // The size includes the empty string that ends a REG_MULTI_SZ: 36 characters and a null, 27
    // and a null, then the literal's implicit null give 66 characters, or 132 bytes. Dropping an
    // explicit \0 from the literal would lose that final terminator.
    ASSERT_EQ(ids->data.size(), sizeof(kIds));
    EXPECT_EQ(std::memcmp(ids->data.data(), kIds, sizeof(kIds)), 0);
    EXPECT_EQ(registry.GetValue(instanceKey, u"ContainerID")->type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(registry.GetString(instanceKey, u"ContainerID"), identity->containerId);
    EXPECT_EQ(registry.GetString(instanceKey, u"Service"), std::u16string(u"testaudio"));
    EXPECT_TRUE(registry.KeyExists(instanceKey + u"\\Device Parameters"));
    // Runs from the most specific ID to the most general. With 32, 24 and 12 characters, three
    // nulls and the implicit one, the list is 72 characters, or 144 bytes.
    static const char16_t kCompatibleIds[] = u"USB\\Class_01&SubClass_01&Prot_20\0USB\\Class_01&SubClass_01\0"
                                             u"USB\\Class_01\0";
    std::optional<platform::registry::Value> compatible = registry.GetValue(instanceKey, u"CompatibleIDs");
    ASSERT_TRUE(compatible.has_value());
    EXPECT_EQ(compatible->type, static_cast<ULONG>(REG_MULTI_SZ));
    ASSERT_EQ(compatible->data.size(), sizeof(kCompatibleIds));
    EXPECT_EQ(std::memcmp(compatible->data.data(), kCompatibleIds, sizeof(kCompatibleIds)), 0);
    // Installed with the bound driver: the product's description and, alone, no friendly name.
    EXPECT_EQ(registry.GetString(instanceKey, u"DeviceDesc"), std::u16string(u"MV-K72RT"));
    EXPECT_FALSE(registry.GetValue(instanceKey, u"FriendlyName").has_value());
    // The composite parent sits in the same Enum tree under its own instance path and has its own
    // description and compatible IDs.
    const std::u16string parentKey = root + identity->ParentInstancePath();
    EXPECT_EQ(registry.GetString(parentKey, u"DeviceDesc"), std::u16string(u"USB Composite Device"));
    std::optional<platform::registry::Value> parentCompatible = registry.GetValue(parentKey, u"CompatibleIDs");
    ASSERT_TRUE(parentCompatible.has_value());
    EXPECT_EQ(parentCompatible->type, static_cast<ULONG>(REG_MULTI_SZ));
    // Only the device ID (the second hardware ID) has a key; the composite parent has its own.
    EXPECT_FALSE(registry.KeyExists(root + identity->hardwareIds[0]));
    EXPECT_TRUE(registry.KeyExists(root + identity->hardwareIds[1]));
    EXPECT_TRUE(registry.KeyExists(root + u"USB\\VID_7A1F&PID_51B7\\0001"));

    // The hardware ID property under the size protocol, as the driver reads it.
    ULONG bytes = 0;
    // The first call passes no buffer and learns the size from the failure; the second passes a
    // buffer of exactly that size. Here 132 bytes become a list of 66 WCHARs.
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, nullptr, &bytes), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(bytes, sizeof(kIds));
    std::vector<WCHAR> list(bytes / sizeof(WCHAR));
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, bytes, list.data(), &bytes), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(list.data(), kIds, sizeof(kIds)), 0);
    // A GUID in braces takes 38 characters: 32 digits, 4 hyphens and 2 braces. The 39th element is
    // for the terminating null, which the std::u16string constructor below relies on.
    WCHAR container[39] = {};
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyContainerID, sizeof(container), container, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(container), identity->containerId);

    // The hardware key's full name holds the device ID, a backslash and the instance part.
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ULONG needed = 0;
    // The same two-step protocol as for the property: a zero-length query fails but reports how
    // many bytes the name information needs.
    EXPECT_EQ(ZwQueryKey(key, KeyNameInformation, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
    std::vector<UCHAR> buffer(needed);
    ASSERT_EQ(ZwQueryKey(key, KeyNameInformation, buffer.data(), needed, &needed), STATUS_SUCCESS);
    // The handle can go now because the name has already been copied into `buffer`.
    ZwClose(key);
    const auto* info = reinterpret_cast<PKEY_NAME_INFORMATION>(buffer.data());
    // NameLength counts bytes and the name has no terminator, so the string is built from a
    // pointer and a character count.
    const std::u16string name(reinterpret_cast<const char16_t*>(info->Name), info->NameLength / sizeof(WCHAR));
    const std::u16string tail =
        u"\\Enum\\" + identity->hardwareIds[1] + u"\\" + identity->instanceId + u"\\Device Parameters";
    // Guards the subtraction below: with a name shorter than the tail, the unsigned difference
    // would wrap and substr would throw instead of giving a readable failure.
    ASSERT_GE(name.size(), tail.size());
    EXPECT_EQ(name.substr(name.size() - tail.size()), tail) << sim::pnp::Narrow(name);
}

// Two identical units must share the device ID key but nothing beneath it, or one unit's settings
// and container would be mixed up with the other's.
TEST_F(PnpManagerTest, TwoUnitsOfOneModelGetTheirOwnInstanceKeysAndContainers)
{
    LoadTestDriver();
    PDEVICE_OBJECT first = Pnp().PlugAndStart(models::DefaultUac20Duplex());
    PDEVICE_OBJECT second = Pnp().PlugAndStart(models::DefaultUac20Duplex());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const auto a = *Pnp().Identity(first);
    const auto b = *Pnp().Identity(second);
    // The units share a serial number, so the second one is known by its port.
    EXPECT_EQ(a.deviceId, b.deviceId);
    EXPECT_NE(a.InstancePath(), b.InstancePath());
    EXPECT_NE(a.containerId, b.containerId);
    // Both instances are subkeys of the one device ID key, so a count of 2 shows that the second
    // unit neither reused the first one's key nor got a separate device ID.
    EXPECT_EQ(
        machine.Registry().SubkeyNames(std::u16string(sim::pnp::PnpManager::kEnumRoot) + u"\\" + a.deviceId).size(),
        2u);
    EXPECT_TRUE(Pnp().IsStarted(first));
    EXPECT_TRUE(Pnp().IsStarted(second));
}

// One way for Start to fail: the statuses the test driver is told to return, and what the
// manager's log and the driver's record must then contain.
struct FailureCase
{
    // Also becomes the suffix of the generated test name, so it has to be unique among the cases
    // and made of characters GoogleTest accepts there.
    const char* name;
    NTSTATUS addDevice;
    NTSTATUS start;
    std::vector<std::string> log;   // after Plug, with "%" for the instance path
    std::vector<std::string> calls; // after DriverEntry
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// FailureCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Joins the machine fixture with GoogleTest's parameter interface, since PnpTest itself derives
// from plain ::testing::Test and has no GetParam.
class PnpFailureTest : public test::PnpTest, public ::testing::WithParamInterface<FailureCase>
{
};

// Fills in the instance path, which is not known until the device is plugged, long after the cases
// are written. Only the first '%' of a line is replaced: with path P, "START % -> 0xC0000001"
// becomes "START P -> 0xC0000001". A line without '%' passes unchanged.
std::vector<std::string> Substitute(const std::vector<std::string>& lines, const std::string& path)
{
    std::vector<std::string> out;
    // Taken by value because the line is edited before it is stored; the case's own list stays as
    // it was.
    for (std::string line : lines)
    {
        const size_t at = line.find('%');
        if (at != std::string::npos)
            line.replace(at, 1, path);
        out.push_back(line);
    }
    return out;
}

// Start must return the status of the step that failed and leave nothing attached, yet keep the
// device plugged so that a later Start can run from the beginning.
TEST_P(PnpFailureTest, AFailedStepLeavesTheDeviceWithoutAStackAndAFixedDriverStartsItLater)
{
    const FailureCase& c = GetParam();
    LoadTestDriver();
    g_knobs.addDeviceStatus = c.addDevice;
    g_knobs.startStatus = c.start;
    PDEVICE_OBJECT pdo = Pnp().Plug(models::DefaultUac20Duplex());
    ASSERT_NE(pdo, nullptr);
    // Drops the load and plug lines, leaving just what Start writes. The driver's own record is
    // not cleared by this.
    Pnp().ClearLog();
    // A failing AddDevice decides the result, as START is then never sent. In the first case this
    // gives 0xC000009A although the start status is success; in the second, AddDevice succeeds and
    // 0xC0000001 comes from START.
    const NTSTATUS expected = NT_SUCCESS(c.addDevice) ? c.start : c.addDevice;
    EXPECT_EQ(Pnp().Start(pdo), expected);
    EXPECT_EQ(Pnp().Log(), Substitute(c.log, Path(pdo)));
    // Skips the DriverEntry line, which LoadTestDriver put at the front of the record.
    std::vector<std::string> calls(g_record.calls.begin() + 1, g_record.calls.end());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_FALSE(Pnp().IsStarted(pdo));

    // Default knobs make the driver succeed. The second Start uses the same PDO without plugging
    // it again or reloading the driver, so a failure must not mark the device for good.
    g_knobs = {};
    EXPECT_EQ(Pnp().Start(pdo), STATUS_SUCCESS);
    EXPECT_TRUE(Pnp().IsStarted(pdo));
}

// The cases differ in clean-up. After a failed AddDevice there is no REMOVE; after a failed START
// the driver has already attached its device, and REMOVE is what makes it take the stack down.
INSTANTIATE_TEST_SUITE_P(
    Steps, PnpFailureTest,
    ::testing::Values(
        FailureCase{
            "AddDevice", STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS, {"AddDevice % -> 0xC000009A"}, {"AddDevice"}},
        FailureCase{"Start",
                    STATUS_SUCCESS,
                    STATUS_UNSUCCESSFUL,
                    {"AddDevice % -> 0x00000000", "START % -> 0xC0000001", "REMOVE % -> 0x00000000"},
                    {"AddDevice", "PNP START " + kNotSupported, "PNP REMOVE " + kNotSupported}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Without a driver, Plug still succeeds and Start reports the missing driver. The Service value
// appears once Start has bound the device to the driver, not when the driver is loaded.
TEST_F(PnpManagerTest, ADevicePluggedBeforeItsDriverStartsOnceTheDriverIsLoaded)
{
    PDEVICE_OBJECT pdo = Pnp().Plug(models::Uac10FullSpeedDuplex());
    ASSERT_NE(pdo, nullptr);
    const std::u16string instanceKey =
        std::u16string(sim::pnp::PnpManager::kEnumRoot) + u"\\" + Pnp().InstancePath(pdo);
    EXPECT_FALSE(machine.Registry().GetString(instanceKey, u"Service").has_value());
    EXPECT_EQ(Pnp().Start(pdo), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Pnp().Log().back(), "AddDevice " + Path(pdo) + ": no driver");

    LoadTestDriver();
    EXPECT_EQ(Pnp().Start(pdo), STATUS_SUCCESS);
    EXPECT_EQ(machine.Registry().GetString(instanceKey, u"Service"), std::u16string(u"testaudio"));
}

// Installing names the devices as the INF does; units that share a description are told apart
// by a numbered friendly name, which a unit plugged again keeps, and a device plugged before its
// driver is installed when the driver binds it at Start.
TEST_F(PnpManagerTest, InstalledDevicesGetTheirDescriptionAndNumberedFriendlyNames)
{
    auto& registry = machine.Registry();
    // Works out the instance key from the PDO at each call, so one helper serves every unit in the
    // test.
    auto key = [&](PDEVICE_OBJECT pdo) {
        return std::u16string(sim::pnp::PnpManager::kEnumRoot) + u"\\" + Pnp().InstancePath(pdo);
    };
    PDEVICE_OBJECT early = Pnp().Plug(models::Uac10FullSpeedDuplex());
    ASSERT_NE(early, nullptr);
    EXPECT_FALSE(registry.GetValue(key(early), u"DeviceDesc").has_value()); // no driver: not installed
    LoadTestDriver();
    ASSERT_EQ(Pnp().Start(early), STATUS_SUCCESS);
    EXPECT_EQ(registry.GetString(key(early), u"DeviceDesc"), std::u16string(u"MV-K72 USB 1.1"));

    PDEVICE_OBJECT first = Pnp().PlugAndStart(models::DefaultUac20Duplex());
    PDEVICE_OBJECT second = Pnp().PlugAndStart(models::DefaultUac20Duplex());
    PDEVICE_OBJECT third = Pnp().PlugAndStart(models::DefaultUac20Duplex());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    // Numbering is per description: `early` has a different one and gets no friendly name, and the
    // first MV-K72RT stays unnamed even after others arrive. Numbers therefore begin at #2.
    // std::nullopt stands for a value that must be absent.
    struct
    {
        PDEVICE_OBJECT pdo;
        std::optional<std::u16string> friendlyName;
    } expected[] = {{early, std::nullopt}, {first, std::nullopt}, {second, u"MV-K72RT #2"}, {third, u"MV-K72RT #3"}};
    for (const auto& e : expected)
    {
        EXPECT_EQ(registry.GetString(key(e.pdo), u"FriendlyName"), e.friendlyName) << sim::pnp::Narrow(key(e.pdo));
    }

    const std::u16string secondKey = key(second);
    ASSERT_EQ(Pnp().Remove(second), STATUS_SUCCESS);
    // The unit goes back to the port it was removed from: `early`, `first` and `second` took ports
    // 1, 2 and 3. A unit whose serial number is already in use is identified by its port, so port
    // 3 leads back to the same key and its stored friendly name.
    PDEVICE_OBJECT again = Pnp().PlugAndStart(models::DefaultUac20Duplex(), {.port = 3});
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(key(again), secondKey);
    EXPECT_EQ(registry.GetString(secondKey, u"FriendlyName"), std::u16string(u"MV-K72RT #2"));
}

TEST_F(PnpManagerTest, TheDumpShowsTheServiceTheEnumKeysAndTheEndpoints)
{
    LoadTestDriver();
    PDEVICE_OBJECT pdo = Pnp().PlugAndStart(models::DefaultUac20Duplex());
    ASSERT_NE(pdo, nullptr);
    const auto identity = *Pnp().Identity(pdo);
    // Endpoints are built directly here for a single pin. Its first field, false, selects render,
    // matching the false passed to EndpointsOf below, so the Capture key is expected without any
    // endpoint under it.
    machine.Pnp().Endpoints().BuildEndpoints(identity.InstancePath(),
                                             {sim::pnp::EndpointPin{false, 0, 2, 16, 16, 48000, 48000}});
    const std::string dump = Pnp().DumpRegistry();
    // Reduces each dump line to its key path, the text before the first ':'; a line without values
    // has no colon to cut at and is kept whole. The walk counts on a newline after every line,
    // including the last, so that `start` finally lands on dump.size().
    std::vector<std::string> keys;
    size_t start = 0;
    while (start < dump.size())
    {
        const size_t end = dump.find('\n', start);
        const std::string line = dump.substr(start, end - start);
        keys.push_back(line.substr(0, line.find(':')));
        start = end + 1;
    }
    const std::string enumRoot = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
    const std::string audio = "\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio";
    const std::string endpoint =
        audio + "\\Render\\" + sim::pnp::Narrow(Pnp().Endpoints().EndpointsOf(identity.InstancePath(), false).at(0));
    // The order counts as well as the content: the service key, then the Enum keys with each
    // parent before its child, then the audio endpoint tree.
    const std::vector<std::string> expected = {
        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testaudio",
        enumRoot + sim::pnp::Narrow(identity.ParentInstancePath()),
        enumRoot + sim::pnp::Narrow(identity.ParentInstancePath()) + "\\Device Parameters",
        enumRoot + sim::pnp::Narrow(identity.InstancePath()),
        enumRoot + sim::pnp::Narrow(identity.InstancePath()) + "\\Device Parameters",
        audio,
        audio + "\\Capture",
        audio + "\\Render",
        endpoint,
        endpoint + "\\Properties",
    };
    EXPECT_EQ(keys, expected) << dump;
    // Matches one complete line with its values in order. The closing newline matters: a further
    // value after DeviceDesc, such as a FriendlyName, would make the search fail.
    EXPECT_NE(dump.find(enumRoot + sim::pnp::Narrow(identity.InstancePath()) +
                        ": HardwareID = REG_MULTI_SZ \"USB\\VID_7A1F&PID_51B7&REV_0100&MI_00\" "
                        "\"USB\\VID_7A1F&PID_51B7&MI_00\"; CompatibleIDs = REG_MULTI_SZ "
                        "\"USB\\Class_01&SubClass_01&Prot_20\" \"USB\\Class_01&SubClass_01\" \"USB\\Class_01\"; "
                        "ContainerID = REG_SZ \"" +
                        sim::pnp::Narrow(identity.containerId) +
                        "\"; Service = REG_SZ \"testaudio\"; DeviceDesc = REG_SZ \"MV-K72RT\"\n"),
              std::string::npos)
        << dump;
}

// Follows the driver table through a failed entry, a duplicate load and a refused unload, using
// one service name throughout.
TEST_F(PnpManagerTest, DriversLoadOnceUnloadOnlyWithoutStartedDevicesAndAFailedEntryLeavesNothing)
{
    g_knobs.entryStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(Pnp().LoadDriver(test::pnp_driver::DriverEntry, test::pnp_driver::kServiceName),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Pnp().Driver(test::pnp_driver::kServiceName), nullptr);
    EXPECT_EQ(Pnp().UnloadDriver(test::pnp_driver::kServiceName), STATUS_OBJECT_NAME_NOT_FOUND);

    g_knobs = {};
    LoadTestDriver();
    // The name was loaded in lower case, so finding it in upper case shows that the lookup ignores
    // case.
    EXPECT_NE(Pnp().Driver(u"TESTAUDIO"), nullptr);
    EXPECT_EQ(Pnp().LoadDriver(test::pnp_driver::DriverEntry, test::pnp_driver::kServiceName),
              STATUS_OBJECT_NAME_COLLISION);
    PDEVICE_OBJECT pdo = Pnp().PlugAndStart(models::Uac10FullSpeedDuplex());
    ASSERT_NE(pdo, nullptr);
    EXPECT_EQ(Pnp().UnloadDriver(test::pnp_driver::kServiceName), STATUS_INVALID_DEVICE_STATE);
    // Disabling is enough to allow the unload: the driver's stack is gone, although the unit stays
    // on the bus.
    EXPECT_EQ(Pnp().Disable(pdo), STATUS_SUCCESS);
    EXPECT_EQ(Pnp().UnloadDriver(test::pnp_driver::kServiceName), STATUS_SUCCESS);
    // The failed entry got no unload call; the loaded one did, once.
    const std::vector<std::string> expected = {
        "DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\testaudio",
        "DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\testaudio",
        "AddDevice",
        "PNP START " + kNotSupported,
        "PNP QUERY_CAPABILITIES " + kNotSupported,
        "PNP QUERY_REMOVE " + kNotSupported,
        "PNP REMOVE " + kNotSupported,
        "Unload",
    };
    // There were three LoadDriver calls but there are two DriverEntry lines: the duplicate was
    // turned away by name before its entry point ran.
    EXPECT_EQ(g_record.calls, expected);
    EXPECT_TRUE(machine.Registry().KeyExists(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testaudio"));
}

// Disable asks first with QUERY_REMOVE. A refusal must leave the device running; consent takes the
// stack down but keeps the PDO, its node and the bus device, so Start can build the stack again.
TEST_F(PnpManagerTest, DisableKeepsTheUnitOnTheBusAndHonoursAVeto)
{
    LoadTestDriver();
    PDEVICE_OBJECT pdo = Pnp().PlugAndStart(models::DefaultUac20Duplex());
    ASSERT_NE(pdo, nullptr);
    const std::string p = Path(pdo);

    g_knobs.queryRemoveStatus = STATUS_UNSUCCESSFUL;
    Pnp().ClearLog();
    EXPECT_EQ(Pnp().Disable(pdo), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Pnp().IsStarted(pdo));
    // The driver that refused still gets CANCEL_REMOVE, which lets it undo whatever it prepared
    // for the query.
    EXPECT_EQ(Pnp().Log(), (std::vector<std::string>{"QUERY_REMOVE " + p + " -> 0xC0000001",
                                                     "CANCEL_REMOVE " + p + " -> 0x00000000"}));

    g_knobs.queryRemoveStatus = STATUS_SUCCESS;
    Pnp().ClearLog();
    EXPECT_EQ(Pnp().Disable(pdo), STATUS_SUCCESS);
    EXPECT_FALSE(Pnp().IsStarted(pdo));
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_NE(machine.Bus().DeviceOf(pdo), nullptr);
    EXPECT_TRUE(platform::km::GetDeviceNode(pdo).has_value());
    EXPECT_EQ(Pnp().SetPower(pdo, PowerDeviceD3), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Pnp().Start(pdo), STATUS_SUCCESS);
    // The filter compares from the start of a line, so "REMOVE" does not also pick up
    // QUERY_REMOVE. Lines outside the four prefixes, such as QUERY_CAPABILITIES, are left out.
    EXPECT_EQ(test::LinesStartingWith(Pnp().Log(), {"QUERY_REMOVE", "REMOVE", "AddDevice", "START"}),
              (std::vector<std::string>{"QUERY_REMOVE " + p + " -> 0x00000000", "REMOVE " + p + " -> 0x00000000",
                                        "AddDevice " + p + " -> 0x00000000", "START " + p + " -> 0x00000000"}));
}

// Asking for an occupied port returns a null PDO, and without a port in the options the manager
// picks a free one: port 1 here, since 2 is in use.
TEST_F(PnpManagerTest, PortsAreTakenOnceAndFreedByARemoval)
{
    LoadTestDriver();
    PDEVICE_OBJECT first = Pnp().Plug(models::Uac10FullSpeedDuplex(), {.port = 2});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Pnp().Plug(models::Uac10RenderOnlySync(), {.port = 2}), nullptr);
    PDEVICE_OBJECT next = Pnp().Plug(models::Uac10RenderOnlySync());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(test::LinesStartingWith(Pnp().Log(), {"Plug"}).back(), "Plug " + Path(next) + " port 1");
    ASSERT_EQ(Pnp().Remove(first), STATUS_SUCCESS);
    // Plugged into the same port again, the unit is the same device to Plug and Play.
    PDEVICE_OBJECT again = Pnp().Plug(models::Uac10FullSpeedDuplex(), {.port = 2});
    ASSERT_NE(again, nullptr);
    // Plugging creates a new PDO even though the instance path is the same, so an old pointer must
    // not be taken for the returned unit.
    EXPECT_NE(again, first);
    EXPECT_EQ(Path(again), Path(first));
}

// Teardown must remove devices before unloading their driver, because a driver with a started
// device cannot be unloaded.
TEST_F(PnpManagerTest, MachineTeardownRemovesStartedDevicesThenUnloadsTheirDriver)
{
    LoadTestDriver();
    ASSERT_NE(Pnp().PlugAndStart(models::DefaultUac20Duplex()), nullptr);
    ASSERT_NE(Pnp().Plug(models::Uac10RenderOnlySync()), nullptr); // never started
    EXPECT_TRUE(machine.Teardown().empty());
    // The last three calls show an orderly removal, with QUERY_REMOVE instead of SURPRISE_REMOVAL.
    // The unit that was never started adds nothing, as the driver never got an AddDevice for it.
    const std::vector<std::string> tail(g_record.calls.end() - 3, g_record.calls.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"PNP QUERY_REMOVE " + kNotSupported, "PNP REMOVE " + kNotSupported, "Unload"}));
}

TEST_F(PnpManagerTest, AStackLeftAfterRemovalIsReportedAtTeardown)
{
    LoadTestDriver();
    // Makes the test driver leave its device object in place during REMOVE, which should produce
    // both reports checked below.
    g_knobs.keepDeviceAtRemove = true;
    ASSERT_NE(Pnp().PlugAndStart(models::DefaultUac20Duplex()), nullptr);
    std::vector<std::string> reported;
    // The reporter is static, shared by all machines, and this one captures a local vector by
    // reference. It has to be replaced before the test body ends, because the fixture's machine is
    // destroyed after `reported`.
    sim::Machine::SetViolationReporter([&](const std::string& violation) { reported.push_back(violation); });
    machine.Teardown();
    // From here on, any further violation fails the test that is running.
    sim::Machine::SetViolationReporter([](const std::string& violation) { ADD_FAILURE() << violation; });
    auto mentions = [&](const char* text) {
        return std::any_of(reported.begin(), reported.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(mentions("still attached to its PDO after IRP_MN_REMOVE_DEVICE"));
    EXPECT_TRUE(mentions("still has device objects after its unload routine ran"));
}

// With a port-class driver, as on Windows: an open filter handle vetoes an orderly removal,
// and after a surprise removal REMOVE_DEVICE waits for the last handle, which it gets from a
// thread of Plug and Play's own once the handle is closed.
class PortClassRemovalTest : public test::PnpTest
{
protected:
    // Leaves every test with a started device and one open filter handle, the condition both kinds
    // of removal react to. A failed assertion here makes GoogleTest skip the test body.
    void SetUp() override
    {
        ASSERT_EQ(Pnp().LoadDriver(test::portcls_driver::DriverEntry, test::portcls_driver::kServiceName),
                  STATUS_SUCCESS);
        pdo = Pnp().PlugAndStart(models::DefaultUac20Duplex());
        ASSERT_NE(pdo, nullptr);
        ASSERT_TRUE(Pnp().IsStarted(pdo));
        const auto subdevices = platform::portcls::ListSubdevices(pdo);
        ASSERT_EQ(subdevices.size(), 1u);
        ASSERT_EQ(platform::portcls::OpenFilter(subdevices[0].symbolicLink, GENERIC_READ, &filter), STATUS_SUCCESS);
        // The tests compare the whole log, so the lines from loading and starting must go first.
        Pnp().ClearLog();
    }

    PDEVICE_OBJECT pdo = nullptr;
    // Constructed before SetUp runs, so the filter is opened inside this client process. As a
    // member of the derived class, it is destroyed before the base fixture's machine, which it
    // depends on.
    platform::km::ProcessScope client{machine.Kernel().CreateProcess("client")};
    HANDLE filter = nullptr;
};

TEST_F(PortClassRemovalTest, DisableIsVetoedWhileAFilterIsOpen)
{
    const std::string p = Path(pdo);
    // STATUS_DEVICE_BUSY is 0x80000011, a warning code. NT_SUCCESS is false for it, so it counts
    // as a refusal just as an error code does.
    EXPECT_EQ(Pnp().Disable(pdo), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(Pnp().IsStarted(pdo));
    EXPECT_EQ(Pnp().Log(), (std::vector<std::string>{"QUERY_REMOVE " + p + " -> 0x80000011",
                                                     "CANCEL_REMOVE " + p + " -> 0x00000000"}));
    EXPECT_EQ(test::portcls_driver::MiniportsAlive(), 1);

    ASSERT_EQ(platform::portcls::CloseFilter(filter), STATUS_SUCCESS);
    EXPECT_EQ(Pnp().Disable(pdo), STATUS_SUCCESS);
    // The log was not cleared after the veto, so the refused query comes first, followed by the
    // successful one and its REMOVE.
    EXPECT_EQ(test::LinesStartingWith(Pnp().Log(), {"QUERY_REMOVE", "REMOVE"}),
              (std::vector<std::string>{"QUERY_REMOVE " + p + " -> 0x80000011", "QUERY_REMOVE " + p + " -> 0x00000000",
                                        "REMOVE " + p + " -> 0x00000000"}));
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_EQ(test::portcls_driver::MiniportsAlive(), 0);
}

TEST_F(PortClassRemovalTest, RemovalWaitsForTheLastFilterHandleToClose)
{
    const std::string p = Path(pdo);
    // STATUS_PENDING means the unit is already unplugged and the driver has had SURPRISE_REMOVAL,
    // but REMOVE is held back by the open handle. Until it is sent, the device is neither started
    // nor available for another Start or Remove.
    EXPECT_EQ(Pnp().Remove(pdo), STATUS_PENDING);
    EXPECT_TRUE(Pnp().IsRemovePending(pdo));
    EXPECT_FALSE(Pnp().IsStarted(pdo));
    EXPECT_NE(pdo->AttachedDevice, nullptr) << "the stack stays until REMOVE_DEVICE";
    EXPECT_EQ(Pnp().Remove(pdo), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Pnp().Start(pdo), STATUS_INVALID_DEVICE_STATE);

    // The surprise removal already keeps requests away from the driver.
    KSPROPERTY property{};
    property.Set = KSPROPSETID_Pin;
    property.Flags = KSPROPERTY_TYPE_GET;
    ULONG bytes = 0;
    EXPECT_EQ(platform::portcls::SendProperty(filter, &property, sizeof(property), nullptr, 0, &bytes),
              STATUS_DEVICE_REMOVED);

    ASSERT_EQ(platform::portcls::CloseFilter(filter), STATUS_SUCCESS);
    // Closing the handle does not itself finish the removal; another thread sends REMOVE, so the
    // machine has to run until the pending state clears, for at most one second of its time.
    ASSERT_TRUE(machine.RunUntil([&] { return !Pnp().IsRemovePending(pdo); }, platform::kTicksPerSecond));
    EXPECT_EQ(Pnp().Log(), (std::vector<std::string>{
                               "Unplug " + p,
                               "SURPRISE_REMOVAL " + p + " -> 0x00000000",
                               "REMOVE waits " + p + ": 1 filter handles open",
                               "REMOVE " + p + " -> 0x00000000",
                           }));
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    EXPECT_FALSE(platform::km::GetDeviceNode(pdo).has_value());
    EXPECT_EQ(test::portcls_driver::MiniportsAlive(), 0);
}

// Teardown cannot wait for a client to close its handle, so it sends the held REMOVE and then
// unloads the driver while the filter is still open.
TEST_F(PortClassRemovalTest, TeardownSendsARemovalStillWaiting)
{
    const std::string p = Path(pdo);
    EXPECT_EQ(Pnp().Remove(pdo), STATUS_PENDING);
    EXPECT_TRUE(Pnp().Teardown().empty());
    EXPECT_EQ(test::LinesStartingWith(Pnp().Log(), {"REMOVE", "Unload"}),
              (std::vector<std::string>{"REMOVE waits " + p + ": 1 filter handles open",
                                        "REMOVE " + p + " -> 0x00000000", "UnloadDriver testportcls"}));
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    // The handle outlives both the stack and the unload, and closing it must still succeed; the
    // miniport count is checked after that close.
    ASSERT_EQ(platform::portcls::CloseFilter(filter), STATUS_SUCCESS);
    EXPECT_EQ(test::portcls_driver::MiniportsAlive(), 0);
}

} // namespace
