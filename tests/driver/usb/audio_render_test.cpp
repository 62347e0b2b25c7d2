// Render packetisation over the simulated host controller: the rate table's patterns, the three
// packet plans (rate pattern, explicit feedback, fixed distribution) and the length-prefixed
// form, checked in the request block the bus completes and in the packets the device's endpoint
// receives; the bounds that keep a bad feedback value or byte count from walking on, and the
// failure paths that must leave nothing taken and the stream state unmoved.
#include "tests/driver/usb/audio_rig.h"

#include "driver/pool_tags.h"
#include "platform/km/pool.h"
#include "sim/devices/audio_function.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

namespace
{

using namespace audio_rig;
using namespace sim::devices;
using platform::km::Pool;

constexpr ULONG kIrpTag = ' prI';
constexpr ULONG kUsbaTag = POOL_TAG_USBA;
constexpr ULONG kBpmtTag = POOL_TAG_BPMT;

// ---- The rate table ------------------------------------------------------------------

struct PatternCase
{
    ULONG rate;
    ULONG fullLength;
    std::vector<ULONG> fullFirst;
    ULONG highLength;
    std::vector<ULONG> highFirst;
};

TEST(RenderRateTable, EveryRowHasItsPatternLengthsAndFirstEntries)
{
    const PatternCase cases[] = {
        {384000, 1, {384}, 1, {48}}, {352800, 5, {353, 353, 353, 353, 352}, 10, {45, 44, 44}},
        {192000, 1, {192}, 1, {24}}, {176400, 5, {177, 176, 177}, 20, {23, 22, 22}},
        {96000, 1, {96}, 1, {12}},   {88200, 5, {89, 88, 88}, 40, {12, 11, 11}},
        {48000, 1, {48}, 1, {6}},    {44100, 10, {45, 44, 44}, 80, {6, 6, 5}},
        {32000, 1, {32}, 1, {4}},    {22050, 20, {23, 22, 22}, 160, {3, 3, 3, 3, 2}},
        {16000, 1, {16}, 1, {2}},    {11025, 40, {12, 11, 11}, 320, {2, 1, 2}},
        {8000, 1, {8}, 1, {1}},
    };
    ASSERT_EQ(std::size(cases), size_t(RateTableRows));
    for (size_t row = 0; row < std::size(cases); ++row)
    {
        const PatternCase& c = cases[row];
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(RateTable[row].Rate, c.rate) << "rows run from the highest rate down";
        const RateTableEntry* entry = FindRateTableEntry(c.rate);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry->FullSpeedLength, c.fullLength);
        ASSERT_EQ(entry->HighSpeedLength, c.highLength);
        for (size_t i = 0; i < c.fullFirst.size(); ++i)
            EXPECT_EQ(entry->FullSpeedPattern[i], c.fullFirst[i]) << "full-speed entry " << i;
        for (size_t i = 0; i < c.highFirst.size(); ++i)
            EXPECT_EQ(entry->HighSpeedPattern[i], c.highFirst[i]) << "high-speed entry " << i;
        // One repetition carries exactly the rate.
        ULONGLONG full = 0;
        ULONGLONG high = 0;
        for (ULONG i = 0; i < entry->FullSpeedLength; ++i)
            full += entry->FullSpeedPattern[i];
        for (ULONG i = 0; i < entry->HighSpeedLength; ++i)
            high += entry->HighSpeedPattern[i];
        EXPECT_EQ(full * 1000, ULONGLONG(c.rate) * c.fullLength);
        EXPECT_EQ(high * 8000, ULONGLONG(c.rate) * c.highLength);
    }
    EXPECT_EQ(FindRateTableEntry(44000), nullptr);
}

// ---- The rig ---------------------------------------------------------------------------

// The model with its render pattern position in view, and every completed block copied.
class RenderModel : public CUSBAudioCL
{
public:
    using CUSBAudioCL::m_RenderPatternPosition;
    // Only for a state no selection makes: an interval the bus cannot schedule.
    using CUSBAudioCL::m_RenderIntervalFactor;

    struct Block
    {
        USHORT length = 0;
        USHORT function = 0;
        USBD_PIPE_HANDLE pipe = nullptr;
        ULONG flags = 0;
        ULONG startFrame = 0;
        PVOID buffer = nullptr;
        PMDL mdl = nullptr;
        ULONG bufferLength = 0;
        std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
        std::vector<uint8_t> bytes; // the buffer as sent, when it is the driver's own
    };

    VOID OnUrbComplete(NTSTATUS IoStatus, PURB Urb) override
    {
        CUSBAudioCL::OnUrbComplete(IoStatus, Urb);
        const auto& isoch = Urb->UrbIsochronousTransfer;
        Block block;
        block.length = isoch.Hdr.Length;
        block.function = isoch.Hdr.Function;
        block.pipe = isoch.PipeHandle;
        block.flags = isoch.TransferFlags;
        block.startFrame = isoch.StartFrame;
        block.buffer = isoch.TransferBuffer;
        block.mdl = isoch.TransferBufferMDL;
        block.bufferLength = isoch.TransferBufferLength;
        block.packets.assign(isoch.IsoPacket, isoch.IsoPacket + isoch.NumberOfPackets);
        if (HasLengthPrefixedPackets() && isoch.TransferBuffer != nullptr)
        {
            auto* bytes = static_cast<const uint8_t*>(isoch.TransferBuffer);
            block.bytes.assign(bytes, bytes + isoch.TransferBufferLength);
        }
        std::lock_guard guard(m_lock);
        m_blocks.push_back(std::move(block));
    }

