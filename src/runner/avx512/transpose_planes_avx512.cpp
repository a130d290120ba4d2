#include "runner/avx512/transpose_planes_avx512.h"

#include <immintrin.h>

// AVX-512 F and BW intrinsics only, and nothing shared with other files. The dword and qword
// unpacks and the lane extracts take their zero-masking forms with every lane kept: GCC 12
// warns about the undefined pass-through operand of the plain forms once they are inlined.
//
// One group of channels at a time (16 of 8-bit or 8 of 16-bit values, 16 bytes a pixel): one
// load per plane of the group, an in-lane transposition by unpacking registers 1, 2, 4 (and 8)
// apart at twice the width each round, after which lane L of register k holds the group of
// pixel k of the lane's 16 (or 8), and one 16-byte store per pixel, masked where the group
// reaches past the pixel's channels. Planes past the valid ones load as zero.

namespace ostrelrt {

namespace {

constexpr __mmask16 kAll16 = 0xFFFF;

// Lane `lane` of v (0 to 3).
inline __m128i laneOf(__m512i v, int lane) {
    switch (lane) {
        case 0:
            return _mm512_castsi512_si128(v);
        case 1:
            return _mm512_maskz_extracti32x4_epi32(0xF, v, 1);
        case 2:
            return _mm512_maskz_extracti32x4_epi32(0xF, v, 2);
        default:
            return _mm512_maskz_extracti32x4_epi32(0xF, v, 3);
    }
}

// Unpacks registers 2i and 2i + 1 of `in` (the pair `step` apart within each block of 2 * step)
// into `out`, at element width `Bits`.
template <int Bits>
inline void unpackRound(const __m512i* in, __m512i* out, int count, int step) {
    for (int base = 0; base < count; base += 2 * step) {
        for (int i = 0; i < step; ++i) {
            const __m512i a = in[base + i], b = in[base + i + step];
            __m512i lo, hi;
            if constexpr (Bits == 8) {
                lo = _mm512_unpacklo_epi8(a, b);
                hi = _mm512_unpackhi_epi8(a, b);
            } else if constexpr (Bits == 16) {
                lo = _mm512_unpacklo_epi16(a, b);
                hi = _mm512_unpackhi_epi16(a, b);
            } else if constexpr (Bits == 32) {
                lo = _mm512_maskz_unpacklo_epi32(kAll16, a, b);
                hi = _mm512_maskz_unpackhi_epi32(kAll16, a, b);
            } else {
                lo = _mm512_maskz_unpacklo_epi64(0xFF, a, b);
                hi = _mm512_maskz_unpackhi_epi64(0xFF, a, b);
            }
            out[base + 2 * i] = lo;
            out[base + 2 * i + 1] = hi;
        }
    }
}

}  // namespace

void transposePlanesAvx512(const uint8_t* src, std::size_t planeStride, std::size_t valid, std::size_t extent,
                           uint8_t* dst, std::size_t blocks) {
    constexpr int kGroup = 16;
    for (std::size_t b = 0; b < blocks; ++b) {
        const uint8_t* block = src + b * kTransposeBlockPixels8;
        uint8_t* out = dst + b * kTransposeBlockPixels8 * extent;
        for (std::size_t first = 0; first < extent; first += kGroup) {
            __m512i r[kGroup], t[kGroup];
            for (int i = 0; i < kGroup; ++i) {
                const std::size_t c = first + std::size_t(i);
                r[i] = c < valid ? _mm512_loadu_si512(block + c * planeStride) : _mm512_setzero_si512();
            }
            // Pairs (0, 1), (2, 3), ...: each result holds 8 pixels of 2 channels.
            unpackRound<8>(r, t, kGroup, 1);
            unpackRound<16>(t, r, kGroup, 2);
            unpackRound<32>(r, t, kGroup, 4);
            unpackRound<64>(t, r, kGroup, 8);
            const std::size_t left = extent - first;
            const __mmask16 keep = left >= 16 ? kAll16 : __mmask16((1u << left) - 1);
            for (int k = 0; k < kGroup; ++k) {
                for (int lane = 0; lane < 4; ++lane) {
                    uint8_t* at = out + (std::size_t(lane) * 16 + std::size_t(k)) * extent + first;
                    _mm_mask_storeu_epi8(at, keep, laneOf(r[k], lane));
                }
            }
        }
    }
}

void transposePlanesAvx512(const uint16_t* src, std::size_t planeStride, std::size_t valid, std::size_t extent,
                           uint16_t* dst, std::size_t blocks) {
    constexpr int kGroup = 8;
    for (std::size_t b = 0; b < blocks; ++b) {
        const uint16_t* block = src + b * kTransposeBlockPixels16;
        uint16_t* out = dst + b * kTransposeBlockPixels16 * extent;
        for (std::size_t first = 0; first < extent; first += kGroup) {
            __m512i r[kGroup], t[kGroup];
            for (int i = 0; i < kGroup; ++i) {
                const std::size_t c = first + std::size_t(i);
                r[i] = c < valid ? _mm512_loadu_si512(block + c * planeStride) : _mm512_setzero_si512();
            }
            unpackRound<16>(r, t, kGroup, 1);
            unpackRound<32>(t, r, kGroup, 2);
            unpackRound<64>(r, t, kGroup, 4);
            const std::size_t left = extent - first;
            const __mmask8 keep = left >= 8 ? __mmask8(0xFF) : __mmask8((1u << left) - 1);
            for (int k = 0; k < kGroup; ++k) {
                for (int lane = 0; lane < 4; ++lane) {
                    uint16_t* at = out + (std::size_t(lane) * 8 + std::size_t(k)) * extent + first;
                    _mm_mask_storeu_epi16(at, keep, laneOf(t[k], lane));
                }
            }
        }
    }
}

}  // namespace ostrelrt
