#include "runner/gather.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kernel_test_support.h"

namespace {

using ostrel_test::FlagMode;
using ostrel_test::GuardedDst;
using ostrel_test::ScopedFlags;
using ostrelrt::Gather;
using ostrelrt::GatherDim;

// Destination element by element: its source coordinates, or zero outside the source.
template <class T>
std::vector<T> reference(const Gather& g, const std::vector<T>& src) {
    // An empty destination gives a count of 0, so the loop does not run and no zero extent is used
    // as a divisor.
    const uint64_t count = ostrelrt::destinationCount(g);
    std::vector<T> dst(count);
    for (uint64_t flat = 0; flat < count; ++flat) {
        std::vector<uint64_t> coords(g.sourceShape.size(), 0);
        uint64_t rest = flat;
        for (std::size_t d = g.dims.size(); d-- > 0;) {
            // Dimensions that walk the same source dimension add up: with {2, 1, 4} and {4, 1, 1},
            // block 1 and position 2 read channel 1 * 4 + 2 = 6. A source of six channels has no
            // such channel, so the element is padding.
            coords[g.dims[d].source] += (rest % g.dims[d].extent) * g.dims[d].step;
            rest /= g.dims[d].extent;
        }
        uint64_t at = 0;
        bool inside = true;
        for (std::size_t k = 0; k < coords.size(); ++k) {
            inside = inside && coords[k] < g.sourceShape[k];
            at = at * g.sourceShape[k] + coords[k];
        }
        // The flat index only names the right element when each coordinate is inside, so it must
        // not be used before this check.
        dst[flat] = inside ? src[at] : T(0);
    }
    return dst;
}

template <class T>
std::vector<T> randomElements(std::size_t n, uint32_t seed) {
    const std::vector<uint8_t> bytes = ostrel_test::randomBytes(n * sizeof(T), seed);
    std::vector<T> v(n);
    // An empty vector may return a null data pointer, which memcpy does not accept even for zero
    // bytes.
    if (n) std::memcpy(v.data(), bytes.data(), n * sizeof(T));
    for (T& e : v) e = e == 0 ? T(1) : e;  // a padded zero and a copied element never look alike
    return v;
}

struct Case {
    std::string name;
    Gather gather;
};

// Padding, permutations, blocks (the block index and the position inside it, in either order
// and apart), unit and empty dimensions, and the pixel interleave around its 32-pixel blocks.
std::vector<Case> cases() {
    std::vector<Case> c = {
        {"copy", {{2, 3, 4}, {{2, 0, 1}, {3, 1, 1}, {4, 2, 1}}}},
        {"pad every dimension", {{2, 3, 4}, {{3, 0, 1}, {5, 1, 1}, {7, 2, 1}}}},
        {"NCHW to NHWC, channels padded", {{1, 3, 2, 5}, {{1, 0, 1}, {2, 2, 1}, {5, 3, 1}, {4, 1, 1}}}},
        {"NCHW to HCWNC4", {{1, 6, 2, 3}, {{2, 2, 1}, {2, 1, 4}, {3, 3, 1}, {1, 0, 1}, {4, 1, 1}}}},
        {"NCHW to HCWNC8, two batches", {{2, 3, 2, 2}, {{2, 2, 1}, {1, 1, 8}, {2, 3, 1}, {2, 0, 1}, {8, 1, 1}}}},
        {"block index after its positions", {{10, 3}, {{4, 0, 1}, {3, 1, 1}, {3, 0, 4}}}},
        {"blocks side by side", {{1, 7}, {{1, 0, 1}, {2, 1, 4}, {4, 1, 1}}}},
        {"reversed", {{2, 3, 4}, {{4, 2, 1}, {3, 1, 1}, {2, 0, 1}}}},
        {"unit dimensions", {{1, 1, 5}, {{1, 1, 1}, {6, 2, 1}, {1, 0, 1}}}},
        {"scalar", {{}, {}}},
        {"empty source", {{2, 0, 3}, {{2, 0, 1}, {1, 1, 1}, {3, 2, 1}}}},
        {"empty destination", {{0, 3}, {{0, 0, 1}, {3, 1, 1}}}},
        {"channel runs inside pixels", {{1, 4, 4, 3}, {{1, 0, 1}, {4, 1, 1}, {5, 2, 1}, {4, 3, 1}}}},
        {"pixels from strided rows", {{1, 3, 6, 5}, {{1, 0, 1}, {6, 2, 1}, {5, 3, 1}, {8, 1, 1}}}},
    };
    // Planes into pixels of four channels, 1 to 4 of them kept, across the 32-pixel blocks.
    for (uint32_t planes : {1u, 2u, 3u, 4u}) {
        for (uint32_t width : {1u, 31u, 32u, 33u, 64u, 70u, 224u}) {
            c.push_back({std::to_string(planes) + " planes of " + std::to_string(width),
                         {{1, planes, 2, width}, {{1, 0, 1}, {2, 2, 1}, {width, 3, 1}, {4, 1, 1}}}});
        }
    }
    // Planes into wide pixels, some channels padded, across the vector kernels' blocks (32 or 64
    // pixels, channel groups of 8 or 16) and the plain transposition's tiles (8 KiB).
    for (auto [planes, extent] :
         {std::pair<uint32_t, uint32_t>{3, 5}, {5, 8}, {8, 8}, {10, 12}, {6, 16}, {20, 24}, {64, 64}, {100, 128}}) {
        for (uint32_t width : {1u, 17u, 64u, 129u}) {
            c.push_back({std::to_string(planes) + " planes into pixels of " + std::to_string(extent) + ", width " +
                             std::to_string(width),
                         {{1, planes, 3, width}, {{1, 0, 1}, {3, 2, 1}, {width, 3, 1}, {extent, 1, 1}}}});
        }
    }
    return c;
}

template <class T>
void checkAllCases(const FlagMode& mode) {
    uint32_t seed = 1;
    {
        ScopedFlags flags(mode);
        for (const Case& c : cases()) {
            SCOPED_TRACE(mode.name + ": " + c.name + ", " + std::to_string(sizeof(T)) + "-byte elements");
            const std::vector<T> src = randomElements<T>(ostrelrt::sourceCount(c.gather), seed++);
            const uint64_t count = ostrelrt::destinationCount(c.gather);
            GuardedDst<T> dst(count, T(0x5A), T(0x77));
            ostrelrt::runGather(c.gather, src.data(), dst.data());
            EXPECT_EQ(dst.values(), reference(c.gather, src));
            EXPECT_TRUE(dst.guardsIntact());
        }
    }
}

class GatherFlags : public ostrel_test::FlagModeTest {};

TEST_P(GatherFlags, MatchesTheElementwiseReference) {
    checkAllCases<uint8_t>(GetParam());
    checkAllCases<uint16_t>(GetParam());
}

// Planes into pixels (NCHW to NHWC): element ch of pixel p is plane ch's element p, zero past
// the source's channels.
template <class T>
std::vector<T> pixelsOfPlanes(const std::vector<T>& src, uint32_t channels, uint32_t extent, uint32_t pixels) {
    std::vector<T> out(std::size_t(extent) * pixels, T(0));
    for (uint32_t p = 0; p < pixels; ++p) {
        for (uint32_t ch = 0; ch < channels; ++ch)
            out[std::size_t(p) * extent + ch] = src[std::size_t(ch) * pixels + p];
    }
    return out;
}

struct PlaneShape {
    uint32_t channels, extent, h, w;
};

// One transposition from a source `srcOffset` elements into its buffer to a destination that
// starts `dstMisalign` bytes past a 32-byte boundary.
template <class T>
void checkPlanes(const PlaneShape& s, std::size_t srcOffset, std::size_t dstMisalign, uint32_t seed) {
    SCOPED_TRACE(std::to_string(s.channels) + " planes into pixels of " + std::to_string(s.extent) + ", " +
                 std::to_string(s.h) + "x" + std::to_string(s.w) + ", " + std::to_string(sizeof(T)) +
                 "-byte elements, source offset " + std::to_string(srcOffset) + ", destination misaligned by " +
                 std::to_string(dstMisalign));
    const uint32_t pixels = s.h * s.w;
    const std::vector<T> planes = randomElements<T>(std::size_t(s.channels) * pixels, seed);
    std::vector<T> src(srcOffset + planes.size());
    std::copy(planes.begin(), planes.end(), src.begin() + std::ptrdiff_t(srcOffset));
    const std::size_t count = std::size_t(s.extent) * pixels, room = 32 / sizeof(T);
    GuardedDst<T> dst(count + room, T(0x5A), T(0x77));
    const std::size_t misalign = reinterpret_cast<uintptr_t>(dst.data()) % 32;
    const std::size_t offset = (32 + dstMisalign - misalign) % 32 / sizeof(T);
    const Gather g{{1, s.channels, s.h, s.w}, {{1, 0, 1}, {s.h, 2, 1}, {s.w, 3, 1}, {s.extent, 1, 1}}};
    ostrelrt::runGather(g, src.data() + srcOffset, dst.data() + offset);
    const std::vector<T> got = dst.values();
    const auto start = got.begin() + std::ptrdiff_t(offset), end = start + std::ptrdiff_t(count);
    ASSERT_EQ(std::vector<T>(start, end), pixelsOfPlanes(planes, s.channels, s.extent, pixels));
    ASSERT_EQ(std::vector<T>(got.begin(), start), std::vector<T>(offset, T(0x5A)));
    ASSERT_EQ(std::vector<T>(end, got.end()), std::vector<T>(room - offset, T(0x5A)));
    ASSERT_TRUE(dst.guardsIntact());
}

// Every channel count to 70, pixels exact, one channel padded and padded to a multiple of 16;
// pixel counts around the vector kernels' blocks (16, 32 or 64 pixels) in one row or more
// (odd plane strides among them); sources and destinations off their alignment by a few
// elements. Then pixels too wide for a tile, and destinations large enough to be streamed.
template <class T>
void checkPlaneTranspositions(const FlagMode& mode) {
    SCOPED_TRACE(mode.name);
    ScopedFlags flags(mode);
    const std::vector<std::pair<uint32_t, uint32_t>> grids = {{1, 31}, {1, 32}, {1, 33}, {1, 65}, {3, 43}, {2, 64}};
    uint32_t seed = 100;
    for (uint32_t channels = 1; channels <= 70; ++channels) {
        std::vector<uint32_t> extents = {channels, channels + 1, (channels + 15) / 16 * 16};
        if (extents[2] == channels) extents.pop_back();
        for (uint32_t extent : extents) {
            for (auto [h, w] : grids) {
                checkPlanes<T>({channels, extent, h, w}, seed % 3, seed % 5 * sizeof(T), seed);
                ++seed;
            }
        }
    }
    for (const PlaneShape& s :
         {PlaneShape{300, 301, 3, 43}, PlaneShape{300, 301, 1, 64}, PlaneShape{257, 260, 2, 32},
          PlaneShape{257, 272, 1, 65}, PlaneShape{16, 16, 1, 1 << 18}, PlaneShape{6, 8, 1, (1 << 19) + 33}}) {
        checkPlanes<T>(s, 0, 0, seed++);
        checkPlanes<T>(s, 1, sizeof(T), seed++);
    }
}

TEST_P(GatherFlags, TransposesPlanesIntoPixelsOfAnyWidth) {
    checkPlaneTranspositions<uint8_t>(GetParam());
    checkPlaneTranspositions<uint16_t>(GetParam());
}

OSTREL_INSTANTIATE_FLAG_MODES(GatherFlags);

TEST(Gather, TellsWhetherItOnlyCopiesOrOnlyPads) {
    const Gather copy{{2, 3}, {{2, 0, 1}, {3, 1, 1}}};
    // Dropping or moving dimensions of extent 1 leaves the element order alone, so this is an
    // identity. It does not count as padding only, because its dimensions do not match the
    // source's one for one.
    const Gather unitDims{{1, 2, 1, 3}, {{2, 1, 1}, {1, 0, 1}, {3, 3, 1}}};
    const Gather padded{{2, 3}, {{2, 0, 1}, {4, 1, 1}}};
    const Gather permuted{{2, 3}, {{3, 1, 1}, {2, 0, 1}}};
    EXPECT_TRUE(ostrelrt::isIdentity(copy));
    EXPECT_TRUE(ostrelrt::isIdentity(unitDims));
    EXPECT_FALSE(ostrelrt::isIdentity(padded));
    EXPECT_FALSE(ostrelrt::isIdentity(permuted));
    EXPECT_TRUE(ostrelrt::onlyPads(copy));
    EXPECT_TRUE(ostrelrt::onlyPads(padded));
    EXPECT_FALSE(ostrelrt::onlyPads(unitDims));
    EXPECT_FALSE(ostrelrt::onlyPads(permuted));
}

TEST(Gather, FindsTheFirstSourceDimensionWithoutRoom) {
    const Gather fits{{1, 6, 2}, {{2, 2, 1}, {2, 1, 4}, {1, 0, 1}, {4, 1, 1}}};
    EXPECT_EQ(ostrelrt::findShortfall(fits).dimension, -1);
    const Gather narrow{{1, 3, 5}, {{1, 0, 1}, {3, 1, 1}, {4, 2, 1}}};
    EXPECT_EQ(ostrelrt::findShortfall(narrow).dimension, 2);
    EXPECT_EQ(ostrelrt::findShortfall(narrow).reach, 4u);
    // Two blocks of four reach (2 - 1) * 4 + (4 - 1) + 1 = 8 elements, one short of the source's
    // 9.
    const Gather fewBlocks{{9}, {{2, 0, 4}, {4, 0, 1}}};
    EXPECT_EQ(ostrelrt::findShortfall(fewBlocks).dimension, 0);
    EXPECT_EQ(ostrelrt::findShortfall(fewBlocks).reach, 8u);
    // No destination dimension walks source dimension 0, so only its first coordinate could be
    // reached out of 2.
    const Gather unwalked{{2, 3}, {{3, 1, 1}}};
    EXPECT_EQ(ostrelrt::findShortfall(unwalked).dimension, 0);
    // Dimension 0 is not walked here either, but the source is empty and no element can be lost.
    const Gather nothingToPlace{{0, 3}, {{1, 1, 1}}};
    EXPECT_EQ(ostrelrt::findShortfall(nothingToPlace).dimension, -1);
}

}  // namespace
