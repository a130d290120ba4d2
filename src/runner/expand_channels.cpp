/*
 * Widens rows of 1, 2 or 3 bytes per pixel to 4 bytes per pixel inside a padded destination. Each
 * entry point takes the row bounds from the region, zero-fills the destination unless the rows
 * cover it, and then walks the rows with a kernel chosen from the processor flags. A kernel
 * reports how many leading pixels it converted and the plain loop does the rest, so the bytes are
 * the same whichever kernel ran. The fill has to come first, since it would erase rows already
 * written.
 */
#include "runner/expand_channels.h"

#include <cstddef>
#include <cstring>

#include "runner/cpu_features.h"
#include "runner/expand_channels_kernels.h"

namespace ostrelrt {

namespace {

// Half-open bounds of the two outer dimensions. count() treats a reversed or empty range as 0
// rows, so the unsigned subtraction cannot wrap.
struct RegionRows {
    uint64_t b0, e0, b1, e1;
    uint32_t pixels;  // e2: pixels per row (b2 = 0)
    uint64_t count() const { return (e0 > b0 ? e0 - b0 : 0) * (e1 > b1 ? e1 - b1 : 0); }
};

RegionRows rowsOf(const PadRegion& region, uint32_t pixels) {
    return {region[0], region[1], region[2], region[3], pixels};
}

// When the region's rows are the whole destination, the expansion writes every byte itself.
bool rowsCoverDestination(const RegionRows& rows, uint32_t batchStride, uint32_t rowStride) {
    // The 4ull makes the product 64 bits wide: 2^30 pixels give 2^32 bytes, where 32 bits would
    // wrap to 0 and could match a stride wrongly.
    const uint64_t rowBytes = 4ull * rows.pixels;
    return rows.b0 == 0 && rows.e0 > 0 && rows.b1 == 0 && rowBytes == rowStride && rowBytes * rows.e1 == batchStride;
}

void zeroFillUnlessCovered(uint8_t* dst, uint64_t count, const RegionRows& rows, uint32_t batchStride,
                           uint32_t rowStride) {
    if (!rowsCoverDestination(rows, batchStride, rowStride) && count > 0) std::memset(dst, 0, count);
}

// One pixel at a time: k source bytes, then 4 - k zeros.
void expandPixelsPlain(const uint8_t* src, uint8_t* dst, std::size_t pixels, unsigned k) {
    for (std::size_t p = 0; p < pixels; ++p) {
        for (unsigned c = 0; c < 4; ++c) dst[4 * p + c] = c < k ? src[k * p + c] : 0;
    }
}

// Stands in for a kernel and reports 0 pixels done, which leaves the whole row to the plain loop.
uint32_t noVectorSteps(const uint8_t*, uint8_t*, uint32_t, std::size_t) { return 0; }

// Walks the region's rows: the source continues where the previous row ended; `vectorRow` does
// a row's leading vector steps and the plain loop finishes it.
template <typename VectorRow>
void expandRows(const uint8_t* src, uint8_t* dst, unsigned k, const RegionRows& rows, uint32_t batchStride,
                uint32_t rowStride, VectorRow vectorRow) {
    const std::size_t rowSrcBytes = std::size_t{k} * rows.pixels;
    // The size of the whole source, not of one row. A kernel may therefore load past the end of
    // its own row while later rows follow, and has to hold back only near the end of the last
    // ones.
    const std::size_t srcBytes = rowSrcBytes * rows.count();
    std::size_t consumed = 0;
    for (uint64_t n = rows.b0; n < rows.e0; ++n) {
        for (uint64_t i = rows.b1; i < rows.e1; ++i) {
            const uint8_t* s = src + consumed;
            uint8_t* d = dst + n * batchStride + i * rowStride;
            // With k = 3 and two rows of 10 pixels, the second row starts at source byte 30 with
            // 30 bytes left. A kernel doing 4 pixels per step returns 8, and the plain loop
            // finishes 2 pixels from s + 24 into d + 32.
            const uint32_t done = vectorRow(s, d, rows.pixels, srcBytes - consumed);
            expandPixelsPlain(s + std::size_t{k} * done, d + 4 * std::size_t{done}, rows.pixels - done, k);
            consumed += rowSrcBytes;
        }
    }
}

// The byte permute needs AVX-512 besides the two flags the dispatch names; the base flag also
// says that the operating system saves the AVX-512 registers.
bool haveVbmiKernels() { return cpuHasAvx2 && cpuHasAvx512Vbmi2 && cpuHasAvx512Base; }

}  // namespace

bool expandChannels3to4UsesVbmi(uint32_t pixelsPerRow) {
    if (!haveVbmiKernels() || pixelsPerRow < 32) return false;
    // 40 pixels leave a remainder of 8 and qualify; 50 leave 18 and do not; 80 leave 16 but
    // qualify because they reach 64.
    return !(pixelsPerRow % 32 >= 16 && pixelsPerRow < 64);
}

void expandChannels1to4(const uint8_t* src, uint8_t* dst, uint64_t count, uint32_t batchStride, uint32_t rowStride,
                        const PadRegion& region) {
    const RegionRows rows = rowsOf(region, region[5]);
    zeroFillUnlessCovered(dst, count, rows, batchStride, rowStride);
    if (cpuHasAvx) {
        expandRows(src, dst, 1, rows, batchStride, rowStride,
                   [](const uint8_t* s, uint8_t* d, uint32_t p, std::size_t) { return expandRow1to4Avx(s, d, p); });
    } else {
        expandRows(src, dst, 1, rows, batchStride, rowStride, noVectorSteps);
    }
}

void expandChannels2to4(const uint8_t* src, uint8_t* dst, uint64_t count, uint32_t batchStride, uint32_t rowStride,
                        const PadRegion& region) {
    const RegionRows rows = rowsOf(region, region[5]);
    zeroFillUnlessCovered(dst, count, rows, batchStride, rowStride);
    if (cpuHasAvx) {
        expandRows(src, dst, 2, rows, batchStride, rowStride,
                   [](const uint8_t* s, uint8_t* d, uint32_t p, std::size_t) { return expandRow2to4Avx(s, d, p); });
    } else {
        expandRows(src, dst, 2, rows, batchStride, rowStride, noVectorSteps);
    }
}

void expandChannels3to4(const uint8_t* src, uint8_t* dst, uint64_t count, uint32_t batchStride, uint32_t rowStride,
                        const PadRegion& region) {
    const RegionRows rows = rowsOf(region, region[5]);
    zeroFillUnlessCovered(dst, count, rows, batchStride, rowStride);
    // Computed in 64 bits and compared with UINT32_MAX before the cast, so a huge product cannot
    // be truncated into a small row length. With region[7] = 3 it equals region[5].
    const uint64_t pixelsPerRow = uint64_t{region[7]} * region[5] / 3;
    if (pixelsPerRow <= UINT32_MAX && expandChannels3to4UsesVbmi(static_cast<uint32_t>(pixelsPerRow))) {
        expandChannels3to4Vbmi(src, dst, pixelsPerRow, batchStride, rowStride, region);
    } else if (cpuHasAvx) {
        expandRows(src, dst, 3, rows, batchStride, rowStride, expandRow3to4Avx);
    } else {
        expandRows(src, dst, 3, rows, batchStride, rowStride, noVectorSteps);
    }
}

void expandChannels3to4Vbmi(const uint8_t* src, uint8_t* dst, uint64_t pixelsPerRow, uint32_t batchStride,
                            uint32_t rowStride, const PadRegion& region) {
    const RegionRows rows = rowsOf(region, static_cast<uint32_t>(pixelsPerRow));
    // The flags are tested again because this function can be called directly; without them the
    // plain loop writes the same bytes.
    if (haveVbmiKernels()) {
        expandRows(src, dst, 3, rows, batchStride, rowStride, expandRow3to4Vbmi);
    } else {
        expandRows(src, dst, 3, rows, batchStride, rowStride, noVectorSteps);
    }
}

}  // namespace ostrelrt
