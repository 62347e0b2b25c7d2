// CPositionClock and CStreamPositionClock: the interpolated byte position of a stream.
#include "position_clock.h"

namespace
{

// floor(Elapsed x Distance / Span) for Elapsed < Span and a 32-bit Distance, without a 64-bit
// overflow for any counter values: while Span needs more than 32 bits both Elapsed and Span
// drop their low bit, so the product below stays under 2^64. The result is exact for spans
// under 2^32 ticks, is below Distance, and never decreases as Elapsed grows.
ULONG ScaleDistance(ULONGLONG Elapsed, ULONG Distance, ULONGLONG Span)
{
    while (Span > MAXULONG)
    {
        Elapsed >>= 1;
        Span >>= 1;
    }
    return static_cast<ULONG>(Elapsed * Distance / Span);
}

} // namespace

CPositionClock::CPositionClock()
    : m_Lock(0), m_BufferSize(0), m_Frequency(0), m_Base(0), m_Count(0), m_LastCounter(0), m_EndCounter(0),
      m_FirstCounter(0), m_DurationMilliseconds(0), m_FirstAdvance(1), m_Granularity(1)
{
    KeInitializeSpinLock(&m_Lock);
}

ULONGLONG CPositionClock::ReadCounter(PULONGLONG Frequency)
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(Frequency != nullptr ? &frequency : nullptr);
    if (Frequency != nullptr)
        *Frequency = static_cast<ULONGLONG>(frequency.QuadPart);
    return static_cast<ULONGLONG>(counter.QuadPart);
}

VOID CPositionClock::Init(ULONG BufferSize)
{
    const ULONGLONG frequency = ReadFrequency();
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    InitLocked(BufferSize, frequency);
    KeReleaseSpinLock(&m_Lock, irql);
}

ULONGLONG CPositionClock::ReadFrequency()
{
    ULONGLONG frequency = 0;
    ReadCounter(&frequency);
    return frequency;
}

VOID CPositionClock::InitLocked(ULONG BufferSize, ULONGLONG Frequency)
{
    m_BufferSize = BufferSize;
    m_Base = 0;
    m_Count = 0;
    m_LastCounter = 0;
    m_EndCounter = 0;
    m_Frequency = Frequency;
    m_DurationMilliseconds = 0;
    m_FirstAdvance = 1;
}

VOID CPositionClock::Reset()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    m_FirstAdvance = 1;
    KeReleaseSpinLock(&m_Lock, irql);
}

VOID CPositionClock::Advance(ULONG Bytes, ULONG Milliseconds)
{
    ULONGLONG now = ReadCounter(nullptr);
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (m_FirstAdvance != 0)
    {
        m_FirstAdvance = 0;
        m_LastCounter = now;
        m_Base = m_Count;
        m_EndCounter = now + ULONGLONG(Milliseconds) * m_Frequency / 1000;
        m_Count += Bytes;
        m_FirstCounter = now;
        m_DurationMilliseconds = Milliseconds;
    }
    else
    {
        m_EndCounter = now + ULONGLONG(m_DurationMilliseconds) * m_Frequency / 1000;
        m_Count += Bytes;
    }
    KeReleaseSpinLock(&m_Lock, irql);
}

