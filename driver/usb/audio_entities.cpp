/*
 * Wraps the terminals, clocks and units of a USB audio function as objects that read their
 * properties from the raw descriptor and their live state through control requests. Each object
 * keeps a pointer into its descriptor and asks the owning CUSBAudioCL to look up other entities by
 * ID and to send requests. Bind comes first: it turns source and clock IDs into pointers and
 * rejects what the driver cannot handle, so the entities an object names must be findable by then.
 * Rate calls on a clock selector descend through its inputs, possibly through further selectors,
 * until they reach clock sources, which talk to the device.
 */
#include "audio_entities.h"

#include "driver_trace.h"
#include "pool_tags.h"
#include "usb_audio.h"

namespace
{

// Class request codes. Class 2.0 has CUR and RANGE; class 1.0 sets the direction bit in the
// code of a read (GET_CUR 0x81 ...).
constexpr UCHAR kRequestCur = 0x01;
constexpr UCHAR kRequestRange = 0x02;
// ControlRequest compares its Direction argument with this value, and for class 1.0 also ORs that
// argument into the request code.
constexpr UCHAR kDirectionRead = 0x80;
// These two are bmRequestType values: class request, recipient interface, with bit 7 set for
// device-to-host. Class 2.0 puts the same CUR code in reads and writes, so there this byte alone
// tells them apart.
constexpr UCHAR kTypeClassInterfaceIn = 0xA1;
constexpr UCHAR kTypeClassInterfaceOut = 0x21;

// Clock control selectors (class 2.0).
constexpr UCHAR kClockFrequencyControl = 0x01;
constexpr UCHAR kClockValidityControl = 0x02;
constexpr UCHAR kClockSelectorControl = 0x01;
// Clock source bmControls: bits 3-2 the validity control, bit 2 readable.
constexpr UCHAR kClockValidityReadable = 0x04;
// Terminal connector control selector (class 2.0) and the reply's bNrChannels.
constexpr UCHAR kConnectorControl = 0x02;
constexpr ULONG kConnectorNrChannels = 0;
// Terminal controls with a bmControls field: input terminals 0-5, output terminals 0-4.
constexpr ULONG kInputTerminalControls = 6;
constexpr ULONG kOutputTerminalControls = 5;

// RANGE replies: a 2-byte count, then subranges of three 32-bit values.
constexpr ULONG kRangeHeaderBytes = 2;
constexpr ULONG kRangeSubrangeBytes = 12;
// Offsets of the minimum, maximum and step inside one subrange, each a little-endian 32-bit value
// in Hz for the clock frequency control.
constexpr ULONG kSubrangeMin = 0;
constexpr ULONG kSubrangeMax = 4;
constexpr ULONG kSubrangeRes = 8;
constexpr USHORT kRangeFirstRead = 16;
// The largest count whose reply length still fits a 16-bit wLength.
constexpr ULONG kRangeMaxSubranges = (MAXUSHORT - kRangeHeaderBytes) / kRangeSubrangeBytes;

// Subrange 0 starts at byte 2 and subrange 1 at byte 14. Index is not checked here, so callers
// must stay below Reply.Count, which ReadRange limits to the subranges that arrived whole.
const UCHAR* Subrange(const CUSBAudioClockSource::RangeReply& Reply, ULONG Index)
{
    return Reply.Buffer + kRangeHeaderBytes + Index * kRangeSubrangeBytes;
}

} // namespace

// ---------------------------------------------------------------------------------------
// CUSBAudioEntity

CUSBAudioEntity::CUSBAudioEntity(CUSBAudioCL* Owner, const UCHAR* Descriptor)
    : m_Next(NULL), m_Descriptor(Descriptor), m_Owner(Owner)
{
}

CUSBAudioEntity::~CUSBAudioEntity() = default;

VOID CUSBAudioEntity::Dump()
{
    DbgPrint("UsbAudio: entity bLength %u bDescriptorType 0x%02X bDescriptorSubtype %u ID %u\n",
             m_Descriptor[CS_B_LENGTH], m_Descriptor[CS_B_DESCRIPTOR_TYPE], m_Descriptor[CS_B_DESCRIPTOR_SUBTYPE],
             m_Descriptor[AC_ENTITY_B_ID]);
}

// The byte is widened without a sign, so an ID is 0 to 255 and cannot be confused with the -1 that
// the source lookups return for "none".
LONG CUSBAudioEntity::GetID()
{
    return m_Descriptor[AC_ENTITY_B_ID];
}

