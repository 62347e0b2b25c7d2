// Service groups (members referenced, serviced together, removed) and the audio engine's seam
// on IPortWaveCyclic::Notify.
#include "platform/km/pool.h"
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/port_class.h"
#include "sim/machine.h"

#include <portcls.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{

class CountingSink final : public IServiceSink, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    explicit CountingSink(std::vector<int>& order, int id) : CUnknown(nullptr), m_order(order), m_id(id)
    {
        NonDelegatingAddRef();
    }
    void RequestService() override { m_order.push_back(m_id); }
    LONG Count() const { return m_lRefCount; }

private:
    std::vector<int>& m_order;
    int m_id;
};

NTSTATUS CountingSink::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

TEST(ServiceGroup, ServicesItsMembersInOrderAndHoldsThemUntilRemoved)
{
    sim::Machine machine;
    std::vector<int> order;
    auto* first = new CountingSink(order, 1);
    auto* second = new CountingSink(order, 2);
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(first), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(second), STATUS_SUCCESS);
    EXPECT_EQ(first->Count(), 2) << "a member is referenced by the group";

    group->RequestService();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    group->RemoveMember(first);
    EXPECT_EQ(first->Count(), 1);
    {
        // A service request may come at DISPATCH_LEVEL (a completion routine notifies).
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        group->RequestService();
        KeLowerIrql(irql);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 2}));

    PVOID sinkView = nullptr;
    ASSERT_EQ(group->QueryInterface(IID_IServiceSink, &sinkView), STATUS_SUCCESS);
    static_cast<PSERVICESINK>(sinkView)->Release();
    EXPECT_EQ(group->Release(), 0u);
    EXPECT_EQ(second->Count(), 1) << "the group released its members";
    first->Release();
    second->Release();
    EXPECT_EQ(platform::km::Pool::Get().StatsFor(platform::portcls::kServiceGroupTag).LiveBlocks, 0u);
}

struct Notified
{
    PPORTWAVECYCLIC port = nullptr;
    PSERVICEGROUP group = nullptr;
    KIRQL irql = 0;
    int calls = 0;
};

TEST(PortNotify, HandsTheGroupToTheAudioEnginesHookAtTheCallersIrql)
{
    sim::Machine machine;
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    PVOID cyclic = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortWaveCyclic, &cyclic), STATUS_SUCCESS);
    auto* wave = static_cast<PPORTWAVECYCLIC>(cyclic);
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);

    wave->Notify(group); // no hook: only counted
    EXPECT_EQ(platform::portcls::NotifyCount(wave), 1u);

    Notified seen;
    platform::portcls::SetNotifyHook(
        [](void* context, PPORTWAVECYCLIC notifier, PSERVICEGROUP notified) {
            auto* record = static_cast<Notified*>(context);
            record->port = notifier;
            record->group = notified;
            record->irql = KeGetCurrentIrql();
            ++record->calls;
        },
        &seen);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    wave->Notify(group);
    KeLowerIrql(irql);
    platform::portcls::SetNotifyHook(nullptr, nullptr);
    wave->Notify(group);

    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.port, wave);
    EXPECT_EQ(seen.group, group);
    EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
    EXPECT_EQ(platform::portcls::NotifyCount(wave), 3u);
    group->Release();
    wave->Release();
    port->Release();
}

} // namespace
