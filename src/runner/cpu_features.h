#pragma once

// Process-wide processor flags, set once by detectCpuFeatures while the library loads and
// read-only afterwards. They choose between the vector kernels and their plain fallbacks; the
// tests switch them off to run the fallbacks (or, for the runner's requirement, to stand in
// for an older processor).

#include <cstdint>

namespace ostrelrt {

extern bool cpuHasAvx;          // CPUID.1:ECX bit 28
extern bool cpuHasAvx2;         // CPUID.(7,0):EBX bit 5, false when leaf 7 is absent
extern bool cpuHasAvx512Vbmi2;  // CPUID.(7,0):ECX bit 6, false when leaf 7 is absent

// What every runner requires: CPUID.(7,0):EBX bit 31 (AVX-512 VL) and CPUID.(7,1):EAX bit 5
// (AVX-512 BF16), false when leaf 7 is absent. Checked by OstrelRunner's constructor.
extern bool cpuHasAvx512VlBf16;

// The AVX-512 base the bf16 conversion kernels are built for: Foundation, BW, DQ and VL
// (CPUID.(7,0):EBX bits 16, 30, 17, 31) with an operating system that saves the opmask and
// ZMM state (XCR0 bits 1, 2, 5, 6, 7). Those kernels run only when it is set, so no AVX-512
// instruction of theirs executes where it would fault.
extern bool cpuHasAvx512Base;

// The CPUID words the flags are decided from. Leaf-7 words are zero when leaf 7 is absent;
// xcr0 is zero when the operating system does not enable XGETBV.
struct CpuidWords {
    int32_t highestLeaf = 0;  // CPUID.0:EAX, compared as a signed number
    uint32_t leaf1Ecx = 0;
    uint32_t leaf7Ebx = 0;
    uint32_t leaf7Ecx = 0;
    uint32_t leaf7Sub1Eax = 0;
    uint64_t xcr0 = 0;
};

struct CpuFeatures {
    bool avx = false;
    bool avx2 = false;
    bool avx512Vbmi2 = false;
    bool avx512VlBf16 = false;
    bool avx512Base = false;
};

// Reads the words from this processor.
CpuidWords readCpuid();

// The flags the given words imply.
CpuFeatures decideCpuFeatures(const CpuidWords& words);

// Reads the CPUID bits into the flags. Runs as a dynamic initialiser at load.
bool detectCpuFeatures();

}  // namespace ostrelrt
