/*
 * Checks the conversion of 32-bit floats to bf16 and back, bit for bit. The expected narrowing
 * results come from small integer-only reference functions, which a table of literal cases checks
 * in turn. The parameterized tests run the same bodies on the vector path, where the processor has
 * it, and on the plain path. Outputs go into a buffer with guard values around it, so wrong values
 * and stray writes next to the range both show. The widening tests compare against a plain shift.
 */
#include "runner/bf16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu_flag_guard.h"
#include "runner/aligned_allocator.h"
#include "runner/cpu_features.h"
#include "runner/rounding_mode.h"

namespace {

using ostrel_test::CpuFlagGuard;
using ostrelrt::RoundingMode;

// The rules, written out from their definition.
uint16_t referenceRound(uint32_t x) {
    // The lowest kept bit decides ties: an even upper half gets 0x7FFF added and stays, an odd one
    // gets 0x8000 and moves up. So 0x3F808000 becomes 0x3F80FFFF and gives 0x3F80, while
    // 0x3F818000 becomes 0x3F820000 and gives 0x3F82.
    const uint32_t lsb = (x >> 16) & 1u;
    const uint32_t y = x + 0x7FFFu + lsb;  // wraps modulo 2^32
    const uint32_t r = y >> 16;
    // The cap is an unsigned comparison on the bit pattern, so it reaches only the top negative
    // patterns: 0xFF800000 gives 0xFF80 and is cut to 0xFF7F. 0xFFFF8000 escapes it because the
    // sum has already wrapped to zero.
    return static_cast<uint16_t>(std::min<uint32_t>(r, 0xFF7Fu));
}
// Dropping the low half has its own, lower cap: 0xFF167699 gives 0xFF16 and is cut to 0xFF00,
// though rounding would keep 0xFF16.
uint16_t referenceTruncate(uint32_t x) { return static_cast<uint16_t>(std::min<uint32_t>(x >> 16, 0xFF00u)); }
uint16_t reference(uint32_t x, int mode) {
    return mode == RoundingMode::Rounding ? referenceRound(x) : referenceTruncate(x);
}

// Copies the bits rather than converting the number, so NaN and infinity patterns can be used as
// test input.
float floatOf(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
uint32_t bitsOf(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

std::string hex(uint32_t v, int digits = 8) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, v);
    return text;
}

// Patterns covering every bf16 upper half with the low halves where the rules turn (zero,
// just below, at and just above half-way, all ones) and a few random ones.
std::vector<uint32_t> specialPatterns() {
    std::vector<uint32_t> patterns;
    std::mt19937 gen(2024);
    for (uint32_t upper = 0; upper <= 0xFFFF; ++upper) {
        for (uint32_t low :
             {0x0000u, 0x0001u, 0x7FFFu, 0x8000u, 0x8001u, 0xFFFFu, static_cast<uint32_t>(gen() & 0xFFFFu)})
            patterns.push_back((upper << 16) | low);
    }
    return patterns;
}

// A destination with guard values on both sides, placed `offset` elements past a 64-byte
// boundary.
class GuardedBf16 {
public:
    static constexpr std::size_t kGuard = 64;
    static constexpr uint16_t kGuardValue = 0xA5C3;

    // The data begins 128 elements, or 256 bytes, plus the offset into the storage, so the offset
    // alone sets its place within a 64-byte line. For count 200 and offset 31 the storage holds
    // 423 elements and the data starts at index 159.
    GuardedBf16(std::size_t count, std::size_t offset)
        : count_(count), offset_(offset), storage_(kGuard * 2 + offset + count + kGuard) {
        std::fill(storage_.begin(), storage_.end(), kGuardValue);
    }
    uint16_t* data() { return storage_.data() + kGuard * 2 + offset_; }
    const uint16_t* data() const { return storage_.data() + kGuard * 2 + offset_; }

    // True when nothing outside [data, data + count) changed.
    bool guardsIntact() const {
        const std::size_t begin = kGuard * 2 + offset_;
        for (std::size_t i = 0; i < storage_.size(); ++i) {
            if ((i < begin || i >= begin + count_) && storage_[i] != kGuardValue) return false;
        }
        return true;
    }

private:
    std::size_t count_;
    std::size_t offset_;
    ostrelrt::StagingBuffer<uint16_t> storage_;
};

// The first element whose result differs from the reference, as a readable failure.
::testing::AssertionResult matchesReference(const float* src, const uint16_t* dst, std::size_t count, int mode) {
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t x = bitsOf(src[i]);
        if (dst[i] != reference(x, mode))
            return ::testing::AssertionFailure() << "element " << i << " of " << count << ": " << hex(x) << " gave "
                                                 << hex(dst[i], 4) << ", expected " << hex(reference(x, mode), 4);
    }
    return ::testing::AssertionSuccess();
}

