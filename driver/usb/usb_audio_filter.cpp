// The Kernel Streaming description of the filter "Wave", derived from the device's descriptors:
// the data ranges of each streaming interface (built while the model initialises) and the
// pins, nodes and connections of the Audio Control graph (built once while the adapter
// initialises, constant afterwards, read by the port-class driver).
//
// The graph is the device's word. Every element enters a chain at most once, so the capture
// and render chains stay simple lists whatever IDs the units name (a unit fed by itself, by a
// later unit or by nothing only stays unconnected), and every walk ends within the number of
// elements. Only the first non-streaming input and output terminals take part in the chains,
// and only the streaming terminal that the direction's streamed interface links carries that
// interface's ranges: other terminals still get pins, unconnected, and streaming pins without
// a streamed interface offer no range, so they cannot be opened.
#include "usb_audio.h"

#include <device_private.h>

#include "driver_trace.h"
#include "miniport/miniport_property_handlers.h"
#include "pool_tags.h"

namespace
{

constexpr USHORT kTerminalUsbStreaming = 0x0101;

// Format fields (offsets in the descriptor; the model checked each kind's length, and rate
// lists are read through the bounded readers of audio_descriptors.h).
constexpr ULONG kGeneral20FormatType = 5;
constexpr ULONG kGeneral20Formats = 6;
constexpr ULONG kGeneral20Channels = 10;
constexpr ULONG kFormat20BitResolution = 5;
constexpr ULONG kGeneral10FormatTag = 5;
constexpr ULONG kFormat10FormatType = 3;
constexpr ULONG kFormat10Channels = 4;
constexpr ULONG kFormat10SubframeSize = 5;
constexpr ULONG kFormat10BitResolution = 6;
constexpr UCHAR kFormatTypeI = 1;

// Feature-unit control indexes that get nodes of their own kind.
constexpr ULONG kControlMute = 0;
constexpr ULONG kControlVolume = 1;
constexpr ULONG kControlEqualizer = 5;
constexpr ULONG kControlAgc = 6;
constexpr ULONG kControlDelay = 7;
constexpr ULONG kControlLoudness = 9;
constexpr ULONG kFirstDeviceSpecificControl = 10;
constexpr ULONG kLastDeviceSpecificControl = 14;
// Mute, volume, tone, equalizer, AGC, delay, loudness and five device-specific controls.
constexpr ULONG kMaxNodesPerFeatureUnit = 12;

// ---- Constant parts of the description ----

const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     PropertyHandler_ComponentId},
    {&KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_DSD_MODE,
     PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, PropertyHandler_DevicePrivateFilter},
    {&KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_SAMPLE_RATE,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET, PropertyHandler_DevicePrivateFilter},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     PropertyHandler_ProposeDataFormat},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kFilterAutomation, kFilterProperties);

constexpr ULONG kGetSetBasic = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;
constexpr ULONG kSetBasic = PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;

const PCPROPERTY_ITEM kRenderPinProperties[] = {
    {&KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_ASIO_BUFFERS, kGetSetBasic, PropertyHandler_DevicePrivatePin},
    {&KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT, kGetSetBasic, PropertyHandler_DevicePrivatePin},
    {&KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT_RELEASE, kGetSetBasic,
     PropertyHandler_DevicePrivatePin},
    {&KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_READY, kSetBasic,
     PropertyHandler_DevicePrivatePin},
    {&KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_ASIO_OUTPUT_DELAY, kSetBasic,
     PropertyHandler_DevicePrivatePin},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kRenderPinAutomation, kRenderPinProperties);

const PCPROPERTY_ITEM kCapturePinProperties[] = {
    {&KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_ASIO_BUFFERS, kGetSetBasic, PropertyHandler_DevicePrivatePin},
    {&KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT, kGetSetBasic, PropertyHandler_DevicePrivatePin},
    {&KSPROPSETID_DevicePrivate, KSPROPERTY_DEVICEPRIVATE_ASIO_EVENT_RELEASE, kGetSetBasic,
     PropertyHandler_DevicePrivatePin},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kCapturePinAutomation, kCapturePinProperties);

