#pragma once

// Blocked bf16 hardware outputs ("HCWNC4", "HCWNC8") to compact NCHW fp32, cropped and widened
// in one pass.

#include <cstddef>
#include <cstdint>

namespace ostrelrt {

// `src` holds Hh x (Ch / blk) x Wh x Nh x blk bf16 values in the order [H][C/blk][W][N][blk];
// channel c = cb * blk + k. `dst` is the compact Nc x Cc x Hc x Wc fp32 tensor: element
// (n, c, h, w) receives the widened source element (h, cb, w, n, k) when n < Nc, h < Hc,
// w < Wc and c < Cc; the padding of every dimension is dropped. Each CPU extent is at most
// its hardware extent and Cc at most blk * (Ch / blk): then every destination element is
// written exactly once. Source and destination do not overlap. A block size of 0 raises
// std::invalid_argument.
//
// One batch in blocks of 4 or 8 runs the 512-bit transposition when the AVX-512 base flag is
// set; the plain walk gives the same bits.
void hcwncBf16ToNchwFloat(const uint16_t* src, float* dst, std::size_t nh, std::size_t ch, std::size_t hh,
                          std::size_t wh, std::size_t blk, std::size_t nc, std::size_t cc, std::size_t hc,
                          std::size_t wc);

// The plain walk, whatever the processor: the source in its own order, each kept element
// stored at its NCHW place.
void hcwncBf16ToNchwFloatPlain(const uint16_t* src, float* dst, std::size_t nh, std::size_t ch, std::size_t hh,
                               std::size_t wh, std::size_t blk, std::size_t nc, std::size_t cc, std::size_t hc,
                               std::size_t wc);

}  // namespace ostrelrt
