// The position clock of a wave-cyclic stream: each completed USB transfer advances the count
// of bytes the device has moved, and GetPosition interpolates, on the performance counter,
// between the last position it returned and that count over one transfer's duration, so the
// port-class driver sees a position that moves smoothly between completions and never runs
// ahead of the device. Positions are byte offsets in the cyclic buffer.
//
// CStreamPositionClock adds the stream's direction and block align, and reports each computed
// position to a timing sink (the adapter's render timing, ITimingSink).
//
// Every routine runs at IRQL <= DISPATCH_LEVEL. The spin lock guards every field, each Init
// included (its fields change in one locked section); OnPosition, and with it the sink, runs
// after the lock is released.
#pragma once

#include <wdm.h>

#include "../adapter/adapter_interfaces.h"

class CPositionClock
{
public:
    // Fields 0, buffer size 0, the first-advance flag set, the lock initialised.
    CPositionClock();
    ~CPositionClock() = default;
    CPositionClock(const CPositionClock&) = delete;
    CPositionClock& operator=(const CPositionClock&) = delete;

    // Starts over on a buffer of BufferSize bytes: base, count, last and end counters 0,
    // duration 0, the next advance is a first one; reads the counter's frequency (ticks per
    // second).
    VOID Init(ULONG BufferSize);
    // The next advance is a first one: interpolation restarts from the count at that advance.
    VOID Reset();
    // One completed transfer of Bytes bytes that lasts Milliseconds ms. A first advance starts
    // the interpolation from the count at the counter's present value and keeps Milliseconds as
    // the duration of every later advance; a later one moves the end of the interpolation to
    // one duration after now.
    VOID Advance(ULONG Bytes, ULONG Milliseconds);
    // The interpolated position (bytes, below the buffer size when that is not 0), never beyond
    // the advanced count, rounded down to the granularity, and never behind the position
    // returned before it since the last first advance; then OnPosition (ticks since the first
    // advance, the position).
    ULONG GetPosition();
    // GetPosition for its updates, then the advanced count below the buffer size: where the
    // device has got to.
    ULONG GetAdvancedPosition();

protected:
    // Ticks of the performance counter since the first advance after the last Reset; the
    // position just computed. Called without the lock held. Does nothing here.
    virtual VOID OnPosition(ULONGLONG Ticks, ULONG Position);
    // Ticks per second of the performance counter.
    static ULONGLONG ReadFrequency();
    // Init's field changes, with Frequency from ReadFrequency. The caller holds m_Lock.
    VOID InitLocked(ULONG BufferSize, ULONGLONG Frequency);

    KSPIN_LOCK m_Lock;
    ULONG m_BufferSize;           // bytes
    ULONGLONG m_Frequency;        // performance-counter ticks per second
    ULONG m_Base;                 // bytes: the interpolation's start, the last position returned
    ULONG m_Count;                // bytes: the advanced count, the interpolation's end
    ULONGLONG m_LastCounter;      // ticks: when the position was m_Base
    ULONGLONG m_EndCounter;       // ticks: when the position reaches m_Count
    ULONGLONG m_FirstCounter;     // ticks: the first advance
    ULONG m_DurationMilliseconds; // ms: the first advance's transfer duration
    ULONG m_FirstAdvance;         // 1 until the first advance after Init or Reset
    // bytes: positions are rounded down to a multiple of it (a whole frame), so a region placed
    // at one never splits a frame; 1 for the plain clock
    ULONG m_Granularity;

private:
    static ULONGLONG ReadCounter(PULONGLONG Frequency);
};

class CStreamPositionClock : public CPositionClock
{
public:
    // Render, block align 0, no sink.
    CStreamPositionClock();
    // Releases the sink.
    ~CStreamPositionClock();

    // Keeps the direction and block align (bytes per frame; positions are whole frames) and
    // does what CPositionClock::Init does, in one locked section.
    VOID Init(BOOLEAN Capture, ULONG BufferSize, ULONG BlockAlign);
    // Takes a reference on Sink (null: none) and releases the one held before.
    VOID SetTimingSink(ITimingSink* Sink);

    // What the last Init kept; read under the lock.
    BOOLEAN IsCapture();
    ULONG GetBlockAlign();

protected:
    // Ticks to ms (x 1000 / frequency) and the sink's OnPosition; a sink that answers FALSE is
    // released, unless another has replaced it meanwhile.
    VOID OnPosition(ULONGLONG Ticks, ULONG Position) override;

private:
    BOOLEAN m_Capture;   // guarded by m_Lock
    ULONG m_BlockAlign;  // bytes per frame; guarded by m_Lock
    ITimingSink* m_Sink; // one reference; guarded by m_Lock
};
