// SetupAPI over a machine with the real driver on two plugged units: the audio interfaces the
// port registered, their device paths (opened as user mode opens them), the devices' identifiers
// and descriptions, aliases in other classes, the size protocols and structure sizes, and sets
// as handles of the caller's process.
#include "driver/adapter/adapter.h"
#include "platform/km/device_nodes.h"
#include "platform/km/object_manager.h"
#include "platform/portcls/port_class.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <errhandlingapi.h>
#include <ksmedia.h>
#include <setupapi.h>
#include <winerror.h>
#include <winreg.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace
{

using platform::km::Process;
using platform::km::ProcessScope;

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
// Ends in a backslash, so EnumKey can append an instance path directly to form a device's registry
// key.
constexpr std::u16string_view kEnumRoot = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\";
// DIGCF_PRESENT limits a set to enabled interfaces. Without it a set also lists interfaces that
// were registered but never enabled, as the case table of the set test shows.
constexpr DWORD kFinderFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

// Turns a kernel symbolic link into the path form that SetupAPI returns, so the two can be
// compared as strings. The link must have at least four characters, because substr throws when its
// start lies past the end.
std::u16string UserForm(const std::u16string& kernelLink)
{
    // Both prefixes are four characters long, so only the second character changes and the rest of
    // the link is kept as it is.
    return u"\\\\?\\" + kernelLink.substr(4); // "\??\..." -> "\\?\..."
}

// The caller must fill in cbSize before a call. An element left at zero is refused with
// ERROR_INVALID_USER_BUFFER, which the size test checks on purpose.
SP_DEVICE_INTERFACE_DATA NewInterfaceData()
{
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    return data;
}

SP_DEVINFO_DATA NewDeviceData()
{
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    return data;
}

// Every interface of `interfaceClass` in the set, enumerated as the finder does: until FALSE,
// which must be the end of the list.
std::vector<SP_DEVICE_INTERFACE_DATA> Interfaces(HDEVINFO set, const GUID& interfaceClass,
                                                 SP_DEVINFO_DATA* device = nullptr)
{
    std::vector<SP_DEVICE_INTERFACE_DATA> found;
    for (DWORD index = 0;; ++index)
    {
        // A fresh element for each index, so cbSize is right and nothing from the previous element
        // is carried over.
        SP_DEVICE_INTERFACE_DATA data = NewInterfaceData();
        if (!SetupDiEnumDeviceInterfaces(set, device, &interfaceClass, index, &data))
        {
            // Any failure ends the loop. An error other than the end of the list is recorded as a
            // test failure, and the elements found so far are still returned.
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
            return found;
        }
        found.push_back(data);
    }
}

// The device path as the finder reads it: a 526-byte buffer, no required size, the device too.
std::u16string DevicePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data, SP_DEVINFO_DATA* device = nullptr)
{
    // The 526 bytes are a 4-byte cbSize and 522 bytes of path, which is 261 characters with the
    // terminator. The alignment is needed because the bytes are accessed through a structure
    // pointer.
    alignas(8) BYTE buffer[526] = {};
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer);
    // cbSize is the size of the structure's fixed part, not of the buffer. Passing 526 here would
    // be refused with ERROR_INVALID_USER_BUFFER.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    // On success this also fills `device` when one is given, and callers use that element for the
    // property and instance identifier calls. On failure the placeholder text equals no real path,
    // so the caller's comparison fails and shows it.
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof(buffer), nullptr, device))
        return u"<failed>";
    return detail->DevicePath;
}

// A property read in the finder's two steps: the size, then the bytes.
std::optional<std::vector<BYTE>> Property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property, DWORD* type)
{
    // The probe has no buffer and size 0, so the expected outcome is a failure with
    // ERROR_INSUFFICIENT_BUFFER and the byte count in `needed`. Anything else means there is no
    // value to read. No further SetupAPI call follows a failed probe, so the caller can still read
    // its error with GetLastError.
    DWORD needed = 0;
    if (SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, nullptr, 0, &needed) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return std::nullopt;
    std::vector<BYTE> bytes(needed);
    DWORD got = 0;
    // Only this second call receives `type`, so the caller's variable keeps its old value when the
    // property is missing.
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, type, bytes.data(), needed, &got))
        return std::nullopt;
    EXPECT_EQ(got, needed);
    return bytes;
}

