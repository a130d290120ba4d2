#pragma once

// The staging memory of one run-path call: every staged tensor of the call is a slot of one
// allocation, reserved while the call is planned and taken once, before anything is converted.
// Slots start on 64-byte boundaries (the alignment the conversion kernels store whole vectors
// at). The memory is not initialised: every staged element is written before it is read.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ostrelrt {

class StagingArena {
public:
    using Slot = std::size_t;

    // Reserves `count` elements of `elementSize` bytes. Throws std::length_error when the
    // total would not fit the address space.
    Slot reserve(std::size_t count, std::size_t elementSize);

    // Takes the memory for every reservation made so far (std::bad_alloc when it cannot).
    void allocate();

    // The slot's first element; valid after allocate() while the arena lives.
    template <class T>
    T* at(Slot slot) const {
        return reinterpret_cast<T*>(memory_.get() + slot);
    }

    std::size_t size() const { return size_; }

private:
    struct Release {
        void operator()(std::byte* p) const noexcept;
    };

    std::size_t size_ = 0;
    std::unique_ptr<std::byte[], Release> memory_;
};

}  // namespace ostrelrt
