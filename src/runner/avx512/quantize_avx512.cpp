#include "runner/avx512/quantize_avx512.h"

#include <immintrin.h>

#include <cmath>

#include "runner/quantize_path.h"

// AVX-512 F and DQ intrinsics only, and nothing shared with other files. The conversions and
// roundings take their zero-masking forms with every lane kept: GCC 12 warns about the
// undefined pass-through operand of the plain forms once they are inlined.
//
// The rule is applied in the order that needs no special cases: NaN becomes 0, the value is
// clamped to [-128 - z, 127 - z] (integers, so clamping before the rounding gives what
// saturating after it would), rounded, and z added; the sum is then an integer in [-128, 127].
// Truncation works on floats, 16 lanes at a time: every bound is exact in single precision for
// the zero points it is chosen for. The division works on doubles, as the rule divides.

namespace ostrelrt {

namespace {

constexpr __mmask8 kAll8 = 0xFF;
constexpr __mmask16 kAll16 = 0xFFFF;

// 16 bytes of the int32 lanes of two halves.
inline void storeBytes(int8_t* dst, __m256i low, __m256i high) {
    const __m512i all = _mm512_maskz_inserti64x4(kAll8, _mm512_castsi256_si512(low), high, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm512_maskz_cvtepi32_epi8(kAll16, all));
}

// Rounded half away from zero: truncated, then one step outwards where the part cut off is a
// half or more (it is exact: q - trunc(q) never rounds).
inline __m512d roundHalfAway(__m512d q) {
    const __m512d t = _mm512_maskz_roundscale_pd(kAll8, q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m512d cut = _mm512_andnot_pd(_mm512_set1_pd(-0.0), _mm512_sub_pd(q, t));
    const __mmask8 up = _mm512_cmp_pd_mask(cut, _mm512_set1_pd(0.5), _CMP_GE_OQ);
    const __m512d one = _mm512_or_pd(_mm512_set1_pd(1.0), _mm512_and_pd(q, _mm512_set1_pd(-0.0)));
    return _mm512_mask_add_pd(t, up, t, one);
}

// x / s through the reciprocal in single precision: p = x * (float)(1 / s) lies within
// |p| * 2^-23 of the quotient when 2^-100 <= 1 / s <= 2^100, so both round alike unless a half
// lies within that distance of p; such a block divides in double after all. From |z| + 256 on
// both saturate alike, and up to 2^16 zero points keep every bound exact in a float.
//
// p rounded to the nearest integer; away from halves that is what rounding half away from zero
// gives. `near` marks the lanes within |p| * 2^-21 of a half, below `limit`.
inline __m512 roundAwayFromHalves(__m512 p, __mmask16& near, __m512 limit) {
    const __m512 sign = _mm512_set1_ps(-0.0f);
    const __m512 n = _mm512_maskz_roundscale_ps(kAll16, p, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 fromInteger = _mm512_andnot_ps(sign, _mm512_sub_ps(p, n));
    const __m512 size = _mm512_andnot_ps(sign, p);
    const __m512 reach = _mm512_fnmadd_ps(size, _mm512_set1_ps(0x1p-21f), _mm512_set1_ps(0.5f));
    near = _mm512_cmp_ps_mask(fromInteger, reach, _CMP_GE_OQ) & _mm512_cmp_ps_mask(size, limit, _CMP_LT_OQ);
    return n;
}

__m256i divideHalf(__m256 x, __m512d scale, __m512d lo, __m512d hi, __m512d z);

void multiply(const float* src, int8_t* dst, std::size_t blocks, double scale, int zeroPoint) {
    const __m512 reciprocal = _mm512_set1_ps(static_cast<float>(1.0 / scale));
    const __m512 limit = _mm512_set1_ps(static_cast<float>(std::abs(zeroPoint) + 256));
    const __m512 z = _mm512_set1_ps(static_cast<float>(zeroPoint));
    const __m512 lo = _mm512_set1_ps(static_cast<float>(-128 - zeroPoint));
    const __m512 hi = _mm512_set1_ps(static_cast<float>(127 - zeroPoint));
    const __m512d sd = _mm512_set1_pd(scale), zd = _mm512_set1_pd(zeroPoint);
    const __m512d lod = _mm512_set1_pd(-128.0 - zeroPoint), hid = _mm512_set1_pd(127.0 - zeroPoint);
    for (std::size_t b = 0; b < blocks; ++b, src += 16, dst += 16) {
        const __m512 x = _mm512_loadu_ps(src);
        __mmask16 near = 0;
        __m512 r = roundAwayFromHalves(_mm512_mul_ps(x, reciprocal), near, limit);
        if (near != 0) {
            storeBytes(dst, divideHalf(_mm256_loadu_ps(src), sd, lod, hid, zd),
                       divideHalf(_mm256_loadu_ps(src + 8), sd, lod, hid, zd));
            continue;
        }
        r = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(r, r, _CMP_ORD_Q), r);
        r = _mm512_maskz_min_ps(kAll16, _mm512_maskz_max_ps(kAll16, r, lo), hi);
        r = _mm512_add_ps(r, z);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                         _mm512_maskz_cvtepi32_epi8(kAll16, _mm512_maskz_cvttps_epi32(kAll16, r)));
    }
}

__m256i divideHalf(__m256 x, __m512d scale, __m512d lo, __m512d hi, __m512d z) {
    __m512d q = _mm512_div_pd(_mm512_maskz_cvtps_pd(kAll8, x), scale);
    q = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(q, q, _CMP_ORD_Q), q);
    q = _mm512_maskz_min_pd(kAll8, _mm512_maskz_max_pd(kAll8, q, lo), hi);
    return _mm512_maskz_cvttpd_epi32(kAll8, _mm512_add_pd(roundHalfAway(q), z));
}

void divide(const float* src, int8_t* dst, std::size_t blocks, double scale, int zeroPoint) {
    const __m512d s = _mm512_set1_pd(scale), z = _mm512_set1_pd(zeroPoint);
    const __m512d lo = _mm512_set1_pd(-128.0 - zeroPoint), hi = _mm512_set1_pd(127.0 - zeroPoint);
    for (std::size_t b = 0; b < blocks; ++b, src += 16, dst += 16) {
        const __m256 low = _mm256_loadu_ps(src);
        const __m256 high = _mm256_loadu_ps(src + 8);
        storeBytes(dst, divideHalf(low, s, lo, hi, z), divideHalf(high, s, lo, hi, z));
    }
}

// The truncating rule in single precision, for zero points whose bounds floats hold exactly.
void truncateFloat(const float* src, int8_t* dst, std::size_t blocks, int zeroPoint) {
    const __m512 z = _mm512_set1_ps(static_cast<float>(zeroPoint));
    const __m512 lo = _mm512_set1_ps(static_cast<float>(-128 - zeroPoint));
    const __m512 hi = _mm512_set1_ps(static_cast<float>(127 - zeroPoint));
    for (std::size_t b = 0; b < blocks; ++b, src += 16, dst += 16) {
        __m512 q = _mm512_loadu_ps(src);
        q = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(q, q, _CMP_ORD_Q), q);
        q = _mm512_maskz_min_ps(kAll16, _mm512_maskz_max_ps(kAll16, q, lo), hi);
        q = _mm512_add_ps(_mm512_maskz_roundscale_ps(kAll16, q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), z);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                         _mm512_maskz_cvtepi32_epi8(kAll16, _mm512_maskz_cvttps_epi32(kAll16, q)));
    }
}

