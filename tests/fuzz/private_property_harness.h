// Runs of the driver's private property set (ids 0 to 4 of KSPROPSETID_DevicePrivate) and its
// ASIO pump from a simulated user process, decoded from arbitrary bytes: the libFuzzer target,
// the seed generator and the regression replay share it.
//
// One machine serves the inputs in turn: the real driver loaded by its DriverEntry, the default
// duplex device started by Plug and Play, in virtual time, and one "asio host" process holding
// the filter's handle. Between inputs it stays in its known state: a render and a capture pin
// (the format the endpoint builder chooses) RUNNING the duplex ASIO session the ASIO driver
// makes (32-bit samples, 64 frames a half, buffers SET and GET on both, the capture pin
// holding kEvent1, the render pin no event), and the host's four events (HandleKind 0 to 3)
// with the handle values they had at the start, none signalled. Every input runs against that.
// Afterwards only what the input changed is put back: a pin stepped away from RUN is stepped
// back; a pin closed, reopened, left without its block or given an output delay (its latency)
// is closed and started anew; events the host closed or made, or a pin took or released, are
// made again in the known order and given back; the adapter's output delay is put back. Then
// the machine must be as before the input: pool per tag (a block in flight and a cached one
// count alike; when the totals moved, pool in use without the driver's caches with both streams
// stepped to STOP decides), the handle counts of the System and of the host, and the host's
// user mappings. Anything else goes to the machine's violation reporter (by default printed,
// then abort); the machine's teardown checks everything once more.
//
// The bytes are a list of operations, run in order until the input ends or kMaxOperations
// have run. Every byte string decodes to one (a field cut off by the end reads as zeros, a run
// of bytes as what is there of it). Little-endian. Each operation:
//
//   u8 op     bits 2-0 kind (below). The kinds that restart a stream (1 state, 3 pin, 7 delay)
//             take it only with bits 4-3 both set; with any other bits 4-3 the operation is a
//             property (0). Bits 7-5 all set: the clock runs 1 ms after the operation, else
//             not. The clock runs at most kMaxMillisecondsPerInput per input (the pumps run on
//             the engines' 1 ms transfer completions).
//   0 property  u8 target: bits 1-0 the render pin, the capture pin, the filter, a handle that
//                 names nothing (0x7FFFFFFC); bit 2 the property bytes are cut: a u8 c follows
//                 and c % 32 bytes of the property are sent; bits 7-3 unused
//               u8 id: bits 2-0 index into 0, 1, 2, 3, 4, 5, 0x100, and for 7 the unknown id
//                 0x200 + the whole byte
//               u8 verb: bit 0 GET, bit 1 SET, bit 2 BASICSUPPORT, bit 3 TOPOLOGY (a KSP_NODE
//                 with node id 0 then), bits 7-4 other type bits (shifted to 0x1000 - 0x8000)
//               u8 instance kind: bits 2-0 (others unused):
//                 0, 5, 6, 7 no instance bytes
//                 1 raw: u8 n, then n bytes
//                 2 buffer request: u8 ChannelCount (255: 0x20000000, whose size wraps 32 bits),
//                   u16 BufferFrames, u8 sample type (index into kSampleTypes; past its end the
//                   byte is the code), u8 first Channel (channel i carries first + i),
//                   u8 size: 0 the request's 8 + 8n bytes, 1 16n bytes (as the ASIO driver
//                   sends it), 2 16 bytes, 3 8 + 8n - 1 bytes, else that many bytes (zeros
//                   past the request)
//                 3 handle: u8 which (HandleKind below, modulo its count; kGarbage: a u32
//                   follows), u8 size: bits 2-0 index into 4, 0, 1, 2, 3, 5, 8, 4 bytes
//                 4 u32 output delay k
//               u16 value bytes % (kMaxValueBytes + 1), 0: no value buffer (NULL)
//   1 state     u8: bit 0 capture pin; bits 2-1 STOP, ACQUIRE, PAUSE, RUN; bit 3 stepwise
//                 (through the states between the pin's recorded one and that); bits 7-4 not
//                 0: the value 3 + those bits is sent instead (no state)
//   2 flood     u8: 1 + (bits 3-0) output-ready SETs on the render pin; bit 7: the clock
//                 runs 1 ms after each; bits 6-4 unused
//   3 pin       u8: bit 0 capture pin; bit 1 reopen (close when open, then create), else
//                 close it (its handle then names a closed pin)
//   4 time      u8: the clock runs 1 + n % 2 milliseconds
//   5 event     u8: bits 1-0 which host event (kEvent0, kEvent1, kSynchronizeOnly,
//                 kModifyOnly); bit 2 close its handle, else make it anew when closed
//   6 session   u8: bit 0 capture pin; bits 2-1 sample type (Int16LSB, Int24LSB, Int32LSB,
//                 Float32LSB); bits 4-3 half frames 64, 128, 256, 512; bit 5 no event (the
//                 render pin of a duplex session: the ASIO driver hands its event to the
//                 capture pin); bits 7-6 unused. The whole ASIO start as the ASIO driver makes
//                 it: buffers SET (one buffer per channel of the pin's format, 16n bytes), GET,
//                 event SET (kEvent1 on capture, else kEvent0), and the pin stepped to RUN
//                 (on a pin of the known state the SET and the event are refused: it runs)
//   7 delay     u32 k: output delay SET on the render pin
//
// Inputs over kMaxInputBytes are ignored.
#pragma once

