// Built for AVX2 through function attributes, not with the AVX-512 flags of avx512/: it runs on
// processors without AVX-512.
//
// The scheme of the AVX-512 kernel on 128-bit lanes. A group of G channels (G * element bytes
// of 4, 8 or 16 a pixel) at a time: one 32-byte load per plane of the group, planes past the
// valid ones zero; log2(G) rounds of in-lane unpacks 1, 2, 4 (and 8) registers apart at twice
// the width each round, after which lane L of register k holds pixels L * lanePixels + k * n to
// that + n - 1 (n = 16 / group bytes), each pixel's group in turn. Each pixel's group is then
// stored whole. Where the last group of a pixel is partial, that store runs on into the next
// pixel's first channels: the partial group goes first and the pixels in increasing order, so
// whatever ran on is overwritten by its own value later. Only the store that would run past the
// region the call may write is cut short.

#include "runner/transpose_planes_avx2.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#define OSTREL_TARGET_AVX2 __attribute__((target("avx2")))

namespace ostrelrt {

namespace {

// Blocks are laid out in a tile that stays in the first-level cache, then written out whole.
constexpr std::size_t kTileBytes = 8192;
// Room after a tile for the last pixel's run-on.
constexpr std::size_t kTileSlack = 16;
// Each plane is a stream of its own, too many for the prefetchers to follow: the loads fetch
// their lines this many bytes ahead.
constexpr int kAhead = 512;
// Destinations at least this large are written with non-temporal stores: they would not stay
// in the cache anyway, and the stores skip reading the lines first.
constexpr std::size_t kStreamBytes = std::size_t(4) << 20;

template <int Bits>
OSTREL_TARGET_AVX2 inline __m256i unpackLo(__m256i a, __m256i b) {
    if constexpr (Bits == 8) {
        return _mm256_unpacklo_epi8(a, b);
    } else if constexpr (Bits == 16) {
        return _mm256_unpacklo_epi16(a, b);
    } else if constexpr (Bits == 32) {
        return _mm256_unpacklo_epi32(a, b);
    } else {
        return _mm256_unpacklo_epi64(a, b);
    }
}

template <int Bits>
OSTREL_TARGET_AVX2 inline __m256i unpackHi(__m256i a, __m256i b) {
    if constexpr (Bits == 8) {
        return _mm256_unpackhi_epi8(a, b);
    } else if constexpr (Bits == 16) {
        return _mm256_unpackhi_epi16(a, b);
    } else if constexpr (Bits == 32) {
        return _mm256_unpackhi_epi32(a, b);
    } else {
        return _mm256_unpackhi_epi64(a, b);
    }
}

// One round: registers `Step` apart within each run of 2 * Step unpacked at width `Bits`, the
// pair's low and high halves side by side.
template <int Bits, int Step, int G>
OSTREL_TARGET_AVX2 inline void transposeRounds(__m256i* r) {
    if constexpr (Step < G) {
        __m256i t[G];
        for (int base = 0; base < G; base += 2 * Step) {
            for (int i = 0; i < Step; ++i) {
                t[base + 2 * i] = unpackLo<Bits>(r[base + i], r[base + i + Step]);
                t[base + 2 * i + 1] = unpackHi<Bits>(r[base + i], r[base + i + Step]);
            }
        }
        for (int i = 0; i < G; ++i) r[i] = t[i];
        transposeRounds<Bits * 2, Step * 2, G>(r);
    }
}

// The low `Bytes` bytes of `v` to `at`.
template <int Bytes>
OSTREL_TARGET_AVX2 inline void storeLow(uint8_t* at, __m128i v) {
    if constexpr (Bytes == 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v);
    if constexpr (Bytes == 8) _mm_storel_epi64(reinterpret_cast<__m128i*>(at), v);
    if constexpr (Bytes == 4) _mm_storeu_si32(at, v);
}

// Pixel `i` of a lane of pixels `Bytes` wide, moved to the low bytes.
template <int Bytes>
OSTREL_TARGET_AVX2 inline __m128i pixelOf(__m128i lane, int i) {
    if constexpr (Bytes == 8) {
        return i == 0 ? lane : _mm_unpackhi_epi64(lane, lane);
    } else if constexpr (Bytes == 4) {
        switch (i) {
            case 0:
                return lane;
            case 1:
                return _mm_srli_si128(lane, 4);
            case 2:
                return _mm_srli_si128(lane, 8);
            default:
                return _mm_srli_si128(lane, 12);
        }
    } else {
        return lane;
    }
}

// Where the stores of a group go: pixel rows `row` bytes apart from `out` (the group's first
// channel in the first pixel), of which the group has `bytes`; nothing at or past `limit`.
struct GroupTarget {
    uint8_t* out;
    std::size_t row, bytes;
    const uint8_t* limit;
};

// The n pixels of one lane, starting at pixel `first`.
template <int Bytes>
OSTREL_TARGET_AVX2 inline void storeLane(const GroupTarget& to, std::size_t first, __m128i lane) {
    constexpr int n = 16 / Bytes;
    for (int i = 0; i < n; ++i) {
        uint8_t* at = to.out + (first + std::size_t(i)) * to.row;
        const __m128i v = pixelOf<Bytes>(lane, i);
        if (at + Bytes <= to.limit) {
            storeLow<Bytes>(at, v);
        } else {
            alignas(16) uint8_t last[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(last), v);
            std::memcpy(at, last, to.bytes);
        }
    }
}

// The transposed registers of a group of G channels, `Bytes` a pixel; pixels in increasing
// order.
template <int Bytes, int G>
OSTREL_TARGET_AVX2 inline void storeGroup(const GroupTarget& to, const __m256i* r) {
    constexpr std::size_t n = 16 / Bytes, lanePixels = n * G;
    if (to.row == Bytes) {
        // Whole pixels back to back: each lane is contiguous.
        for (int lane = 0; lane < 2; ++lane) {
            for (int k = 0; k < G; ++k) {
                const __m128i v = lane == 0 ? _mm256_castsi256_si128(r[k]) : _mm256_extracti128_si256(r[k], 1);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to.out + (lane * lanePixels + k * n) * Bytes), v);
            }
        }
        return;
    }
    for (int k = 0; k < G; ++k) storeLane<Bytes>(to, k * n, _mm256_castsi256_si128(r[k]));
    for (int k = 0; k < G; ++k) storeLane<Bytes>(to, lanePixels + k * n, _mm256_extracti128_si256(r[k], 1));
}

