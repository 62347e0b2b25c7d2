// The USB driver library: descriptor walks on hand-made bytes (zero lengths, truncated
// descriptors, walks that jump past the end), interface search, the select-configuration
// request's layout and its failure, the request-size macros, and the bus interface asked
// for through Plug and Play.
#include "platform/km/pool.h"
#include "platform/usb/usbd.h"
#include "sim/machine.h"
#include "tests/platform/io/fake_driver.h"

#include <usbbusif.h>
#include <usbdi.h>
#include <usbdlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

using platform::km::Pool;
using platform::usb::kUsbdTag;

// Bytes in a pool block of exactly their size, so that a read past them hits the red zone.
class PoolBytes
{
public:
    // The block has no spare bytes, so the first byte past the descriptors is already outside it.
    // It carries a tag of its own, which keeps it out of the counts the tests take for kUsbdTag.
    explicit PoolBytes(const std::vector<UCHAR>& bytes)
        : m_size(static_cast<ULONG>(bytes.size())),
          m_data(static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes.size(), 'tseT')))
    {
        std::memcpy(m_data, bytes.data(), bytes.size());
    }
    ~PoolBytes() { ExFreePool(m_data); }
    // The object owns its pool block and frees it in the destructor; a copy would free the same
    // block a second time.
    PoolBytes(const PoolBytes&) = delete;
    PoolBytes& operator=(const PoolBytes&) = delete;

    PUCHAR Data() const { return m_data; }
    ULONG Size() const { return m_size; }
    // Turns the library's answer into a number the case tables can state: the distance from the
    // first byte, or -1 when nothing was found.
    LONG OffsetOf(const void* p) const
    {
        return p == nullptr ? -1 : static_cast<LONG>(static_cast<const UCHAR*>(p) - m_data);
    }

private:
    ULONG m_size;
    PUCHAR m_data;
};

