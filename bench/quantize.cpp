// fp32 to 8-bit quantisation (scale and zero point, and the truncating scale of 1.0) against
// memcpy of the same fp32 bytes and, when oneDNN is installed, its f32-to-s8 reorder with the
// same scale and zero point on one thread. Every row reports bytes per second of fp32 data.
// The vector rows run the AVX-512 kernel where the processor has it, else the AVX2 one (the
// label says which path ran); the plain rows clear the processor flags.

#include "runner/quantize.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>

#include "bench_flags.h"
#include "fp32_streams.h"
#include "runner/aligned_allocator.h"
#include "runner/cpu_features.h"

#ifdef OSTREL_HAVE_DNNL
#include <dnnl.hpp>
#endif

namespace {

using ostrelrt::StagingBuffer;

constexpr double kScale = 0.1;
constexpr int kZeroPoint = 3;

using ostrel_bench::valuesOf;
constexpr auto sizes = ostrel_bench::fp32Sizes;
constexpr auto report = ostrel_bench::reportFp32Bytes;

ostrelrt::StagingBuffer<float> randomFloats(std::size_t n) { return ostrel_bench::randomFloats(n, 10.0f); }

void BM_Memcpy(benchmark::State& state) { ostrel_bench::memcpyFp32(state); }

void quantize(benchmark::State& state, double scale, bool plainPath) {
    const std::size_t n = valuesOf(state);
    StagingBuffer<float> src = randomFloats(n);
    StagingBuffer<int8_t> dst(n);
    std::optional<ostrel_bench::PlainKernels> plain;
    if (plainPath) plain.emplace();
    state.SetLabel(ostrel_bench::vectorPath());
    for (auto _ : state) {
        ostrelrt::quantizeToInt8(src.data(), dst.data(), n, scale, kZeroPoint);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report(state);
}

BENCHMARK(BM_Memcpy)->Apply(sizes);
void BM_QuantizeDivide(benchmark::State& state) { quantize(state, kScale, false); }
void BM_QuantizeTruncate(benchmark::State& state) { quantize(state, 1.0, false); }
void BM_QuantizeDividePlain(benchmark::State& state) { quantize(state, kScale, true); }
void BM_QuantizeTruncatePlain(benchmark::State& state) { quantize(state, 1.0, true); }
BENCHMARK(BM_QuantizeDivide)->Apply(sizes);
BENCHMARK(BM_QuantizeTruncate)->Apply(sizes);
BENCHMARK(BM_QuantizeDividePlain)->Apply(sizes);
BENCHMARK(BM_QuantizeTruncatePlain)->Apply(sizes);

#ifdef OSTREL_HAVE_DNNL
void setOmpThreads(int threads) {
    using SetThreads = void (*)(int);
    if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"))) set(threads);
}

// oneDNN's reorder multiplies by its output scale, so it gets 1 / s; it rounds to nearest even
// and saturates, which is not the runtime's rule but the same work.
void BM_DnnlReorderF32ToS8(benchmark::State& state) {
    const std::size_t n = valuesOf(state);
    StagingBuffer<float> src = randomFloats(n);
    StagingBuffer<int8_t> dst(n);
    setOmpThreads(1);
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    const dnnl::memory::dims dims = {static_cast<dnnl::memory::dim>(n)};
    dnnl::memory from({dims, dnnl::memory::data_type::f32, dnnl::memory::format_tag::a}, engine, src.data());
    dnnl::memory to({dims, dnnl::memory::data_type::s8, dnnl::memory::format_tag::a}, engine, dst.data());
    dnnl::primitive_attr attr;
    attr.set_output_scales(0, {static_cast<float>(1.0 / kScale)});
    attr.set_zero_points(DNNL_ARG_DST, 0, {kZeroPoint});
    dnnl::reorder reorder(from, to, attr);
    for (auto _ : state) {
        reorder.execute(stream, from, to);
        stream.wait();
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_DnnlReorderF32ToS8)->Apply(sizes);
#endif

}  // namespace

OSTREL_BENCHMARK_MAIN();
