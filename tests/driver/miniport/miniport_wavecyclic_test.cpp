// The wave-cyclic miniport on its own, between a scripted adapter and a scripted port: its
// interfaces and references, Init, the data-range intersection, the filter properties as the
// port hands them to the handlers the filter description names (sizes of user-mode instances
// and values included), the node and pin dispatch, the relays without streams, and the
// withdrawal of "Wave".
#include "driver/miniport/miniport_interfaces.h"
#include "driver/miniport/miniport_property_handlers.h"
#include "driver/miniport/miniport_wavecyclic.h"
#include "platform/km/kernel.h"
#include "platform/km/pool.h"
#include "sim/machine.h"

#include <device_private.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using platform::km::Pool;

namespace
{

// As a multi-character constant this lies in little-endian memory as the bytes P, c, C, r. The
// tests count live pool blocks under this tag to tell whether the miniport object still exists,
// since a freed object can't be asked.
constexpr ULONG kPcCrTag = 'rCcP';
// Buffers are filled with this byte beforehand, so a byte that still holds it counts as not
// written. A handler that happened to write 0xEE itself would go unnoticed.
constexpr UCHAR kUntouched = 0xEE;

// ---- The scripted adapter ----

struct CheckDataRangeCall
{
    // The values are copied at the moment of the call, because the adapter receives pointers whose
    // targets may change or go away afterwards. The defaulted comparison lets a test compare whole
    // calls, and vectors of them, in one expectation.
    ULONG pin, channels, minBits, maxBits, minRate, maxRate;
    bool operator==(const CheckDataRangeCall&) const = default;
};

// Answers come from the script fields, and calls leave their traces in the recording fields below
// them. The object is a plain member of the fixture, so its reference count is a number to be
// checked and does not control its lifetime. Both bases bring their own IUnknown, which is why
// conversions here name the base they go through.
class FakeAdapter final : public IAdapterUsbAudio, public IDsdNativeMode
{
public:
    // Script.
    bool offerAdapterInterface = true;
    bool offerDsd = false; // answers IDsdNativeMode, as an adapter of a native-DSD device does
    // Matters only together with offerDsd: with that false, the interface that would report this
    // value is refused, and the sample-rate property shows 0 although this is TRUE.
    BOOLEAN dsdSupported = TRUE;
    NTSTATUS setModeStatus = STATUS_SUCCESS;
    // Zero stands for no default rate. GetPinFormat then falls back to minRate, so a pin starts at
    // 44100 Hz unless a test sets, say, 48000 here.
    ULONG defaultRate = 0; // what GetDefaultSampleRate answers and GetPinFormat's least rate
    NTSTATUS defaultRateStatus = STATUS_SUCCESS;
    ULONG minRate = 44100, maxRate = 96000;
    NTSTATUS rangeStatus = STATUS_SUCCESS;
    NTSTATUS setDefaultRateStatus = STATUS_SUCCESS;
    NTSTATUS checkDataRangeStatus = STATUS_SUCCESS;
    NTSTATUS pinFormatStatus = STATUS_SUCCESS;
    NTSTATUS nodeStatus = STATUS_SUCCESS;
    NTSTATUS modesStatus = STATUS_SUCCESS;
    // Tests compare its address, not its content: the miniport has to hand out the adapter's own
    // description and not a copy.
    PCFILTER_DESCRIPTOR descriptor{};

    // What the miniport did.
    LONG refs = 0;
    // Kept without a reference, so this pointer does not keep the miniport alive and must not be
    // used once the miniport has been released.
    PMINIPORTWAVECYCLICUSBAUDIO miniport = nullptr;
    std::vector<CheckDataRangeCall> checks;
    std::vector<ULONG> pinFormatPins;
    std::vector<ULONG> defaultRatesSet;
    std::vector<USHORT> modesSet;
    // These are the callers' own request pointers, kept for comparing addresses. They go stale
    // when the request's scope ends.
    std::vector<PPCPROPERTY_REQUEST> nodeRequests;
    std::vector<ULONG> outputDelays;
    ULONG startTimes = 0;
    // Starts at a value that is no pin used here, so a call for pin 0 can be told from no call.
    ULONG modesPin = MAXULONG;
    GUID* modesArray = nullptr;
    PULONG modesCount = nullptr;
    ULONG otherCalls = 0; // operations the miniport has no business calling here

    // IUnknown
    NTSTATUS QueryInterface(REFIID id, PVOID* out) override
    {
        *out = nullptr;
        // Turning offerAdapterInterface off refuses IUnknown as well as the adapter interface,
        // which leaves Init nothing to hold. IUnknown is answered through the IAdapterUsbAudio
        // base, the same view that Unknown() gives.
        if ((IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IAdapterUsbAudio)) && offerAdapterInterface)
            *out = static_cast<IAdapterUsbAudio*>(this);
        else if (IsEqualGUID(id, IID_IDsdNativeMode) && offerDsd)
            *out = static_cast<IDsdNativeMode*>(this);
        else
            return STATUS_INVALID_PARAMETER;
        // Reached only after a view was chosen: a refused query returns earlier with a null
        // pointer and no reference, so the count stays balanced for the fixture's final check.
        AddRef();
        return STATUS_SUCCESS;
    }
    // The count starts at 0 instead of 1, because the fixture itself holds no reference. What
    // remains at the end is therefore exactly what the miniport failed to give back.
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override { return ULONG(--refs); }
    // The cast picks one of the two IUnknown bases, without which the conversion would be
    // ambiguous. No reference is added for the caller.
    PUNKNOWN Unknown() { return static_cast<IAdapterUsbAudio*>(this); }

