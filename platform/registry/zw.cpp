// The kernel's registry routines (<wdmreg.h>) over the machine's store. Every routine
// runs at PASSIVE_LEVEL; a call above it stops the machine, as Driver Verifier would.
//
// Pointers the real kernel would dereference (the handle out-pointer, the attributes, a
// name, a result length) give STATUS_ACCESS_VIOLATION when null, as the kernel's guarded
// copies report a fault.
#include "platform/km/kernel.h"
#include "platform/km/kthread.h"
#include "platform/registry/key_object.h"
#include "platform/registry/node.h"

#include <wdm.h>

#include <cstring>

using platform::registry::KeyFacts;
using platform::registry::KeyObject;
using platform::registry::NodeRef;
using platform::registry::Store;
using platform::registry::Value;

namespace
{

// A key handle looked up and referenced for the length of one call.
class KeyReference
{
public:
    KeyReference() = default;
    ~KeyReference()
    {
        if (m_key != nullptr)
            ObDereferenceObject(m_key);
    }
    KeyReference(const KeyReference&) = delete;
    KeyReference& operator=(const KeyReference&) = delete;

    // STATUS_ACCESS_DENIED when the handle lacks any of `needed`.
    NTSTATUS Open(HANDLE handle, ACCESS_MASK needed)
    {
        NTSTATUS status = platform::registry::ReferenceKeyHandle(handle, &m_key, &m_granted);
        if (!NT_SUCCESS(status))
            return status;
        return (m_granted & needed) == needed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    }

    const NodeRef& Node() const { return m_key->node; }
    Store& GetStore() const { return *m_key->store; }
    ACCESS_MASK Granted() const { return m_granted; }

private:
    KeyObject* m_key = nullptr;
    ACCESS_MASK m_granted = 0;
};

// A record being built for a caller's buffer: the whole record is laid out here, then as
// much of it as the caller's buffer holds is copied.
class Record
{
public:
    explicit Record(size_t fixedPart) : m_fixedPart(fixedPart), m_bytes(fixedPart, 0) {}

    void PutUlong(size_t offset, ULONG value) { std::memcpy(&m_bytes[offset], &value, sizeof(value)); }
    void PutLonglong(size_t offset, LONGLONG value) { std::memcpy(&m_bytes[offset], &value, sizeof(value)); }
    void Append(const void* data, size_t size)
    {
        const auto* bytes = static_cast<const UCHAR*>(data);
        m_bytes.insert(m_bytes.end(), bytes, bytes + size);
    }
    void PadTo(size_t size) { m_bytes.resize(size, 0); }
    size_t Size() const { return m_bytes.size(); }

