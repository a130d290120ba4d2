// padToShape on NHWC images with 3 channels padded to 4, beside memcpy of the destination's
// bytes. Arguments: width, height.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_flags.h"
#include "runner/pad_to_shape.h"

namespace {

// Times the widening of three-channel byte images to four channels, with vector kernels and
// without, against a copy of the padded size. The fixture holds a tightly packed source and a
// larger destination, and describes the destination to the padding call by its full shape and the
// region the source fills. Rates count destination bytes: a 224 x 224 image reads 150528 and is
// credited with 200704.
struct Image {
    explicit Image(const benchmark::State& state)
        : width(static_cast<uint32_t>(state.range(0))),
          height(static_cast<uint32_t>(state.range(1))),
          src(std::size_t{width} * height * 3, 7),
          dst(std::size_t{width} * height * 4) {}
    uint32_t width, height;
    std::vector<uint8_t> src, dst;
    std::vector<uint32_t> shape() const { return {1, height, width, 4}; }
    // A begin and end pair for each dimension, in the order of shape(). The last pair, 0 to 3,
    // leaves channel 3 outside the region, as padding.
    std::vector<uint32_t> region() const { return {0, 1, 0, height, 0, width, 0, 3}; }
};

void run(benchmark::State& state, Image& image) {
    const auto shape = image.shape();
    const auto region = image.region();
    for (auto _ : state) {
        ostrelrt::padToShape(image.src.data(), image.dst.data(), shape, region);
        benchmark::DoNotOptimize(image.dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.dst.size()));
}

void BM_PadNhwc3to4(benchmark::State& state) {
    ostrel_bench::labelKernelPath(state);
    Image image(state);
    run(state, image);
}

void BM_PadNhwc3to4Plain(benchmark::State& state) {
    // Clears the flags before the label reads them and keeps them cleared until the timing is
    // over.
    ostrel_bench::PlainKernels plain;
    ostrel_bench::labelKernelPath(state);
    Image image(state);
    run(state, image);
}

void BM_MemcpyPaddedBytes(benchmark::State& state) {
    Image image(state);
    std::vector<uint8_t> from(image.dst.size(), 7);
    for (auto _ : state) {
        std::memcpy(image.dst.data(), from.data(), from.size());
        benchmark::DoNotOptimize(image.dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.dst.size()));
}

void imageSizes(benchmark::internal::Benchmark* b) { b->Args({224, 224})->Args({1920, 1080}); }

BENCHMARK(BM_MemcpyPaddedBytes)->Apply(imageSizes);
BENCHMARK(BM_PadNhwc3to4)->Apply(imageSizes);
BENCHMARK(BM_PadNhwc3to4Plain)->Apply(imageSizes);

}  // namespace

OSTREL_BENCHMARK_MAIN();
