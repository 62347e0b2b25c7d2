// libFuzzer entry point: one run of the audio-class device model per input. Built only in the
// fuzz build (ZOLVA_FUZZ, clang). The machine's violation reporter keeps its default, which
// prints and aborts, so a leak of pool or handles or a bus violation is a crash to libFuzzer.
// A finding replays alone (audio_model_fuzz FILE) on a fresh machine.
#include "tests/fuzz/audio_model_harness.h"

#include <cstddef>
#include <cstdint>

namespace
{

// Tears the machine down (with its checks) when the fuzzing thread ends at libFuzzer's exit.
struct TeardownAtExit
{
    audio_fuzz::Runner* runner;
    ~TeardownAtExit() { delete runner; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One machine serves the inputs in turn.
    static auto* runner = new audio_fuzz::Runner();
    runner->Run({data, size});
    // Made after the first input made the machine's clock adopt this thread, so it is destroyed
    // before the clock forgets the thread: forgotten first, the thread would leave every thread
    // the clock knows blocked, a deadlock.
    thread_local TeardownAtExit teardown{runner};
    return 0;
}