ULONG CPositionClock::GetPosition()
{
    ULONGLONG now = ReadCounter(nullptr);
    ULONG position;
    ULONGLONG first;
    ULONG size;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    size = m_BufferSize;
    // A buffer size of 0 has no positions to wrap to.
    if (size != 0)
    {
        while (m_Base >= size && m_Count >= size)
        {
            m_Base -= size;
            m_Count -= size;
        }
    }
    if (m_LastCounter < now)
    {
        if (now >= m_EndCounter || m_EndCounter == m_LastCounter)
        {
            position = m_Count;
        }
        else
        {
            // ((now - last) x count + (end - now) x base) / (end - last) is
            // base + (now - last) x (count - base) / (end - last); the count only runs ahead of
            // the base, so their 32-bit difference is the distance still to go.
            position = m_Base + ScaleDistance(now - m_LastCounter, m_Count - m_Base, m_EndCounter - m_LastCounter);
        }
        // Whole frames only. The base is the last position returned, or the count at the first
        // advance, which no earlier position passed: both paths start at or after it, so the
        // rounded position never falls behind the one returned before. The interpolation goes
        // on from here, so an advance after the count was reached cannot pull it back.
        position -= position % m_Granularity;
        m_LastCounter = now;
        m_Base = position;
    }
    else
    {
        position = m_Base - m_Base % m_Granularity;
    }
    first = m_FirstCounter;
    KeReleaseSpinLock(&m_Lock, irql);
    if (size != 0)
        position %= size;
    OnPosition(now - first, position);
    return position;
}

ULONG CPositionClock::GetAdvancedPosition()
{
    GetPosition();
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    ULONG count = m_Count;
    ULONG size = m_BufferSize;
    KeReleaseSpinLock(&m_Lock, irql);
    return size != 0 ? count % size : count;
}

VOID CPositionClock::OnPosition(ULONGLONG Ticks, ULONG Position)
{
    UNREFERENCED_PARAMETER(Ticks);
    UNREFERENCED_PARAMETER(Position);
}

CStreamPositionClock::CStreamPositionClock() : m_Capture(FALSE), m_BlockAlign(0), m_Sink(nullptr) {}

CStreamPositionClock::~CStreamPositionClock()
{
    if (m_Sink != nullptr)
    {
        m_Sink->Release();
        m_Sink = nullptr;
    }
}

VOID CStreamPositionClock::Init(BOOLEAN Capture, ULONG BufferSize, ULONG BlockAlign)
{
    const ULONGLONG frequency = ReadFrequency();
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    m_Capture = Capture;
    m_BlockAlign = BlockAlign;
    m_Granularity = BlockAlign != 0 ? BlockAlign : 1;
    InitLocked(BufferSize, frequency);
    KeReleaseSpinLock(&m_Lock, irql);
}

BOOLEAN CStreamPositionClock::IsCapture()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    const BOOLEAN capture = m_Capture;
    KeReleaseSpinLock(&m_Lock, irql);
    return capture;
}

ULONG CStreamPositionClock::GetBlockAlign()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    const ULONG blockAlign = m_BlockAlign;
    KeReleaseSpinLock(&m_Lock, irql);
    return blockAlign;
}

VOID CStreamPositionClock::SetTimingSink(ITimingSink* Sink)
{
    if (Sink != nullptr)
        Sink->AddRef();
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    ITimingSink* old = m_Sink;
    m_Sink = Sink;
    KeReleaseSpinLock(&m_Lock, irql);
    if (old != nullptr)
        old->Release();
}

VOID CStreamPositionClock::OnPosition(ULONGLONG Ticks, ULONG Position)
{
    // The call holds its own reference, so a SetTimingSink meanwhile cannot free the sink
    // under it.
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    ITimingSink* sink = m_Sink;
    ULONGLONG frequency = m_Frequency;
    if (sink != nullptr)
        sink->AddRef();
    KeReleaseSpinLock(&m_Lock, irql);
    if (sink == nullptr)
        return;

    // Ticks x 1000 / frequency, split so that Ticks x 1000 cannot overflow.
    ULONGLONG milliseconds = 0;
    if (frequency != 0)
        milliseconds = Ticks / frequency * 1000 + Ticks % frequency * 1000 / frequency;

    if (!sink->OnPosition(milliseconds, Position))
    {
        ITimingSink* dropped = nullptr;
        KeAcquireSpinLock(&m_Lock, &irql);
        if (m_Sink == sink)
        {
            dropped = m_Sink;
            m_Sink = nullptr;
        }
        KeReleaseSpinLock(&m_Lock, irql);
        if (dropped != nullptr)
            dropped->Release();
    }
    sink->Release();
}
