/*
 * Builds USB request blocks, submits them to the simulated bus and records how they complete. A
 * test plugs a device, then configures it, which fills a map of pipes by endpoint address; NewIso
 * takes its pipe handle from that map, and SubmitIso sends the block through a Sent whose
 * completion routine stores the outcome and adds it to a shared log. The synchronous helpers wait
 * on an event instead and return only the final status. The fixture owns blocks and requests,
 * while the log holds bare pointers to them.
 */
#include "tests/sim/usb/bus_test_support.h"

#include "platform/km/dpc_queue.h"
#include "sim/devices/descriptor_builder.h"

#include <algorithm>
#include <cstring>

namespace bustest
{

using namespace sim::devices;

namespace
{

// True while this thread is inside the IoCallDriver of Sent::Send. A completion on another thread
// reads that thread's own copy, so insideCall tells an inline completion from a later one.
thread_local bool t_insideCall = false;

NTSTATUS RecordCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* sent = static_cast<Sent*>(context);
    sent->status = irp->IoStatus.Status;
    sent->usbdStatus = sent->urb != nullptr ? sent->urb->UrbHeader.Status : 0;
    sent->at = platform::Clock::Get().Now();
    sent->irql = KeGetCurrentIrql();
    sent->dpcThread = platform::km::CurrentDpcThread();
    sent->insideCall = t_insideCall;
    if (sent->log != nullptr)
        sent->order = sent->log->Append(sent);
    // Counted only after the fields above are written, because Done() looks at this counter: once
    // it returns true, the outcome can be read.
    sent->completions++;
    // The hook comes last so that it sees a full record and may call Send again on the same IRP.
    // The status returned below keeps the I/O manager from touching that IRP afterwards.
    if (sent->onComplete)
        sent->onComplete(*sent);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

std::shared_ptr<UsbDevice> MakeTestDevice(Speed speed)
{
    const uint8_t iso = EndpointAttributes(TransferType::Isochronous, SyncType::Async);
    ConfigurationBuilder configuration;
    configuration.Interface(0, 0, audio::kClassVendorSpecific, 0);
    configuration.Interface(0, 1, audio::kClassVendorSpecific, 1)
        .Add(EndpointDescriptor(kIn, iso, kInPacket, 1))
        .Add(EndpointDescriptor(kOut, iso, kOutPacket, 1));
    configuration.Interface(0, 2, audio::kClassVendorSpecific, 2)
        .Add(EndpointDescriptor(kIn, iso, kInPacket, 3))
        .Add(EndpointDescriptor(kOut, iso, kOutPacket, 4));
    // The 2 counts the transactions beyond the first, which makes three of 1024 bytes.
    configuration.Interface(0, 3, audio::kClassVendorSpecific, 3)
        .Add(EndpointDescriptor(kIn, iso, MaxPacketField(1024, 2), 1));
    DescriptorSet descriptors;
    descriptors.device = DeviceDescriptor({.bcdUSB = 0x0200, .idVendor = 0x7A1F, .idProduct = 0x0FF1, .iProduct = 1});
    descriptors.configurations.push_back(configuration.Build());
    descriptors.strings[0] = StringDescriptor0();
    // Index 1 is the one that iProduct names in the device descriptor.
    descriptors.strings[1] = StringDescriptor(u"bus test device");
    return std::make_shared<UsbDevice>(speed, std::move(descriptors), "test device");
}

// Storage is made of 64-bit words for alignment, with the size rounded up: 20 bytes would take (20
// + 7) / 8 = 3 words. The words start at zero, so fields not set here are zero. Packet offsets are
// multiples of the stride: at 196, packet 2 starts at 392.
IsoBlock::IsoBlock(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG bytes, ULONG stride, ULONG flags, ULONG startFrame)
    : storage((GET_ISO_URB_SIZE(packets) + 7) / 8), buffer(bytes, 0xAA)
{
    _URB_ISOCH_TRANSFER& transfer = Transfer();
    transfer.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
    transfer.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    transfer.PipeHandle = pipe;
    transfer.TransferFlags = flags;
    transfer.TransferBufferLength = bytes;
    transfer.TransferBuffer = bytes > 0 ? buffer.data() : nullptr;
    transfer.StartFrame = startFrame;
    transfer.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i)
    {
        transfer.IsoPacket[i].Offset = i * stride;
        transfer.IsoPacket[i].Length = 0xDEAD;
        transfer.IsoPacket[i].Status = 0x1234;
    }
}

// An empty buffer counts as untouched, and a write of the fill value 0xAA itself does not show.
bool IsoBlock::BufferUntouched() const
{
    return std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xAA; });
}

