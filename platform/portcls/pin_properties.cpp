// The port's own answers on a filter handle: the pin factories' properties (KSPROPSETID_Pin)
// and the node list (KSPROPSETID_Topology NODES), read from the filter description.
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/filter_description.h"
#include "platform/portcls/filter_file.h"
#include "platform/portcls/port_wave_cyclic.h"

#include <cstring>
#include <string>
#include <vector>

namespace platform::portcls
{

namespace
{

// Written for a node that declares no type, so that such a node still takes up one GUID in the
// NODES reply.
constexpr GUID kGuidNull = DEFINE_GUID_VALUE(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

// The stride is the `size` the description states, not sizeof(T), because a driver's descriptor
// entries may be longer than T. With size 100, index 2 lies 200 bytes after base.
template <class T> const T* Element(const T* base, ULONG size, ULONG index)
{
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) + static_cast<size_t>(size) * index);
}

// Lays a reply out twice with the same code: once to measure (no buffer), once to write.
// Padding bytes are written as zeros.
struct Layout
{
    // Null during the measuring pass: offsets advance exactly as in the writing pass, but no byte
    // is stored.
    UCHAR* out = nullptr;
    // Counted from the start of the reply, header included, so alignment is relative to the reply
    // and not to the buffer's address.
    ULONG offset = 0;
    void Align8()
    {
        // Rounds up to a multiple of 8 and leaves a multiple unchanged: 92 becomes 96 with four
        // zero bytes, 96 stays 96.
        const ULONG aligned = (offset + 7) & ~7u;
        if (out != nullptr)
            std::memset(out + offset, 0, aligned - offset);
        offset = aligned;
    }
    void Put(const void* data, ULONG bytes)
    {
        if (out != nullptr)
            std::memcpy(out + offset, data, bytes);
        offset += bytes;
    }
    // Fills in a slot that was skipped earlier. It leaves offset alone, so the layout carries on
    // from the end of the items.
    void PutAt(ULONG at, const void* data, ULONG bytes)
    {
        if (out != nullptr)
            std::memcpy(out + at, data, bytes);
    }
};

// A KSMULTIPLE_ITEM {Size, Count} and its items, each on an 8-byte boundary. `items` lays the
// items out and returns their count.
template <class Items> NTSTATUS AnswerMultiple(void* value, ULONG valueBytes, ULONG* bytesReturned, Items items)
{
    Layout measure;
    measure.offset = sizeof(KSMULTIPLE_ITEM);
    // `items` runs once here and again in the writer, and must lay out the same bytes both times.
    // The writes have no bounds check of their own and rely on the size measured here.
    items(measure);
    const ULONG needed = measure.offset;
    return Answer(needed, value, valueBytes, bytesReturned, [&](UCHAR* out) {
        Layout write;
        write.out = out;
        write.offset = sizeof(KSMULTIPLE_ITEM);
        // The items go out first because their count is known only when the callback returns. The
        // header then fills the eight bytes reserved at the front.
        const KSMULTIPLE_ITEM header{needed, items(write)};
        std::memcpy(out, &header, sizeof(header));
    });
}

template <class Item>
NTSTATUS AnswerList(const Item* list, ULONG count, void* value, ULONG valueBytes, ULONG* bytesReturned)
{
    return AnswerMultiple(value, valueBytes, bytesReturned, [&](Layout& layout) {
        // With two 24-byte identifiers the items start at 8 and 32, and the reply is 56 bytes
        // long.
        for (ULONG i = 0; i < count; ++i)
        {
            layout.Align8();
            layout.Put(&list[i], sizeof(Item));
        }
        return count;
    });
}

// A range flagged KSDATARANGE_ATTRIBUTES is followed by its attribute list: a KSMULTIPLE_ITEM
// and the attributes, one item of the reply.
NTSTATUS AnswerRanges(const KSPIN_DESCRIPTOR& pin, void* value, ULONG valueBytes, ULONG* bytesReturned)
{
    return AnswerMultiple(value, valueBytes, bytesReturned, [&](Layout& layout) {
        for (ULONG i = 0; i < pin.DataRangesCount; ++i)
        {
            const KSDATARANGE* range = pin.DataRanges[i];
            layout.Align8();
            layout.Put(range, range->FormatSize);
            // A flagged range in the last position has no entry after it to read, so it is
            // answered as a plain range.
            if ((range->Flags & KSDATARANGE_ATTRIBUTES) == 0 || i + 1 >= pin.DataRangesCount)
                continue;
            // Steps over the attribute list so that the loop does not take it for a range and read
            // a FormatSize from it.
            ++i;
            const auto* list = reinterpret_cast<const KSATTRIBUTE_LIST*>(pin.DataRanges[i]);
            layout.Align8();
            const ULONG start = layout.offset;
            // Leaves room for the list's own header, whose Size is known only once the attributes
            // are laid out.
            layout.offset += sizeof(KSMULTIPLE_ITEM);
            for (ULONG a = 0; a < list->Count; ++a)
            {
                layout.Align8();
                layout.Put(list->Attributes[a], list->Attributes[a]->Size);
            }
            // Size runs from the list's header to the end of its last attribute, without trailing
            // padding. An 84-byte range at 8 ends at 92, so its list starts at 96; one 24-byte
            // attribute ends at 128 and the header is {32, 1}.
            const KSMULTIPLE_ITEM header{layout.offset - start, list->Count};
            layout.PutAt(start, &header, sizeof(header));
        }
        // Attribute lists are entries of DataRanges too, so this count already includes them: one
        // range with its list gives 2.
        return pin.DataRangesCount;
    });
}

// The friendly name Windows keeps for a name GUID under MediaCategories, with its
// terminating zero; empty when there is none.
std::u16string MediaCategoryName(const GUID& name)
{
    const std::string text = GuidText(name);
    std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\MediaCategories\\";
    path.append(text.begin(), text.end());
    UNICODE_STRING keyName;
    keyName.Buffer = path.data();
    // Length is in bytes and leaves out the terminating zero, as a counted string needs none.
    keyName.Length = keyName.MaximumLength = static_cast<USHORT>(path.size() * sizeof(WCHAR));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
        return {};
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"Name");
    ULONG needed = 0;
    std::u16string result;
    // Asks only for the size, so its status is ignored. If the value does not exist, `needed` is
    // expected to stay 0 and the second query is skipped.
    ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, nullptr, 0, &needed);
    std::vector<UCHAR> buffer(needed);
    if (needed != 0 &&
        NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(), needed, &needed)))
    {
        const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
        if (info->Type == REG_SZ)
        {
            result.assign(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / sizeof(WCHAR));
            // Stored strings may end in no zero, one or several; stripping them all and adding one
            // gives the same form each time. A stored empty string therefore yields a single zero,
            // which does not count as empty to the caller.
            while (!result.empty() && result.back() == 0)
                result.pop_back();
            result.push_back(0);
        }
    }
    ZwClose(key);
    return result;
}

