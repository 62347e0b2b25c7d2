// CKsIrpTarget on the real driver's "Wave" filter: the default device started by Plug and
// Play, the filter opened through CreateFileW on its device interface in a user process, a few
// requests through the request layer, then closed with nothing left open.
#include "ks_irp_target.h"

#include "driver/adapter/adapter.h"
#include "platform/portcls/port_class.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"

#include <windows.h>

#include <ks.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";

class Filter : public CKsIrpTarget
{
public:
    BOOL Open(const std::u16string& path)
    {
        m_handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
        return IsValidHandle(m_handle);
    }
};

TEST(WaveFilter, RequestsThroughTheRequestLayer)
{
    sim::Machine machine;
    ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
    NTSTATUS started = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo = machine.Pnp().PlugAndStart(sim::devices::models::DefaultUac20Duplex(), {}, &started);
    ASSERT_NE(pdo, nullptr);
    ASSERT_EQ(started, STATUS_SUCCESS);
    std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
    ASSERT_EQ(subdevices.size(), 1u);
    const PCFILTER_DESCRIPTOR& description = *subdevices[0].description;
    // The user-mode form of the interface's link: "\\?\" for "\??\", in other letter case.
    std::u16string path = subdevices[0].symbolicLink;
    ASSERT_EQ(path.substr(0, 4), u"\\??\\");
    path[1] = u'\\';
    for (char16_t& c : path)
        c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;

    platform::km::Process& app = machine.Kernel().CreateProcess("app");
    {
        platform::km::ProcessScope scope(app);
        Filter filter;
        ASSERT_TRUE(filter.Open(path));
        EXPECT_EQ(platform::portcls::OpenFilterCount(pdo), 1u);

        // A pin count, by a simple GET and by a size query.
        ULONG pins = 0;
        EXPECT_EQ(filter.GetPropertySimple(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, &pins, sizeof(pins)), S_OK);
        EXPECT_EQ(pins, description.PinCount);
        KSPROPERTY ctypes = {};
        ctypes.Set = KSPROPSETID_Pin;
        ctypes.Id = KSPROPERTY_PIN_CTYPES;
        ctypes.Flags = KSPROPERTY_TYPE_GET;
        ULONG needed = 0;
        EXPECT_EQ(CKsIrpTarget::SyncIoctl(filter.GetHandle(), IOCTL_KS_PROPERTY, &ctypes, sizeof(ctypes), nullptr, 0,
                                          &needed),
                  S_OK);
        EXPECT_EQ(needed, sizeof(ULONG));
        // The port refuses a SET of it.
        EXPECT_EQ(filter.SetPropertySimple(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, &pins, sizeof(pins)), E_FAIL);

        // The node types, as a multiple-item reply.
        PKSMULTIPLE_ITEM nodes = nullptr;
        ASSERT_EQ(filter.GetPropertyMulti(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, &nodes), S_OK);
        ASSERT_NE(nodes, nullptr);
        EXPECT_EQ(nodes->Count, description.NodeCount);
        const GUID* types = CKsIrpTarget::MultipleItems<GUID>(nodes);
        ASSERT_NE(types, nullptr);
        for (ULONG i = 0; i < nodes->Count; ++i)
        {
            const auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(
                reinterpret_cast<const BYTE*>(description.Nodes) + i * description.NodeSize);
            EXPECT_TRUE(IsEqualGUID(types[i], node->Type != nullptr ? *node->Type : GUID{})) << i;
        }
        delete[] reinterpret_cast<BYTE*>(nodes);

        // A property the filter does not know, and a control code the port does not serve.
        DWORD access = 0;
        EXPECT_EQ(filter.PropertyBasicSupport(KSPROPSETID_Topology, 77, &access), E_FAIL);
        DWORD bytes = 0;
        EXPECT_FALSE(DeviceIoControl(filter.GetHandle(), 0x2F0007, nullptr, 0, nullptr, 0, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

        EXPECT_TRUE(filter.Close());
        EXPECT_EQ(platform::portcls::OpenFilterCount(pdo), 0u);
        EXPECT_EQ(app.OpenHandleCount(), 0u) << testing::PrintToString(app.DescribeHandles());
    }
    machine.Kernel().EndProcess(app);
}

TEST(WaveFilter, CreateFileOnAPathNoDeviceHasFails)
{
    sim::Machine machine;
    platform::km::Process& app = machine.Kernel().CreateProcess("app");
    platform::km::ProcessScope scope(app);
    Filter filter;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(filter.Open(u"\\\\?\\usb#vid_7a1f&pid_51b7#5&1&0#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(filter.GetHandle(), INVALID_HANDLE_VALUE);
    ULONG pins = 0;
    EXPECT_EQ(filter.GetPropertySimple(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, &pins, sizeof(pins)), E_FAIL);
    EXPECT_EQ(app.OpenHandleCount(), 0u);
}

} // namespace
