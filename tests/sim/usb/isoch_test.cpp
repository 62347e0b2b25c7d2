// Isochronous scheduling and data: as soon as possible after the pipe's last scheduled frame
// (late packets fail, a fresh pipe starts at the next frame), explicit start frames inside
// the window and without overlap, completion at the boundary after the last (micro)frame on
// the pipe's DPC thread in submission order, packets moved at the driver's offsets in bus
// order, and the blocks a controller refuses as violations with nothing written.
#include "tests/sim/usb/bus_test_support.h"

#include "sim/devices/descriptor_builder.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace bustest
{
namespace
{

using namespace sim::devices;

// With the ASAP flag the bus chooses the first frame and writes it into StartFrame, which is where
// the tests read it back.
constexpr ULONG kInAsap = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;

// One entry per packet in the order the bus called the device. Both endpoints append to the same
// list, so it also shows how their packets interleave.
struct SeenPacket
{
    UCHAR endpoint;
    ULONG frame;
    UCHAR microframe;
    std::vector<uint8_t> data; // what the host sent, or the room the device was given
};

// Records every packet; IN packets get what `answer` writes.
class RecordingEndpoint : public EndpointBehaviour
{
public:
    using Answer = std::function<size_t(ULONG frame, UCHAR microframe, std::span<uint8_t> room)>;

    // The lock and the list are borrowed, not owned, and must outlive the endpoint. Without an
    // answer, IN packets come back with zero length.
    RecordingEndpoint(UCHAR endpoint, std::mutex& lock, std::vector<SeenPacket>& seen, Answer answer = {})
        : m_endpoint(endpoint), m_lock(lock), m_seen(seen), m_answer(std::move(answer))
    {
    }

    void OnOutPacket(uint32_t frame, uint8_t microframe, std::span<const uint8_t> packet) override
    {
        std::lock_guard guard(m_lock);
        // The bytes are copied, so the record stays valid after the host's buffer is reused or
        // freed.
        m_seen.push_back({m_endpoint, frame, microframe, {packet.begin(), packet.end()}});
    }

    size_t OnInPacket(uint32_t frame, uint8_t microframe, std::span<uint8_t> packet) override
    {
        {
            // For an IN packet only the size of the offered room matters, so zeros of that size
            // are stored. The lock is released before the answer runs.
            std::lock_guard guard(m_lock);
            m_seen.push_back({m_endpoint, frame, microframe, std::vector<uint8_t>(packet.size())});
        }
        return m_answer ? m_answer(frame, microframe, packet) : 0;
    }

private:
    UCHAR m_endpoint;
    // Both refer to members of the test fixture.
    std::mutex& m_lock;
    std::vector<SeenPacket>& m_seen;
    Answer m_answer;
};

// Open brings a device to a selected alternate, Record then puts a recording endpoint on it, and
// Abort and Reset act on the pipe currently open. Alternate 1 at high speed uses one packet per
// microframe, at full speed one per frame.
class IsochTest : public BusTest
{
protected:
    // A failed assertion here leaves only this function; the calling test goes on and fails at its
    // next step.
    void Open(Speed speed, UCHAR alternate)
    {
        Plug(MakeTestDevice(speed));
        Configure();
        ASSERT_EQ(SelectAlternate(0, alternate), STATUS_SUCCESS);
    }

    // Needs a plugged device, so it is called after Open. Several endpoints may record at once,
    // all into the shared list.
    void Record(UCHAR endpoint, RecordingEndpoint::Answer answer = {})
    {
        device->SetEndpointBehaviour(endpoint,
                                     std::make_shared<RecordingEndpoint>(endpoint, seenLock, seen, std::move(answer)));
    }

    // Returns the status of the abort itself; the transfers it ends report through their own
    // requests.
    NTSTATUS Abort(UCHAR endpoint)
    {
        Block block(URB_FUNCTION_ABORT_PIPE, sizeof(_URB_PIPE_REQUEST));
        block.Urb()->UrbPipeRequest.PipeHandle = Pipe(endpoint);
        return SendSync(pdo, block.Urb());
    }

    // Unlike an abort, a reset makes the pipe forget its last scheduled frame, so the next ASAP
    // transfer starts afresh.
    NTSTATUS Reset(UCHAR endpoint)
    {
        Block block(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, sizeof(_URB_PIPE_REQUEST));
        block.Urb()->UrbPipeRequest.PipeHandle = Pipe(endpoint);
        return SendSync(pdo, block.Urb());
    }

    // Taken by the recording endpoints, which the bus calls on its DPC threads. The tests read the
    // list without it, after the requests that fill it have finished.
    std::mutex seenLock;
    std::vector<SeenPacket> seen;
};

// ---- As soon as possible ----------------------------------------------------------------

TEST_F(IsochTest, AsapStartsAtTheNextFrameOnAFreshPipeAndChains)
{
    struct Case
    {
        Speed speed;
        ULONG packets; // per transfer
        ULONG frames;  // that they take
    };
    // At high speed eight packets fill a frame, so 24 packets take 3 frames; at full speed each
    // packet is a frame, so 2 packets take 2.
    for (Case c : {Case{Speed::High, 8, 1}, Case{Speed::High, 24, 3}, Case{Speed::Full, 2, 2}})
    {
        // Emptied so that blocks[i] below is this row's transfer and not one from an earlier row.
        sent.clear();
        blocks.clear();
        Open(c.speed, 1);
        // A third of the way into a frame, the current frame is no longer usable in full, so the
        // first transfer must wait for the next one.
        RunFor(kFrame / 3); // in the middle of a frame
        const ULONG current = Frame();
        std::vector<Sent*> chain;
        for (int i = 0; i < 3; ++i)
            chain.push_back(&SubmitIso(NewIso(kIn, c.packets, c.packets * kInPacket, kInPacket, kInAsap)));
        ASSERT_TRUE(RunUntil([&] { return chain.back()->Done(); }));
        for (ULONG i = 0; i < 3; ++i)
        {
            Sent& request = *chain[i];
            // Transfers follow without gaps. With 3 frames each they start at current + 1, + 4 and
            // + 7.
            ULONG start = current + 1 + i * c.frames;
            EXPECT_EQ(blocks[i]->Transfer().StartFrame, start);
            EXPECT_EQ(request.status, STATUS_SUCCESS);
            EXPECT_EQ(request.usbdStatus, USBD_STATUS_SUCCESS);
            EXPECT_EQ(request.at, Bus().FrameStart(start + c.frames)) << "done when the frame after its last begins";
            EXPECT_EQ(request.irql, DISPATCH_LEVEL);
            EXPECT_GE(request.dpcThread, 0);
            EXPECT_EQ(request.dpcThread, chain[0]->dpcThread) << "one pipe, one DPC thread";
            EXPECT_FALSE(request.insideCall);
            // Consecutive order numbers show that completions came in submission order with no
            // other completion between them.
            EXPECT_EQ(request.order, chain[0]->order + static_cast<int>(i));
            // No endpoint behaviour: the device answers with zero-length packets.
            EXPECT_EQ(blocks[i]->Transfer().TransferBufferLength, 0u);
            EXPECT_EQ(blocks[i]->Transfer().ErrorCount, 0u);
            EXPECT_EQ(blocks[i]->Packet(c.packets - 1).Length, 0u);
            EXPECT_EQ(blocks[i]->Packet(c.packets - 1).Status, USBD_STATUS_SUCCESS);
        }
        // The next row plugs a device of its own, so this device and its pipe records are dropped.
        Bus().Unplug(pdo);
        pipes.clear();
    }
}

// ASAP continues from the pipe's last scheduled frame, not from the present. A driver that submits
// too late gets failed packets until the schedule catches up, or until it resets or reselects the
// pipe.
TEST_F(IsochTest, AsapFollowsThePipesLastFrameEvenWhenItPassed)
{
    Open(Speed::High, 1);
    const ULONG start = Frame();
    Sent& first = SubmitIso(NewIso(kIn, 8, 8 * kInPacket, kInPacket, kInAsap)); // frame start + 1
    // The pipe's last frame is start + 1, so after ten idle frames the next ASAP transfer is
    // already eight frames behind.
    RunFor(10 * kFrame);
    ASSERT_TRUE(first.Done());
    ASSERT_EQ(Frame(), start + 10);

    // Frames start + 2 .. + 4 have passed: every packet is late and the transfer fails, at the
    // next frame boundary.
    IsoBlock& lateBlock = NewIso(kIn, 24, 24 * kInPacket, kInPacket, kInAsap);
    Sent& late = SubmitIso(lateBlock);
    // Frames start + 5 .. + 12: the first six frames are late, the last two move data.
    IsoBlock& partBlock = NewIso(kIn, 64, 64 * kInPacket, kInPacket, kInAsap);
    // The present frame, start + 10, can no longer be used either, so the late frames are start +
    // 5 to start + 10. That is 6 x 8 = 48 packets, and packet 48 is the first one to move data.
    Sent& part = SubmitIso(partBlock);
    ASSERT_TRUE(RunUntil([&] { return part.Done(); }));

    EXPECT_EQ(lateBlock.Transfer().StartFrame, start + 2);
    EXPECT_EQ(late.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(late.usbdStatus, USBD_STATUS_ISOCH_REQUEST_FAILED);
    // Even a transfer whose packets are all late is completed by the schedule and not inside the
    // call, at the first boundary after submission.
    EXPECT_EQ(late.at, Bus().FrameStart(start + 11));
    EXPECT_EQ(lateBlock.Transfer().ErrorCount, 24u);
    for (ULONG i = 0; i < 24; ++i)
    {
        EXPECT_EQ(lateBlock.Packet(i).Status, USBD_STATUS_ISO_NOT_ACCESSED_LATE);
        EXPECT_EQ(lateBlock.Packet(i).Length, 0u);
    }
    EXPECT_TRUE(lateBlock.BufferUntouched());

    EXPECT_EQ(partBlock.Transfer().StartFrame, start + 5);
    // Lateness of some packets does not fail the block; the driver has to look at ErrorCount and
    // the packet statuses.
    EXPECT_EQ(part.status, STATUS_SUCCESS);
    EXPECT_EQ(part.at, Bus().FrameStart(start + 13));
    EXPECT_EQ(partBlock.Transfer().ErrorCount, 48u);
    EXPECT_EQ(partBlock.Packet(47).Status, USBD_STATUS_ISO_NOT_ACCESSED_LATE);
    EXPECT_EQ(partBlock.Packet(48).Status, USBD_STATUS_SUCCESS);

    // A reset pipe starts over at the next frame; so does a freshly selected one.
    RunFor(kFrame / 2);
    // Done half a frame in, so the expected start is the frame after the present one. Without the
    // reset the transfer would continue at start + 13.
    ASSERT_EQ(Reset(kIn), STATUS_SUCCESS);
    ULONG now = Frame();
    IsoBlock& afterReset = NewIso(kIn, 8, 8 * kInPacket, kInPacket, kInAsap);
    Sent& resetRequest = SubmitIso(afterReset);
    EXPECT_EQ(afterReset.Transfer().StartFrame, now + 1);
    ASSERT_TRUE(RunUntil([&] { return resetRequest.Done(); }));
    EXPECT_EQ(resetRequest.status, STATUS_SUCCESS);

    // Gives the reset pipe a last frame again, and the idle frames that follow put it in the past.
    // Otherwise the selection below would have nothing to clear.
    SubmitIso(NewIso(kIn, 8, 8 * kInPacket, kInPacket, kInAsap));
    ASSERT_TRUE(RunUntil([&] { return sent.back()->Done(); }));
    RunFor(5 * kFrame);
    ASSERT_EQ(SelectAlternate(0, 1), STATUS_SUCCESS);
    now = Frame();
    IsoBlock& afterSelect = NewIso(kIn, 8, 8 * kInPacket, kInPacket, kInAsap);
    Sent& selectRequest = SubmitIso(afterSelect);
    EXPECT_EQ(afterSelect.Transfer().StartFrame, now + 1);
    ASSERT_TRUE(RunUntil([&] { return selectRequest.Done(); }));
    EXPECT_EQ(selectRequest.status, STATUS_SUCCESS);
}

// ---- Explicit start frames ----------------------------------------------------------------

TEST_F(IsochTest, AnExplicitStartFrameMustLieAheadInsideTheWindowWithoutOverlap)
{
    Open(Speed::Full, 1);
    // Half a frame is gone and no time passes during the table, so the rows are judged against the
    // same current frame.
    RunFor(kFrame / 2);
    const ULONG current = Frame();
    // Two frames at current + 10 and current + 11 are scheduled already.
    Sent& scheduled = SubmitIso(NewIso(kIn, 2, 2 * kInPacket, kInPacket, USBD_TRANSFER_DIRECTION_IN, current + 10));

    struct Case
    {
        const char* name;
        // Signed, so that rows can name frames in the past; adding it to the unsigned frame number
        // wraps as the counter does.
        LONG ahead; // start frame - current frame
        ULONG packets;
        bool accepted;
    };
    // Accepted rows stay scheduled, so the order of the table matters. The pre-scheduled transfer
    // holds + 10 and + 11: two packets at + 8 end at + 9 and fit, two at + 9 reach + 10 and do
    // not, and + 12 is free again.
    const Case cases[] = {
        {"the current frame", 0, 1, false},
        {"a frame that passed", -1, 1, false},
        {"far in the past", -100000, 1, false},
        {"the next frame", 1, 1, true},
        {"the last frame of the window", USBD_ISO_START_FRAME_RANGE, 1, true},
        {"past the window", USBD_ISO_START_FRAME_RANGE + 1, 1, false},
        {"half the counter away", 0x40000000, 1, false},
        {"ending right before the scheduled transfer", 8, 2, true},
        {"running into it", 9, 2, false},
        {"starting inside it", 11, 1, false},
        {"covering it", 9, 4, false},
        {"right after it", 12, 1, true},
    };
    for (const Case& c : cases)
    {
        IsoBlock& block = NewIso(kIn, c.packets, c.packets * kInPacket, kInPacket, USBD_TRANSFER_DIRECTION_IN,
                                 current + static_cast<ULONG>(c.ahead));
        // Sent by hand, since a refused row returns its final status from Send where an accepted
        // one returns STATUS_PENDING.
        Sent& request = NewSent(block.Urb());
        NTSTATUS status = request.Send();
        if (c.accepted)
        {
            EXPECT_EQ(status, STATUS_PENDING) << c.name;
            EXPECT_EQ(block.Transfer().StartFrame, current + static_cast<ULONG>(c.ahead)) << c.name;
            continue;
        }
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL) << c.name;
        EXPECT_EQ(request.usbdStatus, USBD_STATUS_BAD_START_FRAME) << c.name;
        EXPECT_TRUE(request.insideCall) << c.name;
        // 0x1234 is what the block's packet statuses held before sending; finding it again shows
        // the bus left the packet records alone.
        EXPECT_EQ(block.Packet(0).Status, 0x1234) << c.name << ": nothing written";
        EXPECT_TRUE(block.BufferUntouched()) << c.name;
    }
    EXPECT_EQ(Frame(), current) << "no time passed";
    // A bad start frame is an ordinary failure for the driver to handle, not a violation.
    EXPECT_TRUE(Bus().Violations().empty());

    // The scheduled ones end at their own frames; the rest go with an abort.
    ASSERT_TRUE(RunUntil([&] { return scheduled.Done(); }));
    EXPECT_EQ(scheduled.at, Bus().FrameStart(current + 12));
    // Ends what is still waiting, such as the transfer at the far end of the window, without
    // running the simulation that long.
    EXPECT_EQ(Abort(kIn), STATUS_SUCCESS);
    // Accepted, refused and aborted requests alike must complete exactly once.
    for (auto& request : sent)
        EXPECT_EQ(request->completions.load(), 1);
}

// The transfer for frame + 5 is submitted second, so it is held back until the one for + 20 is
// done. Both complete at the start of + 21, the earlier submission first.
TEST_F(IsochTest, APipeCompletesInSubmissionOrder)
{
    Open(Speed::Full, 1);
    const ULONG current = Frame();
    // The later submission's frames pass first, but it completes after the earlier one.
    Sent& late = SubmitIso(NewIso(kIn, 1, kInPacket, kInPacket, USBD_TRANSFER_DIRECTION_IN, current + 20));
    Sent& early = SubmitIso(NewIso(kIn, 1, kInPacket, kInPacket, USBD_TRANSFER_DIRECTION_IN, current + 5));
    // Waiting for `early` covers both, as it is the last to complete.
    ASSERT_TRUE(RunUntil([&] { return early.Done(); }));
    EXPECT_LT(late.order, early.order);
    EXPECT_EQ(late.at, Bus().FrameStart(current + 21));
    EXPECT_EQ(early.at, late.at);
    EXPECT_EQ(early.dpcThread, late.dpcThread);
}

// ---- Data ----------------------------------------------------------------------------------

TEST_F(IsochTest, InputPacketsLandAtTheDriversOffsets)
{
    Open(Speed::Full, 1);
    // The device sends 10, 20, 30, ... bytes, each byte its packet's number.
    int calls = 0;
    // The count rises with each packet, so the eighth asks for 80 bytes and gets the 50 of room it
    // has. Filling with the number makes a packet written to the wrong place visible.
    Record(kIn, [&](ULONG, UCHAR, std::span<uint8_t> room) {
        size_t n = std::min<size_t>(room.size(), 10 * ++calls);
        std::fill_n(room.begin(), n, static_cast<uint8_t>(calls));
        return n;
    });
    // Packets 200 bytes apart (more room than the pipe's 196); the last one has 50 bytes left.
    constexpr ULONG kStride = 200;
    // Seven strides of 200 plus 50 give a 1450-byte buffer, so packet 7 starts at 1400 and has
    // only 50 bytes to the end.
    IsoBlock& block = NewIso(kIn, 8, 7 * kStride + 50, kStride, kInAsap);
    Sent& request = SubmitIso(block);
    ASSERT_TRUE(RunUntil([&] { return request.Done(); }));
    ASSERT_EQ(request.status, STATUS_SUCCESS);

    ULONG total = 0;
    for (ULONG i = 0; i < 8; ++i)
    {
        ULONG expected = std::min<ULONG>(10 * (i + 1), i == 7 ? 50 : kInPacket);
        EXPECT_EQ(block.Packet(i).Offset, i * kStride) << "offsets are the driver's";
        EXPECT_EQ(block.Packet(i).Length, expected) << i;
        EXPECT_EQ(block.Packet(i).Status, USBD_STATUS_SUCCESS) << i;
        // Behind a packet's own bytes the 0xAA fill must survive up to the next offset: the bus
        // does not close gaps or clear the unused room.
        for (ULONG b = 0; b < kStride && i * kStride + b < block.buffer.size(); ++b)
            ASSERT_EQ(block.buffer[i * kStride + b], b < expected ? i + 1 : 0xAA) << i << " " << b;
        total += expected;
    }
    // Counts bytes received, not the span of the buffer: 10 + 20 + ... + 70 + 50 = 330.
    EXPECT_EQ(block.Transfer().TransferBufferLength, total);
    // The device was offered at most a packet's worth, and never more than the room left.
    ASSERT_EQ(seen.size(), 8u);
    // The room is the smallest of the pipe's packet size, the distance to the next offset and the
    // rest of the buffer: 196 for the first packet in spite of its 200-byte stride, 50 for the
    // last.
    EXPECT_EQ(seen[0].data.size(), kInPacket);
    EXPECT_EQ(seen[7].data.size(), 50u);
}

TEST_F(IsochTest, OutputPacketSizesComeFromTheNextOffset)
{
    Open(Speed::Full, 1);
    Record(kOut);
    IsoBlock& block = NewIso(kOut, 4, 300, 0, USBD_START_ISO_TRANSFER_ASAP);
    // An output packet runs to the next offset, the last one to the end of the buffer: 100 - 0 =
    // 100, 100 - 100 = 0, 250 - 100 = 150 and 300 - 250 = 50. Two equal offsets make an empty
    // packet, which is still sent.
    const ULONG offsets[] = {0, 100, 100, 250};
    for (ULONG i = 0; i < 4; ++i)
    {
        block.Packet(i).Offset = offsets[i];
        block.Packet(i).Length = 7; // output lengths are not the bus's concern
    }
    // Each byte holds its own position modulo 256, so a packet's first byte reveals the offset it
    // was read from.
    for (size_t i = 0; i < block.buffer.size(); ++i)
        block.buffer[i] = static_cast<uint8_t>(i);
    const ULONG start = Frame() + 1;
    Sent& request = SubmitIso(block);
    ASSERT_TRUE(RunUntil([&] { return request.Done(); }));
    ASSERT_EQ(request.status, STATUS_SUCCESS);
    EXPECT_EQ(block.Transfer().TransferBufferLength, 300u);

    ASSERT_EQ(seen.size(), 4u);
    const size_t sizes[] = {100, 0, 150, 50};
    for (ULONG i = 0; i < 4; ++i)
    {
        EXPECT_EQ(seen[i].frame, start + i);
        EXPECT_EQ(seen[i].microframe, 0);
        ASSERT_EQ(seen[i].data.size(), sizes[i]) << i;
        // The empty packet has no first byte to look at.
        if (sizes[i] > 0)
        {
            EXPECT_EQ(seen[i].data.front(), static_cast<uint8_t>(offsets[i])) << i;
        }
    }
}

TEST_F(IsochTest, AnMdlAloneCarriesTheData)
{
    Open(Speed::High, 1);
    Record(kOut);
    constexpr ULONG kBytes = 8 * 192;
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kBytes, 'tsuB'));
    // Every 192-byte packet is filled with its number, counting from 1, so data taken from the
    // wrong packet would show.
    for (ULONG i = 0; i < kBytes; ++i)
        buffer[i] = static_cast<UCHAR>(i / 192 + 1);
    PMDL mdl = IoAllocateMdl(buffer, kBytes, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);

    IsoBlock& block = NewIso(kOut, 8, kBytes, 192, USBD_START_ISO_TRANSFER_ASAP);
    // NewIso gives the block a buffer of its own; clearing the pointer leaves the MDL as the only
    // source of data.
    block.Transfer().TransferBuffer = nullptr;
    block.Transfer().TransferBufferMDL = mdl;
    Sent& request = SubmitIso(block);
    ASSERT_TRUE(RunUntil([&] { return request.Done(); }));
    EXPECT_EQ(request.status, STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 8u);
    for (UCHAR i = 0; i < 8; ++i)
    {
        EXPECT_EQ(seen[i].microframe, i);
        EXPECT_EQ(seen[i].data, std::vector<uint8_t>(192, static_cast<uint8_t>(i + 1)));
    }

    // An MDL that describes fewer bytes than the block claims is refused.
    IsoBlock& longer = NewIso(kOut, 8, kBytes + 8, 192, USBD_START_ISO_TRANSFER_ASAP);
    longer.Transfer().TransferBuffer = nullptr;
    longer.Transfer().TransferBufferMDL = mdl;
    EXPECT_EQ(NewSent(longer.Urb()).Send(), STATUS_INVALID_PARAMETER);
    std::vector<std::string> violations = Bus().TakeViolations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("MDL"), std::string::npos) << violations[0];
    // Released only after both blocks that point to the MDL have completed.
    IoFreeMdl(mdl);
    ExFreePool(buffer);
}

