#pragma once

// Zero padding of 8-bit tensors into the accelerator's 4-dimensional input shapes.

#include <cstdint>
#include <vector>

namespace ostrelrt {

// Eight entries {b0, e0, b1, e1, b2, e2, b3, e3}: for each dimension of the padded shape, the
// first index and one past the last index of the block where the source lands.
using PadRegion = std::vector<uint32_t>;

// Writes the compact row-major 8-bit tensor `src` (the region's extents, read strictly in
// order) into the zero-filled row-major tensor `dst` of `paddedShape` {1, D1, D2, D3} at
// `region`. All D1 * D2 * D3 bytes of dst are written; exactly the region's volume of src is
// read. Bytes are never interpreted.
//
// Throws std::invalid_argument before anything is written: "paddedShape[0] != 1 is not
// supported!" when D0 is not 1; a message naming the fault when the vectors do not hold four and
// eight entries, the region does not lie inside the padded shape, or the padded tensor reaches
// 2^32 bytes.
void padToShape(const uint8_t* src, uint8_t* dst, const std::vector<uint32_t>& paddedShape, const PadRegion& region);

// How padToShape serves a valid padded shape and region under the current processor flags.
enum class PadPath { BlockCopy, Expand1to4, Expand2to4, Expand3to4, RowCopy };
PadPath choosePadPath(const std::vector<uint32_t>& paddedShape, const PadRegion& region);

}  // namespace ostrelrt
