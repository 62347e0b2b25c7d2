/*
 * Builds and parses little-endian byte runs for USB descriptors. The append calls grow one vector
 * and return the writer so that they chain, and the patch calls fill in fields whose value is
 * known later, which is how a descriptor gets its length byte. The read functions all go through
 * ReadU8, which holds the single bounds check.
 */
#include "sim/devices/byte_writer.h"

#include <cstdio>
#include <cstdlib>

namespace sim::devices
{

ByteWriter& ByteWriter::U8(uint8_t value)
{
    m_bytes.push_back(value);
    return *this;
}

ByteWriter& ByteWriter::U16(uint16_t value)
{
    m_bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    m_bytes.push_back(static_cast<uint8_t>(value >> 8));
    return *this;
}

ByteWriter& ByteWriter::U24(uint32_t value)
{
    for (int shift = 0; shift < 24; shift += 8)
    {
        m_bytes.push_back(static_cast<uint8_t>((value >> shift) & 0xFF));
    }
    return *this;
}

ByteWriter& ByteWriter::U32(uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
    {
        m_bytes.push_back(static_cast<uint8_t>((value >> shift) & 0xFF));
    }
    return *this;
}

ByteWriter& ByteWriter::Append(std::span<const uint8_t> bytes)
{
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

void ByteWriter::PatchU8(size_t offset, uint8_t value)
{
    // at() throws std::out_of_range for an offset not yet written, so a patch cannot grow the
    // buffer.
    m_bytes.at(offset) = value;
}

void ByteWriter::PatchU16(size_t offset, uint16_t value)
{
    m_bytes.at(offset) = static_cast<uint8_t>(value & 0xFF);
    m_bytes.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

DescriptorWriter::DescriptorWriter(uint8_t type)
{
    U8(0).U8(type);
}

Bytes DescriptorWriter::Finish()
{
    // bLength is one byte, so 255 is the largest size it can state; 256 would be cast to 0.
    if (Size() > 0xFF)
    {
        std::fprintf(stderr, "sim::devices: a descriptor of %zu bytes cannot carry its bLength\n", Size());
        std::abort();
    }
    PatchU8(0, static_cast<uint8_t>(Size()));
    return Take();
}

uint8_t ReadU8(std::span<const uint8_t> bytes, size_t offset)
{
    return offset < bytes.size() ? bytes[offset] : 0;
}

uint16_t ReadU16(std::span<const uint8_t> bytes, size_t offset)
{
    return static_cast<uint16_t>(ReadU8(bytes, offset) | (ReadU8(bytes, offset + 1) << 8));
}

// Bytes 80 BB 00 read as 0x00BB80, that is 48000. A field cut off by the end keeps the bytes
// present and has 0 for the rest.
uint32_t ReadU24(std::span<const uint8_t> bytes, size_t offset)
{
    return static_cast<uint32_t>(ReadU16(bytes, offset)) | (static_cast<uint32_t>(ReadU8(bytes, offset + 2)) << 16);
}

uint32_t ReadU32(std::span<const uint8_t> bytes, size_t offset)
{
    return static_cast<uint32_t>(ReadU16(bytes, offset)) | (static_cast<uint32_t>(ReadU16(bytes, offset + 2)) << 16);
}

Bytes Concat(std::span<const Bytes> parts)
{
    Bytes joined;
    for (const Bytes& part : parts)
    {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

} // namespace sim::devices