// The interval decides how many packets make a frame: two for IN and one for OUT. Both pipes are
// driven together, to check that the device sees packets by time and not transfer by transfer.
TEST_F(IsochTest, HighSpeedPacketsFollowTheIntervalAndMoveInBusOrder)
{
    Open(Speed::High, 2); // IN every 4 microframes, OUT every 8
    Record(kIn);
    Record(kOut);
    const ULONG start = Frame() + 1;
    // At microframes 0 and 4 of each frame, six packets last 6 / 2 = 3 frames.
    IsoBlock& in = NewIso(kIn, 6, 6 * kInPacket, kInPacket, kInAsap); // 3 frames
    IsoBlock& out = NewIso(kOut, 2, 2 * kOutPacket, kOutPacket, USBD_START_ISO_TRANSFER_ASAP);
    Sent& inRequest = SubmitIso(in);
    Sent& outRequest = SubmitIso(out);
    ASSERT_TRUE(RunUntil([&] { return inRequest.Done() && outRequest.Done(); }));
    EXPECT_EQ(inRequest.at, Bus().FrameStart(start + 3));
    EXPECT_EQ(outRequest.at, Bus().FrameStart(start + 2));

    using Slot = std::tuple<ULONG, UCHAR, UCHAR>; // frame, microframe, endpoint
    std::vector<Slot> slots;
    for (const SeenPacket& packet : seen)
        slots.emplace_back(packet.frame, packet.microframe, packet.endpoint);
    // Microframe 0 of the first two frames has a packet for both pipes, IN first. OUT has ended
    // after start + 1, so the third frame has IN packets only.
    const std::vector<Slot> expected = {
        {start, 0, kIn},      {start, 0, kOut},    {start, 4, kIn},     {start + 1, 0, kIn},
        {start + 1, 0, kOut}, {start + 1, 4, kIn}, {start + 2, 0, kIn}, {start + 2, 4, kIn},
    };
    EXPECT_EQ(slots, expected);
}

