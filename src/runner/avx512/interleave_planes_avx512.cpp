#include "runner/avx512/interleave_planes_avx512.h"

#include <immintrin.h>

// AVX-512 F and BW intrinsics only, and nothing shared with other files. The dword and lane
// shuffles take their zero-masking forms with every lane kept: GCC 12 warns about the
// undefined pass-through operand of the plain forms once they are inlined.
//
// Per 32 pixels: one load per plane, word then dword interleaves inside each 128-bit lane
// (which leave lane L holding pixels 8L to 8L+7), then a 4 x 4 transposition of the lanes so
// that each 64-byte store takes eight consecutive pixels.

namespace ostrelrt {

void interleavePlanesTo4x16Avx512(const uint16_t* src, std::size_t planeStride, std::size_t planes, uint16_t* dst,
                                  std::size_t blocks) {
    constexpr __mmask16 kAll16 = 0xFFFF;
    constexpr __mmask8 kAll8 = 0xFF;
    const __m512i zero = _mm512_setzero_si512();
    const uint16_t* p1 = src + planeStride;
    const uint16_t* p2 = p1 + planeStride;
    const uint16_t* p3 = p2 + planeStride;
    for (std::size_t b = 0; b < blocks; ++b, dst += 128) {
        const std::size_t at = b * 32;
        const __m512i c0 = _mm512_loadu_si512(src + at);
        const __m512i c1 = planes > 1 ? _mm512_loadu_si512(p1 + at) : zero;
        const __m512i c2 = planes > 2 ? _mm512_loadu_si512(p2 + at) : zero;
        const __m512i c3 = planes > 3 ? _mm512_loadu_si512(p3 + at) : zero;

        const __m512i ab0 = _mm512_unpacklo_epi16(c0, c1);
        const __m512i ab1 = _mm512_unpackhi_epi16(c0, c1);
        const __m512i cd0 = _mm512_unpacklo_epi16(c2, c3);
        const __m512i cd1 = _mm512_unpackhi_epi16(c2, c3);
        const __m512i q0 = _mm512_maskz_unpacklo_epi32(kAll16, ab0, cd0);  // lane L: pixels 8L, 8L+1
        const __m512i q1 = _mm512_maskz_unpackhi_epi32(kAll16, ab0, cd0);  // 8L+2, 8L+3
        const __m512i q2 = _mm512_maskz_unpacklo_epi32(kAll16, ab1, cd1);  // 8L+4, 8L+5
        const __m512i q3 = _mm512_maskz_unpackhi_epi32(kAll16, ab1, cd1);  // 8L+6, 8L+7

        const __m512i t0 = _mm512_maskz_shuffle_i64x2(kAll8, q0, q1, 0x44);              // q0.0 q0.1 q1.0 q1.1
        const __m512i t1 = _mm512_maskz_shuffle_i64x2(kAll8, q2, q3, 0x44);              // q2.0 q2.1 q3.0 q3.1
        const __m512i t2 = _mm512_maskz_shuffle_i64x2(kAll8, q0, q1, 0xEE);              // q0.2 q0.3 q1.2 q1.3
        const __m512i t3 = _mm512_maskz_shuffle_i64x2(kAll8, q2, q3, 0xEE);              // q2.2 q2.3 q3.2 q3.3
        _mm512_storeu_si512(dst, _mm512_maskz_shuffle_i64x2(kAll8, t0, t1, 0x88));       // pixels 0-7
        _mm512_storeu_si512(dst + 32, _mm512_maskz_shuffle_i64x2(kAll8, t0, t1, 0xDD));  // 8-15
        _mm512_storeu_si512(dst + 64, _mm512_maskz_shuffle_i64x2(kAll8, t2, t3, 0x88));  // 16-23
        _mm512_storeu_si512(dst + 96, _mm512_maskz_shuffle_i64x2(kAll8, t2, t3, 0xDD));  // 24-31
    }
}

}  // namespace ostrelrt
