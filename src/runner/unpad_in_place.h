#pragma once

// In-place compaction of padded 8-bit hardware outputs.

#include <cstdint>
#include <vector>

namespace ostrelrt {

// Compacts the padded tensor in `data` in place: afterwards byte j holds element j (row-major)
// of `shape`, for j below the product of the shape; later bytes are unspecified. `strides` are
// the padded tensor's distances in bytes per dimension; each must be at least the compact
// stride of its dimension (nothing checks it), so every element moves towards the start or
// stays. `data` holds the padded tensor; for four dimensions {N, H, W, C} that means at least
// up to the end of its last pixel group, (N-1)*sN + (H-1)*sH + W*sW bytes, and nothing beyond
// that is read or written.
//
// Four dimensions go to unpadInPlace4d (returning at once when already compact); any other rank
// is walked with an odometer, and a strides vector shorter than the shape raises
// std::out_of_range "invalid vector subscript" before any byte moves.
void unpadInPlace(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data);

// The four-dimensional case {N, H, W, C}: the byte-permute kernels (unpad_channels.h) when the
// processor has them and one matches, else unpadInPlace4dPlain. Both vectors hold four entries.
void unpadInPlace4d(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data);

// The block-move and byte paths of the four-dimensional case, whatever the processor: whole
// rows when only rows or batches are padded, channel runs per pixel, or single bytes.
void unpadInPlace4dPlain(const std::vector<uint32_t>& shape, const std::vector<uint32_t>& strides, uint8_t* data);

}  // namespace ostrelrt
