// The device finder over a machine's audio interfaces: scripted filters on device nodes the test
// makes (served, foreign, without sink pins, failing to open, with malformed identifier lists
// and descriptions), then the real driver on plugged units, its sample-rate change re-making the
// "Wave" interface under an open filter.
#include "dev_info.h"

#include "device_private.h"
#include "driver/adapter/adapter.h"
#include "platform/km/device_nodes.h"
#include "platform/portcls/port_class.h"
#include "platform/registry/store.h"
#include "platform/trace/sink.h"
#include "sim/devices/device_models.h"
#include "tests/ksclient/scripted_filter.h"
#include "tests/platform/win32/core_fixture.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

// The finder's allocations come from new(std::nothrow); a test arms one refusal of an array of
// that many bytes. Every form is replaced so that allocation and release stay one pair, and none
// is inlined, so the compiler sees the pair as the library does (malloc and free).
namespace
{
std::atomic<size_t> g_refuseArrayBytes{0};
std::atomic<int> g_refusedArrays{0};
} // namespace

[[gnu::noinline]] void* operator new(std::size_t size)
{
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size)
{
    return ::operator new(size);
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc(size != 0 ? size : 1);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    size_t armed = g_refuseArrayBytes.load();
    if (armed != 0 && armed == size && g_refuseArrayBytes.compare_exchange_strong(armed, 0))
    {
        ++g_refusedArrays;
        return nullptr;
    }
    return std::malloc(size != 0 ? size : 1);
}
[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept
{
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace
{

using kstest::AudioRange;
using kstest::ScriptedPin;

constexpr std::u16string_view kEnumRoot = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\";
constexpr std::u16string_view kServed = u"USB\\VID_7A1F&PID_51B7&MI_00";

std::vector<BYTE> TextBytes(std::u16string_view text)
{
    std::vector<BYTE> bytes(text.size() * sizeof(char16_t));
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// A REG_MULTI_SZ value with both terminators.
std::vector<BYTE> IdList(const std::vector<std::u16string>& ids)
{
    std::u16string joined;
    for (const std::u16string& id : ids)
        joined += id + u'\0';
    return TextBytes(joined + u'\0');
}

std::vector<BYTE> Described(std::u16string_view text)
{
    return TextBytes(std::u16string(text) + u'\0');
}

ScriptedPin RenderSink(std::vector<std::vector<BYTE>> ranges)
{
    ScriptedPin pin;
    pin.communication = KSPIN_COMMUNICATION_SINK;
    pin.dataFlow = KSPIN_DATAFLOW_IN;
    pin.ranges = std::move(ranges);
    return pin;
}

ScriptedPin CaptureSink(std::vector<std::vector<BYTE>> ranges)
{
    ScriptedPin pin = RenderSink(std::move(ranges));
    pin.dataFlow = KSPIN_DATAFLOW_OUT;
    return pin;
}

ScriptedPin Source(KSPIN_DATAFLOW dataFlow)
{
    ScriptedPin pin;
    pin.communication = KSPIN_COMMUNICATION_SOURCE;
    pin.dataFlow = dataFlow;
    return pin;
}

// One device of the machine as the test makes it: its node, Enum key values, "Wave" interface in
// KSCATEGORY_AUDIO, and the scripted filter behind the interface (none: opening fails).
struct FakeDevice
{
    std::u16string instancePath;
    std::vector<BYTE> hardwareIds; // the HardwareID value's bytes (REG_MULTI_SZ)
    std::optional<std::vector<BYTE>> description = Described(u"MV-K72RT");
    std::vector<ScriptedPin> pins = {RenderSink({AudioRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 24, 44100, 96000)}),
                                     CaptureSink({AudioRange(KSDATAFORMAT_SUBTYPE_PCM, 8, 16, 32, 32000, 192000)})};
    bool opens = true;
};

class Finder : public win32test::UserProcess
{
protected:
    void TearDown() override
    {
        for (UNICODE_STRING& link : links)
            RtlFreeUnicodeString(&link);
        win32test::UserProcess::TearDown();
    }

    // Plugs `device` as the next node; its interface follows the ones made before.
    std::shared_ptr<kstest::ScriptedFilter> Add(const FakeDevice& device)
    {
        PDEVICE_OBJECT pdo = &pdos.at(links.size());
        platform::km::SetDeviceNode(pdo, platform::km::DeviceNodeInfo{{}, u"", device.instancePath});
        const std::u16string key = std::u16string(kEnumRoot) + device.instancePath;
        platform::registry::Store& registry = machine.Registry();
        EXPECT_EQ(registry.CreateKeyPath(key), STATUS_SUCCESS);
        EXPECT_EQ(registry.SetValue(key, u"HardwareID", REG_MULTI_SZ, device.hardwareIds), STATUS_SUCCESS);
        if (device.description)
        {
            EXPECT_EQ(registry.SetValue(key, u"DeviceDesc", REG_SZ, *device.description), STATUS_SUCCESS);
        }
        UNICODE_STRING link{};
        UNICODE_STRING reference;
        RtlInitUnicodeString(&reference, u"Wave");
        EXPECT_EQ(IoRegisterDeviceInterface(pdo, &KSCATEGORY_AUDIO, &reference, &link), STATUS_SUCCESS);
        EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
        links.push_back(link);
        auto filter = std::make_shared<kstest::ScriptedFilter>();
        if (device.opens)
        {
            platform::win32::RegisterScriptedDevice(std::u16string_view(link.Buffer, link.Length / sizeof(WCHAR)),
                                                    filter);
            kstest::ScriptPinCount(*filter, static_cast<ULONG>(device.pins.size()));
            for (size_t id = 0; id < device.pins.size(); ++id)
                kstest::ScriptPin(*filter, static_cast<ULONG>(id), device.pins[id]);
        }
        return filter;
    }

    // The records' identifiers in array order.
    static std::vector<std::u16string> Ids(CDevInfo& finder)
    {
        std::vector<std::u16string> ids;
        for (LONG i = 0; DEVINFO_RECORD* record = finder.GetDevice(i); ++i)
            ids.push_back(record->InstanceId);
        return ids;
    }

    static std::vector<BOOL> Marks(CDevInfo& finder)
    {
        std::vector<BOOL> marks;
        for (LONG i = 0; DEVINFO_RECORD* record = finder.GetDevice(i); ++i)
            marks.push_back(record->Selected);
        return marks;
    }

    std::array<DEVICE_OBJECT, 16> pdos{};
    std::vector<UNICODE_STRING> links;
};

bool SameRange(const DEVINFO_RANGE& range, std::array<ULONG, 5> expected)
{
    return range.MaximumChannels == expected[0] && range.MinimumBitsPerSample == expected[1] &&
           range.MaximumBitsPerSample == expected[2] && range.MinimumSampleFrequency == expected[3] &&
           range.MaximumSampleFrequency == expected[4];
}

// Every kind of interface the finder meets, in a mixed order: only the served devices whose
// filters open and have a sink pin get records, in the system's order, with their description
// and the union of their sink pins' ranges.
TEST_F(Finder, KeepsOnlyServedDevicesThatOpenWithSinkPinsInTheSystemsOrder)
{
    const std::u16string longName(150, u'n');
    const std::u16string unterminatedId = std::u16string(kServed);
    std::vector<BYTE> oddList = TextBytes(unterminatedId);
    oddList.push_back(0); // one byte of a terminator
    FakeDevice devices[] = {
        {.instancePath = u"USB\\VID_1234&PID_0001&MI_00\\7&1&0&0000",
         .hardwareIds = IdList({u"USB\\VID_1234&PID_0001&REV_0100&MI_00", u"USB\\VID_1234&PID_0001&MI_00"}),
         .description = Described(u"Other Audio")},
        {.instancePath = u"USB\\VID_7A1F&PID_51B7&MI_00\\6&A&0&0000",
         .hardwareIds = IdList({u"USB\\VID_7A1F&PID_51B7&REV_0100&MI_00", std::u16string(kServed)}),
         .description = Described(longName)},
        {.instancePath = u"USB\\VID_7A1F&PID_51B7&MI_00\\6&NOSINK&0&0000",
         .hardwareIds = IdList({std::u16string(kServed)}),
         .pins = {Source(KSPIN_DATAFLOW_IN), Source(KSPIN_DATAFLOW_OUT)}},
        {.instancePath = u"USB\\VID_7A1F&PID_51B7&MI_00\\6&CLOSED&0&0000",
         .hardwareIds = IdList({std::u16string(kServed)}),
         .opens = false},
        {.instancePath = u"USB\\VID_7A1F&PID_51B7&MI_00\\6&UNTERMINATED&0&0000",
         .hardwareIds = TextBytes(unterminatedId)},
        {.instancePath = u"USB\\VID_7A1F&PID_51B7&MI_00\\6&ODD&0&0000", .hardwareIds = oddList},
        {.instancePath = u"USB\\VID_7A1F&PID_51B7&MI_00\\6&EMPTYLIST&0&0000", .hardwareIds = {}},
        {.instancePath = u"USB\\VID_7A1F&PID_51B7&MI_00\\6&NODESC&0&0000",
         .hardwareIds = IdList({std::u16string(kServed)}),
         .description = std::nullopt},
        {.instancePath = u"USB\\VID_7A1F&PID_51B7&MI_00\\6&LOWER&0&0000",
         .hardwareIds = IdList({u"usb\\vid_7a1f&pid_51b7&mi_00"}),
         .description = TextBytes(u"Unterminated description"),
         .pins = {RenderSink({AudioRange(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 16, 48000, 48000)})}},
    };
    for (const FakeDevice& device : devices)
        Add(device);

    HRESULT status = E_FAIL;
    CDevInfo finder(&status);
    EXPECT_EQ(status, S_OK);
    EXPECT_FALSE(finder.HasDevices());
    EXPECT_EQ(finder.GetFilter(), nullptr);
    EXPECT_TRUE(finder.Refresh());

    const std::vector<std::u16string> expected = {devices[1].instancePath, devices[4].instancePath,
                                                  devices[5].instancePath, devices[8].instancePath};
    ASSERT_EQ(Ids(finder), expected);
    EXPECT_EQ(finder.GetFilters().GetCount(), expected.size());
    // A 150-character description: whole in the filter, cut to 127 characters in the record.
    DEVINFO_RECORD* first = finder.GetDevice(0);
    EXPECT_EQ(std::u16string(first->Filter->GetFriendlyName()), longName);
    EXPECT_EQ(std::u16string(first->Name), longName.substr(0, 127));
    EXPECT_TRUE(SameRange(first->Render, {2, 16, 24, 44100, 96000}));
    EXPECT_TRUE(SameRange(first->Capture, {8, 16, 32, 32000, 192000}));
    EXPECT_EQ(std::u16string(finder.GetDevice(1)->Name), u"MV-K72RT");
    // Render-sink pins only: the capture range is all zero; the description without its
    // terminator is read whole and ends there.
    DEVINFO_RECORD* last = finder.GetDevice(3);
    EXPECT_EQ(std::u16string(last->Name), u"Unterminated description");
    EXPECT_TRUE(SameRange(last->Render, {2, 16, 16, 48000, 48000}));
    EXPECT_TRUE(SameRange(last->Capture, {0, 0, 0, 0, 0}));
    for (LONG i = 0; i < 4; ++i)
    {
        EXPECT_FALSE(finder.GetDevice(i)->Selected) << i;
        EXPECT_EQ(std::u16string(finder.GetDevice(i)->Filter->GetInstanceId()), expected[i]) << i;
    }
    EXPECT_EQ(finder.GetDevice(-1), nullptr);
    EXPECT_EQ(finder.GetDevice(4), nullptr);
    // The finder's filters are open; the rejected ones were closed.
    EXPECT_EQ(process.OpenHandleCount(), 4u) << testing::PrintToString(process.DescribeHandles());
}

// Selection by identifier (letter case ignored), by index and by exact identifier, the marks,
// the current filter and the accessors; a refresh forgets the selection.
TEST_F(Finder, SelectionMarksOneRecordAndKeepsTheFilterWhenNothingMatches)
{
    const std::u16string second = u"USB\\VID_7A1F&PID_51B7&MI_00\\6&B&0&0001";
    Add({.instancePath = u"USB\\VID_7A1F&PID_51B7&MI_00\\6&A&0&0000",
         .hardwareIds = IdList({std::u16string(kServed)})});
    Add({.instancePath = second, .hardwareIds = IdList({std::u16string(kServed)})});
    CDevInfo finder(nullptr);
    ASSERT_TRUE(finder.Refresh());
    ASSERT_EQ(Ids(finder).size(), 2u);

    LONG index = -1;
    EXPECT_FALSE(finder.GetSelectedIndex(&index));
    EXPECT_EQ(index, -1);
    EXPECT_EQ(finder.GetSelectedDevice(), nullptr);
    WCHAR buffer[201];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_FALSE(finder.GetSelectedInstanceId(buffer, 201));
    EXPECT_EQ(buffer[0], u'#');

    EXPECT_TRUE(finder.SelectDeviceByIndex(1));
    EXPECT_EQ(Marks(finder), (std::vector<BOOL>{FALSE, TRUE}));
    EXPECT_EQ(finder.GetFilter(), finder.GetDevice(1)->Filter);
    EXPECT_TRUE(finder.GetSelectedIndex(&index));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(finder.GetSelectedDevice(), finder.GetDevice(1));
    BOOL found = FALSE;
    BOOL selected = FALSE;
    EXPECT_TRUE(finder.IsDeviceSelected(second.c_str(), &found, &selected));
    EXPECT_TRUE(found);
    EXPECT_TRUE(selected);

    // Other letter case: the finder's own selection takes it, the exact lookup does not.
    std::u16string lower = second;
    for (char16_t& c : lower)
        c = (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
    EXPECT_TRUE(finder.SelectDeviceByIndex(0));
    EXPECT_FALSE(finder.SelectDeviceById(lower.c_str()));
    EXPECT_TRUE(finder.SelectDevice(lower.c_str()));
    EXPECT_EQ(Marks(finder), (std::vector<BOOL>{FALSE, TRUE}));
    EXPECT_TRUE(finder.SelectDeviceById(Ids(finder)[0].c_str()));
    EXPECT_EQ(Marks(finder), (std::vector<BOOL>{TRUE, FALSE}));

    // No match: every mark cleared, the current filter kept.
    CKsAudFilter2* current = finder.GetFilter();
    EXPECT_FALSE(finder.SelectDevice(u"USB\\VID_7A1F&PID_51B7&MI_00\\6&C&0&0002"));
    EXPECT_EQ(Marks(finder), (std::vector<BOOL>{FALSE, FALSE}));
    EXPECT_EQ(finder.GetFilter(), current);
    EXPECT_FALSE(finder.SelectDevice(nullptr));
    EXPECT_FALSE(finder.SelectDeviceById(nullptr));
    for (LONG outside : {-1, 2})
    {
        EXPECT_FALSE(finder.SelectDeviceByIndex(outside)) << outside;
    }
    EXPECT_FALSE(finder.IsDeviceSelected(lower.c_str(), &found, &selected));

    EXPECT_TRUE(finder.SelectFirstFilter());
    EXPECT_EQ(finder.GetFilter(), finder.GetDevice(0)->Filter);
    EXPECT_EQ(Marks(finder), (std::vector<BOOL>{FALSE, FALSE}));

    EXPECT_TRUE(finder.SelectDeviceByIndex(1));
    EXPECT_TRUE(finder.Refresh());
    EXPECT_EQ(finder.GetFilter(), nullptr);
    index = -1;
    EXPECT_FALSE(finder.GetSelectedIndex(&index));
    EXPECT_EQ(Marks(finder), (std::vector<BOOL>{FALSE, FALSE}));
}

// The identifier copy is bounded by the caller's capacity; a legal identifier of 200 characters
// is held whole, selected and copied into the 201 characters callers pass.
TEST_F(Finder, InstanceIdentifiersOf200CharactersAreSelectedAndCopiedWithinCapacity)
{
    const std::u16string prefix = u"USB\\VID_7A1F&PID_51B7&MI_00\\";
    const std::u16string longest = prefix + std::u16string(200 - prefix.size(), u'7');
    ASSERT_EQ(longest.size(), 200u);
    Add({.instancePath = longest, .hardwareIds = IdList({std::u16string(kServed)})});
    CDevInfo finder(nullptr);
    ASSERT_TRUE(finder.Refresh());
    ASSERT_EQ(Ids(finder), std::vector<std::u16string>{longest});
    EXPECT_TRUE(finder.SelectDeviceById(longest.c_str()));

    struct
    {
        const char* what;
        bool nullBuffer;
        ULONG capacity;
        bool copied;
    } cases[] = {
        {"null buffer", true, 201, false},
        {"capacity 0", false, 0, false},
        {"no room for the null", false, 200, false},
        {"one character", false, 1, false},
        {"exactly the identifier and its null", false, 201, true},
        {"more than enough", false, 300, true},
    };
    for (const auto& c : cases)
    {
        std::vector<WCHAR> buffer(301, u'#');
        const BOOL result = finder.GetSelectedInstanceId(c.nullBuffer ? nullptr : buffer.data(), c.capacity);
        EXPECT_EQ(result, c.copied ? TRUE : FALSE) << c.what;
        if (c.copied)
        {
            EXPECT_EQ(std::u16string(buffer.data()), longest) << c.what;
            EXPECT_EQ(buffer[201], u'#') << c.what;
        }
        else
        {
            EXPECT_EQ(buffer[0], u'#') << c.what;
        }
    }
}

// No device of the class, or none served: no filter, no record, nothing to select.
TEST_F(Finder, WithoutAServedDeviceNothingIsFoundOrSelected)
{
    CDevInfo finder(nullptr);
    EXPECT_FALSE(finder.EnumerateDevices());
    EXPECT_TRUE(finder.Refresh());
    EXPECT_FALSE(finder.HasDevices());
    EXPECT_FALSE(finder.SelectDevice(u"USB\\VID_7A1F&PID_51B7&MI_00\\6&A&0&0000"));
    EXPECT_FALSE(finder.SelectFirstFilter());
    EXPECT_EQ(finder.GetFilter(), nullptr);

    Add({.instancePath = u"USB\\VID_1234&PID_0001\\1", .hardwareIds = IdList({u"USB\\VID_1234&PID_0001"})});
    EXPECT_FALSE(finder.EnumerateDevices());
    EXPECT_TRUE(finder.Refresh());
    EXPECT_EQ(finder.GetDevice(0), nullptr);
}

// The records array cannot grow past its reserve: the records built before stay, the filters
// left without one are closed, the shortfall is traced, and Refresh answers TRUE.
TEST_F(Finder, ARecordsArrayThatCannotGrowKeepsTheRecordsAlreadyBuilt)
{
    constexpr ULONG kDevices = CDevInfo::kReservedRecords + 2;
    for (ULONG i = 0; i < kDevices; ++i)
    {
        Add({.instancePath = u"USB\\VID_7A1F&PID_51B7&MI_00\\6&" + std::u16string(1, char16_t(u'A' + i)) + u"&0&0000",
             .hardwareIds = IdList({std::u16string(kServed)})});
    }
    CDevInfo finder(nullptr);
    platform::trace::Clear();
    g_refusedArrays = 0;
    g_refuseArrayBytes = 2 * CDevInfo::kReservedRecords * sizeof(DEVINFO_RECORD);
    EXPECT_TRUE(finder.Refresh());
    g_refuseArrayBytes = 0;
    EXPECT_EQ(g_refusedArrays.load(), 1);

    const std::vector<std::u16string> ids = Ids(finder);
    ASSERT_EQ(ids.size(), CDevInfo::kReservedRecords);
    EXPECT_EQ(ids.back(), u"USB\\VID_7A1F&PID_51B7&MI_00\\6&H&0&0000");
    EXPECT_EQ(finder.GetFilters().GetCount(), CDevInfo::kReservedRecords);
    EXPECT_EQ(process.OpenHandleCount(), CDevInfo::kReservedRecords);
    bool traced = false;
    for (const platform::trace::Event& event : platform::trace::Snapshot())
    {
        traced |= std::string(event.function) == "CDevInfo::Refresh" &&
                  event.kind == platform::trace::EventKind::Failure && event.status == E_OUTOFMEMORY;
    }
    EXPECT_TRUE(traced);
    EXPECT_FALSE(finder.SelectDevice(u"USB\\VID_7A1F&PID_51B7&MI_00\\6&I&0&0000"));
    EXPECT_TRUE(finder.SelectDeviceByIndex(7));

    // The next refresh has room again.
    EXPECT_TRUE(finder.Refresh());
    EXPECT_EQ(Ids(finder).size(), kDevices);
}

// ---- The real driver -------------------------------------------------------------------

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";

// The driver loaded by the test's thread, the units plugged and started, then the thread enters
// a user process for the finder; the process holds no handle at the end.
class DriverFinder : public testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS); }
    void TearDown() override
    {
        scope.reset();
        EXPECT_EQ(process.OpenHandleCount(), 0u) << testing::PrintToString(process.DescribeHandles());
    }

    PDEVICE_OBJECT Start(std::unique_ptr<sim::devices::UsbDevice> device)
    {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PDEVICE_OBJECT pdo = machine.Pnp().PlugAndStart(std::move(device), {}, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return pdo;
    }

    // The union of the audio ranges of the sink pins of one direction, from the filter
    // description the driver gave the port.
    static std::array<ULONG, 5> DescribedUnion(PDEVICE_OBJECT pdo, KSPIN_DATAFLOW dataFlow)
    {
        std::array<ULONG, 5> range = {0, ~0u, 0, ~0u, 0};
        std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
        if (subdevices.size() != 1)
            return {};
        const PCFILTER_DESCRIPTOR& description = *subdevices[0].description;
        for (ULONG id = 0; id < description.PinCount; ++id)
        {
            const KSPIN_DESCRIPTOR& pin =
                reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const BYTE*>(description.Pins) +
                                                          id * description.PinSize)
                    ->KsPinDescriptor;
            if (pin.Communication != KSPIN_COMMUNICATION_SINK || pin.DataFlow != dataFlow)
                continue;
            for (ULONG i = 0; i < pin.DataRangesCount; ++i)
            {
                const KSDATARANGE* item = pin.DataRanges[i];
                if (item->FormatSize < sizeof(KSDATARANGE_AUDIO))
                    continue;
                const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(item);
                range[0] = std::max(range[0], audio->MaximumChannels);
                range[1] = std::min(range[1], audio->MinimumBitsPerSample);
                range[2] = std::max(range[2], audio->MaximumBitsPerSample);
                range[3] = std::min(range[3], audio->MinimumSampleFrequency);
                range[4] = std::max(range[4], audio->MaximumSampleFrequency);
                if (item->Flags & KSDATARANGE_ATTRIBUTES)
                    ++i; // the attribute list
            }
        }
        return range[0] == 0 ? std::array<ULONG, 5>{} : range;
    }

    sim::Machine machine;
    platform::km::Process& process = machine.Kernel().CreateProcess("app");
    std::optional<platform::km::ProcessScope> scope;
};

// Two units of the served model and a class 1.0 unit of another product: the served ones are
// found by their hardware identifier with the description the installer wrote, their ranges
// those the filter describes for its sink pins.
TEST_F(DriverFinder, FindsTheServedUnitsOfTheMachine)
{
    PDEVICE_OBJECT first = Start(sim::devices::models::DefaultUac20Duplex());
    PDEVICE_OBJECT other = Start(sim::devices::models::Uac10FullSpeedDuplex());
    PDEVICE_OBJECT second = Start(sim::devices::models::DefaultUac20Duplex());
    ASSERT_NE(other, nullptr);
    const std::vector<std::u16string> expected = {machine.Pnp().InstancePath(first),
                                                  machine.Pnp().InstancePath(second)};
    const std::array<ULONG, 5> render = DescribedUnion(first, KSPIN_DATAFLOW_IN);
    const std::array<ULONG, 5> capture = DescribedUnion(first, KSPIN_DATAFLOW_OUT);
    ASSERT_NE(render[0], 0u);
    ASSERT_NE(capture[0], 0u);
    scope.emplace(process);
    CDevInfo finder(nullptr);
    ASSERT_TRUE(finder.Refresh());
    std::vector<std::u16string> ids;
    for (LONG i = 0; DEVINFO_RECORD* record = finder.GetDevice(i); ++i)
    {
        ids.push_back(record->InstanceId);
        EXPECT_EQ(std::u16string(record->Name), u"MV-K72RT") << i;
        EXPECT_TRUE(SameRange(record->Render, render)) << i;
        EXPECT_TRUE(SameRange(record->Capture, capture)) << i;
    }
    EXPECT_EQ(ids, expected);
    EXPECT_TRUE(finder.SelectDeviceByIndex(1));
    EXPECT_EQ(std::u16string(finder.GetFilter()->GetInstanceId()), expected[1]);
}

// A sample-rate SET on the open filter withdraws "Wave" and registers it anew from inside the
// request: the request completes, the handle left on the withdrawn interface fails safely, and
// a refresh finds the device again at the new rate.
TEST_F(DriverFinder, ARateChangeThatRemakesTheInterfaceIsFoundAgainByARefresh)
{
    PDEVICE_OBJECT pdo = Start(sim::devices::models::DefaultUac20Duplex());
    ASSERT_NE(pdo, nullptr);
    const std::u16string instance = machine.Pnp().InstancePath(pdo);
    scope.emplace(process);
    CDevInfo finder(nullptr);
    ASSERT_TRUE(finder.Refresh());
    ASSERT_TRUE(finder.SelectDevice(instance.c_str()));
    CKsAudFilter2* filter = finder.GetFilter();
    ASSERT_NE(filter, nullptr);

    DeviceSampleRateInfo info = {};
    ASSERT_EQ(
        filter->GetPropertySimple(KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE, &info, sizeof(info)),
        S_OK);
    ULONG rate = info.DefaultRate == 96000 ? 48000 : 96000;
    ULONG instanceRate = rate;
    EXPECT_EQ(filter->SetPropertySimple(KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE, &rate,
                                        sizeof(rate), &instanceRate, sizeof(instanceRate)),
              S_OK);

    // The stale handle: requests on it end, with whatever the withdrawn filter answers.
    ULONG pins = 0;
    const HRESULT stale = filter->GetPinPropertySimple(0, KSPROPERTY_PIN_CTYPES, &pins, sizeof(pins));
    EXPECT_TRUE(stale == S_OK || stale == E_FAIL);

    ASSERT_TRUE(finder.Refresh());
    EXPECT_EQ(finder.GetFilter(), nullptr);
    ASSERT_TRUE(finder.SelectDevice(instance.c_str()));
    info = {};
    EXPECT_EQ(finder.GetFilter()->GetPropertySimple(KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE,
                                                    &info, sizeof(info)),
              S_OK);
    EXPECT_EQ(info.DefaultRate, rate);
    std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
    ASSERT_EQ(subdevices.size(), 1u);
    EXPECT_EQ(std::u16string(finder.GetFilter()->GetDevicePath()).substr(4), subdevices[0].symbolicLink.substr(4));
}

} // namespace
