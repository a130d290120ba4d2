#include "runner/quantize.h"

#include <cmath>

namespace ostrelrt {

namespace {

int8_t saturate(double v) {
    if (v <= -128.0) return -128;
    if (v >= 127.0) return 127;
    return static_cast<int8_t>(v);  // integral and in range: exact
}

}  // namespace

int8_t quantizeValue(float x, double scale, int zeroPoint) {
    const bool truncate = scale == 1.0 || scale < 0.0;
    double v = truncate ? std::trunc(static_cast<double>(x)) : std::round(static_cast<double>(x) / scale);
    if (std::isnan(v)) v = 0.0;
    return saturate(v + zeroPoint);
}

void quantizeToInt8(const float* src, int8_t* dst, std::size_t count, double scale, int zeroPoint) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = quantizeValue(src[i], scale, zeroPoint);
}

void addZeroPointBytes(const int8_t* src, int8_t* dst, std::size_t count, int zeroPoint) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = saturate(static_cast<double>(src[i]) + zeroPoint);
}

}  // namespace ostrelrt
