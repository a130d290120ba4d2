#include "client/record_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_test_util.h"

namespace {

using namespace ostrel_test;
using ostrelrt::client::TensorArg;
using ostrelrt::client::tensorsInIndexOrder;

TEST(TensorRecords, TakeTheirIndexPositions) {
    int a = 0, b = 0, c = 0;
    // Given as c, a, b with indices 2, 0, 1, the records must come out as a, b, c. The all-ones
    // uint64_t dimension of b must read as -1 in the int64_t shape.
    const std::vector<TensorArg> records = {
        {&c, "c", 2, 0, "int8", {1, 2}, 0},
        {&a, "a", 0, 0, "fp32", {4}, 0},
        {&b, "b", 1, 0, "bf16", {~uint64_t{0}}, 0},
    };
    const auto tensors = tensorsInIndexOrder(records, "input");
    ASSERT_EQ(tensors.size(), 3u);
    EXPECT_EQ(tensors[0].data, &a);
    EXPECT_EQ(tensors[0].dtype, "fp32");
    EXPECT_EQ(tensors[0].shape, (std::vector<int64_t>{4}));
    EXPECT_EQ(tensors[1].data, &b);
    EXPECT_EQ(tensors[1].shape, (std::vector<int64_t>{-1}));
    EXPECT_EQ(tensors[2].data, &c);
    EXPECT_EQ(tensors[2].dtype, "int8");
    EXPECT_EQ(tensors[2].shape, (std::vector<int64_t>{1, 2}));
}

// Indices 0 to n - 2, then `last`.
std::vector<int32_t> countingUpThen(int32_t n, int32_t last) {
    std::vector<int32_t> indices;
    for (int32_t i = 0; i + 1 < n; ++i) indices.push_back(i);
    indices.push_back(last);
    return indices;
}

TEST(TensorRecords, IndexOutsideTheRecordsOrGivenTwice) {
    struct Case {
        std::vector<int32_t> indices;
        std::string message;
    };
    const Case cases[] = {
        {{0, 2}, "ERROR: runTensors output record index 2 is outside the 2 outputs given"},
        {{-1}, "ERROR: runTensors output record index -1 is outside the 1 outputs given"},
        {{1, 1}, "ERROR: runTensors output record index 1 is given twice"},
        // 0..n-2 and then `last`: 64 records are tracked in place, more another way.
        {countingUpThen(64, 62), "ERROR: runTensors output record index 62 is given twice"},
        {countingUpThen(70, 63), "ERROR: runTensors output record index 63 is given twice"},
        {countingUpThen(70, 70), "ERROR: runTensors output record index 70 is outside the 70 outputs given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<TensorArg> records;
        for (int32_t i : c.indices) records.push_back({nullptr, "", i, 0, "fp32", {1}, 0});
        EXPECT_TRUE(thrownIn(whatOf<ostrelrt::OstrelRTException>([&] { tensorsInIndexOrder(records, "output"); }),
                             "record_index.cpp", c.message));
    }
}

}  // namespace