    // IAdapterUsbAudio
    NTSTATUS Init(PDEVICE_OBJECT, PDEVICE_OBJECT) override { return Other(); }
    NTSTATUS SetMiniport(PMINIPORTWAVECYCLICUSBAUDIO m) override
    {
        miniport = m;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetPinFormat(ULONG pin, PULONG channels, PULONG minBits, PULONG maxBits, PULONG minR, PULONG maxR) override
    {
        // Recorded before the scripted status is looked at, so refused calls are in the list too.
        pinFormatPins.push_back(pin);
        // On a scripted failure the output values stay as the caller had them, so a handler that
        // carried on regardless would work with its own leftovers.
        if (!NT_SUCCESS(pinFormatStatus))
            return pinFormatStatus;
        *channels = 2;
        *minBits = 16;
        *maxBits = 24;
        *minR = defaultRate != 0 ? defaultRate : minRate;
        *maxR = maxRate;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetFormatCapabilities(BOOLEAN, PULONG, PULONG, PULONG, PULONG, PULONG) override { return Other(); }
    NTSTATUS SetStreamFormat(BOOLEAN, USHORT, ULONG, ULONG, ULONG) override { return Other(); }
    NTSTATUS ResetStreamFormat(BOOLEAN, USHORT, ULONG, ULONG, ULONG) override { return Other(); }
    VOID ClearStreamFormat(BOOLEAN) override { Other(); }
    NTSTATUS StartStream(BOOLEAN) override { return Other(); }
    NTSTATUS PauseStream(BOOLEAN) override { return Other(); }
    NTSTATUS StopStream(BOOLEAN) override { return Other(); }
    NTSTATUS RunStream(BOOLEAN) override { return Other(); }
    NTSTATUS HoldStream(BOOLEAN) override { return Other(); }
    VOID QueueRenderBuffer(PVOID, ULONG) override { Other(); }
    VOID QueueCaptureBuffer(PVOID, ULONG) override { Other(); }
    NTSTATUS RecordStartTime() override
    {
        ++startTimes;
        return STATUS_SUCCESS;
    }
    VOID OutputReady() override { Other(); }
    VOID RenderPositionNotify() override { Other(); }
    VOID RenderNotifyLocked() override { Other(); }
    PPCFILTER_DESCRIPTOR GetFilterDescriptor() override { return &descriptor; }
    NTSTATUS PropertyHandler_Node(PPCPROPERTY_REQUEST request) override
    {
        nodeRequests.push_back(request);
        return nodeStatus;
    }
    NTSTATUS PropertyHandler_JackDescription(PPCPROPERTY_REQUEST) override { return Other(); }
    NTSTATUS PropertyHandler_JackDescription2(PPCPROPERTY_REQUEST) override { return Other(); }
    // Part of the expected traffic, so it is recorded and does not count in otherCalls.
    VOID OutputDelay(ULONG frames) override { outputDelays.push_back(frames); }
    NTSTATUS CheckDataRange(ULONG pin, PULONG channels, PULONG minBits, PULONG maxBits, PULONG minR,
                            PULONG maxR) override
    {
        // The pointers are read but not written back: the range the miniport passes in is the
        // range it goes on with. What is recorded is thus the range after the miniport narrowed
        // it, not the client's own.
        checks.push_back({pin, *channels, *minBits, *maxBits, *minR, *maxR});
        return checkDataRangeStatus;
    }
    // Counts as an unexpected call: a mode change has to arrive through SetMode of IDsdNativeMode,
    // where modesSet records it.
    NTSTATUS SetDsdMode(USHORT) override { return Other(); }
    NTSTATUS GetSignalProcessingModes(ULONG pin, GUID* modes, PULONG count) override
    {
        // The array and the count are remembered by address and left unwritten, so a test can see
        // that the miniport passed the caller's own pointers on.
        modesPin = pin;
        modesArray = modes;
        modesCount = count;
        return modesStatus;
    }
    ULONG GetBufferBytes(BOOLEAN) override
    {
        Other();
        return 0;
    }
    NTSTATUS GetDefaultSampleRate(PULONG rate) override
    {
        *rate = defaultRate;
        // The rate has been stored even when this status is a failure. A handler that copied it
        // out without looking at the status would therefore be caught by the check for an
        // untouched value.
        return defaultRateStatus;
    }
    NTSTATUS SetDefaultSampleRate(ULONG rate) override
    {
        // Added before the scripted status is returned, so a refused rate shows up too: the
        // SetRefused case expects both the failure and 96000 in this list.
        defaultRatesSet.push_back(rate);
        return setDefaultRateStatus;
    }
    NTSTATUS GetSampleRateRange(PULONG minR, PULONG maxR) override
    {
        *minR = minRate;
        *maxR = maxRate;
        // As with the default rate, the limits are filled in even when the status says failure, so
        // ignoring the status has a visible effect.
        return rangeStatus;
    }
    VOID ResetTiming(BOOLEAN) override { Other(); }
    NTSTATUS SendDeviceStart() override { return Other(); }
    // Gives fixed figures and bypasses Other(), so asking for the tuning is not held against the
    // miniport in otherCalls.
    VOID GetStreamTuning(BOOLEAN, PULONG milliseconds, PULONG transfers) override
    {
        *milliseconds = 1;
        *transfers = 3;
    }

    // IDsdNativeMode
    NTSTATUS SetMode(USHORT mode) override
    {
        // Added whatever setModeStatus says, so a test can tell a mode the device refused from one
        // that did not reach the device.
        modesSet.push_back(mode);
        return setModeStatus;
    }
    BOOLEAN IsSupported() override { return dsdSupported; }

private:
    // Gathers the operations that no test here expects. The void methods drop the status, so for
    // them the counter is the only trace, and the tests assert that it stays 0.
    NTSTATUS Other()
    {
        ++otherCalls;
        return STATUS_NOT_IMPLEMENTED;
    }
};

// ---- The scripted port ----

class FakePort final : public IPortWaveCyclic, public IUnregisterSubdevice
{
public:
    // With this off, the query for IUnregisterSubdevice fails, as with a port that lacks the
    // interface, while the port's other interfaces are still answered.
    bool offerUnregister = true;
    NTSTATUS unregisterStatus = STATUS_SUCCESS;
    // Lets go of this reference inside UnregisterSubdevice, as the port does with its miniport
    // when nothing uses the filter.
    PUNKNOWN releaseOnUnregister = nullptr;

    LONG refs = 0;
    // Holds the device and the unknown by address, without references, so recording a call does
    // not disturb the reference counts under test.
    std::vector<std::pair<PDEVICE_OBJECT, PUNKNOWN>> unregistered;

    NTSTATUS QueryInterface(REFIID id, PVOID* out) override
    {
        *out = nullptr;
        // The three identities share one view, so whichever of them is asked for, the caller gets
        // the same address as from Port(). The unregister interface lies at a different base and
        // needs its own cast.
        if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, IID_IPort) || IsEqualGUID(id, IID_IPortWaveCyclic))
            *out = static_cast<IPortWaveCyclic*>(this);
        else if (IsEqualGUID(id, IID_IUnregisterSubdevice) && offerUnregister)
            *out = static_cast<IUnregisterSubdevice*>(this);
        else
            return STATUS_INVALID_PARAMETER;
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override { return ULONG(--refs); }
    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override { return STATUS_NOT_IMPLEMENTED; }
    void Notify(PSERVICEGROUP) override {}
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT device, PUNKNOWN unknown) override
    {
        // Recorded first, so that failed attempts are counted as well.
        unregistered.emplace_back(device, unknown);
        // A failing port has not withdrawn anything, so it keeps its miniport and the release is
        // skipped.
        if (NT_SUCCESS(unregisterStatus) && releaseOnUnregister != nullptr)
        {
            PUNKNOWN released = releaseOnUnregister;
            // Cleared before the release, so the reference is dropped once even if the method is
            // entered again. The release may destroy the miniport that is still in the middle of
            // this very call, and that is the situation the test wants.
            releaseOnUnregister = nullptr;
            released->Release();
        }
        return unregisterStatus;
    }
    // Gives the IPortWaveCyclic view without adding a reference. Tests also use its IUnknown base
    // as the identity to expect in unregistered.
    PPORTWAVECYCLIC Port() { return this; }
};

// ---- Property requests as the port builds them ----

// An instance and a value in buffers followed by untouched guard bytes, so that a write past
// either shows.
class PropertyCall
{
public:
    // Added to both buffers. It also keeps them from being empty: a request for 0 value bytes
    // still has 32 bytes to inspect, although the request itself carries a null pointer.
    static constexpr size_t kGuard = 32;

    PropertyCall(const GUID& set, ULONG id, ULONG verb, ULONG instanceBytes, ULONG valueBytes)
        : m_item{&set, id, verb, nullptr}, m_instance(instanceBytes + kGuard, kUntouched),
          m_value(valueBytes + kGuard, kUntouched)
    {
        // A node number of all ones marks a request that is not addressed to a node. The node test
        // puts a real number here afterwards.
        request.Node = MAXULONG;
        request.PropertyItem = &m_item;
        request.Verb = verb;
        request.InstanceSize = instanceBytes;
        // A size of zero goes with a null pointer, here and for the value below, so a handler that
        // dereferences before checking the size fails at once instead of reading guard bytes.
        request.Instance = instanceBytes != 0 ? m_instance.data() : nullptr;
        request.ValueSize = valueBytes;
        request.Value = valueBytes != 0 ? m_value.data() : nullptr;
    }

    PropertyCall& Target(PMINIPORTWAVECYCLIC miniport)
    {
        // The class has several bases, so the address depends on the view, and the view
        // QueryInterface gives for IUnknown is the relay, not this one. A handler has to cast back
        // from exactly this base.
        request.MajorTarget = miniport; // the port passes the IMiniportWaveCyclic view
        return *this;
    }
    // Only the instance's own bytes: what follows them stays guard bytes.
    template <typename T> void SetInstance(const T& data)
    {
        // Copies the smaller of the two sizes. With an instance of 3 bytes the ULONG 96000 loses
        // its last byte, and the fourth byte of the buffer stays 0xEE, so a handler that reads too
        // far gets a wrong rate.
        std::memcpy(m_instance.data(), &data, sizeof(T) < request.InstanceSize ? sizeof(T) : request.InstanceSize);
    }
    // Does not limit the length itself. Callers keep it within the value, because bytes landing in
    // the guard area would make later guard checks fail.
    void SetValueBytes(const void* data, size_t bytes) { std::memcpy(m_value.data(), data, bytes); }
    template <typename T> T ValueAs() const
    {
        T out{};
        // Copying avoids reading through a misaligned or wrongly typed pointer. The limit includes
        // the guard bytes: an 82-byte value read as a 104-byte structure yields 0xEE in its last
        // 22 bytes, so a caller must look just at the fields that were really written.
        std::memcpy(&out, m_value.data(), sizeof(T) < m_value.size() ? sizeof(T) : m_value.size());
        return out;
    }
    const UCHAR* Value() const { return m_value.data(); }
    // Taken from the buffer and not from request.ValueSize, since handlers change that field: some
    // set it to 0 on a refusal or to the length they wrote.
    size_t ValueBufferBytes() const { return m_value.size() - kGuard; }
    // Scans to the end of the guard bytes. Offset 0 asks whether nothing at all was written, the
    // size of a structure asks whether nothing follows it, and ValueBufferBytes() asks about the
    // guard alone.
    bool ValueUntouchedFrom(size_t offset) const
    {
        for (size_t i = offset; i < m_value.size(); ++i)
            if (m_value[i] != kUntouched)
                return false;
        return true;
    }

    // Handed to the handlers by address and open to the tests, which adjust single fields before a
    // call and read ValueSize after it.
    PCPROPERTY_REQUEST request{};

private:
    PCPROPERTY_ITEM m_item;
    std::vector<UCHAR> m_instance;
    std::vector<UCHAR> m_value;
};

// ---- The fixture: a miniport made and initialised as the port does it ----

class MiniportTest : public testing::Test
{
protected:
    // Declared first and thus destroyed last, so the simulated kernel and its pool outlive the two
    // fakes and the release of the miniport in the destructor.
    sim::Machine machine;
    FakeAdapter adapter;
    FakePort port;
    PMINIPORTWAVECYCLIC miniport = nullptr; // one reference, from Create

    void Create()
    {
        PUNKNOWN unknown = nullptr;
        // A failed assertion here leaves this helper, not the test that called it; the test goes
        // on with a null miniport.
        ASSERT_EQ(CreateMiniportWaveCyclicUsbAudio(&unknown, CLSID_PortWaveCyclic, nullptr, NonPagedPool),
                  STATUS_SUCCESS);
        ASSERT_NE(unknown, nullptr);
        // The downcast is right because creation returns the IUnknown base of the
        // IMiniportWaveCyclic view. The IUnknown that QueryInterface answers is the relay's and
        // could not be cast this way.
        miniport = static_cast<PMINIPORTWAVECYCLIC>(unknown);
    }
    void CreateAndInit()
    {
        Create();
        // The resource list is null, as this miniport is given no hardware resources. Script
        // fields that Init may look at have to be set before this call.
        ASSERT_EQ(miniport->Init(adapter.Unknown(), nullptr, port.Port()), STATUS_SUCCESS);
    }
    // Clearing the pointer makes a second call do nothing, so a test may release early and leave
    // the destructor's call in place.
    void ReleaseMiniport()
    {
        if (miniport != nullptr)
            miniport->Release();
        miniport = nullptr;
    }
    ~MiniportTest() override
    {
        // Has to come before the two checks: the references to adapter and port are given back
        // when the miniport is destroyed. A test that keeps an extra reference to the miniport
        // therefore fails here, even if its own expectations held.
        ReleaseMiniport();
        // The miniport held one reference to each and gave them back.
        EXPECT_EQ(adapter.refs, 0);
        EXPECT_EQ(port.refs, 0);
    }

