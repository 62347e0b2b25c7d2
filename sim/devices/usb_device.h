// One simulated USB device as the host controller sees it: its descriptors (built or raw
// bytes), its speed, its answers to control transfers and its isochronous data.
//
// Control transfers go through Control(): scripted faults first, then the request
// handlers (class and vendor requests, installed by the device models and the audio function),
// then the standard requests this class answers itself (GET_DESCRIPTOR, SET_ADDRESS,
// GET/SET_CONFIGURATION, GET/SET_INTERFACE, GET_STATUS, CLEAR/SET_FEATURE endpoint
// halt), and a stall for anything else, as a device answers a request it does not know.
// Every setup packet is logged with its data stage and outcome.
//
// Pipe information is reported as the bus driver reports it after selecting an interface:
// for each endpoint of the current alternate, the address, the transfer type, the raw
// bInterval and the largest packet per (micro)frame interval: (wMaxPacketSize & 0x7FF) x
// (1 + bits 12-11) at high speed, wMaxPacketSize & 0x7FF at full speed.
//
// The descriptors are never trusted: raw bytes may be truncated or malformed (fuzzing,
// real products), and every walk over them stays inside them.
//
// Thread safety: all members may be called from any thread (the driver's passive-level
// threads and the host controller's DPC threads). State is guarded by one internal lock
// that is never held while a handler or an endpoint behaviour runs, so those may call
// back into the device. Nothing here waits on the platform or touches its clock.
#pragma once

