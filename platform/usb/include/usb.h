// USB request blocks (URBs): what a client driver hands the USB bus driver in
// IOCTL_INTERNAL_USB_SUBMIT_URB (Parameters.Others.Argument1 of the request). The block
// stays the client's: it must stay valid, and untouched, until the request completes.
// The bus writes its outcome back into the block: Hdr.Status, TransferBufferLength (bytes
// transferred), and for isochronous transfers StartFrame, ErrorCount and each packet's
// Status (and, on input, Length).
//
// Layouts are the target's natural ones (no packing); the sizes the 32-bit target fixes are
// asserted at the end.
#pragma once

#include <wdm.h>
#include <usb100.h>

typedef LONG USBD_STATUS;
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// Success (>= 0), pending (01 in bits 31-30) and error (1 in bit 31; 11: the endpoint halted).
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status)   ((USBD_STATUS)(Status) < 0)
#define USBD_HALTED(Status)  ((ULONG)(Status) >> 30 == 3)

#define USBD_STATUS_SUCCESS                ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING                ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_CRC                    ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF                ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH   ((USBD_STATUS)0xC0000003L)
#define USBD_STATUS_STALL_PID              ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING     ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE      ((USBD_STATUS)0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID         ((USBD_STATUS)0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN           ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN          ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN         ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN        ((USBD_STATUS)0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED           ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_FIFO                   ((USBD_STATUS)0xC0000010L)
#define USBD_STATUS_XACT_ERROR             ((USBD_STATUS)0xC0000011L)
#define USBD_STATUS_BABBLE_DETECTED        ((USBD_STATUS)0xC0000012L)
#define USBD_STATUS_DATA_BUFFER_ERROR      ((USBD_STATUS)0xC0000013L)
#define USBD_STATUS_ENDPOINT_HALTED        ((USBD_STATUS)0xC0000030L)
#define USBD_STATUS_INVALID_URB_FUNCTION   ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER      ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY             ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_REQUEST_FAILED         ((USBD_STATUS)0x80000500L)
#define USBD_STATUS_INVALID_PIPE_HANDLE    ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH           ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR      ((USBD_STATUS)0x80000800L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER   ((USBD_STATUS)0x80000900L)
#define USBD_STATUS_BAD_START_FRAME        ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED   ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_NOT_SUPPORTED          ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED      ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL       ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND    ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_TIMEOUT                ((USBD_STATUS)0xC0006000L)
#define USBD_STATUS_DEVICE_GONE            ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_CANCELED               ((USBD_STATUS)0xC0010000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW ((USBD_STATUS)0xC0020000L)
#define USBD_STATUS_ISO_TD_ERROR           ((USBD_STATUS)0xC0030000L)
#define USBD_STATUS_ISO_NA_LATE_USBPORT    ((USBD_STATUS)0xC0040000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE  ((USBD_STATUS)0xC0050000L)
#define USBD_STATUS_BAD_DESCRIPTOR         ((USBD_STATUS)0xC0100000L)

// URB functions (Hdr.Function).
#define URB_FUNCTION_SELECT_CONFIGURATION            0x0000
#define URB_FUNCTION_SELECT_INTERFACE                0x0001
#define URB_FUNCTION_ABORT_PIPE                      0x0002
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER        0x0007
#define URB_FUNCTION_CONTROL_TRANSFER                0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER      0x0009
#define URB_FUNCTION_ISOCH_TRANSFER                  0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      0x000B
#define URB_FUNCTION_VENDOR_DEVICE                   0x0017
#define URB_FUNCTION_VENDOR_INTERFACE                0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT                 0x0019
#define URB_FUNCTION_CLASS_DEVICE                    0x001A
#define URB_FUNCTION_CLASS_INTERFACE                 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT                  0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_RESET_PIPE                      URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
#define URB_FUNCTION_CLASS_OTHER                     0x001F
#define URB_FUNCTION_VENDOR_OTHER                    0x0020

