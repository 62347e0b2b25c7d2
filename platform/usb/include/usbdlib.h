// The USB driver library: descriptor parsing, the select-configuration request, and the
// macros that size and build request blocks.
#pragma once

#include <usb.h>

// One interface to configure: the client sets InterfaceDescriptor (a NULL one ends a list);
// USBD_CreateConfigurationRequestEx sets Interface to its record inside the request.
typedef struct _USBD_INTERFACE_LIST_ENTRY
{
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// Bytes of an interface record with numEndpoints pipes.
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                                                          \
    (sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (SIZE_T)(numEndpoints) -                     \
     sizeof(USBD_PIPE_INFORMATION))
// Bytes of a select-interface block whose interface has totalPipes pipes (0 included).
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes)                                                                  \
    (sizeof(struct _URB_SELECT_INTERFACE) - sizeof(USBD_PIPE_INFORMATION) +                                            \
     (SIZE_T)(totalPipes) * sizeof(USBD_PIPE_INFORMATION))
// Bytes of a select-configuration block of totalInterfaces records with totalPipes pipes in all.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                                             \
    (sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION) +                                   \
     (SIZE_T)(totalInterfaces) * (sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION)) +                \
     (SIZE_T)(totalPipes) * sizeof(USBD_PIPE_INFORMATION))
// Bytes of an isochronous block with room for n packets.
#define GET_ISO_URB_SIZE(n) (sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (n))

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer,         \
                                     transferBufferMDL, transferBufferLength, link)                                    \
    do                                                                                                                 \
    {                                                                                                                  \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                           \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                                    \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                              \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                                    \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                          \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                                          \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                                  \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                                  \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                           \
    } while (0)

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL,             \
                                               transferBufferLength, transferFlags, link)                              \
    do                                                                                                                 \
    {                                                                                                                  \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                                           \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                                    \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                                   \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                               \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                                     \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                                           \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                             \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                            \
    } while (0)

#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, index, transferBuffer,    \
                              transferBufferMDL, transferBufferLength, link)                                           \
    do                                                                                                                 \
    {                                                                                                                  \
        (urb)->UrbHeader.Function = (cmd);                                                                             \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                                    \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);                             \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                                   \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                                         \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);                                  \
        (urb)->UrbControlVendorClassRequest.Request = (request);                                                       \
        (urb)->UrbControlVendorClassRequest.Value = (value);                                                           \
        (urb)->UrbControlVendorClassRequest.Index = (index);                                                           \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                                           \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                                          \
    } while (0)

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)                                       \
    do                                                                                                                 \
    {                                                                                                                  \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                                                 \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                                    \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor);                             \
    } while (0)

// length: GET_SELECT_INTERFACE_REQUEST_SIZE of the interface's pipes; the interface record
// gets the rest of the block as its Length.
#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, alternateSetting)            \
    do                                                                                                                 \
    {                                                                                                                  \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                                                     \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                                    \
        (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);                                     \
        (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);                                       \
        (urb)->UrbSelectInterface.Interface.Length =                                                                   \
            (USHORT)((length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE));                       \
        (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);                                         \
    } while (0)

// IRQL <= DISPATCH_LEVEL. The first descriptor of DescriptorType at or after StartPosition in
// the TotalLength bytes at DescriptorBuffer, walking by each descriptor's bLength; NULL when
// there is none. A bLength of 0 ends the walk, and so do fewer than 2 bytes left. The
// descriptor found may be shorter than its type's structure, or run past the end of the
// buffer: the caller checks its bLength against what it needs and against its end address.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

// IRQL <= DISPATCH_LEVEL. The first interface descriptor at or after StartPosition, within
// ConfigurationDescriptor's wTotalLength bytes, that matches every argument that is not -1.
// An interface descriptor whose fields up to bInterfaceProtocol lie past wTotalLength is
// never matched. NULL when none matches.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);

// IRQL <= DISPATCH_LEVEL. A zeroed URB_FUNCTION_SELECT_CONFIGURATION block for
// ConfigurationDescriptor with one interface record per list entry up to the first entry
// whose InterfaceDescriptor is NULL, in list order: Length GET_USBD_INTERFACE_SIZE of its
// bNumEndpoints, InterfaceNumber and AlternateSetting from its descriptor, NumberOfPipes
// bNumEndpoints, each pipe's MaximumTransferSize USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE; each
// entry's Interface points at its record. Hdr.Length is the block's size (the records
// follow one another). The block is non-paged pool under the tag "USBD" (counted and
// injectable); the caller frees it with ExFreePool. NULL when it cannot be had.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList,
                                       platform::SourceLocation Caller = platform::SourceLocation::current());

#if defined(__i386__)
// The block sizes the driver builds on.
static_assert(GET_ISO_URB_SIZE(40) == 576);
static_assert(GET_ISO_URB_SIZE(1) == 96 + 12);
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(0) == 36 && GET_SELECT_INTERFACE_REQUEST_SIZE(2) == 76);
static_assert(GET_USBD_INTERFACE_SIZE(2) == GET_SELECT_INTERFACE_REQUEST_SIZE(2) - 20);
static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 8);
#endif
