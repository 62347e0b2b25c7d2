// The wave-cyclic stream between a recording adapter and a recording port, made through the
// miniport's NewStream as the port does it: the fixture the stream tests and the ASIO pump tests
// share.
#pragma once

#include "driver/miniport/miniport_interfaces.h"
#include "driver/miniport/miniport_wavecyclic.h"
#include "driver/miniport/miniport_wavecyclic_stream.h"
#include "platform/km/kernel.h"
#include "platform/km/pool.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using platform::km::Pool;

namespace
{

// The destructor asks the pool for live blocks under this tag, so it has to stay the tag the
// driver allocates with; under another tag a leak would go unnoticed. Stored little-endian, the
// constant's bytes read USBA in memory.
constexpr ULONG kUsbaTag = 'ABSU';

// Gives the direction as the call log spells it, for example StartStream(capture).
std::string Dir(BOOLEAN capture)
{
    return capture ? "capture" : "render";
}

// Makes a relay wait inside a callback until the test lets it go on. The callback runs on a
// system thread at PASSIVE_LEVEL.
struct Gate
{
    // One shot: Pass clears it, so only the first callback after arming waits.
    bool armed = false;
    // Set when the callback has arrived; the test waits on this before it looks at the state in
    // between.
    KEVENT entered;
    KEVENT proceed;
    Gate()
    {
        // Notification events stay signalled until they are cleared, so a test that starts to wait
        // after the callback arrived still sees it. Arming the gate a second time needs both
        // events cleared first.
        KeInitializeEvent(&entered, NotificationEvent, FALSE);
        KeInitializeEvent(&proceed, NotificationEvent, FALSE);
    }
    void Pass()
    {
        if (!armed)
            return;
        // Disarmed before the signal, so another callback arriving during the wait passes straight
        // through, and a test that arms the gate again after seeing entered does not have that
        // overwritten here.
        armed = false;
        KeSetEvent(&entered, IO_NO_INCREMENT, FALSE);
        // There is no timeout: the test has to set proceed, or this thread stays here for good.
        KeWaitForSingleObject(&proceed, Executive, KernelMode, FALSE, nullptr);
    }
};

// Release only counts and deletes nothing. The test owns the sink and has to keep it alive for as
// long as anything may still call it.
class RecordingSink final : public ITimingSink
{
public:
    LONG refs = 0;
    std::vector<ULONG> positions;
    NTSTATUS QueryInterface(REFIID, PVOID* out) override
    {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override { return ULONG(--refs); }
    BOOLEAN OnPosition(ULONGLONG, ULONG position) override
    {
        positions.push_back(position);
        // TRUE keeps the reports coming; a sink that answers FALSE is released by the position
        // clock.
        return TRUE;
    }
};

// A piece of the buffer as the stream handed it over. Equality compares the address and the
// length, not the bytes stored there.
struct Region
{
    PVOID address;
    ULONG bytes;
    bool operator==(const Region&) const = default;
};

// ---- The pins' data ranges ----

// One pin's range array as a filter description carries it. Each entry is a block of exactly
// its own size, so reading an entry as a larger one shows under the sanitizer.
class PinRanges
{
public:
    // A KSDATARANGE_AUDIO; Flags KSDATARANGE_ATTRIBUTES says an attribute list follows.
    PinRanges Audio(ULONG channels, ULONG maxBits, ULONG maxRate, ULONG flags = 0) &&
    {
        // Zeroed first, so that fields not set below read as 0.
        KSDATARANGE_AUDIO range{};
        range.DataRange.FormatSize = sizeof(range);
        range.DataRange.Flags = flags;
        range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        range.MaximumChannels = channels;
        range.MinimumBitsPerSample = 8;
        range.MaximumBitsPerSample = maxBits;
        range.MinimumSampleFrequency = 8000;
        range.MaximumSampleFrequency = maxRate;
        Add(&range, sizeof(range));
        // The builders work on a temporary and move it along the chain, as in
        // PinRanges().Audio(...).Attributes(). A move keeps the heap blocks where they are, so the
        // pointers in m_entries stay good.
        return std::move(*this);
    }
    // A bare KSDATARANGE (as a bridge pin has): no audio bounds follow its header.
    PinRanges Plain() &&
    {
        KSDATARANGE range{};
        // The size covers the header alone, which is how a reader can tell that no channel, bit or
        // rate bounds follow.
        range.FormatSize = sizeof(range);
        range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        Add(&range, sizeof(range));
        return std::move(*this);
    }
    // The attribute list after a flagged range. Its Count reads as an audio range's FormatSize,
    // so walking it as a range would take what lies beyond it for bounds.
    PinRanges Attributes() &&
    {
        KSATTRIBUTE_LIST list{};
        list.Count = sizeof(KSDATARANGE_AUDIO);
        // The list takes an entry of its own, so a flagged range and its list make Count() 2.
        Add(&list, sizeof(list));
        return std::move(*this);
    }
    // The pointer leads into m_entries and another Add may reallocate that, so fetch it once the
    // chain is complete. An empty set gives null with a count of 0.
    const PKSDATARANGE* Entries() const { return m_entries.empty() ? nullptr : m_entries.data(); }
    ULONG Count() const { return ULONG(m_entries.size()); }

private:
    void Add(const void* bytes, size_t size)
    {
        // A separate heap block per entry puts the sanitizer's guard directly behind its last
        // byte; one shared array would hide an overlong read in the next entry.
        m_blocks.push_back(std::make_unique<UCHAR[]>(size));
        std::memcpy(m_blocks.back().get(), bytes, size);
        m_entries.push_back(reinterpret_cast<PKSDATARANGE>(m_blocks.back().get()));
    }
    // Owns the memory that m_entries points into, so the two have to move together. The unique_ptr
    // elements also rule out copying a PinRanges.
    std::vector<std::unique_ptr<UCHAR[]>> m_blocks;
    std::vector<PKSDATARANGE> m_entries;
};

// ---- The recording adapter ----

class StreamAdapter final : public IAdapterUsbAudio
{
public:
    // Script. A name in `failing` makes that operation answer `failure`.
    std::vector<std::string> failing;
    NTSTATUS failure = STATUS_UNSUCCESSFUL;
    // GetPinFormat answers these for either pin. They are separate from the ranges given to
    // Describe, so a test that changes one set does not change the other.
    ULONG pinChannels = 2, pinMaxBits = 32, pinMaxRate = 384000;
    ULONG bufferBytes = 0;
    RecordingSink* sink = nullptr; // answered for ITimingSink
    // When set, holds QueueRenderBuffer after the region has been recorded.
    Gate* renderRegionGate = nullptr;
    // Set: OutputReady goes on to this miniport's OutputReady, as the adapter's does.
    PMINIPORTWAVECYCLICUSBAUDIO forwardOutputReady = nullptr;

