// Pin instances: creation on a filter handle, the pin object's life, the Connection
// properties the port serves for a pin and the routing of the rest to the pin's table.
#include "platform/km/kthread.h"
#include "platform/km/object_manager.h"
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/filter_file.h"
#include "platform/portcls/port_class.h"
#include "platform/portcls/port_wave_cyclic.h"
#include "platform/portcls/portcls_trace.h"

#include <cstring>

namespace platform::portcls
{

namespace
{

constexpr GUID kGuidNull = DEFINE_GUID_VALUE(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

// The body of a pin handle's object. It holds a reference on its filter's object (and so the
// port's use, the device record and the device object) and the references NewStream handed
// over; a GetPinStream view holds this object.
struct PinFile
{
    FilterFile* filter;
    ULONG pinId;
    bool capture;
    PMINIPORTWAVECYCLICSTREAM stream;
    PDMACHANNEL dmaChannel;
    PSERVICEGROUP serviceGroup; // may be NULL
    // Serialises the Connection requests (they call into the stream, which may wait); it
    // guards state and format.
    KMUTEX lock;
    KSSTATE state;
    PKSDATAFORMAT format; // pool copy ("PcDf"), the one the stream was last given
};

template <class T> const T* Element(const T* base, ULONG size, ULONG index)
{
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) + static_cast<size_t>(size) * index);
}

void CountLocked(std::vector<ULONG>& counts, ULONG pinId, LONG delta)
{
    if (counts.size() <= pinId)
        counts.resize(pinId + 1, 0);
    counts[pinId] += delta;
}

ULONG CountOfLocked(const std::vector<ULONG>& counts, ULONG pinId)
{
    return pinId < counts.size() ? counts[pinId] : 0;
}

void DeletePinFile(PVOID body)
{
    auto* pin = static_cast<PinFile*>(body);
    // Windows' port lets go of the stream last: the group and the DMA channel belong to it,
    // and the stream's destructor (which steps the stream down itself) may still use them.
    if (pin->serviceGroup != nullptr)
        pin->serviceGroup->Release();
    if (pin->dmaChannel != nullptr)
        pin->dmaChannel->Release();
    if (pin->stream != nullptr)
        pin->stream->Release();
    if (pin->format != nullptr)
        ExFreePoolWithTag(pin->format, kFormatTag);
    {
        std::lock_guard guard(PortClassLock());
        CountLocked(pin->filter->pinInstances, pin->pinId, -1);
        CountLocked(pin->filter->port->PinInstancesLocked(), pin->pinId, -1);
    }
    ObDereferenceObject(pin->filter);
}

_OBJECT_TYPE g_pinFileType = {
    "File",
    {0x0001 | SYNCHRONIZE, 0x0002 | SYNCHRONIZE, SYNCHRONIZE, STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3},
    STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3,
    DeletePinFile,
};

bool SameIdentifier(const KSIDENTIFIER& a, const KSIDENTIFIER& b)
{
    return IsEqualGUID(a.Set, b.Set) && a.Id == b.Id;
}

// The connect's interface and medium against the pin's lists; a pin that declares none takes
// the standard one.
bool OffersIdentifier(const KSIDENTIFIER* list, ULONG count, const GUID& standardSet, const KSIDENTIFIER& wanted)
{
    if (count == 0)
        return IsEqualGUID(wanted.Set, standardSet) && wanted.Id == 0;
    for (ULONG i = 0; i < count; ++i)
        if (SameIdentifier(list[i], wanted))
            return true;
    return false;
}

bool Matches(const GUID& range, const GUID& format)
{
    return IsEqualGUID(range, kGuidNull) || IsEqualGUID(range, format);
}

bool IsDeviceGone(FilterFile* file)
{
    std::lock_guard guard(PortClassLock());
    return file->device->GoneLocked();
}

KPROCESSOR_MODE CallerMode()
{
    return platform::km::CurrentProcess().IsSystem() ? KernelMode : UserMode;
}

NTSTATUS PinState(PinFile* pin, ULONG verb, void* value, ULONG valueBytes, ULONG* bytesReturned)
{
    if (verb == KSPROPERTY_TYPE_GET)
        return Answer(sizeof(KSSTATE), value, valueBytes, bytesReturned,
                      [&](UCHAR* out) { std::memcpy(out, &pin->state, sizeof(KSSTATE)); });
    if (valueBytes < sizeof(KSSTATE))
        return STATUS_BUFFER_TOO_SMALL;
    ULONG raw = 0; // read as a number: the caller's bytes need not name a state
    std::memcpy(&raw, value, sizeof(raw));
    if (raw > KSSTATE_RUN)
        return STATUS_INVALID_PARAMETER;
    const auto wanted = static_cast<KSSTATE>(raw);
    if (wanted == pin->state)
        return STATUS_SUCCESS; // no change reaches the stream
    const NTSTATUS status = pin->stream->SetState(wanted);
    if (NT_SUCCESS(status))
        pin->state = wanted;
    return status;
}

NTSTATUS PinDataFormat(PinFile* pin, const PCPIN_DESCRIPTOR& descriptor, ULONG verb, void* value, ULONG valueBytes,
                       ULONG* bytesReturned)
{
    if (verb == KSPROPERTY_TYPE_GET)
        return Answer(pin->format->FormatSize, value, valueBytes, bytesReturned,
                      [&](UCHAR* out) { std::memcpy(out, pin->format, pin->format->FormatSize); });
    PKSDATAFORMAT copy = nullptr;
    NTSTATUS status = CaptureFormat(descriptor, value, valueBytes, &copy);
    if (!NT_SUCCESS(status))
        return status;
    status = pin->stream->SetFormat(copy);
    if (!NT_SUCCESS(status))
    {
        ExFreePoolWithTag(copy, kFormatTag);
        return status;
    }
    ExFreePoolWithTag(pin->format, kFormatTag);
    pin->format = copy;
    return STATUS_SUCCESS;
}

// The checks of a captured format against the pin's ranges; `bytes` is the length captured.
NTSTATUS CheckFormat(const PCPIN_DESCRIPTOR& pin, const KSDATAFORMAT& format, ULONG bytes)
{
    if (format.FormatSize < sizeof(KSDATAFORMAT))
        return STATUS_INVALID_PARAMETER;
    if (format.FormatSize > bytes)
        return STATUS_BUFFER_TOO_SMALL;
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    for (ULONG i = 0; i < ks.DataRangesCount; ++i)
    {
        const KSDATARANGE* range = ks.DataRanges[i];
        if (Matches(range->MajorFormat, format.MajorFormat) && Matches(range->SubFormat, format.SubFormat) &&
            Matches(range->Specifier, format.Specifier))
            return STATUS_SUCCESS;
        if (range->Flags & KSDATARANGE_ATTRIBUTES)
            ++i; // the attribute list, not a range
    }
    return STATUS_NO_MATCH;
}

} // namespace

