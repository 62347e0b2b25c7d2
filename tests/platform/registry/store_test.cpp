// The registry store: names, order, time stamps and the store file.
#include "platform/km/kthread.h"
#include "platform/registry/store.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace
{

using platform::registry::Store;
using platform::registry::Value;

// Tests pass these constants in this spelling, while Dump starts from upper-case roots. Both reach
// the same keys because lookup ignores letter case.
constexpr std::u16string_view kSoftware = u"\\Registry\\Machine\\SOFTWARE";
constexpr std::u16string_view kTest = u"\\Registry\\Machine\\SOFTWARE\\Zolva Test";

// Takes ints so that character literals and plain numbers can stand in one list without casts, as
// in {'a', 0, 'b', 0, 0, 0}. Each is cut to its low eight bits.
std::vector<UCHAR> Bytes(std::initializer_list<int> values)
{
    std::vector<UCHAR> bytes;
    for (int v : values)
        bytes.push_back(static_cast<UCHAR>(v));
    return bytes;
}

// Puts exactly one separator between the parts and checks nothing. The child may itself hold
// separators, so Path(kTest, u"A\\B") names a key two levels down.
std::u16string Path(std::u16string_view parent, std::u16string_view child)
{
    return std::u16string(parent) + u"\\" + std::u16string(child);
}

// A file in the test's temporary directory, removed afterwards.
class TempFile
{
public:
    // The process id keeps test processes that run at the same time apart, and the name keeps
    // files within one test apart. Nothing is created on disk here, so Load on a fresh TempFile
    // finds no file until Write or Save has run.
    explicit TempFile(const char* name)
        : m_path(testing::TempDir() + "registry_" + std::to_string(::getpid()) + "_" + name)
    {
    }
    ~TempFile()
    {
        // A file that was never written makes std::remove return an error, which is ignored. The
        // neighbour with the .tmp suffix is removed in the same way, so that nothing is left in
        // the shared directory.
        std::remove(m_path.c_str());
        std::remove((m_path + ".tmp").c_str());
    }
    const std::string& path() const { return m_path; }
    // Binary mode keeps "\n" and "\r\n" exactly as given, which the line-ending cases depend on.
    // The temporary stream is flushed and closed at the end of the statement, so a Load right
    // after it sees the whole text. Earlier contents are replaced.
    void Write(const std::string& text) const { std::ofstream(m_path, std::ios::binary) << text; }
    std::string Read() const
    {
        // Reads in binary mode too, so two files can be compared byte for byte. For an empty or
        // absent file nothing is inserted and the result is an empty string.
        std::stringstream text;
        text << std::ifstream(m_path, std::ios::binary).rdbuf();
        return text.str();
    }

private:
    std::string m_path;
};

// Copying the characters one by one is enough to widen them, because std::to_string of an integer
// yields only ASCII digits and perhaps a minus sign.
std::u16string Number(long long n)
{
    std::string text = std::to_string(n);
    return std::u16string(text.begin(), text.end());
}

// Everything a store holds below a key, in enumeration order, as one comparable text;
// keys named `skip` are left out.
void Dump(const Store& store, const std::u16string& path, std::u16string_view skip, std::u16string& out)
{
    // Facts returns an optional that is dereferenced without a check, so the path must exist. That
    // holds for the two hives and for the names SubkeyNames has just returned. The time stamp is
    // part of the text, so stores that differ only in a stamp compare unequal.
    out += path + u" @" + Number(store.Facts(path)->lastWriteTime) + u"\n";
    for (const Value& value : store.Values(path))
    {
        // The brackets make an empty name visible as [], and the type is printed as a number so
        // that values outside the named types can be compared too.
        out += u"  [" + value.name + u"] " + Number(value.type) + u":";
        for (UCHAR byte : value.data)
            out += Number(byte) + u",";
        out += u"\n";
    }
    // The comparison with `skip` is exact, letter case included, and applies at every depth. A
    // match leaves out the whole subtree, not just the one key.
    for (const std::u16string& child : store.SubkeyNames(path))
        if (child != skip)
            Dump(store, Path(path, child), skip, out);
}

// Dumps both hives, since the master key above them holds nothing else. The root paths are spelled
// the same for every store and child names come in their stored spelling, so a key whose letter
// case changed on the way through a file shows up as a difference.
std::u16string Dump(const Store& store, std::u16string_view skip = {})
{
    std::u16string out;
    Dump(store, u"\\REGISTRY\\MACHINE", skip, out);
    Dump(store, u"\\REGISTRY\\USER", skip, out);
    return out;
}

// Gives each test a new machine with its own store, so that no key or time stamp carries over from
// one test to the next. The one key added beforehand is kTest, under which most tests work.
class RegistryStoreTest : public testing::Test
{
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so the bodies may take kTest as
    // given.
    void SetUp() override { ASSERT_EQ(store.CreateKeyPath(kTest), STATUS_SUCCESS); }

    sim::Machine machine;
    // Must stay below `machine`: members are initialized in declaration order, and this reference
    // is bound to the machine's own store.
    Store& store = machine.Registry();
};

TEST_F(RegistryStoreTest, LooksNamesUpWithoutRegardToCaseAndKeepsTheCaseTheyWereCreatedWith)
{
    EXPECT_TRUE(store.KeyExists(u"\\REGISTRY\\machine\\software\\ZOLVA TEST"));
    // Folding goes beyond ASCII: Latin-1, Latin Extended-A and Cyrillic letters too.
    ASSERT_EQ(store.CreateKeyPath(Path(kTest, u"\u00e4\u0107\u0434")), STATUS_SUCCESS);
    // Each letter is the capital of the one used above: 0xE4 folds to 0xC4, 0x107 to 0x106 and
    // 0x434 to 0x414.
    EXPECT_TRUE(store.KeyExists(Path(kTest, u"\u00c4\u0106\u0414")));
    // Creating it again in other letter case finds the existing key.
    ASSERT_EQ(store.CreateKeyPath(u"\\registry\\MACHINE\\Software\\zolva test\\\u00c4\u0106\u0414"), STATUS_SUCCESS);
    // The machine's own "Microsoft" key sorts first.
    EXPECT_EQ(store.SubkeyNames(kSoftware), (std::vector<std::u16string>{u"Microsoft", u"Zolva Test"}));
    // One subkey, still in small letters: creating it again through capitals returned success but
    // neither added a key nor changed the stored spelling.
    EXPECT_EQ(store.SubkeyNames(kTest), std::vector<std::u16string>{u"\u00e4\u0107\u0434"});
    // Names that differ in more than case stay apart.
    EXPECT_FALSE(store.KeyExists(u"\\Registry\\Machine\\SOFTWARE\\Zolva_Test"));

    // Value names follow the same rule as key names: any letter case finds the value, and the
    // entry returned carries the name it was first set with.
    ASSERT_EQ(store.SetDword(kTest, u"SampleRate", 48000), STATUS_SUCCESS);
    EXPECT_EQ(store.GetDword(u"\\registry\\machine\\software\\zolva test", u"SAMPLERATE"), 48000u);
    EXPECT_EQ(store.GetValue(kTest, u"samplerate")->name, u"SampleRate");
}

// The names are created in shuffled order, so a store that returned them in creation order would
// fail too.
TEST_F(RegistryStoreTest, EnumeratesSubkeysInUpperCaseOrder)
{
    // Upper-case comparison puts '_' (0x5F) after every letter; a lower-case one would put
    // it before them.
    for (const char16_t* name : {u"delta", u"a_b", u"Bravo", u"_under", u"Alpha", u"AB", u"charlie", u"Alph"})
        ASSERT_EQ(store.CreateKeyPath(Path(kTest, name)), STATUS_SUCCESS);
    // Traced by upper-case code units: AB precedes ALPH since 'B' (0x42) is below 'L' (0x4C), ALPH
    // precedes ALPHA as its prefix, and A_B follows both because '_' is above 'L'.
    std::vector<std::u16string> expected = {u"AB",    u"Alph",    u"Alpha", u"a_b",
                                            u"Bravo", u"charlie", u"delta", u"_under"};
    EXPECT_EQ(store.SubkeyNames(kTest), expected);
}

// Values, unlike subkeys, are not sorted: "Zeta" stays ahead of "alpha" because it was set first.
TEST_F(RegistryStoreTest, KeepsValuesInCreationOrderAndReplacesThemInPlace)
{
    ASSERT_EQ(store.SetDword(kTest, u"Zeta", 1), STATUS_SUCCESS);
    ASSERT_EQ(store.SetString(kTest, u"alpha", u"text"), STATUS_SUCCESS);
    ASSERT_EQ(store.SetValue(kTest, u"", REG_BINARY, Bytes({1, 2, 3})), STATUS_SUCCESS);
    // Finds "alpha" by folded name and overwrites type and data in its slot. The count therefore
    // stays at three and the default value keeps index 2.
    ASSERT_EQ(store.SetValue(kTest, u"ALPHA", REG_BINARY, Bytes({9})), STATUS_SUCCESS);

    std::vector<Value> values = store.Values(kTest);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, u"Zeta");
    EXPECT_EQ(values[1].name, u"alpha"); // the first name stays
    EXPECT_EQ(values[1].type, ULONG(REG_BINARY));
    EXPECT_EQ(values[1].data, Bytes({9}));
    EXPECT_EQ(values[2].name, u""); // the default value
    EXPECT_EQ(values[2].data, Bytes({1, 2, 3}));
    // Strings are stored with their terminator and read back without it.
    ASSERT_EQ(store.SetString(kTest, u"Text", u"ab"), STATUS_SUCCESS);
    // Two characters and the terminator make three UTF-16 units, low byte first, so six bytes are
    // stored for "ab".
    EXPECT_EQ(store.GetValue(kTest, u"Text")->data, Bytes({'a', 0, 'b', 0, 0, 0}));
    EXPECT_EQ(store.GetString(kTest, u"Text"), u"ab");

    // Setting a value does not create its key. A read below a missing key gives an empty optional,
    // just like a missing value in an existing key.
    EXPECT_EQ(store.SetDword(Path(kTest, u"Missing"), u"Zeta", 1), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(store.GetValue(kTest, u"Missing").has_value());
    EXPECT_FALSE(store.GetValue(Path(kTest, u"Missing"), u"Zeta").has_value());
}

TEST_F(RegistryStoreTest, RefusesPathsOutsideTheHives)
{
    struct Case
    {
        std::u16string path;
        NTSTATUS status;
    };
    // The first four paths do not start with the registry's root or name nothing at all, and are
    // refused as names. A single component may have 255 characters; 256 is refused with a
    // different status, since the path itself is well formed.
    const Case cases[] = {
        {u"Registry\\Machine\\X", STATUS_OBJECT_NAME_INVALID},
        {u"\\Other\\X", STATUS_OBJECT_NAME_INVALID},
        {u"\\", STATUS_OBJECT_NAME_INVALID},
        {u"", STATUS_OBJECT_NAME_INVALID},
        // The master key holds only the hives and lives in memory.
        {u"\\Registry\\Scratch", STATUS_CHILD_MUST_BE_VOLATILE},
        {Path(kTest, std::u16string(256, u'k')), STATUS_INVALID_PARAMETER},
        {Path(kTest, std::u16string(255, u'k')), STATUS_SUCCESS},
        // Doubled and trailing separators are skipped.
        {u"\\Registry\\\\Machine\\SOFTWARE\\\\Zolva Test\\Double\\", STATUS_SUCCESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(store.CreateKeyPath(c.path), c.status) << testing::PrintToString(c.path);
    // The doubled separators made no extra level: the key lies directly below kTest. The refused
    // key under the master key left no trace.
    EXPECT_TRUE(store.KeyExists(Path(kTest, u"Double")));
    EXPECT_FALSE(store.KeyExists(u"\\Registry\\Scratch"));
}

// Stamps are expected to be the boot time plus the ticks the machine has run, so ticks and
// lastWriteTime share one unit.
TEST_F(RegistryStoreTest, StampsLastWriteTimesFromTheMachineClock)
{
    LONGLONG boot = platform::km::kBootSystemTime;
    // Moves the clock away from the moment SetUp created kTest. Without this step the parent's
    // stamp would be equal to the child's whether or not adding a subkey updates it.
    machine.RunFor(3 * platform::kTicksPerSecond);
    ASSERT_EQ(store.CreateKeyPath(Path(kTest, u"Child")), STATUS_SUCCESS);
    LONGLONG created = boot + 3 * LONGLONG(platform::kTicksPerSecond);
    EXPECT_EQ(store.Facts(Path(kTest, u"Child"))->lastWriteTime, created);
    // Adding a subkey writes the parent.
    EXPECT_EQ(store.Facts(kTest)->lastWriteTime, created);

    // A second advance separates the two stamps: the write moves the child to five seconds after
    // boot, while the parent must remain at three.
    machine.RunFor(2 * platform::kTicksPerSecond);
    ASSERT_EQ(store.SetDword(Path(kTest, u"Child"), u"V", 1), STATUS_SUCCESS);
    EXPECT_EQ(store.Facts(Path(kTest, u"Child"))->lastWriteTime, created + 2 * LONGLONG(platform::kTicksPerSecond));
    // A value written below does not touch the parent.
    EXPECT_EQ(store.Facts(kTest)->lastWriteTime, created);
}

// Name lengths are in bytes of UTF-16 without a terminator: "abcd" gives 4 * 2 = 8 and "xyz" gives
// 3 * 2 = 6. The longest data is the five-byte binary value, not the four-byte number.
TEST_F(RegistryStoreTest, ReportsCountsAndLongestNames)
{
    ASSERT_EQ(store.CreateKeyPath(Path(kTest, u"ab")), STATUS_SUCCESS);
    ASSERT_EQ(store.CreateKeyPath(Path(kTest, u"abcd")), STATUS_SUCCESS);
    ASSERT_EQ(store.SetValue(kTest, u"xyz", REG_BINARY, Bytes({1, 2, 3, 4, 5})), STATUS_SUCCESS);
    ASSERT_EQ(store.SetDword(kTest, u"x", 1), STATUS_SUCCESS);
    auto facts = store.Facts(kTest);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->name, u"Zolva Test");
    EXPECT_EQ(facts->subkeys, 2u);
    EXPECT_EQ(facts->values, 2u);
    EXPECT_EQ(facts->maxSubkeyNameBytes, 8u);
    EXPECT_EQ(facts->maxValueNameBytes, 6u);
    EXPECT_EQ(facts->maxValueDataBytes, 5u);
}

TEST_F(RegistryStoreTest, SavesAndLoadsTheWholeTree)
{
    // Names a line-based format could trip on, values of every shape.
    std::u16string odd = Path(kTest, u"with space %20 \u00e9\u4e2d");
    ASSERT_EQ(store.CreateKeyPath(odd), STATUS_SUCCESS);
    ASSERT_EQ(store.CreateKeyPath(u"\\Registry\\User\\.Default\\Settings"), STATUS_SUCCESS);
    // All 256 byte values go through the file, so a data encoding that mishandles zero, line ends
    // or bytes above 0x7F would show.
    std::vector<UCHAR> everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte.push_back(static_cast<UCHAR>(b));
    ASSERT_EQ(store.SetValue(odd, u"bin", REG_BINARY, everyByte), STATUS_SUCCESS);
    ASSERT_EQ(store.SetValue(odd, u"", REG_SZ, Bytes({'x', 0, 0, 0})), STATUS_SUCCESS);
    ASSERT_EQ(store.SetValue(odd, u"empty", REG_NONE, {}), STATUS_SUCCESS);
    // The name holds a separator and a line end, which a value name may, and the type is the
    // largest a ULONG can hold. The loader must unescape the one and parse the other without
    // overflow.
    ASSERT_EQ(store.SetValue(odd, u"back\\slash name\n", 0xFFFFFFFFu, Bytes({7})), STATUS_SUCCESS);
    ASSERT_EQ(store.SetDword(u"\\Registry\\User\\.Default\\Settings", u"Rate", 96000), STATUS_SUCCESS);
    // A volatile key is not written.
    Store::CreateOptions volatileKey;
    volatileKey.isVolatile = true;
    platform::registry::NodeRef node;
    ASSERT_EQ(store.CreateKey(nullptr, Path(kTest, u"Volatile"), volatileKey, &node, nullptr), STATUS_SUCCESS);
    // Gives kTest a later stamp than `odd`, which was written at time zero. If saving or loading
    // mixed up the stamps of the two keys, the comparisons below would fail.
    machine.RunFor(7 * platform::kTicksPerMillisecond);
    ASSERT_EQ(store.SetDword(kTest, u"late", 1), STATUS_SUCCESS);

    TempFile file("roundtrip");
    ASSERT_EQ(store.Save(file.path()), STATUS_SUCCESS);

    // A second store that belongs to no machine, so everything it holds after Load comes from the
    // file.
    Store copy;
    ASSERT_EQ(copy.Load(file.path()), STATUS_SUCCESS);
    EXPECT_FALSE(copy.KeyExists(Path(kTest, u"Volatile")));
    // The original still has the volatile key and the copy must not, so it is left out of the
    // original's text. All other keys, stamps and values have to match.
    EXPECT_EQ(Dump(copy), Dump(store, u"Volatile"));
    EXPECT_EQ(copy.GetValue(odd, u"bin")->data, everyByte);
    EXPECT_EQ(copy.GetValue(odd, u"BACK\\SLASH NAME\n")->type, 0xFFFFFFFFu);
    EXPECT_TRUE(copy.GetValue(odd, u"empty")->data.empty());
    EXPECT_EQ(copy.Facts(kTest)->lastWriteTime, store.Facts(kTest)->lastWriteTime);
    EXPECT_EQ(copy.Facts(odd)->lastWriteTime, store.Facts(odd)->lastWriteTime);
    EXPECT_EQ(copy.GetDword(u"\\Registry\\User\\.Default\\Settings", u"Rate"), 96000u);
    EXPECT_EQ(copy.SubkeyNames(kTest), std::vector<std::u16string>{u"with space %20 \u00e9\u4e2d"});

    // Saving what was loaded gives the same file; loading replaces what was there.
    TempFile again("again");
    ASSERT_EQ(copy.Save(again.path()), STATUS_SUCCESS);
    // Comparing bytes checks more than the dumps do: the writer's order and escaping must depend
    // only on what the store holds, not on how the content got there.
    EXPECT_EQ(again.Read(), file.Read());
    // Added after the file was saved, so it can only vanish if Load replaces the tree instead of
    // merging into it.
    ASSERT_EQ(store.CreateKeyPath(Path(kTest, u"Later")), STATUS_SUCCESS);
    ASSERT_EQ(store.Load(file.path()), STATUS_SUCCESS);
    EXPECT_FALSE(store.KeyExists(Path(kTest, u"Later")));
    EXPECT_TRUE(store.KeyExists(odd));
}

TEST_F(RegistryStoreTest, RefusesFilesThatAreNotWellFormedAndKeepsItsTree)
{
    // These two pieces are valid on their own, so a case built from them fails because of the
    // single thing it changes. A key record is the word, its time stamp and its path.
    const std::string header = "ZOLVA-REGISTRY 1\n";
    const std::string machineKey = "key 5 \\REGISTRY\\MACHINE\n";
    struct Case
    {
        const char* what;
        std::string text;
    };
    // A value record belongs to the key record before it and holds type, hex data and name. A
    // percent sign needs four hex digits, so %12 is short and %00G0 has a bad one. 4294967296 is
    // 2^32, one more than a ULONG holds. "x" and "X" are one name after folding, so the second
    // counts as a repeat. Bytes above ASCII must be escaped. The final "end" needs its line break,
    // or a file cut there would pass for whole.
    const Case cases[] = {
        {"empty", ""},
        {"other header", "ZOLVA-REGISTRY 2\n" + machineKey + "end\n"},
        {"no end", header + machineKey},
        {"cut mid-line", header + machineKey + "end"},
        {"after end", header + "end\n" + machineKey},
        {"value before any key", header + "value 4 01000000 x\nend\n"},
        {"unknown record", header + "keys 5 \\REGISTRY\\MACHINE\nend\n"},
        {"time not a number", header + "key 5x \\REGISTRY\\MACHINE\nend\n"},
        {"parent not declared", header + "key 5 \\REGISTRY\\MACHINE\\A\\B\nend\n"},
        {"key declared twice", header + machineKey + machineKey + "end\n"},
        {"outside the registry", header + "key 5 \\Other\\MACHINE\nend\n"},
        {"the master key", header + "key 5 \\REGISTRY\nend\n"},
        {"new key below the master", header + "key 5 \\REGISTRY\\Scratch\nend\n"},
        {"empty component", header + machineKey + "key 5 \\REGISTRY\\MACHINE\\\\A\nend\n"},
        {"trailing separator", header + machineKey + "key 5 \\REGISTRY\\MACHINE\\A\\\nend\n"},
        {"name too long", header + machineKey + "key 5 \\REGISTRY\\MACHINE\\" + std::string(256, 'k') + "\nend\n"},
        {"short escape", header + machineKey + "key 5 \\REGISTRY\\MACHINE\\%12\nend\n"},
        {"bad escape digit", header + machineKey + "key 5 \\REGISTRY\\MACHINE\\%00G0\nend\n"},
        {"raw byte in a name", header + machineKey + "key 5 \\REGISTRY\\MACHINE\\\xC3\xA9\nend\n"},
        {"odd hex", header + machineKey + "value 4 0100000 x\nend\n"},
        {"not hex", header + machineKey + "value 4 010000zz x\nend\n"},
        {"type not a number", header + machineKey + "value REG 01 x\nend\n"},
        {"type too large", header + machineKey + "value 4294967296 01 x\nend\n"},
        {"no name field", header + machineKey + "value 4 01\nend\n"},
        {"value set twice", header + machineKey + "value 4 01 x\nvalue 3 02 X\nend\n"},
        {"carriage returns", "ZOLVA-REGISTRY 1\r\n" + machineKey + "end\r\n"},
    };
    // Set before the loads, so finding it after the loop shows that none of the refused files
    // replaced or emptied the tree, not even those whose first lines were valid.
    ASSERT_EQ(store.SetDword(kTest, u"marker", 1), STATUS_SUCCESS);
    TempFile file("corrupt");
    for (const Case& c : cases)
    {
        file.Write(c.text);
        EXPECT_EQ(store.Load(file.path()), STATUS_REGISTRY_CORRUPT) << c.what;
    }
    EXPECT_EQ(store.GetDword(kTest, u"marker"), 1u);

    // The smallest well-formed files load.
    file.Write(header + "end\n");
    // A file that declares no key at all is valid, and both hives exist after it is loaded.
    EXPECT_EQ(store.Load(file.path()), STATUS_SUCCESS);
    EXPECT_TRUE(store.KeyExists(u"\\Registry\\Machine"));
    EXPECT_TRUE(store.KeyExists(u"\\Registry\\User"));
    // A dash stands for no data, and the space after it with nothing behind it gives the empty
    // name, that is the default value. The refused "no name field" case differs in lacking that
    // space.
    file.Write(header + machineKey + "value 4 - \nend\n");
    EXPECT_EQ(store.Load(file.path()), STATUS_SUCCESS);
    // The stamp comes from the record's 5, not from the clock at the time of loading.
    EXPECT_EQ(store.Facts(u"\\Registry\\Machine")->lastWriteTime, 5);
    EXPECT_TRUE(store.GetValue(u"\\Registry\\Machine", u"")->data.empty());

    // A file that is not there is told apart from a corrupt one, and a missing directory on saving
    // has a status of its own.
    EXPECT_EQ(store.Load(file.path() + ".missing"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(store.Save(testing::TempDir() + "no-such-directory/store"), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(RegistryStoreTest, SurvivesDamagedFiles)
{
    // Random damage to a valid file: every load either succeeds or is refused, and the
    // store stays usable.
    ASSERT_EQ(store.CreateKeyPath(Path(kTest, u"A\\B")), STATUS_SUCCESS);
    ASSERT_EQ(store.SetString(Path(kTest, u"A"), u"name %", u"text"), STATUS_SUCCESS);
    ASSERT_EQ(store.SetDword(Path(kTest, u"A\\B"), u"", 7), STATUS_SUCCESS);
    TempFile file("damaged");
    ASSERT_EQ(store.Save(file.path()), STATUS_SUCCESS);
    const std::string original = file.Read();
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing
    // round fails again on the next run.
    std::mt19937 random(1234);
    // Mostly characters that mean something in the file: separators, the escape sign, blanks, line
    // ends, hex digits and letters of the record words. Such damage reaches deep into the parser
    // more often than random bytes would. The -1 at its uses leaves out the literal's terminating
    // zero.
    const char alphabet[] = "\\% \n-0123456789ABCDEFkeyvalu\x01\xFF";
    for (int round = 0; round < 400; ++round)
    {
        // Every round damages the original again. Carrying the damage over would soon leave
        // nothing but files refused at the first line.
        std::string text = original;
        int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e)
        {
            size_t at = random() % text.size();
            switch (random() % 3)
            {
            case 0:
                text[at] = alphabet[random() % (sizeof(alphabet) - 1)];
                break;
            case 1:
                // Takes out one to eight characters; erase stops at the end of the text, so a
                // position near the end needs no check.
                text.erase(at, 1 + random() % 8);
                break;
            default:
                text.insert(at, 1, alphabet[random() % (sizeof(alphabet) - 1)]);
                break;
            }
            // The next edit takes a remainder by text.size(), which must not be zero.
            if (text.empty())
                text = "x";
        }
        file.Write(text);
        NTSTATUS status = store.Load(file.path());
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_REGISTRY_CORRUPT) << std::hex << status;
    }
    // The last load that succeeded may have left a tree without kTest. CreateKeyPath makes the
    // missing parents, so this must work whatever tree is in place.
    EXPECT_EQ(store.CreateKeyPath(Path(kTest, u"After")), STATUS_SUCCESS);
}

// Each thread works on a subtree of its own, while all of them also write one value and list the
// subkeys of their common parent. This mixes independent writes, contended writes and reads during
// changes.
TEST_F(RegistryStoreTest, TakesWritersOnSeveralThreads)
{
    constexpr int kThreads = 4;
    constexpr int kKeys = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int k = 0; k < kKeys; ++k)
            {
                // The two letters after K keep the fifty names apart: k = 0 gives KAa, 25 gives
                // KZa, 26 gives KAb and 49 gives KXb. The digit after T is the thread's number.
                std::u16string key = Path(kTest, u"T" + std::u16string(1, char16_t(u'0' + t)) + u"\\K" +
                                                     std::u16string(1, char16_t(u'A' + k % 26)) +
                                                     std::u16string(1, char16_t(u'a' + k / 26)));
                EXPECT_EQ(store.CreateKeyPath(key), STATUS_SUCCESS);
                EXPECT_EQ(store.SetDword(key, u"v", static_cast<ULONG>(k)), STATUS_SUCCESS);
                EXPECT_EQ(store.SetDword(kTest, u"shared", static_cast<ULONG>(k)), STATUS_SUCCESS);
                // The result is dropped, as it depends on how far the other threads are. The call
                // is there to enumerate while keys are being added.
                store.SubkeyNames(kTest);
            }
        });
    // All threads must be joined before the counts are taken, and before the test object that
    // their lambdas use through `this` goes away.
    for (std::thread& thread : threads)
        thread.join();
    // Four subkeys, one for each thread: "shared" is a value of kTest and does not count, and no
    // thread's first key creation was lost to another's.
    EXPECT_EQ(store.SubkeyNames(kTest).size(), size_t(kThreads));
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(store.SubkeyNames(Path(kTest, u"T" + std::u16string(1, char16_t(u'0' + t)))).size(), size_t(kKeys));
}

// Does not use the fixture, whose machine would already have installed a store. The first check
// also relies on machines from earlier tests having taken their store away with them.
TEST(RegistryStoreInstallTest, GetStopsTheMachineWhenNoStoreIsInstalled)
{
    EXPECT_EQ(Store::Current(), nullptr);
    // The death test runs the call in a child process and looks for the text in its error output,
    // so the test itself goes on afterwards.
    EXPECT_DEATH(Store::Get(), "NO_REGISTRY");
    sim::Machine machine;
    EXPECT_EQ(Store::Current(), &machine.Registry());
    EXPECT_EQ(&Store::Get(), &machine.Registry());
}

} // namespace
