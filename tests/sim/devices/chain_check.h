// The tests' own check of a configuration's structure, written apart from the device
// model's walk: the bLength chain covers exactly wTotalLength bytes, each interface is
// followed by exactly bNumEndpoints endpoint descriptors, bNumInterfaces counts the
// distinct interface numbers. Audio Control headers whose wTotalLength differs from the
// class-specific descriptors after them are listed apart: real devices get that wrong.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace test
{

struct ChainReport
{
    std::vector<std::string> problems;
    struct AcHeader
    {
        size_t offset;
        uint16_t bcdADC;
        uint16_t declared; // the header's wTotalLength
        size_t actual;     // bytes of the header and the class-specific descriptors after it
    };
    std::vector<AcHeader> acHeaders;
};

ChainReport CheckConfigurationChain(std::span<const uint8_t> configuration);

} // namespace test
