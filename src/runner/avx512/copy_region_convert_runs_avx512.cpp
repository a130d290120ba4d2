// 512-bit element runs: bf16 widening and 8-bit dequantisation, with masked tails so that no
// access passes the run.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "runner/copy_region_convert_kernels.h"

namespace ostrelrt {

namespace {

// Zero-masking forms with every lane kept: GCC 12 warns that the plain forms' undefined
// pass-through register may be used uninitialised. The instructions are the same.
constexpr __mmask16 kAll = 0xFFFF;

// A bf16 value is the upper half of an fp32 value, so the shift is exact: 0x3F80 becomes
// 0x3F800000, which is 1.0.
inline __m512i widen(__m256i bf16) {
    return _mm512_maskz_slli_epi32(kAll, _mm512_maskz_cvtepu16_epi32(kAll, bf16), 16);
}

// Computes (q + zero) * scale. The zero point is added, so a caller whose convention subtracts it
// must pass it negated: q = -3, zero = 5 and scale = 0.5 give 1.0.
inline __m512 dequantize(__m128i q, __m512i zero, __m512 scale) {
    const __m512i sum = _mm512_add_epi32(_mm512_maskz_cvtepi8_epi32(kAll, q), zero);
    return _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(kAll, sum), scale);
}

// The lowest n lanes: 3 gives binary 111. n must stay below 32 for the shift; the callers pass 1
// to 15.
inline __mmask16 firstLanes(std::size_t n) { return static_cast<__mmask16>((1u << n) - 1u); }

}  // namespace

void widenBf16RunAvx512(const uint16_t* src, float* dst, std::size_t count) {
    std::size_t i = 0;
    // A run of 55 values takes one step of 32, one of 16 and a masked tail of 7.
    for (; i + 32 <= count; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 16));
        _mm512_storeu_si512(dst + i, widen(a));
        _mm512_storeu_si512(dst + i + 16, widen(b));
    }
    for (; i + 16 <= count; i += 16) {
        _mm512_storeu_si512(dst + i, widen(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
    }
    if (i < count) {
        const __mmask16 m = firstLanes(count - i);
        // Masked-out lanes are neither read nor written and cannot fault, so the run may end right
        // at the edge of a mapped page.
        _mm512_mask_storeu_epi32(dst + i, m, widen(_mm256_maskz_loadu_epi16(m, src + i)));
    }
}

void dequantizeInt8RunAvx512(const int8_t* src, float* dst, std::size_t count, int32_t zeroPoint, float scale) {
    const __m512i zero = _mm512_set1_epi32(zeroPoint);
    const __m512 s = _mm512_set1_ps(scale);
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        _mm512_storeu_ps(dst + i, dequantize(a, zero, s));
        _mm512_storeu_ps(dst + i + 16, dequantize(b, zero, s));
    }
    for (; i + 16 <= count; i += 16) {
        _mm512_storeu_ps(dst + i, dequantize(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), zero, s));
    }
    // The tail uses the same arithmetic as the full steps, so a value's result does not depend on
    // its place in the run.
    if (i < count) {
        const __mmask16 m = firstLanes(count - i);
        _mm512_mask_storeu_ps(dst + i, m, dequantize(_mm_maskz_loadu_epi8(m, src + i), zero, s));
    }
}

}  // namespace ostrelrt