struct Planes {
    const uint8_t* src;
    std::size_t stride;  // bytes
    std::size_t valid, extent;
};

// Blocks of 32 bytes of every plane into pixels at `out`, groups of G channels of `Elem` bytes.
template <int Elem, int G>
OSTREL_TARGET_AVX2 void transposeBlocks(const Planes& p, uint8_t* out, const uint8_t* limit, std::size_t blocks) {
    constexpr int kBytes = G * Elem;
    constexpr std::size_t kPixels = 32 / Elem;
    const std::size_t row = p.extent * Elem;
    const std::size_t groups = (p.extent + G - 1) / G;
    for (std::size_t b = 0; b < blocks; ++b) {
        const uint8_t* block = p.src + b * 32;
        uint8_t* const pixels = out + b * kPixels * row;
        for (std::size_t g = groups; g-- > 0;) {
            const std::size_t first = g * G;
            __m256i r[G];
            for (int i = 0; i < G; ++i) {
                const std::size_t c = first + std::size_t(i);
                if (c >= p.valid) {
                    r[i] = _mm256_setzero_si256();
                    continue;
                }
                const uint8_t* at = block + c * p.stride;
                r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
                _mm_prefetch(reinterpret_cast<const char*>(at) + kAhead, _MM_HINT_T0);
            }
            transposeRounds<8 * Elem, 1, G>(r);
            const std::size_t bytes = std::min<std::size_t>(G, p.extent - first) * Elem;
            storeGroup<kBytes, G>({pixels + first * Elem, row, bytes, limit}, r);
        }
    }
}

// The smallest group of 4, 8 or 16 bytes a pixel that holds the pixel, else 16 bytes.
template <int Elem>
OSTREL_TARGET_AVX2 void transposeAny(const Planes& p, uint8_t* out, const uint8_t* limit, std::size_t blocks) {
    const std::size_t row = p.extent * Elem;
    if (row <= 4) return transposeBlocks<Elem, 4 / Elem>(p, out, limit, blocks);
    if (row <= 8) return transposeBlocks<Elem, 8 / Elem>(p, out, limit, blocks);
    transposeBlocks<Elem, 16 / Elem>(p, out, limit, blocks);
}

// A finished tile to the destination, non-temporal where asked and the destination allows.
OSTREL_TARGET_AVX2 void writeOut(uint8_t* target, const uint8_t* tile, std::size_t bytes, bool stream) {
    if (!stream || reinterpret_cast<uintptr_t>(target) % 32 != 0 || bytes % 32 != 0) {
        std::memcpy(target, tile, bytes);
        return;
    }
    auto* to = reinterpret_cast<__m256i*>(target);
    const auto* from = reinterpret_cast<const __m256i*>(tile);
    for (std::size_t i = 0; i < bytes / 32; ++i) _mm256_stream_si256(to + i, _mm256_load_si256(from + i));
}

template <int Elem>
OSTREL_TARGET_AVX2 void transposeTiled(const Planes& p, uint8_t* dst, std::size_t blocks) {
    const std::size_t blockBytes = 32 * p.extent;  // 32 / Elem pixels of extent * Elem bytes
    if (blockBytes > kTileBytes) return transposeAny<Elem>(p, dst, dst + blocks * blockBytes, blocks);
    alignas(32) uint8_t tile[kTileBytes + kTileSlack];
    const std::size_t perTile = kTileBytes / blockBytes;
    const bool stream = blocks * blockBytes >= kStreamBytes;
    for (std::size_t b = 0; b < blocks; b += perTile) {
        const std::size_t n = std::min(perTile, blocks - b);
        transposeAny<Elem>({p.src + b * 32, p.stride, p.valid, p.extent}, tile, tile + sizeof tile, n);
        writeOut(dst + b * blockBytes, tile, n * blockBytes, stream);
    }
    if (stream) _mm_sfence();
}

}  // namespace

void transposePlanesAvx2(const uint8_t* src, std::size_t planeStride, std::size_t valid, std::size_t extent,
                         uint8_t* dst, std::size_t blocks) {
    transposeTiled<1>({src, planeStride, valid, extent}, dst, blocks);
}

void transposePlanesAvx2(const uint16_t* src, std::size_t planeStride, std::size_t valid, std::size_t extent,
                         uint16_t* dst, std::size_t blocks) {
    transposeTiled<2>({reinterpret_cast<const uint8_t*>(src), planeStride * 2, valid, extent},
                      reinterpret_cast<uint8_t*>(dst), blocks);
}

}  // namespace ostrelrt