    std::vector<Block> Blocks()
    {
        std::lock_guard guard(m_lock);
        return m_blocks;
    }

private:
    std::mutex m_lock;
    std::vector<Block> m_blocks;
};

struct SeenPacket
{
    ULONG frame;
    UCHAR microframe;
    std::vector<uint8_t> data;
};

class RecordingSink : public EndpointBehaviour
{
public:
    void OnOutPacket(uint32_t frame, uint8_t microframe, std::span<const uint8_t> packet) override
    {
        std::lock_guard guard(m_lock);
        m_seen.push_back({frame, microframe, {packet.begin(), packet.end()}});
    }
    std::vector<SeenPacket> Seen()
    {
        std::lock_guard guard(m_lock);
        return m_seen;
    }
    void Clear()
    {
        std::lock_guard guard(m_lock);
        m_seen.clear();
    }

private:
    std::mutex m_lock;
    std::vector<SeenPacket> m_seen;
};

struct Layout
{
    Speed speed = Speed::High;
    bool feedback = false;        // an explicit feedback endpoint on the render interface
    bool implicitCapture = false; // capture alternate 1's endpoint marked implicit feedback data
    uint16_t vendor = 0x7A1F;
    uint16_t product = 0x5100;
    uint8_t interfaceClass = 1;
    uint8_t interval = 1;       // bInterval of the render data endpoint
    uint16_t renderBytes = 200; // its wMaxPacketSize
};

Bytes RenderConfiguration(const Layout& layout)
{
    ConfigurationBuilder config;
    config.Add(InterfaceAssociation(0, 3, audio::kClassAudio, 0, audio::kProtocolVersion20));
    config.Interface(0, 0, layout.interfaceClass, audio::kSubclassControl, audio::kProtocolVersion20);
    config.Add(AudioControl20(audio::kCategoryIoBox, Entities20()));
    AddStreaming20(config,
                   {.number = 1,
                    .terminalLink = kUsbIn,
                    .address = kRenderEp,
                    .feedback = uint8_t(layout.feedback ? kFeedbackEp : 0),
                    .interval = layout.interval},
                   layout.interfaceClass);
    AddStreaming20(config, {.number = 2, .terminalLink = kUsbOut, .address = kCaptureEp}, layout.interfaceClass);
    Bytes bytes = config.Build();
    for (size_t at = 0; at + 6 <= bytes.size() && bytes[at] != 0; at += bytes[at])
    {
        if (bytes[at + 1] != descriptor_type::kEndpoint)
            continue;
        if (layout.implicitCapture && bytes[at + 2] == kCaptureEp)
            bytes[at + 3] |= 0x20;
        if (bytes[at + 2] == kRenderEp)
        {
            bytes[at + 4] = uint8_t(layout.renderBytes);
            bytes[at + 5] = uint8_t(layout.renderBytes >> 8);
        }
    }
    return bytes;
}

struct Done
{
    std::atomic<int> calls{0};
    std::atomic<int> failures{0};
    std::atomic<ULONG> bytes{0};
};

VOID OnRenderDone(NTSTATUS status, ULONG bytes, PVOID context, ULONG)
{
    auto* done = static_cast<Done*>(context);
    if (!NT_SUCCESS(status))
        ++done->failures;
    done->bytes += bytes;
    ++done->calls;
}

class Render : public testing::Test
{
protected:
    void TearDown() override
    {
        Drain();
        model.reset();
        EXPECT_TRUE(machine.Bus().Violations().empty()) << machine.Bus().Violations().front();
    }

    void Open(const Layout& layout, ULONG irps = 0)
    {
        auto made = MakeDevice(RenderConfiguration(layout), layout.speed, layout.vendor, layout.product);
        device = std::shared_ptr<UsbDevice>(std::move(made));
        // 4 kHz: less than a sample frame per microframe, for the fixed distribution's refusal.
        AudioFunctionOptions options;
        options.rates = {4000, 44100, 48000, 96000};
        AudioFunction::Attach(*device, options);
        device->SetEndpointBehaviour(kRenderEp, sink);
        PDEVICE_OBJECT pdo = machine.Bus().Plug(device);
        model = std::make_unique<RenderModel>();
        ASSERT_EQ(model->Init(pdo, irps), STATUS_SUCCESS);
        ASSERT_EQ(model->SelectConfiguration(), STATUS_SUCCESS);
        ASSERT_EQ(model->SetAlternateSetting(model->GetRenderInterface(), 1), STATUS_SUCCESS);
        ASSERT_EQ(model->BindPipes(), STATUS_SUCCESS);
        render = model->GetRenderInterface();
        ASSERT_NE(render->DataPipe, nullptr);
        ASSERT_EQ(render->FeedbackPipe != nullptr, layout.feedback);
    }

    // Selects stereo at Rate with f bytes per sample frame (8: 24 bits in 4-byte slots, 4: 16 in
    // 2), through the form its pacing uses: the second for the fixed distribution, else the first.
    NTSTATUS Select(ULONG rate, ULONG bytesPerFrame, bool secondForm)
    {
        const ULONG bits = bytesPerFrame == 8 ? 24 : 16;
        ULONG channels = 0, container = 0, maxBytes = 0, nominal = 0;
        LONG fewest = 0, most = 0;
        NTSTATUS status = secondForm
                              ? model->SelectStreamingFormat(0, 1, 2, bits, rate, 1, &channels, &container, &nominal,
                                                             &fewest, &most, &maxBytes)
                              : model->SelectStreamingFormat(0, 1, 2, bits, rate, 1, &channels, &container, &maxBytes);
        if (NT_SUCCESS(status))
        {
            EXPECT_EQ(render->BytesPerFrame, bytesPerFrame);
            EXPECT_NE(render->DataPipe, nullptr);
        }
        return status;
    }
    void Format(ULONG rate, ULONG bytesPerFrame)
    {
        ASSERT_EQ(Select(rate, bytesPerFrame, model->IsFixedDistribution()), STATUS_SUCCESS);
    }

