#include "runner/tensor_descriptor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"

namespace {

// Readers on descriptors parsed here, which the metadata reader has not checked.
class DescriptorReaders : public ::testing::Test {
protected:
    // Each call parses into the same document_, so a test finishes with one descriptor before it
    // parses the next. The parse check is an EXPECT because gtest's ASSERT macros cannot be used
    // in a function that returns a value.
    ostrelrt::TensorDescriptor parse(const char* text) {
        document_.Parse(text);
        EXPECT_FALSE(document_.HasParseError());
        return static_cast<const ostrelrt::json::Value&>(document_).GetObject();
    }
    ostrelrt::json::Document document_;
};

TEST_F(DescriptorReaders, ScaleFactorOfEveryNumberKind) {
    const struct {
        const char* json;
        double expected;
    } cases[] = {
        {R"({"scale_factor": 0.25})", 0.25},
        {R"({"scale_factor": 1})", 1.0},
        {R"({"scale_factor": -7})", -7.0},
        {R"({"scale_factor": 4294967296})", 4294967296.0},
        {R"({"scale_factor": 18446744073709551615})", 18446744073709551615.0},
        {R"({})", 0.0},
        {R"({"scale_factor": "0.5"})", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ostrelrt::scaleFactor(parse(c.json)), c.expected);
    }
}

TEST_F(DescriptorReaders, OptionalKeysOfAnotherTypeReadAsAbsent) {
    const auto d = parse(R"({"zero_point": 2.5, "op_name": 3, "wts_name": ["a", 4, "c"]})");
    EXPECT_EQ(ostrelrt::zeroPoint(d), 0);
    EXPECT_EQ(ostrelrt::opName(d), "UNKNOWN");
    EXPECT_EQ(ostrelrt::wtsName(d, 0), "a");
    // A wrongly typed entry reads as an empty name but keeps its place, so index 2 still finds
    // "c".
    EXPECT_EQ(ostrelrt::wtsName(d, 1), "");
    EXPECT_EQ(ostrelrt::wtsName(d, 2), "c");
    EXPECT_EQ(ostrelrt::wtsName(parse(R"({"wts_name": "a"})"), 0), "");
    EXPECT_EQ(ostrelrt::zeroPoint(parse(R"({"zero_point": 4294967296})")), 0);  // not a 32-bit value
    EXPECT_EQ(ostrelrt::zeroPoint(parse(R"({"zero_point": -128})")), -128);
}

TEST_F(DescriptorReaders, LayoutShapes) {
    const struct {
        const char* json;
        std::vector<uint32_t> shape;
    } cases[] = {
        {R"({"s": [1, 3, 224, 224]})", {1, 3, 224, 224}},
        {R"({"s": []})", {}},
        {R"({})", {}},
        {R"({"s": "1,3"})", {}},
        {R"({"s": [1, "3"]})", {}},
        {R"({"s": [1, 2.0]})", {}},
        // Each entry's low 32 bits.
        {R"({"s": [-1, 4294967297]})", {0xFFFFFFFFu, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // One entry that is not an integer, such as "3" or 2.0, empties the whole shape instead of
        // being skipped. In the last case -1 becomes 4294967295 and 2^32 + 1 becomes 1, a product
        // that just fits the 32-bit element count.
        const ostrelrt::TensorLayout layout = ostrelrt::readLayout(parse(c.json), "NCHW", "s");
        EXPECT_EQ(layout.shape(), c.shape);
    }
}

TEST_F(DescriptorReaders, CpuAndHardwareLayouts) {
    const auto d = parse(R"({"cpu_format": "NCHW", "cpu_shape": [1, 3, 2, 2],
                             "hw_format": "HCWNC4", "hw_shape": [2, 1, 2, 1, 4]})");
    EXPECT_EQ(ostrelrt::cpuLayout(d).channels(), 3u);
    // The channel count joins the C entry and the block entry: 1 * 4 = 4.
    EXPECT_EQ(ostrelrt::hwLayout(d).channels(), 4u);
    EXPECT_EQ(ostrelrt::hwLayout(d).elementCount(), 16u);
}

TEST_F(DescriptorReaders, RequiredStringsThatAreAbsentOrNotStringsThrow) {
    const auto d = parse(R"({"cpu_format": 4, "hw_format": "NHWC"})");
    EXPECT_THROW(ostrelrt::cpuFormat(d), std::runtime_error);
    EXPECT_THROW(ostrelrt::cpuDtype(d), std::runtime_error);
    // The layout needs the format string, so it fails for the same reason as cpuFormat.
    EXPECT_THROW(ostrelrt::cpuLayout(d), std::runtime_error);
    EXPECT_EQ(ostrelrt::hwFormat(d), "NHWC");
    try {
        ostrelrt::hwDtype(d);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid runtime json");
    }
}

}  // namespace
