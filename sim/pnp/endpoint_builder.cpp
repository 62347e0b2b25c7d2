/*
 * Turns arrivals of audio filters into endpoint keys in the registry. The interface callback only
 * filters an arrival and queues it with its instance path; ProcessArrivals later takes the whole
 * queue, drops entries whose interface or device node has gone, has the reader fetch the pins and
 * hands them to BuildEndpoints. That method pairs pins with keys already tagged with the device's
 * path and makes keys for the rest. m_lock covers the queue, the cookie and both callbacks, and is
 * released before a reader or logger runs, so these may call the builder again.
 */
#include "sim/pnp/endpoint_builder.h"

#include "platform/registry/names.h"
#include "sim/pnp/derived_guid.h"
#include "sim/pnp/wide_text.h"

#include <ksmedia.h>

#include <algorithm>

namespace sim::pnp
{

namespace
{

std::u16string FlowKey(bool capture)
{
    return std::u16string(EndpointBuilder::kAudioRoot) + (capture ? u"\\Capture" : u"\\Render");
}

// The instance path a device-path value names: the text after a "{...}." prefix, or all of it.
std::u16string_view PathOfDevicePathValue(std::u16string_view value)
{
    // In "{1}.USB\X\7" the dot is at index 3, so the result starts at index 4: "USB\X\7". The view
    // points into the caller's text, which must outlive it.
    if (!value.empty() && value.front() == u'{')
    {
        const size_t stop = value.find(u'.');
        // A brace with no dot after it names no device; the empty result matches no real instance
        // path.
        if (stop == std::u16string_view::npos)
            return {};
        return value.substr(stop + 1);
    }
    return value;
}

// Valid bits come before container bits: 20-bit stereo reads "2 ch 20/24 bit 48000 Hz".
std::string Describe(const EndpointFormat& format)
{
    return std::to_string(format.channels) + " ch " + std::to_string(format.validBits) + "/" +
           std::to_string(format.containerBits) + " bit " + std::to_string(format.rate) + " Hz";
}

} // namespace

EndpointBuilder::EndpointBuilder(platform::registry::Store& registry) : m_registry(registry)
{
    // Windows has both flow keys from its installation on, endpoints or not; a driver that
    // looks for its endpoints relies on finding them.
    m_registry.CreateKeyPath(FlowKey(false));
    m_registry.CreateKeyPath(FlowKey(true));
}

EndpointBuilder::~EndpointBuilder()
{
    Stop();
}

void EndpointBuilder::SetFilterReader(FilterReader reader)
{
    std::lock_guard guard(m_lock);
    m_reader = std::move(reader);
}

void EndpointBuilder::SetLogger(Logger logger)
{
    std::lock_guard guard(m_lock);
    m_logger = std::move(logger);
}

void EndpointBuilder::Listen()
{
    {
        std::lock_guard guard(m_lock);
        if (m_cookie != 0)
            return;
    }
    // m_lock is not held while subscribing, because OnInterface takes the same non-recursive
    // mutex.
    const int cookie = platform::km::SubscribeDeviceInterfaces(
        [this](const platform::km::DeviceInterface& changed, bool arrived) { OnInterface(changed, arrived); });
    std::lock_guard guard(m_lock);
    m_cookie = cookie;
}

// Taking the cookie and zeroing it under the lock makes a second Stop, such as the destructor's,
// do nothing, and makes a callback already under way discard its arrival in OnInterface.
void EndpointBuilder::Stop()
{
    int cookie = 0;
    {
        std::lock_guard guard(m_lock);
        cookie = m_cookie;
        m_cookie = 0;
        m_arrivals.clear();
    }
    if (cookie != 0)
        platform::km::UnsubscribeDeviceInterfaces(cookie);
}

void EndpointBuilder::OnInterface(const platform::km::DeviceInterface& changed, bool arrived)
{
    if (!arrived || !IsEqualGUID(changed.interfaceClass, KSCATEGORY_AUDIO) ||
        !platform::registry::EqualNames(changed.referenceString, u"Wave"))
        return;
    std::optional<platform::km::DeviceNodeInfo> node = platform::km::GetDeviceNode(changed.pdo);
    if (!node)
        return;
    std::lock_guard guard(m_lock);
    if (m_cookie != 0)
        m_arrivals.push_back(Arrival{changed, node->instancePath});
}

size_t EndpointBuilder::PendingArrivals() const
{
    std::lock_guard guard(m_lock);
    return m_arrivals.size();
}

void EndpointBuilder::ProcessArrivals()
{
    std::vector<Arrival> arrivals;
    FilterReader reader;
    {
        std::lock_guard guard(m_lock);
        // The swap empties the queue in one step, so arrivals announced while the reader runs wait
        // for the next call instead of changing the list being walked.
        arrivals.swap(m_arrivals);
        reader = m_reader;
    }
    for (const Arrival& arrival : arrivals)
    {
        const std::vector<platform::km::DeviceInterface> present = platform::km::GetDeviceInterfaces();
        const bool enabled = std::any_of(present.begin(), present.end(), [&](const platform::km::DeviceInterface& i) {
            return i.enabled && platform::registry::EqualNames(i.symbolicLink, arrival.filter.symbolicLink);
        });
        if (!enabled || !platform::km::GetDeviceNode(arrival.filter.pdo))
            continue;
        std::vector<EndpointPin> pins;
        // An unset reader counts as a failure; the arrival is then logged and dropped, not queued
        // again.
        const NTSTATUS status = reader ? reader(arrival.filter, &pins) : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status))
        {
            char code[16];
            std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(status));
            Log("ENDPOINTS " + Narrow(arrival.instancePath) + ": filter not read (" + code + ")");
            continue;
        }
        BuildEndpoints(arrival.instancePath, pins);
    }
}