// The block has 40 packet records but a buffer for 8 packets. Only NumberOfPackets counts, so the
// records behind it are neither checked against the buffer nor written.
TEST_F(IsochTest, ABlockMayBeLargerThanItsPackets)
{
    Open(Speed::High, 1);
    IsoBlock block(Pipe(kIn), 40, 8 * kInPacket, kInPacket, kInAsap);
    block.Transfer().NumberOfPackets = 8;
    Sent& request = SubmitIso(block);
    ASSERT_TRUE(RunUntil([&] { return request.Done(); }));
    EXPECT_EQ(request.status, STATUS_SUCCESS);
    EXPECT_EQ(block.Packet(8).Status, 0x1234) << "packets past NumberOfPackets are not the bus's";
}

// ---- Packets the device spoils ---------------------------------------------------------------

struct Spoiled
{
    const char* name;
    // Indexed by packet number; the test sends four packets, so it needs at least four entries.
    std::vector<bool> packets; // spoiled, by packet
    // Success as long as one packet got through, the request-failed status when none did.
    USBD_STATUS blockStatus;
};

// googletest finds this through the namespace of its argument and prints the row's name in place
// of the raw bytes of the struct.
void PrintTo(const Spoiled& spoiled, std::ostream* out)
{
    *out << spoiled.name;
}