    // The size protocol of every query and enumeration routine: the needed size always
    // goes to *resultLength; below the fixed part nothing is written
    // (STATUS_BUFFER_TOO_SMALL); below the whole record the fixed part and what fits of
    // the rest are (STATUS_BUFFER_OVERFLOW).
    NTSTATUS CopyTo(PVOID buffer, ULONG length, PULONG resultLength) const
    {
        *resultLength = static_cast<ULONG>(m_bytes.size());
        if (length < m_fixedPart)
            return STATUS_BUFFER_TOO_SMALL;
        if (buffer == nullptr)
            return STATUS_ACCESS_VIOLATION;
        size_t copied = length < m_bytes.size() ? length : m_bytes.size();
        std::memcpy(buffer, m_bytes.data(), copied);
        return copied < m_bytes.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }

private:
    size_t m_fixedPart;
    std::vector<UCHAR> m_bytes;
};

ULONG NameBytes(std::u16string_view name)
{
    return static_cast<ULONG>(name.size() * sizeof(char16_t));
}

NTSTATUS BasicKeyInformation(const KeyFacts& facts, PVOID buffer, ULONG length, PULONG resultLength)
{
    Record record(FIELD_OFFSET(KEY_BASIC_INFORMATION, Name));
    record.PutLonglong(offsetof(KEY_BASIC_INFORMATION, LastWriteTime), facts.lastWriteTime);
    record.PutUlong(offsetof(KEY_BASIC_INFORMATION, TitleIndex), 0);
    record.PutUlong(offsetof(KEY_BASIC_INFORMATION, NameLength), NameBytes(facts.name));
    record.Append(facts.name.data(), NameBytes(facts.name));
    return record.CopyTo(buffer, length, resultLength);
}

// A counted name as the caller passed it. STATUS_OBJECT_NAME_INVALID for an odd length.
NTSTATUS ObjectNameOf(PUNICODE_STRING name, std::u16string_view* view)
{
    *view = {};
    if (name == nullptr || name->Length == 0)
        return STATUS_SUCCESS;
    if (name->Length % sizeof(WCHAR) != 0)
        return STATUS_OBJECT_NAME_INVALID;
    if (name->Buffer == nullptr)
        return STATUS_ACCESS_VIOLATION;
    *view = std::u16string_view(name->Buffer, name->Length / sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// A value name: odd lengths are refused, and null characters at its end are not part of
// it (a caller that counted the terminator names the same value).
NTSTATUS ValueNameOf(PUNICODE_STRING name, std::u16string_view* view)
{
    if (name == nullptr)
        return STATUS_ACCESS_VIOLATION;
    if (name->Length % sizeof(WCHAR) != 0)
        return STATUS_INVALID_PARAMETER;
    if (name->Length != 0 && name->Buffer == nullptr)
        return STATUS_ACCESS_VIOLATION;
    *view = name->Length == 0 ? std::u16string_view() : std::u16string_view(name->Buffer, name->Length / sizeof(WCHAR));
    while (!view->empty() && view->back() == u'\0')
        view->remove_suffix(1);
    return STATUS_SUCCESS;
}

// What the object attributes name: the key to start from (null for an absolute name),
// the name relative to it and the rights held on the starting key.
struct Target
{
    NodeRef base;
    ACCESS_MASK baseGranted = 0;
    std::u16string_view name;
};

NTSTATUS ResolveTarget(POBJECT_ATTRIBUTES attributes, Target* target)
{
    if (attributes == nullptr)
        return STATUS_ACCESS_VIOLATION;
    if (attributes->Length != sizeof(OBJECT_ATTRIBUTES))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = ObjectNameOf(attributes->ObjectName, &target->name);
    if (!NT_SUCCESS(status))
        return status;
    if (attributes->RootDirectory == nullptr)
        return target->name.empty() ? STATUS_OBJECT_NAME_INVALID : STATUS_SUCCESS;
    KeyReference root;
    status = root.Open(attributes->RootDirectory, 0);
    if (!NT_SUCCESS(status))
        return status;
    target->base = root.Node();
    target->baseGranted = root.Granted();
    return STATUS_SUCCESS;
}

// Kernel handles go to the System process; others to the caller's process.
platform::km::Process& HandleProcess(POBJECT_ATTRIBUTES attributes)
{
    if ((attributes->Attributes & OBJ_KERNEL_HANDLE) != 0)
        return platform::km::Kernel::Get().SystemProcess();
    return platform::km::CurrentProcess();
}

} // namespace

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey");
    if (KeyHandle == nullptr)
        return STATUS_ACCESS_VIOLATION;
    Target target;
    NTSTATUS status = ResolveTarget(ObjectAttributes, &target);
    if (!NT_SUCCESS(status))
        return status;
    Store& store = Store::Get();
    NodeRef key;
    status = store.OpenKey(target.base, target.name, &key);
    if (!NT_SUCCESS(status))
        return status;
    return platform::registry::InsertKeyHandle(store, std::move(key),
                                               platform::registry::GrantedKeyAccess(DesiredAccess),
                                               HandleProcess(ObjectAttributes), KeyHandle);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(Class); // key classes are not kept: no caller reads them back
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateKey");
    // Links and backup semantics (0x2, 0x4, 0x8) are real options this store does not have.
    if ((CreateOptions & ~ULONG(0xF)) != 0)
        return STATUS_INVALID_PARAMETER;
    if ((CreateOptions & ~ULONG(REG_OPTION_VOLATILE)) != 0)
        return STATUS_NOT_IMPLEMENTED;
    if (KeyHandle == nullptr)
        return STATUS_ACCESS_VIOLATION;
    Target target;
    NTSTATUS status = ResolveTarget(ObjectAttributes, &target);
    if (!NT_SUCCESS(status))
        return status;
    Store& store = Store::Get();
    Store::CreateOptions options;
    options.isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
    // A key created through an open key is that key's new subkey: the handle must allow it.
    options.mayCreate = target.base == nullptr || (target.baseGranted & KEY_CREATE_SUB_KEY) != 0;
    NodeRef key;
    bool created = false;
    status = store.CreateKey(target.base, target.name, options, &key, &created);
    if (!NT_SUCCESS(status))
        return status;
    status =
        platform::registry::InsertKeyHandle(store, std::move(key), platform::registry::GrantedKeyAccess(DesiredAccess),
                                            HandleProcess(ObjectAttributes), KeyHandle);
    if (NT_SUCCESS(status) && Disposition != nullptr)
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return status;
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                        ULONG Length, PULONG ResultLength)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateKey");
    // Enumeration reports basic, node or full information; a name is for ZwQueryKey.
    if (KeyInformationClass != KeyBasicInformation && KeyInformationClass != KeyNodeInformation &&
        KeyInformationClass != KeyFullInformation)
        return STATUS_INVALID_PARAMETER;
    KeyReference key;
    NTSTATUS status = key.Open(KeyHandle, KEY_ENUMERATE_SUB_KEYS);
    if (!NT_SUCCESS(status))
        return status;
    if (ResultLength == nullptr)
        return STATUS_ACCESS_VIOLATION;
    if (KeyInformationClass != KeyBasicInformation)
        return STATUS_NOT_IMPLEMENTED;
    KeyFacts facts;
    status = key.GetStore().EnumerateSubkey(key.Node(), Index, &facts);
    if (!NT_SUCCESS(status))
        return status;
    return BasicKeyInformation(facts, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryKey");
    if (KeyInformationClass != KeyBasicInformation && KeyInformationClass != KeyNodeInformation &&
        KeyInformationClass != KeyFullInformation && KeyInformationClass != KeyNameInformation)
        return STATUS_INVALID_PARAMETER;
    // The name needs no right on the handle; everything else needs KEY_QUERY_VALUE.
    KeyReference key;
    NTSTATUS status = key.Open(KeyHandle, KeyInformationClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE);
    if (!NT_SUCCESS(status))
        return status;
    if (ResultLength == nullptr)
        return STATUS_ACCESS_VIOLATION;
    if (KeyInformationClass == KeyBasicInformation)
        return BasicKeyInformation(key.GetStore().QueryKey(key.Node()), KeyInformation, Length, ResultLength);
    if (KeyInformationClass != KeyNameInformation)
        return STATUS_NOT_IMPLEMENTED;
    std::u16string name = key.GetStore().FullName(key.Node());
    Record record(FIELD_OFFSET(KEY_NAME_INFORMATION, Name));
    record.PutUlong(offsetof(KEY_NAME_INFORMATION, NameLength), NameBytes(name));
    record.Append(name.data(), NameBytes(name));
    return record.CopyTo(KeyInformation, Length, ResultLength);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
                         PULONG ResultLength)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
    if (KeyValueInformationClass != KeyValueBasicInformation && KeyValueInformationClass != KeyValueFullInformation &&
        KeyValueInformationClass != KeyValuePartialInformation)
        return STATUS_INVALID_PARAMETER;
    KeyReference key;
    NTSTATUS status = key.Open(KeyHandle, KEY_QUERY_VALUE);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string_view name;
    status = ValueNameOf(ValueName, &name);
    if (!NT_SUCCESS(status))
        return status;
    if (ResultLength == nullptr)
        return STATUS_ACCESS_VIOLATION;
    Value value;
    status = key.GetStore().QueryValue(key.Node(), name, &value);
    if (!NT_SUCCESS(status))
        return status;

