// The (empty) resource list of a started device.
#include "platform/portcls/resource_list.h"

#include "platform/portcls/adapter_device.h"

namespace platform::portcls
{

// Makes the resource list object that reports no entries, allocating it from tagged non-paged pool
// and answering only for IUnknown and IResourceList.
void* CResourceList::operator new(size_t bytes) noexcept
{
    return ExAllocatePoolWithTag(NonPagedPool, bytes, kResourceListTag);
}

void CResourceList::operator delete(void* block) noexcept
{
    if (block != nullptr)
        ExFreePoolWithTag(block, kResourceListTag);
}

CResourceList* CResourceList::CreateEmpty()
{
    auto* list = new CResourceList();
    // The noexcept operator new gives null when the pool is exhausted, and that null goes back to
    // the caller. Otherwise the caller owns this first reference.
    if (list != nullptr)
        list->NonDelegatingAddRef();
    return list;
}

NTSTATUS CResourceList::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (Interface == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IResourceList))
    {
        *Interface = static_cast<IResourceList*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

} // namespace platform::portcls
