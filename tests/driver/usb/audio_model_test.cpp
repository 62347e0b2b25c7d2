// The audio-class model over small functions built field by field: what it finds in a sound
// device (records, alternates, endpoints, terminals), the devices it refuses and with which
// status (each refusal leaves an empty model and no pool behind), configuration and pipes, the
// vendor requests, and the pipe-interval correction.
#include "tests/driver/usb/audio_rig.h"

#include "platform/km/pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace
{

using namespace audio_rig;
using namespace sim::devices;

// Offset of the nth (from 0) descriptor of that type (and class-specific subtype) in a
// configuration.
size_t Find(const Bytes& config, uint8_t type, int subtype = -1, int nth = 0)
{
    for (size_t at = 0; at + 2 <= config.size() && config[at] != 0; at += config[at])
        if (config[at + 1] == type && (subtype < 0 || (at + 2 < config.size() && config[at + 2] == subtype)) &&
            nth-- == 0)
            return at;
    ADD_FAILURE() << "descriptor not found";
    return 0;
}

// Cuts `count` bytes at `at` and keeps wTotalLength true.
void Cut(Bytes& config, size_t at, size_t count)
{
    config.erase(config.begin() + long(at), config.begin() + long(at + count));
    config[2] = uint8_t(config.size());
    config[3] = uint8_t(config.size() >> 8);
}

void Insert(Bytes& config, size_t at, const Bytes& bytes)
{
    config.insert(config.begin() + long(at), bytes.begin(), bytes.end());
    config[2] = uint8_t(config.size());
    config[3] = uint8_t(config.size() >> 8);
}

// Class-specific Audio Control header's wTotalLength (class 2.0 layout).
void SetAcTotal20(Bytes& config, uint16_t total)
{
    size_t header = Find(config, descriptor_type::kClassInterface, audio::kHeader);
    config[header + 6] = uint8_t(total);
    config[header + 7] = uint8_t(total >> 8);
}

std::vector<Bytes> With(std::vector<Bytes> entities, Bytes extra)
{
    entities.push_back(std::move(extra));
    return entities;
}

std::vector<Bytes> Replacing(std::vector<Bytes> entities, size_t index, Bytes entity)
{
    entities[index] = std::move(entity);
    return entities;
}

const std::vector<Streaming> kDuplexStreams20 = {
    {.number = 1, .terminalLink = kUsbIn, .address = kRenderEp, .feedback = kFeedbackEp},
    {.number = 2, .terminalLink = kUsbOut, .address = kCaptureEp}};

// ---- What the model finds ----

TEST(AudioModel, BuildsTheRecordsOfAClass20Duplex)
{
    Rig rig(MakeDevice(Duplex20()));
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    CUSBAudioCL& model = rig.Model();
    EXPECT_TRUE(model.IsUAC20());
    ASSERT_EQ(model.GetStreamingInterfaceCount(), 2u);
    AudioStreamingInterface* render = model.GetRenderInterface();
    AudioStreamingInterface* capture = model.GetCaptureInterface();
    ASSERT_NE(render, nullptr);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(render->InterfaceNumber, 1);
    EXPECT_EQ(render->Direction, 0);
    EXPECT_EQ(capture->InterfaceNumber, 2);
    EXPECT_EQ(capture->Direction, 1);
    EXPECT_EQ(render->Terminal->GetID(), kUsbIn);
    EXPECT_EQ(capture->Terminal->GetID(), kUsbOut);

    ASSERT_EQ(render->AlternateCount, 3u);
    const AudioStreamingAlternate& idle = render->Alternates[0];
    EXPECT_NE(idle.Interface, nullptr);
    EXPECT_EQ(idle.DataEndpoint, nullptr);
    EXPECT_EQ(idle.General, nullptr);
    for (ULONG i = 1; i < 3; ++i)
    {
        const AudioStreamingAlternate& a = render->Alternates[i];
        EXPECT_EQ(a.Interface->bAlternateSetting, i);
        ASSERT_NE(a.DataEndpoint, nullptr);
        EXPECT_EQ(a.DataEndpoint->bEndpointAddress, kRenderEp);
        ASSERT_NE(a.FeedbackEndpoint, nullptr);
        EXPECT_EQ(a.FeedbackEndpoint->bEndpointAddress, kFeedbackEp);
        EXPECT_NE(a.General, nullptr);
        EXPECT_NE(a.FormatType, nullptr);
        EXPECT_NE(a.EndpointGeneral, nullptr);
    }
    EXPECT_EQ(capture->Alternates[1].FeedbackEndpoint, nullptr);

    // Entities in descriptor order.
    std::vector<LONG> ids;
    for (CUSBAudioEntity* e = model.GetEntityList(); e != nullptr; e = e->GetNext())
        ids.push_back(e->GetID());
    EXPECT_EQ(ids, (std::vector<LONG>{kClock, kUsbIn, kRenderFu, kSpeaker, kLineIn, kCaptureFu, kUsbOut}));
}

TEST(AudioModel, Class10FeedbackIsTheEndpointTheDataEndpointNames)
{
    Rig rig(MakeDevice(Duplex10(), Speed::Full));
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    EXPECT_FALSE(rig.Model().IsUAC20());
    AudioStreamingInterface* render = rig.Model().GetRenderInterface();
    ASSERT_NE(render, nullptr);
    ASSERT_NE(render->Alternates[1].FeedbackEndpoint, nullptr);
    EXPECT_EQ(render->Alternates[1].FeedbackEndpoint->bEndpointAddress, kFeedbackEp);
    EXPECT_EQ(rig.Model().GetCaptureInterface()->Alternates[1].FeedbackEndpoint, nullptr);
}

TEST(AudioModel, OnlyBcdAdc0200IsClass20)
{
    for (uint16_t bcd : {uint16_t(0x0100), uint16_t(0x0201)})
    {
        ConfigurationBuilder config;
        config.Interface(0, 0, audio::kClassAudio, audio::kSubclassControl);
        const uint8_t numbers[] = {1, 2};
        config.Add(AudioControl10(bcd, numbers, Entities10()));
        AddStreaming10(config, {.number = 1, .terminalLink = kUsbIn, .address = kRenderEp});
        AddStreaming10(config, {.number = 2, .terminalLink = kUsbOut, .address = kCaptureEp});
        Rig rig(MakeDevice(config.Build(), Speed::Full));
        ASSERT_EQ(rig.Init(), STATUS_SUCCESS) << std::hex << bcd;
        EXPECT_FALSE(rig.Model().IsUAC20());
        EXPECT_EQ(rig.Model().GetStreamingInterfaceCount(), 2u);
    }
}

TEST(AudioModel, AControlOnlyFunctionHasNoRecords)
{
    Rig rig(MakeDevice(Function20(Entities20(), {})));
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    EXPECT_EQ(rig.Model().GetStreamingInterfaceCount(), 0u);
    EXPECT_EQ(rig.Model().GetRenderInterface(), nullptr);
    EXPECT_EQ(rig.Model().GetCaptureInterface(), nullptr);
    EXPECT_EQ(rig.Model().SelectConfiguration(), STATUS_SUCCESS);
    EXPECT_EQ(rig.Model().SetStreamingMode(1), STATUS_SUCCESS);
    EXPECT_EQ(rig.Model().GetStreamingMode(), 0);
    EXPECT_EQ(rig.Model().GetCurrentAlternateSetting(TRUE), 0u);
}

TEST(AudioModel, StreamingInterfacesStopAtTheFirstMissingNumber)
{
    Rig rig(MakeDevice(Function20(Entities20(), {{.number = 1, .terminalLink = kUsbIn, .address = kRenderEp},
                                                 {.number = 3, .terminalLink = kUsbOut, .address = kCaptureEp}})));
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    ASSERT_EQ(rig.Model().GetStreamingInterfaceCount(), 1u);
    EXPECT_EQ(rig.Model().GetStreamingInterfaceList()->InterfaceNumber, 1);
    EXPECT_EQ(rig.Model().GetCaptureInterface(), nullptr);
}

TEST(AudioModel, AlternatesStopAtTheFirstGap)
{
    Rig rig(MakeDevice(Function20(Entities20(), {{.number = 1, .alternates = {1, 2, 4}}})));
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    EXPECT_EQ(rig.Model().GetRenderInterface()->AlternateCount, 3u);
}

TEST(AudioModel, TwoHundredFiftySixAlternatesEndTheCount)
{
    Streaming s{.number = 1};
    s.alternates.clear();
    for (int i = 1; i <= 255; ++i)
        s.alternates.push_back(uint8_t(i));
    Rig rig(MakeDevice(Function20(Entities20(), {s})));
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    EXPECT_EQ(rig.Model().GetRenderInterface()->AlternateCount, 256u);
}

TEST(AudioModel, TheClass20EndpointWalkStopsAtTheAlternatesEnd)
{
    // Alternate 1 claims two endpoints but holds one; the feedback endpoint after it belongs to
    // alternate 2.
    Bytes config = Function20(Entities20(), {{.number = 1, .alternates = {1}},
                                             {.number = 2, .terminalLink = kUsbOut, .address = kCaptureEp}});
    size_t alternate1 = Find(config, descriptor_type::kInterface, -1, 2);
    ASSERT_EQ(config[alternate1 + 3], 1);
    config[alternate1 + 4] = 2;
    // A feedback endpoint at the start of the capture interface's alternate 1 (after its general
    // descriptors) would be the next endpoint descriptor of the walk.
    size_t captureAlternate1 = Find(config, descriptor_type::kInterface, -1, 4);
    Insert(config, captureAlternate1 + 9, FeedbackEndpoint20(kFeedbackEp, 4));
    config[captureAlternate1 + 4] = 2;
    Rig rig(MakeDevice(config));
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    EXPECT_EQ(rig.Model().GetRenderInterface()->Alternates[1].FeedbackEndpoint, nullptr);
    ASSERT_NE(rig.Model().GetCaptureInterface()->Alternates[1].FeedbackEndpoint, nullptr);
}

TEST(AudioModel, TheClass10FeedbackWalkStopsAtTheAlternatesEnd)
{
    // Alternate 1's data endpoint names 0x81 and claims two endpoints, but 0x81 follows in
    // alternate 2.
    Bytes config = Function10(audio_rig::Entities10(), {{.number = 1, .feedback = kFeedbackEp, .alternates = {1, 2}}});
    size_t alternate1 = Find(config, descriptor_type::kInterface, -1, 2);
    size_t feedback = Find(config, descriptor_type::kEndpoint, -1, 1);
    ASSERT_EQ(config[feedback + 2], kFeedbackEp);
    Cut(config, feedback, config[feedback]);
    Rig rig(MakeDevice(config, Speed::Full));
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    ASSERT_EQ(config[alternate1 + 4], 2);
    EXPECT_EQ(rig.Model().GetRenderInterface()->Alternates[1].FeedbackEndpoint, nullptr);
    ASSERT_NE(rig.Model().GetRenderInterface()->Alternates[2].FeedbackEndpoint, nullptr);
}

size_t EntityCount(const CUSBAudioCL& model)
{
    size_t count = 0;
    for (CUSBAudioEntity* entity = model.GetEntityList(); entity != nullptr; entity = entity->GetNext())
        ++count;
    return count;
}

TEST(AudioModel, InjectedAllocationFailuresInInitLeaveAnEmptyModelAndNoPool)
{
    using platform::km::Pool;
    size_t entities = 0;
    {
        Rig whole(MakeDevice(Duplex20()));
        ASSERT_EQ(whole.Init(), STATUS_SUCCESS);
        entities = EntityCount(whole.Model());
    }
    int refused = 0;
    for (ULONG nth = 1;; ++nth)
    {
        Rig rig(MakeDevice(Duplex20()));
        ULONG before = Pool::Get().Injector().InjectedFailures();
        Pool::Get().Injector().FailNth(nth);
        NTSTATUS status = rig.Init();
        Pool::Get().Injector().Disarm();
        bool injected = Pool::Get().Injector().InjectedFailures() != before;
        if (!NT_SUCCESS(status))
        {
            ++refused;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << nth;
            EXPECT_EQ(rig.Model().GetEntityList(), nullptr) << "allocation " << nth;
            EXPECT_EQ(rig.Model().GetStreamingInterfaceList(), nullptr) << "allocation " << nth;
        }
        else
        {
            // A device is never accepted with part of its model missing.
            EXPECT_EQ(EntityCount(rig.Model()), entities) << "allocation " << nth;
            EXPECT_EQ(rig.Model().GetStreamingInterfaceCount(), 2u) << "allocation " << nth;
        }
        // The rig's machine checks at teardown that nothing is left in pool.
        if (!injected)
            break;
    }
    EXPECT_GT(refused, 10);
}

TEST(AudioModel, ASecondRenderInterfaceStaysInTheListButIsNotStreamed)
{
    std::vector<Streaming> streams = kDuplexStreams20;
    streams.push_back({.number = 3, .terminalLink = kUsbIn, .address = 0x03});
    Rig rig(MakeDevice(Function20(Entities20(), streams)));
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    EXPECT_EQ(rig.Model().GetStreamingInterfaceCount(), 3u);
    EXPECT_EQ(rig.Model().GetRenderInterface()->InterfaceNumber, 1);
    EXPECT_EQ(rig.Model().GetCaptureInterface()->InterfaceNumber, 2);
    ASSERT_EQ(rig.Model().SelectConfiguration(), STATUS_SUCCESS);

    // The vendor requests go to every interface, in order, with the wire form the device expects.
    rig.Device().ClearSetupLog();
    for (uint8_t request : {uint8_t(0), uint8_t(1)})
        rig.Device().SetRequestHandler(
            {.type = RequestType::Vendor, .recipient = Recipient::Interface, .request = request},
            [](const SetupPacket&, std::span<const uint8_t>) { return ControlReply::Ack(); });
    EXPECT_EQ(rig.Model().SetStreamingMode(1), STATUS_SUCCESS);
    EXPECT_EQ(rig.Model().SendVendorCommand(), STATUS_SUCCESS);
    std::vector<SetupPacket> expected;
    for (uint16_t i : {1, 2, 3})
        expected.push_back({.bmRequestType = 0x41, .bRequest = 0, .wValue = 1, .wIndex = i, .wLength = 0});
    for (uint16_t i : {1, 2, 3})
        expected.push_back({.bmRequestType = 0x41, .bRequest = 1, .wValue = 0, .wIndex = i, .wLength = 0});
    std::vector<SetupPacket> sent;
    for (const SetupRecord& r : rig.Device().SetupLog())
        sent.push_back(r.setup);
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(rig.Model().GetStreamingMode(), 1);
}

TEST(AudioModel, AModeSwitchRefusedByTheSecondInterfaceStopsThere)
{
    Rig rig(MakeDevice(Duplex20()));
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    ASSERT_EQ(rig.Model().SelectConfiguration(), STATUS_SUCCESS);
    rig.Device().SetRequestHandler({.type = RequestType::Vendor, .recipient = Recipient::Interface, .request = 0},
                                   [](const SetupPacket& setup, std::span<const uint8_t>) {
                                       return setup.wIndex == 2 ? ControlReply::Stall() : ControlReply::Ack();
                                   });
    EXPECT_FALSE(NT_SUCCESS(rig.Model().SetStreamingMode(1)));
    EXPECT_EQ(rig.Model().GetRenderInterface()->StreamingMode, 1);
    EXPECT_EQ(rig.Model().GetCaptureInterface()->StreamingMode, 0);
    EXPECT_EQ(rig.Model().GetStreamingMode(), 1);

    // Power-up sends each interface what it last accepted.
    rig.Device().ClearSetupLog();
    rig.Device().SetRequestHandler({.type = RequestType::Vendor, .recipient = Recipient::Interface, .request = 0},
                                   [](const SetupPacket&, std::span<const uint8_t>) { return ControlReply::Ack(); });
    EXPECT_EQ(rig.Model().RestoreStreamingMode(), STATUS_SUCCESS);
    auto log = rig.Device().SetupLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].setup.wValue, 1);
    EXPECT_EQ(log[1].setup.wValue, 0);
}

