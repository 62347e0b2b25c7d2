// The device models: each one well formed and able to carry its own formats, the default
// device's pipes as the driver will see them, and the quirk devices' distinguishing marks.
#include "sim/devices/audio_function.h"
#include "sim/devices/device_models.h"
#include "tests/sim/devices/chain_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace
{

using namespace sim::devices;
namespace m = sim::devices::models;

// The test's own reading of a configuration: every alternate with the descriptors that
// follow it, and the IDs of the Audio Control entities.
struct Alternate
{
    uint8_t number, alternate, interfaceClass, subclass, protocol;
    std::vector<std::span<const uint8_t>> descriptors; // after the interface descriptor
};

// The spans point into the bytes given to Read, so the device that owns them must outlive the
// View.
struct View
{
    std::vector<Alternate> alternates;
    std::set<uint8_t> entityIds;
    std::vector<std::span<const uint8_t>> entities;
};

View Read(const Bytes& c)
{
    View view;
    // Offset 9 skips the configuration descriptor. The bounds keep each length at 2 or more and
    // inside the buffer, so the loop always advances; at a broken length it ends quietly with what
    // it has read so far.
    for (size_t o = 9; o + 2 <= c.size() && c[o] >= 2 && o + c[o] <= c.size(); o += c[o])
    {
        std::span<const uint8_t> d(c.data() + o, c[o]);
        if (d[1] == 4)
        {
            view.alternates.push_back({d[2], d[3], d[5], d[6], d[7], {}});
        }
        else if (!view.alternates.empty())
        {
            // Descriptors before the first interface, such as an interface association, belong to
            // no alternate and are dropped. The others attach to the latest alternate, so their
            // order in the configuration matters.
            Alternate& a = view.alternates.back();
            a.descriptors.push_back(d);
            bool audioControl = a.subclass == 1 && (a.interfaceClass == 1 || a.interfaceClass == 0xFF);
            // Subtype 1 is the header, whose byte 3 starts bcdADC and is not an entity ID.
            if (audioControl && d[1] == 0x24 && d[2] != 1 && d.size() > 3)
            {
                view.entityIds.insert(d[3]);
                view.entities.push_back(d);
            }
        }
    }
    return view;
}

uint16_t U16(std::span<const uint8_t> d, size_t o)
{
    return static_cast<uint16_t>(d[o] | (d[o + 1] << 8));
}

struct ModelCase
{
    const char* name;
    uint16_t vendor, product;
    Speed speed;
    uint16_t bcdADC;
    uint8_t audioClass; // class of the Audio Control and Streaming interfaces
    bool capture;
    // Whether the render alternates that carry data have a feedback endpoint. When false, capture
    // decides the rest: with capture the render endpoint is still asynchronous and the capture
    // data serves as feedback, without it the render endpoint is synchronous.
    bool explicitFeedback;
    uint32_t maxRate;
    uint32_t renderPrefix; // bytes in front of each render packet
    std::set<uint8_t> streaming;
};

const std::set<uint8_t> kDuplex = {1, 2};

// The catalog must have exactly as many entries as this table, so a new model needs a row here.
// uac2-control-only has no streaming interfaces, so its capture and feedback flags have no effect.
const ModelCase kModels[] = {
    {"uac2-duplex", 0x7A1F, 0x51B7, Speed::High, 0x0200, 1, true, true, 192000, 0, kDuplex},
    {"uac1-duplex", 0x7A1F, 0x51A0, Speed::Full, 0x0100, 1, true, true, 48000, 0, kDuplex},
    {"uac1-render-sync", 0x7A1F, 0x51A1, Speed::Full, 0x0100, 1, false, false, 48000, 0, {1}},
    {"quirk-7a1f-51af", 0x7A1F, 0x51AF, Speed::High, 0x0200, 1, true, false, 192000, 0, kDuplex},
    {"quirk-7a1f-51b8", 0x7A1F, 0x51B8, Speed::High, 0x0200, 1, true, false, 192000, 0, kDuplex},
    {"quirk-1686-00dd", 0x1686, 0x00DD, Speed::High, 0x0200, 0xFF, true, true, 96000, 4, kDuplex},
    {"quirk-0499-1504", 0x0499, 0x1504, Speed::High, 0x0200, 0xFF, true, true, 192000, 0, kDuplex},
    {"quirk-20b1-0002", 0x20B1, 0x0002, Speed::High, 0x0200, 1, true, true, 384000, 0, kDuplex},
    {"uac2-8ch-384k", 0x7A1F, 0x51C5, Speed::High, 0x0200, 1, true, true, 384000, 0, kDuplex},
    {"uac2-clock-selector", 0x7A1F, 0x51C0, Speed::High, 0x0200, 1, true, true, 192000, 0, kDuplex},
    {"uac2-separate-clocks", 0x7A1F, 0x51C1, Speed::High, 0x0200, 1, true, true, 192000, 0, kDuplex},
    {"uac2-implicit-feedback", 0x7A1F, 0x51C2, Speed::High, 0x0200, 1, true, false, 192000, 0, kDuplex},
    {"uac2-second-render", 0x7A1F, 0x51C3, Speed::High, 0x0200, 1, true, true, 192000, 0, {1, 2, 3}},
    {"uac2-control-only", 0x7A1F, 0x51C4, Speed::High, 0x0200, 1, false, true, 192000, 0, {}},
};

void PrintTo(const ModelCase& c, std::ostream* os)
{
    *os << c.name;
}

class Models : public testing::TestWithParam<ModelCase>
{
};

TEST_P(Models, AreWellFormedAndCarryTheirHighestRate)
{
    const ModelCase& c = GetParam();
    const m::ModelEntry* entry = m::FindModel(c.name);
    ASSERT_NE(entry, nullptr);
    std::unique_ptr<UsbDevice> device = entry->make();
    EXPECT_EQ(device->Name(), c.name);
    EXPECT_EQ(device->VendorId(), c.vendor);
    EXPECT_EQ(device->ProductId(), c.product);
    EXPECT_EQ(device->GetSpeed(), c.speed);
    EXPECT_FALSE(device->SampleRates().empty());
    EXPECT_EQ(device->SampleRates().back(), c.maxRate);

    const Bytes& d = device->Descriptors().device;
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[7], 64);
    EXPECT_EQ(U16(d, 2), c.speed == Speed::High ? 0x0200 : 0x0110) << "bcdUSB";
    // GET_DESCRIPTOR for a string: type 3 in the high byte of wValue, the index from iProduct at
    // byte 15 in the low byte, and language 0x0409, US English.
    EXPECT_FALSE(device->Control({0x80, 0x06, static_cast<uint16_t>(0x0300 | d[15]), 0x0409, 255}).stall)
        << "product string";
    EXPECT_EQ(device->Control({0x80, 0x06, 0x0600, 0, 10}).stall, c.speed == Speed::Full)
        << "only a high-speed device has a device qualifier";

    const Bytes& config = device->Descriptors().configurations.at(0);
    test::ChainReport report = test::CheckConfigurationChain(config);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    ASSERT_EQ(report.acHeaders.size(), 1u);
    EXPECT_EQ(report.acHeaders[0].bcdADC, c.bcdADC);
    EXPECT_EQ(report.acHeaders[0].declared, report.acHeaders[0].actual) << "the header's wTotalLength";

    View view = Read(config);
    const bool v2 = c.bcdADC == 0x0200;
    // Every entity's source and clock exist.
    for (std::span<const uint8_t> e : view.entities)
    {
        SCOPED_TRACE(testing::Message() << "entity " << int{e[3]} << " subtype " << int{e[2]});
        // Byte 7 is the clock only in class 2.0; a 1.0 input terminal keeps its channel count
        // there, which would wrongly be looked up as an ID.
        if (e[2] == 2 && v2) // input terminal: clock
        {
            EXPECT_TRUE(view.entityIds.contains(e[7]));
        }
        if (e[2] == 3) // output terminal: source, and clock in 2.0
        {
            EXPECT_TRUE(view.entityIds.contains(e[7]));
            if (v2)
            {
                EXPECT_TRUE(view.entityIds.contains(e[8]));
            }
        }
        if (e[2] == 6) // feature unit: source
        {
            EXPECT_TRUE(view.entityIds.contains(e[4]));
        }
    }

    std::set<uint8_t> streamingNumbers;
    for (const Alternate& a : view.alternates)
    {
        if (a.number == m::kControlInterface)
        {
            EXPECT_EQ(a.subclass, 1);
            EXPECT_EQ(a.interfaceClass, c.audioClass);
        }
        if (a.subclass != 2)
        {
            continue;
        }
        SCOPED_TRACE(testing::Message() << "interface " << int{a.number} << " alternate " << int{a.alternate});
        EXPECT_EQ(a.interfaceClass, c.audioClass);
        EXPECT_EQ(a.protocol, v2 ? 0x20 : 0x00);
        streamingNumbers.insert(a.number);
        if (a.alternate == 0)
        {
            EXPECT_TRUE(a.descriptors.empty()) << "alternate 0 is zero bandwidth";
            continue;
        }
        // General, format type, data endpoint, class endpoint, optionally feedback.
        ASSERT_GE(a.descriptors.size(), 4u);
        std::span<const uint8_t> general = a.descriptors[0], format = a.descriptors[1], data = a.descriptors[2];
        ASSERT_EQ(general[2], 1);
        ASSERT_EQ(format[2], 2);
        ASSERT_EQ(data[1], 5);
        EXPECT_EQ(a.descriptors[3][1], 0x25);
        EXPECT_TRUE(view.entityIds.contains(general[3])) << "bTerminalLink";
        // Class 2.0 holds the channel count in the general descriptor, and slot size and bits at
        // bytes 4 and 5 of the format type. Class 1.0 has all three in the format type, at bytes
        // 4, 5 and 6.
        const uint8_t channels = v2 ? general[10] : format[4];
        const uint8_t slotBytes = v2 ? format[4] : format[5];
        const uint8_t bits = v2 ? format[5] : format[6];
        EXPECT_LE(bits, slotBytes * 8);

        const bool render = (data[2] & 0x80) == 0;
        // Bits 3..2 of bmAttributes: 1 is asynchronous and 3 synchronous, so 0x05 gives 1 and 0x0D
        // gives 3.
        const uint8_t sync = (data[3] >> 2) & 3;
        const uint32_t perSecond = c.speed == Speed::High ? 8000 : 1000;
        // Rounded up, plus one spare frame unless the endpoint is synchronous, since an
        // asynchronous one may have to carry more than the nominal count. 192000 Hz at high speed
        // gives 24 + 1 = 25 frames; the synchronous 48000 Hz device gives 48.
        const uint32_t frames = (c.maxRate + perSecond - 1) / perSecond + (sync == 3 ? 0 : 1);
        // 25 frames of 2 channels in 4-byte slots need 200 bytes. The prefixed 96 kHz device needs
        // 13 frames of 8 bytes plus 4, which is 108, on render only.
        const uint32_t needed = frames * channels * slotBytes + (render ? c.renderPrefix : 0);
        // Looked up before any Set Configuration request, so nothing is found even though the
        // descriptors list the alternate. Selecting the configuration earlier in the test would
        // break this.
        auto pipe = device->Interface(a.number, a.alternate);
        EXPECT_FALSE(pipe) << "not configured yet";
        uint16_t w = U16(data, 4);
        // Bits 10..0 are the bytes per transaction and bits 12..11 the extra transactions in a
        // high-speed microframe. 0x0B10 is 784 bytes with one extra, 1568 in all.
        uint32_t perInterval = (w & 0x7FF) * (c.speed == Speed::High ? 1 + ((w >> 11) & 3) : 1);
        EXPECT_GE(perInterval, needed) << "room for " << frames << " frames at " << c.maxRate << " Hz";
        // Splitting a packet over equal transactions may waste at most one byte less than their
        // number, so a single transaction must fit exactly. 0x120B gives 3 x 523 = 1569 for 1568
        // needed, a slack of 1, below 3. If the room were too small, the unsigned difference would
        // wrap and fail here as well.
        EXPECT_LT(perInterval - needed, (w >> 11 & 3) + 1u) << "and not much more";

        const bool hasFeedback = a.descriptors.size() == 5;
        EXPECT_EQ(hasFeedback, render && c.explicitFeedback);
        if (hasFeedback)
        {
            std::span<const uint8_t> feedback = a.descriptors[4];
            ASSERT_EQ(feedback[1], 5);
            EXPECT_EQ(feedback[2], data[2] | 0x80) << "the feedback endpoint pairs with its data endpoint";
            EXPECT_EQ(feedback[3] & 0x0F, 0x01) << "isochronous, no synchronisation";
            EXPECT_EQ(U16(feedback, 4), v2 ? 4 : 3) << "16.16 on high speed, 10.14 on full speed";
            if (!v2)
            {
                // Class 1.0 endpoints add bRefresh and bSynchAddress to the usual 7 bytes, so each
                // size is asserted before bytes 7 and 8 are read. bRefresh is an exponent: 1 to 9
                // stand for 2 to 512 ms.
                ASSERT_EQ(data.size(), 9u);
                EXPECT_EQ(data[8], feedback[2]) << "bSynchAddress names the feedback endpoint";
                ASSERT_EQ(feedback.size(), 9u);
                EXPECT_GE(feedback[7], 1) << "bRefresh";
                EXPECT_LE(feedback[7], 9);
            }
        }
        if (render)
        {
            // The condition groups as (explicitFeedback || capture) ? 1 : 3. A duplex device
            // without a feedback endpoint stays asynchronous because its capture stream supplies
            // the timing.
            EXPECT_EQ(sync, c.explicitFeedback || c.capture ? 1 : 3) << "asynchronous, or synchronous without feedback";
        }
        else
        {
            // Bits 5..4 are the usage type: 0x05 gives 0, plain data, and 0x25 gives 2, implicit
            // feedback data.
            EXPECT_EQ((data[3] >> 4) & 3, c.explicitFeedback ? 0 : 2) << "implicit feedback data without feedback";
        }
    }
    EXPECT_EQ(streamingNumbers, c.streaming);

    // The attached audio function answers from these descriptors: every clock runs at one
    // of the device's rates, every feature unit's master mute reads, and it knows the
    // streaming interfaces the vendor requests go to.
    auto function = AudioFunction::Of(*device);
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function->ControlInterfaces(), (std::vector<uint8_t>{m::kControlInterface}));
    EXPECT_EQ(function->StreamingInterfaces(), c.streaming);
    for (std::span<const uint8_t> e : view.entities)
    {
        const uint16_t wIndex = static_cast<uint16_t>(e[3] << 8 | m::kControlInterface);
        // Clock sources exist only in class 2.0. Both reads are CUR requests, selector 1 for the
        // frequency in 4 bytes and selector 2 for validity in 1 byte. The frequency may be any
        // supported rate, so this test does not fix the initial one.
        if (e[2] == 0x0A)
        {
            ControlReply rate = device->Control({0xA1, 0x01, 0x0100, wIndex, 4});
            ASSERT_FALSE(rate.stall) << "clock " << int{e[3]};
            ASSERT_EQ(rate.data.size(), 4u);
            EXPECT_NE(std::find(device->SampleRates().begin(), device->SampleRates().end(), ReadU32(rate.data, 0)),
                      device->SampleRates().end());
            EXPECT_EQ(device->Control({0xA1, 0x01, 0x0200, wIndex, 1}).data, Bytes{1}) << "valid";
        }
        if (e[2] == 0x06)
        {
            // Class 1.0 has separate request codes, GET_CUR being 0x81; 2.0 uses CUR 0x01 and
            // takes the direction from bmRequestType. wValue 0x0100 selects mute on the master
            // channel, and 0 means not muted.
            const uint8_t mute = v2 ? 0x01 : 0x81;
            EXPECT_EQ(device->Control({0xA1, mute, 0x0100, wIndex, 1}).data, Bytes{0}) << "unit " << int{e[3]};
        }
    }

    // Must come after the pipe lookups above, which expect an unconfigured device. The value sent
    // is the configuration's own bConfigurationValue, byte 5. Interfaces then start in alternate
    // 0, so the streaming ones should have no pipes.
    ASSERT_FALSE(device->Control({0x00, 0x09, config[5], 0, 0}).stall);
    for (const InterfaceInfo& info : device->Interfaces())
    {
        EXPECT_EQ(info.pipes.size(), info.numEndpoints);
    }
}