// Joins the isochronous fixture with the table row that GetParam returns.
class SpoiledPackets : public IsochTest, public testing::WithParamInterface<Spoiled>
{
};

// A packet the device spoils on the wire is a transaction error of that packet alone: no
// bytes, the buffer behind it untouched, the others delivered. Only a block whose every
// packet failed fails as a whole.
TEST_P(SpoiledPackets, FailOnlyTheirOwnPacketsUnlessAllFail)
{
    const Spoiled& c = GetParam();
    Open(Speed::Full, 1);
    size_t calls = 0; // the bus asks on its DPC threads one packet at a time, under its lock
    Record(kIn, [&](ULONG, UCHAR, std::span<uint8_t> room) -> size_t {
        const size_t i = calls++;
        // The bound keeps a call beyond the table from reading outside the vector; such a packet
        // would count as good.
        if (i < c.packets.size() && c.packets[i])
            return EndpointBehaviour::kPacketError;
        std::fill_n(room.begin(), 20, static_cast<uint8_t>(i + 1));
        return 20;
    });
    IsoBlock& block = NewIso(kIn, 4, 4 * kInPacket, kInPacket, kInAsap);
    Sent& request = SubmitIso(block);
    ASSERT_TRUE(RunUntil([&] { return request.Done(); }));
    EXPECT_EQ(request.usbdStatus, c.blockStatus);
    // The IRP status follows the block status: it fails only when the block as a whole does.
    EXPECT_EQ(NT_SUCCESS(request.status), c.blockStatus == USBD_STATUS_SUCCESS);

    ULONG total = 0;
    for (ULONG i = 0; i < 4; ++i)
    {
        const bool spoiled = c.packets[i];
        EXPECT_EQ(block.Packet(i).Status, spoiled ? USBD_STATUS_XACT_ERROR : USBD_STATUS_SUCCESS) << i;
        EXPECT_EQ(block.Packet(i).Length, spoiled ? 0u : 20u) << i;
        // The first byte tells the cases apart: the untouched fill 0xAA for a spoiled packet, the
        // packet's number for a delivered one.
        EXPECT_EQ(block.buffer[i * kInPacket], spoiled ? 0xAA : i + 1) << i;
        total += block.Packet(i).Length;
    }
    // Only delivered bytes count, so two good packets of 20 give 40 and four spoiled ones give 0.
    EXPECT_EQ(block.Transfer().TransferBufferLength, total);
}

