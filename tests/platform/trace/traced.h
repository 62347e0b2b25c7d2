// What the trace tests share: their provider, and reading back the events they emitted.
#pragma once

#include "platform/trace/sink.h"

#include <wdm.h>

#include <string>
#include <vector>

TRACE_DECLARE_PROVIDER(zolvatracetest);

// The events of the test provider in the sink, oldest first.
inline std::vector<platform::trace::Event> TestEvents()
{
    std::vector<platform::trace::Event> mine;
    for (const platform::trace::Event& e : platform::trace::Snapshot())
        if (e.provider == &TraceProvider_zolvatracetest)
            mine.push_back(e);
    return mine;
}

// The function name of the test provider's last event ("" when there is none).
inline std::string LastFunction()
{
    std::vector<platform::trace::Event> events = TestEvents();
    return events.empty() ? std::string() : std::string(events.back().function);
}