// Puts descriptors one after another without padding, as a device returns them. The offsets in the
// tests below are therefore sums of the lengths of the parts before.
std::vector<UCHAR> Join(std::initializer_list<std::vector<UCHAR>> parts)
{
    std::vector<UCHAR> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A 9-byte configuration descriptor (type 2). Bytes 2 and 3, the total length, stay 0 until Whole
// fills them in; the walks by USBD_ParseDescriptors are given a size of their own instead.
std::vector<UCHAR> Configuration(UCHAR interfaces)
{
    return {9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
}

// A 9-byte interface descriptor (type 4). With each of these taking 9 bytes, interfaces that
// directly follow a configuration start at 9, 18, 27 and so on.
std::vector<UCHAR> Interface(UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls, UCHAR subclass,
                             UCHAR protocol = 0)
{
    return {9, 4, number, alternate, endpoints, cls, subclass, protocol, 0};
}

// A configuration whose wTotalLength is its size.
std::vector<UCHAR> Whole(std::vector<UCHAR> bytes)
{
    // wTotalLength is little-endian: 63 bytes are stored as 63 and 0, 300 bytes would be 0x2C and
    // 0x01. The input must start with a configuration descriptor, as bytes 2 and 3 are overwritten
    // without a look at the type.
    bytes[2] = static_cast<UCHAR>(bytes.size());
    bytes[3] = static_cast<UCHAR>(bytes.size() >> 8);
    return bytes;
}

// --- USBD_ParseDescriptors ------------------------------------------------------------

struct ParseCase
{
    // Also becomes the last part of the test's name, so it may contain only letters, digits and
    // underscores and must not repeat within the suite.
    const char* name;
    std::vector<UCHAR> bytes;
    ULONG start;
    LONG type;
    LONG found; // offset, or -1 for NULL
};

// googletest finds this overload through the parameter's namespace and uses it in its messages;
// without it the struct would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class ParseDescriptors : public testing::TestWithParam<ParseCase>
{
protected:
    sim::Machine machine;
};

TEST_P(ParseDescriptors, WalksByLengthAndStopsWhereTheBytesDo)
{
    const ParseCase& c = GetParam();
    PoolBytes bytes(c.bytes);
    // The walk begins at start but is bounded by the whole buffer, whose beginning and size are
    // passed separately. A result is compared by its position, so finding a later descriptor of
    // the same type counts as a failure.
    PUSB_COMMON_DESCRIPTOR found = USBD_ParseDescriptors(bytes.Data(), bytes.Size(), bytes.Data() + c.start, c.type);
    EXPECT_EQ(bytes.OffsetOf(found), c.found);
}

// An endpoint descriptor of 7 bytes (type 5), the wanted item in several cases and the bytes that
// must stay unreached in others.
const std::vector<UCHAR> kEndpoint = {7, 5, 0x81, 1, 0xC4, 0, 1};

// A descriptor is reported once its length and type bytes are inside the buffer. The cut one at
// offset 9 is thus found although its length says 9 and only 3 bytes follow, while a single
// trailing byte is not. A length of 0 ends the walk even if the type matches. A length of 1 moves
// one byte on, so in {1, 2, 0x24} the second descriptor starts at offset 1. A length of 0xFF in a
// 9-byte buffer jumps beyond the end and finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Usbd, ParseDescriptors,
    testing::Values(
        ParseCase{"FirstAtTheStart", Join({Configuration(1), Interface(0, 0, 1, 1, 2)}), 0, 2, 0},
        ParseCase{"SkipsOtherTypes", Join({Configuration(1), Interface(0, 0, 1, 1, 2), kEndpoint}), 0, 5, 18},
        ParseCase{"FromTheStartPosition", Join({Interface(0, 0, 0, 1, 1), Interface(1, 0, 0, 1, 2)}), 9, 4, 9},
        ParseCase{"NoneOfThatType", Join({Configuration(1), Interface(0, 0, 0, 1, 1)}), 0, 0x24, -1},
        ParseCase{"ZeroLengthEndsTheWalk", Join({Configuration(1), {0, 0x24}, Interface(0, 0, 0, 1, 1)}), 0, 4, -1},
        ParseCase{"ZeroLengthOfTheWantedTypeIsNotFound", Join({{0, 5}, kEndpoint}), 0, 5, -1},
        ParseCase{"TruncatedDescriptorIsTheCallersToCheck", Join({Configuration(1), {9, 4, 0}}), 0, 4, 9},
        ParseCase{"LoneTrailingByteIsNotRead", Join({Configuration(1), {5}}), 0, 5, -1},
        ParseCase{"LengthOneSteps", {1, 2, 0x24}, 0, 0x24, 1},
        ParseCase{"LengthPastTheEnd", Join({{0xFF, 2}, kEndpoint}), 0, 5, -1},
        ParseCase{"StartAtTheEnd", Configuration(1), 9, 2, -1}),
    [](const auto& info) { return info.param.name; });

// --- USBD_ParseConfigurationDescriptorEx ------------------------------------------------

// Audio Control at 9 (class-specific header at 18), streaming interface 1 with alternates 0
// at 27 and 1 at 36 (one endpoint at 45), a vendor-class interface 2 at 54.
const std::vector<UCHAR> kAudioConfiguration = Whole(Join({Configuration(3),
                                                           Interface(0, 0, 0, 1, 1),
                                                           {9, 0x24, 1, 0, 1, 9, 0, 1, 1},
                                                           Interface(1, 0, 0, 1, 2),
                                                           Interface(1, 1, 1, 1, 2, 0x20),
                                                           {9, 5, 1, 5, 0xC4, 0, 1, 0, 0},
                                                           Interface(2, 0, 0, 0xFF, 2)}));

// In the five criteria -1 stands for "any value", whereas in found it means that no interface
// matched. start is an offset into kAudioConfiguration.
struct SearchCase
{
    const char* name;
    ULONG start;
    LONG number, alternate, cls, subclass, protocol;
    LONG found;
};

void PrintTo(const SearchCase& c, std::ostream* os)
{
    *os << c.name;
}

class ParseConfiguration : public testing::TestWithParam<SearchCase>
{
protected:
    sim::Machine machine;
};

TEST_P(ParseConfiguration, FindsTheFirstMatchAtOrAfterTheStart)
{
    const SearchCase& c = GetParam();
    PoolBytes bytes(kAudioConfiguration);
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.Data());
    // No size is passed here: the search takes its end from the wTotalLength in the configuration
    // descriptor, which is why the data was built with Whole.
    PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
        configuration, bytes.Data() + c.start, c.number, c.alternate, c.cls, c.subclass, c.protocol);
    EXPECT_EQ(bytes.OffsetOf(found), c.found);
}

