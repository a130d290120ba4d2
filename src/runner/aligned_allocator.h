#pragma once

// Staging storage of the run paths: 64-byte aligned (a cache line and a full AVX-512 vector),
// so the conversion kernels store whole aligned vectors from the first element.

#include <cstddef>
#include <new>
#include <vector>
#include <xtensor/xarray.hpp>

namespace ostrelrt {

inline constexpr std::size_t kStagingAlignment = 64;

template <class T, std::size_t Alignment = kStagingAlignment>
class AlignedAllocator {
public:
    static_assert(Alignment >= alignof(T) && (Alignment & (Alignment - 1)) == 0, "alignment must be a power of two");
    using value_type = T;

    template <class U>
    struct rebind {
        using other = AlignedAllocator<U, Alignment>;
    };

    AlignedAllocator() noexcept = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U, Alignment>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(Alignment)));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t(Alignment)); }

    template <class U>
    bool operator==(const AlignedAllocator<U, Alignment>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const AlignedAllocator<U, Alignment>&) const noexcept {
        return false;
    }
};

// A staging tensor: owning, row-major, 64-byte aligned.
template <class T>
using StagingTensor = xt::xarray<T, xt::layout_type::row_major, AlignedAllocator<T>>;

// A flat staging buffer.
template <class T>
using StagingBuffer = std::vector<T, AlignedAllocator<T>>;

}  // namespace ostrelrt
