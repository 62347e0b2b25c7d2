// The fuzz targets' inputs replayed as ordinary tests. The audio-class model: every kept input
// of regressions/ and the seed of every device model and real product file, each run through the
// model on its own machine (a leak or a bus violation at teardown fails the case), and the
// encoding the seeds rely on: seeds round-trip, a seed stands for its device, and any bytes
// decode. The private property set: every kept input of regressions/private_property/ and every
// seed, alone and in turn on one machine (a leak of pool, handles or mappings fails the case),
// the sessions reaching the running pump, and any bytes decoding to the requests described.
#include "tests/fuzz/audio_model_harness.h"
#include "tests/fuzz/private_property_harness.h"

#include "sim/devices/device_models.h"

#include <gtest/gtest.h>

#include <asio_shared.h>
#include <device_private.h>
#include <ks.h>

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

std::vector<std::string> RegressionFiles(const std::filesystem::path& directory = kRegressionsDir)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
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

// ---- The private property target ----

namespace pp = private_property_fuzz;

const std::filesystem::path kPrivatePropertyDir = kRegressionsDir / "private_property";

TEST(PrivatePropertyRegression, EveryKeptInputRunsWithoutCrashLeakOrViolation)
{
    const std::vector<std::string> names = RegressionFiles(kPrivatePropertyDir);
    ASSERT_FALSE(names.empty()) << "no kept inputs in " << kPrivatePropertyDir;
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        Bytes bytes = ReadFile(kPrivatePropertyDir / name);
        RunPrivatePropertyInput(bytes.data(), bytes.size());
    }
    // In turn on one machine, as the fuzz target runs them.
    pp::Runner runner;
    for (int round = 0; round < 2; ++round)
    {
        for (const std::string& name : names)
        {
            SCOPED_TRACE(name + " on a shared machine");
            runner.Run(ReadFile(kPrivatePropertyDir / name));
        }
    }
}

} // namespace

namespace private_property_fuzz
{

void PrintTo(const Seed& seed, std::ostream* out)
{
    *out << seed.name << " (" << seed.bytes.size() << " bytes)";
}

} // namespace private_property_fuzz

