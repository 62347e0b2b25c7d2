// libFuzzer entry point: one run of the audio-class device model per input. Built only in the
// fuzz build (ZOLVA_FUZZ, clang). The machine's violation reporter keeps its default, which
// prints and aborts, so a leak of pool or handles or a bus violation is a crash to libFuzzer.
#include "tests/fuzz/audio_model_harness.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RunAudioModelInput(data, size);
    return 0;
}
