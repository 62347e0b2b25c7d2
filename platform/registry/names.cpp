/*
 * Compares registry names without regard to letter case, giving the order by which a node's
 * children are sorted and binary-searched, and cuts key paths into components.
 */
#include "platform/registry/names.h"

#include "platform/km/case_fold.h"

namespace platform::registry
{

char16_t Upcase(char16_t c)
{
    return platform::km::UpcaseCodeUnit(c);
}

int CompareNames(std::u16string_view a, std::u16string_view b)
{
    size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i)
    {
        char16_t x = Upcase(a[i]);
        char16_t y = Upcase(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    // A name that is the beginning of the other sorts first, so "AB" comes before "abc".
    return a.size() < b.size() ? -1 : 1;
}

bool EqualNames(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && CompareNames(a, b) == 0;
}

std::vector<std::u16string_view> SplitPath(std::u16string_view path)
{
    // The views point into path's own characters, so the caller must keep that storage alive while
    // it uses the components.
    std::vector<std::u16string_view> components;
    size_t start = 0;
    while (start <= path.size())
    {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos)
            end = path.size();
        if (end > start)
            components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

} // namespace platform::registry
