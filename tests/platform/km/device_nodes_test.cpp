// Plug and Play's view of a device as a driver sees it: properties, the hardware key, device
// interfaces and their announcements, the reported Windows version.
#include "platform/km/device_nodes.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <ks.h>
#include <ksmedia.h>
#include <wdm.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using platform::km::DeviceInterface;
using platform::km::DeviceNodeInfo;

// Any address names a device node; the routines never look through it.
PDEVICE_OBJECT FakePdo(int n)
{
    // Static storage gives each n the same distinct address on every call, which is what
    // identifies the node. Valid n is 0 to 3; the index isn't checked.
    static DEVICE_OBJECT objects[4];
    return &objects[n];
}

// The values are two hardware IDs with the more specific one first, then the container ID, then
// the instance path. The tests below compare against these exact strings.
DeviceNodeInfo Node()
{
    return DeviceNodeInfo{{u"USB\\VID_7A1F&PID_51B7&REV_0100", u"USB\\VID_7A1F&PID_51B7"},
                          u"{11111111-2222-3333-4444-555555555555}",
                          u"USB\\VID_7A1F&PID_51B7\\5&1a2b3c4d&0&1"};
}

std::u16string Text(const UNICODE_STRING& s)
{
    // Length is in bytes and leaves out any terminator, so it is divided by the character size: 8
    // bytes give 4 characters.
    return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

TEST(DeviceNodes, PropertiesFollowTheSizeProtocol)
{
    sim::Machine machine;
    platform::km::SetDeviceNode(FakePdo(0), Node());

    ULONG needed = 0;
    // A zero-length query with no buffer is how a driver learns the size: it fails, but needed is
    // still filled in.
    EXPECT_EQ(IoGetDeviceProperty(FakePdo(0), DevicePropertyHardwareID, 0, nullptr, &needed), STATUS_BUFFER_TOO_SMALL);
    using namespace std::string_literals;
    // The s suffix keeps the embedded nulls, where a plain literal would end at the first one. The
    // list is 30 characters, a null, 21 characters, a null, and the null that ends the list: 54
    // characters, so needed is 108 bytes.
    const std::u16string expected = u"USB\\VID_7A1F&PID_51B7&REV_0100\0USB\\VID_7A1F&PID_51B7\0\0"s;
    ASSERT_EQ(needed, expected.size() * sizeof(WCHAR));

    std::vector<WCHAR> buffer(needed / sizeof(WCHAR));
    ULONG got = 0;
    // Two bytes is one WCHAR, so 106 of the 108 bytes must be refused even though only the final
    // null would be missing.
    EXPECT_EQ(IoGetDeviceProperty(FakePdo(0), DevicePropertyHardwareID, needed - 2, buffer.data(), &got),
              STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(IoGetDeviceProperty(FakePdo(0), DevicePropertyHardwareID, needed, buffer.data(), &got), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer.begin(), buffer.end()), expected);

    // A GUID in braces is 38 characters; with the terminator that makes 39 WCHARs, or the 78 bytes
    // expected below.
    WCHAR container[39];
    ASSERT_EQ(IoGetDeviceProperty(FakePdo(0), DevicePropertyContainerID, sizeof(container), container, &got),
              STATUS_SUCCESS);
    EXPECT_EQ(got, 78u);
    EXPECT_EQ(std::u16string(container), u"{11111111-2222-3333-4444-555555555555}");

    // The node exists but has no driver key name, which gives a different status from the next
    // query, whose device has no node at all.
    EXPECT_EQ(IoGetDeviceProperty(FakePdo(0), DevicePropertyDriverKeyName, 0, nullptr, &got),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoGetDeviceProperty(FakePdo(1), DevicePropertyHardwareID, 0, nullptr, &got),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST(DeviceNodes, HardwareKeyIsTheInstanceKeysDeviceParameters)
{
    sim::Machine machine;
    platform::km::SetDeviceNode(FakePdo(0), Node());
    // Plug and Play makes the instance key; the hardware key below it comes on first open.
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(FakePdo(0), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Creates the instance key only, not Device Parameters below it, so the successful open that
    // follows shows that the open itself adds that subkey.
    machine.Registry().CreateKeyPath(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_7A1F&PID_51B7\\"
                                     u"5&1a2b3c4d&0&1");
    ASSERT_EQ(IoOpenDeviceRegistryKey(FakePdo(0), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);

    alignas(8) UCHAR buffer[512];
    ULONG got = 0;
    ASSERT_EQ(ZwQueryKey(key, KeyNameInformation, buffer, sizeof(buffer), &got), STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_NAME_INFORMATION>(buffer);
    // NameLength is in bytes and the name isn't null-terminated, so the string is built from an
    // explicit length.
    std::u16string name(info->Name, info->NameLength / sizeof(WCHAR));
    // Only the tail of the path is checked, so the test doesn't depend on how the registry spells
    // the root. The narrowed copy is just for the failure message.
    EXPECT_NE(name.find(u"\\Enum\\USB\\VID_7A1F&PID_51B7\\5&1a2b3c4d&0&1\\Device Parameters"), std::u16string::npos)
        << std::string(name.begin(), name.end());
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    EXPECT_EQ(IoOpenDeviceRegistryKey(FakePdo(0), PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoOpenDeviceRegistryKey(FakePdo(1), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST(DeviceNodes, InterfacesAnnounceArrivalAndRemovalOnce)
{
    sim::Machine machine;
    platform::km::SetDeviceNode(FakePdo(0), Node());
    std::vector<std::pair<std::u16string, bool>> announced;
    // The callback writes to announced by reference, so the subscription has to end before that
    // vector goes away.
    const int cookie = platform::km::SubscribeDeviceInterfaces([&](const DeviceInterface& changed, bool arrived) {
        announced.emplace_back(changed.referenceString, arrived);
    });

    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, u"Wave");
    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(FakePdo(0), &KSCATEGORY_AUDIO, &reference, &link), STATUS_SUCCESS);
    // The link is built from the instance path with its backslashes turned into #, then the
    // category GUID in lower case, then the reference string.
    EXPECT_EQ(Text(link), u"\\??\\USB#VID_7A1F&PID_51B7#5&1a2b3c4d&0&1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Wave");
    EXPECT_TRUE(announced.empty()) << "an interface is disabled until enabled";

    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // Enabling an enabled interface succeeds but announces nothing, which is why the expected list
    // below has no second arrival here.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // Registering again gives the same interface, not a second one.
    UNICODE_STRING again{};
    ASSERT_EQ(IoRegisterDeviceInterface(FakePdo(0), &KSCATEGORY_AUDIO, &reference, &again), STATUS_SUCCESS);
    EXPECT_EQ(Text(again), Text(link));
    ASSERT_EQ(platform::km::GetDeviceInterfaces().size(), 1u);
    EXPECT_TRUE(platform::km::GetDeviceInterfaces()[0].enabled);

    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    // Leaves the interface enabled on purpose, so that removing the node has something to
    // withdraw.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // Removing the device withdraws what is still enabled.
    platform::km::RemoveDeviceNode(FakePdo(0));
    EXPECT_TRUE(platform::km::GetDeviceInterfaces().empty());
    // The link string is still intact, but the interface it named went with the node, so it can't
    // be enabled again.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);

    // The four entries come from the first enable, the disable, the second enable and the node's
    // removal. The repeated enable and the second registration add none.
    const std::vector<std::pair<std::u16string, bool>> expected{
        {u"Wave", true}, {u"Wave", false}, {u"Wave", true}, {u"Wave", false}};
    EXPECT_EQ(announced, expected);
    platform::km::UnsubscribeDeviceInterfaces(cookie);
    // Each registration allocates its own string for the caller, so both must be freed even though
    // they name the same interface.
    RtlFreeUnicodeString(&link);
    RtlFreeUnicodeString(&again);
}

TEST(DeviceNodes, ReportedVersionIsAMachineSetting)
{
    sim::Machine machine;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"RtlIsNtDdiVersionAvailable");
    // The routine is looked up by name at run time, as a driver does when the export may be absent
    // on older systems.
    auto* routine = reinterpret_cast<BOOLEAN (*)(ULONG)>(MmGetSystemRoutineAddress(&name));
    ASSERT_NE(routine, nullptr);
    EXPECT_TRUE(routine(NTDDI_WIN7));
    EXPECT_FALSE(routine(NTDDI_WINBLUE));
    // The pointer fetched earlier is called again after the change, so the routine must read the
    // setting on each call and not when it is looked up.
    platform::km::SetReportedNtDdiVersion(NTDDI_WINBLUE);
    EXPECT_TRUE(routine(NTDDI_WINBLUE));
    RtlInitUnicodeString(&name, u"NoSuchRoutine");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
}

} // namespace