// ---- Configuration and pipes ----

TEST(AudioModel, SelectsTheConfigurationAtAlternateZeroThenBindsPipesOfTheSelectedAlternate)
{
    Rig rig(MakeDevice(Duplex20()));
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    CUSBAudioCL& model = rig.Model();
    ASSERT_EQ(model.SelectConfiguration(), STATUS_SUCCESS);
    EXPECT_EQ(rig.Device().CurrentConfiguration(), 1);
    EXPECT_EQ(rig.Device().CurrentAlternate(1), 0);
    EXPECT_EQ(rig.Device().CurrentAlternate(2), 0);
    EXPECT_EQ(model.GetRenderInterface()->DataPipe, nullptr);

    AudioStreamingInterface* render = model.GetRenderInterface();
    ASSERT_EQ(model.SetAlternateSetting(render, 1), STATUS_SUCCESS);
    EXPECT_EQ(rig.Device().CurrentAlternate(1), 1);
    ASSERT_EQ(model.BindPipes(), STATUS_SUCCESS);
    ASSERT_NE(render->DataPipe, nullptr);
    EXPECT_EQ(render->DataPipe->EndpointAddress, kRenderEp);
    ASSERT_NE(render->FeedbackPipe, nullptr);
    EXPECT_EQ(render->FeedbackPipe->EndpointAddress, kFeedbackEp);
    EXPECT_EQ(model.GetCurrentAlternateSetting(FALSE), 1u);

    // Selecting the current alternate again sends nothing.
    rig.Device().ClearSetupLog();
    EXPECT_EQ(model.SetAlternateSetting(render, 1), STATUS_SUCCESS);
    EXPECT_TRUE(rig.Device().SetupLog().empty());
    EXPECT_EQ(model.SetAlternateSetting(nullptr, 1), STATUS_INVALID_PARAMETER);
}

