// The driver's entry points and the adapter of one started device: its start-up, the "Wave"
// subdevice, the tuning values, the default sample rate, the DSD switch, power and tear-down.
#include "adapter.h"

#include <ksmedia.h>
#include <wdmreg.h>

#include "create_unknown.h"
#include "driver_trace.h"
#include "miniport/miniport_interfaces.h"
#include "pool_tags.h"

namespace
{

// The unload routine the port-class driver installed; DriverUnload calls it.
PDRIVER_UNLOAD g_PortClassUnload = NULL;

// Init sends this mode to find out whether the device takes the mode request at all; an accepted
// request counts as DSD support.
constexpr USHORT StreamingModePcm = 0;
// The vendor whose render interface stays selected across a DSD switch.
constexpr USHORT VendorKeepsRenderSelected = 0x054C;
// The terminal that carries the USB stream itself, as opposed to a speaker or microphone.
// IsCapturePin reads a pin's direction from it.
constexpr USHORT TerminalTypeUsbStreaming = 0x0101;
// Both the starting count and the limit of m_FeedbackSemaphore, so it starts full.
constexpr ULONG FeedbackSlots = 5;
// The render tuning of a device with a render interface alone.
constexpr ULONG RenderOnlyFramesPerTransfer = 4;
constexpr ULONG RenderOnlyTransfersInFlight = 3;
// The proposed format carries at most this many channels.
constexpr ULONG ProposedChannelsLimit = 8;

// Length leaves out the terminating null and MaximumLength counts it: a key path of 10 characters
// gives 20 and 22 bytes.
const UNICODE_STRING TuningKeyPath = {sizeof(STREAM_TUNING_KEY) - sizeof(WCHAR), sizeof(STREAM_TUNING_KEY),
                                      const_cast<PWCH>(STREAM_TUNING_KEY)};

// The port-class driver keeps its own data in the first PORT_CLASS_DEVICE_EXTENSION_SIZE bytes of
// the device extension, and the driver's part lies behind it. This holds only for a device made by
// AddDevice, which asks for the sum of both sizes.
AdapterDeviceExtension* DriverExtensionOf(PDEVICE_OBJECT FunctionalDeviceObject)
{
    return reinterpret_cast<AdapterDeviceExtension*>(static_cast<PUCHAR>(FunctionalDeviceObject->DeviceExtension) +
                                                     PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

// The device of DriverObject in the stack above Pdo: the one PcAddAdapterDevice attached.
PDEVICE_OBJECT FindFunctionalDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    // The walk starts one above Pdo and goes upward, so the lowest device of this driver wins. No
    // reference is taken on the device returned.
    for (PDEVICE_OBJECT device = Pdo->AttachedDevice; device != NULL; device = device->AttachedDevice)
    {
        if (device->DriverObject == DriverObject)
            return device;
    }
    return NULL;
}

// A tuning value: a REG_DWORD of exactly 4 bytes, else Default (as for a missing value).
ULONG ReadTuningValue(HANDLE Key, PCWSTR Name, ULONG Default)
{
    UNICODE_STRING name;
    // Room for the header and 4 bytes of data. A longer value ends the query with a buffer
    // overflow status, which NT_SUCCESS rejects, so Default stands.
    UCHAR buffer[FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(ULONG)] = {};
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    ULONG returned = 0;
    ULONG value = Default;

    RtlInitUnicodeString(&name, Name);
    NTSTATUS status = ZwQueryValueKey(Key, &name, KeyValuePartialInformation, info, sizeof(buffer), &returned);
    // The query also succeeds for shorter data and for other types that fit into 4 bytes, so type
    // and length are both checked before the copy.
    if (NT_SUCCESS(status) && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
        RtlCopyMemory(&value, info->Data, sizeof(ULONG));
    return value;
}

// A tuning value as read: 0 takes Default and one above Maximum is clamped to it, each adding
// its flag to *Flags.
ULONG SettleTuningValue(ULONG Value, ULONG Default, ULONG Maximum, LONG DefaultedFlag, LONG ClampedFlag, PLONG Flags)
{
    // A missing value arrives here already replaced by Default and sets no flag, while a stored 0
    // does: with Default 3 both give 3, but only the stored 0 adds DefaultedFlag.
    if (Value == 0)
    {
        *Flags |= DefaultedFlag;
        return Default;
    }
    // The comparison is unsigned, so a stored 0xFFFFFFFF is a very large value and ends at
    // Maximum.
    if (Value > Maximum)
    {
        *Flags |= ClampedFlag;
        return Maximum;
    }
    return Value;
}

// Puts one direction into its resting state. It must run before a thread or a request uses the
// direction, since it sets events, locks and counts anew without regard to waiters.
VOID InitDirection(StreamDirectionState& Direction, LONG SlotCount, LONG SlotLimit)
{
    // Stop and idle start signalled because nothing runs yet, so a wait on either returns at once.
    // Error and run start clear. All four are notification events: they keep their state until
    // someone resets them.
    KeInitializeEvent(&Direction.StopEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&Direction.IdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&Direction.ErrorEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Direction.RunEvent, NotificationEvent, FALSE);
    // SlotCount is what can be taken at once, SlotLimit the most the semaphore may hold. The limit
    // has to be positive, which the tuning values guarantee because 0 is replaced by a default.
    KeInitializeSemaphore(&Direction.SlotSemaphore, SlotCount, SlotLimit);
    KeInitializeSpinLock(&Direction.QueueLock);
    KeInitializeSpinLock(&Direction.InFlightLock);
    Direction.InFlight = 0;
}

// Besides the format this drops the thread pointer, so it belongs to a direction without a running
// thread, as at the start of Init.
VOID ClearClientFormat(StreamDirectionState& Direction)
{
    Direction.ClientFormat.FormatTag = 0;
    Direction.ClientFormat.Channels = 0;
    Direction.ClientFormat.Bits = 0;
    Direction.ClientFormat.Rate = 0;
    Direction.Thread = NULL;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Entry points

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName)
{
    TRACE_ENTRY();
    DbgPrint("UsbAudio!DriverEntry\n");
    NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPathName, AddDevice);
    // Whatever the port-class driver answered, the unload routine it left is the one DriverUnload
    // passes on to.
    g_PortClassUnload = DriverObject->DriverUnload;
    // Replaced after a failure too. That has no effect then, since the system does not call the
    // unload routine of a driver whose entry point failed.
    DriverObject->DriverUnload = DriverUnload;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

VOID DriverUnload(PDRIVER_OBJECT DriverObject)
{
    TRACE_ENTRY();
    DbgPrint("UsbAudio!DriverUnload\n");
    // The pointer is cleared before the call, so the port-class routine runs at most once. It does
    // the actual clean-up, as this driver keeps no other global state here.
    PDRIVER_UNLOAD unload = g_PortClassUnload;
    g_PortClassUnload = NULL;
    if (unload != NULL)
        unload(DriverObject);
    TRACE_EXIT(STATUS_SUCCESS);
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    TRACE_ENTRY();
    // Declared ahead of the first jump to Exit, because C++ forbids a goto past an initialised
    // declaration. The other functions here place their locals at the top for the same reason.
    PDEVICE_OBJECT fdo = NULL;
    // The 1 is the number of subdevices the device may register: "Wave" is the only one. The
    // extension size must cover the port-class part as well as the driver's own.
    NTSTATUS status = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, 1,
                                         PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterDeviceExtension));
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // Kept with the device, so that a device added meanwhile does not change whom this
    // device's start binds to. A device not found in the stack keeps none, and its start
    // refuses it.
    fdo = FindFunctionalDevice(DriverObject, PhysicalDeviceObject);
    // A new device extension is zeroed by the system, so when this is skipped StartDevice reads
    // NULL and can tell that the device was not found.
    if (fdo != NULL)
        DriverExtensionOf(fdo)->PhysicalDeviceObject = PhysicalDeviceObject;

Exit:
    TRACE_EXIT(status);
    return status;
}

// Creates and initialises the adapter, hands it to power management, then installs "Wave" and
// sends the start request. A failure up to the power registration fails the start; a later one
// does not.
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList)
{
    TRACE_ENTRY();
    (void)Irp;
    (void)ResourceList;
    PUNKNOWN unknownAdapter = NULL;
    PADAPTERUSBAUDIO adapter = NULL;
    // Kept apart from status, so that the outcome of the last two steps cannot change what the
    // start returns.
    NTSTATUS installStatus = STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    PDEVICE_OBJECT pdo = DriverExtensionOf(DeviceObject)->PhysicalDeviceObject;

    // AddDevice did not find this device in its stack: there is no device to start.
    if (pdo == NULL)
    {
        status = STATUS_INVALID_DEVICE_STATE;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // The creation gives one reference and the query below a second one. Both are dropped at Exit
    // on every path, so an adapter that nobody else took over is destroyed there.
    status = CreateAdapterUsbAudio(&unknownAdapter, IID_IAdapterUsbAudio, NULL, NonPagedPool);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    status = unknownAdapter->QueryInterface(IID_IAdapterUsbAudio, reinterpret_cast<PVOID*>(&adapter));
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    status = adapter->Init(pdo, DeviceObject);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // From here on PowerChangeState can be called, and it uses the mutex and the model. That is
    // why Init has to be complete first.
    status = PcRegisterAdapterPowerManagement(unknownAdapter, DeviceObject);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    // The device starts without "Wave" or without its start request: both only traced. The
    // adapter is the one made above.
    installStatus = static_cast<CAdapterUsbAudio*>(adapter)->InstallWave();
    if (!NT_SUCCESS(installStatus))
        TRACE_FAILURE(installStatus);
    installStatus = adapter->SendDeviceStart();
    if (!NT_SUCCESS(installStatus))
        TRACE_FAILURE(installStatus);

Exit:
    // The port-class driver holds its own references (power registration and the port).
    if (adapter != NULL)
        adapter->Release();
    if (unknownAdapter != NULL)
        unknownAdapter->Release();
    TRACE_EXIT(status);
    return status;
}

// ClassId selects nothing: whatever the caller passes, the result is the adapter class. On success
// the caller owns one reference to *Unknown.
NTSTATUS CreateAdapterUsbAudio(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType)
{
    TRACE_ENTRY();
    (void)ClassId;
    NTSTATUS status = CreateUnknownObject<CAdapterUsbAudio, IAdapterUsbAudio>(Unknown, UnknownOuter, PoolType);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS InstallWaveSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN UnknownAdapter)
{
    TRACE_ENTRY();
    // A local array and not a literal, because InstallPortSubdevice takes the name as a writable
    // string.
    WCHAR name[] = u"Wave";
    PUNKNOWN port = NULL;
    PUNKNOWN miniport = NULL;
    NTSTATUS status = InstallPortSubdevice(DeviceObject, NULL, name, CLSID_PortWaveCyclic,
                                           CreateMiniportWaveCyclicUsbAudio, UnknownAdapter, &port, &miniport);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    // Tested by pointer and not by status: when the last query in InstallPortSubdevice fails, the
    // port has already been handed out and still needs its release. On success the registration
    // keeps the port alive.
    if (port != NULL)
        port->Release();
    if (miniport != NULL)
        miniport->Release();
    TRACE_EXIT(status);
    return status;
}

// Makes a port and a miniport, binds them to each other and to the adapter, and registers the port
// under Name. The two outputs are optional, and each one filled carries a reference the caller
// must release.
NTSTATUS InstallPortSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PWSTR Name, REFCLSID PortClassId,
                              PFNCREATEMINIPORT CreateMiniport, PUNKNOWN UnknownAdapter, PUNKNOWN* OutPortUnknown,
                              PUNKNOWN* OutMiniportUnknown)
{
    TRACE_ENTRY();
    PPORT port = NULL;
    PUNKNOWN miniport = NULL;

    // Cleared before anything can fail, so a caller may release whatever is not null without
    // looking at the status.
    if (OutPortUnknown != NULL)
        *OutPortUnknown = NULL;
    if (OutMiniportUnknown != NULL)
        *OutMiniportUnknown = NULL;
    NTSTATUS status = PcNewPort(&port, PortClassId);
    if (!NT_SUCCESS(status))
    {
        // Exit releases whatever is not null, so a pointer left behind by a failed creation must
        // not survive. The miniport below is treated the same way.
        port = NULL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = CreateMiniport(&miniport, PortClassId, NULL, NonPagedPool);
    if (!NT_SUCCESS(status))
    {
        miniport = NULL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // The port initialises the miniport from here and passes the adapter on, and the miniport then
    // announces itself through SetMiniport. If a later step fails, the adapter already names a
    // miniport that never got registered; InstallWave takes care of that.
    status = port->Init(DeviceObject, Irp, miniport, UnknownAdapter, NULL);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // Registering makes the subdevice reachable for clients, so the port has to be fully
    // initialised before.
    status = PcRegisterSubdevice(DeviceObject, Name, port);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    if (OutPortUnknown != NULL)
    {
        // The query adds a reference for the caller, separate from the local one that Exit drops.
        status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(OutPortUnknown));
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }
    if (OutMiniportUnknown != NULL)
    {
        status = miniport->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(OutMiniportUnknown));
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }

Exit:
    // Runs on success too: from then on the port holds the miniport, and the registration holds
    // the port.
    if (miniport != NULL)
        miniport->Release();
    if (port != NULL)
        port->Release();
    TRACE_EXIT(status);
    return status;
}

