// A WAV file of interleaved integer PCM written through libsndfile, for `--wav`: frames are
// given as left-justified 32-bit samples (the sample's most significant bit at bit 31) and
// stored in the container the stream had (8-bit unsigned, 16, 24 or 32-bit signed).
//
// Used from the tool's own thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct sf_private_tag;

namespace zolvasim
{

class WavFile
{
public:
    WavFile() = default;
    ~WavFile(); // closes the file
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // Creates (or truncates) `path` for `channels` channels of `containerBits` (8, 16, 24 or
    // 32) at `rate` Hz. False, with the reason in Error(), when libsndfile refuses.
    bool Open(const std::string& path, unsigned channels, unsigned containerBits, uint32_t rate);
    bool IsOpen() const { return m_file != nullptr; }
    // Whole frames: samples.size() must be a multiple of the channel count. False, with the
    // reason in Error(), when the write fell short.
    bool Write(std::span<const int32_t> samples);
    // Flushes and closes; the header then holds the length. False when closing failed.
    bool Close();

    uint64_t Frames() const { return m_frames; }
    const std::string& Error() const { return m_error; }
    const std::string& Path() const { return m_path; }

    // A little-endian sample of `slotBytes` (1 to 4) bytes, left-justified to 32 bits.
    static int32_t LeftJustify(const uint8_t* slot, unsigned slotBytes);

    // "out.wav" with "-render" -> "out-render.wav"; a name without extension gets the suffix
    // at its end.
    static std::string WithSuffix(const std::string& path, const std::string& suffix);

private:
    sf_private_tag* m_file = nullptr;
    unsigned m_channels = 0;
    uint64_t m_frames = 0;
    std::string m_path;
    std::string m_error;
};

} // namespace zolvasim
