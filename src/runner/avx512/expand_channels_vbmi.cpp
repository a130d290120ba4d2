// Byte-permute kernel of the 3-to-4 channel expansion (AVX-512 VBMI, 256-bit lanes).

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "runner/expand_channels_kernels.h"

namespace ostrelrt {

namespace {

// Pixel p of a step takes source bytes 3p..3p+2; the fourth byte of each pixel is zeroed by
// the mask, so its index does not matter.
alignas(32) const uint8_t kExpand3to4Index[32] = {0,  1,  2,  0, 3,  4,  5,  0, 6,  7,  8,  0, 9,  10, 11, 0,
                                                  12, 13, 14, 0, 15, 16, 17, 0, 18, 19, 20, 0, 21, 22, 23, 0};
constexpr __mmask32 kExpand3to4Keep = 0x77777777u;

inline __m256i expand(__m256i v, __m256i index) { return _mm256_maskz_permutexvar_epi8(kExpand3to4Keep, index, v); }

}  // namespace

uint32_t expandRow3to4Vbmi(const uint8_t* src, uint8_t* dst, uint32_t pixels, std::size_t srcAvail) {
    const __m256i index = _mm256_load_si256(reinterpret_cast<const __m256i*>(kExpand3to4Index));
    const std::size_t steps = pixels / 8;
    // A step consumes 24 bytes but loads 32: the steps whose whole load lies in the source.
    std::size_t fullSteps = srcAvail >= 32 ? (srcAvail - 32) / 24 + 1 : 0;
    if (fullSteps > steps) fullSteps = steps;
    std::size_t s = 0;
    for (; s + 4 <= fullSteps; s += 4) {
        const uint8_t* p = src + s * 24;
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 24));
        const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 48));
        const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 72));
        __m256i* q = reinterpret_cast<__m256i*>(dst + s * 32);
        _mm256_storeu_si256(q + 0, expand(v0, index));
        _mm256_storeu_si256(q + 1, expand(v1, index));
        _mm256_storeu_si256(q + 2, expand(v2, index));
        _mm256_storeu_si256(q + 3, expand(v3, index));
    }
    for (; s < fullSteps; ++s) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + s * 24));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + s * 32), expand(v, index));
    }
    // At the end of the source only the six words a step consumes.
    for (; s < steps; ++s) {
        const __m256i v = _mm256_maskz_loadu_epi32(0x3F, src + s * 24);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + s * 32), expand(v, index));
    }
    return static_cast<uint32_t>(steps * 8);
}

}  // namespace ostrelrt
