// PathAppendW: one backslash between directory and name, whatever either side brings, and
// the MAX_PATH bound on the result with its null.
#include "platform/win32/modules.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

// Runs PathAppendW over a table of directory and name pairs and compares both the result and the
// buffer afterwards. Each case copies its directory into a zeroed MAX_PATH buffer, which supplies
// the null that copy() does not write. The limit counts that null: "ab.dll" gives 253 + 1 + 6 =
// 260 characters, 261 with the null, so it is refused and the directory must be left as it was.
// The second test chains GetSystemDirectoryW and PathAppendW in one buffer, the way a caller
// builds the full path of a system library.
TEST(PathAppend, JoinsWithOneBackslashWithinMaxPath)
{
    const std::u16string longDirectory = u"C:\\" + std::u16string(MAX_PATH - 10, u'd'); // 253 characters
    struct Case
    {
        const char* name;
        std::u16string path;
        std::u16string more;
        BOOL result;
        std::u16string expected; // the buffer afterwards
    };
    const Case cases[] = {
        {"directory and name", u"C:\\Windows\\system32", u"ksuser.dll", TRUE, u"C:\\Windows\\system32\\ksuser.dll"},
        {"trailing backslash", u"C:\\Windows\\", u"ksuser.dll", TRUE, u"C:\\Windows\\ksuser.dll"},
        {"leading backslash", u"C:\\Windows", u"\\ksuser.dll", TRUE, u"C:\\Windows\\ksuser.dll"},
        {"both", u"C:\\Windows\\", u"\\\\ksuser.dll", TRUE, u"C:\\Windows\\ksuser.dll"},
        {"a relative path appended", u"C:\\Windows", u"system32\\ksuser.dll", TRUE,
         u"C:\\Windows\\system32\\ksuser.dll"},
        {"empty name", u"C:\\Windows", u"", TRUE, u"C:\\Windows"},
        {"empty path", u"", u"ksuser.dll", TRUE, u"ksuser.dll"},
        // 253 + 1 + 5 = 259 characters and the null: exactly MAX_PATH.
        {"fits exactly", longDirectory, u"a.dll", TRUE, longDirectory + u"\\a.dll"},
        {"one over", longDirectory, u"ab.dll", FALSE, longDirectory},
        {"far over", longDirectory, std::u16string(MAX_PATH, u'n'), FALSE, longDirectory},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WCHAR buffer[MAX_PATH] = {};
        c.path.copy(buffer, c.path.size());
        EXPECT_EQ(PathAppendW(buffer, c.more.c_str()), c.result);
        EXPECT_EQ(std::u16string(buffer), c.expected);
    }
}

TEST(PathAppend, BuildsTheUserLibraryPathFromTheSystemDirectory)
{
    // One buffer serves both calls, so it needs room for the finished path and not just for the
    // directory.
    WCHAR path[MAX_PATH] = {};
    ASSERT_NE(GetSystemDirectoryW(path, MAX_PATH), 0u);
    ASSERT_TRUE(PathAppendW(path, u"ksuser.dll"));
    EXPECT_EQ(std::u16string(path), std::u16string(platform::win32::kSystemDirectory) + u"\\ksuser.dll");
}

} // namespace
