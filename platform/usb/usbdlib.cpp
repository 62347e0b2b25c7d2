// The USB driver library's routines. Descriptors come from the device, so every read here
// stays inside the bytes the caller says it holds; what a descriptor claims beyond that is
// for the caller to check.
#include "platform/usb/usbd.h"

#include "platform/km/kthread.h"
#include "platform/km/pool.h"

#include <usbdlib.h>

#include <cstring>

namespace
{

// Bytes of an interface descriptor up to and including bInterfaceProtocol.
constexpr ULONG kInterfaceMatchBytes = offsetof(USB_INTERFACE_DESCRIPTOR, bInterfaceProtocol) + 1;

// A wanted value of -1 matches whatever the byte holds. The byte widens to 0..255, so a real field
// value can never be mistaken for the wildcard.
bool Matches(LONG wanted, UCHAR value)
{
    return wanted == -1 || wanted == value;
}

} // namespace

// Walks the buffer from StartPosition, stepping by each descriptor's own bLength, and returns the
// first one whose type matches, StartPosition itself included. Only the two common header bytes of
// the result are known to lie inside TotalLength, so a caller must check the range before reading
// further fields.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType)
{
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "USBD_ParseDescriptors");
    auto* begin = static_cast<PUCHAR>(DescriptorBuffer);
    auto* position = static_cast<PUCHAR>(StartPosition);
    if (position < begin)
        return nullptr;
    // Offsets, not pointers, so that a bLength walking past the end cannot overflow.
    ULONG_PTR offset = static_cast<ULONG_PTR>(position - begin);
    // Both header bytes must fit before either is read. With TotalLength 32, a descriptor at
    // offset 30 is examined and one at offset 31 ends the walk.
    while (offset + sizeof(USB_COMMON_DESCRIPTOR) <= TotalLength)
    {
        auto* descriptor = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(begin + offset);
        // A zero length would leave the offset where it is and loop forever, so it ends the
        // search.
        if (descriptor->bLength == 0)
            return nullptr;
        if (descriptor->bDescriptorType == DescriptorType)
            return descriptor;
        offset += descriptor->bLength;
    }
    return nullptr;
}

// Repeats USBD_ParseDescriptors for interface descriptors until one meets all five criteria, each
// of which may be -1 for "any". Returns null when the walk runs out.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "USBD_ParseConfigurationDescriptorEx");
    auto* begin = reinterpret_cast<PUCHAR>(ConfigurationDescriptor);
    // The walk is bounded by the length the descriptor states about itself, so the caller must
    // really hold wTotalLength bytes.
    ULONG total = ConfigurationDescriptor->wTotalLength;
    PVOID start = StartPosition;
    for (;;)
    {
        PUSB_COMMON_DESCRIPTOR found = USBD_ParseDescriptors(begin, total, start, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (found == nullptr)
            return nullptr;
        auto* candidate = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(found);
        ULONG_PTR offset = reinterpret_cast<PUCHAR>(found) - begin;
        // The range test comes first because the search vouches for two bytes only. The match
        // needs eight: with a total of 32, an interface at offset 24 is compared, while one at 25
        // is passed over without reading its fields.
        if (offset + kInterfaceMatchBytes <= total && Matches(InterfaceNumber, candidate->bInterfaceNumber) &&
            Matches(AlternateSetting, candidate->bAlternateSetting) &&
            Matches(InterfaceClass, candidate->bInterfaceClass) &&
            Matches(InterfaceSubClass, candidate->bInterfaceSubClass) &&
            Matches(InterfaceProtocol, candidate->bInterfaceProtocol))
            return candidate;
        // Resumes just after the rejected descriptor. Its bLength is not zero, or the search would
        // not have returned it, so each round moves forward.
        start = reinterpret_cast<PUCHAR>(found) + found->bLength;
    }
}

// Builds one pool block holding the request header followed by a variable-size record for each
// listed interface. The first pass over the list sizes the block and the second fills it, so the
// list and its endpoint counts must not change in between. Returns null when the size does not fit
// or the allocation fails; otherwise the block passes to the caller.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList, platform::SourceLocation Caller)
{
    platform::km::RequireIrqlAtMost(DISPATCH_LEVEL, "USBD_CreateConfigurationRequestEx");
    SIZE_T bytes = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    // The list has no count: an entry with a null InterfaceDescriptor ends it, and must be present
    // even when no interface is listed.
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry)
        bytes += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
    // Hdr.Length is 16 bits.
    if (bytes > MAXUSHORT)
        return nullptr;
    auto* block =
        static_cast<PUCHAR>(platform::km::Pool::Get().Allocate(NonPagedPool, bytes, platform::usb::kUsbdTag, Caller));
    if (block == nullptr)
        return nullptr;
    std::memset(block, 0, bytes);
    auto* urb = reinterpret_cast<PURB>(block);
    urb->UrbHeader.Length = static_cast<USHORT>(bytes);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    // Only the pointer is stored, so the configuration descriptor must outlive the use of the
    // request.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
    SIZE_T offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry)
    {
        PUSB_INTERFACE_DESCRIPTOR descriptor = entry->InterfaceDescriptor;
        auto* record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(block + offset);
        SIZE_T recordBytes = GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints);
        // The narrowing loses nothing, since the sum of all records was checked against 16 bits
        // above.
        record->Length = static_cast<USHORT>(recordBytes);
        record->InterfaceNumber = descriptor->bInterfaceNumber;
        record->AlternateSetting = descriptor->bAlternateSetting;
        record->NumberOfPipes = descriptor->bNumEndpoints;
        for (ULONG i = 0; i < record->NumberOfPipes; ++i)
        {
            record->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            record->Pipes[i].PipeFlags = 0;
        }
        // Hands the caller a pointer into the block itself, through which the record can be read
        // or adjusted. It dies with the block.
        entry->Interface = record;
        offset += recordBytes;
    }
    return urb;
}
