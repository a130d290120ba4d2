#include "runner/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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

}  // namespace
