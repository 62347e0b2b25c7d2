// The Kernel Streaming description of the filter "Wave", derived from the Audio Control graph
// of a device model: one pin per terminal, nodes for the units and the two converters, the
// connections of the capture and render chains, and the constant automation tables that route
// requests into the driver. Built once while the adapter initialises, constant afterwards, read
// by the port-class driver. The streaming pins point at the data ranges of the model's
// streaming-interface records, which the model builds and owns.
#pragma once

#include <ksmedia.h>
#include <portcls.h>

#include "../usb/usb_audio.h"

// What pins and nodes share at the end of their records, at the same offset in both, so the
// chain code handles either through the element: the id (the pin's position in the pin array,
// the node's in the node array), which kind of record holds it, and the chain link. After the
// build every link lies in exactly one ring: a chain's pins and nodes (the capture chain or the
// render chain, whose neighbours became the connections), a feature unit's nodes that were
// linked nowhere, or an element alone. The adapter walks a pin's ring to tell its direction.
struct FilterElement
{
    ULONG Id;
    UCHAR IsPin; // 1: the element ends a FilterPinRecord, 0: a FilterNodeRecord
    LIST_ENTRY Link;
};

// One pin per terminal entity; PCFILTER_DESCRIPTOR::Pins walks them by PinSize.
struct FilterPinRecord
{
    PCPIN_DESCRIPTOR Descriptor;
    CUSBAudioTerminal* Terminal;
    FilterElement Element;
};

// One node; Entity is the unit it stands for (NULL for the ADC and DAC nodes). Padded so the
// element sits where it sits in a pin record.
struct alignas(FilterPinRecord) FilterNodeRecord
{
    PCNODE_DESCRIPTOR Descriptor;
    CUSBAudioEntity* Entity;
    UCHAR Reserved[sizeof(PCPIN_DESCRIPTOR) - sizeof(PCNODE_DESCRIPTOR)];
    FilterElement Element;
};

static_assert(sizeof(FilterPinRecord) == sizeof(FilterNodeRecord));
static_assert(offsetof(FilterPinRecord, Element) == offsetof(FilterNodeRecord, Element));
static_assert(offsetof(FilterPinRecord, Descriptor) == 0 && offsetof(FilterNodeRecord, Descriptor) == 0);

// The record that holds an element.
inline FilterPinRecord* FilterPinOf(FilterElement* Element)
{
    return CONTAINING_RECORD(Element, FilterPinRecord, Element);
}
inline FilterNodeRecord* FilterNodeOf(FilterElement* Element)
{
    return CONTAINING_RECORD(Element, FilterNodeRecord, Element);
}
inline FilterElement* FilterElementOf(PLIST_ENTRY Link)
{
    return CONTAINING_RECORD(Link, FilterElement, Link);
}

// Builds and frees the description of one model's filter. It reads the model (entities, class
// version, render and capture records) and never changes it. The builder holds the chains'
// heads only while BuildFilter runs, so it may be discarded afterwards; the description lives
// on in its caller's PCFILTER_DESCRIPTOR and must be freed before the model. PASSIVE_LEVEL.
class CUsbAudioFilter
{
public:
    // Cannot fail.
    explicit CUsbAudioFilter(CUSBAudioCL& Model);
    CUsbAudioFilter(const CUsbAudioFilter&) = delete;
    CUsbAudioFilter& operator=(const CUsbAudioFilter&) = delete;

    // Fills Description (zeroed first): the pins, then the nodes (only with at least one pin),
    // the chains linked, the connections, and the whole written to the debugger output. An
    // array that cannot be allocated leaves its count 0 and the later steps run on what exists;
    // then the description is freed again and STATUS_INSUFFICIENT_RESOURCES returned. A NULL
    // Description: STATUS_INVALID_PARAMETER.
    NTSTATUS BuildFilter(PPCFILTER_DESCRIPTOR Description);
    // Frees the pin, node and connection arrays that are present; pointers and counts become 0.
    VOID FreeFilter(PPCFILTER_DESCRIPTOR Description);
    // Input and output terminals in the model's entity list: the pins the description gets.
    ULONG GetTerminalCount();
    // The published USB terminal node type {DFF219E0 + type, F70F, 11D0, B917-00A0C9223196} of
    // the 47 terminal types that have one (0x0201-0x0206, 0x0301-0x0307, 0x0401-0x0405,
    // 0x0501-0x0503, 0x0601-0x0607, 0x0701-0x0713), else NULL. Any IRQL.
    static const GUID* TerminalTypeToNodeType(USHORT TerminalType);

private:
    // One pin per terminal, in list order; the streaming and first bridge pins join the chains.
    NTSTATUS BuildPins();
    // The converters of the non-empty chains, then each unit's nodes in list order.
    NTSTATUS BuildNodes();
    // Each unit node after its source, the converters beside the bridge pins.
    VOID LinkChains();
    // Every pair of neighbours, the capture chain's first.
    NTSTATUS BuildConnections();
    // The description on the debugger output; no effect.
    VOID TraceDescription();

    ULONG CountNodes();
    FilterNodeRecord* AddNode(const GUID* Type, const PCAUTOMATION_TABLE* Table, CUSBAudioEntity* Entity);
    ULONG Elements() const { return m_PinCount + m_NodeCount; }

    CUSBAudioCL& m_Model;
    // What BuildFilter is building, read only while it runs; the arrays belong to the
    // description. The chains' heads are linked only inside BuildFilter.
    LIST_ENTRY m_Capture;
    LIST_ENTRY m_Render;
    FilterPinRecord* m_Pins;
    ULONG m_PinCount;
    FilterNodeRecord* m_Nodes;
    ULONG m_NodeCount;
    ULONG m_NodesAdded;
    PCCONNECTION_DESCRIPTOR* m_Connections;
    ULONG m_ConnectionCount;
    FilterPinRecord* m_BridgeIn;  // the first non-streaming input terminal's pin
    FilterPinRecord* m_BridgeOut; // the first non-streaming output terminal's pin
    FilterNodeRecord* m_Adc;
    FilterNodeRecord* m_Dac;
};