// Returns flags and not an NTSTATUS. Null outputs or unusable defaults leave the outputs
// unwritten; a key that cannot be opened still fills them with the defaults. Registry access needs
// PASSIVE_LEVEL.
LONG QueryPerformanceParameters(BOOLEAN Capture, PULONG FramesPerTransfer, PULONG TransfersInFlight,
                                ULONG DefaultFrames, ULONG DefaultTransfers)
{
    TRACE_ENTRY();
    LONG flags = 0;
    HANDLE key = NULL;
    OBJECT_ATTRIBUTES attributes;
    ULONG frames = 0;
    ULONG transfers = 0;
    NTSTATUS status = STATUS_SUCCESS;

    if (FramesPerTransfer == NULL || TransfersInFlight == NULL)
    {
        flags = PerformanceNullOutput;
        goto Exit;
    }
    // SettleTuningValue returns the default unchecked, so the defaults must already lie between 1
    // and the limits. With that, both results are in range as well.
    if (DefaultFrames == 0 || DefaultFrames > MaxFramesPerTransfer || DefaultTransfers == 0 ||
        DefaultTransfers > MaxTransfersInFlight)
    {
        flags = PerformanceBadDefaults;
        goto Exit;
    }
    // A kernel handle stays out of the handle table of whichever process the code happens to run
    // in.
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(&TuningKeyPath),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status))
    {
        *FramesPerTransfer = DefaultFrames;
        *TransfersInFlight = DefaultTransfers;
        flags = PerformanceKeyMissing;
        goto Exit;
    }
    // Render uses param1 and param2, capture param3 and param4. For example, a stored param4 of 0
    // with a default of 8 gives 8 transfers and PerformanceCountDefaulted in the result.
    frames = ReadTuningValue(key, Capture ? u"param3" : u"param1", DefaultFrames);
    transfers = ReadTuningValue(key, Capture ? u"param4" : u"param2", DefaultTransfers);
    ZwClose(key);

    *FramesPerTransfer = SettleTuningValue(frames, DefaultFrames, MaxFramesPerTransfer, PerformanceFramesDefaulted,
                                           PerformanceFramesClamped, &flags);
    *TransfersInFlight = SettleTuningValue(transfers, DefaultTransfers, MaxTransfersInFlight, PerformanceCountDefaulted,
                                           PerformanceCountClamped, &flags);

