/*
 * Compares three kinds of conversion to fp32 with plain index arithmetic: blocked HCWNC bf16 to
 * NCHW, cropping of a padded three-dimensional bf16 array, and the runs over consecutive elements.
 * Sources are random patterns placed at the end of a page, and destinations are prefilled and
 * guarded, so reads and writes out of range and skipped elements can be noticed. Results are
 * compared as bit patterns, never as floats.
 */
#include "runner/hcwnc_bf16_to_nchw_float.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "runner/copy_region_convert_runs.h"
#include "runner/unpad_bf16_to_float.h"

namespace {

using ostrel_test::FlagMode;
using ostrel_test::GuardedDst;
using ostrel_test::PageEndBuffer;
using ostrel_test::randomBytes;
using ostrel_test::ScopedFlags;

// bf16 patterns at the end of a page, from random bytes (NaNs and infinities included).
class Bf16Source {
public:
    // Counts are in elements of two bytes, while the buffer and the random generator work in
    // bytes.
    Bf16Source(std::size_t count, uint32_t seed) : buffer_(count * 2) { buffer_.assign(randomBytes(count * 2, seed)); }
    const uint16_t* data() { return reinterpret_cast<const uint16_t*>(buffer_.data()); }
    uint16_t operator[](std::size_t i) {
        uint16_t v;
        std::memcpy(&v, buffer_.data() + 2 * i, 2);
        return v;
    }

private:
    PageEndBuffer buffer_;
};

// As floats, a NaN would differ from itself and -0 would equal +0, so results are turned into
// their bits before they are compared.
std::vector<uint32_t> bitsOf(const std::vector<float>& v) {
    std::vector<uint32_t> bits(v.size());
    // An empty vector may hand out a null pointer, which memcpy does not accept even for a length
    // of 0.
    if (!v.empty()) std::memcpy(bits.data(), v.data(), v.size() * 4);
    return bits;
}

// A widened bf16 has zeros in its low 16 bits, and this pattern does not, so an element left
// unwritten cannot pass for a widened one.
constexpr uint32_t kUnwritten = 0x7FBADBAD;

float unwrittenFloat() {
    float f;
    std::memcpy(&f, &kUnwritten, 4);
    return f;
}

// The first four are the source extents and the last four the part kept in the destination. ch
// includes the padding channels and must be a multiple of blk, since ch / blk is used as the
// number of blocks; cc may end inside a block.
struct HcwncCase {
    std::size_t nh, ch, hh, wh, blk, nc, cc, hc, wc;
};

std::string describe(const HcwncCase& c) {
    return "hw " + std::to_string(c.nh) + "x" + std::to_string(c.ch) + "x" + std::to_string(c.hh) + "x" +
           std::to_string(c.wh) + " blk " + std::to_string(c.blk) + " cpu " + std::to_string(c.nc) + "x" +
           std::to_string(c.cc) + "x" + std::to_string(c.hc) + "x" + std::to_string(c.wc);
}

// Each NCHW element from its place in [H][C/blk][W][N][blk].
std::vector<uint32_t> referenceHcwnc(Bf16Source& src, const HcwncCase& c) {
    std::vector<uint32_t> out(c.nc * c.cc * c.hc * c.wc, kUnwritten);
    const std::size_t blocks = c.ch / c.blk;
    for (std::size_t n = 0; n < c.nc; ++n)
        for (std::size_t ch = 0; ch < c.cc; ++ch)
            for (std::size_t h = 0; h < c.hc; ++h)
                for (std::size_t w = 0; w < c.wc; ++w) {
                    // For 1x8x2x2 with blocks of 4, channel 5 at h = 1, w = 1 is in block 1 at
                    // position 1: ((1 * 2 + 1) * 2 + 1) * 4 + 1 = 29. With 6 channels kept it goes
                    // to (5 * 2 + 1) * 2 + 1 = 23, the last output element, and source elements 30
                    // and 31 are padding.
                    const std::size_t i = (((h * blocks + ch / c.blk) * c.wh + w) * c.nh + n) * c.blk + ch % c.blk;
                    out[((n * c.cc + ch) * c.hc + h) * c.wc + w] = uint32_t{src[i]} << 16;
                }
    return out;
}

class HcwncBf16ToNchwFloatFlags : public ostrel_test::FlagModeTest {};
class UnpadBf16ToFloatFlags : public ostrel_test::FlagModeTest {};
class ConversionRunsFlags : public ostrel_test::FlagModeTest {};

TEST_P(HcwncBf16ToNchwFloatFlags, EveryPathGivesTheReferenceBits) {
    const FlagMode& mode = GetParam();
    // The cases mix block sizes 1, 3, 4 and 8, several batches, widths on both sides of 16 and 32,
    // and channel counts that stop inside a block. The last one keeps no batch, so nothing may be
    // written and the guards are what is checked.
    const std::vector<HcwncCase> cases = {
        {1, 8, 2, 2, 4, 1, 6, 2, 2},     {1, 64, 7, 56, 8, 1, 64, 7, 56}, {1, 256, 3, 14, 8, 1, 256, 3, 14},
        {1, 16, 5, 37, 8, 1, 13, 4, 33}, {1, 8, 3, 17, 4, 1, 5, 3, 16},   {1, 8, 2, 15, 8, 1, 8, 2, 15},
        {1, 24, 3, 16, 8, 1, 17, 2, 16}, {1, 8, 2, 1, 8, 1, 3, 2, 1},     {1, 12, 4, 33, 4, 1, 12, 4, 33},
        {1, 16, 2, 31, 4, 1, 15, 1, 30}, {2, 8, 3, 5, 4, 2, 7, 3, 4},     {3, 16, 2, 9, 8, 2, 16, 2, 9},
        {1, 12, 2, 5, 3, 1, 10, 2, 5},   {1, 5, 3, 4, 1, 1, 5, 2, 4},     {1, 8, 2, 4, 8, 0, 8, 2, 4},
    };
    uint32_t seed = 1;
    for (const HcwncCase& c : cases) {
        // The source holds exactly the elements of the padded layout, so a read past its last
        // block leaves the buffer.
        Bf16Source src(c.hh * (c.ch / c.blk) * c.wh * c.nh * c.blk, seed++);
        const std::vector<uint32_t> expected = referenceHcwnc(src, c);
        {
            SCOPED_TRACE(describe(c) + " flags " + mode.name);
            ScopedFlags flags(mode);
            GuardedDst<float> dst(expected.size(), unwrittenFloat(), -1.5f);
            ostrelrt::hcwncBf16ToNchwFloat(src.data(), dst.data(), c.nh, c.ch, c.hh, c.wh, c.blk, c.nc, c.cc, c.hc,
                                           c.wc);
            EXPECT_EQ(bitsOf(dst.values()), expected);
            EXPECT_TRUE(dst.guardsIntact());
        }
    }
}

// The number of blocks is a division by the block size, so 0 has to be reported as an exception.
TEST(HcwncBf16ToNchwFloat, ABlockSizeOfZeroIsRejected) {
    std::vector<uint16_t> src(16, 0x3F80);
    std::vector<float> dst(16, 0.f);
    try {
        ostrelrt::hcwncBf16ToNchwFloat(src.data(), dst.data(), 1, 4, 2, 2, 0, 1, 4, 2, 2);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "hcwncBf16ToNchwFloat: the block size must not be 0");
    }
}

