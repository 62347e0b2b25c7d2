// The user library's KsCreatePin, bound as the client library binds it (system directory,
// "ksuser.dll", GetProcAddress), against the real driver's "Wave" filter opened in a user
// process: a render pin with a format the pin takes opens in the stop state; refusals come
// back as the Win32 codes of the kernel's statuses; the block's length is measured by the
// format's FormatSize.
#include "driver/adapter/adapter.h"
#include "platform/km/kernel.h"
#include "platform/portcls/port_class.h"
#include "sim/audio/audio_engine.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"
#include "sim/pnp/endpoint_format.h"

#include <windows.h>

#include <ks.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

namespace km = platform::km;
using KsCreatePinRoutine = DWORD(WINAPI*)(HANDLE, PKSPIN_CONNECT, ACCESS_MASK, PHANDLE);

class KsUser : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, u"zolvamvk72rtaudio"), STATUS_SUCCESS);
        NTSTATUS started = STATUS_UNSUCCESSFUL;
        PDEVICE_OBJECT pdo = machine.Pnp().PlugAndStart(sim::devices::models::DefaultUac20Duplex(), {}, &started);
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(started, STATUS_SUCCESS);
        const std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
        ASSERT_EQ(subdevices.size(), 1u);
        for (const sim::pnp::EndpointPin& pin : sim::pnp::EndpointPinsOf(*subdevices[0].description))
        {
            if (!pin.capture)
                render = pin;
        }
        ASSERT_EQ(platform::portcls::OpenFilter(subdevices[0].symbolicLink, GENERIC_READ | GENERIC_WRITE, &filter),
                  STATUS_SUCCESS);

        WCHAR path[MAX_PATH] = {};
        ASSERT_NE(GetSystemDirectoryW(path, MAX_PATH), 0u);
        ASSERT_TRUE(PathAppendW(path, u"ksuser.dll"));
        module = LoadLibraryW(path);
        ASSERT_NE(module, nullptr);
        createPin = reinterpret_cast<KsCreatePinRoutine>(GetProcAddress(module, "KsCreatePin"));
        ASSERT_NE(createPin, nullptr);
    }
    void TearDown() override
    {
        if (module != nullptr)
        {
            EXPECT_TRUE(FreeLibrary(module));
        }
        if (filter != nullptr)
        {
            EXPECT_TRUE(CloseHandle(filter));
        }
        EXPECT_EQ(client.OpenHandleCount(), 0u) << testing::PrintToString(client.DescribeHandles());
    }

    // The connect block of the render pin with the format the pin's range allows at most.
    std::vector<uint8_t> Connect(const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM) const
    {
        const sim::pnp::EndpointFormat chosen = sim::pnp::ChooseEndpointFormat(render);
        sim::audio::StreamFormat format{chosen.channels, chosen.containerBits, chosen.validBits, chosen.rate};
        format.subFormat = subFormat;
        return sim::audio::AudioEngine::PinConnect(render.pinId, format);
    }

    static KSPIN_CONNECT* Header(std::vector<uint8_t>& block) { return reinterpret_cast<KSPIN_CONNECT*>(block.data()); }
    static KSDATAFORMAT* Format(std::vector<uint8_t>& block)
    {
        return reinterpret_cast<KSDATAFORMAT*>(block.data() + sizeof(KSPIN_CONNECT));
    }

    sim::Machine machine;
    km::Process& client = machine.Kernel().CreateProcess("asio host");
    km::ProcessScope scope{client};
    sim::pnp::EndpointPin render;
    HANDLE filter = nullptr;
    HMODULE module = nullptr;
    KsCreatePinRoutine createPin = nullptr;
};

TEST_F(KsUser, ARenderPinOpensInTheStopState)
{
    std::vector<uint8_t> block = Connect();
    HANDLE pin = nullptr;
    ASSERT_EQ(createPin(filter, Header(block), GENERIC_READ | GENERIC_WRITE, &pin), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(pin, nullptr);

    platform::portcls::PinStream view;
    ASSERT_EQ(platform::portcls::GetPinStream(pin, &view), STATUS_SUCCESS);
    EXPECT_FALSE(view.capture);
    EXPECT_EQ(view.pinId, render.pinId);
    view = {};
    KSPROPERTY property{};
    property.Set = KSPROPSETID_Connection;
    property.Id = KSPROPERTY_CONNECTION_STATE;
    property.Flags = KSPROPERTY_TYPE_GET;
    KSSTATE state = KSSTATE_RUN;
    ULONG returned = 0;
    EXPECT_EQ(platform::portcls::SendProperty(pin, &property, sizeof(property), &state, sizeof(state), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_STOP);

    // The pin takes one instance: a second one is refused until the first is closed.
    HANDLE second = nullptr;
    EXPECT_EQ(createPin(filter, Header(block), GENERIC_READ | GENERIC_WRITE, &second),
              static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(CloseHandle(pin));
    ASSERT_EQ(createPin(filter, Header(block), GENERIC_READ | GENERIC_WRITE, &second),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(CloseHandle(second));
}

TEST_F(KsUser, RefusalsComeBackAsWin32Codes)
{
    struct Case
    {
        const char* name;
        void (*spoil)(std::vector<uint8_t>& block, HANDLE* filter);
        DWORD error;
    };
    const Case cases[] = {
        {"a sub-format no range has",
         [](std::vector<uint8_t>& b, HANDLE*) { Format(b)->SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG; }, ERROR_NO_MATCH},
        {"a pin id past the pins", [](std::vector<uint8_t>& b, HANDLE*) { Header(b)->PinId = 99; },
         ERROR_INVALID_PARAMETER},
        {"a medium the pin does not list", [](std::vector<uint8_t>& b, HANDLE*) { Header(b)->Medium.Id = 5; },
         ERROR_NO_MATCH},
        // The block is measured by FormatSize: 32 bytes of format are fewer than a data format
        // header, whatever the block holds behind them.
        {"a FormatSize short of a data format", [](std::vector<uint8_t>& b, HANDLE*) { Format(b)->FormatSize = 32; },
         ERROR_INSUFFICIENT_BUFFER},
        {"a handle that is no filter", [](std::vector<uint8_t>&, HANDLE* f) { *f = reinterpret_cast<HANDLE>(0x7FF0); },
         ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> block = Connect();
        HANDLE target = filter;
        c.spoil(block, &target);
        HANDLE pin = nullptr;
        EXPECT_EQ(createPin(target, Header(block), GENERIC_READ | GENERIC_WRITE, &pin), c.error);
        EXPECT_EQ(pin, nullptr);
        EXPECT_EQ(client.OpenHandleCount(), 2u); // the filter and the module, nothing more
    }
}

} // namespace
