// UTF-16 to UTF-8 as debugger output (lone surrogate halves replaced) and paths (kept) take it.
#include "platform/win32/wide_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace
{

using platform::win32::LoneSurrogate;
using platform::win32::ToUtf8;

// Rows sit on the limits where the encoded length changes. Well-formed text gives the same bytes
// under both policies; only lone halves differ.
TEST(WideText, EncodesEachLengthAndPairsAndTreatsLoneHalvesByPolicy)
{
    struct Case
    {
        const char* name;
        std::u16string_view text;
        std::string replaced;
        std::string kept;
    };
    // A pair is joined before encoding: D83C DFB5 is 0x10000 + (0x3C << 10) + 0x3B5 = U+1F3B5,
    // four bytes. A lone D800 becomes U+FFFD (EF BF BD) when replaced, or its own three bytes ED
    // A0 80 when kept. The character after a lone half must survive, as the row with the letter
    // shows.
    const Case cases[] = {
        {"empty", u"", "", ""},
        {"last one-byte", u"A\u007F", "A\x7F", "A\x7F"},
        {"first and last two-byte", u"\u0080\u07FF", "\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
        {"first and last three-byte", u"\u0800\uFFFF", "\xE0\xA0\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xEF\xBF\xBF"},
        {"a pair", u"\xD83C\xDFB5", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
        {"the last pair", u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"a high half at the end", u"a\xD800", "a\xEF\xBF\xBD", "a\xED\xA0\x80"},
        {"a high half before a letter", u"\xDBFF!", "\xEF\xBF\xBD!", "\xED\xAF\xBF!"},
        {"a low half first", u"\xDC00\xD83C\xDFB5", "\xEF\xBF\xBD\xF0\x9F\x8E\xB5", "\xED\xB0\x80\xF0\x9F\x8E\xB5"},
        {"two high halves", u"\xD800\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xED\xA0\x80\xED\xA0\x80"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ToUtf8(c.text, LoneSurrogate::Replace), c.replaced) << c.name;
        EXPECT_EQ(ToUtf8(c.text, LoneSurrogate::Keep), c.kept) << c.name;
    }
}

} // namespace
