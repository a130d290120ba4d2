// fp32-to-bf16 narrowing (both modes) and bf16-to-fp32 widening against memcpy of the same fp32
// bytes and, when oneDNN is installed, its f32-to-bf16 reorder of the same tensor. Every row
// reports bytes per second of fp32 data (4 bytes per value), so rows compare directly.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "bench_flags.h"
#include "fp32_streams.h"
#include "runner/aligned_allocator.h"
#include "runner/bf16.h"
#include "runner/cpu_features.h"

#ifdef OSTREL_HAVE_DNNL
#include <dnnl.hpp>
#endif

namespace {

using ostrelrt::StagingBuffer;

using ostrel_bench::valuesOf;
constexpr auto sizes = ostrel_bench::fp32Sizes;
constexpr auto report = ostrel_bench::reportFp32Bytes;

ostrelrt::StagingBuffer<float> randomFloats(std::size_t n) { return ostrel_bench::randomFloats(n, 100.0f); }

void BM_Memcpy(benchmark::State& state) { ostrel_bench::memcpyFp32(state); }

template <int Mode, bool Vector>
void BM_FloatToBf16(benchmark::State& state) {
    const std::size_t n = valuesOf(state);
    StagingBuffer<float> src = randomFloats(n);
    StagingBuffer<uint16_t> dst(n);
    const bool saved = ostrelrt::cpuHasAvx512Base;
    ostrelrt::cpuHasAvx512Base = saved && Vector;
    state.SetLabel(ostrelrt::cpuHasAvx512Base ? "avx512" : "plain");
    for (auto _ : state) {
        ostrelrt::floatToBf16(src.data(), dst.data(), n, Mode);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    ostrelrt::cpuHasAvx512Base = saved;
    report(state);
}

void BM_Bf16ToFloat(benchmark::State& state) {
    const std::size_t n = valuesOf(state);
    StagingBuffer<uint16_t> src(n);
    StagingBuffer<float> dst(n);
    for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<uint16_t>(i * 40503u);
    for (auto _ : state) {
        ostrelrt::bf16ToFloat(src.data(), dst.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report(state);
}

BENCHMARK(BM_Memcpy)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_FloatToBf16, 0, true)->Name("BM_FloatToBf16Rounding")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_FloatToBf16, 1, true)->Name("BM_FloatToBf16Truncate")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_FloatToBf16, 0, false)->Name("BM_FloatToBf16RoundingPlain")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_FloatToBf16, 1, false)->Name("BM_FloatToBf16TruncatePlain")->Apply(sizes);
BENCHMARK(BM_Bf16ToFloat)->Apply(sizes);

#ifdef OSTREL_HAVE_DNNL
// oneDNN parallelises with OpenMP; the runtime is already loaded through oneDNN, so its thread
// count is set without linking it here. Threads 1 compares with the single-threaded kernels.
void setOmpThreads(int threads) {
    using SetThreads = void (*)(int);
    if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"))) set(threads);
}
int ompMaxThreads() {
    using GetThreads = int (*)();
    auto get = reinterpret_cast<GetThreads>(dlsym(RTLD_DEFAULT, "omp_get_num_procs"));
    return get ? get() : 1;
}

void BM_DnnlReorderF32ToBf16(benchmark::State& state) {
    const std::size_t n = valuesOf(state);
    StagingBuffer<float> src = randomFloats(n);
    StagingBuffer<uint16_t> dst(n);
    const int threads = static_cast<int>(state.range(1));
    setOmpThreads(threads == 0 ? ompMaxThreads() : threads);
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    const dnnl::memory::dims dims = {static_cast<dnnl::memory::dim>(n)};
    dnnl::memory from({dims, dnnl::memory::data_type::f32, dnnl::memory::format_tag::a}, engine, src.data());
    dnnl::memory to({dims, dnnl::memory::data_type::bf16, dnnl::memory::format_tag::a}, engine, dst.data());
    dnnl::reorder reorder(from, to);
    for (auto _ : state) {
        reorder.execute(stream, from, to);
        stream.wait();
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report(state);
}
// Second argument: OpenMP threads, 0 for all processors. One thread compares like for like with
// the single-threaded conversion; the all-processor rows come last, since the OpenMP workers
// keep spinning for a while after each run and would slow the rows after them.
BENCHMARK(BM_DnnlReorderF32ToBf16)
    ->ArgNames({"bytes", "threads"})
    ->ArgsProduct({{64 << 10, 1 << 20, 8 << 20, 64 << 20}, {1}});
BENCHMARK(BM_DnnlReorderF32ToBf16)
    ->ArgNames({"bytes", "threads"})
    ->ArgsProduct({{64 << 10, 1 << 20, 8 << 20, 64 << 20}, {0}});
#endif

}  // namespace

OSTREL_BENCHMARK_MAIN();
