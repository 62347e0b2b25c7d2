// The sample-counter pattern a simulated device records and the audio engine plays and
// checks, in one place so both ends agree bit for bit.
//
// Frame n (counted from the stream's first frame), channel c, holds the counter
//   (n + c x 2^(valid bits - 4)) mod 2^(valid bits)
// in the valid (most significant) bits of a slot of `slotBits` bits, the bits below them 0:
// left-justified, as a device sends samples narrower than their slot. Each channel counts
// up by one step (1 << (slot bits - valid bits)) per frame, and channels are a sixteenth of
// the range apart, so a swapped or shifted channel shows.
//
// Plain arithmetic: any thread, any IRQL.
#pragma once

#include <cstdint>

namespace sim::devices
{

// The slot's bits; `validBits` 1 to `slotBits`, `slotBits` 8 to 32.
constexpr uint32_t SequenceSample(uint64_t frame, unsigned channel, unsigned slotBits, unsigned validBits)
{
    const uint64_t mask = (uint64_t{1} << validBits) - 1;
    const uint64_t channelStep = validBits > 4 ? uint64_t{1} << (validBits - 4) : 1;
    return static_cast<uint32_t>(((frame + channel * channelStep) & mask) << (slotBits - validBits));
}

} // namespace sim::devices
