#pragma once

// Channel expansion: rows of 1, 2 or 3 channels per pixel become rows of 4-byte pixels, the
// missing channels zero. These are padToShape's fast paths for a padded shape {1, D1, D2, 4}
// and a region with b2 = b3 = 0; padToShape checks that before calling them.
//
// Common arguments: `src` is the compact source (region extents, read in order), `dst` the
// padded tensor; `count` is the number of destination bytes to zero-fill (D1 * D2 * 4; the fill
// is skipped when the rows cover the whole destination); `batchStride` is D1 * D2 * 4 and
// `rowStride` D2 * 4. Destination row (n, i) of the region starts at n * batchStride +
// i * rowStride; bytes of a row beyond its e2 pixels are not touched. No read passes the end of
// the source, no write the end of dst. Without the processor features a kernel needs, the same
// bytes come from its plain row loop.

#include <cstdint>

#include "runner/pad_to_shape.h"

namespace ostrelrt {

// 16-byte shuffles, 16 pixels per step (AVX).
void expandChannels1to4(const uint8_t* src, uint8_t* dst, uint64_t count, uint32_t batchStride, uint32_t rowStride,
                        const PadRegion& region);
// 16-byte shuffles, 8 pixels per step (AVX).
void expandChannels2to4(const uint8_t* src, uint8_t* dst, uint64_t count, uint32_t batchStride, uint32_t rowStride,
                        const PadRegion& region);
// 16-byte shuffle, 4 pixels per step (AVX); hands rows to expandChannels3to4Vbmi after the zero
// fill when expandChannels3to4UsesVbmi says so.
void expandChannels3to4(const uint8_t* src, uint8_t* dst, uint64_t count, uint32_t batchStride, uint32_t rowStride,
                        const PadRegion& region);
// 32-byte byte permute, 8 pixels per step (AVX-512 VBMI). Never fills: `pixelsPerRow` replaces
// the fill count and the caller has zeroed whatever the rows do not cover.
void expandChannels3to4Vbmi(const uint8_t* src, uint8_t* dst, uint64_t pixelsPerRow, uint32_t batchStride,
                            uint32_t rowStride, const PadRegion& region);

// Whether expandChannels3to4 hands rows of `pixelsPerRow` pixels to the byte permute: the AVX2,
// AVX-512 VBMI2 and AVX-512 base flags set, and 32 to 47 or at least 64 pixels.
bool expandChannels3to4UsesVbmi(uint32_t pixelsPerRow);

}  // namespace ostrelrt
