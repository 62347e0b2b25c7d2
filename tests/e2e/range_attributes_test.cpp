// The real driver's filter description through the port: from Windows 8.1 on, the driver adds
// an attribute list (the signal-processing mode) after the last range of each streaming pin.
// The port's DATARANGES answer carries it as one item and pin creation never takes it for a
// range; before 8.1 there is none.
#include "driver/adapter/adapter.h"
#include "platform/km/device_nodes.h"
#include "platform/portcls/port_class.h"
#include "sim/audio/audio_engine.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"
#include "sim/pnp/endpoint_format.h"

#include <ksmedia.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Checks, once per reported Windows version, the data ranges a streaming pin announces and the pin
// creation that matches against them. The fixture starts the driver on a simulated duplex device
// and leaves an open filter handle and the list of endpoint pins for the tests. One test parses
// the raw property reply into items and compares their order and flags with the version; the other
// sends connect requests through the same filter. The reported version outlives a test, so it is
// set before the driver loads and put back at teardown.
constexpr std::u16string_view kService = u"zolvamvk72rtaudio";

// Rounds up to the next multiple of 8: 84 becomes 88, while 88 stays 88.
ULONG Align8(ULONG offset)
{
    return (offset + 7) & ~7u;
}

// One item of a DATARANGES reply: a range, or the attribute list after a flagged one.
struct RangeItem
{
    // Filled only when isAttributeList is false; for a list it stays zeroed and attributes holds
    // the content.
    KSDATARANGE range{};
    bool isAttributeList = false;
    std::vector<KSATTRIBUTE> attributes; // of an attribute list
};