POBJECT_TYPE PinFileType()
{
    return &g_pinFileType;
}

NTSTATUS CaptureFormat(const PCPIN_DESCRIPTOR& pin, const void* format, ULONG formatBytes, PKSDATAFORMAT* copy)
{
    *copy = nullptr;
    if (format == nullptr || formatBytes < sizeof(KSDATAFORMAT))
        return STATUS_BUFFER_TOO_SMALL;
    // The one read of the caller's buffer: everything below looks at the pool copy only.
    auto* captured = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPool, formatBytes, kFormatTag));
    if (captured == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(captured, format, formatBytes);
    NTSTATUS status = CheckFormat(pin, *captured, formatBytes);
    if (NT_SUCCESS(status) && captured->FormatSize < formatBytes)
    {
        // Bytes past FormatSize are not the format's: the copy the stream gets is FormatSize
        // long, as the driver trusts.
        auto* exact = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPool, captured->FormatSize, kFormatTag));
        if (exact == nullptr)
            status = STATUS_INSUFFICIENT_RESOURCES;
        else
        {
            std::memcpy(exact, captured, captured->FormatSize);
            ExFreePoolWithTag(captured, kFormatTag);
            captured = exact;
        }
    }
    if (!NT_SUCCESS(status))
    {
        ExFreePoolWithTag(captured, kFormatTag);
        return status;
    }
    *copy = captured;
    return STATUS_SUCCESS;
}

