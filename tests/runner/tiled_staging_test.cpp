/*
 * Compares two ways of turning float tensors into rearranged bf16 tensors. The reference narrows
 * the whole source and then gathers it, while the staged path plans slabs for a scratch budget and
 * works through them with a small buffer. Both must give identical destination elements. A second
 * test pins down which gathers can be cut into slabs at all.
 */
#include "runner/tiled_staging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "runner/bf16.h"
#include "runner/gather.h"
#include "runner/rounding_mode.h"

namespace {

using ostrel_test::GuardedDst;
using ostrelrt::Gather;

// The fraction 1/256 in the factor gives values that bf16's 8 significant bits cannot hold, so
// narrowing has to round. For example k = 1 gives -38.99609375. The offset of -40 brings in both
// signs.
std::vector<float> values(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<float>(k % 97) * 1.00390625f - 40.0f;
    return v;
}

TEST(SlabStaging, GivesTheBytesOfNarrowingThenGatheringWhole) {
    struct Case {
        std::string name;
        Gather gather;
    };
    // Each destination dimension lists its extent, the source dimension it walks and its step
    // there. In the HCWNC4 case 6 channels become 2 blocks of 4, so 252 source elements fill 336
    // places.
    const std::vector<Case> cases = {
        {"NCHW to NHWC", {{1, 3, 9, 5}, {{1, 0, 1}, {9, 2, 1}, {5, 3, 1}, {4, 1, 1}}}},
        {"rows and channels padded", {{1, 3, 9, 5}, {{1, 0, 1}, {12, 2, 1}, {6, 3, 1}, {4, 1, 1}}}},
        {"NCHW to HCWNC4", {{2, 6, 7, 3}, {{7, 2, 1}, {2, 1, 4}, {3, 3, 1}, {2, 0, 1}, {4, 1, 1}}}},
        {"cut in the outermost source dimension", {{10, 3}, {{12, 0, 1}, {4, 1, 1}}}},
    };
    for (const Case& c : cases) {
        // The budgets run from less than one bf16 element to more than any whole source here,
        // which is 504 bytes at most. Even 1 byte must give a plan, so the scratch buffer below
        // takes its size from the plan and not from the budget.
        for (std::size_t scratchBytes : {1u, 40u, 100u, 1000u, 100000u}) {
            SCOPED_TRACE(c.name + ", " + std::to_string(scratchBytes) + " scratch bytes");
            const ostrelrt::SlabPlan plan = ostrelrt::planSlabs(c.gather, scratchBytes);
            ASSERT_TRUE(plan.possible);
            const std::vector<float> src = values(ostrelrt::sourceCount(c.gather));
            std::vector<uint16_t> narrowed(src.size());
            ostrelrt::floatToBf16(src.data(), narrowed.data(), src.size(), ostrelrt::RoundingMode::Rounding);
            const uint64_t count = ostrelrt::destinationCount(c.gather);
            std::vector<uint16_t> whole(count);
            ostrelrt::runGather(c.gather, narrowed.data(), whole.data());

            GuardedDst<uint16_t> dst(count, 0x5A5A, 0x7777);
            GuardedDst<uint16_t> scratch(plan.scratchElements, 0, 0x7777);
            ostrelrt::stageBf16InSlabs(c.gather, plan, src.data(), scratch.data(), dst.data(),
                                       ostrelrt::RoundingMode::Rounding);
            EXPECT_EQ(dst.values(), whole);
            EXPECT_TRUE(dst.guardsIntact());
            EXPECT_TRUE(scratch.guardsIntact());
        }
    }
}

TEST(SlabStaging, OnlyWhereTheOutermostDimensionWalksOneSourceDimensionAlone) {
    const Gather split{{1, 8}, {{2, 1, 4}, {4, 1, 1}}};              // a block index outermost
    const Gather shared{{4, 3}, {{4, 0, 1}, {2, 0, 1}, {3, 1, 1}}};  // another dimension walks it too
    const Gather oneRow{{1, 5}, {{1, 0, 1}, {8, 1, 1}}};
    EXPECT_FALSE(ostrelrt::planSlabs(split, 64).possible);
    EXPECT_FALSE(ostrelrt::planSlabs(shared, 64).possible);
    EXPECT_TRUE(ostrelrt::planSlabs(oneRow, 64).possible);  // the unit dimension is skipped
}

}  // namespace