    // The result stays valid only while another reference keeps the miniport alive, normally the
    // fixture's. A test that is about to lose that reference has to fetch the relay first.
    PMINIPORTWAVECYCLICUSBAUDIO Relay()
    {
        PVOID out = nullptr;
        EXPECT_EQ(miniport->QueryInterface(IID_IMiniportWaveCyclicUsbAudio, &out), STATUS_SUCCESS);
        // The caller (the adapter) keeps it without a reference.
        static_cast<PUNKNOWN>(out)->Release();
        return static_cast<PMINIPORTWAVECYCLICUSBAUDIO>(out);
    }
    // Create has to come first, since the request takes over the value miniport has at this
    // moment.
    PropertyCall Call(const GUID& set, ULONG id, ULONG verb, ULONG instanceBytes, ULONG valueBytes)
    {
        PropertyCall call(set, id, verb, instanceBytes, valueBytes);
        call.Target(miniport);
        return call;
    }
};

// A miniport test run once for each case of a table; each case names its run.
template <class Case> class MiniportCaseTest : public MiniportTest, public testing::WithParamInterface<Case>
{
};

// The test framework accepts letters, digits and underscores in these names and wants them unique
// within a suite, so the name field of a table entry has to follow that rule.
template <class Case> std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    return std::string(info.param.name);
}

// ---------------------------------------------------------------------------------------
// Interfaces, creation, Init

struct InterfaceCase
{
    const char* name;
    GUID id;
    // Tells which base-class address the query must give. None means that the interface is
    // refused.
    enum class View
    {
        None,
        Relay,
        WaveCyclic,
        PowerNotify,
        SignalProcessing
    } view;
    // Without this the framework would print a failing parameter as raw bytes; here and in the
    // other tables it prints the case's name.
    friend void PrintTo(const InterfaceCase& c, std::ostream* os) { *os << c.name; }
};

using InterfaceTest = MiniportCaseTest<InterfaceCase>;