Exit:
    TRACE_EXIT(flags);
    return flags;
}

// ---------------------------------------------------------------------------------------
// Construction and tear-down

CAdapterUsbAudio::CAdapterUsbAudio(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter)
{
    // The four param values are provisional: Init has LoadTuning read them again, with these same
    // numbers as defaults. LoadTuning does not touch the lead, the delay, the drift trace or the
    // pre-roll.
    m_PowerState = PowerDeviceD0;
    m_Tuning.CaptureStartFrameLead = 7;
    m_Tuning.OutputDelay = 4;
    m_Tuning.DriftTrace = 1;
    m_Tuning.param1 = 1;
    m_Tuning.param2 = 3;
    m_Tuning.param3 = 1;
    m_Tuning.param4 = 8;
    m_Tuning.RenderPreRoll = 30;
    // The queues and pools exist from here on, so the destructor may flush them whatever part
    // of Init ran.
    InitializeListHead(&m_Render.Queue);
    InitializeListHead(&m_Capture.Queue);
    InitializeListHead(&m_RenderFreeList);
    // Both pools hand out blocks of one fixed size from nonpaged memory, which may be touched at
    // DISPATCH_LEVEL. The null routines select the system's own allocation and release.
    ExInitializeNPagedLookasideList(&m_QueueNodePool, NULL, NULL, 0, sizeof(StreamQueueNode), POOL_TAG_USBA, 0);
    ExInitializeNPagedLookasideList(&m_RequestPool, NULL, NULL, 0, sizeof(StreamTransferRequest), POOL_TAG_USBA, 0);
    m_PoolsInitialized = TRUE;
    InitCountedString(m_InstancePathBuffer, sizeof(m_InstancePathBuffer), &m_InstancePath);
    InitCountedString(m_RenderEndpointNameBuffer, sizeof(m_RenderEndpointNameBuffer), &m_RenderEndpointName);
    InitCountedString(m_CaptureEndpointNameBuffer, sizeof(m_CaptureEndpointNameBuffer), &m_CaptureEndpointName);
}

