/*
 * Reads the CPUID and XCR0 words, derives the feature flags from them and publishes these in
 * process-wide globals at load. The deciding step depends on nothing but the words passed in, so
 * it can be run on made-up ones.
 */
#include "runner/cpu_features.h"

#include <cpuid.h>

namespace ostrelrt {

bool cpuHasAvx = false;
bool cpuHasAvx2 = false;
bool cpuHasAvx512Vbmi2 = false;
bool cpuHasAvx512VlBf16 = false;
bool cpuHasAvx512Base = false;

namespace {

constexpr bool bit(uint64_t word, unsigned index) { return ((word >> index) & 1u) != 0; }

// XGETBV with ECX = 0, written out so that this file needs no XSAVE compile flag.
uint64_t readXcr0() {
    uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}

}  // namespace

CpuidWords readCpuid() {
    CpuidWords words;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    words.leaf1Ecx = ecx;
    // XGETBV faults unless the operating system has set CR4.OSXSAVE (reported in bit 27).
    if (bit(ecx, 27)) words.xcr0 = readXcr0();

    // Leaf 7 is queried only if leaf 0 reports it, since a processor may answer an unsupported
    // leaf with another leaf's data.
    __cpuid(0, eax, ebx, ecx, edx);
    words.highestLeaf = static_cast<int32_t>(eax);
    if (words.highestLeaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        words.leaf7Ebx = ebx;
        words.leaf7Ecx = ecx;
        __cpuid_count(7, 1, eax, ebx, ecx, edx);
        words.leaf7Sub1Eax = eax;
    }
    return words;
}

CpuFeatures decideCpuFeatures(const CpuidWords& words) {
    CpuFeatures f;
    f.avx = bit(words.leaf1Ecx, 28);
    if (words.highestLeaf < 7) return f;
    f.avx2 = bit(words.leaf7Ebx, 5);
    f.avx512Vbmi2 = bit(words.leaf7Ecx, 6);
    f.avx512VlBf16 = bit(words.leaf7Ebx, 31) && bit(words.leaf7Sub1Eax, 5);
    // The mask is 0xE6 and needs all five bits: an XCR0 of 0x07 leaves 0x06, so avx512Base stays
    // false even with all four CPUID bits set.
    constexpr uint64_t zmmState = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
    const bool base =
        bit(words.leaf7Ebx, 16) && bit(words.leaf7Ebx, 17) && bit(words.leaf7Ebx, 30) && bit(words.leaf7Ebx, 31);
    f.avx512Base = base && (words.xcr0 & zmmState) == zmmState;
    return f;
}

bool detectCpuFeatures() {
    const CpuFeatures f = decideCpuFeatures(readCpuid());
    cpuHasAvx = f.avx;
    cpuHasAvx2 = f.avx2;
    cpuHasAvx512Vbmi2 = f.avx512Vbmi2;
    cpuHasAvx512VlBf16 = f.avx512VlBf16;
    cpuHasAvx512Base = f.avx512Base;
    return true;
}

namespace {
// Exists for its initialiser's side effect; dynamic initialisers in other translation units may
// run earlier and still see every flag false.
[[maybe_unused]] const bool cpuFeaturesDetected = detectCpuFeatures();
}

}  // namespace ostrelrt