// The size must cover at least the URB header, since both assignments write into the storage.
Block::Block(USHORT function, size_t bytes) : storage((bytes + 7) / 8)
{
    Urb()->UrbHeader.Length = static_cast<USHORT>(bytes);
    Urb()->UrbHeader.Function = function;
}

// The IRP gets as many stack locations as the target needs and none for the sender, so the
// completion routine finds its Sent through the context pointer.
Sent::Sent(PDEVICE_OBJECT target_, PURB urb_, CompletionLog* log_)
    : target(target_), irp(IoAllocateIrp(target_->StackSize, FALSE)), urb(urb_), log(log_)
{
}

// The request must have completed by now, because its completion routine writes to this object and
// the IRP is freed here.
Sent::~Sent()
{
    if (irp != nullptr)
        IoFreeIrp(irp);
}

NTSTATUS Sent::Send()
{
    // Reuse resets the IRP, which is why the stack location and the completion routine are set up
    // again on each send.
    if (sentBefore)
        IoReuseIrp(irp, STATUS_SUCCESS);
    sentBefore = true;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, RecordCompletion, this, TRUE, TRUE, TRUE);
    // Counted before the call, because the request can complete before IoCallDriver returns.
    sends++;
    // The earlier value is restored instead of false, since a completion hook may send from inside
    // another Send: the inner call saves true and puts true back for the outer one.
    bool outer = t_insideCall;
    t_insideCall = true;
    NTSTATUS status = IoCallDriver(target, irp);
    t_insideCall = outer;
    return status;
}

int CompletionLog::Append(Sent* sent)
{
    std::lock_guard lock(m_lock);
    m_entries.push_back(sent);
    // The index is taken under the same lock as the insertion, so positions are unique and start
    // at 0.
    return static_cast<int>(m_entries.size() - 1);
}

// Returns a copy, so a test can walk it while further completions are appended. The pointers are
// valid only as long as their Sent objects.
std::vector<Sent*> CompletionLog::Entries()
{
    std::lock_guard lock(m_lock);
    return m_entries;
}

