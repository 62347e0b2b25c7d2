// The private property set on the pins and the kernel ASIO pump, between the recording adapter and
// port of the stream tests: the checks of ids 0 to 4 on what user mode sends, the event held by
// the host process's handle, the half switches of render only and of capture with render (the
// same whichever render pump takes the host's answer), the capture split at a half's end,
// answers to late signals, and the read offset after R passes W.
#include "driver/miniport/miniport_property_handlers.h"
#include "platform/km/mdl.h"
#include "platform/km/object_manager.h"
#include "tests/driver/miniport/stream_fixture.h"
#include "tests/support/kernel_threads.h"

#include <asio_shared.h>
#include <device_private.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace
{

using platform::km::Process;
using platform::km::ProcessScope;

constexpr ULONG kHalfFrames = 64;

// ---- Requests as the port hands them to the pin handler ----

std::vector<UCHAR> BufferRequest(ULONG channels, ULONG bufferFrames, ULONG sampleType, ULONG instanceBytes,
                                 ULONG firstChannel = 0)
{
    std::vector<UCHAR> bytes(instanceBytes, 0);
    auto put = [&](size_t offset, uint32_t v) {
        if (offset + 4 <= bytes.size())
            std::memcpy(bytes.data() + offset, &v, 4);
    };
    put(0, channels);
    put(4, bufferFrames);
    for (ULONG i = 0; i < channels && 8 + 8 * size_t(i) < bytes.size(); ++i)
    {
        put(8 + 8 * size_t(i), sampleType);
        put(12 + 8 * size_t(i), firstChannel + i);
    }
    return bytes;
}

std::vector<UCHAR> Word(uint32_t value, size_t bytes = 4)
{
    std::vector<UCHAR> out(bytes, 0);
    std::memcpy(out.data(), &value, bytes < 4 ? bytes : 4);
    return out;
}

struct Reply
{
    NTSTATUS status;
    ULONG valueSize;
    std::vector<UCHAR> value;
};

class AsioPumpTest : public StreamTest
{
protected:
    Process& host = machine.Kernel().CreateProcess("asio host");
    std::optional<ProcessScope> inHost{std::in_place, host};

    AsioPumpTest() { adapter.forwardOutputReady = Relay(); }
    // The host's own events end with the test, as its exit would close them; the block's
    // mapping goes with the streams, which the fixture below releases.
    ~AsioPumpTest() override { host.CloseAll(); }

    // One request on the pin of Capture, with exact-size instance and value buffers.
    Reply Send(BOOLEAN capture, ULONG id, ULONG verb, std::vector<UCHAR> instance, ULONG valueBytes = 0)
    {
        PCPROPERTY_ITEM item{&KSPROPSETID_DevicePrivate, id, 0, PropertyHandler_DevicePrivatePin};
        std::unique_ptr<UCHAR[]> inst(instance.empty() ? nullptr : new UCHAR[instance.size()]);
        if (!instance.empty())
            std::memcpy(inst.get(), instance.data(), instance.size());
        std::unique_ptr<UCHAR[]> value(valueBytes == 0 ? nullptr : new UCHAR[valueBytes]);
        if (valueBytes != 0)
            std::memset(value.get(), 0xEE, valueBytes);
        PCPROPERTY_REQUEST request{};
        request.MajorTarget = miniport;
        request.MinorTarget = streams[capture ? 1 : 0] ? Handle(capture).stream : nullptr;
        request.Node = MAXULONG;
        request.PropertyItem = &item;
        request.Verb = verb;
        request.InstanceSize = ULONG(instance.size());
        request.Instance = inst.get();
        request.ValueSize = valueBytes;
        request.Value = value.get();
        Reply reply{PropertyHandler_DevicePrivatePin(&request), request.ValueSize, {}};
        if (valueBytes != 0)
            reply.value.assign(value.get(), value.get() + valueBytes);
        return reply;
    }
    NTSTATUS SetBuffers(BOOLEAN capture, ULONG channels = 2, ULONG sampleType = AsioShared::ASIOSTInt16LSB,
                        ULONG halfFrames = kHalfFrames)
    {
        return Send(capture, KSPROPERTY_DEVICEPRIVATE_ASIO_BUFFERS, KSPROPERTY_TYPE_SET,
                    BufferRequest(channels, 2 * halfFrames, sampleType, 16 * channels))
            .status;
    }
    HANDLE NewEvent(ACCESS_MASK access = EVENT_ALL_ACCESS)
    {
        HANDLE handle = nullptr;
        EXPECT_EQ(platform::km::CreateEventObject(host, SynchronizationEvent, FALSE, access, &handle), STATUS_SUCCESS);
        return handle;
    }
    static uint32_t Value(HANDLE handle) { return uint32_t(reinterpret_cast<ULONG_PTR>(handle)); }
    NTSTATUS SetEvent(BOOLEAN capture, HANDLE handle)
    {
        return Send(capture, KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT, KSPROPERTY_TYPE_SET, Word(Value(handle))).status;
    }
    NTSTATUS OutputReady()
    {
        return Send(FALSE, KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_READY, KSPROPERTY_TYPE_SET, {}).status;
    }
    // TRUE when the event was signalled (the read consumes it, as the host's wait would).
    bool Consume(HANDLE handle)
    {
        const LONGLONG now = 0;
        return platform::km::WaitForObjects(1, &handle, FALSE, &now) == STATUS_WAIT_0;
    }
    volatile AsioBufferHeader* Header(CMiniportWaveCyclicStreamUsbAudio* stream)
    {
        return static_cast<volatile AsioBufferHeader*>(stream->GetAsioBuffer().GetBlock());
    }
    CMiniportWaveCyclicUsbAudio* Miniport() { return static_cast<CMiniportWaveCyclicUsbAudio*>(miniport); }
    // The host writes Marker into every sample of half Half of every channel (16-bit types).
    static void HostFills(CMiniportWaveCyclicStreamUsbAudio* stream, ULONG half, uint16_t marker)
    {
        CAsioDeviceBuffer& block = stream->GetAsioBuffer();
        for (ULONG c = 0; c < block.GetChannelCount(); ++c)
        {
            auto* samples = reinterpret_cast<uint16_t*>(block.GetChannel(c)->GetKernelHalf(half));
            for (ULONG f = 0; f < block.GetHalfFrames(); ++f)
                samples[f] = uint16_t(marker + c);
        }
    }
    // Channel 0 of the first frame at Offset of the cyclic buffer (16-bit frames).
    static uint16_t CyclicSample(CMiniportWaveCyclicStreamUsbAudio* stream, ULONG offset)
    {
        uint16_t v;
        std::memcpy(&v, static_cast<PUCHAR>(stream->SystemAddress()) + offset, 2);
        return v;
    }
    static void FillCyclic(CMiniportWaveCyclicStreamUsbAudio* stream, UCHAR byte)
    {
        std::memset(stream->SystemAddress(), byte, stream->BufferSize());
    }
};

// ---------------------------------------------------------------------------------------
// The property set's verbs

TEST_F(AsioPumpTest, BasicSupportAndRefusedVerbs)
{
    Open(FALSE);
    struct
    {
        ULONG id;
        ULONG access;
    } basic[] = {{0, 0x203}, {1, 0x203}, {2, 0x203}, {3, 0x202}, {4, 0x202}};
    for (const auto& c : basic)
    {
        Reply reply = Send(FALSE, c.id, KSPROPERTY_TYPE_BASICSUPPORT, {}, sizeof(KSPROPERTY_DESCRIPTION));
        EXPECT_EQ(reply.status, STATUS_SUCCESS) << "id " << c.id;
        KSPROPERTY_DESCRIPTION description;
        std::memcpy(&description, reply.value.data(), sizeof(description));
        EXPECT_EQ(description.AccessFlags, c.access) << "id " << c.id;
    }
    // GET of ids 1 to 4, an unknown id, and no stream behind the request.
    for (ULONG id : {1u, 2u, 3u, 4u, 5u, 0x100u})
        EXPECT_EQ(Send(FALSE, id, KSPROPERTY_TYPE_GET, Word(4), 64).status, STATUS_INVALID_DEVICE_REQUEST)
            << "id " << id;
    EXPECT_EQ(Send(TRUE, 0, KSPROPERTY_TYPE_GET, {}, 56).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_FALSE(Handle(FALSE).object->IsAsioActive());
}

// ---------------------------------------------------------------------------------------
// Id 0: the shared block

struct BufferSetCase
{
    const char* name;
    ULONG channels;
    ULONG instanceBytes;
    KSSTATE state;
    ULONG firstChannel;
    NTSTATUS expected;
};

void PrintTo(const BufferSetCase& c, std::ostream* os)
{
    *os << c.name;
}

class BufferSetTest : public AsioPumpTest, public testing::WithParamInterface<BufferSetCase>
{
};

TEST_P(BufferSetTest, ChecksTheRequest)
{
    const BufferSetCase& c = GetParam();
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE);
    if (c.state != KSSTATE_STOP)
        StepTo(render, c.state);
    const ULONG blocksBefore = machine.Kernel().GetPool().StatsFor(kUsbaTag).LiveBlocks;
    const NTSTATUS status =
        Send(FALSE, 0, KSPROPERTY_TYPE_SET,
             BufferRequest(c.channels, 2 * kHalfFrames, AsioShared::ASIOSTInt16LSB, c.instanceBytes, c.firstChannel))
            .status;
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(render->IsAsioActive(), NT_SUCCESS(c.expected) ? TRUE : FALSE);
    if (!NT_SUCCESS(c.expected))
    {
        EXPECT_EQ(machine.Kernel().GetPool().StatsFor(kUsbaTag).LiveBlocks, blocksBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferSetTest,
    testing::Values(BufferSetCase{"TwoChannelsIn16Bytes", 2, 16, KSSTATE_STOP, 0, STATUS_INVALID_DEVICE_REQUEST},
                    BufferSetCase{"TwoChannelsIn24Bytes", 2, 24, KSSTATE_STOP, 0, STATUS_SUCCESS},
                    BufferSetCase{"TwoChannelsAsTheAsioDriverSendsThem", 2, 32, KSSTATE_STOP, 0, STATUS_SUCCESS},
                    BufferSetCase{"NoChannels", 0, 16, KSSTATE_STOP, 0, STATUS_INVALID_DEVICE_REQUEST},
                    BufferSetCase{"ShortHeader", 1, 12, KSSTATE_STOP, 0, STATUS_INVALID_DEVICE_REQUEST},
                    BufferSetCase{"CountWhoseBytesWrap", 0x20000000, 16, KSSTATE_STOP, 0,
                                  STATUS_INVALID_DEVICE_REQUEST},
                    BufferSetCase{"InAcquire", 2, 32, KSSTATE_ACQUIRE, 0, STATUS_SUCCESS},
                    BufferSetCase{"InPause", 2, 32, KSSTATE_PAUSE, 0, STATUS_INVALID_DEVICE_REQUEST},
                    BufferSetCase{"ChannelOutsideTheFormat", 1, 16, KSSTATE_STOP, 2, STATUS_INVALID_PARAMETER}),
    [](const testing::TestParamInfo<BufferSetCase>& info) { return std::string(info.param.name); });

TEST_F(AsioPumpTest, SetStartsAtHalfOneAndASecondSetKeepsTheFirstBlock)
{
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE);
    ASSERT_EQ(SetBuffers(FALSE), STATUS_SUCCESS);
    PVOID block = render->GetAsioBuffer().GetBlock();
    EXPECT_EQ(Header(render)->CurrentHalf, 1u);
    EXPECT_EQ(Header(render)->SwitchCount, 1u);
    EXPECT_EQ(Header(render)->ErrorStatus, 0u);
    EXPECT_EQ(SetBuffers(FALSE, 1), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(render->GetAsioBuffer().GetBlock(), block);
    EXPECT_EQ(render->GetAsioBuffer().GetChannelCount(), 2u);
}

TEST_F(AsioPumpTest, GetWritesTheUserAddressesOnlyAndClearsTheHalves)
{
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE);
    EXPECT_EQ(Send(FALSE, 0, KSPROPERTY_TYPE_GET, {}, 56).status, STATUS_INVALID_DEVICE_REQUEST); // before SET
    ASSERT_EQ(SetBuffers(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Send(FALSE, 0, KSPROPERTY_TYPE_GET, {}, 55).status, STATUS_INVALID_DEVICE_REQUEST); // 28n - 1
    HostFills(render, 0, 0x1234);
    HostFills(render, 1, 0x1234);

    // A larger value than needed: only the records are reported written.
    Reply reply = Send(FALSE, 0, KSPROPERTY_TYPE_GET, {}, 60);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.valueSize, 56u);
    const auto* user = static_cast<PUCHAR>(render->GetAsioBuffer().GetUserBlock());
    for (ULONG i = 0; i < 2; ++i)
    {
        AsioChannelBufferInfo info;
        std::memcpy(&info, reply.value.data() + 28 * i, sizeof(info));
        EXPECT_EQ(info.Channel, i);
        EXPECT_EQ(info.SampleType, ULONG(AsioShared::ASIOSTInt16LSB));
        EXPECT_EQ(info.HalfFrames, kHalfFrames);
        EXPECT_EQ(info.KernelHalf0, 0u);
        EXPECT_EQ(info.KernelHalf1, 0u);
        const ULONG half = kHalfFrames * 2;
        EXPECT_EQ(info.UserHalf0, ULONG(ULONG_PTR(user + 16 + 2 * half * i)));
        EXPECT_EQ(info.UserHalf1, info.UserHalf0 + half);
        for (ULONG h = 0; h < 2; ++h)
        {
            const PUCHAR bytes = render->GetAsioBuffer().GetChannel(i)->GetKernelHalf(h);
            EXPECT_EQ(std::count(bytes, bytes + half, 0), long(half)) << "channel " << i << " half " << h;
        }
    }
}

TEST_F(AsioPumpTest, OnlyTheMappingProcessReadsTheAddressesAndTheUnmapHappensThere)
{
    Open(FALSE);
    ASSERT_EQ(SetBuffers(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(platform::km::UserMappingsOf(host).size(), 1u);
    Process& other = machine.Kernel().CreateProcess("other");
    {
        ProcessScope scope(other);
        EXPECT_EQ(Send(FALSE, 0, KSPROPERTY_TYPE_GET, {}, 56).status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(SetBuffers(FALSE), STATUS_INVALID_DEVICE_REQUEST);
        // The last reference goes in another process: the host's mapping is undone all the same.
        Close(FALSE);
    }
    EXPECT_TRUE(platform::km::UserMappingsOf(host).empty());
}

TEST_F(AsioPumpTest, FormatChangesKeepTheBlocksChannelsInsideTheFrame)
{
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE);
    ASSERT_EQ(SetBuffers(FALSE), STATUS_SUCCESS); // channels 0 and 1 of 2 x 16 bits
    adapter.calls.clear();
    WaveSpec mono;
    mono.channels = 1;
    EXPECT_EQ(render->SetFormat(ClientFormat(mono).Get()), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(adapter.calls.empty()); // the adapter kept its format
    EXPECT_EQ(render->GetBlockAlign(), 4u);
    WaveSpec wider;
    wider.bits = 24;
    EXPECT_EQ(render->SetFormat(ClientFormat(wider).Get()), STATUS_SUCCESS);
    EXPECT_EQ(render->GetBlockAlign(), 6u);
}

// ---------------------------------------------------------------------------------------
// Ids 1 and 2: the event, by the host's handle

TEST_F(AsioPumpTest, EventHandleChecks)
{
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE);
    HANDLE good = NewEvent();
    HANDLE modifyless = NewEvent(SYNCHRONIZE);
    HANDLE closed = NewEvent();
    HANDLE thread = nullptr;
    ASSERT_EQ(host.InsertHandle(PsGetCurrentThread(), THREAD_ALL_ACCESS, &thread), STATUS_SUCCESS);
    ASSERT_EQ(host.CloseHandle(closed), STATUS_SUCCESS);
    // A handle that exists in another process only: that process has more handles than the host.
    Process& other = machine.Kernel().CreateProcess("other");
    HANDLE foreign = nullptr;
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(platform::km::CreateEventObject(other, SynchronizationEvent, FALSE, EVENT_ALL_ACCESS, &foreign),
                  STATUS_SUCCESS);

    struct
    {
        const char* name;
        std::vector<UCHAR> instance;
        NTSTATUS expected;
    } cases[] = {
        {"handle 0", Word(0), STATUS_INVALID_DEVICE_REQUEST},
        {"three bytes", Word(Value(good), 3), STATUS_INVALID_DEVICE_REQUEST},
        {"no instance", {}, STATUS_INVALID_DEVICE_REQUEST},
        {"closed handle", Word(Value(closed)), STATUS_INVALID_HANDLE},
        {"not an event", Word(Value(thread)), STATUS_OBJECT_TYPE_MISMATCH},
        {"without EVENT_MODIFY_STATE", Word(Value(modifyless)), STATUS_ACCESS_DENIED},
        {"kernel handle", Word(0x80000004u), STATUS_INVALID_HANDLE},
        {"another process's handle", Word(Value(foreign)), STATUS_INVALID_HANDLE},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Send(FALSE, 1, KSPROPERTY_TYPE_SET, c.instance).status, c.expected) << c.name;
        EXPECT_FALSE(render->HoldsAsioEvent()) << c.name;
    }

    ASSERT_EQ(SetEvent(FALSE, good), STATUS_SUCCESS);
    EXPECT_TRUE(render->HoldsAsioEvent());
    HANDLE second = NewEvent();
    EXPECT_EQ(SetEvent(FALSE, second), STATUS_INVALID_DEVICE_REQUEST);
    // Release with another handle, with 0 and with a short instance: the event stays.
    EXPECT_EQ(Send(FALSE, 2, KSPROPERTY_TYPE_SET, Word(Value(second))).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Send(FALSE, 2, KSPROPERTY_TYPE_SET, Word(0)).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Send(FALSE, 2, KSPROPERTY_TYPE_SET, Word(Value(good), 2)).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(render->HoldsAsioEvent());
    EXPECT_EQ(Send(FALSE, 2, KSPROPERTY_TYPE_SET, Word(Value(good))).status, STATUS_SUCCESS);
    EXPECT_FALSE(render->HoldsAsioEvent());
    EXPECT_EQ(Send(FALSE, 2, KSPROPERTY_TYPE_SET, Word(Value(good))).status, STATUS_INVALID_DEVICE_REQUEST);
    // A released event gets no more signals.
    render->SignalAsioEvent();
    EXPECT_EQ(Miniport()->GetPendingSignals(), 0);
    EXPECT_FALSE(Consume(good));
    host.CloseHandle(thread);
    machine.Kernel().EndProcess(other);
}

TEST_F(AsioPumpTest, TheHeldEventOutlivesTheHandleAndWakesTheHostsWaiter)
{
    CMiniportWaveCyclicStreamUsbAudio* capture = Open(TRUE);
    HANDLE event = NewEvent();
    ASSERT_EQ(SetEvent(TRUE, event), STATUS_SUCCESS);
    NTSTATUS waited = STATUS_UNSUCCESSFUL;
    PETHREAD waiter = test::StartSystemThread([&] {
        ProcessScope scope(host);
        waited = platform::km::WaitForObjects(1, &event, FALSE, nullptr);
        // The kernel's reference keeps the object when the host closes its handle.
        host.CloseHandle(event);
    });
    LARGE_INTEGER delay = test::RelativeMs(3);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    capture->SignalAsioEvent();
    test::Join(waiter);
    EXPECT_EQ(waited, STATUS_WAIT_0);
    EXPECT_EQ(Miniport()->GetPendingSignals(), 1);
    capture->SignalAsioEvent(); // the handle is gone, the object is not
    EXPECT_EQ(Miniport()->GetPendingSignals(), 2);
}

// ---------------------------------------------------------------------------------------
// Ids 3 and 4

TEST_F(AsioPumpTest, OutputReadyWithoutABlockSetsTheFlagAndSucceeds)
{
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE);
    adapter.calls.clear();
    EXPECT_EQ(OutputReady(), STATUS_SUCCESS);
    EXPECT_TRUE(render->IsOutputReadyPending());
    EXPECT_EQ(adapter.calls, std::vector<std::string>{"OutputReady"});
    render->ClearBuffer();
    EXPECT_FALSE(render->IsOutputReadyPending());
}

TEST_F(AsioPumpTest, OutputDelayShortensTheLatencyByClampedHalfMilliseconds)
{
    WaveSpec spec;
    spec.bits = 32; // 8 bytes per frame at 48 kHz
    struct
    {
        const char* name;
        ULONG transfers; // param2: the base latency is 8 x 48 x 1 x transfers bytes
        std::vector<UCHAR> instance;
        NTSTATUS expected;
        ULONG latency;
    } cases[] = {
        {"k 4", 3, Word(4), STATUS_SUCCESS, 1152 - 96 * 8},
        {"k 0 counts as 1", 3, Word(0), STATUS_SUCCESS, 1152 - 24 * 8},
        {"k beyond 768 counts as 768 and leaves more than the base", 3, Word(0xFFFFFFFF), STATUS_SUCCESS, 1152},
        {"base latency below the cut", 1, Word(4), STATUS_SUCCESS, 384},
        {"short instance", 3, Word(4, 3), STATUS_INVALID_DEVICE_REQUEST, 1152},
    };
    for (const auto& c : cases)
    {
        adapter.tuning[1] = c.transfers;
        CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE, spec);
        adapter.outputDelays.clear();
        EXPECT_EQ(Send(FALSE, 4, KSPROPERTY_TYPE_SET, c.instance).status, c.expected) << c.name;
        EXPECT_EQ(render->GetLatency(), c.latency) << c.name;
        if (NT_SUCCESS(c.expected))
        {
            EXPECT_EQ(adapter.outputDelays.size(), 1u) << c.name;
        }
        Close(FALSE);
    }
}

// ---------------------------------------------------------------------------------------
// The pump

// Render only, from the set request on: after each step the render half, the half the kernel
// converted (its marker; 0 is silence) and whether the host was signalled.
TEST_F(AsioPumpTest, RenderOnlyHalfSwitchesStepByStep)
{
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE);
    ASSERT_EQ(SetBuffers(FALSE), STATUS_SUCCESS);
    HANDLE event = NewEvent();
    ASSERT_EQ(SetEvent(FALSE, event), STATUS_SUCCESS);
    EXPECT_EQ(Header(render)->CurrentHalf, 1u);
    const ULONG half = kHalfFrames * 4;

    StepTo(render, KSSTATE_PAUSE);
    FillCyclic(render, 0x5A);
    // Step 2 and 3: the run request pre-fills half 0 (silence) and signals once.
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(Header(render)->CurrentHalf, 1u);
    EXPECT_EQ(CyclicSample(render, 0), 0u);
    EXPECT_EQ(render->GetWriteOffset(), half);
    EXPECT_TRUE(Consume(event));
    EXPECT_EQ(Miniport()->GetPendingSignals(), 1);

    struct
    {
        uint16_t hostFills; // written into half 1 - CurrentHalf before the output-ready
        ULONG currentHalf;
        uint16_t converted;
    } steps[] = {
        {0x1100, 0, 0},      // step 4: host filled half 0; kernel converts half 1 (silence)
        {0x2200, 1, 0x1100}, // step 6: converts half 0, filled in step 3
        {0x3300, 0, 0x2200}, // step 8: converts half 1, filled in step 5
        {0x4400, 1, 0x3300},
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.hostFills);
        HostFills(render, 1 - Header(render)->CurrentHalf, s.hostFills);
        const ULONG w = render->GetWriteOffset();
        ASSERT_EQ(OutputReady(), STATUS_SUCCESS);
        Relay()->ConsumedBytes(FALSE, half); // the engine took the half before
        Relay()->NotifyStream(FALSE);
        EXPECT_EQ(Header(render)->CurrentHalf, s.currentHalf);
        EXPECT_EQ(CyclicSample(render, w), s.converted);
        EXPECT_EQ(CyclicSample(render, w + 2), s.converted == 0 ? 0u : s.converted + 1u) << "channel 1";
        EXPECT_EQ(render->GetWriteOffset(), (w + half) % render->BufferSize());
        EXPECT_TRUE(Consume(event)) << "the next signal";
        EXPECT_EQ(Miniport()->GetPendingSignals(), 1);
    }
    // Without an output-ready the pump neither converts nor signals again.
    const ULONG w = render->GetWriteOffset();
    Relay()->NotifyStream(FALSE);
    EXPECT_EQ(render->GetWriteOffset(), w);
    EXPECT_FALSE(Consume(event));
}

