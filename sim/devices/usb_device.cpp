/*
 * Simulates the device end of a USB connection: it parses its configurations once at construction,
 * answers control transfers and passes endpoint packets to attached behaviours. Control tries a
 * script first, then a registered handler, then the built-in standard requests, and afterwards
 * trims, logs and announces newly selected pipes. The configuration index and the map of current
 * alternates decide which interfaces and endpoints the other methods see. `m_lock` guards the
 * changing state, and methods ending in Locked need it held. Handlers and behaviours run with it
 * released, so they may call back into the device.
 */
#include "sim/devices/usb_device.h"

#include "sim/devices/descriptor_builder.h"
#include "sim/devices/descriptor_walk.h"

#include <algorithm>

namespace sim::devices
{

namespace sr = standard_request;
namespace dt = descriptor_type;

Recipient SetupPacket::To() const
{
    uint8_t recipient = bmRequestType & 0x1F;
    // The field is five bits wide, so values above Other can arrive; they are folded into Other so
    // that the cast yields a named recipient.
    return recipient <= static_cast<uint8_t>(Recipient::Other) ? static_cast<Recipient>(recipient) : Recipient::Other;
}

bool SetupMatch::Matches(const SetupPacket& setup) const
{
    // A field left unset matches anything, so a default SetupMatch matches every request. All the
    // set fields must agree.
    return (!bmRequestType || *bmRequestType == setup.bmRequestType) && (!bRequest || *bRequest == setup.bRequest) &&
           (!wValue || *wValue == setup.wValue) && (!wIndex || *wIndex == setup.wIndex) &&
           (!wValueHigh || *wValueHigh == (setup.wValue >> 8));
}

SetupMatch SetupMatch::GetDescriptor(uint8_t type, std::optional<uint8_t> index)
{
    SetupMatch match = Standard(0x80, sr::kGetDescriptor);
    // The high byte alone matches every index of the type. With an index the whole wValue must
    // match too: type 3, index 2 gives 0x0302.
    match.wValueHigh = type;
    if (index)
    {
        match.wValue = static_cast<uint16_t>(type << 8 | *index);
    }
    return match;
}

SetupMatch SetupMatch::Standard(uint8_t bmRequestType, uint8_t bRequest)
{
    SetupMatch match;
    match.bmRequestType = bmRequestType;
    match.bRequest = bRequest;
    return match;
}

// Endpoints are added to the interface descriptor they follow, and no more of them than its
// bNumEndpoints declares. The result is keyed by interface number, then alternate.
UsbDevice::Parsed UsbDevice::Parse(Speed speed, std::span<const uint8_t> configuration)
{
    Parsed parsed;
    InterfaceInfo* current = nullptr;
    // A malformed chain ends the walk; what came before stands.
    ForEachDescriptor(configuration, [&](std::span<const uint8_t> d) {
        const size_t length = d.size();
        const uint8_t type = d[1];
        if (type == dt::kInterface && length >= 9)
        {
            InterfaceInfo info{.number = d[2],
                               .alternate = d[3],
                               .interfaceClass = d[5],
                               .interfaceSubClass = d[6],
                               .interfaceProtocol = d[7],
                               .numEndpoints = d[4],
                               .pipes = {}};
            auto& alternates = parsed.interfaces[info.number];
            // A repeated (number, alternate) keeps the first; its endpoints are not added.
            auto [it, inserted] = alternates.emplace(info.alternate, info);
            // Null after a repeat, which makes the endpoint branch skip the descriptors that
            // follow it.
            current = inserted ? &it->second : nullptr;
        }
        else if (type == dt::kEndpoint && length >= 7 && current != nullptr &&
                 current->pipes.size() < current->numEndpoints)
        {
            uint16_t w = ReadU16(d, 4);
            uint32_t bytes = w & 0x7FF;
            // On high speed, bits 12..11 give the extra transactions per microframe: 0x1400 is
            // 1024 bytes with 2 extra, so 3 x 1024 = 3072. On other speeds the bits are ignored.
            uint32_t perInterval = speed == Speed::High ? bytes * (1 + ((w >> 11) & 0x3)) : bytes;
            current->pipes.push_back({.endpointAddress = d[2],
                                      .type = static_cast<PipeType>(d[3] & 0x3),
                                      .interval = d[6],
                                      .maximumPacketSize = perInterval,
                                      .wMaxPacketSize = w,
                                      .attributes = d[3]});
        }
    });
    return parsed;
}

// Entry i describes configuration i, even if its parse came out empty; `m_configurationIndex`
// indexes both lists and relies on that.
std::vector<UsbDevice::Parsed> UsbDevice::ParseAll(Speed speed, const DescriptorSet& descriptors)
{
    std::vector<Parsed> all;
    for (const Bytes& configuration : descriptors.configurations)
    {
        all.push_back(Parse(speed, configuration));
    }
    return all;
}

// Members initialise in declaration order, and ParseAll reads `m_speed` and `m_descriptors`, so
// the class must declare both ahead of `m_parsed`. The parameter itself has been moved from by
// then.
UsbDevice::UsbDevice(Speed speed, DescriptorSet descriptors, std::string name)
    : m_speed(speed), m_descriptors(std::move(descriptors)), m_name(std::move(name)),
      m_parsed(ParseAll(m_speed, m_descriptors))
{
}

uint16_t UsbDevice::VendorId() const
{
    // The ID takes bytes 8 and 9, hence the size of 10; a shorter device descriptor reads as 0.
    return m_descriptors.device.size() >= 10 ? ReadU16(m_descriptors.device, 8) : 0;
}

uint16_t UsbDevice::ProductId() const
{
    return m_descriptors.device.size() >= 12 ? ReadU16(m_descriptors.device, 10) : 0;
}

// One handler per key: a new one replaces the old, and an empty one removes the entry.
void UsbDevice::SetRequestHandler(const RequestKey& key, RequestHandler handler)
{
    std::lock_guard lock(m_lock);
    if (handler)
    {
        m_handlers[key] = std::move(handler);
    }
    else
    {
        m_handlers.erase(key);
    }
}

// Queues an answer for the next `times` matching requests. 0 queues nothing; a negative count
// never runs out, as Control counts down only positive ones. When several scripts match, the one
// queued first is used.
void UsbDevice::Script(const SetupMatch& match, ScriptedAnswer answer, int times)
{
    if (times == 0)
    {
        return;
    }
    std::lock_guard lock(m_lock);
    m_scripts.push_back({match, std::move(answer), times});
}

void UsbDevice::ClearScripts()
{
    std::lock_guard lock(m_lock);
    m_scripts.clear();
}

std::vector<SetupRecord> UsbDevice::SetupLog() const
{
    std::lock_guard lock(m_lock);
    return m_log;
}

void UsbDevice::ClearSetupLog()
{
    std::lock_guard lock(m_lock);
    m_log.clear();
}

uint8_t UsbDevice::Address() const
{
    std::lock_guard lock(m_lock);
    return m_address;
}

uint8_t UsbDevice::CurrentConfiguration() const
{
    std::lock_guard lock(m_lock);
    if (m_configurationIndex < 0)
    {
        return 0;
    }
    // Offset 5 is bConfigurationValue, the number the host selects by, which need not follow the
    // position in the list.
    return ReadU8(m_descriptors.configurations[static_cast<size_t>(m_configurationIndex)], 5);
}

std::optional<uint8_t> UsbDevice::CurrentAlternate(uint8_t interfaceNumber) const
{
    std::lock_guard lock(m_lock);
    auto it = m_alternates.find(interfaceNumber);
    if (it == m_alternates.end())
    {
        return std::nullopt;
    }
    return it->second;
}

// Returns a copy, so the caller can keep it after the lock is released and the alternate has
// changed. Empty when the interface is not part of the selected configuration.
std::optional<InterfaceInfo> UsbDevice::CurrentInterface(uint8_t interfaceNumber) const
{
    std::lock_guard lock(m_lock);
    auto it = m_alternates.find(interfaceNumber);
    if (it == m_alternates.end())
    {
        return std::nullopt;
    }
    const InterfaceInfo* info = FindLocked(interfaceNumber, it->second);
    return info ? std::optional<InterfaceInfo>(*info) : std::nullopt;
}

std::optional<InterfaceInfo> UsbDevice::Interface(uint8_t interfaceNumber, uint8_t alternate) const
{
    std::lock_guard lock(m_lock);
    const InterfaceInfo* info = FindLocked(interfaceNumber, alternate);
    return info ? std::optional<InterfaceInfo>(*info) : std::nullopt;
}

// One entry per interface, in its current alternate. Empty while no configuration is selected, as
// `m_alternates` is empty then.
std::vector<InterfaceInfo> UsbDevice::Interfaces() const
{
    std::lock_guard lock(m_lock);
    std::vector<InterfaceInfo> all;
    for (auto [number, alternate] : m_alternates)
    {
        if (const InterfaceInfo* info = FindLocked(number, alternate))
        {
            all.push_back(*info);
        }
    }
    return all;
}

// Sets the same flag as the host's SET_FEATURE and CLEAR_FEATURE, but without checking that the
// endpoint exists. GET_STATUS reports it.
void UsbDevice::SetEndpointHalted(uint8_t address, bool halted)
{
    std::lock_guard lock(m_lock);
    m_halted[address] = halted;
}

bool UsbDevice::IsEndpointHalted(uint8_t address) const
{
    std::lock_guard lock(m_lock);
    auto it = m_halted.find(address);
    return it != m_halted.end() && it->second;
}

void UsbDevice::SetEndpointBehaviour(uint8_t address, std::shared_ptr<EndpointBehaviour> behaviour)
{
    std::lock_guard lock(m_lock);
    if (behaviour)
    {
        m_behaviours[address] = std::move(behaviour);
    }
    else
    {
        m_behaviours.erase(address);
    }
}

// Handing out shared ownership keeps the behaviour alive through a packet call even if another
// thread replaces it meanwhile.
std::shared_ptr<EndpointBehaviour> UsbDevice::GetEndpointBehaviour(uint8_t address) const
{
    std::lock_guard lock(m_lock);
    auto it = m_behaviours.find(address);
    return it == m_behaviours.end() ? nullptr : it->second;
}

void UsbDevice::OutPacket(uint8_t address, uint32_t frame, uint8_t microframe, std::span<const uint8_t> packet)
{
    // The lock is held only for the lookup, so the behaviour may call the device. A packet for an
    // endpoint without a behaviour is dropped.
    if (auto behaviour = GetEndpointBehaviour(address))
    {
        behaviour->OnOutPacket(frame, microframe, packet);
    }
}

size_t UsbDevice::InPacket(uint8_t address, uint32_t frame, uint8_t microframe, std::span<uint8_t> packet)
{
    auto behaviour = GetEndpointBehaviour(address);
    if (!behaviour)
    {
        return 0;
    }
    const size_t answered = behaviour->OnInPacket(frame, microframe, packet);
    // kPacketError is a marker, not a length, and has to get past the clamp unchanged. Any other
    // answer is limited to the buffer, so callers can use it as a byte count.
    return answered == EndpointBehaviour::kPacketError ? answered : std::min(answered, packet.size());
}

// Holds one object per type; storing again replaces it. The pointer is untyped, so whoever loads
// it must cast back to the type it was stored under.
void UsbDevice::StoreAttachment(std::type_index type, std::shared_ptr<void> object)
{
    std::lock_guard lock(m_lock);
    m_attachments[type] = std::move(object);
}

std::shared_ptr<void> UsbDevice::LoadAttachment(std::type_index type) const
{
    std::lock_guard lock(m_lock);
    auto it = m_attachments.find(type);
    return it == m_attachments.end() ? nullptr : it->second;
}

const UsbDevice::Parsed* UsbDevice::CurrentParsedLocked() const
{
    return m_configurationIndex < 0 ? nullptr : &m_parsed[static_cast<size_t>(m_configurationIndex)];
}

// Looks only in the selected configuration. The pointer leads into `m_parsed`, which nothing here
// changes after construction; public methods still hand out copies.
const InterfaceInfo* UsbDevice::FindLocked(uint8_t interfaceNumber, uint8_t alternate) const
{
    const Parsed* parsed = CurrentParsedLocked();
    if (parsed == nullptr)
    {
        return nullptr;
    }
    auto number = parsed->interfaces.find(interfaceNumber);
    if (number == parsed->interfaces.end())
    {
        return nullptr;
    }
    auto it = number->second.find(alternate);
    return it == number->second.end() ? nullptr : &it->second;
}

bool UsbDevice::EndpointExistsLocked(uint8_t address) const
{
    // Endpoint 0 exists in both directions (0x00 and 0x80), even with no configuration selected.
    if ((address & 0x7F) == 0)
    {
        return true;
    }
    for (auto [number, alternate] : m_alternates)
    {
        if (const InterfaceInfo* info = FindLocked(number, alternate))
        {
            for (const PipeInfo& pipe : info->pipes)
            {
                if (pipe.endpointAddress == address)
                {
                    return true;
                }
            }
        }
    }
    return false;
}

// Tries the exact selector (wValue's high byte), then any selector of the request, then any
// request of that type and recipient. Returning a copy lets Control run the handler unlocked, even
// if it is replaced or removed meanwhile.
RequestHandler UsbDevice::FindHandlerLocked(const SetupPacket& setup) const
{
    const int selector = setup.wValue >> 8;
    const RequestKey keys[] = {
        {setup.Type(), setup.To(), setup.bRequest, selector},
        {setup.Type(), setup.To(), setup.bRequest, RequestKey::kAny},
        {setup.Type(), setup.To(), RequestKey::kAny, RequestKey::kAny},
    };
    for (const RequestKey& key : keys)
    {
        auto it = m_handlers.find(key);
        if (it != m_handlers.end())
        {
            return it->second;
        }
    }
    return {};
}

ControlReply UsbDevice::GetDescriptorLocked(const SetupPacket& setup) const
{
    uint8_t type = setup.wValue >> 8;
    uint8_t index = setup.wValue & 0xFF;
    const Bytes* found = nullptr;
    if (type == dt::kDevice)
    {
        found = &m_descriptors.device;
    }
    else if (type == dt::kConfiguration)
    {
        if (index < m_descriptors.configurations.size())
        {
            found = &m_descriptors.configurations[index];
        }
    }
    else if (type == dt::kString)
    {
        auto it = m_descriptors.strings.find(index);
        found = it == m_descriptors.strings.end() ? nullptr : &it->second;
    }
    else
    {
        // The remaining types share one map keyed like wValue: type 0x0F, index 0 is found under
        // 0x0F00.
        auto it = m_descriptors.others.find(static_cast<uint16_t>(type << 8 | index));
        found = it == m_descriptors.others.end() ? nullptr : &it->second;
    }
    // A descriptor stored with no bytes is treated like an absent one. The full length is
    // returned; Control cuts it to wLength.
    if (found == nullptr || found->empty())
    {
        return ControlReply::Stall();
    }
    return ControlReply::Data(*found);
}

// A case that cannot serve the request breaks out to the stall at the end. `selected` receives the
// pipes that SET_CONFIGURATION or SET_INTERFACE has just opened, for Control to announce once
// unlocked.
ControlReply UsbDevice::StandardLocked(const SetupPacket& setup, std::vector<PipeInfo>& selected)
{
    const Recipient to = setup.To();
    const bool in = setup.DeviceToHost();
    switch (setup.bRequest)
    {
    case sr::kGetDescriptor:
        if (in && to == Recipient::Device)
        {
            return GetDescriptorLocked(setup);
        }
        break;

    case sr::kSetAddress:
        if (!in && to == Recipient::Device && setup.wValue <= 127)
        {
            m_address = static_cast<uint8_t>(setup.wValue);
            return ControlReply::Ack();
        }
        break;

    case sr::kGetConfiguration:
        if (in && to == Recipient::Device)
        {
            uint8_t value = m_configurationIndex < 0
                                ? 0
                                : ReadU8(m_descriptors.configurations[static_cast<size_t>(m_configurationIndex)], 5);
            return ControlReply::Data({value});
        }
        break;

    case sr::kSetConfiguration:
        if (!in && to == Recipient::Device)
        {
            uint8_t value = setup.wValue & 0xFF;
            if (value == 0)
            {
                // Value 0 returns the device to the unconfigured state: with index -1 and no
                // alternates, interface lookups find nothing.
                m_configurationIndex = -1;
                m_alternates.clear();
                return ControlReply::Ack();
            }
            for (size_t i = 0; i < m_descriptors.configurations.size(); ++i)
            {
                const Bytes& configuration = m_descriptors.configurations[i];
                // The host names a configuration by its value, while the index is what gets
                // stored. An unknown value leaves the loop and stalls, with the earlier
                // configuration still selected.
                if (configuration.size() >= 9 && configuration[5] == value)
                {
                    m_configurationIndex = static_cast<int>(i);
                    m_alternates.clear();
                    // Selecting a configuration clears every halt, also when it is the one already
                    // selected.
                    m_halted.clear();
                    // Every interface starts at its alternate 0 (the lowest one present,
                    // for a device that has none numbered 0).
                    for (const auto& [number, alternates] : m_parsed[i].interfaces)
                    {
                        m_alternates[number] = alternates.begin()->first;
                        const InterfaceInfo& info = alternates.begin()->second;
                        selected.insert(selected.end(), info.pipes.begin(), info.pipes.end());
                    }
                    return ControlReply::Ack();
                }
            }
        }
        break;

    case sr::kGetInterface:
        if (in && to == Recipient::Interface)
        {
            auto it = m_alternates.find(static_cast<uint8_t>(setup.wIndex & 0xFF));
            if (it != m_alternates.end())
            {
                return ControlReply::Data({it->second});
            }
        }
        break;

    case sr::kSetInterface:
        if (!in && to == Recipient::Interface)
        {
            uint8_t number = setup.wIndex & 0xFF;
            uint8_t alternate = setup.wValue & 0xFF;
            // The range test matters because `alternate` keeps only the low byte: 0x0100 would
            // otherwise select alternate 0.
            if (m_alternates.contains(number) && setup.wValue <= 0xFF)
            {
                if (const InterfaceInfo* info = FindLocked(number, alternate))
                {
                    m_alternates[number] = alternate;
                    for (const PipeInfo& pipe : info->pipes)
                    {
                        m_halted.erase(pipe.endpointAddress);
                    }
                    // Filled also when the alternate is already the current one, so its behaviours
                    // are told again.
                    selected = info->pipes;
                    return ControlReply::Ack();
                }
            }
        }
        break;

    case sr::kGetStatus:
        if (in && setup.wValue == 0)
        {
            if (to == Recipient::Device)
            {
                // Bit 0 self-powered, from the configuration's bmAttributes bit 6.
                const Bytes* configuration =
                    m_configurationIndex >= 0
                        ? &m_descriptors.configurations[static_cast<size_t>(m_configurationIndex)]
                        : (m_descriptors.configurations.empty() ? nullptr : &m_descriptors.configurations[0]);
                // Before a configuration is selected, the first one in the list supplies the
                // attributes. 0xC0 has bit 6 set and gives 1; 0x80 gives 0.
                uint8_t selfPowered = configuration != nullptr && (ReadU8(*configuration, 7) & 0x40) ? 1 : 0;
                return ControlReply::Data({selfPowered, 0});
            }
            if (to == Recipient::Interface && m_alternates.contains(static_cast<uint8_t>(setup.wIndex & 0xFF)))
            {
                return ControlReply::Data({0, 0});
            }
            if (to == Recipient::Endpoint && EndpointExistsLocked(static_cast<uint8_t>(setup.wIndex & 0xFF)))
            {
                // An endpoint with no entry has not been halted since the map was last cleared,
                // and reports 0.
                auto it = m_halted.find(static_cast<uint8_t>(setup.wIndex & 0xFF));
                return ControlReply::Data({static_cast<uint8_t>(it != m_halted.end() && it->second ? 1 : 0), 0});
            }
        }
        break;

    case sr::kClearFeature:
    case sr::kSetFeature:
        // Endpoint halt is the one feature handled; a request for another feature or recipient
        // stalls.
        if (!in && to == Recipient::Endpoint && setup.wValue == sr::kFeatureEndpointHalt &&
            EndpointExistsLocked(static_cast<uint8_t>(setup.wIndex & 0xFF)))
        {
            m_halted[static_cast<uint8_t>(setup.wIndex & 0xFF)] = setup.bRequest == sr::kSetFeature;
            return ControlReply::Ack();
        }
        break;

    default:
        break;
    }
    return ControlReply::Stall();
}

// Answers one control transfer from start to finish; by the time it returns, the request is logged
// and the behaviours of newly opened pipes have been told.
ControlReply UsbDevice::Control(const SetupPacket& setup, std::span<const uint8_t> hostData)
{
    // Only a host-to-device request carries host data, and no more of it than wLength announces.
    std::span<const uint8_t> data = setup.DeviceToHost()
                                        ? std::span<const uint8_t>{}
                                        : hostData.first(std::min<size_t>(hostData.size(), setup.wLength));

    std::unique_lock lock(m_lock);
    std::optional<ScriptedAnswer> scripted;
    for (auto it = m_scripts.begin(); it != m_scripts.end(); ++it)
    {
        if (it->match.Matches(setup))
        {
            // Copied out because the entry may be erased just below; the break right after keeps
            // the loop from using the erased iterator.
            scripted = it->answer;
            if (it->remaining > 0 && --it->remaining == 0)
            {
                m_scripts.erase(it);
            }
            break;
        }
    }

    ControlReply reply;
    std::vector<PipeInfo> selected;
    // A scripted stall or replacement stands in for the whole request, so a scripted answer to
    // SET_CONFIGURATION changes no state. A Truncate script goes on to the normal answer and is
    // applied afterwards.
    if (scripted && scripted->kind == ScriptedAnswer::Kind::Stall)
    {
        reply = ControlReply::Stall();
    }
    else if (scripted && scripted->kind == ScriptedAnswer::Kind::Replace)
    {
        reply = ControlReply::Data(scripted->data);
    }
    else if (RequestHandler handler = FindHandlerLocked(setup))
    {
        // The handler may call the device, which would deadlock on a held lock. Other threads can
        // change the state meanwhile, so nothing looked up earlier is relied on afterwards except
        // local copies.
        lock.unlock();
        reply = handler(setup, data);
        lock.lock();
    }
    else if (setup.Type() == RequestType::Standard)
    {
        reply = StandardLocked(setup, selected);
    }
    else
    {
        reply = ControlReply::Stall();
    }

    if (reply.stall || !setup.DeviceToHost())
    {
        reply.data.clear();
    }
    else
    {
        // The reply never exceeds wLength, and a Truncate script can only shorten it further: an
        // 18-byte descriptor asked for with wLength 255 and truncated to 8 returns 8 bytes.
        size_t limit = setup.wLength;
        if (scripted && scripted->kind == ScriptedAnswer::Kind::Truncate)
        {
            limit = std::min(limit, scripted->length);
        }
        if (reply.data.size() > limit)
        {
            reply.data.resize(limit);
        }
    }

    // Logs the bytes that crossed the bus: the trimmed reply for a read, the host's data for a
    // write. Requests a handler makes itself are logged before the one that caused them.
    m_log.push_back({setup, setup.DeviceToHost() ? reply.data : Bytes(data.begin(), data.end()), reply.stall});

    // Gathered under the lock with shared ownership, then called after it is released, so
    // OnSelected may use the device and a behaviour removed meanwhile stays alive. Pipes without a
    // behaviour are left out.
    std::vector<std::pair<std::shared_ptr<EndpointBehaviour>, PipeInfo>> notify;
    for (const PipeInfo& pipe : selected)
    {
        auto it = m_behaviours.find(pipe.endpointAddress);
        if (it != m_behaviours.end())
        {
            notify.emplace_back(it->second, pipe);
        }
    }
    lock.unlock();
    for (auto& [behaviour, pipe] : notify)
    {
        behaviour->OnSelected(pipe);
    }
    return reply;
}

} // namespace sim::devices
