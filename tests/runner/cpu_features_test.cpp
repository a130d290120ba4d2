/*
 * Feeds hand-made CPUID and XCR0 words to decideCpuFeatures and checks the flags it derives. The
 * tests start from a processor that has everything and take away one leaf, extension or state bit
 * at a time, so a wrong flag points to the word that was changed. The last test runs the real
 * probe, which sets process-wide flags, and compares them with the compiler's own detection.
 */
#include "runner/cpu_features.h"

#include <gtest/gtest.h>

#include "cpu_flag_guard.h"

namespace {

using ostrelrt::CpuidWords;
using ostrelrt::decideCpuFeatures;

constexpr uint32_t kAvx = 1u << 28;
constexpr uint32_t kAvx2 = 1u << 5;
constexpr uint32_t kAvx512F = 1u << 16, kAvx512Dq = 1u << 17, kAvx512Bw = 1u << 30, kAvx512Vl = 1u << 31;
constexpr uint32_t kVbmi2 = 1u << 6;
// Same bit number as kAvx2, but in EAX of leaf 7, subleaf 1, not in EBX of leaf 7, so the two
// constants must not change places.
constexpr uint32_t kBf16 = 1u << 5;
constexpr uint64_t kZmmState = 0xE6;  // SSE, AVX, opmask, ZMM upper halves, ZMM16-31

CpuidWords avx512Processor() {
    CpuidWords w;
    w.highestLeaf = 0x10;
    w.leaf1Ecx = kAvx;
    w.leaf7Ebx = kAvx2 | kAvx512F | kAvx512Dq | kAvx512Bw | kAvx512Vl;
    w.leaf7Ecx = kVbmi2;
    w.leaf7Sub1Eax = kBf16;
    // Bit 0 stands for the x87 state, which is always set in a real XCR0.
    w.xcr0 = kZmmState | 1;
    return w;
}

TEST(CpuFeatures, AllFlagsOfAnAvx512Bf16Processor) {
    const auto f = decideCpuFeatures(avx512Processor());
    EXPECT_TRUE(f.avx);
    EXPECT_TRUE(f.avx2);
    EXPECT_TRUE(f.avx512Vbmi2);
    EXPECT_TRUE(f.avx512VlBf16);
    EXPECT_TRUE(f.avx512Base);
}

TEST(CpuFeatures, BelowLeaf7OnlyAvxRemains) {
    // The highest leaf is signed, and negative values must count as below 7 too. AVX is reported
    // by leaf 1, so it stays true for all three.
    for (int32_t leaf : {6, 0, -5}) {
        SCOPED_TRACE(leaf);
        CpuidWords w = avx512Processor();
        w.highestLeaf = leaf;  // leaf-7 words are stale and must be ignored
        const auto f = decideCpuFeatures(w);
        EXPECT_TRUE(f.avx);
        EXPECT_FALSE(f.avx2);
        EXPECT_FALSE(f.avx512Vbmi2);
        EXPECT_FALSE(f.avx512VlBf16);
        EXPECT_FALSE(f.avx512Base);
    }
}

TEST(CpuFeatures, TheRunnerNeedsBothVlAndBf16) {
    CpuidWords noBf16 = avx512Processor();
    noBf16.leaf7Sub1Eax = 0;
    EXPECT_FALSE(decideCpuFeatures(noBf16).avx512VlBf16);
    EXPECT_TRUE(decideCpuFeatures(noBf16).avx512Base);
    CpuidWords noVl = avx512Processor();
    noVl.leaf7Ebx &= ~kAvx512Vl;
    EXPECT_FALSE(decideCpuFeatures(noVl).avx512VlBf16);
}

// The kernels' own flag needs all four base extensions and the operating system's ZMM state.
TEST(CpuFeatures, TheKernelBaseNeedsEveryExtensionAndTheZmmState) {
    for (uint32_t missing : {kAvx512F, kAvx512Dq, kAvx512Bw, kAvx512Vl}) {
        CpuidWords w = avx512Processor();
        w.leaf7Ebx &= ~missing;
        EXPECT_FALSE(decideCpuFeatures(w).avx512Base) << missing;
    }
    // Each value adds state to the one before: nothing, then x87, SSE and AVX, then the opmask,
    // then the upper ZMM halves. Even 0x67 still lacks bit 7, the state of ZMM16-31.
    for (uint64_t xcr0 : {uint64_t(0), uint64_t(0x7), uint64_t(0x27), uint64_t(0x67)}) {
        CpuidWords w = avx512Processor();
        w.xcr0 = xcr0;
        EXPECT_FALSE(decideCpuFeatures(w).avx512Base) << xcr0;
        EXPECT_TRUE(decideCpuFeatures(w).avx512VlBf16);  // CPUID bits only
    }
}

TEST(CpuFeatures, ProbeOfThisProcessorAgreesWithTheCompiler) {
    // The process stands in for another processor (emulated kernels, OSTREL_TEST_CPU); the tests
    // after this one must still see it.
    const ostrel_test::SavedCpuFlags saved;
    ostrelrt::detectCpuFeatures();
    // The builtin returns an int that may be any nonzero value, so it is cast to bool before the
    // comparison; the && expressions below already give a bool.
    EXPECT_EQ(ostrelrt::cpuHasAvx, static_cast<bool>(__builtin_cpu_supports("avx")));
    EXPECT_EQ(ostrelrt::cpuHasAvx2, static_cast<bool>(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(ostrelrt::cpuHasAvx512Vbmi2, static_cast<bool>(__builtin_cpu_supports("avx512vbmi2")));
    EXPECT_EQ(ostrelrt::cpuHasAvx512VlBf16, __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bf16"));
    EXPECT_EQ(ostrelrt::cpuHasAvx512Base, __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                              __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"));
}

}  // namespace
