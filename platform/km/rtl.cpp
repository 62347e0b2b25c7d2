// Run-time library string and memory routines. None of them allocates or waits, so they
// may be called at any IRQL for non-paged buffers, as on the real kernel. Counted strings
// are measured in bytes; a buffer is touched only within MaximumLength, and through byte
// copies, so a string of odd length (a caller's mistake the real routines also tolerate)
// never causes a misaligned access here.
#include "platform/km/case_fold.h"
#include "platform/km/device_nodes.h"

#include <wdm.h>

#include <cstring>

namespace
{

constexpr USHORT kMaxUnicodeStringBytes = 0xFFFE; // the largest even USHORT

size_t WideLength(PCWSTR s)
{
    size_t n = 0;
    while (s[n] != u'\0')
        ++n;
    return n;
}

WCHAR CharAt(PCUNICODE_STRING s, size_t index)
{
    WCHAR c;
    std::memcpy(&c, reinterpret_cast<const UCHAR*>(s->Buffer) + index * sizeof(WCHAR), sizeof(WCHAR));
    return c;
}

// Writes a terminator after Length when a whole character still fits in MaximumLength.
void TerminateIfRoom(PUNICODE_STRING s)
{
    if (size_t{s->Length} + sizeof(WCHAR) <= s->MaximumLength)
    {
        const WCHAR zero = u'\0';
        std::memcpy(reinterpret_cast<UCHAR*>(s->Buffer) + s->Length, &zero, sizeof(WCHAR));
    }
}

// Appends `bytes` bytes at Length, or STATUS_BUFFER_TOO_SMALL with the destination unchanged.
NTSTATUS AppendBytes(PUNICODE_STRING destination, const void* source, size_t bytes)
{
    if (bytes == 0)
        return STATUS_SUCCESS;
    if (size_t{destination->Length} + bytes > destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<UCHAR*>(destination->Buffer) + destination->Length, source, bytes);
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    TerminateIfRoom(destination);
    return STATUS_SUCCESS;
}

int DigitValue(WCHAR c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z')
        return c - u'A' + 10;
    return 99;
}

bool IsSupportedBase(ULONG base)
{
    return base == 2 || base == 8 || base == 10 || base == 16;
}

} // namespace

SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length)
{
    const UCHAR* a = static_cast<const UCHAR*>(Source1);
    const UCHAR* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i])
        ++i;
    return i;
}

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    if (SourceString == nullptr)
    {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    // A string too long for a counted string is cut to the longest one, terminator included.
    size_t bytes = WideLength(SourceString) * sizeof(WCHAR);
    if (bytes > kMaxUnicodeStringBytes - sizeof(WCHAR))
        bytes = kMaxUnicodeStringBytes - sizeof(WCHAR);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (SourceString == nullptr)
    {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                           : DestinationString->MaximumLength;
    if (bytes != 0)
        std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    TerminateIfRoom(DestinationString);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    const size_t chars1 = String1->Length / sizeof(WCHAR);
    const size_t chars2 = String2->Length / sizeof(WCHAR);
    const size_t common = chars1 < chars2 ? chars1 : chars2;
    for (size_t i = 0; i < common; ++i)
    {
        WCHAR a = CharAt(String1, i);
        WCHAR b = CharAt(String2, i);
        if (CaseInSensitive)
        {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b)
            return static_cast<LONG>(a) - static_cast<LONG>(b);
    }
    return static_cast<LONG>(String1->Length) - static_cast<LONG>(String2->Length);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    if (String1->Length != String2->Length)
        return FALSE;
    const size_t chars = String1->Length / sizeof(WCHAR);
    for (size_t i = 0; i < chars; ++i)
    {
        WCHAR a = CharAt(String1, i);
        WCHAR b = CharAt(String2, i);
        if (a != b && (!CaseInSensitive || RtlUpcaseUnicodeChar(a) != RtlUpcaseUnicodeChar(b)))
            return FALSE;
    }
    return TRUE;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (Source == nullptr)
        return STATUS_SUCCESS;
    return AppendBytes(Destination, Source, WideLength(Source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    return AppendBytes(Destination, Source->Buffer, Source->Length);
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    if (Base == 0)
        Base = 10;
    if (!IsSupportedBase(Base))
        return STATUS_INVALID_PARAMETER;
    WCHAR digits[32]; // 32 binary digits at most, most significant last
    size_t count = 0;
    do
    {
        digits[count++] = u"0123456789ABCDEF"[Value % Base];
        Value /= Base;
    } while (Value != 0);
    if (count * sizeof(WCHAR) > String->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    UCHAR* out = reinterpret_cast<UCHAR*>(String->Buffer);
    for (size_t i = 0; i < count; ++i)
        std::memcpy(out + i * sizeof(WCHAR), &digits[count - 1 - i], sizeof(WCHAR));
    String->Length = static_cast<USHORT>(count * sizeof(WCHAR));
    TerminateIfRoom(String);
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    const size_t chars = String->Length / sizeof(WCHAR);
    size_t i = 0;
    // Everything up to the space counts as a blank.
    while (i < chars && CharAt(String, i) <= u' ')
        ++i;
    bool negative = false;
    if (i < chars && (CharAt(String, i) == u'-' || CharAt(String, i) == u'+'))
    {
        negative = CharAt(String, i) == u'-';
        ++i;
    }
    if (Base == 0)
    {
        Base = 10;
        if (i + 1 < chars && CharAt(String, i) == u'0')
        {
            switch (CharAt(String, i + 1))
            {
            case u'x':
                Base = 16;
                i += 2;
                break;
            case u'o':
                Base = 8;
                i += 2;
                break;
            case u'b':
                Base = 2;
                i += 2;
                break;
            default:
                break;
            }
        }
    }
    else if (!IsSupportedBase(Base))
    {
        return STATUS_INVALID_PARAMETER;
    }
    // Digits run to the first character that is not one of the base; no digits give 0, and
    // a value past 32 bits wraps, as on the real kernel.
    ULONG total = 0;
    for (; i < chars; ++i)
    {
        int digit = DigitValue(CharAt(String, i));
        if (digit >= static_cast<int>(Base))
            break;
        total = total * Base + static_cast<ULONG>(digit);
    }
    *Value = negative ? 0u - total : total;
    return STATUS_SUCCESS;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter)
{
    return platform::km::UpcaseCodeUnit(SourceCharacter);
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version)
{
    return Version <= platform::km::ReportedNtDdiVersion() ? TRUE : FALSE;
}
