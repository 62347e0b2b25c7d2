// A foreign audio device for `zolva-sim devices`: another vendor's USB audio function that no
// driver of ours serves, as the machine's Plug and Play would show it (a device node, its Enum
// key with hardware and compatible identifiers and a description, and an enabled "Wave"
// interface in KSCATEGORY_AUDIO), whose filter is scripted: one render-sink and one
// capture-sink pin of 2 channels, 16 bits, 44100 to 48000 Hz, answering the pin properties a
// client reads. Plugged on the running machine; unplugged before the machine's teardown.
#pragma once

#include <wdm.h>

#include <memory>
#include <string>

namespace zolvasim
{

class ForeignAudioDevice
{
public:
    static constexpr std::u16string_view kHardwareId = u"USB\\VID_7B20&PID_0A10&MI_00";
    static constexpr std::u16string_view kInstancePath = u"USB\\VID_7B20&PID_0A10&MI_00\\7&1f2e3d4c&0&0000";
    static constexpr std::u16string_view kDescription = u"USB Audio Device";

    ForeignAudioDevice() = default;
    ~ForeignAudioDevice(); // Unplug
    ForeignAudioDevice(const ForeignAudioDevice&) = delete;
    ForeignAudioDevice& operator=(const ForeignAudioDevice&) = delete;

    // Makes the node, the Enum key and the interface, and registers the filter at its path.
    // False (nothing left behind) when the interface cannot be registered.
    bool Plug();
    void Unplug();

private:
    DEVICE_OBJECT m_pdo{}; // names the node; never looked through
    UNICODE_STRING m_link{};
    bool m_plugged = false;
};

} // namespace zolvasim
