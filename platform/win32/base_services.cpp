// Local memory and the wide-string routines of the base services.
#include "platform/km/case_fold.h"

#include <errhandlingapi.h>
#include <winbase.h>
#include <winerror.h>

#include <cstdlib>

// Takes fixed memory only, optionally zeroed: a flag other than LMEM_ZEROINIT, such as
// LMEM_MOVEABLE, is refused before anything is allocated. The block comes from the C heap and must
// go back through LocalFree.
extern "C" HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes)
{
    if ((flags & ~static_cast<UINT>(LMEM_ZEROINIT)) != LMEM_FIXED)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // At least one byte, so a zero-byte block is still a block of its own.
    void* block =
        (flags & LMEM_ZEROINIT) != 0 ? std::calloc(bytes == 0 ? 1 : bytes, 1) : std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

// A null handle is accepted, as free ignores it, and the null result is the success value.
extern "C" HLOCAL WINAPI LocalFree(HLOCAL memory)
{
    std::free(memory);
    return nullptr;
}

// Counts UTF-16 code units, so a surrogate pair counts as two. Null has length 0.
extern "C" int WINAPI lstrlenW(LPCWSTR text)
{
    if (text == nullptr)
        return 0;
    int length = 0;
    while (text[length] != u'\0')
        ++length;
    return length;
}

// Compares upcased code units by value, without regard to locale. Null sorts before any string and
// equals another null. A prefix sorts first: for "ab" and "ABC" the third step compares the
// terminator with 'C' and gives -1.
extern "C" int WINAPI lstrcmpiW(LPCWSTR first, LPCWSTR second)
{
    if (first == nullptr || second == nullptr)
        return first == second ? 0 : (first == nullptr ? -1 : 1);
    for (;; ++first, ++second)
    {
        const char16_t a = platform::km::UpcaseCodeUnit(*first);
        const char16_t b = platform::km::UpcaseCodeUnit(*second);
        if (a != b)
            return a < b ? -1 : 1;
        if (a == u'\0')
            return 0;
    }
}
