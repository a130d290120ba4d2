#pragma once

// Test-only stand-in for the compiler's <immintrin.h>, found first on the include path of the
// vector kernels in the emulated build (OSTREL_SIMD_EMULATION): the kernels compile unchanged
// and their AVX-512 paths run on any x86-64 processor. The intrinsics come from SIMDe; the few
// this SIMDe release lacks are written out below with the hardware's semantics, including
// what faults: masked loads and stores touch only the selected lanes, and a non-temporal
// store to a misaligned address traps.

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#include <cmath>
#include <cstdint>
#include <cstring>

// The mask types and the intrinsics this release defines without their native names.
#ifndef __AVX512F__
#define __mmask8 simde__mmask8
#define __mmask16 simde__mmask16
#define __mmask32 simde__mmask32
#define __mmask64 simde__mmask64
#endif
#define _mm512_maskz_shuffle_i64x2(k, a, b, imm8) simde_mm512_maskz_shuffle_i64x2(k, a, b, imm8)

namespace ostrel_emulation {

template <typename Vector, typename Lane>
inline Vector maskedLoad(uint64_t mask, const void* p) {
    constexpr int kLanes = sizeof(Vector) / sizeof(Lane);
    Lane lanes[kLanes] = {};
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (int i = 0; i < kLanes; ++i) {
        if ((mask >> i) & 1u) std::memcpy(&lanes[i], bytes + i * sizeof(Lane), sizeof(Lane));
    }
    Vector v;
    std::memcpy(&v, lanes, sizeof v);
    return v;
}

template <typename Lane, typename Vector>
inline void maskedStore(void* p, uint64_t mask, const Vector& v) {
    constexpr int kLanes = sizeof(Vector) / sizeof(Lane);
    Lane lanes[kLanes];
    std::memcpy(lanes, &v, sizeof v);
    auto* bytes = static_cast<unsigned char*>(p);
    for (int i = 0; i < kLanes; ++i) {
        if ((mask >> i) & 1u) std::memcpy(bytes + i * sizeof(Lane), &lanes[i], sizeof(Lane));
    }
}

// Lane i of the result is f(lane i of the source) where the mask selects it, else zero.
template <typename Out, typename OutLane, typename InLane, typename In, typename F>
inline Out maskzConvert(uint64_t mask, const In& in, F f) {
    constexpr int kLanes = sizeof(Out) / sizeof(OutLane);
    InLane src[sizeof(In) / sizeof(InLane)];
    std::memcpy(src, &in, sizeof in);
    OutLane out[kLanes] = {};
    for (int i = 0; i < kLanes; ++i) {
        if ((mask >> i) & 1u) out[i] = f(src[i]);
    }
    Out r;
    std::memcpy(&r, out, sizeof r);
    return r;
}

}  // namespace ostrel_emulation

inline simde__m128i _mm_maskz_loadu_epi8(simde__mmask16 k, const void* p) {
    return ostrel_emulation::maskedLoad<simde__m128i, int8_t>(k, p);
}
inline simde__m256i _mm256_maskz_loadu_epi16(simde__mmask16 k, const void* p) {
    return ostrel_emulation::maskedLoad<simde__m256i, int16_t>(k, p);
}
inline simde__m256i _mm256_maskz_loadu_epi32(simde__mmask8 k, const void* p) {
    return ostrel_emulation::maskedLoad<simde__m256i, int32_t>(k, p);
}
inline simde__m512i _mm512_maskz_loadu_epi16(simde__mmask32 k, const void* p) {
    return ostrel_emulation::maskedLoad<simde__m512i, int16_t>(k, p);
}
inline void _mm512_mask_storeu_epi32(void* p, simde__mmask16 k, simde__m512i v) {
    ostrel_emulation::maskedStore<int32_t>(p, k, v);
}
inline void _mm512_mask_storeu_ps(void* p, simde__mmask16 k, simde__m512 v) {
    ostrel_emulation::maskedStore<float>(p, k, v);
}
inline simde__m512 _mm512_maskz_cvtepi32_ps(simde__mmask16 k, simde__m512i v) {
    return ostrel_emulation::maskzConvert<simde__m512, float, int32_t>(k, v,
                                                                       [](int32_t x) { return static_cast<float>(x); });
}
inline simde__m512i _mm512_maskz_cvtepi8_epi32(simde__mmask16 k, simde__m128i v) {
    return ostrel_emulation::maskzConvert<simde__m512i, int32_t, int8_t>(k, v, [](int8_t x) { return int32_t{x}; });
}
inline simde__m512i _mm512_maskz_cvtepu16_epi32(simde__mmask16 k, simde__m256i v) {
    return ostrel_emulation::maskzConvert<simde__m512i, int32_t, uint16_t>(k, v, [](uint16_t x) { return int32_t{x}; });
}
inline simde__m512i _mm512_maskz_slli_epi32(simde__mmask16 k, simde__m512i v, unsigned int imm) {
    return ostrel_emulation::maskzConvert<simde__m512i, uint32_t, uint32_t>(
        k, v, [imm](uint32_t x) { return imm > 31 ? 0u : x << imm; });
}
inline void _mm512_stream_si512(void* p, simde__m512i v) {
    if (reinterpret_cast<std::uintptr_t>(p) % 64 != 0) __builtin_trap();
    std::memcpy(p, &v, sizeof v);
}

