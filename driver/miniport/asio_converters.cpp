// The converter matrix and its routines. No tracing in here: these run per transfer and per
// channel, and the byte loops are the hot path of every ASIO stream.
#include "asio_converters.h"

using namespace AsioShared;

namespace
{

// Codes 0 to ASIOSTDSDInt8MSB1 index the matrix directly; every higher code has no cell.
constexpr ULONG AsioSampleTypeCodes = ASIOSTDSDInt8MSB1 + 1;

// RtlFillMemory repeats a single byte, so the pattern is kept as one. Binary 10010110 has four
// ones in eight bits, which a DSD stream plays as level zero; a run of zero bytes would be a
// full-scale negative level instead.
constexpr ULONG DsdSilenceByte = 0x96; // 0x96969696 per 32-bit word

// One sample from InBytes to OutBytes, most significant bytes aligned: out[j] = in[j + InBytes
// - OutBytes], zero where that falls below the input (widening). Narrowing drops the low bytes.
template <ULONG InBytes, ULONG OutBytes> FORCEINLINE VOID MoveSample(const UCHAR* __restrict In, UCHAR* __restrict Out)
{
    // Worked for 4 to 2 bytes: Shift is 2, so Out[0] = In[2] and Out[1] = In[3]. For 2 to 3 bytes
    // Shift is -1: Out[0] = 0, Out[1] = In[0], Out[2] = In[1], which turns 0x1234 into 0x123400.
    for (ULONG j = 0; j < OutBytes; ++j)
    {
        // Both widths are unsigned, so each is cast before the subtraction: 2 - 3 must give -1
        // here. As a ULONG it would wrap to a huge index and the test for k >= 0 could not pick
        // out the bytes to zero.
        constexpr LONG Shift = LONG(InBytes) - LONG(OutBytes);
        LONG k = LONG(j) + Shift;
        Out[j] = k >= 0 ? In[k] : 0;
    }
}

// The host side advances by its own sample width and the device side by a whole frame, so the
// other channels' bytes in each frame stay as they are. The __restrict pointers promise the
// compiler that the two buffers do not overlap. With Frames 0 nothing is moved or cleared.
template <ULONG HostBytes, ULONG DeviceBytes>
FORCEINLINE VOID RenderPcm(PUCHAR __restrict Host, PUCHAR __restrict Device, ULONG Frames, ULONG DeviceStride)
{
    // Host itself moves on in the loop, so the start is kept for the fill: after 48 frames of 3
    // bytes Host stands 144 bytes past it, and exactly those 144 bytes are cleared.
    PUCHAR consumed = Host;
    for (ULONG f = 0; f < Frames; ++f, Host += HostBytes, Device += DeviceStride)
        MoveSample<HostBytes, DeviceBytes>(Host, Device);
    // Every sample read is cleared; one fill after the pass costs less than a store per sample.
    RtlZeroMemory(consumed, SIZE_T(Frames) * HostBytes);
}

// The source width comes first here too, so the template arguments mean the reverse of
// RenderPcm's: CapturePcm<3, 2> reads 24-bit device samples and writes 16-bit host samples.
template <ULONG DeviceBytes, ULONG HostBytes>
FORCEINLINE VOID CapturePcm(PUCHAR __restrict Device, PUCHAR __restrict Host, ULONG Frames, ULONG DeviceStride)
{
    for (ULONG f = 0; f < Frames; ++f, Device += DeviceStride, Host += HostBytes)
        MoveSample<DeviceBytes, HostBytes>(Device, Host);
}

// The struct around the array lets BuildMatrix return the table by value, which C++ does not allow
// for a bare array.
struct ConverterMatrix
{
    // [0 render, 1 capture][device sample bytes - 1][sample type code]
    PASIO_CONVERTER Cell[2][ASIO_MAX_DEVICE_SAMPLE_BYTES][AsioSampleTypeCodes];
};

constexpr ConverterMatrix BuildMatrix()
{
    // The braces set every cell to NULL. A combination that gets no assignment below therefore
    // stays NULL, and GetAsioConverter hands that out as "moves nothing".
    ConverterMatrix m{};
    auto& render = m.Cell[0];
    auto& capture = m.Cell[1];

    // The first index is the device width minus 1, so [1], [2] and [3] are the 16, 24 and 32-bit
    // columns. Column [0] is left NULL for both directions. A new converter needs its line here,
    // otherwise it is never reached through the matrix.
    render[1][ASIOSTInt16LSB] = copy_from_ASIOSTInt16LSB_to_16LE;
    render[2][ASIOSTInt16LSB] = copy_from_ASIOSTInt16LSB_to_24LE;
    render[3][ASIOSTInt16LSB] = copy_from_ASIOSTInt16LSB_to_32LE;
    render[1][ASIOSTInt24LSB] = copy_from_ASIOSTInt24LSB_to_16LE;
    render[2][ASIOSTInt24LSB] = copy_from_ASIOSTInt24LSB_to_24LE;
    render[3][ASIOSTInt24LSB] = copy_from_ASIOSTInt24LSB_to_32LE;
    render[1][ASIOSTInt32LSB] = copy_from_ASIOSTInt32LSB_to_16LE;
    render[2][ASIOSTInt32LSB] = copy_from_ASIOSTInt32LSB_to_24LE;
    render[3][ASIOSTInt32LSB] = copy_from_ASIOSTInt32LSB_to_32LE;
    // DSD has a cell for 4-byte device samples only, and none for capture: its bytes are a bit
    // stream, and dropping or padding bytes as the PCM routines do would change the signal.
    render[3][ASIOSTDSDInt8MSB1] = copy_from_ASIOSTDSDInt8MSB1_to_32LE;

    capture[1][ASIOSTInt16LSB] = copy_to_ASIOSTInt16LSB_from_16LE;
    capture[2][ASIOSTInt16LSB] = copy_to_ASIOSTInt16LSB_from_24LE;
    capture[3][ASIOSTInt16LSB] = copy_to_ASIOSTInt16LSB_from_32LE;
    capture[1][ASIOSTInt24LSB] = copy_to_ASIOSTInt24LSB_from_16LE;
    capture[2][ASIOSTInt24LSB] = copy_to_ASIOSTInt24LSB_from_24LE;
    capture[3][ASIOSTInt24LSB] = copy_to_ASIOSTInt24LSB_from_32LE;
    capture[1][ASIOSTInt32LSB] = copy_to_ASIOSTInt32LSB_from_16LE;
    capture[2][ASIOSTInt32LSB] = copy_to_ASIOSTInt32LSB_from_24LE;
    capture[3][ASIOSTInt32LSB] = copy_to_ASIOSTInt32LSB_from_32LE;
    return m;
}

constexpr ConverterMatrix Matrix = BuildMatrix();

} // namespace

