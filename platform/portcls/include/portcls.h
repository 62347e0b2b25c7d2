// The port-class driver: the host of an audio adapter driver. It owns the driver's dispatch
// routines, Plug and Play and power, and the Kernel Streaming filters of the subdevices the
// adapter registers; it calls the adapter, miniport and stream objects through the interfaces
// below. Only what the system uses.
//
// Objects are reference-counted on CUnknown, which can delegate to an outer IUnknown. Every
// routine here runs at PASSIVE_LEVEL unless its comment says otherwise.
#pragma once

#include <ks.h>
#include <ksmedia.h>
#include <unknown.h>
#include <wdm.h>

// ---------------------------------------------------------------------------------------
// CUnknown: the reference count and the outer unknown of a port-class object. A class derives
// from its interfaces and CUnknown, declares DECLARE_STD_UNKNOWN() and implements
// NonDelegatingQueryInterface; the last NonDelegatingRelease deletes the object (through its
// virtual destructor, so the class's own operator delete frees it).
class CUnknown : public INonDelegatingUnknown
{
public:
    // With no outer unknown the object is its own outer one.
    explicit CUnknown(PUNKNOWN UnknownOuter);
    virtual ~CUnknown();

    PUNKNOWN GetOuterUnknown() const { return m_pUnknownOuter; }

    // Answers IID_IUnknown with the non-delegating unknown; NULL and STATUS_INVALID_PARAMETER
    // otherwise.
    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;
    // Interlocked; any IRQL.
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

protected:
    LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;

private:
    // The outer unknown of an object that has none: it forwards to the non-delegating
    // methods, so an unaggregated object's IUnknown calls reach its own count.
    struct SelfUnknown final : IUnknown
    {
        explicit SelfUnknown(CUnknown* owner) : m_owner(owner) {}
        NTSTATUS QueryInterface(REFIID InterfaceId, PVOID* Interface) override
        {
            return m_owner->NonDelegatingQueryInterface(InterfaceId, Interface);
        }
        ULONG AddRef() override { return m_owner->NonDelegatingAddRef(); }
        ULONG Release() override { return m_owner->NonDelegatingRelease(); }
        CUnknown* m_owner;
    };
    SelfUnknown m_self;
};

// The IUnknown methods of a class derived from CUnknown, forwarded to the outer unknown.
#define DECLARE_STD_UNKNOWN()                                                                                          \
    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;                               \
    NTSTATUS QueryInterface(REFIID InterfaceId, PVOID* Interface) override                                             \
    {                                                                                                                  \
        return GetOuterUnknown()->QueryInterface(InterfaceId, Interface);                                              \
    }                                                                                                                  \
    ULONG AddRef() override                                                                                            \
    {                                                                                                                  \
        return GetOuterUnknown()->AddRef();                                                                            \
    }                                                                                                                  \
    ULONG Release() override                                                                                           \
    {                                                                                                                  \
        return GetOuterUnknown()->Release();                                                                           \
    }

// ---------------------------------------------------------------------------------------
// Property requests. A handler gets one PCPROPERTY_REQUEST per request, at PASSIVE_LEVEL in
// the requester's thread; it answers the request's status and may set ValueSize to the bytes
// it wrote (or, for a size query, needs).
struct _PCPROPERTY_REQUEST;
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(struct _PCPROPERTY_REQUEST* PropertyRequest);

#define PCPROPERTY_ITEM_FLAG_GET          KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET          KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT

