// Requests on the "Wave" filter as user mode sends them: the filter opened by its symbolic
// link through the port-class driver's control side, and property requests routed by the
// port into the driver's handlers (the driver's private sample-rate property, the volume and
// mute nodes). Every call runs on the caller's thread, at PASSIVE_LEVEL.
#pragma once

#include <portcls.h>

#include <device_private.h>

#include <optional>
#include <string>
#include <vector>

namespace zolvasim
{

// An open filter handle, closed when it goes.
class FilterHandle
{
public:
    FilterHandle() = default;
    ~FilterHandle() { Close(); }
    FilterHandle(const FilterHandle&) = delete;
    FilterHandle& operator=(const FilterHandle&) = delete;

    NTSTATUS Open(const std::u16string& symbolicLink);
    void Close();
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle = nullptr;
};

NTSTATUS GetSampleRate(HANDLE filter, DeviceSampleRateInfo* info);
// SET: the rate goes in the instance, as the driver reads it.
NTSTATUS SetSampleRate(HANDLE filter, ULONG rate);

// One channel of a volume node, in 1/65536 dB.
struct VolumeChannel
{
    LONG channel = 0;
    NTSTATUS status = STATUS_SUCCESS; // of the GET
    LONG level = 0;
    LONG minimum = 0;
    LONG maximum = 0;
    ULONG step = 0;
};

struct NodeValue
{
    ULONG node = 0;
    bool volume = false;              // else mute
    NTSTATUS status = STATUS_SUCCESS; // of basic support (volume) or the GET (mute)
    std::vector<VolumeChannel> channels;
    bool muted = false;
};

// The volume and mute nodes of the description, read through the filter: a volume node's
// channels and ranges from its basic support, then each channel's level; a mute node's state.
std::vector<NodeValue> ReadNodeValues(HANDLE filter, const PCFILTER_DESCRIPTOR& description);

// A Kernel Streaming level as people read it: "-6.00 dB", "-inf dB" for silence.
std::string Decibels(LONG level);

// "0xC000000D" and, where known, the status's name.
std::string StatusName(NTSTATUS status);

} // namespace zolvasim