#include "sim/devices/byte_writer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace sim::devices
{

enum class Speed : uint8_t
{
    Full, // 12 Mbit/s: 1 ms frames
    High, // 480 Mbit/s: 125 us microframes, 8 per frame
};

enum class RequestType : uint8_t
{
    Standard = 0,
    Class = 1,
    Vendor = 2,
    Reserved = 3,
};

enum class Recipient : uint8_t
{
    Device = 0,
    Interface = 1,
    Endpoint = 2,
    Other = 3,
};

struct SetupPacket
{
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
    RequestType Type() const { return static_cast<RequestType>((bmRequestType >> 5) & 0x3); }
    // Bits 4-0; the reserved values 4 to 31 read as Other.
    Recipient To() const;
    bool operator==(const SetupPacket&) const = default;
};

// Standard request codes (bRequest) and feature selectors.
namespace standard_request
{
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetFeature = 0x03;
constexpr uint8_t kSetAddress = 0x05;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kSetDescriptor = 0x07;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kSetConfiguration = 0x09;
constexpr uint8_t kGetInterface = 0x0A;
constexpr uint8_t kSetInterface = 0x0B;
constexpr uint16_t kFeatureEndpointHalt = 0;
} // namespace standard_request

// What a device does with a control transfer: a stall, or an acknowledged status stage
// with, for a device-to-host request, the data it returns. The device never returns more
// than wLength bytes; fewer is a short answer.
struct ControlReply
{
    bool stall = false;
    Bytes data{};

    static ControlReply Stall() { return {true, {}}; }
    static ControlReply Ack() { return {false, {}}; }
    static ControlReply Data(Bytes data) { return {false, std::move(data)}; }
};

// One logged control transfer: the setup packet, the data stage (the host's bytes for a
// host-to-device request, the device's answer for a device-to-host one) and the outcome.
struct SetupRecord
{
    SetupPacket setup{};
    Bytes data{};
    bool stalled = false;
};

// A class, vendor (or standard) request handler. `hostData` is the host's data stage of
// a host-to-device request (wLength bytes), empty otherwise.
using RequestHandler = std::function<ControlReply(const SetupPacket& setup, std::span<const uint8_t> hostData)>;

// Which requests a handler takes: type and recipient always; bRequest and the selector
// (the high byte of wValue: the control selector of an audio request) may be left open.
// The most specific registered key wins: request and selector, then request alone, then
// neither. A class 2.0 CUR read and write share bRequest, so one handler serves both and
// tells them apart by setup.DeviceToHost().
struct RequestKey
{
    static constexpr int kAny = -1;
    RequestType type = RequestType::Class;
    Recipient recipient = Recipient::Interface;
    int request = kAny;
    int selector = kAny;

    auto operator<=>(const RequestKey&) const = default;
};

// Selects setup packets for a scripted answer; an empty field matches anything.
struct SetupMatch
{
    std::optional<uint8_t> bmRequestType{};
    std::optional<uint8_t> bRequest{};
    std::optional<uint16_t> wValue{};
    std::optional<uint16_t> wIndex{};
    std::optional<uint8_t> wValueHigh{}; // the descriptor type, or an audio control selector

    bool Matches(const SetupPacket& setup) const;
    // GET_DESCRIPTOR of a type (any index, or one index).
    static SetupMatch GetDescriptor(uint8_t type, std::optional<uint8_t> index = std::nullopt);
    static SetupMatch Standard(uint8_t bmRequestType, uint8_t bRequest);
};

// A scripted fault: stall; answer as usual but cut the data to `length` bytes; or answer
// `data` in place of the usual answer (still cut to wLength). A stalled request has no
// effect on the device's state.
struct ScriptedAnswer
{
    enum class Kind : uint8_t
    {
        Stall,
        Truncate,
        Replace,
    };
    Kind kind = Kind::Stall;
    size_t length = 0;
    Bytes data{};

    static ScriptedAnswer Stall() { return {Kind::Stall, 0, {}}; }
    static ScriptedAnswer Short(size_t length) { return {Kind::Truncate, length, {}}; }
    static ScriptedAnswer Replace(Bytes data) { return {Kind::Replace, 0, std::move(data)}; }
};

// The bus driver's transfer type numbering (control 0, isochronous 1, bulk 2, interrupt
// 3), which is also bits 1-0 of the endpoint's bmAttributes.
enum class PipeType : uint8_t
{
    Control = 0,
    Isochronous = 1,
    Bulk = 2,
    Interrupt = 3,
};

struct PipeInfo
{
    uint8_t endpointAddress = 0;
    PipeType type = PipeType::Control;
    uint8_t interval = 0;           // raw bInterval
    uint32_t maximumPacketSize = 0; // bytes per (micro)frame interval, as the bus reports it
    uint16_t wMaxPacketSize = 0;    // as written in the descriptor
    uint8_t attributes = 0;         // bmAttributes as written

    bool operator==(const PipeInfo&) const = default;
};

struct InterfaceInfo
{
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    uint8_t numEndpoints = 0;      // bNumEndpoints as written
    std::vector<PipeInfo> pipes{}; // the endpoint descriptors found for it, at most bNumEndpoints
};

// Data and feedback behaviour of one endpoint (installed by the render and capture sides of
// a model, and by tests): the
// output sink that checks each packet's size against the rate and decodes the samples,
// the input source that produces capture packets, the feedback endpoint that reports the
// device clock (10.14 on full speed, 16.16 on high speed). A device clock with drift is
// one object shared by a device's behaviours, consulted at each (micro)frame.
//
// The host controller calls these at the (micro)frame a packet is scheduled in, from its
// DPC threads; nothing may wait. The defaults model an endpoint that discards what it is
// sent and answers every IN token with a zero-length packet.
class EndpointBehaviour
{
public:
    virtual ~EndpointBehaviour() = default;

    // The alternate that holds the endpoint was selected (SET_CONFIGURATION or
    // SET_INTERFACE); the host controller may also call it when it resets the pipe.
    virtual void OnSelected(const PipeInfo& /*pipe*/) {}
    // One OUT packet the host sent in bus frame `frame`, microframe `microframe` (0 on
    // full speed).
    virtual void OnOutPacket(uint32_t /*frame*/, uint8_t /*microframe*/, std::span<const uint8_t> /*packet*/) {}
    // One IN packet: writes at most packet.size() (the pipe's MaximumPacketSize) bytes and
    // returns how many, or kPacketError for a packet spoiled on the wire (the host
    // controller then reports a transaction error and no data).
    virtual size_t OnInPacket(uint32_t /*frame*/, uint8_t /*microframe*/, std::span<uint8_t> /*packet*/) { return 0; }

    static constexpr size_t kPacketError = SIZE_MAX;
};

// The descriptors a device answers with. Configuration i answers GET_DESCRIPTOR
// (configuration, index i); strings by index (index 0: the language IDs); `others` by
// (type << 8 | index), e.g. the device qualifier.
struct DescriptorSet
{
    Bytes device{};
    std::vector<Bytes> configurations{};
    std::map<uint8_t, Bytes> strings{};
    std::map<uint16_t, Bytes> others{};
};

class UsbDevice
{
public:
    UsbDevice(Speed speed, DescriptorSet descriptors, std::string name = {});
    virtual ~UsbDevice() = default;
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    Speed GetSpeed() const { return m_speed; }
    const std::string& Name() const { return m_name; }
    const DescriptorSet& Descriptors() const { return m_descriptors; }
    // Fields of the device descriptor (0 when it is too short to hold them).
    uint16_t VendorId() const;
    uint16_t ProductId() const;

    // Sampling rates the device's clock offers (class 2.0 devices state them only in
    // answers to RANGE requests, which the audio function's handlers build from this list).
    // Set while the device is being made, before anyone else holds it.
    const std::vector<uint32_t>& SampleRates() const { return m_sampleRates; }
    void SetSampleRates(std::vector<uint32_t> rates) { m_sampleRates = std::move(rates); }

    // ---- Control transfers ----

    // One control transfer. `hostData` is the data stage of a host-to-device request (the
    // host controller passes wLength bytes). Answers at most wLength bytes.
    ControlReply Control(const SetupPacket& setup, std::span<const uint8_t> hostData = {});

    // Installs (or, with an empty handler, removes) the handler of `key`.
    void SetRequestHandler(const RequestKey& key, RequestHandler handler);
    // Answers the next `times` matching requests (kForever: every one) with `answer`.
    static constexpr int kForever = -1;
    void Script(const SetupMatch& match, ScriptedAnswer answer, int times = 1);
    void ClearScripts();

    std::vector<SetupRecord> SetupLog() const;
    void ClearSetupLog();

    // ---- State, as the standard requests left it ----

    uint8_t Address() const;
    // bConfigurationValue of the selected configuration; 0 while unconfigured.
    uint8_t CurrentConfiguration() const;
    // The alternate selected on an interface of the current configuration.
    std::optional<uint8_t> CurrentAlternate(uint8_t interfaceNumber) const;
    // An interface of the current configuration at its current alternate, or at `alternate`.
    std::optional<InterfaceInfo> CurrentInterface(uint8_t interfaceNumber) const;
    std::optional<InterfaceInfo> Interface(uint8_t interfaceNumber, uint8_t alternate) const;
    // Every interface of the current configuration at its current alternate, by number.
    std::vector<InterfaceInfo> Interfaces() const;

    // A halted endpoint (SET_FEATURE or a fault) stays so until CLEAR_FEATURE; the host
    // controller stalls its transfers meanwhile.
    void SetEndpointHalted(uint8_t address, bool halted);
    bool IsEndpointHalted(uint8_t address) const;

    // ---- Isochronous data (the host controller's entry points) ----

    void SetEndpointBehaviour(uint8_t address, std::shared_ptr<EndpointBehaviour> behaviour);
    std::shared_ptr<EndpointBehaviour> GetEndpointBehaviour(uint8_t address) const;
    void OutPacket(uint8_t address, uint32_t frame, uint8_t microframe, std::span<const uint8_t> packet);
    // At most packet.size(), or EndpointBehaviour::kPacketError as the behaviour answered.
    size_t InPacket(uint8_t address, uint32_t frame, uint8_t microframe, std::span<uint8_t> packet);

    // ---- Attached functions ----

    // An object that answers for the device (its audio function, through the handlers it
    // installs), kept as long as the device lives so that whoever holds the device can find
    // it again. One per type; a second replaces the first.
    template <class T> void SetAttachment(std::shared_ptr<T> object)
    {
        StoreAttachment(std::type_index(typeid(T)), std::move(object));
    }
    template <class T> std::shared_ptr<T> Attachment() const
    {
        return std::static_pointer_cast<T>(LoadAttachment(std::type_index(typeid(T))));
    }

private:
    void StoreAttachment(std::type_index type, std::shared_ptr<void> object);
    std::shared_ptr<void> LoadAttachment(std::type_index type) const;

    struct Parsed
    {
        // interface number -> alternate -> its record, for one configuration.
        std::map<uint8_t, std::map<uint8_t, InterfaceInfo>> interfaces;
    };
    struct Script_
    {
        SetupMatch match;
        ScriptedAnswer answer;
        int remaining;
    };

    static Parsed Parse(Speed speed, std::span<const uint8_t> configuration);
    static std::vector<Parsed> ParseAll(Speed speed, const DescriptorSet& descriptors);
    const Parsed* CurrentParsedLocked() const;
    const InterfaceInfo* FindLocked(uint8_t interfaceNumber, uint8_t alternate) const;
    RequestHandler FindHandlerLocked(const SetupPacket& setup) const;
    ControlReply StandardLocked(const SetupPacket& setup, std::vector<PipeInfo>& selected);
    ControlReply GetDescriptorLocked(const SetupPacket& setup) const;
    bool EndpointExistsLocked(uint8_t address) const;

    const Speed m_speed;
    const DescriptorSet m_descriptors;
    const std::string m_name;
    const std::vector<Parsed> m_parsed; // one per configuration, in m_descriptors order
    std::vector<uint32_t> m_sampleRates;

    mutable std::mutex m_lock; // guards everything below
    uint8_t m_address = 0;
    int m_configurationIndex = -1; // into m_parsed; -1 unconfigured
    std::map<uint8_t, uint8_t> m_alternates;
    std::map<uint8_t, bool> m_halted;
    std::map<RequestKey, RequestHandler> m_handlers;
    std::vector<Script_> m_scripts;
    std::vector<SetupRecord> m_log;
    std::map<uint8_t, std::shared_ptr<EndpointBehaviour>> m_behaviours;
    std::map<std::type_index, std::shared_ptr<void>> m_attachments;
};

} // namespace sim::devices
