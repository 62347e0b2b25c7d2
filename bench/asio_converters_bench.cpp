// The ASIO sample converters: every routine of the matrix that moves samples, at 48, 384, 1920
// and 7680 frames (1 ms at 48 kHz up to the largest half), on one channel interleaved among 2
// and 8 device channels.
//
// bytes_per_second counts the channel's bytes in the device stream (frames x device sample
// bytes), what a USB transfer carries. vs_memcpy is measured in the same run: the converter's
// time over that of memcpy of as many contiguous bytes, as often (1.0: as fast as memcpy).
// The timed loop must allocate nothing: operator new is counted, and a benchmark that
// allocated inside its loop reports an error instead of a time.
#include "driver/miniport/asio_converters.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t bytes)
{
    ++g_allocations;
    if (void* p = std::malloc(bytes != 0 ? bytes : 1))
        return p;
    throw std::bad_alloc();
}

// The replacements pair malloc with free; GCC cannot see that operator new is replaced too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

namespace
{

using Clock = std::chrono::steady_clock;

struct TypeName
{
    ULONG type;
    const char* name;
};

constexpr TypeName kTypeNames[] = {
    {AsioShared::ASIOSTInt16LSB, "ASIOSTInt16LSB"},       {AsioShared::ASIOSTInt24LSB, "ASIOSTInt24LSB"},
    {AsioShared::ASIOSTInt32LSB, "ASIOSTInt32LSB"},       {AsioShared::ASIOSTFloat32LSB, "ASIOSTFloat32LSB"},
    {AsioShared::ASIOSTFloat64LSB, "ASIOSTFloat64LSB"},   {AsioShared::ASIOSTDSDInt8LSB1, "ASIOSTDSDInt8LSB1"},
    {AsioShared::ASIOSTDSDInt8MSB1, "ASIOSTDSDInt8MSB1"},
};

std::string RoutineName(bool capture, ULONG width, ULONG type)
{
    std::string name = "type" + std::to_string(type);
    for (const TypeName& t : kTypeNames)
        if (t.type == type)
            name = t.name;
    std::string bits = std::to_string(8 * width) + "LE";
    return capture ? "copy_to_" + name + "_from_" + bits : "copy_from_" + name + "_to_" + bits;
}

void Convert(benchmark::State& state, PASIO_CONVERTER convert, bool capture, ULONG width, ULONG type)
{
    const ULONG frames = ULONG(state.range(0));
    const ULONG channels = ULONG(state.range(1));
    const ULONG stride = channels * width;
    // A DSD channel steps through its half one 32-bit word per device frame.
    const ULONG hostBytes = IsAsioDsdSampleType(type) ? 4 : GetAsioSampleSize(type);
    std::vector<UCHAR> host(size_t(frames) * hostBytes, 0x5A);
    std::vector<UCHAR> device(size_t(frames) * stride, 0x3C);
    PUCHAR source = capture ? device.data() : host.data();
    PUCHAR destination = capture ? host.data() : device.data();
    // The last channel of the frame, as far from the frame's start as a channel gets.
    PUCHAR channel = device.data() + (channels - 1) * width;
    if (capture)
        source = channel;
    else
        destination = channel;

    const size_t bytes = size_t(frames) * width;
    std::vector<UCHAR> copyFrom(bytes, 0x11);
    std::vector<UCHAR> copyTo(bytes);

    const uint64_t allocationsBefore = g_allocations.load();
    const Clock::time_point start = Clock::now();
    for (auto _ : state)
    {
        convert(source, destination, frames, stride);
        benchmark::ClobberMemory();
    }
    const Clock::time_point end = Clock::now();
    if (g_allocations.load() != allocationsBefore)
    {
        state.SkipWithError("the timed loop allocated");
        return;
    }

    // memcpy of the same bytes, as many times, in this process and this run.
    const auto iterations = state.iterations();
    const Clock::time_point copyStart = Clock::now();
    for (benchmark::IterationCount i = 0; i < iterations; ++i)
    {
        std::memcpy(copyTo.data(), copyFrom.data(), bytes);
        benchmark::DoNotOptimize(copyTo.data());
        benchmark::ClobberMemory();
    }
    const Clock::time_point copyEnd = Clock::now();

    const double convertSeconds = std::chrono::duration<double>(end - start).count();
    const double copySeconds = std::chrono::duration<double>(copyEnd - copyStart).count();
    state.SetBytesProcessed(int64_t(iterations) * int64_t(bytes));
    state.counters["vs_memcpy"] = copySeconds > 0 ? convertSeconds / copySeconds : 0;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    int registered = 0;
    for (bool capture : {false, true})
        for (ULONG width = 1; width <= ASIO_MAX_DEVICE_SAMPLE_BYTES; ++width)
            for (ULONG type = 0; type <= AsioShared::ASIOSTDSDInt8MSB1; ++type)
            {
                PASIO_CONVERTER convert = GetAsioConverter(capture, width, type);
                if (convert == NULL)
                    continue;
                benchmark::RegisterBenchmark(RoutineName(capture, width, type).c_str(), Convert, convert, capture,
                                             width, type)
                    ->ArgsProduct({{48, 384, 1920, 7680}, {2, 8}})
                    ->ArgNames({"frames", "channels"});
                ++registered;
            }
    if (registered == 0)
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
