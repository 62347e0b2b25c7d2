// The filter description over every simulated device model and the ten real products'
// descriptors: each accepted device gives a description the port takes, whose chains are rings
// that close, whose streamed interfaces reach the port through their sink pins (with their
// ranges, and in a chain that ends at the converter of their direction), built without a hang
// or a leak.
#include "driver/filter/usb_audio_filter.h"
#include "driver/usb/usb_audio.h"
#include "platform/portcls/filter_description.h"
#include "sim/devices/device_models.h"
#include "sim/devices/hex_descriptors.h"
#include "sim/machine.h"
#include "sim/usb/host_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{

namespace m = sim::devices::models;

const std::filesystem::path kDevices = ZOLVA_DEVICE_FIXTURES_DIR;

// The elements of the ring through Start, Start first (at most Limit).
std::vector<FilterElement*> RingOf(FilterElement* start, size_t limit)
{
    std::vector<FilterElement*> ring;
    PLIST_ENTRY link = &start->Link;
    do
    {
        ring.push_back(FilterElementOf(link));
        link = link->Flink;
    } while (link != &start->Link && ring.size() <= limit);
    return ring;
}

void CheckDescription(CUSBAudioCL& model)
{
    CUsbAudioFilter filter(model);
    PCFILTER_DESCRIPTOR d = {};
    ASSERT_EQ(filter.BuildFilter(&d), STATUS_SUCCESS);
    std::string reason;
    EXPECT_EQ(platform::portcls::ValidateFilterDescription(d, &reason), STATUS_SUCCESS) << reason;
    EXPECT_EQ(d.PinCount, filter.GetTerminalCount());
    const size_t elements = d.PinCount + d.NodeCount;
    auto* pins = const_cast<FilterPinRecord*>(reinterpret_cast<const FilterPinRecord*>(d.Pins));

    // Each element's ring closes; the connections are the chains' neighbours.
    ULONG neighbours = 0;
    for (ULONG p = 0; p < d.PinCount; ++p)
    {
        std::vector<FilterElement*> ring = RingOf(&pins[p].Element, elements);
        ASSERT_LE(ring.size(), elements) << "pin " << p;
        for (FilterElement* element : ring)
            ASSERT_EQ(element->Link.Flink->Blink, &element->Link);
    }

    for (UCHAR direction : {UCHAR(0), UCHAR(1)})
    {
        AudioStreamingInterface* record = direction != 0 ? model.GetCaptureInterface() : model.GetRenderInterface();
        if (record == nullptr || record->Terminal->GetTerminalType() != 0x0101)
            continue;
        SCOPED_TRACE(direction != 0 ? "capture" : "render");
        // The sink of the record's terminal carries its ranges.
        FilterPinRecord* sink = nullptr;
        for (ULONG p = 0; p < d.PinCount; ++p)
            if (pins[p].Terminal == record->Terminal)
                sink = &pins[p];
        ASSERT_NE(sink, nullptr);
        EXPECT_EQ(sink->Descriptor.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_SINK);
        EXPECT_EQ(sink->Descriptor.KsPinDescriptor.DataRangesCount, record->DataRangeEntryCount);
        EXPECT_GT(record->DataRangeCount, 0u);
        // Its chain holds the converter of its direction whenever a bridge pin of the other side
        // is there.
        std::vector<FilterElement*> chain = RingOf(&sink->Element, elements);
        neighbours += ULONG(chain.size() - 1);
        bool bridge = false, converter = false;
        for (FilterElement* element : chain)
        {
            if (element->IsPin)
                bridge =
                    bridge ||
                    CONTAINING_RECORD(element, FilterPinRecord, Element)->Descriptor.KsPinDescriptor.Communication ==
                        KSPIN_COMMUNICATION_BRIDGE;
            else
            {
                const GUID* type = CONTAINING_RECORD(element, FilterNodeRecord, Element)->Descriptor.Type;
                converter = converter || *type == (direction != 0 ? KSNODETYPE_ADC : KSNODETYPE_DAC);
            }
        }
        if (bridge)
        {
            EXPECT_TRUE(converter);
        }
    }
    EXPECT_GE(d.ConnectionCount, neighbours);
    filter.FreeFilter(&d);
    EXPECT_EQ(d.Pins, nullptr);
    EXPECT_EQ(d.Nodes, nullptr);
    EXPECT_EQ(d.Connections, nullptr);
}

TEST(FilterOnDevices, EveryCatalogModel)
{
    for (const m::ModelEntry& entry : m::Catalog())
    {
        SCOPED_TRACE(std::string(entry.name));
        sim::Machine machine;
        std::shared_ptr<sim::devices::UsbDevice> device = entry.make();
        PDEVICE_OBJECT pdo = machine.Bus().Plug(device);
        CUSBAudioCL model;
        ASSERT_EQ(model.Init(pdo, 0), STATUS_SUCCESS);
        CheckDescription(model);
    }
}

class FilterOnRealDevice : public testing::TestWithParam<std::string>
{
};

TEST_P(FilterOnRealDevice, IsValidWhenTheDeviceIsTaken)
{
    std::string error;
    auto hex = sim::devices::LoadHexDescriptors(kDevices / GetParam(), &error);
    ASSERT_TRUE(hex) << error;
    sim::Machine machine;
    std::shared_ptr<sim::devices::UsbDevice> device = sim::devices::MakeDeviceFromHex(*hex);
    PDEVICE_OBJECT pdo = machine.Bus().Plug(device);
    CUSBAudioCL model;
    if (!NT_SUCCESS(model.Init(pdo, 0)))
    {
        // A refused device has no terminals to describe.
        EXPECT_EQ(CUsbAudioFilter(model).GetTerminalCount(), 0u);
        return;
    }
    CheckDescription(model);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FilterOnRealDevice,
                         testing::Values("uac2-dac-a.hex", "uac2-iface-a.hex", "uac2-iface-b.hex", "uac2-iface-c.hex",
                                         "uac2-iface-d.hex", "uac2-onboard-a.hex", "uac1-headset-a.hex",
                                         "uac1-headset-b.hex", "uac1-iface-a.hex", "uac1-iface-b.hex"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param.substr(0, info.param.find('.'));
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

} // namespace
