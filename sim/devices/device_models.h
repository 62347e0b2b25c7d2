// The simulated devices the tests and zolva-sim plug in, each built with the descriptor
// builder. They answer the standard requests, and the class and vendor requests (clock,
// terminals, feature units, the mode switch and device start) through the AudioFunction
// attached to each (AudioFunction::Of(device)). Each render interface has a render side
// (RenderSide::Of(device, interface)): an output sink on its data endpoint and, where the
// model has one, a feedback source on its feedback endpoint, on one device clock. The
// capture interface has a capture side (CaptureSide::Of(device)): an input source on its
// data endpoint, on the render sides' clock where one clock source drives both.
//
// Every model uses the same entity IDs, interface numbers and endpoint addresses (below),
// so a handler written for one fits the others:
//   render:  USB-streaming input terminal 1 -> feature unit 2 -> output terminal 3 (speaker)
//   capture: input terminal 4 (line in) -> feature unit 5 -> USB-streaming output terminal 6
//   second render (where present): USB-streaming input terminal 7 -> feature unit 8 ->
//            output terminal 9 (headphones)
//   class 2.0: one clock source 0x10 drives all terminals, unless a model says otherwise
//            (a second source 0x11, a clock selector 0x12).
//   interface 0 Audio Control, 1 render streaming, 2 capture streaming (when present),
//   3 second render streaming (where present);
//   data OUT 0x01, its explicit feedback IN 0x81, data IN 0x82; second render OUT 0x03
//   with its feedback IN 0x83.
#pragma once

