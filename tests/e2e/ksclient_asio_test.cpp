// The client library end to end, from a user process in machine time, with the real driver on
// the default device: the finder finds and selects the device, its filter opens capture and
// render pins with the format the ASIO driver builds first for the device's bit depth, the
// shared blocks are allocated and mapped through the private set, the buffer event handed over,
// the pins stepped to RUN one state at a time, 10 s of half switches answered with output-ready,
// then stepped down and closed: the streams, the event's kernel reference, the mappings, the
// process's handles and the pool are back where they were.
#include "dev_info.h"

#include "driver/adapter/adapter.h"
#include "platform/clock/clock.h"
#include "platform/km/mdl.h"
#include "platform/km/object_manager.h"
#include "platform/km/pool.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"

#include <asio_shared.h>
#include <device_private.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

constexpr std::u16string_view kService = u"zolvamvk72rtaudio";
constexpr ULONG kHalfFrames = 256;
constexpr ULONG kRate = 48000;
constexpr platform::Ticks kStreamTicks = 10 * 1000 * platform::kTicksPerMillisecond;

// The pin format the ASIO driver builds: WAVEFORMATEXTENSIBLE, all channels of the direction,
// packed containers of `bits`, PCM.
WAVEFORMATEXTENSIBLE AsioWaveFormat(USHORT channels, ULONG rate, USHORT bits, USHORT validBits)
{
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = rate;
    format.Format.nBlockAlign = static_cast<USHORT>(channels * (bits / 8));
    format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
    format.Format.wBitsPerSample = bits;
    format.Format.cbSize = 22;
    format.Samples.wValidBitsPerSample = validBits != 0 ? validBits : bits;
    format.dwChannelMask = channels == 1 ? 4 : channels == 2 ? 3 : 0;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

// The shared block of `channels` buffers of `sampleType` on an open pin: the allocate-and-map
// SET with 16 bytes per channel, as the ASIO driver sends it, then the channel records.
std::vector<AsioChannelBufferInfo> AllocateBlock(CKsPin& pin, ULONG channels, ULONG sampleType)
{
    std::vector<BYTE> request(16 * size_t(channels), 0);
    const uint32_t head[2] = {channels, 2 * kHalfFrames};
    std::memcpy(request.data(), head, sizeof(head));
    for (ULONG i = 0; i < channels; ++i)
    {
        const AsioChannelRequest channel{sampleType, i};
        std::memcpy(request.data() + offsetof(AsioBufferRequest, Channels) + sizeof(channel) * i, &channel,
                    sizeof(channel));
    }
    std::vector<AsioChannelBufferInfo> records(channels);
    EXPECT_EQ(pin.SetPropertySimple(KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_ASIO_BUFFERS, nullptr, 0,
                                    request.data(), static_cast<ULONG>(request.size())),
              S_OK);
    EXPECT_EQ(pin.GetPropertySimple(KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_ASIO_BUFFERS, records.data(),
                                    static_cast<ULONG>(records.size() * sizeof(AsioChannelBufferInfo))),
              S_OK);
    return records;
}

volatile AsioBufferHeader* HeaderOf(const std::vector<AsioChannelBufferInfo>& records)
{
    return reinterpret_cast<volatile AsioBufferHeader*>(uintptr_t(records.at(0).UserHalf0) -
                                                        AsioShared::BlockHeaderBytes);
}

// One state at a time, from the pin's recorded state to `target`.
void StepTo(CKsPin& pin, KSSTATE target)
{
    while (pin.GetRecordedState() != target)
    {
        const KSSTATE current = pin.GetRecordedState();
        const KSSTATE next = static_cast<KSSTATE>(current + (target > current ? 1 : -1));
        ASSERT_EQ(pin.SetState(next), S_OK) << current << " -> " << next;
    }
}

TEST(KsClientAsio, FindSelectStreamTenSecondsAndCloseLeavesNothing)
{
    sim::Machine machine;
    ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
    NTSTATUS started = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo = machine.Pnp().PlugAndStart(sim::devices::models::DefaultUac20Duplex(), {}, &started);
    ASSERT_EQ(started, STATUS_SUCCESS);
    const std::u16string instance = machine.Pnp().InstancePath(pdo);
    platform::km::Process& host = machine.Kernel().CreateProcess("host");
    {
        platform::km::ProcessScope scope(host);
        CDevInfo finder(nullptr);
        ASSERT_TRUE(finder.Refresh());
        ASSERT_TRUE(finder.SelectDeviceById(instance.c_str()));
        const DEVINFO_RECORD* device = finder.GetSelectedDevice();
        ASSERT_NE(device, nullptr);
        CKsAudFilter2* filter = finder.GetFilter();
        ASSERT_EQ(filter, device->Filter);
        // The ASIO driver's bits are the render range's largest; its sample type follows them.
        const USHORT bits = static_cast<USHORT>(device->Render.MaximumBitsPerSample);
        ASSERT_EQ(bits, 24u);
        const ULONG sampleType = AsioShared::ASIOSTInt24LSB;
        const ULONG inputs = device->Capture.MaximumChannels;
        const ULONG outputs = device->Render.MaximumChannels;
        ASSERT_GT(inputs, 0u);
        ASSERT_GT(outputs, 0u);

        const ULONG handlesBefore = host.OpenHandleCount();
        const platform::km::PoolTagStats poolBefore = platform::km::Pool::Get().StatsFor(0);

        // The first try: packed containers of the device's bits.
        WAVEFORMATEXTENSIBLE captureFormat = AsioWaveFormat(static_cast<USHORT>(inputs), kRate, bits, bits);
        WAVEFORMATEXTENSIBLE renderFormat = AsioWaveFormat(static_cast<USHORT>(outputs), kRate, bits, bits);
        CKsAudPin* capture = filter->CreateCapturePin(&captureFormat.Format);
        ASSERT_NE(capture, nullptr);
        CKsAudPin* render = filter->CreateRenderPin(&renderFormat.Format);
        ASSERT_NE(render, nullptr);
        EXPECT_EQ(capture->GetRecordedState(), KSSTATE_STOP);

        const std::vector<AsioChannelBufferInfo> inputBuffers = AllocateBlock(*capture, inputs, sampleType);
        const std::vector<AsioChannelBufferInfo> outputBuffers = AllocateBlock(*render, outputs, sampleType);
        ASSERT_NE(inputBuffers.at(0).UserHalf0, 0u);
        ASSERT_NE(outputBuffers.at(0).UserHalf0, 0u);
        EXPECT_EQ(platform::km::UserMappingsOf(host).size(), 2u);
        volatile AsioBufferHeader* header = HeaderOf(inputBuffers);

        // The buffer event goes to the capture pin, inputs being active; the kernel holds it by a
        // reference of its own, which the test watches go.
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        AsioBufferEvent eventValue = AsioBufferEvent(reinterpret_cast<ULONG_PTR>(event));
        ASSERT_EQ(capture->SetPropertySimple(KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT, nullptr, 0,
                                             &eventValue, sizeof(eventValue)),
                  S_OK);
        PVOID eventObject = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(event, SYNCHRONIZE, *ExEventObjectType, KernelMode, &eventObject, nullptr),
                  STATUS_SUCCESS);
        AsioOutputDelay delay = 2; // 256 frames: four blocks of 64, k = log2(4)
        ASSERT_EQ(render->SetPropertySimple(KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_DELAY,
                                            nullptr, 0, &delay, sizeof(delay)),
                  S_OK);

        // Start as the ASIO driver does: both to PAUSE, then render and capture to RUN.
        ASSERT_NO_FATAL_FAILURE(StepTo(*render, KSSTATE_PAUSE));
        ASSERT_NO_FATAL_FAILURE(StepTo(*capture, KSSTATE_PAUSE));
        ASSERT_NO_FATAL_FAILURE(StepTo(*render, KSSTATE_RUN));
        ASSERT_NO_FATAL_FAILURE(StepTo(*capture, KSSTATE_RUN));

        // Every switch answered: silence into the host's output halves, then output-ready.
        const platform::Ticks begin = platform::Clock::Get().Now();
        ULONG wakes = 0;
        ULONG countsOtherThanOne = 0; // after the first wake, which may carry the start's switches
        ULONG repeatedHalves = 0;
        uint32_t lastHalf = 2;
        ULONG timeouts = 0;
        ULONG refused = 0;
        const ULONG halfBytes = kHalfFrames * 3;
        while (platform::Clock::Get().Now() - begin < kStreamTicks && timeouts == 0)
        {
            if (WaitForSingleObject(event, 1000) != WAIT_OBJECT_0)
            {
                ++timeouts;
                continue;
            }
            const uint32_t count = header->SwitchCount;
            header->SwitchCount = 0;
            ASSERT_EQ(header->ErrorStatus, 0u);
            const uint32_t half = header->CurrentHalf == 0 ? 1 : 0;
            if (wakes == 0)
                EXPECT_GE(count, 1u);
            else
                countsOtherThanOne += count != 1;
            repeatedHalves += half == lastHalf;
            lastHalf = half;
            ++wakes;
            for (const AsioChannelBufferInfo& buffer : outputBuffers)
                std::memset(reinterpret_cast<void*>(uintptr_t(half == 0 ? buffer.UserHalf0 : buffer.UserHalf1)), 0,
                            halfBytes);
            refused += render->SetPropertySimple(KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_READY,
                                                 nullptr, 0) != S_OK;
        }
        EXPECT_EQ(timeouts, 0u);
        EXPECT_EQ(refused, 0u);
        // 10 s of 256-frame halves at 48 kHz, each seen once.
        const ULONG expected = static_cast<ULONG>(kStreamTicks / (kHalfFrames * 10'000'000ull / kRate));
        EXPECT_NEAR(double(wakes), double(expected), 2.0);
        EXPECT_EQ(countsOtherThanOne, 0u);
        EXPECT_EQ(repeatedHalves, 0u);

        // Stop as the ASIO driver does, render first, one step at a time; release the event and
        // close the pins.
        ASSERT_NO_FATAL_FAILURE(StepTo(*render, KSSTATE_STOP));
        ASSERT_NO_FATAL_FAILURE(StepTo(*capture, KSSTATE_STOP));
        EXPECT_EQ(capture->SetPropertySimple(KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT_RELEASE,
                                             nullptr, 0, &eventValue, sizeof(eventValue)),
                  S_OK);
        capture->ClosePin();
        render->ClosePin();
        EXPECT_TRUE(CloseHandle(event));
        ReleaseKsCreatePinBinding(); // its module reference is a handle of the process

        EXPECT_EQ(platform::km::HeaderOf(eventObject)->ReferenceCount, 1) << "only the test's reference is left";
        ObDereferenceObject(eventObject);
        EXPECT_TRUE(platform::km::UserMappingsOf(host).empty());
        EXPECT_EQ(host.OpenHandleCount(), handlesBefore) << testing::PrintToString(host.DescribeHandles());
        const platform::km::PoolTagStats poolAfter = platform::km::Pool::Get().StatsFor(0);
        EXPECT_EQ(poolAfter.LiveBlocks, poolBefore.LiveBlocks);
        EXPECT_EQ(poolAfter.LiveBytes, poolBefore.LiveBytes);
        // The streams are gone: each direction takes a pin again (one instance at a time).
        CKsAudPin* again = filter->CreateRenderPin(&renderFormat.Format);
        EXPECT_EQ(again, render);
        if (again != nullptr)
            again->ClosePin();
        again = filter->CreateCapturePin(&captureFormat.Format);
        EXPECT_EQ(again, capture);
        if (again != nullptr)
            again->ClosePin();
        ReleaseKsCreatePinBinding();
    }
    EXPECT_EQ(host.OpenHandleCount(), 0u) << testing::PrintToString(host.DescribeHandles());
    machine.Kernel().EndProcess(host);
}

} // namespace