    // A buffer that lives until the rig goes, its bytes counting up from `seed`.
    PUCHAR NewBuffer(ULONG bytes, uint8_t seed = 1)
    {
        buffers.emplace_back(bytes);
        for (ULONG i = 0; i < bytes; ++i)
            buffers.back()[i] = uint8_t(seed + i);
        return buffers.back().data();
    }

    NTSTATUS Send(ULONG bytes, ULONG ms, std::optional<ULONG> at = std::nullopt)
    {
        PUCHAR buffer = NewBuffer(bytes);
        NTSTATUS status = at ? model->StreamOutAt(buffer, nullptr, bytes, ms, OnRenderDone, &done, *at)
                             : model->StreamOut(buffer, nullptr, bytes, ms, OnRenderDone, &done);
        if (NT_SUCCESS(status))
            ++submitted;
        return status;
    }

    // The render engine's step: commit the feedback, size the transfer by it, send it.
    NTSTATUS SendNominal(ULONG ms)
    {
        ULONG value = model->CommitFeedback();
        return Send(model->FramesToBytes(ms, value), ms);
    }

    void Drain()
    {
        if (submitted > 0)
        {
            ASSERT_TRUE(machine.RunUntil([&] { return done.calls.load() >= submitted; }, platform::kTicksPerSecond));
        }
        EXPECT_EQ(done.calls.load(), submitted) << "a callback ran for a refused transfer";
    }

    RenderModel::Block LastBlock()
    {
        Drain();
        auto blocks = model->Blocks();
        return blocks.empty() ? RenderModel::Block{} : blocks.back();
    }

    static std::vector<ULONG> Lengths(const RenderModel::Block& block)
    {
        std::vector<ULONG> lengths;
        for (const auto& packet : block.packets)
            lengths.push_back(packet.Length);
        return lengths;
    }
    static std::vector<ULONG> Offsets(const RenderModel::Block& block)
    {
        std::vector<ULONG> offsets;
        for (const auto& packet : block.packets)
            offsets.push_back(packet.Offset);
        return offsets;
    }
    // The sizes the device received, in bus order.
    std::vector<ULONG> Received()
    {
        std::vector<ULONG> sizes;
        for (const SeenPacket& packet : sink->Seen())
            sizes.push_back(ULONG(packet.data.size()));
        return sizes;
    }

    sim::Machine machine;
    std::shared_ptr<UsbDevice> device;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<RenderModel> model;
    AudioStreamingInterface* render = nullptr;
    Done done;
    int submitted = 0;
    std::deque<std::vector<uint8_t>> buffers;
};

std::vector<ULONG> Repeat(std::initializer_list<std::pair<ULONG, ULONG>> runs)
{
    std::vector<ULONG> out;
    for (auto [count, value] : runs)
        out.insert(out.end(), count, value);
    return out;
}

// ---- Mode predicates and figures -------------------------------------------------------

TEST_F(Render, ModePredicatesFollowTheQuirkTheCaptureEndpointAndTheFeedbackPipe)
{
    struct Case
    {
        Layout layout;
        bool fixed;
        bool explicitFeedback;
    };
    const Case cases[] = {
        {{.feedback = false}, false, false},
        {{.feedback = true}, false, true},
        {{.feedback = false, .implicitCapture = true}, true, false},
        // Paced by the capture stream, yet its render feedback endpoint still counts.
        {{.feedback = true, .implicitCapture = true}, true, true},
        {{.feedback = true, .product = 0x51AF}, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.layout.product * 10 + c.layout.feedback * 2 + c.layout.implicitCapture);
        model.reset();
        Open(c.layout);
        EXPECT_EQ(bool(model->IsFixedDistribution()), c.fixed);
        EXPECT_EQ(bool(model->HasExplicitFeedback(0)), c.explicitFeedback);
        EXPECT_FALSE(model->HasExplicitFeedback(1)) << "the capture interface has no feedback pipe";
    }
}

TEST_F(Render, NominalFeedbackIntervalAndMicroframes)
{
    Open({.speed = Speed::High, .feedback = true});
    Format(48000, 8);
    EXPECT_EQ(model->GetNominalFeedback(0), 393216u); // 6.0 per microframe
    EXPECT_EQ(model->GetPacketInterval(0), 1u);
    EXPECT_EQ(model->GetPacketInterval(1), 1u);
    // The data endpoint's bInterval is 1: n (micro)frames span n.
    EXPECT_EQ(model->PacketsToMicroframes(0, 5), 5u);
    EXPECT_EQ(model->PacketsToMicroframes(1, 5), 0u) << "the capture record is at alternate 0";
    // An interval the bus cannot schedule has no nominal value and no division by zero.
    model->m_RenderIntervalFactor = 16;
    EXPECT_EQ(model->GetNominalFeedback(0), 0u);

    model.reset();
    Open({.speed = Speed::High, .feedback = true, .interval = 2});
    Format(48000, 8);
    EXPECT_EQ(model->GetPacketInterval(0), 2u);
    EXPECT_EQ(model->GetNominalFeedback(0), 393216u); // per microframe, not per packet
    EXPECT_EQ(model->GetPacketInterval(1), 1u) << "capture packets are one (micro)frame apart";
    EXPECT_EQ(model->PacketsToMicroframes(0, 5), 10u);

    model.reset();
    Open({.speed = Speed::Full, .feedback = true});
    Format(44100, 4);
    EXPECT_EQ(model->GetNominalFeedback(0), 2890137u); // 44.1 truncated
}