TEST(AudioModel, TheAudioInterfaceListHoldsControlThenEachRecordsAlternateZero)
{
    Rig rig(MakeDevice(Duplex20()));
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = rig.Model().CreateAudioInterfaceList(&count);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(list[0].InterfaceDescriptor, rig.Model().GetControlInterface());
    EXPECT_EQ(list[1].InterfaceDescriptor->bInterfaceNumber, 1);
    EXPECT_EQ(list[1].InterfaceDescriptor->bAlternateSetting, 0);
    EXPECT_EQ(list[2].InterfaceDescriptor->bInterfaceNumber, 2);
    EXPECT_EQ(list[3].InterfaceDescriptor, nullptr);
    ExFreePool(list);
}

TEST(AudioModel, PipeIntervalsAreCorrectedToWhatTheBusServes)
{
    struct Case
    {
        Speed speed;
        UCHAR interval;
        UCHAR stored;
        NTSTATUS status;
    };
    const Case cases[] = {
        {Speed::High, 6, 4, STATUS_UNSUCCESSFUL}, {Speed::High, 0, 1, STATUS_UNSUCCESSFUL},
        {Speed::High, 4, 4, STATUS_SUCCESS},      {Speed::High, 1, 1, STATUS_SUCCESS},
        {Speed::Full, 4, 1, STATUS_UNSUCCESSFUL}, {Speed::Full, 0, 1, STATUS_UNSUCCESSFUL},
        {Speed::Full, 1, 1, STATUS_SUCCESS},
    };
    for (Speed speed : {Speed::High, Speed::Full})
    {
        Rig rig(MakeDevice(speed == Speed::High ? Duplex20() : Duplex10(), speed));
        ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
        for (const Case& c : cases)
        {
            if (c.speed != speed)
                continue;
            USBD_PIPE_INFORMATION pipe{};
            pipe.PipeType = UsbdPipeTypeIsochronous;
            pipe.Interval = c.interval;
            EXPECT_EQ(rig.Model().ValidatePipeInterval(&pipe), c.status) << int(c.interval);
            EXPECT_EQ(pipe.Interval, c.stored) << int(c.interval);
        }
        USBD_PIPE_INFORMATION bulk{};
        bulk.PipeType = UsbdPipeTypeBulk;
        bulk.Interval = 9;
        EXPECT_EQ(rig.Model().ValidatePipeInterval(&bulk), STATUS_SUCCESS);
        EXPECT_EQ(bulk.Interval, 9);
    }
}

