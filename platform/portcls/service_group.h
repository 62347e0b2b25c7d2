// A service group: the sinks (pins) that one service request reaches together. The port
// services a stream's group when the stream notifies it (IPortWaveCyclic::Notify). Private to
// platform/portcls.
#pragma once

#include <portcls.h>

namespace platform::portcls
{

class CServiceGroup final : public IServiceGroup, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();

    explicit CServiceGroup(PUNKNOWN outer);
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    // Any IRQL up to DISPATCH_LEVEL: each member's RequestService, in the order they were
    // added, without the group's lock held.
    void RequestService() override;
    // PASSIVE_LEVEL or DISPATCH_LEVEL. The group holds a reference to each member;
    // STATUS_INSUFFICIENT_RESOURCES past kMaxMembers, STATUS_INVALID_PARAMETER for NULL.
    NTSTATUS AddMember(PSERVICESINK pServiceSink) override;
    void RemoveMember(PSERVICESINK pServiceSink) override;
    // Delayed service is recorded only: the audio engine services the streams on Notify.
    void SupportDelayedService() override;
    void RequestDelayedService(ULONGLONG ullDelay) override;
    void CancelDelayedService() override;

    static constexpr ULONG kMaxMembers = 8;

private:
    ~CServiceGroup() override;

    KSPIN_LOCK m_lock; // guards the members
    PSERVICESINK m_members[kMaxMembers] = {};
    ULONG m_memberCount = 0;
    bool m_delayedServiceSupported = false;
    ULONGLONG m_delayRequested = 0; // 100 ns units; 0: none
};

} // namespace platform::portcls
