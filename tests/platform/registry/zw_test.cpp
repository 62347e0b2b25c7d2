// The kernel's registry routines: size protocols, access masks, names, handles.
#include "platform/km/kthread.h"
#include "platform/km/object_manager.h"
#include "platform/registry/store.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <wdm.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <unistd.h>

namespace
{

using platform::registry::Store;

// The key that the fixture fills and the tests work under, 37 characters long. The view covers a
// string literal, so data() is also null-terminated, which the RtlCheckRegistryKey call in the
// reference counting test depends on.
constexpr std::u16string_view kTest = u"\\Registry\\Machine\\SOFTWARE\\Zolva Test";
// The default for Open and Create below. A test that wants the handle in the calling process's own
// table has to pass attributes without OBJ_KERNEL_HANDLE.
constexpr ULONG kKernel = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE;

// Puts one backslash between the parts and checks neither of them. The child may hold several
// components, so Path(kTest, u"Nope\\Child") names a key two levels down.
std::u16string Path(std::u16string_view parent, std::u16string_view child)
{
    return std::u16string(parent) + u"\\" + std::u16string(child);
}

// A counted string over its own copy of the text.
class Name
{
public:
    explicit Name(std::u16string_view text) : m_text(text)
    {
        // Buffer points into m_text, so the counted string is good only as long as this object
        // lives.
        m_string.Buffer = m_text.data();
        // Both lengths are in bytes and leave out the terminator: "Fmt" gives 6. They are USHORTs,
        // so the text must stay below 32768 characters or the cast cuts the length.
        m_string.Length = m_string.MaximumLength = static_cast<USHORT>(m_text.size() * sizeof(WCHAR));
    }
    // A copy's Buffer would still point at the text of the object it was copied from.
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    // The pointer is not const on purpose of use: tests write Length through it to build malformed
    // names from good text.
    PUNICODE_STRING get() { return &m_string; }

private:
    std::u16string m_text;
    UNICODE_STRING m_string;
};

// With a null root the path must be absolute; with a root it is resolved below that key. The name
// and the attributes are locals that last just for the call, and the status is handed back
// unchecked so that callers can expect failures too.
NTSTATUS Open(PHANDLE handle, std::u16string_view path, ACCESS_MASK access, HANDLE root = nullptr,
              ULONG attributes = kKernel)
{
    Name name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, name.get(), attributes, root, nullptr);
    return ZwOpenKey(handle, access, &oa);
}

// Works like Open but goes through ZwCreateKey, with title index 0 and no class string. A null
// disposition is passed on as it is, for callers that don't ask whether the key was new.
NTSTATUS Create(PHANDLE handle, std::u16string_view path, ACCESS_MASK access, HANDLE root = nullptr, ULONG options = 0,
                PULONG disposition = nullptr, ULONG attributes = kKernel)
{
    Name name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, name.get(), attributes, root, nullptr);
    return ZwCreateKey(handle, access, &oa, 0, nullptr, options, disposition);
}

// A key handle closed at the end of the scope.
struct Key
{
    HANDLE handle = nullptr;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key()
    {
        // A failed open leaves the handle null, so a Key that never got a handle closes nothing.
        if (handle != nullptr)
        {
            // A destructor can't hand back a status, so a failed close is recorded as a test
            // failure. This also catches a handle that was already closed elsewhere.
            EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        }
    }
    // Lets &key stand where a PHANDLE is wanted. Use each Key for one successful open: a second
    // would overwrite the first handle, which would then stay open.
    PHANDLE operator&() { return &handle; }
    // Lends the handle to calls that take a HANDLE. The Key still owns it, so such a value must
    // not be closed or kept past the scope.
    operator HANDLE() const { return handle; }
};

// Reads the key's full path through its handle. The name class needs no access right, so this
// works even on a handle opened with access 0. After the 4-byte length the buffer has room for 510
// characters; a longer name comes back as the failure text, which then shows up in the caller's
// comparison.
std::u16string FullName(HANDLE key)
{
    std::vector<UCHAR> buffer(1024);
    ULONG result = 0;
    if (ZwQueryKey(key, KeyNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &result) !=
        STATUS_SUCCESS)
        return u"<failed>";
    auto* info = reinterpret_cast<PKEY_NAME_INFORMATION>(buffer.data());
    // NameLength counts bytes and the name has no terminator, so the length has to be halved and
    // passed along.
    return std::u16string(info->Name, info->NameLength / sizeof(WCHAR));
}

NTSTATUS SetDword(HANDLE key, std::u16string_view valueName, ULONG value)
{
    Name name(valueName);
    return ZwSetValueKey(key, name.get(), 0, REG_DWORD, &value, sizeof(value));
}

// Reads a value's data and type into whichever outputs were given. They are written on success
// alone, so after a failure they still hold what the caller had in them. The buffer takes 12 bytes
// of header and up to 500 bytes of data.
NTSTATUS QueryPartial(HANDLE key, std::u16string_view valueName, std::vector<UCHAR>* data = nullptr,
                      ULONG* type = nullptr)
{
    Name name(valueName);
    std::vector<UCHAR> buffer(512);
    ULONG result = 0;
    NTSTATUS status = ZwQueryValueKey(key, name.get(), KeyValuePartialInformation, buffer.data(),
                                      static_cast<ULONG>(buffer.size()), &result);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    // Only success means that the whole record is in the buffer. On STATUS_BUFFER_OVERFLOW
    // DataLength could reach past its end, so nothing is copied then.
    if (status == STATUS_SUCCESS && data != nullptr)
        data->assign(info->Data, info->Data + info->DataLength);
    if (status == STATUS_SUCCESS && type != nullptr)
        *type = info->Type;
    return status;
}