// Copies the characters as raw bytes and adds no terminator. Callers that compare with a REG_SZ
// value append the null themselves.
std::vector<BYTE> TextBytes(std::u16string_view text)
{
    std::vector<BYTE> bytes(text.size() * sizeof(char16_t));
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// Builds the bytes of a REG_MULTI_SZ value: each string with its null, then one more null that
// ends the list. For example, "A" and "B" give A, 0, B, 0, 0, which is 5 characters or 10 bytes.
// An empty list gives a single null.
std::vector<BYTE> MultiString(const std::vector<std::u16string>& strings)
{
    std::u16string joined;
    for (const std::u16string& s : strings)
        joined += s + u'\0';
    joined += u'\0';
    return TextBytes(joined);
}

std::u16string InstanceId(HDEVINFO set, SP_DEVINFO_DATA& device)
{
    // This call counts its buffer in characters, including the terminator, while the detail and
    // property calls count in bytes.
    WCHAR buffer[201] = {};
    if (!SetupDiGetDeviceInstanceIdW(set, &device, buffer, 201, nullptr))
        return u"<failed>";
    return buffer;
}

// A device interface the test registers for a device (as a driver would), freed at the end.
class ExtraInterface
{
public:
    // Registers the interface and keeps the link that the call allocates. With `enable` false the
    // interface stays registered but inactive, which the tests need for sets built without
    // DIGCF_PRESENT and for aliases whose flags are 0.
    ExtraInterface(PDEVICE_OBJECT pdo, const GUID& interfaceClass, const char16_t* reference, bool enable)
    {
        UNICODE_STRING name;
        // The string only points at `reference` and copies nothing, which is enough because it is
        // used within the constructor alone.
        RtlInitUnicodeString(&name, reference);
        EXPECT_EQ(IoRegisterDeviceInterface(pdo, &interfaceClass, &name, &m_link), STATUS_SUCCESS);
        if (enable)
        {
            EXPECT_EQ(IoSetDeviceInterfaceState(&m_link, TRUE), STATUS_SUCCESS);
        }
    }
    // Releases only the link's text. The interface is neither disabled nor unregistered here, so
    // it stays on the test's machine.
    ~ExtraInterface() { RtlFreeUnicodeString(&m_link); }
    // A copy would hold the same buffer and free it a second time.
    ExtraInterface(const ExtraInterface&) = delete;
    ExtraInterface& operator=(const ExtraInterface&) = delete;

    // Length counts bytes without a terminator, so it is divided by the character size, and the
    // text is built from pointer and length.
    std::u16string Link() const { return std::u16string(m_link.Buffer, m_link.Length / sizeof(WCHAR)); }

private:
    UNICODE_STRING m_link{};
};

// A set closed at the end of the scope (when it is still open).
class Set
{
public:
    explicit Set(HDEVINFO set) : m_set(set) {}
    ~Set()
    {
        // A failed SetupDiGetClassDevsW returns INVALID_HANDLE_VALUE, and there is nothing to
        // destroy then. A set destroyed by hand must not be held here, because the second destroy
        // would fail this expectation.
        if (m_set != INVALID_HANDLE_VALUE)
        {
            EXPECT_TRUE(SetupDiDestroyDeviceInfoList(m_set));
        }
    }
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;
    // Lets a Set be passed directly to the SetupAPI calls and helpers. The handle is only lent,
    // and the Set still closes it.
    operator HDEVINFO() const { return m_set; }

private:
    HDEVINFO m_set;
};

// The driver on the default unit and on a class 1.0 unit, both started; the installer gave both
// a description and the first a friendly name. The test's thread runs in a user process, which
// must hold no handle at the end.
class SetupApi : public testing::Test
{
protected:
    // The driver is loaded before the units are plugged in. The registry values come after that,
    // because EnumKey needs the device object of a plugged unit to find its key.
    void SetUp() override
    {
        ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        first = machine.Pnp().PlugAndStart(sim::devices::models::DefaultUac20Duplex(), {}, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        second = machine.Pnp().PlugAndStart(sim::devices::models::Uac10FullSpeedDuplex(), {}, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(machine.Registry().SetString(EnumKey(first), u"DeviceDesc", u"MV-K72RT Audio"), STATUS_SUCCESS);
        // Only the first unit gets a friendly name, so the tests can also check how a missing
        // property is reported.
        ASSERT_EQ(machine.Registry().SetString(EnumKey(first), u"FriendlyName", u"Speakers (MV-K72RT Audio)"),
                  STATUS_SUCCESS);
        ASSERT_EQ(machine.Registry().SetString(EnumKey(second), u"DeviceDesc", u"USB Audio Device"), STATUS_SUCCESS);
        // Entered last, so loading, plugging and the registry writes run before the thread belongs
        // to the user process.
        scope.emplace(process);
    }

    void TearDown() override
    {
        // GoogleTest calls this after the test body's locals are gone, so sets held by a Set are
        // already closed when the handles are counted. It also runs when SetUp stopped early, and
        // resetting the empty optional then does nothing.
        scope.reset();
        EXPECT_EQ(process.OpenHandleCount(), 0u) << testing::PrintToString(process.DescribeHandles());
    }

    std::u16string EnumKey(PDEVICE_OBJECT pdo) { return std::u16string(kEnumRoot) + machine.Pnp().InstancePath(pdo); }

    // The tests rely on each unit having exactly one subdevice. With any other number the
    // placeholder matches no device path, so the comparisons fail with a readable text.
    std::u16string WaveLink(PDEVICE_OBJECT pdo)
    {
        std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
        return subdevices.size() == 1 ? subdevices[0].symbolicLink : u"<no single subdevice>";
    }

    // Declared first and so destroyed last, because the process reference, the scope and the
    // device objects below all depend on it.
    sim::Machine machine;
    Process& process = machine.Kernel().CreateProcess("app");
    // Optional, so that the thread enters the process in SetUp and leaves it in TearDown rather
    // than with the fixture's construction and destruction.
    std::optional<ProcessScope> scope;
    PDEVICE_OBJECT first = nullptr;
    PDEVICE_OBJECT second = nullptr;
};

TEST_F(SetupApi, TheFindersWalkReachesBothDevicesFiltersAndProperties)
{
    Set set(SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, kFinderFlags));
    ASSERT_NE(HDEVINFO(set), INVALID_HANDLE_VALUE);
    std::vector<SP_DEVICE_INTERFACE_DATA> interfaces = Interfaces(set, KSCATEGORY_AUDIO);
    ASSERT_EQ(interfaces.size(), 2u);

    using namespace std::string_literals;
    struct
    {
        PDEVICE_OBJECT pdo;
        std::u16string description;
        // Empty means the installer wrote no friendly name, and the read must then fail with
        // ERROR_INVALID_DATA.
        std::optional<std::u16string> friendlyName;
    } expected[] = {
        {first, u"MV-K72RT Audio", u"Speakers (MV-K72RT Audio)"s},
        {second, u"USB Audio Device", std::nullopt},
    };
    for (size_t i = 0; i < interfaces.size(); ++i) // in the order the port registered them
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(interfaces[i].InterfaceClassGuid, KSCATEGORY_AUDIO);
        EXPECT_EQ(interfaces[i].Flags, DWORD(SPINT_ACTIVE));

        SP_DEVINFO_DATA device = NewDeviceData();
        // One call yields both the path and the device element, and the identifier and property
        // checks below work on that element.
        const std::u16string path = DevicePath(set, interfaces[i], &device);
        EXPECT_EQ(path, UserForm(WaveLink(expected[i].pdo)));
        HANDLE filter = nullptr;
        // Opens the filter by the path exactly as SetupAPI returned it, which proves that the text
        // leads to a real device and does not merely look right.
        EXPECT_EQ(platform::portcls::OpenFilter(path, GENERIC_READ | GENERIC_WRITE, &filter), STATUS_SUCCESS);
        if (filter != nullptr)
        {
            EXPECT_EQ(platform::portcls::CloseFilter(filter), STATUS_SUCCESS);
        }

        EXPECT_EQ(InstanceId(set, device), machine.Pnp().InstancePath(expected[i].pdo));
        DWORD type = 0;
        // An unreadable property is an empty optional, which compares unequal to any vector, so a
        // failed read shows up here without a separate check.
        EXPECT_EQ(Property(set, device, SPDRP_HARDWAREID, &type),
                  MultiString(machine.Pnp().Identity(expected[i].pdo)->hardwareIds));
        EXPECT_EQ(type, DWORD(REG_MULTI_SZ));
        EXPECT_EQ(Property(set, device, SPDRP_DEVICEDESC, &type), TextBytes(expected[i].description + u'\0'));
        EXPECT_EQ(type, DWORD(REG_SZ));
        std::optional<std::vector<BYTE>> friendly = Property(set, device, SPDRP_FRIENDLYNAME, &type);
        if (expected[i].friendlyName)
        {
            EXPECT_EQ(friendly, TextBytes(*expected[i].friendlyName + u'\0'));
        }
        else
        {
            EXPECT_EQ(friendly, std::nullopt);
            // This is still the error of the probe inside Property. A Windows call added between
            // the two could replace it.
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
        }
    }
    // The served function's identifier is among the default unit's hardware identifiers.
    SP_DEVINFO_DATA device = NewDeviceData();
    // Called only to fill `device`. The path itself was checked in the loop.
    DevicePath(set, interfaces[0], &device);
    DWORD type = 0;
    std::optional<std::vector<BYTE>> ids = Property(set, device, SPDRP_HARDWAREID, &type);
    ASSERT_TRUE(ids);
    // Built with an explicit length, because a multi-string has nulls inside it and a plain
    // pointer would stop at the first one.
    std::u16string text(reinterpret_cast<const char16_t*>(ids->data()), ids->size() / sizeof(char16_t));
    // The s suffix keeps the trailing null as part of the searched text, so an identifier that
    // merely begins this way and continues does not match.
    EXPECT_NE(text.find(u"USB\\VID_7A1F&PID_51B7&MI_00\0"s), std::u16string::npos);
}

TEST_F(SetupApi, SizeProbesAndStructureSizesAreCheckedAsWindowsChecksThem)
{
    Set set(SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, kFinderFlags));
    ASSERT_NE(HDEVINFO(set), INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA wave = NewInterfaceData();
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 0, &wave));
    SP_DEVINFO_DATA device = NewDeviceData();
    ASSERT_NE(DevicePath(set, wave, &device), u"");
    const std::u16string path = UserForm(WaveLink(first));
    const std::u16string instance = machine.Pnp().InstancePath(first);
    // The path starts right after the 4-byte cbSize, even where padding makes the structure itself
    // larger. A path of 100 characters would need 4 + 101 * 2 = 206 bytes.
    const DWORD detailBytes = 4 + static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR));
    // The size of the literal includes its terminator: 14 characters and a null make 15 * 2 = 30
    // bytes.
    const DWORD descriptionBytes = static_cast<DWORD>(sizeof(u"MV-K72RT Audio"));

    // The fill pattern shows whether a call wrote to the buffer. The vector must not be resized
    // afterwards, because `detail` points into its storage.
    std::vector<BYTE> buffer(1024, 0xCC);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    using Call = std::function<BOOL(DWORD * required)>;
    struct Case
    {
        const char* what;
        Call call;
        DWORD error;    // ERROR_SUCCESS: the call succeeds
        DWORD required; // what *required holds after the call (0: not written)
    };
    // Makes a deferred detail call for the table below. The parameters are captured by value
    // because the call runs after this function has returned, while the set and buffer are shared
    // by reference. It is mutable because the API takes a non-const pointer to the copied
    // interface element.
    auto detailCall = [&](DWORD cbSize, bool withBuffer, DWORD size, SP_DEVICE_INTERFACE_DATA data, DWORD deviceSize) {
        return Call([&, cbSize, withBuffer, size, data, deviceSize](DWORD* required) mutable {
            // Refilled before each call, so that one case cannot leave bytes that another case
            // would mistake for its own output.
            std::fill(buffer.begin(), buffer.end(), BYTE(0xCC));
            detail->cbSize = cbSize;
            SP_DEVINFO_DATA out{};
            out.cbSize = deviceSize;
            return SetupDiGetDeviceInterfaceDetailW(set, &data, withBuffer ? detail : nullptr, size, required, &out);
        });
    };
    SP_DEVICE_INTERFACE_DATA badInterface = wave;
    badInterface.cbSize = sizeof(wave) + 4;
    // Its cbSize is correct and everything else is zero, so it can be refused only for not
    // belonging to the set.
    SP_DEVICE_INTERFACE_DATA notOfTheSet = NewInterfaceData();
    SP_DEVINFO_DATA badDevice = device;
    badDevice.cbSize = sizeof(SP_DEVINFO_DATA) + 1;
    // The fixed part is 8 bytes on a 64-bit target and 6 on a 32-bit one because of packing. The
    // "other target" case passes whichever value does not belong to this build.
    constexpr DWORD kDetail = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    constexpr DWORD kDevice = sizeof(SP_DEVINFO_DATA);
    // The errors follow a pattern. A wrong cbSize in an element that names something gives
    // ERROR_INVALID_PARAMETER, and one in a structure to be filled gives
    // ERROR_INVALID_USER_BUFFER. A buffer pointer and size that contradict each other also give
    // the latter. The required size is written only when the call succeeds or the buffer is merely
    // too small.
    const Case cases[] = {
        {"enumeration with cbSize 0",
         [&](DWORD*) {
             SP_DEVICE_INTERFACE_DATA data{};
             return SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 0, &data);
         },
         ERROR_INVALID_USER_BUFFER, 0},
        {"enumeration of an element with a bad cbSize",
         [&](DWORD*) {
             SP_DEVICE_INTERFACE_DATA data = NewInterfaceData();
             return SetupDiEnumDeviceInterfaces(set, &badDevice, &KSCATEGORY_AUDIO, 0, &data);
         },
         ERROR_INVALID_PARAMETER, 0},
        {"detail size probe", detailCall(kDetail, false, 0, wave, kDevice), ERROR_INSUFFICIENT_BUFFER, detailBytes},
        {"detail one byte short", detailCall(kDetail, true, detailBytes - 1, wave, kDevice), ERROR_INSUFFICIENT_BUFFER,
         detailBytes},
        {"detail that fits exactly", detailCall(kDetail, true, detailBytes, wave, kDevice), ERROR_SUCCESS, detailBytes},
        {"detail cbSize of the other target", detailCall(sizeof(void*) == 8 ? 6 : 8, true, 526, wave, kDevice),
         ERROR_INVALID_USER_BUFFER, 0},
        {"detail cbSize counting the whole buffer", detailCall(526, true, 526, wave, kDevice),
         ERROR_INVALID_USER_BUFFER, 0},
        {"detail buffer below the fixed part", detailCall(kDetail, true, 4, wave, kDevice), ERROR_INVALID_USER_BUFFER,
         0},
        {"no detail buffer but a size", detailCall(kDetail, false, 526, wave, kDevice), ERROR_INVALID_USER_BUFFER, 0},
        {"detail of an interface with a bad cbSize", detailCall(kDetail, true, 526, badInterface, kDevice),
         ERROR_INVALID_PARAMETER, 0},
        {"detail of an interface not of the set", detailCall(kDetail, true, 526, notOfTheSet, kDevice),
         ERROR_INVALID_PARAMETER, 0},
        {"detail into a device with a bad cbSize", detailCall(kDetail, true, 526, wave, kDevice - 4),
         ERROR_INVALID_USER_BUFFER, 0},
        {"property size probe",
         [&](DWORD* required) {
             return SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, nullptr, nullptr, 0, required);
         },
         ERROR_INSUFFICIENT_BUFFER, descriptionBytes},
        {"property one byte short",
         [&](DWORD* required) {
             return SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, nullptr, buffer.data(),
                                                      descriptionBytes - 1, required);
         },
         ERROR_INSUFFICIENT_BUFFER, descriptionBytes},
        {"property without a buffer but a size",
         [&](DWORD* required) {
             return SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, nullptr, nullptr, 64, required);
         },
         ERROR_INVALID_USER_BUFFER, 0},
        {"property of a device with a bad cbSize",
         [&](DWORD* required) {
             return SetupDiGetDeviceRegistryPropertyW(set, &badDevice, SPDRP_DEVICEDESC, nullptr, buffer.data(), 512,
                                                      required);
         },
         ERROR_INVALID_PARAMETER, 0},
        {"property the machine does not keep",
         [&](DWORD* required) {
             // A valid property code without a value gives ERROR_INVALID_DATA, unlike the next
             // case, where the code itself is out of range.
             return SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_MFG, nullptr, buffer.data(), 512, required);
         },
         ERROR_INVALID_DATA, 0},
        {"property code past the last",
         [&](DWORD* required) {
             return SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_MAXIMUM_PROPERTY, nullptr, buffer.data(), 512,
                                                      required);
         },
         ERROR_INVALID_REG_PROPERTY, 0},
        {"instance id size probe",
         [&](DWORD* required) { return SetupDiGetDeviceInstanceIdW(set, &device, nullptr, 0, required); },
         ERROR_INSUFFICIENT_BUFFER, static_cast<DWORD>(instance.size() + 1)},
        {"instance id without room for its null",
         [&](DWORD* required) {
             // The size is in characters and leaves out the terminator, so it is exactly one
             // short. The required size reported is the length plus one.
             return SetupDiGetDeviceInstanceIdW(set, &device, reinterpret_cast<LPWSTR>(buffer.data()),
                                                static_cast<DWORD>(instance.size()), required);
         },
         ERROR_INSUFFICIENT_BUFFER, static_cast<DWORD>(instance.size() + 1)},
        {"instance id of no device",
         [&](DWORD* required) {
             return SetupDiGetDeviceInstanceIdW(set, nullptr, reinterpret_cast<LPWSTR>(buffer.data()), 201, required);
         },
         ERROR_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases)
    {
        // Starts at 0 so that a call that leaves it alone can be told from one that reports a
        // size. The last error is cleared as well, so a stale code from the previous case cannot
        // pass for this one's.
        DWORD required = 0;
        SetLastError(ERROR_SUCCESS);
        const BOOL result = c.call(&required);
        EXPECT_EQ(result, c.error == ERROR_SUCCESS ? TRUE : FALSE) << c.what;
        if (c.error != ERROR_SUCCESS)
        {
            EXPECT_EQ(GetLastError(), c.error) << c.what;
        }
        EXPECT_EQ(required, c.required) << c.what;
    }
    // What the too-small buffers held is left as it was; what fits is the path, terminated.
    ASSERT_TRUE(detailCall(kDetail, true, detailBytes, wave, kDevice)(nullptr));
    // This also shows that the required size pointer may be null.
    EXPECT_EQ(std::u16string(detail->DevicePath), path);
    ASSERT_FALSE(detailCall(kDetail, true, detailBytes - 1, wave, kDevice)(nullptr));
    // Byte 4 is the first byte of the path. The four bytes before it are no evidence, because
    // detailCall writes cbSize there itself.
    EXPECT_EQ(buffer[4], BYTE(0xCC));
    // The size probe fills the device element all the same.
    SP_DEVINFO_DATA probed = NewDeviceData();
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &wave, nullptr, 0, nullptr, &probed));
    EXPECT_EQ(InstanceId(set, probed), instance);
}

