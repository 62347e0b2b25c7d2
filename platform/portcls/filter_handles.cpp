// Control side: listing a device's subdevices, filter handles opened by symbolic link, and
// property requests routed by the filter description's automation tables (pin handles go to
// pin_handles.cpp, the port's own filter answers to pin_properties.cpp).
#include "platform/km/device_nodes.h"
#include "platform/km/io_manager.h"
#include "platform/km/kthread.h"
#include "platform/km/object_manager.h"
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/filter_file.h"
#include "platform/portcls/notify_hook.h"
#include "platform/portcls/port_class.h"
#include "platform/portcls/port_wave_cyclic.h"
#include "platform/portcls/portcls_trace.h"

#include <climits>
#include <cstring>

namespace platform::portcls
{

namespace
{

// Runs when the last reference to a filter object goes and gives back each hold OpenFilter took:
// the port's use and reference, the record's filter count, the device object reference and the
// record reference. The body must have all three pointers filled in by then, since none is tested
// for null.
void DeleteFilterFile(PVOID body)
{
    auto* file = static_cast<FilterFile*>(body);
    file->port->EndUse();
    file->port->Release();
    bool last = false;
    {
        // The count changes under the same lock that OpenFilter holds when it adds a filter, so an
        // open and a final close cannot interleave. The result is kept so that the hook can be
        // called after the lock is dropped.
        std::lock_guard guard(PortClassLock());
        last = file->device->RemoveFilterLocked();
    }
    platform::km::DereferenceDeviceObject(file->fdo);
    // The device pointer is read out first because the record may not outlive the Release that
    // follows, and the hook still needs it.
    PDEVICE_OBJECT pdo = file->device->Pdo();
    file->device->Release();
    if (last)
        CallFiltersClosedHook(pdo);
}

// The address of this object identifies filter handles: SendProperty compares an object's type
// pointer with it before casting the body to FilterFile. DeleteFilterFile is reached through the
// last member.
_OBJECT_TYPE g_filterFileType = {
    "File",
    {0x0001 | SYNCHRONIZE, 0x0002 | SYNCHRONIZE, SYNCHRONIZE, STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3},
    STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3,
    DeleteFilterFile,
};

// Works one UTF-16 unit at a time, so the length never changes and CanonicalLink can rely on fixed
// prefix positions.
std::u16string Upcased(std::u16string_view text)
{
    std::u16string upper(text);
    for (char16_t& c : upper)
        c = RtlUpcaseUnicodeChar(c);
    return upper;
}

// "\\?\..." (user mode) and "\??\..." (the kernel's form) name the same link.
std::u16string CanonicalLink(std::u16string_view link)
{
    std::u16string upper = Upcased(link);
    if (upper.size() >= 4 && upper.compare(0, 4, u"\\\\?\\") == 0)
        upper.replace(0, 4, u"\\??\\");
    return upper;
}

// Length counts bytes, not characters, so 8 bytes give 4 characters. The count alone bounds the
// copy, and the buffer needs no terminating null.
std::u16string FromCounted(const UNICODE_STRING& text)
{
    return std::u16string(text.Buffer, text.Length / sizeof(WCHAR));
}

// Steps by the size the description states rather than sizeof(T), so a driver may use larger
// entries that begin with T. With size 40, index 2 lies 80 bytes in. The index is not checked
// here; callers compare it with the count first.
template <class T> const T* Element(const T* base, ULONG size, ULONG index)
{
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) + static_cast<size_t>(size) * index);
}

// Returns the first entry matching both set and id, so a later duplicate is never reached. A null
// table and an empty one both give null, which RouteToTable turns into STATUS_NOT_FOUND.
const PCPROPERTY_ITEM* FindItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id)
{
    if (table == nullptr)
        return nullptr;
    for (ULONG i = 0; i < table->PropertyCount; ++i)
    {
        const PCPROPERTY_ITEM* item = Element(table->Properties, table->PropertyItemSize, i);
        if (IsEqualGUID(*item->Set, set) && item->Id == id)
            return item;
    }
    return nullptr;
}

