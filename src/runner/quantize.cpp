/*
 * Converts values to 8 bits in two ways that treat overflow differently: quantized floats saturate
 * at the int8 limits, while bytes that are already 8-bit wrap around.
 */
#include "runner/quantize.h"

#include <cmath>

namespace ostrelrt {

namespace {

int8_t saturate(double v) {
    if (v <= -128.0) return -128;
    if (v >= 127.0) return 127;
    return static_cast<int8_t>(v);  // integral and in range: exact
}

// The bytes as two's complement, without relying on the out-of-range conversion.
int8_t fromLowByte(uint32_t bits) {
    const int v = static_cast<int>(bits & 0xFFu);
    return static_cast<int8_t>(v >= 128 ? v - 256 : v);
}

}  // namespace

int8_t quantizeValue(float x, double scale, int zeroPoint) {
    const bool truncate = scale == 1.0 || scale < 0.0;
    double v = truncate ? std::trunc(static_cast<double>(x)) : std::round(static_cast<double>(x) / scale);
    // Must precede saturate(): NaN fails both of its comparisons and would reach the cast, which
    // is undefined for NaN.
    if (std::isnan(v)) v = 0.0;
    return saturate(v + zeroPoint);
}

void quantizeToInt8(const float* src, int8_t* dst, std::size_t count, double scale, int zeroPoint) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = quantizeValue(src[i], scale, zeroPoint);
}

void addZeroPointBytes(const int8_t* src, int8_t* dst, std::size_t count, int zeroPoint) {
    // A zero point of -3 becomes 253, so a source byte of 5 gives 258, whose low byte is 2.
    const uint32_t shift = static_cast<uint32_t>(zeroPoint) & 0xFFu;
    for (std::size_t i = 0; i < count; ++i) dst[i] = fromLowByte(static_cast<uint8_t>(src[i]) + shift);
}

}  // namespace ostrelrt