// Class 1 with subclass 2 matches at both 27 and 36, and the first one wins unless the search
// starts at 36. The case with number 2 and alternate 0 fits the interface at 54, but its class is
// 0xFF rather than 1, so one mismatch is enough to refuse it. Offset 63 is the total length, seven
// descriptors of 9 bytes, which leaves nothing to search.
INSTANTIATE_TEST_SUITE_P(Usbd, ParseConfiguration,
                         testing::Values(SearchCase{"AnyInterface", 0, -1, -1, -1, -1, -1, 9},
                                         SearchCase{"ByNumberAndAlternate", 0, 1, 1, -1, -1, -1, 36},
                                         SearchCase{"ByClassAndSubclass", 0, -1, -1, 1, 2, -1, 27},
                                         SearchCase{"FromAStartPosition", 36, -1, -1, 1, 2, -1, 36},
                                         SearchCase{"ByProtocol", 0, -1, -1, -1, -1, 0x20, 36},
                                         SearchCase{"VendorClass", 0, -1, -1, 0xFF, -1, -1, 54},
                                         SearchCase{"AllMustMatch", 0, 2, 0, 1, -1, -1, -1},
                                         SearchCase{"NoSuchNumber", 0, 3, -1, -1, -1, -1, -1},
                                         SearchCase{"NothingAtTheEnd", 63, -1, -1, -1, -1, -1, -1}),
                         [](const auto& info) { return info.param.name; });

TEST(ParseConfigurationEdges, NeverReadsPastTotalLengthNorLoopsOnZeroLength)
{
    sim::Machine machine;
    // The last interface descriptor has only its first 5 bytes inside wTotalLength.
    PoolBytes truncated(Whole(Join({Configuration(2), Interface(0, 0, 0, 1, 1), {9, 4, 3, 0, 0}})));
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(truncated.Data());
    // The total is 9 + 9 + 5 = 23 bytes, and the cut interface starts at 18. Its number, 3, lies
    // within the 5 bytes present, yet it is not returned, since a caller would read the rest of
    // the descriptor. The complete interface at 9 is still found. USBD_ParseDescriptors differs
    // here: it does report a cut descriptor.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, configuration, 3, -1, -1, -1, -1), nullptr);
    EXPECT_EQ(truncated.OffsetOf(USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, -1, -1, -1, -1)),
              9);

    // wTotalLength shorter than the bytes: what lies beyond it is not searched.
    std::vector<UCHAR> shortTotal = Join({Configuration(2), Interface(0, 0, 0, 1, 1), Interface(1, 0, 0, 1, 2)});
    // Cuts the total to the configuration and the first interface, though the block holds 27
    // bytes. Interface 1 at offset 18 is complete and readable but lies outside the configuration
    // as declared.
    shortTotal[2] = 18;
    PoolBytes shortened(shortTotal);
    configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(shortened.Data());
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, configuration, 1, -1, -1, -1, -1), nullptr);

    // A descriptor of length 0 ends the search.
    PoolBytes zero(Whole(Join({Configuration(2), {0, 0x24, 0, 0}, Interface(0, 0, 0, 1, 1)})));
    configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(zero.Data());
    // The entry with length 0 is at offset 9 and a matching interface follows at 13. The search
    // accepts any interface, so only the zero length can be the reason that nothing is found.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1, -1, -1, -1), nullptr);
}

