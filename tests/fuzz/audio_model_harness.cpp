/*
 * Turns a byte string into a simulated USB device, runs the driver's audio model over it and
 * checks that nothing stays behind. Decode makes a DeviceInput, MakeDevice builds the device from
 * it, and Runner::Run plugs it, initialises the model, exercises it and unplugs. The seeds go the
 * other way, from a known device through FromDevice and Encode to bytes. Runs share one machine
 * until it is due for replacement, so each run notes pool and handles before it starts and
 * CheckAfterInput compares against that. The model must be destroyed before the unplug, and the
 * queues drained before anything is compared.
 */
#include "tests/fuzz/audio_model_harness.h"

#include "tests/fuzz/fuzz_support.h"

#include "driver/filter/usb_audio_filter.h"
#include "driver/usb/usb_audio.h"
#include "sim/devices/audio_function.h"
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/device_models.h"
#include "sim/devices/hex_descriptors.h"
#include "platform/km/device_nodes.h"
#include "platform/km/kernel.h"
#include "platform/portcls/filter_description.h"
#include "sim/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace audio_fuzz
{

namespace
{

using platform::km::PoolTagStats;
using sim::devices::ScriptedAnswer;
using sim::devices::SetupMatch;
using sim::devices::UsbDevice;

// Layout of a script's control byte, shared by Decode and Encode. The byte 0x4A, for instance, is
// kind 2 (replace), the bRequest match bit and, from its top three bits, 2 times.
constexpr uint8_t kKindMask = 0x03;
constexpr uint8_t kMatchRequestType = 0x04;
constexpr uint8_t kMatchRequest = 0x08;
constexpr uint8_t kMatchValueHigh = 0x10;
constexpr int kTimesShift = 5;

using fuzz_support::PutU16;
using fuzz_support::PutU32;
using Reader = fuzz_support::Reader;

// Stall shares the final return with values outside the enumeration, so every entry gets an
// answer.
ScriptedAnswer AnswerOf(const ScriptEntry& entry)
{
    switch (entry.kind)
    {
    case ScriptEntry::Kind::Short:
        return ScriptedAnswer::Short(entry.length);
    case ScriptEntry::Kind::Replace:
        return ScriptedAnswer::Replace(entry.data);
    case ScriptEntry::Kind::Stall:
        break;
    }
    return ScriptedAnswer::Stall();
}

// A field left unset in the match compares with anything. The entry keeps its request bytes even
// when their match bits are clear; they are simply not copied here.
SetupMatch MatchOf(const ScriptEntry& entry)
{
    SetupMatch match;
    if (entry.matchRequestType)
        match.bmRequestType = entry.bmRequestType;
    if (entry.matchRequest)
        match.bRequest = entry.bRequest;
    if (entry.matchValueHigh)
        match.wValueHigh = entry.wValueHigh;
    return match;
}

} // namespace

// Has no failure result: input that ends early gives shorter fields, zeros or fewer rates and
// scripts, so the fuzzer can cut or extend an input anywhere and still get a device.
DeviceInput Decode(std::span<const uint8_t> bytes)
{
    Reader reader(bytes);
    DeviceInput input;
    input.flags = reader.U8();
    input.device = reader.Take(kDeviceDescriptorBytes);
    input.configuration = reader.Take(reader.U16());
    uint8_t rates = reader.U8();
    // A rate cut off by the end of the input is no rate.
    for (uint8_t i = 0; i < rates && reader.Remaining() >= 4; ++i)
        input.rates.push_back(reader.U32());
    // Fewer rates than announced means at most three bytes are left. They are dropped so that they
    // are not read as a script: a count of 2 with six bytes left gives one rate, no scripts and
    // two bytes discarded.
    if (input.rates.size() < rates)
        reader.Take(reader.Remaining());
    // Each round consumes at least the control byte, so the loop ends. A script cut off after it
    // is still added, with zeros for the bytes that are not there.
    while (!reader.AtEnd())
    {
        ScriptEntry entry;
        uint8_t control = reader.U8();
        uint8_t kind = control & kKindMask;
        // Kind 3 becomes Stall, and Encode then writes it as 0. Different bytes can therefore
        // decode to equal inputs, and only canonical bytes survive the round trip unchanged.
        entry.kind = kind == 1   ? ScriptEntry::Kind::Short
                     : kind == 2 ? ScriptEntry::Kind::Replace
                                 : ScriptEntry::Kind::Stall;
        entry.matchRequestType = (control & kMatchRequestType) != 0;
        entry.matchRequest = (control & kMatchRequest) != 0;
        entry.matchValueHigh = (control & kMatchValueHigh) != 0;
        entry.times = static_cast<uint8_t>(control >> kTimesShift);
        entry.bmRequestType = reader.U8();
        entry.bRequest = reader.U8();
        entry.wValueHigh = reader.U8();
        // A stall carries no payload, so the next script begins right after the four fixed bytes.
        // Encode has to keep to the same rule.
        if (entry.kind == ScriptEntry::Kind::Short)
            entry.length = reader.U16();
        else if (entry.kind == ScriptEntry::Kind::Replace)
            entry.data = reader.Take(reader.U16());
        input.scripts.push_back(std::move(entry));
    }
    return input;
}

// Mirrors Decode field by field, so a change of order or width has to be made in both. The counts
// are narrowed to their encoded width and must fit: 256 rates would be written as a count of 0,
// and their bytes read back as scripts.
Bytes Encode(const DeviceInput& input)
{
    Bytes out;
    out.push_back(input.flags);
    out.insert(out.end(), input.device.begin(), input.device.end());
    PutU16(out, static_cast<uint16_t>(input.configuration.size()));
    out.insert(out.end(), input.configuration.begin(), input.configuration.end());
    out.push_back(static_cast<uint8_t>(input.rates.size()));
    for (uint32_t rate : input.rates)
        PutU32(out, rate);
    for (const ScriptEntry& entry : input.scripts)
    {
        // The enumerator values are the kind bits of the format; renumbering them would change the
        // meaning of stored inputs.
        uint8_t control = static_cast<uint8_t>(entry.kind);
        control |= entry.matchRequestType ? kMatchRequestType : 0;
        control |= entry.matchRequest ? kMatchRequest : 0;
        control |= entry.matchValueHigh ? kMatchValueHigh : 0;
        // Three bits hold the count: 3 becomes 0x60, while 8 would be shifted out to 0, which
        // stands for every matching request.
        control |= static_cast<uint8_t>(entry.times << kTimesShift);
        out.push_back(control);
        // Written even when the match bits are clear, because Decode reads these three bytes for
        // every script.
        out.push_back(entry.bmRequestType);
        out.push_back(entry.bRequest);
        out.push_back(entry.wValueHigh);
        if (entry.kind == ScriptEntry::Kind::Short)
        {
            PutU16(out, entry.length);
        }
        else if (entry.kind == ScriptEntry::Kind::Replace)
        {
            PutU16(out, static_cast<uint16_t>(entry.data.size()));
            out.insert(out.end(), entry.data.begin(), entry.data.end());
        }
    }
    return out;
}

std::unique_ptr<UsbDevice> MakeDevice(const DeviceInput& input)
{
    sim::devices::DescriptorSet set;
    set.device = input.device;
    // Added as it is, even when empty or at odds with its own length fields, since malformed
    // descriptors are part of what the model has to cope with.
    set.configurations.push_back(input.configuration);
    set.strings[0] = sim::devices::StringDescriptor0();
    auto speed = (input.flags & flag::kHighSpeed) != 0 ? sim::devices::Speed::High : sim::devices::Speed::Full;
    auto device = std::make_unique<UsbDevice>(speed, std::move(set), "fuzz");
    device->SetSampleRates(input.rates);
    if ((input.flags & flag::kNoAudioFunction) == 0)
    {
        sim::devices::AudioFunctionOptions options;
        options.validityAlwaysReadable = (input.flags & flag::kValidityAlwaysReadable) != 0;
        sim::devices::AudioFunction::Attach(*device, std::move(options));
    }
    // Zero in the encoding stands for no limit, so it is translated here and not passed on as a
    // count of zero.
    for (const ScriptEntry& entry : input.scripts)
        device->Script(MatchOf(entry), AnswerOf(entry), entry.times == 0 ? UsbDevice::kForever : entry.times);
    return device;
}

DeviceInput FromDevice(const UsbDevice& device)
{
    DeviceInput input;
    input.flags = device.GetSpeed() == sim::devices::Speed::High ? flag::kHighSpeed : 0;
    input.device = device.Descriptors().device;
    // The encoding has no length for the device descriptor, so it must be exactly 18 bytes; a
    // shorter one would shift every field after it.
    input.device.resize(kDeviceDescriptorBytes);
    if (!device.Descriptors().configurations.empty())
        input.configuration = device.Descriptors().configurations.front();
    input.rates = device.SampleRates();
    return input;
}

std::vector<Seed> MakeSeeds(const std::filesystem::path& hexDirectory, std::vector<std::string>* errors)
{
    std::vector<Seed> seeds;
    for (const auto& model : sim::devices::models::Catalog())
        seeds.push_back({"model-" + std::string(model.name), Encode(FromDevice(*model.make()))});

    // The overloads that take an error code report a missing or unreadable directory without
    // throwing, so the model seeds are still returned.
    std::error_code error;
    if (!std::filesystem::is_directory(hexDirectory, error))
        return seeds;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(hexDirectory, error))
    {
        if (entry.path().extension() == ".hex")
            files.push_back(entry.path());
    }
    // The order of directory iteration is unspecified; sorting gives the same seed order on every
    // run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files)
    {
        std::string why;
        // A file that does not parse costs only its own seed. Its reason goes to the caller's list
        // if there is one, and the loop goes on.
        auto hex = sim::devices::LoadHexDescriptors(file, &why);
        if (!hex)
        {
            if (errors != nullptr)
                errors->push_back(file.filename().string() + ": " + why);
            continue;
        }
        // As MakeDeviceFromHex makes the device: the file's rates or the default ones, and
        // validity answered for clocks that do not declare it.
        DeviceInput input = FromDevice(*sim::devices::MakeDeviceFromHex(*hex));
        if (input.rates.empty())
            input.rates = sim::devices::kDefaultHexRates;
        input.flags |= flag::kValidityAlwaysReadable;
        seeds.push_back({"hex-" + file.stem().string(), Encode(input)});
    }
    return seeds;
}

