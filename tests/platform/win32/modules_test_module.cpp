// A shared library that the tests load as a module: it counts its DllMain calls and refuses
// to attach when it is loaded under a file name that contains "refuse".
#include <windows.h>

#include <string>

namespace
{
int g_attaches = 0;
int g_detaches = 0;
} // namespace

extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == 1)
    {
        WCHAR path[MAX_PATH] = {};
        if (GetModuleFileNameW(reinterpret_cast<HMODULE>(instance), path, MAX_PATH) == 0)
            return FALSE;
        std::u16string name(path);
        for (char16_t& c : name)
            c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
        if (name.find(u"refuse") != std::u16string::npos)
            return FALSE;
        ++g_attaches;
    }
    else if (reason == 0)
        ++g_detaches;
    return TRUE;
}

// Attaches and detaches since the library was opened.
extern "C" __attribute__((visibility("default"))) int TestModuleAttaches()
{
    return g_attaches;
}

extern "C" __attribute__((visibility("default"))) int TestModuleDetaches()
{
    return g_detaches;
}
