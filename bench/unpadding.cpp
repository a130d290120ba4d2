// unpadInPlace on 1 x 224 x 224 hardware outputs whose channels are padded to a group, beside
// memcpy of the padded bytes. Arguments: kept channels, group bytes. The compaction takes the
// same time whatever the bytes hold, so the buffer is not refilled between iterations.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_flags.h"
#include "runner/unpad_in_place.h"

namespace {

constexpr uint32_t kSide = 224;

struct Output {
    explicit Output(const benchmark::State& state)
        : channels(static_cast<uint32_t>(state.range(0))),
          group(static_cast<uint32_t>(state.range(1))),
          data(std::size_t{kSide} * kSide * group, 7) {}
    uint32_t channels, group;
    std::vector<uint8_t> data;
};

void run(benchmark::State& state, Output& out) {
    const std::vector<uint32_t> shape{1, kSide, kSide, out.channels};
    const std::vector<uint32_t> strides{kSide * kSide * out.group, kSide * out.group, out.group, 1};
    for (auto _ : state) {
        ostrelrt::unpadInPlace(shape, strides, out.data.data());
        benchmark::DoNotOptimize(out.data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.data.size()));
}

void BM_UnpadInPlace(benchmark::State& state) {
    ostrel_bench::labelKernelPath(state);
    Output out(state);
    run(state, out);
}

void BM_UnpadInPlacePlain(benchmark::State& state) {
    ostrel_bench::PlainKernels plain;
    ostrel_bench::labelKernelPath(state);
    Output out(state);
    run(state, out);
}

void BM_MemcpyPaddedBytes(benchmark::State& state) {
    Output out(state);
    std::vector<uint8_t> to(out.data.size());
    for (auto _ : state) {
        std::memcpy(to.data(), out.data.data(), to.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * to.size()));
}

void channelGroups(benchmark::internal::Benchmark* b) {
    b->ArgNames({"C", "group"});
    for (auto [c, g] : {std::pair{1, 4}, {3, 4}, {1, 8}, {3, 8}, {1, 16}, {3, 16}, {10, 12}}) b->Args({c, g});
}

BENCHMARK(BM_MemcpyPaddedBytes)->Apply(channelGroups);
BENCHMARK(BM_UnpadInPlace)->Apply(channelGroups);
BENCHMARK(BM_UnpadInPlacePlain)->Apply(channelGroups);

}  // namespace

OSTREL_BENCHMARK_MAIN();