// TransferFlags.
#define USBD_TRANSFER_DIRECTION_OUT  0
#define USBD_TRANSFER_DIRECTION_IN   1
#define USBD_SHORT_TRANSFER_OK       2 // a short input packet ends the transfer without an error
#define USBD_START_ISO_TRANSFER_ASAP 4 // isochronous: right after the pipe's last scheduled frame
#define USBD_DEFAULT_PIPE_TRANSFER   8
#define USBD_TRANSFER_DIRECTION(x)   ((x)&USBD_TRANSFER_DIRECTION_IN)

// An explicit StartFrame must lie within this many frames after the current one.
#define USBD_ISO_START_FRAME_RANGE 1024
// What USBD_CreateConfigurationRequestEx asks for each pipe.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE PAGE_SIZE

typedef enum _USBD_PIPE_TYPE
{
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

typedef struct _USBD_VERSION_INFORMATION
{
    ULONG USBDI_Version;
    ULONG Supported_USB_Version; // BCD
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

// One pipe of a selected interface, as the bus reports it. MaximumPacketSize is the bytes a
// packet may carry: on a high-speed isochronous pipe, bytes per microframe including the
// extra transactions. Interval is the endpoint's bInterval.
typedef struct _USBD_PIPE_INFORMATION
{
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize; // set by the client before the request
    ULONG PipeFlags;           // set by the client before the request
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// An interface and its pipes. Length counts the record and its NumberOfPipes pipes
// (GET_USBD_INTERFACE_SIZE). The client sets Length, InterfaceNumber and AlternateSetting
// (and each pipe's MaximumTransferSize and PipeFlags); the bus fills in the rest.
typedef struct _USBD_INTERFACE_INFORMATION
{
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

struct _URB_HEADER
{
    USHORT Length; // bytes of the whole block
    USHORT Function;
    USBD_STATUS Status; // set by the bus at completion
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// The host controller's own area inside a transfer block.
struct _URB_HCD_AREA
{
    PVOID Reserved8[8];
};

struct _URB_SELECT_INTERFACE
{
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface; // with room for all its pipes
};

// Interface records follow one another, each Interface.Length bytes long.
struct _URB_SELECT_CONFIGURATION
{
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor; // NULL: unconfigure the device
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;         // set by the bus
    USBD_INTERFACE_INFORMATION Interface;
};

// URB_FUNCTION_ABORT_PIPE and URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL.
struct _URB_PIPE_REQUEST
{
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER
{
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST
{
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength; // bytes asked for; the bus writes the bytes returned
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

// URB_FUNCTION_CLASS_* and URB_FUNCTION_VENDOR_*: the setup packet's recipient and type come
// from the function, its direction from TransferFlags.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST
{
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER
{
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

// One isochronous packet: Offset into the transfer buffer, Length in bytes (output: set by
// the client; input: set by the bus to the bytes received), Status set by the bus.
typedef struct _USBD_ISO_PACKET_DESCRIPTOR
{
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// NumberOfPackets packets, one per (micro)frame from StartFrame; a block of n packets takes
// GET_ISO_URB_SIZE(n) bytes.
struct _URB_ISOCH_TRANSFER
{
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame; // with USBD_START_ISO_TRANSFER_ASAP: written by the bus
    ULONG NumberOfPackets;
    ULONG ErrorCount; // packets that failed, written by the bus
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

typedef struct _URB
{
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    };
} URB, *PURB;

static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);

#if defined(__i386__)
// The target's sizes, which the driver's pools and request sizes are built on.
static_assert(sizeof(struct _URB_HEADER) == 16);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 36);
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 56);
static_assert(offsetof(struct _URB_SELECT_INTERFACE, Interface) == 20);
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 60);
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == 24);
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 24);
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 80);
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 80);
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 72);
static_assert(sizeof(struct _URB_ISOCH_TRANSFER) == 96);
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) == 84);
#endif