TEST(AudioModel, ReadsThreeByteFrequencies)
{
    const UCHAR bytes[] = {0x44, 0xAC, 0x00, 0xFF};
    EXPECT_EQ(CUSBAudioCL::ReadFrequency3(bytes), 44100u);
}

// ---- Devices refused ----

struct Refusal
{
    std::string name;
    std::function<Bytes()> make;
    NTSTATUS status;
};

Bytes WithoutControlInterface()
{
    ConfigurationBuilder config;
    AddStreaming20(config, {.number = 0});
    return config.Build();
}

Bytes HeaderAfterAnEntity()
{
    Bytes config = Duplex20();
    size_t header = Find(config, descriptor_type::kClassInterface, audio::kHeader);
    Insert(config, header, InputTerminal20({.id = 9, .clockSourceId = kClock}));
    return config;
}

Bytes HeaderOverrunningTheInterface()
{
    Bytes config = Duplex20();
    size_t header = Find(config, descriptor_type::kClassInterface, audio::kHeader);
    size_t streaming = Find(config, descriptor_type::kInterface, -1, 1);
    SetAcTotal20(config, uint16_t(streaming - header + 1));
    return config;
}

Bytes WithEntity20(Bytes entity)
{
    return Function20(With(Entities20(), std::move(entity)), kDuplexStreams20);
}

