// The shared ASIO block of a stream, driven as the ASIO pump drives it and seen as the ASIO
// host sees it: from inside a simulated user process, through the user mapping. Layouts, the
// header's half switches, clearing, which half a copy reads or writes and from where, the
// bounds every copy keeps (device frame, half, block), the error word; refusals of requests
// out of bounds before anything is allocated; failures injected at every allocation and at
// the mapping, each leaving the object empty and nothing behind.
#include "driver/miniport/asio_buffer.h"
#include "platform/km/kernel.h"
#include "platform/km/mdl.h"
#include "platform/km/pool.h"
#include "platform/trace/sink.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// The provider has to be declared at file scope because the last test compares events with the
// address of its TraceProvider_ object.
TRACE_DECLARE_PROVIDER(zolvamvk72rtaudio);

using namespace AsioShared;
using platform::km::Kernel;
using platform::km::kMdlTag;
using platform::km::Pool;
using platform::km::Process;
using platform::km::ProcessScope;
using platform::km::UserMappingsOf;

namespace
{

// A multi-character constant puts its first character in the high byte, so on a little-endian
// machine the tag lies in memory as U, S, B, A. The driver's block and its channel array are
// counted under it, while the list for the mapping is counted under kMdlTag.
constexpr ULONG kUsbaTag = 'ABSU';
// Fills device buffers before a render copy. Four of these bytes read back as 0xEEEEEEEE, which no
// Sample value used here equals, so a byte the copy skipped can be told from one it wrote.
constexpr UCHAR Untouched = 0xEE;

// An AsioBufferRequest as the property request's instance carries it.
class Request
{
public:
    // One channel of the request, two 32-bit words. Get hands the words to the driver unchanged,
    // so the order type, then channel must stay.
    struct Entry
    {
        ULONG type;
        ULONG channel;
    };
    // For honest requests: the count in the header is the number of entries.
    Request(ULONG bufferFrames, const std::vector<Entry>& entries)
        : Request(ULONG(entries.size()), bufferFrames, entries)
    {
    }
    // Takes the count apart from the entries so that a test can send a header that disagrees with
    // them, such as a count of 0 with one entry. Room for at least one entry is set aside, zeroed,
    // so the storage covers two header words and one entry even for an empty list.
    Request(ULONG channelCount, ULONG bufferFrames, const std::vector<Entry>& entries)
        : m_words(2 + 2 * std::max<size_t>(entries.size(), 1))
    {
        m_words[0] = channelCount;
        m_words[1] = bufferFrames;
        for (size_t i = 0; i < entries.size(); ++i)
        {
            // Entry i starts at word 2 + 2 * i. Two Int24 entries for channels 5 and 2 at 256
            // frames become the words 2, 256, type, 5, type, 2.
            m_words[2 + 2 * i] = entries[i].type;
            m_words[3 + 2 * i] = entries[i].channel;
        }
    }
    // The pointer looks into m_words, so it is good only as long as the Request lives. A temporary
    // Request passed straight into a call lasts until that full expression ends, which is enough
    // here.
    const AsioBufferRequest* Get() const { return reinterpret_cast<const AsioBufferRequest*>(m_words.data()); }

private:
    std::vector<uint32_t> m_words;
};

// Entries of one type for the channels 0 to count - 1, in that order, so index in the request and
// device channel are the same number.
std::vector<Request::Entry> Channels(ULONG type, ULONG count)
{
    std::vector<Request::Entry> entries;
    for (ULONG i = 0; i < count; ++i)
        entries.push_back({type, i});
    return entries;
}

// Rounds up by integer division: with 4096-byte pages, 2064 gives 4096, 4096 stays 4096 and 0
// stays 0. The sum would wrap for sizes within a page of 32 bits; the layouts used here stay far
// below that.
ULONG RoundUpToPages(ULONG bytes)
{
    return (bytes + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
}

// Every allocation attempt and every live block, over all tags.
struct PoolTotals
{
    // Failed attempts count too, so equality of two totals shows that nothing was even tried, not
    // merely that nothing was left behind.
    ULONG attempts = 0;
    ULONG liveBlocks = 0;
    bool operator==(const PoolTotals&) const = default;
};

// Sums over every tag rather than the two the tests know, so a block taken under an unexpected tag
// changes the result as well.
PoolTotals Totals(Pool& pool)
{
    PoolTotals totals;
    for (const platform::km::PoolTagStats& s : pool.Stats())
    {
        totals.attempts += s.Allocations + s.Failures;
        totals.liveBlocks += s.LiveBlocks;
    }
    return totals;
}

// Each test gets its own machine, pool and host process, and runs as a thread inside that host.
// The members depend on one another in declaration order: the kernel comes from the machine, the
// pool and the host from the kernel, the scope from the host. Destruction runs backwards, so
// moving the buffer up would have it unmapped after the thread had left the host.
class AsioDeviceBufferTest : public testing::Test
{
protected:
    sim::Machine machine;
    Kernel& kernel = machine.Kernel();
    Pool& pool = kernel.GetPool();
    Process& host = kernel.CreateProcess("asio host");
    ProcessScope inHost{host}; // the property request runs in the host's process
    CAsioDeviceBuffer buffer;  // freed first, while the thread still runs in the host

    // The caller's Request outlives the call even when it is a temporary, because the reference
    // binds it for the whole expression. The status is returned unchecked, so tests of failures
    // can use it too.
    NTSTATUS Allocate(const Request& request, ULONG formatChannels)
    {
        return buffer.AllocateAndMapForUserSpace(request.Get(), formatChannels);
    }

    // What the host sees.
    volatile AsioBufferHeader* UserHeader() { return static_cast<volatile AsioBufferHeader*>(buffer.GetUserBlock()); }
    // The channel is the index in the request, not the device channel: after a request for device
    // channel 1 alone, its halves are UserHalf(0, 0) and UserHalf(0, 1). Needs a successful
    // allocation and an index below the channel count, since the result of GetChannel is not
    // checked here.
    PUCHAR UserHalf(ULONG channel, ULONG half) { return buffer.GetChannel(channel)->GetUserHalf(half); }
    PUCHAR UserBlock() { return static_cast<PUCHAR>(buffer.GetUserBlock()); }

    // Checks the object from three sides: its getters, the host's mappings and the pool. The last
    // two cover the whole host and pool, so any other buffer still allocated in the same test
    // would make this fail, even with the fixture's own buffer empty.
    void ExpectEmpty()
    {
        EXPECT_EQ(buffer.GetChannelCount(), 0u);
        EXPECT_EQ(buffer.GetChannel(0), nullptr);
        EXPECT_EQ(buffer.GetBlock(), nullptr);
        EXPECT_EQ(buffer.GetUserBlock(), nullptr);
        EXPECT_EQ(buffer.GetHalfFrames(), 0u);
        EXPECT_TRUE(UserMappingsOf(host).empty()) << "nothing stays mapped in the host";
        EXPECT_EQ(pool.StatsFor(kUsbaTag).LiveBlocks, 0u);
        EXPECT_EQ(pool.StatsFor(kMdlTag).LiveBlocks, 0u);
    }

    // The bytes from the end of the last half to the end of the block's last page.
    void ExpectTailZero(ULONG blockBytes)
    {
        // The allocation is whole pages, so a block of 1040 bytes leaves the bytes 1040 to 4095
        // readable by the host. They must hold zeros, both so that no old pool contents are shown
        // and so that a write past the last half is noticed.
        ULONG allocated = RoundUpToPages(blockBytes);
        for (ULONG i = blockBytes; i < allocated; ++i)
            ASSERT_EQ(UserBlock()[i], 0) << "byte " << i << " behind the last half";
    }
};

// ---------------------------------------------------------------------------------------
// Layouts

struct Layout
{
    // Also becomes the test's name suffix, so it may hold only letters and digits.
    const char* name;
    ULONG type;
    std::vector<ULONG> channels; // request order
    ULONG bufferFrames;
    // The header plus two halves for each channel, before rounding to pages. It is also the offset
    // at which the zero tail begins.
    ULONG blockBytes;
    std::vector<std::pair<ULONG, ULONG>> halfOffsets; // per channel buffer, from the block's start
    // The half's length as the device counts it. For PCM it equals the half's frames; for the MSB1
    // DSD type, 1024 one-byte frames travel as four-byte words, giving 256, while the LSB1 type
    // keeps 1024.
    ULONG halfDeviceFrames;
    bool dsd;
    // The byte that every half holds right after allocation: 0 for PCM and 0xAA for DSD.
    UCHAR cleared;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in place of a
// dump of the struct's bytes.
void PrintTo(const Layout& layout, std::ostream* os)
{
    *os << layout.name;
}

class BlockLayoutTest : public AsioDeviceBufferTest, public testing::WithParamInterface<Layout>
{
};

// Allocates one layout and compares the kernel's and the host's view of it. Both views must give
// the same offsets from their own base, since the two sides share the bytes but not the addresses.
// Eight format channels let the table use device channels up to 7.
TEST_P(BlockLayoutTest, HalvesLieWhereTheHostLooksForThem)
{
    const Layout& layout = GetParam();
    std::vector<Request::Entry> entries;
    for (ULONG channel : layout.channels)
        entries.push_back({layout.type, channel});
    ASSERT_EQ(Allocate(Request(layout.bufferFrames, entries), 8), STATUS_SUCCESS);

    // Entries keep their request order: channel buffer 0 of the request {5, 2} serves device
    // channel 5, and nothing is sorted.
    EXPECT_EQ(buffer.GetChannelCount(), layout.channels.size());
    EXPECT_EQ(buffer.GetHalfFrames(), layout.bufferFrames / 2);
    EXPECT_EQ(buffer.GetHalfBufferFrames(), layout.halfDeviceFrames);
    EXPECT_EQ(bool(buffer.IsDsd()), layout.dsd);

    auto kernel = static_cast<PUCHAR>(buffer.GetBlock());
    PUCHAR user = UserBlock();
    ASSERT_NE(kernel, nullptr);
    ASSERT_NE(user, nullptr);
    EXPECT_NE(kernel, user) << "the host sees the block at an address of its own";
    EXPECT_TRUE(Pool::IsKernelAddress(kernel));
    EXPECT_TRUE(Pool::IsUserWindowAddress(user));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(kernel) % PAGE_SIZE, 0u) << "the block owns whole pages";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(user) % PAGE_SIZE, 0u);

    for (ULONG i = 0; i < layout.channels.size(); ++i)
    {
        SCOPED_TRACE("channel buffer " + std::to_string(i));
        const CAsioBuffer* channel = buffer.GetChannel(i);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->GetChannel(), layout.channels[i]);
        EXPECT_EQ(channel->GetSampleType(), layout.type);
        EXPECT_EQ(channel->GetKernelHalf(0) - kernel, ptrdiff_t(layout.halfOffsets[i].first));
        EXPECT_EQ(channel->GetKernelHalf(1) - kernel, ptrdiff_t(layout.halfOffsets[i].second));
        EXPECT_EQ(channel->GetUserHalf(0) - user, ptrdiff_t(layout.halfOffsets[i].first));
        EXPECT_EQ(channel->GetUserHalf(1) - user, ptrdiff_t(layout.halfOffsets[i].second));
    }