CAdapterUsbAudio::~CAdapterUsbAudio()
{
    TRACE_ENTRY();
    // The description points into the model's records: it goes first.
    CUsbAudioFilter(m_Model).FreeFilter(&m_FilterDescriptor);
    // The queues are emptied before the pools are deleted, because deleting a lookaside list frees
    // only the blocks resting in it and not those still handed out.
    FlushQueue(TRUE);
    FlushQueue(FALSE);
    if (m_PoolsInitialized)
    {
        ExDeleteNPagedLookasideList(&m_QueueNodePool);
        ExDeleteNPagedLookasideList(&m_RequestPool);
    }
    TRACE_EXIT(STATUS_SUCCESS);
}

NTSTATUS CAdapterUsbAudio::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (Interface == NULL)
        return STATUS_INVALID_PARAMETER;
    // Each interface is a separate base with its own address inside the object, so the cast
    // decides which pointer goes out. IUnknown is answered through the same base every time, as
    // COM compares identities by that pointer.
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IAdapterUsbAudio))
        *Interface = static_cast<IAdapterUsbAudio*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IAdapterPowerManagement))
        *Interface = static_cast<IAdapterPowerManagement*>(this);
    else if (IsEqualGUID(InterfaceId, IID_ITimingSink))
        *Interface = static_cast<ITimingSink*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IDsdNativeMode) && m_DsdNativeSupported != 0)
        *Interface = static_cast<IDsdNativeMode*>(this);
    else
    {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // The untyped pointer can be used as IUnknown because each interface handed out begins with
    // the IUnknown methods.
    static_cast<PUNKNOWN>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

// The order matters: the tuning sizes the semaphores and the model, the configuration comes before
// the interfaces, and the filter, the endpoint names and the default rate build on those. A
// failure returns at once and leaves the clean-up to the destructor.
NTSTATUS CAdapterUsbAudio::Init(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_OBJECT FunctionalDeviceObject)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG value = 0;
    ULONG dump = 0;

    m_PhysicalDeviceObject = PhysicalDeviceObject;
    m_FunctionalDeviceObject = FunctionalDeviceObject;
    m_PowerState = PowerDeviceD0;
    ClearClientFormat(m_Render);
    ClearClientFormat(m_Capture);
    m_FirstRenderCompletion = FALSE;
    m_OutputReadyWait = FALSE;
    m_RenderRunRequested = FALSE;
    m_RenderRequestBytes = 0;
    m_ParkedRequest = NULL;
    m_FeedbackSeen = 0;
    m_ThreadRoutines.Render = RenderThreadEntry;
    m_ThreadRoutines.Capture = CaptureThreadEntry;
    m_ThreadRoutines.WaitForClockStable = WaitForClockStable;

    // Has to come before the semaphores and the model, whose sizes are taken from param2 and
    // param4.
    LoadTuning();

    // Render starts with no free slot and can collect up to param2, while capture starts with all
    // of its slots free. With the defaults that is 0 of 3 and 8 of 8.
    InitDirection(m_Render, 0, LONG(m_Tuning.param2));
    InitDirection(m_Capture, LONG(m_Tuning.param4), LONG(m_Tuning.param4));
    KeInitializeSemaphore(&m_FeedbackSemaphore, FeedbackSlots, FeedbackSlots);
    KeInitializeSpinLock(&m_RenderLock);
    KeInitializeSpinLock(&m_RenderFreeLock);
    KeInitializeSpinLock(&m_FrameSurplusLock);
    KeInitializeMutex(&m_Mutex, 0);

    // The model gets the transfers of both directions together, 3 + 8 = 11 with the defaults.
    status = m_Model.Init(PhysicalDeviceObject, m_Tuning.param2 + m_Tuning.param4);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // USB interfaces can be used only in a selected configuration, so this precedes the questions
    // about the render and capture interfaces.
    status = m_Model.SelectConfiguration();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    // A stored answer wins; without one the device is asked whether it takes the mode request.
    if (NT_SUCCESS(ReadDeviceRegistryDword(PhysicalDeviceObject, u"DSDNativeModeSupported", &value)))
        m_DsdNativeSupported = value != 0 ? 1 : 0;
    else if (NT_SUCCESS(m_Model.SetStreamingMode(StreamingModePcm)))
        m_DsdNativeSupported = 1;

    // Optional: without the value the selector stays as it is and the start goes on.
    if (NT_SUCCESS(ReadDeviceRegistryDword(PhysicalDeviceObject, u"gDumpCapture", &dump)))
        m_DumpSelector = LONG(dump);

    // Duplex needs both interfaces. A device with capture alone takes neither branch and keeps the
    // tuning it read.
    if (m_Model.GetRenderInterface() != NULL && m_Model.GetCaptureInterface() != NULL)
        m_Duplex = TRUE;
    else if (m_Model.GetRenderInterface() != NULL)
    {
        // After the render semaphore and the request pool were sized with the values read.
        m_Tuning.param1 = RenderOnlyFramesPerTransfer;
        // Three transfers of 4 frames keep 12 frames in flight, against 3 frames with the default
        // of three transfers of one frame. These numbers override the registry for such a device.
        m_Tuning.param2 = RenderOnlyTransfersInFlight;
    }

    // Until BuildFilter fills it, the description has no pins, and GetPinRecord answers NULL for
    // every id.
    RtlZeroMemory(&m_FilterDescriptor, sizeof(m_FilterDescriptor));
    status = CUsbAudioFilter(m_Model).BuildFilter(&m_FilterDescriptor);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    // The instance path is what the endpoint keys are searched by, so it is needed before
    // LocateEndpoints.
    status = LocateDeviceInstance();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    // This one status does not stop the start: the adapter goes on with the names it has, possibly
    // none. Any other failure ends Init.
    status = LocateEndpoints();
    if (status == STATUS_INVALID_DEVICE_REQUEST)
        status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status))
    {
        // Re-enumeration gives the endpoint keys a fresh chance.
        m_Model.CyclePort();
        TRACE_FAILURE_GOTO(status, Exit);
    }

    // Comes last because it may read the stored rate through the endpoint names found above.
    status = InitDefaultSampleRate();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

