// Text building for the main job's reports.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string>

namespace zolvasim
{

// Appends fmt-formatted text to `text`, whatever its length. The arguments are taken by value:
// many are fields of packed descriptors, which cannot be bound to references.
template <typename... Args> void Append(std::string& text, fmt::format_string<Args...> format, Args... args)
{
    fmt::vformat_to(std::back_inserter(text), fmt::string_view(format), fmt::make_format_args(args...));
}

// The same as a new string.
template <typename... Args> std::string Format(fmt::format_string<Args...> format, Args... args)
{
    return fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...));
}

} // namespace zolvasim
