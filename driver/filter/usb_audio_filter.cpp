// The filter description of "Wave" from the model's Audio Control graph.
//
// The graph is the device's word. Every element enters a chain at most once, so the capture
// and render chains stay simple lists whatever IDs the units name (a unit fed by itself, by a
// later unit or by nothing only stays unconnected), and every walk ends within the number of
// elements. Only the first non-streaming input and output terminals take part in the chains,
// and only the streaming terminal that the direction's streamed interface links carries that
// interface's ranges: other terminals still get pins, unconnected, and streaming pins without
// a streamed interface offer no range, so they cannot be opened.
#include "usb_audio_filter.h"

#include <device_private.h>

#include "driver_trace.h"
#include "miniport/miniport_property_handlers.h"
#include "pool_alloc.h"

namespace
{

constexpr USHORT kTerminalUsbStreaming = 0x0101;

// Feature-unit control indexes that get nodes of their own kind.
constexpr ULONG kControlMute = 0;
constexpr ULONG kControlVolume = 1;
constexpr ULONG kControlBass = 2;
constexpr ULONG kControlMid = 3;
constexpr ULONG kControlTreble = 4;
constexpr ULONG kControlEqualizer = 5;
constexpr ULONG kControlAgc = 6;
constexpr ULONG kControlDelay = 7;
constexpr ULONG kControlBassBoost = 8;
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

// The node kinds a feature unit gets, in node order; Types has room for
// kMaxNodesPerFeatureUnit.
ULONG FeatureUnitNodeTypes(CUSBAudioFeatureUnit* Unit, const GUID** Types)
{
    ULONG count = 0;
    auto add = [&](const GUID* type) { Types[count++] = type; };
    if (Unit->HasControlOnAnyChannel(kControlMute))
        add(&KSNODETYPE_MUTE);
    if (Unit->HasControlOnAnyChannel(kControlVolume))
        add(&KSNODETYPE_VOLUME);
    // Bass, mid, treble and bass boost share one tone node.
    if (Unit->HasControlOnAnyChannel(kControlBass) || Unit->HasControlOnAnyChannel(kControlMid) ||
        Unit->HasControlOnAnyChannel(kControlTreble) || Unit->HasControlOnAnyChannel(kControlBassBoost))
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

const PCAUTOMATION_TABLE* NodeAutomation(const GUID* Type)
{
    if (Type == &KSNODETYPE_MUTE)
        return &kMuteNodeAutomation;
    if (Type == &KSNODETYPE_VOLUME)
        return &kVolumeNodeAutomation;
    return NULL;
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

CUsbAudioFilter::CUsbAudioFilter(CUSBAudioCL& Model)
    : m_Model(Model), m_Pins(NULL), m_PinCount(0), m_Nodes(NULL), m_NodeCount(0), m_NodesAdded(0), m_Connections(NULL),
      m_ConnectionCount(0), m_BridgeIn(NULL), m_BridgeOut(NULL), m_Adc(NULL), m_Dac(NULL)
{
    InitializeListHead(&m_Capture);
    InitializeListHead(&m_Render);
}

// ---------------------------------------------------------------------------------------
// Terminals

ULONG CUsbAudioFilter::GetTerminalCount()
{
    ULONG count = 0;
    CUSBAudioEntityEnum terminals(&m_Model, CUSBAudioEntityEnum::Terminals);
    while (terminals.Next() != NULL)
        ++count;
    return count;
}

const GUID* CUsbAudioFilter::TerminalTypeToNodeType(USHORT TerminalType)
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

NTSTATUS CUsbAudioFilter::BuildFilter(PPCFILTER_DESCRIPTOR Description)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    NTSTATUS step = STATUS_SUCCESS;

    m_Pins = NULL;
    m_PinCount = 0;
    m_Nodes = NULL;
    m_NodeCount = 0;
    m_NodesAdded = 0;
    m_Connections = NULL;
    m_ConnectionCount = 0;
    m_BridgeIn = NULL;
    m_BridgeOut = NULL;
    m_Adc = NULL;
    m_Dac = NULL;
    InitializeListHead(&m_Capture);
    InitializeListHead(&m_Render);
    if (Description == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    RtlZeroMemory(Description, sizeof(*Description));
    Description->Version = 0;
    Description->AutomationTable = &kFilterAutomation;
    Description->PinSize = sizeof(FilterPinRecord);
    Description->NodeSize = sizeof(FilterNodeRecord);

    // A failed step leaves its array out; the later steps still run on what exists, and the
    // first failure is the result.
    status = BuildPins();
    Description->Pins = m_Pins != NULL ? &m_Pins->Descriptor : NULL;
    Description->PinCount = m_PinCount;

    step = BuildNodes();
    status = NT_SUCCESS(status) ? step : status;
    Description->Nodes = m_Nodes != NULL ? &m_Nodes->Descriptor : NULL;
    Description->NodeCount = m_NodeCount;

    LinkChains();

    step = BuildConnections();
    status = NT_SUCCESS(status) ? step : status;
    Description->Connections = m_Connections;
    Description->ConnectionCount = m_ConnectionCount;

    TraceDescription();

Exit:
    // The heads are this builder's: taken out, each chain stays a ring of its own elements.
    RemoveEntryList(&m_Capture);
    RemoveEntryList(&m_Render);
    InitializeListHead(&m_Capture);
    InitializeListHead(&m_Render);
    if (!NT_SUCCESS(status))
        FreeFilter(Description);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUsbAudioFilter::BuildPins()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG count = GetTerminalCount();

    if (count == 0)
        goto Exit;
    m_Pins = static_cast<FilterPinRecord*>(AllocateZeroed(ArrayBytes(count, sizeof(FilterPinRecord))));
    if (m_Pins == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    m_PinCount = count;

    {
        CUSBAudioEntityEnum terminals(&m_Model, CUSBAudioEntityEnum::Terminals);
        for (ULONG id = 0; id < m_PinCount; ++id)
        {
            auto* terminal = static_cast<CUSBAudioTerminal*>(terminals.Next());
            FilterPinRecord* pin = &m_Pins[id];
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
                AudioStreamingInterface* record = input ? m_Model.GetRenderInterface() : m_Model.GetCaptureInterface();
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
                        InsertHeadList(&m_Render, &pin->Element.Link);
                    else
                        InsertTailList(&m_Capture, &pin->Element.Link);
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
                if (input && m_BridgeIn == NULL)
                {
                    m_BridgeIn = pin;
                    InsertHeadList(&m_Capture, &pin->Element.Link);
                }
                else if (!input && m_BridgeOut == NULL)
                {
                    m_BridgeOut = pin;
                    InsertTailList(&m_Render, &pin->Element.Link);
                }
            }
        }
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

// One for each non-empty chain's converter, then per unit: a feature unit one per node kind it
// has, any other unit one.
ULONG CUsbAudioFilter::CountNodes()
{
    ULONGLONG count = (IsListEmpty(&m_Capture) ? 0 : 1) + (IsListEmpty(&m_Render) ? 0 : 1);
    const GUID* types[kMaxNodesPerFeatureUnit];
    CUSBAudioEntityEnum units(&m_Model, CUSBAudioEntityEnum::Units);
    for (CUSBAudioEntity* unit = units.Next(); unit != NULL; unit = units.Next())
        count += unit->GetSubtype() == AUDIO_AC_FEATURE_UNIT
                     ? FeatureUnitNodeTypes(static_cast<CUSBAudioFeatureUnit*>(unit), types)
                     : 1;
    // More nodes than a ULONG counts cannot be allocated anyway: ask for what the pool refuses.
    return count > MAXULONG ? MAXULONG : ULONG(count);
}

FilterNodeRecord* CUsbAudioFilter::AddNode(const GUID* Type, const PCAUTOMATION_TABLE* Table, CUSBAudioEntity* Entity)
{
    FilterNodeRecord* node = &m_Nodes[m_NodesAdded];
    node->Descriptor.Type = Type;
    node->Descriptor.AutomationTable = Table;
    node->Entity = Entity;
    node->Element.Id = m_NodesAdded;
    node->Element.IsPin = FALSE;
    InitializeListHead(&node->Element.Link);
    ++m_NodesAdded;
    return node;
}

NTSTATUS CUsbAudioFilter::BuildNodes()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG count = 0;
    const GUID* types[kMaxNodesPerFeatureUnit];

    // Without a pin there is nothing for a node to connect to.
    if (m_Pins == NULL || m_PinCount == 0)
        goto Exit;
    count = CountNodes();
    if (count == 0)
        goto Exit;
    m_Nodes = static_cast<FilterNodeRecord*>(AllocateZeroed(ArrayBytes(count, sizeof(FilterNodeRecord))));
    if (m_Nodes == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    m_NodeCount = count;

    if (!IsListEmpty(&m_Capture))
        m_Adc = AddNode(&KSNODETYPE_ADC, NULL, NULL);
    if (!IsListEmpty(&m_Render))
        m_Dac = AddNode(&KSNODETYPE_DAC, NULL, NULL);
    {
        CUSBAudioEntityEnum units(&m_Model, CUSBAudioEntityEnum::Units);
        for (CUSBAudioEntity* unit = units.Next(); unit != NULL && m_NodesAdded < m_NodeCount; unit = units.Next())
        {
            if (unit->GetSubtype() != AUDIO_AC_FEATURE_UNIT)
            {
                AddNode(&KSNODETYPE_DEV_SPECIFIC, NULL, unit);
                continue;
            }
            ULONG kinds = FeatureUnitNodeTypes(static_cast<CUSBAudioFeatureUnit*>(unit), types);
            FilterNodeRecord* first = NULL;
            for (ULONG k = 0; k < kinds && m_NodesAdded < m_NodeCount; ++k)
            {
                FilterNodeRecord* node = AddNode(types[k], NodeAutomation(types[k]), unit);
                // The unit's nodes form a ring of their own, in reverse order of creation.
                if (first == NULL)
                    first = node;
                else
                    InsertHeadList(&first->Element.Link, &node->Element.Link);
            }
        }
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

VOID CUsbAudioFilter::LinkChains()
{
    for (ULONG n = 0; n < m_NodeCount; ++n)
    {
        FilterNodeRecord* node = &m_Nodes[n];
        if (node->Entity == NULL)
            continue;
        LONG source = node->Entity->GetSourceID(0);
        FilterElement* match = FindSource(&m_Capture, &node->Element, source, Elements());
        if (match == NULL)
            match = FindSource(&m_Render, &node->Element, source, Elements());
        // The ring of the next node: a unit whose source is a unit not yet placed joins that
        // unit's nodes outside the chains.
        if (match == NULL && n + 1 < m_NodeCount)
            match = FindSource(&m_Nodes[n + 1].Element.Link, &node->Element, source, Elements());
        if (match == NULL)
            continue;
        // A node not yet linked is never in a chain, so moving it cannot tear one.
        RemoveEntryList(&node->Element.Link);
        InsertHeadList(&match->Link, &node->Element.Link);
    }
    if (m_Adc != NULL && m_BridgeIn != NULL)
        InsertHeadList(&m_BridgeIn->Element.Link, &m_Adc->Element.Link);
    if (m_Dac != NULL && m_BridgeOut != NULL)
        InsertTailList(&m_BridgeOut->Element.Link, &m_Dac->Element.Link);
}

NTSTATUS CUsbAudioFilter::BuildConnections()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG captureLength = ChainLength(&m_Capture, Elements());
    ULONG renderLength = ChainLength(&m_Render, Elements());
    ULONG count = (captureLength != 0 ? captureLength - 1 : 0) + (renderLength != 0 ? renderLength - 1 : 0);
    ULONG c = 0;
    PLIST_ENTRY heads[] = {&m_Capture, &m_Render};

    if (count == 0)
        goto Exit;
    m_Connections =
        static_cast<PCCONNECTION_DESCRIPTOR*>(AllocateZeroed(ArrayBytes(count, sizeof(PCCONNECTION_DESCRIPTOR))));
    if (m_Connections == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    m_ConnectionCount = count;

    for (PLIST_ENTRY head : heads)
    {
        for (PLIST_ENTRY link = head->Flink; link != head && link->Flink != head && c < m_ConnectionCount;
             link = link->Flink)
        {
            FilterElement* from = FilterElementOf(link);
            FilterElement* to = FilterElementOf(link->Flink);
            PCCONNECTION_DESCRIPTOR& connection = m_Connections[c++];
            // Nodes take input on their pin 1 and give output on their pin 0.
            connection.FromNode = from->IsPin ? PCFILTER_NODE : from->Id;
            connection.FromNodePin = from->IsPin ? from->Id : 0;
            connection.ToNode = to->IsPin ? PCFILTER_NODE : to->Id;
            connection.ToNodePin = to->IsPin ? to->Id : 1;
        }
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

VOID CUsbAudioFilter::TraceDescription()
{
    DbgPrint("UsbAudio: filter: %lu pins, %lu nodes, %lu connections\n", (unsigned long)m_PinCount,
             (unsigned long)m_NodeCount, (unsigned long)m_ConnectionCount);
    for (ULONG p = 0; p < m_PinCount; ++p)
    {
        const KSPIN_DESCRIPTOR& ks = m_Pins[p].Descriptor.KsPinDescriptor;
        DbgPrint("UsbAudio: pin %lu: %s %s, terminal %ld, %lu ranges\n", (unsigned long)p,
                 ks.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out",
                 ks.Communication == KSPIN_COMMUNICATION_SINK ? "sink" : "bridge", (long)m_Pins[p].Terminal->GetID(),
                 (unsigned long)ks.DataRangesCount);
    }
    for (ULONG n = 0; n < m_NodeCount; ++n)
        DbgPrint("UsbAudio: node %lu: %s, entity %ld\n", (unsigned long)n, NodeTypeName(m_Nodes[n].Descriptor.Type),
                 m_Nodes[n].Entity != NULL ? (long)m_Nodes[n].Entity->GetID() : -1L);
    for (ULONG c = 0; c < m_ConnectionCount; ++c)
        DbgPrint("UsbAudio: connection %lu: (%ld, %lu) -> (%ld, %lu)\n", (unsigned long)c,
                 (long)m_Connections[c].FromNode, (unsigned long)m_Connections[c].FromNodePin,
                 (long)m_Connections[c].ToNode, (unsigned long)m_Connections[c].ToNodePin);
    TraceChain("capture", &m_Capture, Elements());
    TraceChain("render", &m_Render, Elements());
}

VOID CUsbAudioFilter::FreeFilter(PPCFILTER_DESCRIPTOR Description)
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
