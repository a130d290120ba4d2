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
}  // namespace

uint32_t expandRow3to4Vbmi(const uint8_t* src, uint8_t* dst, uint32_t pixels, std::size_t srcAvail) {
    const __m256i index = _mm256_load_si256(reinterpret_cast<const __m256i*>(kExpand3to4Index));
    const uint32_t steps = pixels / 8;
    for (std::size_t s = 0; s < steps; ++s) {
        const uint8_t* p = src + s * 24;
        // A step consumes 24 bytes but loads 32; at the end of the source only six words.
        const __m256i v = srcAvail - s * 24 >= 32
                              ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
                              : _mm256_maskz_loadu_epi32(0x3F, p);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + s * 32),
                            _mm256_maskz_permutexvar_epi8(kExpand3to4Keep, index, v));
    }
    return steps * 8;
}

}  // namespace ostrelrt