// Prints and aborts directly, not through the machine's violation reporter, so a replaced reporter
// does not see these faults.
[[noreturn]] void FilterFault(const std::string& what)
{
    std::fprintf(stderr, "filter description: %s\n", what.c_str());
    std::abort();
}

// The filter description of the model, as the adapter builds it: the port must take it, every
// chain link must lie in a ring that closes within the number of elements (the adapter walks
// them), and the intersection must walk the ranges the pins offer.
void ExerciseFilter(CUSBAudioCL& model)
{
    // Starts out zeroed, so that after a failed build any pointer found set was left there by the
    // build.
    PCFILTER_DESCRIPTOR description = {};
    CUsbAudioFilter filter(model);
    NTSTATUS status = filter.BuildFilter(&description);
    if (!NT_SUCCESS(status))
    {
        // Running out of resources is the only failure accepted for a model that initialised and
        // selected its configuration, and even then pins, nodes and connections must all be null.
        if (status != STATUS_INSUFFICIENT_RESOURCES || description.Pins != nullptr || description.Nodes != nullptr ||
            description.Connections != nullptr)
            FilterFault("a failed build left a description behind");
        return;
    }
    std::string reason;
    if (!NT_SUCCESS(platform::portcls::ValidateFilterDescription(description, &reason)))
        FilterFault("the port refuses it: " + reason);
    // Upper bound for the walk below. Widened before adding, so the sum does not wrap in a ULONG
    // where size_t is 64 bits.
    const size_t elements = size_t(description.PinCount) + description.NodeCount;
    auto check = [&](FilterElement& element) {
        size_t steps = 0;
        // Walks from the element's neighbour back to the element itself: a ring of three takes two
        // steps, an element linked only to itself none. A loop that never returns to its start is
        // caught once the steps pass the number of elements, and a neighbour that does not point
        // back is caught at once.
        for (PLIST_ENTRY link = element.Link.Flink; link != &element.Link; link = link->Flink)
            if (link->Flink->Blink != link || ++steps > elements)
                FilterFault("the ring through element " + std::to_string(element.Id) + " does not close");
    };
    // The arrays are indexed as the driver's own records, which carry the ring element. The const
    // is cast away only because the check takes a plain reference; it does not write.
    auto* pins = const_cast<FilterPinRecord*>(reinterpret_cast<const FilterPinRecord*>(description.Pins));
    auto* nodes = const_cast<FilterNodeRecord*>(reinterpret_cast<const FilterNodeRecord*>(description.Nodes));
    for (ULONG p = 0; p < description.PinCount; ++p)
        check(pins[p].Element);
    for (ULONG n = 0; n < description.NodeCount; ++n)
        check(nodes[n].Element);
    for (UCHAR direction : {UCHAR(0), UCHAR(1)})
    {
        // Passed by address, so they are set anew for each direction and the first call's results
        // do not feed the second.
        ULONG channels = 2, bitsA = 16, bitsB = 24, low = 44100, high = 48000;
        model.IntersectDataRange(direction, &channels, &bitsA, &bitsB, &low, &high);
    }
    // Past a successful build, each path either gets here or aborts, so the description is handed
    // back before the filter goes.
    filter.FreeFilter(&description);
}