TEST_F(AsioPumpTest, CaptureAndRenderHalfSwitchesStepByStep)
{
    CMiniportWaveCyclicStreamUsbAudio* capture = Open(TRUE);
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE);
    ASSERT_EQ(SetBuffers(TRUE), STATUS_SUCCESS);
    ASSERT_EQ(SetBuffers(FALSE), STATUS_SUCCESS);
    HANDLE event = NewEvent();
    ASSERT_EQ(SetEvent(TRUE, event), STATUS_SUCCESS);
    const ULONG half = kHalfFrames * 4;
    StepTo(capture, KSSTATE_RUN);
    StepTo(render, KSSTATE_PAUSE);
    FillCyclic(render, 0x5A);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(Header(capture)->CurrentHalf, 1u);
    EXPECT_EQ(Header(render)->CurrentHalf, 1u);

    struct
    {
        ULONG captureHalf; // after the capture half filled
        uint16_t hostFills;
        ULONG renderHalf; // after the output-ready and the render pump
        uint16_t converted;
    } steps[] = {
        {0, 0x1100, 1, 0},      // steps 2, 3: host fills render half 1; kernel converts render half 0
        {1, 0x2200, 0, 0x1100}, // steps 4, 5: converts render half 1, filled in step 2
        {0, 0x3300, 1, 0x2200},
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.hostFills);
        Relay()->UpdatePosition(TRUE, half, 1);
        Relay()->NotifyStream(TRUE);
        EXPECT_EQ(Header(capture)->CurrentHalf, s.captureHalf);
        ASSERT_TRUE(Consume(event));
        // The host's index is the capture's other half, for outputs too.
        HostFills(render, 1 - Header(capture)->CurrentHalf, s.hostFills);
        const ULONG w = render->GetWriteOffset();
        ASSERT_EQ(OutputReady(), STATUS_SUCCESS);
        Relay()->NotifyStream(FALSE);
        EXPECT_EQ(Header(render)->CurrentHalf, s.renderHalf);
        EXPECT_EQ(CyclicSample(render, w), s.converted);
        EXPECT_EQ(Miniport()->GetPendingSignals(), 0);
        Relay()->ConsumedBytes(FALSE, half);
    }
}

