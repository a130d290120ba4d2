#include "runner/tensor_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ostrelrt::TensorLayout;

// Text expected from every failed look-up of a letter or position in these tests.
constexpr const char* kInvalidKey = "invalid map<K, T> key";

// Requires f to throw std::out_of_range with exactly this text. An exception of another type is
// not caught here and fails the calling test.
template <class F>
void expectOutOfRange(F f, const char* text) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

struct LayoutCase {
    const char* format;
    std::vector<uint32_t> shape;
    uint32_t elementCount, batch, channels, height, width;
    // Position of the dimension that the block size multiplies: the first occurrence of the letter
    // in front of the last digits, or of the last letter when there are no digits. HCWNC4 splits
    // C, which first stands at position 1.
    uint32_t splitDim;
    std::map<char, uint32_t> letters;  // letter to position
    std::map<uint32_t, char> positions;
};

TEST(TensorLayout, SizesAndMapsOfTheFormatsInUse) {
    const LayoutCase cases[] = {
        {"NCHW",
         {1, 3, 224, 224},
         3 * 224 * 224,
         1,
         3,
         224,
         224,
         3,
         {{'N', 0}, {'C', 1}, {'H', 2}, {'W', 3}},
         {{0, 'N'}, {1, 'C'}, {2, 'H'}, {3, 'W'}}},
        {"NHWC",
         {1, 8, 8, 3},
         192,
         1,
         3,
         8,
         8,
         3,
         {{'N', 0}, {'H', 1}, {'W', 2}, {'C', 3}},
         {{0, 'N'}, {1, 'H'}, {2, 'W'}, {3, 'C'}}},
        {"HCWNC4",
         {2, 3, 5, 1, 4},
         120,
         1,
         12,
         2,
         5,
         1,
         {{'H', 0}, {'C', 1}, {'W', 2}, {'N', 3}},
         {{0, 'H'}, {1, 'C'}, {2, 'W'}, {3, 'N'}, {4, 'C'}}},
        {"HCWNC8",
         {3, 2, 4, 2, 8},
         384,
         2,
         16,
         3,
         4,
         1,
         {{'H', 0}, {'C', 1}, {'W', 2}, {'N', 3}},
         {{0, 'H'}, {1, 'C'}, {2, 'W'}, {3, 'N'}, {4, 'C'}}},
        // W/4HW4 has no N or C: those read as extent 1.
        {"W/4HW4", {8, 16, 4}, 512, 1, 1, 16, 32, 0, {{'W', 0}, {'H', 3}}, {{0, 'W'}, {3, 'H'}, {4, 'W'}}},
        {"HW", {6, 7}, 42, 1, 1, 6, 7, 1, {{'H', 0}, {'W', 1}}, {{0, 'H'}, {1, 'W'}}},
        {"NHW", {2, 6, 7}, 84, 2, 1, 6, 7, 2, {{'N', 0}, {'H', 1}, {'W', 2}}, {{0, 'N'}, {1, 'H'}, {2, 'W'}}},
        {"HCW", {6, 5, 7}, 210, 1, 5, 6, 7, 2, {{'H', 0}, {'C', 1}, {'W', 2}}, {{0, 'H'}, {1, 'C'}, {2, 'W'}}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.format);
        const TensorLayout layout(c.format, c.shape);
        EXPECT_EQ(layout.shape(), c.shape);
        EXPECT_EQ(layout.elementCount(), c.elementCount);
        EXPECT_EQ(layout.batch(), c.batch);
        EXPECT_EQ(layout.channels(), c.channels);
        EXPECT_EQ(layout.height(), c.height);
        EXPECT_EQ(layout.width(), c.width);
        EXPECT_EQ(layout.splitDim(), c.splitDim);
        for (const auto& [letter, position] : c.letters) EXPECT_EQ(layout.dimOfLetter(letter), position) << letter;
        for (const auto& [position, letter] : c.positions) EXPECT_EQ(layout.letterOfDim(position), letter) << position;
    }
}

TEST(TensorLayout, ExtentFoldsTheBlockIntoTheSplitDimension) {
    const TensorLayout blocked("HCWNC4", {2, 3, 5, 1, 4});
    EXPECT_EQ(blocked.dimExtent(1), 12u);
    // Only the split position is multiplied; the block's own entry reads as it stands in the
    // shape.
    EXPECT_EQ(blocked.dimExtent(4), 4u);
    EXPECT_EQ(blocked.dimExtent(0), 2u);
    EXPECT_EQ(TensorLayout("W/4HW4", {8, 16, 4}).dimExtent(0), 32u);
    const TensorLayout plain("NCHW", {1, 3, 224, 224});
    for (int d = 0; d < 4; ++d) EXPECT_EQ(plain.dimExtent(d), plain.shape()[d]) << d;
}