class RangeAttributes : public ::testing::TestWithParam<ULONG>
{
protected:
    void SetUp() override
    {
        // Has to come before LoadDriver and PlugAndStart, so that the driver loads and starts
        // under the version being tested.
        platform::km::SetReportedNtDdiVersion(GetParam());
        ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
        NTSTATUS started = STATUS_UNSUCCESSFUL;
        pdo = machine.Pnp().PlugAndStart(sim::devices::models::DefaultUac20Duplex(), {}, &started);
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(started, STATUS_SUCCESS);
        // Local on purpose: a description keeps driver objects referenced, so only the link and
        // the pin list outlive SetUp.
        const std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
        ASSERT_EQ(subdevices.size(), 1u);
        link = subdevices[0].symbolicLink;
        pins = sim::pnp::EndpointPinsOf(*subdevices[0].description);
        ASSERT_EQ(pins.size(), 2u);
        ASSERT_EQ(platform::portcls::OpenFilter(link, GENERIC_READ | GENERIC_WRITE, &filter), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when an assertion ended SetUp early, and then the filter
        // may never have been opened. The machine member is still alive here, as members are
        // destroyed later.
        if (filter != nullptr)
            platform::portcls::CloseFilter(filter);
        platform::km::SetReportedNtDdiVersion(NTDDI_WIN7);
    }

    // Inclusive: 8.1 itself counts.
    bool After81() const { return GetParam() >= NTDDI_WINBLUE; }

    // The pin's DATARANGES reply, walked item by item as a client walks it.
    std::vector<RangeItem> Ranges(ULONG pinId)
    {
        KSP_PIN request{};
        request.Property.Set = KSPROPSETID_Pin;
        request.Property.Id = KSPROPERTY_PIN_DATARANGES;
        request.Property.Flags = KSPROPERTY_TYPE_GET;
        request.PinId = pinId;
        ULONG needed = 0;
        // The first call passes no buffer and only learns the size; the second must then return
        // exactly that many bytes, or the walk is not attempted.
        EXPECT_EQ(platform::portcls::SendProperty(filter, &request, sizeof(request), nullptr, 0, &needed),
                  STATUS_BUFFER_OVERFLOW);
        std::vector<UCHAR> reply(needed);
        ULONG bytes = 0;
        EXPECT_EQ(platform::portcls::SendProperty(filter, &request, sizeof(request), reply.data(), needed, &bytes),
                  STATUS_SUCCESS);
        std::vector<RangeItem> items;
        if (bytes < sizeof(KSMULTIPLE_ITEM) || bytes != needed)
        {
            ADD_FAILURE() << "reply of " << bytes << " bytes, " << needed << " announced";
            return items;
        }
        KSMULTIPLE_ITEM header;
        std::memcpy(&header, reply.data(), sizeof(header));
        EXPECT_EQ(header.Size, bytes);
        ULONG offset = sizeof(KSMULTIPLE_ITEM);
        // Set by a range whose flags announce attributes, telling the loop to read the next item
        // as a list. The header's Count includes lists, so one flagged range and its list count as
        // 2.
        bool listNext = false;
        for (ULONG i = 0; i < header.Count; ++i)
        {
            offset = Align8(offset);
            RangeItem item;
            if (listNext)
            {
                KSMULTIPLE_ITEM list;
                // Stopping early leaves fewer items than Count, which the size check after the
                // loop reports.
                if (offset + sizeof(list) > bytes)
                    break;
                std::memcpy(&list, reply.data() + offset, sizeof(list));
                item.isAttributeList = true;
                ULONG at = offset + sizeof(list);
                for (ULONG a = 0; a < list.Count && at + sizeof(KSATTRIBUTE) <= bytes; ++a)
                {
                    at = Align8(at);
                    KSATTRIBUTE attribute;
                    std::memcpy(&attribute, reply.data() + at, sizeof(attribute));
                    item.attributes.push_back(attribute);
                    at += attribute.Size;
                }
                // The list's size covers its own header: 8 bytes plus one 24-byte attribute gives
                // 32.
                EXPECT_EQ(at - offset, list.Size);
                offset += list.Size;
                listNext = false;
            }
            else
            {
                if (offset + sizeof(KSDATARANGE) > bytes)
                    break;
                // Only the common head is copied; FormatSize then skips the whole range, including
                // any format-specific tail.
                std::memcpy(&item.range, reply.data() + offset, sizeof(KSDATARANGE));
                listNext = (item.range.Flags & KSDATARANGE_ATTRIBUTES) != 0;
                offset += item.range.FormatSize;
            }
            items.push_back(item);
        }
        EXPECT_EQ(items.size(), header.Count) << "the items overran the reply";
        // Both sides are rounded because the reply may end with or without padding after its last
        // item.
        EXPECT_EQ(Align8(offset), Align8(bytes));
        return items;
    }

    NTSTATUS CreatePin(const sim::pnp::EndpointPin& pin, const GUID& subFormat, HANDLE* handle)
    {
        const sim::pnp::EndpointFormat chosen = sim::pnp::ChooseEndpointFormat(pin);
        sim::audio::StreamFormat format{chosen.channels, chosen.containerBits, chosen.validBits, chosen.rate};
        // Only the subtype is replaced. Channels, bits and rate stay as chosen for the pin, so a
        // refusal points to the subtype.
        format.subFormat = subFormat;
        const std::vector<uint8_t> connect = sim::audio::AudioEngine::PinConnect(pin.pinId, format);
        return platform::portcls::CreatePin(filter, connect.data(), static_cast<ULONG>(connect.size()),
                                            GENERIC_READ | GENERIC_WRITE, handle);
    }

    sim::Machine machine;
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string link;
    std::vector<sim::pnp::EndpointPin> pins;
    HANDLE filter = nullptr;
};

TEST_P(RangeAttributes, TheLastRangeCarriesTheModeListFromWindows81On)
{
    for (const sim::pnp::EndpointPin& pin : pins)
    {
        SCOPED_TRACE(pin.capture ? "capture pin" : "render pin");
        const std::vector<RangeItem> items = Ranges(pin.pinId);
        ASSERT_GE(items.size(), After81() ? 2u : 1u);
        size_t lists = 0;
        for (size_t i = 0; i < items.size(); ++i)
        {
            if (items[i].isAttributeList)
            {
                ++lists;
                continue;
            }
            EXPECT_TRUE(IsEqualGUID(items[i].range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
            // With the list present, the last range is the second item from the end: of 3 items,
            // index 1 qualifies as 1 + 2 == 3. Without it, index 1 of 2 does.
            const bool last = i + (After81() ? 2 : 1) == items.size();
            // Compares both ways: a missing flag on the last range fails, and so does a flag on an
            // earlier one or before 8.1.
            EXPECT_EQ((items[i].range.Flags & KSDATARANGE_ATTRIBUTES) != 0, After81() && last) << "range " << i;
        }
        EXPECT_EQ(lists, After81() ? 1u : 0u);
        if (After81())
        {
            const RangeItem& list = items.back();
            ASSERT_TRUE(list.isAttributeList);
            // Fatal, because the lines below index the first attribute.
            ASSERT_EQ(list.attributes.size(), 1u);
            EXPECT_EQ(list.attributes[0].Size, sizeof(KSATTRIBUTE));
            EXPECT_EQ(list.attributes[0].Flags, 0u);
            EXPECT_TRUE(IsEqualGUID(list.attributes[0].Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE));
        }
    }
}

// A format of the pin's ranges makes a pin; one of a subtype no range has is no match, so the
// attribute list was not read as a range.
TEST_P(RangeAttributes, PinCreationMatchesOnlyTheRanges)
{
    for (const sim::pnp::EndpointPin& pin : pins)
    {
        SCOPED_TRACE(pin.capture ? "capture pin" : "render pin");
        HANDLE handle = nullptr;
        ASSERT_EQ(CreatePin(pin, KSDATAFORMAT_SUBTYPE_PCM, &handle), STATUS_SUCCESS);
        platform::portcls::PinStream view;
        ASSERT_EQ(platform::portcls::GetPinStream(handle, &view), STATUS_SUCCESS);
        EXPECT_EQ(view.capture, pin.capture);
        // Empties the view before the handle closes, so the test keeps nothing of the pin through
        // it.
        view = {};
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

        // Cleared so that the null check below shows the refused call wrote no handle. The first
        // pin is already closed, so it cannot be what blocks this one.
        handle = nullptr;
        EXPECT_EQ(CreatePin(pin, KSDATAFORMAT_SUBTYPE_ANALOG, &handle), STATUS_NO_MATCH);
        EXPECT_EQ(handle, nullptr);
    }
}

// One version on each side of the 8.1 boundary, so both outcomes of After81 run.
INSTANTIATE_TEST_SUITE_P(Windows, RangeAttributes, ::testing::Values(NTDDI_WIN7, NTDDI_WINBLUE),
                         [](const ::testing::TestParamInfo<ULONG>& info) {
                             return info.param >= NTDDI_WINBLUE ? std::string("Windows81") : std::string("Windows7");
                         });

} // namespace
