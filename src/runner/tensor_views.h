#pragma once

// The records that cross the run paths and the execute operations.
//
// A tensor view is a non-owning, row-major xtensor adaptor over a raw element buffer: float
// (fp32), int8_t (8-bit quantised) or uint16_t (bf16 bit patterns, the upper half of the fp32
// pattern). Destroying a view frees nothing. Copy-constructing a view shares the buffer, but
// assigning one view to another copies elements into the buffer the target views (xtensor's
// value semantics): rebind by constructing, never by assigning.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <xtensor/xarray.hpp>
#include <xtensor/xbuffer_adaptor.hpp>

#include "runner/rounding_mode.h"

namespace ostrelrt {

template <class T>
using TensorView = xt::xarray_adaptor<xt::xbuffer_adaptor<T*, xt::no_ownership>, xt::layout_type::row_major,
                                      xt::svector<std::size_t, 4>>;

using FloatView = TensorView<float>;
using Int8View = TensorView<int8_t>;
using Bf16View = TensorView<uint16_t>;

// One staged tensor; the alternatives' order is part of the interface: 0 fp32, 1 int8, 2 bf16.
using TensorVariant = std::variant<FloatView, Int8View, Bf16View>;

// A view of `shape` over `data`, which must hold the product of the shape (1 for an empty
// shape) elements.
template <class T, class Shape>
TensorView<T> makeView(T* data, const Shape& shape) {
    typename TensorView<T>::shape_type dims(shape.begin(), shape.end());
    std::size_t count = 1;
    for (std::size_t d : dims) count *= d;
    return TensorView<T>(xt::xbuffer_adaptor<T*, xt::no_ownership>(data, count), dims);
}

// The buffer of a view held by constant reference. The run paths take the caller's views so and
// still write the outputs through them: a view only borrows its buffer, and constness of the
// view is not constness of the caller's memory.
template <class T>
T* bufferOf(const TensorView<T>& view) {
    return const_cast<T*>(view.data());
}

}  // namespace ostrelrt
