// CKsAudPin and its render and capture forms: the accepted audio ranges, the connect request
// with its wave format, and the format test.
#include "ks_filter.h"
#include "ks_functions.h"
#include "ks_node.h"
#include "ks_pin.h"
#include "ksclient_trace.h"

#include <cstring>
#include <new>

namespace
{

// {00000000-0000-0010-8000-00AA00389B71}: a wave-format sub-type carries its format tag in the
// low 16 bits of the first field; bytes 2 to 15 are these.
constexpr GUID kWaveFormatSubtypeBase =
    DEFINE_GUID_VALUE(0x00000000, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
constexpr ULONG kWaveFormatBytes = sizeof(WAVEFORMATEX);
// The connect request is one block: KSPIN_CONNECT, then KSDATAFORMAT, then the wave format. In a
// 64-bit build that is 72 + 64 + 18 = 154 bytes.
constexpr ULONG kBuiltConnectBytes = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) + kWaveFormatBytes;

// IsFormatSupported treats a null GUID in a data range as a wildcard that matches everything.
bool IsNullGuid(const GUID& guid)
{
    return IsEqualGUID(guid, GUID{});
}

bool IsWaveSubtype(const GUID& subFormat)
{
    // The comparison starts at byte 2 to leave out the format tag, so any tag passes:
    // 00000003-0000-0010-8000-00AA00389B71 (float) is accepted just as tag 1 (PCM) is.
    return std::memcmp(reinterpret_cast<const BYTE*>(&subFormat) + 2,
                       reinterpret_cast<const BYTE*>(&kWaveFormatSubtypeBase) + 2, sizeof(GUID) - 2) == 0 ||
           IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_PCM) || IsNullGuid(subFormat);
}

// Id 0 is both KSINTERFACE_STANDARD_STREAMING and KSMEDIUM_TYPE_ANYINSTANCE, the values the
// constructor puts into the connect request. An empty list gives false.
bool HasStandard(const KSIDENTIFIER* items, ULONG count, const GUID& set)
{
    for (ULONG i = 0; i < count; ++i)
    {
        if (IsEqualGUID(items[i].Set, set) && items[i].Id == 0)
            return true;
    }
    return false;
}

// The sub-type a format names: the extensible form's SubFormat, else the tag's wave sub-type.
GUID SubtypeOf(const WAVEFORMATEX* format)
{
    // The tag alone decides that SubFormat is read, so a format tagged extensible must be backed
    // by a whole WAVEFORMATEXTENSIBLE.
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE)
    {
        GUID subFormat;
        std::memcpy(&subFormat, reinterpret_cast<const BYTE*>(format) + offsetof(WAVEFORMATEXTENSIBLE, SubFormat),
                    sizeof(subFormat));
        return subFormat;
    }
    // Tag 1 gives 00000001-0000-0010-8000-00AA00389B71, which is KSDATAFORMAT_SUBTYPE_PCM.
    GUID subFormat = kWaveFormatSubtypeBase;
    subFormat.Data1 = format->wFormatTag;
    return subFormat;
}

} // namespace

CKsAudPin::CKsAudPin(CKsFilter* filter, ULONG pinId, HRESULT* status) : CKsPin(filter, pinId, status)
{
    HRESULT hr = S_OK;
    // Allocated as a BYTE array because SetFormat frees it as one. The trailing parentheses zero
    // it, so the wave format part stays all zero until SetFormat fills it.
    BYTE* connect = new (std::nothrow) BYTE[kBuiltConnectBytes]();
    if (connect == nullptr)
    {
        hr = E_OUTOFMEMORY;
        TRACE_FAILURE(hr);
    }
    else
    {
        m_connect = reinterpret_cast<PKSPIN_CONNECT>(connect);
        m_connectSize = kBuiltConnectBytes;
        m_connect->Interface.Set = KSINTERFACESETID_Standard;
        m_connect->Interface.Id = KSINTERFACE_STANDARD_STREAMING;
        m_connect->Interface.Flags = 0;
        m_connect->Medium.Set = KSMEDIUMSETID_Standard;
        m_connect->Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
        m_connect->Medium.Flags = 0;
        m_connect->PinId = pinId;
        m_connect->PinToHandle = nullptr;
        m_connect->Priority.PriorityClass = KSPRIORITY_NORMAL;
        m_connect->Priority.PrioritySubClass = 1;
        PKSDATAFORMAT format = DataFormat();
        // Counts the header and the wave format behind it, but not the KSPIN_CONNECT in front: 64
        // + 18 = 82.
        format->FormatSize = sizeof(KSDATAFORMAT) + kWaveFormatBytes;
        format->Flags = 0;
        format->SampleSize = 0;
        format->Reserved = 0;
        format->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        format->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        format->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        hr = Init();
    }
    if (status != nullptr)
        *status = hr;
}