// --- USBD_CreateConfigurationRequestEx --------------------------------------------------

class ConfigurationRequest : public testing::Test
{
protected:
    // Members are built in the order of declaration and destroyed in reverse. The machine
    // therefore exists before the pool block is allocated and until after it is freed, and
    // configuration can take its address from descriptors.
    sim::Machine machine;
    PoolBytes descriptors{Whole(
        Join({Configuration(3), Interface(0, 0, 0, 1, 1), Interface(1, 0, 2, 1, 2), Interface(2, 3, 1, 0xFF, 0)}))};
    PUSB_CONFIGURATION_DESCRIPTOR configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptors.Data());
    // The offsets in use are 9, 18 and 27, the three interfaces behind the 9-byte configuration.
    // They have 0, 2 and 1 endpoints, and the last is alternate setting 3 of interface 2.
    PUSB_INTERFACE_DESCRIPTOR Descriptor(int offset)
    {
        return reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(descriptors.Data() + offset);
    }
};

TEST_F(ConfigurationRequest, HasOneRecordPerEntryBackToBack)
{
    // An entry with a null descriptor ends the list. The second field of the others is output: the
    // call stores there where in the request that interface's record lies.
    USBD_INTERFACE_LIST_ENTRY list[4] = {
        {Descriptor(9), nullptr}, {Descriptor(18), nullptr}, {Descriptor(27), nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(Pool::Get().StatsFor(kUsbdTag).LiveBlocks, 1u);

    // The fixed part up to the first record, then one record for each interface, whose size
    // depends on its number of pipes. The macro below must reach the same sum from the totals
    // alone, 3 interfaces and 3 pipes.
    SIZE_T expected = offsetof(struct _URB_SELECT_CONFIGURATION, Interface) + GET_USBD_INTERFACE_SIZE(0) +
                      GET_USBD_INTERFACE_SIZE(2) + GET_USBD_INTERFACE_SIZE(1);
    EXPECT_EQ(urb->UrbHeader.Length, expected);
    EXPECT_EQ(expected, GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 3));
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, configuration);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);

    // Walks through the request as a bus driver would, moving on by each record's Length. The
    // pointers stored in the list must agree with this walk, or the two ways of reaching a record
    // would lead to different places.
    auto* at = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    const UCHAR numbers[3] = {0, 1, 2}, alternates[3] = {0, 0, 3}, pipes[3] = {0, 2, 1};
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        PUSBD_INTERFACE_INFORMATION record = list[i].Interface;
        ASSERT_EQ(reinterpret_cast<PUCHAR>(record), at);
        EXPECT_EQ(record->Length, GET_USBD_INTERFACE_SIZE(pipes[i]));
        EXPECT_EQ(record->InterfaceNumber, numbers[i]);
        EXPECT_EQ(record->AlternateSetting, alternates[i]);
        EXPECT_EQ(record->NumberOfPipes, pipes[i]);
        EXPECT_EQ(record->Class, 0) << "the bus fills in the class";
        EXPECT_EQ(record->InterfaceHandle, nullptr);
        for (ULONG p = 0; p < record->NumberOfPipes; ++p)
        {
            // The fields of a pipe that the caller may set are given defaults; handle and packet
            // size are still zero, as no bus has processed the request yet.
            EXPECT_EQ(record->Pipes[p].MaximumTransferSize, static_cast<ULONG>(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
            EXPECT_EQ(record->Pipes[p].PipeFlags, 0u);
            EXPECT_EQ(record->Pipes[p].PipeHandle, nullptr);
            EXPECT_EQ(record->Pipes[p].MaximumPacketSize, 0);
        }
        at += record->Length;
    }
    // The walk must end exactly where the header says the request ends, with no gap between
    // records and none behind the last.
    EXPECT_EQ(at, reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length) << "the records fill the block";
    EXPECT_EQ(list[3].Interface, nullptr);
    // The caller owns the request and returns it to the pool itself. The count for the tag
    // dropping to 0 shows that the request was a single block, with nothing else allocated beside
    // it.
    ExFreePool(urb);
    EXPECT_EQ(Pool::Get().StatsFor(kUsbdTag).LiveBlocks, 0u);
}

