// The adapter's built-in render thread routine and the render clock's stability wait, which
// stream control starts through the adapter's routine table. The render thread keeps no
// transfers: it holds the render direction open until told to stop, then closes the render
// streaming interface, as an engine's thread does when it ends.
#include "adapter.h"

#include "driver_trace.h"

namespace
{

// The clock is asked again every 1 ms (relative, 100 ns units).
constexpr LONGLONG ClockPollInterval = -10000;

} // namespace

// PASSIVE_LEVEL, in its own system thread; Context is the adapter, which outlives the thread
// (its stop waits for the thread to end).
VOID CAdapterUsbAudio::RenderThreadEntry(PVOID Context)
{
    TRACE_ENTRY();
    auto* adapter = static_cast<CAdapterUsbAudio*>(Context);
    KeWaitForSingleObject(&adapter->m_Render.StopEvent, Executive, KernelMode, FALSE, NULL);
    adapter->CloseStreamInterface(FALSE);
    TRACE_EXIT(STATUS_SUCCESS);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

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
