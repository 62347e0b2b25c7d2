// The foreign audio device of `zolva-sim devices` and its scripted filter.
#include "tools/zolva-sim/foreign_audio_device.h"

#include "platform/km/device_nodes.h"
#include "platform/win32/device_io_knobs.h"
#include "sim/machine.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstring>
#include <vector>

namespace zolvasim
{

namespace
{

// Ends in a backslash so that an instance path can be appended as it is.
constexpr std::u16string_view kEnumRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
constexpr ULONG kPins = 2; // 0 render sink, 1 capture sink

// Appends the object's bytes as they lie in memory, so the type of the argument decides the
// length: a ULONG adds four bytes, a char16_t two. Use it only for plain data without pointers.
template <class T> void Put(std::vector<BYTE>& bytes, const T& value)
{
    const auto* first = reinterpret_cast<const BYTE*>(&value);
    bytes.insert(bytes.end(), first, first + sizeof(T));
}

// A multiple-item reply of one item.
template <class T> std::vector<BYTE> OneItem(const T& item)
{
    // The size field counts the 8-byte header as well as the item: for a 24-byte KSIDENTIFIER it
    // is 32, with a count of 1.
    std::vector<BYTE> bytes;
    Put(bytes, KSMULTIPLE_ITEM{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + sizeof(T)), 1});
    Put(bytes, item);
    return bytes;
}

// Each string ends in a null and one more null ends the list, as REG_MULTI_SZ requires. A list of
// just "A" gives A, 0, 0: six bytes.
std::vector<BYTE> MultiString(std::initializer_list<std::u16string_view> items)
{
    std::vector<BYTE> bytes;
    for (std::u16string_view item : items)
    {
        for (char16_t c : item)
            Put(bytes, c);
        Put(bytes, char16_t{0});
    }
    Put(bytes, char16_t{0});
    return bytes;
}

// The filter: KSPROPSETID_Pin GETs for the two pins, with the port's size protocol; everything
// else is a request it does not serve.
class ForeignFilter : public platform::win32::ScriptedDevice
{
public:
    NTSTATUS Control(ULONG code, const void* input, ULONG inputBytes, void* output, ULONG outputBytes,
                     ULONG* bytesReturned) override
    {
        // Zeroed because a short request fills only the KSPROPERTY part, which leaves PinId at 0.
        KSP_PIN request = {};
        if (code != IOCTL_KS_PROPERTY || inputBytes < sizeof(KSPROPERTY))
            return STATUS_INVALID_DEVICE_REQUEST;
        // A request between the two sizes is copied as a bare KSPROPERTY, so the copy never reads
        // past the caller's input.
        std::memcpy(&request, input, inputBytes < sizeof(request) ? sizeof(KSPROPERTY) : sizeof(request));
        // Flags are compared as a whole: a SET, basic support or a GET with a further flag is
        // refused.
        if (!IsEqualGUID(request.Property.Set, KSPROPSETID_Pin) || request.Property.Flags != KSPROPERTY_TYPE_GET)
            return STATUS_INVALID_DEVICE_REQUEST;
        std::vector<BYTE> value;
        // The pin count concerns the filter and needs no pin number, so a bare KSPROPERTY is
        // enough. The other properties need a full KSP_PIN, whose length is tested before its
        // PinId is used.
        if (request.Property.Id == KSPROPERTY_PIN_CTYPES)
            Put(value, kPins);
        else if (inputBytes < sizeof(KSP_PIN) || request.PinId >= kPins || !PinValue(request, &value))
            return STATUS_INVALID_DEVICE_REQUEST;
        const ULONG size = static_cast<ULONG>(value.size());
        // A caller without a buffer learns the size and asks again: for KSPROPERTY_PIN_CTYPES it
        // gets 4 and STATUS_BUFFER_OVERFLOW, then passes 4 bytes and receives the value.
        if (outputBytes == 0)
        {
            *bytesReturned = size;
            return STATUS_BUFFER_OVERFLOW;
        }
        // A buffer that is too short gets neither a part of the value nor its size.
        if (outputBytes < size)
            return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(output, value.data(), size);
        *bytesReturned = size;
        return STATUS_SUCCESS;
    }

private:
    static KSIDENTIFIER Identifier(const GUID& set, ULONG id)
    {
        KSIDENTIFIER identifier = {};
        identifier.Set = set;
        identifier.Id = id;
        return identifier;
    }