VOID CAdapterUsbAudio::LoadTuning()
{
    TRACE_ENTRY();
    // A negative result means the outputs may not have been written, so the defaults are set by
    // hand. Other flags only tell that a value was replaced or clamped, and the values are good to
    // use.
    if (QueryPerformanceParameters(FALSE, &m_Tuning.param1, &m_Tuning.param2, 1, 3) < 0)
    {
        m_Tuning.param1 = 1;
        m_Tuning.param2 = 3;
    }
    if (QueryPerformanceParameters(TRUE, &m_Tuning.param3, &m_Tuning.param4, 1, 8) < 0)
    {
        m_Tuning.param3 = 1;
        m_Tuning.param4 = 8;
    }
    TRACE_EXIT(STATUS_SUCCESS);
}

// Settles m_DefaultSampleRate, where 0 means that no rate is fixed. The registry value
// "initialized" tells the first start from later ones: the first takes the device's lowest rate, a
// later one the rate stored with the endpoint.
NTSTATUS CAdapterUsbAudio::InitDefaultSampleRate()
{
    TRACE_ENTRY();
    ULONG value = 0;
    ULONG minRate = 0;
    ULONG maxRate = 0;
    ULONG stored = 0;
    BOOLEAN firstStart = FALSE;
    NTSTATUS status = ReadDeviceRegistryDword(m_PhysicalDeviceObject, u"initialized", &value);

    // Only its presence counts: a value of another type or length, left by an earlier
    // install, marks a later start as well.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        firstStart = TRUE;
    else if (!NT_SUCCESS(status) && status != STATUS_OBJECT_TYPE_MISMATCH && status != STATUS_INVALID_BUFFER_SIZE)
        TRACE_FAILURE_GOTO(status, Exit);
    // The statuses let through above are answers and not errors, so they must not become the
    // result of Init.
    status = STATUS_SUCCESS;
    m_DefaultSampleRate = 0;

    if (firstStart)
    {
        // Only a device with a shared clock gets a default. One that runs 44100 to 192000 Hz
        // starts with 44100.
        if (m_Model.HasSharedClock() && NT_SUCCESS(m_Model.GetDeviceRateRange(&minRate, &maxRate)))
            m_DefaultSampleRate = minRate;
        // Makes EnsureEndpoints search again before the first rate change instead of relying on
        // the names found during this start.
        m_EndpointNamesValid = FALSE;
        // The 0 has no meaning of its own, since later starts look only at whether the value
        // exists. If it cannot be written, the start fails.
        status = WriteDeviceRegistryDword(m_PhysicalDeviceObject, u"initialized", 0);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }
    else
    {
        // The stored rate is outside input: one the device does not run leaves no default.
        if (m_Model.HasSharedClock() && NT_SUCCESS(ReadEndpointSampleRate(&stored)) &&
            NT_SUCCESS(m_Model.IsSampleRateSupported(stored)))
            m_DefaultSampleRate = stored;
        m_EndpointNamesValid = TRUE;
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// Description, formats and rates

NTSTATUS CAdapterUsbAudio::SetMiniport(PMINIPORTWAVECYCLICUSBAUDIO Miniport)
{
    // A null pointer is ignored.
    if (Miniport == NULL)
        return STATUS_SUCCESS;
    // The adapter takes no reference, so the pointer has to be withdrawn with ClearMiniport before
    // the miniport goes away. The exchange lets a reader see either the old or the new pointer,
    // never a mixture.
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_Miniport), Miniport);
    return STATUS_SUCCESS;
}

PMINIPORTWAVECYCLICUSBAUDIO CAdapterUsbAudio::GetMiniport() const
{
    // Pairs with the interlocked writes. The caller gets no reference and has to take its own if
    // the miniport could be replaced meanwhile.
    return __atomic_load_n(&m_Miniport, __ATOMIC_SEQ_CST);
}

VOID CAdapterUsbAudio::ClearMiniport(PMINIPORTWAVECYCLICUSBAUDIO Miniport)
{
    // Clears only while the adapter still names this very miniport. If B has already replaced A, a
    // late call for A changes nothing and B stays.
    InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&m_Miniport), NULL, Miniport);
}

PPCFILTER_DESCRIPTOR CAdapterUsbAudio::GetFilterDescriptor()
{
    // Points into the adapter itself, so it is valid only as long as the adapter lives and must
    // not be freed by the caller.
    return &m_FilterDescriptor;
}

