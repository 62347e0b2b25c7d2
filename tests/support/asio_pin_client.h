// A user-mode client of the driver's private property set that drives a capture pin, a render
// pin or both the way the ASIO driver does, for end-to-end tests (machine time) and benchmarks
// (real time). Everything goes through the port's user-facing routines, from the client's own
// simulated process: the filter opened by symbolic link, the pins created with a format, the
// shared blocks allocated and mapped (id 0 SET and GET), an auto-reset event of the process
// handed to the capture pin when inputs are active, else to the render pin (id 1), the output
// delay on the render pin (id 4), the states stepped through KSPROPSETID_Connection STATE.
//
// The buffer-switch thread is a platform thread that runs in the client's process. Each cycle
// waits for {stop event, buffer event} with a time-out; at a buffer event it reads and clears
// SwitchCount of the deciding header (capture when inputs are active, else render), takes the
// half 1 - CurrentHalf, reads ErrorStatus, lets the process callback (or the built-in mode)
// read the input halves and write the output halves, sends output-ready (id 3) when a render
// pin is open, and then calls the switch hook. A device error in a header, or a time-out, is
// what the ASIO driver reports to its host as a reset request; this client then ends the
// thread, as a host that resets stops streaming. A cycle allocates nothing and takes no lock
// of its own.
//
// Threads: Open, Start, Stop and Close run on one controlling thread the platform knows, at
// PASSIVE_LEVEL; the hooks run on the switch thread. Statistics are atomics, readable at any
// time from any thread. The client must go before the machine does.
#pragma once

#include "platform/clock/clock.h"
#include "platform/km/object_manager.h"
#include "sim/audio/sequence_signal.h"

