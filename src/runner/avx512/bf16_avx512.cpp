#include "runner/avx512/bf16_avx512.h"

#include <immintrin.h>

// GCC 12 takes the deliberately undefined pass-through operands inside its own AVX-512
// intrinsics for uninitialised values once they are inlined; later releases do not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// AVX-512 F and BW intrinsics only, and nothing shared with other files (no templates, no
// inline helpers with external linkage), so no code of this file can stand in for code that
// runs on older processors.
//
// Per 32 values: two unaligned 16-lane loads, the rule on 32-bit lanes, then one two-source
// word permute that keeps the upper half of every lane (the shift right by 16 and the
// narrowing in one step), and one 64-byte store: a whole cache line, which the non-temporal
// store writes without reading it first.

namespace ostrelrt {
namespace {

// Sixteen blocks ahead: nearer prefetches arrive too late to hide the memory latency of one
// core streaming from memory (measured: 256 and 1024 bytes ahead gain little over none, 4 KiB
// and 8 KiB about the same).
constexpr int kPrefetchBytes = 4096;

__m512i upperHalvesIndex() {
    return _mm512_set_epi16(63, 61, 59, 57, 55, 53, 51, 49, 47, 45, 43, 41, 39, 37, 35, 33,  //
                            31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
}

__attribute__((always_inline)) inline void prefetchAhead(const float* src) {
    const char* ahead = reinterpret_cast<const char*>(src) + kPrefetchBytes;
    _mm_prefetch(ahead, _MM_HINT_T0);
    _mm_prefetch(ahead + 64, _MM_HINT_T0);
    _mm_prefetch(ahead + 128, _MM_HINT_T0);
    _mm_prefetch(ahead + 192, _MM_HINT_T0);
}

// x + 0x7FFF + bit 16 of x, clamped to 0xFF7F0000. The clamp precedes the shift here; both
// bounds have zero low halves, so it equals the scalar rule's shift-then-clamp.
__attribute__((always_inline)) inline __m512i roundNearestEven(const float* src) {
    const __m512i x = _mm512_loadu_si512(src);
    const __mmask16 odd = _mm512_test_epi32_mask(x, _mm512_set1_epi32(0x10000));
    __m512i y = _mm512_add_epi32(x, _mm512_set1_epi32(0x7FFF));
    y = _mm512_mask_add_epi32(y, odd, y, _mm512_set1_epi32(1));
    return _mm512_min_epu32(y, _mm512_set1_epi32(static_cast<int>(0xFF7F0000u)));
}

__attribute__((always_inline)) inline __m512i truncate(const float* src) {
    return _mm512_min_epu32(_mm512_loadu_si512(src), _mm512_set1_epi32(static_cast<int>(0xFF000000u)));
}

__attribute__((always_inline)) inline void store(uint16_t* dst, __m512i value, bool streaming) {
    if (streaming) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(dst), value);
    } else {
        _mm512_store_si512(reinterpret_cast<__m512i*>(dst), value);
    }
}

// The loops, inlined once per store kind. Streamed conversions read from memory, where the
// prefetch hides the latency; cached ones read from the caches, where the hardware prefetchers
// keep up alone and extra prefetches only take load slots.
__attribute__((always_inline)) inline void roundBlocks(const float* src, uint16_t* dst, std::size_t blocks,
                                                       bool streaming) {
    const __m512i upper = upperHalvesIndex();
    for (std::size_t b = 0; b < blocks; ++b, src += 64, dst += 64) {
        if (streaming) prefetchAhead(src);
        const __m512i r0 = roundNearestEven(src);
        const __m512i r1 = roundNearestEven(src + 16);
        const __m512i r2 = roundNearestEven(src + 32);
        const __m512i r3 = roundNearestEven(src + 48);
        store(dst, _mm512_permutex2var_epi16(r0, upper, r1), streaming);
        store(dst + 32, _mm512_permutex2var_epi16(r2, upper, r3), streaming);
    }
}

__attribute__((always_inline)) inline void truncateBlocks(const float* src, uint16_t* dst, std::size_t blocks,
                                                          bool streaming) {
    const __m512i upper = upperHalvesIndex();
    for (std::size_t b = 0; b < blocks; ++b, src += 64, dst += 64) {
        if (streaming) prefetchAhead(src);
        const __m512i r0 = truncate(src);
        const __m512i r1 = truncate(src + 16);
        const __m512i r2 = truncate(src + 32);
        const __m512i r3 = truncate(src + 48);
        store(dst, _mm512_permutex2var_epi16(r0, upper, r1), streaming);
        store(dst + 32, _mm512_permutex2var_epi16(r2, upper, r3), streaming);
    }
}

}  // namespace

void floatToBf16RoundNearestEvenAvx512(const float* src, uint16_t* dst, std::size_t blocks, bool streaming) {
    if (streaming) {
        roundBlocks(src, dst, blocks, true);
    } else {
        roundBlocks(src, dst, blocks, false);
    }
}

void floatToBf16TruncateAvx512(const float* src, uint16_t* dst, std::size_t blocks, bool streaming) {
    if (streaming) {
        truncateBlocks(src, dst, blocks, true);
    } else {
        truncateBlocks(src, dst, blocks, false);
    }
}

}  // namespace ostrelrt