    // Through the user mapping: a zero header, cleared halves, zero behind them.
    EXPECT_EQ(UserHeader()->CurrentHalf, 0u);
    EXPECT_EQ(UserHeader()->SwitchCount, 0u);
    EXPECT_EQ(UserHeader()->ErrorStatus, 0u);
    EXPECT_EQ(UserHeader()->Reserved, 0u);
    // The halves are read from behind the header to the end of the block, so a gap between two
    // channels would be caught as well. The sizeless layout ends where its header ends, and this
    // loop has nothing to check.
    for (ULONG i = BlockHeaderBytes; i < layout.blockBytes; ++i)
        ASSERT_EQ(user[i], layout.cleared) << "byte " << i;
    ExpectTailZero(layout.blockBytes);

    // The block, whole pages, and the channel array; one mapping of the whole block.
    const ULONG allocated = RoundUpToPages(layout.blockBytes);
    // The list that describes the block's pages is not among these two, being counted under
    // kMdlTag. The block counts with its rounded size: the 2064-byte layout adds 4096 bytes, plus
    // one CAsioBuffer.
    EXPECT_EQ(pool.StatsFor(kUsbaTag).LiveBlocks, 2u);
    EXPECT_EQ(pool.StatsFor(kUsbaTag).LiveBytes, allocated + layout.channels.size() * sizeof(CAsioBuffer));
    std::vector<platform::km::UserMappingInfo> mappings = UserMappingsOf(host);
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].Base, user);
    EXPECT_EQ(mappings[0].ByteCount, allocated);
}

