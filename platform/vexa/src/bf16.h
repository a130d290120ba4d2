#pragma once

// bf16 arithmetic of the accelerator: values widen exactly to float; results narrow by round
// to nearest even on the bit pattern. Unlike the host conversion, nothing is clamped (results
// beyond the largest finite value become infinities) and a NaN stays a quiet NaN of its sign.

#include <cstdint>
#include <cstring>

namespace vexa::detail {

inline float bf16_to_float(uint16_t value) {
    uint32_t bits = uint32_t{value} << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline uint16_t float_to_bf16(float f) {
    uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    if ((x & 0x7F800000) == 0x7F800000 && (x & 0x007FFFFF) != 0) return static_cast<uint16_t>((x >> 16) | 0x0040);
    uint32_t lsb = (x >> 16) & 1;
    return static_cast<uint16_t>((x + 0x7FFF + lsb) >> 16);  // no wrap: x is at most 0xFF800000 here
}

}  // namespace vexa::detail
