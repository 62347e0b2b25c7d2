/*
 * Builds a model of a USB audio device from its configuration descriptor and sends the requests
 * that configure and control it. Init checks the descriptor chain, then finds the control
 * interface, creates and binds its entities, lists the streaming interfaces with their alternates
 * and ties each to a terminal; every step relies on the ones before it. The model keeps pointers
 * into the configuration descriptor, which must therefore outlive it. SelectConfiguration uses the
 * finished model to choose interfaces and bind pipes, and EntityRequest addresses class requests
 * to an entity through the control interface. A failed Init tears the model down again.
 */
#include "usb_audio.h"

#include "driver_trace.h"
#include "pool_tags.h"

namespace
{

// Devices the driver treats specially, by idVendor and idProduct.
struct DeviceQuirk
{
    USHORT VendorId;
    USHORT ProductId;
    BOOLEAN FixedDistribution;     // render paced by the capture stream
    BOOLEAN VendorClass;           // audio interfaces carry class 255
    BOOLEAN SelectEveryInterface;  // the configuration is selected with every interface
    BOOLEAN LengthPrefixedPackets; // a 4-byte length before each render packet
};

// ApplyQuirks takes the first row whose two IDs both match, so a second row for the same pair
// would have no effect.
constexpr DeviceQuirk kQuirks[] = {
    // Asynchronous OUT without an explicit feedback endpoint: the device states its rate only
    // through its capture stream, which the render packets must follow.
    {0x7A1F, 0x51AF, TRUE, FALSE, FALSE, FALSE},
    // The same pacing, 4 channels.
    {0x7A1F, 0x51B8, TRUE, FALSE, FALSE, FALSE},
    // Audio Control and Streaming interfaces of class 255 with class 2.0 descriptors; a vendor
    // interface with two bulk endpoints that must be configured with the rest; its firmware
    // reads a 4-byte length in front of the samples of every render packet.
    {0x1686, 0x00DD, FALSE, TRUE, TRUE, TRUE},
    // Class 255 interfaces with class 2.0 descriptors, and a vendor interface with an interrupt
    // endpoint that must be configured with the rest.
    {0x0499, 0x1504, FALSE, TRUE, TRUE, FALSE},
    // A firmware-update interface outside the audio function, which must be configured with it.
    {0x20B1, 0x0002, FALSE, FALSE, TRUE, FALSE},
};

// This bmRequestType means host to device, vendor type, interface recipient, so wIndex of such a
// request carries the interface number.
constexpr UCHAR kTypeVendorInterfaceOut = 0x41;
// Class 2.0 header: bcdADC, bCategory, then wTotalLength; class 1.0 has no bCategory.
constexpr ULONG kTotalLengthOffset10 = 5;
constexpr ULONG kTotalLengthOffset20 = 6;
constexpr ULONG kLastInterfaceNumber = 255;
// A 1.0 data endpoint's bSynchAddress (byte 8) needs the 9-byte form.
constexpr ULONG kEndpoint10Bytes = 9;

} // namespace

// The list heads start as NULL because the destructor walks both lists even when Init was never
// called or failed early.
CUSBAudioCL::CUSBAudioCL()
    : m_RenderRate(NULL), m_RenderPatternPosition(0), m_RenderIntervalFactor(1), m_IsUac20(FALSE),
      m_ControlInterface(NULL), m_ControlHeader(NULL), m_ControlInterfaceEnd(NULL), m_Entities(NULL),
      m_StreamingInterfaceCount(0), m_StreamingInterfaces(NULL), m_Render(NULL), m_Capture(NULL),
      m_FixedDistribution(FALSE), m_InterfaceClass(USB_DEVICE_CLASS_AUDIO_), m_SelectEveryInterface(FALSE),
      m_LengthPrefixedPackets(FALSE)
{
}

// The streaming records go first: they hold pointers to terminals in the entity list, so no record
// is left naming a deleted terminal.
CUSBAudioCL::~CUSBAudioCL()
{
    FreeStreamingInterfaces();
    FreeEntities();
}

VOID CUSBAudioCL::OnUrbComplete(NTSTATUS, PURB) {}

// ---------------------------------------------------------------------------------------
// Init

NTSTATUS CUSBAudioCL::Init(PDEVICE_OBJECT TargetDevice, ULONG IrpCount)
{
    TRACE_ENTRY();
    // This has to come before the other steps, which dereference m_ConfigurationDescriptor without
    // a NULL test.
    NTSTATUS status = Initialize(TargetDevice, IrpCount);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // The parsing below steps from descriptor to descriptor by bLength and casts to the interface
    // and endpoint structures, so lengths are settled once here, before anything is looked up.
    status = ValidateDescriptorChain();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // The quirks must be known before the first interface lookup, because FindInterface filters by
    // m_InterfaceClass. A device with class 255 interfaces would otherwise appear to have no
    // control interface.
    ApplyQuirks();
    status = FindControlInterface();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    status = ParseControlInterface(m_ControlHeader);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    status = CreateStreamingInterfaceList();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // This needs both lists complete: it resolves the terminal link of each streaming record
    // against the entities.
    status = BindTerminalLinks();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

    // The first record of each direction becomes the render or capture stream. With interfaces 1
    // OUT, 2 IN and 3 IN, render is 1 and capture is 2; interface 3 stays in the list but gets no
    // data ranges.
    for (AudioStreamingInterface* record = m_StreamingInterfaces; record != NULL; record = record->Next)
    {
        if (record->Direction != 0 && m_Capture == NULL)
            m_Capture = record;
        if (record->Direction == 0 && m_Render == NULL)
            m_Render = record;
    }
    // Either record's failed range building refuses the device: a render pin left without
    // ranges because capture's building came last and succeeded would start a device that
    // cannot play.
    AudioStreamingInterface* built[2];
    built[0] = m_Render;
    built[1] = m_Capture;
    for (AudioStreamingInterface* record : built)
    {
        if (record == NULL)
            continue;
        status = BuildDataRanges(record);
        if (!NT_SUCCESS(status))
        {
            // The exit path frees the ranges of this record again through FreeStreamingInterfaces,
            // so FreeDataRanges must leave the record in a state that a second call accepts.
            FreeDataRanges(record);
            TRACE_FAILURE_GOTO(status, Exit);
        }
    }

Exit:
    if (!NT_SUCCESS(status))
    {
        // A refused device keeps no half-built model.
        FreeStreamingInterfaces();
        FreeEntities();
        // A NULL control interface is also what makes EntityRequest and CreateAudioInterfaceList
        // refuse to work after a failed Init.
        m_ControlInterface = NULL;
        m_ControlHeader = NULL;
        m_ControlInterfaceEnd = NULL;
        m_IsUac20 = FALSE;
        m_FixedDistribution = FALSE;
        m_InterfaceClass = USB_DEVICE_CLASS_AUDIO_;
        m_SelectEveryInterface = FALSE;
        m_LengthPrefixedPackets = FALSE;
    }
    TRACE_EXIT(status);
    return status;
}