// Offsets follow from the header's 16 bytes and the half size. For Int24 at 256 frames a half is
// 128 x 3 = 384 bytes, so the first channel lies at 16 and 400, the second at 784 and 1168, and
// the block ends at 1552. Type 99 has no sample size, so its halves are empty and all start at 16.
// The last layout has halves of 7680 x 4 = 30720 bytes and crosses many pages.
INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockLayoutTest,
    testing::Values(
        Layout{"OneInt32Channel512", ASIOSTInt32LSB, {0}, 512, 2064, {{16, 1040}}, 256, false, 0},
        Layout{"TwoInt16Channels256", ASIOSTInt16LSB, {0, 1}, 256, 1040, {{16, 272}, {528, 784}}, 128, false, 0},
        Layout{"TwoInt24ChannelsInRequestOrder",
               ASIOSTInt24LSB,
               {5, 2},
               256,
               1552,
               {{16, 400}, {784, 1168}},
               128,
               false,
               0},
        Layout{"DsdMsb1Channel2048", ASIOSTDSDInt8MSB1, {0}, 2048, 2064, {{16, 1040}}, 256, true, 0xAA},
        Layout{"DsdLsb1HalfNotDivided", ASIOSTDSDInt8LSB1, {1}, 2048, 2064, {{16, 1040}}, 1024, true, 0xAA},
        Layout{"Float64Channels", ASIOSTFloat64LSB, {0, 1}, 64, 1040, {{16, 272}, {528, 784}}, 32, false, 0},
        Layout{"SizelessTypeGetsEmptyHalves", 99, {0, 1}, 512, 16, {{16, 16}, {16, 16}}, 256, false, 0},
        Layout{"MorePagesThanOne",
               ASIOSTInt32LSB,
               {0, 1, 2, 3, 4, 5, 6, 7},
               2 * 7680,
               16 + 8 * 4 * 2 * 7680,
               {{16, 16 + 30720},
                {16 + 61440, 16 + 92160},
                {16 + 2 * 61440, 16 + 2 * 61440 + 30720},
                {16 + 3 * 61440, 16 + 3 * 61440 + 30720},
                {16 + 4 * 61440, 16 + 4 * 61440 + 30720},
                {16 + 5 * 61440, 16 + 5 * 61440 + 30720},
                {16 + 6 * 61440, 16 + 6 * 61440 + 30720},
                {16 + 7 * 61440, 16 + 7 * 61440 + 30720}},
               7680,
               false,
               0}),
    [](const testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// Each request sits exactly on a limit, the counterpart of a refusal just past it in the table
// further down. One buffer serves all cases, so Free has to come before the next request: a buffer
// that holds a block refuses another.
TEST_F(AsioDeviceBufferTest, RequestsAtTheBoundsAreAccepted)
{
    struct Case
    {
        const char* what;
        ULONG formatChannels;
        Request request;
    } cases[] = {
        {"two frames", 2, Request(2, {{ASIOSTInt32LSB, 0}})},
        {"2 x 7680 PCM frames", 2, Request(MaxBufferFrames, {{ASIOSTInt32LSB, 0}})},
        {"2 x 7680 DSD frames", 2, Request(MaxBufferFrames, {{ASIOSTDSDInt8MSB1, 0}})},
        {"the format's last channel", 6, Request(512, {{ASIOSTInt24LSB, 5}})},
        {"every channel of the format", 3, Request(512, Channels(ASIOSTInt16LSB, 3))},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(buffer.AllocateAndMapForUserSpace(c.request.Get(), c.formatChannels), STATUS_SUCCESS);
        EXPECT_NE(buffer.GetChannelCount(), 0u);
        buffer.Free();
        ExpectEmpty();
    }
}

// ---------------------------------------------------------------------------------------
// Refusals: outside input, refused before anything is allocated or mapped

struct Refusal
{
    // Count and entries are kept apart so that the count can contradict the list. Where only one
    // rule is meant to refuse, the other values are kept valid.
    const char* name;
    ULONG formatChannels;
    ULONG channelCount;
    ULONG bufferFrames;
    std::vector<Request::Entry> entries;
};

void PrintTo(const Refusal& refusal, std::ostream* os)
{
    *os << refusal.name;
}

class RefusalTest : public AsioDeviceBufferTest, public testing::WithParamInterface<Refusal>
{
};

// The totals are taken before the call and compared whole, attempts included. A driver that
// allocated first and cleaned up afterwards would leave the live blocks equal but still fail here.
TEST_P(RefusalTest, IsInvalidParameterWithNothingAllocated)
{
    const Refusal& refusal = GetParam();
    Request request(refusal.channelCount, refusal.bufferFrames, refusal.entries);
    PoolTotals before = Totals(pool);

    EXPECT_EQ(buffer.AllocateAndMapForUserSpace(request.Get(), refusal.formatChannels), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(Totals(pool), before) << "no allocation was even attempted";
    ExpectEmpty();
}

// 40000 x 8 x 15360 is 4,915,200,000. Cut to 32 bits it would be 620,232,704, a size that looks
// plausible and is far too small for the channels, so the product has to be checked in wider
// arithmetic.
std::vector<Request::Entry> HugeRequest()
{
    // 40000 channels of 8-byte samples at 2 x 7680 frames: 4.9 GB, beyond 32 bits.
    return Channels(ASIOSTFloat64LSB, 40000);
}

// The values are chosen so that the intended check does the refusing. The cap is exceeded by 2,
// not 1, to keep the frame count even. The huge request names 65535 format channels so that its
// count and indices pass and only the size is left to refuse. Channel 2 of a 2-channel format is
// the first index outside, and 0x80000000 in the second entry would be negative if read as signed.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusalTest,
    testing::Values(Refusal{"NoChannels", 2, 0, 512, {{ASIOSTInt32LSB, 0}}},
                    Refusal{"MoreChannelsThanTheFormat", 2, 3, 512, Channels(ASIOSTInt32LSB, 3)},
                    Refusal{"ZeroFrames", 2, 1, 0, {{ASIOSTInt32LSB, 0}}},
                    Refusal{"OddFrames", 2, 1, 511, {{ASIOSTInt32LSB, 0}}},
                    Refusal{"FramesAboveTheCap", 2, 1, MaxBufferFrames + 2, {{ASIOSTInt32LSB, 0}}},
                    Refusal{"DsdFramesAboveTheCap", 2, 1, MaxBufferFrames + 2, {{ASIOSTDSDInt8MSB1, 0}}},
                    Refusal{"ChannelAtTheFormatsCount", 2, 1, 512, {{ASIOSTInt32LSB, 2}}},
                    Refusal{"LaterChannelOutside", 4, 2, 512, {{ASIOSTInt32LSB, 0}, {ASIOSTInt32LSB, 0x80000000}}},
                    Refusal{"NoFormatChannels", 0, 1, 512, {{ASIOSTInt32LSB, 0}}},
                    // The two-channel layout of 16- and 24-bit halves: one type per request.
                    Refusal{"MixedPcmTypes", 2, 2, 256, {{ASIOSTInt16LSB, 0}, {ASIOSTInt24LSB, 1}}},
                    Refusal{"PcmBehindDsd", 2, 2, 2048, {{ASIOSTDSDInt8MSB1, 0}, {ASIOSTInt32LSB, 1}}},
                    Refusal{"DsdBehindPcm", 2, 2, 2048, {{ASIOSTInt32LSB, 0}, {ASIOSTDSDInt8MSB1, 1}}},
                    Refusal{"BlockBeyond32Bits", 65535, 40000, MaxBufferFrames, HugeRequest()}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A missing request gets the same status as one that is out of bounds, and also costs no
// allocation attempt.
TEST_F(AsioDeviceBufferTest, NullRequestIsRefused)
{
    PoolTotals before = Totals(pool);
    EXPECT_EQ(buffer.AllocateAndMapForUserSpace(nullptr, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Totals(pool), before);
    ExpectEmpty();
}

// The second request would be valid on an empty buffer, so the existing block is the only reason
// to refuse it, and the status differs from that of a bad parameter. The host may still be using
// the first mapping, so the block, its address and its sample type must all stay as they were.
TEST_F(AsioDeviceBufferTest, SecondRequestIsRefusedAndTheFirstBlockStays)
{
    ASSERT_EQ(Allocate(Request(512, {{ASIOSTInt32LSB, 0}}), 2), STATUS_SUCCESS);
    PVOID block = buffer.GetBlock();
    PVOID user = buffer.GetUserBlock();
    PoolTotals before = Totals(pool);

    EXPECT_EQ(Allocate(Request(256, {{ASIOSTInt16LSB, 1}}), 2), STATUS_INVALID_DEVICE_REQUEST);

    EXPECT_EQ(Totals(pool), before);
    EXPECT_EQ(buffer.GetBlock(), block);
    EXPECT_EQ(buffer.GetUserBlock(), user);
    EXPECT_EQ(buffer.GetChannel(0)->GetSampleType(), ULONG(ASIOSTInt32LSB));
    EXPECT_EQ(UserMappingsOf(host).size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Failures of the allocations and of the mapping

TEST_F(AsioDeviceBufferTest, EveryFailedAllocationLeavesTheObjectEmpty)
{
    // Fails the first, then the second, then the third allocation of the same request, until a run
    // has no n-th allocation left to fail and succeeds: rounds 1 to 3 fail, round 4 passes. Every
    // failed round must leave the buffer empty, or the next request would be refused for the block
    // it already holds.
    Request request(512, Channels(ASIOSTInt32LSB, 2));
    const PoolTotals before = Totals(pool);
    ULONG failures = 0;
    for (ULONG n = 1;; ++n)
    {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        pool.Injector().FailNth(n);
        NTSTATUS status = Allocate(request, 2);
        if (status == STATUS_SUCCESS)
            break;
        ASSERT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        ++failures;
        ExpectEmpty();
        // Only live blocks are compared, because the failed attempts themselves raise the other
        // count.
        EXPECT_EQ(Totals(pool).liveBlocks, before.liveBlocks);
        ASSERT_LT(n, 10u) << "the allocation never succeeds";
    }
    // The successful round did not use up its armed failure, so it is taken back before anything
    // else allocates.
    pool.Injector().Disarm();
    EXPECT_EQ(failures, 3u) << "the block, its list and the channel array";
    EXPECT_EQ(buffer.GetChannelCount(), 2u);
}

TEST_F(AsioDeviceBufferTest, FailedMappingLeavesTheObjectEmpty)
{
    // A failed mapping and a failed allocation return the same status. The counter of raised
    // mapping failures shows that the request got as far as the mapping, with the block and its
    // list already there to be released.
    ULONG raised = kernel.MappingFailuresRaised();
    kernel.MappingInjector().FailNth(1);
    EXPECT_EQ(Allocate(Request(512, {{ASIOSTInt32LSB, 0}}), 2), STATUS_INSUFFICIENT_RESOURCES);
    kernel.MappingInjector().Disarm();
    EXPECT_EQ(kernel.MappingFailuresRaised(), raised + 1);
    ExpectEmpty();

    EXPECT_EQ(Allocate(Request(512, {{ASIOSTInt32LSB, 0}}), 2), STATUS_SUCCESS) << "and the next request works";
}

// A plain TEST without the fixture, so no ProcessScope puts the thread into a user process. The
// inner block destroys the buffer before the pool is counted, which covers what the destructor
// leaves as well.
TEST(AsioDeviceBuffer, RequestFromTheSystemProcessCannotBeMapped)
{
    sim::Machine machine;
    {
        CAsioDeviceBuffer buffer;
        EXPECT_EQ(buffer.AllocateAndMapForUserSpace(Request(512, {{ASIOSTInt32LSB, 0}}).Get(), 2),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(buffer.GetBlock(), nullptr);
        EXPECT_EQ(buffer.GetChannelCount(), 0u);
    }
    EXPECT_EQ(machine.Kernel().GetPool().StatsFor(kUsbaTag).LiveBlocks, 0u);
    EXPECT_EQ(machine.Kernel().GetPool().StatsFor(kMdlTag).LiveBlocks, 0u);
}

// ---------------------------------------------------------------------------------------
// Release

TEST_F(AsioDeviceBufferTest, FreeUnmapsAndReleasesEverything)
{
    ASSERT_EQ(Allocate(Request(512, Channels(ASIOSTInt24LSB, 2)), 2), STATUS_SUCCESS);
    buffer.SetCurrentHalf(1);
    buffer.Free();
    ExpectEmpty();
    buffer.Free(); // a second Free finds nothing to release
    ExpectEmpty();
}

// The fixture's own buffer is not used here, so its getters are empty anyway. What counts in
// ExpectEmpty are the host's mappings and the pool, which show that the scoped buffer took
// everything with it.
TEST_F(AsioDeviceBufferTest, DestructorFrees)
{
    {
        CAsioDeviceBuffer scoped;
        ASSERT_EQ(scoped.AllocateAndMapForUserSpace(Request(512, {{ASIOSTInt32LSB, 0}}).Get(), 1), STATUS_SUCCESS);
        EXPECT_EQ(UserMappingsOf(host).size(), 1u);
    }
    ExpectEmpty();
}

// The half lives in the object as well as in the header, and Free has to reset it. If the old half
// 1 survived, the SetCurrentHalf(1) after the new allocation would count as the same half and do
// nothing, leaving the new header at half 0 with no switch counted.
TEST_F(AsioDeviceBufferTest, AllocationAfterFreeStartsAtHalfZero)
{
    ASSERT_EQ(Allocate(Request(512, {{ASIOSTInt32LSB, 0}}), 1), STATUS_SUCCESS);
    buffer.SetCurrentHalf(1);
    buffer.Free();
    ASSERT_EQ(Allocate(Request(512, {{ASIOSTInt32LSB, 0}}), 1), STATUS_SUCCESS);
    EXPECT_EQ(buffer.GetCurrentHalf(), 0u);
    buffer.SetCurrentHalf(1); // what the property handler does after every allocation
    EXPECT_EQ(UserHeader()->CurrentHalf, 1u);
    EXPECT_EQ(UserHeader()->SwitchCount, 1u);
}

// ---------------------------------------------------------------------------------------
// The header, as the host reads it

TEST_F(AsioDeviceBufferTest, HalfSwitchesReachTheHostsHeader)
{
    // Halves of 4 frames, so a one-frame copy moves Position from 0 to 1 without reaching the end
    // and wrapping.
    ASSERT_EQ(Allocate(Request(8, {{ASIOSTInt32LSB, 0}}), 1), STATUS_SUCCESS);
    std::vector<UCHAR> device(4 * 4);

    enum Op
    {
        Set0,
        Set1,
        Set2,
        Toggle,
        Copy1,      // a render copy of one frame moves Position
        HostClears, // the ASIO driver sets SwitchCount back to 0 after an event
    };
    struct Step
    {
        Op op;
        // These three are the state expected after the step, and they carry over: each step starts
        // from what the one before left.
        ULONG currentHalf;
        ULONG switchCount;
        ULONG position;
    } steps[] = {
        {Set1, 1, 1, 0},                          // after the allocation, as the property handler leaves it
        {Copy1, 1, 1, 1},                         //
        {Set1, 1, 1, 1},                          // the same half: nothing, Position kept
        {Set2, 1, 1, 1},                          // not a half: nothing
        {Toggle, 0, 2, 0},                        //
        {Copy1, 0, 2, 1},                         //
        {Set1, 1, 3, 0},                          // another half: Position back to 0
        {HostClears, 1, 0, 0}, {Toggle, 0, 1, 0}, //
        {Toggle, 1, 2, 0},                        //
        {Set0, 0, 3, 0},
    };
    int i = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE("step " + std::to_string(i++));
        switch (step.op)
        {
        case Set0:
            buffer.SetCurrentHalf(0);
            break;
        case Set1:
            buffer.SetCurrentHalf(1);
            break;
        case Set2:
            buffer.SetCurrentHalf(2);
            break;
        case Toggle:
            // Toggle returns the half it has switched to, not the one it left.
            EXPECT_EQ(buffer.ToggleCurrentHalf(), step.currentHalf);
            break;
        case Copy1:
            buffer.CopyFromAsio(device.data(), 1, 4, 32);
            break;
        case HostClears:
            UserHeader()->SwitchCount = 0;
            break;
        }
        EXPECT_EQ(UserHeader()->CurrentHalf, step.currentHalf);
        EXPECT_EQ(UserHeader()->SwitchCount, step.switchCount);
        EXPECT_EQ(buffer.GetCurrentHalf(), step.currentHalf);
        EXPECT_EQ(buffer.GetPosition(), step.position);
        EXPECT_EQ(UserHeader()->ErrorStatus, 0u);
        EXPECT_EQ(UserHeader()->Reserved, 0u);
    }
}

// Before an allocation there is no header to write to, yet the half is still kept in the object
// and toggles from 1 to 0. The error status has nowhere to go and must be dropped without touching
// memory.
TEST_F(AsioDeviceBufferTest, HalvesSwitchWithoutABlock)
{
    buffer.SetCurrentHalf(1);
    EXPECT_EQ(buffer.GetCurrentHalf(), 1u);
    EXPECT_EQ(buffer.ToggleCurrentHalf(), 0u);
    buffer.SetErrorStatus(STATUS_NO_SUCH_DEVICE);
    ExpectEmpty();
}

TEST_F(AsioDeviceBufferTest, OnlyDeviceGoneStatusesReachTheErrorWord)
{
    ASSERT_EQ(Allocate(Request(512, {{ASIOSTInt32LSB, 0}}), 1), STATUS_SUCCESS);
    // The cases run in order on one block, because the word is kept from case to case. Three of
    // these statuses replace it; the others, success included, leave it as it was, so a later good
    // transfer does not hide a lost device from the host.
    struct Case
    {
        NTSTATUS status;
        ULONG errorWord; // afterwards
    } cases[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_UNSUCCESSFUL, 0},
        {STATUS_IO_TIMEOUT, 0},
        {STATUS_CANCELLED, 0},
        {STATUS_DEVICE_REMOVED, 0},
        {STATUS_NO_SUCH_DEVICE, 0xC000000E},
        {STATUS_INSUFFICIENT_RESOURCES, 0xC000000E}, // the lost device stays reported
        {STATUS_DEVICE_NOT_CONNECTED, 0xC000009D},
        {STATUS_SUCCESS, 0xC000009D},
        {STATUS_DELETE_PENDING, 0xC0000056},
    };
    for (const Case& c : cases)
    {
        buffer.SetErrorStatus(c.status);
        EXPECT_EQ(UserHeader()->ErrorStatus, c.errorWord) << std::hex << "after 0x" << ULONG(c.status);
    }
    // Reporting an error must not look like a half switch to the host.
    EXPECT_EQ(UserHeader()->CurrentHalf, 0u);
    EXPECT_EQ(UserHeader()->SwitchCount, 0u);
}

// ---------------------------------------------------------------------------------------
// Clear

TEST_F(AsioDeviceBufferTest, ClearFillsTheChannelsHalves)
{
    // Clear with 0 frames fills both halves; with a count it fills only the current half, from its
    // start and at most to its end. Three Int16 frames are 6 bytes and 100 frames stop at 16,
    // while DSD counts single bytes, so 5 frames are 5 bytes.
    struct Case
    {
        const char* what;
        ULONG type;
        ULONG currentHalf;
        ULONG frames;
        ULONG half0Cleared; // bytes cleared from the start of each half
        ULONG half1Cleared;
        UCHAR fill;
    } cases[] = {
        // Int16 halves of 8 frames, 16 bytes.
        {"PCM, 0 frames: both halves", ASIOSTInt16LSB, 0, 0, 16, 16, 0},
        {"PCM, 3 frames of the current half 1", ASIOSTInt16LSB, 1, 3, 0, 6, 0},
        {"PCM, 3 frames of the current half 0", ASIOSTInt16LSB, 0, 3, 6, 0, 0},
        {"PCM, more frames than the half holds", ASIOSTInt16LSB, 1, 100, 0, 16, 0},
        // DSD halves of 8 bytes.
        {"DSD, 0 frames: both halves", ASIOSTDSDInt8MSB1, 0, 0, 8, 8, 0xAA},
        {"DSD, 5 bytes of the current half 1", ASIOSTDSDInt8MSB1, 1, 5, 0, 5, 0xAA},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Allocate(Request(16, Channels(c.type, 2)), 2), STATUS_SUCCESS);
        buffer.SetCurrentHalf(c.currentHalf);
        const ULONG halfBytes = buffer.GetChannel(0)->GetHalfBytes();
        // Two channels with two halves each: for Int16, 4 x 16 bytes behind the header. The fill
        // that follows starts behind the header so that the current half just set there survives.
        const ULONG blockBytes = BlockHeaderBytes + 2 * 2 * halfBytes;
        // The host writes every half of both channels.
        std::memset(UserBlock() + BlockHeaderBytes, 0x5A, blockBytes - BlockHeaderBytes);

        // Channel 1 is the last in the block, so a clear that ran too far in its half 1 would land
        // in the zero tail, and one that started too early would hit channel 0. Both are checked
        // below.
        buffer.GetChannel(1)->Clear(c.frames);

        for (ULONG half = 0; half < 2; ++half)
        {
            ULONG cleared = half == 0 ? c.half0Cleared : c.half1Cleared;
            for (ULONG b = 0; b < halfBytes; ++b)
            {
                EXPECT_EQ(UserHalf(0, half)[b], 0x5A) << "the other channel, half " << half << " byte " << b;
                EXPECT_EQ(UserHalf(1, half)[b], b < cleared ? c.fill : 0x5A) << "half " << half << " byte " << b;
            }
        }
        ExpectTailZero(blockBytes);
        buffer.Free();
    }
}

// ---------------------------------------------------------------------------------------
// Copies

// Int32 samples whose every byte differs from frame to frame.
uint32_t Sample(ULONG frame)
{
    // Frame 0 is 0x01020304 and frame 3 is 0x31323334, so a sample taken from the wrong frame or
    // shifted by a byte gives another value. None of the frames used here is 0, which stands for a
    // consumed sample.
    return 0x01020304u + 0x10101010u * frame;
}

// Copies the words in the machine's own byte order, which on a little-endian machine is the order
// of ASIOSTInt32LSB.
void WriteSamples(PUCHAR half, ULONG frames)
{
    for (ULONG f = 0; f < frames; ++f)
    {
        uint32_t s = Sample(f);
        std::memcpy(half + 4 * f, &s, 4);
    }
}

// Goes through memcpy because the addresses are plain byte pointers, with no promise of alignment
// for a 32-bit read.
uint32_t ReadWord(const UCHAR* at)
{
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

TEST_F(AsioDeviceBufferTest, RenderReadsTheOtherHalfThroughTheUserMapping)
{
    // Channel 1 of a 2-channel, 32-bit format; halves of 4 frames.
    ASSERT_EQ(Allocate(Request(8, {{ASIOSTInt32LSB, 1}}), 2), STATUS_SUCCESS);
    // The current half belongs to the kernel and the host fills the other one, so render reads
    // half 0 while half 1 is current. The pattern put into half 1 would show up in the device
    // buffer if the wrong half were read.
    buffer.SetCurrentHalf(1); // the kernel works on half 1; the host filled half 0
    WriteSamples(UserHalf(0, 0), 4);
    std::memset(UserHalf(0, 1), 0x77, 16);
    std::vector<UCHAR> device(4 * 8, Untouched);

    buffer.CopyFromAsio(device.data(), 4, 8, 32);

    for (ULONG f = 0; f < 4; ++f)
    {
        // Channel 1 starts 4 bytes into each 8-byte frame. Channel 0 is not in the request, so its
        // bytes must keep the fill.
        EXPECT_EQ(ReadWord(&device[8 * f]), 0xEEEEEEEEu) << "channel 0 of frame " << f;
        EXPECT_EQ(ReadWord(&device[8 * f + 4]), Sample(f)) << "frame " << f;
        EXPECT_EQ(ReadWord(UserHalf(0, 0) + 4 * f), 0u) << "a consumed host sample is silence";
        EXPECT_EQ(ReadWord(UserHalf(0, 1) + 4 * f), 0x77777777u) << "the kernel's own half is not read";
    }
    EXPECT_EQ(buffer.GetPosition(), 0u) << "a whole half wraps the position";
}

// Two copies share one half of 4 frames: 3 frames bring Position to 3, and one more reads frame 3
// and wraps to 0. The device pointer is passed anew each time, so the second copy writes at the
// start of the device buffer again; only the ASIO side continues.
TEST_F(AsioDeviceBufferTest, RenderContinuesAtThePositionAndWrapsAtTheHalf)
{
    ASSERT_EQ(Allocate(Request(8, {{ASIOSTInt32LSB, 0}}), 1), STATUS_SUCCESS);
    buffer.SetCurrentHalf(1);
    WriteSamples(UserHalf(0, 0), 4);
    std::vector<UCHAR> device(3 * 4, Untouched);

    buffer.CopyFromAsio(device.data(), 3, 4, 32);
    EXPECT_EQ(buffer.GetPosition(), 3u);
    EXPECT_EQ(ReadWord(UserHalf(0, 0) + 12), Sample(3)) << "the frame not yet consumed is kept";

    buffer.CopyFromAsio(device.data(), 1, 4, 32);
    EXPECT_EQ(ReadWord(&device[0]), Sample(3));
    EXPECT_EQ(ReadWord(&device[4]), Sample(1)) << "only one frame moved";
    EXPECT_EQ(buffer.GetPosition(), 0u);
    for (ULONG f = 0; f < 4; ++f)
        EXPECT_EQ(ReadWord(UserHalf(0, 0) + 4 * f), 0u);
}

TEST_F(AsioDeviceBufferTest, CaptureWritesTheCurrentHalfAtThePosition)
{
    // Int24 from a 16-bit mono device; halves of 4 frames, 12 bytes.
    ASSERT_EQ(Allocate(Request(8, {{ASIOSTInt24LSB, 0}}), 1), STATUS_SUCCESS);
    // Capture goes the other way from render: it writes the current half, which the host reads
    // after the next switch.
    buffer.SetCurrentHalf(1);
    std::vector<UCHAR> device = {0x01, 0x80, 0x02, 0x81, 0x03, 0x82, 0x04, 0x83};

    buffer.CopyToAsio(device.data(), 2, 2, 16);
    // The second copy has to start at Position 2, byte 6 of the half. A 16-bit sample fills the
    // upper two bytes of the 24-bit one and the low byte becomes 0, so 01 80 turns into 00 01 80.
    buffer.CopyToAsio(device.data() + 4, 2, 2, 16);

    const std::vector<UCHAR> expected = {0, 0x01, 0x80, 0, 0x02, 0x81, 0, 0x03, 0x82, 0, 0x04, 0x83};
    EXPECT_EQ(std::vector<UCHAR>(UserHalf(0, 1), UserHalf(0, 1) + 12), expected);
    EXPECT_EQ(std::vector<UCHAR>(UserHalf(0, 0), UserHalf(0, 0) + 12), std::vector<UCHAR>(12, 0));
    EXPECT_EQ(buffer.GetPosition(), 4u) << "capture does not wrap: the switch resets it";
}

// One device frame carries 32 bits, four DSD bytes, so the 8 bytes of a half last for two
// one-frame copies. Bytes keep their order, and Position counts device frames: 1, then back to 0.
TEST_F(AsioDeviceBufferTest, DsdRenderStepsOneWordPerDeviceFrameAndRefillsSilence)
{
    // DSD on channel 1 of a 2-channel 32-bit carrier; halves of 8 bytes = 2 device frames.
    ASSERT_EQ(Allocate(Request(16, {{ASIOSTDSDInt8MSB1, 1}}), 2), STATUS_SUCCESS);
    ASSERT_EQ(buffer.GetHalfBufferFrames(), 2u);
    buffer.SetCurrentHalf(1);
    const UCHAR dsd[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::memcpy(UserHalf(0, 0), dsd, 8);
    std::vector<UCHAR> device(8, Untouched);

    buffer.CopyFromAsio(device.data(), 1, 8, 32);
    EXPECT_EQ(std::vector<UCHAR>(device.begin() + 4, device.end()), std::vector<UCHAR>(dsd, dsd + 4));
    EXPECT_EQ(buffer.GetPosition(), 1u);
    buffer.CopyFromAsio(device.data(), 1, 8, 32);
    EXPECT_EQ(std::vector<UCHAR>(device.begin() + 4, device.end()), std::vector<UCHAR>(dsd + 4, dsd + 8));
    EXPECT_EQ(std::vector<UCHAR>(device.begin(), device.begin() + 4), std::vector<UCHAR>(4, Untouched));
    EXPECT_EQ(buffer.GetPosition(), 0u);

    // Consumed DSD bytes are refilled with 0x96, while the other half still holds the 0xAA from
    // the allocation. A refill with 0 would not be silence in DSD.
    EXPECT_EQ(std::vector<UCHAR>(UserHalf(0, 0), UserHalf(0, 0) + 8), std::vector<UCHAR>(8, 0x96));
    EXPECT_EQ(std::vector<UCHAR>(UserHalf(0, 1), UserHalf(0, 1) + 8), std::vector<UCHAR>(8, 0xAA));
}

// Float types get their halves but take no part in copies, in either direction. Render must not
// silence the host's samples either, since they were not consumed; the capture half keeps the
// zeros of the allocation.
TEST_F(AsioDeviceBufferTest, FloatChannelMovesNothing)
{
    ASSERT_EQ(Allocate(Request(8, {{ASIOSTFloat32LSB, 0}}), 1), STATUS_SUCCESS);
    buffer.SetCurrentHalf(1);
    std::memset(UserHalf(0, 0), 0x5A, 16);
    std::vector<UCHAR> device(4 * 4, Untouched);
    buffer.CopyFromAsio(device.data(), 4, 4, 32);
    EXPECT_EQ(device, std::vector<UCHAR>(16, Untouched));
    EXPECT_EQ(std::vector<UCHAR>(UserHalf(0, 0), UserHalf(0, 0) + 16), std::vector<UCHAR>(16, 0x5A));
    buffer.CopyToAsio(device.data(), 4, 4, 32);
    EXPECT_EQ(std::vector<UCHAR>(UserHalf(0, 1), UserHalf(0, 1) + 16), std::vector<UCHAR>(16, 0));
}

// The format can change while a block exists: every copy checks that the channel's bytes lie
// inside the device frame it is given. The device buffers are exactly frames x bytes per frame,
// so a copy that strayed would be caught by AddressSanitizer as well.
TEST_F(AsioDeviceBufferTest, CopyOutsideTheDeviceFrameMovesNothing)
{
    // A copy moves data when the sample width is 16, 24 or 32 bits and (channel + 1) x bytes per
    // sample fits the frame. Channel 2 at 24 bits ends at byte 9, so 9 bytes per frame pass and 8
    // do not. Widths of 8, 40 and 0 bits move nothing even where the frame has room.
    struct Case
    {
        ULONG channel;
        ULONG bits;
        ULONG bytesPerFrame;
        bool moves;
    } cases[] = {
        {1, 32, 8, true},   {1, 32, 7, false}, {1, 32, 4, false}, {2, 16, 6, true},  {2, 16, 5, false},
        {0, 24, 3, true},   {0, 24, 2, false}, {2, 24, 9, true},  {2, 24, 8, false}, {0, 8, 3, false},
        {0, 40, 12, false}, {0, 0, 4, false},  {0, 32, 0, false},
    };
    constexpr ULONG Frames = 4;
    for (const Case& c : cases)
    {
        for (bool capture : {false, true})
        {
            SCOPED_TRACE(std::string(capture ? "capture" : "render") + " channel " + std::to_string(c.channel) + ", " +
                         std::to_string(c.bits) + " bits, " + std::to_string(c.bytesPerFrame) + " bytes per frame");
            // Three format channels admit the highest channel in the table, 2. The request itself
            // is valid in every case; only the device format given to the copy varies.
            ASSERT_EQ(Allocate(Request(2 * Frames, {{ASIOSTInt32LSB, c.channel}}), 3), STATUS_SUCCESS);
            buffer.SetCurrentHalf(1);
            std::memset(UserHalf(0, 0), 0x5A, 16);
            std::memset(UserHalf(0, 1), 0x5A, 16);
            // With 0 bytes per frame this buffer is empty and its data pointer may be null, so the
            // copy has to refuse before it touches the pointer.
            std::vector<UCHAR> device(Frames * c.bytesPerFrame, 0x3C);
            const std::vector<UCHAR> deviceBefore = device;

            if (capture)
                buffer.CopyToAsio(device.data(), Frames, c.bytesPerFrame, c.bits);
            else
                buffer.CopyFromAsio(device.data(), Frames, c.bytesPerFrame, c.bits);

            // Capture changes half 1, the current one. Render changes half 0 by silencing what it
            // consumed, so the host's side shows in both directions whether anything moved.
            PUCHAR touchedHalf = UserHalf(0, capture ? 1 : 0);
            bool hostChanged = std::any_of(touchedHalf, touchedHalf + 16, [](UCHAR b) { return b != 0x5A; });
            EXPECT_EQ(hostChanged, c.moves);
            // In render the device bytes go from 0x3C to 0x5A when data moves. Capture only reads
            // the device buffer, so there it must stay the same in every case.
            if (!capture)
                EXPECT_EQ(device != deviceBefore, c.moves);
            else
                EXPECT_EQ(device, deviceBefore);
            buffer.Free();
        }
    }
}

// A caller that asks for more frames than are left in the half gets what fits: a copy never
// spills into the next half, the next channel or past the block.
TEST_F(AsioDeviceBufferTest, CopyStopsAtTheEndOfTheHalf)
{
    // Two channels, halves of 4 frames; the last channel's half 1 ends the block.
    ASSERT_EQ(Allocate(Request(8, Channels(ASIOSTInt32LSB, 2)), 2), STATUS_SUCCESS);
    // Behind the header come channel 0's two halves, then channel 1's, 16 bytes each. An overrun
    // of any half therefore lands in another half or, for the last one, in the zero tail.
    const ULONG blockBytes = BlockHeaderBytes + 2 * 2 * 16;
    std::memset(UserBlock() + BlockHeaderBytes, 0x5A, blockBytes - BlockHeaderBytes);

    // Capture into half 1 of both channels: 6 frames offered, 4 fit.
    buffer.SetCurrentHalf(1);
    std::vector<UCHAR> device(6 * 8, 0x3C);
    buffer.CopyToAsio(device.data(), 6, 8, 32);
    for (ULONG channel = 0; channel < 2; ++channel)
    {
        EXPECT_EQ(std::vector<UCHAR>(UserHalf(channel, 1), UserHalf(channel, 1) + 16), std::vector<UCHAR>(16, 0x3C));
        EXPECT_EQ(std::vector<UCHAR>(UserHalf(channel, 0), UserHalf(channel, 0) + 16), std::vector<UCHAR>(16, 0x5A));
    }
    ExpectTailZero(blockBytes);
    // Position advances by the 6 frames offered, not the 4 stored, so it can stand beyond the
    // half. The next copy must treat that as no room left; a plain unsigned 4 - 6 would come out
    // as a huge count.
    EXPECT_EQ(buffer.GetPosition(), 6u);
    buffer.CopyToAsio(device.data(), 2, 8, 32); // the half is full: nothing more fits
    ExpectTailZero(blockBytes);
    EXPECT_EQ(std::vector<UCHAR>(UserHalf(1, 0), UserHalf(1, 0) + 16), std::vector<UCHAR>(16, 0x5A));

    // Render from half 0 (the other one): 6 frames asked for, 4 there.
    buffer.SetCurrentHalf(1); // same half: Position stays; switch twice to start at 0
    // The first toggle goes to half 0 and the second back to half 1, each a real switch, so
    // Position is 0 again and render reads half 0 from its start.
    buffer.ToggleCurrentHalf();
    buffer.ToggleCurrentHalf();
    WriteSamples(UserHalf(1, 0), 4);
    std::fill(device.begin(), device.end(), Untouched);
    buffer.CopyFromAsio(device.data(), 6, 8, 32);
    // Frames 4 and 5 must keep the fill. Had the copy read on, it would have brought the 0x3C
    // bytes of channel 1's half 1, which directly follows.
    for (ULONG f = 0; f < 6; ++f)
        EXPECT_EQ(ReadWord(&device[8 * f + 4]), f < 4 ? Sample(f) : 0xEEEEEEEEu) << "frame " << f;
    EXPECT_EQ(std::vector<UCHAR>(UserHalf(0, 1), UserHalf(0, 1) + 16), std::vector<UCHAR>(16, 0x3C))
        << "channel 0's half 1 follows its half 0 and is not read";
    EXPECT_EQ(std::vector<UCHAR>(UserHalf(1, 1), UserHalf(1, 1) + 16), std::vector<UCHAR>(16, 0x3C));
    ExpectTailZero(blockBytes);
}

// ---------------------------------------------------------------------------------------
// Tracing

TEST_F(AsioDeviceBufferTest, AllocationIsTracedWithItsStatus)
{
    // Drops events recorded earlier in the run, so that the snapshot holds only what the two calls
    // below add.
    platform::trace::Clear();
    // An odd frame count is refused and traced as entry, failure and exit. It leaves the buffer
    // empty, so the second call can succeed, and that one adds no failure event. The returned
    // statuses are ignored because the exit events carry them.
    Allocate(Request(511, {{ASIOSTInt32LSB, 0}}), 1);
    Allocate(Request(512, {{ASIOSTInt32LSB, 0}}), 1);

    std::vector<std::pair<platform::trace::EventKind, int32_t>> seen;
    // Filters by provider and by function name, so events from other functions that the calls pass
    // through do not disturb the expected list.
    for (const platform::trace::Event& e : platform::trace::Snapshot())
        if (e.provider == &TraceProvider_zolvamvk72rtaudio &&
            std::string(e.function) == "CAsioDeviceBuffer::AllocateAndMapForUserSpace")
            seen.push_back({e.kind, e.status});
    using K = platform::trace::EventKind;
    std::vector<std::pair<K, int32_t>> expected = {
        {K::Entry, 0},
        {K::Failure, STATUS_INVALID_PARAMETER},
        {K::Exit, STATUS_INVALID_PARAMETER},
        {K::Entry, 0},
        {K::Exit, STATUS_SUCCESS},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_STREQ(TraceProvider_zolvamvk72rtaudio.Name, "zolvamvk72rtaudio");
}

} // namespace
