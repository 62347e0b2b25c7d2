// The Kernel Streaming audio data ranges of each streaming interface, built from its alternate
// settings while the model initialises and owned by the streaming-interface record.
#include "usb_audio.h"

#include "driver_trace.h"
#include "pool_alloc.h"

namespace
{

// What the last range of a streaming pin carries on Windows 8.1 and later: its signal
// processing mode attribute. The published types are not const; nothing writes them.
const KSATTRIBUTE kModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
const PKSATTRIBUTE kModeAttributes[] = {const_cast<PKSATTRIBUTE>(&kModeAttribute)};
const KSATTRIBUTE_LIST kRangeAttributeList = {1, const_cast<PKSATTRIBUTE*>(kModeAttributes)};

// Windows 8.1 or later: the range attribute list is understood. The version routine is looked
// up, as older systems lack it. PASSIVE_LEVEL.
BOOLEAN IsWindows81OrLater()
{
    typedef BOOLEAN (*IsVersionAvailable)(ULONG Version);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"RtlIsNtDdiVersionAvailable");
    auto routine = reinterpret_cast<IsVersionAvailable>(MmGetSystemRoutineAddress(&name));
    return routine != NULL && routine(NTDDI_WINBLUE);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Data ranges

NTSTATUS CUSBAudioCL::BuildDataRanges(AudioStreamingInterface* Record)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG alternates = 0;
    SIZE_T pointerBytes = 0;
    PUCHAR block = NULL;
    PKSDATARANGE* pointers = NULL;
    KSDATARANGE_AUDIO* slots = NULL;
    ULONG count = 0;
    ClockRateProbe probe;

    probe.Reset();
    if (Record == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // A second building replaces the first one's block.
    FreeDataRanges(Record);
    alternates = Record->AlternateCount;
    if (alternates == 0 || Record->Alternates == NULL)
        goto Exit;

    // N pointers, then N slots; the slots start 8-aligned, as KSDATARANGE_AUDIO needs.
    pointerBytes = SIZE_T(ALIGN_UP_BY(ArrayBytes(alternates, sizeof(PKSDATARANGE)), alignof(KSDATARANGE_AUDIO)));
    block = static_cast<PUCHAR>(
        AllocateZeroed(ArrayBytes(1, pointerBytes + ULONGLONG(alternates) * sizeof(KSDATARANGE_AUDIO))));
    if (block == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    pointers = reinterpret_cast<PKSDATARANGE*>(block);
    slots = reinterpret_cast<KSDATARANGE_AUDIO*>(block + pointerBytes);
    for (ULONG i = 0; i < alternates; ++i)
        pointers[i] = &slots[i].DataRange;

    // One range per alternate a selection can pick, with the rates at which its packets fit the
    // data endpoint (CUSBAudioCL::GetSelectableAlternate): what the port accepts through the
    // intersection is then what SelectStreamingFormat selects. Alternate 0 never carries a
    // format, so at most N - 1 slots are used and the pointer after the last range is always
    // there for the attribute list.
    for (ULONG i = 1; i < alternates; ++i)
    {
        SelectableAlternate selectable;
        ULONG minRate = 0;
        ULONG maxRate = 0;
        if (!GetSelectableAlternate(Record, i, &selectable))
            continue;
        // A clock that cannot say its rates, or rates none of which fit: no range. No memory to
        // ask the clock with is no answer of the device's and fails the building.
        NTSTATUS rates = GetAlternateRateRange(Record, selectable, &probe, &minRate, &maxRate);
        if (rates == STATUS_INSUFFICIENT_RESOURCES)
        {
            ExFreePool(block);
            status = rates;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        if (!NT_SUCCESS(rates))
            continue;
        KSDATARANGE_AUDIO& range = slots[count];
        range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
        range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        range.DataRange.SubFormat = *SubFormatOfTag(selectable.Format.FormatTag);
        range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        range.MaximumChannels = selectable.Format.Channels;
        range.MinimumBitsPerSample = selectable.Format.Resolution;
        range.MaximumBitsPerSample = selectable.Format.Resolution;
        range.MinimumSampleFrequency = minRate;
        range.MaximumSampleFrequency = maxRate;
        ++count;
    }

    Record->DataRanges = pointers;
    Record->DataRangeCount = count;
    Record->DataRangeEntryCount = count;
    if (count != 0 && IsWindows81OrLater())
    {
        slots[count - 1].DataRange.Flags = KSDATARANGE_ATTRIBUTES;
        pointers[count] = reinterpret_cast<PKSDATARANGE>(const_cast<PKSATTRIBUTE_LIST>(&kRangeAttributeList));
        Record->DataRangeEntryCount = count + 1;
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

VOID CUSBAudioCL::FreeDataRanges(AudioStreamingInterface* Record)
{
    if (Record == NULL)
        return;
    if (Record->DataRanges != NULL)
        ExFreePool(Record->DataRanges);
    Record->DataRanges = NULL;
    Record->DataRangeCount = 0;
    Record->DataRangeEntryCount = 0;
}
