// Basic types of the Windows kernel, LLP64: LONG and ULONG are 32 bits on every target,
// pointers and the _PTR types are native. WCHAR is a 16-bit UTF-16 unit, never wchar_t.
#pragma once

#include <cstddef>
#include <cstdint>

#define VOID void
#ifndef NULL
#define NULL nullptr
#endif
#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define FASTCALL
#define FORCEINLINE               inline
#define UNREFERENCED_PARAMETER(p) ((void)(p))

typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t SIZE_T;
typedef intptr_t SSIZE_T;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint32_t ULONG32;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
// One byte wide, so storing a wider flag value keeps only its low byte: 0x100 becomes FALSE.
// Compare with zero before assigning a masked value.
typedef UCHAR BOOLEAN;
typedef char16_t WCHAR;
// Signed on purpose for NT_SUCCESS: the top severity bit is the sign bit.
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;
typedef ULONG_PTR KAFFINITY;
typedef PVOID HANDLE;

typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef SHORT* PSHORT;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef ULONGLONG* PULONGLONG;
typedef LONGLONG* PLONGLONG;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef BOOLEAN* PBOOLEAN;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* PCWCH;
typedef HANDLE* PHANDLE;
typedef NTSTATUS* PNTSTATUS;
typedef ACCESS_MASK* PACCESS_MASK;

#define TRUE  1
#define FALSE 0

// Success and informational codes pass, warnings and errors do not: 0x00000103 is positive, while
// 0x80000005 and 0xC0000001 are negative.
#define NT_SUCCESS(Status)     (((NTSTATUS)(Status)) >= 0)
// The top two bits hold the severity. The cast to ULONG comes first so that the shift brings in
// zeros and not copies of the sign bit; 0x80000005 >> 30 is 2, a warning.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status)     ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status)       ((((ULONG)(Status)) >> 30) == 3)

// The unnamed struct and u overlay the same eight bytes as QuadPart. LowPart comes first, which
// matches a little-endian target: QuadPart -2 reads as LowPart 0xFFFFFFFE and HighPart -1.
typedef union _LARGE_INTEGER {
    struct
    {
        ULONG LowPart;
        LONG HighPart;
    };
    struct
    {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct
    {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct
    {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Serves both as list head and as a link embedded in a larger record. Lists are circular, so an
// empty head points to itself and unlinking needs no null checks.
typedef struct _LIST_ENTRY
{
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY
{
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// Counted UTF-16 string: Length and MaximumLength are in bytes and never count a terminator.
typedef struct _UNICODE_STRING
{
    // Divide by sizeof(WCHAR) to get the number of units: "abc" has Length 6. The buffer need not
    // be terminated, so code must not rely on a zero after it.
    USHORT Length;
    // Capacity of Buffer in bytes. As a 16-bit field it limits a string to 32767 whole units.
    USHORT MaximumLength;
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING
{
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

// The fields add up to 16 bytes (4 + 2 + 2 + 8) with no padding between them.
typedef struct _GUID
{
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;

inline bool operator==(const GUID& a, const GUID& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}
// Takes GUID values or references, not pointers: two pointers would compile but compare addresses.
#define IsEqualGUID(a, b) ((a) == (b))

// Expands to a temporary GUID expression and declares no variable, so it can be used as an
// initialiser or an argument.
#define DEFINE_GUID_VALUE(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                                   \
    GUID                                                                                                               \
    {                                                                                                                  \
        l, w1, w2,                                                                                                     \
        {                                                                                                              \
            b1, b2, b3, b4, b5, b6, b7, b8                                                                             \
        }                                                                                                              \
    }

#define FIELD_OFFSET(type, field)               ((LONG)offsetof(type, field))
// The null pointer is never dereferenced, because sizeof does not evaluate its operand.
#define RTL_FIELD_SIZE(type, field)             (sizeof(((type*)0)->field))
// Valid for real arrays only. A pointer also compiles but gives a wrong count, such as 8 / 4 = 2
// for a 64-bit pointer to ULONG.
#define RTL_NUMBER_OF(a)                        (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a)                            RTL_NUMBER_OF(a)
// Steps back from a field to the start of its record; the PCHAR cast makes the subtraction count
// bytes. The address must really be that field of that type, as nothing checks it. ThreadMain uses
// it to get from a list entry to its KDPC.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address)-offsetof(type, field)))
// The alignment must be a power of two, or the mask is meaningless. For 13 and 8: 13 + 7 = 20, and
// clearing the low three bits gives 16. A length near the top of the range wraps to a small
// result.
#define ALIGN_UP_BY(length, alignment)          (((ULONG_PTR)(length) + (alignment)-1) & ~((ULONG_PTR)(alignment)-1))
// Clears the low bits, so 13 aligned to 8 gives 8. The alignment is widened before the complement
// so that the mask keeps the upper half of a 64-bit value.
#define ALIGN_DOWN_BY(length, alignment)        ((ULONG_PTR)(length) & ~((ULONG_PTR)(alignment)-1))

#define MAXULONG  0xFFFFFFFFu
#define MAXLONG   0x7FFFFFFF
#define MAXUSHORT 0xFFFF
#define MAXUCHAR  0xFF

typedef struct _OBJECT_ATTRIBUTES
{
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define OBJ_INHERIT          0x00000002L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF           0x00000080L
#define OBJ_KERNEL_HANDLE    0x00000200L

// Attributes come before the root directory in the argument list, unlike in the struct. The
// pointer argument is evaluated once per field, so it must have no side effects. The do/while
// wrapper makes the macro a single statement, usable in an unbraced if.
#define InitializeObjectAttributes(p, n, a, r, s)                                                                      \
    do                                                                                                                 \
    {                                                                                                                  \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                                       \
        (p)->RootDirectory = (r);                                                                                      \
        (p)->Attributes = (a);                                                                                         \
        (p)->ObjectName = (n);                                                                                         \
        (p)->SecurityDescriptor = (s);                                                                                 \
        (p)->SecurityQualityOfService = NULL;                                                                          \
    } while (0)

// Access rights shared by every object type.
#define DELETE                   0x00010000L
#define READ_CONTROL             0x00020000L
#define WRITE_DAC                0x00040000L
#define WRITE_OWNER              0x00080000L
#define SYNCHRONIZE              0x00100000L
// The union of the four rights from DELETE to WRITE_OWNER: 0x10000 + 0x20000 + 0x40000 + 0x80000.
// SYNCHRONIZE is not in it; STANDARD_RIGHTS_ALL adds that bit.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ     READ_CONTROL
#define STANDARD_RIGHTS_WRITE    READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE  READ_CONTROL
#define STANDARD_RIGHTS_ALL      0x001F0000L
#define MAXIMUM_ALLOWED          0x02000000L
#define GENERIC_READ             0x80000000L
#define GENERIC_WRITE            0x40000000L
#define GENERIC_EXECUTE          0x20000000L
#define GENERIC_ALL              0x10000000L

// Gives, for one object type, the specific rights that replace each GENERIC_ bit in a requested
// access mask.
typedef struct _GENERIC_MAPPING
{
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;
