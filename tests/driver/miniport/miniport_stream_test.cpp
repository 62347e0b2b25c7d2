// The wave-cyclic stream between a recording adapter and a recording port, made through the
// miniport's NewStream as the port does it: its state steps and the adapter calls each makes,
// format changes in each state, the format checks on client input, buffer and latency sizes,
// the DMA channel, the relays that reach the streams, and the slot guard that keeps a stream
// alive while a relay of the other direction still uses it.
#include "driver/miniport/miniport_interfaces.h"
#include "driver/miniport/miniport_wavecyclic.h"
#include "driver/miniport/miniport_wavecyclic_stream.h"
#include "platform/km/kernel.h"
#include "platform/km/pool.h"
#include "sim/machine.h"
#include "tests/support/kernel_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/driver/miniport/stream_fixture.h"

namespace
{

// ---------------------------------------------------------------------------------------
// NewStream and the stream's interfaces

TEST_F(StreamTest, OneStreamPerDirection)
{
    // The render stream stays open through the next attempts, so its slot is taken when a second
    // render stream is asked for.
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE);
    StreamHandle second;
    // The refusal comes before a stream is initialised: the call list below holds neither a second
    // SetStreamFormat nor the ClearStreamFormat that a stream failing in its format check leaves
    // behind.
    EXPECT_EQ(TryOpen(FALSE, {}, &second), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(second.stream, nullptr);
    EXPECT_EQ(second.dma, nullptr);
    EXPECT_EQ(second.group, nullptr);
    // The refused one did not touch the adapter's render format.
    EXPECT_EQ(adapter.calls, std::vector<std::string>{"SetStreamFormat(render,1,2,16,48000)"});

    // The slots are counted per direction, so a capture stream still opens beside the render
    // stream, and it is the second capture request that is refused.
    Open(TRUE);
    StreamHandle third;
    EXPECT_EQ(TryOpen(TRUE, {}, &third), STATUS_INSUFFICIENT_RESOURCES);

    // Both views are the stream's, and the render stream set the output delay.
    EXPECT_EQ(Handle(FALSE).dma, static_cast<IDmaChannel*>(render));
    // The list has one entry although two streams are open by now, so opening the capture stream
    // set no output delay.
    EXPECT_EQ(adapter.outputDelays, std::vector<ULONG>{4});

    // Once the render stream is gone its slot takes a new one.
    Close(FALSE);
    // Destroying the stream takes its format off the adapter. This is the last call recorded, so
    // nothing else reaches the adapter after it.
    EXPECT_EQ(adapter.calls.back(), "ClearStreamFormat(render)");
    Open(FALSE);
}

TEST_F(StreamTest, NewStreamWithoutMemoryHoldsNothing)
{
    // FailNth counts "USBA" allocations from this call on, and the first one NewStream makes is
    // the stream object, so here the failure comes before there is anything to undo.
    machine.Kernel().GetPool().Injector().FailNth(1, kUsbaTag);
    StreamHandle handle;
    EXPECT_EQ(TryOpen(FALSE, {}, &handle), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(handle.stream, nullptr);
    // The cyclic buffer is the stream's second block.
    machine.Kernel().GetPool().Injector().FailNth(2, kUsbaTag);
    // Now the stream object exists when the allocation fails. It has to be destroyed again and its
    // slot left free, or the Open at the end of the test would be refused with the same status as
    // a lack of memory.
    EXPECT_EQ(TryOpen(FALSE, {}, &handle), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(handle.group, nullptr);
    machine.Kernel().GetPool().Injector().Disarm();
    // This open proves that neither failure kept the render slot. The injector is disarmed first
    // so that a leftover failure cannot be mistaken for a taken slot.
    Open(FALSE);
}

TEST_F(StreamTest, QueryInterfaceAnswersTheStreamAndDmaViews)
{
    // The stream class has two interface bases at different addresses within one object, so each
    // answer must be the pointer cast to the right base. IUnknown answers with the stream view,
    // not the DMA view, which keeps the object's identity the same whichever way it is asked.
    CMiniportWaveCyclicStreamUsbAudio* stream = Open(FALSE);
    struct
    {
        GUID id;
        PVOID expected;
    } cases[] = {{IID_IUnknown, static_cast<IMiniportWaveCyclicStream*>(stream)},
                 {IID_IMiniportWaveCyclicStream, static_cast<IMiniportWaveCyclicStream*>(stream)},
                 {IID_IDmaChannel, static_cast<IDmaChannel*>(stream)},
                 {IID_IMiniportWaveCyclic, nullptr}};
    for (const auto& c : cases)
    {
        // A non-null start value shows that a refused query writes nullptr itself instead of
        // leaving the caller's pointer as it was.
        PVOID out = reinterpret_cast<PVOID>(1);
        const NTSTATUS status = Handle(FALSE).stream->QueryInterface(c.id, &out);
        EXPECT_EQ(out, c.expected);
        if (c.expected == nullptr)
        {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        }
        else
        {
            EXPECT_EQ(status, STATUS_SUCCESS);
            // A successful QueryInterface hands out a reference. It is given back here, or the
            // stream would outlive its close and keep its slot.
            static_cast<PUNKNOWN>(out)->Release();
        }
    }
}

// ---------------------------------------------------------------------------------------
// Format checks on what the client sends

struct FormatCase
{
    const char* name;
    // What the client asks for. Fields a case does not edit keep WaveSpec's defaults, which the
    // first case shows to be extensible PCM with 2 channels of 16 bits at 48000 Hz.
    WaveSpec spec;
    NTSTATUS expected;
    const char* adapterCall; // the SetStreamFormat the stream makes, or "" for none
};

// GoogleTest finds this overload by the argument's type and prints the case's name in failure
// messages in place of the raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class FormatTest : public StreamTest, public testing::WithParamInterface<FormatCase>
{
};

TEST_P(FormatTest, InitChecksTheFormat)
{
    const FormatCase& c = GetParam();
    StreamHandle handle;
    // TryOpen is used instead of Open because a refusal is a valid outcome here and the status
    // itself is under test.
    EXPECT_EQ(TryOpen(FALSE, c.spec, &handle), c.expected);
    if (NT_SUCCESS(c.expected))
    {
        // TryOpen was called directly, so the test fills in the object pointer and enters the
        // handle as the render stream, entry 0, itself.
        handle.object = static_cast<CMiniportWaveCyclicStreamUsbAudio*>(handle.stream);
        streams[0] = handle;
        // Calling front() on an empty vector is undefined, so the test stops here if no call was
        // recorded.
        ASSERT_FALSE(adapter.calls.empty());
        EXPECT_EQ(adapter.calls.front(), c.adapterCall);
        return;
    }
    // A format refusal happens inside a stream that was already created. That stream is destroyed
    // before NewStream returns, which is where the single ClearStreamFormat below comes from, and
    // the caller gets null pointers.
    EXPECT_EQ(handle.stream, nullptr);
    EXPECT_EQ(handle.group, nullptr);
    // Nothing reached the adapter but the destroyed stream's clearing.
    EXPECT_EQ(adapter.calls, std::vector<std::string>{"ClearStreamFormat(render)"});
}

// Builds a spec from the defaults with a few edits. The parameter is a plain function pointer, so
// the lambdas passed in must not capture anything.
WaveSpec Spec(void (*edit)(WaveSpec&))
{
    WaveSpec s;
    edit(s);
    return s;
}

// The numbers in the expected adapter call are format tag, channels, bits and rate: tag 1 is PCM
// and 3 is IEEE float. An extensible format reaches the adapter as the plain tag of its subformat,
// so ExtensiblePcm and PlainPcm expect the same call.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatTest,
    testing::Values(
        FormatCase{"ExtensiblePcm", {}, STATUS_SUCCESS, "SetStreamFormat(render,1,2,16,48000)"},
        FormatCase{"ExtensibleFloat", Spec([](WaveSpec& s) {
                       s.subFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
                       s.bits = 32;
                   }),
                   STATUS_SUCCESS, "SetStreamFormat(render,3,2,32,48000)"},
        FormatCase{"PlainPcm", Spec([](WaveSpec& s) { s.tag = WAVE_FORMAT_PCM; }), STATUS_SUCCESS,
                   "SetStreamFormat(render,1,2,16,48000)"},
        FormatCase{"SoundBufferDescription", Spec([](WaveSpec& s) { s.specifier = KSDATAFORMAT_SPECIFIER_DSOUND; }),
                   STATUS_SUCCESS, "SetStreamFormat(render,1,2,16,48000)"},
        FormatCase{"LargestOfThePin", Spec([](WaveSpec& s) {
                       // 2 channels of 4 bytes at 384000 Hz make 3,072,000 bytes a second, which
                       // is exactly the pin's limit and must still pass. RateAboveThePin doubles
                       // the rate and is refused.
                       s.bits = 32;
                       s.rate = 384000;
                   }),
                   STATUS_SUCCESS, "SetStreamFormat(render,1,2,32,384000)"},
        FormatCase{"UnsupportedSubFormat", Spec([](WaveSpec& s) { s.subFormat = KSDATAFORMAT_SUBTYPE_ANALOG; }),
                   STATUS_INVALID_DEVICE_REQUEST, ""},
        FormatCase{"UnsupportedTag", Spec([](WaveSpec& s) { s.tag = 2; }), STATUS_INVALID_DEVICE_REQUEST, ""},
        FormatCase{"NotAudio", Spec([](WaveSpec& s) { s.major = KSDATAFORMAT_SUBTYPE_ANALOG; }),
                   STATUS_INVALID_DEVICE_REQUEST, ""},
        FormatCase{"BlockAlignTooLarge", Spec([](WaveSpec& s) { s.blockAlign = 60000; }), STATUS_INVALID_DEVICE_REQUEST,
                   ""},
        FormatCase{"BlockAlignSplitsASample", Spec([](WaveSpec& s) { s.blockAlign = 3; }),
                   STATUS_INVALID_DEVICE_REQUEST, ""},
        FormatCase{"BitsNotWholeBytes", Spec([](WaveSpec& s) {
                       // 2 channels of 12 bits are 24 bits, which is 3 bytes, so the block align
                       // of 3 set below agrees with the total. The case is therefore refused for
                       // the sample size not being whole bytes, not for a mismatch.
                       s.bits = 12;
                       s.blockAlign = 3;
                   }),
                   STATUS_INVALID_DEVICE_REQUEST, ""},
        FormatCase{"NoChannels", Spec([](WaveSpec& s) { s.channels = 0; }), STATUS_INVALID_DEVICE_REQUEST, ""},
        FormatCase{"NoRate", Spec([](WaveSpec& s) { s.rate = 0; }), STATUS_INVALID_DEVICE_REQUEST, ""},
        FormatCase{"MoreChannelsThanThePinCarries", Spec([](WaveSpec& s) {
                       // Each value is well formed and the frame is 200 x 4 = 800 bytes, so the
                       // refusal comes from the pin's limit and not from a malformed header.
                       s.channels = 200;
                       s.bits = 32;
                       s.rate = 384000;
                   }),
                   STATUS_INVALID_DEVICE_REQUEST, ""},
        FormatCase{"RateAboveThePin", Spec([](WaveSpec& s) {
                       s.bits = 32;
                       s.rate = 768000;
                   }),
                   STATUS_INVALID_DEVICE_REQUEST, ""},
        FormatCase{"RateThatWrapsTheSize", Spec([](WaveSpec& s) { s.rate = 0xFFFFFFF0; }),
                   STATUS_INVALID_DEVICE_REQUEST, ""},
        FormatCase{"WaveFormatCutShort", Spec([](WaveSpec& s) {
                       s.tag = WAVE_FORMAT_PCM;
                       // A KSDATAFORMAT is 64 bytes and a WAVEFORMATEX 18, so 82 bytes is the
                       // least for a plain wave format, and 81 cuts off its last byte. The next
                       // case passes all 82 with the extensible tag, which needs the longer
                       // structure.
                       s.formatSize = 81;
                   }),
                   STATUS_INVALID_DEVICE_REQUEST, ""},
        FormatCase{"ExtensiblePartMissing", Spec([](WaveSpec& s) { s.formatSize = 82; }), STATUS_INVALID_DEVICE_REQUEST,
                   ""},
        FormatCase{"SoundBufferWordsCutShort", Spec([](WaveSpec& s) {
                       s.tag = WAVE_FORMAT_PCM;
                       s.specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
                       // With the DirectSound specifier two ULONGs stand between the 64-byte
                       // header and the wave format, so 64 + 8 + 18 = 90 bytes are needed. The 82
                       // that would do for a plain wave format must be refused here, or the read
                       // would run past the client's buffer.
                       s.formatSize = 82;
                   }),
                   STATUS_INVALID_DEVICE_REQUEST, ""}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// The largest format a pin takes is what its largest audio range needs, whatever the adapter's
// proposed format (which stops at 8 channels) says.
TEST_F(StreamTest, FormatsAreBoundedByThePinsLargestRange)
{
    // The adapter's proposed format is held at 8 channels while the ranges below go up to 10, so a
    // limit taken from the proposal would refuse the 10-channel cases that must pass.
    adapter.pinChannels = 8;
    // 10 channels x 4 bytes x 384000 Hz is 15,360,000 bytes a second, just what the Audio(10, 32,
    // 384000) range allows.
    const WaveSpec ten = Spec([](WaveSpec& s) {
        s.channels = 10;
        s.bits = 32;
        s.rate = 384000;
    });
    const WaveSpec stereo = {};
    // This needs 2 x 4 x 96000 = 768,000 bytes a second. A 24-bit range counted at 3 bytes a
    // sample would allow 576,000 and wrongly refuse it, so the limit has to count 4-byte slots.
    const WaveSpec stereo32At96k = Spec([](WaveSpec& s) {
        s.bits = 32;
        s.rate = 96000;
    });
    const WaveSpec tenAtTwiceTheRate = Spec([](WaveSpec& s) {
        s.channels = 10;
        s.bits = 32;
        s.rate = 768000;
    });
    // In LargestOfSeveral the widest range stands in the middle, so neither the first nor the last
    // range can stand in for the maximum. In AttributeListIsNotARange the entry after the flagged
    // range is an attribute list: it has to be stepped over and the range after it still counted.
    struct
    {
        const char* name;
        PinRanges render;
        PinRanges capture;
        // With a count of 1 the capture pin lies beyond the described pins. Its ranges are filled
        // in all the same, so the refusal shows that the count is checked before the pin is looked
        // up.
        ULONG pinCount;
        BOOLEAN capturePin;
        WaveSpec spec;
        NTSTATUS expected;
    } cases[] = {
        {"TenChannels", PinRanges().Audio(10, 32, 384000), PinRanges(), 2, FALSE, ten, STATUS_SUCCESS},
        {"AboveTheLargestRange", PinRanges().Audio(10, 32, 384000), PinRanges(), 2, FALSE, tenAtTwiceTheRate,
         STATUS_INVALID_DEVICE_REQUEST},
        // 24 valid bits carried in 4-byte slots.
        {"ValidBitsInWiderSlots", PinRanges().Audio(2, 24, 96000), PinRanges(), 2, FALSE, stereo32At96k,
         STATUS_SUCCESS},
        {"LargestOfSeveral", PinRanges().Audio(2, 16, 48000).Audio(10, 32, 384000).Audio(4, 24, 96000), PinRanges(), 2,
         FALSE, ten, STATUS_SUCCESS},
        {"AttributeListIsNotARange",
         PinRanges().Audio(2, 16, 48000, KSDATARANGE_ATTRIBUTES).Attributes().Audio(10, 32, 384000), PinRanges(), 2,
         FALSE, ten, STATUS_SUCCESS},
        {"BareRangeHasNoBounds", PinRanges().Plain().Audio(2, 16, 48000), PinRanges(), 2, FALSE, stereo,
         STATUS_SUCCESS},
        {"BareRangeOnly", PinRanges().Plain(), PinRanges(), 2, FALSE, stereo, STATUS_INVALID_DEVICE_REQUEST},
        {"OnlyTheStreamsPin", PinRanges().Audio(2, 16, 48000), PinRanges().Audio(10, 32, 384000), 2, FALSE, ten,
         STATUS_INVALID_DEVICE_REQUEST},
        {"CapturePin", PinRanges().Audio(2, 16, 48000), PinRanges().Audio(10, 32, 384000), 2, TRUE, ten,
         STATUS_SUCCESS},
        {"PinWithoutRanges", PinRanges().Audio(10, 32, 384000), PinRanges(), 2, TRUE, stereo,
         STATUS_INVALID_DEVICE_REQUEST},
        {"PinOutsideTheDescription", PinRanges().Audio(10, 32, 384000), PinRanges().Audio(10, 32, 384000), 1, TRUE,
         stereo, STATUS_INVALID_DEVICE_REQUEST},
    };
    // The loop variable is not const because the ranges are moved out of each case into the
    // adapter. A case can therefore be used once.
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        adapter.Describe(std::move(c.render), std::move(c.capture), c.pinCount);
        // Cleared for each case, since the adapter is shared by the whole loop and the checks
        // below look at the first call or at the complete list.
        adapter.calls.clear();
        StreamHandle handle;
        const NTSTATUS status = TryOpen(c.capturePin, c.spec, &handle);
        EXPECT_EQ(status, c.expected);
        if (!NT_SUCCESS(status))
        {
            EXPECT_EQ(handle.stream, nullptr);
            EXPECT_EQ(adapter.calls, std::vector<std::string>{"ClearStreamFormat(" + Dir(c.capturePin) + ")"});
            continue;
        }
        ASSERT_FALSE(adapter.calls.empty());
        EXPECT_EQ(adapter.calls.front(), "SetStreamFormat(" + Dir(c.capturePin) + ",1," +
                                             std::to_string(c.spec.channels) + "," + std::to_string(c.spec.bits) + "," +
                                             std::to_string(c.spec.rate) + ")");
        handle.object = static_cast<CMiniportWaveCyclicStreamUsbAudio*>(handle.stream);
        // The stream was made through TryOpen, so it is entered under its direction by hand before
        // Close, which is told the direction alone. Without the close the next case in that
        // direction would find the slot taken and fail with STATUS_INSUFFICIENT_RESOURCES.
        streams[c.capturePin ? 1 : 0] = handle;
        Close(c.capturePin);
    }
}

// ---------------------------------------------------------------------------------------
// Sizes

TEST(StreamSizes, BufferIsTheLargerOf100MsAnd23040Frames)
{
    // 100 ms is rate / 10 frames, so the two sizes meet at 230400 Hz. At 48000 Hz 100 ms is 4800
    // frames, so 23040 x 4 = 92160 wins; at 384000 Hz it is 38400 frames, so 38400 x 8 = 307200
    // wins. 192000 Hz gives 19200 frames and still takes the frame minimum.
    struct
    {
        ULONG blockAlign, rate, expected;
    } cases[] = {{4, 48000, 92160}, {8, 384000, 307200}, {8, 192000, 184320}, {6, 96000, 138240}};
    for (const auto& c : cases)
        EXPECT_EQ(CMiniportWaveCyclicStreamUsbAudio::ComputeBufferSize(c.blockAlign, c.rate), c.expected)
            << c.blockAlign << " x " << c.rate;
}

TEST_F(StreamTest, LatencyCountsWholeFramesPerMillisecond)
{
    // Latency is block align x whole frames per millisecond x two tuning values, one pair for each
    // direction. 44100 Hz counts 44 frames, not 44.1, so its result is 4 x 44 x 8 = 1408 bytes and
    // stays a whole number of frames.
    struct
    {
        BOOLEAN capture;
        ULONG rate;
        ULONG renderFrames; // param1 as the adapter has it now
        ULONG latency;
        ULONG bufferSize;
    } cases[] = {
        {TRUE, 48000, 1, 4 * 48 * 1 * 8, 92160},  // param3 1, param4 8
        {TRUE, 44100, 1, 4 * 44 * 1 * 8, 92160},  // 44 frames per ms
        {FALSE, 48000, 1, 4 * 48 * 1 * 3, 92160}, // param1 1, param2 3
        {FALSE, 48000, 4, 4 * 48 * 4 * 3, 92160}, // a render-only device's param1 4
    };
    for (const auto& c : cases)
    {
        // Set before the stream is opened, so the value is in place whether the stream reads it on
        // creation or later. Capture uses the other pair of tuning values and does not depend on
        // it.
        adapter.tuning[0] = c.renderFrames;
        WaveSpec spec;
        spec.rate = c.rate;
        CMiniportWaveCyclicStreamUsbAudio* stream = Open(c.capture, spec);
        EXPECT_EQ(stream->GetLatency(), c.latency) << Dir(c.capture) << " " << c.rate;
        EXPECT_EQ(Handle(c.capture).dma->BufferSize(), c.bufferSize);
        EXPECT_EQ(Handle(c.capture).dma->MaximumBufferSize(), c.bufferSize);
        // The next case may use the same direction, which holds one stream at a time.
        Close(c.capture);
    }
}

TEST_F(StreamTest, SetBufferSizeKeepsWithinLatencyAndAllocation)
{
    // Latency is the lower bound for the buffer size and the allocation the upper one; both bounds
    // are themselves accepted. A request outside them is not moved to the nearer bound: 1535 gives
    // 92160, not 1536.
    CMiniportWaveCyclicStreamUsbAudio* stream = Open(TRUE); // latency 1536
    PDMACHANNEL dma = Handle(TRUE).dma;
    struct
    {
        ULONG request, expected;
    } cases[] = {{1535, 92160}, {0, 92160}, {92161, 92160}, {1536, 1536}, {4096, 4096}, {92160, 92160}};
    for (const auto& c : cases)
    {
        dma->SetBufferSize(c.request);
        EXPECT_EQ(dma->BufferSize(), c.expected) << c.request;
        // The request changes the part of the buffer in use. The allocation keeps its size, so a
        // later and larger request such as 92160 after 4096 still fits without new memory.
        EXPECT_EQ(dma->AllocatedBufferSize(), 92160u);
        EXPECT_EQ(dma->TransferCount(), c.expected);
    }
    EXPECT_EQ(stream->GetReadOffset(), 0u);
}

TEST_F(StreamTest, SilenceAndPositionUnits)
{
    // 8-bit PCM is unsigned with its midpoint at 0x80, while wider samples are signed with silence
    // at 0. Filling an 8-bit stream with zeros would be a full negative swing, not silence.
    struct
    {
        USHORT bits;
        UCHAR fill;
    } cases[] = {{8, 0x80}, {16, 0x00}, {24, 0x00}};
    for (const auto& c : cases)
    {
        WaveSpec spec;
        spec.bits = c.bits;
        spec.tag = WAVE_FORMAT_PCM;
        Open(FALSE, spec);
        UCHAR buffer[12];
        // The pattern differs from both silence values, so byte 10 shows that the fill stops at
        // the given length. The length is in bytes and need not be whole frames: 10 is not a
        // multiple of the 6-byte frame at 24 bits.
        std::memset(buffer, 0x5A, sizeof(buffer));
        Relay()->Silence(FALSE, buffer, 10);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(buffer[i], c.fill) << c.bits << " bits, byte " << i;
        EXPECT_EQ(buffer[10], 0x5A);
        // One second of bytes is 10,000,000 units of 100 ns.
        LONGLONG position = LONGLONG(48000) * 2 * (c.bits / 8);
        // The position is converted in place. At 16 bits 192000 bytes go in and 10,000,000 comes
        // out.
        EXPECT_EQ(Handle(FALSE).stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
        EXPECT_EQ(position, 10000000);
        ULONG frameSize = 0;
        // The interval asked for, 10 ms, is granted as it is, and the frame size comes back in
        // bytes: 480 frames at 48000 Hz, so 1920 bytes for 16-bit stereo.
        EXPECT_EQ(Handle(FALSE).stream->SetNotificationFreq(10, &frameSize), 10u);
        EXPECT_EQ(frameSize, 480u * 2 * (c.bits / 8));
        Close(FALSE);
    }
}

// ---------------------------------------------------------------------------------------
// State steps

struct StateCase
{
    const char* name;
    BOOLEAN capture;
    KSSTATE from, to;
    const char* failing; // adapter operation made to fail, or ""
    NTSTATUS expected;
    // Kept apart from the target because a failed step may or may not move the stream.
    KSSTATE after;
    // The exact calls in order. An empty list means that the step must not touch the adapter at
    // all.
    std::vector<std::string> calls;
};

void PrintTo(const StateCase& c, std::ostream* os)
{
    *os << c.name;
}

class StateTest : public StreamTest, public testing::WithParamInterface<StateCase>
{
};

TEST_P(StateTest, StepsOneAtATime)
{
    const StateCase& c = GetParam();
    CMiniportWaveCyclicStreamUsbAudio* stream = Open(c.capture);
    // Neighbouring states are the legal steps, so the starting state is reached one step at a
    // time. What the adapter recorded on the way is cleared below, so the checks see the one step
    // under test.
    StepTo(stream, c.from);
    adapter.calls.clear();
    adapter.captureRegions.clear();
    // The failure is armed after the walk to the starting state, which may use the same adapter
    // operation.
    if (*c.failing != '\0')
        adapter.failing = {c.failing};
    EXPECT_EQ(stream->SetState(c.to), c.expected);
    EXPECT_EQ(stream->GetState(), c.after);
    EXPECT_EQ(adapter.calls, c.calls);
    // A capture stream entering PAUSE offers its whole buffer to the engine.
    const bool offered = c.capture && c.from == KSSTATE_ACQUIRE && c.to == KSSTATE_PAUSE && NT_SUCCESS(c.expected);
    if (offered)
    {
        EXPECT_EQ(adapter.captureRegions, (std::vector<Region>{{Handle(TRUE).dma->SystemAddress(), 92160}}));
    }
    else
    {
        // Render streams, refused steps and the other transitions must not hand a buffer to the
        // capture engine.
        EXPECT_TRUE(adapter.captureRegions.empty());
    }
    // Destroying the stream steps it down through the same adapter operations, so the failure is
    // taken away first.
    adapter.failing.clear();
}

using S = std::vector<std::string>;
// The legal steps join neighbours on the line STOP, ACQUIRE, PAUSE, RUN; skipping a state gives
// STATUS_INVALID_PARAMETER with no adapter call. A failed StartStream is the one refusal that
// keeps the old state. Failed RunStream, HoldStream and PauseStream calls are reported but the
// state moves anyway, and a failed StopStream is not even reported, so a stream can be brought
// down whatever the adapter answers.
INSTANTIATE_TEST_SUITE_P(
    Steps, StateTest,
    testing::Values(
        StateCase{"StopToAcquire", FALSE, KSSTATE_STOP, KSSTATE_ACQUIRE, "", STATUS_SUCCESS, KSSTATE_ACQUIRE, S{}},
        StateCase{"AcquireToPause", FALSE, KSSTATE_ACQUIRE, KSSTATE_PAUSE, "", STATUS_SUCCESS, KSSTATE_PAUSE,
                  S{"StartStream(render)"}},
        StateCase{"AcquireToPauseCapture", TRUE, KSSTATE_ACQUIRE, KSSTATE_PAUSE, "", STATUS_SUCCESS, KSSTATE_PAUSE,
                  S{"StartStream(capture)"}},
        StateCase{"AcquireToPauseRefused", TRUE, KSSTATE_ACQUIRE, KSSTATE_PAUSE, "StartStream", STATUS_UNSUCCESSFUL,
                  KSSTATE_ACQUIRE, S{"StartStream(capture)"}},
        StateCase{"AcquireToStop", FALSE, KSSTATE_ACQUIRE, KSSTATE_STOP, "", STATUS_SUCCESS, KSSTATE_STOP,
                  S{"StopStream(render)"}},
        StateCase{"AcquireToStopRefusedStillStops", FALSE, KSSTATE_ACQUIRE, KSSTATE_STOP, "StopStream", STATUS_SUCCESS,
                  KSSTATE_STOP, S{"StopStream(render)"}},
        StateCase{"PauseToRun", FALSE, KSSTATE_PAUSE, KSSTATE_RUN, "", STATUS_SUCCESS, KSSTATE_RUN,
                  S{"RunStream(render)"}},
        StateCase{"PauseToRunRefusedStillRuns", TRUE, KSSTATE_PAUSE, KSSTATE_RUN, "RunStream", STATUS_UNSUCCESSFUL,
                  KSSTATE_RUN, S{"RunStream(capture)"}},
        StateCase{"PauseToAcquire", FALSE, KSSTATE_PAUSE, KSSTATE_ACQUIRE, "", STATUS_SUCCESS, KSSTATE_ACQUIRE,
                  S{"PauseStream(render)"}},
        StateCase{"PauseToAcquireRefusedStillMoves", FALSE, KSSTATE_PAUSE, KSSTATE_ACQUIRE, "PauseStream",
                  STATUS_UNSUCCESSFUL, KSSTATE_ACQUIRE, S{"PauseStream(render)"}},
        StateCase{"RunToPause", FALSE, KSSTATE_RUN, KSSTATE_PAUSE, "", STATUS_SUCCESS, KSSTATE_PAUSE,
                  S{"HoldStream(render)"}},
        StateCase{"RunToPauseRefusedStillPauses", TRUE, KSSTATE_RUN, KSSTATE_PAUSE, "HoldStream", STATUS_UNSUCCESSFUL,
                  KSSTATE_PAUSE, S{"HoldStream(capture)"}},
        StateCase{"SameStateDoesNothing", FALSE, KSSTATE_PAUSE, KSSTATE_PAUSE, "", STATUS_SUCCESS, KSSTATE_PAUSE, S{}},
        StateCase{"StopToPause", FALSE, KSSTATE_STOP, KSSTATE_PAUSE, "", STATUS_INVALID_PARAMETER, KSSTATE_STOP, S{}},
        StateCase{"StopToRun", FALSE, KSSTATE_STOP, KSSTATE_RUN, "", STATUS_INVALID_PARAMETER, KSSTATE_STOP, S{}},
        StateCase{"AcquireToRun", FALSE, KSSTATE_ACQUIRE, KSSTATE_RUN, "", STATUS_INVALID_PARAMETER, KSSTATE_ACQUIRE,
                  S{}},
        StateCase{"PauseToStop", FALSE, KSSTATE_PAUSE, KSSTATE_STOP, "", STATUS_INVALID_PARAMETER, KSSTATE_PAUSE, S{}},
        StateCase{"RunToAcquire", FALSE, KSSTATE_RUN, KSSTATE_ACQUIRE, "", STATUS_INVALID_PARAMETER, KSSTATE_RUN, S{}},
        StateCase{"RunToStop", FALSE, KSSTATE_RUN, KSSTATE_STOP, "", STATUS_INVALID_PARAMETER, KSSTATE_RUN, S{}}),
    [](const testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

// ACQUIRE to PAUSE starts the stream afresh: W and R at 0; a capture stream's clock starts
// over; for render the gate opens and the next notification is a first one again.
TEST_F(StreamTest, EnteringPauseStartsTheStreamAfresh)
{
    CMiniportWaveCyclicUsbAudio* relay = static_cast<CMiniportWaveCyclicUsbAudio*>(miniport);
    CMiniportWaveCyclicStreamUsbAudio* render = Open(FALSE); // latency 576
    CMiniportWaveCyclicStreamUsbAudio* capture = Open(TRUE);
    // A newly opened render stream starts with its first notification pending, before any state
    // step.
    EXPECT_TRUE(relay->IsFirstNotificationPending());
    // With a capture stream the render notification is not a first one.
    relay->NotifyStream(FALSE);
    EXPECT_TRUE(relay->IsFirstNotificationPending());
    Close(TRUE);
    // With the capture stream gone the same call uses up the first notification, and the repeat
    // below shows that the flag does not come back by itself.
    relay->NotifyStream(FALSE);
    EXPECT_FALSE(relay->IsFirstNotificationPending());
    relay->NotifyStream(FALSE);
    EXPECT_FALSE(relay->IsFirstNotificationPending());

    StepTo(render, KSSTATE_ACQUIRE);
    // 1000 lies above the latency of 576, so it is accepted, and the 300 bytes consumed next move
    // R without a wrap.
    Handle(FALSE).dma->SetBufferSize(1000);
    Relay()->ConsumedBytes(FALSE, 300);
    ASSERT_EQ(render->GetReadOffset(), 300u);
    ASSERT_EQ(render->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(render->GetReadOffset(), 0u);
    EXPECT_EQ(render->GetWriteOffset(), 0u);
    EXPECT_TRUE(relay->IsFirstNotificationPending());
    EXPECT_EQ(relay->GetRenderSignalGate(), 0);

    // A refused preparation leaves the render signals as they were.
    ASSERT_EQ(render->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    // Uses up the first notification that the successful step to PAUSE had armed again. If the
    // refused step below rearmed it, the check after it would see it pending.
    relay->NotifyStream(FALSE);
    adapter.failing = {"StartStream"};
    EXPECT_EQ(render->SetState(KSSTATE_PAUSE), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(relay->IsFirstNotificationPending());
    adapter.failing.clear();

    capture = Open(TRUE);
    StepTo(capture, KSSTATE_ACQUIRE);
    // Reports 192 bytes over 1 ms, which is 48 frames of 4 bytes. The clock has to run for that
    // millisecond before the position reads 192, and this gives the later reset something to
    // erase.
    Relay()->UpdatePosition(TRUE, 192, 1);
    machine.RunFor(platform::kTicksPerMillisecond);
    ULONG position = 0;
    ASSERT_EQ(Handle(TRUE).stream->GetPosition(&position), STATUS_SUCCESS);
    ASSERT_EQ(position, 192u);
    ASSERT_EQ(capture->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    // Time goes on after the step, and the position must still read 0: the clock has dropped the
    // old report and does not continue from it.
    machine.RunFor(platform::kTicksPerMillisecond);
    EXPECT_EQ(Handle(TRUE).stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(capture->GetReadOffset(), 0u);
    EXPECT_EQ(capture->GetWriteOffset(), 0u);
}

TEST_F(StreamTest, DestructionStepsDownFromRun)
{
    CMiniportWaveCyclicStreamUsbAudio* stream = Open(FALSE);
    StepTo(stream, KSSTATE_RUN);
    adapter.calls.clear();
    Close(FALSE);
    // One adapter call for each step from RUN down to STOP, then the format. The destructor goes
    // through the intermediate states itself, so the port can release a stream that is still
    // running.
    EXPECT_EQ(adapter.calls,
              (S{"HoldStream(render)", "PauseStream(render)", "StopStream(render)", "ClearStreamFormat(render)"}));
}

// ---------------------------------------------------------------------------------------
// Format changes

struct FormatChangeCase
{
    const char* name;
    KSSTATE state;
    WaveSpec spec;
    const char* failing;
    std::optional<ULONG> failAllocation; // the nth "USBA" allocation from the call on
    NTSTATUS expected;
    // The calls SetFormat makes, including those that take a paused stream out of its preparation
    // and put it back.
    S calls;
    ULONG blockAlign; // afterwards
    ULONG bufferSize; // afterwards
};

void PrintTo(const FormatChangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class FormatChangeTest : public StreamTest, public testing::WithParamInterface<FormatChangeCase>
{
};

TEST_P(FormatChangeTest, Changes)
{
    const FormatChangeCase& c = GetParam();
    CMiniportWaveCyclicStreamUsbAudio* stream = Open(FALSE); // 48000 Hz, 2 x 16 bits
    StepTo(stream, c.state);
    // Remembered so that a failed change can be shown to have left the same buffer in place. After
    // a successful change the address is not compared.
    PVOID buffer = Handle(FALSE).dma->SystemAddress();
    adapter.calls.clear();
    if (*c.failing != '\0')
        adapter.failing = {c.failing};
    // Armed after the stream is open and in its starting state, so the count begins with
    // SetFormat's own allocations. The first of them is the new cyclic buffer.
    if (c.failAllocation)
        machine.Kernel().GetPool().Injector().FailNth(*c.failAllocation, kUsbaTag);
    ClientFormat format(c.spec);
    EXPECT_EQ(Handle(FALSE).stream->SetFormat(format.Get()), c.expected);
    machine.Kernel().GetPool().Injector().Disarm();
    adapter.failing.clear();
    EXPECT_EQ(adapter.calls, c.calls);
    EXPECT_EQ(stream->GetBlockAlign(), c.blockAlign);
    EXPECT_EQ(Handle(FALSE).dma->BufferSize(), c.bufferSize);
    // The state is the same afterwards in each case, also where a paused stream was unprepared and
    // prepared again on the way.
    EXPECT_EQ(stream->GetState(), c.state);
    if (!NT_SUCCESS(c.expected))
    {
        EXPECT_EQ(Handle(FALSE).dma->SystemAddress(), buffer);
    }
    // The buffer the stream has is the one it uses: a copy into its last byte stays inside.
    UCHAR byte = 0x11;
    Handle(FALSE).dma->CopyTo(static_cast<PUCHAR>(Handle(FALSE).dma->SystemAddress()) + c.bufferSize - 1, &byte, 1);
}

// The default of 24 bits makes a change visible in both sizes: the block align goes from 4 to 6
// and the buffer from 92160 to 6 x 23040 = 138240 bytes.
WaveSpec Rate(ULONG rate, USHORT bits = 24)
{
    WaveSpec s;
    s.rate = rate;
    s.bits = bits;
    return s;
}

// When memory runs out the adapter already has the new format, so a second ResetStreamFormat puts
// the old one back; if the adapter itself refuses, there is nothing to put back. From PAUSE,
// StartStream closes the sequence whatever went wrong between, and the first failure is the status
// returned. At 176400 Hz 100 ms is 17640 frames, below 23040, so the size stays 92160.
INSTANTIATE_TEST_SUITE_P(
    Changes, FormatChangeTest,
    testing::Values(
        FormatChangeCase{"InStop", KSSTATE_STOP, Rate(96000), "", std::nullopt, STATUS_SUCCESS,
                         S{"ResetStreamFormat(render,1,2,24,96000)"}, 6, 138240},
        FormatChangeCase{"InAcquire", KSSTATE_ACQUIRE, Rate(96000), "", std::nullopt, STATUS_SUCCESS,
                         S{"ResetStreamFormat(render,1,2,24,96000)"}, 6, 138240},
        FormatChangeCase{
            "InPauseUnpreparesAndPreparesAgain", KSSTATE_PAUSE, Rate(96000), "", std::nullopt, STATUS_SUCCESS,
            S{"PauseStream(render)", "ResetStreamFormat(render,1,2,24,96000)", "StartStream(render)"}, 6, 138240},
        FormatChangeCase{"InRunRefused", KSSTATE_RUN, Rate(96000), "", std::nullopt, STATUS_INVALID_DEVICE_REQUEST, S{},
                         4, 92160},
        FormatChangeCase{"UnsupportedInPausePreparesTheOldFormat", KSSTATE_PAUSE,
                         Spec([](WaveSpec& s) { s.subFormat = KSDATAFORMAT_SUBTYPE_ANALOG; }), "", std::nullopt,
                         STATUS_INVALID_DEVICE_REQUEST, S{"PauseStream(render)", "StartStream(render)"}, 4, 92160},
        FormatChangeCase{"UnprepareRefusedSkipsTheFormat", KSSTATE_PAUSE, Rate(96000), "PauseStream", std::nullopt,
                         STATUS_UNSUCCESSFUL, S{"PauseStream(render)", "StartStream(render)"}, 4, 92160},
        FormatChangeCase{"Rate176000Is176400", KSSTATE_STOP, Rate(176000, 16), "", std::nullopt, STATUS_SUCCESS,
                         S{"ResetStreamFormat(render,1,2,16,176400)"}, 4, 92160},
        FormatChangeCase{"AdapterRefusesKeepsTheOldFormat", KSSTATE_STOP, Rate(96000), "ResetStreamFormat",
                         std::nullopt, STATUS_UNSUCCESSFUL, S{"ResetStreamFormat(render,1,2,24,96000)"}, 4, 92160},
        FormatChangeCase{
            "NoMemoryKeepsTheOldBufferAndFormat", KSSTATE_STOP, Rate(96000), "", 1u, STATUS_INSUFFICIENT_RESOURCES,
            S{"ResetStreamFormat(render,1,2,24,96000)", "ResetStreamFormat(render,1,2,16,48000)"}, 4, 92160},
        FormatChangeCase{"NoMemoryInPausePreparesTheOldFormat", KSSTATE_PAUSE, Rate(96000), "", 1u,
                         STATUS_INSUFFICIENT_RESOURCES,
                         S{"PauseStream(render)", "ResetStreamFormat(render,1,2,24,96000)",
                           "ResetStreamFormat(render,1,2,16,48000)", "StartStream(render)"},
                         4, 92160},
        FormatChangeCase{"BlockAlignInconsistentRefused", KSSTATE_STOP, Spec([](WaveSpec& s) { s.blockAlign = 8; }), "",
                         std::nullopt, STATUS_INVALID_DEVICE_REQUEST, S{}, 4, 92160}),
    [](const testing::TestParamInfo<FormatChangeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The DMA channel

TEST_F(StreamTest, CopiesWrapAtTheBufferSizeAndCaptureRegionsGoBack)
{
    Open(TRUE); // latency 1536
    PDMACHANNEL dma = Handle(TRUE).dma;
    // A short ring, within the bounds of latency and allocation, brings the wrap to offset 4096
    // although the allocation goes on to 92160. A copy that wrapped at the allocated size would
    // fail the checks below.
    dma->SetBufferSize(4096);
    PUCHAR base = static_cast<PUCHAR>(dma->SystemAddress());
    std::vector<UCHAR> source(200);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = UCHAR(i + 1);

    // 4096 - 4000 leaves 96 bytes before the end, so the other 104 go to the start. The source
    // holds 1 to 200 with no zero, so copied bytes stand out from the zeroed buffer.
    dma->CopyTo(base + 4000, source.data(), 200);
    EXPECT_EQ(std::memcmp(base + 4000, source.data(), 96), 0);
    EXPECT_EQ(std::memcmp(base, source.data() + 96, 104), 0);
    EXPECT_EQ(base[104], 0); // the buffer came zeroed; nothing beyond the copy moved

    std::vector<UCHAR> out(200);
    adapter.captureRegions.clear();
    dma->CopyFrom(out.data(), base + 4000, 200);
    EXPECT_EQ(out, source);
    // Bytes the client has copied out are offered to the capture engine again, split at the same
    // wrap as the copy and in ring order.
    EXPECT_EQ(adapter.captureRegions, (std::vector<Region>{{base + 4000, 96}, {base, 104}}));

    // Without a wrap one region goes back.
    adapter.captureRegions.clear();
    dma->CopyFrom(out.data(), base + 8, 16);
    EXPECT_EQ(adapter.captureRegions, (std::vector<Region>{{base + 8, 16}}));
}

TEST_F(StreamTest, ConsumedBytesGoToTheRenderEngineFromTheReadOffset)
{
    CMiniportWaveCyclicStreamUsbAudio* stream = Open(FALSE); // latency 576
    PDMACHANNEL dma = Handle(FALSE).dma;
    dma->SetBufferSize(1000);
    PUCHAR base = static_cast<PUCHAR>(dma->SystemAddress());
    // R starts at 0, so the first call queues 800 bytes from the base. The second needs 400 with
    // 200 left before the end and is split in two, leaving R at 1200 - 1000 = 200.
    Relay()->ConsumedBytes(FALSE, 800);
    Relay()->ConsumedBytes(FALSE, 400);
    EXPECT_EQ(adapter.renderRegions, (std::vector<Region>{{base, 800}, {base + 800, 200}, {base, 200}}));
    EXPECT_EQ(stream->GetReadOffset(), 200u);
    // No ASIO block: no timing reset.
    EXPECT_EQ(std::count(adapter.calls.begin(), adapter.calls.end(), "ResetTiming(render)"), 0);
}

TEST_F(StreamTest, FrameBoundsWithoutAsioKeepTheReadOffsetContinuousWithWhatWasConsumed)
{
    // The engine has taken more than the position clock has played (the pre-roll and the
    // transfers in flight): the first completion's frame report must not pull R back to the
    // position, or regions already handed over and silenced would be queued again.
    CMiniportWaveCyclicStreamUsbAudio* stream = Open(FALSE);
    PDMACHANNEL dma = Handle(FALSE).dma;
    dma->SetBufferSize(1000);
    PUCHAR base = static_cast<PUCHAR>(dma->SystemAddress());
    Relay()->ResetRenderClock(FALSE);
    // Puts R at 600, while the clock below is told of 300 bytes in all. That keeps the two apart
    // whatever moment the position is read at.
    Relay()->ConsumedBytes(FALSE, 600);
    Relay()->UpdatePosition(FALSE, 300, 10);
    // Stops halfway through the 10 ms of the report, so the clock is still moving when the frame
    // bounds arrive.
    machine.RunFor(5 * platform::kTicksPerMillisecond);
    ULONG position = 0;
    ASSERT_EQ(Handle(FALSE).stream->GetPosition(&position), STATUS_SUCCESS);
    ASSERT_LT(position, 600u);

    Relay()->SetRenderFrameBounds(FALSE, 49, 47, 245);
    EXPECT_EQ(stream->GetReadOffset(), 600u);
    adapter.renderRegions.clear();
    // The next region must start where the last one ended, at 600. Starting at the clock's
    // position would queue bytes the engine already had.
    Relay()->ConsumedBytes(FALSE, 200);
    EXPECT_EQ(adapter.renderRegions, (std::vector<Region>{{base + 600, 200}}));
}

// ---------------------------------------------------------------------------------------
// Relays

TEST_F(StreamTest, NotifyStreamOutsideAsioNotifiesThePortOfTheStreamsGroup)
{
    Open(FALSE);
    Open(TRUE);
    Relay()->NotifyStream(FALSE);
    Relay()->NotifyStream(TRUE);
    // Each direction signals the service group its own NewStream returned, in the order of the
    // calls.
    EXPECT_EQ(port.notified, (std::vector<PSERVICEGROUP>{Handle(FALSE).group, Handle(TRUE).group}));
    EXPECT_FALSE(Relay()->IsAsioActive(FALSE));
    EXPECT_FALSE(Relay()->IsAsioActive(TRUE));
}

TEST_F(StreamTest, PositionsFollowTheirDirectionsClock)
{
    RecordingSink sink;
    // The sink must be in place before ResetRenderClock, the call that takes the reference counted
    // below.
    adapter.sink = &sink;
    Open(FALSE);
    Open(TRUE);
    Relay()->ResetRenderClock(FALSE);
    EXPECT_EQ(sink.refs, 1);
    Relay()->UpdatePosition(FALSE, 4800, 10);
    Relay()->UpdatePosition(TRUE, 192, 1);
    // Long enough for both reports to play out: 4800 bytes over 10 ms for render and 192 bytes
    // over 1 ms for capture. Each position then reads its own total, so the clocks do not mix.
    machine.RunFor(10 * platform::kTicksPerMillisecond);
    ULONG render = 0, capture = 0;
    EXPECT_EQ(Handle(FALSE).stream->GetPosition(&render), STATUS_SUCCESS);
    EXPECT_EQ(Handle(TRUE).stream->GetPosition(&capture), STATUS_SUCCESS);
    EXPECT_EQ(render, 4800u);
    EXPECT_EQ(capture, 192u);
    // Capture was read as well, but its 192 is not in the list: the sink is fed from the render
    // clock.
    EXPECT_EQ(sink.positions, std::vector<ULONG>{4800});
    // Running to PAUSE drops the sink.
    StepTo(Handle(FALSE).object, KSSTATE_RUN);
    Handle(FALSE).object->SetState(KSSTATE_PAUSE);
    EXPECT_EQ(sink.refs, 0);
}

TEST_F(StreamTest, RenderStartAndOutputReadyWithoutAsio)
{
    Open(FALSE);
    Relay()->SignalRenderStart();
    Relay()->SignalRenderStart();
    EXPECT_EQ(adapter.calls.back(), "RecordStartTime");
    // Without ASIO each signal records a start time; the second call is not swallowed as a repeat.
    EXPECT_EQ(std::count(adapter.calls.begin(), adapter.calls.end(), "RecordStartTime"), 2);
    Relay()->OutputReady();
    // OutputReady is passed on to the adapter as a single render notification.
    EXPECT_EQ(adapter.renderNotifies, 1u);
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    static_cast<CMiniportWaveCyclicUsbAudio*>(miniport)->PowerChangeNotify(d3);
    Relay()->DeviceError(FALSE, STATUS_NO_SUCH_DEVICE);
    Relay()->ClearBuffer(FALSE);
    // The power change, the device error and the buffer clearing leave the stream in the state it
    // was in.
    EXPECT_EQ(Handle(FALSE).object->GetState(), KSSTATE_STOP);
}

// ---------------------------------------------------------------------------------------
// The slot guard: a stream is not freed while a relay still uses it.

struct GuardCase
{
    const char* name;
    BOOLEAN closed;        // the direction whose pin closes
    bool renderRegionGate; // the relay waits in QueueRenderBuffer, else in the port's Notify
};

void PrintTo(const GuardCase& c, std::ostream* os)
{
    *os << c.name;
}

class GuardTest : public StreamTest, public testing::WithParamInterface<GuardCase>
{
};

TEST_P(GuardTest, DestructorWaitsForTheRelay)
{
    const GuardCase& c = GetParam();
    Open(FALSE);
    Open(TRUE);
    // Sets the ring so that the 100 bytes taken by the relay in the render engine case fit without
    // a wrap and enter the adapter callback once.
    Handle(FALSE).dma->SetBufferSize(1000);
    Gate gate;
    gate.armed = true;
    if (c.renderRegionGate)
        adapter.renderRegionGate = &gate;
    else
        port.notifyGate = &gate;

    // The relay: a render completion's notification (which also holds the capture slot), or
    // the render engine taking bytes (which writes the render stream after its callback).
    PETHREAD relay = test::StartSystemThread([&] {
        if (c.renderRegionGate)
            Relay()->ConsumedBytes(FALSE, 100);
        else
            Relay()->NotifyStream(FALSE);
    });
    ASSERT_NE(relay, nullptr);
    // The relay must be inside its callback, and so holding the slot, before the close begins.
    // Otherwise the closer could finish first and the test would prove nothing.
    KeWaitForSingleObject(&gate.entered, Executive, KernelMode, FALSE, nullptr);

    // The port closes the pin on another thread.
    StreamHandle closing = Handle(c.closed);
    // The references now belong to the closing thread. The fixture's entry is emptied so that they
    // are not released a second time.
    streams[c.closed ? 1 : 0].reset();
    std::atomic<bool> released{false};
    // All the references NewStream gave out are dropped, and the last Release runs the destructor
    // on this thread. The flag is set after that call returns, so it stays false as long as the
    // destructor waits.
    PETHREAD closer = test::StartSystemThread([&] {
        closing.group->Release();
        closing.dma->Release();
        closing.stream->Release();
        released = true;
    });
    ASSERT_NE(closer, nullptr);
    // Returns once every other thread is blocked: the closer has finished or waits.
    machine.RunFor(0);
    EXPECT_FALSE(released.load());
    // The destructor has got as far as clearing the format, so the closer is waiting inside it and
    // has not merely failed to start.
    EXPECT_EQ(adapter.calls.back(), "ClearStreamFormat(" + Dir(c.closed) + ")");
    // The slot is empty already: a new relay does not reach the closing stream.
    EXPECT_FALSE(Relay()->IsAsioActive(c.closed));
    // Counted while the relay is still held in its callback, with the closing stream and its
    // buffer among the live blocks.
    const ULONG live = machine.Kernel().GetPool().StatsFor(kUsbaTag).LiveBlocks;

    // Lets the relay return from its callback and give up the slot, which is what the destructor
    // waits for. Both threads are joined before the results are read, so the count below cannot
    // change under the check.
    KeSetEvent(&gate.proceed, IO_NO_INCREMENT, FALSE);
    test::Join(relay);
    test::Join(closer);
    EXPECT_TRUE(released.load());
    // The stream and its buffer went only after the relay was done.
    EXPECT_EQ(machine.Kernel().GetPool().StatsFor(kUsbaTag).LiveBlocks, live - 2);
    // The gate is a local of this test, so the fixture must not keep a pointer to it once the test
    // ends.
    adapter.renderRegionGate = nullptr;
    port.notifyGate = nullptr;
}

// The first case closes the direction the relay is not working for: a render notification holds
// the capture slot too, so the capture stream has to wait for it. The other two close the render
// stream during its own relay, once in the port's callback and once in the adapter's.
INSTANTIATE_TEST_SUITE_P(Guard, GuardTest,
                         testing::Values(GuardCase{"CaptureClosesDuringARenderNotification", TRUE, false},
                                         GuardCase{"RenderClosesDuringItsNotification", FALSE, false},
                                         GuardCase{"RenderClosesWhileTheEngineTakesBytes", FALSE, true}),
                         [](const testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

} // namespace