struct Path {
    const char* name;
    bool vector;
};
void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }

class Bf16Narrowing : public ::testing::TestWithParam<Path> {
protected:
    // path_ is already built when this runs, and its && has kept the flag off where the processor
    // lacks the features. Without the skip the Vector run would then test the plain path again
    // under the wrong name.
    void SetUp() override {
        if (GetParam().vector && !ostrelrt::cpuHasAvx512Base) GTEST_SKIP() << "processor lacks the AVX-512 base";
    }
    // The path under test for the whole test body.
    CpuFlagGuard path_{ostrelrt::cpuHasAvx512Base, GetParam().vector&& ostrelrt::cpuHasAvx512Base};
};

TEST(Bf16Reference, AgreesWithTheRuleTable) {
    // The expected values are literals, so the reference functions are not judged by themselves.
    // 0x7FFFFFFF rounds to 0x8000 because the carry runs into the sign bit, and 0x7F7FFFFF, the
    // largest finite float, rounds to infinity, 0x7F80.
    const struct {
        uint32_t input;
        uint16_t rounded;
        uint16_t truncated;
    } cases[] = {
        {0x3F800000, 0x3F80, 0x3F80}, {0x3F808000, 0x3F80, 0x3F80}, {0x3F818000, 0x3F82, 0x3F81},
        {0x3F808001, 0x3F81, 0x3F80}, {0x7F7FFFFF, 0x7F80, 0x7F7F}, {0x7F800000, 0x7F80, 0x7F80},
        {0x7FC00000, 0x7FC0, 0x7FC0}, {0x7F800001, 0x7F80, 0x7F80}, {0x7FFF8000, 0x8000, 0x7FFF},
        {0x7FFFFFFF, 0x8000, 0x7FFF}, {0x80000000, 0x8000, 0x8000}, {0xFEFFFFFF, 0xFF00, 0xFEFF},
        {0xFF167699, 0xFF16, 0xFF00}, {0xFF7FFFFF, 0xFF7F, 0xFF00}, {0xFF800000, 0xFF7F, 0xFF00},
        {0xFF7F8000, 0xFF7F, 0xFF00}, {0xFF800001, 0xFF7F, 0xFF00}, {0xFFFF7FFF, 0xFF7F, 0xFF00},
        {0xFFFF8000, 0x0000, 0xFF00}, {0xFFFFFFFF, 0x0000, 0xFF00}, {0x00018000, 0x0002, 0x0001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.input));
        EXPECT_EQ(referenceRound(c.input), c.rounded);
        EXPECT_EQ(referenceTruncate(c.input), c.truncated);
    }
}

TEST_P(Bf16Narrowing, EveryUpperHalfAtTheTurningLowHalves) {
    const std::vector<uint32_t> patterns = specialPatterns();
    std::vector<float> src(patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) src[i] = floatOf(patterns[i]);
    for (int mode : {RoundingMode::Rounding, RoundingMode::Truncate}) {
        SCOPED_TRACE(mode);
        GuardedBf16 dst(src.size(), 0);
        ostrelrt::floatToBf16(src.data(), dst.data(), src.size(), mode);
        EXPECT_TRUE(matchesReference(src.data(), dst.data(), src.size(), mode));
        EXPECT_TRUE(dst.guardsIntact());
    }
}

// Lengths around the 64-value blocks at every destination offset inside a 64-byte line and
// a few source offsets: the head, the blocks and the tail must meet without gaps or overlap.
TEST_P(Bf16Narrowing, EveryLengthUpTo200AtEveryAlignment) {
    const std::vector<uint32_t> patterns = specialPatterns();
    std::vector<float> pool(patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) pool[i] = floatOf(patterns[i]);
    std::mt19937 gen(5);
    for (int mode : {RoundingMode::Rounding, RoundingMode::Truncate}) {
        for (std::size_t count = 0; count <= 200; ++count) {
            // Thirty-two bf16 values fill 64 bytes, so offsets 0 to 31 cover every element
            // position in a line.
            for (std::size_t dstOffset = 0; dstOffset < 32; ++dstOffset) {
                const std::size_t srcOffset = (count + dstOffset) % 5;  // unaligned sources too
                // Leaving 256 values free at the end of the pool keeps the read inside it: the
                // source offset adds at most 4 and the count at most 200.
                const float* src = pool.data() + (gen() % (pool.size() - 256)) + srcOffset;
                GuardedBf16 dst(count, dstOffset);
                ostrelrt::floatToBf16(src, dst.data(), count, mode);
                SCOPED_TRACE("mode " + std::to_string(mode) + " count " + std::to_string(count) + " offset " +
                             std::to_string(dstOffset));
                ASSERT_TRUE(matchesReference(src, dst.data(), count, mode));
                ASSERT_TRUE(dst.guardsIntact());
            }
        }
    }
}

