#pragma once

// AVX2 kernels of the gather: planes of 8-bit or 16-bit values transposed into pixels of any
// number of channels, for processors without AVX-512. Call only when cpuHasAvx and cpuHasAvx2
// are set.

#include <cstddef>
#include <cstdint>

namespace ostrelrt {

// One 32-byte load of every plane makes a block.
inline constexpr std::size_t kTransposeBlockPixels8Avx2 = 32;   // 8-bit elements
inline constexpr std::size_t kTransposeBlockPixels16Avx2 = 16;  // 16-bit elements

// For `blocks` blocks of pixels: element c of pixel p of dst (`extent` elements a pixel) is
// src[c * planeStride + p] for c below `valid` and zero for the rest. No alignment is required;
// nothing outside the blocks' pixels is written.
void transposePlanesAvx2(const uint8_t* src, std::size_t planeStride, std::size_t valid, std::size_t extent,
                         uint8_t* dst, std::size_t blocks);
void transposePlanesAvx2(const uint16_t* src, std::size_t planeStride, std::size_t valid, std::size_t extent,
                         uint16_t* dst, std::size_t blocks);

}  // namespace ostrelrt