// A handle of another object type, in the System process.
HANDLE OpenEventHandle()
{
    auto* event = platform::km::CreateObject<KEVENT>(*ExEventObjectType);
    KeInitializeEvent(event, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    platform::km::Kernel::Get().SystemProcess().InsertHandle(event, EVENT_ALL_ACCESS, &handle);
    // Drops the reference from creation, so that from here on the handle keeps the event alive and
    // closing it ends the event.
    ObDereferenceObject(event);
    return handle;
}

// Test data of 22 bytes, 0xA0 to 0xB5. All differ, so data copied from a wrong offset can't match,
// and none equals the 0xCC filler that the size test uses to spot bytes that were not written.
const std::vector<UCHAR> kFormat = [] {
    std::vector<UCHAR> bytes(22);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<UCHAR>(0xA0 + i);
    return bytes;
}();

// googletest builds a new fixture for each test, so each one gets its own machine and registry and
// may change keys and values freely.
class RegistryZwTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Creating the child's path also creates the test key above it, which the two values below
        // need.
        ASSERT_EQ(store.CreateKeyPath(Path(kTest, u"Child")), STATUS_SUCCESS);
        ASSERT_EQ(store.SetValue(kTest, u"Fmt", REG_BINARY, kFormat), STATUS_SUCCESS);
        // A value with no data at all, for the records whose variable part is empty or holds a
        // name alone.
        ASSERT_EQ(store.SetValue(kTest, u"Empty", REG_NONE, {}), STATUS_SUCCESS);
    }

    // Must stay ahead of the store reference: members are initialized in the order of declaration,
    // and the reference is taken from the machine.
    sim::Machine machine;
    Store& store = machine.Registry();
};

// --- Size protocols ---------------------------------------------------------------------

struct SizeCase
{
    const char* what;
    // The offset at which the variable part begins, not the struct's sizeof, which may include
    // padding. A buffer shorter than this gets nothing.
    ULONG fixedPart;
    // The length of the complete record in bytes. The routine must report it whether or not the
    // buffer was large enough.
    ULONG needed;
    // Hides which routine and information class a row uses, so that one loop can drive them all
    // with the same four arguments.
    std::function<NTSTATUS(HANDLE key, PVOID buffer, ULONG length, PULONG result)> call;
    std::function<void(const UCHAR* record, Store& store)> check; // on the whole record
};

NTSTATUS QueryValue(HANDLE key, const char16_t* valueName, KEY_VALUE_INFORMATION_CLASS which, PVOID buffer,
                    ULONG length, PULONG result)
{
    Name name(valueName);
    return ZwQueryValueKey(key, name.get(), which, buffer, length, result);
}

// Reads the name by byte offset instead of through the struct's Name member, so the checks pin
// down the record layout as well. The copy also avoids any need for the bytes to be aligned. The
// caller must know that offset + bytes lies within the record.
std::u16string NameAt(const UCHAR* record, size_t offset, ULONG bytes)
{
    std::u16string name(bytes / sizeof(WCHAR), u'\0');
    std::memcpy(name.data(), record + offset, bytes);
    return name;
}

