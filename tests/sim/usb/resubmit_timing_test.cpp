// The controller's completion-to-resubmission timing: each successful isochronous completion
// pairs with the next transfer submitted on the same pipe, and only while timing is on.
#include "tests/sim/usb/bus_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{

using namespace bustest;
using sim::devices::Speed;

constexpr ULONG kInAsap = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;

class ResubmitTimingTest : public BusTest
{
protected:
    void SetUp() override
    {
        Plug(MakeTestDevice(Speed::Full));
        Configure();
        ASSERT_EQ(SelectAlternate(0, 1), STATUS_SUCCESS);
    }

    // A transfer on the IN pipe whose completion routine sends it again `again` times.
    Sent& Chain(int again)
    {
        IsoBlock& block = NewIso(kIn, 2, 2 * kInPacket, kInPacket, kInAsap);
        Sent& s = SubmitIso(block);
        auto left = std::make_shared<int>(again);
        s.onComplete = [left, &block](Sent& done) {
            if ((*left)-- > 0)
            {
                // The completion wrote the bytes it moved back into the block.
                block.Transfer().TransferBufferLength = 2 * kInPacket;
                EXPECT_EQ(done.Send(), STATUS_PENDING);
            }
        };
        return s;
    }
};

TEST_F(ResubmitTimingTest, EachCompletionPairsWithTheNextSubmissionOnItsPipe)
{
    struct Case
    {
        const char* name;
        bool on;
        int resubmissions;
        size_t intervals;
    };
    for (const Case& c : {Case{"off", false, 3, 0}, Case{"on", true, 3, 3}, Case{"on, none resent", true, 0, 0}})
    {
        SCOPED_TRACE(c.name);
        // A fresh schedule: as soon as possible after the last case's frames would be late.
        for (UCHAR endpoint : {kIn, kOut})
        {
            Block reset(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, sizeof(_URB_PIPE_REQUEST));
            reset.Urb()->UrbPipeRequest.PipeHandle = Pipe(endpoint);
            ASSERT_EQ(SendSync(pdo, reset.Urb()), STATUS_SUCCESS);
        }
        Bus().SetResubmitTiming(c.on);
        Sent& s = Chain(c.resubmissions);
        ASSERT_TRUE(RunUntil([&] { return s.completions.load() == c.resubmissions + 1; }));
        // A transfer on another pipe takes no stamp of the IN pipe's completion.
        Sent& out = SubmitIso(NewIso(kOut, 2, 2 * kOutPacket, kOutPacket, USBD_START_ISO_TRANSFER_ASAP));
        ASSERT_TRUE(RunUntil([&] { return out.Done(); }));
        EXPECT_EQ(Bus().TakeResubmitIntervals().size(), c.intervals);
        EXPECT_TRUE(Bus().TakeResubmitIntervals().empty()) << "taking empties the list";
    }
}

TEST_F(ResubmitTimingTest, NeitherAFailedCompletionNorAnEarlierRunIsPaired)
{
    Bus().SetResubmitTiming(true);
    Sent& first = Chain(0);
    ASSERT_TRUE(RunUntil([&] { return first.Done(); }));
    // Turning timing on again forgets the completion stamped before.
    Bus().SetResubmitTiming(true);
    Sent& second = SubmitIso(NewIso(kIn, 2, 2 * kInPacket, kInPacket, kInAsap));
    EXPECT_TRUE(Bus().TakeResubmitIntervals().empty());

    // Aborted: cancelled, not a completion the driver resubmits after.
    Block abort(URB_FUNCTION_ABORT_PIPE, sizeof(_URB_PIPE_REQUEST));
    abort.Urb()->UrbPipeRequest.PipeHandle = Pipe(kIn);
    ASSERT_EQ(SendSync(pdo, abort.Urb()), STATUS_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return second.Done(); }));
    EXPECT_EQ(second.usbdStatus, USBD_STATUS_CANCELED);
    Sent& third = SubmitIso(NewIso(kIn, 2, 2 * kInPacket, kInPacket, kInAsap));
    ASSERT_TRUE(RunUntil([&] { return third.Done(); }));
    EXPECT_TRUE(Bus().TakeResubmitIntervals().empty());
    Bus().SetResubmitTiming(false);
}

} // namespace
