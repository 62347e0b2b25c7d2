#include "platform/registry/key_object.h"

#include <wdm.h>

namespace platform::registry
{

namespace
{

// Runs when the last reference to a key object goes; the storage (and the node
// reference) is released by the object manager right after.
void DeleteKeyObject(PVOID body)
{
    auto* key = static_cast<KeyObject*>(body);
    key->store->KeyObjectDeleted();
}

constexpr ACCESS_MASK kValidKeyAccess = KEY_ALL_ACCESS | SYNCHRONIZE;

_OBJECT_TYPE g_keyType = {"Key", {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS}, kValidKeyAccess, DeleteKeyObject};

} // namespace

POBJECT_TYPE KeyObjectType()
{
    return &g_keyType;
}

ACCESS_MASK GrantedKeyAccess(ACCESS_MASK desired)
{
    return platform::km::MapGenericAccess(&g_keyType, desired & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY)) & kValidKeyAccess;
}

NTSTATUS InsertKeyHandle(Store& store, NodeRef node, ACCESS_MASK granted, platform::km::Process& process,
                         PHANDLE handle)
{
    auto* key = platform::km::CreateObject<KeyObject>(&g_keyType);
    key->store = &store;
    key->node = std::move(node);
    store.KeyObjectCreated();
    NTSTATUS status = process.InsertHandle(key, granted, handle);
    ObDereferenceObject(key); // the handle holds the object from here on
    return status;
}

NTSTATUS ReferenceKeyHandle(HANDLE handle, KeyObject** key, ACCESS_MASK* granted)
{
    PVOID body = nullptr;
    OBJECT_HANDLE_INFORMATION information{};
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, &g_keyType, KernelMode, &body, &information);
    if (!NT_SUCCESS(status))
        return status;
    *key = static_cast<KeyObject*>(body);
    *granted = information.GrantedAccess;
    return STATUS_SUCCESS;
}

} // namespace platform::registry
