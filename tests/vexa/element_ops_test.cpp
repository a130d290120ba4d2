// The element ops' variants against a plain reference, bit for bit: every pair of special
// values, random patterns over many lengths and alignments, and a destination on a source.

#include "element_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vexa_test {
namespace {

using vexa::detail::element_op;

float widen(uint16_t v) {
    const uint32_t bits = uint32_t{v} << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

bool isNan(uint16_t v) { return (v & 0x7FFF) > 0x7F80; }

// Round to nearest, ties to the even pattern, on the float's bits; a NaN quieted.
uint16_t narrow(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    uint16_t upper = static_cast<uint16_t>(bits >> 16);
    const uint32_t rest = bits & 0xFFFF;
    if ((bits & 0x7FFFFFFF) > 0x7F800000) return static_cast<uint16_t>(upper | 0x40);
    if (rest > 0x8000 || (rest == 0x8000 && (upper & 1))) ++upper;
    return upper;
}

uint16_t referenceBf16(element_op op, uint16_t x, uint16_t y) {
    if (isNan(x)) return static_cast<uint16_t>(x | 0x40);
    if (isNan(y)) return static_cast<uint16_t>(y | 0x40);
    volatile float a = widen(x), b = widen(y);
    return narrow(op == element_op::add_bf16 ? a + b : a * b);
}

uint8_t referenceI8(uint8_t x, uint8_t y) {
    int sum = int(int8_t(x)) + int(int8_t(y));
    if (sum > 127) sum = 127;
    if (sum < -128) sum = -128;
    return static_cast<uint8_t>(int8_t(sum));
}

struct Variant {
    const char* name;
    bool (*run)(element_op, const uint8_t*, const uint8_t*, uint8_t*, std::size_t);
};

bool runPlain(element_op op, const uint8_t* a, const uint8_t* b, uint8_t* out, std::size_t count) {
    vexa::detail::combine_elements_plain(op, a, b, out, count);
    return true;
}

bool runDispatched(element_op op, const uint8_t* a, const uint8_t* b, uint8_t* out, std::size_t count) {
    vexa::detail::combine_elements(op, a, b, out, count);
    return true;
}

const Variant kVariants[] = {
    {"plain", runPlain},
    {"avx2", vexa::detail::combine_elements_avx2},
    {"dispatched", runDispatched},
};

const element_op kBf16Ops[] = {element_op::add_bf16, element_op::mul_bf16};

std::string opName(element_op op) { return op == element_op::add_bf16 ? "add_bf16" : "mul_bf16"; }

// Runs `variant` over the bf16 elements `x` and `y`, at `skew` bytes past an aligned start,
// and checks every element against the reference; false when the processor lacks it.
bool checkBf16(const Variant& variant, element_op op, const std::vector<uint16_t>& x, const std::vector<uint16_t>& y,
               std::size_t skew, bool inPlace) {
    const std::size_t bytes = 2 * x.size();
    std::vector<uint8_t> a(bytes + skew + 64), b(bytes + skew + 64), out(bytes + skew + 64, 0xEE);
    if (bytes > 0) {
        std::memcpy(a.data() + skew, x.data(), bytes);
        std::memcpy(b.data() + skew, y.data(), bytes);
    }
    uint8_t* target = inPlace ? a.data() + skew : out.data() + skew;
    if (!variant.run(op, a.data() + skew, b.data() + skew, target, x.size())) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        uint16_t got;
        std::memcpy(&got, target + 2 * i, 2);
        const uint16_t want = referenceBf16(op, x[i], y[i]);
        if (got != want) {
            ADD_FAILURE() << "element " << i << " of " << x.size() << ": " << std::hex << x[i] << " and " << y[i]
                          << " gave " << got << ", not " << want;
            return true;
        }
    }
    if (!inPlace) {
        for (std::size_t i = bytes + skew; i < out.size(); ++i) {
            if (out[i] != 0xEE) {
                ADD_FAILURE() << "byte " << i - skew << " written past the end";
                break;
            }
        }
    }
    return true;
}

const uint16_t kSpecials[] = {
    0x0000, 0x8000,                                                                          // zeros
    0x0001, 0x8001, 0x007F, 0x0040,                                                          // denormals
    0x0080, 0x8080,                                                                          // smallest normals
    0x3F80, 0xBF80, 0x3F81, 0x3FFF, 0x4000, 0x4040, 0x3B80, 0x4B80, 0x4B81, 0x7F7F, 0xFF7F,  // largest finite
    0x7F80, 0xFF80,                                                                          // infinities
    0x7FC0, 0xFFC0,                                                                          // quiet NaNs
    0x7F81, 0xFF81, 0x7FA5,                                                                  // signalling NaNs
    0x7FFF, 0xFFFF, 0x7FD3,                                                                  // NaNs with payloads
};

TEST(ElementOps, EveryPairOfSpecialValuesMatchesTheReference) {
    std::vector<uint16_t> x, y;
    for (uint16_t first : kSpecials)
        for (uint16_t second : kSpecials) {
            x.push_back(first);
            y.push_back(second);
        }
    for (const Variant& variant : kVariants)
        for (element_op op : kBf16Ops) {
            SCOPED_TRACE(std::string(variant.name) + " " + opName(op));
            if (!checkBf16(variant, op, x, y, 0, false)) GTEST_SKIP() << "the processor has no AVX2";
        }
}

// Halfway cases: the exact result lies midway between two bf16 values, at even and odd patterns.
TEST(ElementOps, HalfwaySumsRoundToTheEvenPattern) {
    std::vector<uint16_t> x, y;
    for (uint16_t mantissa = 0; mantissa < 0x80; ++mantissa) {
        for (uint16_t sign : {uint16_t(0), uint16_t(0x8000)}) {
            x.push_back(static_cast<uint16_t>(sign | 0x4300 | mantissa));  // 128 .. 255.x
            y.push_back(static_cast<uint16_t>(sign | 0x3F00));             // 0.5: a half step
            x.push_back(static_cast<uint16_t>(sign | 0x4300 | mantissa));
            y.push_back(static_cast<uint16_t>(sign | 0x3E80));  // 0.25: below a half step
        }
    }
    for (const Variant& variant : kVariants) {
        SCOPED_TRACE(variant.name);
        checkBf16(variant, element_op::add_bf16, x, y, 0, false);
    }
}

TEST(ElementOps, RandomPatternsOverLengthsAndAlignmentsMatchTheReference) {
    std::mt19937 random(23);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    for (std::size_t n : {127, 128, 129, 1000, 4099, 65536}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        std::vector<uint16_t> x(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Mostly nearby exponents, so that results round; now and then any pattern.
            x[i] = static_cast<uint16_t>(random());
            y[i] = random() % 4 == 0 ? static_cast<uint16_t>(random())
                                     : static_cast<uint16_t>((x[i] & 0xFF80) ^ (random() & 0x807F));
        }
        for (const Variant& variant : kVariants)
            for (element_op op : kBf16Ops)
                for (std::size_t skew : {0, 1, 2, 6})
                    for (bool inPlace : {false, true}) {
                        SCOPED_TRACE(std::string(variant.name) + " " + opName(op) + " length " + std::to_string(n) +
                                     " skew " + std::to_string(skew) + (inPlace ? " in place" : ""));
                        checkBf16(variant, op, x, y, skew, inPlace);
                    }
    }
}

TEST(ElementOps, SaturatingInt8AddOfEveryPairMatchesTheReference) {
    std::vector<uint8_t> a, b;
    for (int x = 0; x < 256; ++x)
        for (int y = 0; y < 256; ++y) {
            a.push_back(uint8_t(x));
            b.push_back(uint8_t(y));
        }
    for (const Variant& variant : kVariants) {
        SCOPED_TRACE(variant.name);
        for (std::size_t skew : {0, 3}) {
            std::vector<uint8_t> out(a.size() + skew);
            if (!variant.run(element_op::add_i8, a.data(), b.data(), out.data() + skew, a.size())) continue;
            for (std::size_t i = 0; i < a.size(); ++i)
                ASSERT_EQ(out[skew + i], referenceI8(a[i], b[i])) << int(a[i]) << " + " << int(b[i]);
        }
    }
}

}  // namespace
}  // namespace vexa_test