// A render completion and the capture switch can fall on one instant. The completion's
// notification may set the render half from the capture before the switch and reach its pump
// only after the host, woken by the switch, has answered: that pump then takes the answer.
// Which pump takes it must not change what is converted: each answer converts the half the host
// filled in the cycle before, whatever the order.
TEST_F(AsioPumpTest, CaptureAndRenderConvertTheSameHalvesWhicheverPumpTakesTheAnswer)
{
    CMiniportWaveCyclicStreamUsbAudio* capture = Open(TRUE);
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE);
    ASSERT_EQ(SetBuffers(TRUE), STATUS_SUCCESS);
    ASSERT_EQ(SetBuffers(FALSE), STATUS_SUCCESS);
    HANDLE event = NewEvent();
    ASSERT_EQ(SetEvent(TRUE, event), STATUS_SUCCESS);
    const ULONG half = kHalfFrames * 4;
    StepTo(capture, KSSTATE_RUN);
    StepTo(render, KSSTATE_PAUSE);
    FillCyclic(render, 0x5A);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);

    struct
    {
        bool earlierNotificationTakesTheAnswer;
        uint16_t hostFills;
        uint16_t converted;
    } steps[] = {
        {false, 0x1100, 0},     {true, 0x2200, 0x1100}, {false, 0x3300, 0x2200},
        {true, 0x4400, 0x3300}, {true, 0x5500, 0x4400}, {false, 0x6600, 0x5500},
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.hostFills);
        // A render completion of the switch's instant, ahead of the switch: it sets the render
        // half from the capture's current half and its pump finds no answer yet.
        if (s.earlierNotificationTakesTheAnswer)
            Relay()->NotifyStream(FALSE);
        Relay()->UpdatePosition(TRUE, half, 1);
        Relay()->NotifyStream(TRUE);
        ASSERT_TRUE(Consume(event));
        HostFills(render, 1 - Header(capture)->CurrentHalf, s.hostFills);
        const ULONG w = render->GetWriteOffset();
        // The adapter's OutputReady waits for the render lock, which the earlier notification
        // holds: that notification's pump runs on, after its half was set, and takes the answer
        // the handler flagged; the miniport's OutputReady and the answer's own notification
        // follow and find it taken.
        adapter.forwardOutputReady = s.earlierNotificationTakesTheAnswer ? nullptr : Relay();
        ASSERT_EQ(OutputReady(), STATUS_SUCCESS);
        if (s.earlierNotificationTakesTheAnswer)
        {
            render->GuardedPumpAsio(FALSE);
            Relay()->OutputReady();
        }
        Relay()->NotifyStream(FALSE);
        EXPECT_EQ(Header(render)->CurrentHalf, Header(capture)->CurrentHalf == 0 ? 1u : 0u);
        EXPECT_EQ(CyclicSample(render, w), s.converted);
        EXPECT_EQ(CyclicSample(render, w + 2), s.converted == 0 ? 0u : s.converted + 1u) << "channel 1";
        EXPECT_EQ(render->GetWriteOffset(), (w + half) % render->BufferSize());
        EXPECT_EQ(Miniport()->GetPendingSignals(), 0);
        EXPECT_FALSE(render->IsOutputReadyPending());
        Relay()->ConsumedBytes(FALSE, half);
    }
}

