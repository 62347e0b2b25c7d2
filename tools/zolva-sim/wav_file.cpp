/*
 * Writes interleaved 32-bit samples to a WAV file through libsndfile, which converts them to the
 * container chosen in Open. One object serves one file at a time: Open finishes an earlier file,
 * Write adds whole frames and counts them, and Close or the destructor ends the file. Failures
 * leave their reason in m_error.
 */
#include "tools/zolva-sim/wav_file.h"

#include <sndfile.h>

#include <filesystem>

namespace zolvasim
{

WavFile::~WavFile()
{
    Close();
}

bool WavFile::Open(const std::string& path, unsigned channels, unsigned containerBits, uint32_t rate)
{
    // Closing comes first because it can set m_error, which is then cleared for the new file.
    Close();
    m_path = path;
    m_error.clear();
    m_frames = 0;
    int subtype = 0;
    switch (containerBits)
    {
    case 8:
        subtype = SF_FORMAT_PCM_U8; // WAV's 8-bit samples are unsigned
        break;
    case 16:
        subtype = SF_FORMAT_PCM_16;
        break;
    case 24:
        subtype = SF_FORMAT_PCM_24;
        break;
    case 32:
        subtype = SF_FORMAT_PCM_32;
        break;
    default:
        m_error = "no WAV container of " + std::to_string(containerBits) + " bits";
        return false;
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(channels);
    info.format = SF_FORMAT_WAV | subtype;
    // Zero channels must be refused here, since Write divides by the channel count.
    if (channels == 0 || rate == 0 || sf_format_check(&info) == 0)
    {
        m_error =
            "libsndfile takes no WAV of " + std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz";
        return false;
    }
    m_file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (m_file == nullptr)
    {
        m_error = sf_strerror(nullptr);
        return false;
    }
    m_channels = channels;
    return true;
}

bool WavFile::Write(std::span<const int32_t> samples)
{
    if (m_file == nullptr || samples.empty())
        return m_file != nullptr;
    // libsndfile's writef calls count frames, not samples: 960 samples of 2 channels are 480
    // frames.
    const auto frames = static_cast<sf_count_t>(samples.size() / m_channels);
    const sf_count_t written = sf_writef_int(m_file, samples.data(), frames);
    m_frames += static_cast<uint64_t>(written);
    if (written != frames)
    {
        m_error = sf_strerror(m_file);
        return false;
    }
    return true;
}

bool WavFile::Close()
{
    if (m_file == nullptr)
        return true;
    const int result = sf_close(m_file);
    // The handle is dropped whatever sf_close answered, so a second Close or the destructor cannot
    // close it twice.
    m_file = nullptr;
    if (result != 0)
    {
        m_error = sf_error_number(result);
        return false;
    }
    return true;
}

int32_t WavFile::LeftJustify(const uint8_t* slot, unsigned slotBytes)
{
    uint32_t value = 0;
    for (unsigned i = 0; i < slotBytes; ++i)
        value |= uint32_t{slot[i]} << (8 * i);
    // Bytes 34 12 assemble to 0x1234; with slotBytes 2 the shift is 16 and the result 0x12340000,
    // which puts the sign bit at bit 31.
    return static_cast<int32_t>(value << (32 - 8 * slotBytes));
}

std::string WavFile::WithSuffix(const std::string& path, const std::string& suffix)
{
    const std::filesystem::path file(path);
    // Only the last path component is examined, so a dot in a directory name does not count as an
    // extension.
    if (!file.has_extension())
        return path + suffix;
    std::filesystem::path named = file;
    named.replace_filename(file.stem().string() + suffix + file.extension().string());
    return named.string();
}

} // namespace zolvasim