// Each row gives the fixed part, the whole length, the call and a check of the contents. For the
// first row the fixed part is 8 + 4 + 4 = 16 bytes and "Zolva Test" adds 10 characters of 2 bytes,
// so the whole record takes 36.
const SizeCase kSizeCases[] = {
    {"ZwQueryKey basic", 16, 16 + 20,
     [](HANDLE k, PVOID b, ULONG l, PULONG r) { return ZwQueryKey(k, KeyBasicInformation, b, l, r); },
     [](const UCHAR* record, Store& store) {
         auto* info = reinterpret_cast<const KEY_BASIC_INFORMATION*>(record);
         EXPECT_EQ(info->LastWriteTime.QuadPart, store.Facts(kTest)->lastWriteTime);
         EXPECT_EQ(info->TitleIndex, 0u);
         EXPECT_EQ(info->NameLength, 20u);
         EXPECT_EQ(NameAt(record, 16, info->NameLength), u"Zolva Test");
     }},
    {"ZwQueryKey name", 4, 4 + 2 * 37,
     [](HANDLE k, PVOID b, ULONG l, PULONG r) { return ZwQueryKey(k, KeyNameInformation, b, l, r); },
     [](const UCHAR* record, Store&) {
         auto* info = reinterpret_cast<const KEY_NAME_INFORMATION*>(record);
         // The name class gives the full path as stored: the two top components are in capitals
         // although kTest spells them otherwise.
         EXPECT_EQ(NameAt(record, 4, info->NameLength), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Zolva Test");
     }},
    {"ZwEnumerateKey basic", 16, 16 + 10,
     [](HANDLE k, PVOID b, ULONG l, PULONG r) { return ZwEnumerateKey(k, 0, KeyBasicInformation, b, l, r); },
     [](const UCHAR* record, Store& store) {
         auto* info = reinterpret_cast<const KEY_BASIC_INFORMATION*>(record);
         // Index 0 is Child, the test key's one subkey here. The time must be the child's own and
         // not that of the key being enumerated.
         EXPECT_EQ(info->LastWriteTime.QuadPart, store.Facts(Path(kTest, u"Child"))->lastWriteTime);
         EXPECT_EQ(NameAt(record, 16, info->NameLength), u"Child");
     }},
    {"ZwQueryValueKey basic", 12, 12 + 6,
     [](HANDLE k, PVOID b, ULONG l, PULONG r) { return QueryValue(k, u"fmt", KeyValueBasicInformation, b, l, r); },
     [](const UCHAR* record, Store&) {
         auto* info = reinterpret_cast<const KEY_VALUE_BASIC_INFORMATION*>(record);
         EXPECT_EQ(info->Type, ULONG(REG_BINARY));
         EXPECT_EQ(NameAt(record, 12, info->NameLength), u"Fmt"); // the name as stored
     }},
    // The data of a full record starts at the name's end rounded up to 4 bytes: 20 + 6 -> 28.
    {"ZwQueryValueKey full", 20, 28 + 22,
     [](HANDLE k, PVOID b, ULONG l, PULONG r) { return QueryValue(k, u"Fmt", KeyValueFullInformation, b, l, r); },
     [](const UCHAR* record, Store&) {
         auto* info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(record);
         EXPECT_EQ(info->Type, ULONG(REG_BINARY));
         EXPECT_EQ(info->DataOffset, 28u);
         EXPECT_EQ(info->DataLength, 22u);
         EXPECT_EQ(NameAt(record, 20, info->NameLength), u"Fmt");
         // Follows DataOffset as a real caller would, since the rounding can leave unused bytes
         // between the name and the data.
         EXPECT_EQ(std::vector<UCHAR>(record + info->DataOffset, record + info->DataOffset + 22), kFormat);
     }},
    {"ZwQueryValueKey partial", 12, 12 + 22,
     [](HANDLE k, PVOID b, ULONG l, PULONG r) { return QueryValue(k, u"Fmt", KeyValuePartialInformation, b, l, r); },
     [](const UCHAR* record, Store&) {
         auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(record);
         EXPECT_EQ(info->Type, ULONG(REG_BINARY));
         EXPECT_EQ(info->DataLength, 22u);
         EXPECT_EQ(std::vector<UCHAR>(info->Data, info->Data + 22), kFormat);
     }},
    {"ZwQueryValueKey partial, no data", 12, 12,
     [](HANDLE k, PVOID b, ULONG l, PULONG r) { return QueryValue(k, u"Empty", KeyValuePartialInformation, b, l, r); },
     [](const UCHAR* record, Store&) {
         // Here the fixed part is the whole record, so no length can give STATUS_BUFFER_OVERFLOW:
         // 11 bytes are too few and 12 are enough.
         EXPECT_EQ(reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(record)->DataLength, 0u);
     }},
    {"ZwQueryValueKey full, no data", 20, 32,
     [](HANDLE k, PVOID b, ULONG l, PULONG r) { return QueryValue(k, u"Empty", KeyValueFullInformation, b, l, r); },
     [](const UCHAR* record, Store&) {
         auto* info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(record);
         // "Empty" takes 10 bytes, so the name ends at 20 + 10 = 30, which rounds up to 32. The
         // rounding applies and counts in the record's length even with no data behind it.
         EXPECT_EQ(info->DataOffset, 32u);
         EXPECT_EQ(info->DataLength, 0u);
     }},
};

TEST_F(RegistryZwTest, FollowsTheSizeProtocolForEveryInformationClass)
{
    Key key;
    ASSERT_EQ(Open(&key, kTest, KEY_ALL_ACCESS), STATUS_SUCCESS);
    // Fills the buffers before each call, so that a byte the routine wrote can be told from one it
    // left alone.
    constexpr UCHAR kUntouched = 0xCC;
    for (const SizeCase& c : kSizeCases)
    {
        SCOPED_TRACE(c.what);
        // The whole record, from a buffer with room to spare.
        std::vector<UCHAR> whole(c.needed + 16, kUntouched);
        ULONG result = 0;
        ASSERT_EQ(c.call(key, whole.data(), static_cast<ULONG>(whole.size()), &result), STATUS_SUCCESS);
        // Fatal, because the lengths tried below and the comparison with this record mean nothing
        // if the size in the row is wrong.
        ASSERT_EQ(result, c.needed);
        // The routine was told of 16 more bytes than it needs, and it must still stop at the
        // record's end.
        EXPECT_EQ(whole[c.needed], kUntouched);
        c.check(whole.data(), store);

        // The edges of the three outcomes. With 16 and 36 these are 0, 15, 16, 35 and 36; the 15
        // is added below.
        std::vector<ULONG> lengths = {0, c.fixedPart, c.needed - 1, c.needed};
        // The lengths are unsigned, so taking 1 from a fixed part of 0 would wrap to a huge
        // number.
        if (c.fixedPart > 0)
            lengths.push_back(c.fixedPart - 1);
        for (ULONG length : lengths)
        {
            if (length > c.needed)
                continue;
            SCOPED_TRACE(testing::Message() << "length " << length);
            // The buffer is really larger than the length passed in, so a write past that length
            // lands in filler and is seen rather than damaging memory.
            std::vector<UCHAR> buffer(c.needed + 16, kUntouched);
            // A starting value that no row expects, so a call that fails without reporting the
            // needed length is noticed.
            ULONG needed = 0xDEAD;
            // The fixed part is tested first, since a length below it is also below the whole.
            // With 16 and 36, a length of 15 is too small, 16 to 35 overflow, and 36 succeeds.
            NTSTATUS expected = length < c.fixedPart ? STATUS_BUFFER_TOO_SMALL
                                : length < c.needed  ? STATUS_BUFFER_OVERFLOW
                                                     : STATUS_SUCCESS;
            // A length of 0 goes with a null buffer, the usual way to ask for the size, and must
            // give a status instead of touching the pointer.
            EXPECT_EQ(c.call(key, length == 0 ? nullptr : buffer.data(), length, &needed), expected);
            EXPECT_EQ(needed, c.needed);
            // Below the fixed part nothing is written; above it, what fits of the record.
            size_t written = expected == STATUS_BUFFER_TOO_SMALL ? 0 : length;
            // A cut record must be an exact prefix of the full one, so its length fields already
            // tell the full sizes and not the part that fitted.
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + written, whole.begin()));
            EXPECT_TRUE(std::all_of(buffer.begin() + written, buffer.end(), [](UCHAR b) { return b == kUntouched; }));
        }
    }
}

// --- Names ------------------------------------------------------------------------------

