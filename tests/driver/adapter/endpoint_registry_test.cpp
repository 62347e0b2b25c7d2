// The driver's registry code against registry fixtures: the counted-string routines and the
// hardware identifier walk (null, odd and unterminated input, fits and does not fit); the
// instance path (second hardware identifier, two units of one model, container identifiers
// missing, unmatched or stored oddly, names longer than the buffers); the endpoint search
// (stale keys, other devices, letter case, prefixes, render without capture, no endpoint keys
// at all); the stored rate and its rewrite (nBlockAlign, missing, short and large values); the
// hardware key's 32-bit values; injected pool failures in every operation. Every case ends with
// no "USBA" pool and no key handle left.
#include "driver/adapter/endpoint_registry.h"
#include "platform/km/device_nodes.h"
#include "platform/km/kernel.h"
#include "platform/km/pool.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <wdm.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{

using platform::km::DeviceNodeInfo;
using platform::km::Pool;
using namespace std::string_literals;

// The multi-character literal is stored with its lowest byte first, so in memory, and in pool
// listings, the tag reads "USBA". The pool statistics and the failure injector below both filter
// on it, so buffers taken with other tags are neither counted nor failed.
constexpr ULONG kUsbaTag = 'ABSU';

// Both root paths end in a backslash, so the fixtures append a relative name directly. At 48
// characters this root takes 96 of the 510 bytes a path may have in RegistryKeyExists.
const std::u16string kEnum = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
const std::u16string kAudio = u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";
const std::u16string kEndpointDeviceValue = u"{b3f8fa53-0004-438e-9003-51a46e139bfc},2";
// The order is the order in which the rate rewrite goes through the values, and the tests rely on
// it: a rewrite that stops at index 3 must have changed 0 to 2 and left 4. Index 0 is also the
// value the rate is read from.
const std::u16string kFormatValues[] = {
    u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0", u"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0",
    u"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},3", u"{3d6e1656-2e50-4c4c-8d85-d0acae3c6c68},2",
    u"{3d6e1656-2e50-4c4c-8d85-d0acae3c6c68},3"};

// The fixtures usually create keys below this identifier and not below the one with a revision. As
// the default node lists the revision first, the instance path code has to pass over a missing key
// before it reaches this one.
const std::u16string kHwId = u"USB\\VID_7A1F&PID_51B7&MI_00";
const std::u16string kHwIdRev = u"USB\\VID_7A1F&PID_51B7&REV_0100&MI_00";
const std::u16string kInstance = u"7&1a2b3c4d&0&0000";
// It sorts before kInstance, so a search in name order meets the other unit first and must compare
// it and go on.
const std::u16string kOtherInstance = u"5&99&0&0000";
const std::u16string kContainer = u"{11111111-2222-3333-4444-555555555555}";
const std::u16string kOtherContainer = u"{99999999-2222-3333-4444-555555555555}";
// The form of an instance path throughout: hardware identifier, one backslash, instance, without
// the Enum root. It has 27 + 1 + 17 = 45 characters, 90 bytes.
const std::u16string kPath = kHwId + u"\\" + kInstance;

// Endpoint key names; they enumerate in this order.
const std::u16string kGuid1 = u"{00000000-0000-0000-0000-000000000001}";
const std::u16string kGuid2 = u"{00000000-0000-0000-0000-000000000002}";
const std::u16string kGuid3 = u"{00000000-0000-0000-0000-000000000003}";

// One static object gives one address for the whole run. A new Rig sets the node for that address
// again, so a test that needs a device without a node must use another object.
PDEVICE_OBJECT Pdo()
{
    static DEVICE_OBJECT object;
    return &object;
}

