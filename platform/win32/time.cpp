// timeGetTime on the machine's clock (virtual time in tests).
#include "platform/clock/clock.h"

#include <timeapi.h>

extern "C" DWORD WINAPI timeGetTime()
{
    return static_cast<DWORD>(platform::Clock::Get().Now() / platform::kTicksPerMillisecond);
}
