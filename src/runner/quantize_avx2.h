#pragma once

// AVX2 kernel of the fp32 to 8-bit quantisation (quantize.h), the algorithm of the AVX-512 one
// for processors without AVX-512. Call only when cpuHasAvx and cpuHasAvx2 are set.

#include <cstddef>
#include <cstdint>

namespace ostrelrt {

inline constexpr std::size_t kQuantizeBlockAvx2 = 16;

// The first 16 * blocks values, with the bytes quantizeValue gives for each.
void quantizeToInt8Avx2(const float* src, int8_t* dst, std::size_t blocks, double scale, int zeroPoint);

}  // namespace ostrelrt
