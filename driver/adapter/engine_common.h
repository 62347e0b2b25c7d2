// What the render and capture engines and stream control share: the statuses that mean the
// device is gone, the event test, and the engines' waits and priority increment.
#pragma once

#include <wdm.h>

namespace engine
{

// The pause before an engine restarts after a recovery or a starved chain: 25 ms, relative,
// in 100 ns units.
constexpr LONGLONG RestartBackoff = -25LL * 10000;
// The priority increment a run event is set with.
constexpr LONG RunEventIncrement = 8;

// The transport's answers once the device was unplugged or is being removed. Any IRQL.
inline BOOLEAN IsDeviceGone(NTSTATUS Status)
{
    return Status == STATUS_NO_SUCH_DEVICE || Status == STATUS_DEVICE_NOT_CONNECTED || Status == STATUS_DELETE_PENDING;
}

// IRQL <= DISPATCH_LEVEL.
inline BOOLEAN IsSet(PRKEVENT Event)
{
    return KeReadStateEvent(Event) != 0;
}

} // namespace engine
