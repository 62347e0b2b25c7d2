// CKsIrpTarget against a scripted filter: SyncIoctl's outcome for every way a request can end
// (each row also leaves no handle behind), the request records the property operations send,
// the multiple-item protocol with well-formed and malformed replies (run under
// AddressSanitizer in CI), and the handle's life.
#include "ks_irp_target.h"

#include "platform/win32/device_io_knobs.h"
#include "tests/ksclient/scripted_filter.h"
#include "tests/platform/win32/core_fixture.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace
{

using kstest::Bytes;
using kstest::Reply;
using platform::win32::PendMode;

constexpr std::u16string_view kPath = u"\\\\?\\SCRIPTED#FILTER#1#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\Wave";
constexpr GUID kSet = DEFINE_GUID_VALUE(0x2C2E1F5A, 0x0B6D, 0x4B8F, 0x9A, 0x11, 0x3C, 0x52, 0x6E, 0x77, 0x80, 0x91);
constexpr ULONG kId = 3;
// Byte counts start out with this value, so a row that still expects it afterwards proves
// SyncIoctl returned before storing a count, which is different from storing 0.
constexpr ULONG kUntouched = 0xA5A5A5A5;
constexpr ULONG kOtherCode = 0x2F0007; // not IOCTL_KS_PROPERTY

// A target whose handle the test opens, as the filter classes open theirs.
class Target : public CKsIrpTarget
{
public:
    // Overwrites m_handle without closing what it held, so a second Open needs a Close first. A
    // missing device shows up as FALSE, because CreateFileW then returns INVALID_HANDLE_VALUE.
    BOOL Open(std::u16string_view path)
    {
        // The view need not end in a NUL, hence the temporary string. FILE_FLAG_OVERLAPPED lets a
        // request go pending and lets several threads have requests running on the one handle.
        m_handle = CreateFileW(std::u16string(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
        return IsValidHandle(m_handle);
    }
};

KSPROPERTY Property(ULONG flags)
{
    KSPROPERTY property = {};
    property.Set = kSet;
    property.Id = kId;
    property.Flags = flags;
    return property;
}

// Gives each test a filter registered under kPath and a target already opened on it. Tests that
// need a clean request log register a filter of their own under the same path and put this one
// back at the end.
class IrpTarget : public win32test::UserProcess
{
protected:
    void SetUp() override
    {
        // Registration comes before Open because the path has to lead to the scripted device when
        // CreateFileW looks it up.
        platform::win32::RegisterScriptedDevice(kPath, filter);
        ASSERT_TRUE(target.Open(kPath));
    }

    void TearDown() override
    {
        // The pend mode and the wait failures are global to the test platform. They are reset here
        // because a failed ASSERT leaves the test body early and would otherwise pass its settings
        // on to the next test.
        platform::win32::SetPendMode(PendMode::None);
        platform::win32::FailNextWaits(0, ERROR_SUCCESS);
        EXPECT_EQ(platform::win32::RequestsInFlight(), 0u);
        // Holds even for a test that has already closed the target, since closing an invalid
        // handle also reports TRUE. It runs before the base TearDown, so the target's handle is
        // gone by then.
        EXPECT_TRUE(target.Close());
        win32test::UserProcess::TearDown();
    }

    // Shared ownership, as the device registration is given the same pointer and the tests go on
    // reading the request log through this one.
    std::shared_ptr<kstest::ScriptedFilter> filter = std::make_shared<kstest::ScriptedFilter>();
    Target target;
};

// One row of the SyncIoctl table. The defaults describe a GET with a 4-byte output buffer that
// ends at once with S_OK, so a row names just what differs. Designated initializers must follow
// the declaration order, so moving a field here means reordering the rows.
struct IoctlCase
{
    const char* name;
    enum class Handle
    {
        Open,
        Invalid,
        Null,
        Closed
    } handle = Handle::Open;
    ULONG code = IOCTL_KS_PROPERTY;
    ULONG flags = KSPROPERTY_TYPE_GET; // the request's KSPROPERTY Flags
    // The buffer passed is a whole KSPROPERTY whatever this says; a smaller number just tells
    // SyncIoctl that less of it is valid.
    ULONG inputBytes = sizeof(KSPROPERTY);
    ULONG outputBytes = 4;
    Reply reply;
    PendMode pend = PendMode::None;
    // Makes the next wait fail with ERROR_INVALID_HANDLE, which matters when pend makes the
    // request go pending.
    bool failWait = false;
    HRESULT hr = S_OK;
    ULONG bytes = 0; // the byte count afterwards
    // Whether the filter's log should hold the request afterwards. When false, the output buffer
    // must also be unwritten.
    bool sent = true;
};

std::vector<IoctlCase> IoctlCases()
{
    using H = IoctlCase::Handle;
    // The statuses reach the caller as Win32 errors: STATUS_BUFFER_OVERFLOW as 234
    // (ERROR_MORE_DATA) and STATUS_BUFFER_TOO_SMALL as 122 (ERROR_INSUFFICIENT_BUFFER). The row
    // names use these numbers.
    const Reply value4{STATUS_SUCCESS, {1, 2, 3, 4}, true, 0};
    // A 40-byte value whose outcome depends on the room offered: the rows below expect 234 with 40
    // bytes for an output of 0, and 122 for an output of 4. The replies built with false state
    // their status and count outright.
    const Reply value40{STATUS_SUCCESS, std::vector<BYTE>(40, 7), true, 0};
    const Reply overflow40{STATUS_BUFFER_OVERFLOW, {}, false, 40};
    const Reply tooSmall40{STATUS_BUFFER_TOO_SMALL, {}, false, 40};
    const Reply notFound{STATUS_NOT_FOUND, {}, false, 0};
    std::vector<IoctlCase> cases;
    auto add = [&cases](IoctlCase c) { cases.push_back(std::move(c)); };
    add({.name = "immediate success", .reply = value4, .bytes = 4});
    // With no output buffer, 234 is the answer wanted: the call succeeds and the count, 40, is the
    // size to allocate.
    add({.name = "234 with output 0: a size query", .outputBytes = 0, .reply = value40, .bytes = 40});
    // The same error on a real 4-byte read means the value did not fit, so it is a failure and the
    // count is 0, not the 40 the filter reported.
    add({.name = "234 with output 4", .reply = overflow40, .hr = E_FAIL});
    // Counts as success, yet the count stays 0 although the reply was scripted with 40. A caller
    // must therefore be ready for S_OK with size 0.
    add({.name = "122 with output 0: a size query that learnt no size", .outputBytes = 0, .reply = tooSmall40});
    add({.name = "122 with output 4", .reply = value40, .hr = E_FAIL});
    add({.name = "a failure", .reply = notFound, .hr = E_FAIL});
    // The size-query exception belongs to IOCTL_KS_PROPERTY; on another code the same 234 with no
    // output buffer stays an error.
    add({.name = "234 on another control code, output 0",
         .code = kOtherCode,
         .outputBytes = 0,
         .reply = overflow40,
         .hr = E_FAIL});
    // A SET without a value also has output size 0, so the size alone cannot mark a size query.
    // Taking this 234 as success would hide a SET the filter refused.
    add({.name = "SET without a value refused with 234",
         .flags = KSPROPERTY_TYPE_SET,
         .outputBytes = 0,
         .reply = overflow40,
         .hr = E_FAIL});
    add({.name = "SET without a value refused with 122",
         .flags = KSPROPERTY_TYPE_SET,
         .outputBytes = 0,
         .reply = tooSmall40,
         .hr = E_FAIL});
    // A KSPROPERTY is 24 bytes: the 16-byte Set, then Id, then Flags at offset 20. With 20 valid
    // bytes the Flags lie outside the input, so the request cannot be recognised as a GET.
    add({.name = "a GET shorter than a KSPROPERTY is no size query",
         .inputBytes = 20,
         .outputBytes = 0,
         .reply = overflow40,
         .hr = E_FAIL});
    add({.name = "BASICSUPPORT with output 0 is no size query",
         .flags = KSPROPERTY_TYPE_BASICSUPPORT,
         .outputBytes = 0,
         .reply = overflow40,
         .hr = E_FAIL});
    // The pending rows repeat outcomes from above, but the result now arrives through the wait
    // instead of the call itself. Both routes must translate errors and counts alike.
    add({.name = "pending, then success", .reply = value4, .pend = PendMode::Pend, .bytes = 4});
    add({.name = "pending, then 234 to a size query",
         .outputBytes = 0,
         .reply = value40,
         .pend = PendMode::Pend,
         .bytes = 40});
    add({.name = "pending, then 234 with output 4", .reply = overflow40, .pend = PendMode::Pend, .hr = E_FAIL});
    add({.name = "pending, then failure", .reply = notFound, .pend = PendMode::Pend, .hr = E_FAIL});
    // The request is held back, so cancelling it ends it before the filter sees it: nothing is
    // logged and the output stays zero. Returning while it was still pending would leave the
    // system a pointer to a record on a dead stack frame.
    add({.name = "pending, the wait fails: cancelled and ended before the return",
         .reply = value4,
         .pend = PendMode::PendHeld,
         .failWait = true,
         .hr = E_FAIL,
         .sent = false});
    // Refused before anything else happens, so the count keeps its starting value.
    add({.name = "invalid handle",
         .handle = H::Invalid,
         .reply = value4,
         .hr = E_FAIL,
         .bytes = kUntouched,
         .sent = false});
    add({.name = "null handle", .handle = H::Null, .reply = value4, .hr = E_FAIL, .bytes = kUntouched, .sent = false});
    // Unlike the two rows above, this value passes as a valid handle and is refused when used. By
    // then the count has been set, so 0 is expected instead of kUntouched.
    add({.name = "a closed handle", .handle = H::Closed, .reply = value4, .hr = E_FAIL, .sent = false});
    return cases;
}

TEST_F(IrpTarget, SyncIoctlOutcomes)
{
    // A value no handle of the process has held: a user handle is a small multiple of 4.
    const HANDLE closedHandle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7FF0));

    for (const IoctlCase& c : IoctlCases())
    {
        // A new filter per row keeps the request log down to this row's requests. It has to be
        // registered before local opens, since the handle goes to the device registered at that
        // moment.
        auto fresh = std::make_shared<kstest::ScriptedFilter>();
        platform::win32::RegisterScriptedDevice(kPath, fresh);
        Target local;
        ASSERT_TRUE(local.Open(kPath)) << c.name;
        fresh->Answer(kSet, kId, c.flags, c.reply);
        // The row with kOtherCode gets the same reply as a property request would, so its failure
        // comes from how SyncIoctl judges the code.
        fresh->AnswerOtherCodes(c.reply);
        // The rows with a bad handle replace just this copy; local keeps its real handle and can
        // still be closed properly at the end of the row.
        HANDLE handle = local.GetHandle();
        if (c.handle == IoctlCase::Handle::Invalid)
            handle = INVALID_HANDLE_VALUE;
        else if (c.handle == IoctlCase::Handle::Null)
            handle = nullptr;
        else if (c.handle == IoctlCase::Handle::Closed)
            handle = closedHandle;
        platform::win32::SetPendMode(c.pend);
        // Passing 0 also clears a failure that an earlier row armed but did not use up.
        platform::win32::FailNextWaits(c.failWait ? 1 : 0, ERROR_INVALID_HANDLE);

        KSPROPERTY property = Property(c.flags);
        BYTE output[8] = {};
        ULONG bytes = kUntouched;
        // Taken after Open, so the count already includes local's handle, and whatever SyncIoctl
        // creates for itself must be gone again when it returns.
        const ULONG handlesBefore = process.OpenHandleCount();
        EXPECT_EQ(CKsIrpTarget::SyncIoctl(handle, c.code, &property, c.inputBytes, c.outputBytes ? output : nullptr,
                                          c.outputBytes, &bytes),
                  c.hr)
            << c.name;
        EXPECT_EQ(bytes, c.bytes) << c.name;
        // Nothing is left running that could still write the buffers or the record.
        EXPECT_EQ(platform::win32::RequestsInFlight(), 0u) << c.name;
        EXPECT_EQ(process.OpenHandleCount(), handlesBefore) << c.name;
        EXPECT_EQ(fresh->Requests().size(), c.sent ? 1u : 0u) << c.name;
        if (!c.sent)
        {
            // One byte is enough, because the rows that are not sent all script value4, which
            // starts with 1.
            EXPECT_EQ(output[0], 0) << c.name;
        }

        platform::win32::SetPendMode(PendMode::None);
        EXPECT_TRUE(local.Close()) << c.name;
    }
    platform::win32::RegisterScriptedDevice(kPath, filter);
}

// Differs from the held row of the table in that the request is free to complete while the failed
// wait is being handled, so cancelling may come too late.
TEST_F(IrpTarget, AFailedWaitOnARequestAlreadyRunningStillWaitsForItsEnd)
{
    // The worker carries the request out while the caller's wait fails: whichever finishes
    // first, nothing is in flight when SyncIoctl returns.
    filter->Answer(kSet, kId, KSPROPERTY_TYPE_GET, Reply{STATUS_SUCCESS, {1, 2, 3, 4}, true, 0});
    platform::win32::SetPendMode(PendMode::Pend);
    platform::win32::FailNextWaits(1, ERROR_INVALID_HANDLE);
    KSPROPERTY property = Property(KSPROPERTY_TYPE_GET);
    ULONG value = 0;
    ULONG bytes = kUntouched;
    // The contents of value are left unchecked, as they depend on whether the worker wrote before
    // the cancel. The result and the count do not: even a request that succeeded in the meantime
    // is reported as E_FAIL with 0 bytes.
    EXPECT_EQ(CKsIrpTarget::SyncIoctl(target.GetHandle(), IOCTL_KS_PROPERTY, &property, sizeof(property), &value,
                                      sizeof(value), &bytes),
              E_FAIL);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(platform::win32::RequestsInFlight(), 0u);
}

TEST_F(IrpTarget, SyncIoctlWithoutAByteCountAndFromSeveralThreads)
{
    filter->Answer(kSet, kId, KSPROPERTY_TYPE_GET, Reply{STATUS_SUCCESS, Bytes(ULONG{77}), true, 0});
    KSPROPERTY property = Property(KSPROPERTY_TYPE_GET);
    ULONG value = 0;
    // The byte count is optional; a null pointer must not change the outcome.
    EXPECT_EQ(CKsIrpTarget::SyncIoctl(target.GetHandle(), IOCTL_KS_PROPERTY, &property, sizeof(property), &value,
                                      sizeof(value), nullptr),
              S_OK);
    EXPECT_EQ(value, 77u);

    // Requests on one handle from several threads at once, each with its own event and record.
    platform::win32::SetPendMode(PendMode::Pend);
    struct Worker
    {
        Target* target;
        ULONG value = 0;
        // Starts as a failure code, so a thread that never stored its result cannot pass as S_OK.
        HRESULT hr = E_UNEXPECTED;
    } workers[4];
    HANDLE threads[4] = {};
    for (int i = 0; i < 4; ++i)
    {
        workers[i].target = &target;
        threads[i] = CreateThread(
            nullptr, 0,
            [](LPVOID parameter) -> DWORD {
                auto* worker = static_cast<Worker*>(parameter);
                worker->hr = worker->target->GetPropertySimple(kSet, kId, &worker->value, sizeof(worker->value));
                return 0;
            },
            &workers[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    // The wait covers all four threads and has no timeout, because they write into workers on this
    // stack frame.
    EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(workers[i].hr, S_OK);
        EXPECT_EQ(workers[i].value, 77u);
        EXPECT_TRUE(CloseHandle(threads[i]));
    }
}

// The request records the property operations send: input bytes and output size.
TEST_F(IrpTarget, PropertyOperationsSendTheirRecords)
{
    ULONG instance = 44100;
    USHORT dsd = 1;
    ULONG value = 0;
    DWORD access = 0;
    Target* t = nullptr; // the case's target
    // Lays out the 32-bit words after the header, then the instance bytes. For the node SET below,
    // {6, 0} and the 4-byte instance give 12 bytes, so the whole input is 24 + 12 = 36.
    auto words = [](std::initializer_list<ULONG> list, const std::vector<BYTE>& instanceBytes) {
        std::vector<BYTE> bytes;
        for (ULONG word : list)
        {
            const std::vector<BYTE> w = Bytes(word);
            bytes.insert(bytes.end(), w.begin(), w.end());
        }
        bytes.insert(bytes.end(), instanceBytes.begin(), instanceBytes.end());
        return bytes;
    };
    // For a SET the value travels in the output buffer, so its length is expected in outputBytes
    // while instance data lengthens the input. The node and channel rows add 0x10000000 to the GET
    // or SET flag, and channel -1 goes out as 0xFFFFFFFF.
    struct
    {
        const char* name;
        std::function<HRESULT()> call;
        ULONG flags;
        ULONG id;
        std::vector<BYTE> tail; // after the KSPROPERTY: node id, channel, instance bytes
        ULONG outputBytes;
    } cases[] = {
        {"GET with instance", [&] { return t->GetPropertySimple(kSet, kId, &value, 4, &instance, 4); },
         KSPROPERTY_TYPE_GET, kId, Bytes(instance), 4},
        {"SET of a 2-byte value",
         [&] { return t->SetPropertySimple(kSet, kId, &dsd, sizeof(dsd)); },
         KSPROPERTY_TYPE_SET,
         kId,
         {},
         2},
        {"SET of instance data alone", [&] { return t->SetPropertySimple(kSet, kId, nullptr, 0, &instance, 4); },
         KSPROPERTY_TYPE_SET, kId, Bytes(instance), 0},
        {"SET with neither value nor instance: the bare header",
         [&] { return t->SetPropertySimple(kSet, kId, nullptr, 0); },
         KSPROPERTY_TYPE_SET,
         kId,
         {},
         0},
        {"BASICSUPPORT",
         [&] { return t->PropertyBasicSupport(kSet, kId, &access); },
         KSPROPERTY_TYPE_BASICSUPPORT,
         kId,
         {},
         4},
        {"node GET", [&] { return t->GetNodePropertySimple(kSet, kId, 5, &value, 4); }, 0x10000001, kId,
         words({5, 0}, {}), 4},
        {"node SET with instance", [&] { return t->SetNodePropertySimple(kSet, kId, 6, &value, 4, &instance, 4); },
         0x10000002, kId, words({6, 0}, Bytes(instance)), 4},
        {"channel GET", [&] { return t->GetNodePropertyChannel(kSet, kId, 2, -1, &value, 4); }, 0x10000001, kId,
         words({2, 0, 0xFFFFFFFF, 0}, {}), 4},
        {"channel SET", [&] { return t->SetNodePropertyChannel(kSet, kId, 2, 1, &value, 4); }, 0x10000002, kId,
         words({2, 0, 1, 0}, {}), 4},
        {"SETSUPPORT", [&] { return t->PropertySetSupport(kSet); }, KSPROPERTY_TYPE_SETSUPPORT, 0, {}, 0},
    };
    for (const auto& c : cases)
    {
        auto fresh = std::make_shared<kstest::ScriptedFilter>();
        platform::win32::RegisterScriptedDevice(kPath, fresh);
        Target local;
        ASSERT_TRUE(local.Open(kPath)) << c.name;
        // The lambdas hold t by reference, so it must point at this round's target before c.call()
        // runs.
        t = &local;
        // The reply is exactly as long as the expected output, filled with 9s. That is why access
        // reads 0x09090909 after the loop.
        fresh->Answer(kSet, c.id, c.flags, Reply{STATUS_SUCCESS, std::vector<BYTE>(c.outputBytes, 9), true, 0});
        EXPECT_EQ(c.call(), S_OK) << c.name;
        const std::vector<kstest::Received> received = fresh->Requests();
        ASSERT_EQ(received.size(), 1u) << c.name;
        EXPECT_EQ(received[0].code, static_cast<ULONG>(IOCTL_KS_PROPERTY)) << c.name;
        KSPROPERTY header = {};
        header.Set = kSet;
        header.Id = c.id;
        header.Flags = c.flags;
        std::vector<BYTE> expectedInput = Bytes(header);
        expectedInput.insert(expectedInput.end(), c.tail.begin(), c.tail.end());
        // Compares the whole input, so a wrong length, a stray trailing byte or a reserved word
        // that is not zero fails as well.
        EXPECT_EQ(received[0].input, expectedInput) << c.name;
        EXPECT_EQ(received[0].outputBytes, c.outputBytes) << c.name;
    }
    EXPECT_EQ(access, 0x09090909u); // the flags the filter reported
    platform::win32::RegisterScriptedDevice(kPath, filter);
}

// A multiple-item reply: header {Size, Count} then the items.
std::vector<BYTE> MultipleItemReply(ULONG size, ULONG count, ULONG itemBytes)
{
    // The header's size and count are independent of itemBytes, so a test can build a header that
    // lies about its contents.
    std::vector<BYTE> reply(8 + itemBytes, 0x5C);
    std::memcpy(reply.data(), &size, 4);
    std::memcpy(reply.data() + 4, &count, 4);
    return reply;
}

TEST_F(IrpTarget, GetPropertyMultiReadsTheReplyItsSizeQueryAnnounced)
{
    // 8 header bytes and two 16-byte GUIDs make 40 bytes. The one scripted answer serves both
    // requests: the size query learns 40 and the read then fetches them.
    std::vector<BYTE> reply = MultipleItemReply(8 + 2 * sizeof(GUID), 2, 2 * sizeof(GUID));
    std::memcpy(reply.data() + 8, &kSet, sizeof(GUID));
    filter->Answer(kSet, kId, KSPROPERTY_TYPE_GET, Reply{STATUS_SUCCESS, reply, true, 0});
    PKSMULTIPLE_ITEM items = nullptr;
    ASSERT_EQ(target.GetPropertyMulti(kSet, kId, &items), S_OK);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(items->Size, 8 + 2 * sizeof(GUID));
    EXPECT_EQ(items->Count, 2u);
    const GUID* guids = CKsIrpTarget::MultipleItems<GUID>(items);
    ASSERT_NE(guids, nullptr);
    EXPECT_TRUE(IsEqualGUID(guids[0], kSet));
    // Two items of 17 bytes need 34, but 40 - 8 leaves 32, so the accessor returns null instead of
    // a pointer that could be overrun.
    EXPECT_EQ(CKsIrpTarget::MultipleItems(items, sizeof(GUID) + 1), nullptr); // 2 larger items do not fit
    // The reply is a BYTE array owned by the caller, so it is released as one and not through the
    // PKSMULTIPLE_ITEM type.
    delete[] reinterpret_cast<BYTE*>(items);

    const std::vector<kstest::Received> received = filter->Requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].outputBytes, 0u);
    EXPECT_EQ(received[1].outputBytes, reply.size());
    EXPECT_EQ(received[1].input, Bytes(Property(KSPROPERTY_TYPE_GET)));

    // The second form sends its own request in the reading request.
    struct
    {
        KSPROPERTY property;
        ULONG pinId;
        ULONG reserved;
    } pinRequest = {Property(KSPROPERTY_TYPE_GET), 1, 0};
    items = nullptr;
    ASSERT_EQ(target.GetPropertyMulti(kSet, kId, &pinRequest, sizeof(pinRequest), &items), S_OK);
    delete[] reinterpret_cast<BYTE*>(items);
    // The caller's 32-byte request goes out with the read alone. The size query before it, third
    // in the log after the two requests above, still carries the plain KSPROPERTY.
    EXPECT_EQ(filter->Requests().back().input, Bytes(pinRequest));
    EXPECT_EQ(filter->Requests()[2].input, Bytes(Property(KSPROPERTY_TYPE_GET)));
}

TEST_F(IrpTarget, GetPropertyMultiOutcomes)
{
    // Not null and not an allocation, so it shows whether GetPropertyMulti wrote the pointer at
    // all. It must never be dereferenced or freed.
    auto sentinel = reinterpret_cast<PKSMULTIPLE_ITEM>(static_cast<uintptr_t>(0x1000));
    // Most rows announce 24 bytes and then break one rule in the read: Size 4 is below the
    // header's 8, Size 4096 exceeds the 24 returned, and a count of 40 exceeds the 24 allocated
    // even though Size agrees with it. In the last row the buffer is 2 bytes, too small to read
    // Size from.
    struct
    {
        const char* name;
        Reply sizeQuery;
        std::optional<Reply> read; // the second request's answer, when it differs
        HRESULT hr;
        // True once the size query has produced a size: the buffer is handed over even if the read
        // then fails. When false the pointer is not written, even on S_OK with size 0, so callers
        // should initialise it.
        bool allocated;
    } cases[] = {
        {"size 0: nothing to read", Reply{STATUS_SUCCESS, {}, false, 0}, std::nullopt, S_OK, false},
        {"the size query fails", Reply{STATUS_NOT_FOUND, {}, false, 0}, std::nullopt, E_FAIL, false},
        {"the reading request fails", Reply{STATUS_BUFFER_OVERFLOW, {}, false, 24},
         Reply{STATUS_INVALID_PARAMETER, {}, false, 0}, E_FAIL, true},
        {"fewer than 8 bytes returned", Reply{STATUS_BUFFER_OVERFLOW, {}, false, 24},
         Reply{STATUS_SUCCESS, MultipleItemReply(24, 1, 16), false, 6}, E_FAIL, true},
        {"Size below 8", Reply{STATUS_BUFFER_OVERFLOW, {}, false, 24},
         Reply{STATUS_SUCCESS, MultipleItemReply(4, 0, 16), false, 24}, E_FAIL, true},
        {"Size above the bytes returned", Reply{STATUS_BUFFER_OVERFLOW, {}, false, 24},
         Reply{STATUS_SUCCESS, MultipleItemReply(4096, 1, 16), false, 24}, E_FAIL, true},
        {"more bytes returned than the buffer holds", Reply{STATUS_BUFFER_OVERFLOW, {}, false, 24},
         Reply{STATUS_SUCCESS, MultipleItemReply(40, 2, 16), false, 40}, E_FAIL, true},
        {"a size query answered with fewer than 4 bytes", Reply{STATUS_BUFFER_OVERFLOW, {}, false, 2},
         Reply{STATUS_SUCCESS, {8, 0}, false, 2}, E_FAIL, true},
    };
    for (const auto& c : cases)
    {
        auto fresh = std::make_shared<kstest::ScriptedFilter>();
        platform::win32::RegisterScriptedDevice(kPath, fresh);
        Target local;
        ASSERT_TRUE(local.Open(kPath)) << c.name;
        fresh->Answer(kSet, kId, KSPROPERTY_TYPE_GET, c.sizeQuery);
        // The double answers by Flags only; the reading request is told apart by its output.
        if (c.read)
        {
            // Wraps the filter and switches its script as soon as a request offers an output
            // buffer. The size query thus gets sizeQuery, the read gets c.read, and both still
            // land in the same filter.
            auto split = std::make_shared<win32test::FunctionDevice>(
                [fresh, c](ULONG code, const void* input, ULONG inputBytes, void* output, ULONG outputBytes,
                           ULONG* bytesReturned) {
                    if (outputBytes != 0)
                        fresh->Answer(kSet, kId, KSPROPERTY_TYPE_GET, *c.read);
                    return fresh->Control(code, input, inputBytes, output, outputBytes, bytesReturned);
                });
            platform::win32::RegisterScriptedDevice(kPath, split);
            // The open handle still leads to the unwrapped filter, so the target is reopened to
            // reach the wrapper.
            ASSERT_TRUE(local.Close());
            ASSERT_TRUE(local.Open(kPath)) << c.name;
        }
        PKSMULTIPLE_ITEM reply = sentinel;
        EXPECT_EQ(local.GetPropertyMulti(kSet, kId, &reply), c.hr) << c.name;
        if (c.allocated)
        {
            EXPECT_NE(reply, sentinel) << c.name;
            ASSERT_NE(reply, nullptr) << c.name;
            delete[] reinterpret_cast<BYTE*>(reply); // the caller frees it, failure or not
        }
        else
        {
            EXPECT_EQ(reply, sentinel) << c.name;
        }
        EXPECT_TRUE(local.Close()) << c.name;
    }
    platform::win32::RegisterScriptedDevice(kPath, filter);
}

// GetPropertyMulti checks Size against the bytes received but not Count against Size. Code that
// walks the items has to go through MultipleItems, which returns null when Count does not fit.
TEST_F(IrpTarget, CountLargerThanFitsIsCaughtByTheCaller)
{
    // A well-formed header whose Count claims more items than its Size holds.
    filter->Answer(kSet, kId, KSPROPERTY_TYPE_GET,
                   Reply{STATUS_SUCCESS, MultipleItemReply(8 + sizeof(GUID), 1000, sizeof(GUID)), true, 0});
    PKSMULTIPLE_ITEM reply = nullptr;
    ASSERT_EQ(target.GetPropertyMulti(kSet, kId, &reply), S_OK);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(CKsIrpTarget::MultipleItems<GUID>(reply), nullptr);
    // The 24-byte reply has room for 16 item bytes, so one GUID fits exactly.
    reply->Count = 1;
    EXPECT_NE(CKsIrpTarget::MultipleItems<GUID>(reply), nullptr);
    // 0x10000001 x 16 is 0x100000010, which cut to 32 bits is 16, exactly the room available. A
    // 32-bit product would therefore accept this count.
    reply->Count = 0x10000001; // Count x size wraps in 32 bits
    EXPECT_EQ(CKsIrpTarget::MultipleItems<GUID>(reply), nullptr);
    delete[] reinterpret_cast<BYTE*>(reply);
    EXPECT_EQ(CKsIrpTarget::MultipleItems<GUID>(nullptr), nullptr);
}

TEST_F(IrpTarget, SetPropertyMultiUsesSetAndLocalMemory)
{
    // A SET's 234 is no size query: the size comes with a success.
    filter->Answer(kSet, kId, KSPROPERTY_TYPE_SET, Reply{STATUS_SUCCESS, MultipleItemReply(16, 1, 8), false, 16});
    PKSMULTIPLE_ITEM reply = nullptr;
    // The reply reports success with 16 bytes for the size query too, and the read then fetches
    // those 16 bytes.
    ASSERT_EQ(target.SetPropertyMulti(kSet, kId, &reply), S_OK);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Size, 16u);
    // Memory from SetPropertyMulti is released with LocalFree, while GetPropertyMulti's needs
    // delete[]; the two must not be mixed. LocalFree returns null on success.
    EXPECT_EQ(LocalFree(reply), nullptr);
    for (const kstest::Received& request : filter->Requests())
        EXPECT_EQ(request.input, Bytes(Property(KSPROPERTY_TYPE_SET)));
}