// Row names become part of the test names, so they are kept to letters and digits as googletest
// requires.
INSTANTIATE_TEST_SUITE_P(IsochTest, SpoiledPackets,
                         testing::Values(Spoiled{"TwoOfFour", {false, true, false, true}, USBD_STATUS_SUCCESS},
                                         Spoiled{
                                             "AllFour", {true, true, true, true}, USBD_STATUS_ISOCH_REQUEST_FAILED}),
                         [](const testing::TestParamInfo<Spoiled>& info) { return std::string(info.param.name); });

// ---- Refused blocks ------------------------------------------------------------------------

struct Violation
{
    const char* name;
    Speed speed;
    UCHAR endpoint;
    ULONG packets;
    // The buffer length stated in the block; it also bounds the last packet.
    ULONG bytes;
    std::vector<ULONG> offsets; // empty: packet i at i x the pipe's packet size
    const char* message;        // part of the violation's text
};

// Prints the row's name in googletest output, as for the spoiled packets.
void PrintTo(const Violation& violation, std::ostream* out)
{
    *out << violation.name;
}

class RefusedBlocks : public IsochTest, public testing::WithParamInterface<Violation>
{
};

// The block is filled with markers before sending, and after the refusal each marker must still be
// there. A valid transfer then shows that the refused one took no place in the schedule.
TEST_P(RefusedBlocks, AreAViolationAndNothingIsWritten)
{
    const Violation& c = GetParam();
    Open(c.speed, 1);
    const ULONG stride = c.endpoint == kIn ? kInPacket : kOutPacket;
    // 0x5555 is a marker in StartFrame. An accepted ASAP transfer would have it replaced by the
    // chosen frame, so its survival proves the refusal came first.
    IsoBlock& block = NewIso(c.endpoint, c.packets, c.bytes, stride,
                             c.endpoint == kIn ? kInAsap : USBD_START_ISO_TRANSFER_ASAP, 0x5555);
    // Overwrites the evenly spaced offsets for rows that list their own; an empty list keeps the
    // spacing.
    for (size_t i = 0; i < c.offsets.size(); ++i)
        block.Packet(static_cast<ULONG>(i)).Offset = c.offsets[i];
    // If the bus did ask for data, this would fill the entire room and break the untouched-buffer
    // check as well as the empty record.
    Record(c.endpoint, [](ULONG, UCHAR, std::span<uint8_t> room) {
        std::fill(room.begin(), room.end(), 0x11);
        return room.size();
    });

    Sent& request = NewSent(block.Urb());
    EXPECT_EQ(request.Send(), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(request.insideCall);
    EXPECT_EQ(request.usbdStatus, USBD_STATUS_INVALID_PARAMETER);
    // Twenty frames give a wrongly scheduled transfer time to show itself by a second completion,
    // a written buffer or a packet at the device.
    RunFor(20 * kFrame);
    EXPECT_EQ(request.completions.load(), 1);
    EXPECT_TRUE(block.BufferUntouched());
    EXPECT_EQ(block.Transfer().StartFrame, 0x5555u);
    for (ULONG i = 0; i < c.packets; ++i)
    {
        EXPECT_EQ(block.Packet(i).Length, 0xDEADu) << i;
        EXPECT_EQ(block.Packet(i).Status, 0x1234) << i;
    }
    EXPECT_TRUE(seen.empty()) << "the device saw nothing";
    std::vector<std::string> violations = Bus().TakeViolations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find(c.message), std::string::npos) << violations[0];

    // The pipe's schedule is as it was: the next transfer starts at the next frame.
    IsoBlock& good = NewIso(kIn, 8, 8 * kInPacket, kInPacket, kInAsap);
    // Read before submitting, as the frame expected for a pipe that has scheduled nothing yet.
    ULONG next = Frame() + 1;
    Sent& after = SubmitIso(good);
    EXPECT_EQ(good.Transfer().StartFrame, next);
    ASSERT_TRUE(RunUntil([&] { return after.Done(); }));
}

