// Hardware-to-host copies, beside memcpy of the destination's bytes.
// hcwncBf16ToNchwFloat arguments: channels, height, width (one batch, blocks of 8, no padding).
// copyRegionConvert: a 1 x 84 x 8400 detection head into fp32, from bf16 or int8, from a source
// of the same shape or one padded to 1 x 96 x 8448; arguments: source type (1 int8, 2 bf16),
// padded (0 or 1).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_flags.h"
#include "runner/copy_region_convert.h"
#include "runner/hcwnc_bf16_to_nchw_float.h"
#include "runner/tensor_views.h"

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

struct DetectionHead {
    explicit DetectionHead(const benchmark::State& state)
        : bf16(state.range(0) == 2),
          srcShape(state.range(1) ? std::vector<uint32_t>{1, 96, 8448} : dstShape),
          q(96 * 8448, 3),
          b(96 * 8448, 0x3F80),
          out(84 * 8400) {}
    bool bf16;
    std::vector<uint32_t> dstShape{1, 84, 8400};
    std::vector<uint32_t> srcShape;
    std::vector<int8_t> q;
    std::vector<uint16_t> b;
    std::vector<float> out;
    std::size_t dstBytes() const { return out.size() * sizeof(float); }
};

void runDetectionHead(benchmark::State& state, DetectionHead& t) {
    const ostrelrt::TensorVariant src = t.bf16 ? ostrelrt::TensorVariant(ostrelrt::makeView(t.b.data(), t.srcShape))
                                               : ostrelrt::TensorVariant(ostrelrt::makeView(t.q.data(), t.srcShape));
    ostrelrt::TensorVariant dst = ostrelrt::makeView(t.out.data(), t.dstShape);
    std::vector<uint32_t> index(3, 0);
    for (auto _ : state) {
        ostrelrt::copyRegionConvert(src, dst, t.srcShape, t.dstShape, index, 0, 0.25f, -3);
        benchmark::DoNotOptimize(t.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.dstBytes()));
}

void BM_CopyRegionConvert(benchmark::State& state) {
    DetectionHead t(state);
    runDetectionHead(state, t);
}

void BM_CopyRegionConvertPlain(benchmark::State& state) {
    ostrel_bench::PlainKernels plain;
    DetectionHead t(state);
    runDetectionHead(state, t);
}

void BM_MemcpyDetectionHeadBytes(benchmark::State& state) {
    DetectionHead t(state);
    std::vector<float> from(t.out.size(), 1.f);
    for (auto _ : state) {
        std::memcpy(t.out.data(), from.data(), t.dstBytes());
        benchmark::DoNotOptimize(t.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.dstBytes()));
}

void headCases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"type", "padded"})->Args({2, 0})->Args({2, 1})->Args({1, 0})->Args({1, 1});
}

BENCHMARK(BM_MemcpyDetectionHeadBytes)->Args({2, 0});
BENCHMARK(BM_CopyRegionConvert)->Apply(headCases);
BENCHMARK(BM_CopyRegionConvertPlain)->Apply(headCases);

}  // namespace

BENCHMARK_MAIN();