// Length counts bytes, so it is halved, and an odd last byte is dropped. Taking the length from
// the string and not from a terminator keeps embedded nulls visible in a comparison.
std::u16string Text(const UNICODE_STRING& s)
{
    return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

// Keeps the low byte of each character so that a failed comparison prints as readable text. The
// fixture names are ASCII, so two different names stay different.
std::string Narrow(const std::u16string& s)
{
    return std::string(s.begin(), s.end());
}

// A counted string over a heap buffer of exactly `bytes`, so a write past it is caught.
struct Buffer
{
    // An odd size is rounded up to whole characters: 7 bytes give 3 + 1 = 4. The string points
    // into the storage, so a copied Buffer would still refer to the original's memory; use one
    // where it was made.
    explicit Buffer(USHORT bytes) : storage(bytes / sizeof(WCHAR) + (bytes % 2))
    {
        EXPECT_EQ(InitCountedString(storage.data(), bytes, &string), STATUS_SUCCESS);
    }
    std::vector<WCHAR> storage;
    UNICODE_STRING string{};
};

// A counted view of text that outlives it (no terminator counted).
UNICODE_STRING View(const std::u16string& text)
{
    // Length and MaximumLength are equal, which leaves no room to append: a view is for input
    // only, and the cast from const relies on that. The byte count must fit 16 bits, so text of
    // 32768 characters or more cannot be viewed.
    return UNICODE_STRING{USHORT(text.size() * sizeof(WCHAR)), USHORT(text.size() * sizeof(WCHAR)),
                          const_cast<PWCH>(text.data())};
}
template <size_t N> UNICODE_STRING View(const char16_t (&text)[N])
{
    // N includes the literal's terminator, so View(u"x") has N = 2 and a Length of 2 bytes.
    // Literals live as long as the program, so such a view may be kept.
    return UNICODE_STRING{USHORT((N - 1) * sizeof(WCHAR)), USHORT((N - 1) * sizeof(WCHAR)), const_cast<PWCH>(text)};
}
// A temporary string would be gone at the end of the statement while the view still pointed into
// it. Deleting this overload makes View(a + b) fail to compile, which is why the tests name their
// joined paths first.
UNICODE_STRING View(std::u16string&&) = delete;

std::vector<UCHAR> TextBytes(const std::u16string& text, bool terminator = true)
{
    std::vector<UCHAR> bytes(text.size() * sizeof(WCHAR));
    // An empty vector's data pointer may be null, and memcpy may not be given a null pointer even
    // for zero bytes.
    if (!bytes.empty())
        std::memcpy(bytes.data(), text.data(), bytes.size());
    // A registry string normally stores its terminator in the data. Leaving it out builds the
    // values whose end must be found from the byte count alone.
    if (terminator)
        bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// A format value: an 8-byte header, a WAVEFORMATEX from byte 8 (nSamplesPerSec 12,
// nAvgBytesPerSec 16, nBlockAlign 20), padded with a pattern to `size` bytes.
std::vector<UCHAR> Format(ULONG rate, USHORT blockAlign, size_t size = 48)
{
    std::vector<UCHAR> bytes(size);
    // The pattern runs from 0xA0 to 0xDF and is never zero, so a routine that cleared or shifted
    // bytes outside the rate fields would show up in a comparison of the whole value.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = UCHAR(0xA0 + i % 0x40);
    // Writes the low n bytes of v, lowest first, and stops at the end of the value. That lets
    // short values be built: with 21 bytes the first byte of nBlockAlign is written at 20 and the
    // second is left out.
    auto put = [&](size_t at, ULONG v, size_t n) {
        for (size_t k = 0; k < n && at + k < size; ++k)
            bytes[at + k] = UCHAR(v >> (8 * k));
    };
    put(12, rate, 4);
    // The bytes per second follow from the other two fields: 44100 with a block of 8 gives 352800.
    // A rewrite has to keep this relation for the new rate.
    put(16, rate * blockAlign, 4);
    put(20, blockAlign, 2);
    return bytes;
}

// Copies the bytes because the offset in a byte vector need not be aligned for a ULONG. The caller
// must know that at least four bytes follow the offset; nothing is checked here.
ULONG Dword(const std::vector<UCHAR>& bytes, size_t at)
{
    ULONG v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof(v));
    return v;
}

// One machine with the device's node; the checks every case ends with.
class Rig
{
public:
    // The braces of the node are its hardware identifiers in search order, its container
    // identifier and its instance path. The machine member is built before this body runs, so the
    // node is set with the new machine in place.
    explicit Rig(DeviceNodeInfo node = {{kHwIdRev, kHwId}, kContainer, kPath})
    {
        platform::km::SetDeviceNode(Pdo(), node);
    }

    platform::registry::Store& Registry() { return machine.Registry(); }

    // A failed ASSERT in a helper returns from the helper only, and the test goes on. Creating a
    // key that exists must succeed too, since Value comes through here for each value it sets.
    void Key(const std::u16string& path) { ASSERT_EQ(Registry().CreateKeyPath(path), STATUS_SUCCESS); }
    // Creates the key first, so a test can set a value without preparing its path. Setting a name
    // again replaces both type and data, which the tests use to alter one value of a complete
    // endpoint.
    void Value(const std::u16string& path, const std::u16string& name, ULONG type, const std::vector<UCHAR>& data)
    {
        Key(path);
        ASSERT_EQ(Registry().SetValue(path, name, type, data), STATUS_SUCCESS);
    }
    void String(const std::u16string& path, const std::u16string& name, const std::u16string& text)
    {
        Value(path, name, REG_SZ, TextBytes(text));
    }

    // An instance key below Enum, with a "ContainerID" unless `container` is empty.
    void Instance(const std::u16string& relative, const std::u16string& container)
    {
        Key(kEnum + relative);
        if (!container.empty())
            String(kEnum + relative, u"ContainerID", container);
    }

    std::u16string EndpointPath(ULONG flow, const std::u16string& name) const
    {
        // Whatever is not the render flow becomes Capture here, even a number that is no flow.
        // Tests of invalid flows therefore choose a valid flow for the fixture separately.
        return kAudio + (flow == EndpointFlowRender ? u"Render\\" : u"Capture\\") + name;
    }
    // An endpoint whose Properties name `device` and keep the five format values.
    void Endpoint(ULONG flow, const std::u16string& name, const std::u16string& device)
    {
        // The endpoint's link to its device is this text value in Properties, not its key name.
        // The five formats start at 48000 with a block of 4, so 192000 bytes per second.
        String(EndpointPath(flow, name) + u"\\Properties", kEndpointDeviceValue, device);
        for (const auto& value : kFormatValues)
            Value(EndpointPath(flow, name) + u"\\Properties", value, REG_BINARY, Format(48000, 4));
    }

    std::vector<UCHAR> Data(const std::u16string& path, const std::u16string& name)
    {
        // A missing value and a value of no bytes both come back as an empty vector. Where the
        // difference matters, a test asks the store itself.
        auto value = Registry().GetValue(path, name);
        return value ? value->data : std::vector<UCHAR>{};
    }

    void ExpectNothingLeft()
    {
        // The three checks are EXPECTs so that one leak does not hide another. The handles are
        // counted on both sides, in the system process and in the registry store. The test's own
        // Buffers are heap vectors and do not appear in the pool count.
        EXPECT_EQ(Pool::Get().StatsFor(kUsbaTag).LiveBlocks, 0u) << "temporary buffers freed";
        EXPECT_EQ(machine.Kernel().SystemProcess().OpenHandleCount(), 0u) << "every key closed";
        EXPECT_EQ(machine.Registry().OpenHandleCount(), 0u) << "every key closed";
    }

    sim::Machine machine;
};

// ---------------------------------------------------------------------------------------
// Counted strings

TEST(CountedStrings, InitRefusesNullAndOddSizesAndZeroesTheBuffer)
{
    WCHAR buffer[4] = {u'x', u'x', u'x', u'x'};
    UNICODE_STRING s{};
    EXPECT_EQ(InitCountedString(nullptr, 8, &s), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(InitCountedString(buffer, 8, nullptr), STATUS_INVALID_PARAMETER);
    // A size of 7 would end in the middle of a character. It is refused before the buffer is
    // written, so a caller's old contents survive a refused call.
    EXPECT_EQ(InitCountedString(buffer, 7, &s), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], u'x') << "a refused buffer is not touched";

    // Six of the eight bytes are given, so three characters become zero and the fourth keeps its
    // x. The expected literal needs its s suffix, since without it the text would end at the first
    // null.
    ASSERT_EQ(InitCountedString(buffer, 6, &s), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 0u);
    EXPECT_EQ(s.MaximumLength, 6u);
    EXPECT_EQ(s.Buffer, buffer);
    EXPECT_EQ(std::u16string(buffer, 4), u"\0\0\0x"s) << "only the given size is zeroed";
}

TEST(CountedStrings, MakeNeedsATerminatorWithinTheMaximum)
{
    const WCHAR text[] = u"abc";
    struct Row
    {
        const char* name;
        PCWSTR text;
        ULONG maximum;
        NTSTATUS status;
        USHORT length;
    };
    // The text takes 8 bytes with its terminator. A maximum of 8 just reaches it, while 7 covers
    // only three whole characters and 6 stops right before it; in both cases the search must fail
    // and not read on.
    const Row rows[] = {
        {"terminator inside", text, 100, STATUS_SUCCESS, 6},
        {"terminator is the last character", text, 8, STATUS_SUCCESS, 6},
        {"odd maximum short of the terminator", text, 7, STATUS_INVALID_PARAMETER, 0},
        {"no terminator within", text, 6, STATUS_INVALID_PARAMETER, 0},
        {"empty text", u"", 2, STATUS_SUCCESS, 0},
        {"no room at all", text, 0, STATUS_INVALID_PARAMETER, 0},
        {"null text", nullptr, 8, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        UNICODE_STRING s{};
        EXPECT_EQ(MakeCountedString(row.text, row.maximum, &s), row.status);
        if (row.status == STATUS_SUCCESS)
        {
            EXPECT_EQ(s.Length, row.length);
            // The terminator counts in MaximumLength but not in Length: "abc" gives 6 and 8, empty
            // text 0 and 2.
            EXPECT_EQ(s.MaximumLength, row.length + 2);
            // The string refers to the caller's text and holds no copy, so it is valid only as
            // long as that text is.
            EXPECT_EQ(s.Buffer, row.text);
        }
    }
    EXPECT_EQ(MakeCountedString(text, 8, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(CountedStrings, AppendPathComponentFitsOrLeavesThePathAlone)
{
    struct Row
    {
        const char* name;
        std::u16string path;
        std::optional<std::u16string> component; // nullopt: a null component
        USHORT room;                             // bytes
        NTSTATUS status;
        std::u16string result;
    };
    // Joining "a" and "bc" needs 2 + 2 + 4 = 8 bytes. With 6 nothing may change, and with 4 the
    // backslash alone would fit but must not be left behind. An empty or null component adds no
    // backslash, so it succeeds even where one more character would be too much.
    const Row rows[] = {
        {"joined by a backslash", u"a", u"bc", 20, STATUS_SUCCESS, u"a\\bc"},
        {"no backslash on an empty path", u"", u"bc", 20, STATUS_SUCCESS, u"bc"},
        {"fits exactly", u"a", u"bc", 8, STATUS_SUCCESS, u"a\\bc"},
        {"one character short", u"a", u"bc", 6, STATUS_BUFFER_TOO_SMALL, u"a"},
        {"only the backslash would fit", u"a", u"bc", 4, STATUS_BUFFER_TOO_SMALL, u"a"},
        {"empty component", u"a", u"", 4, STATUS_SUCCESS, u"a"},
        {"null component", u"a", std::nullopt, 4, STATUS_SUCCESS, u"a"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Buffer path(row.room);
        UNICODE_STRING initial = View(row.path);
        // The starting path is appended to the empty buffer and not viewed, because
        // AppendPathComponent needs a string with room of its own behind it.
        ASSERT_EQ(RtlAppendUnicodeStringToString(&path.string, &initial), STATUS_SUCCESS);
        // The text gets a name so that the view made from it stays valid through the call. For a
        // null component it is an unused empty string.
        const std::u16string componentText = row.component.value_or(u"");
        UNICODE_STRING component = View(componentText);
        EXPECT_EQ(AppendPathComponent(row.component ? &component : nullptr, &path.string), row.status);
        EXPECT_EQ(Text(path.string), row.result);
    }

    UNICODE_STRING component = View(u"x");
    EXPECT_EQ(AppendPathComponent(&component, nullptr), STATUS_INVALID_PARAMETER);
    Buffer path(20);
    UNICODE_STRING odd = component;
    // A length of one byte is half a character. It is refused with an invalid parameter and not
    // rounded to an empty component, which would have succeeded.
    odd.Length = 1;
    EXPECT_EQ(AppendPathComponent(&odd, &path.string), STATUS_INVALID_PARAMETER);
}

TEST(CountedStrings, InstanceReferenceDropsOnlyABracedPrefix)
{
    struct Row
    {
        const char* name;
        std::u16string value;
        LONG result;
    };
    // The result is 0 for equal and 1 for anything else. With "{2}." removed the rest must be the
    // whole path: one character more or less fails, and so does an opening brace that no full stop
    // follows. "2." has no brace, so it stays and makes the texts differ.
    const Row rows[] = {
        {"braced number and full stop", u"{2}." + kPath, 0},
        {"other letter case", u"{2}.usb\\vid_7a1f&pid_51b7&mi_00\\7&1A2B3C4D&0&0000", 0},
        {"no prefix", kPath, 0},
        {"brace without a full stop", u"{2}" + kPath, 1},
        {"prefix only", u"{2}.", 1},
        {"a lone brace", u"{", 1},
        {"longer path", u"{2}." + kPath + u"1", 1},
        {"shorter path", u"{2}." + kPath.substr(0, kPath.size() - 1), 1},
        {"a full stop without the brace stays", u"2." + kPath, 1},
        {"empty", u"", 1},
    };
    // The path to look for is the first argument and the stored text the second. The order matters
    // because the prefix belongs to the stored text.
    UNICODE_STRING reference = View(kPath);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        UNICODE_STRING value = View(row.value);
        EXPECT_EQ(CompareInstanceReference(&reference, &value), row.result);
    }
    // An odd byte at the end of stored text is no character.
    std::u16string stored = u"{2}." + kPath;
    UNICODE_STRING odd = View(stored);
    // Length is now one more than MaximumLength and odd, as a stored value with a stray byte would
    // give. The extra byte belongs to the terminator that the u16string keeps, so reading it stays
    // inside the storage.
    odd.Length += 1;
    EXPECT_EQ(CompareInstanceReference(&reference, &odd), 0);
    EXPECT_EQ(CompareInstanceReference(nullptr, &odd), 1);
    EXPECT_EQ(CompareInstanceReference(&reference, nullptr), 1);

    // Plain name comparison ignores letter case but not length: "Captur" is only the beginning of
    // "Capture" and differs from it.
    UNICODE_STRING a = View(u"Capture"), b = View(u"CAPTURE"), c = View(u"Captur");
    EXPECT_EQ(CompareNamesNoCase(&a, &b), 0);
    EXPECT_NE(CompareNamesNoCase(&a, &c), 0);
    EXPECT_NE(CompareNamesNoCase(&a, nullptr), 0);
}

TEST(CountedStrings, HardwareIdWalkStaysInsideTheListBytes)
{
    struct Row
    {
        const char* name;
        std::u16string list;
        ULONG extraByte; // an odd byte after the list
        std::vector<std::u16string> entries;
    };
    // The lists need the s suffix to keep their nulls. An empty string ends the walk even when
    // bytes follow, and so does the end of the bytes. An entry cut off by the end still counts:
    // "AB\0CD" is 10 bytes and gives AB and CD.
    const Row rows[] = {
        {"terminated list", u"AB\0C\0\0"s, 0, {u"AB", u"C"}},
        {"entries after the empty string are not read", u"AB\0\0C\0\0"s, 0, {u"AB"}},
        {"no final empty string", u"AB\0C\0"s, 0, {u"AB", u"C"}},
        {"last entry without its terminator", u"AB\0CD"s, 0, {u"AB", u"CD"}},
        {"odd byte after an unterminated entry", u"AB\0CD"s, 1, {u"AB", u"CD"}},
        {"starts with the empty string", u"\0AB\0\0"s, 0, {}},
        {"nothing", u""s, 0, {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The list sits at the end of its storage, so a read past it would be caught.
        std::vector<UCHAR> bytes = TextBytes(row.list, false);
        // With the extra byte, "AB\0CD" becomes 11 bytes. The lone 0x41 must not turn into a third
        // character of the last entry.
        bytes.resize(bytes.size() + row.extraByte, 0x41);
        // Rounded up to hold an odd byte: 11 bytes need six characters. The walk is still told 11,
        // so the padding byte is outside the list it may read.
        std::vector<WCHAR> storage((bytes.size() + 1) / 2);
        if (!bytes.empty())
            std::memcpy(storage.data(), bytes.data(), bytes.size());
        std::vector<std::u16string> seen;
        // The offset is the walk's only state between calls. It starts at 0, and the routine moves
        // it past the entry it returned.
        ULONG offset = 0;
        UNICODE_STRING entry;
        while (NextMultiStringEntry(storage.data(), ULONG(bytes.size()), &offset, &entry))
        {
            // The offset may reach the end of the list but not pass it. The ASSERT stops the test
            // at once, since going on from an offset beyond the list would read foreign memory.
            ASSERT_LE(offset, bytes.size());
            seen.push_back(Text(entry));
        }
        EXPECT_EQ(seen, row.entries);
    }
}

// ---------------------------------------------------------------------------------------
// Registry routines

TEST(RegistryRoutines, KeyExistsBoundsAndTerminatesThePath)
{
    Rig rig;
    rig.Key(kEnum + kHwId);
    struct Row
    {
        const char* name;
        std::u16string path;
        NTSTATUS status;
    };
    // The limit is 255 characters, because the path is given a terminator within 256. Enum and the
    // identifier take 48 + 27, the backslash one more, so 179 x's make 510 bytes and 180 make 512.
    // The first is looked up and not found; the second is refused before any lookup.
    const Row rows[] = {
        {"existing key, other letter case", kEnum + u"usb\\vid_7a1f&pid_51b7&mi_00", STATUS_SUCCESS},
        {"missing key", kEnum + kHwIdRev, STATUS_OBJECT_NAME_NOT_FOUND},
        {"a null inside names no shorter key", kEnum + kHwId + u"\0\\x"s, STATUS_OBJECT_NAME_INVALID},
        {"510 bytes", kEnum + kHwId + u"\\" + std::u16string(255 - kEnum.size() - kHwId.size() - 1, u'x'),
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"512 bytes: no room for the terminator",
         kEnum + kHwId + u"\\" + std::u16string(256 - kEnum.size() - kHwId.size() - 1, u'x'), STATUS_INVALID_PARAMETER},
        {"over 510 bytes", kEnum + kHwId + u"\\" + std::u16string(255, u'x'), STATUS_INVALID_PARAMETER},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The view counts the embedded null of the third row and what follows it. A routine that
        // took the path only up to the null would find the shorter key and report success.
        UNICODE_STRING path = View(row.path);
        EXPECT_EQ(RegistryKeyExists(&path), row.status);
    }
    EXPECT_EQ(RegistryKeyExists(nullptr), STATUS_INVALID_PARAMETER);
    rig.ExpectNothingLeft();
}

TEST(RegistryRoutines, FindRefKeyChecksArgumentsAndComparesNamesByDefault)
{
    Rig rig;
    // The other unit is there so that a search which took the first subkey without comparing would
    // return the wrong name.
    rig.Instance(kHwId + u"\\" + kOtherInstance, kOtherContainer);
    rig.Instance(kHwId + u"\\" + kInstance, kContainer);
    const std::u16string keyPath = kEnum + kHwId;
    UNICODE_STRING path = View(keyPath), value = View(u"ContainerID"), reference = View(kContainer);

    Buffer name(EndpointNameBufferBytes);
    // With the second and fourth arguments null, the value is read from the subkeys themselves and
    // compared as a plain name. The result is the subkey's name alone, without the path.
    EXPECT_EQ(FindRegistryRefKey(&name.string, nullptr, &path, nullptr, &value, &reference), STATUS_SUCCESS);
    EXPECT_EQ(Text(name.string), kInstance);

    // The matching name has 17 characters, 34 bytes, and does not fit 20. The match is reported as
    // too small a buffer, not as no match, and the output stays empty instead of holding part of a
    // name.
    Buffer small(20);
    EXPECT_EQ(FindRegistryRefKey(&small.string, nullptr, &path, nullptr, &value, &reference), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.string.Length, 0u);

    UNICODE_STRING none = View(u"{none}");
    // A key that was searched in vain and a key that does not exist give different statuses, so a
    // caller can tell them apart.
    EXPECT_EQ(FindRegistryRefKey(&name.string, nullptr, &path, nullptr, &value, &none), STATUS_NO_MATCH);
    const std::u16string missingPath = kEnum + kHwIdRev;
    UNICODE_STRING missing = View(missingPath);
    EXPECT_EQ(FindRegistryRefKey(&name.string, nullptr, &missing, nullptr, &value, &reference),
              STATUS_OBJECT_NAME_NOT_FOUND);

    EXPECT_EQ(FindRegistryRefKey(nullptr, nullptr, &path, nullptr, &value, &reference), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FindRegistryRefKey(&name.string, nullptr, nullptr, nullptr, &value, &reference),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FindRegistryRefKey(&name.string, nullptr, &path, nullptr, nullptr, &reference), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FindRegistryRefKey(&name.string, nullptr, &path, nullptr, &value, nullptr), STATUS_INVALID_PARAMETER);
    rig.ExpectNothingLeft();
}

// ---------------------------------------------------------------------------------------
// The instance path

struct InstanceKey
{
    std::u16string relative; // below Enum
    // Without a value the instance key is created bare, with no ContainerID. The bytes are stored
    // exactly as given, so a row can leave out the terminator or end in half a character.
    std::optional<std::vector<UCHAR>> container;
    ULONG type = REG_SZ; // of the container value
};

InstanceKey WithContainer(const std::u16string& relative, const std::u16string& container)
{
    return {relative, TextBytes(container)};
}

TEST(InstancePath, Cases)
{
    // These lengths pass the earlier steps and fail at a later one. Enum with longId is 202
    // characters, 404 bytes, and passes the existence check; longId, backslash and longInstance
    // make 215 characters, 430 bytes, too many for the result. hugeInstance alone needs 420 bytes
    // and overflows the buffer for the instance name.
    const std::u16string longId = u"USB\\" + std::u16string(150, u'I');
    const std::u16string longInstance = std::u16string(60, u'9');
    const std::u16string hugeInstance = std::u16string(210, u'9');
    // Stored without its terminator, and with a stray odd byte.
    std::vector<UCHAR> oddContainer = TextBytes(kContainer, false);
    // The 38 characters take 76 bytes and the stray byte makes 77. The comparison has to drop it
    // and do without a terminator.
    oddContainer.push_back(0x7A);

    struct Row
    {
        const char* name;
        DeviceNodeInfo node;
        std::vector<InstanceKey> keys;
        NTSTATUS status;
        std::u16string path;
    };
    // The device node's instance path names the hardware key; where it differs from the key
    // the container identifier matches, the result tells which way the instance was found.
    const std::u16string byName = kHwId + u"\\8&ffff&0&0000";
    // With two units, the container selects 7&1a2b3c4d although the node's own path names 8&ffff;
    // without a container match the result is 8&ffff. The identifier in lower case passes the
    // existence check, as registry names ignore case, but the search in the hardware key's name
    // does not, so the instance is not found. With 300 letters the path is over 510 bytes and is
    // refused, which differs from a missing key.
    const Row rows[] = {
        {"the first hardware identifier has no key, the second has",
         {{kHwIdRev, kHwId}, kContainer, kPath},
         {WithContainer(kHwId + u"\\" + kInstance, kContainer)},
         STATUS_SUCCESS,
         kPath},
        {"two units of the model: the connected one by container",
         {{kHwId}, kContainer, byName},
         {WithContainer(kHwId + u"\\" + kOtherInstance, kOtherContainer),
          WithContainer(kHwId + u"\\" + kInstance, kContainer),
          {byName, std::nullopt}},
         STATUS_SUCCESS,
         kPath},
        {"no container match: the hardware key's name",
         {{kHwId}, kContainer, byName},
         {WithContainer(kHwId + u"\\" + kOtherInstance, kOtherContainer), {byName, std::nullopt}},
         STATUS_SUCCESS,
         byName},
        {"an instance key without ContainerID before the match",
         {{kHwId}, kContainer, byName},
         {{kHwId + u"\\" + kOtherInstance, std::nullopt},
          WithContainer(kHwId + u"\\" + kInstance, kContainer),
          {byName, std::nullopt}},
         STATUS_SUCCESS,
         kPath},
        {"container identifier in other letter case",
         {{kHwId}, kContainer, byName},
         {WithContainer(kHwId + u"\\" + kInstance, u"{11111111-2222-3333-4444-555555555555}"), {byName, std::nullopt}},
         STATUS_SUCCESS,
         kPath},
        {"ContainerID without terminator and with an odd byte",
         {{kHwId}, kContainer, byName},
         {{kHwId + u"\\" + kInstance, oddContainer}, {byName, std::nullopt}},
         STATUS_SUCCESS,
         kPath},
        {"ContainerID of another type that is no text",
         {{kHwId}, kContainer, byName},
         {{kHwId + u"\\" + kInstance, std::vector<UCHAR>{1, 2, 3}, REG_BINARY}, {byName, std::nullopt}},
         STATUS_SUCCESS,
         byName},
        {"device without container identifier", {{kHwId}, u"", kPath}, {{kPath, std::nullopt}}, STATUS_SUCCESS, kPath},
        {"no hardware identifier has a key",
         {{kHwIdRev, kHwId}, kContainer, kPath},
         {},
         STATUS_OBJECT_NAME_NOT_FOUND,
         u""},
        {"the hardware key's name holds the identifier in other letter case only",
         {{u"usb\\vid_7a1f&pid_51b7&mi_00"}, kContainer, kPath},
         {WithContainer(kPath, kOtherContainer)},
         STATUS_UNSUCCESSFUL,
         u""},
        {"an identifier too long for a registry path",
         {{u"USB\\" + std::u16string(300, u'I')}, kContainer, kPath},
         {},
         STATUS_INVALID_PARAMETER,
         u""},
        {"identifier and instance longer than the instance path's buffer",
         {{longId}, kContainer, longId + u"\\" + longInstance},
         {WithContainer(longId + u"\\" + longInstance, kContainer)},
         STATUS_BUFFER_TOO_SMALL,
         u""},
        {"an instance key name longer than the instance buffer",
         {{kHwId}, kContainer, kHwId + u"\\" + hugeInstance},
         {WithContainer(kHwId + u"\\" + hugeInstance, kContainer)},
         STATUS_BUFFER_TOO_SMALL,
         u""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new machine for each row keeps the keys of earlier rows out of this one's enumeration.
        Rig rig(row.node);
        for (const InstanceKey& key : row.keys)
        {
            rig.Key(kEnum + key.relative);
            if (key.container)
                rig.Value(kEnum + key.relative, u"ContainerID", key.type, *key.container);
        }
        Buffer path(InstancePathBufferBytes);
        EXPECT_EQ(GetDeviceInstancePath(&path.string, Pdo()), row.status);
        // Failing rows expect an empty path, so the output must not keep an identifier to which
        // the instance could not be added.
        EXPECT_EQ(Narrow(Text(path.string)), Narrow(row.path));
        rig.ExpectNothingLeft();
    }
}

TEST(InstancePath, PropertyAndKeyFailuresArePassedOn)
{
    Rig rig({{}, kContainer, kPath});
    Buffer path(InstancePathBufferBytes);
    EXPECT_EQ(GetDeviceInstancePath(&path.string, Pdo()), STATUS_OBJECT_NAME_NOT_FOUND) << "no hardware identifiers";
    // This object never gets a node, so the first property query already fails, and its status
    // must reach the caller unchanged.
    static DEVICE_OBJECT stranger;
    EXPECT_EQ(GetDeviceInstancePath(&path.string, &stranger), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(GetDeviceInstancePath(nullptr, Pdo()), STATUS_INVALID_PARAMETER);

    // The hardware key's name without the identifier.
    UNICODE_STRING id = View(kHwIdRev);
    rig.Key(kEnum + kPath);
    Buffer instance(InstancePathBufferBytes);
    // The hardware key lies below the path without the revision, so the longer identifier does not
    // occur in its name and there is no instance to cut out.
    EXPECT_EQ(FindInstanceInHardwareKeyName(&id, Pdo(), &instance.string), STATUS_UNSUCCESSFUL);
    // The identifier is the hardware key's last component but one: the instance part follows it.
    UNICODE_STRING whole = View(kPath);
    // The routine takes the one component after the identifier. Given the whole instance path in
    // place of an identifier, the next component is the hardware key's own name, which shows where
    // the cut begins and that reaching the end of the name is handled.
    EXPECT_EQ(FindInstanceInHardwareKeyName(&whole, Pdo(), &instance.string), STATUS_SUCCESS);
    EXPECT_EQ(Text(instance.string), u"Device Parameters");
    rig.ExpectNothingLeft();
}

// ---------------------------------------------------------------------------------------
// The endpoint search

struct EndpointKey
{
    ULONG flow;
    std::u16string name;
    enum
    {
        Text,         // Properties naming `text`
        NoProperties, // the endpoint key alone
        NoValue,      // Properties without the device value
        Raw,          // the device value as `raw` bytes (REG_SZ)
    } kind = Text;
    // Text and raw belong to different kinds, and the one that does not apply is ignored. The
    // empty initializers let a row stop after the fields it needs.
    std::u16string text{};
    std::vector<UCHAR> raw{};
};

TEST(EndpointSearch, Cases)
{
    // The own and the other text share the prefix and the hardware identifier and differ only in
    // the instance. A match on the model alone would pick the wrong unit's endpoint.
    const std::u16string ownText = u"{2}." + kPath;
    const std::u16string otherText = u"{2}.USB\\VID_7A1F&PID_51B7&MI_00\\" + kOtherInstance;
    // At 47 characters, 94 bytes, this name is too long for the endpoint name buffer, while a
    // plain GUID name of 38 characters, 76 bytes, fits.
    const std::u16string longName = u"{00000000-0000-0000-0000-000000000002}-and-more";
    // 255 characters, sorting before the GUIDs.
    const std::u16string longestName = u"{#" + std::u16string(253, u'0');
    std::vector<UCHAR> unterminated = TextBytes(u"{1}." + kPath, false);
    unterminated.push_back(0x55);
    // 1504 characters and the terminator make 3010 bytes. Such a value must count as another
    // device's and not end the search.
    const std::vector<UCHAR> hugeText = TextBytes(u"{1}." + std::u16string(1500, u'x'));
    // Longer than a counted string holds: cut to 16 bits it would read as the device's own path.
    const std::vector<UCHAR> overCounted = TextBytes(u"{1}." + kPath + std::u16string(32768, u'x'));

    struct Row
    {
        const char* name;
        std::vector<EndpointKey> keys;
        bool flowKeys; // the Render and Capture keys exist
        NTSTATUS status;
        std::u16string render;
        std::u16string capture;
    };
    // Finding nothing is a success with both names empty, since a device may have only one flow or
    // no endpoints yet. Keys that cannot be compared are passed over. A match whose name does not
    // fit is an error that ends the search, so the capture name stays empty although a capture
    // endpoint matches.
    const Row rows[] = {
        {"render in other letter case, no capture",
         {{EndpointFlowRender, kGuid2, EndpointKey::Text, u"{1}.usb\\VID_7a1f&pid_51b7&mi_00\\7&1A2B3C4D&0&0000"}},
         true,
         STATUS_SUCCESS,
         kGuid2,
         u""},
        {"render and capture among other devices' endpoints",
         {{EndpointFlowRender, kGuid1, EndpointKey::Text, otherText},
          {EndpointFlowRender, kGuid3, EndpointKey::Text, ownText},
          {EndpointFlowCapture, kGuid1, EndpointKey::Text, otherText},
          {EndpointFlowCapture, kGuid2, EndpointKey::Text, ownText}},
         true,
         STATUS_SUCCESS,
         kGuid3,
         kGuid2},
        {"a stale endpoint without Properties enumerates first",
         {{EndpointFlowRender, kGuid1, EndpointKey::NoProperties},
          {EndpointFlowRender, kGuid2, EndpointKey::Text, ownText}},
         true,
         STATUS_SUCCESS,
         kGuid2,
         u""},
        {"Properties without the device value enumerates first",
         {{EndpointFlowCapture, kGuid1, EndpointKey::NoValue},
          {EndpointFlowCapture, kGuid2, EndpointKey::Text, ownText}},
         true,
         STATUS_SUCCESS,
         u"",
         kGuid2},
        {"an endpoint with the longest key name enumerates first",
         {{EndpointFlowRender, longestName, EndpointKey::Text, otherText},
          {EndpointFlowRender, kGuid2, EndpointKey::Text, ownText}},
         true,
         STATUS_SUCCESS,
         kGuid2,
         u""},
        {"only other devices' endpoints",
         {{EndpointFlowRender, kGuid1, EndpointKey::Text, otherText},
          {EndpointFlowCapture, kGuid1, EndpointKey::Text, otherText}},
         true,
         STATUS_SUCCESS,
         u"",
         u""},
        {"a brace without a full stop is no match",
         {{EndpointFlowRender, kGuid1, EndpointKey::Text, u"{2}" + kPath}},
         true,
         STATUS_SUCCESS,
         u"",
         u""},
        {"device text without terminator, odd length",
         {{EndpointFlowRender, kGuid1, EndpointKey::Raw, u"", unterminated}},
         true,
         STATUS_SUCCESS,
         kGuid1,
         u""},
        {"device text larger than any path",
         {{EndpointFlowRender, kGuid1, EndpointKey::Raw, u"", hugeText},
          {EndpointFlowRender, kGuid2, EndpointKey::Text, ownText}},
         true,
         STATUS_SUCCESS,
         kGuid2,
         u""},
        {"device text longer than a counted string",
         {{EndpointFlowRender, kGuid1, EndpointKey::Raw, u"", overCounted}},
         true,
         STATUS_SUCCESS,
         u"",
         u""},
        // The machine has both flow keys from its start, as Windows does.
        {"no endpoint below Render or Capture", {}, false, STATUS_SUCCESS, u"", u""},
        {"the matching endpoint's name does not fit: no capture search",
         {{EndpointFlowRender, longName, EndpointKey::Text, ownText},
          {EndpointFlowCapture, kGuid1, EndpointKey::Text, ownText}},
         true,
         STATUS_BUFFER_TOO_SMALL,
         u"",
         u""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Rig rig;
        if (row.flowKeys)
        {
            rig.Key(kAudio + u"Render");
            rig.Key(kAudio + u"Capture");
        }
        for (const EndpointKey& key : row.keys)
        {
            const std::u16string path = rig.EndpointPath(key.flow, key.name);
            switch (key.kind)
            {
            case EndpointKey::Text:
                rig.Endpoint(key.flow, key.name, key.text);
                break;
            case EndpointKey::NoProperties:
                rig.Key(path);
                break;
            case EndpointKey::NoValue:
                // The format value brings Properties into being without the device value, which is
                // a different case from having no Properties key.
                rig.Value(path + u"\\Properties", kFormatValues[0], REG_BINARY, Format(48000, 4));
                break;
            case EndpointKey::Raw:
                // The bytes are set directly because String would add a terminator.
                rig.Value(path + u"\\Properties", kEndpointDeviceValue, REG_SZ, key.raw);
                break;
            }
        }
        // Both outputs start empty, and that is also how the search reports a flow without an
        // endpoint of the device.
        Buffer render(EndpointNameBufferBytes), capture(EndpointNameBufferBytes);
        UNICODE_STRING path = View(kPath);
        EXPECT_EQ(FindEndpointKeys(&render.string, &capture.string, &path), row.status);
        EXPECT_EQ(Narrow(Text(render.string)), Narrow(row.render));
        EXPECT_EQ(Narrow(Text(capture.string)), Narrow(row.capture));
        rig.ExpectNothingLeft();
    }
}

TEST(EndpointSearch, OneFlowAnswersInvalidDeviceRequestWhenNothingBelongsToTheDevice)
{
    Rig rig;
    rig.Endpoint(EndpointFlowRender, kGuid1, u"{2}.USB\\OTHER\\1");
    Buffer name(EndpointNameBufferBytes);
    UNICODE_STRING path = View(kPath);
    // The search of a single flow does report an error when nothing matches. FindEndpointKeys
    // turns this status into success with an empty name, so the two routines must agree on it.
    EXPECT_EQ(FindEndpointKey(EndpointFlowRender, &name.string, &path), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(FindEndpointKey(EndpointFlowCapture, &name.string, &path), STATUS_INVALID_DEVICE_REQUEST);
    // Only the two flows are accepted; 2 is refused before a path is built from it.
    EXPECT_EQ(FindEndpointKey(2, &name.string, &path), STATUS_INVALID_PARAMETER);
    // "{n}." alone would match an empty path.
    rig.Endpoint(EndpointFlowRender, kGuid2, u"{2}.");
    UNICODE_STRING empty = View(u"");
    EXPECT_EQ(FindEndpointKey(EndpointFlowRender, &name.string, &empty), STATUS_INVALID_PARAMETER);
    rig.ExpectNothingLeft();
}

// ---------------------------------------------------------------------------------------
// The stored rate

TEST(EndpointRate, RewriteSetsRateAndBytesPerSecondOnly)
{
    Rig rig;
    rig.Endpoint(EndpointFlowRender, kGuid1, u"{2}." + kPath);
    const std::u16string properties = rig.EndpointPath(EndpointFlowRender, kGuid1) + u"\\Properties";
    // The device format with nBlockAlign 8; one value larger than the read's buffer, which ends
    // the sequence there.
    rig.Value(properties, kFormatValues[0], REG_BINARY, Format(44100, 8));
    rig.Value(properties, kFormatValues[3], REG_BINARY, Format(44100, 6, 1000));
    // A value of another type keeps it.
    rig.Value(properties, kFormatValues[1], REG_NONE, Format(48000, 4));
    // The values are kept before the rewrite so that the bytes outside the two fields can be
    // compared afterwards.
    const std::vector<UCHAR> before = rig.Data(properties, kFormatValues[0]);
    const std::vector<UCHAR> beforeLarge = rig.Data(properties, kFormatValues[3]);

    UNICODE_STRING name = View(kGuid1);
    // The call succeeds although the value at index 3 cannot be read. Its status therefore does
    // not prove that all five values have the new rate, and the test has to look at them one by
    // one.
    ASSERT_EQ(SetEndpointSampleRate(EndpointFlowRender, &name, 96000), STATUS_SUCCESS);

    std::vector<UCHAR> after = rig.Data(properties, kFormatValues[0]);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(Dword(after, 12), 96000u);
    // 96000 with a block of 8 is 768000 bytes per second; the values below with a block of 4 get
    // 384000.
    EXPECT_EQ(Dword(after, 16), 768000u);
    std::vector<UCHAR> expected = before;
    // Only bytes 12 to 19, the rate and the bytes per second, are taken from the new value. If the
    // whole then matches, nothing else was altered. The size check above keeps this copy inside
    // both vectors.
    std::memcpy(expected.data() + 12, after.data() + 12, 8);
    EXPECT_EQ(after, expected) << "the header, nBlockAlign and the rest are left";
    EXPECT_EQ(rig.Registry().GetValue(properties, kFormatValues[0])->type, ULONG(REG_BINARY));

    EXPECT_EQ(rig.Data(properties, kFormatValues[3]), beforeLarge);
    for (int i : {1, 2})
    {
        SCOPED_TRACE(i);
        std::vector<UCHAR> value = rig.Data(properties, kFormatValues[i]);
        EXPECT_EQ(Dword(value, 12), 96000u);
        EXPECT_EQ(Dword(value, 16), 384000u);
    }
    EXPECT_EQ(Dword(rig.Data(properties, kFormatValues[4]), 12), 48000u) << "nothing after the failed value";
    EXPECT_EQ(rig.Registry().GetValue(properties, kFormatValues[1])->type, ULONG(REG_NONE));

    ULONG rate = 0;
    // The reading routine must see the new rate, which shows that both routines use the same value
    // and the same offset.
    EXPECT_EQ(GetEndpointSampleRate(EndpointFlowRender, &name, &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);
    rig.ExpectNothingLeft();
}

TEST(EndpointRate, MissingAndShortValuesAreSkipped)
{
    struct Row
    {
        const char* name;
        std::optional<size_t> sizes[5]; // nullopt: the value is missing
    };
    // A format must reach the end of nBlockAlign, 20 + 2 = 22 bytes, to be rewritten. Missing and
    // shorter values are passed over and the sequence goes on, unlike a value too large to read,
    // which ends it.
    const Row rows[] = {
        {"the last value missing", {48, 48, 48, 48, std::nullopt}},
        {"the first value missing", {std::nullopt, 48, 48, 48, 48}},
        {"a value of 21 bytes in the middle", {48, 48, 21, 48, 48}},
        {"values of 22 bytes and of none", {22, 0, 48, 22, 48}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Rig rig;
        const std::u16string properties = rig.EndpointPath(EndpointFlowCapture, kGuid1) + u"\\Properties";
        rig.String(properties, kEndpointDeviceValue, u"{2}." + kPath);
        for (int i = 0; i < 5; ++i)
            if (row.sizes[i])
                rig.Value(properties, kFormatValues[i], REG_BINARY, Format(44100, 4, *row.sizes[i]));

        UNICODE_STRING name = View(kGuid1);
        EXPECT_EQ(SetEndpointSampleRate(EndpointFlowCapture, &name, 192000), STATUS_SUCCESS);
        for (int i = 0; i < 5; ++i)
        {
            SCOPED_TRACE(i);
            // The store is asked directly because a missing value and one of no bytes have
            // different expectations here.
            auto value = rig.Registry().GetValue(properties, kFormatValues[i]);
            if (!row.sizes[i])
            {
                EXPECT_FALSE(value) << "nothing is created";
                continue;
            }
            ASSERT_TRUE(value);
            // Format gives the same bytes for the same arguments, so the original value can be
            // built again for the comparison. For a long enough value, building it with 192000
            // also sets the expected 768000 bytes per second.
            if (*row.sizes[i] < 22)
                EXPECT_EQ(value->data, Format(44100, 4, *row.sizes[i])) << "a short value is not touched";
            else
                EXPECT_EQ(value->data, Format(192000, 4, *row.sizes[i]));
        }
        rig.ExpectNothingLeft();
    }
}

TEST(EndpointRate, ReadCases)
{
    struct Row
    {
        const char* name;
        std::optional<std::vector<UCHAR>> deviceFormat;
        ULONG flow;
        std::u16string endpoint;
        NTSTATUS status;
        ULONG rate;
    };
    // The failing rows expect the output to keep its 7. 22 bytes are enough and 21 are not, as for
    // the rewrite. A name with a backslash is refused although it leads to a key that exists,
    // since it would reach past the endpoint's own key.
    const Row rows[] = {
        {"stored rate", Format(88200, 4), EndpointFlowRender, kGuid1, STATUS_SUCCESS, 88200},
        {"capture endpoint", Format(88200, 4), EndpointFlowCapture, kGuid1, STATUS_SUCCESS, 88200},
        // Read into a record of 574 bytes, as the stored formats (48 bytes) always fit.
        {"a value larger than the read's buffer", Format(176400, 4, 2000), EndpointFlowRender, kGuid1,
         STATUS_BUFFER_OVERFLOW, 7},
        {"exactly 22 bytes", Format(32000, 4, 22), EndpointFlowRender, kGuid1, STATUS_SUCCESS, 32000},
        {"21 bytes", Format(32000, 4, 21), EndpointFlowRender, kGuid1, STATUS_INVALID_BUFFER_SIZE, 7},
        {"no device format", std::nullopt, EndpointFlowRender, kGuid1, STATUS_OBJECT_NAME_NOT_FOUND, 7},
        {"no such endpoint", Format(88200, 4), EndpointFlowRender, kGuid2, STATUS_OBJECT_NAME_NOT_FOUND, 7},
        {"empty endpoint name", Format(88200, 4), EndpointFlowRender, u"", STATUS_INVALID_PARAMETER, 7},
        {"a name reaching into another key", Format(88200, 4), EndpointFlowRender, kGuid1 + u"\\Properties",
         STATUS_INVALID_PARAMETER, 7},
        {"no such flow", Format(88200, 4), 2, kGuid1, STATUS_INVALID_PARAMETER, 7},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Rig rig;
        // The row with flow 2 still needs a complete render endpoint in the registry. Only then
        // does the refusal come from the flow and not from a missing key.
        const ULONG flow = row.flow == EndpointFlowCapture ? EndpointFlowCapture : EndpointFlowRender;
        const std::u16string properties = rig.EndpointPath(flow, kGuid1) + u"\\Properties";
        rig.String(properties, kEndpointDeviceValue, u"{2}." + kPath);
        if (row.deviceFormat)
            rig.Value(properties, kFormatValues[0], REG_BINARY, *row.deviceFormat);
        UNICODE_STRING name = View(row.endpoint);
        ULONG rate = 7;
        EXPECT_EQ(GetEndpointSampleRate(row.flow, &name, &rate), row.status);
        EXPECT_EQ(rate, row.rate);
        rig.ExpectNothingLeft();
    }
}

// ---------------------------------------------------------------------------------------
// The hardware key's 32-bit values

TEST(DeviceDword, ReadTakesOnlyAFourByteDword)
{
    struct Row
    {
        const char* name;
        std::optional<std::pair<ULONG, std::vector<UCHAR>>> value;
        NTSTATUS status;
        ULONG result;
    };
    const ULONG untouched = 0xDEADBEEF;
    // The type is checked before the size. "1" with its terminator is four bytes and would pass a
    // size check alone, and the long text of 42 bytes must also give a type mismatch and not an
    // overflow. A REG_DWORD of 0, 2 or 8 bytes has the right type and fails on its size.
    const Row rows[] = {
        {"REG_DWORD", std::pair{ULONG(REG_DWORD), std::vector<UCHAR>{1, 0, 0, 0}}, STATUS_SUCCESS, 1},
        {"missing", std::nullopt, STATUS_OBJECT_NAME_NOT_FOUND, untouched},
        {"four bytes of REG_BINARY", std::pair{ULONG(REG_BINARY), std::vector<UCHAR>{1, 0, 0, 0}},
         STATUS_OBJECT_TYPE_MISMATCH, untouched},
        {"short text", std::pair{ULONG(REG_SZ), TextBytes(u"1")}, STATUS_OBJECT_TYPE_MISMATCH, untouched},
        {"long text", std::pair{ULONG(REG_SZ), TextBytes(u"initialized and more")}, STATUS_OBJECT_TYPE_MISMATCH,
         untouched},
        {"REG_DWORD of two bytes", std::pair{ULONG(REG_DWORD), std::vector<UCHAR>{1, 0}}, STATUS_INVALID_BUFFER_SIZE,
         untouched},
        {"REG_DWORD of no bytes", std::pair{ULONG(REG_DWORD), std::vector<UCHAR>{}}, STATUS_INVALID_BUFFER_SIZE,
         untouched},
        {"REG_DWORD of eight bytes", std::pair{ULONG(REG_DWORD), std::vector<UCHAR>(8, 1)}, STATUS_INVALID_BUFFER_SIZE,
         untouched},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Rig rig;
        const std::u16string hardwareKey = kEnum + kPath + u"\\Device Parameters";
        // The key exists in all rows, so the status of the missing row is about the value.
        rig.Key(hardwareKey);
        if (row.value)
            rig.Value(hardwareKey, u"initialized", row.value->first, row.value->second);
        // A pattern that no row stores shows whether a failed read wrote to the output.
        ULONG value = untouched;
        EXPECT_EQ(ReadDeviceRegistryDword(Pdo(), u"initialized", &value), row.status);
        EXPECT_EQ(value, row.result);
        rig.ExpectNothingLeft();
    }
}

TEST(DeviceDword, WriteStoresADwordInTheHardwareKey)
{
    Rig rig;
    // Only the device's key is created. "Device Parameters" is not made by the test, so the write
    // has to succeed without it being prepared.
    rig.Key(kEnum + kPath);
    const std::u16string hardwareKey = kEnum + kPath + u"\\Device Parameters";
    // Zero is a value like others: it must be stored as four bytes and not treated as nothing to
    // write.
    EXPECT_EQ(WriteDeviceRegistryDword(Pdo(), u"initialized", 0), STATUS_SUCCESS);
    auto stored = rig.Registry().GetValue(hardwareKey, u"initialized");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, ULONG(REG_DWORD));
    EXPECT_EQ(stored->data, (std::vector<UCHAR>{0, 0, 0, 0}));

    // A value of another type is replaced.
    rig.String(hardwareKey, u"gDumpCapture", u"yes");
    // The four bytes differ, so a value stored or read in the wrong byte order could not come back
    // equal.
    EXPECT_EQ(WriteDeviceRegistryDword(Pdo(), u"gDumpCapture", 0x01020304), STATUS_SUCCESS);
    ULONG value = 0;
    EXPECT_EQ(ReadDeviceRegistryDword(Pdo(), u"gDumpCapture", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x01020304u);

    static DEVICE_OBJECT stranger;
    EXPECT_EQ(WriteDeviceRegistryDword(&stranger, u"initialized", 1), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ReadDeviceRegistryDword(&stranger, u"initialized", &value), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ReadDeviceRegistryDword(Pdo(), u"initialized", nullptr), STATUS_INVALID_PARAMETER);
    rig.ExpectNothingLeft();
}

// ---------------------------------------------------------------------------------------
// Injected pool failures

TEST(EndpointRegistryFaults, EveryAllocationFailsCleanly)
{
    struct Operation
    {
        const char* name;
        bool containerMatches;
        // Runs the operation and checks what it found; returns its status.
        NTSTATUS (*run)(Rig& rig);
        NTSTATUS onFailure; // what an injected failure gives
        // A failure of one identifier's existence check goes on to the next identifier, and one
        // of the container search falls back on the hardware key's name: either may still find
        // the instance.
        bool mayRecover = false;
    };
    const Operation operations[] = {
        {"instance path by container", true,
         [](Rig&) {
             Buffer path(InstancePathBufferBytes);
             NTSTATUS status = GetDeviceInstancePath(&path.string, Pdo());
             // The path is checked only after a success, but then always: an operation that
             // recovered from a failed allocation must still give the right instance.
             if (NT_SUCCESS(status))
             {
                 EXPECT_EQ(Narrow(Text(path.string)), Narrow(kPath));
             }
             return status;
         },
         STATUS_INSUFFICIENT_RESOURCES, true},
        {"instance path by the hardware key's name", false,
         [](Rig&) {
             Buffer path(InstancePathBufferBytes);
             NTSTATUS status = GetDeviceInstancePath(&path.string, Pdo());
             if (NT_SUCCESS(status))
             {
                 EXPECT_EQ(Narrow(Text(path.string)), Narrow(kPath));
             }
             return status;
         },
         STATUS_INSUFFICIENT_RESOURCES, true},
        {"endpoint search", true,
         [](Rig&) {
             Buffer render(EndpointNameBufferBytes), capture(EndpointNameBufferBytes);
             UNICODE_STRING path = View(kPath);
             NTSTATUS status = FindEndpointKeys(&render.string, &capture.string, &path);
             if (NT_SUCCESS(status))
             {
                 EXPECT_EQ(Narrow(Text(render.string)), Narrow(kGuid2));
                 EXPECT_EQ(Narrow(Text(capture.string)), Narrow(kGuid1));
             }
             return status;
         },
         STATUS_INSUFFICIENT_RESOURCES},
        {"stored rate", true,
         [](Rig&) {
             UNICODE_STRING name = View(kGuid2);
             ULONG rate = 0;
             NTSTATUS status = GetEndpointSampleRate(EndpointFlowRender, &name, &rate);
             if (NT_SUCCESS(status))
             {
                 EXPECT_EQ(rate, 48000u);
             }
             return status;
         },
         STATUS_INSUFFICIENT_RESOURCES},
        {"rate rewrite", true,
         [](Rig& rig) {
             const std::u16string properties = rig.EndpointPath(EndpointFlowRender, kGuid2) + u"\\Properties";
             // The run before this one has changed some or all of the values, so they are set back
             // to 48000 first. Otherwise an old 96000 would pass for a new rewrite.
             for (const auto& value : kFormatValues)
                 rig.Value(properties, value, REG_BINARY, Format(48000, 4));
             UNICODE_STRING name = View(kGuid2);
             NTSTATUS status = SetEndpointSampleRate(EndpointFlowRender, &name, 96000);
             // Success whatever the rewrites did: the values before the failed one are new,
             // the failed one and those after it old.
             bool rewritten = true;
             // The values are read in the order of the rewrite. If the third one's allocation
             // fails, they must be new, new, old, old, old; once an old one was seen, a new one
             // after it is an error. A value that is neither entirely old nor entirely new also
             // fails.
             for (const auto& value : kFormatValues)
             {
                 std::vector<UCHAR> data = rig.Data(properties, value);
                 const bool isNew = data == Format(96000, 4);
                 EXPECT_TRUE(isNew || data == Format(48000, 4));
                 EXPECT_TRUE(rewritten || !isNew) << "no value after a failed one is rewritten";
                 rewritten = rewritten && isNew;
             }
             // The rewrite itself reports success after a failed value. Returning the failure here
             // instead lets the common loop below treat this operation like the others.
             return rewritten ? status : STATUS_INSUFFICIENT_RESOURCES;
         },
         STATUS_INSUFFICIENT_RESOURCES},
        {"hardware key value", true,
         [](Rig&) {
             ULONG value = 0;
             NTSTATUS status = ReadDeviceRegistryDword(Pdo(), u"DSDNativeModeSupported", &value);
             if (NT_SUCCESS(status))
             {
                 EXPECT_EQ(value, 1u);
             }
             return status;
         },
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Operation& operation : operations)
    {
        SCOPED_TRACE(operation.name);
        Rig rig({{kHwIdRev, kHwId}, kContainer, kPath});
        rig.Instance(kHwId + u"\\" + kOtherInstance, kOtherContainer);
        // The container decides which way the instance is found: with the other unit's identifier
        // no instance matches, and the search has to go on to the hardware key's name.
        rig.Instance(kPath, operation.containerMatches ? kContainer : kOtherContainer);
        rig.Key(kEnum + kPath + u"\\Device Parameters");
        ASSERT_EQ(rig.Registry().SetDword(kEnum + kPath + u"\\Device Parameters", u"DSDNativeModeSupported", 1),
                  STATUS_SUCCESS);
        // A render endpoint without Properties comes first, so the endpoint search also goes
        // through its path for stale keys while allocations fail.
        rig.Key(rig.EndpointPath(EndpointFlowRender, kGuid1));
        rig.Endpoint(EndpointFlowRender, kGuid2, u"{2}." + kPath);
        rig.Endpoint(EndpointFlowCapture, kGuid1, u"{2}." + kPath);

        auto& injector = Pool::Get().Injector();
        ULONG n = 1;
        // The allocation to fail moves on by one each round until the operation finishes without
        // reaching it. With three allocations, rounds 1 to 3 each fail one of them and round 4
        // runs undisturbed and ends the loop.
        for (;; ++n)
        {
            SCOPED_TRACE(n);
            // The injector's count runs on across rounds, so only the difference tells whether
            // this round's failure took place.
            const ULONG injectedBefore = injector.InjectedFailures();
            injector.FailNth(n, kUsbaTag);
            NTSTATUS status = operation.run(rig);
            // Disarmed before the checks, so that a failure which was not reached does not stay
            // set for the next operation.
            injector.Disarm();
            const bool injected = injector.InjectedFailures() != injectedBefore;
            rig.ExpectNothingLeft();
            if (!injected)
            {
                // Without an injected failure the operation must succeed. This shows that the
                // statuses in the earlier rounds came from the injection and not from the fixture.
                EXPECT_EQ(status, STATUS_SUCCESS);
                break;
            }
            // A success despite a failed allocation is accepted only from operations marked for
            // it. For the others it would mean that a failure was swallowed.
            if (!(operation.mayRecover && NT_SUCCESS(status)))
            {
                EXPECT_EQ(status, operation.onFailure);
            }
            // Ends the test if the operation never gets through undisturbed, which would otherwise
            // keep the loop running forever.
            ASSERT_LT(n, 100u);
        }
        // If n were still 1, no failure would have been injected and the rounds above would have
        // tested nothing.
        EXPECT_GT(n, 1u) << "the operation allocates";
    }
}

TEST(EndpointRegistryDeathTest, RoutinesStopTheMachineAtDispatchLevel)
{
    // The statement runs in a child process, so its machine and the raised IRQL do not affect
    // later tests. The pattern is matched against the child's error output and is the stop code
    // for paged code or data touched at too high an IRQL. The null arguments would give a plain
    // error status at a lower level, so the level must be checked before them.
    EXPECT_DEATH(
        {
            sim::Machine machine;
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            // Refused arguments too: the routine is paged code whatever it is given.
            FindEndpointKeys(nullptr, nullptr, nullptr);
        },
        "0x0000000A");
}

} // namespace
