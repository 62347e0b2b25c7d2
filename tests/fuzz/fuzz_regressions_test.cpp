// The fuzz target's inputs replayed as ordinary tests: every kept input of regressions/ and the
// seed of every device model and real product file, each run through the audio-class model on
// its own machine (a leak or a bus violation at teardown fails the case). Also the encoding the
// seeds rely on: seeds round-trip, a seed stands for its device, and any bytes decode.
#include "tests/fuzz/audio_model_harness.h"

#include "sim/devices/device_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using audio_fuzz::Bytes;
using audio_fuzz::DeviceInput;
using audio_fuzz::ScriptEntry;

const std::filesystem::path kRegressionsDir = ZOLVA_FUZZ_REGRESSIONS_DIR;
const std::filesystem::path kDevicesDir = ZOLVA_DEVICE_FIXTURES_DIR;

Bytes ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> RegressionFiles()
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kRegressionsDir, error))
    {
        if (entry.is_regular_file())
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<audio_fuzz::Seed> Seeds()
{
    return audio_fuzz::MakeSeeds(kDevicesDir);
}

std::string CaseName(std::string name)
{
    for (char& c : name)
    {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

// ---- Replay ----

// One case over every kept input, listed when it runs: a file added to the folder is replayed
// without rebuilding the test program.
TEST(Regression, EveryKeptInputRunsWithoutCrashLeakOrViolation)
{
    // A folder moved or emptied would otherwise pass by replaying nothing.
    const std::vector<std::string> names = RegressionFiles();
    ASSERT_FALSE(names.empty()) << "no kept inputs in " << kRegressionsDir;
    // First each on a machine of its own, then all in turn on one machine, as the fuzz target
    // runs them: what one input leaves behind must not reach the next.
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        Bytes bytes = ReadFile(kRegressionsDir / name);
        RunAudioModelInput(bytes.data(), bytes.size());
    }
    audio_fuzz::Runner runner;
    for (int round = 0; round < 2; ++round)
    {
        for (const std::string& name : names)
        {
            SCOPED_TRACE(name + " on a shared machine");
            Bytes bytes = ReadFile(kRegressionsDir / name);
            runner.Run(bytes);
        }
    }
}

} // namespace

namespace audio_fuzz
{

// A failing case names its seed, not its bytes.
void PrintTo(const Seed& seed, std::ostream* out)
{
    *out << seed.name << " (" << seed.bytes.size() << " bytes)";
}

} // namespace audio_fuzz

namespace
{

class SeedRun : public testing::TestWithParam<audio_fuzz::Seed>
{
};

TEST_P(SeedRun, RunsWithoutCrashLeakOrViolation)
{
    const Bytes& bytes = GetParam().bytes;
    RunAudioModelInput(bytes.data(), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Generated, SeedRun, testing::ValuesIn(Seeds()),
                         [](const testing::TestParamInfo<audio_fuzz::Seed>& info) {
                             return CaseName(info.param.name);
                         });

// The fuzz target runs its inputs in turn on one machine, made anew every few inputs: each
// input must get as far there as on a machine of its own.
TEST(Runner, ASharedMachineTakesEachInputAsAFreshOneDoes)
{
    std::vector<audio_fuzz::Seed> seeds = Seeds();
    ASSERT_FALSE(seeds.empty());
    std::vector<audio_fuzz::RunResult> alone;
    for (const auto& seed : seeds)
        alone.push_back(audio_fuzz::RunAudioModel(audio_fuzz::Decode(seed.bytes)));
    // One machine at a time: the shared one is made after the others are gone.
    audio_fuzz::Runner runner(4);
    for (int round = 0; round < 2; ++round)
    {
        for (size_t i = 0; i < seeds.size(); ++i)
        {
            SCOPED_TRACE(seeds[i].name);
            audio_fuzz::RunResult shared = runner.Run(seeds[i].bytes);
            EXPECT_EQ(shared.plugged, alone[i].plugged);
            EXPECT_EQ(shared.init, alone[i].init);
            EXPECT_EQ(shared.selectConfiguration, alone[i].selectConfiguration);
        }
    }
}

// ---- The encoding ----

TEST(SeedEncoding, EverySeedRoundTripsAndStandsForItsDevice)
{
    std::vector<std::string> errors;
    std::vector<audio_fuzz::Seed> seeds = audio_fuzz::MakeSeeds(kDevicesDir, &errors);
    EXPECT_TRUE(errors.empty()) << errors.front();
    ASSERT_GE(seeds.size(), sim::devices::models::Catalog().size());
    for (const auto& seed : seeds)
    {
        SCOPED_TRACE(seed.name);
        DeviceInput input = audio_fuzz::Decode(seed.bytes);
        EXPECT_EQ(audio_fuzz::Encode(input), seed.bytes);
        EXPECT_EQ(input.device.size(), audio_fuzz::kDeviceDescriptorBytes);
        EXPECT_TRUE(input.scripts.empty());
    }
    // A model's seed makes a device that answers as the model does.
    for (size_t i = 0; i < sim::devices::models::Catalog().size(); ++i)
    {
        const auto& model = sim::devices::models::Catalog()[i];
        SCOPED_TRACE(std::string(model.name));
        auto original = model.make();
        auto decoded = audio_fuzz::MakeDevice(audio_fuzz::Decode(seeds[i].bytes));
        EXPECT_EQ(decoded->GetSpeed(), original->GetSpeed());
        EXPECT_EQ(decoded->Descriptors().device, original->Descriptors().device);
        EXPECT_EQ(decoded->Descriptors().configurations.front(), original->Descriptors().configurations.front());
        EXPECT_EQ(decoded->SampleRates(), original->SampleRates());
    }
}

TEST(SeedEncoding, TheDefaultModelsSeedReachesTheSelectedConfiguration)
{
    // Guards the harness itself: a seed that the model refuses would leave the fuzzer outside it.
    auto seeds = Seeds();
    ASSERT_FALSE(seeds.empty());
    audio_fuzz::RunResult result = audio_fuzz::RunAudioModel(audio_fuzz::Decode(seeds.front().bytes));
    EXPECT_TRUE(result.plugged);
    EXPECT_EQ(result.init, STATUS_SUCCESS);
    EXPECT_EQ(result.selectConfiguration, STATUS_SUCCESS);
}

TEST(SeedEncoding, ScriptsRoundTripWithTheirData)
{
    DeviceInput input;
    input.flags = audio_fuzz::flag::kHighSpeed | audio_fuzz::flag::kValidityAlwaysReadable;
    input.device = Bytes(audio_fuzz::kDeviceDescriptorBytes, 0x12);
    input.configuration = {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
    input.rates = {44100, 48000};
    input.scripts = {
        {ScriptEntry::Kind::Stall, true, true, true, 0, 0xA1, 0x01, 0x02, 0, {}},
        {ScriptEntry::Kind::Short, true, false, true, 3, 0x80, 0, 0x02, 9, {}},
        {ScriptEntry::Kind::Replace, false, true, false, 7, 0, 0x81, 0, 0, {1, 2, 3}},
    };
    Bytes bytes = audio_fuzz::Encode(input);
    EXPECT_EQ(audio_fuzz::Decode(bytes), input);
    EXPECT_EQ(audio_fuzz::Encode(audio_fuzz::Decode(bytes)), bytes);
}

TEST(SeedEncoding, AnyBytesDecode)
{
    struct Case
    {
        const char* what;
        Bytes bytes;
        size_t deviceBytes;
        size_t configurationBytes;
        size_t rates;
        std::vector<ScriptEntry::Kind> scripts;
    };
    using Kind = ScriptEntry::Kind;
    Bytes device(18, 0);
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const Case cases[] = {
        {"empty", {}, 0, 0, 0, {}},
        {"flags only", {0xFF}, 0, 0, 0, {}},
        {"device cut short", {0, 18, 1}, 2, 0, 0, {}},
        {"configuration longer than the input", join({{0}, device, {0x10, 0x00, 9, 2}}), 18, 2, 0, {}},
        {"a rate cut off is dropped with what follows",
         join({{0}, device, {0, 0}, {2, 1, 0, 0, 0, 7, 7}}),
         18,
         0,
         1,
         {}},
        {"a script cut off reads zeros", join({{0}, device, {0, 0}, {0}, {0x02, 0xA1}}), 18, 0, 0, {Kind::Replace}},
        {"kind 3 is a stall",
         join({{0}, device, {0, 0}, {0}, {0x03, 0, 0, 0, 0x02, 1, 2, 3, 1, 0, 9}}),
         18,
         0,
         0,
         {Kind::Stall, Kind::Replace}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        DeviceInput input = audio_fuzz::Decode(c.bytes);
        EXPECT_EQ(input.device.size(), c.deviceBytes);
        EXPECT_EQ(input.configuration.size(), c.configurationBytes);
        EXPECT_EQ(input.rates.size(), c.rates);
        std::vector<Kind> kinds;
        for (const ScriptEntry& entry : input.scripts)
            kinds.push_back(entry.kind);
        EXPECT_EQ(kinds, c.scripts);
        // Whatever it decodes to, the model runs on it.
        RunAudioModelInput(c.bytes.data(), c.bytes.size());
    }
}

} // namespace