    ULONG nameBytes = NameBytes(value.name);
    ULONG dataBytes = static_cast<ULONG>(value.data.size());
    switch (KeyValueInformationClass)
    {
    case KeyValueBasicInformation: {
        Record record(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name));
        record.PutUlong(offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex), 0);
        record.PutUlong(offsetof(KEY_VALUE_BASIC_INFORMATION, Type), value.type);
        record.PutUlong(offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), nameBytes);
        record.Append(value.name.data(), nameBytes);
        return record.CopyTo(KeyValueInformation, Length, ResultLength);
    }
    case KeyValueFullInformation: {
        Record record(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name));
        // The data starts at the first 4-byte boundary after the name.
        ULONG dataOffset = static_cast<ULONG>(ALIGN_UP_BY(record.Size() + nameBytes, sizeof(ULONG)));
        record.PutUlong(offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex), 0);
        record.PutUlong(offsetof(KEY_VALUE_FULL_INFORMATION, Type), value.type);
        record.PutUlong(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), dataOffset);
        record.PutUlong(offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), dataBytes);
        record.PutUlong(offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), nameBytes);
        record.Append(value.name.data(), nameBytes);
        record.PadTo(dataOffset);
        record.Append(value.data.data(), dataBytes);
        return record.CopyTo(KeyValueInformation, Length, ResultLength);
    }
    default: {
        Record record(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data));
        record.PutUlong(offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), 0);
        record.PutUlong(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), value.type);
        record.PutUlong(offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), dataBytes);
        record.Append(value.data.data(), dataBytes);
        return record.CopyTo(KeyValueInformation, Length, ResultLength);
    }
    }
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey");
    KeyReference key;
    NTSTATUS status = key.Open(KeyHandle, KEY_SET_VALUE);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string_view name;
    status = ValueNameOf(ValueName, &name);
    if (!NT_SUCCESS(status))
        return status;
    if (Data == nullptr && DataSize != 0)
        return STATUS_ACCESS_VIOLATION;
    std::span<const UCHAR> data;
    if (DataSize != 0)
        data = std::span<const UCHAR>(static_cast<const UCHAR*>(Data), DataSize);
    return key.GetStore().SetValue(key.Node(), name, Type, data);
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    platform::km::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlCheckRegistryKey");
    RelativeTo &= ~ULONG(RTL_REGISTRY_OPTIONAL);
    if ((RelativeTo & RTL_REGISTRY_HANDLE) != 0)
    {
        // The "path" is an open key handle.
        KeyReference key;
        return key.Open(reinterpret_cast<HANDLE>(Path), 0);
    }
    static const std::u16string_view kRoots[] = {
        u"",
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
        u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
        u"\\Registry\\Machine\\Hardware\\DeviceMap",
        u"\\Registry\\User\\.Default", // kernel callers run as no logged-on user
    };
    if (RelativeTo >= RTL_NUMBER_OF(kRoots))
        return STATUS_INVALID_PARAMETER;
    std::u16string path(kRoots[RelativeTo]);
    if (Path != nullptr && Path[0] != u'\0')
    {
        if (RelativeTo != RTL_REGISTRY_ABSOLUTE && Path[0] != u'\\')
            path += u'\\';
        path += Path;
    }
    // The key is opened for reading and closed again; only whether that works is told.
    NodeRef key;
    return Store::Get().OpenKey(nullptr, path, &key);
}