TEST_F(RegistryZwTest, OpensWithoutRegardToCaseAndNamesKeysAsStored)
{
    Key key;
    // Every component differs in case from the stored name, so a match shows that the whole path
    // is compared without case, and the name read back must be the stored one.
    ASSERT_EQ(Open(&key, u"\\registry\\MACHINE\\software\\ZOLVA TEST\\child", KEY_READ), STATUS_SUCCESS);
    EXPECT_EQ(FullName(key), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Zolva Test\\Child");
    // Without OBJ_CASE_INSENSITIVE too: registry names never count case.
    Key again;
    ASSERT_EQ(Open(&again, u"\\REGISTRY\\Machine\\Software\\zolva test", KEY_READ, nullptr, OBJ_KERNEL_HANDLE),
              STATUS_SUCCESS);
    EXPECT_EQ(FullName(again), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Zolva Test");
}

TEST_F(RegistryZwTest, RefusesNamesItCannotResolve)
{
    Key root;
    ASSERT_EQ(Open(&root, kTest, KEY_READ), STATUS_SUCCESS);
    struct Case
    {
        const char* what;
        bool relative;
        std::u16string name;
        NTSTATUS status;
        bool createFailsToo; // a missing last component is what ZwCreateKey creates
    };
    // The status depends on where the resolution stops: bad syntax, no name at all, an object that
    // is no key, or a component that isn't there.
    const Case cases[] = {
        {"absolute without its backslash", false, u"Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD, true},
        {"relative with a backslash", true, u"\\Child", STATUS_OBJECT_PATH_SYNTAX_BAD, true},
        {"no name and no root", false, u"", STATUS_OBJECT_NAME_INVALID, true},
        {"the namespace's root", false, u"\\", STATUS_OBJECT_TYPE_MISMATCH, true},
        {"not the registry", false, u"\\Device\\Registry", STATUS_OBJECT_NAME_NOT_FOUND, true},
        {"a new key beside the master", false, u"\\Device", STATUS_OBJECT_NAME_NOT_FOUND, true},
        {"missing key", false, Path(kTest, u"Nope"), STATUS_OBJECT_NAME_NOT_FOUND, false},
        {"missing key on the way", false, Path(kTest, u"Nope\\Child"), STATUS_OBJECT_NAME_NOT_FOUND, true},
        {"missing relative key", true, u"Child\\Nope", STATUS_OBJECT_NAME_NOT_FOUND, false},
    };
    for (const Case& c : cases)
    {
        // A marker that is no real handle. It must survive each failed call, since callers such as
        // Key rely on a failure leaving their handle as it was.
        HANDLE handle = reinterpret_cast<HANDLE>(0x1234);
        EXPECT_EQ(Open(&handle, c.name, KEY_READ, c.relative ? root.handle : nullptr), c.status) << c.what;
        if (c.createFailsToo)
        {
            // Left out for rows where just the last component is missing: ZwCreateKey would
            // succeed there, add the key and overwrite the marker.
            EXPECT_EQ(Create(&handle, c.name, KEY_READ, c.relative ? root.handle : nullptr), c.status) << c.what;
        }
        EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x1234)) << c.what;
    }
    EXPECT_FALSE(store.KeyExists(Path(kTest, u"Nope")));
    EXPECT_FALSE(store.KeyExists(u"\\Device"));
    // The one handle is root, so none of the refused calls left a key open.
    EXPECT_EQ(store.OpenHandleCount(), 1u);

    // An odd byte count is no name; attributes of another size are not attributes.
    HANDLE handle = nullptr;
    Name odd(kTest);
    // The buffer is still good; only the 3-byte length is wrong, as it would end in the middle of
    // a character.
    odd.get()->Length = 3;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, odd.get(), kKernel, nullptr, nullptr);
    EXPECT_EQ(ZwOpenKey(&handle, KEY_READ, &oa), STATUS_OBJECT_NAME_INVALID);
    Name name(kTest);
    InitializeObjectAttributes(&oa, name.get(), kKernel, nullptr, nullptr);
    oa.Length = sizeof(oa) - 1;
    EXPECT_EQ(ZwOpenKey(&handle, KEY_READ, &oa), STATUS_INVALID_PARAMETER);
    // Missing attributes come back as a status and do not stop the machine.
    EXPECT_EQ(ZwOpenKey(&handle, KEY_READ, nullptr), STATUS_ACCESS_VIOLATION);
}

