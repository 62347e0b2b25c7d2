// The driver's registry code: instance path, audio endpoint keys, the endpoint's stored rate
// and the hardware key's 32-bit values.
#include "endpoint_registry.h"

#include "driver_trace.h"
#include "pool_tags.h"

namespace
{

// The longest key name component (255 characters), in bytes.
constexpr USHORT MaxKeyNameBytes = 510;
// Room of the absolute paths built here: a key name the registry can hold, and a terminator.
constexpr USHORT PathBufferBytes = MaxKeyNameBytes + sizeof(WCHAR);
// The largest even length of a counted string.
constexpr ULONG MaxCountedBytes = 0xFFFE;
// The enumeration record of one subkey: its fixed part and the longest name, with room over.
constexpr ULONG SubkeyInformationBytes = 534;
// A format value's record: the fixed part, its name and a WAVEFORMATEXTENSIBLE with room over.
// A larger value is read into a buffer of the size the query asks for.
constexpr ULONG FormatInformationBytes = 574;
// The hardware key's value record beyond the name: the fixed part, alignment and 4 data bytes.
constexpr ULONG DwordInformationExtraBytes = 28;
// Room of the hardware identifier and the instance part while the instance path is built.
constexpr USHORT InstancePartBufferBytes = 400;
// A braced GUID as text and its terminator.
constexpr ULONG ContainerIdBufferBytes = 78;

constexpr ULONG ValueRecordFixedBytes = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
constexpr ULONG SubkeyRecordFixedBytes = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
constexpr ULONG NameRecordFixedBytes = FIELD_OFFSET(KEY_NAME_INFORMATION, Name);
static_assert(SubkeyInformationBytes >= SubkeyRecordFixedBytes + MaxKeyNameBytes);

// Byte offsets in a format value's data.
constexpr ULONG FormatSamplesPerSecOffset = 12;
constexpr ULONG FormatAvgBytesPerSecOffset = 16;
constexpr ULONG FormatBlockAlignOffset = 20;
static_assert(FormatBlockAlignOffset + sizeof(USHORT) == FormatValueMinimumBytes);

template <size_t N> UNICODE_STRING ConstantString(const WCHAR (&Text)[N])
{
    static_assert((N - 1) * sizeof(WCHAR) <= MaxCountedBytes);
    return UNICODE_STRING{USHORT((N - 1) * sizeof(WCHAR)), USHORT(N * sizeof(WCHAR)), const_cast<PWCH>(Text)};
}

const UNICODE_STRING EnumRoot = ConstantString(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum");
const UNICODE_STRING AudioEndpointRoot =
    ConstantString(u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio");
const UNICODE_STRING RenderKeyName = ConstantString(u"Render");
const UNICODE_STRING CaptureKeyName = ConstantString(u"Capture");
const UNICODE_STRING PropertiesKeyName = ConstantString(u"Properties");
const UNICODE_STRING ContainerIdValueName = ConstantString(u"ContainerID");
// The text naming the endpoint's device: "{n}." and its instance path.
const UNICODE_STRING EndpointDeviceValueName = ConstantString(u"{b3f8fa53-0004-438e-9003-51a46e139bfc},2");
// The endpoint's device format (read for the stored rate) and the other formats it keeps, in the
// order they are rewritten.
const UNICODE_STRING DeviceFormatValueName = ConstantString(u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0");
const UNICODE_STRING FormatValueNames[] = {
    DeviceFormatValueName,
    ConstantString(u"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0"),
    ConstantString(u"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},3"),
    ConstantString(u"{3d6e1656-2e50-4c4c-8d85-d0acae3c6c68},2"),
    ConstantString(u"{3d6e1656-2e50-4c4c-8d85-d0acae3c6c68},3"),
};

// The character at Index of a counted string, read byte-wise: value data handed over by the
// registry is not known to be aligned.
WCHAR CharAt(PCUNICODE_STRING String, ULONG Index)
{
    WCHAR c;
    RtlCopyMemory(&c, reinterpret_cast<const UCHAR*>(String->Buffer) + Index * sizeof(WCHAR), sizeof(WCHAR));
    return c;
}

// A string that may be read: Length bytes at Buffer.
BOOLEAN IsReadable(PCUNICODE_STRING String)
{
    return String != NULL && (String->Length == 0 || String->Buffer != NULL);
}

// A string that may be written: Length within MaximumLength, both even.
BOOLEAN IsWritable(PCUNICODE_STRING String)
{
    return String != NULL && String->Buffer != NULL && String->Length <= String->MaximumLength &&
           (String->Length % sizeof(WCHAR)) == 0 && (String->MaximumLength % sizeof(WCHAR)) == 0;
}

// Destination := Source, or STATUS_BUFFER_TOO_SMALL with Destination unchanged.
NTSTATUS CopyCountedString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (!IsWritable(Destination) || !IsReadable(Source) || (Source->Length % sizeof(WCHAR)) != 0)
        return STATUS_INVALID_PARAMETER;
    if (Source->Length > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    Destination->Length = 0;
    return RtlAppendUnicodeStringToString(Destination, Source);
}

// Path := Root, then each component joined by backslashes.
NTSTATUS BuildPath(PUNICODE_STRING Path, PCUNICODE_STRING Root, PCUNICODE_STRING First, PCUNICODE_STRING Second = NULL,
                   PCUNICODE_STRING Third = NULL)
{
    Path->Length = 0;
    NTSTATUS status = CopyCountedString(Path, Root);
    if (NT_SUCCESS(status))
        status = AppendPathComponent(First, Path);
    if (NT_SUCCESS(status))
        status = AppendPathComponent(Second, Path);
    if (NT_SUCCESS(status))
        status = AppendPathComponent(Third, Path);
    return status;
}

VOID FreeTemporary(PVOID Buffer)
{
    if (Buffer != NULL)
        ExFreePoolWithTag(Buffer, POOL_TAG_USBA);
}

// Opens Name (absolute when Root is NULL, else relative to Root) as a kernel handle.
NTSTATUS OpenKey(PHANDLE Key, ACCESS_MASK Access, HANDLE Root, PCUNICODE_STRING Name)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(Name), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               Root, NULL);
    return ZwOpenKey(Key, Access, &attributes);
}

VOID CloseKey(HANDLE Key)
{
    if (Key != NULL)
        ZwClose(Key);
}

// Reads ValueName's full information into a paged buffer the caller frees: into FirstBytes
// bytes, a value that does not fit them failing with the query's status; or, with FirstBytes 0,
// into a buffer of the size a first query asks for (once more when the value grew between the
// two). *Returned: the bytes of the record that the buffer holds.
NTSTATUS QueryFullValue(HANDLE Key, PCUNICODE_STRING ValueName, ULONG FirstBytes, PKEY_VALUE_FULL_INFORMATION* Info,
                        PULONG Returned)
{
    *Info = NULL;
    *Returned = 0;
    PUNICODE_STRING name = const_cast<PUNICODE_STRING>(ValueName);
    ULONG bytes = FirstBytes;
    ULONG needed = 0;
    NTSTATUS status;
    if (bytes == 0)
    {
        status = ZwQueryValueKey(Key, name, KeyValueFullInformation, NULL, 0, &needed);
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
            return status;
        bytes = needed;
    }
    for (ULONG attempt = 0;; ++attempt)
    {
        if (bytes < ValueRecordFixedBytes)
            bytes = ValueRecordFixedBytes;
        auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, bytes, POOL_TAG_USBA));
        if (info == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        needed = 0;
        status = ZwQueryValueKey(Key, name, KeyValueFullInformation, info, bytes, &needed);
        if (NT_SUCCESS(status))
        {
            *Info = info;
            *Returned = needed < bytes ? needed : bytes;
            return status;
        }
        ExFreePoolWithTag(info, POOL_TAG_USBA);
        // The value grew between the size query and the read, or is larger than the first
        // buffer: one more try at the size asked for.
        if (FirstBytes == 0 && attempt == 0 &&
            (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) && needed > bytes)
        {
            bytes = needed;
            continue;
        }
        return status;
    }
}

// The data of a full-information record of Returned bytes, or NULL when the record's offset and
// length do not lie inside those bytes.
const UCHAR* ValueData(const KEY_VALUE_FULL_INFORMATION* Info, ULONG Returned, PULONG DataBytes)
{
    *DataBytes = 0;
    if (Returned < ValueRecordFixedBytes)
        return NULL;
    if (Info->DataLength == 0)
        return reinterpret_cast<const UCHAR*>(Info);
    if (Info->DataOffset < ValueRecordFixedBytes || Info->DataOffset > Returned ||
        Info->DataLength > Returned - Info->DataOffset)
        return NULL;
    *DataBytes = Info->DataLength;
    return reinterpret_cast<const UCHAR*>(Info) + Info->DataOffset;
}

// Text := value data up to its first null, or all of it when it holds none (a string stored
// without its terminator); a trailing odd byte is not part of it. FALSE for text longer than a
// counted string holds.
BOOLEAN DataAsText(const UCHAR* Data, ULONG Bytes, PUNICODE_STRING Text)
{
    UNICODE_STRING all;
    all.Buffer = reinterpret_cast<PWCH>(const_cast<UCHAR*>(Data));
    ULONG chars = Bytes / sizeof(WCHAR);
    ULONG length = 0;
    while (length < chars && CharAt(&all, length) != u'\0')
        ++length;
    if (length * sizeof(WCHAR) > MaxCountedBytes)
        return FALSE;
    Text->Buffer = all.Buffer;
    Text->Length = USHORT(length * sizeof(WCHAR));
    Text->MaximumLength = Text->Length;
    return TRUE;
}

// The index of the first occurrence of Needle in Haystack at or after From (letter case
// counting), or -1.
LONG FindText(PCUNICODE_STRING Haystack, PCUNICODE_STRING Needle, ULONG From)
{
    const ULONG haystackChars = Haystack->Length / sizeof(WCHAR);
    const ULONG needleChars = Needle->Length / sizeof(WCHAR);
    if (needleChars == 0 || needleChars > haystackChars)
        return -1;
    for (ULONG i = From; i + needleChars <= haystackChars; ++i)
    {
        ULONG k = 0;
        while (k < needleChars && CharAt(Haystack, i + k) == CharAt(Needle, k))
            ++k;
        if (k == needleChars)
            return LONG(i);
    }
    return -1;
}

LONG FindChar(PCUNICODE_STRING String, WCHAR Wanted, ULONG From)
{
    const ULONG chars = String->Length / sizeof(WCHAR);
    for (ULONG i = From; i < chars; ++i)
        if (CharAt(String, i) == Wanted)
            return LONG(i);
    return -1;
}

PCUNICODE_STRING FlowKeyName(ULONG Flow)
{
    return Flow == EndpointFlowRender ? &RenderKeyName : &CaptureKeyName;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Counted strings

NTSTATUS InitCountedString(PWCHAR Buffer, ULONG SizeBytes, PUNICODE_STRING String)
{
    if (Buffer == NULL || String == NULL || (SizeBytes % sizeof(WCHAR)) != 0 || SizeBytes > MaxCountedBytes)
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(Buffer, SizeBytes);
    String->Buffer = Buffer;
    String->Length = 0;
    String->MaximumLength = USHORT(SizeBytes);
    return STATUS_SUCCESS;
}

NTSTATUS MakeCountedString(PCWSTR Text, ULONG MaximumBytes, PUNICODE_STRING String)
{
    if (Text == NULL || String == NULL)
        return STATUS_INVALID_PARAMETER;
    // The terminator must lie within MaximumBytes and leave a length a counted string holds.
    ULONG limit = MaximumBytes < MaxCountedBytes ? MaximumBytes : MaxCountedBytes;
    ULONG chars = limit / sizeof(WCHAR);
    for (ULONG i = 0; i < chars; ++i)
    {
        if (Text[i] == u'\0')
        {
            String->Buffer = const_cast<PWCH>(Text);
            String->Length = USHORT(i * sizeof(WCHAR));
            String->MaximumLength = USHORT(String->Length + sizeof(WCHAR));
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS AppendPathComponent(PCUNICODE_STRING Component, PUNICODE_STRING Path)
{
    if (Component == NULL || Component->Length == 0)
        return STATUS_SUCCESS;
    if (!IsWritable(Path) || !IsReadable(Component) || (Component->Length % sizeof(WCHAR)) != 0)
        return STATUS_INVALID_PARAMETER;
    const ULONG separator = Path->Length != 0 ? sizeof(WCHAR) : 0;
    if (ULONG(Path->Length) + separator + Component->Length > Path->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    NTSTATUS status = STATUS_SUCCESS;
    if (separator != 0)
        status = RtlAppendUnicodeToString(Path, u"\\");
    if (NT_SUCCESS(status))
        status = RtlAppendUnicodeStringToString(Path, Component);
    return status;
}

LONG CompareNamesNoCase(PCUNICODE_STRING A, PCUNICODE_STRING B)
{
    if (!IsReadable(A) || !IsReadable(B))
        return 1;
    return RtlCompareUnicodeString(A, B, TRUE);
}

LONG CompareInstanceReference(PCUNICODE_STRING Reference, PCUNICODE_STRING Value)
{
    if (!IsReadable(Reference) || !IsReadable(Value))
        return 1;
    UNICODE_STRING rest = *Value;
    rest.Length = USHORT(rest.Length & ~1u);
    const ULONG chars = rest.Length / sizeof(WCHAR);
    if (chars >= 1 && CharAt(Value, 0) == u'{')
    {
        LONG stop = FindChar(&rest, u'.', 0);
        if (stop < 0)
            return 1;
        const ULONG skipped = (ULONG(stop) + 1) * sizeof(WCHAR);
        rest.Buffer = reinterpret_cast<PWCH>(reinterpret_cast<UCHAR*>(Value->Buffer) + skipped);
        rest.Length = USHORT(rest.Length - skipped);
    }
    rest.MaximumLength = rest.Length;
    UNICODE_STRING reference = *Reference;
    reference.Length = USHORT(reference.Length & ~1u);
    return RtlCompareUnicodeString(&reference, &rest, TRUE) == 0 ? 0 : 1;
}

BOOLEAN NextMultiStringEntry(PCWSTR List, ULONG ListBytes, PULONG Offset, PUNICODE_STRING Entry)
{
    if (List == NULL || Offset == NULL || Entry == NULL)
        return FALSE;
    const ULONG chars = ListBytes / sizeof(WCHAR);
    ULONG start = *Offset / sizeof(WCHAR);
    if ((*Offset % sizeof(WCHAR)) != 0 || start >= chars || List[start] == u'\0')
        return FALSE;
    ULONG end = start;
    while (end < chars && List[end] != u'\0')
        ++end;
    // An entry too long for a counted string is cut there; no registry name is that long.
    ULONG bytes = (end - start) * sizeof(WCHAR);
    Entry->Buffer = const_cast<PWCH>(List + start);
    Entry->Length = USHORT(bytes < MaxCountedBytes ? bytes : MaxCountedBytes);
    Entry->MaximumLength = Entry->Length;
    *Offset = (end < chars ? end + 1 : end) * sizeof(WCHAR);
    return TRUE;
}

// ---------------------------------------------------------------------------------------
// Registry routines

NTSTATUS RegistryKeyExists(PCUNICODE_STRING Path)
{
    PAGED_CODE();
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PWCHAR copy = NULL;

    if (!IsReadable(Path) || (Path->Length % sizeof(WCHAR)) != 0 || Path->Length > MaxKeyNameBytes)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // The check takes a terminated path: a null inside the counted one would name another key.
    if (FindChar(Path, u'\0', 0) >= 0)
    {
        status = STATUS_OBJECT_NAME_INVALID;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, PathBufferBytes, POOL_TAG_USBA));
    if (copy == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    RtlCopyMemory(copy, Path->Buffer, Path->Length);
    copy[Path->Length / sizeof(WCHAR)] = u'\0';
    status = RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, copy);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    FreeTemporary(copy);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS ReadValueAndCompare(HANDLE ParentKey, PCUNICODE_STRING RelativeKeyName, PCUNICODE_STRING ValueName,
                             PCUNICODE_STRING Reference, REGISTRY_COMPARE_ROUTINE Compare)
{
    PAGED_CODE();
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    HANDLE key = NULL;
    PKEY_VALUE_FULL_INFORMATION info = NULL;
    ULONG returned = 0;
    ULONG dataBytes = 0;
    const UCHAR* data = NULL;
    UNICODE_STRING text{};

    if (!IsReadable(RelativeKeyName) || !IsReadable(ValueName) || !IsReadable(Reference) || Compare == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = OpenKey(&key, KEY_READ, ParentKey, RelativeKeyName);
    if (!NT_SUCCESS(status))
    {
        key = NULL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = QueryFullValue(key, ValueName, 0, &info, &returned);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    data = ValueData(info, returned, &dataBytes);
    if (data == NULL || !DataAsText(data, dataBytes, &text))
    {
        status = STATUS_NO_MATCH;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = Compare(Reference, &text) == 0 ? STATUS_SUCCESS : STATUS_NO_MATCH;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    FreeTemporary(info);
    CloseKey(key);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS FindRegistryRefKey(PUNICODE_STRING Name, REGISTRY_COMPARE_ROUTINE Compare, PCUNICODE_STRING KeyPath,
                            PCUNICODE_STRING SubPath, PCUNICODE_STRING ValueName, PCUNICODE_STRING Reference)
{
    PAGED_CODE();
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    HANDLE key = NULL;
    PKEY_BASIC_INFORMATION subkey = NULL;
    PWCHAR relativeBuffer = NULL;
    ULONG relativeBytes = MaxKeyNameBytes;

    if (Name == NULL || !IsReadable(KeyPath) || !IsReadable(ValueName) || !IsReadable(Reference))
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (Compare == NULL)
        Compare = CompareNamesNoCase;
    if (SubPath != NULL && SubPath->Length != 0)
    {
        if (!IsReadable(SubPath) || SubPath->Length > MaxCountedBytes - MaxKeyNameBytes - sizeof(WCHAR))
        {
            status = STATUS_INVALID_PARAMETER;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        relativeBytes += sizeof(WCHAR) + SubPath->Length;
    }
    status = OpenKey(&key, KEY_READ, NULL, KeyPath);
    if (!NT_SUCCESS(status))
    {
        key = NULL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    subkey =
        static_cast<PKEY_BASIC_INFORMATION>(ExAllocatePoolWithTag(PagedPool, SubkeyInformationBytes, POOL_TAG_USBA));
    relativeBuffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, relativeBytes, POOL_TAG_USBA));
    if (subkey == NULL || relativeBuffer == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }

    for (ULONG index = 0;; ++index)
    {
        ULONG returned = 0;
        status = ZwEnumerateKey(key, index, KeyBasicInformation, subkey, SubkeyInformationBytes, &returned);
        if (status == STATUS_NO_MORE_ENTRIES)
        {
            status = STATUS_NO_MATCH;
            break;
        }
        // A name that does not fit the record is longer than any the adapter could keep.
        if (status == STATUS_BUFFER_OVERFLOW)
        {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        if (!NT_SUCCESS(status))
            break;
        if (returned > SubkeyInformationBytes)
            returned = SubkeyInformationBytes;
        if (returned < SubkeyRecordFixedBytes || subkey->NameLength > MaxKeyNameBytes ||
            subkey->NameLength > returned - SubkeyRecordFixedBytes)
        {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        UNICODE_STRING subkeyName;
        subkeyName.Buffer = subkey->Name;
        subkeyName.Length = USHORT(subkey->NameLength & ~1u);
        subkeyName.MaximumLength = subkeyName.Length;
        // An empty relative name would open the parent itself.
        if (subkeyName.Length == 0)
            continue;

        UNICODE_STRING relative;
        status = InitCountedString(relativeBuffer, relativeBytes, &relative);
        if (NT_SUCCESS(status))
            status = CopyCountedString(&relative, &subkeyName);
        if (NT_SUCCESS(status))
            status = AppendPathComponent(SubPath, &relative);
        if (!NT_SUCCESS(status))
            break;

        status = ReadValueAndCompare(key, &relative, ValueName, Reference, Compare);
        if (NT_SUCCESS(status))
        {
            status = CopyCountedString(Name, &subkeyName);
            break;
        }
        // A subkey without the sub path or without the value (a stale key, another kind of
        // entry) is no match: it must not hide the keys after it.
        if (status != STATUS_NO_MATCH && status != STATUS_OBJECT_NAME_NOT_FOUND)
            break;
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    FreeTemporary(relativeBuffer);
    FreeTemporary(subkey);
    CloseKey(key);
    TRACE_EXIT(status);
    return status;
}

namespace
{

// The format value's record and the 22 bytes of its data that are read and written, or
// STATUS_INVALID_BUFFER_SIZE (nothing kept) for a shorter value. The caller frees *Info.
NTSTATUS ReadFormatValue(HANDLE Key, PCUNICODE_STRING ValueName, PKEY_VALUE_FULL_INFORMATION* Info, UCHAR** Data)
{
    ULONG returned = 0;
    NTSTATUS status = QueryFullValue(Key, ValueName, FormatInformationBytes, Info, &returned);
    if (!NT_SUCCESS(status))
        return status;
    ULONG dataBytes = 0;
    const UCHAR* data = ValueData(*Info, returned, &dataBytes);
    if (data == NULL || dataBytes < FormatValueMinimumBytes)
    {
        ExFreePoolWithTag(*Info, POOL_TAG_USBA);
        *Info = NULL;
        return STATUS_INVALID_BUFFER_SIZE;
    }
    *Data = const_cast<UCHAR*>(data);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ReadFormatSampleRate(HANDLE Key, PCUNICODE_STRING ValueName, PULONG Rate)
{
    PAGED_CODE();
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PKEY_VALUE_FULL_INFORMATION info = NULL;
    UCHAR* data = NULL;

    if (!IsReadable(ValueName) || Rate == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = ReadFormatValue(Key, ValueName, &info, &data);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    RtlCopyMemory(Rate, data + FormatSamplesPerSecOffset, sizeof(ULONG));

Exit:
    FreeTemporary(info);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS RewriteFormatSampleRate(HANDLE Key, PCUNICODE_STRING ValueName, ULONG Rate)
{
    PAGED_CODE();
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PKEY_VALUE_FULL_INFORMATION info = NULL;
    UCHAR* data = NULL;
    USHORT blockAlign = 0;
    ULONG avgBytesPerSec = 0;

    if (!IsReadable(ValueName))
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = ReadFormatValue(Key, ValueName, &info, &data);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    RtlCopyMemory(&blockAlign, data + FormatBlockAlignOffset, sizeof(blockAlign));
    // nAvgBytesPerSec is 32 bits in the format; a block so large that it overflows is no format
    // the device offers, and is stored as the format would store it.
    avgBytesPerSec = Rate * blockAlign;
    RtlCopyMemory(data + FormatSamplesPerSecOffset, &Rate, sizeof(Rate));
    RtlCopyMemory(data + FormatAvgBytesPerSecOffset, &avgBytesPerSec, sizeof(avgBytesPerSec));
    status = ZwSetValueKey(Key, const_cast<PUNICODE_STRING>(ValueName), info->TitleIndex, info->Type, data,
                           info->DataLength);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    FreeTemporary(info);
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// The device and its endpoints

NTSTATUS FindFirstEnumHardwareId(PDEVICE_OBJECT Pdo, PUNICODE_STRING String)
{
    PAGED_CODE();
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PWCHAR list = NULL;
    PWCHAR pathBuffer = NULL;
    ULONG needed = 0;
    ULONG returned = 0;
    ULONG offset = 0;
    UNICODE_STRING id;
    UNICODE_STRING path;

    if (Pdo == NULL || !IsWritable(String))
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = IoGetDeviceProperty(Pdo, DevicePropertyHardwareID, 0, NULL, &needed);
    if (NT_SUCCESS(status))
    {
        // Nothing to read: an empty property.
        status = STATUS_NO_MATCH;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (status != STATUS_BUFFER_TOO_SMALL)
        TRACE_FAILURE_GOTO(status, Exit);
    if (needed == 0)
    {
        status = STATUS_NO_MATCH;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    list = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, needed, POOL_TAG_USBA));
    pathBuffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, PathBufferBytes, POOL_TAG_USBA));
    if (list == NULL || pathBuffer == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = IoGetDeviceProperty(Pdo, DevicePropertyHardwareID, needed, list, &returned);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    if (returned > needed)
        returned = needed;
    if (returned < 4)
    {
        status = STATUS_NO_MATCH;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = InitCountedString(pathBuffer, PathBufferBytes, &path);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    // No entry at all (the list starts with its empty string) is no match.
    status = STATUS_NO_MATCH;
    while (NextMultiStringEntry(list, returned, &offset, &id))
    {
        status = BuildPath(&path, &EnumRoot, &id);
        // A path too long for the buffer is too long for the existence check too, which
        // answers that.
        if (status == STATUS_BUFFER_TOO_SMALL)
            status = STATUS_INVALID_PARAMETER;
        if (NT_SUCCESS(status))
            status = RegistryKeyExists(&path);
        if (NT_SUCCESS(status))
        {
            status = CopyCountedString(String, &id);
            break;
        }
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    FreeTemporary(pathBuffer);
    FreeTemporary(list);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS FindInstanceByContainerId(PDEVICE_OBJECT Pdo, PUNICODE_STRING Instance, PCUNICODE_STRING HardwareId)
{
    PAGED_CODE();
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    WCHAR container[ContainerIdBufferBytes / sizeof(WCHAR)];
    ULONG returned = 0;
    UNICODE_STRING reference;
    PWCHAR pathBuffer = NULL;
    UNICODE_STRING path;

    if (Pdo == NULL || Instance == NULL || !IsReadable(HardwareId) || HardwareId->Length == 0)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = IoGetDeviceProperty(Pdo, DevicePropertyContainerID, sizeof(container), container, &returned);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    status = MakeCountedString(container, returned < sizeof(container) ? returned : sizeof(container), &reference);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // An empty identifier would match every instance key whose "ContainerID" is empty.
    if (reference.Length == 0)
    {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    pathBuffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, PathBufferBytes, POOL_TAG_USBA));
    if (pathBuffer == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = InitCountedString(pathBuffer, PathBufferBytes, &path);
    if (NT_SUCCESS(status))
        status = BuildPath(&path, &EnumRoot, HardwareId);
    if (NT_SUCCESS(status))
        status = FindRegistryRefKey(Instance, NULL, &path, NULL, &ContainerIdValueName, &reference);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    FreeTemporary(pathBuffer);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS FindInstanceInHardwareKeyName(PCUNICODE_STRING HardwareId, PDEVICE_OBJECT Pdo, PUNICODE_STRING Instance)
{
    PAGED_CODE();
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    HANDLE key = NULL;
    PKEY_NAME_INFORMATION info = NULL;
    ULONG needed = 0;
    ULONG returned = 0;
    ULONG nameBytes = 0;
    UNICODE_STRING name;
    UNICODE_STRING part;
    LONG match = 0;
    LONG start = 0;
    LONG end = 0;

    if (!IsReadable(HardwareId) || HardwareId->Length == 0 || (HardwareId->Length % sizeof(WCHAR)) != 0 ||
        Pdo == NULL || Instance == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status))
    {
        key = NULL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = ZwQueryKey(key, KeyNameInformation, NULL, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
    {
        if (NT_SUCCESS(status))
            status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (needed < NameRecordFixedBytes || needed > MAXULONG - sizeof(WCHAR))
    {
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    info = static_cast<PKEY_NAME_INFORMATION>(ExAllocatePoolWithTag(PagedPool, needed + sizeof(WCHAR), POOL_TAG_USBA));
    if (info == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = ZwQueryKey(key, KeyNameInformation, info, needed, &returned);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    if (returned > needed)
        returned = needed;
    if (returned < NameRecordFixedBytes)
    {
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    nameBytes = info->NameLength;
    if (nameBytes > returned - NameRecordFixedBytes)
        nameBytes = returned - NameRecordFixedBytes;
    if (nameBytes > MaxCountedBytes)
        nameBytes = MaxCountedBytes;
    nameBytes &= ~1u;
    name.Buffer = info->Name;
    name.Length = USHORT(nameBytes);
    name.MaximumLength = name.Length;

    // "...\Enum\<hardware id>\<instance part>\Device Parameters"
    match = FindText(&name, HardwareId, 0);
    if (match < 0)
    {
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    start = FindChar(&name, u'\\', ULONG(match) + HardwareId->Length / sizeof(WCHAR));
    if (start < 0)
    {
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    ++start;
    end = FindChar(&name, u'\\', ULONG(start));
    if (end < 0)
        end = LONG(name.Length / sizeof(WCHAR));
    part.Buffer = name.Buffer + start;
    part.Length = USHORT((end - start) * sizeof(WCHAR));
    part.MaximumLength = part.Length;
    status = CopyCountedString(Instance, &part);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    FreeTemporary(info);
    CloseKey(key);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS GetDeviceInstancePath(PUNICODE_STRING Path, PDEVICE_OBJECT Pdo)
{
    PAGED_CODE();
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PWCHAR buffers = NULL;
    UNICODE_STRING hardwareId;
    UNICODE_STRING instance;

    if (!IsWritable(Path) || Pdo == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    Path->Length = 0;
    buffers = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, 2 * InstancePartBufferBytes, POOL_TAG_USBA));
    if (buffers == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    InitCountedString(buffers, InstancePartBufferBytes, &hardwareId);
    InitCountedString(buffers + InstancePartBufferBytes / sizeof(WCHAR), InstancePartBufferBytes, &instance);

    status = FindFirstEnumHardwareId(Pdo, &hardwareId);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    status = CopyCountedString(Path, &hardwareId);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    status = FindInstanceByContainerId(Pdo, &instance, &hardwareId);
    // Without a container match the hardware key's own name tells the instance.
    if (!NT_SUCCESS(status))
    {
        instance.Length = 0;
        status = FindInstanceInHardwareKeyName(&hardwareId, Pdo, &instance);
    }
    if (NT_SUCCESS(status))
        status = AppendPathComponent(&instance, Path);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    if (!NT_SUCCESS(status) && IsWritable(Path))
        Path->Length = 0;
    FreeTemporary(buffers);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS FindEndpointKey(ULONG Flow, PUNICODE_STRING Name, PCUNICODE_STRING InstancePath)
{
    PAGED_CODE();
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PWCHAR pathBuffer = NULL;
    UNICODE_STRING path;

    // An empty instance path would match every endpoint that names "{n}." and nothing else.
    if ((Flow != EndpointFlowRender && Flow != EndpointFlowCapture) || Name == NULL || !IsReadable(InstancePath) ||
        InstancePath->Length == 0)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    pathBuffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, PathBufferBytes, POOL_TAG_USBA));
    if (pathBuffer == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = InitCountedString(pathBuffer, PathBufferBytes, &path);
    if (NT_SUCCESS(status))
        status = BuildPath(&path, &AudioEndpointRoot, FlowKeyName(Flow));
    if (NT_SUCCESS(status))
        status = FindRegistryRefKey(Name, CompareInstanceReference, &path, &PropertiesKeyName, &EndpointDeviceValueName,
                                    InstancePath);
    if (status == STATUS_NO_MATCH)
        status = STATUS_INVALID_DEVICE_REQUEST;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    FreeTemporary(pathBuffer);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS FindEndpointKeys(PUNICODE_STRING RenderName, PUNICODE_STRING CaptureName, PCUNICODE_STRING InstancePath)
{
    PAGED_CODE();
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;

    if (!IsWritable(RenderName) || !IsWritable(CaptureName) || !IsReadable(InstancePath))
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    RenderName->Length = 0;
    CaptureName->Length = 0;
    status = FindEndpointKey(EndpointFlowRender, RenderName, InstancePath);
    if (!NT_SUCCESS(status) && status != STATUS_INVALID_DEVICE_REQUEST)
        TRACE_FAILURE_GOTO(status, Exit);
    status = FindEndpointKey(EndpointFlowCapture, CaptureName, InstancePath);
    if (!NT_SUCCESS(status) && status != STATUS_INVALID_DEVICE_REQUEST)
        TRACE_FAILURE_GOTO(status, Exit);
    status = STATUS_SUCCESS;

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS OpenEndpointProperties(ULONG Flow, PCUNICODE_STRING Name, PHANDLE Key)
{
    PAGED_CODE();
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PWCHAR pathBuffer = NULL;
    UNICODE_STRING path;

    if (Key != NULL)
        *Key = NULL;
    // The name is one key's name: a backslash in it would reach another key.
    if ((Flow != EndpointFlowRender && Flow != EndpointFlowCapture) || !IsReadable(Name) || Name->Length == 0 ||
        Key == NULL || FindChar(Name, u'\\', 0) >= 0)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    pathBuffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, PathBufferBytes, POOL_TAG_USBA));
    if (pathBuffer == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = InitCountedString(pathBuffer, PathBufferBytes, &path);
    if (NT_SUCCESS(status))
        status = BuildPath(&path, &AudioEndpointRoot, FlowKeyName(Flow), Name, &PropertiesKeyName);
    if (NT_SUCCESS(status))
    {
        status = OpenKey(Key, KEY_ALL_ACCESS, NULL, &path);
        if (!NT_SUCCESS(status))
            *Key = NULL;
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    FreeTemporary(pathBuffer);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS GetEndpointSampleRate(ULONG Flow, PCUNICODE_STRING Name, PULONG Rate)
{
    PAGED_CODE();
    TRACE_ENTRY();
    HANDLE key = NULL;
    NTSTATUS status = Rate != NULL ? OpenEndpointProperties(Flow, Name, &key) : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status))
    {
        status = ReadFormatSampleRate(key, &DeviceFormatValueName, Rate);
        CloseKey(key);
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS SetEndpointSampleRate(ULONG Flow, PCUNICODE_STRING Name, ULONG Rate)
{
    PAGED_CODE();
    TRACE_ENTRY();
    HANDLE key = NULL;
    NTSTATUS status = OpenEndpointProperties(Flow, Name, &key);
    if (NT_SUCCESS(status))
    {
        for (const UNICODE_STRING& valueName : FormatValueNames)
        {
            NTSTATUS rewrite = RewriteFormatSampleRate(key, &valueName, Rate);
            // A value the endpoint does not keep, or one too short to be a format, is left
            // alone; after any other failure the remaining values stay as they are.
            if (!NT_SUCCESS(rewrite) && rewrite != STATUS_OBJECT_NAME_NOT_FOUND &&
                rewrite != STATUS_INVALID_BUFFER_SIZE)
                break;
        }
        CloseKey(key);
        status = STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS ReadDeviceRegistryDword(PDEVICE_OBJECT Pdo, PCWSTR ValueName, PULONG Value)
{
    PAGED_CODE();
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    HANDLE key = NULL;
    PKEY_VALUE_FULL_INFORMATION info = NULL;
    UNICODE_STRING name;
    ULONG bytes = 0;
    ULONG returned = 0;
    ULONG dataBytes = 0;
    const UCHAR* data = NULL;

    if (Pdo == NULL || ValueName == NULL || Value == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    RtlInitUnicodeString(&name, ValueName);
    status = IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status))
    {
        key = NULL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    bytes = name.Length + DwordInformationExtraBytes;
    info = static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, bytes, POOL_TAG_USBA));
    if (info == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = ZwQueryValueKey(key, &name, KeyValueFullInformation, info, bytes, &returned);
    // A value with more than 4 bytes of data overflows the buffer; its fixed part still tells
    // its type.
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW)
        TRACE_FAILURE_GOTO(status, Exit);
    if (info->Type != REG_DWORD)
    {
        status = STATUS_OBJECT_TYPE_MISMATCH;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (status == STATUS_BUFFER_OVERFLOW || info->DataLength != sizeof(ULONG))
    {
        status = STATUS_INVALID_BUFFER_SIZE;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    data = ValueData(info, returned < bytes ? returned : bytes, &dataBytes);
    if (data == NULL || dataBytes != sizeof(ULONG))
    {
        status = STATUS_INVALID_BUFFER_SIZE;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    RtlCopyMemory(Value, data, sizeof(ULONG));

Exit:
    FreeTemporary(info);
    CloseKey(key);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS WriteDeviceRegistryDword(PDEVICE_OBJECT Pdo, PCWSTR ValueName, ULONG Value)
{
    PAGED_CODE();
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    HANDLE key = NULL;
    UNICODE_STRING name;

    if (Pdo == NULL || ValueName == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    RtlInitUnicodeString(&name, ValueName);
    status = IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status))
    {
        key = NULL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = ZwSetValueKey(key, &name, 0, REG_DWORD, &Value, sizeof(Value));
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);

Exit:
    CloseKey(key);
    TRACE_EXIT(status);
    return status;
}
