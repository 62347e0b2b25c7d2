// What the audio-class model tests share: small audio functions built field by field with the
// simulated devices' descriptor builder (so the driver's parser and the bytes agree only through
// the wire layout), a machine with the device plugged in, and the model on top.
#pragma once

#include "driver/usb/usb_audio.h"
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/usb_device.h"
#include "sim/machine.h"

#include <memory>
#include <vector>

namespace audio_rig
{

using sim::devices::Bytes;
using sim::devices::ConfigurationBuilder;
using sim::devices::EndpointUsage;
using sim::devices::Speed;
using sim::devices::SyncType;
using sim::devices::UsbDevice;

constexpr uint8_t kClock = 0x10;
constexpr uint8_t kUsbIn = 1; // USB-streaming input terminal (render)
constexpr uint8_t kRenderFu = 2;
constexpr uint8_t kSpeaker = 3;
constexpr uint8_t kLineIn = 4;
constexpr uint8_t kCaptureFu = 5;
constexpr uint8_t kUsbOut = 6; // USB-streaming output terminal (capture)
constexpr uint8_t kRenderEp = 0x01;
constexpr uint8_t kFeedbackEp = 0x81;
constexpr uint8_t kCaptureEp = 0x82;

// The entities of a duplex function: clock 0x10 (2.0) -> IT 1 -> FU 2 -> OT 3, IT 4 -> FU 5 ->
// OT 6.
std::vector<Bytes> Entities20();
std::vector<Bytes> Entities10();

// One streaming interface: alternate 0 without endpoints, then `alternates` (their numbers,
// 1 and up) with a general descriptor naming `terminalLink`, a format-type descriptor, the data
// endpoint `address` (its EP_GENERAL after it) and, when `feedback` is non-zero, that feedback
// endpoint.
struct Streaming
{
    uint8_t number = 1;
    uint8_t terminalLink = kUsbIn;
    uint8_t address = kRenderEp;
    uint8_t feedback = 0;
    std::vector<uint8_t> alternates = {1, 2};
    uint8_t interval = 1;
};
void AddStreaming20(ConfigurationBuilder& config, const Streaming& s, uint8_t interfaceClass = 1);
void AddStreaming10(ConfigurationBuilder& config, const Streaming& s);

// A whole configuration: IAD, the Audio Control interface 0 with `entities`, then `streams`.
Bytes Function20(const std::vector<Bytes>& entities, const std::vector<Streaming>& streams);
Bytes Function10(const std::vector<Bytes>& entities, const std::vector<Streaming>& streams);
// The default duplex layouts: render interface 1 (alternates 1, 2, feedback 0x81 in 2.0), capture
// interface 2.
Bytes Duplex20();
Bytes Duplex10();

std::unique_ptr<UsbDevice> MakeDevice(Bytes configuration, Speed speed = Speed::High, uint16_t vendor = 0x7A1F,
                                      uint16_t product = 0x5100);

// A machine, the device on its bus and the model (destroyed before the machine's teardown checks
// pool and handles).
class Rig
{
public:
    explicit Rig(std::unique_ptr<UsbDevice> device);
    ~Rig();

    NTSTATUS Init();
    CUSBAudioCL& Model() { return *m_model; }
    UsbDevice& Device() { return *m_device; }
    sim::Machine& Machine() { return m_machine; }
    // Drops the model (its destructor frees everything) ahead of the rig.
    void DestroyModel() { m_model.reset(); }

private:
    sim::Machine m_machine;
    std::shared_ptr<UsbDevice> m_device;
    PDEVICE_OBJECT m_pdo = nullptr;
    std::unique_ptr<CUSBAudioCL> m_model;
};

} // namespace audio_rig
