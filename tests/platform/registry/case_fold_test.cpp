// Case-insensitive names: the registry and the Rtl string routines fold case with one
// mapping, so a name that one of them finds equal to another the other finds equal too.
#include "platform/registry/names.h"
#include "platform/registry/store.h"
#include "sim/machine.h"

#include <gtest/gtest.h>
#include <wdm.h>

#include <string>

namespace
{

UNICODE_STRING Counted(std::u16string& text)
{
    UNICODE_STRING s;
    s.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s.MaximumLength = s.Length;
    s.Buffer = text.data();
    return s;
}

TEST(CaseFolding, RegistryAndRtlAgreeOnEveryCodeUnit)
{
    for (unsigned u = 0; u <= 0xFFFF; ++u)
    {
        const char16_t c = static_cast<char16_t>(u);
        const char16_t upper = RtlUpcaseUnicodeChar(c);
        ASSERT_EQ(static_cast<unsigned>(platform::registry::Upcase(c)), static_cast<unsigned>(upper))
            << "U+" << std::hex << u;
        // The comparisons built on the mapping agree as well.
        std::u16string a(1, c);
        std::u16string b(1, upper);
        UNICODE_STRING sa = Counted(a);
        UNICODE_STRING sb = Counted(b);
        ASSERT_TRUE(platform::registry::EqualNames(a, b)) << "U+" << std::hex << u;
        ASSERT_TRUE(RtlEqualUnicodeString(&sa, &sb, TRUE)) << "U+" << std::hex << u;
        ASSERT_EQ(RtlCompareUnicodeString(&sa, &sb, TRUE), 0) << "U+" << std::hex << u;
    }
}

// The letters the two once folded differently: full-width Latin and the Greek letters with
// dialytika.
TEST(CaseFolding, FoldsFullWidthAndGreekDialytikaInBoth)
{
    struct Case
    {
        char16_t small;
        char16_t capital;
    };
    const Case cases[] = {
        {0xFF41, 0xFF21}, // full-width a
        {0xFF4D, 0xFF2D}, // full-width m
        {0xFF5A, 0xFF3A}, // full-width z
        {0x03CA, 0x03AA}, // iota with dialytika
        {0x03CB, 0x03AB}, // upsilon with dialytika
        {0x03C9, 0x03A9}, // omega, folded by both all along
    };
    sim::Machine machine;
    platform::registry::Store& store = machine.Registry();
    const std::u16string base = u"\\Registry\\Machine\\SOFTWARE\\Zolva Case";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c.small));
        EXPECT_EQ(static_cast<unsigned>(RtlUpcaseUnicodeChar(c.small)), static_cast<unsigned>(c.capital));
        EXPECT_EQ(static_cast<unsigned>(platform::registry::Upcase(c.small)), static_cast<unsigned>(c.capital));
        EXPECT_EQ(static_cast<unsigned>(RtlUpcaseUnicodeChar(c.capital)), static_cast<unsigned>(c.capital));

        // A key created with the small letter is opened by the capital one.
        const std::u16string small = base + u"\\K" + std::u16string(1, c.small);
        const std::u16string capital = base + u"\\k" + std::u16string(1, c.capital);
        ASSERT_EQ(store.CreateKeyPath(small), STATUS_SUCCESS);
        EXPECT_TRUE(store.KeyExists(capital));
        EXPECT_EQ(store.SubkeyNames(base).size(), static_cast<size_t>(&c - cases + 1)) << "no second key";
    }
}

} // namespace
