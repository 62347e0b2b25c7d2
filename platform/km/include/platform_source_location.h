// The call-site record the platform's allocation routines take as a defaulted trailing argument,
// so a leak report names the allocating function. It is std::source_location where the compiler
// provides the builtin that libstdc++'s <source_location> needs; elsewhere (clang before 15, whose
// libstdc++ header then declares nothing) a type of the same shape built on the older per-field
// builtins. The fallback's function name is the bare name ("Initialize"), not the signature.
#pragma once

#include <source_location>

namespace platform
{

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation
{
public:
    // The builtins in default arguments give the location of the outermost call, as
    // std::source_location::current() does.
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            unsigned line = __builtin_LINE()) noexcept
    {
        SourceLocation location;
        location.m_file = file;
        location.m_function = function;
        location.m_line = line;
        return location;
    }

    constexpr SourceLocation() noexcept = default;

    constexpr const char* file_name() const noexcept { return m_file; }
    constexpr const char* function_name() const noexcept { return m_function; }
    constexpr unsigned line() const noexcept { return m_line; }
    constexpr unsigned column() const noexcept { return 0; }

private:
    const char* m_file = "";
    const char* m_function = "";
    unsigned m_line = 0;
};
#endif

} // namespace platform
