// The qualified name of a function from what the compiler prints for it (__PRETTY_FUNCTION__,
// std::source_location::function_name()): "NTSTATUS CUSBCL::Initialize(PDEVICE_OBJECT, ULONG)"
// gives "CUSBCL::Initialize". The trace names its events with it at compile time and the pool
// names allocating functions with it at run time, so both give a function the same name.
//
// Handles what GCC and Clang print for free and member functions, constructors, static and
// virtual members, pointer, reference, function-pointer and decltype return types, templates
// ("T Max(T, T) [with T = int]" -> "Max"), operators ("X::operator()", "operator<<",
// "X::operator->", "operator new", "X::operator bool"), anonymous namespaces (dropped) and
// lambdas (named after the enclosing function). Text with no parameter list to find (a bare
// name) is given whole.
#pragma once

#include <cstddef>

namespace platform::trace
{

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
constexpr const char* kAnonymousClangScope = "(anonymous namespace)::";

// Whether the keyword "operator" starts at `at` as a whole word.
constexpr bool IsOperatorAt(const char* s, size_t n, size_t at)
{
    constexpr size_t kWord = 8;
    return HasAt(s, n, at, "operator") && (at == 0 || !IsNameChar(s[at - 1])) &&
           (at + kWord >= n || !IsNameChar(s[at + kWord]));
}

// Where an operator's own spelling ends, from the end of the keyword: "()" and the
// punctuation operators run to the next '(' (their symbols hold no '('); "new", "delete"
// and conversion types ("operator std::function<void(int)>") to the next '(' outside
// template brackets.
constexpr size_t OperatorEnd(const char* s, size_t n, size_t afterKeyword)
{
    size_t i = afterKeyword;
    while (i < n && s[i] == ' ')
        ++i;
    if (HasAt(s, n, i, "()"))
        return i + 2;
    if (i < n && !IsNameChar(s[i]) && s[i] != ':')
    {
        while (i < n && s[i] != '(')
            ++i;
        return i;
    }
    for (int depth = 0; i < n; ++i)
    {
        if (s[i] == '<')
            ++depth;
        else if (s[i] == '>' && depth > 0)
            --depth;
        else if (s[i] == '(' && depth == 0)
            break;
    }
    return i;
}
} // namespace detail

// The part of `pretty[0, n)` that holds the qualified name, anonymous namespaces still in it.
struct NameSpan
{
    size_t begin = 0;
    size_t end = 0;
};

constexpr NameSpan FindQualifiedName(const char* pretty, size_t n)
{
    // The name ends at the '(' of the parameter list: the first '(' outside template
    // brackets that follows a name, or the end of an operator's spelling. A '(' after
    // anything else groups a declarator ("void (* F())(int)") or spells an anonymous
    // namespace; decltype(...) is skipped.
    size_t end = n;
    size_t nameTail = n; // where the walk back over the scopes starts
    bool found = false;
    int depth = 0;
    for (size_t i = 0; i < n && !found; ++i)
    {
        char c = pretty[i];
        if (depth == 0 && detail::IsOperatorAt(pretty, n, i))
        {
            end = detail::OperatorEnd(pretty, n, i + detail::Length("operator"));
            nameTail = i;
            found = end < n;
            break;
        }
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
            if (i >= 8 && detail::HasAt(pretty, n, i - 8, "decltype") && (i == 8 || !detail::IsNameChar(pretty[i - 9])))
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
            end = nameTail = i;
            found = true;
        }
    }
    if (!found)
        return NameSpan{0, n};

    // It starts after the return type: the last space, '*', '&' or '(' before the name's
    // tail outside template brackets and anonymous namespaces.
    size_t begin = 0;
    depth = 0;
    const size_t anonymous = detail::Length(detail::kAnonymousClang);
    for (size_t i = nameTail; i > 0; --i)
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
    return NameSpan{begin, end};
}

// Writes the qualified name of `pretty[0, n)` to `out`, which has room for `capacity`
// characters and a terminating null, and returns its length. The name never outgrows
// `pretty`, so a capacity of n always suffices; a smaller one cuts the name short.
constexpr size_t CopyQualifiedName(const char* pretty, size_t n, char* out, size_t capacity)
{
    const NameSpan span = FindQualifiedName(pretty, n);
    size_t o = 0;
    for (size_t i = span.begin; i < span.end && o < capacity;)
    {
        if (detail::HasAt(pretty, span.end, i, detail::kAnonymousGcc))
            i += detail::Length(detail::kAnonymousGcc);
        else if (detail::HasAt(pretty, span.end, i, detail::kAnonymousClangScope))
            i += detail::Length(detail::kAnonymousClangScope);
        else
            out[o++] = pretty[i++];
    }
    out[o] = '\0';
    return o;
}

// The qualified name of a string literal, reduced at compile time for the trace macros.
template <size_t N> struct QualifiedName
{
    char text[N] = {};
    constexpr explicit QualifiedName(const char (&pretty)[N])
    {
        size_t n = 0;
        while (n < N && pretty[n] != '\0')
            ++n;
        CopyQualifiedName(pretty, n, text, N - 1);
    }
};

} // namespace platform::trace
