// Built for AVX2 and FMA through function attributes, not with the AVX-512 flags of avx512/:
// it runs on processors without AVX-512. The file is compiled without floating-point
// contraction (CMakeLists.txt): the proof below rests on each product, difference and sum
// rounding on its own, and the one fused operation is written as such.
//
// The order of the rule is that of the AVX-512 kernel: NaN becomes 0, the value is clamped to
// [-128 - z, 127 - z] (integers, so clamping before the rounding gives what saturating after it
// would), rounded, and z added; the sum is an integer in [-128, 127], which the conversions to
// int32 and the saturating packs keep as it is.

#include "runner/quantize_avx2.h"

#include <immintrin.h>

#include <cmath>
#include <cstdlib>

#include "runner/quantize_path.h"

#define OSTREL_TARGET_AVX2 __attribute__((target("avx2,fma")))

namespace ostrelrt {

namespace {

// 16 bytes of two vectors of int32 lanes, each lane already in [-128, 127]. The packs work
// within 128-bit halves: the first gives a0-3 b0-3 | a4-7 b4-7 as int16, the second
// a0-3 b0-3 a4-7 b4-7 as bytes, and the dword shuffle puts them in order.
OSTREL_TARGET_AVX2 inline void storeBytes(int8_t* dst, __m256i a, __m256i b) {
    const __m256i words = _mm256_packs_epi32(a, b);
    const __m128i bytes = _mm_packs_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi32(bytes, _MM_SHUFFLE(3, 1, 2, 0)));
}

// 16 bytes of four vectors of four int32 lanes, each lane in [-128, 127].
OSTREL_TARGET_AVX2 inline void storeBytes(int8_t* dst, __m128i a, __m128i b, __m128i c, __m128i d) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
}

// Rounded half away from zero: truncated, then one step outwards where the part cut off is a
// half or more (it is exact: q - trunc(q) never rounds).
OSTREL_TARGET_AVX2 inline __m256d roundHalfAway(__m256d q) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d t = _mm256_round_pd(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256d cut = _mm256_andnot_pd(sign, _mm256_sub_pd(q, t));
    const __m256d up = _mm256_cmp_pd(cut, _mm256_set1_pd(0.5), _CMP_GE_OQ);
    const __m256d one = _mm256_or_pd(_mm256_set1_pd(1.0), _mm256_and_pd(q, sign));
    return _mm256_add_pd(t, _mm256_and_pd(up, one));
}

// NaN lanes to +0 (the comparison is false only for them).
OSTREL_TARGET_AVX2 inline __m256 zeroNaN(__m256 v) { return _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q)); }
OSTREL_TARGET_AVX2 inline __m256d zeroNaN(__m256d v) { return _mm256_and_pd(v, _mm256_cmp_pd(v, v, _CMP_ORD_Q)); }

struct DivideBounds {
    __m256d scale, lo, hi, z;
};

// Four values by the division in double, as the rule divides.
OSTREL_TARGET_AVX2 inline __m128i divideQuarter(__m128 x, const DivideBounds& d) {
    __m256d q = zeroNaN(_mm256_div_pd(_mm256_cvtps_pd(x), d.scale));
    q = _mm256_min_pd(_mm256_max_pd(q, d.lo), d.hi);
    return _mm256_cvttpd_epi32(_mm256_add_pd(roundHalfAway(q), d.z));
}

OSTREL_TARGET_AVX2 inline void divideBlock(const float* src, int8_t* dst, const DivideBounds& d) {
    storeBytes(dst, divideQuarter(_mm_loadu_ps(src), d), divideQuarter(_mm_loadu_ps(src + 4), d),
               divideQuarter(_mm_loadu_ps(src + 8), d), divideQuarter(_mm_loadu_ps(src + 12), d));
}

OSTREL_TARGET_AVX2 DivideBounds divideBounds(double scale, int zeroPoint) {
    return {_mm256_set1_pd(scale), _mm256_set1_pd(-128.0 - zeroPoint), _mm256_set1_pd(127.0 - zeroPoint),
            _mm256_set1_pd(zeroPoint)};
}

// x / s through the reciprocal in single precision: p = x * (float)(1 / s) lies within
// |p| * 2^-23 of the quotient when 2^-100 <= 1 / s <= 2^100, so both round alike unless a half
// lies within that distance of p; such a block divides in double after all. Up to 2^16 zero
// points keep every bound exact in a float.
//
// Unlike the AVX-512 kernel, p is clamped before it is rounded (the bounds are integers, so
// the order does not change the result), which spares the test of the saturation limit: a
// clamped lane is an integer, far from any half, and where p lies beyond a bound the quotient
// lies beyond it or within |p| * 2^-23 < 0.5 of it, so it saturates too.
//
// The clamped p rounded to the nearest integer; away from halves that is what rounding half
// away from zero gives. The lanes of `near` are set where it is within |p| * 2^-21 of a half.
OSTREL_TARGET_AVX2 inline __m256 roundAwayFromHalves(__m256 p, __m256& near, __m256 lo, __m256 hi) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    p = _mm256_min_ps(_mm256_max_ps(zeroNaN(p), lo), hi);
    const __m256 n = _mm256_round_ps(p, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 fromInteger = _mm256_andnot_ps(sign, _mm256_sub_ps(p, n));
    const __m256 reach = _mm256_fnmadd_ps(_mm256_andnot_ps(sign, p), _mm256_set1_ps(0x1p-21f), _mm256_set1_ps(0.5f));
    near = _mm256_cmp_ps(fromInteger, reach, _CMP_GE_OQ);
    return n;
}