// Ids refused here are left to the filter's automation table. An id added here also needs a case
// in AnswerPin, or it ends as STATUS_NOT_FOUND without the driver seeing it.
bool IsPortPinProperty(ULONG id)
{
    switch (id)
    {
    case KSPROPERTY_PIN_CINSTANCES:
    case KSPROPERTY_PIN_CTYPES:
    case KSPROPERTY_PIN_DATAFLOW:
    case KSPROPERTY_PIN_DATARANGES:
    case KSPROPERTY_PIN_INTERFACES:
    case KSPROPERTY_PIN_MEDIUMS:
    case KSPROPERTY_PIN_COMMUNICATION:
    case KSPROPERTY_PIN_GLOBALCINSTANCES:
    case KSPROPERTY_PIN_CATEGORY:
    case KSPROPERTY_PIN_NAME:
        return true;
    default:
        return false;
    }
}

template <class T> NTSTATUS AnswerValue(const T& answer, void* value, ULONG valueBytes, ULONG* bytesReturned)
{
    return Answer(sizeof(T), value, valueBytes, bytesReturned,
                  [&](UCHAR* out) { std::memcpy(out, &answer, sizeof(T)); });
}

// The caller must have checked pinId against PinCount, since it indexes the pin table directly.
NTSTATUS AnswerPin(FilterFile* filter, const PCFILTER_DESCRIPTOR& description, ULONG id, ULONG pinId, void* value,
                   ULONG valueBytes, ULONG* bytesReturned)
{
    const PCPIN_DESCRIPTOR& pin = *Element(description.Pins, description.PinSize, pinId);
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    switch (id)
    {
    case KSPROPERTY_PIN_CINSTANCES:
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
        KSPIN_CINSTANCES instances{};
        // CreatePin and DeletePinFile change both count vectors under this lock, and a resize may
        // move their storage. CreatePin counts before it calls NewStream, so a pin still being
        // created is included.
        std::lock_guard guard(PortClassLock());
        if (id == KSPROPERTY_PIN_CINSTANCES)
        {
            instances.PossibleCount = pin.MaxFilterInstanceCount;
            // The vector grows only as far as the highest pin id counted so far. After a first pin
            // with id 1 it has two entries, and id 2 reads as 0.
            instances.CurrentCount = pinId < filter->pinInstances.size() ? filter->pinInstances[pinId] : 0;
        }
        else
        {
            const std::vector<ULONG>& global = filter->port->PinInstancesLocked();
            instances.PossibleCount = pin.MaxGlobalInstanceCount;
            instances.CurrentCount = pinId < global.size() ? global[pinId] : 0;
        }
        return AnswerValue(instances, value, valueBytes, bytesReturned);
    }
    case KSPROPERTY_PIN_DATAFLOW:
        return AnswerValue(ks.DataFlow, value, valueBytes, bytesReturned);
    case KSPROPERTY_PIN_COMMUNICATION:
        return AnswerValue(ks.Communication, value, valueBytes, bytesReturned);
    case KSPROPERTY_PIN_DATARANGES:
        return AnswerRanges(ks, value, valueBytes, bytesReturned);
    case KSPROPERTY_PIN_INTERFACES: {
        // A pin that declares none streams through the standard interface.
        static const KSPIN_INTERFACE standard = {{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}};
        return ks.InterfacesCount != 0 ? AnswerList(ks.Interfaces, ks.InterfacesCount, value, valueBytes, bytesReturned)
                                       : AnswerList(&standard, 1, value, valueBytes, bytesReturned);
    }
    case KSPROPERTY_PIN_MEDIUMS: {
        // CreatePin accepts this same medium, standard set with Id 0, for a pin that lists none,
        // so a client can connect with what it reads here.
        static const KSPIN_MEDIUM standard = {{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}};
        return ks.MediumsCount != 0 ? AnswerList(ks.Mediums, ks.MediumsCount, value, valueBytes, bytesReturned)
                                    : AnswerList(&standard, 1, value, valueBytes, bytesReturned);
    }
    case KSPROPERTY_PIN_CATEGORY:
        if (ks.Category == nullptr)
            return STATUS_NOT_FOUND;
        return AnswerValue(*ks.Category, value, valueBytes, bytesReturned);
    case KSPROPERTY_PIN_NAME: {
        const std::u16string name = ks.Name != nullptr ? MediaCategoryName(*ks.Name) : std::u16string();
        if (name.empty())
            return STATUS_NOT_FOUND;
        // Includes the terminating zero: a name of three characters answers 8 bytes.
        const ULONG bytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
        return Answer(bytes, value, valueBytes, bytesReturned,
                      [&](UCHAR* out) { std::memcpy(out, name.data(), bytes); });
    }
    default:
        return STATUS_NOT_FOUND;
    }
}

} // namespace