// Owns one pool block and frees it on every way out of the enclosing scope. Allocate is to be
// called once per object, because a second block would replace the pointer to the first.
struct PoolBuffer
{
    PVOID data = nullptr;
    ~PoolBuffer()
    {
        if (data != nullptr)
            ExFreePoolWithTag(data, kPropertyTag);
    }
    // TRUE for 0 bytes (no buffer) or when pool gave them.
    bool Allocate(ULONG bytes)
    {
        if (bytes == 0)
            return true;
        data = ExAllocatePoolWithTag(NonPagedPool, bytes, kPropertyTag);
        return data != nullptr;
    }
};

// Picks the automation table for a filter request: the filter's own, or a node's when the topology
// flag is set. The caller has already checked that the header is complete and that the port still
// has a description.
NTSTATUS RouteProperty(CPortWaveCyclic* port, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                       ULONG* bytesReturned)
{
    const auto* request = static_cast<const KSPROPERTY*>(property);
    // With the topology bit removed, the flags must equal exactly one verb. GET and SET together,
    // 1 | 2 = 3, match none of them and are refused.
    const ULONG verb = request->Flags & ~(ULONG)KSPROPERTY_TYPE_TOPOLOGY;
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT)
        return STATUS_INVALID_PARAMETER;

    const PCFILTER_DESCRIPTOR* description = port->Description();
    const PCAUTOMATION_TABLE* table = description->AutomationTable;
    ULONG node = MAXULONG; // Windows' ULONG_MAX: no node
    ULONG headerBytes = sizeof(KSPROPERTY);
    if (request->Flags & KSPROPERTY_TYPE_TOPOLOGY)
    {
        // The node id lies beyond the plain KSPROPERTY header, so the longer length is checked
        // before it is read.
        if (propertyBytes < sizeof(KSP_NODE))
            return STATUS_INVALID_BUFFER_SIZE;
        node = static_cast<const KSP_NODE*>(property)->NodeId;
        // This is the bounds check Element relies on. With 3 nodes, ids 0 to 2 pass and 3 is
        // refused.
        if (node >= description->NodeCount)
            return STATUS_INVALID_PARAMETER;
        table = Element(description->Nodes, description->NodeSize, node)->AutomationTable;
        headerBytes = sizeof(KSP_NODE);
    }
    return RouteToTable(table, port->Miniport(), nullptr, node, property, propertyBytes, headerBytes, value, valueBytes,
                        bytesReturned);
}

} // namespace

POBJECT_TYPE FilterFileType()
{
    return &g_filterFileType;
}

// Shared by filter and pin requests, which differ in their targets and table. propertyBytes must
// be at least headerBytes, or the unsigned subtraction for the instance size would wrap.
NTSTATUS RouteToTable(const PCAUTOMATION_TABLE* table, PUNKNOWN majorTarget, PUNKNOWN minorTarget, ULONG node,
                      const void* property, ULONG propertyBytes, ULONG headerBytes, void* value, ULONG valueBytes,
                      ULONG* bytesReturned)
{
    const auto* request = static_cast<const KSPROPERTY*>(property);
    const ULONG verb = request->Flags & ~(ULONG)KSPROPERTY_TYPE_TOPOLOGY;
    const PCPROPERTY_ITEM* item = FindItem(table, request->Set, request->Id);
    if (item == nullptr)
        return STATUS_NOT_FOUND;
    // An item that exists but does not list the verb, or has no handler, gets a different status
    // from an unknown property, so callers can tell the two apart.
    if ((item->Flags & verb) == 0 || item->Handler == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;

    // The handler works on pool copies, as it would on the request's system buffers.
    const ULONG instanceBytes = propertyBytes - headerBytes;
    // Both blocks are freed when this function returns, so a handler may not keep Instance or
    // Value pointers past its call. With no bytes to copy, the pointer stays null and the size is
    // 0.
    PoolBuffer instance;
    PoolBuffer copy;
    if (!instance.Allocate(instanceBytes) || !copy.Allocate(valueBytes))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (instanceBytes != 0)
        std::memcpy(instance.data, static_cast<const char*>(property) + headerBytes, instanceBytes);
    // The value is copied in for every verb, GET included, so the handler sees what the caller's
    // buffer held.
    if (valueBytes != 0)
        std::memcpy(copy.data, value, valueBytes);

    PCPROPERTY_REQUEST pcRequest{};
    pcRequest.MajorTarget = majorTarget;
    pcRequest.MinorTarget = minorTarget;
    pcRequest.Node = node;
    pcRequest.PropertyItem = item;
    // The full flags are passed on, topology bit included, not the stripped verb used for the
    // checks above.
    pcRequest.Verb = request->Flags;
    pcRequest.InstanceSize = instanceBytes;
    pcRequest.Instance = instance.data;
    pcRequest.ValueSize = valueBytes;
    pcRequest.Value = copy.data;
    pcRequest.Irp = nullptr;
    NTSTATUS status = item->Handler(&pcRequest);
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "a property handler's return");

    *bytesReturned = pcRequest.ValueSize;
    // The handler may change ValueSize, so the copy is limited to the caller's buffer: if it
    // reports 16 for a 4-byte buffer, 4 bytes are copied. STATUS_BUFFER_OVERFLOW is not a success
    // code, so a size query returns the size without data.
    if (NT_SUCCESS(status) && valueBytes != 0)
        std::memcpy(value, copy.data, pcRequest.ValueSize < valueBytes ? pcRequest.ValueSize : valueBytes);
    return status;
}