INSTANTIATE_TEST_SUITE_P(Catalog, Models, testing::ValuesIn(kModels), [](const auto& info) {
    std::string name = info.param.name;
    // GoogleTest allows only letters, digits and underscores in a parameter name.
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

TEST(Catalog, ListsEveryModelOnceWithTheDefaultFirst)
{
    auto catalog = m::Catalog();
    // Equal size, the unique names checked below and the Models suite finding each table name
    // together mean that catalog and table hold the same models.
    ASSERT_EQ(catalog.size(), std::size(kModels));
    EXPECT_EQ(catalog[0].name, "uac2-duplex");
    std::set<std::string_view> names;
    for (const m::ModelEntry& entry : catalog)
    {
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        EXPECT_FALSE(entry.summary.empty());
    }
    EXPECT_EQ(m::FindModel("no-such-device"), nullptr);
}

TEST(Catalog, EachCallMakesAFreshDevice)
{
    auto first = m::DefaultUac20Duplex();
    auto second = m::DefaultUac20Duplex();
    // Both devices exist before the first is configured, so state shared between them would show
    // up in the second as a non-zero configuration or a logged request.
    ASSERT_FALSE(first->Control({0x00, 0x09, 1, 0, 0}).stall);
    EXPECT_EQ(first->CurrentConfiguration(), 1);
    EXPECT_EQ(second->CurrentConfiguration(), 0);
    EXPECT_TRUE(second->SetupLog().empty());
}

// Configures the device with value 1, then selects the alternate with SET_INTERFACE (alternate in
// wValue, interface in wIndex). A stalled request is reported but the helper goes on, and an
// interface that is not found gives an empty list, the same result as an alternate without
// endpoints. The configuration is set anew in each call, so one device can serve several calls.
std::vector<PipeInfo> PipesAfterSelecting(UsbDevice& device, uint8_t number, uint8_t alternate)
{
    EXPECT_FALSE(device.Control({0x00, 0x09, 1, 0, 0}).stall);
    EXPECT_FALSE(device.Control({0x01, 0x0B, alternate, number, 0}).stall);
    auto info = device.CurrentInterface(number);
    return info ? info->pipes : std::vector<PipeInfo>{};
}

// maximum is the bytes per interval and defaults to wMaxPacketSize. Pass it when bits 12..11 are
// set, as the raw field is then not a byte count.
PipeInfo Iso(uint8_t address, uint8_t attributes, uint8_t interval, uint16_t wMaxPacketSize, uint32_t maximum = 0)
{
    return {.endpointAddress = address,
            .type = PipeType::Isochronous,
            .interval = interval,
            .maximumPacketSize = maximum != 0 ? maximum : wMaxPacketSize,
            .wMaxPacketSize = wMaxPacketSize,
            .attributes = attributes};
}

TEST(DefaultDevice, IsTheComposite20DeviceZolvaSimPlugs)
{
    auto device = m::DefaultUac20Duplex();
    const Bytes& d = device->Descriptors().device;
    EXPECT_EQ(d[4], 0xEF) << "miscellaneous class with an IAD: the function is enumerated as MI_00";
    EXPECT_EQ(d[5], 0x02);
    EXPECT_EQ(d[6], 0x01);
    const Bytes& c = device->Descriptors().configurations[0];
    // The association directly follows the 9-byte configuration descriptor: length 8, type 0x0B,
    // first interface 0, count 3, then class 1, subclass 0 and protocol 0x20.
    EXPECT_EQ((Bytes{c[9], c[10], c[11], c[12], c[13], c[14], c[15]}),
              (Bytes{0x08, 0x0B, 0x00, 0x03, 0x01, 0x00, 0x20}))
        << "the IAD covers interfaces 0 to 2";

    // One clock drives every terminal; the feature units offer mute and volume.
    View view = Read(c);
    std::vector<std::span<const uint8_t>> clocks, features;
    for (std::span<const uint8_t> e : view.entities)
    {
        if (e[2] == 0x0A)
        {
            clocks.push_back(e);
        }
        if (e[2] == 0x06)
        {
            features.push_back(e);
        }
    }
    ASSERT_EQ(clocks.size(), 1u);
    EXPECT_EQ(clocks[0][3], m::kClockSourceId);
    // Each control has two bits, 01 for read only and 11 for read and write: 0x07 is 11 for
    // frequency and 01 for validity. The feature units' 0x0F below follows the same scheme, 11 for
    // mute and 11 for volume.
    EXPECT_EQ(clocks[0][5], 0x07) << "frequency read/write, validity read";
    ASSERT_EQ(features.size(), 2u);
    for (std::span<const uint8_t> fu : features)
    {
        EXPECT_EQ(fu.size(), 6u + 3 * 4) << "master and two channels";
        EXPECT_EQ(fu[5], 0x0F) << "master mute and volume, read and write";
    }
    EXPECT_EQ(device->SampleRates(), (std::vector<uint32_t>{44100, 48000, 88200, 96000, 176400, 192000}));
}

TEST(DefaultDevice, PipesOfEachAlternate)
{
    struct Case
    {
        uint8_t number, alternate;
        std::vector<PipeInfo> pipes;
    };
    // Data pipes are sized for 192 kHz, 25 frames in a microframe: 200 bytes for 8-byte frames and
    // 100 for 4-byte frames. The feedback pipe's interval 4 means 2^3 = 8 microframes, or 1 ms.
    const Case cases[] = {
        {m::kRenderInterface, 0, {}},
        {m::kRenderInterface, 1, {Iso(0x01, 0x05, 1, 200), Iso(0x81, 0x11, 4, 4)}},
        {m::kRenderInterface, 2, {Iso(0x01, 0x05, 1, 100), Iso(0x81, 0x11, 4, 4)}},
        {m::kCaptureInterface, 1, {Iso(0x82, 0x05, 1, 200)}},
        {m::kCaptureInterface, 2, {Iso(0x82, 0x05, 1, 100)}},
        {m::kControlInterface, 0, {}},
    };
    for (const Case& c : cases)
    {
        auto device = m::DefaultUac20Duplex();
        EXPECT_EQ(PipesAfterSelecting(*device, c.number, c.alternate), c.pipes)
            << "interface " << int{c.number} << " alternate " << int{c.alternate};
    }
}

TEST(Class10Devices, DuplexWithSynchEndpointAndRenderOnlySynchronous)
{
    auto duplex = m::Uac10FullSpeedDuplex();
    // At 48 kHz and full speed an asynchronous packet holds up to 49 frames: 196 bytes for 4-byte
    // frames, 294 for 6-byte frames. The synchronous device below has no spare frame, so 48 x 4 =
    // 192.
    EXPECT_EQ(PipesAfterSelecting(*duplex, 1, 1),
              (std::vector<PipeInfo>{Iso(0x01, 0x05, 1, 196), Iso(0x81, 0x01, 1, 3)}));
    EXPECT_EQ(PipesAfterSelecting(*duplex, 1, 2),
              (std::vector<PipeInfo>{Iso(0x01, 0x05, 1, 294), Iso(0x81, 0x01, 1, 3)}));
    EXPECT_EQ(PipesAfterSelecting(*duplex, 2, 2), (std::vector<PipeInfo>{Iso(0x82, 0x05, 1, 294)}));

    auto render = m::Uac10RenderOnlySync();
    EXPECT_EQ(PipesAfterSelecting(*render, 1, 1), (std::vector<PipeInfo>{Iso(0x01, 0x0D, 1, 192)}));
    EXPECT_EQ(render->Interfaces().size(), 2u);
    const Bytes& c = render->Descriptors().configurations[0];
    // With no association, the header starts at 9 + 9 = 18. Its bytes 7 and 8, offsets 25 and 26,
    // are the interface count and the first interface number.
    EXPECT_EQ((Bytes{c[18], c[19], c[20], c[25], c[26]}), (Bytes{0x09, 0x24, 0x01, 0x01, 0x01}))
        << "the header lists one streaming interface, number 1";
}

TEST(QuirkDevices, CarryWhatTheDriverKnowsThemBy)
{
    auto prefixed = m::VendorClassLengthPrefixed();
    EXPECT_EQ(PipesAfterSelecting(*prefixed, 1, 1)[0].maximumPacketSize, 13u * 8 + 4)
        << "96 kHz: 13 frames of 8 bytes and the 4-byte length";
    EXPECT_EQ(PipesAfterSelecting(*prefixed, 3, 0), (std::vector<PipeInfo>{
                                                        {.endpointAddress = 0x03,
                                                         .type = PipeType::Bulk,
                                                         .interval = 0,
                                                         .maximumPacketSize = 512,
                                                         .wMaxPacketSize = 512,
                                                         .attributes = 0x02},
                                                        {.endpointAddress = 0x83,
                                                         .type = PipeType::Bulk,
                                                         .interval = 0,
                                                         .maximumPacketSize = 512,
                                                         .wMaxPacketSize = 512,
                                                         .attributes = 0x02},
                                                    }));

    auto vendor = m::VendorClassSelectAll();
    auto interrupt = PipesAfterSelecting(*vendor, 3, 0);
    ASSERT_EQ(interrupt.size(), 1u);
    EXPECT_EQ(interrupt[0].type, PipeType::Interrupt);
    EXPECT_EQ(vendor->CurrentInterface(3)->interfaceClass, 0xFF);

    auto selectAll = m::SelectAll20B1();
    EXPECT_EQ(PipesAfterSelecting(*selectAll, 1, 3),
              (std::vector<PipeInfo>{Iso(0x01, 0x05, 1, 0x0B10, 2 * 784), Iso(0x81, 0x11, 4, 4)}))
        << "8 channels of 4 bytes at 384 kHz: 49 frames, 1568 bytes in two transactions";
    EXPECT_EQ(selectAll->CurrentInterface(3)->interfaceClass, 0xFE) << "firmware update interface";
    EXPECT_TRUE(selectAll->CurrentInterface(3)->pipes.empty());

    // wMaxPacketSize 0x120B: 523 bytes, 2 additional transactions.
    auto eight = m::EightChannels384k();
    EXPECT_EQ(PipesAfterSelecting(*eight, 1, 1),
              (std::vector<PipeInfo>{Iso(0x01, 0x05, 1, 0x120B, 3 * 523), Iso(0x81, 0x11, 4, 4)}))
        << "8 channels of 4 bytes at 384 kHz: 49 frames, 1568 bytes in three transactions";
    EXPECT_EQ(PipesAfterSelecting(*eight, 2, 1), (std::vector<PipeInfo>{Iso(0x82, 0x05, 1, 0x120B, 3 * 523)}));

    for (auto make : {m::FixedDistribution51AF, m::FixedDistribution51B8})
    {
        auto device = make();
        auto render = PipesAfterSelecting(*device, 1, 1);
        ASSERT_EQ(render.size(), 1u) << "no explicit feedback endpoint";
        EXPECT_EQ(render[0].attributes, 0x05);
        auto capture = PipesAfterSelecting(*device, 2, 1);
        ASSERT_EQ(capture.size(), 1u);
        // 0x25 is isochronous (1), asynchronous (1 << 2) and implicit feedback data (2 << 4).
        EXPECT_EQ(capture[0].attributes, 0x25) << "asynchronous, implicit feedback data";
    }
    EXPECT_EQ(PipesAfterSelecting(*m::FixedDistribution51B8(), 1, 1)[0].maximumPacketSize, 25u * 16);
}

// The clock (ID byte 7 of an input terminal, byte 8 of an output terminal) of each terminal.
std::map<uint8_t, uint8_t> TerminalClocks(const View& view)
{
    std::map<uint8_t, uint8_t> clocks;
    for (std::span<const uint8_t> e : view.entities)
    {
        if (e[2] == 2 || e[2] == 3)
        {
            clocks[e[3]] = e[2] == 2 ? e[7] : e[8];
        }
    }
    return clocks;
}

TEST(Class20Variants, ClockTopologies)
{
    auto selector = m::SelectorClockedDuplex();
    View view = Read(selector->Descriptors().configurations[0]);
    EXPECT_EQ(view.entityIds, (std::set<uint8_t>{1, 2, 3, 4, 5, 6, 0x10, 0x11, 0x12}));
    for (std::span<const uint8_t> e : view.entities)
    {
        if (e[2] == 0x0B)
        {
            EXPECT_EQ(e[3], m::kClockSelectorId);
            EXPECT_EQ((Bytes(e.begin() + 4, e.end())), (Bytes{2, 0x10, 0x11, 0x03, 0})) << "two pins, read/write";
        }
    }
    // The four terminals name the selector 0x12 rather than one of its sources 0x10 and 0x11, so a
    // change of the selected pin applies to all of them.
    EXPECT_EQ(TerminalClocks(view), (std::map<uint8_t, uint8_t>{{1, 0x12}, {3, 0x12}, {4, 0x12}, {6, 0x12}}));
    EXPECT_EQ(selector->SampleRates(), (std::vector<uint32_t>{44100, 48000, 88200, 96000, 176400, 192000}));

    auto separate = m::SeparateClocksDuplex();
    view = Read(separate->Descriptors().configurations[0]);
    EXPECT_EQ(TerminalClocks(view), (std::map<uint8_t, uint8_t>{{1, 0x10}, {3, 0x10}, {4, 0x11}, {6, 0x11}}));
}

TEST(Class20Variants, ImplicitFeedbackUnderAnOrdinaryProductId)
{
    auto device = m::ImplicitFeedbackDuplex();
    // With neither of these IDs, implicit feedback shows only in the descriptors: no feedback pipe
    // beside render, and 0x25 instead of 0x05 on capture.
    for (uint16_t quirk : {0x51AF, 0x51B8})
    {
        EXPECT_NE(device->ProductId(), quirk);
    }
    EXPECT_EQ(PipesAfterSelecting(*device, 1, 1), (std::vector<PipeInfo>{Iso(0x01, 0x05, 1, 200)}));
    EXPECT_EQ(PipesAfterSelecting(*device, 2, 1), (std::vector<PipeInfo>{Iso(0x82, 0x25, 1, 200)}));
}

TEST(Class20Variants, SecondRenderInterfaceAndControlOnlyFunction)
{
    auto two = m::SecondRenderInterface();
    const Bytes& c = two->Descriptors().configurations[0];
    EXPECT_EQ(c[12], 4) << "the IAD covers interfaces 0 to 3";
    View view = Read(c);
    EXPECT_EQ(view.entityIds, (std::set<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0x10}));
    for (std::span<const uint8_t> e : view.entities)
    {
        if (e[3] == m::kHeadphoneTerminalId)
        {
            EXPECT_EQ(U16(e, 4), 0x0302) << "headphones";
            EXPECT_EQ(e[7], m::kSecondFeatureUnitId);
        }
    }
    for (const Alternate& a : view.alternates)
    {
        if (a.number == m::kSecondRenderInterface && a.alternate == 1)
        {
            EXPECT_EQ(a.descriptors[0][3], m::kSecondUsbInputTerminalId) << "bTerminalLink";
        }
    }
    EXPECT_EQ(PipesAfterSelecting(*two, 3, 1), (std::vector<PipeInfo>{Iso(0x03, 0x05, 1, 200), Iso(0x83, 0x11, 4, 4)}));
    // The call above has configured the device, so this absence comes from the missing alternate
    // and not, as in the Models suite, from the missing configuration.
    EXPECT_FALSE(two->Interface(3, 2)) << "one alternate besides zero bandwidth";

    auto only = m::ControlInterfaceOnly();
    const Bytes& oc = only->Descriptors().configurations[0];
    EXPECT_EQ(oc[4], 1) << "bNumInterfaces";
    EXPECT_EQ(oc[12], 1) << "the IAD covers interface 0 alone";
    ASSERT_FALSE(only->Control({0x00, 0x09, 1, 0, 0}).stall);
    ASSERT_EQ(only->Interfaces().size(), 1u);
    EXPECT_TRUE(only->Interfaces()[0].pipes.empty());
    // These four entities remain even though no streaming interface refers to them.
    EXPECT_EQ(Read(oc).entityIds, (std::set<uint8_t>{2, 3, 4, 0x10}));
}

} // namespace
