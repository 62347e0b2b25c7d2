// RtlCompareMemory and the version the platform reports.
#include <wdm.h>

#include <gtest/gtest.h>

namespace
{

TEST(RtlCompareMemory, CountsTheLeadingBytesThatMatch)
{
    struct Case
    {
        const char* a;
        const char* b;
        SIZE_T length;
        SIZE_T matching;
    };
    const Case cases[] = {
        {"abcdef", "abcdef", 6, 6}, {"abcdef", "xbcdef", 6, 0}, {"abcdef", "abcdex", 6, 5},
        {"abcdef", "abcxef", 6, 3}, {"abcdef", "abcxef", 3, 3}, // stops at Length
        {"abcdef", "xbcdef", 0, 0}, {"a\0c", "a\0d", 3, 2},     // zero bytes are data
    };
    for (const Case& c : cases)
        EXPECT_EQ(RtlCompareMemory(c.a, c.b, c.length), c.matching) << c.a << " / " << c.b << " " << c.length;
}

TEST(RtlCompareMemory, ComparesBytesNotWords)
{
    // The second words differ in their second byte (little-endian): a compare that stops at
    // the first differing word would count 4.
    const ULONG a[2] = {0x11223344, 0x55667788};
    const ULONG b[2] = {0x11223344, 0x55668788};
    EXPECT_EQ(RtlCompareMemory(a, b, sizeof(a)), 5u);
    EXPECT_EQ(RtlCompareMemory(a, a, sizeof(a)), sizeof(a));
}

TEST(RtlIsNtDdiVersionAvailable, ReportsWindows7)
{
    struct Case
    {
        ULONG version;
        BOOLEAN available;
    };
    const Case cases[] = {
        {NTDDI_WINXP, TRUE}, {NTDDI_VISTA, TRUE},
        {NTDDI_WIN7, TRUE},  {NTDDI_WIN7 + 0x100, FALSE}, // a service pack past the one reported
        {NTDDI_WIN8, FALSE}, {0x0A000000, FALSE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RtlIsNtDdiVersionAvailable(c.version), c.available) << std::hex << c.version;
}

} // namespace