// Takes a snapshot under the lock; an unknown device gives an empty list. Each entry's description
// pins its port until the last copy of that shared pointer goes, which can be long after this
// call.
std::vector<SubdeviceInfo> ListSubdevices(PDEVICE_OBJECT device)
{
    std::vector<SubdeviceInfo> infos;
    AdapterDevice* adapter = AdapterDevice::Find(device, true);
    if (adapter == nullptr)
        return infos;
    {
        std::lock_guard guard(PortClassLock());
        for (const AdapterDevice::Subdevice& entry : adapter->SubdevicesLocked())
        {
            SubdeviceInfo info;
            info.name = entry.name;
            info.symbolicLink = FromCounted(entry.symbolicLink);
            info.enabled = entry.enabled;
            info.port = entry.port;
            // A use keeps the description; the shared pointer gives it back.
            CPortWaveCyclic* port = entry.port;
            // The reference and the use are taken before the lock is dropped, while the entry is
            // still in the list. The deleter returns them in reverse order and ignores its
            // argument, since the description is not its to free; it runs even for a null
            // description.
            port->AddRef();
            port->BeginUseLocked();
            infos.push_back(std::move(info));
            infos.back().description = std::shared_ptr<const PCFILTER_DESCRIPTOR>(port->Description(), [port](auto*) {
                port->EndUse();
                port->Release();
            });
        }
    }
    adapter->Release();
    return infos;
}

// Turns a symbolic link into a filter handle in two stages: find an enabled subdevice and take all
// holds under the lock, then hand them to a new object whose delete routine returns them.
NTSTATUS OpenFilter(std::u16string_view symbolicLink, ACCESS_MASK desiredAccess, PHANDLE filter)
{
    TRACE_ENTRY();
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "OpenFilter");
    if (filter == nullptr)
        return STATUS_INVALID_PARAMETER;
    *filter = nullptr;
    const std::u16string wanted = CanonicalLink(symbolicLink);

    // Find the subdevice among the devices of the running machine: a use of its port, and the
    // references and the count the filter object holds.
    CPortWaveCyclic* port = nullptr;
    AdapterDevice* owner = nullptr;
    // This status stands unless a match is found on a device that refuses new filters. A disabled
    // subdevice is therefore reported as not found.
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    for (const platform::km::DeviceInterface& candidate : platform::km::GetDeviceInterfaces())
    {
        if (CanonicalLink(candidate.symbolicLink) != wanted)
            continue;
        AdapterDevice* device = AdapterDevice::Find(candidate.pdo, true);
        if (device == nullptr)
            continue;
        {
            std::lock_guard guard(PortClassLock());
            for (const AdapterDevice::Subdevice& entry : device->SubdevicesLocked())
            {
                // The link is compared again per entry because a device can have several
                // subdevices, and the interface match only identified the device.
                if (!entry.enabled || CanonicalLink(FromCounted(entry.symbolicLink)) != wanted)
                    continue;
                if (!device->AddFilterLocked())
                {
                    status = STATUS_DELETE_PENDING;
                    // This leaves only the inner loop. The status test after the record's release
                    // ends the outer search, so no further device is tried.
                    break;
                }
                port = entry.port;
                port->AddRef();
                port->BeginUseLocked();
                // The device object is there while the record is not removed.
                InterlockedIncrement(&device->Fdo()->ReferenceCount);
                break;
            }
        }
        if (port != nullptr)
        {
            owner = device; // the record's reference goes to the filter object
            break;
        }
        // Reached only when this device supplied no port, so the reference from Find is returned
        // before moving on.
        device->Release();
        if (status == STATUS_DELETE_PENDING)
            break;
    }
    if (port == nullptr)
    {
        TRACE_FAILURE(status);
        return status;
    }

    // The object's delete routine drops what it holds; the handle holds the object.
    auto* file = platform::km::CreateObject<FilterFile>(&g_filterFileType);
    // All three pointers are set before anything can drop the object, because DeleteFilterFile
    // uses each of them.
    file->port = port;
    file->device = owner;
    file->fdo = owner->Fdo();
    const ACCESS_MASK granted = platform::km::MapGenericAccess(&g_filterFileType, desiredAccess);
    status = platform::km::CurrentProcess().InsertHandle(file, granted, filter);
    // Drops the creator's reference. After a successful insert the handle keeps the object alive;
    // after a failed one this is the last reference, so the delete routine undoes every hold and
    // no separate cleanup is needed.
    ObDereferenceObject(file);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// Closing the handle does not necessarily delete the filter at once: a request in progress holds
