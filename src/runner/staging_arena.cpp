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
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            block = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!block) block = std::make_unique<StagingBlock>();
    Lease lease(*this, std::move(block));
    lease.memory().fit(bytes);
    return lease;
}

std::size_t StagingPool::idleBlocks() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

void StagingPool::giveBack(std::unique_ptr<StagingBlock> block) noexcept {
    if (!block) return;
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(block));
    } catch (...) {
        // No room to keep it: the block is freed, and a later call makes another.
    }
}

}  // namespace ostrelrt
