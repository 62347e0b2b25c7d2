// One run of the driver's audio-class device model over a simulated device decoded from
// arbitrary bytes: the libFuzzer target, the seed generator and the regression replay share it.
//
// The bytes are the whole device; every byte string decodes to one (a field cut off by the end
// reads as zeros, or as what is there of it, and the device gets exactly that). Little-endian:
//
//   u8        flags: bit 0 high speed; bit 1 no audio function (class requests stall);
//             bit 2 clock validity answered although undeclared; bits 7-3 unused (0)
//   18 bytes  the device descriptor (fewer when the input ends first)
//   u16 n     then n bytes: the configuration descriptor, answered to GET_DESCRIPTOR as it
//             is (its own wTotalLength is whatever the bytes say)
//   u8 r      then r u32 sampling rates in Hz (the clocks of a class 2.0 function offer them)
//   scripts   until the end of the input, each:
//             u8 control: bits 1-0 kind (0 stall, 1 short answer, 2 replaced answer, 3 stall);
//                         bits 4-2 which of bmRequestType, bRequest, wValue's high byte the
//                         match compares (the rest match anything); bits 7-5 how many matching
//                         requests it answers (0: every one)
//             u8 bmRequestType, u8 bRequest, u8 wValue high byte
//             short:    u16 the length the answer is cut to
//             replaced: u16 m, then m bytes answered in place of the usual answer
//
// Inputs over kMaxInputBytes are ignored (the fuzzer would only spend its time copying them).
#pragma once

#include "platform/km/pool.h"
#include "sim/devices/usb_device.h"
#include "sim/machine.h"

#include <ntstatus.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace audio_fuzz
{

using sim::devices::Bytes;

constexpr size_t kMaxInputBytes = 64 * 1024;
constexpr size_t kDeviceDescriptorBytes = 18;

namespace flag
{
constexpr uint8_t kHighSpeed = 0x01;
constexpr uint8_t kNoAudioFunction = 0x02;
constexpr uint8_t kValidityAlwaysReadable = 0x04;
constexpr uint8_t kKnown = 0x07;
} // namespace flag

struct ScriptEntry
{
    enum class Kind : uint8_t
    {
        Stall = 0,
        Short = 1,
        Replace = 2,
    };
    Kind kind = Kind::Stall;
    bool matchRequestType = false;
    bool matchRequest = false;
    bool matchValueHigh = false;
    uint8_t times = 0; // 0 to 7; 0: every matching request
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint8_t wValueHigh = 0;
    uint16_t length = 0; // Short
    Bytes data{};        // Replace (at most 65535 bytes)

    bool operator==(const ScriptEntry&) const = default;
};

struct DeviceInput
{
    uint8_t flags = 0;
    Bytes device{};        // at most kDeviceDescriptorBytes
    Bytes configuration{}; // at most 65535 bytes
    std::vector<uint32_t> rates{};
    std::vector<ScriptEntry> scripts{};

    bool operator==(const DeviceInput&) const = default;
};

DeviceInput Decode(std::span<const uint8_t> bytes);
// The canonical bytes of `input`: Decode(Encode(x)) == x for an input whose fields fit the
// encoding (flags within flag::kKnown, a full device descriptor, counts and lengths in range),
// and Encode(Decode(b)) == b for the bytes Encode makes.
Bytes Encode(const DeviceInput& input);

// A device as the host controller sees it: its first configuration, its speed, its rates; an
// audio function attached unless the flags say otherwise, then the scripts.
std::unique_ptr<sim::devices::UsbDevice> MakeDevice(const DeviceInput& input);

// The input that stands for a simulated device: its device descriptor, first configuration,
// speed and rates, with an audio function and no scripts.
DeviceInput FromDevice(const sim::devices::UsbDevice& device);

struct Seed
{
    std::string name; // a file name: "model-<name>" or "hex-<file stem>"
    Bytes bytes;
};
// One seed per device model of the catalog, then one per *.hex file of `hexDirectory` in name
// order (none when the directory does not exist). A file that does not parse is returned in
// `errors` as "<file>: <reason>" and has no seed.
std::vector<Seed> MakeSeeds(const std::filesystem::path& hexDirectory, std::vector<std::string>* errors = nullptr);

// What one run reached: Init's status and, when Init succeeded, SelectConfiguration's.
struct RunResult
{
    bool plugged = false; // false: the host controller had no device object for it
    NTSTATUS init = STATUS_UNSUCCESSFUL;
    NTSTATUS selectConfiguration = STATUS_UNSUCCESSFUL;
};
// Runs inputs one after another on one machine, made at the first input and made anew after
// every `inputsPerMachine` inputs (the fuzz target spends its time in the model, not in starting
// and stopping the machine's threads). Each input plugs its device, runs CUSBAudioCL's Init and,
// when it succeeds, SelectConfiguration and the rest of the model (filter, entities, alternates,
// format selection and closing on both directions), destroys the model and unplugs the device.
// Then what the model queued is drained, the port is removed, and pool per tag, the System
// process's handles and the bus's violations must be as before the input: anything else goes to
// the machine's violation reporter (by default printed, then abort). The machine's own teardown
// (threads, mappings, guard bytes of pool) runs when it is replaced and at destruction.
// One at a time per process, as a machine is; on the thread that constructs it.
class Runner
{
public:
    static constexpr unsigned kInputsPerMachine = 256;

    explicit Runner(unsigned inputsPerMachine = kInputsPerMachine);
    ~Runner(); // tears the machine down
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Inputs over kMaxInputBytes are not run.
    RunResult Run(std::span<const uint8_t> bytes);
    RunResult Run(const DeviceInput& input);

private:
    void CheckAfterInput(PDEVICE_OBJECT pdo, const std::vector<platform::km::PoolTagStats>& poolBefore,
                         ULONG handlesBefore);

    const unsigned m_inputsPerMachine;
    unsigned m_runs = 0; // inputs run on the current machine
    std::unique_ptr<sim::Machine> m_machine;
};

// One input on a machine of its own.
RunResult RunAudioModel(const DeviceInput& input);

} // namespace audio_fuzz

// RunAudioModel on the decoded bytes (nothing for inputs over kMaxInputBytes).
void RunAudioModelInput(const uint8_t* data, size_t size);
