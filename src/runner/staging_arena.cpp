#include "runner/staging_arena.h"

#include <limits>
#include <new>
#include <stdexcept>

#include "runner/aligned_allocator.h"

namespace ostrelrt {

StagingLayout::Slot StagingLayout::reserve(std::size_t count, std::size_t elementSize) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (elementSize != 0 && count > (kMax - kStagingAlignment) / elementSize)
        throw std::length_error("staging tensor too large");
    const std::size_t bytes = (count * elementSize + kStagingAlignment - 1) / kStagingAlignment * kStagingAlignment;
    if (bytes > kMax - size_) throw std::length_error("staging tensors too large");
    const Slot slot = size_;
    size_ += bytes;
    return slot;
}

void StagingMemory::fit(std::size_t bytes) {
    if (bytes < kStagingAlignment) bytes = kStagingAlignment;
    if (memory_ && bytes <= capacity_) return;
    memory_.reset();
    capacity_ = 0;
    memory_.reset(static_cast<std::byte*>(::operator new(bytes, std::align_val_t(kStagingAlignment))));
    capacity_ = bytes;
}

void StagingMemory::Release::operator()(std::byte* p) const noexcept {
    ::operator delete(p, std::align_val_t(kStagingAlignment));
}

StagingPool::Lease StagingPool::lend(std::size_t bytes) {
    std::unique_ptr<StagingBlock> block;
    const std::size_t first = threadShard(kShards);
    for (std::size_t k = 0; k < kShards && !block; ++k) {
        Shard& shard = shards_[(first + k) & (kShards - 1)];
        const std::lock_guard<std::mutex> lock(shard.mutex);
        if (!shard.idle.empty()) {
            block = std::move(shard.idle.back());
            shard.idle.pop_back();
        }
    }
    if (!block) block = std::make_unique<StagingBlock>();
    Lease lease(*this, std::move(block));
    lease.memory().fit(bytes);
    return lease;
}

std::size_t StagingPool::idleBlocks() const {
    std::size_t count = 0;
    for (const Shard& shard : shards_) {
        const std::lock_guard<std::mutex> lock(shard.mutex);
        count += shard.idle.size();
    }
    return count;
}

void StagingPool::giveBack(std::unique_ptr<StagingBlock> block) noexcept {
    if (!block) return;
    try {
        Shard& shard = shards_[threadShard(kShards)];
        const std::lock_guard<std::mutex> lock(shard.mutex);
        shard.idle.push_back(std::move(block));
    } catch (...) {
        // No room to keep it: the block is freed, and a later call makes another.
    }
}

}  // namespace ostrelrt