TEST_F(RegistryZwTest, OpensRelativeToAnOpenKey)
{
    ASSERT_EQ(store.CreateKeyPath(Path(kTest, u"Child\\Grand")), STATUS_SUCCESS);
    // Naming a key below an open one needs no right on that handle.
    Key root;
    // Opened with no rights, to tell apart what is needed for naming a key below it and for
    // reading the key itself.
    ASSERT_EQ(Open(&root, kTest, 0), STATUS_SUCCESS);
    Key grand, self, trailing;
    ASSERT_EQ(Open(&grand, u"child\\GRAND", KEY_READ, root), STATUS_SUCCESS);
    EXPECT_EQ(FullName(grand), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Zolva Test\\Child\\Grand");
    // An empty name is allowed when there is a root, while without one it is
    // STATUS_OBJECT_NAME_INVALID.
    ASSERT_EQ(Open(&self, u"", KEY_READ, root), STATUS_SUCCESS); // the same key, anew
    EXPECT_NE(self.handle, root.handle);
    EXPECT_EQ(FullName(self), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Zolva Test");
    // A backslash at the end of a relative name is tolerated; one at its start is a syntax error,
    // as the test above expects.
    ASSERT_EQ(Open(&trailing, u"Child\\", KEY_READ, root), STATUS_SUCCESS);
    EXPECT_EQ(FullName(trailing), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Zolva Test\\Child");
    // A relative handle's rights are its own, not its root's.
    EXPECT_EQ(QueryPartial(self, u"Fmt"), STATUS_SUCCESS);
    EXPECT_EQ(QueryPartial(root, u"Fmt"), STATUS_ACCESS_DENIED);
}

TEST_F(RegistryZwTest, EnumeratesSubkeysInSortedOrderThenReportsNoMoreEntries)
{
    Key key;
    ASSERT_EQ(Open(&key, kTest, KEY_ALL_ACCESS), STATUS_SUCCESS);
    // Created out of order and in mixed case, so the sorted result can't come from the order of
    // creation.
    for (const char16_t* name : {u"zulu", u"Mike", u"a_b", u"AB", u"alpha"})
    {
        // Closed at the end of each pass. The key itself stays in the store, so the enumeration
        // below still finds it.
        Key sub;
        ASSERT_EQ(Create(&sub, name, KEY_READ, key), STATUS_SUCCESS);
    }
    std::vector<std::u16string> names;
    std::vector<UCHAR> buffer(512);
    ULONG result = 0;
    NTSTATUS status;
    ULONG index = 0;
    // Asks for one index after another until the call fails. The status that ended the loop is
    // checked afterwards, so any failure other than running out of entries shows.
    while ((status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer.data(), 512, &result)) == STATUS_SUCCESS)
    {
        auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer.data());
        names.push_back(std::u16string(info->Name, info->NameLength / sizeof(WCHAR)));
        ++index;
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    // The order fits comparing in upper case. '_' is 0x5F, above 'L' (0x4C), so "alpha" comes
    // before "a_b"; in lower case '_' would be below both 'b' and 'l' and "a_b" would come first.
    std::vector<std::u16string> expected = {u"AB", u"alpha", u"a_b", u"Child", u"Mike", u"zulu"};
    EXPECT_EQ(names, expected);
    // An index far past the end gives the same status as the first one past it.
    EXPECT_EQ(ZwEnumerateKey(key, 1000, KeyBasicInformation, buffer.data(), 512, &result), STATUS_NO_MORE_ENTRIES);
    // Enumeration knows no name class; node and full information are not kept here.
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyNameInformation, buffer.data(), 512, &result), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwEnumerateKey(key, 0, KEY_INFORMATION_CLASS(9), buffer.data(), 512, &result), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyNodeInformation, buffer.data(), 512, &result), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(ZwQueryKey(key, KeyFullInformation, buffer.data(), 512, &result), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(ZwQueryKey(key, KEY_INFORMATION_CLASS(9), buffer.data(), 512, &result), STATUS_INVALID_PARAMETER);
}

// --- Values -----------------------------------------------------------------------------

TEST_F(RegistryZwTest, SetsAndQueriesValues)
{
    Key key;
    // The two value rights are enough for all that follows, since this test neither enumerates nor
    // creates keys.
    ASSERT_EQ(Open(&key, kTest, KEY_QUERY_VALUE | KEY_SET_VALUE), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, u"initialized", 0), STATUS_SUCCESS);
    std::vector<UCHAR> data;
    ULONG type = 0;
    ASSERT_EQ(QueryPartial(key, u"INITIALIZED", &data, &type), STATUS_SUCCESS);
    EXPECT_EQ(type, ULONG(REG_DWORD));
    EXPECT_EQ(data, std::vector<UCHAR>(4, 0));
    EXPECT_EQ(store.GetDword(kTest, u"Initialized"), 0u);

    // Replacing keeps the first name; type and length follow the new data.
    Name upper(u"INITIALIZED");
    UCHAR bytes[3] = {1, 2, 3};
    ASSERT_EQ(ZwSetValueKey(key, upper.get(), 7, REG_BINARY, bytes, sizeof(bytes)), STATUS_SUCCESS);
    ASSERT_EQ(QueryPartial(key, u"initialized", &data, &type), STATUS_SUCCESS);
    EXPECT_EQ(type, ULONG(REG_BINARY));
    EXPECT_EQ(data, std::vector<UCHAR>({1, 2, 3}));
    // This value was added last and also sorts last among "Empty", "Fmt" and itself, so it is at
    // the back under either order.
    EXPECT_EQ(store.Values(kTest).back().name, u"initialized");

    // No data at all, the default (unnamed) value, and a name that counts its terminator.
    Name empty(u"");
    // Null data is accepted because the size is 0. The same null with a size of 4 is an access
    // violation, as checked further down.
    ASSERT_EQ(ZwSetValueKey(key, empty.get(), 0, REG_SZ, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(QueryPartial(key, u"", &data, &type), STATUS_SUCCESS);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(type, ULONG(REG_SZ));
    // Four characters, so Length is 8 and includes the null. The lookup still has to find "Fmt".
    Name terminated(std::u16string(u"Fmt") + u'\0');
    ULONG result = 0;
    std::vector<UCHAR> buffer(128);
    EXPECT_EQ(ZwQueryValueKey(key, terminated.get(), KeyValuePartialInformation, buffer.data(), 128, &result),
              STATUS_SUCCESS);
    // A 12-byte header and the 22 bytes of kFormat, so it really was "Fmt" that was found.
    EXPECT_EQ(result, 12u + 22u);

    EXPECT_EQ(QueryPartial(key, u"Missing"), STATUS_OBJECT_NAME_NOT_FOUND);
    Name odd(u"Fmt");
    // An odd length in a value name gives STATUS_INVALID_PARAMETER, unlike one in a key name,
    // which gives STATUS_OBJECT_NAME_INVALID.
    odd.get()->Length = 5;
    EXPECT_EQ(ZwQueryValueKey(key, odd.get(), KeyValuePartialInformation, buffer.data(), 128, &result),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwSetValueKey(key, odd.get(), 0, REG_DWORD, bytes, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwQueryValueKey(key, upper.get(), KEY_VALUE_INFORMATION_CLASS(3), buffer.data(), 128, &result),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwSetValueKey(key, upper.get(), 0, REG_BINARY, nullptr, 4), STATUS_ACCESS_VIOLATION);
    // The result length is not optional, even when the buffer is large enough for the record.
    EXPECT_EQ(ZwQueryValueKey(key, upper.get(), KeyValuePartialInformation, buffer.data(), 128, nullptr),
              STATUS_ACCESS_VIOLATION);
}

// --- Creation ---------------------------------------------------------------------------

TEST_F(RegistryZwTest, CreatesTheLastComponentAndTellsWhetherItWasNew)
{
    ULONG disposition = 0;
    {
        Key key;
        ASSERT_EQ(Create(&key, Path(kTest, u"New"), KEY_ALL_ACCESS, nullptr, 0, &disposition), STATUS_SUCCESS);
        EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    }
    {
        Key key;
        // The other spelling finds the key made above and opens it, and the stored name keeps the
        // case it was created with.
        ASSERT_EQ(Create(&key, Path(kTest, u"NEW"), KEY_READ, nullptr, 0, &disposition), STATUS_SUCCESS);
        EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
        EXPECT_EQ(FullName(key), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Zolva Test\\New");
    }
    {
        Key key; // no disposition asked for
        ASSERT_EQ(Create(&key, Path(kTest, u"Other"), KEY_READ), STATUS_SUCCESS);
    }
    // Only the last component is created.
    HANDLE handle = nullptr;
    // A marker, to show that a failed creation leaves the disposition alone.
    disposition = 0xDEAD;
    EXPECT_EQ(Create(&handle, Path(kTest, u"A\\B"), KEY_READ, nullptr, 0, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(disposition, 0xDEADu);
    // The failed call must not leave the first half of the path behind.
    EXPECT_FALSE(store.KeyExists(Path(kTest, u"A")));
    // One component of 256 characters, one more than a registry key name may have.
    EXPECT_EQ(Create(&handle, Path(kTest, std::u16string(256, u'n')), KEY_READ), STATUS_INVALID_PARAMETER);
    // An unknown option is refused before anything is created, as the next check confirms.
    EXPECT_EQ(Create(&handle, Path(kTest, u"Opt"), KEY_READ, nullptr, 0x10), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(store.KeyExists(Path(kTest, u"Opt")));
    // A key directly below the registry's root can't be a lasting one, and no volatile option was
    // given.
    EXPECT_EQ(Create(&handle, u"\\Registry\\Scratch", KEY_READ), STATUS_CHILD_MUST_BE_VOLATILE);

    // Below an open key: creating needs KEY_CREATE_SUB_KEY on it, opening an existing one not.
    Key readOnly;
    ASSERT_EQ(Open(&readOnly, kTest, KEY_READ), STATUS_SUCCESS);
    {
        Key key;
        // "new" matches the existing "New", so this only opens it and the read rights on the root
        // are enough.
        ASSERT_EQ(Create(&key, u"new", KEY_READ, readOnly, 0, &disposition), STATUS_SUCCESS);
        EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    }
    EXPECT_EQ(Create(&handle, u"Fresh", KEY_READ, readOnly), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(store.KeyExists(Path(kTest, u"Fresh")));

    // Volatile keys take volatile subkeys only.
    Key volatileKey;
    // A volatile key may sit below a lasting one; the restriction works in the other direction.
    ASSERT_EQ(Create(&volatileKey, Path(kTest, u"Run"), KEY_ALL_ACCESS, nullptr, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    EXPECT_EQ(Create(&handle, u"Sub", KEY_READ, volatileKey), STATUS_CHILD_MUST_BE_VOLATILE);
    Key volatileSub;
    EXPECT_EQ(Create(&volatileSub, u"Sub", KEY_READ, volatileKey, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    // readOnly, volatileKey and volatileSub. The keys in the inner scopes are closed by now and
    // the refused calls opened nothing.
    EXPECT_EQ(store.OpenHandleCount(), 3u);
}

// --- Access -----------------------------------------------------------------------------

enum Operation : unsigned
{
    kSet = 1,
    kQueryValue = 2,
    kEnumerate = 4,
    kQueryBasic = 8,
    kQueryName = 16,
    kCreateSub = 32,
    kEverything = 63,
};

struct AccessCase
{
    const char* what;
    ACCESS_MASK desired;
    // Operation bits that must succeed. Every operation not listed must give STATUS_ACCESS_DENIED,
    // so a row tests for too many rights as well as too few.
    unsigned allowed;
};

// kQueryName is in each row, even the one without rights, because reading a key's name needs none.
// The basic query comes with KEY_QUERY_VALUE. The generic rights must act like their KEY_
// counterparts, and KEY_WOW64_64KEY adds nothing to KEY_READ.
const AccessCase kAccessCases[] = {
    {"KEY_READ", KEY_READ, kQueryValue | kEnumerate | kQueryBasic | kQueryName},
    {"KEY_WRITE", KEY_WRITE, kSet | kCreateSub | kQueryName},
    {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, kEverything},
    {"GENERIC_READ", GENERIC_READ, kQueryValue | kEnumerate | kQueryBasic | kQueryName},
    {"GENERIC_WRITE", GENERIC_WRITE, kSet | kCreateSub | kQueryName},
    {"GENERIC_ALL", GENERIC_ALL, kEverything},
    {"MAXIMUM_ALLOWED", MAXIMUM_ALLOWED, kEverything},
    {"KEY_SET_VALUE", KEY_SET_VALUE, kSet | kQueryName},
    {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, kQueryValue | kQueryBasic | kQueryName},
    {"KEY_ENUMERATE_SUB_KEYS", KEY_ENUMERATE_SUB_KEYS, kEnumerate | kQueryName},
    {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, kCreateSub | kQueryName},
    {"no rights", 0, kQueryName},
    {"KEY_READ | KEY_WOW64_64KEY", KEY_READ | KEY_WOW64_64KEY, kQueryValue | kEnumerate | kQueryBasic | kQueryName},
};

TEST_F(RegistryZwTest, GrantsWhatTheHandleWasOpenedFor)
{
    // Turned into a letter for the names below, RowA and SubA for the first row. The rows share
    // one store, so a repeated name would find what an earlier row had made.
    int row = 0;
    for (const AccessCase& c : kAccessCases)
    {
        SCOPED_TRACE(c.what);
        Key key;
        // Opening succeeds whatever was asked for, even 0. The limits show only when the handle is
        // used.
        ASSERT_EQ(Open(&key, kTest, c.desired), STATUS_SUCCESS);
        auto expect = [&](unsigned operation) {
            return (c.allowed & operation) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
        };
        std::vector<UCHAR> buffer(512);
        ULONG result = 0;
        std::u16string valueName = u"Row" + std::u16string(1, char16_t(u'A' + row));
        EXPECT_EQ(SetDword(key, valueName, 1), expect(kSet));
        // Looks in the store as well as at the status, so a refused call that still wrote the
        // value would be caught.
        EXPECT_EQ(store.GetValue(kTest, valueName).has_value(), (c.allowed & kSet) != 0);
        EXPECT_EQ(QueryPartial(key, u"Fmt"), expect(kQueryValue));
        EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer.data(), 512, &result), expect(kEnumerate));
        EXPECT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer.data(), 512, &result), expect(kQueryBasic));
        EXPECT_EQ(ZwQueryKey(key, KeyNameInformation, buffer.data(), 512, &result), expect(kQueryName));
        Key sub;
        std::u16string subName = u"Sub" + std::u16string(1, char16_t(u'A' + row));
        // The name must be new: opening an existing subkey needs no right on the root, so a used
        // name would succeed where a refusal is expected. When refused, sub stays null and is not
        // closed.
        EXPECT_EQ(Create(&sub, subName, KEY_READ, key), expect(kCreateSub));
        EXPECT_EQ(store.KeyExists(Path(kTest, subName)), (c.allowed & kCreateSub) != 0);
        ++row;
    }
}

// --- Handles ----------------------------------------------------------------------------

TEST_F(RegistryZwTest, RefusesHandlesThatAreNotOpenKeys)
{
    // Made before the key below is opened and closed, so the event can't be given the handle value
    // that the closed key frees.
    HANDLE event = OpenEventHandle();
    HANDLE closed = nullptr;
    ASSERT_EQ(Open(&closed, kTest, KEY_READ), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(closed), STATUS_SUCCESS);
    struct Case
    {
        const char* what;
        HANDLE handle;
        NTSTATUS status;
    };
    // The kernel bit 0x80000000 is set in the made-up values, which sends them to the System
    // process's table as well. A handle that exists but belongs to another type has its own
    // status, so callers can tell it from one that isn't there.
    const Case cases[] = {
        {"null", nullptr, STATUS_INVALID_HANDLE},
        {"never opened", reinterpret_cast<HANDLE>(ULONG_PTR(0x80000FFC)), STATUS_INVALID_HANDLE},
        {"not a multiple of 4", reinterpret_cast<HANDLE>(ULONG_PTR(0x80000006)), STATUS_INVALID_HANDLE},
        {"closed", closed, STATUS_INVALID_HANDLE},
        {"an event", event, STATUS_OBJECT_TYPE_MISMATCH},
    };
    std::vector<UCHAR> buffer(512);
    ULONG result = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Needs no access right, so the refusal here must come from the handle itself and not from
        // an access check.
        EXPECT_EQ(ZwQueryKey(c.handle, KeyNameInformation, buffer.data(), 512, &result), c.status);
        EXPECT_EQ(ZwQueryKey(c.handle, KeyBasicInformation, buffer.data(), 512, &result), c.status);
        EXPECT_EQ(ZwEnumerateKey(c.handle, 0, KeyBasicInformation, buffer.data(), 512, &result), c.status);
        EXPECT_EQ(QueryPartial(c.handle, u"Fmt"), c.status);
        EXPECT_EQ(SetDword(c.handle, u"x", 1), c.status);
        // As the root of a relative name (a null root makes the name absolute instead).
        HANDLE handle = nullptr;
        if (c.handle != nullptr)
        {
            EXPECT_EQ(Open(&handle, u"Child", KEY_READ, c.handle), c.status);
            EXPECT_EQ(Create(&handle, u"Child", KEY_READ, c.handle), c.status);
        }
        // With RTL_REGISTRY_HANDLE the path argument carries the handle itself, hence the cast.
        EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_HANDLE, static_cast<PWSTR>(c.handle)), c.status);
    }
    // The event is still open but is no key, so the store doesn't count it.
    EXPECT_EQ(store.OpenHandleCount(), 0u);
    EXPECT_EQ(ZwClose(event), STATUS_SUCCESS);
}

TEST_F(RegistryZwTest, PutsKernelHandlesInTheSystemProcessAndOthersInTheCallers)
{
    platform::km::Process& system = machine.Kernel().SystemProcess();
    platform::km::Process& host = machine.Kernel().CreateProcess("host");
    // From here on the current thread runs in host, so a handle opened without OBJ_KERNEL_HANDLE
    // goes into that process's table. The earlier process is kept so that it can be put back.
    platform::km::Process* previous = platform::km::AttachCurrentThread(&host);
    HANDLE user = nullptr;
    HANDLE kernel = nullptr;
    ASSERT_EQ(Open(&user, kTest, KEY_READ, nullptr, OBJ_CASE_INSENSITIVE), STATUS_SUCCESS);
    ASSERT_EQ(Open(&kernel, kTest, KEY_READ, nullptr, kKernel), STATUS_SUCCESS);
    // The high bit tells the two kinds apart: it is set in kernel handles and clear in a process's
    // own.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(user) & 0x80000000u, 0u);
    EXPECT_NE(reinterpret_cast<ULONG_PTR>(kernel) & 0x80000000u, 0u);
    EXPECT_EQ(host.OpenHandleCount(), 1u);
    EXPECT_EQ(system.OpenHandleCount(), 1u);
    // Has to come before the thread is moved back, because the user handle has meaning only while
    // host is current.
    EXPECT_EQ(FullName(user), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Zolva Test");
    platform::km::AttachCurrentThread(previous);

    // The caller's handle means nothing in the System process; the kernel handle works anywhere.
    EXPECT_EQ(FullName(kernel), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Zolva Test");
    std::vector<UCHAR> buffer(512);
    ULONG result = 0;
    EXPECT_EQ(ZwQueryKey(user, KeyNameInformation, buffer.data(), 512, &result), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(kernel), STATUS_SUCCESS);
    // What remains is the user handle in host, which can't be closed from here and is left for the
    // end of the process.
    EXPECT_EQ(store.OpenHandleCount(), 1u);
    // Ending the process closes what it left open.
    machine.Kernel().EndProcess(host);
    EXPECT_EQ(store.OpenHandleCount(), 0u);
}

TEST_F(RegistryZwTest, CountsKeyObjectsUntilTheirLastReferenceGoes)
{
    HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(Open(&first, kTest, KEY_READ), STATUS_SUCCESS);
    // Child already exists, so this opens it and KEY_READ on the root is enough.
    ASSERT_EQ(Create(&second, u"Child", KEY_READ, first), STATUS_SUCCESS);
    EXPECT_EQ(store.OpenHandleCount(), 2u);
    // A reference taken through the handle keeps the object after the handle is closed.
    PVOID object = nullptr;
    // No access and no type are asked for, so any valid handle would do and the reference is all
    // this call adds.
    ASSERT_EQ(ObReferenceObjectByHandle(second, 0, nullptr, KernelMode, &object, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    // The handle is gone but the count stays: the store counts key objects that are alive, not
    // entries in a handle table.
    EXPECT_EQ(store.OpenHandleCount(), 2u);
    ObDereferenceObject(object);
    EXPECT_EQ(store.OpenHandleCount(), 1u);
    EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
    EXPECT_EQ(store.OpenHandleCount(), 0u);
    // A second close finds nothing and must not take away another reference.
    EXPECT_EQ(ZwClose(first), STATUS_INVALID_HANDLE);
    // The existence check leaves nothing open.
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kTest.data())), STATUS_SUCCESS);
    EXPECT_EQ(store.OpenHandleCount(), 0u);
}

TEST_F(RegistryZwTest, KeepsOpenKeysUsableWhenTheTreeIsReloaded)
{
    // The process id keeps test processes that run at the same time from using each other's file.
    const std::string file = testing::TempDir() + "registry_zw_" + std::to_string(::getpid());
    ASSERT_EQ(store.Save(file), STATUS_SUCCESS);
    Key key;
    ASSERT_EQ(Open(&key, Path(kTest, u"Child"), KEY_ALL_ACCESS), STATUS_SUCCESS);
    // Replaces the tree while the key is open. The file was saved before, so the loaded tree holds
    // a new key of the same name.
    ASSERT_EQ(store.Load(file), STATUS_SUCCESS);
    std::remove(file.c_str());
    // The old key is no longer reachable by name, but its handle still answers.
    EXPECT_EQ(FullName(key), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Zolva Test\\Child");
    // Succeeds on the old key that the handle keeps alive; the lookup by name below reaches the
    // new one, which must not have the value.
    EXPECT_EQ(SetDword(key, u"orphan", 1), STATUS_SUCCESS);
    EXPECT_FALSE(store.GetValue(Path(kTest, u"Child"), u"orphan").has_value());
    EXPECT_EQ(store.OpenHandleCount(), 1u);
}

// A scope in which machine violations are collected rather than failing the test.
class CollectViolations
{
public:
    CollectViolations()
    {
        // The reporter is shared by all machines and holds a pointer to this object, so the object
        // must stay in place until the destructor puts another reporter in.
        sim::Machine::SetViolationReporter([this](const std::string& v) { violations.push_back(v); });
    }
    ~CollectViolations()
    {
        // Sets the reporter that fails the test. It does not bring back whatever was set before,
        // so nesting two of these scopes would end the outer one's collecting early.
        sim::Machine::SetViolationReporter([](const std::string& v) { ADD_FAILURE() << v; });
    }
    std::vector<std::string> violations;
};

TEST(RegistryTeardownTest, ReportsAKeyHandleLeftOpen)
{
    // Outside the inner scope, so it outlives the machine and also catches what the machine's
    // destructor might report.
    CollectViolations collect;
    {
        sim::Machine machine;
        ASSERT_EQ(machine.Registry().CreateKeyPath(kTest), STATUS_SUCCESS);
        HANDLE leaked = nullptr;
        HANDLE closed = nullptr;
        ASSERT_EQ(Open(&leaked, kTest, KEY_READ), STATUS_SUCCESS);
        ASSERT_EQ(Open(&closed, kTest, KEY_READ), STATUS_SUCCESS);
        // Closed properly, so that the single violation expected below can only be the other
        // handle.
        ASSERT_EQ(ZwClose(closed), STATUS_SUCCESS);
        EXPECT_EQ(machine.Registry().OpenHandleCount(), 1u);
        // Called while the first handle is still open. The count below also shows that destroying
        // the machine afterwards doesn't report it again.
        machine.Teardown();
    }
    ASSERT_EQ(collect.violations.size(), 1u);
    // The report must name the type of the object and, below, the process whose table held the
    // handle.
    EXPECT_NE(collect.violations[0].find("Key"), std::string::npos) << collect.violations[0];
    EXPECT_NE(collect.violations[0].find("System"), std::string::npos) << collect.violations[0];
}

// --- Existence checks -------------------------------------------------------------------

TEST_F(RegistryZwTest, ChecksKeysRelativeToEachRoot)
{
    // One key below each of the fixed roots that the cases use, so a success shows that the root
    // maps to the right path.
    for (const char16_t* path :
         {u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZolvaDrv",
          u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class",
          u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers",
          u"\\Registry\\Machine\\Hardware\\DeviceMap\\Video", u"\\Registry\\User\\.Default\\Control Panel"})
        ASSERT_EQ(store.CreateKeyPath(path), STATUS_SUCCESS);
    Key open;
    // No rights are needed on a handle that is only checked for being an open key.
    ASSERT_EQ(Open(&open, kTest, 0), STATUS_SUCCESS);
    struct Case
    {
        ULONG relativeTo;
        const char16_t* path;
        NTSTATUS status;
    };
    // Below a fixed root a null path checks the root itself and a leading backslash is accepted,
    // while an absolute path must be there and start with one. In the RTL_REGISTRY_HANDLE row the
    // path field holds a handle and must not be read as text, which is why the failure message
    // leaves it out.
    const Case cases[] = {
        {RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SOFTWARE\\zolva test\\child", STATUS_SUCCESS},
        {RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SOFTWARE\\Zolva Test\\Nope", STATUS_OBJECT_NAME_NOT_FOUND},
        {RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, u"\\Registry\\Machine\\SOFTWARE", STATUS_SUCCESS},
        {RTL_REGISTRY_ABSOLUTE, u"Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {RTL_REGISTRY_ABSOLUTE, nullptr, STATUS_OBJECT_NAME_INVALID},
        {RTL_REGISTRY_SERVICES, u"zolvadrv", STATUS_SUCCESS},
        {RTL_REGISTRY_SERVICES, u"\\ZolvaDrv", STATUS_SUCCESS},
        {RTL_REGISTRY_SERVICES, u"Other", STATUS_OBJECT_NAME_NOT_FOUND},
        {RTL_REGISTRY_SERVICES, nullptr, STATUS_SUCCESS},
        {RTL_REGISTRY_CONTROL, u"Class", STATUS_SUCCESS},
        {RTL_REGISTRY_WINDOWS_NT, u"Drivers", STATUS_SUCCESS},
        {RTL_REGISTRY_DEVICEMAP, u"Video", STATUS_SUCCESS},
        {RTL_REGISTRY_USER, u"Control Panel", STATUS_SUCCESS},
        {RTL_REGISTRY_USER, u"Nope", STATUS_OBJECT_NAME_NOT_FOUND},
        {RTL_REGISTRY_HANDLE, static_cast<const char16_t*>(open.handle), STATUS_SUCCESS},
        {6, u"Anything", STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RtlCheckRegistryKey(c.relativeTo, const_cast<PWSTR>(c.path)), c.status)
            << c.relativeTo << " "
            << testing::PrintToString(std::u16string(c.path && c.relativeTo != RTL_REGISTRY_HANDLE ? c.path : u""));
    // Only the handle opened above is left, so the checks closed every key they opened, also those
    // that failed.
    EXPECT_EQ(store.OpenHandleCount(), 1u);
}

// --- IRQL -------------------------------------------------------------------------------

TEST_F(RegistryZwTest, StopsTheMachineWhenCalledAbovePassiveLevel)
{
    Key key;
    // Opened at PASSIVE_LEVEL, so the routines that need a handle get a valid one and the level is
    // all that can stop them.
    ASSERT_EQ(Open(&key, kTest, KEY_ALL_ACCESS), STATUS_SUCCESS);
    struct Case
    {
        // Also matched against the output, so the machine must name the routine that was called
        // and not one it uses inside.
        const char* routine;
        std::function<void(HANDLE)> call;
    };
    const Case cases[] = {
        {"ZwOpenKey",
         [](HANDLE) {
             HANDLE h;
             Open(&h, kTest, KEY_READ);
         }},
        {"ZwCreateKey",
         [](HANDLE) {
             HANDLE h;
             Create(&h, kTest, KEY_READ);
         }},
        {"ZwQueryKey",
         [](HANDLE k) {
             ULONG r;
             ZwQueryKey(k, KeyNameInformation, nullptr, 0, &r);
         }},
        {"ZwEnumerateKey",
         [](HANDLE k) {
             ULONG r;
             ZwEnumerateKey(k, 0, KeyBasicInformation, nullptr, 0, &r);
         }},
        {"ZwQueryValueKey", [](HANDLE k) { QueryPartial(k, u"Fmt"); }},
        {"ZwSetValueKey", [](HANDLE k) { SetDword(k, u"x", 1); }},
        {"RtlCheckRegistryKey", [](HANDLE) { RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, nullptr); }},
    };
    // EXPECT_DEATH runs its block in a child process, so the raised level and the stopped machine
    // don't reach this one, and each case starts again at PASSIVE_LEVEL with the key open.
    for (const Case& c : cases)
    {
        // APC_LEVEL is already too high: these routines run at PASSIVE_LEVEL only.
        EXPECT_DEATH(
            {
                KIRQL old;
                KeRaiseIrql(APC_LEVEL, &old);
                c.call(key);
            },
            std::string("IRQL_NOT_LESS_OR_EQUAL: ") + c.routine)
            << c.routine;
    }
}

} // namespace
