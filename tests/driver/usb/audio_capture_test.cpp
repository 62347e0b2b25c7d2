// Capture and feedback transfers of the audio-class model against the fake bus, which lets a
// test say what each packet carries and with which status: the decoding and averaging of
// feedback values (the 64-bit sum, the last valid value, packets of the wrong size dropped and
// counted), the value check, the feedback request block, the aborts and resets of the streaming
// pipes, and capture reads (refusals, buffers sized for the rounded packets, packets that split
// a sample frame or exceed the packet size left out and counted).
#include "tests/driver/usb/audio_rig.h"

#include "driver/pool_tags.h"
#include "platform/km/pool.h"
#include "sim/devices/audio_function.h"
#include "sim/machine.h"
#include "tests/driver/usb/fake_usb_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

namespace
{

using namespace audio_rig;
using namespace sim::devices;
using platform::km::Pool;

// Written back to front because the value is stored little-endian: in memory the four bytes read
// "Irp ". TearDown looks up live pool blocks under this tag.
constexpr ULONG kIrpTag = ' prI';

// The device a test asks for. The defaults give a high-speed class 2.0 device with render,
// feedback and capture endpoints, so Open({}) builds that one and a test names just what differs.
struct Layout
{
    Speed speed = Speed::High;
    bool feedback = true;
    bool capture = true;
    uint8_t feedbackInterval = 1; // bInterval of the feedback endpoint (class 2.0 only)
    bool class10 = false;
};

Bytes Configuration(const Layout& layout)
{
    // A feedback address of 0 stands for a render stream without a feedback endpoint;
    // RenderPipeAbortWithoutFeedbackPipeAbortsTheDataPipe relies on it.
    std::vector<Streaming> streams = {{.number = 1,
                                       .terminalLink = kUsbIn,
                                       .address = kRenderEp,
                                       .feedback = uint8_t(layout.feedback ? kFeedbackEp : 0)}};
    if (layout.capture)
        streams.push_back({.number = 2, .terminalLink = kUsbOut, .address = kCaptureEp});
    Bytes bytes = layout.class10 ? Function10(Entities10(), streams) : Function20(Entities20(), streams);
    // Steps from descriptor to descriptor by the length in byte 0. At least 7 bytes must remain
    // because the body touches byte 6, and a zero length ends the walk since it would never
    // advance.
    for (size_t at = 0; at + 7 <= bytes.size() && bytes[at] != 0; at += bytes[at])
    {
        // In an endpoint descriptor byte 1 is the type, byte 2 the address and byte 6 bInterval.
        // Class 1.0 configurations keep the interval their builder gave them.
        if (!layout.class10 && bytes[at + 1] == descriptor_type::kEndpoint && bytes[at + 2] == kFeedbackEp)
            bytes[at + 6] = layout.feedbackInterval;
    }
    return bytes;
}

// One read's callback.
struct Done
{
    std::atomic<int> calls{0};
    NTSTATUS status = 0;
    ULONG value = 0;
    // Starts at a value no read is expected to report, so that the check for 0 in Read proves the
    // callback wrote the field.
    ULONG frames = ~0u;

