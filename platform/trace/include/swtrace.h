// Software tracing: one provider per deliverable, one message group per source file, and
// entry, exit, failure and message events carrying the function's qualified name
// ("CUSBCL::Initialize") and a status (a message: any 32-bit value). Events go to an
// in-memory sink that tests and `zolva-sim --trace` read. Emitting is safe at any IRQL up to
// DISPATCH_LEVEL: it neither allocates nor waits, and it never changes what the caller does.
//
// A deliverable defines its provider once (TRACE_DEFINE_PROVIDER) and compiles with
// TRACE_PROVIDER set to that provider's name; its functions then write
//     TRACE_ENTRY();  ...  TRACE_FAILURE(status);  ...  TRACE_EXIT(status);
#pragma once

#include "qualified_name.h"

#include <cstddef>
#include <cstdint>

namespace platform::trace
{

struct Provider
{
    const char* Name; // the deliverable: "zolvamvk72rtaudio"
    uint32_t Id;      // index in the sink, assigned at first use
};

enum class EventKind : uint8_t
{
    Entry,
    Exit,
    Failure,
    Message,
};

// Writes one event. `function` and `group` must be string literals (they are kept by
// address). `status` is the status (NTSTATUS, HRESULT or ASIO code) of exit and failure, and
// the value a message carries.
void Emit(Provider& provider, const char* group, const char* function, EventKind kind, int32_t status,
          uint32_t line) noexcept;

// The file name without its directories, at compile time.
constexpr const char* BaseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

} // namespace platform::trace

#define TRACE_DEFINE_PROVIDER(name)                                                                                    \
    ::platform::trace::Provider TraceProvider_##name                                                                   \
    {                                                                                                                  \
#name, 0                                                                                                       \
    }
#define TRACE_DECLARE_PROVIDER(name) extern ::platform::trace::Provider TraceProvider_##name
#define TRACE_PROVIDER_OBJECT_(name) TraceProvider_##name
#define TRACE_PROVIDER_OBJECT(name)  TRACE_PROVIDER_OBJECT_(name)

#define TRACE_EVENT_(kind, status)                                                                                     \
    do                                                                                                                 \
    {                                                                                                                  \
        static constexpr ::platform::trace::QualifiedName<sizeof(__PRETTY_FUNCTION__)> traceName_{                     \
            __PRETTY_FUNCTION__};                                                                                      \
        static constexpr const char* traceGroup_ = ::platform::trace::BaseName(__FILE__);                              \
        ::platform::trace::Emit(TRACE_PROVIDER_OBJECT(TRACE_PROVIDER), traceGroup_, traceName_.text,                   \
                                ::platform::trace::EventKind::kind, (int32_t)(status), __LINE__);                      \
    } while (0)

#define TRACE_ENTRY()         TRACE_EVENT_(Entry, 0)
#define TRACE_EXIT(status)    TRACE_EVENT_(Exit, status)
#define TRACE_FAILURE(status) TRACE_EVENT_(Failure, status)
// A note that is no failure, carrying one 32-bit value (a status or a number) in the event's
// status field.
#define TRACE_MESSAGE(value) TRACE_EVENT_(Message, value)

// Traces a failure at the line that found it, then leaves through the function's exit label,
// which traces only the exit: a reader of the trace sees where the status arose, not the label.
//     if (!NT_SUCCESS(status))
//         TRACE_FAILURE_GOTO(status, Exit);
#define TRACE_FAILURE_GOTO(status, label)                                                                              \
    do                                                                                                                 \
    {                                                                                                                  \
        TRACE_FAILURE(status);                                                                                         \
        goto label;                                                                                                    \
    } while (0)
