// Kernel Streaming: the structures, constants and GUIDs that the kernel-mode driver and the
// user-mode client share. Only what the system uses. Layouts are the target's: the data format
// header is 64 bytes and 8-byte aligned (its Alignment member), so a structure that embeds one
// keeps that alignment on both bitnesses. Plain data: any IRQL.
#pragma once

#include <ntdef.h>

// ---------------------------------------------------------------------------------------
// Identifiers: a property, method or event is named by its set and its id within the set.
typedef union _KSIDENTIFIER {
    struct
    {
        GUID Set;
        ULONG Id;
        ULONG Flags;
    };
    LONGLONG Alignment;
} KSIDENTIFIER, *PKSIDENTIFIER;
static_assert(sizeof(KSIDENTIFIER) == 24);

typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE, KSPIN_MEDIUM, *PKSPIN_MEDIUM;

// KSPROPERTY::Flags: the verb of a property request.
#define KSPROPERTY_TYPE_GET          0x00000001
#define KSPROPERTY_TYPE_SET          0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT   0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_TOPOLOGY     0x10000000

// The I/O control that carries a property request to a filter or pin (METHOD_NEITHER: the
// input buffer holds the request, the output buffer the value). CTL_CODE comes from <wdm.h>
// in kernel mode and <winioctl.h> in user mode.
#define IOCTL_KS_PROPERTY CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)

