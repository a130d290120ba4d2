/*
 * Combines two byte arrays element by element, as saturating int8 sums or as bf16 sums and
 * products computed in float. Control enters through combine_elements, which offers the work to
 * the AVX2 path and runs the portable loop when that path returns false. The AVX2 loop for bf16
 * takes blocks of sixteen and hands the remainder to the same scalar loop the portable path uses,
 * so the two must agree bit for bit on rounding and on which NaN survives. The one piece of shared
 * state is the cached answer about the processor.
 */
#include "element_ops.h"

#include <algorithm>
#include <cstring>

#include "bf16.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Says only that the variant can be compiled. The target attributes enable AVX2 for single
// functions, and whether they may run is asked at run time.
#define VEXA_HAS_AVX2_VARIANT 1
#endif

namespace vexa::detail {
namespace {

// With the sign cleared, infinity is 0x7F80 and anything above it is a NaN; 0x0040 is the top
// mantissa bit, which marks a NaN as quiet.
constexpr uint16_t kMagnitude16 = 0x7FFF, kInfinity16 = 0x7F80, kQuiet16 = 0x0040;

inline bool isNan(uint16_t value) { return (value & kMagnitude16) > kInfinity16; }

// Any op other than add_bf16 multiplies, so add_i8 must not be used as the template argument.
template <element_op Op>
inline float apply(float x, float y) {
    return Op == element_op::add_bf16 ? x + y : x * y;
}

// An operand's NaN is chosen explicitly: the processor keeps its first operand's, but the
// compiler may swap the operands of an add or multiply.
template <element_op Op>
inline uint16_t combineOne(uint16_t x, uint16_t y) {
    // The sign and payload stay: 0x7F81 becomes 0x7FC1, whatever y holds.
    if (isNan(x)) return static_cast<uint16_t>(x | kQuiet16);
    if (isNan(y)) return static_cast<uint16_t>(y | kQuiet16);
    return float_to_bf16(apply<Op>(bf16_to_float(x), bf16_to_float(y)));
}

template <element_op Op>
void combineBf16(const uint8_t* a, const uint8_t* b, uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        uint16_t x, y;
        // Both elements are loaded before the result is stored, which is what lets `out` coincide
        // with a source. memcpy also spares the byte pointers any alignment requirement.
        std::memcpy(&x, a + 2 * i, 2);
        std::memcpy(&y, b + 2 * i, 2);
        const uint16_t r = combineOne<Op>(x, y);
        std::memcpy(out + 2 * i, &r, 2);
    }
}

// Vectorised by the compiler on any processor.
void addSaturatingI8(const uint8_t* a, const uint8_t* b, uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // The int sum cannot wrap before the clamp: 100 + 100 is 200 and is stored as 127.
        const int sum = static_cast<int8_t>(a[i]) + static_cast<int8_t>(b[i]);
        out[i] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(sum, -128, 127)));
    }
}

#ifdef VEXA_HAS_AVX2_VARIANT

// float_to_bf16 on eight lanes: round to nearest even on the bit pattern, a NaN quieted.
__attribute__((target("avx2"))) inline __m256i narrowAvx2(__m256 value) {
    const __m256i x = _mm256_castps_si256(value);
    // The lowest bit that survives the shift decides ties: 0x3F808000 becomes 0x3F80FFFF and
    // narrows to 0x3F80, while 0x3F818000 becomes 0x3F820000 and narrows to 0x3F82.
    const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(x, 16), _mm256_set1_epi32(1));
    const __m256i rounded = _mm256_add_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(0x7FFF)), lsb);
    const __m256i nan =
        _mm256_cmpgt_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x7FFFFFFF)), _mm256_set1_epi32(0x7F800000));
    const __m256i quiet = _mm256_or_si256(x, _mm256_set1_epi32(0x00400000));
    // NaNs bypass the rounding because its carry could leave the mantissa: 0x7FFFFFFF would narrow
    // to 0x8000, a negative zero. The logical shift keeps each lane within 0xFFFF, so the later
    // unsigned pack never saturates.
    return _mm256_srli_epi32(_mm256_blendv_epi8(rounded, quiet, nan), 16);
}

// `result` where `operand` is no NaN, the quieted operand where it is.
__attribute__((target("avx2"))) inline __m256i keepNanAvx2(__m256i result, __m256i operand) {
    // The compare is signed, which works because the mask has cleared the sign bit.
    const __m256i nan =
        _mm256_cmpgt_epi16(_mm256_and_si256(operand, _mm256_set1_epi16(kMagnitude16)), _mm256_set1_epi16(kInfinity16));
    return _mm256_blendv_epi8(result, _mm256_or_si256(operand, _mm256_set1_epi16(kQuiet16)), nan);
}

template <element_op Op>
__attribute__((target("avx2"))) inline __m256 applyAvx2(__m256 x, __m256 y) {
    return Op == element_op::add_bf16 ? _mm256_add_ps(x, y) : _mm256_mul_ps(x, y);
}

// Sixteen elements a step; interleaving with zero widens each half exactly, and packing the
// halves back restores the order within each 128-bit lane.
template <element_op Op>
__attribute__((target("avx2"))) void combineBf16Avx2(const uint8_t* a, const uint8_t* b, uint8_t* out,
                                                     std::size_t count) {
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * i));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * i));
        const __m256 xLow = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, x));
        const __m256 xHigh = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, x));
        const __m256 yLow = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, y));
        const __m256 yHigh = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, y));
        __m256i r = _mm256_packus_epi32(narrowAvx2(applyAvx2<Op>(xLow, yLow)), narrowAvx2(applyAvx2<Op>(xHigh, yHigh)));
        r = keepNanAvx2(keepNanAvx2(r, y), x);  // the first operand's NaN before the second's
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), r);
    }
    // At most fifteen elements remain: a count of 35 takes two steps and leaves three.
    combineBf16<Op>(a + 2 * i, b + 2 * i, out + 2 * i, count - i);
}

bool processorHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

#endif

}  // namespace

void combine_elements_plain(element_op op, const uint8_t* a, const uint8_t* b, uint8_t* out, std::size_t count) {
    switch (op) {
        case element_op::add_i8:
            return addSaturatingI8(a, b, out, count);
        case element_op::add_bf16:
            return combineBf16<element_op::add_bf16>(a, b, out, count);
        case element_op::mul_bf16:
            return combineBf16<element_op::mul_bf16>(a, b, out, count);
    }
}

// True means `out` is complete; false means nothing was written and the caller still has the work
// to do.
bool combine_elements_avx2(element_op op, const uint8_t* a, const uint8_t* b, uint8_t* out, std::size_t count) {
#ifdef VEXA_HAS_AVX2_VARIANT
    if (!processorHasAvx2()) return false;
    switch (op) {
        case element_op::add_i8:
            addSaturatingI8(a, b, out, count);
            return true;
        case element_op::add_bf16:
            combineBf16Avx2<element_op::add_bf16>(a, b, out, count);
            return true;
        case element_op::mul_bf16:
            combineBf16Avx2<element_op::mul_bf16>(a, b, out, count);
            return true;
    }
#endif
    (void)op, (void)a, (void)b, (void)out, (void)count;
    return false;
}

void combine_elements(element_op op, const uint8_t* a, const uint8_t* b, uint8_t* out, std::size_t count) {
    if (!combine_elements_avx2(op, a, b, out, count)) combine_elements_plain(op, a, b, out, count);
}

}  // namespace vexa::detail