// 32 bytes of four vectors of int32 lanes, each lane in [-128, 127]. The packs work within
// 128-bit halves, leaving the groups of four in the order a0 b0 c0 d0 a1 b1 c1 d1.
OSTREL_TARGET_AVX2 inline void storeBytes(int8_t* dst, __m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

OSTREL_TARGET_AVX2 void multiply(const float* src, int8_t* dst, std::size_t blocks, double scale, int zeroPoint) {
    const __m256 reciprocal = _mm256_set1_ps(static_cast<float>(1.0 / scale));
    const __m256 z = _mm256_set1_ps(static_cast<float>(zeroPoint));
    const __m256 lo = _mm256_set1_ps(static_cast<float>(-128 - zeroPoint));
    const __m256 hi = _mm256_set1_ps(static_cast<float>(127 - zeroPoint));
    const DivideBounds d = divideBounds(scale, zeroPoint);
    // Two blocks at a time where they can: one test of the lanes and one store of 32 bytes.
    std::size_t b = 0;
    for (; b + 2 <= blocks; b += 2, src += 32, dst += 32) {
        // Each product is its own rounding: contraction into the subtraction that follows would
        // compare another value with the half than the one rounded.
        __m256 near[4], r[4];
        for (int v = 0; v < 4; ++v)
            r[v] = roundAwayFromHalves(_mm256_mul_ps(_mm256_loadu_ps(src + 8 * v), reciprocal), near[v], lo, hi);
        const __m256 any = _mm256_or_ps(_mm256_or_ps(near[0], near[1]), _mm256_or_ps(near[2], near[3]));
        if (_mm256_movemask_ps(any) != 0) {
            divideBlock(src, dst, d);
            divideBlock(src + 16, dst + 16, d);
            continue;
        }
        __m256i q[4];
        for (int v = 0; v < 4; ++v) q[v] = _mm256_cvttps_epi32(_mm256_add_ps(r[v], z));
        storeBytes(dst, q[0], q[1], q[2], q[3]);
    }
    if (b < blocks) {
        __m256 nearLow, nearHigh;
        const __m256 low = roundAwayFromHalves(_mm256_mul_ps(_mm256_loadu_ps(src), reciprocal), nearLow, lo, hi);
        const __m256 high = roundAwayFromHalves(_mm256_mul_ps(_mm256_loadu_ps(src + 8), reciprocal), nearHigh, lo, hi);
        if (_mm256_movemask_ps(_mm256_or_ps(nearLow, nearHigh)) != 0) return divideBlock(src, dst, d);
        storeBytes(dst, _mm256_cvttps_epi32(_mm256_add_ps(low, z)), _mm256_cvttps_epi32(_mm256_add_ps(high, z)));
    }
}

OSTREL_TARGET_AVX2 void divide(const float* src, int8_t* dst, std::size_t blocks, double scale, int zeroPoint) {
    const DivideBounds d = divideBounds(scale, zeroPoint);
    for (std::size_t b = 0; b < blocks; ++b, src += 16, dst += 16) divideBlock(src, dst, d);
}

// The truncating rule in single precision, for zero points whose bounds floats hold exactly.
OSTREL_TARGET_AVX2 inline __m256i truncateEight(__m256 x, __m256 lo, __m256 hi, __m256 z) {
    const __m256 q = _mm256_min_ps(_mm256_max_ps(zeroNaN(x), lo), hi);
    return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_round_ps(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), z));
}

OSTREL_TARGET_AVX2 void truncateFloat(const float* src, int8_t* dst, std::size_t blocks, int zeroPoint) {
    const __m256 z = _mm256_set1_ps(static_cast<float>(zeroPoint));
    const __m256 lo = _mm256_set1_ps(static_cast<float>(-128 - zeroPoint));
    const __m256 hi = _mm256_set1_ps(static_cast<float>(127 - zeroPoint));
    for (std::size_t b = 0; b < blocks; ++b, src += 16, dst += 16) {
        storeBytes(dst, truncateEight(_mm256_loadu_ps(src), lo, hi, z),
                   truncateEight(_mm256_loadu_ps(src + 8), lo, hi, z));
    }
}

OSTREL_TARGET_AVX2 inline __m128i truncateQuarter(__m128 x, const DivideBounds& d) {
    __m256d q = _mm256_min_pd(_mm256_max_pd(zeroNaN(_mm256_cvtps_pd(x)), d.lo), d.hi);
    q = _mm256_round_pd(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    return _mm256_cvttpd_epi32(_mm256_add_pd(q, d.z));
}

OSTREL_TARGET_AVX2 void truncateDouble(const float* src, int8_t* dst, std::size_t blocks, int zeroPoint) {
    const DivideBounds d = divideBounds(1.0, zeroPoint);
    for (std::size_t b = 0; b < blocks; ++b, src += 16, dst += 16) {
        storeBytes(dst, truncateQuarter(_mm_loadu_ps(src), d), truncateQuarter(_mm_loadu_ps(src + 4), d),
                   truncateQuarter(_mm_loadu_ps(src + 8), d), truncateQuarter(_mm_loadu_ps(src + 12), d));
    }
}

}  // namespace

void quantizeToInt8Avx2(const float* src, int8_t* dst, std::size_t blocks, double scale, int zeroPoint) {
    switch (quantizePathFor(scale, zeroPoint)) {
        case QuantizePath::Multiply:
            return multiply(src, dst, blocks, scale, zeroPoint);
        case QuantizePath::Divide:
            return divide(src, dst, blocks, scale, zeroPoint);
        case QuantizePath::TruncateFloat:
            return truncateFloat(src, dst, blocks, zeroPoint);
        case QuantizePath::TruncateDouble:
            return truncateDouble(src, dst, blocks, zeroPoint);
    }
}

}  // namespace ostrelrt
