// Counted-string routines: lengths in bytes, copies bounded by MaximumLength, terminators
// only where a whole character of room is left, and case-insensitive compares that upcase.
#include "rtl_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// Length leaves the terminator out and MaximumLength includes it: "Wave" gives 8 and 10. A null
// source gives 0 and 0, which sets it apart from an empty string with 0 and 2.
TEST(RtlInitUnicodeString, CountsBytesWithoutTheTerminator)
{
    struct Case
    {
        const char16_t* source;
        USHORT length;
        USHORT maximumLength;
    };
    const Case cases[] = {
        {nullptr, 0, 0}, {u"", 0, 2}, {u"a", 2, 4}, {u"Wave", 8, 10}, {u"caf\u00e9 \u4e2d", 12, 14},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.length);
        // The fields start with junk, and Buffer points at the structure itself, so a field that
        // the routine skips, for the null source too, shows up.
        UNICODE_STRING s{0xDEAD, 0xBEEF, reinterpret_cast<PWCH>(&s)};
        RtlInitUnicodeString(&s, c.source);
        EXPECT_EQ(s.Length, c.length);
        EXPECT_EQ(s.MaximumLength, c.maximumLength);
        // This compares pointers, not characters, so the source has to outlive the counted string.
        EXPECT_EQ(s.Buffer, c.source) << "the string is not copied";
    }
}

// 40000 characters are 80000 bytes, more than a USHORT holds. The length is clamped to 0xFFFC,
// which is 32766 whole characters, with 2 more bytes for the terminator in MaximumLength. Merely
// dropping the high bits would have given 14464.
TEST(RtlInitUnicodeString, CutsAStringTooLongForSixteenBits)
{
    std::u16string longText(40000, u'x');
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, longText.c_str());
    EXPECT_EQ(s.Length, 0xFFFC);
    EXPECT_EQ(s.MaximumLength, 0xFFFE);
}