// The device reports sample frames per microframe whatever its data endpoint's interval, and the
// plan adds the value once per microframe: a nominal value per packet would multiply the rate
// by E and make the value check refuse every device value.
TEST_F(Render, ExplicitFeedbackOnHighSpeedKeepsTheRateForEveryPacketInterval)
{
    struct Case
    {
        uint8_t bInterval;
        ULONG packets; // per 1 ms transfer
    };
    const Case cases[] = {{1, 8}, {2, 4}, {3, 2}, {4, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(int(c.bInterval));
        model.reset();
        Open({.speed = Speed::High, .feedback = true, .interval = c.bInterval, .renderBytes = 400});
        Format(48000, 8);
        const ULONG nominal = model->GetNominalFeedback(0);
        EXPECT_EQ(nominal, 0x60000u);
        EXPECT_EQ(model->FramesToBytes(1, nominal), 48u * 8);
        // 47,750 Hz as the device sends it: 5.96875 per microframe passes the check.
        EXPECT_EQ(model->CheckFeedbackValue(0x5F800), 0x5F800u);
        EXPECT_EQ(model->CheckFeedbackValue(0x2FC000), nominal) << "a value per millisecond is refused";
        model->SetPendingFeedback(model->CheckFeedbackValue(0x5F800));
        const ULONG value = model->CommitFeedback();
        const ULONG bytes = model->FramesToBytes(4, value);
        EXPECT_EQ(bytes, 191u * 8) << "4 ms at 47,750 Hz";
        ASSERT_EQ(Send(bytes, 4), STATUS_SUCCESS);
        auto block = LastBlock();
        EXPECT_EQ(block.packets.size(), 4 * c.packets);
        ULONG sent = 0;
        for (ULONG length : Lengths(block))
        {
            EXPECT_LE(length, 400u);
            sent += length;
        }
        EXPECT_EQ(sent, bytes);
    }
}

TEST_F(Render, TheFeedbackCellNeedsAFeedbackPipe)
{
    Open({.feedback = false});
    model->SetPendingFeedback(0x60000);
    EXPECT_EQ(model->CommitFeedback(), 0u);
    EXPECT_EQ(model->GetFeedback(), 0u);
    EXPECT_EQ(render->Feedback.Pending, 0u);

    model.reset();
    Open({.feedback = true});
    model->SetPendingFeedback(0x60000);
    EXPECT_EQ(model->GetFeedback(), 0u) << "pending until committed";
    EXPECT_EQ(model->CommitFeedback(), 0x60000u);
    model->SetPendingFeedback(0x61000);
    EXPECT_EQ(model->GetFeedback(), 0x60000u);
    EXPECT_EQ(model->CommitFeedback(), 0x61000u);
}

// ---- Rate pattern ----------------------------------------------------------------------

TEST_F(Render, RatePatternAt44100OnFullSpeedReturnsToItsStartAfterTenTransfers)
{
    Open({.speed = Speed::Full});
    Format(44100, 4);
    std::vector<ULONG> sizes;
    for (int i = 0; i < 10; ++i)
    {
        ULONG bytes = model->FramesToBytes(1, 0);
        EXPECT_EQ(model->FramesToBytes(1, 0), bytes) << "sizing moves nothing";
        sizes.push_back(bytes);
        ASSERT_EQ(Send(bytes, 1), STATUS_SUCCESS);
        EXPECT_EQ(model->m_RenderPatternPosition, ULONG(i + 1) % 10);
    }
    EXPECT_EQ(sizes, Repeat({{1, 180}, {9, 176}}));
    Drain();
    EXPECT_EQ(done.bytes.load(), 441u * 4) << "441 sample frames";
    EXPECT_EQ(Received(), sizes);
    for (const auto& block : model->Blocks())
    {
        ASSERT_EQ(block.packets.size(), 1u);
        EXPECT_EQ(block.packets[0].Offset, 0u);
        EXPECT_EQ(block.packets[0].Length, block.bufferLength);
    }
    // A 2 ms transfer from position 0 carries 45 + 44 frames.
    EXPECT_EQ(model->FramesToBytes(2, 0), 89u * 4);
}

TEST_F(Render, RatePatternOnHighSpeedShortTransferEndsWithEmptyPackets)
{
    Open({.speed = Speed::High});
    Format(44100, 8);
    // Pattern 6, 6, 5, 6, 5, 6, 5, 6 ...: one frame is 45 sample frames.
    EXPECT_EQ(model->FramesToBytes(1, 0), 45u * 8);
    // Three microframes' worth: the rest of the frame is sent empty and not taken from the pattern.
    ASSERT_EQ(Send(17 * 8, 1), STATUS_SUCCESS);
    auto block = LastBlock();
    EXPECT_EQ(Lengths(block), (std::vector<ULONG>{48, 48, 40, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Offsets(block), (std::vector<ULONG>{0, 48, 96, 136, 136, 136, 136, 136}));
    EXPECT_EQ(model->m_RenderPatternPosition, 3u);
    EXPECT_EQ(Received(), (std::vector<ULONG>{48, 48, 40, 0, 0, 0, 0, 0}));
}

// ---- Explicit feedback -----------------------------------------------------------------

TEST_F(Render, ExplicitFeedbackSpreadsTheFractionAndCarriesItAcrossTransfers)
{
    Open({.speed = Speed::High, .feedback = true});
    Format(48000, 8);
    struct Case
    {
        ULONG value;
        ULONG accumulator;
        ULONG bytes;
        std::vector<ULONG> frames;
        ULONG accumulatorAfter;
    };
    const Case cases[] = {
        {0x68000, 0, 416, {6, 7, 6, 7, 6, 7, 6, 7}, 0},
        // 6.0625: half a frame left over, which the next transfer completes.
        {0x61000, 0, 384, Repeat({{8, 6}}), 0x8000},
        {0x61000, 0x8000, 392, Repeat({{7, 6}, {1, 7}}), 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bytes);
        ASSERT_EQ(render->FeedbackAccumulator, c.accumulator) << "carried from the transfer before";
        model->SetPendingFeedback(c.value);
        ASSERT_EQ(model->CommitFeedback(), c.value);
        ASSERT_EQ(model->FramesToBytes(1, c.value), c.bytes);
        EXPECT_EQ(render->FeedbackAccumulator, c.accumulator) << "sizing moves nothing";
        ASSERT_EQ(Send(c.bytes, 1), STATUS_SUCCESS);
        EXPECT_EQ(render->FeedbackAccumulator, c.accumulatorAfter);
    }
    // Back to back, as the render engine keeps them: none of them late.
    Drain();
    auto blocks = model->Blocks();
    ASSERT_EQ(blocks.size(), std::size(cases));
    for (size_t i = 0; i < blocks.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.bytes);
        std::vector<ULONG> frames;
        ULONG offset = 0;
        for (const auto& packet : blocks[i].packets)
        {
            EXPECT_EQ(packet.Offset, offset);
            offset += packet.Length;
            frames.push_back(packet.Length / 8);
        }
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(blocks[i].bufferLength, c.bytes) << "every byte reached the device";
    }
}

TEST_F(Render, ExplicitFeedbackShortTransferIsRoundedWithOffsetsOnly)
{
    Open({.speed = Speed::High, .feedback = true});
    Format(48000, 8);
    render->FeedbackAccumulator = 0x1234;
    model->CommitFeedback(); // 6.0
    // Five packets' worth (30 sample frames): eight packets, the first 30 mod 8 one frame more.
    ASSERT_EQ(Send(5 * 6 * 8, 1), STATUS_SUCCESS);
    EXPECT_EQ(render->FeedbackAccumulator, 0x1234u) << "a rounded transfer does not advance the accumulator";
    auto block = LastBlock();
    EXPECT_EQ(Lengths(block), std::vector<ULONG>(8, 0));
    EXPECT_EQ(Offsets(block), (std::vector<ULONG>{0, 32, 64, 96, 128, 160, 192, 216}));
    EXPECT_EQ(Received(), Repeat({{6, 32}, {2, 24}}));
}

TEST_F(Render, HostileFeedbackValuesAreBounded)
{
    Open({.speed = Speed::High, .feedback = true});
    Format(48000, 8);
    struct Case
    {
        ULONG value;
        ULONG bytes;
        ULONG ms;
        NTSTATUS status;
        size_t packets;
    };
    const Case cases[] = {
        // Nothing ever adds up: refused after the transfer's eight microframes.
        {0, 416, 1, STATUS_INVALID_PARAMETER, 0},
        // A long transfer is still walked no further than a block's 40 packets.
        {0, 416, 1000, STATUS_INVALID_PARAMETER, 0},
        // The first microframe covers it all: one packet, rounded to the frame.
        {0xFFFFFFFF, 416, 1, STATUS_SUCCESS, 8},
        // More than a frame of the largest value carries: refused, not walked on.
        {0xFFFFFFFF, 0x7FFFFFF8, 1, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.value << " " << c.bytes << " " << c.ms);
        model->SetPendingFeedback(c.value);
        model->CommitFeedback();
        (void)model->FramesToBytes(c.ms, c.value); // 32-bit arithmetic; any value is harmless
        size_t before = model->Blocks().size();
        ULONG accumulator = render->FeedbackAccumulator;
        PUCHAR buffer = NewBuffer(16);
        // The buffer is never read for a refused transfer; a successful one needs the bytes.
        if (c.status == STATUS_SUCCESS)
            buffer = NewBuffer(c.bytes);
        NTSTATUS status = model->StreamOut(buffer, nullptr, c.bytes, c.ms, OnRenderDone, &done);
        EXPECT_EQ(status, c.status);
        if (NT_SUCCESS(status))
        {
            ++submitted;
            auto block = LastBlock();
            EXPECT_EQ(block.packets.size(), c.packets);
        }
        else
        {
            Drain();
            EXPECT_EQ(model->Blocks().size(), before);
            EXPECT_EQ(render->FeedbackAccumulator, accumulator);
        }
    }
}

// 44.1 kHz in 48-byte packets of 8-byte frames: 5.5 frames per microframe, so a feedback value
// within a frame of nominal (6.5) would ask for 7-frame packets the endpoint cannot carry. The
// value is held to the 6 frames that fit. 24 bits at 48 kHz, whose packets may need 7, get the
// 16-bit alternate instead.
TEST_F(Render, FeedbackAskingForMoreThanTheEndpointCarriesIsHeldToWhatFits)
{
    Open({.speed = Speed::High, .feedback = true, .renderBytes = 48});
    ULONG channels = 0, container = 0, maxBytes = 0;
    ASSERT_EQ(model->SelectStreamingFormat(0, 1, 2, 24, 48000, 1, &channels, &container, &maxBytes), STATUS_SUCCESS);
    EXPECT_EQ(container, 16u);
    Format(44100, 8);
    EXPECT_EQ(render->MaxBytesPerPacket, 48u);
    struct Case
    {
        ULONG value;
        ULONG bytes;
    };
    const Case cases[] = {
        {0x58333, 8 * 44}, // 5.5125 (nominal): below the limit, unchanged
        {0x68000, 8 * 48}, // 6.5: held to 6.0
        {0xFFFFFFFF, 8 * 48},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.value);
        model->SetPendingFeedback(c.value);
        ULONG value = model->CommitFeedback();
        ULONG bytes = model->FramesToBytes(1, value);
        EXPECT_EQ(bytes, c.bytes);
        ASSERT_EQ(Send(bytes, 1), STATUS_SUCCESS);
        auto block = LastBlock();
        for (ULONG length : Lengths(block))
            EXPECT_LE(length, 48u);
    }
    for (ULONG size : Received())
        EXPECT_LE(size, 48u);
    EXPECT_TRUE(machine.Bus().Violations().empty());
}

// ---- Fixed distribution ----------------------------------------------------------------

TEST_F(Render, FixedDistributionSpendsTheSurplusAsLargerOrSmallerPackets)
{
    struct Case
    {
        Speed speed;
        ULONG rate;
        ULONG bytesPerFrame;
        ULONG ms;
        LONG extra; // sample frames beyond N x d
        std::vector<ULONG> lengths;
    };
    const Case cases[] = {
        {Speed::Full, 48000, 4, 1, +1, {196}},
        {Speed::Full, 48000, 4, 1, -1, {188}},
        {Speed::Full, 48000, 4, 1, 0, {192}},
        {Speed::High, 48000, 8, 1, +3, Repeat({{3, 56}, {5, 48}})},
        {Speed::High, 48000, 8, 1, -2, Repeat({{6, 48}, {2, 40}})},
        {Speed::High, 48000, 8, 1, 0, Repeat({{8, 48}})},
        // 44.1 kHz (no even-rate flag): one frame short is N packets of d, the last one short.
        {Speed::Full, 44100, 4, 2, -1, {176, 172}},
        {Speed::High, 44100, 8, 1, -1, Repeat({{7, 40}, {1, 32}})},
        // Without the even-rate flag a surplus still goes into larger packets.
        {Speed::Full, 44100, 4, 2, +1, {180, 176}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.speed == Speed::High ? "high " : "full ") << c.rate << " " << c.extra);
        Drain();
        model.reset();
        sink->Clear();
        Open({.speed = c.speed, .product = 0x51AF});
        Format(c.rate, c.bytesPerFrame);
        const ULONG packets = c.speed == Speed::High ? 8 * c.ms : c.ms;
        const ULONG bytes = packets * render->NominalBytesPerPacket + c.extra * LONG(c.bytesPerFrame);
        ASSERT_EQ(Send(bytes, c.ms), STATUS_SUCCESS);
        auto block = LastBlock();
        EXPECT_EQ(Lengths(block), c.lengths);
        EXPECT_EQ(Received(), c.lengths);
        EXPECT_EQ(block.bufferLength, bytes);
    }
}

