/*
 * Assembles the configuration bytes of small audio functions, in audio class versions 2.0 and 1.0,
 * and puts them behind a simulated device that the audio model can be started on. Entity lists and
 * streaming interfaces are built apart and joined after an Audio Control interface numbered 0, so
 * a stream's own number has to start at 1. The result passes through MakeDevice into a Rig, which
 * plugs the device in when constructed; Init then starts the model on the device object that Plug
 * returned.
 */
#include "tests/driver/usb/audio_rig.h"

#include "sim/usb/host_controller.h"

namespace audio_rig
{

using namespace sim::devices;

std::vector<Bytes> Entities20()
{
    // One mask per channel, master first. Class 2.0 spends two bits on a control, so 0x0F is mute
    // and volume, both host-programmable, and 0x0C is volume alone.
    std::vector<uint32_t> controls = {0x0000000F, 0x0000000C, 0x0000000C};
    return {
        ClockSource20({.id = kClock}),
        InputTerminal20({.id = kUsbIn, .clockSourceId = kClock}),
        FeatureUnit20(kRenderFu, kUsbIn, controls),
        OutputTerminal20({.id = kSpeaker, .sourceId = kRenderFu, .clockSourceId = kClock}),
        InputTerminal20({.id = kLineIn, .terminalType = audio::kTerminalLineConnector, .clockSourceId = kClock}),
        FeatureUnit20(kCaptureFu, kLineIn, controls),
        OutputTerminal20({.id = kUsbOut,
                          .terminalType = audio::kTerminalUsbStreaming,
                          .sourceId = kCaptureFu,
                          .clockSourceId = kClock}),
    };
}

std::vector<Bytes> Entities10()
{
    // The same controls as in the 2.0 list, but class 1.0 spends one bit on a control: 0x03 is
    // mute and volume, 0x02 volume alone.
    std::vector<uint32_t> controls = {0x03, 0x02, 0x02};
    return {
        InputTerminal10({.id = kUsbIn}),
        FeatureUnit10(kRenderFu, kUsbIn, 1, controls),
        OutputTerminal10({.id = kSpeaker, .sourceId = kRenderFu}),
        InputTerminal10({.id = kLineIn, .terminalType = audio::kTerminalLineConnector}),
        FeatureUnit10(kCaptureFu, kLineIn, 1, controls),
        OutputTerminal10({.id = kUsbOut, .terminalType = audio::kTerminalUsbStreaming, .sourceId = kCaptureFu}),
    };
}

void AddStreaming20(ConfigurationBuilder& config, const Streaming& s, uint8_t interfaceClass)
{
    config.Interface(s.number, 0, interfaceClass, audio::kSubclassStreaming, audio::kProtocolVersion20);
    for (uint8_t alternate : s.alternates)
    {
        config.Interface(s.number, alternate, interfaceClass, audio::kSubclassStreaming, audio::kProtocolVersion20);
        config.Add(AsGeneral20({.terminalLink = s.terminalLink}));
        config.Add(FormatTypeI20(alternate == 1 ? 4 : 2, alternate == 1 ? 24 : 16));
        config.Add(IsochronousEndpoint(
            {.address = s.address, .sync = SyncType::Async, .bytesPerTransaction = 200, .interval = s.interval}));
        // Has to come straight after the data endpoint: a class-specific endpoint descriptor
        // belongs to the standard endpoint before it, so the feedback endpoint goes last.
        config.Add(AsEndpoint20());
        if (s.feedback != 0)
            config.Add(FeedbackEndpoint20(s.feedback, 4));
    }
}

void AddStreaming10(ConfigurationBuilder& config, const Streaming& s)
{
    const std::vector<uint32_t> rates = {44100, 48000};
    config.Interface(s.number, 0, audio::kClassAudio, audio::kSubclassStreaming);
    for (uint8_t alternate : s.alternates)
    {
        config.Interface(s.number, alternate, audio::kClassAudio, audio::kSubclassStreaming);
        config.Add(AsGeneral10(s.terminalLink));
        // The reverse of the 2.0 layout: here alternate 1 is the 16-bit one and the others carry
        // 24 bits, packed in 3 bytes.
        config.Add(FormatTypeI10(2, alternate == 1 ? 2 : 3, alternate == 1 ? 16 : 24, rates));
        // In 1.0 the data endpoint itself names its feedback endpoint; 0 stands for none, matching
        // the descriptor skipped below.
        config.Add(IsochronousEndpoint10({.address = s.address, .sync = SyncType::Async, .bytesPerTransaction = 200}, 0,
                                         s.feedback));
        config.Add(AsEndpoint10(0x01));
        if (s.feedback != 0)
            config.Add(FeedbackEndpoint10(s.feedback, 5));
    }
}

Bytes Function20(const std::vector<Bytes>& entities, const std::vector<Streaming>& streams)
{
    ConfigurationBuilder config;
    // The count covers the control interface too: two streams give 3 interfaces, starting at 0.
    config.Add(InterfaceAssociation(0, uint8_t(1 + streams.size()), audio::kClassAudio, 0, audio::kProtocolVersion20));
    config.Interface(0, 0, audio::kClassAudio, audio::kSubclassControl, audio::kProtocolVersion20);
    config.Add(AudioControl20(audio::kCategoryIoBox, entities));
    for (const Streaming& s : streams)
        AddStreaming20(config, s);
    return config.Build();
}

Bytes Function10(const std::vector<Bytes>& entities, const std::vector<Streaming>& streams)
{
    // Class 1.0 has no association here; the control header lists the streaming interface numbers
    // instead, so they are collected before it is built.
    std::vector<uint8_t> numbers;
    for (const Streaming& s : streams)
        numbers.push_back(s.number);
    ConfigurationBuilder config;
    config.Interface(0, 0, audio::kClassAudio, audio::kSubclassControl);
    config.Add(AudioControl10(audio::kBcdAdc10, numbers, entities));
    for (const Streaming& s : streams)
        AddStreaming10(config, s);
    return config.Build();
}

Bytes Duplex20()
{
    return Function20(Entities20(),
                      {{.number = 1, .terminalLink = kUsbIn, .address = kRenderEp, .feedback = kFeedbackEp},
                       {.number = 2, .terminalLink = kUsbOut, .address = kCaptureEp}});
}

Bytes Duplex10()
{
    return Function10(Entities10(),
                      {{.number = 1, .terminalLink = kUsbIn, .address = kRenderEp, .feedback = kFeedbackEp},
                       {.number = 2, .terminalLink = kUsbOut, .address = kCaptureEp}});
}

std::unique_ptr<UsbDevice> MakeDevice(Bytes configuration, Speed speed, uint16_t vendor, uint16_t product)
{
    DescriptorSet set;
    set.device = DeviceDescriptor({.bcdUSB = 0x0200, .maxPacketSize0 = 64, .idVendor = vendor, .idProduct = product});
    set.configurations.push_back(std::move(configuration));
    set.strings[0] = StringDescriptor0();
    auto device = std::make_unique<UsbDevice>(speed, std::move(set), "test function");
    device->SetSampleRates({44100, 48000, 96000});
    return device;
}

Rig::Rig(std::unique_ptr<UsbDevice> device) : m_device(std::move(device))
{
    m_pdo = m_machine.Bus().Plug(m_device);
    m_model = std::make_unique<CUSBAudioCL>();
}

// The model goes first, while the machine and device it was started on still exist. Resetting is
// harmless if DestroyModel already ran.
Rig::~Rig()
{
    m_model.reset();
}

// Must not follow DestroyModel, which leaves m_model null.
NTSTATUS Rig::Init()
{
    return m_model->Init(m_pdo, 0);
}

} // namespace audio_rig