// A copy that does not fit is cut at a byte, not at a character: 6 bytes into a maximum of 5 leave
// a Length of 5. The routine returns no status, so the resulting Length is what shows the cut.
TEST(RtlCopyUnicodeString, CopiesWhatFitsAndTerminatesWhenACharacterOfRoomIsLeft)
{
    struct Case
    {
        const char* name;
        std::u16string_view source;
        // Kept apart from the text so that a row can give an odd Length or one that ends before
        // the text does.
        size_t sourceBytes;
        USHORT maximumLength;
        USHORT length;   // expected
        bool terminated; // a zero character right after Length
    };
    const Case cases[] = {
        {"room to spare", u"abc", 6, 16, 6, true},
        {"room for the terminator only", u"abc", 6, 8, 6, true},
        {"exact fit", u"abc", 6, 6, 6, false},
        {"one byte of room", u"abc", 6, 7, 6, false},
        {"one byte short", u"abc", 6, 5, 5, false},
        {"truncated", u"abcdef", 12, 4, 4, false},
        {"empty source", u"", 0, 4, 0, true},
        {"maximum length 0", u"abc", 6, 0, 0, false},
        {"odd source length", u"abc", 5, 16, 5, true},
        {"source length shorter than its text", u"abcdef", 4, 16, 4, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        UNICODE_STRING source = Counted(c.source, c.sourceBytes);
        // Eight characters fill bytes 0 to 15, and the guard starts at 16. The old Length of 16
        // must be replaced, not appended to, and the leftover z's reveal stray writes below the
        // guard.
        GuardedString destination(c.maximumLength, u"zzzzzzzz");
        RtlCopyUnicodeString(&destination.string, &source);
        EXPECT_EQ(destination.string.Length, c.length);
        EXPECT_EQ(destination.string.MaximumLength, c.maximumLength);
        // Bytes are compared rather than characters because the expected Length can be odd.
        EXPECT_EQ(std::memcmp(destination.bytes, c.source.data(), c.length), 0);
        if (c.terminated)
        {
            // After an odd Length the zero character is unaligned: for Length 5 it takes bytes 5
            // and 6, and byte 6 held a 'z' before.
            EXPECT_TRUE(destination.ZeroCharAt(c.length));
        }
        EXPECT_TRUE(destination.UntouchedFrom(c.maximumLength > 16 ? c.maximumLength : 16));
        // Never a byte past MaximumLength (no terminator without a whole character of room):
        // what was there before, the initial text, stays.
        for (size_t i = c.maximumLength; i < 16; ++i)
            EXPECT_EQ(destination.bytes[i], i % 2 == 0 ? 'z' : 0) << "byte " << i;
    }
}

// A null source counts as an empty one: Length drops to 0 while the capacity stays.
TEST(RtlCopyUnicodeString, NullSourceEmptiesTheDestination)
{
    GuardedString destination(16, u"abc");
    RtlCopyUnicodeString(&destination.string, nullptr);
    EXPECT_EQ(destination.string.Length, 0);
    EXPECT_EQ(destination.string.MaximumLength, 16);
}

// Only the sign of a comparison is checked, not its size, so results are reduced to -1, 0 or 1:
// for -32 this is 0 - 1 = -1.
int Sign(LONG v)
{
    return (v > 0) - (v < 0);
}

// The first differing character decides, and the lengths matter only when the shared part is
// equal. That is why "ab" sorts before "abc".
TEST(RtlCompareUnicodeString, OrdersByCharacterThenByLength)
{
    struct Case
    {
        std::u16string_view a;
        size_t aBytes;
        std::u16string_view b;
        size_t bBytes;
        bool caseInsensitive;
        int sign;   // of Compare(a, b)
        bool equal; // RtlEqualUnicodeString(a, b)
    };
    // In the last row both sides compare as "ab", and the byte lengths 5 and 4 then decide, giving
    // 1.
    const Case cases[] = {
        {u"", 0, u"", 0, false, 0, true},
        {u"abc", 6, u"abc", 6, false, 0, true},
        {u"abc", 6, u"abd", 6, false, -1, false},
        {u"ab", 4, u"abc", 6, false, -1, false},
        {u"", 0, u"a", 2, true, -1, false},
        {u"abc", 6, u"ABC", 6, false, 1, false},
        {u"abc", 6, u"ABC", 6, true, 0, true},
        {u"Wave", 8, u"wAVE", 8, true, 0, true},
        // Upper-cased, not lower-cased: 'a' sorts before 'B' only when upcased, and '_'
        // (between the capitals and the small letters) sorts after 'A' and before 'a'.
        {u"a", 2, u"B", 2, false, 1, false},
        {u"a", 2, u"B", 2, true, -1, false},
        {u"_", 2, u"a", 2, false, -1, false},
        {u"_", 2, u"a", 2, true, 1, false},
        {u"\u00e9t\u00e9", 6, u"\u00c9T\u00c9", 6, true, 0, true},
        {u"\u00e9", 2, u"\u00c9", 2, false, 1, false},
        // Only Length counts: the characters past it differ here.
        {u"abcX", 6, u"abcY", 6, false, 0, true},
        // Odd lengths: the half character is not compared, but the lengths still differ.
        {u"abX", 5, u"abY", 5, false, 0, true},
        {u"abX", 5, u"abY", 4, false, 1, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << (c.caseInsensitive ? " insensitive" : ""));
        UNICODE_STRING a = Counted(c.a, c.aBytes);
        UNICODE_STRING b = Counted(c.b, c.bBytes);
        EXPECT_EQ(Sign(RtlCompareUnicodeString(&a, &b, c.caseInsensitive)), c.sign);
        // Swapping the operands must flip the sign, which catches a routine that treats its two
        // lengths or its case folding differently per side.
        EXPECT_EQ(Sign(RtlCompareUnicodeString(&b, &a, c.caseInsensitive)), -c.sign);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive), c.equal ? TRUE : FALSE);
        EXPECT_EQ(RtlEqualUnicodeString(&b, &a, c.caseInsensitive), c.equal ? TRUE : FALSE);
    }
}