TEST_F(Render, FixedDistributionRefusesWhatItCannotSend)
{
    Open({.speed = Speed::High, .product = 0x51AF});
    struct Case
    {
        ULONG rate;
        ULONG bytes;
        ULONG ms;
    };
    const Case cases[] = {
        {4000, 8, 1},        // half a sample frame per microframe: no nominal packet
        {48000, 904, 1},     // more than eight packets of 48 bytes, even one frame larger, can carry
        {48000, 384, 0},     // no packets in a 0 ms transfer
        {48000, 48 * 41, 6}, // more packets than a block holds
        {48000, 5, 1},       // not a whole sample frame
        {48000, 0, 1},       // nothing to send
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.bytes << " " << c.ms);
        Format(c.rate, 8);
        PUCHAR buffer = NewBuffer(c.bytes + 1);
        EXPECT_EQ(model->StreamOut(buffer, nullptr, c.bytes, c.ms, OnRenderDone, &done), STATUS_INVALID_PARAMETER);
    }
    Drain();
    EXPECT_TRUE(model->Blocks().empty());
    EXPECT_TRUE(sink->Seen().empty());
}

// ---- The length-prefixed device --------------------------------------------------------

const Layout kPrefixedFull = {.speed = Speed::Full, .vendor = 0x1686, .product = 0x00DD, .interfaceClass = 255};
const Layout kPrefixedHigh = {.speed = Speed::High, .vendor = 0x1686, .product = 0x00DD, .interfaceClass = 255};

