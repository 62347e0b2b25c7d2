/*
 * Pins down the test signal that the audio tests rely on and the checker that follows it. The
 * first half compares samples and written bytes with values worked out by hand; the second feeds
 * the checker written frames, intact or damaged, and compares the breaks it counts. The checker
 * keeps its place in the count between feeds, so the order of calls matters.
 */
#include "sim/audio/sequence_signal.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{

using sim::audio::SequenceChecker;
using sim::audio::SequenceSignal;
using sim::audio::StreamFormat;

struct SampleCase
{
    const char* name;
    StreamFormat format;
    uint64_t frame;
    unsigned channel;
    uint32_t expected;
};

// A sixteenth of the valid range separates the channels: 0x1000 for 16 bits, so frame 0xF001 on
// channel 1 gives 0x10001 and wraps to 0x0001. With 24 valid bits in 32, the count is shifted left
// by 8, so frame 1 becomes 0x100. For 8 bits, channel 3 at frame 2 is 3 * 0x10 + 2 = 0x32.
TEST(SequenceSignal, CountsFramesInTheValidBitsWithChannelsASixteenthApart)
{
    const StreamFormat s16{2, 16, 0, 48000};
    const StreamFormat s24in32{2, 32, 24, 96000};
    const StreamFormat s8{4, 8, 0, 8000};
    const SampleCase cases[] = {
        {"16 bit, first frame", s16, 0, 0, 0x0000},
        {"16 bit, second channel", s16, 0, 1, 0x1000},
        {"16 bit, counts by one", s16, 7, 0, 0x0007},
        {"16 bit, wraps at the slot", s16, 0x10003, 0, 0x0003},
        {"16 bit, second channel wraps", s16, 0xF001, 1, 0x0001},
        {"24 valid in 32, left-justified", s24in32, 1, 0, 0x00000100},
        {"24 valid in 32, second channel", s24in32, 0, 1, 0x10000000},
        {"8 bit, fourth channel", s8, 2, 3, 0x32},
    };
    for (const SampleCase& c : cases)
        EXPECT_EQ(SequenceSignal(c.format).Sample(c.frame, c.channel), c.expected) << c.name;
}

TEST(SequenceSignal, WritesLittleEndianInterleavedFrames)
{
    const StreamFormat format{2, 24, 0, 48000};
    std::vector<uint8_t> bytes(2 * format.BlockAlign());
    SequenceSignal(format).Write(0x123456, 2, bytes.data());
    // Channel 1 is 2^20 ahead: 0x123456 + 0x100000 = 0x223456.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x56, 0x34, 0x12, 0x56, 0x34, 0x22, 0x57, 0x34, 0x12, 0x57, 0x34, 0x22}));
}

struct CheckCase
{
    const char* name;
    // Edits the intact bytes in place and may change their length.
    std::function<void(std::vector<uint8_t>& bytes, uint32_t frameBytes)> damage;
    uint64_t breaks;
};

// The checker takes up the count from what it last read, so a lasting shift costs one break:
// swapped channels break at frame 20 and then count on by one.
TEST(SequenceChecker, CountsEachFrameOffTheCount)
{
    const StreamFormat format{2, 16, 0, 48000};
    const uint32_t frameBytes = format.BlockAlign();
    const CheckCase cases[] = {
        {"intact", [](std::vector<uint8_t>&, uint32_t) {}, 0},
        {"a frame missing",
         [](std::vector<uint8_t>& b, uint32_t n) { b.erase(b.begin() + 10 * n, b.begin() + 11 * n); }, 1},
        {"a frame repeated",
         [](std::vector<uint8_t>& b, uint32_t n) {
             std::vector<uint8_t> frame(b.begin() + 10 * n, b.begin() + 11 * n);
             b.insert(b.begin() + 11 * n, frame.begin(), frame.end());
         },
         1},
        // The bad sample breaks the count into it and out of it.
        {"one sample of one channel off", [](std::vector<uint8_t>& b, uint32_t n) { b[10 * n + 2] ^= 0x40; }, 2},
        {"channels swapped from a frame on",
         [](std::vector<uint8_t>& b, uint32_t n) {
             for (size_t f = 20; f < b.size() / n; ++f)
                 for (uint32_t i = 0; i < n / 2; ++i)
                     std::swap(b[f * n + i], b[f * n + n / 2 + i]);
         },
         1},
    };
    for (const CheckCase& c : cases)
    {
        // Across the 16-bit wrap: 65530 .. 65629.
        std::vector<uint8_t> bytes(100 * frameBytes);
        SequenceSignal(format).Write(65530, 100, bytes.data());
        c.damage(bytes, frameBytes);
        SequenceChecker checker(format);
        // The frame count comes from the damaged size: 99 after a loss, 101 after a repeat.
        EXPECT_EQ(checker.Feed(bytes.data(), uint32_t(bytes.size() / frameBytes)), c.breaks) << c.name;
        EXPECT_EQ(checker.Breaks(), c.breaks) << c.name;
    }
}

TEST(SequenceChecker, ResyncForgivesAKnownLossAndFeedsMayStopMidStream)
{
    const StreamFormat format{2, 32, 24, 48000};
    const SequenceSignal signal(format);
    std::vector<uint8_t> bytes(10 * format.BlockAlign());
    SequenceChecker checker(format);
    signal.Write(0, 10, bytes.data());
    EXPECT_EQ(checker.Feed(bytes.data(), 4), 0u);
    EXPECT_EQ(checker.Feed(bytes.data() + 4 * format.BlockAlign(), 6), 0u);
    signal.Write(500, 10, bytes.data());
    // Without this the jump from 9 to 500 would count as a break, as the later jump from 509 to
    // 900 does.
    checker.Resync();
    EXPECT_EQ(checker.Feed(bytes.data(), 10), 0u);
    signal.Write(900, 10, bytes.data());
    EXPECT_EQ(checker.Feed(bytes.data(), 10), 1u);
    EXPECT_EQ(checker.Frames(), 30u);
}

} // namespace
