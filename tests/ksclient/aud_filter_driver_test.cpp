// CKsAudFilter2 and its pins against the real driver's "Wave" filter, opened by CreateFileW in a
// user process, with the Windows 8.1 attribute lists on and off: the sink pins and their
// ranges as the filter description has them, one render pin at a time, the single-step state
// machine and closing from RUN; every handle and pin instance is gone at the end.
#include "ks_aud_filter.h"
#include "ks_functions.h"

#include "driver/adapter/adapter.h"
#include "platform/km/device_nodes.h"
#include "platform/portcls/port_class.h"
#include "sim/devices/device_models.h"
#include "sim/machine.h"
#include "sim/pnp/endpoint_format.h"

#include <windows.h>

#include <ksmedia.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Boots a simulated machine for each test, loads the driver through DriverEntry, starts one duplex
// device and drives the ks client classes against it from a simulated process. The expected values
// come from the driver's own filter description and from the endpoint builder's format choice, not
// from constants, so the tests follow the driver when its ranges change. The fixture opens one
// filter object per test, and the tests create, step and close pins through it, comparing what the
// client records with what the kernel side answers.
constexpr std::u16string_view kService = u"zolvamvk72rtaudio";

// The 88-byte audio ranges the description gives a pin, attribute lists left out.
std::vector<KSDATARANGE_AUDIO> DescribedRanges(const PCFILTER_DESCRIPTOR& description, ULONG pinId)
{
    // The descriptors lie PinSize bytes apart, a stride the description states itself, so the
    // address is computed in bytes: pin 2 starts at 2 * PinSize. Plain array indexing would be
    // wrong wherever PinSize differs from sizeof(PCPIN_DESCRIPTOR).
    const auto* pin = reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const BYTE*>(description.Pins) +
                                                                pinId * description.PinSize);
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    std::vector<KSDATARANGE_AUDIO> ranges;
    for (ULONG i = 0; i < ks.DataRangesCount; ++i)
    {
        const KSDATARANGE* range = ks.DataRanges[i];
        // The size is tested before the cast, since a shorter range has no audio fields to read.
        if (range->FormatSize >= sizeof(KSDATARANGE_AUDIO) && IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
            ranges.push_back(*reinterpret_cast<const KSDATARANGE_AUDIO*>(range));
        // A range with this flag is followed in the same array by its attribute list, which must
        // not be read as a range. With the entries range (flagged), list, range, i goes 0, 2 and
        // two ranges are looked at.
        if (range->Flags & KSDATARANGE_ATTRIBUTES)
            ++i;
    }
    return ranges;
}

std::vector<KSDATARANGE_AUDIO> AcceptedRanges(const CKsAudPin& pin)
{
    std::vector<KSDATARANGE_AUDIO> ranges;
    const CKsList<KSDATARANGE_AUDIO>& list = pin.GetAudioDataRanges();
    // GetNext moves the position on, which is why the loop has no increment; a null position ends
    // it, at once for an empty list.
    for (CKsList<KSDATARANGE_AUDIO>::Position at = list.GetHeadPosition(); at != nullptr;)
    {
        KSDATARANGE_AUDIO* range = nullptr;
        list.GetNext(at, &range);
        ranges.push_back(*range);
    }
    return ranges;
}

std::vector<ULONG> Ids(CKsList<CKsPin>& pins)
{
    std::vector<ULONG> ids;
    for (CKsList<CKsPin>::Position at = pins.GetHeadPosition(); at != nullptr;)
    {
        CKsPin* pin = nullptr;
        pins.GetNext(at, &pin);
        ids.push_back(pin->GetId());
    }
    return ids;
}