FilterPinRecord* CAdapterUsbAudio::GetPinRecord(ULONG PinId)
{
    // Covers the time before the filter is built as well as an id outside the table. Valid ids run
    // from 0 to PinCount - 1.
    if (m_FilterDescriptor.Pins == NULL || PinId >= m_FilterDescriptor.PinCount)
        return NULL;
    // Each pin is a FilterPinRecord, larger than the bare descriptor, so the step is PinSize bytes
    // and not one array element: pin 2 lies 2 * PinSize bytes in. The cast does the multiplication
    // in pointer width.
    return reinterpret_cast<FilterPinRecord*>(
        const_cast<PUCHAR>(reinterpret_cast<const UCHAR*>(m_FilterDescriptor.Pins)) +
        SIZE_T(PinId) * m_FilterDescriptor.PinSize);
}

// Follows the ring of linked filter elements from the pin until it meets the pin at the USB
// streaming end, and takes the direction from that terminal. An unknown id also gives FALSE, the
// same as render, so callers check GetPinRecord first.
BOOLEAN CAdapterUsbAudio::IsCapturePin(ULONG PinId)
{
    FilterPinRecord* pin = GetPinRecord(PinId);
    if (pin == NULL)
        return FALSE;
    FilterElement* start = &pin->Element;
    FilterElement* element = start;
    do
    {
        if (element->IsPin)
        {
            CUSBAudioTerminal* terminal = FilterPinOf(element)->Terminal;
            // Directions are seen from the device: an input terminal brings data from the host
            // into it, which is render, and an output terminal sends data to the host, which is
            // capture.
            if (terminal != NULL && terminal->GetTerminalType() == TerminalTypeUsbStreaming)
                return terminal->IsInputTerminal() ? FALSE : TRUE;
        }
        // An element that was never linked has no successor, so the walk ends here instead of
        // following a null pointer. A complete ring ends on reaching its start again.
        if (element->Link.Flink == NULL)
            break;
        element = FilterElementOf(element->Link.Flink);
    } while (element != start);
    return FALSE;
}