    // What the stream did.
    LONG refs = 0;
    // Operations in call order, with direction and arguments where they have them. Setting a
    // render format of tag 65534, 2 channels, 16 bits at 48000 gives
    // SetStreamFormat(render,65534,2,16,48000).
    std::vector<std::string> calls;
    // Kept apart from calls, so the order between a queued region and a logged operation cannot be
    // read from these lists.
    std::vector<Region> captureRegions, renderRegions;
    std::vector<ULONG> outputDelays;
    ULONG renderNotifies = 0;

    NTSTATUS QueryInterface(REFIID id, PVOID* out) override
    {
        *out = nullptr;
        if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IAdapterUsbAudio))
            *out = static_cast<IAdapterUsbAudio*>(this);
        else if (IsEqualGUID(id, IID_ITimingSink) && sink != nullptr)
        {
            // The reference handed out here is the sink's own, and the early return skips the
            // adapter's AddRef below. Counting it on the adapter would leave adapter.refs above 0
            // at the end.
            sink->AddRef();
            *out = sink;
            return STATUS_SUCCESS;
        }
        else
            return STATUS_INVALID_PARAMETER;
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override { return ULONG(--refs); }
    // Takes no reference; a callee that keeps the pointer has to add its own.
    PUNKNOWN Unknown() { return static_cast<IAdapterUsbAudio*>(this); }