namespace
{

class PrivatePropertySeedRun : public testing::TestWithParam<pp::Seed>
{
};

TEST_P(PrivatePropertySeedRun, RunsWithoutCrashLeakOrViolation)
{
    const Bytes& bytes = GetParam().bytes;
    RunPrivatePropertyInput(bytes.data(), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Generated, PrivatePropertySeedRun, testing::ValuesIn(pp::MakeSeeds()),
                         [](const testing::TestParamInfo<pp::Seed>& info) { return CaseName(info.param.name); });

pp::Seed SeedNamed(const std::string& name)
{
    for (pp::Seed& seed : pp::MakeSeeds())
    {
        if (seed.name == name)
            return seed;
    }
    ADD_FAILURE() << "no seed " << name;
    return {};
}

// Guards the harness: seeds whose requests the driver refused, or whose pins were not running,
// would leave the fuzzer outside the pump.
TEST(PrivatePropertyHarness, TheSessionSeedsReachTheRunningPump)
{
    pp::Runner runner;
    {
        SCOPED_TRACE("duplex-pump");
        const pp::RunResult result = runner.Run(SeedNamed("duplex-pump").bytes);
        EXPECT_EQ(result.statuses, std::vector<NTSTATUS>(result.statuses.size(), STATUS_SUCCESS));
        EXPECT_TRUE(result.renderAsio && result.captureAsio);
        EXPECT_TRUE(result.renderRunning && result.captureRunning);
        EXPECT_TRUE(result.event1Signalled); // the capture pin's event of the known state
        EXPECT_TRUE(result.event0Signalled); // the one it was swapped for
    }
    {
        SCOPED_TRACE("render-event-while-running");
        const pp::RunResult result = runner.Run(SeedNamed("render-event-while-running").bytes);
        EXPECT_EQ(result.statuses, std::vector<NTSTATUS>(result.statuses.size(), STATUS_SUCCESS));
        EXPECT_EQ(result.statuses.size(), 5u);
        EXPECT_TRUE(result.renderRunning && result.captureRunning);
        EXPECT_TRUE(result.event0Signalled); // the render pump's
    }
}

// The fuzz target runs its inputs in turn on one machine: each must get the answers it gets on
// a machine of its own.
TEST(PrivatePropertyHarness, ASharedMachineAnswersEachInputAsAFreshOne)
{
    const std::vector<pp::Seed> seeds = pp::MakeSeeds();
    ASSERT_FALSE(seeds.empty());
    std::vector<std::vector<NTSTATUS>> alone;
    for (const pp::Seed& seed : seeds)
    {
        pp::Runner runner;
        alone.push_back(runner.Run(seed.bytes).statuses);
    }
    pp::Runner shared;
    for (int round = 0; round < 2; ++round)
    {
        for (size_t i = 0; i < seeds.size(); ++i)
        {
            SCOPED_TRACE(seeds[i].name);
            EXPECT_EQ(shared.Run(seeds[i].bytes).statuses, alone[i]);
        }
    }
}

// What an input changed is put back before the next one: after each of these the same probe
// gets the answers it gets on a fresh machine, both pins running their blocks.
TEST(PrivatePropertyHarness, AnInputFindsTheKnownStateWhateverTheOneBeforeChanged)
{
    using W = pp::InputWriter;
    using pp::HandleKind;
    constexpr uint8_t kRender = 0, kCapture = 1, kSet = 2, kGet = 1;
    struct Case
    {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"render pin closed", W().Pin(0).Get()},
        {"capture pin closed and reopened, not started", W().Pin(2 | 1).Get()},
        {"render pin reopened and started with another block",
         W().Pin(2 | 0).Session(pp::SessionByte(false, 0, 3)).Flood(0x80).Get()},
        {"render pin stepped to STOP", W().State(0 << 1 | 8).Get()},
        {"capture pin set to PAUSE at once", W().State(1 | 2 << 1).Get()},
        {"capture event released", W().Property(kCapture, 2, kSet, W::Handle(HandleKind::kEvent1), 0).Get()},
        {"capture event closed by the host and made anew", W().Event(4 | 1).Event(1).Get()},
        {"render pin given kEvent0, then the host closed it",
         W().Property(kRender, 1, kSet, W::Handle(HandleKind::kEvent0), 0).Event(4 | 0).Get()},
        {"an output delay", W().Delay(300, true).Get()},
        {"an output delay on the capture pin", W().Property(kCapture, 4, kSet, W::OutputDelay(2), 0).Get()},
    };
    // The capture pin holds its event, the render pin none, both run a block.
    const Bytes probe = W().Property(kCapture, 1, kSet, W::Handle(HandleKind::kEvent0), 0)
                            .Property(kRender, 1, kSet, W::Handle(HandleKind::kEvent0), 0)
                            .Property(kRender, 0, kGet, W::NoInstance(), 2 * sizeof(AsioChannelBufferInfo))
                            .Property(kRender, 0, kSet, W::BufferRequest(2, 128, 9, 0, 1), 0)
                            .Property(kCapture, 2, kSet, W::Handle(HandleKind::kEvent1), 0)
                            .Property(kRender, 1, kGet, W::Handle(HandleKind::kClosed), 0)
                            .Flood(0x80 | 1)
                            .Get();
    pp::RunResult fresh;
    {
        pp::Runner runner;
        fresh = runner.Run(probe);
    }
    EXPECT_EQ(fresh.statuses, (std::vector<NTSTATUS>{STATUS_INVALID_DEVICE_REQUEST, STATUS_SUCCESS, STATUS_SUCCESS,
                                                     STATUS_INVALID_DEVICE_REQUEST, STATUS_SUCCESS,
                                                     STATUS_INVALID_DEVICE_REQUEST, STATUS_SUCCESS, STATUS_SUCCESS}));
    pp::Runner shared;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        shared.Run(c.bytes);
        const pp::RunResult after = shared.Run(probe);
        EXPECT_EQ(after.statuses, fresh.statuses);
        EXPECT_TRUE(after.renderAsio && after.captureAsio);
        EXPECT_TRUE(after.renderRunning && after.captureRunning);
    }
}