Bytes WithEntity10(Bytes entity)
{
    return Function10(With(Entities10(), std::move(entity)),
                      {{.number = 1, .terminalLink = kUsbIn, .address = kRenderEp, .feedback = kFeedbackEp},
                       {.number = 2, .terminalLink = kUsbOut, .address = kCaptureEp}});
}

Bytes StreamingWithout(uint8_t alternateToDrop)
{
    Streaming render{.number = 1, .alternates = {}};
    for (uint8_t a : {1, 2})
        if (a != alternateToDrop)
            render.alternates.push_back(a);
    return Function20(Entities20(), {render});
}

Bytes AlternateOneWithoutEndpoints()
{
    Bytes config = Function20(Entities20(), {{.number = 1, .alternates = {1}}});
    size_t alternate1 = Find(config, descriptor_type::kInterface, -1, 2);
    size_t endpoint = Find(config, descriptor_type::kEndpoint);
    Cut(config, endpoint, config[endpoint] + config[endpoint + config[endpoint]]); // endpoint and EP_GENERAL
    config[alternate1 + 4] = 0;
    return config;
}

Bytes AlternateOneWithoutGeneral()
{
    Bytes config = Function20(Entities20(), {{.number = 1, .alternates = {1}}});
    // Subtype 1 is also the Audio Control header's: the second one is the streaming general.
    size_t general = Find(config, descriptor_type::kClassInterface, audio::kAsGeneral, 1);
    Cut(config, general, config[general]);
    return config;
}