// Source extents first, then the kept ones, each of which is at most its source extent.
struct NhwCase {
    std::size_t nh, hh, wh, nc, hc, wc;
};

TEST_P(UnpadBf16ToFloatFlags, EveryPathGivesTheReferenceBits) {
    const FlagMode& mode = GetParam();
    const std::vector<NhwCase> cases = {{2, 3, 4, 1, 2, 3}, {1, 5, 37, 1, 5, 33},  {2, 4, 16, 2, 3, 16},
                                        {1, 1, 1, 1, 1, 1}, {3, 2, 100, 2, 2, 99}, {1, 3, 64, 1, 3, 64},
                                        {2, 2, 8, 0, 2, 8}, {1, 4, 47, 1, 4, 15}};
    uint32_t seed = 1;
    for (const NhwCase& c : cases) {
        Bf16Source src(c.nh * c.hh * c.wh, seed++);
        std::vector<uint32_t> expected;
        // Kept elements are appended in row-major order, while the source index steps by the
        // padded extents. For 2x3x4 to 1x2x3, the element at h = 1, w = 2 is read from 1 * 4 + 2 =
        // 6 and becomes number 5 of the output.
        for (std::size_t n = 0; n < c.nc; ++n)
            for (std::size_t h = 0; h < c.hc; ++h)
                for (std::size_t w = 0; w < c.wc; ++w)
                    expected.push_back(uint32_t{src[(n * c.hh + h) * c.wh + w]} << 16);
        {
            SCOPED_TRACE(std::to_string(c.nh) + "x" + std::to_string(c.hh) + "x" + std::to_string(c.wh) + " to " +
                         std::to_string(c.nc) + "x" + std::to_string(c.hc) + "x" + std::to_string(c.wc) + " flags " +
                         mode.name);
            ScopedFlags flags(mode);
            GuardedDst<float> dst(expected.size(), unwrittenFloat(), -1.5f);
            ostrelrt::unpadBf16ToFloat(src.data(), dst.data(), c.nh, c.hh, c.wh, c.nc, c.hc, c.wc);
            EXPECT_EQ(bitsOf(dst.values()), expected);
            EXPECT_TRUE(dst.guardsIntact());
        }
    }
}

