// Reads a WAV file that zolva-sim wrote and checks it holds the sequence-numbered test signal
// unbroken: usage: zolva_sim_wav_check FILE CHANNELS RATE VALID_BITS MIN_FRAMES. In every
// channel the counter in the sample's top VALID_BITS bits goes up by one per frame, and
// channel c starts c sixteenths of the range above channel 0. Exit status 0 when it holds.
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 6)
    {
        std::fprintf(stderr, "usage: %s FILE CHANNELS RATE VALID_BITS MIN_FRAMES\n", argv[0]);
        return 2;
    }
    const int channels = std::atoi(argv[2]);
    const int rate = std::atoi(argv[3]);
    // The widths from 4 to 32 suit the shifts below: 32 - bits brings the counter down, bits - 4
    // forms the channel step.
    const unsigned bits = static_cast<unsigned>(std::atoi(argv[4]));
    const long long minFrames = std::atoll(argv[5]);
    SF_INFO info{};
    SNDFILE* file = sf_open(argv[1], SFM_READ, &info);
    if (file == nullptr)
    {
        // There is no handle after a failed open, so the null argument asks libsndfile for the
        // error of that open.
        std::fprintf(stderr, "%s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    // Once false, the remaining checks are skipped, but the file is still closed and the summary
    // line still printed.
    bool held = true;
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV || info.channels != channels || info.samplerate != rate ||
        info.frames < minFrames)
    {
        std::fprintf(stderr, "%s: format 0x%X, %d channels, %d Hz, %lld frames\n", argv[1], info.format, info.channels,
                     info.samplerate, static_cast<long long>(info.frames));
        held = false;
    }
    // Sized from the file's own counts. The loop below indexes with the CHANNELS argument instead,
    // which is sound because it runs only when the two agree.
    std::vector<int> samples(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    if (held && sf_readf_int(file, samples.data(), info.frames) != info.frames)
    {
        std::fprintf(stderr, "%s: short read\n", argv[1]);
        held = false;
    }
    sf_close(file);
    // A shift by 32 would be undefined, so that width gets its mask directly. 24 bits give
    // 0xFFFFFF.
    const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << bits) - 1;
    // A sixteenth of the counter's range: for 24 bits 1 << 20, so channel 2 starts 0x200000 above
    // channel 0.
    const uint32_t channelStep = uint32_t{1} << (bits - 4);
    uint64_t breaks = 0;
    for (sf_count_t frame = 0; held && frame < info.frames; ++frame)
    {
        // libsndfile scales integer samples to the full 32 bits, so the counter sits at the top
        // whatever the file's width.
        const uint32_t first = static_cast<uint32_t>(samples[static_cast<size_t>(frame * channels)]) >> (32 - bits);
        for (int c = 0; c < channels; ++c)
        {
            const uint32_t counter =
                static_cast<uint32_t>(samples[static_cast<size_t>(frame * channels + c)]) >> (32 - bits);
            // The first frame is held against channel 0, later ones against the same channel one
            // frame back. One jump therefore counts once per channel instead of spoiling the rest
            // of the file. The mask lets the counter wrap: with 24 bits, 0 follows 0xFFFFFF.
            const uint32_t expected =
                frame == 0 ? ((first + c * channelStep) & mask)
                           : ((static_cast<uint32_t>(samples[static_cast<size_t>((frame - 1) * channels + c)]) >>
                               (32 - bits)) +
                              1) &
                                 mask;
            if (counter != expected)
            {
                // Every break is counted, but only the first five are printed.
                if (breaks++ < 5)
                    std::fprintf(stderr, "%s: frame %lld channel %d holds %u, not %u\n", argv[1],
                                 static_cast<long long>(frame), c, counter, expected);
            }
        }
    }
    if (breaks != 0)
        held = false;
    std::printf("%s: %lld frames, %llu off the sequence\n", argv[1], static_cast<long long>(info.frames),
                static_cast<unsigned long long>(breaks));
    return held ? 0 : 1;
}
