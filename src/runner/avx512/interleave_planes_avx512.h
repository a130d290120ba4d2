#pragma once

// AVX-512 kernel of the gather: planes of 16-bit values interleaved into pixels of four
// channels. Call only when cpuHasAvx512Base is set.

#include <cstddef>
#include <cstdint>

namespace ostrelrt {

inline constexpr std::size_t kInterleaveBlockPixels = 32;

// For `blocks` blocks of 32 pixels: pixel p of dst is (src[p], src[planeStride + p], ...) from
// the first `planes` planes (1 to 4), the remaining channels zero. No alignment is required.
void interleavePlanesTo4x16Avx512(const uint16_t* src, std::size_t planeStride, std::size_t planes, uint16_t* dst,
                                  std::size_t blocks);

}  // namespace ostrelrt