TEST_F(ConfigurationRequest, AnEmptyListGivesABlockWithoutRecords)
{
    USBD_INTERFACE_LIST_ENTRY list[1] = {{nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
    ASSERT_NE(urb, nullptr);
    // With the terminator as the only entry, the request shrinks to the part in front of the first
    // record, so it is smaller than the structure and its Interface member must not be touched.
    EXPECT_EQ(urb->UrbHeader.Length, offsetof(struct _URB_SELECT_CONFIGURATION, Interface));
    ExFreePool(urb);
}

TEST_F(ConfigurationRequest, InjectedFailureGivesNullAndTouchesNoEntry)
{
    USBD_INTERFACE_LIST_ENTRY list[2] = {{Descriptor(18), nullptr}, {nullptr, nullptr}};
    // Makes the first allocation with this tag fail. The fixture's descriptor bytes carry another
    // tag and are already allocated, so the failure hits the request itself.
    Pool::Get().Injector().FailNth(1, kUsbdTag);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(configuration, list), nullptr);
    // The list entry keeps its null, so a caller is not left with a pointer into a request that
    // does not exist.
    EXPECT_EQ(list[0].Interface, nullptr);
    EXPECT_EQ(Pool::Get().StatsFor(kUsbdTag).LiveBlocks, 0u);
    EXPECT_EQ(Pool::Get().StatsFor(kUsbdTag).Failures, 1u);
}

// --- Request sizes --------------------------------------------------------------------

TEST(RequestSizes, SelectInterfaceRecordFillsItsBlockForEveryPipeCount)
{
    for (ULONG pipes = 0; pipes <= 4; ++pipes)
    {
        SCOPED_TRACE(pipes);
        SIZE_T length = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
        // For small pipe counts the request can be shorter than a full URB. The block is then
        // still as large as the union, because it is accessed through a PURB.
        std::vector<UCHAR> block(std::max<SIZE_T>(length, sizeof(URB)));
        auto* urb = reinterpret_cast<PURB>(block.data());
        UsbBuildSelectInterfaceRequest(urb, length, reinterpret_cast<USBD_CONFIGURATION_HANDLE>(0x40), 1, 2);
        EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_INTERFACE);
        EXPECT_EQ(urb->UrbHeader.Length, length);
        EXPECT_EQ(urb->UrbSelectInterface.Interface.Length, GET_USBD_INTERFACE_SIZE(pipes));
        // The offset of the record plus its own length gives the request's length: the record
        // reaches exactly to the end of the request, whatever the number of pipes.
        EXPECT_EQ(offsetof(struct _URB_SELECT_INTERFACE, Interface) + urb->UrbSelectInterface.Interface.Length, length);
        EXPECT_EQ(GET_USBD_INTERFACE_SIZE(pipes),
                  offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION));
        EXPECT_EQ(urb->UrbSelectInterface.Interface.InterfaceNumber, 1);
        EXPECT_EQ(urb->UrbSelectInterface.Interface.AlternateSetting, 2);
    }
}