// The buffer a length-prefixed transfer should carry: each packet's count, then its bytes.
std::vector<uint8_t> Prefixed(const std::vector<ULONG>& sizes, const uint8_t* samples)
{
    std::vector<uint8_t> out;
    for (ULONG size : sizes)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(size >> (8 * i)));
        out.insert(out.end(), samples, samples + size);
        samples += size;
    }
    return out;
}

TEST_F(Render, LengthPrefixedPacketsOnFullSpeed)
{
    Open(kPrefixedFull);
    ASSERT_TRUE(model->HasLengthPrefixedPackets());
    Format(48000, 4);
    PUCHAR samples = NewBuffer(192, 7);
    ASSERT_EQ(model->StreamOut(samples, nullptr, 192, 1, OnRenderDone, &done), STATUS_SUCCESS);
    ++submitted;
    auto block = LastBlock();
    EXPECT_EQ(block.bufferLength, 196u);
    EXPECT_NE(block.buffer, samples) << "the packets go from the driver's own buffer";
    EXPECT_EQ(block.mdl, nullptr);
    EXPECT_EQ(Lengths(block), (std::vector<ULONG>{196}));
    EXPECT_EQ(block.bytes, Prefixed({192}, samples));
    ASSERT_EQ(sink->Seen().size(), 1u);
    EXPECT_EQ(sink->Seen()[0].data, Prefixed({192}, samples));
    EXPECT_EQ(Pool::Get().StatsFor(kBpmtTag).LiveBlocks, 0u) << "freed after the callback";
}