TEST_F(IrpTarget, TheHandlesLife)
{
    EXPECT_FALSE(CKsIrpTarget::IsValidHandle(nullptr));
    EXPECT_FALSE(CKsIrpTarget::IsValidHandle(INVALID_HANDLE_VALUE));
    EXPECT_TRUE(CKsIrpTarget::IsValidHandle(target.GetHandle()));

    HANDLE invalid = INVALID_HANDLE_VALUE;
    HANDLE null = nullptr;
    // The baseline includes the fixture's open target, which the later counts in this test rely
    // on.
    const ULONG handles = process.OpenHandleCount();
    // Closing a handle that is null or invalid is a successful no-op and leaves the variable as it
    // was, so null does not turn into INVALID_HANDLE_VALUE.
    EXPECT_TRUE(CKsIrpTarget::SafeCloseHandle(invalid));
    EXPECT_TRUE(CKsIrpTarget::SafeCloseHandle(null));
    EXPECT_EQ(invalid, INVALID_HANDLE_VALUE);
    EXPECT_EQ(null, nullptr);
    EXPECT_EQ(process.OpenHandleCount(), handles);

    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(CKsIrpTarget::SafeCloseHandle(event));
    // The variable is passed by reference and reset after the close, so a second call on it does
    // nothing instead of closing a value the system may have reused.
    EXPECT_EQ(event, INVALID_HANDLE_VALUE);
    HANDLE stale = target.GetHandle();
    ASSERT_TRUE(CloseHandle(stale)); // closed behind the object's back
    EXPECT_FALSE(target.Close());    // CloseHandle's FALSE is the result
    // The member is reset even though the close failed, which is why the next Close returns TRUE
    // instead of trying the stale value again.
    EXPECT_EQ(target.GetHandle(), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(target.Close());

    // Closed, then opened again.
    filter->Answer(kSet, kId, KSPROPERTY_TYPE_GET, Reply{STATUS_SUCCESS, Bytes(ULONG{5}), true, 0});
    ULONG value = 0;
    // The answer is already scripted, so this failure comes from the closed target. The same call
    // succeeds after the reopen.
    EXPECT_EQ(target.GetPropertySimple(kSet, kId, &value, sizeof(value)), E_FAIL);
    ASSERT_TRUE(target.Open(kPath));
    EXPECT_EQ(target.GetPropertySimple(kSet, kId, &value, sizeof(value)), S_OK);
    EXPECT_EQ(value, 5u);
    {
        Target scoped;
        ASSERT_TRUE(scoped.Open(kPath));
        // The reopened target brings the count back to the baseline, and scoped adds one until its
        // block ends.
        EXPECT_EQ(process.OpenHandleCount(), handles + 1);
    } // the destructor closes it
    EXPECT_EQ(process.OpenHandleCount(), handles);
}

} // namespace
