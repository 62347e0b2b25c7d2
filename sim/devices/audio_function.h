// The audio function of a simulated device: answers the Audio Class 1.0 and 2.0 class
// requests and the two vendor requests from the device's own configuration descriptor, as
// a real device's firmware answers them from the entities it describes.
//
// Attach() reads the first configuration once with its own walk (the bytes may come from
// a fuzzer or a real product: a descriptor too short for its kind is skipped, a broken
// bLength chain ends the walk, nothing past the bytes is read), then installs the device's
// class (recipient interface and endpoint) and vendor (recipient interface) handlers and
// keeps itself attached to the device (Of() finds it again).
//
// What it answers, like a real device; anything else stalls: an entity or endpoint the
// descriptors do not have, another interface, a wLength other than the control's size, a
// control the descriptor does not declare for that direction, a value out of range.
//   class requests, recipient interface: wIndex = entity ID << 8 | bInterfaceNumber of an
//   Audio Control interface (class 1 or 255, subclass 1; its header's bcdADC 0x0200 makes
//   it 2.0, anything else 1.0), wValue = control selector << 8 | channel number.
//     2.0 clock source: CUR/RANGE sampling frequency (selector 1, 4-byte rates in Hz;
//       RANGE: wNumSubRanges then {dMIN, dMAX, dRES} each), CUR validity (selector 2,
//       1 byte). bmControls bits 1-0 frequency (bit 0 read, bit 1 write), bit 2 validity read.
//     2.0 clock selector: CUR selector 1, the input pin from 1 (1 byte).
//     2.0 terminal: CUR connector (selector 2, 6 bytes: bNrChannels, bmChannelConfig,
//       iChannelNames), when bmControls bits 3-2 are 1 or 3.
//     2.0 feature unit: CUR mute (selector 1, 1 byte), CUR and RANGE volume (selector 2,
//       signed 1/256 dB), per channel as its 32-bit bmaControls word declares (control c
//       at bits 2c, 2c + 1: low bit read, high bit write).
//     1.0 feature unit: GET_CUR 0x81, SET_CUR 0x01 for mute and volume, GET_MIN 0x82,
//       GET_MAX 0x83, GET_RES 0x84 for volume, per channel as its bControlSize bytes
//       declare (control c at bit c).
//   class requests, recipient endpoint, class 1.0 data endpoints: SET_CUR 0x01 and GET_CUR
//     0x81 of the sampling frequency (wValue 0x0100, wIndex = bEndpointAddress, 3 bytes).
//   vendor requests 0x41, recipient interface, no data stage, wIndex = the number of an
//     Audio Streaming interface: bRequest 0 mode switch (wValue 0 PCM, 1 DSD), bRequest 1
//     device start (wValue 0).
// Faults a test wants on top (a stall, a short or replaced answer) are UsbDevice::Script's.
// A stalled request changes nothing here.
//
// Thread safety: the handlers run on the driver's threads and the host controller's DPC
// threads, without the device's lock held; every member takes this object's own lock,
// which is never held while calling into the device. Nothing here waits on the platform.
#pragma once

#include "sim/devices/usb_device.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

