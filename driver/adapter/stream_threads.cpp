// The render clock's stability wait, which stream control runs through the adapter's routine
// table before it starts the render thread (render_engine.cpp).
#include "adapter.h"

#include "driver_trace.h"

namespace
{

// The clock is asked again every 1 ms (relative, 100 ns units).
constexpr LONGLONG ClockPollInterval = -10000;

} // namespace

// PASSIVE_LEVEL. Polls the render clock until it reports stable or a one-shot timer of DueTime
// (negative: relative, 100 ns units) has expired.
BOOLEAN CAdapterUsbAudio::WaitForClockStable(CAdapterUsbAudio* Adapter, LONGLONG DueTime)
{
    TRACE_ENTRY();
    KTIMER timer;
    LARGE_INTEGER due;
    LARGE_INTEGER poll;
    BOOLEAN stable = FALSE;

    due.QuadPart = DueTime;
    poll.QuadPart = ClockPollInterval;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, due, NULL);
    for (;;)
    {
        if (Adapter->m_Model.IsClockStable(0))
        {
            stable = TRUE;
            break;
        }
        if (KeReadStateTimer(&timer))
            break;
        KeDelayExecutionThread(KernelMode, FALSE, &poll);
    }
    KeCancelTimer(&timer);
    if (!stable)
        TRACE_FAILURE(STATUS_UNSUCCESSFUL);
    TRACE_EXIT(stable ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    return stable;
}