// Splits at the last backslash: "usb\vid_7a1f\ab1" becomes "{1}.USB\VID_7A1F\ab1". Text without a
// backslash is copied unchanged after the prefix.
std::u16string EndpointBuilder::DevicePathText(std::u16string_view instancePath)
{
    // Windows stores the device ID part upper case and the instance part as it is.
    const size_t split = instancePath.rfind(u'\\');
    std::u16string text = u"{1}.";
    for (size_t i = 0; i < instancePath.size(); ++i)
        text += (split != std::u16string_view::npos && i < split) ? platform::registry::Upcase(instancePath[i])
                                                                  : instancePath[i];
    return text;
}

std::vector<std::u16string> EndpointBuilder::EndpointsOf(std::u16string_view instancePath, bool capture) const
{
    std::vector<std::u16string> names;
    const std::u16string flow = FlowKey(capture);
    for (const std::u16string& name : m_registry.SubkeyNames(flow))
    {
        std::optional<std::u16string> value =
            m_registry.GetString(flow + u"\\" + name + u"\\Properties", kDevicePathValue);
        if (value && platform::registry::EqualNames(PathOfDevicePathValue(*value), instancePath))
            names.push_back(name);
    }
    return names;
}

// Derives the name from direction, path, pin index and attempt number. The path is upper-cased so
// that its spelling does not matter, just as EndpointsOf ignores case. If the key exists already,
// perhaps under another device, the next attempt number gives a different text to derive from.
std::u16string EndpointBuilder::NewEndpointName(std::u16string_view instancePath, bool capture, size_t index) const
{
    std::u16string upper(instancePath);
    for (char16_t& c : upper)
        c = platform::registry::Upcase(c);
    const std::u16string flow = FlowKey(capture);
    for (unsigned attempt = 0;; ++attempt)
    {
        std::u16string name = DerivedGuidText(u"endpoint|" + flow + u"|" + upper + u"|" + Widen(std::to_string(index)) +
                                              u"|" + Widen(std::to_string(attempt)));
        if (!m_registry.KeyExists(flow + u"\\" + name))
            return name;
    }
}

std::vector<EndpointBuilder::Endpoint> EndpointBuilder::BuildEndpoints(std::u16string_view instancePath,
                                                                       const std::vector<EndpointPin>& pins)
{
    std::vector<Endpoint> endpoints;
    for (bool capture : {false, true})
    {
        // Read once before any key is made, so new keys do not shift the pairing. With one
        // existing render key and two render pins, the first pin takes existing[0] and the second,
        // at index 1, gets a new key.
        std::vector<std::u16string> existing = EndpointsOf(instancePath, capture);
        size_t index = 0;
        for (const EndpointPin& pin : pins)
        {
            if (pin.capture != capture)
                continue;
            if (index < existing.size())
            {
                endpoints.push_back(Endpoint{capture, existing[index], false});
                ++index;
                continue;
            }
            const std::u16string name = NewEndpointName(instancePath, capture, index);
            const std::u16string properties = FlowKey(capture) + u"\\" + name + u"\\Properties";
            const EndpointFormat format = ChooseEndpointFormat(pin);
            const devices::Bytes bytes = EncodeFormatValue(format);
            m_registry.CreateKeyPath(properties);
            // EndpointsOf finds the device's keys by this value alone; without it the next arrival
            // would make a second set of endpoints.
            m_registry.SetString(properties, kDevicePathValue, DevicePathText(instancePath));
            for (std::u16string_view value : kFormatValues)
                m_registry.SetValue(properties, value, REG_BINARY, bytes);
            Log(std::string("ENDPOINT ") + (capture ? "Capture " : "Render ") + Narrow(name) + " " +
                Narrow(instancePath) + " pin " + std::to_string(pin.pinId) + ": " + Describe(format));
            endpoints.push_back(Endpoint{capture, name, true});
            ++index;
        }
    }
    return endpoints;
}

// The logger is copied under the lock and called outside it, so it may take its own locks without
// risking a deadlock here.
void EndpointBuilder::Log(const std::string& line) const
{
    Logger logger;
    {
        std::lock_guard guard(m_lock);
        logger = m_logger;
    }
    if (logger)
        logger(line);
}

} // namespace sim::pnp