#include "tests/fuzz/fuzz_support.h"

#include <ks.h>
#include <ntstatus.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace private_property_fuzz
{

using fuzz_support::Bytes;

constexpr size_t kMaxInputBytes = 16 * 1024;
constexpr unsigned kMaxOperations = 32;
constexpr unsigned kMaxMillisecondsPerInput = 4;
constexpr uint32_t kMaxValueBytes = 1024;
constexpr ULONG kNoSuchHandle = 0x7FFFFFFC;

// The sample-type codes an instance byte indexes: every code of asio_shared.h, then 5 and 99,
// which are none.
inline constexpr uint32_t kSampleTypes[] = {0,  1,  2,  3,  4,  8,  9,  10, 11, 16, 17,
                                            18, 19, 20, 24, 25, 26, 27, 32, 33, 5,  99};

enum class Kind : uint8_t
{
    Property = 0,
    State = 1,
    Flood = 2,
    Pin = 3,
    Time = 4,
    Event = 5,
    Session = 6,
    Delay = 7,
};

// The op byte's bits a restarting kind needs, and those that run the clock after it.
constexpr uint8_t kRareKindBits = 0x18;
constexpr uint8_t kClockBits = 0xE0;
constexpr bool IsRareKind(Kind kind)
{
    return kind == Kind::State || kind == Kind::Pin || kind == Kind::Delay;
}

// What a handle instance names, in the host process.
enum class HandleKind : uint8_t
{
    kEvent0 = 0,          // an auto-reset event, all access
    kEvent1 = 1,          // another one
    kSynchronizeOnly = 2, // an event whose handle grants SYNCHRONIZE only
    kModifyOnly = 3,      // an event whose handle grants EVENT_MODIFY_STATE only
    kClosed = 4,          // closed in the known state (a handle made later may take its value)
    kFilter = 5,          // the filter
    kRenderPin = 6,       // the pins (their handles, also once closed)
    kCapturePin = 7,
    kZero = 8,     // 0
    kKernel = 9,   // 0x80000004, a System handle
    kGarbage = 10, // a u32 of the input
    kCount = 11,
};

// The request of the session operation (and of the seeds): bits of its u8.
uint8_t SessionByte(bool capture, unsigned sampleTypeIndex, unsigned halfFramesIndex, bool event = true);

// Makes inputs operation by operation (the seeds, the tests). `clock`: the clock runs 1 ms after
// the operation.
class InputWriter
{
public:
    InputWriter& Property(uint8_t target, uint8_t id, uint8_t verb, const Bytes& instance, uint16_t valueBytes,
                          bool clock = false);
    InputWriter& State(uint8_t state, bool clock = false);
    InputWriter& Flood(uint8_t flood, bool clock = false);
    InputWriter& Pin(uint8_t pin, bool clock = false);
    InputWriter& Time(uint8_t time, bool clock = false);
    InputWriter& Event(uint8_t event, bool clock = false);
    InputWriter& Session(uint8_t session, bool clock = false);
    InputWriter& Delay(uint32_t k, bool clock = false);
    const Bytes& Get() const { return m_bytes; }

    // Instance parts of a property operation, after its verb.
    static Bytes NoInstance();
    static Bytes Raw(const Bytes& bytes);
    static Bytes BufferRequest(uint8_t channels, uint16_t bufferFrames, uint8_t sampleType, uint8_t firstChannel,
                               uint8_t size);
    static Bytes Handle(HandleKind kind, uint8_t size = 0, uint32_t garbage = 0);
    static Bytes OutputDelay(uint32_t k);

private:
    void Op(Kind kind, bool clock);
    InputWriter& OneByte(Kind kind, uint8_t operand, bool clock);
    Bytes m_bytes;
};

struct Seed
{
    std::string name; // a file name
    Bytes bytes;
};
// The seeds: the running duplex session driven as the ASIO driver drives it (output-ready,
// GET, event swaps and releases, delay), refused requests, and a few that step, close and
// reopen pins while they run.
std::vector<Seed> MakeSeeds();

// What one input reached, for the tests: the status of every request of every operation in
// order (the harness's own requests of the restore are none of them), and what the pins and
// events were like when the operations ended.
struct RunResult
{
    std::vector<NTSTATUS> statuses;
    bool renderAsio = false; // the pin held a block (only while open)
    bool captureAsio = false;
    bool renderRunning = false; // the driver's stream was in RUN
    bool captureRunning = false;
    bool event0Signalled = false; // found signalled at the end (the pump signalled it)
    bool event1Signalled = false;
    unsigned operations = 0;
};

class Machine; // the booted machine, the host process and its filter

// Runs inputs one after another on one booted machine in its known state, made at the first
// input (and never rebooted for an input). One at a time per process, as a machine is; on the thread that
// constructs it.
class Runner
{
public:
    Runner();
    ~Runner(); // tears the machine down
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Inputs over kMaxInputBytes are not run.
    RunResult Run(std::span<const uint8_t> bytes);

private:
    std::unique_ptr<Machine> m_machine;
};

} // namespace private_property_fuzz

// One input on a machine of its own (nothing for inputs over kMaxInputBytes).
void RunPrivatePropertyInput(const uint8_t* data, size_t size);