CKsAudPin::~CKsAudPin()
{
    // The lists hold plain pointers, so each entry is taken out and deleted here. Nodes returned
    // by GetNode die with the pin.
    KSDATARANGE_AUDIO* range = nullptr;
    while (m_audioDataRanges.RemoveHead(&range))
        delete range;
    CKsNode* node = nullptr;
    while (m_nodes.RemoveHead(&node))
        delete node;
}

// Points into the block behind KSPIN_CONNECT. The pointer goes stale when SetFormat replaces the
// block, so fetch it again after each change of format.
PKSDATAFORMAT CKsAudPin::DataFormat() const
{
    if (m_connect == nullptr)
        return nullptr;
    return reinterpret_cast<PKSDATAFORMAT>(reinterpret_cast<BYTE*>(m_connect) + sizeof(KSPIN_CONNECT));
}

// Checks that the pin offers the standard interface and medium, then copies its audio ranges for
// IsFormatSupported. It reads m_descriptor, which must be filled before this runs.
HRESULT CKsAudPin::Init()
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    bool waveRangeSeen = false;
    bool outOfMemory = false;
    ULONG index = 0;
    ULONGLONG offset = 0;
    const KSDATARANGE* item = nullptr;

    if (!HasStandard(m_descriptor.Interfaces, m_descriptor.InterfacesCount, KSINTERFACESETID_Standard))
    {
        hr = E_FAIL;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    if (!HasStandard(m_descriptor.Mediums, m_descriptor.MediumsCount, KSMEDIUMSETID_Standard))
    {
        hr = E_FAIL;
        TRACE_FAILURE_GOTO(hr, Exit);
    }

    while (NextDataRange(&index, &offset, &item))
    {
        // The header is copied to a local first, so reading its fields asks no alignment of the
        // range buffer.
        KSDATARANGE header;
        std::memcpy(&header, item, sizeof(header));
        // The sub-format is tested only until the first wave range: the ranges after it need only be
        // audio.
        if (!waveRangeSeen)
        {
            // With the sub-types foreign, PCM, foreign in that order, the first range is skipped
            // while the second and third both go on to the size test.
            if (!IsWaveSubtype(header.SubFormat))
                continue;
            // Set before the major format and size are tested, so S_OK does not promise a filled
            // list; with an empty one IsFormatSupported answers FALSE.
            waveRangeSeen = true;
        }
        // Only a whole KSDATARANGE_AUDIO is copied.
        if (!IsEqualGUID(header.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) || header.FormatSize < sizeof(KSDATARANGE_AUDIO))
            continue;
        KSDATARANGE_AUDIO* copy = new (std::nothrow) KSDATARANGE_AUDIO;
        if (copy == nullptr)
        {
            // The loop goes on after a failed allocation and the error is reported at the end;
            // ranges already copied are freed by the destructor.
            outOfMemory = true;
            continue;
        }
        std::memcpy(copy, item, sizeof(*copy));
        if (m_audioDataRanges.AddTail(copy) == nullptr)
        {
            delete copy;
            outOfMemory = true;
        }
    }

    if (!waveRangeSeen)
        hr = E_FAIL;
    else if (outOfMemory)
        hr = E_OUTOFMEMORY;
    if (FAILED(hr))
        TRACE_FAILURE(hr);

Exit:
    TRACE_EXIT(hr);
    return hr;
}