namespace sim::devices
{

// bRequest codes and control selectors of the audio class requests.
namespace audio_request
{
constexpr uint8_t kCur = 0x01; // 2.0 CUR; 1.0 SET_CUR
constexpr uint8_t kRange = 0x02;
constexpr uint8_t kGetCur = 0x81; // 1.0
constexpr uint8_t kGetMin = 0x82;
constexpr uint8_t kGetMax = 0x83;
constexpr uint8_t kGetRes = 0x84;

constexpr uint8_t kClockFrequency = 0x01; // clock source CS_SAM_FREQ_CONTROL
constexpr uint8_t kClockValidity = 0x02;  // clock source CS_CLOCK_VALID_CONTROL
constexpr uint8_t kSelectorPin = 0x01;    // clock selector CX_CLOCK_SELECTOR_CONTROL
constexpr uint8_t kConnector = 0x02;      // terminal TE_CONNECTOR_CONTROL
constexpr uint8_t kMute = 0x01;           // feature unit
constexpr uint8_t kVolume = 0x02;
constexpr uint8_t kEndpointFrequency = 0x01; // 1.0 endpoint SAMPLING_FREQ_CONTROL

constexpr uint8_t kVendorModeSwitch = 0x00;
constexpr uint8_t kVendorDeviceStart = 0x01;
constexpr uint16_t kModePcm = 0;
constexpr uint16_t kModeDsd = 1;
} // namespace audio_request

// One subrange of a class 2.0 RANGE answer. A clock accepts a rate inside [min, max] that
// is min itself or lies a multiple of res above it; res 0 with min < max is continuous.
struct RateSubrange
{
    uint32_t min = 0;
    uint32_t max = 0;
    uint32_t res = 0;
    bool operator==(const RateSubrange&) const = default;
};

struct ClockOptions
{
    std::vector<uint32_t> rates{};         // discrete rates in Hz: one subrange (r, r, 0) each
    std::vector<RateSubrange> subranges{}; // when given, RANGE answers these in place of rates
};

// Volume range of a feature unit, signed 1/256 dB (0x8000, silence, is not in it).
struct VolumeRange
{
    int16_t min = -127 * 256;
    int16_t max = 0;
    int16_t res = 1;
};

struct AudioFunctionOptions
{
    // Rates of every clock source without an entry in `clocks`; empty: the device's
    // SampleRates(). A clock starts at its first rate (the first subrange's dMIN).
    std::vector<uint32_t> rates{};
    std::map<uint8_t, ClockOptions> clocks{}; // by clock source ID
    // After every accepted frequency write (even of the rate it already runs at), the
    // clock reads invalid this many times: a device that relocks after a rate change.
    uint32_t invalidReadsAfterRateChange = 0;
    // Answer validity reads although bmControls does not declare the control (the real
    // products' descriptors, where only the answers matter).
    bool validityAlwaysReadable = false;
    VolumeRange volume{};                     // every feature unit without an entry below
    std::map<uint8_t, VolumeRange> volumes{}; // by feature unit ID
};

class AudioFunction
{
public:
    // Reads `device`'s descriptors, installs the handlers of class requests to interfaces
    // and endpoints and of vendor requests to interfaces (replacing any there) and keeps
    // the function with the device. Call while the device is being made, before the host
    // controller sees it; the function lives as long as the device.
    static std::shared_ptr<AudioFunction> Attach(UsbDevice& device, AudioFunctionOptions options = {});
    // The function attached to `device`, or null.
    static std::shared_ptr<AudioFunction> Of(const UsbDevice& device);

    AudioFunction(const AudioFunction&) = delete;
    AudioFunction& operator=(const AudioFunction&) = delete;
    ~AudioFunction();

    // ---- What the descriptors hold ----

    // bInterfaceNumber of every Audio Control interface, in descriptor order.
    std::vector<uint8_t> ControlInterfaces() const;
    // The class version of an Audio Control interface: true for 2.0.
    std::optional<bool> IsClass20(uint8_t controlInterface) const;
    // Every Audio Streaming interface number (the vendor requests' targets).
    std::set<uint8_t> StreamingInterfaces() const;

    // ---- State, for tests. Entities are looked up by ID in the first Audio Control
    // interface that has one of that ID; an unknown ID or channel gives nothing. ----

    std::optional<uint32_t> ClockRate(uint8_t clockId) const;
    // Sets a clock's rate as the device's own front panel would: no check, no relock.
    void SetClockRate(uint8_t clockId, uint32_t rate);
    // Validity reads the clock has answered (every read, whatever it answered).
    uint32_t ValidityReads(uint8_t clockId) const;
    // A clock forced invalid reads 0 until released, whatever else holds.
    void ForceClockInvalid(uint8_t clockId, bool invalid);

    std::optional<uint8_t> SelectorPin(uint8_t selectorId) const;

    // A terminal's connector: disconnected answers bNrChannels 0 (and an empty cluster).
    // Terminals start connected.
    void SetConnected(uint8_t terminalId, bool connected);

    std::optional<bool> Mute(uint8_t unitId, uint8_t channel) const;
    std::optional<int16_t> Volume(uint8_t unitId, uint8_t channel) const;

    // Class 1.0 data endpoints: the rate the endpoint runs at, as GET_CUR answers it.
    std::optional<uint32_t> EndpointRate(uint8_t endpointAddress) const;
    // Sets what GET_CUR answers, as if the host had set it (no check).
    void SetEndpointRate(uint8_t endpointAddress, uint32_t rate);

    // The mode the interface was last switched to (0 until then); nothing for a number that
    // is no streaming interface.
    std::optional<uint16_t> StreamingMode(uint8_t interfaceNumber) const;
    uint32_t StartCount(uint8_t interfaceNumber) const;

