// Re-layout of channel planes into pixels (NCHW to NHWC, channels padded where the hardware
// shape asks) for 8-bit and 16-bit elements, against memcpy of the same bytes and, when oneDNN
// is installed, its nchw-to-nhwc reorder of the same tensor on one thread. Bytes per second
// count the source tensor once. The vector rows run the AVX-512 or AVX2 kernels where the processor
// has them (the label says which path ran); the plain rows clear the processor flags.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "bench_flags.h"
#include "runner/aligned_allocator.h"
#include "runner/cpu_features.h"
#include "runner/gather.h"

#ifdef OSTREL_HAVE_DNNL
#include <dnnl.hpp>
#endif

namespace {

using ostrelrt::StagingBuffer;

// Arguments: source bytes, channels, padded channels, element bytes.
void shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"bytes", "c", "cpad", "width"});
    for (int64_t width : {1, 2}) {
        for (int64_t bytes : {int64_t(64) << 10, int64_t(1) << 20, int64_t(8) << 20}) {
            for (auto [c, pad] : {std::pair<int64_t, int64_t>{3, 4}, {6, 8}, {16, 16}, {64, 64}}) {
                b->Args({bytes, c, pad, width});
            }
        }
    }
}

struct Shape {
    uint32_t c, cpad, h, w;
};

Shape shapeOf(const benchmark::State& state) {
    const uint64_t elements = uint64_t(state.range(0)) / uint64_t(state.range(3));
    const uint32_t c = uint32_t(state.range(1));
    const uint32_t w = 64;
    return {c, uint32_t(state.range(2)), uint32_t(elements / c / w), w};
}

ostrelrt::Gather nchwToNhwc(const Shape& s) {
    ostrelrt::Gather g;
    g.sourceShape = {1, s.c, s.h, s.w};
    g.dims = {{1, 0, 1}, {s.h, 2, 1}, {s.w, 3, 1}, {s.cpad, 1, 1}};
    return g;
}

template <class T>
void relayout(benchmark::State& state, bool plain) {
    const Shape s = shapeOf(state);
    const std::size_t n = std::size_t(s.c) * s.h * s.w;
    StagingBuffer<T> src(n), dst(std::size_t(s.cpad) * s.h * s.w);
    for (std::size_t i = 0; i < n; ++i) src[i] = T(i * 7 + 1);
    std::optional<ostrel_bench::PlainKernels> flags;
    if (plain) flags.emplace();
    ostrelrt::PreparedGather gather(nchwToNhwc(s));
    // Pixels of four or more channels have AVX-512 kernels, of two or more AVX2 ones (fewer take
    // the plain loops).
    const std::string path = ostrel_bench::vectorPath();
    state.SetLabel(s.cpad >= 4 || (s.cpad >= 2 && path == "avx2") ? path : "plain");
    for (auto _ : state) {
        gather.run(src.data(), dst.data());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n * sizeof(T)));
}

void BM_Relayout(benchmark::State& state) {
    state.range(3) == 1 ? relayout<uint8_t>(state, false) : relayout<uint16_t>(state, false);
}
void BM_RelayoutPlain(benchmark::State& state) {
    state.range(3) == 1 ? relayout<uint8_t>(state, true) : relayout<uint16_t>(state, true);
}

void BM_Memcpy(benchmark::State& state) {
    const Shape s = shapeOf(state);
    const std::size_t bytes = std::size_t(s.c) * s.h * s.w * std::size_t(state.range(3));
    StagingBuffer<uint8_t> src(bytes), dst(bytes);
    std::memset(src.data(), 1, bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

BENCHMARK(BM_Memcpy)->Apply(shapes);
BENCHMARK(BM_Relayout)->Apply(shapes);
BENCHMARK(BM_RelayoutPlain)->Apply(shapes);

#ifdef OSTREL_HAVE_DNNL
void setOmpThreads(int threads) {
    using SetThreads = void (*)(int);
    if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"))) set(threads);
}

// The same layout pair without the channel padding (oneDNN's reorder does not pad).
void BM_DnnlReorderNchwToNhwc(benchmark::State& state) {
    const Shape s = shapeOf(state);
    const std::size_t bytes = std::size_t(s.c) * s.h * s.w * std::size_t(state.range(3));
    StagingBuffer<uint8_t> src(bytes), dst(bytes);
    std::memset(src.data(), 1, bytes);
    setOmpThreads(1);
    using dt = dnnl::memory::data_type;
    const dt type = state.range(3) == 1 ? dt::s8 : dt::bf16;
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    const dnnl::memory::dims dims = {1, s.c, s.h, s.w};
    dnnl::memory from({dims, type, dnnl::memory::format_tag::nchw}, engine, src.data());
    dnnl::memory to({dims, type, dnnl::memory::format_tag::nhwc}, engine, dst.data());
    dnnl::reorder reorder(from, to);
    for (auto _ : state) {
        reorder.execute(stream, from, to);
        stream.wait();
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_DnnlReorderNchwToNhwc)->Apply(shapes);
#endif

}  // namespace

OSTREL_BENCHMARK_MAIN();