TEST_F(Render, LengthPrefixedPacketsOnHighSpeedEndWithEmptyPrefixedPackets)
{
    Open(kPrefixedHigh);
    Format(44100, 8);
    // From an MDL of non-paged pool; 17 sample frames: 6, 6, 5, then five empty packets.
    const ULONG bytes = 17 * 8;
    auto* pool = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, 'tseT'));
    ASSERT_NE(pool, nullptr);
    for (ULONG i = 0; i < bytes; ++i)
        pool[i] = uint8_t(0x40 + i);
    PMDL mdl = IoAllocateMdl(pool, bytes, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    ASSERT_EQ(model->StreamOut(nullptr, mdl, bytes, 1, OnRenderDone, &done), STATUS_SUCCESS);
    ++submitted;
    auto block = LastBlock();
    const std::vector<ULONG> sizes = {48, 48, 40, 0, 0, 0, 0, 0};
    EXPECT_EQ(block.bufferLength, bytes + 4 * 8);
    EXPECT_EQ(Lengths(block), (std::vector<ULONG>{52, 52, 44, 4, 4, 4, 4, 4}));
    EXPECT_EQ(Offsets(block), (std::vector<ULONG>{0, 52, 104, 148, 152, 156, 160, 164}));
    EXPECT_EQ(block.bytes, Prefixed(sizes, pool)) << "every trailing packet carries a zero count";
    EXPECT_EQ(model->m_RenderPatternPosition, 3u);
    std::vector<uint8_t> received;
    for (const SeenPacket& packet : sink->Seen())
        received.insert(received.end(), packet.data.begin(), packet.data.end());
    EXPECT_EQ(received, Prefixed(sizes, pool));
    IoFreeMdl(mdl);
    ExFreePoolWithTag(pool, 'tseT');
}

TEST_F(Render, LengthPrefixedFormFollowsThePatternAcrossTransfers)
{
    Open(kPrefixedFull);
    Format(44100, 4);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(SendNominal(1), STATUS_SUCCESS);
    Drain();
    EXPECT_EQ(Received(), (std::vector<ULONG>{184, 180, 180}));
    EXPECT_EQ(model->m_RenderPatternPosition, 3u);
}

TEST_F(Render, LengthPrefixedFormInTheExplicitFeedbackMode)
{
    Layout layout = kPrefixedHigh;
    layout.feedback = true;
    Open(layout);
    Format(48000, 8);
    model->SetPendingFeedback(0x68000);
    ASSERT_EQ(SendNominal(1), STATUS_SUCCESS);
    auto block = LastBlock();
    EXPECT_EQ(block.bufferLength, 416u + 32);
    EXPECT_EQ(Lengths(block), (std::vector<ULONG>{52, 60, 52, 60, 52, 60, 52, 60}));
    EXPECT_EQ(block.bytes, Prefixed({48, 56, 48, 56, 48, 56, 48, 56}, buffers.back().data()));
}

// ---- The request block -----------------------------------------------------------------

TEST_F(Render, StreamOutIsAsSoonAsPossibleAndStreamOutAtKeepsItsStartFrame)
{
    Open({.speed = Speed::High});
    Format(48000, 8);
    ASSERT_EQ(Send(384, 1), STATUS_SUCCESS);
    auto asap = LastBlock();
    EXPECT_EQ(asap.function, URB_FUNCTION_ISOCH_TRANSFER);
    EXPECT_EQ(asap.length, GET_ISO_URB_SIZE(8));
    EXPECT_EQ(asap.pipe, render->DataPipe->PipeHandle);
    EXPECT_EQ(asap.flags, ULONG(USBD_START_ISO_TRANSFER_ASAP));
    EXPECT_EQ(asap.mdl, nullptr);
    EXPECT_EQ(asap.buffer, buffers.back().data());
    ASSERT_EQ(sink->Seen().size(), 8u);
    EXPECT_EQ(sink->Seen()[0].frame, asap.startFrame) << "the bus reports where it placed the packets";

    sink->Clear();
    ULONG frame = 0;
    ASSERT_EQ(model->GetCurrentFrameNumber(&frame), STATUS_SUCCESS);
    ASSERT_EQ(Send(384, 1, frame + 5), STATUS_SUCCESS);
    auto at = LastBlock();
    EXPECT_EQ(at.flags, 0u);
    EXPECT_EQ(at.startFrame, frame + 5);
    ASSERT_EQ(sink->Seen().size(), 8u);
    EXPECT_EQ(sink->Seen()[0].frame, frame + 5);
    EXPECT_EQ(sink->Seen()[0].microframe, 0);
}