// The format the pin's range allows at most, as a WAVEFORMATEXTENSIBLE.
WAVEFORMATEXTENSIBLE FormatFor(const sim::pnp::EndpointPin& pin)
{
    const sim::pnp::EndpointFormat chosen = sim::pnp::ChooseEndpointFormat(pin);
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = chosen.channels;
    format.Format.nSamplesPerSec = chosen.rate;
    format.Format.nBlockAlign = chosen.BlockAlign();
    // Bytes per second is frames per second times the bytes of one frame: 48000 Hz with 8-byte
    // frames gives 384000.
    format.Format.nAvgBytesPerSec = chosen.rate * chosen.BlockAlign();
    // This is the container size; the significant bits go into wValidBitsPerSample below. A 24-bit
    // sample kept in 32 bits has 32 here and 24 there.
    format.Format.wBitsPerSample = chosen.containerBits;
    // cbSize counts only the bytes after the WAVEFORMATEX part: 40 - 18 = 22. Callers pass a
    // pointer to that first part, and this count tells the reader that the extension follows.
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = chosen.validBits;
    format.dwChannelMask = chosen.channelMask;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

// The parameter is the NTDDI version the simulated kernel reports to the driver.
class AudFilterDriver : public ::testing::TestWithParam<ULONG>
{
protected:
    void SetUp() override
    {
        // Set ahead of loading, so that DriverEntry and the device start already run under the
        // tested version.
        platform::km::SetReportedNtDdiVersion(GetParam());
        ASSERT_EQ(machine.Pnp().LoadDriver(DriverEntry, kService), STATUS_SUCCESS);
        // Starts as a failure, so a start that never reports its status cannot pass the check
        // below.
        NTSTATUS started = STATUS_UNSUCCESSFUL;
        PDEVICE_OBJECT pdo = machine.Pnp().PlugAndStart(sim::devices::models::DefaultUac20Duplex(), {}, &started);
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(started, STATUS_SUCCESS);
        const std::vector<platform::portcls::SubdeviceInfo> subdevices = platform::portcls::ListSubdevices(pdo);
        ASSERT_EQ(subdevices.size(), 1u);
        description = subdevices[0].description;
        path = subdevices[0].symbolicLink;
        // The link comes in the kernel form, whose second character is a question mark; replacing
        // that one character gives the form CreateFileW takes.
        path[1] = u'\\'; // "\\?\" in user mode
        // The conditional picks the member to assign to, so a second pin of one direction would
        // overwrite the first. The test of the sink pins requires exactly one id in each
        // direction.
        for (const sim::pnp::EndpointPin& pin : sim::pnp::EndpointPinsOf(*description))
            (pin.capture ? capture : render) = pin;
        filter = OpenFilter();
        ASSERT_NE(filter, nullptr);
    }
    void TearDown() override
    {
        // The filter and the pin-creation binding are given up before the handles are counted,
        // because the count must be zero and is taken while the process still exists.
        filter.reset();
        ReleaseKsCreatePinBinding();
        EXPECT_EQ(app.OpenHandleCount(), 0u) << testing::PrintToString(app.DescribeHandles());
        // The reported version outlives the fixture, so it goes back to Windows 7 for whatever
        // test runs next in this process.
        platform::km::SetReportedNtDdiVersion(NTDDI_WIN7);
    }

    // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed step is
    // therefore recorded, yet the object is still returned and the caller goes on with it.
    std::unique_ptr<CKsAudFilter2> OpenFilter()
    {
        HRESULT status = E_FAIL;
        auto opened = std::make_unique<CKsAudFilter2>(path.c_str(), &status);
        EXPECT_EQ(status, S_OK);
        EXPECT_EQ(opened->Instantiate(), S_OK);
        EXPECT_EQ(opened->EnumeratePins(), S_OK);
        return opened;
    }
    // The instances of a pin id open on the filter, as the port counts them.
    ULONG OpenInstances(ULONG pinId)
    {
        KSPIN_CINSTANCES instances = {};
        EXPECT_EQ(filter->GetPinPropertySimple(pinId, KSPROPERTY_PIN_CINSTANCES, &instances, sizeof(instances)), S_OK);
        return instances.CurrentCount;
    }
    KSSTATE KernelState(CKsPin& pin)
    {
        // No real state has this value. Zero would be KSSTATE_STOP, and a failed query would then
        // look like a stopped pin.
        KSSTATE state = static_cast<KSSTATE>(-1);
        EXPECT_EQ(pin.GetState(&state), S_OK);
        return state;
    }

    // Declared first and so destroyed last: the process reference, the scope and the filter below
    // all depend on it.
    sim::Machine machine;
    platform::km::Process& app = machine.Kernel().CreateProcess("asio host");
    platform::km::ProcessScope scope{app};
    std::shared_ptr<const PCFILTER_DESCRIPTOR> description;
    std::u16string path;
    sim::pnp::EndpointPin render;
    sim::pnp::EndpointPin capture;
    std::unique_ptr<CKsAudFilter2> filter;
};

TEST_P(AudFilterDriver, SinkPinsAndTheirRangesAreTheDescriptions)
{
    ASSERT_EQ(Ids(filter->GetRenderSinkPins()), std::vector<ULONG>{render.pinId});
    ASSERT_EQ(Ids(filter->GetCaptureSinkPins()), std::vector<ULONG>{capture.pinId});
    for (const sim::pnp::EndpointPin& endpoint : {render, capture})
    {
        SCOPED_TRACE(endpoint.capture ? "capture" : "render");
        CKsList<CKsPin>& list = endpoint.capture ? filter->GetCaptureSinkPins() : filter->GetRenderSinkPins();
        CKsPin* head = nullptr;
        ASSERT_TRUE(list.GetHead(&head));
        // The list holds base-class pins; the audio ranges are reachable only through CKsAudPin.
        auto* pin = dynamic_cast<CKsAudPin*>(head);
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(pin->GetType(), endpoint.capture ? KS_PIN_TYPE_CAPTURE : KS_PIN_TYPE_RENDER);
        // The pin lists no medium of its own: the port answers the default one.
        ASSERT_EQ(pin->GetPinDescriptor()->MediumsCount, 1u);
        EXPECT_TRUE(IsEqualGUID(pin->GetPinDescriptor()->Mediums[0].Set, KSMEDIUMSETID_Standard));

        const std::vector<KSDATARANGE_AUDIO> described = DescribedRanges(*description, endpoint.pinId);
        const std::vector<KSDATARANGE_AUDIO> accepted = AcceptedRanges(*pin);
        ASSERT_FALSE(described.empty());
        ASSERT_EQ(accepted.size(), described.size());
        // Comparing by index checks the order of the ranges as well as their contents.
        for (size_t i = 0; i < accepted.size(); ++i)
            EXPECT_EQ(std::memcmp(&accepted[i], &described[i], sizeof(KSDATARANGE_AUDIO)), 0) << i;

        // The union: over every described range of the direction's one sink pin.
        KSDATARANGE_AUDIO range;
        ASSERT_TRUE(AccumulatePinDataRanges(filter.get(), endpoint.capture, &range));
        // The minima start at the largest value and the maxima at zero, so the first range
        // replaces them all. Ranges of 16 to 16 and 24 to 32 bits give 16 to 32.
        ULONG maxChannels = 0, minBits = ~0u, maxBits = 0, minRate = ~0u, maxRate = 0;
        for (const KSDATARANGE_AUDIO& r : described)
        {
            maxChannels = std::max(maxChannels, r.MaximumChannels);
            minBits = std::min(minBits, r.MinimumBitsPerSample);
            maxBits = std::max(maxBits, r.MaximumBitsPerSample);
            minRate = std::min(minRate, r.MinimumSampleFrequency);
            maxRate = std::max(maxRate, r.MaximumSampleFrequency);
        }
        EXPECT_EQ(range.MaximumChannels, maxChannels);
        EXPECT_EQ(range.MinimumBitsPerSample, minBits);
        EXPECT_EQ(range.MaximumBitsPerSample, maxBits);
        EXPECT_EQ(range.MinimumSampleFrequency, minRate);
        EXPECT_EQ(range.MaximumSampleFrequency, maxRate);
    }
}

TEST_P(AudFilterDriver, ASecondRenderPinFailsAndLeavesTheFirstAlone)
{
    const WAVEFORMATEXTENSIBLE format = FormatFor(render);
    CKsAudPin* first = filter->CreateRenderPin(&format.Format);
    ASSERT_NE(first, nullptr);
    const HANDLE handle = first->GetHandle();
    // The first pin is moved off STOP so that a disturbance by the refused attempts would show in
    // the steps made later.
    ASSERT_EQ(first->SetState(KSSTATE_ACQUIRE), S_OK);

    // The same pin object again: it is open, so nothing is created over it.
    EXPECT_EQ(filter->CreateRenderPin(&format.Format), nullptr);
    EXPECT_EQ(first->GetHandle(), handle);

    // Another filter object on the device (another host): the kernel admits one instance.
    std::unique_ptr<CKsAudFilter2> other = OpenFilter();
    EXPECT_EQ(other->CreateRenderPin(&format.Format), nullptr);
    // CreateRenderPin only yields null on failure. Fetching the pin object and instantiating it
    // directly exposes the error code, here 0x80070001.
    CKsAudPin* refused = other->FindViableRenPin(&format.Format);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->Instantiate(), HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(refused->GetHandle(), INVALID_HANDLE_VALUE);
    // Closed before the count below, so the one instance left can only be the first pin's.
    other.reset();

    EXPECT_EQ(OpenInstances(render.pinId), 1u);
    EXPECT_EQ(first->SetState(KSSTATE_PAUSE), S_OK);
    EXPECT_EQ(KernelState(*first), KSSTATE_PAUSE);
    EXPECT_EQ(first->SetState(KSSTATE_ACQUIRE), S_OK);
    EXPECT_EQ(first->SetState(KSSTATE_STOP), S_OK);
    first->ClosePin();
}

TEST_P(AudFilterDriver, StatesMoveInSingleStepsAndClosingFromRunFreesTheStream)
{
    for (const sim::pnp::EndpointPin& endpoint : {render, capture})
    {
        SCOPED_TRACE(endpoint.capture ? "capture" : "render");
        const WAVEFORMATEXTENSIBLE format = FormatFor(endpoint);
        CKsAudPin* pin =
            endpoint.capture ? filter->CreateCapturePin(&format.Format) : filter->CreateRenderPin(&format.Format);
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(OpenInstances(endpoint.pinId), 1u);

        // A jump is refused; nothing changes.
        EXPECT_EQ(pin->SetState(KSSTATE_RUN), E_FAIL);
        // Both views are checked: the state the client object recorded and the one the kernel
        // reports.
        EXPECT_EQ(pin->GetRecordedState(), KSSTATE_STOP);
        EXPECT_EQ(KernelState(*pin), KSSTATE_STOP);

        for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN})
        {
            EXPECT_EQ(pin->SetState(state), S_OK) << state;
            EXPECT_EQ(pin->GetRecordedState(), state);
            EXPECT_EQ(KernelState(*pin), state);
        }
        // Steps down are held to the same rule: RUN (3) to ACQUIRE (1) skips PAUSE (2), so it
        // fails and the record stays at RUN.
        EXPECT_EQ(pin->SetState(KSSTATE_ACQUIRE), E_FAIL);
        EXPECT_EQ(pin->GetRecordedState(), KSSTATE_RUN);

        // From RUN the STOP of the close is a jump the kernel refuses; the handle goes anyway,
        // and with it the stream.
        pin->ClosePin();
        EXPECT_EQ(pin->GetHandle(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(pin->GetRecordedState(), KSSTATE_STOP);
        EXPECT_EQ(OpenInstances(endpoint.pinId), 0u);

        // The instance is free again.
        ASSERT_EQ(pin->Instantiate(), S_OK);
        EXPECT_EQ(KernelState(*pin), KSSTATE_STOP);
        pin->ClosePin();
        EXPECT_EQ(OpenInstances(endpoint.pinId), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(WindowsVersions, AudFilterDriver, ::testing::Values(NTDDI_WIN7, NTDDI_WINBLUE),
                         [](const ::testing::TestParamInfo<ULONG>& info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // hence no dot in the 8.1 one.
                             return info.param >= NTDDI_WINBLUE ? std::string("Windows81") : std::string("Windows7");
                         });

} // namespace