    static bool PinValue(const KSP_PIN& request, std::vector<BYTE>* value)
    {
        switch (request.Property.Id)
        {
        case KSPROPERTY_PIN_COMMUNICATION:
            Put(*value, static_cast<ULONG>(KSPIN_COMMUNICATION_SINK));
            return true;
        case KSPROPERTY_PIN_DATAFLOW:
            // The direction is the filter's view: data flows into it on the render pin and out of
            // it on the capture pin.
            Put(*value, static_cast<ULONG>(request.PinId == 0 ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT));
            return true;
        case KSPROPERTY_PIN_INTERFACES:
            *value = OneItem(Identifier(KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING));
            return true;
        case KSPROPERTY_PIN_MEDIUMS:
            *value = OneItem(Identifier(KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE));
            return true;
        case KSPROPERTY_PIN_DATARANGES: {
            KSDATARANGE_AUDIO range = {};
            // Covers the audio fields too, not just the embedded KSDATARANGE, so that a reader
            // takes in the channel, bit and rate limits.
            range.DataRange.FormatSize = sizeof(range);
            range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
            range.MaximumChannels = 2;
            range.MinimumBitsPerSample = 16;
            range.MaximumBitsPerSample = 16;
            range.MinimumSampleFrequency = 44100;
            range.MaximumSampleFrequency = 48000;
            *value = OneItem(range);
            return true;
        }
        case KSPROPERTY_PIN_CINSTANCES:
        case KSPROPERTY_PIN_GLOBALCINSTANCES:
            // One instance possible and none open. The answer is constant, as the filter keeps no
            // count.
            Put(*value, KSPIN_CINSTANCES{1, 0});
            return true;
        case KSPROPERTY_PIN_CATEGORY:
            Put(*value, request.PinId == 0 ? KSCATEGORY_RENDER : KSCATEGORY_CAPTURE);
            return true;
        case KSPROPERTY_PIN_NAME:
            *value = MultiString({request.PinId == 0 ? u"Speakers" : u"Line In"});
            // "Line In" comes back from MultiString as 7 characters and 2 nulls, 18 bytes; this
            // leaves 16.
            value->resize(value->size() - sizeof(char16_t)); // one string, one null
            return true;
        default:
            return false;
        }
    }
};

std::u16string Text(const UNICODE_STRING& text)
{
    // Length counts bytes, not characters, and the text need not end in a null.
    return std::u16string(text.Buffer, text.Length / sizeof(WCHAR));
}

} // namespace

ForeignAudioDevice::~ForeignAudioDevice()
{
    Unplug();
}

bool ForeignAudioDevice::Plug()
{
    // A second call changes nothing and reports success.
    if (m_plugged)
        return true;
    platform::km::SetDeviceNode(&m_pdo, platform::km::DeviceNodeInfo{{std::u16string(kHardwareId)},
                                                                     u"{7b200a10-0000-4000-8000-000000000001}",
                                                                     std::u16string(kInstancePath)});
    // Needs a booted machine: the registry written to is the current machine's.
    platform::registry::Store& registry = sim::Machine::Current()->Registry();
    const std::u16string key = std::u16string(kEnumRoot) + std::u16string(kInstancePath);
    registry.CreateKeyPath(key + u"\\Device Parameters");
    registry.SetValue(key, u"HardwareID", REG_MULTI_SZ,
                      MultiString({u"USB\\VID_7B20&PID_0A10&REV_0100&MI_00", kHardwareId}));
    registry.SetValue(
        key, u"CompatibleIDs", REG_MULTI_SZ,
        MultiString({u"USB\\Class_01&SubClass_01&Prot_00", u"USB\\Class_01&SubClass_01", u"USB\\Class_01"}));
    registry.SetString(key, u"DeviceDesc", kDescription);
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, u"Wave");
    // m_plugged is still false here, so Unplug would do nothing; the node is taken back directly.
    if (!NT_SUCCESS(IoRegisterDeviceInterface(&m_pdo, &KSCATEGORY_AUDIO, &reference, &m_link)))
    {
        platform::km::RemoveDeviceNode(&m_pdo);
        return false;
    }
    // The filter is in place before the interface is enabled, so whoever learns of the interface
    // can already open it.
    platform::win32::RegisterScriptedDevice(Text(m_link), std::make_shared<ForeignFilter>());
    // Set before the interface is enabled because Unplug, which undoes a failure there, returns at
    // once while this is false.
    m_plugged = true;
    if (!NT_SUCCESS(IoSetDeviceInterfaceState(&m_link, TRUE)))
    {
        Unplug();
        return false;
    }
    return true;
}

void ForeignAudioDevice::Unplug()
{
    if (!m_plugged)
        return;
    m_plugged = false;
    // The filter is found by the link's text, so this must come before the string is freed.
    platform::win32::UnregisterScriptedDevice(Text(m_link));
    platform::km::RemoveDeviceNode(&m_pdo);
    RtlFreeUnicodeString(&m_link);
    // Leaves no pointer to the freed buffer and gives a later Plug an empty string to start from.
    m_link = {};
}

} // namespace zolvasim