// Returns whether the port claims the request; *status is set only when it does. The caller must
// already have checked that `property` holds a whole KSPROPERTY and that the port has a
// description.
bool AnswerFilterProperty(FilterFile* filter, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                          ULONG* bytesReturned, NTSTATUS* status)
{
    const auto* request = static_cast<const KSPROPERTY*>(property);
    if (request->Flags & KSPROPERTY_TYPE_TOPOLOGY)
        return false;
    const bool pinSet = IsEqualGUID(request->Set, KSPROPSETID_Pin) && IsPortPinProperty(request->Id);
    const bool nodes = IsEqualGUID(request->Set, KSPROPSETID_Topology) && request->Id == KSPROPERTY_TOPOLOGY_NODES;
    if (!pinSet && !nodes)
        return false;

    // No masking is needed, as the topology flag was ruled out above. The comparison is exact, so
    // GET combined with SET is refused.
    const ULONG verb = request->Flags;
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT)
        *status = STATUS_INVALID_PARAMETER;
    else if (verb != KSPROPERTY_TYPE_GET)
        *status = STATUS_INVALID_DEVICE_REQUEST; // read-only, and no basic support is offered
    else
    {
        const PCFILTER_DESCRIPTOR& description = *filter->port->Description();
        if (nodes)
            *status = AnswerMultiple(value, valueBytes, bytesReturned, [&](Layout& layout) {
                for (ULONG n = 0; n < description.NodeCount; ++n)
                {
                    const GUID* type = Element(description.Nodes, description.NodeSize, n)->Type;
                    layout.Align8();
                    // Every node gets an item, which keeps item n in step with node id n. Three
                    // nodes give 8 + 3 * 16 = 56 bytes.
                    layout.Put(type != nullptr ? type : &kGuidNull, sizeof(GUID));
                }
                return description.NodeCount;
            });
        else if (request->Id == KSPROPERTY_PIN_CTYPES)
            *status = AnswerValue(description.PinCount, value, valueBytes, bytesReturned);
        else if (propertyBytes < sizeof(KSP_PIN))
            *status = STATUS_INVALID_BUFFER_SIZE;
        else
        {
            ULONG pinId = 0;
            // Copied once into a local, so the id checked against PinCount is the one AnswerPin
            // uses.
            std::memcpy(&pinId, static_cast<const char*>(property) + FIELD_OFFSET(KSP_PIN, PinId), sizeof(pinId));
            *status = pinId < description.PinCount
                          ? AnswerPin(filter, description, request->Id, pinId, value, valueBytes, bytesReturned)
                          : STATUS_INVALID_PARAMETER;
        }
    }
    // Also true for a refused request, so that a SET on one of these properties does not go on to
    // the driver's table.
    return true;
}

} // namespace platform::portcls