Bytes TerminalLink(uint8_t link)
{
    return Function20(Entities20(), {{.number = 1, .terminalLink = link}});
}

Bytes FeatureUnit10Raw(Bytes body)
{
    return WithEntity10(ClassInterfaceDescriptor(audio::kFeatureUnit, body));
}

Bytes ShortStreamingGeneral()
{
    Bytes config = Function20(Entities20(), {{.number = 1, .alternates = {1}}});
    size_t general = Find(config, descriptor_type::kClassInterface, audio::kAsGeneral, 1);
    config[general] = 10;
    Cut(config, general + 10, 6);
    return config;
}

Bytes ChainWith(uint8_t badLength)
{
    Bytes config = Duplex20();
    // Damages the last descriptor's length: 0 or past the end.
    size_t last = 9;
    for (size_t at = 9; at < config.size(); at += config[at])
        last = at;
    config[last] = badLength;
    return config;
}

Bytes ShortInterfaceDescriptor()
{
    Bytes config = Duplex20();
    Insert(config, config.size(), {5, descriptor_type::kInterface, 7, 0, 0});
    return config;
}

Bytes TrailingByte()
{
    Bytes config = Duplex20();
    Insert(config, config.size(), {0x00});
    return config;
}

Bytes SelectorNamed(std::vector<Bytes> selectors)
{
    std::vector<Bytes> entities = Entities20();
    for (Bytes& s : selectors)
        entities.push_back(std::move(s));
    // Clock the render terminals by the first selector (ID 0x20).
    entities[1] = InputTerminal20({.id = kUsbIn, .clockSourceId = 0x20});
    return Function20(entities, kDuplexStreams20);
}

Bytes SelectorChain(int depth)
{
    std::vector<Bytes> selectors;
    for (int i = 0; i < depth; ++i)
    {
        const uint8_t input[] = {uint8_t(i + 1 < depth ? 0x20 + i + 1 : kClock)};
        selectors.push_back(ClockSelector20(uint8_t(0x20 + i), input));
    }
    return SelectorNamed(std::move(selectors));
}

// `depth` selectors of `width` inputs each, every input naming the next selector (the last ones
// the clock source): a walk over width^depth inputs.
Bytes WideSelectors(int depth, int width)
{
    std::vector<Bytes> selectors;
    for (int i = 0; i < depth; ++i)
    {
        std::vector<uint8_t> inputs(size_t(width), uint8_t(i + 1 < depth ? 0x20 + i + 1 : kClock));
        selectors.push_back(ClockSelector20(uint8_t(0x20 + i), inputs));
    }
    return SelectorNamed(std::move(selectors));
}

Bytes ShortEndpointDescriptor()
{
    Bytes config = Duplex20();
    size_t endpoint = Find(config, descriptor_type::kEndpoint);
    config[endpoint] = 5;
    Cut(config, endpoint + 5, 2);
    return config;
}

Bytes ShortClassEndpointDescriptor()
{
    Bytes config = Duplex20();
    size_t endpoint = Find(config, descriptor_type::kEndpoint);
    Insert(config, endpoint + 7, {2, descriptor_type::kClassEndpoint});
    return config;
}

const uint8_t kSelf[] = {0x20};
const uint8_t kToSecond[] = {kClock, 0x21};
const uint8_t kToFirst[] = {0x20};
const uint8_t kNoInputs[1] = {};

