// The pin tests' fixture: the test device started with the pin description (PinFilter()),
// its filter opened in a client process, and pin-create requests built as user mode lays
// them out (a KSPIN_CONNECT, then the data format).
#pragma once

#include "platform/km/pool.h"
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/port_class.h"
#include "sim/machine.h"
#include "tests/platform/portcls/portcls_rig.h"

#include <ksmedia.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace test
{

struct ConnectSpec
{
    ULONG pinId = 0;
    KSPIN_INTERFACE interface = {{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}};
    KSPIN_MEDIUM medium = {{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}};
    GUID major = KSDATAFORMAT_TYPE_AUDIO;
    GUID sub = KSDATAFORMAT_SUBTYPE_PCM;
    GUID specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    ULONG payloadBytes = 40;  // after the 64-byte header (a WAVEFORMATEXTENSIBLE's size)
    LONG formatSizeDelta = 0; // FormatSize = 64 + payloadBytes + delta
    UCHAR fill = 0x5A;        // the payload's bytes
};

// A data format: the KSDATAFORMAT header, then payloadBytes of `fill`.
inline std::vector<UCHAR> MakeFormat(const ConnectSpec& spec)
{
    std::vector<UCHAR> bytes(sizeof(KSDATAFORMAT) + spec.payloadBytes, spec.fill);
    KSDATAFORMAT header{};
    header.FormatSize = static_cast<ULONG>(static_cast<LONG>(bytes.size()) + spec.formatSizeDelta);
    header.MajorFormat = spec.major;
    header.SubFormat = spec.sub;
    header.Specifier = spec.specifier;
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

inline std::vector<UCHAR> MakeConnect(const ConnectSpec& spec)
{
    KSPIN_CONNECT connect{};
    connect.Interface = spec.interface;
    connect.Medium = spec.medium;
    connect.PinId = spec.pinId;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    std::vector<UCHAR> bytes(sizeof(connect));
    std::memcpy(bytes.data(), &connect, sizeof(connect));
    const std::vector<UCHAR> format = MakeFormat(spec);
    bytes.insert(bytes.end(), format.begin(), format.end());
    return bytes;
}

inline ULONG LiveBlocks(ULONG tag)
{
    return platform::km::Pool::Get().StatsFor(tag).LiveBlocks;
}

class PinFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        m_device.State().description = &PinFilter();
        ASSERT_EQ(m_device.Start(), STATUS_SUCCESS);
        ASSERT_EQ(m_device.State().installStatus, STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(OpenFilter(&m_filter));
    }
    void TearDown() override
    {
        for (HANDLE pin : m_pins)
            ZwClose(pin);
        if (m_filter != nullptr)
            platform::portcls::CloseFilter(m_filter);
    }

    // Opens a filter on the wave subdevice in the client process; the caller closes any but
    // m_filter.
    void OpenFilter(HANDLE* filter)
    {
        ASSERT_EQ(platform::portcls::OpenFilter(m_device.WaveLink(), GENERIC_READ | GENERIC_WRITE, filter),
                  STATUS_SUCCESS);
    }
    NTSTATUS Create(const ConnectSpec& spec, HANDLE* pin = nullptr, HANDLE filter = nullptr)
    {
        const std::vector<UCHAR> connect = MakeConnect(spec);
        return CreateRaw(connect.data(), static_cast<ULONG>(connect.size()), pin, filter);
    }
    NTSTATUS CreateRaw(const void* connect, ULONG bytes, HANDLE* pin = nullptr, HANDLE filter = nullptr)
    {
        HANDLE handle = nullptr;
        const NTSTATUS status = platform::portcls::CreatePin(filter != nullptr ? filter : m_filter, connect, bytes,
                                                             GENERIC_READ | GENERIC_WRITE, &handle);
        if (NT_SUCCESS(status))
            m_pins.push_back(handle);
        if (pin != nullptr)
            *pin = handle;
        return status;
    }
    // Closes a pin this fixture made.
    NTSTATUS Close(HANDLE pin)
    {
        std::erase(m_pins, pin);
        return ZwClose(pin);
    }

    // A property request: KSPROPERTY, or KSP_PIN when pinId is given.
    NTSTATUS Property(HANDLE target, const GUID& set, ULONG id, ULONG flags, void* value, ULONG valueBytes,
                      ULONG* bytes, const ULONG* pinId = nullptr)
    {
        KSP_PIN request{};
        request.Property.Set = set;
        request.Property.Id = id;
        request.Property.Flags = flags;
        if (pinId != nullptr)
            request.PinId = *pinId;
        return platform::portcls::SendProperty(
            target, &request, pinId != nullptr ? sizeof(KSP_PIN) : sizeof(KSPROPERTY), value, valueBytes, bytes);
    }

    sim::Machine m_machine;
    TestDevice m_device;
    platform::km::ProcessScope m_client{m_machine.Kernel().CreateProcess("client")};
    HANDLE m_filter = nullptr;
    std::vector<HANDLE> m_pins;
};

} // namespace test