    NTSTATUS Init(PDEVICE_OBJECT, PDEVICE_OBJECT) override { return Log("Init"); }
    // The miniport passed here is not kept; a test that wants OutputReady forwarded sets
    // forwardOutputReady itself.
    NTSTATUS SetMiniport(PMINIPORTWAVECYCLICUSBAUDIO) override { return STATUS_SUCCESS; }
    NTSTATUS GetPinFormat(ULONG, PULONG channels, PULONG minBits, PULONG maxBits, PULONG minRate,
                          PULONG maxRate) override
    {
        *channels = pinChannels;
        *minBits = 16;
        *maxBits = pinMaxBits;
        *minRate = 44100;
        *maxRate = pinMaxRate;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetFormatCapabilities(BOOLEAN, PULONG, PULONG, PULONG, PULONG, PULONG) override
    {
        return Log("GetFormatCapabilities");
    }
    NTSTATUS SetStreamFormat(BOOLEAN c, USHORT tag, ULONG ch, ULONG bits, ULONG rate) override
    {
        return Log("SetStreamFormat", c, Args(tag, ch, bits, rate));
    }
    NTSTATUS ResetStreamFormat(BOOLEAN c, USHORT tag, ULONG ch, ULONG bits, ULONG rate) override
    {
        return Log("ResetStreamFormat", c, Args(tag, ch, bits, rate));
    }
    VOID ClearStreamFormat(BOOLEAN c) override { Log("ClearStreamFormat", c); }
    NTSTATUS StartStream(BOOLEAN c) override { return Log("StartStream", c); }
    NTSTATUS PauseStream(BOOLEAN c) override { return Log("PauseStream", c); }
    NTSTATUS StopStream(BOOLEAN c) override { return Log("StopStream", c); }
    NTSTATUS RunStream(BOOLEAN c) override { return Log("RunStream", c); }
    NTSTATUS HoldStream(BOOLEAN c) override { return Log("HoldStream", c); }
    VOID QueueRenderBuffer(PVOID address, ULONG bytes) override
    {
        // Recorded before the gate, so the region is already in the list when the test sees the
        // callback waiting.
        renderRegions.push_back({address, bytes});
        if (renderRegionGate != nullptr)
            renderRegionGate->Pass();
    }
    VOID QueueCaptureBuffer(PVOID address, ULONG bytes) override { captureRegions.push_back({address, bytes}); }
    NTSTATUS RecordStartTime() override { return Log("RecordStartTime"); }
    VOID OutputReady() override
    {
        Log("OutputReady");
        if (forwardOutputReady != nullptr)
            forwardOutputReady->OutputReady();
    }
    // Counted instead of logged, so position notifications do not disturb comparisons of calls.
    VOID RenderPositionNotify() override { ++renderNotifies; }
    VOID RenderNotifyLocked() override { Log("RenderNotifyLocked"); }
    PPCFILTER_DESCRIPTOR GetFilterDescriptor() override { return &descriptor; }
    NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST) override { return Log("Node"); }
    NTSTATUS PropertyHandler_JackDescription(PPCPROPERTY_REQUEST) override { return Log("Jack"); }
    NTSTATUS PropertyHandler_JackDescription2(PPCPROPERTY_REQUEST) override { return Log("Jack2"); }
    VOID OutputDelay(ULONG frames) override { outputDelays.push_back(frames); }
    NTSTATUS CheckDataRange(ULONG, PULONG, PULONG, PULONG, PULONG, PULONG) override { return Log("CheckDataRange"); }
    NTSTATUS SetDsdMode(USHORT) override { return Log("SetDsdMode"); }
    NTSTATUS GetSignalProcessingModes(ULONG, GUID*, PULONG) override { return Log("Modes"); }
    ULONG GetBufferBytes(BOOLEAN) override { return bufferBytes; }
    NTSTATUS GetDefaultSampleRate(PULONG rate) override
    {
        *rate = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetDefaultSampleRate(ULONG) override { return Log("SetDefaultSampleRate"); }
    NTSTATUS GetSampleRateRange(PULONG minRate, PULONG maxRate) override
    {
        *minRate = 44100;
        *maxRate = pinMaxRate;
        return STATUS_SUCCESS;
    }
    VOID ResetTiming(BOOLEAN c) override { Log("ResetTiming", c); }
    NTSTATUS SendDeviceStart() override { return Log("SendDeviceStart"); }
    VOID GetStreamTuning(BOOLEAN c, PULONG milliseconds, PULONG transfers) override
    {
        *milliseconds = c ? tuning[2] : tuning[0];
        *transfers = c ? tuning[3] : tuning[1];
    }
    // Render takes the first pair and capture the second: 1 ms and 3 transfers against 1 ms and 8
    // transfers.
    ULONG tuning[4] = {1, 3, 1, 8}; // param1 to param4

private:
    static std::string Args(USHORT tag, ULONG ch, ULONG bits, ULONG rate)
    {
        return "," + std::to_string(tag) + "," + std::to_string(ch) + "," + std::to_string(bits) + "," +
               std::to_string(rate);
    }
    NTSTATUS Log(const std::string& name, std::optional<BOOLEAN> capture = std::nullopt, const std::string& args = "")
    {
        // The entry is written before the failure is looked up, so a failing operation appears in
        // calls too. Failing names are compared without direction or arguments: StartStream fails
        // for render and capture alike.
        calls.push_back(name + (capture ? "(" + Dir(*capture) + args + ")" : std::string()));
        for (const std::string& f : failing)
            if (f == name)
                return failure;
        return STATUS_SUCCESS;
    }

public:
    // Pin 0 render, pin 1 capture. The miniport keeps the description's address from Init;
    // Describe changes what it describes.
    void Describe(PinRanges render, PinRanges capture, ULONG pinCount = 2)
    {
        // The new ranges have to be in place before the pins take their addresses. The assignment
        // frees the previous blocks, so range pointers read before this call are no longer valid.
        ranges[0] = std::move(render);
        ranges[1] = std::move(capture);
        for (ULONG p = 0; p < 2; ++p)
        {
            pins[p] = PCPIN_DESCRIPTOR{};
            pins[p].KsPinDescriptor.DataRangesCount = ranges[p].Count();
            pins[p].KsPinDescriptor.DataRanges = ranges[p].Entries();
        }
        descriptor.PinSize = sizeof(PCPIN_DESCRIPTOR);
        // May be lower than 2 to hide a pin, but not higher, as pins has two elements.
        descriptor.PinCount = pinCount;
        descriptor.Pins = pins;
    }
    // Points into pins, which points into ranges, all inside this adapter; the adapter must
    // therefore stay at one address while a miniport uses it.
    PCFILTER_DESCRIPTOR descriptor{};
    PinRanges ranges[2];
    PCPIN_DESCRIPTOR pins[2]{};
};

class RecordingPort final : public IPortWaveCyclic
{
public:
    LONG refs = 0;
    // Plain pointers without references, good for comparing identity only: a group may be gone by
    // the time a test looks.
    std::vector<PSERVICEGROUP> notified;
    Gate* notifyGate = nullptr;