TEST(PrivatePropertyEncoding, AnyBytesDecodeToTheRequestsDescribed)
{
    using W = pp::InputWriter;
    struct Case
    {
        const char* what;
        Bytes bytes;
        unsigned operations;
        std::vector<NTSTATUS> statuses;
    };
    const Bytes many(2 * pp::kMaxOperations, 0x04); // time operations
    const Case cases[] = {
        {"empty", {}, 0, {}},
        {"a property cut to its op: no verb", {0x00}, 1, {STATUS_INVALID_PARAMETER}},
        {"a restarting kind without bits 4-3 is a property", {0x01}, 1, {STATUS_INVALID_PARAMETER}},
        {"a state cut to its op: STOP, a jump from RUN the port refuses", {0x19}, 1, {STATUS_INVALID_PARAMETER}},
        {"a flood cut to its op: one output-ready", {0x02}, 1, {STATUS_SUCCESS}},
        {"a session cut to its op on the running render pin: the block SET refused, the event taken",
         {0x06},
         1,
         {STATUS_INVALID_DEVICE_REQUEST, STATUS_SUCCESS, STATUS_SUCCESS}},
        {"a delay cut to its op: k 0", {0x18 | 0x07}, 1, {STATUS_SUCCESS}},
        {"the clock bits take no field", {0xE0 | 0x02}, 1, {STATUS_SUCCESS}},
        {"no more than the most operations", many, pp::kMaxOperations, {}},
        {"a closed pin's handle", W().Pin(0).Property(0, 3, 2, W::NoInstance(), 0).Get(), 2, {STATUS_INVALID_HANDLE}},
        {"a handle that names nothing", W().Property(3, 3, 2, W::NoInstance(), 0).Get(), 1, {STATUS_INVALID_HANDLE}},
        {"a property cut inside its KSPROPERTY", {0x00, 0x04, 20, 3, 2, 0, 0, 0}, 1, {STATUS_INVALID_BUFFER_SIZE}},
        {"two verbs", W().Property(0, 3, 3, W::NoInstance(), 0).Get(), 1, {STATUS_INVALID_PARAMETER}},
        {"an unknown id", W().Property(0, 7, 2, W::NoInstance(), 0).Get(), 1, {STATUS_NOT_FOUND}},
        {"the sample-rate SET on the filter is sent as a GET",
         W().Property(2, 5, 2, W::NoInstance(), sizeof(DeviceSampleRateInfo)).Get(),
         1,
         {STATUS_SUCCESS}},
        {"a closed handle for the event",
         W().Property(0, 1, 2, W::Handle(pp::HandleKind::kClosed), 0).Get(),
         1,
         {STATUS_INVALID_HANDLE}},
        {"the capture pin's handle for the event",
         W().Property(0, 1, 2, W::Handle(pp::HandleKind::kCapturePin), 0).Get(),
         1,
         {STATUS_OBJECT_TYPE_MISMATCH}},
        {"an event the host closed",
         W().Event(4).Property(0, 1, 2, W::Handle(pp::HandleKind::kEvent0), 0).Get(),
         2,
         {STATUS_INVALID_HANDLE}},
        {"an event closed and made anew",
         W().Event(4).Event(0).Property(0, 1, 2, W::Handle(pp::HandleKind::kEvent0), 0).Get(),
         3,
         {STATUS_SUCCESS}},
        {"a second event on the capture pin, which holds one",
         W().Property(1, 1, 2, W::Handle(pp::HandleKind::kEvent0), 0).Get(),
         1,
         {STATUS_INVALID_DEVICE_REQUEST}},
        {"a block SET on a running pin",
         W().Property(0, 0, 2, W::BufferRequest(2, 128, 9, 0, 1), 0).Get(),
         1,
         {STATUS_INVALID_DEVICE_REQUEST}},
        {"a request the ASIO driver sends, cut by one byte, on a reopened pin",
         W().Pin(2 | 0).Property(0, 0, 2, W::BufferRequest(2, 128, 9, 0, 3), 0).Get(),
         2,
         {STATUS_INVALID_DEVICE_REQUEST}},
        {"a session on a reopened pin", W().Pin(2 | 0).Session(0).Get(), 2, std::vector<NTSTATUS>(6, STATUS_SUCCESS)},
        {"a buffers GET without a value",
         W().Property(0, 0, 1, W::NoInstance(), 0).Get(),
         1,
         {STATUS_INVALID_DEVICE_REQUEST}},
        {"a state that is none", W().State(0x10).Get(), 1, {STATUS_INVALID_PARAMETER}},
    };
    pp::Runner runner;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const pp::RunResult result = runner.Run(c.bytes);
        EXPECT_EQ(result.operations, c.operations);
        EXPECT_EQ(result.statuses, c.statuses);
    }
}

} // namespace
