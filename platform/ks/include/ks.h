// Kernel Streaming: the data format header that every format and data range of a pin begins
// with. Only what the system uses. Layouts are the target's: the header is 64 bytes and 8-byte
// aligned (its Alignment member), so a structure that embeds one keeps that alignment on both
// bitnesses. Plain data: any IRQL.
#pragma once

#include <ntdef.h>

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
