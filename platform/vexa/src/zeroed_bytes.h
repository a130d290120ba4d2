#pragma once

// The host memory behind a buffer's copies. It comes zeroed from calloc, so the bytes of a
// large buffer cost nothing until they are used, and it is asked for without the throwing
// operator new: an allocation the host cannot serve is std::bad_alloc, also under a sanitizer
// whose operator new aborts instead.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace vexa::detail {

template <class T>
struct zeroed_allocator {
    using value_type = T;
    zeroed_allocator() = default;
    template <class U>
    zeroed_allocator(const zeroed_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        void* p = std::calloc(n == 0 ? 1 : n, sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }

    // Elements made without a value keep calloc's zeros rather than being written.
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const zeroed_allocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const zeroed_allocator<U>&) const noexcept {
        return false;
    }
};

using zeroed_bytes = std::vector<uint8_t, zeroed_allocator<uint8_t>>;

}  // namespace vexa::detail