// Large enough that the vector path streams its stores past the caches.
TEST_P(Bf16Narrowing, LargeTensorsAtSeveralAlignments) {
    // The extra 37 keeps the length off a multiple of 64, so a tail remains after the blocks. The
    // calls below convert one value fewer, 2097188, from a source moved by one float.
    const std::size_t count = (std::size_t(1) << 21) + 37;
    std::vector<float> src(count);
    std::mt19937 gen(9);
    for (float& f : src) f = floatOf(gen());
    for (int mode : {RoundingMode::Rounding, RoundingMode::Truncate}) {
        for (std::size_t dstOffset : {0u, 1u, 17u, 31u}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " offset " + std::to_string(dstOffset));
            GuardedBf16 dst(count, dstOffset);
            ostrelrt::floatToBf16(src.data() + 1, dst.data(), count - 1, mode);
            EXPECT_TRUE(matchesReference(src.data() + 1, dst.data(), count - 1, mode));
            EXPECT_TRUE(dst.guardsIntact());
        }
    }
}

TEST_P(Bf16Narrowing, NamedConversionsMatchTheModes) {
    const std::vector<uint32_t> patterns = specialPatterns();
    std::vector<float> src(4096);
    // A stride of 97 shares no factor with the seven low halves per upper half, so the 4096
    // samples meet all seven kinds while spreading over many upper halves.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = floatOf(patterns[i * 97 % patterns.size()]);
    GuardedBf16 rounded(src.size(), 3), truncated(src.size(), 3);
    ostrelrt::floatToBf16RoundNearestEven(src.data(), rounded.data(), src.size());
    ostrelrt::floatToBf16Truncate(src.data(), truncated.data(), src.size());
    EXPECT_TRUE(matchesReference(src.data(), rounded.data(), src.size(), RoundingMode::Rounding));
    EXPECT_TRUE(matchesReference(src.data(), truncated.data(), src.size(), RoundingMode::Truncate));
}

TEST_P(Bf16Narrowing, AnInvalidModeWritesNothing) {
    std::vector<float> src(256, 1.0f);
    for (int mode : {2, -1}) {
        SCOPED_TRACE(mode);
        // A count of zero turns the whole storage into guards, so an element written there before
        // the exception shows.
        GuardedBf16 dst(0, 0);
        try {
            ostrelrt::floatToBf16(src.data(), dst.data(), src.size(), mode);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid rounding mode");
        }
        EXPECT_TRUE(dst.guardsIntact());
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Bf16Narrowing, ::testing::Values(Path{"Vector", true}, Path{"Plain", false}),
                         [](const ::testing::TestParamInfo<Path>& info) { return std::string(info.param.name); });

TEST(Bf16Widening, EveryPatternShiftsExactly) {
    std::vector<uint16_t> src(65536);
    for (uint32_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>(i);
    // One spare float on each side acts as a guard, which is why the output starts at index 1.
    std::vector<float> dst(src.size() + 2, floatOf(0xDEADBEEF));
    ostrelrt::bf16ToFloat(src.data(), dst.data() + 1, src.size());
    // Comparing bits makes the NaN patterns checkable, since a NaN never equals itself as a float,
    // and shows that the low half is zero.
    for (uint32_t i = 0; i < src.size(); ++i) ASSERT_EQ(bitsOf(dst[i + 1]), i << 16) << hex(i);
    EXPECT_EQ(bitsOf(dst.front()), 0xDEADBEEFu);
    EXPECT_EQ(bitsOf(dst.back()), 0xDEADBEEFu);
    EXPECT_EQ(bitsOf(dst[1 + 0xFF80]), 0xFF800000u);  // -infinity
}

TEST(Bf16Widening, CountZeroWritesNothing) {
    const uint16_t src[1] = {0x3F80};
    float dst[1] = {floatOf(0xDEADBEEF)};
    ostrelrt::bf16ToFloat(src, dst, 0);
    EXPECT_EQ(bitsOf(dst[0]), 0xDEADBEEFu);
}

}  // namespace
