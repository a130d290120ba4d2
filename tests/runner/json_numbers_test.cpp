// Numbers in metadata read back as the doubles that were written: a writer that prints the
// shortest text that round-trips expects the reader to round that text correctly.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "hsi_fixture.h"
#include "runner/hw_cluster_params.h"
#include "runner/tensor_descriptor.h"

namespace {

// Comparing bits is stricter than ==, which treats 0.0 and -0.0 as equal.
uint64_t bitsOf(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// to_chars without a precision writes the shortest text that reads back as the same double. It
// adds no terminator, so the string is built from the end pointer.
std::string shortest(double d) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, d).ptr;
    return std::string(text, end);
}

// Finite doubles of every magnitude (random bit patterns), and decimal-looking values near
// halfway cases, which a reader that does not round correctly gets wrong most often.
std::vector<double> randomDoubles(std::size_t n) {
    // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
    std::mt19937_64 random(2027);
    std::vector<double> values = {0.41500000000000004,    0.415, 5e-324,   2.2250738585072014e-308,
                                  1.7976931348623157e308, 0.1,   1.0 / 3.0};
    while (values.size() < n) {
        double d;
        // The parity of the list's size picks the kind of value. A rejected bit pattern leaves the
        // size unchanged, so the same branch tries again.
        if (values.size() % 2 == 0) {
            const uint64_t bits = random();
            std::memcpy(&d, &bits, sizeof d);
            // JSON has no number for infinity or NaN.
            if (!std::isfinite(d)) continue;
        } else {
            // The shift keeps 53 random bits, as many as a double's significand holds, and ldexp
            // scales them into [0, 1). The power of ten then ranges from 10^-10 to 10^10.
            d = std::ldexp(static_cast<double>(random() >> 11), -53) * std::pow(10.0, int(random() % 21) - 10);
        }
        values.push_back(d);
    }
    return values;
}

TEST(JsonNumbers, ShortestRoundTripTextReadsBackAsTheSameDouble) {
    const std::vector<double> values = randomDoubles(20000);
    std::string text = "[";
    for (std::size_t k = 0; k < values.size(); ++k) text += (k ? "," : "") + shortest(values[k]);
    text += "]";
    std::istringstream stream(text);
    ostrelrt::json::Document document;
    ASSERT_FALSE(ostrelrt::json::parseStream(document, stream).IsError());
    ASSERT_TRUE(document.IsArray());
    ASSERT_EQ(document.Size(), values.size());
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double read = document[rapidjson::SizeType(k)].GetDouble();
        // Every mismatch is counted, but only the first five are printed.
        if (bitsOf(read) != bitsOf(values[k]) && ++wrong <= 5)
            ADD_FAILURE() << shortest(values[k]) << " read as " << shortest(read);
    }
    EXPECT_EQ(wrong, 0u);
}

// The full-precision reader still refuses nesting past the bound, iteratively.
TEST(JsonNumbers, NestingBoundStillHolds) {
    const int depth = ostrelrt::json::kMaxNesting;
    // Nesting of exactly kMaxNesting parses; one level more is an error.
    for (int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        std::istringstream stream(std::string(depth + extra, '[') + "0.41500000000000004" +
                                  std::string(depth + extra, ']'));
        ostrelrt::json::Document document;
        EXPECT_EQ(ostrelrt::json::parseStream(document, stream).IsError(), extra == 1);
    }
}

TEST(JsonNumbers, ScaleFactorsOfTheMetadataAreTheWrittenDoubles) {
    ostrel_test::HsiFile file;
    const std::vector<double> values = randomDoubles(200);
    std::string inputs;
    for (std::size_t k = 0; k < values.size(); ++k) {
        // The text is assembled by hand so that no other JSON writer formats the number. All six
        // required keys are present, and the shapes are left out, which the size check accepts.
        inputs += std::string(k ? "," : "") + R"({"name": "in", "scale_factor": )" + shortest(values[k]) +
                  R"(, "cpu_format": "HW", "cpu_dtype": "fp32", "hw_format": "HW", "hw_dtype": "bf16"})";
    }
    const std::string path = file.write(R"({"inputs": [)" + inputs + R"(], "outputs": []})");
    const ostrelrt::HWClusterParams params(path, 0);
    ASSERT_EQ(params.numInputs(), values.size());
    for (uint32_t k = 0; k < values.size(); ++k) {
        SCOPED_TRACE(shortest(values[k]));
        EXPECT_EQ(bitsOf(ostrelrt::scaleFactor(params.input(k))), bitsOf(values[k]));
    }
}

}  // namespace
