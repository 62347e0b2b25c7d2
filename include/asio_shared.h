// What the kernel-mode driver and the ASIO driver share about the ASIO channel buffers: the
// sample-type codes both sides use, the header at the front of each shared block, the block's
// layout, and the allocate-and-map request of the private property set with its per-channel
// reply. Every field is 32-bit little-endian and every size is fixed, so the kernel, user mode
// and the 32-bit target agree byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

// The published ASIO sample-type codes, as a request carries them. They live in a namespace of
// their own because the published ASIO interface header declares the same names at global
// scope: a user-mode source that includes both sees no clash, and can static_assert that the
// values agree. The kernel-mode driver never includes the published header.
namespace AsioShared
{

enum : uint32_t
{
    ASIOSTInt16MSB = 0,
    ASIOSTInt24MSB = 1,
    ASIOSTInt32MSB = 2,
    ASIOSTFloat32MSB = 3,
    ASIOSTFloat64MSB = 4,
    ASIOSTInt32MSB16 = 8,
    ASIOSTInt32MSB18 = 9,
    ASIOSTInt32MSB20 = 10,
    ASIOSTInt32MSB24 = 11,
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
    ASIOSTInt32LSB16 = 24,
    ASIOSTInt32LSB18 = 25,
    ASIOSTInt32LSB20 = 26,
    ASIOSTInt32LSB24 = 27,
    ASIOSTDSDInt8LSB1 = 32, // DSD, eight samples per byte, least significant bit first
    ASIOSTDSDInt8MSB1 = 33, // DSD, eight samples per byte, most significant bit first
};

// The shared block: the header, then channel 0 half 0, channel 0 half 1, channel 1 half 0, ...
// in request order with no padding. A half holds sample size x (BufferFrames / 2) bytes.
inline constexpr uint32_t BlockHeaderBytes = 16;

// Frames of one half that the ASIO driver asks for: 64 to 7680 (for the DSD types a frame of a
// half is one byte, eight DSD samples). A request carries both halves, so the kernel accepts
// BufferFrames up to 2 x 7680 for every type.
inline constexpr uint32_t MaxHalfFrames = 7680;
inline constexpr uint32_t MaxBufferFrames = 2 * MaxHalfFrames;

} // namespace AsioShared

// The first 16 bytes of a shared block. The kernel-mode stream writes CurrentHalf, SwitchCount
// and ErrorStatus with plain stores; the ASIO driver reads them, and sets SwitchCount back to
// 0, when the buffer event wakes it. No lock guards them.
struct AsioBufferHeader
{
    uint32_t CurrentHalf; // 0 or 1: the half the kernel works on now
    uint32_t SwitchCount; // + 1 at every change of CurrentHalf
    uint32_t ErrorStatus; // 0, or the kernel status of a lost device
    uint32_t Reserved;    // 0; written by nobody after the block is allocated
};
static_assert(sizeof(AsioBufferHeader) == AsioShared::BlockHeaderBytes);
static_assert(offsetof(AsioBufferHeader, CurrentHalf) == 0);
static_assert(offsetof(AsioBufferHeader, SwitchCount) == 4);
static_assert(offsetof(AsioBufferHeader, ErrorStatus) == 8);
static_assert(offsetof(AsioBufferHeader, Reserved) == 12);

// One requested channel buffer.
struct AsioChannelRequest
{
    uint32_t SampleType; // ASIO sample-type code; one code for every channel of a request
    uint32_t Channel;    // 0-based channel of the pin's format that this buffer carries
};
static_assert(sizeof(AsioChannelRequest) == 8);

// The instance of the allocate-and-map SET: 8 + 8 x ChannelCount bytes carry the request (the
// ASIO driver sends 16 x ChannelCount bytes; the rest has no meaning).
struct AsioBufferRequest
{
    uint32_t ChannelCount;          // channel buffers wanted on this pin, at least 1
    uint32_t BufferFrames;          // frames of both halves together; even
    AsioChannelRequest Channels[1]; // ChannelCount entries
};
static_assert(offsetof(AsioBufferRequest, Channels) == 8);
static_assert(sizeof(AsioBufferRequest) == 16);

// Bytes of a request for `channels` channel buffers (64-bit, so it cannot wrap).
constexpr uint64_t AsioBufferRequestBytes(uint32_t channels)
{
    return offsetof(AsioBufferRequest, Channels) + uint64_t(sizeof(AsioChannelRequest)) * channels;
}

// The value of the allocate-and-map GET: one record per channel buffer, in request order.
// Addresses are 32-bit: kernel pool and user mappings lie below 2 GB.
struct AsioChannelBufferInfo
{
    uint32_t Channel;
    uint32_t SampleType;
    uint32_t HalfFrames; // BufferFrames / 2 (bytes, for the DSD types)
    uint32_t KernelHalf0;
    uint32_t KernelHalf1;
    uint32_t UserHalf0; // the block's AsioBufferHeader lies 16 bytes before UserHalf0 of record 0
    uint32_t UserHalf1;
};
static_assert(sizeof(AsioChannelBufferInfo) == 28);

// The instance of the event SET and of the event release: the handle, in the calling process,
// of the unnamed auto-reset event that the kernel signals at every half switch.
typedef uint32_t AsioBufferEvent;
static_assert(sizeof(AsioBufferEvent) == 4);

// The instance of the output-delay SET: k, in half-milliseconds of latency the stream gives up
// (the kernel clamps it to 1..768).
typedef uint32_t AsioOutputDelay;
static_assert(sizeof(AsioOutputDelay) == 4);
