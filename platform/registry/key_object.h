// Key objects: what a registry handle names. Each open or create makes a new key object
// in the object manager (type "Key") that references the store's key; the object is
// deleted when its last handle is closed and its last reference dropped, and the store
// counts the objects alive. Callers run at PASSIVE_LEVEL.
#pragma once

#include "platform/km/object_manager.h"
#include "platform/registry/store.h"

namespace platform::registry
{

struct KeyObject
{
    Store* store;
    NodeRef node;
};

// The "Key" object type: GENERIC_READ maps to KEY_READ, GENERIC_WRITE to KEY_WRITE,
// GENERIC_EXECUTE to KEY_EXECUTE, GENERIC_ALL and MAXIMUM_ALLOWED to KEY_ALL_ACCESS.
POBJECT_TYPE KeyObjectType();

// The rights a handle opened with `desired` is granted: generic rights mapped, the view
// flags (KEY_WOW64_*) and rights keys do not have dropped.
ACCESS_MASK GrantedKeyAccess(ACCESS_MASK desired);

// Makes a key object for `node` and a handle to it in `process` with `granted` access.
NTSTATUS InsertKeyHandle(Store& store, NodeRef node, ACCESS_MASK granted, platform::km::Process& process,
                         PHANDLE handle);

// Looks a key handle up (a kernel handle in the System process, else in the current
// process) and references its object; the caller drops it with ObDereferenceObject.
// STATUS_INVALID_HANDLE or STATUS_OBJECT_TYPE_MISMATCH on failure.
NTSTATUS ReferenceKeyHandle(HANDLE handle, KeyObject** key, ACCESS_MASK* granted);

} // namespace platform::registry