    static VOID Callback(NTSTATUS IoStatus, ULONG Value, PVOID Context, ULONG Frames)
    {
        auto* self = static_cast<Done*>(Context);
        self->status = IoStatus;
        self->value = Value;
        self->frames = Frames;
        // Counted last: a test waits for calls to reach 1 and then reads the other fields, which
        // must be filled in by that time.
        ++self->calls;
    }
};

// What the device puts into one packet: its bytes and status, and the Length the bus then
// reports when it differs from the bytes (a packet of a size the endpoint never sends).
struct Packet
{
    std::vector<uint8_t> bytes;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    std::optional<ULONG> reportedLength = std::nullopt;
};

// Four bytes, low byte first, as a high-speed endpoint sends a 16.16 value. 0x60000 becomes 00 00
// 06 00, which is 6.0 sample frames per microframe.
Packet Value4(ULONG v)
{
    return {{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}
// A packet without bytes and with an error status. In the averages it must be skipped without
// being counted as dropped, since that count is for good packets of the wrong size.
Packet Failed()
{
    return {{}, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW};
}

// Tests call Open first, then select a format, then Script the packets. Those that go through
// several devices call TearDown at the end of each round, so it has to work when run again by the
// framework with nothing open.
class Capture : public testing::Test
{
protected:
    // The model goes first because it was initialised on the bus's device object. Pending
    // transfers are counted while the bus still exists, and the null check covers a second run
    // after a test has torn down by itself.
    void TearDown() override
    {
        model.reset();
        if (bus)
        {
            EXPECT_EQ(bus->PendingTransfers(), 0u);
        }
        bus.reset();
        // Checked after both objects are gone, so that blocks released by their destructors do not
        // show up as leaks.
        for (ULONG tag : {ULONG(POOL_TAG_USBA), kIrpTag})
            EXPECT_EQ(Pool::Get().StatsFor(tag).LiveBlocks, 0u);
    }

    // Brings the model to the point where formats can be selected: Init on the bus's device
    // object, then the configuration, then the pipes. A new model also means that statistics and
    // the last valid feedback value start afresh.
    void Open(const Layout& layout)
    {
        auto device = MakeDevice(Configuration(layout), layout.speed);
        // Has to come before the next line, which moves the device into the bus and leaves this
        // pointer empty.
        AudioFunction::Attach(*device, {.rates = {44100, 48000}});
        bus = std::make_unique<test::FakeUsbBus>(std::move(device));
        model = std::make_unique<CUSBAudioCL>();
        ASSERT_EQ(model->Init(bus->Pdo(), 4), STATUS_SUCCESS);
        ASSERT_EQ(model->SelectConfiguration(), STATUS_SUCCESS);
        ASSERT_EQ(model->BindPipes(), STATUS_SUCCESS);
    }

    // Render stereo 16 bits at Rate (alternate 2 of class 2.0, alternate 1 of class 1.0).
    void SelectRender(ULONG rate = 48000)
    {
        ULONG channels = 0, container = 0, maxBytes = 0;
        ASSERT_EQ(model->SelectStreamingFormat(0, 1, 2, 16, rate, 1, &channels, &container, &maxBytes), STATUS_SUCCESS);
    }
    // Back to alternate 0 (the stream is closed).
    void Close(UCHAR direction)
    {
        ULONG channels = 0, container = 0, maxBytes = 0;
        // Zero channels, bits and rate ask for no format at all, which selects alternate 0. The
        // direction is 0 for render and 1 for capture.
        ASSERT_EQ(model->SelectStreamingFormat(direction, 1, 0, 0, 0, 1, &channels, &container, &maxBytes),
                  STATUS_SUCCESS);
    }
    // Capture stereo 48 kHz as deep as the packets allow: on high speed 24 bits in 4-byte slots
    // (class 2.0 alternate 1, 8 bytes a sample frame), on full speed 16 bits (alternate 2).
    void SelectCapture()
    {
        ULONG channels = 0, container = 0, maxBytes = 0;
        ASSERT_EQ(model->SelectStreamingFormat(1, 1, 2, 24, 48000, 1, &channels, &container, &maxBytes),
                  STATUS_SUCCESS);
        // A capture interface without a frame size would have no format selected, and the packet
        // lengths used by the capture tests would mean nothing.
        ASSERT_NE(model->GetCaptureInterface()->BytesPerFrame, 0u);
    }

    // The device answers packet i with packets[i] (nothing past the list).
    void Script(std::vector<Packet> packets)
    {
        // Kept in the fixture because both lambdas below read the list later, while a transfer is
        // being completed. Calling Script again replaces the answers for the transfers that
        // follow.
        scripted = std::move(packets);
        bus->SetInputSource([this](ULONG index, PUCHAR packet, ULONG room, USBD_STATUS* status) -> ULONG {
            // Packets past the list carry 0 bytes and keep the status the bus gave them.
            // Script({}) therefore makes a whole read of empty packets.
            if (index >= scripted.size())
                return 0;
            const Packet& p = scripted[index];
            *status = p.status;
            // The copy is cut to the room of the packet, so extra bytes cannot show an overlong
            // packet. That is what reportedLength is for.
            ULONG n = std::min<ULONG>(ULONG(p.bytes.size()), room);
            std::copy_n(p.bytes.begin(), n, packet);
            return n;
        });
        // Overwrites the length in the request's own packet table for entries that name one,
        // without touching the data. The loop is bounded by both the request and the script, as a
        // script may be longer than the transfer.
        bus->isochHook = [this](PURB urb) {
            auto& isoch = urb->UrbIsochronousTransfer;
            for (ULONG i = 0; i < isoch.NumberOfPackets && i < scripted.size(); ++i)
                if (scripted[i].reportedLength)
                    isoch.IsoPacket[i].Length = *scripted[i].reportedLength;
        };
    }

    // One whole feedback read; the callback's value.
    ULONG Read()
    {
        ULONG bytes = model->GetFeedbackTransferSize();
        // The 0xEE filling keeps bytes the device never wrote from passing as zeros. The buffers
        // live in the fixture so that a test can still compare the address after Read has
        // returned.
        buffers.emplace_back(bytes, 0xEE);
        Done done;
        EXPECT_EQ(model->RecvFeedback(buffers.back().data(), bytes, Done::Callback, &done), STATUS_SUCCESS);
        // The callback writes into a local object, so the machine is run until it has arrived, for
        // at most one second of simulated time.
        EXPECT_TRUE(machine.RunUntil([&] { return done.calls.load() == 1; }, platform::kTicksPerSecond));
        EXPECT_EQ(done.frames, 0u);
        lastStatus = done.status;
        return done.value;
    }

    // Declared before the bus and the model, so it is built before them and destroyed after them.
    sim::Machine machine;
    std::unique_ptr<test::FakeUsbBus> bus;
    std::unique_ptr<CUSBAudioCL> model;
    std::vector<Packet> scripted;
    std::vector<std::vector<UCHAR>> buffers;
    NTSTATUS lastStatus = 0;
};

// ---- Feedback values -------------------------------------------------------------------

struct DecodeCase
{
    const char* name;
    Speed speed;
    std::vector<Packet> before; // an earlier read, for the last valid value
    std::vector<Packet> packets;
    ULONG value;
    LONG dropped = 0;
};

// Each case runs on a new device. A full-speed value has 14 fraction bits and is multiplied by 4
// to get 16.16: 0x0B3333 is 734003, and times 4 that is 44.8 in 16.16.
TEST_F(Capture, FeedbackReadsDecodeAndAverageTheGoodPackets)
{
    const std::vector<Packet> empty8(8);
    // Worked numbers: 0x60000, 0x60000 and 0x68000 add up to 0x128000, and a third of that, cut,
    // is 0x62AAA. Eight times 0xFFFFFFF8 is 0x7FFFFFFC0, which needs 35 bits. In the wrong-size
    // case the 3-byte, 2-byte and "5-byte" packets are dropped, leaving 0x61000 alone.
    const DecodeCase cases[] = {
        {"full speed 10.14: 44.8", Speed::Full, {}, {{{0x33, 0x33, 0x0B}}}, 734003u * 4},
        {"high speed 16.16, five failed packets skipped",
         Speed::High,
         {},
         {Value4(0x60000), Value4(0x60000), Value4(0x68000), Failed(), Failed(), Failed(), Failed(), Failed()},
         0x62AAA},
        {"the average truncates", Speed::High, {}, {Value4(0x60001), Value4(0x60002)}, 0x60001},
        {"eight values near 2^32 sum without wrapping",
         Speed::High,
         {},
         std::vector<Packet>(8, Value4(0xFFFFFFF8)),
         0xFFFFFFF8},
        {"a 3-byte packet on high speed, a 2-byte one and one the bus calls 5 bytes",
         Speed::High,
         {},
         {{{0x00, 0x80, 0x01}}, {{0x00, 0x80}}, {{0, 0, 6, 0}, USBD_STATUS_SUCCESS, 5}, Value4(0x61000)},
         0x61000,
         3},
        {"a 4-byte packet on full speed", Speed::Full, {}, {{{0, 0, 0x0B, 0}, USBD_STATUS_SUCCESS, 4}}, 0, 1},
        {"no bytes: the last value decoded before", Speed::High, {Value4(0x60000), Value4(0x64000)}, empty8, 0x64000},
        {"no bytes and no value before", Speed::High, {}, empty8, 0},
        {"every packet failed", Speed::High, {}, std::vector<Packet>(8, Failed()), 0},
        {"a last value of zero is not kept", Speed::High, {Value4(0x60000), Value4(0)}, empty8, 0},
    };
    for (const DecodeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Open({.speed = c.speed, .class10 = c.speed == Speed::Full});
        SelectRender(48000);
        // Full speed reads one packet of 3 bytes, high speed eight packets of 4 bytes, one for
        // each microframe of a millisecond.
        ASSERT_EQ(model->GetFeedbackTransferSize(), c.speed == Speed::Full ? 3u : 32u);
        // The earlier read goes through the same model, because the last valid value is remembered
        // there. 0x60000 followed by 0x64000 leaves 0x64000 for a later read without data, not the
        // average of the two.
        if (!c.before.empty())
        {
            Script(c.before);
            Read();
        }
        Script(c.packets);
        EXPECT_EQ(Read(), c.value);
        EXPECT_EQ(lastStatus, STATUS_SUCCESS);
        StreamStatistics stats = model->GetStreamStatistics();
        EXPECT_EQ(stats.FeedbackPacketsDropped, c.dropped);
        // Packets that fail inside a completed transfer do not make it a failed read, not even
        // when all eight of them fail.
        EXPECT_EQ(stats.FeedbackReadsFailed, 0);
        TearDown();
    }
}

TEST_F(Capture, AFailedFeedbackReadGivesZeroAndIsCounted)
{
    Open({});
    SelectRender();
    Script({Value4(0x60000)});
    // Fails the transfer as a whole. The scripted packet still holds a good 0x60000, so the zero
    // returned shows that packets of a failed transfer are not used.
    bus->SetIsochOutcome(STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(Read(), 0u);
    EXPECT_EQ(lastStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(model->GetStreamStatistics().FeedbackReadsFailed, 1);
    // And the check turns it into the nominal value.
    EXPECT_EQ(model->CheckFeedbackValue(0), 0x60000u);
}

// At 48000 Hz a microframe takes 48000 / 8000 = 6 sample frames, 0x60000 in 16.16. Values from
// 0x50000 to 0x70000, both included, pass unchanged; others are replaced by the nominal value, not
// clamped to the nearer limit, so 0x70001 gives 0x60000.
TEST_F(Capture, TheValueCheckKeepsValuesWithinOneFrameOfNominal)
{
    Open({});
    SelectRender(48000);
    ASSERT_EQ(model->GetNominalFeedback(0), 0x60000u);
    const struct
    {
        ULONG value;
        ULONG used;
    } cases[] = {
        {0, 0x60000},          {0xFFFF, 0x60000},     {0x10000, 0x60000}, {0x4FFFF, 0x60000},
        {0x50000, 0x50000},    {0x62AAA, 0x62AAA},    {0x70000, 0x70000}, {0x70001, 0x60000},
        {0xFFFFFFF8, 0x60000}, {0x1FFFFFF8, 0x60000}, // what a 32-bit sum of eight 0xFFFFFFF8 averages to
    };
    for (const auto& c : cases)
        EXPECT_EQ(model->CheckFeedbackValue(c.value), c.used) << std::hex << c.value;
}

// ---- The feedback request ----------------------------------------------------------------

TEST_F(Capture, FeedbackReadBlockHasOnePacketPerMaximumPacket)
{
    // On high speed an endpoint is served every 2^(bInterval - 1) microframes, so intervals 1, 2
    // and 4 give 8, 4 and 1 packets of 4 bytes in a millisecond. Full speed has one packet of 3
    // bytes.
    const struct
    {
        Speed speed;
        uint8_t interval;
        ULONG bytes;
        ULONG packets;
    } cases[] = {
        {Speed::Full, 1, 3, 1},
        {Speed::High, 1, 32, 8},
        {Speed::High, 2, 16, 4},
        {Speed::High, 4, 4, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.speed == Speed::Full ? "full" : "high") << " speed, interval "
                                        << int(c.interval));
        Open({.speed = c.speed, .feedbackInterval = c.interval, .class10 = c.speed == Speed::Full});
        SelectRender();
        ASSERT_EQ(model->GetFeedbackTransferSize(), c.bytes);
        Script({});
        Read();
        const test::FakeUsbBus::Submission seen = bus->LastSubmission();
        EXPECT_EQ(seen.function, URB_FUNCTION_ISOCH_TRANSFER);
        // The block is sized for exactly this many packet entries, since the packet table sits at
        // its end.
        EXPECT_EQ(seen.blockLength, GET_ISO_URB_SIZE(c.packets));
        EXPECT_EQ(seen.pipeHandle, bus->HandleOf(kFeedbackEp));
        EXPECT_EQ(seen.transferFlags, ULONG(USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP));
        EXPECT_EQ(seen.transferBufferLength, c.bytes);
        EXPECT_EQ(seen.transferBuffer, buffers.back().data());
        EXPECT_EQ(seen.startFrame, 0u);
        ASSERT_EQ(seen.numberOfPackets, c.packets);
        // Packets lie one after another at the size of one value: 32 / 8 = 4, so the eighth starts
        // at byte 28. Lengths are sent as 0 because on an IN transfer the bus fills them in.
        const ULONG size = c.bytes / c.packets;
        for (ULONG i = 0; i < c.packets; ++i)
        {
            EXPECT_EQ(seen.packets[i].Offset, i * size);
            EXPECT_EQ(seen.packets[i].Length, 0u);
        }
        TearDown();
    }
}

TEST_F(Capture, FeedbackReadRefusalsSendNothing)
{
    Open({});
    SelectRender();
    std::vector<UCHAR> buffer(64);
    // Counted after the format was selected, since that sends requests of its own.
    const ULONG requests = bus->RequestsReceived();
    Done done;
    EXPECT_EQ(model->RecvFeedback(nullptr, 32, Done::Callback, &done), STATUS_INVALID_PARAMETER);
    // Eight packets of 4 bytes end at byte 32, so 31 bytes are one short.
    EXPECT_EQ(model->RecvFeedback(buffer.data(), 31, Done::Callback, &done), STATUS_BUFFER_TOO_SMALL)
        << "the last packet would lie past the buffer";
    // 164 bytes would be 41 packets, more than a block holds. The buffer really has 64 bytes, so
    // the refusal must come from the stated length before anything is transferred.
    EXPECT_EQ(model->RecvFeedback(buffer.data(), 41 * 4, Done::Callback, &done), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bus->RequestsReceived(), requests);
    // Alternate 0: no feedback pipe.
    Close(0);
    // Counted again because going back to alternate 0 may itself send requests.
    const ULONG closed = bus->RequestsReceived();
    EXPECT_EQ(model->GetFeedbackTransferSize(), 0u);
    EXPECT_EQ(model->RecvFeedback(buffer.data(), 32, Done::Callback, &done), STATUS_INVALID_PARAMETER);
    // Gives a transfer sent by mistake the time to complete and be noticed, either by the callback
    // or by the request count.
    machine.RunFor(5 * platform::kTicksPerMillisecond);
    EXPECT_EQ(done.calls.load(), 0);
    EXPECT_EQ(bus->RequestsReceived(), closed);
}

// ---- Aborts and resets ---------------------------------------------------------------------

TEST_F(Capture, RenderPipeAbortEndsTheDataAndFeedbackPipes)
{
    Open({});
    SelectRender();
    AudioStreamingInterface* render = model->GetRenderInterface();
    // The read stays pending in the bus; otherwise it could complete normally and leave the abort
    // nothing to cancel.
    bus->holdIsoch = true;
    Script({});
    std::vector<UCHAR> buffer(32);
    Done done;
    ASSERT_EQ(model->RecvFeedback(buffer.data(), 32, Done::Callback, &done), STATUS_SUCCESS);
    EXPECT_EQ(model->RenderPipeAbort(), STATUS_SUCCESS);
    // The comparison includes the order: data pipe first, feedback pipe second.
    EXPECT_EQ(bus->Aborts(),
              (std::vector<USBD_PIPE_HANDLE>{render->DataPipe->PipeHandle, render->FeedbackPipe->PipeHandle}));
    ASSERT_TRUE(machine.RunUntil([&] { return done.calls.load() == 1; }, platform::kTicksPerSecond));
    EXPECT_EQ(done.status, STATUS_CANCELLED);
    EXPECT_EQ(done.value, 0u);
}

TEST_F(Capture, RenderPipeAbortWithoutFeedbackPipeAbortsTheDataPipe)
{
    Open({.feedback = false});
    SelectRender();
    EXPECT_EQ(model->RenderPipeAbort(), STATUS_SUCCESS);
    EXPECT_EQ(bus->Aborts(), (std::vector<USBD_PIPE_HANDLE>{model->GetRenderInterface()->DataPipe->PipeHandle}));
    // Alternate 0: nothing to abort.
    Close(0);
    EXPECT_EQ(model->RenderPipeAbort(), STATUS_SUCCESS);
    // Still the one abort from before: on alternate 0 the call succeeds without sending a request.
    EXPECT_EQ(bus->Aborts().size(), 1u);
}

TEST_F(Capture, PipeResetsAndTheCaptureAbortNeedTheirPipe)
{
    Open({});
    SelectRender();
    SelectCapture();
    const AudioStreamingInterface* render = model->GetRenderInterface();
    const AudioStreamingInterface* capture = model->GetCaptureInterface();
    EXPECT_EQ(model->ResetRenderDataPipe(), STATUS_SUCCESS);
    EXPECT_EQ(model->ResetFeedbackPipe(), STATUS_SUCCESS);
    EXPECT_EQ(model->ResetCaptureDataPipe(), STATUS_SUCCESS);
    EXPECT_EQ(model->AbortCaptureDataPipe(), STATUS_SUCCESS);
    // Three resets in the order of the calls. The capture abort is kept in the other list, so an
    // abort that also reset the pipe would show here.
    EXPECT_EQ(bus->Resets(),
              (std::vector<USBD_PIPE_HANDLE>{render->DataPipe->PipeHandle, render->FeedbackPipe->PipeHandle,
                                             capture->DataPipe->PipeHandle}));
    EXPECT_EQ(bus->Aborts(), (std::vector<USBD_PIPE_HANDLE>{capture->DataPipe->PipeHandle}));

    // With both streams on alternate 0 there are no pipes, and all four calls refuse.
    // RenderPipeAbort differs: it reports success when it has nothing to abort.
    Close(0);
    Close(1);
    EXPECT_EQ(model->ResetRenderDataPipe(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(model->ResetFeedbackPipe(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(model->ResetCaptureDataPipe(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(model->AbortCaptureDataPipe(), STATUS_INVALID_PARAMETER);
}

// ---- Capture reads ---------------------------------------------------------------------

struct CaptureDone
{
    // Raised last in Callback, for the same reason as in Done: the waiting test reads the other
    // fields as soon as this is 1.
    std::atomic<int> calls{0};
    NTSTATUS status = 0;
    ULONG bytes = 0;
    ULONG frames = 0;

    static VOID Callback(NTSTATUS IoStatus, ULONG Bytes, PVOID Context, ULONG Frames)
    {
        auto* self = static_cast<CaptureDone*>(Context);
        self->status = IoStatus;
        self->bytes = Bytes;
        self->frames = Frames;
        ++self->calls;
    }
};

// The size is milliseconds x packets per millisecond x maximum packet size. On high speed with
// 200-byte packets that is 1600 bytes for 1 ms and 8000 for 5 ms.
TEST_F(Capture, CaptureTransferSizeHoldsEveryRoundedPacket)
{
    for (Speed speed : {Speed::High, Speed::Full})
    {
        SCOPED_TRACE(speed == Speed::High ? "high speed" : "full speed");
        Open({.speed = speed});
        SelectCapture();
        const ULONG packet = model->GetCaptureInterface()->DataPipe->MaximumPacketSize;
        const ULONG perMs = speed == Speed::High ? 8 : 1;
        EXPECT_EQ(model->GetCaptureTransferSize(1), perMs * packet);
        EXPECT_EQ(model->GetCaptureTransferSize(5), 5 * perMs * packet);
        // On high speed 5 ms are 40 packets and still fit, while 6 ms are 48. On full speed with
        // one packet a millisecond, 41 ms are 41 packets. Too long a time gives size 0, not a
        // shortened one.
        EXPECT_EQ(model->GetCaptureTransferSize(speed == Speed::High ? 6 : 41), 0u) << "more than a block holds";
        TearDown();
    }
}

TEST_F(Capture, StreamInRefusals)
{
    std::vector<UCHAR> buffer(8 * 200);
    CaptureDone done;
    // A render-only device has no capture record.
    Open({.capture = false});
    EXPECT_EQ(model->StreamIn(buffer.data(), ULONG(buffer.size()), 1, CaptureDone::Callback, &done, 0),
              STATUS_INVALID_PARAMETER);
    TearDown();

    Open({});
    // Alternate 0: no capture data pipe.
    EXPECT_EQ(model->StreamIn(buffer.data(), ULONG(buffer.size()), 1, CaptureDone::Callback, &done, 0),
              STATUS_NOT_SUPPORTED);
    SelectCapture();
    const ULONG requests = bus->RequestsReceived();
    const ULONG size = model->GetCaptureTransferSize(1);
    // The refusals below count on this size: the buffer is exactly as large as one millisecond
    // needs, so one byte less is already too small.
    ASSERT_EQ(size, buffer.size());
    // 1599 bytes are 8 packets of 200 after the rounding: the eighth would pass the buffer.
    EXPECT_EQ(model->StreamIn(buffer.data(), size - 1, 1, CaptureDone::Callback, &done, 0), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(model->StreamIn(buffer.data(), 600, 1, CaptureDone::Callback, &done, 0), STATUS_BUFFER_TOO_SMALL)
        << "3 packets rounded to a frame of 8";
    machine.RunFor(5 * platform::kTicksPerMillisecond);
    EXPECT_EQ(done.calls.load(), 0);
    EXPECT_EQ(bus->RequestsReceived(), requests);
}

TEST_F(Capture, CapturePacketsThatAreNotWholeFramesOrTooLongAreDroppedAndCounted)
{
    Open({});
    SelectCapture();
    ASSERT_EQ(model->GetCaptureInterface()->BytesPerFrame, 8u);
    const ULONG size = model->GetCaptureTransferSize(1);
    std::vector<Packet> packets;
    // 8 bytes a sample frame, 200 bytes a packet.
    const ULONG lengths[] = {48, 47, 200, 0, 48, 8, 200, 16};
    // Each packet is filled with its own value, 0x10 to 0x17, so the received bytes show which
    // packet they came from.
    for (ULONG i = 0; i < 8; ++i)
        packets.push_back({std::vector<uint8_t>(lengths[i], uint8_t(0x10 + i))});
    packets[6].reportedLength = 208; // a packet longer than the endpoint's
    Script(packets);
    std::vector<UCHAR> buffer(size, 0xEE);
    CaptureDone done;
    // The last argument is the start frame; it has to turn up unchanged in the submitted block,
    // checked below.
    ASSERT_EQ(model->StreamIn(buffer.data(), size, 1, CaptureDone::Callback, &done, 0x1234), STATUS_SUCCESS);
    ASSERT_TRUE(machine.RunUntil([&] { return done.calls.load() == 1; }, platform::kTicksPerSecond));

    const test::FakeUsbBus::Submission seen = bus->LastSubmission();
    EXPECT_EQ(seen.pipeHandle, bus->HandleOf(kCaptureEp));
    EXPECT_EQ(seen.transferFlags, ULONG(USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP));
    EXPECT_EQ(seen.startFrame, 0x1234u);
    EXPECT_EQ(seen.numberOfPackets, 8u);
    EXPECT_EQ(seen.transferBufferLength, size);

    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.frames, 1u);
    // Kept: 48, 200, 48, 8, 16, back to back from the start.
    std::vector<UCHAR> expected;
    for (ULONG i : {0u, 2u, 4u, 5u, 7u})
        expected.insert(expected.end(), lengths[i], UCHAR(0x10 + i));
    // 48 + 200 + 48 + 8 + 16 = 320 bytes. The kept packets are moved together: the third arrived
    // at offset 400 and ends up at 48, right behind the first.
    ASSERT_EQ(done.bytes, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    // The packets with 47 and 208 bytes. The empty one at index 3 is not an error.
    EXPECT_EQ(model->GetStreamStatistics().CapturePacketsDropped, 2);
}

} // namespace