    NTSTATUS QueryInterface(REFIID id, PVOID* out) override
    {
        *out = nullptr;
        if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IPort) || IsEqualGUID(id, IID_IPortWaveCyclic))
        {
            *out = static_cast<IPortWaveCyclic*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override { return ULONG(--refs); }
    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override { return STATUS_NOT_IMPLEMENTED; }
    void Notify(PSERVICEGROUP group) override
    {
        // Recorded before the gate, so a test that finds the callback waiting can already check
        // the group.
        notified.push_back(group);
        if (notifyGate != nullptr)
            notifyGate->Pass();
    }
};

// ---- Client formats ----

struct WaveSpec
{
    // The defaults describe 16-bit stereo PCM at 48 kHz. The optional fields let a test state
    // sizes that contradict the rest.
    USHORT tag = WAVE_FORMAT_EXTENSIBLE;
    USHORT channels = 2;
    USHORT bits = 16;
    ULONG rate = 48000;
    std::optional<USHORT> blockAlign; // default: channels x bits / 8
    GUID subFormat = KSDATAFORMAT_SUBTYPE_PCM;
    GUID specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    GUID major = KSDATAFORMAT_TYPE_AUDIO;
    // A smaller value cuts the format short; a larger one pads it with zeros.
    std::optional<ULONG> formatSize; // default: the whole format
};

// A KSDATAFORMAT and its wave format in one buffer of exactly FormatSize bytes, so a read past
// it shows under the sanitizer.
class ClientFormat
{
public:
    explicit ClientFormat(const WaveSpec& spec)
    {
        const bool dsound = IsEqualGUID(spec.specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
        // The DirectSound specifier has 8 more bytes between the header and the wave format; they
        // stay 0 here.
        const ULONG offset = sizeof(KSDATAFORMAT) + (dsound ? 8 : 0);
        // With the 64-byte header this is 104 bytes for an extensible format and 82 for a plain
        // one, plus 8 for DirectSound.
        const ULONG whole =
            offset + (spec.tag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
        const ULONG size = spec.formatSize.value_or(whole);
        // Sized for the larger of the two, so the copies below fit even when the spec asks for a
        // FormatSize shorter than the format.
        m_bytes.assign(whole > size ? whole : size, 0);
        KSDATAFORMAT header{};
        header.FormatSize = size;
        header.MajorFormat = spec.major;
        header.SubFormat = spec.subFormat;
        header.Specifier = spec.specifier;
        std::memcpy(m_bytes.data(), &header, sizeof(header));
        WAVEFORMATEXTENSIBLE wave{};
        wave.Format.wFormatTag = spec.tag;
        wave.Format.nChannels = spec.channels;
        wave.Format.nSamplesPerSec = spec.rate;
        wave.Format.wBitsPerSample = spec.bits;
        // For 2 channels of 16 bits this is 4 bytes, which at 48000 Hz makes 192000 bytes per
        // second in the next field.
        wave.Format.nBlockAlign = spec.blockAlign.value_or(USHORT(spec.channels * spec.bits / 8));
        wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * spec.rate;
        // The extensible structure has 22 bytes beyond the 18 of WAVEFORMATEX.
        wave.Format.cbSize = spec.tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0;
        wave.Samples.wValidBitsPerSample = spec.bits;
        wave.SubFormat = spec.subFormat;
        std::memcpy(m_bytes.data() + offset, &wave,
                    spec.tag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
        // Only FormatSize bytes are the client's: the rest of the storage is not handed over.
        m_exact.assign(m_bytes.begin(), m_bytes.begin() + size);
    }
    // Valid only while this object lives.
    PKSDATAFORMAT Get() { return reinterpret_cast<PKSDATAFORMAT>(m_exact.data()); }

private:
    std::vector<UCHAR> m_bytes;
    std::vector<UCHAR> m_exact;
};

// ---- The fixture ----

struct StreamHandle
{
    // These three hold the references NewStream gave out, and Close gives them back.
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    // The same object as stream, seen as its concrete class. It holds no reference and must not be
    // used after Close.
    CMiniportWaveCyclicStreamUsbAudio* object = nullptr;
};

class StreamTest : public testing::Test
{
protected:
    // Declared first and so destroyed last: the simulated kernel is still there while the other
    // members go.
    sim::Machine machine;
    StreamAdapter adapter;
    RecordingPort port;
    PMINIPORTWAVECYCLIC miniport = nullptr;
    // Indexed by capture ? 1 : 0, the same numbers as the pins.
    std::optional<StreamHandle> streams[2]; // render, capture

    StreamTest()
    {
        PUNKNOWN unknown = nullptr;
        EXPECT_EQ(CreateMiniportWaveCyclicUsbAudio(&unknown, CLSID_PortWaveCyclic, nullptr, NonPagedPool),
                  STATUS_SUCCESS);
        // The cast relies on the creation function returning the IUnknown of the wave-cyclic
        // interface. The creation reference passes to miniport, and the destructor releases it.
        miniport = static_cast<PMINIPORTWAVECYCLIC>(unknown);
        // Both pins carry up to 2 channels of 32 bits at 384 kHz.
        adapter.Describe(PinRanges().Audio(2, 32, 384000), PinRanges().Audio(2, 32, 384000));
        EXPECT_EQ(miniport->Init(adapter.Unknown(), nullptr, &port), STATUS_SUCCESS);
    }
    ~StreamTest() override
    {
        // Streams go before the miniport, and the counts are checked only after the last release.
        // A reference still held on the adapter or port, or a block left in the pool, then fails
        // the test that caused it.
        Close(FALSE);
        Close(TRUE);
        miniport->Release();
        EXPECT_EQ(adapter.refs, 0);
        EXPECT_EQ(port.refs, 0);
        EXPECT_EQ(machine.Kernel().GetPool().StatsFor(kUsbaTag).LiveBlocks, 0u);
    }

    // The cast goes down to the concrete class and up to its other interface, which adjusts the
    // pointer; reinterpreting it directly would not. No reference is taken.
    PMINIPORTWAVECYCLICUSBAUDIO Relay() { return static_cast<CMiniportWaveCyclicUsbAudio*>(miniport); }

    NTSTATUS TryOpen(BOOLEAN capture, const WaveSpec& spec, StreamHandle* handle)
    {
        // The format is destroyed on return, so a stream that kept a pointer into it would show
        // under the sanitizer at its next read.
        ClientFormat format(spec);
        return miniport->NewStream(&handle->stream, nullptr, NonPagedPool, capture ? 1 : 0, capture, format.Get(),
                                   &handle->dma, &handle->group);
    }
    CMiniportWaveCyclicStreamUsbAudio* Open(BOOLEAN capture, const WaveSpec& spec = {})
    {
        StreamHandle handle;
        EXPECT_EQ(TryOpen(capture, spec, &handle), STATUS_SUCCESS);
        handle.object = static_cast<CMiniportWaveCyclicStreamUsbAudio*>(handle.stream);
        // Replaces the handle without releasing an earlier one, so close a direction before
        // opening it again.
        streams[capture ? 1 : 0] = handle;
        return handle.object;
    }
    // The port's references go: the stream is destroyed.
    void Close(BOOLEAN capture)
    {
        std::optional<StreamHandle>& h = streams[capture ? 1 : 0];
        if (!h)
            return;
        h->group->Release();
        h->dma->Release();
        h->stream->Release();
        // Emptying the slot makes a second Close harmless, including the one the destructor makes
        // after a test closed the stream itself.
        h.reset();
    }
    // The stream has to be open; dereferencing the empty optional is undefined.
    StreamHandle& Handle(BOOLEAN capture) { return *streams[capture ? 1 : 0]; }

    void StepTo(CMiniportWaveCyclicStreamUsbAudio* stream, KSSTATE target)
    {
        // Enters each state in turn: for KSSTATE_RUN that is ACQUIRE, PAUSE, RUN. It starts at
        // ACQUIRE whatever the current state, and a target of KSSTATE_STOP makes no call. A failed
        // ASSERT leaves only this helper, and the calling test goes on.
        for (int s = KSSTATE_ACQUIRE; s <= target; ++s)
            ASSERT_EQ(stream->SetState(KSSTATE(s)), STATUS_SUCCESS);
    }
};

} // namespace
