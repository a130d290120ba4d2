#include "runner/unpad_in_place.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "runner/unpad_channels.h"

namespace {

using ostrel_test::FlagMode;
using ostrel_test::PageEndBuffer;
using ostrel_test::randomBytes;
using ostrel_test::ScopedFlags;
using ostrelrt::UnpadKernel;

using Dims = std::vector<uint32_t>;

// Element j of the shape in row-major order, read at its strided position.
std::vector<uint8_t> referenceUnpad(const std::vector<uint8_t>& padded, const Dims& shape, const Dims& strides) {
    std::size_t count = 1;
    // A zero extent makes the count 0, so the loop below never divides by it.
    for (uint32_t e : shape) count *= e;
    std::vector<uint8_t> out;
    for (std::size_t j = 0; j < count; ++j) {
        std::size_t rest = j, offset = 0;
        // Peels indices off j from the innermost dimension outwards. With shape {2, 3} and strides
        // {5, 1}, j = 4 gives column 4 % 3 = 1 and row 1, so the offset is 1 * 1 + 1 * 5 = 6.
        for (std::size_t k = shape.size(); k-- > 0;) {
            offset += (rest % shape[k]) * strides[k];
            rest /= shape[k];
        }
        out.push_back(padded[offset]);
    }
    return out;
}

std::string describe(const Dims& shape, const Dims& strides) {
    std::string s = "shape";
    for (uint32_t v : shape) s += " " + std::to_string(v);
    s += " strides";
    for (uint32_t v : strides) s += " " + std::to_string(v);
    return s;
}

// A four-dimensional padded tensor: channels padded to `group` bytes, then `rowPad` bytes after
// every row and `batchPad` after every batch.
struct Padded4d {
    uint32_t n, h, w, c, group, rowPad = 0, batchPad = 0;
    Dims shape() const { return {n, h, w, c}; }
    Dims strides() const {
        // For {2, 3, 16, 1, 4, 5, 12} a row takes 16 * 4 + 5 = 69 bytes and a batch 3 * 69 + 12 =
        // 219.
        const uint32_t sH = w * group + rowPad;
        return {h * sH + batchPad, sH, group, 1};
    }
    // Up to the end of the last pixel group: all the kernels may touch.
    std::size_t bytes() const {
        const Dims s = strides();
        // The padding after the last row and the last batch is left out, so a kernel that reads
        // into it runs off the buffer. The example above gives 219 + 2 * 69 + 64 = 421 bytes. Both
        // n and h must be at least 1, or the subtractions wrap.
        return std::size_t{n - 1} * s[0] + std::size_t{h - 1} * s[1] + std::size_t{w} * group;
    }
};

// Runs unpadInPlace on `t` in a buffer that ends at an inaccessible page and compares the
// compacted bytes with the reference; returns the buffer's first `bytes()` bytes afterwards.
std::vector<uint8_t> checkUnpad(const Dims& shape, const Dims& strides, std::size_t bytes, uint32_t seed) {
    const std::vector<uint8_t> padded = randomBytes(bytes, seed);
    // Taken from the separate padded copy, because unpadInPlace overwrites its input.
    const std::vector<uint8_t> expected = referenceUnpad(padded, shape, strides);
    PageEndBuffer buffer(bytes);
    buffer.assign(padded);
    ostrelrt::unpadInPlace(shape, strides, buffer.data());
    // Only the compacted front is compared; what remains behind it is not specified here. A caller
    // that cares about the rest uses the returned bytes.
    EXPECT_EQ(buffer.bytes(expected.size()), expected);
    EXPECT_TRUE(buffer.frontIntact());
    return buffer.bytes(bytes);
}

struct UnpadCase {
    Padded4d tensor;
    UnpadKernel kernel;  // chosen when the processor has the byte-permute kernels
};

const std::vector<UnpadCase> kUnpadCases = {
    {{1, 4, 8, 1, 4}, UnpadKernel::Channels1of4},
    {{2, 3, 16, 1, 4, 5, 12}, UnpadKernel::Channels1of4},
    {{1, 2, 12, 1, 4}, UnpadKernel::None},
    {{1, 3, 4, 1, 8}, UnpadKernel::Channels1of8},
    {{2, 2, 12, 1, 8, 3}, UnpadKernel::Channels1of8},
    {{1, 2, 6, 1, 8}, UnpadKernel::None},
    {{1, 3, 2, 1, 16}, UnpadKernel::Channels1of16},
    {{3, 1, 2, 1, 16}, UnpadKernel::Channels1of16},
    {{1, 2, 10, 1, 16, 16}, UnpadKernel::Channels1of16},
    {{1, 4, 1, 1, 16}, UnpadKernel::None},
    {{1, 2, 8, 3, 4}, UnpadKernel::Channels3of4},
    {{2, 3, 24, 3, 4, 7, 9}, UnpadKernel::Channels3of4},
    {{1, 56, 56, 3, 4}, UnpadKernel::Channels3of4},
    {{1, 2, 6, 3, 4}, UnpadKernel::None},
    {{1, 3, 4, 3, 8}, UnpadKernel::Channels3of8},
    {{2, 5, 12, 3, 8, 1}, UnpadKernel::Channels3of8},
    {{1, 4, 2, 10, 12}, UnpadKernel::Channels10of12},
    {{1, 1, 2, 10, 12}, UnpadKernel::Channels10of12},
    {{1, 3, 2, 10, 12, 8}, UnpadKernel::Channels10of12},
    {{2, 7, 2, 10, 12}, UnpadKernel::Channels10of12},
    {{2, 2, 4, 10, 12}, UnpadKernel::Channels10of12},
    {{1, 5, 56, 10, 12}, UnpadKernel::Channels10of12},
    {{3, 2, 6, 10, 12, 4, 16}, UnpadKernel::Channels10of12},
    {{1, 2, 3, 10, 12}, UnpadKernel::None},
    {{1, 3, 2, 3, 16}, UnpadKernel::Channels3of16},
    {{2, 2, 8, 3, 16, 2}, UnpadKernel::Channels3of16},
    // No kernel: byte path for one channel in 2-byte groups, channel runs, whole rows.
    {{1, 2, 4, 1, 2}, UnpadKernel::None},
    {{2, 3, 5, 2, 4, 3}, UnpadKernel::None},
    {{1, 3, 4, 5, 8}, UnpadKernel::None},
    {{2, 3, 4, 4, 4, 6, 5}, UnpadKernel::None},
    {{1, 2, 8, 3, 3, 1}, UnpadKernel::None},
    // Rows compact, batches padded: a batch of one would be compact, a batch of two is not.
    {{2, 1, 2, 2, 2, 0, 4}, UnpadKernel::None},
};

class UnpadInPlaceFlags : public ostrel_test::FlagModeTest {};

TEST_P(UnpadInPlaceFlags, FourDimensionalTensorsGiveTheReferenceBytes) {
    const FlagMode& mode = GetParam();
    uint32_t seed = 1;
    for (const UnpadCase& c : kUnpadCases) {
        const Dims shape = c.tensor.shape(), strides = c.tensor.strides();
        {
            SCOPED_TRACE(describe(shape, strides) + " flags " + mode.name);
            ScopedFlags flags(mode);
            EXPECT_EQ(ostrelrt::selectUnpadKernel(shape, strides), mode.vbmiKernels() ? c.kernel : UnpadKernel::None);
            checkUnpad(shape, strides, c.tensor.bytes(), seed++);
        }
    }
}

// Random paddings of every kernel's channel group, against the reference in every flag mode.
TEST_P(UnpadInPlaceFlags, RandomPaddingsOfTheKernelGroups) {
    const FlagMode& mode = GetParam();
    const std::vector<std::pair<uint32_t, uint32_t>> groups = {{1, 4}, {1, 8},   {1, 16}, {3, 4},
                                                               {3, 8}, {10, 12}, {3, 16}};
    const std::vector<uint32_t> multiples = {8, 4, 2, 8, 4, 2, 2};
    std::mt19937 rng(42);
    auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (int round = 0; round < 200; ++round) {
        const std::size_t g = rng() % groups.size();
        Padded4d t{1 + pick(3), 1 + pick(5), multiples[g] * (1 + pick(6)), groups[g].first, groups[g].second};
        t.rowPad = pick(3) == 0 ? 0 : pick(40);
        t.batchPad = pick(3) == 0 ? 0 : pick(50);
        {
            SCOPED_TRACE(describe(t.shape(), t.strides()) + " flags " + mode.name);
            ScopedFlags flags(mode);
            checkUnpad(t.shape(), t.strides(), t.bytes(), static_cast<uint32_t>(round));
        }
    }
}

TEST_P(UnpadInPlaceFlags, KernelsCalledDirectlyFallBackWhenTheyDoNotFit) {
    const FlagMode& mode = GetParam();
    const Padded4d t{1, 2, 6, 3, 4};  // W not a multiple of 8
    {
        SCOPED_TRACE(mode.name);
        ScopedFlags flags(mode);
        const std::vector<uint8_t> padded = randomBytes(t.bytes(), 3);
        PageEndBuffer buffer(t.bytes());
        buffer.assign(padded);
        ostrelrt::unpadChannels3of4(t.shape(), t.strides(), buffer.data());
        EXPECT_EQ(buffer.bytes(36), referenceUnpad(padded, t.shape(), t.strides()));
    }
}

TEST_P(UnpadInPlaceFlags, CompactTensorsStayAsTheyAre) {
    const FlagMode& mode = GetParam();
    for (const Dims& shape : {Dims{1, 2, 3, 4}, Dims{2, 2, 3, 4}}) {
        {
            SCOPED_TRACE(describe(shape, {24, 12, 4, 1}) + " flags " + mode.name);
            ScopedFlags flags(mode);
            const std::size_t bytes = std::size_t{shape[0]} * 24;
            const std::vector<uint8_t> before = randomBytes(bytes, 9);
            EXPECT_EQ(checkUnpad(shape, {24, 12, 4, 1}, bytes, 9), before);
        }
    }
}

struct OdometerCase {
    Dims shape, strides;
    // Up to the last element.
    std::size_t bytes() const {
        std::size_t last = 0;
        // The last element lies at the sum of (extent - 1) * stride. Shape {2, 2, 3} with strides
        // {20, 8, 2} gives 20 + 8 + 4 = 32, so 33 bytes. Extents must be at least 1.
        for (std::size_t k = 0; k < shape.size(); ++k) last += std::size_t{shape[k] - 1} * strides[k];
        return last + 1;
    }
};

TEST(UnpadInPlace, OtherRanksWalkAnOdometer) {
    // Ranks 1, 2, 3 and 5, including innermost strides above 1: shape {4} with stride 3 collects
    // bytes 0, 3, 6 and 9.
    const std::vector<OdometerCase> cases = {
        {{2, 3}, {5, 1}},
        {{4}, {3}},
        {{2, 2, 3}, {20, 8, 2}},
        {{1, 2, 1, 2, 3}, {100, 30, 15, 7, 2}},
        {{3, 1, 2, 2, 2}, {40, 40, 12, 5, 1}},
        {{2, 3}, {7, 2, 99}},  // a longer strides vector: its extra entries are unused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.shape, c.strides));
        checkUnpad(c.shape, c.strides, c.bytes(), 5);
    }
}

TEST(UnpadInPlace, EmptyShapesAndZeroExtentsMoveNothing) {
    for (const Dims& shape : {Dims{}, Dims{2, 0, 3}, Dims{0}}) {
        SCOPED_TRACE(describe(shape, {}));
        const std::vector<uint8_t> before = randomBytes(16, 2);
        std::vector<uint8_t> buffer = before;
        // There is one stride per dimension, so the call cannot fail for lack of strides.
        ostrelrt::unpadInPlace(shape, Dims(shape.size(), 4), buffer.data());
        EXPECT_EQ(buffer, before);
    }
}

TEST(UnpadInPlace, ShortStridesAreAnOutOfRangeError) {
    for (const Dims& shape : {Dims{2, 3}, Dims{1, 2, 3, 4}, Dims{5}}) {
        SCOPED_TRACE(describe(shape, {}));
        const std::vector<uint8_t> before = randomBytes(64, 4);
        std::vector<uint8_t> buffer = before;
        // One entry fewer than the shape has; for the one-dimensional shape this leaves no strides
        // at all.
        Dims strides(shape.size() - 1, 1);
        try {
            ostrelrt::unpadInPlace(shape, strides, buffer.data());
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), "invalid vector subscript");
        }
        // The error must come before the first byte is moved, so a failed call leaves the buffer
        // whole.
        EXPECT_EQ(buffer, before);
    }
}

OSTREL_INSTANTIATE_FLAG_MODES(UnpadInPlaceFlags);

}  // namespace
