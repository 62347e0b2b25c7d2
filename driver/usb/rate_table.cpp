/*
 * Computes, at compile time, the repeating packet sizes of the supported sampling rates and finds
 * a row by its exact rate. Pattern works out one cycle for a rate and an interval count, and Row
 * points a table entry at the 1000-per-second and 8000-per-second cycles. The static assertions
 * stop the build when a checked length, leading entry or sum changes; at run time only the linear
 * search is left.
 */
#include "rate_table.h"

namespace
{

constexpr ULONG Gcd(ULONG a, ULONG b)
{
    while (b != 0)
    {
        ULONG t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The pattern of Rate at PerSecond (micro)frames per second.
template <ULONG Rate, ULONG PerSecond> struct Pattern
{
    // Dividing by the common divisor gives the shortest cycle that repeats exactly: 44100 and 8000
    // share 100, so the cycle has 80 entries, while 384000 at 8000 divides evenly and needs one.
    static constexpr ULONG Length = PerSecond / Gcd(Rate, PerSecond);

    struct Entries
    {
        ULONG Values[Length];
    };

    static constexpr Entries Make()
    {
        Entries entries{};
        // ceil(i x Rate / PerSecond), in 64 bits.
        auto ceiling = [](ULONGLONG i) { return (i * Rate + PerSecond - 1) / PerSecond; };
        // Differences of successive ceilings telescope, so rounding never accumulates. For 44100
        // at 1000 the ceilings run 0, 45, 89, 133, which gives 45, 44, 44, and the ten entries add
        // up to 441.
        for (ULONG i = 0; i < Length; ++i)
            entries.Values[i] = ULONG(ceiling(i + 1) - ceiling(i));
        return entries;
    }

    // Static storage is required: the table rows keep pointers into this array for the life of the
    // driver.
    static constexpr Entries Values = Make();
};

template <ULONG Rate> constexpr RateTableEntry Row()
{
    return {Rate, Pattern<Rate, 1000>::Length, Pattern<Rate, 1000>::Values.Values, Pattern<Rate, 8000>::Length,
            Pattern<Rate, 8000>::Values.Values};
}

// One repetition carries the nominal rate: Length x rate / PerSecond frames.
template <ULONG Rate, ULONG PerSecond> constexpr bool SumsToTheRate()
{
    ULONGLONG sum = 0;
    for (ULONG value : Pattern<Rate, PerSecond>::Values.Values)
        sum += value;
    // Cross-multiplying avoids a division that could hide a remainder: for 44100 at 1000, 441 x
    // 1000 equals 10 x 44100.
    return sum * PerSecond == ULONGLONG(Pattern<Rate, PerSecond>::Length) * Rate;
}

// The lengths and leading entries the render engine was designed for.
static_assert(Pattern<352800, 1000>::Length == 5 && Pattern<352800, 8000>::Length == 10);
static_assert(Pattern<352800, 1000>::Values.Values[0] == 353 && Pattern<352800, 1000>::Values.Values[4] == 352);
static_assert(Pattern<352800, 8000>::Values.Values[0] == 45 && Pattern<352800, 8000>::Values.Values[1] == 44);
static_assert(Pattern<176400, 1000>::Length == 5 && Pattern<176400, 8000>::Length == 20);
static_assert(Pattern<176400, 1000>::Values.Values[0] == 177 && Pattern<176400, 1000>::Values.Values[1] == 176 &&
              Pattern<176400, 1000>::Values.Values[2] == 177);
static_assert(Pattern<88200, 1000>::Length == 5 && Pattern<88200, 8000>::Length == 40);
static_assert(Pattern<88200, 1000>::Values.Values[0] == 89 && Pattern<88200, 1000>::Values.Values[1] == 88);
static_assert(Pattern<44100, 1000>::Length == 10 && Pattern<44100, 8000>::Length == 80);
static_assert(Pattern<44100, 1000>::Values.Values[0] == 45 && Pattern<44100, 1000>::Values.Values[1] == 44);
static_assert(Pattern<44100, 8000>::Values.Values[0] == 6 && Pattern<44100, 8000>::Values.Values[1] == 6 &&
              Pattern<44100, 8000>::Values.Values[2] == 5 && Pattern<44100, 8000>::Values.Values[3] == 6);
static_assert(Pattern<22050, 1000>::Length == 20 && Pattern<22050, 8000>::Length == 160);
static_assert(Pattern<11025, 1000>::Length == 40 && Pattern<11025, 8000>::Length == 320);
static_assert(Pattern<11025, 1000>::Values.Values[0] == 12 && Pattern<11025, 1000>::Values.Values[1] == 11);
static_assert(Pattern<384000, 8000>::Length == 1 && Pattern<384000, 8000>::Values.Values[0] == 48);
static_assert(Pattern<8000, 8000>::Length == 1 && Pattern<8000, 8000>::Values.Values[0] == 1);
static_assert(SumsToTheRate<44100, 1000>() && SumsToTheRate<44100, 8000>() && SumsToTheRate<11025, 8000>() &&
              SumsToTheRate<352800, 8000>() && SumsToTheRate<176400, 8000>());

} // namespace

const RateTableEntry RateTable[RateTableRows] = {
    Row<384000>(), Row<352800>(), Row<192000>(), Row<176400>(), Row<96000>(), Row<88200>(), Row<48000>(),
    Row<44100>(),  Row<32000>(),  Row<22050>(),  Row<16000>(),  Row<11025>(), Row<8000>(),
};

// There is no nearest match: 12000 gives NULL, so a caller must test the result before using a
// pattern.
const RateTableEntry* FindRateTableEntry(ULONG Rate)
{
    for (const RateTableEntry& row : RateTable)
        if (row.Rate == Rate)
            return &row;
    return NULL;
}