#include <asio_shared.h>
#include <ks.h>
#include <wdm.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test
{

// One pin the client opens and the channel buffers it asks for on it.
struct AsioPinSetup
{
    ULONG pinId = 0;
    sim::audio::StreamFormat format{};
    std::vector<ULONG> channels{}; // channels of the pin's format that get a buffer, in order
};

// What the client writes into its output halves when no process callback is set.
enum class AsioOutputMode
{
    Silence,  // zero
    Loopback, // output buffer i copies input buffer i modulo the input count (silence without inputs)
    Sequence, // the device models' counter pattern (sequence_pattern.h), frames counted from Start
};

// One wake of the switch thread.
struct AsioSwitchInfo
{
    uint64_t wake = 0;                     // buffer events seen since Start, this one counted from 0
    platform::Ticks woke = 0;              // machine time when the wait returned
    platform::Ticks answered = 0;          // machine time after output-ready returned
    uint32_t bufferIndex = 0;              // the half the host owns: 1 - CurrentHalf of the deciding header
    uint32_t switchCount = 0;              // SwitchCount of the deciding header before it was cleared
    uint32_t errorStatus = 0;              // ErrorStatus of the deciding header, or of the render header
    NTSTATUS outputReady = STATUS_SUCCESS; // the id 3 SET's answer (STATUS_SUCCESS when no render pin)
};

struct AsioPinClientOptions
{
    std::u16string symbolicLink{};
    std::optional<AsioPinSetup> capture{};         // inputs
    std::optional<AsioPinSetup> render{};          // outputs
    ULONG halfFrames = 256;                        // the host's buffer size; a request carries 2 x halfFrames
    ULONG sampleType = AsioShared::ASIOSTInt32LSB; // ASIOSTInt16LSB, ASIOSTInt24LSB or ASIOSTInt32LSB
    // k of the output delay; nothing: derived from halfFrames as the ASIO driver derives it.
    std::optional<ULONG> outputDelay{};
    platform::Ticks waitTimeout = 1000 * platform::kTicksPerMillisecond;
    AsioOutputMode mode = AsioOutputMode::Loopback;
    unsigned sequenceValidBits = 24; // the Sequence mode's counter width, at the top of each sample
    // Replaces the built-in mode when set: reads the inputs and writes the outputs of one switch.
    std::function<void(const AsioSwitchInfo&)> process{};
    // Called after each switch's output-ready, on the switch thread.
    std::function<void(const AsioSwitchInfo&)> onSwitch{};
};

struct AsioPinClientStats
{
    uint64_t wakes = 0;           // buffer events
    uint64_t missedSwitches = 0;  // the sum of SwitchCount - 1 over the wakes that read more than 1
    uint64_t emptyWakes = 0;      // wakes that read SwitchCount 0 (no switch since the last)
    uint64_t repeatedIndexes = 0; // wakes whose half equals the previous wake's
    uint64_t timeouts = 0;        // waits that ended without an event
    uint64_t outputReadyFailures = 0;
    uint32_t errorStatus = 0; // the first ErrorStatus seen that was not 0
    bool threadEnded = false; // the switch thread left its loop
};

class AsioPinClient
{
public:
    // The client runs in `process` (Kernel().CreateProcess), which outlives it.
    explicit AsioPinClient(platform::km::Process& process);
    ~AsioPinClient(); // Stop and Close
    AsioPinClient(const AsioPinClient&) = delete;
    AsioPinClient& operator=(const AsioPinClient&) = delete;

    // Opens the filter and the pins, maps the blocks, hands over the event and sets the output
    // delay. The first failing step's status, with everything already made closed again.
    NTSTATUS Open(const AsioPinClientOptions& options);
    // Render and capture to PAUSE (one step at a time), the switch thread, render and capture
    // to RUN. A refused step stops again and returns its status.
    NTSTATUS Start();
    // Stops the thread (stop event and flag, then joins it), then render and capture down to
    // STOP. The first refused step's status; every step is tried.
    NTSTATUS Stop();
    // Releases the event (id 2), closes the capture pin, the render pin, the filter and the
    // event handles. The release's status (STATUS_SUCCESS when none was held).
    NTSTATUS Close();

    // Waits until the switch thread has left its loop (a device error, a time-out or Stop);
    // returns at once when it is not running.
    void JoinThread();
    bool ThreadRunning() const { return m_thread != nullptr; }

    AsioPinClientStats Stats() const;

    // The user addresses of half `half` (0 or 1) of input or output buffer `index`; NULL when
    // there is none. Valid from Open to Close, in the client's process.
    void* InputHalf(unsigned index, unsigned half) const;
    void* OutputHalf(unsigned index, unsigned half) const;
    unsigned Inputs() const { return unsigned(m_inputs.size()); }
    unsigned Outputs() const { return unsigned(m_outputs.size()); }
    ULONG HalfBytes() const { return m_halfBytes; }
    // The blocks' headers in the client's process, NULL for a pin not open.
    volatile AsioBufferHeader* CaptureHeader() const { return m_captureHeader; }
    volatile AsioBufferHeader* RenderHeader() const { return m_renderHeader; }
    // The buffer event's handle in the client's process (NULL once closed).
    HANDLE EventHandle() const { return m_bufferEvent; }
    HANDLE CapturePin() const { return m_capturePin; }
    HANDLE RenderPin() const { return m_renderPin; }
    platform::km::Process& GetProcess() const { return m_process; }

    // The output delay the ASIO driver sends for a host buffer of `halfFrames` frames.
    static ULONG OutputDelayFor(ULONG halfFrames);

private:
    struct Buffers
    {
        uint8_t* half[2];
    };

    NTSTATUS OpenPin(const AsioPinSetup& setup, PHANDLE pin, std::vector<Buffers>* buffers,
                     volatile AsioBufferHeader** header);
    NTSTATUS SendPrivate(HANDLE pin, ULONG id, ULONG verb, const void* instance, ULONG instanceBytes, void* value,
                         ULONG valueBytes, ULONG* returned = nullptr);
    NTSTATUS SetState(HANDLE pin, KSSTATE state);
    NTSTATUS StepTo(HANDLE pin, KSSTATE* current, KSSTATE target);
    void ThreadLoop();
    void OneSwitch(platform::Ticks woke);
    void FillOutputs(const AsioSwitchInfo& info);

    platform::km::Process& m_process;
    AsioPinClientOptions m_options;
    HANDLE m_filter = nullptr;
    HANDLE m_capturePin = nullptr;
    HANDLE m_renderPin = nullptr;
    HANDLE m_bufferEvent = nullptr; // auto-reset, the kernel's at every switch
    HANDLE m_stopEvent = nullptr;   // manual reset, set by Stop
    HANDLE m_eventPin = nullptr;    // the pin that holds the buffer event
    KSSTATE m_captureState = KSSTATE_STOP;
    KSSTATE m_renderState = KSSTATE_STOP;
    std::vector<Buffers> m_inputs;
    std::vector<Buffers> m_outputs;
    volatile AsioBufferHeader* m_captureHeader = nullptr;
    volatile AsioBufferHeader* m_renderHeader = nullptr;
    ULONG m_sampleBytes = 0;
    ULONG m_halfBytes = 0;
    PETHREAD m_thread = nullptr;

    // Switch thread only.
    uint64_t m_sequenceFrame = 0;
    uint32_t m_lastIndex = UINT32_MAX;

    std::atomic<bool> m_run{false};
    std::atomic<uint64_t> m_wakes{0};
    std::atomic<uint64_t> m_missed{0};
    std::atomic<uint64_t> m_empty{0};
    std::atomic<uint64_t> m_repeated{0};
    std::atomic<uint64_t> m_timeouts{0};
    std::atomic<uint64_t> m_outputReadyFailures{0};
    std::atomic<uint32_t> m_errorStatus{0};
    std::atomic<bool> m_threadEnded{false};
};

} // namespace test
