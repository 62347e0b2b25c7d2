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

// A group member that appends its id to a vector shared by the sinks of one test, so the vector
// shows who was serviced and in which order. The vector is held by reference and must outlive the
// sink.
class CountingSink final : public IServiceSink, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    explicit CountingSink(std::vector<int>& order, int id) : CUnknown(nullptr), m_order(order), m_id(id)
    {
        // CUnknown starts its count at zero, so the constructor takes the creator's reference.
        // Count() is then 1 before a group is involved, and the test ends its own use with
        // Release.
        NonDelegatingAddRef();
    }
    void RequestService() override { m_order.push_back(m_id); }
    LONG Count() const { return m_lRefCount; }

private:
    std::vector<int>& m_order;
    int m_id;
};

// Leaves the answer to the base class, so IServiceSink cannot be had from this object by query.
// The tests pass the sink to AddMember as a typed pointer instead.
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
    // Removal gives back the group's reference, 2 down to 1. The sink survives because the test
    // still holds its own.
    group->RemoveMember(first);
    EXPECT_EQ(first->Count(), 1);
    {
        // A service request may come at DISPATCH_LEVEL (a completion routine notifies).
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        // Only the second sink is left in the group, so the log grows by one entry, from {1, 2} to
        // {1, 2, 2}.
        group->RequestService();
        KeLowerIrql(irql);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 2}));

    PVOID sinkView = nullptr;
    ASSERT_EQ(group->QueryInterface(IID_IServiceSink, &sinkView), STATUS_SUCCESS);
    // The query added a reference to the group. It has to go first, or the Release below would not
    // return 0.
    static_cast<PSERVICESINK>(sinkView)->Release();
    EXPECT_EQ(group->Release(), 0u);
    EXPECT_EQ(second->Count(), 1) << "the group released its members";
    first->Release();
    second->Release();
    EXPECT_EQ(platform::km::Pool::Get().StatsFor(platform::portcls::kServiceGroupTag).LiveBlocks, 0u);
}

// An outer object that aggregates a service group, as a stream object would: it keeps the
// group's non-delegating unknown and releases it when it goes.
class Aggregator final : public IUnknown, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    Aggregator() : CUnknown(nullptr) { NonDelegatingAddRef(); }
    ~Aggregator() override
    {
        // Null when Make was not called or gave no group.
        if (m_inner != nullptr)
            m_inner->Release();
    }
    // With an outer object given, the result is the group's non-delegating unknown and not its
    // IServiceGroup view, hence the cast. It may be used only through the IUnknown methods.
    NTSTATUS Make() { return PcNewServiceGroup(reinterpret_cast<PSERVICEGROUP*>(&m_inner), GetOuterUnknown()); }
    PUNKNOWN Inner() const { return m_inner; }
    LONG Count() const { return m_lRefCount; }

private:
    PUNKNOWN m_inner = nullptr;
};

NTSTATUS Aggregator::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    // The query goes to the group's non-delegating unknown, which answers itself instead of asking
    // the outer object again, so the two cannot call each other in a loop.
    if (IsEqualGUID(InterfaceId, IID_IServiceGroup) && m_inner != nullptr)
        return m_inner->QueryInterface(InterfaceId, Interface);
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

TEST(ServiceGroup, AnAggregatedGroupCountsOnItsOuterObjectAndGoesWithIt)
{
    sim::Machine machine;
    auto* outer = new Aggregator();
    ASSERT_EQ(outer->Make(), STATUS_SUCCESS);
    ASSERT_NE(outer->Inner(), nullptr);
    PVOID view = nullptr;
    ASSERT_EQ(outer->Inner()->QueryInterface(IID_IServiceGroup, &view), STATUS_SUCCESS);
    auto* group = static_cast<PSERVICEGROUP>(view);
    // One reference from the constructor and one from the query for the group view.
    EXPECT_EQ(outer->Count(), 2) << "the group's reference is the outer object's";
    std::vector<int> order;
    auto* sink = new CountingSink(order, 1);
    ASSERT_EQ(group->AddMember(sink), STATUS_SUCCESS);
    group->RequestService();
    EXPECT_EQ(order, std::vector<int>{1});
    // Must come before the outer object's last Release: the view counts there, and the outer
    // destructor would not run while it is held.
    group->Release();
    EXPECT_EQ(outer->Count(), 1);

    outer->Release(); // the outer object releases the group's own unknown
    EXPECT_EQ(platform::km::Pool::Get().StatsFor(platform::portcls::kServiceGroupTag).LiveBlocks, 0u);
    EXPECT_EQ(sink->Count(), 1) << "the group released its member";
    sink->Release();
}

// What the hook saw in its latest call, and how often it was called.
struct Notified
{
    PPORTWAVECYCLIC port = nullptr;
    PSERVICEGROUP group = nullptr;
    KIRQL irql = 0;
    int calls = 0;
};

TEST(PortNotify, HandsTheGroupToTheAudioEnginesHookAtTheCallersIrqlWithReferences)
{
    sim::Machine machine;
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    PVOID cyclic = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortWaveCyclic, &cyclic), STATUS_SUCCESS);
    auto* wave = static_cast<PPORTWAVECYCLIC>(cyclic);
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);

    wave->Notify(group); // no hook: only counted, nothing held
    EXPECT_EQ(platform::portcls::NotifyCount(wave), 1u);

    Notified seen;
    // The lambda captures nothing and reaches the record through the context pointer.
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
    // The hook points at a local variable, so it is withdrawn before that goes out of scope. The
    // Notify that follows is counted but not recorded.
    platform::portcls::SetNotifyHook(nullptr, nullptr);
    wave->Notify(group);

    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.port, wave);
    EXPECT_EQ(seen.group, group);
    EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
    // Counted before, during and after the hook was set, while the hook itself ran once.
    EXPECT_EQ(platform::portcls::NotifyCount(wave), 3u);
    // The engine owns a reference on each: they outlive the caller's.
    EXPECT_EQ(group->Release(), 1u);
    // The query and PcNewPort each gave a reference to the same port. With both returned, the one
    // handed to the hook keeps the single block alive.
    wave->Release();
    port->Release();
    EXPECT_EQ(platform::km::Pool::Get().StatsFor(platform::portcls::kPortTag).LiveBlocks, 1u);
    // The test stands in for the engine and gives back the two references the hook received; each
    // is the last on its object.
    EXPECT_EQ(seen.group->Release(), 0u);
    EXPECT_EQ(seen.port->Release(), 0u);
    EXPECT_EQ(platform::km::Pool::Get().StatsFor(platform::portcls::kPortTag).LiveBlocks, 0u);
}

} // namespace
