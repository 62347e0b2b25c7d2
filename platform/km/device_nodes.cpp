// Plug and Play's device nodes as the kernel routines see them: the properties of a physical
// device object, its device interfaces and the reported Windows version. One store per
// machine (the kernel's); the hardware key itself is opened by the registry library
// (IoOpenDeviceRegistryKey), which reads the instance path from here.
#include "platform/km/device_nodes.h"
#include "platform/km/device_node_store.h"

#include "platform/km/kernel.h"
#include "platform/km/kthread.h"

#include <wdm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace platform::km
{

DeviceNodeStore& Kernel::Nodes()
{
    return *m_nodes;
}

namespace
{

// Kernel::Get is for a running machine; routines that may run without one test Kernel::TryGet
// before coming here.
DeviceNodeStore& Store()
{
    return Kernel::Get().Nodes();
}

std::u16string GuidText(const GUID& g)
{
    // Braces, 32 hex digits and 4 dashes make 38 characters, 39 with the terminator. The text is
    // plain ASCII, so each char widens to one UTF-16 unit.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

std::u16string FromCounted(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr)
        return {};
    // Length counts bytes and the buffer need not be terminated, so exactly Length / 2 units are
    // copied; a Length of 10 gives 5.
    std::u16string text(s->Length / sizeof(WCHAR), u'\0');
    std::memcpy(text.data(), s->Buffer, text.size() * sizeof(WCHAR));
    return text;
}

// Symbolic links are names: letter case does not count.
bool SameLink(const std::u16string& a, const std::u16string& b)
{
    // UNICODE_STRING holds its length in a 16-bit byte count, so a longer name would be cut short
    // by the cast below. 0xFFFE is the largest even value that fits.
    if (a.size() != b.size() || a.size() * sizeof(WCHAR) > 0xFFFE)
        return false;
    const USHORT bytes = USHORT(a.size() * sizeof(WCHAR));
    UNICODE_STRING left{bytes, bytes, const_cast<PWCH>(a.data())};
    UNICODE_STRING right{bytes, bytes, const_cast<PWCH>(b.data())};
    return RtlEqualUnicodeString(&left, &right, TRUE) != FALSE;
}

// Must be called without the store's lock, which it takes itself. The listeners are copied out
// first, so a listener may subscribe, unsubscribe or read the interfaces without deadlock; one
// unsubscribed after the copy still gets this call.
void Notify(const DeviceInterface& changed, bool arrived)
{
    std::vector<DeviceInterfaceListener> listeners;
    {
        std::lock_guard guard(Store().lock);
        for (auto& [cookie, listener] : Store().listeners)
            listeners.push_back(listener);
    }
    for (auto& listener : listeners)
        listener(changed, arrived);
}

// Copies `bytes` of `data` to the caller's buffer under the size protocol of the property
// routines: the size always, the bytes only when they fit.
NTSTATUS AnswerProperty(const void* data, ULONG bytes, ULONG bufferLength, PVOID buffer, PULONG resultLength)
{
    *resultLength = bytes;
    if (bufferLength < bytes || (bytes != 0 && buffer == nullptr))
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, data, bytes);
    return STATUS_SUCCESS;
}

} // namespace

void SetDeviceNode(PDEVICE_OBJECT pdo, DeviceNodeInfo info)
{
    std::lock_guard guard(Store().lock);
    Store().nodes[pdo] = std::move(info);
}

