// The settings store on the machine's registry: the first read of a fresh account makes the key
// with its defaults, reads of every kind of stored value (what fits the record and what does
// not), writes with the record's type and the caller's byte count, and the argument checks.
// Every test ends with no key or other handle left open.
#include "settings_store.h"

#include "tests/ksclient/settings_fixture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{

using settingstest::Bytes;
using settingstest::Dword;
using settingstest::Text;

// The fill is non-zero on purpose: a read that pads with zeros can then be told apart from bytes
// the call never wrote.
constexpr UCHAR kUntouched = 0xA5;

// A registry value as a test expects or plants it; `data` is compared byte for byte, so its length
// counts too.
struct StoredValue
{
    std::u16string name;
    ULONG type;
    Bytes data;
};

// Failure text for a count mismatch, with name, type number and byte count per value, such as
// "buffer_size:4:4 " for a REG_DWORD. Names are narrowed one character at a time, which suits the
// ASCII names used here.
std::string Describe(const std::vector<platform::registry::Value>& values)
{
    std::string text;
    for (const auto& value : values)
    {
        text += std::string(value.name.begin(), value.name.end()) + ":" + std::to_string(value.type) + ":" +
                std::to_string(value.data.size()) + " ";
    }
    return text;
}

// Compares position by position, so the order in which the values were added matters as well as
// their content.
void ExpectValues(const std::vector<platform::registry::Value>& actual, const std::vector<StoredValue>& expected)
{
    // The fatal check guards the indexing below. It leaves only this helper; the calling test runs
    // on.
    ASSERT_EQ(actual.size(), expected.size()) << Describe(actual);
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(actual[i].name, expected[i].name) << "value " << i;
        EXPECT_EQ(actual[i].type, expected[i].type) << "value " << i;
        EXPECT_EQ(actual[i].data, expected[i].data) << "value " << i;
    }
}

std::u16string Repeat(char16_t c, size_t count)
{
    return std::u16string(count, c);
}

class SettingsStore : public settingstest::SettingsProcess
{
};

TEST_F(SettingsStore, TheFirstReadMakesTheKeyWithItsDefaultsInOrder)
{
    ASSERT_FALSE(SettingsKeyExists());
    DWORD bufferSize = 0;
    // No CreateDefaultSettings call comes first: this read has to make the key itself and then
    // return the new default.
    EXPECT_EQ(ReadSetting(SETTING_BUFFER_SIZE, &bufferSize, sizeof(bufferSize)), 0);
    EXPECT_EQ(bufferSize, 2048u);
    // The default `selected` is 256 zero bytes, twice the 128 that its record accepts on reading,
    // so this default is stored but a read of it gives -4 (see ReadCases).
    ExpectValues(StoredValues(), {
                                     {u"selected", REG_SZ, Bytes(256, 0)},
                                     {u"buffer_size", REG_DWORD, Dword(2048)},
                                     {u"sampling_rate", REG_DWORD, Dword(44100)},
                                     {u"bit_depth", REG_DWORD, Dword(16)},
                                     {u"format", REG_BINARY, Bytes{0}},
                                     {u"lock", REG_BINARY, Bytes{0}},
                                     {u"notify", REG_BINARY, Bytes{0}},
                                 });
}

