// What the render and capture sides of a simulated device read of its audio streaming
// interfaces, and how both find the nominal rate an endpoint runs at.
#pragma once

#include "sim/devices/usb_device.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sim::devices
{

class AudioFunction;
class DeviceClock;

constexpr bool IsIsochronous(uint8_t attributes)
{
    return (attributes & 0x03) == 0x01;
}

// bmAttributes usage: 0 data, 1 explicit feedback, 2 implicit-feedback data.
constexpr uint8_t UsageOf(uint8_t attributes)
{
    return (attributes >> 4) & 0x03;
}

// An isochronous endpoint that carries samples: data or implicit-feedback data.
constexpr bool IsIsochronousData(uint8_t attributes)
{
    return IsIsochronous(attributes) && UsageOf(attributes) != 1;
}

// A synchronous or adaptive endpoint (bmAttributes sync type 1 or 3): the device's clock
// follows the host.
bool FollowsHostSync(uint8_t attributes);

struct StreamingEndpoint
{
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint8_t synchAddress = 0; // class 1.0 audio endpoints (9 bytes); 0 otherwise
};

// A Type I format as the descriptors give it: class 2.0 AS_GENERAL bNrChannels and
// FORMAT_TYPE bSubslotSize and bBitResolution; class 1.0 FORMAT_TYPE bNrChannels,
// bSubframeSize and bBitResolution. 0 where the descriptors give none.
struct StreamingFormat
{
    uint8_t channels = 0;
    uint8_t slotBytes = 0;
    uint8_t validBits = 0;
};

struct StreamingAlternate
{
    uint8_t number = 0;
    uint8_t alternate = 0;
    bool class20 = false;
    uint8_t terminalLink = 0;
    StreamingFormat format{};
    std::vector<StreamingEndpoint> endpoints;
};

// The streaming alternates and class 2.0 clock entities of a configuration, read with the
// bounded walk (the bytes may be a real product's or a fuzzer's): a descriptor too short
// for its kind is skipped and a broken bLength chain ends the walk.
struct StreamingLayout
{
    std::vector<StreamingAlternate> alternates;
    std::map<uint8_t, uint8_t> terminalClocks;              // class 2.0 terminal ID -> bCSourceID
    std::map<uint8_t, std::vector<uint8_t>> clockSelectors; // class 2.0 selector ID -> its inputs

    const StreamingAlternate* Find(uint8_t number, uint8_t alternate) const;
    // The clock entity a streaming interface's terminal names (0: none, or class 1.0).
    uint8_t ClockOf(uint8_t number) const;
    // Whether a class 1.0 data endpoint names `address` as its bSynchAddress.
    bool IsSynchOfAnother(uint8_t address) const;
};

StreamingLayout ReadStreamingLayout(std::span<const uint8_t> configuration, bool vendorClassAudio);
// The device's first configuration (nothing without one).
StreamingLayout ReadStreamingLayout(const UsbDevice& device);

// The interface alternate that holds `endpointAddress` now. Call without the device's lock.
std::optional<InterfaceInfo> HolderOf(const UsbDevice& device, uint8_t endpointAddress);

// A pipe's packet interval in microframes (8 per frame on full speed): 2^(bInterval - 1)
// (micro)frames, bInterval clamped to 1-16.
uint32_t IntervalMicroframes(const UsbDevice& device, const PipeInfo& pipe);

// The nominal rate a streaming endpoint runs at: a test's, else the device's (class 2.0: the
// current rate of the clock source behind the streaming terminal, through any clock
// selector's current pin; class 1.0: the endpoint's sampling frequency). Not locked: its
// owner's lock guards it.
class StreamingRate
{
public:
    // Where the device's rate is found for the endpoint a selection opened; `alternate` is
    // the one holding it (null: not in the descriptors, read as class 1.0).
    struct Source
    {
        std::shared_ptr<AudioFunction> function;
        bool endpoint = false;
        uint8_t endpointAddress = 0;
        uint8_t clockId = 0;
        std::map<uint8_t, std::vector<uint8_t>> selectors;

        static Source For(const UsbDevice& device, const StreamingLayout& layout, const StreamingAlternate* alternate,
                          uint8_t endpointAddress);
    };

    void Select(Source source) { m_source = std::move(source); }
    void SetOverride(std::optional<uint32_t> hz) { m_override = hz; }
    // Reads the rate now and, when known, sets it on `clock` (no change when another
    // behaviour already set it). Returns it.
    uint32_t Refresh(DeviceClock& clock);
    uint32_t Current() const { return m_rate; } // as of the latest Refresh, 0 while unknown

private:
    std::optional<Source> m_source;
    std::optional<uint32_t> m_override;
    uint32_t m_rate = 0;
};

} // namespace sim::devices