// Default for entities without an input, such as an input terminal or a clock source. Entities
// with a source override it.
LONG CUSBAudioEntity::GetSourceID(ULONG)
{
    return -1;
}

BOOLEAN CUSBAudioEntity::IsClock() const
{
    // Clock objects are made only for class 2.0 functions, where these subtypes are clocks.
    return m_Owner->IsUAC20() && (GetSubtype() == AUDIO20_AC_CLOCK_SOURCE || GetSubtype() == AUDIO20_AC_CLOCK_SELECTOR);
}

// Needs no version test, unlike IsClock, because subtypes 2 and 3 mean the same in both class
// versions.
BOOLEAN CUSBAudioEntity::IsTerminal() const
{
    return GetSubtype() == AUDIO_AC_INPUT_TERMINAL || GetSubtype() == AUDIO_AC_OUTPUT_TERMINAL;
}

// Builds "Prefix(ID)" in a local buffer and copies as much as fits, always with a terminator.
// "Feature(12)" has 11 characters and needs Size 12; with Size 8 the caller gets "Feature" and
// STATUS_BUFFER_OVERFLOW. That status is a warning, so NT_SUCCESS is false for it even though the
// buffer holds a usable, shortened name.
NTSTATUS CUSBAudioEntity::FormatName(PCHAR Buffer, ULONG Size, const char* Prefix)
{
    if (Buffer == NULL || Size == 0)
        return STATUS_INVALID_PARAMETER;
    char text[32];
    ULONG length = 0;
    // The 6 bytes held back cover the two parentheses and up to four digits, so a long prefix is
    // cut rather than the ID.
    for (const char* p = Prefix; *p != '\0' && length < sizeof(text) - 6; ++p)
        text[length++] = *p;
    text[length++] = '(';
    ULONG id = ULONG(GetID());
    char digits[4];
    ULONG count = 0;
    // Digits come out lowest first and are copied back in reverse below. The test sits at the end
    // so that ID 0 still prints one digit.
    do
    {
        digits[count++] = char('0' + id % 10);
        id /= 10;
    } while (id != 0 && count < sizeof(digits));
    while (count > 0)
        text[length++] = digits[--count];
    text[length++] = ')';

    // One byte of Size is reserved for the terminator. Size is not 0 here, so the subtraction
    // cannot wrap.
    ULONG copied = length < Size - 1 ? length : Size - 1;
    RtlCopyMemory(Buffer, text, copied);
    Buffer[copied] = '\0';
    return copied < length ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// CUSBAudioClockSource

NTSTATUS CUSBAudioClockSource::Bind()
{
    // A clock source has no inputs to resolve, so the class version is all there is to check.
    return m_Owner->IsUAC20() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS CUSBAudioClockSource::GetName(PCHAR Buffer, ULONG Size)
{
    return FormatName(Buffer, Size, "ClockSource");
}

// Asks the device for its current rate rather than returning a remembered one. *Rate is written
// only on success.
NTSTATUS CUSBAudioClockSource::GetSampleRate(PULONG Rate)
{
    TRACE_ENTRY();
    UCHAR value[4];
    NTSTATUS status = STATUS_SUCCESS;
    if (Rate == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // The zero after the control selector is the channel number, which ControlRequest fills for
    // feature units; a clock control has no channels.
    status = m_Owner->EntityRequest(kTypeClassInterfaceIn, kRequestCur, kClockFrequencyControl, 0, UCHAR(GetID()),
                                    sizeof(value), value);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    *Rate = ReadLe32(value);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBAudioClockSource::SetSampleRate(ULONG Rate)
{
    TRACE_ENTRY();
    // The rate goes out as four little-endian bytes: 48000 is 0x0000BB80 and is sent as 80 BB 00
    // 00.
    UCHAR value[4] = {UCHAR(Rate), UCHAR(Rate >> 8), UCHAR(Rate >> 16), UCHAR(Rate >> 24)};
    NTSTATUS status = m_Owner->EntityRequest(kTypeClassInterfaceOut, kRequestCur, kClockFrequencyControl, 0,
                                             UCHAR(GetID()), sizeof(value), value);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

// Reads the RANGE reply twice, because its length depends on a count that only the reply itself
// gives: a short read for the count, then a full read into a pool buffer of the right size. On
// success the caller owns the buffer and must hand it to ReleaseRange; on failure it has already
// been released and Reply is empty.
NTSTATUS CUSBAudioClockSource::ReadRange(RangeReply* Reply)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    UCHAR first[kRangeFirstRead];
    ULONG returned = 0;
    ULONG count = 0;
    ULONG length = 0;
    ULONG arrived = 0;

    // Must come before the first jump to Exit, since the failure path there releases whatever
    // Buffer points to.
    Reply->Buffer = NULL;
    Reply->Count = 0;
    // A device with one subrange answers 14 of the 16 bytes: only the count must arrive.
    status = m_Owner->EntityRequest(kTypeClassInterfaceIn, kRequestRange, kClockFrequencyControl, 0, UCHAR(GetID()),
                                    sizeof(first), first, &returned);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    if (returned < kRangeHeaderBytes)
    {
        status = STATUS_DEVICE_PROTOCOL_ERROR;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    count = ReadLe16(first);
    // Keeps the USHORT cast of length below from truncating. The limit is (65535 - 2) / 12 = 5461
    // subranges, which makes 65534 bytes.
    if (count > kRangeMaxSubranges)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // A count of 0 gives a length of 2, so the allocation is never empty and the second read still
    // has room for the count.
    length = kRangeHeaderBytes + count * kRangeSubrangeBytes;
    Reply->Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, POOL_TAG_USBA));
    if (Reply->Buffer == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = m_Owner->EntityRequest(kTypeClassInterfaceIn, kRequestRange, kClockFrequencyControl, 0, UCHAR(GetID()),
                                    USHORT(length), Reply->Buffer, &returned);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    if (returned < kRangeHeaderBytes)
    {
        status = STATUS_DEVICE_PROTOCOL_ERROR;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Only subranges that both replies counted and that arrived whole are read.
    arrived = (returned - kRangeHeaderBytes) / kRangeSubrangeBytes;
    // The device may report another count the second time. The smaller one is taken because the
    // buffer was sized for the first and the data belongs to the second. If both counts are 3 but
    // 30 bytes return, arrived is (30 - 2) / 12 = 2, and Count becomes 2.
    if (ReadLe16(Reply->Buffer) < count)
        count = ReadLe16(Reply->Buffer);
    Reply->Count = arrived < count ? arrived : count;

Exit:
    if (!NT_SUCCESS(status))
        ReleaseRange(Reply);
    TRACE_EXIT(status);
    return status;
}

// Clears the pointer after freeing, so a second call does nothing. GetSampleRateRange and
// IsSampleRateSupported rely on this: after a failed ReadRange they release the same reply again.
VOID CUSBAudioClockSource::ReleaseRange(RangeReply* Reply)
{
    if (Reply->Buffer != NULL)
        ExFreePool(Reply->Buffer);
    Reply->Buffer = NULL;
    Reply->Count = 0;
}

// Folds all subranges into one span, which can contain gaps: single rates of 44100 and 96000 give
// 44100 to 96000 although 48000 is not offered. Whether a particular rate works is for
// IsSampleRateSupported to say. Min and Max are left untouched on failure.
NTSTATUS CUSBAudioClockSource::GetSampleRateRange(PULONG Min, PULONG Max, ULONG Low, ULONG High)
{
    TRACE_ENTRY();
    // Starts empty so that the release at Exit is harmless when a null argument jumps there before
    // ReadRange has run.
    RangeReply reply = {NULL, 0};
    NTSTATUS status = STATUS_SUCCESS;
    ULONG min = 0;
    ULONG max = 0;
    if (Min == NULL || Max == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = ReadRange(&reply);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // A reply without a whole subrange names no rate at all; 0..0 would read as a range.
    if (reply.Count == 0)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    for (ULONG i = 0; i < reply.Count; ++i)
    {
        ULONG dMin = ReadLe32(Subrange(reply, i) + kSubrangeMin);
        ULONG dMax = ReadLe32(Subrange(reply, i) + kSubrangeMax);
        if (min == 0 || (dMin < min && dMin >= Low))
            min = dMin;
        if (max == 0 || (dMax > max && dMax <= High))
            max = dMax;
    }
    *Min = min;
    *Max = max;

Exit:
    ReleaseRange(&reply);
    TRACE_EXIT(status);
    return status;
}

// Succeeds when at least one subrange contains the rate on its step grid. It issues fresh RANGE
// requests on each call; nothing is cached.
NTSTATUS CUSBAudioClockSource::IsSampleRateSupported(ULONG Rate)
{
    TRACE_ENTRY();
    RangeReply reply = {NULL, 0};
    NTSTATUS status = ReadRange(&reply);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    status = STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < reply.Count; ++i)
    {
        ULONG dMin = ReadLe32(Subrange(reply, i) + kSubrangeMin);
        ULONG dMax = ReadLe32(Subrange(reply, i) + kSubrangeMax);
        ULONG dRes = ReadLe32(Subrange(reply, i) + kSubrangeRes);
        // A subrange of 44100 to 176400 with step 44100 accepts 88200, since 44100 % 44100 is 0,
        // and rejects 48000, which leaves 3900. A single-rate subrange matches whatever its step
        // says. The lower-bound test comes first so the subtraction cannot wrap, and the zero test
        // guards the modulus; a wider subrange with step 0 therefore matches nothing.
        if (dMin <= Rate && Rate <= dMax && (dMin == dMax || (dRes != 0 && (Rate - dMin) % dRes == 0)))
        {
            status = STATUS_SUCCESS;
            break;
        }
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    ReleaseRange(&reply);
    TRACE_EXIT(status);
    return status;
}

// A source whose validity cannot be read counts as valid, because there is nothing to contradict
// it. Once the descriptor declares the control readable, a failed request counts as invalid.
BOOLEAN CUSBAudioClockSource::IsValid()
{
    TRACE_ENTRY();
    BOOLEAN valid = TRUE;
    if ((m_Descriptor[CLOCK_SOURCE20_BM_CONTROLS] & kClockValidityReadable) != 0)
    {
        UCHAR value = 0;
        NTSTATUS status = m_Owner->EntityRequest(kTypeClassInterfaceIn, kRequestCur, kClockValidityControl, 0,
                                                 UCHAR(GetID()), sizeof(value), &value);
        valid = NT_SUCCESS(status) && value != 0;
    }
    TRACE_EXIT(valid ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    return valid;
}

// ---------------------------------------------------------------------------------------
// CUSBAudioClockSelector

NTSTATUS CUSBAudioClockSelector::Bind()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    // One budget serves the whole walk and is passed down by pointer, so parallel branches draw on
    // the same allowance instead of each getting their own.
    ULONG budget = MaxClockWalk;
    if (!m_Owner->IsUAC20())
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Every clock operation walks the inputs recursively: a ring would recurse for ever, a deep
    // chain would exhaust the kernel stack and a wide graph would take forever.
    if (!IsWalkBounded(this, 0, &budget))
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

ULONG CUSBAudioClockSelector::GetInputCount() const
{
    return m_Descriptor[CLOCK_SELECTOR20_B_NR_IN_PINS];
}

// Walks depth first from Target, which starts at depth 0, and returns FALSE as soon as a limit is
// hit. A selector with two inputs that are both selectors over two sources costs 2 + 2 x 2 = 6
// steps. A clock reachable by several paths is charged once per path, because the rate calls would
// visit it that often too.
BOOLEAN CUSBAudioClockSelector::IsWalkBounded(const CUSBAudioClockSelector* Target, ULONG Depth, PULONG Budget)
{
    // Also ends a ring that does not pass through Target, which the pointer comparison below
    // cannot see.
    if (Depth >= MaxSelectorDepth)
        return FALSE;
    for (ULONG pin = 1; pin <= GetInputCount(); ++pin)
    {
        // One step per input visited, as the clock operations visit them.
        if (*Budget == 0)
            return FALSE;
        --*Budget;
        CUSBAudioClock* input = GetInputClock(pin);
        // An input that names no clock is not an error here; the clock operations deal with it
        // when they reach it. Clock sources end their branch.
        if (input == NULL || input->GetSubtype() != AUDIO20_AC_CLOCK_SELECTOR)
            continue;
        auto* selector = static_cast<CUSBAudioClockSelector*>(input);
        // The comparison catches a ring back to the starting selector at once, before descending
        // again.
        if (selector == Target || !selector->IsWalkBounded(Target, Depth + 1, Budget))
            return FALSE;
    }
    return TRUE;
}

NTSTATUS CUSBAudioClockSelector::GetName(PCHAR Buffer, ULONG Size)
{
    return FormatName(Buffer, Size, "ClockSelector");
}

// Index counts from 0, while the pins of GetInputClock and GetSelector count from 1. Past the last
// input it returns -1, which lets a caller enumerate until then.
LONG CUSBAudioClockSelector::GetSourceID(ULONG Index)
{
    return Index < GetInputCount() ? LONG(m_Descriptor[CLOCK_SELECTOR20_BA_C_SOURCE_ID + Index]) : -1;
}

// Pin 1 is the first byte of baCSourceID. NULL means either a pin out of range or an ID for which
// the owner finds no clock, so callers must test the result even for a pin that GetSelector has
// checked.
CUSBAudioClock* CUSBAudioClockSelector::GetInputClock(ULONG Pin)
{
    if (Pin < 1 || Pin > GetInputCount())
        return NULL;
    return m_Owner->FindClock(m_Descriptor[CLOCK_SELECTOR20_BA_C_SOURCE_ID + Pin - 1]);
}

// Gives the 1-based pin the device currently uses, checked against the descriptor before *Pin is
// written.
NTSTATUS CUSBAudioClockSelector::GetSelector(PULONG Pin)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    UCHAR value = 0;
    if (Pin == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (GetInputCount() == 0)
    {
        status = STATUS_UNSUCCESSFUL;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // With one input the answer is known, so no request is sent. SetSampleRate depends on this to
    // skip the write for such a selector.
    if (GetInputCount() == 1)
    {
        *Pin = 1;
        goto Exit;
    }
    status = m_Owner->EntityRequest(kTypeClassInterfaceIn, kRequestCur, kClockSelectorControl, 0, UCHAR(GetID()),
                                    sizeof(value), &value);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    // The answer indexes baCSourceID: one outside 1..bNrInPins is the device's error.
    if (value < 1 || value > GetInputCount())
    {
        status = STATUS_DEVICE_PROTOCOL_ERROR;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    *Pin = value;

Exit:
    TRACE_EXIT(status);
    return status;
}

// Pin is sent as a single byte and is not checked here. SetSampleRate passes only pins from 1 to
// GetInputCount, which itself comes from one byte.
NTSTATUS CUSBAudioClockSelector::SetSelector(ULONG Pin)
{
    TRACE_ENTRY();
    UCHAR value = UCHAR(Pin);
    NTSTATUS status = m_Owner->EntityRequest(kTypeClassInterfaceOut, kRequestCur, kClockSelectorControl, 0,
                                             UCHAR(GetID()), sizeof(value), &value);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

// Follows only the input selected now. If that is another selector, the call repeats there, and
// the recursion ends because Bind has bounded the graph.
NTSTATUS CUSBAudioClockSelector::GetSampleRate(PULONG Rate)
{
    TRACE_ENTRY();
    ULONG pin = 0;
    CUSBAudioClock* source = NULL;
    NTSTATUS status = GetSelector(&pin);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    source = GetInputClock(pin);
    if (source == NULL)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    status = source->GetSampleRate(Rate);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

// Reports what could be reached by switching inputs, not just what the selected input offers.
// Inputs of 44100 to 44100 and 48000 to 192000 give 44100 to 192000. A pin that names no clock
// fails the whole query, whereas an input that merely reports no rate is passed over.
NTSTATUS CUSBAudioClockSelector::GetSampleRateRange(PULONG Min, PULONG Max, ULONG Low, ULONG High)
{
    TRACE_ENTRY();
    // No input with a rate: no rate, as a clock source without subranges.
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    BOOLEAN anyRate = FALSE;
    ULONG unionMin = 0;
    ULONG unionMax = 0;
    if (Min == NULL || Max == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    for (ULONG pin = 1; pin <= GetInputCount(); ++pin)
    {
        CUSBAudioClock* source = GetInputClock(pin);
        if (source == NULL)
        {
            status = STATUS_NOT_SUPPORTED;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        ULONG min = 0;
        ULONG max = 0;
        NTSTATUS input = source->GetSampleRateRange(&min, &max, Low, High);
        // No memory to ask with is no answer of the device's: the union would be short.
        if (input == STATUS_INSUFFICIENT_RESOURCES)
        {
            status = input;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        // An input without a rate adds nothing.
        if (!NT_SUCCESS(input))
        {
            // While no input has given a rate, the latest failure is kept as the result. After a
            // success, a later failing input leaves the status alone.
            if (!anyRate)
                status = input;
            continue;
        }
        // The first answering input sets both ends, so the initial zeros never count as a lower
        // bound.
        if (!anyRate || min < unionMin)
            unionMin = min;
        if (!anyRate || max > unionMax)
            unionMax = max;
        anyRate = TRUE;
        status = STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);
    *Min = unionMin;
    *Max = unionMax;

Exit:
    TRACE_EXIT(status);
    return status;
}

// Looks at the inputs in pin order and stops at the first that supports the rate, whether or not
// it is selected. If none does, the last input's status is returned.
NTSTATUS CUSBAudioClockSelector::IsSampleRateSupported(ULONG Rate)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    for (ULONG pin = 1; pin <= GetInputCount(); ++pin)
    {
        // An input naming no clock supports nothing; a later one may.
        CUSBAudioClock* source = GetInputClock(pin);
        status = source != NULL ? source->IsSampleRateSupported(Rate) : STATUS_NOT_SUPPORTED;
        if (NT_SUCCESS(status))
            break;
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

// Finds the first input that supports the rate, programs it, and then selects it. Asked for 96000
// with pin 1 fixed at 44100 and pin 2 reaching 192000, it leaves pin 1 alone, sets pin 2 and moves
// the selector to 2. An input that is itself a selector handles its own subtree in the same way.
NTSTATUS CUSBAudioClockSelector::SetSampleRate(ULONG Rate)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    for (ULONG pin = 1; pin <= GetInputCount(); ++pin)
    {
        CUSBAudioClock* source = GetInputClock(pin);
        if (source == NULL)
        {
            status = STATUS_NOT_SUPPORTED;
            TRACE_FAILURE_GOTO(status, Exit);
        }
        status = source->IsSampleRateSupported(Rate);
        // The source is programmed before the selector is switched, so the selector moves to a
        // clock that has already accepted the new rate.
        if (NT_SUCCESS(status))
            status = source->SetSampleRate(Rate);
        if (!NT_SUCCESS(status))
            continue;
        // A selector that already selects the input is not written: a read-only selector (or
        // one with a single input) refuses the write and would fail every rate change.
        ULONG selected = 0;
        if (NT_SUCCESS(GetSelector(&selected)) && selected == pin)
            break;
        // When the write fails, the loop goes on to the next pin, and the failure is returned only
        // if no later pin succeeds.
        status = SetSelector(pin);
        if (NT_SUCCESS(status))
            break;
    }
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

// Only the selected input matters; the others may be invalid. An unreadable selector or a pin
// without a clock counts as not valid.
BOOLEAN CUSBAudioClockSelector::IsValid()
{
    TRACE_ENTRY();
    ULONG pin = 0;
    BOOLEAN valid = FALSE;
    if (NT_SUCCESS(GetSelector(&pin)))
    {
        CUSBAudioClock* source = GetInputClock(pin);
        valid = source != NULL && source->IsValid();
    }
    TRACE_EXIT(valid ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    return valid;
}

// ---------------------------------------------------------------------------------------
// Terminals

USHORT CUSBAudioTerminal::GetTerminalType() const
{
    return ReadLe16(m_Descriptor + TERMINAL_W_TERMINAL_TYPE);
}

BOOLEAN CUSBAudioTerminal::IsInputTerminal() const
{
    return GetSubtype() == AUDIO_AC_INPUT_TERMINAL;
}

BOOLEAN CUSBAudioTerminal::HasControlBelow(ULONG Control, ULONG Limit)
{
    if (Control >= Limit)
        return FALSE;
    // Two bits per control in the low byte; controls 4 and up have no field there.
    ULONG shift = 2 * Control;
    ULONG field = shift < 8 ? (GetControls() & 0xFF) >> shift & 0x3 : 0;
    // 2 (bits 10) is not a valid field value.
    if (field == 2)
        return FALSE;
    return (field & Control) != 0;
}

NTSTATUS CUSBAudioTerminal::BindClock(UCHAR ClockId)
{
    // Only a clock source or selector can clock a terminal: the rate operations are called on it.
    m_Clock = m_Owner->FindClock(ClockId);
    return m_Clock != NULL ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

// Three results: 1 connected, 0 not connected, -1 unknown. Unknown covers both a terminal without
// the connector control, for which no request is sent, and a failed request. Class 1.0 terminals
// report no controls and so give -1.
LONG CUSBAudioTerminal::IsConnected()
{
    TRACE_ENTRY();
    LONG connected = -1;
    if (HasControl(ControlConnector))
    {
        // The connector reply holds a channel count, a 4-byte channel configuration and a string
        // index. Only the count is used: no channels means nothing is plugged in.
        UCHAR value[6];
        NTSTATUS status = m_Owner->EntityRequest(kTypeClassInterfaceIn, kRequestCur, kConnectorControl, 0,
                                                 UCHAR(GetID()), sizeof(value), value);
        if (NT_SUCCESS(status))
            connected = value[kConnectorNrChannels] != 0 ? 1 : 0;
    }
    TRACE_EXIT(STATUS_SUCCESS);
    return connected;
}

NTSTATUS CUSBAudioInputTerminal::Bind()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    // Class 1.0 terminals carry no clock ID; at that offset their descriptor has bNrChannels, so
    // it must not be looked up as a clock.
    if (!m_Owner->IsUAC20())
        goto Exit;
    status = BindClock(m_Descriptor[INPUT_TERMINAL20_B_C_SOURCE_ID]);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBAudioInputTerminal::GetName(PCHAR Buffer, ULONG Size)
{
    return FormatName(Buffer, Size, "IT");
}

LONG CUSBAudioInputTerminal::GetClockSourceID()
{
    return m_Owner->IsUAC20() ? LONG(m_Descriptor[INPUT_TERMINAL20_B_C_SOURCE_ID]) : -1;
}

// The zero for class 1.0 stands for "no controls". The offset lies past the end of a 12-byte class
// 1.0 descriptor, so the version test must come before the read.
ULONG CUSBAudioInputTerminal::GetControls()
{
    return m_Owner->IsUAC20() ? ReadLe16(m_Descriptor + INPUT_TERMINAL20_BM_CONTROLS) : 0;
}

BOOLEAN CUSBAudioInputTerminal::HasControl(ULONG Control)
{
    return HasControlBelow(Control, kInputTerminalControls);
}

NTSTATUS CUSBAudioOutputTerminal::Bind()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    // The source ID sits at the same offset in both class versions, so it is resolved before the
    // version test; only the clock below is specific to 2.0.
    m_Source = m_Owner->FindEntity(m_Descriptor[OUTPUT_TERMINAL_B_SOURCE_ID]);
    if (m_Source == NULL)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    if (!m_Owner->IsUAC20())
        goto Exit;
    status = BindClock(m_Descriptor[OUTPUT_TERMINAL20_B_C_SOURCE_ID]);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBAudioOutputTerminal::GetName(PCHAR Buffer, ULONG Size)
{
    return FormatName(Buffer, Size, "OT");
}

// The index is ignored because an output terminal has exactly one source.
LONG CUSBAudioOutputTerminal::GetSourceID(ULONG)
{
    return m_Descriptor[OUTPUT_TERMINAL_B_SOURCE_ID];
}

LONG CUSBAudioOutputTerminal::GetClockSourceID()
{
    return m_Owner->IsUAC20() ? LONG(m_Descriptor[OUTPUT_TERMINAL20_B_C_SOURCE_ID]) : -1;
}

ULONG CUSBAudioOutputTerminal::GetControls()
{
    return m_Owner->IsUAC20() ? ReadLe16(m_Descriptor + OUTPUT_TERMINAL20_BM_CONTROLS) : 0;
}

BOOLEAN CUSBAudioOutputTerminal::HasControl(ULONG Control)
{
    return HasControlBelow(Control, kOutputTerminalControls);
}

// ---------------------------------------------------------------------------------------
// CUSBAudioFeatureUnit

NTSTATUS CUSBAudioFeatureUnit::Bind()
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    m_Source = m_Owner->FindEntity(m_Descriptor[FEATURE_UNIT_B_SOURCE_ID]);
    if (m_Source == NULL)
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }

Exit:
    TRACE_EXIT(status);
    return status;
}

NTSTATUS CUSBAudioFeatureUnit::GetName(PCHAR Buffer, ULONG Size)
{
    return FormatName(Buffer, Size, "Feature");
}

LONG CUSBAudioFeatureUnit::GetSourceID(ULONG)
{
    return m_Descriptor[FEATURE_UNIT_B_SOURCE_ID];
}

// Counts the bmaControls entries, master channel included, so the result is one more than the
// number of logical channels. A class 2.0 stereo unit has length 18, and (18 - 6) / 4 = 3; a class
// 1.0 one with one control byte per channel has length 10, and (10 - 7) / 1 = 3.
ULONG CUSBAudioFeatureUnit::GetChannelCount()
{
    // The descriptor's length was checked when the unit was made: bControlSize is not 0 and
    // the master channel is there, so neither count can wrap.
    ULONG length = m_Descriptor[CS_B_LENGTH];
    if (m_Owner->IsUAC20())
        return (length - FEATURE_UNIT20_LENGTH) / FEATURE_UNIT20_CONTROL_BYTES;
    return (length - FEATURE_UNIT10_LENGTH) / m_Descriptor[FEATURE_UNIT10_B_CONTROL_SIZE];
}

// Channel 0 is the master channel. Class 2.0 can tell read access from write access; class 1.0 has
// a single "present" bit, so Access plays no part there.
BOOLEAN CUSBAudioFeatureUnit::HasControl(ULONG Channel, ULONG Control, ULONG Access)
{
    if (Channel >= GetChannelCount())
        return FALSE;
    if (m_Owner->IsUAC20())
    {
        // Each control takes two bits, so a 32-bit entry holds 16. A larger number would shift
        // past the width of the value.
        if (Control >= 16)
            return FALSE;
        ULONG controls = ReadLe32(m_Descriptor + FEATURE_UNIT20_BMA_CONTROLS + FEATURE_UNIT20_CONTROL_BYTES * Channel);
        // The shift binds tighter than the mask. Control 1 uses bits 3-2: the lower bit of the
        // pair means readable, the upper one writable.
        ULONG field = controls >> (2 * Control) & 0x3;
        return (field & (Access == AccessWrite ? 0x2 : 0x1)) != 0;
    }
    ULONG size = m_Descriptor[FEATURE_UNIT10_B_CONTROL_SIZE];
    const UCHAR* bytes = m_Descriptor + FEATURE_UNIT10_BMA_CONTROLS + Channel * size;
    ULONG controls = 0;
    // At most four bytes fit in controls, so controls beyond bit 31 are reported as absent.
    // Entries can be of odd size and unaligned, hence the bytewise assembly.
    for (ULONG i = 0; i < size && i < 4; ++i)
        controls |= ULONG(bytes[i]) << (8 * i);
    // The range test has to come first, since shifting a 32-bit value by 32 or more is undefined.
    return Control < 32 && (controls >> Control & 1) != 0;
}

// Asks for read access, so a class 2.0 control that is not readable is not found here.
BOOLEAN CUSBAudioFeatureUnit::HasControlOnAnyChannel(ULONG Control)
{
    ULONG count = GetChannelCount();
    if (count > 255)
        count = 255;
    for (ULONG channel = 0; channel < count; ++channel)
        if (HasControl(channel, Control, AccessRead))
            return TRUE;
    return FALSE;
}

// Lists the accepted combinations of control, request and length; Request is the code without the
// direction bit. Anything but mute and volume is refused.
BOOLEAN CUSBAudioFeatureUnit::IsRequestValid(ULONG Control, ULONG Request, ULONG Length)
{
    if (Control == ControlMute)
        return Request == kRequestCur && Length == 1;
    if (Control == ControlVolume)
    {
        // The 8 bytes of a volume RANGE are a 2-byte count and one subrange of three 16-bit
        // values, unlike the 32-bit subranges of a clock.
        if (m_Owner->IsUAC20())
            return (Request == kRequestCur && Length == 2) || (Request == kRequestRange && Length == 8);
        // In class 1.0, codes 1 to 4 are CUR, MIN, MAX and RES, each carrying one 16-bit value.
        return Request >= 1 && Request <= 4 && Length == 2;
    }
    return FALSE;
}

// Checks the request against the descriptor before anything goes to the device. Buffer must hold
// Length bytes, and Length must be the exact size IsRequestValid expects.
NTSTATUS CUSBAudioFeatureUnit::ControlRequest(ULONG Channel, ULONG Control, UCHAR Direction, UCHAR Request,
                                              PVOID Buffer, USHORT Length)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN read = Direction == kDirectionRead;
    if (!IsRequestValid(Control, Request, Length) || !HasControl(Channel, Control, read ? AccessRead : AccessWrite))
    {
        status = STATUS_NOT_SUPPORTED;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    // Class 1.0 needs the direction in the code itself: 0x80 | 0x01 gives GET_CUR, 0x81. The
    // control selector is the bit position plus one, because selectors count from 1 while the
    // bitmap counts from 0.
    status = m_Owner->EntityRequest(read ? kTypeClassInterfaceIn : kTypeClassInterfaceOut,
                                    m_Owner->IsUAC20() ? Request : UCHAR(Direction | Request), UCHAR(Control + 1),
                                    UCHAR(Channel), UCHAR(GetID()), Length, Buffer);
    if (!NT_SUCCESS(status))
        TRACE_FAILURE_GOTO(status, Exit);

Exit:
    TRACE_EXIT(status);
    return status;
}

// ---------------------------------------------------------------------------------------
// CUSBAudioProcessingUnit

NTSTATUS CUSBAudioProcessingUnit::Bind()
{
    // Fails for every processing unit, in either class version, so none gets through binding.
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUSBAudioProcessingUnit::GetName(PCHAR Buffer, ULONG Size)
{
    return FormatName(Buffer, Size, "Processing");
}