// Aligned loads and stores fault on a misaligned address on the hardware; so do these.
namespace ostrel_emulation {
template <std::uintptr_t kAlignment>
inline const void* aligned(const void* p) {
    if (reinterpret_cast<std::uintptr_t>(p) % kAlignment != 0) __builtin_trap();
    return p;
}
}  // namespace ostrel_emulation
#undef _mm512_load_si512
#undef _mm512_store_si512
#undef _mm256_load_si256
#define _mm512_load_si512(p) simde_mm512_load_si512(ostrel_emulation::aligned<64>(p))
#define _mm512_store_si512(p, v) simde_mm512_store_si512(const_cast<void*>(ostrel_emulation::aligned<64>(p)), v)
#define _mm256_load_si256(p) simde_mm256_load_si256(static_cast<const simde__m256i*>(ostrel_emulation::aligned<32>(p)))

// Conversions to integers: out of range or NaN gives the "integer indefinite" 0x80000000, as
// on the hardware.
namespace ostrel_emulation {
inline int32_t truncateToInt32(double x) {
    if (!(x > -2147483649.0 && x < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(x);
}
}  // namespace ostrel_emulation

#ifndef _MM_FROUND_NO_EXC
#define _MM_FROUND_NO_EXC SIMDE_MM_FROUND_NO_EXC
#endif

inline void _mm512_mask_storeu_epi8(void* p, simde__mmask64 k, simde__m512i v) {
    ostrel_emulation::maskedStore<int8_t>(p, k, v);
}
inline void _mm512_mask_storeu_epi16(void* p, simde__mmask32 k, simde__m512i v) {
    ostrel_emulation::maskedStore<int16_t>(p, k, v);
}
// Keeps the low byte of each 32-bit lane.
inline simde__m128i _mm512_maskz_cvtepi32_epi8(simde__mmask16 k, simde__m512i v) {
    return ostrel_emulation::maskzConvert<simde__m128i, int8_t, int32_t>(
        k, v, [](int32_t x) { return static_cast<int8_t>(static_cast<uint32_t>(x) & 0xFFu); });
}
inline simde__m512d _mm512_maskz_cvtps_pd(simde__mmask8 k, simde__m256 v) {
    return ostrel_emulation::maskzConvert<simde__m512d, double, float>(k, v,
                                                                       [](float x) { return static_cast<double>(x); });
}
inline simde__m256i _mm512_maskz_cvttpd_epi32(simde__mmask8 k, simde__m512d v) {
    return ostrel_emulation::maskzConvert<simde__m256i, int32_t, double>(k, v, ostrel_emulation::truncateToInt32);
}
inline simde__m512i _mm512_maskz_cvttps_epi32(simde__mmask16 k, simde__m512 v) {
    return ostrel_emulation::maskzConvert<simde__m512i, int32_t, float>(
        k, v, [](float x) { return ostrel_emulation::truncateToInt32(x); });
}

// This SIMDe release leaves some double lanes unrounded in roundscale; these follow the
// instruction: round x * 2^M by the immediate's mode (or the current one), then divide by 2^M.
namespace ostrel_emulation {
template <typename T>
inline T roundScale(T x, int imm8) {
    const T scale = std::ldexp(T(1), (imm8 >> 4) & 15);
    const T v = x * scale;
    T r;
    // Bit 2 takes the current mode; the tests never change it from to-nearest-even, which is
    // what nearbyint gives.
    switch ((imm8 & 4) ? 0 : imm8 & 3) {
        case 0:
            r = std::nearbyint(v);
            break;
        case 1:
            r = std::floor(v);
            break;
        case 2:
            r = std::ceil(v);
            break;
        default:
            r = std::trunc(v);
            break;
    }
    return std::isnan(x) ? x : r / scale;
}
}  // namespace ostrel_emulation
#undef _mm512_maskz_roundscale_pd
#undef _mm512_maskz_roundscale_ps
#define _mm512_maskz_roundscale_pd(k, a, imm8)                    \
    ostrel_emulation::maskzConvert<simde__m512d, double, double>( \
        k, a, [](double x) { return ostrel_emulation::roundScale(x, imm8); })
#define _mm512_maskz_roundscale_ps(k, a, imm8)                 \
    ostrel_emulation::maskzConvert<simde__m512, float, float>( \
        k, a, [](float x) { return ostrel_emulation::roundScale(x, imm8); })