NTSTATUS CAdapterUsbAudio::GetPinFormat(ULONG PinId, PULONG MaxChannels, PULONG MinBits, PULONG MaxBits, PULONG MinRate,
                                        PULONG MaxRate)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    // Without this check an unknown id would be answered with the render formats, because
    // IsCapturePin returns FALSE for it.
    if (GetPinRecord(PinId) == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = GetFormatCapabilities(IsCapturePin(PinId), MaxChannels, MinBits, MaxBits, MinRate, MaxRate);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::GetFormatCapabilities(BOOLEAN Capture, PULONG MaxChannels, PULONG MinBits, PULONG MaxBits,
                                                 PULONG MinRate, PULONG MaxRate)
{
    TRACE_ENTRY();
    NTSTATUS status = m_Model.GetStreamFormatRange(Capture ? 1 : 0, MaxChannels, MinBits, MaxBits, MinRate, MaxRate);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // Only the lower end moves. With a default of 48000 a device range of 44100 to 192000 is
    // reported as 48000 to 192000.
    if (m_DefaultSampleRate != 0)
        *MinRate = m_DefaultSampleRate;
    // A device with 10 channels is reported with 8; smaller counts pass unchanged.
    if (*MaxChannels > ProposedChannelsLimit)
        *MaxChannels = ProposedChannelsLimit;

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::CheckDataRange(ULONG PinId, PULONG Channels, PULONG MinBits, PULONG MaxBits, PULONG MinRate,
                                          PULONG MaxRate)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    if (GetPinRecord(PinId) == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // SetDefaultSampleRate changes the default under the same mutex, so the intersection and the
    // comparison below see one and the same rate. The wait has no timeout and needs a caller that
    // may block.
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    // The five pointers are input and output: they bring the proposed range and take back the
    // common part. With a default of 48000, a common part of 44100 to 96000 is still refused; only
    // 48000 to 48000 passes.
    status = m_Model.IntersectDataRange(IsCapturePin(PinId) ? 1 : 0, Channels, MinBits, MaxBits, MinRate, MaxRate);
    // With a default rate the device runs that rate alone.
    if (NT_SUCCESS(status) && m_DefaultSampleRate != 0 &&
        (*MinRate != m_DefaultSampleRate || *MaxRate != m_DefaultSampleRate))
        status = STATUS_NO_MATCH;
    KeReleaseMutex(&m_Mutex, FALSE);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

// Serves both a size query and the real call: null Modes only asks for the count, otherwise *Count
// brings the room in the array. The one mode reported is RAW, so a success sets *Count to 1.
NTSTATUS CAdapterUsbAudio::GetSignalProcessingModes(ULONG PinId, GUID* Modes, PULONG Count)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    FilterPinRecord* pin = NULL;

    if (Count == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    pin = GetPinRecord(PinId);
    if (pin == NULL)
    {
        *Count = 0;
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // A bridge pin is the physical end of the path, such as a jack, and carries no client stream
    // that could have a mode.
    if (pin->Descriptor.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE)
    {
        *Count = 0;
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (Modes != NULL)
    {
        // No room for even one entry: the needed count goes back with the status, so the caller
        // can repeat the call with a larger array.
        if (*Count == 0)
        {
            *Count = 1;
            status = STATUS_BUFFER_TOO_SMALL;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        Modes[0] = AUDIO_SIGNALPROCESSING_MODE_RAW;
    }
    *Count = 1;

Exit:
    TRACE_EXIT(status);
    return status;
}

// Success with a rate of 0 means that no default is fixed, not that the device lacks rates.
NTSTATUS CAdapterUsbAudio::GetDefaultSampleRate(PULONG Rate)
{
    if (Rate == NULL)
        return STATUS_INVALID_PARAMETER;
    *Rate = m_DefaultSampleRate;
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::GetSampleRateRange(PULONG MinRate, PULONG MaxRate)
{
    return m_Model.GetDeviceRateRange(MinRate, MaxRate);
}

VOID CAdapterUsbAudio::GetStreamTuning(BOOLEAN Capture, PULONG MillisecondsPerTransfer, PULONG TransfersInFlight)
{
    // param1 changes under the render lock (OutputDelay); the others only at Init.
    KLOCK_QUEUE_HANDLE handle;
    // Both values are read under one hold of the lock, so they belong together. The lock raises to
    // DISPATCH_LEVEL, so the two outputs must lie in memory that cannot be paged out.
    KeAcquireInStackQueuedSpinLock(&m_RenderLock, &handle);
    *MillisecondsPerTransfer = Capture ? m_Tuning.param3 : m_Tuning.param1;
    *TransfersInFlight = Capture ? m_Tuning.param4 : m_Tuning.param2;
    KeReleaseInStackQueuedSpinLock(&handle);
}

// Sent when the device starts and again each time it returns to D0, before the streams are
// reopened.
NTSTATUS CAdapterUsbAudio::SendDeviceStart()
{
    return m_Model.SendVendorCommand();
}

// Withdraws "Wave" but leaves the miniport pointer in the adapter; the caller decides whether to
// clear it. GetMiniport adds no reference, so the caller must keep the miniport alive meanwhile,
// as SetDefaultSampleRate does.
NTSTATUS CAdapterUsbAudio::UnregisterWave()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PMINIPORTWAVECYCLICUSBAUDIO miniport = GetMiniport();
    if (miniport == NULL)
    {
        status = STATUS_DEVICE_NOT_READY;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = miniport->UnregisterSubdevice(m_FunctionalDeviceObject);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::InstallWave()
{
    TRACE_ENTRY();
    // Serves only as a comparison after a failure. With A here, an attempt that fails before the
    // new miniport announces itself leaves A in place; one that fails after B did so finds B and
    // clears it.
    const PMINIPORTWAVECYCLICUSBAUDIO before = GetMiniport();
    PMINIPORTWAVECYCLICUSBAUDIO installed = NULL;
    NTSTATUS status = InstallWaveSubdevice(m_FunctionalDeviceObject, static_cast<IAdapterUsbAudio*>(this));
    if (!NT_SUCCESS(status))
    {
        // A pointer other than the one before names the miniport of this installation, which
        // is not registered (and may be gone with its port).
        installed = GetMiniport();
        if (installed != before)
            ClearMiniport(installed);
        TRACE_FAILURE_GOTO(status, Exit);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

// Tries a second time after a failure, with a new port and miniport, and returns the result of the
// second attempt. "Wave" must have been unregistered before.
NTSTATUS CAdapterUsbAudio::ReinstallWave()
{
    TRACE_ENTRY();
    NTSTATUS status = InstallWave();
    if (!NT_SUCCESS(status))
    {
        TRACE_FAILURE(status);
        status = InstallWave();
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

// Formats are described per miniport, so a new rate needs "Wave" withdrawn and installed afresh.
// All checks that can refuse the rate come first, while the old "Wave" still works.
NTSTATUS CAdapterUsbAudio::SetDefaultSampleRate(ULONG Rate)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    NTSTATUS unregisterStatus = STATUS_SUCCESS;
    PMINIPORTWAVECYCLICUSBAUDIO old = NULL;

    if (!m_Model.HasSharedClock())
    {
        status = STATUS_INVALID_DEVICE_REQUEST;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Success without disturbing "Wave". A Rate of 0 while no default is fixed ends here as well.
    if (Rate == m_DefaultSampleRate)
        goto Exit;
    if (!NT_SUCCESS(m_Model.IsSampleRateSupported(Rate)))
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Checked before the withdrawal, because the new rate is also written to the endpoints.
    // Whatever the search failed with, the caller sees STATUS_DEVICE_NOT_READY.
    if (!NT_SUCCESS(EnsureEndpoints()))
    {
        status = STATUS_DEVICE_NOT_READY;
        TRACE_FAILURE_GOTO(status, Exit);
    }

    // Held over the whole exchange. A kernel mutex can be taken again by the thread that owns it,
    // so a call that comes back into the adapter on this thread does not block on it.
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    old = GetMiniport();
    if (old == NULL)
    {
        KeReleaseMutex(&m_Mutex, FALSE);
        status = STATUS_DEVICE_NOT_READY;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // The old miniport stays alive and installed in the adapter until the new one has taken
    // its place (its Init calls SetMiniport), so a caller that read the pointer always holds a
    // live miniport.
    old->AddRef();
    unregisterStatus = UnregisterWave();
    if (NT_SUCCESS(unregisterStatus))
    {
        // Set before the reinstallation, so that the new miniport already gets the new rate when
        // it asks the adapter for formats.
        m_DefaultSampleRate = Rate;
        WriteEndpointSampleRate(Rate);
        if (!NT_SUCCESS(ReinstallWave()))
        {
            // Nothing replaced the withdrawn miniport: no one may call it any more.
            ClearMiniport(old);
        }
    }
    // Otherwise the old "Wave" may still be registered, and a second one is not installed
    // beside it: the adapter keeps the old miniport, the old default rate and the endpoints'
    // formats. The outcome stays success, as the withdrawal and the reinstallation do not
    // change it.
    old->Release();
    KeReleaseMutex(&m_Mutex, FALSE);

Exit:
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// DSD, power and timing

NTSTATUS CAdapterUsbAudio::SetDsdMode(USHORT Mode)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN reopenRender = FALSE;
    AudioStreamingInterface* render = NULL;

    if (m_DsdNativeSupported == 0)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Held across the switch: no stream starts or changes format while the device changes mode.
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    // Asking for the present mode succeeds without stopping a stream.
    if (Mode == m_Model.GetStreamingMode())
    {
        KeReleaseMutex(&m_Mutex, FALSE);
        goto Exit;
    }
    // The mode belongs to the whole device, so both directions have to stop, not just render.
    WaitForStopStreamThread(TRUE);
    WaitForStopStreamThread(FALSE);
    render = m_Model.GetRenderInterface();
    // Alternate setting 0 of a streaming interface carries no data, so another number means that
    // the interface is open. Only an open one is closed for the switch and opened again.
    reopenRender = render != NULL && render->CurrentAlternate != 0 &&
                   m_Model.GetDeviceDescriptor()->idVendor != VendorKeepsRenderSelected;
    if (reopenRender)
        CloseStreamInterface(FALSE);
    // A failure does not jump to Exit: the render interface still has to be reopened and the mutex
    // released. The caller gets this status either way.
    status = m_Model.SetStreamingMode(Mode);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    if (reopenRender)
        OpenStreamInterface(FALSE);
    KeReleaseMutex(&m_Mutex, FALSE);

Exit:
    TRACE_EXIT(status);
    return status;
}

void CAdapterUsbAudio::PowerChangeState(POWER_STATE NewState)
{
    TRACE_ENTRY();
    const DEVICE_POWER_STATE state = NewState.DeviceState;
    // The adapter starts out in D0, so a first notice of D0 does nothing. Repeated notices of one
    // state are dropped too.
    if (state == m_PowerState)
        goto Exit;
    if (state == PowerDeviceD0)
    {
        // The return to D0 rebuilds the device step by step: close both interfaces, send the start
        // request, restore the streaming mode, then reopen what was streaming. The mutex keeps
        // rate and mode changes out until this is done.
        KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
        m_PowerState = state;
        // The device may have lost its settings while powered down, so both interfaces are closed
        // first and a running stream selects its setting afresh below.
        CloseStreamInterface(FALSE);
        CloseStreamInterface(TRUE);
        SendDeviceStart();
        if (m_DsdNativeSupported != 0)
            m_Model.RestoreStreamingMode();
        // A running (or paused) stream goes on where it was: its interface is opened again.
        if (StreamThreadRuns(FALSE))
            OpenStreamInterface(FALSE);
        if (StreamThreadRuns(TRUE))
            OpenStreamInterface(TRUE);
        KeReleaseMutex(&m_Mutex, FALSE);
    }
    else if (state >= PowerDeviceD1 && state <= PowerDeviceD3)
        m_PowerState = state;

Exit:
    TRACE_EXIT(STATUS_SUCCESS);
}

// Agrees to every proposed state; the work is done in PowerChangeState once the change really
// happens.
NTSTATUS CAdapterUsbAudio::QueryPowerChangeState(POWER_STATE NewStateQuery)
{
    (void)NewStateQuery;
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)
{
    // Tells the system that the device may be unplugged without being stopped first, as is normal
    // for USB.
    PowerDeviceCaps->SurpriseRemovalOK = 1;
    return STATUS_SUCCESS;
}

BOOLEAN CAdapterUsbAudio::OnPosition(ULONGLONG Milliseconds, ULONG Position)
{
    (void)Milliseconds;
    (void)Position;
    // The adapter does not act on positions reported through the timing interface and gives this
    // one answer to all of them.
    return FALSE;
}

// ---------------------------------------------------------------------------------------
// Endpoint registry

NTSTATUS CAdapterUsbAudio::LocateDeviceInstance()
{
    TRACE_ENTRY();
    // The path stays in the adapter for its lifetime, so LocateEndpoints can be repeated later
    // without asking the device again.
    NTSTATUS status = GetDeviceInstancePath(&m_InstancePath, m_PhysicalDeviceObject);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::LocateEndpoints()
{
    TRACE_ENTRY();
    // The other methods read a length of 0 as "no such endpoint". Clearing both first keeps a name
    // from an earlier search from surviving a new one that finds less.
    m_RenderEndpointName.Length = 0;
    m_CaptureEndpointName.Length = 0;
    NTSTATUS status = FindEndpointKeys(&m_RenderEndpointName, &m_CaptureEndpointName, &m_InstancePath);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::ReadEndpointSampleRate(PULONG Rate)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    if (Rate == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // One rate stands for both directions, so the render endpoint is asked alone if there is one,
    // and capture only in its absence. With neither the caller gets STATUS_INVALID_DEVICE_REQUEST.
    if (m_RenderEndpointName.Length != 0)
        status = GetEndpointSampleRate(EndpointFlowRender, &m_RenderEndpointName, Rate);
    else if (m_CaptureEndpointName.Length != 0)
        status = GetEndpointSampleRate(EndpointFlowCapture, &m_CaptureEndpointName, Rate);
    else
        status = STATUS_INVALID_DEVICE_REQUEST;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::EnsureEndpoints()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    if (m_EndpointNamesValid)
        goto Exit;
    status = LocateEndpoints();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // Set only after a successful search, so a failed one is repeated at the next call.
    m_EndpointNamesValid = TRUE;

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CAdapterUsbAudio::WriteEndpointSampleRate(ULONG Rate)
{
    TRACE_ENTRY();
    // Stays in place when neither endpoint has a name, so writing nothing is reported as a
    // failure.
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (m_RenderEndpointName.Length != 0)
    {
        // Render goes first, and a failure here leaves the capture endpoint with its former rate.
        status = SetEndpointSampleRate(EndpointFlowRender, &m_RenderEndpointName, Rate);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }
    if (m_CaptureEndpointName.Length != 0)
    {
        status = SetEndpointSampleRate(EndpointFlowCapture, &m_CaptureEndpointName, Rate);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }
    if (status == STATUS_INVALID_DEVICE_REQUEST)
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}