// its own reference, and the holds are returned when that one goes too.
NTSTATUS CloseFilter(HANDLE filter)
{
    return ZwClose(filter);
}

// The count is a snapshot and may change once the lock is released. Zero means either no open
// filters or a device with no record.
ULONG OpenFilterCount(PDEVICE_OBJECT device)
{
    AdapterDevice* adapter = AdapterDevice::Find(device, true);
    if (adapter == nullptr)
        return 0;
    ULONG count = 0;
    {
        std::lock_guard guard(PortClassLock());
        count = adapter->OpenFiltersLocked();
    }
    adapter->Release();
    return count;
}

// Serves both filter and pin handles, choosing by object type. For a filter, the port's own
// answers come first, and the driver's tables are tried only when AnswerFilterProperty declines.
NTSTATUS SendProperty(HANDLE filter, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                      ULONG* bytesReturned)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "SendProperty");
    ULONG ignored = 0;
    if (bytesReturned == nullptr)
        bytesReturned = &ignored;
    *bytesReturned = 0;
    if (property == nullptr || propertyBytes < sizeof(KSPROPERTY) || (value == nullptr && valueBytes != 0))
        return STATUS_INVALID_BUFFER_SIZE;

    // A handle of a user process is looked up as user mode looks it up (its own table only).
    const KPROCESSOR_MODE mode = platform::km::CurrentProcess().IsSystem() ? KernelMode : UserMode;
    PVOID object = nullptr;
    // No expected type is passed, so a handle of another kind is also accepted here and sorted out
    // by the type comparisons below. The reference keeps the object alive for the whole request.
    NTSTATUS status = ObReferenceObjectByHandle(filter, 0, nullptr, mode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    const POBJECT_TYPE type = platform::km::HeaderOf(object)->Type;
    if (type == PinFileType())
    {
        status = SendPinProperty(object, property, propertyBytes, value, valueBytes, bytesReturned);
        ObDereferenceObject(object);
        return status;
    }
    if (type != &g_filterFileType)
    {
        ObDereferenceObject(object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto* file = static_cast<FilterFile*>(object);
    bool gone = false;
    {
        // The lock covers only the removal test and is released before any handler runs, so
        // handlers are not called with it held.
        std::lock_guard guard(PortClassLock());
        gone = file->device->GoneLocked();
    }
    // After a surprise removal or a removal nothing reaches the driver's handlers. Otherwise
    // the handle's use keeps the miniport and the description for the whole request, even
    // when the handler unregisters the subdevice or the handle is closed meanwhile.
    CPortWaveCyclic* port = file->port;
    if (gone || port->Miniport() == nullptr || port->Description() == nullptr)
        status = STATUS_DEVICE_REMOVED;
    else if (!AnswerFilterProperty(file, property, propertyBytes, value, valueBytes, bytesReturned, &status))
        status = RouteProperty(port, property, propertyBytes, value, valueBytes, bytesReturned);
    // Comes last because port and file are used up to here. If the handle was closed during the
    // request, this can be the final reference and run DeleteFilterFile.
    ObDereferenceObject(object);
    return status;
}

} // namespace platform::portcls
