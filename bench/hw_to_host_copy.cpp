// Hardware-to-host copies, beside memcpy of the destination's bytes.
// hcwncBf16ToNchwFloat arguments: channels, height, width (one batch, blocks of 8, no padding).
// copyRegionConvert: a 1 x 84 x 8400 detection head into fp32, from bf16 or int8, from a source
// of the same shape or one padded to 1 x 96 x 8448; arguments: source type (1 int8, 2 bf16),
// padded (0 or 1). Beside the plain run kernels, the element-at-a-time walk for scale.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_flags.h"
#include "runner/copy_region_convert.h"
#include "runner/hcwnc_bf16_to_nchw_float.h"
#include "runner/tensor_views.h"

namespace {

// Times conversions from hardware layouts and types into fp32 host buffers. Two fixtures size
// their buffers from the benchmark arguments, and a shared timing loop for each runs the same call
// for the vector and the plain variant, which differ only in the processor flags in force. Rates
// count destination bytes, so a conversion and the memcpy of its result compare directly, whatever
// the source type or padding.
struct Blocked {
    explicit Blocked(const benchmark::State& state)
        : c(static_cast<std::size_t>(state.range(0))),
          h(static_cast<std::size_t>(state.range(1))),
          w(static_cast<std::size_t>(state.range(2))),
          src(c * h * w, 0x3F80),
          dst(c * h * w) {}
    // The dimensions stay declared before the vectors: members are initialised in declaration
    // order, and the vector sizes are computed from c, h and w.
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
    ostrel_bench::labelKernelPath(state);
    Blocked t(state);
    runHcwnc(state, t);
}

void BM_HcwncBf16ToNchwFloatPlain(benchmark::State& state) {
    // Must come before the label, which reads the flags, and must live through the loop; its
    // destructor then restores the flags for later benchmarks.
    ostrel_bench::PlainKernels plain;
    ostrel_bench::labelKernelPath(state);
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
    // Both channel counts are multiples of 8 (64 / 8 = 8 blocks, 256 / 8 = 32), so c * h * w
    // source values suffice. Another count would need room for a padded last block.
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
    // Declared before srcShape, which the constructor copies from it in the unpadded case.
    std::vector<uint32_t> dstShape{1, 84, 8400};
    std::vector<uint32_t> srcShape;
    // Both source buffers have the padded size, 96 * 8448 = 811008 values, in every case; an
    // unpadded source views only the first 84 * 8400 = 705600.
    std::vector<int8_t> q;
    std::vector<uint16_t> b;
    std::vector<float> out;
    std::size_t dstBytes() const { return out.size() * sizeof(float); }
};

void runDetectionHead(benchmark::State& state, DetectionHead& t) {
    // Both arms are wrapped in TensorVariant because the two view types differ and the conditional
    // needs one common type.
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
    ostrel_bench::labelKernelPath(state);
    DetectionHead t(state);
    runDetectionHead(state, t);
}

void BM_CopyRegionConvertPlain(benchmark::State& state) {
    ostrel_bench::PlainKernels plain;
    ostrel_bench::labelKernelPath(state);
    DetectionHead t(state);
    runDetectionHead(state, t);
}

// The element-at-a-time recursion the run structure replaces, for scale: one element per
// innermost call, offsets recomputed and the types looked up per element.
void elementwise(const ostrelrt::TensorVariant& src, ostrelrt::TensorVariant& dst, const std::vector<uint32_t>& ss,
                 const std::vector<uint32_t>& ds, std::vector<uint32_t>& index, std::size_t d, float scale, int8_t z) {
    // Each level fixes one coordinate in the shared index vector; when d reaches the rank, index
    // names one source element.
    if (d < ss.size()) {
        for (uint32_t i = 0; i < ss[d]; ++i) {
            index[d] = i;
            elementwise(src, dst, ss, ds, index, d + 1, scale, z);
        }
        return;
    }
    int32_t so = 0, dof = 0;
    for (std::size_t k = 0; k < ss.size(); ++k) {
        // The walk covers the source shape, so padding is dropped here: row 90 of a padded source
        // is past the 84 destination rows and writes nothing.
        if (index[k] >= ds[k]) return;
        // Row-major offsets, built one dimension at a time with each side's own extents. Index {0,
        // 2, 5} gives 2 * 8448 + 5 = 16901 in the padded source and 2 * 8400 + 5 = 16805 in the
        // destination.
        so = so * static_cast<int32_t>(ss[k]) + static_cast<int32_t>(index[k]);
        dof = dof * static_cast<int32_t>(ds[k]) + static_cast<int32_t>(index[k]);
    }
    float* out = std::get<ostrelrt::FloatView>(dst).data();
    if (src.index() == 2) {
        // A bf16 value is the upper half of an fp32, so shifting widens it exactly: 0x3F80 becomes
        // 0x3F800000, which is 1.0f.
        const uint32_t bits = uint32_t{std::get<ostrelrt::Bf16View>(src).data()[so]} << 16;
        std::memcpy(out + dof, &bits, 4);
    } else {
        // The sum is formed in int, so it cannot wrap at int8 limits: -128 with z = -3 gives -131,
        // times 0.25 is -32.75.
        out[dof] = static_cast<float>(std::get<ostrelrt::Int8View>(src).data()[so] + z) * scale;
    }
}

void BM_CopyRegionConvertElementwise(benchmark::State& state) {
    ostrel_bench::labelKernelPath(state);
    DetectionHead t(state);
    const ostrelrt::TensorVariant src = t.bf16 ? ostrelrt::TensorVariant(ostrelrt::makeView(t.b.data(), t.srcShape))
                                               : ostrelrt::TensorVariant(ostrelrt::makeView(t.q.data(), t.srcShape));
    ostrelrt::TensorVariant dst = ostrelrt::makeView(t.out.data(), t.dstShape);
    std::vector<uint32_t> index(3, 0);
    for (auto _ : state) {
        elementwise(src, dst, t.srcShape, t.dstShape, index, 0, 0.25f, -3);
        benchmark::DoNotOptimize(t.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.dstBytes()));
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

// One case is enough: the copy depends only on the destination size, which all four cases share.
BENCHMARK(BM_MemcpyDetectionHeadBytes)->Args({2, 0});
BENCHMARK(BM_CopyRegionConvert)->Apply(headCases);
BENCHMARK(BM_CopyRegionConvertPlain)->Apply(headCases);
BENCHMARK(BM_CopyRegionConvertElementwise)->Apply(headCases);

}  // namespace

OSTREL_BENCHMARK_MAIN();
