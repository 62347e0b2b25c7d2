// Writes the fuzzer's seed corpus: one input per device model of the catalog and per real
// product's descriptor file, in the harness's encoding.
//
// Usage: make_seeds OUTPUT_DIRECTORY [HEX_DIRECTORY]
// HEX_DIRECTORY defaults to the real products' descriptors in tests/fixtures/devices. Exit status 0 when
// every seed was written and every descriptor file parsed. Each seed is also run once through the
// model, and how far it got is printed.
#include "tests/fuzz/audio_model_harness.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY [HEX_DIRECTORY]\n", argv[0]);
        return 2;
    }
    std::filesystem::path output = argv[1];
    std::filesystem::path hexDirectory =
        argc == 3 ? std::filesystem::path(argv[2]) : std::filesystem::path(ZOLVA_DEVICE_FIXTURES_DIR);
    std::error_code error;
    std::filesystem::create_directories(output, error);
    if (error)
    {
        std::fprintf(stderr, "make_seeds: cannot create %s: %s\n", output.c_str(), error.message().c_str());
        return 1;
    }

    std::vector<std::string> errors;
    std::vector<audio_fuzz::Seed> seeds = audio_fuzz::MakeSeeds(hexDirectory, &errors);
    int status = 0;
    for (const std::string& why : errors)
    {
        std::fprintf(stderr, "make_seeds: %s\n", why.c_str());
        status = 1;
    }
    for (const audio_fuzz::Seed& seed : seeds)
    {
        std::filesystem::path path = output / seed.name;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
        if (!file)
        {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
            status = 1;
        }
        // How far the model gets on it: a seed that Init refuses explores only the refusal.
        audio_fuzz::RunResult run = audio_fuzz::RunAudioModel(audio_fuzz::Decode(seed.bytes));
        std::printf("  %-36s %6zu bytes  Init 0x%08X", seed.name.c_str(), seed.bytes.size(),
                    static_cast<unsigned>(run.init));
        if (NT_SUCCESS(run.init))
            std::printf("  SelectConfiguration 0x%08X", static_cast<unsigned>(run.selectConfiguration));
        std::printf("\n");
    }
    std::printf("make_seeds: %zu seed(s) in %s\n", seeds.size(), output.c_str());
    return status;
}