// Replaces the wave format at the end of the connect request and updates the sizes that depend on
// it. It changes only memory; SetFormatDynamic also passes the format to the pin.
HRESULT CKsAudPin::SetFormat(const WAVEFORMATEX* format)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    ULONG length = 0;
    ULONG needed = 0;
    PKSDATAFORMAT dataFormat = nullptr;

    if (format == nullptr || m_connect == nullptr)
    {
        hr = E_FAIL;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    length = GetWaveFormatSize(format);
    needed = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) + length;
    // The block is replaced only when its total size changes: going from an 18-byte to a 40-byte
    // format in a 64-bit build takes it from 154 to 176 bytes.
    if (needed != m_connectSize)
    {
        // Allocated before the old block is freed, so running out of memory leaves the earlier
        // request intact.
        BYTE* resized = new (std::nothrow) BYTE[needed]();
        if (resized == nullptr)
        {
            hr = E_OUTOFMEMORY;
            TRACE_FAILURE_GOTO(hr, Exit);
        }
        // Copying the smaller of the two sizes stays inside both blocks and carries over the
        // interface, medium, priority and format header.
        std::memcpy(resized, m_connect, needed < m_connectSize ? needed : m_connectSize);
        delete[] reinterpret_cast<BYTE*>(m_connect);
        m_connect = reinterpret_cast<PKSPIN_CONNECT>(resized);
        m_connectSize = needed;
    }
    // Fetched only now, because the block may just have moved.
    dataFormat = DataFormat();
    dataFormat->FormatSize = sizeof(KSDATAFORMAT) + length;
    std::memcpy(dataFormat + 1, format, length);
    // Bytes for one sample across all channels: 2 channels of 16 bits give 32 / 8 = 4.
    dataFormat->SampleSize = static_cast<USHORT>((static_cast<ULONG>(format->nChannels) * format->wBitsPerSample) / 8);

Exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT CKsAudPin::SetFormatDynamic(const WAVEFORMATEX* format)
{
    TRACE_ENTRY();
    HRESULT hr = SetFormat(format);
    if (FAILED(hr))
        TRACE_FAILURE_GOTO(hr, Exit);
    // The qualifier is needed because this class's own SetFormat hides the base one, which takes a
    // KSDATAFORMAT. If this step fails, the connect request already holds the new format.
    hr = CKsPin::SetFormat(DataFormat());
    if (FAILED(hr))
        TRACE_FAILURE_GOTO(hr, Exit);

Exit:
    TRACE_EXIT(hr);
    return hr;
}

// One single range has to meet every condition. A range for 2 channels at 96000 Hz and another for
// 8 channels at 48000 Hz do not add up to 8 channels at 96000 Hz.
BOOL CKsAudPin::IsFormatSupported(const WAVEFORMATEX* format) const
{
    if (format == nullptr)
        return FALSE;
    const GUID subFormat = SubtypeOf(format);
    for (CKsList<KSDATARANGE_AUDIO>::Position position = m_audioDataRanges.GetHeadPosition(); position != nullptr;)
    {
        KSDATARANGE_AUDIO* range = nullptr;
        m_audioDataRanges.GetNext(position, &range);
        if (range == nullptr)
            continue;
        const KSDATARANGE& header = range->DataRange;
        if (!IsNullGuid(header.MajorFormat) && !IsEqualGUID(header.MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
            continue;
        if (!IsNullGuid(header.SubFormat) && !IsEqualGUID(header.SubFormat, subFormat))
            continue;
        if (!IsNullGuid(header.Specifier) && !IsEqualGUID(header.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
            continue;
        // Only an upper limit exists for channels. The field is unsigned, so a driver's -1 for "no
        // limit" becomes the largest value and lets every count through.
        if (range->MaximumChannels < format->nChannels)
            continue;
        // Both limits are inclusive: 16 to 24 takes 16 and 24 but not 32. For extensible formats
        // this tests the container size, so 24 valid bits in 32 count as 32.
        if (range->MinimumBitsPerSample > format->wBitsPerSample ||
            format->wBitsPerSample > range->MaximumBitsPerSample)
            continue;
        if (range->MinimumSampleFrequency > format->nSamplesPerSec ||
            format->nSamplesPerSec > range->MaximumSampleFrequency)
            continue;
        return TRUE;
    }
    return FALSE;
}

CKsNode* CKsAudPin::GetNode(ULONG nodeId) const
{
    for (CKsList<CKsNode>::Position position = m_nodes.GetHeadPosition(); position != nullptr;)
    {
        CKsNode* node = nullptr;
        m_nodes.GetNext(position, &node);
        if (node != nullptr && node->GetId() == nodeId)
            return node;
    }
    return nullptr;
}

CKsAudRenPin::CKsAudRenPin(CKsFilter* filter, ULONG pinId, HRESULT* status) : CKsAudPin(filter, pinId, status)
{
    // Assigned in the body because a base class member cannot be set in this initializer list;
    // Init has therefore already run by now.
    m_pinType = KS_PIN_TYPE_RENDER;
}

CKsAudRenPin::~CKsAudRenPin() = default;

CKsAudCapPin::CKsAudCapPin(CKsFilter* filter, ULONG pinId, HRESULT* status) : CKsAudPin(filter, pinId, status)
{
    m_pinType = KS_PIN_TYPE_CAPTURE;
}

CKsAudCapPin::~CKsAudCapPin() = default;
