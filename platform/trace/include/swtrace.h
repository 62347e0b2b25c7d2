// Software tracing: one provider per deliverable, one message group per source file, and
// entry, exit and failure events carrying the function's qualified name
// ("CUSBCL::Initialize") and a status. Events go to an in-memory sink that tests and
// `zolva-sim --trace` read. Emitting is safe at any IRQL up to DISPATCH_LEVEL: it neither
// allocates nor waits, and it never changes what the caller does.
//
// A deliverable defines its provider once (TRACE_DEFINE_PROVIDER) and compiles with
// TRACE_PROVIDER set to that provider's name; its functions then write
//     TRACE_ENTRY();  ...  TRACE_FAILURE(status);  ...  TRACE_EXIT(status);
#pragma once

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
// address). `status` is the status (NTSTATUS, HRESULT or ASIO code) of exit and failure.
void Emit(Provider& provider, const char* group, const char* function, EventKind kind, int32_t status,
          uint32_t line) noexcept;

namespace detail
{
constexpr bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr bool HasAt(const char* s, size_t n, size_t at, const char* word)
{
    for (size_t k = 0; word[k] != '\0'; ++k)
        if (at + k >= n || s[at + k] != word[k])
            return false;
    return true;
}

constexpr size_t Length(const char* word)
{
    size_t n = 0;
    while (word[n] != '\0')
        ++n;
    return n;
}

// How the compilers spell an anonymous namespace; it is dropped from the name.
constexpr const char* kAnonymousGcc = "{anonymous}::";
constexpr const char* kAnonymousClang = "(anonymous namespace)";
} // namespace detail

// "NTSTATUS CUSBCL::Initialize(PDEVICE_OBJECT, ULONG)" -> "CUSBCL::Initialize", at compile time.
// Handles what GCC and Clang print for free and member functions, constructors, static and
// virtual members, pointer, reference, function-pointer and decltype return types,
// templates ("T Max(T, T) [with T = int]" -> "Max"), anonymous namespaces (dropped) and
// lambdas (named after the enclosing function). Operators are not handled.
template <size_t N> struct QualifiedName
{
    char text[N] = {};
    constexpr explicit QualifiedName(const char (&pretty)[N])
    {
        size_t n = 0;
        while (n < N && pretty[n] != '\0')
            ++n;

        // The name ends at the '(' of the parameter list: the first '(' outside template
        // brackets that follows a name. A '(' after anything else groups a declarator
        // ("void (* F())(int)") or spells an anonymous namespace; decltype(...) is skipped.
        size_t end = 0;
        int depth = 0;
        for (size_t i = 0; i < n; ++i)
        {
            char c = pretty[i];
            if (c == '<')
                ++depth;
            else if (c == '>' && depth > 0)
                --depth;
            else if (c == '(' && depth == 0)
            {
                if (detail::HasAt(pretty, n, i, detail::kAnonymousClang))
                {
                    i += detail::Length(detail::kAnonymousClang) - 1;
                    continue;
                }
                if (i == 0 || !detail::IsNameChar(pretty[i - 1]))
                    continue;
                if (i >= 8 && detail::HasAt(pretty, n, i - 8, "decltype") &&
                    (i == 8 || !detail::IsNameChar(pretty[i - 9])))
                {
                    for (int parens = 0; i < n; ++i)
                    {
                        if (pretty[i] == '(')
                            ++parens;
                        else if (pretty[i] == ')' && --parens == 0)
                            break;
                    }
                    continue;
                }
                end = i;
                break;
            }
        }

        // It starts after the return type: the last space, '*', '&' or '(' before the end
        // outside template brackets and anonymous namespaces.
        size_t begin = 0;
        depth = 0;
        const size_t anonymous = detail::Length(detail::kAnonymousClang);
        for (size_t i = end; i > 0; --i)
        {
            char c = pretty[i - 1];
            if (c == '>')
                ++depth;
            else if (c == '<')
                --depth;
            else if (depth == 0 && c == ')' && i >= anonymous &&
                     detail::HasAt(pretty, n, i - anonymous, detail::kAnonymousClang))
                i -= anonymous - 1;
            else if (depth == 0 && (c == ' ' || c == '*' || c == '&' || c == '('))
            {
                begin = i;
                break;
            }
        }

        size_t o = 0;
        for (size_t i = begin; i < end;)
        {
            if (detail::HasAt(pretty, end, i, detail::kAnonymousGcc))
                i += detail::Length(detail::kAnonymousGcc);
            else if (detail::HasAt(pretty, end, i, "(anonymous namespace)::"))
                i += detail::Length("(anonymous namespace)::");
            else
                text[o++] = pretty[i++];
        }
    }
};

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
