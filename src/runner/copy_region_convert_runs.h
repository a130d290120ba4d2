#pragma once

// Element runs of the hardware-to-host copies: contiguous source elements converted into
// contiguous destination elements. With the AVX-512 base flag set they run 512-bit loops,
// otherwise plain loops; both give the same bits.

#include <cstddef>
#include <cstdint>

namespace ostrelrt {

// dst[i] receives the float whose pattern is src[i] shifted left by 16 (exact, NaNs included).
void widenBf16Run(const uint16_t* src, float* dst, std::size_t count);
void widenBf16RunPlain(const uint16_t* src, float* dst, std::size_t count);

// dst[i] = (float)(src[i] + zeroPoint) * scale: the sum in 32-bit integers, the product in
// single precision.
void dequantizeInt8Run(const int8_t* src, float* dst, std::size_t count, int32_t zeroPoint, float scale);
void dequantizeInt8RunPlain(const int8_t* src, float* dst, std::size_t count, int32_t zeroPoint, float scale);

}  // namespace ostrelrt
