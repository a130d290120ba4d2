#include "runner/quantize.h"

#include <cmath>
#include <limits>

#include "runner/avx512/quantize_avx512.h"
#include "runner/cpu_features.h"
#include "runner/quantize_avx2.h"
#include "runner/quantize_path.h"

namespace ostrelrt {

namespace {

int8_t saturate(double v) {
    if (v <= -128.0) return -128;
    if (v >= 127.0) return 127;
    return static_cast<int8_t>(v);  // integral and in range: exact
}

}  // namespace

QuantizePath quantizePathFor(double scale, int zeroPoint) {
    const bool truncate = scale == 1.0 || scale < 0.0;
    if (!truncate) {
        // The reciprocal's product rounds as the quotient does away from halves for these
        // scales, and every bound stays exact in a float for these zero points.
        const double size = std::fabs(scale);
        constexpr int kSmall = 1 << 16;
        if (size >= 0x1p-100 && size <= 0x1p100 && zeroPoint >= -kSmall && zeroPoint <= kSmall)
            return QuantizePath::Multiply;
        return QuantizePath::Divide;
    }
    // Below 2^23 in magnitude, z and both bounds are exact floats, and so is every sum.
    constexpr int kExact = 1 << 23;
    if (zeroPoint > -kExact && zeroPoint < kExact) return QuantizePath::TruncateFloat;
    return QuantizePath::TruncateDouble;
}

int8_t quantizeValue(float x, double scale, int zeroPoint) {
    const bool truncate = scale == 1.0 || scale < 0.0;
    double v = truncate ? std::trunc(static_cast<double>(x)) : std::round(static_cast<double>(x) / scale);
    // Must precede saturate(): NaN fails both of its comparisons and would reach the cast, which
    // is undefined for NaN.
    if (std::isnan(v)) v = 0.0;
    return saturate(v + zeroPoint);
}

namespace {

// The dividing rule of quantizeValue without branches, so that the compiler vectorises it: NaN
// becomes 0, the quotient is clamped to [-128 - z, 127 - z] (integers: clamping before the
// rounding gives what saturating after it would), rounded through a 32-bit integer, and z
// added. Both bounds must lie in the 32-bit range.
void dividePlain(const float* __restrict src, int8_t* __restrict dst, std::size_t count, double scale, int zeroPoint) {
    const double lo = -128.0 - zeroPoint, hi = 127.0 - zeroPoint;
    for (std::size_t i = 0; i < count; ++i) {
        double q = static_cast<double>(src[i]) / scale;
        q = q != q ? 0.0 : q;
        q = q < lo ? lo : q;
        q = q > hi ? hi : q;
        const int32_t t = static_cast<int32_t>(q);  // toward zero
        // The part cut off is exact and below 1 in magnitude: twice it truncates to the step
        // outwards that a half or more earns.
        const int32_t r = t + static_cast<int32_t>((q - t) * 2.0);
        dst[i] = static_cast<int8_t>(r + zeroPoint);
    }
}

// The truncating rule in single precision, for zero points whose bounds floats hold exactly.
void truncatePlain(const float* __restrict src, int8_t* __restrict dst, std::size_t count, int zeroPoint) {
    const float lo = static_cast<float>(-128 - zeroPoint), hi = static_cast<float>(127 - zeroPoint);
    for (std::size_t i = 0; i < count; ++i) {
        float q = src[i];
        q = q != q ? 0.0f : q;
        q = q < lo ? lo : q;
        q = q > hi ? hi : q;
        dst[i] = static_cast<int8_t>(static_cast<int32_t>(q) + zeroPoint);
    }
}

}  // namespace

void quantizeToInt8(const float* src, int8_t* dst, std::size_t count, double scale, int zeroPoint) {
    std::size_t done = 0;
    if (cpuHasAvx512Base && count >= kQuantizeBlock) {
        const std::size_t blocks = count / kQuantizeBlock;
        quantizeToInt8Avx512(src, dst, blocks, scale, zeroPoint);
        done = blocks * kQuantizeBlock;
    } else if (cpuHasAvx && cpuHasAvx2 && count >= kQuantizeBlockAvx2) {
        const std::size_t blocks = count / kQuantizeBlockAvx2;
        quantizeToInt8Avx2(src, dst, blocks, scale, zeroPoint);
        done = blocks * kQuantizeBlockAvx2;
    }
    src += done;
    dst += done;
    count -= done;
    // The fast loops keep their bounds in a 32-bit integer (dividing) or a float (truncating):
    // other zero points take the reference, one value at a time.
    const bool truncate = scale == 1.0 || scale < 0.0;
    const int range = truncate ? (1 << 23) : std::numeric_limits<int32_t>::max() - 128;
    if (zeroPoint <= -range || zeroPoint >= range) {
        for (std::size_t i = 0; i < count; ++i) dst[i] = quantizeValue(src[i], scale, zeroPoint);
    } else if (truncate) {
        truncatePlain(src, dst, count, zeroPoint);
    } else {
        dividePlain(src, dst, count, scale, zeroPoint);
    }
}

void addZeroPointBytes(const int8_t* src, int8_t* dst, std::size_t count, int zeroPoint) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = saturate(static_cast<double>(src[i]) + zeroPoint);
}

}  // namespace ostrelrt