#include "sim/devices/usb_device.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace sim::devices::models
{

constexpr uint8_t kControlInterface = 0;
constexpr uint8_t kRenderInterface = 1;
constexpr uint8_t kCaptureInterface = 2;
constexpr uint8_t kSecondRenderInterface = 3;

constexpr uint8_t kRenderEndpoint = 0x01;
constexpr uint8_t kFeedbackEndpoint = 0x81;
constexpr uint8_t kCaptureEndpoint = 0x82;
constexpr uint8_t kSecondRenderEndpoint = 0x03;
constexpr uint8_t kSecondFeedbackEndpoint = 0x83;

constexpr uint8_t kClockSourceId = 0x10;
constexpr uint8_t kClockSource2Id = 0x11;
constexpr uint8_t kClockSelectorId = 0x12;
constexpr uint8_t kUsbInputTerminalId = 1;
constexpr uint8_t kRenderFeatureUnitId = 2;
constexpr uint8_t kSpeakerTerminalId = 3;
constexpr uint8_t kLineInputTerminalId = 4;
constexpr uint8_t kCaptureFeatureUnitId = 5;
constexpr uint8_t kUsbOutputTerminalId = 6;
constexpr uint8_t kSecondUsbInputTerminalId = 7;
constexpr uint8_t kSecondFeatureUnitId = 8;
constexpr uint8_t kHeadphoneTerminalId = 9;

constexpr uint16_t kVendorZolva = 0x7A1F;
constexpr uint16_t kProductDefault = 0x51B7;
constexpr uint16_t kProductUac10Duplex = 0x51A0;
constexpr uint16_t kProductUac10RenderSync = 0x51A1;
constexpr uint16_t kProductClockSelector = 0x51C0;
constexpr uint16_t kProductSeparateClocks = 0x51C1;
constexpr uint16_t kProductImplicitFeedback = 0x51C2;
constexpr uint16_t kProductSecondRender = 0x51C3;
constexpr uint16_t kProductControlOnly = 0x51C4;
constexpr uint16_t kProductEightChannels = 0x51C5;

// The default device of zolva-sim (hardware ID USB\VID_7A1F&PID_51B7&MI_00): class 2.0,
// high speed, composite with an IAD over interfaces 0-2. One programmable clock source;
// render and capture each 2 channels with alternate 1 = 24 bits in 4-byte subslots and
// alternate 2 = 16 bits in 2-byte subslots, up to 192 kHz; asynchronous OUT with a 4-byte
// (16.16) explicit feedback endpoint at bInterval 4 (every 1 ms); asynchronous IN.
std::unique_ptr<UsbDevice> DefaultUac20Duplex();

// Class 1.0, full speed, duplex: 2 channels, alternate 1 = 16 bits in 2 bytes, alternate
// 2 = 24 bits in 3 bytes, 44.1 and 48 kHz, sampling-frequency control on both endpoints;
// asynchronous OUT whose bSynchAddress names the 3-byte (10.14) feedback endpoint 0x81
// (bRefresh 5: every 32 ms); asynchronous IN.
std::unique_ptr<UsbDevice> Uac10FullSpeedDuplex();

// Class 1.0, full speed, render only: 2 channels of 16 bits at 32, 44.1 and 48 kHz on a
// synchronous OUT endpoint (no feedback), with the sampling-frequency control.
std::unique_ptr<UsbDevice> Uac10RenderOnlySync();

// The devices the driver treats specially, by vendor and product ID:
// 7A1F:51AF and 7A1F:51B8 are paced by fixed distribution: asynchronous OUT without an
// explicit feedback endpoint, the capture endpoint marked as implicit feedback data.
// 51AF is laid out as the default device; 51B8 has 4 channels of 24 bits in 4 bytes.
std::unique_ptr<UsbDevice> FixedDistribution51AF();
std::unique_ptr<UsbDevice> FixedDistribution51B8();
// 1686:00DD: Audio Control and Streaming interfaces of class 255 (vendor specific) with
// class 2.0 descriptors, a vendor interface 3 with two bulk endpoints that the driver must
// select with the rest, and render packets that carry a 4-byte length in front of the
// samples (the OUT endpoint's wMaxPacketSize leaves room for it).
std::unique_ptr<UsbDevice> VendorClassLengthPrefixed();
// 0499:1504: class 255 interfaces, class 2.0 descriptors, and a vendor interface 3 with an
// interrupt endpoint; every interface selected.
std::unique_ptr<UsbDevice> VendorClassSelectAll();
// 20B1:0002: standard class 2.0 function plus a firmware-update interface 3 outside the
// IAD; every interface selected. Up to 384 kHz; render alternate 3 carries 8 channels of
// 32 bits in a high-bandwidth endpoint (2 transactions per microframe).
std::unique_ptr<UsbDevice> SelectAll20B1();

// The high-rate multichannel device: class 2.0, high speed, IAD, one clock source, 44.1 to
// 384 kHz; render and capture each one alternate of 8 channels of 32 bits in 4-byte subslots.
// Each data endpoint moves up to 49 frames (1568 bytes) per microframe in 3 transactions of
// 523 bytes; asynchronous OUT with 16.16 explicit feedback every 1 ms; asynchronous IN.
std::unique_ptr<UsbDevice> EightChannels384k();

// Class 2.0 variations of the default device (high speed, IAD, stereo 24/16-bit
// alternates, explicit feedback unless stated):
// A clock selector 0x12 (pin read/write) over clock source 0x10 (44100, 88200, 176400 Hz)
// and clock source 0x11 (48000, 96000, 192000 Hz); every terminal is clocked by the
// selector, which starts at pin 1.
std::unique_ptr<UsbDevice> SelectorClockedDuplex();
// Render terminals 1 and 3 on clock source 0x10, capture terminals 4 and 6 on clock
// source 0x11, each clock with every rate: no shared clock.
std::unique_ptr<UsbDevice> SeparateClocksDuplex();
// Asynchronous OUT without a feedback endpoint, the capture endpoint marked implicit
// feedback data (usage 2), under a product ID the driver has no quirk for.
std::unique_ptr<UsbDevice> ImplicitFeedbackDuplex();
// Interfaces 1 render, 2 capture and 3 a second render interface (one alternate, 2
// channels of 24 bits in 4 bytes) with its own terminals 7 -> 8 -> 9, OUT endpoint 0x03
// and feedback 0x83; the IAD covers interfaces 0 to 3.
std::unique_ptr<UsbDevice> SecondRenderInterface();
// Only an Audio Control interface: clock 0x10, line input terminal 4 -> feature unit 2 ->
// speaker terminal 3; no streaming interface at all.
std::unique_ptr<UsbDevice> ControlInterfaceOnly();

struct ModelEntry
{
    std::string_view name;
    std::string_view summary;
    std::unique_ptr<UsbDevice> (*make)();
};

// Every model above, the default first.
std::span<const ModelEntry> Catalog();
const ModelEntry* FindModel(std::string_view name);

} // namespace sim::devices::models