// Gives the size of the container, not the valid bits: ASIOSTInt32LSB24 still takes 4 bytes. A
// size other than 0 does not mean that a converter exists; the float and MSB types have sizes but
// no cells.
ULONG GetAsioSampleSize(ULONG SampleType)
{
    switch (SampleType)
    {
    case ASIOSTInt16MSB:
    case ASIOSTInt16LSB:
        return 2;
    case ASIOSTInt24MSB:
    case ASIOSTInt24LSB:
        return 3;
    case ASIOSTInt32MSB:
    case ASIOSTFloat32MSB:
    case ASIOSTInt32MSB16:
    case ASIOSTInt32MSB18:
    case ASIOSTInt32MSB20:
    case ASIOSTInt32MSB24:
    case ASIOSTInt32LSB:
    case ASIOSTFloat32LSB:
    case ASIOSTInt32LSB16:
    case ASIOSTInt32LSB18:
    case ASIOSTInt32LSB20:
    case ASIOSTInt32LSB24:
        return 4;
    case ASIOSTFloat64MSB:
    case ASIOSTFloat64LSB:
        return 8;
    // One byte holds eight 1-bit samples. The DSD render converter takes four such bytes per
    // device frame.
    case ASIOSTDSDInt8LSB1:
    case ASIOSTDSDInt8MSB1:
        return 1;
    default:
        return 0;
    }
}

BOOLEAN IsAsioDsdSampleType(ULONG SampleType)
{
    return SampleType == ASIOSTDSDInt8LSB1 || SampleType == ASIOSTDSDInt8MSB1;
}

