#include "runner/cpu_features.h"

#include <cpuid.h>

namespace ostrelrt {

bool cpuHasAvx = false;
bool cpuHasAvx2 = false;
bool cpuHasAvx512Vbmi2 = false;

bool detectCpuFeatures() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    const bool avx = (ecx >> 28) & 1u;

    __cpuid(0, eax, ebx, ecx, edx);
    const int highestLeaf = static_cast<int>(eax);
    bool avx2 = false, vbmi2 = false;
    if (highestLeaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        vbmi2 = (ecx >> 6) & 1u;
        avx2 = (ebx >> 5) & 1u;
    }
    cpuHasAvx = avx;
    cpuHasAvx2 = avx2;
    cpuHasAvx512Vbmi2 = vbmi2;
    return true;
}

namespace {
[[maybe_unused]] const bool cpuFeaturesDetected = detectCpuFeatures();
}

}  // namespace ostrelrt