NTSTATUS SendSync(PDEVICE_OBJECT target, PURB urb)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, target, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(target, irp);
    // The event and the status block are on this stack, so a pending request has to be waited for.
    // The I/O manager frees the IRP at completion, hence the final status comes from iosb and not
    // from the IRP.
    if (status == STATUS_PENDING)
    {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

// Follows the same wait as SendSync, for control codes that carry no argument.
NTSTATUS SendIoctlSync(PDEVICE_OBJECT target, ULONG code)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, target, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING)
    {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

NTSTATUS QueryInterface(PDEVICE_OBJECT target, const GUID& type, USHORT size, USHORT version, PINTERFACE out)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, target, nullptr, 0, nullptr, &event, &iosb);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A Plug and Play request starts as not supported, so that this is the answer when no driver
    // handles it.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &type;
    next->Parameters.QueryInterface.Size = size;
    next->Parameters.QueryInterface.Version = version;
    next->Parameters.QueryInterface.Interface = out;
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING)
    {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

BusTest::BusTest(ULONG startFrame) : machine(sim::Machine::Options{.bus = {.startFrame = startFrame}}) {}

void BusTest::TearDown()
{
    // Anything still in flight completes here (and is reported); then the IRPs can go.
    Bus().Teardown();
    sent.clear();
}

PDEVICE_OBJECT BusTest::Plug(std::shared_ptr<UsbDevice> model)
{
    // The model is kept because Configure and SelectAlternate read its descriptors; Plug therefore
    // has to come before both.
    device = std::move(model);
    pdo = Bus().Plug(device);
    return pdo;
}

void BusTest::Configure()
{
    const Bytes& bytes = device->Descriptors().configurations.at(0);
    // The client's copy of the configuration, as read from the device.
    auto* descriptor =
        static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, bytes.size(), 'tsuB'));
    std::memcpy(descriptor, bytes.data(), bytes.size());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (LONG number = 0; number < descriptor->bNumInterfaces; ++number)
    {
        // Each interface is looked up at alternate 0, with -1 matching any class, subclass and
        // protocol. A number with no such descriptor is left out of the list.
        PUSB_INTERFACE_DESCRIPTOR found =
            USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, number, 0, -1, -1, -1);
        if (found != nullptr)
            list.push_back({found, nullptr});
    }
    // The null entry ends the list for USBD_CreateConfigurationRequestEx.
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(descriptor, list.data());
    ASSERT_NE(urb, nullptr);
    ASSERT_EQ(SendSync(pdo, urb), STATUS_SUCCESS);
    configuration = urb->UrbSelectConfiguration.ConfigurationHandle;
    // Building the request pointed each entry at its interface record inside the URB, where the
    // bus wrote the pipe handles. They are copied into the map before the URB is freed.
    for (const USBD_INTERFACE_LIST_ENTRY& entry : list)
    {
        if (entry.Interface == nullptr)
            continue;
        for (ULONG i = 0; i < entry.Interface->NumberOfPipes; ++i)
            pipes[entry.Interface->Pipes[i].EndpointAddress] = entry.Interface->Pipes[i];
    }
    ExFreePool(urb);
    ExFreePool(descriptor);
}

NTSTATUS BusTest::SelectAlternate(UCHAR interfaceNumber, UCHAR alternate)
{
    std::optional<InterfaceInfo> info = device->Interface(interfaceNumber, alternate);
    // An alternate the device lacks is still requested, sized for zero pipes, so a test can see
    // the bus's own answer.
    size_t count = info ? info->pipes.size() : 0;
    size_t bytes = GET_SELECT_INTERFACE_REQUEST_SIZE(count);
    Block block(URB_FUNCTION_SELECT_INTERFACE, bytes);
    UsbBuildSelectInterfaceRequest(block.Urb(), bytes, configuration, interfaceNumber, alternate);
    NTSTATUS status = SendSync(pdo, block.Urb());
    // A failure leaves the map as it was. On success entries are replaced by address and none is
    // removed: going from alternate 1 to 3 renews 0x82 and keeps the earlier entry for 0x01.
    if (NT_SUCCESS(status))
    {
        const USBD_INTERFACE_INFORMATION& record = block.Urb()->UrbSelectInterface.Interface;
        for (ULONG i = 0; i < record.NumberOfPipes; ++i)
            pipes[record.Pipes[i].EndpointAddress] = record.Pipes[i];
    }
    return status;
}

// Each request is allocated separately, so the reference and the completion context stay valid
// while the vector grows.
Sent& BusTest::NewSent(PURB urb)
{
    sent.push_back(std::make_unique<Sent>(pdo, urb, &log));
    return *sent.back();
}

// The address must already be in the pipe map, because Pipe uses at(), which throws for an unknown
// one.
IsoBlock& BusTest::NewIso(UCHAR address, ULONG packets, ULONG bytes, ULONG stride, ULONG flags, ULONG startFrame)
{
    blocks.push_back(std::make_unique<IsoBlock>(Pipe(address), packets, bytes, stride, flags, startFrame));
    return *blocks.back();
}

Sent& BusTest::SubmitIso(IsoBlock& block)
{
    Sent& request = NewSent(block.Urb());
    // A different status marks the test as failed but does not stop it, and the request is
    // returned either way.
    EXPECT_EQ(request.Send(), STATUS_PENDING);
    return request;
}

} // namespace bustest