const PCPROPERTY_ITEM kMuteNodeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGetSetBasic, PropertyHandler_Node},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kMuteNodeAutomation, kMuteNodeProperties);

const PCPROPERTY_ITEM kVolumeNodeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGetSetBasic, PropertyHandler_Node},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kVolumeNodeAutomation, kVolumeNodeProperties);

// Every pin: the standard streaming interface, no medium.
const KSPIN_INTERFACE kPinInterface = {{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}};

// The one range of every bridge pin: analog audio.
const KSDATARANGE kBridgeRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
const PKSDATARANGE kBridgeRanges[] = {const_cast<PKSDATARANGE>(&kBridgeRange)};

// What the last range of a streaming pin carries on Windows 8.1 and later: its signal
// processing mode attribute. The published types are not const; nothing writes them.
const KSATTRIBUTE kModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
const PKSATTRIBUTE kModeAttributes[] = {const_cast<PKSATTRIBUTE>(&kModeAttribute)};
const KSATTRIBUTE_LIST kRangeAttributeList = {1, const_cast<PKSATTRIBUTE*>(kModeAttributes)};

constexpr GUID kGuidNull = DEFINE_GUID_VALUE(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

// The terminal types with a published node type, as runs of consecutive types.
struct TerminalTypeRun
{
    USHORT First;
    USHORT Last;
};
constexpr TerminalTypeRun kTerminalTypeRuns[] = {
    {0x0201, 0x0206}, {0x0301, 0x0307}, {0x0401, 0x0405}, {0x0501, 0x0503}, {0x0601, 0x0607}, {0x0701, 0x0713},
};
constexpr ULONG kTerminalNodeTypeCount = 47;

struct TerminalNodeTypes
{
    GUID Types[kTerminalNodeTypeCount];
};
constexpr TerminalNodeTypes MakeTerminalNodeTypes()
{
    TerminalNodeTypes table = {};
    ULONG i = 0;
    for (const TerminalTypeRun& run : kTerminalTypeRuns)
        for (ULONG type = run.First; type <= run.Last; ++type)
            table.Types[i++] = STATIC_KSNODETYPE_USB_TERMINAL(type);
    return table;
}
constexpr TerminalNodeTypes kTerminalNodeTypes = MakeTerminalNodeTypes();

// ---- Helpers ----

// Bytes of Count elements of Size bytes, computed in 64 bits; a size that does not fit in 32
// bits asks for 0xFFFFFFFF bytes, which the pool refuses.
SIZE_T ArrayBytes(ULONGLONG Count, ULONGLONG Size)
{
    ULONGLONG bytes = Count * Size; // both below 2^32: cannot wrap
    return bytes > MAXULONG ? SIZE_T(MAXULONG) : SIZE_T(bytes);
}

PVOID AllocateZeroed(SIZE_T Bytes)
{
    PVOID memory = ExAllocatePoolWithTag(NonPagedPool, Bytes, POOL_TAG_USBA);
    if (memory != NULL)
        RtlZeroMemory(memory, Bytes);
    return memory;
}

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

// The node kinds a feature unit gets, in node order.
ULONG FeatureUnitNodeTypes(CUSBAudioFeatureUnit* Unit, const GUID** Types)
{
    ULONG count = 0;
    auto add = [&](const GUID* type) { Types[count++] = type; };
    if (Unit->HasControlOnAnyChannel(kControlMute))
        add(&KSNODETYPE_MUTE);
    if (Unit->HasControlOnAnyChannel(kControlVolume))
        add(&KSNODETYPE_VOLUME);
    // Bass, mid, treble and bass boost share one tone node.
    if (Unit->HasControlOnAnyChannel(2) || Unit->HasControlOnAnyChannel(3) || Unit->HasControlOnAnyChannel(4) ||
        Unit->HasControlOnAnyChannel(8))
        add(&KSNODETYPE_TONE);
    if (Unit->HasControlOnAnyChannel(kControlEqualizer))
        add(&KSNODETYPE_EQUALIZER);
    if (Unit->HasControlOnAnyChannel(kControlAgc))
        add(&KSNODETYPE_AGC);
    if (Unit->HasControlOnAnyChannel(kControlDelay))
        add(&KSNODETYPE_DELAY);
    if (Unit->HasControlOnAnyChannel(kControlLoudness))
        add(&KSNODETYPE_LOUDNESS);
    for (ULONG control = kFirstDeviceSpecificControl; control <= kLastDeviceSpecificControl; ++control)
        if (Unit->HasControlOnAnyChannel(control))
            add(&KSNODETYPE_DEV_SPECIFIC);
    return count;
}

CUSBAudioEntity* EntityOf(FilterElement* Element)
{
    return Element->IsPin ? static_cast<CUSBAudioEntity*>(FilterPinOf(Element)->Terminal)
                          : FilterNodeOf(Element)->Entity;
}

BOOLEAN IsSource(FilterElement* Element, FilterElement* Node, LONG Source)
{
    if (Element == Node)
        return FALSE;
    CUSBAudioEntity* entity = EntityOf(Element);
    return entity != NULL && entity->GetID() == Source;
}

// The first element of the ring through Start that feeds Node, walked from the element after
// Start and stopping before the element whose successor is Start (so a chain's last element is
// never examined); at most Limit steps.
FilterElement* FindSource(PLIST_ENTRY Start, FilterElement* Node, LONG Source, ULONG Limit)
{
    ULONG steps = 0;
    for (PLIST_ENTRY link = Start->Flink; link != Start && link->Flink != Start && steps < Limit;
         link = link->Flink, ++steps)
    {
        FilterElement* element = FilterElementOf(link);
        if (IsSource(element, Node, Source))
            return element;
    }
    return NULL;
}

// Elements of a chain (its head not counted), at most Limit.
ULONG ChainLength(PLIST_ENTRY Head, ULONG Limit)
{
    ULONG length = 0;
    for (PLIST_ENTRY link = Head->Flink; link != Head && length < Limit; link = link->Flink)
        ++length;
    return length;
}

const char* NodeTypeName(const GUID* Type)
{
    struct Named
    {
        const GUID* Type;
        const char* Name;
    };
    static const Named kNames[] = {
        {&KSNODETYPE_ADC, "ADC"},           {&KSNODETYPE_DAC, "DAC"},
        {&KSNODETYPE_MUTE, "mute"},         {&KSNODETYPE_VOLUME, "volume"},
        {&KSNODETYPE_TONE, "tone"},         {&KSNODETYPE_EQUALIZER, "equalizer"},
        {&KSNODETYPE_AGC, "AGC"},           {&KSNODETYPE_DELAY, "delay"},
        {&KSNODETYPE_LOUDNESS, "loudness"}, {&KSNODETYPE_DEV_SPECIFIC, "device specific"},
    };
    for (const Named& named : kNames)
        if (Type == named.Type)
            return named.Name;
    return "?";
}

// One chain on the debugger output, an element a line.
VOID TraceChain(const char* Name, PLIST_ENTRY Head, ULONG Limit)
{
    ULONG position = 0;
    for (PLIST_ENTRY link = Head->Flink; link != Head && position < Limit; link = link->Flink, ++position)
    {
        FilterElement* element = FilterElementOf(link);
        DbgPrint("UsbAudio: %s chain %lu: %s %lu\n", Name, (unsigned long)position, element->IsPin ? "pin" : "node",
                 (unsigned long)element->Id);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------
// Entity enumeration

CUSBAudioEntityEnum::CUSBAudioEntityEnum(CUSBAudioCL* Owner, Filter Kind)
    : m_Next(Owner->GetEntityList()), m_Filter(Kind), m_IsUac20(Owner->IsUAC20())
{
}

BOOLEAN CUSBAudioEntityEnum::Passes(CUSBAudioEntity* Entity) const
{
    UCHAR subtype = Entity->GetSubtype();
    BOOLEAN terminal = subtype == AUDIO_AC_INPUT_TERMINAL || subtype == AUDIO_AC_OUTPUT_TERMINAL;
    if (m_Filter == Terminals)
        return terminal;
    if (terminal)
        return FALSE;
    return !(m_IsUac20 && (subtype == AUDIO20_AC_CLOCK_SOURCE || subtype == AUDIO20_AC_CLOCK_SELECTOR ||
                           subtype == AUDIO20_AC_CLOCK_MULTIPLIER));
}

CUSBAudioEntity* CUSBAudioEntityEnum::Next()
{
    while (m_Next != NULL)
    {
        CUSBAudioEntity* entity = m_Next;
        m_Next = entity->GetNext();
        if (Passes(entity))
            return entity;
    }
    return NULL;
}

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
    BOOLEAN clockAsked = FALSE;
    BOOLEAN clockRates = FALSE;
    ULONG clockMin = 0;
    ULONG clockMax = 0;

    if (Record == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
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
        goto Exit;
    }
    pointers = reinterpret_cast<PKSDATARANGE*>(block);
    slots = reinterpret_cast<KSDATARANGE_AUDIO*>(block + pointerBytes);
    for (ULONG i = 0; i < alternates; ++i)
        pointers[i] = &slots[i].DataRange;

    // Alternate 0 never carries a format, so at most N - 1 slots are used and the pointer after
    // the last range is always there for the attribute list.
    for (ULONG i = 1; i < alternates; ++i)
    {
        const AudioStreamingAlternate& alternate = Record->Alternates[i];
        const UCHAR* general = alternate.General;
        const UCHAR* formatType = alternate.FormatType;
        if (general == NULL || formatType == NULL)
            continue;
        KSDATARANGE_AUDIO& range = slots[count];
        GUID subFormat = kGuidNull;
        ULONG minRate = 0;
        ULONG maxRate = 0;
        if (m_IsUac20)
        {
            if (general[kGeneral20FormatType] != kFormatTypeI)
                continue;
            ULONG formats = ReadLe32(general + kGeneral20Formats);
            if (formats & 0x3)
                subFormat = KSDATAFORMAT_SUBTYPE_PCM;
            else if (formats & 0x4)
                subFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
            else if (formats & 0x8)
                subFormat = KSDATAFORMAT_SUBTYPE_ALAW;
            else if (formats & 0x10)
                subFormat = KSDATAFORMAT_SUBTYPE_MULAW;
            // The rates are the clock's, the same for every alternate: asked once. A clock that
            // cannot say them offers no range; no memory to ask with is no answer of the device's
            // and fails the building.
            if (!clockAsked)
            {
                clockAsked = TRUE;
                CUSBAudioClock* clock = Record->Terminal != NULL ? Record->Terminal->GetClock() : NULL;
                NTSTATUS rates =
                    clock != NULL ? clock->GetSampleRateRange(&clockMin, &clockMax, 0, MAXULONG) : STATUS_NOT_SUPPORTED;
                if (rates == STATUS_INSUFFICIENT_RESOURCES)
                {
                    ExFreePool(block);
                    status = rates;
                    goto Exit;
                }
                clockRates = NT_SUCCESS(rates);
            }
            if (!clockRates)
                continue;
            minRate = clockMin;
            maxRate = clockMax;
            range.MaximumChannels = general[kGeneral20Channels];
            range.MinimumBitsPerSample = formatType[kFormat20BitResolution];
        }
        else
        {
            if (formatType[kFormat10FormatType] != kFormatTypeI)
                continue;
            USHORT tag = ReadLe16(general + kGeneral10FormatTag);
            // 8-bit samples tagged as signed PCM: not a format the class defines.
            if (tag == 1 && formatType[kFormat10SubframeSize] == 1)
                continue;
            switch (tag)
            {
            case 1:
            case 2:
                subFormat = KSDATAFORMAT_SUBTYPE_PCM;
                break;
            case 3:
                subFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
                break;
            case 4:
                subFormat = KSDATAFORMAT_SUBTYPE_ALAW;
                break;
            case 5:
                subFormat = KSDATAFORMAT_SUBTYPE_MULAW;
                break;
            default:
                break;
            }
            // Only the rates the descriptor holds within its bLength; none: no range.
            if (!GetContinuousRates10(formatType, &minRate, &maxRate))
            {
                ULONG rates = GetDiscreteRateCount10(formatType);
                if (rates == 0)
                    continue;
                minRate = MAXULONG;
                for (ULONG r = 0; r < rates; ++r)
                {
                    ULONG rate = GetDiscreteRate10(formatType, r);
                    minRate = rate < minRate ? rate : minRate;
                    maxRate = rate > maxRate ? rate : maxRate;
                }
            }
            range.MaximumChannels = formatType[kFormat10Channels];
            range.MinimumBitsPerSample = formatType[kFormat10BitResolution];
        }
        range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
        range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        range.DataRange.SubFormat = subFormat;
        range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        range.MaximumBitsPerSample = range.MinimumBitsPerSample;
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
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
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

// ---------------------------------------------------------------------------------------
// Terminals

ULONG CUSBAudioCL::GetTerminalCount()
{
    ULONG count = 0;
    CUSBAudioEntityEnum terminals(this, CUSBAudioEntityEnum::Terminals);
    while (terminals.Next() != NULL)
        ++count;
    return count;
}

const GUID* CUSBAudioCL::TerminalTypeToNodeType(USHORT TerminalType)
{
    ULONG index = 0;
    for (const TerminalTypeRun& run : kTerminalTypeRuns)
    {
        if (TerminalType >= run.First && TerminalType <= run.Last)
            return &kTerminalNodeTypes.Types[index + (TerminalType - run.First)];
        index += ULONG(run.Last - run.First) + 1;
    }
    return NULL;
}

// ---------------------------------------------------------------------------------------
// Filter

NTSTATUS CUSBAudioCL::BuildFilter(PPCFILTER_DESCRIPTOR Description)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    LIST_ENTRY capture;
    LIST_ENTRY render;
    FilterPinRecord* pins = NULL;
    ULONG pinCount = 0;
    FilterNodeRecord* nodes = NULL;
    ULONG nodeCount = 0;
    PCCONNECTION_DESCRIPTOR* connections = NULL;
    ULONG connectionCount = 0;
    FilterPinRecord* bridgeIn = NULL;  // the first non-streaming input terminal's pin
    FilterPinRecord* bridgeOut = NULL; // the first non-streaming output terminal's pin
    FilterNodeRecord* adc = NULL;
    FilterNodeRecord* dac = NULL;
    ULONG elements = 0;

    InitializeListHead(&capture);
    InitializeListHead(&render);
    if (Description == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    RtlZeroMemory(Description, sizeof(*Description));
    Description->Version = 0;
    Description->AutomationTable = &kFilterAutomation;
    Description->PinSize = sizeof(FilterPinRecord);
    Description->NodeSize = sizeof(FilterNodeRecord);

    // ---- Pins: one per terminal, in list order ----
    pinCount = GetTerminalCount();
    if (pinCount != 0)
    {
        pins = static_cast<FilterPinRecord*>(AllocateZeroed(ArrayBytes(pinCount, sizeof(FilterPinRecord))));
        if (pins == NULL)
        {
            pinCount = 0;
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    {
        CUSBAudioEntityEnum terminals(this, CUSBAudioEntityEnum::Terminals);
        for (ULONG id = 0; id < pinCount; ++id)
        {
            auto* terminal = static_cast<CUSBAudioTerminal*>(terminals.Next());
            FilterPinRecord* pin = &pins[id];
            KSPIN_DESCRIPTOR& ks = pin->Descriptor.KsPinDescriptor;
            BOOLEAN input = terminal->IsInputTerminal();
            pin->Terminal = terminal;
            pin->Element.Id = id;
            pin->Element.IsPin = TRUE;
            InitializeListHead(&pin->Element.Link);
            ks.InterfacesCount = 1;
            ks.Interfaces = &kPinInterface;
            ks.DataFlow = input ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
            if (terminal->GetTerminalType() == kTerminalUsbStreaming)
            {
                // The render sink (host to device) or the capture sink.
                AudioStreamingInterface* record = input ? m_Render : m_Capture;
                pin->Descriptor.MaxGlobalInstanceCount = 1;
                pin->Descriptor.MaxFilterInstanceCount = 1;
                pin->Descriptor.AutomationTable = input ? &kRenderPinAutomation : &kCapturePinAutomation;
                ks.Communication = KSPIN_COMMUNICATION_SINK;
                ks.Category = &KSCATEGORY_AUDIO;
                // Only the terminal the streamed interface links streams: it alone gets the
                // interface's ranges and joins the chain. Another one (a second interface of
                // that direction, or none at all) offers no range and stays unconnected.
                if (record != NULL && record->Terminal == terminal)
                {
                    ks.DataRangesCount = record->DataRanges != NULL ? record->DataRangeEntryCount : 0;
                    ks.DataRanges = record->DataRanges;
                    if (input)
                        InsertHeadList(&render, &pin->Element.Link);
                    else
                        InsertTailList(&capture, &pin->Element.Link);
                }
            }
            else
            {
                ks.Communication = KSPIN_COMMUNICATION_BRIDGE;
                ks.DataRangesCount = RTL_NUMBER_OF(kBridgeRanges);
                ks.DataRanges = kBridgeRanges;
                ks.Category = TerminalTypeToNodeType(terminal->GetTerminalType());
                // The converter node links to the first bridge pin of each kind; later ones stay
                // unconnected (one converter cannot sit beside several pins of a chain).
                if (input && bridgeIn == NULL)
                {
                    bridgeIn = pin;
                    InsertHeadList(&capture, &pin->Element.Link);
                }
                else if (!input && bridgeOut == NULL)
                {
                    bridgeOut = pin;
                    InsertTailList(&render, &pin->Element.Link);
                }
            }
        }
    }
    Description->Pins = pins != NULL ? &pins->Descriptor : NULL;
    Description->PinCount = pinCount;

    // ---- Nodes: the converters, then each unit's nodes in list order ----
    if (pins != NULL && pinCount != 0)
    {
        ULONGLONG count = (IsListEmpty(&capture) ? 0 : 1) + (IsListEmpty(&render) ? 0 : 1);
        const GUID* types[kMaxNodesPerFeatureUnit];
        CUSBAudioEntityEnum units(this, CUSBAudioEntityEnum::Units);
        for (CUSBAudioEntity* unit = units.Next(); unit != NULL; unit = units.Next())
            count += unit->GetSubtype() == AUDIO_AC_FEATURE_UNIT
                         ? FeatureUnitNodeTypes(static_cast<CUSBAudioFeatureUnit*>(unit), types)
                         : 1;
        if (count != 0)
        {
            nodes = static_cast<FilterNodeRecord*>(AllocateZeroed(ArrayBytes(count, sizeof(FilterNodeRecord))));
            if (nodes == NULL)
                status = STATUS_INSUFFICIENT_RESOURCES;
            else
                nodeCount = ULONG(count);
        }
        ULONG id = 0;
        auto add = [&](const GUID* type, const PCAUTOMATION_TABLE* table, CUSBAudioEntity* entity) {
            FilterNodeRecord* node = &nodes[id];
            node->Descriptor.Type = type;
            node->Descriptor.AutomationTable = table;
            node->Entity = entity;
            node->Element.Id = id;
            node->Element.IsPin = FALSE;
            InitializeListHead(&node->Element.Link);
            ++id;
            return node;
        };
        if (nodes != NULL)
        {
            if (!IsListEmpty(&capture))
                adc = add(&KSNODETYPE_ADC, NULL, NULL);
            if (!IsListEmpty(&render))
                dac = add(&KSNODETYPE_DAC, NULL, NULL);
            CUSBAudioEntityEnum again(this, CUSBAudioEntityEnum::Units);
            for (CUSBAudioEntity* unit = again.Next(); unit != NULL && id < nodeCount; unit = again.Next())
            {
                if (unit->GetSubtype() != AUDIO_AC_FEATURE_UNIT)
                {
                    add(&KSNODETYPE_DEV_SPECIFIC, NULL, unit);
                    continue;
                }
                ULONG kinds = FeatureUnitNodeTypes(static_cast<CUSBAudioFeatureUnit*>(unit), types);
                FilterNodeRecord* first = NULL;
                for (ULONG k = 0; k < kinds && id < nodeCount; ++k)
                {
                    const PCAUTOMATION_TABLE* table = types[k] == &KSNODETYPE_MUTE     ? &kMuteNodeAutomation
                                                      : types[k] == &KSNODETYPE_VOLUME ? &kVolumeNodeAutomation
                                                                                       : NULL;
                    FilterNodeRecord* node = add(types[k], table, unit);
                    // The unit's nodes form a ring of their own, in reverse order of creation.
                    if (first == NULL)
                        first = node;
                    else
                        InsertHeadList(&first->Element.Link, &node->Element.Link);
                }
            }
        }
    }
    Description->Nodes = nodes != NULL ? &nodes->Descriptor : NULL;
    Description->NodeCount = nodeCount;
    elements = pinCount + nodeCount;

    // ---- Linking: each unit node after its source, the converters beside the bridge pins ----
    for (ULONG n = 0; n < nodeCount; ++n)
    {
        FilterNodeRecord* node = &nodes[n];
        if (node->Entity == NULL)
            continue;
        LONG source = node->Entity->GetSourceID(0);
        FilterElement* match = FindSource(&capture, &node->Element, source, elements);
        if (match == NULL)
            match = FindSource(&render, &node->Element, source, elements);
        // The ring of the next node: a unit whose source is a unit not yet placed joins that
        // unit's nodes outside the chains.
        if (match == NULL && n + 1 < nodeCount)
            match = FindSource(&nodes[n + 1].Element.Link, &node->Element, source, elements);
        if (match == NULL)
            continue;
        // A node not yet linked is never in a chain, so moving it cannot tear one.
        RemoveEntryList(&node->Element.Link);
        InsertHeadList(&match->Link, &node->Element.Link);
    }
    if (adc != NULL && bridgeIn != NULL)
        InsertHeadList(&bridgeIn->Element.Link, &adc->Element.Link);
    if (dac != NULL && bridgeOut != NULL)
        InsertTailList(&bridgeOut->Element.Link, &dac->Element.Link);

    // ---- Connections: every pair of neighbours, the capture chain's first ----
    {
        ULONG captureLength = ChainLength(&capture, elements);
        ULONG renderLength = ChainLength(&render, elements);
        ULONG count = (captureLength != 0 ? captureLength - 1 : 0) + (renderLength != 0 ? renderLength - 1 : 0);
        if (count != 0)
        {
            connections = static_cast<PCCONNECTION_DESCRIPTOR*>(
                AllocateZeroed(ArrayBytes(count, sizeof(PCCONNECTION_DESCRIPTOR))));
            if (connections == NULL)
                status = STATUS_INSUFFICIENT_RESOURCES;
            else
                connectionCount = count;
        }
        ULONG c = 0;
        PLIST_ENTRY heads[2];
        heads[0] = &capture;
        heads[1] = &render;
        for (PLIST_ENTRY head : heads)
        {
            for (PLIST_ENTRY link = head->Flink; link != head && link->Flink != head && c < connectionCount;
                 link = link->Flink)
            {
                FilterElement* from = FilterElementOf(link);
                FilterElement* to = FilterElementOf(link->Flink);
                PCCONNECTION_DESCRIPTOR& connection = connections[c++];
                // Nodes take input on their pin 1 and give output on their pin 0.
                connection.FromNode = from->IsPin ? PCFILTER_NODE : from->Id;
                connection.FromNodePin = from->IsPin ? from->Id : 0;
                connection.ToNode = to->IsPin ? PCFILTER_NODE : to->Id;
                connection.ToNodePin = to->IsPin ? to->Id : 1;
            }
        }
    }
    Description->Connections = connections;
    Description->ConnectionCount = connectionCount;

    // ---- Trace: the description on the debugger output; no effect ----
    DbgPrint("UsbAudio: filter: %lu pins, %lu nodes, %lu connections\n", (unsigned long)pinCount,
             (unsigned long)nodeCount, (unsigned long)connectionCount);
    for (ULONG p = 0; p < pinCount; ++p)
    {
        const KSPIN_DESCRIPTOR& ks = pins[p].Descriptor.KsPinDescriptor;
        DbgPrint("UsbAudio: pin %lu: %s %s, terminal %ld, %lu ranges\n", (unsigned long)p,
                 ks.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out",
                 ks.Communication == KSPIN_COMMUNICATION_SINK ? "sink" : "bridge", (long)pins[p].Terminal->GetID(),
                 (unsigned long)ks.DataRangesCount);
    }
    for (ULONG n = 0; n < nodeCount; ++n)
        DbgPrint("UsbAudio: node %lu: %s, entity %ld\n", (unsigned long)n, NodeTypeName(nodes[n].Descriptor.Type),
                 nodes[n].Entity != NULL ? (long)nodes[n].Entity->GetID() : -1L);
    for (ULONG c = 0; c < connectionCount; ++c)
        DbgPrint("UsbAudio: connection %lu: (%ld, %lu) -> (%ld, %lu)\n", (unsigned long)c,
                 (long)connections[c].FromNode, (unsigned long)connections[c].FromNodePin, (long)connections[c].ToNode,
                 (unsigned long)connections[c].ToNodePin);
    TraceChain("capture", &capture, elements);
    TraceChain("render", &render, elements);

Exit:
    // The heads live on this stack: each chain stays a ring of its own elements.
    RemoveEntryList(&capture);
    RemoveEntryList(&render);
    if (!NT_SUCCESS(status))
    {
        FreeFilter(Description);
        TRACE_FAILURE(status);
    }
    TRACE_EXIT(status);
    return status;
}

VOID CUSBAudioCL::FreeFilter(PPCFILTER_DESCRIPTOR Description)
{
    if (Description == NULL)
        return;
    if (Description->Pins != NULL)
        ExFreePool(const_cast<PCPIN_DESCRIPTOR*>(Description->Pins));
    if (Description->Nodes != NULL)
        ExFreePool(const_cast<PCNODE_DESCRIPTOR*>(Description->Nodes));
    if (Description->Connections != NULL)
        ExFreePool(const_cast<PCCONNECTION_DESCRIPTOR*>(Description->Connections));
    Description->Pins = NULL;
    Description->PinCount = 0;
    Description->Nodes = NULL;
    Description->NodeCount = 0;
    Description->Connections = NULL;
    Description->ConnectionCount = 0;
}
