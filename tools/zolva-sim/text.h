// Text building for the main job's reports.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace zolvasim
{

// Appends printf-style text (one line of at most 511 characters) to `text`.
void Append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void Append(std::string& text, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    text += line;
}

} // namespace zolvasim