// What the driver asks of a model it took: every entity's class requests (answered by the
// device's audio function or by the input's scripted answers), every alternate with its pipes,
// and the vendor requests. Bounded so an input with hundreds of alternates or channels stays
// quick.
void Exercise(CUSBAudioCL& model)
{
    ExerciseFilter(model);
    for (CUSBAudioEntity* entity = model.GetEntityList(); entity != nullptr; entity = entity->GetNext())
    {
        char name[32];
        entity->GetName(name, sizeof(name));
        entity->GetSourceID(0);
        // The kind is tested before each cast, because static_cast checks nothing at run time.
        if (entity->IsClock())
        {
            auto* clock = static_cast<CUSBAudioClock*>(entity);
            ULONG rate = 0, min = 0, max = 0;
            clock->GetSampleRate(&rate);
            clock->GetSampleRateRange(&min, &max, 0, 0xFFFFFFFF);
            clock->IsSampleRateSupported(48000);
            clock->IsValid();
            clock->SetSampleRate(48000);
        }
        else if (entity->IsTerminal())
        {
            static_cast<CUSBAudioTerminal*>(entity)->IsConnected();
        }
        else if (entity->GetSubtype() == AUDIO_AC_FEATURE_UNIT)
        {
            auto* unit = static_cast<CUSBAudioFeatureUnit*>(entity);
            unit->HasControlOnAnyChannel(CUSBAudioFeatureUnit::ControlVolume);
            // At most channels 0, 1 and 2 are tried, however many the descriptor claims.
            for (ULONG channel = 0; channel < unit->GetChannelCount() && channel < 3; ++channel)
            {
                SHORT volume = 0, min = 0, max = 0, resolution = 0;
                UCHAR mute = 0;
                model.GetVolume(unit, channel, &volume);
                // Writes back the value just read, or the initial 0 if the read did not supply
                // one.
                model.SetVolume(unit, channel, volume);
                model.GetVolumeRange(unit, channel, &min, &max, &resolution);
                model.GetMute(unit, channel, &mute);
                model.SetMute(unit, channel, mute);
            }
        }
    }
    for (AudioStreamingInterface* record = model.GetStreamingInterfaceList(); record != nullptr; record = record->Next)
    {
        // Tries alternates 1 to 7 at most, and binds pipes only for a setting that was accepted.
        // The interface is then put back to alternate 0 before the next one is tried.
        for (ULONG alternate = 1; alternate < record->AlternateCount && alternate < 8; ++alternate)
            if (NT_SUCCESS(model.SetAlternateSetting(record, alternate)))
                model.BindPipes();
        model.SetAlternateSetting(record, 0);
    }
    model.BindPipes();
    // Format selection asks the clocks and endpoints for rates and sizes the packets from the
    // descriptors; then every stream is closed again.
    for (UCHAR direction : {UCHAR(0), UCHAR(1)})
    {
        ULONG channels = 0, container = 0, maxBytes = 0, nominal = 0, low = 0, high = 0;
        LONG fewest = 0, most = 0;
        // The ranges are not looked at, so one pair of variables takes both pairs of rates.
        model.GetStreamFormatRange(direction, &channels, &low, &high, &low, &high);
        model.SelectStreamingFormat(direction, 1, 2, 24, 48000, 1, &channels, &container, &maxBytes);
        model.SelectStreamingFormat(direction, 1, 2, 16, 44100, 1, &channels, &container, &nominal, &fewest, &most,
                                    &maxBytes);
        model.IsClockStable(direction);
        // Zero channels, bits and rate is the closing form of the call.
        model.SelectStreamingFormat(direction, 1, 0, 0, 0, 1, &channels, &container, &maxBytes);
    }
    model.IsSampleRateSupported(48000);
    model.SetStreamingMode(1);
    model.RestoreStreamingMode();
    model.SendVendorCommand();
}

