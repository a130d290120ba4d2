#pragma once

// Shared by the kernel benchmarks: a switch of the processor flags, so that each vector kernel
// runs beside its plain fallback in the same program.

#include "runner/cpu_features.h"

namespace ostrel_bench {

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