TEST_F(AsioPumpTest, CaptureCompletesTheHalfThenStartsTheNext)
{
    WaveSpec spec;
    spec.bits = 32; // 8 bytes per frame
    CMiniportWaveCyclicStreamUsbAudio* capture = Open(TRUE, spec);
    ASSERT_EQ(SetBuffers(TRUE, 2, AsioShared::ASIOSTInt32LSB, 256), STATUS_SUCCESS);
    HANDLE event = NewEvent();
    ASSERT_EQ(SetEvent(TRUE, event), STATUS_SUCCESS);
    StepTo(capture, KSSTATE_RUN);
    // Frame f of the cyclic buffer carries f on channel 0.
    auto* frames = static_cast<uint32_t*>(capture->SystemAddress());
    for (ULONG f = 0; f < capture->BufferSize() / 8; ++f)
        frames[2 * f] = f;
    CAsioDeviceBuffer& block = capture->GetAsioBuffer();
    auto* half1 = reinterpret_cast<uint32_t*>(block.GetChannel(0)->GetKernelHalf(1));
    auto* half0 = reinterpret_cast<uint32_t*>(block.GetChannel(0)->GetKernelHalf(0));

    Relay()->UpdatePosition(TRUE, 200 * 8, 1);
    Relay()->NotifyStream(TRUE);
    EXPECT_EQ(block.GetPosition(), 200u);
    EXPECT_FALSE(Consume(event));
    adapter.captureRegions.clear();

    Relay()->UpdatePosition(TRUE, 800, 1);
    Relay()->NotifyStream(TRUE);
    EXPECT_EQ(Header(capture)->CurrentHalf, 0u);
    EXPECT_EQ(Header(capture)->SwitchCount, 2u);
    EXPECT_TRUE(Consume(event));
    EXPECT_EQ(block.GetPosition(), 44u);
    const auto* base = static_cast<PUCHAR>(capture->SystemAddress());
    EXPECT_EQ(adapter.captureRegions, (std::vector<Region>{{PVOID(base + 1600), 448}, {PVOID(base + 2048), 352}}));
    EXPECT_EQ(half1[199], 199u);
    EXPECT_EQ(half1[200], 200u);
    EXPECT_EQ(half1[255], 255u);
    EXPECT_EQ(half0[0], 256u);
    EXPECT_EQ(half0[43], 299u);
    EXPECT_EQ(capture->GetReadOffset(), 300u * 8);
}

