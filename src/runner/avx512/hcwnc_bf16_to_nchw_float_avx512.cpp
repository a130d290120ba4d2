// Blocked bf16 to NCHW fp32 for one batch: per row of a channel block, 16 pixels at a time are
// transposed by 16-bit two-source permutes (two rounds for blocks of 8, one for blocks of 4)
// into one 16-value run per channel, widened and stored. Loads and stores are masked at the
// end of a row, so nothing outside the kept part of a row is touched.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "runner/copy_region_convert_kernels.h"

namespace ostrelrt {

namespace {

// Blocks of 8: word j of the first round takes channel j / 8 (plus 4 for the high half) of
// pixel j % 8 from a pair of registers holding 8 pixels.
alignas(64) const uint16_t kBlk8Lo[32] = {0, 8,  16, 24, 32, 40, 48, 56, 1, 9,  17, 25, 33, 41, 49, 57,
                                          2, 10, 18, 26, 34, 42, 50, 58, 3, 11, 19, 27, 35, 43, 51, 59};
alignas(64) const uint16_t kBlk8Hi[32] = {4, 12, 20, 28, 36, 44, 52, 60, 5, 13, 21, 29, 37, 45, 53, 61,
                                          6, 14, 22, 30, 38, 46, 54, 62, 7, 15, 23, 31, 39, 47, 55, 63};
// The second round joins pixels 0-7 and 8-15 of two channels, channels 0 and 1 (or 2 and 3)
// of a first-round result, in the order the 16-bit unpacks widen: within each 128-bit lane
// four pixels of the first channel, then the same four of the second.
alignas(64) const uint16_t kJoin01[32] = {0,  1,  2,  3,  8,  9,  10, 11, 4,  5,  6,  7,  12, 13, 14, 15,
                                          32, 33, 34, 35, 40, 41, 42, 43, 36, 37, 38, 39, 44, 45, 46, 47};
alignas(64) const uint16_t kJoin23[32] = {16, 17, 18, 19, 24, 25, 26, 27, 20, 21, 22, 23, 28, 29, 30, 31,
                                          48, 49, 50, 51, 56, 57, 58, 59, 52, 53, 54, 55, 60, 61, 62, 63};
// Blocks of 4: one round into the same order, channels 0 and 1 (or 2 and 3) of 16 pixels.
alignas(64) const uint16_t kBlk4Ch01[32] = {0,  4,  8,  12, 1,  5,  9,  13, 16, 20, 24, 28, 17, 21, 25, 29,
                                            32, 36, 40, 44, 33, 37, 41, 45, 48, 52, 56, 60, 49, 53, 57, 61};
alignas(64) const uint16_t kBlk4Ch23[32] = {2,  6,  10, 14, 3,  7,  11, 15, 18, 22, 26, 30, 19, 23, 27, 31,
                                            34, 38, 42, 46, 35, 39, 43, 47, 50, 54, 58, 62, 51, 55, 59, 63};

inline __m512i loadIndex(const uint16_t* table) { return _mm512_load_si512(table); }

// Words [32 r, 32 r + 32) of a step, masked to the `words` the step owns.
inline __m512i loadWords(const uint16_t* p, std::size_t r, std::size_t words) {
    const std::size_t first = 32 * r;
    if (words >= first + 32) return _mm512_loadu_si512(p + first);
    if (words <= first) return _mm512_setzero_si512();
    return _mm512_maskz_loadu_epi16(static_cast<__mmask32>((1u << (words - first)) - 1u), p + first);
}

// Where a row's channel runs go: channel k of the block at base + k * plane, `kept` of them.
// A step may store all 16 lanes while they end within `room` floats of the row start; beyond
// that only its own pixels.
struct RowOut {
    float* base;
    std::size_t plane, kept, room;
};

// Stores the two 16-value channel runs of `pair` (channels c and c + 1) at pixel w. Unpacking
// with zero below each bf16 value widens it exactly.
inline void storePair(__m512i pair, const RowOut& out, std::size_t c, std::size_t w, std::size_t pixels) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i first = _mm512_unpacklo_epi16(zero, pair), second = _mm512_unpackhi_epi16(zero, pair);
    float* p = out.base + c * out.plane + w;
    if (w + 16 <= out.room) {
        if (c < out.kept) _mm512_storeu_si512(p, first);
        if (c + 1 < out.kept) _mm512_storeu_si512(p + out.plane, second);
    } else {
        const __mmask16 lanes = static_cast<__mmask16>((1u << pixels) - 1u);
        if (c < out.kept) _mm512_mask_storeu_epi32(p, lanes, first);
        if (c + 1 < out.kept) _mm512_mask_storeu_epi32(p + out.plane, lanes, second);
    }
}

struct Blk8Index {
    __m512i lo, hi, join01, join23;
};

inline void stepBlk8(__m512i z0, __m512i z1, __m512i z2, __m512i z3, const Blk8Index& ix, const RowOut& out,
                     std::size_t w, std::size_t pixels) {
    const __m512i a0 = _mm512_permutex2var_epi16(z0, ix.lo, z1);  // channels 0-3, pixels 0-7
    const __m512i a1 = _mm512_permutex2var_epi16(z0, ix.hi, z1);  // channels 4-7, pixels 0-7
    const __m512i b0 = _mm512_permutex2var_epi16(z2, ix.lo, z3);  // channels 0-3, pixels 8-15
    const __m512i b1 = _mm512_permutex2var_epi16(z2, ix.hi, z3);  // channels 4-7, pixels 8-15
    storePair(_mm512_permutex2var_epi16(a0, ix.join01, b0), out, 0, w, pixels);
    storePair(_mm512_permutex2var_epi16(a0, ix.join23, b0), out, 2, w, pixels);
    storePair(_mm512_permutex2var_epi16(a1, ix.join01, b1), out, 4, w, pixels);
    storePair(_mm512_permutex2var_epi16(a1, ix.join23, b1), out, 6, w, pixels);
}

void rowBlk8(const uint16_t* row, const RowOut& out, std::size_t width, const Blk8Index& ix) {
    std::size_t w = 0;
    for (; w + 16 <= width; w += 16) {
        const uint16_t* p = row + w * 8;
        stepBlk8(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 32), _mm512_loadu_si512(p + 64),
                 _mm512_loadu_si512(p + 96), ix, out, w, 16);
    }
    if (w < width) {
        const std::size_t pixels = width - w, words = pixels * 8;
        const uint16_t* p = row + w * 8;
        stepBlk8(loadWords(p, 0, words), loadWords(p, 1, words), loadWords(p, 2, words), loadWords(p, 3, words), ix,
                 out, w, pixels);
    }
}

