// Path strings of the shell's light-weight utility library.
#pragma once

#include <minwindef.h>

extern "C"
{
    // Appends pszMore to the path in pszPath (a buffer of MAX_PATH characters) with one
    // backslash between them: a trailing backslash of the path and leading backslashes of
    // pszMore are not doubled; an empty path takes pszMore without its leading backslashes, an empty pszMore leaves the
    // path as it is. FALSE, with the path unchanged, when the result and its null would not fit
    // MAX_PATH characters or pszPath is NULL; a NULL pszMore appends nothing.
    BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);
}
