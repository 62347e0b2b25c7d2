// Path strings: joining a directory and a name as the shell's utility library does.
#include <shlwapi.h>

#include <string>

extern "C" BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore)
{
    if (pszPath == nullptr)
        return FALSE;
    if (pszMore == nullptr)
        return TRUE;
    while (*pszMore == u'\\')
        ++pszMore;
    std::u16string joined(pszPath);
    if (*pszMore != 0)
    {
        if (!joined.empty() && joined.back() != u'\\')
            joined += u'\\';
        joined += pszMore;
    }
    if (joined.size() + 1 > MAX_PATH)
        return FALSE;
    joined.copy(pszPath, joined.size());
    pszPath[joined.size()] = 0;
    return TRUE;
}