// A node property: the property followed by the node id it addresses.
typedef struct _KSP_NODE
{
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSP_NODE, *PKSP_NODE;
static_assert(sizeof(KSP_NODE) == 32);
// The same record, under the name user mode's node requests use.
typedef KSP_NODE KSNODEPROPERTY, *PKSNODEPROPERTY;

// A pin property of a filter: the property followed by the pin id it addresses.
typedef struct _KSP_PIN
{
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
} KSP_PIN, *PKSP_PIN;
static_assert(sizeof(KSP_PIN) == 32);

// The answer to a basic-support request: access flags, the property's value type and the
// description's size (the member list that may follow is not used here).
typedef struct _KSPROPERTY_DESCRIPTION
{
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

// The member list of a basic-support answer: after the description, one header per list, then
// MembersCount entries of MembersSize bytes each.
typedef struct
{
    ULONG MembersFlags; // KSPROPERTY_MEMBER_*: the kind of the entries
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags; // KSPROPERTY_MEMBER_FLAG_*
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);

#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
// The entries of a list are per channel: entry c describes channel c.
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002

typedef union {
    struct
    {
        LONG SignedMinimum;
        LONG SignedMaximum;
    };
    struct
    {
        ULONG UnsignedMinimum;
        ULONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

// One stepped range: values from the minimum to the maximum in steps of SteppingDelta.
typedef struct
{
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

// A variable-length answer: Size bytes in all (this header included), holding Count items.
typedef struct
{
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);

// ---------------------------------------------------------------------------------------
// Data formats and ranges.

// A data format, or (as KSDATARANGE) a range of them. FormatSize is the byte count of the whole
// structure this header begins, the header included; the three GUIDs name the major format,
// subformat and specifier (the layout of what follows the header).
typedef union _KSDATAFORMAT {
    struct
    {
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

static_assert(sizeof(KSDATAFORMAT) == 64 && alignof(KSDATAFORMAT) == 8);
static_assert(FIELD_OFFSET(KSDATAFORMAT, MajorFormat) == 16 && FIELD_OFFSET(KSDATAFORMAT, Specifier) == 48);

// KSDATARANGE::Flags: the range is followed, in a pin's range array, by a PKSATTRIBUTE_LIST
// (an attribute list, not one more range).
#define KSDATARANGE_BIT_ATTRIBUTES          1
#define KSDATARANGE_ATTRIBUTES              (1 << KSDATARANGE_BIT_ATTRIBUTES)
#define KSDATARANGE_BIT_REQUIRED_ATTRIBUTES 2
#define KSDATARANGE_REQUIRED_ATTRIBUTES     (1 << KSDATARANGE_BIT_REQUIRED_ATTRIBUTES)

typedef struct _KSATTRIBUTE
{
    ULONG Size; // bytes of the attribute, this header included
    ULONG Flags;
    GUID Attribute;
} KSATTRIBUTE, *PKSATTRIBUTE;
static_assert(sizeof(KSATTRIBUTE) == 24);

typedef struct _KSATTRIBUTE_LIST
{
    ULONG Count;
    PKSATTRIBUTE* Attributes; // Count pointers
} KSATTRIBUTE_LIST, *PKSATTRIBUTE_LIST;

// ---------------------------------------------------------------------------------------
// Pins.
typedef enum _KSPIN_DATAFLOW
{
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT = 2,
} KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;

typedef enum _KSPIN_COMMUNICATION
{
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4,
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;

// What a filter says of one pin factory. DataRanges holds DataRangesCount entries; an entry
// after a range flagged KSDATARANGE_ATTRIBUTES is that range's PKSATTRIBUTE_LIST and is
// counted in DataRangesCount too.
typedef struct _KSPIN_DESCRIPTOR
{
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    union {
        LONGLONG Reserved;
        struct
        {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;
#if defined(__i386__)
static_assert(sizeof(KSPIN_DESCRIPTOR) == 48);
#endif

#define KSINTERFACE_STANDARD_STREAMING 0

// Stream states, in the order a pin passes through them when it starts.
typedef enum _KSSTATE
{
    KSSTATE_STOP = 0,
    KSSTATE_ACQUIRE = 1,
    KSSTATE_PAUSE = 2,
    KSSTATE_RUN = 3,
} KSSTATE, *PKSSTATE;

// ---------------------------------------------------------------------------------------
// GUIDs of the framework.
inline constexpr GUID KSINTERFACESETID_Standard =
    DEFINE_GUID_VALUE(0x1A8766A0, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
inline constexpr GUID KSMEDIUMSETID_Standard =
    DEFINE_GUID_VALUE(0x4747B320, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);

// The value-type set of a basic-support answer: PropTypeSet.Id is then a variant type (VT_I4 3,
// VT_BOOL 11).
inline constexpr GUID KSPROPTYPESETID_General =
    DEFINE_GUID_VALUE(0x97E99BA0, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);

inline constexpr GUID KSPROPSETID_General =
    DEFINE_GUID_VALUE(0x1464EDA5, 0x6A8F, 0x11D1, 0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
#define KSPROPERTY_GENERAL_COMPONENTID 0

inline constexpr GUID KSPROPSETID_Pin =
    DEFINE_GUID_VALUE(0x8C134960, 0x51AD, 0x11CF, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00);
typedef enum
{
    KSPROPERTY_PIN_CINSTANCES = 0,
    KSPROPERTY_PIN_CTYPES = 1,
    KSPROPERTY_PIN_DATAFLOW = 2,
    KSPROPERTY_PIN_DATARANGES = 3,
    KSPROPERTY_PIN_DATAINTERSECTION = 4,
    KSPROPERTY_PIN_INTERFACES = 5,
    KSPROPERTY_PIN_MEDIUMS = 6,
    KSPROPERTY_PIN_COMMUNICATION = 7,
    KSPROPERTY_PIN_GLOBALCINSTANCES = 8,
    KSPROPERTY_PIN_NECESSARYINSTANCES = 9,
    KSPROPERTY_PIN_PHYSICALCONNECTION = 10,
    KSPROPERTY_PIN_CATEGORY = 11,
    KSPROPERTY_PIN_NAME = 12,
    KSPROPERTY_PIN_CONSTRAINEDDATARANGES = 13,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14,
} KSPROPERTY_PIN;

inline constexpr GUID KSPROPSETID_Connection =
    DEFINE_GUID_VALUE(0x1D58C920, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
#define KSPROPERTY_CONNECTION_STATE      0
#define KSPROPERTY_CONNECTION_DATAFORMAT 2

// The answer to KSPROPERTY_PIN_CINSTANCES and KSPROPERTY_PIN_GLOBALCINSTANCES.
typedef struct
{
    ULONG PossibleCount;
    ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;
static_assert(sizeof(KSPIN_CINSTANCES) == 8);

// ---------------------------------------------------------------------------------------
// Pin creation: a create request on a filter names KSNAME_Pin and carries a KSPIN_CONNECT
// followed by the data format (FormatSize bytes) the pin is to stream.
inline constexpr GUID KSNAME_Pin =
    DEFINE_GUID_VALUE(0x146F1A80, 0x4791, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);

#define KSMEDIUM_TYPE_ANYINSTANCE 0
#define KSPRIORITY_NORMAL         0x40000000

typedef struct
{
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;

typedef struct
{
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    HANDLE PinToHandle; // NULL: the pin is not connected to another filter's pin
    KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;
#if defined(__i386__)
static_assert(sizeof(KSPIN_CONNECT) == 64);
#endif

// ---- The Kernel Streaming user library (ksuser.dll), user mode only ----
#ifndef WINAPI
#define WINAPI
#endif
extern "C"
{
    // Opens a pin on the filter behind FilterHandle (a handle of the calling process): Connect
    // is a KSPIN_CONNECT followed by the pin's data format, whose FormatSize gives the block's
    // length (sizeof(KSPIN_CONNECT) + FormatSize). ERROR_SUCCESS with the pin's handle in
    // *ConnectionHandle, in the stop state; otherwise the Win32 error of the kernel's refusal
    // (STATUS_NO_MATCH gives ERROR_NO_MATCH, STATUS_INVALID_DEVICE_REQUEST ERROR_INVALID_FUNCTION,
    // ...). DesiredAccess: GENERIC_READ | GENERIC_WRITE as callers pass it. Bound at run time
    // from the module (GetProcAddress), as the real library is.
    DWORD WINAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                             PHANDLE ConnectionHandle);
}

inline constexpr GUID KSPROPSETID_Topology =
    DEFINE_GUID_VALUE(0x720D4AC0, 0x7533, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
#define KSPROPERTY_TOPOLOGY_NODES 1

inline constexpr GUID KSDATAFORMAT_TYPE_WILDCARD =
    DEFINE_GUID_VALUE(0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE =
    DEFINE_GUID_VALUE(0x0F6417D6, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