TEST(RequestSizes, SelectConfigurationCountsEveryRecordWithItsPipes)
{
    const SIZE_T t0 = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    // The structure already contains one record with one pipe, so this request needs nothing on
    // top of it.
    EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 1), sizeof(struct _URB_SELECT_CONFIGURATION));
    EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 0), t0 + 2 * GET_USBD_INTERFACE_SIZE(0));
    // The macro only knows the totals, 3 interfaces and 5 pipes. Spreading them as 0, 2 and 3
    // gives the same sum, because a record's size grows by a fixed amount per pipe.
    EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 5),
              t0 + GET_USBD_INTERFACE_SIZE(0) + GET_USBD_INTERFACE_SIZE(2) + GET_USBD_INTERFACE_SIZE(3));
}

TEST(RequestSizes, IsochronousBlockHasRoomForItsPackets)
{
    // Checks for "at least" rather than "equal", because the structure already has a packet
    // descriptor of its own and the macro adds the requested number on top.
    for (ULONG packets = 1; packets <= 40; ++packets)
        EXPECT_GE(GET_ISO_URB_SIZE(packets),
                  offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
    // A packet descriptor takes 12 bytes, so going from 0 to 40 packets adds 480.
    EXPECT_EQ(GET_ISO_URB_SIZE(40) - GET_ISO_URB_SIZE(0), 40 * 12u);
    EXPECT_EQ(GET_ISO_URB_SIZE(0), sizeof(struct _URB_ISOCH_TRANSFER));
}

TEST(RequestSizes, GetDescriptorRequestPutsTypeAndIndexApart)
{
    URB urb{};
    UCHAR buffer[18];
    // In the setup packet USB joins both values in one word, 0x0302 for string descriptor 2, the
    // type being 3. The request keeps them in separate fields, and swapping the two arguments
    // would show in the checks below.
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, 2,
                                 0x0409, buffer, nullptr, sizeof(buffer), nullptr);
    EXPECT_EQ(urb.UrbHeader.Function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(urb.UrbHeader.Length, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    EXPECT_EQ(urb.UrbControlDescriptorRequest.DescriptorType, USB_STRING_DESCRIPTOR_TYPE);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.Index, 2);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.LanguageId, 0x0409);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBuffer, buffer);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, sizeof(buffer));
}

// --- The bus interface through Plug and Play -------------------------------------------

struct Bus
{
    // Counts the holders of the interface. It goes up when the interface is handed out and must be
    // back at 0 once the caller has released it.
    LONG references = 0;
    // A value with the top bit set, so a frame number that was narrowed on its way to the caller
    // would not compare equal.
    ULONG frame = 0xFFFFFFF0;

    // These functions are static because the interface is a table of plain function pointers: the
    // object they work on arrives as the context, the BusContext stored in the record.
    static VOID Reference(PVOID context) { InterlockedIncrement(&static_cast<Bus*>(context)->references); }
    static VOID Dereference(PVOID context) { InterlockedDecrement(&static_cast<Bus*>(context)->references); }
    static NTSTATUS QueryBusTime(PVOID context, PULONG frame)
    {
        *frame = static_cast<Bus*>(context)->frame;
        return STATUS_SUCCESS;
    }
    static BOOLEAN IsDeviceHighSpeed(PVOID) { return TRUE; }
};

// Sends the query for the USB bus interface to the top of a device stack and waits for the answer.
// The record belongs to the caller, and the responding driver writes to it directly, so it must
// stay valid until this function returns.
NTSTATUS QueryBusInterface(PDEVICE_OBJECT device, USB_BUS_INTERFACE_USBDI_V1* record)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The I/O manager frees an IRP built this way when it completes, so irp must not be used after
    // IoCallDriver. Completion also fills iosb and sets the event, both on this stack frame, which
    // is why a pending request has to be waited for before returning.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &event, &iosb);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Plug and Play requests start out with this status. Drivers that do not know a request leave
    // it as it is, so the sender can tell "nobody answered" from a real result.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The parameters go into the next stack location, the one the called driver will see as its
    // current one.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    // Tells the responder how much memory it may fill; the handler in the test below checks it
    // before writing.
    next->Parameters.QueryInterface.Size = sizeof(*record);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(record);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING)
    {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        // STATUS_PENDING only says that the request is still under way. The final result is in
        // iosb, which is filled in by the time the event is set.
        status = iosb.Status;
    }
    return status;
}

