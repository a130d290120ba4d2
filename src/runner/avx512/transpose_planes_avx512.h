#pragma once

// AVX-512 kernels of the gather: planes of 8-bit or 16-bit values transposed into pixels of
// any number of channels. Call only when cpuHasAvx512Base is set.

#include <cstddef>
#include <cstdint>

namespace ostrelrt {

inline constexpr std::size_t kTransposeBlockPixels8 = 64;   // 8-bit elements
inline constexpr std::size_t kTransposeBlockPixels16 = 32;  // 16-bit elements

// For `blocks` blocks of pixels: element c of pixel p of dst (`extent` elements a pixel) is
// src[c * planeStride + p] for c below `valid` and zero for the rest. No alignment is required;
// nothing outside the blocks' pixels is written.
void transposePlanesAvx512(const uint8_t* src, std::size_t planeStride, std::size_t valid, std::size_t extent,
                           uint8_t* dst, std::size_t blocks);
void transposePlanesAvx512(const uint16_t* src, std::size_t planeStride, std::size_t valid, std::size_t extent,
                           uint16_t* dst, std::size_t blocks);

}  // namespace ostrelrt