// Each call breaks one argument and keeps the others valid, so every -1 has a single cause. The
// key's absence at the end shows that none of the six calls got as far as making it.
TEST_F(SettingsStore, ArgumentErrorsComeBeforeTheKeyIsOpenedOrMade)
{
    BYTE buffer[8] = {};
    EXPECT_EQ(ReadSetting(-1, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(ReadSetting(SETTING_BUFFER_SIZE, nullptr, sizeof(buffer)), -1);
    EXPECT_EQ(ReadSetting(SETTING_BUFFER_SIZE, buffer, 0), -1);
    EXPECT_EQ(WriteSetting(-1, buffer, 4), -1);
    EXPECT_EQ(WriteSetting(SETTING_BUFFER_SIZE, nullptr, 4), -1);
    EXPECT_EQ(WriteSetting(SETTING_BUFFER_SIZE, buffer, 0), -1);
    EXPECT_FALSE(SettingsKeyExists());
}

// The result is the same -1 as for a bad argument, but it comes later: 100 bytes pass the null and
// zero checks, the key gets its seven defaults, and only then is the size compared with the
// record's 128.
TEST_F(SettingsStore, ABufferBelowTheRecordSizeFailsAfterTheKeyWasMade)
{
    BYTE buffer[100];
    std::memset(buffer, kUntouched, sizeof(buffer));
    EXPECT_EQ(ReadSetting(SETTING_SELECTED, buffer, sizeof(buffer)), -1);
    EXPECT_TRUE(SettingsKeyExists());
    EXPECT_EQ(StoredValues().size(), 7u);
    EXPECT_EQ(buffer[0], kUntouched);
}

// The key cannot be made (its parent is volatile, so a non-volatile key cannot go below it):
// CreateDefaultSettings gives 0 and the read -3.
TEST_F(SettingsStore, AKeyThatCannotBeMadeGivesMinus3)
{
    HKEY parent = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\ZOLVA", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_WRITE | KEY_WOW64_64KEY, nullptr, &parent, nullptr),
              ERROR_SUCCESS);
    // The volatile key outlives its handle, so it still blocks the creation below. The handle must
    // be closed because TearDown expects none to be open.
    ASSERT_EQ(RegCloseKey(parent), ERROR_SUCCESS);
    // A non-zero start value shows that the failing read leaves the caller's buffer alone.
    DWORD value = 7;
    EXPECT_EQ(ReadSetting(SETTING_BUFFER_SIZE, &value, sizeof(value)), -3);
    EXPECT_EQ(value, 7u);
    EXPECT_FALSE(SettingsKeyExists());
}

// Another process made the key between the failed open and the creation: its values stand.
TEST_F(SettingsStore, CreateDefaultSettingsOnAnExistingKeyWritesNothing)
{
    Store(u"buffer_size", REG_DWORD, Dword(256));
    // 0 means that no defaults were written; the parameterized tests below rely on 1 for a key
    // newly made.
    EXPECT_EQ(CreateDefaultSettings(), 0);
    ExpectValues(StoredValues(), {{u"buffer_size", REG_DWORD, Dword(256)}});
    // A key without the value: the read does not make defaults.
    DWORD rate = 0;
    // -4 stands for a value that is missing or does not fit its record, while -3 above means there
    // was no key to read from.
    EXPECT_EQ(ReadSetting(SETTING_SAMPLING_RATE, &rate, sizeof(rate)), -4);
    EXPECT_EQ(StoredValues().size(), 1u);
}

struct ReadCase
{
    const char* name;
    std::vector<StoredValue> stored; // over the defaults
    LONG id;
    DWORD size; // the buffer's size
    // 0 is also the result for an id without a record. Such a case leaves `read` empty, as the
    // failures do, and the buffer must then stay untouched.
    int result;
    Bytes read; // success: the record's Size bytes of the buffer
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<ReadCase> ReadCases()
{
    // The prefix is 22 characters long, so 41 sevens bring it to 63. With the terminating null
    // that makes 64 * 2 = 128 bytes, exactly the record's size; one more character makes 130 and
    // no longer fits.
    const std::u16string id63 = u"USB\\VID_7A1F&PID_51B7\\" + Repeat(u'7', 63 - 22);
    const std::u16string id64 = id63 + u"8";
    Bytes id63Read = Text(id63);
    Bytes unterminated = Text(u"USB\\VID_7A1F", false);
    // 12 characters without a null are 24 bytes; the read is expected to fill the other 104 with
    // zeros, which also terminates the text.
    Bytes unterminatedRead = unterminated;
    unterminatedRead.resize(128, 0);
    Bytes shortRead = Text(u"AB");
    shortRead.resize(128, 0);
    // The DWORD rows show that type and size must both match: 0, 2 and 8 bytes fail, and so do
    // four bytes stored as REG_BINARY. A REG_SZ may be shorter than its record but not longer.
    return {
        {"buffer_size default", {}, SETTING_BUFFER_SIZE, 4, 0, Dword(2048)},
        {"sampling_rate default", {}, SETTING_SAMPLING_RATE, 4, 0, Dword(44100)},
        {"bit_depth default", {}, SETTING_BIT_DEPTH, 4, 0, Dword(16)},
        {"format default, a one-byte buffer", {}, SETTING_FORMAT, 1, 0, Bytes{0}},
        {"lock stored 1", {{u"lock", REG_BINARY, Bytes{1}}}, SETTING_LOCK, 4, 0, Bytes{1}},
        {"a larger buffer than the record's",
         {{u"buffer_size", REG_DWORD, Dword(512)}},
         SETTING_BUFFER_SIZE,
         64,
         0,
         Dword(512)},
        {"selected default: 256 bytes do not fit", {}, SETTING_SELECTED, 128, -4, {}},
        {"selected of 63 characters reads whole",
         {{u"selected", REG_SZ, Text(id63)}},
         SETTING_SELECTED,
         128,
         0,
         id63Read},
        {"selected of 64 characters", {{u"selected", REG_SZ, Text(id64)}}, SETTING_SELECTED, 128, -4, {}},
        {"selected shorter: zero behind it", {{u"selected", REG_SZ, Text(u"AB")}}, SETTING_SELECTED, 128, 0, shortRead},
        {"selected without its terminator",
         {{u"selected", REG_SZ, unterminated}},
         SETTING_SELECTED,
         128,
         0,
         unterminatedRead},
        {"selected of another type", {{u"selected", REG_EXPAND_SZ, Text(u"AB")}}, SETTING_SELECTED, 128, -4, {}},
        {"streaming has no default", {}, SETTING_STREAMING, 4, -4, {}},
        {"id 5 has no record", {}, SETTING_SAMPLE_TYPE, 4, 0, {}},
        {"an id beyond the table", {}, 10, 4, 0, {}},
        {"buffer_size stored as REG_SZ", {{u"buffer_size", REG_SZ, Text(u"512")}}, SETTING_BUFFER_SIZE, 4, -4, {}},
        {"buffer_size REG_DWORD of 2 bytes",
         {{u"buffer_size", REG_DWORD, Bytes{0x00, 0x02}}},
         SETTING_BUFFER_SIZE,
         4,
         -4,
         {}},
        {"buffer_size REG_DWORD of 0 bytes", {{u"buffer_size", REG_DWORD, Bytes{}}}, SETTING_BUFFER_SIZE, 4, -4, {}},
        {"buffer_size of 8 bytes", {{u"buffer_size", REG_DWORD, Bytes(8, 1)}}, SETTING_BUFFER_SIZE, 4, -4, {}},
        {"sampling_rate as REG_BINARY",
         {{u"sampling_rate", REG_BINARY, Dword(48000)}},
         SETTING_SAMPLING_RATE,
         4,
         -4,
         {}},
        {"format of 2 bytes", {{u"format", REG_BINARY, Bytes{1, 2}}}, SETTING_FORMAT, 4, -4, {}},
        {"a buffer below the record's size", {}, SETTING_BUFFER_SIZE, 3, -1, {}},
        {"id 0 reads the unnamed value",
         {{u"", REG_SZ, Text(u"x")}},
         SETTING_DEFAULT_VALUE,
         128,
         0,
         [] {
             // "x" and its null take 4 bytes; the remaining 124 are the zeros expected behind a
             // short string.
             Bytes b = Text(u"x");
             b.resize(128, 0);
             return b;
         }()},
        {"id 0 without the unnamed value", {}, SETTING_DEFAULT_VALUE, 128, -4, {}},
    };
}

class SettingsRead : public settingstest::SettingsProcess, public testing::WithParamInterface<ReadCase>
{
};

TEST_P(SettingsRead, ReadsWhatFitsTheRecordAndNothingElse)
{
    const ReadCase& c = GetParam();
    // The defaults go in first because Store would make the key too, and CreateDefaultSettings
    // writes nothing to an existing one.
    ASSERT_EQ(CreateDefaultSettings(), 1);
    for (const StoredValue& value : c.stored)
        Store(value.name, value.type, value.data);
    const auto before = StoredValues();

    // 200 bytes exceed the largest size passed, 128, so a write past the stated size lands in the
    // fill and shows up in the comparison.
    Bytes buffer(200, kUntouched);
    EXPECT_EQ(ReadSetting(c.id, buffer.data(), c.size), c.result);
    // On success the read bytes, and the buffer behind the record's Size untouched; otherwise
    // the whole buffer as it was.
    Bytes expected(200, kUntouched);
    std::copy(c.read.begin(), c.read.end(), expected.begin());
    EXPECT_EQ(buffer, expected);
    // A read that finds its value missing must not add defaults to an existing key.
    EXPECT_EQ(StoredValues().size(), before.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsRead, testing::ValuesIn(ReadCases()),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                             std::string name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and requires them to be unique, so two case names must not
                             // differ in punctuation alone. "lock stored 1" becomes
                             // "lock_stored_1". The cast is needed because isalnum is undefined
                             // for negative char values.
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

struct WriteCase
{
    const char* name;
    // false leaves the key unmade: unlike a read, a write does not create it and gives -2.
    bool keyExists;
    LONG id;
    Bytes data;
    int result;
    std::optional<StoredValue> stored; // the value written; none: the key's values as before
    friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<WriteCase> WriteCases()
{
    // 26 characters and the null are 54 bytes, and exactly those are stored, without padding to
    // the record's 128.
    const Bytes device = Text(u"USB\\VID_7A1F&PID_51B7\\0001");
    // The bytes 0x80, 0xBB are the low half of 48000 (0xBB80). The write stores them as a two-byte
    // REG_DWORD, a length that a read refuses with -4.
    return {
        {"before the key exists", false, SETTING_BUFFER_SIZE, Dword(512), -2, std::nullopt},
        {"buffer_size", true, SETTING_BUFFER_SIZE, Dword(512), 0, StoredValue{u"buffer_size", REG_DWORD, Dword(512)}},
        {"selected with its terminator, not the record's size", true, SETTING_SELECTED, device, 0,
         StoredValue{u"selected", REG_SZ, device}},
        {"the empty selected", true, SETTING_SELECTED, Text(u""), 0, StoredValue{u"selected", REG_SZ, Bytes{0, 0}}},
        {"lock, one byte", true, SETTING_LOCK, Bytes{1}, 0, StoredValue{u"lock", REG_BINARY, Bytes{1}}},
        {"streaming, which has no default", true, SETTING_STREAMING, Dword(1), 0,
         StoredValue{u"streaming", REG_DWORD, Dword(1)}},
        {"the caller's byte count, not the record's", true, SETTING_SAMPLING_RATE, Bytes{0x80, 0xBB}, 0,
         StoredValue{u"sampling_rate", REG_DWORD, Bytes{0x80, 0xBB}}},
        {"id 5 writes nothing", true, SETTING_SAMPLE_TYPE, Dword(1), 0, std::nullopt},
    };
}

class SettingsWrite : public settingstest::SettingsProcess, public testing::WithParamInterface<WriteCase>
{
};

TEST_P(SettingsWrite, WritesTheCallersBytesWithTheRecordsType)
{
    const WriteCase& c = GetParam();
    if (c.keyExists)
    {
        ASSERT_EQ(CreateDefaultSettings(), 1);
    }
    const auto before = StoredValues();
    EXPECT_EQ(WriteSetting(c.id, c.data.data(), static_cast<DWORD>(c.data.size())), c.result);
    // Also checks that the failed write did not make the key.
    EXPECT_EQ(SettingsKeyExists(), c.keyExists);
    // The key's values as before, with the written one replaced in its place or added last.
    std::vector<StoredValue> expected;
    bool replaced = false;
    for (const auto& value : before)
    {
        // `c.stored` is tested first because an empty optional must not be dereferenced.
        const bool written = c.stored && value.name == c.stored->name;
        expected.push_back(written ? *c.stored : StoredValue{value.name, value.type, value.data});
        replaced = replaced || written;
    }
    // Reached for `streaming`, which is not among the seven defaults and so becomes the eighth
    // value.
    if (c.stored && !replaced)
        expected.push_back(*c.stored);
    ExpectValues(StoredValues(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsWrite, testing::ValuesIn(WriteCases()),
                         [](const testing::TestParamInfo<WriteCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST_F(SettingsStore, AWrittenSettingReadsBack)
{
    DWORD size = 0;
    // This read makes the key; without it the write below would give -2.
    ASSERT_EQ(ReadSetting(SETTING_BUFFER_SIZE, &size, sizeof(size)), 0);
    const DWORD written = 384;
    ASSERT_EQ(WriteSetting(SETTING_BUFFER_SIZE, &written, sizeof(written)), 0);
    ASSERT_EQ(ReadSetting(SETTING_BUFFER_SIZE, &size, sizeof(size)), 0);
    EXPECT_EQ(size, written);

    const Bytes device = Text(u"USB\\VID_7A1F&PID_51B7\\0001");
    ASSERT_EQ(WriteSetting(SETTING_SELECTED, device.data(), static_cast<DWORD>(device.size())), 0);
    // 64 characters are the record's 128 bytes, the smallest buffer that a read of `selected`
    // accepts.
    WCHAR selected[64];
    ASSERT_EQ(ReadSetting(SETTING_SELECTED, selected, sizeof(selected)), 0);
    EXPECT_EQ(std::u16string(selected), u"USB\\VID_7A1F&PID_51B7\\0001");
}

} // namespace