inline __m256i truncateHalf(__m256 x, __m512d lo, __m512d hi, __m512d z) {
    __m512d q = _mm512_maskz_cvtps_pd(kAll8, x);
    q = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(q, q, _CMP_ORD_Q), q);
    q = _mm512_maskz_min_pd(kAll8, _mm512_maskz_max_pd(kAll8, q, lo), hi);
    q = _mm512_maskz_roundscale_pd(kAll8, q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    return _mm512_maskz_cvttpd_epi32(kAll8, _mm512_add_pd(q, z));
}

void truncateDouble(const float* src, int8_t* dst, std::size_t blocks, int zeroPoint) {
    const __m512d z = _mm512_set1_pd(zeroPoint);
    const __m512d lo = _mm512_set1_pd(-128.0 - zeroPoint), hi = _mm512_set1_pd(127.0 - zeroPoint);
    for (std::size_t b = 0; b < blocks; ++b, src += 16, dst += 16) {
        const __m256 low = _mm256_loadu_ps(src);
        const __m256 high = _mm256_loadu_ps(src + 8);
        storeBytes(dst, truncateHalf(low, lo, hi, z), truncateHalf(high, lo, hi, z));
    }
}

}  // namespace

void quantizeToInt8Avx512(const float* src, int8_t* dst, std::size_t blocks, double scale, int zeroPoint) {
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
