/*
 * Places a compact 8-bit block inside a larger zero-filled tensor. padToShape first validates the
 * shape and region, because choosePadPath and the copy routines index both vectors and subtract
 * bounds without checks of their own. The chosen path changes only how the bytes are moved: one
 * block copy, a channel expansion, or a general row-by-row copy.
 */
#include "runner/pad_to_shape.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "runner/cpu_features.h"
#include "runner/expand_channels.h"

namespace ostrelrt {

namespace {

struct Padded {
    uint64_t d1, d2, d3;
    uint64_t size() const { return d1 * d2 * d3; }
};

uint64_t extent(const PadRegion& region, int d) { return uint64_t{region[2 * d + 1]} - region[2 * d]; }

uint64_t volume(const PadRegion& region) {
    return extent(region, 0) * extent(region, 1) * extent(region, 2) * extent(region, 3);
}

void checkArguments(const std::vector<uint32_t>& paddedShape, const PadRegion& region) {
    // Tested first, since the checks below read fixed positions of both vectors.
    if (paddedShape.size() != 4 || region.size() != 8) {
        throw std::invalid_argument("padToShape: the padded shape needs 4 extents and the region 8 bounds");
    }
    if (paddedShape[0] != 1) throw std::invalid_argument("paddedShape[0] != 1 is not supported!");
    for (int d = 0; d < 4; ++d) {
        // An ordered pair of bounds keeps the unsigned subtraction in extent() from wrapping; an
        // end within the extent keeps writes inside dst. Equal bounds pass and give an empty
        // region.
        if (region[2 * d] > region[2 * d + 1] || region[2 * d + 1] > paddedShape[d]) {
            throw std::invalid_argument("padToShape: the region does not lie inside the padded shape");
        }
    }
    // Strides and offsets of the kernels are 32-bit.
    if (uint64_t{paddedShape[1]} * paddedShape[2] * paddedShape[3] > UINT32_MAX) {
        throw std::invalid_argument("padToShape: the padded tensor must stay below 2^32 bytes");
    }
}

// Zero fill, then each region row's channel run at its place; the source is read in order.
void padRows(const uint8_t* src, uint8_t* dst, const Padded& p, const PadRegion& region) {
    const uint64_t size = p.size();
    if (size > 0) std::memset(dst, 0, size);
    const std::size_t run = extent(region, 3);
    for (uint64_t n = region[0]; n < region[1]; ++n) {
        for (uint64_t i = region[2]; i < region[3]; ++i) {
            // With paddedShape {1,2,3,4} and region {0,1, 1,2, 1,3, 0,3}, row is dst + 12, and the
            // two 3-byte runs land at offsets 16 and 20.
            uint8_t* row = dst + n * size + i * p.d2 * p.d3 + region[6];
            for (uint64_t j = region[4]; j < region[5]; ++j) {
                uint8_t* d = row + j * p.d3;
                if (run >= 5) {
                    std::memcpy(d, src, run);
                } else {
                    for (std::size_t c = 0; c < run; ++c) d[c] = src[c];
                }
                // src advances by the run alone, never by the padding, because the source is
                // compact.
                src += run;
            }
        }
    }
}

}  // namespace

PadPath choosePadPath(const std::vector<uint32_t>& paddedShape, const PadRegion& region) {
    const Padded p{paddedShape[1], paddedShape[2], paddedShape[3]};
    // The region lies inside the padded shape, so equal volumes mean it fills the shape
    // completely, or that both are empty.
    if (p.size() == volume(region)) return PadPath::BlockCopy;
    if (cpuHasAvx && p.d3 == 4 && region[4] == 0 && region[6] == 0) {
        const uint64_t k = extent(region, 3);
        // Both starts are 0 here, so this is the number of source bytes per row. A row of 224
        // three-channel elements has 672 and takes Expand3to4; a row of 3 has 9 and falls through
        // to RowCopy.
        const uint64_t rowBytes = uint64_t{region[5]} * region[7];
        if (k == 1 && rowBytes >= 16) return PadPath::Expand1to4;
        if (k == 2 && rowBytes >= 16) return PadPath::Expand2to4;
        if (k == 3 && rowBytes >= 12) return PadPath::Expand3to4;
    }
    return PadPath::RowCopy;
}

void padToShape(const uint8_t* src, uint8_t* dst, const std::vector<uint32_t>& paddedShape, const PadRegion& region) {
    checkArguments(paddedShape, region);
    const Padded p{paddedShape[1], paddedShape[2], paddedShape[3]};
    const uint32_t rowStride = paddedShape[2] * paddedShape[3];
    const uint32_t batchStride = paddedShape[1] * rowStride;
    switch (choosePadPath(paddedShape, region)) {
        case PadPath::BlockCopy:
            if (p.size() > 0) std::memcpy(dst, src, p.size());
            return;
        case PadPath::Expand1to4:
            return expandChannels1to4(src, dst, p.size(), batchStride, rowStride, region);
        case PadPath::Expand2to4:
            return expandChannels2to4(src, dst, p.size(), batchStride, rowStride, region);
        case PadPath::Expand3to4:
            return expandChannels3to4(src, dst, p.size(), batchStride, rowStride, region);
        case PadPath::RowCopy:
            return padRows(src, dst, p, region);
    }
}

}  // namespace ostrelrt
