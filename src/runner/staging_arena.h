#pragma once

// The staging memory of the run paths. A call's staged tensors are slots of one block whose
// layout (StagingLayout) is worked out with the call's plans, once per runner; the memory
// (StagingMemory) is lent to one call at a time by the runner's StagingPool and kept for later
// calls, so that a call in steady state neither allocates nor touches fresh pages.
// Slots start on 64-byte boundaries (the alignment the conversion kernels store whole vectors
// at). The memory is not initialised: every staged element is written before it is read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/thread_shard.h"
#include "runner/tensor_views.h"

namespace ostrelrt {

// The layout of one block: where each reserved tensor starts and how large the block is.
class StagingLayout {
public:
    using Slot = std::size_t;

    // Reserves `count` elements of `elementSize` bytes. Throws std::length_error when the
    // total would not fit the address space.
    Slot reserve(std::size_t count, std::size_t elementSize);

    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
};

// A 64-byte aligned block that only grows.
class StagingMemory {
public:
    // Room for `bytes` (at least one alignment unit, so every slot has an address); the
    // contents are lost when it grows (std::bad_alloc when it cannot).
    void fit(std::size_t bytes);

    // The slot's first element; valid until the next fit() that grows the block.
    template <class T>
    T* at(StagingLayout::Slot slot) const {
        return reinterpret_cast<T*>(memory_.get() + slot);
    }

    std::size_t capacity() const { return capacity_; }

private:
    struct Release {
        void operator()(std::byte* p) const noexcept;
    };

    std::size_t capacity_ = 0;
    std::unique_ptr<std::byte[], Release> memory_;
};

// What one call borrows: the staging memory, and the vectors of views that the call hands to
// the execute operation, built once per block with the plans' shapes and pointed at the
// call's tensors each time.
struct StagingBlock {
    StagingMemory memory;
    std::vector<TensorVariant> variantInputs, variantOutputs;
    std::vector<Int8View> int8Inputs, int8Outputs;
    std::vector<const void*> outputsAt;  // where each staged output of the float path lies
};

// Blocks that calls of one runner borrow, each call its own. A pool holds as many blocks as
// calls ever ran at once; a block goes back when its lease ends, to the shard of the thread that
// returns it, and a call is lent the block most recently returned to its thread's shard (while
// its lines may still be in the cache), else one from another shard. Calls on different threads
// thus take locks and cache lines of their own.
class StagingPool {
public:
    class Lease {
    public:
        Lease(StagingPool& pool, std::unique_ptr<StagingBlock> block) : pool_(&pool), block_(std::move(block)) {}
        Lease(Lease&& other) noexcept : pool_(other.pool_), block_(std::move(other.block_)) {}
        ~Lease() { pool_->giveBack(std::move(block_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        StagingBlock& block() const { return *block_; }
        StagingMemory& memory() const { return block_->memory; }

    private:
        StagingPool* pool_;
        std::unique_ptr<StagingBlock> block_;
    };

    StagingPool() = default;
    StagingPool(const StagingPool&) = delete;
    StagingPool& operator=(const StagingPool&) = delete;

    // A block of at least `bytes` for the caller alone, until the lease ends.
    Lease lend(std::size_t bytes);

    // Blocks that are not lent out now.
    std::size_t idleBlocks() const;

private:
    void giveBack(std::unique_ptr<StagingBlock> block) noexcept;

    static constexpr std::size_t kShards = 32;
    struct alignas(kShardAlignment) Shard {
        mutable std::mutex mutex;
        std::vector<std::unique_ptr<StagingBlock>> idle;
    };
    std::array<Shard, kShards> shards_;
};

}  // namespace ostrelrt
