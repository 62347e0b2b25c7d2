// CUnknown: an object's own reference count and identity, and aggregation, where the inner
// object's IUnknown calls go to the outer object and only the non-delegating unknown reaches
// the inner count.
#include "sim/machine.h"

#include <portcls.h>

#include <gtest/gtest.h>

namespace
{

struct Counters
{
    int destroyed = 0;
    int outerAddRefs = 0;
    int outerReleases = 0;
};

// An inner object answering IServiceSink.
class Sink final : public IServiceSink, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    Sink(PUNKNOWN outer, Counters& counters, bool touchInDestructor = false)
        : CUnknown(outer), m_counters(counters), m_touch(touchInDestructor)
    {
    }
    ~Sink() override
    {
        if (m_touch)
        {
            // A destructor that hands itself out and back (a release of a member that calls
            // back into the object) must not delete the object a second time.
            NonDelegatingAddRef();
            NonDelegatingRelease();
        }
        ++m_counters.destroyed;
    }
    void RequestService() override { ++m_serviced; }
    int m_serviced = 0;
    LONG Count() const { return m_lRefCount; }

private:
    Counters& m_counters;
    bool m_touch;
};

NTSTATUS Sink::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (IsEqualGUID(InterfaceId, IID_IServiceSink))
    {
        *Interface = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

// An outer object that aggregates a Sink and hands out its IServiceSink as its own.
class Outer final : public IUnknown
{
public:
    explicit Outer(Counters& counters) : m_counters(counters)
    {
        m_sink = new Sink(this, counters);
        PVOID inner = nullptr;
        m_sink->NonDelegatingQueryInterface(IID_IUnknown, &inner);
        m_inner = static_cast<PUNKNOWN>(inner);
    }
    NTSTATUS QueryInterface(REFIID InterfaceId, PVOID* Interface) override
    {
        if (IsEqualGUID(InterfaceId, IID_IUnknown))
        {
            *Interface = static_cast<IUnknown*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        return m_inner->QueryInterface(InterfaceId, Interface);
    }
    ULONG AddRef() override
    {
        ++m_counters.outerAddRefs;
        return static_cast<ULONG>(++m_refs);
    }
    ULONG Release() override
    {
        ++m_counters.outerReleases;
        const LONG left = --m_refs;
        if (left == 0)
        {
            m_inner->Release(); // the inner object goes with its outer one
            delete this;
        }
        return static_cast<ULONG>(left);
    }
    Sink* m_sink;
    PUNKNOWN m_inner = nullptr;

private:
    ~Outer() = default;
    Counters& m_counters;
    LONG m_refs = 1;
};

TEST(CUnknown, AnObjectOfItsOwnCountsItsReferencesAndKeepsItsIdentity)
{
    Counters counters;
    auto* sink = new Sink(nullptr, counters);
    EXPECT_EQ(sink->NonDelegatingAddRef(), 1u);
    EXPECT_EQ(sink->AddRef(), 2u) << "IUnknown calls reach the object's own count";

    PVOID first = nullptr;
    PVOID second = nullptr;
    ASSERT_EQ(sink->QueryInterface(IID_IUnknown, &first), STATUS_SUCCESS);
    ASSERT_EQ(static_cast<IServiceSink*>(sink)->QueryInterface(IID_IUnknown, &second), STATUS_SUCCESS);
    EXPECT_EQ(first, second) << "one IUnknown per object";
    EXPECT_EQ(sink->Count(), 4);

    PVOID none = reinterpret_cast<PVOID>(0x10);
    EXPECT_EQ(sink->QueryInterface(IID_IServiceGroup, &none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);

    static_cast<PUNKNOWN>(first)->Release();
    static_cast<PUNKNOWN>(second)->Release();
    sink->Release();
    EXPECT_EQ(counters.destroyed, 0);
    EXPECT_EQ(sink->Release(), 0u);
    EXPECT_EQ(counters.destroyed, 1);
}

TEST(CUnknown, AnAggregatedObjectDelegatesToItsOuterObject)
{
    Counters counters;
    auto* outer = new Outer(counters);
    Sink* inner = outer->m_sink;
    EXPECT_EQ(inner->Count(), 1) << "the outer object holds the inner's non-delegating unknown";

    // The inner interface's IUnknown calls go to the outer object.
    PVOID sink = nullptr;
    ASSERT_EQ(outer->QueryInterface(IID_IServiceSink, &sink), STATUS_SUCCESS);
    EXPECT_EQ(sink, static_cast<PVOID>(static_cast<IServiceSink*>(inner)));
    EXPECT_EQ(counters.outerAddRefs, 1) << "the inner answer referenced the outer object";
    EXPECT_EQ(inner->Count(), 1);
    PVOID identity = nullptr;
    ASSERT_EQ(static_cast<IServiceSink*>(sink)->QueryInterface(IID_IUnknown, &identity), STATUS_SUCCESS);
    EXPECT_EQ(identity, static_cast<PVOID>(static_cast<IUnknown*>(outer))) << "the aggregate's identity is the outer";
    static_cast<PUNKNOWN>(identity)->Release();

    static_cast<IServiceSink*>(sink)->RequestService();
    EXPECT_EQ(inner->m_serviced, 1);
    static_cast<IServiceSink*>(sink)->Release();
    EXPECT_EQ(counters.destroyed, 0);
    outer->Release();
    EXPECT_EQ(counters.destroyed, 1) << "releasing the outer object released the inner one";
    EXPECT_EQ(counters.outerAddRefs + 1, counters.outerReleases);
}

TEST(CUnknown, ADestructorThatReferencesItselfDeletesOnce)
{
    Counters counters;
    auto* sink = new Sink(nullptr, counters, true);
    sink->NonDelegatingAddRef();
    sink->NonDelegatingRelease();
    EXPECT_EQ(counters.destroyed, 1);
}

} // namespace