TEST_F(AsioPumpTest, LateSignalsMoveWByAHalfEachAndTheCountStopsAtZero)
{
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE);
    ASSERT_EQ(SetBuffers(FALSE), STATUS_SUCCESS);
    HANDLE event = NewEvent();
    ASSERT_EQ(SetEvent(FALSE, event), STATUS_SUCCESS);
    const ULONG half = kHalfFrames * 4;
    StepTo(render, KSSTATE_PAUSE);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS); // one signal
    render->SignalAsioEvent();
    render->SignalAsioEvent();
    ASSERT_EQ(Miniport()->GetPendingSignals(), 3);
    FillCyclic(render, 0x5A);
    const ULONG w = render->GetWriteOffset();
    Relay()->ConsumedBytes(FALSE, half);
    // The host answers once, after filling what is its half once the pump has toggled.
    HostFills(render, Header(render)->CurrentHalf, 0x7700);
    ASSERT_EQ(OutputReady(), STATUS_SUCCESS);
    Relay()->NotifyStream(FALSE);
    const ULONG size = render->BufferSize();
    EXPECT_EQ(render->GetWriteOffset(), (w + 3 * half) % size);
    EXPECT_EQ(CyclicSample(render, w % size), 0x5A5Au);
    EXPECT_EQ(CyclicSample(render, (w + half) % size), 0x5A5Au);
    EXPECT_EQ(CyclicSample(render, (w + 2 * half) % size), 0x7700u);
    EXPECT_EQ(Miniport()->GetPendingSignals(), 1); // only the next signal, sent as room is free

    // An output-ready with nothing pending moves nothing and leaves the count at 0, so the next
    // signal is counted from 0 and answered as usual.
    Relay()->ConsumedBytes(FALSE, render->GetPendingBytes());
    Miniport()->ResetPendingSignals();
    const ULONG after = render->GetWriteOffset();
    ASSERT_EQ(OutputReady(), STATUS_SUCCESS);
    Relay()->NotifyStream(FALSE);
    EXPECT_EQ(render->GetWriteOffset(), after);
    EXPECT_EQ(Miniport()->GetPendingSignals(), 1);
    ASSERT_EQ(OutputReady(), STATUS_SUCCESS);
    Relay()->NotifyStream(FALSE);
    EXPECT_EQ(render->GetWriteOffset(), (after + half) % size);
    EXPECT_EQ(Miniport()->GetPendingSignals(), 1);
}

