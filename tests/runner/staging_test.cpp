#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runner/aligned_allocator.h"
#include "runner/staging_arena.h"
#include "runner/tensor_views.h"

namespace {

TEST(Staging, TensorsAndBuffersStartOnA64ByteBoundary) {
    for (std::size_t n : {1u, 3u, 63u, 64u, 1000u, 4097u}) {
        ostrelrt::StagingTensor<uint16_t> tensor = ostrelrt::StagingTensor<uint16_t>::from_shape({n, 3});
        EXPECT_EQ(reinterpret_cast<uintptr_t>(tensor.data()) % 64, 0u) << n;
        ostrelrt::StagingTensor<uint8_t> bytes = ostrelrt::StagingTensor<uint8_t>::from_shape({1, n});
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % 64, 0u) << n;
        ostrelrt::StagingBuffer<float> buffer(n);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % 64, 0u) << n;
    }
}

TEST(Staging, AnAllocationPastTheAddressSpaceThrows) {
    ostrelrt::AlignedAllocator<float> allocator;
    // With a 64-bit size_t this count is 2^63 - 1, and at 4 bytes per float the byte size no
    // longer fits size_t.
    EXPECT_THROW(allocator.allocate(static_cast<std::size_t>(-1) / 2), std::bad_alloc);
}

TEST(TensorViews, AViewSharesTheBufferItIsBuiltOver) {
    ostrelrt::StagingTensor<uint16_t> staging = ostrelrt::StagingTensor<uint16_t>::from_shape({2, 3, 4});
    staging.fill(0);
    const std::vector<uint32_t> shape = {2, 3, 4};
    ostrelrt::Bf16View view = ostrelrt::makeView(staging.data(), shape);
    EXPECT_EQ(view.dimension(), 3u);
    EXPECT_EQ(view.size(), 24u);
    view(1, 2, 3) = 0x3F80;
    // Row-major position of (1, 2, 3) in a 2x3x4 shape: 1 * 12 + 2 * 4 + 3 = 23.
    EXPECT_EQ(staging.data()[23], 0x3F80);
    ostrelrt::Bf16View copy(view);  // construction shares, never copies elements
    EXPECT_EQ(copy.data(), staging.data());
    ostrelrt::TensorVariant variant = copy;
    EXPECT_EQ(std::get<2>(variant).data(), staging.data());
    EXPECT_THROW(std::get<0>(variant), std::bad_variant_access);
}

}  // namespace

namespace {

TEST(StagingPool, CallsOneAfterAnotherBorrowTheSameBlock) {
    ostrelrt::StagingPool pool;
    const void* first = nullptr;
    {
        const auto lease = pool.lend(1000);
        first = lease.memory().at<uint8_t>(0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
        EXPECT_GE(lease.memory().capacity(), 1000u);
    }
    EXPECT_EQ(pool.idleBlocks(), 1u);
    for (std::size_t bytes : {1000u, 10u, 0u}) {
        SCOPED_TRACE(bytes);
        const auto lease = pool.lend(bytes);
        EXPECT_EQ(lease.memory().at<uint8_t>(0), first);
        EXPECT_EQ(pool.idleBlocks(), 0u);
    }
    EXPECT_EQ(pool.idleBlocks(), 1u);
}

TEST(StagingPool, CallsAtOnceBorrowBlocksOfTheirOwn) {
    ostrelrt::StagingPool pool;
    {
        const auto a = pool.lend(4096);
        const auto b = pool.lend(4096);
        EXPECT_NE(a.memory().at<uint8_t>(0), b.memory().at<uint8_t>(0));
        // A larger need grows the borrowed block, not the other one.
        b.memory().fit(1 << 20);
        EXPECT_GE(b.memory().capacity(), std::size_t{1} << 20);
        EXPECT_LT(a.memory().capacity(), std::size_t{1} << 20);
    }
    EXPECT_EQ(pool.idleBlocks(), 2u);
}

}  // namespace