PASIO_CONVERTER GetAsioConverter(BOOLEAN Capture, ULONG DeviceSampleBytes, ULONG SampleType)
{
    // Width 0 has to be refused before the subtraction below, where it would wrap around. Negative
    // type codes arrive as large ULONG values, so the single upper bound catches them as well.
    if (DeviceSampleBytes < 1 || DeviceSampleBytes > ASIO_MAX_DEVICE_SAMPLE_BYTES || SampleType >= AsioSampleTypeCodes)
        return NULL;
    // BOOLEAN is a byte that can hold more than 0 and 1; mapping it keeps the first index within
    // the two directions.
    return Matrix.Cell[Capture ? 1 : 0][DeviceSampleBytes - 1][SampleType];
}

VOID copy_from_ASIOSTInt16LSB_to_16LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    RenderPcm<2, 2>(Source, Destination, Frames, DeviceStride);
}

VOID copy_from_ASIOSTInt16LSB_to_24LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    RenderPcm<2, 3>(Source, Destination, Frames, DeviceStride);
}

VOID copy_from_ASIOSTInt16LSB_to_32LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    RenderPcm<2, 4>(Source, Destination, Frames, DeviceStride);
}

VOID copy_from_ASIOSTInt24LSB_to_16LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    RenderPcm<3, 2>(Source, Destination, Frames, DeviceStride);
}

VOID copy_from_ASIOSTInt24LSB_to_24LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    RenderPcm<3, 3>(Source, Destination, Frames, DeviceStride);
}

VOID copy_from_ASIOSTInt24LSB_to_32LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    RenderPcm<3, 4>(Source, Destination, Frames, DeviceStride);
}

VOID copy_from_ASIOSTInt32LSB_to_16LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    RenderPcm<4, 2>(Source, Destination, Frames, DeviceStride);
}

VOID copy_from_ASIOSTInt32LSB_to_24LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    RenderPcm<4, 3>(Source, Destination, Frames, DeviceStride);
}

VOID copy_from_ASIOSTInt32LSB_to_32LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    RenderPcm<4, 4>(Source, Destination, Frames, DeviceStride);
}

VOID copy_from_ASIOSTDSDInt8MSB1_to_32LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    if (Source == NULL || Destination == NULL)
        return;
    // Source is advanced by the loop, so the first word's address is kept for the refill. A frame
    // uses 4 bytes: 48 frames copy and then refill 192 bytes.
    PUCHAR consumed = Source;
    for (ULONG f = 0; f < Frames; ++f, Source += 4, Destination += DeviceStride)
        MoveSample<4, 4>(Source, Destination);
    RtlFillMemory(consumed, SIZE_T(Frames) * 4, DsdSilenceByte);
}

VOID copy_to_ASIOSTInt16LSB_from_16LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    CapturePcm<2, 2>(Source, Destination, Frames, DeviceStride);
}

VOID copy_to_ASIOSTInt16LSB_from_24LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    CapturePcm<3, 2>(Source, Destination, Frames, DeviceStride);
}

VOID copy_to_ASIOSTInt16LSB_from_32LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    CapturePcm<4, 2>(Source, Destination, Frames, DeviceStride);
}

VOID copy_to_ASIOSTInt24LSB_from_16LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    CapturePcm<2, 3>(Source, Destination, Frames, DeviceStride);
}

VOID copy_to_ASIOSTInt24LSB_from_24LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    CapturePcm<3, 3>(Source, Destination, Frames, DeviceStride);
}

VOID copy_to_ASIOSTInt24LSB_from_32LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    CapturePcm<4, 3>(Source, Destination, Frames, DeviceStride);
}

VOID copy_to_ASIOSTInt32LSB_from_16LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    CapturePcm<2, 4>(Source, Destination, Frames, DeviceStride);
}

VOID copy_to_ASIOSTInt32LSB_from_24LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    CapturePcm<3, 4>(Source, Destination, Frames, DeviceStride);
}

VOID copy_to_ASIOSTInt32LSB_from_32LE(PUCHAR Source, PUCHAR Destination, ULONG Frames, ULONG DeviceStride)
{
    CapturePcm<4, 4>(Source, Destination, Frames, DeviceStride);
}