// At least one input per machine. With 0, the comparison in Run would not match, because the count
// is already 1 after the first input, and the machine would not be replaced.
Runner::Runner(unsigned inputsPerMachine) : m_inputsPerMachine(std::max(inputsPerMachine, 1u)) {}

Runner::~Runner()
{
    // There is no machine if no input was run.
    if (m_machine)
        m_machine->Teardown();
}

RunResult Runner::Run(std::span<const uint8_t> bytes)
{
    // An oversized input gives the default result: not plugged, both statuses unsuccessful. It
    // neither makes a machine nor counts as a run.
    if (bytes.size() > kMaxInputBytes)
        return {};
    return Run(Decode(bytes));
}

RunResult Runner::Run(const DeviceInput& input)
{
    // With 256 inputs per machine, the 257th finds the count reached and starts a new one. The old
    // machine is torn down and destroyed first, as only one may exist at a time.
    if (m_machine && m_runs == m_inputsPerMachine)
    {
        m_machine->Teardown();
        m_machine.reset();
    }
    if (!m_machine)
    {
        m_machine = std::make_unique<sim::Machine>(); // virtual time with auto-advance
        m_runs = 0;
    }
    ++m_runs;
    platform::km::Kernel& kernel = platform::km::Kernel::Get();
    // Taken once the machine runs but before the device is made and plugged, so what the machine
    // itself holds is not blamed on the input.
    const std::vector<PoolTagStats> poolBefore = kernel.GetPool().Stats();
    const ULONG handlesBefore = kernel.SystemProcess().OpenHandleCount();

    RunResult result;
    std::shared_ptr<UsbDevice> device = MakeDevice(input);
    PDEVICE_OBJECT pdo = m_machine->Bus().Plug(device);
    // Windows 8.1: the data ranges end in their attribute list, the form with more to get wrong.
    platform::km::SetReportedNtDdiVersion(NTDDI_WINBLUE);
    if (pdo != nullptr)
    {
        result.plugged = true;
        {
            // The inner scope ends the model's life before the unplug, so its destructor still has
            // the device on the bus, and whatever it fails to release shows in the check.
            CUSBAudioCL model;
            result.init = model.Init(pdo, 0);
            if (NT_SUCCESS(result.init))
                result.selectConfiguration = model.SelectConfiguration();
            if (NT_SUCCESS(result.init) && NT_SUCCESS(result.selectConfiguration))
                Exercise(model);
        }
        m_machine->Bus().Unplug(pdo);
    }
    // Runs even when the plug gave no device object, since a refused device must not leave
    // anything behind either.
    CheckAfterInput(pdo, poolBefore, handlesBefore);
    return result;
}

