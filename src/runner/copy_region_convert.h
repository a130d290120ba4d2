#pragma once

// The general hardware-to-host copy: any rank, cropping to the destination's shape and
// converting element types on the way.

#include <cstdint>
#include <vector>

#include "runner/tensor_views.h"

namespace ostrelrt {

// Copies every element of `src` (of `srcShape`) that lies inside `dstShape` into `dst` at the
// same index, converting by the pair of element types:
//   int8 -> int8 and bf16 -> bf16: unchanged; fp32 -> fp32: unchanged;
//   bf16 -> fp32: the pattern shifted left by 16;
//   int8 -> fp32: (float)(q + zeroPoint) * scale, the sum in 32-bit integers.
// Any other pair raises std::invalid_argument "Unsupported datatypes!" before anything is
// written, provided some element lies inside the destination's shape (otherwise nothing
// happens). Elements are positions in the views' buffers in row-major order of the two shapes;
// the views' own strides are not applied. Destination elements outside the source's shape are
// not touched.
//
// Dimensions below `dim` are fixed at index[0..dim-1] (callers pass dim 0 and zeros); `index`
// is otherwise not used and left as it is. Both shapes have the same number of entries and
// index at least that many. Raises std::invalid_argument, before writing, when they do not, when
// dim is negative, or when the kept region passes the end of either view.
void copyRegionConvert(const TensorVariant& src, TensorVariant& dst, const std::vector<uint32_t>& srcShape,
                       const std::vector<uint32_t>& dstShape, std::vector<uint32_t>& index, int dim, float scale,
                       int8_t zeroPoint);

}  // namespace ostrelrt