// Interfaces are removed under the lock and announced after it is released, so a listener that
// asks for the list no longer finds them. Interfaces that were not enabled go without an
// announcement.
void RemoveDeviceNode(PDEVICE_OBJECT pdo)
{
    std::vector<DeviceInterface> withdrawn;
    {
        std::lock_guard guard(Store().lock);
        Store().nodes.erase(pdo);
        auto& list = Store().interfaces;
        for (auto it = list.begin(); it != list.end();)
        {
            if (it->pdo == pdo)
            {
                if (it->enabled)
                {
                    // Cleared before the copy is taken, so that listeners see the interface as
                    // disabled.
                    it->enabled = false;
                    withdrawn.push_back(*it);
                }
                it = list.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    for (const auto& entry : withdrawn)
        Notify(entry, false);
}

// Returns a copy, so callers work on it without the lock and are not affected by a later
// SetDeviceNode or RemoveDeviceNode.
std::optional<DeviceNodeInfo> GetDeviceNode(PDEVICE_OBJECT pdo)
{
    std::lock_guard guard(Store().lock);
    auto it = Store().nodes.find(pdo);
    if (it == Store().nodes.end())
        return std::nullopt;
    return it->second;
}

std::vector<DeviceInterface> GetDeviceInterfaces()
{
    std::lock_guard guard(Store().lock);
    return Store().interfaces;
}

int SubscribeDeviceInterfaces(DeviceInterfaceListener listener)
{
    std::lock_guard guard(Store().lock);
    // Cookies count up from 1 and a freed one is not handed out again, so a stale cookie does not
    // remove someone else's listener.
    const int cookie = Store().nextCookie++;
    Store().listeners.emplace(cookie, std::move(listener));
    return cookie;
}

void UnsubscribeDeviceInterfaces(int cookie)
{
    // A machine being torn down may already have dropped its kernel.
    if (Kernel::TryGet() == nullptr)
        return;
    std::lock_guard guard(Store().lock);
    Store().listeners.erase(cookie);
}

void SetReportedNtDdiVersion(ULONG version)
{
    std::lock_guard guard(Store().lock);
    Store().ntddiVersion = version;
}

ULONG ReportedNtDdiVersion()
{
    // The run-time library works without a machine too; it then reports the default.
    if (Kernel::TryGet() == nullptr)
        return NTDDI_WIN7;
    std::lock_guard guard(Store().lock);
    return Store().ntddiVersion;
}

} // namespace platform::km

using namespace platform::km;

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty");
    if (ResultLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    *ResultLength = 0;
    std::optional<DeviceNodeInfo> node = GetDeviceNode(DeviceObject);
    if (!node)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string data;
    switch (DeviceProperty)
    {
    case DevicePropertyHardwareID:
        if (node->hardwareIds.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // A list of strings, each with its terminator, and one more terminator at the end: the
        // identifiers A and BC become A, 0, B, C, 0, 0, which is 6 units or 12 bytes.
        for (const auto& id : node->hardwareIds)
        {
            data += id;
            data += u'\0';
        }
        data += u'\0';
        break;
    case DevicePropertyContainerID:
        if (node->containerId.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        data = node->containerId + u'\0';
        break;
    default:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The answer is built in full before the size is checked, so a caller can pass a zero length
    // to learn the bytes needed and call again.
    return AnswerProperty(data.data(), static_cast<ULONG>(data.size() * sizeof(WCHAR)), BufferLength, PropertyBuffer,
                          ResultLength);
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    if (InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::optional<DeviceNodeInfo> node = GetDeviceNode(PhysicalDeviceObject);
    if (!node)
        return STATUS_INVALID_DEVICE_REQUEST;

    // "\??\USB#VID_7A1F&PID_51B7#5&1&0#{class}\Reference": the instance path with its
    // separators made '#', the class, then the reference string.
    std::u16string instance = node->instancePath;
    // Done before the reference string is appended, whose leading backslash has to stay.
    std::replace(instance.begin(), instance.end(), u'\\', u'#');
    const std::u16string reference = FromCounted(ReferenceString);
    std::u16string link = u"\\??\\" + instance + u"#" + GuidText(*InterfaceClassGuid);
    if (!reference.empty())
        link += u"\\" + reference;

    // The terminator counts in MaximumLength but not in Length: a 40-unit link takes 82 bytes,
    // giving Length 80 and MaximumLength 82. Both fields are 16 bits wide, hence the limit.
    const size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    if (bytes > 0xFFFE)
        return STATUS_INVALID_PARAMETER;
    // The name is allocated before anything is registered, so a failed allocation leaves the store
    // unchanged. The caller owns the buffer and frees it, for example with RtlFreeUnicodeString.
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, kInterfaceNameTag));
    if (buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, link.c_str(), bytes);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);

    std::lock_guard guard(Store().lock);
    auto& list = Store().interfaces;
    // Registering the same interface again hands out a fresh copy of the name but keeps the
    // existing entry, with its enabled state and place in the list.
    const bool known = std::any_of(list.begin(), list.end(),
                                   [&](const DeviceInterface& entry) { return SameLink(entry.symbolicLink, link); });
    if (!known)
        list.push_back(DeviceInterface{link, *InterfaceClassGuid, reference, PhysicalDeviceObject, false});
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    const std::u16string link = FromCounted(SymbolicLinkName);
    DeviceInterface changed;
    {
        std::lock_guard guard(Store().lock);
        auto& list = Store().interfaces;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const DeviceInterface& entry) { return SameLink(entry.symbolicLink, link); });
        if (it == list.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // Setting the state it already has succeeds without calling the listeners, so they hear of
        // real changes only.
        if (static_cast<bool>(it->enabled) == (Enable != FALSE))
            return STATUS_SUCCESS;
        it->enabled = Enable != FALSE;
        changed = *it;
    }
    Notify(changed, Enable != FALSE);
    return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString == nullptr || UnicodeString->Buffer == nullptr)
        return;
    // The buffer must come from pool, as IoRegisterDeviceInterface's does. Clearing the fields
    // makes a second call on the same string do nothing.
    ExFreePool(UnicodeString->Buffer);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "MmGetSystemRoutineAddress");
    const std::u16string name = FromCounted(SystemRoutineName);
    // The match is exact, letter case included. A null result tells the caller that the routine is
    // not available.
    if (name == u"RtlIsNtDdiVersionAvailable")
        return reinterpret_cast<PVOID>(&RtlIsNtDdiVersionAvailable);
    return nullptr;
}
