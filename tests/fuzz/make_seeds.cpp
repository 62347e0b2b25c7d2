// Writes the fuzzers' seed corpora, in their harnesses' encodings.
//
// Usage: make_seeds OUTPUT_DIRECTORY [HEX_DIRECTORY]
//        make_seeds --private-property OUTPUT_DIRECTORY
// The first form writes the audio-class model's seeds: one input per device model of the catalog
// and per real product's descriptor file (HEX_DIRECTORY defaults to the real products'
// descriptors in tests/fixtures/devices); each is run once through the model, and how far it
// got is printed. The second writes the private property target's seeds (ASIO sessions and
// refused requests); each is run once on one booted machine, and the statuses of its requests
// are printed. Exit status 0 when every seed was written (and every descriptor file parsed).
#include "tests/fuzz/audio_model_harness.h"
#include "tests/fuzz/private_property_harness.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

bool MakeDirectory(const std::filesystem::path& output)
{
    std::error_code error;
    std::filesystem::create_directories(output, error);
    if (error)
        std::fprintf(stderr, "make_seeds: cannot create %s: %s\n", output.c_str(), error.message().c_str());
    return !error;
}

bool Write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    return static_cast<bool>(file);
}

int AudioModelSeeds(const std::filesystem::path& output, const std::filesystem::path& hexDirectory)
{
    if (!MakeDirectory(output))
        return 1;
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
        if (!Write(output / seed.name, seed.bytes))
            status = 1;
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

int PrivatePropertySeeds(const std::filesystem::path& output)
{
    if (!MakeDirectory(output))
        return 1;
    int status = 0;
    std::vector<private_property_fuzz::Seed> seeds = private_property_fuzz::MakeSeeds();
    private_property_fuzz::Runner runner;
    for (const private_property_fuzz::Seed& seed : seeds)
    {
        if (!Write(output / seed.name, seed.bytes))
            status = 1;
        // A seed whose session the driver refuses explores only the refusal.
        private_property_fuzz::RunResult run = runner.Run(seed.bytes);
        std::printf("  %-30s %4zu bytes  %2u operation(s):", seed.name.c_str(), seed.bytes.size(), run.operations);
        for (NTSTATUS request : run.statuses)
            std::printf(" %X", static_cast<unsigned>(request));
        std::printf("\n");
    }
    std::printf("make_seeds: %zu seed(s) in %s\n", seeds.size(), output.c_str());
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--private-property") == 0)
        return PrivatePropertySeeds(argv[2]);
    if (argc < 2 || argc > 3 || argv[1][0] == '-')
    {
        std::fprintf(stderr,
                     "usage: %s OUTPUT_DIRECTORY [HEX_DIRECTORY]\n       %s --private-property OUTPUT_DIRECTORY\n",
                     argv[0], argv[0]);
        return 2;
    }
    return AudioModelSeeds(argv[1], argc == 3 ? std::filesystem::path(argv[2])
                                              : std::filesystem::path(ZOLVA_DEVICE_FIXTURES_DIR));
}
