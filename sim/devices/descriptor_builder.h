// Descriptor builder of the simulated devices: standard USB descriptors and the Audio Class
// 1.0 and 2.0 class-specific ones, each assembled field by field with ByteWriter. Nothing
// here shares a structure with the driver or the platform: the driver's parser and these
// bytes must agree only through the wire layout, so a layout mistake shows on one side.
//
// Each function returns one descriptor with its bLength computed. ConfigurationBuilder
// joins a configuration and computes wTotalLength, bNumInterfaces and (for interfaces it
// adds itself) bNumEndpoints; AudioControl10/20 compute the class-specific wTotalLength.
#pragma once

#include "sim/devices/byte_writer.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace sim::devices
{

// bDescriptorType values.
namespace descriptor_type
{
constexpr uint8_t kDevice = 0x01;
constexpr uint8_t kConfiguration = 0x02;
constexpr uint8_t kString = 0x03;
constexpr uint8_t kInterface = 0x04;
constexpr uint8_t kEndpoint = 0x05;
constexpr uint8_t kDeviceQualifier = 0x06;
constexpr uint8_t kInterfaceAssociation = 0x0B;
constexpr uint8_t kClassInterface = 0x24; // class-specific interface (audio CS_INTERFACE)
constexpr uint8_t kClassEndpoint = 0x25;  // class-specific endpoint (audio CS_ENDPOINT)
} // namespace descriptor_type

// Interface classes, subclasses and protocols an audio function uses.
namespace audio
{
constexpr uint8_t kClassAudio = 0x01;
constexpr uint8_t kClassVendorSpecific = 0xFF;
constexpr uint8_t kClassMiscellaneous = 0xEF; // device class of a function with an IAD
constexpr uint8_t kSubclassControl = 0x01;
constexpr uint8_t kSubclassStreaming = 0x02;
constexpr uint8_t kSubclassMidiStreaming = 0x03;
constexpr uint8_t kProtocolVersion20 = 0x20; // IP_VERSION_02_00; class 1.0 uses 0

constexpr uint16_t kBcdAdc10 = 0x0100;
constexpr uint16_t kBcdAdc20 = 0x0200;

// Audio Control descriptor subtypes. Class 1.0 and 2.0 share 1 to 6; 7 and 8 differ.
constexpr uint8_t kHeader = 0x01;
constexpr uint8_t kInputTerminal = 0x02;
constexpr uint8_t kOutputTerminal = 0x03;
constexpr uint8_t kMixerUnit = 0x04;
constexpr uint8_t kSelectorUnit = 0x05;
constexpr uint8_t kFeatureUnit = 0x06;
constexpr uint8_t kProcessingUnit10 = 0x07;
constexpr uint8_t kExtensionUnit10 = 0x08;
constexpr uint8_t kEffectUnit20 = 0x07;
constexpr uint8_t kProcessingUnit20 = 0x08;
constexpr uint8_t kExtensionUnit20 = 0x09;
constexpr uint8_t kClockSource = 0x0A;
constexpr uint8_t kClockSelector = 0x0B;
constexpr uint8_t kClockMultiplier = 0x0C;

// Audio Streaming descriptor subtypes (interface) and the endpoint's general subtype.
constexpr uint8_t kAsGeneral = 0x01;
constexpr uint8_t kFormatType = 0x02;
constexpr uint8_t kEpGeneral = 0x01;

constexpr uint8_t kFormatTypeI = 0x01;
constexpr uint16_t kFormatTagPcm = 0x0001; // class 1.0 wFormatTag
constexpr uint16_t kFormatTagPcm8 = 0x0002;
constexpr uint32_t kFormatsPcm = 0x00000001; // class 2.0 bmFormats bits
constexpr uint32_t kFormatsPcm8 = 0x00000002;
constexpr uint32_t kFormatsFloat = 0x00000004;

// wTerminalType values.
constexpr uint16_t kTerminalUsbStreaming = 0x0101;
constexpr uint16_t kTerminalMicrophone = 0x0201;
constexpr uint16_t kTerminalSpeaker = 0x0301;
constexpr uint16_t kTerminalHeadphones = 0x0302;
constexpr uint16_t kTerminalLineConnector = 0x0603;
constexpr uint16_t kTerminalSpdif = 0x0605;

// Class 2.0 bCategory (IO box) and bmChannelConfig / wChannelConfig front left and right.
constexpr uint8_t kCategoryIoBox = 0x08;
constexpr uint32_t kChannelsFrontLeftRight = 0x00000003;
} // namespace audio

// Endpoint bmAttributes fields: transfer type bits 1-0, synchronisation type bits 3-2,
// usage bits 5-4.
enum class TransferType : uint8_t
{
    Control = 0,
    Isochronous = 1,
    Bulk = 2,
    Interrupt = 3,
};

enum class SyncType : uint8_t
{
    None = 0,
    Async = 1,
    Adaptive = 2,
    Synchronous = 3,
};

enum class EndpointUsage : uint8_t
{
    Data = 0,
    Feedback = 1,
    ImplicitFeedbackData = 2,
};

uint8_t EndpointAttributes(TransferType type, SyncType sync = SyncType::None,
                           EndpointUsage usage = EndpointUsage::Data);

// wMaxPacketSize with the high-bandwidth field: bytes per transaction in bits 10-0 and
// additional transactions per microframe (0 to 2) in bits 12-11.
uint16_t MaxPacketField(uint16_t bytesPerTransaction, uint8_t additionalTransactions = 0);

// ---- Standard descriptors ----

struct DeviceFields
{
    uint16_t bcdUSB = 0x0200;
    uint8_t deviceClass = 0;
    uint8_t deviceSubClass = 0;
    uint8_t deviceProtocol = 0;
    uint8_t maxPacketSize0 = 64;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0x0100;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t numConfigurations = 1;
};

Bytes DeviceDescriptor(const DeviceFields& fields); // 18 bytes
// The device qualifier (10 bytes) a high-speed device answers: the other speed's view.
Bytes DeviceQualifier(const DeviceFields& fields);

struct ConfigurationFields
{
    uint8_t configurationValue = 1;
    uint8_t iConfiguration = 0;
    uint8_t attributes = 0x80; // bit 7 always set; bit 6 self-powered
    uint8_t maxPower = 50;     // 2 mA units below SuperSpeed
};

// A bare configuration descriptor (9 bytes) with the given totals; ConfigurationBuilder
// computes them.
Bytes ConfigurationDescriptor(const ConfigurationFields& fields, uint16_t totalLength, uint8_t numInterfaces);

Bytes InterfaceAssociation(uint8_t firstInterface, uint8_t interfaceCount, uint8_t functionClass,
                           uint8_t functionSubClass, uint8_t functionProtocol, uint8_t iFunction = 0); // 8 bytes

struct InterfaceFields
{
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t numEndpoints = 0;
    uint8_t interfaceClass = audio::kClassAudio;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    uint8_t iInterface = 0;
};

Bytes InterfaceDescriptor(const InterfaceFields& fields); // 9 bytes

// A standard endpoint descriptor of 7 bytes, any transfer type.
Bytes EndpointDescriptor(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval);

struct IsoEndpointFields
{
    uint8_t address = 0;
    SyncType sync = SyncType::Async;
    EndpointUsage usage = EndpointUsage::Data;
    uint16_t bytesPerTransaction = 0;   // wMaxPacketSize bits 10-0
    uint8_t additionalTransactions = 0; // high speed only: bits 12-11
    uint8_t interval = 1;               // bInterval as written
};

// An isochronous endpoint as class 2.0 writes it (standard 7 bytes).
Bytes IsochronousEndpoint(const IsoEndpointFields& fields);
// A class 1.0 streaming endpoint: the 9-byte form with bRefresh and bSynchAddress (the
// address of the feedback endpoint of an asynchronous OUT endpoint, else 0).
Bytes IsochronousEndpoint10(const IsoEndpointFields& fields, uint8_t refresh = 0, uint8_t synchAddress = 0);
// A class 1.0 synch (feedback) endpoint: 9 bytes, isochronous, no synchronisation,
// wMaxPacketSize 3 (10.14 value), bRefresh = log2 of the refresh period in ms. Class 1.0
// leaves the usage bits 0; some devices set "feedback" (0x11), which `usageBits` writes.
Bytes FeedbackEndpoint10(uint8_t address, uint8_t refresh, uint8_t interval = 1, bool usageBits = false);
// A class 2.0 explicit feedback endpoint: 7 bytes, isochronous, no synchronisation, usage
// feedback (0x11), 4-byte 16.16 value on high speed (3 bytes, 10.14, on full speed).
Bytes FeedbackEndpoint20(uint8_t address, uint8_t interval, uint16_t maxPacketSize = 4);

// String descriptor 0: the supported language IDs (0x0409 English, United States).
Bytes StringDescriptor0(std::initializer_list<uint16_t> languages = {0x0409});
// A string descriptor of UTF-16 text (2 bytes per character, no terminator).
Bytes StringDescriptor(std::u16string_view text);

// ---- Audio Control, class 1.0 ----

// Header: bcdADC, wTotalLength of the class-specific Audio Control descriptors (header
// included), bInCollection and baInterfaceNr.
Bytes AcHeader10(uint16_t bcdADC, uint16_t totalLength, std::span<const uint8_t> streamingInterfaces);

struct InputTerminal10Fields
{
    uint8_t id = 0;
    uint16_t terminalType = audio::kTerminalUsbStreaming;
    uint8_t assocTerminal = 0;
    uint8_t nrChannels = 2;
    uint16_t channelConfig = static_cast<uint16_t>(audio::kChannelsFrontLeftRight);
    uint8_t iChannelNames = 0;
    uint8_t iTerminal = 0;
};
Bytes InputTerminal10(const InputTerminal10Fields& fields); // 12 bytes

struct OutputTerminal10Fields
{
    uint8_t id = 0;
    uint16_t terminalType = audio::kTerminalSpeaker;
    uint8_t assocTerminal = 0;
    uint8_t sourceId = 0;
    uint8_t iTerminal = 0;
};
Bytes OutputTerminal10(const OutputTerminal10Fields& fields); // 9 bytes

// Feature unit: `controls` holds bmaControls of the master channel then of each logical
// channel, each written in `controlSize` bytes (bit c = control c + 1: mute bit 0,
// volume bit 1, ...).
Bytes FeatureUnit10(uint8_t id, uint8_t sourceId, uint8_t controlSize, std::span<const uint32_t> controls,
                    uint8_t iFeature = 0);
// Mixer unit: `controls` is the bmControls bit array of ceil(inputs x outputs / 8) bytes.
Bytes MixerUnit10(uint8_t id, std::span<const uint8_t> sources, uint8_t nrChannels, uint16_t channelConfig,
                  std::span<const uint8_t> controls, uint8_t iChannelNames = 0, uint8_t iMixer = 0);
Bytes SelectorUnit10(uint8_t id, std::span<const uint8_t> sources, uint8_t iSelector = 0);

// ---- Audio Control, class 2.0 ----

// Header: bcdADC, bCategory, wTotalLength of the class-specific part (header included),
// bmControls.
Bytes AcHeader20(uint16_t bcdADC, uint8_t category, uint16_t totalLength, uint8_t controls = 0);

struct ClockSource20Fields
{
    uint8_t id = 0;
    uint8_t attributes = 0x03; // bits 1-0: 0 external, 1 internal fixed, 2 internal variable, 3 programmable
    uint8_t controls = 0x07;   // bits 1-0 frequency (3 = read/write), bits 3-2 validity (1 = read)
    uint8_t assocTerminal = 0;
    uint8_t iClockSource = 0;
};
Bytes ClockSource20(const ClockSource20Fields& fields); // 8 bytes
Bytes ClockSelector20(uint8_t id, std::span<const uint8_t> sources, uint8_t controls = 0x03,
                      uint8_t iClockSelector = 0);

struct InputTerminal20Fields
{
    uint8_t id = 0;
    uint16_t terminalType = audio::kTerminalUsbStreaming;
    uint8_t assocTerminal = 0;
    uint8_t clockSourceId = 0;
    uint8_t nrChannels = 2;
    uint32_t channelConfig = audio::kChannelsFrontLeftRight;
    uint8_t iChannelNames = 0;
    uint16_t controls = 0; // two bits per control; connector (readable) is 0x0004
    uint8_t iTerminal = 0;
};
Bytes InputTerminal20(const InputTerminal20Fields& fields); // 17 bytes

struct OutputTerminal20Fields
{
    uint8_t id = 0;
    uint16_t terminalType = audio::kTerminalSpeaker;
    uint8_t assocTerminal = 0;
    uint8_t sourceId = 0;
    uint8_t clockSourceId = 0;
    uint16_t controls = 0;
    uint8_t iTerminal = 0;
};
Bytes OutputTerminal20(const OutputTerminal20Fields& fields); // 12 bytes

// Feature unit: one 32-bit bmaControls per channel, master first; two bits per control
// (low bit readable, high bit writable): mute bits 1-0, volume bits 3-2, ...
Bytes FeatureUnit20(uint8_t id, uint8_t sourceId, std::span<const uint32_t> controls, uint8_t iFeature = 0);
Bytes MixerUnit20(uint8_t id, std::span<const uint8_t> sources, uint8_t nrChannels, uint32_t channelConfig,
                  std::span<const uint8_t> mixerControls, uint8_t controls = 0, uint8_t iChannelNames = 0,
                  uint8_t iMixer = 0);
Bytes SelectorUnit20(uint8_t id, std::span<const uint8_t> sources, uint8_t controls = 0, uint8_t iSelector = 0);

// Any class-specific interface descriptor by subtype and body (after bDescriptorSubtype):
// units this builder has no function for, or deliberately malformed ones.
Bytes ClassInterfaceDescriptor(uint8_t subtype, std::span<const uint8_t> body);

// A whole class-specific Audio Control part: the header followed by `entities`, with the
// header's wTotalLength the byte count of all of them.
Bytes AudioControl10(uint16_t bcdADC, std::span<const uint8_t> streamingInterfaces, std::span<const Bytes> entities);
Bytes AudioControl20(uint8_t category, std::span<const Bytes> entities, uint16_t bcdADC = audio::kBcdAdc20,
                     uint8_t controls = 0);

// ---- Audio Streaming ----

Bytes AsGeneral10(uint8_t terminalLink, uint8_t delay = 1, uint16_t formatTag = audio::kFormatTagPcm); // 7 bytes

struct AsGeneral20Fields
{
    uint8_t terminalLink = 0;
    uint8_t controls = 0;
    uint8_t formatType = audio::kFormatTypeI;
    uint32_t formats = audio::kFormatsPcm;
    uint8_t nrChannels = 2;
    uint32_t channelConfig = audio::kChannelsFrontLeftRight;
    uint8_t iChannelNames = 0;
};
Bytes AsGeneral20(const AsGeneral20Fields& fields); // 16 bytes

// Format type I, class 1.0: discrete rates (bSamFreqType = count, 3 bytes each) ...
Bytes FormatTypeI10(uint8_t nrChannels, uint8_t subframeSize, uint8_t bitResolution, std::span<const uint32_t> rates);
// ... or one continuous range (bSamFreqType 0, tLowerSamFreq and tUpperSamFreq).
Bytes FormatTypeI10Continuous(uint8_t nrChannels, uint8_t subframeSize, uint8_t bitResolution, uint32_t lowerRate,
                              uint32_t upperRate);
// Format type I, class 2.0: subslot size in bytes and bit resolution (6 bytes).
Bytes FormatTypeI20(uint8_t subslotSize, uint8_t bitResolution);

// Class-specific isochronous data endpoint: class 1.0 (7 bytes; bmAttributes bit 0
// sampling-frequency control, bit 1 pitch, bit 7 max packets only) ...
Bytes AsEndpoint10(uint8_t attributes = 0, uint8_t lockDelayUnits = 0, uint16_t lockDelay = 0);
// ... and class 2.0 (8 bytes; bmControls two bits per control).
Bytes AsEndpoint20(uint8_t attributes = 0, uint8_t controls = 0, uint8_t lockDelayUnits = 0, uint16_t lockDelay = 0);

// ---- Configuration ----

// Joins the descriptors of one configuration. Build() writes the configuration
// descriptor in front with wTotalLength = every byte and bNumInterfaces = the number of
// distinct interface numbers among the interface descriptors. Interface() adds an
// interface descriptor whose bNumEndpoints is the count of endpoint descriptors that
// follow it up to the next interface descriptor; Add() takes any bytes as they are.
class ConfigurationBuilder
{
public:
    explicit ConfigurationBuilder(const ConfigurationFields& fields = {});

    ConfigurationBuilder& Add(Bytes descriptor);
    ConfigurationBuilder& Add(std::span<const Bytes> descriptors);
    ConfigurationBuilder& Interface(uint8_t number, uint8_t alternate, uint8_t interfaceClass, uint8_t subclass,
                                    uint8_t protocol = 0, uint8_t iInterface = 0);

    Bytes Build() const;

private:
    struct Part
    {
        Bytes bytes;
        bool countEndpoints;
    };
    ConfigurationFields m_fields;
    std::vector<Part> m_parts;
};

} // namespace sim::devices