// Both append routines share the rules; each case runs through both.
struct AppendCase
{
    const char* name;
    std::u16string_view initial;
    USHORT maximumLength;
    std::u16string_view append;
    NTSTATUS status;
    bool terminated; // on success: a zero character right after the new Length
};
// Unlike a copy, an append is all or nothing. "ab" plus "cd" needs 8 bytes: a maximum of 10 also
// takes the terminator, 9 and 8 succeed without it, and 7 is refused.
const AppendCase kAppendCases[] = {
    {"room to spare", u"ab", 16, u"cd", STATUS_SUCCESS, true},
    {"room for the terminator only", u"ab", 10, u"cd", STATUS_SUCCESS, true},
    {"exact fit", u"ab", 8, u"cd", STATUS_SUCCESS, false},
    {"one byte of room", u"ab", 9, u"cd", STATUS_SUCCESS, false},
    {"one byte short", u"ab", 7, u"cd", STATUS_BUFFER_TOO_SMALL, false},
    {"far too small", u"ab", 4, u"cdefgh", STATUS_BUFFER_TOO_SMALL, false},
    {"into an empty string", u"", 6, u"abc", STATUS_SUCCESS, false},
    {"nothing appended", u"ab", 16, u"", STATUS_SUCCESS, false},
    {"nothing into maximum length 0", u"", 0, u"", STATUS_SUCCESS, false},
    {"a character into maximum length 0", u"", 0, u"a", STATUS_BUFFER_TOO_SMALL, false},
};

// The append runs while the caller's arguments are evaluated, so the destination, taken by
// reference, already holds the result here.
void CheckAppend(const AppendCase& c, GuardedString& destination, NTSTATUS status)
{
    EXPECT_EQ(status, c.status);
    const std::u16string before(c.initial);
    // The branch follows the returned status, not the expected one, so after a mismatch the buffer
    // is still checked against what the routine reported.
    if (status == STATUS_SUCCESS)
    {
        EXPECT_EQ(destination.Text(), before + std::u16string(c.append));
        if (c.terminated)
        {
            EXPECT_TRUE(destination.ZeroCharAt(destination.string.Length));
        }
    }
    else
    {
        EXPECT_EQ(destination.Text(), before) << "a failed append leaves the destination unchanged";
    }
    EXPECT_EQ(destination.string.MaximumLength, c.maximumLength);
    // Appending nothing may or may not rewrite the terminator; it writes nothing else.
    size_t written = c.initial.size() * 2;
    // After a success the writable part ends behind the new Length plus any terminator: "ab" plus
    // "cd" in 16 bytes gives 8 + 2 = 10. After a failure it ends at the initial text, so a partly
    // copied source shows.
    if (status == STATUS_SUCCESS)
        written = destination.string.Length + (c.terminated || c.append.empty() ? 2 : 0);
    EXPECT_TRUE(destination.UntouchedFrom(written));
}

TEST(RtlAppendUnicodeToString, AppendsWhenTheWholeSourceFits)
{
    for (const AppendCase& c : kAppendCases)
    {
        SCOPED_TRACE(c.name);
        GuardedString destination(c.maximumLength, c.initial);
        // This routine gets no length and finds the end by the zero character, which a string_view
        // does not promise; the copy supplies it.
        const std::u16string source(c.append); // terminated
        CheckAppend(c, destination, RtlAppendUnicodeToString(&destination.string, source.c_str()));
    }
}

TEST(RtlAppendUnicodeStringToString, AppendsWhenTheWholeSourceFits)
{
    for (const AppendCase& c : kAppendCases)
    {
        SCOPED_TRACE(c.name);
        GuardedString destination(c.maximumLength, c.initial);
        // Not terminated: the source is read by its Length only.
        std::u16string text(c.append);
        // The extra character sits directly behind the counted ones, so reading past Length would
        // append a '#'. It must be added before the view is taken, since growing the string can
        // move its storage.
        text += u"#";
        UNICODE_STRING source = Counted(text, c.append.size() * 2);
        CheckAppend(c, destination, RtlAppendUnicodeStringToString(&destination.string, &source));
    }
}

