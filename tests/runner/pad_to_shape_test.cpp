/*
 * Checks that placing a source region in a zeroed, larger tensor gives the same bytes on each
 * kernel path as a plain element-by-element reference. A table pairs shapes and regions with the
 * path expected when AVX is on, and the parameterised tests repeat it per flag mode: the mode may
 * change the path, but not the bytes. Sources end at an inaccessible page and destinations carry
 * guard bytes, so access past either end is noticed. Further tests address the byte-permute choice
 * and its kernel directly, and one checks that refused arguments leave the destination untouched.
 */
#include "runner/pad_to_shape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "runner/expand_channels.h"

namespace {

using ostrel_test::FlagMode;
using ostrel_test::GuardedDst;
using ostrel_test::PageEndBuffer;
using ostrel_test::randomBytes;
using ostrel_test::ScopedFlags;
using ostrelrt::PadPath;
using ostrelrt::PadRegion;

// Bounds come in pairs per axis, begin included and end excluded. For {0, 1, 0, 3, 0, 5, 0, 3}
// this gives 1 * 3 * 5 * 3 = 45; an axis whose two bounds are equal makes the volume 0.
std::size_t regionVolume(const PadRegion& r) {
    std::size_t v = 1;
    for (int d = 0; d < 4; ++d) v *= r[2 * d + 1] - r[2 * d];
    return v;
}

// Zero tensor of the padded shape with the source's elements placed one by one.
std::vector<uint8_t> referencePad(const std::vector<uint8_t>& src, const std::vector<uint32_t>& shape,
                                  const PadRegion& r) {
    // shape[0] is left out of the product because padToShape accepts only 1 there.
    std::vector<uint8_t> out(std::size_t{shape[1]} * shape[2] * shape[3], 0);
    // The source is dense: it holds only the region's elements, in row-major order, so k simply
    // counts up. With shape {1, 2, 3, 4} and channels 1 to 3, src[0] and src[1] go to out[1] and
    // out[2], and src[2] goes to out[5] in the next pixel.
    std::size_t k = 0;
    for (uint32_t n = r[0]; n < r[1]; ++n)
        for (uint32_t i = r[2]; i < r[3]; ++i)
            for (uint32_t j = r[4]; j < r[5]; ++j)
                for (uint32_t c = r[6]; c < r[7]; ++c)
                    out[((std::size_t{n} * shape[1] + i) * shape[2] + j) * shape[3] + c] = src[k++];
    return out;
}

struct PadCase {
    std::vector<uint32_t> shape;
    PadRegion region;
    PadPath withAvx;  // the path when the processor has AVX
};

std::string describe(const PadCase& c) {
    std::string s = "shape";
    for (uint32_t v : c.shape) s += " " + std::to_string(v);
    s += " region";
    for (uint32_t v : c.region) s += " " + std::to_string(v);
    return s;
}

// Each entry gives shape, region and path. Neighbouring widths pin the thresholds: with 1 channel,
// 16 pixels expand and 15 fall to the row copy. Regions smaller than the shape test the zeroing
// too: 33 pixels in a row of 40 leave 7 zero pixels after each row, and 4 rows of 5 leave a zero
// row.
const std::vector<PadCase> kPadCases = {
    // 1 channel to 4: 16 pixels per step, remainder one by one, threshold 16 pixels.
    {{1, 2, 16, 4}, {0, 1, 0, 2, 0, 16, 0, 1}, PadPath::Expand1to4},
    {{1, 3, 17, 4}, {0, 1, 0, 3, 0, 17, 0, 1}, PadPath::Expand1to4},
    {{1, 5, 40, 4}, {0, 1, 0, 4, 0, 33, 0, 1}, PadPath::Expand1to4},
    {{1, 2, 15, 4}, {0, 1, 0, 2, 0, 15, 0, 1}, PadPath::RowCopy},
    // 2 channels to 4: 8 pixels per step.
    {{1, 1, 9, 4}, {0, 1, 0, 1, 0, 9, 0, 2}, PadPath::Expand2to4},
    {{1, 4, 8, 4}, {0, 1, 0, 4, 0, 8, 0, 2}, PadPath::Expand2to4},
    {{1, 6, 31, 4}, {0, 1, 2, 6, 0, 31, 0, 2}, PadPath::Expand2to4},
    {{1, 2, 7, 4}, {0, 1, 0, 2, 0, 7, 0, 2}, PadPath::RowCopy},
    // 3 channels to 4: 16-byte shuffle for short rows and 48 to 63 pixels, byte permute for
    // 32 to 47 and 64 or more (with AVX-512 VBMI2).
    {{1, 3, 3, 4}, {0, 1, 0, 3, 0, 3, 0, 3}, PadPath::RowCopy},
    {{1, 1, 4, 4}, {0, 1, 0, 1, 0, 4, 0, 3}, PadPath::Expand3to4},
    {{1, 3, 5, 4}, {0, 1, 0, 3, 0, 5, 0, 3}, PadPath::Expand3to4},
    {{1, 2, 7, 4}, {0, 1, 0, 2, 0, 7, 0, 3}, PadPath::Expand3to4},
    {{1, 3, 31, 4}, {0, 1, 0, 3, 0, 31, 0, 3}, PadPath::Expand3to4},
    {{1, 3, 32, 4}, {0, 1, 0, 3, 0, 32, 0, 3}, PadPath::Expand3to4},
    {{1, 2, 33, 4}, {0, 1, 0, 2, 0, 33, 0, 3}, PadPath::Expand3to4},
    {{1, 2, 47, 4}, {0, 1, 0, 2, 0, 47, 0, 3}, PadPath::Expand3to4},
    {{1, 2, 48, 4}, {0, 1, 0, 2, 0, 48, 0, 3}, PadPath::Expand3to4},
    {{1, 2, 63, 4}, {0, 1, 0, 2, 0, 63, 0, 3}, PadPath::Expand3to4},
    {{1, 2, 64, 4}, {0, 1, 0, 2, 0, 64, 0, 3}, PadPath::Expand3to4},
    {{1, 3, 65, 4}, {0, 1, 0, 3, 0, 65, 0, 3}, PadPath::Expand3to4},
    {{1, 5, 32, 4}, {0, 1, 1, 4, 0, 32, 0, 3}, PadPath::Expand3to4},
    {{1, 4, 40, 4}, {0, 1, 0, 4, 0, 37, 0, 3}, PadPath::Expand3to4},
    {{1, 4, 80, 4}, {0, 1, 0, 3, 0, 71, 0, 3}, PadPath::Expand3to4},
    {{1, 7, 224, 4}, {0, 1, 0, 7, 0, 224, 0, 3}, PadPath::Expand3to4},
    // An empty region still zeroes the whole destination.
    {{1, 2, 32, 4}, {0, 0, 0, 2, 0, 32, 0, 3}, PadPath::Expand3to4},
    // The row copy: innermost extent not 4, region not starting at pixel or channel 0, NCHW.
    {{1, 4, 4, 8}, {0, 1, 0, 4, 0, 4, 0, 3}, PadPath::RowCopy},
    {{1, 2, 3, 4}, {0, 1, 0, 2, 0, 3, 1, 3}, PadPath::RowCopy},
    {{1, 2, 5, 4}, {0, 1, 0, 2, 1, 5, 0, 3}, PadPath::RowCopy},
    {{1, 3, 5, 7}, {0, 1, 0, 2, 0, 4, 0, 6}, PadPath::RowCopy},
    {{1, 4, 6, 9}, {0, 1, 1, 3, 2, 5, 0, 5}, PadPath::RowCopy},
    // Nothing to pad: one block copy.
    {{1, 2, 3, 4}, {0, 1, 0, 2, 0, 3, 0, 4}, PadPath::BlockCopy},
    {{1, 5, 7, 3}, {0, 1, 0, 5, 0, 7, 0, 3}, PadPath::BlockCopy},
};

class PadToShapeFlags : public ostrel_test::FlagModeTest {};

TEST_P(PadToShapeFlags, EveryPathGivesTheReferenceBytes) {
    const FlagMode& mode = GetParam();
    for (const PadCase& c : kPadCases) {
        const std::size_t volume = regionVolume(c.region);
        const std::vector<uint8_t> src = randomBytes(volume, static_cast<uint32_t>(volume) + 7);
        const std::vector<uint8_t> expected = referencePad(src, c.shape, c.region);
        {
            SCOPED_TRACE(describe(c) + " flags " + mode.name);
            ScopedFlags flags(mode);
            // Without AVX the three expansions fall back to the row copy, while a block copy stays
            // a block copy in each mode.
            const PadPath plainPath = c.withAvx == PadPath::BlockCopy ? PadPath::BlockCopy : PadPath::RowCopy;
            EXPECT_EQ(ostrelrt::choosePadPath(c.shape, c.region), mode.avx ? c.withAvx : plainPath);
            // The source ends where an inaccessible page begins.
            PageEndBuffer source(volume);
            source.assign(src);
            // The destination starts as 0xCD rather than zero, so a padding byte that is never
            // cleared differs from the reference.
            GuardedDst<uint8_t> dst(expected.size(), 0xCD, 0x5A);
            ostrelrt::padToShape(source.data(), dst.data(), c.shape, c.region);
            EXPECT_EQ(dst.values(), expected);
            EXPECT_TRUE(dst.guardsIntact());
        }
    }
}

TEST_P(PadToShapeFlags, ThreeChannelRowsChooseTheBytePermuteBy32PixelBands) {
    const FlagMode& mode = GetParam();
    // The flag is the choice expected when the VBMI kernels are available. The widths sit on both
    // sides of each switch: on at 32, off at 48, on again at 64, and still on for the larger
    // widths listed.
    const std::vector<std::pair<uint32_t, bool>> rows = {{8, false},  {31, false}, {32, true},  {47, true},
                                                         {48, false}, {63, false}, {64, true},  {79, true},
                                                         {80, true},  {95, true},  {224, true}, {1920, true}};
    {
        ScopedFlags flags(mode);
        for (const auto& [pixels, withVbmi] : rows) {
            SCOPED_TRACE(mode.name + " pixels " + std::to_string(pixels));
            // In a mode without those kernels the expected answer is false for each width.
            EXPECT_EQ(ostrelrt::expandChannels3to4UsesVbmi(pixels), withVbmi && mode.vbmiKernels());
        }
    }
}

// The byte-permute kernel on its own, for rows shorter than the hand-over takes it: one step
// and a remainder, the last step's load masked at the end of the source.
TEST_P(PadToShapeFlags, BytePermuteKernelOnShortRows) {
    const FlagMode& mode = GetParam();
    for (uint32_t pixels : {1u, 8u, 9u, 15u, 16u, 17u, 24u}) {
        // Three rows also test the step from one row to the next, which a single row cannot show.
        for (uint32_t rowCount : {1u, 3u}) {
            const std::vector<uint32_t> shape{1, rowCount, pixels, 4};
            const PadRegion region{0, 1, 0, rowCount, 0, pixels, 0, 3};
            const std::vector<uint8_t> src = randomBytes(regionVolume(region), pixels);
            const std::vector<uint8_t> expected = referencePad(src, shape, region);
            {
                SCOPED_TRACE(mode.name + " pixels " + std::to_string(pixels) + " rows " + std::to_string(rowCount));
                ScopedFlags flags(mode);
                PageEndBuffer source(src.size());
                source.assign(src);
                GuardedDst<uint8_t> dst(expected.size(), 0xCD, 0x5A);
                // The two sizes are destination bytes, for the whole tensor and for one row. With
                // 17 pixels and 3 rows they are 204 and 68, while the source holds 3 * 17 * 3 =
                // 153 bytes.
                ostrelrt::expandChannels3to4Vbmi(source.data(), dst.data(), pixels, rowCount * pixels * 4, pixels * 4,
                                                 region);
                EXPECT_EQ(dst.values(), expected);
                EXPECT_TRUE(dst.guardsIntact());
            }
        }
    }
}

struct PadError {
    std::vector<uint32_t> shape;
    PadRegion region;
    std::string message;
};

TEST(PadToShape, InvalidArgumentsThrowBeforeWriting) {
    // The sixth case has both row bounds within the extent of 3 but begins at 2 and ends at 1, so
    // the order of the bounds counts as well. The last shape takes 65536 * 65536 * 4 = 2^34 bytes,
    // which is 0 modulo 2^32: a product kept in 32 bits would wrap and pass the size limit.
    const std::vector<PadError> cases = {
        {{2, 3, 4, 4}, {0, 1, 0, 3, 0, 4, 0, 3}, "paddedShape[0] != 1 is not supported!"},
        {{0, 3, 4, 4}, {0, 0, 0, 3, 0, 4, 0, 3}, "paddedShape[0] != 1 is not supported!"},
        {{1, 3, 4}, {0, 1, 0, 3, 0, 4, 0, 3}, "padToShape: the padded shape needs 4 extents and the region 8 bounds"},
        {{1, 3, 4, 4}, {0, 1, 0, 3, 0, 4}, "padToShape: the padded shape needs 4 extents and the region 8 bounds"},
        {{1, 3, 4, 4}, {0, 1, 0, 3, 0, 5, 0, 3}, "padToShape: the region does not lie inside the padded shape"},
        {{1, 3, 4, 4}, {0, 1, 2, 1, 0, 4, 0, 3}, "padToShape: the region does not lie inside the padded shape"},
        {{1, 65536, 65536, 4}, {0, 1, 0, 1, 0, 1, 0, 1}, "padToShape: the padded tensor must stay below 2^32 bytes"},
    };
    for (const PadError& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<uint8_t> src(64, 1);
        // Small buffers are enough even for the 2^34-byte shape, since each call has to throw
        // before it touches them.
        GuardedDst<uint8_t> dst(48, 0xCD, 0x5A);
        try {
            ostrelrt::padToShape(src.data(), dst.data(), c.shape, c.region);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The source bytes are 1 and padding is 0, so either a copy or an early zeroing would show
        // against 0xCD.
        EXPECT_EQ(dst.values(), std::vector<uint8_t>(48, 0xCD));
    }
}

// Supplies the flag modes to the TEST_P tests above; a parameterised suite runs nothing until it
// is instantiated.
OSTREL_INSTANTIATE_FLAG_MODES(PadToShapeFlags);

}  // namespace
