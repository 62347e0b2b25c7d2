// The entities of an Audio Control interface: one object per terminal, feature unit,
// processing unit (class 1.0) and clock source or selector (class 2.0), made by
// CUSBAudioCL::ParseControlInterface in descriptor order and linked to the entities they name.
// Each object points at its descriptor inside the configuration copy (never copied, never freed
// here) and carries the class requests of its kind; every query goes to the device.
//
// What the device describes and answers is outside input: a descriptor was checked for its
// kind's length before its object was made (audio_descriptors.h), IDs are resolved only to
// entities of the right kind, a selector's clock graph is checked for rings at bind time, and an
// answer shorter than its value is a failure.
//
// All requests are synchronous: PASSIVE_LEVEL, on the caller's thread. The list does not change
// after CUSBAudioCL::Init, so entities carry no locks.
#pragma once

#include <wdm.h>

#include "../pool_object.h"
#include "audio_descriptors.h"

class CUSBAudioCL;
class CUSBAudioClock;

class CUSBAudioEntity : public CPoolObject
{
public:
    CUSBAudioEntity(CUSBAudioCL* Owner, const UCHAR* Descriptor);
    virtual ~CUSBAudioEntity();
    CUSBAudioEntity(const CUSBAudioEntity&) = delete;
    CUSBAudioEntity& operator=(const CUSBAudioEntity&) = delete;

    // Resolves the IDs the descriptor names into objects of the owner's list.
    virtual NTSTATUS Bind() = 0;
    // Diagnostic output of the descriptor's first four fields; no other effect.
    virtual VOID Dump();
    virtual LONG GetID();
    // The entity's name ("IT(1)") in Buffer, always terminated. STATUS_INVALID_PARAMETER for a
    // size of 0, STATUS_BUFFER_OVERFLOW when the name had to be cut.
    virtual NTSTATUS GetName(PCHAR Buffer, ULONG Size) = 0;
    // The ID feeding input Index, or -1.
    virtual LONG GetSourceID(ULONG Index);

    UCHAR GetSubtype() const { return m_Descriptor[CS_B_DESCRIPTOR_SUBTYPE]; }
    BOOLEAN IsClock() const;
    BOOLEAN IsTerminal() const;
    const UCHAR* GetDescriptor() const { return m_Descriptor; }
    CUSBAudioEntity* GetNext() const { return m_Next; }

protected:
    friend class CUSBAudioCL;
    // Writes Prefix "(" ID ")" into Buffer (GetName's contract).
    NTSTATUS FormatName(PCHAR Buffer, ULONG Size, const char* Prefix);

    CUSBAudioEntity* m_Next;   // the next entity in descriptor order
    const UCHAR* m_Descriptor; // inside the owner's configuration copy
    CUSBAudioCL* m_Owner;
};

// A clock source or selector (class 2.0). Rates are in Hz.
class CUSBAudioClock : public CUSBAudioEntity
{
public:
    using CUSBAudioEntity::CUSBAudioEntity;

    virtual NTSTATUS GetSampleRate(PULONG Rate) = 0;
    // Min and max over the clock's subranges: the first subrange always counts, later ones only
    // inside [Low, High]. A clock without a subrange has no rate: STATUS_NOT_SUPPORTED, and
    // Min and Max are left as they were. A selector reports the union of its inputs that have a
    // rate.
    virtual NTSTATUS GetSampleRateRange(PULONG Min, PULONG Max, ULONG Low, ULONG High) = 0;
    virtual NTSTATUS IsSampleRateSupported(ULONG Rate) = 0;
    // A selector sets the first input that takes the rate and is switched to it only when it
    // does not already select that input.
    virtual NTSTATUS SetSampleRate(ULONG Rate) = 0;
    virtual BOOLEAN IsValid() = 0;
};

class CUSBAudioClockSource : public CUSBAudioClock
{
public:
    using CUSBAudioClock::CUSBAudioClock;

    NTSTATUS Bind() override;
    NTSTATUS GetName(PCHAR Buffer, ULONG Size) override;
    NTSTATUS GetSampleRate(PULONG Rate) override;
    NTSTATUS GetSampleRateRange(PULONG Min, PULONG Max, ULONG Low, ULONG High) override;
    NTSTATUS IsSampleRateSupported(ULONG Rate) override;
    NTSTATUS SetSampleRate(ULONG Rate) override;
    BOOLEAN IsValid() override;

    // A RANGE reply of the sampling-frequency control as it arrived: the subranges the device
    // both counted and sent. Freed by ReleaseRange. Exposed for the tests of its bounds.
    struct RangeReply
    {
        PUCHAR Buffer; // "USBA"
        ULONG Count;   // complete subranges in Buffer, after the 2-byte count
    };
    NTSTATUS ReadRange(RangeReply* Reply);
    static VOID ReleaseRange(RangeReply* Reply);
};

class CUSBAudioClockSelector : public CUSBAudioClock
{
public:
    using CUSBAudioClock::CUSBAudioClock;

