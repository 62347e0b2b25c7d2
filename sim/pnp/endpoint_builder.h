// The audio endpoint builder: what Windows does when an audio device's filter appears. It
// listens for KSCATEGORY_AUDIO device interfaces; for the "Wave" interface of a device it
// makes, below "\Registry\Machine\Software\Microsoft\Windows\CurrentVersion\MMDevices\Audio",
// one "Render" endpoint key per render-sink pin and one "Capture" endpoint key per
// capture-sink pin, each named by a braced lower-case GUID, with a "Properties" subkey that
// names the device ("{b3f8fa53-0004-438e-9003-51a46e139bfc},2" = "{1}." + the instance path,
// device ID in upper case, instance part as it is) and holds the endpoint's format in five
// values (PKEY_AudioEngine_DeviceFormat and the four format values that go with it).
//
// A device that already has its endpoints keeps them with their values, as Windows keeps
// the user's format: when the driver registers "Wave" again (it does so when its default
// rate changes) or the unit is plugged in again, nothing is rewritten; only endpoints the
// device lacks are added. Keys of other devices and stale keys are never touched.
//
// Announcements arrive in the thread that enabled the interface, often inside the driver's
// own registration, where the port may not be done with it yet; so they are queued and
// handled by ProcessArrivals, which Plug and Play calls after each request it sends (and a
// test may call at any time). Windows, too, builds endpoints some time after the arrival.
//
// The filter's pins come from a reader: on the machine, the port-class driver's registered
// subdevices (port_class_filter.h); in a test, a table. Thread safety: every member may be called from any thread at
// PASSIVE_LEVEL; ProcessArrivals by one thread at a time.
#pragma once

#include "platform/km/device_nodes.h"
#include "platform/registry/store.h"
#include "sim/pnp/endpoint_format.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sim::pnp
{

class EndpointBuilder
{
public:
    static constexpr std::u16string_view kAudioRoot =
        u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio";
    static constexpr std::u16string_view kDevicePathValue = u"{b3f8fa53-0004-438e-9003-51a46e139bfc},2";
    static constexpr std::u16string_view kDeviceFormatValue = u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0";
    // Every value that holds the endpoint's format, PKEY_AudioEngine_DeviceFormat first.
    static constexpr std::u16string_view kFormatValues[5] = {
        u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0", u"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0",
        u"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},3", u"{3d6e1656-2e50-4c4c-8d85-d0acae3c6c68},2",
        u"{3d6e1656-2e50-4c4c-8d85-d0acae3c6c68},3"};

    // The pins of the filter behind an interface; a failure leaves the device without
    // endpoints until the interface arrives again, which tries again.
    using FilterReader =
        std::function<NTSTATUS(const platform::km::DeviceInterface& filter, std::vector<EndpointPin>* pins)>;
    // Where the builder reports what it did (Plug and Play's log), one line each.
    using Logger = std::function<void(const std::string& line)>;

    explicit EndpointBuilder(platform::registry::Store& registry);
    ~EndpointBuilder(); // unsubscribes
    EndpointBuilder(const EndpointBuilder&) = delete;
    EndpointBuilder& operator=(const EndpointBuilder&) = delete;

    void SetFilterReader(FilterReader reader);
    void SetLogger(Logger logger);

    // Starts and stops listening for KSCATEGORY_AUDIO interfaces. Stop drops what is queued.
    void Listen();
    void Stop();

    // Handles the "Wave" arrivals queued since the last call, in order. An interface that is
    // no longer enabled, or whose device node is gone, is skipped.
    void ProcessArrivals();
    size_t PendingArrivals() const;

    struct Endpoint
    {
        bool capture = false;
        std::u16string name;  // the braced GUID naming the key
        bool created = false; // false: the device had it already
    };
    // The endpoints of the device with this instance path, made for `pins` where missing:
    // per direction, the device's existing endpoints (in key order) stand for its first pins,
    // and one key is made for each pin beyond them.
    std::vector<Endpoint> BuildEndpoints(std::u16string_view instancePath, const std::vector<EndpointPin>& pins);

    // The endpoint keys of one direction whose device path names this instance path (letter
    // case ignored, after the "{n}." prefix), in key order.
    std::vector<std::u16string> EndpointsOf(std::u16string_view instancePath, bool capture) const;

    // "{1}." + the instance path as Windows stores it there.
    static std::u16string DevicePathText(std::u16string_view instancePath);

private:
    struct Arrival
    {
        platform::km::DeviceInterface filter;
        std::u16string instancePath;
    };

    void OnInterface(const platform::km::DeviceInterface& changed, bool arrived);
    std::u16string NewEndpointName(std::u16string_view instancePath, bool capture, size_t index) const;
    void Log(const std::string& line) const;

    platform::registry::Store& m_registry;
    mutable std::mutex m_lock; // guards every member below
    FilterReader m_reader;
    Logger m_logger;
    int m_cookie = 0; // 0: not listening
    std::vector<Arrival> m_arrivals;
};

} // namespace sim::pnp