TEST(TensorLayout, BlockSizeIsTheLastRunOfDigits) {
    const TensorLayout twoDigits("NCHW12", {1, 2, 3, 4});
    EXPECT_EQ(twoDigits.splitDim(), 3u);                                  // W
    EXPECT_EQ(twoDigits.dimExtent(3), 4u * 12u);                          // block 12
    EXPECT_EQ(TensorLayout("W/4HW4", {8, 16, 4}).dimExtent(0), 8u * 4u);  // the 4 after W, not the one after '/'
    expectOutOfRange([] { TensorLayout("NCHW2147483648", {1}); }, "stoi argument out of range");
    EXPECT_NO_THROW(TensorLayout("NCHW2147483647", {1}));
}

TEST(TensorLayout, LookUpsOfAbsentLettersAndPositionsThrow) {
    const TensorLayout w4("W/4HW4", {8, 16, 4});
    expectOutOfRange([&] { w4.letterOfDim(1); }, kInvalidKey);  // '/'
    expectOutOfRange([&] { w4.letterOfDim(5); }, kInvalidKey);  // past the name
    expectOutOfRange([&] { w4.dimOfLetter('C'); }, kInvalidKey);
    const TensorLayout lower("nchw", {1, 2, 3, 4});
    expectOutOfRange([&] { lower.splitDim(); }, kInvalidKey);
    // dimExtent looks up the split dimension first, so it throws even for a position that would
    // need no block factor.
    expectOutOfRange([&] { lower.dimExtent(0); }, kInvalidKey);
    // A name of digits only leaves no split letter.
    expectOutOfRange([] { TensorLayout("44", {1}).splitDim(); }, kInvalidKey);
    expectOutOfRange([] { TensorLayout("", {}).splitDim(); }, kInvalidKey);
}

// Sizes of letters the name lacks, or at positions the shape does not reach, read as extent
// 1 instead of reading past the shape.
TEST(TensorLayout, MissingLettersAndShortShapesReadAsOne) {
    const TensorLayout empty("NCHW", {});
    // The product over no entries is 1, not 0.
    EXPECT_EQ(empty.elementCount(), 1u);
    EXPECT_EQ(empty.batch(), 1u);
    EXPECT_EQ(empty.channels(), 1u);
    EXPECT_EQ(empty.height(), 1u);
    EXPECT_EQ(empty.width(), 1u);
    EXPECT_EQ(empty.dimExtent(3), 1u);
    EXPECT_EQ(empty.dimExtent(-1), 1u);

    const TensorLayout shortShape("NCHW", {2, 3});
    EXPECT_EQ(shortShape.batch(), 2u);
    EXPECT_EQ(shortShape.channels(), 3u);
    EXPECT_EQ(shortShape.height(), 1u);
    EXPECT_EQ(shortShape.width(), 1u);
    EXPECT_EQ(shortShape.dimExtent(7), 1u);

    const TensorLayout blockedShort("HCWNC4", {2, 3});
    EXPECT_EQ(blockedShort.batch(), 1u);
    EXPECT_EQ(blockedShort.channels(), 3u);  // entry 4 (absent) x entry 1
    EXPECT_EQ(blockedShort.width(), 1u);

    const TensorLayout w4Short("W/4HW4", {8});
    EXPECT_EQ(w4Short.height(), 1u);
    // The width multiplies by the shape's block entry, here absent and so 1, and not by the 4 in
    // the name: 8 * 1 = 8.
    EXPECT_EQ(w4Short.width(), 8u);

    EXPECT_EQ(TensorLayout("NHW", {2, 3, 4}).channels(), 1u);
}

TEST(TensorLayout, ElementCountsBeyond32BitsAreRefused) {
    try {
        // 65536 * 65536 is 2^32, one more than the largest 32-bit count. The case below, 65535 *
        // 65537 = 2^32 - 1, is that largest count and passes.
        TensorLayout("NCHW", {1, 65536, 65536, 1});
        ADD_FAILURE() << "no exception";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "Element count of a NCHW tensor does not fit 32 bits");
    }
    EXPECT_EQ(TensorLayout("NCHW", {1, 65535, 65537, 1}).elementCount(), 4294967295u);
    // A zero extent makes the tensor empty whatever the other extents are.
    EXPECT_EQ(TensorLayout("NCHW", {0, 65536, 65536, 65536}).elementCount(), 0u);
}

}  // namespace
