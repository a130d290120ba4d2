/*
 * Runs copyRegionConvert over pairs of shapes and element types and compares the destination bytes
 * with those of a plain element-by-element copy. The sweep fills a source with random bytes, wraps
 * source and destination in typed views, makes the call under one flag mode and then looks at the
 * contents and the guards around them. Pairs without a conversion must throw and leave the
 * destination alone. Separate tests pin down the dequantising arithmetic, a start dimension above
 * 0 and the messages for inconsistent arguments.
 */
#include "runner/copy_region_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "runner/tensor_views.h"

namespace {

using ostrel_test::FlagMode;
using ostrel_test::GuardedDst;
using ostrel_test::ScopedFlags;
using ostrelrt::TensorVariant;
using Dims = std::vector<uint32_t>;

// Element types by variant alternative.
enum class Elem { Fp32 = 0, Int8 = 1, Bf16 = 2 };

std::size_t sizeOf(Elem e) { return e == Elem::Fp32 ? 4 : e == Elem::Int8 ? 1 : 2; }
const char* nameOf(Elem e) { return e == Elem::Fp32 ? "fp32" : e == Elem::Int8 ? "int8" : "bf16"; }

// An empty shape gives 1, a scalar with one element, and an extent of 0 makes the whole count 0.
std::size_t countOf(const Dims& shape) {
    std::size_t n = 1;
    for (uint32_t e : shape) n *= e;
    return n;
}

std::string describe(const Dims& d) {
    std::string s = "{";
    for (uint32_t v : d) s += " " + std::to_string(v);
    return s + " }";
}

// A view of `shape` over raw bytes, as the alternative `e`.
TensorVariant viewOver(uint8_t* bytes, Elem e, const Dims& shape) {
    switch (e) {
        case Elem::Fp32:
            return ostrelrt::makeView(reinterpret_cast<float*>(bytes), shape);
        case Elem::Int8:
            return ostrelrt::makeView(reinterpret_cast<int8_t*>(bytes), shape);
        case Elem::Bf16:
            break;
    }
    return ostrelrt::makeView(reinterpret_cast<uint16_t*>(bytes), shape);
}

// Five of the nine pairs pass: everything converts to fp32, while int8 and bf16 are otherwise only
// copied to their own type.
bool supported(Elem from, Elem to) {
    return (to == Elem::Fp32) || (from == Elem::Int8 && to == Elem::Int8) || (from == Elem::Bf16 && to == Elem::Bf16);
}

// The destination bytes of one converted source element.
void convertElement(const uint8_t* s, Elem from, uint8_t* d, Elem to, float scale, int8_t zero) {
    // Equal types are copied bit for bit, so scale and zero point play no part, even from int8 to
    // int8. Unequal pairs must be ones that supported() accepts, because both other branches write
    // four bytes to the destination.
    if (from == to) {
        std::memcpy(d, s, sizeOf(to));
    } else if (from == Elem::Bf16) {
        uint16_t b;
        std::memcpy(&b, s, 2);
        // A bf16 value is the upper half of an fp32, so 0x3F80 becomes 0x3F800000, which is 1.0f.
        const uint32_t bits = uint32_t{b} << 16;
        std::memcpy(d, &bits, 4);
    } else {
        // The sum is taken as int, since it can leave the int8 range: -128 with zero point -3 is
        // -131, and a scale of 0.375 makes that -49.125.
        const float f = static_cast<float>(static_cast<int8_t>(*s) + zero) * scale;
        std::memcpy(d, &f, 4);
    }
}

// Every source element in row-major order; those inside the destination's shape are
// converted into place.
std::vector<uint8_t> referenceCopy(const std::vector<uint8_t>& src, Elem from, const Dims& srcShape,
                                   std::vector<uint8_t> dst, Elem to, const Dims& dstShape, float scale, int8_t zero) {
    const std::size_t rank = srcShape.size();
    for (std::size_t i = 0; i < countOf(srcShape); ++i) {
        // Coordinates are peeled off from the last dimension while the destination offset grows by
        // the destination's own strides. For {1, 4, 4} into {1, 3, 3}, i = 6 is row 1, column 2
        // and lands at 2 + 1 * 3 = 5. At i = 7, column 3 would give offset 6, the start of row 2,
        // so only the inside test keeps it from overwriting a neighbour. With rank 0 the loop is
        // skipped and the one element goes to offset 0.
        std::size_t rest = i, dOff = 0, dStride = 1;
        bool inside = true;
        for (std::size_t k = rank; k-- > 0;) {
            const std::size_t ik = rest % srcShape[k];
            rest /= srcShape[k];
            inside = inside && ik < dstShape[k];
            dOff += ik * dStride;
            dStride *= dstShape[k];
        }
        if (inside) convertElement(&src[i * sizeOf(from)], from, &dst[dOff * sizeOf(to)], to, scale, zero);
    }
    return dst;
}

// Both shapes need the same rank, because the reference indexes them with one counter.
struct ShapeCase {
    Dims src, dst;
};

// Besides plain cropping, the list has a scalar, equal shapes, unit dimensions, a destination
// larger than its source, an empty source and an empty destination.
const std::vector<ShapeCase> kShapes = {
    {{1, 4, 4}, {1, 3, 3}},
    {{1, 10, 1}, {1, 10, 1}},
    {{2, 3, 5, 7}, {2, 2, 5, 6}},
    {{1, 96, 130}, {1, 84, 129}},
    {{1, 84, 200}, {1, 84, 200}},
    {{70}, {33}},
    {{}, {}},
    {{3, 1, 5, 1}, {2, 1, 5, 1}},
    {{2, 2, 3, 2, 17}, {1, 2, 2, 2, 17}},
    {{2, 3}, {4, 5}},
    {{4, 1, 6}, {4, 1, 6}},
    {{3, 0, 4}, {3, 2, 4}},
    {{2, 3}, {2, 0}},
};

class CopyRegionConvertFlags : public ostrel_test::FlagModeTest {};

TEST_P(CopyRegionConvertFlags, EveryTypePairAndShapeAgainstTheReference) {
    const FlagMode& mode = GetParam();
    const Elem types[] = {Elem::Fp32, Elem::Int8, Elem::Bf16};
    const float scale = 0.375f;
    const int8_t zero = -3;
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (const ShapeCase& c : kShapes) {
        for (Elem from : types) {
            std::vector<uint8_t> src(countOf(c.src) * sizeOf(from));
            // Random bytes can form fp32 and bf16 NaNs. The results are therefore compared as
            // bytes, where equal NaN patterns match.
            for (auto& b : src) b = static_cast<uint8_t>(rng());
            for (Elem to : types) {
                const std::size_t dstBytes = countOf(c.dst) * sizeOf(to);
                {
                    SCOPED_TRACE(describe(c.src) + " " + nameOf(from) + " to " + describe(c.dst) + " " + nameOf(to) +
                                 " flags " + mode.name);
                    ScopedFlags flags(mode);
                    GuardedDst<uint8_t> dst(dstBytes, 0xCD, 0x5A);
                    // The call gets its own copy of the source, so the reference works from bytes
                    // the call had no access to.
                    std::vector<uint8_t> source = src;
                    const TensorVariant sv = viewOver(source.data(), from, c.src);
                    TensorVariant dv = viewOver(dst.data(), to, c.dst);
                    Dims index(c.src.size(), 0);
                    // If both counts are above 0, the element at coordinate 0 in every dimension
                    // lies in both shapes, so at least one element has to be converted. Otherwise
                    // there is nothing to convert, and even an unsupported pair must return
                    // without an exception.
                    const bool anyKept = countOf(c.src) > 0 && countOf(c.dst) > 0;
                    if (supported(from, to) || !anyKept) {
                        ostrelrt::copyRegionConvert(sv, dv, c.src, c.dst, index, 0, scale, zero);
                        // The reference starts from the same 0xCD fill, so destination elements
                        // beyond the source, as with {2, 3} into {4, 5}, must keep their old bytes
                        // and not be zeroed.
                        EXPECT_EQ(dst.values(), referenceCopy(src, from, c.src, std::vector<uint8_t>(dstBytes, 0xCD),
                                                              to, c.dst, scale, zero));
                    } else {
                        try {
                            ostrelrt::copyRegionConvert(sv, dv, c.src, c.dst, index, 0, scale, zero);
                            ADD_FAILURE() << "no exception";
                        } catch (const std::invalid_argument& e) {
                            EXPECT_EQ(std::string(e.what()), "Unsupported datatypes!");
                        }
                        // The exception has to come before the first write, so the fill must still
                        // be complete.
                        EXPECT_EQ(dst.values(), std::vector<uint8_t>(dstBytes, 0xCD));
                    }
                    EXPECT_TRUE(dst.guardsIntact());
                }
            }
        }
    }
}

TEST(CopyRegionConvert, DequantisesWithoutEightBitWrap) {
    std::vector<int8_t> q(16);
    // Steps of 17 span the whole int8 range, from -128 at i = 0 to 127 at i = 15.
    for (int i = 0; i < 16; ++i) q[i] = static_cast<int8_t>(i * 17 - 128);
    std::vector<float> out(9, -1.f);
    const TensorVariant src = ostrelrt::makeView(q.data(), Dims{1, 4, 4});
    TensorVariant dst = ostrelrt::makeView(out.data(), Dims{1, 3, 3});
    Dims index{0, 0, 0};
    ostrelrt::copyRegionConvert(src, dst, {1, 4, 4}, {1, 3, 3}, index, 0, 0.5f, -2);
    // Rows are 4 apart in the source and 3 apart in the destination: out[5] comes from q[6] = -26
    // and is (-26 - 2) * 0.5 = -14.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(out[i * 3 + j], (q[i * 4 + j] - 2) * 0.5f) << i << "," << j;
    // A sum wrapped to eight bits would be 126 and give 63 here.
    EXPECT_EQ(out[0], -65.f);  // 0x80 with zero point -2 is -130
}

TEST(CopyRegionConvert, LeadingDimensionsFixedByTheIndex) {
    std::vector<uint16_t> src(3 * 4 * 5);
    // Values start at 1 so that no source element looks like the zero fill of the destination.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>(i + 1);
    std::vector<uint16_t> dst(3 * 4 * 5, 0);
    const TensorVariant sv = ostrelrt::makeView(src.data(), Dims{3, 4, 5});
    TensorVariant dv = ostrelrt::makeView(dst.data(), Dims{3, 4, 5});
    Dims index{2, 0, 0};
    // Start dimension 1 leaves dimension 0 at index[0] = 2, so only the last plane is copied:
    // elements 2 * 4 * 5 = 40 to 59.
    ostrelrt::copyRegionConvert(sv, dv, {3, 4, 5}, {3, 4, 5}, index, 1, 1.f, 0);
    for (std::size_t i = 0; i < dst.size(); ++i) EXPECT_EQ(dst[i], i >= 40 ? src[i] : 0) << i;
    EXPECT_EQ(index, (Dims{2, 0, 0}));
}

struct BadCall {
    Dims src, dst, index;
    int dim;
    // Element count of the destination view, set apart from the dst shape so that a case can make
    // the view too short for it.
    std::size_t dstViewCount;
    std::string message;
};

TEST(CopyRegionConvert, InconsistentArgumentsThrowBeforeWriting) {
    const std::vector<BadCall> cases = {
        {{2, 3}, {2}, {0, 0}, 0, 6, "copyRegionConvert: the source and destination shapes differ in rank"},
        {{2, 3}, {2, 3}, {0}, 0, 6, "copyRegionConvert: the index needs one entry per source dimension"},
        {{2, 3}, {2, 3}, {0, 0}, -1, 6, "copyRegionConvert: the start dimension must not be negative"},
        {{2, 3}, {2, 3}, {0, 0}, 0, 5, "copyRegionConvert: the shapes pass the end of the tensors' buffers"},
        {{2, 4}, {2, 3}, {0, 0}, 0, 6, "copyRegionConvert: the shapes pass the end of the tensors' buffers"},
    };
    for (const BadCall& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<uint16_t> src(6, 0x3F80);
        // The buffer holds 8 elements although the views cover 5 or 6, so a write a little past
        // the view still lands in this vector and shows in the comparison below.
        std::vector<float> dst(8, -1.f);
        const TensorVariant sv = ostrelrt::makeView(src.data(), Dims{6});
        TensorVariant dv = ostrelrt::makeView(dst.data(), Dims{static_cast<uint32_t>(c.dstViewCount)});
        Dims index = c.index;
        try {
            ostrelrt::copyRegionConvert(sv, dv, c.src, c.dst, index, c.dim, 1.f, 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(dst, std::vector<float>(8, -1.f));
    }
}

// A TEST_P body runs only for the parameters its suite is instantiated with, so the sweep depends
// on this line.
OSTREL_INSTANTIATE_FLAG_MODES(CopyRegionConvertFlags);

}  // namespace