// Proves that the descriptors fill wTotalLength exactly, each at least two bytes long and none
// reaching past the end. Code that later advances by bLength relies on this both to make progress
// and to stay inside the configuration.
NTSTATUS CUSBAudioCL::ValidateDescriptorChain()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PUCHAR start = reinterpret_cast<PUCHAR>(m_ConfigurationDescriptor);
    ULONG total = m_ConfigurationDescriptor->wTotalLength;
    ULONG offset = 0;
    while (offset < total)
    {
        PUCHAR descriptor = start + offset;
        ULONG left = total - offset;
        // At least one byte is left whenever the loop runs, so the length byte can be read before
        // the test; the type byte at index 1 is read only after two bytes are known to be there.
        ULONG length = descriptor[0];
        // A length of 0 would keep the loop in place forever. A descriptor cut off by the end is
        // refused too: at offset 18 of 20, a length of 9 exceeds the 2 bytes left.
        if (left < 2 || length < 2 || length > left)
        {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        // Other code reads fields such as bNumEndpoints and bEndpointAddress through these
        // structures, so a shorter descriptor would make it read bytes of the next one.
        if ((descriptor[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length < sizeof(USB_INTERFACE_DESCRIPTOR)) ||
            (descriptor[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && length < sizeof(USB_ENDPOINT_DESCRIPTOR)))
        {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        offset += length;
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// Copies the matching row into the members that later steps consult. Without a match the interface
// class is the audio class and the other flags keep the values they had, FALSE after construction
// or a failed Init.
VOID CUSBAudioCL::ApplyQuirks()
{
    m_InterfaceClass = USB_DEVICE_CLASS_AUDIO_;
    for (const DeviceQuirk& quirk : kQuirks)
    {
        if (quirk.VendorId != m_DeviceDescriptor.idVendor || quirk.ProductId != m_DeviceDescriptor.idProduct)
            continue;
        m_FixedDistribution = quirk.FixedDistribution;
        m_InterfaceClass = quirk.VendorClass ? USB_DEVICE_CLASS_VENDOR_SPECIFIC_ : USB_DEVICE_CLASS_AUDIO_;
        m_SelectEveryInterface = quirk.SelectEveryInterface;
        m_LengthPrefixedPackets = quirk.LengthPrefixedPackets;
        break;
    }
}

// The result is one past the last byte, the exclusive bound that the descriptor searches expect.
PUCHAR CUSBAudioCL::ConfigurationEnd() const
{
    return reinterpret_cast<PUCHAR>(m_ConfigurationDescriptor) + m_ConfigurationDescriptor->wTotalLength;
}

// The search includes From itself: when From already has the wanted type, it is the result. To
// move on, a caller passes the address after the previous match. Only the start of a match is
// compared with End, so a caller that needs the whole descriptor inside its area must check the
// length as well.
PUCHAR CUSBAudioCL::NextDescriptor(const UCHAR* From, UCHAR Type, const UCHAR* End) const
{
    auto* found = reinterpret_cast<PUCHAR>(USBD_ParseDescriptors(
        m_ConfigurationDescriptor, m_ConfigurationDescriptor->wTotalLength, const_cast<UCHAR*>(From), Type));
    return found != NULL && found < End ? found : NULL;
}

// Starts behind the given interface descriptor, since the search would otherwise return that same
// one. The next interface descriptor may be another alternate of the same number, so the extent
// covers a single alternate setting; the last one runs to the end of the configuration.
PUCHAR CUSBAudioCL::InterfaceEnd(PUCHAR From) const
{
    PUCHAR next = NextDescriptor(From + From[0], USB_INTERFACE_DESCRIPTOR_TYPE, ConfigurationEnd());
    return next != NULL ? next : ConfigurationEnd();
}

// A value of -1 matches anything, which leaves the protocol open here and lets a caller pass
// ULONG(-1) as the number. The search begins at the start of the configuration, so the first match
// in descriptor order wins.
PUSB_INTERFACE_DESCRIPTOR CUSBAudioCL::FindInterface(ULONG Number, ULONG Alternate, ULONG Subclass) const
{
    return USBD_ParseConfigurationDescriptorEx(m_ConfigurationDescriptor, m_ConfigurationDescriptor, LONG(Number),
                                               LONG(Alternate), m_InterfaceClass, LONG(Subclass), -1);
}

NTSTATUS CUSBAudioCL::FindControlInterface()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    // The number is left open because the device chooses it; the first alternate 0 with the
    // control subclass is taken.
    m_ControlInterface = FindInterface(ULONG(-1), 0, AUDIO_SUBCLASS_CONTROL);
    if (m_ControlInterface == NULL)
        status = STATUS_NOT_SUPPORTED;
    else
    {
        // The end must be set before CheckControlHeader and CheckControlExtent run, as both use it
        // as their limit.
        m_ControlInterfaceEnd = InterfaceEnd(reinterpret_cast<PUCHAR>(m_ControlInterface));
        status = CheckControlHeader();
    }
    if (NT_SUCCESS(status))
        status = CheckControlExtent();
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBAudioCL::CheckControlHeader()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    // The header must follow the interface descriptor directly, inside the interface.
    PUCHAR header = reinterpret_cast<PUCHAR>(m_ControlInterface) + m_ControlInterface->bLength;
    // The order of the tests matters: the first proves that the type and subtype bytes lie inside
    // the interface, and only then are they read and the rest of the header judged.
    if (header + 3 > m_ControlInterfaceEnd || header[1] != AUDIO_CS_INTERFACE || header[2] != AUDIO_AC_HEADER ||
        !IsControlHeaderValid(header))
        status = STATUS_NOT_SUPPORTED;
    else
    {
        m_ControlHeader = header;
        // The version decides how the rest of the configuration is read, from header offsets to
        // endpoint selection. Exactly 0x0200 selects class 2.0; any other version that passed the
        // header check is handled as 1.0.
        m_IsUac20 = GetControlHeaderVersion(header) == 0x0200;
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBAudioCL::CheckControlExtent()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    // The class-specific part, measured from the header, must not reach past the interface.
    ULONG totalLength = ReadLe16(m_ControlHeader + (m_IsUac20 ? kTotalLengthOffset20 : kTotalLengthOffset10));
    // ParseControlInterface later takes this length as the end of its walk. A device that claims
    // 100 bytes with 80 left before the next interface is refused, since the walk could otherwise
    // pick up descriptors of a streaming interface.
    if (totalLength > ULONG(m_ControlInterfaceEnd - m_ControlHeader))
        status = STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// Audio Control

NTSTATUS CUSBAudioCL::ParseControlInterface(const UCHAR* Header)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    // The locals are declared ahead of the first goto because C++ does not allow a jump to Exit
    // across their initialisation.
    const UCHAR* areaEnd = NULL;
    // Appending through the address of the last link keeps descriptor order without a special case
    // for the first entity.
    CUSBAudioEntity** tail = &m_Entities;
    const UCHAR* position = NULL;

    // A repeated call starts from an empty list. This must precede the first append, while tail
    // still addresses the list head.
    FreeEntities();
    if (Header == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    areaEnd = Header + ReadLe16(Header + (m_IsUac20 ? AC_HEADER20_W_TOTAL_LENGTH : AC_HEADER10_W_TOTAL_LENGTH));
    // The walk starts behind the header, which would otherwise be found first and end the loop as
    // if it were a second header.
    position = Header + Header[CS_B_LENGTH];
    for (;;)
    {
        const UCHAR* found = NextDescriptor(position, AUDIO_CS_INTERFACE, areaEnd);
        if (found == NULL)
            break;
        // The chain check guarantees only two bytes, so the subtype byte must be shown to exist
        // before the rule lookup reads it.
        if (found[CS_B_LENGTH] < CS_B_DESCRIPTOR_SUBTYPE + 1)
        {
            status = STATUS_NOT_SUPPORTED;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        position = found + found[CS_B_LENGTH];

        // A subtype without a rule, or a second header, ends the walk.
        const AUDIO_DESCRIPTOR_RULE* rule =
            FindDescriptorRule(AudioAreaControl, found[CS_B_DESCRIPTOR_SUBTYPE], m_IsUac20);
        if (rule == NULL || rule->Kind == AudioKindHeader)
            break;
        // A refused kind rejects the whole device, unlike an unknown subtype, which only ends the
        // walk and keeps the entities found so far.
        if (rule->Kind == AudioKindRefused)
        {
            status = STATUS_NOT_IMPLEMENTED;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        // An entity that starts inside the area must end inside it, at its kind's length.
        if (found + found[CS_B_LENGTH] > areaEnd || !IsDescriptorValid(rule, found))
        {
            status = STATUS_NOT_SUPPORTED;
            TRACE_FAILURE_GOTO(status, Exit);
        }

        CUSBAudioEntity* entity = NULL;
        switch (rule->Kind)
        {
        case AudioKindInputTerminal:
            entity = new (NonPagedPool, POOL_TAG_USBA) CUSBAudioInputTerminal(this, found);
            break;
        case AudioKindOutputTerminal:
            entity = new (NonPagedPool, POOL_TAG_USBA) CUSBAudioOutputTerminal(this, found);
            break;
        case AudioKindFeatureUnit:
            entity = new (NonPagedPool, POOL_TAG_USBA) CUSBAudioFeatureUnit(this, found);
            break;
        case AudioKindProcessingUnit:
            entity = new (NonPagedPool, POOL_TAG_USBA) CUSBAudioProcessingUnit(this, found);
            break;
        case AudioKindClockSource:
            entity = new (NonPagedPool, POOL_TAG_USBA) CUSBAudioClockSource(this, found);
            break;
        case AudioKindClockSelector:
            entity = new (NonPagedPool, POOL_TAG_USBA) CUSBAudioClockSelector(this, found);
            break;
        default:
            // Streaming rules are never found in the control area.
            status = STATUS_NOT_SUPPORTED;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        // A device modelled without one of its entities would start with a terminal or a unit
        // missing, or with an ID resolved to nothing: no memory refuses it.
        if (entity == NULL)
        {
            status = STATUS_INSUFFICIENT_RESOURCES;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        *tail = entity;
        tail = &entity->m_Next;
    }

    // Every entity is bound. A processing unit's STATUS_NOT_IMPLEMENTED is harmless; any other
    // failure would leave a terminal or unit holding a NULL source or clock, so it refuses the
    // device.
    for (CUSBAudioEntity* entity = m_Entities; entity != NULL; entity = entity->m_Next)
    {
        // Binding waits for the complete list because an entity may name one that follows it in
        // descriptor order, such as a terminal whose clock is described later.
        NTSTATUS bound = entity->Bind();
        // The version is tested as well because the same subtype number stands for a different
        // unit in class 2.0, where a failed bind must count.
        if (bound == STATUS_NOT_IMPLEMENTED && entity->GetSubtype() == AUDIO10_AC_PROCESSING_UNIT && !m_IsUac20)
            continue;
        // The first failure is the one reported, and the remaining entities are still bound. The
        // list is not freed here; Init does that when it sees the error.
        if (!NT_SUCCESS(bound) && NT_SUCCESS(status))
            status = bound;
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

// IDs are not checked for uniqueness: when two entities share one, the earlier in descriptor order
// is found.
CUSBAudioEntity* CUSBAudioCL::FindEntity(UCHAR Id)
{
    for (CUSBAudioEntity* entity = m_Entities; entity != NULL; entity = entity->m_Next)
        if (entity->GetID() == Id)
            return entity;
    return NULL;
}

// The kind test is what makes the downcast valid. An unknown ID and the ID of, say, a feature unit
// both give NULL, so a caller cannot tell them apart.
CUSBAudioClock* CUSBAudioCL::FindClock(UCHAR Id)
{
    CUSBAudioEntity* entity = FindEntity(Id);
    return entity != NULL && entity->IsClock() ? static_cast<CUSBAudioClock*>(entity) : NULL;
}

// Holds a bare cursor into the owner's list, so the enumerator must not be used once the entities
// have been freed.
CUSBAudioEntityEnum::CUSBAudioEntityEnum(CUSBAudioCL* Owner, Filter Kind)
    : m_Next(Owner->GetEntityList()), m_Filter(Kind), m_IsUac20(Owner->IsUAC20())
{
}

BOOLEAN CUSBAudioEntityEnum::Passes(CUSBAudioEntity* Entity) const
{
    // Every entity of the list was made from a rule of the descriptor table.
    const AUDIO_DESCRIPTOR_RULE* rule = FindDescriptorRule(AudioAreaControl, Entity->GetSubtype(), m_IsUac20);
    if (rule == NULL)
        return FALSE;
    switch (rule->Kind)
    {
    case AudioKindInputTerminal:
    case AudioKindOutputTerminal:
        return m_Filter == Terminals;
    // The clocks pace the streams; no node stands for them.
    case AudioKindClockSource:
    case AudioKindClockSelector:
        return FALSE;
    // Feature and processing units are what remains: header, refused and streaming rules end or
    // fail the parse and never produce an entity.
    default:
        return m_Filter == Units;
    }
}

// The cursor moves on before the filter is applied, so neither a returned nor a skipped entity is
// seen twice. Once the list is exhausted, further calls keep returning NULL.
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

NTSTATUS CUSBAudioCL::EntityRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR ControlSelector, UCHAR ChannelNumber,
                                    UCHAR EntityId, USHORT Length, PVOID Buffer, PULONG Returned)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    // Bit 7 of bmRequestType is the direction, and set means device to host.
    BOOLEAN read = (bmRequestType & 0x80) != 0;
    ULONG moved = 0;
    // The interface number goes into wIndex, so no request can be formed before the control
    // interface is found or after a failed Init.
    if (m_ControlInterface == NULL)
    {
        status = STATUS_INVALID_DEVICE_STATE;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // A read never leaves stale bytes where the device sent none.
    if (read && Buffer != NULL)
        RtlZeroMemory(Buffer, Length);
    // The selector fills the high byte of wValue and the channel the low byte; wIndex holds the
    // entity above the interface. Selector 2 on channel 1 of entity 5, interface 0, gives wValue
    // 0x0201 and wIndex 0x0500.
    status = VendorOrClassRequest(bmRequestType, bRequest, USHORT(ControlSelector << 8 | ChannelNumber),
                                  USHORT(EntityId << 8 | m_ControlInterface->bInterfaceNumber), Length, Buffer, &moved);
    // The count is stored even when the request failed. Passing Returned also means accepting
    // short replies, and the caller must then compare the count with what it needs.
    if (Returned != NULL)
        *Returned = moved;
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // Without Returned nobody could notice a short reply, and the zeroed remainder would pass for
    // device data, so it becomes an error.
    if (read && Returned == NULL && moved < Length)
    {
        status = STATUS_DEVICE_PROTOCOL_ERROR;
        TRACE_FAILURE_GOTO(status, Exit);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

// The value travels as two's complement, low byte first: -256 is 0xFF00 and is sent as 00 FF. The
// shifts work on the unsigned form to keep the sign out of them.
NTSTATUS CUSBAudioCL::SetVolume(CUSBAudioFeatureUnit* Unit, ULONG Channel, SHORT Value)
{
    if (Unit == NULL)
        return STATUS_INVALID_PARAMETER;
    UCHAR bytes[2] = {UCHAR(USHORT(Value)), UCHAR(USHORT(Value) >> 8)};
    return Unit->ControlRequest(Channel, CUSBAudioFeatureUnit::ControlVolume, 0, 0x01, bytes, sizeof(bytes));
}

// Value is written only after a successful read, so a caller's earlier value survives a failure.
NTSTATUS CUSBAudioCL::GetVolume(CUSBAudioFeatureUnit* Unit, ULONG Channel, PSHORT Value)
{
    if (Unit == NULL || Value == NULL)
        return STATUS_INVALID_PARAMETER;
    UCHAR bytes[2];
    NTSTATUS status =
        Unit->ControlRequest(Channel, CUSBAudioFeatureUnit::ControlVolume, 0x80, 0x01, bytes, sizeof(bytes));
    if (NT_SUCCESS(status))
        *Value = SHORT(ReadLe16(bytes));
    return status;
}

// Class 2.0 delivers the three values in one RANGE reply, class 1.0 in three separate requests.
// The results count only on success: in 1.0 a failure at the resolution leaves Min and Max already
// written.
NTSTATUS CUSBAudioCL::GetVolumeRange(CUSBAudioFeatureUnit* Unit, ULONG Channel, PSHORT Min, PSHORT Max,
                                     PSHORT Resolution)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    if (Unit == NULL || Min == NULL || Max == NULL || Resolution == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (m_IsUac20)
    {
        // Room for a 2-byte subrange count and one subrange of three 2-byte values. Only the first
        // subrange is used, however many the device counts.
        UCHAR range[8];
        status = Unit->ControlRequest(Channel, CUSBAudioFeatureUnit::ControlVolume, 0x80, 0x02, range, sizeof(range));
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
        // A reply without a subrange carries no values.
        if (ReadLe16(range) == 0)
        {
            status = STATUS_DEVICE_PROTOCOL_ERROR;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        *Min = SHORT(ReadLe16(range + 2));
        *Max = SHORT(ReadLe16(range + 4));
        *Resolution = SHORT(ReadLe16(range + 6));
    }
    else
    {
        // The order must match the request codes 2, 3 and 4 that the loop derives from the index;
        // swapping two entries would exchange the limits without any error.
        PSHORT outs[3] = {Min, Max, Resolution};
        for (ULONG i = 0; i < 3; ++i)
        {
            UCHAR bytes[2];
            // GET_MIN, GET_MAX, GET_RES.
            status = Unit->ControlRequest(Channel, CUSBAudioFeatureUnit::ControlVolume, 0x80, UCHAR(0x02 + i), bytes,
                                          sizeof(bytes));
            if (!NT_SUCCESS(status))
                TRACE_FAILURE_GOTO(status, Exit);
            *outs[i] = SHORT(ReadLe16(bytes));
        }
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

// Mute is a single byte, so the parameter itself serves as the transfer buffer. That works only
// because the request completes before this function returns.
NTSTATUS CUSBAudioCL::SetMute(CUSBAudioFeatureUnit* Unit, ULONG Channel, UCHAR Value)
{
    if (Unit == NULL)
        return STATUS_INVALID_PARAMETER;
    return Unit->ControlRequest(Channel, CUSBAudioFeatureUnit::ControlMute, 0, 0x01, &Value, sizeof(Value));
}

NTSTATUS CUSBAudioCL::GetMute(CUSBAudioFeatureUnit* Unit, ULONG Channel, PUCHAR Value)
{
    if (Unit == NULL || Value == NULL)
        return STATUS_INVALID_PARAMETER;
    return Unit->ControlRequest(Channel, CUSBAudioFeatureUnit::ControlMute, 0x80, 0x01, Value, sizeof(*Value));
}

// The link is read before the delete that destroys it. The head ends as NULL, so calling this
// again does nothing.
VOID CUSBAudioCL::FreeEntities()
{
    while (m_Entities != NULL)
    {
        CUSBAudioEntity* next = m_Entities->m_Next;
        delete m_Entities;
        m_Entities = next;
    }
}

// ---------------------------------------------------------------------------------------
// Streaming interfaces

NTSTATUS CUSBAudioCL::CreateStreamingInterfaceList()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    AudioStreamingInterface** tail = &m_StreamingInterfaces;

    FreeStreamingInterfaces();
    // Interface numbers are 8 bits: the counter is wider so that the walk ends after 255.
    for (ULONG number = ULONG(m_ControlInterface->bInterfaceNumber) + 1; number <= kLastInterfaceNumber; ++number)
    {
        // Streaming interfaces are expected directly after the control interface, without gaps.
        // With control at 0 and streaming at 1, 2 and 4, the list holds 1 and 2.
        if (FindInterface(number, 0, AUDIO_SUBCLASS_STREAMING) == NULL)
            break;
        auto* record = static_cast<AudioStreamingInterface*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(AudioStreamingInterface), POOL_TAG_USBA));
        if (record == NULL)
        {
            status = STATUS_INSUFFICIENT_RESOURCES;
            TRACE_FAILURE(status);
            break;
        }
        RtlZeroMemory(record, sizeof(*record));
        record->InterfaceNumber = UCHAR(number);
        record->StreamingMode = 0;
        // The feedback state is set up after the record is zeroed, because zeroing later would
        // wipe it out.
        record->Feedback.Initialize();
        status = ParseStreamingInterface(record);
        if (!NT_SUCCESS(status))
        {
            // A failed parse has already released the alternates, so only the record is left to
            // free. Records linked earlier stay in the list for the failure path of Init.
            ExFreePool(record);
            TRACE_FAILURE(status);
            break;
        }
        *tail = record;
        tail = &record->Next;
        ++m_StreamingInterfaceCount;
    }
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBAudioCL::ParseStreamingInterface(AudioStreamingInterface* Record)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    PUSB_INTERFACE_DESCRIPTOR first = NULL;
    PUCHAR firstEnd = NULL;
    PUSB_ENDPOINT_DESCRIPTOR endpoint = NULL;
    ULONG count = 0;

    // Alternate 1 carries the direction: its first endpoint's address.
    first = FindInterface(Record->InterfaceNumber, 1, AUDIO_SUBCLASS_STREAMING);
    // Without alternate 1 or an endpoint in it the direction cannot be known, and
    // BindTerminalLinks reads that alternate too, so such an interface refuses the device.
    if (first == NULL || first->bNumEndpoints == 0)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    firstEnd = InterfaceEnd(reinterpret_cast<PUCHAR>(first));
    endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
        NextDescriptor(reinterpret_cast<PUCHAR>(first), USB_ENDPOINT_DESCRIPTOR_TYPE, firstEnd));
    if (endpoint == NULL)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Bit 7 of the address marks an IN endpoint: 0x81 makes this a capture interface, 0x01 a
    // render interface.
    Record->Direction = (endpoint->bEndpointAddress & 0x80) != 0;
    Record->CurrentAlternate = 0;

    // Alternates are numbered without gaps: the table ends before the first missing number.
    // bAlternateSetting is 8 bits; the 32-bit counter stops after 255.
    count = 2;
    // Counting starts at 2 because alternates 0 and 1 have already been found. With alternates 0
    // to 3 present the count ends at 4, so an alternate's number is also its index in the table.
    while (count <= 255 && FindInterface(Record->InterfaceNumber, count, AUDIO_SUBCLASS_STREAMING) != NULL)
        ++count;
    Record->Alternates = static_cast<AudioStreamingAlternate*>(
        ExAllocatePoolWithTag(NonPagedPool, count * sizeof(AudioStreamingAlternate), POOL_TAG_USBA));
    if (Record->Alternates == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    RtlZeroMemory(Record->Alternates, count * sizeof(AudioStreamingAlternate));
    Record->AlternateCount = count;

    for (ULONG i = 0; i < count; ++i)
    {
        AudioStreamingAlternate* entry = &Record->Alternates[i];
        entry->Interface = FindInterface(Record->InterfaceNumber, i, AUDIO_SUBCLASS_STREAMING);
        if (entry->Interface == NULL)
        {
            status = STATUS_NOT_SUPPORTED;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        PUCHAR end = InterfaceEnd(reinterpret_cast<PUCHAR>(entry->Interface));
        // An alternate without endpoints carries no format: its other entries stay NULL.
        if (entry->Interface->bNumEndpoints == 0)
            continue;
        // The endpoints come first: the search for the class endpoint descriptor starts at the
        // data endpoint chosen here.
        ParseAlternateEndpoints(entry->Interface, end, entry);
        status = ParseAlternateClassDescriptors(end, entry);
        if (!NT_SUCCESS(status))
            TRACE_FAILURE_GOTO(status, Exit);
    }

Exit:
    if (!NT_SUCCESS(status))
    {
        // The table is released and its pointer cleared, so a failed record never carries a partly
        // filled one.
        if (Record->Alternates != NULL)
            ExFreePool(Record->Alternates);
        Record->Alternates = NULL;
        Record->AlternateCount = 0;
    }
    TRACE_EXIT(status);
    return status;
}

// Picks the data and feedback endpoints of one alternate. Class 2.0 tells them apart by the usage
// bits; class 1.0 takes the first data endpoint and follows its bSynchAddress. An endpoint that is
// not found stays NULL, which is not an error here.
VOID CUSBAudioCL::ParseAlternateEndpoints(PUSB_INTERFACE_DESCRIPTOR Interface, PUCHAR End,
                                          AudioStreamingAlternate* Entry)
{
    // The walks stop at the alternate's end: bNumEndpoints is the device's word, and the next
    // alternate's endpoints are not this one's.
    auto next = [&](const VOID* from) {
        return reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
            NextDescriptor(static_cast<const UCHAR*>(from), USB_ENDPOINT_DESCRIPTOR_TYPE, End));
    };
    // Stepping over the current endpoint is necessary because the search includes its starting
    // point and would return the same endpoint again.
    auto after = [](PUSB_ENDPOINT_DESCRIPTOR endpoint) {
        return reinterpret_cast<PUCHAR>(endpoint) + endpoint->bLength;
    };

    if (m_IsUac20)
    {
        PUSB_ENDPOINT_DESCRIPTOR endpoint = next(Interface);
        for (ULONG i = 0; i < Interface->bNumEndpoints && endpoint != NULL; ++i, endpoint = next(after(endpoint)))
        {
            if (!IsEndpointUsable(endpoint))
                continue;
            ULONG usage = USB_ENDPOINT_USAGE(endpoint->bmAttributes);
            // The first match of each role is kept. An endpoint that serves as implicit feedback
            // carries samples as well, so it qualifies as the data endpoint.
            if ((usage == USB_ENDPOINT_USAGE_DATA || usage == USB_ENDPOINT_USAGE_IMPLICIT_FEEDBACK) &&
                Entry->DataEndpoint == NULL)
                Entry->DataEndpoint = endpoint;
            else if (usage == USB_ENDPOINT_USAGE_FEEDBACK && Entry->FeedbackEndpoint == NULL)
                Entry->FeedbackEndpoint = endpoint;
        }
        return;
    }

    // A feedback endpoint whose usage bits are zero also passes this test, so taking the first
    // match relies on the data endpoint being described first.
    for (PUSB_ENDPOINT_DESCRIPTOR endpoint = next(Interface); endpoint != NULL; endpoint = next(after(endpoint)))
    {
        ULONG usage = USB_ENDPOINT_USAGE(endpoint->bmAttributes);
        if (usage == USB_ENDPOINT_USAGE_DATA || usage == USB_ENDPOINT_USAGE_IMPLICIT_FEEDBACK)
        {
            Entry->DataEndpoint = endpoint;
            break;
        }
    }
    // The 1.0 feedback endpoint is the one the data endpoint's bSynchAddress names.
    if (Entry->DataEndpoint == NULL || Entry->DataEndpoint->bLength < kEndpoint10Bytes)
        return;
    UCHAR synchAddress = reinterpret_cast<PUCHAR>(Entry->DataEndpoint)[8];
    PUSB_ENDPOINT_DESCRIPTOR endpoint = next(Interface);
    for (ULONG i = 0; i < Interface->bNumEndpoints && endpoint != NULL; ++i, endpoint = next(after(endpoint)))
    {
        // The feedback endpoint has no synchronisation type of its own, so those bits must be
        // zero. A data endpoint 0x01 with bSynchAddress 0x82 selects endpoint 0x82.
        if (IsEndpointUsable(endpoint) && USB_ENDPOINT_SYNC_TYPE(endpoint->bmAttributes) == 0 &&
            endpoint->bEndpointAddress == synchAddress)
        {
            Entry->FeedbackEndpoint = endpoint;
            break;
        }
    }
}

// Collects the general, format and endpoint descriptors, keeping the first of each and skipping
// other subtypes. A missing one is no error here and stays NULL, but BindTerminalLinks later
// requires the general descriptor of alternate 1.
NTSTATUS CUSBAudioCL::ParseAlternateClassDescriptors(PUCHAR End, AudioStreamingAlternate* Entry)
{
    PUCHAR position = reinterpret_cast<PUCHAR>(Entry->Interface);
    for (;;)
    {
        PUCHAR found = NextDescriptor(position, AUDIO_CS_INTERFACE, End);
        if (found == NULL)
            break;
        position = found + found[0];
        // The subtype at index 2 is read next, and the chain check promised only two bytes.
        if (found[0] < 3)
            return STATUS_NOT_SUPPORTED;
        if (found[2] == AUDIO_AS_GENERAL && Entry->General == NULL)
        {
            if (!IsStreamingGeneralValid(found, m_IsUac20))
                return STATUS_NOT_SUPPORTED;
            Entry->General = found;
        }
        else if (found[2] == AUDIO_AS_FORMAT_TYPE && Entry->FormatType == NULL)
        {
            if (!IsFormatTypeValid(found, m_IsUac20))
                return STATUS_NOT_SUPPORTED;
            Entry->FormatType = found;
        }
    }
    if (Entry->DataEndpoint == NULL)
        return STATUS_SUCCESS;
    // Starting at the data endpoint, not at the interface, keeps a class descriptor that belongs
    // to an earlier endpoint from being taken for this one.
    position = reinterpret_cast<PUCHAR>(Entry->DataEndpoint);
    for (;;)
    {
        PUCHAR found = NextDescriptor(position, AUDIO_CS_ENDPOINT, End);
        if (found == NULL)
            break;
        position = found + found[0];
        if (found[0] < 3)
            return STATUS_NOT_SUPPORTED;
        if (found[2] == AUDIO_EP_GENERAL)
        {
            if (!IsStreamingEndpointValid(found, m_IsUac20))
                return STATUS_NOT_SUPPORTED;
            Entry->EndpointGeneral = found;
            break;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::BindTerminalLinks()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    for (AudioStreamingInterface* record = m_StreamingInterfaces; record != NULL; record = record->Next)
    {
        // Index 1 always exists, because ParseStreamingInterface creates at least two alternates
        // or fails. The link in alternate 1 stands for the whole interface; links in higher
        // alternates are not compared.
        const UCHAR* general = record->Alternates[1].General;
        if (general == NULL)
        {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        // bTerminalLink must name a terminal: the streams read its clock and type.
        CUSBAudioEntity* terminal = FindEntity(general[3]);
        if (terminal == NULL || !terminal->IsTerminal())
        {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        record->Terminal = static_cast<CUSBAudioTerminal*>(terminal);
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// Frees each record with its ranges and alternates. The render and capture pointers refer to
// records of this list, so they are cleared with it.
VOID CUSBAudioCL::FreeStreamingInterfaces()
{
    while (m_StreamingInterfaces != NULL)
    {
        AudioStreamingInterface* next = m_StreamingInterfaces->Next;
        FreeDataRanges(m_StreamingInterfaces);
        if (m_StreamingInterfaces->Alternates != NULL)
            ExFreePool(m_StreamingInterfaces->Alternates);
        ExFreePool(m_StreamingInterfaces);
        m_StreamingInterfaces = next;
    }
    m_StreamingInterfaceCount = 0;
    m_Render = NULL;
    m_Capture = NULL;
}

// ---------------------------------------------------------------------------------------
// Configuration and pipes

PUSBD_INTERFACE_LIST_ENTRY CUSBAudioCL::CreateAudioInterfaceList(PULONG Count)
{
    if (Count == NULL)
        return NULL;
    *Count = 0;
    if (m_ControlInterface == NULL)
        return NULL;
    // One entry for the control interface and one zeroed entry at the end, whose NULL descriptor
    // terminates the list for the USB stack. Two streaming interfaces need 4 entries, while Count
    // reports 3.
    ULONG entries = m_StreamingInterfaceCount + 2;
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        ExAllocatePoolWithTag(NonPagedPool, entries * sizeof(USBD_INTERFACE_LIST_ENTRY), POOL_TAG_USBA));
    if (list == NULL)
        return NULL;
    RtlZeroMemory(list, entries * sizeof(USBD_INTERFACE_LIST_ENTRY));
    ULONG i = 0;
    list[i++].InterfaceDescriptor = m_ControlInterface;
    // Each streaming interface enters the configuration at alternate 0; streaming alternates are
    // chosen later through SetAlternateSetting. The caller owns the list and frees it with
    // ExFreePool.
    for (AudioStreamingInterface* record = m_StreamingInterfaces; record != NULL; record = record->Next)
        list[i++].InterfaceDescriptor = record->Alternates[0].Interface;
    *Count = m_StreamingInterfaceCount + 1;
    return list;
}

NTSTATUS CUSBAudioCL::SelectConfiguration()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list =
        m_SelectEveryInterface ? CreateInterfaceList(&count) : CreateAudioInterfaceList(&count);
    // CreateAudioInterfaceList also returns NULL when no control interface is known, so this
    // status does not prove a lack of memory.
    if (list == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = ConfigurationRequest(list, count);
    // The loop is skipped when the configuration request failed and stops at the first alternate
    // that cannot be selected. CurrentAlternate returns to 0 first, because BindPipes uses it to
    // pick the endpoints.
    for (AudioStreamingInterface* record = m_StreamingInterfaces; record != NULL && NT_SUCCESS(status);
         record = record->Next)
    {
        record->CurrentAlternate = 0;
        status = SelectAlternate(record->InterfaceNumber, 0);
    }
    if (NT_SUCCESS(status))
        status = BindPipes();
    // Freed before the status is tested, so success and failure share this one release; the
    // earlier jump to Exit has no list to free.
    ExFreePool(list);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

// A failure does not stop the loop, so the pipes of the other interfaces are still bound. The last
// failure is the one returned.
NTSTATUS CUSBAudioCL::BindPipes()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    for (AudioStreamingInterface* record = m_StreamingInterfaces; record != NULL; record = record->Next)
    {
        NTSTATUS bound = BindPipes(record);
        if (!NT_SUCCESS(bound))
            status = bound;
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// Looks up the pipes for the endpoints of the alternate that is current at the time of the call.
// Both pointers are reset before the lookup, so a pipe of an earlier alternate does not linger
// when the new one lacks that endpoint.
NTSTATUS CUSBAudioCL::BindPipes(AudioStreamingInterface* Record)
{
    NTSTATUS status = STATUS_SUCCESS;
    const AudioStreamingAlternate* entry = &Record->Alternates[Record->CurrentAlternate];
    PUSB_ENDPOINT_DESCRIPTOR endpoints[2] = {entry->DataEndpoint, entry->FeedbackEndpoint};
    PUSBD_PIPE_INFORMATION* pipes[2] = {&Record->DataPipe, &Record->FeedbackPipe};
    for (ULONG i = 0; i < 2; ++i)
    {
        *pipes[i] = NULL;
        // An alternate without this endpoint is normal, as with an idle alternate 0, and leaves
        // the pipe NULL. Only an endpoint that is described but has no pipe is a failure.
        if (endpoints[i] == NULL)
            continue;
        *pipes[i] = FindPipe(endpoints[i]->bEndpointAddress);
        // The result is ignored on purpose: its failure status only says that the interval was
        // corrected.
        if (*pipes[i] != NULL)
            ValidatePipeInterval(*pipes[i]);
        else
            status = STATUS_NOT_SUPPORTED;
    }
    return status;
}

// Forces the interval of an isochronous pipe into the supported range and returns
// STATUS_UNSUCCESSFUL when it had to change it, so that status reports a correction, not an
// unusable pipe. Other pipe types are left alone.
NTSTATUS CUSBAudioCL::ValidatePipeInterval(PUSBD_PIPE_INFORMATION Pipe)
{
    if (Pipe == NULL || Pipe->PipeType != UsbdPipeTypeIsochronous)
        return STATUS_SUCCESS;
    UCHAR interval = Pipe->Interval;
    // At high speed the interval is an exponent, 2^(n-1) microframes, so the cap of 4 means 8
    // microframes or 1 ms. A value of 0 becomes 1 and 6 becomes 4; at full speed the result is 1.
    if (m_HighSpeed)
        interval = interval == 0 ? 1 : interval > 4 ? 4 : interval;
    else
        interval = 1;
    if (interval == Pipe->Interval)
        return STATUS_SUCCESS;
    Pipe->Interval = interval;
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUSBAudioCL::SetAlternateSetting(AudioStreamingInterface* Record, ULONG Alternate)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    // The bound protects later uses of CurrentAlternate as an index into the alternates.
    if (Record == NULL || Alternate >= Record->AlternateCount)
        status = STATUS_INVALID_PARAMETER;
    else if (Alternate != Record->CurrentAlternate)
    {
        status = SelectAlternate(Record->InterfaceNumber, UCHAR(Alternate));
        // Updated only after the device accepted the change, so a failed request leaves the
        // previous alternate on record. Asking for the current alternate succeeds without a
        // request.
        if (NT_SUCCESS(status))
            Record->CurrentAlternate = Alternate;
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// A direction without a stream gives 0, the same answer as a stream resting at alternate 0.
ULONG CUSBAudioCL::GetCurrentAlternateSetting(UCHAR Direction)
{
    AudioStreamingInterface* record = Direction != 0 ? m_Capture : m_Render;
    return record != NULL ? record->CurrentAlternate : 0;
}

// ---------------------------------------------------------------------------------------
// Vendor requests

NTSTATUS CUSBAudioCL::SendModeRequest(AudioStreamingInterface* Record, USHORT Mode)
{
    // The request has no data stage: the mode travels in wValue and the interface number in
    // wIndex.
    NTSTATUS status = VendorOrClassRequest(kTypeVendorInterfaceOut, VendorRequestStreamingMode, Mode,
                                           Record->InterfaceNumber, 0, NULL);
    // Storing the mode only on success means that RestoreStreamingMode repeats the last mode the
    // interface accepted.
    if (NT_SUCCESS(status))
        Record->StreamingMode = Mode;
    return status;
}

// Stops at the first interface that refuses. Those before it keep the new mode and those after it
// the old one, so the interfaces can differ after a failure.
NTSTATUS CUSBAudioCL::SetStreamingMode(USHORT Mode)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    for (AudioStreamingInterface* record = m_StreamingInterfaces; record != NULL && NT_SUCCESS(status);
         record = record->Next)
        status = SendModeRequest(record, Mode);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// Sends each interface its own recorded mode, not a common one. An interface whose mode was never
// set is sent 0, the value its record started with.
NTSTATUS CUSBAudioCL::RestoreStreamingMode()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    for (AudioStreamingInterface* record = m_StreamingInterfaces; record != NULL && NT_SUCCESS(status);
         record = record->Next)
        status = SendModeRequest(record, record->StreamingMode);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// The first interface speaks for all, as SetStreamingMode gives every interface the same mode when
// it succeeds. Without streaming interfaces the result is 0.
USHORT CUSBAudioCL::GetStreamingMode()
{
    return m_StreamingInterfaces != NULL ? m_StreamingInterfaces->StreamingMode : 0;
}

// Sends the device-start request to each streaming interface in list order, with wValue 0 and no
// data, and stops at the first failure. Nothing is recorded, so a repeated call sends every
// request again.
NTSTATUS CUSBAudioCL::SendVendorCommand()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    for (AudioStreamingInterface* record = m_StreamingInterfaces; record != NULL && NT_SUCCESS(status);
         record = record->Next)
        status = VendorOrClassRequest(kTypeVendorInterfaceOut, VendorRequestDeviceStart, 0, record->InterfaceNumber, 0,
                                      NULL);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE(status);
    TRACE_EXIT(status);
    return status;
}

// Three bytes, low byte first: 44 AC 00 is 0x00AC44, or 44100 Hz. The caller must make sure that
// all three bytes are there.
ULONG CUSBAudioCL::ReadFrequency3(const UCHAR* Bytes)
{
    return ReadLe24(Bytes);
}
