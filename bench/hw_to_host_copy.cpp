// Hardware-to-host copies of bf16 outputs, beside memcpy of the destination's bytes.
// hcwncBf16ToNchwFloat arguments: channels, height, width (one batch, blocks of 8, no padding).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_flags.h"
#include "runner/hcwnc_bf16_to_nchw_float.h"

namespace {

struct Blocked {
    explicit Blocked(const benchmark::State& state)
        : c(static_cast<std::size_t>(state.range(0))),
          h(static_cast<std::size_t>(state.range(1))),
          w(static_cast<std::size_t>(state.range(2))),
          src(c * h * w, 0x3F80),
          dst(c * h * w) {}
    std::size_t c, h, w;
    std::vector<uint16_t> src;
    std::vector<float> dst;
    std::size_t dstBytes() const { return dst.size() * sizeof(float); }
};

void runHcwnc(benchmark::State& state, Blocked& t) {
    for (auto _ : state) {
        ostrelrt::hcwncBf16ToNchwFloat(t.src.data(), t.dst.data(), 1, t.c, t.h, t.w, 8, 1, t.c, t.h, t.w);
        benchmark::DoNotOptimize(t.dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.dstBytes()));
}

void BM_HcwncBf16ToNchwFloat(benchmark::State& state) {
    Blocked t(state);
    runHcwnc(state, t);
}

void BM_HcwncBf16ToNchwFloatPlain(benchmark::State& state) {
    ostrel_bench::PlainKernels plain;
    Blocked t(state);
    runHcwnc(state, t);
}

void BM_MemcpyNchwFloatBytes(benchmark::State& state) {
    Blocked t(state);
    std::vector<float> from(t.dst.size(), 1.f);
    for (auto _ : state) {
        std::memcpy(t.dst.data(), from.data(), t.dstBytes());
        benchmark::DoNotOptimize(t.dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.dstBytes()));
}

void blockedShapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"C", "H", "W"})->Args({64, 56, 56})->Args({256, 14, 14});
}

BENCHMARK(BM_MemcpyNchwFloatBytes)->Apply(blockedShapes);
BENCHMARK(BM_HcwncBf16ToNchwFloat)->Apply(blockedShapes);
BENCHMARK(BM_HcwncBf16ToNchwFloatPlain)->Apply(blockedShapes);

}  // namespace

BENCHMARK_MAIN();
