#pragma once

// AVX-512 kernel of the fp32 to 8-bit quantisation (quantize.h). Call only when
// cpuHasAvx512Base is set.

#include <cstddef>
#include <cstdint>

namespace ostrelrt {

inline constexpr std::size_t kQuantizeBlock = 16;

// The first 16 * blocks values, with the bytes quantizeValue gives for each.
void quantizeToInt8Avx512(const float* src, int8_t* dst, std::size_t blocks, double scale, int zeroPoint);

}  // namespace ostrelrt
