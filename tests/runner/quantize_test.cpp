#include "runner/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_test_support.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

struct Case {
    float x;
    double scale;
    int zeroPoint;
    int expected;
};

TEST(Quantize, RoundsTruncatesAndSaturates) {
    const Case cases[] = {
        // x / s rounded half away from zero, plus z
        {1.25f, 0.5, 3, 6},   // 2.5 -> 3
        {-1.25f, 0.5, 3, 0},  // -2.5 -> -3
        {0.74f, 0.5, 0, 1},
        {-0.76f, 0.5, 0, -2},
        {10.0f, 0.1, -5, 95},
        // s of exactly 1.0, or below 0: truncation toward zero, the scale ignored
        {2.7f, 1.0, 0, 2},
        {-1.5f, 1.0, 0, -1},
        {2.7f, 1.0, 4, 6},
        {-3.9f, -2.0, 0, -3},
        {5.5f, -0.25, 1, 6},
        // out of range: saturated, zero point included
        {100.0f, 0.5, 3, 127},    // 200 + 3
        {-100.0f, 0.5, 3, -128},  // -200 + 3
        {60.0f, 0.5, 10, 127},    // 120 + 10: in range before the zero point, not after
        {-128.0f, 1.0, 0, -128},
        {127.0f, 1.0, 0, 127},
        {128.0f, 1.0, 0, 127},
        {-129.0f, 1.0, 0, -128},
        {3.0e9f, 1.0, 0, 127},  // past 32 bits as well
        {-3.0e9f, 0.5, 0, -128},
        {0.0f, 1.0, 300, 127},
        {0.0f, 1.0, -300, -128},
        // infinities saturate; NaN counts as 0, so it gives the zero point
        {kInf, 0.5, 0, 127},
        {-kInf, 0.5, 0, -128},
        {kInf, 1.0, -5, 127},
        {kNaN, 0.5, 7, 7},
        {kNaN, 1.0, -3, -3},
        // a zero scale divides into infinities (and 0/0 into NaN); a NaN scale gives NaN
        {2.0f, 0.0, 1, 127},
        {-2.0f, 0.0, 1, -128},
        {0.0f, 0.0, 1, 1},
        {5.0f, std::nan(""), 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " / " + std::to_string(c.scale) + " + " + std::to_string(c.zeroPoint));
        EXPECT_EQ(ostrelrt::quantizeValue(c.x, c.scale, c.zeroPoint), c.expected);
        int8_t out = 0;
        ostrelrt::quantizeToInt8(&c.x, &out, 1, c.scale, c.zeroPoint);
        EXPECT_EQ(out, c.expected);
    }
}

// The rule written out plainly, independent of the library's own formulation.
int8_t referenceQuantize(float x, double scale, int zeroPoint) {
    double v = scale == 1.0 || scale < 0.0 ? std::trunc(double(x)) : std::round(double(x) / scale);
    if (std::isnan(v)) v = 0.0;
    v += zeroPoint;
    if (v < -128.0) return -128;
    if (v > 127.0) return 127;
    return int8_t(v);
}

float fromBits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Every class of value for one scale: halves and their neighbours (where rounding turns),
// the saturation bounds, zeros, denormals, infinities, NaNs of both signs, huge values and
// random ones.
std::vector<float> valueClasses(double scale, std::size_t count, uint32_t seed) {
    const double s = std::isfinite(scale) && scale > 0.0 && scale != 1.0 ? scale : 1.0;
    std::vector<float> special = {0.0f,
                                  -0.0f,
                                  kInf,
                                  -kInf,
                                  kNaN,
                                  -kNaN,
                                  fromBits(0x7F800001u),
                                  fromBits(0xFFFFFFFFu),
                                  fromBits(1u),
                                  fromBits(0x807FFFFFu),
                                  std::numeric_limits<float>::max(),
                                  -std::numeric_limits<float>::max(),
                                  3.0e9f,
                                  -3.0e9f,
                                  2147483648.0f,
                                  -2147483904.0f};
    for (int k = -300; k <= 300; k += 7) {
        for (double half : {k + 0.5, k - 0.5, double(k)}) {
            const float x = float(half * s);
            special.push_back(x);
            special.push_back(std::nextafter(x, kInf));
            special.push_back(std::nextafter(x, -kInf));
        }
    }
    for (double edge : {127.0, 127.5, 128.0, -128.0, -128.5, -129.0}) special.push_back(float(edge * s));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> wide(-400.0f, 400.0f);
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = rng() % 3 == 0 ? special[rng() % special.size()] : wide(rng) * float(s);
    }
    return values;
}

class QuantizeFlags : public ostrel_test::FlagModeTest {};