TEST_F(Render, RefusalsTakeNothing)
{
    Open({.speed = Speed::Full});
    Format(48000, 4);
    PUCHAR buffer = NewBuffer(192);
    // Neither a buffer nor an MDL; an MDL shorter than the transfer.
    EXPECT_EQ(model->StreamOut(nullptr, nullptr, 192, 1, OnRenderDone, &done), STATUS_INVALID_PARAMETER);
    PMDL mdl = IoAllocateMdl(buffer, 100, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(model->StreamOut(nullptr, mdl, 192, 1, OnRenderDone, &done), STATUS_INVALID_PARAMETER);
    IoFreeMdl(mdl);
    // More than the transfer's frame of pattern.
    EXPECT_EQ(model->StreamOut(buffer, nullptr, 196, 1, OnRenderDone, &done), STATUS_INVALID_PARAMETER);
    Drain();
    EXPECT_TRUE(model->Blocks().empty());
    EXPECT_EQ(model->m_RenderPatternPosition, 0u);

    // A format selected by the fixed distribution's form on a device the rate pattern paces: no
    // pattern row to send by.
    model.reset();
    Open({.speed = Speed::Full});
    ASSERT_EQ(Select(48000, 4, true), STATUS_SUCCESS);
    ASSERT_FALSE(model->IsFixedDistribution());
    EXPECT_EQ(model->StreamOut(buffer, nullptr, 192, 1, OnRenderDone, &done), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(model->FramesToBytes(1, 0), 0u);
    // No data pipe: the render interface back at alternate 0.
    ASSERT_EQ(model->SetAlternateSetting(render, 0), STATUS_SUCCESS);
    ASSERT_EQ(model->BindPipes(), STATUS_SUCCESS);
    EXPECT_EQ(model->StreamOut(buffer, nullptr, 192, 1, OnRenderDone, &done), STATUS_NOT_SUPPORTED);
    Drain();
    EXPECT_TRUE(model->Blocks().empty());
    EXPECT_EQ(model->m_RenderPatternPosition, 0u);
}

// Every allocation a transfer makes, failed in turn: the status, no callback, nothing sent,
// nothing left allocated and the pattern where it was.
TEST_F(Render, PoolExhaustionLeavesNothingTakenAndTheStreamUnmoved)
{
    Open(kPrefixedFull, 1);
    Format(44100, 4);
    ASSERT_EQ(SendNominal(1), STATUS_SUCCESS); // holds the one request of the pool while in flight
    const ULONG position = model->m_RenderPatternPosition;
    struct Case
    {
        ULONG nth;
        ULONG tag;
        const char* what;
    };
    // From a fresh context pool the context is the first "USBA" block and the request block the
    // second; the prefix buffer is "BPMT"; the transfer in flight holds the only request.
    const Case cases[] = {
        {1, kBpmtTag, "prefix buffer"},
        {1, kIrpTag, "request"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ULONG bpmt = Pool::Get().StatsFor(kBpmtTag).LiveBlocks;
        const ULONG injected = Pool::Get().Injector().InjectedFailures();
        Pool::Get().Injector().FailNth(c.nth, c.tag);
        PUCHAR buffer = NewBuffer(176);
        EXPECT_EQ(model->StreamOut(buffer, nullptr, 176, 1, OnRenderDone, &done), STATUS_INSUFFICIENT_RESOURCES);
        Pool::Get().Injector().Disarm();
        EXPECT_EQ(Pool::Get().Injector().InjectedFailures(), injected + 1) << "the failure was not reached";
        EXPECT_EQ(Pool::Get().StatsFor(kBpmtTag).LiveBlocks, bpmt);
        EXPECT_EQ(model->m_RenderPatternPosition, position);
    }
    Drain();
    EXPECT_EQ(Received(), (std::vector<ULONG>{184}));
    EXPECT_EQ(model->Blocks().size(), 1u);
}

TEST_F(Render, EmptyContextAndBlockPoolsAreRefused)
{
    // A fresh model: its pools have nothing cached, so the first "USBA" allocation of a transfer
    // is the request context and the second the request block.
    for (ULONG nth : {1u, 2u})
    {
        SCOPED_TRACE(nth);
        Drain();
        model.reset();
        Open({.speed = Speed::High});
        Format(48000, 8);
        const ULONG usba = Pool::Get().StatsFor(kUsbaTag).LiveBlocks;
        const ULONG injected = Pool::Get().Injector().InjectedFailures();
        Pool::Get().Injector().FailNth(nth, kUsbaTag);
        PUCHAR buffer = NewBuffer(384);
        EXPECT_EQ(model->StreamOut(buffer, nullptr, 384, 1, OnRenderDone, &done), STATUS_INSUFFICIENT_RESOURCES);
        Pool::Get().Injector().Disarm();
        EXPECT_EQ(Pool::Get().Injector().InjectedFailures(), injected + 1);
        // A context taken before the block failed stays cached in its pool, nothing more.
        EXPECT_LE(Pool::Get().StatsFor(kUsbaTag).LiveBlocks, usba + (nth - 1));
        EXPECT_EQ(Send(384, 1), STATUS_SUCCESS) << "the next transfer goes";
    }
}

} // namespace