    // Refuses a selector whose inputs lead back to itself, nest deeper than MaxSelectorDepth
    // selectors or make a walk over more than MaxClockWalk inputs: the clock operations follow
    // them recursively, at PASSIVE_LEVEL on a kernel stack, with requests to the device.
    NTSTATUS Bind() override;
    NTSTATUS GetName(PCHAR Buffer, ULONG Size) override;
    LONG GetSourceID(ULONG Index) override;
    NTSTATUS GetSampleRate(PULONG Rate) override;
    NTSTATUS GetSampleRateRange(PULONG Min, PULONG Max, ULONG Low, ULONG High) override;
    NTSTATUS IsSampleRateSupported(ULONG Rate) override;
    NTSTATUS SetSampleRate(ULONG Rate) override;
    BOOLEAN IsValid() override;

    // The selected input pin, from 1. bNrInPins 0: STATUS_UNSUCCESSFUL; 1: pin 1 without a
    // request; else the CUR read, which must lie in 1..bNrInPins.
    NTSTATUS GetSelector(PULONG Pin);
    NTSTATUS SetSelector(ULONG Pin);
    ULONG GetInputCount() const;

    static constexpr ULONG MaxSelectorDepth = 8;
    static constexpr ULONG MaxClockWalk = 64;

private:
    // The clock at input pin Pin (from 1), or NULL for a pin out of range or an ID that names
    // no clock.
    CUSBAudioClock* GetInputClock(ULONG Pin);
    // FALSE when the walk from here meets Target, nests too deep or spends the budget.
    BOOLEAN IsWalkBounded(const CUSBAudioClockSelector* Target, ULONG Depth, PULONG Budget);
};

class CUSBAudioTerminal : public CUSBAudioEntity
{
public:
    using CUSBAudioEntity::CUSBAudioEntity;

    // bCSourceID (class 2.0), else -1.
    virtual LONG GetClockSourceID() = 0;
    // bmControls (class 2.0), else 0.
    virtual ULONG GetControls() = 0;
    virtual BOOLEAN HasControl(ULONG Control) = 0;
    // -1 when the connector control is absent or its request fails; 1 when the connector
    // reports channels, else 0.
    virtual LONG IsConnected();

    USHORT GetTerminalType() const;
    BOOLEAN IsInputTerminal() const;
    // The bound clock (class 2.0); NULL in 1.0.
    CUSBAudioClock* GetClock() const { return m_Clock; }

    static constexpr ULONG ControlConnector = 1;

protected:
    BOOLEAN HasControlBelow(ULONG Control, ULONG Limit);
    NTSTATUS BindClock(UCHAR ClockId);

    CUSBAudioClock* m_Clock = NULL;
};

class CUSBAudioInputTerminal : public CUSBAudioTerminal
{
public:
    using CUSBAudioTerminal::CUSBAudioTerminal;

    NTSTATUS Bind() override;
    NTSTATUS GetName(PCHAR Buffer, ULONG Size) override;
    LONG GetClockSourceID() override;
    ULONG GetControls() override;
    BOOLEAN HasControl(ULONG Control) override;
};

class CUSBAudioOutputTerminal : public CUSBAudioTerminal
{
public:
    using CUSBAudioTerminal::CUSBAudioTerminal;

    NTSTATUS Bind() override;
    NTSTATUS GetName(PCHAR Buffer, ULONG Size) override;
    LONG GetSourceID(ULONG Index) override;
    LONG GetClockSourceID() override;
    ULONG GetControls() override;
    BOOLEAN HasControl(ULONG Control) override;

    CUSBAudioEntity* GetSource() const { return m_Source; }

private:
    CUSBAudioEntity* m_Source = NULL;
};

class CUSBAudioFeatureUnit : public CUSBAudioEntity
{
public:
    using CUSBAudioEntity::CUSBAudioEntity;

    NTSTATUS Bind() override;
    NTSTATUS GetName(PCHAR Buffer, ULONG Size) override;
    LONG GetSourceID(ULONG Index) override;

    // Channels described, the master channel 0 included.
    ULONG GetChannelCount();
    // Access 1 reads, 2 writes (class 2.0 tells them apart; 1.0 does not).
    BOOLEAN HasControl(ULONG Channel, ULONG Control, ULONG Access);
    BOOLEAN HasControlOnAnyChannel(ULONG Control);
    BOOLEAN IsRequestValid(ULONG Control, ULONG Request, ULONG Length);
    // Direction 0x80 reads, 0 writes. STATUS_NOT_SUPPORTED for a request shape or control
    // the unit does not offer.
    NTSTATUS ControlRequest(ULONG Channel, ULONG Control, UCHAR Direction, UCHAR Request, PVOID Buffer, USHORT Length);

    CUSBAudioEntity* GetSource() const { return m_Source; }

    static constexpr ULONG ControlMute = 0;
    static constexpr ULONG ControlVolume = 1;
    static constexpr ULONG AccessRead = 1;
    static constexpr ULONG AccessWrite = 2;

private:
    CUSBAudioEntity* m_Source = NULL;
};

// Class 1.0 processing units are modelled but never bound: their Bind reports
// STATUS_NOT_IMPLEMENTED, which does not refuse the device.
class CUSBAudioProcessingUnit : public CUSBAudioEntity
{
public:
    using CUSBAudioEntity::CUSBAudioEntity;

    NTSTATUS Bind() override;
    NTSTATUS GetName(PCHAR Buffer, ULONG Size) override;
};