NTSTATUS CreatePin(HANDLE filter, const void* connect, ULONG connectBytes, ACCESS_MASK desiredAccess, PHANDLE pin)
{
    TRACE_ENTRY();
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "CreatePin");
    if (pin == nullptr)
    {
        TRACE_FAILURE(STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    *pin = nullptr;
    if (connect == nullptr)
        connectBytes = 0;

    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(filter, 0, FilterFileType(), CallerMode(), &object, nullptr);
    if (!NT_SUCCESS(status))
    {
        TRACE_FAILURE(status);
        return status;
    }
    auto* file = static_cast<FilterFile*>(object);
    CPortWaveCyclic* port = file->port;
    const PCFILTER_DESCRIPTOR* description = port->Description();
    const PCPIN_DESCRIPTOR* descriptor = nullptr;
    KSPIN_CONNECT request{};
    PKSDATAFORMAT format = nullptr;
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dmaChannel = nullptr;
    PSERVICEGROUP serviceGroup = nullptr;
    bool counted = false;
    bool capture = false;
    PinFile* body = nullptr;

    if (IsDeviceGone(file) || port->Miniport() == nullptr || description == nullptr)
    {
        status = STATUS_DEVICE_REMOVED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (connectBytes < sizeof(KSPIN_CONNECT))
    {
        status = STATUS_BUFFER_TOO_SMALL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    std::memcpy(&request, connect, sizeof(request));
    if (request.PinId >= description->PinCount)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    descriptor = Element(description->Pins, description->PinSize, request.PinId);
    if (!OffersIdentifier(descriptor->KsPinDescriptor.Interfaces, descriptor->KsPinDescriptor.InterfacesCount,
                          KSINTERFACESETID_Standard, request.Interface) ||
        !OffersIdentifier(descriptor->KsPinDescriptor.Mediums, descriptor->KsPinDescriptor.MediumsCount,
                          KSMEDIUMSETID_Standard, request.Medium))
    {
        status = STATUS_NO_MATCH;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = CaptureFormat(*descriptor, static_cast<const char*>(connect) + sizeof(KSPIN_CONNECT),
                           connectBytes - sizeof(KSPIN_CONNECT), &format);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    {
        std::lock_guard guard(PortClassLock());
        std::vector<ULONG>& global = port->PinInstancesLocked();
        if (CountOfLocked(file->pinInstances, request.PinId) < descriptor->MaxFilterInstanceCount &&
            CountOfLocked(global, request.PinId) < descriptor->MaxGlobalInstanceCount)
        {
            CountLocked(file->pinInstances, request.PinId, 1);
            CountLocked(global, request.PinId, 1);
            counted = true;
        }
    }
    if (!counted)
    {
        status = STATUS_INVALID_DEVICE_REQUEST;
        TRACE_FAILURE_GOTO(status, Exit);
    }

    capture = descriptor->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    status = port->Miniport()->NewStream(&stream, nullptr, NonPagedPool, request.PinId, capture, format, &dmaChannel,
                                         &serviceGroup);
    if (!NT_SUCCESS(status))
    {
        // A refusing miniport hands nothing over.
        stream = nullptr;
        dmaChannel = nullptr;
        serviceGroup = nullptr;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (stream == nullptr || dmaChannel == nullptr)
    {
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }

    // From here the object owns everything: its delete routine releases it.
    body = platform::km::CreateObject<PinFile>(&g_pinFileType);
    ObReferenceObject(file);
    body->filter = file;
    body->pinId = request.PinId;
    body->capture = capture;
    body->stream = stream;
    body->dmaChannel = dmaChannel;
    body->serviceGroup = serviceGroup;
    KeInitializeMutex(&body->lock, 0);
    body->state = KSSTATE_STOP;
    body->format = format;
    stream = nullptr;
    dmaChannel = nullptr;
    serviceGroup = nullptr;
    format = nullptr;
    counted = false;
    status = platform::km::CurrentProcess().InsertHandle(
        body, platform::km::MapGenericAccess(&g_pinFileType, desiredAccess), pin);
    ObDereferenceObject(body);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    if (serviceGroup != nullptr)
        serviceGroup->Release();
    if (dmaChannel != nullptr)
        dmaChannel->Release();
    if (stream != nullptr)
        stream->Release();
    if (format != nullptr)
        ExFreePoolWithTag(format, kFormatTag);
    if (counted)
    {
        std::lock_guard guard(PortClassLock());
        CountLocked(file->pinInstances, request.PinId, -1);
        CountLocked(port->PinInstancesLocked(), request.PinId, -1);
    }
    ObDereferenceObject(object);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS GetPinStream(HANDLE pin, PinStream* view)
{
    if (view == nullptr)
        return STATUS_INVALID_PARAMETER;
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(pin, 0, PinFileType(), CallerMode(), &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    auto* body = static_cast<PinFile*>(object);
    view->pinId = body->pinId;
    view->capture = body->capture;
    view->port = body->filter->port;
    view->stream = body->stream;
    view->dmaChannel = body->dmaChannel;
    view->serviceGroup = body->serviceGroup;
    view->hold = std::shared_ptr<void>(object, [](void* held) { ObDereferenceObject(held); });
    return STATUS_SUCCESS;
}

NTSTATUS SendPinProperty(PVOID object, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                         ULONG* bytesReturned)
{
    auto* pin = static_cast<PinFile*>(object);
    FilterFile* file = pin->filter;
    CPortWaveCyclic* port = file->port;
    // As for filters: after a surprise removal or a removal nothing reaches the driver. The
    // filter's use keeps the miniport and the description otherwise.
    if (IsDeviceGone(file) || port->Miniport() == nullptr || port->Description() == nullptr)
        return STATUS_DEVICE_REMOVED;

    const auto* request = static_cast<const KSPROPERTY*>(property);
    const ULONG verb = request->Flags & ~(ULONG)KSPROPERTY_TYPE_TOPOLOGY;
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT)
        return STATUS_INVALID_PARAMETER;
    const PCFILTER_DESCRIPTOR* description = port->Description();
    const PCPIN_DESCRIPTOR& descriptor = *Element(description->Pins, description->PinSize, pin->pinId);

    const bool topology = (request->Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
    if (!topology && IsEqualGUID(request->Set, KSPROPSETID_Connection) &&
        (request->Id == KSPROPERTY_CONNECTION_STATE || request->Id == KSPROPERTY_CONNECTION_DATAFORMAT))
    {
        if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
            return STATUS_INVALID_DEVICE_REQUEST;
        KeWaitForSingleObject(&pin->lock, Executive, KernelMode, FALSE, nullptr);
        const NTSTATUS status = request->Id == KSPROPERTY_CONNECTION_STATE
                                    ? PinState(pin, verb, value, valueBytes, bytesReturned)
                                    : PinDataFormat(pin, descriptor, verb, value, valueBytes, bytesReturned);
        KeReleaseMutex(&pin->lock, FALSE);
        return status;
    }

    // Everything else is the driver's: the pin's table, or for a node request the node's,
    // with the stream as MinorTarget.
    const PCAUTOMATION_TABLE* table = descriptor.AutomationTable;
    ULONG node = MAXULONG;
    ULONG headerBytes = sizeof(KSPROPERTY);
    if (topology)
    {
        if (propertyBytes < sizeof(KSP_NODE))
            return STATUS_INVALID_BUFFER_SIZE;
        node = static_cast<const KSP_NODE*>(property)->NodeId;
        if (node >= description->NodeCount)
            return STATUS_INVALID_PARAMETER;
        table = Element(description->Nodes, description->NodeSize, node)->AutomationTable;
        headerBytes = sizeof(KSP_NODE);
    }
    return RouteToTable(table, port->Miniport(), pin->stream, node, property, propertyBytes, headerBytes, value,
                        valueBytes, bytesReturned);
}

} // namespace platform::portcls
