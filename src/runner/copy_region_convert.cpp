/*
 * Copies the region two shapes share, converting element types on the way, by cutting it into
 * contiguous runs. The order is fixed: check the arguments, find the kept extents, pick a
 * converter for the type pair, confirm that the last element lies inside both buffers, then walk
 * the runs. Each check comes before the first write, so a throw leaves the destination untouched.
 * The walk deals only in element offsets, which the converter turns into typed addresses, one call
 * per run.
 */
#include "runner/copy_region_convert.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "runner/copy_region_convert_runs.h"

namespace ostrelrt {

namespace {

// Converts `count` contiguous elements from source element s to destination element d.
struct RunConverter {
    const void* src;
    void* dst;
    // Takes the converter itself, so one type-free loop serves every supported pair; only
    // dequantizeRun reads zeroPoint and scale.
    void (*convert)(const RunConverter&, std::size_t s, std::size_t d, std::size_t count);
    int32_t zeroPoint;
    float scale;
};

template <class T>
void copyRun(const RunConverter& c, std::size_t s, std::size_t d, std::size_t count) {
    std::memcpy(static_cast<T*>(c.dst) + d, static_cast<const T*>(c.src) + s, count * sizeof(T));
}

void widenRun(const RunConverter& c, std::size_t s, std::size_t d, std::size_t count) {
    widenBf16Run(static_cast<const uint16_t*>(c.src) + s, static_cast<float*>(c.dst) + d, count);
}

void dequantizeRun(const RunConverter& c, std::size_t s, std::size_t d, std::size_t count) {
    dequantizeInt8Run(static_cast<const int8_t*>(c.src) + s, static_cast<float*>(c.dst) + d, count, c.zeroPoint,
                      c.scale);
}

template <class T>
const T* elementsOf(const TensorVariant& v, std::size_t& size) {
    // size is written only when the variant holds a TensorView<T>, so a caller can try one type
    // after another with the same variable.
    const auto* view = std::get_if<TensorView<T>>(&v);
    if (!view) return nullptr;
    size = view->size();
    return view->data();
}

template <class T>
T* elementsOf(TensorVariant& v, std::size_t& size) {
    auto* view = std::get_if<TensorView<T>>(&v);
    if (!view) return nullptr;
    size = view->size();
    return view->data();
}

// The converter of the type pair, or one whose `convert` is null for an unsupported pair.
RunConverter converterFor(const TensorVariant& src, TensorVariant& dst, std::size_t& srcSize, std::size_t& dstSize,
                          int8_t zeroPoint, float scale) {
    // convert stays null unless a branch below matches both types, which is how the caller
    // recognises an unsupported pair such as fp32 to int8.
    RunConverter c{nullptr, nullptr, nullptr, zeroPoint, scale};
    if (float* d = elementsOf<float>(dst, dstSize)) {
        c.dst = d;
        if (const uint16_t* s = elementsOf<uint16_t>(src, srcSize)) {
            c.src = s;
            c.convert = widenRun;
        } else if (const int8_t* s8 = elementsOf<int8_t>(src, srcSize)) {
            c.src = s8;
            c.convert = dequantizeRun;
        } else if (const float* f = elementsOf<float>(src, srcSize)) {
            c.src = f;
            c.convert = copyRun<float>;
        }
    } else if (int8_t* d8 = elementsOf<int8_t>(dst, dstSize)) {
        c.dst = d8;
        if (const int8_t* s = elementsOf<int8_t>(src, srcSize)) {
            c.src = s;
            c.convert = copyRun<int8_t>;
        }
    } else if (uint16_t* d16 = elementsOf<uint16_t>(dst, dstSize)) {
        c.dst = d16;
        if (const uint16_t* s = elementsOf<uint16_t>(src, srcSize)) {
            c.src = s;
            c.convert = copyRun<uint16_t>;
        }
    }
    return c;
}

// Row-major element strides of a shape.
std::vector<std::size_t> stridesOf(const std::vector<uint32_t>& shape) {
    std::vector<std::size_t> strides(shape.size(), 1);
    // Works backwards, so each stride is the product of the extents after it: shape {2, 4, 8}
    // gives {32, 8, 1}.
    for (std::size_t k = shape.size(); k-- > 1;) strides[k - 1] = strides[k] * shape[k];
    return strides;
}

void checkArguments(const std::vector<uint32_t>& srcShape, const std::vector<uint32_t>& dstShape,
                    const std::vector<uint32_t>& index, int dim) {
    if (dstShape.size() != srcShape.size()) {
        throw std::invalid_argument("copyRegionConvert: the source and destination shapes differ in rank");
    }
    if (index.size() < srcShape.size()) {
        throw std::invalid_argument("copyRegionConvert: the index needs one entry per source dimension");
    }
    if (dim < 0) throw std::invalid_argument("copyRegionConvert: the start dimension must not be negative");
}

}  // namespace

void copyRegionConvert(const TensorVariant& src, TensorVariant& dst, const std::vector<uint32_t>& srcShape,
                       const std::vector<uint32_t>& dstShape, std::vector<uint32_t>& index, int dim, float scale,
                       int8_t zeroPoint) {
    checkArguments(srcShape, dstShape, index, dim);
    const std::size_t rank = srcShape.size();
    // A dim beyond the rank is cut to it; every dimension is then fixed and at most one element is
    // copied.
    const std::size_t start = std::min<std::size_t>(static_cast<std::size_t>(dim), rank);

    // The kept region: the fixed leading indices, then per dimension the extent both shapes
    // share. An empty region visits no element inside the destination and raises nothing.
    std::vector<std::size_t> kept(rank, 1);
    for (std::size_t k = 0; k < rank; ++k) {
        if (k < start) {
            if (index[k] >= dstShape[k] || index[k] >= srcShape[k]) return;
        } else {
            kept[k] = std::min(srcShape[k], dstShape[k]);
            // Returning here also keeps kept[k] - 1 further down from wrapping around.
            if (kept[k] == 0) return;
        }
    }

    std::size_t srcSize = 0, dstSize = 0;
    RunConverter converter = converterFor(src, dst, srcSize, dstSize, zeroPoint, scale);
    if (!converter.convert) throw std::invalid_argument("Unsupported datatypes!");

    const std::vector<std::size_t> srcStrides = stridesOf(srcShape), dstStrides = stridesOf(dstShape);
    std::size_t srcBase = 0, dstBase = 0, srcLast = 0, dstLast = 0;
    for (std::size_t k = 0; k < rank; ++k) {
        const std::size_t first = k < start ? index[k] : 0;
        const std::size_t last = k < start ? index[k] : kept[k] - 1;
        srcBase += first * srcStrides[k];
        dstBase += first * dstStrides[k];
        srcLast += last * srcStrides[k];
        dstLast += last * dstStrides[k];
    }
    // Offsets only grow with the index, so the element at the last index has the highest one and
    // testing it alone covers the whole region.
    if (srcLast >= srcSize || dstLast >= dstSize) {
        throw std::invalid_argument("copyRegionConvert: the shapes pass the end of the tensors' buffers");
    }

    // Inner dimensions that neither tensor crops are contiguous in both: one run covers them
    // and the cropped dimension just outside them.
    std::size_t inner = rank;  // first dimension of the run
    std::size_t run = 1;
    if (start < rank) {
        inner = rank - 1;
        run = kept[inner];
        // For source {2, 4, 8} and destination {2, 3, 8} with dim 0, the last dimension is whole
        // in both, so the run grows from 8 to 24; dimension 1 keeps 3 of 4 and stops the growth.
        // Two runs follow, 32 elements apart in the source and 24 in the destination.
        while (inner > start && kept[inner] == srcShape[inner] && kept[inner] == dstShape[inner]) {
            --inner;
            run *= kept[inner];
        }
    }

    // Odometer over the dimensions outside the run.
    std::vector<std::size_t> at(rank, 0);
    std::size_t s = srcBase, d = dstBase;
    for (;;) {
        converter.convert(converter, s, d, run);
        std::size_t k = inner;
        for (;;) {
            // Every dimension from start up to the run has wrapped, so the region is done; the
            // fixed ones below start are never stepped.
            if (k == start) return;
            --k;
            s += srcStrides[k];
            d += dstStrides[k];
            if (++at[k] < kept[k]) break;
            // at[k] equals kept[k] here, so this undoes all steps along k and puts both offsets
            // back at its index 0 before the next dimension out advances.
            s -= at[k] * srcStrides[k];
            d -= at[k] * dstStrides[k];
            at[k] = 0;
        }
    }
}

}  // namespace ostrelrt