TEST_F(SetupApi, ASetHoldsTheInterfacesOfItsClassPresenceAndDevice)
{
    // Interfaces are expected in registration order, so these two come after the ones the port
    // registered during SetUp.
    ExtraInterface render(first, KSCATEGORY_RENDER, u"Wave", true);
    ExtraInterface topology(first, KSCATEGORY_AUDIO, u"Topology", false); // registered, never enabled
    const std::u16string firstWave = UserForm(WaveLink(first));
    const std::u16string secondWave = UserForm(WaveLink(second));
    std::u16string secondInstance = machine.Pnp().InstancePath(second);
    // Lowers only the letters A to Z and leaves digits and separators alone. The string must
    // outlive the table below, which keeps a pointer to its characters.
    for (char16_t& c : secondInstance)
        c = (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;

    struct
    {
        const char* what;
        const GUID* setClass;
        const char16_t* enumerator;
        DWORD flags;
        // The class enumerated, which may differ from the class the set was built for.
        GUID walked;
        // Paths and flags are parallel lists: entry i of each describes the i-th interface of the
        // walk.
        std::vector<std::u16string> paths;
        std::vector<DWORD> interfaceFlags;
    } cases[] = {
        {"present audio interfaces",
         &KSCATEGORY_AUDIO,
         nullptr,
         kFinderFlags,
         KSCATEGORY_AUDIO,
         {firstWave, secondWave},
         {SPINT_ACTIVE, SPINT_ACTIVE}},
        {"audio interfaces, also those not enabled",
         &KSCATEGORY_AUDIO,
         nullptr,
         DIGCF_DEVICEINTERFACE,
         KSCATEGORY_AUDIO,
         {firstWave, secondWave, UserForm(topology.Link())},
         {SPINT_ACTIVE, SPINT_ACTIVE, 0}},
        {"present render interfaces",
         &KSCATEGORY_RENDER,
         nullptr,
         kFinderFlags,
         KSCATEGORY_RENDER,
         {UserForm(render.Link())},
         {SPINT_ACTIVE}},
        {"every class, walked for render",
         nullptr,
         nullptr,
         kFinderFlags | DIGCF_ALLCLASSES,
         KSCATEGORY_RENDER,
         {UserForm(render.Link())},
         {SPINT_ACTIVE}},
        {"one device, by its instance identifier in other letter case",
         &KSCATEGORY_AUDIO,
         secondInstance.c_str(),
         kFinderFlags,
         KSCATEGORY_AUDIO,
         {secondWave},
         {SPINT_ACTIVE}},
        {"an audio set walked for another class", &KSCATEGORY_AUDIO, nullptr, kFinderFlags, KSCATEGORY_CAPTURE, {}, {}},
        {"default interfaces only", &KSCATEGORY_AUDIO, nullptr, kFinderFlags | DIGCF_DEFAULT, KSCATEGORY_AUDIO, {}, {}},
    };
    for (const auto& c : cases)
    {
        Set set(SetupDiGetClassDevsW(c.setClass, c.enumerator, nullptr, c.flags));
        // A set without interfaces is still a valid handle. The last two cases expect success here
        // and an empty walk afterwards.
        ASSERT_NE(HDEVINFO(set), INVALID_HANDLE_VALUE) << c.what;
        std::vector<std::u16string> paths;
        std::vector<DWORD> flags;
        for (SP_DEVICE_INTERFACE_DATA& data : Interfaces(set, c.walked))
        {
            paths.push_back(DevicePath(set, data));
            flags.push_back(data.Flags);
        }
        EXPECT_EQ(paths, c.paths) << c.what;
        EXPECT_EQ(flags, c.interfaceFlags) << c.what;
    }

    // The walk of one device's interfaces.
    Set all(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE));
    std::vector<SP_DEVICE_INTERFACE_DATA> audio = Interfaces(all, KSCATEGORY_AUDIO);
    // Both wave interfaces and the topology one that was never enabled, because this set is built
    // without DIGCF_PRESENT.
    ASSERT_EQ(audio.size(), 3u);
    SP_DEVINFO_DATA secondDevice = NewDeviceData();
    // Index 1 is the second unit's wave interface, by registration order. The call is made for the
    // device element it fills.
    DevicePath(all, audio[1], &secondDevice);
    std::vector<SP_DEVICE_INTERFACE_DATA> ofSecond = Interfaces(all, KSCATEGORY_AUDIO, &secondDevice);
    ASSERT_EQ(ofSecond.size(), 1u);
    EXPECT_EQ(DevicePath(all, ofSecond[0]), secondWave);
    // The set does hold a render interface, but it belongs to the first unit, so the device filter
    // must drop it.
    EXPECT_TRUE(Interfaces(all, KSCATEGORY_RENDER, &secondDevice).empty());

    struct
    {
        const char* what;
        const GUID* setClass;
        DWORD flags;
        DWORD error;
    } refused[] = {
        {"a set of devices, not of interfaces", &KSCATEGORY_AUDIO, DIGCF_PRESENT, ERROR_INVALID_FLAGS},
        {"an unknown flag", &KSCATEGORY_AUDIO, kFinderFlags | 0x100, ERROR_INVALID_FLAGS},
        {"no class", nullptr, kFinderFlags, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : refused)
    {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(SetupDiGetClassDevsW(c.setClass, nullptr, nullptr, c.flags), INVALID_HANDLE_VALUE) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST_F(SetupApi, AnAliasIsTheSameDevicesInterfaceOfAnotherClassWithTheSameReference)
{
    // The lower-case reference here and the capitalized one below must both match the first unit's
    // wave interface, so the comparison has to ignore letter case.
    ExtraInterface render(first, KSCATEGORY_RENDER, u"wave", true);
    ExtraInterface capture(first, KSCATEGORY_CAPTURE, u"Wave", false);
    // The second unit has a render interface too, but with another reference string, so its wave
    // interface must find no alias.
    ExtraInterface renderTopology(second, KSCATEGORY_RENDER, u"Topology", true);
    Set set(SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, kFinderFlags));
    std::vector<SP_DEVICE_INTERFACE_DATA> audio = Interfaces(set, KSCATEGORY_AUDIO);
    ASSERT_EQ(audio.size(), 2u);

    struct
    {
        const char* what;
        // Index into `audio`: 0 is the first unit's wave interface and 1 the second's.
        size_t from;
        const GUID* aliasClass;
        DWORD error;
        std::u16string path;
        DWORD flags;
    } cases[] = {
        {"render, reference in other letter case", 0, &KSCATEGORY_RENDER, ERROR_SUCCESS, UserForm(render.Link()),
         SPINT_ACTIVE},
        {"capture, registered but not enabled", 0, &KSCATEGORY_CAPTURE, ERROR_SUCCESS, UserForm(capture.Link()), 0},
        {"its own class: itself", 0, &KSCATEGORY_AUDIO, ERROR_SUCCESS, UserForm(WaveLink(first)), SPINT_ACTIVE},
        {"another reference string only", 1, &KSCATEGORY_RENDER, ERROR_NO_SUCH_DEVICE_INTERFACE, u"", 0},
        {"another device's alias is not this one's", 1, &KSCATEGORY_CAPTURE, ERROR_NO_SUCH_DEVICE_INTERFACE, u"", 0},
    };
    for (const auto& c : cases)
    {
        SP_DEVICE_INTERFACE_DATA alias = NewInterfaceData();
        SetLastError(ERROR_SUCCESS);
        const BOOL found = SetupDiGetDeviceInterfaceAlias(set, &audio[c.from], c.aliasClass, &alias);
        EXPECT_EQ(found, c.error == ERROR_SUCCESS ? TRUE : FALSE) << c.what;
        if (!found)
        {
            EXPECT_EQ(GetLastError(), c.error) << c.what;
            // Without an alias the output element names no interface, so the checks below do not
            // apply.
            continue;
        }
        EXPECT_EQ(alias.InterfaceClassGuid, *c.aliasClass) << c.what;
        EXPECT_EQ(alias.Flags, c.flags) << c.what;
        // The alias joined the set: its detail and its device are the set's.
        SP_DEVINFO_DATA device = NewDeviceData();
        EXPECT_EQ(DevicePath(set, alias, &device), c.path) << c.what;
        // Compares with the first unit because each case that succeeds starts from index 0. A
        // successful case for the second unit would need its own expected device here.
        EXPECT_EQ(InstanceId(set, device), machine.Pnp().InstancePath(first)) << c.what;
    }

    SP_DEVICE_INTERFACE_DATA alias{};
    // A render alias does exist for this interface, so the wrong size of the output element is the
    // only reason to refuse the call.
    alias.cbSize = sizeof(alias) - 4;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceAlias(set, &audio[0], &KSCATEGORY_RENDER, &alias));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
}

TEST_F(SetupApi, SetsAreHandlesOfTheCallersProcessDestroyedOnce)
{
    // Held as a raw handle, not in a Set, because this test destroys it by hand and then expects a
    // second destroy to fail.
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, kFinderFlags);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    // The mask takes bits 0, 1 and 31. The two low bits are zero in a multiple of 4, and the top
    // bit marks kernel handles.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(set) & 0x80000003u, 0u); // a user handle, a multiple of 4
    EXPECT_EQ(process.OpenHandleCount(), 1u);
    SP_DEVICE_INTERFACE_DATA data = NewInterfaceData();
    {
        Process& other = machine.Kernel().CreateProcess("other");
        // The thread belongs to the other process until the end of this block, where the same
        // handle value names no set.
        ProcessScope elsewhere(other);
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 0, &data));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
    // A key is not a set, and is not closed as one.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(reinterpret_cast<HDEVINFO>(key)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The close succeeds only if the refused destroy above left the key open.
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // Success here also shows that the attempt from the other process did not close the set.
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(process.OpenHandleCount(), 0u);
    // The three handles are the set just destroyed, the value that marks a failed creation, and
    // null. `data` still has a valid cbSize, so only the handle can be at fault.
    for (HDEVINFO gone : {set, INVALID_HANDLE_VALUE, HDEVINFO(nullptr)})
    {
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(gone, nullptr, &KSCATEGORY_AUDIO, 0, &data));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetupDiDestroyDeviceInfoList(gone));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
}

} // namespace
