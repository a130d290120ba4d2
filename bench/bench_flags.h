#pragma once

// Shared by the kernel benchmarks: a switch of the processor flags, so that each vector kernel
// runs beside its plain fallback in the same program, and labels that say which path ran.

#include <benchmark/benchmark.h>

#include <string>

#include "runner/cpu_features.h"

namespace ostrel_bench {

// The kernel flags set at this moment ("plain" when none): a figure labelled "plain" is never
// a vector kernel's, whatever the benchmark's name says.
inline std::string kernelFlags() {
    std::string flags;
    const auto add = [&](bool on, const char* name) {
        if (on) flags += flags.empty() ? name : std::string(" ") + name;
    };
    add(ostrelrt::cpuHasAvx, "avx");
    add(ostrelrt::cpuHasAvx2, "avx2");
    add(ostrelrt::cpuHasAvx512Base, "avx512");
    add(ostrelrt::cpuHasAvx512Vbmi2, "vbmi2");
    return flags.empty() ? "plain" : flags;
}

inline void labelKernelPath(benchmark::State& state) { state.SetLabel(kernelFlags()); }

// The vector set a kernel with AVX-512 and AVX2 versions runs on at this moment.
inline std::string vectorPath() {
    if (ostrelrt::cpuHasAvx512Base) return "avx512";
    return ostrelrt::cpuHasAvx && ostrelrt::cpuHasAvx2 ? "avx2" : "plain";
}

// The host-path benchmarks run runners over a do-nothing executor: they stand in for a processor
// the runners accept, as the tests do, while the kernels keep their own flags.
class RunnersAccepted {
public:
    RunnersAccepted() : saved_(ostrelrt::cpuHasAvx512VlBf16) { ostrelrt::cpuHasAvx512VlBf16 = true; }
    ~RunnersAccepted() { ostrelrt::cpuHasAvx512VlBf16 = saved_; }
    RunnersAccepted(const RunnersAccepted&) = delete;
    RunnersAccepted& operator=(const RunnersAccepted&) = delete;

private:
    bool saved_;
};

// Clears the flags that choose the vector kernels for its lifetime.
class PlainKernels {
public:
    PlainKernels()
        : avx_(ostrelrt::cpuHasAvx),
          avx2_(ostrelrt::cpuHasAvx2),
          vbmi2_(ostrelrt::cpuHasAvx512Vbmi2),
          base_(ostrelrt::cpuHasAvx512Base) {
        ostrelrt::cpuHasAvx = ostrelrt::cpuHasAvx2 = ostrelrt::cpuHasAvx512Vbmi2 = ostrelrt::cpuHasAvx512Base = false;
    }
    ~PlainKernels() {
        ostrelrt::cpuHasAvx = avx_;
        ostrelrt::cpuHasAvx2 = avx2_;
        ostrelrt::cpuHasAvx512Vbmi2 = vbmi2_;
        ostrelrt::cpuHasAvx512Base = base_;
    }
    PlainKernels(const PlainKernels&) = delete;
    PlainKernels& operator=(const PlainKernels&) = delete;

private:
    bool avx_, avx2_, vbmi2_, base_;
};

}  // namespace ostrel_bench

// BENCHMARK_MAIN with the processor's kernel flags in the context printed before the figures.
#define OSTREL_BENCHMARK_MAIN()                                                     \
    int main(int argc, char** argv) {                                               \
        ::benchmark::Initialize(&argc, argv);                                       \
        if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;         \
        ::benchmark::AddCustomContext("kernel flags", ostrel_bench::kernelFlags()); \
        ::benchmark::RunSpecifiedBenchmarks();                                      \
        ::benchmark::Shutdown();                                                    \
        return 0;                                                                   \
    }
