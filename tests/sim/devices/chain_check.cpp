/*
 * Walks a configuration's bytes by bLength and records each mismatch as text rather than stopping
 * at the first. A bad first descriptor returns at once, and a broken chain ends the walk, though
 * the closing counts are still compared. Each full interface descriptor opens an endpoint count
 * that the next one, or the end, closes. Class-specific descriptors in between add to the current
 * Audio Control header.
 */
#include "tests/sim/devices/chain_check.h"

#include <set>

namespace test
{

namespace
{

// Little-endian read: bytes 3e 01 give 0x013e. The caller must know that o + 1 is in range.
uint16_t U16(std::span<const uint8_t> b, size_t o)
{
    return static_cast<uint16_t>(b[o] | (b[o + 1] << 8));
}

} // namespace

ChainReport CheckConfigurationChain(std::span<const uint8_t> c)
{
    ChainReport report;
    auto problem = [&](std::string text) { report.problems.push_back(std::move(text)); };
    if (c.size() < 9 || c[0] != 9 || c[1] != 2)
    {
        problem("no configuration descriptor first");
        return report;
    }
    const uint16_t total = U16(c, 2);
    if (total != c.size())
    {
        problem("wTotalLength " + std::to_string(total) + " but " + std::to_string(c.size()) + " bytes");
    }

    std::set<uint8_t> numbers;
    size_t interfaceOffset = 0;
    // -1 means no interface yet, which keeps closeInterface quiet until one has been opened.
    int expectedEndpoints = -1;
    int seenEndpoints = 0;
    bool inAudioControl = false;
    ChainReport::AcHeader* header = nullptr;
    auto closeInterface = [&] {
        if (expectedEndpoints >= 0 && expectedEndpoints != seenEndpoints)
        {
            problem("interface at " + std::to_string(interfaceOffset) + " declares " +
                    std::to_string(expectedEndpoints) + " endpoints, " + std::to_string(seenEndpoints) + " follow");
        }
    };

    size_t o = 0;
    while (o < c.size())
    {
        // A length under 2 leaves no type byte to read, and 0 would never advance the walk.
        if (o + 2 > c.size() || c[o] < 2 || o + c[o] > c.size())
        {
            problem("chain broken at offset " + std::to_string(o));
            break;
        }
        std::span<const uint8_t> d = c.subspan(o, c[o]);
        if (d[1] == 4)
        {
            if (d.size() < 9)
            {
                problem("short interface descriptor at " + std::to_string(o));
            }
            else
            {
                closeInterface();
                interfaceOffset = o;
                expectedEndpoints = d[4];
                seenEndpoints = 0;
                numbers.insert(d[2]);
                inAudioControl = d[6] == 1 && (d[5] == 1 || d[5] == 0xFF);
                header = nullptr;
            }
        }
        else if (d[1] == 5)
        {
            if (expectedEndpoints < 0)
            {
                problem("endpoint before any interface at " + std::to_string(o));
            }
            ++seenEndpoints;
            inAudioControl = false;
            header = nullptr;
        }
        else if (d[1] == 0x24 && inAudioControl)
        {
            if (d.size() >= 5 && d[2] == 1)
            {
                uint16_t bcd = U16(d, 3);
                // wTotalLength sits at byte 6 from 2.00 on and at byte 5 before; a header too
                // short for it declares 0.
                uint16_t declared = bcd >= 0x0200 ? (d.size() >= 8 ? U16(d, 6) : 0) : (d.size() >= 7 ? U16(d, 5) : 0);
                report.acHeaders.push_back({o, bcd, declared, 0});
                header = &report.acHeaders.back();
            }
            // Runs for the header itself too, so actual starts with the header's own length.
            if (header != nullptr)
            {
                header->actual += d.size();
            }
        }
        o += d.size();
    }
    closeInterface();
    if (numbers.size() != c[4])
    {
        problem("bNumInterfaces " + std::to_string(c[4]) + " but " + std::to_string(numbers.size()) +
                " distinct interface numbers");
    }
    return report;
}

} // namespace test