// What a machine's teardown checks, for one input on a machine that goes on: what the model
// queued has run, the port is gone, and pool, handles and the bus are as before the input.
void Runner::CheckAfterInput(PDEVICE_OBJECT pdo, const std::vector<PoolTagStats>& poolBefore, ULONG handlesBefore)
{
    platform::km::Kernel& kernel = platform::km::Kernel::Get();
    // Comes first: work still queued could hold pool, handles or references to the port, and would
    // look like a leak.
    fuzz_support::DrainKernelQueues();
    std::vector<std::string> violations = m_machine->Bus().TakeViolations();
    if (pdo != nullptr && !m_machine->Bus().Remove(pdo))
        violations.push_back("the port outlived the model: a request pending, a bus interface reference or a "
                             "device attached on its PDO");

    // The count decides; the descriptions then list every open handle, including those open before
    // the input, which is why the earlier count is part of the text.
    if (kernel.SystemProcess().OpenHandleCount() != handlesBefore)
    {
        for (const std::string& handle : kernel.SystemProcess().DescribeHandles())
            violations.push_back("handle open after the input (" + std::to_string(handlesBefore) +
                                 " before it): " + handle);
    }
    // Between inputs the machine itself holds no pool: then the pool's own teardown check runs
    // (guard bytes of every live and quarantined block, then each tag left), and its reset
    // empties the quarantine, whose records would otherwise outlive the input on the heap.
    const bool poolWasEmpty = std::all_of(poolBefore.begin(), poolBefore.end(),
                                          [](const PoolTagStats& stats) { return stats.LiveBlocks == 0; });
    // A reset is possible only when no tag had live blocks before the input; otherwise the
    // machine's own blocks would be reported as leaks and swept away.
    if (poolWasEmpty)
    {
        for (std::string& leak : kernel.GetPool().CheckAndReset())
            violations.push_back(std::move(leak));
        // Reported only after the reset, so if the reporter returns, the next input starts with an
        // empty pool.
        for (const std::string& violation : violations)
            sim::Machine::ReportViolation(violation);
        return;
    }
    // The machine held pool of its own, so only the differences per tag are reported.
    for (std::string& change : fuzz_support::PoolChanges(poolBefore, kernel.GetPool().Stats()))
        violations.push_back(std::move(change));
    for (const std::string& violation : violations)
        sim::Machine::ReportViolation(violation);
}

RunResult RunAudioModel(const DeviceInput& input)
{
    // The runner is destroyed on return, so the machine's own teardown checks cover this one input
    // as well.
    Runner runner(1);
    return runner.Run(input);
}

} // namespace audio_fuzz

void RunAudioModelInput(const uint8_t* data, size_t size)
{
    audio_fuzz::Runner runner(1);
    // The result is dropped: a replay shows a problem through the violation reporter or an abort.
    runner.Run({data, size});
}