TEST_F(AsioPumpTest, TheCountOfPendingSignalsNeverGoesBelowZero)
{
    Open(FALSE);
    EXPECT_EQ(Miniport()->TakePendingSignal(), -1);
    EXPECT_EQ(Miniport()->GetPendingSignals(), 0);
    Miniport()->AddPendingSignal();
    EXPECT_EQ(Miniport()->TakePendingSignal(), 0);
    EXPECT_EQ(Miniport()->TakePendingSignal(), -1);
    EXPECT_EQ(Miniport()->GetPendingSignals(), 0);
}

TEST_F(AsioPumpTest, NoSignalWhileTheCyclicBufferHasNoRoomForAHalf)
{
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE);
    ASSERT_EQ(SetBuffers(FALSE), STATUS_SUCCESS);
    HANDLE event = NewEvent();
    ASSERT_EQ(SetEvent(FALSE, event), STATUS_SUCCESS);
    StepTo(render, KSSTATE_RUN);
    ASSERT_TRUE(Consume(event));
    const ULONG half = kHalfFrames * 4;
    // The engine takes nothing: each answer fills one more half, and a signal follows only while
    // more than a half stays free beyond it.
    struct
    {
        ULONG pendingBefore;
        bool signalled;
    } answers[] = {{half, true}, {2 * half, true}, {3 * half, false}, {4 * half, false}};
    ASSERT_EQ(render->BufferSize(), 4 * half + half / 2);
    for (const auto& a : answers)
    {
        SCOPED_TRACE(a.pendingBefore);
        EXPECT_EQ(render->GetPendingBytes(), a.pendingBefore);
        ASSERT_EQ(OutputReady(), STATUS_SUCCESS);
        Relay()->NotifyStream(FALSE);
        EXPECT_EQ(Consume(event), a.signalled);
    }
}

