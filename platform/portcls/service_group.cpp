// PcNewServiceGroup's object.
#include "platform/portcls/service_group.h"

#include "platform/portcls/adapter_device.h"
#include "platform/portcls/portcls_trace.h"

namespace platform::portcls
{

// Keeps a small packed array of service sinks and passes one service request on to each of them.
// AddMember and RemoveMember edit the array under a spin lock, while RequestService copies it
// under that lock and calls the sinks afterwards. PcNewServiceGroup creates the group, either
// standing alone or aggregated into an outer object.
void* CServiceGroup::operator new(size_t bytes) noexcept
{
    return ExAllocatePoolWithTag(NonPagedPool, bytes, kServiceGroupTag);
}

void CServiceGroup::operator delete(void* block) noexcept
{
    if (block != nullptr)
        ExFreePoolWithTag(block, kServiceGroupTag);
}

CServiceGroup::CServiceGroup(PUNKNOWN outer) : CUnknown(outer)
{
    KeInitializeSpinLock(&m_lock);
}

CServiceGroup::~CServiceGroup()
{
    // The first m_memberCount slots are the ones holding references, because RemoveMember closes
    // every gap.
    for (ULONG i = 0; i < m_memberCount; ++i)
        m_members[i]->Release();
}

NTSTATUS CServiceGroup::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (Interface == nullptr)
        return STATUS_INVALID_PARAMETER;
    // CUnknown answers with the non-delegating unknown, which an outer object needs to control the
    // group's own count. The interfaces below are counted through the outer object when there is
    // one.
    if (IsEqualGUID(InterfaceId, IID_IUnknown))
        return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
    if (IsEqualGUID(InterfaceId, IID_IServiceSink) || IsEqualGUID(InterfaceId, IID_IServiceGroup))
    {
        *Interface = static_cast<IServiceGroup*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

void CServiceGroup::RequestService()
{
    PSERVICESINK members[kMaxMembers];
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    for (; count < m_memberCount; ++count)
    {
        members[count] = m_members[count];
        // This reference keeps the sink alive if RemoveMember drops the group's own before the
        // call below. A sink removed in that gap can still get one last request.
        members[count]->AddRef();
    }
    KeReleaseSpinLock(&m_lock, irql);
    for (ULONG i = 0; i < count; ++i)
    {
        members[i]->RequestService();
        members[i]->Release();
    }
}

NTSTATUS CServiceGroup::AddMember(PSERVICESINK pServiceSink)
{
    if (pServiceSink == nullptr)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    // With seven members the new sink goes into slot 7 and the count becomes 8; the next call is
    // refused without taking a reference. Duplicates are not looked for, so a sink added twice is
    // serviced twice.
    if (m_memberCount == kMaxMembers)
        status = STATUS_INSUFFICIENT_RESOURCES;
    else
    {
        pServiceSink->AddRef();
        m_members[m_memberCount++] = pServiceSink;
    }
    KeReleaseSpinLock(&m_lock, irql);
    return status;
}

void CServiceGroup::RemoveMember(PSERVICESINK pServiceSink)
{
    PSERVICESINK removed = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    for (ULONG i = 0; i < m_memberCount; ++i)
    {
        if (m_members[i] != pServiceSink)
            continue;
        removed = m_members[i];
        // Later members move down one slot, which keeps the calling order. Removing B from A, B, C
        // moves C to slot 1 and leaves a count of 2.
        for (ULONG j = i + 1; j < m_memberCount; ++j)
            m_members[j - 1] = m_members[j];
        --m_memberCount;
        break;
    }
    KeReleaseSpinLock(&m_lock, irql);
    // Released outside the lock, since this may be the last reference and run the sink's
    // destructor.
    if (removed != nullptr)
        removed->Release();
}

void CServiceGroup::SupportDelayedService()
{
    m_delayedServiceSupported = true;
}

void CServiceGroup::RequestDelayedService(ULONGLONG ullDelay)
{
    // No timer is started, and a delay of 0 leaves the same state as a cancel.
    m_delayRequested = ullDelay;
}

void CServiceGroup::CancelDelayedService()
{
    m_delayRequested = 0;
}

} // namespace platform::portcls

using platform::portcls::CServiceGroup;

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown)
{
    TRACE_ENTRY();
    if (OutServiceGroup == nullptr)
    {
        TRACE_FAILURE(STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    *OutServiceGroup = nullptr;
    auto* group = new CServiceGroup(OuterUnknown);
    if (group == nullptr)
    {
        TRACE_FAILURE(STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The new object's reference is on its own count, whether or not it is aggregated. An
    // aggregated group's own count is reached only through its non-delegating unknown (the
    // IUnknown that CUnknown answers for IID_IUnknown), which the outer object keeps.
    if (OuterUnknown != nullptr)
    {
        PVOID inner = nullptr;
        group->NonDelegatingQueryInterface(IID_IUnknown, &inner);
        *OutServiceGroup = reinterpret_cast<PSERVICEGROUP>(inner);
    }
    else
    {
        group->NonDelegatingAddRef();
        *OutServiceGroup = group;
    }
    TRACE_EXIT(STATUS_SUCCESS);
    return STATUS_SUCCESS;
}
