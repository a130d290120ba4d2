/*
 * Sums padded slot sizes while a call is planned, then takes one aligned block in which each slot
 * is a byte offset.
 */
#include "runner/staging_arena.h"

#include <limits>
#include <new>
#include <stdexcept>

#include "runner/aligned_allocator.h"

namespace ostrelrt {

StagingArena::Slot StagingArena::reserve(std::size_t count, std::size_t elementSize) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // The bound holds back one alignment unit so that the rounding below cannot wrap.
    if (elementSize != 0 && count > (kMax - kStagingAlignment) / elementSize)
        throw std::length_error("staging tensor too large");
    // With 64-byte alignment, 33 two-byte elements take 66 bytes, rounded up to 128; zero elements
    // take none, so the next slot gets the same offset.
    const std::size_t bytes = (count * elementSize + kStagingAlignment - 1) / kStagingAlignment * kStagingAlignment;
    if (bytes > kMax - size_) throw std::length_error("staging tensors too large");
    const Slot slot = size_;
    size_ += bytes;
    return slot;
}

void StagingArena::allocate() {
    // One byte at least, so every slot (even of an empty tensor) has an address.
    const std::size_t bytes = size_ == 0 ? kStagingAlignment : size_;
    memory_.reset(static_cast<std::byte*>(::operator new(bytes, std::align_val_t(kStagingAlignment))));
}

// Memory from the aligned operator new must be released with the same alignment.
void StagingArena::Release::operator()(std::byte* p) const noexcept {
    ::operator delete(p, std::align_val_t(kStagingAlignment));
}

}  // namespace ostrelrt