    // Matches for UsbDevice::Script: the vendor request `bRequest` to one interface, and
    // every request (any bRequest, either direction) to one control of an entity.
    static SetupMatch VendorRequestMatch(uint8_t bRequest, uint8_t interfaceNumber);
    static SetupMatch EntityMatch(uint8_t entityId, uint8_t selector, uint8_t controlInterface = 0);

private:
    struct ClockSource
    {
        uint8_t controls = 0;
        std::vector<RateSubrange> subranges;
        uint32_t rate = 0;
        uint32_t invalidReadsLeft = 0;
        bool forcedInvalid = false;
        uint32_t validityReads = 0;
    };
    struct ClockSelector
    {
        std::vector<uint8_t> inputs;
        uint8_t controls = 0;
        uint8_t pin = 0;
    };
    struct Terminal
    {
        bool input = false;
        uint16_t controls = 0; // 2.0 bmControls; 0 in 1.0
        uint8_t sourceId = 0;  // output terminals
        uint8_t nrChannels = 0;
        uint32_t channelConfig = 0;
        uint8_t iChannelNames = 0;
        bool connected = true;
    };
    struct FeatureUnit
    {
        uint8_t sourceId = 0;
        std::vector<uint32_t> controls; // per channel, master first (2.0 word; 1.0 bits)
        VolumeRange range;
        std::vector<uint8_t> mute;
        std::vector<int16_t> volume;
    };
    using Entity = std::variant<ClockSource, ClockSelector, Terminal, FeatureUnit>;

    struct ControlInterface
    {
        uint8_t number = 0;
        bool class20 = false;
        bool sawHeader = false;
        std::map<uint8_t, Entity> entities; // the first descriptor of an ID wins
    };

    // One endpoint of a streaming alternate, with what a class 1.0 host asks of it.
    struct Endpoint
    {
        uint8_t address = 0;
        uint8_t attributes = 0;
        uint8_t synchAddress = 0;
        std::optional<uint8_t> generalAttributes; // EP_GENERAL bmAttributes (1.0 layout)
        bool feedback = false;
    };
    struct StreamingAlternate
    {
        uint8_t number = 0;
        uint8_t alternate = 0;
        bool class20 = false;
        std::vector<Endpoint> endpoints;
        std::vector<uint32_t> rates;                             // format type, discrete
        std::optional<std::pair<uint32_t, uint32_t>> continuous; // format type, lower and upper
        bool Offers(uint32_t rate) const;
        std::optional<uint32_t> FirstRate() const;
    };

    struct StreamingState
    {
        uint16_t mode = 0;
        uint32_t starts = 0;
    };

    AudioFunction(UsbDevice& device, const AudioFunctionOptions& options);
    void Parse(std::span<const uint8_t> configuration, const AudioFunctionOptions& options);
    void AddEntity(ControlInterface& control, std::span<const uint8_t> d, const AudioFunctionOptions& options);

    ControlReply OnInterfaceRequest(const SetupPacket& setup, std::span<const uint8_t> data);
    ControlReply OnEndpointRequest(const SetupPacket& setup, std::span<const uint8_t> data);
    ControlReply OnVendorRequest(const SetupPacket& setup, std::span<const uint8_t> data);

    ControlReply ClockSourceRequestLocked(ClockSource& clock, const SetupPacket& setup, std::span<const uint8_t> data);
    ControlReply ClockSelectorRequestLocked(ClockSelector& selector, const SetupPacket& setup,
                                            std::span<const uint8_t> data);
    ControlReply TerminalRequestLocked(const ControlInterface& control, const Terminal& terminal,
                                       const SetupPacket& setup);
    ControlReply FeatureUnit20RequestLocked(FeatureUnit& unit, const SetupPacket& setup, std::span<const uint8_t> data);
    ControlReply FeatureUnit10RequestLocked(FeatureUnit& unit, const SetupPacket& setup, std::span<const uint8_t> data);

    template <class T> T* FindLocked(uint8_t id);
    template <class T> const T* FindLocked(uint8_t id) const;
    // The alternates (of class 1.0 functions) that carry a data endpoint of that address.
    std::vector<const StreamingAlternate*> AlternatesWith(uint8_t address) const;
    std::optional<uint32_t> EndpointRateLocked(uint8_t address, std::optional<uint8_t> currentAlternate) const;

    UsbDevice& m_device; // owns this object (through its handlers and attachment)
    const uint32_t m_invalidReadsAfterRateChange;
    const bool m_validityAlwaysReadable;
    std::vector<StreamingAlternate> m_alternates; // read only after construction

    mutable std::mutex m_lock; // guards everything below
    std::vector<ControlInterface> m_controls;
    std::map<uint8_t, StreamingState> m_streaming; // by interface number
    std::map<uint8_t, uint32_t> m_endpointRates;   // by endpoint address: the rate last set
};

} // namespace sim::devices