struct Blk4Index {
    __m512i ch01, ch23;
};

inline void stepBlk4(__m512i z0, __m512i z1, const Blk4Index& ix, const RowOut& out, std::size_t w,
                     std::size_t pixels) {
    storePair(_mm512_permutex2var_epi16(z0, ix.ch01, z1), out, 0, w, pixels);
    storePair(_mm512_permutex2var_epi16(z0, ix.ch23, z1), out, 2, w, pixels);
}

void rowBlk4(const uint16_t* row, const RowOut& out, std::size_t width, const Blk4Index& ix) {
    std::size_t w = 0;
    for (; w + 16 <= width; w += 16) {
        const uint16_t* p = row + w * 4;
        stepBlk4(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 32), ix, out, w, 16);
    }
    if (w < width) {
        const std::size_t pixels = width - w, words = pixels * 4;
        const uint16_t* p = row + w * 4;
        stepBlk4(loadWords(p, 0, words), loadWords(p, 1, words), ix, out, w, pixels);
    }
}

}  // namespace

void hcwncBf16ToNchwFloatAvx512(const uint16_t* src, float* dst, std::size_t ch, std::size_t hh, std::size_t wh,
                                std::size_t blk, std::size_t cc, std::size_t hc, std::size_t wc) {
    const std::size_t blocks = ch / blk;
    const std::size_t height = hh < hc ? hh : hc;
    const std::size_t width = wh < wc ? wh : wc;
    const std::size_t plane = hc * wc;
    const Blk8Index ix8{loadIndex(kBlk8Lo), loadIndex(kBlk8Hi), loadIndex(kJoin01), loadIndex(kJoin23)};
    const Blk4Index ix4{loadIndex(kBlk4Ch01), loadIndex(kBlk4Ch23)};
    // Channel blocks outermost, so that each channel's plane is written row after row: a step
    // at the end of a row may then store all its lanes into the plane's next rows, which are
    // written afterwards. Only the plane's last row (or every row, when the hardware rows are
    // narrower than the CPU rows and some places must stay unwritten) stores its own pixels only.
    for (std::size_t cb = 0; cb < blocks && cb * blk < cc; ++cb) {
        const std::size_t c0 = cb * blk;
        const std::size_t kept = cc - c0 < blk ? cc - c0 : blk;
        for (std::size_t h = 0; h < height; ++h) {
            const RowOut out{dst + c0 * plane + h * wc, plane, kept, width == wc ? (height - h) * wc : width};
            const uint16_t* row = src + (h * blocks + cb) * wh * blk;
            if (blk == 8) {
                rowBlk8(row, out, width, ix8);
            } else {
                rowBlk4(row, out, width, ix4);
            }
        }
    }
}

}  // namespace ostrelrt
