// A small adapter driver hosted by the port-class driver, with a bus device under it, for the
// port-class tests: DriverEntry -> PcInitializeAdapterDriver, AddDevice -> PcAddAdapterDevice,
// StartDevice makes a test adapter (power management registered), a wave-cyclic port and a
// test miniport, and registers "Wave". The test drives the device's life by sending Plug and
// Play and power IRPs to the top of the stack, as Plug and Play would.
#pragma once

#include "platform/km/device_nodes.h"
#include "platform/km/io_manager.h"

#include <portcls.h>

#include <functional>
#include <string>
#include <vector>

namespace test
{

constexpr ULONG kAdapterTag = 'dAsT';  // "TsAd"
constexpr ULONG kMiniportTag = 'pMsT'; // "TsMp"
constexpr ULONG kStreamTag = 'tSsT';   // "TsSt": the fake streams
constexpr ULONG kDmaTag = 'mDsT';      // "TsDm": their DMA channels

// What the objects of the test driver and the bus did, in order ("adapter PowerChangeState 4",
// "miniport ~", "bus POWER 0x02 D3 came 0xC00000BB", ...), and their counts.
struct DriverLog
{
    std::vector<std::string> events;
    int adaptersAlive = 0;
    int miniportsAlive = 0;
    int streamsAlive = 0;
    int dmaChannelsAlive = 0;
    // The service groups alive (pool blocks "PcSg") when the last DMA channel went: 0 once the
    // group was released before the channel.
    int serviceGroupsAtDmaEnd = -1;
    ULONG startResourceEntries = ~0u;
    bool Has(const std::string& event) const;
};
DriverLog& Log();

// The property handlers of the test description record every request they get.
struct SeenRequest
{
    PUNKNOWN majorTarget = nullptr;
    PUNKNOWN minorTarget = nullptr;
    ULONG node = 0;
    const PCPROPERTY_ITEM* item = nullptr;
    ULONG verb = 0;
    std::vector<UCHAR> instance;
    std::vector<UCHAR> valueOnEntry; // the value buffer's bytes as the handler got them
    ULONG valueSize = 0;
    bool valueIsNull = true;
    KIRQL irql = 0;
};

class TestMiniport;

// What the miniport's NewStream was given.
struct NewStreamCall
{
    PUNKNOWN outer = nullptr;
    POOL_TYPE poolType = PagedPool;
    ULONG pin = 0;
    bool capture = false;
    std::vector<UCHAR> format;   // FormatSize bytes
    bool formatInPool = false;   // the format lies in kernel pool (a copy, not the caller's)
    SIZE_T formatBlockBytes = 0; // the size of that pool block
};

// The test driver's knobs and the device's state.
struct Rig
{
    // A description the miniport gives; nullptr: the standard test filter (TestFilter()).
    const PCFILTER_DESCRIPTOR* description = nullptr;
    NTSTATUS miniportInitStatus = STATUS_SUCCESS;
    bool registerPower = true;
    ULONG maxObjects = 1;                  // set by TestDevice
    NTSTATUS startStatus = STATUS_SUCCESS; // what StartDevice answered
    NTSTATUS installStatus = STATUS_SUCCESS;
    // Run by the filter property handler of id 2 inside the request (e.g. unregistering).
    std::function<NTSTATUS(TestMiniport* miniport)> inRequest;
    std::vector<SeenRequest> requests;
    // What a GET writes: the handler copies these into the value and sets ValueSize to their
    // size (also on a short buffer: it then answers STATUS_BUFFER_OVERFLOW).
    std::vector<UCHAR> answer = {1, 2, 3, 4};
    // What a successful SET writes back into the value (ValueSize set to their size); empty:
    // nothing, ValueSize left as it came.
    std::vector<UCHAR> setWriteBack;

    // The streams. NewStream answers newStreamStatus (nothing made when it fails); a stream's
    // SetState refuses (STATUS_INVALID_DEVICE_REQUEST) a jump of more than one state and
    // answers setStateStatus otherwise; SetFormat answers setFormatStatus. Their calls reach
    // the driver log ("stream SetState 1", "stream SetFormat 104", "stream ~", "dma ~").
    NTSTATUS newStreamStatus = STATUS_SUCCESS;
    NTSTATUS setStateStatus = STATUS_SUCCESS;
    NTSTATUS setFormatStatus = STATUS_SUCCESS;
    // What a successful NewStream hands over; one left out is NULL (what is made of the rest
    // is still handed over).
    bool giveServiceGroup = true;
    bool giveStream = true;
    bool giveDmaChannel = true;
    std::vector<NewStreamCall> newStreams;
    PMINIPORTWAVECYCLICSTREAM lastStream = nullptr; // no reference
    PDMACHANNEL lastDmaChannel = nullptr;           // no reference

