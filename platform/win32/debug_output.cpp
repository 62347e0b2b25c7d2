// OutputDebugStringW/A: kept for the tests as written, and appended as UTF-8 to the kernel's
// debugger output, where DbgPrint writes.
#include "platform/win32/debug_output.h"

#include "platform/km/kernel.h"
#include "platform/win32/machine_state.h"

#include <debugapi.h>

#include <mutex>
#include <string>

namespace
{

struct DebugOutput
{
    std::mutex lock;
    std::u16string text;
};
platform::win32::PerMachine<DebugOutput> g_output;

std::string Utf8(std::u16string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD; // a lone surrogate half
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0x800)
        {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else if (c < 0x10000)
        {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void Write(std::u16string_view text)
{
    {
        DebugOutput& output = g_output.Get();
        std::lock_guard lock(output.lock);
        output.text += text;
    }
    platform::km::Kernel::Get().AppendDebugOutput(Utf8(text).c_str());
}

} // namespace

namespace platform::win32
{

std::u16string UserDebugOutput()
{
    DebugOutput& output = g_output.Get();
    std::lock_guard lock(output.lock);
    return output.text;
}

void ClearUserDebugOutput()
{
    DebugOutput& output = g_output.Get();
    std::lock_guard lock(output.lock);
    output.text.clear();
}

} // namespace platform::win32

extern "C" void WINAPI OutputDebugStringW(LPCWSTR text)
{
    if (text != nullptr)
        Write(text);
}

extern "C" void WINAPI OutputDebugStringA(LPCSTR text)
{
    if (text == nullptr)
        return;
    std::u16string wide;
    for (const char* p = text; *p != '\0'; ++p)
        wide += static_cast<char16_t>(static_cast<unsigned char>(*p));
    Write(wide);
}