TEST_P(InterfaceTest, AnswersItsViewsWithAReference)
{
    CreateAndInit();
    const InterfaceCase& c = GetParam();
    // A non-null start value, so the refusal cases prove that the miniport itself clears the
    // pointer.
    PVOID out = reinterpret_cast<PVOID>(uintptr_t(1));
    const NTSTATUS status = miniport->QueryInterface(c.id, &out);
    // Going down to the concrete class first gives one starting point from which the switch
    // derives the address of every view. Stored as PVOID, those addresses are compared as they
    // are, without the compiler adjusting them.
    auto* object = static_cast<CMiniportWaveCyclicUsbAudio*>(miniport);
    PVOID expected = nullptr;
    switch (c.view)
    {
    case InterfaceCase::View::None:
        break;
    case InterfaceCase::View::Relay:
        expected = static_cast<IMiniportWaveCyclicUsbAudio*>(object);
        break;
    case InterfaceCase::View::WaveCyclic:
        expected = static_cast<IMiniportWaveCyclic*>(object);
        break;
    case InterfaceCase::View::PowerNotify:
        expected = static_cast<IPowerNotify*>(object);
        break;
    case InterfaceCase::View::SignalProcessing:
        expected = static_cast<IMiniportAudioSignalProcessing*>(object);
        break;
    }
    if (c.view == InterfaceCase::View::None)
    {
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(out, nullptr);
        return;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(out, expected);
    // The answer holds a reference: dropping the fixture's own leaves the object alive.
    Pool& pool = machine.Kernel().GetPool();
    // Traced with one live miniport: the count is taken while two references exist, stays the same
    // after the fixture drops its own, and falls by one when the queried reference goes. A query
    // that forgot its AddRef would already show at the first release.
    const ULONG live = pool.StatsFor(kPcCrTag).LiveBlocks;
    ReleaseMiniport();
    EXPECT_EQ(pool.StatsFor(kPcCrTag).LiveBlocks, live);
    static_cast<PUNKNOWN>(out)->Release();
    EXPECT_EQ(pool.StatsFor(kPcCrTag).LiveBlocks, live - 1);
}

constexpr GUID kUnknownInterface =
    DEFINE_GUID_VALUE(0x01234567, 0x89AB, 0xCDEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF);

// IUnknown shares the relay's view, and IMiniport shares that of IMiniportWaveCyclic. The refused
// rows hold two known interfaces that this object does not offer and one identifier that nobody
// defines.
INSTANTIATE_TEST_SUITE_P(
    Miniport, InterfaceTest,
    testing::Values(InterfaceCase{"IUnknown", IID_IUnknown, InterfaceCase::View::Relay},
                    InterfaceCase{"IMiniportWaveCyclicUsbAudio", IID_IMiniportWaveCyclicUsbAudio,
                                  InterfaceCase::View::Relay},
                    InterfaceCase{"IMiniport", IID_IMiniport, InterfaceCase::View::WaveCyclic},
                    InterfaceCase{"IMiniportWaveCyclic", IID_IMiniportWaveCyclic, InterfaceCase::View::WaveCyclic},
                    InterfaceCase{"IPowerNotify", IID_IPowerNotify, InterfaceCase::View::PowerNotify},
                    InterfaceCase{"IMiniportAudioSignalProcessing", IID_IMiniportAudioSignalProcessing,
                                  InterfaceCase::View::SignalProcessing},
                    InterfaceCase{"IPinCount", IID_IPinCount, InterfaceCase::View::None},
                    InterfaceCase{"IPortWaveCyclic", IID_IPortWaveCyclic, InterfaceCase::View::None},
                    InterfaceCase{"Unknown", kUnknownInterface, InterfaceCase::View::None}),
    CaseName<InterfaceCase>);

TEST_F(MiniportTest, CreateGivesOneReferenceFromPcCrPool)
{
    // The count is compared with its own earlier value, so blocks that others hold under the same
    // tag do not matter.
    const ULONG before = machine.Kernel().GetPool().StatsFor(kPcCrTag).LiveBlocks;
    Create();
    EXPECT_EQ(machine.Kernel().GetPool().StatsFor(kPcCrTag).LiveBlocks, before + 1);
    // One reference: a single Release frees it.
    ReleaseMiniport();
    EXPECT_EQ(machine.Kernel().GetPool().StatsFor(kPcCrTag).LiveBlocks, before);
}

TEST_F(MiniportTest, CreateWithoutMemoryAnswersInsufficientResources)
{
    // A non-null start value, so the last expectation shows that a failed creation clears the
    // caller's pointer.
    PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(uintptr_t(1));
    // Makes the first allocation under this tag fail. The injector is disarmed right after the
    // call, so the failure cannot reach allocations made during teardown.
    machine.Kernel().GetPool().Injector().FailNth(1, kPcCrTag);
    EXPECT_EQ(CreateMiniportWaveCyclicUsbAudio(&unknown, CLSID_PortWaveCyclic, nullptr, NonPagedPool),
              STATUS_INSUFFICIENT_RESOURCES);
    machine.Kernel().GetPool().Injector().Disarm();
    EXPECT_EQ(unknown, nullptr);
}

TEST_F(MiniportTest, InitHoldsAdapterAndPortAndRegistersWithTheAdapter)
{
    CreateAndInit();
    EXPECT_EQ(adapter.refs, 1);
    EXPECT_EQ(port.refs, 1);
    // The adapter must be given the relay view, the address QueryInterface answers for that
    // interface, and not the wave-cyclic one.
    EXPECT_EQ(adapter.miniport, Relay());
    PPCFILTER_DESCRIPTOR description = nullptr;
    EXPECT_EQ(miniport->GetDescription(&description), STATUS_SUCCESS);
    EXPECT_EQ(description, &adapter.descriptor);
    // Init of the miniport must not start or configure anything on the adapter; every operation of
    // that kind would have been counted.
    EXPECT_EQ(adapter.otherCalls, 0u);
}

TEST_F(MiniportTest, InitRefusedByTheAdapterHoldsNothing)
{
    adapter.offerAdapterInterface = false;
    Create();
    // The status is the one the adapter gave to the query, passed on unchanged. The port must not
    // be held either, because a miniport whose Init failed gets no later call that would let go of
    // it.
    EXPECT_EQ(miniport->Init(adapter.Unknown(), nullptr, port.Port()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(adapter.refs, 0);
    EXPECT_EQ(port.refs, 0);
    EXPECT_EQ(adapter.miniport, nullptr);
}

TEST_F(MiniportTest, NewStreamRefusesAFormatWithoutAWaveFormat)
{
    CreateAndInit();
    PMINIPORTWAVECYCLICSTREAM stream = reinterpret_cast<PMINIPORTWAVECYCLICSTREAM>(uintptr_t(1));
    PDMACHANNEL dma = reinterpret_cast<PDMACHANNEL>(uintptr_t(1));
    PSERVICEGROUP group = reinterpret_cast<PSERVICEGROUP>(uintptr_t(1));
    // The size covers the bare header, so the wave format that a stream needs is not there. The
    // refusal has to come before any stream, channel or service group is made.
    KSDATAFORMAT format{};
    format.FormatSize = sizeof(format);
    for (BOOLEAN capture : {FALSE, TRUE})
    {
        // Pin 0 goes with rendering and pin 2 with capture. The three outputs start as non-null
        // markers and have to be null afterwards, in the second round too, where they come in
        // already cleared.
        EXPECT_EQ(miniport->NewStream(&stream, nullptr, NonPagedPool, capture ? 2 : 0, capture, &format, &dma, &group),
                  STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(dma, nullptr);
        EXPECT_EQ(group, nullptr);
    }
}

TEST_F(MiniportTest, SignalProcessingModesAreTheAdapters)
{
    CreateAndInit();
    PVOID out = nullptr;
    ASSERT_EQ(miniport->QueryInterface(IID_IMiniportAudioSignalProcessing, &out), STATUS_SUCCESS);
    auto* modes = static_cast<IMiniportAudioSignalProcessing*>(out);
    GUID array[2]{};
    ULONG count = 2;
    // An unusual answer is chosen on purpose: a success made up by the miniport instead of the
    // adapter's status would show.
    adapter.modesStatus = STATUS_BUFFER_TOO_SMALL;
    EXPECT_EQ(modes->GetModes(3, array, &count), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(adapter.modesPin, 3u);
    EXPECT_EQ(adapter.modesArray, array);
    EXPECT_EQ(adapter.modesCount, &count);
    // Gives back the reference from the query. Left out, the miniport would outlive the fixture's
    // release and the final counts of adapter and port would not reach 0.
    modes->Release();
}

// Without streams the relays reach the adapter only where the miniport itself acts.
TEST_F(MiniportTest, RelaysWithoutStreams)
{
    CreateAndInit();
    PMINIPORTWAVECYCLICUSBAUDIO relay = Relay();
    UCHAR buffer[8];
    // A pattern that silence would not look like, so the check after the loop proves that without
    // a stream the buffer is not written.
    std::memset(buffer, 0x5A, sizeof(buffer));
    for (BOOLEAN capture : {FALSE, TRUE})
    {
        EXPECT_FALSE(relay->IsAsioActive(capture));
        relay->NotifyStream(capture);
        relay->ClearBuffer(capture);
        relay->Silence(capture, buffer, sizeof(buffer));
        relay->UpdatePosition(capture, 192, 1);
        relay->ResetRenderClock(capture);
        relay->DeviceError(capture, STATUS_NO_SUCH_DEVICE);
        relay->ConsumedBytes(capture, 192);
        // None of the calls in this loop has a stream to act on. The point is that they return
        // without touching a missing stream, for both directions.
        relay->SetRenderFrameBounds(capture, 7, 5, 30);
    }
    relay->OutputReady();
    for (UCHAR b : buffer)
        EXPECT_EQ(b, 0x5A);
    // Checked before SignalRenderStart, so the 1 expected below can come from that call alone.
    EXPECT_EQ(adapter.startTimes, 0u);

    relay->SignalRenderStart();
    EXPECT_EQ(adapter.startTimes, 1u);
    relay->OutputDelay(12);
    EXPECT_EQ(adapter.outputDelays, std::vector<ULONG>{12});
    EXPECT_EQ(adapter.otherCalls, 0u);
}

// ---------------------------------------------------------------------------------------
// Withdrawing "Wave"

TEST_F(MiniportTest, UnregisterSubdeviceLetsGoOfThePort)
{
    CreateAndInit();
    // An invented address that serves as an identity. The port records it and does not dereference
    // it.
    auto device = reinterpret_cast<PDEVICE_OBJECT>(uintptr_t(0x1000));
    EXPECT_EQ(Relay()->UnregisterSubdevice(device), STATUS_SUCCESS);
    ASSERT_EQ(port.unregistered.size(), 1u);
    EXPECT_EQ(port.unregistered[0].first, device);
    EXPECT_EQ(port.unregistered[0].second, static_cast<PUNKNOWN>(port.Port()));
    // Two references have to be gone: the one the miniport held since Init, and the one it got
    // when it asked the port for IUnregisterSubdevice.
    EXPECT_EQ(port.refs, 0);
    // A second withdrawal has no port to ask.
    EXPECT_NE(Relay()->UnregisterSubdevice(device), STATUS_SUCCESS);
    EXPECT_EQ(port.unregistered.size(), 1u);
}

struct UnregisterFailureCase
{
    const char* name;
    bool offerUnregister;
    NTSTATUS unregisterStatus;
    NTSTATUS expected;
    friend void PrintTo(const UnregisterFailureCase& c, std::ostream* os) { *os << c.name; }
};

using UnregisterFailureTest = MiniportCaseTest<UnregisterFailureCase>;

// A failed withdrawal must leave the miniport as it was, so that the port can be asked again or
// released at teardown.
TEST_P(UnregisterFailureTest, KeepsThePort)
{
    CreateAndInit();
    // Changed after Init, so that Init itself runs against an ordinary port.
    port.offerUnregister = GetParam().offerUnregister;
    port.unregisterStatus = GetParam().unregisterStatus;
    EXPECT_EQ(Relay()->UnregisterSubdevice(reinterpret_cast<PDEVICE_OBJECT>(uintptr_t(0x1000))), GetParam().expected);
    EXPECT_EQ(port.refs, 1); // the interface reference is given back, the miniport's kept
}

// The two rows fail at different steps. In the first, the query for the interface is refused, and
// its status is the answer; the SUCCESS in the row is not reached. In the second, the interface is
// there and the call itself answers STATUS_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    Miniport, UnregisterFailureTest,
    testing::Values(UnregisterFailureCase{"PortWithoutInterface", false, STATUS_SUCCESS, STATUS_INVALID_PARAMETER},
                    UnregisterFailureCase{"NotRegistered", true, STATUS_NOT_FOUND, STATUS_NOT_FOUND}),
    CaseName<UnregisterFailureCase>);

// The port lets go of its miniport inside the call when nothing uses the filter: the miniport
// finishes with its members before it goes (a use after free shows in the pool's quarantine).
TEST_F(MiniportTest, UnregisterSubdeviceSurvivesThePortReleasingTheMiniport)
{
    CreateAndInit();
    PMINIPORTWAVECYCLICUSBAUDIO relay = Relay();
    // The fixture's single reference passes to the port. Without the null assignment after it, the
    // destructor would release the miniport a second time.
    port.releaseOnUnregister = miniport;
    miniport = nullptr; // the port's reference now
    const ULONG before = machine.Kernel().GetPool().StatsFor(kPcCrTag).LiveBlocks;
    EXPECT_EQ(relay->UnregisterSubdevice(reinterpret_cast<PDEVICE_OBJECT>(uintptr_t(0x1000))), STATUS_SUCCESS);
    // The object is gone when the call returns, and the status still arrived, so the miniport had
    // to take a reference of its own or work from local copies while it finished.
    EXPECT_EQ(machine.Kernel().GetPool().StatsFor(kPcCrTag).LiveBlocks, before - 1);
    EXPECT_EQ(port.refs, 0);
    EXPECT_EQ(adapter.refs, 0);
}

// ---------------------------------------------------------------------------------------
// Data-range intersection

struct Range
{
    ULONG formatSize = sizeof(KSDATARANGE_AUDIO);
    GUID specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    ULONG channels, minBits, maxBits, minRate, maxRate;
};

// FormatSize is taken as given, even when it is shorter than the structure. The fields behind it
// are filled all the same, which lets the short-range cases show that the size decides and not the
// content.
KSDATARANGE_AUDIO MakeRange(const Range& r)
{
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = r.formatSize;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = r.specifier;
    range.MaximumChannels = r.channels;
    range.MinimumBitsPerSample = r.minBits;
    range.MaximumBitsPerSample = r.maxBits;
    range.MinimumSampleFrequency = r.minRate;
    range.MaximumSampleFrequency = r.maxRate;
    return range;
}

// The driver's own range of a stereo 24-bit pin at 44100..96000 Hz.
const Range kOwnRange{sizeof(KSDATARANGE_AUDIO), KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 24, 24, 44100, 96000};
// Encloses the driver's range on every axis: 8 channels over 2, 16 to 32 bits around 24, 8000 to
// 192000 Hz around 44100 to 96000. The result then depends on the driver's limits alone, and the
// refusal cases narrow one field at a time.
const Range kWideClient{sizeof(KSDATARANGE_AUDIO), KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 8, 16, 32, 8000, 192000};

struct Expected
{
    USHORT channels;
    ULONG rate;
    USHORT bits;
    USHORT blockAlign;
    ULONG avgBytes;
    ULONG mask;
};

// format is empty where no format may be written. A refusal leaves the length at 0, while the size
// query has a length but no format.
struct IntersectionCase
{
    const char* name;
    Range client;
    ULONG outputBytes;
    NTSTATUS expected;
    ULONG expectedLength; // 0: left alone
    std::optional<Expected> format;
    friend void PrintTo(const IntersectionCase& c, std::ostream* os) { *os << c.name; }
};

using IntersectionTest = MiniportCaseTest<IntersectionCase>;

TEST_P(IntersectionTest, Narrows)
{
    const IntersectionCase& c = GetParam();
    CreateAndInit();
    KSDATARANGE_AUDIO client = MakeRange(c.client);
    KSDATARANGE_AUDIO own = MakeRange(kOwnRange);
    // 104 bytes for the format and 16 more make 120, the largest output size in the table, so the
    // real buffer is never smaller than the size the miniport is told.
    std::vector<UCHAR> output(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) + 16, kUntouched);
    ULONG length = 0;
    // An output size of 0 goes with a null buffer, the way a caller asks for the length needed.
    const NTSTATUS status = miniport->DataRangeIntersection(1, &client.DataRange, &own.DataRange, c.outputBytes,
                                                            c.outputBytes != 0 ? output.data() : nullptr, &length);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(length, c.expectedLength);
    // Nothing is written past the output buffer, and nothing at all unless it matched.
    for (size_t i = c.format ? sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) : 0; i < output.size(); ++i)
        ASSERT_EQ(output[i], kUntouched) << "byte " << i;
    if (!c.format)
        return;

    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    std::memcpy(&format, output.data(), sizeof(format));
    const Expected& e = *c.format;
    // The 64 bytes of the KSDATAFORMAT header plus the 40 of a WAVEFORMATEXTENSIBLE.
    EXPECT_EQ(format.DataFormat.FormatSize, 104u);
    EXPECT_EQ(format.DataFormat.SampleSize, e.blockAlign);
    EXPECT_EQ(format.DataFormat.MajorFormat, own.DataRange.MajorFormat);
    EXPECT_EQ(format.DataFormat.SubFormat, own.DataRange.SubFormat);
    EXPECT_EQ(format.DataFormat.Specifier, own.DataRange.Specifier);
    EXPECT_EQ(format.WaveFormatExt.Format.wFormatTag, 0xFFFE);
    EXPECT_EQ(format.WaveFormatExt.Format.nChannels, e.channels);
    EXPECT_EQ(format.WaveFormatExt.Format.nSamplesPerSec, e.rate);
    EXPECT_EQ(format.WaveFormatExt.Format.nBlockAlign, e.blockAlign);
    EXPECT_EQ(format.WaveFormatExt.Format.nAvgBytesPerSec, e.avgBytes);
    EXPECT_EQ(format.WaveFormatExt.Format.wBitsPerSample, e.bits);
    // The bytes that follow the basic wave format: 40 for the extensible form less 18 for
    // WAVEFORMATEX.
    EXPECT_EQ(format.WaveFormatExt.Format.cbSize, 22);
    EXPECT_EQ(format.WaveFormatExt.Samples.wValidBitsPerSample, e.bits);
    EXPECT_EQ(format.WaveFormatExt.dwChannelMask, e.mask);
    EXPECT_EQ(format.WaveFormatExt.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    // A match must have been put to the adapter once, with the pin the port asked about.
    ASSERT_EQ(adapter.checks.size(), 1u);
    EXPECT_EQ(adapter.checks[0].pin, 1u);
}

// Works on a copy, so the shared constant stays as it is, and calls can be nested to change
// several fields. The member pointer names which ULONG to replace.
Range With(Range r, ULONG Range::*field, ULONG value)
{
    r.*field = value;
    return r;
}

Range WithSpecifier(Range r, const GUID& specifier)
{
    r.specifier = specifier;
    return r;
}

// The smaller channel count is 2, the common depth is 24 bits and the highest common rate is
// 96000. From that come 2 x 3 = 6 bytes per frame and 96000 x 6 = 576000 bytes per second. Mask 3
// is front left plus front right.
const Expected kWideAgainstOwn{2, 96000, 24, 6, 576000, 3};

// The numbers lie on the edges: 104 output bytes are enough, 103 are not, and 0 asks for the
// length. A range that ends at offset 80, just before its maximum rate, is refused like one with
// the header alone. A client at 48000 Hz only gets 48000 x 6 = 288000 bytes per second.
INSTANTIATE_TEST_SUITE_P(
    Miniport, IntersectionTest,
    testing::Values(
        IntersectionCase{"WideClientGetsTheHighestRate", kWideClient, 104, STATUS_SUCCESS, 104, kWideAgainstOwn},
        IntersectionCase{"LargerOutputBuffer", kWideClient, 120, STATUS_SUCCESS, 104, kWideAgainstOwn},
        IntersectionCase{"ClientRateAlone", With(With(kWideClient, &Range::minRate, 48000), &Range::maxRate, 48000),
                         104, STATUS_SUCCESS, 104, Expected{2, 48000, 24, 6, 288000, 3}},
        IntersectionCase{"OneChannelClient", With(kWideClient, &Range::channels, 1), 104, STATUS_NO_MATCH, 0,
                         std::nullopt},
        IntersectionCase{"NoChannelClient", With(kWideClient, &Range::channels, 0), 104, STATUS_NO_MATCH, 0,
                         std::nullopt},
        // The fields past a short range would match: only its FormatSize says they are not there.
        IntersectionCase{"HeaderOnlyClientRange", With(kWideClient, &Range::formatSize, sizeof(KSDATARANGE)), 104,
                         STATUS_NO_MATCH, 0, std::nullopt},
        IntersectionCase{"ClientRangeWithoutMaximumRate",
                         With(kWideClient, &Range::formatSize, FIELD_OFFSET(KSDATARANGE_AUDIO, MaximumSampleFrequency)),
                         104, STATUS_NO_MATCH, 0, std::nullopt},
        IntersectionCase{"SizeQuery", kWideClient, 0, STATUS_BUFFER_OVERFLOW, 104, std::nullopt},
        IntersectionCase{"OutputTooSmall", kWideClient, 103, STATUS_BUFFER_TOO_SMALL, 0, std::nullopt},
        IntersectionCase{"DirectSoundSpecifier", WithSpecifier(kWideClient, KSDATAFORMAT_SPECIFIER_DSOUND), 104,
                         STATUS_NOT_SUPPORTED, 0, std::nullopt},
        IntersectionCase{"RatesBelowTheDevice", With(kWideClient, &Range::maxRate, 32000), 104, STATUS_NO_MATCH, 0,
                         std::nullopt},
        IntersectionCase{"BitsBelowTheDevice", With(kWideClient, &Range::maxBits, 16), 104, STATUS_NO_MATCH, 0,
                         std::nullopt}),
    CaseName<IntersectionCase>);

// Whatever the adapter refuses (its default-rate rule among it) is no match.
TEST_F(MiniportTest, IntersectionRefusedByTheAdapterIsNoMatch)
{
    CreateAndInit();
    KSDATARANGE_AUDIO client = MakeRange(kWideClient);
    KSDATARANGE_AUDIO own = MakeRange(kOwnRange);
    for (NTSTATUS refusal : {STATUS_INVALID_PARAMETER, STATUS_NO_MATCH})
    {
        // Two different refusals must both come out as STATUS_NO_MATCH, so the adapter's own
        // status is not passed on here.
        adapter.checkDataRangeStatus = refusal;
        adapter.checks.clear();
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE output{};
        ULONG length = 0;
        EXPECT_EQ(
            miniport->DataRangeIntersection(0, &client.DataRange, &own.DataRange, sizeof(output), &output, &length),
            STATUS_NO_MATCH);
        EXPECT_EQ(length, 0u);
        ASSERT_EQ(adapter.checks.size(), 1u);
        // The adapter is asked about the narrowed range. The client's 8 channels become 2, its 16
        // to 32 bits become 24 to 24, and its 8000 to 192000 Hz become 44100 to 96000.
        EXPECT_EQ(adapter.checks[0], (CheckDataRangeCall{0, 2, 24, 24, 44100, 96000}));
    }
}

// ---------------------------------------------------------------------------------------
// The sample-rate property

constexpr ULONG GET = KSPROPERTY_TYPE_GET;
constexpr ULONG SET = KSPROPERTY_TYPE_SET;
constexpr ULONG BASIC = KSPROPERTY_TYPE_BASICSUPPORT;

struct SampleRateCase
{
    const char* name;
    ULONG verb;
    ULONG instanceBytes;
    ULONG valueBytes;
    bool offerDsd;
    BOOLEAN dsdSupported;
    NTSTATUS defaultRateStatus;
    NTSTATUS rangeStatus;
    NTSTATUS setStatus;
    NTSTATUS expected;
    std::optional<DeviceSampleRateInfo> info; // what a GET wrote; nullopt: nothing written
    std::vector<ULONG> ratesSet;
    friend void PrintTo(const SampleRateCase& c, std::ostream* os) { *os << c.name; }
};

using SampleRateTest = MiniportCaseTest<SampleRateCase>;

TEST_P(SampleRateTest, Answers)
{
    const SampleRateCase& c = GetParam();
    // Differs from both ends of the range, so a default mistaken for the minimum or the maximum
    // would be noticed.
    adapter.defaultRate = 48000;
    adapter.offerDsd = c.offerDsd;
    adapter.dsdSupported = c.dsdSupported;
    adapter.defaultRateStatus = c.defaultRateStatus;
    adapter.rangeStatus = c.rangeStatus;
    adapter.setDefaultRateStatus = c.setStatus;
    CreateAndInit();
    PropertyCall call =
        Call(KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE, c.verb, c.instanceBytes, c.valueBytes);
    // Cut to the instance size of the case: the GET rows have no instance and receive nothing, and
    // the 3-byte row receives part of the rate.
    call.SetInstance(ULONG(96000));
    EXPECT_EQ(PropertyHandler_DevicePrivateFilter(&call.request), c.expected);
    EXPECT_EQ(adapter.defaultRatesSet, c.ratesSet);
    EXPECT_EQ(call.request.ValueSize, c.valueBytes); // left as the caller gave it
    if (c.info)
    {
        const auto info = call.ValueAs<DeviceSampleRateInfo>();
        EXPECT_EQ(info.DefaultRate, c.info->DefaultRate);
        EXPECT_EQ(info.MinRate, c.info->MinRate);
        EXPECT_EQ(info.MaxRate, c.info->MaxRate);
        EXPECT_EQ(info.DsdSupported, c.info->DsdSupported);
        // The structure may be written but nothing after it: in the row with a 24-byte value the
        // last 8 bytes have to stay as they were.
        EXPECT_TRUE(call.ValueUntouchedFrom(sizeof(DeviceSampleRateInfo)));
    }
    else
    {
        EXPECT_TRUE(call.ValueUntouchedFrom(0));
    }
    EXPECT_EQ(adapter.otherCalls, 0u);
}

constexpr NTSTATUS OK = STATUS_SUCCESS;
// 48000 is the default this test scripts; 44100 and 96000 are the adapter's standing limits. The
// last field is the native-DSD flag, 0 here and 1 in the next constant.
constexpr DeviceSampleRateInfo kInfoPcm{48000, 44100, 96000, 0};
constexpr DeviceSampleRateInfo kInfoDsd{48000, 44100, 96000, 1};

// The DSD flag needs both the interface and its yes, so either one missing gives kInfoPcm. A GET
// takes 16 bytes or more and treats 0 as too short instead of answering with a length. A SET
// carries its rate in the instance and needs 4 bytes there; its value is empty.
INSTANTIATE_TEST_SUITE_P(
    Miniport, SampleRateTest,
    testing::Values(
        SampleRateCase{"GetWithoutNativeDsd", GET, 0, 16, false, TRUE, OK, OK, OK, OK, kInfoPcm, {}},
        SampleRateCase{"GetWithNativeDsd", GET, 0, 16, true, TRUE, OK, OK, OK, OK, kInfoDsd, {}},
        SampleRateCase{"GetDsdInterfaceAnsweringNo", GET, 0, 16, true, FALSE, OK, OK, OK, OK, kInfoPcm, {}},
        SampleRateCase{"GetLargerValue", GET, 0, 24, false, TRUE, OK, OK, OK, OK, kInfoPcm, {}},
        SampleRateCase{
            "GetTwelveBytes", GET, 0, 12, false, TRUE, OK, OK, OK, STATUS_INVALID_PARAMETER, std::nullopt, {}},
        SampleRateCase{"GetSizeQuery", GET, 0, 0, false, TRUE, OK, OK, OK, STATUS_INVALID_PARAMETER, std::nullopt, {}},
        SampleRateCase{"GetDefaultRateFails",
                       GET,
                       0,
                       16,
                       false,
                       TRUE,
                       STATUS_DEVICE_NOT_READY,
                       OK,
                       OK,
                       STATUS_DEVICE_NOT_READY,
                       std::nullopt,
                       {}},
        SampleRateCase{"GetRangeFails",
                       GET,
                       0,
                       16,
                       false,
                       TRUE,
                       OK,
                       STATUS_DEVICE_NOT_READY,
                       OK,
                       STATUS_DEVICE_NOT_READY,
                       std::nullopt,
                       {}},
        SampleRateCase{"Set", SET, 4, 0, false, TRUE, OK, OK, OK, OK, std::nullopt, {96000}},
        SampleRateCase{"SetRefused",
                       SET,
                       4,
                       0,
                       false,
                       TRUE,
                       OK,
                       OK,
                       STATUS_NOT_SUPPORTED,
                       STATUS_NOT_SUPPORTED,
                       std::nullopt,
                       {96000}},
        SampleRateCase{
            "SetShortInstance", SET, 3, 0, false, TRUE, OK, OK, OK, STATUS_INVALID_DEVICE_REQUEST, std::nullopt, {}},
        SampleRateCase{
            "SetNoInstance", SET, 0, 0, false, TRUE, OK, OK, OK, STATUS_INVALID_DEVICE_REQUEST, std::nullopt, {}},
        SampleRateCase{
            "BasicSupport", BASIC, 0, 40, false, TRUE, OK, OK, OK, STATUS_INVALID_DEVICE_REQUEST, std::nullopt, {}}),
    CaseName<SampleRateCase>);

// ---------------------------------------------------------------------------------------
// The DSD-mode property

struct DsdModeCase
{
    const char* name;
    ULONG verb;
    ULONG valueBytes;
    USHORT mode;
    bool offerDsd;
    NTSTATUS setModeStatus;
    NTSTATUS expected;
    std::vector<USHORT> modesSet;
    // Shows how a refusal is reported: a value of the wrong length comes back with size 0, while
    // other refusals leave the size alone.
    ULONG valueSizeAfter;
    ULONG accessWord; // basic support: the first word written (0: not checked)
    friend void PrintTo(const DsdModeCase& c, std::ostream* os) { *os << c.name; }
};

using DsdModeTest = MiniportCaseTest<DsdModeCase>;

TEST_P(DsdModeTest, Answers)
{
    const DsdModeCase& c = GetParam();
    adapter.offerDsd = c.offerDsd;
    adapter.setModeStatus = c.setModeStatus;
    CreateAndInit();
    PropertyCall call = Call(KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_DSD_MODE, c.verb, 0, c.valueBytes);
    // A value too small for the mode keeps its fill bytes. The handler has to refuse it by its
    // length, without reading a mode from it.
    if (c.valueBytes >= sizeof(c.mode))
        call.SetValueBytes(&c.mode, sizeof(c.mode));
    EXPECT_EQ(PropertyHandler_DevicePrivateFilter(&call.request), c.expected);
    EXPECT_EQ(adapter.modesSet, c.modesSet);
    EXPECT_EQ(call.request.ValueSize, c.valueSizeAfter);
    if (c.accessWord != 0)
    {
        EXPECT_EQ(call.ValueAs<ULONG>(), c.accessWord);
    }
    // Starts at the guard, because the value itself holds the mode that was put in or the
    // basic-support answer.
    EXPECT_TRUE(call.ValueUntouchedFrom(call.ValueBufferBytes()));
    EXPECT_EQ(adapter.otherCalls, 0u);
}

// The value must be exactly 2 bytes; 0, 1 and 4 are refused. Mode 5 succeeds even without the DSD
// interface, so an unknown mode is passed over before the interface matters. A GET of 2 bytes
// succeeds and sets nothing. 0x202 is basic support (0x200) plus SET (2).
INSTANTIATE_TEST_SUITE_P(
    Miniport, DsdModeTest,
    testing::Values(
        DsdModeCase{"SetNative", SET, 2, DSD_MODE_NATIVE, true, OK, OK, {DSD_MODE_NATIVE}, 2, 0},
        DsdModeCase{"SetPcm", SET, 2, DSD_MODE_PCM, true, OK, OK, {DSD_MODE_PCM}, 2, 0},
        DsdModeCase{"SetRefusedByTheDevice",
                    SET,
                    2,
                    DSD_MODE_NATIVE,
                    true,
                    STATUS_DEVICE_BUSY,
                    STATUS_DEVICE_BUSY,
                    {DSD_MODE_NATIVE},
                    2,
                    0},
        DsdModeCase{"SetWithoutNativeDsd", SET, 2, DSD_MODE_NATIVE, false, OK, STATUS_INVALID_PARAMETER, {}, 2, 0},
        DsdModeCase{"SetModeFiveDoesNothing", SET, 2, 5, true, OK, OK, {}, 2, 0},
        DsdModeCase{"SetModeFiveWithoutNativeDsd", SET, 2, 5, false, OK, OK, {}, 2, 0},
        DsdModeCase{"SetFourBytes", SET, 4, DSD_MODE_NATIVE, true, OK, STATUS_INVALID_PARAMETER, {}, 0, 0},
        DsdModeCase{"SetOneByte", SET, 1, DSD_MODE_NATIVE, true, OK, STATUS_INVALID_PARAMETER, {}, 0, 0},
        DsdModeCase{"SetSizeQuery", SET, 0, DSD_MODE_NATIVE, true, OK, STATUS_INVALID_PARAMETER, {}, 0, 0},
        DsdModeCase{"GetSizeQuery", GET, 0, DSD_MODE_NATIVE, true, OK, STATUS_INVALID_PARAMETER, {}, 0, 0},
        DsdModeCase{"GetReadsNothing", GET, 2, DSD_MODE_NATIVE, true, OK, OK, {}, 2, 0},
        DsdModeCase{"BasicSupportWithoutNativeDsd", BASIC, 40, 0, false, OK, STATUS_NOT_IMPLEMENTED, {}, 40, 0},
        DsdModeCase{"BasicSupportWithNativeDsd", BASIC, 40, 0, true, OK, OK, {}, 40, 0x202},
        DsdModeCase{"BasicSupportAccessWordOnly", BASIC, 4, 0, true, OK, OK, {}, 4, 0x202}),
    CaseName<DsdModeCase>);

TEST_F(MiniportTest, DsdBasicSupportDescribesSetWithoutValueType)
{
    adapter.offerDsd = true;
    CreateAndInit();
    PropertyCall call = Call(KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_DSD_MODE, BASIC, 0, 40);
    ASSERT_EQ(PropertyHandler_DevicePrivateFilter(&call.request), STATUS_SUCCESS);
    const auto description = call.ValueAs<KSPROPERTY_DESCRIPTION>();
    EXPECT_EQ(description.AccessFlags, 0x202u);
    // 40 bytes is the size of the whole description with no member lists behind it. The empty
    // property type set says that no value type is declared.
    EXPECT_EQ(description.DescriptionSize, 40u);
    EXPECT_EQ(description.PropTypeSet.Set, GUID{});
    EXPECT_EQ(description.PropTypeSet.Id, 0u);
}

TEST_F(MiniportTest, OtherPrivateFilterIdsAreNotServed)
{
    CreateAndInit();
    for (ULONG id : {0u, 4u, 6u, 0xFFu, 0x101u})
    {
        // The 16-byte value would satisfy a sample-rate GET, so the refusal can come from the id
        // alone.
        PropertyCall call = Call(KSPROPSETID_DevicePrivate, id, GET, 4, 16);
        EXPECT_EQ(PropertyHandler_DevicePrivateFilter(&call.request), STATUS_INVALID_DEVICE_REQUEST) << "id " << id;
        EXPECT_TRUE(call.ValueUntouchedFrom(0));
    }
    EXPECT_TRUE(adapter.defaultRatesSet.empty());
}

// ---------------------------------------------------------------------------------------
// The component identifier

struct ComponentIdCase
{
    const char* name;
    ULONG id;
    ULONG verb;
    ULONG valueBytes;
    NTSTATUS expected;
    ULONG valueSizeAfter;
    bool filled;
    friend void PrintTo(const ComponentIdCase& c, std::ostream* os) { *os << c.name; }
};

using ComponentIdTest = MiniportCaseTest<ComponentIdCase>;

TEST_P(ComponentIdTest, Answers)
{
    const ComponentIdCase& c = GetParam();
    CreateAndInit();
    PropertyCall call = Call(KSPROPSETID_General, c.id, c.verb, 0, c.valueBytes);
    EXPECT_EQ(PropertyHandler_ComponentId(&call.request), c.expected);
    EXPECT_EQ(call.request.ValueSize, c.valueSizeAfter);
    if (c.filled)
    {
        const auto id = call.ValueAs<KSCOMPONENTID>();
        // The identifiers are spelled out instead of taken from the driver's headers, so that a
        // changed constant in the driver fails here.
        constexpr GUID manufacturer =
            DEFINE_GUID_VALUE(0xD5A47FA8, 0x6D98, 0x11D1, 0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
        constexpr GUID product =
            DEFINE_GUID_VALUE(0x6722246C, 0x4B1F, 0x417E, 0x9C, 0xAA, 0x59, 0xF6, 0x42, 0x6E, 0x9A, 0xAA);
        constexpr GUID name =
            DEFINE_GUID_VALUE(0x7DD8A87A, 0x8D52, 0x481E, 0x8E, 0x3F, 0xE4, 0xC5, 0x78, 0x0D, 0x8C, 0x5D);
        EXPECT_EQ(id.Manufacturer, manufacturer);
        EXPECT_EQ(id.Product, product);
        EXPECT_EQ(id.Component, GUID{});
        EXPECT_EQ(id.Name, name);
        EXPECT_EQ(id.Version, 1u);
        EXPECT_EQ(id.Revision, 0u);
        EXPECT_TRUE(call.ValueUntouchedFrom(sizeof(KSCOMPONENTID)));
    }
    else if (c.verb != BASIC)
    {
        // Basic support is left out because it writes its access word into the value; the test
        // after this one reads that word.
        EXPECT_TRUE(call.ValueUntouchedFrom(0));
    }
}

// The identifier is 72 bytes, four GUIDs and two ULONGs, and the length must match exactly: 80 is
// refused just like 71, unlike the sample-rate GET, which takes larger values. A wrong length sets
// ValueSize to 0, while an unknown id leaves it at 72. A SET of the right length succeeds and
// writes nothing.
INSTANTIATE_TEST_SUITE_P(
    Miniport, ComponentIdTest,
    testing::Values(
        ComponentIdCase{"Get", KSPROPERTY_GENERAL_COMPONENTID, GET, 72, OK, 72, true},
        ComponentIdCase{"GetEightyBytes", KSPROPERTY_GENERAL_COMPONENTID, GET, 80, STATUS_INVALID_PARAMETER, 0, false},
        ComponentIdCase{"GetShortValue", KSPROPERTY_GENERAL_COMPONENTID, GET, 71, STATUS_INVALID_PARAMETER, 0, false},
        ComponentIdCase{"GetSizeQuery", KSPROPERTY_GENERAL_COMPONENTID, GET, 0, STATUS_INVALID_PARAMETER, 0, false},
        ComponentIdCase{"SetSizeQuery", KSPROPERTY_GENERAL_COMPONENTID, SET, 0, STATUS_INVALID_PARAMETER, 0, false},
        ComponentIdCase{"SetChangesNothing", KSPROPERTY_GENERAL_COMPONENTID, SET, 72, OK, 72, false},
        ComponentIdCase{"OtherId", 1, GET, 72, STATUS_INVALID_DEVICE_REQUEST, 72, false},
        ComponentIdCase{"BasicSupport", KSPROPERTY_GENERAL_COMPONENTID, BASIC, 4, OK, 4, false}),
    CaseName<ComponentIdCase>);

TEST_F(MiniportTest, ComponentIdBasicSupportOffersGet)
{
    CreateAndInit();
    PropertyCall call = Call(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, BASIC, 0, 4);
    ASSERT_EQ(PropertyHandler_ComponentId(&call.request), STATUS_SUCCESS);
    // Basic support (0x200) plus GET (1).
    EXPECT_EQ(call.ValueAs<ULONG>(), 0x201u);
}

// ---------------------------------------------------------------------------------------
// The proposed data format

struct ProposeCase
{
    const char* name;
    ULONG id;
    ULONG verb;
    ULONG instanceBytes;
    ULONG valueBytes;
    USHORT proposedTag; // SET: the proposed WAVEFORMATEX (2 channels, 24 bits, 48000 Hz)
    NTSTATUS pinFormatStatus;
    NTSTATUS checkStatus;
    NTSTATUS expected;
    ULONG valueSizeAfter;
    ULONG form; // GET: 82 or 104 bytes written; 0 nothing
    std::vector<CheckDataRangeCall> checks;
    friend void PrintTo(const ProposeCase& c, std::ostream* os) { *os << c.name; }
};

using ProposeTest = MiniportCaseTest<ProposeCase>;

TEST_P(ProposeTest, Answers)
{
    const ProposeCase& c = GetParam();
    adapter.pinFormatStatus = c.pinFormatStatus;
    adapter.checkDataRangeStatus = c.checkStatus;
    CreateAndInit();
    PropertyCall call = Call(KSPROPSETID_Pin, c.id, c.verb, c.instanceBytes, c.valueBytes);
    // The instance holds the pin number, cut to the size of the case, so the 3-byte row does not
    // carry a whole pin.
    call.SetInstance(ULONG(1));
    if (c.verb == SET)
    {
        KSDATAFORMAT_WAVEFORMATEX proposed{};
        // Stays at the size of the plain form even in the row with the extensible tag, so that row
        // has a valid header and is refused for its tag.
        proposed.DataFormat.FormatSize = sizeof(proposed);
        proposed.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        proposed.WaveFormatEx.wFormatTag = c.proposedTag;
        proposed.WaveFormatEx.nChannels = 2;
        proposed.WaveFormatEx.wBitsPerSample = 24;
        proposed.WaveFormatEx.nSamplesPerSec = 48000;
        call.SetValueBytes(&proposed, sizeof(proposed) < c.valueBytes ? sizeof(proposed) : c.valueBytes);
    }
    EXPECT_EQ(PropertyHandler_ProposeDataFormat(&call.request), c.expected);
    EXPECT_EQ(call.request.ValueSize, c.valueSizeAfter);
    // Compared for every verb: a GET or a basic-support request must not put a format to the
    // adapter, and neither must a SET that was refused by its sizes or its tag.
    EXPECT_EQ(adapter.checks, c.checks);
    if (c.verb == GET && NT_SUCCESS(c.expected))
    {
        EXPECT_EQ(adapter.pinFormatPins, std::vector<ULONG>{1});
    }
    if (c.form == 0)
    {
        if (c.verb == GET)
        {
            EXPECT_TRUE(call.ValueUntouchedFrom(0));
        }
        return;
    }

    // The form written may be smaller than the value: with 103 bytes offered, 82 are written and
    // the remaining 21 must keep their fill.
    EXPECT_TRUE(call.ValueUntouchedFrom(c.form));
    // The pin's preferred format: most channels, fewest bits, lowest rate.
    const auto format = call.ValueAs<KSDATAFORMAT_WAVEFORMATEXTENSIBLE>();
    EXPECT_EQ(format.DataFormat.FormatSize, c.form);
    EXPECT_EQ(format.DataFormat.Flags, 0u);
    // Left at 0 in a proposal, whereas the data-range intersection fills in the frame size.
    EXPECT_EQ(format.DataFormat.SampleSize, 0u);
    EXPECT_EQ(format.DataFormat.Reserved, 0u);
    EXPECT_EQ(format.DataFormat.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    EXPECT_EQ(format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(format.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    const WAVEFORMATEX& wave = format.WaveFormatExt.Format;
    EXPECT_EQ(wave.nChannels, 2);
    EXPECT_EQ(wave.nSamplesPerSec, 44100u);
    // Two channels of 16 bits make 4 bytes per frame, and 44100 x 4 gives the 176400 bytes per
    // second below. The rate is 44100 because this test scripts no default rate.
    EXPECT_EQ(wave.nBlockAlign, 4);
    EXPECT_EQ(wave.nAvgBytesPerSec, 176400u);
    EXPECT_EQ(wave.wBitsPerSample, 16);
    if (c.form == 82)
    {
        EXPECT_EQ(wave.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(wave.cbSize, 0);
    }
    else
    {
        EXPECT_EQ(wave.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(wave.cbSize, 22);
        EXPECT_EQ(format.WaveFormatExt.Samples.wValidBitsPerSample, 16);
        // The proposal names no speaker positions, unlike the intersection, which answers mask 3
        // for two channels.
        EXPECT_EQ(format.WaveFormatExt.dwChannelMask, 0u);
        EXPECT_EQ(format.WaveFormatExt.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    }
}

constexpr ULONG PROPOSE = KSPROPERTY_PIN_PROPOSEDATAFORMAT;
// A proposal is one fixed format, so it reaches the adapter as a range whose ends are equal: 24 to
// 24 bits and 48000 to 48000 Hz on pin 1.
const CheckDataRangeCall kProposedCheck{1, 2, 24, 24, 48000, 48000};

// A GET writes the larger form that fits: 82 to 103 bytes give the plain one, 104 and more the
// extensible one, and ValueSize becomes the length written, so 200 turns into 104. Below 82 bytes
// it is refused and ValueSize is kept. A SET hands the adapter's status back as it is.
INSTANTIATE_TEST_SUITE_P(
    Miniport, ProposeTest,
    testing::Values(
        ProposeCase{"Get82", PROPOSE, GET, 4, 82, 0, OK, OK, OK, 82, 82, {}},
        ProposeCase{"Get103GivesThe82ByteForm", PROPOSE, GET, 4, 103, 0, OK, OK, OK, 82, 82, {}},
        ProposeCase{"Get104", PROPOSE, GET, 4, 104, 0, OK, OK, OK, 104, 104, {}},
        ProposeCase{"Get200GivesThe104ByteForm", PROPOSE, GET, 4, 200, 0, OK, OK, OK, 104, 104, {}},
        ProposeCase{"GetShortValue", PROPOSE, GET, 4, 81, 0, OK, OK, STATUS_INVALID_PARAMETER, 81, 0, {}},
        ProposeCase{"GetShortInstance", PROPOSE, GET, 3, 104, 0, OK, OK, STATUS_INVALID_PARAMETER, 104, 0, {}},
        ProposeCase{"GetUnknownPin",
                    PROPOSE,
                    GET,
                    4,
                    104,
                    0,
                    STATUS_INVALID_PARAMETER,
                    OK,
                    STATUS_INVALID_PARAMETER,
                    104,
                    0,
                    {}},
        ProposeCase{"SetPcm", PROPOSE, SET, 4, 82, WAVE_FORMAT_PCM, OK, OK, OK, 82, 0, {kProposedCheck}},
        ProposeCase{"SetPcmRefused",
                    PROPOSE,
                    SET,
                    4,
                    82,
                    WAVE_FORMAT_PCM,
                    OK,
                    STATUS_NO_MATCH,
                    STATUS_NO_MATCH,
                    82,
                    0,
                    {kProposedCheck}},
        ProposeCase{"SetExtensible",
                    PROPOSE,
                    SET,
                    4,
                    104,
                    WAVE_FORMAT_EXTENSIBLE,
                    OK,
                    OK,
                    STATUS_INVALID_PARAMETER,
                    104,
                    0,
                    {}},
        ProposeCase{"SetShortValue", PROPOSE, SET, 4, 64, WAVE_FORMAT_PCM, OK, OK, STATUS_INVALID_PARAMETER, 64, 0, {}},
        ProposeCase{"SetNoInstance", PROPOSE, SET, 0, 82, WAVE_FORMAT_PCM, OK, OK, STATUS_INVALID_PARAMETER, 82, 0, {}},
        ProposeCase{"BasicSupport", PROPOSE, BASIC, 4, 4, 0, OK, OK, OK, 4, 0, {}},
        ProposeCase{"OtherId",
                    KSPROPERTY_PIN_DATAINTERSECTION,
                    GET,
                    4,
                    104,
                    0,
                    OK,
                    OK,
                    STATUS_INVALID_DEVICE_REQUEST,
                    104,
                    0,
                    {}}),
    CaseName<ProposeCase>);

// A proposed PCM format is read only when its header says it is a whole WAVEFORMATEX and it
// lies within the value it came in.
struct ProposedHeaderCase
{
    const char* name;
    GUID specifier;
    // What the header claims, set independently of the structure that is really copied in, which
    // is a complete and valid format in every row.
    ULONG formatSize;
    ULONG valueBytes;
    NTSTATUS expected;
    friend void PrintTo(const ProposedHeaderCase& c, std::ostream* os) { *os << c.name; }
};

using ProposedHeaderTest = MiniportCaseTest<ProposedHeaderCase>;

TEST_P(ProposedHeaderTest, IsCheckedBeforeTheFormat)
{
    const ProposedHeaderCase& c = GetParam();
    CreateAndInit();
    PropertyCall call = Call(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, SET, 4, c.valueBytes);
    call.SetInstance(ULONG(1));
    KSDATAFORMAT_WAVEFORMATEX proposed{};
    proposed.DataFormat.FormatSize = c.formatSize;
    proposed.DataFormat.Specifier = c.specifier;
    proposed.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    proposed.WaveFormatEx.nChannels = 2;
    proposed.WaveFormatEx.wBitsPerSample = 24;
    proposed.WaveFormatEx.nSamplesPerSec = 48000;
    // Copies the whole structure, which the rows allow because their values are at least 82 bytes
    // long.
    call.SetValueBytes(&proposed, sizeof(proposed));
    EXPECT_EQ(PropertyHandler_ProposeDataFormat(&call.request), c.expected);
    // A header that is refused must stop the handler before the adapter is asked at all.
    EXPECT_EQ(adapter.checks, NT_SUCCESS(c.expected) ? std::vector<CheckDataRangeCall>{kProposedCheck}
                                                     : std::vector<CheckDataRangeCall>{});
}

// The claimed size has to lie between 82 and the length of the value. 81 is one too few, and 104
// in an 82-byte value reaches past its end, while 82 in a 104-byte value is accepted.
INSTANTIATE_TEST_SUITE_P(
    Miniport, ProposedHeaderTest,
    testing::Values(
        ProposedHeaderCase{"WaveFormatEx", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 82, 82, OK},
        ProposedHeaderCase{"WaveFormatExInALargerValue", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 82, 104, OK},
        ProposedHeaderCase{"NoSpecifier", GUID{}, 82, 82, STATUS_INVALID_PARAMETER},
        ProposedHeaderCase{"DirectSoundSpecifier", KSDATAFORMAT_SPECIFIER_DSOUND, 82, 82, STATUS_INVALID_PARAMETER},
        ProposedHeaderCase{"FormatSizeOfAHeader", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, sizeof(KSDATAFORMAT), 82,
                           STATUS_INVALID_PARAMETER},
        ProposedHeaderCase{"FormatSizeOneShort", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 81, 82, STATUS_INVALID_PARAMETER},
        ProposedHeaderCase{"FormatSizePastTheValue", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 104, 82,
                           STATUS_INVALID_PARAMETER}),
    CaseName<ProposedHeaderCase>);

TEST_F(MiniportTest, ProposeBasicSupportOffersGet)
{
    CreateAndInit();
    PropertyCall call = Call(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, BASIC, 4, 4);
    ASSERT_EQ(PropertyHandler_ProposeDataFormat(&call.request), STATUS_SUCCESS);
    // Basic support (0x200) plus GET (1).
    EXPECT_EQ(call.ValueAs<ULONG>(), 0x201u);
}

// ---------------------------------------------------------------------------------------
// Node and pin dispatch

TEST_F(MiniportTest, NodeRequestsGoToTheAdapter)
{
    CreateAndInit();
    for (NTSTATUS answer : {STATUS_SUCCESS, STATUS_INVALID_PARAMETER})
    {
        // A success and a failure in turn, so the miniport cannot pass with a fixed answer of its
        // own.
        adapter.nodeStatus = answer;
        PropertyCall call = Call(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET | KSPROPERTY_TYPE_TOPOLOGY, 4, 4);
        call.request.Node = 3;
        EXPECT_EQ(PropertyHandler_Node(&call.request), answer);
        ASSERT_FALSE(adapter.nodeRequests.empty());
        // The adapter must receive the very request the port built, not a copy. The comparison is
        // made inside the loop because the request ends with each round.
        EXPECT_EQ(adapter.nodeRequests.back(), &call.request);
    }
}

TEST_F(MiniportTest, PinRequestsWithoutAStreamAreNotServed)
{
    CreateAndInit();
    // Walks the ids as a consecutive range, so the constants between these two have to stay
    // without gaps belonging to other properties.
    for (ULONG id = KSPROPERTY_DEVICEPRIVATE_ASIO_BUFFERS; id <= KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_DELAY; ++id)
    {
        // The request names the miniport as its major target and leaves the stream empty. The
        // handler has to notice that before it touches the instance or the value.
        PropertyCall call = Call(KSPROPSETID_DevicePrivate, id, SET, 8, 8);
        EXPECT_EQ(PropertyHandler_DevicePrivatePin(&call.request), STATUS_INVALID_DEVICE_REQUEST) << "id " << id;
        EXPECT_TRUE(call.ValueUntouchedFrom(0));
    }
    EXPECT_EQ(adapter.otherCalls, 0u);
}

} // namespace
