#include "runner/avx512/transpose_planes_avx512.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

// AVX-512 F and BW intrinsics only, and nothing shared with other files. The dword and qword
// unpacks take their zero-masking forms with every lane kept: GCC 12
// warns about the undefined pass-through operand of the plain forms once they are inlined.
//
// One group of channels at a time (16 of 8-bit or 8 of 16-bit values, 16 bytes a pixel): one
// load per plane of the group, an in-lane transposition by unpacking registers 1, 2, 4 (and 8)
// apart at twice the width each round, after which lane L of register k holds the group of
// pixel k of the lane's 16 (or 8), and one masked store per pixel that writes that lane only
// (and only the channels the pixel has; masked-off bytes are neither written nor faulted on). Planes past the valid
// ones load as zero.

namespace ostrelrt {

namespace {

constexpr __mmask16 kAll16 = 0xFFFF;
// A block is laid out in a tile that stays in the first-level cache, then written out whole.
constexpr std::size_t kTileBytes = 8192;
// Each plane is one stream of its own, too many for the processor's prefetchers to follow:
// the loads fetch their lines this many bytes ahead.
constexpr int kAhead = 512;

// Where a register's store starts so that byte `offset` of it lands at `at`; it may lie before
// the destination, whose bytes there the store's mask leaves alone.
inline void* registerStart(void* at, int offset) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) - uintptr_t(offset));
}

// A finished tile to the destination, with non-temporal stores where it is 64-byte aligned
// (the destination is written once and handed on, not read back).
inline void streamOut(void* target, const void* tile, std::size_t bytes) {
    if (reinterpret_cast<uintptr_t>(target) % 64 != 0 || bytes % 64 != 0) {
        std::memcpy(target, tile, bytes);
        return;
    }
    auto* to = static_cast<__m512i*>(target);
    const auto* from = static_cast<const __m512i*>(tile);
    for (std::size_t i = 0; i < bytes / 64; ++i) _mm512_stream_si512(to + i, _mm512_load_si512(from + i));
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

// One register from each of planes first .. first + count - 1 of a block, zero past `valid`,
// prefetching each plane a little ahead.
template <class T>
inline void loadPlanes(const T* block, std::size_t planeStride, std::size_t first, std::size_t valid, int count,
                       __m512i* r) {
    for (int i = 0; i < count; ++i) {
        const std::size_t c = first + std::size_t(i);
        r[i] = c < valid ? _mm512_loadu_si512(block + c * planeStride) : _mm512_setzero_si512();
        if (c < valid) _mm_prefetch(reinterpret_cast<const char*>(block + c * planeStride) + kAhead, _MM_HINT_T0);
    }
}

}  // namespace

void transposePlanesAvx512(const uint8_t* src, std::size_t planeStride, std::size_t valid, std::size_t extent,
                           uint8_t* dst, std::size_t blocks) {
    constexpr int kGroup = 16;
    alignas(64) uint8_t tile[kTileBytes];
    const std::size_t blockBytes = kTransposeBlockPixels8 * extent;
    for (std::size_t b = 0; b < blocks; ++b) {
        const uint8_t* block = src + b * kTransposeBlockPixels8;
        uint8_t* const target = dst + b * blockBytes;
        uint8_t* const out = blockBytes <= kTileBytes ? tile : target;
        for (std::size_t first = 0; first < extent; first += kGroup) {
            __m512i r[kGroup], t[kGroup];
            loadPlanes(block, planeStride, first, valid, kGroup, r);
            // Pairs (0, 1), (2, 3), ...: each result holds 8 pixels of 2 channels.
            unpackRound<8>(r, t, kGroup, 1);
            unpackRound<16>(t, r, kGroup, 2);
            unpackRound<32>(r, t, kGroup, 4);
            unpackRound<64>(t, r, kGroup, 8);
            const std::size_t left = extent - first;
            const uint64_t keep = left >= 16 ? 0xFFFFu : (uint64_t{1} << left) - 1;
            for (int k = 0; k < kGroup; ++k) {
                for (int lane = 0; lane < 4; ++lane) {
                    // The whole register, lane `lane` kept: the bytes masked off are not touched.
                    uint8_t* at = out + (std::size_t(lane) * 16 + std::size_t(k)) * extent + first;
                    _mm512_mask_storeu_epi8(registerStart(at, lane * 16), __mmask64(keep << (lane * 16)), r[k]);
                }
            }
        }
        if (out != target) streamOut(target, out, blockBytes);
    }
    _mm_sfence();
}

void transposePlanesAvx512(const uint16_t* src, std::size_t planeStride, std::size_t valid, std::size_t extent,
                           uint16_t* dst, std::size_t blocks) {
    constexpr int kGroup = 8;
    alignas(64) uint16_t tile[kTileBytes / 2];
    const std::size_t blockBytes = kTransposeBlockPixels16 * extent * 2;
    for (std::size_t b = 0; b < blocks; ++b) {
        const uint16_t* block = src + b * kTransposeBlockPixels16;
        uint16_t* const target = dst + b * kTransposeBlockPixels16 * extent;
        uint16_t* const out = blockBytes <= kTileBytes ? tile : target;
        for (std::size_t first = 0; first < extent; first += kGroup) {
            __m512i r[kGroup], t[kGroup];
            loadPlanes(block, planeStride, first, valid, kGroup, r);
            unpackRound<16>(r, t, kGroup, 1);
            unpackRound<32>(t, r, kGroup, 2);
            unpackRound<64>(r, t, kGroup, 4);
            const std::size_t left = extent - first;
            const uint32_t keep = left >= 8 ? 0xFFu : (1u << left) - 1;
            for (int k = 0; k < kGroup; ++k) {
                for (int lane = 0; lane < 4; ++lane) {
                    uint16_t* at = out + (std::size_t(lane) * 8 + std::size_t(k)) * extent + first;
                    _mm512_mask_storeu_epi16(registerStart(at, lane * 16), __mmask32(keep << (lane * 8)), t[k]);
                }
            }
        }
        if (out != target) streamOut(target, out, blockBytes);
    }
    _mm_sfence();
}

}  // namespace ostrelrt