TEST(BusInterface, ThePhysicalDeviceFillsTheRecordAndOthersLeaveNotSupported)
{
    sim::Machine machine;
    test::FakeDriver driver;
    Bus bus;
    // Plays the physical device at the bottom of the stack: it fills the caller's record for a
    // query it recognizes and completes anything else unchanged.
    PDEVICE_OBJECT pdo = driver.AddDevice([&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        NTSTATUS status = irp->IoStatus.Status;
        // The order of the tests matters. Parameters is a union, so its QueryInterface part has a
        // meaning only once the major and minor function have matched, and && stops before reading
        // it otherwise. Version and size come before the cast below, which assumes room for a full
        // version 1 record.
        if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_QUERY_INTERFACE &&
            *location->Parameters.QueryInterface.InterfaceType == USB_BUS_INTERFACE_USBDI_GUID &&
            location->Parameters.QueryInterface.Version == USB_BUSIF_USBDI_VERSION_1 &&
            location->Parameters.QueryInterface.Size >= sizeof(USB_BUS_INTERFACE_USBDI_V1))
        {
            auto* answer = reinterpret_cast<USB_BUS_INTERFACE_USBDI_V1*>(location->Parameters.QueryInterface.Interface);
            *answer = {};
            answer->Size = sizeof(*answer);
            answer->Version = USB_BUSIF_USBDI_VERSION_1;
            answer->BusContext = &bus;
            answer->InterfaceReference = Bus::Reference;
            answer->InterfaceDereference = Bus::Dereference;
            answer->QueryBusTime = Bus::QueryBusTime;
            answer->IsDeviceHighSpeed = Bus::IsDeviceHighSpeed;
            // The responder takes the first reference on the caller's behalf before the request
            // completes, so the interface is already held when the caller sees it. The caller
            // gives it back through InterfaceDereference.
            Bus::Reference(&bus);
            status = STATUS_SUCCESS;
        }
        // A physical device completes what it does not know with the status it came with.
        return test::Complete(irp, status);
    });
    // Sits above the physical device. The query is sent to the filter, so a successful answer also
    // shows that the request travelled down the stack to the device that knows the interface.
    PDEVICE_OBJECT filter = driver.AddDevice(test::PassDown, pdo);

    USB_BUS_INTERFACE_USBDI_V1 record{};
    ASSERT_EQ(QueryBusInterface(filter, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.BusContext, &bus);
    EXPECT_EQ(bus.references, 1);
    ULONG frame = 0;
    // From here on the caller talks to the bus by direct calls through the table, without an IRP;
    // passing BusContext is what connects each call to the Bus object.
    ASSERT_EQ(record.QueryBusTime(record.BusContext, &frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, 0xFFFFFFF0u);
    EXPECT_TRUE(record.IsDeviceHighSpeed(record.BusContext));
    record.InterfaceDereference(record.BusContext);
    EXPECT_EQ(bus.references, 0);

    // A device that does not know the interface: the preset status comes back.
    PDEVICE_OBJECT other =
        driver.AddDevice([](PDEVICE_OBJECT, PIRP irp) { return test::Complete(irp, irp->IoStatus.Status); });
    USB_BUS_INTERFACE_USBDI_V1 none{};
    EXPECT_EQ(QueryBusInterface(other, &none), STATUS_NOT_SUPPORTED);
    // The record was zeroed by the caller and no one has written to it, so a refused query leaves
    // no half-filled table behind.
    EXPECT_EQ(none.BusContext, nullptr);
    // Both queries have completed, so the IRPs built for them must have gone back to the pool.
    EXPECT_EQ(Pool::Get().StatsFor(platform::km::kIrpTag).LiveBlocks, 0u);
}

} // namespace
