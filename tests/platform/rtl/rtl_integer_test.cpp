// Integer <-> counted string conversions: bases, prefixes, signs, where parsing stops,
// and what fits in the caller's buffer.
#include "rtl_buffer.h"

#include <gtest/gtest.h>

namespace
{

// Length counts the digits in bytes without the terminator, and the terminator is optional. 12345
// needs 10 bytes: a maximum of 12 leaves room for the zero character, 10 and 11 still succeed
// without it, and 9 or less overflows.
TEST(RtlIntegerToUnicodeString, WritesTheDigitsAndATerminatorWhenItFits)
{
    struct Case
    {
        ULONG value;
        ULONG base;
        USHORT maximumLength;
        NTSTATUS status;
        // Failing rows leave this empty, because they are checked against the initial text
        // instead.
        std::u16string_view text; // on success
        bool terminated;
    };
    // The longest result there is: 32 binary digits take 64 bytes, which exactly fills the maximum
    // of 64 in its row and so leaves no terminator.
    const std::u16string_view ones32 = u"11111111111111111111111111111111";
    const Case cases[] = {
        {0, 10, 16, STATUS_SUCCESS, u"0", true},
        {1234, 10, 16, STATUS_SUCCESS, u"1234", true},
        {1234, 0, 16, STATUS_SUCCESS, u"1234", true},
        {255, 16, 16, STATUS_SUCCESS, u"FF", true},
        {0xC000009A, 16, 20, STATUS_SUCCESS, u"C000009A", true},
        {255, 2, 20, STATUS_SUCCESS, u"11111111", true},
        {8, 8, 16, STATUS_SUCCESS, u"10", true},
        {0xFFFFFFFF, 10, 22, STATUS_SUCCESS, u"4294967295", true},
        {0xFFFFFFFF, 8, 24, STATUS_SUCCESS, u"37777777777", true},
        {0xFFFFFFFF, 2, 64, STATUS_SUCCESS, ones32, false},
        {12345, 10, 12, STATUS_SUCCESS, u"12345", true},
        {12345, 10, 11, STATUS_SUCCESS, u"12345", false},
        {12345, 10, 10, STATUS_SUCCESS, u"12345", false},
        {12345, 10, 9, STATUS_BUFFER_OVERFLOW, u"", false},
        {12345, 10, 8, STATUS_BUFFER_OVERFLOW, u"", false},
        {7, 10, 2, STATUS_SUCCESS, u"7", false},
        {7, 10, 1, STATUS_BUFFER_OVERFLOW, u"", false},
        {7, 10, 0, STATUS_BUFFER_OVERFLOW, u"", false},
        {10, 1, 16, STATUS_INVALID_PARAMETER, u"", false},
        {10, 3, 16, STATUS_INVALID_PARAMETER, u"", false},
        {10, 36, 16, STATUS_INVALID_PARAMETER, u"", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.value << " base " << c.base << " in " << c.maximumLength << " bytes");
        // The initial "q" gives a failing call something to damage: both its Length of 2 and its
        // two bytes must survive. In the rows with maximum 0 or 1 the string starts out longer
        // than its room.
        GuardedString s(c.maximumLength, u"q");
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s.string), c.status);
        if (c.status == STATUS_SUCCESS)
        {
            EXPECT_EQ(s.Text(), c.text);
            if (c.terminated)
            {
                // The bytes here were guard bytes before the call, so a zero pair can only come
                // from the routine.
                EXPECT_TRUE(s.ZeroCharAt(s.string.Length));
            }
            // With 12345 in 11 bytes the check starts at byte 10, so even the single spare byte
            // must keep its guard value. In 12 bytes it starts at 12, just past the terminator.
            EXPECT_TRUE(s.UntouchedFrom(s.string.Length + (c.terminated ? 2 : 0)));
        }
        else
        {
            EXPECT_EQ(s.Text(), u"q") << "the string is left as it was";
            // Only the two bytes of "q" may differ from the guard, so digits written before the
            // overflow was noticed would show.
            EXPECT_TRUE(s.UntouchedFrom(2));
        }
    }
}

