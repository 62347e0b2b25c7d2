// The general filter enumeration over scripted filters on device nodes the test makes: the
// interfaces of the first class, the alias rule for further classes, the filter kinds, the three
// flags and the list's destruction.
#include "ks_enum_filters.h"

#include "ks_aud_filter.h"
#include "platform/km/device_nodes.h"
#include "tests/ksclient/scripted_filter.h"
#include "tests/platform/win32/core_fixture.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace
{

// A device node with an audio "Wave" interface and, when asked, a render alias (enabled or only
// registered), its filter scripted with one render-sink pin unless it does not open.
struct Device
{
    std::u16string instancePath;
    enum Alias
    {
        NoAlias,
        RegisteredAlias,
        EnabledAlias
    } render = EnabledAlias;
    // When false, the interfaces are still registered but nothing answers behind the path, so the
    // device is found and then fails to open.
    bool opens = true;
};

class EnumFilters : public win32test::UserProcess
{
protected:
    void SetUp() override
    {
        // The position in this table is the index the test's kept lists use. Devices 0 and 4 are
        // complete, 1 has no render alias, 2 has one that is not enabled, and 3 has a live alias
        // but does not open.
        const Device devices[] = {
            {u"ROOT\\MEDIA\\0000", Device::EnabledAlias, true},    {u"ROOT\\MEDIA\\0001", Device::NoAlias, true},
            {u"ROOT\\MEDIA\\0002", Device::RegisteredAlias, true}, {u"ROOT\\MEDIA\\0003", Device::EnabledAlias, false},
            {u"ROOT\\MEDIA\\0004", Device::EnabledAlias, true},
        };
        for (size_t i = 0; i < std::size(devices); ++i)
        {
            PDEVICE_OBJECT pdo = &pdos.at(i);
            platform::km::SetDeviceNode(pdo, platform::km::DeviceNodeInfo{{}, u"", devices[i].instancePath});
            const std::u16string audio = Register(pdo, KSCATEGORY_AUDIO, true);
            paths.push_back(u"\\\\?\\" + audio.substr(4));
            // Registered on the same device with the same reference string as the audio interface,
            // which is what makes the two aliases of each other.
            if (devices[i].render != Device::NoAlias)
                Register(pdo, KSCATEGORY_RENDER, devices[i].render == Device::EnabledAlias);
            if (devices[i].opens)
            {
                auto filter = std::make_shared<kstest::ScriptedFilter>();
                kstest::ScriptPinCount(*filter, 1);
                kstest::ScriptPin(*filter, 0, {});
                platform::win32::RegisterScriptedDevice(audio, filter);
            }
        }
    }
    void TearDown() override
    {
        // IoRegisterDeviceInterface allocates the link's buffer and leaves it to the caller to
        // free.
        for (UNICODE_STRING& link : links)
            RtlFreeUnicodeString(&link);
        win32test::UserProcess::TearDown();
    }

    std::u16string Register(PDEVICE_OBJECT pdo, const GUID& interfaceClass, bool enable)
    {
        UNICODE_STRING link{};
        UNICODE_STRING reference;
        RtlInitUnicodeString(&reference, u"Wave");
        EXPECT_EQ(IoRegisterDeviceInterface(pdo, &interfaceClass, &reference, &link), STATUS_SUCCESS);
        if (enable)
        {
            EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
        }
        links.push_back(link);
        // Length counts bytes and leaves out any terminator, hence the division.
        return std::u16string(link.Buffer, link.Length / sizeof(WCHAR));
    }

    // The device nodes are attached by address, so the objects sit in an array that never moves.
    // Five of the eight are used.
    std::array<DEVICE_OBJECT, 8> pdos{};
    std::vector<UNICODE_STRING> links;
    std::vector<std::u16string> paths; // the audio interfaces' device paths, in registration order
};

TEST_F(EnumFilters, KeepsTheFirstClassesInterfacesWithLiveAliasesAsFiltersOfTheKind)
{
    const GUID audioOnly[] = {KSCATEGORY_AUDIO};
    const GUID audioAndRender[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
    const GUID nullFirst[] = {GUID{}, KSCATEGORY_RENDER};
    const GUID capture[] = {KSCATEGORY_CAPTURE};
    struct
    {
        const char* what;
        const GUID* categories;
        ULONG count;
        ULONG kind;
        BOOL pins;
        BOOL nodes;
        BOOL open;
        // An empty list does not settle the result: a class without interfaces gives E_FAIL, while
        // a null first class or no classes at all gives S_OK. A caller has to look at the list as
        // well.
        HRESULT result;
        // For audio with render, device 1 drops out for want of an alias and device 2 because its
        // alias is not enabled, leaving 0, 3 and 4. Asking for pins needs an open filter, so
        // device 3 goes too and two handles stay open.
        std::vector<size_t> kept; // indexes into paths
        ULONG handles;            // open filter handles while the list is kept
    } cases[] = {
        {"every audio interface, not opened",
         audioOnly,
         1,
         KS_ENUM_FILTER_PLAIN,
         FALSE,
         FALSE,
         FALSE,
         S_OK,
         {0, 1, 2, 3, 4},
         0},
        {"opened: the one that does not open is left out",
         audioOnly,
         1,
         KS_ENUM_FILTER_PLAIN,
         FALSE,
         FALSE,
         TRUE,
         S_OK,
         {0, 1, 2, 4},
         4},
        {"with a live render alias",
         audioAndRender,
         2,
         KS_ENUM_FILTER_AUDIO_RENDER,
         FALSE,
         FALSE,
         FALSE,
         S_OK,
         {0, 3, 4},
         0},
        {"render filters with their pins",
         audioAndRender,
         2,
         KS_ENUM_FILTER_AUDIO_RENDER,
         TRUE,
         FALSE,
         FALSE,
         S_OK,
         {0, 4},
         2},
        {"capture filters asked for nodes the filter does not answer",
         audioOnly,
         1,
         KS_ENUM_FILTER_AUDIO_CAPTURE,
         FALSE,
         TRUE,
         FALSE,
         E_FAIL,
         {},
         0},
        {"only the first class counts for the count",
         audioAndRender,
         1,
         KS_ENUM_FILTER_PLAIN,
         FALSE,
         FALSE,
         FALSE,
         S_OK,
         {0, 1, 2, 3, 4},
         0},
        {"a class without interfaces", capture, 1, KS_ENUM_FILTER_PLAIN, FALSE, FALSE, FALSE, E_FAIL, {}, 0},
        {"a null first class searches nothing", nullFirst, 2, KS_ENUM_FILTER_PLAIN, FALSE, FALSE, FALSE, S_OK, {}, 0},
        {"no classes at all", nullptr, 0, KS_ENUM_FILTER_PLAIN, FALSE, FALSE, FALSE, S_OK, {}, 0},
    };
    HRESULT status = E_FAIL;
    CKsEnumFilters enumerator(&status);
    EXPECT_EQ(status, S_OK);
    // One enumerator serves all rows, so each call has to drop the list before it. The second row
    // leaves 4 open handles and the third expects 0, which fails if old filters survive.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(enumerator.EnumFilters(c.categories, c.kind, c.count, c.pins, c.nodes, c.open), c.result);
        std::vector<std::u16string> kept;
        CKsList<CKsFilter>::Position position = enumerator.GetFilters().GetHeadPosition();
        CKsFilter* filter = nullptr;
        // GetNext moves the position forward itself and returns false at the end, so the loop has
        // no step of its own.
        while (enumerator.GetFilters().GetNext(position, &filter))
        {
            kept.push_back(filter->GetDevicePath());
            if (c.kind == KS_ENUM_FILTER_AUDIO_RENDER)
            {
                // The requested kind decides the class of the objects, and callers that cast the
                // list's plain filter pointers depend on it.
                EXPECT_NE(dynamic_cast<CKsAudRenFilter*>(filter), nullptr);
            }
            if (c.pins)
            {
                EXPECT_EQ(filter->GetRenderSinkPins().GetCount(), 1u);
            }
        }
        std::vector<std::u16string> expected;
        for (size_t index : c.kept)
            expected.push_back(paths[index]);
        EXPECT_EQ(kept, expected);
        EXPECT_EQ(process.OpenHandleCount(), c.handles) << testing::PrintToString(process.DescribeHandles());
    }
    // Repeats the row that opens its filters, so DestroyLists has four handles to close; the
    // table's last row left an empty list.
    EXPECT_EQ(enumerator.EnumFilters(cases[1].categories, KS_ENUM_FILTER_PLAIN, 1, FALSE, FALSE, TRUE), S_OK);
    EXPECT_EQ(enumerator.DestroyLists(), S_OK);
    EXPECT_TRUE(enumerator.GetFilters().IsEmpty());
    EXPECT_EQ(process.OpenHandleCount(), 0u);
}

} // namespace
