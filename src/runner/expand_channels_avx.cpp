// 16-byte shuffle kernels of the channel expansion. They are built for plain AVX through
// function attributes, not with the AVX-512 flags of avx512/: padding dispatches them on the
// AVX flag alone, so they must run on a processor without AVX-512.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "runner/expand_channels_kernels.h"

#define OSTREL_TARGET_AVX __attribute__((target("avx")))

namespace ostrelrt {

OSTREL_TARGET_AVX uint32_t expandRow1to4Avx(const uint8_t* src, uint8_t* dst, uint32_t pixels) {
    const char z = static_cast<char>(0xFF);
    const __m128i m0 = _mm_setr_epi8(0, z, z, z, 1, z, z, z, 2, z, z, z, 3, z, z, z);
    const __m128i m1 = _mm_setr_epi8(4, z, z, z, 5, z, z, z, 6, z, z, z, 7, z, z, z);
    const __m128i m2 = _mm_setr_epi8(8, z, z, z, 9, z, z, z, 10, z, z, z, 11, z, z, z);
    const __m128i m3 = _mm_setr_epi8(12, z, z, z, 13, z, z, z, 14, z, z, z, 15, z, z, z);
    const uint32_t steps = pixels / 16;
    for (std::size_t s = 0; s < steps; ++s) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + s * 16));
        __m128i* out = reinterpret_cast<__m128i*>(dst + s * 64);
        _mm_storeu_si128(out + 0, _mm_shuffle_epi8(v, m0));
        _mm_storeu_si128(out + 1, _mm_shuffle_epi8(v, m1));
        _mm_storeu_si128(out + 2, _mm_shuffle_epi8(v, m2));
        _mm_storeu_si128(out + 3, _mm_shuffle_epi8(v, m3));
    }
    return steps * 16;
}

OSTREL_TARGET_AVX uint32_t expandRow2to4Avx(const uint8_t* src, uint8_t* dst, uint32_t pixels) {
    const char z = static_cast<char>(0xFF);
    const __m128i m0 = _mm_setr_epi8(0, 1, z, z, 2, 3, z, z, 4, 5, z, z, 6, 7, z, z);
    const __m128i m1 = _mm_setr_epi8(8, 9, z, z, 10, 11, z, z, 12, 13, z, z, 14, 15, z, z);
    const uint32_t steps = pixels / 8;
    for (std::size_t s = 0; s < steps; ++s) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + s * 16));
        __m128i* out = reinterpret_cast<__m128i*>(dst + s * 32);
        _mm_storeu_si128(out + 0, _mm_shuffle_epi8(v, m0));
        _mm_storeu_si128(out + 1, _mm_shuffle_epi8(v, m1));
    }
    return steps * 8;
}

OSTREL_TARGET_AVX uint32_t expandRow3to4Avx(const uint8_t* src, uint8_t* dst, uint32_t pixels, std::size_t srcAvail) {
    const char z = static_cast<char>(0xFF);
    const __m128i m = _mm_setr_epi8(0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11, z);
    // A step consumes 12 bytes but loads 16; near the end of the source only the three words
    // it consumes are loaded (masked loads do not fault on the lanes they skip).
    const __m128i lastWords = _mm_setr_epi32(-1, -1, -1, 0);
    const uint32_t steps = pixels / 4;
    for (std::size_t s = 0; s < steps; ++s) {
        const uint8_t* p = src + s * 12;
        const __m128i v = srcAvail - s * 12 >= 16
                              ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                              : _mm_castps_si128(_mm_maskload_ps(reinterpret_cast<const float*>(p), lastWords));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + s * 16), _mm_shuffle_epi8(v, m));
    }
    return steps * 4;
}

}  // namespace ostrelrt