// The element runs on every length around the vector widths, sources ending at a page.
TEST_P(ConversionRunsFlags, VectorRunsMatchThePlainOnesBitForBit) {
    const FlagMode& mode = GetParam();
    // The scales reach the ends of the float range: 1e-40f is subnormal, and 3.0e38f overflows to
    // infinity once the sum is 2 or more in magnitude. A negative scale turns a sum of 0 into -0,
    // which only the bit comparison can tell from +0.
    const float scales[] = {0.5f, -3.25f, 1e-40f, 3.0e38f, 1.0f};
    // The extreme zero points push the sum out of the int8 range, down to -128 - 128 = -256 and up
    // to 127 + 127 = 254.
    const int32_t zeros[] = {-128, -2, 0, 127};
    // Lengths from 0 to 70 give every remainder for blocks of 8, 16, 32 and 64 elements, including
    // runs shorter than one block.
    for (std::size_t count = 0; count <= 70; ++count) {
        Bf16Source bf16(count, static_cast<uint32_t>(count));
        PageEndBuffer q(count);
        q.assign(randomBytes(count, static_cast<uint32_t>(count) + 100));
        const int8_t* q8 = reinterpret_cast<const int8_t*>(q.data());
        {
            SCOPED_TRACE("count " + std::to_string(count) + " flags " + mode.name);
            ScopedFlags flags(mode);
            GuardedDst<float> widened(count, unwrittenFloat(), -1.5f), plain(count, unwrittenFloat(), -1.5f);
            ostrelrt::widenBf16Run(bf16.data(), widened.data(), count);
            ostrelrt::widenBf16RunPlain(bf16.data(), plain.data(), count);
            EXPECT_EQ(bitsOf(widened.values()), bitsOf(plain.values()));
            // The widened values are also checked against the shift itself, so a mistake shared by
            // both runs would still be found.
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(bitsOf(widened.values())[i], uint32_t{bf16[i]} << 16);
            EXPECT_TRUE(widened.guardsIntact());
            for (float scale : scales) {
                for (int32_t zero : zeros) {
                    GuardedDst<float> v(count, unwrittenFloat(), -1.5f), p(count, unwrittenFloat(), -1.5f);
                    ostrelrt::dequantizeInt8Run(q8, v.data(), count, zero, scale);
                    ostrelrt::dequantizeInt8RunPlain(q8, p.data(), count, zero, scale);
                    EXPECT_EQ(bitsOf(v.values()), bitsOf(p.values()));
                    for (std::size_t i = 0; i < count; ++i) {
                        // The sum is an int and becomes a float before the one multiplication. Bit
                        // equality holds only if the runs round in the same way.
                        const float want = static_cast<float>(q8[i] + zero) * scale;
                        EXPECT_EQ(bitsOf(v.values())[i], bitsOf({want})[0]);
                    }
                    EXPECT_TRUE(v.guardsIntact());
                }
            }
        }
    }
}

// Each fixture is a suite of its own and needs its own instantiation to run under the flag modes.
OSTREL_INSTANTIATE_FLAG_MODES(HcwncBf16ToNchwFloatFlags);
OSTREL_INSTANTIATE_FLAG_MODES(UnpadBf16ToFloatFlags);
OSTREL_INSTANTIATE_FLAG_MODES(ConversionRunsFlags);

}  // namespace
