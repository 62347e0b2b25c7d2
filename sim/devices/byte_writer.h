// Byte-level writer and reader for USB descriptor bytes as they travel on the bus: every
// multi-byte field little-endian, written and read one byte at a time, so no host-side
// structure layout can leak into what the simulated devices send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim::devices
{

using Bytes = std::vector<uint8_t>;

class ByteWriter
{
public:
    ByteWriter& U8(uint8_t value);
    ByteWriter& U16(uint16_t value);
    // A 3-byte field (the class 1.0 sampling frequencies); the top byte of `value` is dropped.
    ByteWriter& U24(uint32_t value);
    ByteWriter& U32(uint32_t value);
    ByteWriter& Append(std::span<const uint8_t> bytes);

    size_t Size() const { return m_bytes.size(); }
    const Bytes& Get() const { return m_bytes; }
    Bytes Take() { return std::move(m_bytes); }

    // Overwrite fields already written (lengths known only at the end).
    void PatchU8(size_t offset, uint8_t value);
    void PatchU16(size_t offset, uint16_t value);

private:
    Bytes m_bytes;
};

// Starts a descriptor: a bLength placeholder and bDescriptorType. Finish() writes bLength
// (the descriptor's byte count; a descriptor cannot exceed 255 bytes, a builder misuse
// that aborts) and hands the bytes out.
class DescriptorWriter : public ByteWriter
{
public:
    explicit DescriptorWriter(uint8_t type);
    Bytes Finish();
};

// Little-endian reads; an access past the end of `bytes` reads as 0, so a caller walking
// untrusted bytes never reads outside them.
uint8_t ReadU8(std::span<const uint8_t> bytes, size_t offset);
uint16_t ReadU16(std::span<const uint8_t> bytes, size_t offset);
uint32_t ReadU24(std::span<const uint8_t> bytes, size_t offset);
uint32_t ReadU32(std::span<const uint8_t> bytes, size_t offset);

// Joins descriptors (or any byte runs) in order.
Bytes Concat(std::span<const Bytes> parts);

} // namespace sim::devices
