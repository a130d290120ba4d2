#pragma once

// fp32 to 8-bit for hardware tensors that are neither "int8" nor "bf16", and the zero-point
// shift of tensors the caller already holds as 8-bit data.

#include <cstddef>
#include <cstdint>

namespace ostrelrt {

// One value: v = x truncated toward zero when the scale is 1.0 or negative, else x / scale
// (in double precision) rounded half away from zero; NaN counts as 0. The result is v plus the
// zero point, saturated to [-128, 127] (infinities included).
int8_t quantizeValue(float x, double scale, int zeroPoint);

void quantizeToInt8(const float* src, int8_t* dst, std::size_t count, double scale, int zeroPoint);

// dst[i] = src[i] + the zero point, saturated to [-128, 127] as quantised values are: the bytes
// stay the caller's, only shifted.
void addZeroPointBytes(const int8_t* src, int8_t* dst, std::size_t count, int zeroPoint);

}  // namespace ostrelrt