std::vector<Refusal> Refusals()
{
    return {
        {"no Audio Control interface", WithoutControlInterface, STATUS_NOT_SUPPORTED},
        {"header not right after the interface", HeaderAfterAnEntity, STATUS_NOT_SUPPORTED},
        {"header wTotalLength past the interface", HeaderOverrunningTheInterface, STATUS_NOT_SUPPORTED},
        {"class 1.0 mixer unit", [] { return WithEntity10(MixerUnit10(9, kToFirst, 2, 3, kNoInputs)); },
         STATUS_NOT_IMPLEMENTED},
        {"class 1.0 selector unit", [] { return WithEntity10(SelectorUnit10(9, kToFirst)); }, STATUS_NOT_IMPLEMENTED},
        {"class 1.0 extension unit",
         [] {
             return WithEntity10(ClassInterfaceDescriptor(8, Bytes{9, 0, 0, 1, 1, kUsbIn, 2, 3, 0, 0, 1, 0, 0}));
         },
         STATUS_NOT_IMPLEMENTED},
        {"class 2.0 selector unit", [] { return WithEntity20(SelectorUnit20(9, kToFirst)); }, STATUS_NOT_IMPLEMENTED},
        {"class 2.0 effect unit",
         [] {
             return WithEntity20(ClassInterfaceDescriptor(7, Bytes{9, 0, 0, 1}));
         },
         STATUS_NOT_IMPLEMENTED},
        {"class 2.0 processing unit",
         [] {
             return WithEntity20(ClassInterfaceDescriptor(8, Bytes{9, 0, 0, 1}));
         },
         STATUS_NOT_IMPLEMENTED},
        {"class 2.0 extension unit",
         [] {
             return WithEntity20(ClassInterfaceDescriptor(9, Bytes{9, 0, 0, 1}));
         },
         STATUS_NOT_IMPLEMENTED},
        {"class 2.0 clock multiplier",
         [] {
             return WithEntity20(ClassInterfaceDescriptor(12, Bytes{9, 0x10, 0, 0}));
         },
         STATUS_NOT_IMPLEMENTED},
        {"no alternate 1", [] { return StreamingWithout(1); }, STATUS_NOT_SUPPORTED},
        {"alternate 1 without endpoints", AlternateOneWithoutEndpoints, STATUS_NOT_SUPPORTED},
        {"alternate 1 without a general descriptor", AlternateOneWithoutGeneral, STATUS_NOT_SUPPORTED},
        {"bTerminalLink names nothing", [] { return TerminalLink(0x77); }, STATUS_NOT_SUPPORTED},
        {"bTerminalLink names a feature unit", [] { return TerminalLink(kRenderFu); }, STATUS_NOT_SUPPORTED},
        {"bTerminalLink names a clock", [] { return TerminalLink(kClock); }, STATUS_NOT_SUPPORTED},
        {"class 1.0 processing unit shorter than its pins",
         [] {
             return WithEntity10(ClassInterfaceDescriptor(7, Bytes{9, 1, 0, 5, kUsbIn, 2, 3, 0, 0, 1, 0, 0}));
         },
         STATUS_NOT_SUPPORTED},
        {"class 1.0 processing unit shorter than its bmControls",
         [] {
             return WithEntity10(ClassInterfaceDescriptor(7, Bytes{9, 1, 0, 1, kUsbIn, 2, 3, 0, 0, 2, 0, 0}));
         },
         STATUS_NOT_SUPPORTED},
        {"class 1.0 header shorter than its bInCollection",
         [] {
             Bytes config = Duplex10();
             size_t header = Find(config, descriptor_type::kClassInterface, audio::kHeader);
             config[header + 7] = uint8_t(config[header] - 7);
             return config;
         },
         STATUS_NOT_SUPPORTED},
        {"feature unit bControlSize 0",
         [] {
             return FeatureUnit10Raw({9, kUsbIn, 0, 0});
         },
         STATUS_NOT_SUPPORTED},
        {"feature unit shorter than its fixed part",
         [] {
             return FeatureUnit10Raw({9, kUsbIn, 1});
         },
         STATUS_NOT_SUPPORTED},
        {"feature unit without its master channel",
         [] {
             return FeatureUnit10Raw({9, kUsbIn, 2, 3, 0});
         },
         STATUS_NOT_SUPPORTED},
        {"class 2.0 feature unit without its master channel",
         [] {
             return WithEntity20(ClassInterfaceDescriptor(audio::kFeatureUnit, Bytes{9, kUsbIn, 0}));
         },
         STATUS_NOT_SUPPORTED},
        {"short input terminal",
         [] {
             return WithEntity20(ClassInterfaceDescriptor(2, Bytes{9, 1, 1, 0}));
         },
         STATUS_NOT_SUPPORTED},
        {"clock selector shorter than its inputs",
         [] {
             return WithEntity20(ClassInterfaceDescriptor(11, Bytes{0x30, 4, kClock}));
         },
         STATUS_NOT_SUPPORTED},
        {"terminal clocked by a feature unit",
         [] {
             return Function20(Replacing(Entities20(), 1, InputTerminal20({.id = kUsbIn, .clockSourceId = kRenderFu})),
                               kDuplexStreams20);
         },
         STATUS_NOT_SUPPORTED},
        {"terminal clocked by nothing",
         [] {
             return Function20(
                 Replacing(Entities20(), 3,
                           OutputTerminal20({.id = kSpeaker, .sourceId = kRenderFu, .clockSourceId = 0x44})),
                 kDuplexStreams20);
         },
         STATUS_NOT_SUPPORTED},
        {"output terminal fed by nothing (not the last entity)",
         [] {
             return Function20(Replacing(Entities20(), 3,
                                         OutputTerminal20({.id = kSpeaker, .sourceId = 0x55, .clockSourceId = kClock})),
                               kDuplexStreams20);
         },
         STATUS_NOT_SUPPORTED},
        {"feature unit fed by nothing",
         [] {
             return Function20(Replacing(Entities20(), 2, FeatureUnit20(kRenderFu, 0x55, std::vector<uint32_t>{0xF})),
                               kDuplexStreams20);
         },
         STATUS_NOT_SUPPORTED},
        {"clock selector naming itself", [] { return SelectorNamed({ClockSelector20(0x20, kSelf)}); },
         STATUS_NOT_SUPPORTED},
        {"ring of clock selectors",
         [] {
             return SelectorNamed({ClockSelector20(0x20, kToSecond), ClockSelector20(0x21, kToFirst)});
         },
         STATUS_NOT_SUPPORTED},
        {"clock selectors nested too deep", [] { return SelectorChain(9); }, STATUS_NOT_SUPPORTED},
        {"clock selectors too wide to walk", [] { return WideSelectors(4, 248); }, STATUS_NOT_SUPPORTED},
        {"endpoint descriptor of 5 bytes", ShortEndpointDescriptor, STATUS_NOT_SUPPORTED},
        {"class-specific endpoint descriptor of 2 bytes", ShortClassEndpointDescriptor, STATUS_NOT_SUPPORTED},
        {"class 2.0 general descriptor of 10 bytes", ShortStreamingGeneral, STATUS_NOT_SUPPORTED},
        {"descriptor of length 0", [] { return ChainWith(0); }, STATUS_NOT_SUPPORTED},
        {"descriptor running past the configuration", [] { return ChainWith(200); }, STATUS_NOT_SUPPORTED},
        {"interface descriptor of 5 bytes", ShortInterfaceDescriptor, STATUS_NOT_SUPPORTED},
        {"a stray byte after the last descriptor", TrailingByte, STATUS_NOT_SUPPORTED},
    };
}