TEST_P(QuantizeFlags, EveryPathGivesTheRulesBytesOverShapesAndValueClasses) {
    const ostrel_test::FlagMode& mode = GetParam();
    // Scales and zero points on both sides of each limit of the reciprocal's path (2^-100 and
    // 2^100, |z| of 2^16) and of the truncation in single precision (|z| of 2^23).
    const double tiny = 0x1p-100, belowTiny = std::nextafter(tiny, 0.0);
    const double huge = 0x1p100, aboveHuge = std::nextafter(huge, 1e300), nan = std::nan("");
    const double scales[] = {0.5,      0.1,  1.0,  -2.0,      0.0,  nan,       3.0e-8,  1.0e30,
                             1.0e-310, 0.75, tiny, belowTiny, huge, aboveHuge, 1.0e300, -0.0};
    constexpr int kSmall = 1 << 16, kExact = 1 << 23;
    const int zeroPoints[] = {
        0,          3,       -5,          127,        -128,   300,     kSmall - 1, kSmall,
        kSmall + 1, -kSmall, -kSmall - 1, kExact - 1, kExact, -kExact, 2147483647, -2147483647 - 1};
    const std::size_t counts[] = {0, 1, 15, 16, 17, 31, 32, 33, 100, 255, 1000};
    {
        ostrel_test::ScopedFlags flags(mode);
        for (double scale : scales) {
            for (int zeroPoint : zeroPoints) {
                for (std::size_t count : counts) {
                    for (std::size_t shift : {std::size_t{0}, std::size_t{3}}) {
                        SCOPED_TRACE(mode.name + " s=" + std::to_string(scale) + " z=" + std::to_string(zeroPoint) +
                                     " n=" + std::to_string(count) + " shift=" + std::to_string(shift));
                        const std::vector<float> values = valueClasses(scale, count + shift, uint32_t(count));
                        ostrel_test::GuardedDst<int8_t> dst(count, int8_t(0x5A), int8_t(0x33));
                        ostrelrt::quantizeToInt8(values.data() + shift, dst.data(), count, scale, zeroPoint);
                        std::vector<int8_t> expected(count);
                        for (std::size_t i = 0; i < count; ++i)
                            expected[i] = referenceQuantize(values[shift + i], scale, zeroPoint);
                        ASSERT_EQ(dst.values(), expected);
                        ASSERT_TRUE(dst.guardsIntact());
                    }
                }
            }
        }
    }
}

// The reciprocal's product is within a few units in the last place of the quotient: the floats
// within 12 of them of every half, from beyond the saturation bounds inwards, must round as the
// division does, in blocks where all lanes are near a half and where the neighbours are not.
TEST_P(QuantizeFlags, FloatsAroundEveryHalfRoundAsTheDivisionDoes) {
    const ostrel_test::FlagMode& mode = GetParam();
    // Scales for which the product lands just past a half that the quotient falls short of
    // (-127.500008 for -0.839367986 / the first, against -127.4999...): only the test of the
    // distance to the half keeps the rounding right there.
    const double pastHalf[] = {0.0065832783523199819, 0.056388165166435432};
    const double scales[] = {0.1,      0.75,    1.0 / 3.0, 0.007,       3.0e-8,     1.0e30,
                             0x1p-100, 0x1p100, 1.5,       pastHalf[0], pastHalf[1]};
    const int zeroPoints[] = {0, 3, -100, 1 << 16, -(1 << 16)};
    ostrel_test::ScopedFlags flags(mode);
    for (double scale : scales) {
        std::vector<float> values;
        for (int k = -420; k <= 420; ++k) {
            float x = float((k + 0.5) * scale);
            for (int step = 0; step < 12; ++step) x = std::nextafter(x, -kInf);
            for (int step = 0; step < 25; ++step, x = std::nextafter(x, kInf)) values.push_back(x);
            values.push_back(float(k * scale));  // a neighbour far from any half
        }
        for (int zeroPoint : zeroPoints) {
            SCOPED_TRACE(mode.name + " s=" + std::to_string(scale) + " z=" + std::to_string(zeroPoint));
            std::vector<int8_t> out(values.size());
            ostrelrt::quantizeToInt8(values.data(), out.data(), values.size(), scale, zeroPoint);
            for (std::size_t i = 0; i < values.size(); ++i) {
                ASSERT_EQ(out[i], referenceQuantize(values[i], scale, zeroPoint)) << "x=" << values[i] << " i=" << i;
            }
        }
    }
}

// The caller's bytes shifted by the zero point saturate as quantised values do.
TEST(Quantize, ZeroPointShiftOfBytesSaturates) {
    const std::vector<int8_t> src = {0, 1, 127, -128, -1, 100, 124, 125};
    const struct {
        int zeroPoint;
        std::vector<int8_t> expected;
    } cases[] = {
        {3, {3, 4, 127, -125, 2, 103, 127, 127}},
        {259, {127, 127, 127, 127, 127, 127, 127, 127}},
        {-1, {-1, 0, 126, -128, -2, 99, 123, 124}},
        {-300, {-128, -128, -128, -128, -128, -128, -128, -128}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zeroPoint);
        std::vector<int8_t> out(src.size());
        ostrelrt::addZeroPointBytes(src.data(), out.data(), src.size(), c.zeroPoint);
        EXPECT_EQ(out, c.expected);
    }
}

OSTREL_INSTANTIATE_FLAG_MODES(QuantizeFlags);

}  // namespace