// Malformed text is not an error: parsing keeps what it has read so far, or 0, and succeeds. Only
// an unsupported base fails. A minus sign negates modulo 2^32, so -42 comes back as 0xFFFFFFD6.
TEST(RtlUnicodeStringToInteger, ParsesBlanksSignPrefixAndDigits)
{
    struct Case
    {
        std::u16string_view text;
        ULONG base;
        NTSTATUS status;
        ULONG value;
    };
    // Rows that stop early show the value built up to that point: "778" in base 8 gives 7 * 8 + 7
    // = 63 and stops at the '8', and "102" in base 2 gives 2 and stops at the '2'.
    const Case cases[] = {
        {u"123", 10, STATUS_SUCCESS, 123},
        {u"123", 0, STATUS_SUCCESS, 123},
        {u"0", 0, STATUS_SUCCESS, 0},
        {u"  42", 0, STATUS_SUCCESS, 42},
        {u"\t\r\n 42", 10, STATUS_SUCCESS, 42},
        {u"-42", 10, STATUS_SUCCESS, 0xFFFFFFD6},
        {u"+42", 10, STATUS_SUCCESS, 42},
        {u"  -7", 0, STATUS_SUCCESS, 0xFFFFFFF9},
        {u"- 7", 10, STATUS_SUCCESS, 0}, // no blanks after the sign
        // Base 0 takes its base from the prefix.
        {u"0x1F", 0, STATUS_SUCCESS, 31},
        {u"0xff", 0, STATUS_SUCCESS, 255},
        {u"0o17", 0, STATUS_SUCCESS, 15},
        {u"0b101", 0, STATUS_SUCCESS, 5},
        {u"-0x10", 0, STATUS_SUCCESS, 0xFFFFFFF0},
        {u"0x", 0, STATUS_SUCCESS, 0},
        {u"017", 0, STATUS_SUCCESS, 17}, // a leading zero alone is not octal
        // A given base takes no prefix: parsing stops at the 'x'.
        {u"0x1F", 16, STATUS_SUCCESS, 0},
        {u"1F", 16, STATUS_SUCCESS, 31},
        {u"1f", 16, STATUS_SUCCESS, 31},
        {u"FFFFFFFF", 16, STATUS_SUCCESS, 0xFFFFFFFF},
        {u"777", 8, STATUS_SUCCESS, 511},
        {u"778", 8, STATUS_SUCCESS, 63},
        {u"102", 2, STATUS_SUCCESS, 2},
        {u"19", 0, STATUS_SUCCESS, 19},
        {u"1g", 16, STATUS_SUCCESS, 1},
        // Digits stop at the first character that is not one.
        {u"12abc", 10, STATUS_SUCCESS, 12},
        {u"48000 Hz", 10, STATUS_SUCCESS, 48000},
        {u"abc", 10, STATUS_SUCCESS, 0},
        // Nothing to parse gives 0.
        {u"", 10, STATUS_SUCCESS, 0},
        {u"", 0, STATUS_SUCCESS, 0},
        {u"   ", 10, STATUS_SUCCESS, 0},
        {u"-", 10, STATUS_SUCCESS, 0},
        // 32 bits, wrapping past them.
        {u"4294967295", 10, STATUS_SUCCESS, 0xFFFFFFFF},
        {u"4294967296", 10, STATUS_SUCCESS, 0},
        {u"4294967297", 10, STATUS_SUCCESS, 1},
        // Unsupported bases.
        {u"10", 1, STATUS_INVALID_PARAMETER, 0xAAAA},
        {u"10", 3, STATUS_INVALID_PARAMETER, 0xAAAA},
        {u"10", 36, STATUS_INVALID_PARAMETER, 0xAAAA},
    };
    for (const Case& c : cases)
    {
        // The row is identified by its index, which works because c refers to the array element
        // itself and not to a copy.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << " base " << c.base);
        UNICODE_STRING s = Counted(c.text);
        // The marker serves both outcomes: rows that expect 0 prove that the result was stored,
        // and rows with a bad base expect the marker back untouched.
        ULONG value = 0xAAAA;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status);
        EXPECT_EQ(value, c.value);
    }
}

TEST(RtlUnicodeStringToInteger, ReadsOnlyLengthBytes)
{
    struct Case
    {
        std::u16string_view text;
        size_t lengthBytes;
        ULONG base;
        ULONG value;
    };
    // "12345" cut to 6 bytes is three characters and gives 123. "0x10" cut to 6 bytes is "0x1" and
    // gives 1.
    const Case cases[] = {
        {u"12345", 6, 10, 123}, {u"12345", 5, 10, 12}, // an odd length: the half character is not read
        {u"12345", 0, 10, 0},   {u"0x10", 2, 0, 0},    // "0" only: no room for a prefix
        {u"0x10", 4, 0, 0},                            // "0x" with no digits
        {u"0x10", 6, 0, 1},     {u"-5", 2, 10, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        // The rest of the literal stays in memory right behind Length, so a routine that read on
        // would return a different number, such as 12345 for 123.
        UNICODE_STRING s = Counted(c.text, c.lengthBytes);
        ULONG value = 0xAAAA;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.value);
    }
}

// Values with the top bit set are written unsigned, without a minus sign, and must come back the
// same.
TEST(RtlIntegerConversions, RoundTripInEveryBase)
{
    const ULONG values[] = {0, 1, 9, 10, 15, 16, 255, 256, 48000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    for (ULONG base : {2u, 8u, 10u, 16u})
        for (ULONG value : values)
        {
            // Base 2 needs the most room, 32 digits or 64 bytes, so these 80 bytes hold any result
            // with its terminator.
            WCHAR buffer[40];
            UNICODE_STRING s{0, sizeof(buffer), buffer};
            // A failure ends the test here, since the buffer is uninitialized and there would be
            // nothing meaningful to parse.
            ASSERT_EQ(RtlIntegerToUnicodeString(value, base, &s), STATUS_SUCCESS);
            ULONG parsed = 0;
            // The same counted string is parsed, so the Length set by the first conversion decides
            // where the digits end.
            ASSERT_EQ(RtlUnicodeStringToInteger(&s, base, &parsed), STATUS_SUCCESS);
            EXPECT_EQ(parsed, value) << "base " << base;
        }
}

} // namespace