TEST_F(AsioPumpTest, ReadPassingWriteResetsTimingAndTheStartReadOffsetIsClamped)
{
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE);
    ASSERT_EQ(SetBuffers(FALSE), STATUS_SUCCESS);
    HANDLE event = NewEvent();
    ASSERT_EQ(SetEvent(FALSE, event), STATUS_SUCCESS);
    StepTo(render, KSSTATE_RUN); // W one half ahead after the pre-fill
    const ULONG half = kHalfFrames * 4;
    const ULONG size = render->BufferSize();
    ASSERT_EQ(render->GetWriteOffset(), half);
    adapter.calls.clear();
    Relay()->ConsumedBytes(FALSE, half - 16); // R stays below W
    EXPECT_TRUE(adapter.calls.empty());
    Relay()->ConsumedBytes(FALSE, 32); // and passes it: the engine starts its timing anew
    EXPECT_EQ(adapter.calls, std::vector<std::string>{"ResetTiming(render)"});

    struct
    {
        ULONG delayFrames;
        ULONG framesBack;
    } cases[] = {
        {10, kHalfFrames + 10}, {100000, size * 2 / 4 / 3}, // at most two thirds of the buffer behind W
    };
    for (const auto& c : cases)
    {
        Relay()->SetRenderFrameBounds(FALSE, 48, 48, c.delayFrames);
        EXPECT_EQ(render->GetReadOffset(), (half + size - c.framesBack * 4) % size) << c.delayFrames;
    }
    // ClearBuffer empties the cyclic buffer.
    render->ClearBuffer();
    EXPECT_EQ(render->GetPendingBytes(), 0u);
}

TEST_F(AsioPumpTest, DeviceGoneReachesTheHeaderOnlyInAsioMode)
{
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE);
    Relay()->DeviceError(FALSE, STATUS_NO_SUCH_DEVICE); // no block: nothing to write
    ASSERT_EQ(SetBuffers(FALSE), STATUS_SUCCESS);
    Relay()->DeviceError(FALSE, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Header(render)->ErrorStatus, 0u);
    Relay()->DeviceError(FALSE, STATUS_DELETE_PENDING);
    EXPECT_EQ(Header(render)->ErrorStatus, ULONG(STATUS_DELETE_PENDING));
}

} // namespace
