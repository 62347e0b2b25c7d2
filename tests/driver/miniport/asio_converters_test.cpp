// The converter matrix, cell by cell: which cells move samples and through which routine, the
// bytes each one moves (most significant bytes kept, zero bytes below), that render clears
// the host samples it read (DSD: refills them with 0x96), that capture leaves the device
// buffer alone, that nothing outside the channel's bytes and the given frames is touched; and
// the sample sizes by type.
#include "driver/miniport/asio_converters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace AsioShared;

namespace
{

constexpr bool Render = false;
constexpr bool Capture = true;
constexpr int Zero = -1;          // a zero byte in a pattern
constexpr UCHAR Untouched = 0xEE; // what the bytes a converter must not touch hold

// One cell that moves samples. Pattern: for each output byte (device sample for render, host
// sample for capture), the index of the input byte it comes from, or Zero.
struct MovingCell
{
    bool capture;
    ULONG width;
    ULONG type;
    PASIO_CONVERTER routine;
    std::vector<int> pattern;
    UCHAR hostAfter; // render: what a consumed host sample reads afterwards
};

std::string CellName(bool capture, ULONG width, ULONG type)
{
    return std::string(capture ? "capture" : "render") + " width " + std::to_string(width) + " type " +
           std::to_string(type);
}

const std::vector<MovingCell>& MovingCells()
{
    static const std::vector<MovingCell> cells = {
        {Render, 2, ASIOSTInt16LSB, copy_from_ASIOSTInt16LSB_to_16LE, {0, 1}, 0},
        {Render, 3, ASIOSTInt16LSB, copy_from_ASIOSTInt16LSB_to_24LE, {Zero, 0, 1}, 0},
        {Render, 4, ASIOSTInt16LSB, copy_from_ASIOSTInt16LSB_to_32LE, {Zero, Zero, 0, 1}, 0},
        {Render, 2, ASIOSTInt24LSB, copy_from_ASIOSTInt24LSB_to_16LE, {1, 2}, 0},
        {Render, 3, ASIOSTInt24LSB, copy_from_ASIOSTInt24LSB_to_24LE, {0, 1, 2}, 0},
        {Render, 4, ASIOSTInt24LSB, copy_from_ASIOSTInt24LSB_to_32LE, {Zero, 0, 1, 2}, 0},
        {Render, 2, ASIOSTInt32LSB, copy_from_ASIOSTInt32LSB_to_16LE, {2, 3}, 0},
        {Render, 3, ASIOSTInt32LSB, copy_from_ASIOSTInt32LSB_to_24LE, {1, 2, 3}, 0},
        {Render, 4, ASIOSTInt32LSB, copy_from_ASIOSTInt32LSB_to_32LE, {0, 1, 2, 3}, 0},
        {Render, 4, ASIOSTDSDInt8MSB1, copy_from_ASIOSTDSDInt8MSB1_to_32LE, {0, 1, 2, 3}, 0x96},

        {Capture, 2, ASIOSTInt16LSB, copy_to_ASIOSTInt16LSB_from_16LE, {0, 1}, 0},
        {Capture, 3, ASIOSTInt16LSB, copy_to_ASIOSTInt16LSB_from_24LE, {1, 2}, 0},
        {Capture, 4, ASIOSTInt16LSB, copy_to_ASIOSTInt16LSB_from_32LE, {2, 3}, 0},
        {Capture, 2, ASIOSTInt24LSB, copy_to_ASIOSTInt24LSB_from_16LE, {Zero, 0, 1}, 0},
        {Capture, 3, ASIOSTInt24LSB, copy_to_ASIOSTInt24LSB_from_24LE, {0, 1, 2}, 0},
        {Capture, 4, ASIOSTInt24LSB, copy_to_ASIOSTInt24LSB_from_32LE, {1, 2, 3}, 0},
        {Capture, 2, ASIOSTInt32LSB, copy_to_ASIOSTInt32LSB_from_16LE, {Zero, Zero, 0, 1}, 0},
        {Capture, 3, ASIOSTInt32LSB, copy_to_ASIOSTInt32LSB_from_24LE, {Zero, 0, 1, 2}, 0},
        {Capture, 4, ASIOSTInt32LSB, copy_to_ASIOSTInt32LSB_from_32LE, {0, 1, 2, 3}, 0},
    };
    return cells;
}

// A distinct byte for every input byte: frame f, byte b.
UCHAR InputByte(ULONG frame, ULONG byte)
{
    return UCHAR(0x10 * (frame + 1) + byte + 1);
}

void PrintTo(const MovingCell& cell, std::ostream* os)
{
    *os << CellName(cell.capture, cell.width, cell.type);
}

class MovingCellTest : public testing::TestWithParam<MovingCell>
{
};

TEST_P(MovingCellTest, MovesTheChannelsBytesOfTheGivenFramesOnly)
{
    const MovingCell& cell = GetParam();
    ASSERT_EQ(GetAsioConverter(cell.capture, cell.width, cell.type), cell.routine) << "the matrix names this cell";

    // Three device channels; the converted one is the middle one. One frame more in each
    // buffer than is converted, which must stay as it was.
    constexpr ULONG Frames = 3;
    const ULONG hostBytes = cell.type == ASIOSTDSDInt8MSB1 ? 4 : GetAsioSampleSize(cell.type);
    const ULONG stride = 3 * cell.width;
    std::vector<UCHAR> host((Frames + 1) * hostBytes);
    std::vector<UCHAR> device((Frames + 1) * stride);
    PUCHAR channel = device.data() + cell.width;

    if (!cell.capture)
    {
        for (ULONG f = 0; f < Frames + 1; ++f)
            for (ULONG b = 0; b < hostBytes; ++b)
                host[f * hostBytes + b] = InputByte(f, b);
        std::fill(device.begin(), device.end(), Untouched);
        cell.routine(host.data(), channel, Frames, stride);

        for (ULONG f = 0; f < Frames + 1; ++f)
            for (ULONG b = 0; b < stride; ++b)
            {
                UCHAR expected = Untouched;
                if (f < Frames && b >= cell.width && b < 2 * cell.width)
                {
                    int from = cell.pattern[b - cell.width];
                    expected = from == Zero ? 0 : InputByte(f, ULONG(from));
                }
                EXPECT_EQ(device[f * stride + b], expected) << "device frame " << f << " byte " << b;
            }
        for (ULONG f = 0; f < Frames + 1; ++f)
            for (ULONG b = 0; b < hostBytes; ++b)
                EXPECT_EQ(host[f * hostBytes + b], f < Frames ? cell.hostAfter : InputByte(f, b))
                    << "host frame " << f << " byte " << b;
    }
    else
    {
        for (ULONG f = 0; f < Frames + 1; ++f)
            for (ULONG b = 0; b < stride; ++b)
                device[f * stride + b] = b >= cell.width && b < 2 * cell.width ? InputByte(f, b - cell.width) : 0x77;
        const std::vector<UCHAR> deviceBefore = device;
        std::fill(host.begin(), host.end(), Untouched);
        cell.routine(channel, host.data(), Frames, stride);

        for (ULONG f = 0; f < Frames + 1; ++f)
            for (ULONG b = 0; b < hostBytes; ++b)
            {
                UCHAR expected = Untouched;
                if (f < Frames)
                {
                    int from = cell.pattern[b];
                    expected = from == Zero ? 0 : InputByte(f, ULONG(from));
                }
                EXPECT_EQ(host[f * hostBytes + b], expected) << "host frame " << f << " byte " << b;
            }
        EXPECT_EQ(device, deviceBefore) << "capture leaves the device buffer unchanged";
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, MovingCellTest, testing::ValuesIn(MovingCells()),
                         [](const testing::TestParamInfo<MovingCell>& info) {
                             std::string name = CellName(info.param.capture, info.param.width, info.param.type);
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// Every other cell of the matrix moves nothing: the float types, the DSD types except render
// to a 32-bit device, the 1-byte width, every other code and every width outside 1 to 4.
TEST(ConverterMatrix, EveryOtherCellMovesNothing)
{
    std::set<std::tuple<bool, ULONG, ULONG>> moving;
    for (const MovingCell& cell : MovingCells())
        moving.insert({cell.capture, cell.width, cell.type});

    std::vector<ULONG> types;
    for (ULONG type = 0; type <= 64; ++type)
        types.push_back(type);
    types.push_back(0x7FFFFFFF);
    types.push_back(ULONG(-1)); // negative codes
    types.push_back(ULONG(-16));

    int nothing = 0;
    for (bool capture : {Render, Capture})
        for (ULONG width = 0; width <= 8; ++width)
            for (ULONG type : types)
                if (moving.count({capture, width, type}) == 0)
                {
                    EXPECT_EQ(GetAsioConverter(capture, width, type), nullptr) << CellName(capture, width, type);
                    ++nothing;
                }
    EXPECT_GT(nothing, 0);
}

// The values the converters are specified with, as samples rather than bytes.
TEST(ConverterMatrix, SampleValues)
{
    struct Case
    {
        const char* what;
        bool capture;
        ULONG width;
        ULONG type;
        uint32_t in;
        uint32_t out;
    } cases[] = {
        {"Int24 0x123456 to a 2-byte device", Render, 2, ASIOSTInt24LSB, 0x123456, 0x1234},
        {"Int24 0x123456 to a 4-byte device", Render, 4, ASIOSTInt24LSB, 0x123456, 0x12345600},
        {"2-byte 0x8001 into Int32", Capture, 2, ASIOSTInt32LSB, 0x8001, 0x80010000},
        {"4-byte 0x89ABCDEF into Int16 (truncated, no rounding)", Capture, 4, ASIOSTInt16LSB, 0x89ABCDEF, 0x89AB},
        {"Int32 0x7FFFFFFF to a 3-byte device (truncated)", Render, 3, ASIOSTInt32LSB, 0x7FFFFFFF, 0x7FFFFF},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        PASIO_CONVERTER convert = GetAsioConverter(c.capture, c.width, c.type);
        ASSERT_NE(convert, nullptr);
        std::array<UCHAR, 4> in{};
        std::array<UCHAR, 4> out{};
        for (int i = 0; i < 4; ++i)
            in[i] = UCHAR(c.in >> (8 * i));
        convert(in.data(), out.data(), 1, c.width);
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= uint32_t(out[i]) << (8 * i);
        EXPECT_EQ(value, c.out) << std::hex;
    }
}

TEST(ConverterMatrix, DsdRenderDoesNothingWithoutBothBuffers)
{
    std::array<UCHAR, 8> host;
    std::array<UCHAR, 8> device;
    host.fill(0x5A);
    device.fill(Untouched);
    copy_from_ASIOSTDSDInt8MSB1_to_32LE(nullptr, device.data(), 2, 4);
    copy_from_ASIOSTDSDInt8MSB1_to_32LE(host.data(), nullptr, 2, 4);
    for (UCHAR b : host)
        EXPECT_EQ(b, 0x5A) << "a host word is refilled only when it was copied";
    for (UCHAR b : device)
        EXPECT_EQ(b, Untouched);
}

TEST(AsioSampleSize, ByType)
{
    struct Case
    {
        ULONG type;
        ULONG size;
    } cases[] = {
        {ASIOSTInt16MSB, 2},
        {ASIOSTInt24MSB, 3},
        {ASIOSTInt32MSB, 4},
        {ASIOSTFloat32MSB, 4},
        {ASIOSTFloat64MSB, 8},
        {5, 0},
        {6, 0},
        {7, 0},
        {ASIOSTInt32MSB16, 4},
        {ASIOSTInt32MSB18, 4},
        {ASIOSTInt32MSB20, 4},
        {ASIOSTInt32MSB24, 4},
        {12, 0},
        {15, 0},
        {ASIOSTInt16LSB, 2},
        {ASIOSTInt24LSB, 3},
        {ASIOSTInt32LSB, 4},
        {ASIOSTFloat32LSB, 4},
        {ASIOSTFloat64LSB, 8},
        {21, 0},
        {23, 0},
        {ASIOSTInt32LSB16, 4},
        {ASIOSTInt32LSB18, 4},
        {ASIOSTInt32LSB20, 4},
        {ASIOSTInt32LSB24, 4},
        {28, 0},
        {31, 0},
        {ASIOSTDSDInt8LSB1, 1},
        {ASIOSTDSDInt8MSB1, 1},
        {34, 0},
        {40, 0} /* DSD NER8 */,
        {ULONG(-1), 0},
        {ULONG(-17), 0},
        {0x80000010, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetAsioSampleSize(c.type), c.size) << "type " << LONG(c.type);
}

} // namespace