// Each row breaks one rule. Eight packets over a buffer for five put packet 5 exactly at its end;
// offset 301 lies beyond 300 bytes; 196 is followed by 100. An output packet from 0 to 201 has 201
// bytes, one too many, and so has the last packet with 201 bytes left. Seven packets at eight per
// frame stop inside a frame.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedBlocks,
    testing::Values(
        // Whole frames rounded up past a short buffer, as a client that rounds 5 packets to 8 sends.
        Violation{"RoundedPastTheBuffer", Speed::High, kIn, 8, 5 * kInPacket, {}, "outside the TransferBufferLength"},
        Violation{"OffsetPastTheBuffer", Speed::Full, kIn, 2, 300, {0, 301}, "outside the TransferBufferLength"},
        Violation{"DecreasingOffsets", Speed::Full, kIn, 3, 600, {0, 196, 100}, "offsets decrease"},
        Violation{"OutputPacketTooLarge", Speed::Full, kOut, 2, 450, {0, 201}, "larger than the pipe's"},
        Violation{"LastOutputPacketTooLarge", Speed::High, kOut, 8, 7 * kOutPacket + 201, {}, "larger than the pipe's"},
        Violation{"PartialFrame", Speed::High, kIn, 7, 7 * kInPacket, {}, "inside a frame"}),
    [](const testing::TestParamInfo<Violation>& info) { return std::string(info.param.name); });

TEST_F(IsochTest, AHandleTheBusNeverHandedOutIsRefused)
{
    Open(Speed::Full, 1);
    // The address of a local variable serves as a handle that cannot match a pipe of the bus.
    int bogus = 0;
    IsoBlock block(&bogus, 1, kInPacket, kInPacket, kInAsap);
    Sent& request = NewSent(block.Urb());
    EXPECT_EQ(request.Send(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(request.usbdStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
    std::vector<std::string> violations = Bus().TakeViolations();
    ASSERT_EQ(violations.size(), 1u);
    // The USBD status is the same as for a stale handle; only the violation's text separates a
    // handle that was once valid from one that never was.
    EXPECT_NE(violations[0].find("never handed out"), std::string::npos) << violations[0];
}

} // namespace
} // namespace bustest