    PDRIVER_OBJECT busDriver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    // What reached the bus: "PNP 0x00", "POWER 0x02 D3". The driver log gets the same, with
    // the status the IRP came with: "bus PNP 0x17 came 0x00000000".
    std::vector<std::string> busEvents;
};
Rig& CurrentRig();

// The standard description: pin 0 a render sink with two 88-byte audio ranges, the second
// flagged with an attribute list after it; pin 1 a speaker bridge (64-byte range); node 0
// volume (node table: KSPROPSETID_Audio VOLUMELEVEL get+set), node 1 DAC (no table); pin 0 ->
// node 0 -> node 1 -> pin 1. Filter table (set TestPropertySet()): id 0 get+basic, id 1 set,
// id 2 get (runs Rig::inRequest), id 3 get with no handler.
const PCFILTER_DESCRIPTOR& TestFilter();
const GUID& TestPropertySet();

// A description for pin instances (set Rig::description to it before Start):
//   filter table: KSPROPSETID_Pin PROPOSEDATAFORMAT get+set (records requests).
//   pin 0: render sink (in), instances global 1 filter 1, the standard interface and no
//          mediums; entries: PCM 24 bit (88 bytes) flagged with an attribute list, the list
//          (the signal-processing mode, 24 bytes, and one of 28 bytes), PCM 16 bit (88
//          bytes); category KSCATEGORY_RENDER, name PinNameGuid(); its automation table
//          (TestPropertySet() id 5, get+set) records requests as the filter table does.
//   pin 1: capture sink (out), instances global 3 filter 2, the standard and a second
//          interface, the standard medium and a second medium, one range of audio with a
//          GUID_NULL subtype and the WAVEFORMATEX specifier (88 bytes); no category, no name,
//          no automation table.
//   pin 2: a bridge (out), no instances, one analog range (64 bytes), category
//          KSNODETYPE_SPEAKER, no name.
//   nodes: volume, DAC, one without a type. No connections.
const PCFILTER_DESCRIPTOR& PinFilter();
const GUID& PinNameGuid();
const KSPIN_MEDIUM& SecondMedium();
const KSPIN_INTERFACE& SecondInterface();

// The test driver's miniport.
class TestMiniport final : public IMiniportWaveCyclic, public IPowerNotify, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    TestMiniport();
    ~TestMiniport() override;
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) override;
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                       BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                       PSERVICEGROUP* ServiceGroup) override;
    void PowerChangeNotify(POWER_STATE PowerState) override;

    // As the driver's miniport withdraws its subdevice: IUnregisterSubdevice of its port,
    // then, on success, it lets go of the port.
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject);
    PPORTWAVECYCLIC Port() const { return m_port; }

private:
    PPORTWAVECYCLIC m_port = nullptr;
    PUNKNOWN m_adapter = nullptr;
};

// Makes the bus device (a physical device object with a device node), loads the test driver
// and adds the device (the port-class FDO on top). Tears everything it made down again.
class TestDevice
{
public:
    // maxObjects: what AddDevice asks PcAddAdapterDevice for.
    explicit TestDevice(ULONG maxObjects = 1);
    ~TestDevice(); // removes the device when the test did not, then unloads

    PDEVICE_OBJECT Pdo() const { return CurrentRig().pdo; }
    PDEVICE_OBJECT Fdo() const { return CurrentRig().fdo; }
    Rig& State() { return CurrentRig(); }

    // IRP_MJ_PNP or IRP_MJ_POWER with the minor function, sent to the top of the stack as Plug
    // and Play and the power manager send it (status preset to STATUS_NOT_SUPPORTED); returns
    // the final status.
    NTSTATUS SendPnp(UCHAR minor, PDEVICE_CAPABILITIES capabilities = nullptr);
    NTSTATUS SendSetPower(DEVICE_POWER_STATE state);
    NTSTATUS SendPowerQuery(DEVICE_POWER_STATE state);
    NTSTATUS Start() { return SendPnp(IRP_MN_START_DEVICE); }
    NTSTATUS Remove(); // REMOVE_DEVICE; the FDO is gone afterwards
    std::u16string WaveLink() const;

private:
    NTSTATUS Send(UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill);
    bool m_removed = false;
};

} // namespace test