void PrintTo(const Refusal& refusal, std::ostream* out)
{
    *out << refusal.name;
}

class AudioModelRefusal : public testing::TestWithParam<Refusal>
{
};

TEST_P(AudioModelRefusal, IsRefusedWithItsStatusAndLeavesAnEmptyModel)
{
    Rig rig(MakeDevice(GetParam().make()));
    EXPECT_EQ(rig.Init(), GetParam().status);
    EXPECT_EQ(rig.Model().GetEntityList(), nullptr);
    EXPECT_EQ(rig.Model().GetStreamingInterfaceList(), nullptr);
    EXPECT_EQ(rig.Model().GetRenderInterface(), nullptr);
    EXPECT_EQ(rig.Model().GetCaptureInterface(), nullptr);
    // The machine's teardown checks that no pool is left.
}

INSTANTIATE_TEST_SUITE_P(Devices, AudioModelRefusal, testing::ValuesIn(Refusals()),
                         [](const testing::TestParamInfo<Refusal>& info) {
                             std::string name;
                             for (char c : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(AudioModel, AcceptsWhatTheRefusalsBorderOn)
{
    // A shallow selector chain, a class 1.0 processing unit (its bind failure is harmless, even
    // as the last entity), and a header whose wTotalLength reaches exactly to the next interface.
    struct Case
    {
        const char* name;
        std::function<Bytes()> make;
    };
    const Case cases[] = {
        {"three nested selectors", [] { return SelectorChain(3); }},
        {"a selector of 60 inputs", [] { return WideSelectors(1, 60); }},
        {"class 1.0 processing unit last",
         [] {
             return WithEntity10(ClassInterfaceDescriptor(7, Bytes{9, 1, 0, 1, kUsbIn, 2, 3, 0, 0, 1, 0, 0}));
         }},
        {"header total to the interface's end",
         [] {
             Bytes config = Duplex20();
             size_t header = Find(config, descriptor_type::kClassInterface, audio::kHeader);
             size_t streaming = Find(config, descriptor_type::kInterface, -1, 1);
             SetAcTotal20(config, uint16_t(streaming - header));
             return config;
         }},
    };
    for (const Case& c : cases)
    {
        Rig rig(MakeDevice(c.make(), Speed::High));
        EXPECT_EQ(rig.Init(), STATUS_SUCCESS) << c.name;
    }
}

} // namespace
