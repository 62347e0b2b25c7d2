// libFuzzer entry point: one run of the private property set and the ASIO pump per input, on
// one booted machine kept across the inputs. Built only in the fuzz build (ZOLVA_FUZZ, clang).
// The machine's violation reporter keeps its default, which prints and aborts, so a leak of
// pool, handles or user mappings is a crash to libFuzzer. A finding replays alone
// (private_property_fuzz FILE). The live pool becomes a root of the leak sanitizer's scan only
// after an input that made more heap allocations than frees: libFuzzer runs its leak check
// after such an input only, and listing the pool costs more than most inputs.
#include "tests/fuzz/private_property_harness.h"

#include <cstddef>
#include <cstdint>

namespace
{

// Tears the machine down (with its checks) when the fuzzing thread ends at libFuzzer's exit.
struct TeardownAtExit
{
    private_property_fuzz::Runner* runner;
    ~TeardownAtExit() { delete runner; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto* runner = new private_property_fuzz::Runner();
    const fuzz_support::HeapCounts before = fuzz_support::HeapCountsNow();
    runner->Run({data, size});
    // Made after the first input made the machine's clock adopt this thread, so it is destroyed
    // before the clock forgets the thread (see audio_model_fuzz.cpp).
    thread_local TeardownAtExit teardown{runner};
    if (fuzz_support::HeapGrewSince(before))
        fuzz_support::ScanLivePoolForHeapPointers();
    return 0;
}
