#pragma once

// What the kernel benchmarks over fp32 streams share: the sizes, random inputs and the memcpy
// baseline that each figure is read against.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "runner/aligned_allocator.h"

namespace ostrel_bench {

// fp32 data sizes: in L2, past L2, inside the last-level cache, past it.
inline void fp32Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t bytes : {int64_t(64) << 10, int64_t(1) << 20, int64_t(8) << 20, int64_t(64) << 20}) b->Arg(bytes);
}

inline std::size_t valuesOf(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)) / 4; }

inline ostrelrt::StagingBuffer<float> randomFloats(std::size_t n, float spread) {
    ostrelrt::StagingBuffer<float> v(n);
    std::mt19937 gen(7);
    std::normal_distribution<float> dist(0.0f, spread);
    for (float& x : v) x = dist(gen);
    return v;
}

inline void reportFp32Bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

inline void memcpyFp32(benchmark::State& state) {
    const std::size_t n = valuesOf(state);
    ostrelrt::StagingBuffer<float> src = randomFloats(n, 1.0f), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    reportFp32Bytes(state);
}

}  // namespace ostrel_bench
