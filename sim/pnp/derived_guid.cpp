/*
 * Turns names into stable identifiers by hashing their UTF-16 units. A GUID takes its 128 bits
 * from two 64-bit hashes of the same text started from different bases, while a separate 32-bit
 * hash is returned as a plain number. Nothing is stored between calls, so equal text gives equal
 * output.
 */
#include "sim/pnp/derived_guid.h"

#include <cstdio>
#include <cstring>

namespace sim::pnp
{

namespace
{

uint64_t Fnv1a64(std::u16string_view text, uint64_t basis)
{
    uint64_t hash = basis;
    for (char16_t c : text)
    {
        for (int shift = 0; shift < 16; shift += 8)
        {
            // Taking the low byte first by shifting keeps the result independent of the host's
            // byte order.
            hash ^= static_cast<uint8_t>(c >> shift);
            hash *= 0x100000001B3ULL;
        }
    }
    // Final avalanche, so that names differing in their last unit still differ everywhere.
    hash ^= hash >> 33;
    hash *= 0xFF51AFD7ED558CCDULL;
    hash ^= hash >> 33;
    return hash;
}

} // namespace

uint32_t NameHash32(std::u16string_view text)
{
    uint32_t hash = 0x811C9DC5u;
    for (char16_t c : text)
    {
        for (int shift = 0; shift < 16; shift += 8)
        {
            hash ^= static_cast<uint8_t>(c >> shift);
            hash *= 0x01000193u;
        }
    }
    return hash;
}

std::u16string DerivedGuidText(std::u16string_view name)
{
    const uint64_t high = Fnv1a64(name, 0xCBF29CE484222325ULL);
    const uint64_t low = Fnv1a64(name, 0x84222325CBF29CE4ULL);
    const uint32_t data1 = static_cast<uint32_t>(high >> 32);
    const uint16_t data2 = static_cast<uint16_t>(high >> 16);
    // The fixed bits replace hash bits: low bits 0xABCD become 0x5BCD.
    const uint16_t data3 = static_cast<uint16_t>((high & 0x0FFF) | 0x5000);        // version 5
    const uint16_t data4 = static_cast<uint16_t>(((low >> 48) & 0x3FFF) | 0x8000); // variant 10
    const uint64_t node = low & 0xFFFFFFFFFFFFULL;
    // The text is 38 characters, so 39 bytes with the terminator.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%04x-%012llx}", data1, data2, data3, data4,
                  static_cast<unsigned long long>(node));
    return std::u16string(text, text + std::strlen(text));
}

} // namespace sim::pnp
