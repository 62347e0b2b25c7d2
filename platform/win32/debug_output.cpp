// OutputDebugStringW/A: kept for the tests as written, and appended as UTF-8 to the kernel's
// debugger output, where DbgPrint writes.
#include "platform/win32/debug_output.h"

#include "platform/km/kernel.h"
#include "platform/win32/machine_state.h"
#include "platform/win32/wide_text.h"

#include <debugapi.h>

#include <mutex>
#include <string>

namespace
{

// The kept text and the mutex that guards it. Write, UserDebugOutput and ClearUserDebugOutput each
// take the lock for their access to the text.
struct DebugOutput
{
    std::mutex lock;
    std::u16string text;
};
platform::win32::PerMachine<DebugOutput> g_output;

// The kept copy stays exact, lone surrogates included, while the kernel's copy has them replaced
// during conversion. The lock covers only the kept text and is released before the kernel is
// called.
void Write(std::u16string_view text)
{
    {
        DebugOutput& output = g_output.Get();
        std::lock_guard lock(output.lock);
        output.text += text;
    }
    platform::km::Kernel::Get().AppendDebugOutput(
        platform::win32::ToUtf8(text, platform::win32::LoneSurrogate::Replace).c_str());
}

} // namespace

namespace platform::win32
{

std::u16string UserDebugOutput()
{
    DebugOutput& output = g_output.Get();
    std::lock_guard lock(output.lock);
    // The copy is made before the guard is released, so the result does not change with later
    // writes.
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
    // Going through unsigned char avoids sign extension: byte 0xE9 becomes U+00E9, not 0xFFE9.
    for (const char* p = text; *p != '\0'; ++p)
        wide += static_cast<char16_t>(static_cast<unsigned char>(*p));
    Write(wide);
}