// Null is accepted as success. Here not even a terminator may be written, as the guard has to be
// intact right behind "ab".
TEST(RtlAppendUnicodeToString, NullSourceAppendsNothing)
{
    GuardedString destination(16, u"ab");
    EXPECT_EQ(RtlAppendUnicodeToString(&destination.string, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(destination.Text(), u"ab");
    EXPECT_TRUE(destination.UntouchedFrom(4));
}

TEST(RtlAppendUnicodeStringToString, BuildsAPathPieceByPiece)
{
    // Room for 18 characters. The root takes 20 bytes and "Machine" 14, which makes 34 and leaves
    // exactly one character for the terminator.
    GuardedString destination(36);
    UNICODE_STRING root = Counted(u"\\Registry\\");
    ASSERT_EQ(RtlAppendUnicodeStringToString(&destination.string, &root), STATUS_SUCCESS);
    ASSERT_EQ(RtlAppendUnicodeToString(&destination.string, u"Machine"), STATUS_SUCCESS);
    EXPECT_EQ(destination.Text(), u"\\Registry\\Machine");
    EXPECT_EQ(destination.string.Length, 34);
    EXPECT_TRUE(destination.ZeroCharAt(34));
    // Two more characters would need 38 bytes. The refusal must keep Length at 34, or the single
    // backslash that follows would not fit.
    EXPECT_EQ(RtlAppendUnicodeToString(&destination.string, u"\\X"), STATUS_BUFFER_TOO_SMALL);
    // The new character replaces the terminator at byte 34 and uses up the last room, so the
    // string ends unterminated.
    EXPECT_EQ(RtlAppendUnicodeToString(&destination.string, u"\\"), STATUS_SUCCESS);
    EXPECT_EQ(destination.string.Length, 36);
    EXPECT_EQ(destination.Text(), u"\\Registry\\Machine\\");
    EXPECT_TRUE(destination.UntouchedFrom(36)) << "an exact fit has no room for the terminator";
}

// The mapping is one character to one character, so anything without a single capital of its own
// comes back unchanged.
TEST(RtlUpcaseUnicodeChar, UpcasesLettersAndLeavesTheRest)
{
    struct Case
    {
        char16_t in;
        char16_t out;
    };
    // The neighbours of a-z and A-Z check the range ends. The other rows rule out one fixed
    // offset: U+00FF goes up to U+0178, U+0451 goes down by 0x50, and U+00F7 sits among letters
    // but stays. In the paired ranges the capital is even for U+0100 but odd for U+0139.
    const Case cases[] = {
        {u'a', u'A'},
        {u'm', u'M'},
        {u'z', u'Z'},
        {u'A', u'A'},
        {u'Z', u'Z'},
        {u'0', u'0'},
        {u'`', u'`'},
        {u'{', u'{'},
        {u'@', u'@'},
        {u'[', u'['},
        {0, 0},
        {u'\u00e0', u'\u00c0'},
        {u'\u00e9', u'\u00c9'},
        {u'\u00fe', u'\u00de'},
        {u'\u00f7', u'\u00f7'},
        {u'\u00ff', u'\u0178'},
        {u'\u00df', u'\u00df'},
        {u'\u00c0', u'\u00c0'},
        {u'\u00aa', u'\u00aa'},
        {u'\u0101', u'\u0100'},
        {u'\u0100', u'\u0100'},
        {u'\u013a', u'\u0139'},
        {u'\u0139', u'\u0139'},
        {u'\u017e', u'\u017d'},
        {u'\u03b1', u'\u0391'},
        {u'\u03c2', u'\u03a3'},
        {u'\u03c9', u'\u03a9'},
        {u'\u0430', u'\u0410'},
        {u'\u044f', u'\u042f'},
        {u'\u0451', u'\u0401'},
        {u'\u4e2d', u'\u4e2d'},
        {0xFFFF, 0xFFFF},
    };
    // The casts make a failure print code numbers instead of treating the values as characters.
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<unsigned>(RtlUpcaseUnicodeChar(c.in)), static_cast<unsigned>(c.out))
            << "U+" << std::hex << static_cast<unsigned>(c.in);
}

} // namespace
