/*
 * Plans a re-layout as a short list of destination dimensions, then writes the destination front
 * to back in one recursion. The constructor of PreparedGather turns each walked dimension into a
 * source stride and a destination block size; runAll settles empty and single-element cases; fill
 * descends dimension by dimension and hands the innermost two or three to the copy and
 * transposition kernels. Padding comes from validCount, which compares the running source
 * coordinates in coords_ with limits_; fill zeroes what lies past it. The kernels convert whole
 * vector blocks and plain loops finish the remaining pixels.
 */
#include "runner/gather.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "runner/avx512/interleave_planes_avx512.h"
#include "runner/avx512/transpose_planes_avx512.h"
#include "runner/cpu_features.h"
#include "runner/transpose_planes_avx2.h"

namespace ostrelrt {

// No dimensions at all count as one element, a scalar; a zero extent makes the count zero.
uint64_t destinationCount(const Gather& gather) {
    uint64_t count = 1;
    for (const GatherDim& d : gather.dims) count *= d.extent;
    return count;
}

uint64_t sourceCount(const Gather& gather) {
    uint64_t count = 1;
    for (uint32_t e : gather.sourceShape) count *= e;
    return count;
}

// Reach starts at 1 because coordinate 0 is visited, and each dimension adds its last position
// times its step. A source extent of 10 split into 3 blocks of 4 reaches 1 + 2*4 + 3*1 = 12, which
// is enough; 2 blocks reach 1 + 4 + 3 = 8, so the result is {0, 8}.
Shortfall findShortfall(const Gather& gather) {
    // A source without elements has nothing to lose, whatever the destination looks like.
    if (sourceCount(gather) == 0) return {};
    const bool empty = destinationCount(gather) == 0;
    std::vector<uint64_t> reach(gather.sourceShape.size(), 1);
    for (const GatherDim& d : gather.dims) {
        // The extent test keeps extent - 1 from wrapping around at zero, and the product is taken
        // in 64 bits.
        if (d.source < reach.size() && d.extent > 0) reach[d.source] += uint64_t{d.extent - 1} * d.step;
    }
    for (std::size_t k = 0; k < reach.size(); ++k) {
        // A destination without elements visits no coordinate, not even 0, so the first source
        // dimension is reported with reach 0.
        if (empty) reach[k] = 0;
        if (reach[k] < gather.sourceShape[k]) return {static_cast<int>(k), reach[k]};
    }
    return {};
}

// Equal extents pass too, so a plain copy of the same rank also counts as padding.
bool onlyPads(const Gather& gather) {
    if (gather.dims.size() != gather.sourceShape.size()) return false;
    for (std::size_t k = 0; k < gather.dims.size(); ++k) {
        const GatherDim& d = gather.dims[k];
        if (d.source != k || d.step != 1 || d.extent < gather.sourceShape[k]) return false;
    }
    return true;
}

bool isIdentity(const Gather& gather) {
    // Unit dimensions change nothing of the order; the rest must be the source's, unpadded.
    std::size_t next = 0;
    // The source {1, 8, 1, 3} with destination dimensions of 8 (source 1) and 3 (source 3) is an
    // identity: `next` skips the unit dimensions 0 and 2 and ends at 4.
    for (const GatherDim& d : gather.dims) {
        if (d.extent == 1) continue;
        while (next < gather.sourceShape.size() && gather.sourceShape[next] == 1) ++next;
        if (next >= gather.sourceShape.size() || d.source != next || d.step != 1 ||
            d.extent != gather.sourceShape[next])
            return false;
        ++next;
    }
    while (next < gather.sourceShape.size() && gather.sourceShape[next] == 1) ++next;
    // A source dimension of more than one element that no destination dimension walked leaves
    // `next` short of the end.
    return next == gather.sourceShape.size();
}

namespace {

// The AVX2 transposition of the whole blocks of `pixels`; the pixels it did.
template <class T>
uint64_t transposeAvx2(const T* src, uint64_t planeStride, uint64_t pixels, uint64_t extent, uint64_t valid, T* out) {
    // Returning 0 leaves all pixels to the caller's plain loop.
    if (!cpuHasAvx || !cpuHasAvx2) return 0;
    constexpr uint64_t block = sizeof(T) == 1 ? kTransposeBlockPixels8Avx2 : kTransposeBlockPixels16Avx2;
    const uint64_t blocks = pixels / block;
    transposePlanesAvx2(src, planeStride, valid, extent, out, blocks);
    return blocks * block;
}

// Pixels of `extent` channels from `valid` planes `planeStride` apart, the rest zero.
template <class T, unsigned Extent, unsigned Valid>
void interleavePlanes(const T* src, uint64_t planeStride, uint64_t pixels, T* out) {
    for (uint64_t p = 0; p < pixels; ++p, out += Extent) {
        for (unsigned c = 0; c < Valid; ++c) out[c] = src[c * planeStride + p];
        for (unsigned c = Valid; c < Extent; ++c) out[c] = 0;
    }
}

// Four-channel pixels from 1 to 4 planes. `done` counts the pixels a vector kernel finished and
// stays 0 when none ran, so the plain loop at the end covers exactly the rest.
template <class T, unsigned Valid>
void interleaveFour(const T* src, uint64_t planeStride, uint64_t pixels, T* out) {
    uint64_t done = 0;
    if constexpr (sizeof(T) == 2) {
        if (cpuHasAvx512Base && pixels >= kInterleaveBlockPixels) {
            const uint64_t blocks = pixels / kInterleaveBlockPixels;
            interleavePlanesTo4x16Avx512(reinterpret_cast<const uint16_t*>(src), planeStride, Valid,
                                         reinterpret_cast<uint16_t*>(out), blocks);
            done = blocks * kInterleaveBlockPixels;
        }
    } else if (cpuHasAvx512Base) {
        const uint64_t blocks = pixels / kTransposeBlockPixels8;
        transposePlanesAvx512(src, planeStride, Valid, 4, out, blocks);
        done = blocks * kTransposeBlockPixels8;
    }
    // The AVX2 kernel runs only without the AVX-512 base flag; otherwise it would overwrite the
    // `done` set above.
    if (!cpuHasAvx512Base) done = transposeAvx2(src, planeStride, pixels, 4, Valid, out);
    // The planes are contiguous, so the source moves on by `done` elements while the interleaved
    // output moves on by four times as many.
    interleavePlanes<T, 4, Valid>(src + done, planeStride, pixels - done, out + done * 4);
}

template <class T>
void zero(T* out, uint64_t count) {
    // memset must not be given a null pointer even for zero bytes, hence the test.
    if (count > 0) std::memset(out, 0, count * sizeof(T));
}

template <class T>
void copyRun(const T* s, uint64_t stride, uint64_t count, T* out) {
    if (stride == 1) {
        if (count > 0) std::memcpy(out, s, count * sizeof(T));
    } else {
        for (uint64_t i = 0; i < count; ++i) out[i] = s[i * stride];
    }
}

// Pixels of `extent` channels from `valid` planes `planeStride` apart, the rest zero, for any
// width: a tiled transposition. Each tile of pixels is small enough to stay in the first-level
// cache while every plane streams its run of the tile in, so each source line is read once and
// each destination line written once.
template <class T>
void transposePlanes(const T* src, uint64_t planeStride, uint64_t pixels, uint64_t extent, uint64_t valid, T* out) {
    // Four channels from adjacent pixels go to interleaveFour instead, so with AVX-512 only wider
    // pixels use this kernel and 1 to 3 channels use the tiled loop below.
    if (cpuHasAvx512Base && extent > 4) {
        constexpr uint64_t block = sizeof(T) == 1 ? kTransposeBlockPixels8 : kTransposeBlockPixels16;
        const uint64_t blocks = pixels / block;
        transposePlanesAvx512(src, planeStride, valid, extent, out, blocks);
        src += blocks * block;
        out += blocks * block * extent;
        pixels -= blocks * block;
    } else if (!cpuHasAvx512Base && extent > 1) {
        const uint64_t done = transposeAvx2(src, planeStride, pixels, extent, valid, out);
        src += done;
        out += done * extent;
        pixels -= done;
    }
    constexpr uint64_t kTileBytes = 8192;
    // With 32 channels of 16 bits a pixel takes 64 bytes and a tile holds 128 pixels; with 1024
    // channels the quotient is 4 and is raised to 16. The division needs a nonzero extent, which
    // the caller's innerValid > 0 implies.
    const uint64_t tile = std::max<uint64_t>(16, kTileBytes / (extent * sizeof(T)));
    for (uint64_t first = 0; first < pixels; first += tile) {
        const uint64_t n = std::min(tile, pixels - first);
        T* block = out + first * extent;
        for (uint64_t c = 0; c < valid; ++c) {
            const T* plane = src + c * planeStride + first;
            T* column = block + c;
            for (uint64_t p = 0; p < n; ++p) column[p * extent] = plane[p];
        }
        for (uint64_t c = valid; c < extent; ++c) {
            T* column = block + c;
            for (uint64_t p = 0; p < n; ++p) column[p * extent] = 0;
        }
    }
}

// Both innermost dimensions at once, when the inner one walks another source dimension: its
// valid count is then the same for every outer position.
template <class T>
void pixels(const T* s, uint64_t outerStride, uint64_t count, uint64_t innerStride, uint64_t extent,
            uint64_t innerValid, T* out) {
    // The channels of a pixel are already adjacent in the source, so each pixel is one block copy
    // plus its padding.
    if (innerStride == 1) {
        for (uint64_t p = 0; p < count; ++p, out += extent) {
            copyRun(s + p * outerStride, 1, innerValid, out);
            zero(out + innerValid, extent - innerValid);
        }
        return;
    }
    if (outerStride == 1 && extent == 4) {
        // innerValid is at most extent, here 4, so the default case means exactly four planes. The
        // switch turns the count into a template argument.
        switch (innerValid) {
            case 0:
                return zero(out, count * 4);
            case 1:
                return interleaveFour<T, 1>(s, innerStride, count, out);
            case 2:
                return interleaveFour<T, 2>(s, innerStride, count, out);
            case 3:
                return interleaveFour<T, 3>(s, innerStride, count, out);
            default:
                return interleaveFour<T, 4>(s, innerStride, count, out);
        }
    }
    // With no valid channel there is no plane to read; the loop below then only writes zeros.
    if (outerStride == 1 && innerValid > 0) return transposePlanes(s, innerStride, count, extent, innerValid, out);
    for (uint64_t p = 0; p < count; ++p, out += extent) {
        copyRun(s + p * outerStride, innerStride, innerValid, out);
        zero(out + innerValid, extent - innerValid);
    }
}

}  // namespace

PreparedGather::PreparedGather(const Gather& gather) {
    std::vector<uint64_t> strides(gather.sourceShape.size(), 1);
    // Row-major strides from the last dimension outwards: a source shape {2, 3, 4} gives 12, 4, 1.
    for (std::size_t k = strides.size(); k-- > 1;) strides[k - 1] = strides[k] * gather.sourceShape[k];
    for (const GatherDim& d : gather.dims) {
        if (d.extent == 1) continue;  // index 0 only: moves neither coordinate nor offset
        // One position moves `step` source coordinates, so a block index with step 4 over a
        // dimension of stride 1 moves 4 elements. d.source must be a valid index into sourceShape.
        dims_.push_back({d.extent, strides[d.source] * d.step, d.step, 0, d.source});
    }
    // Worked from the inside out, so that each dimension knows how many destination elements one
    // of its positions spans; the final product is the whole destination.
    uint64_t block = 1;
    for (std::size_t k = dims_.size(); k-- > 0;) {
        dims_[k].block = block;
        block *= dims_[k].extent;
    }
    limits_.assign(gather.sourceShape.begin(), gather.sourceShape.end());
    coords_.assign(limits_.size(), 0);
    total_ = block;
}

void PreparedGather::run(const uint8_t* src, uint8_t* dst) { runAll(src, dst); }
void PreparedGather::run(const uint16_t* src, uint16_t* dst) { runAll(src, dst); }

void PreparedGather::runPositions(uint64_t positions, const uint16_t* src, uint16_t* dst) {
    // Without a dimension of more than one position there is nothing to limit, and `positions` is
    // not used.
    if (dims_.empty()) return runAll(src, dst);
    Dim& first = dims_[0];
    // The outermost dimension is narrowed in place for one run and restored afterwards. Its stride
    // stays, because the slab is laid out with the strides of the full source.
    const Dim saved = first;
    const uint64_t savedLimit = limits_[first.source], savedTotal = total_;
    first.extent = positions;
    // The slab holds positions * step coordinates, but never more than the source has. For a
    // source extent of 10 and step 4, two positions give a limit of 8 and three give 10.
    limits_[first.source] = std::min(savedLimit, positions * first.step);
    total_ = positions * first.block;
    runAll(src, dst);
    first = saved;
    limits_[first.source] = savedLimit;
    total_ = savedTotal;
}

uint64_t PreparedGather::validCount(const Dim& d) const {
    // Positions whose coordinate can still lie inside the source; later dimensions of the same
    // source dimension only add to it.
    const uint64_t base = coords_[d.source], limit = limits_[d.source];
    if (base >= limit) return 0;
    const uint64_t room = limit - base;
    // Rounds up, so that a partly filled block still counts. For a limit of 10 and blocks of 4,
    // the block index has (10 + 3) / 4 = 3 valid positions; inside the third block the base is 8,
    // leaving 2 valid elements and 2 zeros.
    return std::min(d.extent, d.step == 1 ? room : (room + d.step - 1) / d.step);
}

template <class T>
void PreparedGather::runAll(const T* src, T* dst) {
    if (total_ == 0) return;
    // An empty source pads everything; its unit dimensions are not walked to find that out.
    for (uint64_t limit : limits_) {
        if (limit == 0) return zero(dst, total_);
    }
    // All destination dimensions have one position, so the result is the source's first element.
    if (dims_.empty()) {
        dst[0] = src[0];
        return;
    }
    fill(0, src, dst);
}

// Writes every position of dimension d, padding included, and returns the address just past them,
// where the caller goes on.
template <class T>
T* PreparedGather::fill(std::size_t d, const T* s, T* out) {
    const Dim& m = dims_[d];
    const uint64_t valid = validCount(m);
    if (d + 1 == dims_.size()) {
        copyRun(s, m.stride, valid, out);
        zero(out + valid, m.extent - valid);
        return out + m.extent;
    }
    if (d + 3 == dims_.size()) {
        // Rows of pixels back to back in the source and the destination (no padding inside a
        // row): one run of pixels for all of them.
        const Dim& w = dims_[d + 1];
        const Dim& c = dims_[d + 2];
        // The three source dimensions must differ so that one valid count holds for every pixel,
        // and rows must touch. A {1, 3, 224, 224} source read as {1, 224, 224, 4} qualifies: row
        // stride 224 equals the row extent, so 50176 pixels run in one call with 3 valid channels.
        if (w.source != m.source && c.source != m.source && c.source != w.source && w.stride == 1 &&
            m.stride == w.extent && validCount(w) == w.extent) {
            pixels(s, 1, valid * w.extent, c.stride, c.extent, validCount(c), out);
            out += valid * m.block;
            zero(out, (m.extent - valid) * m.block);
            return out + (m.extent - valid) * m.block;
        }
    }
    // If both dimensions walk the same source dimension, the inner valid count changes with the
    // outer position, so only the recursion below handles that case.
    if (d + 2 == dims_.size() && dims_[d + 1].source != m.source) {
        const Dim& inner = dims_[d + 1];
        pixels(s, m.stride, valid, inner.stride, inner.extent, validCount(inner), out);
        out += valid * inner.extent;
    } else {
        const uint64_t base = coords_[m.source];
        for (uint64_t i = 0; i < valid; ++i) {
            // Inner dimensions over the same source dimension read this coordinate as their base
            // in validCount.
            coords_[m.source] = base + i * m.step;
            out = fill(d + 1, s + i * m.stride, out);
        }
        // Restored so that the enclosing level's next position does not start from this level's
        // last coordinate.
        coords_[m.source] = base;
    }
    // Positions past the valid ones are zeroed as whole blocks, without descending into them.
    zero(out, (m.extent - valid) * m.block);
    return out + (m.extent - valid) * m.block;
}

// Plans afresh on every call; a caller that repeats the same gather can keep a PreparedGather
// instead.
void runGather(const Gather& gather, const uint8_t* src, uint8_t* dst) { PreparedGather(gather).run(src, dst); }

void runGather(const Gather& gather, const uint16_t* src, uint16_t* dst) { PreparedGather(gather).run(src, dst); }

}  // namespace ostrelrt