typedef struct
{
    const GUID* Set;
    ULONG Id;
    ULONG Flags; // PCPROPERTY_ITEM_FLAG_*: the verbs the handler serves
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

typedef struct
{
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PVOID Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

typedef struct
{
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PVOID Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

#if defined(__i386__)
static_assert(sizeof(PCPROPERTY_ITEM) == 16);
#endif

typedef struct
{
    ULONG PropertyItemSize; // bytes of one entry of Properties
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// A constant automation table of property items only.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                                                 \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]),                                              \
                                                sizeof(PropertyTable) / sizeof(PropertyTable[0]),                      \
                                                (const PCPROPERTY_ITEM*)PropertyTable,                                 \
                                                0,                                                                     \
                                                0,                                                                     \
                                                NULL,                                                                  \
                                                0,                                                                     \
                                                0,                                                                     \
                                                NULL,                                                                  \
                                                0}

// The verb of a request: one of the item flags.
#define PCPROPERTY_REQUEST_VERB_GET          KSPROPERTY_TYPE_GET
#define PCPROPERTY_REQUEST_VERB_SET          KSPROPERTY_TYPE_SET
#define PCPROPERTY_REQUEST_VERB_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT

typedef struct _PCPROPERTY_REQUEST
{
    PUNKNOWN MajorTarget; // the miniport
    PUNKNOWN MinorTarget; // the stream, for a request on a pin instance; else NULL
    ULONG Node;           // the node id, for a node request; else 0xFFFFFFFF (MAXULONG)
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;         // PCPROPERTY_REQUEST_VERB_* (with KSPROPERTY_TYPE_TOPOLOGY for a node)
    ULONG InstanceSize; // bytes of the request after the KSPROPERTY (and its node id)
    PVOID Instance;
    ULONG ValueSize; // bytes of the value buffer; the handler sets what it wrote
    PVOID Value;
    PIRP Irp;
} PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;

// ---------------------------------------------------------------------------------------
// Filter descriptions: what a miniport's GetDescription returns. The port walks Pins by
// PinSize and Nodes by NodeSize, so a miniport may give larger elements that begin with the
// published descriptor.
typedef struct
{
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

typedef struct
{
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

// A connection from a node's output pin (or a filter pin) to a node's input pin (or a filter
// pin); a filter pin end names PCFILTER_NODE as its node.
#define PCFILTER_NODE KSFILTER_NODE
#define KSFILTER_NODE ((ULONG)-1)
typedef struct
{
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16);

typedef struct
{
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

#if defined(__i386__)
static_assert(sizeof(PCPIN_DESCRIPTOR) == 64);
static_assert(sizeof(PCNODE_DESCRIPTOR) == 16);
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 48);
static_assert(sizeof(PCAUTOMATION_TABLE) == 40);
#endif

// ---------------------------------------------------------------------------------------
// Interface ids and class ids.
inline constexpr GUID CLSID_PortWaveCyclic =
    DEFINE_GUID_VALUE(0xB4C90A2A, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
inline constexpr GUID IID_IPort =
    DEFINE_GUID_VALUE(0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
inline constexpr GUID IID_IPortWaveCyclic =
    DEFINE_GUID_VALUE(0xB4C90A26, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
inline constexpr GUID IID_IMiniport =
    DEFINE_GUID_VALUE(0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
inline constexpr GUID IID_IMiniportWaveCyclic =
    DEFINE_GUID_VALUE(0xB4C90A27, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
inline constexpr GUID IID_IMiniportWaveCyclicStream =
    DEFINE_GUID_VALUE(0xB4C90A28, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
inline constexpr GUID IID_IDmaChannel =
    DEFINE_GUID_VALUE(0x22C6AC61, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
inline constexpr GUID IID_IServiceSink =
    DEFINE_GUID_VALUE(0x22C6AC64, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
inline constexpr GUID IID_IServiceGroup =
    DEFINE_GUID_VALUE(0x22C6AC65, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
inline constexpr GUID IID_IResourceList =
    DEFINE_GUID_VALUE(0x22C6AC60, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
inline constexpr GUID IID_IAdapterPowerManagement =
    DEFINE_GUID_VALUE(0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0);
inline constexpr GUID IID_IPowerNotify =
    DEFINE_GUID_VALUE(0x3DD648B8, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
inline constexpr GUID IID_IPinCount =
    DEFINE_GUID_VALUE(0x5DADB7DC, 0xA2CB, 0x4540, 0xA4, 0xA8, 0x42, 0x5E, 0xE4, 0xAE, 0x90, 0x51);
inline constexpr GUID IID_IUnregisterSubdevice =
    DEFINE_GUID_VALUE(0x16738177, 0xE199, 0x41F9, 0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21);
inline constexpr GUID IID_IMiniportAudioSignalProcessing =
    DEFINE_GUID_VALUE(0xB532678C, 0xBE50, 0x472D, 0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59, 0x49, 0x89);

// ---------------------------------------------------------------------------------------
// Interfaces.

// The adapter's resources (none for a USB device: StartDevice gets an empty list).
struct IResourceList : IUnknown
{
    virtual ULONG NumberOfEntries() = 0;
};
typedef IResourceList* PRESOURCELIST;

// A routine the port calls back when a stream needs service; any IRQL up to DISPATCH_LEVEL.
struct IServiceSink : IUnknown
{
    virtual void RequestService() = 0;
};
typedef IServiceSink* PSERVICESINK;

// A group of service sinks that one request services together.
struct IServiceGroup : IServiceSink
{
    virtual NTSTATUS AddMember(PSERVICESINK pServiceSink) = 0;
    virtual void RemoveMember(PSERVICESINK pServiceSink) = 0;
    virtual void SupportDelayedService() = 0;
    virtual void RequestDelayedService(ULONGLONG ullDelay) = 0;
    virtual void CancelDelayedService() = 0;
};
typedef IServiceGroup* PSERVICEGROUP;

// A bus-master adapter object; a driver whose buffer is plain memory has none.
struct _ADAPTER_OBJECT;
typedef struct _ADAPTER_OBJECT* PADAPTER_OBJECT;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// One pin instance of a wave-cyclic filter, as the port drives it. Positions and sizes are
// in bytes of the stream's cyclic buffer. The port calls it from its request and service
// threads at or below DISPATCH_LEVEL.
struct IMiniportWaveCyclicStream : IUnknown
{
    virtual NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) = 0;
    // Interval in milliseconds between service requests; *FrameSize receives the bytes of one
    // interval. Returns the interval the stream will use.
    virtual ULONG SetNotificationFreq(ULONG Interval, PULONG FrameSize) = 0;
    virtual NTSTATUS SetState(KSSTATE State) = 0;
    // The play or record position in the cyclic buffer.
    virtual NTSTATUS GetPosition(PULONG Position) = 0;
    // Bytes in, 100-nanosecond units out.
    virtual NTSTATUS NormalizePhysicalPosition(PLONGLONG PhysicalPosition) = 0;
    // Fills ByteCount bytes at Buffer with the stream's silence.
    virtual void Silence(PVOID Buffer, ULONG ByteCount) = 0;
};
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;

// The cyclic buffer of a stream. The port moves the client's audio with CopyTo (render) and
// CopyFrom (capture), at or below DISPATCH_LEVEL.
struct IDmaChannel : IUnknown
{
    virtual NTSTATUS AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) = 0;
    virtual void FreeBuffer() = 0;
    virtual ULONG TransferCount() = 0;
    virtual ULONG MaximumBufferSize() = 0;
    virtual ULONG AllocatedBufferSize() = 0;
    virtual ULONG BufferSize() = 0;
    virtual void SetBufferSize(ULONG BufferSize) = 0;
    virtual PVOID SystemAddress() = 0;
    virtual PHYSICAL_ADDRESS PhysicalAddress() = 0;
    virtual PADAPTER_OBJECT GetAdapterObject() = 0;
    // Destination lies in the cyclic buffer; the copy wraps at its current size.
    virtual void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
    // Source lies in the cyclic buffer; the copy wraps at its current size.
    virtual void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
};
typedef IDmaChannel* PDMACHANNEL;

struct IPort : IUnknown
{
    // Holds the miniport and the adapter's unknown, calls the miniport's Init and reads its
    // description, which it validates. A failure of any step is returned and nothing is held:
    // STATUS_INVALID_PARAMETER for a device not made by PcAddAdapterDevice or a description
    // that does not validate, the miniport interface query's or Init's failure,
    // STATUS_INVALID_DEVICE_REQUEST for a port initialised already (a device removed counts as
    // one not made by PcAddAdapterDevice). The device then holds the port until the port is
    // unregistered or the device stopped or removed.
    virtual NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                          PRESOURCELIST ResourceList) = 0;
};
typedef IPort* PPORT;

struct IPortWaveCyclic : IPort
{
    // Any IRQL up to DISPATCH_LEVEL: the port services the group's streams (their position
    // and buffer) soon after, on its own thread.
    virtual void Notify(PSERVICEGROUP ServiceGroup) = 0;
};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;

struct IMiniport : IUnknown
{
    virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) = 0;
    virtual NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                           ULONG OutputBufferLength, PVOID ResultantFormat,
                                           PULONG ResultantFormatLength) = 0;
};
typedef IMiniport* PMINIPORT;

struct IMiniportWaveCyclic : IMiniport
{
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) = 0;
    virtual NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                               BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                               PSERVICEGROUP* ServiceGroup) = 0;
};
typedef IMiniportWaveCyclic* PMINIPORTWAVECYCLIC;

struct IUnregisterSubdevice : IUnknown
{
    // Withdraws the subdevice's filter (Unknown: its port); the port lets go of the miniport
    // once the filter's handles and requests in flight are gone (handles opened before stay
    // served meanwhile). May be called from inside a property request on that filter.
    // STATUS_NOT_FOUND when that port is not registered on the device (also after a surprise
    // removal or a stop, which withdrew it already), STATUS_INVALID_PARAMETER for a null
    // argument, an unknown that is no port, or a device not made by PcAddAdapterDevice or
    // removed already.
    virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) = 0;
};
typedef IUnregisterSubdevice* PUNREGISTERSUBDEVICE;

// DEVICE_CAPABILITIES (IRP_MN_QUERY_CAPABILITIES) is declared in <wdm.h>.

struct IAdapterPowerManagement : IUnknown
{
    virtual void PowerChangeState(POWER_STATE NewState) = 0;
    virtual NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) = 0;
    virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) = 0;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

struct IPowerNotify : IUnknown
{
    virtual void PowerChangeNotify(POWER_STATE PowerState) = 0;
};
typedef IPowerNotify* PPOWERNOTIFY;

struct IMiniportAudioSignalProcessing : IUnknown
{
    virtual NTSTATUS GetModes(ULONG Pin, GUID* SignalProcessingModes, ULONG* NumSignalProcessingModes) = 0;
};

// ---------------------------------------------------------------------------------------
// Routines.

typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// The bytes of a functional device object's extension that the port-class driver keeps for
// itself; a driver's own extension bytes follow them.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// From DriverEntry: installs the port-class dispatch routines (Plug and Play, power, create,
// close, device control, system control) and an unload routine in the driver object, and
// keeps AddDevice, which Plug and Play calls for each device. The driver may save the unload
// routine and put its own in its place, calling the saved one from it. STATUS_SUCCESS, or
// STATUS_INVALID_PARAMETER for a null driver object or AddDevice.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// From AddDevice: makes the functional device object (FILE_DEVICE_KS), attaches it to the
// physical device object's stack and keeps StartDevice, called with the functional device
// object, the start request and an empty resource list when Plug and Play starts the device
// (after the devices below started it). MaxObjects bounds the subdevices the device may
// register. DeviceExtensionSize 0 gives PORT_CLASS_DEVICE_EXTENSION_SIZE; a driver that wants
// bytes of its own asks for more and uses those past PORT_CLASS_DEVICE_EXTENSION_SIZE.
// Statuses: IoCreateDevice's failure; STATUS_INVALID_PARAMETER (no StartDevice, MaxObjects 0,
// or an extension size between 1 and PORT_CLASS_DEVICE_EXTENSION_SIZE - 1);
// STATUS_INSUFFICIENT_RESOURCES; STATUS_NO_SUCH_DEVICE when the stack is being removed.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
// Power changes of the device then reach the unknown's IAdapterPowerManagement (the port-class
// driver holds a reference until the device is removed; a second registration replaces the
// first). PvContext is the functional device object. The interface query's failure is
// returned; STATUS_INVALID_PARAMETER for a null argument or a device not made by
// PcAddAdapterDevice.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID PvContext);
// A new port of the class, one reference. Only CLSID_PortWaveCyclic is offered: any other
// class gives STATUS_NOT_SUPPORTED; STATUS_INSUFFICIENT_RESOURCES without memory,
// STATUS_INVALID_PARAMETER for a null OutPort.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
// Publishes the port's filter under Name as a KSCATEGORY_AUDIO device interface of the device
// (reference string Name) and enables it; the device keeps a reference to the port until the
// subdevice is unregistered or the device stopped or removed. The port must have been
// initialised on this device. After a surprise removal the registration succeeds but the
// interface stays disabled (no one can open the filter). Statuses: STATUS_INVALID_PARAMETER
// (null argument, not a port-class device or one removed already, not a port, a port not
// initialised on this device), STATUS_INSUFFICIENT_RESOURCES (MaxObjects subdevices
// registered already), STATUS_OBJECT_NAME_COLLISION (the name or the port is registered
// already), and the failures of IoRegisterDeviceInterface and IoSetDeviceInterfaceState.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
// A new service group, one reference. With OuterUnknown the group is aggregated and
// *OutServiceGroup is its non-delegating unknown, typed as the group: the outer object keeps
// it, calls only its IUnknown methods (QueryInterface for IID_IServiceGroup gives the group,
// whose AddRef and Release reach the outer object) and Releases it when it goes itself.
// STATUS_INSUFFICIENT_RESOURCES without memory, STATUS_INVALID_PARAMETER for a null
// OutServiceGroup.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);
